// Loading PLY, LAS and XYZ/PTS files and saving PLY: hand-built fixtures in
// each encoding (written here byte by byte, not by the program's writer),
// their quirks, every kind of bad input, the choice of reader by content,
// and saved PLY files read back by the program and by another program.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/orkal.h"
#include "model/offloader.h"
#include "model/offloader_formats.h"
#include "support.h"

namespace {

// ---- building fixtures ----

// Values appended in either byte order.
struct Bytes {
    std::string s;
    bool big = false;
    template <class T> Bytes &put(T v)
    {
        char b[sizeof v];
        memcpy(b, &v, sizeof v);
        if (big) std::reverse(b, b + sizeof v);
        s.append(b, sizeof v);
        return *this;
    }
    Bytes &text(const std::string &t)
    {
        s += t;
        return *this;
    }
};

std::string ply_header(const char *format, const std::string &body)
{
    return std::string("ply\nformat ") + format + " 1.0\n" + body + "end_header\n";
}

const char kColouredVertex[] =
    "element vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
    "property uchar red\nproperty uchar green\nproperty uchar blue\n";
const char kTriangleFace[] = "element face 1\nproperty list uchar int vertex_indices\n";

// The three coloured vertices and one triangle, in binary.
std::string tiny_binary(bool big)
{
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
        off_unload(&state, &m);
        m = rk_model{};
        name = p;
        m.filename = const_cast<char *>(name.c_str());
        int ok = off_load(&state, &m);
        error = ok ? "" : state.errorText;
        return ok;
    }
    std::string with_file(const std::string &format) const
    {
        std::string s = format;
        size_t at = s.find("%s");
        if (at != std::string::npos) s.replace(at, 2, path);
        return s;
    }
    void expect_empty_slot()
    {
        EXPECT_EQ(m.v, nullptr);
        EXPECT_EQ(m.t, nullptr);
        EXPECT_EQ(m.mv, nullptr);
        EXPECT_EQ(m.dv, nullptr);
        EXPECT_EQ(m.flags & MODEL_LOADED, 0u);
        EXPECT_FALSE(state.shift.active) << "a failed load fixed the shift";
    }
    void TearDown() override
    {
        off_unload(&state, &m);
        StateTest::TearDown();
    }
    TempDir dir;
    std::string path, name, error;
    rk_model m = {};
};

// What a loaded model must hold; colour -1 and NaN normals are not checked.
struct V {
    float x, y, z;
    int r = -1, g = -1, b = -1;
    float nx = NAN, ny = NAN, nz = NAN;
};
using Tri = std::array<uint32_t, 3>;

void expect_model(const rk_model &m, uint32_t flags, const std::vector<V> &vs, const std::vector<Tri> &ts)
{
    EXPECT_EQ(m.flags, MODEL_LOADED | flags);
    ASSERT_EQ(m.nv, vs.size());
    for (size_t i = 0; i < vs.size(); i++) {
        const V &e = vs[i];
        const rk_vertex &v = m.v[i];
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
    for (size_t j = 0; j < rk_bitset_bytes(m.nv); j++) EXPECT_EQ(m.mv[j] | m.dv[j], 0) << j;
}

const std::vector<V> kTinyVertices = {{0, 0, 0, 255, 0, 0}, {1, 0, 0, 0, 255, 0}, {0, 1, -2.5f, 0, 0, 255}};

// ---- PLY ----

TEST_F(Formats, PlyEncodingsGiveOneModel)
{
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
    b.put<uint8_t>('\n').put(1.5).put(2.25f).put<int16_t>(-3).put<uint8_t>(10).put<int8_t>(-1).put<uint8_t>(20);
    b.put<uint32_t>(7).put<uint8_t>(30).put<int32_t>(-9).put<uint16_t>(5);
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
    b.put<uint8_t>(2).put(1.0f).put(2.0f).put<int32_t>(1);
    b.put<uint8_t>(0).put<int32_t>(2);
    for (double v : {0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0, 1.0, 0.0, 0.0, 1.0, 0.0}) b.put(v);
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
    b.put(500123.25).put(4100456.5).put(300.125).put(500123.0078125).put(4100456.75).put(299.0);
    ASSERT_EQ(load("survey.ply", b.s), 1) << error;
    EXPECT_TRUE(state.shift.active);
    EXPECT_EQ(state.shift.d[0], 500000.0);
    EXPECT_EQ(state.shift.d[1], 4100000.0);
    expect_model(m, 0, {{123.25f, 456.5f, 300.125f}, {123.0078125f, 456.75f, 299}}, {});
}

struct BadCase {
    const char *name;
    std::string bytes;
    std::string message;  // %s is the file
};

std::string truncated_face()
{
    std::string s = tiny_binary(false);
    return s.substr(0, s.size() - 4);
}

std::string binary_face(uint8_t count, std::vector<int32_t> idx)
{
    std::string s = tiny_binary(false);
    s.resize(s.size() - 13);
    Bytes b;
    b.s = s;
    b.put(count);
    for (int32_t i : idx) b.put(i);
    return b.s;
}

const size_t kTinyFaceAt = tiny_binary(false).size() - 13;

std::string at_byte(const char *format, size_t at)
{
    char buf[256];
    snprintf(buf, sizeof buf, format, "%s", at);
    return buf;
}

const std::string kVertexXYZ = "element vertex 3\nproperty float x\nproperty float y\nproperty float z\n";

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
};

void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

class PlyErrors : public Formats, public ::testing::WithParamInterface<BadCase> {};

TEST_P(PlyErrors, FailWithTheirMessageAndLeaveTheSlotFree)
{
    const BadCase &c = GetParam();
    EXPECT_EQ(load("bad.ply", c.bytes), 0);
    EXPECT_EQ(error, with_file(c.message));
    expect_empty_slot();
}

INSTANTIATE_TEST_SUITE_P(Cases, PlyErrors, ::testing::ValuesIn(kPlyErrors),
                         [](const auto &info) { return std::string(info.param.name); });

// A failure after the shift was fixed by this load's first point forgets it.
TEST_F(Formats, FailedSurveyLoadForgetsItsShift)
{
    std::string bytes = ply_header("ascii", kVertexXYZ) + "500000 4100000 10\n1 0\n";
    EXPECT_EQ(load("survey.ply", bytes), 0);
    expect_empty_slot();
}

}  // namespace
