// Test helpers shared by every test program: a GLUT window for the tests that
// need GL, scratch files, and running the real program.
#pragma once

#include <gtest/gtest.h>

#include "cmd/cliops.h"

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// For tests that need no display: `state` is reset with orkal_init (the
// headless graphics layer) before every test and released after it.
class StateTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// For tests of what GL really draws: opens one 640 x 480 double-buffered GLUT
// window (once per process) and makes its context current; `state` is reset
// with orkal_init and the GL layer before every test and released after it.
// Needs a display: scripts/test starts Xvfb.
class GLTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;
    static int window;
};

// A scratch folder that is removed with the object.
struct TempDir {
    TempDir();
    ~TempDir();
    std::string path(const std::string &name) const;  // dir + "/" + name
    std::string write(const std::string &name, const std::string &text) const;  // returns the path
    std::string dir;
};

std::string read_file(const std::string &path);

// Windows of the real program all carry the same title, and the keyboard
// focus and pointer belong to the whole display: a test that starts the
// program with a window holds this lock (one per display, shared by every test
// process) so that it never sees or drives another test's window.
struct WindowLock {
    WindowLock();
    ~WindowLock();
    WindowLock(const WindowLock &) = delete;
    WindowLock &operator=(const WindowLock &) = delete;
    int fd = -1;
};

// Runs a program with arguments in `cwd`, waiting at most timeout seconds.
struct RunResult {
    int status = -1;     // exit status, or -1 when killed or not started
    std::string out;     // standard output
    std::string err;     // standard error
};
// Runs of the program itself hold a WindowLock.
RunResult run_program(const std::vector<std::string> &argv, const std::string &cwd, double timeout = 60.0);

// Runs a tool built with the project (for example the cave generator).
std::string tool_path(const std::string &name);

// A folder or file of the shared real data (`rel` starts with "/"): beside
// the checkout when it is there, else where the machine keeps it.
std::string shared_data(const std::string &rel);

// An interpreter that runs commands through the real executor and keeps what
// they print (quiet: no echo or prompt). `conn` comes first: the interpreter
// hands its address to the callbacks.
struct CommandHarness {
    cli_conn conn{};
    std::string out;

    CommandHarness();
    ~CommandHarness();
    void run(const std::string &line);  // feeds the line and a carriage return
    // Runs one line; true when it ended in a frame (the graphics layer counts them).
    bool redraws(const std::string &line);
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int free_loopback_port();

// Polls `cond` every 20 ms until it holds or `timeout` seconds pass.
bool wait_for(const std::function<bool()> &cond, double timeout = 30.0);

// ---- the real program in a window, driven with xdotool ----

// Runs xdotool (XTEST key and pointer events); its standard output.
std::string xdo(std::vector<std::string> args);

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string &text);

// Waits for a condition that asks the X server, at a pace that leaves the
// server (shared with the other tests) room for everyone else.
bool wait_for_x(const std::function<bool()> &cond, double timeout = 30);

// What a window on the display shows now, read from the X server: RGB, rows
// top down, in *w x *h; empty when it cannot be read.
std::vector<unsigned char> window_pixels(const std::string &id, int *w, int *h);

// The program running in its own folder with standard output and error in
// out.txt and err.txt; stopped with the object. Hold a WindowLock meanwhile.
class WindowedProgram {
public:
    WindowedProgram(const TempDir &dir, const std::vector<std::string> &args);
    ~WindowedProgram();
    WindowedProgram(const WindowedProgram &) = delete;
    WindowedProgram &operator=(const WindowedProgram &) = delete;
    bool running();
    std::string out() const { return read_file(dir_.path("out.txt")); }
    std::string err() const { return read_file(dir_.path("err.txt")); }

    // The program's windows now on the display.
    static std::vector<std::string> windows();
    // Waits for the window (the one that was not there before the start),
    // places it where no other test window is likely to cover it and gives
    // it the keyboard. Returns its id, "" on timeout.
    std::string window();
    static void focus(const std::string &id);
    // Whether the pointer is at (x, y) relative to the window, give or take a pixel.
    static bool pointer_at(const std::string &id, int x, int y);

protected:
    const TempDir &dir_;

private:
    pid_t pid_ = -1;
    std::vector<std::string> before_;
};

// A LAS 1.2 file of point format 2 (colours): points in the file's
// coordinates, stored as integers of `scale` about `offset` (per axis); the
// header's bounds are those of the stored points.
struct LasPoint {
    double x, y, z;
    unsigned char r = 255, g = 255, b = 255;
};
std::string las_file(const std::vector<LasPoint> &points, const double scale[3], const double offset[3]);
