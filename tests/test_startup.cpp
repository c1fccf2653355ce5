// Command-line options and start-up: in-process through orkal_options for the
// slot settings, and through the real program for exit statuses and output.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/orkal.h"
#include "server/server.h"
#include "support.h"
#include "view/render.h"
#include "app/orkal_shell.h"

namespace {

// Three points and no faces: a bare point cloud is enough for a load to succeed. The 3 on its
// second line is the count the real program reports below as "Reading 3 vertexes".
const char *kCloud = "OFF\n3 0\n0 0 0\n1 0 0\n0 1 0\n";

// What one parser run left behind. As the tests below expect it, status is -1 when start-up should
// go on, 0 after the help text and 1 after a fatal option.
struct Options {
    int status;
    std::string out, err;
};

// Runs the option parser on "orkal <args>" with names resolved in `dir`;
// words starting with '@' are files of the folder.
Options run_options(const TempDir &dir, std::vector<std::string> args)
{
    // Owns the text that argv points into. It must be complete before the first pointer is taken,
    // since a later push_back may move the strings. The strings die on return, so whatever the
    // tests read from state afterwards must not point into them.
    std::vector<std::string> words = {"orkal"};
    // "@a.off" becomes the folder's path of a.off. An empty argument passes unchanged, since a[0]
    // of an empty std::string is '\0'.
    for (std::string &a : args) words.push_back(a[0] == '@' ? dir.path(a.substr(1)) : a);
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // optind is global and outlives the call. FatalFileOptions parses three times in one process,
    // and without this the second scan would begin where the first one stopped.
    optind = 0;  // full re-initialisation of getopt
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = orkal_options((int)words.size(), argv.data());
    // Fetching the captured text also ends the capture, so it has to follow the call and come
    // before any assertion prints.
    Options r{status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    return r;
}

// state is not a member, so it outlives each test: SetUp initialises it and TearDown releases what
// the options put into it. The folder holds two files that load and one that does not.
class StartupOptions : public ::testing::Test {
protected:
    void SetUp() override
    {
        orkal_init(&state);
        dir.write("a.off", kCloud);
        dir.write("b.off", kCloud);
        // The format word without the counts that should follow it, so the load fails with "No
        // information on number of points/faces".
        dir.write("bad.off", "OFF\n");
    }
    // What the options loaded and opened (models, a server) goes with the test.
    void TearDown() override { orkal_free(&state); }
    TempDir dir;
};

// An empty seeds list means the seeds are not compared. A refusal of "" is still a refusal,
// because the test asks whether the pointer is null and not whether the text is empty.
struct DecimationCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<uint32_t> rates;  // decRate of slots 0..9
    std::vector<uint32_t> seeds;  // decSeed of slots 0..9
    const char *refusal;  // null: taken
};

// GoogleTest finds this through the type's namespace and prints the case's name in failures
// instead of its raw bytes.
void PrintTo(const DecimationCase &c, std::ostream *os) { *os << c.name; }

// Expected levels where nothing may have been set. The test reads RK_MAX_MODELS entries from each
// list, so the lists written out below with ten values must be as long as that constant.
const std::vector<uint32_t> kNoLevels(RK_MAX_MODELS, 0);

// In OccupiedSlotsKeepTheirLevel, "-d 3" reaches all ten slots and a.off then takes slot 0. "-d 0"
// and "-D 9" therefore change slots 1 to 9 only, which gives levels 3, 0, 0... and seeds 0, 9,
// 9...; b.off lands in slot 1 with the later values.
const DecimationCase kDecimationCases[] = {
    {"Level16Kept", {"-d", "16", "-m", "@a.off"}, {16, 16, 16, 16, 16, 16, 16, 16, 16, 16}, {}, nullptr},
    {"Level17Refused", {"-d17", "-m", "@a.off"}, kNoLevels, {}, "17"},
    {"Level99Refused", {"-d", "99"}, kNoLevels, {}, "99"},
    {"NegativeRefused", {"-d", "-1", "-m", "@a.off"}, kNoLevels, {}, "-1"},
    {"WordRefused", {"-d", "abc"}, kNoLevels, {}, "abc"},
    {"TrailingLettersRefused", {"-d", "3x"}, kNoLevels, {}, "3x"},
    {"EmptyRefused", {"-d", ""}, kNoLevels, {}, ""},
    {"OccupiedSlotsKeepTheirLevel",
     {"-d", "3", "-m", "@a.off", "-d", "0", "-D", "9", "-m", "@b.off"},
     {3, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     {0, 9, 9, 9, 9, 9, 9, 9, 9, 9},
     nullptr},
    {"BeforeAnyModelReachesAllSlots", {"-D", "7", "-d", "2"}, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
     {7, 7, 7, 7, 7, 7, 7, 7, 7, 7}, nullptr},
};

class DecimationOptions : public StartupOptions, public ::testing::WithParamInterface<DecimationCase> {};

// Each case starts from a fresh state and compares every slot, so a level that leaks into an
// occupied slot, or misses a free one, is reported with its slot number.
TEST_P(DecimationOptions, SetFreeSlotsOnly)
{
    const DecimationCase &c = GetParam();
    Options r = run_options(dir, c.args);
    // A refused level stops start-up, saying so, before anything after it.
    EXPECT_EQ(r.status, c.refusal ? 1 : -1);
    // The refused word is echoed as typed. For the empty argument the message simply ends in "16:
    // " and a newline.
    EXPECT_EQ(r.err, c.refusal ? std::string("Decimation level must be a whole number from 0 to 16: ") + c.refusal + "\n"
                               : "");
    // Where a case has a model, its -m stands after the bad level, so a count above 0 would show
    // that parsing went on.
    if (c.refusal) {
        EXPECT_EQ(state.modelsLoaded, 0u);
    }
    for (int i = 0; i < RK_MAX_MODELS; i++) {
        EXPECT_EQ(state.models[i].decRate, c.rates[i]) << "slot " << i;
        if (!c.seeds.empty()) {
            EXPECT_EQ(state.models[i].decSeed, c.seeds[i]) << "slot " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DecimationOptions, ::testing::ValuesIn(kDecimationCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Two from the joined "-vv" and one from "-v" make 3.
TEST_F(StartupOptions, VerbosityCountsEachV)
{
    Options r = run_options(dir, {"-vv", "-v"});
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(state.verbosity, 3u);
}

// GNU getopt by default skips file names and goes on to later options, which would count the -v
// here. The parser must stop instead, leave optind at 1, the index of a.off, and not load the file
// itself.
TEST_F(StartupOptions, OptionsStopAtFirstFileName)
{
    Options r = run_options(dir, {"@a.off", "-v"});
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(state.verbosity, 0u);
    EXPECT_EQ(optind, 1);
    EXPECT_EQ(state.modelsLoaded, 0u);
}

// Options act in the order given: the model before -h is loaded, the -v after it is never counted.
TEST_F(StartupOptions, HelpAfterModelPrintsUsageAndEnds)
{
    Options r = run_options(dir, {"-m", "@a.off", "-h", "-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(state.modelsLoaded, 1u);
    EXPECT_EQ(state.verbosity, 0u);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.out.rfind("Usage: orkal [options] <model file> [<model file 2> ...]\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n  -h     Print this text and exit"), std::string::npos) << r.out;
}

// A model that cannot be loaded is reported but does not stop start-up. Neither failure uses up a
// slot, so a.off, third on the line, still lands in slot 0.
TEST_F(StartupOptions, FailedLoadLeavesSlotFree)
{
    Options r = run_options(dir, {"-m", "@bad.off", "-m", "@missing.off", "-m", "@a.off"});
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.err, "Cannot load model: No information on number of points/faces in file: " + dir.path("bad.off") +
                         "\nCannot load model: Cannot open file: " + dir.path("missing.off") +
                         ": No such file or directory\n");
    EXPECT_EQ(state.modelsLoaded, 1u);
    EXPECT_EQ(std::string(state.models[0].filename), dir.path("a.off"));
    EXPECT_TRUE(state.models[0].flags & MODEL_LOADED);
}

// The same file may be loaded repeatedly and takes a slot each time. Ten copies fill slots 0 to 9,
// and only the eleventh is reported.
TEST_F(StartupOptions, EleventhModelIsRefused)
{
    std::vector<std::string> args;
    for (int i = 0; i < 11; i++) args.insert(args.end(), {"-m", "@a.off"});
    Options r = run_options(dir, args);
    EXPECT_EQ(state.modelsLoaded, 10u);
    EXPECT_EQ(r.err, "Cannot load " + dir.path("a.off") + ", too many models (up to 10 supported by this build)\n");
}

// The unknown -x and the final -d without its value are both reported, yet parsing goes on and the
// -v between them counts. A -d with a bad value, by contrast, ends start-up with 1.
TEST_F(StartupOptions, UnknownOptionIsReportedAndIgnored)
{
    Options r = run_options(dir, {"-x", "-v", "-d"});
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(state.verbosity, 1u);
    EXPECT_NE(r.err.find("invalid option"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("requires an argument"), std::string::npos) << r.err;
}

TEST_F(StartupOptions, FatalFileOptions)
{
    Options c = run_options(dir, {"-c", "@none.cmd"});
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "Cannot open " + dir.path("none.cmd") + " for execution\n");
    // Opening a folder for reading succeeds on Linux and only the read fails, so the parser has to
    // notice the failed read and give the same message as for a missing file.
    Options folder = run_options(dir, {"-c", dir.dir});
    EXPECT_EQ(folder.status, 1) << "a folder opens but cannot be read";
    EXPECT_EQ(folder.err, "Cannot open " + dir.dir + " for execution\n");
    // fopen creates a missing file but not the folders above it, so the log cannot be opened.
    Options l = run_options(dir, {"-l", "@no/such/dir/cam.log"});
    EXPECT_EQ(l.status, 1);
    EXPECT_EQ(l.err, "fopen: No such file or directory\n");
}

TEST_F(StartupOptions, ServerTakesTheAddressGivenBeforeIt)
{
    int port = free_loopback_port();
    Options r = run_options(dir, {"-v", "-a", "127.0.0.2", "-p", std::to_string(port)});
    EXPECT_EQ(r.status, -1);
    ASSERT_NE(state.sources.server, nullptr);
    EXPECT_EQ(state.sources.server->port, port);
    EXPECT_STREQ(state.sources.server->address, "127.0.0.2");
    EXPECT_EQ(state.sources.server->third, SERVER_MAX_CONNS) << "the listen queue holds every connection served";
    EXPECT_EQ(state.sources.server->fourth, 16777216);
    EXPECT_EQ(state.sources.server->user, &state);
    EXPECT_NE(r.err.find("Initialized CLI server at 127.0.0.2:" + std::to_string(port) + "\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << "a loopback address needs no warning";
    // Close and clear belong together. TearDown hands state to orkal_free, which must not meet a
    // closed server, and a stale pointer would satisfy the null check after the second run.
    server_close(state.sources.server);
    state.sources.server = nullptr;

    Options d = run_options(dir, {"-p", std::to_string(free_loopback_port())});
    ASSERT_NE(state.sources.server, nullptr);
    EXPECT_STREQ(state.sources.server->address, "127.0.0.1");
    server_close(state.sources.server);
    state.sources.server = nullptr;
}

// Repeated options replace what the earlier ones made; the sanitizer build
// checks that nothing of theirs is left behind.
TEST_F(StartupOptions, RepeatedOptionsReleaseWhatTheEarlierOnesMade)
{
    int first = free_loopback_port(), second = free_loopback_port();
    Options r = run_options(dir, {"-a", "127.0.0.3", "-p", std::to_string(first), "-a", "127.0.0.4", "-a",
                                  "127.0.0.5", "-p", std::to_string(second), "-l", "@first.log", "-l", "@second.log"});
    EXPECT_EQ(r.status, -1);
    ASSERT_NE(state.sources.server, nullptr);
    EXPECT_EQ(state.sources.server->port, second);
    EXPECT_STREQ(state.sources.server->address, "127.0.0.5") << "the server keeps its own copy";
    // An ASSERT, because the fclose below would otherwise close the test's own standard output.
    ASSERT_NE(state.camLog, stdout);
    fputs("cam\n", state.camLog);
    // Closing writes out the buffered "cam", which read_file could otherwise miss. camLog then
    // goes back to stdout so that nothing later uses the closed stream.
    fclose(state.camLog);
    state.camLog = stdout;
    EXPECT_EQ(read_file(dir.path("second.log")), "cam\n");
    EXPECT_EQ(read_file(dir.path("first.log")), "");
    server_close(state.sources.server);
    state.sources.server = nullptr;
}

TEST_F(StartupOptions, CameraLogFileReplacesStandardOutput)
{
    Options r = run_options(dir, {"-l", "@cam.log"});
    EXPECT_EQ(r.status, -1);
    ASSERT_NE(state.camLog, stdout);
    fclose(state.camLog);
    state.camLog = stdout;
}

// The real program: window, start-up order, and running until killed.
TEST(StartupProgram, HelpExitsWithUsage)
{
    TempDir d;
    RunResult r = run_program({ORKAL_BINARY, "-h"}, d.dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: orkal [options]", 0), 0u) << r.out;
}

TEST(StartupProgram, MissingCommandFileExitsWithOne)
{
    TempDir d;
    RunResult r = run_program({ORKAL_BINARY, "-c", "nothing.cmd"}, d.dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot open nothing.cmd for execution\n"), std::string::npos) << r.err;
}

TEST(StartupProgram, OpensWindowAndLoadsWithProgressMessages)
{
    TempDir d;
    d.write("cave.off", kCloud);
    std::string out = d.path("out.txt"), err = d.path("err.txt");
    WindowLock lock;
    // The child uses _exit on failure, since a plain exit would flush output buffers copied from
    // the test process and run its exit handlers a second time.
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(d.dir.c_str()) != 0) _exit(127);
        if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(127);
        // The path is given twice, once as the file to run and once as argv[0]. The cast makes the
        // end marker a pointer, which a variable argument list does not do by itself.
        execl(ORKAL_BINARY, ORKAL_BINARY, "-v", "cave.off", "-v", (char *)nullptr);
        _exit(127);
    }
    bool shown = wait_for([&] { return read_file(out).find("reshape 640 480\n") != std::string::npos; }, 60);
    // The program runs until killed, so this is its normal end here. Waiting for it reaps the
    // process and makes sure nothing more is written before err.txt is read.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(shown) << read_file(out);
    std::string e = read_file(err);
    EXPECT_NE(e.find("cave.off: Reading 3 vertexes\n"), std::string::npos) << e;
    EXPECT_NE(e.find("All data loaded.\n"), std::string::npos) << e;
    // "-v" after the first file name is a file name too.
    EXPECT_NE(e.find("Cannot load model: Cannot open file: -v: No such file or directory\n"), std::string::npos) << e;
}

// A model that fails to load at start-up says why in the window, on the
// status line, instead of leaving it black without a word.
TEST(Startup, FailedLoadShowsItsReasonInTheWindow)
{
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    // Locals are destroyed in reverse order, so the program goes before its folder, and the lock
    // is released last.
    WindowLock lock;
    TempDir dir;
    WindowedProgram o(dir, {"missing.off"});
    std::string id = o.window();
    ASSERT_FALSE(id.empty()) << o.err();
    const int band0 = ORKAL_MESSAGE_BAND_Y, band1 = ORKAL_MESSAGE_BAND_Y + ORKAL_MESSAGE_BAND_H;
    // Reset on every poll, so after the wait they describe the last picture taken and not a sum
    // over all of them.
    int yellow = 0, elsewhere = 0;
    bool shown = wait_for_x([&] {
        int w = 0, h = 0;
        std::vector<unsigned char> px = window_pixels(id, &w, &h);
        yellow = elsewhere = 0;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                // Three bytes a pixel, row after row from the top: in a window 640 wide, x = 2 and
                // y = 1 start at byte (640 + 2) * 3 = 1926.
                const unsigned char *c = &px[((size_t)y * w + x) * 3];
                if (c[0] != 255 || c[1] != 255 || c[2] != 0) continue;
                // The band's limits count upwards while the picture's rows count down: at height
                // 480, row 479 gives 0 and row 0 gives 479.
                int up = h - 1 - y;  // rows from the bottom
                (up >= band0 && up < band1 ? yellow : elsewhere)++;
            }
        return yellow > 300;
    });
    EXPECT_TRUE(shown) << "the reason is written on the status line; yellow pixels: " << yellow;
    EXPECT_EQ(elsewhere, 0);
    EXPECT_NE(o.err().find("Cannot load model: Cannot open file: missing.off: No such file or directory"),
              std::string::npos)
        << o.err();
}

}  // namespace
