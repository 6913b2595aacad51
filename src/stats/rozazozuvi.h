// Admixture model kernels: EM targets, Adam updates of P and Q, the binomial
// log-likelihood, Q distances and projections, allele frequencies, the
// Adam-accelerated EM optimiser and the centred genotype products of the
// randomized SVD on codes held in memory.
//
// G is M markers x N samples of uint8 codes (3 = missing, every other code
// used as the dosage), read through its byte strides. P (M x K) and Q (N x K)
// are flat row-major buffers. Every kernel runs its parallel parts on the
// process-wide pool; none touches a Python object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "stats/common.h"

namespace qv::admx {

// A strided read-only view of the genotype codes; strides in bytes.
struct CodeView {
  const uint8_t* data = nullptr;
  size_t m = 0;  // markers (rows)
  size_t n = 0;  // samples (columns)
  ptrdiff_t row_stride = 0;
  ptrdiff_t col_stride = 1;
  uint8_t at(size_t j, size_t i) const {
    return data[static_cast<ptrdiff_t>(j) * row_stride + static_cast<ptrdiff_t>(i) * col_stride];
  }
  const uint8_t* row(size_t j) const { return data + static_cast<ptrdiff_t>(j) * row_stride; }
};

inline constexpr uint8_t kMissingCode = 3;

// ---------------------------------------------------------------------------
// EM step.

// Both targets in float64 from P (m x k) and Q (n x k); three passes (P rows,
// Q accumulation, Q rows). Requires k >= 1 and buffers of the stated sizes.
void em_targets_f64(const CodeView& g, std::span<const double> p, std::span<const double> q, size_t k,
                    std::span<double> p_em, std::span<double> q_em);

// The float32 EM step. cnt (n) and t (n x k) are scratch that hold the final
// accumulators on return; tile >= 1 (tile < n takes the tiled schedule).
// Errors: "invalid P shape in EM helper", "invalid Q shape in EM helper",
// "invalid EM output buffer size", "invalid EM scratch buffer size".
Status em_targets_f32(const CodeView& g, std::span<const float> p, std::span<const float> q,
                      std::span<float> p_em, std::span<float> q_em, std::span<float> cnt,
                      std::span<float> t, size_t tile);

// ---------------------------------------------------------------------------
// Adam updates.

// beta^t by repeated squaring over the whole 64-bit exponent.
template <class T>
T pow_u64(T beta, uint64_t t);

// Bias factor 1 / (1 - beta_t), or 1 when |1 - beta_t| is below the guard of
// the precision (1e-14 for float64, 1e-8 for float32).
template <class T>
T adam_bias_factor(T beta_t);

template <class T>
struct AdamParams {
  T alpha, beta1, beta2, epsilon;
  T c1, c2;  // bias factors of this step
};

// One Adam step of a P-like (rows_are_simplex = false) or Q-like matrix
// (rows renormalised to sum 1) with rows x k elements. The outputs may be the
// inputs x0, m, v themselves (in-place forms); x1 is only read.
template <class T>
void adam_update(std::span<const T> x0, std::span<const T> x1, std::span<const T> m, std::span<const T> v,
                 std::span<T> x_out, std::span<T> m_out, std::span<T> v_out, size_t rows, size_t k,
                 const AdamParams<T>& prm, bool rows_are_simplex);

// ---------------------------------------------------------------------------
// Likelihood, distances, projections, frequencies.

// Binomial log-likelihood of G under P and Q, summed in float64.
template <class T>
double log_likelihood(const CodeView& g, std::span<const T> p, std::span<const T> q, size_t k);

double rmse_f64(std::span<const double> a, std::span<const double> b);
float rmse_f32(std::span<const float> a, std::span<const float> b);
// Mean over the n_rows rows of sum_k q1 ln(q1 / mid + 1e-10).
double kl_divergence(std::span<const double> q1, std::span<const double> q2, size_t n_rows);
void map_p_f32(std::span<float> p);
void map_q_f32(std::span<float> q, size_t k);
std::vector<float> allele_frequency(const CodeView& g);

// ---------------------------------------------------------------------------
// Optimiser.

struct OptimizeParams {
  float lr = 0.005f, beta1 = 0.80f, beta2 = 0.88f, epsilon = 1e-8f;
  uint64_t max_iter = 1500, check_every = 5;
  float lr_decay = 0.5f, min_lr = 1e-6f;
  std::optional<uint64_t> tile_cols;
};

struct OptimizeResult {
  std::vector<float> p, q;
  double loglik = 0;
  uint64_t iterations = 0;
};

// Requires m, n, k >= 1 and P0 (m x k), Q0 (n x k).
Result<OptimizeResult> adam_optimize_f32(const CodeView& g, std::span<const float> p0,
                                         std::span<const float> q0, size_t k, const OptimizeParams& prm);

// ---------------------------------------------------------------------------
// Centred genotype products: A[j, i] = g - 2 f[j], 0 for a missing code.

// out (m x k) = A omega, omega n x k (row-major, or any strides through the
// accessor form below).
void multiply_a_omega(const CodeView& g, std::span<const float> omega, size_t k, std::span<const float> f,
                      std::span<float> out);
// out (n x k) = A^T omega, one task per sample (omega m x k).
void multiply_at_omega_by_sample(const CodeView& g, std::span<const float> omega, size_t k,
                                 std::span<const float> f, std::span<float> out);
// out (n x k) = A^T omega in tiles of `tile` samples (>= 1), markers split
// among tasks within a tile.
void multiply_at_omega_tiled(const CodeView& g, std::span<const float> omega, size_t k,
                             std::span<const float> f, std::span<float> out, size_t tile);

}  // namespace qv::admx
