// SH-like local supports: per-edge quartet comparisons on a column sample,
// resampled with shared replicate draws (adaptive replicate counts,
// winsorised site differences, second pass on uncertain edges).
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "stats/parallel.h"

#include "ml/ml_quartet.h"
#include "ml/ml_support.h"
#include "ml/tree_rng.h"
#include "ml/tree_settings.h"

namespace qv {

namespace {

// Clamp to [a, b]; NaN stays NaN.
double clamp_nan(double x, double a, double b) {
  // Plain comparisons are false for NaN, so a NaN input passes both tests and is returned as is.
  if (x < a) return a;
  if (x > b) return b;
  return x;
}

// Nearest integer (halves away from zero) as unsigned: 0 below zero (and for
// NaN), 2^64 - 1 above.
uint64_t round_to_u64(double x) {
  // One negated test covers zero, negatives and NaN together.
  if (!(x > 0.0)) return 0;
  const double r = std::round(x);
  // The literal rounds to 2^64 as a double, so any r that reaches it would overflow the cast; it
  // saturates instead.
  if (r >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(r);
}

// Maps a double's bits to an integer whose signed order follows numeric order. For negatives the
// shift makes a mask of every bit but the sign, which reverses their magnitude order; positives
// are unchanged. Example: -0.0 maps to -1, just below +0.0 at 0. NaNs get keys too, so nth_element
// below has a strict weak order even when NaNs are present.
int64_t order_key(double x) {
  auto bits = std::bit_cast<int64_t>(x);
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

// Mean of the absolute average site differences against the two alternative topologies. An empty
// d1 divides by 1 and gives 0.
double edge_margin(const std::vector<double>& d1, const std::vector<double>& d2) {
  const double np = static_cast<double>(std::max<size_t>(d1.size(), 1));
  double s1 = 0.0, s2 = 0.0;
  for (double x : d1) s1 += x;
  for (double x : d2) s2 += x;
  return 0.5 * (std::fabs(s1 / np) + std::fabs(s2 / np));
}

}  // namespace

// Per sampled column: Gini-Simpson diversity of the A/C/G/T counts, times the fraction of taxa
// carrying one of those bases (floored at 0.05), times 1.25 when at least two states occur twice
// or more. Example: 10 taxa with 5 A and 5 G give diversity 0.5, coverage 1 and factor 1.25, so
// the weight is 0.625.
std::vector<double> shlike_site_weights(const AlnView& aln, const std::vector<uint64_t>& sample) {
  // Columns with fewer than two counted bases, and every column when there are no taxa, keep this
  // tiny positive weight so they stay drawable.
  std::vector<double> w(sample.size(), 1e-8);
  if (aln.n_taxa == 0) return w;
  for (size_t i = 0; i < sample.size(); ++i) {
    uint64_t cnt[4] = {0, 0, 0, 0};
    for (size_t t = 0; t < aln.n_taxa; ++t) {
      switch (aln.at(t, sample[i])) {
        case 'A': case 'a': ++cnt[0]; break;
        case 'C': case 'c': ++cnt[1]; break;
        case 'G': case 'g': ++cnt[2]; break;
        case 'T': case 't': case 'U': case 'u': ++cnt[3]; break;
        default: break;
      }
    }
    const uint64_t h = cnt[0] + cnt[1] + cnt[2] + cnt[3];
    if (h < 2) continue;
    const double hd = static_cast<double>(h);
    double sq = 0.0;
    int twice = 0;
    for (uint64_t c : cnt) {
      const double f = static_cast<double>(c) / hd;
      sq += f * f;
      if (c >= 2) ++twice;
    }
    const double diversity = 1.0 - sq;
    const double coverage = hd / static_cast<double>(std::max<size_t>(aln.n_taxa, 1));
    const double f = twice >= 2 ? 1.25 : 1.0;
    w[i] = std::max(std::max(diversity, 0.0) * std::max(coverage, 0.05) * f, 1e-8);
  }
  return w;
}

// Raises each weight to `power` (clamped to [0.1, 2], or 1 when not finite), then mixes each
// weight toward the mean by `mix` in [0, 1]. The mix keeps the mean. Example: {0.01, 1} with power
// 1 and mix 0.15 has mean 0.505 and becomes {0.08425, 0.92575}.
void shape_site_weights(std::vector<double>& w, double power, double mix) {
  const double p = std::isfinite(power) ? clamp_nan(power, 0.1, 2.0) : 1.0;
  // The 1e-12 floor keeps pow away from zero inputs, which would otherwise stay zero for every
  // positive exponent.
  for (double& x : w) x = std::pow(x >= 1e-12 ? x : 1e-12, p);
  if (!std::isfinite(mix) || w.empty()) return;
  const double m = std::min(std::max(mix, 0.0), 1.0);
  if (!(m > 0.0)) return;
  double sum = 0.0;
  for (double x : w) sum += x;
  const double mean = sum / static_cast<double>(w.size());
  const double floor_mean = std::max(mean, 1e-12);
  for (double& x : w) x = x * (1.0 - m) + m * floor_mean;
}

// Replicate r owns out[r * draw, (r + 1) * draw). A given seed always yields the same draws.
std::vector<uint32_t> uniform_site_draws(size_t n, uint64_t reps, uint64_t draw, uint64_t seed) {
  auto rng = TreeRng::from_seed(seed);
  std::vector<uint32_t> out(reps * draw);
  for (auto& x : out) x = static_cast<uint32_t>(rng.uniform_below(n));
  return out;
}

// Clamps values below the lo-quantile and above the hi-quantile to those quantiles. Fewer than 8
// values are left alone. lo is clamped to [0, 0.49] and hi to [0.51, 1]; a non-finite bound
// disables its side.
void winsorize_deltas(std::vector<double>& values, double lo, double hi) {
  const size_t n = values.size();
  if (n < 8) return;
  const double lo2 = std::isfinite(lo) ? std::min(std::max(lo, 0.0), 0.49) : 0.0;
  const double hi2 = std::isfinite(hi) ? std::min(std::max(hi, 0.51), 1.0) : 1.0;
  if (lo2 <= 0.0 && hi2 >= 1.0) return;
  const double nm1 = static_cast<double>(n - 1);
  // Ranks use n - 1 steps. Example: n = 101 with lo 0.01 and hi 0.99 gives k_lo = 1 and k_hi = 99,
  // so only the single smallest and largest values move.
  const size_t k_lo = std::min(n - 1, static_cast<size_t>(std::floor(lo2 * nm1)));
  const size_t k_hi = std::min(n - 1, static_cast<size_t>(std::ceil(hi2 * nm1)));
  std::vector<double> copy = values;
  auto less = [](double a, double b) { return order_key(a) < order_key(b); };
  const size_t a = std::min(k_lo, k_hi), b = std::max(k_lo, k_hi);
  // Both selections run on a copy so `values` keeps its site order, which the replicate draws
  // index into.
  std::nth_element(copy.begin(), copy.begin() + static_cast<ptrdiff_t>(a), copy.end(), less);
  const double v_lo = copy[a];
  std::nth_element(copy.begin(), copy.begin() + static_cast<ptrdiff_t>(b), copy.end(), less);
  const double v_hi = copy[b];
  for (double& x : values) {
    if (x < v_lo) x = v_lo;
    else if (x > v_hi) x = v_hi;
  }
}

// Replicate r reads draw_sites column indices from draws at r * draw_sites. So draws needs at
// least end * draw_sites entries, each below the size of l0/d1/d2. Results accumulate onto
// `count`, so a later range can continue a pilot run.
uint64_t count_supporting_replicates(bool fasttree, size_t draw_sites, const std::vector<uint32_t>& draws,
                                     const std::vector<double>& l0, const std::vector<double>& d1,
                                     const std::vector<double>& d2, uint64_t first, uint64_t end, uint64_t count) {
  // By default, a replicate supports the edge when its resampled log-likelihood sums favour the
  // current topology over both alternatives, ties included.
  if (!fasttree) {
    for (uint64_t r = first; r < end; ++r) {
      const uint32_t* idx = draws.data() + r * draw_sites;
      double s1 = 0.0, s2 = 0.0;
      for (size_t i = 0; i < draw_sites; ++i) {
        s1 += d1[idx[i]];
        s2 += d2[idx[i]];
      }
      if (s1 >= 0.0 && s2 >= 0.0) ++count;
    }
    return count;
  }
  // The other formula first takes the full-sample totals of the three topologies; T1 and T2 are
  // the alternatives' totals, rebuilt as l0 - d.
  double T0 = 0.0, T1 = 0.0, T2 = 0.0;
  for (size_t k = 0; k < l0.size(); ++k) {
    T0 += l0[k];
    T1 += l0[k] - d1[k];
    T2 += l0[k] - d2[k];
  }
  const double a = T0 - T1, b = T0 - T2;
  // D is the smaller of the two observed advantages of the current topology. When the first is
  // NaN, the second is used.
  const double D = std::isnan(a) ? b : (b < a ? b : a);
  for (uint64_t r = first; r < end; ++r) {
    const uint32_t* idx = draws.data() + r * draw_sites;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0;
    for (size_t i = 0; i < draw_sites; ++i) {
      const size_t k = idx[i];
      s0 += l0[k];
      s1 += l0[k] - d1[k];
      s2 += l0[k] - d2[k];
    }
    // Each replicate's sums are centred on the full totals. The replicate counts when the observed
    // advantage exceeds the centred gap between the best and second-best topology.
    const double z0 = s0 - T0, z1 = s1 - T1, z2 = s2 - T2;
    double gap;
    if (z0 >= z1 && z0 >= z2) gap = z0 - std::max(z1, z2);
    else if (z1 >= z2) gap = z1 - std::max(z0, z2);
    else gap = z2 - std::max(z0, z1);
    if (D > gap) ++count;
  }
  return count;
}

// Tests the internal edge above node c. Its quartet is c's two children, c's sibling s and the
// outside of parent p. The three topologies yield per-site log-likelihoods, whose differences are
// resampled with the shared draws.
Result<std::pair<size_t, double>> shlike_edge_support(const ShLikeEdgeParams& prm, size_t c) {
  const MlTree& tree = *prm.tree;
  const MlNode& nc = tree.nodes[c];
  if (!nc.parent) return err("SH-like support target missing parent");
  if (!nc.internal()) return err("SH-like support target must be internal");
  const size_t p = *nc.parent;
  const MlNode& np = tree.nodes[p];
  if (!np.internal()) return err("SH-like support parent must be internal");
  size_t s;
  if (*np.left == c) s = *np.right;
  else if (*np.right == c) s = *np.left;
  else return err("SH-like support found inconsistent parent-child linkage");

  const JcSiteCache& cache = *prm.cache;
  // Topology 0 is the one in the tree, so d1 and d2 measure its per-site advantage over the two
  // rearrangements.
  const QuartetVectors q = build_quartet_vectors(tree, cache, *prm.up, *nc.left, *nc.right, s, p);
  const size_t n = cache.sites.size();
  // All three topologies use c's branch length, unless per-topology optimisation is enabled and
  // there are at least 16 sites.
  double t[3] = {nc.blen, nc.blen, nc.blen};
  if (prm.opt_t && n >= 16)
    for (int j = 0; j < 3; ++j) t[j] = optimize_quartet_center(q, j, nc.blen, prm.eps, cache.rates);
  std::vector<double> l0(n), d1(n), d2(n);
  for (size_t k = 0; k < n; ++k) {
    const double r = quartet_rate(cache.rates, k);
    double lg[3];
    for (int j = 0; j < 3; ++j) {
      const Vec4 *x, *y, *z, *w;
      quartet_topology(q, j, k, x, y, z, w);
      const double L = quartet_site_likelihood(*x, *y, *z, *w, t[j], r);
      // A likelihood below eps, or a NaN one, becomes eps, so every logarithm is finite.
      lg[j] = std::log(std::isnan(L) ? prm.eps : std::max(L, prm.eps));
    }
    l0[k] = lg[0];
    d1[k] = lg[0] - lg[1];
    d2[k] = lg[0] - lg[2];
  }

  // Trimming touches only d1 and d2; l0 stays raw, and the fasttree formula rebuilds its
  // alternatives from the trimmed differences.
  if (prm.winsor) {
    const double m = edge_margin(d1, d2);
    if (prm.winsor_continuous) {
      // In continuous mode the trimming strength falls linearly from 1 at winsor_margin_lo to 0 at
      // winsor_margin_hi, shaped by gamma. Example with the defaults: margin 0.0275 gives x = 0.5
      // and quantiles 0.005 and 0.995. A strength of 0 yields 0 and 1, which are skipped.
      const double x = clamp_nan((prm.winsor_margin_hi - m) / (prm.winsor_margin_hi - prm.winsor_margin_lo), 0.0, 1.0);
      const double qv = std::pow(x, prm.winsor_gamma);
      const double lo = clamp_nan(prm.winsor_low * qv, 0.0, 0.49);
      const double hi = clamp_nan(1.0 - (1.0 - prm.winsor_high) * qv, 0.51, 1.0);
      if (!(lo <= 1e-12 && hi >= 0.999999999999)) {
        winsorize_deltas(d1, lo, hi);
        winsorize_deltas(d2, lo, hi);
      }
    } else if (!(prm.winsor_lowconf_only && m > prm.winsor_margin_max)) {
      winsorize_deltas(d1, prm.winsor_low, prm.winsor_high);
      winsorize_deltas(d2, prm.winsor_low, prm.winsor_high);
    }
  }

  const auto& draws = *prm.draws;
  // The non-adaptive run uses niter replicates; niter 0 yields support 0.
  if (!prm.adaptive) {
    const uint64_t count =
        count_supporting_replicates(prm.fasttree_formula, prm.draw_sites, draws, l0, d1, d2, 0, prm.niter, 0);
    return std::make_pair(c, prm.niter == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(prm.niter));
  }
  // Adaptive: the pilot replicates come first. Their fraction and the post-trim margin set how
  // many replicates the edge finally gets.
  uint64_t count =
      count_supporting_replicates(prm.fasttree_formula, prm.draw_sites, draws, l0, d1, d2, 0, prm.pilot, 0);
  const double f = static_cast<double>(count) / static_cast<double>(prm.pilot);
  // u is 1 when the pilot splits evenly and 0 when it is unanimous. k is 1 at zero margin and
  // falls as the margin grows.
  const double u = clamp_nan(4.0 * f * (1.0 - f), 0.0, 1.0);
  const double m2 = edge_margin(d1, d2);
  const double k = clamp_nan(1.0 / (m2 * prm.margin_k + 1.0), 0.0, 1.0);
  const double w = clamp_nan(prm.blend * u + (1.0 - prm.blend) * k, 0.0, 1.0);
  // Example: niter 100, pilot 16, f 0.5 and margin 0 give w = 1 and N = round(100 * 1.35) = 135.
  // The floor is 25 and the cap 135, so R = 135. Replicates 16..134 are then added to the pilot
  // count.
  const uint64_t N =
      round_to_u64(static_cast<double>(prm.niter) * (prm.min_mult + (prm.max_mult - prm.min_mult) * w));
  uint64_t R = std::max({N, std::min(prm.min_reps, prm.max_reps), prm.pilot});
  // max_reps is never below pilot, so R stays at least the pilot count and within the replicates
  // that draws holds.
  R = std::min(R, prm.max_reps);
  if (R > prm.pilot)
    count = count_supporting_replicates(prm.fasttree_formula, prm.draw_sites, draws, l0, d1, d2, prm.pilot, R,
                                        count);
  return std::make_pair(c, R == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(R));
}

Result<std::vector<std::pair<size_t, double>>> shlike_edge_supports(
    const MlTree& tree, const JcSiteCache& cache, const std::vector<float>& up, const std::vector<size_t>& edges,
    double eps, uint64_t niter, size_t draw_sites, uint64_t seed, const std::vector<double>* weights, bool opt_t,
    tbb::task_arena* pool) {
  ShLikeEdgeParams prm;
  prm.tree = &tree;
  prm.cache = &cache;
  prm.up = &up;
  prm.node_count = cache.node_count;
  prm.eps = eps;
  prm.opt_t = opt_t;
  prm.draw_sites = draw_sites;
  prm.niter = niter;
  // Adaptive counts need niter of at least 32. The pilot is then at least 8, so the pilot fraction
  // never divides by zero.
  prm.adaptive = env_bool_or("QORVEL_ML_SHLIKE_ADAPTIVE", true) && niter >= 32;
  prm.min_mult = clamp_nan(env_f64_or("QORVEL_ML_SHLIKE_ADAPTIVE_MIN_MULT", 0.5), 0.05, 1.0);
  prm.max_mult = clamp_nan(env_f64_or("QORVEL_ML_SHLIKE_ADAPTIVE_MAX_MULT", 1.35), 1.0, 4.0);
  const uint64_t pilot_set = env_usize_or("QORVEL_ML_SHLIKE_ADAPTIVE_PILOT", std::max<uint64_t>(12, niter / 6));
  prm.min_reps = env_usize_or("QORVEL_ML_SHLIKE_ADAPTIVE_MIN_REPS", std::max<uint64_t>(8, niter / 4));
  const double mk = env_f64_or("QORVEL_ML_SHLIKE_ADAPTIVE_MARGIN_K", 8.0);
  prm.margin_k = std::isnan(mk) || mk < 0.0 ? 0.0 : mk;
  prm.blend = clamp_nan(env_f64_or("QORVEL_ML_SHLIKE_ADAPTIVE_BLEND", 0.65), 0.0, 1.0);
  prm.winsor = env_bool_or("QORVEL_ML_SHLIKE_WINSOR", true);
  prm.winsor_continuous = env_bool_or("QORVEL_ML_SHLIKE_WINSOR_CONTINUOUS", false);
  prm.winsor_lowconf_only = env_bool_or("QORVEL_ML_SHLIKE_WINSOR_LOWCONF_ONLY", false);
  prm.winsor_low = env_f64_or("QORVEL_ML_SHLIKE_WINSOR_LOW", 0.01);
  prm.winsor_high = env_f64_or("QORVEL_ML_SHLIKE_WINSOR_HIGH", 0.99);
  const double mlo = env_f64_or("QORVEL_ML_SHLIKE_WINSOR_MARGIN_LO", 0.005);
  prm.winsor_margin_lo = std::isnan(mlo) || mlo < 0.0 ? 0.0 : mlo;
  const double mhi = env_f64_or("QORVEL_ML_SHLIKE_WINSOR_MARGIN_HI", 0.05);
  prm.winsor_margin_hi =
      std::isnan(mhi) ? prm.winsor_margin_lo + 1e-12 : std::max(mhi, prm.winsor_margin_lo + 1e-12);
  prm.winsor_gamma = clamp_nan(env_f64_or("QORVEL_ML_SHLIKE_WINSOR_GAMMA", 1.0), 0.25, 4.0);
  const double mmax = env_f64_or("QORVEL_ML_SHLIKE_WINSOR_MARGIN_MAX", 0.005);
  prm.winsor_margin_max = std::isnan(mmax) || mmax < 0.0 ? 0.0 : mmax;
  prm.fasttree_formula = env_bool_or("QORVEL_ML_SHLIKE_FASTTREE_FORMULA", false);

  prm.pilot = prm.adaptive ? std::min(niter, std::max<uint64_t>(pilot_set, 8)) : niter;
  // The draws are sized for max_reps, the largest R any edge can choose. Every edge sees the same
  // columns for replicate r.
  prm.max_reps = prm.adaptive ? std::max(round_to_u64(static_cast<double>(niter) * prm.max_mult), prm.pilot) : niter;

  const size_t n = cache.sites.size();
  std::vector<uint32_t> draws;
  // The size is checked before any draw buffer is allocated, on both the weighted and the uniform
  // path.
  if (!can_allocate(prm.max_reps, draw_sites, sizeof(uint32_t)))
    return err(ErrKind::Memory, "cannot allocate the SH-like replicate draws");
  bool weighted = false;
  // Weighted draws invert the cumulative weight. Non-positive or non-finite weights add nothing,
  // so upper_bound steps past those columns. The draws fall back to uniform when weights are
  // absent, their size differs from the sites, or their total is not positive and finite.
  if (weights && weights->size() == n && n > 0) {
    std::vector<double> cum(n);
    double acc = 0.0;
    for (size_t k = 0; k < n; ++k) {
      const double w = (*weights)[k];
      acc += (w > 0.0 && std::isfinite(w)) ? w : 0.0;
      cum[k] = acc;
    }
    const double total = cum[n - 1];
    if (total > 0.0 && std::isfinite(total)) {
      weighted = true;
      auto rng = TreeRng::from_seed(seed);
      draws.resize(prm.max_reps * draw_sites);
      for (auto& x : draws) {
        const double u = rng.uniform_real_below(total);
        const size_t idx = static_cast<size_t>(std::upper_bound(cum.begin(), cum.end(), u) - cum.begin());
        // This clamp keeps the index valid should u reach the total.
        x = static_cast<uint32_t>(std::min(idx, n - 1));
      }
    }
  }
  if (!weighted) draws = uniform_site_draws(n, prm.max_reps, draw_sites, seed);
  prm.draws = &draws;

  std::vector<std::pair<size_t, double>> out;
  out.reserve(edges.size());
  // Serially, the first failing edge ends the call.
  if (!pool) {
    for (size_t c : edges) {
      auto r = shlike_edge_support(prm, c);
      if (!r) return r.take_error();
      out.push_back(*r);
    }
    return out;
  }
  // In parallel, results land in per-edge slots. Output follows edge order, and the first error in
  // edge order is returned, the same as the serial path.
  std::vector<std::optional<Result<std::pair<size_t, double>>>> res(edges.size());
  run_in_arena(*pool, [&] {
    pool_for(size_t{0}, edges.size(), [&](size_t i) { res[i].emplace(shlike_edge_support(prm, edges[i])); });
  });
  for (auto& r : res) {
    if (!*r) return r->take_error();
    out.push_back(r->value());
  }
  return out;
}

// The first pass covers every internal non-root edge on a column sample. A recheck then reruns
// edges with middling support on a fresh sample and averages the two passes by their replicate
// counts.
Result<SupportVec> shlike_supports(const MlTree& tree, const AlnView& aln, tbb::task_arena* pool, uint64_t niter) {
  const size_t n_sites = aln.n_sites;
  if (n_sites == 0) return err("cannot compute SH-like support on empty alignment");
  const size_t nn = tree.nodes.size();
  if (nn == 0) return SupportVec{};
  // The cache budget is cache_mb MiB (at least 16) at 72 bytes per node and site, with a floor of
  // 64 sites. Example: 112 MiB and 1000 nodes give 1631 sites. The 128-bit arithmetic keeps the
  // shift and product from overflowing.
  const uint64_t cache_mb = std::max<uint64_t>(env_usize_or("QORVEL_ML_SHLIKE_CACHE_MB", 112), 16);
  const unsigned __int128 bytes = static_cast<unsigned __int128>(cache_mb) << 20;
  const unsigned __int128 per = static_cast<unsigned __int128>(72) * nn;
  const unsigned __int128 b128 = bytes / per;
  uint64_t budget = b128 > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(b128);
  budget = std::max<uint64_t>(budget, 64);
  // Without an override, the sample is the column count clamped to [256, 2048], then capped by the
  // budget and by the column count.
  const uint64_t def_sites = std::min<uint64_t>(std::max<uint64_t>(n_sites, 256), 2048);
  const uint64_t cache_sites = std::min<uint64_t>(
      {budget, std::max<uint64_t>(env_usize_or("QORVEL_ML_SHLIKE_CACHE_SITES", def_sites), 64), n_sites});
  const size_t draw_sites =
      std::min<uint64_t>(std::max<uint64_t>(env_usize_or("QORVEL_ML_SHLIKE_DRAW_SITES", cache_sites), 1), cache_sites);
  const double eps_set = env_f64_or("QORVEL_ML_SHLIKE_EPS", 1e-300);
  const uint64_t seed = ml_bootstrap_seed();
  const bool weighted = env_bool_or("QORVEL_ML_SHLIKE_WEIGHTED", true);
  const bool opt_t = env_bool_or("QORVEL_ML_SHLIKE_OPT_T", false);
  const double power = env_f64_or("QORVEL_ML_SHLIKE_WEIGHT_POWER", 0.8);
  const double mix = env_f64_or("QORVEL_ML_SHLIKE_WEIGHT_UNIFORM_MIX", 0.15);
  const bool recheck = env_bool_or("QORVEL_ML_SHLIKE_RECHECK", true);
  const double low_set = env_f64_or("QORVEL_ML_SHLIKE_RECHECK_LOW", 0.2);
  const double high_set = env_f64_or("QORVEL_ML_SHLIKE_RECHECK_HIGH", 0.95);
  const uint64_t recheck_niter = env_usize_or("QORVEL_ML_SHLIKE_RECHECK_NITER", std::max<uint64_t>(1, niter / 2));

  std::vector<uint64_t> sample = sample_columns(n_sites, cache_sites, seed ^ 0x9E3779B97F4A7C15ULL);
  SupportVec sup(nn);
  std::vector<double> weights;
  auto cache = build_jc_site_cache(tree, aln, sample, pool);
  if (!cache) return cache.take_error();
  // A non-finite tree likelihood returns every support empty.
  if (!std::isfinite(cache->loglik)) return sup;
  auto up = ml_up_vectors(tree, *cache, pool);
  if (!up) return up.take_error();
  if (weighted) {
    weights = shlike_site_weights(aln, sample);
    shape_site_weights(weights, power, mix);
  }
  std::vector<size_t> edges;
  // Only internal nodes with a parent carry a testable edge; the root and the leaves are skipped.
  for (size_t v = 0; v < nn; ++v)
    if (tree.nodes[v].parent && tree.nodes[v].internal()) edges.push_back(v);
  const double eps = eps_set >= 1e-300 ? eps_set : 1e-300;
  auto res = shlike_edge_supports(tree, *cache, *up, edges, eps, niter, draw_sites, seed,
                                  weighted ? &weights : nullptr, opt_t, pool);
  if (!res) return res.take_error();
  for (auto [v, s] : *res) sup[v] = s;

  // The recheck needs niter of at least 50. It covers only supports within [low, high], where high
  // is held at or above low.
  if (!recheck || niter < 50) return sup;
  const double low = clamp_nan(low_set, 0.0, 1.0);
  const double high = clamp_nan(high_set, low, 1.0);
  std::vector<size_t> band;
  for (size_t v : edges)
    if (sup[v] && low <= *sup[v] && *sup[v] <= high) band.push_back(v);
  if (band.empty()) return sup;
  // The first pass's weights, up vectors and cache are released before the second cache is built,
  // so only one pass's cache is alive at once.
  weights.clear();
  up->clear();
  up->shrink_to_fit();
  *cache = JcSiteCache{};
  const uint64_t R = recheck_niter;
  if (R == 0) return sup;
  // Both the second draws and the second column sample use a seed distinct from the first pass.
  const uint64_t seed2 = seed + 0xD1B54A32D192ED03ULL;
  std::vector<uint64_t> sample2 = sample_columns(n_sites, cache_sites, seed2 ^ 0xA5A5A5A5A5A5A5A5ULL);
  const size_t draw2 = std::min<size_t>(draw_sites, sample2.size());
  auto cache2 = build_jc_site_cache(tree, aln, sample2, pool);
  if (!cache2) return cache2.take_error();
  if (!std::isfinite(cache2->loglik)) return sup;
  auto up2 = ml_up_vectors(tree, *cache2, pool);
  if (!up2) return up2.take_error();
  std::vector<double> weights2;
  if (weighted) {
    weights2 = shlike_site_weights(aln, sample2);
    shape_site_weights(weights2, power, mix);
  }
  auto res2 = shlike_edge_supports(tree, *cache2, *up2, band, eps, R, draw2, seed2,
                                   weighted ? &weights2 : nullptr, opt_t, pool);
  if (!res2) return res2.take_error();
  // Each pass is weighted by its nominal replicate count. Example: 0.6 over niter 100 and 0.3 over
  // R 50 combine to (15 + 60) / 150 = 0.5.
  const double rd = static_cast<double>(R), nd = static_cast<double>(niter);
  for (auto [v, s2] : *res2) {
    if (sup[v]) sup[v] = (s2 * rd + *sup[v] * nd) / (rd + nd);
    else sup[v] = s2;
  }
  return sup;
}

}  // namespace qv
