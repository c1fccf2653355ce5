// Photo decoding against known pixels: JPEG in colour, grey and progressive
// form, PNG, scaled decoding, and the images that must fail cleanly.
#include <cstdio>

#include <jpeglib.h>
#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "base/gfx.h"
#include "base/orkal.h"
#include "nvm/nvm.h"
#include "nvm/nvm_cam.h"
#include "nvm/nvm_image.h"
#include "support.h"

namespace {

// Four quadrants: red, green / blue, white.
const unsigned char kQuad[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

// Samples are interleaved, top row first and without padding. With three components each quadrant
// takes its kQuad colour; with one component the rows are all alike, 40 in the left half and 200
// in the right.
std::vector<unsigned char> quadrants(int w, int h, int comps)
{
    std::vector<unsigned char> px((size_t)w * h * comps);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // The two comparisons give 0 or 1, so the index runs 0 to 3 in reading order. In a
            // 64x32 image, (60, 4) gives 0 * 2 + 1 = 1, green, and (4, 28) gives 1 * 2 + 0 = 2,
            // blue.
            const unsigned char *c = kQuad[(y >= h / 2) * 2 + (x >= w / 2)];
            for (int k = 0; k < comps; k++) px[((size_t)y * w + x) * comps + k] = comps == 1 ? (unsigned char)(x >= w / 2 ? 200 : 40) : c[k];
        }
    return px;
}

// Quality 100 keeps the coding loss small, so that decoded pixels can be compared with the source
// colours within a few levels.
void write_jpeg(const std::string &path, int w, int h, bool grey, bool progressive)
{
    std::vector<unsigned char> px = quadrants(w, h, grey ? 1 : 3);
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The error handler must be in place before the compressor is created, since creating it can
    // already report an error. The standard handler ends the process on a fatal one.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    FILE *f = fopen(path.c_str(), "wb");
    jpeg_stdio_dest(&c, f);
    c.image_width = (JDIMENSION)w, c.image_height = (JDIMENSION)h;
    c.input_components = grey ? 1 : 3;
    c.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on in_color_space, so that is set first. Quality and progression come
    // afterwards, because the defaults would overwrite them.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 100, TRUE);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    // libjpeg advances next_scanline by the rows it has accepted, so the loop needs no counter of
    // its own.
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = &px[(size_t)c.next_scanline * w * c.input_components];
        jpeg_write_scanlines(&c, &row, 1);
    }
    // Finishing writes out what is still buffered and the end marker, so it has to come before
    // fclose. The library leaves closing the stream to its caller.
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    fclose(f);
}

void write_png(const std::string &path, int w, int h)
{
    std::vector<unsigned char> px = quadrants(w, h, 3);
    png_image img;
    // libpng's simplified interface expects a zeroed structure with the version filled in before
    // any call.
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = (png_uint_32)w, img.height = (png_uint_32)h, img.format = PNG_FORMAT_RGB;
    // A row stride of 0 means tightly packed rows, here w * 3 bytes, which is how quadrants lays
    // them out.
    png_image_write_to_file(&img, path.c_str(), 0, px.data(), 0, nullptr);
}

struct NvmImage : ::testing::Test {
    TempDir dir;
    void SetUp() override { orkal_init(&state); }

    // Decodes a file of the folder as the program does, within its size limit.
    int decode(const char *name, int maxSide, nvm_image *img, char *reason, size_t rs) const
    {
        return nvm_decode_image(dir.path(name).c_str(), maxSide, state.tuning.imageLimit, img, reason, rs);
    }

    // The pixel at (x, y) of an RGBA buffer w wide is within 6 of rgb.
    static void expect_pixel(const unsigned char *px, int w, int x, int y, const unsigned char *rgb)
    {
        // Decoded pixels take four bytes each with no row padding, whether the file was grey or
        // colour. The colour channels get a tolerance for JPEG loss, while alpha must be exactly
        // opaque.
        const unsigned char *p = px + ((size_t)y * w + x) * 4;
        for (int k = 0; k < 3; k++) EXPECT_NEAR(p[k], rgb[k], 6) << "at " << x << "," << y << " channel " << k;
        EXPECT_EQ(p[3], 255);
    }
};

TEST_F(NvmImage, DecodesColourJpegPlainAndProgressiveAndPng)
{
    // The colour borders at x = 32 and y = 16 fall on multiples of 16, so no JPEG block mixes two
    // colours even with halved chroma. The samples below also keep well away from those borders.
    write_jpeg(dir.path("plain.jpg"), 64, 32, false, false);
    write_jpeg(dir.path("prog.jpg"), 64, 32, false, true);
    write_png(dir.path("photo.png"), 64, 32);
    for (const char *name : {"plain.jpg", "prog.jpg", "photo.png"}) {
        SCOPED_TRACE(name);
        nvm_image img;
        char reason[256];
        // A maximum side of 0 asks for the full size. After a success the pixels belong to the
        // caller, who releases them with free.
        ASSERT_EQ(decode(name, 0, &img, reason, sizeof reason), 1) << reason;
        EXPECT_EQ(img.width, 64);
        EXPECT_EQ(img.height, 32);
        // Top row first: red at the top left, white at the bottom right.
        expect_pixel(img.pixels, 64, 4, 4, kQuad[0]);
        expect_pixel(img.pixels, 64, 60, 4, kQuad[1]);
        expect_pixel(img.pixels, 64, 4, 28, kQuad[2]);
        expect_pixel(img.pixels, 64, 60, 28, kQuad[3]);
        free(img.pixels);
    }
}

TEST_F(NvmImage, GreyJpegComesOutAsGreyRgba)
{
    write_jpeg(dir.path("grey.jpg"), 32, 16, true, false);
    nvm_image img;
    char reason[256];
    ASSERT_EQ(decode("grey.jpg", 0, &img, reason, sizeof reason), 1) << reason;
    // The single grey sample must be repeated in red, green and blue. x = 2 lies in the left half
    // of the 32 wide image and x = 30 in the right.
    const unsigned char dark[3] = {40, 40, 40}, light[3] = {200, 200, 200};
    expect_pixel(img.pixels, 32, 2, 8, dark);
    expect_pixel(img.pixels, 32, 30, 8, light);
    free(img.pixels);
}

TEST_F(NvmImage, LargeImagesComeOutScaledTheCameraKeepsItsSize)
{
    write_jpeg(dir.path("big.jpg"), 640, 320, false, false);
    write_png(dir.path("big.png"), 640, 320);
    // For a side of 100, 2/8 of 640 would be 160 and too wide, so 1/8 gives 80. For 30 even 1/8 is
    // too wide, and 80 reduced by a further 3 gives 27 after rounding up.
    const std::pair<int, int> cases[] = {{320, 320}, {100, 80}, {30, 27}};  // max side, JPEG width: eighths, then a box filter
    for (const char *name : {"big.jpg", "big.png"})
        for (auto [max, want] : cases) {
            SCOPED_TRACE(std::string(name) + " max " + std::to_string(max));
            nvm_image img;
            char reason[256];
            ASSERT_EQ(decode(name, max, &img, reason, sizeof reason), 1) << reason;
            EXPECT_LE(img.width, max);
            EXPECT_LE(img.height, max);
            // Character 4 is the first of the extension, 'j' or 'p'. Exact widths are checked for
            // the JPEG only; the PNG just has to fit the limit.
            if (name[4] == 'j') {
                EXPECT_EQ(img.width, want);
            }
            EXPECT_EQ(img.fullWidth, 640);
            // Checking near opposite corners with the returned width as the row length also shows
            // that the scaled rows are packed and still in order.
            expect_pixel(img.pixels, img.width, img.width - 2, img.height - 2, kQuad[3]);
            expect_pixel(img.pixels, img.width, 1, 1, kQuad[0]);
            free(img.pixels);
        }

    // Through a camera: the buffer is scaled, the camera keeps the true size.
    std::string name = "big.jpg";
    rk_nvm nvm{};
    nvm.dirname = dir.dir.data();
    rk_nvmcam cam{};
    // The camera only points at the name's characters, so the string has to outlive the camera's
    // use.
    cam.nvm = &nvm, cam.filename = name.data();
    int w, h;
    // With a limit of 256, 4/8 would give 320 and is too wide, so 3/8 is the largest eighth that
    // fits.
    unsigned char *px = nvm_load_jpeg(&state, &cam, 256, &w, &h);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 240);  // 3/8 of 640
    EXPECT_EQ(cam.width, 640.0f);
    EXPECT_EQ(cam.height, 320.0f);
    EXPECT_STREQ(nvm_image_failure(), "");
    free(px);
}

// The texture is reduced to the graphics layer's largest texture; a layer
// without a limit of its own (the headless one) leaves it to the tuning.
TEST_F(NvmImage, TextureTakesTheLayersLimitElseTheTunedOne)
{
    write_jpeg(dir.path("big.jpg"), 640, 320, false, false);
    // Lambdas turned into plain function pointers cannot capture locals; static variables are
    // reachable without a capture.
    static int layerLimit, width;
    rk_gfx_ops ops = orkal_gfx_headless;
    ops.maxTexture = [](rk_state *) { return layerLimit; };
    ops.texture = [](rk_state *, const unsigned char *, int w, int) { width = w; };
    orkal_gfx_use(&state, &ops);
    std::string name = "big.jpg";
    rk_nvm nvm{};
    nvm.dirname = dir.dir.data();
    rk_nvmcam cam{};
    cam.nvm = &nvm, cam.filename = name.data();
    // A layer limit of 0 means none, and the tuned value then applies, itself 0 for full size. The
    // last case shows that the layer's limit wins even when it is the larger: 300 allows 3/8, 240,
    // although 100 is tuned.
    struct Case {
        int layer, tuned, width;  // JPEG widths in eighths of 640
    } cases[] = {{0, 0, 640}, {0, 256, 240}, {100, 256, 80}, {300, 100, 240}};
    for (const Case &c : cases) {
        // Clearing width keeps the previous case's value from passing if no texture is handed
        // over.
        layerLimit = c.layer, state.tuning.maxTexture = c.tuned, width = 0;
        ASSERT_EQ(nvm_load_texture(&state, &nvm, &cam), 1) << nvm_image_failure();
        EXPECT_EQ(width, c.width) << "layer " << c.layer << ", tuned " << c.tuned;
    }
}

TEST_F(NvmImage, FindsPhotosInSubfoldersAndByAbsoluteName)
{
    std::filesystem::create_directories(dir.path("shots"));
    write_png(dir.path("shots/a.png"), 8, 6);
    std::string sub = "shots/a.png", abs = dir.path("shots/a.png");
    rk_nvm nvm{};
    nvm.dirname = dir.dir.data();
    // Both names must resolve to the same path: the relative one is joined to the folder, the
    // absolute one is taken as it is.
    for (std::string *name : {&sub, &abs}) {
        rk_nvmcam cam{};
        cam.nvm = &nvm, cam.filename = name->data();
        char *path = nvm_image_path(&nvm, &cam);
        EXPECT_EQ(std::string(path), abs);
        free(path);
        ASSERT_EQ(nvm_cam_size(&state, &nvm, &cam), 1);
        EXPECT_EQ(cam.width, 8.0f);
        EXPECT_EQ(cam.height, 6.0f);
    }
}

struct BadCase {
    const char *name;
    const char *reason;  // part of the failure text
};

TEST_F(NvmImage, BrokenImagesFailCleanly)
{
    write_jpeg(dir.path("good.jpg"), 64, 64, false, true);
    write_png(dir.path("good.png"), 64, 64);
    std::string jpg = read_file(dir.path("good.jpg")), png = read_file(dir.path("good.png"));
    dir.write("truncated.jpg", jpg.substr(0, jpg.size() / 2));
    std::string corrupt = jpg;
    // The last two bytes, the end marker, stay intact, so the file still ends properly and only
    // its content is damaged.
    for (size_t k = corrupt.size() / 2; k < corrupt.size() - 2; k++) corrupt[k] = (char)0xff;
    dir.write("corrupt.jpg", corrupt);
    // The closing IEND chunk takes 12 bytes, so cutting 20 also removes the last 8 of the image
    // data chunk, its checksum included.
    dir.write("truncated.png", png.substr(0, png.size() - 20));
    // Three bytes hold the start marker and the first byte of the next one: enough to be
    // recognised as a JPEG, but without any dimensions.
    dir.write("header.jpg", jpg.substr(0, 3));
    dir.write("text.jpg", "not a photo");
    dir.write("empty.jpg", "");
    const BadCase cases[] = {
        {"truncated.jpg", ""}, {"corrupt.jpg", ""}, {"truncated.png", ""}, {"header.jpg", ""},
        {"text.jpg", "not a JPEG or PNG image"}, {"empty.jpg", "empty file"},
        {"missing.jpg", "No such file or directory"},
    };
    rk_nvm nvm{};
    nvm.dirname = dir.dir.data();
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.name;
        rk_nvmcam cam{};
        cam.nvm = &nvm, cam.filename = name.data();
        int w = -1, h = -1;
        EXPECT_EQ(nvm_load_jpeg(&state, &cam, 0, &w, &h), nullptr);
        std::string text = nvm_image_failure();
        // Searching backwards from position 0 can only match at the very start, so this tests the
        // prefix. The length check further down demands a reason after it.
        EXPECT_EQ(text.rfind("no image: " + dir.path(c.name) + ": ", 0), 0u) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_GT(text.size(), ("no image: " + dir.path(c.name) + ": ").size()) << text;
    }
}

// Warnings that leave every pixel decoded pass, and the photo keeps its
// size; a file cut before its data ends still fails.
TEST_F(NvmImage, HarmlessJpegWarningsPassDamagedDataFails)
{
    write_jpeg(dir.path("plain.jpg"), 64, 32, false, false);
    write_jpeg(dir.path("prog.jpg"), 64, 32, false, true);
    const std::string plain = read_file(dir.path("plain.jpg")), prog = read_file(dir.path("prog.jpg"));
    // The identifier follows the start marker, the segment marker and the segment length, two
    // bytes each. That puts the revision at bytes 11 and 12, which are changed below.
    ASSERT_EQ(plain.substr(6, 5), std::string("JFIF\0", 5));
    std::string jfif = plain;
    jfif[11] = 2, jfif[12] = 1;  // revision 2.01
    std::string stray = plain;
    stray.insert(stray.find("\xff\xdb"), std::string("\0\0", 2));  // before the first table
    // Encoded data never holds 0xff followed by 0xda, so the last match is the last scan's marker.
    // The midpoint between it and the end of the file lies inside the encoded data.
    const size_t lastScan = prog.rfind("\xff\xda"), inData = (plain.rfind("\xff\xda") + plain.size()) / 2;
    // Dropping the final two bytes removes only the end marker, so every pixel is still there. A
    // missing last scan gives the same message yet must fail, so the text alone cannot decide the
    // outcome.
    struct Case {
        const char *name;
        std::string bytes;
        bool whole;
        const char *text;  // the note, or the reason of a failure
    } cases[] = {
        {"jfif201.jpg", jfif, true, "unknown JFIF revision number 2.01"},
        {"stray.jpg", stray, true, "2 extraneous bytes before marker 0xdb"},
        {"no-end.jpg", plain.substr(0, plain.size() - 2), true, "Premature end of JPEG file"},
        {"no-end-progressive.jpg", prog.substr(0, prog.size() - 2), true, "Premature end of JPEG file"},
        {"last-scan-missing.jpg", prog.substr(0, lastScan), false, "Premature end of JPEG file"},
        {"cut-in-data.jpg", plain.substr(0, inData), false, "premature end of data segment"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dir.write(c.name, c.bytes);
        nvm_image img;
        char reason[256];
        int w = 0, h = 0;
        // The dimensions come from the header, so they are known even for the files whose pixels
        // fail to decode.
        ASSERT_EQ(nvm_image_size(dir.path(c.name).c_str(), &w, &h, reason, sizeof reason), 1) << reason;
        EXPECT_EQ(w, 64);
        EXPECT_EQ(h, 32);
        ASSERT_EQ(nvm_decode_image(dir.path(c.name).c_str(), 0, state.tuning.imageLimit, &img, reason, sizeof reason), c.whole ? 1 : 0)
            << reason;
        if (!c.whole) {
            EXPECT_NE(std::string(reason).find(c.text), std::string::npos) << reason;
            continue;
        }
        EXPECT_NE(std::string(img.note).find(c.text), std::string::npos) << img.note;
        expect_pixel(img.pixels, 64, 4, 4, kQuad[0]);
        expect_pixel(img.pixels, 64, 60, 28, kQuad[3]);
        free(img.pixels);
    }
}

TEST_F(NvmImage, ImagesOverTheLimitAreRefused)
{
    write_jpeg(dir.path("a.jpg"), 64, 64, false, false);
    write_png(dir.path("a.png"), 64, 64);
    // The limit counts bytes of decoded RGBA: 64 * 64 * 4 = 16384, and 16383 is just one too few.
    const size_t limit = 64 * 64 * 4 - 1;
    for (const char *name : {"a.jpg", "a.png"}) {
        nvm_image img;
        char reason[256];
        EXPECT_EQ(nvm_decode_image(dir.path(name).c_str(), 0, limit, &img, reason, sizeof reason), 0);
        EXPECT_STREQ(reason, "image too large (64x64)");
        int w, h;
        EXPECT_EQ(nvm_image_size(dir.path(name).c_str(), &w, &h, reason, sizeof reason), 1);  // size still known
        EXPECT_EQ(w, 64);
    }
}

} // namespace
