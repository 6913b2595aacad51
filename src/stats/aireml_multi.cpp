#include "stats/aireml_multi.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <new>
#include <utility>

#include "math/aireml.h"
#include "math/blas.h"
#include "math/chacha.h"
#include "stats/buffer.h"

namespace qv {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDefaultTol = 1e-6;
constexpr double kDefaultMinVar = 1e-12;

bool positive_finite(double x) { return x > 0 && std::isfinite(x); }

double dot(const double* a, const double* b, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// One evaluation of the model at theta (column-major storage throughout).
struct Evaluation {
  UninitBuffer<double> chol;  // n x n: lower factor of V; V^-1 in exact mode once traced
  std::vector<double> vx;     // V^-1 X, n x p
  std::vector<double> a_fac;  // lower factor of X'V^-1 X, p x p
  std::vector<double> vr;     // V^-1 r
  double ml = kNaN, reml = kNaN;
};

// Sizes of the working set, in doubles, with checked products.
struct WorkSizes {
  size_t nn = 0, probes = 0;
  bool ok = true;
};

class Fit {
 public:
  Fit(const AiRemlMultiArgs& a, size_t q, size_t n, size_t p, size_t m)
      : args_(a), q_(q), n_(n), p_(p), m_(m), ni_(static_cast<int>(n)), pi_(static_cast<int>(p)) {}

  // Kernels (symmetrised), X, the two evaluation slots and the probe set.
  // The large blocks are mapped: a size the system cannot give is a
  // bad_alloc, not an abort.
  void allocate(const WorkSizes& sz) {
    nn_ = sz.nn;
    kernels_ = UninitBuffer<double>::make(q_ * sz.nn);
    for (auto* e : {&cur_, &next_}) {
      e->chol = UninitBuffer<double>::make(sz.nn);
      e->vx.resize(n_ * p_);
      e->a_fac.resize(p_ * p_);
      e->vr.resize(n_);
    }
    x_.resize(n_ * p_);
    if (m_) {
      z_ = UninitBuffer<double>::make(sz.probes);
      w_ = UninitBuffer<double>::make(sz.probes);
      kz_ = UninitBuffer<double>::make(sz.probes);
    }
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
    }
    for (size_t i = 0; i < n_; ++i)
      for (size_t j = 0; j < p_; ++j) x_[j * n_ + i] = args_.xcov[i * p_ + j];
    if (m_) aireml_probe_vectors(args_.trace_seed, n_, m_, std::span<double>(z_.get(), n_ * m_));
  }

  AiRemlMultiFit run();

 private:
  bool evaluate(const std::vector<double>& theta, Evaluation& ev);
  bool step_direction(Evaluation& ev, std::vector<double>& delta);

  const double* kernel(size_t k) const { return kernels_.get() + k * nn_; }

  const AiRemlMultiArgs& args_;
  size_t q_, n_, p_, m_;
  int ni_, pi_;
  size_t nn_ = 0;
  double min_var_ = kDefaultMinVar;
  UninitBuffer<double> kernels_, z_, w_, kz_;
  std::vector<double> x_;
  Evaluation cur_, next_;
};

// Steps 3.1 to 3.6: V, its factor, the GLS fit, y'Py and the likelihoods.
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

  std::copy(x_.begin(), x_.end(), ev.vx.begin());
  lapack_cholesky_solve(v, ni_, ni_, ev.vx.data(), pi_, ni_);
  blas_dgemm(kBlasTrans, kBlasNoTrans, pi_, pi_, ni_, x_.data(), ni_, ev.vx.data(), ni_,
             ev.a_fac.data(), pi_);
  if (!lapack_cholesky_lower(ev.a_fac.data(), pi_, pi_)) return false;

  std::vector<double> beta(p), r(n);
  blas_dgemv(kBlasTrans, pi_, ni_, ev.vx.data(), ni_, args_.y, beta);
  lapack_cholesky_solve(ev.a_fac.data(), pi_, pi_, beta.data(), 1, pi_);
  blas_dgemv(kBlasNoTrans, ni_, pi_, x_.data(), ni_, beta, r);
  for (size_t i = 0; i < n; ++i) ev.vr[i] = r[i] = args_.y[i] - r[i];
  lapack_cholesky_solve(v, ni_, ni_, ev.vr.data(), 1, ni_);
  const double ypy = dot(r.data(), ev.vr.data(), n);
  if (!positive_finite(ypy)) return false;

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
  return true;
}

// Steps 4.3 to 4.6 at the evaluated `ev`: scores, the AI matrix and its solve.
// False when the LU solve fails or a step is not finite. Exact mode leaves
// V^-1 in ev.chol.
bool Fit::step_direction(Evaluation& ev, std::vector<double>& delta) {
  const size_t n = n_, p = p_, c = q_ + 1;
  const int ci = static_cast<int>(c);
  std::vector<double> a_inv = ev.a_fac;
  lapack_cholesky_inverse(a_inv.data(), pi_, pi_);

  // Py = V^-1 r - (V^-1 X) A^-1 X' V^-1 r.
  std::vector<double> g(p), h(p), py(n);
  blas_dgemv(kBlasTrans, pi_, ni_, x_.data(), ni_, ev.vr, g);
  blas_dgemv(kBlasNoTrans, pi_, pi_, a_inv.data(), pi_, g, h);
  blas_dgemv(kBlasNoTrans, ni_, pi_, ev.vx.data(), ni_, h, py);
  for (size_t i = 0; i < n; ++i) py[i] = ev.vr[i] - py[i];

  // u_k = K_k Py, the residual's u = Py.
  std::vector<double> u(n * c), pu(n * c);
  for (size_t k = 0; k < q_; ++k)
    blas_dgemv(kBlasNoTrans, ni_, ni_, kernel(k), ni_, py, std::span<double>(u.data() + k * n, n));
  std::copy(py.begin(), py.end(), u.begin() + q_ * n);

  double* v = ev.chol.get();
  const bool probes = m_ > 0;
  if (probes) {
    std::copy(z_.get(), z_.get() + n * m_, w_.get());
    lapack_cholesky_solve(v, ni_, ni_, w_.get(), static_cast<int>(m_), ni_);
    pu = u;
    lapack_cholesky_solve(v, ni_, ni_, pu.data(), ci, ni_);
  } else {
    lapack_cholesky_inverse(v, ni_, ni_);
    blas_dgemm(kBlasNoTrans, kBlasNoTrans, ni_, ci, ni_, v, ni_, u.data(), ni_, pu.data(), ni_);
  }
  // Pu_k = V^-1 u_k - (V^-1 X) A^-1 (V^-1 X)' u_k.
  std::vector<double> gu(p * c), hu(p * c), corr(n * c);
  blas_dgemm(kBlasTrans, kBlasNoTrans, pi_, ci, ni_, ev.vx.data(), ni_, u.data(), ni_, gu.data(), pi_);
  blas_dgemm(kBlasNoTrans, kBlasNoTrans, pi_, ci, pi_, a_inv.data(), pi_, gu.data(), pi_, hu.data(), pi_);
  blas_dgemm(kBlasNoTrans, kBlasNoTrans, ni_, ci, pi_, ev.vx.data(), ni_, hu.data(), pi_, corr.data(), ni_);
  for (size_t i = 0; i < n * c; ++i) pu[i] -= corr[i];

  std::vector<double> score(c), b(n * p), mtx(p * p);
  for (size_t k = 0; k < c; ++k) {
    const bool resid = k == q_;
    const double quad = dot(py.data(), u.data() + k * n, n);
    double t;
    if (!probes) {
      if (resid) {
        t = 0;
        for (size_t i = 0; i < n; ++i) t += v[i * n + i];
      } else {
        t = dot(v, kernel(k), n * n);
      }
    } else {
      const double* kz = z_.get();
      if (!resid) {
        blas_dgemm(kBlasNoTrans, kBlasNoTrans, ni_, static_cast<int>(m_), ni_, kernel(k), ni_,
                   z_.get(), ni_, kz_.get(), ni_);
        kz = kz_.get();
      }
      t = dot(w_.get(), kz, n * m_) / static_cast<double>(m_);
    }
    // tr(A^-1 (V^-1 X)' K_k (V^-1 X)).
    const double* bk = ev.vx.data();
    if (!resid) {
      blas_dgemm(kBlasNoTrans, kBlasNoTrans, ni_, pi_, ni_, kernel(k), ni_, ev.vx.data(), ni_,
                 b.data(), ni_);
      bk = b.data();
    }
    blas_dgemm(kBlasTrans, kBlasNoTrans, pi_, pi_, ni_, ev.vx.data(), ni_, bk, ni_, mtx.data(), pi_);
    double trc = 0;
    for (size_t i = 0; i < p; ++i)
      for (size_t j = 0; j < p; ++j) trc += a_inv[j * p + i] * mtx[i * p + j];
    score[k] = -0.5 * (t - trc - quad);
  }

  std::vector<double> ai(c * c);
  for (size_t i = 0; i < c; ++i)
    for (size_t j = 0; j <= i; ++j)
      ai[i * c + j] = ai[j * c + i] = 0.5 * dot(u.data() + i * n, pu.data() + j * n, n);
  for (size_t i = 0; i < c; ++i) ai[i * c + i] += kAiRemlDiagGuard;
  delta = score;
  if (!lapack_lu_solve(ai.data(), ci, ci, delta.data(), 1, ci)) return false;
  return std::all_of(delta.begin(), delta.end(), [](double d) { return std::isfinite(d); });
}

AiRemlMultiFit Fit::run() {
  min_var_ = aireml_positive_or(args_.min_var, kDefaultMinVar);
  const double tol = aireml_positive_or(args_.tol, kDefaultTol);
  double mean = 0;
  for (double v : args_.y) mean += v;
  mean /= static_cast<double>(n_);
  double ss = 0;
  for (double v : args_.y) ss += (v - mean) * (v - mean);
  double var = ss / static_cast<double>(n_ - 1);
  if (!positive_finite(var)) var = 1.0;

  AiRemlMultiFit out;
  out.theta.assign(q_ + 1, aireml_floor(min_var_, var / static_cast<double>(q_ + 1)));
  out.ml = out.reml = kNaN;
  if (args_.max_iter == 0) return out;

  std::vector<double>& theta = out.theta;
  std::vector<double> delta, cand(q_ + 1);
  bool have_cur = false;  // the accepted trial is the next iteration's evaluation
  for (;;) {
    ++out.n_iter;
    if (!have_cur && !evaluate(theta, cur_)) break;
    if (!std::isfinite(cur_.ml) || !std::isfinite(cur_.reml)) break;
    out.ml = cur_.ml;
    out.reml = cur_.reml;
    const double threshold = cur_.reml - kAiRemlAcceptSlack;
    if (!step_direction(cur_, delta)) break;

    bool accepted = false;
    double step = 1.0;
    for (int t = 0; t < kAiRemlStepTrials && !accepted; ++t, step *= 0.5) {
      for (size_t k = 0; k <= q_; ++k) cand[k] = aireml_floor(min_var_, theta[k] + step * delta[k]);
      accepted = evaluate(cand, next_) && std::isfinite(next_.reml) && next_.reml >= threshold;
    }
    if (!accepted) break;
    double maxrel = 0;
    for (size_t k = 0; k <= q_; ++k) {
      const double rel = std::fabs(cand[k] - theta[k]) / aireml_floor(min_var_, theta[k]);
      if (rel > maxrel) maxrel = rel;
    }
    theta = cand;
    std::swap(cur_, next_);
    have_cur = true;
    out.ml = cur_.ml;
    out.reml = cur_.reml;
    if (tol > maxrel) {
      out.converged = true;
      break;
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
  if (p >= n) return err("n must be > p in xcov");
  if (args.xcov.size() != n * p) throw std::logic_error("ai_reml_multi: xcov buffer does not match its shape");

  const size_t q = ks.q;
  const bool probe_mode = args.trace_probes > 0 && n > kAiRemlExactTraceMaxN;
  const size_t m = probe_mode ? args.trace_probes : 0;
  // q kernels and two evaluations of V held at once, plus three n x m probe
  // blocks; the provider takes 32-bit dimensions.
  const size_t matrices = q + 2;
  WorkSizes sz;
  size_t bytes = 0, probe_bytes = 0;
  sz.ok = n <= INT_MAX && m <= INT_MAX && !__builtin_mul_overflow(n, n, &sz.nn) &&
          !__builtin_mul_overflow(sz.nn, matrices, &bytes) &&
          !__builtin_mul_overflow(bytes, sizeof(double), &bytes) &&
          !__builtin_mul_overflow(n, m, &sz.probes) &&
          !__builtin_mul_overflow(sz.probes, 3 * sizeof(double), &probe_bytes) &&
          !__builtin_add_overflow(bytes, probe_bytes, &bytes) &&
          bytes <= static_cast<size_t>(PTRDIFF_MAX);
  if (!sz.ok) return no_memory(matrices, n);
  try {
    Fit fit(args, q, n, p, m);
    fit.allocate(sz);
    fit.load_inputs();
    return fit.run();
  } catch (const std::bad_alloc&) {
    return no_memory(matrices, n);
  }
}

}  // namespace qv
