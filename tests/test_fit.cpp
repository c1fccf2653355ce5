// Registration by saved point pairs and plane fitting to marked vertices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/orkal.h"
#include "geom/affine.h"
#include "model/offloader.h"
#include "view/render.h"
#include "support.h"

namespace
{

// One float triple serves as point, direction and translation alike. It has no arithmetic of its
// own, so the helpers widen to double where rounding matters and cast back when they store a
// result.
struct P3 {
    float x, y, z;
};

// A similarity x -> s R x + t with R a rotation about a unit axis.
struct Similarity {
    float s;
    // Row first: r[i][j] is row i, column j. The program's matrix is read as m[4 * column + row],
    // so a comparison between the two has to swap the indices.
    double r[3][3];
    P3 t;
    // Scales and rotates in double, rounds to float, then adds the translation in float. Target
    // points made this way carry float rounding, so the tests compare them with tolerances.
    P3 operator()(P3 p) const
    {
        double q[3] = {p.x, p.y, p.z}, o[3];
        for (int i = 0; i < 3; i++)
            o[i] = s * (r[i][0] * q[0] + r[i][1] * q[1] + r[i][2] * q[2]);
        return {(float)o[0] + t.x, (float)o[1] + t.y, (float)o[2] + t.z};
    }
};

// Builds the matrix by Rodrigues' formula after bringing the axis to unit length; a zero axis
// would divide by zero. For axis (0, 0, 1) and 90 degrees, c = 0, si = 1 and k = 1 give the rows
// (0, -1, 0), (1, 0, 0), (0, 0, 1), which turn +X to +Y.
Similarity make_similarity(float s, double ax, double ay, double az, double degrees, P3 t)
{
    double n = std::sqrt(ax * ax + ay * ay + az * az);
    ax /= n, ay /= n, az /= n;
    double a = degrees * M_PI / 180, c = std::cos(a), si = std::sin(a), k = 1 - c;
    return {s,
            {{c + ax * ax * k, ax * ay * k - az * si, ax * az * k + ay * si},
             {ay * ax * k + az * si, c + ay * ay * k, ay * az * k - ax * si},
             {az * ax * k - ay * si, az * ay * k + ax * si, c + az * az * k}},
            t};
}

// Overwrites the first pts.size() saved points and leaves the later ones as they were, which the
// refusal cases build on. Neither the model number nor the count is checked here, so both must fit
// the arrays.
void set_points(int model, const std::vector<P3> &pts)
{
    for (size_t i = 0; i < pts.size(); i++) {
        state.models[model].savedPoints[i][0] = pts[i].x;
        state.models[model].savedPoints[i][1] = pts[i].y;
        state.models[model].savedPoints[i][2] = pts[i].z;
    }
}

struct Output {
    int result;
    std::string out, err;
};

Output register_models(int source, int target, int count)
{
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both streams are captured around this one call, and both captures have to be fetched again:
    // googletest allows one capture of a stream at a time, so a forgotten one would abort the next
    // test that starts its own.
    int r = af_find_between(&state, source, target, count);
    std::string out = ::testing::internal::GetCapturedStdout();
    return {r, out, ::testing::internal::GetCapturedStderr()};
}

// Every verification line must show the mapped point equal to the target.
void expect_verification_reproduces_targets(const std::string &out, int count, float tol)
{
    std::istringstream in(out);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        float p[3], t[3], b[3];
        // Nine conversions mean the line had the expected form. A failed ASSERT leaves just this
        // helper, not the test that called it, and then the line count below is not checked.
        ASSERT_EQ(sscanf(line.c_str(), " affine (%f, %f, %f) --> (%f, %f, %f), should be (%f, %f, %f)", &p[0],
                         &p[1], &p[2], &t[0], &t[1], &t[2], &b[0], &b[1], &b[2]),
                  9)
            << line;
        for (int q = 0; q < 3; q++)
            EXPECT_NEAR(t[q], b[q], tol) << line;
        lines++;
    }
    // Without this count, empty output would pass, since the loop would have had nothing to
    // compare.
    EXPECT_EQ(lines, count);
}

double block_det(const rk_affine &m)
{
    // Picks the upper left 3 x 3 block out of the column by column matrix, row by row. With a
    // uniform scale s the determinant is s cubed for a rotation and minus that for a mirror image,
    // so an expected 1 pins both the scale and the handedness.
    const float a[9] = {m.m[0], m.m[4], m.m[8], m.m[1], m.m[5], m.m[9], m.m[2], m.m[6], m.m[10]};
    return af_det(a);
}

class Registration : public ::testing::Test
{
  protected:
    // The tests write into one global state, so each starts by initialising it again.
    void SetUp() override { orkal_init(&state); }
};

TEST_F(Registration, RecoversScaleRotationAndTranslation)
{
    // These four points do not lie in one plane, so just one similarity maps them onto their
    // targets and the matrix can be compared entry by entry. Slots 4 and 7 would also show up a
    // mix-up with the first two models.
    const std::vector<P3> src = {{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {0.5f, 0.5f, 3}};
    const Similarity f = make_similarity(2, 1, 2, 3, 40, {1, -2, 3});
    std::vector<P3> dst;
    for (P3 p : src)
        dst.push_back(f(p));
    set_points(4, src);
    set_points(7, dst);
    Output o = register_models(4, 7, 4);
    ASSERT_EQ(o.result, 1) << state.errorText;
    const rk_affine &m = state.models[4].transform;
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(m.m[4 * c + r], 2 * f.r[r][c], 2e-5) << r << "," << c;
    EXPECT_NEAR(m.m[12], 1, 1e-4);
    EXPECT_NEAR(m.m[13], -2, 1e-4);
    EXPECT_NEAR(m.m[14], 3, 1e-4);
    EXPECT_EQ(m.m[3], 0.0f);
    EXPECT_EQ(m.m[15], 1.0f);
    expect_verification_reproduces_targets(o.out, 4, 1e-4f);
    // The dump ends in the replayable command; no diagnostics below level 2.
    EXPECT_EQ(o.err.rfind("x' = ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("\nmodel 4 transform matrix x "), std::string::npos) << "replays on the model it moved";
}

TEST_F(Registration, ScaleIsRatioOfDistancesFromCentroids)
{
    const std::vector<P3> src = {{1, 1, 1}, {2, 1, 1}, {1, 3, 1}, {1, 1, 5}};
    std::vector<P3> dst;
    // The centroid of the source: x = (1 + 2 + 1 + 1) / 4 = 1.25, y = 6 / 4 = 1.5, z = 8 / 4 = 2.
    // Stretching by 3 about it leaves the centroid where it is, so scale 3 without any turn is the
    // answer.
    const P3 c = {1.25f, 1.5f, 2};
    for (P3 p : src)
        dst.push_back({c.x + 3 * (p.x - c.x), c.y + 3 * (p.y - c.y), c.z + 3 * (p.z - c.z)});
    set_points(0, src);
    set_points(1, dst);
    // The intermediate results looked for below are printed at this level; the test before this
    // one shows that they are absent at the initial level.
    state.verbosity = 2;
    Output o = register_models(0, 1, 4);
    ASSERT_EQ(o.result, 1);
    EXPECT_NE(o.err.find("got scale = 3.000000\n"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Pa[3] = (1.000000, 1.000000, 5.000000)\n"), std::string::npos);
    EXPECT_NE(o.err.find("got ca = (1.250000, 1.500000, 2.000000)\n"), std::string::npos);
    EXPECT_NE(o.err.find("Got covariance matrix: \n"), std::string::npos);
    EXPECT_NE(o.err.find("Got SVD decomposition: V = \n"), std::string::npos);
    EXPECT_NE(o.err.find("Got transform: R = \n"), std::string::npos);
    expect_verification_reproduces_targets(o.out, 4, 1e-4f);
}

// Three points are always coplanar, so the decomposition may return a
// reflection; giving up the direction of the zero singular value turns it
// into the rotation that maps the points exactly.
TEST_F(Registration, MirroredPlanarPointsAreMatchedByRotation)
{
    // With z = 0 throughout, the mirroring x -> 5 - x has the same effect as a half turn about the
    // Y axis, which also negates z. (2, 0, 0) goes to (3, 0, 0) either way, so a rotation can hit
    // the targets exactly.
    const std::vector<P3> src = {{0, 0, 0}, {2, 0, 0}, {0, 1, 0}, {1, 3, 0}};
    std::vector<P3> dst;
    for (P3 p : src)
        dst.push_back({-p.x + 5, p.y, p.z});
    set_points(0, src);
    set_points(1, dst);
    state.verbosity = 2;
    Output o = register_models(0, 1, 4);
    ASSERT_EQ(o.result, 1);
    // Shows that the correction was really taken; a decomposition that gave a rotation at once
    // would leave that branch untested.
    EXPECT_NE(o.err.find("Adjusting R \n"), std::string::npos);
    EXPECT_NEAR(block_det(state.models[0].transform), 1.0, 1e-5);
    expect_verification_reproduces_targets(o.out, 4, 1e-5f);
}

TEST_F(Registration, TrueMirrorImageStillGivesRotation)
{
    // These points span space, so no rotation maps them onto their mirror image. The verification
    // lines cannot match here, and just the determinant is checked.
    const std::vector<P3> src = {{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {0, 0, 3}};
    std::vector<P3> dst;
    for (P3 p : src)
        dst.push_back({p.x, p.y, -p.z});
    set_points(0, src);
    set_points(1, dst);
    ASSERT_EQ(register_models(0, 1, 4).result, 1);
    EXPECT_NEAR(block_det(state.models[0].transform), 1.0, 1e-5);
}

TEST_F(Registration, ReplacesTransformAndIgnoresTargetTransform)
{
    const std::vector<P3> pts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    set_points(0, pts);
    set_points(1, pts);
    // Equal point sets must register as the identity. If the old scale of 5 or the target's shift
    // by 9 entered the result, the diagonal or the last column would show it.
    af_gen_scale(&state.models[0].transform, 5);
    af_gen_translation(&state.models[1].transform, 9, 9, 9);
    ASSERT_EQ(register_models(0, 1, 3).result, 1);
    for (int i = 0; i < 16; i++)
        EXPECT_NEAR(state.models[0].transform.m[i], i % 5 == 0 ? 1 : 0, 1e-6) << i;
}

// The points given overwrite the first saved points of their model. The default for the last field
// lets the cases that need no special target leave it out.
struct RefusalCase {
    const char *name;
    int source, target, count;
    std::vector<P3> sourcePoints; // the rest of the 128 are distinct
    const char *message;
    std::vector<P3> targetPoints = {};  // as for the source
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

// In DistancesOverflow both points are finite, but they lie 6e38 apart, beyond a float's largest
// value of about 3.4e38; in CentroidOverflows the sum of the two x values is 6e38 as well.
// SourcesOnALineWithinAFloat bends by 1e-3 over a length of 2000 and still counts as a line.
const RefusalCase kRefusals[] = {
    {"CountZero", 0, 1, 0, {}, "Cannot register with 0 point pairs: use 2 to 128"},
    {"CountNegative", 0, 1, -3, {}, "Cannot register with -3 point pairs: use 2 to 128"},
    {"CountTooLarge", 0, 1, 129, {}, "Cannot register with 129 point pairs: use 2 to 128"},
    {"OnePoint", 0, 1, 1, {}, "Cannot register with 1 point pairs: use 2 to 128"},
    {"SourcesCoincide",
     2,
     1,
     3,
     {{7, 7, 7}, {7, 7, 7}, {7, 7, 7}},
     "Cannot register: the 3 saved points of model 2 (the source) all coincide"},
    // A target in one place would collapse the model onto it; on one line it
    // would leave the turn about that line to chance.
    {"TargetsCoincide", 1, 0, 3, {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}},
     "Cannot register: the 3 saved points of model 0 (the target) all coincide", {{5, 5, 5}, {5, 5, 5}, {5, 5, 5}}},
    {"TargetsOnALine", 1, 0, 4, {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {0, 0, 10}},
     "Cannot register: the 4 saved points of model 0 (the target) lie on one line; they must span a plane",
     {{1, 1, 1}, {2, 2, 2}, {-3, -3, -3}, {7, 7, 7}}},
    {"SourcesOnALineWithinAFloat", 3, 4, 3, {{1e3f, 0, 0}, {2e3f, 1e-3f, 0}, {3e3f, 0, 0}},
     "Cannot register: the 3 saved points of model 3 (the source) lie on one line; they must span a plane"},
    {"NotFinite", 0, 1, 3, {{INFINITY, 0, 0}}, "Cannot register: saved point 0 is not finite"},
    {"NotANumber", 0, 1, 3, {{0, 1, 2}, {0, NAN, 0}}, "Cannot register: saved point 1 is not finite"},
    {"DistancesOverflow",
     0,
     1,
     3,
     {{-3e38f, 0, 0}, {3e38f, 0, 0}},
     "Cannot register: the saved points are out of the range this can compute with"},
    {"CentroidOverflows",
     0,
     1,
     3,
     {{3e38f, 0, 0}, {3e38f, 1, 0}},
     "Cannot register: the saved points are out of the range this can compute with"},
    {"BadModel", 10, 1, 3, {}, "Cannot register model 10 onto model 1: models are numbered 0 to 9"},
};

class RegistrationRefusal : public ::testing::TestWithParam<RefusalCase>
{
};

TEST_P(RegistrationRefusal, ChangesNothing)
{
    const RefusalCase &c = GetParam();
    orkal_init(&state);
    // Point i of model m becomes (i + m, 2i + m, 3i + m): distinct points, but on one line. A case
    // that fills in one model alone thus depends on its own fault being reported before the other
    // model's line is.
    for (int m = 0; m < RK_MAX_MODELS; m++)
        for (int i = 0; i < RK_MAX_SAVED_POINTS; i++)
            for (int q = 0; q < 3; q++)
                state.models[m].savedPoints[i][q] = (float)(i * (q + 1) + m);
    // The BadModel case names slot 10, which does not exist; writing its points would run past the
    // array. The targets in the table are valid slots.
    if (c.source < RK_MAX_MODELS) set_points(c.source, c.sourcePoints);
    set_points(c.target, c.targetPoints);
    // Gives one transform a value of its own, so that a refusal that reset it would show in the
    // comparison below.
    af_gen_scale(&state.models[0].transform, 2);
    const rk_state before = state;
    Output o = register_models(c.source, c.target, c.count);
    EXPECT_EQ(o.result, 0);
    EXPECT_STREQ(state.errorText, c.message);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    for (int m = 0; m < RK_MAX_MODELS; m++)
        EXPECT_EQ(memcmp(&state.models[m].transform, &before.models[m].transform, sizeof(rk_affine)), 0);
}

// The name field becomes part of the test's name, so names must be unique within their table and
// consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RegistrationRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

struct AngleCase {
    const char *name;
    float normal[3];
    float modelview[16];
    float dip, dipDir;
};

void PrintTo(const AngleCase &c, std::ostream *os) { *os << c.name; }

#define IDENTITY                                                                                             \
    {                                                                                                        \
        1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1                                                       \
    }
// Rotation by -90 degrees about X: +Y turns to -Z in eye coordinates.
#define PITCHED                                                                                              \
    {                                                                                                        \
        1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1                                                      \
    }

// The scene's north is +X and east +Z: a plane dips the way its upward
// normal leans.
const AngleCase kAngles[] = {
    {"DipsSouth", {-0.5f, 0.866025f, 0}, IDENTITY, 30, 180},
    {"DownwardNormalIsFlipped", {0, -0.866025f, -0.5f}, IDENTITY, 30, 90},
    {"DipsNorth", {0.5f, 0.866025f, 0}, IDENTITY, 30, 0},
    {"Horizontal", {0, 1, 0}, IDENTITY, 0, 0},
    {"NormalNotOfUnitLength", {0, 0, 4}, IDENTITY, 90, 90},
    {"TurnedByThePlacementVertical", {0, 1, 0}, PITCHED, 90, 90},  // faces west: dips both ways, told 90
    {"NoPlacementMeasuresInModelCoordinates", {-0.5f, 0.866025f, 0}, {0}, 30, 180},
};

class PlaneAngles : public ::testing::TestWithParam<AngleCase>
{
};

TEST_P(PlaneAngles, GivesDipAndDipDirection)
{
    const AngleCase &c = GetParam();
    // Values that no case expects, so an output left unwritten fails.
    float dip = -1, dir = -1;
    // For DipsSouth the normal (-0.5, 0.866, 0) stands acos(0.866) = 30 degrees off the vertical
    // and leans to -X, which is south: 30 and 180. A normal pointing down is reversed first, so
    // (0, -0.866, -0.5) counts as leaning east. The matrix of zeros stands for a model without a
    // placement.
    af_plane_angles(c.modelview, c.normal, &dip, &dir);
    EXPECT_NEAR(dip, c.dip, 1e-3);
    EXPECT_NEAR(dir, c.dipDir, 1e-3);
    // -0.0 equals 0 in the comparison above, so the sign needs a check of its own.
    if (c.dipDir == 0) {
        EXPECT_FALSE(std::signbit(dir)) << "never shown as -0.0";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlaneAngles, ::testing::ValuesIn(kAngles),
                         [](const auto &info) { return std::string(info.param.name); });

// A model with vertices in memory; the fixture releases what it allocated.
class PlaneFit : public ::testing::Test
{
  protected:
    void SetUp() override { orkal_init(&state); }
    void TearDown() override
    {
        // free accepts null, so a test that made no vertices is fine. The array t is not released
        // here: tests that load a file have to free it themselves. The slot is read at this point,
        // so it must still name the model the test filled.
        rk_model &m = state.models[slot];
        free(m.v);
        free(m.mv);
        free(m.dv);
        free(m.planeAxes);
    }
    rk_model &model() { return state.models[slot]; }
    void make(const std::vector<P3> &pts)
    {
        // Takes fresh memory without releasing what the slot held, so a second call needs the old
        // arrays freed first. The placement becomes the identity.
        rk_model &m = model();
        m.nv = (uint32_t)pts.size();
        m.v = (rk_vertex *)calloc(pts.size() + 1, sizeof(rk_vertex));
        m.mv = (unsigned char *)calloc(rk_bitset_bytes(m.nv), 1);
        m.dv = (unsigned char *)calloc(rk_bitset_bytes(m.nv), 1);
        for (size_t i = 0; i < pts.size(); i++)
            m.v[i].x = pts[i].x, m.v[i].y = pts[i].y, m.v[i].z = pts[i].z;
        for (int i = 0; i < 16; i++)
            m.modelview[i] = i % 5 == 0;
    }
    void mark_all()
    {
        for (uint32_t i = 0; i < model().nv; i++)
            rk_bit_set(model().mv, i);
    }
    // Points spread over a 10 x 5 patch of the plane through c with normal n,
    // off the plane by up to `noise`.
    std::vector<P3> plane_points(P3 n, P3 c, int count, float noise)
    {
        double l = std::sqrt((double)n.x * n.x + n.y * n.y + n.z * n.z);
        double nx = n.x / l, ny = n.y / l, nz = n.z / l;
        double ax = 0, ay = -nz, az = ny; // some vector across n
        // (0, -nz, ny) is perpendicular to n but shrinks to nothing as n nears the X axis, so
        // steep cases use (-ny, nx, 0). For the wall normal (1, 0, 0) that gives (0, 1, 0).
        if (std::fabs(nx) > 0.9) ax = -ny, ay = nx, az = 0;
        double al = std::sqrt(ax * ax + ay * ay + az * az);
        ax /= al, ay /= al, az /= al;
        double bx = ny * az - nz * ay, by = nz * ax - nx * az, bz = nx * ay - ny * ax;
        // Seeded by the count, so a case gets the same points on each run.
        std::mt19937 rng(count);
        std::uniform_real_distribution<double> u(-5, 5), h(-noise, noise);
        std::vector<P3> pts;
        for (int i = 0; i < count; i++) {
            // The patch is twice as long as it is wide, which keeps the two directions within the
            // plane apart in spread. The noise goes along the normal.
            double a = u(rng), b = u(rng) / 2, e = noise > 0 ? h(rng) : 0;
            pts.push_back({(float)(c.x + a * ax + b * bx + e * nx), (float)(c.y + a * ay + b * by + e * ny),
                           (float)(c.z + a * az + b * bz + e * nz)});
        }
        return pts;
    }
    int slot = 3;
};

struct FitCase {
    const char *name;
    P3 normal;
    float noise;
    float dip, dipDir;
};

void PrintTo(const FitCase &c, std::ostream *os) { *os << c.name; }

// Oblique has a normal of length 1, so its dip is acos(0.4) = 66.42 degrees and its direction
// atan2(0.866, 0.3) = 70.89. A dip direction of -1 means that it is not checked.
const FitCase kFits[] = {
    {"SouthDipping", {-0.5f, 0.866025f, 0}, 0, 30, 180},
    {"EastDippingNoisy", {0, -0.866025f, -0.5f}, 0.01f, 30, 90},
    // The decomposition leaves the floor's normal in its last column.
    {"Floor", {0, 1, 0}, 0, 0, -1},
    {"FloorNoisy", {0, 1, 0}, 0.01f, 0, -1},
    {"Wall", {1, 0, 0}, 0, 90, 0},
    {"Oblique", {0.3f, 0.4f, 0.866f}, 0.02f, 66.42f, 70.89f},
};

class PlaneFitCases : public PlaneFit, public ::testing::WithParamInterface<FitCase>
{
};

TEST_P(PlaneFitCases, MeasuresThePlaneOfMarkedVertices)
{
    const FitCase &c = GetParam();
    const P3 centre = {10, 20, -5};
    std::vector<P3> pts = plane_points(c.normal, centre, 1000, c.noise);
    make(pts);
    mark_all();
    ASSERT_EQ(af_fit_plane(&state, slot), 1) << state.errorText;
    rk_model &m = model();
    EXPECT_NEAR(m.planeDip, c.dip, 0.05);
    if (c.dipDir >= 0) { // a horizontal plane has no dip direction to speak of
        EXPECT_NEAR(m.planeDipDir, c.dipDir, 0.05);
    }
    double sum[3] = {0, 0, 0};
    for (P3 p : pts)
        sum[0] += p.x, sum[1] += p.y, sum[2] += p.z;
    // 1000 is the count passed to plane_points above; the two must change together. The sums are
    // in double, so the reference is more exact than the float compared with it.
    EXPECT_FLOAT_EQ(m.planeCenter[0], (float)(sum[0] / 1000));
    EXPECT_FLOAT_EQ(m.planeCenter[1], (float)(sum[1] / 1000));
    EXPECT_FLOAT_EQ(m.planeCenter[2], (float)(sum[2] / 1000));
    // Columns 1 and 2 lie in the plane, column 0 across it.
    ASSERT_NE(m.planeAxes, nullptr);
    double l = std::sqrt((double)c.normal.x * c.normal.x + c.normal.y * c.normal.y + c.normal.z * c.normal.z);
    for (int j = 0; j < 3; j++) {
        // The cosine between column j and the given normal. Its sign is ignored, because an axis
        // may point either way.
        double d = (m.planeAxes[0][j] * c.normal.x + m.planeAxes[1][j] * c.normal.y +
                    m.planeAxes[2][j] * c.normal.z) /
                   l;
        EXPECT_NEAR(std::fabs(d), j == 0 ? 1.0 : 0.0, 1e-3) << "column " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlaneFitCases, ::testing::ValuesIn(kFits),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PlaneFit, OnlyMarkedVerticesCountAndDeletedOnesToo)
{
    // The four marked points are the corners of a unit square at y = 0, and the fourth vertex, at
    // y = 50, would tilt the plane if it counted. Leaving out the deleted vertex 2 would move the
    // centre's x from 2 / 4 = 0.5 to 2 / 3.
    std::vector<P3> pts = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {0, 50, 0}, {1, 0, 1}};
    make(pts);
    for (uint32_t i : {0u, 1u, 2u, 4u})
        rk_bit_set(model().mv, i);
    rk_bit_set(model().dv, 2);
    ASSERT_EQ(af_fit_plane(&state, slot), 1);
    EXPECT_NEAR(model().planeDip, 0, 1e-4);
    EXPECT_FLOAT_EQ(model().planeCenter[0], 0.5f);
    EXPECT_FLOAT_EQ(model().planeCenter[1], 0.0f);
}

TEST_F(PlaneFit, RefitReplacesThePlane)
{
    make(plane_points({0, 1, 0}, {0, 0, 0}, 50, 0));
    mark_all();
    ASSERT_EQ(af_fit_plane(&state, slot), 1);
    // Exchanging y and z turns the floor into a wall, so a result kept from the first fit would
    // still say 0 instead of 90.
    for (uint32_t i = 0; i < model().nv; i++)
        std::swap(model().v[i].y, model().v[i].z);
    ASSERT_EQ(af_fit_plane(&state, slot), 1); // the first axes are released (sanitizer build)
    EXPECT_NEAR(model().planeDip, 90, 1e-3);
}

struct FitRefusal {
    const char *name;
    std::vector<uint32_t> marked;
    std::vector<P3> firstVertices;
    const char *message;
};

void PrintTo(const FitRefusal &c, std::ostream *os) { *os << c.name; }

// In the last case the mean x is (3e38 + 3e38 - 3e38 + about 0) / 4 = 0.75e38, hence the distance
// of 3.75e38.
const FitRefusal kFitRefusals[] = {
    {"NoneMarked", {}, {}, "Cannot fit a plane to 0 marked vertices: mark at least 3"},
    {"OneMarked", {4}, {}, "Cannot fit a plane to 1 marked vertices: mark at least 3"},
    // Bit 13 lies in the set's last byte but past the last vertex.
    {"TwoMarkedAndBitPastTheEnd", {0, 9, 13}, {}, "Cannot fit a plane to 2 marked vertices: mark at least 3"},
    {"NotFinite",
     {0, 1, 2, 3},
     {{0, 0, 0}, {0, NAN, 0}},
     "Cannot fit a plane: marked vertices have coordinates that are not finite or too large"},
    {"Infinite",
     {0, 1, 2, 3},
     {{-INFINITY, 0, 0}},
     "Cannot fit a plane: marked vertices have coordinates that are not finite or too large"},
    // The centroid is finite, but the last vertex lies 3.75e38 from it.
    {"CentredValuesOverflow",
     {0, 1, 2, 3},
     {{3e38f, 0, 0}, {3e38f, 1, 0}, {-3e38f, 0, 1}},
     "Cannot fit a plane: marked vertices have coordinates that are not finite or too large"},
};

class PlaneFitRefusal : public PlaneFit, public ::testing::WithParamInterface<FitRefusal>
{
};

TEST_P(PlaneFitRefusal, KeepsThePreviousPlane)
{
    const FitRefusal &c = GetParam();
    make(plane_points({0, 1, 0}, {0, 0, 0}, 10, 0));
    mark_all();
    // A good fit comes first, so that there is a plane to keep; marks and vertices are spoilt
    // after it.
    ASSERT_EQ(af_fit_plane(&state, slot), 1);
    memset(model().mv, 0, rk_bitset_bytes(model().nv));
    for (uint32_t i : c.marked)
        rk_bit_set(model().mv, i);
    for (size_t i = 0; i < c.firstVertices.size(); i++) {
        const P3 &p = c.firstVertices[i];
        model().v[i].x = p.x, model().v[i].y = p.y, model().v[i].z = p.z;
    }
    // A shallow copy: its planeAxes points to the same memory as the model's. The nine values are
    // therefore copied apart, so that both a new allocation and a write in place are noticed.
    const rk_model before = model();
    float axes[9];
    for (int i = 0; i < 9; i++)
        axes[i] = before.planeAxes[i / 3][i % 3];

    EXPECT_EQ(af_fit_plane(&state, slot), 0);
    EXPECT_STREQ(state.errorText, c.message);
    EXPECT_EQ(model().planeAxes, before.planeAxes);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(model().planeAxes[i / 3][i % 3], axes[i]);
    EXPECT_EQ(memcmp(model().planeCenter, before.planeCenter, sizeof before.planeCenter), 0);
    EXPECT_EQ(model().planeDip, before.planeDip);
    EXPECT_EQ(model().planeDipDir, before.planeDipDir);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlaneFitRefusal, ::testing::ValuesIn(kFitRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- true dips and dip directions ----

const double kDips[] = {0, 10, 45, 80, 90};
const double kDirs[] = {0, 45, 90, 135, 200, 315};
const double kHeadings[] = {0, 8.5, 90, 200};

double rad(double degrees) { return degrees * M_PI / 180; }

// How far apart two compass directions are, in degrees.
double bearing_gap(double a, double b)
{
    // 359.99 and 0 differ by 359.99, which the next line turns into 0.01. The remainder also takes
    // directions beyond 360, such as 200 + 270 = 470 against 110.
    double d = std::fmod(std::fabs(a - b), 360.0);
    return std::min(d, 360 - d);
}

// The way down a plane of that dip and dip direction, or along a line: north
// +X, up +Y, east +Z.
P3 down_along(double dip, double dir)
{
    // A vector of unit length: dip 30 towards 90 gives (0, -0.5, 0.866), half a unit down for
    // 0.866 to the east.
    return {(float)(std::cos(rad(dip)) * std::cos(rad(dir))), (float)-std::sin(rad(dip)),
            (float)(std::cos(rad(dip)) * std::sin(rad(dir)))};
}

class TrueDips : public PlaneFit, public ::testing::WithParamInterface<bool>
{
  protected:
    // The points as a model of the scene, or as a z-up file turned into it.
    void load_points(const std::vector<P3> &pts, TempDir &dir)
    {
        rk_model &m = model();
        // Called once for each plane of a test, so the previous model goes first. The pointers are
        // then cleared, or TearDown would free them again after a failed load.
        free(m.v), free(m.mv), free(m.dv), free(m.t);
        m.v = nullptr, m.mv = m.dv = nullptr, m.t = nullptr;
        if (!GetParam()) return make(pts);
        std::string text;
        char line[128];
        for (const P3 &p : pts) {
            // The file's columns are east, north and up, which are the scene's z, x and y. The
            // offsets make survey coordinates: scene point (10, 20, -5) is written as 499995,
            // 4100010, 1220.
            snprintf(line, sizeof line, "%.6f %.6f %.6f\n", p.z + 500000.0, p.x + 4100000.0, p.y + 1200.0);
            text += line;
        }
        std::string path = dir.write("plane.xyz", text);
        // The model borrows the characters of a local string, so the name is taken away again
        // before the string ends.
        m.filename = const_cast<char *>(path.c_str());
        ASSERT_EQ(off_load(&state, &m), 1) << state.errorText;
        m.filename = nullptr;
        ASSERT_TRUE(m.frame.upZ);
        state.shift.upZ = 1;
    }
};

// A plane's dip and dip direction are those of the scene, whatever the view
// it was last drawn in and whatever the frame.
TEST_P(TrueDips, OfFittedPlanes)
{
    TempDir dir;
    for (double dip : kDips)
        for (double dirn : kDirs) {
            SCOPED_TRACE(testing::Message() << "dip " << dip << " dip direction " << dirn);
            // The upward normal leans the way the plane goes down.
            P3 n = {(float)(std::sin(rad(dip)) * std::cos(rad(dirn))), (float)std::cos(rad(dip)),
                    (float)(std::sin(rad(dip)) * std::sin(rad(dirn)))};
            load_points(plane_points(n, {10, 20, -5}, 400, 0), dir);
            mark_all();
            // Just the stored view changes between these fits, so the same answer is expected for
            // each heading. The refits also replace the axes of the one before.
            for (double heading : kHeadings) {
                state.cam.yaw = (float)rad(heading);
                state.cam.pitch = (float)rad(-30);
                rk_affine seen;
                orkal_camera_matrix(VIEW_PLAN, &state.cam, &seen);
                memcpy(model().modelview, seen.m, sizeof seen.m);
                ASSERT_EQ(af_fit_plane(&state, slot), 1) << state.errorText;
                EXPECT_NEAR(model().planeDip, dip, 0.01) << "heading " << heading;
                // A vertical plane dips both ways: towards 0 .. 180.
                double want = dip == 90 ? std::fmod(dirn, 180.0) : dirn;
                if (dip > 0) {
                    EXPECT_LT(bearing_gap(model().planeDipDir, want), 0.01) << "heading " << heading;
                }
            }
        }
    // t belongs to the loaded form and is not among the arrays TearDown frees; in the other form
    // it is null.
    free(model().t);
    model().t = nullptr;
}

// A line measured in the cross-section: its true dip and the way it goes
// down, from any heading and pitch. Its ends lie in the section, so that
// its direction is across the heading.
TEST_P(TrueDips, OfMeasuredLines)
{
    if (GetParam()) state.shift.upZ = 1;
    // The section runs across the heading, so a line in it goes down towards heading + 90 or
    // heading + 270. The last loop turns this round: a wanted direction dirn is seen from heading
    // dirn + 90.
    std::vector<std::pair<double, double>> lines;  // heading, dip direction
    for (double heading : kHeadings) lines.push_back({heading, heading + 90}), lines.push_back({heading, heading + 270});
    for (double dirn : kDirs) lines.push_back({dirn + 90, dirn});
    for (auto [heading, dirn] : lines)
        for (double dip : kDips) {
            SCOPED_TRACE(testing::Message() << "heading " << heading << " dip " << dip << " dip direction " << dirn);
            state.cam = rk_cam{12.5f, 3, -7, (float)rad(heading), (float)rad(25)};
            P3 d = down_along(dip, dirn);
            // The line starts off the camera's position, one unit up and two along its own
            // direction, which keeps it in the section. Its ends are 5 apart, the length expected
            // below.
            const float a[3] = {state.cam.x + 2 * d.x, state.cam.y + 1 + 2 * d.y, state.cam.z + 2 * d.z};
            const float b[3] = {a[0] + 5 * d.x, a[1] + 5 * d.y, a[2] + 5 * d.z};
            rk_affine cam;
            orkal_camera_matrix(VIEW_XSECT, &state.cam, &cam);
            auto eye = [&](const float *p, float out[2]) {
                for (int k = 0; k < 2; k++) out[k] = cam.m[k] * p[0] + cam.m[4 + k] * p[1] + cam.m[8 + k] * p[2] + cam.m[12 + k];
                EXPECT_NEAR(cam.m[2] * p[0] + cam.m[6] * p[1] + cam.m[10] * p[2] + cam.m[14], 0, 1e-4) << "in the section";
            };
            // For a sloping line the lower end b is given first, so the measurement has to turn it
            // round to tell the way down.
            float from[2], to[2];
            // Drawn upwards; a horizontal line goes from its first end.
            if (dip > 0)
                eye(b, from), eye(a, to);
            else
                eye(a, from), eye(b, to);
            orkal_measure_set(&state, from, to);
            double length, mdip, mdir;
            ASSERT_EQ(orkal_measure_angles(&state, &length, &mdip, &mdir), 1);
            EXPECT_NEAR(length, 5, 1e-4);
            EXPECT_NEAR(mdip, dip, 0.01);
            if (dip < 90) {
                EXPECT_LT(bearing_gap(mdir, dirn), 0.01) << mdir;
            }
        }
}

// `status` tells model 0's plane and the measured line.
TEST_P(TrueDips, AreToldByStatus)
{
    // Set before the points are loaded, so that the fixture fills, fits and releases model 0.
    slot = 0;
    TempDir dir;
    const double dip = 30, dirn = 135;
    P3 n = {(float)(std::sin(rad(dip)) * std::cos(rad(dirn))), (float)std::cos(rad(dip)),
            (float)(std::sin(rad(dip)) * std::sin(rad(dirn)))};
    load_points(plane_points(n, {1, 2, 3}, 300, 0), dir);
    mark_all();
    ASSERT_EQ(af_fit_plane(&state, slot), 1) << state.errorText;
    state.modelsLoaded = 1;
    // Heading 315 + 90 = 405, which is 45, the direction of the line measured below.
    state.cam = rk_cam{0, 0, 0, (float)rad(315), 0};  // the section runs 45 .. 225
    P3 d = down_along(20, 45);
    rk_affine cam;
    orkal_camera_matrix(VIEW_XSECT, &state.cam, &cam);
    // The camera stands at the origin, so the matrix's translation is the origin's image and the
    // line's first end. The second end lies 5 units down a slope of 20 degrees.
    float from[2] = {cam.m[12], cam.m[13]}, to[2];
    for (int k = 0; k < 2; k++) to[k] = 5 * (cam.m[k] * d.x + cam.m[4 + k] * d.y + cam.m[8 + k] * d.z) + cam.m[12 + k];
    orkal_measure_set(&state, from, to);
    CommandHarness h;
    h.run("status");
    EXPECT_NE(h.out.find("\r\nplane dip 30.0 dipdir 135.0\r\nline 5.00 dip 20.0 dipdir 45.0\r\n"), std::string::npos)
        << h.out;
    // Taken back before the fixture frees the arrays, so the state does not count a model that is
    // gone.
    state.modelsLoaded = 0;
    free(model().t);
    model().t = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Frames, TrueDips, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "ZupScene" : "YupScene"); });

} // namespace
