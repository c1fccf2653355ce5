// The model commands driven through a real interpreter and executor: command
// lines in, the models, messages and redraws they leave out. Commands end in
// a real redraw and rebuild real display lists, hence the GL window.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/orkal.h"
#include "cli/cli.h"
#include "cli/clidata.h"
#include "cmd/cliexec.h"
#include "cmd/cliops.h"
#include "model/offloader.h"
#include "support.h"

namespace {

// Two triangles over four vertices, not in one plane.
const char kCave[] = "OFF\n4 2 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0.5\n3 0 1 2\n3 1 2 3\n";

// Compares exactly, without tolerance, so it suits transforms that must be untouched rather than
// computed. Entries 0, 5, 10 and 15 form the diagonal, hence i % 5.
bool identity(const rk_affine &t)
{
    for (int i = 0; i < 16; i++)
        if (t.m[i] != (i % 5 == 0 ? 1.0f : 0.0f)) return false;
    return true;
}

// Skips past each inserted text before searching on, so a replacement that itself contains the
// pattern is not expanded again. The pattern must not be empty: it would be found at every
// position and the loop would not end.
std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
}

// One row is a whole session: preload models, prepare the state directly, run the lines in order,
// then compare output and redraw and call check.
struct Case {
    const char *name;
    int preload;                            // models loaded from the cave file first
    void (*prepare)(rk_state &);            // may be null
    std::vector<const char *> lines;        // "$D" is the scratch folder
    const char *out;                        // everything printed
    bool redraw;                            // the last line ends in a redraw
    void (*check)(const rk_state &);        // may be null
};

// GoogleTest finds this overload by argument type and prints the case's name in failures, where it
// would otherwise dump the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const rk_model &M(const rk_state &s, int i) { return s.models[i]; }

// The lambdas capture nothing, which is what lets them convert to the plain function pointers in
// Case. The out text is what all of a row's lines print together, with each message ending in a
// carriage return and a newline.
const Case kCases[] = {
    // Loading: only into the next free slot.
    {"LoadIntoNextSlot", 2, nullptr, {"model 2 load $D/cave.off"}, "", true,
     [](const rk_state &s) {
         // Two preloaded models fill slots 0 and 1, so slot 2 is the next free one and the count
         // goes from 2 to 3.
         EXPECT_EQ(3u, s.modelsLoaded);
         EXPECT_EQ(4u, M(s, 2).nv);
         EXPECT_EQ(0u, M(s, 2).flags & MODEL_LISTED) << "loading builds no list";
     }},
    {"LoadIntoLaterSlotIsIgnored", 2, nullptr, {"model 5 load $D/cave.off"}, "Model 5 not loaded\r\n", true,
     [](const rk_state &s) { EXPECT_EQ(2u, s.modelsLoaded); }},
    {"LoadIntoUsedSlotIsRefused", 2, nullptr, {"model 0 load $D/other.off"},
     "Cannot load '$D/other.off': model 0 holds $D/cave.off; the next free slot is model 2\r\n", false,
     [](const rk_state &s) {
         EXPECT_EQ(2u, s.modelsLoaded);
         // The file named in the command has one vertex and the cave has four, so a count of 4
         // shows that the slot kept its old model.
         EXPECT_EQ(4u, M(s, 0).nv);
     }},
    {"LoadWithEverySlotInUseIsRefused", 10, nullptr, {"model 3 load $D/other.off"},
     "Cannot load '$D/other.off': model 3 holds $D/cave.off and all 10 slots are in use\r\n", false, nullptr},
    {"FailedLoadKeepsCount", 1, nullptr, {"model 1 load $D/missing.off"},
     "Cannot load model '$D/missing.off'\r\nCannot open file: $D/missing.off: No such file or directory\r\n",
     false,
     [](const rk_state &s) {
         // Neither the count nor the flag may change, or slot 1 would no longer be the next free
         // one; the following case loads into it right after the same failure.
         EXPECT_EQ(1u, s.modelsLoaded);
         EXPECT_EQ(0u, M(s, 1).flags & MODEL_LOADED);
     }},
    {"FailedLoadThenLoadUsesTheSlot", 1, nullptr, {"model 1 load $D/missing.off", "model 1 load $D/cave.off"},
     "Cannot load model '$D/missing.off'\r\nCannot open file: $D/missing.off: No such file or directory\r\n", true,
     [](const rk_state &s) { EXPECT_EQ(2u, s.modelsLoaded); }},
    {"EleventhModelIsRefused", 10, nullptr, {"model 10 load $D/cave.off"},
     "Cannot load model '$D/cave.off', too many models (up to 10 supported by this build)\r\n", false,
     [](const rk_state &s) { EXPECT_EQ(10u, s.modelsLoaded); }},

    // Saved points: any slot, loaded or not; bad numbers ignored silently.
    {"SavedPointInUnloadedSlot", 1, nullptr, {"model 1 point 0 set-to 1 2 3"}, "", false,
     [](const rk_state &s) {
         EXPECT_EQ(1.0f, M(s, 1).savedPoints[0][0]);
         EXPECT_EQ(2.0f, M(s, 1).savedPoints[0][1]);
         EXPECT_EQ(3.0f, M(s, 1).savedPoints[0][2]);
     }},
    {"SavedPointLastSlotAndHexNumbers", 0, nullptr, {"model 0x9 point 0x7f set-to -1.5 1e3 abc"}, "", false,
     [](const rk_state &s) {
         // 0x9 is model 9, the last of the ten slots, and 0x7f is point 127, the last of 128. Both
         // are the highest numbers that are still accepted.
         EXPECT_EQ(-1.5f, M(s, 9).savedPoints[127][0]);
         EXPECT_EQ(1000.0f, M(s, 9).savedPoints[127][1]);
         EXPECT_EQ(0.0f, M(s, 9).savedPoints[127][2]) << "a word that is no number counts as 0";
     }},
    {"SavedPointOutOfRangeIsIgnored", 1, nullptr,
     {"model 0 point 128 set-to 1 2 3", "model 0 point -1 set-to 1 2 3", "model 10 point 0 set-to 1 2 3"}, "",
     false,
     [](const rk_state &s) {
         // Looks through every slot and every point, not just model 0, so that a write landing in
         // a neighbouring entry would be noticed too.
         for (const rk_model &m : s.models)
             for (const auto &p : m.savedPoints) EXPECT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 0);
     }},
    {"SavedPointRefusesInfinity", 1, nullptr, {"model 0 point 4 set-to 1 inf 3"}, "Invalid number 'inf'\r\n", false,
     [](const rk_state &s) { EXPECT_EQ(0.0f, M(s, 0).savedPoints[4][0]); }},
    {"SavedPointWithoutZGoesOn", 1, nullptr, {"model 3 point 0 set-to 1 2"}, "Model 3 not loaded\r\n", true,
     [](const rk_state &s) { EXPECT_EQ(0.0f, M(s, 3).savedPoints[0][0]); }},

    // Registration: unloaded slots are fine; refusals are reported.
    {"RegistrationByThreePairs", 0,
     [](rk_state &s) {
         // Model 1 gets the same points moved by (1, 2, 3), so the registration must come out as
         // that shift with no rotation. No model is loaded here: saved points are enough.
         const float src[4][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {50, 50, 50}};
         for (int i = 0; i < 4; i++)
             for (int k = 0; k < 3; k++) {
                 s.models[0].savedPoints[i][k] = src[i][k];
                 s.models[1].savedPoints[i][k] = src[i][k] + (float)(k + 1);
             }
     },
     {"model 0 transform to 1"}, "", true,  // the model moved: the window shows it
     [](const rk_state &s) {
         // The matrix is stored by columns, so entries 12, 13 and 14 are the translation. Entries
         // 0 and 5 lie on the diagonal and stay 1 when nothing is rotated.
         const float *t = M(s, 0).transform.m;
         EXPECT_NEAR(1, t[12], 1e-5);
         EXPECT_NEAR(2, t[13], 1e-5);
         EXPECT_NEAR(3, t[14], 1e-5);
         EXPECT_NEAR(1, t[0], 1e-5);
         EXPECT_NEAR(1, t[5], 1e-5);
     }},
    {"RegistrationUsingFivePairs", 0,
     [](rk_state &s) {
         // The first three pairs match exactly; pairs 4 and 5 pull the result away.
         for (int m : {2, 6})
             for (int i = 0; i < 5; i++)
                 for (int k = 0; k < 3; k++) {
                     // Gives spread-out points that are not on one line: the first three are (0,
                     // 3, 1), (2, 0, 3) and (4, 2, 0). Models 2 and 6 get the same ones, so their
                     // two results differ only by the number of pairs used.
                     s.models[m].savedPoints[i][k] = (float)((i * 7 + k * 3) % 5);
                     // The first three targets equal their sources; the last two are both (0, 9,
                     // 18), which no rigid motion can match along with the rest.
                     s.models[m + 1].savedPoints[i][k] = i < 3 ? s.models[m].savedPoints[i][k] : 9.0f * (float)k;
                 }
     },
     {"model 2 transform to 3 using 5", "model 6 transform to 7", "model 4 transform to 5 using 5"},
     "Cannot register: the 5 saved points of model 4 (the source) all coincide\r\n", false,
     [](const rk_state &s) {
         // Collects the largest departure of model 2's matrix from the identity. Model 6 uses
         // three pairs by default and must stay at the identity, while model 2 uses five and must
         // clearly leave it.
         float off = 0;
         for (int i = 0; i < 16; i++) {
             EXPECT_NEAR(i % 5 == 0 ? 1.0f : 0.0f, M(s, 6).transform.m[i], 1e-4) << "three exact pairs";
             off = std::max(off, std::fabs(M(s, 2).transform.m[i] - (i % 5 == 0 ? 1.0f : 0.0f)));
         }
         EXPECT_GT(off, 0.1f) << "five pairs";
         // Nothing was prepared for models 4 and 5, so their saved points are all zero and give no
         // direction to register by. That refused command is the last line, which is why the row
         // expects no redraw.
         EXPECT_TRUE(identity(M(s, 4).transform)) << "coinciding points are refused";
     }},
    {"RegistrationRefusalIsReported", 0, nullptr, {"model 0 transform to 1 using 0"},
     "Cannot register with 0 point pairs: use 2 to 128\r\n", false,
     [](const rk_state &s) { EXPECT_TRUE(identity(M(s, 0).transform)); }},
    {"RegistrationCountAbove128IsReported", 0, nullptr, {"model 0 transform to 1 using 129"},
     "Cannot register with 129 point pairs: use 2 to 128\r\n", false, nullptr},
    {"RegistrationOutOfRangeIsIgnored", 0, nullptr, {"model 0 transform to 12", "model 12 transform to 0"}, "",
     false, nullptr},

    // Unloaded and absent numbers.
    {"NotLoaded", 1, nullptr, {"model 12 display points"}, "Model 12 not loaded\r\n", true, nullptr},
    {"MinusOneIsNoNumber", 1, nullptr, {"model -1 display points"}, "", true,
     [](const rk_state &s) { EXPECT_EQ(0u, M(s, 0).flags & MODEL_POINTS); }},
    {"NegativeNotLoaded", 1, nullptr, {"model -2 selection delete"}, "Model -2 not loaded\r\n", true, nullptr},

    // Selection.
    {"DeleteAddsMarked", 1, [](rk_state &s) { s.models[0].mv[0] = 0x05; },
     {"model 0 selection delete"}, "", true,
     [](const rk_state &s) {
         // Bit i of the first byte stands for vertex i, so 0x05 is vertices 0 and 2. Deleting
         // copies the marks into the deleted set and leaves the marks themselves in place.
         EXPECT_EQ(0x05, M(s, 0).dv[0]);
         EXPECT_EQ(0x05, M(s, 0).mv[0]);
         EXPECT_TRUE(M(s, 0).flags & MODEL_LISTED);
     }},
    {"ResetThenDeleteDeletesNothingMore", 1, [](rk_state &s) { s.models[0].mv[0] = 0x05; },
     {"model 0 selection reset", "model 0 selection delete"}, "", true,
     [](const rk_state &s) {
         // The reset has emptied the marks, so the delete that follows finds nothing to add.
         EXPECT_EQ(0, M(s, 0).dv[0]);
         EXPECT_EQ(0, M(s, 0).mv[0]);
     }},
    {"UndeleteAll", 1, [](rk_state &s) { s.models[0].dv[0] = 0x0f; }, {"model 0 selection undelete-all"}, "", true,
     [](const rk_state &s) { EXPECT_EQ(0, M(s, 0).dv[0]); }},
    {"FitPlane", 1, [](rk_state &s) { s.models[0].mv[0] = 0x07; }, {"model 0 selection fit-plane"}, "", true,
     [](const rk_state &s) {
         // Stops here when no plane was fitted, since the next line reads through the pointer.
         ASSERT_NE(nullptr, M(s, 0).planeAxes);
         // The first index is the coordinate and the second the axis, so this is the z part of
         // axis 0. Either sign is right for a normal, hence the absolute value.
         EXPECT_NEAR(1.0f, std::fabs(M(s, 0).planeAxes[2][0]), 1e-5) << "the normal of the z = 0 triangle";
     }},
    {"FitPlaneRefusesTwoVertices", 1, [](rk_state &s) { s.models[0].mv[0] = 0x03; }, {"model 0 selection fit"},
     "Cannot fit a plane to 2 marked vertices: mark at least 3\r\n", true,
     [](const rk_state &s) { EXPECT_EQ(nullptr, M(s, 0).planeAxes); }},

    // Saving ends the command.
    {"Save", 1, nullptr, {"model 0 save $D/out.off"}, "", false, nullptr},
    {"SaveFailureIsReported", 1, nullptr, {"model 0 save $D/no/such/x.off"},
     "Cannot open file: $D/no/such/x.off: No such file or directory\r\n",
     false, nullptr},

    // Display mode and decimation.
    {"PointsAfterFaces", 1, nullptr, {"model 0 display faces", "model 0 display points"}, "", true,
     [](const rk_state &s) {
         // Masks out the three display bits and compares them together, which shows that points
         // replaced faces instead of being added to them.
         EXPECT_EQ(MODEL_POINTS, M(s, 0).flags & (MODEL_POINTS | MODEL_FACES | MODEL_EDGES));
         EXPECT_TRUE(M(s, 0).flags & MODEL_LISTED);
     }},
    {"EdgesThenNone", 1, nullptr, {"model 0 display edges", "model 0 display none"}, "", true,
     [](const rk_state &s) { EXPECT_EQ(0u, M(s, 0).flags & (MODEL_POINTS | MODEL_FACES | MODEL_EDGES)); }},
    {"RefineThinsOut", 1, [](rk_state &s) { s.models[0].decRate = 3; }, {"model 0 display refine"}, "", true,
     [](const rk_state &s) { EXPECT_EQ(4u, M(s, 0).decRate); }},
    {"RefineStopsAt16AndStillRelists", 1, [](rk_state &s) { s.models[0].decRate = 16; },
     {"model 0 display refine"}, "", true,
     [](const rk_state &s) {
         // The rate is already at its upper limit and stays 16, yet the display list must still be
         // rebuilt.
         EXPECT_EQ(16u, M(s, 0).decRate);
         EXPECT_TRUE(M(s, 0).flags & MODEL_LISTED);
     }},
    {"GeneralizeStopsAt0", 1, [](rk_state &s) { s.models[0].decRate = 1; },
     {"model 0 display generalize", "model 0 display generalize"}, "", true,
     [](const rk_state &s) { EXPECT_EQ(0u, M(s, 0).decRate); }},

    {"ComputeNormals", 1, nullptr, {"model 0 compute-normals"}, "", true,
     [](const rk_state &s) {
         EXPECT_TRUE(M(s, 0).flags & MODEL_NORMALS);
         EXPECT_NEAR(1.0f, std::fabs(M(s, 0).v[0].nz), 1e-5) << "vertex 0 lies on the z = 0 triangle only";
         EXPECT_TRUE(M(s, 0).flags & MODEL_LISTED);
     }},

    // Transforms.
    {"ScaleZeroOrNegativeChangesNothing", 1, nullptr, {"model 0 transform scale 0", "model 0 transform scale -2"}, "",
     true, [](const rk_state &s) { EXPECT_TRUE(identity(M(s, 0).transform)); }},
    {"ScaleRefusesInfinity", 1, nullptr, {"model 0 transform scale inf"}, "Invalid number 'inf'\r\n", true,
     [](const rk_state &s) { EXPECT_TRUE(identity(M(s, 0).transform)); }},
    {"ScaleAboutCamera", 1, [](rk_state &s) { s.cam = rk_cam{1, 0, 0, 0, 0}; }, {"model 0 transform scale 2"}, "",
     true,
     [](const rk_state &s) {
         // Scaling about the camera at x = 1 keeps that point fixed: x becomes 2x - 1, so the
         // scale entry is 2 and the translation is 1 - 2 = -1.
         EXPECT_FLOAT_EQ(2, M(s, 0).transform.m[0]);
         EXPECT_FLOAT_EQ(-1, M(s, 0).transform.m[12]);
     }},
    {"Yaw", 1, nullptr, {"model 0 transform yaw 90"}, "", true,
     [](const rk_state &s) {
         // The cosine of 90 degrees is 0, so x keeps nothing of itself. The absolute value below
         // leaves the direction of the turn open, and the y entry must stay 1. Roll and pitch are
         // checked in the same way about their own axes.
         EXPECT_NEAR(0, M(s, 0).transform.m[0], 1e-6);
         EXPECT_NEAR(1, std::fabs(M(s, 0).transform.m[2]), 1e-6) << "about Y: x goes to z";
         EXPECT_FLOAT_EQ(1, M(s, 0).transform.m[5]);
     }},
    {"Roll", 1, nullptr, {"model 0 transform roll 90"}, "", true,
     [](const rk_state &s) {
         EXPECT_NEAR(1, std::fabs(M(s, 0).transform.m[1]), 1e-6) << "about Z: x goes to y";
         EXPECT_FLOAT_EQ(1, M(s, 0).transform.m[10]);
     }},
    {"Pitch", 1, nullptr, {"model 0 transform pitch 90"}, "", true,
     [](const rk_state &s) {
         EXPECT_FLOAT_EQ(1, M(s, 0).transform.m[0]);
         EXPECT_NEAR(1, std::fabs(M(s, 0).transform.m[6]), 1e-6) << "about X: y goes to z";
     }},
    {"MatrixRows", 1, nullptr, {"model 0 transform matrix x 1 2 3 4 y 5 6 7 8 z 9 10 11 12"}, "", true,
     [](const rk_state &s) {
         // The command gives rows and the matrix is stored by columns: the x row 1 2 3 4 lands in
         // entries 0, 4, 8 and 12. The last row is not given and stays 0 0 0 1.
         const float want[16] = {1, 5, 9, 0, 2, 6, 10, 0, 3, 7, 11, 0, 4, 8, 12, 1};
         for (int i = 0; i < 16; i++) EXPECT_EQ(want[i], M(s, 0).transform.m[i]) << "entry " << i;
     }},
    {"MatrixMissingWordsAreZero", 1, nullptr, {"model 0 transform scale 3", "model 0 transform matrix x 1 0 0 5"},
     "", true,
     [](const rk_state &s) {
         // The matrix replaces the earlier scale instead of multiplying it, or entry 0 would be 3.
         // The y and z rows are left out of the command, so even their diagonal entries 5 and 10
         // become 0.
         const float want[16] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 1};
         for (int i = 0; i < 16; i++) EXPECT_EQ(want[i], M(s, 0).transform.m[i]) << "entry " << i;
     }},
    {"MatrixRefusesNaN", 1, nullptr, {"model 0 transform matrix x 1 0 0 nan"}, "Invalid number 'nan'\r\n", true,
     [](const rk_state &s) { EXPECT_TRUE(identity(M(s, 0).transform)); }},
};

class ModelCommands : public StateTest, public ::testing::WithParamInterface<Case> {
protected:
    // A member of the fixture, so each case gets its own scratch folder and no case sees files
    // another one wrote.
    TempDir tmp;
};

// Runs one row of the table from start to end. What the lines print is collected in h.out over the
// whole run and compared once, after the last line.
TEST_P(ModelCommands, LeaveModelsAndMessages)
{
    const Case &k = GetParam();
    std::string cave = tmp.write("cave.off", kCave);
    // A single vertex and no faces, to be told apart from the cave by its vertex count.
    tmp.write("other.off", "OFF\n1 0 0\n0 0 0\n");
    CommandHarness h;
    // Preloading goes through the load command itself and fills slots 0 up to preload - 1 in
    // order.
    for (int i = 0; i < k.preload; i++) h.run("model " + std::to_string(i) + " load " + cave);
    // Both checks must stop the test: with a model missing, the prepare step could write into a
    // slot that holds nothing, and leftover output would be mixed into the text compared below.
    ASSERT_EQ((uint32_t)k.preload, state.modelsLoaded);
    ASSERT_EQ("", h.out);
    // Has to come after the loads, because several rows set mark or deletion bits of vertices that
    // exist only in a loaded model.
    if (k.prepare) k.prepare(state);
    bool drawn = false;
    // Each line overwrites the flag, so only the last line's redraw counts; earlier lines may go
    // either way.
    for (const char *l : k.lines) drawn = h.redraws(replace_all(l, "$D", tmp.dir));
    // The scratch folder differs from run to run, so the expected text gets the same $D
    // replacement as the commands.
    EXPECT_EQ(replace_all(k.out, "$D", tmp.dir), h.out);
    EXPECT_EQ(k.redraw, drawn) << (k.redraw ? "the command should go on to the redraw" : "the command should end");
    if (k.check) k.check(state);
}

INSTANTIATE_TEST_SUITE_P(Model, ModelCommands, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

TEST_F(StateTest, SaveCommandWritesSurvivorsAndKeepsTheModel)
{
    TempDir tmp;
    std::string cave = tmp.write("cave.off", kCave);
    CommandHarness h;
    h.run("model 0 load " + cave);
    // Marks vertex 0 by setting its bit directly, as no command in this test selects vertices.
    state.models[0].mv[0] = 0x01;
    h.run("model 0 selection delete");
    h.run("model 0 save " + tmp.path("out.off"));
    // Holds for all three commands together, since the harness adds up their output.
    EXPECT_EQ("", h.out);
    // Deleting vertex 0 takes the triangle 0 1 2 with it. The three survivors are numbered anew
    // from 0, so the other triangle, 1 2 3 before, is written as 0 1 2.
    EXPECT_EQ("OFF\n3 1 0\n1.000000 0.000000 0.000000\n1.000000 1.000000 0.000000\n"
              "0.000000 1.000000 0.500000\n3 0 1 2\n",
              read_file(tmp.path("out.off")));
    EXPECT_EQ(cave, state.models[0].filename) << "the model still names the file it came from";
    // Saving leaves out the deleted vertex in the file only; in memory it is still there and still
    // flagged as deleted.
    EXPECT_EQ(0x01, state.models[0].dv[0]);
}

// Each edit command is one step: undo walks back over deletion, a transform
// and a saved point to the model as loaded, bit for bit, and redo forward
// again; past either end it says so and changes nothing.
TEST_F(StateTest, UndoAndRedoStepOverEditCommands)
{
    TempDir tmp;
    std::string cave = tmp.write("cave.off", kCave);
    CommandHarness h;
    h.run("model 0 load " + cave);
    rk_model &m = state.models[0];
    // Packs the deleted set, the marks, the transform and the saved points into one string, so
    // that comparing two states is a single exact byte comparison. State an edit command can
    // change but that is not added here goes unchecked.
    auto image = [&] {
        std::string s((const char *)m.dv, rk_bitset_bytes(m.nv));
        s.append((const char *)m.mv, rk_bitset_bytes(m.nv));
        s.append((const char *)&m.transform, sizeof m.transform);
        s.append((const char *)m.savedPoints, sizeof m.savedPoints);
        return s;
    };
    // seen[k] is the state after k edit commands, with seen[0] the starting point.
    std::vector<std::string> seen{image()};
    m.mv[0] = 0x05;
    // The marks were set directly and not by a command, so they are no undo step. The starting
    // image is taken again to include them, or the last undo would be compared with a state it
    // cannot reach.
    seen[0] = image();
    // Four commands that between them touch each part of the image: deletions, transform, saved
    // points and marks. With the start this makes five entries in seen.
    for (const char *line : {"model 0 selection delete", "model 0 transform scale 2", "model 0 point 3 set-to 1 2 3",
                             "model 0 selection reset"}) {
        h.run(line);
        seen.push_back(image());
    }
    // Walks from the newest step to the oldest: undoing step 4 must give seen[3], and undoing step
    // 1 gives seen[0].
    for (size_t k = seen.size() - 1; k > 0; k--) {
        EXPECT_TRUE(h.redraws("model 0 undo"));
        EXPECT_EQ(seen[k - 1], image()) << "undoing step " << k;
    }
    // One undo too many. The exact comparison also shows that the edits and the four undos before
    // it printed nothing, and that loading does not count as a step.
    h.run("model 0 undo");
    EXPECT_EQ("Nothing to undo\r\n", h.out);
    // The refused undo must not have disturbed the steps waiting to be redone, so all four come
    // back in order, leaving 4 to undo and 0 to redo.
    for (size_t k = 1; k < seen.size(); k++) {
        h.run("model 0 redo");
        EXPECT_EQ(seen[k], image()) << "redoing step " << k;
    }
    // The window's status line tells what the last step did.
    EXPECT_STREQ(state.message.text,
                 ("Model 0: redone (" + std::to_string(seen.size() - 1) + " more to undo, 0 to redo)").c_str());
    // The output still holds the earlier refusal, which would otherwise stand in front of the one
    // expected here.
    h.out.clear();
    h.run("model 0 redo");
    EXPECT_EQ("Nothing to redo\r\n", h.out);
}

}  // namespace
