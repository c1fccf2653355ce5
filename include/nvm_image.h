// Decoding camera photos without a camera: the layer under nvm_load_jpeg,
// for the reprojection, the tools and the benchmarks.
#pragma once

#include <cstddef>

struct nvm_image {
    unsigned char *pixels;    // malloc'd RGBA, width * height * 4 bytes, top row first
    int width, height;        // size of pixels
    int fullWidth, fullHeight;  // the image's true size
};

// Decodes the JPEG or PNG at `path`; an image with a side over maxSide (> 0)
// comes out reduced (JPEG: libjpeg's scaled decoding, then a box filter
// where that is not enough). 1 with img filled (the caller frees pixels);
// 0 with the reason in `reason`.
int nvm_decode_image(const char *path, int maxSide, nvm_image *img, char *reason, size_t reasonSize);

// The image's true size from its header, without decoding. 1, or 0 with the
// reason.
int nvm_image_size(const char *path, int *width, int *height, char *reason, size_t reasonSize);

// Reduces img in place by a whole factor so that no side passes maxSide,
// averaging each block of pixels.
void nvm_image_reduce(nvm_image *img, int maxSide);
