// Affine transforms: generators, composition order, inversion, determinant,
// the dump text and the edits about the camera.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "base/orkal.h"
#include "geom/affine.h"

namespace
{

struct P3 {
    float x, y, z;
};

// Column-major product written out by hand, so that results are checked without the library's own
// code. The translation sits in m[12] to m[14]; the bottom row is ignored, which is right only for
// affine matrices.
P3 apply(const rk_affine &t, P3 p)
{
    const float *m = t.m;
    return {m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12], m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13],
            m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14]};
}

void expect_point(P3 got, P3 want, float tol = 1e-6f)
{
    EXPECT_NEAR(got.x, want.x, tol);
    EXPECT_NEAR(got.y, want.y, tol);
    EXPECT_NEAR(got.z, want.z, tol);
}

// af_dump prints to stderr; its second argument is the model number that appears in the replayable
// command, so text from here says "model 0".
std::string dump_text(const rk_affine &m)
{
    ::testing::internal::CaptureStderr();
    af_dump(&m, 0);
    return ::testing::internal::GetCapturedStderr();
}

const char kIdentityDump[] = "x' = 1.000000*x +0.000000*y +0.000000*z +0.000000\n"
                             "y' = 0.000000*x +1.000000*y +0.000000*z +0.000000\n"
                             "z' = 0.000000*x +0.000000*y +1.000000*z +0.000000\n"
                             "model 0 transform matrix x 1.000000 0.000000 0.000000 0.000000 "
                             "y 0.000000 1.000000 0.000000 0.000000 z 0.000000 0.000000 1.000000 0.000000\n";

TEST(AffineDump, IdentityPrintsReplayableCommand)
{
    rk_affine m;
    af_gen_unit(&m);
    EXPECT_EQ(dump_text(m), kIdentityDump);
}

TEST(AffineDump, RowsAndSignsFollowColumnMajorLayout)
{
    rk_affine m;
    // Entry 4j + i is i + 4j quarters, negative where row + column is odd.
    for (int i = 0; i < 16; i++)
        m.m[i] = (float)((i % 4 + i / 4) % 2 ? -i : i) / 4;
    // The x row reads entries 0, 4, 8 and 12, giving 0, -1, 2 and -3. A transposed dump would
    // start 0, -0.25, 0.5 instead. Quarters print exactly in six decimals.
    EXPECT_EQ(dump_text(m),
              "x' = 0.000000*x -1.000000*y +2.000000*z -3.000000\n"
              "y' = -0.250000*x +1.250000*y -2.250000*z +3.250000\n"
              "z' = 0.500000*x -1.500000*y +2.500000*z -3.500000\n"
              "model 0 transform matrix x 0.000000 -1.000000 2.000000 -3.000000 "
              "y -0.250000 1.250000 -2.250000 3.250000 z 0.500000 -1.500000 2.500000 -3.500000\n");
}

TEST(AffineDump, SelfCheckProductIsIdentity)
{
    ::testing::internal::CaptureStderr();
    // The text is compared exactly, so even a "-0.000000" from rounding in the product would fail.
    af_test();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), kIdentityDump);
}

TEST(AffineGenerators, ClearInitScaleTranslation)
{
    rk_affine m;
    // Fills the matrix with nonzero entries first, so that af_clear has something to wipe.
    af_gen_translation(&m, 1, 2, 3);
    af_clear(&m);
    for (float v : m.m)
        EXPECT_EQ(v, 0.0f);
    // af_init gives no identity: only the corner entry is checked to be 1, while the diagonal
    // entry m[0] stays 0.
    af_init(&m);
    EXPECT_EQ(m.m[15], 1.0f);
    EXPECT_EQ(m.m[0], 0.0f);
    af_gen_scale(&m, 3);
    expect_point(apply(m, {1, 2, 3}), {3, 6, 9});
    // Reuses the scaled matrix: a leftover factor 3 would move (1,1,1) to (4,5,6) instead of
    // (2,3,4).
    af_gen_translation(&m, 1, 2, 3);
    expect_point(apply(m, {1, 1, 1}), {2, 3, 4});
}

// The angle is in degrees and axis 0, 1 or 2 means x, y or z; another axis has to give the
// identity.
struct RotationCase {
    const char *name;
    float angle;
    int axis;
    P3 from, to;
};

// gtest finds this by argument type and shows the case name in its messages instead of raw bytes.
void PrintTo(const RotationCase &c, std::ostream *os) { *os << c.name; }

const RotationCase kRotations[] = {
    {"Z90TakesXToMinusY", 90, 2, {1, 0, 0}, {0, -1, 0}},
    {"X90TakesYToMinusZ", 90, 0, {0, 1, 0}, {0, 0, -1}},
    {"Y90TakesXToPlusZ", 90, 1, {1, 0, 0}, {0, 0, 1}},
    {"ZMinus90TakesXToPlusY", -90, 2, {1, 0, 0}, {0, 1, 0}},
    {"Y180TakesZToMinusZ", 180, 1, {0, 0, 1}, {0, 0, -1}},
    {"UnknownAxisIsIdentity", 90, 3, {1, 2, 3}, {1, 2, 3}},
};

class AffineRotation : public ::testing::TestWithParam<RotationCase>
{
};

TEST_P(AffineRotation, TurnsClockwiseSeenFromAxisEnd)
{
    const RotationCase &c = GetParam();
    rk_affine m;
    af_gen_rotation(&m, c.angle, c.axis);
    expect_point(apply(m, c.from), c.to);
}

// The names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, AffineRotation, ::testing::ValuesIn(kRotations),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AffineCompose, SecondArgumentIsAppliedFirst)
{
    rk_affine t, m;
    af_gen_translation(&t, 1, 2, 3);
    af_gen_scale(&m, 2);
    // The result replaces m: (1,1,1) is doubled to (2,2,2), then moved to (3,4,5). The opposite
    // order would give (4,6,8).
    af_compose(&t, &m);
    expect_point(apply(m, {1, 1, 1}), {3, 4, 5});
}

TEST(AffineCompose, MatrixMayBeComposedWithItself)
{
    rk_affine m;
    af_gen_translation(&m, 1, 2, 3);
    // Both inputs and the output are one matrix here, so af_compose must not overwrite entries it
    // still has to read.
    af_compose(&m, &m);
    expect_point(apply(m, {0, 0, 0}), {2, 4, 6});
}

rk_affine random_affine(std::mt19937 &rng)
{
    std::uniform_real_distribution<float> d(-3, 3);
    rk_affine m;
    // Supplies the bottom row 0 0 0 1, which the loops leave alone by stopping at i = 2; the
    // result is therefore affine.
    af_gen_unit(&m);
    for (int j = 0; j < 4; j++)
        for (int i = 0; i < 3; i++)
            m.m[4 * j + i] = d(rng);
    return m;
}

TEST(AffineInvert, ComposedWithInverseGivesIdentity)
{
    // The fixed seed gives the same matrices on every run, so a failure can be repeated.
    std::mt19937 rng(99);
    for (int trial = 0; trial < 200; trial++) {
        rk_affine m = random_affine(rng), inv;
        // The linear 3x3 part, taken row by row without the translation, which has no influence on
        // whether the matrix can be inverted.
        float det3[9] = {m.m[0], m.m[4], m.m[8], m.m[1], m.m[5], m.m[9], m.m[2], m.m[6], m.m[10]};
        if (std::fabs(af_det(det3)) < 0.1) continue; // too ill-conditioned for a float tolerance
        ASSERT_EQ(af_invert(&m, &inv), 1);
        // Checks both orders, inverse after matrix and matrix after inverse. af_compose overwrites
        // its second argument, so each round works on a copy.
        for (const auto &[a, b] : {std::pair{&m, &inv}, std::pair{&inv, &m}}) {
            rk_affine p = *b;
            af_compose(a, &p);
            // Entries 0, 5, 10 and 15 are the diagonal, hence the test for multiples of 5.
            for (int i = 0; i < 16; i++)
                EXPECT_NEAR(p.m[i], i % 5 == 0 ? 1.0f : 0.0f, 2e-4f) << "entry " << i;
        }
    }
}

TEST(AffineInvert, TranslationInvertsExactly)
{
    rk_affine m, inv, want;
    af_gen_translation(&m, 1, 2, 3);
    af_gen_translation(&want, -1, -2, -3);
    ASSERT_EQ(af_invert(&m, &inv), 1);
    // Exact comparison is possible because the entries are small whole numbers; it also accepts -0
    // for 0.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(inv.m[i], want.m[i]) << "entry " << i;
}

TEST(AffineInvert, SingularMatrixLeavesOutputUntouched)
{
    rk_affine m, out;
    af_gen_scale(&m, 0);
    // Distinct values from 42 to 57 make even a partial write to the output visible.
    for (int i = 0; i < 16; i++)
        out.m[i] = 42.0f + i;
    const rk_affine before = out;
    EXPECT_EQ(af_invert(&m, &out), 0);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(out.m[i], before.m[i]);
}

TEST(AffineDet, IdentityRepeatedRowsAndValue)
{
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const float repeated[9] = {1, 2, 3, 1, 2, 3, 4, 5, 7};
    // Expanding along the first row: 2*(0*5+1*4) + 3*(2*5+1*1) + 1*(2*4-0*1) = 8 + 33 + 8 = 49.
    const float general[9] = {2, -3, 1, 2, 0, -1, 1, 4, 5};
    EXPECT_EQ(af_det(identity), 1.0);
    EXPECT_EQ(af_det(repeated), 0.0);
    EXPECT_EQ(af_det(general), 49.0);
}

class AffineAboutCamera : public ::testing::Test
{
  protected:
    // The expected texts and points rely on this reset, which leaves each model's transform at the
    // identity.
    void SetUp() override { orkal_init(&state); }
};

TEST_F(AffineAboutCamera, ScaleKeepsCameraPointFixed)
{
    state.cam.x = 1;
    ::testing::internal::CaptureStderr();
    // Scaling about the camera at x = 1 means x' = 2*(x - 1) + 1 = 2x - 1, which is where the -1
    // in the expected dump comes from.
    af_scale(&state, 2, 2.0f);
    std::string err = ::testing::internal::GetCapturedStderr();
    const rk_affine &t = state.models[2].transform;
    expect_point(apply(t, {1, 0, 0}), {1, 0, 0});
    expect_point(apply(t, {2, 0, 0}), {3, 0, 0});
    const std::string step = "x' = 2.000000*x +0.000000*y +0.000000*z -1.000000\n"
                             "y' = 0.000000*x +2.000000*y +0.000000*z +0.000000\n"
                             "z' = 0.000000*x +0.000000*y +2.000000*z +0.000000\n"
                             "model 2 transform matrix x 2.000000 0.000000 0.000000 -1.000000 "
                             "y 0.000000 2.000000 0.000000 0.000000 z 0.000000 0.000000 2.000000 0.000000\n";
    // The model started at the identity, so step and result read the same.
    EXPECT_EQ(err, "Apply transform:\n" + step + "Current matrix:\n" + step);
}

TEST_F(AffineAboutCamera, EditsAreAppliedAfterEarlierOnes)
{
    state.cam = rk_cam{0, 0, 5, 0, 0};
    af_gen_translation(&state.models[0].transform, 1, 0, 0);
    ::testing::internal::CaptureStderr();
    // Adding the camera back to the turned offset gives (5,0,6). Had the rotation been applied
    // before the earlier translation, the origin would end at (6,0,5).
    af_rotate(&state, 0, 90, 1); // yaw: +X turns to +Z about the camera
    ::testing::internal::GetCapturedStderr();
    // (0,0,0) -> (1,0,0) by the earlier step, then about (0,0,5): offset
    // (1,0,-5) turns to (5,0,1).
    expect_point(apply(state.models[0].transform, {0, 0, 0}), {5, 0, 6}, 1e-5f);
}

TEST_F(AffineAboutCamera, UnknownAxisChangesNothingButStillDumps)
{
    // A camera away from the origin makes the check stricter: moving to it and back must cancel
    // exactly for the dump to read as the identity.
    state.cam = rk_cam{3, 4, 5, 0, 0};
    ::testing::internal::CaptureStderr();
    af_rotate(&state, 1, 45, 7);
    std::string err = ::testing::internal::GetCapturedStderr();
    // The dumps replay on the model they were made for.
    std::string dump = kIdentityDump;
    // The model number occurs once in the dump, in the command line, so replacing those 7
    // characters is enough.
    dump.replace(dump.find("model 0"), 7, "model 1");
    EXPECT_EQ(err, "Apply transform:\n" + dump + "Current matrix:\n" + dump);
}

} // namespace
