// The executor: every parsed command, from any interpreter, ends here. The
// handlers run in a fixed order and each acts only when the token codes of its
// command are present, so one line may carry several commands. A handler
// returns 1 to go on and 0 when the command has ended: the later handlers and
// the final redraw are then skipped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/orkal.h"
#include "base/orkal_math.h"
#include "base/orkal_shift.h"
#include "cli/cli.h"
#include "cli/cli_screen.h"
#include "cli/clidata.h"
#include "cmd/cliexec.h"
#include "cmd/cliops.h"
#include "geom/cam.h"
#include "server/server.h"
#include "view/orkal_start.h"
#include "view/render.h"

static constexpr float FOG_ON = 10.0f;
static constexpr float RASTER_SIZE_FACTOR = 1.41f;
static constexpr float RASTER_RANGE_FACTOR = 1.2f;

// --- helpers ---

int cl_fail(cli *c, const char *format, ...)
{
    char text[CLI_PRINTF_SIZE];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    auto *r = (cli_conn *)c->user;
    if (r) r->failed = 1;
    // A line of a command file says where it stands.
    if (r && r->file) {
        cli_printf(c, "%s:%u: %s\r\n", r->file, r->line, text);
        orkal_message(r->state, 1, "%s:%u: %s", r->file, r->line, text);
    } else {
        cli_printf(c, "%s\r\n", text);
        if (r) orkal_message(r->state, 1, "%s", text);
    }
    return 0;
}

static bool has(cli *c, unsigned code)
{
    return cli_token(c, code) != nullptr;
}

// The word of `code` as a float (its leading numeric part, 0 when there is
// none) into *out; an absent word leaves *out as it is. A "nan" or "inf" word
// is refused with a message, so that no such value reaches the camera, the
// views or a model.
int cl_user_point(cli *c, const unsigned codes[3], double user[3])
{
    for (int k = 0; k < 3; k++) {
        const char *text = cli_token_str(c, codes[k], "0");
        user[k] = strtod(text, nullptr);
        if (!std::isfinite(user[k])) return cl_fail(c, "Invalid number '%s'", text);
    }
    return 1;
}

int cl_word_float(cli *c, unsigned code, float *out)
{
    const char *text = cli_token_str(c, code, nullptr);
    if (!text) return 1;
    float v = strtof(text, nullptr);
    if (!std::isfinite(v)) {
        cl_fail(c, "Invalid number '%s'", text);
        return 0;
    }
    *out = v;
    return 1;
}

// A position word in double precision: survey coordinates need more digits
// than a float holds before the shift is taken off. 0 (printed) when the word
// or the local float it gives is not finite.
static int word_position(cli *c, rk_state *st, unsigned code, int axis, double *out)
{
    const char *text = cli_token_str(c, code, nullptr);
    if (!text) return 1;
    double v = strtod(text, nullptr);
    if (!std::isfinite(v) || !std::isfinite(orkal_to_local(st, axis, v))) {
        cl_fail(c, "Invalid number '%s'", text);
        return 0;
    }
    *out = v;
    return 1;
}

int cl_rgb(cli *c, uint8_t rgb[3])
{
    static const unsigned codes[3] = {CMD_RED, CMD_GREEN, CMD_BLUE};
    for (int k = 0; k < 3; k++) {
        const char *text = cli_token_str(c, codes[k], nullptr);
        const bool digits = text && *text && strlen(text) <= 3 && strspn(text, "0123456789") == strlen(text);
        const int v = digits ? atoi(text) : -1;
        if (v < 0 || v > 255)
            return cl_fail(c, "A colour is three whole numbers from 0 to 255 (red, green, blue)%s%s%s",
                           text ? ", not '" : "", text ? text : "", text ? "'" : "");
        rgb[k] = (uint8_t)v;
    }
    return 1;
}

// The word typed for a token. Each matched word appends one token, so token i
// is word i of the entered contexts' lines followed by the current line.
static std::string token_word(cli *c, const struct cli_token *t)
{
    std::string line;
    for (unsigned i = 0; i < c->ctx_pos; i++)
        line.append(c->ctx[i].b).push_back(' ');
    line.append((const char *)c->buffer);
    unsigned word = 0;
    size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && line[pos] == ' ')
            pos++;
        size_t end = line.find(' ', pos);
        if (end == std::string::npos) end = line.size();
        if (end > pos && word++ == t->index) return line.substr(pos, end - pos);
        pos = end;
    }
    return "";
}

// --- bindings ---

// bind press|hold|release <key> [<command>], also after "keymap <name>". A
// command that cannot parse is refused now, where the line that binds it is
// known, rather than failing unseen at every key press.
static int exec_bind_key(cli *c, rk_state *st)
{
    if (!has(c, CMD_KEY)) return 1;
    int phase = has(c, CMD_PRESS) ? KEY_PRESS : has(c, CMD_RELEASE) ? KEY_RELEASE : KEY_HOLD;
    const char *key = cli_token_str(c, CMD_KEY, ""), *command = cli_token_str(c, CMD_COMMAND, "camera advance");
    char why[CLI_PROBLEM_SIZE];
    if (!cli_check(c->tree, command, why, sizeof why))
        return cl_fail(c, "Cannot bind %s: \"%s\" does not parse (%s)", key, command, why);
    bindkey(st, cli_token_str(c, CMD_KEYMAP_NAME, "root"), key, phase, command);
    return 1;
}

// bind drag [shift] left|right x-axis|y-axis <factor> <action>. "light drag"
// shares the action code but names no button, so it binds nothing.
static int exec_bind_drag(cli *c, rk_state *st)
{
    if (!has(c, CMD_DRAG_ACTION) || !has(c, CMD_BUTTON)) return 1;
    float factor = 0;
    if (!cl_word_float(c, CMD_FACTOR, &factor)) return 1; // a non-finite factor would lose the camera
    rk_keymap *k = findmap(st, cli_token_str(c, CMD_KEYMAP_NAME, "root"));
    int button = (int)cli_token_num(c, CMD_BUTTON, CMDV_BUTTON_LEFT) + (has(c, CMD_SHIFT) ? 2 : 0);
    int axis = (int)cli_token_num(c, CMD_AXIS, CMDV_X_AXIS);
    int action = (int)cli_token_num(c, CMD_DRAG_ACTION, CMDV_DRAG_NONE);
    orkal_trace(st, stdout, "bind btn = %d ax = %d act = %d\n", button, axis, action);
    int index = button * 2 + axis;
    if (index < 0 || index >= RK_AXIS_SLOTS) return 1;
    k->axisAction[index] = (uint8_t)action;
    k->axisFactor[index] = factor;
    return 1;
}

// keymap activate [<name>]: an unknown name changes nothing and creates nothing.
static int exec_activate(cli *c, rk_state *st)
{
    if (!has(c, CMD_ACTIVATE)) return 1;
    const char *name = cli_token_str(c, CMD_KEYMAP_NAME, "root");
    for (rk_keymap *k = st->keys.keymaps; k; k = k->next) {
        if (strcmp(k->name, name) == 0) {
            st->keys.activeKeymap = k;
            break;
        }
    }
    return 1;
}

// --- camera ---

// camera change-log <file>. A file that cannot be opened leaves the log on the
// standard output, and the user is told so rather than left to look for it.
static void change_log(cli *c, rk_state *st, const char *file)
{
    if (st->camLog && st->camLog != stdout && st->camLog != stderr) fclose(st->camLog);
    st->camLog = fopen(file, "w");
    if (!st->camLog) {
        st->camLog = stdout;
        cl_fail(c, "Cannot open camera log '%s', logging to standard output", file);
    }
}

// camera set <x> <y> <z> <yaw> <pitch>: words given from the left replace
// the fields; the position in the user's coordinates, angles in degrees,
// pitch stored unlimited. A word that is not finite refuses the whole command.
static void set_camera(cli *c, rk_state *st)
{
    static const unsigned codes[5] = {CMD_X, CMD_Y, CMD_Z, CMD_SET_YAW, CMD_SET_PITCH};
    double v[5];
    bool given[5];
    for (int i = 0; i < 5; i++) {
        given[i] = has(c, codes[i]);
        float f = 0;
        if (given[i] && !(i < 3 ? word_position(c, st, codes[i], i, &v[i]) : cl_word_float(c, codes[i], &f))) return;
        if (i >= 3) v[i] = f;
    }
    rk_cam &cam = st->cam;
    st->camPlaced = 1;  // start-up leaves it where the user put it
    float *at[3] = {&cam.x, &cam.y, &cam.z};
    for (int i = 0; i < 3; i++)
        if (given[i]) *at[orkal_user_axis(st, i)] = orkal_to_local(st, i, v[i]);
    if (given[3]) cam.yaw = (float)orkal_rad((float)v[3]);
    if (given[4]) cam.pitch = (float)orkal_rad((float)v[4]);
}

// camera configure walk-step|rotate-step <step>. Both keywords share one code,
// so the word typed before the step tells them apart.
static void configure_steps(cli *c, rk_state *st, const struct cli_token *step)
{
    float v = 0;
    if (!step->index || !cl_word_float(c, CMD_STEP, &v)) return;
    if (v <= 0) {
        cl_fail(c, "Step must be above 0");
        return;
    }
    std::string kind = token_word(c, &c->token_tab[step->index - 1]);
    if (kind.starts_with("w"))
        st->walkStep = v;
    else if (kind.starts_with("r"))
        st->rotateStep = (float)orkal_rad(v);
}

static bool any_of(cli *c, std::initializer_list<unsigned> codes)
{
    for (unsigned code : codes)
        if (has(c, code)) return true;
    return false;
}

static bool cam_finite(const rk_cam &cam)
{
    return std::isfinite(cam.x) && std::isfinite(cam.y) && std::isfinite(cam.z) && std::isfinite(cam.yaw) &&
           std::isfinite(cam.pitch);
}

static float limit_fov(float fov)
{
    return fov <= 1 ? 1 : fov >= 360 ? 360 : fov;
}

static int exec_camera(cli *c, rk_state *st)
{
    if (!has(c, CMD_CAMERA)) return 1;
    float walk = st->walkStep, turn = st->rotateStep;
    if (const struct cli_token *step = cli_token(c, CMD_STEP)) {
        if (any_of(c, {CMD_ADVANCE, CMD_RETREAT, CMD_LEFT, CMD_RIGHT, CMD_UP, CMD_DOWN})) {
            if (!cl_word_float(c, CMD_STEP, &walk)) return 1;
        } else if (any_of(c, {CMD_LOOK_LEFT, CMD_LOOK_RIGHT, CMD_LOOK_UP, CMD_LOOK_DOWN})) {
            float degrees = 0;
            if (!cl_word_float(c, CMD_STEP, &degrees)) return 1;
            turn = (float)orkal_rad(degrees);
        } else {
            configure_steps(c, st, step);
        }
    }
    if (has(c, CMD_SLIGHTLY)) {
        walk *= 0.1f;
        turn *= 0.1f;
    }

    rk_cam *cam = &st->cam;
    const rk_cam before = *cam;
    if (has(c, CMD_ADVANCE))
        cam_move(cam, walk);
    else if (has(c, CMD_RETREAT))
        cam_move(cam, -walk);
    else if (has(c, CMD_RIGHT))
        cam_strafe(cam, -walk);
    else if (has(c, CMD_LEFT))
        cam_strafe(cam, walk);
    else if (has(c, CMD_LOOK_RIGHT))
        cam_yaw(cam, turn);
    else if (has(c, CMD_LOOK_LEFT))
        cam_yaw(cam, -turn);
    else if (has(c, CMD_LOOK_UP))
        cam_pitch(cam, turn);
    else if (has(c, CMD_LOOK_DOWN))
        cam_pitch(cam, -turn);
    else if (has(c, CMD_UP))
        cam_lift(cam, walk);
    else if (has(c, CMD_DOWN))
        cam_lift(cam, -walk);
    else if (has(c, CMD_WIDEN))
        st->view.fov = limit_fov(st->view.fov + walk);
    else if (has(c, CMD_NARROW))
        st->view.fov = limit_fov(st->view.fov - walk);
    else if (has(c, CMD_CHANGE_LOG_FILE))
        change_log(c, st, cli_token_str(c, CMD_CHANGE_LOG_FILE, ""));
    else if (has(c, CMD_LOG)) {
        cam_log(st);
        char line[256];
        cam_log_text(st, line, sizeof line);
        // The line is also the command's answer, unless it is on the
        // terminal already: the program's own log on its standard output.
        const cli_conn *r = (const cli_conn *)c->user;
        if ((r && r->conn) || (st->camLog != stdout && st->camLog != stderr)) {
            cli_printf(c, "%s\r\n", line);
        }
        orkal_message(st, 0, "Logged: %s", line);
        return 0;
    } else if (has(c, CMD_SET))
        set_camera(c, st);
    else if (has(c, CMD_CAPTURE_FILE)) {
        const char *file = cli_token_str(c, CMD_CAPTURE_FILE, "");
        if (orkal_screenshot(file))
            orkal_message(st, 0, "Saved picture %s", file);
        else
            cl_fail(c, "%s", st->errorText);
        return 0;
    }
    // Huge steps can still overflow: a camera at infinity draws nothing and
    // logs lines that cannot be replayed, so such a move is not made.
    if (!cam_finite(*cam)) {
        *cam = before;
        cl_fail(c, "The camera cannot move that far");
    }
    return 1;
}

// --- views ---

static int exec_view_switch(cli *c, rk_state *)
{
    if (has(c, CMD_VIEW_MODE)) orkal_view((int)cli_token_num(c, CMD_VIEW_MODE, VIEW_CAVER));
    return 1;
}

static bool single_view(const rk_state *st)
{
    return st->view.viewMode >= VIEW_PLAN && st->view.viewMode <= VIEW_NVMCAM;
}

// view zoom|clip [in|out] [by <factor>], also "camera fov narrow": orthographic
// views only. Only a positive finite factor, and a positive finite result,
// are taken: a view of zero, infinite or no width cannot be drawn.
static int exec_zoom_clip(cli *c, rk_state *st)
{
    bool zoom = has(c, CMD_ZOOM);
    if (!zoom && !has(c, CMD_CLIP)) return 1;
    if (st->view.viewMode != VIEW_PLAN && st->view.viewMode != VIEW_PROFILE && st->view.viewMode != VIEW_XSECT) return 1;
    float f = st->view.zoomStep;
    if (!cl_word_float(c, CMD_AMOUNT, &f)) return 1;
    if (!(f > 0)) {
        cl_fail(c, "Factor must be above 0");
        return 1;
    }
    if (has(c, CMD_OUT)) f = 1 / f;
    float &field = zoom ? st->view.views[st->view.viewMode].zoom : st->view.views[st->view.viewMode].clip;
    float v = field / f;
    if (std::isnormal(v) && v > 0) field = v;
    return 1;
}

// view fog on|off|in|out|set ...: in the single views only. The fog distance
// never goes below 0 (no fog).
static int exec_fog(cli *c, rk_state *st)
{
    if (!has(c, CMD_FOG) || !single_view(st)) return 1;
    float s = st->walkStep;
    if (!cl_word_float(c, CMD_AMOUNT, &s)) return 1; // fog in|out by <amount>
    if (has(c, CMD_SLIGHTLY)) s *= 0.1f;
    float &fog = st->view.views[st->view.viewMode].fog;
    const float before = fog;
    if (has(c, CMD_ON))
        fog = FOG_ON;
    else if (has(c, CMD_OFF))
        fog = 0;
    else if (has(c, CMD_IN))
        fog -= s;
    else if (has(c, CMD_OUT))
        fog += s;
    else if (has(c, CMD_SET)) {
        float level = 0;
        if (!cl_word_float(c, CMD_FOG_LEVEL, &level)) return 1;
        fog = level;
    }
    // A fog that ends behind the eye would blacken the view: 0, no fog, is the
    // least. A step that overflows leaves the fog as it was.
    if (fog < 0) fog = 0;
    if (!std::isfinite(fog)) fog = before;
    return 1;
}

// view scan-overlay <a>|more|less: how opaque the models are over the photo
// of the photo-camera views, 0 to 1, a quarter at a time with more and less.
// Alone it says the opacity.
static int exec_scan_overlay(cli *c, rk_state *st)
{
    if (!has(c, CMD_SCAN_OVERLAY)) return 1;
    float &a = st->view.scanOverlay, v = a;
    if (has(c, CMD_MORE))
        v = std::min(a + 0.25f, 1.0f);
    else if (has(c, CMD_LESS))
        v = std::max(a - 0.25f, 0.0f);
    else if (has(c, CMD_OPACITY)) {
        if (!cl_word_float(c, CMD_OPACITY, &v)) return 1;
        if (!(v >= 0 && v <= 1)) {
            cl_fail(c, "Opacity must be from 0 to 1");
            return 1;
        }
    } else {
        cli_printf(c, "Scan overlay %.2f\r\n", a);
    }
    a = v;
    return 1;
}

// Shared by raster size and range: larger, smaller or a size given outright.
// Sizes stay positive and finite however often they are stepped.
static void raster_change(cli *c, float *value, float factor)
{
    float v = 0;
    if (has(c, CMD_LARGER))
        v = *value * factor;
    else if (has(c, CMD_SMALLER))
        v = *value / factor;
    else if (!has(c, CMD_RASTER_VALUE) || !cl_word_float(c, CMD_RASTER_VALUE, &v))
        return;
    else if (!(v > 0)) {
        cl_fail(c, "Size must be above 0");
        return;
    }
    if (std::isnormal(v) && v > 0) *value = v;
}

static int exec_raster_size(cli *c, rk_state *st)
{
    if (has(c, CMD_RASTER_SIZE) && single_view(st))
        raster_change(c, &st->view.views[st->view.viewMode].rasterSize, RASTER_SIZE_FACTOR);
    return 1;
}

static int exec_raster_range(cli *c, rk_state *st)
{
    if (has(c, CMD_RASTER_RANGE)) raster_change(c, &st->recon.rasterRange, RASTER_RANGE_FACTOR);
    return 1;
}

// view set frame-budget <ms>: what a frame may take while the camera moves;
// 0 draws full detail always.
static int exec_frame_budget(cli *c, rk_state *st)
{
    if (!has(c, CMD_FRAME_BUDGET)) return 1;
    float v = 0;
    if (!has(c, CMD_FRAME_BUDGET_MS)) {
        cli_printf(c, "Frame budget: %g ms (a number of milliseconds, 0 for full detail always)\r\n",
                   (double)st->pace.frameBudget);
        return 1;
    }
    if (!cl_word_float(c, CMD_FRAME_BUDGET_MS, &v)) return 1;
    if (!(v >= 0) || !std::isfinite(v))
        return cl_fail(c, "Frame budget must be a number of milliseconds, 0 for full detail always");
    st->pace.frameBudget = v;
    return 1;
}

// view fit: the camera and the survey views' zoom frame every model shown.
static int exec_view_fit(cli *c, rk_state *st)
{
    if (!has(c, CMD_FIT)) return 1;
    if (!orkal_view_fit(st)) cl_fail(c, "Nothing to fit: no model is loaded");
    return 1;
}

// view keys [on|off]: the overlay of the keys in effect; alone it toggles.
static int exec_view_keys(cli *c, rk_state *st)
{
    if (!has(c, CMD_KEYS)) return 1;
    st->view.keysShown = has(c, CMD_ON) ? 1 : has(c, CMD_OFF) ? 0 : !st->view.keysShown;
    return 1;
}

// view set background R G B | toggle: toggle goes from black to white and
// from any other colour to black.
static int exec_background(cli *c, rk_state *st)
{
    if (!has(c, CMD_BACKGROUND)) return 1;
    uint8_t rgb[3];
    uint8_t *bg = st->view.background;
    if (has(c, CMD_TOGGLE)) {
        const uint8_t to = bg[0] || bg[1] || bg[2] ? 0 : 255;
        rgb[0] = rgb[1] = rgb[2] = to;
    } else if (!cl_rgb(c, rgb)) {
        return 1;
    }
    memcpy(bg, rgb, 3);
    return 1;
}

// --- light ---

// light set|brighten quadratic|linear|constant <v>: set replaces, brighten multiplies.
static void light_term(cli *c, float *term, float v)
{
    if (has(c, CMD_BRIGHTEN))
        *term *= v;
    else if (has(c, CMD_SET))
        *term = v;
}

static int exec_light(cli *c, rk_state *st)
{
    if (!has(c, CMD_LIGHT)) return 1;
    if (has(c, CMD_ENABLE))
        orkal_light(1);
    else if (has(c, CMD_DISABLE))
        orkal_light(0);
    else if (has(c, CMD_AMOUNT)) {
        float v = 0;
        if (!cl_word_float(c, CMD_AMOUNT, &v)) return 1;
        if (has(c, CMD_RAISE))
            st->light.lightRaise += v;
        else if (has(c, CMD_OFFSET))
            st->light.lightOffset += v;
        else if (has(c, CMD_QUADRATIC))
            light_term(c, &st->light.lightQuadratic, v);
        else if (has(c, CMD_LINEAR))
            light_term(c, &st->light.lightLinear, v);
        else if (has(c, CMD_CONSTANT))
            light_term(c, &st->light.lightConstant, v);
        orkal_trace(st, stderr, "light now q %.6f l %.6f c %.6f\n", st->light.lightQuadratic, st->light.lightLinear,
                    st->light.lightConstant);
    } else if (has(c, CMD_LIGHT_DRAG)) {
        st->light.lightDropped = 0;
    } else if (has(c, CMD_DROP)) {
        st->light.lightDropped = 1;
        st->light.lightPos[0] = st->cam.x;
        st->light.lightPos[1] = st->cam.y;
        st->light.lightPos[2] = st->cam.z;
    }
    return 1;
}

// --- files, flags, exit ---

// A command file for exec, or null (printed). Only a regular file: a device
// or a pipe may never end or never speak, and exec runs while the window and
// the consoles wait for it. Opened without waiting, so that a FIFO without a
// writer is refused instead of holding the program in open().
static FILE *open_commands(cli *c, const char *name)
{
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat sb;
    if (fd < 0 || fstat(fd, &sb) != 0) {
        if (fd >= 0) close(fd);
        cl_fail(c, "Cannot open '%s'", name);
        return nullptr;
    }
    if (!S_ISREG(sb.st_mode) || (size_t)sb.st_size > CL_FILE_LIMIT) {
        close(fd);
        if (S_ISREG(sb.st_mode))
            cl_fail(c, "Cannot execute '%s': it holds more than %zu MiB, the most a command file may hold", name,
                    CL_FILE_LIMIT >> 20);
        else
            cl_fail(c, "Cannot execute '%s': not a regular file (a folder, device or pipe)", name);
        return nullptr;
    }
    FILE *f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        cl_fail(c, "Cannot open '%s'", name);
    }
    return f;
}

// exec <file>: the file's lines run through the same interpreter, each with
// its own redraw; the exec command itself ends without one.
static int exec_file(cli *c, rk_state *st)
{
    const char *text = cli_token_str(c, CMD_EXEC_FILE, nullptr);
    if (!text) return 1;
    std::string name(text); // the nested parses overwrite the tokens
    // A file that executes itself, directly or through others, stops at
    // RK_EXEC_NESTING instead of exhausting the stack.
    if (st->sources.execDepth >= RK_EXEC_NESTING) {
        cl_fail(c, "Cannot execute '%s': command files nested more than %d deep", name.c_str(),
                   RK_EXEC_NESTING);
        return 0;
    }
    FILE *f = open_commands(c, name.c_str());
    if (!f) return 0;
    // The file's lines are not typed: a console shows what they answer, not
    // their echo and prompts.
    uint8_t quiet = c->quiet;
    c->quiet = 1;
    cli_s_erase(c); // the line still holds this exec command
    st->sources.execDepth++;
    int read = cli_load(st, c, f, name.c_str());
    st->sources.execDepth--;
    c->quiet = quiet;
    if (!read) cl_fail(c, "Cannot read '%s'%s%s", name.c_str(), st->errorText[0] ? ": " : "", st->errorText);
    fclose(f);
    return 0;
}

// flag set|clear|toggle <flag>...: every flag word counts.
static int exec_flags(cli *c, rk_state *st)
{
    unsigned v = 0;
    for (const struct cli_token *t = cli_token(c, CMD_FLAG_NAME); t; t = cli_token_next(c, CMD_FLAG_NAME, t))
        v |= (unsigned)t->value;
    if (!v) return 1;
    if (has(c, CMD_SET))
        st->miscFlags |= (uint8_t)v;
    else if (has(c, CMD_CLEAR))
        st->miscFlags &= (uint8_t)~v;
    else
        st->miscFlags ^= (uint8_t)v;
    return 1;
}

// exit: leaves the newest context; without one, a remote connection closes.
static int exec_exit(cli *c, cli_conn *record)
{
    if (!has(c, CMD_EXIT)) return 1;
    if (!cli_exit_context(c) && record && record->conn) server_disconnect(record->conn);
    return 0;
}

// --- the executor ---

void cl_exec_real(cli *c, cli_conn *record, rk_state *st)
{
    if (!exec_exit(c, record)) return;
    if (!cl_exec_status(c, st)) return;
    if (!cl_exec_measure(c, st)) return;
    if (!cl_exec_go_station(c, st)) return;
    exec_bind_key(c, st);
    exec_bind_drag(c, st);
    if (!exec_camera(c, st)) return;
    exec_view_switch(c, st);
    exec_activate(c, st);
    exec_zoom_clip(c, st);
    exec_fog(c, st);
    exec_scan_overlay(c, st);
    exec_raster_size(c, st);
    exec_raster_range(c, st);
    exec_frame_budget(c, st);
    exec_view_fit(c, st);
    exec_view_keys(c, st);
    exec_background(c, st);
    exec_light(c, st);
    if (!cl_exec_model(c, record, st)) return;
    if (!exec_file(c, st)) return;
    exec_flags(c, st);
    cl_keys_refresh(st);  // a binding, or the keymap made active, changes what it lists
    orkal_display();
}
