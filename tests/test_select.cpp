// Selecting and picking what the panes show: outlines against a plain
// reference (the view's own matrices applied in double, the pixel each point
// lights, pixel centres inside the outline), what is hidden left alone,
// picks with their survey coordinates, pairs, kept measurements as CSV.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "app/orkal_shell.h"
#include "base/orkal.h"
#include "base/orkal_math.h"
#include "base/orkal_shift.h"
#include "cli/cli.h"
#include "cli/clidata.h"
#include "model/offloader.h"
#include "view/render.h"
#include "view/render_measure.h"
#include "view/render_select.h"
#include "support.h"

namespace
{

struct V3 {
    double x, y, z;
};

V3 sub(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Evenly spread points on a sphere (a Fibonacci lattice), as OFF text.
std::string sphere_off(int n, V3 c, double r)
{
    std::ostringstream o;
    o.precision(9);
    o << "OFF\n" << n << " 0 0\n";
    const double golden = ORKAL_PI * (3.0 - std::sqrt(5.0));
    for (int i = 0; i < n; i++) {
        double y = 1.0 - 2.0 * (i + 0.5) / n, s = std::sqrt(1.0 - y * y), a = golden * i;
        o << c.x + r * s * std::cos(a) << ' ' << c.y + r * y << ' ' << c.z + r * s * std::sin(a) << '\n';
    }
    return o.str();
}

// Where a scene position shows in a pane, by the view's matrices applied in
// double: window pixels from the top-left and the clip w. False when clipped.
bool ref_window(const rk_pane &p, const double at[3], double *wx, double *wy)
{
    rk_affine P, C;
    orkal_projection_matrix(&state, p.view, &P);
    orkal_camera_matrix(p.view, &state.cam, &C);
    double v[4] = {at[0], at[1], at[2], 1}, e[4], c[4];
    for (int r = 0; r < 4; r++) e[r] = C.m[r] * v[0] + C.m[4 + r] * v[1] + C.m[8 + r] * v[2] + C.m[12 + r];
    for (int r = 0; r < 4; r++) c[r] = P.m[r] * e[0] + P.m[4 + r] * e[1] + P.m[8 + r] * e[2] + P.m[12 + r] * e[3];
    if (c[3] <= 0 || std::fabs(c[0]) > c[3] || std::fabs(c[1]) > c[3] || std::fabs(c[2]) > c[3]) return false;
    *wx = p.x + (c[0] / c[3] + 1) / 2 * p.width;
    *wy = state.window.winHeight - (p.y + (c[1] / c[3] + 1) / 2 * p.height);
    return true;
}

// A model's vertex in the scene as it is drawn (placement and transform).
void scene_of(const rk_model *m, uint32_t i, double out[3])
{
    rk_affine a = orkal_model_matrix(m);
    const rk_vertex &v = m->v[i];
    for (int r = 0; r < 3; r++) out[r] = a.m[r] * v.x + a.m[4 + r] * v.y + a.m[8 + r] * v.z + a.m[12 + r];
}

// Even-odd test of a pixel centre against an outline of pointer pixels.
bool inside(const std::vector<std::array<float, 2>> &o, bool box, double px, double py)
{
    if (box) {
        return px >= std::min(o[0][0], o[1][0]) && px <= std::max(o[0][0], o[1][0]) &&
               py >= std::min(o[0][1], o[1][1]) && py <= std::max(o[0][1], o[1][1]);
    }
    bool in = false;
    const double cx = px + 0.5, cy = py + 0.5;
    for (size_t i = 0, j = o.size() - 1; i < o.size(); j = i++) {
        double yi = o[i][1] + 0.5, yj = o[j][1] + 0.5, xi = o[i][0] + 0.5, xj = o[j][0] + 0.5;
        if ((yi > cy) != (yj > cy) && cx < xi + (cy - yi) * (xj - xi) / (yj - yi)) in = !in;
    }
    return in;
}

class Select : public StateTest
{
  protected:
    void SetUp() override
    {
        StateTest::SetUp();
        state.window.winWidth = 640, state.window.winHeight = 480;
        for (rk_view &v : state.view.views) v.zoom = 6, v.clip = 100;
    }
    rk_model *load(const std::string &path)
    {
        rk_model *m = &state.models[state.modelsLoaded];
        m->filename = strdup(path.c_str());
        if (!off_load(&state, m)) {
            ADD_FAILURE() << state.errorText;
            return nullptr;
        }
        off_show_default(m);
        state.modelsLoaded++;
        return m;
    }
    // Points the camera of `view` at c from `distance` away.
    static void aim(int view, V3 c, double distance)
    {
        const double yaw = orkal_rad(30), pitch = orkal_rad(view == VIEW_CAVER ? 10 : 0);
        V3 d{std::cos(pitch) * std::cos(yaw), std::sin(pitch), std::cos(pitch) * std::sin(yaw)};
        if (view == VIEW_PLAN) d = {0, -1, 0};
        if (view == VIEW_PROFILE) d = {std::cos(yaw - ORKAL_PI / 2), 0, std::sin(yaw - ORKAL_PI / 2)};
        state.cam.x = (float)(c.x - distance * d.x), state.cam.y = (float)(c.y - distance * d.y);
        state.cam.z = (float)(c.z - distance * d.z);
        state.cam.yaw = (float)yaw, state.cam.pitch = (float)pitch;
        state.view.viewMode = view;
        for (rk_view &v : state.view.views) v.zoom = 6, v.clip = 20;
    }
    TempDir dir;
};

struct OutlineCase {
    const char *name;
    int view;
    bool box;
};

class SelectOutline : public Select, public ::testing::WithParamInterface<OutlineCase>
{
};

// A sphere seen from outside: inside the outline, "through" takes every
// point whose pixel is inside; the visible surface takes the near half and
// leaves the far half, whose points lie behind it.
TEST_P(SelectOutline, SelectsWhatLiesInsideAndOnlyWhatIsSeen)
{
    const OutlineCase &k = GetParam();
    const V3 c{10, 2, -5};
    rk_model *m = load(dir.write("sphere.off", sphere_off(100003, c, 1.0)));
    ASSERT_TRUE(m);
    for (uint32_t i = 0; i < m->nv; i += 7) rk_bit_set(m->dv, i);  // deleted points are never taken
    aim(k.view, c, 10);
    rk_pane pane;
    ASSERT_EQ(orkal_pane_at(&state, 320, 240, &pane), 0);
    double centre[3] = {c.x - state.shift.d[0], c.y - state.shift.d[1], c.z - state.shift.d[2]}, cx, cy;
    ASSERT_TRUE(ref_window(pane, centre, &cx, &cy));
    double rim[3] = {centre[0], centre[1], centre[2]}, rx, ry;
    V3 eye{state.cam.x, state.cam.y, state.cam.z};
    rim[1] += k.view == VIEW_PLAN ? 0 : 1.0;
    rim[0] += k.view == VIEW_PLAN ? 1.0 : 0;
    ASSERT_TRUE(ref_window(pane, rim, &rx, &ry));
    const double R = std::hypot(rx - cx, ry - cy);  // the sphere's radius on screen
    ASSERT_GT(R, 30) << "the sphere is large enough on screen";

    std::vector<std::array<float, 2>> o;
    if (k.box) {
        o = {{(float)std::floor(cx - 0.6 * R), (float)std::floor(cy - 0.5 * R)},
             {(float)std::floor(cx + 0.5 * R), (float)std::floor(cy + 0.4 * R)}};
    } else {
        for (int i = 0; i < 10; i++) {  // a five-pointed star: not convex
            double a = 2 * ORKAL_PI * i / 10, r = (i % 2 ? 0.35 : 0.85) * R;
            o.push_back({(float)std::floor(cx + r * std::cos(a)), (float)std::floor(cy + r * std::sin(a))});
        }
    }
    const rk_outline outline{reinterpret_cast<const float(*)[2]>(o.data()), (int)o.size(), k.box};

    for (bool through : {true, false}) {
        SCOPED_TRACE(through ? "through" : "visible surface");
        state.miscFlags = through ? (uint8_t)(state.miscFlags | FLAG_SELECT_THROUGH)
                                  : (uint8_t)(state.miscFlags & ~FLAG_SELECT_THROUGH);
        uint32_t counts[RK_MAX_MODELS];
        int found = orkal_select_outline(&state, outline, ORKAL_SELECT_SET, counts);
        ASSERT_GE(found, 0) << state.errorText;
        EXPECT_EQ((uint32_t)found, counts[0]);
        size_t in = 0, wrong = 0, front = 0, frontMissed = 0, back = 0, backTaken = 0, outsideTaken = 0;
        for (uint32_t i = 0; i < m->nv; i++) {
            double s[3], wx, wy;
            scene_of(m, i, s);
            bool want = !rk_bit(m->dv, i) && ref_window(pane, s, &wx, &wy) &&
                        inside(o, k.box, std::floor(wx), std::floor(wy));
            bool got = rk_bit(m->mv, i);
            if (rk_bit(m->dv, i)) {
                ASSERT_FALSE(got) << "deleted vertex " << i;
                continue;
            }
            if (through) {
                in += want;
                wrong += want != got;
                continue;
            }
            if (!want) {
                outsideTaken += got;  // only where float and double put a point in neighbouring pixels
                continue;
            }
            // Facing the eye or away from it, well clear of the rim.
            V3 p{s[0], s[1], s[2]}, n = sub(p, {centre[0], centre[1], centre[2]});
            V3 toEye = sub(eye, p);
            if (k.view != VIEW_CAVER) {  // orthographic: the camera's backward axis
                rk_affine C;
                orkal_camera_matrix(k.view, &state.cam, &C);
                toEye = {C.m[2], C.m[6], C.m[10]};
            }
            double cosine = dot(n, toEye) / std::sqrt(dot(n, n) * dot(toEye, toEye));
            if (cosine > 0.3) front++, frontMissed += !got;
            if (cosine < -0.3) back++, backTaken += got;
        }
        if (through) {
            EXPECT_GT(in, 1000u);
            EXPECT_LE(wrong, in / 2000) << "of " << in << " inside";
        } else {
            EXPECT_GT(front, 1000u);
            EXPECT_GT(back, 1000u);
            EXPECT_LE(frontMissed, front / 100) << "of " << front << " facing the eye";
            EXPECT_LE(backTaken, back / 100) << "of " << back << " behind them";
            EXPECT_LE(outsideTaken, front / 2000);
        }
    }
}

const OutlineCase kOutlines[] = {
    {"PlanBox", VIEW_PLAN, true},       {"PlanLasso", VIEW_PLAN, false},
    {"ProfileBox", VIEW_PROFILE, true}, {"ProfileLasso", VIEW_PROFILE, false},
    {"XsectBox", VIEW_XSECT, true},     {"XsectLasso", VIEW_XSECT, false},
    {"CaverBox", VIEW_CAVER, true},     {"CaverLasso", VIEW_CAVER, false},
};

INSTANTIATE_TEST_SUITE_P(Views, SelectOutline, ::testing::ValuesIn(kOutlines),
                         [](const auto &info) { return std::string(info.param.name); });

// Several models, one outline: each gets what lies inside of it; adding and
// taking combine with what was marked; the outline must lie in a 3-D pane.
TEST_F(Select, OutlinesWorkOnEveryModelAndCombine)
{
    rk_model *a = load(dir.write("a.off", sphere_off(20000, {0, 0, -2}, 1.0)));
    rk_model *b = load(dir.write("b.off", sphere_off(20000, {0, 0, 2}, 1.0)));
    ASSERT_TRUE(a && b);
    state.miscFlags |= FLAG_SELECT_THROUGH;
    state.cam = {};
    state.cam.y = 10;
    state.view.viewMode = VIEW_PLAN;
    state.view.views[VIEW_PLAN].zoom = 8;  // 40 pixels a metre; east (+z) to the right
    const float all[2][2] = {{200, 180}, {440, 300}}, left[2][2] = {{200, 180}, {320, 300}};
    uint32_t counts[RK_MAX_MODELS];
    ASSERT_GT(orkal_select_outline(&state, {all, 2, true}, ORKAL_SELECT_SET, counts), 0);
    EXPECT_EQ(counts[0], a->nv);
    EXPECT_EQ(counts[1], b->nv);
    ASSERT_GE(orkal_select_outline(&state, {left, 2, true}, ORKAL_SELECT_TAKE, counts), 0);
    EXPECT_EQ(counts[0], 0u);
    EXPECT_EQ(counts[1], b->nv);
    ASSERT_GE(orkal_select_outline(&state, {left, 2, true}, ORKAL_SELECT_ADD, counts), 0);
    EXPECT_EQ(counts[0] + counts[1], a->nv + b->nv);
    ASSERT_GE(orkal_select_outline(&state, {left, 2, true}, ORKAL_SELECT_SET, counts), 0);
    EXPECT_EQ(counts[0], a->nv);
    EXPECT_EQ(counts[1], 0u) << "a new outline replaces the selection";

    b->flags &= ~(uint32_t)(MODEL_POINTS | MODEL_FACES | MODEL_EDGES);  // display none
    ASSERT_GE(orkal_select_outline(&state, {all, 2, true}, ORKAL_SELECT_SET, counts), 0);
    EXPECT_EQ(counts[1], 0u) << "what is not drawn is not selected";

    state.view.viewMode = VIEW_COMPARE;  // the photo pane sits top left
    EXPECT_EQ(orkal_select_outline(&state, {all, 2, true}, ORKAL_SELECT_SET, counts), -1);
    EXPECT_STREQ(state.errorText, "Select in the plan, profile, cross-section or perspective view");
}

// A triangle mesh hides what lies behind its faces, not only behind its
// vertices: a large square in front of a point cloud.
TEST_F(Select, FacesHideWhatLiesBehindThem)
{
    rk_model *cloud = load(dir.write("c.off", sphere_off(5000, {0, -3, 0}, 1.0)));
    rk_model *wall = load(dir.write("w.off", "OFF\n4 2 0\n-5 0 -5\n5 0 -5\n5 0 5\n-5 0 5\n3 0 1 2\n3 0 2 3\n"));
    ASSERT_TRUE(cloud && wall);
    state.cam = {};
    state.cam.y = 10;
    state.view.viewMode = VIEW_PLAN;
    state.view.views[VIEW_PLAN].zoom = 8;
    const float box[2][2] = {{220, 140}, {420, 340}};
    uint32_t counts[RK_MAX_MODELS];
    ASSERT_GE(orkal_select_outline(&state, {box, 2, true}, ORKAL_SELECT_SET, counts), 0);
    EXPECT_EQ(counts[0], 0u) << "the cloud lies under the wall";
    wall->flags = (wall->flags & ~(uint32_t)MODEL_FACES) | MODEL_EDGES;  // an outline hides nothing
    ASSERT_GE(orkal_select_outline(&state, {box, 2, true}, ORKAL_SELECT_SET, counts), 0);
    EXPECT_GT(counts[0], 1000u);
}

// --- picks, pairs and the list, in a z-up survey scene ---

class Picks : public Select
{
  protected:
    // Five survey points 3 m apart east of a base, zigzagging north, and one
    // 2 m under the second (the sixth, hidden behind it seen from above).
    void SetUp() override
    {
        Select::SetUp();
        const double scale[3] = {0.001, 0.001, 0.001}, offset[3] = {512000, 4123000, 300};
        for (int i = 0; i < 5; i++)
            pts.push_back({512300.125 + 3 * i, 4123400.25 + (i == 4 ? 2 : i % 2 * 1.5), 345.5 + i * 0.5});
        pts.push_back({pts[1].x, pts[1].y, pts[1].z - 2});
        m = load(dir.write("survey,scan.las", las_file(pts, scale, offset)));
        ASSERT_TRUE(m);
        ASSERT_TRUE(state.shift.upZ);
    }
    // Where point i shows in the single pane.
    void pixel(uint32_t i, int *x, int *y)
    {
        rk_pane pane;
        orkal_pane_at(&state, 320, 240, &pane);
        double s[3], wx = -1, wy = -1;
        scene_of(m, i, s);
        EXPECT_TRUE(ref_window(pane, s, &wx, &wy));
        *x = (int)std::floor(wx), *y = (int)std::floor(wy);
    }
    std::vector<LasPoint> pts;
    rk_model *m = nullptr;
};

TEST_F(Picks, PickTheSeenPointWithItsSurveyCoordinates)
{
    for (int view : {VIEW_PLAN, VIEW_CAVER}) {
        SCOPED_TRACE(view);
        // Above the second point, or looking down at it from the west.
        float local[3];
        const double above[3] = {pts[1].x - (view == VIEW_CAVER ? 8 : 0), pts[1].y, pts[1].z + 6};
        orkal_point_to_local(&state, above, local);
        state.cam = {local[0], local[1], local[2], 0, view == VIEW_CAVER ? -(float)std::atan2(6.0, 8.0) : 0};
        if (view == VIEW_CAVER) state.cam.yaw = (float)(ORKAL_PI / 2);  // facing east
        state.view.viewMode = view;
        state.view.views[VIEW_PLAN].zoom = 10;
        for (uint32_t i : {0u, 1u, 3u}) {
            int x, y;
            pixel(i, &x, &y);
            rk_pick p;
            ASSERT_EQ(orkal_pick_at(&state, x + 2, y - 1, &p), 1) << state.errorText;  // a little off the point
            EXPECT_EQ(p.model, 0);
            EXPECT_EQ(p.vertex, i) << "the point seen, not the one behind it";
            EXPECT_NEAR(p.user[0], pts[i].x, 1e-4);
            EXPECT_NEAR(p.user[1], pts[i].y, 1e-4);
            EXPECT_NEAR(p.user[2], pts[i].z, 1e-4);
            char text[200];
            orkal_pick_text(p, text, sizeof text);
            char want[200];
            snprintf(want, sizeof want, "pick: model 0 vertex %u at %.4f %.4f %.4f", i, pts[i].x, pts[i].y, pts[i].z);
            EXPECT_STREQ(text, want);
        }
        int x, y;
        pixel(2, &x, &y);
        rk_pick p;
        EXPECT_EQ(orkal_pick_at(&state, x + 40, y + 40, &p), 0);
        EXPECT_NE(std::string(state.errorText).find("Nothing drawn within 6 pixels"), std::string::npos);
    }
}

// Two picks from the command line: the second gives the pair; `measure
// add` keeps pairs, lines and planes; the CSV reads back.
TEST_F(Picks, PairsLinesAndPlanesAreKeptAsCsv)
{
    CommandHarness h;
    float local[3];
    const double above[3] = {pts[2].x, pts[2].y, pts[2].z + 20};
    orkal_point_to_local(&state, above, local);
    state.cam = {local[0], local[1], local[2], 0, 0};
    state.view.viewMode = VIEW_PLAN;
    state.view.views[VIEW_PLAN].zoom = 10;
    int x0, y0, x4, y4;
    pixel(0, &x0, &y0);
    pixel(4, &x4, &y4);
    h.run("measure add");
    EXPECT_NE(h.out.find("Nothing measured to add"), std::string::npos) << h.out;
    h.run("pick " + std::to_string(x0) + " " + std::to_string(y0));
    h.run("pick " + std::to_string(x4) + " " + std::to_string(y4));
    const double dE = pts[4].x - pts[0].x, dN = pts[4].y - pts[0].y, dZ = pts[4].z - pts[0].z;
    const double horizontal = std::hypot(dE, dN), length = std::sqrt(dE * dE + dN * dN + dZ * dZ);
    char pair[200];
    snprintf(pair, sizeof pair, "distance %.3f m, horizontal %.3f m, height %.3f m, bearing %.1f, dip %.1f", length,
             horizontal, dZ, orkal_deg(std::atan2(dE, dN)), orkal_deg(std::atan2(-dZ, horizontal)));
    EXPECT_NE(h.out.find(pair), std::string::npos) << h.out;
    h.run("status");
    EXPECT_NE(h.out.find("pick model 0 vertex 4 at 512312.1250 4123402.2500 347.5000"), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("pair distance 12.329 horizontal 12.166 height 2.000 bearing 80.5 dip -9.3"),
              std::string::npos)
        << h.out;
    h.run("measure add");
    h.run("pick 1.5 2");
    EXPECT_NE(h.out.find("A pick needs window pixels as whole numbers, not '1.5'"), std::string::npos) << h.out;

    // A line measured in the cross-section, then a plane through the first three points.
    const float from[2] = {0, 0}, to[2] = {3, -4};
    state.cam.yaw = 0;
    orkal_measure_set(&state, from, to);
    h.run("measure add");
    h.run("model 0 select box 512300 4123400 345 512307 4123402 347");
    EXPECT_NE(h.out.find("Marked: 3"), std::string::npos) << h.out;
    h.run("model 0 selection fit-plane");
    h.run("measure add");
    h.run("measure list");
    EXPECT_NE(h.out.find("1 pair at 512300.1250 4123400.2500 345.5000 to 512312.1250 4123402.2500 347.5000"),
              std::string::npos)
        << h.out;
    EXPECT_NE(h.out.find("2 line at "), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("length 5.000 dip 53.1 dipdir 90.0"), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("3 plane at 512303.1250 4123400.7500 346.0000 dip 9.5 dipdir 270.0"), std::string::npos)
        << h.out;

    std::string csv = dir.path("m.csv");
    h.run("measure save " + csv);
    std::vector<std::string> rows = lines_of(read_file(csv));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], ORKAL_MEASURE_CSV_HEADER);
    std::string file = dir.path("survey,scan.las");
    file.insert(file.begin(), '"');
    file.push_back('"');  // the comma is quoted
    char want[512];
    snprintf(want, sizeof want, "pair,0,%s,512300.1250,4123400.2500,345.5000,0,%s,512312.1250,4123402.2500,347.5000,"
             "%.4f,%.4f,%.4f,%.2f,%.2f,", file.c_str(), file.c_str(), length, horizontal, dZ,
             orkal_deg(std::atan2(dE, dN)), orkal_deg(std::atan2(-dZ, horizontal)));
    EXPECT_EQ(rows[1], want);
    EXPECT_EQ(rows[2].rfind("line,,,", 0), 0u) << rows[2];
    EXPECT_NE(rows[2].find(",5.0000,"), std::string::npos) << rows[2];
    EXPECT_EQ(rows[3], "plane,0," + file + ",512303.1250,4123400.7500,346.0000,,,,,,,,,,9.46,270.00");
    h.run("measure clear");
    h.run("measure list");
    EXPECT_NE(h.out.find("No measurements kept"), std::string::npos);
}

// Boxes in user coordinates select as the model lies now, add to the
// selection, and are undone as one step.
TEST_F(Picks, SelectBoxInSurveyCoordinatesAndUndo)
{
    CommandHarness h;
    h.run("model 0 select box 512300 4123400 340 512304 4123402 350");
    EXPECT_EQ(off_count_bits(m->mv, m->nv), 3u) << h.out;  // points 0, 1 and the one under 1
    h.run("model 0 select box 512309 4123400 340 512310 4123402 350");
    EXPECT_EQ(off_count_bits(m->mv, m->nv), 4u) << "a box adds to the selection";
    h.run("model 0 undo");
    EXPECT_EQ(off_count_bits(m->mv, m->nv), 3u);
    h.run("model all select clear");
    EXPECT_EQ(off_count_bits(m->mv, m->nv), 0u);
    h.run("model all undo");
    EXPECT_NE(h.out.find("model all takes selection"), std::string::npos) << "each model's last edit may differ";
    h.run("model 0 select box 512300 4123400 nan 1 1 1");
    EXPECT_NE(h.out.find("Invalid number 'nan'"), std::string::npos) << h.out;
    char why[256];
    EXPECT_EQ(cli_check(cli_tab, "model 0 sel fit", why, sizeof why), 0);
    EXPECT_NE(std::string(why).find("could be"), std::string::npos) << why;
    EXPECT_EQ(cli_check(cli_tab, "model 0 select clear", why, sizeof why), 1) << "a whole keyword is that keyword";
}

}  // namespace
