// NVM reconstructions: loading speed of nvm_load against a plain reader
// that takes the file line by line with fgets and converts with
// strtof/strtol, both in this process, on a generated reconstruction of
// 1,000,000 points and 6,000,000 measurements (made in $ORKAL_BENCH_DIR,
// default /tmp, if missing); decoding a 24-megapixel JPEG in full and scaled
// to a 4096 texture; walking the drawing of a camera with 100,000
// measurements. After the table it prints the medians as MB/s and ratios.
//
//   bench_nvm --load-only FILE [THREADS]   loads FILE once and reports the arrays and
//       the peak resident memory of the process
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tools/nvmgen.h"
#include "bench_common.h"
#include "base/orkal.h"
#include "nvm/nvm.h"
#include "nvm/nvm_display.h"
#include "nvm/nvm_image.h"

namespace {

// The reader users have today: fgets into an 8192-byte line, strtof and
// strtol, into the same arrays (measurements grown as nvm_load grows them).
bool load_line_by_line(const char *path, rk_nvm *n)
{
    FILE *f = fopen(path, "r");
    if (!f) return false;
    char line[NVM_LINE], *s, *e;
    // The header line is read but not checked, so only the camera count that follows it decides
    // how the file is read.
    bool ok = fgets(line, sizeof line, f) && nvm_fgets(line, f);
    // After a failed read the count is 0, so the loop below is skipped and the allocation asks for
    // no elements.
    n->n_cams = ok ? (int)strtoul(line, nullptr, 0) : 0;
    n->cams = (rk_nvmcam *)calloc((size_t)n->n_cams, sizeof(rk_nvmcam));
    for (int i = 0; ok && i < n->n_cams; i++) {
        ok = nvm_fgets(line, f) != nullptr;
        // A camera line starts with its image name, so conversion begins at the first space and
        // digits in the name are not taken for the focal length.
        s = strchr(line, ' ');
        rk_nvmcam &c = n->cams[i];
        c.focal = strtof(s, &e), s = e;
        // These four numbers are not kept, but they are converted anyway because each call moves e
        // to where the next number starts. For "a.jpg 5000 1 0 0 0 7 8 9", focal is 5000, the
        // values 1 0 0 0 are dropped and center becomes 7, 8, 9.
        for (int k = 0; k < 4; k++) strtof(s, &e), s = e;
        for (float &v : c.center) v = strtof(s, &e), s = e;
    }
    ok = ok && nvm_fgets(line, f);
    n->n_points = ok ? (int)strtoul(line, nullptr, 0) : 0;
    n->points = (rk_nvmpoint *)calloc((size_t)n->n_points, sizeof(rk_nvmpoint));
    // Allocated elements of projs. It grows in steps of 16384, before a point's measurements are
    // stored, and stays above the number needed. With 16380 stored and 6 to come, 16384 <= 16386
    // holds, so it becomes 32768.
    int cap = 0;
    for (int i = 0; ok && i < n->n_points; i++) {
        ok = nvm_fgets(line, f) != nullptr;
        s = line;
        rk_nvmpoint &p = n->points[i];
        for (float &v : p.pos) v = strtof(s, &e), s = e;
        // Three integers between the position and the measurement count are passed over.
        for (int k = 0; k < 3; k++) strtol(s, &e, 0), s = e;
        int m = (int)strtol(s, &e, 0);
        s = e;
        while (cap <= n->n_projs + m) cap += 16384, n->projs = (rk_nvmproj *)realloc(n->projs, sizeof(rk_nvmproj) * cap);
        // The start is noted before the inner loop advances n_projs, so a point owns the m entries
        // from firstProj on.
        p.n_projs = m, p.firstProj = n->n_projs;
        for (int k = 0; k < m; k++) {
            // n_projs is both the count and the write position. The reference stays valid because
            // the array is not reallocated inside this loop.
            rk_nvmproj &q = n->projs[n->n_projs++];
            q.point = i;
            q.camera = (int)strtol(s, &e, 0), s = e;
            // The second field of a measurement is skipped; camera, x and y are kept.
            strtol(s, &e, 0), s = e;
            q.x = strtof(s, &e), s = e;
            q.y = strtof(s, &e), s = e;
        }
    }
    fclose(f);
    return ok;
}

// Paths set in main before the benchmarks run, as registered functions get no file argument.
std::string g_nvm, g_jpeg;

void BM_nvm_load(benchmark::State &bs)
{
    for (auto _ : bs) {
        // Each iteration starts from a zeroed model, and freeing the result is part of the
        // measured time.
        rk_model m = {};
        if (!nvm_load(&state, &m, g_nvm.c_str(), 0)) bs.SkipWithError(state.errorText);
        benchmark::DoNotOptimize(m.nvm);
        nvm_free(m.nvm);
    }
    bs.SetBytesProcessed((int64_t)(bench_file_size(g_nvm) * (double)bs.iterations()));
}

void BM_line_by_line(benchmark::State &bs)
{
    for (auto _ : bs) {
        // The zeroed struct matters: the reader grows projs from a null pointer and counts n_projs
        // up from 0.
        rk_nvm *n = (rk_nvm *)calloc(1, sizeof(rk_nvm));
        if (!load_line_by_line(g_nvm.c_str(), n)) bs.SkipWithError("line-by-line load failed");
        benchmark::DoNotOptimize(n->projs);
        nvm_free(n);
    }
    bs.SetBytesProcessed((int64_t)(bench_file_size(g_nvm) * (double)bs.iterations()));
}

// maxSide is the limit handed to the decoder; main registers 0 for the full-size run.
void BM_decode_24mp(benchmark::State &bs, int maxSide)
{
    for (auto _ : bs) {
        nvm_image img;
        char reason[256];
        if (!nvm_decode_image(g_jpeg.c_str(), maxSide, state.tuning.imageLimit, &img, reason, sizeof reason))
            bs.SkipWithError(reason);
        benchmark::DoNotOptimize(img.pixels);
        free(img.pixels);
    }
}

// Receives the drawing without GL. n counts vertices with positive x, not all vertices, so the
// result depends on the coordinates the walk computes.
struct CountingSink : nvm_sink {
    size_t n = 0;
    void begin(nvm_prim) override {}
    void end() override {}
    void color(float, float, float) override {}
    void vertex(float x, float, float) override { n += x > 0; }
};

// A camera with 100,000 measurements showing everything.
void BM_camera_walk(benchmark::State &bs)
{
    const int n = 100000;
    std::vector<rk_nvmpoint> points(n);
    std::vector<rk_nvmproj> projs(n);
    std::vector<unsigned> index(n);
    // The fixed seed gives the same scene on each run.
    cavegen::Rng rng{3};
    for (int k = 0; k < n; k++) {
        // One measurement per point, with point k owning measurement k, so the index below is
        // simply 0 to n - 1.
        points[k] = {{(float)rng.range(0, 10), (float)rng.range(0, 10), 5}, 1, k};
        // Image positions are measured from the centre: ±2000 by ±1500 covers the 4000 by 3000
        // image.
        projs[k] = {k, 0, (float)rng.range(-2000, 2000), (float)rng.range(-1500, 1500)};
        index[k] = (unsigned)k;
    }
    // The vectors own these arrays, so this reconstruction must not go to nvm_free.
    rk_nvm nvm{};
    rk_nvmcam cam{};
    cam.nvm = &nvm, cam.width = 4000, cam.height = 3000, cam.n_projs = n, cam.flags = NVMCAM_SHOWN;
    cam.rot[0][0] = cam.rot[1][1] = cam.rot[2][2] = 1;
    nvm.cams = &cam, nvm.n_cams = 1, nvm.points = points.data(), nvm.projs = projs.data(), nvm.n_projs = n;
    nvm.projIndex = index.data();
    for (auto _ : bs) {
        CountingSink sink;
        nvm_cam_walk(&nvm, &cam, 10, 1, true, sink);
        benchmark::DoNotOptimize(sink.n);
    }
}

int load_only(const char *path, int threads)
{
    orkal_init(&state);
    state.tuning.loadThreads = threads;
    rk_model m = {};
    // Only the load is timed, not the initialisation.
    auto t0 = std::chrono::steady_clock::now();
    if (!nvm_load(&state, &m, path, 0)) {
        fprintf(stderr, "%s\n", state.errorText);
        return 1;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const rk_nvm *n = m.nvm;
    // Computed size of the loaded arrays, in double so large counts cannot overflow. The last two
    // terms add 4 bytes per measurement and per camera, 24 MB for 6,000,000 measurements.
    double arrays = sizeof(rk_nvmcam) * (double)n->n_cams + sizeof(rk_nvmpoint) * (double)n->n_points +
                    sizeof(rk_nvmproj) * (double)n->n_projs + 4.0 * n->n_projs + 4.0 * n->n_cams;
    printf("%s: %d cameras, %d points, %d measurements in %.3f s\n", path, n->n_cams, n->n_points, n->n_projs, s);
    bench_report_peak(arrays);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Handled before the benchmark setup, so no files are generated and the peak memory reflects
    // this one load. THREADS defaults to 2.
    if (argc >= 3 && !strcmp(argv[1], "--load-only")) return load_only(argv[2], argc > 3 ? atoi(argv[3]) : 2);
    benchmark::Initialize(&argc, argv);
    orkal_init(&state);
    g_nvm = bench_path("nvm1m6m.nvm");
    g_jpeg = bench_path("24mp.jpg");
    if (!bench_generate(g_nvm, [](FILE *out) { return nvmgen_write_big(nvmgen_big_opts{}, out); }) ||
        !bench_prepare_photo(g_jpeg)) {
        fprintf(stderr, "cannot create the benchmark files in %s\n", bench_path("").c_str());
        return 1;
    }
    // One load per repetition, so the median is over five single loads. Real time is used because
    // CPU time of the main thread would miss work done on loader threads.
    benchmark::RegisterBenchmark("nvm_load", BM_nvm_load)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly();
    benchmark::RegisterBenchmark("line_by_line", BM_line_by_line)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly();
    benchmark::RegisterBenchmark("decode_24mp_full", BM_decode_24mp, 0)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly();
    benchmark::RegisterBenchmark("decode_24mp_to_4096", BM_decode_24mp, 4096)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly();
    benchmark::RegisterBenchmark("decode_24mp_to_2048", BM_decode_24mp, 2048)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly();
    // No fixed iteration count here: the library repeats the short walk until the timing is steady
    // enough.
    benchmark::RegisterBenchmark("camera_walk_100k", BM_camera_walk)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto med = [&](const char *name) { return reporter.of(name); };
    // Medians are in seconds. For a 300 MB file, a = 0.5 and b = 3 print 600 MB/s, 100 MB/s and
    // 6.0x.
    double a = med("nvm_load"), b = med("line_by_line"), mb = bench_file_size(g_nvm) / 1e6;
    if (a > 0 && b > 0)
        printf("\nnvm_load %.0f MB/s, line by line %.0f MB/s, speed-up %.1fx\n", mb / a, mb / b, b / a);
    // Baseline for the scaled decodes: 120 ms against 300 ms prints 0.40, and a value below 1
    // means scaling down is quicker.
    double full = med("decode_24mp_full");
    for (const char *n : {"decode_24mp_to_4096", "decode_24mp_to_2048"})
        if (full > 0 && med(n) > 0) printf("%s: %.0f ms, %.2f of the full decode\n", n, med(n) * 1e3, med(n) / full);
    return 0;
}
