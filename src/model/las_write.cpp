// LAS written by saving.
//
// A model loaded from a LAS file is written by copying: the file's header,
// VLRs and whatever lies between them and the points as they are, then each
// surviving record read anew from the file, then everything after the
// points (EVLRs, waveform data) as it is. Only the header's point counts,
// per-return counts and bounds change, and the offsets of what follows the
// points move up by the records left out; a model with nothing deleted and
// no transform writes its file byte for byte. Where the model changed, the
// record takes the change: a transform's positions in the file's scale and
// offset, a recolouring's colours (at the file's 8 or 16 bits). So the
// attributes Orkal does not hold cost no memory, and a cleaning keeps them.
//
// A model loaded from LAZ is copied the same way from the LAS its file
// decodes to; LAZ is written by compressing the LAS a save would write.
//
// Anything else is written as a plain LAS 1.2 file: point format 2 with
// colours, 0 without, a scale of 0.1 mm on each axis unless its extent
// needs a coarser one (1 mm, 1 cm ...), the offset the middle of the bounds
// in whole metres, return 1 of 1 and class 0 (never classified) for every
// point.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/orkal.h"
#include "base/orkal_file.h"
#include "base/orkal_shift.h"
#include "model/laz_file.h"
#include "model/offloader_formats.h"

namespace {

constexpr size_t BLOCK = 1u << 20;
constexpr uint32_t HEADER_12 = 227;
const int kRgbAt[11] = {-1, -1, 20, 28, -1, 28, -1, 30, 30, -1, 30};  // byte of red, -1 none

template <class T> T get(const char *p)
{
    T v;
    memcpy(&v, p, sizeof v);  // little-endian hosts
    return v;
}
template <class T> void set(char *p, T v) { memcpy(p, &v, sizeof v); }

// What a header says of its points: counts by return and bounds, gathered
// from the records written.
struct Tally {
    uint64_t count = 0;
    uint64_t returns[15] = {};
    int32_t lo[3] = {INT32_MAX, INT32_MAX, INT32_MAX}, hi[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
    void add(const char *rec, bool wide)
    {
        count++;
        for (int k = 0; k < 3; k++) {
            int32_t v = get<int32_t>(rec + 4 * k);
            lo[k] = std::min(lo[k], v), hi[k] = std::max(hi[k], v);
        }
        int ret = wide ? (uint8_t)rec[14] & 15 : (uint8_t)rec[14] & 7;
        if (ret >= 1 && ret <= 15) returns[ret - 1]++;
    }
};

// The header's counts and bounds from the tally, for a header of version
// 1.<minor> in scale and offset.
void put_tally(char *h, int minor, const Tally &t, const double *scale, const double *offset, bool legacyCounts)
{
    if (legacyCounts) {
        set<uint32_t>(h + 107, t.count <= UINT32_MAX ? (uint32_t)t.count : 0);
        for (int r = 0; r < 5; r++) set<uint32_t>(h + 111 + 4 * r, (uint32_t)std::min<uint64_t>(t.returns[r], UINT32_MAX));
    }
    if (minor >= 4) {
        set<uint64_t>(h + 247, t.count);
        for (int r = 0; r < 15; r++) set<uint64_t>(h + 255 + 8 * r, t.returns[r]);
    }
    for (int k = 0; k < 3; k++) {
        double hi = t.count ? t.hi[k] * scale[k] + offset[k] : 0, lo = t.count ? t.lo[k] * scale[k] + offset[k] : 0;
        set<double>(h + 179 + 16 * k, hi);
        set<double>(h + 187 + 16 * k, lo);
    }
}

// A file position as a record integer of scale and offset; false when it
// does not fit.
bool quantize(double v, double scale, double offset, int32_t *out)
{
    double q = std::round((v - offset) / scale);
    if (!(q >= INT32_MIN && q <= INT32_MAX)) return false;
    *out = (int32_t)q;
    return true;
}

int out_of_range(rk_state *st, const rk_model *m, uint32_t i)
{
    return orkal_error(st,
                       "Cannot save point %u of %s as LAS: where the model lies now it is beyond what the scale "
                       "and offset of its file can hold",
                       i, m->filename ? m->filename : "");
}

// ---- plain LAS ----

// Scale and offset of one axis holding [lo, hi]: 0.1 mm unless the extent
// needs coarser.
void choose_scale(double lo, double hi, double *scale, double *offset)
{
    *offset = lo <= hi ? std::round((lo + hi) / 2) : 0;
    double reach = lo <= hi ? std::max(hi - *offset, *offset - lo) + 1 : 0;
    *scale = 1e-4;
    while (reach / *scale > 2.0e9) *scale *= 10;
}

int write_plain(rk_state *st, off_out &o, const rk_model *m, const off_save_plan &plan)
{
    const rk_file_place pl = orkal_file_place(st, m);
    const bool colors = m->flags & MODEL_COLORS;
    const uint16_t length = colors ? 26 : 20;
    // The bounds first: they choose the scale, and the header comes first.
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (uint32_t i = 0; i < m->nv; i++) {
        if (rk_bit(m->dv, i)) continue;
        double f[3];
        orkal_model_placed_file(pl, m, &m->v[i].x, f);
        for (int k = 0; k < 3; k++) lo[k] = std::min(lo[k], f[k]), hi[k] = std::max(hi[k], f[k]);
    }
    double scale[3], offset[3];
    Tally t;
    t.count = plan.keptV;
    t.returns[0] = plan.keptV;
    for (int k = 0; k < 3; k++) {
        choose_scale(lo[k], hi[k], &scale[k], &offset[k]);
        // Rounding keeps the order, so the bounds are those of the records.
        if (plan.keptV && (!quantize(lo[k], scale[k], offset[k], &t.lo[k]) || !quantize(hi[k], scale[k], offset[k], &t.hi[k])))
            return orkal_error(st, "Cannot save %s as LAS: its coordinates are not finite", m->filename ? m->filename : "");
    }

    char h[HEADER_12] = {};
    memcpy(h, "LASF", 4);
    h[24] = 1, h[25] = 2;
    memcpy(h + 26, "Orkal", 5);
    memcpy(h + 58, "Orkal", 5);
    set<uint16_t>(h + 94, HEADER_12);
    set<uint32_t>(h + 96, HEADER_12);
    h[104] = (char)(colors ? 2 : 0);
    set<uint16_t>(h + 105, length);
    for (int k = 0; k < 3; k++) set<double>(h + 131 + 8 * k, scale[k]), set<double>(h + 155 + 8 * k, offset[k]);
    put_tally(h, 2, t, scale, offset, true);

    o.put(h, HEADER_12);
    for (uint32_t i = 0; i < m->nv && !o.failed(); i++) {
        if (rk_bit(m->dv, i)) continue;
        const rk_vertex &v = m->v[i];
        double f[3];
        orkal_model_placed_file(pl, m, &v.x, f);
        char *p = o.room(length);
        memset(p, 0, length);
        for (int k = 0; k < 3; k++) {
            int32_t q = 0;
            quantize(f[k], scale[k], offset[k], &q);  // within the bounds above
            set<int32_t>(p + 4 * k, q);
        }
        p[14] = 0x09;  // return 1 of 1
        if (colors) {
            // 16-bit as the standard asks, so that 255 stays the brightest.
            set<uint16_t>(p + 20, (uint16_t)(v.r * 257));
            set<uint16_t>(p + 22, (uint16_t)(v.g * 257));
            set<uint16_t>(p + 24, (uint16_t)(v.b * 257));
        }
        o.len += length;
    }
    o.flush();
    return 1;
}

// ---- copying a LAS file ----

// What the copy changes in each record, and whether it changes any.
struct Copy {
    const rk_model *m;
    rk_file_place pl;
    int rgbAt;         // byte of red in a record, -1 none
    bool wide;         // formats 6 to 10: four bits of return number
    bool recolor;      // compare colours
    // Puts the model's change into record i; false when its position
    // cannot be held.
    bool fix(char *rec, uint32_t i) const
    {
        const rk_vertex &v = m->v[i];
        if (pl.moved) {
            double f[3];
            orkal_model_placed_file(pl, m, &v.x, f);
            for (int k = 0; k < 3; k++) {
                int32_t q;
                if (!quantize(f[k], m->source.lasScale[k], m->source.lasOffset[k], &q)) return false;
                set<int32_t>(rec + 4 * k, q);
            }
        }
        if (recolor) {
            const uint8_t want[3] = {v.r, v.g, v.b};
            for (int c = 0; c < 3; c++) {
                uint16_t raw = get<uint16_t>(rec + rgbAt + 2 * c);
                uint8_t had = (uint8_t)(m->source.lasColor16 ? raw >> 8 : raw);
                if (had != want[c]) set<uint16_t>(rec + rgbAt + 2 * c, (uint16_t)(m->source.lasColor16 ? want[c] * 257 : want[c]));
            }
        }
        return true;
    }
};

int read_failed(rk_state *st, const rk_model *m)
{
    return orkal_error(st, "Cannot read %s again to copy its points: %s", m->filename,
                       errno ? strerror(errno) : "it ends early");
}

// Walks the surviving records in file order, each fixed: visit(rec, i).
// 0 with st->errorText when the file cannot be read or a record not held.
template <class Visit> int walk_records(rk_state *st, const off_las_reread &src, const Copy &c, Visit &&visit)
{
    const rk_model *m = c.m;
    const size_t len = m->source.lasLength;
    const uint32_t per = (uint32_t)std::max<size_t>(1, BLOCK / len);
    std::vector<char> blk((size_t)per * len);
    for (uint32_t first = 0; first < m->nv; first += per) {
        uint32_t n = std::min(per, m->nv - first);
        errno = 0;
        if (!off_las_reread_at(src, blk.data(), (size_t)n * len, m->source.lasPointOffset + (uint64_t)first * len))
            return read_failed(st, m);
        for (uint32_t r = 0; r < n; r++) {
            uint32_t i = first + r;
            if (rk_bit(m->dv, i)) continue;
            char *rec = blk.data() + (size_t)r * len;
            if (!c.fix(rec, i)) return out_of_range(st, m, i);
            visit(rec);
        }
    }
    return 1;
}

// Copies [from, to) of the source into the output.
int copy_span(rk_state *st, const off_las_reread &src, const rk_model *m, off_out &o, uint64_t from, uint64_t to)
{
    while (from < to) {
        size_t n = (size_t)std::min<uint64_t>(to - from, o.cap);
        char *p = o.room(n);
        errno = 0;
        if (!off_las_reread_at(src, p, n, from)) return read_failed(st, m);
        o.len += n;
        from += n;
    }
    return 1;
}

int write_copy(rk_state *st, off_out &o, const rk_model *m, const off_save_plan &plan)
{
    const rk_model_source &s = m->source;
    off_las_reread src;
    if (!off_las_reread_open(st, m, &src)) return 0;
    Copy c{m, orkal_file_place(st, m), kRgbAt[s.lasFormat], s.lasFormat >= 6, false};
    c.recolor = c.rgbAt >= 0 && (m->flags & MODEL_COLORS);

    std::vector<char> head(s.lasPointOffset);
    errno = 0;
    if (!off_las_reread_at(src, head.data(), head.size(), 0)) return read_failed(st, m);
    const int minor = (uint8_t)head[25];
    const uint64_t pointsEnd = s.lasPointOffset + (uint64_t)m->nv * s.lasLength;
    const uint64_t removed = (uint64_t)(m->nv - plan.keptV) * s.lasLength;
    // Only what the cleaning changed changes in the header: a file kept
    // whole and in place stays as it was.
    if (plan.keptV != m->nv || c.pl.moved) {
        Tally t;
        if (!walk_records(st, src, c, [&](const char *rec) { t.add(rec, c.wide); })) return 0;
        put_tally(head.data(), minor, t, s.lasScale, s.lasOffset, get<uint32_t>(head.data() + 107) != 0);
        // What follows the points moves up by the records left out.
        for (size_t at : {(size_t)227, (size_t)235}) {
            if ((at == 227 && minor < 3) || (at == 235 && minor < 4)) continue;
            uint64_t v = get<uint64_t>(head.data() + at);
            if (v >= pointsEnd && v <= src.size) set<uint64_t>(head.data() + at, v - removed);
        }
    }
    o.put(head.data(), head.size());
    if (!walk_records(st, src, c, [&](const char *rec) {
            memcpy(o.room(s.lasLength), rec, s.lasLength);
            o.len += s.lasLength;
        }))
        return 0;
    if (!copy_span(st, src, m, o, pointsEnd, src.size)) return 0;
    o.flush();
    return 1;
}

int write_las(rk_state *st, off_out &o, const rk_model *m, const off_save_plan &plan)
{
    if (m->source.las && !plan.plain) return write_copy(st, o, m, plan);
    return write_plain(st, o, m, plan);
}

}  // namespace

off_las_reread::~off_las_reread()
{
    if (fd >= 0) close(fd);
}

int off_las_reread_open(rk_state *st, const rk_model *m, off_las_reread *r)
{
    r->fd = open(m->filename, O_RDONLY | O_CLOEXEC);
    if (r->fd < 0) return orkal_error(st, "Cannot open file: %s: %s", m->filename, strerror(errno));
    r->size = m->source.size;
    if (!m->source.lasZip) return 1;
    // Chunks hold many records each and the table lies at the end: the
    // file is decoded whole again, as it was at loading.
    std::vector<uint8_t> laz(m->source.size);
    errno = 0;
    bool got = laz.empty() || pread(r->fd, laz.data(), laz.size(), 0) == (ssize_t)laz.size();
    close(r->fd);
    r->fd = -1;
    if (!got) return read_failed(st, m);
    std::string error;
    if (!laz_to_las(laz.data(), laz.size(), m->filename, 2, &r->las, &error))
        return orkal_error(st, "Cannot read %s again: %s", m->filename, error.c_str());
    r->mem = true;
    r->size = r->las.size();
    return 1;
}

bool off_las_reread_at(const off_las_reread &r, char *to, size_t n, uint64_t at)
{
    if (r.mem) {
        if (at > r.las.size() || n > r.las.size() - at) return false;
        memcpy(to, r.las.data() + at, n);
        return true;
    }
    while (n) {
        ssize_t got = pread(r.fd, to, n, (off_t)at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        to += got, n -= (size_t)got, at += (uint64_t)got;
    }
    return true;
}

// How a plain save is asked for, said where a lossless one is refused.
const char *const kPlain = "; add 'plain' after the file name to save a plain LAS file";

int off_las_source_unchanged(rk_state *st, const rk_model *m, const char *why)
{
    struct stat sb;
    const rk_model_source &s = m->source;
    const char *hint = strncmp(why, "save", 4) ? "" : kPlain;
    if (stat(m->filename, &sb) != 0)
        return orkal_error(st, "Cannot %s: %s, the LAS file the model was loaded from, is gone (%s)%s", why,
                           m->filename, strerror(errno), hint);
    int64_t mtime = (int64_t)sb.st_mtim.tv_sec * 1000000000 + sb.st_mtim.tv_nsec;
    if ((uint64_t)sb.st_size != s.size || mtime != s.mtime || (uint64_t)sb.st_dev != s.dev || (uint64_t)sb.st_ino != s.ino)
        return orkal_error(st, "Cannot %s: %s changed since the model was loaded from it, so its records cannot "
                               "be read again%s", why, m->filename, hint);
    return 1;
}

int off_write_las(rk_state *st, orkal_file *file, const rk_model *m, const off_save_plan &plan)
{
    std::vector<char> buf(BLOCK);
    off_out o{file, buf.data(), buf.size()};
    return write_las(st, o, m, plan);
}

int off_write_laz(rk_state *st, orkal_file *file, const rk_model *m, const off_save_plan &plan)
{
    std::vector<char> buf(BLOCK);
    std::vector<uint8_t> las, laz;
    off_out o{nullptr, buf.data(), buf.size(), 0, &las};
    if (!write_las(st, o, m, plan)) return 0;
    std::string error;
    if (!laz_from_las(las.data(), las.size(), m->filename ? m->filename : "the model", &laz, &error))
        return orkal_error(st, "Cannot save as LAZ: %s", error.c_str());
    std::vector<uint8_t>().swap(las);
    orkal_file_write(file, laz.data(), laz.size());
    return 1;
}
