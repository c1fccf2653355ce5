// Singular value decomposition by the Golub-Reinsch algorithm: Householder
// reduction to upper bidiagonal form, accumulation of the right-hand and
// left-hand transformations, then diagonalisation of the bidiagonal form by
// implicitly shifted QR sweeps.
//
// One template runs both entry points, so the fixed 3x3 arrays and the
// row-pointer matrices go through the same sequence of operations and give
// bit-identical results. Every value read from a, w or v is widened to double
// and every value written back is rounded to a float.
#include "geom/svd.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/common.h"

static double PYTHAG(double a, double b)
{
    // Scaled so that neither square overflows nor underflows.
    double p = std::fabs(a), q = std::fabs(b);
    if (p > q) return p * std::sqrt(1.0 + (q / p) * (q / p));
    if (q > 0.0) return q * std::sqrt(1.0 + (p / q) * (p / q));
    return 0.0;
}

static double sign_of(double u, double v)
{
    return v >= 0.0 ? std::fabs(u) : -std::fabs(u);
}

// Stores a double result, rounded to the float the matrices hold.
static inline void put(float &dst, double x)
{
    dst = (float)x;
}

// Step 1: Householder reduction to bidiagonal form. The diagonal goes to w,
// the superdiagonal to rv1. Returns the norm bound used by the split tests.
template <class Mat> static double bidiagonalise(int m, int n, Mat a, float *w, double *rv1)
{
    double g = 0.0, scale = 0.0, bound = 0.0, s, f, h;
    for (int i = 0; i < n; i++) {
        int l = i + 1;
        rv1[i] = scale * g;
        g = s = scale = 0.0;
        if (i < m) {
            for (int k = i; k < m; k++)
                scale += std::fabs((double)a[k][i]);
            if (scale != 0.0) {
                for (int k = i; k < m; k++) {
                    put(a[k][i], a[k][i] / scale);
                    s += (double)a[k][i] * a[k][i];
                }
                f = a[i][i];
                g = -sign_of(std::sqrt(s), f);
                h = f * g - s;
                put(a[i][i], f - g);
                if (i != n - 1) {
                    for (int j = l; j < n; j++) {
                        s = 0.0;
                        for (int k = i; k < m; k++)
                            s += (double)a[k][i] * a[k][j];
                        f = s / h;
                        for (int k = i; k < m; k++)
                            put(a[k][j], a[k][j] + f * a[k][i]);
                    }
                }
                for (int k = i; k < m; k++)
                    put(a[k][i], a[k][i] * scale);
            }
        }
        put(w[i], scale * g);
        g = s = scale = 0.0;
        if (i < m && i != n - 1) {
            for (int k = l; k < n; k++)
                scale += std::fabs((double)a[i][k]);
            if (scale != 0.0) {
                for (int k = l; k < n; k++) {
                    put(a[i][k], a[i][k] / scale);
                    s += (double)a[i][k] * a[i][k];
                }
                f = a[i][l];
                g = -sign_of(std::sqrt(s), f);
                h = f * g - s;
                put(a[i][l], f - g);
                for (int k = l; k < n; k++)
                    rv1[k] = a[i][k] / h;
                if (i != m - 1) {
                    for (int j = l; j < m; j++) {
                        s = 0.0;
                        for (int k = l; k < n; k++)
                            s += (double)a[j][k] * a[i][k];
                        for (int k = l; k < n; k++)
                            put(a[j][k], a[j][k] + s * rv1[k]);
                    }
                }
                for (int k = l; k < n; k++)
                    put(a[i][k], a[i][k] * scale);
            }
        }
        bound = std::fmax(bound, std::fabs((double)w[i]) + std::fabs(rv1[i]));
    }
    return bound;
}

// Step 2: accumulates the right-hand transformations into v.
template <class Mat> static void accumulate_right(int n, Mat a, Mat v, const double *rv1)
{
    double g = 0.0, s;
    int l = n;
    for (int i = n - 1; i >= 0; i--) {
        if (i < n - 1) {
            if (g != 0.0) {
                // Two divisions in this order, which avoids a possible underflow.
                for (int j = l; j < n; j++)
                    put(v[j][i], ((double)a[i][j] / a[i][l]) / g);
                for (int j = l; j < n; j++) {
                    s = 0.0;
                    for (int k = l; k < n; k++)
                        s += (double)a[i][k] * v[k][j];
                    for (int k = l; k < n; k++)
                        put(v[k][j], v[k][j] + s * v[k][i]);
                }
            }
            for (int j = l; j < n; j++)
                v[i][j] = v[j][i] = 0.0f;
        }
        v[i][i] = 1.0f;
        g = rv1[i];
        l = i;
    }
}

// Step 3: accumulates the left-hand transformations into a, which becomes U.
template <class Mat> static void accumulate_left(int m, int n, Mat a, const float *w)
{
    double g, s, f;
    for (int i = n - 1; i >= 0; i--) {
        int l = i + 1;
        g = w[i];
        if (i < n - 1)
            for (int j = l; j < n; j++)
                a[i][j] = 0.0f;
        if (g != 0.0) {
            g = 1.0 / g;
            if (i != n - 1) {
                for (int j = l; j < n; j++) {
                    s = 0.0;
                    for (int k = l; k < m; k++)
                        s += (double)a[k][i] * a[k][j];
                    f = (s / a[i][i]) * g;
                    for (int k = i; k < m; k++)
                        put(a[k][j], a[k][j] + f * a[k][i]);
                }
            }
            for (int j = i; j < m; j++)
                put(a[j][i], a[j][i] * g);
        } else {
            for (int j = i; j < m; j++)
                a[j][i] = 0.0f;
        }
        put(a[i][i], a[i][i] + 1.0);
    }
}

// Plane rotation of columns j and i of a matrix with `rows` rows.
template <class Mat> static void rotate_columns(int rows, Mat x, int j, int i, double co, double si)
{
    for (int r = 0; r < rows; r++) {
        double p = x[r][j], q = x[r][i];
        put(x[r][j], p * co + q * si);
        put(x[r][i], q * co - p * si);
    }
}

// Step 4: diagonalises the bidiagonal form by shifted QR sweeps, one singular
// value at a time from the bottom. Returns 0 when one fails to converge.
template <class Mat> static int diagonalise(int m, int n, Mat a, float *w, Mat v, double *rv1, double bound)
{
    for (int k = n - 1; k >= 0; k--) {
        for (int pass = 1; pass <= 30; pass++) {
            // Split test: find the top l of the unreduced block ending at k.
            // rv1[0] is always 0, so l == 0 ends the search without w[-1].
            bool cancel = true;
            int l, nm = 0;
            for (l = k; l >= 0; l--) {
                nm = l - 1;
                if (l == 0 || std::fabs(rv1[l]) + bound == bound) {
                    cancel = false;
                    break;
                }
                if (std::fabs((double)w[nm]) + bound == bound) break;
            }
            if (cancel) {
                // w[nm] is negligible: chase rv1[l] out of the block. Each
                // rotation leaves co times the superdiagonal behind, and the
                // chase ends once what it pushes ahead is negligible;
                // without both, rank-deficient input (a zero column) comes
                // back with wrong factors.
                double co = 0.0, si = 1.0;
                for (int i = l; i <= k; i++) {
                    double f = si * rv1[i];
                    rv1[i] = co * rv1[i];
                    if (std::fabs(f) + bound == bound) break;
                    double g = w[i];
                    double h = PYTHAG(f, g);
                    put(w[i], h);
                    h = 1.0 / h;
                    co = g * h;
                    si = -f * h;
                    rotate_columns(m, a, nm, i, co, si);
                }
            }
            double z = w[k];
            if (l == k) {
                // Converged; singular values are made non-negative through V only.
                if (z < 0.0) {
                    put(w[k], -z);
                    for (int j = 0; j < n; j++)
                        put(v[j][k], -(double)v[j][k]);
                }
                break;
            }
            if (pass == 30) {
                fprintf(stderr, "No convergence after 30,000! iterations \n");
                return 0;
            }
            // Shift from the bottom 2x2 minor.
            double x = w[l];
            nm = k - 1;
            double y = w[nm];
            double g = rv1[nm];
            double h = rv1[k];
            double f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0 * h * y);
            g = PYTHAG(f, 1.0);
            f = ((x - z) * (x + z) + h * ((y / (f + sign_of(g, f))) - h)) / x;
            // Next QR transformation.
            double co = 1.0, si = 1.0;
            for (int j = l; j <= nm; j++) {
                int i = j + 1;
                g = rv1[i];
                y = w[i];
                h = si * g;
                g = co * g;
                z = PYTHAG(f, h);
                rv1[j] = z;
                co = f / z;
                si = h / z;
                f = x * co + g * si;
                g = g * co - x * si;
                h = y * si;
                y = y * co;
                rotate_columns(n, v, j, i, co, si);
                z = PYTHAG(f, h);
                put(w[j], z);
                if (z != 0.0) {
                    z = 1.0 / z;
                    co = f * z;
                    si = h * z;
                }
                f = co * g + si * y;
                x = co * y - si * g;
                rotate_columns(m, a, j, i, co, si);
            }
            rv1[l] = 0.0;
            rv1[k] = f;
            put(w[k], x);
        }
    }
    return 1;
}

template <class Mat> static int golub_reinsch(int m, int n, Mat a, float *w, Mat v, double *rv1)
{
    double bound = bidiagonalise(m, n, a, w, rv1);
    accumulate_right(n, a, v, rv1);
    accumulate_left(m, n, a, w);
    return diagonalise(m, n, a, w, v, rv1, bound);
}

int dsvd(float a[3][3], float w[3], float v[3][3])
{
    double rv1[3];
    return golub_reinsch(3, 3, a, w, v, rv1);
}

int dsvd_anysize(int m, int n, float **a, float *w, float **v)
{
    double *rv1;
    RK_ALLOC(rv1 = (double *)malloc(sizeof(double) * n), "(rv1 = (double*) malloc(sizeof(double) * n))",
             "svd", 323);
    int ok = golub_reinsch(m, n, a, w, v, rv1);
    free(rv1);
    return ok;
}

float **dsvd_allocmatrix(int rows, int cols)
{
    size_t nrows = rows > 0 ? (size_t)rows : 0, ncols = cols > 0 ? (size_t)cols : 0;
    size_t bytes = nrows * sizeof(float *) + nrows * ncols * sizeof(float);
    void *block;
    RK_ALLOC(block = calloc(1, bytes ? bytes : 1),
             "(m = (float**) calloc(1, rows * sizeof(float*) + rows * cols * sizeof(float)))", "svd",
             __LINE__);
    float **rowp = (float **)block;
    float *data = (float *)(rowp + nrows);
    for (size_t i = 0; i < nrows; i++)
        rowp[i] = data + i * ncols;
    return rowp;
}
