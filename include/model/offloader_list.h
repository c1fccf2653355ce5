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

#include "base/common.h"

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

enum off_prim { OFF_PRIM_POINTS, OFF_PRIM_TRIANGLES };

// Vertex i's list colour: yellow while marked, else its own.
template <class Sink> inline void off_list_color(const rk_model *m, uint32_t i, Sink &out)
{
    if (rk_bit(m->mv, i))
        out.color(255, 255, 0);
    else
        out.color(m->v[i].r, m->v[i].g, m->v[i].b);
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

// Walks the list of a loaded model (mv and dv present): red first, then the
// points (MODEL_POINTS) or the triangles (MODEL_FACES or MODEL_EDGES) that
// survive, then the plane patch when a plane was fitted. The random number is
// drawn before the deletion test, so deleting never changes which of the
// other elements survive.
template <class Sink> void off_list_walk(const rk_model *m, Sink &out)
{
    out.color(255, 0, 0);
    off_rng g;
    off_srand(&g, m->decSeed);
    const bool thin = m->decRate != 0;
    const int threshold = off_dec_threshold(m->decRate);

    if (m->flags & MODEL_POINTS) {
        out.begin(OFF_PRIM_POINTS);
        for (uint32_t i = 0; i < m->nv; i++) {
            if (thin && (off_rand(&g) & OFF_DEC_MASK) > threshold) continue;
            if (rk_bit(m->dv, i)) continue;
            off_list_color(m, i, out);
            out.vertex(m->v[i].x, m->v[i].y, m->v[i].z);
        }
        out.end();
    } else if (m->flags & (MODEL_FACES | MODEL_EDGES)) {
        out.begin(OFF_PRIM_TRIANGLES);
        for (uint32_t f = 0; f < m->nf; f++) {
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
    if (m->planeAxes) {
        // Sinks that draw may keep the patch out of the light.
        if constexpr (requires { out.unlit(true); }) out.unlit(true);
        off_list_plane(m, out);
        if constexpr (requires { out.unlit(false); }) out.unlit(false);
    }
}
