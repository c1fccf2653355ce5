// The scan over the photo: the photo camera's matrices against the lens
// model, the overlay's pixels against a software projection of the mesh on
// the real reconstruction, and looking through a camera of the generated
// cave against the overlay it is meant to match.
#include <GL/freeglut.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "../tools/nvmgen_cave.h"
#include "base/gfx.h"
#include "base/orkal.h"
#include "geom/affine.h"
#include "gl/render_gl.h"
#include "model/offloader_lod.h"
#include "nvm/nvm_cam.h"
#include "nvm/nvm_lens.h"
#include "support.h"
#include "view/render_photo.h"

namespace {

const std::string kReal = "/work/shared/data/nvm/dlib_table";

// A camera of a model turned and moved, with roll and barrel distortion: a
// point's place in the pinhole picture (the matrices) is its ideal position
// over the reach, and the bending mesh takes each photo position there.
TEST(PhotoView, MatricesAndMeshFollowTheLens)
{
    rk_model model{};
    rk_nvm nvm{};
    nvm.model = &model;
    rk_nvmcam cam{};
    cam.nvm = &nvm;
    cam.width = 320, cam.height = 240, cam.focal = 400, cam.radial = 0.4f;
    // Rolled 20 degrees about its axis, which looks along +x.
    const double r = 20 * M_PI / 180;
    const double rot[3][3] = {{0, std::cos(r), std::sin(r)}, {0, -std::sin(r), std::cos(r)}, {1, 0, 0}};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) cam.rot[i][j] = (float)rot[i][j];
    cam.center[0] = 1, cam.center[1] = 2, cam.center[2] = 3;
    // The model turned 90 degrees about +y (x' = z, z' = -x) and moved.
    float *t = model.transform.m;
    t[8] = 1, t[5] = 1, t[2] = -1, t[15] = 1, t[12] = 10, t[13] = -5, t[14] = 2;

    rk_photo_view pv;
    ASSERT_EQ(orkal_photo_view(&cam, &pv), 1);
    EXPECT_GT(pv.reachX, 1.05f) << "barrel distortion: the photo's frame reaches beyond the pinhole's";
    EXPECT_EQ(pv.cells, 32);
    const float points[][3] = {{5, 2.3f, 3.4f}, {9, 1, 5}, {4, 2, 3}};
    for (const auto &X : points) {
        float x, y;
        ASSERT_EQ(nvm_project(&cam, X, &x, &y, nullptr), 1);
        float iu, iv;
        ASSERT_EQ(nvm_ideal_norm(&cam, x / 160, y / 120, &iu, &iv), 1);
        double world[4] = {0, 0, 0, 1}, eye[4] = {0, 0, 0, 0}, clip[4] = {0, 0, 0, 0};
        for (int i = 0; i < 3; i++) world[i] = t[i] * X[0] + t[4 + i] * X[1] + t[8 + i] * X[2] + t[12 + i];
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++) eye[i] += pv.camera.m[4 * j + i] * world[j];
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++) clip[i] += pv.projection.m[4 * j + i] * eye[j];
        EXPECT_NEAR(clip[0] / clip[3], iu / pv.reachX, 1e-5);
        EXPECT_NEAR(clip[1] / clip[3], -iv / pv.reachY, 1e-5) << "y up in the pane, down in the photo";
        EXPECT_GT(clip[2] / clip[3], -1);
        EXPECT_LT(clip[2] / clip[3], 1);
    }
    const int side = pv.cells + 1;
    std::vector<float> xy(side * side * 2), st(side * side * 2);
    std::vector<unsigned char> ok(side * side);
    orkal_photo_mesh(&cam, &pv, xy.data(), st.data(), ok.data());
    EXPECT_EQ(xy[0], -1.0f);
    EXPECT_EQ(xy[1], 1.0f) << "the mesh starts at the photo's top-left corner";
    const int mid = (side / 2) * side + side / 2;
    EXPECT_FLOAT_EQ(st[2 * mid], 0.5f);
    EXPECT_FLOAT_EQ(st[2 * mid + 1], 0.5f);
    EXPECT_LT(st[0], 0.02f) << "the photo's corner samples the pinhole picture near its edge";
    EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), side * side);

    cam.radial = 0;
    ASSERT_EQ(orkal_photo_view(&cam, &pv), 1);
    EXPECT_EQ(pv.reachX, 1.0f);
    EXPECT_EQ(pv.cells, 1);
    model.transform = rk_affine{};  // cannot be inverted
    EXPECT_EQ(orkal_photo_view(&cam, &pv), 0);
}

// The scene alone: the status line (the last load's notice) is cleared first.
std::vector<unsigned char> read_frame()
{
    state.message.text[0] = 0;
    orkal_gfx_frame(&state);
    glFinish();
    std::vector<unsigned char> px(640 * 480 * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, 640, 480, GL_RGB, GL_UNSIGNED_BYTE, px.data());
    return px;
}

// Which pane pixels of a 640 x 480 photo-camera view of a 320 x 240 photo
// the mesh covers: each pixel centre taken to its ideal position through
// the lens model (or, with lens false, as if there were none) and tested
// against the triangles projected through the pinhole, whose edges are
// straight there.
std::vector<bool> software_cover(const rk_model &m, const rk_nvmcam &cam, bool lens)
{
    rk_nvmcam pin = cam;
    pin.radial = 0;
    const rk_nvmcam &bend = lens ? cam : pin;
    // Ideal pane position of every pixel centre, in pane pixels.
    std::vector<double> ix(640 * 480), iy(640 * 480);
    std::vector<bool> cover(640 * 480);
    for (int y = 0; y < 480; y++)
        for (int x = 0; x < 640; x++) {
            const float u = (x + 0.5f) / 320 - 1, v = 1 - (y + 0.5f) / 240;  // photo units, y down
            float iu, iv;
            if (!nvm_ideal_norm(&bend, u, v, &iu, &iv)) iu = iv = NAN;
            ix[(size_t)y * 640 + x] = (iu + 1) * 320, iy[(size_t)y * 640 + x] = (1 - iv) * 240;
        }
    // The pane pixels whose ideal positions may fall in an ideal box: its
    // corners and edge middles through the lens, and a margin.
    auto pane_box = [&](double x0, double x1, double y0, double y1, int box[4]) {
        box[0] = 640, box[1] = -1, box[2] = 480, box[3] = -1;
        for (double fx : {0.0, 0.5, 1.0})
            for (double fy : {0.0, 0.5, 1.0}) {
                const double px = x0 + fx * (x1 - x0), py = y0 + fy * (y1 - y0);
                double mx, my;
                if (!nvm_lens_distort(bend.radial, (px / 320 - 1) * 160 / cam.focal, (1 - py / 240) * 120 / cam.focal,
                                      &mx, &my)) {
                    box[0] = 0, box[1] = 639, box[2] = 0, box[3] = 479;
                    return;
                }
                const double qx = (mx * cam.focal / 160 + 1) * 320, qy = (1 - my * cam.focal / 120) * 240;
                box[0] = std::min(box[0], (int)std::floor(qx) - 3), box[1] = std::max(box[1], (int)std::ceil(qx) + 3);
                box[2] = std::min(box[2], (int)std::floor(qy) - 3), box[3] = std::max(box[3], (int)std::ceil(qy) + 3);
            }
        box[0] = std::max(box[0], 0), box[1] = std::min(box[1], 639);
        box[2] = std::max(box[2], 0), box[3] = std::min(box[3], 479);
    };
    for (uint32_t f = 0; f < m.nf; f++) {
        double X[3], Y[3];
        bool all = true;
        for (int k = 0; k < 3; k++) {
            const uint32_t i = m.t[f].idx[k];
            const float p[3] = {m.v[i].x, m.v[i].y, m.v[i].z};
            float x = 0, y = 0;
            all = all && !rk_bit(m.dv, i) && nvm_project(&pin, p, &x, &y, nullptr);
            X[k] = (x + 160) * 2, Y[k] = 480 - (y + 120) * 2;
        }
        if (!all) continue;
        const double area = (X[1] - X[0]) * (Y[2] - Y[0]) - (X[2] - X[0]) * (Y[1] - Y[0]);
        if (area == 0) continue;
        const double x0 = std::min({X[0], X[1], X[2]}), x1 = std::max({X[0], X[1], X[2]});
        const double y0 = std::min({Y[0], Y[1], Y[2]}), y1 = std::max({Y[0], Y[1], Y[2]});
        if (x1 < -200 || x0 > 840 || y1 < -200 || y0 > 680) continue;
        int box[4];
        pane_box(x0, x1, y0, y1, box);
        for (int y = box[2]; y <= box[3]; y++)
            for (int x = box[0]; x <= box[1]; x++) {
                const size_t i = (size_t)y * 640 + x;
                const double px = ix[i], py = iy[i];
                if (!(px >= x0 && px <= x1 && py >= y0 && py <= y1)) continue;
                double b[3];
                for (int e = 0; e < 3; e++) {
                    const int j = (e + 1) % 3, k = (e + 2) % 3;
                    b[e] = ((X[k] - X[j]) * (py - Y[j]) - (Y[k] - Y[j]) * (px - X[j])) / area;
                }
                if (b[0] >= 0 && b[1] >= 0 && b[2] >= 0) cover[i] = true;
            }
    }
    return cover;
}

// Pixels covered by the GL picture (anything but black) that the software
// cover does not hold, and the other way round; and the GL picture's cover.
struct Agreement {
    long covered = 0, differ = 0;
};
Agreement agree(const std::vector<unsigned char> &px, const std::vector<bool> &cover)
{
    Agreement a;
    for (size_t i = 0; i < cover.size(); i++) {
        const bool gl = px[3 * i] > 8 || px[3 * i + 1] > 8 || px[3 * i + 2] > 8;
        a.covered += gl;
        a.differ += gl != cover[i];
    }
    return a;
}

class PhotoViewGL : public GLTest {};

// The same on the GL at hand (0) and drawn as on older ones: the scan
// copied from the pane (2), bent by a mesh (1).
class PhotoViewGLAsVersion : public PhotoViewGL, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        PhotoViewGL::SetUp();
        orkal_gl_act_as_version(GetParam());
    }
    void TearDown() override
    {
        orkal_gl_act_as_version(0);
        PhotoViewGL::TearDown();
    }
};
INSTANTIATE_TEST_SUITE_P(Versions, PhotoViewGLAsVersion, ::testing::Values(0, 2, 1),
                         [](const ::testing::TestParamInfo<int> &v) {
                             return std::string(v.param == 0 ? "AtHand" : v.param == 2 ? "Copied" : "Meshed");
                         });

// A generated walk of 30,000 vertices photographed by `cameras` cameras of
// 320 x 240, loaded as model 0 with its reconstruction, in a 640 x 480 window.
bool load_walk(const TempDir &dir, CommandHarness &h, int cameras)
{
    nvmgen_cave_opts opt;
    opt.cameras = cameras, opt.vertices = 30000, opt.width = 320, opt.height = 240;
    std::string why;
    if (!nvmgen_write_cave(opt, dir.path("walk.nvm"), &why)) {
        ADD_FAILURE() << why;
        return false;
    }
    h.run("model 0 load " + dir.path("walk.off"));
    h.run("model 0 display faces");
    h.run("model 0 nvm load 0 from " + dir.path("walk.nvm"));
    state.window.winWidth = 640, state.window.winHeight = 480;
    return true;
}

// The photo-camera view of camera `cam` of model 0, the scan at `opacity`
// over its photo.
void show_photo(CommandHarness &h, int cam, const std::string &opacity)
{
    h.run("view switch nvmcam");
    h.run("model 0 nvm camera " + std::to_string(cam) + " set-active");
    h.run("view scan-overlay " + opacity);
}

// On the real reconstruction: the table's mesh over camera 10's photo at
// opacity 1 covers the pixels a software projection through the lens covers;
// the plain pinhole would miss many more. The marker stays on top, the light
// is the scene's, deleted vertices are not drawn.
TEST_P(PhotoViewGLAsVersion, ScanAtOpacityOneCoversWhatTheLensProjects)
{
    if (access((kReal + "/dlib_table.nvm").c_str(), R_OK)) GTEST_SKIP() << "no " << kReal;
    CommandHarness h;
    h.run("model 0 load " + kReal + "/dlib_table_afsr_mesh.off");
    h.run("model 0 display faces");
    h.run("model 0 nvm load 0 from " + kReal + "/dlib_table.nvm");
    state.window.winWidth = 640, state.window.winHeight = 480;
    show_photo(h, 10, "1");
    ASSERT_NE(nullptr, state.recon.texturedCam) << nvm_texture_failure();
    ASSERT_EQ("", h.out);
    std::vector<unsigned char> px = read_frame();
    const rk_model &m = state.models[0];
    const rk_nvmcam &cam = *state.recon.texturedCam;
    const Agreement lens = agree(px, software_cover(m, cam, true)), pinhole = agree(px, software_cover(m, cam, false));
    printf("scan silhouette: %ld pixels covered, %ld differ from the lens projection, %ld from the pinhole\n",
           lens.covered, lens.differ, pinhole.differ);
    EXPECT_GT(lens.covered, 640L * 480 / 10);
    EXPECT_LT(lens.differ, lens.covered / 50) << "edge pixels only";
    EXPECT_GT(pinhole.differ, 3 * lens.differ);

    // The marker on top; the light as the scene's.
    auto red_at_centre = [&] {
        for (int y = 236; y <= 244; y++)
            for (int x = 300; x <= 340; x++) {
                const unsigned char *p = &px[((size_t)y * 640 + x) * 3];
                if (p[0] > 200 && p[1] < 60 && p[2] < 60) return true;
            }
        return false;
    };
    EXPECT_TRUE(red_at_centre());
    h.run("light enable");
    std::vector<unsigned char> lit = read_frame();
    EXPECT_NE(px, lit) << "the scan is lit when the scene is";
    h.run("light disable");

    // Deleted vertices are not drawn: with all of them deleted the photo's
    // place is black at opacity 1.
    std::fill(m.dv, m.dv + rk_bitset_bytes(m.nv), 0xff);
    h.run("model 0 display faces");
    px = read_frame();
    long left = 0;
    for (size_t i = 0; i < px.size(); i += 3) left += px[i] > 8 || px[i + 1] > 8 || px[i + 2] > 8;
    EXPECT_LT(left, 200) << "only the marker";
}

// The generated cave: looking through a camera puts the perspective view
// where the photo was taken, with its field of view, so the perspective view
// and the scan over the photo at opacity 1 are the same picture.
TEST_F(PhotoViewGL, LookingThroughMatchesTheScanOverThePhoto)
{
    TempDir dir;
    CommandHarness h;
    ASSERT_TRUE(load_walk(dir, h, 6));
    h.run("model 0 nvm camera 3 set-active look-through");
    ASSERT_EQ("", h.out);
    const rk_nvmcam &cam = state.models[0].nvm->cams[3];
    EXPECT_FLOAT_EQ(state.view.fov, (float)(2 * std::atan(120.0 / 240) * 180 / M_PI));
    EXPECT_NEAR(state.cam.x, cam.center[0], 1e-5);
    EXPECT_NEAR(state.cam.z, cam.center[2], 1e-5);
    const double d[3] = {std::cos(state.cam.pitch) * std::cos(state.cam.yaw), std::sin(state.cam.pitch),
                         std::cos(state.cam.pitch) * std::sin(state.cam.yaw)};
    EXPECT_GT(d[0] * cam.rot[2][0] + d[1] * cam.rot[2][1] + d[2] * cam.rot[2][2], 1 - 1e-6);

    h.run("view switch caver");
    std::vector<unsigned char> caver = read_frame();
    h.run("view switch nvmcam");
    h.run("view scan-overlay 1");
    std::vector<unsigned char> scan = read_frame();
    // Away from the camera marker's dot at the centre and the view text at
    // the bottom, the two agree but for a rare edge pixel.
    long differ = 0, compared = 0, dark = 0;
    for (int y = 30; y < 480; y++)
        for (int x = 0; x < 640; x++) {
            if (std::abs(x - 320) < 12 && std::abs(y - 240) < 12) continue;
            const size_t i = ((size_t)y * 640 + x) * 3;
            compared++;
            dark += scan[i] < 8 && scan[i + 1] < 8 && scan[i + 2] < 8;
            differ += std::abs(caver[i] - scan[i]) + std::abs(caver[i + 1] - scan[i + 1]) +
                          std::abs(caver[i + 2] - scan[i + 2]) > 24;
        }
    EXPECT_LT(dark, compared / 20) << "the passage fills the view";
    EXPECT_LT(differ, compared / 200) << differ << " of " << compared;

    // Half way, each pixel is the mean of the photo's and the scan's.
    h.run("view scan-overlay 0");
    std::vector<unsigned char> photo = read_frame();
    h.run("view scan-overlay 0.5");
    std::vector<unsigned char> half = read_frame();
    long off = 0;
    for (size_t i = 0; i < half.size(); i++) off += std::abs(2 * half[i] - photo[i] - scan[i]) > 4;
    EXPECT_LT(off, (long)half.size() / 200) << off << " of " << half.size() << " channels";
    h.run("view scan-overlay 1");

    // With the walls beyond 8 m deleted the passage ends in a hole: its
    // outline is where a software projection of what is left puts it.
    rk_model &m = state.models[0];
    for (uint32_t i = 0; i < m.nv; i++) {
        const double dx = m.v[i].x - cam.center[0], dy = m.v[i].y - cam.center[1], dz = m.v[i].z - cam.center[2];
        if (dx * dx + dy * dy + dz * dz > 64) rk_bit_set(m.dv, i);
    }
    h.run("model 0 display faces");
    const Agreement a = agree(read_frame(), software_cover(m, cam, true));
    printf("cave silhouette: %ld pixels covered, %ld differ from the software projection\n", a.covered, a.differ);
    EXPECT_LT(a.covered, 640L * 480 * 95 / 100) << "a hole where the passage goes on";
    EXPECT_GT(a.covered, 640L * 480 / 2);
    EXPECT_LT(a.differ, a.covered / 100);
}

// A distorted camera's scan is bent vertex by vertex by a program of the GL
// layer that lights and fogs as the fixed pipeline does: with a lens too
// weak to move a pixel, the picture is the plain camera's, lit or not,
// fogged or not.
TEST_P(PhotoViewGLAsVersion, BentScanIsLitAndFoggedAsThePlainOne)
{
    TempDir dir;
    CommandHarness h;
    ASSERT_TRUE(load_walk(dir, h, 4));
    show_photo(h, 2, "1");
    ASSERT_EQ("", h.out);
    rk_nvmcam &cam = state.models[0].nvm->cams[2];
    // A fitted plane's blue patch stays unlit: one 3 m in front of the
    // camera, facing it.
    rk_model &m = state.models[0];
    std::fill(m.mv, m.mv + rk_bitset_bytes(m.nv), 0xff);
    ASSERT_EQ(af_fit_plane(&state, 0), 1) << state.errorText;
    std::fill(m.mv, m.mv + rk_bitset_bytes(m.nv), 0);
    for (int r = 0; r < 3; r++) {
        m.planeCenter[r] = cam.center[r] + 3 * cam.rot[2][r];
        m.planeAxes[r][0] = cam.rot[2][r], m.planeAxes[r][1] = cam.rot[1][r], m.planeAxes[r][2] = cam.rot[0][r];
    }
    m.planeSize = 1;
    h.run("model 0 display faces");
    glEnable(GL_COLOR_MATERIAL);  // as the program's window has it
    for (const char *setup : {"light disable", "light enable", "view fog set 20"}) {
        SCOPED_TRACE(setup);
        h.run(setup);
        cam.radial = 0;
        std::vector<unsigned char> plain = read_frame();
        cam.radial = 1e-7f;
        std::vector<unsigned char> bent = read_frame();
        long differ = 0, lit = 0, blue = 0;
        for (size_t i = 0; i < plain.size(); i += 3) {
            lit += plain[i] + plain[i + 1] + plain[i + 2] > 24;
            blue += plain[i + 2] > plain[i] + 60 && plain[i + 2] > plain[i + 1] + 60;
            differ += std::abs(plain[i] - bent[i]) + std::abs(plain[i + 1] - bent[i + 1]) +
                          std::abs(plain[i + 2] - bent[i + 2]) > 6;
        }
        EXPECT_GT(lit, (long)plain.size() / 3 / 4) << "the passage shows";
        EXPECT_LT(differ, (long)plain.size() / 3 / 500) << differ << " pixels differ";
        EXPECT_GT(blue, 100) << "the plane patch in view";
        printf("%s: %ld pixels lit, %ld blue, %ld differ\n", setup, lit, blue, differ);
    }
    EXPECT_EQ("", h.out);
    EXPECT_GT(state.view.views[VIEW_NVMCAM].fog, 0.0f);
    cam.radial = 0;
    glDisable(GL_COLOR_MATERIAL);
}

// The scan's picture is kept while nothing it shows changes: after each
// change below the frame is the one a fresh draw makes, and a change on the
// photo's side alone (opacity, marker, a lamp left behind) draws no scan.
TEST_P(PhotoViewGLAsVersion, KeptScanIsTheFreshOneAfterEveryChange)
{
    TempDir dir;
    CommandHarness h;
    ASSERT_TRUE(load_walk(dir, h, 4));
    show_photo(h, 2, "0.75");
    ASSERT_EQ("", h.out);
    rk_model &m = state.models[0];
    ASSERT_GE(m.lod.levels, 2u);
    read_frame();
    struct Step {
        const char *what;
        std::function<void()> change;
        bool redraws;
    };
    const Step steps[] = {
        {"nothing", [] {}, false},
        {"opacity", [&] { h.run("view scan-overlay 0.5"); }, false},
        {"next match", [&] { h.run("model 0 nvm camera 2 next-match"); }, false},
        {"lamp on", [&] { h.run("light enable"); }, true},
        {"the walker carries the lamp", [&] { h.run("camera advance by 0.5"); }, true},
        {"the lamp left behind", [&] { h.run("light drop"); }, false},
        {"the walker without it", [&] { h.run("camera advance by 0.5"); }, false},
        {"fog", [&] { h.run("view fog set 15"); }, true},
        {"another level built",
         [&] {
             m.lod.level[1].built = 0;
             off_lod_build_level(&state, &m, 1);
         },
         false},
        {"that level drawn", [&] { m.lod.drawn = 1; }, true},
        {"the full one again", [&] { m.lod.drawn = 0; }, true},
        {"model turned", [&] { h.run("model 0 transform yaw 2"); }, true},
        {"vertices deleted",
         [&] {
             for (uint32_t i = 0; i < m.nv; i += 3) rk_bit_set(m.dv, i);
             h.run("model 0 display faces");
         },
         true},
        {"edges", [&] { h.run("model 0 display edges"); }, true},
        {"lens", [&] { state.models[0].nvm->cams[2].radial = 0.05f; }, true},
        {"window", [&] { state.window.winWidth = 600; }, true},
        {"another camera", [&] { h.run("model 0 nvm camera 1 set-active"); }, true},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        const unsigned before = orkal_gl_scans_drawn();
        step.change();  // a command may draw its frame
        const std::vector<unsigned char> kept = read_frame();
        EXPECT_EQ(orkal_gl_scans_drawn() > before, step.redraws);
        orkal_gl_scan_forget();
        EXPECT_TRUE(kept == read_frame()) << "the frame after the change is a fresh one's";
    }
    EXPECT_EQ("", h.out);
}

} // namespace
