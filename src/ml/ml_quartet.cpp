/*
 * Scores the three topologies around an internal edge from cached per-site partials and up vectors
 * under the JC model with per-site rates. build_quartet_vectors carries A, B and C through their
 * own branches and copies D from p's up vector. quartet_loglik then sums the site log-likelihoods
 * for one topology with central length t. optimize_quartet_center searches t, and
 * evaluate_nni_quartet compares topologies 1 and 2 against the current topology 0. Each topology
 * uses all four vectors once, so the per-site rescaling cancels in the differences it returns.
 */
#include "ml/ml_quartet.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv {

namespace {

// NaN and -inf give 1e-8, +inf gives 10.
double clamp_t(double t) {
  if (std::isnan(t)) return 1e-8;
  return std::min(std::max(t, 1e-8), 10.0);
}

double transition_e(double t, double r) {
  double x = t * r;
  // Unlike clamp_t, +inf also becomes 1e-8 here. e thus ranges from about 1 down to exp(-40/3).
  if (!std::isfinite(x)) x = 1e-8;
  else x = std::min(std::max(x, 1e-8), 10.0);
  return std::exp(-4.0 * x / 3.0);
}

void normalise(Vec4& v) {
  double m = -std::numeric_limits<double>::infinity();
  // NaN entries never pass the comparison, so they are ignored when taking the maximum.
  for (double x : v)
    if (x > m) m = x;
  // When the largest non-NaN entry is not finite and positive (all zero, negative, or infinite),
  // the vector becomes all ones.
  if (m > 0.0 && m <= std::numeric_limits<double>::max()) {
    for (double& x : v) x /= m;
  } else {
    v = {1.0, 1.0, 1.0, 1.0};
  }
}

Vec4 transition(const float* p, double t, double r) {
  const double e = transition_e(t, r);
  const double v0 = p[0], v1 = p[1], v2 = p[2], v3 = p[3];
  // JC transition: P_ii = e + (1 - e)/4 and P_ij = (1 - e)/4, so out_i = e * v_i + (1 - e)/4 *
  // sum(v).
  const double q = (1.0 - e) / 4.0 * (v0 + v1 + v2 + v3);
  Vec4 out{e * v0 + q, e * v1 + q, e * v2 + q, e * v3 + q};
  normalise(out);
  return out;
}

}  // namespace

QuartetVectors build_quartet_vectors(const MlTree& tree, const JcSiteCache& cache, const std::vector<float>& up,
                                     size_t a, size_t b, size_t s, size_t p) {
  const size_t n = cache.sites.size();
  QuartetVectors q;
  q.a.resize(n);
  q.b.resize(n);
  q.c.resize(n);
  q.d.resize(n);
  const double ta = tree.nodes[a].blen, tb = tree.nodes[b].blen, ts = tree.nodes[s].blen;
  for (size_t k = 0; k < n; ++k) {
    const double r = quartet_rate(cache.rates, k);
    q.a[k] = transition(cache.partial(a, k), ta, r);
    q.b[k] = transition(cache.partial(b, k), tb, r);
    q.c[k] = transition(cache.partial(s, k), ts, r);
    // `up` is node-major with four floats per site, indexed by the cache's site count n.
    const float* u = up.data() + (p * n + k) * 4;
    q.d[k] = {u[0], u[1], u[2], u[3]};
    normalise(q.d[k]);
  }
  return q;
}

namespace {

// The site likelihood for the transition factor e of its branch and rate.
double site_likelihood_e(const Vec4& x, const Vec4& y, const Vec4& z, const Vec4& w, double e) {
  double R[4];
  // z and w sit on the far side of the central edge and combine first; the 0.25 factor is the
  // uniform base frequency.
  for (int i = 0; i < 4; ++i) R[i] = z[i] * w[i];
  const double S = R[0] + R[1] + R[2] + R[3];
  const double q = (1.0 - e) / 4.0 * S;
  double sum = 0.0;
  for (int i = 0; i < 4; ++i) sum += 0.25 * x[i] * y[i] * (e * R[i] + q);
  return sum;
}

}  // namespace

double quartet_site_likelihood(const Vec4& x, const Vec4& y, const Vec4& z, const Vec4& w, double t, double r) {
  return site_likelihood_e(x, y, z, w, transition_e(t, r));
}

void quartet_topology(const QuartetVectors& q, int topo, size_t k, const Vec4*& x, const Vec4*& y,
                      const Vec4*& z, const Vec4*& w) {
  switch (topo) {
    case 0: x = &q.a[k]; y = &q.b[k]; z = &q.c[k]; w = &q.d[k]; break;
    case 1: x = &q.a[k]; y = &q.c[k]; z = &q.b[k]; w = &q.d[k]; break;
    default: x = &q.a[k]; y = &q.d[k]; z = &q.b[k]; w = &q.c[k]; break;
  }
}

double quartet_loglik(const QuartetVectors& q, int topo, double t, double eps, const std::vector<double>& rates) {
  double sum = 0.0;
  // Sites of one rate category share their factor: it is recomputed only
  // when the rate changes.
  double last_rate = std::numeric_limits<double>::quiet_NaN(), e = 0.0;
  for (size_t k = 0; k < q.a.size(); ++k) {
    const Vec4 *x, *y, *z, *w;
    quartet_topology(q, topo, k, x, y, z, w);
    const double r = quartet_rate(rates, k);
    // The NaN seed makes the first site always compute e.
    if (!(r == last_rate)) {
      e = transition_e(t, r);
      last_rate = r;
    }
    const double L = site_likelihood_e(*x, *y, *z, *w, e);
    // The eps floor keeps the log finite when a site likelihood is zero.
    sum += std::log(std::isnan(L) ? eps : std::max(L, eps));
  }
  return sum;
}

double optimize_quartet_center(const QuartetVectors& q, int topo, double t0, double eps,
                               const std::vector<double>& rates) {
  // A non-finite start falls back to 0.001.
  const double t = std::isfinite(t0) ? clamp_t(t0) : 0.001;
  double best = -std::numeric_limits<double>::infinity();
  double best_t = t;
  auto consider = [&](double cand) {
    const double c = clamp_t(cand);
    const double v = quartet_loglik(q, topo, c, eps, rates);
    if (v > best) {
      best = v;
      best_t = c;
    }
  };
  // The fixed lengths 1e-6, 1e-4 and 0.01 catch very short centres; t - 0.05 may go negative and
  // is clamped to 1e-8. With strict >, ties keep the earlier candidate.
  for (double c : {0.25 * t, 0.5 * t, 0.75 * t, t, 1.25 * t, 1.5 * t, 2.0 * t, t + 0.01, t + 0.05, t - 0.01,
                   t - 0.05, 1e-6, 1e-4, 0.01})
    consider(c);
  double step = std::max(0.35 * best_t, 0.01);
  for (int pass = 0; pass < 2; ++pass, step /= 2.0) {
    const double h = step / 2.0;
    // best_t can move during a pass, so later offsets are taken around the updated centre.
    // Example: best 0.1 gives offsets ±0.035 and ±0.0175, then ±0.0175 and ±0.00875.
    for (double off : {-step, -h, 0.0, h, step}) consider(best_t + off);
  }
  return best_t;
}

std::optional<std::pair<size_t, double>> evaluate_nni_quartet(const MlTree& tree, const JcSiteCache& cache,
                                                              const std::vector<float>& up,
                                                              const NniCandidate& cand, double eps, bool opt_t) {
  if (cache.sites.empty()) return std::nullopt;
  const QuartetVectors q = build_quartet_vectors(tree, cache, up, cand.c_left, cand.c_right, cand.s, cand.p);
  const double blen = tree.nodes[cand.c].blen;
  double t[3] = {blen, blen, blen};
  // With fewer than 16 sites, all three topologies are scored at c's current length.
  if (opt_t && cache.sites.size() >= 16)
    for (int j = 0; j < 3; ++j) t[j] = optimize_quartet_center(q, j, blen, eps, cache.rates);
  double L[3];
  for (int j = 0; j < 3; ++j) L[j] = quartet_loglik(q, j, t[j], eps, cache.rates);
  for (double x : L)
    if (!std::isfinite(x)) return std::nullopt;
  // The current topology wins ties.
  if (L[1] <= L[0] && L[2] <= L[0]) return std::nullopt;
  // Topology 1 puts A and C under c, which means swapping b (c_right) with s. Equal gains in 1 and
  // 2 choose topology 1.
  if (L[1] > L[0] && L[2] <= L[1]) return std::make_pair(cand.c_right, L[1] - L[0]);
  // Topology 2 leaves B and C under c, so a (c_left) is the one exchanged with s.
  return std::make_pair(cand.c_left, L[2] - L[0]);
}

}  // namespace qv
