// Survey coordinates. Real scans lie hundreds of kilometres from the origin
// (x near 500,000 m, z near 4,000,000 m), where a float keeps only a quarter
// to half a metre. Geometry is therefore kept in single precision around a
// local origin: the program's own (local) coordinates are the user's (file)
// coordinates minus `state.shift`, a double-precision offset fixed once by the
// first model that lies far from the origin and then applied to every later
// model and reconstruction, so that they stay registered.
//
// The rule: while no shift is set, a model whose first vertex has a
// coordinate of magnitude RK_SHIFT_THRESHOLD or more fixes the shift at that
// vertex rounded to whole kilometres. Whatever enters from the user (files,
// `camera set`) goes through orkal_to_local; whatever leaves for the user
// (saved files, the camera log, printed coordinates) through orkal_to_user,
// computed in double.
#pragma once

#include <cmath>

#include "base/common.h"

constexpr double RK_SHIFT_THRESHOLD = 10000.0;  // metres
constexpr double RK_SHIFT_ROUND = 1000.0;       // the shift is a whole number of these

// User coordinate of local coordinate `v` along axis 0 (x), 1 (y) or 2 (z).
inline double orkal_to_user(const rk_state *st, int axis, double v) { return v + st->shift.d[axis]; }

// Local coordinate of user coordinate `v` along an axis, rounded once to float.
inline float orkal_to_local(const rk_state *st, int axis, double v) { return (float)(v - st->shift.d[axis]); }

// Whole points.
inline void orkal_point_to_user(const rk_state *st, const float local[3], double user[3])
{
    for (int k = 0; k < 3; k++) user[k] = orkal_to_user(st, k, local[k]);
}
inline void orkal_point_to_local(const rk_state *st, const double user[3], float local[3])
{
    for (int k = 0; k < 3; k++) local[k] = orkal_to_local(st, k, user[k]);
}

// Moves what was placed in user coordinates before the shift was fixed (a
// camera set by orkal.ini or -c, a dropped light) into local coordinates. A
// camera still where orkal_init put it stays there: start-up then finds the
// model for it.
// `sign` -1 takes the shift off, +1 (undoing a shift that did not stay) puts
// it back.
inline void orkal_shift_positions(rk_state *st, double sign)
{
    rk_cam &c = st->cam;
    float *at[3] = {&c.x, &c.y, &c.z};
    bool untouched = c.x == 0 && c.y == 0 && c.z == 0 && c.yaw == 0 && c.pitch == 0;
    for (int k = 0; k < 3; k++) {
        if (!untouched) *at[k] = (float)(*at[k] + sign * st->shift.d[k]);
        if (st->light.lightDropped) st->light.lightPos[k] = (float)(st->light.lightPos[k] + sign * st->shift.d[k]);
    }
    if (!untouched) st->camLogged = c;
}

// Forgets a shift fixed by a load that then failed, putting the positions
// it moved back.
inline void orkal_shift_forget(rk_state *st)
{
    orkal_shift_positions(st, +1);
    st->shift = rk_shift{};
}

// Fixes the shift from a model's first vertex (user coordinates) when none is
// set yet and the vertex lies far from the origin, and moves the positions
// already placed (orkal_shift_positions). Returns 1 when it set the shift
// now, 0 otherwise (already set, near the origin, or not finite).
inline int orkal_shift_choose(rk_state *st, const double user[3])
{
    if (st->shift.active) return 0;
    bool far = false;
    for (int k = 0; k < 3; k++) {
        if (!std::isfinite(user[k])) return 0;
        far |= std::fabs(user[k]) >= RK_SHIFT_THRESHOLD;
    }
    if (!far) return 0;
    for (int k = 0; k < 3; k++) st->shift.d[k] = std::round(user[k] / RK_SHIFT_ROUND) * RK_SHIFT_ROUND;
    st->shift.active = 1;
    orkal_shift_positions(st, -1);
    return 1;
}
