// Vertex normals: recomputed on command from the triangles (MODEL_NORMALS,
// saved with the model), and for the head lamp. A plain "OFF" mesh has none,
// and a mesh lit without them is one flat wash; lamp normals are computed the
// first time the mesh is drawn lit, on both cores, and kept out of what saving
// writes (MODEL_LIGHT_NORMALS, not MODEL_NORMALS).
#include <cmath>
#include <vector>

#include "base/orkal.h"
#include "base/orkal_math.h"
#include "model/offloader.h"

namespace {

// Adds the area-weighted normals of triangles [b, e) into acc (3 per vertex).
void accumulate(const rk_model *m, uint32_t b, uint32_t e, float *acc)
{
    for (uint32_t f = b; f < e; f++) {
        const uint32_t *idx = m->t[f].idx;
        const rk_vertex &a = m->v[idx[0]], &p = m->v[idx[1]], &q = m->v[idx[2]];
        float e1x = p.x - a.x, e1y = p.y - a.y, e1z = p.z - a.z;
        float e2x = q.x - a.x, e2y = q.y - a.y, e2z = q.z - a.z;
        float nx = e1y * e2z - e1z * e2y, ny = e1z * e2x - e1x * e2z, nz = e1x * e2y - e1y * e2x;
        if (!std::isfinite(nx) || !std::isfinite(ny) || !std::isfinite(nz)) continue;
        for (int j = 0; j < 3; j++) {
            size_t k = idx[j];
            acc[3 * k] += nx;
            acc[3 * k + 1] += ny;
            acc[3 * k + 2] += nz;
        }
    }
}

} // namespace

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

int off_needs_light_normals(const rk_state *st, const rk_model *m)
{
    return st->gfx.lightOn == 1 && (m->flags & MODEL_LOADED) && m->nf &&
           (m->flags & (MODEL_FACES | MODEL_EDGES)) && !(m->flags & (MODEL_NORMALS | MODEL_LIGHT_NORMALS));
}

void off_light_normals(rk_state *st, rk_model *m)
{
    if (!(m->flags & MODEL_LOADED)) return;
    // Each core sums half of the triangles into its own array, then each
    // normalises half of the vertices from both sums.
    std::vector<float> lo((size_t)m->nv * 3, 0.0f), hi((size_t)m->nv * 3, 0.0f);
    unsigned parts = m->nf >= 65536 ? 2 : 1;
    uint32_t half = parts == 2 ? m->nf / 2 : m->nf;
    orkal_parallel(parts, [&](unsigned part) {
        if (part)
            accumulate(m, half, m->nf, hi.data());
        else
            accumulate(m, 0, half, lo.data());
    });
    uint32_t vhalf = parts == 2 ? m->nv / 2 : m->nv;
    orkal_parallel(parts, [&](unsigned part) {
        for (uint32_t i = part ? vhalf : 0, e = part ? m->nv : vhalf; i < e; i++) {
            rk_vertex &v = m->v[i];
            v.nx = lo[3 * (size_t)i] + hi[3 * (size_t)i];
            v.ny = lo[3 * (size_t)i + 1] + hi[3 * (size_t)i + 1];
            v.nz = lo[3 * (size_t)i + 2] + hi[3 * (size_t)i + 2];
            off_normalize(&v);
        }
    });
    m->flags |= MODEL_LIGHT_NORMALS;
    orkal_debug(st, 1, "Computed normals for lighting %s\n", m->filename ? m->filename : "");
}
