// Plane fitting on a large selection. The fit decomposes the n x 3 matrix of
// centred marked vertices, so its cost must stay linear in n and close to a
// few passes over the vertices.
//
//   BM_SumMarked   baseline: one pass over the marked bits summing x, y, z,
//                  the least any fit has to read
//   BM_Svd         the row-pointer decomposition of the centred n x 3 matrix
//                  alone (the matrix is refilled outside the timing)
//   BM_FitPlane    af_fit_plane on the model, end to end
//
// The model is a noisy, gently dipping slab of n points, all marked. Compare
// the medians with each other; they share the process.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/orkal.h"
#include "geom/affine.h"
#include "geom/svd.h"

namespace
{

void make_slab(rk_model &m, uint32_t n)
{
    free(m.v);
    free(m.mv);
    m.nv = n;
    m.v = (rk_vertex *)calloc(n, sizeof(rk_vertex));
    m.mv = (unsigned char *)malloc(rk_bitset_bytes(n));
    memset(m.mv, 0xff, rk_bitset_bytes(n));
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> u(-50, 50), h(-0.05f, 0.05f);
    for (uint32_t i = 0; i < n; i++) {
        float a = u(rng), b = u(rng);
        m.v[i].x = 1000 + a;
        m.v[i].y = 200 + 0.3f * a - 0.2f * b + h(rng);
        m.v[i].z = -500 + b;
    }
    for (int i = 0; i < 16; i++)
        m.modelview[i] = i % 5 == 0;
}

rk_model &slab(uint32_t n)
{
    static uint32_t made = 0;
    rk_model &m = state.models[0];
    if (made != n) {
        // Once only: clearing the state again would lose the earlier slab's arrays.
        if (!made) orkal_init(&state);
        make_slab(m, n);
        made = n;
    }
    return m;
}

void BM_SumMarked(benchmark::State &bs)
{
    rk_model &m = slab((uint32_t)bs.range(0));
    for (auto _ : bs) {
        double s[3] = {0, 0, 0};
        uint64_t count = 0;
        for (uint32_t i = 0; i < m.nv; i++)
            if (rk_bit(m.mv, i)) s[0] += m.v[i].x, s[1] += m.v[i].y, s[2] += m.v[i].z, count++;
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(count);
    }
    bs.SetItemsProcessed(bs.iterations() * bs.range(0));
}

void BM_Svd(benchmark::State &bs)
{
    rk_model &m = slab((uint32_t)bs.range(0));
    int n = (int)m.nv;
    float **a = dsvd_allocmatrix(n, 3), **v = dsvd_allocmatrix(3, 3);
    float w[3];
    for (auto _ : bs) {
        bs.PauseTiming();
        for (int i = 0; i < n; i++)
            a[i][0] = m.v[i].x - 1000, a[i][1] = m.v[i].y - 200, a[i][2] = m.v[i].z + 500;
        bs.ResumeTiming();
        dsvd_anysize(n, 3, a, w, v);
    }
    free(a);
    free(v);
    bs.SetItemsProcessed(bs.iterations() * bs.range(0));
}

void BM_FitPlane(benchmark::State &bs)
{
    slab((uint32_t)bs.range(0));
    for (auto _ : bs)
        if (!af_fit_plane(&state, 0)) bs.SkipWithError(state.errorText);
    bs.SetItemsProcessed(bs.iterations() * bs.range(0));
    bs.counters["dip"] = state.models[0].planeDip;
}

} // namespace

BENCHMARK(BM_SumMarked)
    ->Arg(1 << 20)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_Svd)->Arg(1000000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_FitPlane)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

BENCHMARK_MAIN();
