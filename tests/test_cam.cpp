// The walking camera: movement directions and their float results, the pitch
// clamp, and the replayable log lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "base/orkal.h"
#include "geom/cam.h"

namespace
{

// 200 of these make the 400 degrees that the last turning test expects.
const float STEP = 0.034906585f; // the default turning step, 2 degrees
// 89 degrees in radians, as a float. The clamp rows compare against it with no tolerance, so its
// digits must give exactly the float that cam_pitch stores.
const float DEG89 = 1.5533430576324463f;

enum Op { MOVE, STRAFE, YAW, PITCH, LIFT };

struct MoveCase {
    const char *name;
    rk_cam start;
    Op op;
    float amount;
    rk_cam expect;
    float tolerance; // 0 = bit for bit
};

void PrintTo(const MoveCase &c, std::ostream *os) { *os << c.name; }

// A camera is written x, y, z, yaw, pitch, with the angles in radians. Rows that go through a sine
// or cosine mostly carry a tolerance: moving 1 at pitch 89 degrees gives cos 89 = 0.01745 along x
// and sin 89 = 0.99985 in height.
const MoveCase kMoves[] = {
    {"PitchClampsAt89Up", {0, 0, 0, 0, 0}, PITCH, 2.0f, {0, 0, 0, 0, DEG89}, 0},
    {"PitchClampsAt89Down", {0, 0, 0, 0, 0}, PITCH, -2.0f, {0, 0, 0, 0, -DEG89}, 0},
    {"PitchAddsWithinLimit", {0, 0, 0, 0, 0.5f}, PITCH, -0.25f, {0, 0, 0, 0, 0.25f}, 0},
    // cos(-pi/2) in double is 6.1e-17, not 0: x moves by that much.
    {"StrafeAtYaw0GoesToMinusZ",
     {0, 0, 0, 0, 0},
     STRAFE,
     1.0f,
     {(float)std::cos(-1.5707963267948966), 0, -1, 0, 0},
     0},
    {"StrafeIgnoresPitch", {0, 0, 0, 1.5707964f, 1.0f}, STRAFE, -2.0f, {-2, 0, 0, 1.5707964f, 1.0f}, 1e-6f},
    {"MoveAtPitch89MostlyRises",
     {0, 0, 0, 0, DEG89},
     MOVE,
     1.0f,
     {0.0174524f, 0.9998477f, 0, 0, DEG89},
     1e-6f},
    {"MoveAlongYawQuarterGoesToPlusZ",
     {1, 2, 3, 1.5707964f, 0},
     MOVE,
     -2.0f,
     {1, 2, 1, 1.5707964f, 0},
     1e-6f},
    {"LiftIgnoresPitch", {1, 2, 3, 0.3f, 1.2f}, LIFT, 0.5f, {1, 2.5f, 3, 0.3f, 1.2f}, 0},
    {"YawIsNotWrapped", {0, 0, 0, 6.0f, 0}, YAW, 1.0f, {0, 0, 0, 7.0f, 0}, 0},
};

class CameraMove : public ::testing::TestWithParam<MoveCase>
{
};

TEST_P(CameraMove, LandsWhereExpected)
{
    const MoveCase &c = GetParam();
    rk_cam cam = c.start;
    switch (c.op) {
    case MOVE: cam_move(&cam, c.amount); break;
    case STRAFE: cam_strafe(&cam, c.amount); break;
    case YAW: cam_yaw(&cam, c.amount); break;
    case PITCH: cam_pitch(&cam, c.amount); break;
    case LIFT: cam_lift(&cam, c.amount); break;
    }
    const float got[] = {cam.x, cam.y, cam.z, cam.yaw, cam.pitch};
    const float want[] = {c.expect.x, c.expect.y, c.expect.z, c.expect.yaw, c.expect.pitch};
    for (int i = 0; i < 5; i++) {
        // EXPECT_EQ on floats allows no rounding, though it counts 0 and -0 as equal. The field
        // number in a failure follows the arrays above: 0 is x, 4 is pitch.
        if (c.tolerance == 0)
            EXPECT_EQ(got[i], want[i]) << "field " << i;
        else
            EXPECT_NEAR(got[i], want[i], c.tolerance) << "field " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CameraMove, ::testing::ValuesIn(kMoves),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Camera, PitchThatIsNotANumberStays)
{
    rk_cam cam = {0, 0, 0, 0, NAN};
    // NaN fails every ordered comparison, so it is neither above nor below a limit. It must come
    // out as NaN and not as one end of the clamp.
    cam_pitch(&cam, 0.1f);
    EXPECT_TRUE(std::isnan(cam.pitch));
}

// Runs cam_log into a file and returns what a separate reader sees, without
// closing the stream: the line must already have been flushed.
std::string log_line(const rk_cam &cam)
{
    // mkstemp writes the name it chose over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/orkal_camlog_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    FILE *f = fdopen(fd, "w");
    orkal_init(&state);
    // Set after orkal_init, so that nothing the initialisation writes can replace the camera or
    // the stream.
    state.cam = cam;
    state.camLog = f;
    cam_log(&state);
    std::string text;
    FILE *r = fopen(name, "r");
    char buf[256];
    while (r && fgets(buf, sizeof buf, r))
        text += buf;
    if (r) fclose(r);
    // Closes fd too, since fdopen handed the descriptor to the stream.
    fclose(f);
    unlink(name);
    return text;
}

TEST(CameraLog, UntouchedCameraLogsZeros)
{
    EXPECT_EQ(log_line(rk_cam{}), "camera set 0.000000 0.000000 0.000000 0.0 0.0\n");
}

TEST(CameraLog, AnglesAreDegreesWithOneDecimal)
{
    rk_cam cam = {1.5f, -2.25f, 3.0f, 1.5707964f, -0.7853982f};
    EXPECT_EQ(log_line(cam), "camera set 1.500000 -2.250000 3.000000 90.0 -45.0\n");
}

TEST(CameraLog, ClampedPitchLogsAs89)
{
    rk_cam cam = {};
    cam_pitch(&cam, 2.0f);
    EXPECT_EQ(log_line(cam), "camera set 0.000000 0.000000 0.000000 0.0 89.0\n");
    // From 1.5533 a step of -4 gives -2.4467, below the lower limit, so one call goes from one end
    // of the range to the other.
    cam_pitch(&cam, -4.0f);
    EXPECT_EQ(log_line(cam), "camera set 0.000000 0.000000 0.000000 0.0 -89.0\n");
}

TEST(CameraLog, StrafeResidueLogsAsZero)
{
    rk_cam cam = {};
    // Leaves about 6e-17 in x, which six decimals print as 0.000000.
    cam_strafe(&cam, 1.0f);
    EXPECT_EQ(log_line(cam), "camera set 0.000000 0.000000 -1.000000 0.0 0.0\n");
}

TEST(CameraLog, TwoHundredRightTurnsLogAs400Degrees)
{
    rk_cam cam = {};
    // The sum is about 6.98 radians, past a full turn. Yaw is not wrapped, so 40 degrees would be
    // wrong, and the single decimal hides the rounding of 200 float additions.
    for (int i = 0; i < 200; i++)
        cam_yaw(&cam, STEP);
    EXPECT_EQ(log_line(cam), "camera set 0.000000 0.000000 0.000000 400.0 0.0\n");
}

TEST(CameraLog, UnsetStreamGoesToStandardError)
{
    orkal_init(&state);
    state.camLog = nullptr;
    state.cam = rk_cam{0.5f, 0, 0, 0, 0};
    ::testing::internal::CaptureStderr();
    cam_log(&state);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "camera set 0.500000 0.000000 0.000000 0.0 0.0\n");
}

} // namespace
