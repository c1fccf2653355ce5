// Affine transforms: generators, composition, determinant, inversion, the
// textual dump and the edits that scale or rotate a model about the camera.
// Registration and plane fitting are in affine_fit.cpp.
#include "base/orkal.h"
#include "base/orkal_shift.h"
#include "base/orkal_math.h"
#include "geom/affine.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>


// Builds, combines, prints and inverts 4x4 transforms held as 16 floats column by column: row i of
// column j is m[4 * j + i], which puts the translation at 12, 13 and 14. The generators fill a
// matrix from scratch, and af_compose then adds it as a later step to the one it is given. Scaling
// or rotating a model wraps such a step in two translations about the camera, composes it onto the
// model's transform, and answers with both matrices in user coordinates. Inversion stands apart
// and reports a singular matrix through its result.
void af_clear(rk_affine *m)
{
    memset(m->m, 0, sizeof m->m);
}

// Only the corner is 1 here, so this is not yet the unit matrix: it sends every point to the
// origin until the diagonal is filled.
void af_init(rk_affine *m)
{
    af_clear(m);
    m->m[15] = 1.0f;
}

void af_gen_scale(rk_affine *m, float s)
{
    // The corner stays 1 and only the three axes are scaled. A factor of 0 is accepted, but gives
    // a matrix that af_invert refuses.
    af_init(m);
    m->m[0] = m->m[5] = m->m[10] = s;
}

void af_gen_unit(rk_affine *m)
{
    af_gen_scale(m, 1.0f);
}

void af_gen_translation(rk_affine *m, float x, float y, float z)
{
    af_gen_unit(m);
    m->m[12] = x;
    m->m[13] = y;
    m->m[14] = z;
}

void af_gen_rotation(rk_affine *m, float angle, int axis)
{
    // The angle is in degrees and its sign is turned, so a positive angle runs clockwise seen from
    // the axis's positive end: 90 about axis 2 takes (1, 0, 0) to (0, -1, 0), but for rounding.
    float theta = (float)(-(double)angle * ORKAL_PI / 180.0);
    float s = (float)std::sin((double)theta);
    float c = (float)std::cos((double)theta);
    float *a = m->m;
    af_gen_unit(m);
    // Axes 0, 1 and 2 are x, y and z. Any other number leaves the unit matrix, so the step then
    // changes nothing.
    switch (axis) {
    case 0: a[5] = c, a[9] = -s, a[6] = s, a[10] = c; break;
    case 1: a[0] = c, a[8] = s, a[2] = -s, a[10] = c; break;
    case 2: a[0] = c, a[4] = -s, a[1] = s, a[5] = c; break;
    default: break;
    }
}

// The result is a times b and replaces b, so a acts after what b already did. Composing a scale by
// 2 onto a move of 1 along x gives x' = 2x + 2, not 2x + 1.
void af_compose(const rk_affine *a, rk_affine *b)
{
    // Built aside first: a and b may be one matrix.
    float r[16];
    for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++) {
            // The sum is rounded to float after each addition, so changing the order of the terms
            // can change the last digits.
            float sum = 0.0f;
            for (int k = 0; k < 4; k++)
                sum = (float)((double)sum + (double)a->m[4 * k + i] * b->m[4 * j + k]);
            r[4 * j + i] = sum;
        }
    memcpy(b->m, r, sizeof r);
}

// The four lines of a dump; the last one replays as a command on `model`.
static std::string dump_text(const rk_affine *m, int model)
{
    const float *a = m->m;
    char text[4096];  // room for 24 floats of any size
    // Storage runs by columns but the text by rows, hence the steps of four in the indexes. The
    // numbers carry six decimals, so a replayed matrix is rounded to them.
    snprintf(text, sizeof text,
             "x' = %f*x %+f*y %+f*z %+f\n"
             "y' = %f*x %+f*y %+f*z %+f\n"
             "z' = %f*x %+f*y %+f*z %+f\n"
             "model %d transform matrix x %f %f %f %f y %f %f %f %f z %f %f %f %f\n",
             a[0], a[4], a[8], a[12], a[1], a[5], a[9], a[13], a[2], a[6], a[10], a[14], model, a[0], a[4], a[8], a[12], a[1],
             a[5], a[9], a[13], a[2], a[6], a[10], a[14]);
    return text;
}

void af_dump(const rk_affine *m, int model)
{
    fputs(dump_text(m, model).c_str(), stderr);
}

void af_dump_answer(rk_state *st, const rk_affine *m, int model)
{
    // Unlike af_dump, which prints the matrix as stored, this converts it first, so the command it
    // prints is in the user's coordinates.
    const rk_affine user = orkal_affine_to_user(st, *m);
    orkal_answer(st, stderr, "%s", dump_text(&user, model).c_str());
}

// Applies `step` to model i about the camera position: the step is moved to
// the camera, applied, moved back, then appended after the model's transform.
static void apply_about_camera(rk_state *st, int i, const rk_affine &step)
{
    const rk_cam &p = st->cam;
    rk_affine m, t;
    af_gen_unit(&m);
    // With the camera at x = 10 and a scale of 2, a point at 11 goes to 1, then 2, then back to
    // 12, while a point at 10 stays put. Swapping the two translations would fix a different
    // point.
    af_gen_translation(&t, -p.x, -p.y, -p.z);
    af_compose(&t, &m);
    af_compose(&step, &m);
    af_gen_translation(&t, p.x, p.y, p.z);
    af_compose(&t, &m);
    orkal_answer(st, stderr, "Apply transform:\n");
    af_dump_answer(st, &m, i);
    rk_affine *model = &st->models[i].transform;
    // The step goes on the left, so it acts on the model as already placed. Only the transform
    // changes here; the vertices keep their values.
    af_compose(&m, model);
    orkal_answer(st, stderr, "Current matrix:\n");
    af_dump_answer(st, model, i);
}

void af_scale(rk_state *st, int i, float factor)
{
    rk_affine s;
    af_gen_scale(&s, factor);
    apply_about_camera(st, i, s);
}

void af_rotate(rk_state *st, int i, float angle, int axis)
{
    rk_affine r;
    af_gen_rotation(&r, angle, axis);
    apply_about_camera(st, i, r);
}

void af_test()
{
    // The steps halve about the point (2, 4, 6) and then double about it, so they cancel: x
    // becomes x/2 + 1, then x again. The dump should show the unit matrix; nothing compares it.
    static const struct {
        float scale; // 0 = translation by sign * (2, 4, 6)
        float sign;
    } steps[] = {{0, -1}, {0.5f, 0}, {0, 1}, {0, -1}, {2, 0}, {0, 1}};
    rk_affine m, t;
    af_gen_unit(&m);
    for (const auto &s : steps) {
        if (s.scale != 0)
            af_gen_scale(&t, s.scale);
        else
            af_gen_translation(&t, 2 * s.sign, 4 * s.sign, 6 * s.sign);
        af_compose(&t, &m);
    }
    af_dump(&m, 0);
}

double af_det(const float a[9])
{
    // The entries are widened to double before they are multiplied, so the products are not
    // rounded to float. Rows and columns may be swapped without changing the result.
    double a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3], a4 = a[4], a5 = a[5], a6 = a[6], a7 = a[7], a8 = a[8];
    return a0 * (a4 * a8 - a7 * a5) - a1 * (a3 * a8 - a6 * a5) + a2 * (a3 * a7 - a6 * a4);
}

// Returns 1 with the inverse in out, or 0 with out untouched when the determinant is zero.
int af_invert(const rk_affine *mat, rk_affine *out)
{
    // Working from a copy, with the result built aside, lets mat and out be the same matrix.
    double m[16];
    for (int i = 0; i < 16; i++)
        m[i] = mat->m[i];
    // The adjugate: each entry is the cofactor of the transposed position.
    float inv[16];
    inv[0] = (float)(m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
                     m[13] * m[6] * m[11] - m[13] * m[7] * m[10]);
    inv[4] = (float)(-m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] -
                     m[8] * m[7] * m[14] - m[12] * m[6] * m[11] + m[12] * m[7] * m[10]);
    inv[8] = (float)(m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
                     m[12] * m[5] * m[11] - m[12] * m[7] * m[9]);
    inv[12] = (float)(-m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] -
                      m[8] * m[6] * m[13] - m[12] * m[5] * m[10] + m[12] * m[6] * m[9]);
    inv[1] = (float)(-m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] -
                     m[9] * m[3] * m[14] - m[13] * m[2] * m[11] + m[13] * m[3] * m[10]);
    inv[5] = (float)(m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
                     m[12] * m[2] * m[11] - m[12] * m[3] * m[10]);
    inv[9] = (float)(-m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
                     m[12] * m[1] * m[11] + m[12] * m[3] * m[9]);
    inv[13] = (float)(m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
                      m[12] * m[1] * m[10] - m[12] * m[2] * m[9]);
    inv[2] = (float)(m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
                     m[13] * m[2] * m[7] - m[13] * m[3] * m[6]);
    inv[6] = (float)(-m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
                     m[12] * m[2] * m[7] + m[12] * m[3] * m[6]);
    inv[10] = (float)(m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
                      m[12] * m[1] * m[7] - m[12] * m[3] * m[5]);
    inv[14] = (float)(-m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
                      m[12] * m[1] * m[6] + m[12] * m[2] * m[5]);
    inv[3] = (float)(-m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
                     m[9] * m[2] * m[7] + m[9] * m[3] * m[6]);
    inv[7] = (float)(m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
                     m[8] * m[2] * m[7] - m[8] * m[3] * m[6]);
    inv[11] = (float)(-m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
                      m[8] * m[1] * m[7] + m[8] * m[3] * m[5]);
    inv[15] = (float)(m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
                      m[8] * m[1] * m[6] - m[8] * m[2] * m[5]);

    // The determinant reuses the four cofactors just computed for the first column of m, already
    // rounded to float.
    float det = (float)(m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12]);
    // Only an exact zero counts as singular: no pivoting, no tolerance.
    if (det == 0.0f) return 0;
    // For a scale by 2 the determinant is 8 and inv[0] is 4, so the entry becomes 4 * 0.125 = 0.5,
    // while the corner becomes 8 * 0.125 = 1.
    float q = (float)(1.0 / det);
    for (int i = 0; i < 16; i++)
        out->m[i] = (float)((double)inv[i] * q);
    return 1;
}
