// LAZ speed, on the 10,000,000 coloured points of the loading benchmark's
// LAS file (ccloud10m.las, format 2, made in $ORKAL_BENCH_DIR if missing):
//   decode/1 thread, decode/2 cores   the file's records from LAZ in memory
//   write LAS, write LAZ              the records written as LAS, and
//                                     compressed and written as LAZ
//   off_load LAS, off_load LAZ        the model loaded from either file
// After the Google Benchmark table it prints the medians and their ratios:
// two cores over one thread, LAZ writing over LAS writing, LAZ loading over
// LAS loading, all from this one run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../tools/cavegen.h"
#include "bench_common.h"
#include "base/orkal.h"
#include "model/laz_file.h"
#include "model/offloader.h"

namespace {


std::vector<uint8_t> las, laz;
std::string las_path, laz_path;

std::vector<uint8_t> read_all(const std::string &path)
{
    std::vector<uint8_t> b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return b;
    b.resize((size_t)bench_file_size(path));
    size_t got = fread(b.data(), 1, b.size(), f);
    fclose(f);
    b.resize(got);
    return b;
}

bool write_all(const std::string &path, const std::vector<uint8_t> &b)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
    return fclose(f) == 0 && ok;
}

void BM_decode(benchmark::State &s, unsigned threads)
{
    for (auto _ : s) {
        laz_points p;
        std::string error;
        if (!laz_decode_points(laz.data(), laz.size(), "bench.laz", threads, &p, &error)) s.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(p.records.data());
    }
}

void BM_write_las(benchmark::State &s)
{
    for (auto _ : s) write_all(bench_path("out.las"), las);
}

void BM_write_laz(benchmark::State &s)
{
    for (auto _ : s) {
        std::vector<uint8_t> out;
        std::string error;
        if (!laz_from_las(las.data(), las.size(), "bench.las", &out, &error)) s.SkipWithError(error.c_str());
        write_all(bench_path("out.laz"), out);
    }
}

void BM_load(benchmark::State &s, const std::string *path)
{
    for (auto _ : s) {
        rk_model m{};
        m.filename = const_cast<char *>(path->c_str());
        if (!off_load(&state, &m)) s.SkipWithError(state.errorText);
        off_unload(&state, &m);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    orkal_init(&state);
    las_path = bench_path("ccloud10m.las");
    laz_path = bench_path("ccloud10m.laz");
    cavegen_opts opt{4, 10000000, false, true, false, CAVEGEN_LAS};
    if (!bench_generate(las_path, [&opt](FILE *out) { return cavegen_write(opt, out); })) return 1;
    las = read_all(las_path);
    std::string error;
    if (!laz_from_las(las.data(), las.size(), las_path.c_str(), &laz, &error) || !write_all(laz_path, laz)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    auto add = [](benchmark::internal::Benchmark *b) {
        b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly();
    };
    add(benchmark::RegisterBenchmark("decode/1 thread", BM_decode, 1u));
    add(benchmark::RegisterBenchmark("decode/2 cores", BM_decode, 2u));
    add(benchmark::RegisterBenchmark("write LAS", BM_write_las));
    add(benchmark::RegisterBenchmark("write LAZ", BM_write_laz));
    add(benchmark::RegisterBenchmark("off_load LAS", BM_load, &las_path));
    add(benchmark::RegisterBenchmark("off_load LAZ", BM_load, &laz_path));
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nLAZ of %.0f MB for %.0f MB of LAS (%.1f%%)\n", laz.size() / 1e6, las.size() / 1e6,
           100.0 * laz.size() / las.size());
    auto ratio = [&](const char *what, const char *a, const char *b) {
        printf("%-34s %8.0f ms / %8.0f ms = %.2f\n", what, reporter.of(a) * 1e3, reporter.of(b) * 1e3,
               reporter.of(a) / reporter.of(b));
    };
    ratio("two cores' speed-up (1 / 2)", "decode/1 thread", "decode/2 cores");
    ratio("LAZ writing over LAS writing", "write LAZ", "write LAS");
    ratio("LAZ loading over LAS loading", "off_load LAZ", "off_load LAS");
    remove(bench_path("out.las").c_str());
    remove(bench_path("out.laz").c_str());
    return 0;
}
