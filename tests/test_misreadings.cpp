// Files that used to load as something else, or fail with a message that
// sent the user the wrong way: each now loads as it was meant or fails
// saying what is wrong.
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <string>

#include "base/orkal.h"
#include "base/orkal_shift.h"
#include "model/offloader.h"
#include "support.h"

namespace {

// Copies the bytes of v into s at byte offset at, in the host's byte order. It never grows the
// string, so the caller must have sized s to at least at + sizeof v. memcpy is needed because
// offsets such as 131 are not aligned for a double.
template <class T> void put(std::string &s, size_t at, T v) { memcpy(&s[at], &v, sizeof v); }

// A LAS 1.<minor> file of format 0 holding one point at record (1, 2, 3).
std::string las(int minor = 2)
{
    // The string starts as all zero bytes, so each header field not set below reads as 0, among
    // them the three coordinate offsets.
    const size_t header = minor >= 4 ? 375 : 227;
    std::string h(header, '\0');
    memcpy(&h[0], "LASF", 4);
    h[24] = 1, h[25] = (char)minor;
    // Header size and start of point data get the same value, so the single point record follows
    // the header directly, as the return statement lays it out.
    put<uint16_t>(h, 94, (uint16_t)header);
    put<uint32_t>(h, 96, (uint32_t)header);
    put<uint16_t>(h, 105, 20);
    put<uint32_t>(h, 107, 1);
    // The X, Y and Z scales sit at 131, 139 and 147. With 0.01 and zero offsets the record (1, 2,
    // 3) stands for 0.01, 0.02, 0.03.
    for (int k = 0; k < 3; k++) put<double>(h, 131 + 8 * k, 0.01);
    // Version 1.4 has a second, 64-bit point count at 247, which must agree with the 32-bit one at
    // 107.
    if (minor >= 4) put<uint64_t>(h, 247, 1);
    std::string r(20, '\0');
    for (int k = 0; k < 3; k++) put<int32_t>(r, 4 * k, k + 1);
    return h + r;
}
// Spoils one double in an otherwise valid file, so a failure can only come from that field. The
// cases use 131, 139 and 147 for the scales and 163 for the Y offset.
std::string las_double(size_t at, double v)
{
    std::string s = las();
    put<double>(s, at, v);
    return s;
}
// The 32-bit count is set to 0 so that it cannot contradict or replace n, which may be too large
// for it, as 1 << 63 is.
std::string las_count(uint64_t n)
{
    std::string s = las(4);
    put<uint32_t>(s, 107, 0);
    put<uint64_t>(s, 247, n);
    return s;
}

std::string ply(const std::string &format, const std::string &colour, const std::string &line)
{
    return "ply\n" + format + "\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\nproperty " +
           colour + " red\nproperty uchar green\nproperty uchar blue\nend_header\n" + line + "\n";
}
const std::string kAscii = "format ascii 1.0";

// One row of the table. A negative points value marks a load that must fail, and then first and
// normals are not looked at.
struct Case {
    const char *name, *file;
    std::string bytes;
    // Loaded: the points and the first one in the file's coordinates, and
    // what the standard error stream must hold ("" nothing); failed: the
    // message, %s the file.
    int points;
    double first[3];
    bool normals;
    const char *said;
};

Case fails(const char *name, const char *file, std::string bytes, const char *message)
{
    return {name, file, std::move(bytes), -1, {0, 0, 0}, false, message};
}
// Taking first as a reference to an array lets a row pass a braced list. Its elements are copied
// one by one because an array member cannot be initialised from another array.
Case loads(const char *name, const char *file, std::string bytes, int points, const double (&first)[3],
           bool normals = false, const char *said = "")
{
    return {name, file, std::move(bytes), points, {first[0], first[1], first[2]}, normals, said};
}

// Must stay below kAscii: objects in one file are initialised from top to bottom, and the PLY rows
// read that string while the table is built.
const Case kCases[] = {
    // Point text.
    loads("DecimalCommasWithSemicolons", "eu.xyz", "x;y;z\n-26,204;4,423;-1,3\n-26,5;4,5;-1\n", 2, {-26.204, 4.423, -1.3}),
    loads("DecimalCommasWithTabs", "eu.xyz", "1,5\t2,25\t-3,125\t10\n", 1, {1.5, 2.25, -3.125}),
    loads("CommasAloneSeparate", "us.xyz", "1,5,2\n", 1, {1, 5, 2}),
    loads("SemicolonsWithoutCommas", "plain.xyz", "1.5;2;3\n", 1, {1.5, 2, 3}),
    loads("ByteOrderMarkSkipped", "bom.xyz", "\xEF\xBB\xBF" "1 2 3\n4 5 6\n", 2, {1, 2, 3}),
    loads("ZeroNormalKept", "n.xyz", "1 2 3 0 0 1\n4 5 6 0 0 0\n7 8 9 0.6 0.8 0\n", 3, {1, 2, 3}, true),
    loads("PtsCutShortWarns", "cut.pts", "5\n1 2 3\n4 5 6\n", 2, {1, 2, 3}, false,
          "Warning: %s is cut short: its count lines promise 5 points, it holds 2\n"),
    loads("PtsWholeSaysNothing", "whole.pts", "2\n1 2 3\n4 5 6\n", 2, {1, 2, 3}),
    // LAS headers.
    fails("LasScaleZero", "s.las", las_double(139, 0.0), "LAS Y scale factor 0 is not a usable scale in file: %s"),
    fails("LasScaleNaN", "s.las", las_double(131, NAN), "LAS X scale factor nan is not a usable scale in file: %s"),
    fails("LasScaleInfinite", "s.las", las_double(147, INFINITY), "LAS Z scale factor inf is not a usable scale in file: %s"),
    fails("LasOffsetNaN", "s.las", las_double(163, NAN), "LAS Y offset nan is not finite in file: %s"),
    fails("LasCutInsideItsHeader", "cut.las", las(4).substr(0, 300),
          "Truncated LAS header in file: %s: it ends at byte 300 of the 375 that version 1.4 needs"),
    fails("LasCountBeyondAnyFile", "big.las", las_count(1ull << 63),
          "LAS point count 9223372036854775808 is too large for any file: %s"),
    // ASCII PLY.
    fails("PlyNumberGluedToAWord", "g.ply", ply(kAscii, "uchar", "0 0 3abc 1 2 3"),
          "Not a decimal number in '%s', while reading vertex 0 of 1, line 11: 3abc"),
    fails("PlyHexadecimal", "h.ply", ply(kAscii, "uchar", "0 0 0 0x10 2 3"),
          "Not a decimal number in '%s', while reading vertex 0 of 1, line 11: 0x10"),
    fails("PlyUcharAbove255", "u.ply", ply(kAscii, "uchar", "0 0 0 256 2 3"),
          "Value out of range for uchar in '%s', while reading vertex 0 of 1, line 11: 256"),
    fails("PlyUcharNegative", "u.ply", ply(kAscii, "uchar", "0 0 0 -1 2 3"),
          "Value out of range for uchar in '%s', while reading vertex 0 of 1, line 11: -1"),
    fails("PlyIntegerWithAFraction", "u.ply", ply(kAscii, "uchar", "0 0 0 1.5 2 3"),
          "Not a whole number for uchar in '%s', while reading vertex 0 of 1, line 11: 1.5"),
    fails("PlyVersionTwo", "v.ply", ply("format ascii 2.0", "uchar", "0 0 0 1 2 3"),
          "Unsupported PLY version '2.0' in file: %s (only 1.0 is defined)"),
    fails("PlyFormatWithoutVersion", "v.ply", ply("format ascii", "uchar", "0 0 0 1 2 3"),
          "Wrong PLY format line 2 in file: %s"),
    fails("PlyHeaderInCapitals", "c.ply", "PLY\nformat ascii 1.0\n",
          "Wrong PLY header in file: %s: its first line must be exactly 'ply', not 'PLY'"),
    fails("PlyHeaderWithATrailingBlank", "c.ply", "ply \nformat ascii 1.0\n",
          "Wrong PLY header in file: %s: its first line must be exactly 'ply', not 'ply '"),
    // Not a file at all.
    fails("Directory", "folder", "", "Cannot open file: %s: Is a directory"),
};

class Misreadings : public StateTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Misreadings, LoadAsMeantOrSayWhatIsWrong)
{
    const Case &c = GetParam();
    TempDir dir;
    std::string path = dir.path(c.file);
    // The file name folder is a marker: a directory is made in place of a file, and the row's
    // empty bytes are not used.
    if (std::string(c.file) == "folder")
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    else
        dir.write(c.file, c.bytes);
    rk_model *m = &state.models[0];
    // The path reaches off_load through the model, not as an argument, so it must be set before
    // the call.
    m->filename = strdup(path.c_str());
    // Puts the real path in place of the first %s only. The message is never used as a format
    // string, so other percent signs would stay as they are.
    auto with_file = [&](std::string s) {
        if (size_t at = s.find("%s"); at != std::string::npos) s.replace(at, 2, path);
        return s;
    };
    ::testing::internal::CaptureStderr();
    int ok = off_load(&state, m);
    std::string said = ::testing::internal::GetCapturedStderr();
    // A refused load is judged by its return value and the exact error text; what went to standard
    // error is captured but not compared.
    if (c.points < 0) {
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(std::string(state.errorText), with_file(c.said));
        return;
    }
    // These checks stop the test at once, since the vertex read further down needs a loaded model
    // with at least one point.
    ASSERT_EQ(ok, 1) << state.errorText;
    EXPECT_EQ(said, with_file(c.said));
    ASSERT_EQ(m->nv, (uint32_t)c.points);
    double f[3];
    // Converts the stored vertex back to the file's coordinates, the ones the table is written in,
    // before comparing.
    orkal_model_to_file(m, &m->v[0].x, f);
    for (int k = 0; k < 3; k++) EXPECT_NEAR(f[k], c.first[k], 1e-6) << k;
    EXPECT_EQ((m->flags & MODEL_NORMALS) != 0, c.normals);
}

// The name becomes the last part of the test's name, so it must be unique in the table and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Misreadings, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
