// Survey data the right way up and to its last millimetre: z-up files turned
// into the scene and back, every model about an origin of its own chosen from
// its points, readouts in east, north and height.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tools/cavegen.h"
#include "app/orkal_shell.h"
#include "base/orkal.h"
#include "base/orkal_shift.h"
#include "cmd/cliexec.h"
#include "geom/cam.h"
#include "model/offloader.h"
#include "nvm/nvm.h"
#include "nvm/nvm_lens.h"
#include "view/orkal_start.h"
#include "view/render.h"
#include "support.h"

namespace
{

using P3 = std::array<double, 3>;

// The positions of a binary little-endian PLY written by saving, in double.
std::vector<P3> saved_ply(const std::string &path)
{
    std::string b = read_file(path);
    size_t data = b.find("end_header\n") + 11;
    bool wide = b.find("property double x\n") < data, colours = b.find("property uchar red\n") < data;
    bool normals = b.find("property float nx\n") < data;
    size_t count = strtoul(b.c_str() + b.find("element vertex ") + 15, nullptr, 10);
    size_t len = (wide ? 24 : 12) + (colours ? 3 : 0) + (normals ? 12 : 0);
    std::vector<P3> out(count);
    for (size_t i = 0; i < count; i++)
        for (int k = 0; k < 3; k++) {
            const char *p = &b[data + i * len + (size_t)k * (wide ? 8 : 4)];
            if (wide) {
                memcpy(&out[i][k], p, 8);
            } else {
                float f;
                memcpy(&f, p, 4);
                out[i][k] = f;
            }
        }
    return out;
}

std::string ply_doubles(const std::vector<P3> &pts)
{
    std::string s = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(pts.size()) +
                    "\nproperty double x\nproperty double y\nproperty double z\nend_header\n";
    for (const P3 &p : pts) s.append((const char *)p.data(), 24);
    return s;
}

double worst(const std::vector<P3> &a, const std::vector<P3> &b, size_t from = 0)
{
    double w = a.size() == b.size() ? 0 : INFINITY;
    for (size_t i = from; i < a.size() && i < b.size(); i++)
        for (int k = 0; k < 3; k++) w = std::max(w, std::fabs(a[i][k] - b[i][k]));
    return w;
}

class SurveyFrame : public StateTest
{
  protected:
    // Loads the file into the next slot as the command line would.
    rk_model *load(const std::string &path, char up = 0)
    {
        rk_model *m = &state.models[state.modelsLoaded];
        free(m->filename);
        m->filename = strdup(path.c_str());
        m->frame.upAsked = (uint8_t)up;
        if (!off_load(&state, m)) {
            ADD_FAILURE() << state.errorText;
            return nullptr;
        }
        state.modelsLoaded++;
        return m;
    }
    // What saving the model as PLY writes, in the file's coordinates.
    std::vector<P3> save(rk_model *m)
    {
        std::string out = dir.path("saved.ply");
        EXPECT_EQ(off_save(&state, m, out.c_str()), 1) << state.errorText;
        return saved_ply(out);
    }
    TempDir dir;
};

// ---- precision ----

struct PrecisionCase {
    const char *name;
    double scale, east, north, extent;
};

void PrintTo(const PrecisionCase &c, std::ostream *os) { *os << c.name; }

const PrecisionCase kPrecision[] = {
    {"CentimetresInSurveyCoordinates", 0.01, 500000, 4100000, 4000},
    {"MillimetresInSurveyCoordinates", 0.001, 500000, 4100000, 4000},
    {"TenthsInSurveyCoordinates", 0.0001, 500000, 4100000, 1500},
    {"CentimetresJustUnder10km", 0.01, 9900, 0, 4000},
    {"MillimetresJustUnder10km", 0.001, 9900, 0, 4000},
    {"MillimetresJustOver10km", 0.001, 10100, 0, 4000},
    {"TenthsJustUnder10km", 0.0001, 9900, 0, 1500},
    {"TenthsJustOver10km", 0.0001, 10100, 0, 1500},
};

class Precision : public SurveyFrame, public ::testing::WithParamInterface<PrecisionCase>
{
};

// A scan as a walking scanner leaves it: in order along its length, so that
// its first points lie at one end, spread `extent` east around its middle.
std::vector<P3> walked_scan(const PrecisionCase &c, double step)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> across(-100, 100), up(-20, 20);
    const int n = 30000;
    std::vector<P3> pts;
    for (int i = 0; i < n; i++) {
        P3 p = {c.east - c.extent / 2 + c.extent * i / (n - 1), c.north + across(rng), 1200 + up(rng)};
        for (double &v : p) v = std::round(v / step) * step;
        pts.push_back(p);
    }
    return pts;
}

// A LAS saved as PLY gives back every point to half its scale; PLY doubles
// to 0.1 mm; both however far from the origin and however their points are
// ordered.
TEST_P(Precision, SavingKeepsWhatTheFileHolds)
{
    const PrecisionCase &c = GetParam();
    std::vector<P3> pts = walked_scan(c, c.scale);
    const double scale[3] = {c.scale, c.scale, c.scale};
    const double offset[3] = {std::floor(c.east / 1000) * 1000, std::floor(c.north / 1000) * 1000, 0};
    std::vector<LasPoint> las;
    for (const P3 &p : pts) las.push_back({p[0], p[1], p[2]});
    rk_model *m = load(dir.write("scan.las", las_file(las, scale, offset)));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->frame.upZ);
    double lasWorst = worst(save(m), pts);
    EXPECT_LE(lasWorst, c.scale / 2);

    rk_model *d = load(dir.write("scan.ply", ply_doubles(pts)));
    ASSERT_TRUE(d);
    double plyWorst = worst(save(d), pts);
    EXPECT_LE(plyWorst, 1e-4);
    printf("%s: LAS %.3g m (half its scale %.3g), PLY doubles %.3g m\n", c.name, lasWorst, c.scale / 2, plyWorst);
}

INSTANTIATE_TEST_SUITE_P(Cases, Precision, ::testing::ValuesIn(kPrecision),
                         [](const auto &info) { return std::string(info.param.name); });

// One odd point first must not choose the origin for all the others.
TEST_F(SurveyFrame, AnOutlierFirstLosesNothing)
{
    std::vector<P3> pts = {{1e9, 0, 0}};
    for (int i = 1; i < 1000; i++) pts.push_back({i * 0.0123, 5.4321 + i * 0.001, -3.21});
    rk_model *m = load(dir.write("outlier.ply", ply_doubles(pts)));
    ASSERT_TRUE(m);
    std::vector<P3> got = save(m);
    EXPECT_LE(worst(got, pts, 1), 1e-6) << "the points after the outlier";
    EXPECT_EQ(got[0][0], 1e9);

    // A LAS whose first record lies at its offset and the rest 1,500 km away;
    // its header's bounds take in both, so they cannot choose either.
    std::vector<LasPoint> las = {{0, 0, 0}};
    std::vector<P3> want = {{0, 0, 0}};
    for (int i = 1; i < 3000; i++) {
        P3 p = {500000.123 + i * 0.011, 1500000.456 + i * 0.007, 100 + (i % 50) * 0.1};
        for (double &v : p) v = std::round(v * 1000) / 1000;
        las.push_back({p[0], p[1], p[2]});
        want.push_back(p);
    }
    const double scale[3] = {0.001, 0.001, 0.001}, offset[3] = {0, 0, 0};
    rk_model *l = load(dir.write("outlier.las", las_file(las, scale, offset)));
    ASSERT_TRUE(l);
    EXPECT_LE(worst(save(l), want, 1), 0.0005);
}

// A pipe cannot be read again about a better origin: it keeps what it got
// about its first point, and the load says what that costs.
TEST_F(SurveyFrame, AStreamKeepsItsFirstOriginAndSaysSo)
{
    std::string text;
    char line[96];
    for (int i = 0; i < 4000; i++) {
        snprintf(line, sizeof line, "%.4f %.4f %.4f\n", 7000 + i * 0.9, 100 + (i % 37) * 0.25, 1200 + (i % 11) * 0.5);
        text += line;
    }
    std::string path = dir.path("scan.xyz");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::thread writer([&] {
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        for (size_t at = 0; fd >= 0 && at < text.size();) {
            ssize_t n = write(fd, text.data() + at, text.size() - at);
            if (n <= 0) break;
            at += (size_t)n;
        }
        if (fd >= 0) close(fd);
    });
    testing::internal::CaptureStderr();
    rk_model *m = load(path);
    writer.join();
    std::string told = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->frame.origin[0], 0.0) << "the first point, under 10 km, chose none";
    EXPECT_NE(told.find("scan.xyz reaches 10599 m from its origin, where single precision keeps 0.488 mm; the file "
                        "holds 0.1 mm (a stream cannot be read again about a better origin)"),
              std::string::npos)
        << told;
    // The same text from a file is read again about its middle, and keeps it all.
    testing::internal::CaptureStderr();
    rk_model *f = load(dir.write("scan2.xyz", text));
    told = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(f);
    EXPECT_NEAR(f->frame.origin[0], 8800, 2);
    EXPECT_EQ(told, "");
}

// A model loaded before a far one, and two scans from far apart, each keep
// their own coordinates; the far one is told of.
TEST_F(SurveyFrame, EveryModelKeepsItsOwnOrigin)
{
    cavegen_opts o;
    o.vertices = 2000;
    std::string local = dir.path("cave.off"), far = dir.path("orig.off");
    for (const std::string &p : {local, far}) {
        FILE *f = fopen(p.c_str(), "wb");
        ASSERT_TRUE(cavegen_write(o, f));
        fclose(f);
        o.survey = true;
    }
    CommandHarness h;
    h.run("model 0 load " + local);
    testing::internal::CaptureStderr();
    h.run("model 1 load " + far);
    std::string told = testing::internal::GetCapturedStderr();
    ASSERT_EQ(state.modelsLoaded, 2u);
    EXPECT_NE(told.find("orig.off lies 4130.4 km from the first model loaded"), std::string::npos) << told;
    EXPECT_FALSE(state.shift.active) << "the first model, near the origin, sets the scene";
    std::string saved = dir.path("m0.off");
    h.run("model 0 save " + saved);
    EXPECT_EQ(read_file(saved), read_file(local)) << "the local cave is saved as it was read";

    // Two scans 4,700 km apart, each to its millimetres.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> d(0, 300);
    std::vector<P3> a, b;
    std::string ta, tb;
    char line[128];
    for (int i = 0; i < 2000; i++) {
        a.push_back({std::round((500000 + d(rng)) * 1000) / 1000, std::round((4100000 + d(rng)) * 1000) / 1000,
                     std::round((1200 + d(rng) / 10) * 1000) / 1000});
        b.push_back({a.back()[0] + 4700000, a.back()[1] - 17.5, a.back()[2] - 900});
        snprintf(line, sizeof line, "%.3f %.3f %.3f\n", a.back()[0], a.back()[1], a.back()[2]);
        ta += line;
        snprintf(line, sizeof line, "%.3f %.3f %.3f\n", b.back()[0], b.back()[1], b.back()[2]);
        tb += line;
    }
    orkal_free(&state);
    orkal_init(&state);
    rk_model *ma = load(dir.write("a.xyz", ta));
    rk_model *mb = load(dir.write("b.xyz", tb));
    ASSERT_TRUE(ma && mb);
    EXPECT_LE(worst(save(ma), a), 1e-4);
    EXPECT_LE(worst(save(mb), b), 1e-4);
    // Drawn together, the second sits at its origin's offset from the first.
    double oa[3], ob[3];
    orkal_model_origin(ma, oa);
    orkal_model_origin(mb, ob);
    EXPECT_NEAR(mb->frame.place[2], ob[2] - oa[2], 1.0);
    EXPECT_NEAR(mb->frame.place[2], 4700000, 300);
}

// ---- the user's frame ----

// A z-up LAS cave: 100 m along north, 20 m east, 10 m high, in survey
// coordinates.
std::string zup_cave(const TempDir &dir)
{
    std::vector<LasPoint> pts;
    for (int i = 0; i <= 100; i++)
        for (int j = 0; j <= 20; j++)
            for (int k = 0; k <= 10; k += 5) pts.push_back({500100.0 + j, 4100000.0 + i, 1200.0 + k});
    const double scale[3] = {0.001, 0.001, 0.001}, offset[3] = {500000, 4100000, 0};
    return dir.write("cave.las", las_file(pts, scale, offset));
}

TEST_F(SurveyFrame, ZupSceneSpeaksEastNorthAndHeight)
{
    CommandHarness h;
    h.run("model 0 load " + zup_cave(dir));
    ASSERT_EQ(state.modelsLoaded, 1u) << h.out;
    const rk_model &m = state.models[0];
    EXPECT_TRUE(m.frame.upZ);
    EXPECT_TRUE(state.shift.upZ);
    // Turned into the scene: north along +X, height along +Y, east along +Z.
    float lo[3], hi[3];
    ASSERT_TRUE(orkal_model_extent(&m, lo, hi));
    EXPECT_NEAR(hi[0] - lo[0], 100, 1e-3);
    EXPECT_NEAR(hi[1] - lo[1], 10, 1e-3);
    EXPECT_NEAR(hi[2] - lo[2], 20, 1e-3);

    // Start-up puts the walker above the middle of the plan, looking down.
    ASSERT_TRUE(orkal_find_model(&state));
    double at[3];
    orkal_cam_to_user(&state, state.cam, at);
    EXPECT_NEAR(at[0], 500110, 0.01);
    EXPECT_NEAR(at[1], 4100050, 0.01);
    EXPECT_GT(at[2], 1210);

    h.out.clear();
    h.run("camera set 500150.25 4100025.5 1300.75 90 -10");
    h.run("status");
    EXPECT_NE(h.out.find("camera x 500150.250000 y 4100025.500000 z 1300.750000 heading 90.0 pitch -10.0\r\n"),
              std::string::npos)
        << h.out;
    EXPECT_NE(h.out.find(" up z\r\n"), std::string::npos) << "the shift line says the frame";
    EXPECT_NE(h.out.find(" up z file "), std::string::npos) << "the model line says its axis";
    double shift[3];
    orkal_vector_to_user(&state, state.shift.d, shift);
    EXPECT_FLOAT_EQ(state.cam.x, (float)(4100025.5 - state.shift.d[0])) << "north is the scene's +X";
    EXPECT_FLOAT_EQ(state.cam.y, (float)(1300.75 - state.shift.d[1]));
    EXPECT_FLOAT_EQ(state.cam.z, (float)(500150.25 - state.shift.d[2])) << "east is the scene's +Z";
    char text[ORKAL_TEXT_MAX + 1];
    orkal_position_text(&state, text);
    EXPECT_STREQ(text, "x 500150.25 y 4100025.50 z 1300.75");
    char log[128];
    cam_log_text(&state, log, sizeof log);
    EXPECT_STREQ(log, "camera set 500150.250000 4100025.500000 1300.750000 90.0 -10.0");

    // Saved points are typed in the same frame.
    h.run("model 0 point 0 set-to 500110 4100050 1205");
    const float *s = state.models[0].savedPoints[0];
    EXPECT_FLOAT_EQ(s[0], (float)(4100050 - state.shift.d[0]));
    EXPECT_FLOAT_EQ(s[1], (float)(1205 - state.shift.d[1]));
    EXPECT_FLOAT_EQ(s[2], (float)(500110 - state.shift.d[2]));

    // A transform is typed and told in the same frame: a quarter turn from
    // east to north about the vertical, then 5 m east, 7 m north, 9 m up.
    testing::internal::CaptureStderr();
    h.run("model 0 transform matrix x 0 -1 0 5 y 1 0 0 7 z 0 0 1 9");
    h.run("model 0 transform scale 1");
    std::string told = testing::internal::GetCapturedStderr();
    const float *t = state.models[0].transform.m;
    EXPECT_EQ(t[12], 7) << "north";
    EXPECT_EQ(t[13], 9) << "up";
    EXPECT_EQ(t[14], 5) << "east";
    EXPECT_EQ(t[5], 1) << "the scene's up stays up";
    EXPECT_NE(told.find("model 0 transform matrix x 0.000000 -1.000000 0.000000 5.000000 y 1.000000 0.000000 "
                        "0.000000 7.000000 z 0.000000 0.000000 1.000000 9.000000"),
              std::string::npos)
        << told;
    h.run("model 0 transform matrix x 1 0 0 0 y 0 1 0 0 z 0 0 1 0");

    // The cave goes back to the file as it came.
    std::string out = dir.path("back.off");
    h.run("model 0 save " + out);
    std::istringstream in(read_file(out));
    std::string header;
    long nv, nf, ne;
    in >> header >> nv >> nf >> ne;
    double x, y, z;
    in >> x >> y >> z;
    EXPECT_EQ(x, 500100.0);
    EXPECT_EQ(y, 4100000.0);
    EXPECT_EQ(z, 1200.0);
}

// A PLY saved from a z-up model says so, and loads back the same way up.
TEST_F(SurveyFrame, SavedPlyLoadsBackInItsFrame)
{
    rk_model *m = load(dir.write("near.xyz", "1 2 3 10 20 30\n4 5 6 40 50 60\n"));
    ASSERT_TRUE(m && m->frame.upZ);
    std::string out = dir.path("near.ply");
    ASSERT_EQ(off_save(&state, m, out.c_str()), 1) << state.errorText;
    EXPECT_NE(read_file(out).find("\ncomment orkal up z\n"), std::string::npos);
    rk_model *back = load(out);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->frame.upZ);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(back->v[i].x, m->v[i].x);
        EXPECT_EQ(back->v[i].y, m->v[i].y);
        EXPECT_EQ(back->v[i].z, m->v[i].z);
        EXPECT_EQ(back->v[i].g, m->v[i].g);
    }
}

// "up" after a file name and -u choose a model's axis against its format.
TEST_F(SurveyFrame, UpAskedWinsOverTheFormat)
{
    std::string xyz = dir.write("p.xyz", "1 2 3\n4 5 6\n"), off = dir.write("p.off", "OFF\n1 0 0\n1 2 3\n");
    CommandHarness h;
    h.run("model 0 load " + xyz + " up y");
    h.run("model 1 load " + off + " up z");
    h.run("model 2 load " + off);
    ASSERT_EQ(state.modelsLoaded, 3u) << h.out;
    EXPECT_FALSE(state.models[0].frame.upZ);
    EXPECT_FALSE(state.shift.upZ) << "the first model chose the user's frame";
    EXPECT_TRUE(state.models[1].frame.upZ);
    EXPECT_EQ(state.models[1].v[0].x, 2) << "north";
    EXPECT_EQ(state.models[1].v[0].y, 3) << "up";
    EXPECT_EQ(state.models[1].v[0].z, 1) << "east";
    EXPECT_FALSE(state.models[2].frame.upZ);

    dir.write("s.cmd", "status\n");
    RunResult r = run_program({ORKAL_BINARY, "-b", "-u", "z", "-m", off, "-c", "s.cmd"}, dir.dir, 60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("decimation 0 up z file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("z 0.000 up z"), std::string::npos) << r.err;
    r = run_program({ORKAL_BINARY, "-b", "-u", "x", off}, dir.dir, 60);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("-u takes z or y, not 'x'"), std::string::npos) << r.err;
}

// A reconstruction of a z-up model is z-up too: each camera sees each point
// where it did in the file's own frame.
TEST_F(SurveyFrame, ReconstructionsTurnWithTheirModel)
{
    rk_model *m = load(dir.write("m.xyz", "500010 4100020 1200\n500030 4100040 1210\n"));
    ASSERT_TRUE(m && m->frame.upZ);
    const double q[4] = {0.9238795, 0.0, 0.3826834, 0.0}, c[3] = {500000.5, 4100010.25, 1201.0};
    const double X[3] = {500012.0, 4100030.0, 1204.5};
    std::ostringstream nvm;
    nvm.precision(10);
    nvm << "NVM_V3\n1\nc.jpg 500 " << q[0] << " " << q[1] << " " << q[2] << " " << q[3] << " " << c[0] << " "
        << c[1] << " " << c[2] << " 0 0\n1\n"
        << X[0] << " " << X[1] << " " << X[2] << " 1 2 3 1 0 0 10 20\n";
    std::string file = dir.write("m.nvm", nvm.str());
    ASSERT_EQ(nvm_load(&state, m, file.c_str(), 0), 1) << state.errorText;
    const rk_nvmcam &cam = m->nvm->cams[0];
    // The camera in the file's frame: p = R (X - C).
    double w = q[0], x = q[1], y = q[2], z = q[3];
    const double R[3][3] = {{1 - 2 * y * y - 2 * z * z, 2 * x * y - 2 * z * w, 2 * x * z + 2 * y * w},
                            {2 * x * y + 2 * z * w, 1 - 2 * x * x - 2 * z * z, 2 * y * z - 2 * x * w},
                            {2 * x * z - 2 * y * w, 2 * y * z + 2 * x * w, 1 - 2 * x * x - 2 * y * y}};
    double want[3] = {};
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 3; k++) want[i] += R[i][k] * (X[k] - c[k]);
    const float *pos = m->nvm->points[0].pos;
    double got[3] = {};
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 3; k++) got[i] += cam.rot[i][k] * ((double)pos[k] - cam.center[k]);
    for (int i = 0; i < 3; i++) EXPECT_NEAR(got[i], want[i], 1e-4) << i;
    // The point lies where its model's points do: height is the scene's +Y.
    double user[3];
    orkal_model_to_user(&state, m, pos, user);
    for (int k = 0; k < 3; k++) EXPECT_NEAR(user[k], X[k], 1e-4) << k;
}

}  // namespace
