// The exact contrastive objective of the trait weights and its two fits,
// damped Newton and BFGS, with their shared backtracking line search.
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "math/blas.h"
#include "math/dot.h"
#include "math/linalg.h"
#include "ml/top.h"

namespace qv {

namespace {

// Smallest weight a trial step keeps: any non-finite value or value below it is raised to it, so
// every weight the line search evaluates is positive.
constexpr double kWeightFloor = 1e-12;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Sum of a[j] over j with four running sums (this and dot4 are the whole
// cost of a fit).
double sum4(const double* a, size_t n) {
  // Four independent partial sums, combined in the fixed order (s0+s1)+(s2+s3), give the same
  // result for the same input every time. The n%4 leftover entries are added afterwards; with n =
  // 6, a[0..3] go to s0..s3 and a[4], a[5] to the tail.
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    s0 += a[j];
    s1 += a[j + 1];
    s2 += a[j + 2];
    s3 += a[j + 3];
  }
  double s = (s0 + s1) + (s2 + s3);
  for (; j < n; ++j) s += a[j];
  return s;
}

double norm2(std::span<const double> g) {
  double s = 0.0;
  for (double x : g) s += x * x;
  return std::sqrt(s);
}

double dot(std::span<const double> a, std::span<const double> b) {
  double s = 0.0;
  // Only a's length is read, so b must hold at least a.size() entries.
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

std::vector<double> vector_difference(std::span<const double> a, std::span<const double> b) {
  std::vector<double> out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] - b[i];
  return out;
}

std::vector<double> vector_negation(std::span<const double> a) {
  std::vector<double> out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = -a[i];
  return out;
}

// Settings of the line search of one fit.
struct LineSearch {
  // max_backtracking is how many steps are tried, shrink is the factor applied after each rejected
  // step, c1 scales the sufficient-decrease test, and normalize rescales each trial to sum 1
  // before it is scored.
  uint64_t max_backtracking;
  double shrink;
  double c1;
  bool normalize;
};

struct Trial {
  std::vector<double> w;
  ObjectiveEval eval;
};

// Backtracking from step 1 along d. nullopt: no step accepted.
Result<std::optional<Trial>> weight_line_search(std::span<const double> p, std::span<const double> t, uint64_t n,
                                                uint64_t k, double l2, ExactWorkspace& ws,
                                                std::span<const double> w, std::span<const double> d, double loss,
                                                double gd, const LineSearch& ls) {
  // Steps run 1, shrink, shrink² and so on; with shrink 0.5 and three tries, the steps are 1, 0.5
  // and 0.25, and then nullopt.
  double step = 1.0;
  for (uint64_t b = 0; b < ls.max_backtracking; ++b) {
    std::vector<double> trial(k);
    for (uint64_t j = 0; j < k; ++j) {
      const double x = w[j] + step * d[j];
      // Clamping can move the trial off the line w + step·d; the loss tested is always that of the
      // clamped point.
      trial[j] = std::isfinite(x) && x >= kWeightFloor ? x : kWeightFloor;
    }
    // Normalising before scoring keeps the accepted loss and gradient matched to the weights
    // returned in the Trial.
    if (ls.normalize) normalize_weights_inplace(trial);
    // No Hessian is needed here; the trial's gradient is reused by the BFGS update.
    auto ev = top_exact_objective(p, t, n, l2, k, trial, ws, false);
    if (!ev) return ev.take_error();
    const double lt = ev->loss;
    // A step is accepted on the sufficient-decrease test (gd is negative, so the bound lies below
    // loss) or on any finite strict decrease. A NaN loss fails both comparisons and leads to a
    // shorter step.
    if (lt <= loss + ls.c1 * step * gd || (std::isfinite(lt) && lt < loss))
      return std::optional<Trial>(Trial{std::move(trial), std::move(ev.value())});
    step *= ls.shrink;
  }
  return std::optional<Trial>();
}

LineSearch line_search_of(const TopFitConfig& cfg) {
  // max() with the floor first turns a NaN into the floor.
  return {cfg.max_backtracking, std::max(0.05, cfg.line_search_shrink), cfg.line_search_c1, cfg.normalize_weights};
}

enum class ExactMethod { Newton, Bfgs };

// d = -Hinv g.
std::vector<double> bfgs_direction(const std::vector<double>& hinv, std::span<const double> g, uint64_t k) {
  // hinv is a k×k row-major matrix; row a dotted with g gives component a before negation.
  std::vector<double> d(k, 0.0);
  for (uint64_t a = 0; a < k; ++a) {
    double s = 0.0;
    for (uint64_t b = 0; b < k; ++b) s += hinv[a * k + b] * g[b];
    d[a] = -s;
  }
  return d;
}

// Hinv <- (I - rho s y') Hinv (I - rho y s') + rho s s', or I when the
// curvature s'y is not positive.
void bfgs_update(std::vector<double>& hinv, std::span<const double> s, std::span<const double> y, uint64_t k) {
  const double sy = dot(y, s);
  // A non-positive or NaN curvature resets to the identity, so the next direction is plain
  // steepest descent -g.
  if (!(std::isfinite(sy) && sy > 1e-12)) {
    hinv.assign(k * k, 0.0);
    for (uint64_t a = 0; a < k; ++a) hinv[a * k + a] = 1.0;
    return;
  }
  const double rho = 1.0 / sy;
  // The update is two dense k×k products (O(k³)): first tmp = left·hinv, then tmp·leftᵀ plus
  // rho·s·sᵀ.
  std::vector<double> left(k * k), tmp(k * k, 0.0), out(k * k, 0.0);
  for (uint64_t a = 0; a < k; ++a)
    for (uint64_t b = 0; b < k; ++b) left[a * k + b] = (a == b ? 1.0 : 0.0) - rho * s[a] * y[b];
  for (uint64_t a = 0; a < k; ++a)
    for (uint64_t c = 0; c < k; ++c) {
      const double l = left[a * k + c];
      for (uint64_t b = 0; b < k; ++b) tmp[a * k + b] += l * hinv[c * k + b];
    }
  // (I - rho y s') is the transpose of `left`.
  for (uint64_t a = 0; a < k; ++a)
    for (uint64_t b = 0; b < k; ++b) {
      double v = 0.0;
      for (uint64_t c = 0; c < k; ++c) v += tmp[a * k + c] * left[b * k + c];
      out[a * k + b] = v + rho * s[a] * s[b];
    }
  hinv = std::move(out);
}

Result<WeightFit> fit_exact(std::span<const double> p, std::span<const double> t, uint64_t n, uint64_t k,
                            const TopFitConfig& cfg, ExactMethod method) {
  if (n == 0) return err("exact TOP requires non-empty data.");
  // lambda is added to the Hessian diagonal by solve_damped_linear_system; the floor keeps some
  // damping even when cfg.damping is 0 or negative.
  const double lambda = std::max(1e-12, cfg.damping);
  const LineSearch ls = line_search_of(cfg);
  const bool newton = method == ExactMethod::Newton;

  // Every fit starts from uniform weights 1/k.
  std::vector<double> w(k, 1.0 / static_cast<double>(k));
  std::vector<double> best = w;
  double best_loss = kInf;
  WeightFit fit;
  // Infinite loss and gradient norm are what the caller sees if no evaluation runs, as with
  // max_iter == 0.
  fit.loss = kInf;
  fit.grad_norm = kInf;

  std::vector<double> hinv;
  std::optional<std::vector<double>> kept_grad;
  if (!newton) {
    // The inverse-Hessian estimate starts at the identity, so the first BFGS direction is -g.
    hinv.assign(k * k, 0.0);
    for (uint64_t a = 0; a < k; ++a) hinv[a * k + a] = 1.0;
  }

  ExactWorkspace ws;
  if (cfg.max_iter == 0) {
    fit.weights = w;
  }
  while (cfg.max_iter > 0) {
    // The Hessian is computed only for Newton.
    auto ev = top_exact_objective(p, t, n, cfg.l2, k, w, ws, newton);
    if (!ev) return ev.take_error();
    const std::vector<double>& g = ev->gradient;
    const double loss = ev->loss;
    fit.grad_norm = norm2(g);
    // best tracks the lowest loss evaluated so far; it is returned whenever the fit stops without
    // meeting tol.
    if (loss < best_loss) {
      best = w;
      best_loss = loss;
    }
    ++fit.iterations;
    // The tolerance test applies to the full gradient, ridge term included, and comes before any
    // step. iterations counts these evaluations.
    if (cfg.tol >= fit.grad_norm) {
      fit.weights = w;
      fit.loss = loss;
      fit.converged = true;
      break;
    }
    std::vector<double> d;
    if (newton) {
      auto dir = solve_damped_linear_system(ev->hessian, g, lambda);
      if (!dir) return dir.take_error();
      d = std::move(dir.value());
    } else {
      d = bfgs_direction(hinv, g, k);
    }
    double gd = dot(g, d);
    // A direction that is not strictly downhill, or that has a non-finite slope, is replaced by
    // -g, whose slope is -|g|².
    if (!std::isfinite(gd) || !(gd < 0.0)) {
      d = vector_negation(g);
      gd = -dot(g, g);
    }
    auto trial = weight_line_search(p, t, n, k, cfg.l2, ws, w, d, loss, gd, ls);
    if (!trial) return trial.take_error();
    // If no step is accepted, the fit stops with the best weights seen.
    if (!trial->has_value()) {
      fit.weights = best;
      fit.loss = best_loss;
      fit.converged = cfg.tol >= fit.grad_norm;
      break;
    }
    Trial& acc = **trial;
    if (!newton) {
      // s and y pair the accepted point with the previous one: kept_grad holds the gradient at the
      // current w. On the first iteration nothing is kept yet, so the first step makes no update.
      if (kept_grad) bfgs_update(hinv, vector_difference(acc.w, w), vector_difference(acc.eval.gradient, *kept_grad), k);
      kept_grad = acc.eval.gradient;
    }
    w = acc.w;
    if (acc.eval.loss < best_loss) {
      best = acc.w;
      best_loss = acc.eval.loss;
    }
    // The cap is reached only after a step. The best weights are returned even when the last
    // accepted step had a higher loss.
    if (fit.iterations == cfg.max_iter) {
      fit.weights = best;
      fit.loss = best_loss;
      fit.converged = false;
      break;
    }
  }
  // With normalize_weights set, the reported weights are floored and rescaled again. fit.loss is
  // left as it was evaluated.
  if (cfg.normalize_weights) normalize_weights_inplace(fit.weights);
  return fit;
}

}  // namespace

// For example, {NaN, 2, 2} becomes {1e-12, 2, 2} and then about {2.5e-13, 0.5, 0.5}. If the sum is
// not finite, as with two entries near 1e308, every entry becomes 1/size.
void normalize_weights_inplace(std::span<double> w) {
  if (w.empty()) return;
  for (double& x : w)
    if (!std::isfinite(x) || x < kWeightFloor) x = kWeightFloor;
  double s = 0.0;
  for (double x : w) s += x;
  if (std::isfinite(s) && s > 0.0) {
    for (double& x : w) x /= s;
  } else {
    for (double& x : w) x = 1.0 / static_cast<double>(w.size());
  }
}

// Loss is the sum over anchors i of -log softmax_j(-s_ij) at j = i, where s_ij = Σ_c w_c·|P_ic −
// T_jc|. The gradient per weight is the anchor's own distance minus its softmax-expected distance.
Result<ObjectiveEval> top_exact_objective(std::span<const double> p, std::span<const double> t, uint64_t n,
                                          double l2, uint64_t k, std::span<const double> w, ExactWorkspace& ws,
                                          bool with_hessian) {
  if (p.size() != top_checked_cells(n, k)) return err(top_length_mismatch("y_pred_std", p.size(), n, k));
  if (t.size() != top_checked_cells(n, k)) return err(top_length_mismatch("y_true_std", t.size(), n, k));
  if (w.size() != k) return err("exact objective weight length mismatch.");
  for (uint64_t j = 0; j < k; ++j)
    if (!std::isfinite(w[j])) return err(fmt::format("{}[{}] is not finite.", "weights", j));

  // Trait-major copies: diff[t*n + j] holds |P_it - T_jt| of the current
  // anchor i and t_major the true values by trait, so that every inner loop
  // runs over the candidates j with unit stride.
  const size_t nk = n * k;
  // Workspace buffers are reused across calls. weighted is sized only when the Hessian is wanted,
  // and q is read only then.
  ws.diff.resize(nk);
  ws.scores.resize(n);
  ws.t_major.resize(nk);
  if (with_hessian) ws.weighted.resize(nk);
  ws.own.assign(k, 0.0);
  ws.expected.assign(k, 0.0);
  double* tt = ws.t_major.data();
  for (uint64_t j = 0; j < n; ++j)
    for (uint64_t c = 0; c < k; ++c) tt[c * n + j] = t[j * k + c];
  double* q = ws.weighted.data();

  ObjectiveEval ev;
  ev.gradient.assign(k, 0.0);
  if (with_hessian) ev.hessian.assign(k * k, 0.0);
  double loss = 0.0;
  double* diff = ws.diff.data();
  double* sc = ws.scores.data();

  for (uint64_t i = 0; i < n; ++i) {
    const double* pi = p.data() + i * k;
    // Scores are rebuilt for each anchor.
    for (uint64_t j = 0; j < n; ++j) sc[j] = 0.0;
    for (uint64_t c = 0; c < k; ++c) {
      const double pic = pi[c], wc = w[c];
      double* dc = diff + c * n;
      const double* tc = tt + c * n;
      for (uint64_t j = 0; j < n; ++j) {
        dc[j] = std::fabs(pic - tc[j]);
        sc[j] += wc * dc[j];  // traits added in order
      }
    }
    // This is log-sum-exp with the maximum subtracted. For scores {-1, -3}: m = -1, r = 1 + e⁻² ≈
    // 1.135, and the term is log 1.135 − 1 − s_own.
    double m = -kInf;
    for (uint64_t j = 0; j < n; ++j) {
      sc[j] = -sc[j];
      m = std::max(m, sc[j]);
    }
    // s_own must be read before sc is overwritten by the exponentials.
    const double s_own = sc[i];
    for (uint64_t j = 0; j < n; ++j) sc[j] = std::exp(sc[j] - m);
    const double r = sum4(sc, n);
    // With finite scores, the largest term is exp(0) = 1, so this rejects only scores that left
    // the doubles.
    if (!std::isfinite(r) || r <= 0.0) return partition_failure("exact");
    loss += std::log(r) + m - s_own;
    const double inv_r = 1.0 / r;
    for (uint64_t c = 0; c < k; ++c) {
      const double* dc = diff + c * n;
      ws.own[c] = dc[i];
      // sc holds unnormalised softmax weights; multiplying by inv_r turns the sum into an
      // expectation.
      ws.expected[c] = dot4(sc, dc, n) * inv_r;
      ev.gradient[c] += ws.own[c] - ws.expected[c];
    }
    if (!with_hessian) continue;
    // Hessian += sum_j p_j D_j D_j' - E E' (lower triangle, mirrored below).
    for (uint64_t a = 0; a < k; ++a) {
      const double* da = diff + a * n;
      double* qa = q + a * n;
      for (uint64_t j = 0; j < n; ++j) qa[j] = sc[j] * da[j];
    }
    for (uint64_t a = 0; a < k; ++a) {
      const double* qa = q + a * n;
      for (uint64_t b = 0; b <= a; ++b)
        ev.hessian[a * k + b] += dot4(qa, diff + b * n, n) * inv_r - ws.expected[a] * ws.expected[b];
    }
  }
  if (with_hessian)
    for (uint64_t a = 0; a < k; ++a)
      for (uint64_t b = a + 1; b < k; ++b) ev.hessian[a * k + b] = ev.hessian[b * k + a];
  // A non-positive l2 adds no ridge.
  if (l2 > 0.0) {
    for (uint64_t c = 0; c < k; ++c) {
      ev.gradient[c] += l2 * w[c];
      loss += 0.5 * l2 * w[c] * w[c];
      if (with_hessian) ev.hessian[c * k + c] += l2;
    }
  }
  ev.loss = loss;
  return ev;
}

Result<std::vector<double>> solve_damped_linear_system(std::span<const double> hessian,
                                                       std::span<const double> gradient, double lambda) {
  const size_t k = gradient.size();
  if (hessian.size() != k * k) return err("solve_damped_linear_system dimension mismatch.");
  std::vector<double> a(hessian.begin(), hessian.end());
  // The system solved is (H + λI)x = −g.
  for (size_t c = 0; c < k; ++c) a[c * k + c] += lambda;
  const std::vector<double> rhs = vector_negation(gradient);
  std::vector<double> x(k, 0.0);
  // The copy is needed because the factorisation overwrites chol, while the fallback still needs
  // the unfactored a.
  std::vector<double> chol = a;
  if (cholesky_in_place(chol, k)) {
    cholesky_solve(chol, k, rhs, x);
    return x;
  }
  // Not positive definite: LU with partial pivoting. The matrix is symmetric,
  // so its row-major layout is also the column-major one LAPACK reads.
  x = rhs;
  // LAPACK takes int sizes, so a larger k is rejected. The leading dimension is at least 1 even
  // when k is 0.
  if (k > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !lapack_lu_solve(a.data(), static_cast<int>(k), static_cast<int>(std::max<size_t>(k, 1)), x.data(), 1,
                       static_cast<int>(std::max<size_t>(k, 1))))
    return err("failed to solve damped Newton system.");
  return x;
}

Result<WeightFit> fit_exact_newton(std::span<const double> p, std::span<const double> t, uint64_t n, uint64_t k,
                                   const TopFitConfig& cfg) {
  return fit_exact(p, t, n, k, cfg, ExactMethod::Newton);
}

Result<WeightFit> fit_exact_bfgs(std::span<const double> p, std::span<const double> t, uint64_t n, uint64_t k,
                                 const TopFitConfig& cfg) {
  return fit_exact(p, t, n, k, cfg, ExactMethod::Bfgs);
}

}  // namespace qv
