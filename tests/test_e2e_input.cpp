// End to end: the real program in a real window under Xvfb, driven with
// xdotool (XTEST key and pointer events), checked through the camera log and
// the lines the bindings print. Every step waits for its effect with a
// generous timeout.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <png.h>

#include <chrono>
#include <cstring>

#include "support.h"
#include "view/render.h"

namespace
{

const char *kXdotool = "/usr/bin/xdotool";

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

struct Pose {
    float x = NAN, y = NAN, z = NAN, yaw = NAN, pitch = NAN;
};

// The camera as the last line of the log gives it.
Pose last_pose(const std::string &log)
{
    Pose p;
    std::vector<std::string> l = lines_of(log);
    if (!l.empty()) sscanf(l.back().c_str(), "camera set %f %f %f %f %f", &p.x, &p.y, &p.z, &p.yaw, &p.pitch);
    return p;
}

// The program with its camera log in cam.log.
class Orkal : public WindowedProgram
{
  public:
    using WindowedProgram::WindowedProgram;
    std::string log() const { return read_file(dir_.path("cam.log")); }
};

// The keyboard focus and the pointer are shared by everything on the display,
// and every window of the program has the same title: these tests take turns
// with every test that starts the program (CTest may run them at once).
class EndToEnd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY: run the tests through scripts/test";
        if (access(kXdotool, X_OK) != 0) GTEST_SKIP() << "xdotool is missing";
        lock_ = std::make_unique<WindowLock>();
    }
    void TearDown() override { lock_.reset(); }
    std::unique_ptr<WindowLock> lock_;
};

TEST_F(EndToEnd, KeysPressHoldAndRelease)
{
    TempDir d;
    d.write("orkal.ini", "flag set log-all\n"
                         "bind press w camera up\n"
                         "bind hold w camera advance\n"
                         "bind release w camera down\n"
                         "bind press l camera log\n");
    Orkal o(d, {"-v", "-l", "cam.log"});
    std::string win = o.window();
    ASSERT_FALSE(win.empty()) << o.err();

    xdo({"keydown", "w"});
    EXPECT_TRUE(wait_for([&] { return o.err().find("key = 119 miscFlags = 02\n") != std::string::npos; }))
        << o.err();
    EXPECT_TRUE(wait_for([&] { return last_pose(o.log()).x >= 2.0f; })) << o.log();
    xdo({"keyup", "w"});
    EXPECT_TRUE(wait_for([&] { return last_pose(o.log()).y == 0.0f; })) << o.log();

    // Press first, then the advances, one frame per tick (several steps when
    // ticks came late), then the release: nothing else.
    std::vector<std::string> l = lines_of(o.log());
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[0], "camera set 0.000000 0.500000 0.000000 0.0 0.0");
    double x = 0;
    for (size_t i = 1; i + 1 < l.size(); i++) {
        Pose p = last_pose(l[i] + "\n");
        EXPECT_GT(p.x, x) << l[i];
        EXPECT_FLOAT_EQ(p.x / 0.5f, std::round(p.x / 0.5f)) << "whole steps: " << l[i];
        EXPECT_FLOAT_EQ(p.y, 0.5f) << l[i];
        x = p.x;
    }
    const std::string last = l.back();
    EXPECT_FLOAT_EQ(last_pose(last + "\n").y, 0.0f) << last;
    EXPECT_GE(last_pose(last + "\n").x, (float)x) << "the steps owed at the release";

    // The log command writes the pose once more although it has not changed.
    xdo({"key", "l"});
    EXPECT_TRUE(wait_for([&] { return lines_of(o.log()).size() == l.size() + 1; })) << o.log();
    EXPECT_EQ(lines_of(o.log()).back(), last);
    EXPECT_NE(o.err().find("key = 108 miscFlags = 02\n"), std::string::npos);
}

TEST_F(EndToEnd, DragsTurnAndLiftAndFixLmbWarpsThePointerBack)
{
    TempDir d;
    d.write("orkal.ini", "flag set log-all\n"
                         "bind drag left x-axis 0.01 camera-yaw\n"
                         "bind drag right y-axis -0.1 camera-height\n"
                         "bind press 32 flag toggle fix-lmb\n");
    Orkal o(d, {"-v", "-l", "cam.log"});
    std::string win = o.window();
    ASSERT_FALSE(win.empty()) << o.err();
    EXPECT_TRUE(wait_for([&] {
        return o.out().find("bind btn = 1 ax = 0 act = 2\nbind btn = 2 ax = 1 act = 5\n") !=
               std::string::npos;
    })) << o.out();

    // Left drag 100 pixels to the right: 1 radian of yaw, whatever the ticks.
    xdo({"mousemove", "--window", win, "320", "240"});
    xdo({"mousedown", "1"});
    for (int i = 0; i < 5; i++)
        xdo({"mousemove_relative", "--sync", "20", "0"});
    xdo({"mouseup", "1"});
    EXPECT_TRUE(wait_for([&] { return std::fabs(last_pose(o.log()).yaw - 57.3f) < 0.05f; })) << o.log();

    // Right drag 50 pixels up lifts by 5.
    xdo({"mousedown", "3"});
    xdo({"mousemove_relative", "--sync", "--", "0", "-50"});
    xdo({"mouseup", "3"});
    EXPECT_TRUE(wait_for([&] { return last_pose(o.log()).y == 5.0f; })) << o.log();

    // Capture mode: no button held, the pointer leaves the middle of the
    // window and is put back at the centre; the jump back turns nothing.
    xdo({"mousemove", "--window", win, "320", "240"});
    xdo({"key", "space"});
    EXPECT_TRUE(wait_for([&] { return o.err().find("key = 32 miscFlags = 02\n") != std::string::npos; }))
        << o.err();
    xdo({"mousemove", "--window", win, "600", "50"});
    EXPECT_TRUE(wait_for_x([&] { return Orkal::pointer_at(win, 320, 240); })) << xdo({"getmouselocation"});
    EXPECT_TRUE(wait_for([&] { return std::fabs(last_pose(o.log()).yaw - 217.7f) < 0.05f; })) << o.log();
    size_t n = lines_of(o.log()).size();
    xdo({"key", "space"});
    EXPECT_TRUE(wait_for([&] { return o.err().find("key = 32 miscFlags = 03\n") != std::string::npos; }))
        << o.err();
    EXPECT_EQ(lines_of(o.log()).size(), n) << "the warp's own motion moved the camera: " << o.log();

    // Without capture the pointer stays where it is put.
    xdo({"mousemove", "--window", win, "600", "50"});
    EXPECT_TRUE(wait_for_x([&] { return Orkal::pointer_at(win, 600, 50); }));
}

TEST_F(EndToEnd, CrossSectionMarksAndMeasures)
{
    TempDir d;
    // Seen from the camera at the origin looking along +X, three points lie
    // within 10 of the eye: at 2, about 5.8 and 8; two lie farther.
    d.write("m.off", "OFF\n5 0 0\n2 0 0\n5 3 0\n8 0 0\n30 0 0\n2 20 0\n");
    d.write("orkal.ini", "camera set 0 0 0 0 0\n"
                         "bind press x view switch xsect\n"
                         "bind drag left x-axis 1 mark-points\n"
                         "bind drag right x-axis 1 measure\n");
    Orkal o(d, {"-v", "-l", "cam.log", "m.off"});
    std::string win = o.window();
    ASSERT_FALSE(win.empty()) << o.err();

    xdo({"key", "x"});
    EXPECT_TRUE(wait_for([&] { return o.err().find("key = 120 miscFlags = 00\n") != std::string::npos; }));
    xdo({"mousemove", "--window", win, "320", "240"});
    xdo({"mousedown", "1"});
    xdo({"mousemove_relative", "--sync", "32", "0"});  // 10 m at 0.3125 m a pixel
    xdo({"mouseup", "1"});
    EXPECT_TRUE(wait_for([&] {
        std::string e = o.err();
        return e.find("well 0.00 0.00\n x = 0.00, y= 0.00, r= 10.00\nMarked: 3\n") != std::string::npos;
    })) << o.err();

    size_t wells = count_of(o.err(), "well "), marks = count_of(o.err(), "Marked: ");
    xdo({"mousemove", "--window", win, "420", "140"});
    xdo({"mousedown", "3"});
    xdo({"mousemove_relative", "--sync", "--", "-20", "-40"});
    xdo({"mouseup", "3"});
    EXPECT_TRUE(wait_for([&] {
        return o.err().find("well 100.00 100.00\n x = 31.25, y= 31.25, r= 13.98\n") != std::string::npos;
    })) << o.err();
    EXPECT_EQ(count_of(o.err(), "Marked: "), marks) << "measuring marks nothing";
    EXPECT_GT(count_of(o.err(), "well "), wells);
}


// With the shipped keymap, a start-up, a key and a drag write nothing on
// either stream at level 0; at -v they tell the bindings, the lamp's terms,
// the window's size and the key.
TEST_F(EndToEnd, StartUpKeysAndDragsAreQuietUnlessVerbose)
{
    for (bool verbose : {false, true}) {
        TempDir d;
        d.write("m.off", "OFF\n3 0 0\n0 0 0\n1 0 0\n0 0 1\n");
        d.write("orkal.ini", read_file(std::string(ORKAL_SOURCE_DIR) + "/examples/orkal.ini"));
        d.write("log.cmd", "flag set log-all\n");
        std::vector<std::string> args = {"-l", "cam.log", "-c", "log.cmd", "m.off"};
        if (verbose) args.insert(args.begin(), "-v");
        Orkal o(d, args);
        std::string win = o.window();
        ASSERT_FALSE(win.empty()) << o.err();
        xdo({"keydown", "w"});
        EXPECT_TRUE(wait_for([&] { return lines_of(o.log()).size() >= 2; })) << o.log();
        xdo({"keyup", "w"});
        size_t logged = lines_of(o.log()).size();
        xdo({"mousemove", "--window", win, "320", "240"});
        xdo({"mousedown", "1"});
        xdo({"mousemove_relative", "--sync", "40", "0"});
        xdo({"mouseup", "1"});
        EXPECT_TRUE(wait_for([&] { return lines_of(o.log()).size() > logged; })) << "the drag turned: " << o.log();
        if (!verbose) {
            EXPECT_EQ(o.out(), "");
            EXPECT_EQ(o.err(), "");
        } else {
            EXPECT_NE(o.out().find("bind btn = 1 ax = 0 act = 2\n"), std::string::npos) << o.out();
            EXPECT_NE(o.out().find("reshape 640 480\n"), std::string::npos) << o.out();
            EXPECT_NE(o.err().find("light now q 0.000500 l 0.020000 c 1.000000\n"), std::string::npos) << o.err();
            EXPECT_NE(o.err().find("key = 119 "), std::string::npos) << o.err();
        }
    }
}

// The scene's rows of a picture, RGB top down: the window's bottom rows hold
// the status line, which pictures leave out.
std::vector<unsigned char> scene_rows(const std::vector<unsigned char> &rgb, int w, int h)
{
    const int rows = h - (ORKAL_MESSAGE_BAND_Y + ORKAL_MESSAGE_BAND_H);
    if (rows <= 0 || rgb.size() < (size_t)w * h * 3) return {};
    return std::vector<unsigned char>(rgb.begin(), rgb.begin() + (size_t)w * rows * 3);
}

std::vector<unsigned char> png_rgb(const std::string &path, int *w, int *h)
{
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return {};
    img.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> px(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return {};
    *w = (int)img.width, *h = (int)img.height;
    return px;
}

// A registration moves a model: the window shows it without anything else
// happening, and once at rest it is what a capture of the scene shows.
TEST_F(EndToEnd, RegistrationRedrawsTheWindow)
{
    TempDir d;
    const char square[] = "COFF\n4 2 0\n0 0 0 255 255 255\n10 0 0 255 255 255\n10 0 10 255 255 255\n"
                          "0 0 10 255 255 255\n3 0 1 2\n3 0 2 3\n";
    d.write("a.off", square);
    d.write("b.off", square);
    // Model 1's points go 3 m north onto model 0's: half the square moves.
    d.write("points.cmd", "model 1 point 0 set-to 0 0 0\nmodel 1 point 1 set-to 10 0 0\n"
                          "model 1 point 2 set-to 0 0 10\nmodel 0 point 0 set-to 3 0 0\n"
                          "model 0 point 1 set-to 13 0 0\nmodel 0 point 2 set-to 3 0 10\n"
                          "view zoom out by 2\n");
    const std::string port = std::to_string(free_loopback_port());
    Orkal o(d, {"-p", port, "-m", "a.off", "-m", "b.off", "-c", "points.cmd"});
    std::string win = o.window();
    ASSERT_FALSE(win.empty()) << o.err();

    // At rest: the start's messages have had their six seconds and the
    // window no longer changes.
    const auto start = std::chrono::steady_clock::now();
    int w = 0, h = 0;
    std::vector<unsigned char> before, now;
    ASSERT_TRUE(wait_for_x([&] {
        now = window_pixels(win, &w, &h);
        bool rested = !now.empty() && now == before &&
                      std::chrono::steady_clock::now() - start > std::chrono::seconds(7);
        before = now;
        return rested;
    }, 60));

    RunResult sent = run_program({tool_path("orkal-send"), "-p", port, "model 1 transform to 0"}, d.dir, 30);
    ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
    std::vector<unsigned char> after, last;
    ASSERT_TRUE(wait_for_x([&] {
        now = window_pixels(win, &w, &h);
        bool rested = !now.empty() && now != before && now == last;
        last = now;
        return rested;
    }, 30)) << "the window still shows the model where it was";
    after = now;

    RunResult shot = run_program({tool_path("orkal-send"), "-p", port, "camera capture shot.png"}, d.dir, 30);
    ASSERT_EQ(shot.status, 0) << shot.out << shot.err;
    int cw = 0, ch = 0;
    std::vector<unsigned char> capture = png_rgb(d.path("shot.png"), &cw, &ch);
    ASSERT_EQ(cw, w);
    ASSERT_EQ(ch, h);
    std::vector<unsigned char> shown = scene_rows(after, w, h), captured = scene_rows(capture, w, h);
    ASSERT_FALSE(shown.empty());
    size_t differ = 0;
    for (size_t i = 0; i < shown.size(); i += 3)
        differ += memcmp(&shown[i], &captured[i], 3) != 0;
    EXPECT_EQ(differ, 0u) << "pixels of the rested window that the capture does not show";
}

// The shipped keymap's "edit" in the plan: a rectangle dragged over a cluster
// marks it and nothing 30 m away; Ctrl adds a second rectangle; a click picks
// the point under the pointer. A console's status tells each.
TEST_F(EndToEnd, PlanRectangleSelectsAndAClickPicks)
{
    TempDir d;
    std::string off = "OFF\n13 0 0\n";
    for (int i = 0; i < 9; i++) off += std::to_string(i / 3 - 1) + " 0 " + std::to_string(i % 3 - 1) + "\n";
    off += "30 0 30\n30 0 -30\n-30 0 30\n-30 0 -30\n";
    d.write("m.off", off);
    d.write("orkal.ini", read_file(std::string(ORKAL_SOURCE_DIR) + "/examples/orkal.ini") +
                             "camera set 0 20 0 0 0\nview switch plan\n");
    const std::string port = std::to_string(free_loopback_port());
    Orkal o(d, {"-p", port, "m.off"});
    std::string win = o.window();
    ASSERT_FALSE(win.empty()) << o.err();
    std::string told;
    auto says = [&](const std::string &what) {
        return wait_for([&] {
            told = run_program({tool_path("orkal-send"), "-p", port, "status"}, d.dir, 30).out;
            return told.find(what) != std::string::npos;
        });
    };
    ASSERT_TRUE(says("view mode plan")) << told;

    xdo({"key", "i"});
    ASSERT_TRUE(says("keymap active edit")) << told;
    xdo({"mousemove", "--window", win, "302", "222"});
    xdo({"mousedown", "1"});
    xdo({"mousemove_relative", "--sync", "36", "36"});
    xdo({"mouseup", "1"});
    EXPECT_TRUE(says("deleted 0 marked 9 ")) << told;

    // Ctrl held: a rectangle around the point 30 m north-east adds it. The
    // plan shows 2 zoom metres across the window, north up and east right.
    float zoom = 0;
    ASSERT_EQ(sscanf(told.c_str() + told.find("zoom "), "zoom %f", &zoom), 1) << told;
    const double perMetre = 640.0 / (2 * zoom);
    const int nx = (int)std::floor(320 + 30 * perMetre), ny = (int)std::floor(240 - 30 * perMetre);
    ASSERT_LT(nx, 630) << "the point is in the window";
    xdo({"keydown", "ctrl"});
    xdo({"mousemove", "--window", win, std::to_string(nx - 6), std::to_string(ny - 6)});
    xdo({"mousedown", "1"});
    xdo({"mousemove_relative", "--sync", "12", "12"});
    xdo({"mouseup", "1"});
    xdo({"keyup", "ctrl"});
    EXPECT_TRUE(says("deleted 0 marked 10 ")) << told;

    xdo({"mousemove", "--window", win, "320", "240"});
    xdo({"click", "1"});
    EXPECT_TRUE(says("pick model 0 vertex 4 at 0.0")) << told;
    EXPECT_TRUE(says("deleted 0 marked 10 ")) << "a click leaves the selection as it was: " << told;
}

} // namespace
