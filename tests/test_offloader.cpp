// Loading OFF files: every error message, the format's quirks, the debug
// lines, the in-place number converters against the C library, and the
// two-core parser matching the line-by-line reference on generated caves.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <string>
#include <type_traits>
#include <vector>

#include "../tools/cavegen.h"
#include "../tools/cavegen_model.h"
#include "base/offloader_number.h"
#include "base/orkal.h"
#include "model/offloader.h"
#include "model/offloader_formats.h"
#include "support.h"

namespace {

// Every case runs with each parsing strategy: line by line (0), one thread
// (1) and two threads (2).
const int kModes[] = {0, 1, 2};

// The outcome of one load. The error is a copy of state.errorText taken right after the call, so a
// later load cannot change it; it is empty when the load succeeded.
struct Loaded {
    int ok;
    std::string error;
};

// Fixture with one model slot, m, that successive loads in a test share. A second load therefore
// meets the arrays and flags of the first one, which some tests rely on; a test that wants to keep
// a model copies m and sets it to an empty rk_model before loading again.
class OffLoad : public ::testing::Test {
protected:
    void SetUp() override { orkal_init(&state); }
    void TearDown() override
    {
        // Runs after failed tests too, so arrays left in m by an early ASSERT are still released.
        off_unload(&state, &m);
    }
    // Writes the text to m.off, replacing what an earlier call put there, and remembers its path
    // so that with_file can build the expected message. The text is a std::string because its
    // length counts: one case has a NUL byte inside a line.
    Loaded load(const std::string &text, int mode = 2)
    {
        path = dir.write("m.off", text);
        return load_path(path, mode);
    }
    // Leaves `path` alone, so a caller that later uses with_file must set it. The slot's filename
    // points into p without a copy being made here: p has to live as long as the filename may be
    // read.
    Loaded load_path(const std::string &p, int mode)
    {
        state.tuning.loadThreads = mode;
        m.filename = const_cast<char *>(p.c_str());
        int ok = off_load(&state, &m);
        return {ok, ok ? "" : state.errorText};
    }
    // Puts the current path in place of the first %s. It is plain text replacement, not printf, so
    // a message without %s, such as the empty one expected of a successful load, comes back
    // unchanged.
    std::string with_file(const std::string &format) const
    {
        std::string s = format;
        size_t at = s.find("%s");
        if (at != std::string::npos) s.replace(at, 2, path);
        return s;
    }
    // Checks the four arrays and the loaded bit only. The counts are left out on purpose of the
    // check's meaning: after an unload nv may still hold the old number while the arrays are gone.
    void expect_empty_slot()
    {
        EXPECT_EQ(m.v, nullptr);
        EXPECT_EQ(m.t, nullptr);
        EXPECT_EQ(m.mv, nullptr);
        EXPECT_EQ(m.dv, nullptr);
        EXPECT_EQ(m.flags & MODEL_LOADED, 0u);
    }
    TempDir dir;
    std::string path;
    // Zeroed, so the first load of a test finds null arrays and no flags.
    rk_model m = {};
};

// Declared early because tests above its definition load generated caves.
std::string generate(const cavegen_opts &o);

// A vertex line of exactly 511 characters: read as one piece, its line feed
// then makes an empty line of its own.
std::string line511(const std::string &start) { return start + std::string(511 - start.size(), ' '); }

// ---- errors ----

struct ErrorCase {
    // Becomes part of a test name, so it may hold only letters, digits and underscores and must be
    // unique in its table.
    const char *name;
    std::string text;
    const char *message;  // %s stands for the file name
};

const ErrorCase kErrors[] = {
    {"EmptyFile", "", "No header in file: %s"},
    {"LowerCaseHeader", "off\n1 0\n0 0 0\n", "Wrong (C)OFF header in file: %s"},
    {"HeaderWithTrailingBlank", "OFF \n1 0\n0 0 0\n", "Wrong (C)OFF header in file: %s"},
    {"HeaderWithLeadingBlank", " OFF\n1 0\n0 0 0\n", "Wrong (C)OFF header in file: %s"},
    {"UnknownHeader", "CNOFF\n1 0\n0 0 0\n", "Wrong (C)OFF header in file: %s"},
    {"HeaderOnly", "OFF\n", "No information on number of points/faces in file: %s"},
    {"OneCount", "OFF\n5\n0 0 0\n", "No information on number of points/faces in file: %s"},
    {"CountsNotNumbers", "OFF\nfive 0\n", "No information on number of points/faces in file: %s"},
    {"EmptyCountsLine", "OFF\n\n1 0\n", "No information on number of points/faces in file: %s"},
    {"NegativeVertices", "OFF\n-1 0\n", "Negative number of points/faces in file: %s"},
    {"NegativeFaces", "OFF\n1 -5\n0 0 0\n", "Negative number of points/faces in file: %s"},
    {"VerticesBeyondInt", "OFF\n4294967295 0\n0 0 0\n", "Too many points/faces in file: %s"},
    {"CountOverflowingLong", "OFF\n1 99999999999999999999999\n", "Too many points/faces in file: %s"},
    {"VerticesBeyondFileSize", "OFF\n2000000000 0\n0 0 0\n",
     "Premature end of file '%s', while reading vertex 1 of 2000000000"},
    {"FacesBeyondFileSize", "OFF\n3 2000000000\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n",
     "Premature end of file in '%s', while reading face 1 of 2000000000"},
    {"ShortLinesBeyondFileSize", "NCOFF\n1000000000 0\n" + std::string(3000, '\n'),
     "Premature end of line in '%s', while reading vertex 0 of 1000000000"},
    {"MissingVertex", "OFF\n3 0\n0 0 0\n1 1 1\n", "Premature end of file '%s', while reading vertex 2 of 3"},
    {"NoVertexAtAll", "OFF\n2 0\n", "Premature end of file '%s', while reading vertex 0 of 2"},
    {"ShortVertex", "OFF\n2 0\n0 0 0\n1 1\n", "Premature end of line in '%s', while reading vertex 1 of 2"},
    {"BlankVertexLine", "OFF\n2 0\n0 0 0\n\n1 1 1\n", "Premature end of line in '%s', while reading vertex 1 of 2"},
    {"WordInVertex", "OFF\n1 0\n0 zero 0\n", "Premature end of line in '%s', while reading vertex 0 of 1"},
    {"CarriageReturnEndsVertex", "OFF\n1 0\n1 2\r3\n", "Premature end of line in '%s', while reading vertex 0 of 1"},
    {"NulEndsVertex", std::string("OFF\n1 0\n1 2\0 3\n", 16),
     "Premature end of line in '%s', while reading vertex 0 of 1"},
    {"FractionalColour", "COFF\n1 0\n0 0 0 0.5 0.5 0.5\n",
     "Premature end of line in '%s', while reading vertex 0 of 1"},
    {"MissingColours", "COFF\n1 0\n0 0 0\n", "Premature end of line in '%s', while reading vertex 0 of 1"},
    {"MissingNormal", "NCOFF\n1 0\n0 0 0 1 2 3 0 1\n", "Premature end of line in '%s', while reading vertex 0 of 1"},
    {"LineOf511LeavesEmptyLine", "OFF\n2 0\n" + line511("1 2 3") + "\n4 5 6\n",
     "Premature end of line in '%s', while reading vertex 1 of 2"},
    {"LongLineRemainderIsNoVertex", "OFF\n2 0\n" + line511("1 2 3") + "x\n4 5 6\n",
     "Premature end of line in '%s', while reading vertex 1 of 2"},
    {"MissingFace", "OFF\n3 2\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n",
     "Premature end of file in '%s', while reading face 1 of 2"},
    {"TwoVertexFace", "OFF\n4 1\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n2 0 1\n",
     "Premature end of line in '%s', while reading face 0 of 1"},
    {"PolygonIndexOutOfRange", "OFF\n4 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n3 0 1 2\n4 0 1 2 4\n",
     "Premature end of line in '%s', while reading face 1 of 2"},
    {"PolygonShortOfIndices", "OFF\n4 1\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n5 0 1 2 3\n",
     "Premature end of line in '%s', while reading face 0 of 1"},
    {"MissingFaceAfterPolygon", "OFF\n4 3\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n4 0 1 2 3\n3 0 1 2\n",
     "Premature end of file in '%s', while reading face 2 of 3"},
    {"BadTriangleAfterPolygon", "OFF\n4 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n4 0 1 2 3\n3 0 1\n",
     "Premature end of line in '%s', while reading face 1 of 2"},
    {"IndexEqualToCount", "OFF\n3 1\n0 0 0\n1 0 0\n0 1 0\n3 0 1 3\n",
     "Premature end of line in '%s', while reading face 0 of 1"},
    {"NegativeIndex", "OFF\n3 1\n0 0 0\n1 0 0\n0 1 0\n3 0 -1 2\n",
     "Premature end of line in '%s', while reading face 0 of 1"},
    {"HugeIndex", "OFF\n3 1\n0 0 0\n1 0 0\n0 1 0\n3 0 1 99999999999999999999\n",
     "Premature end of line in '%s', while reading face 0 of 1"},
    {"TooFewIndices", "OFF\n3 1\n0 0 0\n1 0 0\n0 1 0\n3 0 1\n",
     "Premature end of line in '%s', while reading face 0 of 1"},
    {"FractionalIndex", "OFF\n3 1\n0 0 0\n1 0 0\n0 1 0\n3 0 1.5 2\n",
     "Premature end of line in '%s', while reading face 0 of 1"},
    {"BlankFaceLine", "OFF\n3 2\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n\n3 0 1 2\n",
     "Premature end of line in '%s', while reading face 1 of 2"},
    // Coordinates that cannot be stored, named with their line and number.
    {"NanCoordinate", "OFF\n2 0\n0 0 0\n1 nan 0\n",
     "Coordinate not finite in '%s', while reading vertex 1 of 2, line 4: nan"},
    {"InfinityAnyCase", "COFF\n1 0\n0 0 -INFINITY 1 2 3\n",
     "Coordinate not finite in '%s', while reading vertex 0 of 1, line 3: -INFINITY"},
    {"NanWithPayload", "OFF\n1 0\n\t+NaN(7) 0 0\n",
     "Coordinate not finite in '%s', while reading vertex 0 of 1, line 3: +NaN(7)"},
    {"BeyondFloat", "OFF\n2 0\n0 0 0\n1 1e39 0\n",
     "Value out of range for float in '%s', while reading vertex 1 of 2, line 4: 1e39"},
    {"HexadecimalBeyondFloat", "OFF\n2 0\n0 0 0\n-0x1p200 0 0\n",
     "Value out of range for float in '%s', while reading vertex 1 of 2, line 4: -0x1p200"},
    // Read in double and shifted: too far from the shift for a float.
    {"SurveyPointBeyondFloat", "OFF\n2 0\n500000 4100000 10\n500000 1e39 10\n",
     "Value out of range for float in '%s', while reading vertex 1 of 2, line 4: 1e39"},
    // The line is the file's: the pieces of a long line share its number.
    {"NanAfterLongLine", "OFF\n3 0\n" + line511("1 2 3") + "4 5 6\ninf 0 0\n",
     "Coordinate not finite in '%s', while reading vertex 2 of 3, line 4: inf"},
    {"NanGoingOnWithTheCountsLine", "OFF\n" + line511("1 0") + "nan 8 9\n",
     "Coordinate not finite in '%s', while reading vertex 0 of 1, line 2: nan"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. A failure then shows the case's name instead of the contents of the struct.
void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

// The parameter is a tuple because Combine pairs each case with each parsing mode.
class LoadErrors : public OffLoad, public ::testing::WithParamInterface<std::tuple<ErrorCase, int>> {};

// The table has one message per case and none per mode, so the three parsers must agree on the
// wording and on the place of the error. The slot is empty before the load, hence arrays found
// afterwards could only be left over from the failed attempt.
TEST_P(LoadErrors, FailWithTheirMessageAndLeaveNoArrays)
{
    const auto &[c, mode] = GetParam();
    Loaded r = load(c.text, mode);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.error, with_file(c.message));
    expect_empty_slot();
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadErrors,
                         ::testing::Combine(::testing::ValuesIn(kErrors), ::testing::ValuesIn(kModes)),
                         [](const auto &info) {
                             // Gives names such as EmptyFile_Mode0, so a failure tells which
                             // parser it came from and one combination can be picked with a
                             // filter.
                             return std::string(std::get<0>(info.param).name) + "_Mode" +
                                    std::to_string(std::get<1>(info.param));
                         });

// The end of the message is the C library's text for ENOENT.
TEST_F(OffLoad, MissingFileCannotBeOpened)
{
    path = dir.path("absent.off");
    Loaded r = load_path(path, 2);
    EXPECT_EQ(r.error, with_file("Cannot open file: %s: No such file or directory"));
}

// The second file fails at its header because of the trailing blank. By then the colour and normal
// bits of the first model are cleared, but its arrays are untouched: same pointer, still marked
// loaded. The points bit, set by hand, survives as well.
TEST_F(OffLoad, WrongHeaderClearsContentBitsAndKeepsArrays)
{
    ASSERT_EQ(load("NCOFF\n1 0\n0 0 0 1 2 3 0 0 1\n").ok, 1);
    rk_vertex *before = m.v;
    m.flags |= MODEL_POINTS;
    EXPECT_EQ(load("NCOFF \n1 0\n0 0 0\n").ok, 0);
    EXPECT_EQ(m.flags, (uint32_t)(MODEL_LOADED | MODEL_POINTS));
    EXPECT_EQ(m.v, before);
}

// The counterpart of the header failure: here the second file has a valid header and valid counts
// and fails only at its face, which has two corners. The earlier arrays are gone by then and
// cannot be kept, while a bit set by hand outlives the failure.
TEST_F(OffLoad, FailureAfterCountsReleasesAnEarlierModel)
{
    ASSERT_EQ(load("OFF\n3 1\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n").ok, 1);
    m.flags |= MODEL_FACES;
    EXPECT_EQ(load("OFF\n3 1\n0 0 0\n1 0 0\n0 1 0\n2 0 1\n").ok, 0);
    expect_empty_slot();
    EXPECT_EQ(m.flags, (uint32_t)MODEL_FACES);
}

// A pipe has no size to check counts against: its arrays must still fit in
// memory.
TEST_F(OffLoad, PipesLoadAndHugeCountsFailCleanly)
{
    struct Case {
        std::string text;
        // Empty when the load must succeed.
        const char *error;
    } cases[] = {
        {"OFF\n3 1\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", ""},
        {"OFF\n2147483647 2147483647\n", "Not enough memory for the points/faces in file: %s"},
    };
    // The huge counts need 28 bytes per vertex and 12 per triangle, 40 x 2147483647 or about 86
    // GB. A machine with more memory and swap than that might grant the arrays, so the expected
    // error could not be relied on there. The sizes from sysinfo are in units of mem_unit bytes.
    struct sysinfo si;
    ASSERT_EQ(sysinfo(&si), 0);
    if (((double)si.totalram + si.totalswap) * si.mem_unit > 2147483647.0 * 40) GTEST_SKIP() << "too much memory";
    path = dir.path("pipe");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    for (const Case &c : cases) {
        // Opening a FIFO blocks until its other end is opened too, so the writer needs its own
        // thread. The load has to run before the join; the other way round, both would wait for
        // ever.
        std::thread writer([&] {
            FILE *f = fopen(path.c_str(), "w");
            fputs(c.text.c_str(), f);
            fclose(f);
        });
        Loaded r = load_path(path, 2);
        writer.join();
        EXPECT_EQ(r.error, with_file(c.error));
        // An empty expected error stands for success, so ok must be 1 exactly then.
        EXPECT_EQ(r.ok, !*c.error);
    }
}

// ---- files that change or hide their size ----

// Files of /proc report the size 0 and still have content. A process whose
// whole environment is one OFF text shows it in /proc/<pid>/environ.
TEST_F(OffLoad, FileReportingSizeZeroIsReadToItsEnd)
{
    // The array's size includes the NUL at its end, and /proc shows that NUL after the entry too.
    // This is why the comparison below uses sizeof text, and why the loader meets one more byte
    // after the last face.
    char text[] = "OFF\n3 1\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n";
    // The program only has to exist while its environment is read. It is killed at the end, and
    // the 30 seconds limit its life if the test process dies first.
    char *argv[] = {const_cast<char *>("sleep"), const_cast<char *>("30"), nullptr};
    char *envp[] = {text, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, envp) != 0) GTEST_SKIP() << "cannot start sleep";
    std::string environ = "/proc/" + std::to_string(pid) + "/environ";
    // The new environment shows once the program has started.
    bool shown = wait_for([&] { return read_file(environ) == std::string(text, sizeof text); }, 10);
    // The loads make sense only if the environment appeared and its size is reported as 0;
    // otherwise they are left out and the child is just cleaned up.
    struct stat st;
    if (shown && stat(environ.c_str(), &st) == 0 && st.st_size == 0) {
        for (int mode : kModes) {
            Loaded r = load_path(environ, mode);
            EXPECT_EQ(r.ok, 1) << r.error;
            EXPECT_EQ(m.nv, 3u);
            EXPECT_EQ(m.nf, 1u);
            // Each mode starts without arrays, so the counts checked above come with arrays of its
            // own load.
            off_unload(&state, &m);
        }
    }
    // The kill comes first because waitpid would otherwise wait out the sleep; the wait then
    // collects the child so that no zombie is left.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Runs `change` once the loader has begun reading `file` (its descriptor in
// this process has moved past the start), or after the load when it never
// saw it: either way after the loader took the file's size.
struct WhileLoading {
    // Atomic because the test thread sets it while the watcher polls it.
    std::atomic<bool> done{false};
    std::thread watcher;
    // Starts the watcher at once, so the object has to be made before the load. File and function
    // are captured by value, as the arguments may be temporaries. What the function itself
    // captures by reference must live until finish() returns.
    WhileLoading(const std::string &file, std::function<void()> change)
    {
        watcher = std::thread([this, file, change] {
            while (!done && !reading(file)) std::this_thread::yield();
            change();
        });
    }
    // Must be called after the load and before the object goes: destroying a std::thread that was
    // not joined ends the program. Setting `done` frees a watcher that never saw the file being
    // read, and the change still runs once before the join returns.
    void finish()
    {
        done = true;
        watcher.join();
    }
    // Looks through this process's descriptors for one whose link target is `file`. The comparison
    // is textual, so `file` has to be the absolute path the kernel reports.
    static bool reading(const std::string &file)
    {
        // If the directory cannot be opened, d is null, the loop does not run and the answer is
        // false.
        DIR *d = opendir("/proc/self/fd");
        bool found = false;
        while (dirent *e = d ? readdir(d) : nullptr) {
            char to[4096];
            std::string fd = std::string("/proc/self/fd/") + e->d_name;
            // readlink writes no terminating NUL, so the string is built from the returned length.
            // The entries "." and ".." are no links; readlink fails on them and they are skipped.
            ssize_t n = readlink(fd.c_str(), to, sizeof to - 1);
            if (n <= 0 || std::string(to, (size_t)n) != file) continue;
            std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
            std::string key;
            long long pos = 0;
            // The first line of an fdinfo file reads "pos:" and the offset. If the descriptor was
            // closed in the meantime nothing is read, key stays empty and the answer is false.
            info >> key >> pos;
            found = key == "pos:" && pos > 0;
        }
        if (d) closedir(d);
        return found;
    }
};

// Lines for the vertices from `from` up to but not including `to`. Number 1234 gives "234.125 1234
// -7.5". A line depends only on its number, so the pieces 0 to n/2 and n/2 to n together make the
// same text as 0 to n.
std::string vertex_lines(uint32_t from, uint32_t to)
{
    std::string s;
    for (uint32_t i = from; i < to; i++) s += std::to_string(i % 1000) + ".125 " + std::to_string(i) + " -7.5\n";
    return s;
}

// The counts promise 600000 vertices, the file has 300000 when it is opened and the others arrive
// during the load. The error must name vertex 300000 however the two threads are timed, so the
// appended lines must not be used even though they would complete the file.
TEST_F(OffLoad, FileGrowingWhileLoadingIsReadAsItWasWhenOpened)
{
    const uint32_t n = 600000;
    for (int mode : {1, 2}) {
        path = dir.write("grow.off", "OFF\n" + std::to_string(n) + " 0\n" + vertex_lines(0, n / 2));
        // Built before the watcher starts, so the append itself is not delayed by making the text.
        std::string rest = vertex_lines(n / 2, n);
        // The temporary stream closes at the end of the statement, so the data has been written
        // out by the time finish() returns.
        WhileLoading grow(path, [&] { std::ofstream(path, std::ios::app) << rest; });
        Loaded r = load_path(path, mode);
        grow.finish();
        EXPECT_EQ(r.error, with_file("Premature end of file '%s', while reading vertex 300000 of 600000"));
        expect_empty_slot();
    }
}

TEST_F(OffLoad, FileShrinkingWhileLoadingEndsPrematurely)
{
    const uint32_t n = 600000;
    std::string text = "OFF\n" + std::to_string(n) + " 0\n" + vertex_lines(0, n);
    for (int mode : {1, 2}) {
        path = dir.write("shrink.off", text);
        // A quarter of the text, well inside the vertex lines.
        off_t cut = (off_t)text.size() / 4;
        // An ASSERT in the lambda leaves only the lambda, on the watcher's thread; the test goes
        // on to finish() and joins as usual.
        WhileLoading shrink(path, [&] { ASSERT_EQ(truncate(path.c_str(), cut), 0); });
        Loaded r = load_path(path, mode);
        shrink.finish();
        // Loaded whole when the load was quicker than the cut. Otherwise the
        // text ends where the cut was, or inside the line that straddles the
        // end of what had been read before the cut.
        if (!r.ok) {
            // rfind with position 0 can match only at the start, so this tests for a prefix. The
            // vertex number is left open because it depends on how far the load had come when the
            // file was cut.
            EXPECT_TRUE(r.error.rfind(with_file("Premature end of file '%s', while reading vertex "), 0) == 0 ||
                        r.error.rfind(with_file("Premature end of line in '%s', while reading vertex "), 0) == 0)
                << r.error;
            expect_empty_slot();
        }
        off_unload(&state, &m);
    }
}

// Loading from memory is loading a file with the same bytes, in every mode
// and with blocks small enough that even short texts are split in two.
TEST_F(OffLoad, MemoryLoadsAsTheFileDoes)
{
    // The colours use hexadecimal, octal and a negative number, so the comparison covers more than
    // plain decimals. Face indices reach 1999, the last valid one for 2000 vertices.
    std::string cave = "COFF\n2000 1000\n";
    for (int i = 0; i < 2000; i++) cave += std::to_string(i * 0.25) + " 1e-3 -" + std::to_string(i) + " 0x10 010 -1\n";
    for (int i = 0; i < 1000; i++) cave += "3 " + std::to_string(i) + " " + std::to_string(i + 1) + " 1999\n";
    // The whole cave, its first half, the cave with a changed last line, a number longer than one
    // 511-character piece, a header without counts, and no text. In the third, cutting 9
    // characters from "3 999 1000 1999" and its line feed leaves "3 999 1", which becomes the
    // valid face "3 999 19 9 9". Whether a text loads does not matter here, only that both ways
    // give the same result.
    const std::string texts[] = {cave, cave.substr(0, cave.size() / 2), cave.substr(0, cave.size() - 9) + "9 9 9\n",
                                 "OFF\n2 0\n1 2 3\n" + std::string(600, '5') + " 1 2\n", "NOFF\n", ""};
    state.tuning.offSplitBytes = 64;
    for (const std::string &text : texts) {
        for (int mode : kModes) {
            SCOPED_TRACE(mode);
            m = rk_model{};
            Loaded f = load(text, mode);
            // The copy takes over the arrays. Emptying m afterwards keeps the second load from
            // releasing them, and at the end each of the two models is unloaded once.
            rk_model fromFile = m;
            m = rk_model{};
            // The name of the file just loaded, so that both error messages contain the same path.
            m.filename = const_cast<char *>(path.c_str());
            int ok = off_load_memory(&state, &m, text.data(), text.size());
            EXPECT_EQ(ok, f.ok);
            EXPECT_EQ(ok ? "" : std::string(state.errorText), f.error);
            EXPECT_EQ(m.flags, fromFile.flags);
            if (ok && f.ok) {
                ASSERT_EQ(m.nv, fromFile.nv);
                ASSERT_EQ(m.nf, fromFile.nf);
                EXPECT_EQ(memcmp(m.v, fromFile.v, sizeof(rk_vertex) * m.nv), 0);
                EXPECT_EQ(memcmp(m.t, fromFile.t, sizeof(rk_triangle) * m.nf), 0);
            }
            off_unload(&state, &fromFile);
            off_unload(&state, &m);
        }
    }
}

// ---- quirks that load ----

struct V {
    float x, y, z;
    int r, g, b;          // -1: not checked
    // Zeros are expected when the file gives no normals; unlike the colours, the normals are
    // compared in each case.
    float nx, ny, nz;
};

struct QuirkCase {
    const char *name;
    std::string text;
    uint32_t flags;  // MODEL_COLORS / MODEL_NORMALS expected
    // If empty, neither the vertices nor their count are checked; face cases use this.
    std::vector<V> vertices;
    // The triangles after polygons have been split, not the faces as the file lists them. An empty
    // list means that the model must have none.
    std::vector<std::array<uint32_t, 3>> faces;
};

const float kInf = INFINITY;

// Some results follow from C number rules. Colours keep their low byte: 256 gives 0, -1 gives 255
// and octal 010 gives 8. In "08 9" the octal number ends before the 8, so the three colours are 0,
// 8 and 9. A polygon becomes a fan around its first corner: "5 4 3 2 1 0 99" gives 4 3 2, 4 2 1
// and 4 1 0, and the 99 lies beyond the five indices, so its being out of range does no harm.
const QuirkCase kQuirks[] = {
    {"CrLfLineEnds", "OFF\r\n2 1\r\n1 2 3\r\n4 5 6\r\n3 0 1 1\r\n", 0,
     {{1, 2, 3, -1, -1, -1, 0, 0, 0}, {4, 5, 6, -1, -1, -1, 0, 0, 0}}, {{0, 1, 1}}},
    {"CountsLineWithEdgeCount", "OFF\n1 0 17\n1 2 3\n", 0, {{1, 2, 3, -1, -1, -1, 0, 0, 0}}, {}},
    {"PointCloudWithoutFaces", "OFF\n5 0\n0 0 0\n1 0 0\n2 0 0\n3 0 0\n4 0 0\n", 0,
     {{0, 0, 0, -1, -1, -1, 0, 0, 0}, {1, 0, 0, -1, -1, -1, 0, 0, 0}, {2, 0, 0, -1, -1, -1, 0, 0, 0},
      {3, 0, 0, -1, -1, -1, 0, 0, 0}, {4, 0, 0, -1, -1, -1, 0, 0, 0}},
     {}},
    {"TrailingFieldsIgnored", "OFF\n1 0\n1 2 3 200 100 50 junk\n", 0, {{1, 2, 3, -1, -1, -1, 0, 0, 0}}, {}},
    {"ColoursModulo256AndBases", "COFF\n3 0\n0 0 0 256 -1 010\n1 1 1 0x10 0X1f 255\n2 2 2 +7 -256 511\n",
     MODEL_COLORS,
     {{0, 0, 0, 0, 255, 8, 0, 0, 0}, {1, 1, 1, 16, 31, 255, 0, 0, 0}, {2, 2, 2, 7, 0, 255, 0, 0, 0}}, {}},
    {"ColourOctalStopsAtEight", "COFF\n1 0\n0 0 0 08 9\n", MODEL_COLORS, {{0, 0, 0, 0, 8, 9, 0, 0, 0}}, {}},
    {"NormalsAfterColours", "NCOFF\n1 0\n1 2 3 4 5 6 0.5 0.25 -1\n", MODEL_COLORS | MODEL_NORMALS,
     {{1, 2, 3, 4, 5, 6, 0.5f, 0.25f, -1}}, {}},
    {"NormalsWithoutColours", "NOFF\n1 0\n1 2 3 0 1 0 9 9 9\n", MODEL_NORMALS, {{1, 2, 3, -1, -1, -1, 0, 1, 0}}, {}},
    {"FloatForms", "OFF\n3 0\n+1.5 -2e3 0x1p-2\n.5 5. -0.125\n3.4e38 -1E-3 123456789.123456789\n", 0,
     {{1.5f, -2000, 0.25f, -1, -1, -1, 0, 0, 0},
      {0.5f, 5, -0.125f, -1, -1, -1, 0, 0, 0},
      {3.4e38f, -0.001f, 123456789.123456789f, -1, -1, -1, 0, 0, 0}},
     {}},
    // Normals are no place: kept as written, whatever they are.
    {"NormalsMayBeNanOrInfinite", "NOFF\n1 0\n1 2 3 inf -1e39 0\n", MODEL_NORMALS,
     {{1, 2, 3, -1, -1, -1, kInf, -kInf, 0}}, {}},
    {"NumbersWithoutBlanks", "OFF\n1 0\n1-2-3\n", 0, {{1, -2, -3, -1, -1, -1, 0, 0, 0}}, {}},
    {"TabsAndFormFeeds", "OFF\n1 0\n\t1\v2\f3\n", 0, {{1, 2, 3, -1, -1, -1, 0, 0, 0}}, {}},
    {"HexadecimalAndOctalIndices",
     "OFF\n11 2\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n"
     "3 0x0 0X8 0xa\n0x3 010 07 +1\n",
     0, {}, {{0, 8, 10}, {8, 7, 1}}},
    {"PolygonsFanTriangulated",
     "OFF\n5 4\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n0 2 0\n3 0 1 2\n4 0 1 2 3\n5 4 3 2 1 0 99\n3 1 2 3\n", 0, {},
     {{0, 1, 2}, {0, 1, 2}, {0, 2, 3}, {4, 3, 2}, {4, 2, 1}, {4, 1, 0}, {1, 2, 3}}},
    {"FaceTrailingNumbersIgnored", "OFF\n3 1\n0 0 0\n1 0 0\n0 1 0\n3 2 1 0 5 6 7\n", 0, {}, {{2, 1, 0}}},
    {"LongLineReadAsTwoVertices", "OFF\n2 0\n" + line511("1 2 3") + "4 5 6\n", 0,
     {{1, 2, 3, -1, -1, -1, 0, 0, 0}, {4, 5, 6, -1, -1, -1, 0, 0, 0}}, {}},
    {"LongCountsLineRemainderIsVertex", "OFF\n" + line511("1 0") + "7 8 9\n", 0, {{7, 8, 9, -1, -1, -1, 0, 0, 0}},
     {}},
    {"NoFinalLineFeed", "OFF\n1 1\n1 2 3\n3 0 0 0", 0, {{1, 2, 3, -1, -1, -1, 0, 0, 0}}, {{0, 0, 0}}},
    {"LinesAfterTheFacesIgnored", "OFF\n1 0\n1 2 3\nanything\n", 0, {{1, 2, 3, -1, -1, -1, 0, 0, 0}}, {}},
};

void PrintTo(const QuirkCase &c, std::ostream *os) { *os << c.name; }

class LoadQuirks : public OffLoad, public ::testing::WithParamInterface<std::tuple<QuirkCase, int>> {};

// Both the count of triangles and their order are compared, so a parser that splits the work must
// still put its results together in file order.
TEST_P(LoadQuirks, LoadAsTheLineReaderDoes)
{
    const auto &[c, mode] = GetParam();
    Loaded r = load(c.text, mode);
    ASSERT_EQ(r.ok, 1) << r.error;
    EXPECT_EQ(m.flags, (uint32_t)(MODEL_LOADED | c.flags));
    if (!c.vertices.empty()) {
        ASSERT_EQ(m.nv, c.vertices.size());
    }
    for (size_t i = 0; i < c.vertices.size(); i++) {
        const V &e = c.vertices[i];
        const rk_vertex &v = m.v[i];
        EXPECT_EQ(v.x, e.x) << i;
        EXPECT_EQ(v.y, e.y) << i;
        EXPECT_EQ(v.z, e.z) << i;
        // EXPECT_EQ takes -0 and 0 as equal; the sign bit tells them apart.
        EXPECT_EQ(std::signbit(v.z), std::signbit(e.z)) << i;
        // Without colours in the file the loader fills in a ramp by height, so such cases give -1
        // here and leave the values to a test of their own.
        if (e.r >= 0) {
            EXPECT_EQ((int)v.r, e.r) << i;
        }
        if (e.g >= 0) {
            EXPECT_EQ((int)v.g, e.g) << i;
        }
        if (e.b >= 0) {
            EXPECT_EQ((int)v.b, e.b) << i;
        }
        EXPECT_EQ(v.nx, e.nx) << i;
        EXPECT_EQ(v.ny, e.ny) << i;
        EXPECT_EQ(v.nz, e.nz) << i;
    }
    // nf counts triangles: the fan case lists 4 faces and must end with 7.
    ASSERT_EQ(m.nf, c.faces.size());
    for (size_t i = 0; i < c.faces.size(); i++)
        for (int k = 0; k < 3; k++) EXPECT_EQ(m.t[i].idx[k], c.faces[i][k]) << i;
    // The marked and deleted fields have one bit per vertex. nv / 8 + 1 bytes cover a remainder:
    // 11 vertices need 2 bytes. A freshly loaded model must have no bit set in either.
    for (uint32_t b = 0; b < m.nv / 8 + 1; b++) {
        EXPECT_EQ(m.mv[b], 0);
        EXPECT_EQ(m.dv[b], 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadQuirks,
                         ::testing::Combine(::testing::ValuesIn(kQuirks), ::testing::ValuesIn(kModes)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_Mode" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST_F(OffLoad, ModelsWithoutColoursAreRampedByHeight)
{
    // The heights are in y, at -10, 0 and 10. The flag for colours stays clear although the
    // vertices get some, since it tells what the file contained.
    ASSERT_EQ(load("OFF\n3 0\n0 -10 0\n0 0 0\n0 10 0\n").ok, 1);
    EXPECT_EQ(m.flags & MODEL_COLORS, 0u);
    EXPECT_GT(m.v[0].b, m.v[0].r);  // lowest: blue
    EXPECT_GT(m.v[2].r, m.v[2].b);  // highest: warm
    EXPECT_NE(m.v[1].r, m.v[0].r);
    // No height range: one colour. An OFF file places no vertex at NaN;
    // other sources may.
    ASSERT_EQ(load("OFF\n2 0\n0 5 0\n0 6 0\n").ok, 1);
    // Set by hand after a normal load, then the ramp is run again directly. Only the height of
    // vertex 0 is still a number, so there is no range to divide by.
    m.v[1].x = m.v[1].y = m.v[1].z = NAN;
    off_ramp_colors(&state, &m);
    EXPECT_EQ(m.v[0].r, m.v[1].r);
}

TEST_F(OffLoad, TrimCutsAtCarriageReturnThenLineFeed)
{
    // Writable arrays, because off_trim cuts in place. In the second one the carriage return comes
    // after the line feed: cutting at the first leaves "OFF\nx", and the cut at the line feed must
    // still follow. The third has neither and stays as it is.
    char a[] = "OFF\r\nx", b[] = "OFF\nx\r", c[] = "OFF";
    off_trim(a), off_trim(b), off_trim(c);
    EXPECT_STREQ(a, "OFF");
    EXPECT_STREQ(b, "OFF");
    EXPECT_STREQ(c, "OFF");
}

// After an unload nv is still 1 and the colour bit still set, although the arrays are null. Code
// that is about to touch the arrays therefore has to look at MODEL_LOADED or the pointers, not at
// the count.
TEST_F(OffLoad, UnloadKeepsSettings)
{
    ASSERT_EQ(load("COFF\n1 0\n0 0 0 1 2 3\n").ok, 1);
    m.flags |= MODEL_EDGES;
    m.decRate = 3;
    off_unload(&state, &m);
    expect_empty_slot();
    EXPECT_EQ(m.flags, (uint32_t)(MODEL_COLORS | MODEL_EDGES));
    EXPECT_EQ(m.decRate, 3u);
    EXPECT_EQ(m.nv, 1u);
}

// ---- debug lines ----

struct DebugCase {
    const char *name;
    unsigned verbosity;
    const char *header;
    // Everything written to stderr during the load, compared as a whole, so an extra line or
    // another order fails too.
    const char *expected;  // %s stands for the file name
};

// Level two writes the lines of level one and adds the face count before the last one. The sizes
// are whole megabytes, so buffers for 3 vertices are reported as 0 MB.
const DebugCase kDebug[] = {
    {"Silent", 0, "NCOFF", ""},
    {"LevelOneAnnouncesNormalsThenColours", 1, "NCOFF",
     "Will read vertex normals from this file\nWill read vertex colors from this file\nDeleting old model data\n"
     "Allocated vertex buffer: 0 MB\nAllocated triangle buffer: 0 MB\nAllocated marked vertex bitfield: 0 MB\n"
     "Allocated deleted vertex bitfield: 0 MB\n%s: Reading 3 vertexes\nAll data loaded.\n"},
    {"LevelTwoCountsFaces", 2, "OFF",
     "Deleting old model data\nAllocated vertex buffer: 0 MB\nAllocated triangle buffer: 0 MB\n"
     "Allocated marked vertex bitfield: 0 MB\nAllocated deleted vertex bitfield: 0 MB\n%s: Reading 3 vertexes\n"
     "Loading 1 faces...\nAll data loaded.\n"},
};

void PrintTo(const DebugCase &c, std::ostream *os) { *os << c.name; }

// Takes no mode: these loads run with the default of load(), two threads.
class LoadDebug : public OffLoad, public ::testing::WithParamInterface<DebugCase> {};

TEST_P(LoadDebug, WritesItsLinesAtItsLevels)
{
    const DebugCase &c = GetParam();
    state.verbosity = c.verbosity;
    bool full = !strcmp(c.header, "NCOFF");
    // What follows the three coordinates on a vertex line, line feed included: three colours and a
    // normal for NCOFF, nothing for OFF. The same three vertices thus fit both headers.
    std::string v = full ? " 1 2 3 0 0 1\n" : "\n";
    testing::internal::CaptureStderr();
    Loaded r = load(std::string(c.header) + "\n3 1\n0 0 0" + v + "1 0 0" + v + "0 1 0" + v + "3 0 1 2\n");
    // Fetched before the first ASSERT: leaving the test with the capture still on would swallow
    // the output of what runs next.
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.ok, 1) << r.error;
    EXPECT_EQ(err, with_file(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadDebug, ::testing::ValuesIn(kDebug),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(OffLoad, ReportsBufferSizesInWholeMegabytes)
{
    cavegen_opts o;
    o.vertices = 100000;
    o.mesh = true;
    path = dir.path("cave.off");
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(cavegen_write(o, f));
    fclose(f);
    state.verbosity = 1;
    testing::internal::CaptureStderr();
    ASSERT_EQ(load_path(path, 2).ok, 1);
    std::string err = testing::internal::GetCapturedStderr();
    // 100000 vertices of 28 bytes, about 200000 triangles of 12 bytes.
    EXPECT_NE(err.find("Allocated vertex buffer: 2 MB\n"), std::string::npos) << err;
    // Sizes are cut down, not rounded: 100000 x 28 bytes is 2.67 megabytes of 1048576 bytes, and
    // 200000 x 12 bytes is 2.29, so both lines say 2.
    EXPECT_NE(err.find("Allocated triangle buffer: 2 MB\n"), std::string::npos) << err;
    // A triangulated surface has about twice as many triangles as vertices; the bound allows 2000
    // either way around 200000.
    EXPECT_NEAR(m.nf, 2.0 * m.nv, 0.02 * m.nv);
}

// ---- the cave generator ----

TEST_F(OffLoad, CavegenWritesSeededMeshesWithColoursAndNormals)
{
    std::string gen = tool_path("cavegen"), a = dir.path("a.off"), b = dir.path("b.off"), c = dir.path("c.off");
    RunResult help = run_program({gen, "--help"}, dir.dir);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: cavegen"), std::string::npos);
    // Bad arguments must end with status 2: first a negative count, then an unknown option.
    EXPECT_EQ(run_program({gen, "-n", "-5"}, dir.dir).status, 2);
    EXPECT_EQ(run_program({gen, "--bogus"}, dir.dir).status, 2);
    // Files a and b use the same seed with the long and the short option names and must be
    // identical byte for byte; c differs only in its seed and must not be the same.
    ASSERT_EQ(run_program({gen, "-s", "3", "-n", "5000", "--mesh", "--colors", "--normals", "-o", a}, dir.dir).status,
              0);
    ASSERT_EQ(run_program({gen, "-s", "3", "-n", "5000", "-m", "-c", "-N", "-o", b}, dir.dir).status, 0);
    ASSERT_EQ(run_program({gen, "-s", "4", "-n", "5000", "-m", "-c", "-N", "-o", c}, dir.dir).status, 0);
    EXPECT_EQ(read_file(a), read_file(b));
    EXPECT_NE(read_file(a), read_file(c));
    EXPECT_EQ(read_file(a).rfind("NCOFF\n5000 ", 0), 0u);

    path = a;
    ASSERT_EQ(load_path(a, 2).ok, 1) << state.errorText;
    EXPECT_EQ(m.flags, (uint32_t)(MODEL_LOADED | MODEL_COLORS | MODEL_NORMALS));
    EXPECT_EQ(m.nv, 5000u);
    // Allows 500 either way around 10000 triangles.
    EXPECT_NEAR(m.nf, 2.0 * m.nv, 0.1 * m.nv);
    float ymin = m.v[0].y, ymax = ymin;
    for (uint32_t i = 0; i < m.nv; i++) {
        const rk_vertex &v = m.v[i];
        // The squared length is enough to tell a unit normal and needs no square root. The
        // tolerance covers the rounding of the written decimals.
        EXPECT_NEAR(v.nx * v.nx + v.ny * v.ny + v.nz * v.nz, 1.0f, 1e-4f) << i;
        ymin = std::min(ymin, v.y), ymax = std::max(ymax, v.y);
    }
    EXPECT_GT(ymax - ymin, 2.0f);  // metres: a passage several metres high
    EXPECT_LT(ymax - ymin, 200.0f);
}

TEST_F(OffLoad, CavegenCountsAreExactForAnySize)
{
    // Includes 0: a file that announces no vertices and no faces loads successfully as an empty
    // model.
    for (uint32_t n : {0u, 1u, 7u, 1999u, 2000u, 12345u}) {
        for (bool mesh : {false, true}) {
            cavegen_opts o;
            o.vertices = n;
            o.mesh = mesh;
            ASSERT_EQ(load(generate(o)).ok, 1) << state.errorText;
            EXPECT_EQ(m.nv, n);
            if (!mesh) {
                EXPECT_EQ(m.nf, 0u);
            }
        }
    }
}

// The model the generator builds in memory is the file's: the same wall
// vertices (the file adds loose points to make up the count), colours and
// triangles, for meshes and for jittered clouds alike.
TEST_F(OffLoad, CavegenModelIsTheFilesModel)
{
    for (bool mesh : {false, true}) {
        cavegen_opts o;
        o.vertices = 3000;
        o.mesh = mesh;
        o.colors = true;
        ASSERT_EQ(load(generate(o)).ok, 1) << state.errorText;
        rk_model built{};
        cavegen_model(o, &built);
        // Keeps the comparison below from passing on a nearly empty model.
        ASSERT_GT(built.nv, 2000u);
        ASSERT_LE(built.nv, m.nv);
        ASSERT_EQ(built.nf, m.nf);
        // Mismatches are counted and reported once, instead of up to 3000 separate failures.
        int off = 0;
        for (uint32_t i = 0; i < built.nv; i++) {
            const rk_vertex &a = built.v[i], &b = m.v[i];
            // Vertex i is compared with vertex i, which works because the loose points come after
            // the wall vertices in the file. Coordinates in the file went through decimal text and
            // so get a tolerance; colours are whole numbers and must match exactly.
            off += std::fabs(a.x - b.x) > 1e-4f || std::fabs(a.y - b.y) > 1e-4f || std::fabs(a.z - b.z) > 1e-4f ||
                   a.r != b.r || a.g != b.g || a.b != b.b;
        }
        EXPECT_EQ(off, 0) << (mesh ? "mesh" : "cloud") << ": vertices unlike the file's";
        EXPECT_EQ(memcmp(built.t, m.t, sizeof(rk_triangle) * m.nf), 0);
        off_unload(&state, &built);
    }
}

// ---- the fast parsers against the reference on generated caves ----

std::string generate(const cavegen_opts &o)
{
    char *data = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&data, &size);
    bool ok = cavegen_write(o, f);
    // open_memstream sets data and size for good only when the stream is flushed or closed, so the
    // copy has to come after this. The buffer then belongs to the caller and is freed with free().
    fclose(f);
    std::string s(data, size);
    free(data);
    return ok ? s : std::string();
}

// Byte offset of the start of line `n` (0 = header).
size_t line_start(const std::string &s, size_t n)
{
    size_t at = 0;
    while (n--) at = s.find('\n', at) + 1;
    return at;
}

// Replaces the characters up to the line feed and keeps the line feed, so the number of lines
// stays the same whatever the length of the new text.
void replace_line(std::string &s, size_t n, const std::string &with)
{
    size_t a = line_start(s, n), b = s.find('\n', a);
    s.replace(a, b - a, with);
}

struct CaveCase {
    const char *name;
    cavegen_opts opt;
    // Called without a null check, so cases that change nothing use no_edit.
    void (*edit)(std::string &);  // damage or oddities applied to the text
    const char *outcome;          // error of the reference load, "" when it succeeds; %s is the file
};

void no_edit(std::string &) {}

// Odd but valid forms on every 997th vertex line: the fast path hands them on.
void odd_forms(std::string &s)
{
    static const char *forms[] = {"+1.5 -2.25 0x1.8p3", "1e3 2E-2 3", "1e-50 -0 .5", "0x10 010 +0"};
    size_t n = 0;
    for (size_t i = 2; i < 100000; i += 997, n++) replace_line(s, i, forms[n % 4]);
}

void crlf(std::string &s)
{
    std::string out;
    // Room for one more byte per 32 characters; with shorter lines the string simply grows.
    out.reserve(s.size() * 33 / 32);
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    s.swap(out);
}

// A long line in the middle of the upper half of the first block shifts
// every later line by one; whatever that gives must be the same everywhere.
void long_line(std::string &s) { replace_line(s, 60000, "1 2 3" + std::string(600, ' ') + "4 5 6"); }
void line_of_511(std::string &s) { replace_line(s, 70000, line511("1 2 3")); }
// Pairs of vertex lines joined into one line of two 511-character pieces,
// all through the first few megabytes.
void joined_lines(std::string &s)
{
    std::string out;
    size_t a = line_start(s, 2), at = a;
    out.append(s, 0, a);
    // Covers 60000 of the 100000 vertices. The first line of a pair is padded to a full piece and
    // the second follows with its line feed, so the reader still gets one vertex from each piece
    // and the number of vertices stays right.
    for (int pair = 0; pair < 30000; pair++) {
        size_t e1 = s.find('\n', at), e2 = s.find('\n', e1 + 1);
        out += line511(s.substr(at, e1 - at)) + s.substr(e1 + 1, e2 - e1);
        at = e2 + 1;
    }
    out.append(s, at, std::string::npos);
    s.swap(out);
}
void bad_vertex_upper_half(std::string &s) { replace_line(s, 2 + 80000, "1 2 x"); }
void bad_vertex_lower_half(std::string &s) { replace_line(s, 2 + 1234, "1 2"); }
// Face 150000, behind the header, the counts and 100000 vertex lines. It fails for having only two
// corners.
void bad_face(std::string &s) { replace_line(s, 2 + 100000 + 150000, "2 1 2"); }
// Quads in both halves of the face block: every later triangle moves up.
void quads(std::string &s)
{
    // A quad gives two triangles, so those after the first one move up by one place and those
    // after the second by two. The model ends with two triangles more than the count in the file.
    replace_line(s, 2 + 100000 + 1000, "4 1 2 3 4");
    replace_line(s, 2 + 100000 + 150000, "4 5 6 7 8");
}
// Takes away about 50 face lines of some 20 bytes, which is why the expected message names face
// 199434 of 199484.
void truncated(std::string &s) { s.resize(s.size() - 1000); }
// A lone point has no digit and is no number, so the vertex fails at its first coordinate.
void bad_vertex_second_block(std::string &s) { replace_line(s, 2 + 1150000, "."); }
void nan_upper_half(std::string &s) { replace_line(s, 2 + 80000, "1 NaN 2 0 0 1"); }

// The options start with the seed and the number of vertices. Face totals in the messages, such as
// 199502 for seed 12, are what the generator makes of that seed: a change to the generator or to a
// seed changes them too.
const CaveCase kCaves[] = {
    {"CloudWithNormalsAndColours", {5, 100000, false, true, true}, no_edit, ""},
    {"Mesh", {6, 100000, true, false, false}, no_edit, ""},
    {"CloudOverSeveralBlocks", {7, 1200000, false, false, false}, no_edit, ""},
    {"OddNumberForms", {8, 100000, false, false, false}, odd_forms, ""},
    {"CarriageReturns", {9, 100000, true, true, false}, crlf, ""},
    // The last vertex line becomes a line after the vertices, ignored.
    {"LongLine", {10, 100000, false, false, false}, long_line, ""},
    {"ManyLongLines", {10, 100000, false, false, false}, joined_lines, ""},
    {"LineOf511", {10, 100000, false, false, false}, line_of_511,
     "Premature end of line in '%s', while reading vertex 69999 of 100000"},
    {"BadVertexInUpperHalf", {11, 100000, false, true, false}, bad_vertex_upper_half,
     "Premature end of line in '%s', while reading vertex 80000 of 100000"},
    {"BadVertexInLowerHalf", {11, 100000, false, true, false}, bad_vertex_lower_half,
     "Premature end of line in '%s', while reading vertex 1234 of 100000"},
    {"BadFace", {12, 100000, true, false, false}, bad_face,
     "Premature end of line in '%s', while reading face 150000 of 199502"},
    {"QuadsFanned", {12, 100000, true, false, false}, quads, ""},
    {"TruncatedInFaces", {13, 100000, true, false, false}, truncated,
     "Premature end of file in '%s', while reading face 199434 of 199484"},
    {"BadVertexInSecondBlock", {14, 1200000, false, false, false}, bad_vertex_second_block,
     "Premature end of line in '%s', while reading vertex 1150000 of 1200000"},
    {"NanInUpperHalf", {11, 100000, false, true, false}, nan_upper_half,
     "Coordinate not finite in '%s', while reading vertex 80000 of 100000, line 80003: NaN"},
};

void PrintTo(const CaveCase &c, std::ostream *os) { *os << c.name; }

// ---- the in-place number converters ----

// What the fast converter for T made of a set of strings: how many it took,
// and the first few it took differently from strtof or strtod (value bits or
// end), which must be none.
struct Agreement {
    // Counted so that a converter which declines nearly everything cannot pass as correct.
    size_t taken = 0;
    std::vector<std::string> wrong;
};

// s lies as in a loader's block: a line feed after it, zeros past that.
template <class T> void compare_fast(const std::string &s, Agreement &a)
{
    const std::string buf = s + "\n" + std::string(16, '\0');
    const char *b = buf.c_str();
    T got;
    // Returns the end of the number, or null when it does not take the string; a null is never
    // counted as wrong.
    const char *e = off_fast_real(b, b + s.size(), got);
    if (!e) return;  // left to the C library
    a.taken++;
    char *refEnd;
    T want;
    if constexpr (std::is_same_v<T, float>)
        want = strtof(b, &refEnd);
    else
        want = strtod(b, &refEnd);
    // Compares bits, so that -0 and 0 differ, and also the end: for "1..2" both must stop at the
    // second point. At most 10 strings are kept to keep the failure message readable.
    if ((e != refEnd || memcmp(&got, &want, sizeof got)) && a.wrong.size() < 10) a.wrong.push_back(s);
}

// Decimals of every length around the fast path's limits, with signs,
// exponents, blanks and junk after them; floats exactly half way between
// two floats, which must not be rounded twice; and strings of a number's
// characters in any order.
std::vector<std::string> number_strings()
{
    std::vector<std::string> out = {
        "0", "-0", "0.0", "-0.000", ".5", "-.5", "5.", ".", "-", "-.", "", "1e", "1e+", "1.5e3", "1.5E-3", "7.e2",
        "0x10", "0X1p3", "+1", "inf", "-inf", "nan", "00012", "1..2", "--1", "1-2", "12.5x", " \t12.5", "\v1",
        "\f-2", "9999999.9999999", "99999999", "99999999.5", "0.00000001", "8388608.5", "4194304.25",
        "16777216.5", "3.4028235e38", "3.5e38", "1e-46", "1e-40", "4.9406564584124654e-324", "1e-400", "1e400",
        "1.00000005960464477539", "0.333333333333333333333333", "123456789012345678901234567890"};
    // A fixed seed, so a failure comes back with the same strings on the next run.
    std::mt19937_64 rng(20240611);
    // May return an empty string for n = 0, which gives forms such as ".5", "5." or a lone "-".
    auto digits = [&](int n) {
        std::string d;
        for (int k = 0; k < n; k++) d += (char)('0' + rng() % 10);
        return d;
    };
    for (int i = 0; i < 200000; i++) {
        std::string s = rng() % 4 ? "" : std::string(1 + rng() % 2, " \t"[rng() % 2]);
        if (rng() % 2) s += '-';
        s += digits((int)(rng() % 11));
        if (rng() % 4) {
            s += '.';
            s += digits((int)(rng() % 11));
        }
        if (rng() % 8 == 0) s += std::string(1, "eE"[rng() % 2]) + (rng() % 2 ? "-" : "") + digits(1 + (int)(rng() % 3));
        if (rng() % 16 == 0) s += "x.e+-5"[rng() % 6];
        out.push_back(s);
    }
    char text[64];
    for (int i = 0; i < 50000; i++) {
        float f = std::ldexp((float)(rng() % (1u << 23) + (1u << 23)), (int)(rng() % 8) - 6);  // 2^17 .. 2^24
        // The float has 24 significant bits and is scaled by 2^-6 to 2^1, so the middle between it
        // and its neighbour is at most 2^-7 = 0.0078125 fine. Seven decimals therefore write it
        // exactly, and the sum is exact in double. Rounding such a number to a double near it and
        // then to a float could go the wrong way.
        snprintf(text, sizeof text, "%.7f", ((double)f + std::nextafter(f, INFINITY)) / 2);
        out.push_back(text);
    }
    for (int i = 0; i < 100000; i++) {
        std::string s;
        // Strings of 1 to 12 characters, most of them no valid numbers. They test above all where
        // the converter stops and what it declines.
        for (int n = 1 + (int)(rng() % 12); n > 0; n--) s += "0123456789.-+eExXn \t"[rng() % 20];
        out.push_back(s);
    }
    return out;
}

TEST(FastNumbers, ConvertAsTheCLibraryOrLeaveItToIt)
{
    const std::vector<std::string> strings = number_strings();
    Agreement f, d;
    // Both types get the same strings, because their limits differ: a value that is exact in
    // double may need rounding as a float.
    for (const std::string &s : strings) compare_fast<float>(s, f), compare_fast<double>(s, d);
    auto list = [](const Agreement &a) {
        std::string l;
        for (const std::string &s : a.wrong) l += " \"" + s + "\"";
        return l;
    };
    EXPECT_TRUE(f.wrong.empty()) << "float:" << list(f);
    EXPECT_TRUE(d.wrong.empty()) << "double:" << list(d);
    // Most plain decimals are converted in place, not left to the C library.
    EXPECT_GT(f.taken, strings.size() / 2);
    EXPECT_GT(d.taken, strings.size() / 2);
}

class CaveLoads : public OffLoad, public ::testing::WithParamInterface<CaveCase> {};

// With == a 0 would equal a -0 and a NaN would differ from itself.
bool same_bits(float a, float b) { return !memcmp(&a, &b, sizeof a); }

// Mode 0 is checked against the table first, then modes 1 and 2 against mode 0. The parsers thus
// cannot pass by sharing a wrong result for the error, and the arrays need no expected values of
// their own.
TEST_P(CaveLoads, FastParsersMatchTheLineReaderBitForBit)
{
    const CaveCase &c = GetParam();
    std::string text = generate(c.opt);
    ASSERT_FALSE(text.empty());
    c.edit(text);
    path = dir.write("cave.off", text);
    // The file has the text now; the string is emptied before the models are loaded.
    text = std::string();

    Loaded ref = load_path(path, 0);
    EXPECT_EQ(ref.error, with_file(c.outcome));
    // As m is emptied after the copy, the loads below cannot release the reference arrays, which
    // are needed until the end of the loop.
    rk_model reference = m;
    m = rk_model{};
    for (int mode : {1, 2}) {
        Loaded r = load_path(path, mode);
        EXPECT_EQ(r.ok, ref.ok) << "mode " << mode;
        EXPECT_EQ(r.error, ref.error) << "mode " << mode;
        // Compared after failed loads too, so the parsers must also leave the same bits behind
        // when they give up.
        EXPECT_EQ(m.flags, reference.flags);
        if (r.ok && ref.ok) {
            ASSERT_EQ(m.nv, reference.nv);
            ASSERT_EQ(m.nf, reference.nf);
            // One count for the model: a shifted block would otherwise report up to a million
            // vertices one by one.
            size_t diff = 0;
            for (uint32_t i = 0; i < m.nv; i++) {
                const rk_vertex &a = m.v[i], &b = reference.v[i];
                diff += !same_bits(a.x, b.x) || !same_bits(a.y, b.y) || !same_bits(a.z, b.z) ||
                        !same_bits(a.nx, b.nx) || !same_bits(a.ny, b.ny) || !same_bits(a.nz, b.nz) || a.r != b.r ||
                        a.g != b.g || a.b != b.b;
            }
            EXPECT_EQ(diff, 0u) << "mode " << mode;
            EXPECT_EQ(memcmp(m.t, reference.t, sizeof(rk_triangle) * m.nf), 0) << "mode " << mode;
        }
        off_unload(&state, &m);
    }
    off_unload(&state, &reference);
}

INSTANTIATE_TEST_SUITE_P(Cases, CaveLoads, ::testing::ValuesIn(kCaves),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
