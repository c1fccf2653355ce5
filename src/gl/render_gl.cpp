// The GL graphics layer: drawing a frame of the view mode with its models,
// camera marker, measurement line and overlay texts, the models' display
// lists, the head lamp, and reading the window back for capture. It draws
// what the logic computed (view/render.h, model/offloader_list.h,
// base/gfx.h) and decides nothing. Runs on the GLUT thread with the window's context current.
#include "gl/render_gl.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/freeglut.h>
#include <GL/glext.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/gfx.h"
#include "base/orkal.h"
#include "base/orkal_shift.h"
#include "base/orkal_math.h"
#include "gl/render_nvm.h"
#include "model/offloader_list.h"
#include "nvm/nvm.h"
#include "view/render.h"
#include "view/render_image.h"
#include "view/render_pace.h"
#include "view/render_photo.h"
#include "view/render_survey.h"

namespace
{

void draw_text(float x, float y, const char *text)
{
    glRasterPos2f(x, y);
    for (const char *c = text; *c; c++)
        glutBitmapCharacter(GLUT_BITMAP_HELVETICA_18, *c);
}

void clear_to_background()
{
    const uint8_t *bg = state.view.background;
    glClearColor(bg[0] / 255.0f, bg[1] / 255.0f, bg[2] / 255.0f, 1.0f);
}

void set_fog(float end)
{
    if (end == 0.0f) {
        glDisable(GL_FOG);
        return;
    }
    // Far things fade into the background, whatever its colour.
    const uint8_t *bg = state.view.background;
    const GLfloat colour[4] = {bg[0] / 255.0f, bg[1] / 255.0f, bg[2] / 255.0f, 1.0f};
    glEnable(GL_FOG);
    glFogi(GL_FOG_MODE, GL_LINEAR);
    glFogfv(GL_FOG_COLOR, colour);
    glFogf(GL_FOG_DENSITY, 0.35f);
    glHint(GL_FOG_HINT, GL_DONT_CARE);
    glFogf(GL_FOG_START, 0.0f);
    glFogf(GL_FOG_END, end);
}

// Light 0, in world coordinates: the current modelview must be the camera's.
// In the survey views it shines from the viewer's side, from far away
// (orkal_light_from_viewer); its position is then given in eye coordinates.
void set_light(int view)
{
    static const GLfloat white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    glLightfv(GL_LIGHT0, GL_DIFFUSE, white);
    if (orkal_light_from_viewer(view)) {
        static const GLfloat fromViewer[4] = {0.0f, 0.0f, 1.0f, 0.0f};
        glPushMatrix();
        glLoadIdentity();
        glLightfv(GL_LIGHT0, GL_POSITION, fromViewer);
        glPopMatrix();
    } else {
        GLfloat pos[4];
        orkal_light_position(&state, pos);
        pos[3] = 1.0f;
        glLightfv(GL_LIGHT0, GL_POSITION, pos);
    }
    glLightf(GL_LIGHT0, GL_CONSTANT_ATTENUATION, state.light.lightConstant);
    glLightf(GL_LIGHT0, GL_LINEAR_ATTENUATION, state.light.lightLinear);
    glLightf(GL_LIGHT0, GL_QUADRATIC_ATTENUATION, state.light.lightQuadratic);
}

// The pieces of the level the logic chose, in order.
void call_level(const rk_model *m)
{
    const rk_lod_level &l = m->lod.level[m->lod.drawn];
    if (m->lod.levels == 0 || !l.list) {
        glCallList(m->displayList);
        return;
    }
    for (uint32_t p = 0; p < l.pieces; p++)
        glCallList(l.list + p);
}

void draw_models()
{
    for (uint32_t i = 0; i < state.modelsLoaded && i < RK_MAX_MODELS; i++) {
        rk_model *m = &state.models[i];
        glPushMatrix();
        if (m->flags & MODEL_LISTED) {
            glMultMatrixf(orkal_model_matrix(m).m);
            glGetFloatv(GL_MODELVIEW_MATRIX, m->modelview);
            if (m->flags & MODEL_EDGES) glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
            call_level(m);
            glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
        }
        if (m->nvm) {
            glEnable(GL_BLEND);
            glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
            nvm_display(&state, m->nvm);
            glDisable(GL_BLEND);
        }
        glPopMatrix();
    }
}

// The models through the photo camera into the scan texture, a picture of
// the pane's size, which is then mixed with the photo pixel by pixel or,
// where the GL has no lens program, bent over it by a mesh. Lit and fogged
// as the scene is (the photo-camera view's fog); the reconstructions' own
// drawings are left out. The models' captured modelview stays the 3-D
// views' (ordering cameras by depth reads it).
//
// The photo camera stands still, so the picture is kept: until the lists,
// the models' transforms, the light, the fog, the lens or the pane change,
// a frame mixes the kept picture with the photo instead of drawing every
// triangle again. The key it is kept under is read back from the GL state
// the scan is drawn with, so a change of light or fog counts whatever code
// made it.
GLuint scanTexture;
GLint scanSize[2];
std::vector<uint32_t> keptKey;  // empty while nothing is kept
unsigned scansDrawn;

// A level's lists get a new number whenever one of them is compiled or
// deleted, so that building another level leaves the kept picture alone.
uint64_t listsMade;
uint64_t levelMade[RK_MAX_MODELS][RK_LOD_LEVELS];

uint64_t *level_made(const rk_model *m)
{
    const ptrdiff_t i = m - state.models;
    static uint64_t elsewhere[RK_LOD_LEVELS];  // a model outside the state's
    return i >= 0 && i < RK_MAX_MODELS ? levelMade[i] : elsewhere;
}

// The lens bends the scan's vertices on their way to the photo, as the
// reprojection bends them (s = 1 − k r², none where the lens folds back or
// behind the camera), so a distorted camera costs one pass of the scan, as
// a plain one does. Lit, the program does the fixed pipeline's sums for one
// light, colour material and two-sided lighting; unlit it passes the colour
// on, as it does for the plane patch, which the fixed pipeline draws unlit.
// The fog's distance is the eye's depth, as the fixed pipeline's.
const char *const LENS_SHADER = R"(
uniform float k;
uniform bool colorMaterial;
#ifdef LIT
vec4 shade(vec3 n, vec3 eye, vec4 c, gl_MaterialParameters m)
{
    vec4 amb = colorMaterial ? c : m.ambient, dif = colorMaterial ? c : m.diffuse;
    vec4 pos = gl_LightSource[0].position;
    vec3 l = normalize(pos.xyz);
    float att = 1.0;
    if (pos.w != 0.0) {
        vec3 d = pos.xyz / pos.w - eye;
        float dist = length(d);
        l = d / dist;
        att = 1.0 / (gl_LightSource[0].constantAttenuation + gl_LightSource[0].linearAttenuation * dist +
                     gl_LightSource[0].quadraticAttenuation * dist * dist);
    }
    vec4 col = m.emission + gl_LightModel.ambient * amb +
               att * (gl_LightSource[0].ambient * amb + gl_LightSource[0].diffuse * dif * max(dot(n, l), 0.0));
    return vec4(clamp(col.rgb, 0.0, 1.0), dif.a);
}
#endif
void main()
{
    vec4 eye = gl_ModelViewMatrix * gl_Vertex;
    // r² = (x² + y²) / z², the fold tested without dividing.
    float d = k * dot(eye.xy, eye.xy), zz = eye.z * eye.z;
    float s = eye.z < 0.0 && 3.0 * d < zz ? 1.0 - d / zz : 1.0;
    gl_Position = gl_ProjectionMatrix * vec4(eye.xy * s, eye.zw);
#ifdef FOG
    gl_FogFragCoord = abs(eye.z);
#endif
#ifdef LIT
    vec3 n = gl_NormalMatrix * gl_Normal;
    bool unlit = gl_SecondaryColor.r > 0.5;  // the plane patch
    gl_FrontColor = unlit ? gl_Color : shade(n, eye.xyz, gl_Color, gl_FrontMaterial);
    gl_BackColor = unlit ? gl_Color : shade(-n, eye.xyz, gl_Color, gl_BackMaterial);
#else
    gl_FrontColor = gl_Color;
#endif
}
)";

// A program and where its uniforms are.
struct lens_program {
    GLuint program = 0;
    GLint k = -1, colorMaterial = -1;
};
lens_program lensPrograms[4];  // by lit + 2 · fogged
bool lensTried;

// The GL's major version, or the older one tests ask the layer to act as.
int actAs = 1000;

int gl_major()
{
    const char *version = (const char *)glGetString(GL_VERSION);
    return std::min(version ? atoi(version) : 0, actAs);
}

GLuint lens_compile(int kind)
{
    const char *parts[] = {"#version 120\n", kind & 1 ? "#define LIT\n" : "", kind & 2 ? "#define FOG\n" : "",
                           LENS_SHADER};
    GLuint vs = glCreateShader(GL_VERTEX_SHADER);
    glShaderSource(vs, 4, parts, nullptr);
    glCompileShader(vs);
    GLint ok = 0;
    glGetShaderiv(vs, GL_COMPILE_STATUS, &ok);
    GLuint prog = ok ? glCreateProgram() : 0;
    if (prog) {
        glAttachShader(prog, vs);
        glLinkProgram(prog);
        glGetProgramiv(prog, GL_LINK_STATUS, &ok);
        if (!ok) glDeleteProgram(prog), prog = 0;
    }
    glDeleteShader(vs);
    return prog;
}

// The programs, compiled on first use; false where the GL cannot run them
// (the scan is then bent through a texture).
bool lens_ready()
{
    if (gl_major() < 2) return false;
    if (!lensTried) {
        lensTried = true;
        for (int kind = 0; kind < 4; kind++) {
            lens_program &l = lensPrograms[kind];
            if (!(l.program = lens_compile(kind))) break;
            l.k = glGetUniformLocation(l.program, "k");
            l.colorMaterial = glGetUniformLocation(l.program, "colorMaterial");
        }
    }
    return lensPrograms[3].program != 0;
}

// How the scan reaches the photo: through the pinhole or bent by the lens
// program, then mixed with the photo pixel by pixel; or drawn unbent for
// the bending mesh, where the GL has no lens program.
enum scan_path { SCAN_PLAIN, SCAN_BENT, SCAN_MESHED };

// What the scan's picture is drawn from, with the matrices, fog and light
// of the scan loaded: the pane, the matrices, the lens, the GL state the
// lists are drawn with, the models' lists and transforms.
std::vector<uint32_t> scan_key(scan_path path, float k)
{
    std::vector<uint32_t> key;
    auto put = [&key](const void *p, size_t bytes) {
        const size_t n = key.size();
        key.resize(n + bytes / 4);
        memcpy(&key[n], p, bytes);
    };
    auto floats = [&](GLenum what, int n) {
        GLfloat f[16];
        glGetFloatv(what, f);
        put(f, (size_t)n * 4);
    };
    const uint32_t kind = path;
    put(&kind, 4);
    put(&k, 4);
    GLint vp[4];
    glGetIntegerv(GL_VIEWPORT, vp);
    put(vp, sizeof vp);
    floats(GL_PROJECTION_MATRIX, 16);
    floats(GL_MODELVIEW_MATRIX, 16);
    floats(GL_CURRENT_COLOR, 4);
    floats(GL_POINT_SIZE, 1);
    floats(GL_LINE_WIDTH, 1);
    for (GLenum e : {GL_LIGHTING, GL_LIGHT0, GL_COLOR_MATERIAL, GL_FOG, GL_TEXTURE_2D, GL_CULL_FACE, GL_NORMALIZE,
                     GL_BLEND, GL_DEPTH_TEST}) {
        const uint32_t on = glIsEnabled(e);
        put(&on, 4);
    }
    GLint modes[5];
    glGetIntegerv(GL_SHADE_MODEL, &modes[0]);
    glGetIntegerv(GL_LIGHT_MODEL_TWO_SIDE, &modes[1]);
    glGetIntegerv(GL_COLOR_MATERIAL_FACE, &modes[2]);
    glGetIntegerv(GL_COLOR_MATERIAL_PARAMETER, &modes[3]);
    glGetIntegerv(GL_FOG_MODE, &modes[4]);
    put(modes, sizeof modes);
    floats(GL_LIGHT_MODEL_AMBIENT, 4);
    floats(GL_FOG_COLOR, 4);
    floats(GL_FOG_START, 1);
    floats(GL_FOG_END, 1);
    floats(GL_FOG_DENSITY, 1);
    GLfloat f[4];
    for (GLenum e : {GL_POSITION, GL_AMBIENT, GL_DIFFUSE, GL_SPECULAR, GL_CONSTANT_ATTENUATION, GL_LINEAR_ATTENUATION,
                     GL_QUADRATIC_ATTENUATION}) {
        glGetLightfv(GL_LIGHT0, e, f);
        put(f, e == GL_POSITION || e == GL_AMBIENT || e == GL_DIFFUSE || e == GL_SPECULAR ? 16 : 4);
    }
    for (GLenum face : {GL_FRONT, GL_BACK})
        for (GLenum e : {GL_AMBIENT, GL_DIFFUSE, GL_SPECULAR, GL_EMISSION, GL_SHININESS}) {
            glGetMaterialfv(face, e, f);
            put(f, e == GL_SHININESS ? 4 : 16);
        }
    for (uint32_t i = 0; i < state.modelsLoaded && i < RK_MAX_MODELS; i++) {
        const rk_model *m = &state.models[i];
        const uint32_t lists[3] = {m->flags, m->lod.levels, m->lod.drawn};
        put(lists, sizeof lists);
        put(&level_made(m)[m->lod.levels ? m->lod.drawn : 0], sizeof(uint64_t));
        const rk_affine placed = orkal_model_matrix(m);
        put(placed.m, sizeof placed.m);
    }
    return key;
}

// The models of the scan, each under its transform, at the level the pace chose.
void draw_scan_models()
{
    for (uint32_t i = 0; i < state.modelsLoaded && i < RK_MAX_MODELS; i++) {
        const rk_model *m = &state.models[i];
        if (!(m->flags & MODEL_LISTED)) continue;
        glPushMatrix();
        glMultMatrixf(orkal_model_matrix(m).m);
        if (m->flags & MODEL_EDGES) glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
        call_level(m);
        glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
        glPopMatrix();
    }
}

// The lens program on, for the vertices of a scan lit or not, fogged or not.
void lens_use(float k)
{
    // Two-sided colours cost a stage per triangle: only a lit scan has them.
    const bool lit = glIsEnabled(GL_LIGHTING);
    const lens_program &l = lensPrograms[lit + 2 * (state.view.views[VIEW_NVMCAM].fog != 0.0f)];
    glUseProgram(l.program);
    glUniform1f(l.k, k);
    glUniform1i(l.colorMaterial, glIsEnabled(GL_COLOR_MATERIAL));
    if (lit) glEnable(GL_VERTEX_PROGRAM_TWO_SIDE);
}

void lens_off()
{
    glDisable(GL_VERTEX_PROGRAM_TWO_SIDE);
    glUseProgram(0);
}

// The scan's picture is drawn into a framebuffer object whose colour is the
// scan texture; a GL without them draws it in the pane and copies it there.
GLuint scanFramebuffer, scanDepth;
bool framebufferFailed;

// The scan texture and its framebuffer, of the pane's size, bound; false
// where the GL cannot draw into them.
bool bind_scan_framebuffer(GLint w, GLint h)
{
    if (framebufferFailed || gl_major() < 3) return false;
    if (!scanFramebuffer) {
        glGenFramebuffers(1, &scanFramebuffer);
        glGenRenderbuffers(1, &scanDepth);
    }
    if (!scanTexture) glGenTextures(1, &scanTexture);
    glBindFramebuffer(GL_FRAMEBUFFER, scanFramebuffer);
    if (scanSize[0] != w || scanSize[1] != h) {
        glBindTexture(GL_TEXTURE_2D, scanTexture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glBindRenderbuffer(GL_RENDERBUFFER, scanDepth);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, w, h);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, scanTexture, 0);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, scanDepth);
        scanSize[0] = w, scanSize[1] = h;
    }
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) return true;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    framebufferFailed = true;
    scanSize[0] = scanSize[1] = 0;  // the copy sizes the texture anew
    return false;
}

// The pane's pixels into the scan texture, which is sized to the pane.
void keep_pane(const GLint vp[4])
{
    if (!scanTexture) glGenTextures(1, &scanTexture);
    glBindTexture(GL_TEXTURE_2D, scanTexture);
    if (scanSize[0] != vp[2] || scanSize[1] != vp[3]) {
        glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, vp[0], vp[1], vp[2], vp[3], 0);
        scanSize[0] = vp[2], scanSize[1] = vp[3];
    } else {
        glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, vp[0], vp[1], vp[2], vp[3]);
    }
}

// The scan through the photo camera into the scan texture, the pixels of
// the pane's size, unless the texture holds the picture of the same scan.
// Bent by the lens program, the pinhole picture is drawn without the reach.
void make_scan_picture(rk_photo_view pv, scan_path path, float k)
{
    if (path == SCAN_BENT) pv.projection.m[0] *= pv.reachX, pv.projection.m[5] *= pv.reachY;
    glMatrixMode(GL_PROJECTION);
    glLoadMatrixf(pv.projection.m);
    glMatrixMode(GL_MODELVIEW);
    glLoadMatrixf(pv.camera.m);
    set_fog(state.view.views[VIEW_NVMCAM].fog);
    set_light(VIEW_NVMCAM);
    glColor3f(0.0f, 1.0f, 0.0f);
    glPointSize(1.0f);
    std::vector<uint32_t> key = scan_key(path, k);
    GLint vp[4];
    glGetIntegerv(GL_VIEWPORT, vp);
    if (key != keptKey && vp[2] > 0 && vp[3] > 0) {
        const bool framebuffer = bind_scan_framebuffer(vp[2], vp[3]);
        glPushAttrib(GL_VIEWPORT_BIT | GL_SCISSOR_BIT);
        if (framebuffer) {
            glViewport(0, 0, vp[2], vp[3]);
            glDisable(GL_SCISSOR_TEST);
        }
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        if (path == SCAN_BENT) lens_use(k);
        draw_scan_models();
        if (path == SCAN_BENT) lens_off();
        glPopAttrib();
        if (framebuffer) {
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
        } else {
            keep_pane(vp);
            glClear(GL_DEPTH_BUFFER_BIT);  // the photo goes over it
        }
        scansDrawn++;
        keptKey = std::move(key);
    }
    glDisable(GL_FOG);
}

// The photo and the scan's picture mixed in one pass: of each pixel, the
// scan's `opacity` and the photo's the rest. Identity matrices are loaded.
void draw_photo_with_scan(float opacity)
{
    glPushAttrib(GL_ENABLE_BIT | GL_TEXTURE_BIT);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, state.recon.nvmTexture);
    glEnable(GL_TEXTURE_2D);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, scanTexture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glEnable(GL_TEXTURE_2D);
    const GLfloat mix[4] = {0.0f, 0.0f, 0.0f, opacity};
    glTexEnvfv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, mix);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_COMBINE);
    glTexEnvi(GL_TEXTURE_ENV, GL_COMBINE_RGB, GL_INTERPOLATE);
    glTexEnvi(GL_TEXTURE_ENV, GL_SOURCE0_RGB, GL_TEXTURE);
    glTexEnvi(GL_TEXTURE_ENV, GL_OPERAND0_RGB, GL_SRC_COLOR);
    glTexEnvi(GL_TEXTURE_ENV, GL_SOURCE1_RGB, GL_PREVIOUS);
    glTexEnvi(GL_TEXTURE_ENV, GL_OPERAND1_RGB, GL_SRC_COLOR);
    glTexEnvi(GL_TEXTURE_ENV, GL_SOURCE2_RGB, GL_CONSTANT);
    glTexEnvi(GL_TEXTURE_ENV, GL_OPERAND2_RGB, GL_SRC_ALPHA);
    // The photo's first row at the top; the scan's, as GL's, at the bottom.
    static const float corner[4][2] = {{-1.0f, 1.0f}, {1.0f, 1.0f}, {1.0f, -1.0f}, {-1.0f, -1.0f}};
    glBegin(GL_QUADS);
    for (const auto &c : corner) {
        const float s = (c[0] + 1.0f) / 2.0f;
        glMultiTexCoord2f(GL_TEXTURE0, s, (1.0f - c[1]) / 2.0f);
        glMultiTexCoord2f(GL_TEXTURE1, s, (c[1] + 1.0f) / 2.0f);
        glVertex2f(c[0], c[1]);
    }
    glEnd();
    glPopAttrib();
}

// The scan picture over the photo, bent by the lens, `opacity` of it.
// Identity matrices are loaded.
void draw_scan_over(const rk_photo_view &pv, float opacity)
{
    const int n = pv.cells, side = n + 1;
    std::vector<float> xy((size_t)side * side * 2), st((size_t)side * side * 2);
    std::vector<unsigned char> ok((size_t)side * side);
    orkal_photo_mesh(state.recon.texturedCam, &pv, xy.data(), st.data(), ok.data());
    glDisable(GL_DEPTH_TEST);
    glBindTexture(GL_TEXTURE_2D, scanTexture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    // The picture's edge is not blended with the opposite edge.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glEnable(GL_TEXTURE_2D);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glColor4f(1.0f, 1.0f, 1.0f, opacity);
    glBegin(GL_QUADS);
    static const int corner[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int j = 0; j < n; j++)
        for (int i = 0; i < n; i++) {
            bool all = true;
            for (const auto &c : corner) all = all && ok[(size_t)(j + c[1]) * side + i + c[0]];
            if (!all) continue;
            for (const auto &c : corner) {
                const size_t k = (size_t)(j + c[1]) * side + i + c[0];
                glTexCoord2f(st[2 * k], st[2 * k + 1]);
                glVertex2f(xy[2 * k], xy[2 * k + 1]);
            }
        }
    glEnd();
    glDisable(GL_BLEND);
    glDisable(GL_TEXTURE_2D);
}

// The measurement line lives in the cross-section's eye coordinates.
void draw_measure_line()
{
    glPushMatrix();
    glLoadIdentity();
    glColor3f(0.0f, 1.0f, 1.0f);
    glBegin(GL_LINES);
    glVertex3f(state.input.measureFrom[0], state.input.measureFrom[1], 0.0f);
    glVertex3f(state.input.measureTo[0], state.input.measureTo[1], 0.0f);
    glEnd();
    glPopMatrix();
}

// The reach of a marking drag around where it began, in the cross-section.
void draw_mark_circle()
{
    const float *c = state.input.markCircle;
    glPushMatrix();
    glLoadIdentity();
    glColor3f(1.0f, 1.0f, 0.0f);
    glBegin(GL_LINE_LOOP);
    for (int i = 0; i < 96; i++) {
        double a = 2 * ORKAL_PI * i / 96;
        glVertex3f(c[0] + c[2] * (float)std::cos(a), c[1] + c[2] * (float)std::sin(a), 0.0f);
    }
    glEnd();
    glPopMatrix();
}

// Drawing over the whole window in window pixels, unlit and unfogged, on
// top of everything: y from the bottom, or from the top as the pointer
// gives it. end_window_overlay puts back what begin changed.
void begin_window_overlay(int width, int height, bool fromTop)
{
    glViewport(0, 0, width, height);
    glPushAttrib(GL_ENABLE_BIT | GL_CURRENT_BIT | GL_COLOR_BUFFER_BIT);
    glDisable(GL_LIGHTING);
    glDisable(GL_FOG);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_TEXTURE_2D);
    glDisable(GL_SCISSOR_TEST);
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    if (fromTop)
        glOrtho(0, width, height, 0, -1, 1);
    else
        glOrtho(0, width, 0, height, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
}

void end_window_overlay()
{
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    glPopAttrib();
}

// The picks, in every 3-D pane: magenta dots, joined when there are two.
void draw_picks()
{
    const rk_measures &ms = state.measures;
    if (!ms.picked) return;
    glColor3f(1.0f, 0.0f, 1.0f);
    glPointSize(9.0f);
    glBegin(GL_POINTS);
    for (int i = 0; i < ms.picked; i++) glVertex3fv(ms.picks[i].scene);
    glEnd();
    glPointSize(1.0f);
    if (ms.picked == 2) {
        glBegin(GL_LINES);
        for (int i = 0; i < 2; i++) glVertex3fv(ms.picks[i].scene);
        glEnd();
    }
}

// The outline being drawn with the pointer, over the whole window: a
// rectangle between its corners or the free-hand line closed to its start.
void draw_outline(int width, int height)
{
    const rk_input &in = state.input;
    if (!in.outlineAction || in.outlineCount < 2) return;
    begin_window_overlay(width, height, true);
    glColor3f(1.0f, 1.0f, 0.0f);
    glBegin(GL_LINE_LOOP);
    if (in.outlineBox) {
        const float *a = in.outline[0], *b = in.outline[1];
        glVertex2f(a[0] + 0.5f, a[1] + 0.5f);
        glVertex2f(b[0] + 0.5f, a[1] + 0.5f);
        glVertex2f(b[0] + 0.5f, b[1] + 0.5f);
        glVertex2f(a[0] + 0.5f, b[1] + 0.5f);
    } else {
        for (int i = 0; i < in.outlineCount; i++) glVertex2f(in.outline[i][0] + 0.5f, in.outline[i][1] + 0.5f);
    }
    glEnd();
    end_window_overlay();
}

// North in a survey pane, in its top right corner: an arrow with its "N",
// or where north points into or out of the screen, a circle with a cross
// (away) or a dot (toward the viewer). Every survey pane has it, also the
// quadrants that carry no other text: the plan turns with the heading.
void draw_north(int view)
{
    GLint vp[4];
    glGetIntegerv(GL_VIEWPORT, vp);
    const int w = vp[2], h = vp[3];
    if (w <= 0 || h <= 0) return;
    float dx = 0, dy = 0;
    const int kind = orkal_north(view, &state.cam, &dx, &dy);
    const float cx = (float)w - 40.0f, cy = (float)h - 36.0f, r = 14.0f;
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glOrtho(0, w, 0, h, -1, 1);
    glColor3f(1.0f, 0.0f, 0.0f);
    glBegin(GL_LINES);
    float lx = cx, ly = cy + 2 * r - 4;  // where the "N" goes
    if (kind == ORKAL_NORTH_ARROW) {
        const float tx = cx + r * dx, ty = cy + r * dy;
        glVertex2f(cx - r * dx, cy - r * dy);
        glVertex2f(tx, ty);
        // The head: two barbs turned 150 degrees either way from the arrow.
        for (float s : {1.0f, -1.0f}) {
            const float c = -0.8660254f, n = 0.5f * s;
            glVertex2f(tx, ty);
            glVertex2f(tx + 7 * (c * dx - n * dy), ty + 7 * (n * dx + c * dy));
        }
        lx = cx + (r + 10) * dx, ly = cy + (r + 10) * dy;
    } else {
        const float q = 0.7071f * 0.6f * r;
        for (int i = 0; i < 16; i++) {
            const double a0 = i * ORKAL_PI / 8, a1 = (i + 1) * ORKAL_PI / 8;
            glVertex2f(cx + 0.6f * r * (float)std::cos(a0), cy + 0.6f * r * (float)std::sin(a0));
            glVertex2f(cx + 0.6f * r * (float)std::cos(a1), cy + 0.6f * r * (float)std::sin(a1));
        }
        if (kind == ORKAL_NORTH_AWAY) {
            glVertex2f(cx - q, cy - q);
            glVertex2f(cx + q, cy + q);
            glVertex2f(cx - q, cy + q);
            glVertex2f(cx + q, cy - q);
        }
        ly = cy + r + 2;
    }
    glEnd();
    if (kind == ORKAL_NORTH_TOWARD) {
        glPointSize(4.0f);
        glBegin(GL_POINTS);
        glVertex2f(cx, cy);
        glEnd();
        glPointSize(1.0f);
    }
    glRasterPos2f(lx - 6, ly - 6);  // the glyph's middle at the label point
    glutBitmapCharacter(GLUT_BITMAP_HELVETICA_18, 'N');
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
}

// Scale bar (not in the perspective view), the label or measurement result,
// the walker's position, and the view text, in normalised viewport
// coordinates.
void draw_overlays(int view)
{
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();

    // The scale label's glyphs rise about 18 pixels above their base line:
    // in a low pane it moves down so that it stays whole.
    GLint vp[4];
    glGetIntegerv(GL_VIEWPORT, vp);
    float labelY = vp[3] > 0 ? std::min(0.9f, 1.0f - 40.0f / (float)vp[3]) : 0.9f;
    char text[ORKAL_TEXT_MAX + 1];
    float s, u;
    if (view != VIEW_CAVER && orkal_scale_bar(state.view.views[view].zoom, &s, &u)) {
        glColor3f(1.0f, 0.0f, 0.0f);
        glBegin(GL_LINES);
        glVertex2f(-0.9f, 0.92f);
        glVertex2f(s - 0.9f, 0.92f);
        glEnd();
        if (state.miscFlags & FLAG_MEASURE_VALID)
            orkal_measure_text(&state, text);
        else
            snprintf(text, sizeof text, "%g m", u);
        draw_text(s - 0.9f + 0.1f, labelY, text);
    }
    if (view != VIEW_CAVER && vp[3] > 0) {
        // Below the scale bar, a line's height further down.
        orkal_position_text(&state, text);
        draw_text(-0.9f, labelY - 48.0f / (float)vp[3], text);
    }
    orkal_view_text(&state, text);
    draw_text(-0.99f, -0.99f, text);

    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
}

// What comes before a view's models: projection, camera, fog, colour, light.
void draw_head(int view)
{
    clear_to_background();
    orkal_projection(view);
    orkal_camera(view, &state.cam);
    set_fog(state.view.views[view].fog);
    glColor3f(0.0f, 1.0f, 0.0f);
    glPointSize(1.0f);
    set_light(view);
}

// Receives a survey's legs, to draw them again over everything.
struct leg_sink {
    void begin(off_prim p) { drawing = p == OFF_PRIM_LINES; if (drawing) glBegin(GL_LINES); }
    void end() { if (drawing) glEnd(); }
    void color(uint8_t r, uint8_t g, uint8_t b) { if (drawing) glColor3ub(r, g, b); }
    void normal(float, float, float) {}
    void vertex(float x, float y, float z) { if (drawing) glVertex3f(x, y, z); }
    bool drawing = false;
};

// With survey-through set, the legs of every drawn survey once more, over
// the scans that hide them.
void draw_legs_through()
{
    glDisable(GL_DEPTH_TEST);
    for (uint32_t i = 0; i < state.modelsLoaded && i < RK_MAX_MODELS; i++) {
        rk_model *m = &state.models[i];
        if (!m->survey || !(m->flags & MODEL_LISTED) || !(m->flags & (MODEL_POINTS | MODEL_FACES | MODEL_EDGES)))
            continue;
        glPushMatrix();
        glMultMatrixf(orkal_model_matrix(m).m);
        leg_sink sink;
        off_list_survey(m, 0, (uint32_t)m->survey->legs.size(), sink);
        glPopMatrix();
    }
}

// Crosses and names of the survey stations, in pane pixels at their depth:
// the scans in front hide them unless survey-through is set.
void draw_stations(int view)
{
    GLint vp[4];
    glGetIntegerv(GL_VIEWPORT, vp);
    const rk_pane pane = {view, vp[0], vp[1], vp[2], vp[3]};
    static std::vector<rk_survey_mark> marks;
    orkal_survey_marks(&state, pane, &marks);
    if (marks.empty()) return;
    if (!(state.miscFlags & FLAG_SURVEY_THROUGH)) glEnable(GL_DEPTH_TEST);
    glDepthMask(GL_FALSE);
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glOrtho(0, vp[2], 0, vp[3], 0, -1);  // z is the window depth itself
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    static const GLubyte colours[3][3] = {{255, 230, 120}, {40, 255, 40}, {255, 40, 40}};
    glBegin(GL_LINES);
    for (const rk_survey_mark &k : marks) {
        const float r = k.kind == ORKAL_MARK_STATION ? 3.0f : 6.0f;
        glColor3ubv(colours[k.kind]);
        glVertex3f(k.x - r, k.y, k.depth), glVertex3f(k.x + r + 1, k.y, k.depth);
        glVertex3f(k.x, k.y - r, k.depth), glVertex3f(k.x, k.y + r + 1, k.depth);
    }
    glEnd();
    glColor3ub(255, 255, 255);
    for (const rk_survey_mark &k : marks) {
        if (k.name.empty()) continue;
        glWindowPos3f((float)vp[0] + k.x + 5, (float)vp[1] + k.y + 4, k.depth);
        glutBitmapString(GLUT_BITMAP_HELVETICA_12, (const unsigned char *)k.name.c_str());
    }
    glPopMatrix();
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glDepthMask(GL_TRUE);
}

// What comes after them: camera marker, measurement line and texts.
void draw_tail(int view)
{
    glPushAttrib(GL_ENABLE_BIT | GL_CURRENT_BIT);
    glDisable(GL_LIGHTING);
    glDisable(GL_FOG);
    if (state.miscFlags & FLAG_SURVEY_THROUGH) draw_legs_through();
    draw_stations(view);
    glPopAttrib();

    // Marker, line and texts keep their own colours whatever the light and fog.
    glPushAttrib(GL_ENABLE_BIT);
    glDisable(GL_LIGHTING);
    glDisable(GL_FOG);
    glDisable(GL_DEPTH_TEST);
    orkal_draw_cam(&state.cam);
    draw_picks();
    if (view == VIEW_XSECT && (state.miscFlags & FLAG_MEASURE_VALID)) draw_measure_line();
    if (view == VIEW_XSECT && state.input.markCircle[2] > 0) draw_mark_circle();
    // In the four-view mode only the cross-section quadrant carries texts.
    if (view == VIEW_XSECT || state.view.viewMode != VIEW_FOURVIEW) draw_overlays(view);
    if (view != VIEW_CAVER) draw_north(view);
    glPopAttrib();
    glEnable(GL_DEPTH_TEST);
}

// The status line: the last error (yellow) or notice (white) on a dark band
// across the whole window, in every layout, just above the panes' view texts.
// Unlit and unfogged; a text wider than the window ends in "...".
void draw_message(int width, int height)
{
    const char *text = orkal_message_line(&state, orkal_now());
    state.message.drawn = text != nullptr;
    if (!text) return;
    begin_window_overlay(width, height, false);

    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glColor4f(0.0f, 0.0f, 0.0f, 0.75f);
    glRecti(0, ORKAL_MESSAGE_BAND_Y, width, ORKAL_MESSAGE_BAND_Y + ORKAL_MESSAGE_BAND_H);
    glDisable(GL_BLEND);

    std::string shown;
    const int room = width - 16, dots = 3 * glutBitmapWidth(GLUT_BITMAP_HELVETICA_18, '.');
    int used = 0;
    for (const char *c = text; *c; c++) {
        int w = glutBitmapWidth(GLUT_BITMAP_HELVETICA_18, *c);
        if (used + w > room) {
            while (!shown.empty() && used + dots > room) {
                used -= glutBitmapWidth(GLUT_BITMAP_HELVETICA_18, shown.back());
                shown.pop_back();
            }
            shown += "...";
            break;
        }
        shown += *c;
        used += w;
    }
    if (state.message.error)
        glColor3f(1.0f, 1.0f, 0.0f);
    else
        glColor3f(1.0f, 1.0f, 1.0f);
    glRasterPos2i(8, ORKAL_MESSAGE_BAND_Y + 7);
    for (char c : shown) glutBitmapCharacter(GLUT_BITMAP_HELVETICA_18, c);
    end_window_overlay();
}

// The keys overlay (view keys): the lines of st->view.keysText in columns
// on a dark panel over the whole window, above the status line's band,
// white whatever the background.
void draw_keys(int width, int height)
{
    const char *text = state.view.keysText;
    if (!text || width <= 0 || height <= 0) return;
    std::vector<std::string> lines;
    for (const char *p = text; *p;) {
        const char *end = strchr(p, '\n');
        lines.emplace_back(p, end ? (size_t)(end - p) : strlen(p));
        p = end ? end + 1 : p + strlen(p);
    }
    constexpr int LINE = 12, TOP = 8, LEFT = 8;
    const int bottom = ORKAL_MESSAGE_BAND_Y + ORKAL_MESSAGE_BAND_H + 4;
    const int rows = std::max(1, (height - TOP - bottom) / LINE);
    const int columns = ((int)lines.size() + rows - 1) / rows;
    const int columnWidth = columns ? (width - LEFT) / columns : width;
    begin_window_overlay(width, height, false);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glColor4f(0.0f, 0.0f, 0.0f, 0.8f);
    glRecti(0, bottom - 4, width, height);
    glDisable(GL_BLEND);
    for (size_t i = 0; i < lines.size(); i++) {
        const int column = (int)i / rows, row = (int)i % rows;
        const int x = LEFT + column * columnWidth, y = height - TOP - LINE * (row + 1);
        // The heading line in yellow, the bindings in white; a line too long
        // for its column ends where the next column begins.
        if (i == 0)
            glColor3f(1.0f, 1.0f, 0.0f);
        else
            glColor3f(1.0f, 1.0f, 1.0f);
        glRasterPos2i(x, y);
        int used = 0;
        for (char c : lines[i]) {
            used += glutBitmapWidth(GLUT_BITMAP_HELVETICA_10, c);
            if (used > columnWidth - 6) break;
            glutBitmapCharacter(GLUT_BITMAP_HELVETICA_10, c);
        }
    }
    end_window_overlay();
}

// The scissor keeps bitmap text, which the viewport does not clip, inside
// its own pane.
void draw_pane(const rk_pane &p)
{
    glViewport(p.x, p.y, p.width, p.height);
    glScissor(p.x, p.y, p.width, p.height);
    glEnable(GL_SCISSOR_TEST);
    if (p.view == VIEW_NVMCAM)
        orkal_draw_nvmcam();
    else
        orkal_draw(p.view);
    glDisable(GL_SCISSOR_TEST);
}

// Compiles what off_list_walk decides straight into the open list.
struct gl_sink {
    void begin(off_prim p) { glBegin(p == OFF_PRIM_POINTS ? GL_POINTS : p == OFF_PRIM_LINES ? GL_LINES : GL_TRIANGLES); }
    void end() { glEnd(); }
    void color(uint8_t r, uint8_t g, uint8_t b) { glColor3ub(r, g, b); }
    void normal(float x, float y, float z) { glNormal3f(x, y, z); }
    void vertex(float x, float y, float z) { glVertex3f(x, y, z); }
    // The plane patch keeps its blue under the light. Its secondary colour,
    // which the fixed pipeline leaves unused, tells the lens program so.
    void unlit(bool on)
    {
        if (on) {
            glPushAttrib(GL_ENABLE_BIT | GL_CURRENT_BIT);
            glDisable(GL_LIGHTING);
            glSecondaryColor3f(1.0f, 0.0f, 0.0f);
        } else {
            glPopAttrib();
        }
    }
};

void gl_relist(rk_state *, rk_model *m, uint32_t level, uint32_t piece)
{
    rk_lod_level &l = m->lod.level[level];
    if (l.lists != l.pieces) {
        if (l.lists) glDeleteLists(l.list, (GLsizei)l.lists);
        l.list = glGenLists((GLsizei)l.pieces);
        l.lists = l.pieces;
        if (level == 0) m->displayList = l.list;
    }
    level_made(m)[level] = ++listsMade;
    glNewList(l.list + piece, GL_COMPILE);
    gl_sink sink;
    off_list_walk_piece(m, level, piece, sink);
    glEndList();
}

void gl_unlist(rk_state *, rk_model *m)
{
    for (int k = 0; k < RK_LOD_LEVELS; k++) level_made(m)[k] = ++listsMade;
    bool first = false;
    for (rk_lod_level &l : m->lod.level) {
        if (l.lists) glDeleteLists(l.list, (GLsizei)l.lists);
        first = first || l.list == m->displayList;
        l.list = l.lists = 0;
        l.built = 0;
    }
    // A list made before the levels existed.
    if (!first) glDeleteLists(m->displayList, 1);
}

void gl_frame(rk_state *)
{
    orkal_frame();
}

// One piece of a model's chosen level, under its transform.
void draw_piece(rk_model *m, uint32_t piece)
{
    glPushMatrix();
    glMultMatrixf(orkal_model_matrix(m).m);
    glGetFloatv(GL_MODELVIEW_MATRIX, m->modelview);
    if (m->flags & MODEL_EDGES) glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
    glCallList(m->lod.level[m->lod.drawn].list + piece);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    glPopMatrix();
}

// The reconstructions of every model, after all the models' pieces.
void draw_reconstructions()
{
    for (uint32_t i = 0; i < state.modelsLoaded && i < RK_MAX_MODELS; i++) {
        rk_model *m = &state.models[i];
        if (!m->nvm) continue;
        glPushMatrix();
        if (m->flags & MODEL_LISTED) glMultMatrixf(orkal_model_matrix(m).m);
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        nvm_display(&state, m->nvm);
        glDisable(GL_BLEND);
        glPopMatrix();
    }
}

void gl_frame_part(rk_state *st, uint32_t from, uint32_t to)
{
    if (from == 0) {
        clear_to_background();
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glEnable(GL_DEPTH_TEST);
    }
    if (st->window.winWidth == 0 || st->window.winHeight == 0) return;
    rk_pane panes[4];
    orkal_layout(st->view.viewMode, (int)st->window.winWidth, (int)st->window.winHeight, panes);
    int headOf = -1;
    rk_frame_part f;
    for (uint32_t u = from; u < to && orkal_frame_part(st, u, &f); u++) {
        const rk_pane &p = panes[f.pane];
        glViewport(p.x, p.y, p.width, p.height);
        glScissor(p.x, p.y, p.width, p.height);
        glEnable(GL_SCISSOR_TEST);
        if (f.kind == ORKAL_PART_PHOTO) {
            orkal_draw_nvmcam();
        } else {
            if (headOf != f.pane) draw_head(p.view);
            headOf = f.pane;
            if (f.kind == ORKAL_PART_PIECE) {
                draw_piece(&st->models[f.model], f.piece);
            } else {
                draw_reconstructions();
                draw_tail(p.view);
            }
        }
        glDisable(GL_SCISSOR_TEST);
    }
    // The status line goes over the last part, as over a whole frame.
    if (!orkal_frame_part(st, to, &f)) {
        draw_outline((int)st->window.winWidth, (int)st->window.winHeight);
        draw_keys((int)st->window.winWidth, (int)st->window.winHeight);
        draw_message((int)st->window.winWidth, (int)st->window.winHeight);
    }
}

void gl_show(rk_state *)
{
    glFlush();
    glutSwapBuffers();
}

void gl_sync(rk_state *)
{
    glFinish();
}

void gl_light(rk_state *, int on)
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

int gl_capture(rk_state *st, const char *file)
{
    int w = glutGet(GLUT_WINDOW_WIDTH), h = glutGet(GLUT_WINDOW_HEIGHT);
    if (w <= 0 || h <= 0) return orkal_error(st, "Cannot capture %s: the window has no size", file);

    // Commands of the init file and of -c files run before the first
    // reshape: capture at the window's real size then.
    uint32_t knownW = st->window.winWidth, knownH = st->window.winHeight;
    if (knownW == 0 || knownH == 0) {
        st->window.winWidth = (uint32_t)w;
        st->window.winHeight = (uint32_t)h;
    }
    // The scene with its survey overlays: the status line speaks to the person
    // at the window, and a picture keeps no "Saved picture" of the one before.
    orkal_frame(false);
    glFinish();
    st->window.winWidth = knownW;
    st->window.winHeight = knownH;
    std::vector<unsigned char> pixels((size_t)w * (size_t)h * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    // GL's rows run bottom up, an image file's top down.
    std::vector<unsigned char *> rows((size_t)h);
    for (int r = 0; r < h; r++)
        rows[(size_t)r] = &pixels[(size_t)(h - 1 - r) * (size_t)w * 3];

    return orkal_write_image(st, file, w, h, rows.data());
}

void gl_warp(rk_state *, int x, int y)
{
    glutWarpPointer(x, y);
}

void gl_title(rk_state *, const char *text)
{
    glutSetWindowTitle(text);
}

} // namespace

unsigned orkal_gl_scans_drawn()
{
    return scansDrawn;
}

void orkal_gl_scan_forget()
{
    keptKey.clear();
}

void orkal_gl_act_as_version(int major)
{
    actAs = major > 0 ? major : 1000;
    keptKey.clear();
    scanSize[0] = scanSize[1] = 0;
}

const rk_gfx_ops orkal_gfx_gl = {gl_frame, gl_show, gl_sync, gl_light, gl_relist, gl_unlist, gl_capture, gl_warp,
                                  gl_nvm_cam_unlist, gl_nvm_cam_list, gl_nvm_texture, gl_nvm_max_texture, gl_title,
                                  gl_frame_part};

// --- views and projection ---

void orkal_projection(int view)
{
    rk_affine m;
    orkal_projection_matrix(&state, view, &m);
    glMatrixMode(GL_PROJECTION);
    glLoadMatrixf(m.m);
    glMatrixMode(GL_MODELVIEW);
}

void orkal_camera(int view, const rk_cam *cam)
{
    rk_affine m;
    orkal_camera_matrix(view, cam, &m);
    glMatrixMode(GL_MODELVIEW);
    glLoadMatrixf(m.m);
}

// --- drawing a frame ---

void orkal_frame(bool statusLine)
{
    clear_to_background();
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glEnable(GL_DEPTH_TEST);
    // Commands of the init file redraw before the first reshape: no viewport
    // of size 0 then, and no projection dividing by it.
    if (state.window.winWidth == 0 || state.window.winHeight == 0) return;
    rk_pane panes[4];
    int n = orkal_layout(state.view.viewMode, (int)state.window.winWidth, (int)state.window.winHeight, panes);
    for (int i = 0; i < n; i++)
        draw_pane(panes[i]);
    draw_outline((int)state.window.winWidth, (int)state.window.winHeight);
    draw_keys((int)state.window.winWidth, (int)state.window.winHeight);
    if (statusLine) draw_message((int)state.window.winWidth, (int)state.window.winHeight);
}

void orkal_draw(int view)
{
    draw_head(view);
    draw_models();
    draw_tail(view);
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
    rk_photo_view pv;
    const bool scan = orkal_photo_scan(&state, &pv);
    // Through the pinhole or the lens program the scan's picture lies
    // pixel for pixel on the photo; otherwise it is bent over it by a mesh.
    const bool bent = scan && pv.cells > 1 && lens_ready();
    const bool mixed = scan && (pv.cells == 1 || bent);
    if (scan)
        make_scan_picture(pv, bent ? SCAN_BENT : mixed ? SCAN_PLAIN : SCAN_MESHED, state.recon.texturedCam->radial);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    // The image is shown as it is: not lit, not fogged by the views before it.
    glPushAttrib(GL_ENABLE_BIT);
    glDisable(GL_LIGHTING);
    glDisable(GL_FOG);
    if (mixed) {
        draw_photo_with_scan(state.view.scanOverlay);
    } else {
        // Before any image was loaded the texture is empty; show black, not white.
        if (state.recon.texturedCam) {
            glBindTexture(GL_TEXTURE_2D, state.recon.nvmTexture);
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
        if (scan) draw_scan_over(pv, state.view.scanOverlay);
    }
    nvm_view_overlay(&state);
    glPopAttrib();
}

