// Input actions: what the keyboard, mouse and timer callbacks do, as plain
// functions of window coordinates and the state. Keys feed their bound
// command texts to the local interpreter; pointer motion is only accumulated
// here and handed to the drag bindings by the timer, once per tick, so that a
// fast drag costs one redraw per tick and not one per motion event. The
// window itself (GLUT) is orkal_glut.cpp's.
#include "app/render_input.h"

#include <algorithm>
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
#include "model/offloader_undo.h"
#include "nvm/nvm_cam.h"
#include "view/render.h"
#include "view/render_measure.h"
#include "view/render_pace.h"
#include "view/render_select.h"

enum : int { MOUSE_LEFT = 1, MOUSE_RIGHT = 2 };
enum : int { MOD_SHIFT = 1, MOD_CTRL = 2, MOD_ALT = 4 };

static bool outline_action(int action)
{
    return action == CMDV_DRAG_SELECT_BOX || action == CMDV_DRAG_SELECT_LASSO;
}

// The horizontal drag action of a button bit with the modifiers held.
static int drag_action(int bit, int modifiers)
{
    int button = ((modifiers & MOD_SHIFT) ? 2 : 0) + (bit == MOUSE_LEFT ? 1 : 2);
    const rk_keymap *k = cl_axis_keymap(&state, button, 0);
    return k ? (int)k->axisAction[button * 2] : (int)CMDV_DRAG_NONE;
}

static void outline_add(rk_input &in, int x, int y)
{
    if (in.outlineBox) {
        in.outline[1][0] = (float)x, in.outline[1][1] = (float)y;
        in.outlineCount = 2;
        return;
    }
    // A free-hand outline keeps points at least 2 pixels apart.
    const float *last = in.outline[in.outlineCount - 1];
    if (std::hypot((float)x - last[0], (float)y - last[1]) < 2.0f || in.outlineCount >= RK_OUTLINE_MAX) return;
    in.outline[in.outlineCount][0] = (float)x, in.outline[in.outlineCount][1] = (float)y;
    in.outlineCount++;
}

// Either axis of an outline drag: the outline follows the pointer.
static void outline_drag(int action)
{
    rk_input &in = state.input;
    if (in.outlineAction != action) {
        in.outlineAction = (uint16_t)action;
        in.outlineBox = action == CMDV_DRAG_SELECT_BOX;
        in.outline[0][0] = (float)in.pressX, in.outline[0][1] = (float)in.pressY;
        in.outlineCount = 1;
    }
    outline_add(in, in.mouseX, in.mouseY);
}

void orkal_outline_select(rk_state *st, int how)
{
    rk_input &in = st->input;
    rk_outline o{in.outline, in.outlineCount, in.outlineBox != 0};
    in.outlineAction = 0;
    in.outlineCount = 0;
    const uint32_t models = std::min<uint32_t>(st->modelsLoaded, RK_MAX_MODELS);
    for (uint32_t k = 0; k < models; k++) off_undo_begin(st, &st->models[k]);
    uint32_t counts[RK_MAX_MODELS];
    int found = orkal_select_outline(st, o, how, counts);
    for (uint32_t k = 0; k < models; k++)
        if (off_undo_end(st, &st->models[k])) off_relist(st, &st->models[k]);
    if (found < 0) {
        orkal_message(st, 1, "%s", st->errorText);
        return;
    }
    char text[256];
    uint32_t total = 0;
    int at = 0;
    for (uint32_t k = 0; k < models; k++) total += counts[k];
    at = snprintf(text, sizeof text, "Marked: %u", total);
    for (uint32_t k = 0; k < models && models > 1 && at > 0 && at < (int)sizeof text; k++)
        at += snprintf(text + at, sizeof text - (size_t)at, "%s model %u %u", k ? "," : " (", k, counts[k]);
    if (models > 1 && at > 0 && at < (int)sizeof text - 1) snprintf(text + at, sizeof text - (size_t)at, ")");
    orkal_message(st, 0, "%s", text);
}

void orkal_pick_pointer(rk_state *st, int x, int y)
{
    rk_pick p;
    if (!orkal_pick_at(st, x, y, &p)) {
        orkal_message(st, 1, "%s", st->errorText);
        return;
    }
    orkal_pick_take(st, p);
    char text[256];
    rk_measurement m;
    if (orkal_pick_pair(st, &m))
        orkal_pair_text(m, text, sizeof text);
    else
        orkal_pick_text(p, text, sizeof text);
    orkal_message(st, 0, "%s", text);
}

// The end of an outline drag, or a click where one is bound.
static void outline_release(int bit, int x, int y)
{
    rk_input &in = state.input;
    int action = drag_action(bit, in.mouseModifiers);
    if (in.outlineAction) {
        outline_add(in, x, y);
        int how = (in.mouseModifiers & MOD_CTRL) ? ORKAL_SELECT_ADD
                  : (in.mouseModifiers & MOD_ALT) ? ORKAL_SELECT_TAKE
                                                   : ORKAL_SELECT_SET;
        orkal_outline_select(&state, how);
        orkal_display();
    } else if (outline_action(action) && std::hypot((float)(x - in.pressX), (float)(y - in.pressY)) <= ORKAL_CLICK_PIXELS) {
        orkal_pick_pointer(&state, x, y);
        orkal_display();
    }
}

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
    orkal_debug(&state, 1, "key = %d miscFlags = %02x\n", key, state.miscFlags);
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
    if (buttonState == ORKAL_BUTTON_UP) {
        state.input.mouseButtons &= ~bit;
        state.miscFlags &= (uint8_t)~FLAG_MEASURE_VALID;
        state.input.markCircle[2] = 0;
        outline_release(bit, x, y);
        state.input.pressX = x;
        state.input.pressY = y;
        return;
    }
    state.input.pressX = x;
    state.input.pressY = y;
    state.input.mouseButtons |= bit;
    state.miscFlags &= (uint8_t)~FLAG_MEASURE_VALID;
    state.input.markCircle[2] = 0;
    state.input.outlineAction = 0;
    state.input.outlineCount = 0;
    state.input.mouseModifiers = ((modifiers & ORKAL_MOD_SHIFT) ? MOD_SHIFT : 0) |
                                 ((modifiers & ORKAL_MOD_CTRL) ? MOD_CTRL : 0) | ((modifiers & ORKAL_MOD_ALT) ? MOD_ALT : 0);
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
    orkal_debug(&state, 1, "well %.2f %.2f\n", p.pixelX, p.pixelY);
    orkal_debug(&state, 1, " x = %.2f, y= %.2f, r= %.2f\n", p.from[0], p.from[1], p.r);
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
    case CMDV_DRAG_SELECT_BOX:
    case CMDV_DRAG_SELECT_LASSO: outline_drag(k->axisAction[i]); break;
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
