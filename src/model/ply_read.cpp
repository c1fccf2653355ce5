// PLY models: the header's elements and properties, then the data as ASCII
// lines or packed binary records in either byte order.
//
// Of the elements only `vertex` (x y z, colours, normals) and `face` (the
// list vertex_indices or vertex_index) are kept; every other element and
// property is stepped over by its declared type. Vertex records without
// lists have one size, so binary vertices are read by offsets in large
// blocks; faces and records with lists are walked value by value.
//
// A value that the model cannot hold fails the load: ASCII text beyond the
// range of its float or double property, and in either encoding an x, y or
// z that is NaN or infinite, or too far from the model's origin for its
// float.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/offloader_number.h"
#include "base/orkal.h"
#include "base/orkal_math.h"
#include "base/orkal_shift.h"
#include "model/offloader_source.h"

int off_read_ply(rk_state *st, rk_model *m, off_source *s);

namespace {

enum PlyType { T_NONE, T_I8, T_U8, T_I16, T_U16, T_I32, T_U32, T_F32, T_F64 };
const int kSize[] = {0, 1, 1, 2, 2, 4, 4, 4, 8};

enum Encoding { ASCII, LITTLE, BIG };

// What a vertex property is for.
enum Role { R_NONE = -1, R_X, R_Y, R_Z, R_RED, R_GREEN, R_BLUE, R_NX, R_NY, R_NZ, ROLES };

struct Property {
    std::string name;
    PlyType type = T_NONE;       // the scalar, or a list's items
    PlyType countType = T_NONE;  // a list's count; T_NONE for a scalar
    int role = R_NONE;
};

struct Element {
    std::string name;
    uint64_t count = 0;
    std::vector<Property> props;
    int fixed = 0;  // record bytes when it has no list, else 0
};

struct Header {
    Encoding enc = ASCII;
    std::vector<Element> elements;
    int lines = 0;  // header lines, so that ASCII data lines can be numbered
    char up = 0;    // 'y' or 'z' when a comment of ours says the frame
};

PlyType type_named(const std::string &t)
{
    static const struct {
        const char *a, *b;
        PlyType t;
    } names[] = {{"char", "int8", T_I8},     {"uchar", "uint8", T_U8},     {"short", "int16", T_I16},
                 {"ushort", "uint16", T_U16}, {"int", "int32", T_I32},      {"uint", "uint32", T_U32},
                 {"float", "float32", T_F32}, {"double", "float64", T_F64}};
    for (const auto &n : names)
        if (t == n.a || t == n.b) return n.t;
    return T_NONE;
}

int role_named(const std::string &n)
{
    static const char *const names[ROLES][3] = {
        {"x", "", ""},          {"y", "", ""},          {"z", "", ""},
        {"red", "diffuse_red", "r"}, {"green", "diffuse_green", "g"}, {"blue", "diffuse_blue", "b"},
        {"nx", "", ""},         {"ny", "", ""},         {"nz", "", ""}};
    for (int r = 0; r < ROLES; r++)
        for (const char *a : names[r])
            if (*a && n == a) return r;
    return R_NONE;
}

std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        size_t b = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
        if (i > b) w.push_back(line.substr(b, i - b));
    }
    return w;
}

// The header up to end_header; the source is left at the first data byte.
int read_header(rk_state *st, const char *file, off_source *s, Header *h)
{
    constexpr size_t MAX_LINE = 4096;
    bool formatSeen = false;
    for (int n = 1;; n++) {
        size_t have = off_source_need(s, MAX_LINE);
        const char *nl = (const char *)memchr(s->pos, '\n', have);
        if (!nl) {
            if (have >= MAX_LINE) return orkal_error(st, "PLY header line %d too long in file: %s", n, file);
            return orkal_error(st, "No end_header in PLY file: %s", file);
        }
        std::string line(s->pos, (size_t)(nl - s->pos));
        s->pos = const_cast<char *>(nl) + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        h->lines = n;
        std::vector<std::string> w = words(line);
        if (n == 1) {
            if (line != "ply") return orkal_error(st, "No PLY header in file: %s", file);
            continue;
        }
        if (w.empty()) return orkal_error(st, "Empty PLY header line %d in file: %s", n, file);
        const std::string &k = w[0];
        // Orkal says the frame of what it saves, so that it loads back alike.
        if (k == "comment" && w.size() == 4 && w[1] == "orkal" && w[2] == "up" && (w[3] == "z" || w[3] == "y"))
            h->up = w[3][0];
        if (k == "comment" || k == "obj_info") continue;
        if (k == "format") {
            if (w.size() != 3) return orkal_error(st, "Wrong PLY format line %d in file: %s", n, file);
            if (w[2] != "1.0")
                return orkal_error(st, "Unsupported PLY version '%.40s' in file: %s (only 1.0 is defined)", w[2].c_str(), file);
            if (w[1] == "ascii")
                h->enc = ASCII;
            else if (w[1] == "binary_little_endian")
                h->enc = LITTLE;
            else if (w[1] == "binary_big_endian")
                h->enc = BIG;
            else
                return orkal_error(st, "Unknown PLY format '%.40s' in file: %s", w[1].c_str(), file);
            formatSeen = true;
        } else if (k == "element") {
            char *e;
            if (w.size() != 3 || w[2][0] == '-') return orkal_error(st, "Wrong PLY element line %d in file: %s", n, file);
            errno = 0;
            unsigned long long c = strtoull(w[2].c_str(), &e, 10);
            if (*e || errno) return orkal_error(st, "Wrong PLY element line %d in file: %s", n, file);
            h->elements.push_back(Element{w[1], c, {}, 0});
        } else if (k == "property") {
            if (h->elements.empty())
                return orkal_error(st, "PLY property before any element, header line %d in file: %s", n, file);
            Property p;
            bool list = w.size() >= 2 && w[1] == "list";
            if (w.size() != (list ? 5u : 3u)) return orkal_error(st, "Wrong PLY property line %d in file: %s", n, file);
            const std::string &t = list ? w[3] : w[1];
            p.type = type_named(t);
            if (list) p.countType = type_named(w[2]);
            // A list's count must be an integer type.
            bool badCount = list && (p.countType == T_NONE || p.countType == T_F32 || p.countType == T_F64);
            if (p.type == T_NONE || badCount)
                return orkal_error(st, "Unknown PLY property type '%.40s' in '%s', header line %d",
                                   (badCount ? w[2] : t).c_str(), file, n);
            p.name = list ? w[4] : w[2];
            h->elements.back().props.push_back(p);
        } else if (k == "end_header") {
            break;
        } else
            return orkal_error(st, "Unknown PLY header line %d in file: %s", n, file);
    }
    if (!formatSeen) return orkal_error(st, "No PLY format line in file: %s", file);
    for (Element &e : h->elements) {
        int bytes = 0;
        for (const Property &p : e.props) bytes = p.countType == T_NONE && bytes >= 0 ? bytes + kSize[p.type] : -1;
        e.fixed = std::max(bytes, 0);
    }
    return 1;
}

// ---- binary values ----

template <class T> inline T load_as(const char *p, bool swap)
{
    T v;
    if (sizeof(T) == 1 || !swap) {
        memcpy(&v, p, sizeof v);
        return v;
    }
    unsigned char b[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); i++) b[i] = (unsigned char)p[sizeof(T) - 1 - i];
    memcpy(&v, b, sizeof v);
    return v;
}

inline double value_at(const char *p, PlyType t, bool swap)
{
    switch (t) {
    case T_I8: return (int8_t)*p;
    case T_U8: return (uint8_t)*p;
    case T_I16: return load_as<int16_t>(p, swap);
    case T_U16: return load_as<uint16_t>(p, swap);
    case T_I32: return load_as<int32_t>(p, swap);
    case T_U32: return load_as<uint32_t>(p, swap);
    case T_F32: return load_as<float>(p, swap);
    case T_F64: return load_as<double>(p, swap);
    default: return 0;
    }
}

// An unsigned integer value (list counts and indices); false when negative
// or not whole.
inline bool index_at(const char *p, PlyType t, bool swap, uint64_t *out)
{
    double v = value_at(p, t, swap);
    if (!(v >= 0) || v != std::floor(v)) return false;
    *out = (uint64_t)v;
    return true;
}

// A colour channel from its declared type: 8-bit as it is, 16-bit scaled,
// floats taken as 0..1; anything else clamped to 0..255.
inline uint8_t channel(double v, PlyType t)
{
    if (t == T_F32 || t == T_F64) v *= 255;
    else if (t == T_U16) v /= 257;
    if (!(v > 0)) return 0;
    return v >= 255 ? 255 : (uint8_t)(v + 0.5);
}

// ---- the model ----

struct Fill {
    rk_state *st;
    rk_model *m;
    const char *file;
    PlyType types[ROLES] = {};  // declared type of each role, T_NONE when absent
    bool colors = false, normals = false;
    uint32_t tcap = 0, tri = 0;
    uint64_t line = 0;  // ASCII: the line being read
};

// Stores vertex i from its role values.
inline void put_vertex(const Fill &f, uint32_t i, const double *val)
{
    const double *shift = f.m->frame.origin;
    rk_vertex &v = f.m->v[i];
    v = rk_vertex{};
    for (int k = 0; k < 3; k++) (&v.x)[k] = (float)(val[k] - shift[k]);
    if (f.colors) {
        v.r = channel(val[R_RED], f.types[R_RED]);
        v.g = channel(val[R_GREEN], f.types[R_GREEN]);
        v.b = channel(val[R_BLUE], f.types[R_BLUE]);
    }
    if (f.normals) v.nx = (float)val[R_NX], v.ny = (float)val[R_NY], v.nz = (float)val[R_NZ];
}

// The same, choosing the model's origin at the first vertex.
inline void store_vertex(Fill &f, uint32_t i, const double *val)
{
    if (i == 0) off_first_point(f.st, f.m, val);
    put_vertex(f, i, val);
}

// A face of k indices; 0 with the message when it is not a polygon of the model.
int store_face(Fill &f, const uint32_t *idx, uint64_t k, uint64_t i, uint64_t n, const char *where, uint64_t at)
{
    if (k < 3)
        return orkal_error(f.st, "Face of fewer than 3 vertices in '%s', while reading face %llu of %llu, %s %llu",
                           f.file, (unsigned long long)i, (unsigned long long)n, where, (unsigned long long)at);
    off_fan(f.m, &f.tcap, &f.tri, idx, (uint32_t)k);
    return 1;
}

int index_error(Fill &f, uint64_t i, uint64_t n, const char *where, uint64_t at)
{
    return orkal_error(f.st, "Vertex index out of range in '%s', while reading face %llu of %llu, %s %llu", f.file,
                       (unsigned long long)i, (unsigned long long)n, where, (unsigned long long)at);
}

int truncated(Fill &f, const Element &e, uint64_t i, uint64_t at)
{
    return orkal_error(f.st, "Premature end of file '%s', while reading %s %llu of %llu, byte %llu", f.file,
                       e.name.c_str(), (unsigned long long)i, (unsigned long long)e.count, (unsigned long long)at);
}

// ---- values that do not fit ----

// The first of x, y and z of v that is NaN or infinite, or -1.
inline int non_finite_axis(const rk_vertex &v)
{
    for (int k = 0; k < 3; k++)
        if (!std::isfinite((&v.x)[k])) return k;
    return -1;
}

// A binary record whose coordinate, `value` in the file, was stored NaN or
// infinite: so written, or too far from the model's origin for a float.
int unfit_record(Fill &f, const Element &e, uint64_t i, uint64_t at, double value)
{
    const char *why = std::isfinite(value) ? "Value out of range for float" : "Coordinate not finite";
    return orkal_error(f.st, "%s in '%s', while reading %s %llu of %llu, byte %llu: %g", why, f.file,
                       e.name.c_str(), (unsigned long long)i, (unsigned long long)e.count,
                       (unsigned long long)at, value);
}

// Why the value v of a property of type t, read as a double from the text
// at p, cannot be kept, or null. Text beyond a float's or a double's range
// would be infinite, and so would a coordinate too far from the model's
// origin for its float: the origin in force before its vertex, which the
// first vertex may then choose. A coordinate must be finite however it is spelt; a
// colour or a normal written as nan or inf is kept.
inline const char *unfit(double v, PlyType t, int role, const char *p, const double *shift)
{
    bool coordinate = role >= R_X && role <= R_Z;
    if (!std::isfinite(v)) {
        if (off_spells_non_finite(p)) return coordinate ? "Coordinate not finite" : nullptr;
        if (t == T_F64) return "Value out of range for double";
        return coordinate || t == T_F32 ? "Value out of range for float" : nullptr;
    }
    if (t == T_F32 && !std::isfinite((float)v)) return "Value out of range for float";
    // An integer is whole and within its type: 256 is no uchar, -1 no uint,
    // 1.5 no int at all.
    static const struct {
        double lo, hi;
        const char *range, *whole;
    } ints[] = {
        {0, 0, nullptr, nullptr},
        {-128, 127, "Value out of range for char", "Not a whole number for char"},
        {0, 255, "Value out of range for uchar", "Not a whole number for uchar"},
        {-32768, 32767, "Value out of range for short", "Not a whole number for short"},
        {0, 65535, "Value out of range for ushort", "Not a whole number for ushort"},
        {-2147483648.0, 2147483647.0, "Value out of range for int", "Not a whole number for int"},
        {0, 4294967295.0, "Value out of range for uint", "Not a whole number for uint"},
    };
    if (t >= T_I8 && t <= T_U32) {
        if (v != std::floor(v)) return ints[t].whole;
        if (v < ints[t].lo || v > ints[t].hi) return ints[t].range;
    }
    return coordinate && !std::isfinite((float)(v - shift[role])) ? "Value out of range for float" : nullptr;
}

// The message for the number read from p to q.
int unfit_error(Fill &f, const Element &e, uint64_t i, const char *why, const char *p, const char *q)
{
    p = off_number_start(p);
    return orkal_error(f.st, "%s in '%s', while reading %s %llu of %llu, line %llu: %.*s", why, f.file,
                       e.name.c_str(), (unsigned long long)i, (unsigned long long)e.count,
                       (unsigned long long)f.line, (int)std::min<ptrdiff_t>(q - p, 40), p);
}

// ---- binary data ----

// Reads one record of e at s->pos (buffered whole beforehand for fixed
// records); role values into val, the face list into idx/k. Returns the
// record's end, or null when the data ends inside it.
const char *walk_record(const Element &e, const char *p, const char *end, bool swap, double *val, int listProp,
                        std::vector<uint32_t> *idx, bool *badIndex, uint32_t nv)
{
    for (size_t j = 0; j < e.props.size(); j++) {
        const Property &pr = e.props[j];
        if (pr.countType == T_NONE) {
            if (end - p < kSize[pr.type]) return nullptr;
            if (pr.role != R_NONE) val[pr.role] = value_at(p, pr.type, swap);
            p += kSize[pr.type];
            continue;
        }
        if (end - p < kSize[pr.countType]) return nullptr;
        uint64_t k;
        if (!index_at(p, pr.countType, swap, &k)) k = 0;
        p += kSize[pr.countType];
        if ((uint64_t)(end - p) / (uint64_t)kSize[pr.type] < k) return nullptr;
        if ((int)j == listProp) {
            idx->resize(k);
            for (uint64_t a = 0; a < k; a++) {
                uint64_t x;
                if (!index_at(p + a * kSize[pr.type], pr.type, swap, &x) || x >= nv) *badIndex = true, x = 0;
                (*idx)[a] = (uint32_t)x;
            }
        }
        p += k * (uint64_t)kSize[pr.type];
    }
    return p;
}

// Whether the roles have these types (T_NONE: the role is absent or unused).
bool types_are(const PlyType *t, PlyType xyz, PlyType colour, PlyType normal)
{
    for (int r = 0; r < ROLES; r++) {
        PlyType want = r <= R_Z ? xyz : r <= R_BLUE ? colour : normal;
        if (want != T_NONE && t[r] != want) return false;
    }
    return true;
}

struct Pick {
    int off, role;
    PlyType type;
};

// Where the common layout keeps each kept role, for copying without
// conversion.
struct PlainLayout {
    int xyz[3], rgb[3], n[3];
};

// The first of the n vertices at v whose position is not finite, or n.
uint64_t first_non_finite(const rk_vertex *v, uint64_t n)
{
    for (uint64_t r = 0; r < n; r++)
        if (non_finite_axis(v[r]) >= 0) return r;
    return n;
}

// Returns the first vertex whose position is not finite, or n. The copying
// only gathers whether there is one, without a branch.
template <bool Colors, bool Normals>
uint64_t plain_vertices(const PlainLayout &l, const char *p, size_t len, uint64_t n, rk_vertex *v)
{
    int finite = 1;
    for (uint64_t r = 0; r < n; r++, p += len) {
        rk_vertex &o = v[r];
        o = rk_vertex{};
        for (int k = 0; k < 3; k++) memcpy(&o.x + k, p + l.xyz[k], 4);
        finite &= (int)std::isfinite(o.x) & (int)std::isfinite(o.y) & (int)std::isfinite(o.z);
        if constexpr (Colors)
            for (int k = 0; k < 3; k++) (&o.r)[k] = (uint8_t)p[l.rgb[k]];
        if constexpr (Normals)
            for (int k = 0; k < 3; k++) memcpy(&o.nx + k, p + l.n[k], 4);
    }
    return finite ? n : first_non_finite(v, n);
}

// The vertices of fixed records, by offsets in large blocks on both cores.
int read_fixed_vertices(Fill &f, off_source *s, const Element &e, bool swap)
{
    std::vector<Pick> picks;
    PlainLayout pl{};
    int off = 0;
    for (const Property &pr : e.props) {
        if (pr.role != R_NONE) {
            picks.push_back({off, pr.role, pr.type});
            (pr.role <= R_Z ? pl.xyz : pr.role <= R_BLUE ? pl.rgb : pl.n)[pr.role % 3] = off;
        }
        off += kSize[pr.type];
    }
    if (!e.count) return 1;
    // The first vertex may choose the model's origin.
    if (off_source_need(s, (size_t)e.fixed) < (size_t)e.fixed) return truncated(f, e, 0, s->offset());
    double val[ROLES] = {};
    for (const Pick &k : picks) val[k.role] = value_at(s->pos + k.off, k.type, swap);
    store_vertex(f, 0, val);
    // The common layout (float x y z, uchar colours, float normals, in this
    // machine's order) straight into place.
    bool plain = !swap && types_are(f.types, T_F32, f.colors ? T_U8 : T_NONE, f.normals ? T_F32 : T_NONE) &&
                 !orkal_model_shifted(f.m);
    size_t len = (size_t)e.fixed;
    uint64_t start = s->offset();
    if (int k = non_finite_axis(f.m->v[0]); k >= 0) return unfit_record(f, e, 0, start, val[k]);
    // The first record stored with a position that is not finite, and the
    // value in the file: each part its own, as the parts run at once.
    struct NonFinite {
        uint64_t at = UINT64_MAX;
        double value = 0;
    } bad[2];
    auto convert = [&](unsigned half, const char *p, uint64_t first, uint64_t n) {
        if (first == 0) p += len, first = 1, n--;  // stored above
        rk_vertex *v = f.m->v + first;
        NonFinite &b = bad[half];
        if (plain) {
            uint64_t r;
            if (f.colors && f.normals) r = plain_vertices<true, true>(pl, p, len, n, v);
            else if (f.colors) r = plain_vertices<true, false>(pl, p, len, n, v);
            else if (f.normals) r = plain_vertices<false, true>(pl, p, len, n, v);
            else r = plain_vertices<false, false>(pl, p, len, n, v);
            if (r < n && first + r < b.at) b = {first + r, (&v[r].x)[non_finite_axis(v[r])]};
            return;
        }
        double vals[ROLES] = {};
        for (uint64_t r = 0; r < n; r++) {
            for (const Pick &k : picks) vals[k.role] = value_at(p + r * len + k.off, k.type, swap);
            put_vertex(f, (uint32_t)(first + r), vals);
            if (int k = non_finite_axis(v[r]); k >= 0 && first + r < b.at) b = {first + r, vals[k]};
        }
    };
    uint64_t done = off_source_records(s, e.count, len, convert);
    const NonFinite &b = bad[1].at < bad[0].at ? bad[1] : bad[0];
    if (b.at < done) return unfit_record(f, e, b.at, start + b.at * len, b.value);
    if (done < e.count) return truncated(f, e, done, start + done * len);
    return 1;
}

// Reads (or steps over) every instance of e. Fixed records go by offsets in
// whole buffered blocks; records with lists are walked one by one.
int read_binary_element(Fill &f, off_source *s, const Element &e, bool swap, bool isVertex, int listProp)
{
    double val[ROLES] = {};
    std::vector<uint32_t> idx;
    uint32_t nv = f.m->nv;
    if (e.props.empty()) return 1;  // instances without properties take no bytes
    if (e.fixed && isVertex) return read_fixed_vertices(f, s, e, swap);
    if (e.fixed && listProp < 0) {
        // Fixed records of other elements: stepped over a block at a time.
        uint64_t i = 0;
        while (i < e.count) {
            size_t have = off_source_need(s, (size_t)e.fixed);
            uint64_t whole = std::min<uint64_t>(have / (size_t)e.fixed, e.count - i);
            if (!whole) return truncated(f, e, i, s->offset());
            s->pos += whole * (uint64_t)e.fixed;
            i += whole;
        }
        return 1;
    }
    for (uint64_t i = 0; i < e.count; i++) {
        // Most records are short: buffer generously, and more when a long list needs it.
        size_t want = 4096;
        for (;;) {
            size_t have = off_source_need(s, want);
            bool bad = false;
            const char *q = walk_record(e, s->pos, s->pos + have, swap, val, listProp, &idx, &bad, nv);
            if (!q) {
                // Never buffer more than the file still holds.
                uint64_t more = std::min<uint64_t>((uint64_t)want * 4, s->left());
                if (have < want || more <= have) return truncated(f, e, i, s->offset());
                want = (size_t)more;
                continue;
            }
            uint64_t at = s->offset();
            if (isVertex) store_vertex(f, (uint32_t)i, val);
            if (listProp >= 0) {
                if (bad) return index_error(f, i, e.count, "byte", at);
                if (!store_face(f, idx.data(), idx.size(), i, e.count, "byte", at)) return 0;
            }
            if (int k = isVertex ? non_finite_axis(f.m->v[i]) : -1; k >= 0)
                return unfit_record(f, e, i, at, val[k]);
            s->pos = const_cast<char *>(q);
            break;
        }
    }
    return 1;
}

// ---- ASCII data ----

// Whether a number ends at q: at the line's end or a blank. "3abc" is no
// number, and neither is "0x10", which strtod would take as hexadecimal.
inline bool number_ends(const char *q, const char *eol) { return q >= eol || *q == ' ' || *q == '\t' || *q == '\r' || *q == '\n'; }
inline bool hexadecimal(const char *p) { return p[*p == '-' || *p == '+'] == '0' && (p[1 + (*p == '-' || *p == '+')] | 0x20) == 'x'; }

// One number of an ASCII line: ASCII_OK with its value; ASCII_END when the
// line has no more, ASCII_WORD when what comes is no decimal number (p then
// at it).
enum { ASCII_END = 0, ASCII_OK = 1, ASCII_WORD = 2 };
inline int ascii_number(const char *&p, const char *eol, double *out)
{
    while (p < eol && (*p == ' ' || *p == '\t' || *p == '\r')) p++;
    if (p >= eol) return ASCII_END;
    const char *q = off_fast_real<double>(p, eol, *out);
    if (!q) {
        char *e;
        *out = strtod(p, &e);
        q = e;
    }
    if (q == p || q > eol) return ASCII_END;
    if (!number_ends(q, eol) || hexadecimal(p)) return ASCII_WORD;
    p = q;
    return ASCII_OK;
}

// The message for a word where a number belongs.
int word_error(Fill &f, const Element &e, uint64_t i, const char *p, const char *eol)
{
    int len = 0;
    while (p + len < eol && len < 40 && !number_ends(p + len, eol)) len++;
    return orkal_error(f.st, "Not a decimal number in '%s', while reading %s %llu of %llu, line %llu: %.*s", f.file,
                       e.name.c_str(), (unsigned long long)i, (unsigned long long)e.count, (unsigned long long)f.line,
                       len, p);
}

// The numbers of a vertex line at p when every one takes the fast path and
// fits, the line unmeasured: its line feed, or null for the careful reading.
// Numbers never hold a line feed, so none is crossed on the way.
inline const char *fast_vertex_line(const Element &e, const char *p, const char *end, const double *shift,
                                    double *val)
{
    for (const Property &pr : e.props) {
        while (*p == ' ' || *p == '\t' || *p == '\r') p++;
        if (p >= end || *p == '\n') return nullptr;
        double v;
        const char *at = p;
        if (!(p = off_fast_real<double>(p, end, v)) || !number_ends(p, end) || unfit(v, pr.type, pr.role, at, shift))
            return nullptr;
        if (pr.role != R_NONE) val[pr.role] = v;
    }
    while (*p == ' ' || *p == '\t' || *p == '\r') p++;
    return *p == '\n' ? p : (const char *)memchr(p, '\n', (size_t)(end - p));
}

// The vertex layouts most ASCII files have, read by a path of their own:
// x y z (float or double), normals or not, then 8-bit colours.
enum AsciiLayout { ASCII_GENERAL, ASCII_XYZ_RGB, ASCII_XYZ_N_RGB };

AsciiLayout ascii_layout(const Fill &f, const Element &e)
{
    static const int xyzRgb[] = {R_X, R_Y, R_Z, R_RED, R_GREEN, R_BLUE};
    static const int xyzNRgb[] = {R_X, R_Y, R_Z, R_NX, R_NY, R_NZ, R_RED, R_GREEN, R_BLUE};
    auto is = [&](const int *roles, size_t n) {
        if (e.props.size() != n || !f.colors) return false;
        for (size_t k = 0; k < n; k++) {
            const Property &pr = e.props[k];
            bool byte = roles[k] >= R_RED && roles[k] <= R_BLUE;
            if (pr.role != roles[k] || pr.countType != T_NONE) return false;
            if (byte ? pr.type != T_U8 : pr.type != T_F32 && pr.type != T_F64) return false;
        }
        return true;
    };
    if (is(xyzRgb, 6) && !f.normals) return ASCII_XYZ_RGB;
    if (is(xyzNRgb, 9) && f.normals) return ASCII_XYZ_N_RGB;
    return ASCII_GENERAL;
}

inline const char *ascii_blanks(const char *p)
{
    while (*p == ' ' || *p == '\t' || *p == '\r')
        p++;
    return p;
}

// A vertex line of layout L stored as put_vertex stores it: its line feed,
// or null for the general reading, which then reads the line anew. Colours
// are whole numbers of up to three digits ending at a blank.
template <AsciiLayout L>
inline const char *layout_vertex_line(const Fill &f, const char *p, const char *end, uint32_t i)
{
    constexpr int reals = L == ASCII_XYZ_N_RGB ? 6 : 3;
    double v[reals];
    // Whatever would not be a finite float is the general reading's to
    // judge: a double normal may be anything.
    for (int k = 0; k < reals; k++) {
        p = ascii_blanks(p);
        if (p >= end || *p == '\n' || !(p = off_fast_real<double>(p, end, v[k])) || !number_ends(p, end)) return nullptr;
        if (!std::isfinite((float)v[k])) return nullptr;
    }
    uint8_t c[3];
    for (uint8_t &b : c) {
        p = ascii_blanks(p);
        const char *at = p;
        if (p >= end || !(p = off_fast_byte(p, b))) return nullptr;
        // The fast byte stops at 255: a larger number is the general reading's to refuse.
        if (b == 255 && (p - at != 3 || memcmp(at, "255", 3))) return nullptr;
        if (p < end && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return nullptr;
    }
    p = ascii_blanks(p);
    const char *nl = p < end && *p == '\n' ? p : (const char *)memchr(p, '\n', (size_t)(end - p));
    if (!nl) return nullptr;
    const double *shift = f.m->frame.origin;
    rk_vertex &out = f.m->v[i];
    out = rk_vertex{};
    out.x = (float)(v[0] - shift[0]), out.y = (float)(v[1] - shift[1]), out.z = (float)(v[2] - shift[2]);
    if (non_finite_axis(out) >= 0) return nullptr;
    out.r = c[0], out.g = c[1], out.b = c[2];
    if constexpr (L == ASCII_XYZ_N_RGB) out.nx = (float)v[3], out.ny = (float)v[4], out.nz = (float)v[5];
    return nl;
}

// The same measured first, each number as ascii_number reads it: the line
// feed, or null when the line is faulty.
inline const char *careful_vertex_line(const Element &e, const char *p, const char *end, const double *shift,
                                       double *val)
{
    const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
    const char *eol = nl ? nl : end;
    for (const Property &pr : e.props) {
        double v;
        const char *at = p;
        if (ascii_number(p, eol, &v) != ASCII_OK || unfit(v, pr.type, pr.role, at, shift)) return nullptr;
        if (pr.role != R_NONE) val[pr.role] = v;
    }
    return eol;
}

// Up to max vertex lines of [p, end) (whole lines, no lists) into vertices
// first, ...: how many were stored, where the next line starts, and whether
// it is faulty.
struct AsciiPart {
    uint64_t lines = 0;
    const char *stop = nullptr;
    bool bad = false;
};

template <AsciiLayout L>
AsciiPart layout_vertices(const Fill &f, const Element &e, const char *p, const char *end, uint32_t first, uint64_t max)
{
    AsciiPart r;
    double val[ROLES] = {};
    while (p < end && r.lines < max) {
        const uint32_t i = first + (uint32_t)r.lines;
        const char *nl = nullptr;
        if constexpr (L != ASCII_GENERAL) nl = layout_vertex_line<L>(f, p, end, i);
        if (!nl) {
            const double *shift = f.m->frame.origin;
            if (!(nl = fast_vertex_line(e, p, end, shift, val)) &&
                !(nl = careful_vertex_line(e, p, end, shift, val))) {
                r.bad = true;
                break;
            }
            put_vertex(f, i, val);
        }
        r.lines++;
        p = nl + 1;
    }
    r.stop = p;
    return r;
}

AsciiPart ascii_vertices(const Fill &f, const Element &e, const char *p, const char *end, uint32_t first, uint64_t max)
{
    switch (ascii_layout(f, e)) {
    case ASCII_XYZ_RGB: return layout_vertices<ASCII_XYZ_RGB>(f, e, p, end, first, max);
    case ASCII_XYZ_N_RGB: return layout_vertices<ASCII_XYZ_N_RGB>(f, e, p, end, first, max);
    case ASCII_GENERAL: break;
    }
    return layout_vertices<ASCII_GENERAL>(f, e, p, end, first, max);
}

// Vertices without lists, a block of whole lines at a time on both cores:
// the upper half counts the lower half's lines to know its first vertex.
// 1, or 0 when vertex *at is faulty or missing (what the line reader then says).
int ascii_vertex_blocks(Fill &f, off_source *s, const Element &e, uint64_t *at)
{
    uint64_t i = *at;
    while (i < e.count) {
        size_t have = off_source_need(s, 1u << 20);
        const char *last = have ? (const char *)memrchr(s->pos, '\n', have) : nullptr;
        if (!last) break;
        const char *p = s->pos, *end = last + 1;
        uint64_t left = e.count - i, below = 0;
        const char *mid = p + (end - p) / 2;
        const char *midNl = end - p >= 65536 ? (const char *)memchr(mid, '\n', (size_t)(end - mid)) : nullptr;
        mid = midNl ? midNl + 1 : end;
        AsciiPart lo, hi;
        orkal_parallel(mid < end ? 2 : 1, [&](unsigned part) {
            if (!part) {
                lo = ascii_vertices(f, e, p, mid, (uint32_t)i, left);
                return;
            }
            below = off_count_lines(p, mid);
            hi.stop = mid;
            if (below < left) hi = ascii_vertices(f, e, mid, end, (uint32_t)(i + below), left - below);
        });
        // The upper half counts only when the lower one read all its lines.
        bool upper = mid < end && !lo.bad && lo.stop == mid;
        const AsciiPart &r = upper ? hi : lo;
        uint64_t done = (upper ? below : 0) + r.lines;
        s->pos = const_cast<char *>(r.stop);
        f.line += done;
        i += done;
        if (r.bad) {
            // The line reader names the faulty line.
            *at = i;
            return 0;
        }
    }
    *at = i;
    return 1;
}

int read_ascii_lines(Fill &f, off_source *s, const Element &e, bool isVertex, int listProp, uint64_t from, uint64_t to);

int read_ascii_element(Fill &f, off_source *s, const Element &e, bool isVertex, int listProp)
{
    if (e.props.empty()) return 1;
    uint64_t i = 0;
    if (isVertex && e.fixed && e.count > 1) {
        // The first vertex chooses the model's origin; the rest go by blocks.
        if (!read_ascii_lines(f, s, e, true, -1, 0, 1)) return 0;
        i = 1;
        ascii_vertex_blocks(f, s, e, &i);
    }
    return read_ascii_lines(f, s, e, isVertex, listProp, i, e.count);
}

// Instances from .. to - 1 of e, line by line.
int read_ascii_lines(Fill &f, off_source *s, const Element &e, bool isVertex, int listProp, uint64_t from, uint64_t to)
{
    double val[ROLES] = {};
    std::vector<uint32_t> idx;
    uint32_t nv = f.m->nv;
    for (uint64_t i = from; i < to; i++, f.line++) {
        size_t have = off_source_need(s, 4096);
        const char *nl = (const char *)memchr(s->pos, '\n', have);
        while (!nl && !s->eof && have < (64u << 20)) {
            have = off_source_need(s, have * 4);
            nl = (const char *)memchr(s->pos, '\n', have);
        }
        const char *eol = nl ? nl : s->pos + have;
        if (!nl && have == 0)
            return orkal_error(f.st, "Premature end of file '%s', while reading %s %llu of %llu, line %llu", f.file,
                               e.name.c_str(), (unsigned long long)i, (unsigned long long)e.count,
                               (unsigned long long)f.line);
        const char *p = s->pos;
        bool bad = false;
        for (size_t j = 0; j < e.props.size() && !bad; j++) {
            const Property &pr = e.props[j];
            double v;
            const char *at = p;
            if (int got = ascii_number(p, eol, &v); got != ASCII_OK) {
                if (got == ASCII_WORD) return word_error(f, e, i, p, eol);
                bad = true;
                break;
            }
            if (pr.countType == T_NONE) {
                if (const char *why = unfit(v, pr.type, pr.role, at, f.m->frame.origin))
                    return unfit_error(f, e, i, why, at, p);
                if (pr.role != R_NONE) val[pr.role] = v;
                continue;
            }
            if (!(v >= 0) || v != std::floor(v) || v > (double)(eol - p)) {
                bad = true;
                break;
            }
            uint64_t k = (uint64_t)v;
            if ((int)j == listProp) idx.resize(k);
            for (uint64_t a = 0; a < k && !bad; a++) {
                at = p;
                int got = ascii_number(p, eol, &v);
                if (got == ASCII_WORD) return word_error(f, e, i, p, eol);
                bad = got != ASCII_OK;
                if (bad) continue;
                if (const char *why = unfit(v, pr.type, R_NONE, at, nullptr))
                    return unfit_error(f, e, i, why, at, p);
                if ((int)j != listProp) continue;
                if (!(v >= 0) || v != std::floor(v) || v >= nv)
                    return index_error(f, i, e.count, "line", f.line);
                idx[a] = (uint32_t)v;
            }
        }
        if (bad)
            return orkal_error(f.st, "Premature end of line in '%s', while reading %s %llu of %llu, line %llu", f.file,
                               e.name.c_str(), (unsigned long long)i, (unsigned long long)e.count,
                               (unsigned long long)f.line);
        if (isVertex) store_vertex(f, (uint32_t)i, val);
        if (listProp >= 0 && !store_face(f, idx.data(), idx.size(), i, e.count, "line", f.line)) return 0;
        s->pos = const_cast<char *>(nl ? nl + 1 : eol);
    }
    return 1;
}

// The fewest bytes the element's data can take.
uint64_t least_bytes(const Element &e, Encoding enc)
{
    uint64_t per = 0;
    for (const Property &p : e.props) per += enc == ASCII ? 2 : (uint64_t)kSize[p.countType != T_NONE ? p.countType : p.type];
    return per > 0 && e.count > UINT64_MAX / per ? UINT64_MAX : per * e.count;
}

}  // namespace

namespace {

// What the file holds that the model does not: the vertex properties not
// read ("vertex:quality") and the elements other than the faces read, for
// `status` to list. Saving writes none of it.
void note_dropped(rk_model *m, const Header &h, const Element *vertex, const Element *face)
{
    std::string text;
    for (const Element &e : h.elements) {
        if (&e == vertex) {
            for (const Property &p : e.props)
                if (p.role == R_NONE) text += " vertex:" + p.name;
        } else if (&e != face) {
            text += " " + e.name;
        }
    }
    if (text.empty()) return;
    snprintf(m->source.attrs, sizeof m->source.attrs, "PLY, not kept on saving:%s", text.c_str());
}

}  // namespace

int off_read_ply(rk_state *st, rk_model *m, off_source *s)
{
    const char *file = m->filename ? m->filename : "";
    Header h;
    if (!read_header(st, file, s, &h)) return 0;

    const Element *vertex = nullptr, *face = nullptr;
    int listProp = -1;
    Fill f{st, m, file};
    for (Element &e : h.elements) {
        if (e.name == "vertex" && !vertex) {
            vertex = &e;
            for (Property &p : e.props)
                if (p.countType == T_NONE && (p.role = role_named(p.name)) != R_NONE) {
                    if (f.types[p.role] != T_NONE) p.role = R_NONE;  // the first of a name counts
                    else f.types[p.role] = p.type;
                }
        } else if (e.name == "face" && !face) {
            face = &e;
            for (size_t j = 0; j < e.props.size() && listProp < 0; j++)
                if (e.props[j].countType != T_NONE &&
                    (e.props[j].name == "vertex_indices" || e.props[j].name == "vertex_index"))
                    listProp = (int)j;
        }
    }
    if (!vertex || !f.types[R_X] || !f.types[R_Y] || !f.types[R_Z])
        return orkal_error(st, "No vertex element with x, y and z in file: %s", file);
    if (face && listProp < 0) face = nullptr;  // faces without indices: a point cloud
    f.colors = f.types[R_RED] && f.types[R_GREEN] && f.types[R_BLUE];
    f.normals = f.types[R_NX] && f.types[R_NY] && f.types[R_NZ];
    if (vertex->count > INT_MAX || (face && face->count > INT_MAX))
        return orkal_error(st, "Too many points/faces in file: %s", file);

    // Counts the data cannot hold fail before anything is allocated.
    uint64_t least = 0;
    for (const Element &e : h.elements) least = std::min<uint64_t>(UINT64_MAX / 2, least + least_bytes(e, h.enc));
    if (h.enc == ASCII && least) least--;  // the last line needs no line feed
    if (least > s->left())
        return orkal_error(st, "Premature end of file '%s': its header announces at least %llu bytes of data, %llu follow",
                           file, (unsigned long long)least, (unsigned long long)s->left());
    uint32_t nv = (uint32_t)vertex->count, nf = face ? (uint32_t)face->count : 0;
    if (!off_arrays_fit(nv, nf)) return orkal_error(st, "Not enough memory for the points/faces in file: %s", file);

    if (f.normals) orkal_debug(st, 1, "Will read vertex normals from this file\n");
    if (f.colors) orkal_debug(st, 1, "Will read vertex colors from this file\n");
    off_begin_arrays(st, m, nv, nf);
    m->nv = nv;
    // Positions declared float hold no more than a float does about the
    // file's origin.
    m->frame.floats = f.types[R_X] == T_F32 && f.types[R_Y] == T_F32 && f.types[R_Z] == T_F32;
    m->frame.upFile = (uint8_t)h.up;
    f.tcap = nf;
    f.line = (uint64_t)h.lines + 1;
    orkal_debug(st, 1, "%s: Reading %d vertexes\n", file, (int)nv);
    for (const Element &e : h.elements) {
        bool isVertex = &e == vertex, isFace = &e == face;
        int list = isFace ? listProp : -1;
        int ok = h.enc == ASCII ? read_ascii_element(f, s, e, isVertex, list)
                                : read_binary_element(f, s, e, h.enc == BIG, isVertex, list);
        if (!ok) return off_fail_arrays(st, m);
    }
    if (f.colors) m->flags |= MODEL_COLORS;
    if (f.normals) m->flags |= MODEL_NORMALS;
    off_end_arrays(st, m, nv, f.tri);
    note_dropped(m, h, vertex, face);
    return 1;
}
