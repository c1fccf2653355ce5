// Display lists and normals of models. What a list holds is decided in
// offloader_list.h; the graphics layer compiles it.
#include <cmath>

#include "gfx.h"
#include "offloader.h"
#include "offloader_list.h"
#include "orkal.h"

int off_relist(rk_state *st, rk_model *m)
{
    if (!(m->flags & MODEL_LOADED)) return 0;
    if (off_needs_light_normals(st, m)) off_light_normals(st, m);
    orkal_debug(st, 2, "decThreshold = %d, decMask = %d, decRate = %d\n", off_dec_threshold(m->decRate),
                OFF_DEC_MASK, (int)m->decRate);
    orkal_gfx_relist(st, m);
    return 1;
}

void off_add(rk_vertex *v, const rk_vertex *other)
{
    v->nx += other->nx;
    v->ny += other->ny;
    v->nz += other->nz;
}

void off_normalize(rk_vertex *v)
{
    float len = std::sqrt(v->nx * v->nx + v->ny * v->ny + v->nz * v->nz);
    // A vertex on no triangle (or only on degenerate ones) has nothing to
    // normalise; dividing would write NaN that a later save would put on disk.
    if (len == 0.0f) return;
    v->nx /= len;
    v->ny /= len;
    v->nz /= len;
}

void off_normals(rk_state *, rk_model *m)
{
    if (!(m->flags & MODEL_LOADED)) return;
    for (uint32_t i = 0; i < m->nv; i++)
        m->v[i].nx = m->v[i].ny = m->v[i].nz = 0.0f;
    for (uint32_t f = 0; f < m->nf; f++) {
        rk_vertex *a = &m->v[m->t[f].idx[0]], *b = &m->v[m->t[f].idx[1]], *c = &m->v[m->t[f].idx[2]];
        float e1x = b->x - a->x, e1y = b->y - a->y, e1z = b->z - a->z;
        float e2x = c->x - a->x, e2y = c->y - a->y, e2z = c->z - a->z;
        // The unnormalised cross product: larger triangles weigh more.
        rk_vertex n{};
        n.nx = e1y * e2z - e1z * e2y;
        n.ny = e1z * e2x - e1x * e2z;
        n.nz = e1x * e2y - e1y * e2x;
        off_add(a, &n);
        off_add(b, &n);
        off_add(c, &n);
    }
    for (uint32_t i = 0; i < m->nv; i++)
        off_normalize(&m->v[i]);
    m->flags |= MODEL_NORMALS;
}
