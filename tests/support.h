// Test helpers shared by every test program: a GLUT window for the tests that
// need GL, scratch files, and running the real program.
#pragma once

#include <gtest/gtest.h>

#include "cliops.h"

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
