// Stepping through a reconstruction's cameras: finding one by index or
// name, ordering them by depth in front of the scene camera, stepping in that
// order, walking the measurements of one camera inside the raster range, and
// putting the scene camera behind a photo camera. Nothing here allocates or
// draws; the records stay the reconstruction's (nvm.h).
#pragma once

#include "nvm/nvm.h"

// The reconstruction being ordered, read by nvm_depth_cmp.
extern rk_nvm *qsort_nvm;

// 1 when r·r > (cx − u)² + (cy − v)², strictly; 0 otherwise and for NaN.
int in_range(float u, float v, float cx, float cy, float r);

// A measurement's normalised image position: −1..1 from edge to edge on each
// axis. Not finite while the camera's size is unknown.
void nvm_proj_norm(const rk_nvm *nvm, const rk_nvmcam *cam, const rk_nvmproj *p, float *u, float *v);

// The same as an ideal (undistorted) position, in the same units, which the
// scene's drawing and the raster range use (nvm_lens.h); 0 when it has none.
// Without distortion it is nvm_proj_norm's.
int nvm_proj_ideal(const rk_nvm *nvm, const rk_nvmcam *cam, const rk_nvmproj *p, float *u, float *v);

// The raster marker, a photo position, as an ideal one (left as it is when
// it has none).
void nvm_marker_ideal(const rk_nvmcam *cam, float *u, float *v);

// The camera named by `text`: an index (base detected, in range) or else an
// exact file name; null when none, for a null nvm or an empty text.
rk_nvmcam *nvm_find_cam(rk_nvm *nvm, const char *text);

// Depth of every camera under the model's modelview minus offset; sorts
// camIndex by it and sets active and lastShown to −1.
void nvm_order_cams(rk_nvm *nvm, float offset);
int nvm_depth_cmp(const void *a, const void *b);

// The camera `step` places from the current one in camIndex order
// (wrapping); the current one's place goes to *from when asked (the
// command says "go to cam <from> + <step> = ..."). Never null.
rk_nvmcam *nvm_step_cam(rk_nvm *nvm, int step, int *from = nullptr);

void nvm_set_active(rk_nvmcam *cam);

// Moves cam->match `step` positions at a time (negative steps go backwards)
// to the next measurement inside the raster range (ideal positions) and answers its
// point in user coordinates ("switch to: x y z", orkal_answer: the standard output
// for the program's own commands); nothing changes when none is in range. Reads the
// image size first when it is unknown.
void nvm_step_match(rk_state *st, rk_nvm *nvm, rk_nvmcam *cam, int step);

// Puts the scene camera 2·rasterSize behind the NVM camera, looking at it.
void nvm_see_cam(rk_state *st, rk_nvm *nvm, rk_nvmcam *cam);

// Puts the scene camera at the NVM camera's centre (through the model's
// transform), heading and pitch along its viewing axis (the pitch held
// within the scene camera's limit), and makes the perspective view's
// vertical field of view the photo's: 2·atan(height / 2 / focal). The
// photo's roll is not kept: the scene camera has none. Reads the photo's
// size when unknown. 1; 0 with the reason in errorText and nothing changed
// when the size cannot be read, the focal length is 0, or the camera looks
// straight up or down (no heading).
int nvm_look_through(rk_state *st, rk_nvm *nvm, rk_nvmcam *cam);
