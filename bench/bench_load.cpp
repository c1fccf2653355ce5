// Loading speed: off_load against a plain reader that takes the file line by
// line with fgets and converts with strtof/strtol, both in this process, on
// three generated caves (made in $ORKAL_BENCH_DIR, default /tmp, if missing):
//   cloud10m   10,000,000-vertex "OFF" point cloud
//   ccloud1m    1,000,000-vertex "COFF" point cloud
//   mesh10m    10,000,000-vertex "OFF" mesh with about 20,000,000 triangles
// After the Google Benchmark table it prints, per file, the medians as MB/s,
// vertices/s and the speed-up over the line-by-line reader.
//
//   bench_load --load-only FILE [THREADS]   loads FILE once and reports the arrays and
//       the peak resident memory of the process
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../tools/cavegen.h"
#include "bench_common.h"
#include "base/orkal.h"
#include "model/offloader.h"

namespace {

struct BenchFile {
    const char *name;
    cavegen_opts opt;
    std::string path;
    double bytes = 0;
    double vertices = 0;
};

BenchFile kFiles[] = {
    {"cloud10m", {1, 10000000, false, false, false}, {}},
    {"ccloud1m", {2, 1000000, false, true, false}, {}},
    {"mesh10m", {3, 10000000, true, false, false}, {}},
};

bool prepare(BenchFile &f)
{
    f.path = bench_path(std::string(f.name) + ".off");
    if (!bench_generate(f.path, [&f](FILE *out) { return cavegen_write(f.opt, out); })) return false;
    f.bytes = bench_file_size(f.path);
    f.vertices = f.opt.vertices;
    return true;
}

// The reader users have today: fgets into a 512-byte line, strtof and strtol.
bool load_line_by_line(const char *path, rk_model *m)
{
    FILE *f = fopen(path, "r");
    if (!f) return false;
    char line[512], *s, *e;
    bool ok = fgets(line, sizeof line, f) != nullptr;
    bool colors = ok && !strncmp(line, "COFF", 4);
    int nv = 0, nf = 0;
    ok = ok && fgets(line, sizeof line, f) && sscanf(line, "%d %d", &nv, &nf) == 2;
    if (ok) {
        m->nv = nv, m->nf = nf;
        m->v = (rk_vertex *)malloc(sizeof(rk_vertex) * nv);
        m->t = (rk_triangle *)malloc(sizeof(rk_triangle) * nf);
    }
    for (int i = 0; ok && i < nv; i++) {
        ok = fgets(line, sizeof line, f) != nullptr;
        s = line;
        rk_vertex &v = m->v[i];
        v.x = strtof(s, &e), s = e;
        v.y = strtof(s, &e), s = e;
        v.z = strtof(s, &e), s = e;
        if (colors) {
            v.r = (uint8_t)strtol(s, &e, 0), s = e;
            v.g = (uint8_t)strtol(s, &e, 0), s = e;
            v.b = (uint8_t)strtol(s, &e, 0), s = e;
        }
    }
    for (int i = 0; ok && i < nf; i++) {
        ok = fgets(line, sizeof line, f) != nullptr;
        s = line;
        ok = ok && strtol(s, &e, 0) == 3;
        for (uint32_t &x : m->t[i].idx) s = e, x = (uint32_t)strtol(s, &e, 0);
    }
    fclose(f);
    return ok;
}

void release(rk_model *m)
{
    free(m->v), free(m->t), free(m->mv), free(m->dv);
    m->v = nullptr, m->t = nullptr, m->mv = m->dv = nullptr;
}

void BM_off_load(benchmark::State &bs, BenchFile *f)
{
    for (auto _ : bs) {
        rk_model m = {};
        m.filename = const_cast<char *>(f->path.c_str());
        if (!off_load(&state, &m)) bs.SkipWithError(state.errorText);
        benchmark::DoNotOptimize(m.v);
        off_unload(&state, &m);
    }
    bs.SetBytesProcessed((int64_t)(f->bytes * bs.iterations()));
    bs.SetItemsProcessed((int64_t)(f->vertices * bs.iterations()));
}

void BM_line_by_line(benchmark::State &bs, BenchFile *f)
{
    for (auto _ : bs) {
        rk_model m = {};
        if (!load_line_by_line(f->path.c_str(), &m)) bs.SkipWithError("line-by-line load failed");
        benchmark::DoNotOptimize(m.v);
        release(&m);
    }
    bs.SetBytesProcessed((int64_t)(f->bytes * bs.iterations()));
    bs.SetItemsProcessed((int64_t)(f->vertices * bs.iterations()));
}

int load_only(const char *path, int threads)
{
    orkal_init(&state);
    state.tuning.loadThreads = threads;
    rk_model m = {};
    m.filename = const_cast<char *>(path);
    auto t0 = std::chrono::steady_clock::now();
    if (!off_load(&state, &m)) {
        fprintf(stderr, "%s\n", state.errorText);
        return 1;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double arrays = (double)sizeof(rk_vertex) * m.nv + (double)sizeof(rk_triangle) * m.nf + 2.0 * (m.nv / 8 + 1);
    printf("%s: %u vertices, %u triangles in %.3f s\n", path, m.nv, m.nf, s);
    bench_report_peak(arrays);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && !strcmp(argv[1], "--load-only")) return load_only(argv[2], argc > 3 ? atoi(argv[3]) : 2);
    benchmark::Initialize(&argc, argv);
    orkal_init(&state);
    for (BenchFile &f : kFiles) {
        if (!prepare(f)) {
            fprintf(stderr, "cannot create %s\n", f.path.c_str());
            return 1;
        }
        benchmark::RegisterBenchmark((std::string("off_load/") + f.name).c_str(), BM_off_load, &f)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly();
        benchmark::RegisterBenchmark((std::string("line_by_line/") + f.name).c_str(), BM_line_by_line, &f)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly();
    }
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\n%-10s %10s %14s %12s %9s\n", "file", "MB/s", "vertices/s", "baseline MB/s", "speed-up");
    for (const BenchFile &f : kFiles) {
        auto a = reporter.median.find(std::string("off_load/") + f.name);
        auto b = reporter.median.find(std::string("line_by_line/") + f.name);
        if (a == reporter.median.end() || b == reporter.median.end()) continue;
        printf("%-10s %10.0f %14.3g %12.0f %8.1fx\n", f.name, f.bytes / 1e6 / a->second, f.vertices / a->second,
               f.bytes / 1e6 / b->second, b->second / a->second);
    }
    return 0;
}
