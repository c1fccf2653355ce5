// Views, frames and overlays, checked on the pixels GL really drew, and the
// window capture checked against them.
#include <GL/freeglut.h>
#include <GL/glu.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/orkal.h"
#include "model/offloader.h"
#include "model/survey.h"
#include "nvm/nvm.h"
#include "view/orkal_start.h"
#include "geom/affine.h"
#include "view/render.h"
#include "support.h"
#include "gl/render_gl.h"

namespace
{

using RGB = std::array<int, 3>;
const RGB kBlack{0, 0, 0}, kMagenta{255, 0, 255}, kRed{255, 0, 0};
constexpr float kPi = 3.14159265f;

struct Picture {
    int w = 0, h = 0;
    std::vector<unsigned char> px; // bottom row first, as GL reads
    RGB at(int x, int y) const
    {
        const unsigned char *p = &px[((size_t)y * w + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

Picture grab()
{
    Picture p;
    p.w = (int)state.window.winWidth;
    p.h = (int)state.window.winHeight;
    p.px.resize((size_t)p.w * p.h * 3);
    glFinish();
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, p.w, p.h, GL_RGB, GL_UNSIGNED_BYTE, p.px.data());
    return p;
}

struct Box {
    int x0, y0, x1, y1; // inclusive; x0 > x1 when empty
};

// Bounds of the pixels of colour c, within the region `in` when given.
Box bounds(const Picture &p, RGB c, Box in = {0, 0, 1 << 30, 1 << 30})
{
    Box b{p.w, p.h, -1, -1};
    for (int y = in.y0; y < p.h && y <= in.y1; y++)
        for (int x = in.x0; x < p.w && x <= in.x1; x++)
            if (p.at(x, y) == c) {
                b.x0 = std::min(b.x0, x);
                b.y0 = std::min(b.y0, y);
                b.x1 = std::max(b.x1, x);
                b.y1 = std::max(b.y1, y);
            }
    return b;
}

// A square of two triangles in memory, centred at c, spanning c +- half * u
// and c +- half * v, in one colour.
struct Square {
    std::vector<rk_vertex> v;
    std::vector<rk_triangle> t{{{0, 1, 2}}, {{0, 2, 3}}};
    std::vector<unsigned char> mv = std::vector<unsigned char>(1), dv = std::vector<unsigned char>(1);
};

void no_display() {}

class RenderTest : public GLTest
{
  protected:
    void SetUp() override
    {
        GLTest::SetUp();
        if (IsSkipped()) return;
        glutDisplayFunc(no_display); // event processing insists on one
        resize(640, 480);
        orkal_light(0);
        state.view.viewMode = VIEW_PLAN;
    }

    static void resize(int w, int h)
    {
        glutReshapeWindow(w, h);
        ASSERT_TRUE(wait_for(
            [&] {
                glutMainLoopEvent();
                return glutGet(GLUT_WINDOW_WIDTH) == w && glutGet(GLUT_WINDOW_HEIGHT) == h;
            },
            10.0));
        orkal_reshape(w, h);
    }

    // Puts a square into the next model slot and lists it.
    rk_model *add_square(std::array<float, 3> c, std::array<float, 3> u, std::array<float, 3> v, float half,
                         RGB color = kMagenta, uint32_t flags = MODEL_FACES)
    {
        auto sq = std::make_unique<Square>();
        const float sign[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
        for (auto &s : sign) {
            rk_vertex p{};
            p.x = c[0] + half * (s[0] * u[0] + s[1] * v[0]);
            p.y = c[1] + half * (s[0] * u[1] + s[1] * v[1]);
            p.z = c[2] + half * (s[0] * u[2] + s[1] * v[2]);
            p.r = (uint8_t)color[0];
            p.g = (uint8_t)color[1];
            p.b = (uint8_t)color[2];
            sq->v.push_back(p);
        }
        rk_model *m = &state.models[state.modelsLoaded++];
        m->v = sq->v.data();
        m->t = sq->t.data();
        m->nv = 4;
        m->nf = 2;
        m->mv = sq->mv.data();
        m->dv = sq->dv.data();
        m->flags = MODEL_LOADED | flags;
        EXPECT_EQ(off_relist(&state, m), 1);
        squares.push_back(std::move(sq));
        return m;
    }

    void TearDown() override
    {
        for (uint32_t i = 0; i < state.modelsLoaded; i++)
            if (state.models[i].flags & MODEL_LISTED) glDeleteLists(state.models[i].displayList, 1);
        state.modelsLoaded = 0;
    }

    std::vector<std::unique_ptr<Square>> squares;
};

const std::array<float, 3> X{1, 0, 0}, Y{0, 1, 0}, Z{0, 0, 1};

struct PlaceCase {
    const char *name;
    int mode;
    float yawDegrees;
    std::array<float, 3> center, u, v;
    float half;
    Box expected;
};

void PrintTo(const PlaceCase &c, std::ostream *os) { *os << c.name; }

// 640 x 480, zoom 100: 3.2 pixels per unit in a full view, 1.6 in a quadrant.
// Plan: heading up the screen (+x for yaw 0, +z for yaw 90). Profile: looking
// along -z, +x right. Cross-section: looking along +x, +z right. Caver: fov 60.
const PlaceCase kPlaces[] = {
    {"plan", VIEW_PLAN, 0, {30, -5, -40}, X, Z, 10, {160, 304, 223, 367}},
    {"plan_yaw90", VIEW_PLAN, 90, {30, -5, -40}, X, Z, 10, {192, 80, 255, 143}},
    {"profile", VIEW_PROFILE, 0, {30, 15, -20}, X, Y, 10, {384, 256, 447, 319}},
    {"xsect", VIEW_XSECT, 0, {20, 15, -40}, Z, Y, 10, {160, 256, 223, 319}},
    {"caver", VIEW_CAVER, 0, {100, 10, 20}, Z, Y, 5, {382, 261, 423, 302}},
    {"fourview_plan", VIEW_FOURVIEW, 0, {30, -5, -40}, X, Z, 10, {80, 152, 111, 183}},
};

class Placement : public RenderTest, public ::testing::WithParamInterface<PlaceCase>
{
};

} // namespace

TEST_P(Placement, ModelLandsOnTheExpectedPixels)
{
    const PlaceCase &c = GetParam();
    state.view.viewMode = c.mode;
    state.cam.yaw = c.yawDegrees * kPi / 180;
    add_square(c.center, c.u, c.v, c.half);
    orkal_frame();
    // In the four-view mode the caver quadrant sees the square too.
    Box b = bounds(grab(), kMagenta, c.mode == VIEW_FOURVIEW ? Box{0, 0, 319, 239} : Box{0, 0, 639, 479});
    EXPECT_NEAR(b.x0, c.expected.x0, 1);
    EXPECT_NEAR(b.y0, c.expected.y0, 1);
    EXPECT_NEAR(b.x1, c.expected.x1, 1);
    EXPECT_NEAR(b.y1, c.expected.y1, 1);
}

INSTANTIATE_TEST_SUITE_P(Views, Placement, ::testing::ValuesIn(kPlaces),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(RenderTest, HalvingZoomDoublesThePlanOnly)
{
    add_square({30, -5, -40}, X, Z, 10);
    state.view.views[VIEW_PLAN].zoom = 50;
    orkal_frame();
    Box b = bounds(grab(), kMagenta);
    EXPECT_NEAR(b.x0, 0, 1); // 6.4 pixels per unit: z -50 .. -30
    EXPECT_NEAR(b.x1, 127, 1);
    EXPECT_NEAR(b.y0, 368, 1); // x 20 .. 40
    EXPECT_NEAR(b.y1, 479, 1); // cut by the window's top

    state.view.viewMode = VIEW_PROFILE;
    state.models[0].v[0].y = state.models[0].v[1].y = -10; // tilt into the profile's sight
    off_relist(&state, &state.models[0]);
    orkal_frame();
    EXPECT_NEAR(bounds(grab(), kMagenta).x0, 320 + 20 * 3.2, 1) << "the profile keeps its own zoom";
}

namespace
{

struct LayoutCase {
    int mode, w, h;
};

void PrintTo(const LayoutCase &c, std::ostream *os) { *os << "mode " << c.mode << ", " << c.w << " x " << c.h; }

const LayoutCase kLayouts[] = {
    {VIEW_FOURVIEW, 640, 480}, {VIEW_FOURVIEW, 641, 481}, {VIEW_COMPARE, 640, 480}, {VIEW_COMPARE, 641, 481}};

class Layout : public RenderTest, public ::testing::WithParamInterface<LayoutCase>
{
};

} // namespace

TEST_P(Layout, QuadrantsShowTheirViews)
{
    const LayoutCase &c = GetParam();
    resize(c.w, c.h);
    state.view.viewMode = c.mode;
    // A floor seen by the plan, a wall behind the profile's sight line and a
    // wall ahead of the camera filling the cross-section and the caver view.
    const RGB floorC{200, 0, 0}, sideC{0, 200, 0}, aheadC{0, 0, 200};
    add_square({0, -50, 0}, X, Z, 10000, floorC);
    add_square({0, 0, -50}, X, Y, 10000, sideC);
    add_square({5, 0, 0}, Z, Y, 10000, aheadC);
    orkal_frame();
    Picture p = grab();

    rk_pane panes[4];
    ASSERT_EQ(orkal_layout(c.mode, c.w, c.h, panes), 4);
    const int qw = c.w / 2, qh = c.h / 2;
    const RGB want[4] = {floorC, sideC, c.mode == VIEW_FOURVIEW ? aheadC : kBlack, aheadC};
    const int origin[4][2] = {{0, 0}, {qw, 0}, {0, qh}, {qw, qh}};
    for (int q = 0; q < 4; q++) {
        EXPECT_EQ(panes[q].x, origin[q][0]);
        EXPECT_EQ(panes[q].y, origin[q][1]);
        EXPECT_EQ(panes[q].width, qw);
        EXPECT_EQ(panes[q].height, qh);
        EXPECT_EQ(p.at(origin[q][0] + qw * 3 / 4, origin[q][1] + qh * 3 / 4), want[q]) << "quadrant " << q;
    }
    EXPECT_EQ(p.at(2 * qw - 1, 2 * qh - 1), aheadC) << "the caver quadrant reaches its corner";
    if (c.w % 2) {
        for (int y = 0; y < c.h; y += 37)
            EXPECT_EQ(p.at(c.w - 1, y), kBlack) << "rightmost column, y " << y;
        for (int x = 0; x < c.w; x += 37)
            EXPECT_EQ(p.at(x, c.h - 1), kBlack) << "top row, x " << x;
    }
}

INSTANTIATE_TEST_SUITE_P(Views, Layout, ::testing::ValuesIn(kLayouts), [](const auto &info) {
    const LayoutCase &c = info.param;
    return std::string(c.mode == VIEW_FOURVIEW ? "fourview_" : "compare_") + std::to_string(c.w) + "x" +
           std::to_string(c.h);
});

TEST_F(RenderTest, SingleModesFillTheWindow)
{
    rk_pane panes[4];
    for (int mode = VIEW_PLAN; mode <= VIEW_NVMCAM; mode++) {
        ASSERT_EQ(orkal_layout(mode, 641, 481, panes), 1);
        EXPECT_EQ(panes[0].view, mode);
        EXPECT_EQ(panes[0].width, 641);
        EXPECT_EQ(panes[0].height, 481);
    }
    EXPECT_EQ(orkal_layout(7, 640, 480, panes), 0);
}

namespace
{

struct ScaleCase {
    float zoom;
    int barPixels;
    const char *label;
};

void PrintTo(const ScaleCase &c, std::ostream *os) { *os << c.label; }

const ScaleCase kScales[] = {{100, 32, "10 m"}, {0.5f, 64, "0.1 m"}, {10, 32, "1 m"}};

class ScaleBar : public RenderTest, public ::testing::WithParamInterface<ScaleCase>
{
};

// Red pixels in a row from x on, without a gap.
int red_run(const Picture &p, int x, int y)
{
    int n = 0;
    while (x + n < p.w && p.at(x + n, y) == kRed)
        n++;
    return n;
}

} // namespace

TEST_P(ScaleBar, HasTheLengthAndLabelOfItsZoom)
{
    const ScaleCase &c = GetParam();
    float s, u;
    ASSERT_EQ(orkal_scale_bar(c.zoom, &s, &u), 1);
    char label[32];
    snprintf(label, sizeof label, "%g m", u);
    EXPECT_STREQ(label, c.label);

    state.view.views[VIEW_PLAN].zoom = c.zoom;
    orkal_frame();
    Picture p = grab();
    // From x = -0.9 at y = 0.92 in normalised coordinates: pixel 32, row 460.
    EXPECT_NE(p.at(31, 460), kRed);
    EXPECT_NEAR(red_run(p, 32, 460), c.barPixels, 1);
}

INSTANTIATE_TEST_SUITE_P(Overlays, ScaleBar, ::testing::ValuesIn(kScales), [](const auto &info) {
    std::string name = std::string("label_") + info.param.label;
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !isalnum((unsigned char)c); }, '_');
    return name;
});

TEST_F(RenderTest, UnusableZoomLeavesOutTheScaleBar)
{
    float s, u;
    for (float zoom : {0.0f, -1.0f, INFINITY, -INFINITY, NAN, 1e-45f}) {
        SCOPED_TRACE(zoom);
        EXPECT_EQ(orkal_scale_bar(zoom, &s, &u), 0);
        state.view.views[VIEW_PLAN].zoom = zoom;
        orkal_frame(); // returns: no endless loop
        EXPECT_EQ(red_run(grab(), 32, 460), 0);
    }
}

TEST_F(RenderTest, ViewTextShowsFacingDipAndModelZerosPlane)
{
    char text[ORKAL_TEXT_MAX + 1];
    state.cam.yaw = -30 * kPi / 180;
    state.cam.pitch = 10 * kPi / 180;
    orkal_view_text(&state, text);
    EXPECT_STREQ(text, "view: facing 330.0 dip 10.0");

    state.cam.yaw = 400 * kPi / 180;
    state.cam.pitch = 0;
    // A plane dipping 12.5 degrees to the west: its normal leans to -Z.
    const float d = 12.5f * kPi / 180;
    float r0[3] = {0, 0, 0}, r1[3] = {std::cos(d), 0, 0}, r2[3] = {-std::sin(d), 0, 0}, *axes[3] = {r0, r1, r2};
    state.models[0].planeAxes = axes;
    af_gen_unit(&state.models[0].transform);
    orkal_view_text(&state, text);
    EXPECT_STREQ(text, "view: facing 40.0 dip 0.0, plane: dip 12.5 dip dir 270.0");
    state.models[0].planeAxes = nullptr;
}

TEST_F(RenderTest, MeasurementTextGivesLengthDipAndDipDirection)
{
    // The cross-section looks along +x (north): eye x is the scene's z, east.
    char text[ORKAL_TEXT_MAX + 1];
    const float from[2] = {1, 1}, east[2] = {4, 1};
    orkal_measure_set(&state, from, east);
    orkal_measure_text(&state, text);
    EXPECT_STREQ(text, "line: 3.00 m, dip 0.0 dip dir 90.0");

    for (float toY : {-1.0f, 3.0f}) { // drawn downwards or upwards: dip 90
        const float to[2] = {1, toY};
        orkal_measure_set(&state, from, to);
        orkal_measure_text(&state, text);
        EXPECT_EQ(std::string(text).rfind("line: 2.00 m, dip 90.0", 0), 0u) << text;
    }
}

TEST_F(RenderTest, FogFadesLinearlyToBlack)
{
    state.view.viewMode = VIEW_CAVER;
    add_square({5, 0, 0}, Z, Y, 1);
    orkal_frame();
    EXPECT_EQ(grab().at(320, 240), kMagenta);

    state.view.views[VIEW_CAVER].fog = 10; // half way at distance 5
    orkal_frame();
    RGB c = grab().at(320, 240);
    EXPECT_NEAR(c[0], 128, 4);
    EXPECT_EQ(c[1], 0);
    EXPECT_NEAR(c[2], 128, 4);
    state.view.views[VIEW_CAVER].fog = 0;
}

TEST_F(RenderTest, EdgeModeDrawsOutlinesAndTheNextModelFilled)
{
    add_square({0, -5, -40}, X, Z, 10, kMagenta, MODEL_EDGES);
    add_square({0, -5, 40}, X, Z, 10, kMagenta, MODEL_FACES);
    orkal_frame();
    Picture p = grab();
    EXPECT_EQ(p.at(320 - 128 + 16, 240 - 16), kBlack) << "outline only (off the shared diagonal)";
    EXPECT_EQ(p.at(320 + 128, 240), kMagenta) << "filled again";
    EXPECT_NEAR(bounds(p, kMagenta).x0, 160, 1) << "the outline is drawn";
}

// A survey 10 m under the walker, as cavern made it: legs east for 20 m
// from 5 m east of the walker (clear of its marker), then north for 10 m.
// In the plan (3.2 pixels a metre) the first two run right along row 240
// from column 336 to 400, the third up column 400 to row 272.
TEST_F(RenderTest, SurveyLegsShowInThePlanAndHideBehindAScanUnlessThrough)
{
    TempDir dir;
    const std::string svx = dir.write("legs.svx", "*begin t\n*fix 0 5 0 -10\n"
                                                  "0 1 10 90 0\n1 2 10 90 0\n2 3 10 0 0\n*end t\n");
    ASSERT_EQ(std::system(("cavern --output='" + dir.path("legs.3d") + "' '" + svx + "' >/dev/null").c_str()), 0)
        << "cavern is missing: scripts/setup installs survex";
    rk_model *m = &state.models[state.modelsLoaded];
    m->filename = strdup(dir.path("legs.3d").c_str());
    ASSERT_TRUE(off_load(&state, m)) << state.errorText;
    state.modelsLoaded++;
    m->flags |= MODEL_POINTS;
    m->survey->show &= (uint8_t)~(SURVEY_SHOW_STATIONS | SURVEY_SHOW_NAMES);  // only legs are white
    ASSERT_EQ(off_relist(&state, m), 1);
    const RGB kWhite{255, 255, 255};
    auto legs_seen = [&] {
        const Picture p = grab();
        int seen = 0;
        for (const auto &at : {std::array<int, 2>{352, 240}, {384, 240}, {400, 256}}) {
            bool near = false;
            for (int d = -1; d <= 1; d++)
                near = near || p.at(at[0] + (at[1] == 256 ? d : 0), at[1] + (at[1] == 256 ? 0 : d)) == kWhite;
            seen += near;
        }
        return seen;
    };
    orkal_frame();
    EXPECT_EQ(legs_seen(), 3);
    const Box b = bounds(grab(), kWhite, {280, 200, 420, 310});
    EXPECT_NEAR(b.x0, 336, 1);
    EXPECT_NEAR(b.x1, 400, 1);
    EXPECT_NEAR(b.y0, 240, 1);
    EXPECT_NEAR(b.y1, 272, 1);

    add_square({5, -5, 15}, X, Z, 15);  // a scan's floor between the walker and the survey
    orkal_frame();
    EXPECT_EQ(legs_seen(), 0);
    EXPECT_EQ(grab().at(352, 240), kMagenta);

    state.miscFlags |= FLAG_SURVEY_THROUGH;
    orkal_frame();
    EXPECT_EQ(legs_seen(), 3);
    state.miscFlags &= ~FLAG_SURVEY_THROUGH;
    off_unload(&state, m);
    free(m->filename);
    m->filename = nullptr;
}

TEST_F(RenderTest, PlanePatchShowsOnAFaceModel)
{
    rk_model *m = add_square({0, -5, 0}, X, Z, 1);
    float rows[3][3] = {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}}, *axes[3] = {rows[0], rows[1], rows[2]};
    m->planeAxes = axes;
    m->planeCenter[1] = -5;
    m->planeCenter[2] = 60;
    m->planeSize = 20;
    off_relist(&state, m);
    orkal_frame();
    Box b = bounds(grab(), RGB{0, 0, 255});
    EXPECT_NEAR(b.x0, 320 + 40 * 3.2, 2); // z 40 .. 80 across, x -20 .. 20 up
    EXPECT_NEAR(b.x1, 320 + 80 * 3.2, 2);
    EXPECT_NEAR(b.y0, 240 - 20 * 3.2, 2);
    EXPECT_NEAR(b.y1, 240 + 20 * 3.2, 2);
    m->planeAxes = nullptr;
}

TEST_F(RenderTest, NvmImageAreaIsBlackUntilAnImageIsLoaded)
{
    add_square({5, 0, 0}, Z, Y, 10000);
    state.view.viewMode = VIEW_NVMCAM;
    glGenTextures(1, &state.recon.nvmTexture);
    glBindTexture(GL_TEXTURE_2D, state.recon.nvmTexture); // bound but empty
    orkal_frame();
    Box b = bounds(grab(), kBlack);
    EXPECT_EQ(b.x0, 0);
    EXPECT_EQ(b.y0, 0);
    EXPECT_EQ(b.x1, 639);
    EXPECT_EQ(b.y1, 479);
    Picture p = grab();
    EXPECT_EQ(p.at(100, 100), kBlack);
    EXPECT_EQ(p.at(500, 400), kBlack);

    // With an image, its first row is at the top.
    const unsigned char image[2][2][3] = {{{255, 0, 0}, {0, 255, 0}}, {{0, 0, 255}, {255, 255, 255}}};
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, 2, 2, 0, GL_RGB, GL_UNSIGNED_BYTE, image);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    rk_nvmcam shown{};  // marker at the centre, away from the pixels looked at
    state.recon.texturedCam = &shown;
    orkal_frame();
    p = grab();
    EXPECT_EQ(p.at(100, 400), (RGB{255, 0, 0}));
    EXPECT_EQ(p.at(500, 400), (RGB{0, 255, 0}));
    EXPECT_EQ(p.at(100, 100), (RGB{0, 0, 255}));
    EXPECT_EQ(p.at(500, 100), (RGB{255, 255, 255}));
    state.recon.texturedCam = nullptr;
    glDeleteTextures(1, &state.recon.nvmTexture);
}

TEST_F(RenderTest, ZeroWindowDrawsNothingButStillLogsTheCamera)
{
    FILE *log = tmpfile();
    ASSERT_NE(log, nullptr);
    state.camLog = log;
    state.miscFlags |= FLAG_LOG_ALL;
    add_square({0, -5, 0}, X, Z, 100);

    orkal_display(); // camera as at start: nothing to log
    state.window.winWidth = 0;
    state.cam.x = 1.5f;
    orkal_frame();
    Picture full;
    state.window.winWidth = 640;
    full = grab();
    EXPECT_EQ(bounds(full, kMagenta).x1, -1) << "no viewport drawn";
    state.window.winWidth = 0;
    orkal_display();
    orkal_display(); // no movement since: no second line
    state.cam.yaw = kPi / 2;
    orkal_display();

    std::string text(4096, '\0');
    rewind(log);
    text.resize(fread(text.data(), 1, text.size(), log));
    fclose(log);
    state.camLog = stdout;
    EXPECT_EQ(text, "camera set 1.500000 0.000000 0.000000 0.0 0.0\n"
                    "camera set 1.500000 0.000000 0.000000 90.0 0.0\n");
}

TEST_F(RenderTest, ReshapeRecordsTheSizeAndSaysSo)
{
    testing::internal::CaptureStdout();
    orkal_reshape(641, 481);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a trace of -v";
    state.verbosity = 1;
    testing::internal::CaptureStdout();
    orkal_reshape(641, 481);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "reshape 641 481\n");
    EXPECT_EQ(state.window.winWidth, 641u);
    EXPECT_EQ(state.window.winHeight, 481u);
}

TEST_F(RenderTest, LightSwitchesOnAndOff)
{
    orkal_light(1);
    EXPECT_TRUE(glIsEnabled(GL_LIGHTING));
    EXPECT_TRUE(glIsEnabled(GL_LIGHT0));
    GLint twoSided = 0;
    glGetIntegerv(GL_LIGHT_MODEL_TWO_SIDE, &twoSided);
    EXPECT_TRUE(twoSided);
    orkal_light(0);
    EXPECT_FALSE(glIsEnabled(GL_LIGHTING));
}

// The matrices are computed without GL; GLU, which the views were first
// made with, must agree with them for every view and a spread of poses.
TEST_F(RenderTest, MatricesAgreeWithGlu)
{
    const rk_cam poses[] = {{0, 0, 0, 0, 0}, {12.5f, -3, 40, 1.2f, -0.4f}, {-1e4f, 250, 3e3f, -2.9f, 1.5f},
                            {1, 2, 3, 3.1f, -1.55f}};
    state.view.fov = 47;
    state.view.views[VIEW_PROFILE].zoom = 12;
    state.view.views[VIEW_XSECT].clip = 7;
    for (const rk_cam &cam : poses) {
        for (int view = VIEW_PLAN; view <= VIEW_NVMCAM; view++) {
            rk_affine mine, projection;
            orkal_camera_matrix(view, &cam, &mine);
            orkal_projection_matrix(&state, view, &projection);
            // What the views computed with GLU, as they once did.
            glMatrixMode(GL_MODELVIEW);
            glLoadIdentity();
            float yaw = cam.yaw, pitch = view == VIEW_CAVER ? cam.pitch : 0.0f;
            if (view == VIEW_PROFILE) yaw -= kPi / 2;
            if (view == VIEW_PLAN)
                gluLookAt(cam.x, cam.y, cam.z, cam.x, cam.y - 1.0, cam.z, std::cos(yaw), 0.0, std::sin(yaw));
            else if (view != VIEW_NVMCAM)
                gluLookAt(cam.x, cam.y, cam.z, cam.x + std::cos(pitch) * std::cos(yaw), cam.y + std::sin(pitch),
                          cam.z + std::cos(pitch) * std::sin(yaw), 0.0, 1.0, 0.0);
            float glu[16];
            glGetFloatv(GL_MODELVIEW_MATRIX, glu);
            for (int i = 0; i < 16; i++)
                EXPECT_NEAR(mine.m[i], glu[i], 2e-6 * (1 + std::fabs(glu[i]))) << "view " << view << " entry " << i;

            glMatrixMode(GL_PROJECTION);
            glLoadIdentity();
            double w = state.window.winWidth, h = state.window.winHeight;
            float z = state.view.views[view < VIEW_CAVER ? view : 0].zoom, d = state.view.views[view < VIEW_CAVER ? view : 0].clip;
            if (view == VIEW_CAVER)
                gluPerspective(state.view.fov, w / h, 0.1, 10000.0);
            else if (view != VIEW_NVMCAM)
                glOrtho(-z, z, -z * (float)(h / w), z * (float)(h / w), -d, d);
            glGetFloatv(GL_PROJECTION_MATRIX, glu);
            glMatrixMode(GL_MODELVIEW);
            for (int i = 0; i < 16; i++)
                EXPECT_NEAR(projection.m[i], glu[i], 1e-6 * (1 + std::fabs(glu[i]))) << "view " << view << " entry " << i;
        }
    }
}

// --- capture ---

namespace
{

// Decodes an RGB PNG into rows top down; empty on failure.
std::vector<unsigned char> read_png(const std::string &path, int *w, int *h)
{
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return {};
    img.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> out(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) return {};
    *w = (int)img.width;
    *h = (int)img.height;
    return out;
}

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST_F(RenderTest, ScreenshotHoldsThePixelsOfTheFrame)
{
    TempDir d;
    state.view.viewMode = VIEW_FOURVIEW;
    add_square({30, -5, -40}, X, Z, 10);
    add_square({5, 0, 0}, Z, Y, 3, RGB{10, 200, 30});
    orkal_frame();
    Picture p = grab();

    std::string png = d.path("shot.png");
    ASSERT_EQ(orkal_screenshot(png.c_str()), 1) << state.errorText;
    int w = 0, h = 0;
    std::vector<unsigned char> img = read_png(png, &w, &h);
    ASSERT_EQ(w, 640);
    ASSERT_EQ(h, 480);
    for (int y = 0; y < h; y++)
        ASSERT_EQ(memcmp(&img[(size_t)y * w * 3], &p.px[(size_t)(h - 1 - y) * w * 3], (size_t)w * 3), 0)
            << "row " << y;

    // A second capture replaces the file; a name of another format is refused.
    ASSERT_EQ(orkal_screenshot(png.c_str()), 1);
    for (const char *name : {"shot.bmp", "shot", "shot.png.txt"}) {
        EXPECT_EQ(orkal_screenshot(d.path(name).c_str()), 0) << name;
        EXPECT_NE(std::string(state.errorText).find(".png, .jpg or .jpeg"), std::string::npos) << state.errorText;
    }
    EXPECT_EQ(orkal_screenshot(d.path("SHOT.JPG").c_str()), 1) << "case does not matter";
    EXPECT_EQ(files_in(d.dir), (std::vector<std::string>{"SHOT.JPG", "shot.png"})) << "no temporary left";
}

TEST_F(RenderTest, ScreenshotThroughALinkReplacesTheFileItNames)
{
    TempDir d;
    std::string real = d.write("real.png", "old picture");
    chmod(real.c_str(), 0640);
    std::string link = d.path("link.png");
    ASSERT_EQ(symlink("real.png", link.c_str()), 0);
    ASSERT_EQ(orkal_screenshot(link.c_str()), 1) << state.errorText;
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the file keeps its permissions";
    EXPECT_EQ(read_file(real).substr(1, 3), "PNG");
    EXPECT_EQ(files_in(d.dir), (std::vector<std::string>{"link.png", "real.png"}));
}

TEST_F(RenderTest, ScreenshotThroughAHardLinkKeepsTheLinkShared)
{
    TempDir d;
    std::string a = d.write("a.png", "old picture");
    std::string b = d.path("b.png");
    ASSERT_EQ(link(a.c_str(), b.c_str()), 0);
    ASSERT_EQ(orkal_screenshot(a.c_str()), 1) << state.errorText;
    EXPECT_EQ(read_file(b).substr(1, 3), "PNG");
    EXPECT_EQ(read_file(a), read_file(b));
    EXPECT_EQ(files_in(d.dir), (std::vector<std::string>{"a.png", "b.png"}));
}

TEST_F(RenderTest, ScreenshotWritesJpegByName)
{
    TempDir d;
    for (const char *name : {"a.jpg", "b.JPEG", "c.Jpg"}) {
        ASSERT_EQ(orkal_screenshot(d.path(name).c_str()), 1) << state.errorText;
        std::string data = read_file(d.path(name));
        ASSERT_GT(data.size(), 100u);
        EXPECT_EQ((unsigned char)data[0], 0xFF);
        EXPECT_EQ((unsigned char)data[1], 0xD8);
        EXPECT_EQ((unsigned char)data[data.size() - 1], 0xD9) << "complete JPEG";
    }
}

TEST_F(RenderTest, FailedScreenshotReportsAndKeepsTheOldFile)
{
    TempDir d;
    std::string missing = d.path("no/such/dir/x.png");
    EXPECT_EQ(orkal_screenshot(missing.c_str()), 0);
    EXPECT_EQ(std::string(state.errorText), "Cannot write " + missing + ": No such file or directory");

    // A write that fails half-way (file size limit) leaves the old file whole.
    std::string keep = d.write("keep.png", "old picture");
    add_square({0, -5, 0}, X, Z, 50);
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit tight = old;
    tight.rlim_cur = 64;
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    int jpegOk = orkal_screenshot(d.path("keep.jpg").c_str());
    int ok = orkal_screenshot(keep.c_str());
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(jpegOk, 0);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(std::string(state.errorText).rfind("Cannot write " + keep + ": ", 0), 0u) << state.errorText;
    EXPECT_EQ(read_file(keep), "old picture");
    EXPECT_EQ(files_in(d.dir), std::vector<std::string>{"keep.png"});
}

TEST_F(RenderTest, ScreenshotBeforeTheFirstReshapeUsesTheWindowSize)
{
    TempDir d;
    add_square({30, -5, -40}, X, Z, 10);
    state.window.winWidth = state.window.winHeight = 0; // as while the init file runs
    std::string png = d.path("early.png");
    ASSERT_EQ(orkal_screenshot(png.c_str()), 1) << state.errorText;
    EXPECT_EQ(state.window.winWidth, 0u);
    EXPECT_EQ(state.window.winHeight, 0u);
    int w = 0, h = 0;
    std::vector<unsigned char> img = read_png(png, &w, &h);
    ASSERT_EQ(w, 640);
    ASSERT_EQ(h, 480);
    // Plan position of the square's centre, rows counted from the top.
    const unsigned char *c = &img[((size_t)(479 - 336) * w + 192) * 3];
    EXPECT_EQ((RGB{c[0], c[1], c[2]}), kMagenta);
}

TEST_F(RenderTest, QuadrantOverlaysFollowTheMode)
{
    // The bar starts at 0.05 of a quadrant's width, row 0.96 of its height.
    struct {
        int mode;
        bool bar[4]; // plan, profile, top left, caver
    } cases[] = {{VIEW_FOURVIEW, {false, false, true, false}}, {VIEW_COMPARE, {true, true, false, false}}};
    for (const auto &c : cases) {
        state.view.viewMode = c.mode;
        orkal_frame();
        Picture p = grab();
        const int origin[4][2] = {{0, 0}, {320, 0}, {0, 240}, {320, 240}};
        for (int q = 0; q < 4; q++)
            EXPECT_EQ(red_run(p, origin[q][0] + 16, origin[q][1] + 230) > 0, c.bar[q])
                << "mode " << c.mode << " quadrant " << q;
    }
}

TEST_F(RenderTest, MeasurementLineIsDrawnInTheCrossSectionOnly)
{
    state.miscFlags |= FLAG_MEASURE_VALID;
    state.input.measureFrom[0] = -10;
    state.input.measureTo[0] = 10;
    const RGB cyan{0, 255, 255};
    for (int mode : {VIEW_XSECT, VIEW_PLAN}) {
        state.view.viewMode = mode;
        orkal_frame();
        Box b = bounds(grab(), cyan);
        if (mode == VIEW_XSECT) {
            EXPECT_NEAR(b.x0, 320 - 32, 1);
            EXPECT_NEAR(b.x1, 320 + 32, 1);
            EXPECT_NEAR(b.y0, 240, 1);
            EXPECT_NEAR(b.y1, 240, 1);
        } else {
            EXPECT_EQ(b.x1, -1) << "no measurement line in the plan";
        }
    }
}

TEST_F(RenderTest, LightFollowsTheCameraOrStaysWhereDropped)
{
    // Caver view from the origin along +x: eye x is world z, eye z is -world x.
    state.view.viewMode = VIEW_CAVER;
    state.light.lightOffset = 2;
    state.light.lightRaise = 3;
    struct {
        uint8_t dropped;
        float eye[4];
    } cases[] = {{0, {-2, 3, 0, 1}}, {1, {7, 6, -5, 1}}};
    state.light.lightPos[0] = 5, state.light.lightPos[1] = 6, state.light.lightPos[2] = 7;
    for (const auto &c : cases) {
        state.light.lightDropped = c.dropped;
        orkal_frame();
        float pos[4];
        glGetLightfv(GL_LIGHT0, GL_POSITION, pos);
        for (int i = 0; i < 4; i++)
            EXPECT_NEAR(pos[i], c.eye[i], 1e-5) << "dropped " << (int)c.dropped << " " << i;
    }
}

// --- the status line ---

namespace
{

const RGB kYellow{255, 255, 0}, kWhite{255, 255, 255};

} // namespace

// The last error shows in yellow on the band at the bottom of the window,
// whatever the layout and unlit under the lamp; a picture taken with
// camera capture is the scene without it. Once its time is up and a model is
// loaded, the next frame drops it.
TEST_F(RenderTest, StatusLineShowsTheLastMessageInEveryLayout)
{
    add_square({30, -5, -40}, X, Z, 10, kYellow);  // a yellow model must not be mistaken for the text
    orkal_light(1);
    orkal_message(&state, 1, "Cannot load model: Cannot open file: gone.off: No such file or directory");
    const Box band{0, ORKAL_MESSAGE_BAND_Y, 639, ORKAL_MESSAGE_BAND_Y + ORKAL_MESSAGE_BAND_H - 1};
    for (int mode : {VIEW_PLAN, VIEW_PROFILE, VIEW_XSECT, VIEW_CAVER, VIEW_NVMCAM, VIEW_FOURVIEW, VIEW_COMPARE}) {
        state.view.viewMode = mode;
        orkal_frame();
        Picture p = grab();
        Box text = bounds(p, kYellow, band);
        EXPECT_LE(text.x0, 12) << "mode " << mode << ": the text starts at the left";
        EXPECT_GT(text.x1, 300) << "mode " << mode;
        EXPECT_GE(text.y0, band.y0 + 2) << "mode " << mode << ": inside its band";
        EXPECT_LE(text.y1, band.y1) << "mode " << mode;
        EXPECT_TRUE(state.message.drawn);
    }

    // A notice is white, and a long one ends in "..." within the window.
    orkal_message(&state, 0, "Saved %s", std::string(200, 'w').c_str());
    orkal_frame();
    Box notice = bounds(grab(), kWhite, band);
    EXPECT_LT(notice.x1, 632) << "cut to the window";
    EXPECT_GT(notice.x1, 560);

    // A capture holds everything the window shows but the status line.
    orkal_message(&state, 1, "Unambigious command! \"veiw\" not understood; did you mean view?");
    state.view.viewMode = VIEW_PLAN;
    orkal_frame(false);
    Picture scene = grab();
    orkal_frame();
    ASSERT_GT(bounds(grab(), kYellow, band).x1, 300) << "the window shows it";
    TempDir d;
    std::string png = d.path("status.png");
    ASSERT_EQ(orkal_screenshot(png.c_str()), 1) << state.errorText;
    int w = 0, h = 0;
    std::vector<unsigned char> img = read_png(png, &w, &h);
    ASSERT_EQ(h, 480);
    for (int y = 0; y < h; y++)
        ASSERT_EQ(memcmp(&img[(size_t)y * w * 3], &scene.px[(size_t)(h - 1 - y) * w * 3], (size_t)w * 3), 0)
            << "row " << y;

    state.message.shownAt -= ORKAL_MESSAGE_SECONDS + 1;
    EXPECT_TRUE(orkal_message_expired(&state, orkal_now()));
    orkal_frame();
    EXPECT_EQ(bounds(grab(), kYellow, band).x1, -1) << "gone after its time";
    EXPECT_FALSE(state.message.drawn);
}

// --- orientation ---

namespace
{

struct NorthCase {
    const char *name;
    int view;
    float yawDegrees;
    int kind;
    float dx, dy;  // screen direction of an arrow
};

void PrintTo(const NorthCase &c, std::ostream *os) { *os << c.name; }

// North is +X (heading 0), east +Z (heading 90): the plan is a map from above.
const NorthCase kNorth[] = {
    {"PlanFacingNorth", VIEW_PLAN, 0, ORKAL_NORTH_ARROW, 0, 1},
    {"PlanFacingEast", VIEW_PLAN, 90, ORKAL_NORTH_ARROW, -1, 0},
    {"PlanFacingWest", VIEW_PLAN, -90, ORKAL_NORTH_ARROW, 1, 0},
    {"PlanFacingSouth", VIEW_PLAN, 180, ORKAL_NORTH_ARROW, 0, -1},
    {"ProfileFacingNorth", VIEW_PROFILE, 0, ORKAL_NORTH_ARROW, 1, 0},
    {"CrossSectionAlongNorth", VIEW_XSECT, 0, ORKAL_NORTH_AWAY, 0, 0},
    {"CrossSectionFacingSouth", VIEW_XSECT, 180, ORKAL_NORTH_TOWARD, 0, 0},
    {"CrossSectionFacingEast", VIEW_XSECT, 90, ORKAL_NORTH_ARROW, -1, 0},
};

class North : public ::testing::TestWithParam<NorthCase>
{
};

} // namespace

TEST_P(North, PointsWhereNorthLiesOnTheScreen)
{
    const NorthCase &c = GetParam();
    rk_cam cam{3, 4, 5, c.yawDegrees * kPi / 180, -0.3f};
    float dx = 7, dy = 7;
    ASSERT_EQ(orkal_north(c.view, &cam, &dx, &dy), c.kind);
    if (c.kind != ORKAL_NORTH_ARROW) return;
    EXPECT_NEAR(dx, c.dx, 1e-5);
    EXPECT_NEAR(dy, c.dy, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Overlays, North, ::testing::ValuesIn(kNorth),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Overlays, PositionIsInTheUsersCoordinates)
{
    rk_state st{};
    st.cam = rk_cam{1.5f, 2.0f, -3.0f, 0, 0};
    st.shift.d[0] = 500000, st.shift.d[2] = 4000000, st.shift.active = 1;
    char text[ORKAL_TEXT_MAX + 1];
    orkal_position_text(&st, text);
    EXPECT_STREQ(text, "x 500001.50 y 2.00 z 3999997.00");
}

// The plan turns with the heading: its north arrow stands upright facing
// north and lies on its side facing east.
TEST_F(RenderTest, PlanShowsItsNorthArrowInTheCorner)
{
    const Box corner{540, 380, 639, 479};
    for (float yaw : {0.0f, 90.0f}) {
        state.cam.yaw = yaw * kPi / 180;
        orkal_frame();
        Box b = bounds(grab(), kRed, corner);
        ASSERT_GE(b.x1, b.x0) << "yaw " << yaw << ": an arrow in the corner";
        const int wide = b.x1 - b.x0, tall = b.y1 - b.y0;
        if (yaw == 0)
            EXPECT_GT(tall, 2 * wide) << "upright";
        else
            EXPECT_GT(wide, 2 * tall) << "on its side";
    }
}

// With the shipped keymap's lamp, the survey views are lit from the viewer
// like a sky, however far below the walker the cave lies; the perspective
// keeps the lamp at the walker, which hardly reaches that far.
TEST_F(RenderTest, LampLightsTheSurveyViewsFromAfar)
{
    state.light.lightConstant = 1, state.light.lightLinear = 0.02f, state.light.lightQuadratic = 0.0005f;
    state.view.views[VIEW_PLAN].clip = 1000;
    state.view.views[VIEW_PLAN].zoom = 200;
    add_square({0, -400, 0}, X, Z, 100, RGB{200, 200, 200});
    orkal_light(1);
    for (int view : {VIEW_PLAN, VIEW_CAVER}) {
        state.view.viewMode = view;
        state.cam.pitch = view == VIEW_CAVER ? -1.5f : 0.0f;
        orkal_frame();
        RGB c = grab().at(420, 300);  // beside the camera marker
        if (view == VIEW_PLAN)
            EXPECT_GT(c[0], 150) << "plan: lit as if near";
        else
            EXPECT_LT(c[0], 40) << "perspective: the lamp fades with distance";
    }
    EXPECT_TRUE(orkal_light_from_viewer(VIEW_PROFILE));
    EXPECT_TRUE(orkal_light_from_viewer(VIEW_XSECT));
    EXPECT_FALSE(orkal_light_from_viewer(VIEW_CAVER));
}

// A z-up LAS in survey coordinates opens as a map: north up the screen at
// heading 0, east to the right, the north arrow pointing up. The cloud runs
// 100 m north and 20 m east; a patch marks its north end, another its east
// side.
TEST_F(RenderTest, ZupSurveyScanOpensAsAMapInPlan)
{
    const RGB north{0, 200, 0}, east{0, 0, 200};
    std::vector<LasPoint> pts;
    for (int i = 0; i <= 100; i++)
        for (int j = 0; j <= 20; j++) {
            LasPoint p{500100.0 + j, 4100000.0 + i, 1200.0 + (i + j) % 7};
            bool atNorth = i >= 92 && j >= 8 && j <= 12, atEast = j >= 17 && i >= 45 && i <= 55;
            const RGB c = atNorth ? north : atEast ? east : kMagenta;
            p.r = (unsigned char)c[0], p.g = (unsigned char)c[1], p.b = (unsigned char)c[2];
            pts.push_back(p);
        }
    TempDir dir;
    const double scale[3] = {0.001, 0.001, 0.001}, offset[3] = {500000, 4100000, 0};
    rk_model *m = &state.models[0];
    m->filename = strdup(dir.write("cave.las", las_file(pts, scale, offset)).c_str());
    ASSERT_EQ(off_load(&state, m), 1) << state.errorText;
    state.modelsLoaded = 1;
    m->flags |= MODEL_POINTS;
    ASSERT_EQ(off_relist(&state, m), 1);
    ASSERT_TRUE(orkal_find_model(&state));
    orkal_frame();
    Picture p = grab();
    Box all = bounds(p, kMagenta), n = bounds(p, north), e = bounds(p, east);
    ASSERT_LT(all.x0, all.x1);
    EXPECT_GT(all.y1 - all.y0, 3 * (all.x1 - all.x0)) << "the cave's length runs up the screen";
    EXPECT_GT(n.y0, (all.y0 + all.y1) / 2) << "its north end at the top";
    EXPECT_GT(e.x0, (all.x0 + all.x1) / 2) << "its east side on the right";
    float dx = 0, dy = 0;
    ASSERT_EQ(orkal_north(VIEW_PLAN, &state.cam, &dx, &dy), ORKAL_NORTH_ARROW);
    EXPECT_NEAR(dy, 1, 1e-4) << "the north arrow points up";
    off_unload(&state, m);
    free(m->filename);
    m->filename = nullptr;
}

// While marking, the cross-section shows how far the marking reaches: a
// circle of that radius around where the drag began.
TEST_F(RenderTest, MarkingShowsItsReachInTheCrossSection)
{
    state.view.viewMode = VIEW_XSECT;
    state.view.views[VIEW_XSECT].zoom = 100;  // 3.2 pixels a metre on 640
    state.input.markCircle[0] = 10, state.input.markCircle[1] = -5, state.input.markCircle[2] = 20;
    orkal_frame();
    Box b = bounds(grab(), RGB{255, 255, 0});
    EXPECT_NEAR(b.x1 - b.x0, 2 * 20 * 3.2, 2);
    EXPECT_NEAR(b.y1 - b.y0, 2 * 20 * 3.2, 2);
    EXPECT_NEAR((b.x0 + b.x1) / 2, 320 + 10 * 3.2, 2);
    EXPECT_NEAR((b.y0 + b.y1) / 2, 240 - 5 * 3.2, 2);
    state.input.markCircle[2] = 0;
    orkal_frame();
    EXPECT_LT(bounds(grab(), RGB{255, 255, 0}).x1, 0) << "gone with the drag";
}
