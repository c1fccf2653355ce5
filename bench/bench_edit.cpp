// Marking and saving large models.
//
// Marking runs on every timer tick of a selection drag, so it is measured for
// 1 and 10 million vertices. Saving is measured against the same file written
// with fprintf("%.6f"), in the same run, to a memory-backed folder when there
// is one so that the disk does not decide the ratio.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "base/orkal.h"
#include "model/offloader.h"

namespace {

// A cave-sized point cloud with colours and normals, a triangle per three
// vertices, and a sprinkling of deleted vertices.
rk_model *make_model(uint32_t nv)
{
    rk_model *m = new rk_model{};
    m->nv = nv;
    m->nf = nv / 3;
    m->v = (rk_vertex *)malloc(sizeof(rk_vertex) * nv);
    m->t = (rk_triangle *)malloc(sizeof(rk_triangle) * m->nf);
    m->mv = (unsigned char *)calloc(rk_bitset_bytes(nv), 1);
    m->dv = (unsigned char *)calloc(rk_bitset_bytes(nv), 1);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> pos(-250, 250), dir(-1, 1);
    for (uint32_t i = 0; i < nv; i++)
        m->v[i] = rk_vertex{pos(rng), pos(rng) * 0.1f, pos(rng), dir(rng),          dir(rng),
                            dir(rng), (uint8_t)rng(),   (uint8_t)rng(),          (uint8_t)rng()};
    for (uint32_t i = 0; i < m->nf; i++) m->t[i] = rk_triangle{{3 * i, 3 * i + 1, 3 * i + 2}};
    for (uint32_t i = 0; i < nv; i += 1000) rk_bit_set(m->dv, i);
    float mv[16] = {0.8f, 0, 0.6f, 0, 0, 1, 0, 0, -0.6f, 0, 0.8f, 0, 5, -1.5f, -20, 1};
    memcpy(m->modelview, mv, sizeof mv);
    m->flags = MODEL_LOADED | MODEL_COLORS | MODEL_NORMALS;
    return m;
}

rk_model *model_of(uint32_t nv)
{
    static rk_model *cache[2];
    rk_model *&m = cache[nv > 2000000];
    if (!m || m->nv != nv) m = make_model(nv);
    return m;
}

// 1 and 10 million vertices, medians over five repetitions.
void mark_runs(benchmark::internal::Benchmark *b)
{
    b->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
    b->Repetitions(5)->ReportAggregatesOnly(true);
}

// One save of 10 million vertices per repetition: the baseline alone takes
// tens of seconds.
void save_runs(benchmark::internal::Benchmark *b)
{
    b->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    b->Repetitions(3)->ReportAggregatesOnly(true);
}

std::string scratch_file()
{
    struct stat st;
    const char *dir = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/orkal-bench-" + std::to_string(getpid()) + ".off";
}

void BM_Mark(benchmark::State &s)
{
    rk_model *m = model_of((uint32_t)s.range(0));
    FILE *keep = stderr;
    stderr = fopen("/dev/null", "w");  // "Marked: %d" on every call
    int marked = 0;
    for (auto _ : s) marked = off_mark(&state, m, 30.0f, 2, 0, -15);
    fclose(stderr);
    stderr = keep;
    s.counters["marked"] = marked;
    s.SetItemsProcessed(s.iterations() * s.range(0));
}
BENCHMARK(BM_Mark)->Apply(mark_runs);

// Baseline: the rule written out plainly, one vertex and one bit at a time on
// one core.
void BM_MarkPlain(benchmark::State &s)
{
    rk_model *m = model_of((uint32_t)s.range(0));
    const float *t = m->modelview;
    const float r = 30.0f, x = 2, y = 0, z = -15;
    int marked = 0;
    for (auto _ : s) {
        memset(m->mv, 0, rk_bitset_bytes(m->nv));
        marked = 0;
        for (uint32_t i = 0; i < m->nv; i++) {
            const rk_vertex &v = m->v[i];
            float ex = t[0] * v.x + t[4] * v.y + t[8] * v.z + t[12];
            float ey = t[1] * v.x + t[5] * v.y + t[9] * v.z + t[13];
            float ez = t[2] * v.x + t[6] * v.y + t[10] * v.z + t[14];
            if (r * r >= (x - ex) * (x - ex) + (y - ey) * (y - ey) + (z - ez) * (z - ez)) {
                rk_bit_set(m->mv, i);
                marked++;
            }
        }
        benchmark::DoNotOptimize(m->mv);
    }
    s.counters["marked"] = marked;
    s.SetItemsProcessed(s.iterations() * s.range(0));
}
BENCHMARK(BM_MarkPlain)->Apply(mark_runs);

void BM_Save(benchmark::State &s)
{
    rk_model *m = model_of((uint32_t)s.range(0));
    std::string path = scratch_file();
    for (auto _ : s)
        if (!off_save(&state, m, path.c_str())) s.SkipWithError(state.errorText);
    unlink(path.c_str());
    s.SetItemsProcessed(s.iterations() * s.range(0));
}

// The same text written the straightforward way, as the baseline.
void BM_SaveFprintf(benchmark::State &s)
{
    rk_model *m = model_of((uint32_t)s.range(0));
    std::string path = scratch_file();
    uint32_t *renum = (uint32_t *)malloc(sizeof(uint32_t) * m->nv);
    for (auto _ : s) {
        FILE *f = fopen(path.c_str(), "w");
        uint32_t kv = 0, kf = 0;
        for (uint32_t i = 0; i < m->nv; i++) kv += !rk_bit(m->dv, i);
        for (uint32_t i = 0; i < m->nf; i++) {
            const rk_triangle &t = m->t[i];
            kf += !rk_bit(m->dv, t.idx[0]) && !rk_bit(m->dv, t.idx[1]) && !rk_bit(m->dv, t.idx[2]);
        }
        fprintf(f, "NCOFF\n%d %d 0\n", kv, kf);
        uint32_t next = 0;
        for (uint32_t i = 0; i < m->nv; i++) {
            if (rk_bit(m->dv, i)) continue;
            renum[i] = next++;
            const rk_vertex &v = m->v[i];
            fprintf(f, "%.6f %.6f %.6f", v.x, v.y, v.z);
            fprintf(f, " %d %d %d", v.r, v.g, v.b);
            fprintf(f, " %.6f %.6f %.6f", v.nx, v.ny, v.nz);
            fprintf(f, "\n");
        }
        for (uint32_t i = 0; i < m->nf; i++) {
            const rk_triangle &t = m->t[i];
            if (rk_bit(m->dv, t.idx[0]) || rk_bit(m->dv, t.idx[1]) || rk_bit(m->dv, t.idx[2])) continue;
            fprintf(f, "3 %d %d %d\n", renum[t.idx[0]], renum[t.idx[1]], renum[t.idx[2]]);
        }
        fflush(f);  // the whole text on disk, as off_save leaves it
        fsync(fileno(f));
        fclose(f);
    }
    free(renum);
    unlink(path.c_str());
    s.SetItemsProcessed(s.iterations() * s.range(0));
}

BENCHMARK(BM_SaveFprintf)->Apply(save_runs);
BENCHMARK(BM_Save)->Apply(save_runs);

}  // namespace

BENCHMARK_MAIN();
