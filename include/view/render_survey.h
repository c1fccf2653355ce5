// The stations of the surveys on screen, decided without GL: a small cross
// per station position (equated names share one), larger for entrances and
// fixed points, and names that do not clutter. At most one cross stands in
// each ORKAL_MARK_CELL-pixel square of a pane and one name in each
// name-sized cell (a tenth of the pane's width, at least ORKAL_NAME_CELL_MIN
// pixels, by ORKAL_NAME_CELL_H): the station nearest the eye wins its cell.
// Names show their last level ("9c"); the station nearest the walker shows
// its full name. The graphics layer draws the marks where they say, depth
// tested against the scans unless the flag survey-through is set.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/common.h"
#include "view/render.h"

constexpr int ORKAL_MARK_CELL = 8;
constexpr int ORKAL_NAME_CELL_MIN = 64;
constexpr int ORKAL_NAME_CELL_H = 18;

enum : uint8_t { ORKAL_MARK_STATION, ORKAL_MARK_ENTRANCE, ORKAL_MARK_FIXED };

struct rk_survey_mark {
    float x, y;         // pixels from the pane's bottom-left corner
    float depth;        // window depth, 0 (near) .. 1 (far), as the depth buffer holds it
    uint8_t kind;       // ORKAL_MARK_*
    std::string name;   // empty: a cross only
};

// The marks of every drawn survey whose stations are shown, in `pane` of
// st's window: the crosses first, then the names.
void orkal_survey_marks(const rk_state *st, const rk_pane &pane, std::vector<rk_survey_mark> *out);

// "station NAME 2.31": the named station nearest the walker among the
// surveys loaded and its distance. False, with out empty, when there is none.
bool orkal_survey_nearest_text(const rk_state *st, char *out, size_t size);
