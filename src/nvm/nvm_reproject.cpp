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
// fits in the budget (tuning.reprojectBudget), and the stripe lists are kept when they fit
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

namespace {

constexpr int STRIPE = 64;                          // rows per stripe of the depth map
constexpr uint32_t DUMP_ROUND = 1u << 16;           // vertices per thread between dump writes
const unsigned char GREY_NEAR = 64, GREY_OUTSIDE = 128, GREY_HIDDEN = 192;

// Threads asked for, else the tuned count, else one per core.
int thread_count(int asked, int tuned)
{
    int n = asked > 0 ? asked : tuned;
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
    float cx, cy, cz, focal, ox, oy, k;
    const rk_nvmcam *cam;
    projector(const rk_nvmcam *c, int w, int h)
        : cx(c->center[0]), cy(c->center[1]), cz(c->center[2]), focal(c->focal), ox((float)w / 2),
          oy((float)h / 2), k(c->radial), cam(c)
    {
    }
    // (x, y, depth) with the image position even when the depth is 0 (then
    // not finite), as the classification computes it. With distortion, a
    // point where the lens folds back (nvm_lens.h) gets no position (NaN),
    // so it counts as outside the photo and its triangles are not drawn.
    void project(const rk_vertex &p, float *out) const
    {
        const float(*r)[3] = cam->rot;
        float dx = p.x - cx, dy = p.y - cy, dz = p.z - cz;
        float xp = r[0][0] * dx + r[0][1] * dy + r[0][2] * dz;
        float yp = r[1][0] * dx + r[1][1] * dy + r[1][2] * dz;
        float zp = r[2][0] * dx + r[2][1] * dy + r[2][2] * dz;
        out[2] = zp;
        if (k == 0) {
            out[0] = focal * xp / zp + ox;
            out[1] = focal * yp / zp + oy;
            return;
        }
        const float u = xp / zp, v = yp / zp, r2 = u * u + v * v;
        if (!(3 * k * r2 < 1)) {
            out[0] = out[1] = NAN;
            return;
        }
        const float s = 1 - k * r2;
        out[0] = focal * u * s + ox;
        out[1] = focal * v * s + oy;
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

// The depth the vertex's own surface can have in the map: the map samples
// whole pixels, and a vertex lies up to half a pixel from the sample it
// rounds to. On a surface seen at a slant the surface at that sample is
// nearer than the vertex by the depth slope times that distance, which grows
// with depth and obliqueness (metres at the far end of a passage), so no
// fixed tolerance fits. The farthest of the four samples around the exact
// position is where the vertex's own surface reaches the map unless
// something nearer covers all four; the slack absorbs the depth's linear
// interpolation across the pixel.
float surface_depth(const float *map, int w, int h, float x, float y)
{
    int x0 = std::clamp((int)floorf(x), 0, w - 1), y0 = std::clamp((int)floorf(y), 0, h - 1);
    int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
    const float *r0 = map + (size_t)y0 * w, *r1 = map + (size_t)y1 * w;
    return std::max(std::max(r0[x0], r0[x1]), std::max(r1[x0], r1[x1]));
}

// Classifies a projected vertex q = (x, y, depth); the pixel it rounds to in
// *px, *py when inside.
vertex_case classify_projected(const float *q, const float *map, int w, int h, const nvm_reproj_opts &opts, int *px,
                               int *py)
{
    if (q[2] <= opts.minDepth) return TOO_NEAR;
    float fx = rintf(q[0]), fy = rintf(q[1]);
    // Compared in double: W and H may not be exact as floats.
    if (!(fx >= 0 && fy >= 0 && (double)fx < w && (double)fy < h)) return OUTSIDE;
    *px = (int)fx, *py = (int)fy;
    if (opts.maxDepth > 0 && q[2] > opts.maxDepth) return HIDDEN;
    if (opts.surface) {
        float d = surface_depth(map, w, h, q[0], q[1]);
        return q[2] > d * (1 + NVM_DEPTH_SLACK) + opts.tolerance ? HIDDEN : VISIBLE;
    }
    return q[2] > map[(size_t)*py * w + *px] + opts.tolerance ? HIDDEN : VISIBLE;
}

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
        return classify_projected(q, map, w, h, *opts, px, py);
    }
};

// Projects every vertex into a table of nv · 3 floats on n threads: into
// `reuse` when given (a table an earlier camera had), else a new one; null
// when the table would pass the budget or cannot be had.
float *project_all(const rk_model *m, const projector &pr, int n, size_t budget, float *reuse = nullptr)
{
    size_t bytes = (size_t)m->nv * 3 * sizeof(float);
    if (m->nv == 0 || bytes > budget) return nullptr;
    float *proj = reuse ? reuse : (float *)orkal_alloc_big(bytes);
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
    // at[k · row + s]: thread k's count for stripe s, then its next place.
    // Each thread's row starts on a cache line of its own, with a line to
    // spare: threads writing counters in one line slow each other down
    // several times over.
    const size_t row = ((size_t)stripes + 7) / 8 * 8 + 8;
    std::vector<uint64_t> at((size_t)n * row);
    auto each = [&](int k, auto fn) {
        float c[3][3];
        const float *p[3] = {}, *a, *m, *v;
        for (uint64_t f = (uint64_t)nf * k / n, end = (uint64_t)nf * (k + 1) / n; f < end; f++) {
            if (!corners((uint32_t)f, c, p) || !order_corners(p[0], p[1], p[2], &a, &m, &v)) continue;
            int lo, hi;
            row_span(a, v, h, &lo, &hi);
            if (lo > hi) continue;  // wholly below the map
            for (int s = lo / STRIPE; s * STRIPE <= hi; s++) fn((uint32_t)f, s);
        }
    };
    run_threads(n, [&](int k) { each(k, [&](uint32_t, int s) { at[k * row + s]++; }); });
    sl.first.assign(stripes + 1, 0);
    uint64_t total = 0;
    for (int s = 0; s < stripes; s++) {
        sl.first[s] = total;
        for (int k = 0; k < n; k++) {
            uint64_t count = at[(size_t)k * row + s];
            at[(size_t)k * row + s] = total;
            total += count;
        }
    }
    sl.first[stripes] = total;
    if (total * sizeof(uint32_t) > budget || !(sl.list = (uint32_t *)orkal_alloc_big(total * sizeof(uint32_t) + 1)))
        return false;
    run_threads(n, [&](int k) { each(k, [&](uint32_t f, int s) { sl.list[at[k * row + s]++] = f; }); });
    return true;
}

// `budget` is the one project_all had: the stripe lists get what the table
// left of it.
void rasterize(const rk_model *m, const rk_nvmcam *cam, const float *proj, float *map, int w, int h, int n,
               size_t budget)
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
    size_t left = budget - (proj ? std::min(budget, (size_t)m->nv * 3 * sizeof(float)) : 0);
    const bool sorted = m->nf > 0 && sort_into_stripes(m->nf, h, n, corners, left, sl);
    std::vector<std::vector<raster_note>> notes(n);
    std::atomic<int> next{0};
    run_threads(n, [&](int k) {
        raster_window b{map, w, h, 0, 0, 0, &notes[k]};
        float c[3][3];
        const float *p[3] = {};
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
            nvm_reproj_counts mine;  // apart from the other threads' counts, as in sort_into_stripes
            cl.run((uint32_t)start + first, (uint32_t)start + end, mine, out[k]);
            counts[k].visible += mine.visible, counts[k].tooNear += mine.tooNear;
            counts[k].outside += mine.outside, counts[k].hidden += mine.hidden;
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

// Only a recolouring or greying gives the model colours of its own; deleting
// or bringing points back leaves a model coloured by height as it was.
void mark_coloured(rk_model *m, unsigned flags)
{
    if (flags & (REPROJ_RECOLOR | REPROJ_GRAY)) m->flags |= MODEL_COLORS;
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

void nvm_rasterize(const rk_model *m, const rk_nvmcam *cam, float *depthMap, int w, int h, int threads,
                   size_t budget)
{
    if (w <= 0 || h <= 0) return;
    int n = std::min(thread_count(threads, 0), (h + STRIPE - 1) / STRIPE);
    float *proj = m->nf ? project_all(m, projector(cam, w, h), n, budget) : nullptr;
    rasterize(m, cam, proj, depthMap, w, h, n, budget);
    free(proj);
}

nvm_reproj_counts nvm_classify(rk_model *m, const rk_nvmcam *cam, const float *depthMap, const unsigned char *rgba,
                               int w, int h, const nvm_reproj_opts &opts)
{
    int n = thread_count(opts.threads, 0);
    nvm_reproj_counts c = classify_all(m, cam, depthMap, rgba, w, h, opts, nullptr, n);
    mark_coloured(m, opts.flags);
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
    if (pixels / h != (size_t)w || pixels > st->tuning.imageLimit / sizeof(float))
        return orkal_error(st, "Cannot reproject onto camera %d: a depth map of %dx%d is too large", cam->index, w,
                           h);
    float *map = (float *)orkal_alloc_big(pixels * sizeof(float));
    if (!map) return orkal_error(st, "Cannot reproject onto camera %d: no memory for a %dx%d depth map", cam->index, w, h);

    auto now = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
    double start = now();
    int n = thread_count(opts.threads, st->tuning.reprojectThreads);
    const size_t budget = st->tuning.reprojectBudget;
    projector pr(cam, w, h);
    float *proj = m->nf ? project_all(m, pr, n, budget) : nullptr;
    rasterize(m, cam, proj, map, w, h, std::min(n, (h + STRIPE - 1) / STRIPE), budget);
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
    mark_coloured(m, opts.flags);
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
    if (!nvm_decode_image(path, 0, st->tuning.imageLimit, &img, reason, sizeof reason)) {
        orkal_error(st, "Cannot reproject onto camera %d: no image: %s: %s", cam->index, path, reason);
        free(path);
        return 0;
    }
    free(path);
    if (!(cam->width > 0 && cam->height > 0)) cam->width = (float)img.fullWidth, cam->height = (float)img.fullHeight;

    nvm_reproj_opts opts;
    opts.flags = flags, opts.tolerance = tolerance, opts.minDepth = minDepth, opts.maxDepth = maxDepth;
    opts.dump = (flags & REPROJ_DUMP) ? orkal_answer_open(st, st->camLog) : st->camLog;
    opts.surface = true;  // the one-sample test loses most of a slanted wall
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

// --- every camera at once ---
//
// Each camera in turn: its photo decoded at full size, its depth map drawn
// and its vertices classified by the same code as one camera's reprojection,
// with the surface test. A vertex remembers the few best views that saw it
// (ranked by how many photo pixels fall on a unit of its surface there: the
// cosine between its normal and the ray over the squared depth) and at the
// end takes their colours blended by those weights, so that neighbouring
// vertices seen best by different photos still agree and no seam shows.
// Only one photo and one depth map are held at a time.
namespace {

constexpr int ALL_VIEWS = 3;  // views blended per vertex

struct view_slot {
    float weight;  // 0: empty
    float depth;
    int camera;
    unsigned char rgb[3];
};

struct vertex_views {
    view_slot best[ALL_VIEWS];
    unsigned char nearest;  // best reason not to be seen so far: TOO_NEAR, OUTSIDE or HIDDEN
};

// Keeps the ALL_VIEWS heaviest views, heaviest first.
void keep_view(vertex_views &vv, const view_slot &s)
{
    int at = ALL_VIEWS;
    while (at > 0 && vv.best[at - 1].weight < s.weight) at--;
    if (at == ALL_VIEWS) return;
    for (int k = ALL_VIEWS - 1; k > at; k--) vv.best[k] = vv.best[k - 1];
    vv.best[at] = s;
}

// How well a camera sees a vertex at depth zp: photo pixels per unit of
// surface, up to a constant. Without normals only the distance counts.
float view_weight(const rk_vertex &p, const rk_nvmcam *cam, float zp, bool normals)
{
    float w = 1 / std::max(zp * zp, 1e-12f);  // finite however near the camera stands
    if (!normals) return w;
    float dx = p.x - cam->center[0], dy = p.y - cam->center[1], dz = p.z - cam->center[2];
    float len = sqrtf(dx * dx + dy * dy + dz * dz), nl = sqrtf(p.nx * p.nx + p.ny * p.ny + p.nz * p.nz);
    if (!(len > 0 && nl > 0)) return w;
    // Either side of the surface: a cave is seen from inside.
    float c = std::fabs(p.nx * dx + p.ny * dy + p.nz * dz) / (len * nl);
    return w * std::max(c, 0.02f);
}

// Which reason for not being seen wins when cameras disagree: hidden says
// most (a camera looked that way), then too near, then outside.
int unseen_rank(int vc) { return vc == HIDDEN ? 3 : vc == TOO_NEAR ? 2 : vc == OUTSIDE ? 1 : 0; }

void gather_camera(const rk_model *m, const rk_nvmcam *cam, const float *map, const float *proj,
                   const unsigned char *rgba, int w, int h, const nvm_reproj_opts &opts, vertex_views *views, int n)
{
    projector pr(cam, w, h);
    const bool normals = (m->flags & (MODEL_NORMALS | MODEL_LIGHT_NORMALS)) != 0;
    run_threads(n, [&](int k) {
        uint64_t first = (uint64_t)m->nv * k / n, end = (uint64_t)m->nv * (k + 1) / n;
        for (uint64_t i = first; i < end; i++) {
            const rk_vertex &p = m->v[i];
            vertex_views &vv = views[i];
            float q[3];
            int px = 0, py = 0;
            int vc = OUTSIDE;
            if (finite3(p.x, p.y, p.z)) {
                if (proj) std::copy(proj + i * 3, proj + i * 3 + 3, q);
                else pr.project(p, q);
                vc = classify_projected(q, map, w, h, opts, &px, &py);
            }
            if (vc != VISIBLE) {
                if (unseen_rank(vc) > unseen_rank(vv.nearest)) vv.nearest = (unsigned char)vc;
                continue;
            }
            const unsigned char *rgb = rgba + ((size_t)py * w + px) * 4;
            keep_view(vv, {view_weight(p, cam, q[2], normals), q[2], cam->index, {rgb[0], rgb[1], rgb[2]}});
        }
    });
}

// The blended colour of a seen vertex.
void blend(const vertex_views &vv, unsigned char *rgb)
{
    double sum[3] = {0, 0, 0}, total = 0;
    for (const view_slot &s : vv.best) {
        if (s.weight <= 0) break;
        for (int c = 0; c < 3; c++) sum[c] += s.weight * s.rgb[c];
        total += s.weight;
    }
    for (int c = 0; c < 3; c++) rgb[c] = (unsigned char)std::clamp(lrint(sum[c] / total), 0l, 255l);
}

nvm_all_counts apply_views(rk_model *m, const vertex_views *views, const nvm_reproj_opts &opts)
{
    static const unsigned char grey[] = {0, GREY_NEAR, GREY_OUTSIDE, GREY_HIDDEN};
    nvm_all_counts c;
    std::string out;
    const unsigned flags = opts.flags;
    for (uint32_t i = 0; i < m->nv; i++) {
        rk_vertex &p = m->v[i];
        const vertex_views &vv = views[i];
        if (vv.best[0].weight <= 0) {
            c.unseen++;
            if (flags & REPROJ_DELETE) rk_bit_set(m->dv, i);
            else if (flags & REPROJ_GRAY) p.r = p.g = p.b = grey[vv.nearest ? vv.nearest : (unsigned char)OUTSIDE];
            continue;
        }
        c.seen++;
        unsigned char rgb[3];
        blend(vv, rgb);
        if (flags & REPROJ_RECOLOR) p.r = rgb[0], p.g = rgb[1], p.b = rgb[2];
        if ((flags & REPROJ_DUMP) && opts.dump) {
            char line[128];
            int len = snprintf(line, sizeof line, "%d %d %d %d %d %d %.3f\n", (int)i, vv.best[0].camera, rgb[0], rgb[1],
                               rgb[2], (2 * rgb[0] + 3 * rgb[1] + rgb[2]) / 6, (double)vv.best[0].depth);
            out.append(line, (size_t)len);
            if (out.size() > ((size_t)1 << 20)) fwrite(out.data(), 1, out.size(), opts.dump), out.clear();
        }
        if (flags & REPROJ_UNDELETE) rk_bit_clear(m->dv, i);
    }
    if (!out.empty()) fwrite(out.data(), 1, out.size(), opts.dump);
    mark_coloured(m, flags);
    return c;
}

double seconds_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

int nvm_reproject_all(rk_state *st, rk_model *m, const nvm_reproj_opts &given, nvm_all_counts *counts)
{
    rk_nvm *nvm = m->nvm;
    if (!(m->flags & MODEL_LOADED)) return orkal_error(st, "Cannot reproject: the model holds no data");
    if (!nvm || nvm->n_cams <= 0) return orkal_error(st, "Cannot reproject: the model has no reconstruction");
    nvm_reproj_opts opts = given;
    opts.surface = true;
    vertex_views *views = (vertex_views *)calloc(m->nv ? m->nv : 1, sizeof(vertex_views));
    if (!views) return orkal_error(st, "Cannot reproject: no memory for %u vertices' views", m->nv);
    const int n = thread_count(opts.threads, st->tuning.reprojectThreads);
    const size_t budget = st->tuning.reprojectBudget;
    float *map = nullptr, *proj = nullptr;
    size_t mapPixels = 0;
    nvm_all_counts c;
    std::string firstFailure;
    double lastNote = seconds_now();
    for (int k = 0; k < nvm->n_cams; k++) {
        rk_nvmcam *cam = &nvm->cams[k];
        if (seconds_now() - lastNote >= 1) {
            fprintf(stderr, "Reprojecting onto all cameras: camera %d of %d\n", k + 1, nvm->n_cams);
            lastNote = seconds_now();
        }
        char *path = nvm_image_path(nvm, cam), reason[512];
        nvm_image img;
        std::string why;
        if (!std::isfinite(cam->focal) || cam->focal == 0) why = "focal length 0";
        else if (!nvm_decode_image(path, 0, st->tuning.imageLimit, &img, reason, sizeof reason))
            why = std::string(path) + ": " + reason;
        free(path);
        const size_t pixels = why.empty() ? (size_t)img.width * img.height : 0;
        if (why.empty() && pixels > mapPixels) {
            free(map);
            mapPixels = 0;
            if (pixels > st->tuning.imageLimit / sizeof(float) ||
                !(map = (float *)orkal_alloc_big(pixels * sizeof(float))))
                why = "no memory for its depth map";
            else mapPixels = pixels;
        }
        if (!why.empty()) {
            if (firstFailure.empty()) firstFailure = "camera " + std::to_string(cam->index) + ": " + why;
            orkal_debug(st, 1, "All cameras: camera %d skipped: %s\n", cam->index, why.c_str());
            c.skipped++;
            if (pixels) free(img.pixels);
            continue;
        }
        if (!(cam->width > 0 && cam->height > 0)) cam->width = (float)img.fullWidth, cam->height = (float)img.fullHeight;
        projector pr(cam, img.width, img.height);
        // One table serves every camera: a new one each time leaves the
        // heap in pieces that it does not give back.
        if (m->nf) {
            float *next = project_all(m, pr, n, budget, proj);
            if (!next) free(proj);
            proj = next;
        }
        rasterize(m, cam, proj, map, img.width, img.height, std::min(n, (img.height + STRIPE - 1) / STRIPE), budget);
        gather_camera(m, cam, map, proj, img.pixels, img.width, img.height, opts, views, n);
        free(img.pixels);
        c.cameras++;
    }
    free(proj);
    free(map);
    if (c.cameras == 0) {
        free(views);
        return orkal_error(st, "Cannot reproject: no camera has a usable photo (%s)", firstFailure.c_str());
    }
    nvm_all_counts applied = apply_views(m, views, opts);
    free(views);
    c.seen = applied.seen, c.unseen = applied.unseen;
    if (c.skipped)
        fprintf(stderr, "Reprojecting onto all cameras: %u of %d cameras skipped (first: %s)\n", c.skipped,
                nvm->n_cams, firstFailure.c_str());
    orkal_debug(st, 1, "Reprojected onto %u cameras: %u vertices seen, %u not\n", c.cameras, c.seen, c.unseen);
    if (counts) *counts = c;
    return 1;
}
