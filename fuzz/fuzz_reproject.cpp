// Reprojection of small random meshes onto random cameras and photos, all
// decoded from the input: the depth map and the whole run (counts, colours,
// vertex sets, dump lines) must be the same bit for bit on one thread and on
// two or three, whatever the helping tables' budget.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "base/orkal.h"
#include "nvm/nvm.h"
#include "nvm/nvm_reproject.h"

namespace {

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "reproject: %s differs between thread counts\n", what);
    abort();
}

// A float that is usually small and exact, sometimes anything at all
// (infinities and NaN included).
float number(FuzzedDataProvider &in, float scale)
{
    // Taken for one selector value in sixteen, and also once the input has run out, since the
    // provider then returns the low end of the range. A caller that wants 0 for a missing value
    // must therefore test remaining_bytes first, as is done for cam.radial.
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) return in.ConsumeFloatingPoint<float>();
    // The scales passed in are powers of two, so these products are exact: a byte of 5 at scale
    // 0.25 gives 1.25, and the range is -32 to 31.75.
    return (float)in.ConsumeIntegral<int8_t>() * scale;
}

// The vectors own the data and `m` only points into them. Copying a Mesh copies those pointers
// too, so the copy's `m` still refers to the source's vectors until attach is called on it. The
// same holds after a vector has grown and moved.
struct Mesh {
    std::vector<rk_vertex> v;
    std::vector<rk_triangle> t;
    std::vector<unsigned char> mv, dv;
    rk_model m{};

    void attach()
    {
        m.v = v.data(), m.t = t.data(), m.nv = (uint32_t)v.size(), m.nf = (uint32_t)t.size();
        m.mv = mv.data(), m.dv = dv.data();
    }
};

struct Run {
    int ok, stale;
    char error[256];
    nvm_reproj_counts counts;
    Mesh mesh;
    std::vector<char> dump;
};

// Runs the reprojection on a private copy of the mesh, so that each run starts from the same input
// and leaves its changes in `out` for expect_same. `opts` is passed by value, so setting the dump
// stream and thread count does not reach the caller.
void run(rk_state *st, const Mesh &input, const rk_nvmcam &cam, const std::vector<unsigned char> &rgba, int w, int h,
         nvm_reproj_opts opts, int threads, Run &out)
{
    out.mesh = input;
    out.mesh.attach();
    char *text = nullptr;
    size_t length = 0;
    FILE *dump = open_memstream(&text, &length);
    if (!dump) abort();
    opts.dump = dump;
    opts.threads = threads;
    out.stale = 0;
    st->errorText[0] = 0;
    out.ok = nvm_reproject_run(st, &out.mesh.m, &cam, rgba.data(), w, h, opts, nullptr, &out.counts, &out.stale);
    snprintf(out.error, sizeof out.error, "%s", out.ok ? "" : st->errorText);
    // The stream sets `text` and `length` for good only when it is flushed or closed, so closing
    // must come before the copy. The buffer then belongs to the caller and is freed below.
    fclose(dump);
    out.dump.assign(text, text + length);
    free(text);
}

void expect_same(const Run &a, const Run &b)
{
    if (a.ok != b.ok || a.stale != b.stale || strcmp(a.error, b.error) != 0) fail("result");
    if (a.counts.visible != b.counts.visible || a.counts.tooNear != b.counts.tooNear ||
        a.counts.outside != b.counts.outside || a.counts.hidden != b.counts.hidden)
        fail("counts");
    if (a.mesh.m.flags != b.mesh.m.flags) fail("model flags");
    // Both meshes are copies of one input, so their sizes match. The empty case is kept away from
    // memcmp, as data() may then be null.
    if (!a.mesh.v.empty() && memcmp(a.mesh.v.data(), b.mesh.v.data(), a.mesh.v.size() * sizeof(rk_vertex)) != 0)
        fail("vertex");
    if (a.mesh.mv != b.mesh.mv || a.mesh.dv != b.mesh.dv) fail("vertex sets");
    if (a.dump != b.dump) fail("dump");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static rk_state st;
    orkal_init(&st);
    FuzzedDataProvider in(data, size);
    const int w = in.ConsumeIntegralInRange<int>(1, 24), h = in.ConsumeIntegralInRange<int>(1, 24);
    const uint8_t budget = in.ConsumeIntegral<uint8_t>();
    // Bytes 0 to 63 give budgets from 0 to 1008 in steps of 16; 64 and above keep the value
    // orkal_init set.
    if (budget < 64) st.tuning.reprojectBudget = budget * (size_t)16;

    rk_nvmcam cam{};
    cam.focal = number(in, 0.5f);
    for (float &c : cam.center) c = number(in, 0.25f);
    const bool rotated = in.ConsumeBool();
    // Without rotation this is the identity matrix. With it, the nine entries are independent
    // numbers and need not form a true rotation.
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) cam.rot[i][j] = rotated ? number(in, 1 / 64.0f) : i == j;

    nvm_reproj_opts opts;
    opts.flags = in.ConsumeIntegral<uint8_t>() & 0x1f;
    opts.tolerance = number(in, 0.125f);
    opts.minDepth = number(in, 0.125f);
    opts.maxDepth = number(in, 0.5f);

    Mesh mesh;
    // No triangles without vertices: the index range below ends at nv - 1, which would wrap round
    // for nv = 0.
    const int nv = in.ConsumeIntegralInRange<int>(0, 48), nf = nv ? in.ConsumeIntegralInRange<int>(0, 64) : 0;
    for (int i = 0; i < nv; i++) {
        rk_vertex v{};
        v.x = number(in, 0.25f), v.y = number(in, 0.25f), v.z = number(in, 0.25f);
        // With at most 48 vertices the red value alone tells them apart.
        v.r = (uint8_t)i, v.g = (uint8_t)(i * 7), v.b = (uint8_t)(i * 13);
        mesh.v.push_back(v);
    }
    for (int i = 0; i < nf; i++) {
        rk_triangle t;
        for (uint32_t &k : t.idx) k = in.ConsumeIntegralInRange<uint32_t>(0, (uint32_t)nv - 1);
        mesh.t.push_back(t);
    }
    mesh.mv.assign(rk_bitset_bytes((uint32_t)nv), 0);
    mesh.dv.assign(rk_bitset_bytes((uint32_t)nv), 0);
    for (unsigned char &b : mesh.dv) b = in.ConsumeIntegral<uint8_t>();
    mesh.m.flags = MODEL_LOADED | (in.ConsumeBool() ? MODEL_COLORS : 0);
    // Lens distortion last, so that older inputs keep their meaning.
    cam.radial = in.remaining_bytes() ? number(in, 1 / 64.0f) : 0;

    std::vector<unsigned char> rgba((size_t)w * h * 4);
    // A fixed pattern in which neighbouring pixels differ: pixel 0 is 0, 37, 74, 111 and pixel 1
    // starts at 148 + 1 = 149. A colour taken from the wrong pixel nearby therefore shows.
    for (size_t i = 0; i < rgba.size(); i++) rgba[i] = (unsigned char)(i * 37 + (i >> 2));
    // Only now have the vectors reached their final size, so the pointers stay valid for the calls
    // below.
    mesh.attach();

    // The depth map alone, then the whole run.
    std::vector<float> one((size_t)w * h), more((size_t)w * h);
    nvm_rasterize(&mesh.m, &cam, one.data(), w, h, 1, st.tuning.reprojectBudget);
    for (int threads : {2, 3}) {
        nvm_rasterize(&mesh.m, &cam, more.data(), w, h, threads, st.tuning.reprojectBudget);
        if (memcmp(one.data(), more.data(), one.size() * sizeof(float)) != 0) fail("depth map");
    }
    static Run a, b;
    run(&st, mesh, cam, rgba, w, h, opts, 1, a);
    run(&st, mesh, cam, rgba, w, h, opts, 2, b);
    expect_same(a, b);
    return 0;
}
