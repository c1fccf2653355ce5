// Generated caves straight into a model slot, without an OFF file between,
// and a photo camera standing in the main passage: for the reprojection's
// tests and benchmarks. The mesh is the one cavegen_write writes for the same
// options (tube grids, two triangles per grid cell), and the cloud its wall
// points, without the loose points.
//
// Header-only, like cavegen.h.
#pragma once

#include <cstdlib>
#include <cstring>

#include "cavegen.h"
#include "base/common.h"
#include "nvm/nvm.h"
#include "nvmgen.h"

// Fills an empty model with the cave's mesh (or cloud): vertices with rock
// colours, triangles, clear vertex sets, MODEL_LOADED and MODEL_COLORS set.
// The arrays are malloc'd as off_load makes them; off_unload releases them.
inline void cavegen_model(const cavegen_opts &opt, rk_model *m)
{
    using namespace cavegen;
    Rng rng{opt.seed};
    std::vector<Passage> ps = plan(opt, rng);
    uint64_t nv = 0;
    for (const Passage &p : ps) nv += (uint64_t)p.rings * p.segments;
    uint64_t nf = opt.mesh ? face_count(ps) : 0;
    m->nv = (uint32_t)nv, m->nf = (uint32_t)nf;
    m->v = (rk_vertex *)calloc(nv ? nv : 1, sizeof(rk_vertex));
    m->t = (rk_triangle *)calloc(nf ? nf : 1, sizeof(rk_triangle));
    m->mv = (unsigned char *)calloc(rk_bitset_bytes(m->nv), 1);
    m->dv = (unsigned char *)calloc(rk_bitset_bytes(m->nv), 1);
    uint64_t i = 0;
    each_wall_vertex(opt, ps, rng, [&](const Point &pt) {
        rk_vertex &v = m->v[i++];
        v.x = (float)pt.pos.x, v.y = (float)pt.pos.y, v.z = (float)pt.pos.z;
        v.nx = (float)pt.normal.x, v.ny = (float)pt.normal.y, v.nz = (float)pt.normal.z;
        v.r = (uint8_t)pt.r, v.g = (uint8_t)pt.g, v.b = (uint8_t)pt.b;
    });
    uint64_t f = 0;
    each_face(opt, ps, [&](uint64_t a, uint64_t b, uint64_t c) { m->t[f++] = {{(uint32_t)a, (uint32_t)b, (uint32_t)c}}; });
    m->flags |= MODEL_LOADED | MODEL_COLORS;
}

// A camera on the main passage's centreline, `at` metres in, looking along
// the passage, with the given focal length in pixels.
inline void cavegen_camera(const cavegen_opts &opt, double at, float focal, rk_nvmcam *cam)
{
    using namespace cavegen;
    Rng rng{opt.seed};
    std::vector<Passage> ps = plan(opt, rng);
    Walker w(&ps[0]);
    w.advance_to(at);
    double h = ps[0].heading_at(at), a = atan(ps[0].slope_at(at));
    double r[3][3];
    nvmgen::look_along(Vec{cos(h) * cos(a), sin(a), sin(h) * cos(a)}, r);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) cam->rot[i][j] = (float)r[i][j];
    cam->center[0] = (float)w.c.x, cam->center[1] = (float)w.c.y, cam->center[2] = (float)w.c.z;
    cam->focal = focal;
}
