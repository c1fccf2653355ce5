// NVM loading: the dialect, every message, the index by camera, the real
// COLMAP reconstruction checked against COLMAP's own text model.
#include <cmath>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../tools/nvmgen.h"
#include "base/orkal.h"
#include "nvm/nvm.h"
#include "support.h"
#include "nvm/nvm_image.h"
#include "nvm/nvm_select.h"

namespace {

// Nine tokens: file name, focal length, quaternion as w x y z, centre. With no distortion token
// the camera's radial loads as 0.
const char *const CAM = "a.jpg 100 1 0 0 0 1 2 3\n";
// Position, three colours, a measurement count of 1, then camera 0, feature 5 and the place (-1.5,
// 2.5). The negative x is enough to make a file holding this point load with absolute 0.
const char *const PT = "0 0 0 1 2 3 1 0 5 -1.5 2.5\n";

// The tests load into the first model of the one global state. m points at that model, so a
// reconstruction loaded by one call is still there for the next call in the same test to replace
// or keep.
struct NvmLoad : ::testing::Test {
    TempDir dir;
    std::string path;
    rk_model *m = &state.models[0];

    void SetUp() override { orkal_init(&state); }
    void TearDown() override
    {
        // The fixture owns whatever the last successful load left in the model. The pointer is
        // cleared after the release because the state outlives the test and would otherwise hold a
        // freed reconstruction.
        nvm_free(m->nvm);
        m->nvm = nullptr;
    }
    int load(const std::string &text, int index = 0)
    {
        // Each call overwrites the same file. The path is kept in the fixture because the loader
        // puts it into its messages and with_file needs it afterwards.
        path = dir.write("r.nvm", text);
        return nvm_load(&state, m, path.c_str(), index);
    }
    // A generated reconstruction of `points` points with six measurements
    // each, written to `name`: its path.
    std::string generated(int points, const std::string &name = "gen.nvm") const
    {
        nvmgen_big_opts opt;
        opt.points = points;
        std::string p = dir.path(name);
        FILE *f = fopen(p.c_str(), "wb");
        // The short circuit keeps the writer from being handed a null file when the open fails. A
        // failure is reported by the EXPECT below, yet the path is still returned.
        const bool ok = f && nvmgen_write_big(opt, f);
        if (f) fclose(f);
        EXPECT_TRUE(ok) << "cannot write " << p;
        return p;
    }
    // Fills the first %s of an expected message with the path of the last load, so it must be
    // called after load. Text without %s comes back as it is.
    std::string with_file(const std::string &msg) const
    {
        std::string s = msg;
        size_t at = s.find("%s");
        if (at != std::string::npos) s.replace(at, 2, path);
        return s;
    }
};

// One broken file: its text, the model index to ask for and the message expected. The name becomes
// part of the test's name, so it must be unique and hold only letters, digits and underscores.
struct ErrorCase {
    const char *name;
    std::string text;
    int index;
    const char *message;
};

// A camera section: the count line, then that many copies of the same camera. cams(2) gives "2",
// then a.jpg twice; cameras are told apart by position, so equal names do no harm.
std::string cams(int n)
{
    std::string s = std::to_string(n) + "\n";
    for (int i = 0; i < n; i++) s += CAM;
    return s;
}

// The smallest whole reconstruction: header, one camera, one point. It must stay above kErrors,
// since both are built at run time in the order they stand and the table copies this string.
const std::string ONE = "NVM_V3\n" + cams(1) + "1\n" + PT;

// The number in brackets at the end of a camera or point message counts from 0: two cameras
// promised and one given fails at (1). For counts the brackets hold the offending text instead,
// blanks included. OctalEight has nine cameras so that 8 would be a valid index; it fails because
// a leading 0 means octal, where 8 is no digit. With ONE, index 1 skips the only model and finds
// no count, while index 2 already runs out during the skip.
const ErrorCase kErrors[] = {
    {"EmptyFile", "", 0, "Cannot load %s: Cannot read header"},
    {"HeaderOnly", "NVM_V3\n", 0, "Cannot load %s: Premature end of file while reading camera count"},
    {"BlankOnlyLinesAreNoCount", "NVM_V3\n \n\t \n", 0,
     "Cannot load %s: Premature end of file while reading camera count"},
    {"WordAfterCameraCount", "NVM_V3\n3x\n", 0, "Cannot load %s: Bogus data past camera count (x)"},
    {"WordAfterBlanks", "NVM_V3\n3  x\n", 0, "Cannot load %s: Bogus data past camera count (  x)"},
    {"NoNumber", "NVM_V3\nabc\n", 0, "Cannot load %s: Bogus data past camera count (abc)"},
    {"ZeroCameras", "NVM_V3\n0\n", 0, "Cannot load %s: Suspicious camera count (0)"},
    {"TooManyCameras", "NVM_V3\n65537\n", 0, "Cannot load %s: Suspicious camera count (65537)"},
    {"NegativeCameras", "NVM_V3\n-1 \n", 0, "Cannot load %s: Suspicious camera count (-1 )"},
    {"MissingCamera", "NVM_V3\n2\n" + std::string(CAM), 0,
     "Cannot load %s: Premature end of file while reading camera information (1)"},
    {"SevenNumbers", "NVM_V3\n1\na.jpg 100 1 0 0 0 1 2\n", 0, "Cannot load %s: Incomprehensible camera data (0)"},
    {"BadFocal", "NVM_V3\n1\na.jpg 1O0 1 0 0 0 1 2 3\n", 0, "Cannot load %s: Incomprehensible camera data (0)"},
    {"BadDistortion", "NVM_V3\n1\na.jpg 100 1 0 0 0 1 2 3 0.4x 0\n", 0,
     "Cannot load %s: Incomprehensible camera data (0)"},
    {"NoPointCount", "NVM_V3\n" + cams(1), 0, "Cannot load %s: Premature end of file while reading point count"},
    {"WordAfterPointCount", "NVM_V3\n" + cams(1) + "1 junk\n", 0,
     "Cannot load %s: Bogus data past point count ( junk)"},
    {"ZeroPoints", "NVM_V3\n" + cams(1) + "0\n", 0, "Cannot load %s: Suspicious point count (0)"},
    {"TooManyPoints", "NVM_V3\n" + cams(1) + "100000001\n", 0,
     "Cannot load %s: Suspicious point count (100000001)"},
    {"MissingPoint", "NVM_V3\n" + cams(1) + "2\n" + PT, 0,
     "Cannot load %s: Premature end of file while reading point information (1)"},
    {"NoMeasurementCount", "NVM_V3\n" + cams(1) + "1\n1 2 3 4 5 6\n", 0,
     "Cannot load %s: Incomprehensible point data - cannot get measurement count (0)"},
    {"FractionalColour", "NVM_V3\n" + cams(1) + "1\n1 2 3 4.5 5 6 0\n", 0,
     "Cannot load %s: Incomprehensible point data - cannot get measurement count (0)"},
    {"TooFewMeasurements", "NVM_V3\n" + cams(1) + "2\n" + PT + "1 2 3 4 5 6 2 0 0 1 1\n", 0,
     "Cannot load %s: Incomprehensible point data - cannot retrieve all measurements (1)"},
    {"HugeMeasurementCount", "NVM_V3\n" + cams(1) + "1\n1 2 3 4 5 6 2000000000 0 0 1 1\n", 0,
     "Cannot load %s: Incomprehensible point data - cannot retrieve all measurements (0)"},
    {"HugeCountFirstBadCameraDecides", "NVM_V3\n" + cams(1) + "1\n1 2 3 4 5 6 99999999999 0 0 1 1 1 0 1 1\n", 0,
     "Cannot load %s: Incomprehensible point data - camera index out of range (0)"},
    {"CameraIndexEqualsCount", "NVM_V3\n" + cams(2) + "1\n1 2 3 4 5 6 1 2 0 1 1\n", 0,
     "Cannot load %s: Incomprehensible point data - camera index out of range (0)"},
    {"NegativeCameraIndex", "NVM_V3\n" + cams(2) + "1\n1 2 3 4 5 6 1 -1 0 1 1\n", 0,
     "Cannot load %s: Incomprehensible point data - camera index out of range (0)"},
    {"CameraIndexPastInt", "NVM_V3\n" + cams(2) + "1\n1 2 3 4 5 6 1 4294967296 0 1 1\n", 0,
     "Cannot load %s: Incomprehensible point data - camera index out of range (0)"},
    {"OctalEight", "NVM_V3\n" + cams(9) + "1\n1 2 3 4 5 6 1 08 0 1 1\n", 0,
     "Cannot load %s: Incomprehensible point data - cannot retrieve all measurements (0)"},
    {"TrailingJunkOnX", "NVM_V3\n" + cams(1) + "1\n1 2 3 4 5 6 1 0 0 1.5x 1\n", 0,
     "Cannot load %s: Incomprehensible point data - cannot retrieve all measurements (0)"},
    {"JunkOnPosition", "NVM_V3\n" + cams(1) + "1\n1 2e 3 4 5 6 0\n", 0,
     "Cannot load %s: Incomprehensible point data - cannot get measurement count (0)"},
    {"ModelOnePastSingleModel", ONE, 1, "Cannot load %s: Premature end of file while reading camera count"},
    {"ModelTwoPastSingleModel", ONE, 2, "Cannot load %s: Model index past EOF"},
    {"ZeroAfterLastModel", ONE + "0\n", 1, "Cannot load %s: Suspicious camera count (0)"},
    {"BlankLineIsNoEmptyLine", "NVM_V3\n" + cams(1) + "1\n" + std::string(8191, ' ') + PT, 0,
     "Cannot load %s: Incomprehensible point data - cannot get measurement count (0)"},
};

// GoogleTest finds this by argument type and prints the name where it would otherwise dump the
// bytes of the struct.
void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

struct NvmErrors : NvmLoad, ::testing::WithParamInterface<ErrorCase> {};

// A good file is loaded first, so that each failing load has a reconstruction it could damage. The
// failure must return 0, set the message and leave the model's pointer where it was.
TEST_P(NvmErrors, FailWithTheirMessageAndKeepTheOldReconstruction)
{
    const ErrorCase &c = GetParam();
    ASSERT_EQ(load(ONE), 1);
    rk_nvm *old = m->nvm;
    EXPECT_EQ(load(c.text, c.index), 0);
    EXPECT_EQ(state.errorText, with_file(c.message));
    EXPECT_EQ(m->nvm, old);
    // Reading through the old pointer checks the contents as well as the address.
    EXPECT_EQ(old->n_cams, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, NvmErrors, ::testing::ValuesIn(kErrors),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(NvmLoad, MissingFileCannotBeOpened)
{
    // The path is set by hand because load would create the file.
    path = dir.path("absent.nvm");
    EXPECT_EQ(nvm_load(&state, m, path.c_str(), 0), 0);
    EXPECT_EQ(state.errorText, "Cannot open " + path + ": No such file or directory");
}

TEST_F(NvmLoad, ReadsRecordsAsTheFileGivesThem)
{
    // Empty first line is the header; hex and octal counts; a standard
    // 11-token camera line; a negative and a zero measurement count.
    std::string text = "\n0x2\n"
                       "x/one.jpg 500 0.5 0.5 0.5 0.5 1 2 3 -0.25 0\n"
                       "two.jpg 400 1 0 0 0 -1 -2 -3\n"
                       "03\n"
                       "1 2 3 255 0x10 010 2 1 7 -3.5 4.5 0 8 1e1 -2\n"
                       "4 5 6 0 0 0 -3 junk\n"
                       "7 8 9 0 0 0 0\n";
    ASSERT_EQ(load(text), 1);
    rk_nvm *n = m->nvm;
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->n_cams, 2);
    EXPECT_EQ(n->n_points, 3);
    // The counts are 2, -3 and 0, and only the first brings measurements. The negative count is
    // kept in the point as written, takes no room in projs, and the junk after it is not read.
    EXPECT_EQ(n->n_projs, 2);
    EXPECT_EQ(n->model, m);
    EXPECT_STREQ(n->filename, path.c_str());
    EXPECT_EQ(std::string(n->dirname), dir.dir);
    EXPECT_EQ(n->active, 0);
    EXPECT_EQ(n->lastShown, 0);
    EXPECT_EQ(n->displayed, nullptr);
    EXPECT_EQ(n->absolute, 0);  // a negative measurement: classic form

    const rk_nvmcam &a = n->cams[0];
    EXPECT_STREQ(a.filename, "x/one.jpg");
    EXPECT_EQ(a.focal, 500.0f);
    EXPECT_EQ(a.radial, -0.25f);  // the tenth token
    EXPECT_EQ(n->cams[1].radial, 0.0f);  // none given
    EXPECT_EQ(a.width, 0.0f);
    EXPECT_EQ(a.index, 0);
    EXPECT_EQ(a.nvm, n);
    // q = (0.5, 0.5, 0.5, 0.5): a rotation by 120 degrees about (1, 1, 1).
    const float want[3][3] = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}};
    // Worked for the first row: 1 - 2(yy + zz) = 1 - 2(0.25 + 0.25) = 0, then 2(xy - wz) = 0, then
    // 2(xz + wy) = 2(0.25 + 0.25) = 1. Swapping the quaternion's order or transposing the matrix
    // would fail here.
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) EXPECT_FLOAT_EQ(a.rot[i][j], want[i][j]) << i << j;
    EXPECT_EQ(n->cams[1].center[2], -3.0f);

    const rk_nvmpoint &p0 = n->points[0];
    EXPECT_EQ(p0.pos[2], 3.0f);
    EXPECT_EQ(p0.n_projs, 2);
    EXPECT_EQ(p0.firstProj, 0);
    EXPECT_EQ(n->points[1].n_projs, -3);
    EXPECT_EQ(n->points[2].n_projs, 0);
    // Even a point without measurements gets a firstProj: the number of measurements stored before
    // it, here the two of point 0.
    EXPECT_EQ(n->points[2].firstProj, 2);
    EXPECT_EQ(n->projs[0].camera, 1);
    EXPECT_EQ(n->projs[0].x, -3.5f);
    EXPECT_EQ(n->projs[1].camera, 0);
    // The second measurement reads "0 8 1e1 -2": camera 0, feature 8, x = 10, y = -2. An exponent
    // is accepted in a position, just as hex and octal are in the integers.
    EXPECT_EQ(n->projs[1].x, 10.0f);
    EXPECT_EQ(n->projs[1].y, -2.0f);
}

// Blanks after the header and the counts, and lines empty or holding only blanks before a count,
// must all be passed over.
TEST_F(NvmLoad, AcceptsTheLayoutColmapWrites)
{
    std::string text = "NVM_V3 \n \n1  \na.jpg 100 1 0 0 0 1 2 3 0.44 0\n\n \t\n2\t \n"
                       "0 0 0 1 2 3 1 0 5 1.5 2.5\n1 1 1 1 2 3 1 0 6 3 4\n";
    ASSERT_EQ(load(text), 1);
    EXPECT_EQ(m->nvm->n_points, 2);
    EXPECT_EQ(m->nvm->absolute, 1);  // no measurement is negative
}

TEST_F(NvmLoad, LongLineGoesOnAsTheNextLine)
{
    std::string first = "0 0 0 1 2 3 1 0 5 1 1";
    // 8191 characters fill one line read, leaving room for the closing zero. The padded text has
    // no line end of its own, so the "7 8 9" put straight after it must be taken as the second
    // point.
    first += std::string(8191 - first.size(), ' ');
    ASSERT_EQ(load("NVM_V3\n" + cams(1) + "2\n" + first + "7 8 9 0 0 0 0\n"), 1) << state.errorText;
    EXPECT_EQ(m->nvm->points[1].pos[0], 7.0f);
}

TEST_F(NvmLoad, PicksTheModelAskedFor)
{
    // A further model follows the previous one directly, starting at its camera count; the header
    // stands only once, at the top of the file.
    std::string second = "2\nb.jpg 1 1 0 0 0 0 0 0\nc.jpg 1 1 0 0 0 0 0 0\n1\n9 9 9 0 0 0 0\n";
    ASSERT_EQ(load(ONE + second, 1), 1);
    EXPECT_STREQ(m->nvm->cams[1].filename, "c.jpg");
    // A negative index gives the first model, the one with a single camera.
    ASSERT_EQ(load(ONE + second, -1), 1);
    EXPECT_EQ(m->nvm->n_cams, 1);
}

TEST_F(NvmLoad, DirnameIsThePathUpToTheLastSlash)
{
    const std::pair<std::string, std::string> cases[] = {
        {"scans/cave.nvm", "scans"}, {"cave.nvm", "."}, {"/cave.nvm", ""}};
    std::string cwd = std::filesystem::current_path();
    std::filesystem::create_directories(dir.path("scans"));
    std::ofstream(dir.path("scans/cave.nvm")) << ONE;
    std::ofstream(dir.path("cave.nvm")) << ONE;
    // The cases use relative names, so the process has to stand in the temporary directory while
    // they load. A name without a slash gives "." as its directory.
    std::filesystem::current_path(dir.dir);
    for (int k = 0; k < 2; k++) {
        ASSERT_EQ(nvm_load(&state, m, cases[k].first.c_str(), 0), 1) << state.errorText;
        EXPECT_EQ(std::string(m->nvm->dirname), cases[k].second);
    }
    // The working directory belongs to the whole process, so it is put back for the tests that
    // follow.
    std::filesystem::current_path(cwd);
}

TEST_F(NvmLoad, BuildsTheIndexByCounting)
{
    // Camera 1 makes no measurement; camera 2's come before camera 0's.
    std::string text = "NVM_V3\n" + cams(3) + "3\n" + "0 0 0 0 0 0 2 2 0 1 1 0 0 1 1\n" +
                       "0 0 0 0 0 0 1 0 0 1 1\n" + "0 0 0 0 0 0 2 2 0 1 1 2 0 1 1\n";
    ASSERT_EQ(load(text), 1);
    rk_nvm *n = m->nvm;
    ASSERT_EQ(n->n_projs, 5);
    // firstIndex is the running sum of the counts: 0, then 0 + 2, then 2 + 0. A camera without
    // measurements gets an empty range that starts where the next one starts.
    const int counts[3] = {2, 0, 3}, first[3] = {0, 2, 2};
    for (int j = 0; j < 3; j++) {
        EXPECT_EQ(n->cams[j].n_projs, counts[j]);
        EXPECT_EQ(n->cams[j].firstIndex, first[j]);
        EXPECT_EQ(n->camIndex[j], (unsigned)j);
    }
    // In file order the measurements belong to cameras 2, 0, 0, 2, 2. Camera 0 therefore owns
    // entries 1 and 2, camera 2 owns 0, 3 and 4, and each camera keeps its measurements in file
    // order.
    const unsigned want[5] = {1, 2, 0, 3, 4};
    for (int k = 0; k < 5; k++) EXPECT_EQ(n->projIndex[k], want[k]) << k;
}

TEST_F(NvmLoad, FastPathMatchesTheLineFunctions)
{
    // Numbers the in-place parser must hand to the C library, and plain ones
    // that round to a float from a double exactly half way.
    const char *xs[] = {"+1.5", "0x1p3", "1e-3", "-0", ".5", "5.", "1.00000005960464477539", "16777217",
                        "0.1", "3.4e38", "1e-40", "inf", "-nan", "123456789012345678", "0.333333333"};
    std::string text = "NVM_V3\n" + cams(1) + std::to_string(std::size(xs)) + "\n";
    // Each number stands as the first coordinate and as the x and y of a single measurement, so it
    // is met at the start, in the middle and at the end of a line. One measurement per point makes
    // projs[i] belong to points[i].
    for (const char *x : xs) text += std::string(x) + " 0 0 0 0 0 1 0 0 " + x + " " + x + "\n";
    ASSERT_EQ(load(text), 1) << state.errorText;
    for (size_t i = 0; i < std::size(xs); i++) {
        char buf[64];
        // nvm_popfloat takes a pointer to writable characters, so the literal is copied first.
        strcpy(buf, xs[i]);
        float want;
        ASSERT_NE(nvm_popfloat(buf, &want), nullptr) << xs[i];
        const rk_nvm *n = m->nvm;
        // Bytes are compared, not values: == would treat -0 and 0 as equal and would fail for a
        // NaN even when both sides agree. A half-way case such as 16777217 must come out as
        // 16777216 on both paths.
        EXPECT_EQ(memcmp(&n->points[i].pos[0], &want, 4), 0) << xs[i];
        EXPECT_EQ(memcmp(&n->projs[i].y, &want, 4), 0) << xs[i];
    }
}

TEST(NvmLines, TrimFgetsAndSkipKeepTheirContracts)
{
    char line[NVM_LINE] = "abc\rdef\nghi";
    // The cut falls at the first carriage return or line feed, whichever comes first, and drops
    // all that follows.
    nvm_trim(line);
    EXPECT_STREQ(line, "abc");

    TempDir dir;
    // Two models without a header: one camera and two points, then one camera and one point, with
    // empty and blank lines before some counts. Skipping two must stop exactly before "last";
    // skipping three must fail.
    std::string p = dir.write("s.nvm", "\n\r\n1\na\n\n2\nb\nc\n \n1\nd\n1\ne\nlast\n");
    FILE *f = fopen(p.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(nvm_skipto(&state, f, 2), 1);
    EXPECT_STREQ(nvm_fgets(line, f), "last");
    EXPECT_EQ(nvm_fgets(line, f), nullptr);
    rewind(f);
    EXPECT_EQ(nvm_skipto(&state, f, 3), 0);
    fclose(f);

    char text[] = "  a\tb ";
    // Each pop returns where the next one goes on, or null when no token is left.
    char *tok, *rest = nvm_popstring(text, &tok);
    EXPECT_STREQ(tok, "a");
    rest = nvm_popstring(rest, &tok);
    EXPECT_STREQ(tok, "b");
    EXPECT_EQ(nvm_popstring(rest, &tok), nullptr);
    long v;
    char nums[] = "0x1f 017 08";
    // The inner call reads 0x1f and the outer one 017, which is octal for 15 and overwrites v. The
    // 08 left over is refused.
    rest = nvm_popint(nvm_popint(nums, &v), &v);
    EXPECT_EQ(v, 15);
    EXPECT_EQ(nvm_popint(rest, &v), nullptr);
    // Null in gives null out, so a chain of pops needs just one check, at its end.
    EXPECT_EQ(nvm_popfloat(nullptr, nullptr), nullptr);
}

// Survey coordinates keep their millimetres: cameras and points are read in
// double and the models' shift is taken off before rounding to float, on one
// thread and on two, whatever the block sizes. Read as float first, a
// northing of 4,123,456.789 would be off by up to 25 cm.
TEST_F(NvmLoad, SurveyCoordinatesTakeTheModelsOriginBeforeRounding)
{
    const double E = 512345.678, N = 4123456.789, Z = 1234.567;
    std::ostringstream text;
    text.precision(3);
    text << std::fixed << "NVM_V3\n2\na.jpg 100 1 0 0 0 " << E << " " << N << " " << Z << "\n";
    text << "b.jpg 100 1 0 0 0 " << E + 10.001 << " " << N - 0.004 << " " << Z + 0.5 << "\n";
    const int count = 20000;
    text << count << "\n";
    // Point i, axis k, in metres: a sawtooth below 1 m plus a steady climb that reaches about 780
    // m in z at the last point. Less the origin, all coordinates stay below 2048.
    auto at = [&](int i, int k) { return (k == 0 ? E : k == 1 ? N : Z) + (i * 7 % 1000) * 0.001 + i * (k + 1) * 0.013; };
    for (int i = 0; i < count; i++)
        text << at(i, 0) << " " << at(i, 1) << " " << at(i, 2) << " 1 2 3 2 0 5 -1.5 2.5 1 6 3.5 -4.5\n";
    double *origin = m->frame.origin;
    origin[0] = 512000, origin[1] = 4123000, origin[2] = 0;
    // A point line has some 66 characters, so the file is about 1.3 MB and is read in roughly
    // twenty blocks of 64 KiB.
    state.tuning.nvmBlockBytes = 1 << 16, state.tuning.nvmSplitBytes = 4096, state.tuning.nvmChunkBytes = 1000;
    for (int threads : {1, 2}) {
        state.tuning.loadThreads = threads;
        ASSERT_EQ(load(text.str()), 1) << state.errorText;
        const rk_nvm *n = m->nvm;
        // Exact equality is asked for: subtracting in double and rounding once gives this very
        // float, while rounding first would not.
        EXPECT_EQ(n->cams[0].center[0], (float)(E - 512000)) << threads;
        EXPECT_EQ(n->cams[0].center[1], (float)(N - 4123000));
        EXPECT_EQ(n->cams[1].center[1], (float)(N - 0.004 - 4123000));
        EXPECT_EQ(n->cams[1].center[2], (float)(Z + 0.5));
        int off = 0;
        for (int i = 0; i < count; i++)
            for (int k = 0; k < 3; k++) {
                // The text holds the value rounded to the millimetre.
                const double want = std::round(at(i, k) * 1000) / 1000 - origin[k];
                // Between 1024 and 2048 floats lie 0.00012 apart, so rounding alone costs up to
                // 0.00006 and stays within the limit. Misses are counted so that a fault shows as
                // one failure, not as up to 60,000.
                off += std::fabs(n->points[i].pos[k] - want) > 1e-4;
            }
        EXPECT_EQ(off, 0) << threads << " threads: coordinates further than 0.1 mm from the file's";
        EXPECT_EQ(n->n_projs, 2 * count);
    }
    // An origin left in the frame would be taken off the coordinates of the next file loaded into
    // this model.
    m->frame = {};
}

// The peak resident memory of this process, in kB.
long peak_kb()
{
    // VmHWM is the highest resident size so far and does not fall when memory is released. strtol
    // skips the blanks after the colon and stops before "kB".
    std::ifstream f("/proc/self/status");
    for (std::string l; std::getline(f, l);)
        if (l.rfind("VmHWM:", 0) == 0) return strtol(l.c_str() + 6, nullptr, 10);
    // Without that line both readings are -1, their difference is 0, and the memory check passes
    // without measuring.
    return -1;
}

// A short file that claims the most points allowed fails as short, and the
// room for points it does not hold is never made present.
TEST_F(NvmLoad, APointCountTheFileDoesNotHoldCostsNoMemory)
{
    // Read before the load, because the mark only rises: the difference is what the load added
    // above any earlier peak.
    const long before = peak_kb();
    ASSERT_EQ(load("NVM_V3\n" + cams(1) + std::to_string(NVM_MAX_POINTS) + "\n" + PT), 0);
    EXPECT_EQ(state.errorText, with_file("Cannot load %s: Premature end of file while reading point information (1)"));
    // Points made present up to the claimed count would take 3.2 GB, far beyond this limit of 256
    // MB.
    EXPECT_LT(peak_kb() - before, 256 * 1024) << "kB made present for 100,000,000 points of 32 bytes";
}

TEST_F(NvmLoad, ReleasingDropsTheTexturedCamera)
{
    ASSERT_EQ(load(ONE), 1);
    // The second load releases the reconstruction that holds this camera, so a pointer left in
    // place would refer to freed memory.
    state.recon.texturedCam = &m->nvm->cams[0];
    ASSERT_EQ(load(ONE), 1);
    EXPECT_EQ(state.recon.texturedCam, nullptr);
}

TEST_F(NvmLoad, DebugLinesAtTheirLevels)
{
    state.verbosity = 3;
    // Capturing begins just before the load and ends right after it, because the whole text is
    // compared, order and line ends included.
    testing::internal::CaptureStderr();
    ASSERT_EQ(load(ONE), 1);
    std::string err = testing::internal::GetCapturedStderr();
    std::string want = "Opening NVM file " + path + " for loading\nSkipping to model 0\nReading 1 cameras\n" +
                       "Got camera 0: a.jpg (1.000000, 2.000000, 3.000000)\nReading 1 points\n" +
                       "Got point 0: (0.000000, 0.000000, 0.000000) w/1 measurements\n" +
                       "Generating projIndex by camera\nNVM loaded\n";
    EXPECT_EQ(err, want);
}

// ---- the real COLMAP reconstruction ----

const std::string kTable = "/work/shared/data/nvm/dlib_table";

// COLMAP's pose maps world to camera: x = R X + t. The quaternion comes as w x y z.
struct Image {
    double q[4], t[3];
};

// COLMAP's images.txt: "ID QW QX QY QZ TX TY TZ CAMERA NAME", then a line of
// 2-D points.
std::map<std::string, Image> colmap_images()
{
    std::map<std::string, Image> out;
    std::ifstream f(kTable + "/colmap_model_txt/images.txt");
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        int id, cam;
        Image im;
        std::string name;
        s >> id >> im.q[0] >> im.q[1] >> im.q[2] >> im.q[3] >> im.t[0] >> im.t[1] >> im.t[2] >> cam >> name;
        out[name] = im;
        // The line of 2-D points is taken whatever it holds, even when empty; left in the stream,
        // it would be read as the next image.
        std::getline(f, line);
    }
    return out;
}

TEST_F(NvmLoad, RealColmapReconstructionAgreesWithColmapsModel)
{
    std::string file = kTable + "/dlib_table.nvm";
    if (!std::filesystem::exists(file)) GTEST_SKIP() << "real data missing: " << file;
    ASSERT_EQ(nvm_load(&state, m, file.c_str(), 0), 1) << state.errorText;
    rk_nvm *n = m->nvm;
    EXPECT_EQ(n->n_cams, 38);
    EXPECT_EQ(n->n_points, 1238);
    EXPECT_EQ(n->n_projs, 10056);
    EXPECT_EQ(n->absolute, 1);
    EXPECT_EQ(std::string(n->dirname), kTable);

    // Centre C = -Rᵀ t, and rot is COLMAP's world-to-camera rotation.
    auto images = colmap_images();
    ASSERT_EQ(images.size(), 38u);
    for (int i = 0; i < n->n_cams; i++) {
        const rk_nvmcam &c = n->cams[i];
        // The name is looked up with count first, because operator[] would quietly add an all-zero
        // image for an unknown one.
        ASSERT_TRUE(images.count(c.filename)) << c.filename;
        const Image &im = images[c.filename];
        for (int k = 0; k < 3; k++) {
            double ck = 0;
            // The indices of rot are swapped to apply its transpose, and subtracting gives the
            // minus sign.
            for (int j = 0; j < 3; j++) ck -= c.rot[j][k] * im.t[j];
            EXPECT_NEAR(c.center[k], ck, 1e-4) << c.filename;
        }
    }

    // Every measurement lies where the camera model, with COLMAP's radial
    // term, puts its point: the image centre is (160, 120) and positions
    // count from the top-left corner.
    const double f = 492.50331343016239, k1 = -0.4399712705671654;
    double worst = 0;
    for (int k = 0; k < n->n_projs; k++) {
        const rk_nvmproj &p = n->projs[k];
        const rk_nvmcam &c = n->cams[p.camera];
        const float *X = n->points[p.point].pos;
        double q[3];
        for (int r = 0; r < 3; r++) {
            q[r] = 0;
            // World to camera: the centre is taken off first, then the rotation applied. The
            // division by q[2] below projects onto the plane at depth 1.
            for (int j = 0; j < 3; j++) q[r] += c.rot[r][j] * (X[j] - c.center[j]);
        }
        double u = q[0] / q[2], v = q[1] / q[2], d = 1 + k1 * (u * u + v * v);
        // A point with u = 0.1 and v = 0 has d = 0.9956 and lands at x = 492.5 * 0.1 * 0.9956 +
        // 160 = 209.03, y = 120. The worst distance in pixels over all measurements is kept.
        worst = std::max(worst, std::hypot(f * u * d + 160 - p.x, f * v * d + 120 - p.y));
    }
    EXPECT_LT(worst, 4.0);
}

TEST_F(NvmLoad, RealPhotosAreFoundAndSized)
{
    std::string file = kTable + "/dlib_table.nvm";
    if (!std::filesystem::exists(file)) GTEST_SKIP() << "real data missing: " << file;
    ASSERT_EQ(nvm_load(&state, m, file.c_str(), 0), 1);
    rk_nvm *n = m->nvm;
    for (int i = 0; i < n->n_cams; i++) {
        rk_nvmcam *c = &n->cams[i];
        // Loading the reconstruction leaves width and height at 0; this call fills them in from
        // the photo, and nvm_proj_norm below needs them for absolute positions.
        ASSERT_EQ(nvm_cam_size(&state, n, c), 1) << c->filename << ": " << nvm_image_failure();
        EXPECT_EQ(c->width, 320.0f);
        EXPECT_EQ(c->height, 240.0f);
        // Absolute measurements land inside the image once its size is known.
        for (int j = 0; j < c->n_projs; j++) {
            float u, v;
            // A camera's measurements are scattered through projs; its range in projIndex, n_projs
            // entries from firstIndex on, gives their places. The result runs from -1 to 1 across
            // the image.
            nvm_proj_norm(n, c, &n->projs[n->projIndex[c->firstIndex + j]], &u, &v);
            EXPECT_TRUE(u > -1 && u < 1 && v > -1 && v < 1) << u << " " << v;
        }
    }
    int w, h;
    unsigned char *px = nvm_load_jpeg(&state, &n->cams[5], state.tuning.maxTexture, &w, &h);
    ASSERT_NE(px, nullptr) << nvm_image_failure();
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    bool grey = true;
    // Four bytes a pixel: a grey photo must come out with equal red, green and blue and an opaque
    // alpha.
    for (int k = 0; k < w * h; k++) grey &= px[4 * k] == px[4 * k + 1] && px[4 * k] == px[4 * k + 2] && px[4 * k + 3] == 255;
    EXPECT_TRUE(grey);
    // The pixels belong to the caller and are released with free.
    free(px);
}

} // namespace

namespace {

// Large files are parsed on two threads, block after block: the result and
// the first error must be those of one thread.
TEST_F(NvmLoad, TwoThreadsLoadWhatOneThreadLoads)
{
    path = generated(100000, "big.nvm");  // several blocks
    // Two models of their own let both results live side by side; loading twice into m would
    // release the first.
    rk_model one{}, two{};
    state.tuning.loadThreads = 1;
    ASSERT_EQ(nvm_load(&state, &one, path.c_str(), 0), 1) << state.errorText;
    state.tuning.loadThreads = 2;
    ASSERT_EQ(nvm_load(&state, &two, path.c_str(), 0), 1) << state.errorText;
    ASSERT_EQ(one.nvm->n_projs, 600000);
    ASSERT_EQ(two.nvm->n_projs, 600000);
    EXPECT_EQ(memcmp(one.nvm->points, two.nvm->points, sizeof(rk_nvmpoint) * 100000), 0);
    EXPECT_EQ(memcmp(one.nvm->projs, two.nvm->projs, sizeof(rk_nvmproj) * 600000), 0);
    EXPECT_EQ(memcmp(one.nvm->projIndex, two.nvm->projIndex, 4 * 600000), 0);
    for (int j = 0; j < one.nvm->n_cams; j++) {
        EXPECT_EQ(one.nvm->cams[j].n_projs, two.nvm->cams[j].n_projs) << j;
        EXPECT_EQ(one.nvm->cams[j].firstIndex, two.nvm->cams[j].firstIndex) << j;
    }
    nvm_free(one.nvm);
    nvm_free(two.nvm);

    // A bad camera index near the end, and a blank line before it.
    std::string text = read_file(path);
    size_t at = text.size();
    // Three steps back over line ends reach the one before the next-to-last point, so the blank
    // lines go in ahead of point 99998. They must not shift the number in the message.
    for (int k = 0; k < 3; k++) at = text.rfind('\n', at - 1);
    text.insert(at + 1, "\n\r\n");
    // The first " 6 " from there is taken as the measurement count, which puts sp on the camera
    // index of the first measurement.
    size_t sp = text.find(" 6 ", at) + 3;
    text.replace(sp, text.find(' ', sp) - sp, "200");
    for (int threads : {1, 2}) {
        state.tuning.loadThreads = threads;
        EXPECT_EQ(load(text), 0);
        EXPECT_EQ(state.errorText, with_file("Cannot load %s: Incomprehensible point data - camera index out of range (99998)"));
    }
}

} // namespace

namespace {

// The points of `text` as the line functions read them: nvm_fgets and the
// pop chain, the reference the block parser must match.
struct Reference {
    std::vector<rk_nvmpoint> points;
    std::vector<rk_nvmproj> projs;
};

Reference read_reference(const std::string &path)
{
    Reference ref;
    FILE *f = fopen(path.c_str(), "r");
    char line[NVM_LINE];
    // The first line is the header and is dropped unread. Counts are read with base 0, so hex and
    // octal work as they do in the loader.
    char *s = fgets(line, sizeof line, f) ? nvm_fgets(line, f) : nullptr;  // camera count
    for (long n = s ? strtol(s, nullptr, 0) : 0; n > 0; n--) nvm_fgets(line, f);
    s = nvm_fgets(line, f);
    for (long n = s ? strtol(s, nullptr, 0) : 0; n > 0 && nvm_fgets(line, f); n--) {
        // Zeroed as a whole, because the tests compare these records with the loader's byte for
        // byte.
        rk_nvmpoint p{};
        long k[4];
        s = line;
        for (float &v : p.pos) s = nvm_popfloat(s, &v);
        for (long &v : k) s = nvm_popint(s, &v);
        p.n_projs = (int)k[3];
        p.firstProj = (int)ref.projs.size();
        for (long j = 0; j < k[3]; j++) {
            // The feature number has to be read to reach x and y, but it is not stored.
            long cam, feature;
            // The point is pushed only after its measurements, so the current size of points is
            // its own index.
            rk_nvmproj q{(int)ref.points.size(), 0, 0, 0};
            s = nvm_popint(nvm_popint(s, &cam), &feature);
            s = nvm_popfloat(nvm_popfloat(s, &q.x), &q.y);
            q.camera = (int)cam;
            ref.projs.push_back(q);
        }
        // A pop that fails passes null down the chain, so this one check covers the whole line.
        EXPECT_NE(s, nullptr) << "reference cannot read point " << ref.points.size();
        ref.points.push_back(p);
    }
    fclose(f);
    return ref;
}

// Lines longer than a line read go on as the next line, wherever they fall
// in a block, also when the cut falls inside a number; Windows line ends
// read as line ends; a file whose count ends the points early leaves the
// rest unread, broken or not.
TEST_F(NvmLoad, BlocksReadLongLinesAndEarlyEndsAsLinesDo)
{
    std::string big = generated(30000);
    std::string text = read_file(big);
    // Points 3000 and 27000 become long lines: their last y is cut after "1."
    // and the rest of the line is a point of its own.
    size_t points = text.find("\n30000\n") + 7;
    for (int target : {27000, 3000}) {
        size_t at = points;
        for (int k = 0; k < target; k++) at = text.find('\n', at) + 1;
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        line = line.substr(0, line.rfind(' ') + 1);
        // Padding to NVM_LINE - 3 characters makes "1." the last two that fit into one read. The
        // next read starts at "5 1 2 3 4 5 0": position (5, 1, 2), colours 3 4 5, no measurements.
        line += std::string(NVM_LINE - 1 - 2 - line.size(), ' ') + "1.5 1 2 3 4 5 0";
        text.replace(at, end - at, line);
    }
    // Each of the two cut lines yields one more point, hence 30002. The count keeps its five
    // digits, so the offset in points stays valid for the edits below.
    text.replace(points - 6, 5, "30002");
    for (int threads : {1, 2}) {
        state.tuning.loadThreads = threads;
        ASSERT_EQ(load(text), 1) << state.errorText;
        const rk_nvm *n = m->nvm;
        Reference ref = read_reference(path);
        ASSERT_EQ(n->n_points, (int)ref.points.size());
        ASSERT_EQ(n->n_projs, (int)ref.projs.size());
        EXPECT_EQ(memcmp(n->points, ref.points.data(), sizeof(rk_nvmpoint) * ref.points.size()), 0);
        EXPECT_EQ(memcmp(n->projs, ref.projs.data(), sizeof(rk_nvmproj) * ref.projs.size()), 0);
        // The remainder of the first long line becomes point 3001 and moves all later ones up by
        // one, so the second long line is point 27001.
        for (int p : {3000, 27001}) {
            const rk_nvmproj &last = n->projs[n->points[p].firstProj + 5];
            EXPECT_EQ(last.y, 1.0f) << p;
            EXPECT_EQ(n->points[p + 1].pos[0], 5.0f);
            EXPECT_EQ(n->points[p + 1].n_projs, 0);
        }
    }

    // Windows line ends, and no line end after the last point.
    text = read_file(big);
    std::string crlf;
    // The last character is left off, so the final point ends at the end of the file instead of at
    // a line end.
    for (char c : text.substr(0, text.size() - 1)) c == '\n' ? crlf += "\r\n" : crlf += c;
    for (int threads : {1, 2}) {
        state.tuning.loadThreads = threads;
        ASSERT_EQ(load(crlf), 1) << state.errorText;
        Reference ref = read_reference(path);
        ASSERT_EQ(m->nvm->n_projs, (int)ref.projs.size());
        EXPECT_EQ(memcmp(m->nvm->points, ref.points.data(), sizeof(rk_nvmpoint) * ref.points.size()), 0);
        EXPECT_EQ(memcmp(m->nvm->projs, ref.projs.data(), sizeof(rk_nvmproj) * ref.projs.size()), 0);
    }

    // The count says 20000: the broken line after them is never read.
    text = read_file(big);
    size_t at = points;
    for (int k = 0; k < 20000; k++) at = text.find('\n', at) + 1;
    // The line goes in right after the 20,000th point, which makes it point 20000 counted from 0,
    // the number in the message further down.
    text.insert(at, "broken\n");
    text.replace(points - 6, 5, "20000");
    for (int threads : {1, 2}) {
        state.tuning.loadThreads = threads;
        ASSERT_EQ(load(text), 1) << state.errorText;
        EXPECT_EQ(m->nvm->n_points, 20000);
        EXPECT_EQ(m->nvm->n_projs, 120000);
    }
    // A count of 20001 reads it.
    text.replace(points - 6, 5, "20001");
    for (int threads : {1, 2}) {
        state.tuning.loadThreads = threads;
        EXPECT_EQ(load(text), 0);
        EXPECT_EQ(state.errorText,
                  with_file("Cannot load %s: Incomprehensible point data - cannot get measurement count (20000)"));
    }
}

} // namespace

namespace {

// Small blocks, split sizes and pieces make short files cross blocks and
// split between threads, and room reserved for the whole file is cut to size:
// the result and the first error stay those of one thread with the usual
// sizes.
TEST_F(NvmLoad, SmallBlocksAndPiecesLoadWhatLargeOnesLoad)
{
    std::string big = generated(3000);
    std::string good = read_file(big);
    // Point 700 becomes a long line cut after "1." whose rest is a point of
    // its own; in the bad copy, a camera index near the end is out of range.
    size_t points = good.find("\n3000\n") + 6, at = points;
    for (int k = 0; k < 700; k++) at = good.find('\n', at) + 1;
    size_t end = good.find('\n', at);
    std::string line = good.substr(at, end - at);
    line = line.substr(0, line.rfind(' ') + 1);
    line += std::string(NVM_LINE - 1 - 2 - line.size(), ' ') + "1.5 1 2 3 4 5 0";
    good.replace(at, end - at, line);
    good.replace(points - 5, 4, "3001");
    std::string bad = good;
    // Starting at size - 2 passes over the final line end. Two searches backwards then give the
    // start of the next-to-last line, whose first camera index becomes 200.
    at = bad.rfind('\n', bad.rfind('\n', bad.size() - 2) - 1) + 1;
    size_t sp = bad.find(" 6 ", at) + 3;
    bad.replace(sp, bad.find(' ', sp) - sp, "200");

    struct Sizes {
        size_t block, split, chunk, reserve;
    };
    const rk_tuning &t = state.tuning;
    // Copied before anything is changed, since t refers to the live settings that use overwrites.
    const Sizes usual{t.nvmBlockBytes, t.nvmSplitBytes, t.nvmChunkBytes, t.nvmReserveBytes};
    auto use = [](const Sizes &s, int threads) {
        rk_tuning &to = state.tuning;
        to.nvmBlockBytes = s.block, to.nvmSplitBytes = s.split, to.nvmChunkBytes = s.chunk;
        to.nvmReserveBytes = s.reserve;
        to.loadThreads = threads;
    };
    for (const std::string *text : {&good, &bad}) {
        use(usual, 1);
        rk_model ref{};
        path = dir.write("r.nvm", *text);
        const int ok = nvm_load(&state, &ref, path.c_str(), 0);
        EXPECT_EQ(ok, text == &good) << state.errorText;
        // A copy, because the loads below write their own text into state.errorText.
        const std::string message = ok ? "" : state.errorText;
        // The first two sizes use blocks of only a few line lengths, the second with split, piece
        // and reserve sizes of 1 byte. The last keeps the usual sizes except for the reserve,
        // which tests growing from next to nothing on its own.
        for (const Sizes &s : {Sizes{3 * NVM_LINE, 64, 40, usual.reserve}, Sizes{2 * NVM_LINE + 1, 1, 1, 1},
                               Sizes{1 << 16, 4096, 1000, 1}, Sizes{usual.block, usual.split, usual.chunk, 1}})
            for (int threads : {1, 2}) {
                use(s, threads);
                rk_model got{};
                ASSERT_EQ(nvm_load(&state, &got, path.c_str(), 0), ok) << s.block << " " << threads;
                if (!ok) {
                    EXPECT_EQ(state.errorText, message) << s.block << " " << threads;
                    // A failed load has no arrays to compare; its return value and message are all
                    // that must agree.
                    continue;
                }
                const rk_nvm *a = ref.nvm, *b = got.nvm;
                ASSERT_EQ(a->n_points, b->n_points);
                ASSERT_EQ(a->n_projs, b->n_projs);
                EXPECT_EQ(memcmp(a->points, b->points, sizeof(rk_nvmpoint) * (size_t)a->n_points), 0);
                EXPECT_EQ(memcmp(a->projs, b->projs, sizeof(rk_nvmproj) * (size_t)a->n_projs), 0);
                EXPECT_EQ(memcmp(a->projIndex, b->projIndex, sizeof(unsigned) * (size_t)a->n_projs), 0);
                nvm_free(got.nvm);
            }
        nvm_free(ref.nvm);
    }
    // The settings live in the shared state, so the usual sizes are put back.
    use(usual, 2);
}

} // namespace
