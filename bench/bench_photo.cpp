// What the scan over the photo costs the photo-camera view (needs a
// display): a frame of the photo-camera view with the scan at opacity 0.5,
// through a plain camera and through one with lens distortion (k = 0.1:
// the photo's corners reach 10 % beyond the pinhole's), against the
// same view without it (the view as it was) and against the perspective
// view of the same model (the scene's own draw). The target: the scan adds
// no more than the scene's own draw, (scan − photo) / scene ≤ 1.
//
// Each is measured twice: frames after which nothing changed, which mix
// the scan's kept picture with the photo, and frames that draw the scan again (its kept
// picture dropped before each, as a change of light, model or camera does).
//
// The model is a generated cave mesh with its reconstruction, made once in
// $ORKAL_BENCH_DIR (/tmp by default); `bench_photo VERTICES` picks its size
// (1,000,000 by default).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tools/nvmgen_cave.h"
#include "app/orkal_shell.h"
#include "base/gfx.h"
#include "base/orkal.h"
#include "bench_common.h"
#include "gl/render_gl.h"
#include "model/offloader.h"
#include "nvm/nvm.h"
#include "nvm/nvm_cam.h"
#include "nvm/nvm_select.h"

namespace {

constexpr int CAMERA = 4;

bool prepare(uint32_t vertices)
{
    const std::string nvm = bench_path("photo-" + std::to_string(vertices) + ".nvm");
    const std::string off = nvm.substr(0, nvm.size() - 4) + ".off";
    if (bench_file_size(nvm) <= 0) {
        nvmgen_cave_opts opt;
        opt.cameras = 8, opt.vertices = vertices, opt.width = 640, opt.height = 480;
        std::string why;
        if (!nvmgen_write_cave(opt, nvm, &why)) {
            fprintf(stderr, "bench_photo: %s\n", why.c_str());
            return false;
        }
    }
    rk_model *m = &state.models[0];
    m->filename = strdup(off.c_str());
    if (!off_load(&state, m)) return false;
    state.modelsLoaded = 1;
    m->flags |= MODEL_FACES;
    off_relist(&state, m);
    if (!nvm_load(&state, m, nvm.c_str(), 0)) return false;
    rk_nvmcam *cam = &m->nvm->cams[CAMERA];
    nvm_set_active(cam);
    nvm_alter_cam(&state, m->nvm, cam, 0, 0);
    state.window.winWidth = 640, state.window.winHeight = 480;
    if (state.recon.texturedCam != cam) {
        fprintf(stderr, "bench_photo: %s\n", nvm_texture_failure());
        return false;
    }
    // The perspective view looks from the photo's camera.
    return nvm_look_through(&state, m->nvm, cam);
}

std::map<std::string, std::vector<double>> cpuPerFrame;  // process CPU seconds a frame, each repetition

void frames(benchmark::State &bs, const char *name, int mode, float opacity, float radial, bool redraw = false)
{
    state.view.viewMode = mode;
    state.view.scanOverlay = opacity;
    state.recon.texturedCam->radial = radial;
    orkal_gfx_frame(&state);  // the scan texture is sized on the first
    orkal_gfx_sync(&state);
    const unsigned drawn = orkal_gl_scans_drawn();
    const double cpu = bench_process_cpu();
    for (auto _ : bs) {
        if (redraw) orkal_gl_scan_forget();
        orkal_gfx_frame(&state);
        orkal_gfx_sync(&state);
    }
    cpuPerFrame[name].push_back((bench_process_cpu() - cpu) / (double)bs.iterations());
    if (opacity > 0 && orkal_gl_scans_drawn() - drawn != (redraw ? bs.iterations() : 0))
        bs.SkipWithError("the scan was not drawn as often as asked");
}

const char *const SCANS[] = {"photo_scan", "photo_scan_lens", "photo_scan_kept", "photo_scan_lens_kept"};

void BM_scene(benchmark::State &bs) { frames(bs, "scene", VIEW_CAVER, 0, 0); }
void BM_photo(benchmark::State &bs) { frames(bs, "photo", VIEW_NVMCAM, 0, 0); }
void BM_photo_scan(benchmark::State &bs) { frames(bs, "photo_scan", VIEW_NVMCAM, 0.5f, 0, true); }
void BM_photo_scan_lens(benchmark::State &bs) { frames(bs, "photo_scan_lens", VIEW_NVMCAM, 0.5f, 0.1f, true); }
void BM_photo_scan_kept(benchmark::State &bs) { frames(bs, "photo_scan_kept", VIEW_NVMCAM, 0.5f, 0); }
void BM_photo_scan_lens_kept(benchmark::State &bs) { frames(bs, "photo_scan_lens_kept", VIEW_NVMCAM, 0.5f, 0.1f); }

} // namespace

int main(int argc, char **argv)
{
    orkal_glut_test_window("Orkal bench");
    orkal_init(&state);
    orkal_gfx_use(&state, &orkal_gfx_gl);
    // The four take turns, repetition by repetition, so that what else the
    // machine does falls on all of them alike.
    std::vector<char *> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    argc = (int)args.size(), argv = args.data();
    benchmark::Initialize(&argc, argv);
    const uint32_t vertices = argc > 1 ? (uint32_t)strtoul(argv[1], nullptr, 10) : 1000000;
    auto least = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
    if (!prepare(vertices)) {
        fprintf(stderr, "bench_photo: cannot prepare the cave: %s\n", state.errorText);
        return 1;
    }
    using bench = void (*)(benchmark::State &);
    const std::pair<const char *, bench> runs[] = {{"scene", BM_scene},
                                                   {"photo", BM_photo},
                                                   {"photo_scan", BM_photo_scan},
                                                   {"photo_scan_lens", BM_photo_scan_lens},
                                                   {"photo_scan_kept", BM_photo_scan_kept},
                                                   {"photo_scan_lens_kept", BM_photo_scan_lens_kept}};
    for (auto [name, fn] : runs)
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9)
            ->ComputeStatistics("min", least)->ReportAggregatesOnly();
    MedianReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    const double scene = rep.of("scene"), photo = rep.of("photo");
    printf("\n%u vertices, %u triangles, 640 x 480 window\n", state.models[0].nv, state.models[0].nf);
    printf("photo view %.2f ms, the scene's own draw %.2f ms\n", photo * 1e3, scene * 1e3);
    for (const char *n : SCANS)
        printf("%s: %.2f ms, adds %.2f x the scene's own draw (target <= 1; least times %.2f x)\n", n,
               rep.of(n) * 1e3, (rep.of(n) - photo) / scene,
               (rep.least[n] - rep.least["photo"]) / rep.least["scene"]);
    // The process's CPU time a frame, every thread's: what a frame costs
    // when another program takes a core now and then.
    auto cpu = [](const char *name) {
        std::vector<double> &v = cpuPerFrame[name];
        std::sort(v.begin(), v.end());
        return v.empty() ? NAN : v[v.size() / 2];
    };
    for (const char *n : SCANS)
        printf("%s by CPU time a frame: adds %.2f x the scene's own draw\n", n, (cpu(n) - cpu("photo")) / cpu("scene"));
    return 0;
}
