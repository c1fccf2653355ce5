// Start-up placement of the camera: a model named on the command line must be
// on screen at once, also when it lies far from the origin.
#include "view/orkal_start.h"

#include <algorithm>
#include <cmath>

#include "base/orkal.h"
#include "base/orkal_shift.h"
#include "geom/cam.h"

int orkal_model_extent(const rk_model *m, float lo[3], float hi[3])
{
    for (int k = 0; k < 3; k++) lo[k] = INFINITY, hi[k] = -INFINITY;
    if (!(m->flags & MODEL_LOADED)) return 0;
    for (uint32_t i = 0; i < m->nv; i++) {
        const rk_vertex &v = m->v[i];
        if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) continue;
        lo[0] = std::min(lo[0], v.x), hi[0] = std::max(hi[0], v.x);
        lo[1] = std::min(lo[1], v.y), hi[1] = std::max(hi[1], v.y);
        lo[2] = std::min(lo[2], v.z), hi[2] = std::max(hi[2], v.z);
    }
    return lo[0] <= hi[0];
}

static bool camera_untouched(const rk_state *st)
{
    const rk_cam &c = st->cam;
    if (st->camPlaced) return false;
    return c.x == 0 && c.y == 0 && c.z == 0 && c.yaw == 0 && c.pitch == 0;
}

int orkal_find_model(rk_state *st)
{
    if (!camera_untouched(st) || !st->modelsLoaded) return 0;
    const rk_model *m = &st->models[0];
    float lo[3], hi[3];
    if (!orkal_model_extent(m, lo, hi)) return 0;
    const rk_affine placed = orkal_model_matrix(m);
    const float *a = placed.m;
    float mid[3] = {(lo[0] + hi[0]) / 2, hi[1], (lo[2] + hi[2]) / 2}, world[3];
    for (int i = 0; i < 3; i++) world[i] = a[i] * mid[0] + a[4 + i] * mid[1] + a[8 + i] * mid[2] + a[12 + i];
    float width = std::max(hi[0] - lo[0], hi[2] - lo[2]), height = hi[1] - lo[1];
    // A 60-degree field holds the width from 0.9 widths up; a little more
    // leaves a margin, and a flat model still gets some height.
    float above = std::max(1.0f * width, 2.0f);
    rk_cam &c = st->cam;
    c.x = world[0], c.y = world[1] + above, c.z = world[2];
    c.yaw = 0, c.pitch = -CAM_PITCH_LIMIT;
    rk_view &plan = st->view.views[VIEW_PLAN];
    // zoom is the half-width; the plan shows zoom * H / W up and down, so a
    // window wider than high needs more for the model's whole length (the
    // window opens at 640 x 480 when its size is not known yet).
    const rk_window &win = st->window;
    float aspect = win.winWidth && win.winHeight ? (float)win.winHeight / (float)win.winWidth : 0.75f;
    plan.zoom = std::max(plan.zoom, 0.55f * width / std::min(1.0f, aspect));
    plan.clip = std::max(plan.clip, above + height + 1.0f);
    double user[3];
    orkal_cam_to_user(st, c, user);
    orkal_debug(st, 1, "Camera placed above the middle of %s: %.3f %.3f %.3f, looking down\n",
                m->filename ? m->filename : "model 0", user[0], user[1], user[2]);
    return 1;
}
