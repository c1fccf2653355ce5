// Views and projection as plain math, the entry points that change the view
// or ask for a frame, and capture. Drawing itself is the graphics layer's
// (base/gfx.h, gl/render_gl.cpp).
#include "view/render.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "base/gfx.h"
#include "base/orkal.h"
#include "base/orkal_math.h"
#include "geom/affine.h"
#include "geom/cam.h"
#include "model/offloader.h"
#include "view/render_pace.h"

namespace
{

constexpr float PLAN_PITCH = -1.5707964f; // straight down, as a float

// Column-major like rk_affine: entry 4 * column + row.
void set_column_major(rk_affine *out, const double m[4][4])
{
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++) out->m[4 * c + r] = (float)m[r][c];
}

void normalize(double v[3])
{
    double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (n == 0.0) return;
    for (int i = 0; i < 3; i++) v[i] /= n;
}

void cross(const double a[3], const double b[3], double out[3])
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// The viewing transform of an eye at `eye` looking at `at` with `up` pointing
// up the screen: rows side, up and backwards, then the eye moved to the origin.
void look_at(const double eye[3], const double at[3], const double upHint[3], rk_affine *out)
{
    double f[3] = {at[0] - eye[0], at[1] - eye[1], at[2] - eye[2]}, s[3], u[3];
    normalize(f);
    cross(f, upHint, s);
    normalize(s);
    cross(s, f, u);
    double m[4][4] = {{s[0], s[1], s[2], 0}, {u[0], u[1], u[2], 0}, {-f[0], -f[1], -f[2], 0}, {0, 0, 0, 1}};
    for (int r = 0; r < 3; r++) m[r][3] = -(m[r][0] * eye[0] + m[r][1] * eye[1] + m[r][2] * eye[2]);
    set_column_major(out, m);
}

} // namespace

// --- views and projection ---

void orkal_projection_matrix(const rk_state *st, int view, rk_affine *out)
{
    double m[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    double w = st->window.winWidth, h = st->window.winHeight;
    if (view == VIEW_CAVER) {
        const double zNear = 0.1, zFar = 10000.0;
        double a = orkal_rad(st->view.fov / 2.0);
        double cot = std::cos(a) / std::sin(a);
        m[0][0] = cot / (w / h);
        m[1][1] = cot;
        m[2][2] = -(zFar + zNear) / (zFar - zNear);
        m[2][3] = -2.0 * zNear * zFar / (zFar - zNear);
        m[3][2] = -1.0;
        m[3][3] = 0.0;
    } else if (view != VIEW_NVMCAM) {
        // The full window's proportions also in a quadrant, which has them too.
        float z = st->view.views[view].zoom, d = st->view.views[view].clip;
        float ratio = (float)st->window.winHeight / (float)st->window.winWidth;
        double l = -z, r = z, b = -z * ratio, t = z * ratio, n = -d, f = d;
        m[0][0] = 2.0 / (r - l);
        m[1][1] = 2.0 / (t - b);
        m[2][2] = -2.0 / (f - n);
        m[0][3] = -(r + l) / (r - l);
        m[1][3] = -(t + b) / (t - b);
        m[2][3] = -(f + n) / (f - n);
    }
    set_column_major(out, m);
}

void orkal_camera_matrix(int view, const rk_cam *cam, rk_affine *out)
{
    float yaw = cam->yaw, pitch = cam->pitch;
    switch (view) {
    case VIEW_PLAN: pitch = PLAN_PITCH; break;
    case VIEW_PROFILE:
        yaw -= (float)(ORKAL_PI / 2);
        pitch = 0.0f;
        break;
    case VIEW_XSECT: pitch = 0.0f; break;
    default: break;
    }
    if (view == VIEW_NVMCAM) {
        af_gen_unit(out);
        return;
    }
    const double eye[3] = {cam->x, cam->y, cam->z};
    if (view == VIEW_PLAN) {
        // Looking down with the heading up the screen.
        const double at[3] = {cam->x, cam->y - 1.0, cam->z}, up[3] = {std::cos(yaw), 0.0, std::sin(yaw)};
        look_at(eye, at, up, out);
        return;
    }
    const double at[3] = {cam->x + std::cos(pitch) * std::cos(yaw), cam->y + std::sin(pitch),
                          cam->z + std::cos(pitch) * std::sin(yaw)};
    const double up[3] = {0.0, 1.0, 0.0};
    look_at(eye, at, up, out);
}

void orkal_view(int mode)
{
    state.view.viewMode = mode;
    orkal_display();
}

void orkal_reshape(int width, int height)
{
    state.window.winWidth = (uint32_t)width;
    state.window.winHeight = (uint32_t)height;
    if (state.verbosity < 1) return;
    printf("reshape %d %d\n", width, height);
    fflush(stdout);
}

int orkal_layout(int mode, int width, int height, rk_pane panes[4])
{
    if (mode >= VIEW_PLAN && mode <= VIEW_NVMCAM) {
        panes[0] = {mode, 0, 0, width, height};
        return 1;
    }
    if (mode != VIEW_FOURVIEW && mode != VIEW_COMPARE) return 0;
    int w = width / 2, h = height / 2;
    panes[0] = {VIEW_PLAN, 0, 0, w, h};
    panes[1] = {VIEW_PROFILE, w, 0, w, h};
    panes[2] = {mode == VIEW_FOURVIEW ? VIEW_XSECT : VIEW_NVMCAM, 0, h, w, h};
    panes[3] = {VIEW_CAVER, w, h, w, h};
    return 4;
}

// --- drawing a frame ---

void orkal_display()
{
    // Steps caught up on one tick end in one frame, drawn by the tick.
    if (state.pace.deferFrames) {
        state.pace.frameWanted = 1;
        return;
    }
    state.pace.frameWanted = 0;
    state.pace.partDone = 0;  // a frame drawn in parts starts over
    uint64_t elements = orkal_pace_choose(&state);
    double start = state.pace.clock ? state.pace.clock() : 0.0;
    orkal_gfx_frame(&state);
    orkal_frame_shown();
    if (state.pace.clock) {
        // What the frame cost is known only once it is done.
        orkal_gfx_sync(&state);
        orkal_pace_learn(&state, state.pace.clock() - start, elements);
    }
}

void orkal_frame_shown()
{
    if ((state.miscFlags & FLAG_LOG_ALL) && memcmp(&state.cam, &state.camLogged, sizeof state.cam) != 0) {
        state.camLogged = state.cam;
        cam_log(&state);
    }
    orkal_gfx_show(&state);
}

void orkal_light(int on)
{
    orkal_gfx_light(&state, on);
    // Meshes without normals get them now, so the light shows their shape.
    for (uint32_t i = 0; i < state.modelsLoaded && i < RK_MAX_MODELS; i++)
        if (off_needs_light_normals(&state, &state.models[i])) off_relist(&state, &state.models[i]);
}

void orkal_light_position(const rk_state *st, float pos[3])
{
    if (st->light.lightDropped) {
        pos[0] = st->light.lightPos[0];
        pos[1] = st->light.lightPos[1];
        pos[2] = st->light.lightPos[2];
        return;
    }
    // lightOffset to the camera's left, lightRaise above it.
    float a = st->cam.yaw - (float)(ORKAL_PI / 2);
    pos[0] = st->cam.x + st->light.lightOffset * std::cos(a);
    pos[1] = st->cam.y + st->light.lightRaise;
    pos[2] = st->cam.z + st->light.lightOffset * std::sin(a);
}

bool orkal_light_from_viewer(int view)
{
    return view == VIEW_PLAN || view == VIEW_PROFILE || view == VIEW_XSECT;
}

// --- capture ---

static bool picture_name(const char *file)
{
    const char *dot = strrchr(file, '.');
    if (!dot || strchr(dot, '/')) return false;
    return !strcasecmp(dot, ".png") || !strcasecmp(dot, ".jpg") || !strcasecmp(dot, ".jpeg");
}

int orkal_screenshot(const char *file)
{
    // The name's extension says the format: a picture written under any other
    // name would be taken for what it is not.
    if (!picture_name(file))
        return orkal_error(&state, "Cannot capture %s: the name must end in .png, .jpg or .jpeg", file);
    orkal_pace_full(&state);
    state.pace.partDone = 0;  // the capture draws over the back buffer
    return orkal_gfx_capture(&state, file);
}
