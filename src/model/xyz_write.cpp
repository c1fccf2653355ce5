// Point text written by saving: one surviving vertex a line, "x y z" in the
// file's frame and coordinates with the decimals its precision needs (four
// for text read in tenths of a millimetre, or a LAS file of millimetres),
// then "r g b" (0..255) when the model has colours. Blanks separate the
// numbers; normals and faces are not written.
#include <charconv>
#include <vector>

#include "base/orkal_file.h"
#include "base/orkal_shift.h"
#include "model/offloader_formats.h"

int off_write_xyz(rk_state *st, orkal_file *file, const rk_model *m, const off_save_plan &)
{
    constexpr size_t LINE_MAX = 256;  // three numbers of up to 64 characters and a colour
    std::vector<char> buf(1u << 20);
    off_out o{file, buf.data(), buf.size()};
    const rk_file_place pl = orkal_file_place(st, m);
    const int decimals = orkal_model_decimals(m);
    const bool colors = m->flags & MODEL_COLORS;
    for (uint32_t i = 0; i < m->nv && !file->err; i++) {
        if (rk_bit(m->dv, i)) continue;
        const rk_vertex &v = m->v[i];
        const float at[3] = {v.x, v.y, v.z};
        double f[3];
        orkal_model_placed_file(pl, m, at, f);
        char *p = o.room(LINE_MAX);
        for (int k = 0; k < 3; k++) {
            if (k) *p++ = ' ';
            p = std::to_chars(p, p + 64, f[k], std::chars_format::fixed, decimals).ptr;
        }
        if (colors) {
            for (unsigned c : {v.r, v.g, v.b}) {
                *p++ = ' ';
                p = std::to_chars(p, p + 4, c).ptr;
            }
        }
        *p++ = '\n';
        o.len = (size_t)(p - o.buf);
    }
    o.flush();
    return 1;
}
