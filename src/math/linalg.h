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

}  // namespace qv
