// The block source and the slot's arrays for the PLY, LAS and point-text
// readers.
#include "model/offloader_source.h"

#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/orkal.h"
#include "base/orkal_math.h"
#include "base/orkal_mem.h"
#include "base/orkal_shift.h"
#include "model/offloader.h"
#include "model/offloader_formats.h"

namespace {

constexpr size_t BLOCK = 8u << 20;  // bytes buffered at a time: large reads, little memory
constexpr size_t SLACK = 16;        // zeros after the data for the number converters

// Leaves the buffer empty with pos equal to end, so the first off_source_need does the first read.
// Both open functions finish here, after they have set where the data comes from.
int start(rk_state *st, off_source *s, const char *file)
{
    // An unknown size gets a full block. A known one gets just what it needs within limits: 10
    // bytes give a capacity of 64, 3 MB gives 3 MB and so one fill, 100 MB gives 8 MB.
    s->cap = s->size == UINT64_MAX ? BLOCK : (size_t)std::clamp<uint64_t>(s->size, 64, BLOCK);
    s->buf = (char *)malloc(s->cap + SLACK);
    if (!s->buf) return orkal_error(st, "Not enough memory to read file: %s", file);
    s->pos = s->end = s->buf;
    memset(s->buf, 0, SLACK);
    return 1;
}

}  // namespace

namespace {

constexpr uint64_t SPLIT_RECORDS = 65536;  // fewer are not worth a second thread
constexpr size_t SPLIT_READ = 2u << 20;     // reads worth both cores
constexpr size_t PART_BLOCK = 1u << 20;    // bytes each thread reads at a time: its copy stays in the cache for the conversion

// Drops what is buffered and goes on reading at data offset `at`.
void seek(off_source *s, uint64_t at)
{
    s->base = at;
    s->pos = s->end = s->buf;
    // With a known size, landing on the end must already count as the end, so that off_source_need
    // returns at once.
    s->eof = s->size != UINT64_MAX && at >= s->size;
    memset(s->buf, 0, SLACK);
}

// Bytes [at, at + n) of the data into buf; fewer where it ends or fails.
size_t read_at(const off_source *s, char *buf, uint64_t at, size_t n)
{
    // This test also keeps s->size - at below from wrapping round.
    if (at >= s->size) return 0;
    n = (size_t)std::min<uint64_t>(n, s->size - at);
    if (s->mem) {
        memcpy(buf, s->mem + at, n);
        return n;
    }
    size_t got = 0;
    while (got < n) {
        // pread leaves the descriptor's own position alone, which lets two threads read different
        // ranges of one file at once.
        ssize_t k = pread(s->fd, buf + got, n - got, (off_t)(at + got));
        if (k > 0)
            got += (size_t)k;
        else if (k == 0 || errno != EINTR)
            break;
    }
    return got;
}

// Records [b, e) of those starting at data offset `start`: the first one not
// converted, e when all were.
uint64_t records_part(const off_source *s, unsigned part, char *buf, uint64_t start, uint64_t b, uint64_t e, size_t len,
                      const off_record_fn &convert)
{
    // The caller sizes buf with the same expression, so the two must change together. Records of
    // 20 bytes give 52428 at a time; a record longer than PART_BLOCK still gets one.
    uint64_t per = std::max<uint64_t>(PART_BLOCK / len, 1);
    for (uint64_t i = b; i < e;) {
        uint64_t n = std::min(per, e - i), at = start + i * len;
        if (s->mem) {
            // Data in memory is converted where it lies, without a copy, and is cut to the whole
            // records left.
            n = std::min<uint64_t>(n, at < s->size ? (s->size - at) / len : 0);
            if (n) convert(part, s->mem + at, i, n);
        } else {
            // The division drops a record cut off by the end of the data, so convert sees complete
            // records only.
            n = read_at(s, buf, at, (size_t)(n * len)) / len;
            if (n) convert(part, buf, i, n);
        }
        if (!n) return i;
        i += n;
    }
    return e;
}

}  // namespace

// Only the buffer is released; the descriptor and the memory passed to the open functions are not.
off_source::~off_source() { free(buf); }

int off_source_open_fd(rk_state *st, off_source *s, int fd, const char *file)
{
    s->fd = fd;
    struct stat sb;
    // Pipes, and files that report a length of zero, do not get a size here. They are then read in
    // sequence until read returns nothing.
    if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > 0) s->size = (uint64_t)sb.st_size;
    return start(st, s, file);
}

int off_source_open_mem(rk_state *st, off_source *s, const void *data, size_t size, const char *file)
{
    // The bytes are not copied, so they must stay valid for as long as the source is read.
    s->mem = (const char *)data;
    s->size = size;
    return start(st, s, file);
}

void off_source_put(off_source *s, const char *bytes, size_t n)
{
    // The bytes become part of the data: the next fill carries on at the offset after them. The
    // limit is the whole capacity, so the buffer has to be empty at this point.
    n = std::min(n, s->cap);
    memcpy(s->end, bytes, n);
    s->end += n;
    memset(s->end, 0, SLACK);
}

// Returns how many unread bytes are buffered, which is less than n when the data ends or memory
// runs out, so callers must check it. A refill moves or replaces the buffer, and pointers into it
// do not survive the call.
size_t off_source_need(off_source *s, size_t n)
{
    if (s->avail() >= n || s->eof) return s->avail();
    size_t keep = s->avail();
    if (n > s->cap) {
        // Keep the unread bytes in front of a larger buffer.
        char *nb = (char *)malloc(n + SLACK);
        if (!nb) return s->avail();
        memcpy(nb, s->pos, keep);
        free(s->buf);
        s->base += (uint64_t)(s->pos - s->buf);
        s->buf = nb, s->cap = n;
    } else {
        memmove(s->buf, s->pos, keep);
        // base is the data offset of buf[0]. Dropping 100 consumed bytes from the front therefore
        // moves it on by 100.
        s->base += (uint64_t)(s->pos - s->buf);
    }
    s->pos = s->buf;
    s->end = s->buf + keep;
    // Fills to capacity and not just to n, so that many small requests share one read.
    while (!s->eof && s->end < s->buf + s->cap) {
        uint64_t at = s->base + (uint64_t)(s->end - s->buf);
        size_t want = (size_t)(s->buf + s->cap - s->end);
        if (s->size != UINT64_MAX) want = (size_t)std::min<uint64_t>(want, s->size - at);
        if (!want) {
            s->eof = true;
            break;
        }
        if (!s->mem && s->size != UINT64_MAX && want >= SPLIT_READ) {
            // Large fills on both cores: the copy out of the page cache is
            // most of a text load's time that runs on one thread only.
            size_t half = want / 2, got[2];
            orkal_parallel(2, [&](unsigned k) { got[k] = read_at(s, s->end + k * half, at + k * half, k ? want - half : half); });
            // If the first half came up short, the second lies behind a gap and is ignored: 3 of 4
            // MB in the first half makes n 3 MB, whatever the second read.
            size_t n = got[0] < half ? got[0] : half + got[1];
            s->end += n;
            if (n < want) s->eof = true;  // the data ends, or a read error ends it
            continue;
        }
        ssize_t got;
        if (s->mem) {
            memcpy(s->end, s->mem + at, want);
            got = (ssize_t)want;
        } else {
            got = s->size != UINT64_MAX ? pread(s->fd, s->end, want, (off_t)at) : read(s->fd, s->end, want);
        }
        // An interrupted call matches neither branch and is simply tried again by the loop.
        if (got > 0)
            s->end += got;
        else if (got == 0 || errno != EINTR)
            s->eof = true;  // a read error ends the data
    }
    memset(s->end, 0, SLACK);
    return s->avail();
}

// Reads through the bytes instead of jumping, which works for pipes too. On false, whatever was
// left has been consumed.
bool off_source_skip(off_source *s, uint64_t n)
{
    while (n) {
        if (!s->avail() && !off_source_need(s, 1)) return false;
        size_t k = (size_t)std::min<uint64_t>(n, s->avail());
        s->pos += k;
        n -= k;
    }
    return true;
}

// Returns how many records from the first on were converted without a gap. With a split, convert
// runs on two threads at once, told apart by its first argument, and record indices do not arrive
// in order.
uint64_t off_source_records(off_source *s, uint64_t count, size_t len, const off_record_fn &convert)
{
    bool byOffset = s->mem || (s->size != UINT64_MAX && s->fd >= 0);
    char *bufs[2] = {nullptr, nullptr};
    if (byOffset && count >= SPLIT_RECORDS && !s->mem) {
        size_t bytes = (size_t)std::max<uint64_t>(PART_BLOCK / len, 1) * len;
        bufs[0] = (char *)malloc(bytes), bufs[1] = (char *)malloc(bytes);
        // Without both buffers the work falls back to the single-threaded path below.
        byOffset = bufs[0] && bufs[1];
    }
    if (!byOffset || count < SPLIT_RECORDS) {
        free(bufs[0]), free(bufs[1]);
        // Block by block through the buffer, on this thread.
        uint64_t i = 0;
        while (i < count) {
            // Asks for one record but gets all that is buffered: 100 bytes with 30-byte records
            // convert 3, and the last 10 move to the front on the next refill.
            size_t have = off_source_need(s, len);
            uint64_t whole = std::min<uint64_t>(have / len, count - i);
            if (!whole) break;
            convert(0, s->pos, i, whole);
            s->pos += whole * len;
            i += whole;
        }
        return i;
    }
    uint64_t start = s->offset(), half = count / 2, stop[2];
    orkal_parallel(2, [&](unsigned part) {
        stop[part] = records_part(s, part, bufs[part], start, part ? half : 0, part ? count : half, len, convert);
    });
    free(bufs[0]), free(bufs[1]);
    // Records after a gap do not count. If part 0 stops at 40000 of 50000, the result is 40000
    // even though convert has already seen later ones.
    uint64_t done = stop[0] < half ? stop[0] : stop[1];
    // The parts read past the buffer, so its contents are stale and reading resumes right after
    // the last counted record.
    seek(s, start + done * len);
    return done;
}

// Compares with all the memory and swap of the machine, not with what is free, so it turns down
// only what could not fit at all. The last term is the two vertex bitsets of off_end_arrays.
bool off_arrays_fit(uint64_t nv, uint64_t nf)
{
    struct sysinfo si;
    if (sysinfo(&si) != 0) return true;
    uint64_t bytes = sizeof(rk_vertex) * nv + sizeof(rk_triangle) * nf + 2 * (nv / 8 + 1);
    return bytes <= ((uint64_t)si.totalram + si.totalswap) * si.mem_unit;
}

void off_begin_arrays(rk_state *st, rk_model *m, uint32_t vcap, uint32_t tcap)
{
    orkal_debug(st, 1, "Deleting old model data\n");
    off_unload(st, m);
    // Flags of the previous model must not describe the new data; a reader sets them again as it
    // finds colours or normals.
    m->flags &= ~(uint32_t)(MODEL_COLORS | MODEL_NORMALS | MODEL_LIGHT_NORMALS);
    // At least one element is requested, because malloc(0) may return null, which would look like
    // a failure.
    RK_ALLOC(m->v = (rk_vertex *)malloc(sizeof(rk_vertex) * std::max<uint32_t>(vcap, 1)),
             "(m->v = (rk_vertex*) malloc(sizeof(rk_vertex) * vcap))", "offloader_source", 1);
    RK_ALLOC(m->t = (rk_triangle *)malloc(sizeof(rk_triangle) * std::max<uint32_t>(tcap, 1)),
             "(m->t = (rk_triangle*) malloc(sizeof(rk_triangle) * tcap))", "offloader_source", 2);
    orkal_prefer_huge(m->v, sizeof(rk_vertex) * vcap);
    orkal_prefer_huge(m->t, sizeof(rk_triangle) * tcap);
    orkal_debug(st, 1, "Allocated vertex buffer: %d MB\n", (int)(sizeof(rk_vertex) * (uint64_t)vcap / 1048576));
    orkal_debug(st, 1, "Allocated triangle buffer: %d MB\n", (int)(sizeof(rk_triangle) * (uint64_t)tcap / 1048576));
}

void off_grow_vertices(rk_model *m, uint32_t *cap, uint64_t need)
{
    if (need <= *cap) return;
    // Doubling keeps the number of copies low: a capacity of 1000 becomes 2000 for a need of 1001,
    // but 5000 for a need of 5000. The array may move, so pointers into it go stale.
    uint32_t c = (uint32_t)std::min<uint64_t>(std::max<uint64_t>(need, 2 * (uint64_t)*cap), UINT32_MAX);
    RK_ALLOC(m->v = (rk_vertex *)realloc(m->v, sizeof(rk_vertex) * c),
             "(m->v = (rk_vertex*) realloc(m->v, sizeof(rk_vertex) * c))", "offloader_source", 3);
    *cap = c;
}

void off_grow_triangles(rk_model *m, uint32_t *cap, uint64_t need)
{
    if (need <= *cap) return;
    uint32_t c = (uint32_t)std::min<uint64_t>(std::max<uint64_t>(need, 2 * (uint64_t)*cap), UINT32_MAX);
    RK_ALLOC(m->t = (rk_triangle *)realloc(m->t, sizeof(rk_triangle) * c),
             "(m->t = (rk_triangle*) realloc(m->t, sizeof(rk_triangle) * c))", "offloader_source", 4);
    *cap = c;
}

// Splits a polygon of k corners into k - 2 triangles that share the first corner: corners 0 1 2 3
// give 0 1 2 and 0 2 3. Room for all of them is made first, and *tri advances past them.
void off_fan(rk_model *m, uint32_t *cap, uint32_t *tri, const uint32_t *idx, uint32_t k)
{
    off_grow_triangles(m, cap, (uint64_t)*tri + k - 2);
    for (uint32_t j = 1; j + 1 < k; j++) m->t[(*tri)++] = rk_triangle{{idx[0], idx[j], idx[j + 1]}};
}

int off_end_arrays(rk_state *st, rk_model *m, uint32_t nv, uint32_t nf)
{
    // Shrinking in place never fails in practice; the old block stays if it does.
    if (rk_vertex *v = (rk_vertex *)realloc(m->v, sizeof(rk_vertex) * std::max<uint32_t>(nv, 1))) m->v = v;
    if (rk_triangle *t = (rk_triangle *)realloc(m->t, sizeof(rk_triangle) * std::max<uint32_t>(nf, 1))) m->t = t;
    m->nv = nv, m->nf = nf;
    // Both bitsets start zeroed, so no vertex begins as marked or deleted.
    size_t sets = rk_bitset_bytes(nv);
    RK_ALLOC(m->mv = (unsigned char *)calloc(sets, 1), "(m->mv = (unsigned char*) calloc(nv / 8 + 1, 1))",
             "offloader_source", 5);
    RK_ALLOC(m->dv = (unsigned char *)calloc(sets, 1), "(m->dv = (unsigned char*) calloc(nv / 8 + 1, 1))",
             "offloader_source", 6);
    orkal_debug(st, 1, "All data loaded.\n");
    // Set last, once counts and arrays agree, since other code takes this flag as leave to use
    // them.
    m->flags |= MODEL_LOADED;
    return 1;
}

// Returns 0 so that a reader can clean up and report failure in one return statement.
int off_fail_arrays(rk_state *st, rk_model *m)
{
    off_unload(st, m);
    m->flags &= ~(uint32_t)(MODEL_COLORS | MODEL_NORMALS);
    return 0;
}

void off_first_point(rk_state *st, rk_model *m, const double file[3])
{
    rk_model_frame &f = m->frame;
    // The first point decides for the whole model; a later shift would leave earlier vertices
    // relative to another origin.
    if (f.originFixed) return;
    f.originFixed = 1;
    bool far = false;
    for (int k = 0; k < 3; k++) {
        f.origin[k] = 0;
        if (!std::isfinite(file[k])) return;
        far |= std::fabs(file[k]) >= RK_SHIFT_THRESHOLD;
    }
    if (!far) return;
    // One far axis shifts all three. If the rounding step were 1000, 431234.5 would give an origin
    // of 431000 and leave 234.5, which a float holds far more finely. off_write_ply adds the
    // origin back in doubles.
    for (int k = 0; k < 3; k++) f.origin[k] = std::round(file[k] / RK_SHIFT_ROUND) * RK_SHIFT_ROUND;
    orkal_debug(st, 1, "Far from the origin: coordinates are kept relative to %.0f %.0f %.0f\n", f.origin[0],
                f.origin[1], f.origin[2]);
}
