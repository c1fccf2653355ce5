// Loading OFF files into model slots.
//
// The format is read line by line as 511-character pieces (a longer line is
// several lines), each line cut at its first carriage return or line feed,
// numbers converted as strtof and strtol with base detection do it; a vertex
// whose position comes out NaN or infinite (nan, inf, or too large for a
// float) fails its line, with the number in the message. Scans reach tens of
// millions of vertices, so the file is read in large blocks and a block of
// whole lines is parsed in place (digits eight at a time, and
// std::from_chars for the longer floats), split between two threads.
// Whatever the fast path does not recognise (a leading '+', hexadecimal or
// octal numbers, inf, nan, a line that does not parse) is converted again
// with the C library on a trimmed copy of that one line, and a line too long
// for one piece stops the fast path: the block reader then hands out pieces
// exactly as a 512-byte fgets would. Results and messages are therefore those
// of the plain line-by-line reader, which remains available
// (tuning.loadThreads = 0) as the reference.
#include "model/offloader.h"
#include "model/offloader_list.h"
#include "model/offloader_undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/gfx.h"
#include "base/offloader_number.h"
#include "base/orkal.h"
#include "base/orkal_math.h"
#include "base/orkal_mem.h"
#include "base/orkal_progress.h"
#include "base/orkal_shift.h"
#include "model/offloader_formats.h"
#include "model/offloader_frame.h"
#include "model/offloader_source.h"
#include "model/survey.h"

namespace {

constexpr size_t PIECE = 511;             // characters per line read, as fgets into 512 bytes
constexpr size_t BLOCK = 32u << 20;       // most bytes read from the file at a time
constexpr size_t SLACK = 16;              // zeros after the data: numbers are read eight bytes at a time

// ---- block reader ----

struct Reader {
    int fd = -1;
    const char *mem = nullptr;  // the bytes to read instead of fd, limit of them
    char *buf = nullptr;  // size + SLACK bytes
    size_t size = 0;      // bytes read at a time
    char *pos = nullptr;  // next unread byte
    char *end = nullptr;  // end of the bytes read
    off_t base = 0;       // file offset of buf[0]
    off_t limit = -1;     // size of a regular file when opened: reading stops there
    ptrdiff_t split = 1;  // smaller blocks are not worth a second thread
    bool eof = false;
    bool lineStart = true;  // pos is at the start of a line, not inside a long one
    rk_progress *progress = nullptr;  // long loads report the bytes read

    ~Reader()
    {
        if (fd >= 0) close(fd);
        free(buf);
    }

    // Keeps the unread tail and fills the rest of the buffer.
    void refill()
    {
        size_t keep = (size_t)(end - pos);
        memmove(buf, pos, keep);
        base += pos - buf;
        pos = buf;
        end = buf + keep;
        while (!eof && end < buf + size) {
            size_t want = (size_t)(buf + size - end);
            off_t at = base + (end - buf);
            if (limit >= 0) want = (size_t)std::min<off_t>((off_t)want, limit - at);
            if (!want) {
                eof = true;
                break;
            }
            ssize_t n = mem ? (ssize_t)want : read(fd, end, want);
            if (mem) memcpy(end, mem + at, want);
            if (n > 0)
                end += n;
            else if (n == 0 || errno != EINTR)
                eof = true;  // a read error ends the file, as it ends fgets
        }
        memset(end, 0, SLACK);
        if (progress) orkal_progress_update(progress, (uint64_t)(base + (end - buf)));
    }

    off_t offset() const { return base + (pos - buf); }

    // The next piece of a line into line[512], NUL-terminated: up to and
    // including a line feed, at most 511 characters. Returns its length, 0
    // at the end of the file.
    size_t piece(char *line)
    {
        if (!eof && (size_t)(end - pos) < PIECE) refill();
        size_t n = std::min((size_t)(end - pos), PIECE);
        if (const char *nl = (const char *)memchr(pos, '\n', n)) n = (size_t)(nl - pos) + 1;
        memcpy(line, pos, n);
        line[n] = 0;
        pos += n;
        if (n) lineStart = line[n - 1] == '\n';
        return n;
    }
};

// ---- conversions ----

// What a vertex line holds, from the header.
struct Layout {
    rk_model *m;
    bool colors, normals;
    int fields;   // numbers per vertex line
    int threads;  // tuning.loadThreads for this load
    const double *shift;  // subtracted from positions read in double, or null
    uint32_t tcap;        // triangles the array has room for
    char unfit[48] = {};  // the number of a coordinate that failed its vertex line, for the message
    uint32_t joined = 0;  // vertex pieces that went on with a line begun before, for the line number
};

// A position read in double precision, moved to local coordinates.
inline void shift_position(const double *user, const double *shift, float *pos)
{
    for (int k = 0; k < 3; k++) pos[k] = (float)(user[k] - shift[k]);
}

// A position is stored only when finite: neither NaN nor infinity means a
// place in a scan, and a number beyond float's range would become infinite.
inline bool finite_position(const float *pos)
{
    return std::isfinite(pos[0]) && std::isfinite(pos[1]) && std::isfinite(pos[2]);
}

inline rk_vertex make_vertex(const float *pos, const long *rgb, const float *n)
{
    rk_vertex v = {};
    v.x = pos[0], v.y = pos[1], v.z = pos[2];
    if (n) v.nx = n[0], v.ny = n[1], v.nz = n[2];
    // Colours are kept modulo 256: 256 is 0, -1 is 255.
    if (rgb) v.r = (uint8_t)rgb[0], v.g = (uint8_t)rgb[1], v.b = (uint8_t)rgb[2];
    return v;
}

// The reference conversions on a trimmed line: each number starts where the
// previous one ended, and a number of which nothing converts fails the line.
bool exact_vertex(const Layout &l, const char *s, rk_vertex *out)
{
    float pos[3], n[3];
    long rgb[3];
    char *e;
    if (l.shift) {
        double user[3];
        for (double &f : user) {
            f = strtod(s, &e);
            if (e == s) return false;
            s = e;
        }
        shift_position(user, l.shift, pos);
    } else
        for (float &f : pos) {
            f = strtof(s, &e);
            if (e == s) return false;
            s = e;
        }
    if (!finite_position(pos)) return false;
    if (l.colors)
        for (long &c : rgb) {
            c = strtol(s, &e, 0);
            if (e == s) return false;
            s = e;
        }
    if (l.normals)
        for (float &f : n) {
            f = strtof(s, &e);
            if (e == s) return false;
            s = e;
        }
    *out = make_vertex(pos, l.colors ? rgb : nullptr, l.normals ? n : nullptr);
    return true;
}

// The first coordinate of a trimmed vertex line that cannot be stored,
// converted again as exact_vertex converts it: its number into l.unfit, or
// nothing when the line failed for another reason.
void find_unfit(Layout &l, const char *s)
{
    l.unfit[0] = 0;
    for (int k = 0; k < 3; k++) {
        char *e;
        float f = l.shift ? (float)(strtod(s, &e) - l.shift[k]) : strtof(s, &e);
        if (e == s) return;
        if (!std::isfinite(f)) {
            s = off_number_start(s);
            snprintf(l.unfit, sizeof l.unfit, "%.*s", (int)std::min<ptrdiff_t>(e - s, 40), s);
            return;
        }
        s = e;
    }
}

bool exact_face(const Layout &l, const char *s, rk_triangle *out)
{
    long k[4];
    char *e;
    for (long &x : k) {
        x = strtol(s, &e, 0);
        if (e == s) return false;
        s = e;
    }
    if (k[0] != 3) return false;
    for (int j = 1; j < 4; j++)
        if (k[j] < 0 || k[j] >= (long)l.m->nv) return false;
    *out = rk_triangle{{(uint32_t)k[1], (uint32_t)k[2], (uint32_t)k[3]}};
    return true;
}

// Positions far from the origin are read in double, everything else in float.
inline const char *fast_vertex(const Layout &l, const char *p, const char *end, rk_vertex *out)
{
    float pos[3], n[3];
    long rgb[3];
    if (l.shift) {
        double user[3];
        for (double &f : user)
            if (!(p = off_fast_real(p, end, f))) return nullptr;
        shift_position(user, l.shift, pos);
        // Floats read here are always finite; a double far from the origin
        // may not fit one.
        if (!finite_position(pos)) return nullptr;
    } else
        for (float &f : pos)
            if (!(p = off_fast_real(p, end, f))) return nullptr;
    if (l.colors)
        for (long &c : rgb)
            if (!(p = off_fast_int(p, c))) return nullptr;
    if (l.normals)
        for (float &f : n)
            if (!(p = off_fast_real(p, end, f))) return nullptr;
    *out = make_vertex(pos, l.colors ? rgb : nullptr, l.normals ? n : nullptr);
    return p;
}

inline const char *fast_face(const Layout &l, const char *p, rk_triangle *out)
{
    long k[4];
    for (long &x : k)
        if (!(p = off_fast_int(p, x))) return nullptr;
    if (k[0] != 3) return nullptr;
    for (int j = 1; j < 4; j++)
        if (k[j] < 0 || k[j] >= (long)l.m->nv) return nullptr;
    *out = rk_triangle{{(uint32_t)k[1], (uint32_t)k[2], (uint32_t)k[3]}};
    return p;
}

// ---- sections ----

enum ChunkEnd { CHUNK_DONE, CHUNK_BAD, CHUNK_LONG };

struct Chunk {
    const char *stop;  // first byte not consumed
    uint32_t lines;    // elements stored
    ChunkEnd how;      // BAD: element `lines` is malformed; LONG: it starts a line of several pieces
};

template <bool Faces> inline const char *fast_element(const Layout &l, const char *p, const char *end, uint32_t i)
{
    if constexpr (Faces)
        return fast_face(l, p, &l.m->t[i]);
    else
        return fast_vertex(l, p, end, &l.m->v[i]);
}

template <bool Faces> bool exact_element(const Layout &l, const char *line, uint32_t i)
{
    if constexpr (Faces)
        return exact_face(l, line, &l.m->t[i]);
    else
        return exact_vertex(l, line, &l.m->v[i]);
}

// Parses whole lines of [p, end) (end[-1] is '\n') into elements first ..
// first + max - 1, stopping early at a malformed line or a line that would be
// read as more than one piece.
template <bool Faces> Chunk parse_lines(const Layout &l, const char *p, const char *end, uint32_t first, uint32_t max)
{
    char line[PIECE + 1];
    uint32_t i = 0;
    while (i < max && p < end) {
        const char *q = fast_element<Faces>(l, p, end, first + i);
        const char *nl = q && *q == '\n' ? q : (const char *)memchr(q ? q : p, '\n', (size_t)(end - (q ? q : p)));
        size_t len = (size_t)(nl - p) + 1;
        if (len > PIECE) return {p, i, CHUNK_LONG};
        if (!q) {
            memcpy(line, p, len);
            line[len] = 0;
            off_trim(line);
            if (!exact_element<Faces>(l, line, first + i)) return {p, i, CHUNK_BAD};
        }
        p = nl + 1;
        i++;
    }
    return {p, i, CHUNK_DONE};
}

// parse_lines over both cores: the upper half's first element number comes
// from counting the lines of the lower half. When the lower half stops early
// its result stands, and whatever the upper half stored is rewritten later or
// released with the failed load.
template <bool Faces>
Chunk parse_block(const Layout &l, int threads, ptrdiff_t split, const char *p, const char *end, uint32_t first,
                  uint32_t max)
{
    if (threads < 2 || end - p < split) return parse_lines<Faces>(l, p, end, first, max);
    const char *mid = p + (end - p) / 2;
    mid = (const char *)memchr(mid, '\n', (size_t)(end - mid)) + 1;
    Chunk hi = {mid, 0, CHUNK_DONE};
    auto upper = [&] {
        size_t below = off_count_lines(p, mid);
        if (below < max) hi = parse_lines<Faces>(l, mid, end, first + (uint32_t)below, max - (uint32_t)below);
    };
    Chunk lo = hi;
    orkal_parallel(2, [&](unsigned part) {
        if (part)
            upper();
        else
            lo = parse_lines<Faces>(l, p, mid, first, max);
    });
    if (lo.how != CHUNK_DONE || lo.lines == max) return lo;
    return {hi.stop, lo.lines + hi.lines, hi.how};
}

// A polygon of k vertices becomes the fan (i0, i1, i2), (i0, i2, i3), ...
// of k - 2 triangles appended at *tri; a face of fewer than three vertices,
// an index out of range or a missing number fails the line. A line holds at
// most 511 characters, so k fits the local array when the line is sound.
bool exact_polygon(Layout &l, const char *s, uint32_t *tri)
{
    char *e;
    long k = strtol(s, &e, 0), idx[256];
    if (e == s || k < 3 || k > 256) return false;
    s = e;
    for (long j = 0; j < k; j++) {
        idx[j] = strtol(s, &e, 0);
        if (e == s || idx[j] < 0 || idx[j] >= (long)l.m->nv) return false;
        s = e;
    }
    uint64_t need = (uint64_t)*tri + (uint64_t)(k - 2);
    if (need > UINT32_MAX) return false;
    if (need > l.tcap) {
        uint32_t cap = (uint32_t)std::min<uint64_t>(std::max<uint64_t>(need, 2 * (uint64_t)l.tcap), UINT32_MAX);
        RK_ALLOC(l.m->t = (rk_triangle *)realloc(l.m->t, sizeof(rk_triangle) * cap),
                 "(l.m->t = (rk_triangle*) realloc(l.m->t, sizeof(rk_triangle) * cap))", "offloader", 330);
        l.tcap = cap;
    }
    for (long j = 1; j + 1 < k; j++)
        l.m->t[(*tri)++] = rk_triangle{{(uint32_t)idx[0], (uint32_t)idx[j], (uint32_t)idx[j + 1]}};
    return true;
}

// The faces from the first one that is not a plain triangle on, line by
// line: `line` holds face i, already read and trimmed. Triangles before it
// are faces 0 .. i - 1, so the fan triangles follow them; m->nf becomes the
// number of triangles.
int read_polygons(Layout &l, Reader &r, uint32_t i, uint32_t n, char *line, uint32_t *failed, bool *atEof)
{
    uint32_t tri = i;
    for (uint32_t f = i; f < n; f++) {
        if (f > i) {
            if (!r.piece(line)) {
                *failed = f, *atEof = true;
                return 0;
            }
            off_trim(line);
        }
        if (!exact_polygon(l, line, &tri)) {
            *failed = f, *atEof = false;
            return 0;
        }
    }
    l.m->nf = tri;
    return 1;
}

// Reads n elements; 1, or 0 with the number of the element that failed in
// *failed and *atEof telling whether the file ended there.
template <bool Faces> int read_section(Layout &l, Reader &r, uint32_t n, uint32_t *failed, bool *atEof)
{
    char line[PIECE + 1];
    uint32_t i = 0;
    // A long line costs the split's counting and the second thread's work
    // after it; where long lines turn up, one thread goes on for a while, so
    // that a file of long lines stays linear.
    off_t oneThreadUntil = 0;
    while (i < n) {
        if (!r.eof && (size_t)(r.end - r.pos) < PIECE + 1) r.refill();
        if (r.lineStart && l.threads > 0 && r.pos < r.end) {
            if (const char *nl = (const char *)memrchr(r.pos, '\n', (size_t)(r.end - r.pos))) {
                int threads = r.offset() < oneThreadUntil ? 1 : l.threads;
                Chunk c = parse_block<Faces>(l, threads, r.split, r.pos, nl + 1, i, n - i);
                r.pos = const_cast<char *>(c.stop);
                i += c.lines;
                if (c.how == CHUNK_BAD) {
                    r.piece(line);
                    off_trim(line);
                    if constexpr (Faces) return read_polygons(l, r, i, n, line, failed, atEof);
                    find_unfit(l, line);
                    *failed = i, *atEof = false;
                    return 0;
                }
                if (c.how == CHUNK_DONE) continue;
                oneThreadUntil = r.offset() + 4 * r.split;
            }
        }
        // One piece as fgets would return it: the end of the file, a line
        // without a line feed, or one piece of a long line.
        if constexpr (!Faces) l.joined += !r.lineStart;
        if (!r.piece(line)) {
            *failed = i, *atEof = true;
            return 0;
        }
        off_trim(line);
        if (!exact_element<Faces>(l, line, i)) {
            if constexpr (Faces) return read_polygons(l, r, i, n, line, failed, atEof);
            find_unfit(l, line);
            *failed = i, *atEof = false;
            return 0;
        }
        i++;
    }
    return 1;
}

// ---- counts ----

// Bytes of the arrays a load of nv vertices and nf faces allocates.
uint64_t array_bytes(uint64_t nv, uint64_t nf)
{
    return sizeof(rk_vertex) * nv + sizeof(rk_triangle) * nf + 2 * (nv / 8 + 1);
}

struct Counts {
    uint32_t nv, nf;      // as announced
    uint32_t vcap, fcap;  // elements the arrays get room for
};

// The counts line: two decimal integers, anything after them ignored.
// Counts beyond what the messages can number, or whose arrays cannot fit in
// memory, fail here before the slot is touched.
//
// A file too short for its counts fails anyway at its first missing line,
// and must say so with that line's number; it only gets arrays for the
// elements it can hold. Every element read before the failure came from a
// line of at least one character per number plus a line feed (the last line
// of the file aside), a face line from at least five, and the file is read
// no further than its size when opened. Such a load runs on one thread, so
// no element is stored beyond the lines actually read.
int read_counts(rk_state *st, rk_model *m, Reader &r, Layout &l, Counts *c)
{
    const char *file = m->filename;
    char line[PIECE + 1];
    long long k[2];
    if (!r.piece(line)) return orkal_error(st, "No information on number of points/faces in file: %s", file);
    off_trim(line);
    const char *s = line;
    for (long long &x : k) {
        char *e;
        x = strtoll(s, &e, 10);
        if (e == s) return orkal_error(st, "No information on number of points/faces in file: %s", file);
        s = e;
    }
    if (k[0] < 0 || k[1] < 0) return orkal_error(st, "Negative number of points/faces in file: %s", file);
    if (k[0] > INT_MAX || k[1] > INT_MAX) return orkal_error(st, "Too many points/faces in file: %s", file);
    uint64_t nv = (uint64_t)k[0], nf = (uint64_t)k[1], vcap = nv, fcap = nf;
    if (r.limit >= 0) {
        uint64_t left = (uint64_t)std::max<off_t>(r.limit - r.offset(), 0), vline = (uint64_t)l.fields + 1;
        if (nv * vline + nf * 5 > left + 1) {
            vcap = std::min(nv, left / vline + 1);
            fcap = std::min(nf, (left > nv * vline ? left - nv * vline : 0) / 5 + 1);
            l.threads = std::min(l.threads, 1);
        }
    }
    struct sysinfo si;
    if (sysinfo(&si) == 0 && array_bytes(vcap, fcap) > ((uint64_t)si.totalram + si.totalswap) * si.mem_unit)
        return orkal_error(st, "Not enough memory for the points/faces in file: %s", file);
    *c = Counts{(uint32_t)nv, (uint32_t)nf, (uint32_t)vcap, (uint32_t)fcap};
    return 1;
}

// ---- default colours ----

// Runs fn(begin, end) over [0, n) split between the two cores.
template <class Fn> void split_run(int threads, uint32_t n, Fn fn)
{
    unsigned parts = threads >= 2 && n >= 65536 ? 2 : 1;
    uint32_t half = parts == 2 ? n / 2 : n;
    orkal_parallel(parts, [&](unsigned part) {
        if (part)
            fn(half, n);
        else
            fn(0, half);
    });
}

// Models without colours get a ramp by height so their shape reads at once
// (off_ramp).
void color_by_height(int threads, rk_vertex *v, uint32_t nv)
{
    float lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    split_run(threads, nv, [&](uint32_t b, uint32_t e) {
        int k = b != 0;
        float l = INFINITY, h = -INFINITY;
        for (uint32_t i = b; i < e; i++)
            if (std::isfinite(v[i].y)) l = std::min(l, v[i].y), h = std::max(h, v[i].y);
        lo[k] = l, hi[k] = h;
    });
    const float ymin = std::min(lo[0], lo[1]), ymax = std::max(hi[0], hi[1]);
    uint8_t ramp[256][3];
    for (int i = 0; i < 256; i++) off_ramp(i, ramp[i]);
    split_run(threads, nv, [&](uint32_t b, uint32_t e) {
        for (uint32_t i = b; i < e; i++) {
            const uint8_t *c = ramp[off_ramp_step(v[i].y, ymin, ymax)];
            v[i].r = c[0], v[i].g = c[1], v[i].b = c[2];
        }
    });
}

} // namespace

void off_trim(char *line)
{
    if (char *c = strchr(line, '\r')) *c = 0;
    if (char *c = strchr(line, '\n')) *c = 0;
}

void off_unload(rk_state *st, rk_model *m)
{
    orkal_gfx_unlist(st, m);
    off_undo_clear(m);  // the history is of the arrays that go
    survey_free(m);
    free(m->mv);
    free(m->dv);
    free(m->t);
    free(m->v);
    free(m->source.shown);
    m->source = rk_model_source{};  // the next reader says what its file is
    m->mv = m->dv = nullptr;
    m->t = nullptr;
    m->v = nullptr;
    m->flags &= ~(uint32_t)(MODEL_LOADED | MODEL_LISTED);
}

// The allocations keep the expressions and line numbers their failure
// messages have always named.
// nv and nf are the capacities: the counts, or less for a file too short
// for its counts.
static void allocate_arrays(rk_state *st, rk_model *m, uint32_t nv, uint32_t nf)
{
    size_t lsz;
    RK_ALLOC(m->v = (struct rk_vertex *)malloc(lsz = sizeof(struct rk_vertex) * nv),
             "(m->v = (struct rk_vertex*) malloc(lsz = sizeof(struct rk_vertex)*nv))", "offloader", 400);
    orkal_debug(st, 1, "Allocated vertex buffer: %d MB\n", (int)(lsz / 1048576));
    RK_ALLOC(m->t = (struct rk_triangle *)malloc(lsz = sizeof(struct rk_triangle) * nf),
             "(m->t = (struct rk_triangle*) malloc(lsz = sizeof(struct rk_triangle)*nf))", "offloader", 403);
    orkal_debug(st, 1, "Allocated triangle buffer: %d MB\n", (int)(lsz / 1048576));
    RK_ALLOC(m->mv = (unsigned char *)malloc(lsz = (nv / 8 + 1)),
             "(m->mv = (unsigned char*) malloc(lsz = (nv / 8 + 1)))", "offloader", 406);
    orkal_debug(st, 1, "Allocated marked vertex bitfield: %d MB\n", (int)(lsz / 1048576));
    RK_ALLOC(m->dv = (unsigned char *)malloc(lsz = (nv / 8 + 1)),
             "(m->dv = (unsigned char*) malloc(lsz = (nv / 8 + 1)))", "offloader", 409);
    orkal_debug(st, 1, "Allocated deleted vertex bitfield: %d MB\n", (int)(lsz / 1048576));
    orkal_prefer_huge(m->v, sizeof(rk_vertex) * nv);
    orkal_prefer_huge(m->t, sizeof(rk_triangle) * nf);
    memset(m->mv, 0, lsz);
    memset(m->dv, 0, lsz);
}

// Sets up the buffer for a source of r.limit bytes (-1: unknown until its end).
static int reader_start(rk_state *st, Reader &r, const char *file)
{
    r.split = (ptrdiff_t)std::max<size_t>(st->tuning.offSplitBytes, 1);
    // A quarter of the file at a time, so a small file does not pay for
    // faulting in a large buffer, and both threads still get large blocks.
    size_t least = std::max<size_t>(4 * (size_t)r.split, 2 * (PIECE + 1));
    r.size = r.limit >= 0 ? std::clamp<size_t>((size_t)r.limit / 4, std::min(least, BLOCK), BLOCK) : BLOCK;
    r.buf = (char *)malloc(r.size + SLACK);
    if (!r.buf) return orkal_error(st, "Not enough memory to read file: %s", file);
    if (r.limit < 0 || (size_t)r.limit >= r.size) orkal_prefer_huge(r.buf, r.size);
    r.pos = r.end = r.buf;
    return 1;
}

static int load_from(rk_state *st, rk_model *m, Reader &r);

// One reading of m->filename into the slot.
static int load_file(rk_state *st, rk_model *m, off_read_info *info)
{
    const char *file = m->filename;
    Reader r;
    r.fd = open(file, O_RDONLY | O_CLOEXEC);
    if (r.fd < 0) return orkal_error(st, "Cannot open file: %s: %s", file, strerror(errno));
    struct stat sb;
    bool regular = fstat(r.fd, &sb) == 0 && S_ISREG(sb.st_mode);
    if (!regular && S_ISDIR(sb.st_mode)) return orkal_error(st, "Cannot open file: %s: %s", file, strerror(EISDIR));
    info->again = regular;
    // PLY, LAS and point text have readers of their own (offloader_formats.h).
    off_head head;
    off_read_head(r.fd, &head);
    info->kind = off_format_of(head, file);
    if (info->kind) return off_load_format(st, m, info->kind, r.fd, head);
    // The size bounds what is read, so that a file growing meanwhile is read
    // as it was. Files of /proc and the like report 0 and still have content:
    // those are read to their end, as pipes are.
    if (regular && sb.st_size > 0) r.limit = sb.st_size;
    if (!reader_start(st, r, file)) return 0;
    memcpy(r.end, head.bytes, head.taken);  // what a pipe gave up to be told apart
    r.end += head.taken;
    rk_progress progress;
    orkal_progress_start(st, &progress, file, r.limit > 0 ? (uint64_t)r.limit : 0);
    r.progress = &progress;
    int ok = load_from(st, m, r);
    orkal_progress_end(&progress);
    return ok;
}

int off_load(rk_state *st, rk_model *m)
{
    off_undo_clear(m);  // a new model starts without history
    return off_load_framed(st, m, [&](off_read_info *info) { return load_file(st, m, info); });
}

int off_load_memory(rk_state *st, rk_model *m, const void *data, size_t size)
{
    return off_load_framed(st, m, [&](off_read_info *info) {
        info->kind = OFF_FORMAT_OFF, info->again = true;
        const char *file = m->filename ? m->filename : "";
        Reader r;
        r.mem = (const char *)data;
        r.limit = (off_t)size;
        if (!reader_start(st, r, file)) return 0;
        return load_from(st, m, r);
    });
}

// The first vertex line, read ahead without consuming it, may choose the
// model's origin (off_first_point).
static void choose_origin(rk_state *st, rk_model *m, Reader &r)
{
    if (m->frame.originFixed) return;
    if (!r.eof && (size_t)(r.end - r.pos) < PIECE + 1) r.refill();
    char line[PIECE + 1];
    size_t n = std::min((size_t)(r.end - r.pos), PIECE);
    memcpy(line, r.pos, n);
    line[n] = 0;
    off_trim(line);
    double file[3];
    const char *s = line;
    for (double &f : file) {
        char *e;
        f = strtod(s, &e);
        if (e == s) return;
        s = e;
    }
    off_first_point(st, m, file);
}

static int load_from(rk_state *st, rk_model *m, Reader &r)
{
    const char *file = m->filename ? m->filename : "";
    char line[PIECE + 1];
    if (!r.piece(line)) return orkal_error(st, "No header in file: %s", file);
    m->flags &= ~(uint32_t)(MODEL_COLORS | MODEL_NORMALS | MODEL_LIGHT_NORMALS);
    off_trim(line);
    if (!strcmp(line, "COFF") || !strcmp(line, "NCOFF"))
        m->flags |= MODEL_COLORS;
    else if (!strncasecmp(line, "ply", 3) && strspn(line + 3, " \t") == strlen(line + 3))
        return orkal_error(st, "Wrong PLY header in file: %s: its first line must be exactly 'ply', not '%.20s'", file, line);
    else if (strcmp(line, "OFF") && strcmp(line, "NOFF"))
        return orkal_error(st, "Wrong (C)OFF header in file: %s", file);
    if (!strcmp(line, "NOFF") || !strcmp(line, "NCOFF")) m->flags |= MODEL_NORMALS;
    Layout l = {m, (m->flags & MODEL_COLORS) != 0, (m->flags & MODEL_NORMALS) != 0, 3, st->tuning.loadThreads,
                nullptr, 0};
    if (l.normals) orkal_debug(st, 1, "Will read vertex normals from this file\n");
    if (l.colors) orkal_debug(st, 1, "Will read vertex colors from this file\n");
    l.fields += 3 * l.colors + 3 * l.normals;

    Counts c = {};
    if (!read_counts(st, m, r, l, &c)) return 0;
    const uint32_t nv = c.nv, nf = c.nf;

    orkal_debug(st, 1, "Deleting old model data\n");
    off_unload(st, m);
    m->nv = nv;
    m->nf = nf;
    allocate_arrays(st, m, c.vcap, c.fcap);
    l.tcap = c.fcap;

    if (nv) choose_origin(st, m, r);
    if (orkal_model_shifted(m)) l.shift = m->frame.origin;

    uint32_t failed;
    bool atEof;
    orkal_debug(st, 1, "%s: Reading %d vertexes\n", file, (int)nv);
    if (!read_section<false>(l, r, nv, &failed, &atEof)) {
        off_unload(st, m);
        if (atEof)
            return orkal_error(st, "Premature end of file '%s', while reading vertex %d of %d", file, (int)failed,
                               (int)nv);
        // Vertex i is piece i + 3, after the header and the counts; the
        // pieces of a longer line are numbered as that line.
        if (*l.unfit)
            return orkal_error(st, "%s in '%s', while reading vertex %d of %d, line %lld: %s",
                               off_unfit_coordinate(l.unfit), file, (int)failed, (int)nv,
                               (long long)failed + 3 - l.joined, l.unfit);
        return orkal_error(st, "Premature end of line in '%s', while reading vertex %d of %d", file, (int)failed,
                           (int)nv);
    }
    orkal_debug(st, 2, "Loading %d faces...\n", (int)nf);
    if (!read_section<true>(l, r, nf, &failed, &atEof)) {
        off_unload(st, m);
        if (atEof)
            return orkal_error(st, "Premature end of file in '%s', while reading face %d of %d", file, (int)failed,
                               (int)nf);
        return orkal_error(st, "Premature end of line in '%s', while reading face %d of %d", file, (int)failed,
                           (int)nf);
    }
    orkal_debug(st, 1, "All data loaded.\n");
    m->flags |= MODEL_LOADED;
    return 1;
}

void off_ramp_colors(rk_state *st, rk_model *m) { color_by_height(st->tuning.loadThreads, m->v, m->nv); }

void off_show_default(rk_model *m)
{
    if (m->flags & (MODEL_DISPLAY_CHOSEN | MODEL_POINTS | MODEL_FACES | MODEL_EDGES)) return;
    // A survey's legs show in every mode; its walls, where it has some, as outlines.
    if (m->survey)
        m->flags |= m->nf ? MODEL_EDGES : MODEL_POINTS;
    else
        m->flags |= m->nf ? MODEL_FACES : MODEL_POINTS;
}

void off_set_color(rk_model *m, uint8_t mode, const uint8_t rgb[3])
{
    m->color.mode = mode;
    if (rgb) memcpy(m->color.rgb, rgb, sizeof m->color.rgb);
    if (mode != RK_COLOR_HEIGHT) return;
    float low = INFINITY, high = -INFINITY;
    for (uint32_t i = 0; i < m->nv; i++)
        if (std::isfinite(m->v[i].y)) low = std::min(low, m->v[i].y), high = std::max(high, m->v[i].y);
    m->color.low = low, m->color.high = high;
}
