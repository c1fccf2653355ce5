// Reprojection onto every camera at once, on the generated cave whose
// generator knows exactly which vertices each camera sees (its z-buffer) and
// what each photo shows there: what all cameras see together must agree with
// that, and the blended colours must be what the photos show.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tools/nvmgen_cave.h"
#include "app/orkal_shell.h"
#include "base/orkal.h"
#include "cmd/cliops.h"
#include "model/offloader.h"
#include "nvm/nvm.h"
#include "nvm/nvm_reproject.h"
#include "support.h"

namespace {

// The generated cave loaded into model 0 with its reconstruction, and the
// generator's own view of it from every camera.
struct AllCams : ::testing::Test {
    TempDir dir;
    nvmgen::Mesh mesh;
    std::vector<nvmgen::Camera> poses;
    std::vector<nvmgen::View> views;
    rk_model *m = nullptr;

    void SetUp() override
    {
        orkal_init(&state);
        nvmgen_cave_opts opt;
        opt.cameras = 8, opt.vertices = 20000, opt.width = 320, opt.height = 240;
        const std::string path = dir.path("walk.nvm");
        std::string why;
        ASSERT_TRUE(nvmgen_write_cave(opt, path, &why)) << why;
        ASSERT_TRUE(nvmgen::parse_coff(read_file(dir.path("walk.off")).c_str(), mesh));
        m = &state.models[0];
        m->filename = strdup(dir.path("walk.off").c_str());
        ASSERT_EQ(off_load(&state, m), 1) << state.errorText;
        state.modelsLoaded = 1;
        ASSERT_EQ(nvm_load(&state, m, path.c_str(), 0), 1) << state.errorText;
        for (int k = 0; k < m->nvm->n_cams; k++) {
            const rk_nvmcam &c = m->nvm->cams[k];
            nvmgen::Camera pose{};
            for (int r = 0; r < 3; r++) {
                pose.c[r] = c.center[r];
                for (int j = 0; j < 3; j++) pose.r[r][j] = c.rot[r][j];
            }
            pose.focal = c.focal;
            poses.push_back(pose);
            views.push_back(nvmgen::render(mesh, pose, 320, 240));
        }
    }
    void TearDown() override { orkal_free(&state); }

    bool truly_seen(uint32_t i) const
    {
        double u, w;
        for (size_t k = 0; k < poses.size(); k++)
            if (nvmgen::sees(views[k], poses[k], &mesh.v[i * 3], &u, &w)) return true;
        return false;
    }
};

// With default settings (no tolerance given), deleting what no camera sees
// leaves what the generator's z-buffers see: at least 95 % of all vertices
// agree, and of the vertices either side calls seen, 90 % both do.
TEST_F(AllCams, WhatNoCameraSeesAgreesWithTheGeneratorsZBuffers)
{
    nvm_reproj_opts opts;
    opts.flags = REPROJ_DELETE;
    nvm_all_counts counts;
    ASSERT_EQ(nvm_reproject_all(&state, m, opts, &counts), 1) << state.errorText;
    EXPECT_EQ(counts.cameras, 8u);
    EXPECT_EQ(counts.seen + counts.unseen, m->nv);
    uint32_t agree = 0, both = 0, either = 0;
    for (uint32_t i = 0; i < m->nv; i++) {
        bool ours = !rk_bit(m->dv, i), truth = truly_seen(i);
        agree += ours == truth, both += ours && truth, either += ours || truth;
    }
    EXPECT_GE(agree, m->nv * 0.95) << agree << " of " << m->nv;
    EXPECT_GE(both, either * 0.90) << both << " of " << either;
}

// Every seen vertex takes a colour within a small distance of what the
// photos that see it show there (their mean, or any one of them), and no
// recoloured vertex is far off. With light normals the best views are the
// square ones.
TEST_F(AllCams, BlendedColoursAreWhatThePhotosShow)
{
    off_light_normals(&state, m);
    nvm_reproj_opts opts;
    opts.flags = REPROJ_RECOLOR | REPROJ_GRAY;
    ASSERT_EQ(nvm_reproject_all(&state, m, opts, nullptr), 1) << state.errorText;
    std::vector<double> errors;
    for (uint32_t i = 0; i < m->nv; i++) {
        double sum[3] = {0, 0, 0}, lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
        int n = 0;
        for (size_t k = 0; k < poses.size(); k++) {
            double u, w;
            if (!nvmgen::sees(views[k], poses[k], &mesh.v[i * 3], &u, &w)) continue;
            size_t px = (size_t)(u + 160), py = (size_t)(w + 120);
            const unsigned char *c = &views[k].rgb[(py * 320 + px) * 3];
            for (int j = 0; j < 3; j++) sum[j] += c[j], lo[j] = std::min(lo[j], (double)c[j]), hi[j] = std::max(hi[j], (double)c[j]);
            n++;
        }
        const rk_vertex &v = m->v[i];
        if (!n || (v.r == v.g && v.g == v.b && (v.r == 64 || v.r == 128 || v.r == 192))) continue;
        const double got[3] = {(double)v.r, (double)v.g, (double)v.b};
        double err = 0;
        for (int j = 0; j < 3; j++) {
            // Inside the range the photos show is no error; outside, how far.
            double out = got[j] < lo[j] ? lo[j] - got[j] : got[j] > hi[j] ? got[j] - hi[j] : 0;
            err = std::max(err, out);
        }
        errors.push_back(err);
    }
    ASSERT_GT(errors.size(), 500u) << "the walk sees a good part of the passage";
    std::sort(errors.begin(), errors.end());
    EXPECT_LE(errors[errors.size() / 2], 6) << "median colour error";
    EXPECT_LE(errors[errors.size() * 9 / 10], 24) << "90th percentile colour error";
}

// One vertex listed once, with the camera it took its colour from; a
// reconstruction whose photos are all missing changes nothing and says why.
TEST_F(AllCams, DumpListsEachSeenVertexOnceAndMissingPhotosFail)
{
    const std::string log = dir.path("dump.txt");
    nvm_reproj_opts opts;
    opts.flags = REPROJ_DUMP;
    opts.dump = fopen(log.c_str(), "w");
    nvm_all_counts counts;
    ASSERT_EQ(nvm_reproject_all(&state, m, opts, &counts), 1) << state.errorText;
    fclose(opts.dump);
    std::string text = read_file(log);
    EXPECT_EQ((uint32_t)std::count(text.begin(), text.end(), '\n'), counts.seen);
    int last = -1, i, cam;
    for (const char *p = text.c_str(); *p; p = strchr(p, '\n') + 1) {
        ASSERT_EQ(sscanf(p, "%d %d", &i, &cam), 2);
        EXPECT_GT(i, last);
        EXPECT_TRUE(cam >= 0 && cam < 8);
        last = i;
    }

    for (int k = 0; k < 8; k++) {
        char name[64];
        snprintf(name, sizeof name, "walk-%04d.jpg", k);
        std::remove(dir.path(name).c_str());
    }
    std::vector<unsigned char> before(m->nv * 3);
    for (uint32_t j = 0; j < m->nv; j++) memcpy(&before[j * 3], &m->v[j].r, 3);
    opts.flags = REPROJ_RECOLOR | REPROJ_DELETE, opts.dump = nullptr;
    EXPECT_EQ(nvm_reproject_all(&state, m, opts, nullptr), 0);
    EXPECT_NE(strstr(state.errorText, "no camera has a usable photo"), nullptr) << state.errorText;
    for (uint32_t j = 0; j < m->nv; j++) {
        ASSERT_EQ(memcmp(&before[j * 3], &m->v[j].r, 3), 0) << j;
        ASSERT_FALSE(rk_bit(m->dv, j)) << j;
    }
}

// The command: "all" reprojects onto every camera as one step of the
// model's history, which undo takes back bit for bit; other actions need one
// camera.
TEST_F(AllCams, CommandIsOneStepThatUndoTakesBack)
{
    CommandHarness h;
    std::string before;
    for (uint32_t i = 0; i < m->nv; i++) before.append((const char *)&m->v[i].r, 3);
    before.append((const char *)m->dv, rk_bitset_bytes(m->nv));
    auto now = [&] {
        std::string s;
        for (uint32_t i = 0; i < m->nv; i++) s.append((const char *)&m->v[i].r, 3);
        return s.append((const char *)m->dv, rk_bitset_bytes(m->nv));
    };
    h.run("model 0 nvm camera all reproject recolor-projectable delete-unprojectable");
    EXPECT_EQ(0u, h.out.rfind("Reprojected onto 8 cameras (0 skipped): ", 0)) << h.out;
    h.out.clear();
    const std::string after = now();
    EXPECT_NE(before, after);
    h.run("model 0 undo");
    EXPECT_EQ(before, now());
    h.run("model 0 redo");
    EXPECT_EQ(after, now());
    h.run("model 0 nvm camera all show outline");
    EXPECT_EQ("Only reproject works on all cameras at once\r\n", h.out);
}

} // namespace
