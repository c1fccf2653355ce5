// Marking, deleting and saving models.
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "base/orkal.h"
#include "model/offloader.h"
#include "support.h"

namespace {

// A slot filled by hand, as the loader would leave it.
struct Model {
    // Value-initialised, so whatever the constructor leaves unset is zero or null, the file name
    // among it.
    rk_model m{};
    // Copies the given vertices and triangles into malloc'd arrays that this struct owns. One
    // spare element in each keeps the allocation size above zero, so a model with no vertices or
    // no triangles still has real arrays. Both bit sets start all zero: nothing marked, nothing
    // deleted.
    Model(std::vector<rk_vertex> verts, std::vector<rk_triangle> tris, uint32_t flags = 0)
    {
        m.nv = (uint32_t)verts.size();
        m.nf = (uint32_t)tris.size();
        m.v = (rk_vertex *)malloc(sizeof(rk_vertex) * (verts.size() + 1));
        m.t = (rk_triangle *)malloc(sizeof(rk_triangle) * (tris.size() + 1));
        std::copy(verts.begin(), verts.end(), m.v);
        std::copy(tris.begin(), tris.end(), m.t);
        m.mv = (unsigned char *)calloc(rk_bitset_bytes(m.nv), 1);
        m.dv = (unsigned char *)calloc(rk_bitset_bytes(m.nv), 1);
        m.flags = MODEL_LOADED | flags;
        // Indices 0, 5, 10 and 15 are the diagonal of a 4 by 4 matrix, so model space equals eye
        // space until a test copies its own matrix in.
        for (int i = 0; i < 16; i++) m.modelview[i] = i % 5 == 0 ? 1.0f : 0.0f;
    }
    // The arrays belong to this struct alone, and a member-wise copy would free them twice.
    // Helpers therefore return a freshly built Model directly, which C++17 constructs in place
    // without any copy.
    ~Model()
    {
        free(m.v);
        free(m.t);
        free(m.mv);
        free(m.dv);
    }
};

// The parameters put colour before normal, whereas rk_vertex stores the normal first; the return
// line swaps them. Both default to zero for tests that look at positions only.
rk_vertex vtx(float x, float y, float z, uint8_t r = 0, uint8_t g = 0, uint8_t b = 0, float nx = 0, float ny = 0,
              float nz = 0)
{
    return rk_vertex{x, y, z, nx, ny, nz, r, g, b};
}

// Two triangles sharing an edge; vertex 0 is used by the first one only.
Model two_triangles(uint32_t flags = 0)
{
    // Every vertex has its own colour and normal, so a swapped field or a mixed-up vertex shows in
    // the saved text.
    return Model({vtx(0, 0, 0, 10, 20, 30, 0, 0, 1), vtx(1, 0, 0, 40, 50, 60, 0, 1, 0),
                  vtx(1, 1, 0, 70, 80, 90, 1, 0, 0), vtx(0, 1, 0.5f, 255, 0, 7, 0.6f, 0.8f, 0)},
                 {{{0, 1, 2}}, {{1, 2, 3}}}, flags);
}

// Names come in whatever order readdir gives, unsorted; the callers compare only the count,
// emptiness or a single name.
std::vector<std::string> dir_entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
    return names;
}

// The state is global to the process, so it is initialised again before every test. The folder is
// a member, and since googletest builds a new fixture for each test, none sees files left by
// another.
class Edit : public ::testing::Test {
protected:
    void SetUp() override { orkal_init(&state); }
    TempDir tmp;
};

// off_format_fixed6 returns the position after the last character and the test writes the
// terminating zero there itself. The result must equal printf's "%.6f" for signs, ties, huge
// values, infinities and NaN alike.
TEST(FixedFormat, MatchesPrintfDigitForDigit)
{
    // The list aims at the edges of rounding. 0.0078125 and 0.0234375 are exact ties at the
    // seventh decimal, which printf settles towards the even digit: 0.007812 but 0.023438. Values
    // around 5e-7 decide between 0.000000 and 0.000001.
    std::vector<float> values = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1e-7f, -1e-7f, 4e-7f, 5e-7f, 6e-7f,
                                 0.0078125f, 0.0234375f, -0.0234375f, 123456.789f, 9.999999e5f, 1e9f,
                                 -16777216.0f, 8.9e9f, 9.1e9f, 1e13f, 3.4028235e38f, -3.4028235e38f,
                                 1.17549435e-38f, 1.4e-45f, INFINITY, -INFINITY, NAN};
    std::mt19937 rng(7);
    // Each pass adds two values. Raw bits reach every exponent, infinities and NaN; the second is
    // a whole number below about a million in size divided by a power of two up to 2^23, which
    // often gives exact ties, as any odd number over 128 does.
    for (int i = 0; i < 200000; i++) {
        uint32_t bits = rng();
        float f;
        memcpy(&f, &bits, 4);
        values.push_back(f);
        values.push_back(std::ldexp((float)(rng() % 2000000) - 1e6f, -(int)(rng() % 24)));
    }
    for (float f : values) {
        // The longest text is that of -3.4028235e38: a sign, 39 digits, the point and 6 decimals,
        // 47 characters in all.
        char want[128], got[128];
        snprintf(want, sizeof want, "%.6f", f);
        *off_format_fixed6(got, f) = 0;
        // The bit pattern names the failing float exactly, where six decimals could stand for
        // many.
        ASSERT_STREQ(want, got) << "bits " << std::hex << std::bit_cast<uint32_t>(f);
    }
}

struct HeaderCase {
    uint32_t flags;
    const char *text;
};

// googletest finds this overload by argument-dependent lookup and uses it to describe the
// parameter; otherwise it would dump the struct's raw bytes.
void PrintTo(const HeaderCase &c, std::ostream *os) { *os << "flags " << c.flags; }

// In the keyword N comes before C, but on each vertex line the colour precedes the normal. The
// last case pins down both orders together.
const HeaderCase kHeaderCases[] = {
    {0, "OFF\n4 2 0\n"
        "0.000000 0.000000 0.000000\n1.000000 0.000000 0.000000\n"
        "1.000000 1.000000 0.000000\n0.000000 1.000000 0.500000\n"
        "3 0 1 2\n3 1 2 3\n"},
    {MODEL_COLORS, "COFF\n4 2 0\n"
                   "0.000000 0.000000 0.000000 10 20 30\n1.000000 0.000000 0.000000 40 50 60\n"
                   "1.000000 1.000000 0.000000 70 80 90\n0.000000 1.000000 0.500000 255 0 7\n"
                   "3 0 1 2\n3 1 2 3\n"},
    {MODEL_NORMALS, "NOFF\n4 2 0\n"
                    "0.000000 0.000000 0.000000 0.000000 0.000000 1.000000\n"
                    "1.000000 0.000000 0.000000 0.000000 1.000000 0.000000\n"
                    "1.000000 1.000000 0.000000 1.000000 0.000000 0.000000\n"
                    "0.000000 1.000000 0.500000 0.600000 0.800000 0.000000\n"
                    "3 0 1 2\n3 1 2 3\n"},
    {MODEL_COLORS | MODEL_NORMALS, "NCOFF\n4 2 0\n"
                                   "0.000000 0.000000 0.000000 10 20 30 0.000000 0.000000 1.000000\n"
                                   "1.000000 0.000000 0.000000 40 50 60 0.000000 1.000000 0.000000\n"
                                   "1.000000 1.000000 0.000000 70 80 90 1.000000 0.000000 0.000000\n"
                                   "0.000000 1.000000 0.500000 255 0 7 0.600000 0.800000 0.000000\n"
                                   "3 0 1 2\n3 1 2 3\n"},
};

class SaveHeader : public ::testing::TestWithParam<HeaderCase> {};

// This suite does not derive from Edit, so it initialises the state and makes its folder itself.
TEST_P(SaveHeader, WritesHeaderAndFieldsForColoursAndNormals)
{
    orkal_init(&state);
    TempDir tmp;
    Model mod = two_triangles(GetParam().flags);
    std::string out = tmp.path("out.off");
    ASSERT_EQ(1, off_save(&state, &mod.m, out.c_str())) << state.errorText;
    EXPECT_EQ(GetParam().text, read_file(out));
}

INSTANTIATE_TEST_SUITE_P(Edit, SaveHeader, ::testing::ValuesIn(kHeaderCases));

TEST_F(Edit, DeletingRenumbersVerticesDensely)
{
    Model mod = two_triangles();
    // Vertex 0 goes and takes triangle 0 1 2 with it. The remaining triangle 1 2 3 is written as 0
    // 1 2, because each kept vertex moves down by one.
    rk_bit_set(mod.m.mv, 0);
    off_delete(&state, &mod.m);
    off_delete(&state, &mod.m);  // the same selection again changes nothing
    EXPECT_TRUE(rk_bit(mod.m.mv, 0)) << "the marked set stays";
    EXPECT_EQ(1, mod.m.dv[0]);
    std::string out = tmp.path("out.off");
    ASSERT_EQ(1, off_save(&state, &mod.m, out.c_str())) << state.errorText;
    EXPECT_EQ("OFF\n3 1 0\n"
              "1.000000 0.000000 0.000000\n1.000000 1.000000 0.000000\n0.000000 1.000000 0.500000\n"
              "3 0 1 2\n",
              read_file(out));
    EXPECT_EQ(1, mod.m.dv[0]) << "saving leaves the sets alone";

    // A vertex in the middle: indices above it move down, the triangles using it go.
    memset(mod.m.dv, 0, 1);
    // Only vertex 2 is deleted now. Both triangles use it, so no faces remain, and vertex 3 is
    // written as the third vertex.
    rk_bit_set(mod.m.dv, 2);
    ASSERT_EQ(1, off_save(&state, &mod.m, out.c_str()));
    EXPECT_EQ("OFF\n3 0 0\n"
              "0.000000 0.000000 0.000000\n1.000000 0.000000 0.000000\n0.000000 1.000000 0.500000\n",
              read_file(out));
}

TEST_F(Edit, UndeleteAllAndResetClearTheirSets)
{
    Model mod = two_triangles();
    // 0x0f marks all four vertices, one bit each from the lowest up.
    mod.m.mv[0] = 0x0f;
    off_delete(&state, &mod.m);
    off_unmark_all(&state, &mod.m);
    EXPECT_EQ(0, mod.m.mv[0]);
    // Deleting adds the marked set to the deleted set rather than copying it over, so an empty
    // selection leaves 0x0f in place.
    off_delete(&state, &mod.m);
    EXPECT_EQ(0x0f, mod.m.dv[0]) << "an empty selection deletes nothing more";
    off_undelete_all(&state, &mod.m);
    EXPECT_EQ(0, mod.m.dv[0]);
}

TEST_F(Edit, PointCloudAndEmptyModelCounts)
{
    // 1e-7 rounds to 0.000000, while negative zero keeps its sign in the text.
    Model cloud({vtx(1.5f, -2.25f, 1e-7f), vtx(-0.0f, 3, 4)}, {});
    std::string out = tmp.path("cloud.off");
    ASSERT_EQ(1, off_save(&state, &cloud.m, out.c_str()));
    EXPECT_EQ("OFF\n2 0 0\n1.500000 -2.250000 0.000000\n-0.000000 3.000000 4.000000\n", read_file(out));

    // A loaded model without vertices is still saved, as a header with zero counts; a slot that
    // was never loaded is refused, as EmptySlotIsLeftAlone checks.
    Model empty({}, {});
    ASSERT_EQ(1, off_save(&state, &empty.m, out.c_str()));
    EXPECT_EQ("OFF\n0 0 0\n", read_file(out));
}

// The whole file, byte for byte, as the straightforward printf writer gives it.
TEST_F(Edit, SavedTextEqualsPrintfText)
{
    std::mt19937 rng(5);
    auto any = [&] {
        // Every exponent, with the odd huge, tiny, negative-zero or non-finite value.
        uint32_t bits = rng();
        float f;
        memcpy(&f, &bits, 4);
        // Three draws in four give a signed 32-bit integer divided by up to 2^39, the fourth the
        // raw bits.
        return rng() % 4 ? std::ldexp((float)(int32_t)rng(), -(int)(rng() % 40)) : f;
    };
    std::vector<rk_vertex> verts;
    for (int i = 0; i < 5000; i++)
        verts.push_back(vtx(any(), any(), any(), (uint8_t)rng(), (uint8_t)rng(), (uint8_t)rng(), any(), any(), any()));
    std::vector<rk_triangle> tris;
    for (int i = 0; i < 5000; i++) tris.push_back({{(uint32_t)(rng() % 5000), (uint32_t)(rng() % 5000), (uint32_t)(rng() % 5000)}});
    Model mod(verts, tris, MODEL_COLORS | MODEL_NORMALS);
    for (int i = 0; i < 300; i++) rk_bit_set(mod.m.dv, rng() % 5000);

    std::string want = tmp.path("want.off"), got = tmp.path("got.off");
    FILE *f = fopen(want.c_str(), "w");
    // The reference writer: -1 stands for a deleted vertex, and the others get the next free
    // number in file order. Triangles must be counted in a pass of their own, since the header
    // with the counts comes before them.
    std::vector<int> renum(5000, -1);
    int nv = 0, nf = 0;
    for (uint32_t i = 0; i < 5000; i++)
        if (!rk_bit(mod.m.dv, i)) renum[i] = nv++;
    for (const rk_triangle &t : tris) nf += renum[t.idx[0]] >= 0 && renum[t.idx[1]] >= 0 && renum[t.idx[2]] >= 0;
    fprintf(f, "NCOFF\n%d %d 0\n", nv, nf);
    for (uint32_t i = 0; i < 5000; i++) {
        const rk_vertex &v = verts[i];
        if (renum[i] >= 0)
            fprintf(f, "%.6f %.6f %.6f %d %d %d %.6f %.6f %.6f\n", v.x, v.y, v.z, v.r, v.g, v.b, v.nx, v.ny, v.nz);
    }
    for (const rk_triangle &t : tris)
        if (renum[t.idx[0]] >= 0 && renum[t.idx[1]] >= 0 && renum[t.idx[2]] >= 0)
            fprintf(f, "3 %d %d %d\n", renum[t.idx[0]], renum[t.idx[1]], renum[t.idx[2]]);
    fclose(f);
    ASSERT_EQ(1, off_save(&state, &mod.m, got.c_str())) << state.errorText;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing thousands of lines of both
    // files.
    EXPECT_TRUE(read_file(want) == read_file(got));
}

TEST_F(Edit, SaveRoundTripsThroughTheLoader)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> pos(-500, 500);
    std::vector<rk_vertex> verts;
    // The normal is a unit vector whose six-decimal text reads back as the same float, so it can
    // be compared far more tightly than the positions.
    for (int i = 0; i < 1000; i++)
        verts.push_back(vtx(pos(rng), pos(rng), pos(rng), (uint8_t)rng(), (uint8_t)rng(), (uint8_t)rng(), 0.6f,
                            0, -0.8f));
    std::vector<rk_triangle> tris;
    // Triangles share no vertices: 333 of them cover vertices 0 to 998.
    for (uint32_t i = 0; i + 2 < 1000; i += 3) tris.push_back({{i, i + 1, i + 2}});
    Model mod(verts, tris, MODEL_COLORS | MODEL_NORMALS);
    // Deleting every seventh vertex removes 143 and keeps 857. The gaps are wider than a triangle,
    // so each deleted vertex costs a different triangle and 190 remain.
    for (uint32_t i = 0; i < 1000; i += 7) rk_bit_set(mod.m.dv, i);

    std::string out = tmp.path("round.off");
    ASSERT_EQ(1, off_save(&state, &mod.m, out.c_str())) << state.errorText;
    rk_model back{};
    // The loader takes the path from the slot. The test owns this string and frees it on both ways
    // out, after off_unload when the load succeeded.
    back.filename = strdup(out.c_str());
    if (!off_load(&state, &back)) {
        free(back.filename);
        GTEST_SKIP() << "loader not available: " << state.errorText;
    }
    // Maps a vertex number in the saved file to its number in the original: kept[0] is 1, kept[5]
    // is 6 and kept[6] is 8, as 0 and 7 are deleted.
    std::vector<uint32_t> kept;
    for (uint32_t i = 0; i < 1000; i++)
        if (!rk_bit(mod.m.dv, i)) kept.push_back(i);
    ASSERT_EQ(kept.size(), back.nv);
    EXPECT_EQ(MODEL_COLORS | MODEL_NORMALS, back.flags & (MODEL_COLORS | MODEL_NORMALS));
    // Near 500 neighbouring floats lie about 0.00003 apart, so the 1e-4 tolerance covers that step
    // as well as the decimal rounding.
    for (uint32_t j = 0; j < back.nv; j++) {
        const rk_vertex &a = mod.m.v[kept[j]], &b = back.v[j];
        // Six decimals: what the file holds is the position rounded to a micrometre.
        EXPECT_NEAR(a.x, b.x, 1e-4);
        EXPECT_NEAR(a.z, b.z, 1e-4);
        EXPECT_EQ(a.g, b.g);
        EXPECT_FLOAT_EQ(a.nz, b.nz);
    }
    // Counts the surviving triangles, which must come back in their original order. The final
    // comparison with back.nf catches extra ones at the end of the file.
    uint32_t f = 0;
    for (const rk_triangle &t : tris) {
        if (rk_bit(mod.m.dv, t.idx[0]) || rk_bit(mod.m.dv, t.idx[1]) || rk_bit(mod.m.dv, t.idx[2])) continue;
        ASSERT_LT(f, back.nf);
        for (int k = 0; k < 3; k++) EXPECT_EQ(kept[back.t[f].idx[k]], t.idx[k]);
        f++;
    }
    EXPECT_EQ(f, back.nf);
    off_unload(&state, &back);
    free(back.filename);
}

TEST_F(Edit, UncreatableFileIsRefused)
{
    Model mod = two_triangles();
    std::string bad = tmp.path("no/such/dir.off");
    EXPECT_EQ(0, off_save(&state, &mod.m, bad.c_str()));
    EXPECT_EQ("Cannot open file: " + bad + ": No such file or directory", std::string(state.errorText));
    EXPECT_EQ(0, off_save(&state, &mod.m, tmp.dir.c_str())) << "a folder is not a file";
    EXPECT_EQ("Cannot open file: " + tmp.dir + ": Is a directory", std::string(state.errorText));
    EXPECT_TRUE(dir_entries(tmp.dir).empty());
}

TEST_F(Edit, WriteErrorOnDeviceIsReported)
{
    Model mod = two_triangles();
    // Opening /dev/full succeeds and writing to it fails with ENOSPC, so the message must speak of
    // writing, not opening.
    ASSERT_EQ(0, off_save(&state, &mod.m, "/dev/full"));
    EXPECT_EQ(std::string("Cannot write file: /dev/full (") + strerror(ENOSPC) + ")", state.errorText);
    struct stat st;
    ASSERT_EQ(0, stat("/dev/full", &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node is written, never replaced";
}

// A model whose text is a few hundred kilobytes.
Model big_model()
{
    // Each vertex line takes 33 bytes, about 660000 in all, well over both the 100000-byte limit
    // and the 64k file system used below.
    std::vector<rk_vertex> verts(20000, vtx(123.456f, -7.5f, 1000.25f));
    return Model(verts, {});
}

// Expects the target to be keep.off, holding "precious" and alone in the folder. Only the first 19
// characters of the message are compared, as the reason after them differs between the callers.
void expect_failed_save_keeps(const TempDir &tmp, const std::string &target, const char *why)
{
    Model mod = big_model();
    EXPECT_EQ(0, off_save(&state, &mod.m, target.c_str())) << why;
    EXPECT_EQ(0, strncmp(state.errorText, "Cannot write file: ", 19)) << state.errorText;
    EXPECT_EQ("precious\n", read_file(target)) << why;
    EXPECT_EQ(std::vector<std::string>{"keep.off"}, dir_entries(tmp.dir)) << "no temporary file stays behind";
}

TEST_F(Edit, FileSizeLimitLeavesEarlierFileIntact)
{
    std::string target = tmp.write("keep.off", "precious\n");
    rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    // By default SIGXFSZ kills the process when a write passes the limit; ignored, it lets the
    // write fail with an error that off_save can report.
    sighandler_t oldSig = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered. The hard one stays, so the old value can be restored without
    // privileges; limit and signal handling are process-wide and would otherwise reach later
    // tests.
    small.rlim_cur = 100000;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    expect_failed_save_keeps(tmp, target, "file size limit");
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldSig);
}

TEST_F(Edit, FullFileSystemLeavesEarlierFileIntact)
{
    // Mounting needs privileges, hence the skip. keep.off is written only after the mount, so that
    // it lies on the small file system and not in the folder hidden beneath it.
    if (mount("orkal-test", tmp.dir.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small file system here: " << strerror(errno);
    std::string target = tmp.write("keep.off", "precious\n");
    expect_failed_save_keeps(tmp, target, "full file system");
    umount(tmp.dir.c_str());
}

TEST_F(Edit, ReplacingKeepsModeAndWritesThroughLinks)
{
    Model mod = two_triangles();
    std::string target = tmp.write("real.off", "old\n");
    chmod(target.c_str(), 0640);
    std::string link = tmp.path("link.off");
    // The link's target is relative, so it resolves within the link's own folder.
    ASSERT_EQ(0, symlink("real.off", link.c_str()));
    ASSERT_EQ(1, off_save(&state, &mod.m, link.c_str())) << state.errorText;
    struct stat st;
    // lstat looks at the link itself and stat at the file behind it: the link must still be a
    // link, and the real file must keep its 0640.
    ASSERT_EQ(0, lstat(link.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(0, read_file(target).rfind("OFF\n4 2 0\n", 0));
    // Just real.off and link.off, so no temporary file was left.
    EXPECT_EQ(2u, dir_entries(tmp.dir).size());
}

TEST_F(Edit, SavingKeepsHardLinksSharedAndCreatesTheTargetOfADanglingLink)
{
    Model mod = two_triangles();
    std::string a = tmp.write("a.off", "old\n");
    std::string b = tmp.path("b.off");
    // Both names share one inode. A save that renamed a new file over a.off would leave the old
    // text under b.off.
    ASSERT_EQ(0, link(a.c_str(), b.c_str()));
    ASSERT_EQ(1, off_save(&state, &mod.m, a.c_str())) << state.errorText;
    EXPECT_EQ(0, read_file(b).rfind("OFF\n4 2 0\n", 0)) << "both names hold the saved model";

    std::string link = tmp.path("link.off");
    // made.off does not exist yet; saving through the link has to create it and leave the link a
    // link.
    ASSERT_EQ(0, symlink("made.off", link.c_str()));
    ASSERT_EQ(1, off_save(&state, &mod.m, link.c_str())) << state.errorText;
    EXPECT_EQ(read_file(a), read_file(tmp.path("made.off")));
    struct stat st;
    ASSERT_EQ(0, lstat(link.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(Edit, MarksVerticesNearAnEyeSpacePoint)
{
    // Eye space: a quarter turn about Y and a shift of (10, 0, -5).
    Model mod({vtx(0, 0, 0), vtx(1, 0, 0), vtx(0, 2, 0), vtx(0, 0, 3), vtx(5, 5, 5), vtx(0, 0, -1)}, {});
    // The matrix is stored by columns, with the shift in elements 12 to 14. It maps (x, y, z) to
    // (z + 10, y, -x - 5).
    float mvm[16] = {0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 10, 0, -5, 1};
    memcpy(mod.m.modelview, mvm, sizeof mvm);
    mod.m.mv[0] = 0xff;  // replaced, not added to
    // Vertex 0 is at (10, 0, -5) in the eye, vertex 1 at (10, 0, -6), vertex 3 at (13, 0, -5).
    EXPECT_EQ(2, off_mark(&state, &mod.m, 1.0f, 10, 0, -5.5f));
    EXPECT_EQ(0x03, mod.m.mv[0]);
    EXPECT_EQ(1, off_mark(&state, &mod.m, 0.0f, 13, 0, -5)) << "r = 0 marks exact hits only";
    EXPECT_EQ(0x08, mod.m.mv[0]);
    // Vertices 0, 1, 2 and 5 lie at distances 0, 1, 2 and 1, giving bits 0x27. Vertex 2 is exactly
    // on the radius and counts; vertex 3, at distance 3, does not.
    EXPECT_EQ(4, off_mark(&state, &mod.m, -2.0f, 10, 0, -5)) << "a negative radius counts as its size";
    EXPECT_EQ(0x27, mod.m.mv[0]);
    rk_bit_set(mod.m.dv, 0);
    EXPECT_EQ(4, off_mark(&state, &mod.m, 2.0f, 10, 0, -5)) << "deleted vertices can be marked";
    EXPECT_EQ(0x27, mod.m.mv[0]);
}

TEST_F(Edit, MarkingALargeModelMatchesTheRule)
{
    // Both a partial last byte and a whole spare byte after the last vertex.
    for (size_t count : {300007u, 300000u}) {
        // 300007 leaves seven vertices in the last byte, while 300000 fills its bytes exactly, so
        // that byte nv / 8 holds no vertex at all.
        SCOPED_TRACE(count);
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> pos(-10, 10);
        std::vector<rk_vertex> verts(count);
        for (rk_vertex &v : verts) v = vtx(pos(rng), pos(rng), pos(rng));
        Model mod(verts, {});
        // A rotation with a shift of (1, 2, 3), which is also the centre passed to off_mark, so
        // the sphere surrounds the model's origin.
        float mvm[16] = {0.8f, 0, 0.6f, 0, 0, 1, 0, 0, -0.6f, 0, 0.8f, 0, 1, 2, 3, 1};
        memcpy(mod.m.modelview, mvm, sizeof mvm);
        // Every bit starts set, so off_mark has to clear the misses and the bits beyond the last
        // vertex too.
        memset(mod.m.mv, 0xff, rk_bitset_bytes(mod.m.nv));
        int n = off_mark(&state, &mod.m, 4.0f, 1, 2, 3);
        int want = 0;
        for (uint32_t i = 0; i < mod.m.nv; i++) {
            const rk_vertex &v = verts[i];
            // The rule written out in plain float arithmetic: squared distance against 16, the
            // radius squared, edge included. Rounding decides for vertices right at the edge, so a
            // different order of terms here or in off_mark could make the two disagree.
            float ex = mvm[0] * v.x + mvm[4] * v.y + mvm[8] * v.z + mvm[12];
            float ey = mvm[1] * v.x + mvm[5] * v.y + mvm[9] * v.z + mvm[13];
            float ez = mvm[2] * v.x + mvm[6] * v.y + mvm[10] * v.z + mvm[14];
            bool in = 16.0f >= (1 - ex) * (1 - ex) + (2 - ey) * (2 - ey) + (3 - ez) * (3 - ez);
            want += in;
            ASSERT_EQ(in, rk_bit(mod.m.mv, i)) << "vertex " << i;
        }
        EXPECT_EQ(want, n);
        // The sphere fills about 3 percent of the cube, roughly 10000 vertices; a far smaller
        // count would mean the comparison tested little.
        EXPECT_GT(n, 1000);
        EXPECT_EQ(0, mod.m.mv[mod.m.nv / 8] >> (mod.m.nv % 8)) << "no bits past the last vertex";
    }
}

TEST_F(Edit, EmptySlotIsLeftAlone)
{
    // A zeroed slot has no arrays and lacks MODEL_LOADED. Marking finds nothing, deleting must not
    // touch the null sets, and saving is refused before any file is created.
    rk_model empty{};
    EXPECT_EQ(0, off_mark(&state, &empty, 1, 0, 0, 0));
    off_delete(&state, &empty);
    EXPECT_EQ(0, off_save(&state, &empty, tmp.path("x.off").c_str()));
    EXPECT_TRUE(dir_entries(tmp.dir).empty());
}

}  // namespace
