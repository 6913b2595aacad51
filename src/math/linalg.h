// Small dense helpers: Cholesky factorisation and solve of row-major n x n
// double matrices (covariate designs and the like; no blocking, no threads).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace qv {

// Lower factor in place, upper triangle zeroed. False when a pivot is
// <= 1e-18 (absolute); `a` is then partly overwritten. ok for n == 0.
// Requires a.size() >= n*n.
bool cholesky_in_place(std::span<double> a, size_t n);

// Solves L L^T x = b with the factor from cholesky_in_place; x is also the
// work vector. Requires l.size() >= n*n, b.size() >= n, x.size() >= n.
void cholesky_solve(std::span<const double> l, size_t n, std::span<const double> b, std::span<double> x);

// Whether a weighted least-squares fit of y on X reproduces y exactly. The
// fit was solved with `ridge` added to the diagonal of M = X'WX: `chol` is
// the factor of M + ridge I (p x p), `beta` the solution, `rss` the weighted
// residual sum of squares and `yy` = y'Wy (0 skips the rounding test). The
// ridge shrinks beta and leaves a residual of its own inside the span of X,
// of weighted square about ridge^2 beta'(M + ridge I)^-1 beta; the estimate
// falls short of it by the factor ridge / (M + ridge) along each direction.
// The fit is exact when no more than 1% of rss is left beyond that estimate
// (so while M exceeds the ridge a hundredfold) or when rss is rounding
// (at most 1e-20 yy).
bool least_squares_fit_is_exact(std::span<const double> chol, size_t p, std::span<const double> beta,
                                double ridge, double rss, double yy);

// A design and a response brought to unit size, for fits whose constants
// (ridges, floors, start values, "is zero" cuts) are absolute. The columns of
// x (n x p, row-major) are replaced by an orthogonal basis of their span
// (Gram-Schmidt in column order, two passes) with root mean square 1; a column
// whose part outside the span of the columns before it is at most 1e-12 of its
// own norm (a duplicate, a shifted copy of an intercept) becomes zeros. y is
// replaced by its residual from that span divided by `y_scale`: a power of
// two near the residual's root mean square over n - rank, so the division is
// exact, and 1 while that lies within a factor 4 of 1, so data already at unit
// size keep their numbers. Any model whose fixed part holds the design has the
// same likelihood surface on the scaled data, up to the constants below: its
// variance components are those of the scaled data times y_scale^2, and with
// X = Q T, ln det(X'WX) = ln det(Q'WQ) + 2 log_det_t for any weights W
// (dropped columns count 1). The fit is exact when the residual is rounding:
// a sum of squares of at most 1e-20 y'y (then y is zeros and y_scale 1).
// ok for p == 0 (y only scaled) and n == 0; requires x.size() >= n*p,
// y.size() >= n.
struct UnitScaledFit {
  std::vector<double> x;  // n x p, row-major
  std::vector<double> y;  // n
  double y_scale = 1.0;
  double log_det_t = 0.0;
  size_t rank = 0;
  bool exact_fit = false;
};
UnitScaledFit unit_scale_fit(std::span<const double> x, size_t n, size_t p, std::span<const double> y);

// 2^k nearest to `rms` (a positive size), or 1 while rms lies in [1/4, 4]:
// an exact divisor that leaves data near unit size as they are.
double unit_power_of_two(double rms);

}  // namespace qv
