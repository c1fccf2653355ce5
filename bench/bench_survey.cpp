// A survey of 100,000 legs: reading it from memory against reading the same
// positions as an OFF point list (the baseline, in the same process), and
// what a frame adds for its stations (crosses and names thinned per pane).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "base/orkal.h"
#include "model/offloader.h"
#include "model/offloader_formats.h"
#include "view/render_survey.h"

namespace
{

constexpr int LEGS = 100000;

void put32(std::string &f, int32_t v)
{
    char b[4];
    memcpy(b, &v, 4);
    f.append(b, 4);
}

// A cave winding through a block of 3 km by 1.5 km by 74 m.
int32_t at(int i, int k) { return k == 0 ? (i % 1000) * 300 : k == 1 ? (i / 1000) * 150 + (i % 7) * 40 : -(i % 37) * 200; }

void put_at(std::string &f, int i)
{
    for (int k = 0; k < 3; k++) put32(f, at(i, k));
}

// One MOVE, LEGS legs of one survey, a station per end.
const std::string &survey_bytes()
{
    static std::string f;
    if (!f.empty()) return f;
    f = "Survex 3D Image File\nv8\nbench\n?\n";
    f.push_back('\0');
    f.push_back('\x0f');
    put_at(f, 0);
    f.push_back('\0');
    f.append("\x40\x04" "cave");
    put_at(f, 1);
    for (int i = 2; i <= LEGS; i++) {
        f.push_back('\x60');
        put_at(f, i);
    }
    std::string last = "cave";
    for (int i = 0; i <= LEGS; i++) {
        std::string name = "cave.s" + std::to_string(i);
        f.push_back('\x82');
        f.push_back('\0');
        f.push_back((char)last.size());
        f.push_back((char)name.size());
        f.append(name);
        put_at(f, i);
        last = name;
    }
    f.push_back('\0');
    return f;
}

const std::string &off_bytes()
{
    static std::string f;
    if (!f.empty()) return f;
    f = "OFF\n" + std::to_string(LEGS + 1) + " 0 0\n";
    for (int i = 0; i <= LEGS; i++)
        f += std::to_string(at(i, 1) / 100.0) + " " + std::to_string(at(i, 2) / 100.0) + " " +
             std::to_string(at(i, 0) / 100.0) + "\n";
    return f;
}

void BM_LoadOffBaseline(benchmark::State &s)
{
    const std::string &f = off_bytes();
    for (auto _ : s) {
        orkal_init(&state);
        state.models[0].filename = strdup("bench.off");
        if (!off_load_memory(&state, &state.models[0], f.data(), f.size())) s.SkipWithError(state.errorText);
        off_unload(&state, &state.models[0]);
    }
}

void BM_LoadSurvey100kLegs(benchmark::State &s)
{
    const std::string &f = survey_bytes();
    for (auto _ : s) {
        orkal_init(&state);
        state.models[0].filename = strdup("bench.3d");
        if (!off_load_format_memory(&state, &state.models[0], OFF_FORMAT_SURVEY, f.data(), f.size()))
            s.SkipWithError(state.errorText);
        off_unload(&state, &state.models[0]);
    }
}

// The stations' share of a frame: projecting, thinning and naming them.
void BM_SurveyMarksPerFrame(benchmark::State &s)
{
    const std::string &f = survey_bytes();
    orkal_init(&state);
    state.models[0].filename = strdup("bench.3d");
    off_load_format_memory(&state, &state.models[0], OFF_FORMAT_SURVEY, f.data(), f.size());
    state.models[0].flags |= MODEL_POINTS;
    state.modelsLoaded = 1;
    state.window.winWidth = 1280, state.window.winHeight = 960;
    state.view.views[VIEW_PLAN].zoom = 200000, state.view.views[VIEW_PLAN].clip = 100000;
    rk_pane pane = {VIEW_PLAN, 0, 0, 1280, 960};
    std::vector<rk_survey_mark> marks;
    for (auto _ : s) {
        orkal_survey_marks(&state, pane, &marks);
        benchmark::DoNotOptimize(marks.data());
    }
    s.counters["marks"] = (double)marks.size();
}

}  // namespace

BENCHMARK(BM_LoadOffBaseline)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_LoadSurvey100kLegs)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SurveyMarksPerFrame)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
