// What a new user meets first: models shown as they load, the camera placed
// over them, survey coordinates kept to the millimetre, command files that
// say where a line went wrong, normals for the lamp, and the pictures the
// shipped keymap gives in the real program.
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "../tools/cavegen.h"
#include "app/render_input.h"
#include "base/orkal.h"
#include "base/orkal_math.h"
#include "base/orkal_shift.h"
#include "cmd/cliexec.h"
#include "geom/affine.h"
#include "geom/cam.h"
#include "model/offloader.h"
#include "view/orkal_start.h"
#include "view/render.h"
#include "support.h"
#include "app/orkal_shell.h"

namespace {

// At these offsets a float is too coarse for survey data: near 4000000 neighbouring floats lie
// 0.25 apart and near 500000 about 0.03. Both are whole thousands, so the tests can compare the
// shift taken off on load with them exactly.
constexpr double kEast = 500000.0, kNorth = 4000000.0;

// A generated cave, its vertex x and z moved by (dx, dz) and printed from
// doubles, as survey software writes them.
std::string write_cave(const TempDir &d, const std::string &name, uint32_t vertices, bool mesh, double dx = 0,
                       double dz = 0)
{
    // Options not set here keep their defaults, so equal arguments describe the same cave with or
    // without an offset.
    cavegen_opts opt;
    opt.vertices = vertices;
    opt.mesh = mesh;
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    cavegen_write(opt, f);
    // The stream has to be closed before buf and size are read: open_memstream brings them up to
    // date on a flush or close. The buffer then belongs to this function, which frees it once the
    // string stream holds its own copy.
    fclose(f);
    std::istringstream in(std::string(buf, size));
    free(buf);
    std::string out, line;
    std::getline(in, line);
    out += line + "\n";
    std::getline(in, line);
    out += line + "\n";
    // The second line starts with the vertex count; strtol stops at the first blank and leaves the
    // other counts alone.
    long nv = strtol(line.c_str(), nullptr, 10);
    // The count is tested before the read. The other way round, the last test would swallow the
    // first face line and the copied mesh would lack a face.
    for (long i = 0; i < nv && std::getline(in, line); i++) {
        double x, y, z;
        sscanf(line.c_str(), "%lf %lf %lf", &x, &y, &z);
        char text[128];
        // The sum is made and printed in double with six decimals, so the file holds the offset
        // vertex far finer than a float could. Face lines hold indices, not positions, and are
        // copied as they are below.
        snprintf(text, sizeof text, "%.6f %.6f %.6f\n", x + dx, y, z + dz);
        out += text;
    }
    while (std::getline(in, line)) out += line + "\n";
    return d.write(name, out);
}

// Vertex positions of an OFF text, in double.
std::vector<double> positions(const std::string &text)
{
    // Expects the header word alone on the first line and the counts on the second, as write_cave
    // and a save lay them out.
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    long nv = strtol(line.c_str(), nullptr, 10);
    std::vector<double> p;
    for (long i = 0; i < nv && std::getline(in, line); i++) {
        double x, y, z;
        sscanf(line.c_str(), "%lf %lf %lf", &x, &y, &z);
        // The result is flat: vertex i has its x, y and z at 3i, 3i + 1 and 3i + 2. Columns after
        // the third are ignored.
        p.insert(p.end(), {x, y, z});
    }
    return p;
}

int load_slot(const std::string &path)
{
    // Success is judged by the count of loaded models growing by exactly one, so a load that adds
    // nothing gives 0.
    int before = (int)state.modelsLoaded;
    load(path.c_str());
    return (int)state.modelsLoaded == before + 1;
}

using FirstSight = StateTest;

// --- survey coordinates ---

TEST_F(FirstSight, FarCaveSavedBackKeepsEveryCoordinateWithinTwoMillimetres)
{
    TempDir d;
    std::string far = write_cave(d, "far.off", 20000, true, kEast, kNorth);
    std::vector<double> want = positions(read_file(far));
    for (int threads : {0, 1, 2}) {
        // Each round starts from an emptied state; otherwise the shift found by the round before
        // would still be in force and the model would not be in slot 0.
        orkal_free(&state);
        state.tuning.loadThreads = threads;
        // The round with two threads lowers the split size from 1048576 to 4096 bytes, far below
        // the size of this 20000-vertex file.
        state.tuning.offSplitBytes = threads == 2 ? 4096 : 1u << 20;
        ASSERT_TRUE(load_slot(far)) << state.errorText;
        ASSERT_TRUE(state.shift.active);
        EXPECT_EQ(state.shift.d[0], kEast);
        EXPECT_EQ(state.shift.d[1], 0.0);
        EXPECT_EQ(state.shift.d[2], kNorth);
        // The offset is taken off in double before narrowing to float. A file value of 4000012.345
        // becomes 12.345, which a float holds to about a micrometre, whereas narrowing first would
        // give 4000012.25.
        EXPECT_LT(std::fabs(state.models[0].v[0].x - (float)(want[0] - kEast)), 1e-4f);
        std::string out = d.path("saved.off");
        // Saving has to add the shift back: the text written is compared with the file's own large
        // coordinates, not with the small ones in memory.
        ASSERT_EQ(off_save(&state, &state.models[0], out.c_str()), 1) << state.errorText;
        std::vector<double> got = positions(read_file(out));
        // Fatal on a mismatch, because the loop below uses the indices of one list on the other.
        ASSERT_EQ(got.size(), want.size());
        double worst = 0;
        for (size_t i = 0; i < got.size(); i++) worst = std::max(worst, std::fabs(got[i] - want[i]));
        EXPECT_LE(worst, 0.002) << "threads " << threads;
    }
}

TEST_F(FirstSight, LaterModelsKeepOriginsOfTheirOwnInRegisterAndNearModelsFixNone)
{
    TempDir d;
    std::string near = write_cave(d, "near.off", 3000, false);
    ASSERT_TRUE(load_slot(near));
    EXPECT_FALSE(state.shift.active) << "a cave near the origin is read as it is";
    EXPECT_EQ(read_file(near).substr(0, 4), "OFF\n");

    orkal_free(&state);
    // A far file cut short fixes nothing.
    d.write("cut.off", "OFF\n3 0\n500001.5 10 4000002.5\n");
    // The header promises three vertices and the file holds one. That one is far out, so a shift
    // fixed while reading, before the load is known to succeed, would be left behind here.
    EXPECT_FALSE(load_slot(d.path("cut.off")));
    EXPECT_FALSE(state.shift.active);

    // This model is loaded first and fixes the shift at 500000 and 4000000, against which the
    // second one is placed.
    std::string a = write_cave(d, "a.off", 3000, false, kEast, kNorth);
    d.write("b.off", "OFF\n1 0\n501234.567 -20.25 4001234.125\n");
    ASSERT_TRUE(load_slot(a));
    ASSERT_TRUE(load_slot(d.path("b.off")));
    // The second model keeps its own origin, so its floats stay small, and is
    // drawn at that origin's offset from the first one's.
    const rk_model &b = state.models[1];
    // The origin is a whole thousand near the model: 501234.567 is kept as 501000 + 234.567, and
    // 4001234.125 as 4001000 + 234.125. The height is small and stays as written.
    EXPECT_EQ(b.frame.origin[0], 501000.0);
    EXPECT_EQ(b.frame.origin[2], 4001000.0);
    EXPECT_FLOAT_EQ(b.v[0].x, 234.567f);
    EXPECT_FLOAT_EQ(b.v[0].y, -20.25f);
    EXPECT_FLOAT_EQ(b.v[0].z, 234.125f);
    // The place is the distance between the two origins, 501000 - 500000 = 1000, so 234.567 + 1000
    // gives 1234.567 in the first model's frame.
    EXPECT_FLOAT_EQ(b.v[0].x + b.frame.place[0], 1234.567f);
    EXPECT_FLOAT_EQ(b.v[0].z + b.frame.place[2], 1234.125f);
}

TEST_F(FirstSight, CameraSetAndLogSpeakTheUsersCoordinates)
{
    TempDir d;
    ASSERT_TRUE(load_slot(write_cave(d, "far.off", 3000, false, kEast, kNorth)));
    CommandHarness h;
    // The shift is taken off the typed position: 500010.25 - 500000 = 10.25. The fractions are
    // quarters and halves, which binary floats hold exactly, so the checks below can ask for
    // equality.
    h.run("camera set 500010.25 61.5 4000020.75 30 -10");
    EXPECT_EQ(state.cam.x, 10.25f);
    EXPECT_EQ(state.cam.y, 61.5f);
    EXPECT_EQ(state.cam.z, 20.75f);
    FILE *log = tmpfile();
    state.camLog = log;
    cam_log(&state);
    // Needed between writing and reading one stream; it also goes back to the start, where the
    // logged line is.
    rewind(log);
    char line[128] = {};
    ASSERT_TRUE(fgets(line, sizeof line, log));
    // The logged line is itself a command in the user's coordinates, with the shift added back and
    // the angles in degrees, so it can be run again to restore the pose.
    EXPECT_STREQ(line, "camera set 500010.250000 61.500000 4000020.750000 30.0 -10.0\n");
    // The state must let go of the temporary stream before it is closed, or a later log call would
    // write to a closed file.
    state.camLog = stdout;
    fclose(log);

    // A position whose local value overflows a float is refused whole.
    h.out.clear();
    // 1e300 is a valid double, so parsing alone does not reject it. It is beyond the largest
    // float, about 3.4e38, and would become infinity when narrowed.
    h.run("camera set 1e300 0 0 0 0");
    EXPECT_EQ(h.out, "Invalid number '1e300'\r\n");
    EXPECT_EQ(state.cam.x, 10.25f);
}

// --- start-up ---

struct Options {
    // What orkal_options returned. The tests below require -1 after options that load models or
    // run command files.
    int status;
    std::string err;
};

// Runs the options as the program does, -c files through the local interpreter.
Options run_options(std::vector<std::string> words)
{
    // The -c files run over the local connection, so it has to exist before the options are read.
    // It is made only where the state has none yet.
    if (!state.sources.localConn) cli_init_internal(&state);
    words.insert(words.begin(), "orkal");
    std::vector<char *> argv;
    // The pointers lead into the strings of words, which must not be changed or moved until the
    // options have been read. The program name was therefore put in front first.
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // Zero makes glibc's getopt start afresh. Without it a second call in the same process would
    // go on from where the last one stopped.
    optind = 0;
    testing::internal::CaptureStderr();
    int status = orkal_options((int)words.size(), argv.data());
    return {status, testing::internal::GetCapturedStderr()};
}

TEST_F(FirstSight, ModelsFromTheCommandLineAreShownUnlessACommandChose)
{
    TempDir d;
    std::string mesh = write_cave(d, "mesh.off", 3000, true), cloud = write_cave(d, "cloud.off", 3000, false);
    d.write("none.cmd", "model 0 display none\n");
    d.write("edges.cmd", "model 1 display edges\n");
    // Just the three display bits are compared; the other flags of a model may be set without
    // failing the test.
    const uint32_t bits = MODEL_POINTS | MODEL_FACES | MODEL_EDGES;

    // With no choice made, a model with faces is shown by its faces and one without by its points.
    ASSERT_EQ(run_options({"-m", mesh, "-m", cloud}).status, -1);
    EXPECT_EQ(state.models[0].flags & bits, (uint32_t)MODEL_FACES);
    EXPECT_EQ(state.models[1].flags & bits, (uint32_t)MODEL_POINTS);

    orkal_free(&state);
    // Commands run after the load win; a model loaded after them is shown.
    ASSERT_EQ(run_options({"-m", mesh, "-m", mesh, "-c", d.path("none.cmd"), "-c", d.path("edges.cmd"), "-m", cloud})
                  .status,
              -1);
    // No display bits at all is a choice too. The last -m comes after that command, and showing
    // the new model must not switch this one back on.
    EXPECT_EQ(state.models[0].flags & bits, 0u) << "display none was chosen";
    EXPECT_EQ(state.models[1].flags & bits, (uint32_t)MODEL_EDGES);
    EXPECT_EQ(state.models[2].flags & bits, (uint32_t)MODEL_POINTS);
}

TEST_F(FirstSight, StartUpPutsTheCameraAboveTheFirstModelUnlessACommandPlacedIt)
{
    TempDir d;
    std::string far = write_cave(d, "far.off", 20000, true, kEast, kNorth);
    // Raised before the options run, since the placement message is looked for on the error stream
    // below.
    state.verbosity = 1;
    ASSERT_EQ(run_options({"-m", far}).status, -1);
    testing::internal::CaptureStderr();
    // Returns 1 when it placed the camera and 0 when it left it alone, which the later calls rely
    // on.
    EXPECT_EQ(orkal_find_model(&state), 1);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("Camera placed above the middle of"), std::string::npos) << said;
    float lo[3], hi[3];
    ASSERT_TRUE(orkal_model_extent(&state.models[0], lo, hi));
    EXPECT_NEAR(state.cam.x, (lo[0] + hi[0]) / 2, 1e-3);
    EXPECT_NEAR(state.cam.z, (lo[2] + hi[2]) / 2, 1e-3);
    EXPECT_GT(state.cam.y, hi[1]);
    // Angles are held in radians: straight down is about -1.571, so -1.5 allows some four degrees
    // of tilt.
    EXPECT_LT(state.cam.pitch, -1.5f) << "looking down";
    // The plan view holds the whole extent.
    const rk_view &plan = state.view.views[VIEW_PLAN];
    // The zoom is half the width shown, so twice the zoom has to cover the longer side of the
    // model's extent.
    EXPECT_GE(2 * plan.zoom, std::max(hi[0] - lo[0], hi[2] - lo[2]));
    // The clip depth is measured from the camera, which hangs above the model, so it must reach
    // down to the lowest point.
    EXPECT_GE(plan.clip, state.cam.y - lo[1]);
    EXPECT_EQ(orkal_find_model(&state), 0) << "only once";

    orkal_free(&state);
    d.write("pose.cmd", "camera set 500001 60 4000002 90 0\n");
    // The pose is set before any model has fixed the shift. Once the far cave is loaded the same
    // place has to read 500001 - 500000 = 1 and 4000002 - 4000000 = 2.
    ASSERT_EQ(run_options({"-c", d.path("pose.cmd"), "-m", far}).status, -1);
    EXPECT_EQ(orkal_find_model(&state), 0);
    EXPECT_EQ(state.cam.x, 1.0f);
    EXPECT_EQ(state.cam.z, 2.0f);

    // Set where start-up would have left it: it stays too.
    orkal_free(&state);
    // This pose equals the untouched one, so comparing positions cannot tell that a command chose
    // it; the fact that it was set has to be remembered.
    d.write("origin.cmd", "camera set 0 0 0 0 0\n");
    ASSERT_EQ(run_options({"-c", d.path("origin.cmd"), "-m", far}).status, -1);
    EXPECT_EQ(orkal_find_model(&state), 0);

    orkal_free(&state);
    EXPECT_EQ(orkal_find_model(&state), 0) << "no model";
}

// --- command files ---

TEST_F(FirstSight, CommandFilesReportLinesThatDoNotParseAndRunALastLineWithoutLineEnd)
{
    TempDir d;
    // Comment and blank lines count towards line numbers, so the misspelt line is reported as
    // number 3. The last line has no line end and must still run.
    std::string file = d.write("walk.cmd", "camera set 1 2 3 0 0\n"
                                           "# a comment is no command\n"
                                           "vew switch plan\n"
                                           "\n"
                                           "camera set 4");
    cli_init_internal(&state);
    testing::internal::CaptureStderr();
    // The run reports success although one line failed: a bad line is told and skipped, and the
    // lines after it still run.
    EXPECT_EQ(orkal_run_file(file.c_str()), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, file + ":3: cannot parse: vew switch plan (\"vew\" not understood; did you mean view?)\n");
    EXPECT_EQ(state.cam.x, 4.0f) << "the last line ran";
    // A camera set with one number changes x alone; y keeps the 2 from the first line.
    EXPECT_EQ(state.cam.y, 2.0f);

    // Through exec on a connection: the standard error stream says where.
    d.write("inner.cmd", "camera set 7\nnonsense here\r\n");
    CommandHarness h;
    testing::internal::CaptureStderr();
    h.run("exec " + d.path("inner.cmd"));
    err = testing::internal::GetCapturedStderr();
    // The faulty line ends in a carriage return and a line feed; neither may show up in the quoted
    // text.
    EXPECT_EQ(err, d.path("inner.cmd") + ":2: cannot parse: nonsense here (\"nonsense\" not understood; expected one of camera, bind, keymap, view, model, light, exit, exec, flag, status, pick or measure)\n");
    EXPECT_EQ(state.cam.x, 7.0f);
}

// --- normals for the lamp ---

TEST_F(FirstSight, LitMeshesGetNormalsThatSavingLeavesOut)
{
    TempDir d;
    // Four corners of a flat square at height 0, cut into two triangles. Each normal is therefore
    // straight up or straight down, which is why the check below takes the absolute value.
    std::string mesh = d.write("roof.off", "OFF\n4 2 0\n0 0 0\n1 0 0\n1 0 1\n0 0 1\n3 0 2 1\n3 0 3 2\n");
    ASSERT_TRUE(load_slot(mesh));
    rk_model *m = &state.models[0];
    ASSERT_TRUE(m->flags & MODEL_FACES);
    // With the light off, relisting has to leave the normals at zero.
    off_relist(&state, m);
    EXPECT_EQ(m->v[0].ny, 0.0f) << "no light, no work";
    orkal_light(1);
    EXPECT_TRUE(m->flags & MODEL_LIGHT_NORMALS);
    // The two flags keep apart normals made for drawing and normals that belong to the model. Only
    // the first is set by the light, and the save that follows therefore writes plain OFF.
    EXPECT_FALSE(m->flags & MODEL_NORMALS);
    for (uint32_t i = 0; i < 4; i++) EXPECT_FLOAT_EQ(std::fabs(m->v[i].ny), 1.0f) << i;
    std::string out = d.path("out.off");
    ASSERT_EQ(off_save(&state, m, out.c_str()), 1);
    EXPECT_EQ(read_file(out).substr(0, 4), "OFF\n");

    CommandHarness h;
    h.run("model 0 compute-normals");
    ASSERT_EQ(off_save(&state, m, out.c_str()), 1);
    EXPECT_EQ(read_file(out).substr(0, 5), "NOFF\n") << "asked for: saved";
}

TEST_F(FirstSight, TwoCoreNormalsMatchTheOneCoreOnes)
{
    TempDir d;
    ASSERT_TRUE(load_slot(write_cave(d, "mesh.off", 60000, true)));
    rk_model *m = &state.models[0];
    // Stops a run whose mesh has fewer than 65536 faces, so the two results are compared on a
    // large mesh or not at all.
    ASSERT_GE(m->nf, 65536u);
    off_light_normals(&state, m);
    // A copy is needed because off_normals writes its results into the same vertices.
    std::vector<rk_vertex> lit(m->v, m->v + m->nv);
    off_normals(&state, m);
    for (uint32_t i = 0; i < m->nv; i++) {
        // A tolerance and not equality: float sums taken in another order may round differently.
        ASSERT_NEAR(lit[i].nx, m->v[i].nx, 1e-4) << i;
        ASSERT_NEAR(lit[i].ny, m->v[i].ny, 1e-4) << i;
        ASSERT_NEAR(lit[i].nz, m->v[i].nz, 1e-4) << i;
    }
}

// --- small faults ---

TEST_F(FirstSight, ZeroLengthMeasurementAndDipDirectionsStayNumbers)
{
    const float at[2] = {3, 4};
    // Both ends are the same point, so the length is zero and dividing by it would give no number.
    // The text has to stop after the length.
    orkal_measure_set(&state, at, at);
    char text[ORKAL_TEXT_MAX + 1];
    orkal_measure_text(&state, text);
    EXPECT_STREQ(text, "line: 0.00 m");

    for (double z : {1e-9, 1e-5, -1e-9, 0.0}) {
        // An angle a hair below a full turn, such as 359.99999994, becomes 360 as a float and
        // prints as 360.0. The tiny values on both sides of zero probe for that, so the double,
        // the float and the printed text are each checked.
        double dir = orkal_dip_direction(1.0, z);
        EXPECT_GE(dir, 0.0) << z;
        EXPECT_LT((float)dir, 360.0f) << z;
        char shown[16];
        snprintf(shown, sizeof shown, "%.1f", dir);
        EXPECT_STRNE(shown, "360.0") << z;
    }
    EXPECT_NEAR(orkal_dip_direction(0.0, -1.0), 270.0, 1e-9) << "west";
    EXPECT_NEAR(orkal_dip_direction(0.0, 1.0), 90.0, 1e-9) << "east";
}

TEST_F(FirstSight, DragsAndKeepMovingNeverTakeTheCameraToInfinity)
{
    CommandHarness h;
    // A drag of 1000 at 1e38 a step moves the camera by 1e41, which no float can hold.
    h.run("bind drag right y-axis 1e38 camera-depth");
    h.run("bind drag right x-axis 1e38 camera-height");
    state.cam = rk_cam{3e38f, 3e38f, 0, 0, 0};
    const rk_cam before = state.cam;
    orkal_axis_action(2, 1, -1000);
    orkal_axis_action(2, 0, 1000);
    // Comparing the bytes shows that no part of the pose changed: a move that would overflow is
    // dropped, not cut down to the largest float.
    EXPECT_EQ(memcmp(&state.cam, &before, sizeof before), 0);

    // The camera already stands at 3e38, so one more step of FLT_MAX would pass the float range.
    state.walkStep = FLT_MAX;
    state.miscFlags |= FLAG_KEEP_MOVING;
    orkal_tick();
    EXPECT_TRUE(cam_is_finite(&state.cam));
}

TEST_F(FirstSight, CaptureNamesOtherThanPictureFormatsAreRefused)
{
    CommandHarness h;
    h.run("camera capture shot.bmp");
    EXPECT_EQ(h.out, "Cannot capture shot.bmp: the name must end in .png, .jpg or .jpeg\r\n");
    // The counter shows that the name was refused before a capture was asked for.
    EXPECT_EQ(state.gfx.captures, 0u);
}

// --- the real program under Xvfb ---

struct Image {
    // A width of 0 stands for no picture; the readers and waits below test it.
    int w = 0, h = 0;
    std::vector<unsigned char> px;  // RGB rows top down
    // The cast makes the row product a size_t. In a picture 640 wide, pixel (2, 1) starts at byte
    // (640 + 2) * 3 = 1926.
    const unsigned char *at(int x, int y) const { return &px[((size_t)y * w + x) * 3]; }
};

Image read_png(const std::string &path)
{
    Image im;
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return im;
    // The format has to be chosen before PNG_IMAGE_SIZE is used, since the buffer size depends on
    // it: three bytes a pixel here.
    img.format = PNG_FORMAT_RGB;
    im.px.resize(PNG_IMAGE_SIZE(img));
    // A file still being written can pass the header and fail here. Returning a fresh Image drops
    // the sized buffer and leaves the width 0, so the caller tries again.
    if (!png_image_finish_read(&img, nullptr, im.px.data(), 0, nullptr)) return {};
    im.w = (int)img.width, im.h = (int)img.height;
    return im;
}

// The program in its own folder, driven by keys; stopped with the object.
class Program : public WindowedProgram {
public:
    using WindowedProgram::WindowedProgram;
    // Presses the keys, then C (capture to orkal.png), and reads the picture.
    Image picture(const std::vector<std::string> &keys)
    {
        std::string png = dir_.path("orkal.png");
        // The picture from an earlier call has the same name; left in place, the wait below would
        // read it instead of the new one.
        unlink(png.c_str());
        for (const std::string &k : keys) xdo({"key", k});
        xdo({"key", "C"});
        Image im;
        wait_for(
            [&] {
                // The file may exist before it is complete, so it is read again until it decodes.
                // If time runs out, the picture comes back with width 0 for the caller to check.
                if (access(png.c_str(), F_OK) == 0) im = read_png(png);
                if (!im.w) usleep(100000);
                return im.w > 0;
            },
            60);
        return im;
    }
};

struct Stats {
    size_t lit = 0, red = 0;  // pixels not black; pure overlay red
    double meanGrey = 0, spread = 0;  // grey level of the lit pixels, and its standard deviation
};

// The rectangle takes in x0 and y0 but not x1 and y1, so neighbouring ranges can share a border
// without counting pixels twice.
Stats stats(const Image &im, int x0, int y0, int x1, int y1)
{
    Stats s;
    double sum = 0, sum2 = 0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++) {
            const unsigned char *p = im.at(x, y);
            // Only exact red counts; a pixel blended with what lies behind it does not. Pure red
            // has grey level 85, so it is counted as lit as well.
            if (p[0] == 255 && p[1] == 0 && p[2] == 0) s.red++;
            double g = (p[0] + p[1] + p[2]) / 3.0;
            if (g < 4) continue;
            s.lit++;
            sum += g, sum2 += g * g;
        }
    if (s.lit) {
        s.meanGrey = sum / (double)s.lit;
        // Spread is the root of the mean square less the squared mean: greys 60 and 100 give 6800
        // - 6400 = 400, so 20. Rounding can push the difference just below zero, and the max keeps
        // the root a number.
        s.spread = std::sqrt(std::max(0.0, sum2 / (double)s.lit - s.meanGrey * s.meanGrey));
    }
    return s;
}

class FirstSightProgram : public ::testing::Test {
protected:
    // A skip returns from here at once, before the lock is taken; resetting the empty pointer in
    // TearDown then does nothing.
    void SetUp() override
    {
        if (!getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY: run the tests through scripts/test";
        if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is missing";
        lock_ = std::make_unique<WindowLock>();
        // The program runs in this folder, so the shipped keymap has to be copied there for the
        // keys sent below to have their meaning.
        dir_.write("orkal.ini", read_file(std::string(ORKAL_SOURCE_DIR) + "/examples/orkal.ini"));
    }
    void TearDown() override { lock_.reset(); }
    std::unique_ptr<WindowLock> lock_;
    TempDir dir_;
};

TEST_F(FirstSightProgram, ShippedKeymapShowsAFarCaveInPlanAndTheFourViewsInTheirPanes)
{
    write_cave(dir_, "cave.off", 60000, true, kEast, kNorth);
    Program p(dir_, {"cave.off"});
    std::string win = p.window();
    ASSERT_FALSE(win.empty()) << p.err();

    Image plan = p.picture({"1"});
    ASSERT_EQ(plan.w, 640) << p.err();
    // Leaves out the top and bottom 40 rows, so that overlay text cannot pass for cave.
    Stats s = stats(plan, 0, 40, 640, 440);  // between the scale bar and the view text
    EXPECT_GT(s.lit, 4000u) << "the cave fills part of the plan";

    // Four views at an odd size: the texts stay in their pane, the top row clear.
    xdo({"windowsize", "--sync", win, "641", "481"});
    Image four;
    // A picture may still be taken at the old size just after the resize, so it is repeated until
    // the new one shows. An odd height cannot be halved: two panes of 240 rows leave one of the
    // 481 over.
    ASSERT_TRUE(wait_for([&] {
        four = p.picture({"6"});
        return four.w == 641 && four.h == 481;
    }, 60)) << four.w << "x" << four.h;
    for (int x = 0; x < four.w; x++) {
        const unsigned char *px = four.at(x, 0);
        ASSERT_EQ(px[0] + px[1] + px[2], 0) << "top row, x = " << x;
    }
}

TEST_F(FirstSightProgram, ShippedKeymapLightsAPassageWithShadingAndRedOverlays)
{
    write_cave(dir_, "cave.off", 60000, true, kEast, kNorth);
    // Stand on the main passage's centreline, looking along it.
    cavegen_opts opt;
    // The vertex count must match the file written above, as the plan made here is used to find a
    // spot inside that cave.
    opt.vertices = 60000;
    cavegen::Rng rng{opt.seed};
    std::vector<cavegen::Passage> ps = cavegen::plan(opt, rng);
    cavegen::Walker w(&ps[0]);
    w.advance_to(30);
    double yaw = orkal_deg(ps[0].heading_at(30));
    char pose[160];
    // The file was moved by the offsets, so the spot is moved too. The heading was turned into
    // degrees, which the command takes.
    snprintf(pose, sizeof pose, "camera set %.3f %.3f %.3f %.2f 0\n", w.c.x + kEast, w.c.y, w.c.z + kNorth, yaw);
    dir_.write("pose.cmd", pose);
    Program p(dir_, {"-c", "pose.cmd", "cave.off"});
    ASSERT_FALSE(p.window().empty()) << p.err();

    Image lit = p.picture({"4", "l"});
    ASSERT_EQ(lit.w, 640) << p.err();
    Stats s = stats(lit, 0, 0, 640, 440);
    // More than half of the 640 x 440 region, that is over 140800 pixels; the 40 rows below it
    // hold the view text and are checked for red separately.
    EXPECT_GT(s.lit, 640u * 440u / 2) << "the walls fill the view";
    EXPECT_GT(s.meanGrey, 60.0) << "not dark";
    EXPECT_GT(s.spread, 12.0) << "not one flat wash";
    EXPECT_GT(stats(lit, 0, 440, 640, 480).red, 40u) << "the view text in full red";
}

} // namespace
