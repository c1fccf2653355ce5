// Reprojection of a generated cave mesh of about 4,000,000 triangles onto a
// camera standing in its main passage, with a 6000 x 4000 (24-megapixel)
// photo made here: rasterising and classifying (recolour and grey) with
// nvm_reproject_run against a straightforward one-thread implementation of
// the same rules written below, both in this process. After the table it
// prints the medians and minima and their ratios, and it checks first that
// both make the same depth map and colours.
//
//   bench_reproject --whole-only   runs the whole reproject command once per
//       round (photo decode from a JPEG in $ORKAL_BENCH_DIR, default /tmp,
//       made if missing; depth map; classification and colours; display list
//       rebuild when a display is there) and prints each step's share and the
//       peak resident memory the command adds to the model and its list.
//
//   bench_reproject --all-cameras   a generated cave of about 1,000,000
//       triangles photographed by 100 cameras of about 1 megapixel (made
//       with tools/nvmgen_cave.h in $ORKAL_BENCH_DIR when missing):
//       reprojection onto all cameras at once against the single-camera
//       reprojection run once per camera, alternating for 5 rounds, the
//       median of the rounds' ratios, and the
//       peak resident memory the all-cameras run adds to the model.
#include <GL/freeglut.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "../tools/cavegen_model.h"
#include "../tools/nvmgen_cave.h"
#include "bench_common.h"
#include "base/orkal.h"
#include "model/offloader.h"
#include "nvm/nvm.h"
#include "nvm/nvm_image.h"
#include "nvm/nvm_reproject.h"

namespace {

constexpr int PW = BENCH_PHOTO_W, PH = BENCH_PHOTO_H;
constexpr unsigned FLAGS = REPROJ_RECOLOR | REPROJ_GRAY;
constexpr float TOLERANCE = 0.05f;

cavegen_opts cave_opts()
{
    cavegen_opts o;
    o.vertices = 2'010'000;  // about 4,000,000 triangles
    o.mesh = true;
    return o;
}

rk_nvmcam cave_camera()
{
    rk_nvmcam cam{};
    cam.index = 0;
    cavegen_camera(cave_opts(), 150, 3600, &cam);
    return cam;
}

std::vector<unsigned char> make_photo()
{
    std::vector<unsigned char> px((size_t)PW * PH * 4);
    for (int y = 0; y < PH; y++)
        for (int x = 0; x < PW; x++) {
            unsigned char *p = &px[((size_t)y * PW + x) * 4];
            p[0] = bench_photo_byte(x, y, 0), p[1] = bench_photo_byte(x, y, 1), p[2] = bench_photo_byte(x, y, 2), p[3] = 255;
        }
    return px;
}

// ---- the straightforward implementation: one thread, the rules as written ----

namespace base {

void fillmap(float *map, int w, int row, float xl, float xr, float zl, float zr)
{
    if ((xl < 0 && xr < 0) || (xl >= w && xr >= w)) return;
    int il = (int)rintf(xl), ir = (int)rintf(xr);
    if (il > w - 1) il = w - 1;
    if (il < 0) il = 0;
    if (ir > w - 1) ir = w - 1;
    if (ir < 0) ir = 0;
    float *line = map + (size_t)row * w;
    if (fabsf(xr - xl) < 1) {
        float d = (zl + zr) / 2;
        if (d < line[il]) line[il] = d;
        return;
    }
    for (int i = il; i <= ir; i++) {
        float d = zl + (zr - zl) * (i - xl) / (xr - xl);
        if (d < line[i]) line[i] = d;
    }
}

void span(float *map, int w, int y, float x1, float x2, float z1, float z2)
{
    if (x2 >= x1) fillmap(map, w, y, x1, x2, z1, z2);
    else fillmap(map, w, y, x2, x1, z2, z1);
}

float clampf(float v, float h) { return v < 0 ? 0 : v > h ? h : v; }

void trtb(const float *A, const float *B, const float *V, float *map, int w, int h)
{
    if (A[1] == V[1]) return;
    float H = (float)h;
    float t0 = (B[1] - A[1]) / (V[1] - A[1]);
    float D[3] = {A[0] + t0 * (V[0] - A[0]), B[1], A[2] + t0 * (V[2] - A[2])};
    int rA = (int)rintf(clampf(A[1], H)), rB = (int)rintf(clampf(B[1], H));
    if (rB >= h) rB = h - 1;
    if (fabsf(B[1] - A[1]) >= 0.5f && (A[1] >= 0 || B[1] >= 0) && (A[1] <= H - 1 || B[1] <= H - 1))
        for (int y = rA; y <= rB; y++) {
            float t = (y - A[1]) / (B[1] - A[1]);
            span(map, w, y, A[0] + (B[0] - A[0]) * t, A[0] + (D[0] - A[0]) * t, A[2] + (B[2] - A[2]) * t,
                 A[2] + (D[2] - A[2]) * t);
        }
    int rV = (int)rintf(clampf(V[1], H));
    rB = (int)rintf(clampf(B[1], H));
    if (rV >= h) rV = h - 1;
    if (rB >= h) rB = h - 1;
    if (fabsf(V[1] - B[1]) >= 0.5f && (B[1] >= 0 || V[1] >= 0) && (B[1] <= H - 1 || V[1] <= H - 1))
        for (int y = rV; y >= rB; y--) {
            float t = (y - B[1]) / (V[1] - B[1]);
            span(map, w, y, B[0] + (V[0] - B[0]) * t, D[0] + (V[0] - D[0]) * t, B[2] + (V[2] - B[2]) * t,
                 D[2] + (V[2] - D[2]) * t);
        }
}

void project(const rk_vertex &p, const rk_nvmcam &c, float ox, float oy, float *out)
{
    float dx = p.x - c.center[0], dy = p.y - c.center[1], dz = p.z - c.center[2];
    float xp = c.rot[0][0] * dx + c.rot[0][1] * dy + c.rot[0][2] * dz;
    float yp = c.rot[1][0] * dx + c.rot[1][1] * dy + c.rot[1][2] * dz;
    float zp = c.rot[2][0] * dx + c.rot[2][1] * dy + c.rot[2][2] * dz;
    out[2] = zp;
    if (zp == 0) return;
    out[0] = c.focal * xp / zp + ox;
    out[1] = c.focal * yp / zp + oy;
}

// Rasterises and classifies; returns the depth map (the caller frees it).
float *reproject(rk_model *m, const rk_nvmcam &c, const unsigned char *px, int w, int h)
{
    float *map = (float *)malloc((size_t)w * h * sizeof(float));
    std::fill(map, map + (size_t)w * h, NVM_DEPTH_NONE);
    float ox = (float)w / 2, oy = (float)h / 2;
    for (uint32_t f = 0; f < m->nf; f++) {
        float q[3][3] = {};
        for (int j = 0; j < 3; j++) project(m->v[m->t[f].idx[j]], c, ox, oy, q[j]);
        if (q[0][2] <= 0.5f || q[1][2] <= 0.5f || q[2][2] <= 0.5f) continue;
        const float *a = q[0], *b = q[1], *v = q[2];
        if (b[1] < a[1]) std::swap(a, b);
        if (v[1] < b[1]) std::swap(b, v);
        if (b[1] < a[1]) std::swap(a, b);
        trtb(a, b, v, map, w, h);
    }
    for (uint32_t i = 0; i < m->nv; i++) {
        float q[3];
        project(m->v[i], c, ox, oy, q);
        rk_vertex &p = m->v[i];
        int grey = 0;
        int x = 0, y = 0;
        if (q[2] <= 0) grey = 64;
        else {
            x = (int)rintf(q[0]), y = (int)rintf(q[1]);
            if (x < 0 || y < 0 || x >= w || y >= h) grey = 128;
            else if (q[2] > map[(size_t)y * w + x] + TOLERANCE) grey = 192;
        }
        if (grey) p.r = p.g = p.b = (uint8_t)grey;
        else {
            const unsigned char *rgb = px + ((size_t)y * w + x) * 4;
            p.r = rgb[0], p.g = rgb[1], p.b = rgb[2];
        }
    }
    m->flags |= MODEL_COLORS;
    return map;
}

} // namespace base

rk_model g_model;
rk_nvmcam g_cam;
std::vector<unsigned char> g_photo;

// threads 0: every core.
void BM_reproject(benchmark::State &bs, int threads)
{
    nvm_reproj_opts o;
    o.flags = FLAGS, o.tolerance = TOLERANCE, o.threads = threads;
    double cpu = bench_process_cpu();
    for (auto _ : bs) {
        int stale = 0;
        if (!nvm_reproject_run(&state, &g_model, &g_cam, g_photo.data(), PW, PH, o, nullptr, nullptr, &stale))
            bs.SkipWithError(state.errorText);
    }
    bs.counters["process_cpu_s"] = benchmark::Counter(bench_process_cpu() - cpu, benchmark::Counter::kAvgIterations);
}

void BM_straightforward(benchmark::State &bs)
{
    double cpu = bench_process_cpu();
    for (auto _ : bs) free(base::reproject(&g_model, g_cam, g_photo.data(), PW, PH));
    bs.counters["process_cpu_s"] = benchmark::Counter(bench_process_cpu() - cpu, benchmark::Counter::kAvgIterations);
}

double min_of(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

// Both implementations on copies of the model: same depth map, same colours.
bool same_results()
{
    std::vector<rk_vertex> saved(g_model.v, g_model.v + g_model.nv);
    float *a = base::reproject(&g_model, g_cam, g_photo.data(), PW, PH);
    std::vector<rk_vertex> va(g_model.v, g_model.v + g_model.nv);
    std::copy(saved.begin(), saved.end(), g_model.v);
    std::vector<float> b((size_t)PW * PH);
    nvm_rasterize(&g_model, &g_cam, b.data(), PW, PH, 0, state.tuning.reprojectBudget);
    nvm_reproj_opts o;
    o.flags = FLAGS, o.tolerance = TOLERANCE;
    nvm_reproj_counts c = nvm_classify(&g_model, &g_cam, b.data(), g_photo.data(), PW, PH, o);
    bool same = memcmp(a, b.data(), b.size() * sizeof(float)) == 0 &&
                memcmp(va.data(), g_model.v, va.size() * sizeof(rk_vertex)) == 0;
    size_t drawn = std::count_if(b.begin(), b.end(), [](float d) { return d < NVM_DEPTH_NONE; });
    printf("%u triangles, %u vertices: %u visible, %u too near, %u outside, %u hidden; %.0f%% of the photo drawn\n",
           g_model.nf, g_model.nv, c.visible, c.tooNear, c.outside, c.hidden, 100.0 * drawn / b.size());
    free(a);
    return same;
}



// The reproject command step by step, as nvm_reproject runs it.
int whole_only(int argc, char **argv)
{
    std::string jpeg = bench_path("24mp.jpg");
    if (!bench_prepare_photo(jpeg)) {
        fprintf(stderr, "cannot write %s\n", jpeg.c_str());
        return 1;
    }
    bool gl = getenv("DISPLAY") != nullptr;
    if (gl) {
        glutInit(&argc, argv);
        glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGB | GLUT_DEPTH);
        glutInitWindowSize(64, 64);
        glutCreateWindow("bench_reproject");
    }
    g_model.flags |= MODEL_FACES;
    // The model has its display list before the command, as in use; the
    // first round leaves the list alone so that the peak is the command's own.
    if (gl) off_relist(&state, &g_model);
    double before = bench_peak_mb(), during = 0;
    const char *steps[] = {"photo decode", "depth map", "classification and colours", "list rebuild"};
    std::vector<double> times[4];
    for (int round = 0; round < 4; round++) {
        double t[5];
        auto now = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
        t[0] = now();
        nvm_image img;
        char reason[256];
        if (!nvm_decode_image(jpeg.c_str(), 0, state.tuning.imageLimit, &img, reason, sizeof reason)) {
            fprintf(stderr, "%s\n", reason);
            return 1;
        }
        t[1] = now();
        nvm_reproj_opts o;
        o.flags = FLAGS, o.tolerance = TOLERANCE;
        nvm_reproj_counts c;
        int stale = 0;
        nvm_reproject_run(&state, &g_model, &g_cam, img.pixels, img.width, img.height, o, nullptr, &c, &stale);
        free(img.pixels);
        t[3] = now();
        t[2] = t[1] + c.mapSeconds;
        if (round == 0) {
            during = bench_peak_mb();
            continue;
        }
        if (gl) off_relist(&state, &g_model);
        t[4] = now();
        for (int k = 0; k < 4; k++) times[k].push_back(t[k + 1] - t[k]);
    }
    double total = 0, med[4];
    for (int k = 0; k < 4; k++) {
        std::sort(times[k].begin(), times[k].end());
        med[k] = times[k][1];
        total += med[k];
    }
    printf("whole reproject command, median of 3 rounds: %.0f ms\n", total * 1e3);
    for (int k = 0; k < 4; k++)
        printf("  %-28s %7.0f ms  %4.1f%%%s\n", steps[k], med[k] * 1e3, 100 * med[k] / total,
               k == 3 && !gl ? "  (no display: not run)" : "");
    double budget = 2.0 * PW * PH * 4 / 1048576 + 64;
    printf("peak resident %.0f MB before the command, %.0f MB during it: %.0f MB more; "
           "depth map + photo + 64 MB = %.0f MB\n",
           before, during, during - before, budget);
    printf("peak resident with the list rebuilds %.0f MB\n", bench_peak_mb());
    return 0;
}

// Every camera at once against one camera at a time, on a generated walk.
int all_cameras()
{
    nvmgen_cave_opts opt;
    opt.cameras = 100, opt.vertices = 500'000, opt.width = 1152, opt.height = 864, opt.spacing = 1;
    const std::string nvm = bench_path("walk100.nvm"), off = bench_path("walk100.off");
    if (bench_file_size(nvm) <= 0) {
        fprintf(stderr, "generating %s (100 photos) ...\n", nvm.c_str());
        std::string why;
        if (!nvmgen_write_cave(opt, nvm, &why)) {
            fprintf(stderr, "%s\n", why.c_str());
            return 1;
        }
    }
    rk_model &m = state.models[0];
    m.filename = strdup(off.c_str());
    if (!off_load(&state, &m) || !nvm_load(&state, &m, nvm.c_str(), 0)) {
        fprintf(stderr, "%s\n", state.errorText);
        return 1;
    }
    state.modelsLoaded = 1;
    const double model = bench_peak_mb();
    auto now = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
    // The two runs alternate, so that both meet the same load on a shared
    // machine; the ratio is taken round by round.
    constexpr int ROUNDS = 5;
    std::vector<double> all, each, ratio;
    double cpuAll = 0, cpuEach = 0, peakAll = 0;
    for (int round = 0; round < ROUNDS; round++) {
        nvm_reproj_opts o;
        o.flags = FLAGS;
        nvm_all_counts c;
        double cpu = bench_process_cpu(), t = now();
        if (!nvm_reproject_all(&state, &m, o, &c)) {
            fprintf(stderr, "%s\n", state.errorText);
            return 1;
        }
        all.push_back(now() - t), cpuAll += bench_process_cpu() - cpu;
        if (round == 0) {
            peakAll = bench_peak_mb();  // before any single-camera run
            printf("%u triangles, %u vertices, %u cameras: %u seen, %u not\n", m.nf, m.nv, c.cameras, c.seen, c.unseen);
        }
        cpu = bench_process_cpu(), t = now();
        for (int k = 0; k < m.nvm->n_cams; k++)
            if (!nvm_reproject(&state, &m, &m.nvm->cams[k], FLAGS, 0, 0, 0, nullptr)) {
                fprintf(stderr, "%s\n", state.errorText);
                return 1;
            }
        each.push_back(now() - t), cpuEach += bench_process_cpu() - cpu;
        ratio.push_back(all.back() / each.back());
        printf("round %d: all cameras at once %.2f s, one camera at a time %.2f s, ratio %.3f\n", round + 1, all.back(),
               each.back(), ratio.back());
        fflush(stdout);
    }
    const double sumAll = std::accumulate(all.begin(), all.end(), 0.0);
    const double sumEach = std::accumulate(each.begin(), each.end(), 0.0);
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    printf("all cameras at once: median %.2f s (%.2f cores busy); one camera at a time: median %.2f s (%.2f cores "
           "busy); median ratio %.3f\n",
           median(all), cpuAll / sumAll, median(each), cpuEach / sumEach, median(ratio));
    printf("peak resident %.0f MB with the model loaded, %.0f MB after the all-cameras runs: %.0f MB more\n", model,
           peakAll, peakAll - model);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    orkal_init(&state);
    if (argc >= 2 && !strcmp(argv[1], "--all-cameras")) return all_cameras();
    cavegen_model(cave_opts(), &g_model);
    g_cam = cave_camera();
    if (argc >= 2 && !strcmp(argv[1], "--whole-only")) return whole_only(argc, argv);
    benchmark::Initialize(&argc, argv);
    g_photo = make_photo();
    bool same = same_results();
    printf("straightforward and threaded results %s\n", same ? "identical" : "DIFFER");
    benchmark::RegisterBenchmark("reproject", BM_reproject, 0)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ComputeStatistics("min", min_of)->ReportAggregatesOnly();
    benchmark::RegisterBenchmark("reproject_one_thread", BM_reproject, 1)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ComputeStatistics("min", min_of)->ReportAggregatesOnly();
    benchmark::RegisterBenchmark("straightforward", BM_straightforward)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ComputeStatistics("min", min_of)->ReportAggregatesOnly();
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (auto *stat : {&reporter.median, &reporter.least}) {
        double a = (*stat)["reproject"], a1 = (*stat)["reproject_one_thread"], b = (*stat)["straightforward"];
        if (a > 0 && a1 > 0 && b > 0)
            printf("rasterise + classify, %s: reproject %.0f ms (one thread %.0f ms), straightforward %.0f ms, "
                   "speed-up %.2fx (one thread %.2fx)\n",
                   stat == &reporter.median ? "medians" : "minima", a * 1e3, a1 * 1e3, b * 1e3, b / a, b / a1);
    }
    return same ? 0 : 1;
}
