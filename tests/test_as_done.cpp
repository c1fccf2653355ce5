// What the user does is done exactly. Undo takes back what its edit changed
// and nothing done after it; an edit that changed nothing is no step.
// Registration refuses points that decide no transform, and its dumps replay
// on the model they belong to. A line that is not typed runs as written:
// no key edits it, a tab is a blank, a line past the limit or with words
// after a complete command runs nothing, and exec never waits on a stream.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../tools/nvmgen_cave.h"
#include "base/orkal.h"
#include "geom/affine.h"
#include "model/offloader.h"
#include "model/offloader_undo.h"
#include "support.h"

namespace {

// ---------------------------------------------------------------- undo

// The generated cave of the reproductions, with its reconstruction, made
// once for every row.
struct Cave {
    TempDir dir;
    Cave()
    {
        nvmgen_cave_opts opt;
        opt.cameras = 8, opt.vertices = 20000, opt.width = 320, opt.height = 240;
        std::string why;
        if (!nvmgen_write_cave(opt, dir.path("cave.nvm"), &why)) ADD_FAILURE() << why;
    }
};
const Cave &cave()
{
    static Cave c;
    return c;
}

rk_model &model0() { return state.models[0]; }

std::vector<uint32_t> marked()
{
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < model0().nv; i++)
        if (rk_bit(model0().mv, i)) out.push_back(i);
    return out;
}

std::vector<unsigned char> colours()
{
    std::vector<unsigned char> out;
    for (uint32_t i = 0; i < model0().nv; i++) out.insert(out.end(), &model0().v[i].r, &model0().v[i].r + 3);
    return out;
}

// Marks about vertex 100 as a drag would: within r metres of it, the model
// drawn where it lies.
void mark(float r)
{
    rk_affine unit;
    af_gen_unit(&unit);
    memcpy(model0().modelview, unit.m, sizeof unit.m);
    const rk_vertex &v = model0().v[100];
    off_mark(&state, &model0(), r, v.x, v.y, v.z);
}

// Each row: what comes before, the edits, what is done after them that is no
// part of them, how many undos, and what must hold then. `kept` is filled
// before the edits.
struct Kept {
    std::vector<uint32_t> marks;
    std::vector<unsigned char> colours;
};
struct UndoCase {
    const char *name;
    std::function<void(CommandHarness &, Kept &)> before;
    std::vector<const char *> edits;
    std::function<void(CommandHarness &)> after;
    int undos;
    std::function<void(CommandHarness &, const Kept &)> check;
};
void PrintTo(const UndoCase &c, std::ostream *os) { *os << c.name; }

const UndoCase kUndo[] = {
    // Normals and the display mode chosen after a recolouring survive its undo.
    {"RecolouringKeepsLaterNormalsAndDisplay",
     [](CommandHarness &, Kept &k) { k.colours = colours(); },
     {"model 0 nvm camera 3 reproject recolor-projectable"},
     [](CommandHarness &h) {
         h.run("model 0 compute-normals");
         h.run("model 0 display points");
     },
     1,
     [](CommandHarness &h, const Kept &k) {
         EXPECT_TRUE(colours() == k.colours) << "the colours go back";
         EXPECT_TRUE(model0().flags & MODEL_COLORS);
         EXPECT_TRUE(model0().flags & MODEL_POINTS) << "display points stays";
         EXPECT_FALSE(model0().flags & MODEL_FACES);
         const std::string saved = cave().dir.path("b.off");
         h.run("model 0 save " + saved);
         EXPECT_EQ(read_file(saved).substr(0, 6), "NCOFF\n") << "the normals are saved";
     }},
    // A reset's undo gives back the set it cleared, not a blend with marks
    // made later; a Delete then takes exactly that set.
    {"ResetGivesBackItsWholeSet",
     [](CommandHarness &, Kept &k) {
         mark(2.5f);
         k.marks = marked();
     },
     {"model 0 selection reset"},
     [](CommandHarness &) {
         mark(4.0f);
         ASSERT_GT(marked().size(), 0u);
     },
     1,
     [](CommandHarness &h, const Kept &k) {
         ASSERT_GT(k.marks.size(), 8u);
         EXPECT_TRUE(marked() == k.marks) << marked().size() << " marked, " << k.marks.size() << " were";
         h.run("model 0 selection delete");
         EXPECT_EQ(off_count_bits(model0().dv, model0().nv), k.marks.size());
     }},
    // Edits that change nothing are no steps: two undos take back two edits.
    {"NoOpEditsAreNoSteps",
     [](CommandHarness &, Kept &) {},
     {"model 0 transform yaw 10", "model 0 selection undelete-all",
      "model 0 nvm camera 3 reproject undelete-colorable", "model 0 transform scale 2"},
     [](CommandHarness &) {},
     2,
     [](CommandHarness &h, const Kept &) {
         rk_affine unit;
         af_gen_unit(&unit);
         EXPECT_EQ(memcmp(&model0().transform, &unit, sizeof unit), 0);
         EXPECT_EQ(off_undo_steps(&model0()), 0u);
         h.out.clear();
         h.run("model 0 undo");
         EXPECT_EQ(h.out, "Nothing to undo\r\n");
     }},
};

class UndoKeeps : public StateTest, public ::testing::WithParamInterface<UndoCase> {};

TEST_P(UndoKeeps, WhatWasDoneAfterTheEdit)
{
    const UndoCase &k = GetParam();
    CommandHarness h;
    h.run("model 0 load " + cave().dir.path("cave.off"));
    h.run("model 0 nvm load 0 from " + cave().dir.path("cave.nvm"));
    ASSERT_EQ(h.out, "");
    Kept kept;
    k.before(h, kept);
    for (const char *line : k.edits) h.run(line);
    k.after(h);
    h.out.clear();
    for (int i = 0; i < k.undos; i++) h.run("model 0 undo");
    ASSERT_EQ(h.out, "");
    k.check(h, kept);
}

INSTANTIATE_TEST_SUITE_P(Rows, UndoKeeps, ::testing::ValuesIn(kUndo),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- lines as written

const char kMesh[] = "OFF\n4 2 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0.5\n3 0 1 2\n3 1 2 3\n";

// A path of `length` characters naming "cut.off" in the folder when it is
// cut to `cut` characters: what a line cut at the limit would have saved.
std::string long_path(size_t length, size_t cut)
{
    std::string p;
    while (p.size() + 2 <= cut - 7) p += "./";
    if (p.size() < cut - 7) p += "/";
    p += "cut.off";
    while (p.size() < length) p += "x";
    return p;
}

// Each row: the command file's lines (run in batch mode after "-m
// mesh.off"), the exit status, what the standard error stream must hold,
// and the file that must be written and the one that must not.
struct LineCase {
    const char *name;
    std::vector<std::string> script;
    int status;
    const char *err;
    const char *written;
    const char *notWritten;
};
void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

const std::string kSave = "model 0 save ";
const LineCase kLines[] = {
    {"QuestionMarkIsPartOfAName", {kSave + "what?.off"}, 0, "", "what?.off", "what.off"},
    {"TabIsABlank", {"model 0\tsave\ttab.off"}, 0, "", "tab.off", nullptr},
    {"CtrlUDoesNotErase", {kSave + "gone\x15" + kSave + "kept.off"}, 1, "control character 0x15 at column 18",
     nullptr, "kept.off"},
    {"CtrlWDoesNotEraseAWord", {kSave + "gone \x17kept.off"}, 1, "control character 0x17 at column 19", nullptr,
     "kept.off"},
    {"CtrlADoesNotMoveTheCursor", {"kept.off\x01" + kSave}, 1, "cmd:1: cannot parse: kept.off", nullptr,
     "kept.off"},
    {"LongLineIsRefusedNotCut", {kSave + long_path(2100, CLI_LINE_MAX - kSave.size())}, 1,
     "(the line is longer than the limit of 2046 characters)", nullptr, "cut.off"},
    {"LineAtTheLimitRuns", {kSave + long_path(CLI_LINE_MAX - kSave.size(), CLI_LINE_MAX - kSave.size())}, 0, "",
     "cut.off", nullptr},
    {"WordsAfterStatus", {"status foo"}, 1, "cmd:1: cannot parse: status foo (\"foo\" not understood after \"status\"",
     nullptr, nullptr},
    {"WordsAfterAView", {"view switch plan extra"}, 1, "not understood after \"view switch plan\"", nullptr, nullptr},
    {"WordsAfterUndo", {"model 0 transform scale 2", "model 0 undo now", "model 0 save t.off"}, 1,
     "cmd:2: cannot parse", "t.off", nullptr},
    {"ExecOfADevice", {"exec /dev/zero"}, 1, "cmd:1: Cannot execute '/dev/zero': not a regular file", nullptr,
     nullptr},
    {"ExecOfAFifoWithoutWriter", {"exec fifo"}, 1, "cmd:1: Cannot execute 'fifo': not a regular file", nullptr,
     nullptr},
    {"RegistrationOntoOnePlace",
     {"model 1 load mesh.off", "model 1 point 0 set-to 0 0 0", "model 1 point 1 set-to 10 0 0",
      "model 1 point 2 set-to 0 10 0", "model 0 point 0 set-to 5 5 5", "model 0 point 1 set-to 5 5 5",
      "model 0 point 2 set-to 5 5 5", "model 1 transform to 0"},
     1, "cmd:8: Cannot register: the 3 saved points of model 0 (the target) all coincide", nullptr, nullptr},
    {"RegistrationOntoALine",
     {"model 1 load mesh.off", "model 1 point 0 set-to 0 0 0", "model 1 point 1 set-to 10 0 0",
      "model 1 point 2 set-to 0 10 0", "model 0 point 0 set-to 1 1 1", "model 0 point 1 set-to 2 2 2",
      "model 0 point 2 set-to 4 4 4", "model 1 transform to 0"},
     1, "cmd:8: Cannot register: the 3 saved points of model 0 (the target) lie on one line", nullptr, nullptr},
    {"DumpNamesItsModel", {"model 1 load mesh.off", "model 1 transform yaw 10"}, 0, "\nmodel 1 transform matrix x ",
     nullptr, nullptr},
};

class LinesRunAsWritten : public ::testing::TestWithParam<LineCase> {};

TEST_P(LinesRunAsWritten, InBatchMode)
{
    const LineCase &k = GetParam();
    TempDir dir;
    dir.write("mesh.off", kMesh);
    ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
    std::string script;
    for (const std::string &line : k.script) script += line + "\n";
    dir.write("cmd", script);
    unsetenv("DISPLAY");
    RunResult r = run_program({ORKAL_BINARY, "-b", "-m", "mesh.off", "-c", "cmd"}, dir.dir, 60);
    EXPECT_EQ(r.status, k.status) << r.err;
    EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
    // Batch runs are read by scripts: no prompt, plain line ends.
    EXPECT_NE(r.err.rfind("# ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
    if (k.written) {
        EXPECT_EQ(read_file(dir.path(k.written)).substr(0, 4), "OFF\n") << k.written;
    }
    if (k.notWritten) {
        EXPECT_NE(access(dir.path(k.notWritten).c_str(), F_OK), 0) << k.notWritten;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, LinesRunAsWritten, ::testing::ValuesIn(kLines),
                         [](const auto &info) { return std::string(info.param.name); });

// A dump replayed moves the model it was made for and no other.
TEST(LinesRunAsWrittenDumps, ReplayMovesTheModelTheyName)
{
    TempDir dir;
    dir.write("mesh.off", kMesh);
    dir.write("cmd", "model 1 load mesh.off\nmodel 1 transform yaw 90\n");
    unsetenv("DISPLAY");
    RunResult first = run_program({ORKAL_BINARY, "-b", "-m", "mesh.off", "-c", "cmd"}, dir.dir, 60);
    ASSERT_EQ(first.status, 0) << first.err;
    std::string replay;
    for (const std::string &line : lines_of(first.err))
        if (line.rfind("model ", 0) == 0) replay = line;  // the current matrix, last
    ASSERT_EQ(replay.rfind("model 1 transform matrix", 0), 0u) << first.err;
    // A scale by 1 changes nothing and dumps each model's current matrix.
    dir.write("replay", "model 1 load mesh.off\n" + replay + "\nmodel 0 transform scale 1\nmodel 1 transform scale 1\n");
    RunResult second = run_program({ORKAL_BINARY, "-b", "-m", "mesh.off", "-c", "replay"}, dir.dir, 60);
    ASSERT_EQ(second.status, 0) << second.err;
    // Printed again, a zero may come back with its sign.
    auto unsigned_zeros = [](std::string line) {
        for (size_t at; (at = line.find("-0.000000")) != std::string::npos;) line.erase(at, 1);
        return line;
    };
    replay = unsigned_zeros(replay);
    std::vector<std::string> dumps;
    for (const std::string &line : lines_of(second.err))
        if (line.rfind("model ", 0) == 0) dumps.push_back(unsigned_zeros(line));
    ASSERT_EQ(dumps.size(), 4u) << second.err;
    EXPECT_EQ(dumps[1], "model 0 transform matrix x 1.000000 0.000000 0.000000 0.000000 y 0.000000 1.000000 0.000000 "
                        "0.000000 z 0.000000 0.000000 1.000000 0.000000")
        << "model 0 stays";
    EXPECT_EQ(dumps[3], replay) << "model 1 turned";
}

// A command file that never ends is read up to its bound, and the run goes
// on to fail instead of spinning.
TEST(LinesRunAsWrittenBounds, EndlessCommandFileStopsAtItsLimit)
{
    TempDir dir;
    unsetenv("DISPLAY");
    RunResult r = run_program({ORKAL_BINARY, "-b", "-c", "/dev/zero"}, dir.dir, 120);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("/dev/zero: not read past 64 MiB, the most a command file may hold"), std::string::npos)
        << r.err.substr(0, 400);
}

}  // namespace
