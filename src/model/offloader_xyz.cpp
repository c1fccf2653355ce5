// Point text: XYZ and PTS files, one point a line.
//
// What is read:
// - numbers separated by blanks, tabs, commas or semicolons (a decimal
//   comma is not understood);
// - blank lines, and lines starting with '#' or '//', are skipped; so is
//   one line of column names before the first point;
// - PTS: a line holding one integer is a point count (the first line, and
//   the start of each further scan); only a hint, never checked;
// - the first point line fixes the columns, every later point line must
//   have at least as many numbers (more are ignored):
//     3  x y z
//     4  x y z intensity
//     6  x y z r g b, or x y z nx ny nz when the sample's last three are
//        unit vectors; colours 0..255, or 0..1 when not whole numbers
//     7  x y z intensity r g b
//     9+ x y z r g b nx ny nz, or x y z nx ny nz r g b when the first
//        triple is the unit one
//   PTS takes 4 and 7 columns the same way and 6 as x y z r g b;
//   5 or 8 columns read as 4 or 7.
// - intensity becomes grey, decided once for the file: any negative value
//   means the -2048..2047 range; values up to 255 are taken as they are;
//   otherwise the file's smallest to largest spread over 0..255.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/offloader_number.h"
#include "base/orkal.h"
#include "model/offloader_source.h"

int off_read_xyz(rk_state *st, rk_model *m, off_source *s, bool pts);

namespace {

constexpr int MAX_COLS = 10;
constexpr size_t MAX_LINE = 1u << 20;
constexpr int SAMPLE = 1000;  // point lines that decide what 6 or 9 columns hold

inline bool separator(char c) { return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '\r' || c == '\v' || c == '\f'; }

// The numbers at the start of [p, eol), at most MAX_COLS. *stop tells
// whether something that is not a number ended them.
int numbers(const char *p, const char *eol, double *v, bool *stop)
{
    int n = 0;
    *stop = false;
    while (n < MAX_COLS) {
        while (p < eol && separator(*p)) p++;
        if (p >= eol) break;
        const char *q = off_fast_double(p, eol, v[n]);
        if (!q) {
            char *e;
            v[n] = strtod(p, &e);
            q = e;
        }
        if (q == p || q > eol || (q < eol && !separator(*q))) {
            *stop = true;
            break;
        }
        p = q;
        n++;
    }
    return n;
}

bool comment(const char *p, const char *eol)
{
    while (p < eol && separator(*p)) p++;
    return p == eol || *p == '#' || (*p == '/' && p + 1 < eol && p[1] == '/');
}

enum Extra { NONE, RGB255, RGB01, NORMALS };

struct Columns {
    int need = 3;        // numbers a point line must have
    int intensity = -1;  // column of the intensity
    int first = -1;      // column of the first extra triple
    Extra firstKind = NONE;
    int second = -1;     // column of the second extra triple (9 columns)
    Extra secondKind = NONE;
};

bool unit(const double *v) { return std::fabs(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] - 1) < 0.02; }
bool whole255(const double *v)
{
    for (int k = 0; k < 3; k++)
        if (!(v[k] >= 0 && v[k] <= 255 && v[k] == std::floor(v[k]))) return false;
    return true;
}
bool fraction(const double *v)
{
    for (int k = 0; k < 3; k++)
        if (!(v[k] >= 0 && v[k] <= 1)) return false;
    return true;
}

// What a triple of the sample lines at column c holds.
Extra triple_kind(const double (*sample)[MAX_COLS], int n, int c, bool maybeNormals)
{
    bool u = maybeNormals, w = true, f = true;
    for (int i = 0; i < n; i++) u = u && unit(sample[i] + c), w = w && whole255(sample[i] + c), f = f && fraction(sample[i] + c);
    return u ? NORMALS : w ? RGB255 : f ? RGB01 : NONE;
}

Columns decide(int cols, bool pts, const double (*sample)[MAX_COLS], int n)
{
    Columns c;
    if (cols >= 9 && !pts) {
        c.need = 9;
        c.first = 3, c.second = 6;
        if (triple_kind(sample, n, 3, true) == NORMALS) {
            c.firstKind = NORMALS;
            c.secondKind = triple_kind(sample, n, 6, false) == RGB01 ? RGB01 : RGB255;
        } else {
            c.firstKind = triple_kind(sample, n, 3, false) == RGB01 ? RGB01 : RGB255;
            c.secondKind = NORMALS;
        }
    } else if (cols >= 7) {
        c.need = 7, c.intensity = 3, c.first = 4;
        c.firstKind = triple_kind(sample, n, 4, false) == RGB01 ? RGB01 : RGB255;
    } else if (cols == 6) {
        c.need = 6, c.first = 3;
        c.firstKind = pts ? RGB255 : triple_kind(sample, n, 3, true);
        if (c.firstKind == NONE) c.need = 3, c.first = -1;
    } else if (cols >= 4) {
        c.need = 4, c.intensity = 3;
    }
    return c;
}

inline uint8_t byte_of(double v, Extra kind)
{
    if (kind == RGB01) v *= 255;
    if (!(v > 0)) return 0;
    return v >= 255 ? 255 : (uint8_t)(v + 0.5);
}

}  // namespace

int off_read_xyz(rk_state *st, rk_model *m, off_source *s, bool pts)
{
    const char *file = m->filename ? m->filename : "";
    // The sample: the first point lines of the first block.
    double sample[SAMPLE][MAX_COLS];
    int sampled = 0, cols = 0;
    {
        size_t have = off_source_need(s, 4u << 20);
        const char *p = s->pos, *end = p + have;
        bool header = false;
        while (p < end && sampled < SAMPLE) {
            const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
            const char *eol = nl ? nl : end;
            bool stop;
            if (!comment(p, eol)) {
                double v[MAX_COLS];
                int n = numbers(p, eol, v, &stop);
                if (n >= 3) {
                    if (!sampled) cols = n;
                    if (n >= cols) memcpy(sample[sampled++], v, sizeof v);
                } else if (!sampled && n == 0 && !header)
                    header = true;
                else if (!(pts && n == 1))
                    break;  // the main pass reports it
            }
            if (!nl) break;
            p = nl + 1;
        }
    }
    Columns c = decide(cols, pts, sample, sampled);
    bool colours = c.first >= 0 && (c.firstKind == RGB255 || c.firstKind == RGB01);
    colours = colours || c.second >= 0;
    bool normals = (c.first >= 0 && c.firstKind == NORMALS) || (c.second >= 0 && c.secondKind == NORMALS);
    bool grey = c.intensity >= 0 && !colours;

    // Room for the points the file can hold at the length of the lines seen.
    uint32_t cap = 1u << 16;
    if (s->left() != UINT64_MAX) cap = (uint32_t)std::min<uint64_t>(s->left() / 24 + 1024, INT32_MAX);
    if (!off_arrays_fit(cap, 0)) return orkal_error(st, "Not enough memory for the points in file: %s", file);
    off_begin_arrays(st, m, cap, 0);
    orkal_debug(st, 1, "%s: Reading points\n", file);

    uint32_t nv = 0;
    uint64_t line = 0;
    bool shiftedNow = false, header = false;
    double lo = INFINITY, hi = -INFINITY;
    for (;;) {
        size_t have = off_source_need(s, 1u << 16);
        if (!have) break;
        line++;
        const char *nl = (const char *)memchr(s->pos, '\n', have);
        while (!nl && !s->eof && have < MAX_LINE) {
            have = off_source_need(s, std::min(MAX_LINE, have * 4));
            nl = (const char *)memchr(s->pos, '\n', have);
        }
        if (!nl && !s->eof) {
            orkal_error(st, "Line %llu too long in file: %s", (unsigned long long)line, file);
            return off_fail_arrays(st, m, shiftedNow);
        }
        const char *p = s->pos, *eol = nl ? nl : s->pos + have;
        s->pos = const_cast<char *>(nl ? nl + 1 : eol);
        if (comment(p, eol)) continue;
        double v[MAX_COLS];
        bool stop;
        int n = numbers(p, eol, v, &stop);
        if (n < c.need) {
            if (!nv && n == 0 && !header) {
                header = true;  // column names
                continue;
            }
            if (pts && n == 1 && !stop) continue;  // the point count of a scan
            orkal_error(st, "Premature end of line in '%s', while reading point %u, line %llu", file, nv,
                        (unsigned long long)line);
            return off_fail_arrays(st, m, shiftedNow);
        }
        if (!nv) shiftedNow = off_first_point(st, v);
        if (nv == INT32_MAX) {
            orkal_error(st, "Too many points/faces in file: %s", file);
            return off_fail_arrays(st, m, shiftedNow);
        }
        off_grow_vertices(m, &cap, (uint64_t)nv + 1);
        rk_vertex &out = m->v[nv++];
        out = rk_vertex{};
        for (int k = 0; k < 3; k++) (&out.x)[k] = (float)(v[k] - st->shift.d[k]);
        for (int t = 0; t < 2; t++) {
            int at = t ? c.second : c.first;
            Extra kind = t ? c.secondKind : c.firstKind;
            if (at < 0) continue;
            if (kind == NORMALS)
                out.nx = (float)v[at], out.ny = (float)v[at + 1], out.nz = (float)v[at + 2];
            else
                out.r = byte_of(v[at], kind), out.g = byte_of(v[at + 1], kind), out.b = byte_of(v[at + 2], kind);
        }
        if (grey) {
            // Waits in the colour bytes' place as a float until the range is known.
            float i = (float)v[c.intensity];
            out.nx = i;
            lo = std::min(lo, v[c.intensity]), hi = std::max(hi, v[c.intensity]);
        }
    }
    if (!nv) {
        orkal_error(st, "No points in file: %s", file);
        return off_fail_arrays(st, m, shiftedNow);
    }
    if (grey) {
        double from = lo < 0 ? -2048 : hi <= 255 ? 0 : lo, span = lo < 0 ? 4095 : hi <= 255 ? 255 : hi - lo;
        for (uint32_t k = 0; k < nv; k++) {
            rk_vertex &q = m->v[k];
            double g = span > 0 ? (q.nx - from) * 255 / span : 0;
            q.r = q.g = q.b = byte_of(g, RGB255);
            q.nx = 0;
        }
    }
    if (colours || grey) m->flags |= MODEL_COLORS;
    if (normals) m->flags |= MODEL_NORMALS;
    return off_end_arrays(st, m, nv, 0);
}
