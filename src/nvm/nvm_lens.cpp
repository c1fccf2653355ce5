// A photo camera's radial distortion: see nvm_lens.h.
#include "nvm/nvm_lens.h"

#include <cmath>

// Scales a normalised image point by 1 − k·r². Projection applies this after dividing by depth,
// while the inverse solves for the undistorted radius and serves the conversion of normalised
// photo coordinates. The distorted radius r − k·r³ peaks where 3·k·r² = 1, so points from there
// on, and NaN, are refused with the outputs untouched.
bool nvm_lens_distort(float k, double nx, double ny, double *mx, double *my)
{
    const double r2 = nx * nx + ny * ny;
    if (!(3.0 * k * r2 < 1.0)) return false;
    const double s = 1.0 - k * r2;
    *mx = nx * s, *my = ny * s;
    return true;
}

bool nvm_lens_undistort(float k, double mx, double my, double *nx, double *ny)
{
    const double rm = std::hypot(mx, my);
    // Leaving here also keeps the final division by rm from being 0 / 0 at the centre.
    if (k == 0 || rm == 0) {
        *nx = mx, *ny = my;
        return std::isfinite(rm);
    }
    if (!std::isfinite(rm) || !std::isfinite(k)) return false;
    // The bound is the peak distorted radius, reached at r = 1/√(3k): about 0.385 for k = 1.
    if (k > 0 && !(rm < 2.0 / (3.0 * std::sqrt(3.0 * k)))) return false;
    // Newton on r − k·r³ = rm from r = rm: the iterates approach the root
    // from one side (concave for k > 0, convex for k < 0), so they never
    // cross into the folded part.
    double r = rm;
    for (int i = 0; i < 50; i++) {
        const double step = (r - k * r * r * r - rm) / (1.0 - 3.0 * k * r * r);
        r -= step;
        if (std::fabs(step) <= 1e-15 * r) break;
    }
    if (!std::isfinite(r)) return false;
    *nx = mx * (r / rm), *ny = my * (r / rm);
    return true;
}

int nvm_project(const rk_nvmcam *cam, const float X[3], float *x, float *y, float *depth)
{
    double p[3];
    for (int i = 0; i < 3; i++) {
        p[i] = 0;
        for (int j = 0; j < 3; j++) p[i] += (double)cam->rot[i][j] * ((double)X[j] - cam->center[j]);
    }
    // Stored before the checks, so the caller gets the depth even when 0 is returned and x and y
    // stay unset.
    if (depth) *depth = (float)p[2];
    if (!(p[2] > 0) || cam->focal == 0) return 0;
    double mx, my;
    if (!nvm_lens_distort(cam->radial, p[0] / p[2], p[1] / p[2], &mx, &my)) return 0;
    *x = (float)(cam->focal * mx), *y = (float)(cam->focal * my);
    return 1;
}

int nvm_ideal_norm(const rk_nvmcam *cam, float u, float v, float *iu, float *iv)
{
    if (cam->radial == 0) {
        *iu = u, *iv = v;
        return 1;
    }
    const double hw = cam->width / 2.0, hh = cam->height / 2.0, f = cam->focal;
    if (!(hw > 0 && hh > 0) || f == 0 || !std::isfinite(f)) return 0;
    double nx, ny;
    // u and v count half-widths and half-heights: u = 0.5, hw = 1000 and f = 2000 give 0.25.
    if (!nvm_lens_undistort(cam->radial, u * hw / f, v * hh / f, &nx, &ny)) return 0;
    *iu = (float)(nx * f / hw), *iv = (float)(ny * f / hh);
    return 1;
}
