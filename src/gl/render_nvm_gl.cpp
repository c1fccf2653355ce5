// The photo cameras in GL: what nvm_cam_walk decides is compiled into each
// camera's display list; the camera image goes into the one texture, reduced
// beforehand to the largest size the implementation takes.
#include <GL/freeglut.h>

#include "base/orkal.h"
#include "gl/render_nvm.h"
#include "nvm/nvm_cam.h"
#include "nvm/nvm_display.h"

namespace {

// Turns the walks' output into immediate-mode GL calls: recorded while gl_nvm_cam_list has a list
// open, drawn at once from nvm_display.
struct gl_nvm_sink : nvm_sink {
    void begin(nvm_prim p) override
    {
        // Indexed by the nvm_prim value, so the order must match that enum: value 3 gives
        // GL_QUADS.
        static const GLenum mode[] = {GL_POINTS, GL_LINES, GL_LINE_STRIP, GL_QUADS};
        glBegin(mode[p]);
    }
    void end() override { glEnd(); }
    void color(float r, float g, float b) override { glColor3f(r, g, b); }
    void vertex(float x, float y, float z) override { glVertex3f(x, y, z); }
    void texcoord(float s, float t) override { glTexCoord2f(s, t); }
    void texture(bool on) override
    {
        if (on) {
            // A display list records the texture's name, not its pixels. GL forbids binding
            // between glBegin and glEnd, so call this outside a primitive.
            glBindTexture(GL_TEXTURE_2D, state.recon.nvmTexture);
            glEnable(GL_TEXTURE_2D);
        } else {
            glDisable(GL_TEXTURE_2D);
        }
    }
};

} // namespace

// The raster size and range are baked into the list, so a change to either shows only after a
// rebuild. The caller owns the returned name.
uint32_t gl_nvm_cam_list(rk_state *st, const rk_nvm *nvm, const rk_nvmcam *cam, int image)
{
    GLuint list = glGenLists(1);
    glNewList(list, GL_COMPILE);
    gl_nvm_sink sink;
    nvm_cam_walk(nvm, cam, st->view.views[VIEW_CAVER].rasterSize, st->recon.rasterRange, image != 0, sink);
    glEndList();
    return list;
}

void gl_nvm_cam_unlist(rk_state *, uint32_t list)
{
    // Zero is what glGenLists returns on failure, so it names no list.
    if (list) glDeleteLists(list, 1);
}

void gl_nvm_texture(rk_state *st, const unsigned char *rgba, int w, int h)
{
    // The window code reserves the texture at start-up; test windows may not.
    if (!st->recon.nvmTexture) glGenTextures(1, &st->recon.nvmTexture);
    glBindTexture(GL_TEXTURE_2D, st->recon.nvmTexture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Replaces the image under the same name, so lists that already bind it show the new one.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // Only level 0 is uploaded; GL's default minifying filter expects mipmaps and would leave the
    // texture incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
}

int gl_nvm_max_texture(rk_state *)
{
    GLint n = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &n);
    // A failed query leaves n at 0, which is then the result.
    return n > 0 ? n : 0;
}

void nvm_display(rk_state *st, rk_nvm *nvm)
{
    glPointSize(2.0f);
    const float s = st->view.views[VIEW_CAVER].rasterSize;
    for (rk_nvmcam *cam = nvm->displayed; cam; cam = cam->next) {
        if (cam->flags & NVMCAM_LIST) glCallList(cam->list);
        if (cam->index != nvm->active) continue;
        // The marker follows drags without a rebuild.
        glDisable(GL_DEPTH_TEST);
        gl_nvm_sink sink;
        nvm_marker_walk(cam, s, sink);
        glEnable(GL_DEPTH_TEST);
    }
}

void nvm_view_overlay(rk_state *st)
{
    const rk_nvmcam *cam = st->recon.texturedCam;
    glDisable(GL_TEXTURE_2D);
    glDisable(GL_DEPTH_TEST);
    if (cam) {
        // Image y runs down, the viewport's up.
        const float x = cam->markerX, y = -cam->markerY, d = 0.05f;
        glColor3f(1.0f, 0.0f, 0.0f);
        glBegin(GL_LINES);
        // With markerY 0.5, y is -0.5 and the upright arm runs from -0.55 to -0.45.
        glVertex2f(x - d, y);
        glVertex2f(x + d, y);
        glVertex2f(x, y - d);
        glVertex2f(x, y + d);
        glEnd();
    } else if (*nvm_texture_failure()) {
        // Must precede glRasterPos2f, which latches the current colour for the bitmaps.
        glColor3f(1.0f, 1.0f, 1.0f);
        glRasterPos2f(-0.95f, 0.0f);
        for (const char *c = nvm_texture_failure(); *c; c++)
            glutBitmapCharacter(GLUT_BITMAP_HELVETICA_18, *c);
    }
    glEnable(GL_DEPTH_TEST);
}
