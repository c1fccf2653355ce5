// Picks and the measurement list, without GL. Two picks make a pair: the
// distance between them, its horizontal and vertical parts, the bearing from
// the first to the second and the dip (down from the horizontal, negative
// when the second lies higher). A pair, a line measured in the cross-section
// and a fitted plane are each "the last measurement" when made last; `measure
// add` keeps it in the list, which `measure save` writes as CSV. Everything
// is in the user's frame and coordinates, bearings and dip directions as
// compass azimuths (0 north, 90 east).
#pragma once

#include <cstddef>

#include "base/common.h"

// Takes a pick: the first of a pair, or its second (the pair then becomes
// the last measurement); a pick after a pair starts a new one.
void orkal_pick_take(rk_state *st, const rk_pick &p);
// Forgets the picks (their markers go with them).
void orkal_pick_clear(rk_state *st);

// "pick: model M vertex I at X Y Z", the coordinates to the decimals the
// model's file keeps.
void orkal_pick_text(const rk_pick &p, char *out, size_t size);

// The pair of the two picks held: 1 with *out filled (no file names); 0
// while fewer than two are held.
int orkal_pick_pair(const rk_state *st, rk_measurement *out);

// "distance D m, horizontal H m, height dH m, bearing B, dip P".
void orkal_pair_text(const rk_measurement &m, char *out, size_t size);

// Keeps the last measurement in the list: 1; 0 with st->errorText when
// nothing was measured, or its model has gone.
int orkal_measure_add(rk_state *st);
// Empties the list and releases it.
void orkal_measure_clear(rk_state *st);

// One line of `measure list` for entry i (from 1): its kind, ends and figures.
void orkal_measure_line(const rk_state *st, uint32_t i, char *out, size_t size);

// Writes the list as CSV (a header row, then one row per measurement; a
// point, never a comma, in numbers; names quoted where they need it). The
// file is replaced only once complete. 1; 0 with st->errorText.
int orkal_measure_save(rk_state *st, const char *path);

// The CSV header row, without its line end.
extern const char ORKAL_MEASURE_CSV_HEADER[];
