// Saving by extension: LAS cleaned without loss, plain LAS, XYZ, and every
// format written where the model lies now. The LAS fixtures are built here
// with every header field a cleaning touches computed from the records they
// hold, so a cleaned file must equal the fixture built from the surviving
// records, byte for byte.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/orkal.h"
#include "base/orkal_shift.h"
#include "model/offloader.h"
#include "model/offloader_formats.h"
#include "support.h"

namespace {

const int kBase[] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
const int kRgb[] = {-1, -1, 20, 28, -1, 28, -1, 30, 30, -1, 30};

template <class T> void put(std::string &s, size_t at, T v) { memcpy(&s[at], &v, sizeof v); }
template <class T> T get(const std::string &s, size_t at)
{
    T v;
    memcpy(&v, &s[at], sizeof v);
    return v;
}

// A LAS file of version 1.<minor>, point format `format`, with `extra`
// bytes after each record, one VLR, and for 1.4 two EVLRs after the points.
// Records are whole: random bytes in every field Orkal does not read.
struct Las {
    int minor = 2, format = 3, extra = 0;
    double scale[3] = {0.001, 0.001, 0.001};
    double offset[3] = {500000, 4100000, 200};
    std::vector<std::string> records;
    uint16_t length() const { return (uint16_t)(kBase[format] + extra); }
};

Las random_las(int minor, int format, int extra, uint32_t n, uint32_t seed)
{
    Las f;
    f.minor = minor, f.format = format, f.extra = extra;
    std::mt19937 rng(seed);
    for (uint32_t i = 0; i < n; i++) {
        std::string r(f.length(), '\0');
        for (char &c : r) c = (char)(rng() & 0xff);
        // Positions a few hundred metres around the offset, returns 1..5.
        for (int k = 0; k < 3; k++) put<int32_t>(r, 4 * k, (int32_t)(rng() % 600000) - 300000);
        r[14] = (char)((r[14] & (format >= 6 ? 0xf0 : 0xf8)) | (1 + rng() % 5));
        f.records.push_back(r);
    }
    return f;
}

// The file's bytes, with counts, per-return counts, bounds and the offsets
// of what follows the points computed from the records.
std::string las_bytes(const Las &f)
{
    const int headerSize = f.minor >= 4 ? 375 : f.minor == 3 ? 235 : 227;
    const std::string vlr = std::string("\0\0LASF_Projection\0", 18) + std::string("\xaf\x87\x0c\0", 4) +
                            std::string(32, 'd') + "twelve bytes";
    const uint32_t pointOffset = (uint32_t)(headerSize + vlr.size());
    std::string h(headerSize, '\0');
    memcpy(&h[0], "LASF", 4);
    h[24] = 1, h[25] = (char)f.minor;
    memcpy(&h[26], "fixture", 7);
    put<uint16_t>(h, 94, (uint16_t)headerSize);
    put<uint32_t>(h, 96, pointOffset);
    put<uint32_t>(h, 100, 1);
    h[104] = (char)f.format;
    put<uint16_t>(h, 105, f.length());
    uint64_t returns[15] = {};
    int32_t lo[3] = {INT32_MAX, INT32_MAX, INT32_MAX}, hi[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
    for (const std::string &r : f.records) {
        int ret = f.format >= 6 ? (uint8_t)r[14] & 15 : (uint8_t)r[14] & 7;
        if (ret >= 1) returns[ret - 1]++;
        for (int k = 0; k < 3; k++) lo[k] = std::min(lo[k], get<int32_t>(r, 4 * k)), hi[k] = std::max(hi[k], get<int32_t>(r, 4 * k));
    }
    const uint64_t n = f.records.size();
    if (f.format < 6) {
        put<uint32_t>(h, 107, (uint32_t)n);
        for (int k = 0; k < 5; k++) put<uint32_t>(h, 111 + 4 * k, (uint32_t)returns[k]);
    }
    for (int k = 0; k < 3; k++) {
        put<double>(h, 131 + 8 * k, f.scale[k]);
        put<double>(h, 155 + 8 * k, f.offset[k]);
        put<double>(h, 179 + 16 * k, n ? hi[k] * f.scale[k] + f.offset[k] : 0.0);
        put<double>(h, 187 + 16 * k, n ? lo[k] * f.scale[k] + f.offset[k] : 0.0);
    }
    const uint64_t pointsEnd = pointOffset + n * f.length();
    std::string evlrs;
    if (f.minor >= 4) {
        for (const char *text : {"first evlr body", "second"}) {
            std::string e(60, '\0');
            memcpy(&e[2], "somebody", 8);
            put<uint64_t>(e, 20, strlen(text));
            evlrs += e + text;
        }
        put<uint64_t>(h, 235, pointsEnd);
        put<uint32_t>(h, 243, 2);
        put<uint64_t>(h, 247, n);
        for (int k = 0; k < 15; k++) put<uint64_t>(h, 255 + 8 * k, returns[k]);
    }
    std::string out = h + vlr;
    for (const std::string &r : f.records) out += r;
    return out + evlrs;
}

class SaveFormats : public StateTest {
protected:
    TempDir dir;
    rk_model *m = &state.models[0];
    std::string source;

    // Loads the file into model 0 (as the first model, fixing the scene).
    void load(const std::string &path)
    {
        off_unload(&state, m);
        free(m->filename);
        *m = rk_model{};
        m->filename = strdup(path.c_str());
        state.shift = rk_shift{};
        ASSERT_EQ(off_load(&state, m), 1) << state.errorText;
        for (int k = 0; k < 16; k++) m->transform.m[k] = k % 5 == 0 ? 1.0f : 0.0f;
        state.modelsLoaded = 1;
    }
    void load_bytes(const std::string &name, const std::string &bytes)
    {
        source = dir.write(name, bytes);
        load(source);
    }
    std::string save(const std::string &name, bool plain = false)
    {
        std::string out = dir.path(name);
        EXPECT_EQ(off_save_as(&state, m, out.c_str(), plain), 1) << state.errorText;
        return out;
    }
    void translate(double x, double y, double z)  // scene axes
    {
        m->transform.m[12] = (float)x, m->transform.m[13] = (float)y, m->transform.m[14] = (float)z;
    }
};

struct RoundTrip {
    int minor, format, extra;
};

class LasRoundTrip : public SaveFormats, public ::testing::WithParamInterface<RoundTrip> {};

// A LAS file saved as LAS is the file itself; with points deleted it is the
// file of the surviving records: every field of every record, the VLRs and
// the EVLRs kept, the counts, per-return counts, bounds and EVLR offset
// those records call for.
TEST_P(LasRoundTrip, CleaningKeepsEveryByteButTheCounts)
{
    const RoundTrip c = GetParam();
    Las f = random_las(c.minor, c.format, c.extra, 3000, (uint32_t)(c.minor * 100 + c.format));
    load_bytes("scan.las", las_bytes(f));
    EXPECT_EQ(read_file(save("same.las")), las_bytes(f)) << "nothing changed: the file itself";

    // Every third point and the whole first block's end deleted.
    Las kept = f;
    kept.records.clear();
    for (uint32_t i = 0; i < m->nv; i++) {
        if (i % 3 == 0 || (i > 1500 && i < 1600)) rk_bit_set(m->dv, i);
        else kept.records.push_back(f.records[i]);
    }
    EXPECT_EQ(read_file(save("cleaned.las")), las_bytes(kept));

    memset(m->dv, 0xff, rk_bitset_bytes(m->nv));
    kept.records.clear();
    EXPECT_EQ(read_file(save("none.las")), las_bytes(kept)) << "every point deleted";
}

INSTANTIATE_TEST_SUITE_P(VersionsAndFormats, LasRoundTrip,
                         ::testing::Values(RoundTrip{2, 0, 0}, RoundTrip{2, 1, 0}, RoundTrip{2, 3, 5}, RoundTrip{4, 1, 0},
                                           RoundTrip{4, 6, 0}, RoundTrip{4, 7, 3}, RoundTrip{4, 8, 0}),
                         [](const auto &info) {
                             return "V1" + std::to_string(info.param.minor) + "Format" + std::to_string(info.param.format) +
                                    (info.param.extra ? "Extra" + std::to_string(info.param.extra) : "");
                         });

// A moved model writes its positions in the file's scale and offset, and a
// recoloured one its colours at the file's 16 bits; every other byte stays.
TEST_F(SaveFormats, LasTakesTheTransformAndColoursAndKeepsTheRest)
{
    Las f = random_las(4, 7, 2, 500, 7);
    // 16-bit colours, as the standard has them.
    for (std::string &r : f.records) r[31] = (char)0xf0;
    load_bytes("scan.las", las_bytes(f));
    translate(2.5, -1.25, 10);  // north 2.5, up -1.25, east 10
    m->v[4].r = 17;
    std::string out = read_file(save("moved.las"));
    Las want = f;
    for (size_t i = 0; i < want.records.size(); i++) {
        std::string &r = want.records[i];
        put<int32_t>(r, 0, get<int32_t>(r, 0) + 10000);
        put<int32_t>(r, 4, get<int32_t>(r, 4) + 2500);
        put<int32_t>(r, 8, get<int32_t>(r, 8) - 1250);
    }
    put<uint16_t>(want.records[4], 30, 17 * 257);
    EXPECT_EQ(out, las_bytes(want));
}

// The source changed since it was loaded: the lossless save is refused
// before anything is written, and a plain one still works.
TEST_F(SaveFormats, ChangedSourceRefusesTheCopyButNotAPlainSave)
{
    Las f = random_las(2, 3, 0, 20, 3);
    load_bytes("scan.las", las_bytes(f));
    f.records.pop_back();
    dir.write("scan.las", las_bytes(f));
    std::string out = dir.path("cleaned.las");
    EXPECT_EQ(off_save(&state, m, out.c_str()), 0);
    EXPECT_EQ(std::string(state.errorText),
              "Cannot save losslessly: " + source +
                  " changed since the model was loaded from it, so its records cannot be read again; add 'plain' "
                  "after the file name to save a plain LAS file");
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "nothing written";
    std::string plain = read_file(save("cleaned.las", true));
    EXPECT_EQ(plain[25], 2);
    EXPECT_EQ(plain[104], 2) << "colours: point format 2";
    EXPECT_EQ(plain.size(), 227u + 20 * 26);
}

// A model from another format saves as LAS 1.2 in 0.1 mm about the middle
// of its bounds (coarser where the extent needs it), and loads back to
// within half that.
TEST_F(SaveFormats, PlainLasKeepsPositionsAndColours)
{
    struct Case {
        const char *name, *text;
        double scale;
        int format;
    } cases[] = {
        {"survey.xyz", "512345.12345 4101234.56789 321.0001 10 20 30\n512340.5 4101230.25 320 255 0 7\n", 1e-4, 2},
        {"cave.off", "OFF\n3 0 0\n0 0 0\n1.5 -2.25 3\n0.0001 0 0\n", 1e-4, 0},
        {"wide.xyz", "0 0 0\n500000 0 -1\n", 1e-3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        load_bytes(c.name, c.text);
        std::vector<rk_vertex> before(m->v, m->v + m->nv);
        std::vector<std::array<double, 3>> at;
        for (uint32_t i = 0; i < m->nv; i++) {
            double f[3];
            orkal_model_to_file(m, &m->v[i].x, f);
            at.push_back({f[0], f[1], f[2]});
        }
        bool colors = m->flags & MODEL_COLORS;
        std::string out = save("plain.las");
        std::string bytes = read_file(out);
        EXPECT_EQ(bytes[25], 2);
        EXPECT_EQ(bytes[104], c.format);
        EXPECT_EQ(get<double>(bytes, 131), c.scale);
        load(out);
        ASSERT_EQ(m->nv, before.size());
        for (uint32_t i = 0; i < m->nv; i++) {
            double f[3];
            orkal_model_to_file(m, &m->v[i].x, f);
            for (int k = 0; k < 3; k++) EXPECT_NEAR(f[k], at[i][k], c.scale / 2 + 1e-9) << i << " " << k;
            if (colors) {
                EXPECT_EQ(m->v[i].r, before[i].r);
                EXPECT_EQ(m->v[i].b, before[i].b);
            }
        }
    }
}

// Point text: x y z in the decimals the model's precision needs, colours
// after them, read back as they were; a transform is applied.
TEST_F(SaveFormats, XyzWrittenAndReadBack)
{
    load_bytes("scan.xyz", "512345.1234 4101234.5678 321.0001 10 20 30\n512340.5 4101230.25 320 255 0 7\n");
    translate(0, 1, 0);  // one metre up
    std::string out = save("moved.xyz");
    EXPECT_EQ(read_file(out), "512345.1234 4101234.5678 322.0001 10 20 30\n512340.5000 4101230.2500 321.0000 255 0 7\n");
    load(out);
    EXPECT_EQ(m->nv, 2u);
    EXPECT_EQ(m->v[1].b, 7);
}

// Every format writes the model where it lies: a model moved a kilometre
// east saves a kilometre east, in double about its own origin.
TEST_F(SaveFormats, EveryFormatAppliesTheTransform)
{
    load_bytes("scan.xyz", "512345.1234 4101234.5678 321.0001\n");
    translate(0, 0, 1000);
    for (const char *name : {"moved.ply", "moved.off", "moved.xyz", "moved.las", "moved.txt"}) {
        SCOPED_TRACE(name);
        std::string out = save(name);
        rk_model back{};
        back.filename = strdup(out.c_str());
        ASSERT_EQ(off_load(&state, &back), 1) << state.errorText;
        double f[3];
        orkal_model_to_file(&back, &back.v[0].x, f);
        EXPECT_NEAR(f[0], 513345.1234, 1e-4);
        EXPECT_NEAR(f[1], 4101234.5678, 1e-4);
        EXPECT_NEAR(f[2], 321.0001, 1e-4);
        off_unload(&state, &back);
        free(back.filename);
    }
    EXPECT_STREQ(state.message.text, ("Saved 1 vertices and 0 triangles to " + dir.path("moved.txt") +
                                      " as OFF (.las, .laz, .xyz and .ply name the others)")
                                         .c_str());
}

// Status lists what a LAS file carries, and colouring by an attribute shows
// it without touching the colours that saving writes.
TEST_F(SaveFormats, ColourByClassificationLeavesTheSavedColours)
{
    Las f = random_las(4, 7, 3, 4, 5);
    const uint8_t classes[] = {2, 6, 9, 200};
    for (int i = 0; i < 4; i++) f.records[i][16] = (char)classes[i];
    load_bytes("scan.las", las_bytes(f));
    EXPECT_STREQ(m->source.attrs, "LAS 1.4 point format 7: intensity returns classification flags channel scan-angle "
                                  "user-data point-source gps-time rgb extra-bytes (3)");
    std::vector<rk_vertex> own(m->v, m->v + m->nv);
    ASSERT_EQ(off_las_color_by(&state, m, RK_COLOR_CLASS), 1) << state.errorText;
    const uint8_t want[4][3] = {{166, 110, 50}, {220, 60, 40}, {40, 90, 230}, {200, 200, 200}};
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 3; k++) EXPECT_EQ(m->source.shown[3 * i + k], want[i][k]) << i;
    EXPECT_EQ(memcmp(own.data(), m->v, sizeof(rk_vertex) * 4), 0);
    EXPECT_EQ(read_file(save("same.las")), las_bytes(f));
}

// ---- real files ----

// The shared test data: beside the repository, or where the workplace keeps it.
std::string real_las(const char *name)
{
    for (std::string dir : {std::string(ORKAL_SOURCE_DIR) + "/../shared/data/laz", std::string("/work/shared/data/laz")}) {
        std::string p = dir + "/" + name;
        if (access(p.c_str(), R_OK) == 0) return p;
    }
    return "";
}

const char *const kRealLas[] = {"1815.las", "1_4_w_evlr.las", "extrabytes.las", "point10-1.0.las"};

// What an outside reader (@loaders.gl/las, installed into tests/node by
// scripts/setup) sees in a LAS file: its point count, then a line a point.
std::vector<std::string> outside_view(const std::string &path)
{
    std::string node = std::string(ORKAL_SOURCE_DIR) + "/tests/node";
    if (access((node + "/node_modules/@loaders.gl/las").c_str(), F_OK) != 0 || system("node --version >/dev/null 2>&1") != 0) {
        ADD_FAILURE() << "the outside LAS reader is missing: scripts/setup installs node and @loaders.gl/las into " << node;
        return {};
    }
    std::string cmd = "cd '" + node + "' && node read_las.mjs '" + path + "' 2>&1";
    std::vector<std::string> lines;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return lines;
    char buf[512];
    while (fgets(buf, sizeof buf, f)) lines.push_back(buf);
    pclose(f);
    return lines;
}

// Real files from other writers: untouched they save as themselves, and a
// cleaned one holds exactly the surviving records of the original.
TEST_F(SaveFormats, RealLasFilesSaveAsThemselvesAndCleanRecordByRecord)
{
    for (const char *name : kRealLas) {
        SCOPED_TRACE(name);
        std::string path = real_las(name);
        ASSERT_FALSE(path.empty()) << "shared test data missing: " << name;
        load(path);
        const std::string original = read_file(path);
        EXPECT_EQ(read_file(save("same.las")), original);

        for (uint32_t i = 0; i < m->nv; i += 3) rk_bit_set(m->dv, i);
        std::string out = read_file(save("cleaned.las"));
        const uint32_t offset = get<uint32_t>(original, 96), len = get<uint16_t>(original, 105);
        const uint64_t end = offset + (uint64_t)m->nv * len;
        std::string records;
        for (uint32_t i = 0; i < m->nv; i++)
            if (i % 3) records += original.substr(offset + (size_t)i * len, len);
        ASSERT_EQ(out.size(), original.size() - (m->nv - records.size() / len) * len);
        EXPECT_EQ(out.substr(offset, records.size()), records) << "the surviving records, every byte";
        EXPECT_EQ(out.substr(offset + records.size()), original.substr(end)) << "what follows the points";
        const uint16_t header = get<uint16_t>(original, 94);
        EXPECT_EQ(out.substr(header, offset - header), original.substr(header, offset - header)) << "the VLRs";
        EXPECT_EQ(out.substr(0, 107), original.substr(0, 107)) << "the header up to the counts";
        EXPECT_EQ(out.substr(131, 48), original.substr(131, 48)) << "scale and offset";
        uint64_t kept = records.size() / len;
        EXPECT_EQ(original[25] >= 4 ? get<uint64_t>(out, 247) : (uint64_t)get<uint32_t>(out, 107), kept);
    }
}

// An outside reader sees the cleaned file as the original without the
// deleted points (this one reads LAS up to 1.3).
TEST_F(SaveFormats, OutsideReaderSeesTheCleanedFile)
{
    for (const char *name : {"1815.las", "extrabytes.las", "point10-1.0.las"}) {
        SCOPED_TRACE(name);
        std::string path = real_las(name);
        ASSERT_FALSE(path.empty()) << "shared test data missing: " << name;
        load(path);
        std::vector<std::string> before = outside_view(path);
        ASSERT_EQ(before.size(), m->nv + 1u) << (before.empty() ? "" : before[0]);
        std::vector<std::string> want = {"points " + std::to_string(m->nv - (m->nv + 4) / 5) + "\n"};
        for (uint32_t i = 0; i < m->nv; i++) {
            if (i % 5 == 0) rk_bit_set(m->dv, i);
            else want.push_back(before[i + 1]);
        }
        EXPECT_EQ(outside_view(save("cleaned.las")), want);
    }
}

}  // namespace
