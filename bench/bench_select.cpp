// Selecting and picking over 10 million points, seen in the plan.
//
// A rectangle or free-hand outline must select within 0.2 s on one core and
// a pick answer within 50 ms; both are measured against the existing radius
// mark (off_mark) of a comparable part of the same cloud, in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/orkal.h"
#include "base/orkal_math.h"
#include "geom/affine.h"
#include "model/offloader.h"
#include "view/render.h"
#include "view/render_select.h"

namespace {

constexpr uint32_t kPoints = 10000000;

// A cave-sized cloud (500 x 50 x 500 m) in slot 0, drawn as points in the
// plan from 100 m above, the whole cave in view.
rk_model *scene()
{
    static rk_model *m = nullptr;
    if (m) return m;
    orkal_init(&state);
    state.window.winWidth = 1280, state.window.winHeight = 960;
    state.view.viewMode = VIEW_PLAN;
    state.view.views[VIEW_PLAN].zoom = 260;
    state.view.views[VIEW_PLAN].clip = 200;
    state.cam.y = 100;
    m = &state.models[0];
    m->nv = kPoints;
    m->v = (rk_vertex *)malloc(sizeof(rk_vertex) * kPoints);
    m->mv = (unsigned char *)calloc(rk_bitset_bytes(kPoints), 1);
    m->dv = (unsigned char *)calloc(rk_bitset_bytes(kPoints), 1);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> pos(-250, 250), dir(-1, 1);
    for (uint32_t i = 0; i < kPoints; i++)
        m->v[i] = rk_vertex{pos(rng), pos(rng) * 0.1f, pos(rng), dir(rng), dir(rng), dir(rng), 9, 9, 9};
    for (uint32_t i = 0; i < kPoints; i += 1000) rk_bit_set(m->dv, i);
    af_gen_unit(&m->transform);
    m->flags = MODEL_LOADED | MODEL_POINTS;
    state.modelsLoaded = 1;
    // The radius mark works on the plan's own eye coordinates.
    rk_affine cam;
    orkal_camera_matrix(VIEW_PLAN, &state.cam, &cam);
    memcpy(m->modelview, cam.m, sizeof cam.m);
    return m;
}

void runs(benchmark::internal::Benchmark *b)
{
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);
}

// A 300 x 300 pixel rectangle at the middle: about 120 x 120 m, 570,000 points.
const float kBox[2][2] = {{490, 330}, {790, 630}};

void select_box(benchmark::State &s, bool through)
{
    scene();
    state.miscFlags = through ? FLAG_SELECT_THROUGH : 0;
    uint32_t counts[RK_MAX_MODELS];
    int found = 0;
    for (auto _ : s) found = orkal_select_outline(&state, {kBox, 2, true}, ORKAL_SELECT_SET, counts);
    s.counters["selected"] = found;
}

void BM_SelectBoxSeen(benchmark::State &s) { select_box(s, false); }
void BM_SelectBoxThrough(benchmark::State &s) { select_box(s, true); }
BENCHMARK(BM_SelectBoxSeen)->Apply(runs);
BENCHMARK(BM_SelectBoxThrough)->Apply(runs);

// A free-hand outline of 400 points around the same middle.
void BM_SelectLassoSeen(benchmark::State &s)
{
    scene();
    state.miscFlags = 0;
    static float star[400][2];
    for (int i = 0; i < 400; i++) {
        double a = 2 * ORKAL_PI * i / 400, r = 150 + 20 * std::sin(9 * a);
        star[i][0] = (float)(640 + r * std::cos(a)), star[i][1] = (float)(480 + r * std::sin(a));
    }
    uint32_t counts[RK_MAX_MODELS];
    int found = 0;
    for (auto _ : s) found = orkal_select_outline(&state, {star, 400, false}, ORKAL_SELECT_SET, counts);
    s.counters["selected"] = found;
}
BENCHMARK(BM_SelectLassoSeen)->Apply(runs);

void BM_Pick(benchmark::State &s)
{
    scene();
    rk_pick p{};
    for (auto _ : s)
        if (!orkal_pick_at(&state, 700, 500, &p)) s.SkipWithError(state.errorText);
    s.counters["vertex"] = p.vertex;
}
BENCHMARK(BM_Pick)->Apply(runs);

// Baseline: the radius mark of a disc of about the rectangle's area.
void BM_MarkRadius(benchmark::State &s)
{
    rk_model *m = scene();
    FILE *keep = stderr;
    stderr = fopen("/dev/null", "w");  // "Marked: %d" on every call
    int marked = 0;
    for (auto _ : s) marked = off_mark(&state, m, 68.0f, 0, 0, -100);
    fclose(stderr);
    stderr = keep;
    s.counters["selected"] = marked;
}
BENCHMARK(BM_MarkRadius)->Apply(runs);

}  // namespace

BENCHMARK_MAIN();
