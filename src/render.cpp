// Views, projection, drawing a frame with its overlays, and capturing the
// window into an image file. All GL drawing of the scene happens here; the
// input callbacks live in render_input.cpp.
#include "render.h"

#include <GL/freeglut.h>
#include <GL/glu.h>
#include <fcntl.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "affine.h"
#include "cam.h"
#include "orkal.h"
#include "orkal_file.h"

namespace
{

constexpr double PI = 3.141592653589793;
constexpr float PLAN_PITCH = -1.5707964f; // straight down, as a float

void draw_text(float x, float y, const char *text)
{
    glRasterPos2f(x, y);
    for (const char *c = text; *c; c++)
        glutBitmapCharacter(GLUT_BITMAP_HELVETICA_18, *c);
}

void set_fog(float end)
{
    if (end == 0.0f) {
        glDisable(GL_FOG);
        return;
    }
    static const GLfloat black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    glEnable(GL_FOG);
    glFogi(GL_FOG_MODE, GL_LINEAR);
    glFogfv(GL_FOG_COLOR, black);
    glFogf(GL_FOG_DENSITY, 0.35f);
    glHint(GL_FOG_HINT, GL_DONT_CARE);
    glFogf(GL_FOG_START, 0.0f);
    glFogf(GL_FOG_END, end);
}

// Light 0, in world coordinates: the current modelview must be the camera's.
void set_light()
{
    static const GLfloat white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    GLfloat pos[4];
    if (state.lightDropped) {
        pos[0] = state.lightPos[0];
        pos[1] = state.lightPos[1];
        pos[2] = state.lightPos[2];
    } else {
        // lightOffset to the camera's left, lightRaise above it.
        float a = state.cam.yaw - (float)(PI / 2);
        pos[0] = state.cam.x + state.lightOffset * std::cos(a);
        pos[1] = state.cam.y + state.lightRaise;
        pos[2] = state.cam.z + state.lightOffset * std::sin(a);
    }
    pos[3] = 1.0f;
    glLightfv(GL_LIGHT0, GL_DIFFUSE, white);
    glLightfv(GL_LIGHT0, GL_POSITION, pos);
    glLightf(GL_LIGHT0, GL_CONSTANT_ATTENUATION, state.lightConstant);
    glLightf(GL_LIGHT0, GL_LINEAR_ATTENUATION, state.lightLinear);
    glLightf(GL_LIGHT0, GL_QUADRATIC_ATTENUATION, state.lightQuadratic);
}

void draw_models()
{
    for (uint32_t i = 0; i < state.modelsLoaded && i < RK_MAX_MODELS; i++) {
        rk_model *m = &state.models[i];
        glPushMatrix();
        if (m->flags & MODEL_LISTED) {
            glMultMatrixf(m->transform.m);
            glGetFloatv(GL_MODELVIEW_MATRIX, m->modelview);
            if (m->flags & MODEL_EDGES) glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
            glCallList(m->displayList);
            glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
        }
        // Attached reconstructions will be drawn here, under the model's transform.
        glPopMatrix();
    }
}

// The measurement line lives in the cross-section's eye coordinates.
void draw_measure_line()
{
    glPushMatrix();
    glLoadIdentity();
    glColor3f(0.0f, 1.0f, 1.0f);
    glBegin(GL_LINES);
    glVertex3f(state.measureFrom[0], state.measureFrom[1], 0.0f);
    glVertex3f(state.measureTo[0], state.measureTo[1], 0.0f);
    glEnd();
    glPopMatrix();
}

// Scale bar (not in the perspective view), the label or measurement result,
// and the view text, in normalised viewport coordinates.
void draw_overlays(int view, const rk_affine *camera)
{
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();

    char text[ORKAL_TEXT_MAX + 1];
    float s, u;
    if (view != VIEW_CAVER && orkal_scale_bar(state.views[view].zoom, &s, &u)) {
        glColor3f(1.0f, 0.0f, 0.0f);
        glBegin(GL_LINES);
        glVertex2f(-0.9f, 0.92f);
        glVertex2f(s - 0.9f, 0.92f);
        glEnd();
        if (state.miscFlags & FLAG_MEASURE_VALID)
            orkal_measure_text(&state, camera, text);
        else
            snprintf(text, sizeof text, "%g m", u);
        draw_text(s - 0.9f + 0.1f, 0.9f, text);
    }
    orkal_view_text(&state, text);
    draw_text(-0.99f, -0.99f, text);

    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
}

void draw_pane(const rk_pane &p)
{
    glViewport(p.x, p.y, p.width, p.height);
    if (p.view == VIEW_NVMCAM)
        orkal_draw_nvmcam();
    else
        orkal_draw(p.view);
}

bool ends_with_nocase(const char *s, const char *tail)
{
    size_t n = strlen(s), k = strlen(tail);
    return n >= k && strcasecmp(s + n - k, tail) == 0;
}

// Encoders: 1 when the whole image went to the stream. Rows run top down.
// Nothing with a destructor lives between their setjmp and a longjmp.
// The libraries' messages would go to the standard error stream; the failure
// is reported once, by the caller, through errorText.
void png_quiet_error(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}
void png_quiet_warning(png_structp, png_const_charp) {}

int write_png(FILE *f, int w, int h, unsigned char **rows)
{
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_quiet_error, png_quiet_warning);
    if (!png) return 0;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return 0;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return 0;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, (png_uint_32)w, (png_uint_32)h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return 1;
}

struct jpeg_failure {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// libjpeg's own handler exits the process; a failed capture must not.
void jpeg_fail(j_common_ptr c)
{
    longjmp(reinterpret_cast<jpeg_failure *>(c->err)->jump, 1);
}

int write_jpeg(FILE *f, int w, int h, unsigned char **rows)
{
    jpeg_compress_struct c;
    jpeg_failure err;
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&c);
        return 0;
    }
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = (JDIMENSION)w;
    c.image_height = (JDIMENSION)h;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 92, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height)
        jpeg_write_scanlines(&c, rows + c.next_scanline, 1);
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return 1;
}

} // namespace

// --- views and projection ---

void orkal_projection(int view)
{
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    double w = state.winWidth, h = state.winHeight;
    if (view == VIEW_CAVER) {
        gluPerspective(state.fov, w / h, 0.1, 10000.0);
    } else if (view != VIEW_NVMCAM) {
        // The full window's proportions also in a quadrant, which has them too.
        float z = state.views[view].zoom, d = state.views[view].clip;
        float ratio = (float)state.winHeight / (float)state.winWidth;
        glOrtho(-z, z, -z * ratio, z * ratio, -d, d);
    }
    glMatrixMode(GL_MODELVIEW);
}

void orkal_camera(int view, const rk_cam *cam)
{
    float yaw = cam->yaw, pitch = cam->pitch;
    switch (view) {
    case VIEW_PLAN: pitch = PLAN_PITCH; break;
    case VIEW_PROFILE:
        yaw -= (float)(PI / 2);
        pitch = 0.0f;
        break;
    case VIEW_XSECT: pitch = 0.0f; break;
    default: break;
    }
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    if (view == VIEW_NVMCAM) return;
    if (view == VIEW_PLAN) {
        // Looking down with the heading up the screen.
        gluLookAt(cam->x, cam->y, cam->z, cam->x, cam->y - 1.0, cam->z, std::cos(yaw), 0.0, std::sin(yaw));
        return;
    }
    gluLookAt(cam->x, cam->y, cam->z, cam->x + std::cos(pitch) * std::cos(yaw), cam->y + std::sin(pitch),
              cam->z + std::cos(pitch) * std::sin(yaw), 0.0, 1.0, 0.0);
}

void orkal_view(int mode)
{
    state.viewMode = mode;
    orkal_display();
}

void orkal_reshape(int width, int height)
{
    state.winWidth = (uint32_t)width;
    state.winHeight = (uint32_t)height;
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

void orkal_frame()
{
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glEnable(GL_DEPTH_TEST);
    // Commands of the init file redraw before the first reshape: no viewport
    // of size 0 then, and no projection dividing by it.
    if (state.winWidth == 0 || state.winHeight == 0) return;
    rk_pane panes[4];
    int n = orkal_layout(state.viewMode, (int)state.winWidth, (int)state.winHeight, panes);
    for (int i = 0; i < n; i++)
        draw_pane(panes[i]);
}

void orkal_display()
{
    orkal_frame();
    if ((state.miscFlags & FLAG_LOG_ALL) && memcmp(&state.cam, &state.camLogged, sizeof state.cam) != 0) {
        state.camLogged = state.cam;
        cam_log(&state);
    }
    glFlush();
    glutSwapBuffers();
}

void orkal_draw(int view)
{
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    orkal_projection(view);
    orkal_camera(view, &state.cam);
    set_fog(state.views[view].fog);
    glColor3f(0.0f, 1.0f, 0.0f);
    glPointSize(1.0f);
    set_light();
    rk_affine camera;
    glGetFloatv(GL_MODELVIEW_MATRIX, camera.m);

    draw_models();

    glDisable(GL_DEPTH_TEST);
    orkal_draw_cam(&state.cam);
    if (view == VIEW_XSECT && (state.miscFlags & FLAG_MEASURE_VALID)) draw_measure_line();
    // In the four-view mode only the cross-section quadrant carries texts.
    if (view == VIEW_XSECT || state.viewMode != VIEW_FOURVIEW) draw_overlays(view, &camera);
    glEnable(GL_DEPTH_TEST);
}

void orkal_draw_cam(const rk_cam *cam)
{
    float dx = std::cos(cam->pitch) * std::cos(cam->yaw), dy = std::sin(cam->pitch),
          dz = std::cos(cam->pitch) * std::sin(cam->yaw);
    glPointSize(5.0f);
    glColor3f(0.0f, 1.0f, 0.0f);
    glBegin(GL_POINTS);
    glVertex3f(cam->x, cam->y, cam->z);
    glEnd();
    glColor3f(1.0f, 0.0f, 0.0f);
    glBegin(GL_LINES);
    glVertex3f(cam->x, cam->y, cam->z);
    glVertex3f(cam->x + 10.0f * dx, cam->y + 10.0f * dy, cam->z + 10.0f * dz);
    glEnd();
}

void orkal_draw_nvmcam()
{
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    // The image is shown as it is: not lit, not fogged by the views before it.
    glPushAttrib(GL_ENABLE_BIT);
    glDisable(GL_LIGHTING);
    glDisable(GL_FOG);
    // Before any image was loaded the texture is empty; show black, not white.
    bool image = state.texturedCam != nullptr;
    if (image) {
        glBindTexture(GL_TEXTURE_2D, state.nvmTexture);
        glEnable(GL_TEXTURE_2D);
        glColor3f(1.0f, 1.0f, 1.0f);
    } else {
        glColor3f(0.0f, 0.0f, 0.0f);
    }
    glBegin(GL_QUADS);
    glTexCoord2f(0.0f, 0.0f);
    glVertex2f(-1.0f, 1.0f);
    glTexCoord2f(1.0f, 0.0f);
    glVertex2f(1.0f, 1.0f);
    glTexCoord2f(1.0f, 1.0f);
    glVertex2f(1.0f, -1.0f);
    glTexCoord2f(0.0f, 1.0f);
    glVertex2f(-1.0f, -1.0f);
    glEnd();
    glDisable(GL_TEXTURE_2D);
    glPopAttrib();
}

void orkal_light(int on)
{
    if (!on) {
        glDisable(GL_LIGHTING);
        return;
    }
    glShadeModel(GL_SMOOTH);
    glEnable(GL_LIGHTING);
    glEnable(GL_LIGHT0);
    glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, GL_TRUE);
}

// --- overlay texts ---

int orkal_scale_bar(float zoom, float *length, float *unit)
{
    float s = 1.0f / zoom, u = 1.0f;
    // The loops below end only for a positive, finite length.
    if (!(zoom > 0.0f) || !std::isfinite(s) || !(s > 0.0f)) return 0;
    while (s > 1.0f) {
        s /= 10.0f;
        u *= 0.1f;
    }
    while (s < 0.05f) {
        s *= 10.0f;
        u *= 10.0f;
    }
    *length = s;
    *unit = u;
    return 1;
}

void orkal_view_text(const rk_state *st, char out[ORKAL_TEXT_MAX + 1])
{
    double facing = std::fmod(st->cam.yaw / PI * 180.0, 360.0);
    int n =
        snprintf(out, ORKAL_TEXT_MAX + 1, "view: facing %.1f dip %.1f", facing, st->cam.pitch / PI * 180.0);
    const rk_model *m = &st->models[0];
    if (m->planeAxes && n >= 0 && n < ORKAL_TEXT_MAX)
        snprintf(out + n, (size_t)(ORKAL_TEXT_MAX + 1 - n), ", plane: dip %.1f dip dir %.1f", m->planeDip,
                 m->planeDipDir);
}

void orkal_measure_text(const rk_state *st, const rk_affine *camera, char out[ORKAL_TEXT_MAX + 1])
{
    float dx = st->measureTo[0] - st->measureFrom[0], dy = st->measureTo[1] - st->measureFrom[1];
    float length = std::sqrt(dx * dx + dy * dy);
    rk_affine inv;
    af_gen_unit(&inv); // a singular camera leaves the identity in place
    af_invert(camera, &inv);
    // Only the rotation part: the line's direction in world coordinates.
    float x = inv.m[0] * dx + inv.m[4] * dy, y = inv.m[1] * dx + inv.m[5] * dy,
          z = inv.m[2] * dx + inv.m[6] * dy;
    float n = std::sqrt(x * x + y * y + z * z);
    x /= n;
    y /= n;
    z /= n;
    if (y < 0.0f) { // a line has no direction: always measure it upwards
        x = -x;
        y = -y;
        z = -z;
    }
    double dip = std::asin(y) * 180.0 / PI, dipDir = -std::atan2(z, x) * 180.0 / PI;
    if (dipDir < 0.0) dipDir += 360.0;
    snprintf(out, ORKAL_TEXT_MAX + 1, "line: %.2f m, dip %.1f dip dir %.1f", length, dip, dipDir);
}

// --- capture ---

int orkal_screenshot(const char *file)
{
    int w = glutGet(GLUT_WINDOW_WIDTH), h = glutGet(GLUT_WINDOW_HEIGHT);
    if (w <= 0 || h <= 0) return orkal_error(&state, "Cannot capture %s: the window has no size", file);

    // Commands of the init file and of -c files run before the first
    // reshape: capture at the window's real size then.
    uint32_t knownW = state.winWidth, knownH = state.winHeight;
    if (knownW == 0 || knownH == 0) {
        state.winWidth = (uint32_t)w;
        state.winHeight = (uint32_t)h;
    }
    orkal_frame();
    glFinish();
    state.winWidth = knownW;
    state.winHeight = knownH;
    std::vector<unsigned char> pixels((size_t)w * (size_t)h * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    // GL's rows run bottom up, an image file's top down.
    std::vector<unsigned char *> rows((size_t)h);
    for (int r = 0; r < h; r++)
        rows[(size_t)r] = &pixels[(size_t)(h - 1 - r) * (size_t)w * 3];

    orkal_file out;
    if (!orkal_file_open(&out, file)) return orkal_error(&state, "Cannot write %s: %s", file, strerror(out.err));
    // The encoders write through a stream of their own on a copy of the
    // descriptor; the file itself is finished by orkal_file_commit.
    int fd = dup(out.fd);
    FILE *f = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (!f) {
        int e = errno;
        if (fd >= 0) close(fd);
        orkal_file_abort(&out);
        return orkal_error(&state, "Cannot write %s: %s", file, strerror(e));
    }
    bool jpeg = ends_with_nocase(file, ".jpg") || ends_with_nocase(file, ".jpeg");
    errno = 0;
    int ok = jpeg ? write_jpeg(f, w, h, rows.data()) : write_png(f, w, h, rows.data());
    ok = ok && fflush(f) == 0 && !ferror(f);
    int e = errno;
    if (fclose(f) != 0 && ok) {
        ok = 0;
        e = errno;
    }
    if (!ok) {
        orkal_file_abort(&out);
        return orkal_error(&state, "Cannot write %s: %s", file, e ? strerror(e) : "image encoding failed");
    }
    if (!orkal_file_commit(&out)) return orkal_error(&state, "Cannot write %s: %s", file, strerror(out.err));
    return 1;
}
