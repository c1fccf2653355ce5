// Affine transforms of models, registration of one model onto another and
// plane fitting.
//
// An rk_affine (common.h) is 16 floats in OpenGL's column-major order: entry
// 4j + i is row i, column j, the translation is entries 12..14. Every entry
// written is rounded to a float; products and sums in between may be carried
// in double precision. Angles are degrees, axis codes 0 = X, 1 = Y, 2 = Z,
// and +Y is up. Matrices live in the caller's storage; nothing here keeps
// state, and only plane fitting allocates. Registration and plane fitting
// return 1 on success and 0 with the reason in st->errorText.
//
// The geometry folder also holds the singular value decomposition the fits
// rest on (svd.h) and the walking scene camera (cam.h). It knows models only
// as vertex arrays and transforms, and draws nothing.
#pragma once

#include "base/common.h"

// All 16 entries 0.
void af_clear(rk_affine *m);
// af_clear, then entry 15 = 1.
void af_init(rk_affine *m);
// Uniform scale by s.
void af_gen_scale(rk_affine *m, float s);
// The identity.
void af_gen_unit(rk_affine *m);
// Translation by (x, y, z).
void af_gen_translation(rk_affine *m, float x, float y, float z);
// Right-handed rotation by -angle degrees about an axis, so a positive angle
// turns clockwise seen from the positive end of the axis (90 about Z takes +X
// to -Y). An axis other than 0, 1, 2 gives the identity.
void af_gen_rotation(rk_affine *m, float angle, int axis);
// b := a x b (apply b first, then a); a and b may be the same matrix.
void af_compose(const rk_affine *a, rk_affine *b);
// Writes the matrix as three equations and a "model <model> transform matrix
// ..." command line to the standard error stream, which replays as the
// transform of the model it was dumped for.
void af_dump(const rk_affine *m, int model);
// The same four lines as a command's answer (orkal_answer): the standard
// error stream for the program's own commands, else the connection that asked.
void af_dump_answer(rk_state *st, const rk_affine *m, int model);
// Scales model i by factor about the scene camera's position: the new step is
// applied after the model's earlier ones. Dumps the step and the result on
// the standard error stream. The caller passes a valid model index.
void af_scale(rk_state *st, int i, float factor);
// Rotates model i by angle degrees about the world axis through the scene
// camera's position; dumps like af_scale.
void af_rotate(rk_state *st, int i, float angle, int axis);
// Self-check: scales by 0.5 and back by 2 about (2, 4, 6) and dumps the
// product, which must read as the identity.
void af_test();
// Determinant of a 3x3 matrix given as 9 floats in row order (entry 3i + j is
// row i, column j), in double precision.
double af_det(const float a[9]);
// Inverse by cofactors. Returns 1 and writes out, or 0 and leaves out untouched
// when the determinant is exactly 0. m and out may be the same matrix.
int af_invert(const rk_affine *m, rk_affine *out);

// Registration: makes model `source`'s transform the similarity x -> s R x + T
// that carries the first `count` saved points of `source` onto those of
// `target` (uniform scale from the mean distances to the centroids, rotation
// by Kabsch's method, translation between the centroids). Saved points are
// taken as stored. Diagnostics at debug level 2, one verification line per
// pair on the standard output, the new transform dumped on the standard error.
// Returns 1; returns 0 with state.errorText set and nothing changed when the
// indices are not 0..9, count is not 2..128, the points are not finite, the
// points of either model all coincide or (three or more) lie on one line,
// saying which model, or the fit gives no usable transform.
int af_find_between(rk_state *st, int source, int target, int count);

// Plane fitting: fits a plane to model i's marked vertices (deleted or not)
// and stores planeCenter (their centroid), planeAxes (the decomposition's V
// from dsvd_allocmatrix, owned by the model, with the column of least spread
// moved first: column 0 is the normal, columns 1 and 2 span the plane),
// planeDip and planeDipDir, the plane's true angles in the scene as the model
// lies now (af_model_plane_angles). Returns 1; returns 0 with state.errorText set and
// the previous plane kept when fewer than three vertices are marked or their
// coordinates are not finite. Running out of memory is fatal.
int af_fit_plane(rk_state *st, int i);

// Dip (0 horizontal .. 90 vertical) and dip direction (the compass azimuth
// it goes down towards, 0 <= d < 360, or -0; 0 for a horizontal plane) in
// degrees of a plane whose normal in the model's coordinates is `normal`,
// placed in the scene by the column-major `placement` (its upper-left 3x3;
// a normal turns with the inverse transpose, so that a stretched model's
// plane stays its plane); the normal is flipped to point up (+Y) first, a
// vertical plane's to dip towards 0 .. 180 (north to south through east). A
// placement that maps the normal to zero is taken as the identity. The same
// whatever the view, the walker or the frame the user reads in.
void af_plane_angles(const float placement[16], const float normal[3], float *dip, float *dipDir);

// The angles of model m's fitted plane as the model lies now: 1, or 0 when
// it has none.
int af_model_plane_angles(const rk_model *m, float *dip, float *dipDir);
