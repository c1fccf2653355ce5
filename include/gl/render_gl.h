// The GL layer: the graphics seam's GL implementation (orkal_gfx_gl, which
// the program and the GL tests make state.gfx.ops), and the drawing calls it
// is made of. Everything here needs the window's GL context current on the
// GLUT thread (render_gl.cpp); it draws what view/render.h computes and
// decides nothing.
#pragma once

#include "base/gfx.h"

extern const rk_gfx_ops orkal_gfx_gl;

// loads orkal_projection_matrix of view 0..4 and leaves the matrix mode
// at modelview.
void orkal_projection(int view);

// loads orkal_camera_matrix of view 0..4 into the modelview matrix.
void orkal_camera(int view, const rk_cam *cam);

// draws every viewport of the view mode into the back buffer without showing
// it, and the status line across the window unless `statusLine` is false (a
// picture of the scene for capture). Nothing is drawn but the cleared
// background while the window size is still 0.
void orkal_frame(bool statusLine = true);

// draws view 0..3 into the current viewport: models, camera marker, the
// measurement line and the text overlays.
void orkal_draw(int view);

// the camera marker: a green point at the camera and a red line 10 units long
// along its view direction.
void orkal_draw_cam(const rk_cam *cam);

// the NVM camera image over the whole viewport, first image row at the top,
// the models mixed in at the scan overlay's opacity; black while no camera
// image is loaded (texturedCam unset).
void orkal_draw_nvmcam();

// how many times the scan over the photo was drawn: a frame that mixes the
// kept picture of an unchanged scan with the photo does not count.
unsigned orkal_gl_scans_drawn();

// drops the kept picture of the scan over the photo: the next frame draws
// the scan again.
void orkal_gl_scan_forget();

// makes the layer draw as on a GL of that major version (0: the real one),
// so that tests reach the ways an older GL draws: before 3 the scan over the
// photo is drawn in the pane and copied, before 2 it is bent by a mesh.
void orkal_gl_act_as_version(int major);
