// What the PLY, LAS and point-text fuzz targets share: each input is loaded
// from memory with one reader and, through a memory file, by off_load as a
// user's file would be; both must agree, a failure must leave no arrays and
// a success a sound model. A loaded model saved as PLY must load back the
// same.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/orkal.h"
#include "fuzz_memfile.h"
#include "model/offloader.h"
#include "base/orkal_shift.h"
#include "model/offloader_formats.h"

struct fuzz_outcome {
    int ok;
    char error[256];
    rk_model m;
};

[[noreturn]] inline void fuzz_fail(const char *what, const fuzz_outcome &o)
{
    fprintf(stderr, "%s: \"%s\"\n", what, o.error);
    abort();
}

inline void fuzz_check_model(const fuzz_outcome &o)
{
    if (!o.ok) {
        if (o.m.v || o.m.t || o.m.mv || o.m.dv || (o.m.flags & MODEL_LOADED)) fuzz_fail("failed load kept arrays", o);
        return;
    }
    for (uint32_t i = 0; i < o.m.nf; i++)
        for (uint32_t k : o.m.t[i].idx)
            if (k >= o.m.nv) fuzz_fail("index out of range", o);
    for (size_t j = 0; j < rk_bitset_bytes(o.m.nv); j++)
        if (o.m.mv[j] || o.m.dv[j]) fuzz_fail("vertex sets not clear", o);
}

// Field by field, every NaN alike and -0 as 0 (the shift is added back as
// +0); the record's padding does not count.
inline bool fuzz_same_vertex(const rk_vertex &a, const rk_vertex &b)
{
    const float *p = &a.x, *q = &b.x;
    for (int k = 0; k < 6; k++)
        if (!(p[k] == q[k] || (p[k] != p[k] && q[k] != q[k]))) return false;
    return a.r == b.r && a.g == b.g && a.b == b.b;
}

// Models about different origins (a model read again about a better one
// keeps its floats about it, the PLY it saves is read about the first point)
// agree on each position in the file's coordinates to the larger of their
// floats' errors, and exactly on the rest; a model without colours gets the
// ramp from its heights, which then agree only as far as those do.
inline bool fuzz_same_placed_vertex(const rk_model &a, const rk_model &b, uint32_t i)
{
    double pa[3], pb[3];
    orkal_model_to_file(&a, &a.v[i].x, pa);
    orkal_model_to_file(&b, &b.v[i].x, pb);
    for (int k = 0; k < 3; k++) {
        // The stored axis that holds the file's axis k in each.
        float sa = (&a.v[i].x)[orkal_stored_axes(a.frame.upZ)[k]], sb = (&b.v[i].x)[orkal_stored_axes(b.frame.upZ)[k]];
        double err = std::max(orkal_float_error(std::fabs(sa)), orkal_float_error(std::fabs(sb)));
        if (!(std::fabs(pa[k] - pb[k]) <= 2 * err || (pa[k] != pa[k] && pb[k] != pb[k]) || pa[k] == pb[k])) return false;
    }
    float na[3] = {a.v[i].nx, a.v[i].ny, a.v[i].nz}, nb[3] = {b.v[i].nx, b.v[i].ny, b.v[i].nz};
    if (a.frame.upZ) orkal_scene_to_zup(na);
    if (b.frame.upZ) orkal_scene_to_zup(nb);
    for (int k = 0; k < 3; k++)
        if (!(na[k] == nb[k] || (na[k] != na[k] && nb[k] != nb[k]))) return false;
    return !(a.flags & MODEL_COLORS) || (a.v[i].r == b.v[i].r && a.v[i].g == b.v[i].g && a.v[i].b == b.v[i].b);
}

inline bool fuzz_same_model(const rk_model &a, const rk_model &b)
{
    if (a.flags != b.flags || a.nv != b.nv || a.nf != b.nf || a.frame.upZ != b.frame.upZ) return false;
    bool sameOrigin = !memcmp(a.frame.origin, b.frame.origin, sizeof a.frame.origin);
    for (uint32_t i = 0; i < a.nv; i++)
        if (sameOrigin ? !fuzz_same_vertex(a.v[i], b.v[i]) : !fuzz_same_placed_vertex(a, b, i)) return false;
    return !memcmp(a.t, b.t, sizeof(rk_triangle) * a.nf);
}

inline bool fuzz_finite_positions(const rk_model &m)
{
    for (uint32_t i = 0; i < m.nv; i++)
        if (!std::isfinite(m.v[i].x) || !std::isfinite(m.v[i].y) || !std::isfinite(m.v[i].z)) return false;
    return true;
}

inline void fuzz_load_memory(rk_state *st, fuzz_outcome &o, int kind, const char *name, const uint8_t *data, size_t size)
{
    orkal_init(st);
    o.m = rk_model{};
    o.m.filename = const_cast<char *>(name);
    o.ok = off_load_format_memory(st, &o.m, kind, data, size);
    snprintf(o.error, sizeof o.error, "%s", o.ok ? "" : st->errorText);
    fuzz_check_model(o);
}

// Saves a loaded model as PLY in a scratch folder and loads it back in the
// same state: the same model, in its own frame (the PLY says which).
inline void fuzz_round_trip(rk_state *st, fuzz_outcome &o)
{
    static std::string dir;
    if (dir.empty()) {
        // In memory where the system has it: saving syncs the file to disk.
        char shm[] = "/dev/shm/orkal-fuzz-XXXXXX", tmp[] = "/tmp/orkal-fuzz-XXXXXX";
        const char *made = mkdtemp(shm);
        if (!made && !(made = mkdtemp(tmp))) abort();
        dir = made;
    }
    std::string path = dir + "/m.ply";
    if (!off_save(st, &o.m, path.c_str())) fuzz_fail("save failed", o);
    fuzz_outcome back{};
    back.m.filename = const_cast<char *>(path.c_str());
    back.ok = off_load(st, &back.m);
    snprintf(back.error, sizeof back.error, "%s", back.ok ? "" : st->errorText);
    unlink(path.c_str());
    // A position that is not finite is saved as it is, and the PLY reader
    // refuses it; of the readers, only LAS (integers scaled and offset,
    // unchecked) can store one.
    if (!fuzz_finite_positions(o.m)) {
        if (back.ok) fuzz_fail("saved PLY with a position not finite loads", back);
        return;
    }
    if (!back.ok) fuzz_fail("saved PLY does not load", back);
    // Models without colours get the ramp, recomputed alike from the same heights.
    if (!fuzz_same_model(o.m, back.m)) {
        fprintf(stderr, "flags %x/%x nv %u/%u nf %u/%u\n", o.m.flags, back.m.flags, o.m.nv, back.m.nv, o.m.nf, back.m.nf);
        for (uint32_t i = 0; i < o.m.nv && i < back.m.nv; i++)
            if (!fuzz_same_vertex(o.m.v[i], back.m.v[i]))
                fprintf(stderr, "v%u %g %g %g %d %d %d %g / %g %g %g %d %d %d %g\n", i, o.m.v[i].x, o.m.v[i].y, o.m.v[i].z,
                        o.m.v[i].r, o.m.v[i].g, o.m.v[i].b, o.m.v[i].nx, back.m.v[i].x, back.m.v[i].y, back.m.v[i].z,
                        back.m.v[i].r, back.m.v[i].g, back.m.v[i].b, back.m.v[i].nx);
        fuzz_fail("saved PLY loads as another model", o);
    }
    off_unload(st, &back.m);
}

// The whole check for one input of a format found by content.
inline void fuzz_format_input(int kind, const char *name, const uint8_t *data, size_t size)
{
    static rk_state st;
    static fuzz_outcome mem, file;
    fuzz_load_memory(&st, mem, kind, name, data, size);
    if (off_format_of_bytes((const char *)data, size, "") == kind) {
        // The same bytes as a file: off_load finds the reader itself.
        rk_state fst;
        orkal_init(&fst);
        fuzz_memfile f;
        fuzz_memfile_open(&f, data, size);
        file.m = rk_model{};
        file.m.filename = f.path;
        file.ok = off_load(&fst, &file.m);
        snprintf(file.error, sizeof file.error, "%s", file.ok ? "" : fst.errorText);
        fuzz_check_model(file);
        if (file.ok != mem.ok || (mem.ok && !fuzz_same_model(mem.m, file.m))) fuzz_fail("file and memory differ", mem);
        off_unload(&fst, &file.m);
        fuzz_memfile_close(&f);
    }
    if (mem.ok) fuzz_round_trip(&st, mem);
    off_unload(&st, &mem.m);
}
