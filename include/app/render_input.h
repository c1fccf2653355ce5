// Input side of the window: the keyboard, mouse and timer callbacks and the
// binding actions they run, each callable without an event, so tests drive
// them headless.
//
// Keys have three phases (press, hold, release): press and release come from
// the keyboard callbacks, hold from the 10 ms timer while the key is down.
// Pointer motion accumulates between ticks and the timer hands it to the drag
// bindings of the held buttons (left as if held while fix-lmb is set).
#pragma once

#include "base/common.h"

// Button, state and modifier codes of a button event (the window system's
// own values, so that its events pass through unchanged).
enum : int {
    ORKAL_BUTTON_LEFT = 0,
    ORKAL_BUTTON_RIGHT = 2,
    ORKAL_BUTTON_DOWN = 0,
    ORKAL_BUTTON_UP = 1,
    ORKAL_MOD_SHIFT = 1,
    ORKAL_MOD_CTRL = 2,
    ORKAL_MOD_ALT = 4,
};

// Feeds the text bound to key (0..255) and phase (KEY_*, cliexec.h) in the
// active keymap, else in "root", to the local interpreter; nothing when unbound.
void orkal_do_action(int key, int phase);

// Runs the drag binding of button (1 left, 2 right, 3 and 4 the same with
// Shift) and axis (0 horizontal, 1 vertical) for a motion in pixels.
void orkal_axis_action(int button, int axis, int motion);

// What a drag in the cross-section means, in its eye coordinates: the press
// point (and its pixel offset from the picture's centre), the pointer, and
// the radius the horizontal drag stands for.
struct rk_xsect_pick {
    float pixelX, pixelY;
    float from[2], to[2];
    float r;
};

// Reads a drag from window pixel (pressX, pressY) to (x, y) in the
// cross-section, alone or in the top-left quadrant of the four-view layout.
// 1 with *out filled; 0 in the other views or before the window has a size.
int orkal_xsect_pick(const rk_state *st, int pressX, int pressY, int x, int y, rk_xsect_pick *out);

// The marker-x (axis 0) and marker-y (axis 1) drags: moves the raster marker
// of the photo camera on view. Nothing while no camera image is shown.
void orkal_marker_drag(rk_state *st, int axis, float motion);

// A button event as orkal_mouse handles it, with the modifier bits given.
// Where the button's horizontal drag is bound to select-box or select-lasso,
// its release ends the outline and selects inside it (Ctrl held at the press
// adds to the selection, Alt takes from it, neither replaces it), and a
// click that moved no more than ORKAL_CLICK_PIXELS picks the point under
// the pointer.
void orkal_mouse_event(int button, int buttonState, int x, int y, int modifiers);

constexpr int ORKAL_CLICK_PIXELS = 3;

// Selects inside the outline held in st->input as one undo step of each
// model it changes, rebuilds their lists and tells the marked counts on the
// status line. `how` is ORKAL_SELECT_* (view/render_select.h).
void orkal_outline_select(rk_state *st, int how);

// Picks at window pixel (x, y) and tells it on the status line (with the
// pair's figures after a second pick).
void orkal_pick_pointer(rk_state *st, int x, int y);

// One timer tick without re-arming: the hold binding of the held key (or a
// keep-moving step), then the accumulated motion to the drag bindings.
void orkal_tick();

// --- the GLUT callbacks (orkal_mouse and orkal_timer in orkal_glut.cpp) ---

// Key press: sets keyDown, writes the key's diagnostic line and runs the
// press binding. Key release clears keyDown and runs the release binding.
void orkal_keyboard(unsigned char key, int x, int y);
void orkal_keyboardup(unsigned char key, int x, int y);
// A button event: orkal_mouse_event with the modifiers GLUT reports.
void orkal_mouse(int button, int buttonState, int x, int y);
// Pointer motion, with or without a button: accumulated for the next tick.
void orkal_mousemotion(int x, int y);
// Idle callback: nothing to do between events.
void orkal_idle();
// Timer callback: orkal_tick, then re-arms itself 10 ms later.
void orkal_timer(int value);
