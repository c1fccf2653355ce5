// LAS point clouds, versions 1.0 to 1.4, point formats 0 to 10, compressed
// (LAZ, decoded by model/laz_file.h) or not.
//
// All values are little-endian. Coordinates are integers scaled and offset
// in double precision (LAS files are nearly always in survey coordinates)
// before the shift takes them to floats. Colours are 16-bit by the
// standard but often written as 8-bit, so the scale is decided once for the
// whole file after the points are read: the raw values wait in the normal
// fields (LAS has no normals) until then. Files without colours show their
// intensity as grey, scaled by the largest intensity in the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/orkal.h"
#include "base/orkal_math.h"
#include "base/orkal_shift.h"
#include "model/laz_file.h"
#include "model/offloader_formats.h"
#include "model/offloader_frame.h"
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
    double lo[3], hi[3];  // the bounds the header gives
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
    if (h->headerSize < least)
        return orkal_error(st, "LAS header of %u bytes is too short for version 1.%d in file: %s", h->headerSize,
                           h->minor, file);
    if (have < least)
        return orkal_error(st, "Truncated LAS header in file: %s: it ends at byte %zu of the %zu that version 1.%d needs",
                           file, have, least, h->minor);
    if (h->pointOffset < h->headerSize || h->pointOffset > s->left())
        return orkal_error(st, "LAS point data offset %u lies outside the file after its %u-byte header: %s",
                           h->pointOffset, h->headerSize, file);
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
    static const char axes[] = "XYZ";
    for (int k = 0; k < 3; k++) {
        h->scale[k] = le<double>(p + 131 + 8 * k);
        h->offset[k] = le<double>(p + 155 + 8 * k);
        h->hi[k] = le<double>(p + 179 + 16 * k);
        h->lo[k] = le<double>(p + 187 + 16 * k);
        // Every point would lie at the offset, or nowhere.
        if (!std::isfinite(h->scale[k]) || h->scale[k] == 0)
            return orkal_error(st, "LAS %c scale factor %g is not a usable scale in file: %s", axes[k], h->scale[k], file);
        if (!std::isfinite(h->offset[k]))
            return orkal_error(st, "LAS %c offset %g is not finite in file: %s", axes[k], h->offset[k], file);
    }
    return 1;
}

// Whether the file holds compressed points (LAZ): its point format byte
// marked, or a LASzip record among the records before the points.
bool is_laz(off_source *s)
{
    if (off_source_need(s, HEADER_MIN) < HEADER_MIN || memcmp(s->pos, "LASF", 4)) return false;
    uint64_t vlrs_end = std::min<uint64_t>(le<uint32_t>(s->pos + 96), 1u << 24);
    size_t have = off_source_need(s, (size_t)std::max<uint64_t>(vlrs_end, HEADER_MIN));
    return laz_is_compressed((const uint8_t *)s->pos, have);
}

// A LAZ file is decoded whole, on both cores, into the LAS file it stands
// for, which is then read as any: the chunks need the table at the end.
int read_laz(rk_state *st, rk_model *m, off_source *s, const char *file)
{
    std::vector<uint8_t> laz;
    laz_bytes las;
    for (size_t got; (got = off_source_need(s, 1u << 22)) > 0;) {
        laz.insert(laz.end(), (const uint8_t *)s->pos, (const uint8_t *)s->pos + got);
        off_source_skip(s, got);
    }
    std::string error;
    if (!laz_to_las(laz.data(), laz.size(), file, 2, &las, &error)) return orkal_error(st, "%s", error.c_str());
    std::vector<uint8_t>().swap(laz);
    off_source plain;
    if (!off_source_open_mem(st, &plain, las.data(), las.size(), file)) return 0;
    if (!off_read_las(st, m, &plain)) return 0;
    // The records are read again from the file, decoded anew, to save
    // them losslessly or colour by their attributes.
    struct stat sb;
    rk_model_source &src = m->source;
    if (s->fd >= 0 && fstat(s->fd, &sb) == 0 && S_ISREG(sb.st_mode) && m->filename) {
        src.las = src.lasZip = 1;
        src.size = (uint64_t)sb.st_size;
        src.mtime = (int64_t)sb.st_mtim.tv_sec * 1000000000 + sb.st_mtim.tv_nsec;
        src.dev = (uint64_t)sb.st_dev, src.ino = (uint64_t)sb.st_ino;
    }
    return 1;
}

constexpr uint32_t RUN = 4096;  // points whose colours are judged together

// Points of k records at p into v: positions (into the scene's axes when
// `axis` says where each of the file's goes), colour bytes (8-bit unless a
// value of the run exceeds 8 bits) or the raw intensity in the normal
// fields. Returns the run's largest colour or intensity value.
inline float las_run(const LasHeader &h, const double *shift, const int *axis, int rgbAt, const char *p, uint32_t k,
                     rk_vertex *v)
{
    uint16_t raw[RUN][3];
    float top = 0;
    for (uint32_t r = 0; r < k; r++, p += h.length) {
        rk_vertex &q = v[r];
        for (int c = 0; c < 3; c++)
            (&q.x)[axis[c]] = (float)((double)le<int32_t>(p + 4 * c) * h.scale[c] + h.offset[c] - shift[c]);
        q.nx = q.ny = q.nz = 0;
        if (rgbAt >= 0) {
            for (int c = 0; c < 3; c++) raw[r][c] = le<uint16_t>(p + rgbAt + 2 * c);
            top = std::max({top, (float)raw[r][0], (float)raw[r][1], (float)raw[r][2]});
        } else {
            q.nx = q.ny = q.nz = le<uint16_t>(p + 12);
            top = std::max(top, q.nx);
        }
    }
    if (rgbAt >= 0) {
        int down = top > 255 ? 8 : 0;
        for (uint32_t r = 0; r < k; r++) {
            v[r].r = (uint8_t)(raw[r][0] >> down), v[r].g = (uint8_t)(raw[r][1] >> down), v[r].b = (uint8_t)(raw[r][2] >> down);
        }
    }
    return top;
}

int truncated_at(rk_state *st, rk_model *m, const char *file, uint32_t i, uint32_t nv, uint64_t at)
{
    orkal_error(st, "Premature end of file '%s', while reading point %u of %u, byte %llu", file, i, nv,
                (unsigned long long)at);
    return off_fail_arrays(st, m);
}

// The model's origin. A LAS file keeps its points to its scale, so that is
// the precision kept. The header's bounds are the best guide: their centre,
// when they are sane (finite, ordered, less than RK_FAR_APART across, and
// holding the first point), keeps a scan spread kilometres around its offset
// to a fraction of its scale; no origin at all when the bounds lie close
// enough to the file's origin to keep a quarter of that. Bounds that are not sane leave it to the
// first point, and what the points show may choose better afterwards.
void las_origin(rk_state *st, rk_model *m, const LasHeader &h, const double first[3])
{
    rk_model_frame &f = m->frame;
    double finest = INFINITY;
    for (double sc : h.scale)
        if (std::isfinite(sc) && sc > 0) finest = std::min(finest, sc);
    if (finest < INFINITY) f.precision = finest / 2;
    if (f.originFixed) return;
    double reach = 0, centre[3];
    for (int k = 0; k < 3; k++) {
        double lo = h.lo[k], hi = h.hi[k], slack = std::isfinite(h.scale[k]) ? std::fabs(h.scale[k]) : 0;
        bool sane = std::isfinite(lo) && std::isfinite(hi) && lo <= hi && hi - lo < RK_FAR_APART &&
                    first[k] >= lo - slack && first[k] <= hi + slack;
        if (!sane) return off_first_point(st, m, first);
        centre[k] = (lo + hi) / 2;
        reach = std::max({reach, std::fabs(lo), std::fabs(hi)});
    }
    f.originFixed = 1;
    // The middle of the bounds costs nothing, so the file's origin has to do
    // well to be kept: a quarter of what the file may lose.
    bool near = orkal_float_error(reach) <= f.precision / 4;
    for (int k = 0; k < 3; k++) f.origin[k] = near ? 0 : std::round(centre[k]);
    if (!near)
        orkal_debug(st, 1, "Far from the origin: coordinates are kept relative to %.0f %.0f %.0f\n", f.origin[0],
                    f.origin[1], f.origin[2]);
}

// What the model keeps of its file: where its records lie, to copy them
// at save time and to colour by their attributes, and what the file was,
// to tell whether it changed since. A file that cannot be read again (a
// pipe, memory) keeps none of it.
void remember_source(rk_model *m, const off_source *s, const LasHeader &h, bool color16)
{
    rk_model_source &src = m->source;
    struct stat sb;
    if (s->fd >= 0 && fstat(s->fd, &sb) == 0 && S_ISREG(sb.st_mode) && m->filename) {
        src.las = 1;
        src.size = (uint64_t)sb.st_size;
        src.mtime = (int64_t)sb.st_mtim.tv_sec * 1000000000 + sb.st_mtim.tv_nsec;
        src.dev = (uint64_t)sb.st_dev, src.ino = (uint64_t)sb.st_ino;
    }
    src.lasMinor = (uint8_t)h.minor, src.lasFormat = (uint8_t)h.format, src.lasColor16 = color16;
    src.lasLength = h.length, src.lasPointOffset = h.pointOffset;
    for (int k = 0; k < 3; k++) src.lasScale[k] = h.scale[k], src.lasOffset[k] = h.offset[k];
    const int f = h.format;
    const bool wide = f >= 6, gps = f != 0 && f != 2, nir = f == 8 || f == 10, waves = f == 4 || f == 5 || f >= 9;
    int extra = h.length - kBaseLength[f];
    snprintf(src.attrs, sizeof src.attrs, "LAS 1.%d point format %d: intensity returns classification%s scan-angle "
             "user-data point-source%s%s%s%s%s",
             h.minor, f, wide ? " flags channel" : " flags", gps ? " gps-time" : "", kRgbAt[f] >= 0 ? " rgb" : "",
             nir ? " nir" : "", waves ? " wave-packets" : "", extra > 0 ? " extra-bytes" : "");
    if (extra > 0) snprintf(src.attrs + strlen(src.attrs), sizeof src.attrs - strlen(src.attrs), " (%d)", extra);
}

}  // namespace

int off_read_las(rk_state *st, rk_model *m, off_source *s)
{
    const char *file = m->filename ? m->filename : "";
    if (is_laz(s)) return read_laz(st, m, s, file);
    LasHeader h;
    if (!read_header(st, file, s, &h)) return 0;
    if (!off_source_skip(s, h.pointOffset - s->offset()))
        return orkal_error(st, "LAS point data offset %u lies outside the file: %s", h.pointOffset, file);
    uint64_t after = s->left();
    if (h.count > UINT64_MAX / h.length)
        return orkal_error(st, "LAS point count %llu is too large for any file: %s", (unsigned long long)h.count, file);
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
    if (nv) {
        if (off_source_need(s, h.length) < h.length) return truncated_at(st, m, file, 0, nv, s->offset());
        double first[3];
        for (int k = 0; k < 3; k++) first[k] = (double)le<int32_t>(s->pos + 4 * k) * h.scale[k] + h.offset[k];
        las_origin(st, m, h, first);
    }
    const double *shift = m->frame.origin;
    // LAS is z-up unless asked otherwise: its points go straight into the
    // scene's axes, which saves turning them afterwards.
    m->frame.turned = off_up_is_z(st, m, OFF_FORMAT_LAS);
    const int *axis = orkal_stored_axes(m->frame.turned);
    // Colours go to bytes at once: 8-bit as they are while no value of the
    // run exceeds 8 bits, else the high byte. Should a later run prove the
    // file 16-bit, the 8-bit runs turn black, as their high bytes are.
    // Intensities wait in the normal fields for the file's largest one.
    float most[2] = {0, 0};
    std::vector<std::pair<uint32_t, uint32_t>> low[2];  // runs of 8-bit colours
    uint64_t start = s->offset();
    uint64_t done = off_source_records(s, nv, h.length, [&](unsigned part, const char *p, uint64_t first, uint64_t n) {
        for (uint64_t b = 0; b < n; b += RUN) {
            uint32_t k = (uint32_t)std::min<uint64_t>(RUN, n - b);
            float top = las_run(h, shift, axis, rgbAt, p + b * h.length, k, m->v + first + b);
            if (rgbAt >= 0 && top <= 255) low[part].push_back({(uint32_t)(first + b), k});
            most[part] = std::max(most[part], top);
        }
    });
    if (done < nv) return truncated_at(st, m, file, (uint32_t)done, nv, start + done * h.length);
    float top = std::max(most[0], most[1]);
    if (rgbAt >= 0 && top > 255) {
        for (const auto &runs : low)
            for (auto [b, k] : runs)
                for (uint32_t j = b; j < b + k; j++) m->v[j].r = m->v[j].g = m->v[j].b = 0;
    }
    if (rgbAt < 0) {
        // Intensities are rounded to the file's scale.
        float scale = top > 0 ? 255.0f / top : 0;
        auto byte = [&](float raw) { return (uint8_t)std::min(255.0f, std::round(raw * scale)); };
        orkal_parallel(nv >= 65536 ? 2 : 1, [&](unsigned part) {
            uint32_t b = part ? nv / 2 : 0, e = nv < 65536 || part ? nv : nv / 2;
            for (uint32_t k = b; k < e; k++) {
                rk_vertex &v = m->v[k];
                v.r = v.g = v.b = byte(v.nx);
                v.nx = v.ny = v.nz = 0;
            }
        });
    }
    // A file without colours and without intensities gets the height ramp.
    if (rgbAt >= 0 || top > 0) m->flags |= MODEL_COLORS;
    off_end_arrays(st, m, nv, 0);
    remember_source(m, s, h, rgbAt >= 0 && top > 255);
    return 1;
}

namespace {

// The usual colours of the standard classes (0 to 18), grey for the rest.
const uint8_t kClassColors[19][3] = {
    {160, 160, 160},  // 0 never classified
    {200, 200, 200},  // 1 unclassified
    {166, 110, 50},   // 2 ground
    {150, 230, 110},  // 3 low vegetation
    {60, 180, 60},    // 4 medium vegetation
    {20, 110, 30},    // 5 high vegetation
    {220, 60, 40},    // 6 building
    {255, 0, 255},    // 7 low point (noise)
    {255, 255, 120},  // 8 model key-point (reserved since 1.4)
    {40, 90, 230},    // 9 water
    {130, 70, 160},   // 10 rail
    {90, 90, 90},     // 11 road surface
    {255, 200, 0},    // 12 overlap (reserved since 1.4)
    {250, 250, 0},    // 13 wire guard
    {255, 160, 0},    // 14 wire conductor
    {200, 120, 0},    // 15 transmission tower
    {255, 220, 130},  // 16 wire connector
    {120, 120, 200},  // 17 bridge deck
    {255, 100, 180},  // 18 high noise
};

}  // namespace

int off_las_color_by(rk_state *st, rk_model *m, int by)
{
    rk_model_source &src = m->source;
    if (by == RK_COLOR_OWN) {
        free(src.shown);
        src.shown = nullptr;
        src.colorBy = RK_COLOR_OWN;
        return 1;
    }
    const char *what = by == RK_COLOR_INTENSITY ? "intensity" : "classification";
    if (!src.las)
        return orkal_error(st, "Cannot colour by %s: %s is not a LAS file read from disk", what,
                           m->filename ? m->filename : "the model");
    if (!off_las_source_unchanged(st, m, "colour by its attributes")) return 0;
    off_las_reread again;
    if (!off_las_reread_open(st, m, &again)) return 0;
    uint8_t *shown = (uint8_t *)malloc((size_t)m->nv * 3 + 1);
    if (!shown) {
        return orkal_error(st, "Not enough memory to colour by %s", what);
    }
    // Intensities are spread by the file's largest, as a file without
    // colours shows them; the first pass keeps them in place.
    const size_t len = src.lasLength;
    const uint32_t per = (uint32_t)std::max<size_t>(1, (1u << 20) / len);
    std::vector<char> blk((size_t)per * len);
    std::vector<uint16_t> raw(by == RK_COLOR_INTENSITY ? m->nv : 0);
    uint16_t top = 0;
    for (uint32_t first = 0; first < m->nv; first += per) {
        uint32_t n = std::min(per, m->nv - first);
        size_t want = (size_t)n * len;
        if (!off_las_reread_at(again, blk.data(), want, src.lasPointOffset + (uint64_t)first * len)) {
            free(shown);
            return orkal_error(st, "Cannot read %s again: it ends early", m->filename);
        }
        for (uint32_t r = 0; r < n; r++) {
            const char *p = blk.data() + (size_t)r * len;
            uint8_t *c = shown + 3 * (size_t)(first + r);
            if (by == RK_COLOR_INTENSITY) {
                raw[first + r] = le<uint16_t>(p + 12);
                top = std::max(top, raw[first + r]);
                continue;
            }
            unsigned cls = src.lasFormat >= 6 ? (uint8_t)p[16] : (uint8_t)p[15] & 31;
            const uint8_t *k = cls < 19 ? kClassColors[cls] : kClassColors[1];
            c[0] = k[0], c[1] = k[1], c[2] = k[2];
        }
    }
    for (uint32_t i = 0; i < (uint32_t)raw.size(); i++) {
        uint8_t g = top ? (uint8_t)std::lround(raw[i] * 255.0 / top) : 0;
        shown[3 * (size_t)i] = shown[3 * (size_t)i + 1] = shown[3 * (size_t)i + 2] = g;
    }
    free(src.shown);
    src.shown = shown;
    src.colorBy = (uint8_t)by;
    return 1;
}
