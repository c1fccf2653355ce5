// A loaded model's frame: up axis, origin, place among the models.
#include "model/offloader_frame.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/orkal.h"
#include "base/orkal_math.h"
#include "base/orkal_shift.h"
#include "model/offloader.h"
#include "model/offloader_formats.h"

namespace
{

constexpr double TEXT_PRECISION = 1e-4;  // metres: what text and doubles are held to
constexpr uint32_t SAMPLE = 65536;       // points looked at to find the bulk
constexpr double TAIL = 0.005;           // of the points at each end left out of the bulk

// The bulk of the points along each of the file's axes: from the TAIL
// quantile to the 1 - TAIL one; for a few points, the median alone.
bool bulk_of(const rk_model *m, double lo[3], double hi[3])
{
    const int *axis = orkal_stored_axes(m->frame.turned);
    uint32_t stride = std::max<uint32_t>(1, m->nv / SAMPLE);
    std::vector<float> a;
    a.reserve(m->nv / stride + 1);
    for (int k = 0; k < 3; k++) {
        a.clear();
        for (uint32_t i = 0; i < m->nv; i += stride) {
            float v = (&m->v[i].x)[axis[k]];
            if (std::isfinite(v)) a.push_back(v);
        }
        if (a.empty()) return false;
        double tail = a.size() >= 200 ? TAIL : 0.5;
        size_t l = (size_t)(tail * (double)(a.size() - 1)), h = a.size() - 1 - l;
        std::nth_element(a.begin(), a.begin() + (ptrdiff_t)l, a.end());
        lo[k] = a[l];
        std::nth_element(a.begin(), a.begin() + (ptrdiff_t)h, a.end());
        hi[k] = a[h];
    }
    return true;
}

// The farthest stored coordinate from the model's origin (on both cores for
// a large model).
double reach_of(const rk_model *m)
{
    const uint32_t nv = m->nv, parts = nv >= (1u << 20) ? 2 : 1;
    float most[2] = {0, 0};
    orkal_parallel(parts, [&](unsigned part) {
        uint32_t b = part ? nv / 2 : 0, e = parts == 1 || part ? nv : nv / 2;
        float top = 0;
        for (uint32_t i = b; i < e; i++) {
            const rk_vertex &v = m->v[i];
            float a = std::max({std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)});
            if (a > top && a <= 3.4e38f) top = a;
        }
        most[part] = top;
    });
    return std::max(most[0], most[1]);
}

// Positions and normals from the file's z-up axes into the scene's.
void turn_into_scene(rk_model *m)
{
    uint32_t nv = m->nv;
    orkal_parallel(nv >= (1u << 20) ? 2 : 1, [&](unsigned part) {
        uint32_t b = part ? nv / 2 : 0, e = nv < (1u << 20) || part ? nv : nv / 2;
        for (uint32_t i = b; i < e; i++) {
            orkal_zup_to_scene(&m->v[i].x);
            orkal_zup_to_scene(&m->v[i].nx);
        }
    });
}

const char *name_of(const rk_model *m) { return m->filename ? m->filename : "the model"; }

void warn_precision(rk_state *st, const rk_model *m, bool readAgain)
{
    if (m->frame.floats) return;  // they are kept as exactly as the file holds them
    double reach = reach_of(m), kept = orkal_float_error(reach);
    if (kept <= m->frame.precision) return;
    orkal_answer(st, stderr,
                 "Warning: %s reaches %.0f m from its origin, where single precision keeps %.3g mm; the file "
                 "holds %.3g mm%s\n",
                 name_of(m), reach, kept * 1000, m->frame.precision * 1000,
                 readAgain ? "" : " (a stream cannot be read again about a better origin)");
}

void warn_far(rk_state *st, const rk_model *m)
{
    double o[3], d = 0;
    orkal_model_origin(m, o);
    for (int k = 0; k < 3; k++) d += (o[k] - st->shift.d[k]) * (o[k] - st->shift.d[k]);
    d = std::sqrt(d);
    if (d < RK_FAR_APART) return;
    orkal_answer(st, stderr,
                 "Warning: %s lies %.1f km from the first model loaded: drawn together with it, its points are "
                 "placed to only %.3g mm (saving keeps them exact)\n",
                 name_of(m), d / 1000, orkal_float_error(d) * 1000);
}

}  // namespace

bool off_better_origin(const rk_model *m, double better[3])
{
    if (!m->nv || !m->v) return false;
    double lo[3], hi[3];
    if (!bulk_of(m, lo, hi)) return false;
    const rk_model_frame &f = m->frame;
    double reach = 0, half = 0, centre[3];
    for (int k = 0; k < 3; k++) {
        reach = std::max({reach, std::fabs(lo[k]), std::fabs(hi[k])});
        half = std::max(half, (hi[k] - lo[k]) / 2);
        centre[k] = f.origin[k] + (lo[k] + hi[k]) / 2;
    }
    double kept = orkal_float_error(reach), precision = f.precision;
    if (f.floats) {
        // The file's own floats keep no more than this about the file's origin.
        double own = 0;
        for (int k = 0; k < 3; k++)
            own = std::max({own, std::fabs(f.origin[k] + lo[k]), std::fabs(f.origin[k] + hi[k])});
        precision = std::max(precision, orkal_float_error(own));
    }
    if (kept <= precision) return false;
    double reach0 = 0;
    for (int k = 0; k < 3; k++) reach0 = std::max(reach0, std::fabs(centre[k]) + half);
    if (orkal_float_error(reach0) <= precision) {
        for (int k = 0; k < 3; k++) better[k] = 0;
    } else {
        if (orkal_float_error(half + 1) >= kept) return false;
        for (int k = 0; k < 3; k++) better[k] = std::round(centre[k]);
    }
    return better[0] != f.origin[0] || better[1] != f.origin[1] || better[2] != f.origin[2];
}

bool off_up_is_z(const rk_state *st, const rk_model *m, int kind)
{
    if (m->frame.upAsked) return m->frame.upAsked == 'z';
    if (st->shift.upDefault) return st->shift.upDefault == 'z';
    if (m->frame.upFile) return m->frame.upFile == 'z';
    switch (kind) {
    case OFF_FORMAT_LAS:
    case OFF_FORMAT_XYZ:
    case OFF_FORMAT_PTS:
    case OFF_FORMAT_SURVEY: return true;
    case OFF_FORMAT_PLY:
        for (double o : m->frame.origin)
            if (std::fabs(o) >= RK_SHIFT_THRESHOLD) return true;
        return false;
    default: return false;
    }
}

int off_load_framed(rk_state *st, rk_model *m, const std::function<int(off_read_info *)> &load)
{
    rk_model_frame &f = m->frame;
    f.upZ = f.originFixed = f.floats = f.upFile = f.turned = 0;
    for (double &o : f.origin) o = 0;
    f.precision = TEXT_PRECISION;
    off_read_info info;
    if (!load(&info)) return 0;
    double better[3];
    bool again = info.again;
    if (off_better_origin(m, better) && again) {
        orkal_debug(st, 1, "%s: reading it again about %.0f %.0f %.0f, which keeps its points to %.3g mm\n",
                    name_of(m), better[0], better[1], better[2], f.precision * 1000);
        for (int k = 0; k < 3; k++) f.origin[k] = better[k];
        f.originFixed = 1;
        if (!load(&info)) return 0;
    }
    f.upZ = off_up_is_z(st, m, info.kind);
    if (f.upZ && !f.turned) turn_into_scene(m);
    // By height once the model is upright, and once for a file read twice.
    if (!(m->flags & MODEL_COLORS)) off_ramp_colors(st, m);
    bool first = orkal_shift_fix(st, m);
    orkal_model_place(st, m);
    if (first && st->shift.active) {
        double d[3];
        orkal_vector_to_user(st, st->shift.d, d);
        orkal_debug(st, 1, "Far from the origin: the scene is kept relative to %.3f %.3f %.3f\n", d[0], d[1], d[2]);
    }
    warn_precision(st, m, again);
    warn_far(st, m);
    return 1;
}
