// Selection and deletion in models.
//
// Marking runs on every timer tick of a mouse drag over models of tens of
// millions of vertices, so it is one pass over the vertex array split between
// the cores, each worker writing whole bytes of the marked set. Saving is
// model_save.cpp's.
#include "model/offloader.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/orkal.h"
#include "base/orkal_shift.h"
#include "base/orkal_file.h"
#include "base/orkal_math.h"
#include "model/offloader_formats.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

// ---- marking ----

struct mark_query {
    float m[16];       // modelview, column-major
    float x, y, z;     // centre in eye coordinates
    float r2;          // squared radius
};

bool mark_inside(const mark_query &q, const rk_vertex &v)
{
    // The eye position first, then its distance, as floats.
    float ex = q.m[0] * v.x + q.m[4] * v.y + q.m[8] * v.z + q.m[12];
    float ey = q.m[1] * v.x + q.m[5] * v.y + q.m[9] * v.z + q.m[13];
    float ez = q.m[2] * v.x + q.m[6] * v.y + q.m[10] * v.z + q.m[14];
    float dx = q.x - ex, dy = q.y - ey, dz = q.z - ez;
    return q.r2 >= dx * dx + dy * dy + dz * dz;
}

#if defined(__SSE2__)
// The same test for eight vertices at once, operation for operation, so the
// bits are those of mark_inside. Four vertices load as four rows of x, y, z,
// nx and one transpose turns them into columns.
unsigned mark_eight(const mark_query &q, const rk_vertex *v)
{
    static_assert(sizeof(rk_vertex) == 7 * sizeof(float) && offsetof(rk_vertex, x) == 0);
    const float *f = &v->x;
    unsigned bits = 0;
    for (int half = 0; half < 2; half++, f += 28) {
        __m128 x = _mm_loadu_ps(f), y = _mm_loadu_ps(f + 7), z = _mm_loadu_ps(f + 14), w = _mm_loadu_ps(f + 21);
        _MM_TRANSPOSE4_PS(x, y, z, w);
        __m128 d[3];
        for (int r = 0; r < 3; r++) {
            __m128 e = _mm_mul_ps(_mm_set1_ps(q.m[r]), x);
            e = _mm_add_ps(e, _mm_mul_ps(_mm_set1_ps(q.m[4 + r]), y));
            e = _mm_add_ps(e, _mm_mul_ps(_mm_set1_ps(q.m[8 + r]), z));
            e = _mm_add_ps(e, _mm_set1_ps(q.m[12 + r]));
            d[r] = _mm_sub_ps(_mm_set1_ps(r == 0 ? q.x : r == 1 ? q.y : q.z), e);
        }
        __m128 d2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(d[0], d[0]), _mm_mul_ps(d[1], d[1])), _mm_mul_ps(d[2], d[2]));
        bits |= (unsigned)_mm_movemask_ps(_mm_cmpge_ps(_mm_set1_ps(q.r2), d2)) << (4 * half);
    }
    return bits;
}
#else
unsigned mark_eight(const mark_query &q, const rk_vertex *v)
{
    unsigned bits = 0;
    for (unsigned k = 0; k < 8; k++) bits |= (unsigned)mark_inside(q, v[k]) << k;
    return bits;
}
#endif

// Marks vertices [from, to), from a multiple of 8, assigning whole bytes of
// the set, so workers with disjoint byte ranges never share a byte. Returns
// the number marked.
uint32_t mark_range(const mark_query &q, const rk_vertex *v, unsigned char *mv, uint32_t from, uint32_t to)
{
    uint32_t count = 0;
    uint32_t i = from;
    for (; i + 8 <= to; i += 8) {
        unsigned bits = mark_eight(q, v + i);
        mv[i >> 3] = (unsigned char)bits;
        count += (uint32_t)std::popcount(bits);
    }
    if (i < to) {
        unsigned bits = 0;
        for (unsigned k = 0; i + k < to; k++) bits |= (unsigned)mark_inside(q, v[i + k]) << k;
        mv[i >> 3] = (unsigned char)bits;
        count += (uint32_t)std::popcount(bits);
    }
    return count;
}

// Below this many vertices a second thread costs more than it saves.
constexpr uint32_t MARK_PARALLEL_MIN = 1u << 16;

unsigned mark_workers(uint32_t nv)
{
    if (nv < MARK_PARALLEL_MIN) return 1;
    unsigned n = std::thread::hardware_concurrency();
    return n < 1 ? 1 : n > 8 ? 8 : n;
}

}  // namespace

int off_mark(rk_state *st, rk_model *m, float r, float x, float y, float z)
{
    if (!(m->flags & MODEL_LOADED) || !m->mv) return 0;
    mark_query q;
    memcpy(q.m, m->modelview, sizeof q.m);
    q.x = x, q.y = y, q.z = z;
    q.r2 = r * r;
    // The workers assign every byte that holds a vertex; only the spare byte
    // past a multiple of 8 vertices is left to clear here.
    m->mv[m->nv / 8] = 0;

    // Split on multiples of 8 vertices so that each worker owns its bytes.
    unsigned n = mark_workers(m->nv);
    uint64_t per = ((uint64_t)m->nv / n + 7) & ~(uint64_t)7;
    std::vector<uint32_t> bound(n + 1), counts(n, 0);
    for (unsigned w = 0; w < n; w++) bound[w] = (uint32_t)std::min<uint64_t>(per * w, m->nv);
    bound[n] = m->nv;
    orkal_parallel(n, [&](unsigned w) { counts[w] = mark_range(q, m->v, m->mv, bound[w], bound[w + 1]); });

    uint32_t total = 0;
    for (uint32_t c : counts) total += c;
    orkal_trace(st, stderr, "Marked: %d\n", (int)total);
    orkal_message(st, 0, "Marked: %d", (int)total);
    return (int)total;
}

uint32_t off_select_box(const rk_state *st, rk_model *m, const double a[3], const double b[3])
{
    if (!(m->flags & MODEL_LOADED) || !m->mv) return 0;
    double lo[3], hi[3];
    for (int k = 0; k < 3; k++) lo[k] = std::min(a[k], b[k]), hi[k] = std::max(a[k], b[k]);
    uint32_t inside = 0;
    for (uint32_t i = 0; i < m->nv; i++) {
        if (m->dv && rk_bit(m->dv, i)) continue;
        const float at[3] = {m->v[i].x, m->v[i].y, m->v[i].z};
        double u[3];
        orkal_model_placed_user(st, m, at, u);
        if (u[0] < lo[0] || u[0] > hi[0] || u[1] < lo[1] || u[1] > hi[1] || u[2] < lo[2] || u[2] > hi[2]) continue;
        rk_bit_set(m->mv, i);
        inside++;
    }
    return inside;
}

void off_delete(rk_state *, rk_model *m)
{
    if (!m->mv || !m->dv) return;
    size_t n = rk_bitset_bytes(m->nv);
    for (size_t j = 0; j < n; j++) m->dv[j] |= m->mv[j];
}

void off_undelete_all(rk_state *, rk_model *m)
{
    if (m->dv) memset(m->dv, 0, rk_bitset_bytes(m->nv));
}

uint32_t off_count_bits(const unsigned char *set, uint32_t nv)
{
    if (!set) return 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < nv / 8; i++) n += (uint32_t)std::popcount(set[i]);
    if (nv % 8) n += (uint32_t)std::popcount((unsigned)(set[nv / 8] & ((1u << (nv % 8)) - 1)));
    return n;
}

void off_unmark_all(rk_state *, rk_model *m)
{
    if (m->mv) memset(m->mv, 0, rk_bitset_bytes(m->nv));
}

bool off_triangle_kept(const rk_model *m, const rk_triangle &t)
{
    return !rk_bit(m->dv, t.idx[0]) && !rk_bit(m->dv, t.idx[1]) && !rk_bit(m->dv, t.idx[2]);
}

