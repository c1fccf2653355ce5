// Synthetic reconstructions of generated caves: what a structure-from-motion
// tool would make of a walk with a camera through a cave of tools/cavegen.h.
//
// The cave is a coloured mesh. Cameras stand on the main passage's
// centreline a couple of metres apart, each looking along the passage with a
// little yaw and pitch of its own. Each camera's photo is rendered by a small
// software rasteriser: triangles clipped at a near plane, flat rock colour lit
// by a lamp at the camera and darker with distance, behind a z-buffer. The
// same z-buffer decides which mesh vertices a camera sees: in front of it,
// inside the image and not hidden by a nearer wall. Every vertex seen by at
// least `minViews` cameras becomes a point, with one measurement per camera
// that sees it, in pixels from the image centre (the classic NVM form, x to
// the right, y down).
//
// For FILE = dir/name.nvm it writes FILE, the mesh as dir/name.off and the
// photos as dir/name-0000.jpg and on (JPEG), which FILE names relative to its
// own folder. Poses are used as the NVM loader will read them back (the
// quaternion and centre as written, six decimals), so measurements reproject
// from the file to well within a pixel.
//
// Header-only so that the tool, the benchmarks and the tests share it.
#pragma once

#include <jpeglib.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <string>
#include <vector>

#include "nvmgen.h"

struct nvmgen_cave_opts {
    uint64_t seed = 1;
    uint32_t vertices = 50000;  // of the cave mesh
    uint32_t cameras = 12;
    uint32_t width = 640, height = 480;  // photo size, pixels
    double focal = 0;                    // pixels; 0 means 0.75 * width
    double spacing = 2;                  // metres between cameras along the passage
    uint32_t minViews = 2;               // cameras that must see a vertex for it to become a point
    int quality = 90;                    // JPEG quality
};

namespace nvmgen {

struct Mesh {
    std::vector<float> v;           // 3 per vertex
    std::vector<unsigned char> rgb;  // 3 per vertex
    std::vector<uint32_t> t;        // 3 per triangle
};

// Reads the COFF mesh text cavegen_write produced.
inline bool parse_coff(const char *s, Mesh &m)
{
    char *e;
    if (strncmp(s, "COFF\n", 5)) return false;
    s += 5;
    unsigned long nv = strtoul(s, &e, 10), nf = strtoul(e, &e, 10);
    strtoul(e, &e, 10);
    m.v.resize(nv * 3), m.rgb.resize(nv * 3), m.t.resize(nf * 3);
    for (unsigned long i = 0; i < nv; i++) {
        for (int k = 0; k < 3; k++) m.v[i * 3 + k] = strtof(e, &e);
        for (int k = 0; k < 3; k++) m.rgb[i * 3 + k] = (unsigned char)strtoul(e, &e, 10);
    }
    for (unsigned long i = 0; i < nf; i++) {
        if (strtoul(e, &e, 10) != 3) return false;
        for (int k = 0; k < 3; k++) {
            m.t[i * 3 + k] = (uint32_t)strtoul(e, &e, 10);
            if (m.t[i * 3 + k] >= nv) return false;
        }
    }
    return true;
}

// A camera as the loader sees it: rows of rot map model to camera
// coordinates (x right, y down, z forward).
struct Camera {
    double q[4];   // w, x, y, z as written
    double r[3][3];
    double c[3];
    double focal;
};

// x as Out::real writes it and strtof reads it back.
inline double as_written(double x)
{
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf - 1, (double)(float)x, std::chars_format::fixed, 6);
    *res.ptr = 0;
    return strtof(buf, nullptr);
}

// The rotation the NVM loader builds from (w, x, y, z), unnormalised.
inline void rotation_of(const double q[4], double r[3][3])
{
    double w = q[0], x = q[1], y = q[2], z = q[3];
    r[0][0] = 1 - 2 * y * y - 2 * z * z, r[0][1] = 2 * x * y - 2 * z * w, r[0][2] = 2 * x * z + 2 * y * w;
    r[1][0] = 2 * x * y + 2 * z * w, r[1][1] = 1 - 2 * x * x - 2 * z * z, r[1][2] = 2 * y * z - 2 * x * w;
    r[2][0] = 2 * x * z - 2 * y * w, r[2][1] = 2 * y * z + 2 * x * w, r[2][2] = 1 - 2 * x * x - 2 * y * y;
}

// Cameras along the main passage, `spacing` metres apart from 10 m in (closer
// when they would not fit), on the centreline a little above the middle.
inline std::vector<Camera> place_cameras(const nvmgen_cave_opts &opt, const cavegen_opts &cave)
{
    using namespace cavegen;
    Rng rng{cave.seed};
    std::vector<Passage> ps = plan(cave, rng);
    const Passage &main = ps[0];
    Rng jitter{opt.seed ^ 0x5eed5eed5eedull};
    double spacing = std::min(opt.spacing, (main.length - 20) / std::max(opt.cameras, 1u));
    std::vector<Camera> cams;
    Walker w(&main);
    for (uint32_t k = 0; k < opt.cameras; k++) {
        double s = 10 + spacing * k;
        w.advance_to(s);
        double h = main.heading_at(s) + jitter.range(-0.3, 0.3);
        double a = atan(main.slope_at(s)) + jitter.range(-0.12, 0.12);
        double r[3][3];
        look_along({cos(h) * cos(a), sin(a), sin(h) * cos(a)}, r);
        Camera cam;
        quaternion(r, cam.q);
        for (double &x : cam.q) x = as_written(x);
        rotation_of(cam.q, cam.r);
        const Vec c = w.c + Vec{0, 0.15 * main.height_at(s), 0};
        cam.c[0] = as_written(c.x), cam.c[1] = as_written(c.y), cam.c[2] = as_written(c.z);
        cam.focal = opt.focal > 0 ? opt.focal : 0.75 * opt.width;
        cams.push_back(cam);
    }
    return cams;
}

// One camera's view of the mesh: colour and depth per pixel (0 depth where
// nothing was drawn).
struct View {
    int w, h;
    std::vector<unsigned char> rgb;
    std::vector<float> depth;
};

constexpr double NEAR = 0.05;  // metres

inline void to_camera(const Camera &c, const float *x, double p[3])
{
    const double d[3] = {x[0] - c.c[0], x[1] - c.c[1], x[2] - c.c[2]};
    for (int i = 0; i < 3; i++) p[i] = c.r[i][0] * d[0] + c.r[i][1] * d[1] + c.r[i][2] * d[2];
}

// Fills one triangle given in camera coordinates (all z >= NEAR).
inline void fill(View &v, const Camera &c, const double (*p)[3], const unsigned char rgb[3])
{
    double sx[3], sy[3], iz[3];
    for (int i = 0; i < 3; i++) {
        iz[i] = 1 / p[i][2];
        sx[i] = c.focal * p[i][0] * iz[i] + v.w / 2.0;
        sy[i] = c.focal * p[i][1] * iz[i] + v.h / 2.0;
    }
    double area = (sx[1] - sx[0]) * (sy[2] - sy[0]) - (sx[2] - sx[0]) * (sy[1] - sy[0]);
    if (area == 0 || !std::isfinite(area)) return;
    int x0 = std::max(0, (int)floor(std::min({sx[0], sx[1], sx[2]})));
    int x1 = std::min(v.w - 1, (int)ceil(std::max({sx[0], sx[1], sx[2]})));
    int y0 = std::max(0, (int)floor(std::min({sy[0], sy[1], sy[2]})));
    int y1 = std::min(v.h - 1, (int)ceil(std::max({sy[0], sy[1], sy[2]})));
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++) {
            double px = x + 0.5, py = y + 0.5, b[3];
            for (int i = 0; i < 3; i++) {
                int j = (i + 1) % 3, k = (i + 2) % 3;
                b[i] = ((sx[k] - sx[j]) * (py - sy[j]) - (sy[k] - sy[j]) * (px - sx[j])) / area;
            }
            if (b[0] < 0 || b[1] < 0 || b[2] < 0) continue;
            float z = (float)(1 / (b[0] * iz[0] + b[1] * iz[1] + b[2] * iz[2]));
            float &d = v.depth[(size_t)y * v.w + x];
            if (d != 0 && d <= z) continue;
            d = z;
            memcpy(&v.rgb[((size_t)y * v.w + x) * 3], rgb, 3);
        }
}

// Renders the mesh for camera c. Polygons are clipped at z = NEAR and drawn
// as fans; each triangle gets the mean colour of its corners, lit by a lamp
// at the camera (brighter facing it) and darker with distance.
inline View render(const Mesh &m, const Camera &c, int w, int h)
{
    View v{w, h, std::vector<unsigned char>((size_t)w * h * 3), std::vector<float>((size_t)w * h)};
    const size_t nt = m.t.size() / 3;
    for (size_t t = 0; t < nt; t++) {
        double p[3][3];
        int behind = 0;
        for (int k = 0; k < 3; k++) {
            to_camera(c, &m.v[m.t[t * 3 + k] * 3], p[k]);
            behind += p[k][2] < NEAR;
        }
        if (behind == 3) continue;
        // Face normal and centre, camera coordinates: the lamp is at the origin.
        double e1[3], e2[3], n[3], mid[3];
        for (int i = 0; i < 3; i++) e1[i] = p[1][i] - p[0][i], e2[i] = p[2][i] - p[0][i];
        n[0] = e1[1] * e2[2] - e1[2] * e2[1], n[1] = e1[2] * e2[0] - e1[0] * e2[2], n[2] = e1[0] * e2[1] - e1[1] * e2[0];
        for (int i = 0; i < 3; i++) mid[i] = (p[0][i] + p[1][i] + p[2][i]) / 3;
        double nl = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        double dl = sqrt(mid[0] * mid[0] + mid[1] * mid[1] + mid[2] * mid[2]);
        if (nl == 0 || dl == 0) continue;
        double facing = fabs(n[0] * mid[0] + n[1] * mid[1] + n[2] * mid[2]) / (nl * dl);
        double light = std::min(1.0, (0.25 + 0.75 * facing) * 1.4 / (1 + dl / 12));
        unsigned char rgb[3];
        for (int k = 0; k < 3; k++) {
            int sum = m.rgb[m.t[t * 3] * 3 + k] + m.rgb[m.t[t * 3 + 1] * 3 + k] + m.rgb[m.t[t * 3 + 2] * 3 + k];
            rgb[k] = (unsigned char)std::clamp(sum / 3.0 * light, 0.0, 255.0);
        }
        // Sutherland-Hodgman against the near plane: at most four corners.
        double poly[4][3];
        int np = 0;
        for (int k = 0; k < 3; k++) {
            const double *a = p[k], *b = p[(k + 1) % 3];
            if (a[2] >= NEAR) memcpy(poly[np++], a, sizeof poly[0]);
            if ((a[2] >= NEAR) != (b[2] >= NEAR)) {
                double f = (NEAR - a[2]) / (b[2] - a[2]);
                for (int i = 0; i < 3; i++) poly[np][i] = a[i] + f * (b[i] - a[i]);
                poly[np++][2] = NEAR;
            }
        }
        for (int k = 1; k + 1 < np; k++) {
            const double tri[3][3] = {{poly[0][0], poly[0][1], poly[0][2]},
                                      {poly[k][0], poly[k][1], poly[k][2]},
                                      {poly[k + 1][0], poly[k + 1][1], poly[k + 1][2]}};
            fill(v, c, tri, rgb);
        }
    }
    return v;
}

// Where camera c sees vertex x: 1 with the position from the image centre,
// or 0 when it is behind the camera, outside the image or hidden.
inline bool sees(const View &v, const Camera &c, const float *x, double *u, double *w)
{
    double p[3];
    to_camera(c, x, p);
    if (p[2] < NEAR) return false;
    *u = c.focal * p[0] / p[2], *w = c.focal * p[1] / p[2];
    double px = *u + v.w / 2.0, py = *w + v.h / 2.0;
    if (!(px >= 0 && px < v.w && py >= 0 && py < v.h)) return false;
    float d = v.depth[(size_t)py * v.w + (size_t)px];
    // The vertex lies on the surface drawn around it: allow for the pixel
    // centre sampling that surface a little nearer.
    return d != 0 && p[2] <= d * 1.02 + 0.02;
}

struct JpegFail {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

inline void jpeg_fail_exit(j_common_ptr c) { longjmp(((JpegFail *)c->err)->jump, 1); }

// Writes an RGB image as JPEG. False when the file cannot be written.
inline bool write_jpeg(const std::string &path, const View &v, int quality)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    jpeg_compress_struct c;
    JpegFail err;
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail_exit;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&c);
        fclose(f);
        return false;
    }
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = (JDIMENSION)v.w, c.image_height = (JDIMENSION)v.h;
    c.input_components = 3, c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<unsigned char *>(&v.rgb[(size_t)c.next_scanline * v.w * 3]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return fclose(f) == 0;
}

} // namespace nvmgen

// Writes the reconstruction FILE (path), its mesh and its photos as the top
// of this file describes. False with the reason in *why when a file cannot
// be written or no vertex is seen by enough cameras.
inline bool nvmgen_write_cave(const nvmgen_cave_opts &opt, const std::string &path, std::string *why)
{
    using namespace nvmgen;
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string stem = path.substr(dir.size());
    if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".nvm") == 0) stem.resize(stem.size() - 4);
    auto fail = [why](const std::string &file) {
        *why = "cannot write " + file + ": " + strerror(errno ? errno : EIO);
        return false;
    };

    // The mesh, kept as text for the .off file and read back as the loader
    // will read it.
    cavegen_opts cave;
    cave.seed = opt.seed, cave.vertices = opt.vertices, cave.mesh = true, cave.colors = true;
    char *text = nullptr;
    size_t size = 0;
    FILE *mem = open_memstream(&text, &size);
    bool made = mem && cavegen_write(cave, mem);
    if (mem) fclose(mem);
    Mesh mesh;
    made = made && parse_coff(text, mesh);
    const std::string offPath = dir + stem + ".off";
    FILE *off = made ? fopen(offPath.c_str(), "wb") : nullptr;
    bool wrote = off && fwrite(text, 1, size, off) == size;
    if (off && fclose(off) != 0) wrote = false;
    free(text);
    if (!made) return *why = "cannot generate the cave", false;
    if (!wrote) return fail(offPath);

    std::vector<Camera> cams = place_cameras(opt, cave);
    const size_t nv = mesh.v.size() / 3;
    struct Seen {
        uint32_t vertex, camera, feature;
        double x, y;
    };
    std::vector<Seen> seen;
    std::vector<uint32_t> views(nv);
    for (uint32_t k = 0; k < cams.size(); k++) {
        View v = render(mesh, cams[k], (int)opt.width, (int)opt.height);
        char name[32];
        snprintf(name, sizeof name, "-%04u.jpg", k);
        if (!write_jpeg(dir + stem + name, v, opt.quality)) return fail(dir + stem + name);
        uint32_t feature = 0;
        for (uint32_t i = 0; i < nv; i++) {
            double x, y;
            if (!sees(v, cams[k], &mesh.v[i * 3], &x, &y)) continue;
            seen.push_back({i, k, feature++, x, y});
            views[i]++;
        }
    }
    // Measurements grouped by vertex, cameras in order within each.
    std::stable_sort(seen.begin(), seen.end(), [](const Seen &a, const Seen &b) { return a.vertex < b.vertex; });
    uint32_t points = 0;
    for (uint32_t n : views) points += n >= opt.minViews;
    if (!points) return *why = "no vertex of the cave is seen by enough cameras", false;

    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return fail(path);
    cavegen::Out o{f};
    o.room();
    o.text("NVM_V3\n\n"), o.integer(cams.size()), o.ch('\n');
    for (uint32_t k = 0; k < cams.size(); k++) {
        const Camera &c = cams[k];
        char name[300];
        snprintf(name, sizeof name, "%s-%04u.jpg", stem.c_str(), k);
        o.room();
        o.text(name), o.ch(' '), o.real(c.focal);
        for (double q : c.q) o.ch(' '), o.real(q);
        for (double x : c.c) o.ch(' '), o.real(x);
        o.text(" 0 0\n");
    }
    o.room();
    o.text("\n"), o.integer(points), o.ch('\n');
    for (size_t a = 0; a < seen.size();) {
        size_t b = a;
        while (b < seen.size() && seen[b].vertex == seen[a].vertex) b++;
        const uint32_t i = seen[a].vertex;
        if (views[i] >= opt.minViews) {
            o.room();
            for (int k = 0; k < 3; k++) o.real(mesh.v[i * 3 + k]), o.ch(' ');
            for (int k = 0; k < 3; k++) o.integer(mesh.rgb[i * 3 + k]), o.ch(' ');
            o.integer(b - a);
            for (size_t s = a; s < b; s++) {
                o.room();
                o.ch(' '), o.integer(seen[s].camera), o.ch(' '), o.integer(seen[s].feature);
                o.ch(' '), o.real(seen[s].x), o.ch(' '), o.real(seen[s].y);
            }
            o.ch('\n');
        }
        a = b;
    }
    o.text("\n0\n");
    o.flush();
    if (fflush(f) != 0 || !o.ok) {
        fclose(f);
        return fail(path);
    }
    return fclose(f) == 0 || fail(path);
}
