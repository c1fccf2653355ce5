// LAZ files load wherever a model loads, found by their content, and give
// the model their uncompressed twin gives; a damaged one loads nothing.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "support.h"
#include "model/offloader.h"

namespace {

std::string data_dir()
{
    const char *env = getenv("ORKAL_LAZ_DATA");
    return env ? env : ORKAL_SOURCE_DIR "/../shared/data/laz";
}

class LazLoad : public StateTest {
protected:
    rk_model m{};
    std::string name, error;
    int load(const std::string &path)
    {
        off_unload(&state, &m);
        m = rk_model{};
        name = path;
        m.filename = const_cast<char *>(name.c_str());
        int ok = off_load(&state, &m);
        error = ok ? "" : state.errorText;
        return ok;
    }
    void TearDown() override
    {
        off_unload(&state, &m);
        StateTest::TearDown();
    }
};

TEST_F(LazLoad, LoadsAsItsUncompressedTwin)
{
    for (const char *twin : {"1815", "extrabytes", "point10-1.0", "1_4_w_evlr"}) {
        SCOPED_TRACE(twin);
        std::string base = data_dir() + "/" + twin;
        if (!std::ifstream(base + ".laz")) GTEST_SKIP() << "no LAZ data in " << data_dir();
        ASSERT_TRUE(load(base + ".las")) << error;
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
    memcpy(&offset, laz.data() + 96, 4);
    int64_t table;
    memcpy(&table, laz.data() + offset, 8);
    table -= 9;
    memcpy(&chunk[offset], &table, 8);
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
        EXPECT_EQ(m.v, nullptr);
        EXPECT_EQ(m.flags & MODEL_LOADED, 0u);
    }
}

}  // namespace
