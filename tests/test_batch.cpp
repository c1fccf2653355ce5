// Batch mode: the real program with -b and no display at all runs its
// command files through the headless layer and exits 1 when any command
// line failed, naming the file and line, else 0.
#include <cstdlib>
#include <string>
#include <vector>

#include "support.h"

namespace {

const char kCave[] = "OFF\n4 2 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0.5\n3 0 1 2\n3 1 2 3\n";

struct BatchCase {
    const char *name;
    std::vector<const char *> script;  // the -c file; "$D" is the folder
    int status;
    const char *err;  // must appear on the standard error stream ("" for none)
};

void PrintTo(const BatchCase &c, std::ostream *os) { *os << c.name; }

const BatchCase kBatch[] = {
    {"EditsAndSaves", {"model 0 selection undelete-all", "model 0 transform scale 2", "model 0 undo",
                       "model 0 save out.off"}, 0, ""},
    {"UnparsedLine", {"model 0 save out.off", "no such command"}, 1, "clean.cmd:2: cannot parse: no such command"},
    {"FailedSave", {"model 0 save nowhere/out.off"}, 1, "clean.cmd:1: Cannot open file: nowhere/out.off: No such file or directory"},
    {"ModelNotLoaded", {"model 3 display points"}, 1, "clean.cmd:1: Model 3 not loaded"},
    {"CaptureNeedsAWindow", {"camera capture shot.png"}, 1, "there is no window to capture"},
    {"MissingReconstruction", {"model 0 nvm load 0 from missing.nvm"}, 1, "clean.cmd:1: Cannot open missing.nvm"},
    {"NothingToUndo", {"model 0 undo"}, 1, "clean.cmd:1: Nothing to undo"},
};

class Batch : public ::testing::TestWithParam<BatchCase> {};

TEST_P(Batch, ExitStatusSaysWhetherEveryCommandWorked)
{
    const BatchCase &k = GetParam();
    TempDir dir;
    dir.write("cave.off", kCave);
    std::string script;
    for (const char *line : k.script) script += std::string(line) + "\n";
    dir.write("clean.cmd", script);
    unsetenv("DISPLAY");  // no X server to be had
    RunResult r = run_program({ORKAL_BINARY, "-b", "-m", "cave.off", "-c", "clean.cmd"}, dir.dir, 60);
    EXPECT_EQ(r.status, k.status) << r.err;
    EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
    if (k.status == 0) {
        EXPECT_NE(read_file(dir.path("out.off")).find("OFF\n4 2 0\n"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, Batch, ::testing::ValuesIn(kBatch),
                         [](const ::testing::TestParamInfo<BatchCase> &i) { return std::string(i.param.name); });

// A model named on the command line that does not load fails the run.
TEST(BatchLoad, MissingModelFileFailsTheRun)
{
    TempDir dir;
    unsetenv("DISPLAY");
    RunResult r = run_program({ORKAL_BINARY, "-b", "missing.off"}, dir.dir, 60);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot load model: Cannot open file: missing.off"), std::string::npos) << r.err;
}

// With the shipped keymap as orkal.ini, a batch run writes what was asked
// (the answer of status) and the errors, and nothing of its bindings.
TEST(BatchOutput, OnlyAnswersAndErrors)
{
    TempDir dir;
    dir.write("cave.off", kCave);
    dir.write("orkal.ini", read_file(std::string(ORKAL_SOURCE_DIR) + "/examples/orkal.ini"));
    dir.write("ask.cmd", "status\nmodel 5 display points\n");
    unsetenv("DISPLAY");
    RunResult r = run_program({ORKAL_BINARY, "-b", "-m", "cave.off", "-c", "ask.cmd"}, dir.dir, 60);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty()) << r.err;
    EXPECT_EQ(lines.back(), "ask.cmd:2: Model 5 not loaded");
    for (size_t i = 0; i + 1 < lines.size(); i++) {
        const std::string &l = lines[i];
        const bool status = l.starts_with("camera ") || l.starts_with("view ") || l.starts_with("shift ") ||
                            l.starts_with("model 0 ") || l.starts_with("keymap ") || l.starts_with("light ") ||
                            l.starts_with("server ");
        EXPECT_TRUE(status && !l.starts_with("light now")) << "not an answer: " << l;
    }
}

} // namespace
