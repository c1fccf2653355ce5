// Placeholder until the viewer lands.
#include "render.h"

#include <GL/freeglut.h>

void orkal_display()
{
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glutSwapBuffers();
}
void orkal_reshape(int width, int height)
{
    state.winWidth = (uint32_t)width;
    state.winHeight = (uint32_t)height;
    printf("reshape %d %d\n", width, height);
}
