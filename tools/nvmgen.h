// Synthetic NVM reconstructions for tests, demos and benchmarks.
//
// nvmgen_write_big writes a large reconstruction of random cameras and
// points (for loading speed): every point is measured by `per` cameras.
// The camera model and quaternion helpers serve the cave reconstruction of
// tools/nvmgen.cpp, whose cameras stand in generated passages.
//
// Header-only so that the tool, the benchmarks and the tests share it.
#pragma once

#include <cmath>
#include <cstdio>

#include "cavegen.h"

struct nvmgen_big_opts {
    uint64_t seed = 7;
    uint32_t cameras = 200;
    uint32_t points = 1000000;
    uint32_t per = 6;  // measurements per point
};

namespace nvmgen {

// The quaternion (w, x, y, z) of a rotation matrix given by its rows, in the
// form the NVM loader turns back into that matrix.
inline void quaternion(const double r[3][3], double q[4])
{
    double t = r[0][0] + r[1][1] + r[2][2];
    if (t > 0) {
        double s = 0.5 / sqrt(t + 1);
        q[0] = 0.25 / s, q[1] = (r[2][1] - r[1][2]) * s, q[2] = (r[0][2] - r[2][0]) * s, q[3] = (r[1][0] - r[0][1]) * s;
    } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
        double s = 2 * sqrt(1 + r[0][0] - r[1][1] - r[2][2]);
        q[0] = (r[2][1] - r[1][2]) / s, q[1] = 0.25 * s, q[2] = (r[0][1] + r[1][0]) / s, q[3] = (r[0][2] + r[2][0]) / s;
    } else if (r[1][1] > r[2][2]) {
        double s = 2 * sqrt(1 + r[1][1] - r[0][0] - r[2][2]);
        q[0] = (r[0][2] - r[2][0]) / s, q[1] = (r[0][1] + r[1][0]) / s, q[2] = 0.25 * s, q[3] = (r[1][2] + r[2][1]) / s;
    } else {
        double s = 2 * sqrt(1 + r[2][2] - r[0][0] - r[1][1]);
        q[0] = (r[1][0] - r[0][1]) / s, q[1] = (r[0][2] + r[2][0]) / s, q[2] = (r[1][2] + r[2][1]) / s, q[3] = 0.25 * s;
    }
}

// Rows right, down, forward of a camera looking along `f` with +Y up.
inline void look_along(cavegen::Vec f, double r[3][3])
{
    double n = sqrt(f.x * f.x + f.y * f.y + f.z * f.z);
    f = (1 / n) * f;
    cavegen::Vec right = {-f.z, 0, f.x};  // f x (0, 1, 0)
    double rn = sqrt(right.x * right.x + right.z * right.z);
    right = (1 / rn) * right;
    cavegen::Vec down = {f.y * right.z - f.z * right.y, f.z * right.x - f.x * right.z, f.x * right.y - f.y * right.x};
    const cavegen::Vec rows[3] = {right, down, f};
    for (int i = 0; i < 3; i++) r[i][0] = rows[i].x, r[i][1] = rows[i].y, r[i][2] = rows[i].z;
}

inline void camera_line(cavegen::Out &o, const char *name, double focal, const double r[3][3], cavegen::Vec c)
{
    double q[4];
    quaternion(r, q);
    o.room();
    o.text(name), o.ch(' '), o.real(focal);
    for (double v : q) o.ch(' '), o.real(v);
    o.ch(' '), o.real(c.x), o.ch(' '), o.real(c.y), o.ch(' '), o.real(c.z), o.text(" 0 0\n");
}

} // namespace nvmgen

// Writes the large reconstruction to f. False when writing failed.
inline bool nvmgen_write_big(const nvmgen_big_opts &opt, FILE *f)
{
    using namespace cavegen;
    Rng rng{opt.seed};
    Out o{f};
    o.room();
    o.text("NVM_V3\n\n"), o.integer(opt.cameras), o.ch('\n');
    for (uint32_t i = 0; i < opt.cameras; i++) {
        double r[3][3];
        nvmgen::look_along({rng.range(-1, 1), rng.range(-0.3, 0.3), rng.range(-1, 1)}, r);
        char name[32];
        snprintf(name, sizeof name, "cam%04u.jpg", i);
        nvmgen::camera_line(o, name, 1500, r, {rng.range(0, 400), rng.range(50, 70), rng.range(0, 400)});
    }
    o.room();
    o.text("\n"), o.integer(opt.points), o.text("\n");
    for (uint32_t i = 0; i < opt.points; i++) {
        o.room();
        o.real(rng.range(0, 400)), o.ch(' '), o.real(rng.range(50, 70)), o.ch(' '), o.real(rng.range(0, 400));
        o.ch(' '), o.integer(rng.next() % 256), o.ch(' '), o.integer(rng.next() % 256), o.ch(' '),
            o.integer(rng.next() % 256);
        o.ch(' '), o.integer(opt.per);
        for (uint32_t k = 0; k < opt.per; k++) {
            o.ch(' '), o.integer(rng.next() % opt.cameras), o.ch(' '), o.integer(rng.next() % 20000);
            o.ch(' '), o.real(rng.range(-2000, 2000)), o.ch(' '), o.real(rng.range(-1500, 1500));
        }
        o.ch('\n');
    }
    o.flush();
    return o.ok && fflush(f) == 0;
}
