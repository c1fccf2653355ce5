// Image files: PNG and JPEG writing through the shared file writer
// (orkal_file.h), which replaces a file only once the picture is complete.
#include "view/render_image.h"

#include <fcntl.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "base/orkal.h"
#include "base/orkal_file.h"

namespace
{

bool ends_with_nocase(const char *s, const char *tail)
{
    size_t n = strlen(s), k = strlen(tail);
    return n >= k && strcasecmp(s + n - k, tail) == 0;
}

// Encoders: 1 when the whole image went to the stream. Rows run top down.
// Nothing with a destructor lives between their setjmp and a longjmp.
// The libraries' messages would go to the standard error stream; the failure
// is reported once, by the caller, through errorText.
void png_quiet_error(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}
void png_quiet_warning(png_structp, png_const_charp) {}

int write_png(FILE *f, int w, int h, unsigned char **rows)
{
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_quiet_error, png_quiet_warning);
    if (!png) return 0;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return 0;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return 0;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, (png_uint_32)w, (png_uint_32)h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return 1;
}

struct jpeg_failure {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// libjpeg's own handler exits the process; a failed capture must not.
void jpeg_fail(j_common_ptr c)
{
    longjmp(reinterpret_cast<jpeg_failure *>(c->err)->jump, 1);
}

int write_jpeg(FILE *f, int w, int h, unsigned char **rows)
{
    jpeg_compress_struct c;
    jpeg_failure err;
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&c);
        return 0;
    }
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = (JDIMENSION)w;
    c.image_height = (JDIMENSION)h;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 92, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height)
        jpeg_write_scanlines(&c, rows + c.next_scanline, 1);
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return 1;
}

} // namespace

int orkal_write_image(rk_state *st, const char *file, int w, int h, unsigned char **rows)
{
    orkal_file out;
    if (!orkal_file_open(&out, file)) return orkal_error(st, "Cannot write %s: %s", file, strerror(out.err));
    // The encoders write through a stream of their own on a copy of the
    // descriptor; the file itself is finished by orkal_file_commit.
    FILE *f = orkal_file_stream(&out);
    if (!f) return orkal_error(st, "Cannot write %s: %s", file, strerror(errno));
    bool jpeg = ends_with_nocase(file, ".jpg") || ends_with_nocase(file, ".jpeg");
    errno = 0;
    int ok = jpeg ? write_jpeg(f, w, h, rows) : write_png(f, w, h, rows);
    ok = ok && fflush(f) == 0 && !ferror(f);
    int e = errno;
    if (fclose(f) != 0 && ok) {
        ok = 0;
        e = errno;
    }
    if (!ok) {
        orkal_file_abort(&out);
        return orkal_error(st, "Cannot write %s: %s", file, e ? strerror(e) : "image encoding failed");
    }
    if (!orkal_file_commit(&out)) return orkal_error(st, "Cannot write %s: %s", file, strerror(out.err));
    return 1;
}
