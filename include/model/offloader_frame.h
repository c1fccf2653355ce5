// A loaded model's frame: its up axis, the origin its floats are kept about,
// and its place among the other models (base/orkal_shift.h).
//
// Every reader stores its points as floats about an origin chosen from the
// first point (or a LAS header's bounds). Once the points are all in, what
// they show decides whether that origin keeps them to the file's precision:
// when it does not (an outlier first, a long scan whose first points lie at
// one end, a scan just within 10 km of the file's origin) and an origin at
// the middle of the points would, the file is read once more about that one,
// since a float that lost its millimetres cannot get them back. A stream
// that cannot be read again keeps what it got, and the load says so.
#pragma once

#include <functional>

#include "base/common.h"

// What one reading of a model tells the framing: the reader it took
// (OFF_FORMAT_*, offloader_formats.h) and whether the data can be read again.
struct off_read_info {
    int kind = 0;
    bool again = false;
};

// Loads the slot by `load`, which reads the model's data once into the slot
// with the readers (they choose the origin by off_first_point unless
// m->frame.originFixed), then settles the model's frame: reads it again about
// a better origin where that keeps more precision, turns a z-up model into
// the scene's axes (positions and normals), gives a model without colours
// its ramp by height, fixes
// the display origin and the user's frame with the first model loaded
// (orkal_shift_fix), and warns on the standard error stream (or the console
// running the command) when the model lies RK_FAR_APART or more from the
// display origin or keeps less than the file's precision. 1, or 0 with the
// reason in st->errorText.
int off_load_framed(rk_state *st, rk_model *m, const std::function<int(off_read_info *)> &load);

// Whether the model's up axis is z, by what was asked (m->frame.upAsked,
// else -u), by what the file says (a PLY Orkal saved) or by the format: LAS,
// XYZ and PTS are z-up, OFF y-up, PLY z-up when its origin lies
// RK_SHIFT_THRESHOLD or more from the file's (survey coordinates).
bool off_up_is_z(const rk_state *st, const rk_model *m, int kind);

// An origin (the file's frame) about which the model's floats would keep
// the file's precision where the present one does not: the middle of the
// points' bulk (a 0.5 % tail at each end left out, so that outliers do not
// move it), or the file's own origin when that is near enough. False when
// the present origin is as good.
bool off_better_origin(const rk_model *m, double better[3]);
