// Display-list contents: what survives decimation and deletion, the colours,
// the plane patch, and that the compiled GL list holds exactly that.
#include <GL/gl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <vector>

#include "base/orkal.h"
#include "model/offloader.h"
#include "model/offloader_list.h"
#include "model/offloader_lod.h"
#include "base/gfx.h"
#include "view/render_pace.h"
#include "support.h"

namespace
{

struct Element {
    off_prim prim;
    std::array<float, 3> pos;
    std::array<int, 3> color;
    std::array<float, 3> normal;
    bool operator==(const Element &) const = default;
};

// Records the walk as a flat list of emitted vertices.
struct Recorder {
    std::vector<Element> out;
    std::vector<off_prim> prims;
    std::array<int, 3> firstColor{-1, -1, -1};
    std::array<int, 3> c{};
    std::array<float, 3> n{};
    off_prim prim = OFF_PRIM_POINTS;
    int open = 0;
    void begin(off_prim p)
    {
        prim = p;
        prims.push_back(p);
        open++;
    }
    void end() { open--; }
    void color(uint8_t r, uint8_t g, uint8_t b)
    {
        c = {r, g, b};
        if (firstColor[0] < 0) firstColor = c;
    }
    void normal(float x, float y, float z) { n = {x, y, z}; }
    void vertex(float x, float y, float z) { out.push_back({prim, {x, y, z}, c, n}); }
};

// A model in memory. Vertex i lies at (i, 0, 0) so that a recorded position
// names its vertex; triangle f uses vertices f, f+1, f+2 (mod nv) so that a
// deleted vertex takes three triangles with it.
struct TestModel {
    std::vector<rk_vertex> v;
    std::vector<rk_triangle> t;
    std::vector<unsigned char> mv, dv;
    float axesRows[3][3] = {};
    float *axes[3] = {axesRows[0], axesRows[1], axesRows[2]};
    rk_model m{};

    TestModel(uint32_t nv, uint32_t nf, uint32_t flags, uint32_t level = 0, uint32_t seed = 1)
        : v(nv), t(nf), mv(rk_bitset_bytes(nv)), dv(rk_bitset_bytes(nv))
    {
        for (uint32_t i = 0; i < nv; i++)
            v[i] = rk_vertex{(float)i, 0, 0, 0, 0, 1, (uint8_t)(i % 251), 7, 9};
        for (uint32_t f = 0; f < nf; f++)
            t[f] = rk_triangle{{f % nv, (f + 1) % nv, (f + 2) % nv}};
        m.v = v.data();
        m.t = t.data();
        m.nv = nv;
        m.nf = nf;
        m.mv = mv.data();
        m.dv = dv.data();
        m.flags = MODEL_LOADED | flags;
        m.decRate = level;
        m.decSeed = seed;
    }
    Recorder walk() const
    {
        Recorder r;
        off_list_walk(&m, r);
        return r;
    }
    void set_plane(const float center[3], float size)
    {
        // Normal along y, in-plane axes x (column 1) and z (column 2).
        float rows[3][3] = {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}};
        std::copy(&rows[0][0], &rows[0][0] + 9, &axesRows[0][0]);
        m.planeAxes = axes;
        std::copy(center, center + 3, m.planeCenter);
        m.planeSize = size;
    }
};

// Indices of the surviving vertices (points) or triangles (first vertex).
std::set<uint32_t> survivors(const Recorder &r)
{
    std::set<uint32_t> s;
    for (size_t i = 0; i < r.out.size(); i++) {
        if (r.out[i].color == std::array<int, 3>{0, 0, 255}) continue; // plane patch
        if (r.out[i].prim == OFF_PRIM_TRIANGLES && i % 3 != 0) continue;
        s.insert((uint32_t)r.out[i].pos[0]);
    }
    return s;
}

struct LevelCase {
    uint32_t level;
    size_t minKept, maxKept; // of 100000 points
};

void PrintTo(const LevelCase &c, std::ostream *os) { *os << "level " << c.level; }

const LevelCase kLevels[] = {
    {0, 100000, 100000}, {1, 100000, 100000}, {2, 48500, 51500}, {8, 600, 1000}, {16, 1, 20},
};

class DecimationLevels : public ::testing::TestWithParam<LevelCase>
{
};

} // namespace

TEST_P(DecimationLevels, KeepTheExpectedShareAndTheSameElementsEveryBuild)
{
    const LevelCase &c = GetParam();
    TestModel points(100000, 0, MODEL_POINTS, c.level, 4242);
    std::set<uint32_t> kept = survivors(points.walk());
    EXPECT_GE(kept.size(), c.minKept);
    EXPECT_LE(kept.size(), c.maxKept);
    EXPECT_EQ(survivors(points.walk()), kept) << "a rebuild with the same seed keeps other elements";

    // Each level keeps a subset of the level below it: the draws are the same.
    if (c.level > 0) {
        TestModel lower(100000, 0, MODEL_POINTS, c.level - 1, 4242);
        std::set<uint32_t> below = survivors(lower.walk());
        EXPECT_TRUE(std::includes(below.begin(), below.end(), kept.begin(), kept.end()));
    }
    // Triangles are thinned by the same rule.
    TestModel faces(100000, 100000, MODEL_FACES, c.level, 4242);
    EXPECT_EQ(survivors(faces.walk()), kept);
}

INSTANTIATE_TEST_SUITE_P(Lists, DecimationLevels, ::testing::ValuesIn(kLevels),
                         [](const auto &info) { return "level" + std::to_string(info.param.level); });

TEST(Lists, SeedChoosesTheSubset)
{
    TestModel a(10000, 0, MODEL_POINTS, 2, 1), b(10000, 0, MODEL_POINTS, 2, 2);
    EXPECT_NE(survivors(a.walk()), survivors(b.walk()));
}

TEST(Lists, DeletingLeavesTheOtherSurvivorsAsTheyWere)
{
    for (uint32_t flags : {MODEL_POINTS, MODEL_FACES, MODEL_EDGES}) {
        SCOPED_TRACE(flags);
        bool points = flags == MODEL_POINTS;
        TestModel model(3000, points ? 0 : 3000, flags, 2, 99);
        std::set<uint32_t> before = survivors(model.walk());
        std::set<uint32_t> deleted = {0, 5, 17, 400, 2999};
        for (uint32_t d : deleted)
            rk_bit_set(model.m.dv, d);

        std::set<uint32_t> expected;
        for (uint32_t e : before) {
            // A point goes with its vertex; a triangle f with any of f, f+1, f+2.
            bool gone =
                points ? deleted.count(e) > 0
                       : deleted.count(e) || deleted.count((e + 1) % 3000) || deleted.count((e + 2) % 3000);
            if (!gone) expected.insert(e);
        }
        EXPECT_EQ(survivors(model.walk()), expected);
        EXPECT_LT(expected.size(), before.size());
    }
}

TEST(Lists, ElementsKeepTheirColoursAndMarkedVerticesAreYellow)
{
    for (uint32_t flags : {MODEL_POINTS, MODEL_FACES}) {
        SCOPED_TRACE(flags);
        TestModel model(300, flags == MODEL_FACES ? 300 : 0, flags);
        rk_bit_set(model.m.mv, 3);
        rk_bit_set(model.m.mv, 260);
        Recorder r = model.walk();
        EXPECT_EQ(r.firstColor, (std::array<int, 3>{255, 0, 0})) << "the list starts red";
        ASSERT_EQ(r.out.size(), flags == MODEL_FACES ? 900u : 300u);
        for (const Element &e : r.out) {
            uint32_t i = (uint32_t)e.pos[0];
            std::array<int, 3> want = (i == 3 || i == 260) ? std::array<int, 3>{255, 255, 0}
                                                           : std::array<int, 3>{(int)(i % 251), 7, 9};
            ASSERT_EQ(e.color, want) << "vertex " << i;
            if (flags == MODEL_FACES) {
                ASSERT_EQ(e.normal, (std::array<float, 3>{0, 0, 1}));
            }
        }
        EXPECT_EQ(r.open, 0);
        EXPECT_EQ(r.prims.size(), 1u) << "one primitive for all elements";
    }
}

TEST(Lists, PlanePatchIsAThousandBluePointsOnThePlane)
{
    const float center[3] = {10, 20, 30};
    TestModel model(50, 0, 0); // no display bits: only the patch
    model.set_plane(center, 2.5f);
    Recorder r = model.walk();
    ASSERT_EQ(r.out.size(), 1000u);
    float minX = 1e9f, maxX = -1e9f;
    for (const Element &e : r.out) {
        ASSERT_EQ(e.color, (std::array<int, 3>{0, 0, 255}));
        EXPECT_EQ(e.pos[1], 20.0f); // the normal's direction stays at the centre
        EXPECT_LE(std::fabs(e.pos[0] - 10), 2.5f);
        EXPECT_LE(std::fabs(e.pos[2] - 30), 2.5f);
        minX = std::min(minX, e.pos[0]);
        maxX = std::max(maxX, e.pos[0]);
    }
    EXPECT_GT(maxX - minX, 4.5f) << "the points spread over the whole patch";
    EXPECT_EQ(model.walk().out, r.out) << "the patch always comes from seed 0";

    model.m.planeSize = 0;
    for (const Element &e : model.walk().out) {
        ASSERT_EQ(e.pos, (std::array<float, 3>{10, 20, 30}));
    }

    model.m.planeAxes = nullptr;
    EXPECT_TRUE(model.walk().out.empty()) << "a model without display bits lists nothing";
}

TEST(Lists, DecimationThresholds)
{
    EXPECT_EQ(off_dec_threshold(0), 65536);
    EXPECT_EQ(off_dec_threshold(1), 32768);
    EXPECT_EQ(off_dec_threshold(16), 1);
    EXPECT_EQ(off_dec_threshold(40), 1);
    off_rng g;
    off_srand(&g, 123);
    int lo = 32767, hi = 0;
    for (int i = 0; i < 100000; i++) {
        int r = off_rand(&g);
        lo = std::min(lo, r);
        hi = std::max(hi, r);
    }
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 32767);
}

TEST(Normals, AreAreaWeightedAndUnitLength)
{
    TestModel model(5, 2, MODEL_FACES);
    // Triangle 0 (large) lies in the x-y plane, triangle 1 (small) in the x-z
    // plane; they share vertex 0. Vertex 4 is on no triangle.
    model.v[0] = {0, 0, 0, 9, 9, 9, 0, 0, 0};
    model.v[1] = {4, 0, 0, 9, 9, 9, 0, 0, 0};
    model.v[2] = {0, 4, 0, 9, 9, 9, 0, 0, 0};
    model.v[3] = {0, 0, -1, 9, 9, 9, 0, 0, 0};
    model.v[4] = {5, 5, 5, 9, 9, 9, 0, 0, 0};
    model.t[0] = {{0, 1, 2}}; // (4,0,0) x (0,4,0) = (0,0,16)
    model.t[1] = {{0, 3, 1}}; // (0,0,-1) x (4,0,0) = (0,-4,0)
    off_normals(nullptr, &model.m);
    EXPECT_TRUE(model.m.flags & MODEL_NORMALS);
    float len = std::sqrt(16.f * 16.f + 4.f * 4.f);
    EXPECT_FLOAT_EQ(model.v[0].nx, 0);
    EXPECT_FLOAT_EQ(model.v[0].ny, -4 / len);
    EXPECT_FLOAT_EQ(model.v[0].nz, 16 / len);
    EXPECT_FLOAT_EQ(model.v[2].nz, 1);
    EXPECT_FLOAT_EQ(model.v[3].ny, -1);
    EXPECT_EQ(model.v[4].nx, 0.0f) << "no triangle: zero, not NaN";
    EXPECT_EQ(model.v[4].ny, 0.0f);
    EXPECT_EQ(model.v[4].nz, 0.0f);

    model.m.flags = 0;
    model.v[0].nx = 7;
    off_normals(nullptr, &model.m);
    EXPECT_EQ(model.v[0].nx, 7.0f) << "an empty slot is left alone";
}

// --- the compiled list, read back through GL feedback ---

class ListGL : public GLTest
{
};

namespace
{

// Window coordinates and colours of everything the list draws under an
// identity transform in a 640 x 480 viewport.
std::vector<float> feedback(GLuint list, size_t expectedVertices)
{
    std::vector<float> buf(expectedVertices * 8 + 4096);
    glViewport(0, 0, 640, 480);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glFeedbackBuffer((GLsizei)buf.size(), GL_3D_COLOR, buf.data());
    glRenderMode(GL_FEEDBACK);
    glCallList(list);
    GLint n = glRenderMode(GL_RENDER);
    EXPECT_GE(n, 0) << "feedback buffer overflow";
    buf.resize(n > 0 ? (size_t)n : 0);
    return buf;
}

// The same stream predicted from the walk: token, then per vertex x y z r g b a.
std::vector<float> predicted(const Recorder &r)
{
    std::vector<float> out;
    for (size_t i = 0; i < r.out.size(); i++) {
        const Element &e = r.out[i];
        if (e.prim == OFF_PRIM_POINTS) {
            out.push_back((float)GL_POINT_TOKEN);
        } else if (i % 3 == 0) {
            out.push_back((float)GL_POLYGON_TOKEN);
            out.push_back(3);
        }
        out.push_back((e.pos[0] + 1) * 320);
        out.push_back((e.pos[1] + 1) * 240);
        out.push_back((e.pos[2] + 1) * 0.5f);
        for (int k = 0; k < 3; k++)
            out.push_back((float)e.color[k] / 255.0f);
        out.push_back(1);
    }
    return out;
}

void expect_same_stream(const std::vector<float> &got, const std::vector<float> &want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_NEAR(got[i], want[i], 2e-3) << "at " << i;
}

} // namespace

TEST_F(ListGL, CompiledListHoldsExactlyTheWalk)
{
    for (uint32_t flags : {MODEL_POINTS, MODEL_FACES}) {
        SCOPED_TRACE(flags);
        TestModel model(2000, flags == MODEL_FACES ? 2000 : 0, flags, 2, 5);
        // Spread the vertices over the view, slightly off the pixel grid.
        for (uint32_t i = 0; i < 2000; i++) {
            model.v[i].x = 0.9f * std::cos(i * 0.37f) + 0.0007f;
            model.v[i].y = 0.9f * std::sin(i * 0.61f);
            model.v[i].z = 0.5f * std::sin(i * 0.11f);
        }
        for (uint32_t d : {3u, 77u, 1500u})
            rk_bit_set(model.m.dv, d);
        rk_bit_set(model.m.mv, 10);
        // Mesa's feedback of a compiled list drops the primitives after a
        // change from triangles to points (drawing does not), so the patch
        // rides along with points only; the picture tests show it on faces.
        const float center[3] = {0.1f, 0.2f, 0.3f};
        if (flags == MODEL_POINTS) model.set_plane(center, 0.5f);

        ASSERT_EQ(off_relist(&state, &model.m), 1);
        ASSERT_TRUE(model.m.flags & MODEL_LISTED);
        GLuint first = model.m.displayList;
        Recorder r = model.walk();
        expect_same_stream(feedback(first, r.out.size()), predicted(r));

        ASSERT_EQ(off_relist(&state, &model.m), 1);
        expect_same_stream(feedback(model.m.displayList, r.out.size()), predicted(r));
        glDeleteLists(model.m.displayList, 1);
    }
}

// A model of several pieces: its lists, called in order, draw what the one
// walk of the model's list predicts, at level 0 and at a coarse level.
TEST_F(ListGL, CompiledPiecesTogetherHoldTheWalk)
{
    const uint32_t n = OFF_LOD_PIECE_POINTS + 5000;
    TestModel model(n, 0, MODEL_POINTS, 0, 5);
    for (uint32_t i = 0; i < n; i++) {
        model.v[i].x = 0.9f * std::cos(i * 0.37f) + 0.0007f;
        model.v[i].y = 0.9f * std::sin(i * 0.61f);
        model.v[i].z = 0.5f * std::sin(i * 0.11f);
    }
    rk_bit_set(model.m.dv, 3);
    rk_bit_set(model.m.mv, OFF_LOD_PIECE_POINTS + 1);
    ASSERT_EQ(off_relist(&state, &model.m), 1);
    ASSERT_EQ(model.m.lod.level[0].pieces, 2u);
    for (uint32_t level : {0u, 1u}) {
        SCOPED_TRACE(level);
        ASSERT_TRUE(off_lod_complete(&model.m, level));
        Recorder r;
        off_list_walk_part(&model.m, model.m.lod.level[level].dec, 0, n, true, true, r);
        GLuint all = glGenLists(1);
        glNewList(all, GL_COMPILE);
        for (uint32_t p = 0; p < model.m.lod.level[level].pieces; p++)
            glCallList(model.m.lod.level[level].list + p);
        glEndList();
        expect_same_stream(feedback(all, r.out.size()), predicted(r));
        glDeleteLists(all, 1);
    }
    orkal_gfx_unlist(&state, &model.m);
}

TEST_F(ListGL, EmptySlotBuildsNoList)
{
    rk_model empty{};
    EXPECT_EQ(off_relist(&state, &empty), 0);
    EXPECT_FALSE(empty.flags & MODEL_LISTED);
    EXPECT_EQ(empty.displayList, 0u);

    // A slot that lost its data keeps the list it had.
    TestModel model(10, 0, MODEL_POINTS);
    ASSERT_EQ(off_relist(&state, &model.m), 1);
    GLuint list = model.m.displayList;
    model.m.flags &= ~MODEL_LOADED;
    EXPECT_EQ(off_relist(&state, &model.m), 0);
    EXPECT_EQ(model.m.displayList, list);
    EXPECT_TRUE(glIsList(list));
    glDeleteLists(list, 1);
}

// --- levels of detail ---

namespace
{

struct LodCase {
    const char *name;
    uint32_t nv, nf, flags, decRate;
};

void PrintTo(const LodCase &c, std::ostream *os) { *os << c.name; }

// Large enough for several pieces and every coarse level.
const LodCase kLodCases[] = {
    {"points", 600000, 0, MODEL_POINTS, 0},
    {"points thinned by the user", 600000, 0, MODEL_POINTS, 3},
    {"faces", 200000, 200000, MODEL_FACES, 0},
    {"edges thinned by the user", 400000, 400000, MODEL_EDGES, 2},
};

class LevelsOfDetail : public ::testing::TestWithParam<LodCase>
{
};

Recorder walk_level(const rk_model &m, uint32_t level)
{
    Recorder r;
    for (uint32_t p = 0; p < m.lod.level[level].pieces; p++)
        off_list_walk_piece(&m, level, p, r);
    return r;
}

} // namespace

// Every level is the same walk as the model's own list at a coarser
// threshold, in pieces: marks, deletions, colours and the plane patch show at
// every level, and each level keeps a subset of the finer one.
TEST_P(LevelsOfDetail, EveryLevelIsTheWalkInPiecesWithMarksAndDeletions)
{
    const LodCase &c = GetParam();
    TestModel model(c.nv, c.nf, c.flags, c.decRate, 11);
    for (uint32_t d = 5; d < c.nv; d += 97) rk_bit_set(model.m.dv, d);
    for (uint32_t k = 1000; k < c.nv; k += 13) rk_bit_set(model.m.mv, k);
    const float center[3] = {1, 2, 3};
    model.set_plane(center, 2);
    off_lod_plan(&model.m);
    ASSERT_GE(model.m.lod.levels, 3u);
    ASSERT_GT(model.m.lod.level[0].pieces, 1u);

    const Recorder own = model.walk();
    std::set<uint32_t> finer;
    for (uint32_t k = 0; k < model.m.lod.levels; k++) {
        SCOPED_TRACE(k);
        const Recorder r = walk_level(model.m, k);
        if (k == 0) {
            EXPECT_TRUE(r.out == own.out) << "level 0 is the model's own list, split";
        }
        Recorder whole;
        off_list_walk_part(&model.m, model.m.lod.level[k].dec, 0, c.nf ? c.nf : c.nv, true, true, whole);
        EXPECT_TRUE(r.out == whole.out) << "the pieces draw as one walk does";
        EXPECT_EQ(r.firstColor, (std::array<int, 3>{255, 0, 0}));
        EXPECT_EQ(std::count_if(r.out.begin(), r.out.end(), [](const Element &e) {
                      return e.color == std::array<int, 3>{0, 0, 255};
                  }),
                  OFF_PLANE_POINTS);

        size_t yellow = 0;
        for (size_t i = 0; i < r.out.size(); i++) {
            const Element &e = r.out[i];
            if (e.color == std::array<int, 3>{0, 0, 255}) continue;
            uint32_t v = (uint32_t)e.pos[0];
            ASSERT_FALSE(rk_bit(model.m.dv, v)) << "deleted vertex " << v;
            bool marked = rk_bit(model.m.mv, v);
            ASSERT_EQ(e.color == (std::array<int, 3>{255, 255, 0}), marked) << "vertex " << v;
            yellow += marked;
        }
        EXPECT_GT(yellow, 0u) << "marks show at this level";
        std::set<uint32_t> kept = survivors(r);
        if (k > 0) {
            EXPECT_TRUE(std::includes(finer.begin(), finer.end(), kept.begin(), kept.end()));
            EXPECT_LT(kept.size(), finer.size() / 3);
        }
        EXPECT_EQ(off_lod_elements(&model.m, k) > 0, true);
        finer = std::move(kept);
    }
}

INSTANTIATE_TEST_SUITE_P(Lists, LevelsOfDetail, ::testing::ValuesIn(kLodCases));

class LevelsBuilt : public StateTest
{
};

// A change to a large model shows at once in a level a frame can afford; the
// stale finer levels are not drawn until rebuilt a piece at a time.
TEST_F(LevelsBuilt, LargeModelShowsChangesAtOnceAndRefinesInPieces)
{
    TestModel model(1500000, 0, MODEL_POINTS);
    state.models[0] = model.m;
    state.modelsLoaded = 1;
    // The arrays are the test's: the slot lets go of them however the test ends.
    struct Release {
        ~Release() { state.models[0] = rk_model{}, state.modelsLoaded = 0; }
    } release;
    rk_model *m = &state.models[0];
    ASSERT_EQ(off_relist(&state, m), 1);
    EXPECT_TRUE(m->flags & MODEL_LISTED);
    EXPECT_GT(m->lod.drawn, 0u) << "too dear at full detail for the budget";
    EXPECT_TRUE(off_lod_complete(m, m->lod.drawn));
    EXPECT_FALSE(off_lod_complete(m, 0));

    // Finish everything, then change the model: only the affordable level is
    // current again, and frames draw nothing stale.
    while (off_lod_build_piece(&state, m)) {}
    EXPECT_EQ(orkal_pace_choose(&state), off_lod_elements(m, 0)) << "without a clock: full detail";
    rk_bit_set(m->dv, 7);
    rk_bit_set(m->mv, 8);
    uint32_t before = state.gfx.relists;
    ASSERT_EQ(off_relist(&state, m), 1);
    EXPECT_LT(state.gfx.relists - before, m->lod.level[0].pieces) << "not the whole model at once";
    EXPECT_FALSE(off_lod_complete(m, 0));
    orkal_pace_choose(&state);
    EXPECT_TRUE(off_lod_complete(m, m->lod.drawn));
    EXPECT_NE(m->lod.drawn, 0u);

    int ticks = 0;
    while (!off_lod_complete(m, 0) && ticks < 1000) {
        orkal_pace_work(&state);
        ticks++;
    }
    EXPECT_TRUE(off_lod_complete(m, 0));
    orkal_pace_choose(&state);
    EXPECT_EQ(m->lod.drawn, 0u);
    EXPECT_EQ(state.pace.detail, 1);
}
