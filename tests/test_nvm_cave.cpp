// The synthetic cave reconstruction of tools/nvmgen_cave.h: it loads, its
// measurements are where the camera model puts its points, its photos are
// found and decode at the cameras' size, and the tool's own visibility test
// leaves out what a camera cannot see.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "../tools/nvmgen_cave.h"
#include "base/orkal.h"
#include "model/offloader.h"
#include "nvm/nvm.h"
#include "nvm/nvm_image.h"
#include "nvm/nvm_reproject.h"
#include "support.h"
#include "app/orkal_shell.h"

namespace {

TEST(NvmCave, MeasurementsReprojectAndPhotosDecode)
{
    orkal_init(&state);
    TempDir dir;
    nvmgen_cave_opts opt;
    opt.cameras = 6, opt.vertices = 20000, opt.width = 320, opt.height = 240;
    const std::string path = dir.path("walk.nvm");
    std::string why;
    ASSERT_TRUE(nvmgen_write_cave(opt, path, &why)) << why;

    nvmgen::Mesh mesh;
    ASSERT_TRUE(nvmgen::parse_coff(read_file(dir.path("walk.off")).c_str(), mesh));

    rk_model m{};
    ASSERT_EQ(nvm_load(&state, &m, path.c_str(), 0), 1) << state.errorText;
    const rk_nvm *n = m.nvm;
    ASSERT_EQ(n->n_cams, 6);
    EXPECT_GT(n->n_points, 100);
    EXPECT_EQ(n->absolute, 0) << "measurements are relative to the image centre";

    double worst = 0;
    for (int i = 0; i < n->n_points; i++) EXPECT_GE(n->points[i].n_projs, 2) << i;
    for (int k = 0; k < n->n_projs; k++) {
        const rk_nvmproj &q = n->projs[k];
        const rk_nvmcam &c = n->cams[q.camera];
        const float *x = n->points[q.point].pos;
        double p[3];
        for (int r = 0; r < 3; r++) {
            p[r] = 0;
            for (int j = 0; j < 3; j++) p[r] += c.rot[r][j] * (x[j] - c.center[j]);
        }
        ASSERT_GT(p[2], 0) << k;
        worst = std::max({worst, fabs(c.focal * p[0] / p[2] - q.x), fabs(c.focal * p[1] / p[2] - q.y)});
        EXPECT_LE(fabs(q.x), 160.0f) << k;
        EXPECT_LE(fabs(q.y), 120.0f) << k;
    }
    EXPECT_LT(worst, 1.0) << "pixels between a measurement and its point's projection";

    for (int j = 0; j < n->n_cams; j++) {
        char *file = nvm_image_path(n, &n->cams[j]);
        nvm_image img{};
        char reason[256] = "";
        ASSERT_EQ(nvm_decode_image(file, 0, state.tuning.imageLimit, &img, reason, sizeof reason), 1)
            << file << ": " << reason;
        EXPECT_EQ(img.width, 320);
        EXPECT_EQ(img.height, 240);
        // The photo is the mesh seen from the pose the file gives.
        nvmgen::Camera pose{};
        for (int r = 0; r < 3; r++) {
            pose.c[r] = n->cams[j].center[r];
            for (int k = 0; k < 3; k++) pose.r[r][k] = n->cams[j].rot[r][k];
        }
        pose.focal = n->cams[j].focal;
        nvmgen::View v = nvmgen::render(mesh, pose, 320, 240);
        double diff = 0;
        for (size_t k = 0; k < (size_t)320 * 240; k++)
            for (int c = 0; c < 3; c++) diff += abs(img.pixels[k * 4 + c] - v.rgb[k * 3 + c]);
        EXPECT_LT(diff / (320 * 240 * 3), 3.0) << "mean difference per channel, camera " << j;
        free(img.pixels);
        free(file);
    }
    nvm_free(m.nvm);
}

// One wall square 5 m ahead, facing the camera: what lies on it or before
// it is seen; what lies behind it, behind the camera or off the photo is not.
TEST(NvmCave, OnlyVerticesReallyVisibleAreMeasured)
{
    nvmgen::Mesh wall;
    wall.v = {-2, -2, 5, 2, -2, 5, 2, 2, 5, -2, 2, 5};
    wall.rgb.assign(12, 200);
    wall.t = {0, 1, 2, 0, 2, 3};
    nvmgen::Camera cam{};
    cam.q[0] = 1;
    nvmgen::rotation_of(cam.q, cam.r);
    cam.focal = 100;
    nvmgen::View v = nvmgen::render(wall, cam, 200, 200);
    struct Case {
        float x[3];
        bool seen;
    } cases[] = {
        {{0.5f, 0.5f, 5}, true},     // on the wall
        {{0.5f, 0.5f, 3}, true},     // in front of it: nothing hides it
        {{0.5f, 0.5f, 8}, false},    // behind it
        {{0.5f, 0.5f, -5}, false},   // behind the camera
        {{30, 0, 5}, false},         // off the photo
        {{1.5f, -1.5f, 5}, true},    // a corner of the wall, up and right
    };
    for (const Case &c : cases) {
        double u, w;
        EXPECT_EQ(nvmgen::sees(v, cam, c.x, &u, &w), c.seen) << c.x[0] << " " << c.x[1] << " " << c.x[2];
        if (c.seen) {
            EXPECT_NEAR(u, 100.0 * c.x[0] / c.x[2], 1e-9);
            EXPECT_NEAR(w, 100.0 * c.x[1] / c.x[2], 1e-9);
        }
    }
    // The wall is lit where it was drawn and the rest stays black.
    EXPECT_GT(v.rgb[(100 * 200 + 100) * 3], 0);
    EXPECT_EQ(v.rgb[(5 * 200 + 5) * 3], 0);
}

} // namespace

namespace {

// The whole road of a recolouring on the generated cave: the mesh and its
// reconstruction load, one photo is reprojected onto the mesh, and every
// vertex it recoloured carries the photo's colour where the camera model puts
// it; vertices greyed as unseen keep their grey.
TEST(NvmCave, RecolouredVerticesTakeTheColoursOfTheirPhoto)
{
    orkal_init(&state);
    TempDir dir;
    nvmgen_cave_opts opt;
    opt.cameras = 4, opt.vertices = 20000, opt.width = 320, opt.height = 240;
    const std::string path = dir.path("walk.nvm");
    std::string why;
    ASSERT_TRUE(nvmgen_write_cave(opt, path, &why)) << why;

    rk_model &m = state.models[0];
    m.filename = strdup(dir.path("walk.off").c_str());
    ASSERT_EQ(off_load(&state, &m), 1) << state.errorText;
    state.modelsLoaded = 1;
    ASSERT_EQ(nvm_load(&state, &m, path.c_str(), 0), 1) << state.errorText;
    rk_nvmcam *cam = &m.nvm->cams[1];
    ASSERT_EQ(nvm_reproject(&state, &m, cam, REPROJ_RECOLOR | REPROJ_GRAY, 0.05f, 0, 0, nullptr), 1)
        << state.errorText;

    char *file = nvm_image_path(m.nvm, cam);
    nvm_image img{};
    char reason[256] = "";
    ASSERT_EQ(nvm_decode_image(file, 0, state.tuning.imageLimit, &img, reason, sizeof reason), 1) << reason;
    free(file);
    int recoloured = 0, grey = 0;
    for (uint32_t i = 0; i < m.nv; i++) {
        const rk_vertex &v = m.v[i];
        if (v.r == v.g && v.g == v.b && (v.r == 64 || v.r == 128 || v.r == 192)) {
            grey++;
            continue;
        }
        double p[3];
        const float x[3] = {v.x, v.y, v.z};
        for (int r = 0; r < 3; r++) {
            p[r] = 0;
            for (int k = 0; k < 3; k++) p[r] += cam->rot[r][k] * (x[k] - cam->center[k]);
        }
        ASSERT_GT(p[2], 0) << "vertex " << i << " was recoloured from behind the camera";
        int col = (int)std::lrint(cam->focal * p[0] / p[2] + img.width / 2.0);
        int row = (int)std::lrint(cam->focal * p[1] / p[2] + img.height / 2.0);
        col = std::clamp(col, 0, img.width - 1), row = std::clamp(row, 0, img.height - 1);
        // A position half way between pixels may round either way: a
        // neighbour's colour is as good.
        bool found = false;
        for (int dr = -1; dr <= 1 && !found; dr++)
            for (int dc = -1; dc <= 1 && !found; dc++) {
                int r = std::clamp(row + dr, 0, img.height - 1), c = std::clamp(col + dc, 0, img.width - 1);
                const unsigned char *px = &img.pixels[((size_t)r * img.width + c) * 4];
                found = px[0] == v.r && px[1] == v.g && px[2] == v.b;
            }
        EXPECT_TRUE(found) << "vertex " << i << " at pixel " << col << ", " << row;
        recoloured++;
    }
    free(img.pixels);
    EXPECT_GT(recoloured, 200) << "the photo sees a good part of the passage";
    EXPECT_GT(grey, recoloured) << "most of the cave is out of one photo's sight";
    orkal_free(&state);
}

} // namespace
