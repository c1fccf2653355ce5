// The scan over the photo, computed: see render_photo.h.
#include "view/render_photo.h"

#include <algorithm>
#include <cmath>

#include "base/orkal_shift.h"
#include "geom/affine.h"
#include "nvm/nvm.h"
#include "nvm/nvm_lens.h"

namespace {

constexpr int BORDER = 64;  // points sampled along each side of the photo for the reach
constexpr int CELLS = 32;   // cells a side of the bending mesh of a distorted camera

// How far out the ideal positions of the photo's frame reach, in photo half
// sides: more than 1 for barrel distortion, 1 otherwise.
void reach(const rk_nvmcam *cam, float *rx, float *ry)
{
    *rx = *ry = 1;
    if (cam->radial == 0) return;
    for (int i = 0; i <= BORDER; i++) {
        const float t = 2.0f * i / BORDER - 1;
        const float edge[4][2] = {{t, -1}, {t, 1}, {-1, t}, {1, t}};
        for (const auto &e : edge) {
            float u, v;
            if (!nvm_ideal_norm(cam, e[0], e[1], &u, &v)) continue;
            *rx = std::max(*rx, std::fabs(u));
            *ry = std::max(*ry, std::fabs(v));
        }
    }
    *rx = std::min(*rx, ORKAL_PHOTO_MAX_REACH);
    *ry = std::min(*ry, ORKAL_PHOTO_MAX_REACH);
}

} // namespace

int orkal_photo_view(const rk_nvmcam *cam, rk_photo_view *out)
{
    if (!cam || !cam->nvm || !cam->nvm->model) return 0;
    if (!(cam->width > 0 && cam->height > 0) || cam->focal == 0 || !std::isfinite(cam->focal)) return 0;
    rk_affine toModel;
    const rk_affine placed = orkal_model_matrix(cam->nvm->model);
    if (!af_invert(&placed, &toModel)) return 0;

    reach(cam, &out->reachX, &out->reachY);
    out->cells = cam->radial == 0 ? 1 : CELLS;

    // Ideal pixels from the image centre map to the pane's normalised
    // coordinates, the pinhole picture being reach times the photo.
    const double n = ORKAL_PHOTO_NEAR, f = ORKAL_PHOTO_FAR;
    float *p = out->projection.m;
    std::fill(p, p + 16, 0.0f);
    p[0] = (float)(2.0 * cam->focal / (out->reachX * cam->width));
    p[5] = (float)(2.0 * cam->focal / (out->reachY * cam->height));
    p[10] = (float)(-(f + n) / (f - n));
    p[11] = -1;
    p[14] = (float)(-2.0 * f * n / (f - n));

    // Model to camera: rot · (X − center), then y and z turned round for
    // GL's eye (y up, looking down −z).
    rk_affine eye;
    float *e = eye.m;
    for (int i = 0; i < 3; i++) {
        const double sign = i == 0 ? 1.0 : -1.0;
        double t = 0;
        for (int j = 0; j < 3; j++) {
            e[4 * j + i] = (float)(sign * cam->rot[i][j]);
            t -= (double)cam->rot[i][j] * cam->center[j];
        }
        e[12 + i] = (float)(sign * t);
        e[3 + 4 * i] = 0;
    }
    e[15] = 1;
    af_compose(&eye, &toModel);  // toModel := eye × toModel: world to eye
    out->camera = toModel;
    return 1;
}

void orkal_photo_mesh(const rk_nvmcam *cam, const rk_photo_view *pv, float *xy, float *st, unsigned char *ok)
{
    const int n = pv->cells;
    for (int j = 0; j <= n; j++)
        for (int i = 0; i <= n; i++) {
            const int k = j * (n + 1) + i;
            const float u = 2.0f * i / n - 1, v = 2.0f * j / n - 1;
            float iu, iv;
            xy[2 * k] = u, xy[2 * k + 1] = -v;
            ok[k] = (unsigned char)nvm_ideal_norm(cam, u, v, &iu, &iv);
            if (!ok[k]) iu = iv = 0;
            st[2 * k] = (iu / pv->reachX + 1) / 2;
            st[2 * k + 1] = (-iv / pv->reachY + 1) / 2;
        }
}

int orkal_photo_scan(const rk_state *st, rk_photo_view *pv)
{
    return st->view.scanOverlay > 0 && st->recon.texturedCam && orkal_photo_view(st->recon.texturedCam, pv);
}
