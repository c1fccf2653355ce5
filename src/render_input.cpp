// Keyboard, mouse and timer callbacks. Keys feed their bound command texts to
// the local interpreter; pointer motion is only accumulated here and handed
// to the drag bindings by the timer, once per tick, so that a fast drag costs
// one redraw per tick and not one per motion event.
#include <cmath>
#include <cstdio>
#include <string>

#include <GL/freeglut.h>

#include "cam.h"
#include "clidata.h"
#include "cliexec.h"
#include "cliops.h"
#include "offloader.h"
#include "render.h"
#include "render_input.h"
#include "server.h"
#if __has_include("nvm.h")
#include "nvm.h"
#define ORKAL_HAVE_NVM 1
#endif

enum : int { MOUSE_LEFT = 1, MOUSE_RIGHT = 2 };
enum : int { MOD_SHIFT = 1 };

// The command server's share of the tick; the transport does its work here.
static void do_network()
{
    server_perform(state.server);
}

void orkal_do_action(int key, int phase)
{
    const char *text = cl_key_binding(&state, key, phase);
    if (!text) return;
    // The interpreter may rewrite a line feed in place, so it gets a copy:
    // the binding itself may even be replaced by the command it runs.
    std::string line(text);
    cli_process(&state, nullptr, line.data());
}

void orkal_keyboard(unsigned char key, int, int)
{
    state.keyDown = key;
    fprintf(stderr, "key = %d miscFlags = %02x\n", key, state.miscFlags);
    orkal_do_action(key, KEY_PRESS);
}

void orkal_keyboardup(unsigned char key, int, int)
{
    state.keyDown = 0;
    orkal_do_action(key, KEY_RELEASE);
}

void orkal_mouse_event(int button, int buttonState, int x, int y, int modifiers)
{
    int bit;
    if (button == GLUT_LEFT_BUTTON)
        bit = MOUSE_LEFT;
    else if (button == GLUT_RIGHT_BUTTON)
        bit = MOUSE_RIGHT;
    else
        return; // the middle button and wheel change nothing
    state.pressX = x;
    state.pressY = y;
    if (buttonState == GLUT_DOWN)
        state.mouseButtons |= bit;
    else
        state.mouseButtons &= ~bit;
    state.miscFlags &= (uint8_t)~FLAG_MEASURE_VALID;
    state.mouseModifiers = (modifiers & GLUT_ACTIVE_SHIFT) ? MOD_SHIFT : 0;
}

void orkal_mouse(int button, int buttonState, int x, int y)
{
    orkal_mouse_event(button, buttonState, x, y, glutGetModifiers());
}

// Outside the middle half of the window in either direction; a negative
// position wraps to a large unsigned one and counts as outside.
static bool outside_centre(int x, int y)
{
    unsigned w = state.winWidth, h = state.winHeight;
    return (unsigned)x < w / 4 || (unsigned)y < h / 4 || (unsigned)x > 3 * w / 4 || (unsigned)y > 3 * h / 4;
}

void orkal_mousemotion(int x, int y)
{
    bool fixLmb = state.miscFlags & FLAG_FIX_LMB;
    if (state.mouseButtons || fixLmb) {
        // The event that a warp produces at the centre is not a user's motion.
        if (!(state.miscFlags & FLAG_WARP_PENDING)) {
            state.motionX += x - state.mouseX;
            state.motionY += y - state.mouseY;
        }
        if (fixLmb && outside_centre(x, y)) {
            state.miscFlags |= FLAG_WARP_PENDING;
            glutWarpPointer((int)state.winWidth / 2, (int)state.winHeight / 2);
            return;
        }
    }
    state.miscFlags &= (uint8_t)~FLAG_WARP_PENDING;
    state.mouseX = x;
    state.mouseY = y;
}

void orkal_idle() {}

// Mark-points and measure work on the cross-section, alone or in the top-left
// quadrant of the four-view layout.
static void xsect_action(int action)
{
    int n = state.viewMode == VIEW_XSECT ? 1 : state.viewMode == VIEW_FOURVIEW ? 2 : 0;
    if (!n || !state.winWidth || !state.winHeight) return;
    float S = state.views[VIEW_XSECT].zoom;
    float W = (float)state.winWidth;
    float r = fabsf(2 * S * (float)(state.mouseX - state.pressX) / (W / 2));
    int cx = (int)(state.winWidth / 2) / n, cy = (int)(state.winHeight / 2) / n;
    float px = (float)(state.pressX - cx), py = (float)(cy - state.pressY);
    fprintf(stderr, "well %.2f %.2f\n", px, py);
    float k = 2 * S / (W / (float)n); // world units per pixel
    px *= k;
    py *= k;
    fprintf(stderr, " x = %.2f, y= %.2f, r= %.2f\n", px, py, r);
    rk_model *m = &state.models[0];
    m->planeSize = r;
    if (action == CMDV_DRAG_MEASURE) {
        state.measureFrom[0] = px;
        state.measureFrom[1] = py;
        state.measureTo[0] = (float)(state.mouseX - cx) * k;
        state.measureTo[1] = (float)(cy - state.mouseY) * k;
        state.miscFlags |= FLAG_MEASURE_VALID;
    } else if (state.modelsLoaded > 0) {
        off_mark(&state, m, r, px, py, 0.0f);
        off_relist(&state, m);
    }
}

#ifdef ORKAL_HAVE_NVM
static void move_marker(float *marker, float m)
{
    *marker = fminf(1.0f, fmaxf(-1.0f, *marker + m));
}
#endif

void orkal_axis_action(int button, int axis, int motion)
{
    const rk_keymap *k = cl_axis_keymap(&state, button, axis);
    if (!k) return;
    int i = button * 2 + axis;
    float m = (float)motion * k->axisFactor[i];
    switch (k->axisAction[i]) {
    case CMDV_DRAG_CAMERA_PITCH: cam_pitch(&state.cam, -m); break;
    case CMDV_DRAG_CAMERA_YAW: cam_yaw(&state.cam, m); break;
    case CMDV_DRAG_CAMERA_DEPTH: cam_move(&state.cam, -m); break;
    case CMDV_DRAG_CAMERA_OFFSET: cam_strafe(&state.cam, m); break;
    case CMDV_DRAG_CAMERA_HEIGHT: cam_lift(&state.cam, m); break;
#ifdef ORKAL_HAVE_NVM
    case CMDV_DRAG_MARKER_X:
        if (state.texturedCam) move_marker(&state.texturedCam->markerX, m);
        break;
    case CMDV_DRAG_MARKER_Y:
        if (state.texturedCam) move_marker(&state.texturedCam->markerY, m);
        break;
#endif
    case CMDV_DRAG_MARK_POINTS:
    case CMDV_DRAG_MEASURE: xsect_action(k->axisAction[i]); break;
    default: break;
    }
}

void orkal_tick()
{
    if (state.keyDown) {
        orkal_do_action(state.keyDown, KEY_HOLD);
        glFinish();
    } else if (state.miscFlags & FLAG_KEEP_MOVING) {
        cam_move(&state.cam, state.walkStep * 0.1f);
        orkal_display();
        glFinish();
    }
    if (state.motionX || state.motionY) {
        int dx = state.motionX, dy = state.motionY;
        state.motionX = state.motionY = 0;
        int buttons = state.mouseButtons | ((state.miscFlags & FLAG_FIX_LMB) ? MOUSE_LEFT : 0);
        int s = (state.mouseModifiers & MOD_SHIFT) ? 2 : 0;
        if (buttons & MOUSE_LEFT) orkal_axis_action(s + 1, 0, dx);
        if (buttons & MOUSE_RIGHT) orkal_axis_action(s + 2, 0, dx);
        if (buttons & MOUSE_LEFT) orkal_axis_action(s + 1, 1, dy);
        if (buttons & MOUSE_RIGHT) orkal_axis_action(s + 2, 1, dy);
        orkal_display();
        glFinish();
    }
}

void orkal_timer(int)
{
    orkal_tick();
    glutTimerFunc(10, orkal_timer, 0);
    if (state.server) do_network();
}
