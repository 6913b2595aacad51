// Average-information REML of the null mixed model with several relationship
// kernels, y = X b + g_1 + ... + g_q + e, g_k ~ N(0, theta_k K_k), e ~ N(0,
// theta_q I), on the dense n x n matrices: V = theta_q I + sum theta_k K_k is
// factored at every evaluation. The traces of the REML score are exact (from
// V^-1) up to n = 768. Above, with two or more probes, Hutchinson estimates
// from Rademacher probes set the steps while the fit is far from the optimum
// (a step then costs one factorisation instead of three: no V^-1), and exact
// traces take the fit from the first step whose ratios the probes' noise
// could set to the end, so the optimum is the one of exact traces.
// Runs on the calling thread; the products use the BLAS provider's threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "stats/common.h"

namespace qv {

// The (q, n, n) kernel stack as the caller holds it: element (k, a, b) at
// base + k*stride[0] + a*stride[1] + b*stride[2] (byte strides, any sign).
struct KernelStackView {
  const char* base = nullptr;
  size_t q = 0, rows = 0, cols = 0;
  ptrdiff_t stride[3] = {0, 0, 0};
};

struct AiRemlMultiArgs {
  KernelStackView k_stack;
  std::span<const double> xcov;  // n x p, row-major
  size_t x_rows = 0, x_cols = 0;
  std::span<const double> y;
  uint64_t max_iter = 100;
  double tol = 1e-6;
  double min_var = 1e-12;
  uint64_t trace_probes = 8;  // 0: exact traces
  uint64_t trace_seed = 42;
};

struct AiRemlMultiFit {
  std::vector<double> theta;  // q kernel components, then the residual
  double ml = 0;              // NaN when theta was never evaluated
  double reml = 0;
  uint64_t n_iter = 0;
  bool converged = false;
};

// Up to this n the traces are exact whatever `trace_probes`; above it the
// probes pay (bench/aireml_traces.py: 4-17% less time at n 800-1,940 on
// mouse_hs1940 kernels, in aggregate, and they pay down to n = 400 too).
inline constexpr size_t kAiRemlExactTraceMaxN = 768;

// Rademacher probes: m vectors of n entries (-1 or +1), probe j in
// out[j*n, (j+1)*n), from ChaCha12 keyed by `seed` (one 64-bit draw each,
// -1 when (x >> 11) * 2^-53 < 0.5). Requires out.size() >= n*m.
void aireml_probe_vectors(uint64_t seed, size_t n, size_t m, std::span<double> out);

// The fit, on the data brought to unit size by unit_scale_design_basis and
// unit_scale_phenotype, then by a power of two to y's residual sum of squares
// over n in [1/2, 2), so that y 2^k gives the same bits, and on each kernel
// brought to unit size by aireml_kernel_exponent (min_var is a floor at that
// size; theta, ml and reml mapped back to the caller's y, xcov and kernels).
// n is judged against the rank of xcov (design_rank_note when it is below
// the column count). A component at min_var whose score
// points down, or that the others' step would take below it, is held there
// and the others are fitted by AI steps over the free components alone;
// converged means that constrained optimum, reached on exact traces. Errors:
// the shape checks (RuntimeError), exact_fit_error naming y, y out
// of range (unit_scale_in_range) and MemoryError when the dense working
// matrices cannot be had, a component that its kernel's units take out of
// the double range (scale_out_of_range_error naming k_stack[k]); everything
// later is a result (converged false,
// NaN likelihoods when none was evaluated).
Result<AiRemlMultiFit> ai_reml_multi(const AiRemlMultiArgs& args);

}  // namespace qv
