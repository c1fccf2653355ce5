// Picking a reconstruction's camera: by number or name, by stepping through
// an order by depth, and stepping through its measurements near the marker.
// Pure logic: showing the result is the display's business.
#include "nvm/nvm_select.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/orkal.h"
#include "base/orkal_math.h"
#include "base/orkal_shift.h"
#include "geom/cam.h"
#include "nvm/nvm_image.h"
#include "nvm/nvm_lens.h"

// Finds a reconstruction's camera and turns the viewer towards it or places it at the camera's own
// pose. nvm_order_cams sorts camIndex by depth and clears the selection; nvm_step_cam then walks
// that order and returns a camera, which nvm_set_active records as selected. nvm_step_match puts
// measurements and marker through nvm_ideal_norm, so their distance is measured in one coordinate
// system. The global carries the reconstruction into the sort's comparator, since qsort passes
// that only two elements.
rk_nvm *qsort_nvm;

int in_range(float u, float v, float cx, float cy, float r)
{
    return r * r > (cx - u) * (cx - u) + (cy - v) * (cy - v) ? 1 : 0;
}

// Maps the image to -1..1 around its centre: with width 800, an absolute x of 600 gives (600 -
// 400) / 800 * 2 = 0.5. Width and height must be known and nonzero.
void nvm_proj_norm(const rk_nvm *nvm, const rk_nvmcam *cam, const rk_nvmproj *p, float *u, float *v)
{
    // Absolute positions count from the top-left corner of the image.
    float ox = nvm->absolute ? cam->width / 2 : 0.0f, oy = nvm->absolute ? cam->height / 2 : 0.0f;
    *u = (p->x - ox) / cam->width * 2;
    *v = (p->y - oy) / cam->height * 2;
}

int nvm_proj_ideal(const rk_nvm *nvm, const rk_nvmcam *cam, const rk_nvmproj *p, float *u, float *v)
{
    float pu, pv;
    nvm_proj_norm(nvm, cam, p, &pu, &pv);
    return nvm_ideal_norm(cam, pu, pv, u, v);
}

void nvm_marker_ideal(const rk_nvmcam *cam, float *u, float *v)
{
    if (!nvm_ideal_norm(cam, cam->markerX, cam->markerY, u, v)) *u = cam->markerX, *v = cam->markerY;
}

rk_nvmcam *nvm_find_cam(rk_nvm *nvm, const char *text)
{
    if (!nvm || !text || !*text) return nullptr;
    char *e;
    // Base 0 also accepts hex and octal, so "010" means camera 8. Text that is not wholly a
    // number, or is out of range such as "-1", is tried as a filename instead.
    unsigned long n = strtoul(text, &e, 0);
    int i = (int)n;
    if (e != text && !*e && i >= 0 && i < nvm->n_cams) return &nvm->cams[i];
    for (int k = 0; k < nvm->n_cams; k++)
        if (!strcmp(nvm->cams[k].filename, text)) return &nvm->cams[k];
    return nullptr;
}

// Positive depths come before negative ones, and each group runs outwards from zero: 5, -7, 2, -1
// sorts to 2, 5, -1, -7.
int nvm_depth_cmp(const void *a, const void *b)
{
    float da = qsort_nvm->cams[*(const unsigned *)a].depth, db = qsort_nvm->cams[*(const unsigned *)b].depth;
    if (da > 0 && db < 0) return -1;
    if (da < 0 && db > 0) return 1;
    // Whole units only: depths less than one apart compare equal.
    if (da < 0 && db < 0) return (int)(db - da);
    return (int)(da - db);
}

void nvm_order_cams(rk_nvm *nvm, float offset)
{
    const float *m = nvm->model->modelview;
    for (int i = 0; i < nvm->n_cams; i++) {
        rk_nvmcam &c = nvm->cams[i];
        float z = m[2] * c.center[0] + m[6] * c.center[1] + m[10] * c.center[2] + m[14];
        c.depth = z - offset;
    }
    // Must be set before qsort, as the comparator reads depths through it. Only camIndex is
    // reordered; the cameras stay put, so their indices remain valid.
    qsort_nvm = nvm;
    qsort(nvm->camIndex, (size_t)nvm->n_cams, sizeof(unsigned), nvm_depth_cmp);
    nvm->active = nvm->lastShown = -1;
}

rk_nvmcam *nvm_step_cam(rk_nvm *nvm, int step, int *from)
{
    const int n = nvm->n_cams;
    if (nvm->active == -1) nvm->active = nvm->lastShown;
    int p = 0;
    if (nvm->active != -1)
        for (int i = 0; i < n; i++)
            if (nvm->camIndex[i] == (unsigned)nvm->active) {
                p = i;
                break;
            }
    if (from) *from = p;
    while (p + step < 0) p += n;
    // Wraps at both ends: with 5 cameras, position 0 and step -1 become 4. At least one camera is
    // required.
    return &nvm->cams[nvm->camIndex[(p + step) % n]];
}

void nvm_set_active(rk_nvmcam *cam)
{
    cam->nvm->active = cam->index;
}

void nvm_step_match(rk_state *st, rk_nvm *nvm, rk_nvmcam *cam, int step)
{
    const long long n = cam->n_projs;
    if (n <= 0) return;
    // nvm_proj_norm divides by the image size, so this comes before the search.
    nvm_cam_size(st, nvm, cam);
    const int start = cam->match;
    float mx, my;
    nvm_marker_ideal(cam, &mx, &my);
    // At most n tries end the search when nothing is in range. With 5 measurements, match 1 and
    // step -3 lead to index 3.
    for (long long attempt = 0; attempt < n; attempt++) {
        // Modulo on the signed sum, so that negative steps go backwards.
        cam->match = (int)((((long long)cam->match + step) % n + n) % n);
        const rk_nvmproj *p = &nvm->projs[nvm->projIndex[cam->firstIndex + cam->match]];
        float u, v;
        if (nvm_proj_ideal(nvm, cam, p, &u, &v) && in_range(u, v, mx, my, st->recon.rasterRange)) {
            double pos[3];
            orkal_model_to_user(st, nvm->model, nvm->points[p->point].pos, pos);
            orkal_answer(st, stdout, "switch to: %f %f %f\n", pos[0], pos[1], pos[2]);
            return;
        }
    }
    // Nothing was near the marker, so the earlier position is restored.
    cam->match = start;
}

void nvm_see_cam(rk_state *st, rk_nvm *nvm, rk_nvmcam *cam)
{
    const double s = st->view.views[VIEW_CAVER].rasterSize;
    const rk_affine placed = orkal_model_matrix(nvm->model);
    const float *t = placed.m;
    double e[3], p[3];
    for (int k = 0; k < 3; k++) {
        p[k] = cam->center[k];
        // Backs the eye off along the viewing axis so that the camera's centre lies ahead of it.
        e[k] = cam->center[k] - 2 * s * cam->rot[2][k];
    }
    auto world = [t](const double *x, double *out) {
        for (int i = 0; i < 3; i++) out[i] = t[i] * x[0] + t[4 + i] * x[1] + t[8 + i] * x[2] + t[12 + i];
    };
    double E[3], P[3];
    world(e, E);
    world(p, P);
    st->cam.x = (float)E[0], st->cam.y = (float)E[1], st->cam.z = (float)E[2];
    // The pitch rises over the horizontal distance, whichever way the camera faces.
    st->cam.yaw = (float)atan2(P[2] - E[2], P[0] - E[0]);
    st->cam.pitch = (float)atan2(P[1] - E[1], std::hypot(P[0] - E[0], P[2] - E[2]));
}

int nvm_look_through(rk_state *st, rk_nvm *nvm, rk_nvmcam *cam)
{
    if (!nvm_cam_size(st, nvm, cam)) return orkal_error(st, "Cannot look through camera %d: %s", cam->index, nvm_image_failure());
    if (!std::isfinite(cam->focal) || cam->focal == 0)
        return orkal_error(st, "Cannot look through camera %d: focal length %g", cam->index, (double)cam->focal);
    const rk_affine placed = orkal_model_matrix(nvm->model);
    const float *t = placed.m;
    double at[3], axis[3];
    for (int i = 0; i < 3; i++) {
        // The position takes the model's translation; the axis is a direction and must not.
        at[i] = t[12 + i], axis[i] = 0;
        for (int j = 0; j < 3; j++) {
            at[i] += (double)t[4 * j + i] * cam->center[j];
            axis[i] += (double)t[4 * j + i] * cam->rot[2][j];
        }
    }
    const double run = std::hypot(axis[0], axis[2]), length = std::hypot(run, axis[1]);
    // Relative to the length, so model scale does not matter; the negated test also catches NaN
    // and a zero axis.
    if (!(run > 1e-9 * length))
        return orkal_error(st, "Cannot look through camera %d: it looks straight %s, so it has no heading", cam->index,
                           axis[1] > 0 ? "up" : "down");
    // Working on a copy leaves the current view untouched if the pose is rejected.
    rk_cam c = st->cam;
    c.x = (float)at[0], c.y = (float)at[1], c.z = (float)at[2];
    c.yaw = (float)atan2(axis[2], axis[0]);
    c.pitch = 0;
    cam_pitch(&c, (float)atan2(axis[1], run));  // the perspective view's limit
    if (!cam_is_finite(&c)) return orkal_error(st, "Cannot look through camera %d: its pose is not finite", cam->index);
    st->cam = c;
    // Vertical angle: height 1000 and focal length 500 or -500 give 2 * atan(1), or 90 degrees.
    st->view.fov = (float)orkal_deg(2 * atan(cam->height / 2.0 / std::fabs((double)cam->focal)));
    orkal_debug(st, 1, "Looking through camera %d: field of view %.2f degrees\n", cam->index, st->view.fov);
    return 1;
}
