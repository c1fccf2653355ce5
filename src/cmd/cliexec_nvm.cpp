// The reconstruction commands, "model N nvm ...": loading a reconstruction
// onto a model, and the camera commands that pick one camera and act on it.
// A camera command's actions run once each, in a fixed order, whatever order
// they were typed in. Part of the model handler of the executor.
#include <cstdlib>

#include "base/orkal.h"
#include "cli/cli.h"
#include "cli/clidata.h"
#include "cmd/cliexec.h"
#include "nvm/nvm_cam.h"
#include "nvm/nvm_image.h"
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

void diag_info(cli *c, rk_state *st, rk_nvm *nvm, rk_nvmcam *cam)
{
    nvm_cam_size(st, nvm, cam);  // the size is printed: read it when still unknown
    cli_printf(c, "#%d: %s (%.0fx%.0f)\r\n", cam->index, cam->filename, cam->width, cam->height);
    cli_printf(c, "f = %.1f r = %.8f\r\n", cam->focal, cam->radial);
    cli_printf(c, "[x, y, z] = X - [%.6f %.6f %.6f]\r\n", cam->center[0], cam->center[1], cam->center[2]);
    static const char *const row[3] = {"xp", "yp", "zp"};
    for (int i = 0; i < 3; i++)
        cli_printf(c, "%s = %.6f*x + %.6f*y + %.6f*z\r\n", row[i], cam->rot[i][0], cam->rot[i][1], cam->rot[i][2]);
    cli_printf(c, "seen points: %d\r\n", cam->n_projs);
}

void diag_measurements(cli *c, const rk_nvm *nvm, const rk_nvmcam *cam)
{
    cli_printf(c, "# imX imY seenBy X Y Z\r\n");
    for (int i = 0; i < cam->n_projs; i++) {
        const rk_nvmproj &p = nvm->projs[nvm->projIndex[cam->firstIndex + i]];
        const rk_nvmpoint &q = nvm->points[p.point];
        cli_printf(c, "%3d %4.0f %4.0f %3d %f %f %f\r\n", i, p.x, p.y, q.n_projs, q.pos[0], q.pos[1], q.pos[2]);
    }
}

// Where the point (x, y, z) falls on the camera's image plane, in pixels
// from the image centre, without distortion.
int diag_reproject(cli *c, const rk_nvmcam *cam)
{
    float x[3] = {0, 0, 0};
    static const unsigned words[3] = {CMD_X, CMD_Y, CMD_Z};
    for (int k = 0; k < 3; k++)
        if (!cl_word_float(c, words[k], &x[k])) return 0;
    float d[3], p[3];
    for (int k = 0; k < 3; k++) d[k] = x[k] - cam->center[k];
    for (int i = 0; i < 3; i++) p[i] = cam->rot[i][0] * d[0] + cam->rot[i][1] * d[1] + cam->rot[i][2] * d[2];
    const float u = cam->focal * p[0] / p[2], v = cam->focal * p[1] / p[2];
    cli_printf(c, "%f %f\r\n", u, v);
    return 1;
}

void diag(cli *c, rk_state *st, rk_nvm *nvm, rk_nvmcam *cam)
{
    if (has(c, CMD_INFO)) diag_info(c, st, nvm, cam);
    if (has(c, CMD_MEASUREMENTS)) diag_measurements(c, nvm, cam);
    if (has(c, CMD_DIAG_REPROJECT) && has(c, CMD_Z)) diag_reproject(c, cam);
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
    return 1;
}
