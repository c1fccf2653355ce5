// LAZ files load wherever a model loads, found by their content, and give
// the model their uncompressed twin gives; a damaged one loads nothing.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "support.h"
#include "model/laz_file.h"
#include "model/offloader.h"

namespace {

std::string data_dir()
{
    // ORKAL_LAZ_DATA overrides the shared directory; the tests that need the data skip themselves
    // when the files are not there.
    const char *env = getenv("ORKAL_LAZ_DATA");
    return env ? env : shared_data("/laz");
}

// Holds one model that each load() replaces, so whatever a test needs from an earlier load must be
// copied out before the next call.
class LazLoad : public StateTest {
protected:
    rk_model m{};
    std::string name, error;
    int load(const std::string &path)
    {
        // The previous model has to be released before m is zeroed, since zeroing first would lose
        // the pointers to its arrays. On the first call m is still all zero.
        off_unload(&state, &m);
        m = rk_model{};
        name = path;
        // The model borrows the buffer of name, so name must stay unchanged for as long as m uses
        // its filename.
        m.filename = const_cast<char *>(name.c_str());
        int ok = off_load(&state, &m);
        error = ok ? "" : state.errorText;
        return ok;
    }
    void TearDown() override
    {
        // Unloading needs state, so it comes before the base class tears down.
        off_unload(&state, &m);
        StateTest::TearDown();
    }
};

TEST_F(LazLoad, LoadsAsItsUncompressedTwin)
{
    for (const char *twin : {"1815", "extrabytes", "point10-1.0", "1_4_w_evlr"}) {
        SCOPED_TRACE(twin);
        std::string base = data_dir() + "/" + twin;
        // The skip returns from the whole test, so one missing file also ends the checks for the
        // names after it.
        if (!std::ifstream(base + ".laz")) GTEST_SKIP() << "no LAZ data in " << data_dir();
        ASSERT_TRUE(load(base + ".las")) << error;
        // This copies the struct but not the arrays: the next load() unloads them, leaving las.v
        // dangling. Only its plain values are read after that, and the vertices are compared
        // through points.
        rk_model las = m;
        std::vector<rk_vertex> points(las.v, las.v + las.nv);
        ASSERT_TRUE(load(base + ".laz")) << error;
        ASSERT_EQ(m.nv, las.nv);
        EXPECT_EQ(m.flags & MODEL_COLORS, las.flags & MODEL_COLORS);
        EXPECT_EQ(memcmp(m.frame.origin, las.frame.origin, sizeof las.frame.origin), 0);
        for (uint32_t i = 0; i < m.nv; i++) {
            const rk_vertex &a = m.v[i], &b = points[i];
            ASSERT_TRUE(a.x == b.x && a.y == b.y && a.z == b.z && a.r == b.r && a.g == b.g && a.b == b.b) << i;
        }
    }
}

TEST_F(LazLoad, ADamagedFileLoadsNothingAndSaysWhy)
{
    std::ifstream f(data_dir() + "/1815.laz", std::ios::binary);
    if (!f) GTEST_SKIP() << "no LAZ data in " << data_dir();
    std::string laz((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    TempDir dir;
    std::string cut = laz.substr(0, laz.size() / 2), chunk = laz;
    // Nine bytes of the one chunk gone: the chunk table no longer fits it.
    uint32_t offset;
    // Byte 96 of a LAS header holds the offset of the point data, and in a LAZ file that data
    // opens with the 8-byte position of the chunk table.
    memcpy(&offset, laz.data() + 96, 4);
    int64_t table;
    memcpy(&table, laz.data() + offset, 8);
    table -= 9;
    memcpy(&chunk[offset], &table, 8);
    // Erasing at the lowered position removes the nine bytes just before the table. With a table
    // at 1000, 991 is written and bytes 991 to 999 go, so the table now starts at 991: its
    // position is right, and only the chunk size it records no longer matches.
    chunk.erase(table, 9);
    struct {
        std::string file, said;
    } cases[] = {{dir.write("cut.laz", cut), "its chunk table position"},
                 {dir.write("chunk.laz", chunk), "chunk 1 of 1"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_FALSE(load(c.file));
        EXPECT_NE(error.find(c.file), std::string::npos) << error;
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
        // A failed load must leave neither vertices nor the loaded flag behind.
        EXPECT_EQ(m.v, nullptr);
        EXPECT_EQ(m.flags & MODEL_LOADED, 0u);
    }
}


// The records of a LAS or LAZ file, as written: LAZ decoded first.
std::string records_of(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (b.size() < 227) return "";
    laz_points p;
    std::string error;
    if (laz_is_compressed((const uint8_t *)b.data(), b.size())) {
        // A decoding error is returned in place of the records, so a caller's comparison fails on
        // it.
        if (!laz_decode_points((const uint8_t *)b.data(), b.size(), path.c_str(), 2, &p, &error)) return error;
        return std::string(p.records.begin(), p.records.end());
    }
    uint32_t offset, legacy;
    uint16_t length;
    uint64_t count = 0;
    memcpy(&offset, b.data() + 96, 4);
    memcpy(&length, b.data() + 105, 2);
    memcpy(&legacy, b.data() + 107, 4);
    // LAS 1.4 (minor version in byte 25) may leave the 32-bit count zero and give the number of
    // points in the 64-bit field at 247.
    if (!legacy && b[25] == 4) memcpy(&count, b.data() + 247, 8);
    else count = legacy;
    return b.substr(offset, (size_t)count * length);
}

// A cleaned LAZ keeps every field of the records left, whether saved as LAZ
// or as LAS, and its records and EVLRs (the LASzip record made anew).
TEST_F(LazLoad, ACleanedLazSavesTheSurvivingRecords)
{
    for (const char *name : {"1_4_w_evlr", "extrabytes", "point10-1.0", "1815"}) {
        SCOPED_TRACE(name);
        std::string base = data_dir() + "/" + name;
        if (!std::ifstream(base + ".laz")) GTEST_SKIP() << "no LAZ data in " << data_dir();
        ASSERT_TRUE(load(base + ".laz")) << error;
        std::string all = records_of(base + ".laz"), kept;
        // Dividing by nv relies on the model holding one vertex per record, in file order; the
        // loop below pairs vertex i with record i in the same way.
        size_t length = all.size() / m.nv;
        for (uint32_t i = 0; i < m.nv; i++) {
            // Deletes both scattered points (1, 4, 7 and so on) and a solid run, 40 to 59.
            if (i % 3 == 1 || (i > 40 && i < 60)) rk_bit_set(m.dv, i);
            else kept += all.substr(i * length, length);
        }
        TempDir dir;
        for (const char *ext : {".laz", ".las"}) {
            std::string out = dir.path(std::string("clean") + ext);
            ASSERT_EQ(off_save(&state, &m, out.c_str()), 1) << state.errorText;
            // Compared inside EXPECT_TRUE so that a mismatch does not print the binary records.
            EXPECT_TRUE(records_of(out) == kept) << ext;
        }
        // The LAZ save decodes to the LAS save, header, VLRs and EVLRs too.
        std::ifstream a(dir.path("clean.laz"), std::ios::binary), b(dir.path("clean.las"), std::ios::binary);
        std::string laz((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
        std::string las((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
        std::vector<uint8_t> back;
        std::string why;
        ASSERT_TRUE(laz_to_las((const uint8_t *)laz.data(), laz.size(), "clean.laz", 2, &back, &why)) << why;
        EXPECT_TRUE(std::string(back.begin(), back.end()) == las);
    }
}

// A model from elsewhere is compressed as the plain LAS a save writes.
TEST_F(LazLoad, AModelOfNoLasSavesAsPlainLaz)
{
    TempDir dir;
    std::string xyz = dir.write("p.xyz", "1 2 3\n4 5 6\n7 8 9.5\n");
    ASSERT_TRUE(load(xyz)) << error;
    std::string las = dir.path("p.las"), laz = dir.path("p.laz");
    ASSERT_EQ(off_save(&state, &m, las.c_str()), 1) << state.errorText;
    ASSERT_EQ(off_save(&state, &m, laz.c_str()), 1) << state.errorText;
    // Checked before the next load, while the message is still that of the LAZ save.
    EXPECT_STREQ(state.message.text, ("Saved 3 points to " + laz + " as LAZ").c_str());
    ASSERT_TRUE(load(laz)) << error;
    EXPECT_EQ(m.nv, 3u);
    EXPECT_EQ(records_of(laz), records_of(las));
}

}  // namespace
