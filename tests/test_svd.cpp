// Singular value decomposition: the exact results of diagonal inputs, the
// reconstruction of arbitrary matrices, and the two entry points agreeing bit
// for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "geom/svd.h"

namespace
{

struct Mat3 {
    float m[3][3];
};

// The factors of A = U · diag(w) · Vᵀ. V is held as itself, not transposed, and column j of u and
// v belongs to w[j].
struct Svd3 {
    Mat3 u, v;
    float w[3];
    int ok;
};

Svd3 run_fixed(const Mat3 &a)
{
    Svd3 r{};
    // The decomposition works in place: the matrix goes in through u and comes back as U, so the
    // caller's copy in a stays intact.
    r.u = a;
    r.ok = dsvd(r.u.m, r.w, r.v.m);
    return r;
}

// Takes the same path as run_fixed but through row pointers, then copies the rows back into plain
// arrays so that the two results can be compared member by member.
Svd3 run_rows(const Mat3 &a)
{
    Svd3 r{};
    float **ma = dsvd_allocmatrix(3, 3), **mv = dsvd_allocmatrix(3, 3);
    for (int i = 0; i < 3; i++)
        memcpy(ma[i], a.m[i], sizeof a.m[i]);
    r.ok = dsvd_anysize(3, 3, ma, r.w, mv);
    for (int i = 0; i < 3; i++) {
        memcpy(r.u.m[i], ma[i], sizeof r.u.m[i]);
        memcpy(r.v.m[i], mv[i], sizeof r.v.m[i]);
    }
    // The row pointers and the floats share one block, so a single free per matrix is enough.
    free(ma);
    free(mv);
    return r;
}

Mat3 diag(float a, float b, float c)
{
    return Mat3{{{a, 0, 0}, {0, b, 0}, {0, 0, c}}};
}

struct DiagonalCase {
    const char *name;
    Mat3 a;
    float w[3];
    Mat3 u, v;
};

// Lets GoogleTest name a failing case instead of dumping the bytes of the struct.
void PrintTo(const DiagonalCase &c, std::ostream *os) { *os << c.name; }

// Singular values stay in column order, unsorted, and are never negative, so a sign has to sit in
// U or V. For the entry -2 the factors are u = -1, w = 2, v = 1, and -1 * 2 * 1 = -2. Where the
// value is 0, both factors are expected to be +1.
const DiagonalCase kDiagonal[] = {
    {"Identity", diag(1, 1, 1), {1, 1, 1}, diag(-1, -1, -1), diag(-1, -1, -1)},
    {"Unsorted", diag(1, 2, 3), {1, 2, 3}, diag(-1, -1, -1), diag(-1, -1, -1)},
    {"NegativeEntry", diag(3, -2, 1), {3, 2, 1}, diag(-1, -1, -1), diag(-1, 1, -1)},
    {"ZeroEntry", diag(2, 0, 5), {2, 0, 5}, diag(-1, 1, -1), diag(-1, 1, -1)},
    {"Zero", diag(0, 0, 0), {0, 0, 0}, diag(1, 1, 1), diag(1, 1, 1)},
};

class DiagonalSvd : public ::testing::TestWithParam<DiagonalCase>
{
};

// Exact values: the signs and the order are part of what callers rely on.
TEST_P(DiagonalSvd, GivesExactFactorsInBothForms)
{
    const DiagonalCase &c = GetParam();
    for (const Svd3 &r : {run_fixed(c.a), run_rows(c.a)}) {
        EXPECT_EQ(r.ok, 1);
        for (int j = 0; j < 3; j++) {
            // An exact comparison, but 0 and -0 count as equal here; the memcmp test further down
            // tells them apart.
            EXPECT_EQ(r.w[j], c.w[j]) << "w[" << j << "]";
            for (int i = 0; i < 3; i++) {
                EXPECT_EQ(r.u.m[i][j], c.u.m[i][j]) << "U[" << i << "][" << j << "]";
                EXPECT_EQ(r.v.m[i][j], c.v.m[i][j]) << "V[" << i << "][" << j << "]";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DiagonalSvd, ::testing::ValuesIn(kDiagonal),
                         [](const auto &info) { return std::string(info.param.name); });

// A random m x n matrix; some have repeated or zero columns and rank defects.
std::vector<std::vector<float>> random_matrix(std::mt19937 &rng, int m, int n)
{
    std::uniform_real_distribution<float> val(-10.0f, 10.0f);
    // Both ends are included, so kinds 3 to 5, about half the draws, leave the matrix fully
    // random.
    std::uniform_int_distribution<int> kind(0, 5);
    std::vector<std::vector<float>> a(m, std::vector<float>(n));
    for (auto &row : a)
        for (float &x : row)
            x = val(rng);
    switch (kind(rng)) {
    // With a single column this changes nothing, since the first and last columns are the same.
    case 0: // a repeated column
        for (auto &row : a)
            row[n - 1] = row[0];
        break;
    case 1: // a zero column
        for (auto &row : a)
            row[0] = 0;
        break;
    case 2: // nearly flat in one direction, as plane data is
        for (auto &row : a)
            row[n - 1] *= 1e-4f;
        break;
    default: break;
    }
    return a;
}

TEST(Svd, ReconstructsRandomMatricesWithOrthonormalFactors)
{
    // A fixed seed gives the same matrices on each run, so a trial number in a failure can be
    // reproduced.
    std::mt19937 rng(12345);
    // Every shape has at least as many rows as columns; U then fits in the m x n input it
    // overwrites, and V is n x n.
    const int shapes[][2] = {{3, 3}, {4, 3}, {10, 3}, {200, 3}, {5, 5}, {9, 4}, {6, 1}, {2, 2}};
    for (const auto &shape : shapes) {
        int m = shape[0], n = shape[1];
        for (int trial = 0; trial < 40; trial++) {
            auto a = random_matrix(rng, m, n);
            float **ma = dsvd_allocmatrix(m, n), **mv = dsvd_allocmatrix(n, n);
            std::vector<float> w(n);
            // The Frobenius norm scales the tolerances below to the size of the input. For a 6x1
            // matrix whose only column was zeroed it is 0, so the product must then be exactly 0.
            double norm = 0;
            for (int i = 0; i < m; i++)
                for (int j = 0; j < n; j++)
                    ma[i][j] = a[i][j], norm += (double)a[i][j] * a[i][j];
            norm = std::sqrt(norm);
            ASSERT_EQ(dsvd_anysize(m, n, ma, w.data(), mv), 1);
            SCOPED_TRACE(::testing::Message() << m << "x" << n << " trial " << trial);
            for (int j = 0; j < n; j++)
                EXPECT_GE(w[j], 0.0f);
            for (int i = 0; i < m; i++)
                for (int j = 0; j < n; j++) {
                    double s = 0;
                    // Multiplies out U · diag(w) · Vᵀ; V's indices are swapped because mv is not
                    // transposed.
                    for (int k = 0; k < n; k++)
                        s += (double)ma[i][k] * w[k] * mv[j][k];
                    EXPECT_NEAR(s, a[i][j], 2e-6 * norm);
                }
            for (int p = 0; p < n; p++)
                for (int q = 0; q < n; q++) {
                    // Dot products of columns p and q: V's run over n rows, U's over m.
                    double vv = 0, uu = 0;
                    for (int k = 0; k < n; k++)
                        vv += (double)mv[k][p] * mv[k][q];
                    for (int k = 0; k < m; k++)
                        uu += (double)ma[k][p] * ma[k][q];
                    EXPECT_NEAR(vv, p == q ? 1.0 : 0.0, 1e-5);
                    // U's column of a zero singular value is not a direction.
                    if (w[p] > 1e-3f * norm && w[q] > 1e-3f * norm) {
                        EXPECT_NEAR(uu, p == q ? 1.0 : 0.0, 1e-4);
                    }
                }
            free(ma);
            free(mv);
        }
    }
}

// A zero column leaves a zero on the bidiagonal, and the superdiagonal next
// to it has to be chased out; this once came back with wrong factors.
TEST(Svd, ReconstructsMatrixWithZeroColumn)
{
    // The other two columns are independent, so the rank is 2 and one singular value is zero up to
    // rounding.
    Mat3 a = {{{0, 1, 2}, {0, -3, 4}, {0, 5, 7}}};
    for (const Svd3 &r : {run_fixed(a), run_rows(a)}) {
        ASSERT_EQ(r.ok, 1);
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) {
                double s = 0;
                for (int k = 0; k < 3; k++)
                    s += (double)r.u.m[i][k] * r.w[k] * r.v.m[j][k];
                EXPECT_NEAR(s, a.m[i][j], 1e-5) << i << "," << j;
            }
    }
}

// Compares bytes, so even the sign of a zero must match. Mat3 is nine floats without padding,
// which makes memcmp meaningful.
TEST(Svd, BothFormsAreBitIdenticalOn3x3)
{
    std::mt19937 rng(777);
    for (int trial = 0; trial < 2000; trial++) {
        auto a = random_matrix(rng, 3, 3);
        Mat3 in;
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                in.m[i][j] = a[i][j];
        Svd3 f = run_fixed(in), r = run_rows(in);
        ASSERT_EQ(f.ok, r.ok);
        ASSERT_EQ(memcmp(&f.u, &r.u, sizeof f.u), 0) << "trial " << trial;
        ASSERT_EQ(memcmp(&f.v, &r.v, sizeof f.v), 0) << "trial " << trial;
        ASSERT_EQ(memcmp(f.w, r.w, sizeof f.w), 0) << "trial " << trial;
    }
}

TEST(Svd, AllocMatrixIsOneZeroedBlockOfConsecutiveRows)
{
    float **m = dsvd_allocmatrix(4, 3);
    // The floats start right after the four row pointers; row 2, for example, begins at element 6.
    float *first = (float *)(m + 4);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(m[i], first + 3 * i);
        for (int j = 0; j < 3; j++)
            EXPECT_EQ(m[i][j], 0.0f);
    }
    free(m); // one free releases it all (checked under the sanitizers)
}

} // namespace
