// Outlines and picks over what the panes show: the same projection, camera
// and placement the GL layer draws with, a pixel mask for the outline and a
// depth buffer of what is nearest at each pixel, both only as large as the
// outline's (or the pick's) bounding box.
#include "view/render_select.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "base/orkal.h"
#include "base/orkal_math.h"
#include "base/orkal_shift.h"
#include "model/offloader.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace
{

// a * b for column-major 4 x 4 matrices, in double.
void multiply(const double a[16], const double b[16], double out[16])
{
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++) {
            double s = 0;
            for (int k = 0; k < 4; k++) s += a[4 * k + r] * b[4 * c + k];
            out[4 * c + r] = s;
        }
}

void widen(const rk_affine &a, double out[16])
{
    for (int i = 0; i < 16; i++) out[i] = a.m[i];
}

// A rectangle of window pixels, inclusive.
struct PixelBox {
    int x0, y0, x1, y1;
    bool empty() const { return x1 < x0 || y1 < y0; }
    int width() const { return x1 - x0 + 1; }
    int height() const { return y1 - y0 + 1; }
    bool holds(int x, int y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
    size_t at(int x, int y) const { return (size_t)(y - y0) * (size_t)width() + (size_t)(x - x0); }
};

PixelBox pane_box(const rk_state *st, const rk_pane &p)
{
    int top = (int)st->window.winHeight - (p.y + p.height);
    return {p.x, top, p.x + p.width - 1, top + p.height - 1};
}

PixelBox intersect(const PixelBox &a, const PixelBox &b)
{
    return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// Which pixels of `box` the outline covers: between the corners for a
// rectangle, the pixels whose centres lie inside (even-odd) for a free-hand one.
std::vector<uint8_t> outline_mask(const rk_outline &o, const PixelBox &box)
{
    std::vector<uint8_t> in((size_t)box.width() * (size_t)box.height(), 0);
    if (o.box) {
        std::fill(in.begin(), in.end(), 1);
        return in;
    }
    std::vector<float> cross;
    for (int y = box.y0; y <= box.y1; y++) {
        float yc = (float)y + 0.5f;
        cross.clear();
        for (int i = 0; i < o.count; i++) {
            const float *a = o.xy[i], *b = o.xy[(i + 1) % o.count];
            float ay = a[1] + 0.5f, by = b[1] + 0.5f;
            if ((ay <= yc) == (by <= yc)) continue;
            float ax = a[0] + 0.5f, bx = b[0] + 0.5f;
            cross.push_back(ax + (yc - ay) * (bx - ax) / (by - ay));
        }
        std::sort(cross.begin(), cross.end());
        for (size_t k = 0; k + 1 < cross.size(); k += 2) {
            int from = std::max(box.x0, (int)std::ceil(cross[k] - 0.5f));
            int to = std::min(box.x1, (int)std::ceil(cross[k + 1] - 0.5f) - 1);
            for (int x = from; x <= to; x++) in[box.at(x, y)] = 1;
        }
    }
    return in;
}

// The nearest depth at each pixel of a box: the points and, for models drawn
// as faces, the triangles that project into it.
struct DepthBuffer {
    PixelBox box;
    std::vector<float> z;

    explicit DepthBuffer(const PixelBox &b)
        : box(b), z((size_t)b.width() * (size_t)b.height(), std::numeric_limits<float>::infinity())
    {
    }
    void point(int x, int y, float d)
    {
        if (!box.holds(x, y)) return;
        float &at = z[box.at(x, y)];
        if (d < at) at = d;
    }
};

bool draws_faces(const rk_model *m)
{
    return (m->flags & MODEL_FACES) && !(m->flags & MODEL_POINTS) && m->nf > 0;
}

bool deleted(const rk_model *m, uint32_t i)
{
    return m->dv && rk_bit(m->dv, i);
}

// A triangle's depth over the pixels whose centres it covers. In perspective
// the reciprocal of depth is what varies linearly across the screen.
void raster_triangle(DepthBuffer &db, const float x[3], const float y[3], const float d[3], bool perspective)
{
    PixelBox tb{(int)std::floor(std::min({x[0], x[1], x[2]})), (int)std::floor(std::min({y[0], y[1], y[2]})),
                (int)std::floor(std::max({x[0], x[1], x[2]})), (int)std::floor(std::max({y[0], y[1], y[2]}))};
    tb = intersect(tb, db.box);
    if (tb.empty()) return;
    float area = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
    if (area == 0.0f) return;
    float q[3];
    for (int k = 0; k < 3; k++) q[k] = perspective ? 1.0f / d[k] : d[k];
    for (int py = tb.y0; py <= tb.y1; py++) {
        float yc = (float)py + 0.5f;
        for (int px = tb.x0; px <= tb.x1; px++) {
            float xc = (float)px + 0.5f;
            float w0 = ((x[1] - xc) * (y[2] - yc) - (x[2] - xc) * (y[1] - yc)) / area;
            float w1 = ((x[2] - xc) * (y[0] - yc) - (x[0] - xc) * (y[2] - yc)) / area;
            float w2 = 1.0f - w0 - w1;
            if (w0 < 0.0f || w1 < 0.0f || w2 < 0.0f) continue;
            float v = w0 * q[0] + w1 * q[1] + w2 * q[2];
            db.point(px, py, perspective ? 1.0f / v : v);
        }
    }
}

// Where a vertex lies against a box of window pixels, in clip space, before
// any division: left (1), right (2), above (4) or below (8) it, behind the
// eye (16), or 0 when it may project into the box. The box gets a pixel of
// slack on each side; the exact pixel is decided by orkal_project.
struct ClipBox {
    float lx, hx, ly, hy;
};

ClipBox clip_box(const rk_projector &p, const PixelBox &b)
{
    const float hw = 0.5f * p.width, hh = 0.5f * p.height;
    return {((float)(b.x0 - 1) - p.left) / hw - 1.0f, ((float)(b.x1 + 2) - p.left) / hw - 1.0f,
            1.0f - ((float)(b.y1 + 2) - p.top) / hh, 1.0f - ((float)(b.y0 - 1) - p.top) / hh};
}

// The outcodes of vertices from .. to - 1 into out[0 ..]: a loop without
// branches, which the compiler runs several vertices at a time.
void outcodes(const rk_model *m, uint32_t from, uint32_t to, const rk_projector &p, const ClipBox &c, uint8_t *out)
{
    const float(*r)[4] = p.row;
    const float a0 = r[0][0], a1 = r[0][1], a2 = r[0][2], a3 = r[0][3];
    const float b0 = r[1][0], b1 = r[1][1], b2 = r[1][2], b3 = r[1][3];
    const float w0 = r[3][0], w1 = r[3][1], w2 = r[3][2], w3 = r[3][3];
    const rk_vertex *v = m->v + from;
    const uint32_t n = to - from;
    for (uint32_t k = 0; k < n; k++) {
        const float x = v[k].x, y = v[k].y, z = v[k].z;
        const float cx = a0 * x + a1 * y + a2 * z + a3;
        const float cy = b0 * x + b1 * y + b2 * z + b3;
        const float cw = w0 * x + w1 * y + w2 * z + w3;
        out[k] = (uint8_t)((cx < c.lx * cw) | (cx > c.hx * cw) << 1 | (cy < c.ly * cw) << 2 | (cy > c.hy * cw) << 3 |
                           !(cw > 0.0f) << 4);
    }
}

// Whether vertex v may project into the box (its outcode is 0).
bool in_clip_box(const rk_projector &p, const ClipBox &c, const rk_vertex &v)
{
    const float(*r)[4] = p.row;
    const float cx = r[0][0] * v.x + r[0][1] * v.y + r[0][2] * v.z + r[0][3];
    const float cy = r[1][0] * v.x + r[1][1] * v.y + r[1][2] * v.z + r[1][3];
    const float cw = r[3][0] * v.x + r[3][1] * v.y + r[3][2] * v.z + r[3][3];
    return cw > 0.0f && cx >= c.lx * cw && cx <= c.hx * cw && cy >= c.ly * cw && cy <= c.hy * cw;
}

#if defined(__SSE2__)
// The same test for eight vertices at once, one bit each. Four vertices load
// as four rows of x, y, z, nx and one transpose turns them into columns.
unsigned in_clip_box_eight(const rk_projector &p, const ClipBox &c, const rk_vertex *v)
{
    static_assert(sizeof(rk_vertex) == 7 * sizeof(float) && offsetof(rk_vertex, x) == 0);
    const float(*r)[4] = p.row;
    const float *f = &v->x;
    unsigned bits = 0;
    for (int half = 0; half < 2; half++, f += 28) {
        __m128 x = _mm_loadu_ps(f), y = _mm_loadu_ps(f + 7), z = _mm_loadu_ps(f + 14), w = _mm_loadu_ps(f + 21);
        _MM_TRANSPOSE4_PS(x, y, z, w);
        __m128 clip[3];
        const int rows[3] = {0, 1, 3};
        for (int k = 0; k < 3; k++) {
            const float *m = r[rows[k]];
            __m128 e = _mm_mul_ps(_mm_set1_ps(m[0]), x);
            e = _mm_add_ps(e, _mm_mul_ps(_mm_set1_ps(m[1]), y));
            e = _mm_add_ps(e, _mm_mul_ps(_mm_set1_ps(m[2]), z));
            clip[k] = _mm_add_ps(e, _mm_set1_ps(m[3]));
        }
        const __m128 cx = clip[0], cy = clip[1], cw = clip[2];
        __m128 in = _mm_cmpgt_ps(cw, _mm_setzero_ps());
        in = _mm_and_ps(in, _mm_cmpge_ps(cx, _mm_mul_ps(_mm_set1_ps(c.lx), cw)));
        in = _mm_and_ps(in, _mm_cmple_ps(cx, _mm_mul_ps(_mm_set1_ps(c.hx), cw)));
        in = _mm_and_ps(in, _mm_cmpge_ps(cy, _mm_mul_ps(_mm_set1_ps(c.ly), cw)));
        in = _mm_and_ps(in, _mm_cmple_ps(cy, _mm_mul_ps(_mm_set1_ps(c.hy), cw)));
        bits |= (unsigned)_mm_movemask_ps(in) << (4 * half);
    }
    return bits;
}
#else
unsigned in_clip_box_eight(const rk_projector &p, const ClipBox &c, const rk_vertex *v)
{
    unsigned bits = 0;
    for (unsigned k = 0; k < 8; k++) bits |= (unsigned)in_clip_box(p, c, v[k]) << k;
    return bits;
}
#endif

// Calls hit(i) for every vertex from .. to - 1, deleted ones left out, that
// may project into the box, eight vertices tested at once.
template <class Hit>
void scan_box(const rk_model *m, uint32_t from, uint32_t to, const rk_projector &p, const ClipBox &c, Hit &&hit)
{
    uint32_t i = from;
    for (; i + 8 <= to; i += 8) {
        unsigned bits = in_clip_box_eight(p, c, m->v + i);
        for (; bits; bits &= bits - 1) {
            uint32_t j = i + (uint32_t)std::countr_zero(bits);
            if (!deleted(m, j)) hit(j);
        }
    }
    for (; i < to; i++)
        if (in_clip_box(p, c, m->v[i]) && !deleted(m, i)) hit(i);
}

// Every triangle of a model drawn as faces that reaches the box, its deleted
// ones left out as the picture leaves them out. A triangle whose three
// corners lie beyond one side of the box cannot reach it.
void raster_faces(DepthBuffer &db, const rk_model *m, const rk_projector &p)
{
    const ClipBox c = clip_box(p, db.box);
    std::vector<uint8_t> code(m->nv);
    outcodes(m, 0, m->nv, p, c, code.data());
    for (uint32_t t = 0; t < m->nf; t++) {
        const uint32_t *idx = m->t[t].idx;
        if (code[idx[0]] & code[idx[1]] & code[idx[2]]) continue;
        float x[3], y[3], d[3];
        bool ok = true;
        for (int k = 0; k < 3 && ok; k++) {
            const rk_vertex &v = m->v[idx[k]];
            const float at[3] = {v.x, v.y, v.z};
            ok = !deleted(m, idx[k]) && orkal_project(p, at, &x[k], &y[k], &d[k]);
        }
        if (ok) raster_triangle(db, x, y, d, p.depthScale == 0.0f);
    }
}


bool survey_or_caver(int view)
{
    return view == VIEW_PLAN || view == VIEW_PROFILE || view == VIEW_XSECT || view == VIEW_CAVER;
}


}  // namespace

void orkal_projector(const rk_state *st, const rk_pane &pane, const rk_model *m, rk_projector *out)
{
    rk_affine proj, cam;
    orkal_projection_matrix(st, pane.view, &proj);
    orkal_camera_matrix(pane.view, &st->cam, &cam);
    double P[16], C[16], M[16], PC[16], all[16];
    widen(proj, P);
    widen(cam, C);
    widen(orkal_model_matrix(m), M);
    multiply(P, C, PC);
    multiply(PC, M, all);
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) out->row[r][c] = (float)all[4 * c + r];
    out->left = (float)pane.x;
    out->top = (float)((int)st->window.winHeight - (pane.y + pane.height));
    out->width = (float)pane.width;
    out->height = (float)pane.height;
    if (pane.view == VIEW_CAVER) {
        out->depthScale = 0.0f;
        out->footprint = (float)(2.0 * std::tan(orkal_rad(st->view.fov / 2.0)) / std::max(pane.height, 1));
    } else {
        out->depthScale = st->view.views[pane.view].clip;
        out->footprint = 2.0f * st->view.views[pane.view].zoom / (float)std::max(pane.width, 1);
    }
}

int orkal_pane_at(const rk_state *st, int x, int y, rk_pane *out)
{
    rk_pane panes[4];
    int n = orkal_layout(st->view.viewMode, (int)st->window.winWidth, (int)st->window.winHeight, panes);
    for (int i = 0; i < n; i++)
        if (pane_box(st, panes[i]).holds(x, y)) {
            *out = panes[i];
            return i;
        }
    return -1;
}

bool orkal_model_drawn(const rk_model *m)
{
    return (m->flags & MODEL_LOADED) && (m->flags & (MODEL_POINTS | MODEL_FACES | MODEL_EDGES)) && m->v && m->mv;
}

int orkal_select_outline(rk_state *st, const rk_outline &o, int how, uint32_t counts[RK_MAX_MODELS])
{
    if (!o.xy || o.count < (o.box ? 2 : 3)) return orkal_error(st, "An outline needs %d points", o.box ? 2 : 3) - 1;
    rk_pane pane;
    if (orkal_pane_at(st, (int)o.xy[0][0], (int)o.xy[0][1], &pane) < 0 || !survey_or_caver(pane.view))
        return orkal_error(st, "Select in the plan, profile, cross-section or perspective view") - 1;
    PixelBox box{std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), std::numeric_limits<int>::min(),
                 std::numeric_limits<int>::min()};
    for (int i = 0; i < o.count; i++) {
        int x = (int)std::floor(o.xy[i][0]), y = (int)std::floor(o.xy[i][1]);
        box = {std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x), std::max(box.y1, y)};
    }
    box = intersect(box, pane_box(st, pane));
    const uint32_t models = std::min<uint32_t>(st->modelsLoaded, RK_MAX_MODELS);
    if (how == ORKAL_SELECT_SET)
        for (uint32_t k = 0; k < models; k++)
            if (st->models[k].mv) memset(st->models[k].mv, 0, rk_bitset_bytes(st->models[k].nv));
    int found = 0;
    if (!box.empty()) {
        const std::vector<uint8_t> in = outline_mask(o, box);
        const bool seen = !(st->miscFlags & FLAG_SELECT_THROUGH);
        DepthBuffer db(seen ? box : PixelBox{0, 0, -1, -1});
        rk_projector proj[RK_MAX_MODELS];
        for (uint32_t k = 0; k < models; k++) orkal_projector(st, pane, &st->models[k], &proj[k]);
        // Calls at(m, p, i, cell, depth) for each vertex that lands on a pixel of the outline.
        auto each_inside = [&](rk_model *m, const rk_projector &p, auto &&at) {
            scan_box(m, 0, m->nv, p, clip_box(p, box), [&](uint32_t i) {
                const rk_vertex &v = m->v[i];
                const float pos[3] = {v.x, v.y, v.z};
                float x, y, d;
                if (!orkal_project(p, pos, &x, &y, &d)) return;
                int px = (int)std::floor(x), py = (int)std::floor(y);
                if (!box.holds(px, py) || !in[box.at(px, py)]) return;
                at(i, box.at(px, py), d);
            });
        };
        // What is seen needs the nearest depth at every pixel first: two
        // passes over the vertices cost less than keeping every one inside.
        if (seen)
            for (uint32_t k = 0; k < models; k++) {
                rk_model *m = &st->models[k];
                if (!orkal_model_drawn(m)) continue;
                if (draws_faces(m)) raster_faces(db, m, proj[k]);
                each_inside(m, proj[k], [&](uint32_t, size_t cell, float d) {
                    if (d < db.z[cell]) db.z[cell] = d;
                });
            }
        for (uint32_t k = 0; k < models; k++) {
            rk_model *m = &st->models[k];
            if (!orkal_model_drawn(m)) continue;
            const rk_projector &p = proj[k];
            each_inside(m, p, [&](uint32_t i, size_t cell, float d) {
                if (seen && d > db.z[cell] + orkal_seen_tolerance(p, d)) return;
                found++;
                if (how == ORKAL_SELECT_TAKE)
                    rk_bit_clear(m->mv, i);
                else
                    rk_bit_set(m->mv, i);
            });
        }
    }
    for (uint32_t k = 0; k < RK_MAX_MODELS; k++)
        counts[k] = k < models ? off_count_bits(st->models[k].mv, st->models[k].nv) : 0;
    return found;
}

// --- picks ---

namespace
{

// The front-most vertex at a pixel of the pick's box.
struct Cell {
    float depth = std::numeric_limits<float>::infinity();
    float x = 0, y = 0;
    int32_t model = -1;
    uint32_t vertex = 0;
};

void pick_vertices(const rk_model *m, int32_t k, const rk_projector &p, const DepthBuffer &faces, uint32_t from,
                   uint32_t to, std::vector<Cell> &cells)
{
    const PixelBox &box = faces.box;
    scan_box(m, from, to, p, clip_box(p, box), [&](uint32_t i) {
        const rk_vertex &v = m->v[i];
        const float at[3] = {v.x, v.y, v.z};
        float x, y, d;
        if (!orkal_project(p, at, &x, &y, &d)) return;
        int px = (int)std::floor(x), py = (int)std::floor(y);
        if (!box.holds(px, py)) return;
        size_t c = box.at(px, py);
        if (d > faces.z[c] + orkal_seen_tolerance(p, d) || d >= cells[c].depth) return;
        cells[c] = {d, x, y, k, i};
    });
}

}  // namespace

int orkal_pick_at(rk_state *st, int x, int y, rk_pick *out)
{
    rk_pane pane;
    if (orkal_pane_at(st, x, y, &pane) < 0 || !survey_or_caver(pane.view))
        return orkal_error(st, "Pick in the plan, profile, cross-section or perspective view");
    const int R = ORKAL_PICK_PIXELS;
    const PixelBox box = intersect({x - R, y - R, x + R, y + R}, pane_box(st, pane));
    DepthBuffer faces(box);
    std::vector<Cell> cells(faces.z.size());
    const uint32_t models = std::min<uint32_t>(st->modelsLoaded, RK_MAX_MODELS);
    rk_projector proj[RK_MAX_MODELS];
    for (uint32_t k = 0; k < models; k++) {
        orkal_projector(st, pane, &st->models[k], &proj[k]);
        if (orkal_model_drawn(&st->models[k]) && draws_faces(&st->models[k])) raster_faces(faces, &st->models[k], proj[k]);
    }
    for (uint32_t k = 0; k < models; k++) {
        const rk_model *m = &st->models[k];
        if (!orkal_model_drawn(m)) continue;
        // Both cores for a large model, each with its own cells, merged front-most first.
        const unsigned parts = m->nv >= 1000000 ? 2 : 1;
        std::vector<std::vector<Cell>> part(parts, cells);
        orkal_parallel(parts, [&](unsigned w) {
            uint32_t from = (uint32_t)((uint64_t)m->nv * w / parts), to = (uint32_t)((uint64_t)m->nv * (w + 1) / parts);
            pick_vertices(m, (int32_t)k, proj[k], faces, from, to, part[w]);
        });
        for (const std::vector<Cell> &pc : part)
            for (size_t c = 0; c < cells.size(); c++)
                if (pc[c].depth < cells[c].depth) cells[c] = pc[c];
    }
    const float cx = (float)x + 0.5f, cy = (float)y + 0.5f;
    const Cell *best = nullptr;
    float bestDistance = (float)R + 0.5f;
    for (const Cell &c : cells) {
        if (c.model < 0) continue;
        float dist = std::hypot(c.x - cx, c.y - cy);
        if (dist < bestDistance || (best && dist == bestDistance && c.depth < best->depth)) {
            best = &c;
            bestDistance = dist;
        }
    }
    if (!best) return orkal_error(st, "Nothing drawn within %d pixels of %d %d", R, x, y);
    const rk_model *m = &st->models[best->model];
    const rk_vertex &v = m->v[best->vertex];
    const float at[3] = {v.x, v.y, v.z};
    out->model = best->model;
    out->vertex = best->vertex;
    orkal_model_placed_user(st, m, at, out->user);
    orkal_point_to_local(st, out->user, out->scene);
    out->decimals = orkal_model_decimals(m);
    return 1;
}
