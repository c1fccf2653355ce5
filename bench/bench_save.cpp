// Saving a cleaned scan of 10 million points as LAS, against saving the same
// model as binary PLY in the same run: the LAS save copies each surviving
// record from its source file, so it reads as much as it writes, and should
// stay within twice the PLY save. A plain LAS save (from a model without a
// LAS source) is measured too. The files go to a memory-backed folder when
// there is one, so that the disk does not decide the ratio.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/orkal.h"
#include "bench_common.h"
#include "model/offloader.h"

namespace {

constexpr uint32_t POINTS = 10000000;

// A LAS 1.2 file of point format 3 (GPS time and colours), survey
// coordinates in millimetres, written in blocks.
bool write_las(FILE *f)
{
    char h[227] = {};
    memcpy(h, "LASF", 4);
    h[24] = 1, h[25] = 2;
    auto at = [&](size_t off, auto v) { memcpy(h + off, &v, sizeof v); };
    at(94, (uint16_t)227);
    at(96, (uint32_t)227);
    h[104] = 3;
    at(105, (uint16_t)34);
    at(107, POINTS);
    at(111, POINTS);
    const double scale = 0.001, offset[3] = {500000, 4100000, 200};
    for (int k = 0; k < 3; k++) at(131 + 8 * k, scale), at(155 + 8 * k, offset[k]);
    for (int k = 0; k < 3; k++) at(179 + 16 * k, offset[k] + 250.0), at(187 + 16 * k, offset[k] - 250.0);
    if (fwrite(h, 1, sizeof h, f) != sizeof h) return false;
    std::mt19937 rng(1);
    std::vector<char> block(34 * 65536);
    for (uint32_t i = 0; i < POINTS; i += 65536) {
        uint32_t n = std::min<uint32_t>(65536, POINTS - i);
        for (uint32_t r = 0; r < n; r++) {
            char *p = block.data() + 34 * r;
            for (int k = 0; k < 3; k++) {
                int32_t v = (int32_t)(rng() % 500000) - 250000;
                memcpy(p + 4 * k, &v, 4);
            }
            uint32_t x = rng();
            memcpy(p + 12, &x, 4);
            p[14] = 0x09;
            double t = i + r;
            memcpy(p + 20, &t, 8);
            uint16_t c[3] = {(uint16_t)rng(), (uint16_t)rng(), (uint16_t)rng()};
            memcpy(p + 28, c, 6);
        }
        if (fwrite(block.data(), 34, n, f) != n) return false;
    }
    return true;
}

std::string scratch(const char *ext)
{
    struct stat st;
    const char *dir = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/orkal-bench-save-" + std::to_string(getpid()) + ext;
}

void save_as(benchmark::State &s, const char *ext, bool plain)
{
    rk_model *m = &state.models[0];
    std::string path = scratch(ext);
    for (auto _ : s)
        if (!off_save_as(&state, m, path.c_str(), plain)) s.SkipWithError(state.errorText);
    s.counters["MB"] = bench_file_size(path) / 1e6;
    unlink(path.c_str());
    s.SetItemsProcessed(s.iterations() * m->nv);
}

void BM_SavePly(benchmark::State &s) { save_as(s, ".ply", false); }
void BM_SaveLas(benchmark::State &s) { save_as(s, ".las", false); }
void BM_SaveLasPlain(benchmark::State &s) { save_as(s, ".las", true); }

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    orkal_init(&state);
    std::string source = bench_path("save10m.las");
    if (!bench_generate(source, write_las)) {
        fprintf(stderr, "cannot create %s\n", source.c_str());
        return 1;
    }
    rk_model *m = &state.models[0];
    m->filename = strdup(source.c_str());
    if (!off_load(&state, m)) {
        fprintf(stderr, "%s\n", state.errorText);
        return 1;
    }
    state.modelsLoaded = 1;
    for (uint32_t i = 0; i < m->nv; i += 100) rk_bit_set(m->dv, i);  // a cleaning: one point in a hundred
    for (auto *fn : {BM_SavePly, BM_SaveLas, BM_SaveLasPlain}) {
        const char *name = fn == BM_SavePly ? "SavePly" : fn == BM_SaveLas ? "SaveLas" : "SaveLasPlain";
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly();
    }
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double ply = reporter.of("SavePly");
    printf("\n%-14s %10s %12s\n", "save", "median ms", "vs PLY");
    for (const char *name : {"SavePly", "SaveLas", "SaveLasPlain"})
        printf("%-14s %10.0f %11.2fx\n", name, reporter.of(name) * 1e3, reporter.of(name) / ply);
    return 0;
}
