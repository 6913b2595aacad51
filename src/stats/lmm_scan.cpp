#include "stats/lmm_scan.h"

#include <immintrin.h>

#include <atomic>
#include <climits>
#include <limits>
#include <new>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include "stats/parallel.h"

#include "math/blas.h"
#include "math/dot.h"
#include "math/linalg.h"

namespace qv {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Scratch of p x p systems: on the stack for the usual handful of columns.
class SmallScratch {
 public:
  explicit SmallScratch(size_t n) {
    if (n > kStack) {
      heap_.resize(n);
      p_ = heap_.data();
    }
    std::fill(p_, p_ + n, 0.0);
    n_ = n;
  }
  std::span<double> span() { return {p_, n_}; }
  double* data() { return p_; }
  double& operator[](size_t i) { return p_[i]; }

 private:
  static constexpr size_t kStack = 64;
  double stack_[kStack];
  std::vector<double> heap_;
  double* p_ = stack_;
  size_t n_ = 0;
};

// lambda = 10^x, or nullopt when it is 0, infinite or NaN.
std::optional<double> lambda_of(double x) {
  const double lambda = std::pow(10.0, x);
  if (lambda == 0.0 || !std::isfinite(lambda)) return std::nullopt;
  return lambda;
}

// The weighted least-squares system of one evaluation: design rows
// (x_i, g_i), weights 1/(s_i + lambda).
struct GlsEval {
  size_t p = 0;
  double log_det_a = 0.0;
  double log_det_v = 0.0;
  double rss = 0.0;
  double beta_last = 0.0;
  double c_last = 0.0;  // (A^-1)_pp, only when asked
};

// Sum of ln v over values that are all > 0: the logs of products of eight
// values, each product kept within the normal range (one log per eight
// samples instead of one per sample; bench/lmm_scan.py).
class LogSum {
 public:
  void add(double v) {
    group_[k_] = v;
    prod_ *= v;
    if (++k_ == 8) flush();
  }
  double total() {
    flush();
    return sum_;
  }

 private:
  void flush() {
    if (k_ == 0) return;
    if (prod_ > 1e-290 && prod_ < 1e290) {
      sum_ += std::log(prod_);
    } else {
      // Out of range: redo the group one value at a time.
      for (int j = 0; j < k_; ++j) sum_ += std::log(group_[j]);
    }
    prod_ = 1.0;
    k_ = 0;
  }

  double group_[8] = {};
  double prod_ = 1.0;
  double sum_ = 0.0;
  int k_ = 0;
};

// Weights of one evaluation, per thread (reused across evaluations).
std::vector<double>& weight_scratch(size_t n) {
  thread_local std::vector<double> w;
  if (w.size() < n) w.resize(n);
  return w;
}

// Both passes split the samples into four lanes (sample i < n4 in lane i % 4,
// the n % 4 last ones in lanes 0, 1, 2), each lane with its own sums, added
// as (lane 0 + lane 1) + (lane 2 + lane 3) at the end; log|V| sums the lanes'
// grouped logs in lane order. The scalar loops are the reference; the AVX2
// loops run the same operations four samples at a time and give the same
// bits (no fused multiply-add in either).
constexpr int kLanes = 4;

// Lane sums of one evaluation: A (p x p, lower triangle used), b, and the
// per-lane logs.
struct LaneSums {
  explicit LaneSums(size_t p) : p_(p), a_(kLanes * p * p), b_(kLanes * p) {}
  double* a(int lane) { return a_.data() + static_cast<size_t>(lane) * p_ * p_; }
  double* b(int lane) { return b_.data() + static_cast<size_t>(lane) * p_; }
  LogSum logs[kLanes];
  // Combines the lanes into a (p x p) and b (p).
  void reduce(double* a_out, double* b_out) {
    for (size_t k = 0; k < p_ * p_; ++k)
      a_out[k] = (a(0)[k] + a(1)[k]) + (a(2)[k] + a(3)[k]);
    for (size_t k = 0; k < p_; ++k) b_out[k] = (b(0)[k] + b(1)[k]) + (b(2)[k] + b(3)[k]);
  }
  double log_det_v() {
    double t = logs[0].total();
    for (int l = 1; l < kLanes; ++l) t += logs[l].total();
    return t;
  }

 private:
  size_t p_;
  SmallScratch a_, b_;
};

// Design row of sample i (covariates, then the marker when present).
inline void design_row(const LmmRotatedData& d, const double* g, size_t i, double* row) {
  const double* xi = d.xcov.data() + i * d.q0;
  for (size_t j = 0; j < d.q0; ++j) row[j] = xi[j];
  if (g) row[d.q0] = g[i];
}

// Pass-one terms of one sample into one lane.
template <int P>
inline bool pass1_sample(const LmmRotatedData& d, const double* g, size_t p_rt, double lambda,
                         size_t i, int lane, LaneSums& sums, double* w, double* row) {
  const size_t p = P >= 0 ? static_cast<size_t>(P) : p_rt;
  const double v = d.s[i] + lambda;
  if (!(v > 0.0)) return false;
  const double wi = 1.0 / v;
  w[i] = wi;
  sums.logs[lane].add(v);
  design_row(d, g, i, row);
  const double wy = wi * d.y[i];
  double* a = sums.a(lane);
  double* b = sums.b(lane);
  for (size_t j = 0; j < p; ++j) {
    const double wxj = wi * row[j];
    b[j] += row[j] * wy;
    for (size_t k = 0; k <= j; ++k) a[j * p + k] += wxj * row[k];
  }
  return true;
}

template <int P>
inline double pass2_term(const LmmRotatedData& d, const double* g, size_t i, const double* beta,
                         const double* w) {
  const double* xi = d.xcov.data() + i * d.q0;
  double fit = 0.0;
  for (size_t j = 0; j < d.q0; ++j) fit += xi[j] * beta[j];
  if (g) fit += g[i] * beta[d.q0];
  const double r = d.y[i] - fit;
  return w[i] * (r * r);
}

template <int P>
bool pass1_scalar(const LmmRotatedData& d, const double* g, size_t p, double lambda,
                  LaneSums& sums, double* w) {
  SmallScratch row(p);
  const size_t n4 = d.n - d.n % kLanes;
  for (size_t i = 0; i < d.n; ++i) {
    const int lane = i < n4 ? static_cast<int>(i % kLanes) : static_cast<int>(i - n4);
    if (!pass1_sample<P>(d, g, p, lambda, i, lane, sums, w, row.data())) return false;
  }
  return true;
}

template <int P>
double pass2_scalar(const LmmRotatedData& d, const double* g, const double* beta, const double* w) {
  double acc[kLanes] = {0.0, 0.0, 0.0, 0.0};
  const size_t n4 = d.n - d.n % kLanes;
  for (size_t i = 0; i < d.n; ++i) {
    const int lane = i < n4 ? static_cast<int>(i % kLanes) : static_cast<int>(i - n4);
    acc[lane] += pass2_term<P>(d, g, i, beta, w);
  }
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

// Four samples of column j of the design, starting at sample i.
__attribute__((target("avx2"), always_inline)) inline __m256d design_col4(
    const LmmRotatedData& d, const double* g, size_t i, size_t j) {
  if (j == d.q0) return _mm256_loadu_pd(g + i);
  if (d.q0 == 1) return _mm256_loadu_pd(d.xcov.data() + i);
  const double* x = d.xcov.data() + i * d.q0 + j;
  const size_t q = d.q0;
  return _mm256_setr_pd(x[0], x[q], x[2 * q], x[3 * q]);
}

template <int P>
__attribute__((target("avx2"))) bool pass1_avx2(const LmmRotatedData& d, const double* g,
                                                 double lambda, LaneSums& sums, double* w) {
  static_assert(P >= 1 && P <= 4);
  constexpr int kTri = P * (P + 1) / 2;
  __m256d acc_a[kTri], acc_b[P], col[P];
  for (int k = 0; k < kTri; ++k) acc_a[k] = _mm256_setzero_pd();
  for (int k = 0; k < P; ++k) acc_b[k] = _mm256_setzero_pd();
  const __m256d lam = _mm256_set1_pd(lambda), one = _mm256_set1_pd(1.0),
                zero = _mm256_setzero_pd();
  const size_t n4 = d.n - d.n % kLanes;
  alignas(32) double vv[kLanes];
  for (size_t i = 0; i < n4; i += kLanes) {
    const __m256d v = _mm256_add_pd(_mm256_loadu_pd(d.s.data() + i), lam);
    if (_mm256_movemask_pd(_mm256_cmp_pd(v, zero, _CMP_GT_OQ)) != 0xF) return false;
    const __m256d wi = _mm256_div_pd(one, v);
    _mm256_storeu_pd(w + i, wi);
    _mm256_store_pd(vv, v);
    for (int l = 0; l < kLanes; ++l) sums.logs[l].add(vv[l]);
    const __m256d wy = _mm256_mul_pd(wi, _mm256_loadu_pd(d.y.data() + i));
    for (int j = 0; j < P; ++j) col[j] = design_col4(d, g, i, static_cast<size_t>(j));
    int t = 0;
    for (int j = 0; j < P; ++j) {
      const __m256d wxj = _mm256_mul_pd(wi, col[j]);
      acc_b[j] = _mm256_add_pd(acc_b[j], _mm256_mul_pd(col[j], wy));
      for (int k = 0; k <= j; ++k, ++t)
        acc_a[t] = _mm256_add_pd(acc_a[t], _mm256_mul_pd(wxj, col[k]));
    }
  }
  alignas(32) double lanes[kLanes];
  int t = 0;
  for (int j = 0; j < P; ++j) {
    _mm256_store_pd(lanes, acc_b[j]);
    for (int l = 0; l < kLanes; ++l) sums.b(l)[j] = lanes[l];
    for (int k = 0; k <= j; ++k, ++t) {
      _mm256_store_pd(lanes, acc_a[t]);
      for (int l = 0; l < kLanes; ++l) sums.a(l)[j * P + k] = lanes[l];
    }
  }
  double row[P];
  for (size_t i = n4; i < d.n; ++i)
    if (!pass1_sample<P>(d, g, P, lambda, i, static_cast<int>(i - n4), sums, w, row)) return false;
  return true;
}

template <int P>
__attribute__((target("avx2"))) double pass2_avx2(const LmmRotatedData& d, const double* g,
                                                   const double* beta, const double* w) {
  static_assert(P >= 1 && P <= 4);
  __m256d acc = _mm256_setzero_pd();
  const size_t n4 = d.n - d.n % kLanes;
  for (size_t i = 0; i < n4; i += kLanes) {
    __m256d fit = _mm256_setzero_pd();
    for (int j = 0; j < P; ++j)
      fit = _mm256_add_pd(fit, _mm256_mul_pd(design_col4(d, g, i, static_cast<size_t>(j)),
                                             _mm256_set1_pd(beta[j])));
    const __m256d r = _mm256_sub_pd(_mm256_loadu_pd(d.y.data() + i), fit);
    acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_loadu_pd(w + i), _mm256_mul_pd(r, r)));
  }
  alignas(32) double lanes[kLanes];
  _mm256_store_pd(lanes, acc);
  for (size_t i = n4; i < d.n; ++i) lanes[i - n4] += pass2_term<P>(d, g, i, beta, w);
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

std::atomic<int> g_force_scalar{0};

// The two passes of one evaluation with P design columns (P < 0: p at run
// time): pass one (V, W, log|V|, A = X'WX, b = X'Wy), the factor and beta,
// pass two (RSS). a, b, beta hold p*p, p, p zeros.
template <int P>
bool gls_passes(const LmmRotatedData& d, double lambda, const double* g, size_t p_rt,
                double* a, double* b, double* beta, double* w, double& log_det_v,
                double& rss) {
  const size_t p = P >= 0 ? static_cast<size_t>(P) : p_rt;
  // Only a design whose marker (if any) is last and whose covariates are
  // all there takes the AVX2 loops; an empty design has nothing to vectorise.
  constexpr bool kVector = P >= 1 && P <= 4;
  bool use_avx2 = false;
  if constexpr (kVector) use_avx2 = cpu_has_avx2() && g_force_scalar.load(std::memory_order_relaxed) == 0;
  LaneSums sums(p);
  bool ok;
  if constexpr (kVector) {
    ok = use_avx2 ? pass1_avx2<P>(d, g, lambda, sums, w) : pass1_scalar<P>(d, g, p, lambda, sums, w);
  } else {
    ok = pass1_scalar<P>(d, g, p, lambda, sums, w);
  }
  if (!ok) return false;
  sums.reduce(a, b);
  log_det_v = sums.log_det_v();
  for (size_t j = 0; j < p; ++j) {
    a[j * p + j] += kLmmRidge;
    for (size_t k = 0; k < j; ++k) a[k * p + j] = a[j * p + k];
  }
  if (!cholesky_in_place({a, p * p}, p)) return false;
  cholesky_solve({a, p * p}, p, {b, p}, {beta, p});
  if constexpr (kVector) {
    rss = use_avx2 ? pass2_avx2<P>(d, g, beta, w) : pass2_scalar<P>(d, g, beta, w);
  } else {
    rss = pass2_scalar<P>(d, g, beta, w);
  }
  // A phenotype the design fits exactly leaves only the ridge's own
  // residual: that is RSS 0.
  if (least_squares_fit_is_exact({a, p * p}, p, {beta, p}, kLmmRidge, rss, 0.0)) rss = 0.0;
  return true;
}

// False on every invalid condition of the likelihoods.
bool gls_evaluate(const LmmRotatedData& d, double x, const double* g, bool want_c, GlsEval& out) {
  const auto lambda = lambda_of(x);
  if (!lambda) return false;
  const size_t n = d.n, q0 = d.q0;
  const size_t p = q0 + (g ? 1 : 0);
  if (p >= n) return false;
  SmallScratch a(p * p), b(p), beta(p);
  double* w = weight_scratch(n).data();
  double log_det_v = 0.0, rss = 0.0;
  bool ok;
  switch (p) {
    case 1: ok = gls_passes<1>(d, *lambda, g, p, a.data(), b.data(), beta.data(), w, log_det_v, rss); break;
    case 2: ok = gls_passes<2>(d, *lambda, g, p, a.data(), b.data(), beta.data(), w, log_det_v, rss); break;
    case 3: ok = gls_passes<3>(d, *lambda, g, p, a.data(), b.data(), beta.data(), w, log_det_v, rss); break;
    case 4: ok = gls_passes<4>(d, *lambda, g, p, a.data(), b.data(), beta.data(), w, log_det_v, rss); break;
    default: ok = gls_passes<-1>(d, *lambda, g, p, a.data(), b.data(), beta.data(), w, log_det_v, rss); break;
  }
  if (!ok) return false;
  double log_det_a = 0.0;
  for (size_t j = 0; j < p; ++j) log_det_a += std::log(a[j * p + j]);
  log_det_a *= 2.0;
  out.p = p;
  out.log_det_a = log_det_a;
  out.log_det_v = log_det_v;
  out.rss = rss;
  out.beta_last = p ? beta[p - 1] : 0.0;
  if (want_c && p) {
    SmallScratch e(p), c(p);
    e[p - 1] = 1.0;
    cholesky_solve(a.span(), p, e.span(), c.span());
    out.c_last = c[p - 1];
  }
  return true;
}

// nullptr for an absent marker; false when a present one has the wrong length.
bool marker_ptr(const LmmRotatedData& d, const std::optional<std::span<const double>>& g,
                const double*& ptr) {
  ptr = nullptr;
  if (!g) return true;
  if (g->size() != d.n) return false;
  ptr = g->data();
  return true;
}

}  // namespace

void lmm_force_scalar_for_tests(bool on) { g_force_scalar.store(on ? 1 : 0); }

double lmm_reml_loglike_rotated(const LmmRotatedData& d, double x,
                                std::optional<std::span<const double>> g) {
  const double* gp;
  if (!marker_ptr(d, g, gp)) return kLmmInvalidLoglike;
  GlsEval e;
  if (!gls_evaluate(d, x, gp, false, e)) return kLmmInvalidLoglike;
  const double df = static_cast<double>(d.n - e.p);
  const double reml = 0.5 * df * (std::log(df) - 1.0 - kLn2Pi) -
                      0.5 * (e.log_det_a + df * std::log(e.rss) + e.log_det_v) -
                      df * std::log(d.y_scale) - d.x_log_scale;
  return std::isfinite(reml) ? reml : kLmmInvalidLoglike;
}

double lmm_ml_loglike_rotated(const LmmRotatedData& d, double x,
                              std::optional<std::span<const double>> g) {
  const double* gp;
  if (!marker_ptr(d, g, gp)) return kLmmInvalidLoglike;
  GlsEval e;
  if (!gls_evaluate(d, x, gp, false, e)) return kLmmInvalidLoglike;
  if (!(std::isfinite(e.rss) && e.rss > 0.0)) return kLmmInvalidLoglike;
  const double nd = static_cast<double>(d.n);
  const double ml = 0.5 * nd * (std::log(nd) - 1.0 - kLn2Pi) -
                    0.5 * (nd * std::log(e.rss) + e.log_det_v) - nd * std::log(d.y_scale);
  return std::isfinite(ml) ? ml : kLmmInvalidLoglike;
}

namespace {
// lmm_beta_se_at_lambda in the units of d.y (before y_scale).
std::array<double, 2> beta_se_of_data(const LmmRotatedData& d, double x, std::span<const double> g) {
  GlsEval e;
  if (g.size() != d.n || !gls_evaluate(d, x, g.data(), true, e)) return {kNaN, kNaN};
  const double var = e.rss / static_cast<double>(d.n - e.p) * e.c_last;
  if (!(std::isfinite(var) && var > 0.0)) return {kNaN, kNaN};
  return {e.beta_last, std::sqrt(var)};
}
}  // namespace

std::array<double, 2> lmm_beta_se_at_lambda(const LmmRotatedData& d, double x,
                                            std::span<const double> g) {
  const auto [beta, se] = beta_se_of_data(d, x, g);
  return {beta * d.y_scale, se * d.y_scale};
}

double lmm_wald_pvalue(double beta, double se) {
  if (!std::isfinite(beta) || !(std::isfinite(se) && se > 0.0)) return 1.0;
  double p = std::erfc(std::fabs(beta / se) / 1.4142135623730951);
  if (std::isnan(p)) return 1.0;
  p = std::max(p, kSmallestPValue);
  return std::min(p, 1.0);
}

double lmm_lrt_pvalue(double ml, double ml0) {
  if (!std::isfinite(ml)) return 1.0;
  const double stat = 2.0 * (ml - ml0);
  if (!(std::isfinite(stat) && stat > 0.0)) return 1.0;
  const double p = std::erfc(std::sqrt(stat / 2.0));
  if (!std::isfinite(p)) return 1.0;
  return std::min(1.0, std::max(p, kSmallestPValue));
}

LmmUnitScaled lmm_unit_scale(const LmmRotatedData& src) {
  LmmUnitScaled u;
  LmmRotatedData& d = u.data;
  d = src;
  if (src.unit_design) return u;
  u.design = unit_scale_design_basis(src.xcov, src.n, src.q0, static_cast<double>(src.n),
                                     DesignValues::Rotated);
  u.pheno = unit_scale_phenotype(u.design, src.y);
  // Values that are not finite: the data stay as given (and fail there).
  if (!u.pheno.finite) return u;
  d.xcov = u.design.x;
  d.q0 = u.design.q;
  d.y = u.pheno.y;
  d.exact_fit = u.pheno.exact_fit;
  d.y_scale = src.y_scale * u.pheno.scale;
  d.x_log_scale = src.x_log_scale + u.design.log_scale;
  d.unit_design = true;
  return u;
}

Result<LmmUnitScaled> lmm_unit_scale_checked(const LmmRotatedData& d, std::string_view y_name) {
  LmmUnitScaled unit = lmm_unit_scale(d);
  // With no more samples than the design's rank every phenotype is fitted
  // exactly: that is the size's answer (no valid likelihood), not an error.
  if (unit.pheno.exact_fit && unit.design.rank < d.n)
    return exact_fit_error(y_name, kExactFitCovariates, "the mixed model");
  QV_TRY(unit_scale_in_range(unit.pheno.scale, 1, y_name));
  return unit;
}

bool lmm_marker_in_covariate_span(const LmmRotatedData& d, std::span<const double> g) {
  const size_t q0 = d.unit_design ? d.q0 : 0;
  SmallScratch xg(q0);
  double gg = 0.0;
  for (size_t i = 0; i < d.n; ++i) {
    const double* xi = d.xcov.data() + i * d.q0;
    for (size_t l = 0; l < q0; ++l) xg[l] += xi[l] * g[i];
    gg += g[i] * g[i];
  }
  // A marker of zeros (a constant one, centred) lies in every span.
  if (gg == 0.0) return true;
  return q0 > 0 &&
         unit_design_residual_share(xg.span(), gg, static_cast<double>(d.n)) <= kMarkerSpanShare;
}

LmmNullFit lmm_reml_null_fit(const LmmRotatedData& data, double low, double high, double tol,
                             uint64_t max_iter) {
  const LmmUnitScaled unit = lmm_unit_scale(data);
  const LmmRotatedData& d = unit.data;
  const BrentResult r = brent_minimize([&](double x) { return lmm_null_reml_cost(d, x); }, low,
                                       high, tol, max_iter);
  LmmNullFit fit;
  fit.lbd = std::pow(10.0, r.x);
  fit.ml0 = lmm_ml_loglike_rotated(d, r.x, std::nullopt);
  fit.reml0 = -r.fx;
  return fit;
}

bool lmm_covariates_fit_exactly(const LmmRotatedData& d, const LmmSearch& search) {
  for (const double x : {std::min(search.low, search.high), (search.low + search.high) / 2.0}) {
    GlsEval e;
    if (gls_evaluate(d, x, nullptr, false, e)) return e.rss == 0.0;
  }
  return false;
}

double lmm_reml_marker_fit(const LmmRotatedData& d, const LmmSearch& search,
                           std::span<const double> g, std::optional<double> x0,
                           std::optional<double> nullml, double* out) {
  if (d.exact_fit || lmm_marker_in_covariate_span(d, g)) {
    out[0] = out[1] = kNaN;
    out[2] = 1.0;
    if (nullml) out[3] = 1.0;
    return x0 ? *x0 : (search.low + search.high) / 2.0;
  }
  const BrentResult r = brent_minimize(
      [&](double x) { return -lmm_reml_loglike_rotated(d, x, g); }, search.low, search.high,
      search.tol, search.max_iter, x0);
  // The test at the data's own size; beta and se in the caller's units.
  const auto [beta, se] = beta_se_of_data(d, r.x, g);
  const double pwald = lmm_wald_pvalue(beta, se);
  out[0] = beta * d.y_scale;
  out[1] = se * d.y_scale;
  out[2] = std::isfinite(pwald) ? pwald : 1.0;
  if (nullml) out[3] = lmm_lrt_pvalue(lmm_ml_loglike_rotated(d, r.x, g), *nullml);
  return r.x;
}

// ---------------------------------------------------------------------------
// Fixed lambda.

Result<LmmFixedLambdaNull> lmm_fixed_lambda_null_system(const LmmRotatedData& d, double x,
                                                        std::optional<double> nullml) {
  const auto lambda = lambda_of(x);
  if (!lambda) return err("invalid log10_lbd");
  return lmm_fixed_lambda_null_at(d, *lambda, nullml, {"non-positive s[i]+lbd", "X'WX not SPD"});
}

Result<LmmFixedLambdaNull> lmm_fixed_lambda_null_at(const LmmRotatedData& data, double lambda,
                                                    std::optional<double> nullml,
                                                    const LmmNullSystemMessages& msgs) {
  LmmUnitScaled unit = lmm_unit_scale(data);
  const LmmRotatedData& d = unit.data;
  // The design's rank: the columns that add nothing are left out.
  const size_t n = d.n, q0 = d.q0;
  LmmFixedLambdaNull ns;
  ns.n = n;
  ns.q0 = q0;
  ns.xcov.assign(d.xcov.begin(), d.xcov.end());
  ns.y.assign(d.y.begin(), d.y.end());
  ns.y_scale = d.y_scale;
  ns.unit_design = d.unit_design;
  ns.nullml = nullml;
  ns.w.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const double v = d.s[i] + lambda;
    if (!(v > 0.0 && std::isfinite(v))) return err(msgs.non_positive);
    ns.w[i] = static_cast<float>(1.0 / v);
    ns.log_det_v += std::log(v);
  }
  const double nd = static_cast<double>(n);
  ns.ml_const = 0.5 * nd * (std::log(nd) - 1.0 - kLn2Pi) - nd * std::log(ns.y_scale);
  std::vector<double> a(q0 * q0, 0.0), b0(q0, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const double w = static_cast<double>(ns.w[i]);
    const double yi = ns.y[i];
    const double* xi = ns.xcov.data() + i * q0;
    ns.ywy += w * yi * yi;
    for (size_t l = 0; l < q0; ++l) {
      const double xw = xi[l] * w;
      b0[l] += yi * xw;
      for (size_t k = 0; k <= l; ++k) a[l * q0 + k] += xi[k] * xw;
    }
  }
  for (size_t l = 0; l < q0; ++l) {
    a[l * q0 + l] += kLmmRidge;
    for (size_t k = 0; k < l; ++k) a[k * q0 + l] = a[l * q0 + k];
  }
  if (!cholesky_in_place(a, q0)) return err(msgs.not_spd);
  ns.beta0.assign(q0, 0.0);
  cholesky_solve(a, q0, b0, ns.beta0);
  ns.xwy_beta0 = dot4(b0.data(), ns.beta0.data(), q0);
  // ywy - xwy_beta0 loses the small residual of an exact fit to cancellation:
  // the null residual is summed directly for that test.
  double rss0 = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double* xi = ns.xcov.data() + i * q0;
    double r = ns.y[i];
    for (size_t l = 0; l < q0; ++l) r -= xi[l] * ns.beta0[l];
    rss0 += static_cast<double>(ns.w[i]) * r * r;
  }
  ns.exact_fit =
      d.exact_fit || least_squares_fit_is_exact(a, q0, ns.beta0, kLmmRidge, rss0, ns.ywy);
  ns.chol = std::move(a);
  ns.df = n - q0 - 1;
  return ns;
}

std::array<double, 4> lmm_fixed_lambda_marker_update(const LmmFixedLambdaNull& ns,
                                                     const float* g, ptrdiff_t g_stride,
                                                     LmmFixedLambdaScratch& sc) {
  const size_t n = ns.n, q0 = ns.q0;
  std::fill(sc.xwg.begin(), sc.xwg.end(), 0.0);
  std::fill(sc.xg.begin(), sc.xg.end(), 0.0);
  double gwg = 0.0, gwy = 0.0, gg = 0.0;
  const double* xc = ns.xcov.data();
  const double* y = ns.y.data();
  for (size_t i = 0; i < n; ++i) {
    const double gi = static_cast<double>(g[static_cast<ptrdiff_t>(i) * g_stride]);
    const double t = static_cast<double>(ns.w[i]) * gi;
    const double* xi = xc + i * q0;
    for (size_t l = 0; l < q0; ++l) {
      sc.xwg[l] += t * xi[l];
      sc.xg[l] += gi * xi[l];
    }
    gwg += gi * t;
    gg += gi * gi;
    gwy += y[i] * t;
  }
  // A phenotype the covariates fit exactly leaves nothing for any marker to
  // explain: RSS 0 (y is zeros at unit scale, so beta is 0).
  if (ns.exact_fit && gg > 0.0 && std::isfinite(gwg)) return {0.0, 0.0, 1.0, 1.0};
  // The marker's own (unweighted) share outside the covariates' span: the
  // weighted Schur complement mixes it with the weights' spread.
  if (ns.unit_design && q0 > 0 && gg > 0.0 &&
      unit_design_residual_share(sc.xg, gg, static_cast<double>(n)) <= kMarkerSpanShare)
    return {kNaN, kNaN, kNaN, 1.0};
  cholesky_solve(ns.chol, q0, sc.xwg, sc.c);
  const double schur = gwg - dot4(sc.xwg.data(), sc.c.data(), q0);
  if (!std::isfinite(schur) || schur <= 1e-12 * gwg) return {kNaN, kNaN, kNaN, 1.0};
  double num = gwy;
  for (size_t l = 0; l < q0; ++l) num -= sc.xwg[l] * ns.beta0[l];
  const double beta = num / schur;
  // y'Wy - b'beta is the RSS plus the ridge's penalty on the covariate
  // coefficients (beta0 - beta c): that penalty is taken back out, or a
  // phenotype far from 0 (large coefficients) would inflate the RSS.
  double penalty = 0.0;
  for (size_t l = 0; l < q0; ++l) {
    const double bl = ns.beta0[l] - beta * sc.c[l];
    penalty += bl * bl;
  }
  double rss1 = ns.ywy - (ns.xwy_beta0 + num * num / schur) - kLmmRidge * penalty;
  rss1 = std::max(rss1, 0.0);
  const double se = std::sqrt(rss1 / static_cast<double>(ns.df) / schur);
  const double pwald = lmm_wald_pvalue(beta, se);
  double plrt = 1.0;
  if (ns.nullml) {
    const double ml1 = (rss1 == 0.0 || rss1 == std::numeric_limits<double>::infinity())
                           ? kNaN
                           : -0.5 * (static_cast<double>(n) * std::log(rss1) + ns.log_det_v) +
                                 ns.ml_const;
    plrt = lmm_lrt_pvalue(ml1, *ns.nullml);
  }
  return {beta * ns.y_scale, se * ns.y_scale, pwald, plrt};
}

// ---------------------------------------------------------------------------
// Rotations.

void lmm_rotate_design_by_ut(std::span<const float> u_t, size_t n, std::span<const double> x,
                             size_t q, std::span<double> x_rot) {
  if (q == 0) return;
  pool_for(size_t{0}, n, [&](size_t a) {
    const float* ua = u_t.data() + a * n;
    for (size_t i = 0; i < q; ++i) {
      double sum = 0.0;
      for (size_t j = 0; j < n; ++j) sum += static_cast<double>(ua[j]) * x[j * q + i];
      x_rot[a * q + i] = sum;
    }
  });
}

void lmm_rotate_phenotype_by_ut(std::span<const float> u_t, size_t n, std::span<const double> y,
                                std::span<double> y_rot) {
  pool_for(size_t{0}, n, [&](size_t a) {
    const float* ua = u_t.data() + a * n;
    double sum = 0.0;
    for (size_t j = 0; j < n; ++j) sum += static_cast<double>(ua[j]) * y[j];
    y_rot[a] = sum;
  });
}

size_t lmm_rotate_chunk_rows(size_t r, size_t threads) {
  if (r < 2) return 1;
  if (threads < 2 || r < 33) return r;
  const size_t per = (r + 2 * threads - 1) / (2 * threads);
  return std::min({size_t{128}, r, std::max(size_t{16}, per)});
}

void lmm_rotate_marker_block(const float* rows, size_t r, size_t n, const float* u_t, float* out,
                             size_t threads) {
  if (r == 0 || n == 0) return;
  // Row-major out (r x n) is column-major out^T (n x r) = U' rows^T: u_t read
  // column-major is U, transposed gives U'; rows read column-major is rows^T.
  const int ni = static_cast<int>(n);
  auto product = [&](size_t r0, size_t rr) {
    blas_sgemm(kBlasTrans, kBlasNoTrans, ni, static_cast<int>(rr), ni, u_t, ni, rows + r0 * n, ni,
               0.0f, out + r0 * n, ni);
  };
  const size_t w = lmm_rotate_chunk_rows(r, threads);
  if (w >= r) {
    product(0, r);
    return;
  }
  const size_t chunks = (r + w - 1) / w;
  pool_for(size_t{0}, chunks, [&](size_t c) {
    const size_t r0 = c * w;
    product(r0, std::min(w, r - r0));
  });
}

// ---------------------------------------------------------------------------
// Chunk scans.

Result<std::vector<float>> lmm_block_buffer(size_t rows, size_t n) {
  if (n != 0 && rows > std::numeric_limits<size_t>::max() / sizeof(float) / n)
    return err(ErrKind::Memory,
               fmt::format("block buffer of {} x {} float32 values does not fit in memory", rows, n));
  try {
    return std::vector<float>(rows * n, 0.0f);
  } catch (const std::bad_alloc&) {
    return err(ErrKind::Memory,
               fmt::format("cannot allocate a block buffer of {} x {} float32 values", rows, n));
  } catch (const std::length_error&) {
    return err(ErrKind::Memory,
               fmt::format("cannot allocate a block buffer of {} x {} float32 values", rows, n));
  }
}

namespace {
// The per-marker fits of lmm_reml_chunk_scan on data already at unit scale
// with its exact-fit flag settled.
void reml_chunk_scan_unit(const LmmRotatedData& d, const LmmSearch& search, const LmmMarkerRows& g,
                          std::optional<double> nullml, std::span<double> out) {
  const size_t cols = lmm_result_cols(nullml.has_value());
  pool_for(tbb::blocked_range<size_t>(0, g.m), [&](const tbb::blocked_range<size_t>& r) {
    std::vector<double> gv(d.n);
    for (size_t j = r.begin(); j < r.end(); ++j) {
      const float* gr = g.row(j);
      for (size_t i = 0; i < d.n; ++i)
        gv[i] = static_cast<double>(gr[static_cast<ptrdiff_t>(i) * g.col_stride]);
      lmm_reml_marker_fit(d, search, gv, std::nullopt, nullml, out.data() + j * cols);
    }
  });
}
}  // namespace

LmmUnitScaled lmm_reml_scan_data(const LmmRotatedData& data, const LmmSearch& search) {
  LmmUnitScaled unit = lmm_unit_scale(data);
  unit.data.exact_fit = unit.data.exact_fit || lmm_covariates_fit_exactly(unit.data, search);
  return unit;
}

void lmm_reml_chunk_scan(const LmmRotatedData& data, const LmmSearch& search, const LmmMarkerRows& g,
                         std::optional<double> nullml, std::span<double> out) {
  const LmmUnitScaled unit = lmm_reml_scan_data(data, search);
  reml_chunk_scan_unit(unit.data, search, g, nullml, out);
}

void lmm_fixed_lambda_chunk_scan(const LmmFixedLambdaNull& null, const LmmMarkerRows& g,
                                 std::span<double> out) {
  const size_t cols = lmm_result_cols(null.nullml.has_value());
  pool_for(tbb::blocked_range<size_t>(0, g.m), [&](const tbb::blocked_range<size_t>& r) {
    LmmFixedLambdaScratch sc(null.q0);
    for (size_t j = r.begin(); j < r.end(); ++j) {
      const auto v = lmm_fixed_lambda_marker_update(null, g.row(j), g.col_stride, sc);
      std::copy(v.begin(), v.begin() + static_cast<ptrdiff_t>(cols), out.data() + j * cols);
    }
  });
}

namespace {
// Rotates the raw rows block by block into one buffer and runs scan(rotated
// rows, first row) on each block.
template <class Scan>
Status rotate_blocks(const float* snp, size_t m, size_t n, const float* u_t, size_t block_rows,
                     size_t threads, const Scan& scan) {
  const size_t block = std::max<size_t>(block_rows, 1);
  auto buf = lmm_block_buffer(std::min(block, m), n);
  if (!buf) return buf.take_error();
  for (size_t g0 = 0; g0 < m; g0 += block) {
    const size_t r = std::min(block, m - g0);
    lmm_rotate_marker_block(snp + g0 * n, r, n, u_t, buf->data(), threads);
    scan(LmmMarkerRows{buf->data(), r, static_cast<ptrdiff_t>(n), 1}, g0);
  }
  return ok_status();
}
}  // namespace

Status lmm_reml_chunk_scan_from_snp(const LmmRotatedData& d, const LmmSearch& search,
                                    const float* snp, size_t m, const float* u_t,
                                    size_t block_rows, size_t threads,
                                    std::optional<double> nullml, std::span<double> out) {
  const size_t cols = lmm_result_cols(nullml.has_value());
  const LmmUnitScaled unit = lmm_reml_scan_data(d, search);
  return rotate_blocks(snp, m, d.n, u_t, block_rows, threads,
                       [&](const LmmMarkerRows& rows, size_t g0) {
                         reml_chunk_scan_unit(unit.data, search, rows, nullml,
                                              out.subspan(g0 * cols, rows.m * cols));
                       });
}

Status lmm_fixed_lambda_chunk_scan_from_snp(const LmmFixedLambdaNull& null, const float* snp,
                                            size_t m, const float* u_t, size_t block_rows,
                                            size_t threads, std::span<double> out) {
  const size_t cols = lmm_result_cols(null.nullml.has_value());
  return rotate_blocks(snp, m, null.n, u_t, block_rows, threads,
                       [&](const LmmMarkerRows& rows, size_t g0) {
                         lmm_fixed_lambda_chunk_scan(null, rows,
                                                     out.subspan(g0 * cols, rows.m * cols));
                       });
}

}  // namespace qv
