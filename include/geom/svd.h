// Singular value decomposition A = U diag(w) V^T of small dense float
// matrices with at least as many rows as columns, by the Golub-Reinsch method.
//
// Results come back in place: a is overwritten with U (m x n, orthonormal
// columns), w gets the singular values (all >= 0) and v gets V (n x n). Column
// j of U and of V belongs to w[j]. The values are NOT sorted: callers rely on
// the order the diagonalisation leaves them in. Arithmetic is double
// precision; everything stored back is rounded to a float. Both entry points
// give bit-identical results on the same 3x3 input. Inputs must be finite.
#pragma once

// Fixed 3x3 form; allocates nothing. Returns 1, or 0 (with a message on the
// standard error stream and partial results) when a value fails to converge
// within 30 sweeps.
int dsvd(float a[3][3], float w[3], float v[3][3]);

// Row-pointer form for an m x n matrix, m >= n >= 1: a holds m row pointers,
// v n row pointers to n floats each, w n floats. The cost is linear in m.
// Results as dsvd.
int dsvd_anysize(int m, int n, float **a, float *w, float **v);

// A zeroed rows x cols row-pointer matrix in one allocation: the row pointers,
// then the rows back to back. The caller releases it with one free() of the
// returned pointer. Running out of memory is fatal.
float **dsvd_allocmatrix(int rows, int cols);
