// Camera photos: finding a camera's image file, reading its size from the
// header, and decoding JPEG (libjpeg-turbo) or PNG (libpng) into RGBA, top
// row first. The kind of file is told by its first bytes, not its name.
//
// libjpeg reports errors through a handler that must not return; its default
// ends the process. Ours jumps back to the decoder with longjmp, so the
// decoding functions keep only plain C data alive across the jump (the
// buffers they own are volatile pointers released after it).
//
// libjpeg's warnings do not all mean the same. Those that leave every pixel
// decoded pass (the last is kept as the image's note): an unknown JFIF
// revision, bytes between two segments that are skipped, an unknown Adobe
// colour transform, a bad ICC profile, and a file that ends where only its
// end marker (FF D9) is missing. Every other warning means image data that
// is missing or damaged (a data segment that ends early, bad Huffman or
// arithmetic codes, restart markers out of step, an inconsistent
// progression) and fails the image: a photo half grey is not the photo. A
// file that ends early is told from one without its end marker by what was
// decoded: a data segment cut short warns on its own, and a file cut between
// two scans has a component without its scan (sequential) or coefficients
// without their last bits (progressive).
#include "nvm/nvm_image.h"

#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "base/orkal.h"
#include "nvm/nvm.h"

namespace {

char failure[1024];

struct jpeg_fail {
    jpeg_error_mgr pub;
    jmp_buf jump;
    char msg[JMSG_LENGTH_MAX];
    char note[JMSG_LENGTH_MAX];  // the last warning passed over
    bool ended;                  // the file ended before its end marker
};

void jpeg_fail_exit(j_common_ptr c)
{
    jpeg_fail *f = (jpeg_fail *)c->err;
    c->err->format_message(c, f->msg);
    longjmp(f->jump, 1);
}

// Level -1 is a warning; levels above it are trace messages.
void jpeg_fail_warn(j_common_ptr c, int level)
{
    if (level >= 0) return;
    jpeg_fail *f = (jpeg_fail *)c->err;
    switch (c->err->msg_code) {
    case JWRN_JPEG_EOF: f->ended = true; [[fallthrough]];
    case JWRN_JFIF_MAJOR:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_ADOBE_XFORM:
    case JWRN_BOGUS_ICC: c->err->format_message(c, f->note); return;
    default: jpeg_fail_exit(c);
    }
}

// After a file that ended before its end marker: whether every scan it
// needs was there. A progressive file has every coefficient to its last bit;
// a sequential one ended after a scan of all its components.
bool scans_complete(const jpeg_decompress_struct &c)
{
    if (!c.progressive_mode) return c.comps_in_scan == c.num_components;
    for (int ci = 0; ci < c.num_components; ci++)
        for (int k = 0; k < DCTSIZE2; k++)
            if (c.coef_bits[ci][k] != 0) return false;
    return true;
}

bool too_large(size_t w, size_t h, size_t limit, char *reason, size_t rs)
{
    size_t pixels;
    if (!__builtin_mul_overflow(w, h, &pixels) && pixels <= limit / 4) return false;
    snprintf(reason, rs, "image too large (%zux%zu)", w, h);
    return true;
}

// Adobe's CMYK JPEGs store the inks inverted.
void cmyk_to_rgba(const unsigned char *in, unsigned char *out, unsigned w)
{
    for (unsigned x = 0; x < w; x++, in += 4, out += 4) {
        unsigned k = in[3];
        out[0] = (unsigned char)(in[0] * k / 255), out[1] = (unsigned char)(in[1] * k / 255);
        out[2] = (unsigned char)(in[2] * k / 255), out[3] = 255;
    }
}

// Decodes (or, with want_pixels false, only measures) a JPEG. The largest
// of libjpeg's eighths scales that fits maxSide is chosen, 1/8 at the least.
unsigned char *read_jpeg(FILE *f, bool want_pixels, int maxSide, size_t limit, nvm_image *img, char *reason,
                         size_t rs)
{
    jpeg_decompress_struct cinfo;
    jpeg_fail err;
    unsigned char *volatile pixels = nullptr;
    unsigned char *volatile row = nullptr;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jpeg_fail_exit;
    err.pub.emit_message = jpeg_fail_warn;
    err.note[0] = 0;
    err.ended = false;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        free(pixels);
        free(row);
        snprintf(reason, rs, "%s", err.msg);
        return nullptr;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    img->fullWidth = (int)cinfo.image_width, img->fullHeight = (int)cinfo.image_height;
    if (!want_pixels || too_large(cinfo.image_width, cinfo.image_height, limit, reason, rs)) {
        jpeg_destroy_decompress(&cinfo);
        snprintf(img->note, sizeof img->note, "%.*s", (int)sizeof img->note - 1, err.note);
        return nullptr;
    }
    bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    cinfo.scale_denom = 8;
    for (unsigned m = 8; m >= 1; m--) {
        cinfo.scale_num = m;
        jpeg_calc_output_dimensions(&cinfo);
        if (maxSide <= 0 || (cinfo.output_width <= (unsigned)maxSide && cinfo.output_height <= (unsigned)maxSide))
            break;
    }
    jpeg_start_decompress(&cinfo);
    const unsigned w = cinfo.output_width, h = cinfo.output_height;
    pixels = (unsigned char *)malloc((size_t)w * h * 4);
    if (cmyk) row = (unsigned char *)malloc((size_t)w * 4);
    if (!pixels || (cmyk && !row)) {
        snprintf(err.msg, sizeof err.msg, "out of memory");
        longjmp(err.jump, 1);
    }
    while (cinfo.output_scanline < h) {
        unsigned char *out = pixels + (size_t)cinfo.output_scanline * w * 4;
        JSAMPROW dest = cmyk ? row : out;
        jpeg_read_scanlines(&cinfo, &dest, 1);
        if (cmyk) cmyk_to_rgba(row, out, w);
    }
    if (err.ended && !scans_complete(cinfo)) {
        snprintf(err.msg, sizeof err.msg, "Premature end of JPEG file");
        longjmp(err.jump, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    free(row);
    img->width = (int)w, img->height = (int)h;
    snprintf(img->note, sizeof img->note, "%.*s", (int)sizeof img->note - 1, err.note);
    return pixels;
}

// libpng's simplified interface keeps its error handling to itself.
unsigned char *read_png(const char *path, bool want_pixels, size_t limit, nvm_image *img, char *reason,
                        size_t rs)
{
    png_image png;
    memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path)) {
        snprintf(reason, rs, "%s", png.message);
        return nullptr;
    }
    img->fullWidth = (int)png.width, img->fullHeight = (int)png.height;
    if (!want_pixels || too_large(png.width, png.height, limit, reason, rs)) {
        png_image_free(&png);
        return nullptr;
    }
    png.format = PNG_FORMAT_RGBA;
    unsigned char *pixels = (unsigned char *)malloc(PNG_IMAGE_SIZE(png));
    if (!pixels) {
        png_image_free(&png);
        snprintf(reason, rs, "out of memory");
        return nullptr;
    }
    if (!png_image_finish_read(&png, nullptr, pixels, 0, nullptr)) {
        snprintf(reason, rs, "%s", png.message);
        png_image_free(&png);
        free(pixels);
        return nullptr;
    }
    img->width = (int)png.width, img->height = (int)png.height;
    return pixels;
}

// Reads the image at path: its true size, and its pixels (reduced to
// maxSide, refused past `limit` bytes) when asked for. False with the reason
// on failure.
bool read_image(const char *path, bool want_pixels, int maxSide, size_t limit, nvm_image *img, char *reason,
                size_t rs)
{
    *img = nvm_image{};
    FILE *f = fopen(path, "rb");
    if (!f) {
        snprintf(reason, rs, "%s", strerror(errno));
        return false;
    }
    unsigned char magic[8] = {};
    size_t n = fread(magic, 1, sizeof magic, f);
    rewind(f);
    if (n >= 3 && magic[0] == 0xff && magic[1] == 0xd8 && magic[2] == 0xff) {
        img->pixels = read_jpeg(f, want_pixels, maxSide, limit, img, reason, rs);
        fclose(f);
    } else if (n == 8 && !png_sig_cmp(magic, 0, 8)) {
        fclose(f);
        img->pixels = read_png(path, want_pixels, limit, img, reason, rs);
    } else {
        fclose(f);
        snprintf(reason, rs, n ? "not a JPEG or PNG image" : "empty file");
        return false;
    }
    if (want_pixels && img->pixels && maxSide > 0) nvm_image_reduce(img, maxSide);
    return want_pixels ? img->pixels != nullptr : img->fullWidth > 0 && !*reason;
}

void set_failure(const char *path, const char *reason)
{
    snprintf(failure, sizeof failure, "no image: %s: %s", path, reason);
}

} // namespace

void nvm_image_reduce(nvm_image *img, int maxSide)
{
    const int w = img->width, h = img->height;
    const int k = (std::max(w, h) + maxSide - 1) / maxSide;
    if (k <= 1) return;
    const int w2 = (w + k - 1) / k, h2 = (h + k - 1) / k;
    unsigned char *out;
    RK_ALLOC(out = (unsigned char *)malloc((size_t)w2 * h2 * 4), "(out = (unsigned char*) malloc(w2*h2*4))",
             "nvm_image", 175);
    // Box average over each k x k block (cut at the right and bottom edges).
    for (int y = 0; y < h2; y++)
        for (int x = 0; x < w2; x++) {
            unsigned sum[4] = {}, count = 0;
            for (int yy = y * k; yy < std::min(h, y * k + k); yy++)
                for (int xx = x * k; xx < std::min(w, x * k + k); xx++, count++)
                    for (int c = 0; c < 4; c++) sum[c] += img->pixels[((size_t)yy * w + xx) * 4 + c];
            for (int c = 0; c < 4; c++) out[((size_t)y * w2 + x) * 4 + c] = (unsigned char)((sum[c] + count / 2) / count);
        }
    free(img->pixels);
    img->pixels = out;
    img->width = w2, img->height = h2;
}

int nvm_decode_image(const char *path, int maxSide, size_t limit, nvm_image *img, char *reason,
                     size_t reasonSize)
{
    *reason = 0;
    return read_image(path, true, maxSide, limit, img, reason, reasonSize) ? 1 : 0;
}

int nvm_image_size(const char *path, int *width, int *height, char *reason, size_t reasonSize)
{
    nvm_image img;
    *reason = 0;
    if (!read_image(path, false, 0, 0, &img, reason, reasonSize)) return 0;  // no pixels: no limit applies
    *width = img.fullWidth, *height = img.fullHeight;
    return 1;
}

char *nvm_image_path(const rk_nvm *nvm, const rk_nvmcam *cam)
{
    char *path;
    if (cam->filename[0] == '/' || !nvm->dirname) {
        RK_ALLOC(path = strdup(cam->filename), "(path = strdup(cam->filename))", "nvm_image", 200);
        return path;
    }
    size_t n = strlen(nvm->dirname) + strlen(cam->filename) + 2;
    RK_ALLOC(path = (char *)malloc(n), "(path = (char*) malloc(n))", "nvm_image", 204);
    snprintf(path, n, "%s/%s", nvm->dirname, cam->filename);
    return path;
}

int nvm_cam_size(rk_state *st, rk_nvm *nvm, rk_nvmcam *cam)
{
    if (cam->width > 0 && cam->height > 0) return 1;
    char *path = nvm_image_path(nvm, cam), reason[512];
    int w, h, ok = nvm_image_size(path, &w, &h, reason, sizeof reason);
    if (ok) {
        cam->width = (float)w, cam->height = (float)h;
        orkal_debug(st, 2, "Image size of %s: %dx%d\n", path, w, h);
    } else {
        set_failure(path, reason);
        orkal_debug(st, 2, "Cannot read image size of %s: %s\n", path, reason);
    }
    free(path);
    return ok;
}

unsigned char *nvm_load_jpeg(rk_state *st, rk_nvmcam *cam, int maxSide, int *width, int *height)
{
    char *path = nvm_image_path(cam->nvm, cam), reason[512];
    nvm_image img;
    if (!nvm_decode_image(path, maxSide, st->tuning.imageLimit, &img, reason, sizeof reason)) {
        set_failure(path, reason);
        orkal_debug(st, 2, "Cannot load image %s: %s\n", path, reason);
        free(path);
        return nullptr;
    }
    if (!(cam->width > 0 && cam->height > 0)) cam->width = (float)img.fullWidth, cam->height = (float)img.fullHeight;
    orkal_debug(st, 2, "Decoded %s: %dx%d as %dx%d\n", path, img.fullWidth, img.fullHeight, img.width, img.height);
    if (img.note[0]) orkal_debug(st, 1, "Photo %s decoded whole despite: %s\n", path, img.note);
    failure[0] = 0;
    free(path);
    *width = img.width, *height = img.height;
    return img.pixels;
}

const char *nvm_image_failure()
{
    return failure;
}
