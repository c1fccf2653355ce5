// The LAZ codec: the coder, the integer compressor and the chunk table
// against known answers, one chunk of each family against its known bytes,
// real files from other writers against the hashes of their records and
// their uncompressed twins, round trips of every writable format, and files
// damaged where readers meet them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "model/laz_codec.h"
#include "model/laz_file.h"
#include "model/laz_items.h"
#include "support.h"

namespace {

using bytes = std::vector<uint8_t>;

// Reads two digits per byte and skips spaces and newlines between bytes. A lone digit at the end
// is ignored, and a pair that does not start with a hex digit makes stoi throw.
bytes unhex(const std::string &s)
{
    bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        if (s[i] == ' ' || s[i] == '\n') {
            // Together with the loop's i += 2 this moves on by one character. At i = 0 the
            // unsigned index wraps around and comes back to 1, which is well defined.
            i--;
            continue;
        }
        b.push_back((uint8_t)std::stoi(s.substr(i, 2), nullptr, 16));
    }
    return b;
}

// Writes lower-case digits, the form of the expected strings in this file, so results can be
// compared as text and a mismatch shows readable bytes.
std::string hex(const uint8_t *p, size_t n)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) s += d[p[i] >> 4], s += d[p[i] & 15];
    return s;
}
std::string hex(const bytes &b) { return hex(b.data(), b.size()); }

// SHA-256, for the hashes the data's README gives.
std::string sha256(const uint8_t *data, size_t n)
{
    static const uint32_t K[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98,
        0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
        0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8,
        0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
        0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819,
        0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
        0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    bytes m(data, data + n);
    // Padding is one 0x80 byte, zeros up to 56 modulo 64, and the length in bits as eight
    // big-endian bytes. Three bytes of data give 3 + 1 + 52 + 8 = 64, one block; 60 bytes no
    // longer fit and give 128, two blocks.
    m.push_back(0x80);
    while (m.size() % 64 != 56) m.push_back(0);
    for (int i = 7; i >= 0; i--) m.push_back((uint8_t)((uint64_t)n * 8 >> (8 * i)));
    auto rot = [](uint32_t x, int r) { return (x >> r) | (x << (32 - r)); };
    for (size_t b = 0; b < m.size(); b += 64) {
        uint32_t w[64];
        // Words are big-endian whatever the host is. The first byte is widened to unsigned before
        // the shift by 24, since a value of 128 or more would overflow a signed int.
        for (int i = 0; i < 16; i++)
            w[i] = (uint32_t)m[b + 4 * i] << 24 | m[b + 4 * i + 1] << 16 | m[b + 4 * i + 2] << 8 | m[b + 4 * i + 3];
        for (int i = 16; i < 64; i++) {
            uint32_t s0 = rot(w[i - 15], 7) ^ rot(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rot(w[i - 2], 17) ^ rot(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a[8];
        memcpy(a, h, sizeof a);
        for (int i = 0; i < 64; i++) {
            // t1 and t2 both need the eight working values of the previous round, so they are
            // computed before anything moves.
            uint32_t t1 = a[7] + (rot(a[4], 6) ^ rot(a[4], 11) ^ rot(a[4], 25)) + ((a[4] & a[5]) ^ (~a[4] & a[6])) + K[i] + w[i];
            uint32_t t2 = (rot(a[0], 2) ^ rot(a[0], 13) ^ rot(a[0], 22)) + ((a[0] & a[1]) ^ (a[0] & a[2]) ^ (a[1] & a[2]));
            // Shifts the working values up by one place; the ranges overlap, so memcpy would not
            // do. Afterwards a[4] holds the former a[3], to which t1 is added, and a[0] is
            // replaced.
            memmove(a + 1, a, 7 * sizeof(uint32_t));
            a[4] += t1;
            a[0] = t1 + t2;
        }
        for (int i = 0; i < 8; i++) h[i] += a[i];
    }
    uint8_t out[32];
    // Takes the bytes of each word from the top down: i = 5 is word 1 shifted by 24 - 8 = 16, its
    // second byte.
    for (int i = 0; i < 32; i++) out[i] = (uint8_t)(h[i / 4] >> (24 - 8 * (i % 4)));
    return hex(out, 32);
}

// A file that cannot be opened gives an empty vector and no error; the tests on real files take
// that as the sign to skip.
bytes slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Copies instead of casting the pointer, because header fields such as the one at offset 105 are
// not aligned. The bytes are taken in host order, which fits LAS on a little-endian machine. There
// is no bounds check, so the caller must know that the field lies in the buffer.
template <class T> T get(const uint8_t *p)
{
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}
// The width written is that of T, so callers name T when the argument's own type is wider:
// put<uint16_t> writes two bytes even for an int.
template <class T> void put(uint8_t *p, T v) { memcpy(p, &v, sizeof v); }

// ---- the coder and the integer compressor ----

// Each known answer is a list of operations run once on an encoder, whose
// finished stream must be the given bytes, and once on a decoder of those
// bytes, which must give back what was encoded.
struct Coded {
    const char *name;
    std::function<void(laz_encoder *)> encode;
    std::function<void(laz_decoder *)> check;
    const char *stream;
};

TEST(LazCoder, KnownAnswers)
{
    const Coded cases[] = {
        {"T1 symbols",
         [](laz_encoder *e) {
             // Each side sets up its own model, because the decoder has to start from the same
             // state as the encoder and see the same symbols in the same order.
             laz_symbol_model m;
             laz_symbol_init(&m, 4);
             for (uint32_t s : {0, 1, 2, 3, 3, 3, 1, 0}) laz_enc_symbol(e, &m, s);
         },
         [](laz_decoder *d) {
             laz_symbol_model m;
             laz_symbol_init(&m, 4);
             for (uint32_t s : {0, 1, 2, 3, 3, 3, 1, 0}) EXPECT_EQ(laz_dec_symbol(d, &m), s);
         },
         "1bef570000"},
        {"T2 bits",
         [](laz_encoder *e) {
             // The bit model has no init call; a newly constructed one is the starting state.
             laz_bit_model b;
             for (uint32_t s : {0, 1, 1, 0, 1, 0, 0, 0}) laz_enc_bit(e, &b, s);
         },
         [](laz_decoder *d) {
             laz_bit_model b;
             for (uint32_t s : {0, 1, 1, 0, 1, 0, 0, 0}) EXPECT_EQ(laz_dec_bit(d, &b), s);
         },
         "6800000000"},
        {"T3 raw",
         [](laz_encoder *e) {
             // The arguments are the number of bits and then the value, which must fit: 17 needs
             // all of the five bits.
             laz_enc_bits(e, 5, 17);
             laz_enc_bits(e, 16, 0xBEEF);
             laz_enc_u32(e, 0xDEADBEEF);
             laz_enc_bits(e, 24, 0xABCDEF);
         },
         [](laz_decoder *d) {
             EXPECT_EQ(laz_dec_bits(d, 5), 17u);
             EXPECT_EQ(laz_dec_bits(d, 16), 0xBEEFu);
             EXPECT_EQ(laz_dec_u32(d), 0xDEADBEEFu);
             EXPECT_EQ(laz_dec_bits(d, 24), 0xABCDEFu);
         },
         "8df6bef6c0058fc1af69000000"},
        {"T4 integers of 16 bits",
         [](laz_encoder *e) {
             laz_intc c;
             laz_intc_init(&c, 16, 1);
             // Each row is prediction, value and expected k. k is the smallest with the difference
             // in -(2^k - 1) to 2^k: 90 - 100 = -10 needs 4, and 300 - 90 = 210 needs 8.
             // Differences wrap at 16 bits, so 300 to 65535 is -301 with k = 9, and 65535 to 0 is
             // just 1 with k = 0.
             const int32_t pr[][3] = {{100, 90, 4}, {90, 300, 8}, {300, 65535, 9}, {65535, 0, 0}, {7, 7, 0}, {7, 8, 0}};
             for (auto &v : pr) {
                 laz_intc_encode(&c, e, v[0], v[1], 0);
                 EXPECT_EQ(c.k, (unsigned)v[2]);
             }
         },
         [](laz_decoder *d) {
             laz_intc c;
             laz_intc_init(&c, 16, 1);
             const int32_t pr[][2] = {{100, 90}, {90, 300}, {300, 65535}, {65535, 0}, {7, 7}, {7, 8}};
             for (auto &v : pr) EXPECT_EQ(laz_intc_decode(&c, d, v[0], 0), v[1]);
         },
         "416d07bf8d9582000000"},
        {"T5 integers of 32 bits",
         [](laz_encoder *e) {
             laz_intc c;
             laz_intc_init(&c, 32, 2);
             // Each row is prediction, value, context and expected k, held in 64 bits so that the
             // 32-bit limits can be written plainly. From -5 to 2147483647 the difference wraps to
             // -2147483644 and needs 31; a difference of -2147483648 needs 32; from the lowest to
             // the highest value it wraps to -1 and needs 1.
             const int64_t pr[][4] = {{0, 1000000, 0, 20},
                                      {1000000, -5, 1, 20},
                                      {-5, 2147483647, 0, 31},
                                      {0, -2147483648LL, 1, 32},
                                      {-2147483648LL, 2147483647, 0, 1}};
             for (auto &v : pr) {
                 laz_intc_encode(&c, e, (int32_t)v[0], (int32_t)v[1], (unsigned)v[2]);
                 EXPECT_EQ(c.k, (unsigned)v[3]);
             }
         },
         [](laz_decoder *d) {
             laz_intc c;
             laz_intc_init(&c, 32, 2);
             // The decoder is given the same predictions and contexts as the encoder; only the
             // values come out of the stream.
             const int64_t pr[][3] = {{0, 1000000, 0}, {1000000, -5, 1}, {-5, 2147483647, 0}, {0, -2147483648LL, 1},
                                      {-2147483648LL, 2147483647, 0}};
             for (auto &v : pr) EXPECT_EQ(laz_intc_decode(&c, d, (int32_t)v[0], (unsigned)v[2]), (int32_t)v[1]);
         },
         "a28b377249890592a36579889d000000"},
        {"nothing coded", [](laz_encoder *) {}, [](laz_decoder *) {}, "01000000"},
    };
    for (const Coded &c : cases) {
        SCOPED_TRACE(c.name);
        laz_encoder e;
        laz_enc_init(&e);
        c.encode(&e);
        laz_enc_done(&e);
        EXPECT_EQ(hex(e.out), c.stream);
        // The decoder reads the known bytes and not the encoder's output, so an error made alike
        // on both sides cannot cancel out.
        bytes s = unhex(c.stream);
        laz_decoder d;
        laz_dec_init(&d, s.data(), s.size());
        c.check(&d);
        // The padding makes a decoder of every symbol read the stream exactly.
        EXPECT_EQ(d.p, d.end);
        EXPECT_FALSE(d.overrun);
    }
}

TEST(LazCoder, ChunkTablesOfKnownAnswers)
{
    // With false the first list stays empty and the stream carries byte sizes alone, the form that
    // chunk_sizes reads back. With true a count for each chunk is coded beside its size.
    EXPECT_EQ(hex(laz_chunk_table_encode({}, {123456, 120000, 4321}, false)), "8b2ddd4cd5ef4613000000");
    EXPECT_EQ(hex(laz_chunk_table_encode({3, 1, 7}, {200, 40, 300}, true)), "13e6a3411d1e37e3000000");
}

// A carry has to run back through every 0xFF byte already written; a long
// random stream of skewed symbols meets many of them.
TEST(LazCoder, LongStreamsOfEveryKindComeBack)
{
    // The fixed seed gives the same sequence on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<uint32_t> sym, bit, raw;
    std::vector<int32_t> val;
    for (int i = 0; i < 200000; i++) {
        // Six out of seven symbols are 0 to 2 and the rest are spread over all 300, which makes
        // the model's distribution very uneven.
        sym.push_back(rng() % 7 == 0 ? rng() % 300 : rng() % 3);
        bit.push_back(rng() % 10 == 0);
        raw.push_back(rng());
        // A quarter of the values use the full 32 bits, so differences between neighbours wrap
        // around; the others stay within -32 to 31.
        val.push_back(rng() % 4 == 0 ? (int32_t)rng() : (int32_t)(rng() % 64) - 32);
    }
    laz_encoder e;
    laz_enc_init(&e);
    laz_symbol_model m;
    laz_symbol_init(&m, 300);
    laz_bit_model b;
    laz_intc c;
    laz_intc_init(&c, 32, 3);
    for (size_t i = 0; i < sym.size(); i++) {
        laz_enc_symbol(&e, &m, sym[i]);
        laz_enc_bit(&e, &b, bit[i]);
        // The width runs through 1 to 32, and the shift keeps just that many top bits: i = 0
        // writes raw >> 31 as one bit, i = 31 writes the whole word in 32 bits.
        laz_enc_bits(&e, 1 + i % 32, raw[i] >> (31 - i % 32));
        // The value before is the prediction, 0 for the first, and the contexts take turns. The
        // decoding loop has to repeat both choices exactly.
        laz_intc_encode(&c, &e, i ? val[i - 1] : 0, val[i], i % 3);
    }
    laz_enc_done(&e);
    laz_decoder d;
    laz_dec_init(&d, e.out.data(), e.out.size());
    // Encoding has changed the models, so all three go back to their starting state before the
    // decoder uses them.
    laz_symbol_init(&m, 300);
    b = laz_bit_model{};
    laz_intc_init(&c, 32, 3);
    for (size_t i = 0; i < sym.size(); i++) {
        // ASSERT ends the test at the first difference, because a decoder that is out of step
        // returns nothing meaningful afterwards.
        ASSERT_EQ(laz_dec_symbol(&d, &m), sym[i]) << i;
        ASSERT_EQ(laz_dec_bit(&d, &b), bit[i]) << i;
        ASSERT_EQ(laz_dec_bits(&d, 1 + i % 32), raw[i] >> (31 - i % 32)) << i;
        ASSERT_EQ(laz_intc_decode(&c, &d, i ? val[i - 1] : 0, i % 3), val[i]) << i;
    }
    // Nothing may be left over: the decoder has to stop exactly where the encoder's stream ends.
    EXPECT_EQ(d.p, d.end);
}

// ---- one chunk of each family ----

struct KnownChunk {
    // A chunk in both its forms: raw LAS records of one point format and the compressed bytes that
    // they must turn into and come back from.
    const char *name;
    int format;
    const char *records;
    const char *chunk;
};

// Both chunks open with their first record unchanged; the compressed data comes after it.
const KnownChunk kChunks[] = {
    {"point-wise, format 1", 1,
     "dc5bf8ffa7b50300b9160100bd010902000007000b642100a3e1b141"
     "db5af8ffafb50300ea160100e7020902000007005b652100a3e1b141"
     "255bf8ffe6b40300bc160100bf0029020000070003662100a3e1b141"
     "255bf8ffe6b40300b6160100328f2a020000070003662100a3e1b141",
     "dc5bf8ffa7b50300b9160100bd010902000007000b642100a3e1b141"
     "42858dd1657d105abfffa7ec6f2396cae3bc9c9b284f326a93102c3179f40b8d000000"},
    {"layered, format 7", 7,
     "dc5bf8ffa7b50300b9160100bd0151000200000007000b642100a3e1b141b7f28c21bd06"
     "dc5bf8ffa7b50300e8160100ec0152000f00000007000b642100a3e1b141b7f28c21bd06"
     "dc5bf8ffa7b5030013170100170253000f00000007000b642100a3e1b141b6f28e21bd06"
     "dc5bf8ffa7b5030012170100328f54000f00000007000b642100a3e1b141b6f28e21bd06",
     "dc5bf8ffa7b50300b9160100bd0151000200000007000b642100a3e1b141b7f28c21bd06"
     "04000000"
     "0b000000080000000700000000000000080000000000000000000000000000000000000008000000"
     "01ffff3c00070901000000"
     "342438fcc4000000"
     "0f0f0779000000"
     "6543261d5ac00000"
     "8117760efd000000"},
};

TEST(LazChunks, KnownChunksEncodeAndDecodeToTheirBytes)
{
    for (const KnownChunk &k : kChunks) {
        SCOPED_TRACE(k.name);
        bytes records = unhex(k.records), chunk = unhex(k.chunk);
        // Each sample holds four records, so the length follows from the size: 112 / 4 = 28 bytes
        // for format 1 and 144 / 4 = 36 for format 7.
        uint16_t length = (uint16_t)(records.size() / 4);
        std::vector<laz_item> items = laz_items_for(k.format, 0);
        // A null result means that the items fit the format and record length; otherwise it is the
        // complaint. The last argument goes with the family, 3 from format 6 up and 2 below.
        ASSERT_EQ(laz_items_check(items, k.format, length, k.format >= 6 ? 3 : 2), nullptr);
        // One coder does both the encoding and the decoding, so it must start every chunk afresh
        // and carry nothing over from the one before.
        laz_chunk_coder_ptr c = laz_chunk_coder_new(items, length, k.format >= 6);
        bytes out;
        laz_chunk_encode(c.get(), records.data(), 4, &out);
        EXPECT_EQ(hex(out), hex(chunk));
        bytes back(records.size());
        // The count of bytes used has to cover the whole chunk, since a reader without a chunk
        // table needs it to find where the next chunk begins.
        size_t used = 0;
        EXPECT_EQ(laz_chunk_decode(c.get(), chunk.data(), chunk.size(), 4, back.data(), &used), nullptr);
        EXPECT_EQ(hex(back), hex(records));
        EXPECT_EQ(used, chunk.size());
    }
}

// ---- real files ----

std::string data_dir()
{
    // The environment variable takes precedence over the shared data directory.
    const char *env = getenv("ORKAL_LAZ_DATA");
    return env ? env : shared_data("/laz");
}

struct RealFile {
    // The hash is that of the decoded records alone, without header or VLRs. A null twin means
    // that there is no uncompressed file to compare with, and that step is left out.
    const char *name;
    const char *sha;
    const char *twin;
};

const RealFile kReal[] = {
    {"1815.laz", "de5118b24b130f38fd98905d66be2e26798c2eb40b749471af636e14f23b0204", "1815.las"},
    {"1_4_w_evlr.laz", "923571fd0bdbfdc886522adcb5fccaa6462642142937b1a3c490519155d447ba", "1_4_w_evlr.las"},
    {"append-bug.laz", "da661009d733479c3c414a9f9584df5f4066260ae9b091e9e16b542ba7fab34c", nullptr},
    {"extrabytes.laz", "c98294910637458e4b55447460f2dece893aca5990f4fd5624fec7d570783c31", "extrabytes.las"},
    {"fullwave.laz", "b49cab16bf6befbbc8f00653bda3b288883b82c5c6ef91018252210338ab9f02", nullptr},
    {"no-points-1.3.laz", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", nullptr},
    {"point10-1.0.laz", "7810e82de62426854d981d9435d2ad1c58cd8317c62699e329c644e36c03da37", "point10-1.0.las"},
    {"simple.copc.laz", "361eda6829430490b1bba3a2665408642d16211f6c349b2f11edf451c8164422", nullptr},
};

// The records of an uncompressed LAS file.
bytes las_records(const bytes &las)
{
    // These are the LAS header's offset to the points, its record length and its 32-bit point
    // count. Nothing is checked against the file size, so the input must be a complete LAS file.
    uint32_t offset = get<uint32_t>(las.data() + 96);
    uint16_t length = get<uint16_t>(las.data() + 105);
    uint64_t count = get<uint32_t>(las.data() + 107);
    // LAS 1.4 files may leave the 32-bit count at zero and use the 64-bit one at 247, as make_las
    // does. The minor version is tested first because older headers end before that field.
    if (!count && las[25] >= 4) count = get<uint64_t>(las.data() + 247);
    return bytes(las.begin() + offset, las.begin() + offset + count * length);
}

TEST(LazRealFiles, DecodeToTheRecordsOfTheirHashAndTwin)
{
    for (const RealFile &r : kReal) {
        SCOPED_TRACE(r.name);
        bytes laz = slurp(data_dir() + "/" + r.name);
        // The skip returns from the whole test, so the first file that cannot be read also ends
        // the check of those after it.
        if (laz.empty()) GTEST_SKIP() << "no LAZ data in " << data_dir();
        ASSERT_TRUE(laz_is_compressed(laz.data(), laz.size()));
        // The result must not depend on the number of threads, so the same hash is expected from
        // one and from two.
        for (unsigned threads : {1u, 2u}) {
            laz_points p;
            std::string error;
            ASSERT_TRUE(laz_decode_points(laz.data(), laz.size(), r.name, threads, &p, &error)) << error;
            EXPECT_EQ(sha256(p.records.data(), p.records.size()), r.sha);
        }
        // The LAS file it stands for holds those records where its header says.
        bytes las;
        std::string error;
        ASSERT_TRUE(laz_to_las(laz.data(), laz.size(), r.name, 2, &las, &error)) << error;
        EXPECT_FALSE(laz_is_compressed(las.data(), las.size()));
        bytes records = las_records(las);
        EXPECT_EQ(sha256(records.data(), records.size()), r.sha);
        if (r.twin) {
            bytes twin = slurp(data_dir() + "/" + r.twin);
            EXPECT_TRUE(las_records(twin) == records);
        }
    }
}

// The EVLR after the chunk table moves to after the records, whole.
TEST(LazRealFiles, EvlrsFollowTheRecords)
{
    bytes laz = slurp(data_dir() + "/1_4_w_evlr.laz"), twin = slurp(data_dir() + "/1_4_w_evlr.las");
    if (laz.empty()) GTEST_SKIP() << "no LAZ data in " << data_dir();
    bytes las;
    std::string error;
    ASSERT_TRUE(laz_to_las(laz.data(), laz.size(), "1_4_w_evlr.laz", 2, &las, &error)) << error;
    // Offset 235 of a LAS 1.4 header is the position of the first EVLR and 243 the number of them.
    // The positions may differ between the two files, so each is read from its own header and the
    // tails are compared.
    uint64_t at = get<uint64_t>(las.data() + 235), twin_at = get<uint64_t>(twin.data() + 235);
    ASSERT_EQ(get<uint32_t>(las.data() + 243), get<uint32_t>(twin.data() + 243));
    // Zero would mean that the header names no EVLR, and the comparison would then start at the
    // beginning of the file.
    ASSERT_GT(at, 0u);
    EXPECT_TRUE(bytes(las.begin() + at, las.end()) == bytes(twin.begin() + twin_at, twin.end()));
}


// ---- round trips ----

// A LAS file of `count` made-up points: coordinates walking with jumps,
// returns, flags and classes changing now and then, GPS times in two
// interleaved series with jumps, colours grey and coloured in 8 and 16 bits,
// extra bytes some constant and some not, and points spread over
// `channels` scanner channels. `still` keeps every field but the position
// constant, so that the layered coder leaves its layers out.
struct MadeUp {
    int format;
    unsigned extra;
    uint32_t count;
    unsigned channels;
    bool still;
};

// Record length by point format, 0 to 10, before extra bytes. make_las has to fill exactly this
// much: format 3 is 20 + 8 for the time + 6 for the colour = 34.
const uint16_t kBaseLength[11] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};

// Builds header, one VLR, the records and, from format 6 up, one EVLR. The same description and
// seed give the same bytes, so a failing case can be rebuilt from its trace.
bytes make_las(const MadeUp &w, uint32_t seed)
{
    std::mt19937 rng(seed);
    // Gives 0 to n - 1; n must not be zero.
    auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };
    // Formats from 6 up belong to LAS 1.4 with its header of 375 bytes; the others are written as
    // 1.2 with 227.
    int minor = w.format >= 6 ? 4 : 2;
    uint16_t header = minor == 4 ? 375 : 227, length = (uint16_t)(kBaseLength[w.format] + w.extra);
    // A VLR is a 54-byte header and its payload, here ten bytes, whose length goes at offset 20.
    // The rest of the header stays zero.
    bytes vlr(54 + 10, 0);
    memcpy(vlr.data() + 2, "orkal test", 10);
    put<uint16_t>(vlr.data() + 20, 10);
    for (int i = 0; i < 10; i++) vlr[54 + i] = (uint8_t)(i * 7);
    bytes las(header, 0);
    memcpy(las.data(), "LASF", 4);
    las[24] = 1, las[25] = (uint8_t)minor;
    put<uint16_t>(las.data() + 94, header);
    // The points start behind the VLR, at 227 + 64 = 291 or 375 + 64 = 439.
    put<uint32_t>(las.data() + 96, header + (uint32_t)vlr.size());
    put<uint32_t>(las.data() + 100, 1);
    las[104] = (uint8_t)w.format;
    put<uint16_t>(las.data() + 105, length);
    // Just one of the two counts is filled in, so las_records needs its fall-back to read the 1.4
    // files.
    if (minor == 4) put<uint64_t>(las.data() + 247, w.count);
    else put<uint32_t>(las.data() + 107, w.count);
    for (int k = 0; k < 3; k++) put<double>(las.data() + 131 + 8 * k, 0.01);
    las.insert(las.end(), vlr.begin(), vlr.end());

    int32_t xyz[3] = {100000, -200000, 5000};
    double t[2] = {1.0e8, 3.0e5};
    uint16_t rgb[4] = {120, 80, 40, 999};
    uint8_t fields[8] = {0};
    unsigned channel = 0;
    for (uint32_t i = 0; i < w.count; i++) {
        bytes rec(length, 0);
        uint8_t *p = rec.data();
        // Jumps wrap around as the 32-bit integers of the file do.
        for (int k = 0; k < 3; k++)
            xyz[k] = (int32_t)((uint32_t)xyz[k] + (pick(50) == 0 ? (uint32_t)rng() : (uint32_t)((int32_t)pick(400) - 200)));
        for (int k = 0; k < 3; k++) put(p + 4 * k, xyz[k]);
        if (!w.still) {
            // Each field changes about once in ten points, which leaves runs of equal values
            // between the changes. In a still file they all remain zero.
            for (uint8_t &f : fields)
                if (pick(10) == 0) f = (uint8_t)rng();
            if (pick(5) == 0) channel = pick(w.channels);
        }
        put<uint16_t>(p + 12, w.still ? 77 : (uint16_t)(fields[0] * 37 + pick(3)));
        // The return number r lies in 1 to n. In a still file fields[1] is zero, so n = 1 and r =
        // 1 for every point.
        unsigned n = 1 + fields[1] % 5, r = 1 + pick(n);
        // About a third of the points advance the second series, the rest the first, which jumps
        // by 1e5 once in twenty steps. Both keep their own last time, so they go on from where
        // they left off.
        double gps = w.still ? t[0] : (pick(3) == 0 ? (t[1] += pick(100) * 1e-5) : (t[0] += pick(20) == 0 ? 1e5 : 1e-4));
        // Negative zero equals zero as a number but not in its bits, so it only survives a codec
        // that treats the time as a 64-bit pattern.
        if (!w.still && pick(200) == 0) gps = -0.0;
        size_t at;
        if (w.format < 6) {
            // Older formats pack r into bits 0 to 2 and n into bits 3 to 5, with two flags above:
            // r = 2 of n = 3 gives 2 | 24 = 26.
            p[14] = (uint8_t)(r | n << 3 | (fields[2] & 0xC0));
            p[15] = fields[3];
            p[16] = (uint8_t)(fields[4] % 60);
            p[17] = fields[5];
            put<uint16_t>(p + 18, fields[6]);
            at = 20;
            // Formats 0 and 2 have no time, so what follows starts at 20 for them and at 28 for
            // the others.
            if (w.format == 1 || w.format >= 3) put(p + at, gps), at += 8;
        } else {
            // Both numbers have four bits here. A third of the points take any r from 0 to 15, so
            // r may be zero or greater than n, and the codec has to keep such pairs too.
            if (!w.still) n = 1 + fields[1] % 15, r = pick(3) == 0 ? pick(16) : 1 + pick(n);
            p[14] = (uint8_t)(r | n << 4);
            // The mask clears bits 4 and 5 for the scanner channel, so channel 2 adds 0x20. Two
            // bits hold 0 to 3, which limits `channels` to 4.
            p[15] = (uint8_t)((fields[2] & 0xCF) | channel << 4);
            p[16] = fields[3];
            p[17] = fields[5];
            // The largest product, 255 * 91 = 23205, still fits the signed 16-bit scan angle.
            put<int16_t>(p + 18, (int16_t)(fields[4] * 91));
            put<uint16_t>(p + 20, fields[6]);
            put(p + 22, gps);
            at = 30;
        }
        bool colour = w.format == 2 || w.format == 3 || w.format == 5 || w.format == 7 || w.format == 8 || w.format == 10;
        if (colour) {
            if (!w.still && pick(4) == 0) {
                for (uint16_t &c : rgb) c = (uint16_t)(c + pick(600) - 300);
                // Now and then the three colours become equal, so that grey points occur among the
                // coloured ones.
                if (pick(3) == 0) rgb[1] = rgb[2] = rgb[0];
            }
            // Formats 8 and 10 carry near infrared as a fourth value after the three colours.
            unsigned k = w.format >= 8 ? 4 : 3;
            for (unsigned c = 0; c < k; c++) put(p + at + 2 * c, rgb[c]);
            at += 2 * k;
        }
        // The wave packet fields take 1 + 8 + 4 + 4 * 4 = 29 bytes: descriptor index, offset, size
        // and four floats.
        if (w.format == 4 || w.format == 5 || w.format == 9 || w.format == 10) {
            p[at] = 1;
            put<uint64_t>(p + at + 1, 4000ull * i);
            put<uint32_t>(p + at + 9, pick(3) ? 4000 : 3000);
            for (int k = 0; k < 4; k++) put<float>(p + at + 13 + 4 * k, (float)pick(1000) / 7);
            at += 29;
        }
        // Odd extra bytes hold their own index throughout, while even ones go up by one every
        // three points and wrap at 256. `at` now equals the base length, so these bytes end the
        // record exactly.
        for (unsigned e = 0; e < w.extra; e++) p[at + e] = e % 2 || w.still ? (uint8_t)e : (uint8_t)(i / 3 + e);
        las.insert(las.end(), rec.begin(), rec.end());
    }
    if (minor == 4) {
        // The EVLR's position is the size so far, so it has to be stored before the EVLR is
        // appended.
        put<uint64_t>(las.data() + 235, las.size());
        put<uint32_t>(las.data() + 243, 1);
        // An EVLR header has 60 bytes, and its payload length at offset 20 takes eight bytes where
        // a VLR has two.
        bytes evlr(60 + 5, 0);
        memcpy(evlr.data() + 2, "orkal evlr", 10);
        put<uint64_t>(evlr.data() + 20, 5);
        memcpy(evlr.data() + 60, "after", 5);
        las.insert(las.end(), evlr.begin(), evlr.end());
    }
    return las;
}

// A made-up file and the number of points in each chunk when it is compressed.
struct RoundTrip {
    MadeUp points;
    uint32_t chunk;
};

// Every writable format back to the same file byte for byte, through one
// chunk or several, with several scanner channels and extra bytes; the
// wave packet formats come back too.
TEST(LazRoundTrips, LasThroughLazComesBackByteForByte)
{
    // A chunk size of 50000 holds every file here in one chunk; 700 splits 3000 points into four
    // full chunks and one of 200. The last cases are the edges: a single point, no points, and 101
    // chunks of one point.
    const RoundTrip cases[] = {
        {{0, 0, 3000, 1, false}, 50000}, {{0, 3, 3000, 1, false}, 700},  {{1, 0, 3000, 1, false}, 50000},
        {{1, 0, 3000, 1, false}, 999},   {{2, 0, 3000, 1, false}, 700},  {{3, 2, 3000, 1, false}, 50000},
        {{3, 0, 3000, 1, true}, 1000},   {{4, 0, 500, 1, false}, 200},   {{5, 1, 500, 1, false}, 50000},
        {{6, 0, 3000, 1, false}, 50000}, {{6, 0, 3000, 4, false}, 700},  {{6, 0, 2000, 1, true}, 600},
        {{7, 2, 3000, 3, false}, 50000}, {{7, 0, 3000, 2, false}, 1000}, {{7, 1, 1500, 1, true}, 50000},
        {{8, 3, 3000, 4, false}, 800},   {{8, 0, 3000, 1, false}, 50000}, {{9, 0, 500, 2, false}, 200},
        {{10, 2, 500, 3, false}, 50000}, {{1, 0, 1, 1, false}, 50000},   {{7, 0, 1, 1, false}, 50000},
        {{3, 0, 0, 1, false}, 50000},    {{8, 0, 0, 1, false}, 50000},   {{6, 2, 101, 4, false}, 1},
    };
    for (const RoundTrip &c : cases) {
        const MadeUp &w = c.points;
        SCOPED_TRACE(testing::Message() << "format " << w.format << ", " << w.extra << " extra bytes, " << w.count
                                        << " points in chunks of " << c.chunk << ", " << w.channels << " channels"
                                        << (w.still ? ", still" : ""));
        bytes las = make_las(w, 11 + w.format), laz, back;
        std::string error;
        ASSERT_TRUE(laz_from_las(las.data(), las.size(), "made.las", &laz, &error, c.chunk)) << error;
        ASSERT_TRUE(laz_is_compressed(laz.data(), laz.size()));
        ASSERT_TRUE(laz_to_las(laz.data(), laz.size(), "made.laz", 2, &back, &error)) << error;
        // The whole file is compared, so the header, the VLR and the EVLR have to come back as
        // well as the records.
        EXPECT_TRUE(back == las);
        // Small files are left out, because the parts of a LAZ file that do not shrink with the
        // points weigh too much in them.
        if (w.count >= 3000) {
            EXPECT_LT(laz.size(), las.size() / 2);
        }
    }
}

// What an outside decoder (laz-perf in node, installed into tests/node by
// scripts/setup) makes of a LAZ file's records; empty, with a failure
// added, when it cannot.
bytes outside_records(const bytes &laz)
{
    std::string node = std::string(ORKAL_SOURCE_DIR) + "/tests/node";
    // Checked up front, so that a missing tool gives a clear failure and not an error from the
    // script.
    if (system(("test -d '" + node + "/node_modules/laz-perf' && node --version >/dev/null 2>&1").c_str()) != 0) {
        ADD_FAILURE() << "the outside LAZ decoder is missing: scripts/setup installs node and laz-perf into " << node;
        return {};
    }
    TempDir dir;
    std::string in = dir.path("o.laz"), out = dir.path("o.bin");
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // on disk before node opens it.
    std::ofstream(in, std::ios::binary).write((const char *)laz.data(), (std::streamsize)laz.size());
    std::string said;
    // Error output is merged into the pipe and read to its end before pclose. The child then
    // cannot block on a full pipe, and the failure message shows what it printed.
    FILE *f = popen(("cd '" + node + "' && node read_laz.mjs '" + in + "' '" + out + "' 2>&1").c_str(), "r");
    char buf[512];
    while (f && fgets(buf, sizeof buf, f)) said += buf;
    if (!f || pclose(f) != 0) ADD_FAILURE() << "laz-perf: " << said;
    // After a failed run there may be no output file; the result is then empty and the caller's
    // comparison fails too.
    return slurp(out);
}

// Orkal's LAZ is the LAZ of other decoders: laz-perf reads exactly the
// records written, through one chunk or several, several scanner channels
// and extra bytes.
TEST(LazRoundTrips, AnOutsideDecoderReadsTheRecordsWritten)
{
    const RoundTrip cases[] = {
        {{0, 0, 3000, 1, false}, 50000}, {{0, 3, 3000, 1, false}, 700},  {{1, 2, 3000, 1, false}, 999},
        {{2, 0, 3000, 1, false}, 700},   {{2, 1, 2000, 1, true}, 50000}, {{3, 4, 3000, 1, false}, 50000},
        {{3, 0, 3000, 1, false}, 1000},  {{6, 0, 3000, 4, false}, 700},  {{6, 2, 3000, 1, false}, 50000},
        {{7, 1, 3000, 3, false}, 50000}, {{7, 0, 3000, 2, false}, 1000}, {{8, 3, 3000, 4, false}, 800},
        {{8, 0, 2000, 1, true}, 50000},
    };
    for (const RoundTrip &c : cases) {
        const MadeUp &w = c.points;
        SCOPED_TRACE(testing::Message() << "format " << w.format << ", " << w.extra << " extra bytes, " << w.count
                                        << " points in chunks of " << c.chunk << ", " << w.channels << " channels");
        // The seeds differ from those of the round trips, so the same format is tried with other
        // points.
        bytes las = make_las(w, 23 + w.format), laz;
        std::string error;
        ASSERT_TRUE(laz_from_las(las.data(), las.size(), "made.las", &laz, &error, c.chunk)) << error;
        bytes seen = outside_records(laz);
        // Comparing the sizes first makes a failure show two numbers; the comparison below only
        // says that the records differ.
        EXPECT_EQ(seen.size(), las_records(las).size());
        EXPECT_TRUE(seen == las_records(las));
    }
}

// ---- bad files ----

// Where the parts of a LAZ file written here lie (it has no EVLRs).
struct LazParts {
    uint32_t offset;   // of the point data
    uint64_t table;    // of the chunk table
    size_t vlr;        // of the LASzip VLR's payload
};

LazParts parts_of(const bytes &laz)
{
    LazParts p;
    p.offset = get<uint32_t>(laz.data() + 96);
    // The point data of a LAZ file begins with the eight-byte position of its chunk table; the
    // first chunk follows it.
    p.table = get<uint64_t>(laz.data() + p.offset);
    p.vlr = 0;
    // Walks the VLRs from the end of the header, each 54 bytes plus the payload length at its
    // offset 20. p.vlr stays 0 when none of them is LASzip's.
    size_t at = get<uint16_t>(laz.data() + 94);
    for (uint32_t i = 0; i < get<uint32_t>(laz.data() + 100); i++) {
        // The name is shorter than the 16 bytes compared, so the match includes its terminating
        // zero and a longer user ID does not pass.
        if (!strncmp((const char *)laz.data() + at + 2, "laszip encoded", 16)) p.vlr = at + 54;
        at += 54 + get<uint16_t>(laz.data() + at + 20);
    }
    return p;
}

// Replaces the chunk table by one listing these chunk sizes.
void set_table(bytes *laz, const std::vector<uint32_t> &sizes)
{
    // The position has to be taken before the file is cut.
    LazParts p = parts_of(*laz);
    // Keeps the table's version and count fields, eight bytes together, and drops everything
    // behind them. The table stays where it was, so the position stored at the points' start
    // remains right.
    laz->resize(p.table + 8);
    put<uint32_t>(laz->data() + p.table + 4, (uint32_t)sizes.size());
    bytes stream = laz_chunk_table_encode({}, sizes, false);
    laz->insert(laz->end(), stream.begin(), stream.end());
}

// The inverse of what set_table writes: the number of chunks, then a coded stream of their byte
// sizes.
std::vector<uint32_t> chunk_sizes(const bytes &laz)
{
    LazParts p = parts_of(laz);
    std::vector<uint32_t> sizes;
    uint32_t n = get<uint32_t>(laz.data() + p.table + 4);
    laz_decoder d;
    laz_dec_init(&d, laz.data() + p.table + 8, laz.size() - p.table - 8);
    laz_intc ic;
    laz_intc_init(&ic, 32, 2);
    int32_t last = 0;
    // Each size is coded against the one before it, starting from 0, so the value just decoded
    // becomes the next prediction.
    for (uint32_t i = 0; i < n; i++) sizes.push_back((uint32_t)(last = laz_intc_decode(&ic, &d, last, 1)));
    return sizes;
}

// One way to spoil a file that was written correctly, and the words that the refusal must contain.
struct Damage {
    const char *name;
    int format;
    std::function<void(bytes *)> damage;
    const char *said;  // part of the message
};

TEST(LazBadFiles, AreRefusedNamingTheFileAndTheChunk)
{
    // Each case starts from 2000 points in chunks of 700, that is 700, 700 and 600, which is why
    // the messages speak of three chunks.
    const Damage cases[] = {
        {"a chunk cut short", 1,
         [](bytes *z) {
             std::vector<uint32_t> s = chunk_sizes(*z);
             // Moving nine bytes from the second size to the third leaves the sum as it was, so
             // the table still fits the file and the fault only shows while chunk 2 is decoded.
             s[1] -= 9, s[2] += 9;
             set_table(z, s);
         },
         "chunk 2 of 3: the chunk is cut short"},
        {"a layered chunk cut short", 7,
         [](bytes *z) {
             std::vector<uint32_t> s = chunk_sizes(*z);
             s[1] -= 9, s[2] += 9;
             set_table(z, s);
         },
         "chunk 2 of 3"},
        {"chunks beyond the table", 1,
         [](bytes *z) {
             std::vector<uint32_t> s = chunk_sizes(*z);
             // The first chunk now reaches past the chunk table, which has to be noticed from the
             // sizes alone.
             s[0] += 100000;
             set_table(z, s);
         },
         "chunk 1 of 3 does not lie between the points' start and the chunk table (the chunk table is corrupt)"},
        {"too few chunks", 1, [](bytes *z) { set_table(z, {100}); }, "lists 1 chunks where 2000 points"},
        {"a table of another version", 1,
         [](bytes *z) { put<uint32_t>(z->data() + parts_of(*z).table, 1); }, "chunk table has version 1"},
        {"a table beyond the file", 1, [](bytes *z) { z->resize(z->size() / 2); }, "chunk table position"},
        {"items of the other family", 1,
         [](bytes *z) { put<uint16_t>(z->data() + parts_of(*z).vlr + 34, LAZ_POINT14); },
         "the item list contradicts the point format"},
        {"items that miss the colour", 3,
         [](bytes *z) {
             size_t v = parts_of(*z).vlr;
             // The items start at payload offset 34 and take six bytes each, for type, size and
             // version. 34 + 12 is therefore the type of the third item, and 38 in a later case
             // the version of the first.
             put<uint16_t>(z->data() + v + 34 + 12, LAZ_BYTE);
         },
         "the item list contradicts the point format"},
        {"a record length too small", 1, [](bytes *z) { put<uint16_t>(z->data() + 105, 27); },
         "records of 27 bytes are shorter than format 1 needs (28)"},
        {"item version 1", 1, [](bytes *z) { put<uint16_t>(z->data() + parts_of(*z).vlr + 38, 1); },
         "item version 1 (LASzip 1.x, 2010-2011) is not supported"},
        {"compatibility mode", 1, [](bytes *z) { z->at(parts_of(*z).vlr + 8) |= 1; },
         "uses the LAS 1.4 compatibility mode"},
        {"variable chunks without a table", 7,
         [](bytes *z) {
             LazParts p = parts_of(*z);
             // Offset 12 of the payload is the chunk size in points. With this value the chunks
             // vary in size and only the table could tell how, but its position is then set to -1.
             put<uint32_t>(z->data() + p.vlr + 12, LAZ_VARIABLE_CHUNKS);
             put<int64_t>(z->data() + p.offset, -1);
         },
         "has no chunk table (its writer was interrupted) and chunks of varying size"},
        {"no LASzip VLR", 1, [](bytes *z) { z->at(parts_of(*z).vlr - 54 + 2) = 'x'; }, "has no LASzip VLR"},
    };
    for (const Damage &c : cases) {
        SCOPED_TRACE(c.name);
        bytes las = make_las({c.format, 0, 2000, 2, false}, 5), laz;
        std::string error;
        ASSERT_TRUE(laz_from_las(las.data(), las.size(), "cave.las", &laz, &error, 700)) << error;
        c.damage(&laz);
        laz_points p;
        EXPECT_FALSE(laz_decode_points(laz.data(), laz.size(), "cave.laz", 2, &p, &error));
        // The file was written under the name cave.las, so finding cave.laz shows that the message
        // comes from the decoding.
        EXPECT_NE(error.find("cave.laz"), std::string::npos) << error;
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
        // A refused file must not hand out the records of the chunks that did decode.
        EXPECT_TRUE(p.records.empty());
    }
}

// A table position of -1 is a writer that could not seek back: the table's
// position is the file's last eight bytes, or, when those do not give it,
// the chunks are read one after another, as when the writer stopped before
// the table.
TEST(LazBadFiles, MissingTablePositionsAreFoundOrTheChunksReadInOrder)
{
    // One format of each family, since point-wise and layered chunks are read in different ways.
    for (int format : {1, 8}) {
        SCOPED_TRACE(format);
        bytes las = make_las({format, 2, 2000, 3, false}, 9), laz;
        std::string error;
        ASSERT_TRUE(laz_from_las(las.data(), las.size(), "cave.las", &laz, &error, 700)) << error;
        LazParts p = parts_of(laz);
        // Three copies of one file: at_end gets the table's position as its last eight bytes,
        // stopped ends where the table would begin, and lost keeps its table but nothing that says
        // where it is.
        bytes at_end = laz, stopped = laz, lost = laz;
        put<int64_t>(at_end.data() + p.offset, -1);
        bytes where(8);
        put<int64_t>(where.data(), (int64_t)p.table);
        at_end.insert(at_end.end(), where.begin(), where.end());
        // Here the position field holds the points' own start, where no table can be, and the file
        // is cut at the table's first byte.
        put<int64_t>(stopped.data() + p.offset, p.offset);
        stopped.resize(p.table);
        put<int64_t>(lost.data() + p.offset, -1);
        for (const bytes *z : {&at_end, &stopped, &lost}) {
            bytes back;
            ASSERT_TRUE(laz_to_las(z->data(), z->size(), "cave.laz", 2, &back, &error)) << error;
            EXPECT_TRUE(las_records(back) == las_records(las));
        }
    }
}

}  // namespace
