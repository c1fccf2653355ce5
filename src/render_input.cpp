// Placeholder until input handling lands.
#include <GL/freeglut.h>

#include "render.h"

void orkal_keyboard(unsigned char, int, int) {}
void orkal_keyboardup(unsigned char, int, int) {}
void orkal_mouse(int, int, int, int) {}
void orkal_mousemotion(int, int) {}
void orkal_idle() {}
void orkal_timer(int) { glutTimerFunc(10, orkal_timer, 0); }
