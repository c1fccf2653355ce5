// The executor driven through a real interpreter: command lines in, the state
// they leave out, and whether the command ended in a frame, which the
// headless graphics layer counts: no display needed.
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/orkal.h"
#include "cli/cli.h"
#include "cli/clidata.h"
#include "cmd/cliexec.h"
#include "cmd/cliops.h"
#include "server/server.h"
#include "support.h"
#include "view/render.h"

namespace
{

constexpr double kPi = 3.141592653589793;
// The state keeps yaw and pitch in radians, while the commands take degrees and the tables below
// state them. This turns a stored angle back for comparison, so a stored pi/2 reads as 90.
double deg(float radians)
{
    return radians / kPi * 180.0;
}

// Fixture for the tests below. StateTest supplies the state, and the harness h feeds lines to the
// interpreter and gathers the command's answers in h->out. Both are made anew for each test, so
// nothing carries over from one test to the next, but within a test the effects of successive
// lines add up.
class Exec : public StateTest
{
  protected:
    void SetUp() override
    {
        StateTest::SetUp();
        // The harness comes after the base set-up and goes before the base tear-down, so it exists
        // only while the state behind it is set up. Keep the two orders mirrored.
        h = std::make_unique<CommandHarness>();
    }
    void TearDown() override
    {
        h.reset();
        StateTest::TearDown();
    }
    // Runs the lines one after another on the same harness. Their answers are appended to h->out
    // without a break, so a test that checks only a later line has to clear h->out first.
    void run(std::initializer_list<const char *> lines)
    {
        for (const char *l : lines)
            h->run(l);
    }
    // Runs the line for real and then tells whether it ended in a frame. The command's effects
    // stay, so a test must not run the same line again just to set up its state.
    bool redraws(const std::string &line) { return h->redraws(line); }
    std::unique_ptr<CommandHarness> h;
};

// --- camera ---

struct CamCase {
    const char *name;
    std::vector<const char *> lines;
    // The pose expected once the last line has run. Angles are in degrees although the state has
    // radians. A fresh state stands at 0 0 0 with both angles 0 and a field of view of 60, so an
    // untouched field repeats those numbers.
    float x, y, z, yawDeg, pitchDeg, fov;
};

// googletest finds this by argument lookup and uses it to print a failing parameter. Without it
// the message would show the struct as raw bytes.
void PrintTo(const CamCase &c, std::ostream *os) { *os << c.name; }

// At yaw 0 forward is +x and right is +z. A plain move uses the walk step, 0.5, and a plain look
// the rotate step, 2 degrees. "by" replaces the step and "slightly" takes a tenth, so "slightly
// advance by 2" gives 0.2. Looking stops at a pitch of 89, but "set" may pass it. One nan or inf
// refuses a whole "set", while abc reads as 0. The field of view changes by the walk step within 1
// to 360, and a move whose sum leaves the float range is dropped.
const CamCase kCam[] = {
    {"Advance", {"camera advance"}, 0.5f, 0, 0, 0, 0, 60},
    {"SlightlyAdvance", {"camera slightly advance"}, 0.05f, 0, 0, 0, 0, 60},
    {"AdvanceBy", {"camera advance by 2"}, 2, 0, 0, 0, 0, 60},
    {"SlightlyAdvanceBy", {"camera slightly advance by 2"}, 0.2f, 0, 0, 0, 0, 60},
    {"Abbreviated", {"cam adv"}, 0.5f, 0, 0, 0, 0, 60},
    {"Retreat", {"camera retreat"}, -0.5f, 0, 0, 0, 0, 60},
    {"Left", {"camera left"}, 0, 0, -0.5f, 0, 0, 60},
    {"Right", {"camera right"}, 0, 0, 0.5f, 0, 0, 60},
    {"UpAndDownBy", {"camera up", "camera down by 2"}, 0, -1.5f, 0, 0, 0, 60},
    {"LookLeft", {"camera look left"}, 0, 0, 0, -2, 0, 60},
    {"SlightlyLookLeft", {"camera slightly look left"}, 0, 0, 0, -0.2f, 0, 60},
    {"LookRightByDegrees", {"camera look right by 10"}, 0, 0, 0, 10, 0, 60},
    {"SlightlyLookDownByDegrees", {"camera slightly look down by 10"}, 0, 0, 0, 0, -1, 60},
    {"LookUpStopsAt89", {"camera look up by 80", "camera look up by 80"}, 0, 0, 0, 0, 89, 60},
    {"SetPitchUnlimited", {"camera set 0 0 0 0 120"}, 0, 0, 0, 0, 120, 60},
    {"SetLeavesMissingWords", {"camera set 5 5 5 10 20", "camera set 1 2"}, 1, 2, 5, 10, 20, 60},
    {"SetNotANumberIsZero", {"camera set 5 5 5", "camera set abc"}, 0, 5, 5, 0, 0, 60},
    {"SetRefusesNaN", {"camera set 5 5 5", "camera set 1 nan 2"}, 5, 5, 5, 0, 0, 60},
    {"SetRefusesInfinity", {"camera set 5 5 5 10 20", "camera set 1 2 3 inf"}, 5, 5, 5, 10, 20, 60},
    {"ConfigureWalkStep", {"camera configure walk-step 2", "camera advance"}, 2, 0, 0, 0, 0, 60},
    {"ConfigureRotateStep", {"camera configure rotate-step 10", "camera look right"}, 0, 0, 0, 10, 0, 60},
    {"ConfigureAbbreviated",
     {"cam conf r 10", "cam conf w 3", "cam look left", "cam up"},
     0,
     3,
     0,
     -10,
     0,
     60},
    {"ConfigureRefusesZero", {"camera configure walk-step 0", "camera advance"}, 0.5f, 0, 0, 0, 0, 60},
    {"ConfigureRefusesNegative", {"camera configure rotate-step -5", "camera look right"}, 0, 0, 0, 2, 0, 60},
    {"FovWiden", {"camera fov widen"}, 0, 0, 0, 0, 0, 60.5f},
    {"FovNarrow", {"camera fov narrow"}, 0, 0, 0, 0, 0, 59.5f},
    {"FovByWalkStep", {"camera configure walk-step 100", "camera fov narrow"}, 0, 0, 0, 0, 0, 1},
    {"FovUpTo360", {"camera configure walk-step 400", "camera fov widen"}, 0, 0, 0, 0, 0, 360},
    {"AdvanceNowIsRejected", {"camera advance now"}, 0, 0, 0, 0, 0, 60},
    {"MoveThatOverflowsIsNotMade", {"camera set 3e38 0 2", "camera advance by 3e38"}, 3e38f, 0, 2, 0, 0, 60},
    {"LiftThatOverflowsIsNotMade",
     {"camera configure walk-step 3e38", "camera up", "camera up"},
     0,
     3e38f,
     0,
     0,
     0,
     60},
};

class CameraCommands : public Exec, public ::testing::WithParamInterface<CamCase>
{
};

// The field of view is read from state.view and not from the camera, though camera commands change
// it. For the rows with 3e38 the tolerance is far below the spacing of floats that large, so there
// the check demands the exact value.
TEST_P(CameraCommands, LeavePose)
{
    const CamCase &k = GetParam();
    for (const char *l : k.lines)
        h->run(l);
    EXPECT_NEAR(state.cam.x, k.x, 1e-5);
    EXPECT_NEAR(state.cam.y, k.y, 1e-5);
    EXPECT_NEAR(state.cam.z, k.z, 1e-5);
    EXPECT_NEAR(deg(state.cam.yaw), k.yawDeg, 1e-4);
    EXPECT_NEAR(deg(state.cam.pitch), k.pitchDeg, 1e-4);
    EXPECT_NEAR(state.view.fov, k.fov, 1e-4);
}

// The name becomes part of the test's name, so a row's name has to be unique in its table and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, CameraCommands, ::testing::ValuesIn(kCam),
                         [](const auto &info) { return std::string(info.param.name); });

// One walk step of 0.5 overshoots each end: 359.8 + 0.5 is 360.3 and 1.3 - 0.5 is 0.8. The exact
// comparison shows that the value lands on the limit itself, and that the step is not simply
// refused.
TEST_F(Exec, FovLimits)
{
    state.view.fov = 359.8f;
    h->run("camera fov widen");
    EXPECT_EQ(state.view.fov, 360.0f);
    state.view.fov = 1.3f;
    h->run("camera fov narrow");
    EXPECT_EQ(state.view.fov, 1.0f);
}

TEST_F(Exec, RefusedNumbersAreReported)
{
    // The switch to plan has to come before the zooms, since a caver view ignores zooming and
    // would not put the factor to use. It prints nothing itself, so h->out holds just the four
    // refusals in the order of their lines.
    run({"camera set 1 nan", "camera configure walk-step 0", "view switch plan", "view zoom in by 0",
         "view zoom in by inf"});
    EXPECT_EQ(h->out, "Invalid number 'nan'\r\nStep must be above 0\r\nFactor must be above 0\r\n"
                      "Invalid number 'inf'\r\n");
}

TEST_F(Exec, CameraMoveThatOverflowsIsReported)
{
    // With x at 3e38 another 3e38 would give 6e38, above the largest float of about 3.4e38. The
    // move is refused as a whole and x keeps its old value, where an unchecked sum would leave
    // infinity in the camera.
    run({"camera set 3e38", "camera advance by 3e38"});
    EXPECT_EQ(h->out, "The camera cannot move that far\r\n");
    EXPECT_EQ(state.cam.x, 3e38f);
}

// The line goes to the log and is the command's answer too, except where
// the log is the terminal already.
TEST_F(Exec, CameraLogWritesOneLineWithoutRedraw)
{
    TempDir d;
    std::string log = d.path("cam.log");
    h->run("camera set 1 2 3 90 -10");
    testing::internal::CaptureStdout();
    // The log is still standard output here, so the line appears there alone and h->out stays
    // empty. Positions are written with six decimals and angles with one.
    EXPECT_FALSE(redraws("camera log"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "camera set 1.000000 2.000000 3.000000 90.0 -10.0\n");
    EXPECT_EQ(h->out, "");
    EXPECT_TRUE(redraws("camera change-log " + log));
    EXPECT_FALSE(redraws("camera log"));
    // Now that the log is a file the same line comes back as the answer as well, ended by \r\n
    // there and by a bare \n in the file.
    EXPECT_EQ(h->out, "camera set 1.000000 2.000000 3.000000 90.0 -10.0\r\n");
    // camLog is a buffered stdio stream. Without the flush the line could still sit in the buffer
    // and the file would read as empty.
    fflush(state.camLog);
    EXPECT_EQ(read_file(log), "camera set 1.000000 2.000000 3.000000 90.0 -10.0\n");
}

TEST_F(Exec, ChangeLogToUnopenableFileFallsBackAndSaysSo)
{
    TempDir d;
    h->run("camera change-log " + d.path("first.log"));
    // Makes sure the log has really left standard output. Otherwise the check after the failed
    // change would hold even if the fallback did nothing.
    ASSERT_NE(state.camLog, stdout);
    h->run("camera change-log " + d.path("no/such/folder/x.log"));
    EXPECT_EQ(state.camLog, stdout);
    EXPECT_EQ(h->out, "Cannot open camera log '" + d.path("no/such/folder/x.log") +
                          "', logging to standard output\r\n");
}

// "status" tells what the viewer shows in lines a script can read, and
// draws nothing.
// The view text and status tell one heading, 0 up to 360, whichever way
// and however often the walker turned.
TEST_F(Exec, ViewTextAndStatusTellTheSameHeading)
{
    // The heading is the yaw brought into 0 up to 360 and shown with one decimal: -46.8 gives
    // 313.2 and 400 gives 40.0. The close cases test the rounding: -0.01 becomes 359.99 and 359.96
    // is near enough too, and both would print as 360.0 unless the wrap also holds after rounding.
    const struct {
        const char *yaw, *heading;
    } cases[] = {{"-46.8", "313.2"}, {"0", "0.0"}, {"-0.01", "0.0"}, {"359.96", "0.0"},
                 {"400", "40.0"},   {"-720", "0.0"}, {"180", "180.0"}};
    for (const auto &k : cases) {
        h->run(std::string("camera set 0 0 0 ") + k.yaw + " 0");
        h->out.clear();
        h->run("status");
        char text[ORKAL_TEXT_MAX + 1];
        orkal_view_text(&state, text);
        // The space after the number is part of the match, so a heading with further digits does
        // not pass.
        EXPECT_NE(h->out.find(std::string("heading ") + k.heading + " "), std::string::npos) << k.yaw << ": " << h->out;
        // 13 is the length of "view: facing ", so the comparison covers that prefix and the
        // heading and leaves the rest of the text free.
        EXPECT_EQ(std::string(text).substr(0, 13 + strlen(k.heading)), std::string("view: facing ") + k.heading)
            << k.yaw << ": " << text;
    }
}

TEST_F(Exec, StatusTellsCameraViewModelsKeymapAndServer)
{
    TempDir d;
    // The file name has a space in it. Loading must take it as one name, and status puts the name
    // last on the model's line, where a script can read up to the line end.
    std::string tri = d.write("tri 1.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n");
    h->run("model 0 load " + tri);
    // 0x0B has bits 0, 1 and 3 set. The triangle has only vertices 0 to 2, so status must say 2
    // marked and not 3. The 0x04 in dv is bit 2, which counts as 1 deleted.
    state.models[0].mv[0] = 0x0B;  // vertices 0 and 1, and a spare bit past the last vertex
    state.models[0].dv[0] = 0x04;
    h->run("model 0 display edges");
    h->run("camera set 1 2 3 -90 10");
    h->run("view switch plan");
    // The bind is what creates the edit keymap. It has to come before the activation, which makes
    // no keymap of its own.
    h->run("keymap edit bind press i keymap activate root");
    h->run("keymap activate edit");
    int port = free_loopback_port();
    // A server that really listens is needed for the status line to have an address and a port.
    // The port is picked at run time, so the expected text is built from the same variable.
    state.sources.server = server_init(port, "127.0.0.1", 5, 1 << 20, &state, sv_connect, sv_disconnect, sv_input);
    ASSERT_NE(state.sources.server, nullptr) << server_error();
    // Drops what the set-up commands answered, such as the notice of the loaded model, so that the
    // comparison below covers status alone.
    h->out.clear();
    EXPECT_FALSE(redraws("status"));
    EXPECT_EQ(h->out, "camera x 1.000000 y 2.000000 z 3.000000 heading 270.0 pitch 10.0\r\n"
                      "view mode plan panes plan zoom 100 clip 300 fog 0 background 0,0,0\r\n"
                      "shift x 0.000 y 0.000 z 0.000 up y\r\n"
                      "model 0 vertices 3 faces 1 deleted 1 marked 2 display edges color height decimation 0 up y file " +
                          tri +
                          "\r\n"
                          "keymap active edit\r\n"
                          "light off\r\n"
                          "server address 127.0.0.1 port " +
                          std::to_string(port) + " connections 0\r\n");
    h->out.clear();
    h->run("view switch fourview");
    h->run("stat");
    // With several panes there is no single zoom, clip or fog to tell, so the mode line goes from
    // the panes straight to the background. The abbreviated "stat" is enough to call the command.
    EXPECT_NE(h->out.find("view mode fourview panes plan profile xsect caver background 0,0,0\r\n"), std::string::npos) << h->out;
}

// What the picture holds is the GL layer's (test_render); here the command
// asks for one and ends, and the layer's failure reaches the user.
TEST_F(Exec, CaptureEndsWithoutRedraw)
{
    TempDir d;
    EXPECT_FALSE(redraws("camera capture " + d.path("shot.png")));
    // The count shows that the request got as far as the graphics layer, so the error below is
    // that layer's answer and not a refusal by the command. A failed capture leaves no file
    // behind.
    EXPECT_EQ(state.gfx.captures, 1u);
    EXPECT_EQ(h->out, "Cannot capture " + d.path("shot.png") + ": there is no window to capture\r\n");
    EXPECT_FALSE(std::ifstream(d.path("shot.png")).good());
}

// --- views ---

struct ViewCase {
    const char *name;
    // Written straight into the state before the lines run, so a row does not depend on "view
    // switch" working.
    int mode;
    std::vector<const char *> lines;
    rk_view expect; // views[mode] afterwards (all views when the mode has several)
    // The raster range belongs to the reconstruction and not to a view, so there is one value
    // whatever the mode. It starts at 1.
    float rasterRange;
};

void PrintTo(const ViewCase &c, std::ostream *os) { *os << c.name; }

// The members are zoom, clip, fog and raster size, in that order. This is what a view holds before
// a row runs, and also what the views outside the row's mode must still hold afterwards.
constexpr rk_view kDefault = {100, 300, 0, 10};

// "in" divides and "out" multiplies, by 1.1 unless "by" gives a factor: clip out by 3 makes 300
// into 900. Fog adds or subtracts 0.5, or a tenth of the step with "slightly", and stops at 0, so
// 0.3 followed by "in" gives 0. "fog on" sets 10. Raster size changes by a factor of 1.41 and
// raster range by 1.2. A second zoom by 1e30 would take 1e-28 to 1e-58, which a float can only
// hold as 0, so it is not made. 1e39 does not fit a float and counts as infinite.
const ViewCase kViews[] = {
    {"ZoomIn", VIEW_PLAN, {"view zoom in"}, {100 / 1.1f, 300, 0, 10}, 1},
    {"ZoomDefaultsToIn", VIEW_PROFILE, {"view zoom"}, {100 / 1.1f, 300, 0, 10}, 1},
    {"ZoomOutBy", VIEW_PLAN, {"view zoom out by 2"}, {200, 300, 0, 10}, 1},
    {"ClipIn", VIEW_XSECT, {"view clip in"}, {100, 300 / 1.1f, 0, 10}, 1},
    {"ClipOutBy", VIEW_PLAN, {"view clip out by 3"}, {100, 900, 0, 10}, 1},
    {"FovNarrowZoomsPlan", VIEW_PLAN, {"camera fov narrow"}, {100 / 1.1f, 300, 0, 10}, 1},
    {"FovWidenLeavesPlan", VIEW_PLAN, {"camera fov widen"}, kDefault, 1},
    {"ZoomIgnoredInCaver", VIEW_CAVER, {"view zoom in", "view clip in"}, kDefault, 1},
    {"ZoomByZero", VIEW_PLAN, {"view zoom in by 0"}, kDefault, 1},
    {"ZoomByNegative", VIEW_PLAN, {"view zoom out by -2"}, kDefault, 1},
    {"ZoomByText", VIEW_PLAN, {"view clip in by abc"}, kDefault, 1},
    {"ZoomByNaN", VIEW_PLAN, {"view zoom in by nan"}, kDefault, 1},
    {"ZoomByInfinity", VIEW_PLAN, {"view zoom out by inf", "view clip in by 1e39"}, kDefault, 1},
    {"ZoomNeverReachesZero",
     VIEW_PLAN,
     {"view zoom in by 1e30", "view zoom in by 1e30"},
     {100 / 1e30f, 300, 0, 10},
     1},
    {"FogOnThenIn", VIEW_XSECT, {"view fog on", "view fog in"}, {100, 300, 9.5f, 10}, 1},
    {"FogSlightlyOut", VIEW_CAVER, {"view fog slightly out"}, {100, 300, 0.05f, 10}, 1},
    {"FogSetAloneIsOff", VIEW_CAVER, {"view fog on", "view fog set"}, kDefault, 1},
    {"FogSet", VIEW_NVMCAM, {"view fog set 25"}, {100, 300, 25, 10}, 1},
    {"FogOff", VIEW_PLAN, {"view fog on", "view fog off"}, kDefault, 1},
    {"FogInBy", VIEW_CAVER, {"view fog on", "view fog in by 3"}, {100, 300, 7, 10}, 1},
    {"FogSlightlyOutBy", VIEW_CAVER, {"view fog slightly out by 3"}, {100, 300, 0.3f, 10}, 1},
    {"FogInStopsAtNoFog", VIEW_CAVER, {"view fog set 0.3", "view fog in"}, kDefault, 1},
    {"FogSetNegativeIsNoFog", VIEW_PLAN, {"view fog set -5"}, kDefault, 1},
    {"FogStaysFinite", VIEW_PLAN, {"view fog set 3e38", "view fog out by 3e38"}, {100, 300, 3e38f, 10}, 1},
    {"FogIgnoredInFourview", VIEW_FOURVIEW, {"view fog on", "view fog set 3"}, kDefault, 1},
    {"FogIgnoredInCompare", VIEW_COMPARE, {"view fog on"}, kDefault, 1},
    {"RasterLarger", VIEW_CAVER, {"view set raster-size larger"}, {100, 300, 0, 14.1f}, 1},
    {"RasterSmaller", VIEW_NVMCAM, {"view set raster-size smaller"}, {100, 300, 0, 10 / 1.41f}, 1},
    {"RasterSizeGiven", VIEW_CAVER, {"view set raster-size 4"}, {100, 300, 0, 4}, 1},
    {"RasterSizeZeroRefused", VIEW_CAVER, {"view set raster-size 0"}, kDefault, 1},
    {"RasterIgnoredInCompare", VIEW_COMPARE, {"view set raster-size larger"}, kDefault, 1},
    {"RangeLargerInAnyMode", VIEW_FOURVIEW, {"view set raster-range larger"}, kDefault, 1.2f},
    {"RangeSmaller", VIEW_PLAN, {"view set raster-range smaller"}, kDefault, 1 / 1.2f},
    {"RangeGiven", VIEW_CAVER, {"view set raster-range 3"}, kDefault, 3},
    {"RangeStaysFinite",
     VIEW_CAVER,
     {"view set raster-range 3e38", "view set raster-range larger"},
     kDefault,
     3e38f},
    {"RangeNaNRefused", VIEW_CAVER, {"view set raster-range nan"}, kDefault, 1},
};

class ViewCommands : public Exec, public ::testing::WithParamInterface<ViewCase>
{
};

TEST_P(ViewCommands, LeaveViews)
{
    const ViewCase &k = GetParam();
    state.view.viewMode = k.mode;
    for (const char *l : k.lines)
        h->run(l);
    EXPECT_EQ(state.view.viewMode, k.mode);
    for (int v = 0; v < RK_VIEWS; v++) {
        // Modes from RK_VIEWS up have no entry of their own in views, so there the row's
        // expectation goes for every entry. In the other modes only the entry of that mode may
        // differ from the defaults.
        rk_view want = (v == k.mode || k.mode >= RK_VIEWS) ? k.expect : kDefault;
        SCOPED_TRACE("view " + std::to_string(v));
        // Zoom is compared as a ratio because one row expects 1e-28. An absolute tolerance would
        // accept 0 for it.
        EXPECT_NEAR(state.view.views[v].zoom / want.zoom, 1, 1e-5);
        EXPECT_NEAR(state.view.views[v].clip, want.clip, 1e-3);
        EXPECT_NEAR(state.view.views[v].fog, want.fog, 1e-5);
        EXPECT_NEAR(state.view.views[v].rasterSize, want.rasterSize, 1e-5);
    }
    EXPECT_NEAR(state.recon.rasterRange, k.rasterRange, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Table, ViewCommands, ::testing::ValuesIn(kViews),
                         [](const auto &info) { return std::string(info.param.name); });

// view scan-overlay: an opacity from 0 to 1, or a quarter more or less
// within that; anything else is refused and changes nothing.
TEST_F(Exec, ScanOverlayOpacity)
{
    // Steps are clamped while given values are refused. Two "more" make 0.25 and then 0.5, 0.9 and
    // "more" would be 1.15 and stops at 1, and 0.2 and "less" stops at 0. A given 1.5 is an error
    // and the 0.5 before it stays. Without a word the command tells the present value.
    struct Case {
        std::vector<const char *> lines;
        float opacity;
        const char *out;
    } cases[] = {
        {{"view scan-overlay 0.5"}, 0.5f, ""},
        {{"view scan-overlay 1", "view scan-overlay 0"}, 0, ""},
        {{"view scan-overlay more", "view scan-overlay more"}, 0.5f, ""},
        {{"view scan-overlay 0.9", "view scan-overlay more"}, 1, ""},
        {{"view scan-overlay 0.2", "view scan-overlay less"}, 0, ""},
        {{"view scan-overlay 0.5", "view scan-overlay 1.5"}, 0.5f, "Opacity must be from 0 to 1\r\n"},
        {{"view scan-overlay -0.1"}, 0, "Opacity must be from 0 to 1\r\n"},
        {{"view scan-overlay nan"}, 0, "Invalid number 'nan'\r\n"},
        {{"view scan-overlay 0.75", "view scan-overlay"}, 0.75f, "Scan overlay 0.75\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines.back());
        // The cases share one state and one harness, so both the opacity and the gathered output
        // have to be put back before each case.
        state.view.scanOverlay = 0;
        h->out.clear();
        for (const char *l : c.lines) h->run(l);
        EXPECT_FLOAT_EQ(state.view.scanOverlay, c.opacity);
        EXPECT_EQ(h->out, c.out);
    }
}

TEST_F(Exec, ViewSwitchSetsEveryMode)
{
    // A name's place in this array is the mode number expected for it, so the order must follow
    // the mode constants. Each pass asks for another mode than the pass before, so a switch that
    // did nothing would show.
    const char *names[] = {"plan", "profile", "xsect", "caver", "nvmcam", "fourview", "compare"};
    for (int mode = 6; mode >= 0; mode--) {
        h->run(std::string("view switch ") + names[mode]);
        EXPECT_EQ(state.view.viewMode, mode) << names[mode];
    }
}

// --- light ---

struct LightCase {
    const char *name;
    std::vector<const char *> lines;
    float q, l, c, raise, offset;
    const char *err; // standard error output
};

void PrintTo(const LightCase &c, std::ostream *os) { *os << c.name; }

// The three terms start at 1, raise and offset at 0. "set" replaces a term and "brighten"
// multiplies it, so linear 2 brightened by 3 gives 6. Every accepted command here prints all three
// terms, even raise and offset, which change none of them. A missing or refused number changes
// nothing and prints nothing.
const LightCase kLight[] = {
    {"Raise", {"light raise 2"}, 1, 1, 1, 2, 0, "light now q 1.000000 l 1.000000 c 1.000000\n"},
    {"Offset", {"light offset -1.5"}, 1, 1, 1, 0, -1.5f, "light now q 1.000000 l 1.000000 c 1.000000\n"},
    {"SetQuadratic",
     {"light set quadratic 0.5"},
     0.5f,
     1,
     1,
     0,
     0,
     "light now q 0.500000 l 1.000000 c 1.000000\n"},
    {"BrightenLinear",
     {"light set linear 2", "light brighten linear 3"},
     1,
     6,
     1,
     0,
     0,
     "light now q 1.000000 l 2.000000 c 1.000000\nlight now q 1.000000 l 6.000000 c 1.000000\n"},
    {"SetConstant",
     {"light set constant 0.25"},
     1,
     1,
     0.25f,
     0,
     0,
     "light now q 1.000000 l 1.000000 c 0.250000\n"},
    {"SetWithoutUnits", {"light set quadratic"}, 1, 1, 1, 0, 0, ""},
    {"NaNRefused", {"light brighten constant nan"}, 1, 1, 1, 0, 0, ""},
};

class LightCommands : public Exec, public ::testing::WithParamInterface<LightCase>
{
};

TEST_P(LightCommands, LeaveLightAndPrintIt)
{
    const LightCase &k = GetParam();
    state.verbosity = 1;  // the lamp's terms are a trace of -v
    ::testing::internal::CaptureStderr();
    for (const char *l : k.lines)
        h->run(l);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, k.err);
    EXPECT_FLOAT_EQ(state.light.lightQuadratic, k.q);
    EXPECT_FLOAT_EQ(state.light.lightLinear, k.l);
    EXPECT_FLOAT_EQ(state.light.lightConstant, k.c);
    EXPECT_FLOAT_EQ(state.light.lightRaise, k.raise);
    EXPECT_FLOAT_EQ(state.light.lightOffset, k.offset);
}

INSTANTIATE_TEST_SUITE_P(Table, LightCommands, ::testing::ValuesIn(kLight),
                         [](const auto &info) { return std::string(info.param.name); });

// The advance takes the camera from x 1 to 1.5, while the dropped light must still be at 1.
TEST_F(Exec, LightDropStaysAndDragFollows)
{
    run({"camera set 1 2 3", "light drop", "camera advance"});
    EXPECT_EQ(state.light.lightDropped, 1);
    EXPECT_FLOAT_EQ(state.light.lightPos[0], 1);
    EXPECT_FLOAT_EQ(state.light.lightPos[1], 2);
    EXPECT_FLOAT_EQ(state.light.lightPos[2], 3);
    h->run("light drag");
    EXPECT_EQ(state.light.lightDropped, 0);
}

TEST_F(Exec, LightEnableAndDisable)
{
    h->run("light enable");
    // Whether the light is on is kept with the graphics state, apart from the lamp's own values in
    // state.light.
    EXPECT_EQ(state.gfx.lightOn, 1);
    h->run("light disable");
    EXPECT_EQ(state.gfx.lightOn, 0);
}

// --- flags ---

struct FlagCase {
    const char *name;
    uint8_t before;
    std::vector<const char *> lines;
    uint8_t after;
};

void PrintTo(const FlagCase &c, std::ostream *os) { *os << c.name; }

// fix-lmb is 0x01, log-all 0x02 and keep-moving 0x04. The words of one command are gathered into a
// mask that is applied once, which is why keep-moving named twice still toggles to 0x04 and not
// back to 0. The higher bits have no word here and must survive: 0x18 toggled with 0x05 gives
// 0x1d.
const FlagCase kFlags[] = {
    {"SetSeveral", 0, {"flag set fix-lmb keep-moving"}, 0x05},
    {"Toggle", 0, {"flag toggle log-all"}, 0x02},
    {"ToggleTwice", 0, {"flag toggle log-all", "flag toggle log-all"}, 0},
    {"ClearOne", 0x07, {"flag clear fix-lmb"}, 0x06},
    {"ClearWithoutWord", 0x07, {"flag clear"}, 0x07},
    {"RepeatedWordCountsOnce", 0, {"flag toggle keep-moving keep-moving"}, 0x04},
    {"InternalBitsStay", 0x18, {"flag toggle fix-lmb keep-moving", "flag clear log-all"}, 0x1d},
};

class FlagCommands : public Exec, public ::testing::WithParamInterface<FlagCase>
{
};

TEST_P(FlagCommands, LeaveBits)
{
    const FlagCase &k = GetParam();
    state.miscFlags = k.before;
    for (const char *l : k.lines)
        h->run(l);
    EXPECT_EQ(state.miscFlags, k.after);
}

INSTANTIATE_TEST_SUITE_P(Table, FlagCommands, ::testing::ValuesIn(kFlags),
                         [](const auto &info) { return std::string(info.param.name); });

// --- bindings ---

TEST_F(Exec, KeyBindingsFillTheirSlots)
{
    // A single character stands for its own code, so 5 is slot 53, while 0x05 is the number 5.
    // Numbers are cut to eight bits: 300 lands in slot 44 and -1 in 255. A bind without a command
    // stores "camera advance", even right after a bind of something else.
    run({"bind press a camera advance", "bind press 5 camera log", "bind press 0x05 camera retreat",
         "bind press 32", "bind press 300 view zoom in", "bind hold w camera advance",
         "bind release w camera advance", "bind press -1 camera up"});
    rk_keymap *root = state.keys.rootKeymap;
    // The first bind creates the root keymap. With no other keymap named, the list holds just that
    // one.
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(state.keys.keymaps, root);
    EXPECT_EQ(root->next, nullptr);
    EXPECT_STREQ(root->actions[97], "camera advance\r");
    EXPECT_STREQ(root->actions[53], "camera log\r");
    EXPECT_STREQ(root->actions[5], "camera retreat\r");
    EXPECT_STREQ(root->actions[32], "camera advance\r");
    EXPECT_STREQ(root->actions[44], "view zoom in\r");
    // The actions lie in three blocks of 256: press from 0, hold from 256 and release from 512.
    // The code of w is 119, so one key can have a different action in each block.
    EXPECT_STREQ(root->actions[256 + 119], "camera advance\r");
    EXPECT_STREQ(root->actions[512 + 119], "camera advance\r");
    EXPECT_STREQ(root->actions[255], "camera up\r");
    EXPECT_EQ(h->out, "");
}

TEST_F(Exec, KeymapBindCreatesWithoutActivating)
{
    run({"bind press 32 flag toggle fix-lmb", "keymap fly bind press 32 camera up"});
    // The first line made the root keymap and the second made fly, yet fly heads the list: a new
    // keymap goes in at the front.
    rk_keymap *fly = state.keys.keymaps;
    ASSERT_NE(fly, nullptr);
    EXPECT_STREQ(fly->name, "fly");
    EXPECT_STREQ(fly->actions[32], "camera up\r");
    // No active keymap means that keys are looked up in root, so the fly binding for the same key
    // has no effect yet.
    EXPECT_EQ(state.keys.activeKeymap, nullptr);
    EXPECT_STREQ(cl_key_binding(&state, 32, KEY_PRESS), "flag toggle fix-lmb\r");
    h->run("keymap activate fly");
    EXPECT_EQ(state.keys.activeKeymap, fly);
    EXPECT_STREQ(cl_key_binding(&state, 32, KEY_PRESS), "camera up\r");
    h->run("keymap activate nosuch");
    EXPECT_EQ(state.keys.activeKeymap, fly);
    EXPECT_EQ(state.keys.keymaps, fly) << "activation creates no keymap";
    // Without a name the command goes back to root. The active keymap then points to root and is
    // not null as it was at the start.
    h->run("keymap activate");
    EXPECT_EQ(state.keys.activeKeymap, state.keys.rootKeymap);
}

TEST_F(Exec, KeymapAloneOrDescriptionCreatesNothing)
{
    // Naming, describing or activating a keymap that does not exist leaves the list empty, and not
    // even root is made.
    run({"keymap fly", "keymap fly description", "keymap activate fly", "light drag"});
    EXPECT_EQ(state.keys.keymaps, nullptr);
    EXPECT_EQ(state.keys.activeKeymap, nullptr);
}

TEST_F(Exec, DragBindingPrintsAndStores)
{
    // Verbosity has to be raised before the binds run, as the trace is written while a bind is
    // carried out.
    state.verbosity = 1;  // the slots a binding fills are a trace of -v
    ::testing::internal::CaptureStdout();
    run({"bind drag shift right y-axis 0.5 camera-height", "bind drag left x-axis -0.01 camera-yaw",
         "keymap fly bind drag shift shift left y-axis 2x mark-points", "bind drag right x-axis none none"});
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "bind btn = 4 ax = 1 act = 5\nbind btn = 1 ax = 0 act = 2\nbind btn = 3 ax = 1 act = 8\n"
                   "bind btn = 2 ax = 0 act = 0\n");
    // A slot is twice the button plus the axis. Left is 1 and right is 2, shift adds 2, x is axis
    // 0 and y is axis 1. Shift right on y is therefore 4 * 2 + 1 = 9 and plain left on x is 2.
    // Shift given twice counts once: shift shift left is button 3, so y falls in slot 7. A factor
    // without a number, such as none, is stored as 0.
    rk_keymap *root = state.keys.rootKeymap, *fly = findmap(&state, "fly");
    EXPECT_EQ(root->axisAction[9], CMDV_DRAG_CAMERA_HEIGHT);
    EXPECT_FLOAT_EQ(root->axisFactor[9], 0.5f);
    EXPECT_EQ(root->axisAction[2], CMDV_DRAG_CAMERA_YAW);
    EXPECT_FLOAT_EQ(root->axisFactor[2], -0.01f);
    EXPECT_EQ(fly->axisAction[7], CMDV_DRAG_MARK_POINTS);
    EXPECT_FLOAT_EQ(fly->axisFactor[7], 2.0f) << "leading numeric part";
    EXPECT_EQ(root->axisAction[4], CMDV_DRAG_NONE);
    EXPECT_FLOAT_EQ(root->axisFactor[4], 0.0f);
    EXPECT_EQ(h->out, "");
}

// Without -v the program's own binding and lamp commands (orkal.ini, -c
// files, keys) write nothing: a start-up says only what went wrong.
TEST_F(Exec, BindingAndLightTracesNeedVerbose)
{
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    run({"bind drag left x-axis 0.01 camera-yaw", "light set linear 0.02", "light raise 1"});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(h->out, "");
    // Shows that the commands did take effect, so the silence above is not that of a refused line.
    EXPECT_FLOAT_EQ(state.light.lightLinear, 0.02f);
}

TEST_F(Exec, DragFactorThatIsNotFiniteIsRefused)
{
    state.verbosity = 1;
    ::testing::internal::CaptureStdout();
    // Both lines aim at slot 2. The refused one must leave the action and the factor of the first
    // in place and print no trace of its own.
    run({"bind drag left x-axis 0.01 camera-yaw", "bind drag left x-axis -inf camera-pitch"});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "bind btn = 1 ax = 0 act = 2\n");
    EXPECT_EQ(h->out, "Invalid number '-inf'\r\n");
    EXPECT_EQ(state.keys.rootKeymap->axisAction[2], CMDV_DRAG_CAMERA_YAW);
    EXPECT_FLOAT_EQ(state.keys.rootKeymap->axisFactor[2], 0.01f);
}

// --- files and exit ---

TEST_F(Exec, ExecRunsNestedFilesInOrder)
{
    TempDir d;
    std::string inner = d.write("inner.cmd", "camera look right\n");
    std::string outer = d.write("outer.cmd", "exec " + inner + "\ncamera advance\n");
    h->run("exec " + outer);
    EXPECT_NEAR(deg(state.cam.yaw), 2, 1e-4);
    // The inner file turns the camera by 2 degrees before the outer one advances 0.5, which gives
    // x of about 0.4997 and z of about 0.0175. Had the advance run first, x would be 0.5 and z 0.
    EXPECT_NEAR(state.cam.x, 0.5 * cos(2 * kPi / 180), 1e-5) << "the outer file goes on after the inner one";
    EXPECT_NEAR(state.cam.z, 0.5 * sin(2 * kPi / 180), 1e-5);
    EXPECT_EQ(h->out, "");
}

TEST_F(Exec, ExecOfMissingFileEndsWithoutRedraw)
{
    EXPECT_FALSE(redraws("exec no-such-file.cmd"));
    EXPECT_EQ(h->out, "Cannot open 'no-such-file.cmd'\r\n");
}

TEST_F(Exec, ExecStopsAtNestingLimit)
{
    TempDir d;
    // The path is needed before the file exists, because the file's own text names it.
    std::string self = d.path("self.cmd");
    d.write("self.cmd", "exec " + self + "\ncamera advance\n");
    h->run("exec " + self);
    EXPECT_EQ(h->out, self + ":1: Cannot execute '" + self + "': command files nested more than 16 deep\r\n");
    // Sixteen levels open the file and the next one is refused. As the refusal does not stop the
    // level that asked, each of the 16 goes on to its advance of 0.5, which makes 8.
    EXPECT_NEAR(state.cam.x, 16 * 0.5, 1e-4) << "every level goes on after the refused one";
    h->out.clear();
    // The second run adds another 8 to reach 16. If the depth were not counted back on the way
    // out, this exec would be refused at once and x would stay at 8.
    h->run("exec " + self);
    EXPECT_NEAR(state.cam.x, 32 * 0.5, 1e-4) << "the depth is back to 0 afterwards";
}

TEST_F(Exec, ExitLeavesContextThenClosesRemoteConnection)
{
    // A zeroed connection with no socket is enough, since exit only sets closeRequested and leaves
    // the closing itself to others. The first exit leaves the context without touching the
    // request, and the second, with no context left, makes it.
    serv_conn sc{};
    h->conn.conn = &sc;
    cli_enter_context(h->conn.cli);
    EXPECT_FALSE(redraws("exit"));
    EXPECT_EQ(h->conn.cli->ctx_pos, 0u);
    EXPECT_EQ(sc.closeRequested, 0);
    EXPECT_FALSE(redraws("exit"));
    EXPECT_NE(sc.closeRequested, 0);
    // The harness lives on until TearDown, but sc ends with this function, so the pointer must be
    // cleared here or it would dangle.
    h->conn.conn = nullptr;
}

TEST_F(Exec, ExitOfLocalInterpreterDoesNothing)
{
    EXPECT_FALSE(redraws("exit"));
    EXPECT_EQ(h->out, "");
}

// --- outcomes and handler order ---

struct RedrawCase {
    const char *line;
    bool redraws;
};

void PrintTo(const RedrawCase &c, std::ostream *os) { *os << c.line; }

// Lines that the parser rejects draw nothing, such as "ex", which could begin both exit and exec.
// A blank line does draw, as does a command that only changes bindings. The commands that end
// early are camera log, exit and an exec that cannot open its file.
const RedrawCase kRedraws[] = {
    {"camera advance", true},
    {"camera log", false},
    {"camera set 1 2 3", true},
    {"view zoom in", true},
    {"view switch plan", true},
    {"flag set keep-moving", true},
    {"bind press a camera log", true},
    {"keymap activate", true},
    {"light raise 1", true},
    {"   ", true},
    {"exit", false},
    {"exec /no/such/file", false},
    {"camera advance now", false},
    {"ex", false},
};

class Outcomes : public Exec, public ::testing::WithParamInterface<RedrawCase>
{
};

TEST_P(Outcomes, RedrawUnlessTheCommandEnds)
{
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(redraws(GetParam().line), GetParam().redraws) << GetParam().line;
    ::testing::internal::GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P(Table, Outcomes, ::testing::ValuesIn(kRedraws), [](const auto &info) {
    // The lines hold spaces and slashes, which test names may not, so every such character becomes
    // an underscore. The text is cut at 40 characters and the index keeps the names unique. The
    // cast matters because isalnum is undefined for negative values.
    std::string name;
    for (const char *c = info.param.line; *c && name.size() < 40; c++)
        name += std::isalnum((unsigned char)*c) ? *c : '_';
    return name + "_" + std::to_string(info.index);
});

// "show matching" continues with the root list, so one line can carry a model
// command and then another command: the executor's order decides.
TEST_F(Exec, HandlersRunInTheirOrder)
{
    // No model 9 is loaded, so the model handler gives itself away by its error. An empty answer
    // means that the command ended before that handler, and the error followed by another message
    // means that the other handler came later.
    const std::string prefix = "model 9 nvm camera current show matching ";
    h->run(prefix + "exit");
    EXPECT_EQ(h->out, "") << "exit ends the command before the model handler";
    h->run(prefix + "camera log");
    EXPECT_EQ(h->out, "") << "camera log ends the command before the model handler";
    h->run(prefix + "exec /no/such/file");
    EXPECT_EQ(h->out, "Model 9 not loaded\r\nCannot open '/no/such/file'\r\n");
    h->out.clear();
    h->run(prefix + "flag set keep-moving");
    EXPECT_EQ(h->out, "Model 9 not loaded\r\n");
    EXPECT_EQ(state.miscFlags, FLAG_KEEP_MOVING) << "flags run after the model handler goes on";
}

TEST_F(Exec, EveryCommandCountsInTheSequence)
{
    // The count is taken relative to its value before. The four lines are one that draws, one that
    // ends early, an exit and one that does not parse, and each must add exactly one.
    uint32_t before = state.sources.outputSeq;
    run({"camera advance", "camera log", "exit", "nonsense words"});
    EXPECT_EQ(state.sources.outputSeq, before + 4);
}

// --- the status line ---

// Errors and notices of commands land on the status line, one line each.
TEST_F(Exec, StatusLineTellsTheLastErrorOrNotice)
{
    TempDir d;
    // The cases run in order on one state: the save and the undelete need the model that the third
    // case loads. The file tri.off is written while this array is built, before any line runs.
    // error is 1 for failures and 0 for notices.
    struct {
        std::string line;
        int error;
        std::string text;
    } cases[] = {
        {"veiw switch plan", 1, "Unambigious command! \"veiw\" not understood; did you mean view?"},
        {"model 0 load " + d.path("gone.off"), 1,
         "Cannot load model '" + d.path("gone.off") + "': Cannot open file: " + d.path("gone.off") +
             ": No such file or directory"},
        {"model 0 load " + d.write("tri.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"), 0,
         "Loaded " + d.path("tri.off") + " into model 0: 3 vertices, 1 faces"},
        {"model 0 save " + d.path("out.off"), 0, "Saved 3 vertices and 1 triangles to " + d.path("out.off")},
        {"model 0 selection undelete-all", 0, "Model 0: 0 deleted points back"},
        {"model 4 display points", 1, "Model 4 not loaded"},
    };
    for (const auto &k : cases) {
        h->run(k.line);
        EXPECT_EQ(std::string(state.message.text), k.text) << k.line;
        EXPECT_EQ(state.message.error, k.error) << k.line;
    }
}

// A message stays for its seconds from the first frame that shows it; an
// error stays while no model is loaded, as it says why the window is empty.
TEST_F(Exec, StatusLineTimesFromTheFirstFrameThatShowsIt)
{
    EXPECT_EQ(orkal_message_line(&state, 50.0), nullptr) << "no message yet";
    // The line break inside the message becomes ": " and the one at its end is dropped, so the
    // text fits on one line.
    orkal_message(&state, 1, "Cannot load model: x\r\nsecond line\n");
    EXPECT_STREQ(state.message.text, "Cannot load model: x: second line");
    const double start = 100.0;  // the window opened long after the message was made
    // This call starts the clock. The times below count from 100 and not from when the message was
    // made.
    EXPECT_STREQ(orkal_message_line(&state, start), "Cannot load model: x: second line");
    EXPECT_NE(orkal_message_line(&state, start + ORKAL_MESSAGE_SECONDS - 0.1), nullptr);
    EXPECT_NE(orkal_message_line(&state, start + 1000), nullptr) << "no model: the error stays";
    // With a model loaded the same error ages like any other message and is gone once its seconds
    // are over.
    state.modelsLoaded = 1;
    EXPECT_EQ(orkal_message_line(&state, start + ORKAL_MESSAGE_SECONDS + 0.1), nullptr);
    // Set by hand in place of a drawn frame, so that the expiry check has a message on screen to
    // take away.
    state.message.drawn = 1;
    EXPECT_TRUE(orkal_message_expired(&state, start + ORKAL_MESSAGE_SECONDS + 0.1)) << "the timer redraws once";
    // No model again, so the check below shows that staying on is for errors only: the notice goes
    // in spite of it.
    state.modelsLoaded = 0;

    orkal_message(&state, 0, "Saved picture a.png");
    // The notice is first asked for at 2100, so its time runs from there and not from the earlier
    // message's 100.
    EXPECT_NE(orkal_message_line(&state, start + 2000), nullptr) << "a new message starts afresh";
    EXPECT_EQ(orkal_message_line(&state, start + 2000 + ORKAL_MESSAGE_SECONDS + 0.1), nullptr)
        << "a notice goes even with no model";
}

// --- the shipped keymap ---

TEST_F(Exec, DefaultKeymapLoadsWithOnlyCommentsRejected)
{
    std::string text = read_file(std::string(ORKAL_SOURCE_DIR) + "/examples/orkal.ini");
    ASSERT_FALSE(text.empty());
    size_t comments = 0;
    for (size_t p = 0; p < text.size(); p = text.find('\n', p) + 1) {
        if (text[p] == '#') comments++;
        // After the last line break find gives npos, and adding 1 in the loop would wrap p to 0
        // and start over. This ends the count instead.
        if (text.find('\n', p) == std::string::npos) break;
    }
    h->conn.cli->quiet = 0; // let parse errors show
    ::testing::internal::CaptureStdout();
    std::string line;
    // Runs the file line by line as if typed. A line runs only when its line break is reached, so
    // the file must end with one for its last line to count.
    for (char ch : text) {
        if (ch != '\n') {
            line += ch;
            continue;
        }
        h->run(line);
        line.clear();
    }
    ::testing::internal::GetCapturedStdout();
    size_t rejected = 0;
    // The interpreter has no comment syntax here, so a line starting with # is rejected with this
    // message. As many rejections as comment lines means that no real line of the keymap failed to
    // parse. The search text must match the message letter for letter.
    for (size_t p = h->out.find("Unambigious command!"); p != std::string::npos;
         p = h->out.find("Unambigious command!", p + 1))
        rejected++;
    EXPECT_EQ(rejected, comments);

    EXPECT_FLOAT_EQ(state.walkStep, 0.05f);
    EXPECT_NEAR(deg(state.rotateStep), 0.5, 1e-5);
    // Upper and lower case are separate slots, which lets W hold a slower move than w.
    EXPECT_STREQ(cl_key_binding(&state, 'w', KEY_HOLD), "camera advance\r");
    EXPECT_STREQ(cl_key_binding(&state, 'W', KEY_HOLD), "camera slightly advance\r");
    EXPECT_STREQ(cl_key_binding(&state, ' ', KEY_PRESS), "flag toggle fix-lmb\r");
    EXPECT_STREQ(cl_key_binding(&state, 127, KEY_PRESS), "model all selection delete\r");
    EXPECT_STREQ(cl_key_binding(&state, '(', KEY_PRESS), "view scan-overlay less\r");
    EXPECT_STREQ(cl_key_binding(&state, ')', KEY_PRESS), "view scan-overlay more\r");
    EXPECT_EQ(state.keys.activeKeymap, nullptr);
    const rk_keymap *root = state.keys.rootKeymap;
    ASSERT_NE(root, nullptr);
    // The slots follow the button and axis rule: 2 is left on x, 4 is right on x and 7 is shift
    // left on y.
    EXPECT_EQ(root->axisAction[2], CMDV_DRAG_CAMERA_YAW);
    EXPECT_EQ(root->axisAction[4], CMDV_DRAG_CAMERA_OFFSET);
    EXPECT_EQ(root->axisAction[7], CMDV_DRAG_CAMERA_HEIGHT);
    h->run("keymap activate edit");
    // cl_axis_keymap gives the keymap that serves a button and axis, not the action. The index
    // after it has to be twice the button plus the axis for the same pair, so (3, 0) goes with 6
    // and (4, 0) with 8.
    EXPECT_EQ(cl_axis_keymap(&state, 1, 0)->axisAction[2], CMDV_DRAG_SELECT_BOX);
    EXPECT_EQ(cl_axis_keymap(&state, 1, 1)->axisAction[3], CMDV_DRAG_SELECT_BOX) << "both axes hold the camera";
    EXPECT_EQ(cl_axis_keymap(&state, 3, 0)->axisAction[6], CMDV_DRAG_SELECT_LASSO);
    EXPECT_EQ(cl_axis_keymap(&state, 2, 0)->axisAction[4], CMDV_DRAG_MEASURE);
    EXPECT_EQ(cl_axis_keymap(&state, 4, 0)->axisAction[8], CMDV_DRAG_MARK_POINTS);
    // A factor of 0 makes the drag on this axis move nothing.
    EXPECT_FLOAT_EQ(cl_axis_keymap(&state, 2, 1)->axisFactor[5], 0.0f) << "the edit keymap holds the camera";
    EXPECT_STREQ(cl_key_binding(&state, 'i', KEY_PRESS), "keymap activate root\r");
    // The edit keymap is still active here, and walking with w must go on working in it.
    EXPECT_STREQ(cl_key_binding(&state, 'w', KEY_HOLD), "camera advance\r");
    EXPECT_STREQ(cl_key_binding(&state, 26, KEY_PRESS), "model 0 undo\r") << "Ctrl-Z";
    EXPECT_STREQ(cl_key_binding(&state, 25, KEY_PRESS), "model 0 redo\r") << "Ctrl-Y";
}

} // namespace
