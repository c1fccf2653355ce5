// The scan over the photo: how the photo-camera view (and the compare view's
// photo pane) draws the models as the photo's camera saw them, under
// state.view.scanOverlay (0: the photo alone, 1: the models alone).
//
// The models are first drawn, as in any view but through the photo camera's
// pinhole (its full rotation, roll included, focal length and image centre),
// into the pane; that picture is then laid over the photo, blended by the
// opacity, through a mesh that bends it the way the camera's lens bends the
// photo (nvm/nvm_lens.h). The pinhole picture spans `reach` times the
// photo's half sides, enough to hold the ideal positions of the photo's
// whole frame, so a barrel-distorted photo's corners have scan under them.
// Both the photo and the scan fill the pane in the photo's own frame, so
// they stay registered whatever the pane's proportions. This header is the
// computation; the GL layer (gl/render_gl.cpp) draws it.
#pragma once

#include "base/common.h"

constexpr float ORKAL_PHOTO_NEAR = 0.1f;      // the photo camera's near plane, as the perspective view's
constexpr float ORKAL_PHOTO_FAR = 10000.0f;
constexpr float ORKAL_PHOTO_MAX_REACH = 4.0f;  // the most the pinhole picture is widened

struct rk_photo_view {
    rk_affine projection;   // the photo camera's eye coordinates to the pane
    rk_affine camera;       // world to the photo camera's eye coordinates (x right, y up, looking down -z)
    float reachX, reachY;   // the pinhole picture's half sides in photo half sides, 1 or more
    int cells;              // cells a side of the bending mesh: 1 without distortion
};

// The photo camera's matrices and reach. 0 when it cannot be looked
// through: no reconstruction or model, a focal length of 0, an unknown
// size, or a model transform that cannot be inverted.
int orkal_photo_view(const rk_nvmcam *cam, rk_photo_view *out);

// The bending mesh, (cells + 1)² vertices row by row from the photo's
// top-left corner: xy the vertex in the pane (normalised, −1..1, y up), st
// its place in the pinhole picture (texture units, 0..1 from its bottom
// left), ok whether the lens reaches it (a cell with a corner it does not
// reach is not drawn).
void orkal_photo_mesh(const rk_nvmcam *cam, const rk_photo_view *pv, float *xy, float *st, unsigned char *ok);

// Whether the view draws the scan now: an opacity above 0 and a photo on
// view whose camera can be looked through (then *pv is filled).
int orkal_photo_scan(const rk_state *st, rk_photo_view *pv);
