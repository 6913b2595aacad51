// The per-marker least-squares test shared by every linear-model scan, its
// p-values, and the covariate inverse (X'X)^-1 from a QR of X.
//
// A scan regresses y (n samples) on [X g]: X (n x q0) holds the covariates
// shared by all markers, g the marker's dosages. ixx = (X'X)^-1, X'y and y'y
// are computed once; each marker then needs only X'g, g'g and g'y, and a
// bordered-inverse update gives the (q0+1) x (q0+1) inverse of its design.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "stats/common.h"

namespace qv {

// Scratch of one parallel task, reused for every marker the task takes.
struct GlmWorkspace {
  std::vector<double> xg;    // q0: the marker's X'g
  std::vector<double> b;     // q0: ixx * X'g
  std::vector<double> rhs;   // q0+1: [X'y; g'y]
  std::vector<double> coef;  // q0+1: covariates first, marker last
  std::vector<double> m;     // (q0+1)^2: bordered inverse, row-major
  explicit GlmWorkspace(size_t q0)
      : xg(q0), b(q0), rhs(q0 + 1), coef(q0 + 1), m((q0 + 1) * (q0 + 1)) {}
};

// Read-only constants of one scan.
struct GlmScan {
  std::span<const double> x;    // n x q0, row-major
  std::span<const double> y;    // n
  std::span<const double> ixx;  // q0 x q0, row-major
  std::span<const double> xty;  // q0
  double yty = 0.0;
  uint64_t n = 0;
  size_t q0 = 0;
};

// X'y (sums over samples in order) and y'y.
void glm_cross_moments(std::span<const double> x, std::span<const double> y, size_t q0,
                       std::vector<double>& xty, double& yty);

struct GlmFit {
  double inv = 0.0;     // 1/s, or 0 for a marker collinear with the covariates
  int32_t df = 0;       // n - q0 - 1, or n - q0 when collinear
  double sigma2 = 0.0;  // rss / df (when fitted)
  bool fitted = false;  // false when df <= 0
};

// Fit of y on [X g] from the marker moments (ws.xg holds X'g).
GlmFit glm_marker_fit(const GlmScan& s, double gg, double gy, GlmWorkspace& ws);

// m = [[ixx + b b' inv, -b inv], [-b' inv, inv]], (q0+1)^2 row-major.
void glm_bordered_inverse(std::span<const double> ixx, std::span<const double> b, double inv,
                          size_t q0, std::span<double> m);

// beta, se, pwald, plrt of the marker; all NaN when it cannot be tested.
std::array<double, 4> glm_marker_test(const GlmScan& s, double gg, double gy, GlmWorkspace& ws);

// Two-sided Student-t tail I_x(df/2, 1/2) at x = df/(df+t^2), clamped to
// [DBL_MIN, 1]; an infinite t gives DBL_MIN, a NaN t gives NaN.
double student_t_two_sided_p(int32_t df, double t);
// Continued-fraction factor of the regularised incomplete beta (modified
// Lentz, at most 200 terms, tolerance 3e-14).
double incomplete_beta_cf(double a, double b, double x);
// Likelihood-ratio p-value: chi-square(1) tail of n*ln(1 + t^2/df).
double glm_lrt_p(uint64_t n, double t, int32_t df);

// Marker moments from a dense float32 row (element i at g[i*stride]); fills
// ws.xg and returns g'g and g'y. Sums run over the samples in order.
void dense_marker_moments(const GlmScan& s, const float* g, ptrdiff_t stride, GlmWorkspace& ws,
                          double& gg, double& gy);

// Sample selection of a packed row: the identity (all n_samples in order) or
// per position a byte index and a 2-bit slot.
struct PackedSelection {
  bool identity = true;
  std::vector<uint32_t> byte_idx;
  std::vector<uint8_t> slot;
};
PackedSelection packed_selection(std::span<const size_t> samples, uint64_t n_samples);

// Marker moments of one packed row (PLINK codes 00, 01, 10, 11 -> 0, missing,
// 1, 2; a flipped row reads 2 - g; missing reads max(2*maf, 0) either way).
void packed_marker_moments(const uint8_t* row, uint64_t n_samples, bool flip, float maf,
                           const PackedSelection& sel, const GlmScan& s, GlmWorkspace& ws,
                           double& gg, double& gy);

// ixx = (X'X)^-1 from a Householder QR of X (row-major n x q0) without
// forming X'X. R is inverted by back substitution unless a pivot of R is at
// or below 1e-12 times the largest one (a rank-deficient or numerically
// singular design); then an SVD pseudo-inverse of R dropping singular values
// at or below max(1, s_max)*1e-12 is used.
Result<std::vector<double>> ixx_from_x_qr(std::span<const double> x, size_t n, size_t q0);

}  // namespace qv
