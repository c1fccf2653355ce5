/*
 * Resets the program state around tests, makes scratch files, runs child processes and drives the
 * real program through the X server. The waiting is built on wait_for: run_program polls its child
 * with it, and wait_for_x slows it down for X queries. xdo goes through run_program, and the
 * window, focus and pointer helpers go through xdo. WindowedProgram notes the windows already
 * present before it forks, and window() later finds the new one by comparison. Children write to
 * files instead of pipes, so they don't block on output that is still unread.
 */
#include "support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "app/orkal_shell.h"
#include "base/gfx.h"
#include "base/orkal.h"
#include "cli/cli.h"
#include "cli/clidata.h"
#include "gl/render_gl.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

int GLTest::window = 0;

void GLTest::SetUpTestSuite()
{
    // gtest calls this for each suite built on GLTest, so a window opened by an earlier suite is
    // kept; 0 means there is none.
    if (window) return;
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY: run the tests through scripts/test";
    window = orkal_glut_test_window("Orkal test");
}

void GLTest::SetUp()
{
    if (!window) GTEST_SKIP() << "no GL window";
    orkal_glut_select(window);
    orkal_init(&state);
    // Must follow orkal_init, which puts the headless layer back into the state.
    orkal_gfx_use(&state, &orkal_gfx_gl);
}

void GLTest::TearDown()
{
    // gtest runs TearDown even when SetUp skipped, and without a window SetUp left before
    // orkal_init.
    if (window) orkal_free(&state);
}

void StateTest::SetUp()
{
    orkal_init(&state);
}

void StateTest::TearDown()
{
    orkal_free(&state);
}

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char templ[] = "/tmp/orkal-test-XXXXXX";
    char *d = mkdtemp(templ);
    if (!d) throw std::runtime_error("mkdtemp failed");
    dir = d;
}

TempDir::~TempDir()
{
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the process.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::string TempDir::path(const std::string &name) const { return dir + "/" + name; }

std::string TempDir::write(const std::string &name, const std::string &text) const
{
    std::string p = path(name);
    // The temporary stream dies at the end of this statement, so the text is flushed and the file
    // closed before the path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

static std::string drain(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
    return s;
}

WindowLock::WindowLock()
{
    const char *display = getenv("DISPLAY");
    std::string name = std::string("/tmp/orkal-windows-") + (display ? display : "none") + ".lock";
    // flock belongs to the open file, so a child that inherited this descriptor could keep the
    // lock after the destructor; O_CLOEXEC closes its copy at exec.
    fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) flock(fd, LOCK_EX);
}

WindowLock::~WindowLock()
{
    if (fd >= 0) close(fd);
}

RunResult run_program(const std::vector<std::string> &argv, const std::string &cwd, double timeout)
{
    std::unique_ptr<WindowLock> lock;
    // Other programs, xdotool among them, run without the lock. A caller that already holds a
    // WindowLock must not run ORKAL_BINARY here: flock treats the second open as another owner and
    // would wait forever.
    if (!argv.empty() && argv[0] == ORKAL_BINARY) lock = std::make_unique<WindowLock>();
    RunResult r;
    char outName[] = "/tmp/orkal-out-XXXXXX", errName[] = "/tmp/orkal-err-XXXXXX";
    int outFd = mkstemp(outName), errFd = mkstemp(errName);
    pid_t pid = fork();
    if (pid == 0) {
        // _exit skips the exit handlers and stdio buffers copied from the test process. A failed
        // chdir or execv shows up as status 127.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        dup2(outFd, 1);
        dup2(errFd, 2);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    bool done = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
    // On timeout r.status keeps its -1, and the blocking waitpid collects the killed child so that
    // no zombie stays behind.
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
        r.status = WEXITSTATUS(status);
    }
    // The child wrote through duplicates of these descriptors, which share one file offset, so
    // reading has to start with a rewind.
    lseek(outFd, 0, SEEK_SET);
    lseek(errFd, 0, SEEK_SET);
    r.out = drain(outFd);
    r.err = drain(errFd);
    close(outFd);
    close(errFd);
    unlink(outName);
    unlink(errName);
    return r;
}

std::string tool_path(const std::string &name) { return std::string(ORKAL_TOOLS_DIR) + "/" + name; }

std::string shared_data(const std::string &rel)
{
    std::string beside = std::string(ORKAL_SOURCE_DIR) + "/../shared/data" + rel;
    return access(beside.c_str(), R_OK) == 0 ? beside : std::string("/work/shared/data") + rel;
}

bool wait_for(const std::function<bool()> &cond, double timeout)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    // The condition is tested before the clock, so it runs at least once even with a timeout of 0.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

static int harness_output(cli *, void *user, const char *text, unsigned length)
{
    static_cast<CommandHarness *>(user)->out.append(text, length);
    return 1;
}

CommandHarness::CommandHarness()
{
    conn.state = &state;
    conn.cli = cli_init(cli_tab, harness_output, nullptr, cl_exec, cl_error, &conn);
    conn.cli->quiet = 1;
    // Drops whatever the interpreter printed before quiet was set.
    out.clear();
}

CommandHarness::~CommandHarness() { cli_free(conn.cli); }

void CommandHarness::run(const std::string &line)
{
    std::string l = line + "\r";
    cli_input(conn.cli, (const unsigned char *)l.data(), (int)l.size());
}

bool CommandHarness::redraws(const std::string &line)
{
    uint32_t before = state.gfx.frames;
    run(line);
    return state.gfx.frames != before;
}

int free_loopback_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Binding with the zeroed port lets the kernel pick a free one, which getsockname reads back.
    // The result is 0 if a step fails.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && bind(fd, (sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

// ---- the real program in a window ----

std::string xdo(std::vector<std::string> args)
{
    // execv does not search PATH, so the full path is needed.
    args.insert(args.begin(), "/usr/bin/xdotool");
    return run_program(args, "", 30).out;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream s(text);
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
}

bool wait_for_x(const std::function<bool()> &cond, double timeout)
{
    return wait_for(
        [&] {
            if (cond()) return true;
            usleep(100000);
            return false;
        },
        timeout);
}

std::vector<unsigned char> window_pixels(const std::string &id, int *w, int *h)
{
    // On failure this goes back empty, and *w and *h keep the caller's values.
    std::vector<unsigned char> rgb;
    Display *d = XOpenDisplay(nullptr);
    if (!d) return rgb;
    Window win = (Window)strtoul(id.c_str(), nullptr, 10);
    XWindowAttributes a{};
    XImage *img = XGetWindowAttributes(d, win, &a) ? XGetImage(d, win, 0, 0, (unsigned)a.width, (unsigned)a.height,
                                                               AllPlanes, ZPixmap)
                                                   : nullptr;
    if (img) {
        *w = a.width, *h = a.height;
        rgb.resize((size_t)a.width * a.height * 3);
        const unsigned long masks[3] = {img->red_mask, img->green_mask, img->blue_mask};
        for (int y = 0; y < a.height; y++)
            for (int x = 0; x < a.width; x++) {
                unsigned long p = XGetPixel(img, x, y);
                // With mask 0xff00, pixel 0x123456 gives 0x3400, shifted down by 8 to 0x34. A zero
                // mask is replaced by 1 because __builtin_ctzl is undefined for 0.
                for (int k = 0; k < 3; k++)
                    rgb[((size_t)y * a.width + x) * 3 + k] =
                        (unsigned char)((p & masks[k]) >> __builtin_ctzl(masks[k] ? masks[k] : 1));
            }
        XDestroyImage(img);
    }
    XCloseDisplay(d);
    return rgb;
}

WindowedProgram::WindowedProgram(const TempDir &dir, const std::vector<std::string> &args) : dir_(dir)
{
    // Taken before the fork; otherwise the new program's window could land in this list and
    // window() would not recognise it.
    before_ = windows();
    pid_ = fork();
    if (pid_ == 0) {
        if (chdir(dir.dir.c_str()) != 0) _exit(127);
        int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> argv{const_cast<char *>(ORKAL_BINARY)};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
}

WindowedProgram::~WindowedProgram()
{
    // After a failed fork pid_ is -1, and kill(-1) would signal every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    if (!wait_for([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 10)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
}

// waitpid gives 0 while the child runs. The first call after its exit reaps it and later ones
// return -1, so the answer stays false.
bool WindowedProgram::running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

std::vector<std::string> WindowedProgram::windows()
{
    // The title must be "Orkal" alone or followed by a dot or colon, which leaves out GLTest's own
    // "Orkal test" window.
    return lines_of(xdo({"search", "--onlyvisible", "--name", "^Orkal([.:]|$)"}));
}

std::string WindowedProgram::window()
{
    std::string id;
    wait_for_x(
        [&] {
            for (const std::string &w : windows())
                if (std::find(before_.begin(), before_.end(), w) == before_.end()) id = w;
            // A program that has exited ends the wait early instead of using up the 60 seconds.
            return !id.empty() || !running();
        },
        60);
    if (id.empty()) return id;
    xdo({"windowmove", "--sync", id, "600", "500"});
    focus(id);
    return id;
}

void WindowedProgram::focus(const std::string &id)
{
    xdo({"windowraise", id});
    xdo({"windowfocus", "--sync", id});
}

bool WindowedProgram::pointer_at(const std::string &id, int x, int y)
{
    int px = -1, py = -1, wx = 0, wy = 0;
    // With the window at 600,500 and the pointer at 611,521, asking for (10, 20) leaves a
    // difference of 1 on both axes and still passes.
    sscanf(xdo({"getmouselocation"}).c_str(), "x:%d y:%d", &px, &py);
    std::string g = xdo({"getwindowgeometry", id});
    size_t at = g.find("Position: ");
    if (at != std::string::npos) sscanf(g.c_str() + at, "Position: %d,%d", &wx, &wy);
    // The reported position is the frame's; the client area starts one pixel in.
    return std::abs(px - wx - x) <= 1 && std::abs(py - wy - y) <= 1;
}

std::string las_file(const std::vector<LasPoint> &points, const double scale[3], const double offset[3])
{
    std::string h(227, '\0');
    // The type of v decides how many bytes are written, hence the casts at the calls. They go out
    // in host order, and LAS is little-endian.
    auto put = [](std::string &s, size_t at, auto v) { memcpy(&s[at], &v, sizeof v); };
    memcpy(&h[0], "LASF", 4);
    h[24] = 1, h[25] = 2;
    put(h, 94, (uint16_t)227), put(h, 96, (uint32_t)227), put(h, 100, (uint32_t)0);
    h[104] = 2;
    put(h, 105, (uint16_t)26), put(h, 107, (uint32_t)points.size());
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    std::string body;
    for (const LasPoint &p : points) {
        std::string r(26, '\0');
        const double at[3] = {p.x, p.y, p.z};
        for (int k = 0; k < 3; k++) {
            // With scale 0.01 and offset 100, 101.234 is stored as 123 and reads back as 101.23,
            // the value that enters the bounds. The quotient must fit in 32 bits.
            int32_t i = (int32_t)std::llround((at[k] - offset[k]) / scale[k]);
            put(r, 4 * (size_t)k, i);
            double v = i * scale[k] + offset[k];
            lo[k] = std::min(lo[k], v), hi[k] = std::max(hi[k], v);
        }
        // 257 stretches 0-255 over the whole 16-bit range: 255 becomes 65535.
        put(r, 20, (uint16_t)(p.r * 257)), put(r, 22, (uint16_t)(p.g * 257)), put(r, 24, (uint16_t)(p.b * 257));
        body += r;
    }
    for (int k = 0; k < 3; k++) {
        put(h, 131 + 8 * (size_t)k, scale[k]), put(h, 155 + 8 * (size_t)k, offset[k]);
        // Maximum and minimum alternate per axis: x has 179 and 187, y has 195 and 203.
        put(h, 179 + 16 * (size_t)k, hi[k]), put(h, 187 + 16 * (size_t)k, lo[k]);
    }
    return h + body;
}
