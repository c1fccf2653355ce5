// Input side of the window: the keyboard, mouse and timer callbacks and the
// binding actions they run. The GLUT callbacks themselves are declared in
// render.h; these are the pieces below them, callable without an event.
//
// Keys have three phases (press, hold, release): press and release come from
// the keyboard callbacks, hold from the 10 ms timer while the key is down.
// Pointer motion accumulates between ticks and the timer hands it to the drag
// bindings of the held buttons (left as if held while fix-lmb is set).
#pragma once

#include "common.h"

// Feeds the text bound to key (0..255) and phase (KEY_*, cliexec.h) in the
// active keymap, else in "root", to the local interpreter; nothing when unbound.
void orkal_do_action(int key, int phase);

// Runs the drag binding of button (1 left, 2 right, 3 and 4 the same with
// Shift) and axis (0 horizontal, 1 vertical) for a motion in pixels.
void orkal_axis_action(int button, int axis, int motion);

// A button event as orkal_mouse handles it, with the GLUT modifier bits given.
void orkal_mouse_event(int button, int buttonState, int x, int y, int modifiers);

// One timer tick without re-arming: the hold binding of the held key (or a
// keep-moving step), then the accumulated motion to the drag bindings.
void orkal_tick();
