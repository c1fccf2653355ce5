// The photo cameras' radial distortion: the polynomial, its inverse, where
// it folds back, and a model point's place in a photo.
#include <gtest/gtest.h>

#include <cmath>

#include "nvm/nvm_lens.h"

namespace {

// m = n (1 − k |n|²) while 3 k |n|² < 1; beyond, the lens folds back and
// nothing is projected.
TEST(NvmLens, DistortsUntilTheLensFoldsBack)
{
    struct Case {
        float k;
        double nx, ny;
        bool projected;
    } cases[] = {
        {0.0f, 3.0, -4.0, true},      // no distortion: the pinhole
        {0.44f, 0.3, 0.4, true},      // barrel, as COLMAP's k1 = -0.44
        {-0.2f, 1.0, 0.0, true},      // pincushion never folds
        {-0.2f, 30.0, 40.0, true},
        {0.5f, 0.8, 0.0, true},       // 3k|n|² = 0.96: still rising
        {0.5f, 0.0, 0.82, false},     // 3k|n|² = 1.0086: folded
        {0.5f, 2.0, 0.0, false},      // would land at -2: folded
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.k << " " << c.nx << " " << c.ny);
        double mx = 7, my = 7;
        EXPECT_EQ(nvm_lens_distort(c.k, c.nx, c.ny, &mx, &my), c.projected);
        if (!c.projected) {
            EXPECT_EQ(mx, 7);
            continue;
        }
        const double s = 1 - (double)c.k * (c.nx * c.nx + c.ny * c.ny);
        EXPECT_EQ(mx, c.nx * s);
        EXPECT_EQ(my, c.ny * s);
        // And back: the ideal position on the side that does not fold.
        double nx, ny;
        ASSERT_TRUE(nvm_lens_undistort(c.k, mx, my, &nx, &ny));
        EXPECT_NEAR(nx, c.nx, 1e-9 * std::hypot(c.nx, c.ny));
        EXPECT_NEAR(ny, c.ny, 1e-9 * std::hypot(c.nx, c.ny));
    }
    // Photo radii beyond the largest one the lens reaches, 2 / (3 √(3k)), have
    // no ideal position.
    const float k = 0.5f;
    const double reach = 2 / (3 * std::sqrt(3.0 * k));
    double nx, ny;
    EXPECT_TRUE(nvm_lens_undistort(k, reach * 0.999, 0, &nx, &ny));
    EXPECT_LT(3 * k * nx * nx, 1.0);
    EXPECT_FALSE(nvm_lens_undistort(k, 0, reach * 1.001, &nx, &ny));
}

TEST(NvmLens, ProjectsInFrontOfTheCameraOnly)
{
    rk_nvmcam cam{};
    for (int i = 0; i < 3; i++) cam.rot[i][i] = 1;
    cam.center[2] = -10;
    cam.focal = 100, cam.radial = 0.25f, cam.width = 200, cam.height = 100;
    const float ahead[3] = {4, -2, 10}, behind[3] = {4, -2, -12}, folded[3] = {30, 0, 10};
    float x = 0, y = 0, depth = 0;
    ASSERT_EQ(nvm_project(&cam, ahead, &x, &y, &depth), 1);
    EXPECT_FLOAT_EQ(depth, 20);
    const double s = 1 - 0.25 * (0.2 * 0.2 + 0.1 * 0.1);
    EXPECT_FLOAT_EQ(x, (float)(100 * 0.2 * s));
    EXPECT_FLOAT_EQ(y, (float)(100 * -0.1 * s));
    EXPECT_EQ(nvm_project(&cam, behind, &x, &y, &depth), 0);
    EXPECT_FLOAT_EQ(depth, -2);
    EXPECT_EQ(nvm_project(&cam, folded, &x, &y, &depth), 0) << "|n| = 1.5: 3k|n|² > 1";

    // A photo position in normalised units and back: (x, y) above lies at
    // (x / 100, y / 50) of the half sides.
    float iu, iv;
    ASSERT_EQ(nvm_ideal_norm(&cam, x / 100, y / 50, &iu, &iv), 1);
    EXPECT_NEAR(iu, 0.2f, 1e-6);
    EXPECT_NEAR(iv, -0.2f, 1e-6);
    cam.radial = 0;
    ASSERT_EQ(nvm_ideal_norm(&cam, 0.3f, NAN, &iu, &iv), 1);
    EXPECT_EQ(iu, 0.3f);
    EXPECT_TRUE(std::isnan(iv)) << "without distortion positions pass as they are";
}

} // namespace
