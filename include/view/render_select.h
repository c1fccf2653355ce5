// Selecting and picking what the panes show, without GL. A model's vertex is
// seen where the pane's projection, the walker's camera and the model's
// placement put it: at the window pixel it lights, at some depth before the
// eye. Outlines (a rectangle or a free-hand lasso) select the vertices whose
// pixel lies inside, on every model drawn; "visible surface only" (the
// default) leaves those hidden behind nearer points or faces, the flag
// select-through takes everything inside. A pick takes the drawn vertex
// nearest the pointer within ORKAL_PICK_PIXELS.
//
// Window pixels are counted from the window's top-left corner, as pointer
// events and `pick X Y` give them; pixel (i, j) spans [i, i + 1) x [j, j + 1).
#pragma once

#include <cmath>

#include "base/common.h"
#include "view/render.h"

constexpr int ORKAL_PICK_PIXELS = 6;       // how far from the pointer a pick reaches
constexpr float ORKAL_SEEN_PIXELS = 3.0f;  // depth a surface may span and still hide nothing of itself, in pixels

// How one model's stored positions project into one pane.
struct rk_projector {
    float row[4][4];     // clip coordinates (x, y, z, w) from a stored position (x, y, z, 1)
    float left, top;     // the pane's top-left corner in window pixels
    float width, height; // the pane's size in pixels
    float depthScale;    // orthographic: metres before the eye per unit of normalised depth; 0 in perspective
    float footprint;     // metres a pixel spans: at any depth (orthographic), at depth 1 (perspective)
};

// The projector of model m in `pane` of st's window, seen from st->cam.
void orkal_projector(const rk_state *st, const rk_pane &pane, const rk_model *m, rk_projector *out);

// Where stored position v shows: (*x, *y) in window pixels and *depth in
// metres before the eye. False when the view clips it (outside the pane,
// behind the eye, or beyond the depth the view draws).
inline bool orkal_project(const rk_projector &p, const float v[3], float *x, float *y, float *depth)
{
    const float(*r)[4] = p.row;
    float cw = r[3][0] * v[0] + r[3][1] * v[1] + r[3][2] * v[2] + r[3][3];
    if (!(cw > 0.0f)) return false;
    float cx = r[0][0] * v[0] + r[0][1] * v[1] + r[0][2] * v[2] + r[0][3];
    float cy = r[1][0] * v[0] + r[1][1] * v[1] + r[1][2] * v[2] + r[1][3];
    float cz = r[2][0] * v[0] + r[2][1] * v[1] + r[2][2] * v[2] + r[2][3];
    if (!(std::fabs(cx) <= cw && std::fabs(cy) <= cw && std::fabs(cz) <= cw)) return false;
    float inv = 1.0f / cw;
    *x = p.left + (cx * inv + 1.0f) * 0.5f * p.width;
    *y = p.top + (1.0f - cy * inv) * 0.5f * p.height;
    *depth = p.depthScale > 0.0f ? cz * p.depthScale : cw;
    return true;
}

// How much deeper than the nearest thing at its pixel a point at `depth`
// may lie and still count as seen.
inline float orkal_seen_tolerance(const rk_projector &p, float depth)
{
    float px = p.depthScale > 0.0f ? p.footprint : p.footprint * depth;
    return ORKAL_SEEN_PIXELS * px + 1e-4f * std::fabs(depth);
}

// The pane of st's layout under window pixel (x, y): its index, with *out
// filled; -1 outside every pane.
int orkal_pane_at(const rk_state *st, int x, int y, rk_pane *out);

// Whether a model is drawn in the 3-D panes (loaded, listed, shown as points,
// faces or edges).
bool orkal_model_drawn(const rk_model *m);

// --- outlines ---

enum : int { ORKAL_SELECT_SET, ORKAL_SELECT_ADD, ORKAL_SELECT_TAKE };

// An outline in window pixels: the two corners of a rectangle (box), or the
// points of a free-hand outline, closed from its last point to its first.
struct rk_outline {
    const float (*xy)[2];
    int count;
    bool box;
};

// Selects inside the outline, in the pane under its first point, on every
// model drawn there: SET replaces the marked sets of all loaded models, ADD
// adds to them, TAKE takes from them. Deleted vertices are never marked.
// counts[k] gets model k's marked count after it. Returns the number of
// vertices found inside; -1 with st->errorText when the outline lies in no
// plan, profile, cross-section or perspective pane, or has too few points.
// Changes only the marked sets: undo steps, lists and messages are the
// caller's.
int orkal_select_outline(rk_state *st, const rk_outline &o, int how, uint32_t counts[RK_MAX_MODELS]);

// --- picks ---

// The drawn vertex nearest window pixel (x, y), within ORKAL_PICK_PIXELS, of
// those seen there (not behind a nearer point or face): 1 with *out filled
// (its user coordinates as the model lies now); 0 with st->errorText when
// nothing is drawn there.
int orkal_pick_at(rk_state *st, int x, int y, rk_pick *out);
