// Synthetic caves for demos, tests and benchmarks: a winding main passage
// with five side passages branching off it, each a noisy tube around a
// wandering centreline (flat floor, rough walls), in metres with +Y up.
// Point clouds sample the walls with a little scanner noise; meshes are tube
// grids of rings, two triangles per grid cell, so about twice as many
// triangles as vertices. The same seed always gives the same file.
//
// Header-only so that the tool, the benchmarks and the tests share it.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

// The file formats the generator writes.
enum cavegen_format { CAVEGEN_OFF, CAVEGEN_PLY_ASCII, CAVEGEN_PLY_BINARY, CAVEGEN_LAS, CAVEGEN_XYZ };

struct cavegen_opts {
    uint64_t seed = 1;
    uint32_t vertices = 100000;
    bool mesh = false;     // triangles over tube grids, else a point cloud
    bool colors = false;   // "C": rock colours on every vertex line
    bool normals = false;  // "N": unit normals pointing into the passage
    int format = CAVEGEN_OFF;
    bool survey = false;   // moved to survey coordinates (500 km east, 4100 km north)
    bool zup = false;      // written z-up (x east, y north, z up); LAS, XYZ and survey PLY always are
};

// Whether the file is written z-up: survey data (LAS, XYZ, and PLY in survey
// coordinates) always is.
inline bool cavegen_zup(const cavegen_opts &opt)
{
    bool ply = opt.format == CAVEGEN_PLY_BINARY || opt.format == CAVEGEN_PLY_ASCII;
    return opt.zup || opt.format == CAVEGEN_LAS || opt.format == CAVEGEN_XYZ || (opt.survey && ply);
}

// The survey offset of cavegen_opts::survey: a y-up file (+Y up) has it on x
// and z, a z-up file on x (east) and y (north).
constexpr double CAVEGEN_EAST = 500000.0, CAVEGEN_NORTH = 4100000.0;

namespace cavegen {

// splitmix64: small, fast and the same everywhere.
struct Rng {
    uint64_t s;
    uint64_t next()
    {
        uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    double uniform() { return (double)(next() >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)
    double range(double a, double b) { return a + (b - a) * uniform(); }
};

struct Vec {
    double x, y, z;
};
inline Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec operator*(double k, Vec a) { return {k * a.x, k * a.y, k * a.z}; }

// One passage: a centreline wandering in heading and slope, and an
// elliptic section whose width and height breathe along it.
struct Passage {
    Vec start;
    double heading;      // radians in the XZ plane at the start
    double length;       // metres
    double width, height;  // half axes of the section, metres
    double phase[10];
    uint32_t rings = 0, segments = 0;
    uint64_t firstVertex = 0;

    double heading_at(double s) const
    {
        return heading + 0.6 * sin(s / 37.0 + phase[0]) + 0.3 * sin(s / 13.0 + phase[1]);
    }
    double slope_at(double s) const { return 0.15 * sin(s / 29.0 + phase[2]); }
    double width_at(double s) const
    {
        return width * (1.0 + 0.35 * sin(s / 17.0 + phase[3]) + 0.15 * sin(s / 5.3 + phase[4]));
    }
    double height_at(double s) const { return height * (1.0 + 0.3 * sin(s / 11.0 + phase[5])); }
    double roughness(double s, double theta) const
    {
        return 0.08 * sin(3 * theta + s / 2.1 + phase[6]) + 0.05 * sin(7 * theta - s / 1.3 + phase[7]) +
               0.03 * sin(13 * theta + s * 1.7 + phase[8]);
    }
};

// Walks a centreline in steps of at most a quarter metre, so every walker
// that reaches distance s reaches the same point.
struct Walker {
    const Passage *p;
    double s = 0;
    Vec c;
    explicit Walker(const Passage *passage) : p(passage), c(passage->start) {}
    void advance_to(double target)
    {
        while (s < target) {
            double ds = std::min(0.25, target - s);
            double h = p->heading_at(s), a = atan(p->slope_at(s));
            c = c + ds * Vec{cos(h) * cos(a), sin(a), sin(h) * cos(a)};
            s += ds;
        }
    }
};

struct Point {
    Vec pos, normal;
    int r, g, b;
};

// The wall point at distance s and angle theta around the centreline.
inline Point wall_point(const Passage &p, const Walker &w, double s, double theta)
{
    double h = p.heading_at(s), a = atan(p.slope_at(s));
    Vec side = {-sin(h), 0, cos(h)};
    Vec up = {-sin(a) * cos(h), cos(a), -sin(a) * sin(h)};
    double wd = p.width_at(s), ht = p.height_at(s), rough = 1.0 + p.roughness(s, theta);
    double u = wd * rough * cos(theta), v = ht * rough * sin(theta);
    double nu = -cos(theta) / wd, nv = -sin(theta) / ht;
    bool floor = v < -0.7 * ht;
    if (floor) {
        v = -0.7 * ht + 0.03 * sin(u * 2.3 + s * 0.9 + p.phase[9]);
        nu = 0, nv = 1;
    }
    double nl = sqrt(nu * nu + nv * nv);
    Point pt;
    pt.pos = w.c + u * side + v * up;
    pt.normal = (nu / nl) * side + (nv / nl) * up;
    // Limestone: pale walls with darker streaks, brown sediment on the floor.
    double streak = 0.5 + 0.5 * sin(theta * 5 + s * 0.37 + p.phase[6] + 2 * sin(s * 0.11));
    double shade = std::clamp(0.75 + 0.25 * streak + 2 * p.roughness(s, theta), 0.3, 1.2);
    if (floor) shade *= 0.6;
    pt.r = (int)std::clamp(190 * shade, 0.0, 255.0);
    pt.g = (int)std::clamp((floor ? 150 : 175) * shade, 0.0, 255.0);
    pt.b = (int)std::clamp((floor ? 105 : 155) * shade, 0.0, 255.0);
    return pt;
}

// Buffered output with fast number formatting.
struct Out {
    FILE *f;
    std::vector<char> buf = std::vector<char>(1u << 22);
    size_t n = 0;
    bool ok = true;
    void flush()
    {
        if (n && fwrite(buf.data(), 1, n, f) != n) ok = false;
        n = 0;
    }
    void room()
    {
        if (n + 512 > buf.size()) flush();
    }
    void text(const char *s)
    {
        size_t len = strlen(s);
        if (len > buf.size() - n) flush();
        len = std::min(len, buf.size() - n);  // the texts are short: this never cuts
        memcpy(buf.data() + n, s, len);
        n += len;
    }
    // As printf("%.6f") prints the float.
    void real(double x)
    {
        n = (size_t)(std::to_chars(buf.data() + n, buf.data() + buf.size(), (double)(float)x,
                                   std::chars_format::fixed, 6)
                         .ptr -
                     buf.data());
    }
    void integer(uint64_t x)
    {
        n = (size_t)(std::to_chars(buf.data() + n, buf.data() + buf.size(), x).ptr - buf.data());
    }
    void ch(char c)
    {
        if (n < buf.size()) buf[n++] = c;
    }
    template <class T> void bin(T v)  // little-endian hosts
    {
        memcpy(buf.data() + n, &v, sizeof v);
        n += sizeof v;
    }
};

// A direction of the cave (y-up: north +X, up +Y, east +Z) in the file's frame.
inline Vec turned(const cavegen_opts &opt, Vec p) { return cavegen_zup(opt) ? Vec{p.z, p.x, p.y} : p; }

// The file's coordinates of a point: turned, in survey coordinates when asked.
inline Vec placed(const cavegen_opts &opt, Vec p)
{
    p = turned(opt, p);
    if (!opt.survey) return p;
    return cavegen_zup(opt) ? Vec{p.x + CAVEGEN_EAST, p.y + CAVEGEN_NORTH, p.z}
                            : Vec{p.x + CAVEGEN_EAST, p.y, p.z + CAVEGEN_NORTH};
}

// LAS: millimetre integers around the offset of the header.
inline double las_offset(const cavegen_opts &opt, int axis)
{
    return !opt.survey ? 0 : axis == 0 ? CAVEGEN_EAST : axis == 1 ? CAVEGEN_NORTH : 0;
}
inline int32_t las_int(double v, double offset) { return (int32_t)std::llround((v - offset) * 1000.0); }

inline void write_binary_vertex(Out &o, const cavegen_opts &opt, const Point &pt)
{
    o.room();
    Vec p = placed(opt, pt.pos);
    if (opt.format == CAVEGEN_LAS) {
        o.bin(las_int(p.x, las_offset(opt, 0))), o.bin(las_int(p.y, las_offset(opt, 1)));
        o.bin(las_int(p.z, las_offset(opt, 2)));
        o.bin((uint16_t)(opt.colors ? 0 : (pt.r + pt.g + pt.b) * 20));  // intensity
        for (int k = 0; k < 6; k++) o.ch(0);
        if (opt.colors) o.bin((uint16_t)(pt.r * 257)), o.bin((uint16_t)(pt.g * 257)), o.bin((uint16_t)(pt.b * 257));
        return;
    }
    if (opt.survey)
        o.bin(p.x), o.bin(p.y), o.bin(p.z);
    else
        o.bin((float)p.x), o.bin((float)p.y), o.bin((float)p.z);
    if (opt.colors) o.bin((uint8_t)pt.r), o.bin((uint8_t)pt.g), o.bin((uint8_t)pt.b);
    Vec n = turned(opt, pt.normal);
    if (opt.normals) o.bin((float)n.x), o.bin((float)n.y), o.bin((float)n.z);
}

inline void write_vertex(Out &o, const cavegen_opts &opt, const Point &pt)
{
    if (opt.format == CAVEGEN_LAS || opt.format == CAVEGEN_PLY_BINARY) return write_binary_vertex(o, opt, pt);
    o.room();
    Vec p = placed(opt, pt.pos);
    if (opt.survey) {
        // Survey coordinates keep their millimetres: doubles, not floats.
        for (double c : {p.x, p.y, p.z}) {
            o.n = (size_t)(std::to_chars(o.buf.data() + o.n, o.buf.data() + o.buf.size(), c,
                                         std::chars_format::fixed, 3).ptr - o.buf.data());
            o.ch(' ');
        }
        o.n--;
    } else
        o.real(p.x), o.ch(' '), o.real(p.y), o.ch(' '), o.real(p.z);
    if (opt.colors) o.ch(' '), o.integer(pt.r), o.ch(' '), o.integer(pt.g), o.ch(' '), o.integer(pt.b);
    Vec n = turned(opt, pt.normal);
    if (opt.normals) o.ch(' '), o.real(n.x), o.ch(' '), o.real(n.y), o.ch(' '), o.real(n.z);
    o.ch('\n');
}

// The passages and how many rings of how many wall points each gets.
inline std::vector<Passage> plan(const cavegen_opts &opt, Rng &rng)
{
    std::vector<Passage> ps;
    Passage main = {};
    main.start = {20, 60, 30};
    main.heading = rng.range(0, 0.6);
    main.length = 400;
    main.width = 3.5, main.height = 2.5;
    for (double &ph : main.phase) ph = rng.range(0, 6.283185307179586);
    ps.push_back(main);
    if (opt.vertices >= 2000) {
        for (int k = 0; k < 5; k++) {
            Passage b = {};
            double at = main.length * (k + 1) / 6.0;
            Walker w(&ps[0]);
            w.advance_to(at);
            b.start = w.c;
            b.heading = main.heading_at(at) + (k % 2 ? 1 : -1) * rng.range(1.0, 1.6);
            b.length = rng.range(50, 120);
            b.width = rng.range(1.2, 2.2), b.height = rng.range(1.0, 1.8);
            for (double &ph : b.phase) ph = rng.range(0, 6.283185307179586);
            ps.push_back(b);
        }
    }
    // Vertices shared by length, main passage first; sections get about as
    // many points around as their spacing along the passage allows.
    double total = 0;
    for (const Passage &p : ps) total += p.length;
    uint64_t left = opt.vertices, first = 0;
    for (size_t i = 0; i < ps.size(); i++) {
        Passage &p = ps[i];
        uint64_t share = i + 1 == ps.size() ? left : (uint64_t)(opt.vertices * (p.length / total));
        double around = 3.14159 * (p.width + p.height);
        uint64_t seg = (uint64_t)std::llround(sqrt(share * around / p.length));
        seg = std::clamp<uint64_t>(seg, 3, 4096);
        p.segments = (uint32_t)seg;
        p.rings = (uint32_t)(share / seg);
        p.firstVertex = first;
        first += (uint64_t)p.rings * p.segments;
        left -= (uint64_t)p.rings * p.segments;
    }
    return ps;  // `left` vertices remain for loose points at the far end
}

inline uint64_t face_count(const std::vector<Passage> &ps)
{
    uint64_t n = 0;
    for (const Passage &p : ps)
        if (p.rings > 1) n += 2ull * p.segments * (p.rings - 1);
    return n;
}

// The passages' wall vertices in order, ring by ring: on a grid for meshes,
// jittered along and around the passage and off the wall for clouds, which
// are not on a grid.
template <class Fn> void each_wall_vertex(const cavegen_opts &opt, const std::vector<Passage> &ps, Rng &rng, Fn fn)
{
    const double jitter = opt.mesh ? 0.0 : 1.0;
    for (const Passage &p : ps) {
        Walker w(&p);
        double ds = p.rings > 1 ? p.length / (p.rings - 1) : 0;
        double dt = 6.283185307179586 / p.segments;
        for (uint32_t j = 0; j < p.rings; j++) {
            double s = std::clamp(j * ds + jitter * rng.range(-0.5, 0.5) * ds, 0.0, p.length);
            w.advance_to(s);
            for (uint32_t k = 0; k < p.segments; k++) {
                Point pt = wall_point(p, w, s, (k + jitter * rng.range(-0.5, 0.5)) * dt);
                pt.pos = pt.pos + (0.01 * jitter) * Vec{rng.range(-1, 1), rng.range(-1, 1), rng.range(-1, 1)};
                fn(pt);
            }
        }
    }
}

// The mesh's triangles: two for each cell of each passage's tube grid.
template <class Fn> void each_face(const cavegen_opts &opt, const std::vector<Passage> &ps, Fn fn)
{
    for (const Passage &p : ps) {
        if (!opt.mesh || p.rings < 2) continue;
        for (uint32_t j = 0; j + 1 < p.rings; j++)
            for (uint32_t k = 0; k < p.segments; k++) {
                uint64_t k1 = (k + 1) % p.segments;
                uint64_t a = p.firstVertex + (uint64_t)j * p.segments, b = a + p.segments;
                fn(a + k, b + k, b + k1);
                fn(a + k, b + k1, a + k1);
            }
    }
}

// The header of each format; XYZ has none. `lo` and `hi` bound the points
// (the file's coordinates), which a LAS header gives.
inline void write_header(Out &o, const cavegen_opts &opt, uint64_t faces, const Vec &lo, const Vec &hi)
{
    if (opt.format == CAVEGEN_OFF) {
        o.text(opt.normals ? "N" : "");
        o.text(opt.colors ? "COFF\n" : "OFF\n");
        o.integer(opt.vertices), o.ch(' '), o.integer(faces), o.text(" 0\n");
    } else if (opt.format == CAVEGEN_PLY_ASCII || opt.format == CAVEGEN_PLY_BINARY) {
        o.text(opt.format == CAVEGEN_PLY_ASCII ? "ply\nformat ascii 1.0\n" : "ply\nformat binary_little_endian 1.0\n");
        o.text("comment cavegen\nelement vertex "), o.integer(opt.vertices), o.ch('\n');
        const char *type = opt.survey ? "property double " : "property float ";
        for (const char *c : {"x\n", "y\n", "z\n"}) o.text(type), o.text(c);
        if (opt.colors) o.text("property uchar red\nproperty uchar green\nproperty uchar blue\n");
        if (opt.normals) o.text("property float nx\nproperty float ny\nproperty float nz\n");
        if (faces) o.text("element face "), o.integer(faces), o.text("\nproperty list uchar int vertex_indices\n");
        o.text("end_header\n");
    } else if (opt.format == CAVEGEN_LAS) {
        // LAS 1.2: point format 2 (with RGB) or 0, no variable length records.
        char h[227] = {};
        auto put = [&](size_t at, auto v) { memcpy(h + at, &v, sizeof v); };
        memcpy(h, "LASF", 4);
        h[24] = 1, h[25] = 2;
        memcpy(h + 26, "cavegen", 7);
        put(94, (uint16_t)227), put(96, (uint32_t)227), put(100, (uint32_t)0);
        h[104] = opt.colors ? 2 : 0;
        put(105, (uint16_t)(opt.colors ? 26 : 20));
        put(107, (uint32_t)opt.vertices);
        for (int k = 0; k < 3; k++) put(131 + 8 * k, 0.001), put(155 + 8 * k, las_offset(opt, k));
        // The bounds of the points as stored: millimetres about the offset.
        const double low[3] = {lo.x, lo.y, lo.z}, high[3] = {hi.x, hi.y, hi.z};
        for (int k = 0; k < 3; k++) {
            double off = las_offset(opt, k);
            put(179 + 16 * k, (double)las_int(high[k], off) * 0.001 + off);
            put(187 + 16 * k, (double)las_int(low[k], off) * 0.001 + off);
        }
        o.flush();
        memcpy(o.buf.data(), h, sizeof h);
        o.n = sizeof h;
    }
}

} // namespace cavegen

// Writes the cave to `f` as OFF text ("OFF", "COFF", "NOFF" or "NCOFF" as the
// options ask), or as PLY, LAS (always a point cloud, 1.2, millimetre
// integers) or XYZ text (a point cloud; the columns of the OFF vertex
// lines). Returns false when writing failed.
inline bool cavegen_write(const cavegen_opts &opt, FILE *f)
{
    using namespace cavegen;
    Rng rng{opt.seed};
    std::vector<Passage> ps = plan(opt, rng);
    uint64_t faces = opt.mesh ? face_count(ps) : 0;
    Out o{f};
    if (opt.format == CAVEGEN_XYZ || opt.format == CAVEGEN_LAS) faces = 0;
    // Every point, the same ones each time from the state after the plan.
    auto each_point = [&](Rng r, auto fn) {
        uint64_t written = 0;
        each_wall_vertex(opt, ps, r, [&](const Point &pt) {
            fn(pt);
            written++;
        });
        // Loose points at the far end of the main passage make up the count.
        const Passage &last = ps[0];
        Walker w(&last);
        w.advance_to(last.length);
        for (; written < opt.vertices; written++) fn(wall_point(last, w, last.length, r.range(0, 6.283185307179586)));
    };
    Vec lo = {INFINITY, INFINITY, INFINITY}, hi = {-INFINITY, -INFINITY, -INFINITY};
    if (opt.format == CAVEGEN_LAS)
        each_point(rng, [&](const Point &pt) {
            Vec p = placed(opt, pt.pos);
            lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
            hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
        });
    write_header(o, opt, faces, lo, hi);
    each_point(rng, [&](const Point &pt) { write_vertex(o, opt, pt); });

    if (faces) each_face(opt, ps, [&](uint64_t a, uint64_t b, uint64_t c) {
        o.room();
        if (opt.format == CAVEGEN_PLY_BINARY) {
            o.bin((uint8_t)3), o.bin((int32_t)a), o.bin((int32_t)b), o.bin((int32_t)c);
            return;
        }
        o.text("3 "), o.integer(a), o.ch(' '), o.integer(b), o.ch(' '), o.integer(c), o.ch('\n');
    });
    o.flush();
    return o.ok && fflush(f) == 0;
}

namespace cavegen {

// A survey station: where it stands along its passage, and its position.
struct Station {
    double s;
    Vec c;
};

// The stations of a passage: at its start, about every five metres along it
// and at `also` (where side passages branch off), each walked to from the
// passage's start so that a branch's first station is exactly where the
// branch begins.
inline std::vector<Station> survey_stations(const Passage &p, std::vector<double> also)
{
    const int legs = std::max(1, (int)std::ceil(p.length / 5.0));
    std::vector<double> at = also;
    for (int i = 0; i <= legs; i++) {
        double s = p.length * i / legs;
        bool near = false;
        for (double a : also) near = near || std::fabs(a - s) < 1.0;
        if (!near) at.push_back(s);
    }
    std::sort(at.begin(), at.end());
    std::vector<Station> st;
    for (double s : at) {
        Walker w(&p);
        w.advance_to(s);
        st.push_back({s, w.c});
    }
    return st;
}

inline void svx_number(Out &o, double v, int decimals)
{
    o.room();
    o.n = (size_t)(std::to_chars(o.buf.data() + o.n, o.buf.data() + o.buf.size(), v, std::chars_format::fixed, decimals)
                       .ptr -
                   o.buf.data());
}

inline void svx_name(Out &o, size_t passage, size_t k)
{
    o.text(passage ? "side" : "main");
    if (passage) o.integer(passage);
    o.ch('.'), o.integer(k);
}

// One leg as a caver reads it: tape in metres, compass in degrees east of
// north, clino in degrees up (y-up frame: north +X, up +Y, east +Z).
inline void svx_leg(Out &o, const Vec &a, const Vec &b)
{
    const double dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
    const double flat = sqrt(dx * dx + dz * dz), deg = 180.0 / 3.141592653589793;
    double compass = atan2(dz, dx) * deg;
    if (compass < 0) compass += 360.0;
    o.ch(' '), svx_number(o, sqrt(flat * flat + dy * dy), 3);
    o.ch(' '), svx_number(o, compass, 3);
    o.ch(' '), svx_number(o, atan2(dy, flat) * deg, 3);
    o.ch('\n');
}

} // namespace cavegen

// Writes the survey of the cave's passages as Survex source: a station about
// every five metres along each passage's centre line, legs between them as
// tape, compass and clino readings, the passage's size at each station as
// left, right, up and down, and the main passage's first station fixed where
// the scan has it (x east, y north, z up, in survey coordinates when the
// options place the cave there) and marked as the entrance. Stations are
// main.K along the main passage and sideB.K along side passage B, whose
// first leg starts at the main passage station it branches from. Returns
// false when writing failed.
inline bool cavegen_write_svx(const cavegen_opts &opt, FILE *f)
{
    using namespace cavegen;
    Rng rng{opt.seed};
    std::vector<Passage> ps = plan(opt, rng);
    std::vector<double> branches;
    for (size_t b = 1; b < ps.size(); b++) branches.push_back(ps[0].length * (double)b / 6.0);
    Out o{f};
    o.text("; The survey of the cave cavegen writes with seed "), o.integer(opt.seed), o.text(".\n");
    o.text("*begin cavegen\n*title \"cavegen seed "), o.integer(opt.seed), o.text("\"\n");
    cavegen_opts zup = opt;
    zup.zup = true;
    const Vec fix = placed(zup, ps[0].start);
    o.text("*fix main.0");
    for (double c : {fix.x, fix.y, fix.z}) o.ch(' '), svx_number(o, c, 3);
    o.text("\n*entrance main.0\n");
    std::vector<Station> main = survey_stations(ps[0], branches);
    for (size_t b = 0; b < ps.size(); b++) {
        const std::vector<Station> st = b ? survey_stations(ps[b], {}) : main;
        // A side passage's first station is the main passage's where it branches.
        size_t from = 0;
        while (b && from < main.size() && main[from].s != branches[b - 1]) from++;
        o.text("\n*data normal from to tape compass clino\n");
        for (size_t k = 0; k + 1 < st.size(); k++) {
            if (b && k == 0)
                svx_name(o, 0, from);
            else
                svx_name(o, b, k);
            o.ch(' '), svx_name(o, b, k + 1);
            svx_leg(o, st[k].c, st[k + 1].c);
        }
        o.text("\n*data passage station left right up down\n");
        for (size_t k = b ? 1 : 0; k < st.size(); k++) {
            const Passage &p = ps[b];
            svx_name(o, b, k);
            for (double d : {p.width_at(st[k].s), p.width_at(st[k].s), p.height_at(st[k].s), 0.7 * p.height_at(st[k].s)})
                o.ch(' '), svx_number(o, d, 2);
            o.ch('\n');
        }
    }
    o.text("*end cavegen\n");
    o.flush();
    return o.ok && fflush(f) == 0;
}
