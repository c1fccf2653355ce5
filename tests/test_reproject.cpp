// Reprojection: the depth map's rasteriser and its clamps, the visibility
// test and the treatment of each option, the dump line, the depth image and
// its PNG, the guards, thread-count independence and the whole command on a
// photo file.
//
// Most cases use a camera at the origin looking along +z (identity rotation)
// with focal length 10 onto a 10 x 10 photo, so a point (x, y, 10) lands on
// pixel (x + 5, y + 5) at depth 10.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "../tools/cavegen_model.h"
#include "base/orkal.h"
#include "model/offloader.h"
#include "nvm/nvm.h"
#include "nvm/nvm_image.h"
#include "nvm/nvm_reproject.h"
#include "support.h"

namespace {

constexpr int W = 10, H = 10;
constexpr float NONE = NVM_DEPTH_NONE;
constexpr size_t BUDGET = (size_t)56 << 20;  // the rasteriser's budget as orkal_init sets it

struct Mesh {
    rk_model m{};
    explicit Mesh(const std::vector<rk_vertex> &v, const std::vector<rk_triangle> &t = {})
    {
        m.nv = (uint32_t)v.size(), m.nf = (uint32_t)t.size();
        m.v = (rk_vertex *)calloc(v.size() + 1, sizeof(rk_vertex));
        m.t = (rk_triangle *)calloc(t.size() + 1, sizeof(rk_triangle));
        std::copy(v.begin(), v.end(), m.v);
        std::copy(t.begin(), t.end(), m.t);
        m.mv = (unsigned char *)calloc(rk_bitset_bytes(m.nv), 1);
        m.dv = (unsigned char *)calloc(rk_bitset_bytes(m.nv), 1);
        m.flags = MODEL_LOADED;
    }
    ~Mesh() { free(m.v), free(m.t), free(m.mv), free(m.dv); }
    std::vector<float> depth(const rk_nvmcam &cam, int threads = 1, int w = W, int h = H,
                             size_t budget = BUDGET)
    {
        std::vector<float> map((size_t)w * h, -1.0f);
        nvm_rasterize(&m, &cam, map.data(), w, h, threads ? threads : 2, budget);
        return map;
    }
};

rk_vertex V(float x, float y, float z, uint8_t c = 10)
{
    rk_vertex v{};
    v.x = x, v.y = y, v.z = z, v.r = c, v.g = (uint8_t)(c + 10), v.b = (uint8_t)(c + 20);
    return v;
}

rk_nvmcam camera(float focal = 10)
{
    rk_nvmcam cam{};
    cam.index = 3;
    cam.focal = focal;
    for (int i = 0; i < 3; i++) cam.rot[i][i] = 1;
    return cam;
}

// A photo of one colour, or a different colour in every pixel.
std::vector<unsigned char> photo(int w = W, int h = H, int r = -1, int g = 0, int b = 0)
{
    std::vector<unsigned char> px((size_t)w * h * 4);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            unsigned char *p = &px[((size_t)y * w + x) * 4];
            p[0] = (unsigned char)(r >= 0 ? r : x * 20), p[1] = (unsigned char)(r >= 0 ? g : y * 20);
            p[2] = (unsigned char)(r >= 0 ? b : 7), p[3] = 255;
        }
    return px;
}

// The two triangles of the square from (x0, y0) to (x1, y1) at depth z.
void square(std::vector<rk_vertex> &v, std::vector<rk_triangle> &t, float x0, float y0, float x1, float y1, float z)
{
    uint32_t a = (uint32_t)v.size();
    v.push_back(V(x0, y0, z)), v.push_back(V(x1, y0, z)), v.push_back(V(x1, y1, z)), v.push_back(V(x0, y1, z));
    t.push_back({{a, a + 1, a + 2}}), t.push_back({{a, a + 2, a + 3}});
}

float at(const std::vector<float> &map, int x, int y) { return map[(size_t)y * W + x]; }

std::string classify_dump(rk_model *m, const rk_nvmcam &cam, const std::vector<float> &map,
                          const std::vector<unsigned char> &px, nvm_reproj_opts opts, nvm_reproj_counts *c = nullptr)
{
    FILE *f = tmpfile();
    opts.dump = f;
    nvm_reproj_counts counts = nvm_classify(m, &cam, map.data(), px.data(), W, H, opts);
    if (c) *c = counts;
    std::string out(ftell(f), '\0');
    rewind(f);
    size_t got = fread(out.data(), 1, out.size(), f);
    out.resize(got);
    fclose(f);
    return out;
}

// ---- rasteriser ----

TEST(ReprojectRaster, NearerTriangleHidesFartherOne)
{
    std::vector<rk_vertex> v;
    std::vector<rk_triangle> t;
    square(v, t, -10, -10, 10, 10, 10);  // covers the whole photo at depth 10
    square(v, t, -1, -1, 1, 1, 5);       // pixels 3..7 at depth 5
    Mesh mesh(v, t);
    std::vector<float> map = mesh.depth(camera());
    EXPECT_EQ(at(map, 5, 5), 5.0f);
    EXPECT_EQ(at(map, 3, 3), 5.0f);
    EXPECT_EQ(at(map, 7, 7), 5.0f);
    EXPECT_EQ(at(map, 0, 0), 10.0f);
    EXPECT_EQ(at(map, 9, 9), 10.0f);
    EXPECT_EQ(at(map, 8, 5), 10.0f);

    // The far wall's own vertex behind the near square is hidden; the same
    // vertex where only the wall lies is visible.
    rk_vertex probes[] = {V(0, 0, 10), V(-4, -4, 10)};
    Mesh pm({probes[0], probes[1]});
    nvm_reproj_opts o;
    o.flags = REPROJ_GRAY;
    o.tolerance = 0.01f;
    nvm_reproj_counts c;
    classify_dump(&pm.m, camera(), map, photo(), o, &c);
    EXPECT_EQ(pm.m.v[0].r, 192);
    EXPECT_EQ(pm.m.v[1].r, 10);
    EXPECT_EQ(c.visible, 1u);
    EXPECT_EQ(c.hidden, 1u);
}

TEST(ReprojectRaster, EmptyMapAndPointCloudsSeeEverythingInFrontAndInside)
{
    Mesh cloud({V(0, 0, 10), V(0, 0, -10), V(100, 0, 10), V(4, 4, 1e6f)});
    std::vector<float> map = cloud.depth(camera());
    for (float d : map) ASSERT_EQ(d, NONE);
    nvm_reproj_counts c;
    nvm_reproj_opts o;
    o.flags = REPROJ_GRAY;
    classify_dump(&cloud.m, camera(), map, photo(), o, &c);
    EXPECT_EQ(c.visible, 2u);  // the far one too: nothing hides it
    EXPECT_EQ(c.tooNear, 1u);
    EXPECT_EQ(c.outside, 1u);
    EXPECT_EQ(cloud.m.v[1].r, 64);
    EXPECT_EQ(cloud.m.v[2].r, 128);
}

TEST(ReprojectRaster, NearLimitDropsTrianglesAtHalfAUnit)
{
    for (float z : {0.5f, 0.50001f}) {
        // Pixels (3, 3), (7, 3), (5, 7).
        Mesh mesh({V(-0.2f * z, -0.2f * z, z), V(0.2f * z, -0.2f * z, z), V(0, 0.2f * z, z)}, {{{0, 1, 2}}});
        std::vector<float> map = mesh.depth(camera());
        if (z == 0.5f) {
            for (float d : map) ASSERT_EQ(d, NONE);
        } else {
            EXPECT_EQ(at(map, 5, 4), z);
        }
    }
    // One corner behind the camera drops the whole triangle, not only part.
    Mesh crossing({V(-1, -1, 10), V(1, -1, 10), V(0, 1, -1)}, {{{0, 1, 2}}});
    for (float d : crossing.depth(camera())) ASSERT_EQ(d, NONE);
}

TEST(ReprojectRaster, TriangleOnOneRowLeavesTheMapUnchanged)
{
    std::vector<float> map(W * H, NONE);
    const float a[3] = {1, 4, 3}, b[3] = {5, 4, 3}, c[3] = {8, 4, 3};
    trtb(a, b, c, map.data(), W, H);
    for (float d : map) ASSERT_EQ(d, NONE);
}

TEST(ReprojectRaster, UpperPartUnderHalfAPixelIsNotFilled)
{
    // A.y = 1.4 and B.y = 1.6 round to rows 1 and 2, but the upper part is
    // only 0.2 tall: row 1 stays empty, the lower part fills rows 2..6.
    std::vector<float> map(W * H, NONE);
    const float a[3] = {2, 1.4f, 4}, b[3] = {7, 1.6f, 4}, c[3] = {4, 6, 4};
    trtb(a, b, c, map.data(), W, H);
    for (int x = 0; x < W; x++) EXPECT_EQ(at(map, x, 1), NONE) << x;
    for (int y = 2; y <= 6; y++) EXPECT_EQ(at(map, 4, y), 4.0f) << y;
    for (int x = 0; x < W; x++) EXPECT_EQ(at(map, x, 7), NONE) << x;
    // Row B is filled by both parts; rows round half to even (2.5 -> 2).
    std::vector<float> m2(W * H, NONE);
    const float d[3] = {4, 0.5f, 2}, e[3] = {8, 2.5f, 2}, f[3] = {4, 4.5f, 2};
    trtb(d, e, f, m2.data(), W, H);
    for (int y = 0; y <= 4; y++) EXPECT_EQ(at(m2, 4, y), 2.0f) << y;
    for (int x = 0; x < W; x++) EXPECT_EQ(at(m2, x, 5), NONE) << x;
}

TEST(ReprojectRaster, SpansInterpolateFromTheUnroundedEnds)
{
    std::vector<float> map(W * H, NONE);
    fillmap(map.data(), W, H, 2, 1.5f, 6.5f, 1, 6);
    // Columns 2..6 (1.5 rounds to 2, 6.5 to 6): depth 1 + 5 (i − 1.5) / 5.
    EXPECT_EQ(at(map, 1, 2), NONE);
    EXPECT_EQ(at(map, 2, 2), 1.5f);
    EXPECT_EQ(at(map, 6, 2), 5.5f);
    EXPECT_EQ(at(map, 7, 2), NONE);
    // Narrow spans store the mean at the left column; only smaller depths win.
    fillmap(map.data(), W, H, 3, 3.2f, 3.9f, 2, 4);
    EXPECT_EQ(at(map, 3, 3), 3.0f);
    fillmap(map.data(), W, H, 3, 3.2f, 3.9f, 8, 8);
    EXPECT_EQ(at(map, 3, 3), 3.0f);
    // Ends beyond the sides are clamped; spans wholly outside fill nothing.
    fillmap(map.data(), W, H, 4, -5, 20, 1, 1);
    for (int x = 0; x < W; x++) EXPECT_EQ(at(map, x, 4), 1.0f);
    fillmap(map.data(), W, H, 5, -5, -0.1f, 1, 1);
    fillmap(map.data(), W, H, 5, 10, 30, 1, 1);
    fillmap(map.data(), W, H, 5, std::nanf(""), 3, 1, 1);
    for (int x = 0; x < W; x++) EXPECT_EQ(at(map, x, 5), NONE);
}

TEST(ReprojectRaster, NonFiniteAndFarOffTrianglesAreHarmless)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
    Mesh mesh({V(nan, 0, 10), V(1, 0, 10), V(0, 1, 10), V(inf, 1, 10), V(-1e30f, -1e30f, 10), V(1e30f, 3e30f, 10),
               V(3e38f, -3e38f, 10)},
              {{{0, 1, 2}}, {{3, 1, 2}}, {{4, 5, 6}}, {{4, 5, 1}}});
    std::vector<float> map = mesh.depth(camera());
    // The last triangle spans the photo from far off on every side; finite
    // ends keep it a plane at depth 10.
    for (float d : map) ASSERT_TRUE(d == NONE || d == 10.0f) << d;
    nvm_reproj_counts c;
    nvm_reproj_opts o;
    classify_dump(&mesh.m, camera(), map, photo(), o, &c);
    EXPECT_EQ(c.outside, 5u);  // both non-finite vertices and the three far ones
    EXPECT_EQ(c.visible, 2u);

    // Corners near the largest float: spans whose ends overflow fill nothing
    // wrong and end.
    std::vector<float> big(W * H, NONE);
    const float a[3] = {-3e38f, -3e38f, 4}, b[3] = {3e38f, 2, 4}, v[3] = {0, 3e38f, 4};
    trtb(a, b, v, big.data(), W, H);
    for (float d : big) ASSERT_TRUE(d == NONE || d == 4.0f) << d;
}

TEST(ReprojectRaster, NegativeDepthReportsComeInTriangleOrderOnAnyThreadCount)
{
    // Two slivers whose top row lies above their top corner, so the span
    // there is extrapolated to a negative depth; the first in rows 70..75,
    // the second in rows 134..139, which another band owns.
    const int w = 10, h = 200;
    auto corner = [](float x, float y, float z) { return V((x - 5) * z / 10, (y - 100) * z / 10, z); };
    Mesh mesh({corner(2, 70.4f, 1), corner(8, 70.9f, 3), corner(5, 75, 1), corner(2, 134.4f, 1),
               corner(8, 134.9f, 3), corner(5, 139, 1)},
              {{{3, 4, 5}}, {{0, 1, 2}}});
    std::string one;
    for (int threads : {1, 2, 3}) {
        testing::internal::CaptureStdout();
        mesh.depth(camera(), threads, w, h);
        std::string out = testing::internal::GetCapturedStdout();
        if (threads == 1) {
            one = out;
            EXPECT_EQ(out.find("? y = 134 (134 ... 135: "), 0u) << out;
            EXPECT_NE(out.find("? y = 70 (70 ... 71: "), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, one) << threads;
        }
    }
}

// Random triangles of every size, many reaching past the photo's sides and
// across the near limit, drawn one by one with projv, a sort and trtb as the
// reference: the stripes, their clipping and the threads must give the same
// map bit for bit.
TEST(ReprojectRaster, StripesAndThreadsDrawWhatTrianglesDrawnOneByOneDraw)
{
    const int w = 157, h = 301;  // rows not a whole number of stripes
    cavegen::Rng rng{11};
    std::vector<rk_vertex> v;
    std::vector<rk_triangle> t;
    for (uint32_t k = 0; k < 3000; k++) {
        float size = (float)(k % 3 == 0 ? rng.range(0, 40) : k % 3 == 1 ? rng.range(0, 3) : rng.range(0, 0.3));
        float cx = (float)rng.range(-20, 20), cy = (float)rng.range(-35, 35), cz = (float)rng.range(0.3, 12);
        for (int j = 0; j < 3; j++)
            v.push_back(V(cx + size * (float)rng.range(-1, 1), cy + size * (float)rng.range(-1, 1),
                          cz + (float)rng.range(-0.5, 0.5)));
        t.push_back({{3 * k, 3 * k + 1, 3 * k + 2}});
    }
    Mesh mesh(v, t);
    rk_nvmcam cam = camera(40);
    std::vector<float> ref((size_t)w * h, NONE);
    for (const rk_triangle &tri : t) {
        float c[3][3];
        for (int j = 0; j < 3; j++)
            projv(&mesh.m, tri.idx[j], &cam, 0, 0, 0, cam.focal, w / 2.0f, h / 2.0f, &c[j][0], &c[j][1], &c[j][2]);
        if (c[0][2] <= 0.5f || c[1][2] <= 0.5f || c[2][2] <= 0.5f) continue;
        const float *a = c[0], *b = c[1], *d = c[2];
        if (b[1] < a[1]) std::swap(a, b);
        if (d[1] < b[1]) std::swap(b, d);
        if (b[1] < a[1]) std::swap(a, b);
        trtb(a, b, d, ref.data(), w, h);
    }
    size_t drawn = std::count_if(ref.begin(), ref.end(), [](float d) { return d < NONE; });
    EXPECT_GT(drawn, ref.size() / 2);
    for (int threads : {1, 2, 3, 0}) {
        // 0: two threads without the helping tables.
        std::vector<float> map = mesh.depth(cam, threads ? threads : 2, w, h, threads ? BUDGET : 0);
        EXPECT_EQ(0, memcmp(map.data(), ref.data(), ref.size() * sizeof(float))) << threads;
    }
}

// ---- classification ----

TEST(ReprojectClassify, ToleranceMinAndMaxDepth)
{
    std::vector<float> map(W * H, 10.0f);
    struct Case {
        float z, tolerance, minDepth, maxDepth;
        int grey;  // 0: visible
    } cases[] = {
        {10.05f, 0, 0, 0, 192},    {10.05f, 0.1f, 0, 0, 0},   {10.0f, 0, 0, 0, 0},
        {3, 0, 3, 0, 64},          {3, 0, 2.9f, 0, 0},        {9, 0, 0, 9, 0},
        {9, 0, 0, 8.99f, 192},     {9, 0, 0, -1, 0},          {0, 0, 0, 0, 64},
        {-2, 0, 0, 0, 64},         {5, 0, -1, 0, 0},
    };
    for (const Case &k : cases) {
        Mesh m({V(0, 0, k.z)});
        nvm_reproj_opts o;
        o.flags = REPROJ_GRAY;
        o.tolerance = k.tolerance, o.minDepth = k.minDepth, o.maxDepth = k.maxDepth;
        classify_dump(&m.m, camera(), map, photo(), o);
        EXPECT_EQ(m.m.v[0].r, k.grey ? k.grey : 10) << k.z << " tol " << k.tolerance << " min " << k.minDepth
                                                    << " max " << k.maxDepth;
    }
}

TEST(ReprojectClassify, PositionsRoundHalfToEvenAndColumnWIsOutside)
{
    std::vector<float> map(W * H, NONE);
    // At depth 10, x = px − 5: pixel 9.5 rounds to 10 (outside), 8.5 to 8,
    // 9.49 to 9; the same for rows; 2.5 rounds to 2 and 3.5 to 4.
    struct Case {
        float px, py;
        int expect_x, expect_y;  // −1: outside
    } cases[] = {
        {9.5f, 4, -1, -1}, {8.5f, 4, 8, 4}, {9.49f, 4, 9, 4}, {4, 9.5f, -1, -1}, {2.5f, 3.5f, 2, 4},
        {-0.5f, 0, 0, 0},  {-0.51f, 0, -1, -1},
    };
    std::vector<unsigned char> px = photo();
    for (const Case &k : cases) {
        Mesh m({V(k.px - 5, k.py - 5, 10)});
        nvm_reproj_opts o;
        o.flags = REPROJ_RECOLOR | REPROJ_GRAY;
        classify_dump(&m.m, camera(), map, px, o);
        if (k.expect_x < 0) {
            EXPECT_EQ(m.m.v[0].r, 128) << k.px << "," << k.py;
        } else {
            EXPECT_EQ(m.m.v[0].r, k.expect_x * 20) << k.px << "," << k.py;
            EXPECT_EQ(m.m.v[0].g, k.expect_y * 20) << k.px << "," << k.py;
            EXPECT_EQ(m.m.v[0].b, 7);
        }
    }
}

// Four vertices: visible on pixel (5, 5), too near, outside, hidden; all
// coloured 10, 20, 30 and vertices 0 and 3 deleted beforehand.
struct OptionCase {
    unsigned flags;
    uint8_t red[4];      // r of each vertex afterwards
    unsigned char dv;    // deleted bits afterwards
    const char *dump;
};

const OptionCase kOptionCases[] = {
    {0, {10, 10, 10, 10}, 0x09, ""},
    {REPROJ_RECOLOR, {100, 10, 10, 10}, 0x09, ""},
    {REPROJ_GRAY, {10, 64, 128, 192}, 0x09, ""},
    {REPROJ_DELETE, {10, 10, 10, 10}, 0x0f, ""},
    {REPROJ_DELETE | REPROJ_GRAY, {10, 10, 10, 10}, 0x0f, ""},
    {REPROJ_UNDELETE, {10, 10, 10, 10}, 0x08, ""},
    {REPROJ_DUMP, {10, 10, 10, 10}, 0x09, "0 3 100 100 7 84 10.000\n"},
    {REPROJ_RECOLOR | REPROJ_GRAY | REPROJ_UNDELETE | REPROJ_DUMP, {100, 64, 128, 192}, 0x08,
     "0 3 100 100 7 84 10.000\n"},
    {REPROJ_RECOLOR | REPROJ_DELETE | REPROJ_UNDELETE, {100, 10, 10, 10}, 0x0e, ""},
};

// "RecolorGrayUndeleteDump", "None": the option bits of a case by name.
std::string option_names(unsigned flags)
{
    static const struct { unsigned bit; const char *name; } kBits[] = {
        {REPROJ_RECOLOR, "Recolor"}, {REPROJ_DELETE, "Delete"}, {REPROJ_GRAY, "Gray"},
        {REPROJ_UNDELETE, "Undelete"}, {REPROJ_DUMP, "Dump"}};
    std::string out;
    for (const auto &b : kBits)
        if (flags & b.bit) out += b.name;
    return out.empty() ? "None" : out;
}

void PrintTo(const OptionCase &c, std::ostream *os) { *os << option_names(c.flags); }

class ReprojectOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(ReprojectOptions, EachBitAndTheirCombinations)
{
    const OptionCase &k = GetParam();
    std::vector<float> map(W * H, 10.0f);
    Mesh m({V(0, 0, 10), V(0, 0, 0.1f), V(50, 0, 10), V(1, 1, 20)});
    m.m.dv[0] = 0x09;
    nvm_reproj_opts o;
    o.flags = k.flags;
    o.minDepth = 1;
    EXPECT_EQ(classify_dump(&m.m, camera(), map, photo(), o), k.dump);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(m.m.v[i].r, k.red[i]) << i;
        // Grey sets all three; recolouring takes the pixel's three bytes.
        uint8_t g = k.red[i] == 10 ? 20 : k.red[i] == 100 ? 100 : k.red[i];
        EXPECT_EQ(m.m.v[i].g, g) << i;
    }
    EXPECT_EQ(m.m.dv[0], k.dv);
    // Only colouring makes a model coloured: deleting or bringing points back
    // leaves one coloured by height as it was.
    EXPECT_EQ((m.m.flags & MODEL_COLORS) != 0, (k.flags & (REPROJ_RECOLOR | REPROJ_GRAY)) != 0);
}

INSTANTIATE_TEST_SUITE_P(Bits, ReprojectOptions, ::testing::ValuesIn(kOptionCases),
                         [](const auto &info) { return option_names(info.param.flags); });

// With radial distortion k = 0.8 (focal 10: n = x / 10 at depth 10) a
// point just off the pinhole photo shows inside it, at the pixel the lens
// puts it on, in the depth map as in the classification; one where the
// lens folds back (3k|n|² >= 1) stays outside although the polynomial would
// bring it in.
TEST(ReprojectClassify, LensDistortionMovesPointsAndFoldedOnesStayOut)
{
    struct Case {
        float x;
        float k;
        int r;  // red of the pixel taken: 20 · column; 128: greyed as outside
    } cases[] = {
        {0, 0.8f, 100},     // the centre stays
        {5.5f, 0, 128},     // pixel 10.5: off the photo
        {5.5f, 0.8f, 180},  // n = 0.55 -> 0.4169: pixel 9.17
        {9, 0.8f, 128},     // n = 0.9 folded (the polynomial gives pixel 8.2)
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "x " << c.x << " k " << c.k);
        rk_nvmcam cam = camera();
        cam.radial = c.k;
        Mesh m({V(c.x, 0, 10)});
        nvm_reproj_opts o;
        o.flags = REPROJ_RECOLOR | REPROJ_GRAY;
        classify_dump(&m.m, cam, std::vector<float>(W * H, NONE), photo(), o);
        EXPECT_EQ(m.m.v[0].r, c.r);
    }
    // A sliver from x = 5.2 to 5.8 lies off the pinhole photo; the lens draws
    // it into column 9.
    std::vector<rk_vertex> v;
    std::vector<rk_triangle> t;
    square(v, t, 5.2f, -1, 5.8f, 1, 10);
    Mesh sliver(v, t);
    rk_nvmcam cam = camera();
    EXPECT_EQ(at(sliver.depth(cam), 9, 5), NONE);
    cam.radial = 0.8f;
    EXPECT_EQ(at(sliver.depth(cam), 9, 5), 10.0f);
}

TEST(ReprojectClassify, DumpLineOfAVisibleVertex)
{
    // Vertex 17 seen by camera 3 on a pure red pixel at depth 2.5.
    std::vector<rk_vertex> v(18, V(0, 0, -1));
    v[17] = V(0, 0, 2.5f);
    Mesh m(v);
    nvm_reproj_opts o;
    o.flags = REPROJ_DUMP;
    std::vector<float> map(W * H, NONE);
    EXPECT_EQ(classify_dump(&m.m, camera(), map, photo(W, H, 255, 0, 0), o), "17 3 255 0 0 85 2.500\n");
}

// ---- depth image ----

TEST(ReprojectDepthImage, ScaleOrientationAndEmptyPixels)
{
    const int w = 3, h = 2;
    const float map[w * h] = {0, 5, 10, NONE, 2.5f, 20};
    unsigned char grey[w * h];
    // Scale by the farthest depth (20): top row first, no depth is black.
    nvm_depth_image(map, w, h, 0, grey);
    const unsigned char byFarthest[] = {255, 191, 127, 0, 223, 0};
    EXPECT_EQ(0, memcmp(grey, byFarthest, sizeof grey));
    // Scale by the maximum depth; deeper pixels clamp to black.
    nvm_depth_image(map, w, h, 10, grey);
    const unsigned char byMax[] = {255, 127, 0, 0, 191, 0};
    EXPECT_EQ(0, memcmp(grey, byMax, sizeof grey));
    // Nothing drawn: white everywhere.
    const float empty[w * h] = {NONE, NONE, NONE, NONE, NONE, NONE};
    nvm_depth_image(empty, w, h, 0, grey);
    for (unsigned char g : grey) EXPECT_EQ(g, 255);
}

TEST(ReprojectDepthImage, PngIsUprightAndReplacesOnlyWhenWritten)
{
    TempDir dir;
    const int w = 4, h = 3;
    unsigned char grey[w * h];
    for (int i = 0; i < w * h; i++) grey[i] = (unsigned char)(i * 20);
    std::string file = dir.path("depth.png");
    ASSERT_EQ(1, nvm_write_depth_png(&state, file.c_str(), grey, w, h)) << state.errorText;
    nvm_image img;
    char reason[256];
    ASSERT_EQ(1, nvm_decode_image(file.c_str(), 0, SIZE_MAX, &img, reason, sizeof reason)) << reason;
    ASSERT_EQ(img.width, w);
    ASSERT_EQ(img.height, h);
    for (int i = 0; i < w * h; i++) EXPECT_EQ(img.pixels[i * 4], grey[i]) << i;
    free(img.pixels);

    // Refused names and failed writes leave the old file and no debris.
    std::string before = read_file(file);
    EXPECT_EQ(0, nvm_write_depth_png(&state, dir.path("depth.jpg").c_str(), grey, w, h));
    EXPECT_EQ(std::string("Depth image name must end in .png: ") + dir.path("depth.jpg"), state.errorText);
    EXPECT_EQ(0, nvm_write_depth_png(&state, dir.path("no/such/depth.png").c_str(), grey, w, h));
    EXPECT_NE(std::string(state.errorText).find("Cannot write depth image"), std::string::npos);
    EXPECT_EQ(0, nvm_write_depth_png(&state, dir.path(".png").c_str(), grey, w, h));
    EXPECT_EQ(before, read_file(file));
    auto files = std::distance(std::filesystem::directory_iterator(dir.dir), std::filesystem::directory_iterator());
    EXPECT_EQ(files, 1);

    // Through a symbolic link the picture it names is replaced, keeping its
    // permissions, and the link stays.
    namespace fs = std::filesystem;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::string link = dir.path("link.png");
    fs::create_symlink(file, link);
    unsigned char black[w * h] = {};
    ASSERT_EQ(1, nvm_write_depth_png(&state, link.c_str(), black, w, h)) << state.errorText;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_NE(before, read_file(file));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// ---- the whole run ----

class ReprojectRun : public StateTest {};

TEST_F(ReprojectRun, SavesTheDepthImageAndRecolours)
{
    TempDir dir;
    std::vector<rk_vertex> v;
    std::vector<rk_triangle> t;
    square(v, t, -5, -5, 5, 0, 10);  // top half of the photo at depth 10
    Mesh m(v, t);
    nvm_reproj_opts o;
    o.flags = REPROJ_RECOLOR;
    o.tolerance = 0.01f;
    nvm_reproj_counts c;
    int stale = 0;
    std::vector<unsigned char> px = photo();
    std::string file = dir.path("d.png");
    rk_nvmcam cam = camera();
    ASSERT_EQ(1, nvm_reproject_run(&state, &m.m, &cam, px.data(), W, H, o, file.c_str(), &c, &stale))
        << state.errorText;
    EXPECT_EQ(stale, 1);
    EXPECT_EQ(c.visible, 2u);  // the corners at column 0; column 10 is outside
    EXPECT_EQ(c.outside, 2u);
    nvm_image img;
    char reason[256];
    ASSERT_EQ(1, nvm_decode_image(file.c_str(), 0, SIZE_MAX, &img, reason, sizeof reason)) << reason;
    // Rows 0..5 hold depth 10, the farthest: black; below them nothing: black.
    // With max depth 20 the drawn half becomes mid grey, the rest stays black.
    EXPECT_EQ(img.pixels[0], 0);
    free(img.pixels);
    o.maxDepth = 20;
    ASSERT_EQ(1, nvm_reproject_run(&state, &m.m, &cam, px.data(), W, H, o, file.c_str(), &c, &stale));
    ASSERT_EQ(1, nvm_decode_image(file.c_str(), 0, SIZE_MAX, &img, reason, sizeof reason)) << reason;
    for (int y = 0; y < H; y++) EXPECT_EQ(img.pixels[(y * W + 5) * 4], y <= 5 ? 127 : 0) << y;
    free(img.pixels);
}

TEST_F(ReprojectRun, GuardsChangeNothingAndSayWhy)
{
    Mesh m({V(0, 0, 10)});
    std::vector<unsigned char> px = photo();
    nvm_reproj_opts o;
    o.flags = REPROJ_GRAY | REPROJ_DELETE;
    struct Case {
        float focal;
        int w, h;
        const char *save;
        const char *message;
    } cases[] = {
        {0, W, H, nullptr, "Cannot reproject onto camera 3: focal length 0"},
        {std::nanf(""), W, H, nullptr, "Cannot reproject onto camera 3: focal length nan"},
        {std::numeric_limits<float>::infinity(), W, H, nullptr, "Cannot reproject onto camera 3: focal length inf"},
        {10, 0, H, nullptr, "Cannot reproject onto camera 3: its image has no size (0x10)"},
        {10, W, -1, nullptr, "Cannot reproject onto camera 3: its image has no size (10x-1)"},
        {10, 1 << 20, 1 << 20, nullptr, "Cannot reproject onto camera 3: a depth map of 1048576x1048576 is too large"},
        {10, W, H, "depth.tif", "Depth image name must end in .png: depth.tif"},
        {10, W, H, "/no/such/folder/depth.png", "Cannot write depth image /no/such/folder/depth.png: "},
    };
    for (const Case &k : cases) {
        rk_nvmcam cam = camera(k.focal);
        int stale = 1;
        EXPECT_EQ(0, nvm_reproject_run(&state, &m.m, &cam, px.data(), k.w, k.h, o, k.save, nullptr, &stale));
        EXPECT_EQ(std::string(state.errorText).substr(0, strlen(k.message)), k.message);
        EXPECT_EQ(stale, 0);
        EXPECT_EQ(m.m.dv[0], 0);
        EXPECT_EQ(m.m.v[0].r, 10);
        EXPECT_EQ(m.m.flags & MODEL_COLORS, 0u);
    }
}

// ---- threads ----

class ReprojectThreads : public StateTest {};

TEST_F(ReprojectThreads, SameResultsWhateverTheThreadCount)
{
    cavegen_opts opt;
    opt.vertices = 60000;
    opt.mesh = true;
    rk_nvmcam cam{};
    cam.index = 2;
    cavegen_camera(opt, 120, 300, &cam);
    const int w = 640, h = 427;
    std::vector<unsigned char> px = photo(w, h);
    for (size_t i = 0; i < px.size(); i++) px[i] = (unsigned char)(i * 7 + i / 5000);

    std::vector<float> map1;
    std::vector<rk_vertex> v1;
    std::vector<unsigned char> dv1;
    std::string dump1;
    // Threads 0 here: two threads without the helping tables.
    for (int threads : {1, 2, 3, 7, 0}) {
        state.tuning.reprojectBudget = threads ? BUDGET : 0;
        rk_model m{};
        cavegen_model(opt, &m);
        for (uint32_t i = 0; i < m.nv; i += 3) rk_bit_set(m.dv, i);
        std::vector<float> map((size_t)w * h);
        nvm_rasterize(&m, &cam, map.data(), w, h, threads ? threads : 2, state.tuning.reprojectBudget);
        nvm_reproj_opts o;
        o.flags = REPROJ_RECOLOR | REPROJ_GRAY | REPROJ_UNDELETE | REPROJ_DUMP;
        o.tolerance = 0.05f;
        o.threads = threads ? threads : 2;
        FILE *f = tmpfile();
        o.dump = f;
        // The whole run, which classifies with the projected-vertex table.
        nvm_reproj_counts c;
        int stale = 0;
        ASSERT_EQ(1, nvm_reproject_run(&state, &m, &cam, px.data(), w, h, o, nullptr, &c, &stale)) << state.errorText;
        std::string dump(ftell(f), '\0');
        rewind(f);
        dump.resize(fread(dump.data(), 1, dump.size(), f));
        fclose(f);
        std::vector<rk_vertex> v(m.v, m.v + m.nv);
        std::vector<unsigned char> dv(m.dv, m.dv + rk_bitset_bytes(m.nv));
        if (threads == 1) {
            map1 = map, v1 = v, dv1 = dv, dump1 = dump;
            // The view sees a good part of the passage, and hides some of it.
            EXPECT_GT(c.visible, 500u);
            EXPECT_GT(c.hidden, 100u);
            EXPECT_GT(c.outside, 1000u);
        } else {
            EXPECT_EQ(0, memcmp(map.data(), map1.data(), map.size() * sizeof(float))) << threads;
            EXPECT_EQ(0, memcmp(v.data(), v1.data(), v.size() * sizeof(rk_vertex))) << threads;
            EXPECT_EQ(dv, dv1) << threads;
            EXPECT_EQ(dump, dump1) << threads;
        }
        free(m.v), free(m.t), free(m.mv), free(m.dv);
    }
}

// ---- the command, from files ----

// A chequered wall 10 units in front of a tilted camera, photographed by
// casting a ray through every pixel centre: each recoloured vertex must take
// the colour of the cell it lies in, whatever the rasteriser does. A small
// square nearer the camera hides one cell centre.
class ReprojectCommand : public GLTest {
protected:
    static constexpr int PW = 200, PH = 150;
    static constexpr double F = 100, DEPTH = 10;
    TempDir dir;
    double r[3][3];
    cavegen::Vec c{1, 2, 3};

    void SetUp() override
    {
        GLTest::SetUp();
        nvmgen::look_along(cavegen::Vec{0.3, -0.2, 1}, r);
    }
    // A point on the camera's plane at `depth`, u right and v down from its axis.
    rk_vertex at_uv(double u, double v, double depth) const
    {
        rk_vertex p{};
        p.x = (float)(c.x + u * r[0][0] + v * r[1][0] + depth * r[2][0]);
        p.y = (float)(c.y + u * r[0][1] + v * r[1][1] + depth * r[2][1]);
        p.z = (float)(c.z + u * r[0][2] + v * r[1][2] + depth * r[2][2]);
        return p;
    }
    static void cell_colour(double u, double v, unsigned char *rgb)
    {
        rgb[0] = (unsigned char)(40 * (std::floor(u) + 5)), rgb[1] = (unsigned char)(40 * (std::floor(v) + 5));
        rgb[2] = 200;
    }
    void write_scene()
    {
        std::vector<unsigned char> px((size_t)PW * PH * 4);
        for (int y = 0; y < PH; y++)
            for (int x = 0; x < PW; x++) {
                unsigned char *p = &px[((size_t)y * PW + x) * 4];
                cell_colour(DEPTH * (x - PW / 2) / F, DEPTH * (y - PH / 2) / F, p);
                p[3] = 255;
            }
        png_image png;
        memset(&png, 0, sizeof png);
        png.version = PNG_IMAGE_VERSION, png.width = PW, png.height = PH, png.format = PNG_FORMAT_RGBA;
        ASSERT_TRUE(png_image_write_to_file(&png, dir.path("wall.png").c_str(), 0, px.data(), 0, nullptr));
        double q[4];
        nvmgen::quaternion(r, q);
        char line[512];
        snprintf(line, sizeof line, "NVM_V3\n\n1\nwall.png %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g 0 0\n\n1\n"
                 "0 0 0 0 0 0 1 0 0 1 1\n", F, q[0], q[1], q[2], q[3], c.x, c.y, c.z);
        dir.write("wall.nvm", line);
    }
};

TEST_F(ReprojectCommand, RecolouredVerticesTakeTheColoursOfThePhoto)
{
    write_scene();
    // Vertices at the cell centres of a 9 x 9 grid, triangulated; then the
    // hiding square at depth 5 in front of the cell centre (0.5, 0.5).
    std::vector<rk_vertex> v;
    std::vector<rk_triangle> t;
    const int N = 9;
    for (int j = 0; j < N; j++)
        for (int i = 0; i < N; i++) v.push_back(at_uv(i - 3.5, j - 3.5, DEPTH));
    for (uint32_t j = 0; j + 1 < N; j++)
        for (uint32_t i = 0; i + 1 < N; i++) {
            uint32_t a = j * N + i;
            t.push_back({{a, a + 1, a + N + 1}}), t.push_back({{a, a + N + 1, a + N}});
        }
    uint32_t s = (uint32_t)v.size();
    for (auto [u, w] : {std::pair{0.0, 0.0}, {0.5, 0.0}, {0.5, 0.5}, {0.0, 0.5}}) v.push_back(at_uv(u, w, DEPTH / 2));
    t.push_back({{s, s + 1, s + 2}}), t.push_back({{s, s + 2, s + 3}});
    Mesh mesh(v, t);
    mesh.m.flags |= MODEL_FACES;
    ASSERT_EQ(1, nvm_load(&state, &mesh.m, dir.path("wall.nvm").c_str(), 0)) << state.errorText;
    rk_nvmcam *cam = &mesh.m.nvm->cams[0];
    FILE *log = tmpfile();
    state.camLog = log;

    std::string depth = dir.path("depth.png");
    ASSERT_EQ(1, nvm_reproject(&state, &mesh.m, cam, REPROJ_RECOLOR | REPROJ_GRAY | REPROJ_DUMP, 0.01f, 0, 0,
                               depth.c_str()))
        << state.errorText;
    EXPECT_TRUE(mesh.m.flags & MODEL_LISTED);  // the list was rebuilt
    EXPECT_TRUE(mesh.m.flags & MODEL_COLORS);
    EXPECT_EQ(cam->width, PW);
    EXPECT_EQ(cam->height, PH);
    int hidden = 0;
    for (int j = 0; j < N; j++)
        for (int i = 0; i < N; i++) {
            const rk_vertex &p = mesh.m.v[j * N + i];
            double u = i - 3.5, w = j - 3.5;
            if (u == 0.5 && w == 0.5) {
                EXPECT_EQ(p.r, 192);
                EXPECT_EQ(p.b, 192);
                hidden++;
                continue;
            }
            unsigned char rgb[3];
            cell_colour(u, w, rgb);
            EXPECT_EQ(p.r, rgb[0]) << u << "," << w;
            EXPECT_EQ(p.g, rgb[1]) << u << "," << w;
            EXPECT_EQ(p.b, rgb[2]) << u << "," << w;
        }
    EXPECT_EQ(hidden, 1);
    // One dump line per visible vertex: the 80 wall vertices and the square's 4.
    fflush(log);
    rewind(log);
    int lines = 0;
    for (int ch; (ch = fgetc(log)) != EOF;) lines += ch == '\n';
    EXPECT_EQ(lines, N * N - 1 + 4);

    // Asked by a connection, the dump is that command's answer, with CR LF
    // line ends, and the camera log stays a log.
    fseek(log, 0, SEEK_END);
    const long logged = ftell(log);
    std::string answer;
    state.sources.answer = [](void *to, const char *text, unsigned n) { ((std::string *)to)->append(text, n); };
    state.sources.answerTo = &answer;
    nvm_reproj_counts counts;
    ASSERT_EQ(1, nvm_reproject(&state, &mesh.m, cam, REPROJ_DUMP, 0.01f, 0, 0, nullptr, &counts)) << state.errorText;
    state.sources.answer = nullptr;
    EXPECT_EQ(counts.visible, (uint32_t)(N * N - 1 + 4));
    int answered = 0;
    for (size_t p = 0; (p = answer.find("\r\n", p)) != std::string::npos; p += 2) answered++;
    EXPECT_EQ(answered, N * N - 1 + 4);
    EXPECT_EQ(std::count(answer.begin(), answer.end(), '\n'), answered) << "every line feed follows a carriage return";
    fflush(log);
    fseek(log, 0, SEEK_END);
    EXPECT_EQ(ftell(log), logged) << "nothing more in the log";
    state.camLog = stdout;
    fclose(log);

    // The depth image: the wall is the farthest surface (black), the square
    // half as deep (mid grey), the rest empty (black); upright like the photo.
    nvm_image img;
    char reason[256];
    ASSERT_EQ(1, nvm_decode_image(depth.c_str(), 0, SIZE_MAX, &img, reason, sizeof reason)) << reason;
    ASSERT_EQ(img.width, PW);
    ASSERT_EQ(img.height, PH);
    auto grey = [&](double u, double w, double d) {
        int x = (int)std::lround(F * u / d + PW / 2), y = (int)std::lround(F * w / d + PH / 2);
        return img.pixels[((size_t)y * PW + x) * 4];
    };
    EXPECT_NEAR(grey(0.25, 0.25, DEPTH / 2), 127.5, 0.5);  // 255 − 127.5 rounded, the depths being floats
    EXPECT_EQ(grey(0.25, -0.75, DEPTH / 2), 0);  // where the square would be upside down
    EXPECT_EQ(grey(-2, -3, DEPTH), 0);
    EXPECT_EQ(grey(2, 3, DEPTH), 0);
    EXPECT_EQ(img.pixels[0], 0);
    free(img.pixels);
    nvm_free(mesh.m.nvm);
    mesh.m.nvm = nullptr;
}

TEST_F(ReprojectCommand, MissingPhotoChangesNothingAndSaysWhy)
{
    write_scene();
    Mesh mesh({at_uv(0.5, 0.5, DEPTH)});
    ASSERT_EQ(1, nvm_load(&state, &mesh.m, dir.path("wall.nvm").c_str(), 0)) << state.errorText;
    std::filesystem::remove(dir.path("wall.png"));
    EXPECT_EQ(0, nvm_reproject(&state, &mesh.m, &mesh.m.nvm->cams[0], REPROJ_GRAY | REPROJ_DELETE, 0, 0, 0, nullptr));
    EXPECT_EQ(std::string(state.errorText).rfind("Cannot reproject onto camera 0: no image: " + dir.path("wall.png"), 0),
              0u)
        << state.errorText;
    EXPECT_EQ(mesh.m.dv[0], 0);
    EXPECT_EQ(mesh.m.v[0].r, 0);
    EXPECT_FALSE(mesh.m.flags & (MODEL_LISTED | MODEL_COLORS));
    nvm_free(mesh.m.nvm);
    mesh.m.nvm = nullptr;
}

} // namespace

namespace {

// ---- the real reconstruction ----

const std::string kTable = "/work/shared/data/nvm/dlib_table";

// The coarse mesh made from a real COLMAP reconstruction (its vertices are
// the reconstruction's points, in order), reprojected onto a few of its
// photos: the points a photo measured project through the plain pinhole
// (projv) within a few pixels of where it measured them (the lens distortion
// makes the rest), lie inside the photo and in front of it, and the mesh
// hides some of them but not most.
TEST_F(ReprojectCommand, RealReconstructionSeesWhatEachPhotoMeasured)
{
    std::string mesh = kTable + "/dlib_table_afsr_mesh.off", nvm = kTable + "/dlib_table.nvm";
    if (!std::filesystem::exists(mesh) || !std::filesystem::exists(nvm)) GTEST_SKIP() << "real data missing: " << kTable;
    rk_model *m = &state.models[0];
    m->filename = strdup(mesh.c_str());
    ASSERT_EQ(1, off_load(&state, m)) << state.errorText;
    m->flags |= MODEL_POINTS;
    ASSERT_EQ(1, nvm_load(&state, m, nvm.c_str(), 0)) << state.errorText;
    rk_nvm *n = m->nvm;
    ASSERT_EQ((int)m->nv, n->n_points);
    for (uint32_t i = 0; i < m->nv; i++) ASSERT_NEAR(m->v[i].x, n->points[i].pos[0], 1e-4) << i;

    for (int k : {0, 10, 20, 37}) {
        rk_nvmcam *cam = &n->cams[k];
        std::vector<const rk_nvmproj *> seen(m->nv, nullptr);
        for (int j = 0; j < cam->n_projs; j++) {
            const rk_nvmproj *p = &n->projs[n->projIndex[cam->firstIndex + j]];
            seen[p->point] = p;
        }
        // Deleted vertices come back where visible: without a depth test
        // (a huge tolerance), and with a tight one.
        int visible[2] = {0, 0}, measured = 0;
        for (int pass = 0; pass < 2; pass++) {
            std::memset(m->dv, 0xff, rk_bitset_bytes(m->nv));
            ASSERT_EQ(1, nvm_reproject(&state, m, cam, REPROJ_UNDELETE, pass ? 0.05f : 1e6f, 0, 0, nullptr))
                << state.errorText;
            for (uint32_t i = 0; i < m->nv; i++) visible[pass] += seen[i] && !rk_bit(m->dv, i);
        }
        ASSERT_EQ(cam->width, 320);
        ASSERT_EQ(cam->height, 240);
        std::vector<double> miss;
        for (uint32_t i = 0; i < m->nv; i++) {
            if (!seen[i]) continue;
            measured++;
            float x = 0, y = 0, z = 0;
            projv(m, i, cam, cam->center[0], cam->center[1], cam->center[2], cam->focal, 160, 120, &x, &y, &z);
            // COLMAP puts the centre of the top-left pixel at (0.5, 0.5).
            miss.push_back(std::hypot(x - (seen[i]->x - 0.5), y - (seen[i]->y - 0.5)));
        }
        std::sort(miss.begin(), miss.end());
        EXPECT_LT(miss[miss.size() / 2], 3.0) << k;
        EXPECT_GT(visible[0], measured * 95 / 100) << k;
        EXPECT_LT(visible[1], visible[0]) << k;
        EXPECT_GT(visible[1], measured / 5) << k;
    }
    nvm_release(&state, n);
    m->nvm = nullptr;
    off_unload(&state, m);
    free(m->filename);
    m->filename = nullptr;
}

} // namespace
