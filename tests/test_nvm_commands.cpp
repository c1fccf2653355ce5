// The reconstruction commands through a real interpreter and executor, the
// camera image's owner, the camera drawing in feedback mode and the
// photo-camera view by its pixels.
#include <GL/freeglut.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/gfx.h"
#include "base/orkal.h"
#include "view/render.h"
#include "support.h"
#include "nvm/nvm_cam.h"

namespace {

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

const std::string kReal = "/work/shared/data/nvm/dlib_table";

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
}

// A model with the reconstruction attached; image sizes given, as if read.
struct Loaded {
    TempDir tmp;
    CommandHarness h;
    rk_nvm *nvm = nullptr;
    Loaded()
    {
        h.run("model 0 load " + tmp.write("cave.off", kCave));
        h.run("model 0 nvm load 0 from " + tmp.write("a.nvm", kNvm));
        nvm = state.models[0].nvm;
        if (!nvm) return;
        for (int i = 0; i < nvm->n_cams; i++) nvm->cams[i].width = 400, nvm->cams[i].height = 300;
    }
};

struct Case {
    const char *name;
    const char *line;  // "$D" is the scratch folder
    const char *out;
    bool redraw;
    void (*check)(const rk_nvm *);
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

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
         EXPECT_EQ(0u, n->cams[0].flags & NVMCAM_SHOWN);
         EXPECT_FLOAT_EQ(-0.5f, n->cams[0].depth);
         EXPECT_EQ((int)n->camIndex[0], n->active);
     }},
    {"StatusShowsTheReconstruction", "status",
     "camera x 0.000000 y 0.000000 z 0.000000 heading 0.0 pitch 0.0\r\n"
     "view mode caver panes caver fov 60 fog 0\r\n"
     "shift x 0.000 y 0.000 z 0.000\r\n"
     "model 0 vertices 3 faces 1 deleted 0 marked 0 display none decimation 0 file $D/cave.off\r\n"
     "nvm 0 cameras 2 points 2 active 0 photo none\r\n"
     "keymap active root\r\nlight off\r\nserver none\r\n",
     false, nullptr},
    {"SeeMovesTheWalker", "model 0 nvm camera 1 see set-active", "", true,
     [](const rk_nvm *n) {
         EXPECT_EQ(1, n->active);
         EXPECT_FLOAT_EQ(1.0f, state.cam.x);
         EXPECT_FLOAT_EQ(-20.0f, state.cam.z);
     }},
};

class NvmCommands : public StateTest, public ::testing::WithParamInterface<Case> {};

TEST_P(NvmCommands, PrintAndChange)
{
    const Case &k = GetParam();
    Loaded l;
    ASSERT_NE(nullptr, l.nvm);
    ASSERT_EQ("", l.h.out);
    const bool drawn = l.h.redraws(replace_all(k.line, "$D", l.tmp.dir));
    EXPECT_EQ(replace_all(k.out, "$D", l.tmp.dir), l.h.out);
    EXPECT_EQ(k.redraw, drawn);
    if (k.check) k.check(state.models[0].nvm);
}

INSTANTIATE_TEST_SUITE_P(Nvm, NvmCommands, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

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
    serv_conn conn{};
    l.h.conn.conn = &conn;  // as if a connection had sent the commands
    testing::internal::CaptureStdout();
    l.h.run("model 0 nvm camera next");
    l.h.run("model 0 nvm camera 0 next-match");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(l.h.out, "go to cam 0 + 1 = 1\r\nswitch to: 1.000000 1.000000 10.000000\r\n");

    l.h.conn.conn = nullptr;
    l.h.out.clear();
    testing::internal::CaptureStdout();
    l.h.run("model 0 nvm camera prev");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "go to cam 0 + -1 = -1\n");
    EXPECT_EQ(l.h.out, "");
}

TEST_F(StateTest, MissingPhotoLeavesNoTextureAndSaysWhy)
{
    Loaded l;
    l.h.run("model 0 nvm camera 1 set-active show outline");
    EXPECT_EQ(nullptr, state.recon.texturedCam);
    EXPECT_EQ(0u, state.gfx.textures);
    EXPECT_EQ(0u, std::string(nvm_texture_failure()).find("no image: " + l.tmp.dir + "/b.jpg: "))
        << nvm_texture_failure();
    EXPECT_TRUE(l.nvm->cams[1].flags & NVMCAM_LIST) << "the rest of the camera is drawn";
}

// The real reconstruction, written by today's tools, on its mesh.
class RealReconstruction : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        if (access((kReal + "/dlib_table.nvm").c_str(), R_OK)) GTEST_SKIP() << "no " << kReal;
        h.run("model 0 load " + kReal + "/dlib_table_sparse_points.off");
        h.run("model 0 nvm load 0 from " + kReal + "/dlib_table.nvm");
        ASSERT_EQ("", h.out);
        nvm = state.models[0].nvm;
        ASSERT_NE(nullptr, nvm);
    }
    CommandHarness h;
    rk_nvm *nvm = nullptr;
};

TEST_F(RealReconstruction, PhotosBecomeTheImageAndReplacingDropsIt)
{
    h.run("model 0 nvm camera 3 set-active show outline");
    ASSERT_EQ(&nvm->cams[3], state.recon.texturedCam) << nvm_texture_failure();
    EXPECT_EQ(1u, state.gfx.textures);
    EXPECT_GT(nvm->cams[3].width, 0.0f);
    EXPECT_EQ(3, nvm->lastShown);
    h.run("model 0 nvm camera next replace-active");
    EXPECT_EQ(&nvm->cams[4], state.recon.texturedCam);
    EXPECT_EQ(0u, nvm->cams[3].flags) << "the camera replaced shows nothing";
    h.run("model 0 nvm camera 4 diag info");
    char size[32];
    snprintf(size, sizeof size, "(%.0fx", nvm->cams[4].width);
    EXPECT_NE(std::string::npos, h.out.find(size)) << "diag info prints the size read from the photo";
    // Loading again onto the slot releases the cameras the texture belonged to.
    h.run("model 0 nvm load 0 from " + kReal + "/dlib_table.nvm");
    EXPECT_EQ(nullptr, state.recon.texturedCam);
}

// Feedback mode: what the camera's list really draws.
std::vector<float> feedback(GLuint list)
{
    std::vector<float> buf(1 << 16);
    glFeedbackBuffer((GLsizei)buf.size(), GL_3D, buf.data());
    glRenderMode(GL_FEEDBACK);
    glCallList(list);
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
    state.view.views[VIEW_CAVER].rasterSize = 10;
    nvm_alter_cam(&state, l.nvm, c, NVMCAM_OUTLINE, 0);
    ASSERT_TRUE(c->flags & NVMCAM_LIST);
    // Window coordinates of a projection that keeps x and y: identity
    // matrices over a 640 x 480 viewport scaled down by 100.
    glViewport(0, 0, 640, 480);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(-100, 100, -100, 100, -100, 100);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    std::vector<float> fb = feedback(c->list);
    // The strip gives 4 line tokens, the pyramid 4 more: 8 x (token + 2 vertices).
    ASSERT_EQ(8u * 7u, fb.size());
    float minX = 1e9, maxX = -1e9, minY = 1e9, maxY = -1e9, maxZ = -1e9;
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
    nvm_marker_move(&state, 1, -1.5f);
    orkal_gfx_frame(&state);
    glFinish();
    std::vector<unsigned char> px(640 * 480 * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, 640, 480, GL_RGB, GL_UNSIGNED_BYTE, px.data());
    auto at = [&](int x, int y) { return &px[((size_t)y * 640 + x) * 3]; };
    long lit = 0;
    for (size_t i = 0; i < px.size(); i += 3) lit += px[i] > 20 || px[i + 1] > 20 || px[i + 2] > 20;
    EXPECT_GT(lit, 640L * 480 / 4) << "the photo (a dim room) covers the view";
    // Marker at (0.5, -0.5) in image units: about x = 480, GL row 360.
    auto red = [&](int x, int y) {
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
    EXPECT_LT(white, 640 * 480 / 10);
}

} // namespace
