// Registration of one model onto another by saved point pairs, and plane
// fitting to marked vertices, both resting on the singular value
// decomposition of svd.cpp.
//
// Registration is the Kabsch method (SVD of the cross-covariance of the
// centred point sets) with a uniform scale taken from the ratio of the summed
// distances to the centroids.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/orkal.h"
#include "base/orkal_shift.h"
#include "base/orkal_math.h"
#include "geom/affine.h"
#include "geom/svd.h"


namespace
{

struct vec3 {
    float x, y, z;
    float operator[](int i) const { return i == 0 ? x : i == 1 ? y : z; }
};

vec3 saved_point(const rk_model &m, int i)
{
    return {m.savedPoints[i][0], m.savedPoints[i][1], m.savedPoints[i][2]};
}

bool finite3(float a, float b, float c)
{
    return std::isfinite(a) && std::isfinite(b) && std::isfinite(c);
}

void debug_rows(rk_state *st, const float m[3][3])
{
    for (int r = 0; r < 3; r++)
        orkal_debug(st, 2, "%f\t%f\t%f\n", m[r][0], m[r][1], m[r][2]);
}

// R = V U^T, summed in single precision.
void rotation_from(const float u[3][3], const float v[3][3], float r[3][3])
{
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            float sum = 0.0f;
            for (int k = 0; k < 3; k++)
                sum += v[i][k] * u[j][k];
            r[i][j] = sum;
        }
}

// Sums the centroid of the first `count` points, printing each at level 2.
vec3 centroid(rk_state *st, const rk_model &m, int count, const char *name)
{
    vec3 c = {0, 0, 0};
    for (int i = 0; i < count; i++) {
        vec3 p = saved_point(m, i);
        orkal_debug(st, 2, "%s[%d] = (%f, %f, %f)\n", name, i, p.x, p.y, p.z);
        c.x += p.x;
        c.y += p.y;
        c.z += p.z;
    }
    float n = (float)count;
    return {c.x / n, c.y / n, c.z / n};
}

// Sum of the distances of the first `count` points from c.
float spread(const rk_model &m, int count, vec3 c)
{
    float sum = 0.0f;
    for (int i = 0; i < count; i++) {
        vec3 p = saved_point(m, i);
        double dx = (double)p.x - c.x, dy = (double)p.y - c.y, dz = (double)p.z - c.z;
        sum = (float)(sum + std::sqrt(dx * dx + dy * dy + dz * dz));
    }
    return sum;
}

// How the first `count` saved points lie: spread over a plane or more,
// on one line (only three or more can be told so: two points always are),
// or all in one place. Both sets of a registration must be spread, or the
// turn about their line, or the whole scale, is left to chance.
enum class spread_shape { spread, line, point };

spread_shape shape_of(const rk_model &m, int count)
{
    double c[3] = {0, 0, 0};
    for (int i = 0; i < count; i++)
        for (int q = 0; q < 3; q++) c[q] += m.savedPoints[i][q] / (double)count;
    // The farthest point from the centroid gives the line's direction.
    double far = 0, dir[3] = {0, 0, 0}, size = 0;
    for (int i = 0; i < count; i++) {
        double d[3], len = 0;
        for (int q = 0; q < 3; q++) {
            d[q] = m.savedPoints[i][q] - c[q];
            len += d[q] * d[q];
            size = std::max(size, std::fabs((double)m.savedPoints[i][q]));
        }
        if (len > far) far = len, dir[0] = d[0], dir[1] = d[1], dir[2] = d[2];
    }
    far = std::sqrt(far);
    // What a float keeps of the coordinates is the least that tells apart.
    if (far <= 4 * FLT_EPSILON * size || far == 0) return spread_shape::point;
    if (count < 3) return spread_shape::spread;
    double off = 0;
    for (int i = 0; i < count; i++) {
        double d[3], along = 0, len = 0;
        for (int q = 0; q < 3; q++) d[q] = m.savedPoints[i][q] - c[q], along += d[q] * dir[q] / far;
        for (int q = 0; q < 3; q++) len += d[q] * d[q];
        off = std::max(off, std::sqrt(std::max(0.0, len - along * along)));
    }
    return off <= 1e-5 * far ? spread_shape::line : spread_shape::spread;
}

// 1 when model i's points are spread; else 0 with why in errorText.
int check_spread(rk_state *st, int i, const char *role, int count)
{
    switch (shape_of(st->models[i], count)) {
    case spread_shape::point:
        return orkal_error(st, "Cannot register: the %d saved points of model %d (the %s) all coincide", count, i,
                           role);
    case spread_shape::line:
        return orkal_error(st,
                           "Cannot register: the %d saved points of model %d (the %s) lie on one line; they must "
                           "span a plane",
                           count, i, role);
    default: return 1;
    }
}

} // namespace

int af_find_between(rk_state *st, int source, int target, int count)
{
    if (source < 0 || source >= RK_MAX_MODELS || target < 0 || target >= RK_MAX_MODELS)
        return orkal_error(st, "Cannot register model %d onto model %d: models are numbered 0 to %d", source,
                           target, RK_MAX_MODELS - 1);
    if (count < 2 || count > RK_MAX_SAVED_POINTS)
        return orkal_error(st, "Cannot register with %d point pairs: use 2 to %d", count,
                           RK_MAX_SAVED_POINTS);
    const rk_model &ma = st->models[source], &mb = st->models[target];
    for (int i = 0; i < count; i++)
        if (!finite3(ma.savedPoints[i][0], ma.savedPoints[i][1], ma.savedPoints[i][2]) ||
            !finite3(mb.savedPoints[i][0], mb.savedPoints[i][1], mb.savedPoints[i][2]))
            return orkal_error(st, "Cannot register: saved point %d is not finite", i);

    vec3 ca = centroid(st, ma, count, "Pa");
    vec3 cb = centroid(st, mb, count, "Pb");
    orkal_debug(st, 2, "got ca = (%f, %f, %f)\n", ca.x, ca.y, ca.z);
    orkal_debug(st, 2, "got cb = (%f, %f, %f)\n", cb.x, cb.y, cb.z);

    float da = spread(ma, count, ca), db = spread(mb, count, cb);
    // Sums that overflow would carry infinities into the decomposition.
    if (!finite3(ca.x, ca.y, ca.z) || !finite3(cb.x, cb.y, cb.z) || !std::isfinite(da) || !std::isfinite(db))
        return orkal_error(st,
                           "Cannot register: the saved points are out of the range this can compute with");
    // Points in one place leave nothing to scale or turn, points on one line
    // leave the turn about it to chance: on either side.
    if (!check_spread(st, source, "source", count) || !check_spread(st, target, "target", count)) return 0;
    if (!(da > 0.0f) || !(db > 0.0f))
        return orkal_error(st, "Cannot register: the %d saved points of model %d (the %s) all coincide", count,
                           da > 0.0f ? target : source, da > 0.0f ? "target" : "source");
    float s = db / da;
    if (!std::isfinite(s))
        return orkal_error(st,
                           "Cannot register: the saved points are out of the range this can compute with");
    orkal_debug(st, 2, "got scale = %f\n", s);

    float h[3][3] = {};
    for (int i = 0; i < count; i++) {
        vec3 pa = saved_point(ma, i), pb = saved_point(mb, i);
        vec3 a = {pa.x - ca.x, pa.y - ca.y, pa.z - ca.z}, b = {pb.x - cb.x, pb.y - cb.y, pb.z - cb.z};
        for (int r = 0; r < 3; r++)
            for (int q = 0; q < 3; q++)
                h[r][q] = (float)(h[r][q] + (double)a[r] * b[q] * s);
    }
    for (int r = 0; r < 3; r++)
        if (!finite3(h[r][0], h[r][1], h[r][2]))
            return orkal_error(
                st, "Cannot register: the saved points are out of the range this can compute with");
    orkal_debug(st, 2, "Got covariance matrix: \n");
    debug_rows(st, h);

    float w[3], v[3][3];
    dsvd(h, w, v); // h becomes U
    orkal_debug(st, 2, "Got SVD decomposition: U = \n");
    debug_rows(st, h);
    orkal_debug(st, 2, "Got SVD decomposition: V = \n");
    debug_rows(st, v);
    orkal_debug(st, 2, "S = %f\t%f\t%f\n", w[0], w[1], w[2]);

    float r[3][3];
    rotation_from(h, v, r);
    if (af_det(&r[0][0]) < 0) {
        // A reflection fits better than any rotation: give up the direction
        // of least spread instead, which for coplanar or exact data costs
        // nothing.
        orkal_debug(st, 2, "Adjusting R \n");
        int least = 0;
        for (int j = 1; j < 3; j++)
            if (w[j] < w[least]) least = j;
        for (int i = 0; i < 3; i++)
            v[i][least] = -v[i][least];
        rotation_from(h, v, r);
    }
    orkal_debug(st, 2, "Got transform: R = \n");
    debug_rows(st, r);

    float t[3];
    for (int q = 0; q < 3; q++)
        t[q] = s * (-r[q][0] * ca.x - r[q][1] * ca.y - r[q][2] * ca.z) + cb[q];
    orkal_debug(st, 2, "T = %f\t%f\t%f\n", t[0], t[1], t[2]);
    rk_affine m;
    af_gen_unit(&m);
    for (int q = 0; q < 3; q++) {
        for (int j = 0; j < 3; j++)
            m.m[4 * j + q] = s * r[q][j];
        m.m[12 + q] = t[q];
    }
    const float linear[9] = {m.m[0], m.m[4], m.m[8], m.m[1], m.m[5], m.m[9], m.m[2], m.m[6], m.m[10]};
    const double det = af_det(linear);
    if (!std::isfinite(det) || !(det > 0) || !finite3(t[0], t[1], t[2]))
        return orkal_error(st, "Cannot register model %d onto model %d: the saved points give no usable transform",
                           source, target);

    for (int i = 0; i < count; i++) {
        vec3 pa = saved_point(ma, i), pb = saved_point(mb, i);
        float p[3];
        for (int q = 0; q < 3; q++)
            p[q] = s * (r[q][0] * pa.x + r[q][1] * pa.y + r[q][2] * pa.z) + t[q];
        // In the user's coordinates, as the saved points were typed.
        const float a[3] = {pa.x, pa.y, pa.z}, b[3] = {pb.x, pb.y, pb.z};
        double ua[3], up[3], ub[3];
        orkal_point_to_user(st, a, ua);
        orkal_point_to_user(st, p, up);
        orkal_point_to_user(st, b, ub);
        orkal_answer(st, stdout, " affine (%f, %f, %f) --> (%f, %f, %f), should be (%f, %f, %f)\n", ua[0], ua[1],
                     ua[2], up[0], up[1], up[2], ub[0], ub[1], ub[2]);
    }

    af_dump_answer(st, &m, source);
    st->models[source].transform = m;
    return 1;
}

namespace
{

// Calls fn(index) for every vertex whose bit is set, in index order; whole
// empty bytes are skipped at once.
template <class Fn> void for_marked(const rk_model &m, Fn fn)
{
    if (!m.mv) return;
    size_t bytes = rk_bitset_bytes(m.nv);
    for (uint32_t b = 0; b < bytes; b++) {
        unsigned bits = m.mv[b];
        while (bits) {
            uint32_t i = b * 8 + (uint32_t)__builtin_ctz(bits);
            bits &= bits - 1;
            if (i >= m.nv) return;
            fn(i);
        }
    }
}

// The decomposition leaves its values unsorted, so the direction of least
// spread, the plane's normal, can be any column of V. Moves that column to
// the front, keeping the other two in their order: column 0 is then the
// normal and columns 1 and 2 span the plane.
void normal_first(float **v, float w[3])
{
    int least = 0;
    for (int j = 1; j < 3; j++)
        if (w[j] < w[least]) least = j;
    for (int j = least; j > 0; j--) {
        std::swap(w[j], w[j - 1]);
        for (int r = 0; r < 3; r++)
            std::swap(v[r][j], v[r][j - 1]);
    }
}

} // namespace

void af_plane_angles(const float a[16], const float normal[3], float *dip, float *dipDir)
{
    // The cofactors of the 3x3 are its inverse transpose times its
    // determinant: a normal's direction without dividing.
    auto at = [a](int r, int c) { return (double)a[4 * c + r]; };
    double e[3];
    for (int i = 0; i < 3; i++) {
        int i1 = (i + 1) % 3, i2 = (i + 2) % 3;
        e[i] = 0;
        for (int j = 0; j < 3; j++) {
            int j1 = (j + 1) % 3, j2 = (j + 2) % 3;
            e[i] += (at(i1, j1) * at(i2, j2) - at(i1, j2) * at(i2, j1)) * normal[j];
        }
    }
    double len = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
    if (!(len > 0) || !std::isfinite(len)) {
        for (int k = 0; k < 3; k++) e[k] = normal[k];
        len = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
    }
    if (!(len > 0) || !std::isfinite(len)) {
        *dip = 0, *dipDir = 0;
        return;
    }
    for (double &c : e) c /= len;
    // Up, and a vertical plane, which dips both ways, towards 0 .. 180 so that
    // a refit does not swing it round.
    bool flip = std::fabs(e[1]) < 1e-6 ? (e[2] < 0 || (e[2] == 0 && e[0] < 0)) : e[1] < 0;
    if (flip)
        for (double &c : e) c = -c;
    *dip = (float)orkal_deg(std::acos(std::min(std::fabs(e[1]), 1.0)));
    // Down the slope is where the upward normal leans.
    *dipDir = std::hypot(e[0], e[2]) > 1e-9 ? (float)orkal_dip_direction(e[0], e[2]) : 0.0f;
}

int af_model_plane_angles(const rk_model *m, float *dip, float *dipDir)
{
    if (!m->planeAxes) return 0;
    const float normal[3] = {m->planeAxes[0][0], m->planeAxes[1][0], m->planeAxes[2][0]};
    const rk_affine placed = orkal_model_matrix(m);
    af_plane_angles(placed.m, normal, dip, dipDir);
    return 1;
}

int af_fit_plane(rk_state *st, int index)
{
    if (index < 0 || index >= RK_MAX_MODELS)
        return orkal_error(st, "Cannot fit a plane to model %d: models are numbered 0 to %d", index,
                           RK_MAX_MODELS - 1);
    rk_model &m = st->models[index];
    double sx = 0, sy = 0, sz = 0;
    uint64_t n = 0;
    for_marked(m, [&](uint32_t i) {
        sx += m.v[i].x;
        sy += m.v[i].y;
        sz += m.v[i].z;
        n++;
    });
    // The decomposition needs at least as many rows as columns.
    if (n < 3)
        return orkal_error(st, "Cannot fit a plane to %u marked vertices: mark at least 3", (unsigned)n);
    if (n > (uint64_t)INT32_MAX)
        return orkal_error(st, "Cannot fit a plane to %llu vertices", (unsigned long long)n);
    double cx = sx / (double)n, cy = sy / (double)n, cz = sz / (double)n;

    // Running out of memory here stops the program inside dsvd_allocmatrix.
    float **a = dsvd_allocmatrix((int)n, 3), **v = dsvd_allocmatrix(3, 3);
    float *row = a[0];
    bool finite = true;
    for_marked(m, [&](uint32_t i) {
        row[0] = (float)(m.v[i].x - cx);
        row[1] = (float)(m.v[i].y - cy);
        row[2] = (float)(m.v[i].z - cz);
        finite = finite && finite3(row[0], row[1], row[2]);
        row += 3;
    });
    if (!finite) {
        free(a);
        free(v);
        return orkal_error(
            st, "Cannot fit a plane: marked vertices have coordinates that are not finite or too large");
    }

    float w[3];
    dsvd_anysize((int)n, 3, a, w, v);
    free(a);
    normal_first(v, w);
    m.planeCenter[0] = (float)cx;
    m.planeCenter[1] = (float)cy;
    m.planeCenter[2] = (float)cz;
    free(m.planeAxes);
    m.planeAxes = v;

    // Column 0 now belongs to the least spread: the normal.
    af_model_plane_angles(&m, &m.planeDip, &m.planeDipDir);
    return 1;
}
