// Keyboard, mouse and timer callbacks called in process: key phases and the
// hold repetition, keep-moving, button and motion bookkeeping, the fix-lmb
// warp rule, the drag actions and the cross-section geometry of marking and
// measuring.
#include <cctype>
#include <cmath>
#include <string>

#include "app/render_input.h"
#include "base/orkal.h"
#include "cli/clidata.h"
#include "cmd/cliexec.h"
#include "cmd/cliops.h"
#include "view/render.h"
#include "view/render_pace.h"
#include "model/offloader.h"
#include "model/offloader_lod.h"
#include "base/gfx.h"
#include <vector>
#include <algorithm>
#include "support.h"
#include "app/orkal_shell.h"

namespace
{

constexpr double kPi = 3.141592653589793;

class Input : public StateTest
{
  protected:
    void SetUp() override
    {
        StateTest::SetUp();
        ::testing::internal::CaptureStderr();
        cli_init_internal(&state); // key bindings run in the local interpreter
        state.window.winWidth = 640;
        state.window.winHeight = 480;
        FILE *sink = fopen("/dev/null", "w");
        state.camLog = sink;
    }
    void TearDown() override
    {
        err = ::testing::internal::GetCapturedStderr();
        StateTest::TearDown();
    }
    // Runs command lines in the local interpreter, as the start-up file does.
    static void ini(std::initializer_list<const char *> lines)
    {
        for (const char *l : lines) {
            std::string s = std::string(l) + "\n";
            cli_process(&state, nullptr, s.data());
        }
    }
    // Standard error written so far (the capture restarts).
    std::string stderr_now()
    {
        std::string s = ::testing::internal::GetCapturedStderr();
        ::testing::internal::CaptureStderr();
        return s;
    }
    std::string err;
};

TEST_F(Input, PressHoldRelease)
{
    ini({"bind press w camera up", "bind hold w camera advance", "bind release w camera down by 0.25"});
    stderr_now();
    orkal_keyboard('w', 0, 0);
    EXPECT_EQ(state.input.keyDown, 'w');
    EXPECT_FLOAT_EQ(state.cam.y, 0.5f);
    EXPECT_EQ(stderr_now(), "") << "key codes are a trace of -v";
    for (int i = 0; i < 3; i++)
        orkal_tick();
    EXPECT_FLOAT_EQ(state.cam.x, 1.5f) << "one repetition per tick";
    orkal_keyboardup('w', 0, 0);
    EXPECT_EQ(state.input.keyDown, 0);
    EXPECT_FLOAT_EQ(state.cam.y, 0.25f);
    orkal_tick();
    EXPECT_FLOAT_EQ(state.cam.x, 1.5f);
}

// At -v a key tells its code and the flags, a mark drag where it began and
// how many it marked: traces for finding out what a binding does.
TEST_F(Input, KeysAndMarkDragsTraceAtVerbose)
{
    TempDir d;
    load(d.write("m.off", "OFF\n2 0 0\n0 0 0\n3 4 0\n").c_str());
    ini({"bind press w camera up", "bind drag left x-axis 1 mark-points"});
    state.verbosity = 1;
    stderr_now();
    orkal_keyboard('w', 0, 0);
    EXPECT_EQ(stderr_now(), "key = 119 miscFlags = 00\n");
    orkal_keyboardup('w', 0, 0);
    state.view.viewMode = VIEW_XSECT;
    for (int i = 0; i < 16; i++) state.models[0].modelview[i] = (i % 5 == 0) ? 1.0f : 0.0f;
    orkal_mousemotion(320, 240);
    orkal_mouse_event(ORKAL_BUTTON_LEFT, ORKAL_BUTTON_DOWN, 320, 240, 0);
    orkal_mousemotion(352, 240);
    orkal_tick();
    EXPECT_EQ(stderr_now(), "well 0.00 0.00\n x = 0.00, y= 0.00, r= 10.00\nMarked: 2\n");
}

TEST_F(Input, SecondKeyTakesOverTheHoldAndAnyReleaseEndsIt)
{
    ini({"bind hold a camera advance", "bind hold b camera up"});
    orkal_keyboard('a', 0, 0);
    orkal_tick();
    orkal_keyboard('b', 0, 0);
    orkal_tick();
    orkal_tick();
    EXPECT_FLOAT_EQ(state.cam.x, 0.5f);
    EXPECT_FLOAT_EQ(state.cam.y, 1.0f);
    orkal_keyboardup('b', 0, 0);
    orkal_tick();
    EXPECT_FLOAT_EQ(state.cam.x, 0.5f) << "a is still down, but its repetition has stopped";
    EXPECT_FLOAT_EQ(state.cam.y, 1.0f);
}

TEST_F(Input, ActiveKeymapFirstThenRoot)
{
    ini({"bind press u camera up", "bind press f camera advance", "keymap fly bind press f camera retreat",
         "keymap activate fly"});
    orkal_keyboard('f', 0, 0);
    orkal_keyboardup('f', 0, 0);
    orkal_keyboard('u', 0, 0);
    orkal_keyboardup('u', 0, 0);
    EXPECT_FLOAT_EQ(state.cam.x, -0.5f);
    EXPECT_FLOAT_EQ(state.cam.y, 0.5f) << "fly binds no u: root's binding runs";
}

TEST_F(Input, KeyThatRebindsItselfKeepsWorking)
{
    ini({"bind press r bind press r camera advance"});
    orkal_keyboard('r', 0, 0);
    orkal_keyboard('r', 0, 0);
    EXPECT_FLOAT_EQ(state.cam.x, 0.5f);
}

TEST_F(Input, KeepMovingWalksOnlyWhileNoKeyIsHeld)
{
    ini({"flag set keep-moving", "bind hold k camera up"});
    orkal_tick();
    orkal_tick();
    EXPECT_NEAR(state.cam.x, 0.1, 1e-6);
    orkal_keyboard('k', 0, 0);
    orkal_tick();
    EXPECT_NEAR(state.cam.x, 0.1, 1e-6);
    EXPECT_FLOAT_EQ(state.cam.y, 0.5f);
}

TEST_F(Input, ButtonsKeepPositionBitsAndShift)
{
    state.miscFlags = FLAG_MEASURE_VALID;
    orkal_mouse_event(1 /* middle */, ORKAL_BUTTON_DOWN, 10, 20, 0);
    EXPECT_EQ(state.input.pressX, 0);
    EXPECT_EQ(state.input.mouseButtons, 0);
    EXPECT_EQ(state.miscFlags, FLAG_MEASURE_VALID) << "the middle button changes nothing";
    orkal_mouse_event(ORKAL_BUTTON_LEFT, ORKAL_BUTTON_DOWN, 10, 20, ORKAL_MOD_SHIFT | 2 /* control */);
    EXPECT_EQ(state.input.pressX, 10);
    EXPECT_EQ(state.input.pressY, 20);
    EXPECT_EQ(state.input.mouseButtons, 1);
    EXPECT_EQ(state.input.mouseModifiers, 3) << "shift and control";
    EXPECT_EQ(state.miscFlags, 0);
    orkal_mouse_event(ORKAL_BUTTON_RIGHT, ORKAL_BUTTON_DOWN, 30, 40, 0);
    EXPECT_EQ(state.input.mouseButtons, 3);
    EXPECT_EQ(state.input.mouseModifiers, 0);
    orkal_mouse_event(ORKAL_BUTTON_LEFT, ORKAL_BUTTON_UP, 50, 60, 0);
    EXPECT_EQ(state.input.mouseButtons, 2);
    EXPECT_EQ(state.input.pressX, 50) << "a release stores its position too";
}

TEST_F(Input, MotionCountsOnlyWhileDragging)
{
    orkal_mousemotion(100, 100);
    orkal_mousemotion(150, 90);
    EXPECT_EQ(state.input.motionX, 0);
    EXPECT_EQ(state.input.mouseX, 150);
    orkal_mouse_event(ORKAL_BUTTON_LEFT, ORKAL_BUTTON_DOWN, 150, 90, 0);
    orkal_mousemotion(160, 95);
    orkal_mousemotion(170, 80);
    EXPECT_EQ(state.input.motionX, 20);
    EXPECT_EQ(state.input.motionY, -10);
}

// Left drag bound to each camera action, 10 pixels right and 10 down.
struct DragCase {
    const char *action;
    double x, y, z, yawDeg, pitchDeg;
};

void PrintTo(const DragCase &c, std::ostream *os) { *os << c.action; }

const DragCase kDrags[] = {
    {"camera-pitch", 0, 0, 0, 0, -5.7295780}, {"camera-yaw", 0, 0, 0, 5.7295780, 0},
    {"camera-depth", -0.1, 0, 0, 0, 0},       {"camera-offset", 0, 0, -0.1, 0, 0},
    {"camera-height", 0, 0.1, 0, 0, 0},       {"none", 0, 0, 0, 0, 0},
};

class DragActions : public Input, public ::testing::WithParamInterface<DragCase>
{
};

TEST_P(DragActions, MoveTheCamera)
{
    std::string bind = std::string("bind drag left x-axis 0.01 ") + GetParam().action;
    ini({bind.c_str()});
    orkal_mousemotion(300, 200);
    orkal_mouse_event(ORKAL_BUTTON_LEFT, ORKAL_BUTTON_DOWN, 300, 200, 0);
    orkal_mousemotion(305, 210);
    orkal_mousemotion(310, 210);
    orkal_tick();
    EXPECT_EQ(state.input.motionX, 0);
    EXPECT_EQ(state.input.motionY, 0);
    EXPECT_NEAR(state.cam.x, GetParam().x, 1e-6);
    EXPECT_NEAR(state.cam.y, GetParam().y, 1e-6);
    EXPECT_NEAR(state.cam.z, GetParam().z, 1e-6);
    EXPECT_NEAR(state.cam.yaw / kPi * 180, GetParam().yawDeg, 1e-4);
    EXPECT_NEAR(state.cam.pitch / kPi * 180, GetParam().pitchDeg, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Table, DragActions, ::testing::ValuesIn(kDrags), [](const auto &info) {
    std::string name;
    for (const char *c = info.param.action; *c; c++) name += std::isalnum((unsigned char)*c) ? *c : '_';
    return name;
});

TEST_F(Input, ShiftAtThePressPicksTheShiftedBindingsForTheWholeDrag)
{
    ini({"bind drag left x-axis 1 camera-height", "bind drag shift left x-axis 1 camera-depth",
         "bind drag right y-axis 1 camera-offset"});
    orkal_mousemotion(300, 200);
    orkal_mouse_event(ORKAL_BUTTON_LEFT, ORKAL_BUTTON_DOWN, 300, 200, ORKAL_MOD_SHIFT);
    orkal_mousemotion(302, 200);
    orkal_tick();
    orkal_mousemotion(304, 207); // Shift released meanwhile: no button event, so it still counts
    orkal_tick();
    EXPECT_FLOAT_EQ(state.cam.x, -4);
    EXPECT_FLOAT_EQ(state.cam.y, 0);
    EXPECT_FLOAT_EQ(state.cam.z, 0) << "no right button, no right drag";
}

TEST_F(Input, FixLmbDragsWithoutButtonAndWarpsBackUncounted)
{
    orkal_mousemotion(320, 240);
    ini({"bind drag left x-axis 1 camera-height", "flag set fix-lmb"});
    orkal_mousemotion(400, 240);
    EXPECT_EQ(state.input.motionX, 80);
    EXPECT_EQ(state.miscFlags & FLAG_WARP_PENDING, 0);
    orkal_mousemotion(500, 240); // beyond 3W/4 = 480
    EXPECT_EQ(state.input.motionX, 180);
    EXPECT_NE(state.miscFlags & FLAG_WARP_PENDING, 0);
    EXPECT_EQ(state.input.mouseX, 400) << "the position stays until the warp's own event";
    orkal_mousemotion(320, 240); // the warp arriving
    EXPECT_EQ(state.input.motionX, 180) << "the warp jump moves nothing";
    EXPECT_EQ(state.miscFlags & FLAG_WARP_PENDING, 0);
    EXPECT_EQ(state.input.mouseX, 320);
    orkal_mousemotion(-5, 240); // a negative position counts as outside
    EXPECT_NE(state.miscFlags & FLAG_WARP_PENDING, 0);
    orkal_tick();
    EXPECT_FLOAT_EQ(state.cam.y, 180 - 325);
}

// The cross-section in a 640 x 480 window with zoom 100: a press at the
// picture's centre and 16 pixels of drag give r = 10 world units.
struct XsectCase {
    int mode;
    int pressX, pressY, mouseX, mouseY;
    const char *lines; // standard error
    float r;
    float to[2];
};

void PrintTo(const XsectCase &c, std::ostream *os)
{
    *os << "mode " << c.mode << ", " << c.pressX << "," << c.pressY << " to " << c.mouseX << "," << c.mouseY;
}

const XsectCase kXsect[] = {
    // The reach is the distance dragged at the pane's scale: 0.3125 m a
    // pixel alone, 0.625 in a quadrant.
    {VIEW_XSECT, 320, 240, 336, 240, "well 0.00 0.00\n x = 0.00, y= 0.00, r= 5.00\n", 5, {5, 0}},
    {VIEW_FOURVIEW, 160, 120, 176, 120, "well 0.00 0.00\n x = 0.00, y= 0.00, r= 10.00\n", 10, {10, 0}},
    {VIEW_XSECT,
     420,
     140,
     400,
     100,
     "well 100.00 100.00\n x = 31.25, y= 31.25, r= 13.98\n",
     0.3125f * 44.72136f,
     {25, 43.75f}},
    {VIEW_PLAN, 320, 240, 336, 240, "", 0, {0, 0}},
    {VIEW_CAVER, 320, 240, 336, 240, "", 0, {0, 0}},
};

class CrossSection : public Input, public ::testing::WithParamInterface<XsectCase>
{
};

TEST_P(CrossSection, MeasureFromThePressPoint)
{
    const XsectCase &k = GetParam();
    ini({"bind drag left x-axis 1 measure"});
    state.verbosity = 1;  // the drag's trace
    state.view.viewMode = k.mode;
    orkal_mousemotion(k.pressX, k.pressY);
    orkal_mouse_event(ORKAL_BUTTON_LEFT, ORKAL_BUTTON_DOWN, k.pressX, k.pressY, 0);
    stderr_now();
    orkal_mousemotion(k.mouseX, k.mouseY);
    orkal_tick();
    EXPECT_EQ(stderr_now(), k.lines);
    EXPECT_FLOAT_EQ(state.models[0].planeSize, k.r);
    EXPECT_EQ((state.miscFlags & FLAG_MEASURE_VALID) != 0, k.r != 0);
    EXPECT_FLOAT_EQ(state.input.measureTo[0], k.to[0]);
    EXPECT_FLOAT_EQ(state.input.measureTo[1], k.to[1]);
    orkal_mouse_event(ORKAL_BUTTON_LEFT, ORKAL_BUTTON_UP, k.mouseX, k.mouseY, 0);
    EXPECT_EQ(state.miscFlags & FLAG_MEASURE_VALID, 0) << "the next button event clears the line";
}

INSTANTIATE_TEST_SUITE_P(Table, CrossSection, ::testing::ValuesIn(kXsect), [](const auto &info) {
    const XsectCase &c = info.param;
    return "mode" + std::to_string(c.mode) + "_from" + std::to_string(c.pressX) + "_" + std::to_string(c.pressY) +
           "_to" + std::to_string(c.mouseX) + "_" + std::to_string(c.mouseY);
});

TEST_F(Input, MarkPointsSelectsAroundThePressPoint)
{
    TempDir d;
    load(d.write("m.off", "OFF\n4 0 0\n0 0 0\n3 4 0\n0 10.5 0\n-6 -8 0\n").c_str());
    ASSERT_EQ(state.modelsLoaded, 1u);
    rk_model &m = state.models[0];
    ini({"bind drag left x-axis 1 mark-points"});
    state.view.viewMode = VIEW_XSECT;
    orkal_mousemotion(320, 240);
    orkal_mouse_event(ORKAL_BUTTON_LEFT, ORKAL_BUTTON_DOWN, 320, 240, 0);
    orkal_mousemotion(352, 240);  // 32 pixels: 10 m at 0.3125 m a pixel
    // Marking works in the eye space of the last drawing; make it the model's own.
    for (int i = 0; i < 16; i++)
        m.modelview[i] = (i % 5 == 0) ? 1.0f : 0.0f;
    stderr_now();
    orkal_tick();
    EXPECT_EQ(stderr_now(), "") << "the count goes to the status line; the standard error stream hears it at -v";
    EXPECT_EQ(m.mv[0], 0x0b);
    EXPECT_STREQ(state.message.text, "Marked: 3");
    EXPECT_FLOAT_EQ(state.input.markCircle[2], 10) << "the circle shows the reach while dragging";
    orkal_mouse_event(ORKAL_BUTTON_LEFT, ORKAL_BUTTON_UP, 352, 240, 0);
    EXPECT_EQ(state.input.markCircle[2], 0);
}

// At any zoom the reach is the distance dragged, in metres at the pane's
// scale: 80 pixels are a quarter of the zoom's half-width on 640.
TEST_F(Input, MarkReachIsTheDraggedDistanceAtAnyZoom)
{
    state.view.viewMode = VIEW_XSECT;
    for (float zoom : {50.0f, 200.0f}) {
        state.view.views[VIEW_XSECT].zoom = zoom;
        rk_xsect_pick p;
        ASSERT_EQ(orkal_xsect_pick(&state, 320, 240, 368, 304, &p), 1);
        EXPECT_FLOAT_EQ(p.r, 80 * 2 * zoom / 640) << zoom;
    }
}

TEST_F(Input, DragsWithoutWindowSizeDoNothing)
{
    ini({"bind drag left x-axis 1 measure"});
    state.view.viewMode = VIEW_XSECT;
    state.window.winWidth = 0;
    orkal_mouse_event(ORKAL_BUTTON_LEFT, ORKAL_BUTTON_DOWN, 0, 0, 0);
    orkal_mousemotion(16, 0);
    orkal_tick();
    EXPECT_EQ(state.miscFlags & FLAG_MEASURE_VALID, 0);
    EXPECT_TRUE(std::isfinite(state.models[0].planeSize));
}

} // namespace

// --- held keys on slow frames, and input while detail builds ---

namespace
{

double fakeNow = 0;
double fake_clock() { return fakeNow; }
double frameMs = 0;      // what every frame costs
double stallMs = 0;      // added to the next frame only
void slow_frame(rk_state *)
{
    fakeNow += frameMs + stallMs;
    stallMs = 0;
}

struct PaceCase {
    const char *name;
    const char *start;  // command that starts the movement; "" holds w
    float perTick;      // metres per tick
    double frame;       // ms per frame
    double heldMs;
    double stall;       // one frame this much longer, ms
    int below, above;   // steps allowed below and above one per 10 ms moved
};

void PrintTo(const PaceCase &c, std::ostream *os) { *os << c.name; }

const PaceCase kPaceCases[] = {
    {"held key, frames of 140 ms", "", 0.5f, 140, 2000, 0, 1, 1},
    {"held key, frames of 3 ms", "", 0.5f, 3, 2000, 0, 1, 1},
    // Keep-moving has no release: the last frame's ticks are still to come.
    {"keep-moving, frames of 140 ms", "flag set keep-moving", 0.05f, 140, 2000, 0, 15, 1},
    // Of a stall of 5 s, only ORKAL_CATCH_UP_TICKS are caught up.
    {"held key, a stall of 5 s", "", 0.5f, 20, 8000, 5000, 4, 1},
};

class HeldPace : public Input, public ::testing::WithParamInterface<PaceCase>
{
  protected:
    void SetUp() override
    {
        Input::SetUp();
        slow = orkal_gfx_headless;
        slow.frame = slow_frame;
        orkal_gfx_use(&state, &slow);
        fakeNow = 1000;
        state.pace.clock = fake_clock;
    }
    rk_gfx_ops slow{};
};

} // namespace

// The GLUT timer runs 10 ms after each tick ends, however long the tick's
// frame took: the camera still moves one step per 10 ms that passed.
TEST_P(HeldPace, MovesAsFarAsTheTicksSay)
{
    const PaceCase &c = GetParam();
    frameMs = c.frame;
    ini({"bind hold w camera advance"});
    orkal_tick(); // the timer was running before
    double start = fakeNow;
    if (*c.start)
        ini({c.start});
    else
        orkal_keyboard('w', 0, 0);
    uint32_t frames = state.gfx.frames;
    bool stalled = false;
    while (fakeNow - start < c.heldMs) {
        fakeNow += ORKAL_TICK_MS;
        if (!stalled && fakeNow - start > c.heldMs / 4) {
            stallMs = c.stall;
            stalled = true;
        }
        orkal_tick();
    }
    double released = fakeNow;
    if (!*c.start) orkal_keyboardup('w', 0, 0);
    int steps = (int)std::lround(state.cam.x / c.perTick);
    double moved = released - start - (c.stall > 0 ? c.stall - ORKAL_CATCH_UP_TICKS * ORKAL_TICK_MS : 0);
    int ticks = (int)(moved / ORKAL_TICK_MS);
    EXPECT_GE(steps, ticks - c.below) << "of " << released - start << " ms";
    EXPECT_LE(steps, ticks + c.above);
    EXPECT_LE(state.gfx.frames - frames, (uint32_t)(c.heldMs / c.frame) + 2) << "one frame per tick";
}

INSTANTIATE_TEST_SUITE_P(Input, HeldPace, ::testing::ValuesIn(kPaceCases));

namespace
{

double compileMs = 0;
void slow_piece(rk_state *, rk_model *, uint32_t, uint32_t) { fakeNow += compileMs; }
uint32_t partsDrawn = 0;
void slow_part(rk_state *, uint32_t from, uint32_t to)
{
    fakeNow += 20.0 * (to - from);  // a full frame of 12 pieces: a quarter of a second
    partsDrawn += to - from;
}

} // namespace

// Start-up with a large model: the first frame comes from a coarse level,
// the rest is built between ticks, and the full-detail frame is drawn in
// parts between ticks once the camera rests, each tick short enough that a
// key pressed meanwhile is handled within 100 ms.
TEST_F(Input, KeysAreHandledWhileDetailBuilds)
{
    rk_gfx_ops slow = orkal_gfx_headless;
    slow.frame = slow_frame;
    slow.relist = slow_piece;
    slow.framePart = slow_part;
    orkal_gfx_use(&state, &slow);
    partsDrawn = 0;
    fakeNow = 1000;
    frameMs = 30;
    compileMs = 25;
    state.pace.clock = fake_clock;

    std::vector<rk_vertex> v(3000000);
    for (uint32_t i = 0; i < v.size(); i++) v[i] = rk_vertex{(float)i, 0, 0, 0, 0, 1, 1, 2, 3};
    std::vector<unsigned char> mv(rk_bitset_bytes((uint32_t)v.size())), dv(mv.size());
    rk_model &m = state.models[0];
    m.v = v.data();
    m.nv = (uint32_t)v.size();
    m.mv = mv.data();
    m.dv = dv.data();
    m.flags = MODEL_LOADED | MODEL_POINTS;
    state.modelsLoaded = 1;
    struct Release {
        ~Release() { state.models[0] = rk_model{}, state.modelsLoaded = 0; }
    } release;

    double t0 = fakeNow;
    off_relist(&state, &m);
    orkal_display();
    EXPECT_LT(fakeNow - t0, 200) << "first frame at once";
    EXPECT_NE(m.lod.drawn, 0u);

    ini({"bind press w camera advance"});
    double longest = 0;
    int ticks = 0;
    bool pressed = false;
    while (!(state.pace.detail && off_lod_complete(&m, 0)) && ticks < 2000) {
        fakeNow += ORKAL_TICK_MS;
        double before = fakeNow;
        orkal_tick();
        longest = std::max(longest, fakeNow - before);
        if (++ticks == 5) {
            // A key pressed meanwhile runs as soon as the tick returns.
            orkal_keyboard('w', 0, 0);
            orkal_keyboardup('w', 0, 0);
            pressed = true;
            EXPECT_FLOAT_EQ(state.cam.x, 0.5f);
            EXPECT_FALSE(off_lod_complete(&m, 0)) << "detail was still coming";
        }
    }
    EXPECT_TRUE(pressed);
    EXPECT_LE(longest, 100.0) << "no tick keeps a key waiting longer";
    EXPECT_TRUE(off_lod_complete(&m, 0));
    EXPECT_EQ(m.lod.drawn, 0u) << "full detail once the camera rests";
    EXPECT_EQ(state.pace.detail, 1);
    EXPECT_EQ(partsDrawn, m.lod.level[0].pieces + 1) << "the pieces and the texts, in parts";
}
