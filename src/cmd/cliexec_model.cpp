// The model commands, "model N ...": loading into the next free slot, saved
// points, registration, selection, saving, display mode, normals and
// transforms. The handler only reads the words and calls the model
// operations; its steps run in a fixed order, and loading, saved points,
// registration and saving end the command (no later handler; of them only a
// registration, which moves a model, asks for a frame).
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/orkal.h"
#include "base/orkal_shift.h"
#include "cli/cli.h"
#include "cli/clidata.h"
#include "cmd/cliexec.h"
#include "geom/affine.h"
#include "model/offloader.h"
#include "model/offloader_formats.h"
#include "model/offloader_undo.h"
#include "view/render.h"

namespace {

// Display bits that "display" switches; exactly one of them (or none) is set.
constexpr uint32_t DISPLAY_BITS = MODEL_POINTS | MODEL_FACES | MODEL_EDGES;

bool has(cli *c, unsigned code) { return cli_token(c, code) != nullptr; }

// Reads the words of `codes` as floats, a missing word as 0. 0 when one of
// them is refused as not finite (cl_word_float).
int finite_words(cli *c, const unsigned *codes, int n, float *out)
{
    for (int i = 0; i < n; i++) {
        out[i] = 0;
        if (!cl_word_float(c, codes[i], &out[i])) return 0;
    }
    return 1;
}

// Three words of a position in the user's coordinates, in double, as a scene
// position; 0 (printed) when one is not a finite number or its scene
// position is not.
int user_point_words(cli *c, rk_state *st, const unsigned *codes, float out[3])
{
    double user[3];
    if (!cl_user_point(c, codes, user)) return 0;
    orkal_point_to_local(st, user, out);
    if (std::isfinite(out[0]) && std::isfinite(out[1]) && std::isfinite(out[2])) return 1;
    cl_fail(c, "Invalid position %s %s %s", cli_token_str(c, codes[0], "0"), cli_token_str(c, codes[1], "0"),
            cli_token_str(c, codes[2], "0"));
    return 0;
}

bool model_index(long n) { return n >= 0 && n < RK_MAX_MODELS; }

// The up axis asked for after a file name ("FILE up z", "FILE up y"): 'z' or
// 'y', the name then cut before it; 0 when there is none, or when the whole
// text names a file that exists.
char split_up(std::string &file)
{
    size_t n = file.size();
    if (n < 6 || file.compare(n - 5, 4, " up ") != 0 || (file[n - 1] != 'z' && file[n - 1] != 'y')) return 0;
    struct stat sb;
    if (stat(file.c_str(), &sb) == 0) return 0;
    char up = file[n - 1];
    file.resize(n - 5);
    while (!file.empty() && file.back() == ' ') file.pop_back();
    return file.empty() ? 0 : up;
}

// "FILE plain" after save: a plain LAS file, the name then cut before it;
// false when there is none, or when the whole text names a file that exists.
bool split_plain(std::string &file)
{
    const std::string word = " plain";
    size_t n = file.size();
    if (n <= word.size() || file.compare(n - word.size(), word.size(), word) != 0) return false;
    struct stat sb;
    if (stat(file.c_str(), &sb) == 0) return false;
    file.resize(n - word.size());
    while (!file.empty() && file.back() == ' ') file.pop_back();
    return !file.empty();
}

// model N load <file> [up z|y], only into the next free slot. 0 when the
// command ends. A slot in use keeps its model, and the user is told which
// slot is free.
int exec_load(cli *c, rk_state *st, long n)
{
    const char *text = cli_token_str(c, CMD_LOAD_FILE, nullptr);
    std::string name = text ? text : "";
    char up = split_up(name);
    const char *file = text ? name.c_str() : nullptr;
    if (file && n >= 0 && n < (long)st->modelsLoaded) {
        const char *held = st->models[n].filename ? st->models[n].filename : "";
        if (st->modelsLoaded >= RK_MAX_MODELS)
            return cl_fail(c, "Cannot load '%s': model %ld holds %s and all %d slots are in use", file, n, held,
                           RK_MAX_MODELS);
        return cl_fail(c, "Cannot load '%s': model %ld holds %s; the next free slot is model %u", file, n, held,
                       st->modelsLoaded);
    }
    if (!file || n != (long)st->modelsLoaded) return 1;
    if (st->modelsLoaded >= RK_MAX_MODELS) {
        cl_fail(c, "Cannot load model '%s', too many models (up to %d supported by this build)", file,
                   RK_MAX_MODELS);
        return 0;
    }
    rk_model *m = &st->models[st->modelsLoaded];
    free(m->filename);  // the name of an earlier failed load into this slot
    RK_ALLOC(m->filename = strdup(file), "(m->models[m->modelsLoaded].filename = strdup(loadFrom))", "cliexec",
             322);
    m->frame.upAsked = (uint8_t)up;
    if (!off_load(st, m)) {
        cl_fail(c, "Cannot load model '%s'\r\n%s", file, st->errorText);
        return 0;
    }
    off_show_default(m);
    st->modelsLoaded++;
    orkal_message(st, 0, "Loaded %s into model %ld: %u vertices, %u faces", file, n, m->nv, m->nf);
    return 1;
}

// model N point P set-to x y z; slots need not be loaded. Ends the command.
int exec_saved_point(cli *c, rk_state *st, long n)
{
    long p = cli_token_num(c, CMD_POINT_NUMBER, -1);
    if (has(c, CMD_POINT_STATION)) {
        cl_exec_survey_point(c, st, n, p);
        return 0;
    }
    if (!has(c, CMD_POINT_Z)) return 1;
    static const unsigned codes[3] = {CMD_POINT_X, CMD_POINT_Y, CMD_POINT_Z};
    float xyz[3];
    if (p >= 0 && p < RK_MAX_SAVED_POINTS && model_index(n) && user_point_words(c, st, codes, xyz))
        memcpy(st->models[n].savedPoints[p], xyz, sizeof xyz);
    return 0;
}

// model N transform to M [using K]: registration by saved points. Ends the
// command, with a frame of its own: the model has moved.
int exec_register(cli *c, rk_state *st, long n)
{
    if (!has(c, CMD_TARGET_MODEL)) return 1;
    long target = cli_token_num(c, CMD_TARGET_MODEL, -1);
    long count = cli_token_num(c, CMD_USING_POINTS, 3);
    if (!model_index(n) || !model_index(target)) return 0;
    // Number words are held within 32 bits, so the count fits the int; the
    // registration refuses counts outside 2..128 in its own words.
    if (af_find_between(st, (int)n, (int)target, (int)count))
        orkal_display();
    else
        cl_fail(c, "%s", st->errorText);
    return 0;
}

// model N selection delete|undelete-all|reset|fit-plane; the status line
// says what changed.
void exec_selection(cli *c, rk_state *st, long n)
{
    rk_model *m = &st->models[n];
    const uint32_t deleted = off_count_bits(m->dv, m->nv);
    if (has(c, CMD_DELETE)) {
        off_delete(st, m);
        orkal_message(st, 0, "Model %ld: %u points deleted", n, off_count_bits(m->dv, m->nv) - deleted);
    } else if (has(c, CMD_UNDELETE_ALL)) {
        off_undelete_all(st, m);
        orkal_message(st, 0, "Model %ld: %u deleted points back", n, deleted);
    } else if (has(c, CMD_RESET)) {
        off_unmark_all(st, m);
        orkal_message(st, 0, "Model %ld: marks cleared", n);
    } else if (has(c, CMD_FIT_PLANE)) {
        if (!af_fit_plane(st, (int)n)) {
            cl_fail(c, "%s", st->errorText);
            return;
        }
        orkal_message(st, 0, "Model %ld: plane dip %.1f dip dir %.1f", n, m->planeDip, m->planeDipDir);
        st->measures.planeModel = (int32_t)n;
        st->measures.last = RK_MEASURE_PLANE;
    } else {
        return;
    }
    off_relist(st, m);
}

// model N select box X0 Y0 Z0 X1 Y1 Z1 | select clear. 0 when a corner is
// not a number (the command has ended).
int exec_select(cli *c, rk_state *st, long n)
{
    rk_model *m = &st->models[n];
    if (has(c, CMD_SELECT_CLEAR)) {
        off_unmark_all(st, m);
        off_relist(st, m);
        orkal_message(st, 0, "Model %ld: marks cleared", n);
        return 1;
    }
    if (!has(c, CMD_SELECT_BOX)) return 1;
    static const unsigned first[3] = {CMD_BOX_X0, CMD_BOX_Y0, CMD_BOX_Z0}, second[3] = {CMD_BOX_X1, CMD_BOX_Y1, CMD_BOX_Z1};
    double a[3], b[3];
    if (!has(c, CMD_BOX_Z1)) return cl_fail(c, "A box needs two corners: X0 Y0 Z0 X1 Y1 Z1");
    if (!cl_user_point(c, first, a) || !cl_user_point(c, second, b)) return 0;
    uint32_t inside = off_select_box(st, m, a, b);
    off_relist(st, m);
    uint32_t marked = off_count_bits(m->mv, m->nv);
    cli_printf(c, "Marked: %u\r\n", marked);
    orkal_message(st, 0, "Model %ld: %u in the box, %u marked", n, inside, marked);
    return 1;
}

// model N display color file|height|uniform R G B|intensity|classification.
// A model whose file has no colours has only its ramp by height to show as
// "file": asked for, it is refused rather than quietly shown by height. A
// LAS attribute's colours go first while chosen; any other choice ends them.
int exec_color(cli *c, rk_state *st, long n)
{
    rk_model *m = &st->models[n];
    int by = has(c, CMD_INTENSITY) ? RK_COLOR_INTENSITY : has(c, CMD_CLASSIFICATION) ? RK_COLOR_CLASS : -1;
    if (by >= 0) {
        if (!off_las_color_by(st, m, by)) return cl_fail(c, "%s", st->errorText);
        orkal_message(st, 0, "Model %ld coloured by %s", n, by == RK_COLOR_INTENSITY ? "intensity" : "classification");
        return 1;
    }
    uint8_t rgb[3];
    if (has(c, CMD_UNIFORM)) {
        if (!cl_rgb(c, rgb)) return 0;
        off_set_color(m, RK_COLOR_UNIFORM, rgb);
    } else if (has(c, CMD_HEIGHT)) {
        off_set_color(m, RK_COLOR_HEIGHT, nullptr);
    } else if (has(c, CMD_FILE)) {
        if (!(m->flags & MODEL_COLORS))
            return cl_fail(c, "Model %ld: its file has no colours (it is coloured by height)", n);
        off_set_color(m, RK_COLOR_FILE, nullptr);
    } else {
        return cl_fail(c, "model N display color takes file, height, uniform R G B, intensity or classification");
    }
    if (m->source.shown) off_las_color_by(st, m, RK_COLOR_OWN);
    return 1;
}

// model N display refine|generalize|none|points|faces|edges|color ... A
// higher decRate draws fewer elements, so "refine" raises it and
// "generalize" lowers it.
void exec_display(cli *c, rk_state *st, long n)
{
    if (!has(c, CMD_DISPLAY)) return;
    rk_model *m = &st->models[n];
    if (has(c, CMD_COLOR)) {
        if (exec_color(c, st, n)) off_relist(st, m);
        return;
    }
    if (has(c, CMD_GENERALIZE)) {
        if (m->decRate > 0) m->decRate--;
    } else if (has(c, CMD_REFINE)) {
        if (m->decRate < RK_MAX_DECIMATION) m->decRate++;
    }
    static const struct {
        unsigned code;
        uint32_t bits;
    } modes[] = {{CMD_POINTS, MODEL_POINTS}, {CMD_FACES, MODEL_FACES}, {CMD_EDGES, MODEL_EDGES}, {CMD_DISPLAY_NONE, 0}};
    for (const auto &mode : modes) {
        if (has(c, mode.code)) {
            m->flags = (m->flags & ~DISPLAY_BITS) | mode.bits | MODEL_DISPLAY_CHOSEN;
            break;
        }
    }
    off_relist(st, m);
}

// model N transform scale s | pitch|yaw|roll angle | matrix x a b c d y ... z ...
void exec_transform(cli *c, rk_state *st, long n)
{
    if (!has(c, CMD_TRANSFORM)) return;
    float v[12];
    static const unsigned scale[1] = {CMD_SCALE_FACTOR};
    if (has(c, CMD_SCALE_FACTOR) && finite_words(c, scale, 1, v) && v[0] > 0) af_scale(st, (int)n, v[0]);

    static const unsigned angle[1] = {CMD_ANGLE};
    if (has(c, CMD_ANGLE) && finite_words(c, angle, 1, v)) {
        int axis = has(c, CMD_PITCH) ? 0 : has(c, CMD_YAW) ? 1 : 2;
        af_rotate(st, (int)n, v[0], axis);
    }

    if (has(c, CMD_MATRIX)) {
        // Row r, column k of the command is word CMD_MATRIX_X0 + 4r + k and
        // entry 4k + r of the column-major matrix.
        unsigned codes[12];
        for (unsigned i = 0; i < 12; i++) codes[i] = CMD_MATRIX_X0 + i;
        if (!finite_words(c, codes, 12, v)) return;
        // Typed in the user's frame (east, north, up in a z-up scene).
        rk_affine t;
        af_gen_unit(&t);
        for (int r = 0; r < 3; r++)
            for (int k = 0; k < 4; k++) t.m[4 * k + r] = v[4 * r + k];
        st->models[n].transform = orkal_affine_to_scene(st, t);
    }
}

}  // namespace

namespace {

int exec_model_steps(cli *c, rk_state *st, long n)
{
    if (!exec_load(c, st, n)) return 0;
    if (!exec_saved_point(c, st, n)) return 0;
    if (!exec_register(c, st, n)) return 0;
    if (n < 0 || n >= (long)st->modelsLoaded) {
        cl_fail(c, "Model %ld not loaded", n);
        return 1;
    }
    if (has(c, CMD_SURVEY)) return cl_exec_model_survey(c, st, n);
    if (has(c, CMD_UNDO) || has(c, CMD_REDO)) {
        rk_model *m = &st->models[n];
        const bool undo = has(c, CMD_UNDO);
        if (!(undo ? off_undo(st, m) : off_redo(st, m))) {
            cl_fail(c, "%s", st->errorText);
            return 1;
        }
        off_relist(st, m);
        orkal_message(st, 0, "Model %ld: %s (%zu more to undo, %zu to redo)", n, undo ? "undone" : "redone",
                      off_undo_steps(m), off_redo_steps(m));
        return 1;
    }
    exec_selection(c, st, n);
    if (!exec_select(c, st, n)) return 0;
    if (has(c, CMD_SAVE_FILE)) {
        std::string file = cli_token_str(c, CMD_SAVE_FILE, "");
        bool plain = split_plain(file);
        if (!off_save_as(st, &st->models[n], file.c_str(), plain)) cl_fail(c, "%s", st->errorText);
        return 0;
    }
    exec_display(c, st, n);
    cl_exec_nvm_load(c, st, n);
    if (has(c, CMD_COMPUTE_NORMALS)) {
        off_normals(st, &st->models[n]);
        off_relist(st, &st->models[n]);
        orkal_message(st, 0, "Model %ld: normals computed", n);
    }
    exec_transform(c, st, n);
    return cl_exec_nvm_camera(c, st, n);
}

// Commands that edit the model: each one is one step of its history.
bool edits(cli *c)
{
    static const unsigned codes[] = {CMD_POINT_Z, CMD_POINT_STATION, CMD_TARGET_MODEL, CMD_DELETE,     CMD_UNDELETE_ALL, CMD_RESET,
                                     CMD_TRANSFORM, CMD_REPROJECT,  CMD_SELECT_BOX, CMD_SELECT_CLEAR};
    for (unsigned code : codes)
        if (has(c, code)) return true;
    return false;
}

// model all ...: the command on every loaded model in turn, each its own
// undo step. Only what means the same for every model is taken: undoing
// "all" would undo each model's own last edit, whatever that was.
int exec_all_models(cli *c, rk_state *st)
{
    static const unsigned allowed[] = {CMD_DELETE, CMD_UNDELETE_ALL, CMD_RESET, CMD_SELECT_BOX, CMD_SELECT_CLEAR,
                                       CMD_DISPLAY};
    bool ok = false;
    for (unsigned code : allowed) ok = ok || has(c, code);
    if (!ok || has(c, CMD_FIT_PLANE)) {
        cl_fail(c, "model all takes selection delete|undelete-all|reset, select box|clear and display commands");
        return 0;
    }
    if (!st->modelsLoaded) {
        cl_fail(c, "No model loaded");
        return 0;
    }
    int go_on = 1;
    for (uint32_t n = 0; n < st->modelsLoaded && n < RK_MAX_MODELS; n++) {
        const bool step = edits(c);
        if (step) off_undo_begin(st, &st->models[n]);
        go_on = exec_model_steps(c, st, n) && go_on;
        if (step) off_undo_end(st, &st->models[n]);
    }
    return go_on;
}

}  // namespace

int cl_exec_model(cli *c, cli_conn *, rk_state *st)
{
    if (has(c, CMD_MODEL_ALL)) return exec_all_models(c, st);
    if (!has(c, CMD_MODEL_NUMBER)) return 1;
    long n = cli_token_num(c, CMD_MODEL_NUMBER, -1);
    if (n == -1) return 1;
    const bool step = model_index(n) && edits(c);
    if (step) off_undo_begin(st, &st->models[n]);
    int go_on = exec_model_steps(c, st, n);
    if (step) off_undo_end(st, &st->models[n]);
    return go_on;
}
