// What a model's display list holds, decided without GL: which vertices or
// triangles survive decimation and deletion, the colour each gets, and the
// points of a fitted plane's patch. off_list_walk feeds them, in list order,
// to a sink: off_relist's sink compiles them into a GL list, tests record them.
//
// A sink provides
//   void color(uint8_t r, uint8_t g, uint8_t b);
//   void normal(float x, float y, float z);
//   void vertex(float x, float y, float z);
//   void begin(off_prim p);  void end();
// and is called inline, so the walk costs no more than the GL calls it makes.
#pragma once

#include <algorithm>
#include <cmath>

#include "base/common.h"
#include "model/survey.h"

// Decimation draws: a linear congruential generator with values 0..32767.
// Restarted from the seed at every build, it gives the same subset each time.
struct off_rng {
    uint32_t next;
};

inline void off_srand(off_rng *g, uint32_t seed)
{
    g->next = seed;
}

inline int off_rand(off_rng *g)
{
    g->next = g->next * 1103515245u + 12345u;
    return (int)((g->next >> 16) & 32767);
}

constexpr int OFF_DEC_MASK = 0xffff;
constexpr int OFF_PLANE_POINTS = 1000;

// 2^(16 - level): 65536 at level 0, 32768 at level 1, 1 at level 16 (and
// beyond, so a level past the range cannot shift by a negative amount).
inline int off_dec_threshold(uint32_t level)
{
    return 1 << (16 - (level > 16 ? 16 : level));
}

enum off_prim { OFF_PRIM_POINTS, OFF_PRIM_TRIANGLES, OFF_PRIM_LINES };

// The height ramp, step k of 0..255: blue at the lowest point, stone grey
// half way, warm orange at the top.
inline void off_ramp(int k, uint8_t rgb[3])
{
    static const float stops[3][3] = {{40, 80, 190}, {170, 165, 150}, {235, 135, 55}};
    const float t = (float)k / 127.5f;
    const int s = t < 1 ? 0 : 1;
    const float u = t - (float)s;
    for (int c = 0; c < 3; c++) rgb[c] = (uint8_t)lrintf(stops[s][c] + (stops[s + 1][c] - stops[s][c]) * u);
}

// The ramp's step for height y between low and high (all one step, the
// middle, when they do not span a height).
inline int off_ramp_step(float y, float low, float high)
{
    if (!(high > low)) return 128;
    const float f = (y - low) * (255.0f / (high - low));
    return f >= 255 ? 255 : f > 0 ? (int)f : 0;
}

// Vertex i's list colour: yellow while marked, else the colour of the LAS
// attribute it is coloured by, else as the model is coloured (rk_model_color).
template <class Sink> inline void off_list_color(const rk_model *m, uint32_t i, Sink &out)
{
    const rk_vertex &v = m->v[i];
    if (rk_bit(m->mv, i)) {
        out.color(255, 255, 0);
    } else if (const uint8_t *c = m->source.shown) {
        out.color(c[3 * (size_t)i], c[3 * (size_t)i + 1], c[3 * (size_t)i + 2]);
    } else if (m->color.mode == RK_COLOR_UNIFORM) {
        out.color(m->color.rgb[0], m->color.rgb[1], m->color.rgb[2]);
    } else if (m->color.mode == RK_COLOR_HEIGHT && (m->flags & MODEL_COLORS)) {
        uint8_t rgb[3];
        off_ramp(off_ramp_step(v.y, m->color.low, m->color.high), rgb);
        out.color(rgb[0], rgb[1], rgb[2]);
    } else {
        out.color(v.r, v.g, v.b);
    }
}

// The blue patch of points spread over the fitted plane: 1000 points from
// seed 0 within planeSize of planeCenter along the two in-plane axes.
template <class Sink> void off_list_plane(const rk_model *m, Sink &out)
{
    float **a = m->planeAxes;
    off_rng g;
    off_srand(&g, 0);
    out.begin(OFF_PRIM_POINTS);
    out.color(0, 0, 255);
    for (int k = 0; k < OFF_PLANE_POINTS; k++) {
        float u = 2.0f * (float)off_rand(&g) / 32767.0f - 1.0f;
        float w = 2.0f * (float)off_rand(&g) / 32767.0f - 1.0f;
        u *= m->planeSize;
        w *= m->planeSize;
        out.vertex(m->planeCenter[0] + u * a[0][2] + w * a[0][1],
                   m->planeCenter[1] + u * a[1][2] + w * a[1][1],
                   m->planeCenter[2] + u * a[2][2] + w * a[2][1]);
    }
    out.end();
}

// Jumps the generator n draws ahead at once (the steps of the linear
// congruential map composed by squaring), so a piece of a list starts where
// the walk of the whole list would be.
inline void off_rng_skip(off_rng *g, uint64_t n)
{
    uint32_t mul = 1, add = 0, curMul = 1103515245u, curAdd = 12345u;
    for (; n; n >>= 1) {
        if (n & 1) {
            mul *= curMul;
            add = add * curMul + curAdd;
        }
        curAdd = (curMul + 1) * curAdd;
        curMul *= curMul;
    }
    g->next = mul * g->next + add;
}

// Whether a survey model shows its walls: drawn as faces or as edges.
inline bool off_survey_walls(const rk_model *m)
{
    return (m->flags & (MODEL_FACES | MODEL_EDGES)) != 0;
}

// The elements a list walks: vertices in point mode, triangles in face or
// edge mode, none otherwise. A survey walks its legs in every mode but
// none, then its wall triangles as faces or edges.
inline uint32_t off_list_count(const rk_model *m)
{
    if (m->survey) {
        if (!(m->flags & (MODEL_POINTS | MODEL_FACES | MODEL_EDGES))) return 0;
        return (uint32_t)m->survey->legs.size() + (off_survey_walls(m) ? m->nf : 0);
    }
    if (m->flags & MODEL_POINTS) return m->nv;
    if (m->flags & (MODEL_FACES | MODEL_EDGES)) return m->nf;
    return 0;
}

// Legs [first, last) of a survey as lines in their colours (those of a kind
// not shown, and those with a deleted end, left out), then wall triangles
// [first, last) - legs. Decimation does not thin a survey: a leg left out
// would break the centreline.
template <class Sink> void off_list_survey(const rk_model *m, uint32_t first, uint32_t last, Sink &out)
{
    const rk_survey &s = *m->survey;
    const uint32_t legs = (uint32_t)s.legs.size();
    if (first < legs) {
        // Legs keep their colours whatever the light.
        if constexpr (requires { out.unlit(true); }) out.unlit(true);
        out.begin(OFF_PRIM_LINES);
        for (uint32_t i = first; i < last && i < legs; i++) {
            const survey_leg &l = s.legs[i];
            if (!survey_leg_shown(s, l) || rk_bit(m->dv, l.from) || rk_bit(m->dv, l.to)) continue;
            uint8_t c[3];
            survey_leg_colour(s, i, c);
            out.color(c[0], c[1], c[2]);
            out.vertex(m->v[l.from].x, m->v[l.from].y, m->v[l.from].z);
            out.vertex(m->v[l.to].x, m->v[l.to].y, m->v[l.to].z);
        }
        out.end();
        if constexpr (requires { out.unlit(false); }) out.unlit(false);
    }
    if (last <= legs) return;
    out.begin(OFF_PRIM_TRIANGLES);
    for (uint32_t f = std::max(first, legs) - legs; f < last - legs; f++) {
        const uint32_t *idx = m->t[f].idx;
        if (rk_bit(m->dv, idx[0]) || rk_bit(m->dv, idx[1]) || rk_bit(m->dv, idx[2])) continue;
        for (int k = 0; k < 3; k++) {
            const rk_vertex &p = m->v[idx[k]];
            out.normal(p.nx, p.ny, p.nz);
            off_list_color(m, idx[k], out);
            out.vertex(p.x, p.y, p.z);
        }
    }
    out.end();
}

// One piece of a list: elements [first, last) of the arrays thinned at
// decimation level `dec` (the same draws as the whole walk), opened with the
// list's red when `head` and closed with the plane patch when `tail`.
// Pieces [0, a), [a, b), ... [z, count) together hold exactly what the whole
// list holds, in the same order, each in its own primitive.
template <class Sink>
void off_list_walk_part(const rk_model *m, uint32_t dec, uint32_t first, uint32_t last, bool head, bool tail,
                        Sink &out)
{
    if (head) out.color(255, 0, 0);
    if (m->survey) {
        off_list_survey(m, first, last, out);
        return;
    }
    off_rng g;
    off_srand(&g, m->decSeed);
    const bool thin = dec != 0;
    const int threshold = off_dec_threshold(dec);
    if (thin) off_rng_skip(&g, first);

    if (m->flags & MODEL_POINTS) {
        out.begin(OFF_PRIM_POINTS);
        for (uint32_t i = first; i < last; i++) {
            if (thin && (off_rand(&g) & OFF_DEC_MASK) > threshold) continue;
            if (rk_bit(m->dv, i)) continue;
            off_list_color(m, i, out);
            out.vertex(m->v[i].x, m->v[i].y, m->v[i].z);
        }
        out.end();
    } else if (m->flags & (MODEL_FACES | MODEL_EDGES)) {
        out.begin(OFF_PRIM_TRIANGLES);
        for (uint32_t f = first; f < last; f++) {
            if (thin && (off_rand(&g) & OFF_DEC_MASK) > threshold) continue;
            const uint32_t *idx = m->t[f].idx;
            if (rk_bit(m->dv, idx[0]) || rk_bit(m->dv, idx[1]) || rk_bit(m->dv, idx[2])) continue;
            for (int k = 0; k < 3; k++) {
                const rk_vertex &p = m->v[idx[k]];
                out.normal(p.nx, p.ny, p.nz);
                off_list_color(m, idx[k], out);
                out.vertex(p.x, p.y, p.z);
            }
        }
        out.end();
    }
    if (tail && m->planeAxes) {
        // Sinks that draw may keep the patch out of the light.
        if constexpr (requires { out.unlit(true); }) out.unlit(true);
        off_list_plane(m, out);
        if constexpr (requires { out.unlit(false); }) out.unlit(false);
    }
}

// Walks the list of a loaded model (mv and dv present): red first, then the
// points (MODEL_POINTS) or the triangles (MODEL_FACES or MODEL_EDGES) that
// survive, then the plane patch when a plane was fitted. The random number is
// drawn before the deletion test, so deleting never changes which of the
// other elements survive.
template <class Sink> void off_list_walk(const rk_model *m, Sink &out)
{
    off_list_walk_part(m, m->decRate, 0, off_list_count(m), true, true, out);
}

// Piece p of level `level` of the model's levels of detail (offloader_lod.h).
template <class Sink> void off_list_walk_piece(const rk_model *m, uint32_t level, uint32_t p, Sink &out)
{
    const rk_lod_level &l = m->lod.level[level];
    uint64_t n = off_list_count(m);
    uint32_t first = (uint32_t)std::min<uint64_t>((uint64_t)p * l.range, n);
    uint32_t last = (uint32_t)std::min<uint64_t>((uint64_t)(p + 1) * l.range, n);
    off_list_walk_part(m, l.dec, first, last, p == 0, p + 1 == l.pieces, out);
}
