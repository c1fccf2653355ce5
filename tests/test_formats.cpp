// Loading PLY, LAS and XYZ/PTS files and saving PLY: hand-built fixtures in
// each encoding (written here byte by byte, not by the program's writer),
// their quirks, every kind of bad input, the choice of reader by content,
// and saved PLY files read back by the program and by another program.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../tools/cavegen.h"
#include "base/orkal.h"
#include "base/orkal_shift.h"
#include "model/offloader.h"
#include "model/offloader_formats.h"
#include "support.h"

namespace {

// ---- building fixtures ----

// Values appended in either byte order.
struct Bytes {
    std::string s;
    bool big = false;
    // The argument's type decides how many bytes are written: put(1.5) adds eight, put(1.5f) four.
    // Callers therefore name the type wherever a literal's own type is not the one the header
    // declares. Each call returns the object, so that a record reads as one chain.
    template <class T> Bytes &put(T v)
    {
        char b[sizeof v];
        memcpy(b, &v, sizeof v);
        // Reversing gives big-endian order on a little-endian machine, which these fixtures take
        // for granted: put<uint16_t>(4) then appends 00 04.
        if (big) std::reverse(b, b + sizeof v);
        s.append(b, sizeof v);
        return *this;
    }
    // Text goes in as it is, whatever the byte order, so a header and its binary data can share
    // one buffer.
    Bytes &text(const std::string &t)
    {
        s += t;
        return *this;
    }
};

std::string ply_header(const char *format, const std::string &body)
{
    // The body's lines must each end in a line feed. Nothing follows the one after end_header, so
    // the first data byte comes right behind it.
    return std::string("ply\nformat ") + format + " 1.0\n" + body + "end_header\n";
}

// The vertex count is the character at index 15, which one test replaces to get a header for two
// vertices; keep it in that place.
const char kColouredVertex[] =
    "element vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
    "property uchar red\nproperty uchar green\nproperty uchar blue\n";
const char kTriangleFace[] = "element face 1\nproperty list uchar int vertex_indices\n";

// The three coloured vertices and one triangle, in binary.
std::string tiny_binary(bool big)
{
    // The vertices take 15 bytes each, three floats and three colour bytes, and the face 1 + 3 * 4
    // = 13. The helpers for faulty files cut these sizes off the end, so a change of layout has to
    // be followed there.
    Bytes b;
    b.big = big;
    b.text(ply_header(big ? "binary_big_endian" : "binary_little_endian", std::string(kColouredVertex) + kTriangleFace));
    b.put(0.0f).put(0.0f).put(0.0f).put<uint8_t>(255).put<uint8_t>(0).put<uint8_t>(0);
    b.put(1.0f).put(0.0f).put(0.0f).put<uint8_t>(0).put<uint8_t>(255).put<uint8_t>(0);
    b.put(0.0f).put(1.0f).put(-2.5f).put<uint8_t>(0).put<uint8_t>(0).put<uint8_t>(255);
    b.put<uint8_t>(3).put<int32_t>(0).put<int32_t>(1).put<int32_t>(2);
    return b.s;
}

const std::string kTinyAscii = ply_header("ascii", std::string("comment tiny example\n") + kColouredVertex + kTriangleFace) +
                               "0 0 0 255 0 0\n1 0 0 0 255 0\n0 1 -2.5 0 0 255\n3 0 1 2\n";

// Loads one file at a time into a model of its own, outside the state's slots, and keeps what a
// failed load is judged by: the message and the shift as it was before. A test that needs two
// models copies m and clears it, which hands the arrays over; the copy then has to be unloaded by
// the test.
class Formats : public StateTest {
protected:
    // Loads the bytes saved under `name`; 1 or 0, the message in `error`.
    int load(const std::string &name, const std::string &bytes)
    {
        path = dir.write(name, bytes);
        return load_path(path);
    }
    int load_path(const std::string &p)
    {
        // The previous model goes first, so loads can follow one another within a test. The name
        // is kept in a member, since the model borrows its characters for as long as it is loaded,
        // and the shift is recorded last, after unloading.
        off_unload(&state, &m);
        m = rk_model{};
        name = p;
        m.filename = const_cast<char *>(name.c_str());
        shiftBefore = state.shift;
        int ok = off_load(&state, &m);
        // Emptied on success, so that a message from an earlier load cannot pass for this one's.
        error = ok ? "" : state.errorText;
        return ok;
    }
    std::string with_file(const std::string &format) const
    {
        // Fills in the path load() last wrote. load_path() does not set it, so a test that calls
        // that directly and then checks a message has to set path itself. A message without %s
        // comes back unchanged.
        std::string s = format;
        size_t at = s.find("%s");
        if (at != std::string::npos) s.replace(at, 2, path);
        return s;
    }
    void expect_empty_slot()
    {
        // What a failed load must leave: no arrays, no loaded flag, and the scene's shift bit for
        // bit as load_path() found it.
        EXPECT_EQ(m.v, nullptr);
        EXPECT_EQ(m.t, nullptr);
        EXPECT_EQ(m.mv, nullptr);
        EXPECT_EQ(m.dv, nullptr);
        EXPECT_EQ(m.flags & MODEL_LOADED, 0u);
        EXPECT_EQ(memcmp(&state.shift, &shiftBefore, sizeof shiftBefore), 0) << "a failed load moved the scene";
    }
    void TearDown() override
    {
        // Unloading still needs the state, so it comes before the base class's own clean-up.
        off_unload(&state, &m);
        StateTest::TearDown();
    }
    TempDir dir;
    std::string path, name, error;
    rk_model m = {};
    rk_shift shiftBefore = {};
};

// What a loaded model must hold; colour -1 and NaN normals are not checked.
struct V {
    // The defaults let a case list just the position, or position and colour, and still be
    // compared by the same function.
    float x, y, z;
    int r = -1, g = -1, b = -1;
    float nx = NAN, ny = NAN, nz = NAN;
};
using Tri = std::array<uint32_t, 3>;

// Vertex i of the model in its file's frame: a z-up file's points were turned
// into the scene.
rk_vertex in_file(const rk_model &m, uint32_t i)
{
    rk_vertex v = m.v[i];
    // Turns position and normal, each passed as a pointer to the first of three floats in a row.
    // It works on a copy, so the model stays in scene coordinates.
    if (m.frame.upZ) orkal_scene_to_zup(&v.x), orkal_scene_to_zup(&v.nx);
    return v;
}

void expect_model(const rk_model &m, uint32_t flags, const std::vector<V> &vs, const std::vector<Tri> &ts)
{
    // Equality of the whole flag word, so a file without colours or normals must not claim any.
    // The numbers below are compared exactly as well; a case's values must therefore be given as
    // the floats the reader ends up with.
    EXPECT_EQ(m.flags, MODEL_LOADED | flags);
    // A fatal check, because the loop below indexes the model by the expected count.
    ASSERT_EQ(m.nv, vs.size());
    for (size_t i = 0; i < vs.size(); i++) {
        const V &e = vs[i];
        rk_vertex v = in_file(m, i);
        EXPECT_EQ(v.x, e.x) << i;
        EXPECT_EQ(v.y, e.y) << i;
        EXPECT_EQ(v.z, e.z) << i;
        if (e.r >= 0) {
            EXPECT_EQ((int)v.r, e.r) << i;
            EXPECT_EQ((int)v.g, e.g) << i;
            EXPECT_EQ((int)v.b, e.b) << i;
        }
        if (!std::isnan(e.nx)) {
            EXPECT_EQ(v.nx, e.nx) << i;
            EXPECT_EQ(v.ny, e.ny) << i;
            EXPECT_EQ(v.nz, e.nz) << i;
        }
    }
    ASSERT_EQ(m.nf, ts.size());
    for (size_t i = 0; i < ts.size(); i++)
        for (int k = 0; k < 3; k++) EXPECT_EQ(m.t[i].idx[k], ts[i][k]) << "triangle " << i;
    // Nothing may be marked or deleted after loading. Whole bytes are compared, so the spare bits
    // behind the last vertex must be clear too.
    for (size_t j = 0; j < rk_bitset_bytes(m.nv); j++) EXPECT_EQ(m.mv[j] | m.dv[j], 0) << j;
}

const std::vector<V> kTinyVertices = {{0, 0, 0, 255, 0, 0}, {1, 0, 0, 0, 255, 0}, {0, 1, -2.5f, 0, 0, 255}};

// ---- PLY ----

TEST_F(Formats, PlyEncodingsGiveOneModel)
{
    // The -2.5 and the three different pure colours would betray a wrong byte order or a mixed-up
    // property in either binary form.
    for (const std::string &bytes : {kTinyAscii, tiny_binary(false), tiny_binary(true)}) {
        ASSERT_EQ(load("tiny.ply", bytes), 1) << error;
        expect_model(m, MODEL_COLORS, kTinyVertices, {{0, 1, 2}});
    }
}

struct PlyCase {
    const char *name;
    std::string bytes;
    uint32_t flags;
    std::vector<V> vertices;
    std::vector<Tri> faces;
};

std::string crlf(std::string s)
{
    // Changes the header's line ends as well as those of the data.
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// Every scalar type under its 2020 name, the colours among properties that
// are skipped, and a first data byte that is a line feed.
std::string aliases_binary()
{
    Bytes b;
    b.text(ply_header("binary_little_endian",
                      "element vertex 2\nproperty uint8 quality\nproperty float64 x\nproperty float32 y\n"
                      "property int16 z\nproperty uint8 red\nproperty int8 label\nproperty uint8 green\n"
                      "property uint32 id\nproperty uint8 blue\nproperty int32 group\nproperty uint16 flags\n"));
    // A record starts with the skipped byte '\n', directly after the header's own line feed. A
    // reader that skipped blank space there would lose it and read the other fields one byte off.
    b.put<uint8_t>('\n').put(1.5).put(2.25f).put<int16_t>(-3).put<uint8_t>(10).put<int8_t>(-1).put<uint8_t>(20);
    b.put<uint32_t>(7).put<uint8_t>(30).put<int32_t>(-9).put<uint16_t>(5);
    // Here the skipped byte is a carriage return, which in binary data is no line end either.
    b.put<uint8_t>('\r').put(-4.0).put(0.5f).put<int16_t>(6).put<uint8_t>(1).put<int8_t>(2).put<uint8_t>(3);
    b.put<uint32_t>(8).put<uint8_t>(4).put<int32_t>(9).put<uint16_t>(6);
    return b.s;
}

// Elements with lists before and after the vertices, a face list under
// Turk's name with other face properties, all stepped over by their types.
std::string lists_elsewhere(bool big)
{
    Bytes b;
    b.big = big;
    b.text(ply_header(big ? "binary_big_endian" : "binary_little_endian",
                      "comment camera first\nelement camera 2\nproperty list uchar float view\nproperty int id\n"
                      "element vertex 4\nproperty double x\nproperty double y\nproperty double z\n"
                      "element face 2\nproperty uchar flags\nproperty list uint16 uint32 vertex_index\n"
                      "property list uchar double texcoord\n"
                      "element edge 1\nproperty list int int ends\nproperty uchar red\n"));
    // The two camera records differ in length: 1 + 2 * 4 + 4 = 13 bytes, then 1 + 4 = 5 for an
    // empty list. The vertices cannot be found by multiplying a record size; the lists have to be
    // walked.
    b.put<uint8_t>(2).put(1.0f).put(2.0f).put<int32_t>(1);
    b.put<uint8_t>(0).put<int32_t>(2);
    for (double v : {0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0, 1.0, 0.0, 0.0, 1.0, 0.0}) b.put(v);
    // A face of four vertices, expected as the fan (0, 1, 2), (0, 2, 3). The flags before and the
    // texture list after the indices must be stepped over to reach the next face.
    b.put<uint8_t>(9).put<uint16_t>(4).put<uint32_t>(0).put<uint32_t>(1).put<uint32_t>(2).put<uint32_t>(3);
    b.put<uint8_t>(2).put(0.25).put(0.75);
    b.put<uint8_t>(9).put<uint16_t>(3).put<uint32_t>(3).put<uint32_t>(2).put<uint32_t>(1).put<uint8_t>(0);
    b.put<int32_t>(2).put<int32_t>(0).put<int32_t>(1).put<uint8_t>(200);
    return b.s;
}

const std::vector<V> kSquare = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};

const PlyCase kPlyCases[] = {
    {"CrLfEverywhere", crlf(kTinyAscii), MODEL_COLORS, kTinyVertices, {{0, 1, 2}}},
    {"ObjInfoAndCommentsAnywhere",
     "ply\nobj_info made by hand\nformat ascii 1.0\ncomment a\nelement vertex 1\ncomment b\nproperty float x\n"
     "property float y\nproperty float z\nobj_info c\nend_header\n1 2 3\n",
     0, {{1, 2, 3}}, {}},
    {"AllScalarTypesUnderNewNames", aliases_binary(), MODEL_COLORS, {{1.5f, 2.25f, -3, 10, 20, 30}, {-4, 0.5f, 6, 1, 3, 4}},
     {}},
    {"ListsInOtherElementsLittleEndian", lists_elsewhere(false), 0, kSquare, {{0, 1, 2}, {0, 2, 3}, {3, 2, 1}}},
    {"ListsInOtherElementsBigEndian", lists_elsewhere(true), 0, kSquare, {{0, 1, 2}, {0, 2, 3}, {3, 2, 1}}},
    {"FloatDiffuseColoursAndAlpha",
     ply_header("ascii", "element vertex 2\nproperty float x\nproperty float y\nproperty float z\n"
                         "property float diffuse_red\nproperty float diffuse_green\nproperty float diffuse_blue\n"
                         "property float alpha\n") +
         "0 0 0 1 0.5 0 0.1\n1 1 1 2 -1 0.2 1\n",
     MODEL_COLORS, {{0, 0, 0, 255, 128, 0}, {1, 1, 1, 255, 0, 51}}, {}},
    {"SixteenBitColoursScaled",
     ply_header("ascii", "element vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
                         "property ushort red\nproperty ushort green\nproperty ushort blue\n") +
         "0 0 0 65535 32896 0\n",
     MODEL_COLORS, {{0, 0, 0, 255, 128, 0}}, {}},
    {"Normals",
     ply_header("ascii", "element vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
                         "property float nx\nproperty float ny\nproperty float nz\n") +
         "1 2 3 0 0.6 0.8\n",
     MODEL_NORMALS, {{1, 2, 3, -1, -1, -1, 0, 0.6f, 0.8f}}, {}},
    {"PolygonsFanned",
     ply_header("ascii", "element vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
                         "element face 2\nproperty list uchar uint vertex_indices\n") +
         "0 0 0\n1 0 0\n1 1 0\n0 1 0\n4 0 1 2 3\n3 3 2 1\n",
     0, kSquare, {{0, 1, 2}, {0, 2, 3}, {3, 2, 1}}},
    {"FacesWithoutIndexListMakeACloud",
     ply_header("ascii", "element vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
                         "element face 1\nproperty uchar material\n") +
         "1 2 3\n7\n",
     0, {{1, 2, 3}}, {}},
    // Only coordinates must be finite, and only floats within float's range.
    {"NonFiniteNormalsAndLargeDoublesKept",
     ply_header("ascii", "element vertex 2\nproperty float x\nproperty float y\nproperty float z\n"
                         "property float nx\nproperty float ny\nproperty float nz\nproperty double time\n") +
         "1 2 3 nan inf 0 1e39\n4 5 6 0 -Infinity NAN -1e300\n",
     MODEL_NORMALS, {{1, 2, 3}, {4, 5, 6}}, {}},
    {"EmptyElementsAndTabs",
     ply_header("ascii", "element\tnothing 5\nelement vertex 1\nproperty\tfloat x\nproperty float y\nproperty float z\n") +
         "\t1 2 3 \n",
     0, {{1, 2, 3}}, {}},
};

void PrintTo(const PlyCase &c, std::ostream *os) { *os << c.name; }

class PlyLoads : public Formats, public ::testing::WithParamInterface<PlyCase> {};

TEST_P(PlyLoads, HoldWhatTheFileSays)
{
    const PlyCase &c = GetParam();
    ASSERT_EQ(load("m.ply", c.bytes), 1) << error;
    expect_model(m, c.flags, c.vertices, c.faces);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlyLoads, ::testing::ValuesIn(kPlyCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Formats, PlyDoublesAreShiftedBeforeRounding)
{
    Bytes b;
    b.text(ply_header("binary_little_endian",
                      "element vertex 2\nproperty double x\nproperty double y\nproperty double z\n"));
    // Near 500123 neighbouring floats are 1/32 apart, so 500123.0078125 would lose its fraction if
    // rounded first. Taking off 500000 in double leaves 123.0078125, which a float holds exactly.
    b.put(500123.25).put(4100456.5).put(300.125).put(500123.0078125).put(4100456.75).put(299.0);
    ASSERT_EQ(load("survey.ply", b.s), 1) << error;
    EXPECT_TRUE(m.frame.upZ) << "a PLY in survey coordinates is z-up";
    EXPECT_EQ(m.frame.origin[0], 500000.0);
    EXPECT_EQ(m.frame.origin[1], 4100000.0);
    expect_model(m, 0, {{123.25f, 456.5f, 300.125f}, {123.0078125f, 456.75f, 299}}, {});
    // Floats far away are shifted too, every vertex of them.
    Bytes f;
    f.text(ply_header("binary_little_endian", std::string(kColouredVertex).replace(15, 1, "2")));
    f.put(500124.0f).put(10.0f).put(0.0f).put<uint8_t>(1).put<uint8_t>(2).put<uint8_t>(3);
    f.put(500126.0f).put(20.0f).put(0.0f).put<uint8_t>(4).put<uint8_t>(5).put<uint8_t>(6);
    // Forgets the shift of the file before, so that this one has to find its own.
    state.shift = rk_shift{};
    ASSERT_EQ(load("far.ply", f.s), 1) << error;
    expect_model(m, MODEL_COLORS, {{124, 10, 0, 1, 2, 3}, {126, 20, 0, 4, 5, 6}}, {});
}

// One failing file: its bytes and the whole message expected. The path is not known when the
// tables are built, so the message keeps a %s that with_file() fills in later.
struct BadCase {
    const char *name;
    std::string bytes;
    std::string message;  // %s is the file
};

std::string truncated_face()
{
    std::string s = tiny_binary(false);
    // Drops the last index of the face, four bytes, while the header still announces a whole face.
    return s.substr(0, s.size() - 4);
}

std::string binary_face(uint8_t count, std::vector<int32_t> idx)
{
    std::string s = tiny_binary(false);
    // Takes the 13 bytes of the old face off and appends another count and indices. The count need
    // not agree with the number of indices, which is how a list that runs past the data is made.
    s.resize(s.size() - 13);
    Bytes b;
    b.s = s;
    b.put(count);
    for (int32_t i : idx) b.put(i);
    return b.s;
}

// Where the face starts, counted from the beginning of the file. It is computed at start-up, and
// objects in one file are initialised in the order of their definition, so it has to stay above
// the table that uses it.
const size_t kTinyFaceAt = tiny_binary(false).size() - 13;

std::string at_byte(const char *format, size_t at)
{
    char buf[256];
    // The format holds both %s and %zu. Passing the text "%s" for the first puts it back into the
    // result, where with_file() looks for it.
    snprintf(buf, sizeof buf, format, "%s", at);
    return buf;
}

const std::string kVertexXYZ = "element vertex 3\nproperty float x\nproperty float y\nproperty float z\n";

// Three vertices x y z of type T (the list `extra` after them, empty, when
// withList), coordinate k of vertex i being v: its bytes, and where vertex i
// starts.
template <class T> std::pair<std::string, size_t> binary_xyz(bool big, bool withList, int i, int k, T v)
{
    Bytes b;
    b.big = big;
    std::string t = sizeof(T) == 4 ? "float" : "double";
    // The size of T chooses between float and double, so the values and the header cannot
    // disagree.
    b.text(ply_header(big ? "binary_big_endian" : "binary_little_endian",
                      "element vertex 3\nproperty " + t + " x\nproperty " + t + " y\nproperty " + t + " z\n" +
                          (withList ? "property list uchar int extra\n" : "")));
    size_t at = 0;
    for (int r = 0; r < 3; r++) {
        if (r == i) at = b.s.size();
        // The other coordinates are small sums from 0 to 4, so v is the one value that can be
        // refused.
        for (int c = 0; c < 3; c++) b.put(r == i && c == k ? v : (T)(r + c));
        // An empty list adds one byte and no items, but its presence means that the record's
        // length cannot be known from the header.
        if (withList) b.put<uint8_t>(0);
    }
    return {b.s, at};
}

BadCase binary_unfit(const char *name, std::pair<std::string, size_t> file, const char *why, int i,
                     const char *value)
{
    char message[160];
    // The doubled %% leaves %s in the message for the path; the vertex number and its byte offset
    // are filled in here.
    snprintf(message, sizeof message, "%s in '%%s', while reading vertex %d of 3, byte %zu: %s", why, i, file.second,
             value);
    return {name, file.first, message};
}

const BadCase kPlyErrors[] = {
    {"UnknownType", ply_header("ascii", "element vertex 1\nproperty half x\n") + "1\n",
     "Unknown PLY property type 'half' in '%s', header line 4"},
    {"StringType", ply_header("ascii", kVertexXYZ + "property string name\n"),
     "Unknown PLY property type 'string' in '%s', header line 7"},
    {"FloatListCount", ply_header("ascii", kVertexXYZ + "element face 1\nproperty list float int vertex_indices\n"),
     "Unknown PLY property type 'float' in '%s', header line 8"},
    {"UnknownFormat", "ply\nformat binary_middle_endian 1.0\nend_header\n",
     "Unknown PLY format 'binary_middle_endian' in file: %s"},
    {"NoFormat", "ply\nelement vertex 0\nend_header\n", "No PLY format line in file: %s"},
    {"UnknownKeyword", "ply\nformat ascii 1.0\nelemnt vertex 1\nend_header\n", "Unknown PLY header line 3 in file: %s"},
    {"PropertyBeforeElement", "ply\nformat ascii 1.0\nproperty float x\nend_header\n",
     "PLY property before any element, header line 3 in file: %s"},
    {"NegativeCount", "ply\nformat ascii 1.0\nelement vertex -1\nend_header\n", "Wrong PLY element line 3 in file: %s"},
    {"NoEndHeader", "ply\nformat ascii 1.0\n" + kVertexXYZ, "No end_header in PLY file: %s"},
    {"MissingX", ply_header("ascii", "element vertex 1\nproperty float y\nproperty float z\n") + "1 2\n",
     "No vertex element with x, y and z in file: %s"},
    {"NoVertexElement", ply_header("ascii", "element point 1\nproperty float x\n") + "1\n",
     "No vertex element with x, y and z in file: %s"},
    {"VerticesBeyondInt", ply_header("binary_little_endian", "element vertex 3000000000\nproperty float x\n"
                                                             "property float y\nproperty float z\n"),
     "Too many points/faces in file: %s"},
    {"CountsTheFileCannotHold",
     ply_header("binary_little_endian", "element vertex 1000000000\nproperty float x\nproperty float y\n"
                                        "property float z\n") + std::string(24, '\0'),
     "Premature end of file '%s': its header announces at least 12000000000 bytes of data, 24 follow"},
    {"TruncatedFaceList", truncated_face(),
     at_byte("Premature end of file '%s', while reading face 0 of 1, byte %zu", kTinyFaceAt)},
    {"ListCountPastTheData", binary_face(200, {0, 1, 2}),
     at_byte("Premature end of file '%s', while reading face 0 of 1, byte %zu", kTinyFaceAt)},
    {"BinaryIndexOutOfRange", binary_face(3, {0, 1, 3}),
     at_byte("Vertex index out of range in '%s', while reading face 0 of 1, byte %zu", kTinyFaceAt)},
    {"BinaryNegativeIndex", binary_face(3, {0, -1, 2}),
     at_byte("Vertex index out of range in '%s', while reading face 0 of 1, byte %zu", kTinyFaceAt)},
    {"BinaryFaceOfTwo", binary_face(2, {0, 1}) + std::string(4, '\0'),
     at_byte("Face of fewer than 3 vertices in '%s', while reading face 0 of 1, byte %zu", kTinyFaceAt)},
    {"AsciiIndexOutOfRange", kTinyAscii.substr(0, kTinyAscii.size() - 8) + "3 0 1 3\n",
     "Vertex index out of range in '%s', while reading face 0 of 1, line 17"},
    {"AsciiShortVertex", ply_header("ascii", kVertexXYZ) + "0 0 0\n1 0\n2 2 2 2 2\n",
     "Premature end of line in '%s', while reading vertex 1 of 3, line 9"},
    {"AsciiWordInVertex", ply_header("ascii", kVertexXYZ) + "0 0 0\n1 0 0\nx 2 2\n",
     "Premature end of line in '%s', while reading vertex 2 of 3, line 10"},
    {"AsciiMissingLine", ply_header("ascii", kVertexXYZ) + "0 0 0\n1 0 0\n" + std::string(6, ' '),
     "Premature end of line in '%s', while reading vertex 2 of 3, line 10"},
    {"AsciiListLongerThanLine", kTinyAscii.substr(0, kTinyAscii.size() - 8) + "9 0 1 2\n",
     "Premature end of line in '%s', while reading face 0 of 1, line 17"},
    // Values that do not fit, by the line the first vertex takes, the
    // general vertex lines, the common layout's and other elements'.
    {"AsciiNanFirstVertex", ply_header("ascii", kVertexXYZ) + "nan 0 0\n1 0 0\n2 2 2\n",
     "Coordinate not finite in '%s', while reading vertex 0 of 3, line 8: nan"},
    {"AsciiFloatBeyondRange", ply_header("ascii", kVertexXYZ) + "0 0 0\n1 1e39 0\n2 2 2\n",
     "Value out of range for float in '%s', while reading vertex 1 of 3, line 9: 1e39"},
    {"AsciiInfinityInCommonLayout",
     ply_header("ascii", kColouredVertex) + "0 0 0 1 2 3\n1 0 0 1 2 3\n2 0 -INFINITY 1 2 3\n",
     "Coordinate not finite in '%s', while reading vertex 2 of 3, line 13: -INFINITY"},
    {"AsciiFloatBeyondRangeInCommonLayout",
     ply_header("ascii", kColouredVertex) + "0 0 0 1 2 3\n1 0 0 1 2 3\n2 -3.5e38 0 1 2 3\n",
     "Value out of range for float in '%s', while reading vertex 2 of 3, line 13: -3.5e38"},
    {"AsciiDoubleBeyondRange",
     ply_header("ascii", "element vertex 2\nproperty double x\nproperty double y\nproperty double z\n") +
         "0 0 0\n1e400 0 0\n",
     "Value out of range for double in '%s', while reading vertex 1 of 2, line 9: 1e400"},
    // A double coordinate is kept as a float, after the shift, which the
    // common layout's path must judge too.
    {"AsciiCoordinateBeyondFloatFromTheShiftInCommonLayout",
     ply_header("ascii", "element vertex 3\nproperty double x\nproperty float y\nproperty float z\n"
                         "property uchar red\nproperty uchar green\nproperty uchar blue\n") +
         "3e38 0 0 1 2 3\n0 0 0 1 2 3\n-3e38 0 0 1 2 3\n",
     "Value out of range for float in '%s', while reading vertex 2 of 3, line 13: -3e38"},
    {"AsciiDoubleCoordinateBeyondFloat",
     ply_header("ascii", "element vertex 3\nproperty double x\nproperty double y\nproperty double z\n") +
         "500000 0 4100000\n500000 -4e38 4100000\n0 0 0\n",
     "Value out of range for float in '%s', while reading vertex 1 of 3, line 9: -4e38"},
    {"AsciiFloatBeyondRangeElsewhere",
     ply_header("ascii", kVertexXYZ + "element camera 1\nproperty float focal\n") + "0 0 0\n1 0 0\n2 2 2\n1e39\n",
     "Value out of range for float in '%s', while reading camera 0 of 1, line 13: 1e39"},
    {"AsciiFloatListItemBeyondRange",
     ply_header("ascii", kVertexXYZ + "element face 1\nproperty list uchar int vertex_indices\n"
                                      "property list uchar float texcoord\n") +
         "0 0 0\n1 0 0\n0 1 0\n3 0 1 2 2 0.5 1e39\n",
     "Value out of range for float in '%s', while reading face 0 of 1, line 14: 1e39"},
    // Binary: the first record, the plain copy, the general reading and
    // records walked for their lists.
    binary_unfit("BinaryNanFirstRecord", binary_xyz(false, false, 0, 0, NAN), "Coordinate not finite", 0, "nan"),
    binary_unfit("BinaryNanInPlainRecords", binary_xyz(false, false, 1, 1, NAN), "Coordinate not finite", 1, "nan"),
    binary_unfit("BinaryInfinityBigEndianDouble", binary_xyz(true, false, 2, 2, -(double)INFINITY),
                 "Coordinate not finite", 2, "-inf"),
    binary_unfit("BinaryInfinityInRecordsWithLists", binary_xyz(false, true, 1, 0, (float)INFINITY),
                 "Coordinate not finite", 1, "inf"),
    binary_unfit("BinaryDoubleBeyondFloat", binary_xyz(false, false, 1, 2, 1e300), "Value out of range for float", 1,
                 "1e+300"),
};

void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

class PlyErrors : public Formats, public ::testing::WithParamInterface<BadCase> {};

TEST_P(PlyErrors, FailWithTheirMessageAndLeaveTheSlotFree)
{
    const BadCase &c = GetParam();
    EXPECT_EQ(load("bad.ply", c.bytes), 0);
    // The whole text is compared, so a change of wording, line or byte number in the reader shows
    // here.
    EXPECT_EQ(error, with_file(c.message));
    expect_empty_slot();
}

INSTANTIATE_TEST_SUITE_P(Cases, PlyErrors, ::testing::ValuesIn(kPlyErrors),
                         [](const auto &info) { return std::string(info.param.name); });

// A failure after the shift was fixed by this load's first point forgets it.
TEST_F(Formats, FailedSurveyLoadForgetsItsShift)
{
    // The first point is in survey range and complete, the second stops after two numbers. The
    // comparison of the shift in expect_empty_slot() is what this test is about.
    std::string bytes = ply_header("ascii", kVertexXYZ) + "500000 4100000 10\n1 0\n";
    EXPECT_EQ(load("survey.ply", bytes), 0);
    expect_empty_slot();
}

}  // namespace

namespace {

// ---- LAS ----

// A LAS file as the ASPRS LAS 1.4 text lays it out (1.0 to 1.3 with their
// shorter headers), little-endian.
struct LasPoint {
    // Raw integers as stored in the file; the header's scale and offset turn them into
    // coordinates: 123456 * 0.001 + 500000 = 500123.456.
    int32_t x, y, z;
    uint16_t intensity = 0, r = 0, g = 0, b = 0;
};

// What las_bytes() writes. A test changes just the fields it is about, and may make them
// contradict each other, such as a count larger than the number of points.
struct LasFile {
    int minor = 2;
    int format = 2;
    int extra = 0;               // bytes after each record's fields
    double scale[3] = {0.001, 0.001, 0.001};
    double offset[3] = {0, 0, 0};
    std::vector<LasPoint> points;
    bool vlr = true;             // one projection record before the points
    uint64_t count = UINT64_MAX; // the header's count, the points' by default
    int compressedBits = 0;      // or-ed into the format byte
};

// Indexed by point format, 0 to 10: the length of a record without extra bytes. There is no entry
// for a format beyond 10, so a test of one patches the finished bytes instead.
const int kLasBase[] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
// Where the red value starts within a record of that format, with green and blue in the two fields
// after it; -1 for a format without colours.
const int kLasRgb[] = {-1, -1, 20, 28, -1, 28, -1, 30, 30, -1, 30};

std::string las_bytes(const LasFile &f)
{
    int headerSize = f.minor >= 4 ? 375 : f.minor == 3 ? 235 : 227;
    int vlrBytes = f.vlr ? 54 + 10 : 0;
    int signature = f.minor == 0 ? 2 : 0;  // LAS 1.0: two bytes before the points
    // The points start after the header, the optional record of 54 + 10 bytes and the optional
    // signature. For version 1.4 with the record that is 375 + 64 = 439, the byte the error
    // messages name.
    uint32_t offset = (uint32_t)(headerSize + vlrBytes + signature);
    uint16_t length = (uint16_t)(kLasBase[f.format] + f.extra);
    uint64_t count = f.count != UINT64_MAX ? f.count : f.points.size();
    std::string h(headerSize, '\0');
    // Copies as many bytes as the value's type has, so the casts in the calls below set the width
    // of each header field.
    auto at = [&](size_t off, auto v) { memcpy(&h[off], &v, sizeof v); };
    memcpy(&h[0], "LASF", 4);
    h[24] = 1, h[25] = (char)f.minor;
    memcpy(&h[26], "test fixture", 12);
    at(94, (uint16_t)headerSize);
    at(96, offset);
    at(100, (uint32_t)(f.vlr ? 1 : 0));
    h[104] = (char)(f.format | f.compressedBits);
    at(105, length);
    // Formats from 6 on leave this older 32-bit count at zero; their number of points is then
    // found just in the 64-bit field that version 1.4 adds at 247.
    at(107, (uint32_t)(f.format >= 6 ? 0 : count));
    for (int k = 0; k < 3; k++) at(131 + 8 * k, f.scale[k]), at(155 + 8 * k, f.offset[k]);
    if (f.minor >= 4) at(247, count);
    std::string out = h;
    if (f.vlr) {
        std::string v(54, '\0');
        memcpy(&v[2], "LASF_Projection", 15);
        uint16_t id = 34735, len = 10;
        memcpy(&v[18], &id, 2);
        memcpy(&v[20], &len, 2);
        out += v + std::string(10, 'p');
    }
    // Stands between the records and the points. A reader that took the points to follow the last
    // record directly, instead of using the header's offset, would be two bytes off.
    if (signature) out += "\xDD\xCC";
    for (const LasPoint &p : f.points) {
        // The filler is not zero, so reading a colour or an intensity from the wrong place gives a
        // visible wrong value.
        std::string r(length, '\x5a');  // whatever fills the other fields
        memcpy(&r[0], &p.x, 4), memcpy(&r[4], &p.y, 4), memcpy(&r[8], &p.z, 4);
        memcpy(&r[12], &p.intensity, 2);
        // Written just for formats that have colours; in the others these bytes keep the filler.
        if (int c = kLasRgb[f.format]; c >= 0) memcpy(&r[c], &p.r, 2), memcpy(&r[c + 2], &p.g, 2), memcpy(&r[c + 4], &p.b, 2);
        out += r;
    }
    return out;
}

// Survey coordinates: 500123.456 4100456.789 201.5 and near by.
LasFile survey(int minor, int format)
{
    LasFile f;
    f.minor = minor, f.format = format;
    f.offset[0] = 500000, f.offset[1] = 4100000, f.offset[2] = 200;
    // The second point is 499999, 4100000, 0: below the shift in x, and 200 under the offset in z.
    // Of the 16-bit colours the high byte is kept: 65535 gives 255, 32768 gives 128, 256 gives 1
    // and 512 gives 2.
    f.points = {{123456, 456789, 1500, 100, 65535, 32768, 256}, {-1000, 0, -200000, 300, 0, 65280, 512}};
    return f;
}

// Subtracts in double and rounds once at the end, so that the expected float comes out bit for bit
// like the loader's.
float local(double user, double shift) { return (float)(user - shift); }

TEST_F(Formats, LasSurveyCoordinatesAndSixteenBitColours)
{
    for (auto [minor, format] : {std::pair{2, 2}, std::pair{4, 7}, std::pair{3, 3}, std::pair{4, 10}}) {
        SCOPED_TRACE(format);
        LasFile f = survey(minor, format);
        // One format gets four bytes more than its fields need, so the step from record to record
        // has to come from the header's length.
        f.extra = format == 7 ? 4 : 0;
        off_unload(&state, &m);
        // Each format must find the shift by itself rather than take over the one before.
        state.shift = rk_shift{};
        ASSERT_EQ(load("scan.las", las_bytes(f)), 1) << error;
        EXPECT_TRUE(m.frame.upZ);
        EXPECT_EQ(m.frame.origin[0], 500000.0);
        EXPECT_EQ(m.frame.origin[1], 4100000.0);
        EXPECT_EQ(m.frame.origin[2], 0.0);
        expect_model(m, MODEL_COLORS,
                     {{local(500000 + 123456 * 0.001, 500000), local(4100000 + 456789 * 0.001, 4100000),
                       local(200 + 1500 * 0.001, 0), 255, 128, 1, 0, 0, 0},
                      {local(500000 - 1000 * 0.001, 500000), local(4100000, 4100000), local(200 - 200000 * 0.001, 0), 0,
                       255, 2, 0, 0, 0}},
                     {});
    }
}

TEST_F(Formats, LasEightBitColoursAndIntensityGrey)
{
    LasFile f;
    // No value exceeds 255, so the colours are taken as 8-bit and kept as they are instead of
    // being cut to their high bytes.
    f.points = {{0, 0, 0, 0, 10, 20, 255}, {1000, 0, 0, 0, 0, 0, 0}};
    ASSERT_EQ(load("rgb8.las", las_bytes(f)), 1) << error;
    expect_model(m, MODEL_COLORS, {{0, 0, 0, 10, 20, 255}, {1, 0, 0, 0, 0, 0}}, {});
    // LAS 1.0, format 1, with its start signature: grey by the largest intensity.
    f.minor = 0, f.format = 1;
    // Grey is the intensity over the largest one, 2000: 1000 gives 127.5, rounded to 128.
    f.points = {{0, 0, 0, 0}, {0, 1000, 0, 1000}, {0, 0, 2000, 2000}};
    ASSERT_EQ(load("grey.las", las_bytes(f)), 1) << error;
    expect_model(m, MODEL_COLORS, {{0, 0, 0, 0, 0, 0}, {0, 1, 0, 128, 128, 128}, {0, 0, 2, 255, 255, 255}}, {});
    // Neither colours nor intensities: the height ramp, by z.
    f.points = {{0, 0, 0, 0}, {0, 0, 1000, 0}};
    // The vertices get different colours for display by their height, yet the flag for colours
    // stays off, since the file holds none.
    ASSERT_EQ(load("plain.las", las_bytes(f)), 1) << error;
    EXPECT_EQ(m.flags, (uint32_t)MODEL_LOADED);
    EXPECT_NE(m.v[0].b, m.v[1].b);
}

std::string las_with(void (*change)(LasFile &), size_t cut = 0)
{
    // Two points of 36 bytes after byte 439. The change is made before the bytes are built, and
    // cut then removes some from the end. The parameter is a plain function pointer, so the
    // lambdas passed in cannot capture anything.
    LasFile f = survey(4, 7);
    change(f);
    std::string s = las_bytes(f);
    return s.substr(0, s.size() - cut);
}

std::string las_patched(size_t at, uint32_t value)
{
    std::string s = las_bytes(survey(2, 2));
    // Overwrites four header bytes in a finished version 1.2 file, for offsets that las_bytes()
    // would not produce itself.
    memcpy(&s[at], &value, 4);
    return s;
}

std::string las_laszip_record()
{
    std::string s = las_bytes(survey(2, 2));
    // The record starts right after the 227-byte header, and its 16-byte user id two bytes into
    // it. The record number stays that of the projection, not the 22204 the message asks for, so
    // the name alone must not be enough.
    memcpy(&s[227 + 2], "laszip encoded\0\0", 16);
    return s;
}

// Three points need 3 * 36 = 108 bytes where 2 * 36 = 72 follow; 2 to the 40th times 36 is
// 39582418599936, which a 32-bit product would cut short. The version, format and record length
// cases patch single bytes after building, since las_bytes() itself keeps these fields consistent.
const BadCase kLasErrors[] = {
    {"TooShortForAHeader", "LASF" + std::string(100, '\0'), "Truncated LAS header in file: %s"},
    {"VersionTwo", las_with([](LasFile &f) { f.minor = 2; }).replace(24, 1, "\2"),
     "Unsupported LAS version 2.2 in file: %s"},
    {"CompressedBitWithoutLaszipRecord", las_with([](LasFile &f) { f.compressedBits = 0x80; }),
     "LAZ file %s: its points are marked compressed but it has no LASzip VLR (\"laszip encoded\", record 22204) to say how"},
    {"LaszipUserIdOfAnotherRecord", las_laszip_record(),
     "LAZ file %s: its points are marked compressed but it has no LASzip VLR (\"laszip encoded\", record 22204) to say how"},
    {"FormatEleven", las_with([](LasFile &f) { f.format = 7; }).replace(104, 1, "\x0b"),
     "Unsupported LAS point format 11 in file: %s"},
    {"HeaderTooShortForItsVersion", las_bytes(survey(2, 2)).replace(25, 1, "\4"),
     "LAS header of 227 bytes is too short for version 1.4 in file: %s"},
    {"PointOffsetBeyondTheFile", las_patched(96, 1u << 30),
     "LAS point data offset 1073741824 lies outside the file after its 227-byte header: %s"},
    {"PointOffsetInsideTheHeader", las_patched(96, 100),
     "LAS point data offset 100 lies outside the file after its 227-byte header: %s"},
    {"RecordsShorterThanTheFormat", las_with([](LasFile &f) { f.format = 7; }).replace(105, 2, std::string("\x20\0", 2)),
     "LAS point records of 32 bytes are shorter than format 7 needs (36) in file: %s"},
    {"CountBeyondTheFile", las_with([](LasFile &f) { f.count = 3; }),
     "Premature end of file '%s': 3 LAS points of 36 bytes need 108 bytes after byte 439, 72 follow"},
    {"HugeCount", las_with([](LasFile &f) { f.count = 1ull << 40; }),
     "Premature end of file '%s': 1099511627776 LAS points of 36 bytes need 39582418599936 bytes after byte 439, "
     "72 follow"},
    {"Truncated", las_with([](LasFile &) {}, 1),
     "Premature end of file '%s': 2 LAS points of 36 bytes need 72 bytes after byte 439, 71 follow"},
};

class LasErrors : public Formats, public ::testing::WithParamInterface<BadCase> {};

TEST_P(LasErrors, FailWithTheirMessageAndLeaveTheSlotFree)
{
    const BadCase &c = GetParam();
    EXPECT_EQ(load("bad.las", c.bytes), 0);
    EXPECT_EQ(error, with_file(c.message));
    expect_empty_slot();
}

INSTANTIATE_TEST_SUITE_P(Cases, LasErrors, ::testing::ValuesIn(kLasErrors),
                         [](const auto &info) { return std::string(info.param.name); });

// Enough records for both cores, each reading its half by offsets, from a
// file and from memory. LAS colours are judged in runs of points: runs of
// 8-bit values before the first 16-bit one must still end up as the high
// bytes of a 16-bit file, that is black.
TEST_F(Formats, LargeBinaryFilesReadByBothCores)
{
    const uint32_t n = 70001, firstWide = 40000;
    // Loads the same bytes without a file. The format is told from the content, with a name that
    // has no extension to help. It unloads and clears first, as load_path() does.
    auto from_memory = [&](const std::string &bytes) {
        off_unload(&state, &m);
        m = rk_model{};
        int ok = off_load_format_memory(&state, &m, off_format_of_bytes(bytes.data(), bytes.size(), "x"), bytes.data(),
                                        bytes.size());
        error = ok ? "" : state.errorText;
        return ok;
    };
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "16-bit from point 40000" : "8-bit");
        LasFile f;
        for (uint32_t i = 0; i < n; i++) {
            uint16_t c = (uint16_t)(i % 251);
            // Puts the old value into the high byte, so the expected red after scaling down is
            // again i % 251.
            if (wide && i >= firstWide) c = (uint16_t)(c << 8 | 0x7f);
            f.points.push_back({(int32_t)i, -(int32_t)i, 7, 0, c, (uint16_t)(c / 2), 3});
        }
        std::string bytes = las_bytes(f);
        for (bool memory : {false, true}) {
            ASSERT_EQ(memory ? from_memory(bytes) : load("big.las", bytes), 1) << error;
            ASSERT_EQ(m.nv, n);
            int wrong = 0;
            for (uint32_t i = 0; i < n; i++) {
                // In a wide file the points before 40000 hold at most 250 in 16 bits, whose high
                // byte is 0, and the constant blue 3 becomes 0 as well. For green, c = 250 gives
                // 64127 / 2 = 32063, whose high byte is 125.
                int c = (int)(i % 251), r = wide ? (i >= firstWide ? c : 0) : c;
                int g = wide ? (i >= firstWide ? (c << 8 | 0x7f) / 2 >> 8 : 0) : c / 2, b = wide ? 0 : 3;
                const rk_vertex v = in_file(m, i);
                // Mismatches are counted and checked once, so a broken reader gives one failure
                // instead of thousands. i is unsigned, so it is made a double before it is
                // negated; otherwise it would wrap round.
                wrong += v.x != (float)(i * 0.001) || v.y != (float)(-(double)i * 0.001) || v.z != (float)(7 * 0.001) ||
                         v.r != r || v.g != g || v.b != b || v.nx != 0;
            }
            EXPECT_EQ(wrong, 0) << (memory ? "memory" : "file");
        }
    }
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        Bytes b;
        b.big = big;
        b.text(ply_header(big ? "binary_big_endian" : "binary_little_endian",
                          "element vertex " + std::to_string(n) +
                              "\nproperty float x\nproperty float y\nproperty float z\nproperty uchar red\n"
                              "property uchar green\nproperty uchar blue\n"));
        for (uint32_t i = 0; i < n; i++)
            b.put((float)i * 0.5f).put(-(float)i).put(1.25f).put((uint8_t)i).put((uint8_t)(i >> 8)).put((uint8_t)7);
        for (bool memory : {false, true}) {
            ASSERT_EQ(memory ? from_memory(b.s) : load("big.ply", b.s), 1) << error;
            ASSERT_EQ(m.nv, n);
            int wrong = 0;
            for (uint32_t i = 0; i < n; i++) {
                // Compared without turning back: this file lies near the origin, so its points are
                // kept as written.
                const rk_vertex &v = m.v[i];
                wrong += v.x != (float)i * 0.5f || v.y != -(float)i || v.z != 1.25f || v.r != (uint8_t)i ||
                         v.g != (uint8_t)(i >> 8) || v.b != 7;
            }
            EXPECT_EQ(wrong, 0) << (memory ? "memory" : "file");
        }
    }
}

// A coordinate that is not finite names its record, the first in the file
// whichever core met it: by the plain copy (little-endian floats) and by the
// general reading (big-endian).
TEST_F(Formats, BinaryNonFiniteCoordinateNamedFirstOfBothCores)
{
    // The records halve at about 35000, so 50000 lies in the second half and 20000 in the first.
    // With both faulty, the message must name 20000 even if the other half came upon its own fault
    // sooner.
    const uint32_t n = 70001;
    for (bool big : {false, true})
        for (const std::vector<uint32_t> &bad : {std::vector<uint32_t>{50000}, {20000, 50000}}) {
            SCOPED_TRACE(std::string(big ? "big-endian, " : "little-endian, ") + std::to_string(bad.size()));
            Bytes b;
            b.big = big;
            b.text(ply_header(big ? "binary_big_endian" : "binary_little_endian",
                              "element vertex " + std::to_string(n) +
                                  "\nproperty float x\nproperty float y\nproperty float z\n"));
            size_t data = b.s.size();
            for (uint32_t i = 0; i < n; i++)
                b.put((float)i).put(std::count(bad.begin(), bad.end(), i) ? NAN : 0.0f).put(1.0f);
            EXPECT_EQ(load("big.ply", b.s), 0);
            char message[160];
            // Three floats make 12 bytes a record, so vertex 50000 starts 600000 bytes after the
            // header.
            snprintf(message, sizeof message,
                     "Coordinate not finite in '%%s', while reading vertex %u of %u, byte %zu: nan", bad[0], n,
                     data + 12 * (size_t)bad[0]);
            EXPECT_EQ(error, with_file(message));
            expect_empty_slot();
        }
}

// ---- XYZ and PTS ----

struct TextCase {
    const char *name;
    const char *file;
    std::string text;
    uint32_t flags;
    std::vector<V> vertices;
};

// Intensities beyond 255 are spread from smallest to largest: (1500 - 1000) / 2000 * 255 = 63.75,
// so 64. PTS ones run from -2048 to 2047, which puts 0 at 2048 / 4095 * 255 = 127.5, so 128. Three
// further columns of unit length are normals in an XYZ file, while the PTS reader takes the same 0
// 0 1 as colours.
const TextCase kTextCases[] = {
    {"BlanksCommasSemicolons", "a.xyz", "1 2 3\n4,5,6\n7;8;9\n 10\t11  12\r\n13, 14 ,15", 0,
     {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, {13, 14, 15}}},
    {"CommentsNamesAndBlankLines", "a.XYZ", "# scan 3\n// exported\nX Y Z\n\n1 2 3\n  \n# end\n", 0, {{1, 2, 3}}},
    {"IntensityUpTo255AsItIs", "a.xyz", "0 0 0 0\n1 1 1 100\n2 2 2 255\n", MODEL_COLORS,
     {{0, 0, 0, 0, 0, 0}, {1, 1, 1, 100, 100, 100}, {2, 2, 2, 255, 255, 255}}},
    {"IntensitySpreadOverItsRange", "a.xyz", "0 0 0 1000\n1 1 1 1500\n2 2 2 3000\n", MODEL_COLORS,
     {{0, 0, 0, 0, 0, 0}, {1, 1, 1, 64, 64, 64}, {2, 2, 2, 255, 255, 255}}},
    {"ColoursOf255", "a.xyz", "1 2 3 255 128 0\n4 5 6 0 0 1\n", MODEL_COLORS, {{1, 2, 3, 255, 128, 0}, {4, 5, 6, 0, 0, 1}}},
    {"ColoursOfOne", "a.xyz", "1 2 3 1 0.5 0\n4 5 6 0.2 0.2 0.2\n", MODEL_COLORS,
     {{1, 2, 3, 255, 128, 0}, {4, 5, 6, 51, 51, 51}}},
    {"Normals", "a.xyz", "1 2 3 0 0 1\n4 5 6 0.6 0.8 0\n", MODEL_NORMALS,
     {{1, 2, 3, -1, -1, -1, 0, 0, 1}, {4, 5, 6, -1, -1, -1, 0.6f, 0.8f, 0}}},
    {"IntensityAndColours", "a.xyz", "1 2 3 77 10 20 30\n", MODEL_COLORS, {{1, 2, 3, 10, 20, 30}}},
    {"ColoursThenNormals", "a.xyz", "1 2 3 10 20 30 0 1 0\n", MODEL_COLORS | MODEL_NORMALS,
     {{1, 2, 3, 10, 20, 30, 0, 1, 0}}},
    {"NormalsThenColours", "a.xyz", "1 2 3 0 1 0 10 20 30 99\n", MODEL_COLORS | MODEL_NORMALS,
     {{1, 2, 3, 10, 20, 30, 0, 1, 0}}},
    {"LongerLinesKeepTheFirstColumns", "a.xyz", "1 2 3\n4 5 6 7 8\n", 0, {{1, 2, 3}, {4, 5, 6}}},
    {"PtsCountAndLeicaIntensity", "a.pts", "3\n1 2 3 -2048\n4 5 6 0\n7 8 9 2047\n", MODEL_COLORS,
     {{1, 2, 3, 0, 0, 0}, {4, 5, 6, 128, 128, 128}, {7, 8, 9, 255, 255, 255}}},
    {"PtsScansAndColours", "a.PTS", "1\n1 2 3 -5 10 20 30\n2\n4 5 6 -5 40 50 60\n7 8 9 -5 70 80 90\n", MODEL_COLORS,
     {{1, 2, 3, 10, 20, 30}, {4, 5, 6, 40, 50, 60}, {7, 8, 9, 70, 80, 90}}},
    {"PtsSixColumnsAreColours", "a.pts", "1\n1 2 3 0 0 1\n", MODEL_COLORS, {{1, 2, 3, 0, 0, 1}}},
};

void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }

class TextLoads : public Formats, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TextLoads, HoldWhatTheFileSays)
{
    const TextCase &c = GetParam();
    ASSERT_EQ(load(c.file, c.text), 1) << error;
    expect_model(m, c.flags, c.vertices, {});
}

INSTANTIATE_TEST_SUITE_P(Cases, TextLoads, ::testing::ValuesIn(kTextCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Formats, TextSurveyCoordinatesShiftInDouble)
{
    ASSERT_EQ(load("s.xyz", "500123.456 4100456.789 201.5\n500124 4100457 202\n"), 1) << error;
    // Near 4100456 neighbouring floats are 0.25 apart, so a fraction like .789 survives just
    // because the shift is taken off in double.
    expect_model(m, 0, {{local(500123.456, 500000), local(4100456.789, 4100000), 201.5f}, {124, 457, 202}}, {});
}

const BadCase kTextErrors[] = {
    {"ShortLine", "1 2 3\n4 5\n", "Premature end of line in '%s', while reading point 1, line 2"},
    {"ShortAgainstTheFirstLine", "1 2 3 4\n4 5 6\n", "Premature end of line in '%s', while reading point 1, line 2"},
    {"WordAfterThePoints", "1 2 3\nend\n", "Premature end of line in '%s', while reading point 1, line 2"},
    {"NumberGluedToAWord", "1 2 3\n4 5 6abc\n", "Premature end of line in '%s', while reading point 1, line 2"},
    {"ColourGluedToAWord", "1 2 3 4 5 6\n# c\n1 2 3 4 5 6x\n", "Premature end of line in '%s', while reading point 1, line 3"},
    {"ShortOfColours", "1 2 3 4 5 6\n1 2 3 4 5\n", "Premature end of line in '%s', while reading point 1, line 2"},
    {"NoPoints", "# nothing\n", "No points in file: %s"},
    {"Empty", "", "No points in file: %s"},
    // Coordinates that cannot be stored: the first point, later ones by
    // either path, and one of a survey whose shift the load then forgets.
    {"NanFirstPoint", "x y z\nnan 2 3\n4 5 6\n", "Coordinate not finite in '%s', while reading point 0, line 2: nan"},
    {"InfinityLater", "1 2 3\n4 -Inf 6\n", "Coordinate not finite in '%s', while reading point 1, line 2: -Inf"},
    {"BeyondFloatAmongColours", "1 2 3 4 5 6\n# c\n1,2,3.5e38,4,5,6\n",
     "Value out of range for float in '%s', while reading point 1, line 3: 3.5e38"},
    {"NanInSurvey", "500000 4100000 10\n500001;4100001;NaN\n",
     "Coordinate not finite in '%s', while reading point 1, line 2: NaN"},
};

class TextErrors : public Formats, public ::testing::WithParamInterface<BadCase> {};

TEST_P(TextErrors, FailWithTheirMessageAndLeaveTheSlotFree)
{
    const BadCase &c = GetParam();
    EXPECT_EQ(load("bad.xyz", c.bytes), 0);
    EXPECT_EQ(error, with_file(c.message));
    expect_empty_slot();
}

INSTANTIATE_TEST_SUITE_P(Cases, TextErrors, ::testing::ValuesIn(kTextErrors),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the reader by content ----

const std::string kTriangleOff = "OFF\n3 1\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n";

// A file's bytes and what loading them gives: counts, or the message.
struct ReaderCase {
    // An empty message means that the file must load. The counts are then those of the model.
    const char *file;
    std::string bytes;
    uint32_t nv, nf;
    const char *error;
};

TEST_F(Formats, ReaderChosenByContentThenByName)
{
    // The .txt file matches no known content or extension and goes to the OFF reader, whose
    // complaint is expected. The extension of scan.Pts is matched regardless of case. In the last
    // case the blank after 'ply' is still enough to choose the PLY reader, which then refuses it.
    const ReaderCase cases[] = {
        {"cave.off", kTinyAscii, 3, 1, ""},            // PLY whatever the name
        {"cave.xyz", kTriangleOff, 3, 1, ""},          // OFF whatever the name
        {"scan.dat", las_bytes(survey(2, 2)), 2, 0, ""},
        {"scan.Pts", "1 2 3\n", 1, 0, ""},
        {"scan.txt", "1 2 3\n", 0, 0, "Wrong (C)OFF header in file: %s"},
        {"ply.off", "ply \nformat ascii 1.0\n", 0, 0, "Wrong PLY header in file: %s: its first line must be exactly 'ply', not 'ply '"},
    };
    for (const ReaderCase &c : cases) {
        SCOPED_TRACE(c.file);
        state.shift = rk_shift{};
        // !*c.error is true for an empty message, so this asks for 1 exactly where no error is
        // expected.
        EXPECT_EQ(load(c.file, c.bytes), !*c.error) << error;
        EXPECT_EQ(error, with_file(c.error));
        if (!*c.error) {
            EXPECT_EQ(m.nv, c.nv);
            EXPECT_EQ(m.nf, c.nf);
        }
    }
}

// A pipe cannot be read twice: the bytes that tell its format are read once
// and handed to the reader. Each file comes through a named pipe, written by
// a thread, including a short one and an empty one.
TEST_F(Formats, PipesOfEveryFormatLoad)
{
    signal(SIGPIPE, SIG_IGN);  // a reader that gives up early must not end the test
    const ReaderCase cases[] = {
        {"a.ply", kTinyAscii, 3, 1, ""},
        {"b.ply", tiny_binary(true), 3, 1, ""},
        {"s.dat", las_bytes(survey(3, 5)), 2, 0, ""},
        {"c.off", kTriangleOff, 3, 1, ""},
        {"p.xyz", "1 2 3\n4 5 6\n", 2, 0, ""},
        {"short.xyz", "1 2 3", 1, 0, ""},
        {"empty.off", "", 0, 0, "No header in file: %s"},
    };
    for (const ReaderCase &c : cases) {
        SCOPED_TRACE(c.file);
        state.shift = rk_shift{};
        // Set by hand, because the file is not written by load() and the expected message needs
        // its path.
        path = dir.path(c.file);
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        std::thread writer([&] {
            // Opening a named pipe for writing waits until somebody opens it for reading, so this
            // has to happen in a thread of its own beside the load.
            int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            for (size_t at = 0; fd >= 0 && at < c.bytes.size();) {
                // A few bytes at a time, as a slow producer sends them.
                ssize_t n = write(fd, c.bytes.data() + at, std::min<size_t>(3, c.bytes.size() - at));
                if (n <= 0) break;
                at += (size_t)n;
            }
            if (fd >= 0) close(fd);
        });
        int ok = load_path(path);
        // The thread uses the path and the case by reference, so it must be finished before either
        // changes.
        writer.join();
        EXPECT_EQ(ok, !*c.error) << error;
        EXPECT_EQ(error, with_file(c.error));
        // These hold for the failing case too: a failed load has to leave both counts at zero.
        EXPECT_EQ(m.nv, c.nv);
        EXPECT_EQ(m.nf, c.nf);
        unlink(path.c_str());
    }
}

TEST_F(Formats, ModelCommandsLoadEveryFormat)
{
    std::string ply = dir.write("tiny.ply", tiny_binary(true)), las = dir.write("s.las", las_bytes(survey(4, 7)));
    std::string bad = dir.write("bad.ply", truncated_face());
    CommandHarness h;
    h.run("model 0 load " + ply);
    // The failed load comes between two good ones, and the next command uses the same slot: a
    // failure must neither occupy it nor be counted.
    h.run("model 1 load " + bad);
    h.run("model 1 load " + las);
    EXPECT_EQ(h.out.rfind("Cannot load model '" + bad + "'\r\nPremature end of file '" + bad + "'", 0), 0u) << h.out;
    ASSERT_EQ(state.modelsLoaded, 2u);
    EXPECT_EQ(state.models[0].nf, 1u);
    EXPECT_EQ(state.models[1].nv, 2u);
    // The first model, near the origin, fixes no shift; the survey scan keeps
    // an origin of its own and is z-up.
    EXPECT_FALSE(state.shift.active);
    EXPECT_TRUE(orkal_model_shifted(&state.models[1]));
    EXPECT_TRUE(state.models[1].frame.upZ);
}

// ---- saving PLY ----

TEST_F(Formats, SavedPlyIsWhatOffSavingKeeps)
{
    // Five vertices, the second deleted: one of three triangles survives.
    std::string text = "NCOFF\n5 3\n0.5 1 2 10 20 30 0 0 1\n9 9 9 1 1 1 1 0 0\n-1 0.25 3 40 50 60 0 1 0\n"
                       "2 2 2 70 80 90 0.6 0.8 0\n4 4 4 0 0 0 1 0 0\n3 0 1 2\n3 0 2 3\n3 3 4 1\n";
    for (const char *head : {"NCOFF", "OFF"}) {
        SCOPED_TRACE(head);
        std::string t = text;
        if (!strcmp(head, "OFF")) {
            t = "OFF\n5 3\n0.5 1 2\n9 9 9\n-1 0.25 3\n2 2 2\n4 4 4\n3 0 1 2\n3 0 2 3\n3 3 4 1\n";
        }
        ASSERT_EQ(load("m.off", t), 1) << error;
        // Two of the triangles use vertex 1 and go with it. The one left, (0, 2, 3), has to be
        // renumbered to the four remaining vertices.
        rk_bit_set(m.dv, 1);
        // The extension picks the writer, whatever its case; the next lines but one check this by
        // the file's first bytes.
        std::string asOff = dir.path("saved.off"), asPly = dir.path("saved.PLY");
        ASSERT_EQ(off_save(&state, &m, asOff.c_str()), 1) << state.errorText;
        ASSERT_EQ(off_save(&state, &m, asPly.c_str()), 1) << state.errorText;
        EXPECT_EQ(read_file(asPly).rfind("ply\nformat binary_little_endian 1.0\n", 0), 0u);
        ASSERT_EQ(load_path(asOff), 1) << error;
        // Copying and clearing hands the arrays over to fromOff. Without the clearing, the next
        // load would free them while they are still to be compared.
        rk_model fromOff = m;
        m = rk_model{};
        ASSERT_EQ(load_path(asPly), 1) << error;
        EXPECT_EQ(m.flags, fromOff.flags);
        ASSERT_EQ(m.nv, 4u);
        ASSERT_EQ(m.nf, 1u);
        // The whole vertex is compared bytewise: both formats must bring back position, normal and
        // colour without any rounding of their own.
        for (uint32_t i = 0; i < m.nv; i++) EXPECT_EQ(memcmp(&m.v[i], &fromOff.v[i], sizeof(rk_vertex)), 0) << i;
        EXPECT_EQ(memcmp(m.t, fromOff.t, sizeof(rk_triangle)), 0);
        off_unload(&state, &fromOff);
    }
}

TEST_F(Formats, SavedPlyKeepsSurveyCoordinatesInDouble)
{
    ASSERT_EQ(load("s.xyz", "500123.456 4100456.789 201.5 10 20 30\n500124.001 4100457 202 1 2 3\n"), 1) << error;
    std::string saved = dir.path("s.ply");
    ASSERT_EQ(off_save(&state, &m, saved.c_str()), 1) << state.errorText;
    std::string bytes = read_file(saved);
    // 11 is the length of "end_header\n", so the data begins here, with the first vertex's x as a
    // double.
    size_t data = bytes.find("end_header\n") + 11;
    EXPECT_NE(bytes.find("property double x\n"), std::string::npos);
    double x;
    memcpy(&x, &bytes[data], 8);
    // The saved value is the stored float plus the origin, not the decimal number of the first
    // file, whose last digits went when it was loaded.
    EXPECT_EQ(x, (double)in_file(m, 0).x + 500000);
    rk_vertex before[2] = {m.v[0], m.v[1]};
    ASSERT_EQ(load_path(saved), 1) << error;
    EXPECT_EQ(memcmp(before, m.v, sizeof before), 0);
}

// Another program reads what saving writes, and writes PLY that loads as
// the OFF it came from. Headless, with -SILENT.
TEST_F(Formats, CloudCompareReadsAndWritesOurPly)
{
    if (system("command -v CloudCompare >/dev/null 2>&1") != 0) GTEST_SKIP() << "CloudCompare is not installed";
    // Its OFF reader takes neither colours nor a counts line without the edge count.
    std::string off = "OFF\n4 2 0\n0 0 0\n1 0 0\n1 1 0.25\n0 1 0.5\n3 0 1 2\n3 0 2 3\n";
    std::string src = dir.write("in.off", off);
    ASSERT_EQ(load_path(src), 1) << error;
    // Takes over the loaded model as the reference for the checks below; it is also what gets
    // saved at the end, and is unloaded there.
    rk_model original = m;
    m = rk_model{};
    for (const char *enc : {"BINARY_BE", "BINARY_LE", "ASCII"}) {
        SCOPED_TRACE(enc);
        TempDir out;
        std::string in = out.write("in.off", off);
        // The offscreen setting lets the Qt program run without a display.
        RunResult r = run_program({"/usr/bin/env", "QT_QPA_PLATFORM=offscreen", "CloudCompare", "-SILENT", "-AUTO_SAVE", "OFF",
                                   "-O", in, "-M_EXPORT_FMT", "PLY", "-PLY_EXPORT_FMT", enc,
                                   "-SAVE_MESHES", "FILE", out.path("cc.ply")},
                                  out.dir, 120);
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        ASSERT_EQ(load_path(out.path("cc.ply")), 1) << error;
        ASSERT_EQ(m.nv, original.nv);
        ASSERT_EQ(m.nf, original.nf);
        for (uint32_t i = 0; i < m.nv; i++) {
            EXPECT_EQ(m.v[i].x, original.v[i].x);
            EXPECT_EQ(m.v[i].y, original.v[i].y);
            EXPECT_EQ(m.v[i].z, original.v[i].z);
        }
        EXPECT_EQ(memcmp(m.t, original.t, sizeof(rk_triangle) * m.nf), 0);
    }
    // Ours, opened by it and written back as ASCII PLY.
    TempDir out;
    std::string ours = out.path("ours.ply");
    // The other direction: a file from our own writer has to be accepted and come back with the
    // same counts.
    ASSERT_EQ(off_save(&state, &original, ours.c_str()), 1);
    RunResult r = run_program({"/usr/bin/env", "QT_QPA_PLATFORM=offscreen", "CloudCompare", "-SILENT", "-AUTO_SAVE", "OFF",
                               "-O", ours, "-M_EXPORT_FMT", "PLY", "-PLY_EXPORT_FMT", "ASCII", "-SAVE_MESHES", "FILE",
                               out.path("back.ply")},
                              out.dir, 120);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    ASSERT_EQ(load_path(out.path("back.ply")), 1) << error;
    EXPECT_EQ(m.nv, original.nv);
    EXPECT_EQ(m.nf, original.nf);
    off_unload(&state, &original);
}

}  // namespace

namespace {

// ---- the cave generator's formats ----

// Every format the generator writes loads as the OFF file of the same cave:
// the same points (LAS to its millimetres, binary PLY to the float the OFF
// text rounds), colours and triangles.
TEST_F(Formats, CavegenFormatsLoadAsTheOffCave)
{
    auto generate = [&](int format, bool survey, const char *name, bool zup = false) {
        cavegen_opts o;
        // The fixed seed and size make the generator produce the same cave each time, so vertex i
        // of one format can be compared with vertex i of another.
        o.seed = 5, o.vertices = 4000, o.mesh = true, o.colors = true, o.format = format, o.survey = survey;
        o.zup = zup;
        std::string p = dir.path(name);
        FILE *f = fopen(p.c_str(), "wb");
        EXPECT_TRUE(cavegen_write(o, f));
        fclose(f);
        return p;
    };
    ASSERT_EQ(load_path(generate(CAVEGEN_OFF, false, "cave.off")), 1) << error;
    // Kept as the reference for the formats below, and cleared from m so that the next load does
    // not free it.
    rk_model off = m;
    m = rk_model{};
    struct Case {
        int format;
        bool survey;
        const char *name;
        // Zero where the text holds the same digits as the OFF file. For LAS a coordinate is
        // rounded to a multiple of 0.001, so it is off by up to 0.0005, and 6e-4 leaves a little
        // for the float.
        float tolerance;
        bool faces;
        bool zup = false;  // a z-up PLY, which survey coordinates tell
    } cases[] = {{CAVEGEN_PLY_BINARY, false, "cave.ply", 1e-5f, true},
                 {CAVEGEN_PLY_ASCII, false, "cave_ascii.ply", 0, true},
                 {CAVEGEN_XYZ, false, "cave.xyz", 0, false},
                 {CAVEGEN_LAS, false, "cave.las", 6e-4f, false},
                 {CAVEGEN_PLY_BINARY, true, "survey.ply", 1e-3f, true},
                 {CAVEGEN_LAS, true, "survey.las", 1e-3f, false},
                 {CAVEGEN_PLY_BINARY, false, "cave-zup.ply", 1e-5f, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        state.shift = rk_shift{};
        // The shift is reset for each file, and the default is set after that, since the reset
        // would wipe it out.
        state.shift.upDefault = c.zup ? 'z' : 0;  // a z-up PLY near the origin is asked for as such
        ASSERT_EQ(load_path(generate(c.format, c.survey, c.name, c.zup)), 1) << error;
        EXPECT_EQ(orkal_model_shifted(&m), c.survey);
        // LAS and XYZ are written z-up and turned back into the scene; the
        // survey offset lies east and north either way.
        bool zup = c.zup || c.format == CAVEGEN_LAS || c.format == CAVEGEN_XYZ || (c.survey && c.format == CAVEGEN_PLY_BINARY);
        EXPECT_EQ((bool)m.frame.upZ, zup);
        double origin[3];
        orkal_model_origin(&m, origin);
        double east = c.survey ? CAVEGEN_EAST : 0, north = c.survey ? CAVEGEN_NORTH : 0;
        // How far the loaded points should lie from the reference: the survey offset less the
        // origin already taken off. In a z-up file turned into the scene, north is x and east is
        // z, so the two offsets change places. Without a survey and with a zero origin the result
        // is 0.
        double dx = (zup ? north : east) - origin[0], dy = -origin[1], dz = (zup ? east : north) - origin[2];
        ASSERT_EQ(m.nv, off.nv);
        EXPECT_EQ(m.nf, c.faces ? off.nf : 0u);
        EXPECT_EQ(m.flags & MODEL_COLORS, (uint32_t)MODEL_COLORS);
        // The counts keep a format that is wrong throughout to one failure each.
        int far = 0, colours = 0;
        for (uint32_t i = 0; i < m.nv; i++) {
            const rk_vertex &a = m.v[i], &b = off.v[i];
            far += std::fabs(a.x - dx - b.x) > c.tolerance || std::fabs(a.y - dy - b.y) > c.tolerance ||
                   std::fabs(a.z - dz - b.z) > c.tolerance;
            colours += a.r != b.r || a.g != b.g || a.b != b.b;
        }
        EXPECT_EQ(far, 0);
        EXPECT_EQ(colours, 0);
        if (c.faces) {
            EXPECT_EQ(memcmp(m.t, off.t, sizeof(rk_triangle) * m.nf), 0);
        }
    }
    // The state outlives this test, so the asked-for direction is put back.
    state.shift.upDefault = 0;
    off_unload(&state, &off);
}

}  // namespace

namespace {

// Large enough for both halves of a block to be parsed at once: the faulty
// line is named alike in either half, comments or not.
TEST_F(Formats, TextFaultsAreNamedInEitherHalf)
{
    const struct {
        const char *line, *what, *number;
    } faults[] = {{"1 2", "Premature end of line", ""}, {"1 inf 2", "Coordinate not finite", ": inf"},
                  {"1 2 -4e38", "Value out of range for float", ": -4e38"}};
    // Both faulty lines are tried with each fault, one early and one late among about 20000, so
    // each half of a block meets them.
    for (const auto &fault : faults)
        for (int bad : {3000, 17000}) {
            std::string text = "x y z\n";
            for (int i = 0; i < 20000; i++) text += i % 7 ? std::to_string(i) + " 2.5 -3\n" : "# comment\n";
            ASSERT_EQ(load("big.xyz", text), 1) << error;
            // The comments are at i = 0, 7, 14 and so on, 20000 / 7 + 1 = 2858 of them, which
            // leaves 17142 points. The sound text is loaded first, so a failure below is due to
            // the inserted line.
            EXPECT_EQ(m.nv, 20000u - 20000u / 7 - 1);
            size_t at = 0;
            // Steps over the column names and bad - 1 further lines, so the inserted one is line
            // bad + 1 of the file.
            for (int i = 0; i < bad; i++) at = text.find('\n', at) + 1;
            text.insert(at, std::string(fault.line) + "\n");
            int points = 0;
            for (int i = 0; i < bad - 1; i++) points += i % 7 != 0;
            EXPECT_EQ(load("big.xyz", text), 0);
            EXPECT_EQ(error, with_file(std::string(fault.what) + " in '%s', while reading point " +
                                       std::to_string(points) + ", line " + std::to_string(bad + 1) + fault.number));
            expect_empty_slot();
        }
}

// The common column layouts have a path of their own for the lines it can
// take, and every other line goes the general way: the same points written
// in forms of either kind, alone or mixed with comments in between, load
// bit for bit alike in both halves of a block, near the origin or shifted.
TEST_F(Formats, TextLinesLoadAlikeInEveryForm)
{
    struct Layout {
        const char *name;
        bool intensity, rgb;
    };
    const Layout layouts[] = {{"x y z", false, false}, {"x y z i", true, false}, {"x y z r g b", false, true},
                              {"x y z i r g b", true, true}};
    // Compares bytes up to the colours and then the colours one by one, so whatever follows them
    // in a vertex does not matter.
    auto same = [](const rk_vertex &a, const rk_vertex &b) {
        return !memcmp(&a, &b, offsetof(rk_vertex, r)) && a.r == b.r && a.g == b.g && a.b == b.b;
    };
    for (const Layout &l : layouts)
        for (bool survey : {false, true}) {
            SCOPED_TRACE(std::string(l.name) + (survey ? ", shifted" : ""));
            uint32_t seed = 7;
            // A small generator with a fixed seed, so that a failure can be repeated. The lowest 8
            // bits are dropped, being the least random in a generator of this kind.
            auto next = [&seed](uint32_t n) { return ((seed = seed * 1664525u + 1013904223u) >> 8) % n; };
            // plain: the fast path's forms; g: other forms of the same
            // numbers (a tab, an exponent, and colours with decimals or
            // leading zeros, which the fast path leaves to the general one);
            // general: g after a '+', so that no line takes the fast path;
            // mixed: either line by line, with other separators, extra
            // columns and comments in between.
            std::string plain, general, mixed;
            std::vector<int> colours;
            const int n = 30000;
            char x[64], y[32], z[32];
            for (int k = 0; k < n; k++) {
                snprintf(x, sizeof x, "%.6f", next(2000000) / 1e4 + (survey ? 500000 : 0));
                snprintf(y, sizeof y, "%.3f", next(2000000) / 1e3 - 1000.0);
                snprintf(z, sizeof z, "%d.%d", (int)next(300), (int)next(10));
                int i = (int)next(4000), c[3];
                // The first 1000 lines keep to whole numbers up to 255, so the colours are
                // recognised as such. Later ones go up to 999 and must be held at 255.
                for (int &v : c) v = (int)next(k < 1000 ? 256 : 1000);  // whole 0..255 where the columns are decided
                colours.insert(colours.end(), c, c + 3);
                std::string p = std::string(x) + " " + y + " " + z, g = std::string(x) + "\t" + y + " " + z;
                if (l.intensity) {
                    (p += ' ') += std::to_string(i);
                    ((g += ' ') += std::to_string(i)) += "e0";
                }
                if (l.rgb)
                    for (int v : c) {
                        (p += ' ') += std::to_string(v);
                        // A fraction rounds to the same whole number: 12.6 is 13.
                        bool fraction = k >= 1000 && v > 0 && k % 4 == 1;
                        if (k % 2)
                            ((g += ' ') += std::to_string(v - fraction)) += fraction ? ".6" : ".0";
                        else
                            (g += " 00") += std::to_string(v);
                    }
                plain += p + "\n", general += "+" + g + "\n";
                // The lines take turns by k: the plain form, the other form with CR LF, and one
                // with a leading blank, commas and extra columns after a semicolon.
                if (k % 3 == 0)
                    mixed += p + "\n";
                else if (k % 3 == 1)
                    mixed += g + "\r\n";
                else {
                    std::replace(p.begin(), p.end(), ' ', ',');
                    mixed += " " + p + ";17 5\n";
                }
                if (k % 97 == 5) mixed += k % 2 ? "# between\n\n" : "  // between\n";
            }
            ASSERT_EQ(load("plain.xyz", plain), 1) << error;
            ASSERT_EQ(m.nv, (uint32_t)n);
            // A copy, since the next load frees the model's own vertices. The plain form serves as
            // the reference for the other two.
            std::vector<rk_vertex> want(m.v, m.v + n);
            for (int k = 0; k < n && l.rgb; k += 997) {
                // Agreement between the forms would not show a fault they share, so a sample is
                // also checked against the numbers written.
                EXPECT_EQ(want[k].r, std::min(colours[3 * k], 255)) << k;
                EXPECT_EQ(want[k].b, std::min(colours[3 * k + 2], 255)) << k;
            }
            uint32_t flags = m.flags;
            for (const std::string *text : {&general, &mixed}) {
                ASSERT_EQ(load(text == &general ? "general.xyz" : "mixed.xyz", *text), 1) << error;
                ASSERT_EQ(m.nv, (uint32_t)n);
                EXPECT_EQ(m.flags, flags);
                int wrong = 0;
                for (int k = 0; k < n; k++) wrong += !same(m.v[k], want[k]);
                EXPECT_EQ(wrong, 0) << (text == &general ? "general" : "mixed");
            }
        }
}

}  // namespace

namespace {

TEST_F(Formats, AsciiPlyFaultsAreNamedInEitherHalf)
{
    const struct {
        const char *line, *what, *number;
    } faults[] = {{"1 2", "Premature end of line", ""}, {"1 2 1e39", "Value out of range for float", ": 1e39"},
                  {"nan 2 3", "Coordinate not finite", ": nan"}};
    for (const auto &fault : faults)
        for (int bad : {3000, 17000}) {
            std::string text = ply_header("ascii", "element vertex 20000\nproperty float x\nproperty float y\n"
                                                   "property float z\n");
            // One line per vertex and no comments, as a PLY file has to give exactly the announced
            // number.
            for (int i = 0; i < 20000; i++) text += std::to_string(i) + " 2.5 -3\n";
            ASSERT_EQ(load("big.ply", text), 1) << error;
            EXPECT_EQ(m.v[19999].x, 19999.0f);
            size_t at = text.find("end_header\n") + 11;
            // Moves from the first data line to that of vertex bad. The line is replaced, not
            // inserted, so the count in the header still holds. Seven header lines come before the
            // data, so vertex bad is on line bad + 8.
            for (int i = 0; i < bad; i++) at = text.find('\n', at) + 1;
            text.replace(at, text.find('\n', at) - at, fault.line);
            EXPECT_EQ(load("big.ply", text), 0);
            EXPECT_EQ(error, with_file(std::string(fault.what) + " in '%s', while reading vertex " +
                                       std::to_string(bad) + " of 20000, line " + std::to_string(bad + 8) +
                                       fault.number));
            expect_empty_slot();
        }
}

// ASCII PLY's common vertex layouts (x y z, normals or not, 8-bit colours)
// have a path of their own: the same vertices written in its forms, in
// forms it leaves to the general reading, and under a header that sends
// every line the general way, load bit for bit alike in both halves of a
// block, near the origin or shifted.
TEST_F(Formats, AsciiPlyVerticesLoadAlikeInEveryForm)
{
    for (bool normals : {false, true})
        for (bool survey : {false, true}) {
            SCOPED_TRACE(std::string(normals ? "normals" : "colours") + (survey ? ", shifted" : ""));
            uint32_t seed = 11;
            // The same kind of generator as in the test above, again started from a fixed seed for
            // each combination.
            auto next = [&seed](uint32_t n) { return ((seed = seed * 1664525u + 1013904223u) >> 8) % n; };
            const int n = 30000;
            std::string plain, other, general;
            char line[160];
            for (int k = 0; k < n; k++) {
                double x = next(2000000) / 1e4 + (survey ? 500000 : 0), y = next(2000000) / 1e3 - 1000.0;
                int z = (int)next(3000), c[3];
                for (int &v : c)
                    v = (int)next(256);
                std::string nrm = normals ? " 0 0.6 -0.8" : "";
                snprintf(line, sizeof line, "%.6f %.3f %d.%d%s %d %d %d", x, y, z / 10, z % 10, nrm.c_str(),
                         c[0], c[1], c[2]);
                plain += std::string(line) + "\n";
                // The fourth colour value goes with an extra property in this text's header. That
                // takes the file out of the common layouts, while the alpha itself must not change
                // the vertices.
                general += std::string(line) + " 255\n"; // alpha
                // Forms the general reading takes: a whole number written
                // with decimals, leading zeros, a word after the last
                // property, CR LF, tabs.
                switch (k % 4) {
                case 0:
                    snprintf(line, sizeof line, "%.6f\t%.3f %d.%d%s %d.0 %d %d\r", x, y, z / 10, z % 10,
                             nrm.c_str(), c[0], c[1], c[2]);
                    break;
                case 1:
                    snprintf(line, sizeof line, "%.6f %.3f %d.%d%s %d %04d %d", x, y, z / 10, z % 10,
                             nrm.c_str(), c[0], c[1], c[2]);
                    break;
                case 2:
                    snprintf(line, sizeof line, "%.6f %.3f %d.%d%s %d %d %d x", x, y, z / 10, z % 10,
                             nrm.c_str(), c[0], c[1], c[2]);
                    break;
                default:
                    snprintf(line, sizeof line, "%.6f %.3f %d.%d%s %d %d %d.000", x, y, z / 10, z % 10,
                             nrm.c_str(), c[0], c[1], c[2]);
                    break;
                }
                other += std::string(line) + "\n";
            }
            // x and y are doubles for the survey coordinates, z a float: the common layout has to
            // cope with both types in one line.
            std::string props = std::string("element vertex ") + std::to_string(n) +
                                "\nproperty double x\nproperty double y\n"
                                "property float z\n" +
                                (normals ? "property float nx\nproperty float ny\nproperty float nz\n" : "") +
                                "property uchar red\nproperty uchar green\nproperty uchar blue\n";
            ASSERT_EQ(load("plain.ply", ply_header("ascii", props) + plain), 1) << error;
            ASSERT_EQ(m.nv, (uint32_t)n);
            // The plain text's vertices are the reference, copied before the next load releases
            // them.
            std::vector<rk_vertex> want(m.v, m.v + n);
            const uint32_t flags = m.flags;
            EXPECT_EQ(flags & MODEL_NORMALS, normals ? MODEL_NORMALS : 0u);
            for (const auto &[name, text] :
                 {std::pair<const char *, std::string>{"other", ply_header("ascii", props) + other},
                  {"general", ply_header("ascii", props + "property uchar alpha\n") + general}}) {
                // Cleared before each load, so that the shift is worked out afresh from each form
                // of the text and has to come out the same.
                state.shift = rk_shift{};
                ASSERT_EQ(load(std::string(name) + ".ply", text), 1) << name << ": " << error;
                ASSERT_EQ(m.nv, (uint32_t)n);
                EXPECT_EQ(m.flags, flags);
                int wrong = 0;
                for (int k = 0; k < n; k++)
                    wrong += memcmp(&m.v[k], &want[k], sizeof(rk_vertex)) != 0;
                EXPECT_EQ(wrong, 0) << name;
            }
            // The next combination starts without a shift, whether or not this one was a survey.
            state.shift = rk_shift{};
        }
}

} // namespace
