// The reconstruction commands through a real interpreter and executor, the
// camera image's owner, the camera drawing in feedback mode and the
// photo-camera view by its pixels.
#include <GL/freeglut.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/gfx.h"
#include "base/orkal.h"
#include "view/render.h"
#include "support.h"
#include "nvm/nvm_cam.h"

namespace {

// One triangle in the plane z = 10, so both cameras of the first reconstruction below, which look
// along +z from z = 0, have it in front of them.
const char kCave[] = "OFF\n3 1 0\n0 0 10\n1 0 10\n0 1 10\n3 0 1 2\n";

// Two cameras at the origin and at x = 1, both looking along +z; measurements
// relative to the image centre. A second model follows the first.
const char kNvm[] = "NVM_V3\n\n2\n"
                    "a.jpg 100 1 0 0 0 0 0 0 0 0\n"
                    "b.jpg 100 1 0 0 0 1 0 0 0 0\n"
                    "2\n"
                    "0 0 10 255 0 0 2 0 0 10 5 1 0 -10 5\n"
                    "1 1 10 0 255 0 1 0 1 -20 -5\n"
                    "1\nc.jpg 50 1 0 0 0 0 0 0\n1\n0 0 1 0 0 0 0\n";

// The tests that need this folder skip themselves when its dlib_table.nvm cannot be read.
const std::string kReal = "/work/shared/data/nvm/dlib_table";

// Replaces every occurrence of from, scanning left to right. from must not be empty, since an
// empty string is found at every position and the scan would not end.
std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    // p moves past the text just put in, so a replacement that itself contains from is not
    // replaced again.
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
}

// A model with the reconstruction attached; image sizes given, as if read.
struct Loaded {
    // Members are destroyed in reverse order, so the scratch folder outlives the harness that ran
    // commands on its files.
    TempDir tmp;
    CommandHarness h;
    // Borrowed from model slot 0, and null when a load failed. A command that loads a
    // reconstruction onto slot 0 leaves it dangling, so tests read state.models[0].nvm again after
    // one.
    rk_nvm *nvm = nullptr;
    Loaded()
    {
        // The mesh goes in first because the reconstruction is attached to a loaded model. In the
        // second command the first 0 is the model slot and the second 0 picks which model of the
        // file to take.
        h.run("model 0 load " + tmp.write("cave.off", kCave));
        h.run("model 0 nvm load 0 from " + tmp.write("a.nvm", kNvm));
        nvm = state.models[0].nvm;
        // A constructor cannot use ASSERT, so a failed load only leaves nvm null and the tests
        // check it themselves.
        if (!nvm) return;
        // The photos named in kNvm are never written to the scratch folder, so the sizes have to
        // be set by hand. At 400 x 300 and focal length 100, half the height over the focal length
        // is 1.5, which is the value the look-through row expects.
        for (int i = 0; i < nvm->n_cams; i++) nvm->cams[i].width = 400, nvm->cams[i].height = 300;
    }
};

// One row of the table: a command line run on a fresh Loaded, with the exact output, the redraw
// request and the state it must leave behind.
struct Case {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char *name;
    const char *line;  // "$D" is the scratch folder
    // The whole output, compared exactly. "$D" is replaced here as well, since messages quote the
    // path.
    const char *out;
    bool redraw;
    // May be null when the output says it all. It is a plain function pointer, so the lambdas in
    // the table cannot capture and reach anything beyond their argument through the global state.
    void (*check)(const rk_nvm *);
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// The rows do not depend on each other, as each starts from a new Loaded with camera 0 active. The
// numbers follow from kNvm: for DiagReproject, camera 1 stands at x = 1 with focal length 100, so
// the point (2, 2, 10) lands at 100 * (2 - 1) / 10 = 10 and 100 * 2 / 10 = 20 from the image
// centre.
const Case kCases[] = {
    {"MissingFile", "model 0 nvm load 0 from $D/none.nvm", "Cannot open $D/none.nvm: No such file or directory\r\n",
     true, [](const rk_nvm *n) { EXPECT_EQ(2, n->n_cams) << "the old reconstruction stays"; }},
    {"SecondModelOfTheFileOntoModel0", "model 0 nvm load 1 from $D/a.nvm", "", true,
     [](const rk_nvm *) { EXPECT_EQ(1, state.models[0].nvm->n_cams); }},
    {"UnknownCamera", "model 0 nvm camera 9 set-active", "Cannot find camera '9'\r\n", false,
     [](const rk_nvm *n) { EXPECT_EQ(0, n->active); }},
    {"ByName", "model 0 nvm camera b.jpg set-active", "", true, [](const rk_nvm *n) { EXPECT_EQ(1, n->active); }},
    {"DiagInfo", "model 0 nvm camera 0 diag info",
     "#0: a.jpg (400x300)\r\nf = 100.0 r = 0.00000000\r\n[x, y, z] = X - [0.000000 0.000000 0.000000]\r\n"
     "xp = 1.000000*x + 0.000000*y + 0.000000*z\r\nyp = 0.000000*x + 1.000000*y + 0.000000*z\r\n"
     "zp = 0.000000*x + 0.000000*y + 1.000000*z\r\nseen points: 2\r\n",
     false, nullptr},
    {"DiagMeasurements", "model 0 nvm camera 0 diag measurements",
     "# imX imY seenBy X Y Z\r\n  0   10    5   2 0.000000 0.000000 10.000000\r\n"
     "  1  -20   -5   1 1.000000 1.000000 10.000000\r\n",
     false, nullptr},
    {"DiagReproject", "model 0 nvm camera 1 diag reproject 2 2 10", "10.000000 20.000000\r\n", false, nullptr},
    {"DiagReprojectWithoutZ", "model 0 nvm camera 1 diag reproject 2 2", "", false, nullptr},
    {"ShowPlanar", "model 0 nvm camera 1 show planar-points", "", true,
     [](const rk_nvm *n) {
         // Compared as a whole, not bit by bit, so showing the planar points must switch on
         // nothing else, the photo included.
         EXPECT_EQ((unsigned)(NVMCAM_PLANAR | NVMCAM_LIST), n->cams[1].flags);
         EXPECT_EQ(&n->cams[1], n->displayed);
     }},
    {"HideImageOfAnotherCamera", "model 0 nvm camera 1 hide image", "", true,
     [](const rk_nvm *n) { EXPECT_EQ(0, n->active); }},
    {"HideImageOfTheActiveCamera", "model 0 nvm camera 0 hide image", "", true,
     [](const rk_nvm *n) { EXPECT_EQ(-1, n->active); }},
    {"NextMatchWraps", "model 0 nvm camera 0 next-match next-match", "", true,
     [](const rk_nvm *n) { EXPECT_EQ(1, n->cams[0].match) << "each action runs once"; }},
    {"PrevMatchStepsBack", "model 0 nvm camera 0 prev-match", "", true,
     [](const rk_nvm *n) { EXPECT_EQ(1, n->cams[0].match) << "from 0 backwards wraps to the last"; }},
    {"NextSelectsTheFollowingCamera", "model 0 nvm camera next set-active", "", true,
     [](const rk_nvm *n) { EXPECT_EQ(1, n->active); }},
    {"OrderFirstClearsTheCurrentCamera", "model 0 nvm camera order-by depth offset 0.5 first set-active", "", true,
     [](const rk_nvm *n) {
         // Moving on to the first camera in the order takes the camera that was current off the
         // view.
         EXPECT_EQ(0u, n->cams[0].flags & NVMCAM_SHOWN);
         // Camera 0 stands at the origin, so what is left in its depth is the offset of 0.5,
         // subtracted.
         EXPECT_FLOAT_EQ(-0.5f, n->cams[0].depth);
         // camIndex holds the cameras in sorted order. Comparing with its first entry keeps the
         // row independent of which camera the sort puts there.
         EXPECT_EQ((int)n->camIndex[0], n->active);
     }},
    {"LookThroughStandsInTheCamera", "model 0 nvm camera 1 look-through see", "", true,
     [](const rk_nvm *) {
         // see alone would leave the walker at z = -20, as the SeeMovesTheWalker row shows.
         // Finding z = 0 proves look-through had the last word, although it comes first on the
         // line.
         EXPECT_FLOAT_EQ(1.0f, state.cam.x) << "after see, in the step order";
         EXPECT_FLOAT_EQ(0.0f, state.cam.z);
         // A camera looking along +z corresponds to a yaw of a quarter turn, in radians; the
         // camera log prints the same heading as 90.0.
         EXPECT_FLOAT_EQ((float)M_PI_2, state.cam.yaw);
         // The field of view is the vertical one, in degrees: half of the 300 pixel height over
         // the focal length of 100 gives 2 * atan(1.5), about 112.6.
         EXPECT_NEAR(2 * std::atan(150.0 / 100) * 180 / M_PI, state.view.fov, 1e-4);
     }},
    {"DiagProjectBehindTheCamera", "model 0 nvm camera 1 diag project 0 0 -5", "Point is behind camera 1\r\n", false,
     nullptr},
    {"StatusShowsTheReconstruction", "status",
     "camera x 0.000000 y 0.000000 z 0.000000 heading 0.0 pitch 0.0\r\n"
     "view mode caver panes caver fov 60 fog 0 background 0,0,0\r\n"
     "shift x 0.000 y 0.000 z 0.000 up y\r\n"
     "model 0 vertices 3 faces 1 deleted 0 marked 0 display faces color height decimation 0 up y file "
     "$D/cave.off\r\n"
     "nvm 0 cameras 2 points 2 active 0 photo none\r\n"
     "keymap active root\r\nlight off\r\nserver none\r\n",
     false, nullptr},
    {"SeeMovesTheWalker", "model 0 nvm camera 1 see set-active", "", true,
     [](const rk_nvm *n) {
         EXPECT_EQ(1, n->active);
         EXPECT_FLOAT_EQ(1.0f, state.cam.x);
         // see stands back from the camera: 20 units against its +z viewing direction, from z = 0
         // to z = -20, while x stays that of camera 1.
         EXPECT_FLOAT_EQ(-20.0f, state.cam.z);
     }},
};

// StateTest is not a parameterised fixture, so the parameter interface is added beside it.
class NvmCommands : public StateTest, public ::testing::WithParamInterface<Case> {};

TEST_P(NvmCommands, PrintAndChange)
{
    const Case &k = GetParam();
    Loaded l;
    ASSERT_NE(nullptr, l.nvm);
    // The loads must have printed nothing, so that whatever is in out afterwards comes from the
    // row's own command.
    ASSERT_EQ("", l.h.out);
    // Runs the command and tells whether it asked for a new frame.
    const bool drawn = l.h.redraws(replace_all(k.line, "$D", l.tmp.dir));
    EXPECT_EQ(replace_all(k.out, "$D", l.tmp.dir), l.h.out);
    EXPECT_EQ(k.redraw, drawn);
    // Takes the reconstruction from the slot again, because the row that loads another one has
    // replaced what l.nvm pointed to.
    if (k.check) k.check(state.models[0].nvm);
}

INSTANTIATE_TEST_SUITE_P(Nvm, NvmCommands, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// A loaded model without a reconstruction is passed over in silence, while an empty model slot is
// reported. Both still ask for a redraw.
TEST_F(StateTest, CameraCommandsWithoutReconstructionDoNothing)
{
    TempDir tmp;
    CommandHarness h;
    h.run("model 0 load " + tmp.write("cave.off", kCave));
    EXPECT_TRUE(h.redraws("model 0 nvm camera 3 set-active show outline"));
    EXPECT_EQ("", h.out);
    EXPECT_TRUE(h.redraws("model 1 nvm camera 3"));
    EXPECT_EQ("Model 1 not loaded\r\n", h.out);
}

// Where a camera command took the walker is its answer: to the connection
// that sent it, and on the standard output for the program's own commands.
TEST_F(StateTest, SteppingAnswersWhereTheCommandCameFrom)
{
    Loaded l;
    // Lives as long as the test body and is used only to make the harness's connection pointer
    // non-null.
    serv_conn conn{};
    l.h.conn.conn = &conn;  // as if a connection had sent the commands
    testing::internal::CaptureStdout();
    l.h.run("model 0 nvm camera next");
    l.h.run("model 0 nvm camera 0 next-match");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Camera 0 is active, so next gives 0 + 1. next-match moves camera 0 from its first
    // measurement to its second, which belongs to the point (1, 1, 10).
    EXPECT_EQ(l.h.out, "go to cam 0 + 1 = 1\r\nswitch to: 1.000000 1.000000 10.000000\r\n");

    // Without a connection the commands count as the program's own, so the answer goes to standard
    // output and ends in a plain newline.
    l.h.conn.conn = nullptr;
    l.h.out.clear();
    testing::internal::CaptureStdout();
    l.h.run("model 0 nvm camera prev");
    // The sum again starts from 0, because stepping without set-active did not change the active
    // camera, and it is printed as computed, before any range applies to it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "go to cam 0 + -1 = -1\n");
    EXPECT_EQ(l.h.out, "");
}

TEST_F(StateTest, MissingPhotoLeavesNoTextureAndSaysWhy)
{
    Loaded l;
    // The scratch folder holds no b.jpg, so the photo cannot be read, although Loaded has given
    // the camera a size.
    l.h.run("model 0 nvm camera 1 set-active show outline");
    EXPECT_EQ(nullptr, state.recon.texturedCam);
    EXPECT_EQ(0u, state.gfx.textures);
    // A find result of 0 means the text begins with this. The reason after the path comes from the
    // system and is left open.
    EXPECT_EQ(0u, std::string(nvm_texture_failure()).find("no image: " + l.tmp.dir + "/b.jpg: "))
        << nvm_texture_failure();
    EXPECT_TRUE(l.nvm->cams[1].flags & NVMCAM_LIST) << "the rest of the camera is drawn";
    // The text is that camera's: not another's, nor once its record is gone.
    l.h.run("model 0 nvm camera 1 hide image");
    EXPECT_STREQ("", nvm_texture_failure()) << "camera 1 is no longer the one on view";
    // Making the camera active once more brings the reason back, so hiding did not lose it for
    // good.
    l.h.run("model 0 nvm camera 1 set-active");
    EXPECT_NE("", std::string(nvm_texture_failure()));
    // This replaces the reconstruction l.nvm points to, so from here on only nvm_texture_failure
    // is asked.
    l.h.run("model 0 nvm load 0 from " + l.tmp.path("a.nvm"));
    EXPECT_STREQ("", nvm_texture_failure()) << "a new reconstruction shows no old camera's text";
}

// look-through moves the walker as any camera move does: with log-all set
// the frame after it writes the new pose to the camera log (the field of
// view is not part of a log line). A camera whose photo size cannot be read
// says why and leaves the walker where it was.
TEST_F(StateTest, LookThroughIsLoggedAsAnyMove)
{
    Loaded l;
    ASSERT_NE(nullptr, l.nvm);
    // tmpfile gives a stream open for both writing and reading, whose file vanishes when it is
    // closed.
    FILE *log = tmpfile();
    state.camLog = log;
    l.h.run("flag set log-all");
    l.h.run("model 0 nvm camera 1 look-through");
    // Repeats the move on purpose: the pose stays the same, so the log must not gain a second
    // line.
    l.h.run("model 0 nvm camera 1 look-through");
    // A width of 0 means the size is not known, which sends look-through to the photo file, and
    // that does not exist.
    l.nvm->cams[0].width = 0;
    l.h.run("model 0 nvm camera 0 look-through");
    EXPECT_EQ("Cannot look through camera 0: no image: " + l.tmp.dir + "/a.jpg: No such file or directory\r\n",
              l.h.out);
    // C requires a repositioning or flush between writing to a stream and reading from it; this
    // also goes back to the first line.
    rewind(log);
    char text[256] = "";
    std::string lines;
    while (fgets(text, sizeof text, log)) lines += text;
    EXPECT_EQ("camera set 1.000000 0.000000 0.000000 90.0 0.0\n", lines) << "one line: the second changed nothing";
    // The log is pointed back at standard output before the stream closes, so the state never
    // holds a closed file.
    state.camLog = stdout;
    fclose(log);
}

// With survey coordinates every diagnostic takes and prints the user's
// coordinates, as camera set and the camera log do.
TEST_F(StateTest, DiagnosticsSpeakTheUsersCoordinates)
{
    TempDir tmp;
    CommandHarness h;
    // Near 4000000 neighbouring floats are 0.25 apart, too coarse for a mesh of unit size, so
    // coordinates like these have to be stored relative to a shift.
    h.run("model 0 load " + tmp.write("far.off", "OFF\n3 1 0\n500000.5 10 4000010\n500001.5 10 4000010\n"
                                                   "500000.5 11 4000010\n3 0 1 2\n"));
    // Without an active shift the stored and the user's coordinates would be equal and the rest of
    // the test would prove nothing.
    ASSERT_TRUE(state.shift.active);
    h.run("model 0 nvm load 0 from " + tmp.write("far.nvm", "NVM_V3\n\n1\nf.jpg 100 1 0 0 0 500001 10 4000000\n"
                                                               "1\n500002 11 4000010 0 0 0 1 0 0 10 -10\n"));
    ASSERT_EQ("", h.out);
    rk_nvm *nvm = state.models[0].nvm;
    nvm->cams[0].width = 400, nvm->cams[0].height = 300;
    h.run("model 0 nvm camera 0 diag info");
    EXPECT_NE(std::string::npos, h.out.find("[x, y, z] = X - [500001.000000 10.000000 4000000.000000]")) << h.out;
    h.out.clear();
    h.run("model 0 nvm camera 0 diag measurements");
    // The measurement is printed as the file has it, with y = -10, while the point projects to y =
    // +10 below. The differing signs show which of the two a command printed.
    EXPECT_EQ("# imX imY seenBy X Y Z\r\n  0   10  -10   1 500002.000000 11.000000 4000010.000000\r\n", h.out);
    // From the camera the point lies at (1, 1, 10), so with focal length 100 it falls at (10, 10).
    // The file gives no lens distortion here, so reproject and project agree.
    for (const char *what : {"reproject", "project"}) {
        h.out.clear();
        h.run(std::string("model 0 nvm camera 0 diag ") + what + " 500002 11 4000010");
        EXPECT_EQ("10.000000 10.000000\r\n", h.out) << what;
    }
    testing::internal::CaptureStdout();
    h.run("model 0 nvm camera 0 next-match");
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStdout().find("switch to: 500002.000000 11.000000 4000010.000000"));
}

// The real reconstruction, written by today's tools, on its mesh.
class RealReconstruction : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        // GTEST_SKIP leaves SetUp, and GoogleTest then does not run the test body, so the tests
        // may rely on the files being there. A failed ASSERT further down stops the body in the
        // same way.
        if (access((kReal + "/dlib_table.nvm").c_str(), R_OK)) GTEST_SKIP() << "no " << kReal;
        h.run("model 0 load " + kReal + "/dlib_table_sparse_points.off");
        h.run("model 0 nvm load 0 from " + kReal + "/dlib_table.nvm");
        ASSERT_EQ("", h.out);
        nvm = state.models[0].nvm;
        ASSERT_NE(nullptr, nvm);
    }
    CommandHarness h;
    // Belongs to model slot 0 and dangles once a test loads onto that slot again.
    rk_nvm *nvm = nullptr;
};

TEST_F(RealReconstruction, PhotosBecomeTheImageAndReplacingDropsIt)
{
    h.run("model 0 nvm camera 3 set-active show outline");
    ASSERT_EQ(&nvm->cams[3], state.recon.texturedCam) << nvm_texture_failure();
    EXPECT_EQ(1u, state.gfx.textures);
    EXPECT_GT(nvm->cams[3].width, 0.0f);
    EXPECT_EQ(3, nvm->lastShown);
    // next counts from the active camera 3. replace-active takes down everything shown for it, the
    // outline too, before camera 4 takes its place.
    h.run("model 0 nvm camera next replace-active");
    EXPECT_EQ(&nvm->cams[4], state.recon.texturedCam);
    EXPECT_EQ(0u, nvm->cams[3].flags) << "the camera replaced shows nothing";
    h.run("model 0 nvm camera 4 diag info");
    // Only the opening bracket and the width are searched for, so the check does not depend on the
    // rest of the line.
    char size[32];
    snprintf(size, sizeof size, "(%.0fx", nvm->cams[4].width);
    EXPECT_NE(std::string::npos, h.out.find(size)) << "diag info prints the size read from the photo";
    // Loading again onto the slot releases the cameras the texture belonged to.
    h.run("model 0 nvm load 0 from " + kReal + "/dlib_table.nvm");
    // nvm now points to released memory, so only the global state is looked at.
    EXPECT_EQ(nullptr, state.recon.texturedCam);
}

// COLMAP writes its world with y down. The README's recipe, a half turn
// about x with the model transform, stands the table and its cameras
// upright: their photos' up directions then point up the world's +y on
// average, and looking through a camera looks out level-ish.
TEST_F(RealReconstruction, HalfTurnAboutXStandsTheReconstructionUpright)
{
    // Averages how far the photos' up directions point along the world's +y, from -1 for all
    // upside down to 1 for all upright. The transform is read at each call, so the same lambda
    // serves before and after it changes.
    auto mean_up = [&] {
        const float *t = state.models[0].transform.m;
        double sum = 0;
        for (int i = 0; i < nvm->n_cams; i++) {
            const float *down = nvm->cams[i].rot[1];  // the image's y axis runs down
            // Elements 1, 5 and 9 are the second row of a column-major matrix, the one that yields
            // the world's y. The translation in element 13 is left out because this is a
            // direction, and the minus turns down into up.
            sum += -(t[1] * down[0] + t[5] * down[1] + t[9] * down[2]);
        }
        return sum / nvm->n_cams;
    };
    EXPECT_LT(mean_up(), -0.5) << "upside down as COLMAP writes it";
    // Negates both y and z. Flipping two axes keeps the determinant at +1, so this is a rotation
    // and not a mirror image.
    h.run("model 0 transform matrix x 1 0 0 0 y 0 -1 0 0 z 0 0 -1 0");
    ASSERT_EQ("", h.out);
    EXPECT_GT(mean_up(), 0.5);
    h.run("model 0 nvm camera 7 look-through");
    ASSERT_EQ("", h.out);
    const float *c = nvm->cams[7].center;
    // nvm keeps its camera centres as the file has them; the half turn takes (x, y, z) to (x, -y,
    // -z), which is where the walker must stand.
    EXPECT_NEAR(state.cam.y, -c[1], 1e-5) << "the walker stands in the turned camera";
    EXPECT_NEAR(state.cam.z, -c[2], 1e-5);
    EXPECT_LT(std::fabs(state.cam.pitch), 1.0f) << "a photo of a table taken from the side";
    EXPECT_NEAR(state.view.fov, 2 * std::atan(120 / 492.50331343016239) * 180 / M_PI, 1e-4) << "240 high at f 492.5";
}

// COLMAP's own text model of the real reconstruction: its one camera, every
// image's pose and observations, every point.
struct Colmap {
    double f = 0, cx = 0, cy = 0, k1 = 0;
    struct Obs {
        double x, y;
        long point;
    };
    // q is the rotation with w first, and t is added after rotating, so t is not the camera's
    // position in the world.
    struct Image {
        double q[4], t[3];
        std::vector<Obs> obs;
    };
    // Keyed by file name, the one thing the images here share with the cameras of the .nvm file.
    std::map<std::string, Image> images;
    std::map<long, std::array<double, 3>> points;

    explicit Colmap(const std::string &dir)
    {
        std::ifstream cams(dir + "/cameras.txt"), ims(dir + "/images.txt"), pts(dir + "/points3D.txt");
        std::string line, model;
        while (std::getline(cams, line))
            if (line[0] != '#') {
                // The id goes into model and is overwritten by the model's name; width and height
                // pass through cx and cy, which then receive the real image centre after f.
                std::istringstream(line) >> model >> model >> cx >> cy >> f >> cx >> cy >> k1;
                break;
            }
        while (std::getline(ims, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream a(line);
            Image im;
            long id, cam;
            std::string name;
            a >> id >> im.q[0] >> im.q[1] >> im.q[2] >> im.q[3] >> im.t[0] >> im.t[1] >> im.t[2] >> cam >> name;
            // Each image takes two lines. The second is read even when it is empty, as for an
            // image with no observations, or the pairs would fall out of step.
            std::getline(ims, line);
            std::istringstream b(line);
            Obs o;
            // A point id of -1 marks an observation that belongs to no reconstructed point.
            while (b >> o.x >> o.y >> o.point)
                if (o.point >= 0) im.obs.push_back(o);
            images[name] = im;
        }
        while (std::getline(pts, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream a(line);
            long id;
            std::array<double, 3> x;
            a >> id >> x[0] >> x[1] >> x[2];
            points[id] = x;
        }
    }

    // COLMAP's SIMPLE_RADIAL projection, pixels from the top-left corner.
    std::array<double, 2> project(const Image &im, const std::array<double, 3> &X) const
    {
        const double w = im.q[0], x = im.q[1], y = im.q[2], z = im.q[3];
        // The usual matrix of a unit quaternion; q is not normalised here, so it must already have
        // length 1.
        const double R[3][3] = {{1 - 2 * y * y - 2 * z * z, 2 * x * y - 2 * z * w, 2 * x * z + 2 * y * w},
                                {2 * x * y + 2 * z * w, 1 - 2 * x * x - 2 * z * z, 2 * y * z - 2 * x * w},
                                {2 * x * z - 2 * y * w, 2 * y * z + 2 * x * w, 1 - 2 * x * x - 2 * y * y}};
        double p[3];
        for (int i = 0; i < 3; i++) p[i] = R[i][0] * X[0] + R[i][1] * X[1] + R[i][2] * X[2] + im.t[i];
        // The caller must pass a point in front of the camera, as p[2] is not checked for zero. d
        // scales with the squared distance from the axis, so a point on the axis lands exactly on
        // (cx, cy).
        const double u = p[0] / p[2], v = p[1] / p[2], d = 1 + k1 * (u * u + v * v);
        return {f * u * d + cx, f * v * d + cy};
    }
};

// diag project against COLMAP's own projection of its own model, through
// the command: every observation of every photo. Pixels from the image
// centre, so COLMAP's (160, 120) is (0, 0).
TEST_F(RealReconstruction, DiagProjectAgreesWithColmapsProjection)
{
    Colmap colmap(kReal + "/colmap_model_txt");
    ASSERT_EQ(38u, colmap.images.size());
    ASSERT_NEAR(-nvm->cams[0].radial, colmap.k1, 1e-7) << "the file's k is minus COLMAP's k1";
    h.run("model 0 nvm camera 0 diag info");
    EXPECT_NE(std::string::npos, h.out.find("f = 492.5 r = 0.43997127\r\n")) << h.out;
    double worst = 0;
    std::vector<double> pinhole, lens;
    int trusted = 0, reproduced = 0;
    // Every measurement of the file, its point as the file gives it.
    for (int k = 0; k < nvm->n_projs; k++) {
        const rk_nvmproj &m = nvm->projs[k];
        const rk_nvmcam &cam = nvm->cams[m.camera];
        // at throws when a photo is missing from COLMAP's model, so a mismatch of names ends the
        // test.
        const Colmap::Image &im = colmap.images.at(cam.filename);
        const float *P = nvm->points[m.point].pos;
        const std::array<double, 3> X = {P[0], P[1], P[2]};
        char line[256];
        double u, v;
        // Runs one diag command on the current point and leaves its answer in u and v. It is false
        // when no two numbers come back, as for a point behind the camera.
        auto run = [&](const char *what) {
            // Nine significant digits bring a float back exactly, so the command works on the same
            // point as the projection it is compared with.
            snprintf(line, sizeof line, "model 0 nvm camera %d diag %s %.9g %.9g %.9g", cam.index, what, X[0], X[1],
                     X[2]);
            h.out.clear();
            h.run(line);
            return sscanf(h.out.c_str(), "%lf %lf", &u, &v) == 2;
        };
        ASSERT_TRUE(run("project")) << h.out;
        const std::array<double, 2> want = colmap.project(im, X);
        // From the image centre to the top-left corner, the frame of both COLMAP's projection and
        // this file's measurements.
        u += 160, v += 120;
        worst = std::max(worst, std::hypot(u - want[0], v - want[1]));
        lens.push_back(std::hypot(u - m.x, v - m.y));
        // Only measurements that COLMAP's own projection meets are held against ours; a noisy one
        // would count as a miss whatever the projection did.
        if (std::hypot(want[0] - m.x, want[1] - m.y) <= 0.75) {
            trusted++;
            reproduced += lens.back() <= 1.5;
        }
        // This overwrites u and v, so the distances for project must have been taken before it.
        ASSERT_TRUE(run("reproject")) << h.out;
        pinhole.push_back(std::hypot(u + 160 - m.x, v + 120 - m.y));
    }
    // Also makes sure that the vectors are not empty before their middle and last elements are
    // read below.
    ASSERT_EQ(10056u, lens.size());
    EXPECT_LT(worst, 0.1) << "pixels between diag project and COLMAP's projection";
    EXPECT_EQ(trusted, reproduced) << "measurements COLMAP reproduces within 0.75 px, ours within 1.5 px";
    // Sorting puts the median in the middle and the maximum at the end. After it, equal positions
    // in lens and pinhole no longer mean the same measurement.
    std::sort(lens.begin(), lens.end());
    std::sort(pinhole.begin(), pinhole.end());
    EXPECT_GT(pinhole[pinhole.size() / 2], 1.5) << "diag reproject stays the plain pinhole";
    printf("diag project: worst %.2e px from COLMAP's projection; measurements: median %.3f px (pinhole %.3f), "
           "max %.2f px (pinhole %.2f); %d of %d trusted ones reproduced\n",
           worst, lens[lens.size() / 2], pinhole[pinhole.size() / 2], lens.back(), pinhole.back(), reproduced, trusted);
}

// diag measurements and diag project speak one frame: each measurement lies
// where its point projects, give or take the rounding and the data's noise.
TEST_F(RealReconstruction, DiagMeasurementsAreInDiagProjectsFrame)
{
    h.run("model 0 nvm camera 5 diag measurements");
    std::vector<std::string> rows = lines_of(replace_all(h.out, "\r", ""));
    ASSERT_EQ("# imX imY seenBy X Y Z", rows[0]);
    // One heading line, then one row for each measurement of the camera.
    ASSERT_EQ((size_t)nvm->cams[5].n_projs + 1, rows.size());
    std::vector<double> miss;
    for (size_t i = 1; i < rows.size(); i++) {
        int k, seen;
        double mx, my, X[3], u, v;
        ASSERT_EQ(7, sscanf(rows[i].c_str(), "%d %lf %lf %d %lf %lf %lf", &k, &mx, &my, &seen, &X[0], &X[1], &X[2]));
        h.out.clear();
        // to_string writes six decimals, as many as the table printed, so nothing is lost on the
        // way back in.
        h.run("model 0 nvm camera 5 diag project " + std::to_string(X[0]) + " " + std::to_string(X[1]) + " " +
              std::to_string(X[2]));
        ASSERT_EQ(2, sscanf(h.out.c_str(), "%lf %lf", &u, &v)) << h.out;
        miss.push_back(std::hypot(u - mx, v - my));
    }
    std::sort(miss.begin(), miss.end());
    // The median, so that a few badly matched points do not decide the result.
    EXPECT_LT(miss[miss.size() / 2], 1.0);
}

// Feedback mode: what the camera's list really draws.
std::vector<float> feedback(GLuint list)
{
    std::vector<float> buf(1 << 16);
    // The buffer has to be given before feedback mode is entered. GL_3D records x, y and z in
    // window coordinates for each vertex.
    glFeedbackBuffer((GLsizei)buf.size(), GL_3D, buf.data());
    glRenderMode(GL_FEEDBACK);
    glCallList(list);
    // Leaving feedback mode returns the number of values written, or a negative number if the
    // buffer overflowed, which becomes an empty result here.
    buf.resize((size_t)std::max(glRenderMode(GL_RENDER), 0));
    return buf;
}

class NvmGL : public GLTest {};

TEST_F(NvmGL, OutlineIsTwentyByFifteenWithTheApexBehind)
{
    Loaded l;
    ASSERT_NE(nullptr, l.nvm);
    rk_nvmcam *c = &l.nvm->cams[0];
    c->width = 4000, c->height = 3000;
    // With this size the outline is 20 wide, and the photo's ratio of 4 to 3 makes it 15 high.
    state.view.views[VIEW_CAVER].rasterSize = 10;
    nvm_alter_cam(&state, l.nvm, c, NVMCAM_OUTLINE, 0);
    ASSERT_TRUE(c->flags & NVMCAM_LIST);
    // Window coordinates of a projection that keeps x and y: identity
    // matrices over a 640 x 480 viewport scaled down by 100.
    glViewport(0, 0, 640, 480);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // 200 units span the viewport, so one unit is 640 / 200 = 3.2 pixels across and 480 / 200 =
    // 2.4 up.
    glOrtho(-100, 100, -100, 100, -100, 100);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    std::vector<float> fb = feedback(c->list);
    // The strip gives 4 line tokens, the pyramid 4 more: 8 x (token + 2 vertices).
    ASSERT_EQ(8u * 7u, fb.size());
    float minX = 1e9, maxX = -1e9, minY = 1e9, maxY = -1e9, maxZ = -1e9;
    // Each line takes seven floats: its token, then two vertices of three.
    for (size_t i = 0; i < fb.size(); i += 7)
        for (int v = 0; v < 2; v++) {
            const float *p = &fb[i + 1 + 3 * v];
            minX = std::min(minX, p[0]), maxX = std::max(maxX, p[0]);
            minY = std::min(minY, p[1]), maxY = std::max(maxY, p[1]);
            maxZ = std::max(maxZ, p[2]);
        }
    EXPECT_NEAR(20 * 3.2f, maxX - minX, 0.01f);
    EXPECT_NEAR(15 * 2.4f, maxY - minY, 0.01f);
    // Window depth (1 - z / 100) / 2: the rectangle at z = 0, the apex at z = -5.
    EXPECT_NEAR(0.525f, maxZ, 0.001f) << "apex 5 units behind, along the axis";
    // Clearing the shown flags must also drop the display list and the note of which camera is
    // displayed.
    nvm_alter_cam(&state, l.nvm, c, 0, NVMCAM_SHOWN);
    EXPECT_FALSE(c->flags & NVMCAM_LIST);
    EXPECT_EQ(nullptr, l.nvm->displayed);
}

// The photo-camera view: the photo fills the viewport, the red marker sits
// where the drags put it, and a missing photo is named.
TEST_F(NvmGL, PhotoCameraViewShowsThePhotoAndMarker)
{
    if (access((kReal + "/dlib_table.nvm").c_str(), R_OK)) GTEST_SKIP() << "no " << kReal;
    CommandHarness h;
    h.run("model 0 load " + kReal + "/dlib_table_sparse_points.off");
    h.run("model 0 nvm load 0 from " + kReal + "/dlib_table.nvm");
    state.view.viewMode = VIEW_NVMCAM;
    state.window.winWidth = 640, state.window.winHeight = 480;
    h.run("model 0 nvm camera 2 set-active");
    ASSERT_NE(nullptr, state.recon.texturedCam) << nvm_texture_failure();
    nvm_marker_move(&state, 0, 0.5f);
    nvm_marker_move(&state, 1, 5.0f);
    EXPECT_FLOAT_EQ(1.0f, state.recon.texturedCam->markerY) << "held at the edge";
    // The marker was held at 1, so this gives -0.5. Had the 5 been kept, it would end at 3.5 or be
    // held at the edge again.
    nvm_marker_move(&state, 1, -1.5f);
    orkal_gfx_frame(&state);
    glFinish();
    std::vector<unsigned char> px(640 * 480 * 3);
    // Rows without padding, so that the index arithmetic in at holds.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, 640, 480, GL_RGB, GL_UNSIGNED_BYTE, px.data());
    auto at = [&](int x, int y) { return &px[((size_t)y * 640 + x) * 3]; };
    long lit = 0;
    for (size_t i = 0; i < px.size(); i += 3) lit += px[i] > 20 || px[i + 1] > 20 || px[i + 2] > 20;
    EXPECT_GT(lit, 640L * 480 / 4) << "the photo (a dim room) covers the view";
    // Marker at (0.5, -0.5) in image units: about x = 480, GL row 360.
    auto red = [&](int x, int y) {
        // One row either side is accepted, as the line may be rasterised a pixel off. Image y runs
        // down and GL rows run up, so y = -0.5 is at (1 + 0.5) / 2 * 480 = 360.
        for (int dy = -1; dy <= 1; dy++) {
            const unsigned char *p = at(x, y + dy);
            if (p[0] > 200 && p[1] < 60 && p[2] < 60) return true;
        }
        return false;
    };
    EXPECT_TRUE(red(470, 360) && red(490, 360)) << "the marker's arm across";

    // A camera whose photo is missing: text on black.
    free(state.models[0].nvm->cams[5].filename);
    state.models[0].nvm->cams[5].filename = strdup("gone.jpg");
    h.run("model 0 nvm camera 5 set-active");
    EXPECT_EQ(nullptr, state.recon.texturedCam);
    orkal_gfx_frame(&state);
    glFinish();
    glReadPixels(0, 0, 640, 480, GL_RGB, GL_UNSIGNED_BYTE, px.data());
    long white = 0, other = 0;
    for (size_t i = 0; i < px.size(); i += 3) {
        if (px[i] > 200 && px[i + 1] > 200 && px[i + 2] > 200) white++;
        else if (px[i] || px[i + 1] || px[i + 2]) other++;
    }
    EXPECT_GT(white, 200) << "the message is written";
    // An upper limit too, so that a view filled with white does not pass for a message.
    EXPECT_LT(white, 640 * 480 / 10);
}

} // namespace
