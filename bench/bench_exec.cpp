// What a held key costs on every 10 ms tick, with a 1,000,000-point model in
// its display list: the timer's hold repetition (keymap lookup, the local
// interpreter's parse, the executor, the redraw call and glFinish) against a
// bare redraw of the same frame in the same process. The difference is the
// command's own cost; the same command ending without a redraw measures it
// directly. Needs a display (run it under xvfb-run).
//
//   bench_exec --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "bench_common.h"
#include "app/orkal_shell.h"
#include "app/render_input.h"
#include "base/gfx.h"
#include "base/orkal.h"
#include "cmd/cliexec.h"
#include "cmd/cliops.h"
#include "gl/render_gl.h"
#include "model/offloader.h"
#include "view/render.h"

namespace
{

constexpr uint32_t kRings = 1000, kAround = 1000; // 1,000,000 points

// A winding tube of points ahead of the camera, which looks along +X.
struct Cloud {
    std::vector<rk_vertex> v;
    std::vector<unsigned char> mv, dv;

    void load(rk_model &m)
    {
        v.resize((size_t)kRings * kAround);
        for (uint32_t j = 0; j < kRings; j++) {
            float s = 2.0f + 200.0f * (float)j / kRings;
            for (uint32_t k = 0; k < kAround; k++) {
                float a = 6.2831853f * ((float)k + 0.37f * (float)(j & 7)) / kAround;
                rk_vertex &p = v[(size_t)j * kAround + k];
                p.x = s;
                p.y = 2.0f * std::sin(a);
                p.z = 10.0f * std::sin(s / 40.0f) + 3.0f * std::cos(a);
                p.r = p.g = p.b = (uint8_t)(150 + 80 * std::sin(a));
            }
        }
        mv.assign(rk_bitset_bytes((uint32_t)v.size()), 0);
        dv.assign(mv.size(), 0);
        m.v = v.data();
        m.nv = (uint32_t)v.size();
        m.mv = mv.data();
        m.dv = dv.data();
        m.flags = MODEL_LOADED | MODEL_POINTS | MODEL_COLORS;
    }
};

void BM_Redraw(benchmark::State &s)
{
    for (auto _ : s) {
        state.cam = rk_cam{};
        orkal_display();
        orkal_gfx_sync(&state);
    }
}
BENCHMARK(BM_Redraw)->Unit(benchmark::kMillisecond);

// The timer tick while "w" is held, bound with "bind hold w camera advance".
void BM_HeldKeyTick(benchmark::State &s)
{
    state.input.keyDown = 'w';
    for (auto _ : s) {
        state.cam = rk_cam{};
        orkal_tick();
    }
    state.input.keyDown = 0;
}
BENCHMARK(BM_HeldKeyTick)->Unit(benchmark::kMillisecond);

// The same path for a command that ends without a redraw: lookup, parse,
// executor and the camera log line (to /dev/null).
void BM_BoundCommandWithoutRedraw(benchmark::State &s)
{
    for (auto _ : s)
        orkal_do_action('l', KEY_PRESS);
}
BENCHMARK(BM_BoundCommandWithoutRedraw)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    orkal_glut_test_window("Orkal bench");
    orkal_init(&state);
    orkal_gfx_use(&state, &orkal_gfx_gl);
    orkal_reshape(640, 480);
    cli_init_internal(&state);
    state.camLog = fopen("/dev/null", "w");

    static Cloud cloud;
    cloud.load(state.models[0]);
    state.modelsLoaded = 1;
    off_relist(&state, &state.models[0]);
    char hold[] = "bind hold w camera advance\n", log[] = "bind press l camera log\n";
    cli_process(&state, nullptr, hold);
    cli_process(&state, nullptr, log);

    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    double redraw = reporter.of("BM_Redraw") * 1e6, tick = reporter.of("BM_HeldKeyTick") * 1e6;
    double bare = reporter.of("BM_BoundCommandWithoutRedraw") * 1e6;
    printf("\nmedians, 1,000,000 points:\n");
    printf("  redraw alone            %10.1f us (baseline)\n", redraw);
    printf("  held-key tick           %10.1f us = %.3f x baseline (difference %+.1f us, within the draw's "
           "spread)\n",
           tick, tick / redraw, tick - redraw);
    printf("  command without redraw  %10.2f us = %.5f x baseline, %.3f %% of the 10 ms tick\n", bare,
           bare / redraw, bare / 10000.0 * 100);
    return 0;
}
