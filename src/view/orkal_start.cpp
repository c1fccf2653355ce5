// Start-up placement of the camera: a model named on the command line must be
// on screen at once, also when it lies far from the origin.
#include "view/orkal_start.h"

#include <algorithm>
#include <cmath>

#include "base/orkal.h"
#include "base/orkal_shift.h"
#include "base/orkal_math.h"
#include "geom/cam.h"
#include "view/render.h"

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

namespace
{

// The eight corners of a box.
void corners(const float lo[3], const float hi[3], float out[8][3])
{
    for (int i = 0; i < 8; i++) {
        out[i][0] = i & 1 ? hi[0] : lo[0];
        out[i][1] = i & 2 ? hi[1] : lo[1];
        out[i][2] = i & 4 ? hi[2] : lo[2];
    }
}

// Grows the scene box lo..hi by model m's box as it is drawn (its
// transform and place applied to its corners).
bool grow_by(const rk_model *m, float lo[3], float hi[3])
{
    float mlo[3], mhi[3], box[8][3];
    if (!orkal_model_extent(m, mlo, mhi)) return false;
    corners(mlo, mhi, box);
    const rk_affine placed = orkal_model_matrix(m);
    const float *a = placed.m;
    for (const float *p : box) {
        for (int k = 0; k < 3; k++) {
            const float w = a[k] * p[0] + a[4 + k] * p[1] + a[8 + k] * p[2] + a[12 + k];
            lo[k] = std::min(lo[k], w), hi[k] = std::max(hi[k], w);
        }
    }
    return true;
}

bool ortho_mode(int mode) { return mode == VIEW_PLAN || mode == VIEW_PROFILE || mode == VIEW_XSECT; }

// The room a view leaves round what it frames.
constexpr float FIT_MARGIN = 1.08f;

// How high above the box's top a camera looking straight down, heading
// `yaw`, holds the box in the perspective's field of view.
float height_to_frame(const rk_state *st, const float lo[3], const float hi[3], float yaw, float aspect)
{
    const float halfX = (hi[0] - lo[0]) / 2, halfZ = (hi[2] - lo[2]) / 2;
    const float c = std::fabs(std::cos(yaw)), s = std::fabs(std::sin(yaw));
    const float ahead = c * halfX + s * halfZ, aside = s * halfX + c * halfZ;  // up the screen and across
    const float tanUp = std::tan((float)orkal_rad(st->view.fov / 2)), tanAcross = tanUp / aspect;
    return FIT_MARGIN * std::max(ahead / tanUp, aside / tanAcross) + 0.5f;
}

// The zoom and depth of survey view `view`, centred on the walker, that hold
// the box.
void frame_survey_view(rk_state *st, int view, const float lo[3], const float hi[3], float aspect)
{
    rk_affine eye;
    orkal_camera_matrix(view, &st->cam, &eye);
    float box[8][3], across = 0, up = 0, deep = 0;
    corners(lo, hi, box);
    const float *e = eye.m;
    for (const float *p : box) {
        float q[3];
        for (int k = 0; k < 3; k++) q[k] = e[k] * p[0] + e[4 + k] * p[1] + e[8 + k] * p[2] + e[12 + k];
        across = std::max(across, std::fabs(q[0])), up = std::max(up, std::fabs(q[1]));
        deep = std::max(deep, std::fabs(q[2]));
    }
    rk_view &v = st->view.views[view];
    v.zoom = std::max(FIT_MARGIN * std::max(across, up / aspect), 0.5f);
    v.clip = FIT_MARGIN * deep + 1.0f;
}

}  // namespace

int orkal_models_box(const rk_state *st, float lo[3], float hi[3])
{
    for (int k = 0; k < 3; k++) lo[k] = INFINITY, hi[k] = -INFINITY;
    bool any = false;
    const uint32_t shown = MODEL_POINTS | MODEL_FACES | MODEL_EDGES;
    for (uint32_t i = 0; i < st->modelsLoaded && i < RK_MAX_MODELS; i++)
        if (st->models[i].flags & shown) any = grow_by(&st->models[i], lo, hi) || any;
    // Nothing shown: what is loaded, so that the walker still finds it.
    for (uint32_t i = 0; !any && i < st->modelsLoaded && i < RK_MAX_MODELS; i++)
        any = grow_by(&st->models[i], lo, hi) || any;
    return any;
}

int orkal_view_fit(rk_state *st)
{
    float lo[3], hi[3];
    if (!orkal_models_box(st, lo, hi)) return 0;
    const rk_window &win = st->window;
    // The window opens at 640 x 480 when its size is not known yet.
    const float aspect = win.winWidth && win.winHeight ? (float)win.winHeight / (float)win.winWidth : 0.75f;
    rk_cam &c = st->cam;
    c.x = (lo[0] + hi[0]) / 2, c.z = (lo[2] + hi[2]) / 2;
    if (ortho_mode(st->view.viewMode)) {
        // In the middle of it all, level: every survey view centred on it.
        c.y = (lo[1] + hi[1]) / 2;
        c.pitch = 0;
    } else {
        c.y = hi[1] + height_to_frame(st, lo, hi, c.yaw, aspect);
        c.pitch = -CAM_PITCH_LIMIT;
    }
    for (int view : {VIEW_PLAN, VIEW_PROFILE, VIEW_XSECT}) frame_survey_view(st, view, lo, hi, aspect);
    return 1;
}

int orkal_find_model(rk_state *st)
{
    if (!camera_untouched(st) || !st->modelsLoaded) return 0;
    if (!orkal_view_fit(st)) return 0;
    double user[3];
    orkal_cam_to_user(st, st->cam, user);
    orkal_debug(st, 1, "Camera placed above the middle of %s: %.3f %.3f %.3f, looking down\n",
                st->modelsLoaded > 1 ? "the models" : st->models[0].filename ? st->models[0].filename : "model 0",
                user[0], user[1], user[2]);
    return 1;
}
