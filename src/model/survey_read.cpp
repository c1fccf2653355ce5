// The .3d reader: format version 8, as cavern 1.4 writes it and any other
// writer may arrange it. The file is a header of text lines and then a
// stream of items (one code byte, a payload its code sizes), read once from
// start to end; the names of legs, stations and cross-sections are edits of
// one shared label buffer. Positions are signed 32-bit centimetres, x east,
// y north, z up.
//
// Nothing is put into the slot until the whole stream has been read up to
// its end marker: a file that fails anywhere leaves no half survey.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/orkal.h"
#include "model/offloader.h"
#include "model/offloader_source.h"
#include "model/survey.h"

namespace
{

const char MAGIC[] = "Survex 3D Image File\n";
constexpr size_t MAGIC_LEN = sizeof MAGIC - 1;
constexpr int64_t REACH_CM = 100000000;  // 1000 km: no cave survey spans more; farther is a broken file
constexpr double PRECISION = 0.005;      // metres: half the file's centimetre
constexpr uint32_t NO_POINT = UINT32_MAX;

// Positions seen, each once, by its three centimetre integers.
struct PointKey {
    int32_t c[3];
    bool operator==(const PointKey &o) const { return c[0] == o.c[0] && c[1] == o.c[1] && c[2] == o.c[2]; }
};
struct PointHash {
    size_t operator()(const PointKey &k) const
    {
        uint64_t h = (uint64_t)(uint32_t)k.c[0] * 0x9E3779B97F4A7C15ull;
        h ^= (uint64_t)(uint32_t)k.c[1] * 0xC2B2AE3D27D4EB4Full + (h << 6);
        h ^= (uint64_t)(uint32_t)k.c[2] * 0x165667B19E3779F9ull + (h >> 3);
        return (size_t)(h ^ (h >> 29));
    }
};

// What the stream builds before anything goes into the slot.
struct Read {
    const unsigned char *p;  // the file
    size_t size;
    size_t at = 0;           // next byte
    const char *file;
    rk_state *st;
    std::string label;       // the shared label buffer
    std::vector<PointKey> points;
    std::vector<uint32_t> slots;  // open addressing over points: an index, or NO_POINT
    rk_survey *s;
    std::vector<std::string> xsectNames;
    uint8_t style = SURVEY_STYLE_UNKNOWN;
    bool moved = false;
    PointKey pos{};          // where the next leg starts
    uint32_t posVertex = NO_POINT;  // its vertex once known: the last leg's end
    PointKey first{};        // the first position of the file
    bool anyPosition = false;
    uint32_t lastSurvey = 0, lastSurveyLen = 0;
    bool surveyKept = false;
};

int fail(Read &r, size_t at, const char *what)
{
    return orkal_error(r.st, "%s: byte %zu: %s", r.file, at, what);
}

uint32_t u32(const unsigned char *b) { return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24; }
int32_t i32(const unsigned char *b) { return (int32_t)u32(b); }
int16_t i16(const unsigned char *b) { return (int16_t)(uint16_t)(b[0] | b[1] << 8); }

bool have(const Read &r, size_t n) { return r.size - r.at >= n; }

// One header line (without its line feed) of at most `most` bytes.
int header_line(Read &r, size_t most, std::string *out, const char *what)
{
    const void *lf = memchr(r.p + r.at, '\n', std::min(r.size - r.at, most + 1));
    if (!lf) {
        char text[96];
        snprintf(text, sizeof text, "%s %s", what, r.size - r.at <= most ? "is cut off: the file ends" : "runs on too long");
        return fail(r, r.at, text);
    }
    size_t n = (size_t)((const unsigned char *)lf - (r.p + r.at));
    out->assign((const char *)r.p + r.at, n);
    r.at += n + 1;
    return 1;
}

// Old writers named the coordinate system in PROJ terms; the common forms
// have a code, which is what the file names today.
std::string cs_code(const std::string &cs)
{
    std::string t = cs;
    const std::string nodefs = " +no_defs";
    if (t.size() > nodefs.size() && t.compare(t.size() - nodefs.size(), nodefs.size(), nodefs) == 0)
        t.resize(t.size() - nodefs.size());
    for (const char *pre : {"+init=epsg:", "+init=esri:"}) {
        size_t n = strlen(pre);
        if (t.size() > n && t.compare(0, n, pre) == 0 && t.find_first_not_of("0123456789", n) == std::string::npos)
            return std::string(pre[6] == 'e' && pre[7] == 'p' ? "EPSG:" : "ESRI:") + t.substr(n);
    }
    const std::string utm = "+proj=utm +ellps=WGS84 +datum=WGS84 +units=m +zone=";
    if (t.compare(0, utm.size(), utm) == 0) {
        std::string rest = t.substr(utm.size());
        bool south = rest.size() > 7 && rest.compare(rest.size() - 7, 7, " +south") == 0;
        if (south) rest.resize(rest.size() - 7);
        if (!rest.empty() && rest.size() <= 2 && rest.find_first_not_of("0123456789") == std::string::npos) {
            int zone = atoi(rest.c_str());
            if (zone >= 1 && zone <= 60) {
                char code[24];
                snprintf(code, sizeof code, "EPSG:%d", (south ? 32700 : 32600) + zone);
                return code;
            }
        }
    }
    if (t == "+proj=merc +lat_ts=0 +lon_0=0 +k=1 +x_0=0 +y_0=0 +a=6378137 +b=6378137 +units=m +nadgrids=@null")
        return "EPSG:3857";
    return cs;
}

int read_header(Read &r)
{
    if (r.size < MAGIC_LEN || memcmp(r.p, MAGIC, MAGIC_LEN) != 0) return fail(r, 0, "not a Survex .3d file");
    r.at = MAGIC_LEN;
    std::string version, meta;
    if (!header_line(r, 16, &version, "the version line")) return 0;
    if (version != "v8") {
        char text[96];
        snprintf(text, sizeof text, "format version %.16s is not read (only v8, which Survex writes since 1.2.7)",
                 version.c_str());
        return fail(r, MAGIC_LEN, text);
    }
    if (!header_line(r, 65536, &meta, "the title line")) return 0;
    size_t nul = meta.find('\0');
    r.s->title = meta.substr(0, nul);
    if (nul != std::string::npos) {
        std::string rest = meta.substr(nul + 1);
        r.s->cs = cs_code(rest.substr(0, rest.find('\0')));
    }
    if (!header_line(r, 256, &r.s->timestamp, "the timestamp line")) return 0;
    if (!have(r, 1)) return fail(r, r.at, "the file ends before its flag byte");
    r.s->extended = (r.p[r.at++] & 0x80) != 0;
    return 1;
}

// A label edit at r.at: drop D bytes of the buffer, append A of the file.
int label_edit(Read &r, size_t item, const char *name)
{
    char text[128];
    if (!have(r, 1)) goto cut;
    {
        uint32_t drop, add;
        uint8_t b = r.p[r.at++];
        if (b) {
            drop = b >> 4, add = b & 15;
        } else {
            uint32_t n[2];
            for (uint32_t &v : n) {
                if (!have(r, 1)) goto cut;
                v = r.p[r.at++];
                if (v == 0xFF) {
                    if (!have(r, 4)) goto cut;
                    v = u32(r.p + r.at);
                    r.at += 4;
                }
            }
            drop = n[0], add = n[1];
        }
        if (drop > r.label.size()) {
            snprintf(text, sizeof text, "the label of a %s drops %u bytes of a name of %zu", name, drop, r.label.size());
            return fail(r, item, text);
        }
        if (!have(r, add)) {
            snprintf(text, sizeof text, "the label of a %s (%u bytes) runs past the end of the file", name, add);
            return fail(r, item, text);
        }
        r.label.resize(r.label.size() - drop);
        r.label.append((const char *)r.p + r.at, add);
        r.at += add;
        return 1;
    }
cut:
    snprintf(text, sizeof text, "the file ends inside the label of a %s", name);
    return fail(r, item, text);
}

// Three coordinates at r.at.
int position(Read &r, size_t item, const char *name, PointKey *out)
{
    if (!have(r, 12)) {
        char text[64];
        snprintf(text, sizeof text, "the file ends inside a %s", name);
        return fail(r, item, text);
    }
    for (int k = 0; k < 3; k++) out->c[k] = i32(r.p + r.at + 4 * k);
    r.at += 12;
    if (!r.anyPosition) {
        r.first = *out;
        r.anyPosition = true;
    } else {
        const PointKey &f = r.first;
        for (int k = 0; k < 3; k++) {
            if (std::llabs((int64_t)out->c[k] - f.c[k]) > REACH_CM) {
                char text[160];
                snprintf(text, sizeof text,
                         "coordinates out of range: a %s at %.2f %.2f %.2f lies more than 1000 km from the first "
                         "position",
                         name, out->c[0] / 100.0, out->c[1] / 100.0, out->c[2] / 100.0);
                return fail(r, item, text);
            }
        }
    }
    return 1;
}

// Where a position goes among the slots: Fibonacci hashing spreads the
// neighbouring centimetres of a centreline over the whole table.
size_t slot_of(const Read &r, const PointKey &k)
{
    return (size_t)((uint64_t)PointHash{}(k) * 0x9E3779B97F4A7C15ull >> 32) & (r.slots.size() - 1);
}

// Doubles the slots (at least to `least`) and places every position again.
void grow_slots(Read &r, size_t least)
{
    size_t n = std::max<size_t>(r.slots.size() * 2, 1024);
    while (n < least) n *= 2;
    r.slots.assign(n, NO_POINT);
    for (uint32_t i = 0; i < r.points.size(); i++) {
        size_t h = slot_of(r, r.points[i]);
        while (r.slots[h] != NO_POINT) h = (h + 1) & (n - 1);
        r.slots[h] = i;
    }
}

// The vertex of a position, a new one the first time it is seen. A node per
// position (as a std::unordered_map keeps them) made this most of the load.
uint32_t vertex_of(Read &r, const PointKey &k)
{
    if (2 * (r.points.size() + 1) > r.slots.size()) grow_slots(r, 0);
    for (size_t h = slot_of(r, k);; h = (h + 1) & (r.slots.size() - 1)) {
        const uint32_t i = r.slots[h];
        if (i == NO_POINT) {
            r.slots[h] = (uint32_t)r.points.size();
            r.points.push_back(k);
            return r.slots[h];
        }
        if (r.points[i] == k) return i;
    }
}

// The buffer's text among the names: the survey of a run of legs is kept once.
uint32_t keep_name(Read &r)
{
    uint32_t at = (uint32_t)r.s->names.size();
    r.s->names.insert(r.s->names.end(), r.label.begin(), r.label.end());
    return at;
}

int read_line(Read &r, size_t item, uint8_t code)
{
    if (!(code & 0x20)) {
        if (!label_edit(r, item, "leg")) return 0;
        r.surveyKept = false;
    }
    PointKey to;
    if (!position(r, item, "leg", &to)) return 0;
    if (!r.moved) return fail(r, item, "a leg before any MOVE has no start");
    if (!r.surveyKept) {
        r.lastSurvey = keep_name(r);
        r.lastSurveyLen = (uint32_t)r.label.size();
        r.surveyKept = true;
    }
    survey_leg l;
    l.from = r.posVertex != NO_POINT ? r.posVertex : vertex_of(r, r.pos);
    l.to = vertex_of(r, to);
    l.flags = code & 0x07;
    l.style = r.style;
    l.survey = r.lastSurvey;
    l.surveyLen = r.lastSurveyLen;
    r.s->legs.push_back(l);
    r.pos = to;
    r.posVertex = l.to;
    return 1;
}

int read_label(Read &r, size_t item, uint8_t code)
{
    if (!label_edit(r, item, "station")) return 0;
    r.surveyKept = false;
    PointKey at;
    if (!position(r, item, "station", &at)) return 0;
    survey_station t;
    t.vertex = vertex_of(r, at);
    t.name = keep_name(r);
    t.nameLen = (uint32_t)r.label.size();
    t.flags = code & 0x7F;
    r.s->stations.push_back(t);
    return 1;
}

int read_xsect(Read &r, size_t item, uint8_t code)
{
    if (!label_edit(r, item, "cross-section")) return 0;
    r.surveyKept = false;
    const bool wide = code & 0x02;
    if (!have(r, wide ? 16 : 8)) return fail(r, item, "the file ends inside a cross-section");
    survey_xsect x;
    for (int k = 0; k < 4; k++) {
        int32_t v = wide ? i32(r.p + r.at + 4 * k) : i16(r.p + r.at + 2 * k);
        x.lrud[k] = v < 0 ? 0.0f : (float)v / 100.0f;  // negative: not measured
    }
    r.at += wide ? 16 : 8;
    x.station = -1;
    x.last = code & 0x01;
    r.s->xsects.push_back(x);
    r.xsectNames.push_back(r.label);
    return 1;
}

// Payload bytes of the items that carry nothing the drawing uses.
int skip(Read &r, size_t item, size_t n, const char *name)
{
    if (!have(r, n)) {
        char text[64];
        snprintf(text, sizeof text, "the file ends inside a %s", name);
        return fail(r, item, text);
    }
    r.at += n;
    return 1;
}

int read_items(Read &r)
{
    for (;;) {
        if (!have(r, 1)) return fail(r, r.at, "the file ends before its end marker");
        const size_t item = r.at;
        const uint8_t code = r.p[r.at++];
        int ok = 1;
        if (code == 0x00) {
            if (r.style == SURVEY_STYLE_NORMAL) return 1;  // the end marker
            r.style = SURVEY_STYLE_NORMAL;
        } else if (code <= 0x04) {
            r.style = code;
        } else if (code == 0x0F) {
            ok = position(r, item, "MOVE", &r.pos);
            r.posVertex = NO_POINT;
            r.moved = true;
        } else if (code >= 0x10 && code <= 0x13) {
            static const size_t dateBytes[4] = {0, 2, 3, 4};
            ok = skip(r, item, dateBytes[code - 0x10], "date");
        } else if (code == 0x1F) {
            ok = skip(r, item, 20, "loop-closure item");
        } else if (code >= 0x30 && code <= 0x33) {
            ok = read_xsect(r, item, code);
        } else if (code >= 0x40 && code <= 0x7F) {
            ok = read_line(r, item, code);
        } else if (code >= 0x80) {
            ok = read_label(r, item, code);
        } else {
            char text[48];
            snprintf(text, sizeof text, "reserved item code 0x%02x", code);
            return fail(r, item, text);
        }
        if (!ok) return 0;
    }
}

// Cross-sections name their stations; a name no station has is left out of the walls.
void resolve_xsects(Read &r)
{
    rk_survey &s = *r.s;
    if (s.xsects.empty()) return;
    std::unordered_map<std::string_view, int32_t> byName;
    byName.reserve(s.stations.size());
    for (size_t i = 0; i < s.stations.size(); i++) {
        const survey_station &t = s.stations[i];
        if (t.nameLen) byName.emplace(std::string_view(s.names.data() + t.name, t.nameLen), (int32_t)i);
    }
    for (size_t i = 0; i < s.xsects.size(); i++) {
        auto it = byName.find(r.xsectNames[i]);
        if (it != byName.end()) s.xsects[i].station = it->second;
    }
}

// The passage walls: four corners per cross-section of every run of two
// or more, joined into four sides and closed at both ends.
void build_walls(Read &r, std::vector<double> &corners, std::vector<uint32_t> &tris)
{
    const rk_survey &s = *r.s;
    std::vector<double> run;  // 3 per station
    std::vector<float> sizes; // 4 per station
    for (size_t i = 0; i < s.xsects.size(); i++) {
        const survey_xsect &x = s.xsects[i];
        if (x.station >= 0) {
            const PointKey &k = r.points[s.stations[(size_t)x.station].vertex];
            for (int a = 0; a < 3; a++) run.push_back(k.c[a] / 100.0);
            sizes.insert(sizes.end(), x.lrud, x.lrud + 4);
        }
        if (!x.last && i + 1 < s.xsects.size()) continue;
        const size_t n = run.size() / 3;
        if (n >= 2) {
            const uint32_t first = (uint32_t)(r.points.size() + corners.size() / 3);
            size_t at = corners.size();
            corners.resize(at + 12 * n);
            survey_wall_corners((const double(*)[3])run.data(), (const float(*)[4])sizes.data(), n,
                                (double(*)[3])(corners.data() + at));
            auto quad = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
                tris.insert(tris.end(), {a, b, c, a, c, d});
            };
            for (uint32_t j = 0; j + 1 < n; j++)
                for (uint32_t k = 0; k < 4; k++) {
                    uint32_t a = first + 4 * j + k, b = first + 4 * j + (k + 1) % 4;
                    quad(a, b, b + 4, a + 4);
                }
            const uint32_t last = first + 4 * (uint32_t)(n - 1);
            quad(first, first + 1, first + 2, first + 3);
            quad(last + 3, last + 2, last + 1, last);
        }
        run.clear();
        sizes.clear();
    }
}

}  // namespace

bool survey_is_3d(const char *head, size_t n)
{
    return n >= 8 && memcmp(head, MAGIC, 8) == 0;  // what telling formats apart reads; the reader checks the rest
}

void survey_free(rk_model *m)
{
    delete m->survey;
    m->survey = nullptr;
}

int survey_read_3d(rk_state *st, rk_model *m, const char *data, size_t size)
{
    survey_free(m);
    Read r;
    r.p = (const unsigned char *)data;
    r.size = size;
    r.file = m->filename ? m->filename : "the survey";
    r.st = st;
    auto *s = new rk_survey;
    r.s = s;
    grow_slots(r, size / 8);  // room for about one position per item of 15 bytes, half full
    if (!read_header(r) || !read_items(r)) {
        delete s;
        return 0;
    }
    resolve_xsects(r);
    std::vector<double> corners;
    std::vector<uint32_t> tris;
    build_walls(r, corners, tris);
    s->points = (uint32_t)r.points.size();
    const uint64_t nv = r.points.size() + corners.size() / 3, nf = tris.size() / 3;
    if (nv > UINT32_MAX || nf > UINT32_MAX) {
        delete s;
        return orkal_error(st, "%s: too many positions", r.file);
    }
    m->flags &= ~(uint32_t)(MODEL_COLORS | MODEL_NORMALS | MODEL_LIGHT_NORMALS);
    m->frame.precision = PRECISION;
    if (!r.points.empty()) {
        const double first[3] = {r.points[0].c[0] / 100.0, r.points[0].c[1] / 100.0, r.points[0].c[2] / 100.0};
        off_first_point(st, m, first);
    }
    off_begin_arrays(st, m, (uint32_t)nv, (uint32_t)nf);
    const double *o = m->frame.origin;
    for (uint32_t i = 0; i < nv; i++) {
        rk_vertex &v = m->v[i];
        double p[3];
        if (i < s->points) {
            for (int k = 0; k < 3; k++) p[k] = r.points[i].c[k] / 100.0;
        } else {
            for (int k = 0; k < 3; k++) p[k] = corners[3 * (i - s->points) + k];
        }
        v.x = (float)(p[0] - o[0]), v.y = (float)(p[1] - o[1]), v.z = (float)(p[2] - o[2]);
        v.nx = v.ny = v.nz = 0;
        v.r = v.g = v.b = 0;
    }
    for (uint32_t f = 0; f < nf; f++)
        for (int k = 0; k < 3; k++) m->t[f].idx[k] = tris[3 * f + k];
    m->survey = s;
    return off_end_arrays(st, m, (uint32_t)nv, (uint32_t)nf);
}
