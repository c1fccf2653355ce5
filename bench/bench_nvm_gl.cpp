// What the window waits for with photo cameras, drawn with GL (needs a
// display): making a camera active with a 24-megapixel JPEG (decode reduced
// to the largest texture, upload) against decoding it alone, and rebuilding
// a camera with 100,000 measurements into a display list against walking its
// drawing without GL. Medians are reported as ratios to those baselines.
// The photo and the reconstruction are made in $ORKAL_BENCH_DIR (default
// /tmp) if missing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_common.h"
#include "app/orkal_shell.h"
#include "base/gfx.h"
#include "base/orkal.h"
#include "gl/render_gl.h"
#include "nvm/nvm_cam.h"
#include "nvm/nvm_display.h"
#include "nvm/nvm_image.h"

namespace {

std::string g_jpeg;
rk_nvm *g_nvm = nullptr;

// One camera photographing 100,000 points spread over its image, which is
// the test photo in the same folder.
bool write_nvm(FILE *f)
{
    const std::string photo = std::filesystem::path(g_jpeg).filename();
    fprintf(f, "NVM_V3\n\n1\n%s 5000 1 0 0 0 0 0 0 0 0\n100000\n", photo.c_str());
    srand(7);
    for (int i = 0; i < 100000; i++) {
        float x = (float)(rand() % 6000 - 3000), y = (float)(rand() % 4000 - 2000);
        fprintf(f, "%f %f 10 0 0 0 1 0 %d %f %f\n", x * 10 / 5000, y * 10 / 5000, i, x, y);
    }
    return !ferror(f);
}

bool prepare()
{
    g_jpeg = bench_path("24mp.jpg");
    const std::string nvm = bench_path("nvm_gl_100k.nvm");
    return bench_prepare_photo(g_jpeg) && bench_generate(nvm, write_nvm) &&
           nvm_load(&state, &state.models[0], nvm.c_str(), 0) && (g_nvm = state.models[0].nvm);
}

void BM_activate_24mp(benchmark::State &bs)
{
    rk_nvmcam *cam = &g_nvm->cams[0];
    for (auto _ : bs) {
        state.recon.texturedCam = nullptr;
        g_nvm->active = 0;
        nvm_relist_cam(&state, g_nvm, cam);
        orkal_gfx_sync(&state);
        if (state.recon.texturedCam != cam) bs.SkipWithError(nvm_texture_failure());
    }
}

void BM_decode_only(benchmark::State &bs)
{
    const int side = orkal_gfx_max_texture(&state);
    char reason[256];
    for (auto _ : bs) {
        nvm_image img;
        if (!nvm_decode_image(g_jpeg.c_str(), side, state.tuning.imageLimit, &img, reason, sizeof reason))
            bs.SkipWithError(reason);
        else
            free(img.pixels);
    }
}

void BM_relist_100k(benchmark::State &bs)
{
    rk_nvmcam *cam = &g_nvm->cams[0];
    g_nvm->active = -1;
    for (auto _ : bs) {
        nvm_alter_cam(&state, g_nvm, cam, NVMCAM_SHOWN, 0);
        orkal_gfx_sync(&state);
    }
}

struct null_sink : nvm_sink {
    float sum = 0;
    void begin(nvm_prim) override {}
    void end() override {}
    void color(float, float, float) override {}
    void vertex(float x, float y, float z) override { sum += x + y + z; }
};

void BM_walk_100k(benchmark::State &bs)
{
    rk_nvmcam *cam = &g_nvm->cams[0];
    cam->flags |= NVMCAM_SHOWN;
    for (auto _ : bs) {
        null_sink s;
        nvm_cam_walk(g_nvm, cam, 10, 1, false, s);
        benchmark::DoNotOptimize(s.sum);
    }
}

} // namespace

int main(int argc, char **argv)
{
    orkal_glut_test_window("Orkal bench");
    orkal_init(&state);
    orkal_gfx_use(&state, &orkal_gfx_gl);
    benchmark::Initialize(&argc, argv);
    if (!prepare()) {
        fprintf(stderr, "bench_nvm_gl: cannot prepare the files in %s: %s\n", bench_path("").c_str(), state.errorText);
        return 1;
    }
    using bench = void (*)(benchmark::State &);
    const std::pair<const char *, bench> runs[] = {{"activate_24mp", BM_activate_24mp}, {"decode_only", BM_decode_only},
                                                   {"relist_100k", BM_relist_100k}, {"walk_100k", BM_walk_100k}};
    for (auto [name, fn] : runs)
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
            ->ReportAggregatesOnly();
    MedianReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    auto med = [&](const char *n) { return rep.of(n); };
    printf("\nlargest texture %d\n", orkal_gfx_max_texture(&state));
    printf("activate_24mp %.0f ms, %.2f x decoding alone\n", med("activate_24mp") * 1e3,
           med("activate_24mp") / med("decode_only"));
    printf("relist_100k %.1f ms, %.2f x walking without GL\n", med("relist_100k") * 1e3,
           med("relist_100k") / med("walk_100k"));
    return 0;
}
