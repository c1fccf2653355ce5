// What a reconstruction's camera drawing holds, decided without GL: the
// image rectangle and pyramid of its outline, crosses where its measurements
// lie on the rectangle, the measured 3-D points, the lines joining the two,
// the image quad of the active camera and the red cross at its marker. Only
// measurements inside the raster range around the marker are drawn. The
// walks feed a sink in list order: the GL layer compiles into a display
// list, tests record.
//
// Drawings are in the camera-local frame (u right, v down along the image,
// w along the viewing axis; model point = center + rotᵀ·(u, v, w)) scaled by
// the raster size s: the rectangle has half-width s and half-height
// h = height · s / width, so the camera's image size must be known first
// (nvm_cam_size); with a size of 0 nothing is in range and the rectangle's
// vertices are not finite. The rectangle is the camera's ideal image: a
// distorted camera's measurements, marker and ranges are taken to their
// ideal positions, and its photo is drawn as a mesh bent the same way
// (nvm_lens.h).
#pragma once

#include "nvm/nvm.h"

enum nvm_prim { NVM_PRIM_POINTS, NVM_PRIM_LINES, NVM_PRIM_LINE_STRIP, NVM_PRIM_QUADS };

struct nvm_sink {
    virtual ~nvm_sink() = default;
    virtual void begin(nvm_prim p) = 0;
    virtual void end() = 0;
    virtual void color(float r, float g, float b) = 0;
    virtual void vertex(float x, float y, float z) = 0;
    virtual void texcoord(float, float) {}
    virtual void texture(bool) {}  // 2-D texturing on or off
};

// center + rotᵀ·(u, v, w) into out[3].
void nvm_local(const rk_nvmcam *cam, float u, float v, float w, float *out);

// Walks the camera's drawing for raster size s and range `range`: spatial
// points, planar crosses, matching lines, the image quad when `image` (the
// camera is active and holds the texture), the outline; each only when its
// NVMCAM_* bit is set. Returns the number of measurements in range.
int nvm_cam_walk(const rk_nvm *nvm, const rk_nvmcam *cam, float s, float range, bool image, nvm_sink &out);

// The red marker cross of the active camera, drawn every frame.
void nvm_marker_walk(const rk_nvmcam *cam, float s, nvm_sink &out);

// Non-zero when the camera shows anything.
unsigned nvm_is_displayed(const rk_nvmcam *cam);

// Rebuilds the displayed list: every displayed camera, highest index first.
void nvm_reindex_cams(rk_nvm *nvm);
