// OFF text written by saving: the header the model's colours and normals
// call for, the survivors' vertices, then their triangles renumbered.
// Numbers are formatted without printf; a model without an origin of its
// own and without a transform writes exactly what printf("%.6f") of its
// floats gives.
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/orkal_file.h"
#include "base/orkal_shift.h"
#include "model/offloader.h"
#include "model/offloader_formats.h"

namespace {

constexpr size_t BLOCK = 1u << 20;
constexpr size_t LINE_MAX = 512;  // longest vertex line: six fixed numbers of up to 48 characters

char *put_uint(char *p, uint64_t u) { return std::to_chars(p, p + 24, u).ptr; }

// Exactly the text of printf("%.6f", f). A float times 10^6 is exact in a
// double (24 + 14 significant bits, the rest powers of two), so rounding that
// product to an integer in the current mode rounds the exact value the way
// printf does; very large and non-finite values take the library route.
char *put_fixed6(char *p, float f)
{
    double d = (double)f * 1e6;
    if (!(std::fabs(d) < 9e15)) return std::to_chars(p, p + 64, f, std::chars_format::fixed, 6).ptr;
    if (std::signbit(f)) *p++ = '-';
    uint64_t q = (uint64_t)std::llrint(std::fabs(d));
    p = put_uint(p, q / 1000000);
    *p++ = '.';
    uint32_t frac = (uint32_t)(q % 1000000);
    for (int k = 5; k >= 0; k--) {
        p[k] = (char)('0' + frac % 10);
        frac /= 10;
    }
    return p + 6;
}

const char *off_header(uint32_t flags)
{
    static const char *const names[4] = {"OFF", "COFF", "NOFF", "NCOFF"};
    return names[((flags & MODEL_COLORS) ? 1 : 0) + ((flags & MODEL_NORMALS) ? 2 : 0)];
}

// The position: the float itself where the file's coordinates are the
// model's floats, else the double the model stands for.
char *put_position(char *p, const rk_model *m, const rk_file_place &pl, const rk_vertex &v)
{
    const float at[3] = {v.x, v.y, v.z};
    if (!pl.moved && !orkal_model_shifted(m)) {
        const int *axis = orkal_stored_axes(m->frame.upZ);
        for (int k = 0; k < 3; k++) {
            if (k) *p++ = ' ';
            p = put_fixed6(p, at[axis[k]]);
        }
        return p;
    }
    double file[3];
    orkal_model_placed_file(pl, m, at, file);
    for (int k = 0; k < 3; k++) {
        if (k) *p++ = ' ';
        p = std::to_chars(p, p + 64, file[k], std::chars_format::fixed, 6).ptr;
    }
    return p;
}

}  // namespace

int off_write_off(rk_state *st, orkal_file *file, const rk_model *m, const off_save_plan &plan)
{
    std::vector<char> buf(BLOCK);
    off_out o{file, buf.data(), buf.size()};
    const rk_file_place pl = orkal_file_place(st, m);
    char *p = o.room(LINE_MAX);
    p = stpcpy(p, off_header(m->flags));
    *p++ = '\n';
    p = put_uint(p, plan.keptV);
    *p++ = ' ';
    p = put_uint(p, plan.keptF);
    p = stpcpy(p, " 0\n");
    o.len = (size_t)(p - o.buf);

    bool colors = m->flags & MODEL_COLORS, normals = m->flags & MODEL_NORMALS;
    uint32_t next = 0;
    for (uint32_t i = 0; i < m->nv && !file->err; i++) {
        if (rk_bit(m->dv, i)) continue;
        plan.renum[i] = next++;
        const rk_vertex &v = m->v[i];
        p = put_position(o.room(LINE_MAX), m, pl, v);
        if (colors) {
            for (unsigned c : {v.r, v.g, v.b}) {
                *p++ = ' ';
                p = put_uint(p, c);
            }
        }
        if (normals) {
            float n[3];
            orkal_model_placed_normal(pl, &v.nx, n);
            for (float c : n) {
                *p++ = ' ';
                p = put_fixed6(p, c);
            }
        }
        *p++ = '\n';
        o.len = (size_t)(p - o.buf);
    }
    for (uint32_t i = 0; i < m->nf && !file->err; i++) {
        const rk_triangle &t = m->t[i];
        if (!off_triangle_kept(m, t)) continue;
        p = o.room(LINE_MAX);
        *p++ = '3';
        for (uint32_t k : t.idx) {
            *p++ = ' ';
            p = put_uint(p, plan.renum[k]);
        }
        *p++ = '\n';
        o.len = (size_t)(p - o.buf);
    }
    o.flush();
    return 1;
}

char *off_format_fixed6(char *out, float f) { return put_fixed6(out, f); }
