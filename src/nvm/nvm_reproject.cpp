// Reprojection of a model onto a photo camera: a software depth map of the
// photo and a per-vertex visibility test against it.
//
// Threads never share a pixel or a byte of the vertex sets. Rasterising:
// the triangles are first sorted into stripes of STRIPE rows (in triangle
// order within each), then the threads take whole stripes and draw each
// stripe's triangles clipped to its rows, so that a stripe of the map stays
// in the cache while it is drawn. A pixel keeps the smallest depth written
// to it, and NaN is never written, so the result does not depend on the
// order in which triangles reach it. The reports of spans with a negative
// depth are gathered and printed in triangle order. Classifying: each
// thread takes a range of vertices starting on a multiple of 8, so no two
// write the same byte of dv, and dump lines are gathered per range and
// written in vertex order.
//
// Spans are filled four pixels at a time with SSE, computing each depth with
// the same operations in the same order as one at a time.
//
// Memory: the vertices are projected once into a table (x, y, depth) when it
// fits in nvm_reproject_budget, and the stripe lists are kept when they fit
// in what the table leaves of it. Without the table each thread projects the
// corners it needs; without the lists each thread takes one band of rows and
// passes over all triangles. Both cost time, not memory.
#include "nvm/nvm_reproject.h"

#include <emmintrin.h>
#include <png.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/orkal.h"
#include "base/orkal_file.h"
#include "base/orkal_mem.h"
#include "model/offloader.h"
#include "nvm/nvm.h"
#include "nvm/nvm_image.h"

int nvm_reproject_threads = 0;
size_t nvm_reproject_budget = (size_t)56 << 20;

namespace {

constexpr int STRIPE = 64;                          // rows per stripe of the depth map
constexpr uint32_t DUMP_ROUND = 1u << 16;           // vertices per thread between dump writes
const unsigned char GREY_NEAR = 64, GREY_OUTSIDE = 128, GREY_HIDDEN = 192;

int thread_count(int asked)
{
    int n = asked > 0 ? asked : nvm_reproject_threads;
    if (n <= 0) n = (int)std::thread::hardware_concurrency();
    return std::clamp(n, 1, 64);
}

// Runs fn(k) for k = 0 .. n − 1, fn(0) on the calling thread.
template <class Fn> void run_threads(int n, Fn fn)
{
    std::vector<std::thread> helpers;
    for (int k = 1; k < n; k++) helpers.emplace_back(fn, k);
    fn(0);
    for (std::thread &t : helpers) t.join();
}

bool finite3(float a, float b, float c) { return std::isfinite(a) && std::isfinite(b) && std::isfinite(c); }

// A line of the rasteriser's report on spans with a negative depth, kept
// until every thread is done so that they come out in one order.
struct raster_note {
    uint32_t tri;
    int row;
    std::string text;
};

// The rows a thread fills at a time: y0 .. y1 − 1 of the map.
struct raster_window {
    float *map;
    int w, h;
    int y0, y1;
    uint32_t tri = 0;                 // triangle being drawn, for notes
    std::vector<raster_note> *notes;  // null: print at once
};

float clamp_row(float y, float h) { return y < 0 ? 0 : (y > h ? h : y); }

void span(const raster_window &b, int y, float x1, float x2, float z1, float z2)
{
    if (x2 >= x1) fillmap(b.map, b.w, b.h, y, x1, x2, z1, z2);
    else fillmap(b.map, b.w, b.h, y, x2, x1, z2, z1);
}

// trtb limited to the rows of one window. A, B, V in increasing y, finite.
void draw_triangle(const float *A, const float *B, const float *V, raster_window &b)
{
    if (A[1] == V[1]) return;
    const float H = (float)b.h;
    // The long edge A–V split at the height of B.
    float t0 = (B[1] - A[1]) / (V[1] - A[1]);
    const float D[3] = {A[0] + t0 * (V[0] - A[0]), B[1], A[2] + t0 * (V[2] - A[2])};

    int rA = (int)rintf(clamp_row(A[1], H)), rB = (int)rintf(clamp_row(B[1], H));
    if (rB >= b.h) rB = b.h - 1;
    if (std::fabs(B[1] - A[1]) >= 0.5f && (A[1] >= 0 || B[1] >= 0) && (A[1] <= H - 1 || B[1] <= H - 1)) {
        for (int y = std::max(rA, b.y0), end = std::min(rB, b.y1 - 1); y <= end; y++) {
            float t = (y - A[1]) / (B[1] - A[1]);
            float x1 = A[0] + (B[0] - A[0]) * t, z1 = A[2] + (B[2] - A[2]) * t;
            float x2 = A[0] + (D[0] - A[0]) * t, z2 = A[2] + (D[2] - A[2]) * t;
            if (z1 < 0 || z2 < 0) {
                char line[256];
                snprintf(line, sizeof line, "? y = %d (%d ... %d: %f ... %f), t = %f, x = %f ... %f, z = %f ... %f (\n",
                         y, rA, rB, A[1], B[1], t, x1, x2, z1, z2);
                if (b.notes) b.notes->push_back({b.tri, y, line});
                else fputs(line, stdout);
            }
            span(b, y, x1, x2, z1, z2);
        }
    }

    int rV = (int)rintf(clamp_row(V[1], H));
    rB = (int)rintf(clamp_row(B[1], H));
    if (rV >= b.h) rV = b.h - 1;
    if (rB >= b.h) rB = b.h - 1;
    if (std::fabs(V[1] - B[1]) >= 0.5f && (B[1] >= 0 || V[1] >= 0) && (B[1] <= H - 1 || V[1] <= H - 1)) {
        for (int y = std::min(rV, b.y1 - 1), end = std::max(rB, b.y0); y >= end; y--) {
            float t = (y - B[1]) / (V[1] - B[1]);
            float x1 = B[0] + (V[0] - B[0]) * t, z1 = B[2] + (V[2] - B[2]) * t;
            float x2 = D[0] + (V[0] - D[0]) * t, z2 = D[2] + (V[2] - D[2]) * t;
            span(b, y, x1, x2, z1, z2);
        }
    }
}

// Sorts three corners by y (stable, so ties keep their order) into a, m, v;
// false when the triangle is not drawn: a corner not finite or not beyond
// the near limit.
bool order_corners(const float *p0, const float *p1, const float *p2, const float **a, const float **m,
                   const float **v)
{
    if (!(p0[2] > NVM_NEAR_LIMIT && p1[2] > NVM_NEAR_LIMIT && p2[2] > NVM_NEAR_LIMIT)) return false;
    if (!finite3(p0[0], p0[1], p0[2]) || !finite3(p1[0], p1[1], p1[2]) || !finite3(p2[0], p2[1], p2[2])) return false;
    *a = p0, *m = p1, *v = p2;
    if ((*m)[1] < (*a)[1]) std::swap(*a, *m);
    if ((*v)[1] < (*m)[1]) std::swap(*m, *v);
    if ((*m)[1] < (*a)[1]) std::swap(*a, *m);
    return true;
}

// The rows a triangle with top a and bottom v can fill.
void row_span(const float *a, const float *v, int h, int *lo, int *hi)
{
    const float H = (float)h;
    *lo = (int)rintf(clamp_row(a[1], H));
    *hi = std::min((int)rintf(clamp_row(v[1], H)), h - 1);
}

void draw_corners(const float *p0, const float *p1, const float *p2, raster_window &b)
{
    const float *a, *m, *v;
    if (!order_corners(p0, p1, p2, &a, &m, &v)) return;
    int lo, hi;
    row_span(a, v, b.h, &lo, &hi);
    if (lo >= b.y1 || hi < b.y0) return;
    draw_triangle(a, m, v, b);
}

// The camera's projection constants.
struct projector {
    float cx, cy, cz, focal, ox, oy;
    const rk_nvmcam *cam;
    projector(const rk_nvmcam *c, int w, int h)
        : cx(c->center[0]), cy(c->center[1]), cz(c->center[2]), focal(c->focal), ox((float)w / 2),
          oy((float)h / 2), cam(c)
    {
    }
    // (x, y, depth) with the image position even when the depth is 0 (then
    // not finite), as the classification computes it.
    void project(const rk_vertex &p, float *out) const
    {
        const float(*r)[3] = cam->rot;
        float dx = p.x - cx, dy = p.y - cy, dz = p.z - cz;
        float xp = r[0][0] * dx + r[0][1] * dy + r[0][2] * dz;
        float yp = r[1][0] * dx + r[1][1] * dy + r[1][2] * dz;
        float zp = r[2][0] * dx + r[2][1] * dy + r[2][2] * dz;
        out[0] = focal * xp / zp + ox;
        out[1] = focal * yp / zp + oy;
        out[2] = zp;
    }
};

// Splits n items into `parts` ranges whose starts are multiples of 8.
void byte_range(uint32_t n, int parts, int k, uint32_t *first, uint32_t *end)
{
    uint64_t bytes = ((uint64_t)n + 7) / 8;
    uint64_t b0 = bytes * k / parts, b1 = bytes * (k + 1) / parts;
    *first = (uint32_t)std::min<uint64_t>(b0 * 8, n);
    *end = (uint32_t)std::min<uint64_t>(b1 * 8, n);
}

enum vertex_case { VISIBLE, TOO_NEAR, OUTSIDE, HIDDEN };

struct classifier {
    rk_model *m;
    const rk_nvmcam *cam;
    const float *map;
    const unsigned char *rgba;
    int w, h;
    const nvm_reproj_opts *opts;
    const float *proj;  // projected vertices or null
    projector pr;

    // Classifies and treats vertices first .. end − 1, adding to counts and,
    // for dump lines, to out.
    void run(uint32_t first, uint32_t end, nvm_reproj_counts &c, std::string &out) const
    {
        const unsigned flags = opts->flags;
        for (uint32_t i = first; i < end; i++) {
            rk_vertex &p = m->v[i];
            float q[3] = {0, 0, 0};
            int px = 0, py = 0;
            vertex_case vc = classify(p, i, q, &px, &py);
            if (vc != VISIBLE) {
                static const unsigned char grey[] = {0, GREY_NEAR, GREY_OUTSIDE, GREY_HIDDEN};
                if (vc == TOO_NEAR) c.tooNear++;
                else if (vc == OUTSIDE) c.outside++;
                else c.hidden++;
                if (flags & REPROJ_DELETE) rk_bit_set(m->dv, i);
                else if (flags & REPROJ_GRAY) p.r = p.g = p.b = grey[vc];
                continue;
            }
            c.visible++;
            const unsigned char *rgb = rgba + ((size_t)py * w + px) * 4;
            if (flags & REPROJ_RECOLOR) p.r = rgb[0], p.g = rgb[1], p.b = rgb[2];
            if (flags & REPROJ_DUMP) {
                char line[128];
                int n = snprintf(line, sizeof line, "%d %d %d %d %d %d %.3f\n", (int)i, cam->index, rgb[0], rgb[1],
                                 rgb[2], (2 * rgb[0] + 3 * rgb[1] + rgb[2]) / 6, (double)q[2]);
                out.append(line, (size_t)n);
            }
            if (flags & REPROJ_UNDELETE) rk_bit_clear(m->dv, i);
        }
    }

    vertex_case classify(const rk_vertex &p, uint32_t i, float *q, int *px, int *py) const
    {
        if (!finite3(p.x, p.y, p.z)) return OUTSIDE;
        if (proj) std::copy(proj + (size_t)i * 3, proj + (size_t)i * 3 + 3, q);
        else pr.project(p, q);
        if (q[2] <= opts->minDepth) return TOO_NEAR;
        float fx = rintf(q[0]), fy = rintf(q[1]);
        // Compared in double: W and H may not be exact as floats.
        if (!(fx >= 0 && fy >= 0 && (double)fx < w && (double)fy < h)) return OUTSIDE;
        *px = (int)fx, *py = (int)fy;
        float d = map[(size_t)*py * w + *px];
        if (q[2] > d + opts->tolerance || (opts->maxDepth > 0 && q[2] > opts->maxDepth)) return HIDDEN;
        return VISIBLE;
    }
};

// Projects every vertex into a new table of nv · 3 floats on n threads;
// null when the table would pass the budget or cannot be had.
float *project_all(const rk_model *m, const projector &pr, int n)
{
    size_t bytes = (size_t)m->nv * 3 * sizeof(float);
    if (m->nv == 0 || bytes > nvm_reproject_budget) return nullptr;
    float *proj = (float *)orkal_alloc_big(bytes);
    if (!proj) return nullptr;
    run_threads(n, [&](int k) {
        uint64_t first = (uint64_t)m->nv * k / n, end = (uint64_t)m->nv * (k + 1) / n;
        for (uint64_t i = first; i < end; i++) pr.project(m->v[i], proj + i * 3);
    });
    return proj;
}

// The triangles that reach each stripe, in triangle order: stripe s holds
// list[first[s] .. first[s + 1] − 1].
struct stripe_lists {
    std::vector<uint64_t> first;
    uint32_t *list = nullptr;
    ~stripe_lists() { free(list); }
};

// Sorts the triangles into stripes (counting, then placing, each thread
// taking a range of triangles). False when the lists cannot be had.
template <class Corners>
bool sort_into_stripes(uint32_t nf, int h, int n, Corners corners, size_t budget, stripe_lists &sl)
{
    const int stripes = (h + STRIPE - 1) / STRIPE;
    std::vector<uint64_t> at((size_t)n * stripes);  // at[k · stripes + s]: count, then next place
    auto each = [&](int k, auto fn) {
        float c[3][3];
        const float *p[3], *a, *m, *v;
        for (uint64_t f = (uint64_t)nf * k / n, end = (uint64_t)nf * (k + 1) / n; f < end; f++) {
            if (!corners((uint32_t)f, c, p) || !order_corners(p[0], p[1], p[2], &a, &m, &v)) continue;
            int lo, hi;
            row_span(a, v, h, &lo, &hi);
            if (lo > hi) continue;  // wholly below the map
            for (int s = lo / STRIPE; s * STRIPE <= hi; s++) fn((uint32_t)f, s);
        }
    };
    run_threads(n, [&](int k) { each(k, [&](uint32_t, int s) { at[(size_t)k * stripes + s]++; }); });
    sl.first.assign(stripes + 1, 0);
    uint64_t total = 0;
    for (int s = 0; s < stripes; s++) {
        sl.first[s] = total;
        for (int k = 0; k < n; k++) {
            uint64_t count = at[(size_t)k * stripes + s];
            at[(size_t)k * stripes + s] = total;
            total += count;
        }
    }
    sl.first[stripes] = total;
    if (total * sizeof(uint32_t) > budget || !(sl.list = (uint32_t *)orkal_alloc_big(total * sizeof(uint32_t) + 1)))
        return false;
    run_threads(n, [&](int k) { each(k, [&](uint32_t f, int s) { sl.list[at[(size_t)k * stripes + s]++] = f; }); });
    return true;
}

void rasterize(const rk_model *m, const rk_nvmcam *cam, const float *proj, float *map, int w, int h, int n)
{
    projector pr(cam, w, h);
    // The corners of triangle f, projected now or taken from the table.
    auto corners = [&](uint32_t f, float (*c)[3], const float **p) {
        const uint32_t *idx = m->t[f].idx;
        if (idx[0] >= m->nv || idx[1] >= m->nv || idx[2] >= m->nv) return false;
        for (int j = 0; j < 3; j++) {
            if (proj) p[j] = proj + (size_t)idx[j] * 3;
            else pr.project(m->v[idx[j]], c[j]), p[j] = c[j];
        }
        return true;
    };
    const int stripes = (h + STRIPE - 1) / STRIPE;
    stripe_lists sl;
    size_t left = nvm_reproject_budget - (proj ? std::min(nvm_reproject_budget, (size_t)m->nv * 3 * sizeof(float)) : 0);
    const bool sorted = m->nf > 0 && sort_into_stripes(m->nf, h, n, corners, left, sl);
    std::vector<std::vector<raster_note>> notes(n);
    std::atomic<int> next{0};
    run_threads(n, [&](int k) {
        raster_window b{map, w, h, 0, 0, 0, &notes[k]};
        float c[3][3];
        const float *p[3];
        if (!sorted) {
            // Without the lists each thread takes one band of rows and
            // passes over every triangle.
            b.y0 = (int)((int64_t)h * k / n), b.y1 = (int)((int64_t)h * (k + 1) / n);
            std::fill(map + (size_t)b.y0 * w, map + (size_t)b.y1 * w, NVM_DEPTH_NONE);
            for (uint32_t f = 0; f < m->nf; f++)
                if (corners(f, c, p)) b.tri = f, draw_corners(p[0], p[1], p[2], b);
            return;
        }
        // A stripe stays in the cache while its triangles are drawn.
        for (int s; (s = next++) < stripes;) {
            b.y0 = s * STRIPE, b.y1 = std::min(h, b.y0 + STRIPE);
            std::fill(map + (size_t)b.y0 * w, map + (size_t)b.y1 * w, NVM_DEPTH_NONE);
            for (uint64_t i = sl.first[s]; i < sl.first[s + 1]; i++) {
                uint32_t f = sl.list[i];
                corners(f, c, p);
                b.tri = f;
                draw_corners(p[0], p[1], p[2], b);
            }
        }
    });
    // Reports in triangle order, whatever drew them.
    std::vector<raster_note> all;
    for (auto &v : notes) all.insert(all.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
    std::stable_sort(all.begin(), all.end(),
                     [](const raster_note &a, const raster_note &b) { return a.tri != b.tri ? a.tri < b.tri : a.row < b.row; });
    for (const raster_note &note : all) fputs(note.text.c_str(), stdout);
}

nvm_reproj_counts classify_all(rk_model *m, const rk_nvmcam *cam, const float *map, const unsigned char *rgba, int w,
                               int h, const nvm_reproj_opts &opts, const float *proj, int n)
{
    classifier cl{m, cam, map, rgba, w, h, &opts, proj, projector(cam, w, h)};
    std::vector<nvm_reproj_counts> counts(n);
    std::vector<std::string> out(n);
    // Dump lines are written every round so that they never pile up.
    const bool dump = (opts.flags & REPROJ_DUMP) && opts.dump;
    const uint64_t round = dump ? (uint64_t)DUMP_ROUND * n : (uint64_t)m->nv;
    for (uint64_t start = 0; start < m->nv; start += round) {
        uint32_t len = (uint32_t)std::min<uint64_t>(round, m->nv - start);
        run_threads(n, [&](int k) {
            uint32_t first, end;
            byte_range(len, n, k, &first, &end);
            out[k].clear();
            cl.run((uint32_t)start + first, (uint32_t)start + end, counts[k], out[k]);
        });
        if (dump)
            for (const std::string &s : out) fwrite(s.data(), 1, s.size(), opts.dump);
    }
    nvm_reproj_counts total;
    for (const nvm_reproj_counts &c : counts) {
        total.visible += c.visible, total.tooNear += c.tooNear;
        total.outside += c.outside, total.hidden += c.hidden;
    }
    return total;
}

bool png_name(const char *file)
{
    size_t n = strlen(file);
    return n > 4 && strcasecmp(file + n - 4, ".png") == 0 && file[n - 5] != '/';
}

} // namespace

void projv(const rk_model *m, uint32_t i, const rk_nvmcam *cam, float cx, float cy, float cz, float focal, float ox,
           float oy, float *x, float *y, float *z)
{
    const rk_vertex &p = m->v[i];
    const float(*r)[3] = cam->rot;
    float dx = p.x - cx, dy = p.y - cy, dz = p.z - cz;
    float xp = r[0][0] * dx + r[0][1] * dy + r[0][2] * dz;
    float yp = r[1][0] * dx + r[1][1] * dy + r[1][2] * dz;
    float zp = r[2][0] * dx + r[2][1] * dy + r[2][2] * dz;
    *z = zp;
    if (zp == 0) return;
    *x = focal * xp / zp + ox;
    *y = focal * yp / zp + oy;
}

void trtb(const float *top, const float *middle, const float *bottom, float *depthMap, int width, int height)
{
    if (width <= 0 || height <= 0) return;
    if (!finite3(top[0], top[1], top[2]) || !finite3(middle[0], middle[1], middle[2]) ||
        !finite3(bottom[0], bottom[1], bottom[2]))
        return;
    raster_window b{depthMap, width, height, 0, height, 0, nullptr};
    draw_triangle(top, middle, bottom, b);
}

void fillmap(float *depthMap, int width, int, int row, float xl, float xr, float zl, float zr)
{
    if ((xl < 0 && xr < 0) || (xl >= width && xr >= width)) return;
    if (std::isnan(xl) || std::isnan(xr)) return;
    // Clamped before the conversion: a far-off end must not overflow an int.
    double el = rintf(xl), er = rintf(xr);
    int il = (int)std::max(std::min(el, (double)width - 1), 0.0);
    int ir = (int)std::max(std::min(er, (double)width - 1), 0.0);
    float *line = depthMap + (size_t)row * width;
    if (std::fabs(xr - xl) < 1) {
        float d = (zl + zr) / 2;
        if (d < line[il]) line[il] = d;
        return;
    }
    int i = il;
    if (ir < (1 << 24)) {  // column numbers exact as floats
        const __m128 vzl = _mm_set1_ps(zl), vdz = _mm_set1_ps(zr - zl), vxl = _mm_set1_ps(xl),
                     vdx = _mm_set1_ps(xr - xl), lane = _mm_set_ps(3, 2, 1, 0);
        for (; i + 3 <= ir; i += 4) {
            __m128 col = _mm_add_ps(_mm_set1_ps((float)i), lane);
            __m128 d = _mm_add_ps(vzl, _mm_div_ps(_mm_mul_ps(vdz, _mm_sub_ps(col, vxl)), vdx));
            // min(d, old) keeps old unless d is smaller, as the scalar test.
            _mm_storeu_ps(line + i, _mm_min_ps(d, _mm_loadu_ps(line + i)));
        }
    }
    for (; i <= ir; i++) {
        float d = zl + (zr - zl) * (i - xl) / (xr - xl);
        if (d < line[i]) line[i] = d;
    }
}

void nvm_rasterize(const rk_model *m, const rk_nvmcam *cam, float *depthMap, int w, int h, int threads)
{
    if (w <= 0 || h <= 0) return;
    int n = std::min(thread_count(threads), (h + STRIPE - 1) / STRIPE);
    float *proj = m->nf ? project_all(m, projector(cam, w, h), n) : nullptr;
    rasterize(m, cam, proj, depthMap, w, h, n);
    free(proj);
}

nvm_reproj_counts nvm_classify(rk_model *m, const rk_nvmcam *cam, const float *depthMap, const unsigned char *rgba,
                               int w, int h, const nvm_reproj_opts &opts)
{
    int n = thread_count(opts.threads);
    nvm_reproj_counts c = classify_all(m, cam, depthMap, rgba, w, h, opts, nullptr, n);
    m->flags |= MODEL_COLORS;
    return c;
}

void nvm_depth_image(const float *depthMap, int w, int h, float maxDepth, unsigned char *grey)
{
    const size_t count = (size_t)w * h;
    float scale = maxDepth;
    if (maxDepth == 0) {
        scale = 0;
        for (size_t i = 0; i < count; i++)
            if (depthMap[i] < NVM_DEPTH_NONE && depthMap[i] > scale) scale = depthMap[i];
    }
    for (size_t i = 0; i < count; i++) {
        int g = 0;
        if (scale > 0) {
            double s = rint(depthMap[i] * 255.0 / scale);
            g = s >= 255 ? 255 : s > 0 ? (int)s : 0;
        }
        grey[i] = (unsigned char)(255 - g);
    }
}

int nvm_reproject_run(rk_state *st, rk_model *m, const rk_nvmcam *cam, const unsigned char *rgba, int w, int h,
                      const nvm_reproj_opts &opts, const char *saveName, nvm_reproj_counts *counts, int *stale)
{
    *stale = 0;
    if (!(m->flags & MODEL_LOADED)) return orkal_error(st, "Cannot reproject: the model holds no data");
    if (!std::isfinite(cam->focal) || cam->focal == 0)
        return orkal_error(st, "Cannot reproject onto camera %d: focal length %g", cam->index, (double)cam->focal);
    if (w <= 0 || h <= 0)
        return orkal_error(st, "Cannot reproject onto camera %d: its image has no size (%dx%d)", cam->index, w, h);
    if (saveName && !png_name(saveName)) return orkal_error(st, "Depth image name must end in .png: %s", saveName);
    const size_t pixels = (size_t)w * h;
    if (pixels / h != (size_t)w || pixels > nvm_image_limit / sizeof(float))
        return orkal_error(st, "Cannot reproject onto camera %d: a depth map of %dx%d is too large", cam->index, w,
                           h);
    float *map = (float *)orkal_alloc_big(pixels * sizeof(float));
    if (!map) return orkal_error(st, "Cannot reproject onto camera %d: no memory for a %dx%d depth map", cam->index, w, h);

    auto now = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
    double start = now();
    int n = thread_count(opts.threads);
    projector pr(cam, w, h);
    float *proj = m->nf ? project_all(m, pr, n) : nullptr;
    rasterize(m, cam, proj, map, w, h, std::min(n, (h + STRIPE - 1) / STRIPE));
    orkal_debug(st, 2, "Depth map of camera %d: %dx%d, %u triangles\n", cam->index, w, h, m->nf);

    // The depth image is written before any vertex changes, so that a failed
    // write leaves the model as it was.
    if (saveName) {
        unsigned char *grey = (unsigned char *)malloc(pixels);
        int ok = grey != nullptr;
        if (!ok) orkal_error(st, "Cannot write depth image %s: no memory", saveName);
        else {
            nvm_depth_image(map, w, h, opts.maxDepth, grey);
            ok = nvm_write_depth_png(st, saveName, grey, w, h);
        }
        free(grey);
        if (!ok) {
            free(proj);
            free(map);
            return 0;
        }
    }

    double mapped = now();
    nvm_reproj_counts c = classify_all(m, cam, map, rgba, w, h, opts, proj, n);
    m->flags |= MODEL_COLORS;
    free(proj);
    free(map);
    c.mapSeconds = mapped - start, c.classifySeconds = now() - mapped;
    orkal_debug(st, 2, "Depth map %.0f ms, classification %.0f ms on %d threads\n", c.mapSeconds * 1e3,
                c.classifySeconds * 1e3, n);
    if (counts) *counts = c;
    *stale = 1;
    return 1;
}

int nvm_reproject(rk_state *st, rk_model *m, rk_nvmcam *cam, unsigned flags, float tolerance, float minDepth,
                  float maxDepth, const char *saveName, nvm_reproj_counts *counts)
{
    if (!std::isfinite(cam->focal) || cam->focal == 0)
        return orkal_error(st, "Cannot reproject onto camera %d: focal length %g", cam->index, (double)cam->focal);
    if (saveName && !png_name(saveName)) return orkal_error(st, "Depth image name must end in .png: %s", saveName);
    if (!cam->nvm) return orkal_error(st, "Cannot reproject onto camera %d: it belongs to no reconstruction", cam->index);
    // The photo at its true size: the geometry is in its pixels.
    char *path = nvm_image_path(cam->nvm, cam), reason[512];
    nvm_image img;
    if (!nvm_decode_image(path, 0, &img, reason, sizeof reason)) {
        orkal_error(st, "Cannot reproject onto camera %d: no image: %s: %s", cam->index, path, reason);
        free(path);
        return 0;
    }
    free(path);
    if (!(cam->width > 0 && cam->height > 0)) cam->width = (float)img.fullWidth, cam->height = (float)img.fullHeight;

    nvm_reproj_opts opts;
    opts.flags = flags, opts.tolerance = tolerance, opts.minDepth = minDepth, opts.maxDepth = maxDepth;
    opts.dump = (flags & REPROJ_DUMP) ? orkal_answer_open(st, st->camLog) : st->camLog;
    int stale = 0;
    int ok = nvm_reproject_run(st, m, cam, img.pixels, img.width, img.height, opts, saveName, counts, &stale);
    free(img.pixels);
    if (stale) off_relist(st, m);
    if (opts.dump != st->camLog) orkal_answer_close(opts.dump, st->camLog);
    if (st->camLog) fflush(st->camLog);
    return ok;
}

int nvm_write_depth_png(rk_state *st, const char *file, const unsigned char *pixels, int w, int h)
{
    if (!png_name(file)) return orkal_error(st, "Depth image name must end in .png: %s", file);
    if (w <= 0 || h <= 0) return orkal_error(st, "Cannot write depth image %s: no pixels", file);
    // Through the shared writer: the old picture is replaced only once the new
    // one is complete, and keeps its owner, permissions and other links.
    orkal_file out;
    if (!orkal_file_open(&out, file)) return orkal_error(st, "Cannot write depth image %s: %s", file, strerror(out.err));
    FILE *f = orkal_file_stream(&out);
    if (!f) return orkal_error(st, "Cannot write depth image %s: %s", file, strerror(errno));
    png_image png;
    memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = (png_uint_32)w, png.height = (png_uint_32)h;
    png.format = PNG_FORMAT_GRAY;
    errno = 0;
    int ok = png_image_write_to_stdio(&png, f, 0, pixels, (png_int_32)w, nullptr);
    std::string reason = ok ? "" : png.message;
    png_image_free(&png);
    if (ok && (fflush(f) != 0 || ferror(f))) ok = 0, reason = strerror(errno);
    if (fclose(f) != 0 && ok) ok = 0, reason = strerror(errno);
    if (!ok) {
        orkal_file_abort(&out);
        return orkal_error(st, "Cannot write depth image %s: %s", file, reason.c_str());
    }
    if (!orkal_file_commit(&out))
        return orkal_error(st, "Cannot write depth image %s: %s", file, strerror(out.err));
    return 1;
}
