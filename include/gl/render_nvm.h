// The GL side of the photo cameras: compiling a camera's drawing into its
// display list, the camera image texture, drawing a reconstruction every
// frame, and what the photo-camera view puts over the image. Graphics layer
// only (render_nvm_gl.cpp): GLUT thread, window context current.
#pragma once
#include "base/common.h"

// Graphics-seam operations (base/gfx.h) of the GL layer for photo cameras.
uint32_t gl_nvm_cam_list(rk_state *st, const rk_nvm *nvm, const rk_nvmcam *cam, int image);
void gl_nvm_cam_unlist(rk_state *st, uint32_t list);
void gl_nvm_texture(rk_state *st, const unsigned char *rgba, int w, int h);
int gl_nvm_max_texture(rk_state *st);

// Calls the list of every displayed camera of `nvm` and draws the active
// camera's marker cross; inside the model's matrix, blending on.
void nvm_display(rk_state *st, rk_nvm *nvm);
// Over the photo-camera viewport (identity matrices): the red raster marker
// of the camera whose image is shown, or "no image: <file>: <reason>" when
// its photo did not load.
void nvm_view_overlay(rk_state *st);
