// Saving models as binary little-endian PLY: what an OFF save keeps, in
// records that other programs read without parsing text.
#include <cstring>
#include <string>
#include <vector>

#include "base/orkal.h"
#include "base/orkal_file.h"
#include "base/orkal_shift.h"
#include "model/offloader_formats.h"

namespace {

constexpr size_t BLOCK = 1u << 20;

template <class T> char *put(char *p, T v)
{
    memcpy(p, &v, sizeof v);  // little-endian hosts
    return p + sizeof v;
}

}  // namespace

int off_write_ply(rk_state *st, orkal_file *file, const rk_model *m, const off_save_plan &plan)
{
    // A model kept about an origin of its own, or moved, needs doubles;
    // about the file's origin its floats are exact. A z-up model's axes turn back.
    const rk_file_place pl = orkal_file_place(st, m);
    bool wide = orkal_model_shifted(m) || pl.moved;
    const int *axis = orkal_stored_axes(m->frame.upZ);
    bool colors = m->flags & MODEL_COLORS, normals = m->flags & MODEL_NORMALS;
    std::string h = "ply\nformat binary_little_endian 1.0\ncomment written by Orkal\n";
    h += m->frame.upZ ? "comment orkal up z\n" : "comment orkal up y\n";
    h += "element vertex " + std::to_string(plan.keptV) + "\n";
    for (const char *c : {"x", "y", "z"}) h += std::string("property ") + (wide ? "double " : "float ") + c + "\n";
    if (colors) h += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    if (normals) h += "property float nx\nproperty float ny\nproperty float nz\n";
    h += "element face " + std::to_string(plan.keptF) + "\nproperty list uchar uint vertex_indices\nend_header\n";
    std::vector<char> buf(BLOCK);
    off_out o{file, buf.data(), buf.size()};
    orkal_file_write(file, h.data(), h.size());

    uint32_t next = 0;
    for (uint32_t i = 0; i < m->nv && !file->err; i++) {
        if (rk_bit(m->dv, i)) continue;
        plan.renum[i] = next++;
        const rk_vertex &v = m->v[i];
        char *p = o.room(64);
        const float *at = &v.x;
        if (wide) {
            double f[3];
            orkal_model_placed_file(pl, m, at, f);
            for (double c : f) p = put(p, c);
        } else {
            for (int k = 0; k < 3; k++) p = put(p, at[axis[k]]);
        }
        if (colors) p = put(p, v.r), p = put(p, v.g), p = put(p, v.b);
        if (normals) {
            float n[3];
            orkal_model_placed_normal(pl, &v.nx, n);
            for (float c : n) p = put(p, c);
        }
        o.len = (size_t)(p - o.buf);
    }
    for (uint32_t i = 0; i < m->nf && !file->err; i++) {
        const rk_triangle &t = m->t[i];
        if (!off_triangle_kept(m, t)) continue;
        char *p = put(o.room(64), (uint8_t)3);
        for (uint32_t k : t.idx) p = put(p, plan.renum[k]);
        o.len = (size_t)(p - o.buf);
    }
    o.flush();
    return 1;
}
