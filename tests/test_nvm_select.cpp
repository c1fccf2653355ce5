// Camera selection, ordering, stepping and matches, and what a camera's
// drawing holds, on small reconstructions built in memory.
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/orkal.h"
#include "nvm/nvm.h"
#include "nvm/nvm_display.h"
#include "support.h"
#include "nvm/nvm_image.h"
#include "nvm/nvm_select.h"

namespace {

// A reconstruction of n cameras at the origin looking along +z, with
// measurements (camera, x, y) on points 0, 1, 2, ...
struct Fixture {
    rk_model model{};
    rk_nvm nvm{};
    std::vector<rk_nvmcam> cams;
    std::vector<rk_nvmpoint> points;
    std::vector<rk_nvmproj> projs;
    std::vector<unsigned> projIndex, camIndex;
    std::vector<std::string> names;

    Fixture(int n, std::vector<rk_nvmproj> ms = {}, std::vector<std::string> files = {})
        : cams(n), projs(ms), camIndex(n), names(files)
    {
        for (int i = 0; i < n; i++) {
            if ((int)names.size() <= i) names.push_back("cam" + std::to_string(i) + ".jpg");
            rk_nvmcam &c = cams[i];
            c.nvm = &nvm, c.index = i, c.filename = names[i].data();
            c.rot[0][0] = c.rot[1][1] = c.rot[2][2] = 1;
            c.width = 100, c.height = 50, c.focal = 100;
            camIndex[i] = (unsigned)i;
        }
        for (size_t k = 0; k < projs.size(); k++) {
            projs[k].point = (int)k;
            points.push_back(rk_nvmpoint{{(float)k, 0, 5}, 1, (int)k});
        }
        projIndex.resize(projs.size());
        nvm.cams = cams.data(), nvm.n_cams = n;
        nvm.points = points.data(), nvm.n_points = (int)points.size();
        nvm.projs = projs.data(), nvm.n_projs = (int)projs.size();
        nvm.projIndex = projIndex.data(), nvm.camIndex = camIndex.data();
        nvm.model = &model;
        static char dot[] = ".";
        nvm.dirname = dot;
        for (int k = 0; k < nvm.n_projs; k++) cams[projs[k].camera].n_projs++;
        int total = 0;
        for (auto &c : cams) c.firstIndex = total, total += c.n_projs, c.n_projs = 0;
        for (int k = 0; k < nvm.n_projs; k++) {
            rk_nvmcam &c = cams[projs[k].camera];
            projIndex[c.firstIndex + c.n_projs++] = (unsigned)k;
        }
        for (int i = 0; i < 16; i++) model.transform.m[i] = i % 5 == 0;
    }
};

struct NvmSelect : ::testing::Test {
    void SetUp() override { orkal_init(&state); }
};

TEST_F(NvmSelect, FindsByIndexElseByExactName)
{
    Fixture f(5, {}, {"a", "5", "b", "3 ", "-1"});
    const std::pair<const char *, int> cases[] = {
        {"3", 3}, {"5", 1}, {"0x2", 2}, {"3 ", 3}, {"-1", 4}, {"04", 4}, {"07", -1}, {"b", 2}, {"nope", -1}, {"", -1}};
    for (auto [text, want] : cases) {
        rk_nvmcam *c = nvm_find_cam(&f.nvm, text);
        EXPECT_EQ(c ? c->index : -1, want) << "'" << text << "'";
    }
    EXPECT_EQ(nvm_find_cam(nullptr, "1"), nullptr);
    Fixture twins(3, {}, {"x", "same", "same"});
    EXPECT_EQ(nvm_find_cam(&twins.nvm, "same")->index, 1);
}

TEST_F(NvmSelect, StepsThroughTheOrderWrappingBothWays)
{
    Fixture f(5);
    int from = -1;
    EXPECT_EQ(nvm_step_cam(&f.nvm, 1, &from)->index, 1);  // camera 0 active after loading
    EXPECT_EQ(from, 0);
    EXPECT_EQ(nvm_step_cam(&f.nvm, -1)->index, 4);

    f.nvm.active = -1, f.nvm.lastShown = 3;
    EXPECT_EQ(nvm_step_cam(&f.nvm, 0, &from)->index, 3);
    EXPECT_EQ(from, 3);
    EXPECT_EQ(f.nvm.active, 3);
    nvm_set_active(&f.cams[4]);
    EXPECT_EQ(nvm_step_cam(&f.nvm, 1)->index, 0);
}

TEST_F(NvmSelect, OrdersBehindFirstThenInFrontNearestFirst)
{
    // Depth is eye z: the identity modelview makes it the centre's z.
    const float depths[] = {2.5f, 0.7f, -0.2f, -3.1f};
    Fixture f(4);
    for (int i = 0; i < 16; i++) f.model.modelview[i] = i % 5 == 0;
    for (int i = 0; i < 4; i++) f.cams[i].center[2] = depths[i];
    nvm_order_cams(&f.nvm, 0);
    const unsigned want[] = {1, 0, 2, 3};
    for (int i = 0; i < 4; i++) EXPECT_EQ(f.camIndex[i], want[i]) << i;
    EXPECT_EQ(f.nvm.active, -1);
    EXPECT_EQ(f.nvm.lastShown, -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(nvm_step_cam(&f.nvm, 0)->index, 1);  // the first of the new order
    testing::internal::GetCapturedStdout();

    nvm_order_cams(&f.nvm, 3.0f);  // depths -0.5, -2.3, -3.2, -6.1
    EXPECT_EQ(f.cams[0].depth, -0.5f);
    unsigned a = 0, b = 1;
    f.cams[0].depth = 0.2f, f.cams[1].depth = 0.9f;
    EXPECT_EQ(nvm_depth_cmp(&a, &b), 0);  // less than one unit apart
}

TEST_F(NvmSelect, MatchesStepForwardAndBackWithinTheRange)
{
    // Camera 0 measures at x = 0, 80 (outside), 10, 20; its image is 100 wide.
    Fixture f(1, {{0, 0, 0, 0}, {0, 0, 40, 0}, {0, 0, 10, 0}, {0, 0, 20, 0}});
    state.recon.rasterRange = 0.5f;  // |u| < 0.5 means |x| < 25
    rk_nvmcam *c = &f.cams[0];
    testing::internal::CaptureStdout();
    nvm_step_match(&state, &f.nvm, c, 1);
    EXPECT_EQ(c->match, 2);
    nvm_step_match(&state, &f.nvm, c, 1);
    EXPECT_EQ(c->match, 3);
    nvm_step_match(&state, &f.nvm, c, 1);
    EXPECT_EQ(c->match, 0);  // wraps to the first in range
    nvm_step_match(&state, &f.nvm, c, -1);
    EXPECT_EQ(c->match, 3);  // backwards
    nvm_step_match(&state, &f.nvm, c, -1);
    EXPECT_EQ(c->match, 2);
    nvm_step_match(&state, &f.nvm, c, -1);
    EXPECT_EQ(c->match, 0);  // skips the one outside
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.substr(0, 36), "switch to: 2.000000 0.000000 5.00000");

    c->markerX = -5;  // nothing in range: nothing printed, match stays
    testing::internal::CaptureStdout();
    nvm_step_match(&state, &f.nvm, c, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(c->match, 0);
}

TEST_F(NvmSelect, UnknownImageSizeHasNothingInRange)
{
    Fixture f(1, {{0, 0, 0, 0}});
    f.cams[0].width = f.cams[0].height = 0;  // and no photo "cam0.jpg" to read it from
    testing::internal::CaptureStdout();
    nvm_step_match(&state, &f.nvm, &f.cams[0], 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(std::string(nvm_image_failure()).find("no image: ./cam0.jpg: "), std::string::npos);
}

TEST_F(NvmSelect, AbsoluteMeasurementsCountFromTheTopLeftCorner)
{
    Fixture f(1, {{0, 0, 50, 25}, {0, 0, 100, 0}});
    float u, v;
    nvm_proj_norm(&f.nvm, &f.cams[0], &f.projs[0], &u, &v);
    EXPECT_EQ(u, 1.0f);
    f.nvm.absolute = 1;
    nvm_proj_norm(&f.nvm, &f.cams[0], &f.projs[0], &u, &v);
    EXPECT_EQ(u, 0.0f);
    EXPECT_EQ(v, 0.0f);
    nvm_proj_norm(&f.nvm, &f.cams[0], &f.projs[1], &u, &v);
    EXPECT_EQ(u, 1.0f);
    EXPECT_EQ(v, -1.0f);
}

// The walker stands 2·s behind the camera and looks at its centre: the
// pitch rises over the horizontal distance, whichever way the camera faces.
TEST_F(NvmSelect, SeeingPutsTheWalkerBehindTheCamera)
{
    struct Case {
        float axis[3];  // the camera's viewing axis (third row of rot)
        float eye[3], yaw, pitch;  // degrees
    };
    const float c30 = (float)std::cos(M_PI / 6), s30 = 0.5f;
    const Case cases[] = {
        {{0, 0, 1}, {0, 0, -20}, 90, 0},
        {{0, 0, -1}, {0, 0, 20}, -90, 0},  // facing -z: level, not upside down
        {{c30, s30, 0}, {-20 * c30, -10, 0}, 0, 30},
        {{-c30 * c30, -s30, c30 * s30}, {20 * c30 * c30, 10, -20 * c30 * s30}, 150, -30},
    };
    for (const Case &k : cases) {
        Fixture f(1);
        state.view.views[VIEW_CAVER].rasterSize = 10;
        for (int j = 0; j < 3; j++) f.cams[0].rot[2][j] = k.axis[j];
        nvm_see_cam(&state, &f.nvm, &f.cams[0]);
        EXPECT_NEAR(state.cam.x, k.eye[0], 1e-4);
        EXPECT_NEAR(state.cam.y, k.eye[1], 1e-4);
        EXPECT_NEAR(state.cam.z, k.eye[2], 1e-4);
        EXPECT_NEAR(state.cam.yaw * 180 / M_PI, k.yaw, 1e-3) << k.axis[0] << " " << k.axis[2];
        EXPECT_NEAR(state.cam.pitch * 180 / M_PI, k.pitch, 1e-3) << k.axis[0] << " " << k.axis[2];
    }
    EXPECT_TRUE(in_range(0, 0, 0, 0, 1));
    EXPECT_FALSE(in_range(1, 0, 0, 0, 1));  // on the circle: out
    EXPECT_FALSE(in_range(NAN, 0, 0, 0, 1));
}

// look-through: the walker at the camera's centre through the model's
// transform, heading and pitch along its axis within the pitch limit, and
// the photo's vertical field of view; a camera looking straight up or down
// has no heading and changes nothing.
TEST_F(NvmSelect, LookingThroughStandsAtTheCameraAlongItsAxis)
{
    const float c30 = (float)std::cos(M_PI / 6);
    struct Case {
        float axis[3];
        bool turned;  // model turned 90 degrees about +y and moved by (1, 2, 3)
        float at[3], yaw, pitch;  // degrees
        const char *error;
    } cases[] = {
        {{0, 0, 1}, false, {0, 0, 0}, 90, 0, nullptr},
        {{-c30, 0.5f, 0}, false, {0, 0, 0}, 180, 30, nullptr},
        {{0, 0, 1}, true, {1 + 5, 2, 3}, 0, 0, nullptr},  // centre (0, 0, 5) turns to (5, 0, 0)
        {{0, 0.99999f, 0.0045f}, false, {0, 0, 0}, 90, 89, nullptr},  // held at the limit
        {{0, 1, 0}, false, {}, 0, 0, "Cannot look through camera 0: it looks straight up, so it has no heading"},
        {{0, -1, 0}, false, {}, 0, 0, "Cannot look through camera 0: it looks straight down, so it has no heading"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.axis[0] << " " << k.axis[1] << " " << k.axis[2] << (k.turned ? " turned" : ""));
        Fixture f(1);
        rk_nvmcam &c = f.cams[0];
        for (int j = 0; j < 3; j++) c.rot[2][j] = k.axis[j];
        if (k.turned) {
            c.center[2] = 5;
            float *t = f.model.transform.m;  // x' = z, z' = -x: column-major
            for (int i = 0; i < 16; i++) t[i] = 0;
            t[8] = 1, t[5] = 1, t[2] = -1, t[15] = 1, t[12] = 1, t[13] = 2, t[14] = 3;
        }
        state.cam = rk_cam{7, 7, 7, 1, 1};
        state.view.fov = 60;
        EXPECT_EQ(nvm_look_through(&state, &f.nvm, &c), k.error ? 0 : 1);
        if (k.error) {
            EXPECT_STREQ(state.errorText, k.error);
            EXPECT_EQ(state.cam.x, 7);
            EXPECT_EQ(state.view.fov, 60);
            continue;
        }
        EXPECT_NEAR(state.cam.x, k.at[0], 1e-5);
        EXPECT_NEAR(state.cam.y, k.at[1], 1e-5);
        EXPECT_NEAR(state.cam.z, k.at[2], 1e-5);
        EXPECT_NEAR(state.cam.yaw * 180 / M_PI, k.yaw, 1e-3);
        EXPECT_NEAR(state.cam.pitch * 180 / M_PI, k.pitch, 1e-3);
        EXPECT_NEAR(state.view.fov, 2 * std::atan(25.0 / 100) * 180 / M_PI, 1e-4) << "50 high at focal 100";
    }
}

// ---- drawing ----

struct Prim {
    nvm_prim type;
    std::vector<std::array<float, 3>> v;
    std::vector<std::array<float, 3>> colors;  // colour set before each vertex
};

struct Recorder : nvm_sink {
    std::vector<Prim> prims;
    std::array<float, 3> color_{};
    int texture_on = 0;
    void begin(nvm_prim p) override { prims.push_back({p, {}, {}}); }
    void end() override {}
    void color(float r, float g, float b) override { color_ = {r, g, b}; }
    void vertex(float x, float y, float z) override
    {
        prims.back().v.push_back({x, y, z});
        prims.back().colors.push_back(color_);
    }
    void texture(bool on) override { texture_on += on; }
};

TEST_F(NvmSelect, OutlineIsTheImageRectangleAndPyramid)
{
    Fixture f(1);
    rk_nvmcam *c = &f.cams[0];
    c->width = 4000, c->height = 3000, c->flags = NVMCAM_OUTLINE;
    c->center[0] = 1;
    Recorder r;
    nvm_cam_walk(&f.nvm, c, 10, 1, false, r);
    ASSERT_EQ(r.prims.size(), 2u);
    EXPECT_EQ(r.prims[0].type, NVM_PRIM_LINE_STRIP);
    const std::array<float, 3> strip[] = {{-9, -7.5, 0}, {11, -7.5, 0}, {11, 7.5, 0}, {-9, 7.5, 0}, {-9, -7.5, 0}};
    ASSERT_EQ(r.prims[0].v.size(), 5u);
    for (int k = 0; k < 5; k++) EXPECT_EQ(r.prims[0].v[k], strip[k]) << k;
    ASSERT_EQ(r.prims[1].v.size(), 8u);
    EXPECT_EQ(r.prims[1].v[0], (std::array<float, 3>{1, 0, -5}));  // apex behind the centre
    EXPECT_EQ(r.prims[1].colors[0], (std::array<float, 3>{1, 1, 1}));
}

TEST_F(NvmSelect, MeasurementsInRangeWithTheMatchHighlighted)
{
    Fixture f(1, {{0, 0, 0, 0}, {0, 0, 50, 0}, {0, 0, 10, 5}});
    rk_nvmcam *c = &f.cams[0];
    c->flags = NVMCAM_PLANAR | NVMCAM_SPATIAL | NVMCAM_MATCHING;
    c->match = 2;
    Recorder r;
    EXPECT_EQ(nvm_cam_walk(&f.nvm, c, 10, 1, true, r), 2);  // x = 50 lies on the edge: out
    ASSERT_EQ(r.prims.size(), 4u);
    EXPECT_EQ(r.prims[0].type, NVM_PRIM_POINTS);
    EXPECT_EQ(r.prims[0].v.size(), 2u);
    EXPECT_EQ(r.prims[1].v.size(), 8u);  // two crosses
    EXPECT_EQ(r.prims[1].colors[0], (std::array<float, 3>{0, 0, 1}));
    EXPECT_EQ(r.prims[1].colors[4], (std::array<float, 3>{1, 0, 1}));
    // Cross of measurement 2 at normalised (0.2, 0.2): s = 10, h = 5, w = -0.1.
    const std::array<float, 3> cross = {1.8f, 0.9f, -0.1f};
    for (int k = 0; k < 3; k++) EXPECT_NEAR(r.prims[1].v[4][k], cross[k], 1e-6);
    EXPECT_EQ(r.prims[2].v[3], (std::array<float, 3>{2, 1, 0}));  // match line to the rectangle
    EXPECT_EQ(r.prims[3].type, NVM_PRIM_QUADS);
    EXPECT_EQ(r.texture_on, 1);

    Recorder m;
    c->markerX = 0.5f;
    nvm_marker_walk(c, 10, m);
    EXPECT_EQ(m.prims[0].v[0], (std::array<float, 3>{4.5f, 0, 0}));
    EXPECT_EQ(m.prims[0].colors[0], (std::array<float, 3>{1, 0, 0}));
}

// A distorted camera's drawing is its ideal image: measurements and ranges
// at their ideal positions, the photo bent to lie under them.
TEST_F(NvmSelect, DistortedCameraDrawsAndRangesIdealPositions)
{
    // 100 x 50 photo, focal 100: x = 24.3 lies at 0.486 of the half width in
    // the photo but at 0.4935 ideally, outside a range of 0.49.
    Fixture f(1, {{0, 0, 10, 0}, {0, 0, 24.3f, 0}});
    rk_nvmcam *c = &f.cams[0];
    c->flags = NVMCAM_PLANAR;
    state.recon.rasterRange = 0.49f;
    Recorder plain;
    EXPECT_EQ(nvm_cam_walk(&f.nvm, c, 10, 0.49f, false, plain), 2);
    c->radial = 0.25f;
    Recorder bent;
    EXPECT_EQ(nvm_cam_walk(&f.nvm, c, 10, 0.49f, true, bent), 1);
    // The cross of x = 10: ideal 0.1 + 0.25 · 0.1³ (and a little more) of the focal length.
    EXPECT_NEAR(bent.prims[0].v[0][0], (0.2005f - 0.02f) * 10, 1e-4);
    EXPECT_NEAR(plain.prims[0].v[0][0], (0.2f - 0.02f) * 10, 1e-6);
    // The photo: 16 x 16 quads, its corners pushed out beyond the ideal
    // rectangle (barrel distortion), its centre at the centre.
    ASSERT_EQ(bent.prims.size(), 2u);
    const Prim &mesh = bent.prims[1];
    EXPECT_EQ(mesh.type, NVM_PRIM_QUADS);
    ASSERT_EQ(mesh.v.size(), 16u * 16u * 4u);
    EXPECT_LT(mesh.v[0][0], -10.5f);
    EXPECT_LT(mesh.v[0][1], -5.25f);
    EXPECT_FLOAT_EQ(mesh.v[(8 * 16 + 8) * 4][0], 0);

    testing::internal::CaptureStdout();
    nvm_step_match(&state, &f.nvm, c, 1);
    EXPECT_EQ(c->match, 0) << "x = 24.3 is out of range: the step wraps back to x = 10";
    testing::internal::GetCapturedStdout();
}

TEST_F(NvmSelect, DisplayedListRunsFromTheHighestIndex)
{
    Fixture f(4);
    f.cams[0].flags = NVMCAM_OUTLINE, f.cams[2].flags = NVMCAM_PLANAR, f.cams[3].flags = NVMCAM_LIST;
    nvm_reindex_cams(&f.nvm);
    ASSERT_EQ(f.nvm.displayed, &f.cams[2]);
    EXPECT_EQ(f.cams[2].next, &f.cams[0]);
    EXPECT_EQ(f.cams[0].next, nullptr);
}

} // namespace
