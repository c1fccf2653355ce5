// A new user's first ten minutes: the keymap that is there without an
// orkal.ini, help without a display, models loaded from a console shown,
// views that fit small and large models, colours and the background, and
// the keys overlay. Pictures are taken through the real GL layer.
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/orkal_shell.h"
#include "base/orkal.h"
#include "cmd/cliexec.h"
#include "gl/render_gl.h"
#include "model/offloader.h"
#include "support.h"
#include "view/orkal_start.h"
#include "view/render.h"

namespace
{

// A ring of rock lying flat: radius r across, 0.2 r thick, a mesh of quads
// split into triangles, every vertex in one colour (COFF).
std::string ring_off(double r, int rgb)
{
    // 72 steps around and 8 across give 576 vertices and 1152 triangles, two for each quad.
    const int around = 72, across = 8;
    std::string out = "COFF\n" + std::to_string(around * across) + " " + std::to_string(2 * around * across) + " 0\n";
    char line[160];
    for (int i = 0; i < around; i++) {
        for (int j = 0; j < across; j++) {
            // Angle a runs around the ring and b around its cross-section. The tube's radius is t
            // = 0.1 r, so for r = 5 the ring reaches 5.5 from the centre and 0.5 up and down; the
            // fit tests below build on these numbers.
            const double a = 2 * M_PI * i / around, b = 2 * M_PI * j / across, t = 0.1 * r;
            const double d = r + t * std::cos(b);
            snprintf(line, sizeof line, "%.4f %.4f %.4f %d %d %d\n", d * std::cos(a), t * std::sin(b), d * std::sin(a),
                     rgb, rgb, rgb);
            out += line;
        }
    }
    for (int i = 0; i < around; i++) {
        for (int j = 0; j < across; j++) {
            // Vertex (i, j) has the index i * across + j, in the order written above. The
            // remainders close the ring both ways: at i = 71, j = 7, p is 575, q is 7, p1 is 568
            // and q1 is 0.
            const int p = i * across + j, q = ((i + 1) % around) * across + j;
            const int p1 = i * across + (j + 1) % across, q1 = ((i + 1) % around) * across + (j + 1) % across;
            // Both triangles share the diagonal from p to q1 and go round the quad the same way,
            // so their sides face alike.
            out += "3 " + std::to_string(p) + " " + std::to_string(q) + " " + std::to_string(q1) + "\n";
            out += "3 " + std::to_string(p) + " " + std::to_string(q1) + " " + std::to_string(p1) + "\n";
        }
    }
    return out;
}

// --- the keymap that is always there ---

class FirstTen : public StateTest
{
  protected:
    void SetUp() override
    {
        StateTest::SetUp();
        cli_init_internal(&state);
        char here[4096];
        // The tests change the working directory, which belongs to the whole process, so the
        // starting one is noted for TearDown to go back to.
        ASSERT_TRUE(getcwd(here, sizeof here));
        home = here;
    }
    void TearDown() override
    {
        // Still empty if SetUp stopped before noting the directory; there is then nothing to go
        // back to.
        if (!home.empty()) {
            EXPECT_EQ(chdir(home.c_str()), 0);
        }
        StateTest::TearDown();
    }
    std::string home;
};

TEST_F(FirstTen, TheShippedKeymapIsBuiltInFromExamplesOrkalIni)
{
    const std::string shipped = read_file(std::string(ORKAL_SOURCE_DIR) + "/examples/orkal.ini");
    ASSERT_FALSE(shipped.empty());
    EXPECT_EQ(std::string(orkal_shipped_keymap, orkal_shipped_keymap_size), shipped) << "one copy, not two";
    // Equal lengths mean that the text holds no zero byte inside and ends in one, which the size
    // does not count. It can be used both as a C string and with its size.
    EXPECT_EQ(strlen(orkal_shipped_keymap), orkal_shipped_keymap_size);
}

TEST_F(FirstTen, WithoutOrkalIniTheShippedKeymapIsUsedAndTheTitleSaysItsKeys)
{
    TempDir d;
    // The folder is empty, so the lookup for an orkal.ini in the working directory finds none and
    // the built-in text is run.
    ASSERT_EQ(chdir(d.dir.c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(orkal_run_init(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the shipped keymap runs quietly";
    // A binding is kept as a typed line, with the carriage return that ends it. Holding and
    // pressing a key are looked up separately.
    EXPECT_STREQ(cl_key_binding(&state, 'w', KEY_HOLD), "camera advance\r");
    EXPECT_STREQ(cl_key_binding(&state, 'h', KEY_PRESS), "view keys\r");
    // The keymap sets more than keys: the walking step comes from it as well.
    EXPECT_FLOAT_EQ(state.walkStep, 0.05f);
    char title[128];
    cl_keymap_title(&state, title, sizeof title);
    // The keys named in the title come from the bindings in force, as the next tests show by
    // running other keymaps and none.
    EXPECT_STREQ(title, "Orkal. h shows the keys. Space captures the mouse");
}

TEST_F(FirstTen, AnOrkalIniHereWinsAndMinusNRunsNone)
{
    TempDir d;
    d.write("orkal.ini", "bind press q camera up\n");
    ASSERT_EQ(chdir(d.dir.c_str()), 0);
    EXPECT_EQ(orkal_run_init(), 1);
    EXPECT_STREQ(cl_key_binding(&state, 'q', KEY_PRESS), "camera up\r");
    // One file replaces the whole built-in keymap; the two are not merged, so a key that the file
    // leaves out does nothing.
    EXPECT_EQ(cl_key_binding(&state, 'w', KEY_HOLD), nullptr) << "the shipped keymap is not added";
    char title[128];
    cl_keymap_title(&state, title, sizeof title);
    EXPECT_STREQ(title, "Orkal") << "no key shows the keys or captures the mouse";

    // The second half needs a state without the q binding, with its command connection set up
    // again.
    orkal_free(&state);
    cli_init_internal(&state);
    state.sources.noKeymap = true;
    // The orkal.ini is still in the working directory, so 0 shows that the flag keeps it from
    // being run as well as the built-in keymap.
    EXPECT_EQ(orkal_run_init(), 0);
    EXPECT_EQ(state.keys.keymaps, nullptr);
    EXPECT_NE(std::string(state.message.text).find("No keymap (-n)"), std::string::npos) << state.message.text;
    cl_keymap_title(&state, title, sizeof title);
    EXPECT_STREQ(title, "Orkal: no keymap (-n), keys do nothing");
}

// The overlay lists what the keys do now: the active keymap's bindings and
// root's for the rest, and the drags in effect.
TEST_F(FirstTen, TheKeysOverlayListsTheKeymapInEffect)
{
    TempDir d;
    ASSERT_EQ(chdir(d.dir.c_str()), 0);
    // No orkal.ini lies here, so the shipped keymap is what the overlay lists.
    orkal_run_init();
    CommandHarness h;
    h.run("view keys");
    ASSERT_NE(state.view.keysText, nullptr);
    // Copied, because the overlay text in the state is replaced when another keymap is activated.
    std::string text = state.view.keysText;
    std::vector<std::string> lines = lines_of(text);
    EXPECT_EQ(lines[0], "Keys of keymap root");
    for (const char *line : {"w held  camera advance", "h  view keys", "Tab  view fit", "Delete  model all selection delete",
                             "Space  flag toggle fix-lmb", "left drag  camera-yaw across, camera-pitch up and down"})
        EXPECT_TRUE(std::find(lines.begin(), lines.end(), line) != lines.end()) << line << " in\n" << text;
    // The box selection belongs to the edit keymap; listing it while root is active would promise
    // a drag that does something else.
    EXPECT_EQ(text.find("select-box"), std::string::npos);

    // Activating a keymap has to rebuild the shown text by itself; view keys is not run again
    // here.
    h.run("keymap activate edit");
    text = state.view.keysText;
    EXPECT_EQ(lines_of(text)[0], "Keys of keymap edit (and root for the rest)");
    // The drag of the active keymap takes the place of root's for the same button. The line ends
    // on both sides of the search text make it match a whole line and not a part of one.
    EXPECT_NE(text.find("\nleft drag  select-box\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\ni  keymap activate root\n"), std::string::npos) << "edit's own i";
    EXPECT_NE(text.find("\nw held  camera advance\n"), std::string::npos) << "root's w still walks";

    h.run("view keys off");
    EXPECT_EQ(state.view.keysText, nullptr);
    EXPECT_EQ(state.view.keysShown, 0);
}

// --- help without a display ---

TEST(FirstTenProgram, HelpNeedsNoDisplayAndNamesEveryOption)
{
    TempDir d;
    const char *display = getenv("DISPLAY");
    // The value is copied before the variable is removed, since the pointer from getenv need not
    // stay valid. Afterwards the pointer only tells whether there was a value to restore.
    const std::string kept = display ? display : "";
    unsetenv("DISPLAY");
    RunResult r = run_program({ORKAL_BINARY, "-h"}, d.dir, 60);
    // The environment is shared by the whole test process, and later tests that open windows need
    // the display back.
    if (display) setenv("DISPLAY", kept.c_str(), 1);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Usage: orkal [options] <model file>"), std::string::npos) << r.out;
    for (const char *option : {"-v", "-d <l>", "-D <s>", "-m <f>", "-u z|y", "-p <p>", "-a <a>", "-c <f>", "-l <f>",
                               "-n ", "-b ", "-h "})
        EXPECT_NE(r.out.find(std::string("\n  ") + option), std::string::npos) << option << " in\n" << r.out;

    // The options before it are handled in order, headless: a load and a
    // command file that saves it.
    d.write("m.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 0 1\n3 0 1 2\n");
    d.write("save.cmd", "model 0 save out.off\n");
    // The order matters: the load fills slot 0, the command file saves it, and the help comes
    // last. Handling -h first would leave no out.off for the check below.
    r = run_program({ORKAL_BINARY, "-m", "m.off", "-c", "save.cmd", "-h"}, d.dir, 60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file(d.path("out.off")).find("OFF\n3 1 0\n"), std::string::npos);
    EXPECT_NE(r.out.find("Usage: orkal"), std::string::npos);
}

// --- loaded means shown ---

TEST_F(FirstTen, AModelLoadedByACommandIsShownAsFromTheCommandLine)
{
    TempDir d;
    d.write("mesh.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 0 1\n3 0 1 2\n");
    d.write("cloud.off", "OFF\n2 0 0\n0 0 0\n1 0 0\n");
    CommandHarness h;
    // The first file has a face and the second none, so the defaults differ: faces for the mesh,
    // points for the cloud.
    h.run("model 0 load " + d.path("mesh.off"));
    h.run("model 1 load " + d.path("cloud.off"));
    const uint32_t bits = MODEL_POINTS | MODEL_FACES | MODEL_EDGES;
    EXPECT_EQ(state.models[0].flags & bits, (uint32_t)MODEL_FACES);
    EXPECT_EQ(state.models[1].flags & bits, (uint32_t)MODEL_POINTS);
    h.out.clear();
    h.run("status");
    // The file carries no colours, so status tells the height ramp as the colouring in use.
    EXPECT_NE(h.out.find("model 0 vertices 3 faces 1 deleted 0 marked 0 display faces color height "),
              std::string::npos)
        << h.out;
}

// --- colours ---

TEST_F(FirstTen, ColourCommandsAreToldByStatusAndRefuseWhatCannotBe)
{
    TempDir d;
    d.write("plain.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 0 1\n3 0 1 2\n");
    // The file's colours are all black, and its heights run from 0 to 2, which is the range the
    // ramp has to show at the end.
    d.write("black.off", "COFF\n3 1 0\n0 0 0 0 0 0\n1 0 0 0 0 0\n0 2 1 0 0 0\n3 0 1 2\n");
    CommandHarness h;
    h.run("model 0 load " + d.path("plain.off"));
    h.run("model 1 load " + d.path("black.off"));
    struct Case {
        // The command to run, a piece of text that status must contain afterwards, and a piece of
        // the refusal, empty where the command must answer nothing. The rows run in order on one
        // state: the refused colours expect 255,128,0 to remain from the row that set it.
        const char *line, *told, *error;
    } cases[] = {
        {"model 1 display color height", "model 1 vertices 3 faces 1 deleted 0 marked 0 display faces color height ",
         ""},
        {"model 1 display color file", "display faces color file ", ""},
        {"model 1 display color uniform 255 128 0", "display faces color 255,128,0 ", ""},
        {"model 0 display color file", "model 0 vertices 3 faces 1 deleted 0 marked 0 display faces color height ",
         "Model 0: its file has no colours (it is coloured by height)"},
        {"model 1 display color uniform 256 0 0", "color 255,128,0 ", "not '256'"},
        {"model 1 display color uniform 1 2", "color 255,128,0 ", "three whole numbers"},
        {"view set background 255 255 255", "background 255,255,255\r\n", ""},
        {"view set background toggle", "background 0,0,0\r\n", ""},
        {"view set background 10 20 30", "background 10,20,30\r\n", ""},
        {"view set background toggle", "background 0,0,0\r\n", ""},
        {"view set background -1 0 0", "background 0,0,0\r\n", "not '-1'"},
    };
    for (const Case &k : cases) {
        h.out.clear();
        h.run(k.line);
        // Looks at the first character: an empty error text means that the command has to stay
        // silent.
        if (*k.error)
            EXPECT_NE(h.out.find(k.error), std::string::npos) << k.line << ": " << h.out;
        else
            EXPECT_EQ(h.out, "") << k.line;
        // Cleared again so that the search below sees the status report alone, not the refusal
        // before it.
        h.out.clear();
        h.run("status");
        EXPECT_NE(h.out.find(k.told), std::string::npos) << k.line << ": " << h.out;
    }
    // By height the ramp spans the model's own height, whatever its file says.
    EXPECT_FLOAT_EQ(state.models[1].color.low, 0);
    // The last vertex has height 2 and the others 0. The range is still right after the model was
    // given a uniform colour.
    EXPECT_FLOAT_EQ(state.models[1].color.high, 2);
    // Choosing a colouring changes how the model is drawn, not its vertices, so the file's colours
    // can be chosen again.
    EXPECT_EQ(state.models[1].v[0].r, 0) << "the file's colours stay as they were";
}

// --- views that fit ---

TEST_F(FirstTen, ViewFitNarrowsAndWidensEverySurveyViewToTheModels)
{
    TempDir d;
    CommandHarness h;
    // Without a model there is no extent to fit, and the command says so.
    h.run("view fit");
    EXPECT_NE(h.out.find("Nothing to fit"), std::string::npos) << h.out;
    h.run("model 0 load " + d.write("ring.off", ring_off(5, 200)));
    for (int mode : {VIEW_PLAN, VIEW_CAVER}) {
        state.view.viewMode = mode;
        // Starts far too wide, so a view that the fit passes over would keep 1000 and fail the
        // checks.
        for (rk_view &v : state.view.views) v.zoom = 1000, v.clip = 3000;
        h.run("view fit");
        // The ring is 11 m across and 1 m high; the window 640 x 480 shows
        // three quarters of the zoom up and down.
        EXPECT_NEAR(state.view.views[VIEW_PLAN].zoom, 1.08 * 5.5 / 0.75, 0.05) << mode;
        EXPECT_NEAR(state.cam.x, 0, 1e-3);
        EXPECT_NEAR(state.cam.z, 0, 1e-3);
        if (mode == VIEW_PLAN) {
            // Seen from the side the ring is 11 wide and 1 high, so the width decides: 1.08 * 5.5
            // = 5.94.
            EXPECT_NEAR(state.view.views[VIEW_PROFILE].zoom, 1.08 * 5.5, 0.05) << "the ring's width";
            EXPECT_NEAR(state.cam.y, 0, 1e-3) << "level in the middle";
            EXPECT_LT(state.view.views[VIEW_PLAN].clip, 10);
        } else {
            // With 30 degrees between the middle of the view and its edge, 5.5 is just covered
            // from 5.5 / tan 30 = 9.53 above. The camera has to be higher than that, but below 15,
            // or the ring would look small.
            EXPECT_GT(state.cam.y, 5.5 / std::tan(M_PI / 6)) << "high enough to see it all";
            EXPECT_LT(state.cam.y, 15);
            EXPECT_LT(state.cam.pitch, -1.5f);
            // The profile, centred on the walker above the ring, reaches down to it.
            EXPECT_NEAR(state.view.views[VIEW_PROFILE].zoom * 0.75, 1.08 * (state.cam.y + 0.5), 0.05);
        }
    }
    // The heading is kept; the zoom stays what holds the ring, turned.
    h.run("camera set 0 0 0 45 0");
    state.view.viewMode = VIEW_PLAN;
    h.run("view fit");
    EXPECT_NEAR(state.cam.yaw, M_PI / 4, 1e-5);
    // Turned by 45 degrees, the square around the ring reaches 5.5 * 1.414 = 7.78 from its middle,
    // so the zoom grows to about 11.2. The fit goes by the model's box; the round ring itself
    // would look the same at any heading.
    EXPECT_NEAR(state.view.views[VIEW_PLAN].zoom, 1.08 * 5.5 * std::sqrt(2.0) / 0.75, 0.1);
}

// The pictures: the model fills most of its pane, small or large, in the
// plan, the profile and from above in the perspective.
class FirstTenPictures : public GLTest
{
  protected:
    void SetUp() override
    {
        GLTest::SetUp();
        // A skip in the base class returns from its own SetUp only, so it has to be asked for here
        // before anything is drawn.
        if (IsSkipped()) return;
        orkal_reshape(640, 480);
        cli_init_internal(&state);
    }
    struct Image {
        int w = 0, h = 0;
        std::vector<unsigned char> px;  // RGB, top row first
        const unsigned char *at(int x, int y) const { return &px[((size_t)y * w + x) * 3]; }
    };
    Image capture(const std::string &path)
    {
        Image im;
        // A failed capture gives a picture of width 0, which the tests catch when they require
        // 640.
        if (!orkal_screenshot(path.c_str())) return im;
        png_image img;
        memset(&img, 0, sizeof img);
        img.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_file(&img, path.c_str())) return im;
        img.format = PNG_FORMAT_RGB;
        im.px.resize(PNG_IMAGE_SIZE(img));
        if (!png_image_finish_read(&img, nullptr, im.px.data(), 0, nullptr)) return {};
        im.w = (int)img.width, im.h = (int)img.height;
        return im;
    }
    // The share of the window's width and height that the pixels of colour
    // rgb span.
    static std::array<double, 2> span(const Image &im, std::array<int, 3> rgb)
    {
        // The bounds start inside out, so the first matching pixel sets all four. If x1 is still
        // -1 at the end, the colour was not found.
        int x0 = im.w, x1 = -1, y0 = im.h, y1 = -1;
        for (int y = 0; y < im.h; y++)
            for (int x = 0; x < im.w; x++) {
                const unsigned char *p = im.at(x, y);
                if (p[0] != rgb[0] || p[1] != rgb[1] || p[2] != rgb[2]) continue;
                x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
            }
        if (x1 < 0) return {0, 0};
        // Both ends belong to the span, hence the + 1: columns 0 to 639 make 640 / 640 = 1.
        return {(x1 - x0 + 1) / (double)im.w, (y1 - y0 + 1) / (double)im.h};
    }
    static size_t count(const Image &im, std::array<int, 3> rgb)
    {
        size_t n = 0;
        for (int y = 0; y < im.h; y++)
            for (int x = 0; x < im.w; x++) {
                const unsigned char *p = im.at(x, y);
                n += p[0] == rgb[0] && p[1] == rgb[1] && p[2] == rgb[2];
            }
        return n;
    }
};

TEST_F(FirstTenPictures, ViewFitFillsThePaneWithASmallAndALargeModel)
{
    for (double radius : {5.0, 500.0}) {
        TempDir d;
        CommandHarness h;
        h.run("model 0 load " + d.write("ring.off", ring_off(radius, 200)));
        // One pure colour lets span find the ring by exact match and keeps overlay text in other
        // colours out of the measure.
        h.run("model 0 display color uniform 0 0 255");
        struct View {
            const char *mode;
            double most, least;  // the least share of the window across or up, whichever is more, and of the other
        } views[] = {{"plan", 0.85, 0.6}, {"profile", 0.85, 0.0}, {"caver", 0.75, 0.5}};
        for (const View &v : views) {
            h.run(std::string("view switch ") + v.mode);
            h.run("view fit");
            Image im = capture(d.path(std::string(v.mode) + ".png"));
            ASSERT_EQ(im.w, 640) << state.errorText;
            std::array<double, 2> s = span(im, {0, 0, 255});
            // A margin factor of 1.08 fills 1 / 1.08 = 0.93 of the tighter side, between the
            // limits of 0.85 and 0.98. In plan the other side is then 0.93 * 0.75 = 0.69, above
            // the 0.6 asked for; the flat profile has no lower limit.
            EXPECT_GT(std::max(s[0], s[1]), v.most) << v.mode << " of a ring " << 2 * radius << " m across";
            EXPECT_GE(std::min(s[0], s[1]), v.least) << v.mode << " of a ring " << 2 * radius << " m across";
            EXPECT_LT(std::max(s[0], s[1]), 0.98) << v.mode << ": all of it, with a margin";
        }
        // The larger ring starts from a fresh state, as from SetUp. The drawing layer has to be
        // attached again after orkal_init, before the size is set.
        orkal_free(&state);
        orkal_init(&state);
        orkal_gfx_use(&state, &orkal_gfx_gl);
        orkal_reshape(640, 480);
        cli_init_internal(&state);
    }
}

// A mesh whose file colours are black is lost on the black background: by
// height it shows, and on white it shows as it is.
TEST_F(FirstTenPictures, BlackFileColoursShowByHeightOrOnWhite)
{
    TempDir d;
    CommandHarness h;
    h.run("model 0 load " + d.write("ring.off", ring_off(5, 0)));
    h.run("view switch plan");
    h.run("view fit");
    // 307200 pixels. The shares below multiply before dividing, so whole-number arithmetic does
    // not round them to zero.
    const size_t area = 640 * 480;
    Image black = capture(d.path("black.png"));
    ASSERT_EQ(black.w, 640);
    EXPECT_GT(count(black, {0, 0, 0}), area * 97 / 100) << "black on black";

    h.run("model 0 display color height");
    Image ramp = capture(d.path("ramp.png"));
    // The ring covers about 31.4 of the 188 square metres that the fitted plan shows, some 17
    // percent. Black therefore has to fall to about 83 percent, well below the 90 allowed.
    EXPECT_LT(count(ramp, {0, 0, 0}), area * 90 / 100) << "the ramp shows the ring";

    h.run("model 0 display color file");
    h.run("view set background 255 255 255");
    Image white = capture(d.path("white.png"));
    EXPECT_GT(count(white, {255, 255, 255}), area * 40 / 100) << "a white background";
    // The same share of about 17 percent, now black on white, sets this lower limit of 15.
    EXPECT_GT(count(white, {0, 0, 0}), area * 15 / 100) << "the black ring on it";
    // A spot halfway up at the left edge. The ring starts about 98 pixels in, so this must be
    // background.
    EXPECT_EQ(white.at(5, 240)[0], 255);
}

// The keys overlay over the picture: a dark panel with the keys in white.
TEST_F(FirstTenPictures, TheKeysOverlayDarkensTheWindowAndWritesTheKeys)
{
    TempDir d;
    CommandHarness h;
    // This state has run no keymap, so one binding is made for the overlay to list.
    h.run("bind press w camera advance");
    // On white the dark panel can be measured by how many white pixels disappear.
    h.run("view set background 255 255 255");
    Image plain = capture(d.path("plain.png"));
    h.run("view keys on");
    Image keys = capture(d.path("keys.png"));
    ASSERT_EQ(keys.w, 640);
    // The window starts with over 256000 of its 307200 pixels white; the panel has to bring that
    // below 64000, yet leave some for the letters.
    EXPECT_GT(count(plain, {255, 255, 255}), 640u * 400);
    EXPECT_LT(count(keys, {255, 255, 255}), 640u * 100) << "the panel covers the white";
    EXPECT_GT(count(keys, {255, 255, 255}), 20u) << "white letters on it";
}

} // namespace
