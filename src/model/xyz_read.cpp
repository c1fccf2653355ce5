// Point text: XYZ and PTS files, one point a line.
//
// What is read:
// - numbers separated by blanks, tabs, commas or semicolons. Decimal
//   commas are read where the first point line is separated by semicolons
//   or tabs and holds a comma between two digits: then the whole file has
//   them, "-26,204;4,423;-1,3" is x -26.204, y 4.423, z -1.3, and a comma
//   is no separator. A line separated by commas alone ("1,5,2") reads as
//   three numbers whatever it was meant to be;
// - a UTF-8 byte-order mark before the first line is skipped;
// - blank lines, and lines starting with '#' or '//', are skipped; so is
//   one line of column names before the first point;
// - PTS: a line holding one integer is a point count (the first line, and
//   the start of each further scan). A file holding fewer points than its
//   counts promise was cut short: what is there loads, with a warning that
//   names both counts;
// - the first point line fixes the columns, every later point line must
//   have at least as many numbers (more are ignored):
//     3  x y z
//     4  x y z intensity
//     6  x y z r g b, or x y z nx ny nz when the sample's last three are
//        unit vectors (a zero vector among them is a point without a
//        normal, kept as 0 0 0); colours 0..255, or 0..1 when not whole
//        numbers
//     7  x y z intensity r g b
//     9+ x y z r g b nx ny nz, or x y z nx ny nz r g b when the first
//        triple is the unit one
//   PTS takes 4 and 7 columns the same way and 6 as x y z r g b;
//   5 or 8 columns read as 4 or 7.
// - a point whose x, y or z would be stored NaN or infinite (nan, inf, or
//   too large for a float) fails its line; other columns are kept as read.
// - intensity becomes grey, decided once for the file: any negative value
//   means the -2048..2047 range; values up to 255 are taken as they are;
//   otherwise the file's smallest to largest spread over 0..255.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/offloader_number.h"
#include "base/orkal.h"
#include "base/orkal_math.h"
#include "model/offloader_source.h"

int off_read_xyz(rk_state *st, rk_model *m, off_source *s, bool pts);

namespace {

constexpr int MAX_COLS = 10;
constexpr size_t MAX_LINE = 1u << 20;
constexpr int SAMPLE = 1000;  // point lines that decide what 6 or 9 columns hold

// One look-up per byte: every byte of a line meets this test at least once.
struct Separators {
    bool is[256] = {};
    constexpr Separators()
    {
        for (unsigned char c : {' ', '\t', ',', ';', '\r', '\v', '\f'}) is[c] = true;
    }
};
constexpr Separators SEPARATORS;

inline bool separator(char c) { return SEPARATORS.is[(unsigned char)c]; }

// The numbers at the start of the line at p, at most MAX_COLS; the line
// ends at a line feed or at eol. *stop tells whether something that is not
// a number ended them; *next is where the line's numbers end.
// A number written with a decimal comma at p: its end, or p when there is
// none. The comma becomes a point in a copy, which strtod reads.
const char *comma_number(const char *p, const char *eol, double *v)
{
    char text[64];
    size_t k = 0;
    while (p + k < eol && k + 1 < sizeof text && p[k] != '\n' && (p[k] == ',' || !separator(p[k]))) {
        text[k] = p[k] == ',' ? '.' : p[k];
        k++;
    }
    text[k] = 0;
    char *e;
    *v = strtod(text, &e);
    return p + (e - text);
}

int numbers(const char *p, const char *eol, double *v, bool *stop, const char **next = nullptr, bool comma = false)
{
    int n = 0;
    *stop = false;
    while (n < MAX_COLS) {
        while (p < eol && separator(*p)) p++;
        if (p >= eol || *p == '\n') break;
        if (comma) {
            const char *q = comma_number(p, eol, &v[n]);
            if (q == p || (q < eol && (*q == ',' || (*q != '\n' && !separator(*q))))) {
                *stop = true;
                break;
            }
            p = q;
            n++;
            continue;
        }
        const char *q = off_fast_real<double>(p, eol, v[n]);
        if (!q) {
            char *e;
            v[n] = strtod(p, &e);
            q = e;
        }
        if (q == p || q > eol || (q < eol && *q != '\n' && !separator(*q))) {
            *stop = true;
            break;
        }
        p = q;
        n++;
    }
    if (next) *next = p;
    return n;
}

bool comment(const char *p, const char *eol)
{
    while (p < eol && separator(*p)) p++;
    return p == eol || *p == '\n' || *p == '#' || (*p == '/' && p + 1 < eol && p[1] == '/');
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
bool zero(const double *v) { return v[0] == 0 && v[1] == 0 && v[2] == 0; }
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
    bool u = maybeNormals, anyUnit = false, w = true, f = true;
    for (int i = 0; i < n; i++) {
        const double *t = sample[i] + c;
        anyUnit = anyUnit || unit(t);
        u = u && (unit(t) || zero(t)), w = w && whole255(t), f = f && fraction(t);
    }
    return u && anyUnit ? NORMALS : w ? RGB255 : f ? RGB01 : NONE;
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


// The columns that most files have, read by a path of their own: the
// coordinates (x y z, or x y z and an intensity), then colours of whole
// numbers or none. Any other file, and any line this path does not take,
// goes the general way.
enum Fast { GENERAL, FAST_XYZ, FAST_XYZ_I, FAST_XYZ_RGB, FAST_XYZ_I_RGB };

// What a point line holds and where it goes.
struct Line {
    Columns c;
    bool pts, grey;
    const double *shift;
    Fast fast;
    bool comma;  // decimal commas
};

Fast fast_of(const Columns &c, bool grey)
{
    bool rgb = c.first >= 0 && c.firstKind == RGB255 && c.second < 0;
    if (c.need == 3 && c.first < 0 && c.intensity < 0) return FAST_XYZ;
    if (c.need == 4 && c.intensity == 3 && c.first < 0 && grey) return FAST_XYZ_I;
    if (c.need == 6 && c.intensity < 0 && c.first == 3 && rgb) return FAST_XYZ_RGB;
    if (c.need == 7 && c.intensity == 3 && c.first == 4 && rgb && !grey) return FAST_XYZ_I_RGB;
    return GENERAL;
}

struct Range {
    double lo = INFINITY, hi = -INFINITY;
    void add(double v) { lo = std::min(lo, v), hi = std::max(hi, v); }
    void add(const Range &r) { lo = std::min(lo, r.lo), hi = std::max(hi, r.hi); }
};

// Stores the point of the numbers v; an intensity waits in nx (and *i)
// until the file's range is known.
inline void store(const Line &l, const double *v, rk_vertex *out, float *i)
{
    *out = rk_vertex{};
    for (int k = 0; k < 3; k++) (&out->x)[k] = (float)(v[k] - l.shift[k]);
    for (int t = 0; t < 2; t++) {
        int at = t ? l.c.second : l.c.first;
        Extra kind = t ? l.c.secondKind : l.c.firstKind;
        if (at < 0) continue;
        if (kind == NORMALS)
            out->nx = (float)v[at], out->ny = (float)v[at + 1], out->nz = (float)v[at + 2];
        else
            out->r = byte_of(v[at], kind), out->g = byte_of(v[at + 1], kind), out->b = byte_of(v[at + 2], kind);
    }
    if (l.grey) *i = out->nx = (float)v[l.c.intensity];
}

// Lines begun in [p, end): line feeds, and a last line without one.
uint64_t lines_in(const char *p, const char *end)
{
    return off_count_lines(p, end) + (end > p && end[-1] != '\n');
}

struct Part {
    uint32_t points = 0;
    double promised = 0;   // PTS: what the count lines read promise
    uint64_t lines = 0;    // lines read, all of the part's unless one is faulty
    int64_t badLine = -1;  // line of the part that is no point, counted from 0
    const char *unfit = nullptr;  // in that line: the number of a coordinate that cannot be stored
    Range range;
};

// The first of the coordinates v[0 .. 2] that would be stored NaN or
// infinite, or -1: spelt so, or too far from the model's origin for a float.
int unfit_column(const Line &l, const double *v)
{
    for (int k = 0; k < 3; k++)
        if (!std::isfinite((float)(v[k] - l.shift[k]))) return k;
    return -1;
}

// Where number k of the point line at p starts.
const char *column_at(const char *p, const char *eol, int k)
{
    for (int j = 0;; j++) {
        while (p < eol && separator(*p)) p++;
        if (j == k) return p;
        while (p < eol && *p != '\n' && !separator(*p)) p++;
    }
}

// One number of the fast path, inlined where the column count is known.
[[gnu::always_inline]] inline const char *plain_number(const char *p, const char *end, double &v)
{
    while (p < end && separator(*p)) p++;
    if (p >= end || *p == '\n') return nullptr;
    const char *q = off_fast_real<double>(p, end, v);
    if (!q || q > end || (q < end && *q != '\n' && !separator(*q))) return nullptr;
    return q;
}

// The first `need` numbers of a line when all take the fast path and end
// where numbers() lets them end: where they stop, or null for the full
// reading. A line that starts with a number is no comment, and the columns
// after those used count for nothing.
inline const char *plain_numbers(const char *p, const char *end, int need, double *v)
{
    for (int k = 0; k < need && p; k++) p = plain_number(p, end, v[k]);
    return p;
}

// A colour of the fast path: one to three digits ending the column.
inline const char *plain_byte(const char *p, const char *end, uint8_t &b)
{
    while (p < end && separator(*p)) p++;
    if (p >= end) return nullptr;
    const char *q = off_fast_byte(p, b);
    if (!q || (q < end && *q != '\n' && !separator(*q))) return nullptr;
    return q;
}

// A point line of the file's common columns, stored as store() would store
// it: where its numbers end, or null for the general path.
template <Fast F> inline const char *fast_point(const Line &l, const char *p, const char *end, rk_vertex *out, float *i)
{
    constexpr bool intensity = F == FAST_XYZ_I || F == FAST_XYZ_I_RGB;
    constexpr bool rgb = F == FAST_XYZ_RGB || F == FAST_XYZ_I_RGB;
    double v[4];
    for (int k = 0; k < (intensity ? 4 : 3); k++)
        if (!(p = plain_number(p, end, v[k]))) return nullptr;
    // The padding too is cleared, as store() clears it: saved and compared
    // arrays hold no stray bytes. A line left to the general path is stored
    // there anew.
    memset(out, 0, sizeof *out);
    if constexpr (rgb)
        if (!(p = plain_byte(p, end, out->r)) || !(p = plain_byte(p, end, out->g)) || !(p = plain_byte(p, end, out->b)))
            return nullptr;
    out->x = (float)(v[0] - l.shift[0]), out->y = (float)(v[1] - l.shift[1]), out->z = (float)(v[2] - l.shift[2]);
    // Numbers read here are finite; one too far from the origin for a float
    // is the general path's to refuse.
    if (!std::isfinite(out->x) || !std::isfinite(out->y) || !std::isfinite(out->z)) return nullptr;
    if constexpr (F == FAST_XYZ_I) *i = out->nx = (float)v[3];
    return p;
}

// The point lines of [p, end) (whole lines) into out. A line is parsed
// up to its line feed without being measured first.
template <Fast F> Part parse_lines(const Line &l, const char *p, const char *end, rk_vertex *out)
{
    Part r;
    for (int64_t k = 0; p < end; k++) {
        const char *at = p, *stop = nullptr;
        float i;
        if constexpr (F != GENERAL) stop = fast_point<F>(l, at, end, out + r.points, &i);
        if (stop) {
            r.points++;
            if constexpr (F == FAST_XYZ_I) r.range.add(i);
        } else {
            double v[MAX_COLS];
            bool word;
            stop = l.comma ? nullptr : plain_numbers(at, end, l.c.need, v);
            int n = stop ? l.c.need : comment(at, end) ? -1 : numbers(at, end, v, &word, &stop, l.comma);
            if (n >= 0 && n < l.c.need && !(l.pts && n == 1 && !word)) {
                r.badLine = k;
                return r;
            }
            if (l.pts && n == 1) r.promised += v[0];
            int unfit = n >= l.c.need ? unfit_column(l, v) : -1;
            if (unfit >= 0) {
                r.badLine = k;
                r.unfit = column_at(at, end, unfit);
                return r;
            }
            if (n >= l.c.need) {
                store(l, v, out + r.points++, &i);
                if (l.grey) r.range.add(i);
            } else
                stop = at;
        }
        // The rest of the line (columns past those used) is skipped.
        const char *nl = stop < end && *stop == '\n' ? stop : (const char *)memchr(stop, '\n', (size_t)(end - stop));
        p = nl ? nl + 1 : end;
        r.lines++;
    }
    return r;
}

Part parse_part(const Line &l, const char *p, const char *end, rk_vertex *out)
{
    switch (l.fast) {
    case FAST_XYZ: return parse_lines<FAST_XYZ>(l, p, end, out);
    case FAST_XYZ_I: return parse_lines<FAST_XYZ_I>(l, p, end, out);
    case FAST_XYZ_RGB: return parse_lines<FAST_XYZ_RGB>(l, p, end, out);
    case FAST_XYZ_I_RGB: return parse_lines<FAST_XYZ_I_RGB>(l, p, end, out);
    case GENERAL: break;
    }
    return parse_lines<GENERAL>(l, p, end, out);
}

}  // namespace

namespace {

// Whether the file writes decimal commas, by its first point line (the
// first with three numbers or more, as read without them): separated by
// semicolons or tabs, and holding a comma between two digits.
bool decimal_commas(const char *p, const char *end)
{
    while (p < end) {
        const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
        const char *eol = nl ? nl : end;
        double v[MAX_COLS];
        bool stop;
        if (!comment(p, eol) && numbers(p, eol, v, &stop) >= 3) {
            bool apart = memchr(p, ';', (size_t)(eol - p)) || memchr(p, '\t', (size_t)(eol - p));
            for (const char *c = p + 1; apart && c + 1 < eol; c++)
                if (*c == ',' && off_is_digit(c[-1]) && off_is_digit(c[1])) return true;
            return false;
        }
        if (!nl) break;
        p = nl + 1;
    }
    return false;
}

}  // namespace

int off_read_xyz(rk_state *st, rk_model *m, off_source *s, bool pts)
{
    const char *file = m->filename ? m->filename : "";
    // A byte-order mark is no part of the first line.
    if (s->offset() == 0 && off_source_need(s, 3) >= 3 && !memcmp(s->pos, "\xEF\xBB\xBF", 3)) s->pos += 3;
    bool comma = false;
    // The sample: the first point lines of the first block.
    double sample[SAMPLE][MAX_COLS];
    int sampled = 0, cols = 0;
    {
        size_t have = off_source_need(s, 4u << 20);
        const char *p = s->pos, *end = p + have;
        bool header = false;
        comma = decimal_commas(p, end);
        while (p < end && sampled < SAMPLE) {
            const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
            const char *eol = nl ? nl : end;
            bool stop;
            if (!comment(p, eol)) {
                double v[MAX_COLS];
                int n = numbers(p, eol, v, &stop, nullptr, comma);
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

    Line how{c, pts, grey, m->frame.origin, comma ? GENERAL : fast_of(c, grey), comma};
    double promised = 0;  // PTS: points the count lines promise
    uint32_t nv = 0;
    uint64_t line = 0;
    bool header = false;
    Range range;
    // `unfit`: the number of a coordinate that cannot be stored, where the
    // line is still buffered.
    auto bad = [&](uint32_t point, uint64_t at, const char *unfit = nullptr) {
        if (!unfit)
            orkal_error(st, "Premature end of line in '%s', while reading point %u, line %llu", file, point,
                        (unsigned long long)at);
        else {
            int len = 0;
            while (len < 40 && unfit[len] && unfit[len] != '\n' && !separator(unfit[len])) len++;
            const char *why = off_unfit_coordinate(unfit);
            orkal_error(st, "%s in '%s', while reading point %u, line %llu: %.*s", why, file, point,
                        (unsigned long long)at, len, unfit);
        }
        return off_fail_arrays(st, m);
    };
    for (;;) {
        size_t have = off_source_need(s, 1u << 20);
        if (!have) break;
        const char *last = (const char *)memrchr(s->pos, '\n', have);
        if (!last && !s->eof) {
            // One line longer than what is buffered: more, up to a limit.
            size_t more = have;
            while (!last && !s->eof && more < MAX_LINE) {
                more = off_source_need(s, std::min(MAX_LINE, more * 4));
                last = (const char *)memrchr(s->pos, '\n', more);
            }
            if (!last && !s->eof) {
                orkal_error(st, "Line %llu too long in file: %s", (unsigned long long)line + 1, file);
                return off_fail_arrays(st, m);
            }
            have = s->avail();
        }
        const char *p = s->pos, *end = s->eof && (!last || last + 1 < p + have) ? p + have : last + 1;
        // The first point is judged by the origin in force before it, since
        // it may choose the origin: a coordinate beyond a float's range fails
        // even where it would have chosen one.
        if (!nv) {
            const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
            const char *eol = nl ? nl : end;
            double v[MAX_COLS];
            bool stop;
            int unfit = !comment(p, eol) && numbers(p, eol, v, &stop, nullptr, comma) >= c.need ? unfit_column(how, v) : -1;
            if (unfit >= 0) return bad(0, line + 1, column_at(p, eol, unfit));
        }
        if (!nv) {
            // Up to the first point, line by line: it may follow a row of
            // column names, and it chooses the model's origin.
            const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
            const char *eol = nl ? nl : end;
            s->pos = const_cast<char *>(nl ? nl + 1 : end);
            line++;
            if (comment(p, eol)) continue;
            double v[MAX_COLS];
            bool stop;
            int n = numbers(p, eol, v, &stop, nullptr, comma);
            if (n < c.need) {
                if (n == 0 && !header) {
                    header = true;
                    continue;
                }
                if (pts && n == 1 && !stop) {
                    promised += v[0];
                    continue;
                }
                return bad(0, line);
            }
            off_first_point(st, m, v);
            float i = 0;
            store(how, v, m->v, &i);
            if (grey) range.add(i);
            nv = 1;
            continue;
        }
        // Whole lines, both halves at once: each line makes at most one
        // point, so the upper half writes after room for all the lower
        // half's lines and its points then move down where comment lines
        // made fewer.
        const char *mid = p + (end - p) / 2;
        const char *midNl = end - p >= 65536 ? (const char *)memchr(mid, '\n', (size_t)(end - mid)) : nullptr;
        mid = midNl ? midNl + 1 : end;
        // Room for a point per byte needs no counting beforehand: the upper
        // half then counts the lower half's lines while that is parsed.
        uint64_t loLines = 0;
        bool counted = (uint64_t)nv + (uint64_t)(end - p) > std::min<uint64_t>(cap, INT32_MAX);
        if (counted) {
            uint64_t lines = lines_in(p, end);
            if ((uint64_t)nv + lines > INT32_MAX) {
                orkal_error(st, "Too many points/faces in file: %s", file);
                return off_fail_arrays(st, m);
            }
            off_grow_vertices(m, &cap, nv + lines);
            loLines = lines_in(p, mid);
        }
        Part lo, hi;
        orkal_parallel(mid < end ? 2 : 1, [&](unsigned part) {
            if (!part) {
                lo = parse_part(how, p, mid, m->v + nv);
                return;
            }
            if (!counted) loLines = lines_in(p, mid);
            hi = parse_part(how, mid, end, m->v + nv + loLines);
        });
        uint64_t hiLines = hi.lines;
        if (lo.badLine >= 0) return bad(nv + lo.points, line + (uint64_t)lo.badLine + 1, lo.unfit);
        if (mid == end) loLines = lo.lines;  // no upper half counted them
        // Without comment lines in the lower half the upper one is in place.
        if (lo.points != loLines) memmove(m->v + nv + lo.points, m->v + nv + loLines, sizeof(rk_vertex) * hi.points);
        if (hi.badLine >= 0)
            return bad(nv + lo.points + hi.points, line + loLines + (uint64_t)hi.badLine + 1, hi.unfit);
        nv += lo.points + hi.points;
        line += loLines + hiLines;
        range.add(lo.range), range.add(hi.range);
        promised += lo.promised + hi.promised;
        s->pos = const_cast<char *>(end);
    }
    double lo = range.lo, hi = range.hi;
    if (!nv) {
        orkal_error(st, "No points in file: %s", file);
        return off_fail_arrays(st, m);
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
    if (promised > nv)
        orkal_answer(st, stderr, "Warning: %s is cut short: its count lines promise %.0f points, it holds %u\n", file,
                     promised, nv);
    return off_end_arrays(st, m, nv, 0);
}
