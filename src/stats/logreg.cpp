#include "stats/logreg.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <numbers>
#include <string>

#include "math/linalg.h"
#include "stats/score.h"

namespace qv {

namespace {

constexpr double kTieTol = 1e-12;
constexpr double kTwoPi = 6.283185307179586;

// The exponent k of the power of two 2^k nearest the mean of the weights
// (finite, non-negative, not all 0): 0 while that mean lies within [1/4, 4],
// so that weights near 1 keep their bits.
int weight_exponent(std::span<const double> w) {
  const int e = max_abs_exponent(w);
  double sum = 0.0;  // of values in [0, 1]: neither overflows nor underflows
  for (const double v : w) sum += std::ldexp(v, -e);
  return unit_power_exponent(std::log2(sum / static_cast<double>(w.size())) + e);
}

// The search runs on a continuous y less its mean at unit size
// (continuous_trait) and on weights divided by 2^w_exp, so that its floors
// and ties act alike in any units; the best score is mapped back at the end.
struct Search {
  std::span<const std::vector<uint8_t>> x;
  std::span<const double> y;
  std::vector<double> w{};  // one weight per sample (1 without weights), over 2^w_exp
  ConjunctionResponse response;
  ConjunctionScore score_kind;
  uint64_t p = 0;
  uint64_t limit = 0;
  bool allow_empty = true;
  double total_w = 0.0;   // sums over every sample, in index order
  double total_wy = 0.0;
  double mse_floor = 1e-12;  // continuous log-likelihood: least variance
  double tie = kTieTol;      // scores this close are equal

  std::vector<ConjunctionLiteral> stack{};
  double best = std::numeric_limits<double>::infinity();
  std::vector<ConjunctionLiteral> best_literals{};
  std::vector<uint8_t> best_mask{};

  // Sums run in index order; the logarithms of the two groups' probabilities
  // are taken once per conjunction, not once per sample.
  double score(const std::vector<uint8_t>& mask) const {
    const size_t n = y.size();
    double w1 = 0.0, s1 = 0.0, w0 = 0.0, s0 = 0.0;
    for (size_t i = 0; i < n; ++i) {
      if (mask[i]) {
        w1 += w[i];
        s1 += w[i] * y[i];
      } else {
        w0 += w[i];
        s0 += w[i] * y[i];
      }
    }
    const double m = total_w > 0.0 ? total_wy / total_w : 0.5;
    double mu1 = w1 > 0.0 ? s1 / w1 : m;
    double mu0 = w0 > 0.0 ? s0 / w0 : m;
    const double wc = std::max(total_w, 1e-12);
    if (response == ConjunctionResponse::Continuous) {
      double sse = 0.0;
      for (size_t i = 0; i < n; ++i) {
        const double d = y[i] - (mask[i] ? mu1 : mu0);
        sse += w[i] * (d * d);
      }
      const double mse = sse / wc;
      if (score_kind == ConjunctionScore::Mse) return mse;
      return wc * 0.5 * (std::log(kTwoPi * std::max(mse, mse_floor)) + 1.0);
    }
    mu1 = std::min(std::max(mu1, 1e-9), 0.999999999);
    mu0 = std::min(std::max(mu0, 1e-9), 0.999999999);
    if (score_kind == ConjunctionScore::Mse) {
      double sse = 0.0;
      for (size_t i = 0; i < n; ++i) {
        const double d = y[i] - (mask[i] ? mu1 : mu0);
        sse += w[i] * (d * d);
      }
      return sse / wc;
    }
    const double log_p[2] = {std::log(mu0), std::log(mu1)};
    const double log_q[2] = {std::log(1.0 - mu0), std::log(1.0 - mu1)};
    double ll = 0.0;
    for (size_t i = 0; i < n; ++i) ll += w[i] * (y[i] * log_p[mask[i]] + (1.0 - y[i]) * log_q[mask[i]]);
    return -ll;
  }

  void keep(const std::vector<uint8_t>& mask, double s) {
    const bool better = s < best - tie;
    const bool tie_shorter = std::abs(s - best) <= tie && stack.size() < best_literals.size();
    if (!(better || tie_shorter)) return;
    best = s;
    best_literals = stack;
    best_mask = mask;
  }

  static bool any_set(const std::vector<uint8_t>& mask) {
    return std::any_of(mask.begin(), mask.end(), [](uint8_t b) { return b != 0; });
  }

  std::vector<uint8_t> literal_mask(const std::vector<uint8_t>& mask, uint64_t j, bool negated) const {
    std::vector<uint8_t> out(mask.size());
    for (size_t i = 0; i < mask.size(); ++i) {
      const uint8_t v = negated ? static_cast<uint8_t>(1 - x[i][j]) : x[i][j];
      out[i] = static_cast<uint8_t>(mask[i] & v);
    }
    return out;
  }

  // Order at feature j: not used, X_j, !X_j; later features vary fastest.
  // Leaving j unused keeps the mask and the stack, so the chain of unused
  // features ends in one scored leaf and the literal subtrees follow from the
  // last feature back to j. A loop over that chain keeps the recursion as deep
  // as the number of literals (a recursion per feature would overflow the
  // stack on wide inputs).
  void run(uint64_t j, const std::vector<uint8_t>& mask) {
    if (allow_empty || !stack.empty()) keep(mask, score(mask));
    if (j >= p || !any_set(mask) || stack.size() >= limit) return;
    for (uint64_t k = p; k-- > j;) {
      for (bool negated : {false, true}) {
        stack.push_back({k, negated});
        run(k + 1, literal_mask(mask, k, negated));
        stack.pop_back();
      }
    }
  }
};

}  // namespace

Result<ConjunctionResponse> parse_conjunction_response(std::string_view s) {
  if (s == "b" || s == "bin" || s == "binary") return ConjunctionResponse::Binary;
  if (s == "c" || s == "cont" || s == "continuous") return ConjunctionResponse::Continuous;
  return err("invalid response: must be 'binary' or 'continuous'");
}

Result<ConjunctionScore> parse_conjunction_score(std::string_view s) {
  if (s == "ll" || s == "nll" || s == "loglik" || s == "negloglik" || s == "loglikelihood" ||
      s == "log_likelihood")
    return ConjunctionScore::LogLik;
  if (s == "mse") return ConjunctionScore::Mse;
  return err("invalid score: must be 'loglik' or 'mse'");
}

Result<ConjunctionFit> fit_best_and_not(std::span<const std::vector<uint8_t>> x, std::span<const double> y,
                                        ConjunctionResponse response, ConjunctionScore score,
                                        uint64_t max_literals, bool allow_empty,
                                        std::optional<std::span<const double>> weights) {
  const size_t n = x.size();
  if (n == 0) return err("x must have at least one row");
  const size_t p = x[0].size();
  if (p == 0) return err("x must have at least one column");
  if (y.size() != n) return err("y length must match number of rows in x");
  for (const auto& row : x) {
    if (row.size() != p) return err("x must be a rectangular matrix");
    for (uint8_t v : row)
      if (v > 1) return err("x must contain only 0/1 values");
  }
  Search s{.x = x, .y = y, .response = response, .score_kind = score};
  int w_exp = 0;
  if (weights) {
    if (weights->size() != n) return err("weights length must match number of rows in x");
    // A NaN or infinite weight would make every score NaN and silently
    // return no fit at all.
    for (double v : *weights) {
      if (!std::isfinite(v)) return err("weights must be finite");
      if (v < 0.0) return err("weights must be non-negative");
    }
    double sum = 0.0;
    for (double v : *weights) sum += v;
    if (!(sum > 0.0)) return err("sum of weights must be > 0");
    w_exp = weight_exponent(*weights);
    s.w.resize(n);
    for (size_t i = 0; i < n; ++i) s.w[i] = std::ldexp((*weights)[i], -w_exp);
  } else {
    s.w.assign(n, 1.0);
  }
  const bool continuous = response == ConjunctionResponse::Continuous;
  if (!continuous) {
    for (double v : y)
      if (!(v == 0.0 || v == 1.0)) return err("binary response must be 0/1");
  } else {
    for (double v : y)
      if (!std::isfinite(v)) return err("y must be finite");
  }
  s.p = p;
  s.limit = (max_literals >= 1 && max_literals <= p) ? max_literals : p;
  s.allow_empty = allow_empty;
  ContinuousTrait trait;
  if (continuous) {
    trait = continuous_trait(y, n);
    s.y = trait.unit;
    // The variance floor and the mean squared errors' ties are 1e-12 of the
    // trait's variance (1e-12 for a trait of unit variance); a constant
    // trait keeps the floor of 1e-12 and ties exactly.
    const double var = trait.unit_variance();
    s.mse_floor = trait.constant ? 1e-12 : 1e-12 * var;
    if (score == ConjunctionScore::Mse) s.tie = kTieTol * var;
  }
  for (size_t i = 0; i < n; ++i) {
    s.total_w += s.w[i];
    s.total_wy += s.w[i] * s.y[i];
  }
  // Log-likelihoods are sums over the weights: their ties are 1e-12 of the
  // mean weight (1e-12 without weights).
  if (score == ConjunctionScore::LogLik) s.tie = kTieTol * (s.total_w / static_cast<double>(n));
  s.best_mask.assign(n, 0);
  s.run(0, std::vector<uint8_t>(n, 1));
  if (s.best_literals.empty() && !allow_empty) return err("no valid conjunction found");

  // The best score in the caller's units: a mean squared error times the
  // trait's scale squared, a log-likelihood shifted by ln(scale) per unit of
  // weight and times the weights' scale.
  double best = s.best;
  const int y_exp = continuous ? std::ilogb(trait.scale) : 0;
  if (score == ConjunctionScore::LogLik) {
    if (continuous) best += std::max(s.total_w, 1e-12) * static_cast<double>(y_exp) * std::numbers::ln2;
    best = std::ldexp(best, w_exp);
  } else if (continuous && best > 0.0) {
    best = std::ldexp(best, 2 * y_exp);
    if (!std::isnormal(best)) {
      Error e = scale_out_of_range_error("y", y_exp, "mean squared errors");
      e.kind = ErrKind::Default;  // every failure of the call is RuntimeError
      return e;
    }
  }
  return ConjunctionFit{std::move(s.best_literals), std::move(s.best_mask), best};
}

std::string conjunction_expression(std::span<const ConjunctionLiteral> literals) {
  if (literals.empty()) return "1";
  std::string out;
  for (size_t k = 0; k < literals.size(); ++k) {
    if (k) out += " & ";
    if (literals[k].negated) out += '!';
    out += fmt::format("X{}", literals[k].index + 1);
  }
  return out;
}

}  // namespace qv
