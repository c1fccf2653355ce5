// Frames and origins. Real scans lie hundreds of kilometres from the origin
// (x near 500,000 m, y near 4,000,000 m), where a float keeps only a quarter
// to half a metre, and most of them are z-up (x east, y north, z up) while
// the scene is y-up (north +X, up +Y, east +Z). Four frames meet:
//
// - a file's own: y-up or z-up, in its own coordinates;
// - a model's stored floats: the file's positions minus the model's own
//   origin (double, rk_model_frame), turned into the scene's axes, so that
//   every model keeps its precision wherever it lies;
// - the scene's: y-up floats relative to the display origin `state.shift`,
//   fixed by the first model loaded at its own origin. The camera, saved
//   points and transforms live here; a model is drawn at its origin's offset
//   from the display origin;
// - the user's: what a user reads and types, in survey coordinates (the
//   display origin added back, in double) and in the user's frame, y-up or
//   z-up: the up axis of the first model loaded, unless -u chose it first.
//   Headings are compass headings in both.
//
// Whatever enters from the user (`camera set`, saved points) goes through
// orkal_point_to_local; whatever leaves for the user (the camera log,
// printed positions) through orkal_point_to_user, computed in double.
#pragma once

#include <cmath>

#include "base/common.h"

constexpr double RK_SHIFT_THRESHOLD = 10000.0;  // metres: farther than this, a first point fixes an origin
constexpr double RK_SHIFT_ROUND = 1000.0;       // a first point's origin is a whole number of these
constexpr double RK_FAR_APART = 100000.0;       // models farther apart than this are not drawn together precisely

// The largest error of a float holding a value of magnitude up to `reach`:
// half the spacing of floats there (infinite past the float range).
inline double orkal_float_error(double reach)
{
    if (!(reach < 3.4e38)) return INFINITY;
    int e;
    std::frexp(reach, &e);  // reach < 2^e
    return std::ldexp(1.0, e - 25);
}

// The scene axis of a z-up axis: east is +Z, north +X, up +Y.
constexpr int RK_ZUP_AXIS[3] = {2, 0, 1};

// Where each of a file's three axes is stored: on the scene's axis for a
// z-up file turned into the scene, on its own otherwise.
inline const int *orkal_stored_axes(bool zup)
{
    static constexpr int same[3] = {0, 1, 2};
    return zup ? RK_ZUP_AXIS : same;
}

// Turns a z-up triple (x east, y north, z up) into the scene's axes, and back.
template <class T> inline void orkal_zup_to_scene(T v[3])
{
    T east = v[0], north = v[1], up = v[2];
    v[0] = north, v[1] = up, v[2] = east;
}
template <class T> inline void orkal_scene_to_zup(T v[3])
{
    T north = v[0], up = v[1], east = v[2];
    v[0] = east, v[1] = north, v[2] = up;
}

// The scene axis that the user's axis 0 (x), 1 (y) or 2 (z) names.
inline int orkal_user_axis(const rk_state *st, int axis) { return st->shift.upZ ? RK_ZUP_AXIS[axis] : axis; }

// A scene position in the user's coordinates and frame, and back (rounded
// once to float).
inline void orkal_point_to_user(const rk_state *st, const float local[3], double user[3])
{
    double p[3];
    for (int k = 0; k < 3; k++) p[k] = (double)local[k] + st->shift.d[k];
    if (st->shift.upZ) orkal_scene_to_zup(p);
    for (int k = 0; k < 3; k++) user[k] = p[k];
}
inline void orkal_point_to_local(const rk_state *st, const double user[3], float local[3])
{
    double p[3] = {user[0], user[1], user[2]};
    if (st->shift.upZ) orkal_zup_to_scene(p);
    for (int k = 0; k < 3; k++) local[k] = (float)(p[k] - st->shift.d[k]);
}

// The scene coordinate of user coordinate `v` along the user's axis `axis`
// (it lies on the scene axis orkal_user_axis names).
inline float orkal_to_local(const rk_state *st, int axis, double v)
{
    return (float)(v - st->shift.d[orkal_user_axis(st, axis)]);
}

// The camera's position in the user's coordinates.
inline void orkal_cam_to_user(const rk_state *st, const rk_cam &c, double user[3])
{
    const float at[3] = {c.x, c.y, c.z};
    orkal_point_to_user(st, at, user);
}

// A vector of the scene's axes in the user's frame (no origin).
inline void orkal_vector_to_user(const rk_state *st, const double scene[3], double user[3])
{
    for (int k = 0; k < 3; k++) user[k] = scene[k];
    if (st->shift.upZ) orkal_scene_to_zup(user);
}

// A transform of the scene (a model's, relative to the display origin) as
// the user reads and types it: in a z-up frame its rows and columns are east,
// north and up. The translation stays relative to the display origin.
inline rk_affine orkal_affine_to_user(const rk_state *st, const rk_affine &scene)
{
    if (!st->shift.upZ) return scene;
    rk_affine u = scene;
    for (int r = 0; r < 3; r++) {
        for (int k = 0; k < 3; k++) u.m[4 * k + r] = scene.m[4 * RK_ZUP_AXIS[k] + RK_ZUP_AXIS[r]];
        u.m[12 + r] = scene.m[12 + RK_ZUP_AXIS[r]];
    }
    return u;
}
inline rk_affine orkal_affine_to_scene(const rk_state *st, const rk_affine &user)
{
    if (!st->shift.upZ) return user;
    rk_affine s = user;
    for (int r = 0; r < 3; r++) {
        for (int k = 0; k < 3; k++) s.m[4 * RK_ZUP_AXIS[k] + RK_ZUP_AXIS[r]] = user.m[4 * k + r];
        s.m[12 + RK_ZUP_AXIS[r]] = user.m[12 + r];
    }
    return s;
}

// --- a model's own frame ---

// The model's origin in the scene's axes, in survey coordinates.
inline void orkal_model_origin(const rk_model *m, double scene[3])
{
    for (int k = 0; k < 3; k++) scene[k] = m->frame.origin[k];
    if (m->frame.upZ) orkal_zup_to_scene(scene);
}

// Where the model's stored floats are drawn (m->frame.place): its origin's
// offset from the display origin, in the scene's axes. Zero for the first
// model loaded and every model that shares its origin.
inline void orkal_model_place(const rk_state *st, rk_model *m)
{
    double o[3];
    orkal_model_origin(m, o);
    for (int k = 0; k < 3; k++) m->frame.place[k] = (float)(o[k] - st->shift.d[k]);
}

// A position stored in the model (about its own origin, the scene's axes,
// its transform left out) in the user's coordinates, and back, in double.
inline void orkal_model_to_user(const rk_state *st, const rk_model *m, const float stored[3], double user[3])
{
    double o[3];
    orkal_model_origin(m, o);
    for (int k = 0; k < 3; k++) user[k] = (double)stored[k] + o[k];
    if (st->shift.upZ) orkal_scene_to_zup(user);
}
inline void orkal_user_to_model(const rk_state *st, const rk_model *m, const double user[3], float stored[3])
{
    double o[3], p[3] = {user[0], user[1], user[2]};
    orkal_model_origin(m, o);
    if (st->shift.upZ) orkal_zup_to_scene(p);
    for (int k = 0; k < 3; k++) stored[k] = (float)(p[k] - o[k]);
}

// The model's whole placement in the scene: its transform after the offset
// of its floats. Everything that draws or places a model's points takes it.
inline rk_affine orkal_model_matrix(const rk_model *m)
{
    rk_affine a = m->transform;
    const float *o = m->frame.place;
    for (int i = 0; i < 3; i++) a.m[12 + i] += a.m[i] * o[0] + a.m[4 + i] * o[1] + a.m[8 + i] * o[2];
    return a;
}

// A stored position of the model as the model lies now (its transform
// applied) in the user's coordinates, in double: where a pick says it is. A
// model without a transform gives exactly orkal_model_to_user's position.
inline void orkal_model_placed_user(const rk_state *st, const rk_model *m, const float stored[3], double user[3])
{
    double o[3], p[3], q[3];
    orkal_model_origin(m, o);
    for (int k = 0; k < 3; k++) p[k] = (double)stored[k] + (o[k] - st->shift.d[k]);
    const float *t = m->transform.m;
    for (int r = 0; r < 3; r++) q[r] = t[r] * p[0] + t[4 + r] * p[1] + t[8 + r] * p[2] + t[12 + r] + st->shift.d[r];
    if (st->shift.upZ) orkal_scene_to_zup(q);
    for (int k = 0; k < 3; k++) user[k] = q[k];
}

// How many decimals tell a position of the model to its file's precision
// (4 for a LAS file of millimetres, whose positions are exact to half a
// millimetre), 2 to 9.
inline uint8_t orkal_model_decimals(const rk_model *m)
{
    double p = m->frame.precision;
    if (!(p > 0.0) || !std::isfinite(p)) return 6;
    int d = (int)std::ceil(-std::log10(p) - 1e-9);
    return (uint8_t)(d < 2 ? 2 : d > 9 ? 9 : d);
}

// A stored position of the model in its file's frame and coordinates, in
// double: what saving writes.
inline void orkal_model_to_file(const rk_model *m, const float stored[3], double file[3])
{
    double p[3] = {stored[0], stored[1], stored[2]};
    if (m->frame.upZ) orkal_scene_to_zup(p);
    for (int k = 0; k < 3; k++) file[k] = p[k] + m->frame.origin[k];
}

// Whether the model carries a transform (anything but the identity). A
// matrix of zeros is a slot orkal_init never set up, as tests build them:
// no command leaves one (every transform keeps its last row 0 0 0 1).
inline bool orkal_model_moved(const rk_model *m)
{
    bool identity = true, zero = true;
    for (int k = 0; k < 16; k++) {
        identity = identity && m->transform.m[k] == (k % 5 == 0 ? 1.0f : 0.0f);
        zero = zero && m->transform.m[k] == 0.0f;
    }
    return !identity && !zero;
}

// The model's transform as saving applies it: a stored position is written
// where the model lies now, in its file's frame and coordinates. The change
// is added to the position as read, so a model without a transform writes
// exactly what orkal_model_to_file gives and a transform keeps the file's
// precision however far the model lies from the origin.
struct rk_file_place {
    bool moved;         // the model carries a transform
    double lin[3][3];   // the transform's linear part less the identity, scene axes: lin[r][k]
    double full[3][3];  // the linear part itself, for normals
    double t[3];        // its translation, scene axes, relative to the display origin
    double rel[3];      // the model's origin less the display origin, scene axes
    bool zup;           // the file is z-up
};
inline rk_file_place orkal_file_place(const rk_state *st, const rk_model *m)
{
    rk_file_place p{};
    p.moved = orkal_model_moved(m);
    p.zup = m->frame.upZ;
    double o[3];
    orkal_model_origin(m, o);
    const float *a = m->transform.m;
    for (int r = 0; r < 3; r++) {
        for (int k = 0; k < 3; k++) {
            p.full[r][k] = a[4 * k + r];
            p.lin[r][k] = p.full[r][k] - (r == k ? 1.0 : 0.0);
        }
        p.t[r] = a[12 + r];
        p.rel[r] = o[r] - st->shift.d[r];
    }
    return p;
}
// Where the stored position lies now, in the model's file frame and
// coordinates (double).
inline void orkal_model_placed_file(const rk_file_place &pl, const rk_model *m, const float stored[3], double file[3])
{
    orkal_model_to_file(m, stored, file);
    if (!pl.moved) return;
    double p[3], d[3];
    for (int k = 0; k < 3; k++) p[k] = (double)stored[k] + pl.rel[k];
    for (int r = 0; r < 3; r++) d[r] = pl.lin[r][0] * p[0] + pl.lin[r][1] * p[1] + pl.lin[r][2] * p[2] + pl.t[r];
    if (pl.zup) orkal_scene_to_zup(d);
    for (int k = 0; k < 3; k++) file[k] += d[k];
}
// A stored normal turned as the model lies now, in the file's frame: unit
// length again, a zero normal staying zero.
inline void orkal_model_placed_normal(const rk_file_place &pl, const float stored[3], float out[3])
{
    double n[3] = {stored[0], stored[1], stored[2]};
    if (pl.moved) {
        double q[3];
        for (int r = 0; r < 3; r++) q[r] = pl.full[r][0] * n[0] + pl.full[r][1] * n[1] + pl.full[r][2] * n[2];
        double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
        double had = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        for (int k = 0; k < 3; k++) n[k] = len > 0 ? q[k] * had / len : 0;
    }
    if (pl.zup) orkal_scene_to_zup(n);
    for (int k = 0; k < 3; k++) out[k] = (float)n[k];
}

// Whether the model's origin is not the file's (saving then writes doubles).
inline bool orkal_model_shifted(const rk_model *m)
{
    return m->frame.origin[0] != 0 || m->frame.origin[1] != 0 || m->frame.origin[2] != 0;
}

// Moves what was placed in user coordinates before the display origin was
// fixed (a camera set by orkal.ini or -c, a dropped light) into the scene:
// turned into the user's frame once it is known, less the display origin. A
// camera still where orkal_init put it stays there: start-up then finds the
// model for it.
inline void orkal_shift_positions(rk_state *st)
{
    rk_cam &c = st->cam;
    bool untouched = c.x == 0 && c.y == 0 && c.z == 0 && c.yaw == 0 && c.pitch == 0;
    auto move = [&](float *at) {
        double p[3] = {at[0], at[1], at[2]};
        if (st->shift.upZ) orkal_zup_to_scene(p);
        for (int k = 0; k < 3; k++) at[k] = (float)(p[k] - st->shift.d[k]);
    };
    if (!untouched) {
        float at[3] = {c.x, c.y, c.z};
        move(at);
        c.x = at[0], c.y = at[1], c.z = at[2];
        st->camLogged = c;
    }
    if (st->light.lightDropped) move(st->light.lightPos);
}

// Fixes the display origin and the user's frame from the first model loaded
// (nothing once fixed) and moves the positions already placed. Returns 1
// when it fixed them now.
inline int orkal_shift_fix(rk_state *st, const rk_model *m)
{
    if (st->shift.fixed) return 0;
    orkal_model_origin(m, st->shift.d);
    st->shift.active = st->shift.d[0] != 0 || st->shift.d[1] != 0 || st->shift.d[2] != 0;
    if (!st->shift.upChosen) st->shift.upZ = m->frame.upZ;
    st->shift.fixed = 1;
    orkal_shift_positions(st);
    return 1;
}
