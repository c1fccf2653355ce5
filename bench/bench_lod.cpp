// Big scans at walking speed: the time from a loaded file to the first frame
// on screen, and the time of a frame while the camera moves, with the levels
// of detail against today's one full list, in the same process, for a
// 10-million-point cloud and a mesh of about 10 million triangles. Needs a
// display (xvfb-run); LIBGL_ALWAYS_SOFTWARE=1 gives Mesa's software renderer.
//
//   bench_lod [cloud|mesh] [both|full|lod]
//
// "full" and "lod" run one side alone, so that each process's peak resident
// memory is that side's. Medians of several runs; ratios new / today.
#include <GL/freeglut.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../tools/cavegen.h"
#include "app/orkal_shell.h"
#include "base/gfx.h"
#include "base/orkal.h"
#include "bench_common.h"
#include "gl/render_gl.h"
#include "model/offloader.h"
#include "model/offloader_list.h"
#include "model/offloader_lod.h"
#include "view/orkal_start.h"
#include "view/render.h"
#include "view/render_pace.h"

namespace
{

double now_ms() { return orkal_pace_monotonic(); }

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double heap_mb()
{
    struct mallinfo2 mi = mallinfo2();
    return ((double)mi.uordblks + (double)mi.hblkhd) / 1048576.0;
}

// Today's list: the whole walk compiled into one list.
struct gl_sink {
    void begin(off_prim p) { glBegin(p == OFF_PRIM_POINTS ? GL_POINTS : GL_TRIANGLES); }
    void end() { glEnd(); }
    void color(uint8_t r, uint8_t g, uint8_t b) { glColor3ub(r, g, b); }
    void normal(float x, float y, float z) { glNormal3f(x, y, z); }
    void vertex(float x, float y, float z) { glVertex3f(x, y, z); }
};

void today_list(rk_model *m)
{
    m->lod = rk_model_lod{};
    m->displayList = glGenLists(1);
    glNewList(m->displayList, GL_COMPILE);
    gl_sink sink;
    off_list_walk(m, sink);
    glEndList();
    m->flags |= MODEL_LISTED;
}

void drop_lists(rk_model *m)
{
    if (m->lod.levels == 0 && (m->flags & MODEL_LISTED)) {
        glDeleteLists(m->displayList, 1);
        m->flags &= ~MODEL_LISTED;
    } else {
        orkal_gfx_unlist(&state, m);
    }
    m->lod = rk_model_lod{};
}

// A frame as the program draws it, finished.
double frame_ms()
{
    double t = now_ms();
    orkal_display();
    glFinish();
    return now_ms() - t;
}

// Frames with the camera turning a little before each: moving.
double moving_ms(int frames)
{
    std::vector<double> t;
    for (int i = 0; i < frames; i++) {
        state.cam.yaw += 0.01f;
        t.push_back(frame_ms());
    }
    return median(t);
}

struct Side {
    double firstFrame = 0, moving = 0, listMb = 0, coarseMb = 0;
};

Side run_today(rk_model *m, int runs)
{
    Side s;
    std::vector<double> first;
    state.pace.frameBudget = 0;
    for (int r = 0; r < runs; r++) {
        double h = heap_mb(), t = now_ms();
        today_list(m);
        double f = frame_ms();
        first.push_back(now_ms() - t);
        s.listMb = heap_mb() - h;
        (void)f;
        if (r + 1 < runs) drop_lists(m);
    }
    s.firstFrame = median(first);
    s.moving = moving_ms(3);
    drop_lists(m);
    return s;
}

Side run_lod(rk_model *m, int runs)
{
    Side s;
    std::vector<double> first;
    state.pace.frameBudget = 50;
    for (int r = 0; r < runs; r++) {
        double t = now_ms();
        off_relist(&state, m);
        state.cam.yaw += 0.01f;  // a fresh start counts as moving
        frame_ms();
        first.push_back(now_ms() - t);
        if (r + 1 < runs) drop_lists(m);
    }
    s.firstFrame = median(first);
    // Everything built, as after the pieces between events.
    double h = heap_mb();
    while (off_lod_build_piece(&state, m)) {}
    glFinish();
    (void)h;
    double all = 0, coarse = 0;
    for (uint32_t k = 0; k < m->lod.levels; k++) {
        double e = (double)off_lod_elements(m, k);
        all += e;
        if (k) coarse += e;
    }
    s.coarseMb = coarse / std::max(1.0, all - coarse);  // coarse elements per full element
    moving_ms(3);  // the cost per element learned
    s.moving = moving_ms(7);
    drop_lists(m);
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    std::string kind = argc > 1 ? argv[1] : "cloud", side = argc > 2 ? argv[2] : "both";
    const bool mesh = kind == "mesh";
    cavegen_opts opt{mesh ? 3u : 1u, mesh ? 5000000u : 10000000u, mesh, false, false};
    std::string path = bench_path(mesh ? "mesh5m.off" : "cloud10m.off");
    if (!bench_generate(path, [&](FILE *out) { return cavegen_write(opt, out); })) return 1;

    orkal_glut_test_window("bench_lod");
    orkal_init(&state);
    orkal_gfx_use(&state, &orkal_gfx_gl);
    glEnable(GL_COLOR_MATERIAL);
    state.window.winWidth = 640;
    state.window.winHeight = 480;
    glutReshapeWindow(640, 480);

    rk_model *m = &state.models[0];
    std::vector<double> loads;
    for (int r = 0; r < 3; r++) {
        off_unload(&state, m);
        free(m->filename);
        m->filename = strdup(path.c_str());
        double t = now_ms();
        if (!off_load(&state, m)) {
            fprintf(stderr, "%s\n", state.errorText);
            return 1;
        }
        loads.push_back(now_ms() - t);
    }
    off_show_default(m);
    state.modelsLoaded = 1;
    orkal_find_model(&state);
    state.pace.clock = orkal_pace_monotonic;
    double load = median(loads);
    printf("%s: %u vertices, %u triangles; load alone %.0f ms (median of 3)\n", kind.c_str(), m->nv, m->nf, load);

    Side today, lod;
    if (side != "lod") {
        today = run_today(m, 3);
        printf("today's full list: first frame %.0f ms after the load (%.2f x load), frame while moving %.0f ms, "
               "list %.0f MB\n",
               today.firstFrame, (load + today.firstFrame) / load, today.moving, today.listMb);
    }
    if (side != "full") {
        lod = run_lod(m, 3);
        printf("levels of detail: first frame %.0f ms after the load (%.2f x load), frame while moving %.0f ms, "
               "coarse levels %.1f %% of the full level's elements\n",
               lod.firstFrame, (load + lod.firstFrame) / load, lod.moving, 100 * lod.coarseMb);
    }
    if (side == "both")
        printf("ratios new / today (medians): first frame %.3f, launch to first frame %.3f, frame while moving %.3f\n",
               lod.firstFrame / today.firstFrame, (load + lod.firstFrame) / (load + today.firstFrame),
               lod.moving / today.moving);
    printf("peak resident %.0f MB\n", bench_peak_mb());
    return 0;
}
