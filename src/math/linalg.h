// Small dense helpers: Cholesky factorisation and solve of row-major n x n
// double matrices (covariate designs and the like; no blocking, no threads).
#pragma once

#include <cstddef>
#include <span>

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

}  // namespace qv
