// LAS point clouds, versions 1.0 to 1.4, uncompressed, point formats 0 to 10.
//
// All values are little-endian. Coordinates are integers scaled and offset
// in double precision (LAS files are nearly always in survey coordinates)
// before the shift takes them to floats. Colours are 16-bit by the
// standard but often written as 8-bit, so the scale is decided once for the
// whole file after the points are read: the raw values wait in the normal
// fields (LAS has no normals) until then. Files without colours show their
// intensity as grey, scaled by the largest intensity in the file.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "base/orkal.h"
#include "base/orkal_math.h"
#include "model/offloader_source.h"

int off_read_las(rk_state *st, rk_model *m, off_source *s);

namespace {

const uint16_t kBaseLength[11] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
const int kRgbAt[11] = {-1, -1, 20, 28, -1, 28, -1, 30, 30, -1, 30};  // byte of red, -1 none

template <class T> T le(const char *p)
{
    T v;
    memcpy(&v, p, sizeof v);  // little-endian hosts only, as everything here
    return v;
}

struct LasHeader {
    int minor;
    uint16_t headerSize;
    uint32_t pointOffset;
    uint32_t vlrs;
    int format;
    uint16_t length;
    uint64_t count;
    double scale[3], offset[3];
};

constexpr size_t HEADER_MIN = 227;  // 1.0 to 1.2
constexpr size_t HEADER_13 = 235, HEADER_14 = 375;

int read_header(rk_state *st, const char *file, off_source *s, LasHeader *h)
{
    size_t have = off_source_need(s, HEADER_14);
    const char *p = s->pos;
    if (have < HEADER_MIN) return orkal_error(st, "Truncated LAS header in file: %s", file);
    int major = (uint8_t)p[24];
    h->minor = (uint8_t)p[25];
    if (major != 1 || h->minor > 4)
        return orkal_error(st, "Unsupported LAS version %d.%d in file: %s", major, h->minor, file);
    h->headerSize = le<uint16_t>(p + 94);
    h->pointOffset = le<uint32_t>(p + 96);
    h->vlrs = le<uint32_t>(p + 100);
    uint8_t format = (uint8_t)p[104];
    h->length = le<uint16_t>(p + 105);
    size_t least = h->minor >= 4 ? HEADER_14 : h->minor == 3 ? HEADER_13 : HEADER_MIN;
    if (h->headerSize < least || have < least)
        return orkal_error(st, "LAS header of %u bytes is too short for version 1.%d in file: %s", h->headerSize,
                           h->minor, file);
    if (h->pointOffset < h->headerSize || h->pointOffset > s->left())
        return orkal_error(st, "LAS point data offset %u lies outside the file after its %u-byte header: %s",
                           h->pointOffset, h->headerSize, file);
    // LASzip marks compressed points with bit 7 (bit 6 in early versions).
    if (format & 0xC0) return orkal_error(st, "Compressed LAS (LAZ) is not supported, file: %s; decompress it to LAS first", file);
    if (format > 10) return orkal_error(st, "Unsupported LAS point format %d in file: %s", format, file);
    h->format = format;
    if (h->length < kBaseLength[format])
        return orkal_error(st, "LAS point records of %u bytes are shorter than format %d needs (%u) in file: %s",
                           h->length, format, kBaseLength[format], file);
    uint64_t legacy = le<uint32_t>(p + 107);
    h->count = legacy;
    if (h->minor >= 4) {
        uint64_t wide = le<uint64_t>(p + 247);
        // A non-zero legacy count that disagrees wins, as the standard asks.
        if (!legacy) h->count = wide;
    }
    for (int k = 0; k < 3; k++) {
        h->scale[k] = le<double>(p + 131 + 8 * k);
        h->offset[k] = le<double>(p + 155 + 8 * k);
    }
    return 1;
}

// Whether a variable length record between the header and the points says
// the points are compressed. Records running past the points end the search.
bool laszip_record(off_source *s, const LasHeader &h)
{
    uint64_t at = h.headerSize;
    for (uint32_t i = 0; i < h.vlrs && at + 54 <= h.pointOffset; i++) {
        if (!off_source_skip(s, at - s->offset()) || off_source_need(s, 54) < 54) return false;
        if (!strncmp(s->pos + 2, "laszip encoded", 16)) return true;
        at += 54 + (uint64_t)le<uint16_t>(s->pos + 20);
    }
    return false;
}

// One point: position from the record, raw colour or intensity into the
// normal fields for the file-wide decision.
inline void las_point(const LasHeader &h, const double *shift, int rgbAt, const char *p, rk_vertex *v)
{
    for (int k = 0; k < 3; k++)
        (&v->x)[k] = (float)((double)le<int32_t>(p + 4 * k) * h.scale[k] + h.offset[k] - shift[k]);
    if (rgbAt >= 0) {
        v->nx = le<uint16_t>(p + rgbAt), v->ny = le<uint16_t>(p + rgbAt + 2), v->nz = le<uint16_t>(p + rgbAt + 4);
    } else {
        v->nx = v->ny = v->nz = le<uint16_t>(p + 12);
    }
}

}  // namespace

int off_read_las(rk_state *st, rk_model *m, off_source *s)
{
    const char *file = m->filename ? m->filename : "";
    LasHeader h;
    if (!read_header(st, file, s, &h)) return 0;
    if (laszip_record(s, h)) return orkal_error(st, "Compressed LAS (LAZ) is not supported, file: %s; decompress it to LAS first", file);
    if (!off_source_skip(s, h.pointOffset - s->offset()))
        return orkal_error(st, "LAS point data offset %u lies outside the file: %s", h.pointOffset, file);
    uint64_t after = s->left();
    if (h.count > after / h.length)
        return orkal_error(st, "Premature end of file '%s': %llu LAS points of %u bytes need %llu bytes after byte %u, %llu follow",
                           file, (unsigned long long)h.count, h.length,
                           (unsigned long long)h.count * h.length, h.pointOffset, (unsigned long long)after);
    if (h.count > INT_MAX) return orkal_error(st, "Too many points/faces in file: %s", file);
    uint32_t nv = (uint32_t)h.count;
    if (!off_arrays_fit(nv, 0)) return orkal_error(st, "Not enough memory for the points/faces in file: %s", file);

    off_begin_arrays(st, m, nv, 0);
    m->nv = nv;
    orkal_debug(st, 1, "%s: Reading %d vertexes\n", file, (int)nv);
    int rgbAt = kRgbAt[h.format];
    bool shiftedNow = false;
    uint32_t i = 0;
    float top = 0;  // the largest colour or intensity value
    while (i < nv) {
        size_t have = off_source_need(s, h.length);
        uint32_t whole = (uint32_t)std::min<uint64_t>(have / h.length, nv - i);
        if (!whole) {
            orkal_error(st, "Premature end of file '%s', while reading point %u of %u, byte %llu", file, i, nv,
                        (unsigned long long)s->offset());
            return off_fail_arrays(st, m, shiftedNow);
        }
        if (i == 0) {
            double user[3];
            for (int k = 0; k < 3; k++) user[k] = (double)le<int32_t>(s->pos + 4 * k) * h.scale[k] + h.offset[k];
            shiftedNow = off_first_point(st, user);
        }
        const char *p = s->pos;
        rk_vertex *v = m->v + i;
        const double *shift = st->shift.d;
        unsigned parts = whole >= 65536 ? 2 : 1;
        float most[2] = {0, 0};
        orkal_parallel(parts, [&](unsigned part) {
            uint32_t b = part ? whole / 2 : 0, e = parts == 1 || part ? whole : whole / 2;
            float top = 0;
            for (uint32_t r = b; r < e; r++) {
                las_point(h, shift, rgbAt, p + (size_t)r * h.length, v + r);
                top = std::max({top, v[r].nx, v[r].ny, v[r].nz});
            }
            most[part] = top;
        });
        top = std::max({top, most[0], most[1]});
        s->pos += (size_t)whole * h.length;
        i += whole;
    }

    // Colours: 16-bit values as the standard has them, unless none exceeds 8 bits.
    // 16-bit colours keep their high byte; intensities are rounded.
    bool high = rgbAt >= 0 && top > 255;
    float scale = rgbAt >= 0 ? (high ? 1.0f / 256 : 1.0f) : top > 0 ? 255.0f / top : 0;
    auto byte = [&](float raw) { return (uint8_t)std::min(255.0f, high ? std::floor(raw * scale) : std::round(raw * scale)); };
    orkal_parallel(nv >= 65536 ? 2 : 1, [&](unsigned part) {
        uint32_t b = part ? nv / 2 : 0, e = nv < 65536 || part ? nv : nv / 2;
        for (uint32_t k = b; k < e; k++) {
            rk_vertex &v = m->v[k];
            v.r = byte(v.nx), v.g = byte(v.ny), v.b = byte(v.nz);
            v.nx = v.ny = v.nz = 0;
        }
    });
    // A file without colours and without intensities gets the height ramp.
    if (rgbAt >= 0 || top > 0) m->flags |= MODEL_COLORS;
    return off_end_arrays(st, m, nv, 0);
}
