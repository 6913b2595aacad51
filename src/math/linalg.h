// Small dense helpers: Cholesky factorisation and solve of row-major n x n
// double matrices (covariate designs and the like; no blocking, no threads).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stats/common.h"

namespace qv {

// Lower factor in place, upper triangle zeroed. False when a pivot is
// <= 1e-18 (absolute); `a` is then partly overwritten. ok for n == 0.
// Requires a.size() >= n*n.
bool cholesky_in_place(std::span<double> a, size_t n);

// Solves L L^T x = b with the factor from cholesky_in_place; x is also the
// work vector. Requires l.size() >= n*n, b.size() >= n, x.size() >= n.
void cholesky_solve(std::span<const double> l, size_t n, std::span<const double> b, std::span<double> x);

// A residual sum of squares at most this share of y'y is rounding: what a
// fit leaves of a y inside the design's span is a few units of rounding of
// y's largest values (1e-16 of |y|, mean included), and this cut (1e-13 of
// |y|, some 500 units) keeps well above it. It is relative to y'y with the
// mean because rounding is: a phenotype far from 0 (1e6 + 3e-5 z, its spread
// 4e-11 of its size and still held to 1e-6 of that spread) is a fit like
// z's, whose residual is 1e-21 of y'y.
inline constexpr double kExactFitRounding = 1e-26;

// Whether a weighted least-squares fit of y on X reproduces y exactly. The
// fit was solved with `ridge` added to the diagonal of M = X'WX: `chol` is
// the factor of M + ridge I (p x p), `beta` the solution, `rss` the weighted
// residual sum of squares and `yy` = y'Wy (0 skips the rounding test). The
// ridge shrinks beta and leaves a residual of its own inside the span of X,
// of weighted square about ridge^2 beta'(M + ridge I)^-1 beta; the estimate
// falls short of it by the factor ridge / (M + ridge) along each direction.
// The fit is exact when no more than 1% of rss is left beyond that estimate
// (so while M exceeds the ridge a hundredfold) or when rss is rounding
// (at most kExactFitRounding yy).
bool least_squares_fit_is_exact(std::span<const double> chol, size_t p, std::span<const double> beta,
                                double ridge, double rss, double yy);

// 2^k nearest to `rms` (a positive size), or 1 while rms lies in [1/4, 4]:
// an exact divisor that leaves data near unit size as they are.
double unit_power_of_two(double rms);
// The same k for a size given by its base-2 logarithm (a size whose sum of
// squares a double may not hold): 0 within [-2, 2], else the nearest integer.
// Requires a finite log2_size.
int unit_power_exponent(double log2_size);

}  // namespace qv

namespace qv {

// A design moved to unit scale: the columns of x (n x q, row-major)
// orthonormalised in order by Gram-Schmidt (two passes) and multiplied by
// sqrt(samples), so that X_s'X_s = samples I (samples is n unless the rows
// stack several projections of the samples).
// A column whose part outside the span of the columns before it is at most
// 1e-12 of its own norm (a duplicate, a constant beside an intercept) adds
// nothing and becomes a column of zeros; `rank` counts the others. With R
// the triangular factor (X = X_s R / sqrt(n)), ln|X'WX| = ln|X_s'WX_s| +
// 2 log_scale for any weights W, log_scale = sum of ln(|R_jj| / sqrt(samples))
// over the kept columns. ok for q == 0 or n == 0; requires samples > 0.
// A column of any size the double range holds is taken (one whose sum of
// squares lies outside [2^-800, 2^800] is first scaled by an exact power of
// two, so its sums of squares neither overflow nor underflow; columns inside
// that range keep their bits). `finite` is false when a value is not finite
// (x is then not to be used).
struct UnitScaledDesign {
  std::vector<double> x;
  size_t n = 0;
  size_t q = 0;
  double samples = 0.0;
  size_t rank = 0;
  double log_scale = 0.0;
  bool finite = true;
  std::vector<size_t> kept;  // the input columns that add to the span, in order (rank of them)
};
UnitScaledDesign unit_scale_design(std::span<const double> x, size_t n, size_t q,
                                   double samples);

// Where a design's values come from, for the test of a column that adds
// nothing to the span of the others.
enum class DesignValues {
  // As measured: a dependent column leaves rounding of about 1e-16 of its
  // size, and the 1e-12 cut of unit_scale_design applies.
  Exact,
  // Rotated by the caller (U'X), possibly in single precision: when every
  // value is a single-precision number, a column that was a combination of
  // others before the rotation keeps the rotation's rounding, about 1e-7 of
  // the size of the terms of that combination (3e-8 from rounding alone,
  // up to 2e-7 from a float32 product at 300 to 1,940 samples). Such a
  // column is dependent when its part outside the span is at most 2^-17
  // (7.6e-6, 128 units of single-precision rounding) of |x_j| + sum_k
  // |a_k| |x_k|, x_j = sum_k a_k x_k + rest over the kept columns before it.
  // Rotated in double precision the values are not all single-precision
  // numbers, and the Exact cut applies.
  Rotated,
};

// A basis of the design's span at unit scale: unit_scale_design with the
// columns that add nothing left out, so that q == rank and every column of x
// is sqrt(samples) times a unit vector; a model holding it has the degrees
// of freedom of the design's rank. ok for q == 0 or n == 0.
UnitScaledDesign unit_scale_design_basis(std::span<const double> x, size_t n, size_t q,
                                         double samples, DesignValues values);

// The rank of the design x (rows x q, row-major) that unit_scale_design_basis
// finds for `values`: the dimension a fit holding x counts, and so the one
// its size checks judge the sample count against (a column that adds
// nothing to the span of the others does not raise the count of samples a
// fit needs). nullopt when a value is not finite: such a design is refused
// by the caller's own check, not judged here. ok for rows == 0 or q == 0.
std::optional<size_t> design_rank(std::span<const double> x, size_t rows, size_t q,
                                  DesignValues values);

// What a size message adds when a design has fewer dimensions than columns:
// " ({name} has {q} columns of rank {rank})", empty when rank == q.
std::string design_rank_note(std::string_view name, size_t q, size_t rank);

// y (n values) with its least-squares fit on a unit-scaled design taken
// out (two passes), divided by `scale` = unit_power_of_two of the root of
// what is left's sum of squares over design.samples, so that y_s'y_s is
// within a factor 16 of samples: the coefficients of any model holding the design
// are those of y divided by `scale`, shifted inside the design's span. The
// fit is exact when what is left is rounding: a residual sum of squares of
// at most kExactFitRounding y'y (y_s is then zeros and scale 1). y of any size the
// double range holds is taken (a y whose sum of squares lies outside
// [2^-800, 2^800] is first scaled by an exact power of two, which `scale`
// then includes). `finite` is false when a value of y is not finite or the
// design is not (y_s is then not to be used). Requires y.size() >= n.
struct UnitScaledPhenotype {
  std::vector<double> y;
  double scale = 1.0;
  bool exact_fit = false;
  bool finite = true;
};
UnitScaledPhenotype unit_scale_phenotype(const UnitScaledDesign& design, std::span<const double> y);

// Results in a phenotype's own units are their unit-size values times
// scale^power, `scale` being UnitScaledPhenotype::scale (effects and their
// standard errors: power 1; variance components: power 2). Those results are
// normal doubles while scale^power lies within [2^-1000, 2^1000] (unit-size
// values up to 2^22 either way); outside it the phenotype is refused:
// ValueError naming `name`, its size and the results that would overflow or
// underflow. ok for scale == 1 (an exact fit).
Status unit_scale_in_range(double scale, int power, std::string_view name);

// The design a fit takes a phenotype's exact fit from, as its message names
// it: `by` the design, `cases` what an exactly fitted phenotype is, said of
// it ("it is constant, ...").
struct ExactFitDesign {
  std::string_view by;
  std::string_view cases;
};
// The caller's columns, an intercept among them or not (the linear and the
// mixed models).
inline constexpr ExactFitDesign kExactFitCovariates{
    "the covariates", "it is constant beside an intercept, or the covariates reproduce it"};
// An intercept the fit adds beside the caller's x_cov.
inline constexpr ExactFitDesign kExactFitInterceptAndXcov{
    "the intercept and x_cov", "it is constant, or the covariates reproduce it"};
// An intercept alone.
inline constexpr ExactFitDesign kExactFitIntercept{"the intercept", "it is constant"};

// ValueError "{name} is fitted exactly by {design.by} ({design.cases}, up to
// the rounding of its values): it leaves no variance for {fit}": every fit
// refuses a phenotype that its design fits exactly (unit_scale_phenotype's
// exact_fit: a residual of at most kExactFitRounding y'y). `name` may be a
// phrase ("the phenotype (u1ty, u2ty)"); `fit` names the model that has
// nothing left to explain ("the mixed model", "the linear model", "BayesA").
Error exact_fit_error(std::string_view name, const ExactFitDesign& design, std::string_view fit);

// ValueError "{name}: at its scale (about 1e{k}) the {what} lie outside the
// {range} range; rescale {name}": results of a fit at unit size that cannot
// be held once mapped back to a phenotype in units of 2^y_exp (k its
// decimal exponent).
Error scale_out_of_range_error(std::string_view name, int y_exp, std::string_view what,
                               std::string_view range = "double");

// Share of g's sum of squares gg = g'g outside the span of a unit-scaled
// design, from xg = X_s'g: (gg - |xg|^2 / samples) / gg. 1 for an empty xg;
// NaN for gg == 0.
inline double unit_design_residual_share(std::span<const double> xg, double gg, double samples) {
  double proj = 0.0;
  for (const double v : xg) proj += v * v;
  return (gg - proj / samples) / gg;
}

// A marker whose share outside the covariates' span is at most this is
// explained by them and not tested: a marker equal to a covariate, rotated
// in single precision, leaves about 1e-13 of its sum of squares (2e-13 at
// 3,000 samples, growing with n); one in LD r^2 = 0.99 with a covariate
// leaves about 1e-2 of its variance.
inline constexpr double kMarkerSpanShare = 1e-8;

}  // namespace qv

namespace qv {

// The exponent e of the largest |v_i|: max |v_i| = f 2^e with f in [0.5, 1)
// (0 when v is empty or all zero). std::ldexp(v_i, -e) is exact while the
// result stays normal and brings every value into [-1, 1], where sums of
// squares neither overflow nor underflow (a phenotype near 1e+-300 or
// subnormal). Requires finite values.
int max_abs_exponent(std::span<const double> v);
// max_abs_exponent of each column of the n x q row-major x.
std::vector<int> column_max_abs_exponents(std::span<const double> x, size_t n, size_t q);

}  // namespace qv
