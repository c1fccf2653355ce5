// Camera photos: decoding a JPEG or PNG file into RGBA pixels (usable
// without a camera, by the reprojection, the tools and the benchmarks) and,
// above it, a camera's photo found beside its NVM file, its size read from
// the header and its pixels reduced to what the graphics layer takes.
// Decoded pixels are malloc'd and belong to the caller.
#pragma once

#include <cstddef>

#include "nvm/nvm.h"

struct nvm_image {
    unsigned char *pixels;    // malloc'd RGBA, width * height * 4 bytes, top row first
    int width, height;        // size of pixels
    int fullWidth, fullHeight;  // the image's true size
    char note[80];              // a decoder warning passed over (pixels whole), "" when none
};

// Decodes the JPEG or PNG at `path`; an image with a side over maxSide (> 0)
// comes out reduced (JPEG: libjpeg's scaled decoding, then a box filter
// where that is not enough). An image whose full size would take more than
// `limit` bytes as RGBA is refused ("image too large (WxH)"); the program
// passes st->tuning.imageLimit. 1 with img filled (the caller frees pixels);
// 0 with the reason in `reason`.
int nvm_decode_image(const char *path, int maxSide, size_t limit, nvm_image *img, char *reason,
                     size_t reasonSize);

// The image's true size from its header, without decoding. 1, or 0 with the
// reason.
int nvm_image_size(const char *path, int *width, int *height, char *reason, size_t reasonSize);

// Reduces img in place by a whole factor so that no side passes maxSide,
// averaging each block of pixels.
void nvm_image_reduce(nvm_image *img, int maxSide);

// ---- a camera's photo ----

// Where the camera's photo is: an absolute filename as it stands, else
// dirname + "/" + filename. The returned string is owned by the caller (free).
char *nvm_image_path(const rk_nvm *nvm, const rk_nvmcam *cam);

// Fills cam->width and cam->height from the photo's header when they are 0.
// 1 when the size is known afterwards; 0 when the photo cannot be read.
int nvm_cam_size(rk_state *st, rk_nvm *nvm, rk_nvmcam *cam);

// Decodes the camera's photo (JPEG or PNG) into a malloc'd RGBA buffer, top
// row first, no gaps; the caller frees it. Images with a side over maxSide
// (> 0) come out scaled down (w, h say the buffer's size); photos past
// st->tuning.imageLimit are refused. The camera's width and height are
// filled with the true size when 0. Null when the photo is missing or cannot
// be decoded: see nvm_image_failure.
unsigned char *nvm_load_jpeg(rk_state *st, rk_nvmcam *cam, int maxSide, int *width, int *height);

// "no image: <file>: <reason>" for the last photo that failed to load, ""
// after one that loaded.
const char *nvm_image_failure();
