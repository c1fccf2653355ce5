// Display-list builds on huge models, against a bare loop that compiles the
// same points (colour and position only) into a list in the same run, and the
// frame time and memory of a 10-million-point list. Needs a display (run it
// under xvfb-run); LIBGL_ALWAYS_SOFTWARE=1 gives Mesa's software renderer.
//
//   bench_lists --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <GL/freeglut.h>
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "app/orkal_shell.h"
#include "base/gfx.h"
#include "base/orkal.h"
#include "gl/render_gl.h"
#include "model/offloader.h"

namespace
{

constexpr uint32_t kCloudPoints = 10'000'000;
constexpr uint32_t kRingPoints = 1000; // mesh: rings of 1000 vertices, 2 triangles per cell
constexpr uint32_t kMeshRings = 2001;  // 4,000,000 triangles

// A model held in memory: a winding tube of radius about 3 m, coloured by
// height, as a point cloud or as a grid of triangles.
struct Cave {
    std::vector<rk_vertex> v;
    std::vector<rk_triangle> t;
    std::vector<unsigned char> mv, dv;
    rk_model m{};

    Cave(uint32_t rings, uint32_t around, bool mesh)
    {
        uint32_t nv = rings * around;
        v.resize(nv);
        for (uint32_t j = 0; j < rings; j++) {
            float s = 400.0f * (float)j / (float)rings;
            float cx = s, cz = 30.0f * std::sin(s / 40.0f), cy = 5.0f * std::sin(s / 25.0f);
            for (uint32_t k = 0; k < around; k++) {
                float a = 6.2831853f * ((float)k + 0.37f * (float)(j & 7)) / (float)around;
                float r = 3.0f + 0.2f * std::sin(7.0f * a + s);
                rk_vertex &p = v[(size_t)j * around + k];
                p.x = cx;
                p.y = cy + 2.0f * r / 3.0f * std::sin(a);
                p.z = cz + r * std::cos(a);
                p.nx = 0, p.ny = -std::sin(a), p.nz = -std::cos(a);
                uint8_t shade = (uint8_t)(120 + 100 * (p.y - cy + 2.2f) / 4.4f);
                p.r = shade, p.g = (uint8_t)(shade * 0.9f), p.b = (uint8_t)(shade * 0.8f);
            }
        }
        if (mesh)
            for (uint32_t j = 0; j + 1 < rings; j++)
                for (uint32_t k = 0; k < around; k++) {
                    uint32_t a = j * around, b = a + around, k1 = (k + 1) % around;
                    t.push_back({{a + k, b + k, b + k1}});
                    t.push_back({{a + k, b + k1, a + k1}});
                }
        mv.assign(rk_bitset_bytes(nv), 0);
        dv.assign(rk_bitset_bytes(nv), 0);
        m.v = v.data();
        m.t = t.data();
        m.nv = nv;
        m.nf = (uint32_t)t.size();
        m.mv = mv.data();
        m.dv = dv.data();
        m.flags = MODEL_LOADED | (mesh ? MODEL_FACES : MODEL_POINTS);
        m.decSeed = 1;
    }
};

Cave &cloud()
{
    static Cave c(kCloudPoints / kRingPoints, kRingPoints, false);
    return c;
}

Cave &mesh()
{
    static Cave c(kMeshRings, kRingPoints, true);
    return c;
}

// Bytes held by malloc, mapped blocks included: the software renderer keeps
// a list's vertex data there.
double heap_bytes()
{
    struct mallinfo2 mi = mallinfo2();
    return (double)mi.uordblks + (double)mi.hblkhd;
}

void drop_list(rk_model *m)
{
    if (m->flags & MODEL_LISTED) glDeleteLists(m->displayList, 1);
    m->flags &= ~MODEL_LISTED;
}

// The baseline: the same elements compiled with no tests at all.
void bare_points(const Cave &c)
{
    glColor3f(1, 0, 0);
    glBegin(GL_POINTS);
    for (const rk_vertex &p : c.v) {
        glColor3ub(p.r, p.g, p.b);
        glVertex3f(p.x, p.y, p.z);
    }
    glEnd();
}

void bare_triangles(const Cave &c)
{
    glColor3f(1, 0, 0);
    glBegin(GL_TRIANGLES);
    for (const rk_triangle &t : c.t)
        for (uint32_t i : t.idx) {
            const rk_vertex &p = c.v[i];
            glNormal3f(p.nx, p.ny, p.nz);
            glColor3ub(p.r, p.g, p.b);
            glVertex3f(p.x, p.y, p.z);
        }
    glEnd();
}

void BM_BareList(benchmark::State &st, Cave &(*model)(), bool triangles)
{
    Cave &c = model();
    for (auto _ : st) {
        GLuint list = glGenLists(1);
        glNewList(list, GL_COMPILE);
        triangles ? bare_triangles(c) : bare_points(c);
        glEndList();
        st.PauseTiming();
        glDeleteLists(list, 1);
        st.ResumeTiming();
    }
}

void BM_Relist(benchmark::State &st, Cave &(*model)())
{
    Cave &c = model();
    c.m.decRate = (uint32_t)st.range(0);
    for (auto _ : st) {
        off_relist(&state, &c.m);
        st.PauseTiming();
        drop_list(&c.m);
        st.ResumeTiming();
    }
}

// Replays the whole cloud, seen from above, in a 640 x 480 viewport.
void BM_CloudFrame(benchmark::State &st)
{
    Cave &c = cloud();
    c.m.decRate = 0;
    double before = heap_bytes();
    off_relist(&state, &c.m);
    glFinish();
    double listBytes = heap_bytes() - before;
    glViewport(0, 0, 640, 480);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(-10, 410, -160, 160, -1000, 1000);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glRotatef(90, 1, 0, 0); // look down the y axis
    glEnable(GL_DEPTH_TEST);
    glPointSize(1);
    for (auto _ : st) {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glCallList(c.m.displayList);
        glFinish();
    }
    st.counters["list_MB"] = listBytes / 1e6;
    st.counters["bytes_per_point"] = listBytes / kCloudPoints;
    drop_list(&c.m);
}

// One build per run, in milliseconds of real time: a list of millions of
// points takes seconds to build.
void one_build(benchmark::internal::Benchmark *b) { b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1); }

} // namespace

BENCHMARK_CAPTURE(BM_BareList, cloud_10M, cloud, false)->Apply(one_build);
BENCHMARK_CAPTURE(BM_Relist, cloud_10M, cloud)->Arg(0)->Arg(8)->Apply(one_build);
BENCHMARK_CAPTURE(BM_BareList, mesh_4M, mesh, true)->Apply(one_build);
BENCHMARK_CAPTURE(BM_Relist, mesh_4M, mesh)->Arg(0)->Arg(8)->Apply(one_build);
BENCHMARK(BM_CloudFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char **argv)
{
    orkal_glut_test_window("bench_lists");
    orkal_init(&state);
    orkal_gfx_use(&state, &orkal_gfx_gl);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
