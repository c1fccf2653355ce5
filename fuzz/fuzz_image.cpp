// The photo decoder on arbitrary bytes: the header-only size reader, the
// full decode and the scaled decodes must agree. A decode that succeeds has
// the header's size (or, scaled, no side over the limit and the header's
// size as the true size); the size reader succeeds whenever a decode does.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "fuzz_memfile.h"
#include "nvm/nvm.h"
#include "nvm/nvm_image.h"

namespace {

[[noreturn]] void fail(const char *what, int a, int b)
{
    fprintf(stderr, "image: %s (%d, %d)\n", what, a, b);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Small limit: headers may claim any size, and the fuzzer should spend
    // its time in the decoders, not in clearing huge buffers.
    const size_t limit = (size_t)1 << 24;
    fuzz_memfile f;
    fuzz_memfile_open(&f, data, size);
    char reason[256];
    int hw = 0, hh = 0;
    const int sized = nvm_image_size(f.path, &hw, &hh, reason, sizeof reason);
    if (sized && (hw <= 0 || hh <= 0)) fail("header size not positive", hw, hh);
    if (!sized && !*reason) fail("size reader failed without a reason", 0, 0);
    for (int maxSide : {0, 64, 7, 1}) {
        nvm_image img;
        if (!nvm_decode_image(f.path, maxSide, limit, &img, reason, sizeof reason)) {
            if (!*reason) fail("decode failed without a reason", maxSide, 0);
            continue;
        }
        if (!sized) fail("decoded where the size reader failed", img.fullWidth, img.fullHeight);
        if (img.fullWidth != hw || img.fullHeight != hh) fail("true size differs from the header", img.fullWidth, hw);
        if (maxSide == 0 && (img.width != hw || img.height != hh)) fail("full decode differs from the header", img.width, hw);
        if (img.width <= 0 || img.height <= 0 || img.width > hw || img.height > hh)
            fail("decoded size out of range", img.width, img.height);
        if (maxSide > 0 && (img.width > maxSide || img.height > maxSide)) fail("scaled past the limit", img.width, maxSide);
        // Every byte is read so that the sanitizers see uninitialised or
        // missing rows.
        unsigned sum = 0;
        for (size_t i = 0; i < (size_t)img.width * img.height * 4; i++) sum += img.pixels[i];
        if (sum == 0xffffffffu) fprintf(stderr, " ");
        free(img.pixels);
    }
    fuzz_memfile_close(&f);
    return 0;
}
