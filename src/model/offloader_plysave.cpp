// Saving models as binary little-endian PLY: what an OFF save keeps, in
// records that other programs read without parsing text.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/orkal.h"
#include "base/orkal_shift.h"
#include "base/orkal_file.h"
#include "model/offloader_formats.h"

namespace {

constexpr size_t BLOCK = 1u << 20;

struct Out {
    orkal_file *file = nullptr;
    std::vector<char> buf;
    size_t len = 0;
    void flush()
    {
        orkal_file_write(file, buf.data(), len);
        len = 0;
    }
    template <class T> void put(T v)
    {
        memcpy(buf.data() + len, &v, sizeof v);  // little-endian hosts
        len += sizeof v;
    }
    // Room for one more record.
    void room()
    {
        if (buf.size() - len < 64) flush();
    }
};

}  // namespace

void off_write_ply(orkal_file *file, const rk_state *, const rk_model *m, uint32_t *renum, uint32_t keptV,
                   uint32_t keptF)
{
    // A model kept about an origin of its own needs doubles; about the file's
    // origin its floats are exact. A z-up model's axes turn back.
    bool wide = orkal_model_shifted(m);
    const int *axis = orkal_stored_axes(m->frame.upZ);
    bool colors = m->flags & MODEL_COLORS, normals = m->flags & MODEL_NORMALS;
    std::string h = "ply\nformat binary_little_endian 1.0\ncomment written by Orkal\n";
    h += m->frame.upZ ? "comment orkal up z\n" : "comment orkal up y\n";
    h += "element vertex " + std::to_string(keptV) + "\n";
    for (const char *c : {"x", "y", "z"}) h += std::string("property ") + (wide ? "double " : "float ") + c + "\n";
    if (colors) h += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    if (normals) h += "property float nx\nproperty float ny\nproperty float nz\n";
    h += "element face " + std::to_string(keptF) + "\nproperty list uchar uint vertex_indices\nend_header\n";
    Out o;
    o.file = file;
    o.buf.resize(BLOCK);
    orkal_file_write(file, h.data(), h.size());

    uint32_t next = 0;
    for (uint32_t i = 0; i < m->nv && !file->err; i++) {
        if (rk_bit(m->dv, i)) continue;
        renum[i] = next++;
        const rk_vertex &v = m->v[i];
        o.room();
        const float *at = &v.x, *n = &v.nx;
        for (int k = 0; k < 3; k++) {
            if (wide)
                o.put((double)at[axis[k]] + m->frame.origin[k]);
            else
                o.put(at[axis[k]]);
        }
        if (colors) o.put(v.r), o.put(v.g), o.put(v.b);
        if (normals) o.put(n[axis[0]]), o.put(n[axis[1]]), o.put(n[axis[2]]);
    }
    for (uint32_t i = 0; i < m->nf && !file->err; i++) {
        const rk_triangle &t = m->t[i];
        if (!off_triangle_kept(m, t)) continue;
        o.room();
        o.put((uint8_t)3);
        for (uint32_t k : t.idx) o.put(renum[k]);
    }
    o.flush();
}
