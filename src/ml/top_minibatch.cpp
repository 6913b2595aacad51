// Mini-batch Adam fits of the trait weights: the softmax of each anchor runs
// over a batch of samples; the missing-aware form measures distances over the
// traits observed in each candidate's true profile.
#include <cmath>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <numeric>

#include "math/random.h"
#include "ml/top.h"

namespace qv {

namespace {

// Same floor as in the exact fits: Adam steps and normalisation never leave a weight below it.
constexpr double kWeightFloor = 1e-12;
constexpr double kInf = std::numeric_limits<double>::infinity();

double norm2(std::span<const double> g) {
  double s = 0.0;
  for (double x : g) s += x * x;
  return std::sqrt(s);
}

Status check_weights_finite(std::span<const double> w) {
  for (size_t j = 0; j < w.size(); ++j)
    if (!std::isfinite(w[j])) return err(fmt::format("{}[{}] is not finite.", "weights", j));
  return ok_status();
}

// Means over the m anchors, then the l2 term.
void finish_batch(BatchEval& ev, double loss_sum, size_t m, double l2, std::span<const double> w) {
  // The ridge is added after averaging, so it is not scaled by the batch size. For example,
  // loss_sum 8 over m = 4 gives 2 before the ridge.
  const double md = static_cast<double>(m);
  for (double& g : ev.gradient) g /= md;
  ev.loss = loss_sum / md;
  if (l2 > 0.0)
    for (size_t c = 0; c < w.size(); ++c) {
      ev.gradient[c] += l2 * w[c];
      ev.loss += 0.5 * l2 * w[c] * w[c];
    }
}

// One batch objective over the fit's current weights.
using BatchObjective = std::function<Result<BatchEval>(std::span<const double> w, std::span<const uint64_t> batch)>;

// The Adam loop shared by both fits; `rows` maps a drawn position to its
// sample (empty: the position is the sample).
Result<WeightFit> run_adam(uint64_t population, uint64_t k, const TopFitConfig& cfg,
                           std::span<const uint64_t> rows, const BatchObjective& objective) {
  // Weights start uniform at 1/k, as in the exact fits.
  std::vector<double> w(k, 1.0 / static_cast<double>(k));
  std::vector<double> best = w;
  AdamState state(k);
  // The drawer yields batches of m positions drawn from 0..population−1.
  BatchDrawer drawer(population, cfg.batch_size, cfg.seed);
  const uint64_t n_batches = drawer.batches_per_epoch();
  WeightFit fit;
  fit.loss = kInf;
  fit.grad_norm = kInf;
  double best_loss = kInf;
  std::vector<uint64_t> samples;
  for (uint64_t epoch = 1; epoch <= cfg.epochs; ++epoch) {
    double epoch_loss = 0.0, norm_sum = 0.0;
    for (uint64_t b = 0; b < n_batches; ++b) {
      // The span points into the drawer's pool and is only valid until the next draw. samples is
      // reused as the mapped copy.
      std::span<const uint64_t> batch = drawer.next();
      // In the missing-aware fit, drawn positions index observed_rows, so only rows with observed
      // traits enter a batch.
      if (!rows.empty()) {
        samples.resize(batch.size());
        for (size_t c = 0; c < batch.size(); ++c) samples[c] = rows[batch[c]];
        batch = samples;
      }
      auto ev = objective(w, batch);
      if (!ev) return ev.take_error();
      // grad_norm reports the last batch; convergence uses the epoch mean instead.
      fit.grad_norm = norm2(ev->gradient);
      // w changes in place after every batch, so each batch is scored at the weights left by the
      // previous step.
      adam_step(state, w, ev->gradient, cfg.normalize_weights, cfg.learning_rate, cfg.beta1, cfg.beta2, cfg.eps);
      epoch_loss += ev->loss;
      norm_sum += fit.grad_norm;
      ++fit.iterations;
    }
    epoch_loss /= static_cast<double>(n_batches);
    // best keeps the weights at the end of the epoch whose mean batch loss was lowest. Those
    // losses were measured along the epoch, each before its own step.
    if (epoch_loss < best_loss) {
      best = w;
      best_loss = epoch_loss;
    }
    // Convergence compares tol with the mean batch gradient norm over the whole epoch.
    if (cfg.tol >= norm_sum / static_cast<double>(n_batches)) {
      fit.converged = true;
      break;
    }
  }
  // With zero epochs, the uniform weights are returned with infinite loss.
  fit.weights = std::move(best);
  fit.loss = best_loss;
  if (cfg.normalize_weights) normalize_weights_inplace(fit.weights);
  return fit;
}

}  // namespace

void adam_step(AdamState& s, std::span<double> w, std::span<const double> g, bool normalize_weights,
               double learning_rate, double beta1, double beta2, double eps) {
  s.t += 1;
  const double tt = static_cast<double>(s.t);
  // The bias corrections are floored so a beta of 1 cannot divide by zero. With beta1 = 0.9 at t =
  // 1, bc1 = 0.1, so m/bc1 = g and the first step is about learning_rate·g/(|g|+eps).
  const double bc1 = std::max(1.0 - std::pow(beta1, tt), 1e-12);
  const double bc2 = std::max(1.0 - std::pow(beta2, tt), 1e-12);
  for (size_t j = 0; j < w.size(); ++j) {
    s.m[j] = (1.0 - beta1) * g[j] + beta1 * s.m[j];
    s.v[j] = beta2 * s.v[j] + (1.0 - beta2) * g[j] * g[j];
    const double x = w[j] - (s.m[j] / bc1) * learning_rate / (std::sqrt(s.v[j] / bc2) + eps);
    // The same floor clamp as the line search applies, then optional normalisation to sum 1.
    w[j] = std::isfinite(x) && x >= kWeightFloor ? x : kWeightFloor;
  }
  if (normalize_weights) normalize_weights_inplace(w);
}

Result<BatchEval> top_minibatch_objective(std::span<const double> p, std::span<const double> t, uint64_t n,
                                          uint64_t k, double l2, std::span<const double> w,
                                          std::span<const uint64_t> batch, MinibatchWorkspace& ws) {
  if (p.size() != top_checked_cells(n, k)) return err(top_length_mismatch("y_pred_std", p.size(), n, k));
  if (t.size() != top_checked_cells(n, k)) return err(top_length_mismatch("y_true_std", t.size(), n, k));
  if (w.size() != k) return err("minibatch objective weight length mismatch.");
  if (batch.empty()) return err("minibatch objective requires a non-empty batch.");
  QV_TRY(check_weights_finite(w));
  const size_t m = batch.size();
  ws.scores.resize(m);
  ws.own.assign(k, 0.0);
  ws.expected.assign(k, 0.0);
  BatchEval ev;
  ev.gradient.assign(k, 0.0);
  double loss_sum = 0.0;
  // This is the exact objective restricted to the batch: anchor batch[a] competes against the true
  // rows of all m batch members, and c == a is its own row.
  for (size_t a = 0; a < m; ++a) {
    const double* pi = p.data() + batch[a] * k;
    double mx = -kInf;
    for (size_t c = 0; c < m; ++c) {
      const double* tj = t.data() + batch[c] * k;
      double d = 0.0;
      for (uint64_t j = 0; j < k; ++j) d += w[j] * std::fabs(pi[j] - tj[j]);
      ws.scores[c] = -d;
      mx = std::max(mx, -d);
    }
    double r = 0.0;
    for (size_t c = 0; c < m; ++c) r += std::exp(ws.scores[c] - mx);
    if (!std::isfinite(r) || r <= 0.0) return partition_failure("minibatch");
    // The score is the negated distance, so subtracting the own score adds the own distance.
    loss_sum += std::log(r) + mx - ws.scores[a];
    std::fill(ws.expected.begin(), ws.expected.end(), 0.0);
    // Distances are recomputed here instead of stored, costing a second O(m·k) pass per anchor.
    for (size_t c = 0; c < m; ++c) {
      const double pc = std::exp(ws.scores[c] - mx) / r;
      const double* tj = t.data() + batch[c] * k;
      for (uint64_t j = 0; j < k; ++j) ws.expected[j] += pc * std::fabs(pi[j] - tj[j]);
    }
    const double* ti = t.data() + batch[a] * k;
    for (uint64_t j = 0; j < k; ++j) ev.gradient[j] += std::fabs(pi[j] - ti[j]) - ws.expected[j];
  }
  finish_batch(ev, loss_sum, m, l2, w);
  return ev;
}

Result<double> missing_distance_and_grad(std::span<const double> a, std::span<const double> b,
                                         std::span<const uint8_t> mask, std::span<const double> w,
                                         std::span<double> grad) {
  const size_t k = a.size();
  if (b.size() != k || mask.size() != k || w.size() != k || grad.size() != k)
    return err("missing_distance_and_grad dimension mismatch.");
  std::fill(grad.begin(), grad.end(), 0.0);
  // den starts at 1e-12, so it is never zero. d is the weighted mean distance over the traits
  // observed in b.
  double num = 0.0, den = 1e-12;
  bool any = false;
  for (size_t j = 0; j < k; ++j) {
    if (!mask[j]) continue;
    num += std::fabs(a[j] - b[j]) * w[j];
    den += w[j];
    any = true;
  }
  if (!any) return err("missing_distance_and_grad received a reference row without observed traits.");
  const double dd = std::max(den, 1e-12);
  const double d = num / dd;
  // Quotient rule: ∂d/∂w_j = (|a_j−b_j| − d)/den for observed j, and 0 for unobserved j. For w =
  // {0.5, 0.5}, mask {1, 0} and |a−b| = {2, 9}: d ≈ 2 and grad ≈ {0, 0}.
  for (size_t j = 0; j < k; ++j)
    if (mask[j]) grad[j] = (std::fabs(a[j] - b[j]) - d) / dd;
  return d;
}

Result<BatchEval> top_minibatch_missing_objective(std::span<const double> p, std::span<const double> t,
                                                  std::span<const uint8_t> observed_mask, uint64_t n, uint64_t k,
                                                  double l2, std::span<const double> w,
                                                  std::span<const uint64_t> batch, MinibatchWorkspace& ws) {
  if (p.size() != top_checked_cells(n, k)) return err(top_length_mismatch("y_pred_std", p.size(), n, k));
  if (t.size() != top_checked_cells(n, k)) return err(top_length_mismatch("y_true_std", t.size(), n, k));
  if (observed_mask.size() != top_checked_cells(n, k)) return err("observed_mask length mismatch.");
  if (w.size() != k) return err("minibatch missing-aware objective weight length mismatch.");
  if (batch.empty()) return err("minibatch missing-aware objective requires a non-empty batch.");
  QV_TRY(check_weights_finite(w));
  const size_t m = batch.size();
  ws.scores.resize(m);
  ws.own.assign(k, 0.0);
  ws.cur.assign(k, 0.0);
  ws.expected.assign(k, 0.0);
  BatchEval ev;
  ev.gradient.assign(k, 0.0);
  double loss_sum = 0.0;
  // The prediction row i is compared with true row j, masked by j's observations, so a candidate
  // with fewer observed traits is measured over fewer terms.
  auto distance = [&](size_t i, size_t j, std::span<double> grad) {
    return missing_distance_and_grad(p.subspan(i * k, k), t.subspan(j * k, k), observed_mask.subspan(j * k, k), w,
                                     grad);
  };
  for (size_t a = 0; a < m; ++a) {
    const size_t i = batch[a];
    std::optional<double> d_own;
    double mx = -kInf;
    for (size_t c = 0; c < m; ++c) {
      auto d = distance(i, batch[c], ws.cur);
      if (!d) return d.take_error();
      ws.scores[c] = -*d;
      mx = std::max(mx, -*d);
      if (c == a) {
        d_own = *d;
        // ws.cur is overwritten by every later candidate, so the own gradient is copied when c ==
        // a.
        ws.own = ws.cur;
      }
    }
    if (!d_own) return err("missing-aware minibatch failed to capture diagonal distance.");
    double r = 0.0;
    for (size_t c = 0; c < m; ++c) r += std::exp(ws.scores[c] - mx);
    if (!std::isfinite(r) || r <= 0.0) return partition_failure("minibatch missing-aware");
    // Here the score is −d, so adding d_own is the same own term as in the complete-data
    // objective.
    loss_sum += std::log(r) + mx + *d_own;
    std::fill(ws.expected.begin(), ws.expected.end(), 0.0);
    for (size_t c = 0; c < m; ++c) {
      // The second pass recomputes each candidate's distance gradient into ws.cur, because only
      // the own one was kept.
      auto d = distance(i, batch[c], ws.cur);
      if (!d) return d.take_error();
      const double pc = std::exp(ws.scores[c] - mx) / r;
      for (uint64_t j = 0; j < k; ++j) ws.expected[j] += pc * ws.cur[j];
    }
    for (uint64_t j = 0; j < k; ++j) ev.gradient[j] += ws.own[j] - ws.expected[j];
  }
  finish_batch(ev, loss_sum, m, l2, w);
  return ev;
}

BatchDrawer::BatchDrawer(uint64_t population, uint64_t batch_size, uint64_t seed)
    : population_(population),
      m_(std::min(population, std::max<uint64_t>(batch_size, 2))),
      rng_(ChaChaRng::from_u64_seed(seed, 12)) {
  // pool_ starts as 0..population−1.
  pool_.resize(population_);
  std::iota(pool_.begin(), pool_.end(), uint64_t{0});
}

std::span<const uint64_t> BatchDrawer::next() {
  // A batch that covers the population is every position in order; the
  // generator is then not used.
  if (m_ < population_) draw_distinct_to_front(rng_, pool_, m_);
  return std::span<const uint64_t>(pool_.data(), m_);
}

Result<WeightFit> fit_minibatch_adam(std::span<const double> p, std::span<const double> t, uint64_t n, uint64_t k,
                                     const TopFitConfig& cfg) {
  if (n == 0) return err("mini-batch TOP requires non-empty data.");
  MinibatchWorkspace ws;
  // ws is captured by reference and reused by every batch call run_adam makes.
  return run_adam(n, k, cfg, {}, [&](std::span<const double> w, std::span<const uint64_t> batch) {
    return top_minibatch_objective(p, t, n, k, cfg.l2, w, batch, ws);
  });
}

Result<WeightFit> fit_minibatch_adam_missing(std::span<const double> p, std::span<const double> t,
                                             std::span<const uint8_t> observed_mask,
                                             std::span<const uint64_t> observed_rows, uint64_t n, uint64_t k,
                                             const TopFitConfig& cfg) {
  if (n == 0) return err("missing-aware mini-batch TOP requires non-empty data.");
  // At least two observed rows are needed so each batch holds a candidate besides the anchor.
  if (observed_rows.size() < 2) return err("missing-aware mini-batch TOP requires >=2 observed samples.");
  MinibatchWorkspace ws;
  return run_adam(observed_rows.size(), k, cfg, observed_rows,
                  [&](std::span<const double> w, std::span<const uint64_t> batch) {
                    return top_minibatch_missing_objective(p, t, observed_mask, n, k, cfg.l2, w, batch, ws);
                  });
}

}  // namespace qv
