// Conjugate gradients with a diagonal (Jacobi) preconditioner for a symmetric
// positive-definite operator known only as a function. Vectors are single
// precision; inner products and norms are accumulated in double precision
// (each term the product of two widened entries), and the step lengths are
// computed in double precision and rounded to single precision before they
// touch a vector.
//
// Reductions and the x, r, p updates of vectors with 16,384 entries or more
// run on the process-wide pool, below that as plain loops; the updates give
// the same entries either way, and the sums are split into fixed contiguous
// pieces, so a solve gives the same bits whatever the pools' sizes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "stats/common.h"

namespace qv {

struct PcgResult {
  std::vector<float> x;
  uint64_t iterations = 0;   // completed steps
  double rel_residual = 0.0; // the last sqrt(r'r) / bnorm computed
  bool converged = false;    // the relative residual reached tol (and n = 0)
};

// v -> A v (n entries), or an error text that ends the solve.
using PcgApply = std::function<Result<std::vector<float>>(std::span<const float> v)>;
// The progress step, run after the set-up (step 0) and after every step;
// an error ends the solve with its text.
using PcgProgressFn = std::function<Status(uint64_t step, uint64_t max_iter, double rel)>;

// z = inv_diag * r entry by entry; in parallel on `pool` when given.
struct PcgPreconditioner {
  std::span<const float> inv_diag;
  Pool* pool = nullptr;
};

// Solves A x = b from x = 0. Stops with converged true when the relative
// residual is finite and at most max(tol, 0); with converged false when
// p'Ap or r'z is at or below max(curvature_floor, 1e-30) or not finite, when
// the relative residual is NaN, or after max_iter steps. n = 0 returns at
// once with converged true; max_iter = 0 returns zeros with converged false
// (neither reports progress).
// Errors: "PCG invalid RHS norm." (norm of b infinite or NaN),
// "PCG apply_a length mismatch: got {}, expected {}", and those of `apply_a`
// and `progress`.
Result<PcgResult> pcg_solve(std::span<const float> b, uint64_t max_iter, const PcgApply& apply_a,
                            const PcgPreconditioner& precond, double tol, double curvature_floor,
                            const PcgProgressFn& progress);

// sum_i (double)a_i * (double)b_i, over the process-wide pool from 16,384
// entries on (fixed pieces, fixed pairing).
double pcg_dot_f64(std::span<const float> a, std::span<const float> b);

}  // namespace qv
