// The reconstruction commands, "model N nvm ...": loading a reconstruction
// onto a model, and the camera commands that pick one camera and act on it.
// A camera command's actions run once each, in a fixed order, whatever order
// they were typed in. Part of the model handler of the executor.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/orkal.h"
#include "base/orkal_shift.h"
#include "cli/cli.h"
#include "cli/clidata.h"
#include "cmd/cliexec.h"
#include "model/offloader.h"
#include "nvm/nvm_cam.h"
#include "nvm/nvm_image.h"
#include "nvm/nvm_lens.h"
#include "nvm/nvm_reproject.h"
#include "nvm/nvm_select.h"

namespace {

bool has(cli *c, unsigned code) { return cli_token(c, code) != nullptr; }

struct bit_word {
    unsigned code;
    unsigned bit;
};

constexpr bit_word SHOW_WORDS[] = {
    {CMD_PLANAR_POINTS, NVMCAM_PLANAR},
    {CMD_SPATIAL_POINTS, NVMCAM_SPATIAL},
    {CMD_MATCHING, NVMCAM_MATCHING},
    {CMD_OUTLINE, NVMCAM_OUTLINE},
};

constexpr bit_word REPROJECT_WORDS[] = {
    {CMD_RECOLOR_PROJECTABLE, REPROJ_RECOLOR},   {CMD_DELETE_UNPROJECTABLE, REPROJ_DELETE},
    {CMD_GRAY_UNPROJECTABLE, REPROJ_GRAY},       {CMD_UNDELETE_COLORABLE, REPROJ_UNDELETE},
    {CMD_DUMP_PROJECTABLE, REPROJ_DUMP},
};

template <size_t N> unsigned word_bits(cli *c, const bit_word (&words)[N])
{
    unsigned bits = 0;
    for (const bit_word &w : words)
        if (has(c, w.code)) bits |= w.bit;
    return bits;
}

// The current camera stops showing its parts.
void clear_current(rk_state *st, rk_nvm *nvm)
{
    nvm_alter_cam(st, nvm, nvm_step_cam(nvm, 0), 0, NVMCAM_SHOWN);
}

// Diagnostics speak the user's coordinates (with the survey shift added
// back) and one pixel frame: pixels from the image centre, x right, y down.

void diag_info(cli *c, rk_state *st, rk_nvm *nvm, rk_nvmcam *cam)
{
    nvm_cam_size(st, nvm, cam);  // the size is printed: read it when still unknown
    double centre[3];
    orkal_model_to_user(st, nvm->model, cam->center, centre);
    cli_printf(c, "#%d: %s (%.0fx%.0f)\r\n", cam->index, cam->filename, cam->width, cam->height);
    cli_printf(c, "f = %.1f r = %.8f\r\n", cam->focal, cam->radial);
    cli_printf(c, "[x, y, z] = X - [%.6f %.6f %.6f]\r\n", centre[0], centre[1], centre[2]);
    static const char *const row[3] = {"xp", "yp", "zp"};
    for (int i = 0; i < 3; i++) {
        double r[3] = {cam->rot[i][0], cam->rot[i][1], cam->rot[i][2]};
        orkal_vector_to_user(st, r, r);
        cli_printf(c, "%s = %.6f*x + %.6f*y + %.6f*z\r\n", row[i], r[0], r[1], r[2]);
    }
    cli_printf(c, "seen points: %d\r\n", cam->n_projs);
}

// Absolute measurements (COLMAP's) are moved to the image centre, which
// needs the photo's size; without it they are printed as the file gives them.
void diag_measurements(cli *c, rk_state *st, rk_nvm *nvm, rk_nvmcam *cam)
{
    float ox = 0, oy = 0;
    if (nvm->absolute) {
        if (nvm_cam_size(st, nvm, cam))
            ox = cam->width / 2, oy = cam->height / 2;
        else
            cli_printf(c, "# image size unknown: imX imY from the top-left corner\r\n");
    }
    cli_printf(c, "# imX imY seenBy X Y Z\r\n");
    for (int i = 0; i < cam->n_projs; i++) {
        const rk_nvmproj &p = nvm->projs[nvm->projIndex[cam->firstIndex + i]];
        const rk_nvmpoint &q = nvm->points[p.point];
        double pos[3];
        orkal_model_to_user(st, nvm->model, q.pos, pos);
        cli_printf(c, "%3d %4.0f %4.0f %3d %f %f %f\r\n", i, p.x - ox, p.y - oy, q.n_projs, pos[0], pos[1], pos[2]);
    }
}

// The point of the x, y and z words, given in the user's coordinates, as
// one stored in the model. 0 (printed) for a word that is not a finite number.
int point_words(cli *c, rk_state *st, const rk_model *m, float x[3])
{
    static const unsigned words[3] = {CMD_X, CMD_Y, CMD_Z};
    double user[3];
    if (!cl_user_point(c, words, user)) return 0;
    orkal_user_to_model(st, m, user, x);
    for (int k = 0; k < 3; k++)
        if (!std::isfinite(x[k])) {
            cl_fail(c, "Invalid number '%s'", cli_token_str(c, words[k], "0"));
            return 0;
        }
    return 1;
}

// Where the point falls on the camera's image plane, in pixels from the
// image centre, through the plain pinhole: no distortion.
void diag_reproject(cli *c, rk_state *st, const rk_nvmcam *cam)
{
    float x[3];
    if (!point_words(c, st, cam->nvm->model, x)) return;
    float d[3], p[3];
    for (int k = 0; k < 3; k++) d[k] = x[k] - cam->center[k];
    for (int i = 0; i < 3; i++) p[i] = cam->rot[i][0] * d[0] + cam->rot[i][1] * d[1] + cam->rot[i][2] * d[2];
    const float u = cam->focal * p[0] / p[2], v = cam->focal * p[1] / p[2];
    cli_printf(c, "%f %f\r\n", u, v);
}

// Where the point shows in the camera's photo: the lens's distortion applied.
void diag_project(cli *c, rk_state *st, const rk_nvmcam *cam)
{
    float x[3], u, v, depth;
    if (!point_words(c, st, cam->nvm->model, x)) return;
    if (nvm_project(cam, x, &u, &v, &depth))
        cli_printf(c, "%f %f\r\n", u, v);
    else if (!(depth > 0))
        cl_fail(c, "Point is behind camera %d", cam->index);
    else if (cam->focal == 0)
        cl_fail(c, "Camera %d has no focal length", cam->index);
    else
        cl_fail(c, "Point is too far outside the photo of camera %d: its lens folds back there", cam->index);
}

void diag(cli *c, rk_state *st, rk_nvm *nvm, rk_nvmcam *cam)
{
    if (has(c, CMD_INFO)) diag_info(c, st, nvm, cam);
    if (has(c, CMD_MEASUREMENTS)) diag_measurements(c, st, nvm, cam);
    if (has(c, CMD_Z) && has(c, CMD_DIAG_REPROJECT)) diag_reproject(c, st, cam);
    if (has(c, CMD_Z) && has(c, CMD_DIAG_PROJECT)) diag_project(c, st, cam);
}

// reproject <options>: 0 when the command ends (a refused number).
int reproject(cli *c, rk_state *st, rk_model *m, rk_nvmcam *cam)
{
    float tolerance = 0, maxDepth = 0, minDepth = 0;
    if (!cl_word_float(c, CMD_DEPTH_TOLERANCE, &tolerance) || !cl_word_float(c, CMD_MAX_DEPTH, &maxDepth) ||
        !cl_word_float(c, CMD_MIN_DEPTH, &minDepth))
        return 0;
    const char *save = cli_token_str(c, CMD_SAVE_DEPTHS, nullptr);
    nvm_reproj_counts n;
    if (!nvm_reproject(st, m, cam, word_bits(c, REPROJECT_WORDS), tolerance, minDepth, maxDepth, save, &n)) {
        cl_fail(c, "%s", st->errorText);
        return 1;
    }
    cli_printf(c, "Reprojected onto camera %d: %u visible, %u too near, %u outside, %u hidden or too far\r\n",
               cam->index, n.visible, n.tooNear, n.outside, n.hidden);
    orkal_message(st, 0, "Reprojected onto camera %d: %u visible, %u too near, %u outside, %u hidden or too far",
                  cam->index, n.visible, n.tooNear, n.outside, n.hidden);
    return 1;
}

// "all" in place of a camera: reproject onto every camera at once. Other
// actions need one camera and are not taken.
void reproject_all(cli *c, rk_state *st, rk_model *m)
{
    if (!has(c, CMD_REPROJECT)) {
        cl_fail(c, "Only reproject works on all cameras at once");
        return;
    }
    nvm_reproj_opts opts;
    if (!cl_word_float(c, CMD_DEPTH_TOLERANCE, &opts.tolerance) || !cl_word_float(c, CMD_MAX_DEPTH, &opts.maxDepth) ||
        !cl_word_float(c, CMD_MIN_DEPTH, &opts.minDepth))
        return;
    if (cli_token(c, CMD_SAVE_DEPTHS)) {
        cl_fail(c, "save-depths needs one camera");
        return;
    }
    opts.flags = word_bits(c, REPROJECT_WORDS);
    // Dump lines answer the connection that asked, as for one camera.
    opts.dump = (opts.flags & REPROJ_DUMP) ? orkal_answer_open(st, st->camLog) : st->camLog;
    nvm_all_counts n;
    const int ok = nvm_reproject_all(st, m, opts, &n);
    if (opts.dump != st->camLog) orkal_answer_close(opts.dump, st->camLog);
    if (st->camLog) fflush(st->camLog);
    if (!ok) {
        cl_fail(c, "%s", st->errorText);
        return;
    }
    off_relist(st, m);
    cli_printf(c, "Reprojected onto %u cameras (%u skipped): %u vertices seen, %u unseen\r\n", n.cameras, n.skipped,
               n.seen, n.unseen);
    orkal_message(st, 0, "Reprojected onto %u cameras (%u skipped): %u vertices seen, %u unseen", n.cameras, n.skipped,
                  n.seen, n.unseen);
}

} // namespace

int cl_exec_nvm_load(cli *c, rk_state *st, long n)
{
    const char *file = cli_token_str(c, CMD_NVM_FILE, nullptr);
    if (!file) return 1;
    const long index = cli_token_num(c, CMD_NVM_ID, 0);
    if (!nvm_load(st, &st->models[n], file, (int)index)) {
        cl_fail(c, "%s", st->errorText);
        return 1;
    }
    const rk_nvm *nvm = st->models[n].nvm;
    orkal_message(st, 0, "Model %ld: loaded %s: %d cameras, %d points", n, file, nvm->n_cams, nvm->n_points);
    return 1;
}

int cl_exec_nvm_camera(cli *c, rk_state *st, long n)
{
    rk_model *m = &st->models[n];
    rk_nvm *nvm = m->nvm;
    if (!has(c, CMD_NVM_CAMERA) || !nvm) return 1;

    if (has(c, CMD_REPLACE_ACTIVE)) clear_current(st, nvm);
    if (has(c, CMD_ORDER_BY)) {
        float offset = 0;
        if (!cl_word_float(c, CMD_OFFSET, &offset)) return 0;
        clear_current(st, nvm);
        nvm_order_cams(nvm, offset);
    }

    const char *word = cli_token_str(c, CMD_CAMERA_ID, nullptr);
    if (word && !strcmp(word, "all")) {
        reproject_all(c, st, m);
        return 1;
    }
    rk_nvmcam *cam;
    if (word)
        cam = nvm_find_cam(nvm, word);
    else {
        const int step = has(c, CMD_NEXT) ? 1 : has(c, CMD_PREV) ? -1 : 0;
        int from = 0;
        cam = nvm_step_cam(nvm, step, &from);
        orkal_answer(st, stdout, "go to cam %d + %d = %d\n", from, step, (from + step) % nvm->n_cams);
    }
    if (!cam) {
        cl_fail(c, "Cannot find camera '%s'", word ? word : "<unknown>");
        return 0;
    }

    if (has(c, CMD_REPROJECT) && !reproject(c, st, m, cam)) return 0;
    if (has(c, CMD_DIAG)) {
        diag(c, st, nvm, cam);
        return 0;
    }

    const bool hide = has(c, CMD_HIDE);
    if (has(c, CMD_REPLACE_ACTIVE) || (has(c, CMD_SET_ACTIVE) && !hide)) nvm_set_active(cam);
    unsigned show = 0, clear = 0;
    if (hide) {
        clear = word_bits(c, SHOW_WORDS);
        if (has(c, CMD_IMAGE) && cam->index == nvm->active) nvm->active = -1;
    } else {
        show = word_bits(c, SHOW_WORDS);
    }
    // prev-match walks the measurements backwards.
    if (has(c, CMD_NEXT_MATCH)) nvm_step_match(st, nvm, cam, 1);
    if (has(c, CMD_PREV_MATCH)) nvm_step_match(st, nvm, cam, -1);
    nvm_alter_cam(st, nvm, cam, show, clear);
    if (has(c, CMD_SEE)) nvm_see_cam(st, nvm, cam);
    if (has(c, CMD_LOOK_THROUGH) && !nvm_look_through(st, nvm, cam)) cl_fail(c, "%s", st->errorText);
    return 1;
}
