// Input actions: what the keyboard, mouse and timer callbacks do, as plain
// functions of window coordinates and the state. Keys feed their bound
// command texts to the local interpreter; pointer motion is only accumulated
// here and handed to the drag bindings by the timer, once per tick, so that a
// fast drag costs one redraw per tick and not one per motion event. The
// window itself (GLUT) is orkal_glut.cpp's.
#include "app/render_input.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "base/gfx.h"
#include "base/orkal.h"
#include "cli/clidata.h"
#include "cmd/cliexec.h"
#include "cmd/cliops.h"
#include "geom/cam.h"
#include "model/offloader.h"
#include "nvm/nvm_cam.h"
#include "view/render.h"
#include "view/render_pace.h"

enum : int { MOUSE_LEFT = 1, MOUSE_RIGHT = 2 };
enum : int { MOD_SHIFT = 1 };

void orkal_do_action(int key, int phase)
{
    const char *text = cl_key_binding(&state, key, phase);
    if (!text) return;
    // The binding may be replaced by the command it runs, so that command
    // runs from a copy.
    std::string line(text);
    cli_process(&state, nullptr, line.data());
}

void orkal_keyboard(unsigned char key, int, int)
{
    state.input.keyDown = key;
    fprintf(stderr, "key = %d miscFlags = %02x\n", key, state.miscFlags);
    orkal_do_action(key, KEY_PRESS);
}

void orkal_keyboardup(unsigned char key, int, int)
{
    // The held key's steps for the time since the last tick come first.
    if (state.input.keyDown) {
        int owed = orkal_pace_owed(&state);
        state.pace.deferFrames = 1;
        for (int i = 0; i < owed; i++) orkal_do_action(state.input.keyDown, KEY_HOLD);
        state.pace.deferFrames = 0;
        if (state.pace.frameWanted) orkal_display();
    }
    state.input.keyDown = 0;
    orkal_do_action(key, KEY_RELEASE);
}

void orkal_mouse_event(int button, int buttonState, int x, int y, int modifiers)
{
    int bit;
    if (button == ORKAL_BUTTON_LEFT)
        bit = MOUSE_LEFT;
    else if (button == ORKAL_BUTTON_RIGHT)
        bit = MOUSE_RIGHT;
    else
        return; // the middle button and wheel change nothing
    state.input.pressX = x;
    state.input.pressY = y;
    if (buttonState == ORKAL_BUTTON_DOWN)
        state.input.mouseButtons |= bit;
    else
        state.input.mouseButtons &= ~bit;
    state.miscFlags &= (uint8_t)~FLAG_MEASURE_VALID;
    state.input.markCircle[2] = 0;
    state.input.mouseModifiers = (modifiers & ORKAL_MOD_SHIFT) ? MOD_SHIFT : 0;
}

// Outside the middle half of the window in either direction; a negative
// position wraps to a large unsigned one and counts as outside.
static bool outside_centre(int x, int y)
{
    unsigned w = state.window.winWidth, h = state.window.winHeight;
    return (unsigned)x < w / 4 || (unsigned)y < h / 4 || (unsigned)x > 3 * w / 4 || (unsigned)y > 3 * h / 4;
}

void orkal_mousemotion(int x, int y)
{
    bool fixLmb = state.miscFlags & FLAG_FIX_LMB;
    if (state.input.mouseButtons || fixLmb) {
        // The event that a warp produces at the centre is not a user's motion.
        if (!(state.miscFlags & FLAG_WARP_PENDING)) {
            state.input.motionX += x - state.input.mouseX;
            state.input.motionY += y - state.input.mouseY;
        }
        if (fixLmb && outside_centre(x, y)) {
            state.miscFlags |= FLAG_WARP_PENDING;
            orkal_gfx_warp(&state, (int)state.window.winWidth / 2, (int)state.window.winHeight / 2);
            return;
        }
    }
    state.miscFlags &= (uint8_t)~FLAG_WARP_PENDING;
    state.input.mouseX = x;
    state.input.mouseY = y;
}

void orkal_idle() {}

int orkal_xsect_pick(const rk_state *st, int pressX, int pressY, int x, int y, rk_xsect_pick *out)
{
    int n = st->view.viewMode == VIEW_XSECT ? 1 : st->view.viewMode == VIEW_FOURVIEW ? 2 : 0;
    if (!n || !st->window.winWidth || !st->window.winHeight) return 0;
    float S = st->view.views[VIEW_XSECT].zoom;
    float W = (float)st->window.winWidth;
    int cx = (int)(st->window.winWidth / 2) / n, cy = (int)(st->window.winHeight / 2) / n;
    out->pixelX = (float)(pressX - cx);
    out->pixelY = (float)(cy - pressY);
    float k = 2 * S / (W / (float)n); // world units per pixel
    // Marking reaches as far as the pointer went, at the pane's scale.
    out->r = k * std::hypot((float)(x - pressX), (float)(y - pressY));
    out->from[0] = out->pixelX * k;
    out->from[1] = out->pixelY * k;
    out->to[0] = (float)(x - cx) * k;
    out->to[1] = (float)(cy - y) * k;
    return 1;
}

// Mark-points and measure, from the press point to the pointer.
static void xsect_action(int action)
{
    rk_xsect_pick p;
    if (!orkal_xsect_pick(&state, state.input.pressX, state.input.pressY, state.input.mouseX, state.input.mouseY, &p))
        return;
    fprintf(stderr, "well %.2f %.2f\n", p.pixelX, p.pixelY);
    fprintf(stderr, " x = %.2f, y= %.2f, r= %.2f\n", p.from[0], p.from[1], p.r);
    rk_model *m = &state.models[0];
    m->planeSize = p.r;
    if (action == CMDV_DRAG_MEASURE) {
        orkal_measure_set(&state, p.from, p.to);
    } else if (state.modelsLoaded > 0) {
        state.input.markCircle[0] = p.from[0], state.input.markCircle[1] = p.from[1], state.input.markCircle[2] = p.r;
        off_mark(&state, m, p.r, p.from[0], p.from[1], 0.0f);
        off_relist(&state, m);
    }
}

void orkal_marker_drag(rk_state *st, int axis, float motion)
{
    // No photo camera on view, no marker.
    nvm_marker_move(st, axis, motion);
}

void orkal_axis_action(int button, int axis, int motion)
{
    const rk_keymap *k = cl_axis_keymap(&state, button, axis);
    if (!k) return;
    int i = button * 2 + axis;
    float m = (float)motion * k->axisFactor[i];
    // A camera at infinity draws nothing and logs lines that cannot be
    // replayed: such a step is not made, as the move commands refuse it.
    const rk_cam before = state.cam;
    switch (k->axisAction[i]) {
    case CMDV_DRAG_CAMERA_PITCH: cam_pitch(&state.cam, -m); break;
    case CMDV_DRAG_CAMERA_YAW: cam_yaw(&state.cam, m); break;
    case CMDV_DRAG_CAMERA_DEPTH: cam_move(&state.cam, -m); break;
    case CMDV_DRAG_CAMERA_OFFSET: cam_strafe(&state.cam, m); break;
    case CMDV_DRAG_CAMERA_HEIGHT: cam_lift(&state.cam, m); break;
    case CMDV_DRAG_MARKER_X: orkal_marker_drag(&state, 0, m); break;
    case CMDV_DRAG_MARKER_Y: orkal_marker_drag(&state, 1, m); break;
    case CMDV_DRAG_MARK_POINTS:
    case CMDV_DRAG_MEASURE: xsect_action(k->axisAction[i]); break;
    default: break;
    }
    if (!cam_is_finite(&state.cam)) state.cam = before;
}

// Held keys and keep-moving step once for every tick that passed, so they
// keep their speed however long frames take; the steps of one tick end in
// one frame.
static void repeat_steps()
{
    if (!state.input.keyDown && !(state.miscFlags & FLAG_KEEP_MOVING)) {
        orkal_pace_idle(&state);
        return;
    }
    int n = orkal_pace_ticks(&state);
    state.pace.deferFrames = 1;
    for (int i = 0; i < n; i++) {
        if (state.input.keyDown) {
            orkal_do_action(state.input.keyDown, KEY_HOLD);
        } else if (state.miscFlags & FLAG_KEEP_MOVING) {
            const rk_cam before = state.cam;
            cam_move(&state.cam, state.walkStep * 0.1f);
            if (!cam_is_finite(&state.cam)) state.cam = before;
            state.pace.frameWanted = 1;
        }
    }
    state.pace.deferFrames = 0;
    if (state.pace.frameWanted) orkal_display();
    orkal_gfx_sync(&state);
}

void orkal_tick()
{
    // A message that has had its time goes with the next frame.
    if (orkal_message_expired(&state, orkal_now())) orkal_display();
    repeat_steps();
    if (state.input.motionX || state.input.motionY) {
        int dx = state.input.motionX, dy = state.input.motionY;
        state.input.motionX = state.input.motionY = 0;
        int buttons = state.input.mouseButtons | ((state.miscFlags & FLAG_FIX_LMB) ? MOUSE_LEFT : 0);
        int s = (state.input.mouseModifiers & MOD_SHIFT) ? 2 : 0;
        if (buttons & MOUSE_LEFT) orkal_axis_action(s + 1, 0, dx);
        if (buttons & MOUSE_RIGHT) orkal_axis_action(s + 2, 0, dx);
        if (buttons & MOUSE_LEFT) orkal_axis_action(s + 1, 1, dy);
        if (buttons & MOUSE_RIGHT) orkal_axis_action(s + 2, 1, dy);
        orkal_display();
        orkal_gfx_sync(&state);
    }
    orkal_pace_work(&state);
    orkal_pace_tick_end(&state);
}
