// A photo camera's lens: where a model point falls in its photo, and where
// a photo position lies on the camera's ideal (pinhole) image.
//
// A point with camera coordinates p = rot · (X − center) has the ideal
// position n = (p.x / p.z, p.y / p.z), in units of the focal length. The
// camera's `radial` k, as NVM files write it (minus the k1 of COLMAP's
// radial models), bends it to where the photo shows it:
//
//     m = n · (1 − k·|n|²),   in pixels: focal · m from the image centre.
//
// Measurements and the raster marker are photo positions (m). What is drawn
// in the scene's geometry (the image rectangle with its crosses, match lines
// and marker, the ranges around the marker) uses ideal positions (n); what
// is put into a photo (the scan over the photo, reprojection, `diag
// project`) uses photo positions.
//
// The photo radius |m| = |n|·(1 − k·|n|²) grows with |n| only while
// 1 − 3k·|n|² > 0. For k > 0 it folds back beyond that, so that points far
// outside the photo would land inside it again: such points are not
// projected (a point counts while 3k·|n|² < 1), and photo radii beyond the
// largest the lens reaches, 2 / (3·√(3k)), have no ideal position. With
// k = 0 every function here is the plain pinhole, bit for bit.
#pragma once

#include "nvm/nvm.h"

// m from n; false (m untouched) when n lies where the lens folds back.
bool nvm_lens_distort(float k, double nx, double ny, double *mx, double *my);

// n from m, the one on the unfolded side; false when m lies beyond the
// largest radius the lens reaches.
bool nvm_lens_undistort(float k, double mx, double my, double *nx, double *ny);

// Where model point X falls in the camera's photo: pixels from the image
// centre, x right, y down, the distortion applied; *depth (may be null)
// gets p.z. 0 (x, y untouched) when the point is not in front of the
// camera, where the lens folds back, or the focal length is 0.
int nvm_project(const rk_nvmcam *cam, const float X[3], float *x, float *y, float *depth);

// A photo position in normalised image units (−1..1 from edge to edge,
// nvm_proj_norm) as the ideal position in the same units. 0 when it has
// none (beyond the lens's reach, or the camera's focal length or size is
// not known); with k = 0 it is (u, v) unchanged.
int nvm_ideal_norm(const rk_nvmcam *cam, float u, float v, float *iu, float *iv);
