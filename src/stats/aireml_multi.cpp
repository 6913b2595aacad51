#include "stats/aireml_multi.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <initializer_list>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "math/aireml.h"
#include "math/blas.h"
#include "math/chacha.h"
#include "math/linalg.h"
#include "stats/buffer.h"

namespace qv {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The probe traces set a step only while every log ratio of a kernel's
// component to the residual's moves by more than this many of its standard
// errors (bench/aireml_traces.py: 2 to 4 change the time by under 2%).
constexpr double kProbeRatioZ = 3.0;
// Step lengths 1, 1/2, 1/4 for a step on probe traces; past them the traces
// are made exact (a step that needs more halving is no longer far from the
// optimum, and 24 trial factorisations would cost more than the probes save).
constexpr int kProbeStepTrials = 3;

double dot(const double* a, const double* b, size_t n) { return blas_ddot(n, a, b); }

// One evaluation of the model at theta (column-major storage throughout).
struct Evaluation {
  UninitBuffer<double> chol;  // n x n: lower factor of V; V^-1 in exact mode once traced
  std::vector<double> vxy;    // [V^-1 X | V^-1 y], n x (p + 1)
  std::vector<double> a_fac;  // lower factor of X'V^-1 X, p x p
  std::vector<double> vr;     // V^-1 r
  double ml = kNaN, reml = kNaN;  // profiled over the overall scale
  double ypy = kNaN;
};

// Working-set sizes in doubles; ok false when a product overflows.
struct WorkSizes {
  size_t nn = 0, probes = 0, kprod = 0, solve = 0, total = 0;
  bool ok = true;
  void add(size_t& field, std::initializer_list<size_t> factors) {
    size_t v = 1;
    for (size_t f : factors) ok = ok && !__builtin_mul_overflow(v, f, &v);
    field = ok ? v : 0;
    ok = ok && !__builtin_add_overflow(total, v, &total);
  }
};

class Fit {
 public:
  Fit(const AiRemlMultiArgs& a, size_t q, size_t n, size_t p, size_t m)
      : args_(a), q_(q), n_(n), p_(p), m_(m), ni_(static_cast<int>(n)), pi_(static_cast<int>(p)) {}

  // The kernels (q n^2), two evaluations of V (2 n^2), the probes (n m), the
  // kernel products K_k [Py | V^-1 X | Z] (q n (1 + p + m)) and the right-hand
  // sides [U | Z] of the solves with V (n (q + 1 + m)).
  static WorkSizes sizes(size_t q, size_t n, size_t p, size_t m) {
    WorkSizes sz;
    // The provider takes 32-bit dimensions; m bounded keeps 1 + p + m exact.
    sz.ok = n <= INT_MAX && m <= INT_MAX && !__builtin_mul_overflow(n, n, &sz.nn);
    size_t kernels = 0, evals = 0;
    sz.add(kernels, {q, sz.nn});
    sz.add(evals, {2, sz.nn});
    sz.add(sz.probes, {n, m});
    sz.add(sz.kprod, {q, n, 1 + p + m});
    sz.add(sz.solve, {n, q + 1 + m});
    size_t bytes = 0;
    sz.ok = sz.ok && !__builtin_mul_overflow(sz.total, sizeof(double), &bytes) &&
            bytes <= static_cast<size_t>(PTRDIFF_MAX);
    return sz;
  }

  // The large blocks are mapped: a size the system cannot give is a
  // bad_alloc, not an abort.
  void allocate(const WorkSizes& sz) {
    nn_ = sz.nn;
    kernels_ = UninitBuffer<double>::make(q_ * sz.nn);
    for (auto* e : {&cur_, &next_}) {
      e->chol = UninitBuffer<double>::make(sz.nn);
      e->vxy.resize(n_ * (p_ + 1));
      e->a_fac.resize(p_ * p_);
      e->vr.resize(n_);
    }
    x_.resize(n_ * p_);
    z_ = UninitBuffer<double>::make(sz.probes);
    kprod_ = UninitBuffer<double>::make(sz.kprod);
    solve_ = UninitBuffer<double>::make(sz.solve);
  }

  void load_inputs() {
    const auto& ks = args_.k_stack;
    for (size_t k = 0; k < q_; ++k) {
      double* dst = kernels_.get() + k * nn_;
      const char* slab = ks.base + static_cast<ptrdiff_t>(k) * ks.stride[0];
      const bool contiguous = ks.stride[2] == static_cast<ptrdiff_t>(sizeof(double)) &&
                              ks.stride[1] == static_cast<ptrdiff_t>(n_ * sizeof(double));
      if (contiguous) {
        std::memcpy(dst, slab, n_ * n_ * sizeof(double));
      } else {
        for (size_t a = 0; a < n_; ++a)
          for (size_t b = 0; b < n_; ++b)
            std::memcpy(dst + a * n_ + b,
                        slab + static_cast<ptrdiff_t>(a) * ks.stride[1] +
                            static_cast<ptrdiff_t>(b) * ks.stride[2],
                        sizeof(double));
      }
      // (K + K') / 2; symmetric, so row- and column-major storage agree.
      for (size_t a = 0; a < n_; ++a)
        for (size_t b = a + 1; b < n_; ++b) {
          const double v = 0.5 * (dst[a * n_ + b] + dst[b * n_ + a]);
          dst[a * n_ + b] = dst[b * n_ + a] = v;
        }
      // At unit size (an exact power of two; its component is mapped back).
      std::vector<double> diag(n_);
      for (size_t a = 0; a < n_; ++a) diag[a] = dst[a * n_ + a];
      const int e = aireml_kernel_exponent(diag, std::span<const double>(dst, n_ * n_));
      kernel_exp_.push_back(e);
      if (e != 0)
        for (size_t i = 0; i < n_ * n_; ++i) dst[i] = std::ldexp(dst[i], -e);
    }
    for (size_t i = 0; i < n_; ++i)
      for (size_t j = 0; j < p_; ++j) x_[j * n_ + i] = args_.xcov[i * p_ + j];
    if (m_) aireml_probe_vectors(args_.trace_seed, n_, m_, std::span<double>(z_.get(), n_ * m_));
  }

  // The fit from every component at `start` (floored).
  AiRemlMultiFit run(double start);
  // Kernel k entered the fit as K_k 2^-e (aireml_kernel_exponent), e the
  // k-th value: its component is the fit's times 2^-e.
  const std::vector<int>& kernel_exponents() const { return kernel_exp_; }

 private:
  bool evaluate(const std::vector<double>& theta, Evaluation& ev);
  bool step_direction(Evaluation& ev, const std::vector<double>& theta, bool& probes,
                      std::vector<double>& delta, std::vector<char>& fixed);
  double reml_at_theta(const Evaluation& ev) const;
  template <class KZ>
  bool probe_step(const double* w, const KZ& kz, const std::vector<double>& rest,
                  const std::vector<double>& ai, const std::vector<double>& theta,
                  std::vector<double>& score, std::vector<double>& delta) const;

  const double* kernel(size_t k) const { return kernels_.get() + k * nn_; }

  const AiRemlMultiArgs& args_;
  size_t q_, n_, p_, m_;
  int ni_, pi_;
  size_t nn_ = 0;
  double min_var_ = kAiRemlDefaultMinVar;
  UninitBuffer<double> kernels_, z_, kprod_, solve_;
  std::vector<double> x_;
  Evaluation cur_, next_;
  std::vector<int> kernel_exp_;
  bool up_at_floor_ = false;  // a component held at the floor has a score pointing up
};

// V, its factor, the GLS fit, y'Py and the likelihoods. V^-1 y comes from
// the same solve as V^-1 X, and V^-1 r = V^-1 y - (V^-1 X) beta.
bool Fit::evaluate(const std::vector<double>& theta, Evaluation& ev) {
  const size_t n = n_, p = p_;
  double* v = ev.chol.get();
  for (size_t j = 0; j < n; ++j) {
    double* col = v + j * n;
    for (size_t i = j; i < n; ++i) col[i] = 0.0;
    col[j] = theta[q_];
    for (size_t k = 0; k < q_; ++k) {
      const double t = theta[k];
      const double* kc = kernel(k) + j * n;
      for (size_t i = j; i < n; ++i) col[i] += t * kc[i];
    }
  }
  if (!lapack_cholesky_lower(v, ni_, ni_)) return false;

  double* vx = ev.vxy.data();
  double* vy = vx + n * p;
  std::copy(x_.begin(), x_.end(), vx);
  std::copy(args_.y.begin(), args_.y.end(), vy);
  lapack_cholesky_solve(v, ni_, ni_, vx, pi_ + 1, ni_);
  blas_dgemm(kBlasTrans, kBlasNoTrans, pi_, pi_, ni_, x_.data(), ni_, vx, ni_, ev.a_fac.data(), pi_);
  if (!lapack_cholesky_lower(ev.a_fac.data(), pi_, pi_)) return false;

  std::vector<double> beta(p), fit(n);
  blas_dgemv(kBlasTrans, pi_, ni_, x_.data(), ni_, std::span<const double>(vy, n), beta);
  lapack_cholesky_solve(ev.a_fac.data(), pi_, pi_, beta.data(), 1, pi_);
  blas_dgemv(kBlasNoTrans, ni_, pi_, vx, ni_, beta, ev.vr);
  blas_dgemv(kBlasNoTrans, ni_, pi_, x_.data(), ni_, beta, fit);
  double ypy = 0, yvy = 0;
  for (size_t i = 0; i < n; ++i) {
    ev.vr[i] = vy[i] - ev.vr[i];
    ypy += (args_.y[i] - fit[i]) * ev.vr[i];
    yvy += args_.y[i] * vy[i];
  }
  if (!aireml_positive_finite(ypy)) return false;
  // y'Py at rounding level: the covariates fit y exactly, y'Py is 0.
  if (least_squares_fit_is_exact(ev.a_fac, p, beta, 0.0, ypy, yvy)) return false;

  double logdet_v = 0, logdet_x = 0;
  for (size_t j = 0; j < n; ++j) logdet_v += std::log(v[j * n + j]);
  for (size_t j = 0; j < p; ++j) logdet_x += std::log(ev.a_fac[j * p + j]);
  logdet_v *= 2;
  logdet_x *= 2;
  const double nd = static_cast<double>(n), pd = static_cast<double>(p);
  const double c_ml = 0.5 * nd * (std::log(nd) - 1.0 - kAiRemlLn2Pi);
  const double c_reml = 0.5 * (nd - pd) * (std::log(nd - pd) - 1.0 - kAiRemlLn2Pi);
  ev.ml = c_ml - 0.5 * (logdet_v + nd * std::log(ypy));
  ev.reml = c_reml - 0.5 * (logdet_x + (nd - pd) * std::log(ypy) + logdet_v);
  ev.ypy = ypy;
  return true;
}

// The REML at theta itself rather than at its best overall scale: the
// profiled value less 0.5 (n - p)(s - 1 - ln s), s = y'Py / (n - p) (the
// scale that maximises it; 1 at the optimum).
double Fit::reml_at_theta(const Evaluation& ev) const {
  const double df = static_cast<double>(n_) - static_cast<double>(p_);
  const double s = ev.ypy / df;
  return ev.reml - 0.5 * df * (s - 1.0 - std::log(s));
}

// The AI step on probe traces, when it can be trusted: every component above
// the floor (where a component stays is for exact scores to decide), and
// every change of a kernel's component relative to the residual's (the
// change of their log ratio, delta_k / theta_k - delta_q / theta_q) larger
// than kProbeRatioZ of its standard errors. The errors come from the spread
// of the m per-probe traces (their covariance over m, halved and squared
// into the scores, carried through AI^-1). The probes' error has no part
// along theta (sum_k theta_k w_j'K_k z_j = z_j'z_j = n for every probe), so
// the overall scale of a step is exact and only these ratios, on which the
// profiled REML depends, are at stake; far from the optimum they move far
// beyond the noise, near it they do not.
template <class KZ>
bool Fit::probe_step(const double* w, const KZ& kz, const std::vector<double>& rest,
                     const std::vector<double>& ai, const std::vector<double>& theta,
                     std::vector<double>& score, std::vector<double>& delta) const {
  const size_t n = n_, c = q_ + 1, m = m_;
  const int ci = static_cast<int>(c);
  for (size_t k = 0; k < c; ++k)
    if (theta[k] <= min_var_) return false;
  // a[j * c + k] = w_j'(K_k z_j); the trace is their mean.
  std::vector<double> a(m * c), mean(c, 0.0);
  for (size_t k = 0; k < c; ++k)
    for (size_t j = 0; j < m; ++j) {
      a[j * c + k] = dot(w + j * n, kz(k) + j * n, n);
      mean[k] += a[j * c + k];
    }
  for (size_t k = 0; k < c; ++k) {
    mean[k] /= static_cast<double>(m);
    score[k] = -0.5 * (mean[k] - rest[k]);
  }
  // Covariance of the scores' errors: 0.25 cov(a) / m.
  std::vector<double> cov(c * c, 0.0);
  for (size_t j = 0; j < m; ++j)
    for (size_t k = 0; k < c; ++k)
      for (size_t l = 0; l < c; ++l) cov[k * c + l] += (a[j * c + k] - mean[k]) * (a[j * c + l] - mean[l]);
  const double f = 0.25 / (static_cast<double>(m - 1) * static_cast<double>(m));
  for (double& v : cov) v *= f;
  // delta = AI^-1 score and AI^-1 itself in one solve.
  std::vector<double> lu = ai, rhs(c * (c + 1), 0.0);
  for (size_t k = 0; k < c; ++k) {
    rhs[k] = score[k];
    rhs[c * (k + 1) + k] = 1.0;
  }
  if (!lapack_lu_solve(lu.data(), ci, ci, rhs.data(), ci + 1, ci)) return false;
  const double* inv = rhs.data() + c;  // column-major; symmetric
  for (size_t k = 0; k < c; ++k) delta[k] = rhs[k];
  if (!std::all_of(delta.begin(), delta.end(), [](double d) { return std::isfinite(d); })) return false;
  // e_k' AI^-1 cov AI^-1 e_k for e_k = unit_k / theta_k - unit_q / theta_q.
  std::vector<double> e(c), g(c), h(c);
  for (size_t k = 0; k < q_; ++k) {
    std::fill(e.begin(), e.end(), 0.0);
    e[k] = 1.0 / theta[k];
    e[q_] = -1.0 / theta[q_];
    for (size_t i = 0; i < c; ++i) {
      g[i] = 0;
      for (size_t l = 0; l < c; ++l) g[i] += inv[i * c + l] * e[l];
    }
    for (size_t i = 0; i < c; ++i) {
      h[i] = 0;
      for (size_t l = 0; l < c; ++l) h[i] += cov[i * c + l] * g[l];
    }
    const double var = dot(g.data(), h.data(), c);
    const double move = delta[k] / theta[k] - delta[q_] / theta[q_];
    if (!(std::fabs(move) > kProbeRatioZ * std::sqrt(std::max(var, 0.0)))) return false;
  }
  return true;
}

// Scores, the AI matrix and its solve at the evaluated `ev`. False when the
// LU solve fails or a step is not finite.
//
// With `probes`, the step of probe_step when it can be trusted (no component
// held, the factor kept in ev.chol). Otherwise `probes` becomes false and the
// traces tr(V^-1 K_k) are exact, from V^-1, which replaces the factor; all
// else of the step does not depend on the traces and is kept. A component at
// the floor is then held there (`fixed`, step 0, the AI system solved over
// the others) when its score does not point up, or when the step of the
// others would take it below the floor. Each kernel is read once per call,
// by the product K_k [Py | V^-1 X (| Z)].
bool Fit::step_direction(Evaluation& ev, const std::vector<double>& theta, bool& probes,
                         std::vector<double>& delta, std::vector<char>& fixed) {
  const size_t n = n_, p = p_, c = q_ + 1, m = probes ? m_ : 0;
  const size_t rhs = 1 + p + m;
  const int ci = static_cast<int>(c), ri = static_cast<int>(rhs);
  const double* vx = ev.vxy.data();
  std::vector<double> a_inv = ev.a_fac;
  lapack_cholesky_inverse(a_inv.data(), pi_, pi_);

  // R = [Py | V^-1 X | Z], Py = V^-1 r - (V^-1 X) A^-1 X' V^-1 r.
  std::vector<double> rmat(n * rhs), g(p), h(p);
  double* py = rmat.data();
  blas_dgemv(kBlasTrans, pi_, ni_, x_.data(), ni_, ev.vr, g);
  blas_dgemv(kBlasNoTrans, pi_, pi_, a_inv.data(), pi_, g, h);
  blas_dgemv(kBlasNoTrans, ni_, pi_, vx, ni_, h, std::span<double>(py, n));
  for (size_t i = 0; i < n; ++i) py[i] = ev.vr[i] - py[i];
  std::copy(vx, vx + n * p, rmat.begin() + n);
  std::copy(z_.get(), z_.get() + n * m, rmat.begin() + n * (1 + p));
  for (size_t k = 0; k < q_; ++k)
    blas_dgemm(kBlasNoTrans, kBlasNoTrans, ni_, ri, ni_, kernel(k), ni_, rmat.data(), ni_,
               kprod_.get() + k * n * rhs, ni_);
  // Column k of U is u_k = K_k Py (the residual's is Py).
  auto u = [&](size_t k) -> const double* { return k < q_ ? kprod_.get() + k * n * rhs : py; };
  auto kvx = [&](size_t k) -> const double* { return k < q_ ? kprod_.get() + k * n * rhs + n : vx; };
  auto kz = [&](size_t k) -> const double* {
    return k < q_ ? kprod_.get() + k * n * rhs + n * (1 + p) : z_.get();
  };

  // [V^-1 U | V^-1 Z] in one solve with the factor.
  double* v = ev.chol.get();
  double* pu = solve_.get();
  std::vector<double> umat(n * c);
  for (size_t k = 0; k < c; ++k) std::copy(u(k), u(k) + n, umat.begin() + k * n);
  std::copy(umat.begin(), umat.end(), pu);
  std::copy(z_.get(), z_.get() + n * m, pu + n * c);
  lapack_cholesky_solve(v, ni_, ni_, pu, static_cast<int>(c + m), ni_);
  const double* w = pu + n * c;  // V^-1 z_j
  // Pu_k = V^-1 u_k - (V^-1 X) A^-1 (V^-1 X)' u_k.
  std::vector<double> gu(p * c), hu(p * c), corr(n * c);
  blas_dgemm(kBlasTrans, kBlasNoTrans, pi_, ci, ni_, vx, ni_, umat.data(), ni_, gu.data(), pi_);
  blas_dgemm(kBlasNoTrans, kBlasNoTrans, pi_, ci, pi_, a_inv.data(), pi_, gu.data(), pi_, hu.data(), pi_);
  blas_dgemm(kBlasNoTrans, kBlasNoTrans, ni_, ci, pi_, vx, ni_, hu.data(), pi_, corr.data(), ni_);
  for (size_t i = 0; i < n * c; ++i) pu[i] -= corr[i];

  // score_k = -0.5 (t_k - rest_k), rest_k = tr(A^-1 (V^-1 X)' K_k (V^-1 X)) + Py'K_k Py.
  std::vector<double> rest(c), score(c), mtx(p * p);
  for (size_t k = 0; k < c; ++k) {
    blas_dgemm(kBlasTrans, kBlasNoTrans, pi_, pi_, ni_, vx, ni_, kvx(k), ni_, mtx.data(), pi_);
    double trc = 0;
    for (size_t i = 0; i < p; ++i)
      for (size_t j = 0; j < p; ++j) trc += a_inv[j * p + i] * mtx[i * p + j];
    rest[k] = trc + dot(py, u(k), n);
  }
  std::vector<double> ai(c * c);
  for (size_t i = 0; i < c; ++i)
    for (size_t j = 0; j <= i; ++j)
      ai[i * c + j] = ai[j * c + i] = 0.5 * dot(u(i), pu + j * n, n);
  for (size_t i = 0; i < c; ++i) ai[i * c + i] += kAiRemlDiagGuard;
  delta.assign(c, 0.0);
  up_at_floor_ = false;
  if (m) {
    if (probe_step(w, kz, rest, ai, theta, score, delta)) {
      std::fill(fixed.begin(), fixed.end(), 0);
      return true;
    }
    probes = false;
  }
  lapack_cholesky_inverse(v, ni_, ni_);
  for (size_t k = 0; k < c; ++k) {
    double t = 0;
    if (k == q_)
      for (size_t i = 0; i < n; ++i) t += v[i * n + i];
    else
      t = dot(v, kernel(k), n * n);
    score[k] = -0.5 * (t - rest[k]);
  }

  // A component that the others' step would take below the floor is held
  // too (the clamped step need not climb at all), and the others solved again.
  for (size_t k = 0; k < c; ++k) fixed[k] = theta[k] <= min_var_ && score[k] <= 0;
  for (bool again = true; again;) {
    std::vector<size_t> free;
    for (size_t k = 0; k < c; ++k)
      if (!fixed[k]) free.push_back(k);
    const size_t f = free.size();
    const int fi = static_cast<int>(f);
    std::vector<double> sub(f * f), rhs_f(f);
    for (size_t i = 0; i < f; ++i) {
      rhs_f[i] = score[free[i]];
      for (size_t j = 0; j < f; ++j) sub[i * f + j] = ai[free[i] * c + free[j]];
    }
    if (f && !lapack_lu_solve(sub.data(), fi, fi, rhs_f.data(), 1, fi)) return false;
    std::fill(delta.begin(), delta.end(), 0.0);
    again = false;
    for (size_t i = 0; i < f; ++i) {
      delta[free[i]] = rhs_f[i];
      if (theta[free[i]] <= min_var_ && rhs_f[i] < 0) fixed[free[i]] = again = true;
    }
  }
  for (size_t k = 0; k < c; ++k) up_at_floor_ = up_at_floor_ || (fixed[k] && score[k] > 0);
  return std::all_of(delta.begin(), delta.end(), [](double d) { return std::isfinite(d); });
}

AiRemlMultiFit Fit::run(double start) {
  min_var_ = aireml_positive_or(args_.min_var, kAiRemlDefaultMinVar);
  const double tol = aireml_positive_or(args_.tol, kAiRemlDefaultTol);

  AiRemlMultiFit out;
  out.theta.assign(q_ + 1, aireml_floor(min_var_, start));
  out.ml = out.reml = kNaN;
  if (args_.max_iter == 0) return out;

  std::vector<double>& theta = out.theta;
  std::vector<double> delta, cand(q_ + 1);
  std::vector<char> fixed(q_ + 1);
  bool have_cur = false;  // the accepted trial is the next iteration's evaluation
  // Probe traces while they point the way, then exact traces to the end.
  bool probing = m_ > 0;
  for (;;) {
    ++out.n_iter;
    if (!have_cur && !evaluate(theta, cur_)) break;
    if (!std::isfinite(cur_.ml) || !std::isfinite(cur_.reml)) break;
    out.ml = cur_.ml;
    out.reml = cur_.reml;
    bool accepted = false;
    for (;;) {
      if (step_direction(cur_, theta, probing, delta, fixed)) {
        // With every component free the trials are compared by the REML
        // profiled over the overall scale, the one reported. A component held
        // at the floor leaves that profile nearly blind to the free
        // components' common scale (with the residual alone free it hardly
        // depends on it at all), so then the trials are compared by the REML
        // at theta itself, which the restricted AI step climbs.
        const bool bounded = std::any_of(fixed.begin(), fixed.end(), [](char f) { return f != 0; });
        auto objective = [&](const Evaluation& ev) { return bounded ? reml_at_theta(ev) : ev.reml; };
        const double threshold = objective(cur_) - kAiRemlAcceptSlack;
        double step = 1.0;
        const int trials = probing ? kProbeStepTrials : kAiRemlStepTrials;
        for (int t = 0; t < trials && !accepted; ++t, step *= 0.5) {
          for (size_t k = 0; k <= q_; ++k) cand[k] = aireml_floor(min_var_, theta[k] + step * delta[k]);
          accepted = evaluate(cand, next_) && std::isfinite(next_.reml) && objective(next_) >= threshold;
        }
      }
      if (accepted || !probing) break;
      // No step on the probe traces: exact traces at the same point.
      probing = false;
    }
    if (!accepted) break;
    // Converged only at a point where every component left at the floor has
    // a score that keeps it there, and where the AI step itself is small: a
    // step halved many times is short without being at the optimum.
    double maxrel = 0, full_rel = 0;
    bool kkt = true;
    for (size_t k = 0; k <= q_; ++k) {
      const double base = aireml_floor(min_var_, theta[k]);
      maxrel = std::max(maxrel, std::fabs(cand[k] - theta[k]) / base);
      full_rel = std::max(full_rel,
                          std::fabs(aireml_floor(min_var_, theta[k] + delta[k]) - theta[k]) / base);
      if (cand[k] <= min_var_ && !fixed[k]) kkt = false;
    }
    kkt = kkt && !up_at_floor_;
    theta = cand;
    std::swap(cur_, next_);
    have_cur = true;
    out.ml = cur_.ml;
    out.reml = cur_.reml;
    if (tol > maxrel && tol > full_rel && kkt) {
      // Only a step on exact traces shows the optimum.
      if (!probing) {
        out.converged = true;
        break;
      }
      probing = false;
    }
    if (out.n_iter == args_.max_iter) break;
  }
  return out;
}

Error no_memory(size_t matrices, size_t n) {
  return err(ErrKind::Memory,
             fmt::format("ai_reml_multi_f64: cannot allocate {} dense {}x{} float64 matrices", matrices, n, n));
}

}  // namespace

void aireml_probe_vectors(uint64_t seed, size_t n, size_t m, std::span<double> out) {
  auto rng = ChaChaRng::from_u64_seed(seed, 12);
  for (double& z : out.first(n * m)) {
    const double u = static_cast<double>(rng.next_u64() >> 11) * 0x1p-53;
    z = u < 0.5 ? -1.0 : 1.0;
  }
}

Result<AiRemlMultiFit> ai_reml_multi(const AiRemlMultiArgs& args) {
  const auto& ks = args.k_stack;
  const size_t n = ks.rows;
  if (ks.cols != n) return err("k_stack must be (q, n, n)");
  if (ks.q == 0) return err("k_stack requires at least one kernel");
  if (args.y.size() != n) return err("len(y) must equal n in k_stack");
  if (args.x_rows != n) return err("xcov.n_rows must equal n in k_stack");
  const size_t p = args.x_cols;
  if (p == 0) return err("xcov must have at least one column");
  if (args.xcov.size() != n * p) throw std::logic_error("ai_reml_multi: xcov buffer does not match its shape");

  const size_t q = ks.q;
  // One probe cannot tell its own noise (below): exact traces.
  const bool probe_mode = args.trace_probes > 1 && n > kAiRemlExactTraceMaxN;
  const size_t m = probe_mode ? args.trace_probes : 0;
  try {
    // The fit runs on the data brought to unit size (a basis of the
    // covariates' span, y's residual from it, each kernel by its mean
    // diagonal in load_inputs), so that the start, the floor, the AI guard
    // and the exact-fit test act the same whatever the units; the
    // components and likelihoods are mapped back. A covariate that adds
    // nothing to the span is left out: n is judged against the rank, and
    // the degrees of freedom are n - rank.
    const UnitScaledDesign design =
        unit_scale_design_basis(args.xcov, n, p, static_cast<double>(n), DesignValues::Exact);
    const size_t rank = design.q;
    if (rank >= n) return err(std::string("n must be > p in xcov") + design_rank_note("xcov", p, rank));
    if (!Fit::sizes(q, n, rank, m).ok) return no_memory(q + 2, n);
    UnitScaledPhenotype unit = unit_scale_phenotype(design, args.y);
    if (unit.exact_fit) return exact_fit_error("y", kExactFitCovariates, "the mixed model");
    // The residual at one size for y in any units: ss / n brought into
    // [1/2, 2) by an exact power of two, so that y 2^k gives the same bits
    // (unit_scale_phenotype leaves a size within a factor 4 of 1 as it is).
    double ss = 0.0;
    for (const double v : unit.y) ss += v * v;
    int e = 0;
    std::frexp(ss / static_cast<double>(n), &e);
    const int shift = e >> 1;  // floor(e / 2)
    for (double& v : unit.y) v = std::ldexp(v, -shift);
    ss = std::ldexp(ss, -2 * shift);
    unit.scale = std::ldexp(unit.scale, shift);
    QV_TRY(unit_scale_in_range(unit.scale, 2, "y"));
    // The start shares among the components the variance that the
    // covariates leave, y'Py / (n - rank) with P the least-squares residual
    // projection (an intercept alone leaves var(y)).
    double var = ss / static_cast<double>(n - rank);
    if (!aireml_positive_finite(var)) var = 1.0;
    const double start = var / static_cast<double>(q + 1);
    AiRemlMultiArgs scaled = args;
    scaled.xcov = design.x;
    scaled.x_cols = rank;
    scaled.y = unit.y;
    const double c2 = unit.scale * unit.scale;
    Fit fit(scaled, q, n, rank, m);
    fit.allocate(Fit::sizes(q, n, rank, m));
    fit.load_inputs();
    for (size_t k = 0; k < q; ++k)
      QV_TRY(aireml_kernel_units_in_range(c2, fit.kernel_exponents()[k], fmt::format("k_stack[{}]", k)));
    AiRemlMultiFit out = fit.run(start);
    for (double& t : out.theta) t *= c2;
    // Each kernel's component back to that kernel's units.
    for (size_t k = 0; k < q; ++k) out.theta[k] = std::ldexp(out.theta[k], -fit.kernel_exponents()[k]);
    const double ln_c = std::log(unit.scale);
    out.ml -= static_cast<double>(n) * ln_c;
    out.reml -= static_cast<double>(n - rank) * ln_c + design.log_scale;
    return out;
  } catch (const std::bad_alloc&) {
    return no_memory(q + 2, n);
  }
}

}  // namespace qv
