// Average-information REML of the null mixed model y = X b + g + e with one
// relationship kernel, worked in the kernel's eigenbasis: with K = U S U' and
// the rotated data U'X, U'y the covariance is the diagonal V_i = theta_g s_i +
// theta_e, so every quantity is a sum over samples (O(n p^2 + p^3) per
// evaluation, no n x n matrix). Pure kernels on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "stats/common.h"

namespace qv {

// The model evaluated at one theta.
struct AiRemlSpectralState {
  std::vector<double> w;         // 1 / V_i
  std::vector<double> py;        // P y in the rotated basis
  std::vector<double> xtwx_inv;  // (X'WX + 1e-8 I)^-1, p x p row-major
  double reml = 0;               // profiled REML log-likelihood
  double ml = 0;                 // profiled ML log-likelihood
  double ypy = 0;                // y'Py
  std::vector<double> beta;      // GLS fixed effects
};

struct AiRemlNullFit {
  double lbd = 0;   // max(min_var, ve / vg)
  double ml = 0;
  double reml = 0;
  double vg = 0;    // genetic component on the phenotype's scale
  double ve = 0;    // residual component on the phenotype's scale
  uint64_t n_iter = 0;
  bool converged = false;
};

// No state when a component is not finite and > 0, n <= p, some V_i is not
// finite and > 0, X'WX + 1e-8 I is not positive definite or y'Py is not
// finite and > 0. `xcov` is n x p row-major; ok for p == 0.
std::optional<AiRemlSpectralState> aireml_spectral_state(std::span<const double> s,
                                                         std::span<const double> xcov,
                                                         std::span<const double> y, double theta_g,
                                                         double theta_e, size_t n, size_t p);

enum class AiRemlComponent : uint8_t { Genetic, Residual };

// tr(P V_k) with V_g = diag(s), V_e = I, for P = W - W X A^-1 X' W.
double aireml_trace_term(std::span<const double> s, std::span<const double> xcov,
                         const AiRemlSpectralState& state, AiRemlComponent component);

// P v (n values).
std::vector<double> aireml_apply_projection(std::span<const double> xcov,
                                            const AiRemlSpectralState& state,
                                            std::span<const double> v);

// The fit, on the data brought to unit size (unit_scale_design_basis:
// covariates that add nothing to the span are left out and the degrees of
// freedom are n - rank; unit_scale_phenotype; s by aireml_kernel_exponent;
// min_var is a floor at that size); vg, ve, lbd, ml and reml are mapped back
// to the caller's y, xcov and s.
// Non-convergence is a result (converged false), not an error; the errors
// are the input checks, a phenotype the covariates fit exactly
// (exact_fit_error, ValueError naming y_name), "AIREML init
// failed" (no state at the start values) and a phenotype whose variance
// components in its own units leave the double range (unit_scale_in_range,
// ValueError naming y_name; naming s when the kernel's units take vg or
// lbd out of it).
Result<AiRemlNullFit> ai_reml_null_from_spectral(std::span<const double> s,
                                                 std::span<const double> xcov,
                                                 std::span<const double> y, size_t n, size_t p,
                                                 uint64_t max_iter, double tol, double min_var,
                                                 std::string_view y_name = "y");

// Shared by the one- and several-kernel fits.
inline constexpr double kAiRemlLn2Pi = 1.8378770664093453;
inline constexpr double kAiRemlDiagGuard = 1e-10;     // added to the AI diagonal
inline constexpr double kAiRemlAcceptSlack = 1e-12;   // new REML >= old - slack
inline constexpr int kAiRemlStepTrials = 24;          // step 1, 1/2, ..., 2^-23
inline constexpr double kAiRemlDefaultTol = 1e-6;      // for a tol not finite and > 0
inline constexpr double kAiRemlDefaultMinVar = 1e-12;  // for a min_var not finite and > 0
inline bool aireml_positive_finite(double x) {
  return x > 0 && x < std::numeric_limits<double>::infinity();
}
// x when finite and > 0, else `fallback` (tol and min_var arguments).
inline double aireml_positive_or(double x, double fallback) {
  return aireml_positive_finite(x) ? x : fallback;
}
// The exponent e for which K 2^-e is a kernel at unit size, so that the
// start values, the floor min_var, the ridge and the AI guard meet every
// kernel in its own units (a relationship matrix not divided by its marker
// count gives the components of the one that is, times that count): the
// size is the mean of `diag` (K's diagonal, or its eigenvalues) when that
// is positive, else the largest |value| of `values` (the whole kernel).
// 0 while the size lies within a factor 4 of 1 (unit_power_exponent: a
// kernel at its usual scale keeps its bits), for a kernel of zeros and for
// one with a value that is not finite (whose fit fails on its own).
int aireml_kernel_exponent(std::span<const double> diag, std::span<const double> values);
// A component fitted at unit size is mapped back as theta c2 2^-e (c2 the
// phenotype's scale squared, e the kernel's exponent): ValueError
// scale_out_of_range_error naming `name` when that factor lies outside
// [2^-1000, 2^1000], where the components would overflow or underflow.
Status aireml_kernel_units_in_range(double c2, int e, std::string_view name);
// sum((y_i - mean)^2) / (n - 1), divisor 1 when n < 2; the start values.
double aireml_sample_variance(std::span<const double> y);
// max(floor, x) with a NaN x giving floor.
inline double aireml_floor(double floor, double x) { return x > floor ? x : floor; }

}  // namespace qv
