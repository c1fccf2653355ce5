// Rendering and interaction: views, projection, drawing a frame with its
// overlays, and the GLUT input and timer callbacks.
#pragma once

#include "common.h"

void orkal_display();
void orkal_reshape(int width, int height);
void orkal_keyboard(unsigned char key, int x, int y);
void orkal_keyboardup(unsigned char key, int x, int y);
void orkal_mouse(int button, int buttonState, int x, int y);
void orkal_mousemotion(int x, int y);
void orkal_idle();
void orkal_timer(int value);
