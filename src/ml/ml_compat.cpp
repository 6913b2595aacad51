/*
 * Runs a compatibility-mode tree search that changes an ML tree in place. The settings come from
 * an ordered table of environment variables. An optional minimum-evolution NNI stage runs first,
 * then a likelihood-gated NNI stage, then an optional SPR-chain stage. Each scoring pass samples
 * columns, builds a site cache and up vectors, picks a budget of NNI edges, scores them (in
 * parallel when there are many), and applies a node-disjoint batch of the highest-gain moves.
 * Optional rate categories start from column mismatch fractions and are reassigned from
 * per-category site likelihoods. Their site_rate vector is then used by every cache and
 * likelihood. The NNI and SPR rounds keep a copy of the tree so that a round whose full
 * log-likelihood drops can be rolled back.
 */
#include "ml/ml_compat.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include <tbb/blocked_range.h>
#include "stats/parallel.h"

#include "ml/bound_heap.h"
#include "ml/ml_quartet.h"
#include "ml/tree_rng.h"
#include "ml/tree_settings.h"

namespace qv {

namespace {

// This is just under 3/4, the point where 1 - 4p/3 reaches 0. Capping p here keeps the JC69 log
// argument positive.
constexpr double kCapP = 0.749999999999;

double at_least(double x, double lo) { return x >= lo ? x : lo; }
// NaN gives the lower bound.
double clamp_f64(double x, double lo, double hi) { return x >= lo ? std::min(x, hi) : lo; }

// min(n_cols, max(32, value)): the size of a column sample.
uint64_t sample_size(uint64_t value, uint64_t n_cols) { return std::min(n_cols, std::max<uint64_t>(32, value)); }

// ceil(log2 n) for n >= 2.
uint64_t ceil_log2(uint64_t n) { return static_cast<uint64_t>(std::bit_width(n - 1)); }

// Runs f(i) for i in [0, n) on `pool`, or the process-wide pool; each call
// writes only its own slot.
template <class F>
void parallel_items(tbb::task_arena* pool, size_t n, F&& f) {
  // f receives whole sub-ranges [begin, end) rather than single indices, so a caller can set up
  // scratch once per chunk.
  auto run = [&] {
    pool_for(tbb::blocked_range<size_t>(0, n),
             [&](const tbb::blocked_range<size_t>& r) { f(r.begin(), r.end()); });
  };
  if (pool) run_in_arena(*pool, run);
  else run_in_global_pool(run);
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings: one row per variable, read in this order. `fill` writes the
// default (which may depend on the sizes and on rows above), the variable
// read over it gives the value, and `effective` applies the clamp. Rows marked
// CatOnly are read only when categories are on.

namespace {

// The sizes handed to every fill and effective function.
struct CompatDims {
  uint64_t n_taxa = 0;
  uint64_t n_cols = 0;
};

enum class SettingKind { Switch, Unsigned, F64, Text };
enum class ReadWhen { Always, CatOnly };

// At most one of b, u and f points at the row's member. The Text row and the seed row have none,
// so their fill does the whole read and the generic read is skipped.
struct CompatRow {
  const char* name;
  SettingKind kind;
  ReadWhen when;
  bool CompatSettings::*b;
  uint64_t CompatSettings::*u;
  double CompatSettings::*f;
  void (*fill)(CompatSettings&, const CompatDims&);
  void (*effective)(CompatSettings&, const CompatDims&);
};

using S = CompatSettings;
using D = CompatDims;

// Switch rows never have a clamp. Unsigned rows have none unless one is given.
constexpr CompatRow sw(const char* name, bool S::*m, void (*fill)(S&, const D&)) {
  return {name, SettingKind::Switch, ReadWhen::Always, m, nullptr, nullptr, fill, nullptr};
}
constexpr CompatRow un(const char* name, uint64_t S::*m, void (*fill)(S&, const D&),
                       void (*eff)(S&, const D&) = nullptr) {
  return {name, SettingKind::Unsigned, ReadWhen::Always, nullptr, m, nullptr, fill, eff};
}
constexpr CompatRow fl(const char* name, double S::*m, void (*fill)(S&, const D&), void (*eff)(S&, const D&),
                       ReadWhen when = ReadWhen::Always) {
  return {name, SettingKind::F64, when, nullptr, nullptr, m, fill, eff};
}

// Order matters because fills and clamps read members set by earlier rows. cat comes before the
// CatOnly rows, max_rate's clamp uses min_rate, batch's clamp uses strict_recheck, and the me and
// spr budgets copy edge_budget. spr_lowconf_delta_min uses spr_delta_min, so with the defaults it
// is max(0.0004, 0.0005) = 0.0005. For example, nni_rounds for 100 taxa is max(2, 2 * 7) = 14.
// With 10000 columns, quartet_sites is 2048 and me_sites is 768.
const CompatRow kCompatSettings[] = {
    sw("QORVEL_ML_COMPAT_CAT", &S::cat, [](S& s, const D&) { s.cat = true; }),
    un("QORVEL_ML_COMPAT_CAT_NCAT", &S::ncat, [](S& s, const D&) { s.ncat = 20; },
       [](S& s, const D&) { s.ncat = std::clamp<uint64_t>(s.ncat, 2, 255); }),
    un("QORVEL_ML_COMPAT_CAT_UPDATE_EVERY", &S::cat_update_every, [](S& s, const D&) { s.cat_update_every = 1; }),
    un("QORVEL_ML_COMPAT_CAT_UPDATE_SITES", &S::cat_update_sites,
       [](S& s, const D& d) { s.cat_update_sites = d.n_cols <= 4096 ? d.n_cols : 2048; },
       [](S& s, const D& d) { s.cat_update_sites = sample_size(s.cat_update_sites, d.n_cols); }),
    fl("QORVEL_ML_COMPAT_CAT_POST_TAU", &S::post_tau, [](S& s, const D&) { s.post_tau = 1.0; },
       [](S& s, const D&) { s.post_tau = clamp_f64(s.post_tau, 0.1, 10.0); }),
    fl("QORVEL_ML_COMPAT_CAT_KEEP_PMIN", &S::keep_pmin, [](S& s, const D&) { s.keep_pmin = 0.55; },
       [](S& s, const D&) { s.keep_pmin = clamp_f64(s.keep_pmin, 0.0, 1.0); }),
    sw("QORVEL_ML_COMPAT_CAT_SOFT_RATE", &S::soft_rate, [](S& s, const D&) { s.soft_rate = false; }),
    fl("QORVEL_ML_COMPAT_CAT_PRIOR_WEIGHT", &S::prior_weight, [](S& s, const D&) { s.prior_weight = 0.5; },
       [](S& s, const D&) { s.prior_weight = clamp_f64(s.prior_weight, 0.0, 8.0); }),
    fl("QORVEL_ML_COMPAT_CAT_PRIOR_ALPHA", &S::prior_alpha, [](S& s, const D&) { s.prior_alpha = 0.5; },
       [](S& s, const D&) { s.prior_alpha = at_least(s.prior_alpha, 0.0); }),
    fl("QORVEL_ML_COMPAT_CAT_MIN_RATE", &S::min_rate, [](S& s, const D&) { s.min_rate = 0.05; },
       [](S& s, const D&) { s.min_rate = clamp_f64(s.min_rate, 1e-6, 10.0); }, ReadWhen::CatOnly),
    fl("QORVEL_ML_COMPAT_CAT_MAX_RATE", &S::max_rate, [](S& s, const D&) { s.max_rate = 20.0; },
       [](S& s, const D&) { s.max_rate = std::min(at_least(s.max_rate, s.min_rate + 1e-6), 1e6); },
       ReadWhen::CatOnly),
    un("QORVEL_ML_COMPAT_NNI_ROUNDS", &S::nni_rounds,
       [](S& s, const D& d) { s.nni_rounds = d.n_taxa <= 1 ? 2 : std::max<uint64_t>(2, 2 * ceil_log2(d.n_taxa)); },
       [](S& s, const D&) { s.nni_rounds = std::max<uint64_t>(s.nni_rounds, 1); }),
    un("QORVEL_ML_COMPAT_ME_ROUNDS", &S::me_rounds, [](S& s, const D&) { s.me_rounds = 0; }),
    fl("QORVEL_ML_COMPAT_MIN_IMPROVE", &S::min_improve, [](S& s, const D&) { s.min_improve = 0.1; },
       [](S& s, const D&) { s.min_improve = at_least(s.min_improve, 0.0); }),
    un("QORVEL_ML_COMPAT_LOCAL_BLEN_PASSES", &S::local_blen_passes, [](S& s, const D&) { s.local_blen_passes = 1; }),
    sw("QORVEL_ML_COMPAT_LOCAL_BLEN_REUSE", &S::local_blen_reuse, [](S& s, const D&) { s.local_blen_reuse = true; }),
    sw("QORVEL_ML_COMPAT_OPT_T", &S::opt_t, [](S& s, const D&) { s.opt_t = true; }),
    fl("QORVEL_ML_COMPAT_EPS", &S::eps, [](S& s, const D&) { s.eps = 1e-300; },
       [](S& s, const D&) { s.eps = at_least(s.eps, 1e-300); }),
    fl("QORVEL_ML_COMPAT_QUARTET_DELTA_MIN", &S::quartet_delta_min, [](S& s, const D&) { s.quartet_delta_min = 0.01; },
       [](S& s, const D&) { s.quartet_delta_min = at_least(s.quartet_delta_min, 0.0); }),
    un("QORVEL_ML_COMPAT_QUARTET_SITES", &S::quartet_sites,
       [](S& s, const D& d) { s.quartet_sites = std::clamp<uint64_t>(d.n_cols, 256, 2048); },
       [](S& s, const D& d) { s.quartet_sites = sample_size(s.quartet_sites, d.n_cols); }),
    // The seed has its own reader (shared with the bootstrap).
    {"QORVEL_ML_BOOTSTRAP_SEED", SettingKind::Unsigned, ReadWhen::Always, nullptr, nullptr, nullptr,
     [](S& s, const D&) { s.seed = ml_bootstrap_seed(); }, nullptr},
    sw("QORVEL_ML_COMPAT_STRICT_RECHECK", &S::strict_recheck, [](S& s, const D&) { s.strict_recheck = false; }),
    un("QORVEL_ML_COMPAT_AUDIT_EVERY", &S::audit_every, [](S& s, const D&) { s.audit_every = 0; }),
    fl("QORVEL_ML_COMPAT_AUDIT_TOL", &S::audit_tol, [](S& s, const D&) { s.audit_tol = 0.05; },
       [](S& s, const D&) { s.audit_tol = at_least(s.audit_tol, 0.0); }),
    fl("QORVEL_ML_COMPAT_ROUND_DROP_TOL", &S::round_drop_tol, [](S& s, const D&) { s.round_drop_tol = 0.0; },
       [](S& s, const D&) { s.round_drop_tol = at_least(s.round_drop_tol, 0.0); }),
    un("QORVEL_ML_COMPAT_BATCH", &S::batch, [](S& s, const D&) { s.batch = 8; },
       [](S& s, const D&) { s.batch = s.strict_recheck ? 1 : std::max<uint64_t>(s.batch, 1); }),
    un("QORVEL_ML_COMPAT_PASSES_PER_ROUND", &S::passes_per_round, [](S& s, const D&) { s.passes_per_round = 1; },
       [](S& s, const D&) { s.passes_per_round = std::max<uint64_t>(s.passes_per_round, 1); }),
    un("QORVEL_ML_COMPAT_EDGE_BUDGET", &S::edge_budget,
       [](S& s, const D& d) { s.edge_budget = d.n_taxa > 512 ? 512 : 0; }),
    un("QORVEL_ML_COMPAT_FULLSCAN_ROUNDS", &S::fullscan_rounds, [](S& s, const D&) { s.fullscan_rounds = 0; }),
    fl("QORVEL_ML_COMPAT_ME_DELTA_MIN", &S::me_delta_min, [](S& s, const D&) { s.me_delta_min = 1e-4; },
       [](S& s, const D&) { s.me_delta_min = at_least(s.me_delta_min, 0.0); }),
    un("QORVEL_ML_COMPAT_ME_BATCH", &S::me_batch, [](S& s, const D&) { s.me_batch = 4; },
       [](S& s, const D&) { s.me_batch = std::max<uint64_t>(s.me_batch, 1); }),
    un("QORVEL_ML_COMPAT_ME_PASSES_PER_ROUND", &S::me_passes_per_round, [](S& s, const D&) { s.me_passes_per_round = 1; },
       [](S& s, const D&) { s.me_passes_per_round = std::max<uint64_t>(s.me_passes_per_round, 1); }),
    un("QORVEL_ML_COMPAT_ME_LOCAL_BLEN_PASSES", &S::me_local_blen_passes,
       [](S& s, const D&) { s.me_local_blen_passes = 0; }),
    un("QORVEL_ML_COMPAT_ME_EDGE_BUDGET", &S::me_edge_budget, [](S& s, const D&) { s.me_edge_budget = s.edge_budget; }),
    un("QORVEL_ML_COMPAT_ME_FULLSCAN_ROUNDS", &S::me_fullscan_rounds, [](S& s, const D&) { s.me_fullscan_rounds = 0; }),
    un("QORVEL_ML_COMPAT_ME_SITES", &S::me_sites,
       [](S& s, const D& d) { s.me_sites = std::clamp<uint64_t>(d.n_cols, 128, 768); },
       [](S& s, const D& d) { s.me_sites = sample_size(s.me_sites, d.n_cols); }),
    un("QORVEL_ML_COMPAT_SPR_ROUNDS", &S::spr_rounds, [](S& s, const D&) { s.spr_rounds = 0; }),
    un("QORVEL_ML_COMPAT_SPR_LEN", &S::spr_len, [](S& s, const D&) { s.spr_len = 2; },
       [](S& s, const D&) { s.spr_len = std::max<uint64_t>(s.spr_len, 1); }),
    un("QORVEL_ML_COMPAT_SPR_CHAINS_PER_ROUND", &S::spr_chains_per_round,
       [](S& s, const D&) { s.spr_chains_per_round = 2; },
       [](S& s, const D&) { s.spr_chains_per_round = std::max<uint64_t>(s.spr_chains_per_round, 1); }),
    fl("QORVEL_ML_COMPAT_SPR_DELTA_MIN", &S::spr_delta_min, [](S& s, const D&) { s.spr_delta_min = 1e-4; },
       [](S& s, const D&) { s.spr_delta_min = at_least(s.spr_delta_min, 0.0); }),
    un("QORVEL_ML_COMPAT_SPR_EDGE_BUDGET", &S::spr_edge_budget,
       [](S& s, const D&) { s.spr_edge_budget = s.edge_budget; }),
    un("QORVEL_ML_COMPAT_SPR_FULLSCAN_ROUNDS", &S::spr_fullscan_rounds,
       [](S& s, const D&) { s.spr_fullscan_rounds = 0; }),
    un("QORVEL_ML_COMPAT_SPR_SITES", &S::spr_sites,
       [](S& s, const D& d) { s.spr_sites = std::clamp<uint64_t>(d.n_cols, 128, 512); },
       [](S& s, const D& d) { s.spr_sites = sample_size(s.spr_sites, d.n_cols); }),
    fl("QORVEL_ML_COMPAT_SPR_ROUND_DROP_TOL", &S::spr_round_drop_tol,
       [](S& s, const D&) { s.spr_round_drop_tol = 0.0; },
       [](S& s, const D&) { s.spr_round_drop_tol = at_least(s.spr_round_drop_tol, 0.0); }),
    sw("QORVEL_ML_COMPAT_SPR_LOWCONF_ONLY", &S::spr_lowconf_only, [](S& s, const D&) { s.spr_lowconf_only = true; }),
    fl("QORVEL_ML_COMPAT_SPR_LOWCONF_GAP_Q", &S::spr_lowconf_gap_q, [](S& s, const D&) { s.spr_lowconf_gap_q = 0.35; },
       [](S& s, const D&) { s.spr_lowconf_gap_q = clamp_f64(s.spr_lowconf_gap_q, 0.0, 1.0); }),
    fl("QORVEL_ML_COMPAT_SPR_LOWCONF_GAP_CAP", &S::spr_lowconf_gap_cap,
       [](S& s, const D&) { s.spr_lowconf_gap_cap = 0.015; },
       [](S& s, const D&) { s.spr_lowconf_gap_cap = at_least(s.spr_lowconf_gap_cap, 0.0); }),
    fl("QORVEL_ML_COMPAT_SPR_LOWCONF_DELTA_MIN", &S::spr_lowconf_delta_min,
       [](S& s, const D&) { s.spr_lowconf_delta_min = std::max(4.0 * s.spr_delta_min, 0.0005); },
       [](S& s, const D&) { s.spr_lowconf_delta_min = at_least(s.spr_lowconf_delta_min, 0.0); }),
    sw("QORVEL_ML_COMPAT_SPR_LOWCONF_FALLBACK", &S::spr_lowconf_fallback,
       [](S& s, const D&) { s.spr_lowconf_fallback = false; }),
    fl("QORVEL_ML_COMPAT_SPR_LOWCONF_EDGE_FRAC", &S::spr_lowconf_edge_frac,
       [](S& s, const D&) { s.spr_lowconf_edge_frac = 0.35; },
       [](S& s, const D&) { s.spr_lowconf_edge_frac = clamp_f64(s.spr_lowconf_edge_frac, 0.01, 1.0); }),
    un("QORVEL_ML_COMPAT_SPR_LOWCONF_EDGE_MIN", &S::spr_lowconf_edge_min,
       [](S& s, const D&) { s.spr_lowconf_edge_min = 48; }),
    {"QORVEL_ML_COMPAT_EDGE_SELECT", SettingKind::Text, ReadWhen::Always, nullptr, nullptr, nullptr,
     [](S& s, const D&) { s.edge_select = parse_edge_select(env_get("QORVEL_ML_COMPAT_EDGE_SELECT")); }, nullptr},
};

}  // namespace

// Missing or non-UTF-8 text gives Short. After trimming and lowercasing, the listed aliases select
// Short or RoundRobin, and any other text selects Mixed.
EdgeSelect parse_edge_select(const std::optional<std::string>& raw) {
  if (!raw || !is_valid_utf8(*raw)) return EdgeSelect::Short;
  const std::string v = ascii_lower(trim_ws(*raw));
  if (v == "short" || v == "shortest" || v == "blen") return EdgeSelect::Short;
  if (v == "rr" || v == "roundrobin" || v == "sweep" || v == "window") return EdgeSelect::RoundRobin;
  return EdgeSelect::Mixed;
}

// Each row is either skipped (CatOnly rows when cat is off) or filled with its default, then
// overlaid with the environment value and clamped. Clamps run right away, so a later row's fill
// already sees the clamped value of an earlier one.
CompatSettings read_compat_settings(uint64_t n_taxa, uint64_t n_cols) {
  CompatSettings s;
  const CompatDims d{n_taxa, n_cols};
  for (const CompatRow& row : kCompatSettings) {
    if (row.when == ReadWhen::CatOnly && !s.cat) continue;
    row.fill(s, d);
    switch (row.kind) {
      case SettingKind::Switch: s.*row.b = env_bool_or(row.name, s.*row.b); break;
      case SettingKind::Unsigned:
        if (row.u) s.*row.u = env_usize_or(row.name, s.*row.u);
        break;
      case SettingKind::F64: s.*row.f = env_f64_or(row.name, s.*row.f); break;
      case SettingKind::Text: break;
    }
    if (row.effective) row.effective(s, d);
  }
  return s;
}

// ---------------------------------------------------------------------------
// Rate categories.

std::vector<double> cat_rate_grid(size_t ncat, double min_rate, double max_rate) {
  // The grid is log-spaced from min_rate to max_rate and then scaled so that its mean is 1. For
  // example, ncat = 3 with rates 1..4 gives 1, 2, 4, whose mean is 7/3, so the grid becomes 3/7,
  // 6/7, 12/7. The settings clamp keeps ncat at 2 or more, so ncat - 1 is never 0 there.
  std::vector<double> grid(ncat);
  const double lo = std::log(min_rate), hi = std::log(max_rate);
  double sum = 0.0;
  for (size_t c = 0; c < ncat; ++c) {
    grid[c] = std::exp(lo + (hi - lo) * (static_cast<double>(c) / static_cast<double>(ncat - 1)));
    sum += grid[c];
  }
  const double inv = 1.0 / (sum / static_cast<double>(ncat));
  for (double& g : grid) g *= inv;
  return grid;
}

std::vector<double> cat_prior(double alpha, const std::vector<uint8_t>& category, size_t ncat) {
  // Each category starts at alpha (negative values count as 0) and gains 1 per column, then the
  // weights are normalised. For example, alpha = 0.5 with categories {0, 0, 1} gives 2.5 and 1.5,
  // which become 0.625 and 0.375. Out-of-range categories count toward the last category.
  const size_t k = std::max<size_t>(ncat, 1);
  std::vector<double> w(k, std::max(alpha, 0.0));
  for (uint8_t c : category) w[std::min<size_t>(c, k - 1)] += 1.0;
  double total = 0.0;
  for (double x : w) total += x;
  const double inv = 1.0 / total;
  for (double& x : w) x *= inv;
  return w;
}

namespace {

// JC69 distance of column j's mismatch fraction, in [min_rate, max_rate].
double column_rate_estimate(const AlnView& aln, size_t j, double min_rate, double max_rate) {
  // Only A, C, G and T/U are counted (either case), and p is 1 minus the majority fraction. For
  // example, counts 7, 2, 1, 0 give p = 0.3 and a rate of -0.75 ln 0.6 ≈ 0.383. Fewer than 2 valid
  // bases, or full agreement, give min_rate.
  uint64_t counts[4] = {0, 0, 0, 0};
  for (size_t t = 0; t < aln.n_taxa; ++t) {
    switch (aln.at(t, j)) {
      case 'A': case 'a': ++counts[0]; break;
      case 'C': case 'c': ++counts[1]; break;
      case 'G': case 'g': ++counts[2]; break;
      case 'T': case 't': case 'U': case 'u': ++counts[3]; break;
      default: break;
    }
  }
  const uint64_t valid = counts[0] + counts[1] + counts[2] + counts[3];
  if (valid < 2) return min_rate;
  const uint64_t top = *std::max_element(counts, counts + 4);
  const double p = std::clamp(1.0 - static_cast<double>(top) / static_cast<double>(valid), 0.0, kCapP);
  if (p == 0.0) return min_rate;
  return std::clamp(-0.75 * std::log(1.0 - (4.0 / 3.0) * p), min_rate, max_rate);
}

}  // namespace

CatState cat_first_state(const AlnView& aln, size_t ncat, double min_rate, double max_rate, double alpha) {
  CatState st;
  st.grid = cat_rate_grid(ncat, min_rate, max_rate);
  const size_t n = aln.n_sites;
  std::vector<double> v(n);
  for (size_t j = 0; j < n; ++j) v[j] = column_rate_estimate(aln, j, min_rate, max_rate);
  // Quantile groups of the sorted estimates share their mean.
  std::vector<size_t> order(n);
  for (size_t j = 0; j < n; ++j) order[j] = j;
  // total_order_key gives a strict order even with NaN, and the stable sort keeps column order
  // among equal estimates.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return total_order_key(v[a]) < total_order_key(v[b]); });
  std::vector<double> smooth(n);
  const size_t groups = std::min(ncat, n);
  for (size_t g = 0; g < groups; ++g) {
    // The bounds g n / groups cover all n columns with non-empty groups, because groups ≤ n. For
    // example, n = 10 and groups = 3 give [0, 3), [3, 6) and [6, 10).
    const size_t b = g * n / groups, e = (g + 1) * n / groups;
    double sum = 0.0;
    for (size_t i = b; i < e; ++i) sum += v[order[i]];
    const double mean = std::max(sum / static_cast<double>(e - b), min_rate);
    for (size_t i = b; i < e; ++i) smooth[order[i]] = mean;
  }
  double total = 0.0;
  for (double x : smooth) total += x;
  // This rescales the smoothed rates to mean 1, the same scale as the grid, so the
  // nearest-category match compares like with like. With no columns it stays 1 and the loops are
  // empty.
  const double inv = n ? 1.0 / (total / static_cast<double>(n)) : 1.0;
  std::vector<double> log_grid(ncat);
  for (size_t c = 0; c < ncat; ++c) log_grid[c] = std::log(std::max(st.grid[c], 1e-8));
  st.category.resize(n);
  st.site_rate.resize(n);
  // Each column snaps to the grid entry nearest in log space. Ties go to the lower category
  // because the test is strict, and ncat ≤ 255 fits uint8_t.
  for (size_t j = 0; j < n; ++j) {
    const double lv = std::log(smooth[j] * inv);
    size_t best = 0;
    double best_d = std::numeric_limits<double>::infinity();
    for (size_t c = 0; c < ncat; ++c) {
      const double dist = std::fabs(lv - log_grid[c]);
      if (dist < best_d) {
        best_d = dist;
        best = c;
      }
    }
    st.category[j] = static_cast<uint8_t>(best);
    st.site_rate[j] = st.grid[best];
  }
  st.prior = cat_prior(alpha, st.category, ncat);
  return st;
}

namespace {

// Read-only inputs of the column decisions of one update.
struct CatContext {
  // Columns fall back to their category from this snapshot, taken before the update, not a value
  // written during it.
  const CatState* state;
  const std::vector<uint8_t>* before;  // categories when the update began
  const JcRateSites* sites;
  std::vector<double> log_prior;
  size_t n_cols;
  double tau, keep_pmin, prior_weight;
  bool soft_rate;
};

// Scratch of one worker: node vectors and the per-category values.
struct CatScratch {
  std::vector<double> nodes, w, e;
};

// w_c is the site log-likelihood under category c plus prior_weight times log prior, or -inf when
// that is not finite. best is the first maximum. If every w_c is -inf, the column keeps its
// current category and grid rate.
Result<CatChoice> cat_column_posterior(const CatContext& ctx, uint64_t j, CatScratch& scratch) {
  if (j >= ctx.n_cols) return err("CAT reassignment site index out of range");
  const std::vector<double>& grid = ctx.state->grid;
  const size_t ncat = grid.size();
  const size_t cur = std::min<size_t>((*ctx.before)[j], ncat - 1);
  scratch.w.resize(ncat);
  scratch.e.resize(ncat);
  const double ninf = -std::numeric_limits<double>::infinity();
  size_t best = 0;
  for (size_t c = 0; c < ncat; ++c) {
    auto l = ctx.sites->site_loglik(c, j, scratch.nodes);
    if (!l) return l.take_error();
    scratch.w[c] = std::isfinite(*l) ? *l + ctx.prior_weight * ctx.log_prior[c] : ninf;
    if (scratch.w[c] > scratch.w[best]) best = c;
  }
  const double w_best = scratch.w[best];
  if (!std::isfinite(w_best)) return CatChoice{j, static_cast<uint8_t>(cur), grid[cur]};
  double z = 0.0;
  for (size_t c = 0; c < ncat; ++c) {
    // This is a tempered softmax relative to the best weight, with the exponent clamped to [-60,
    // 0]. For example, two categories 2 apart with tau = 1 give weights 1 and e^-2 ≈ 0.135, so pi
    // ≈ 0.881. Since 0.881 reaches keep_pmin = 0.55, the column moves to best.
    scratch.e[c] = std::isfinite(scratch.w[c])
                       ? std::exp(std::min(0.0, std::max(-60.0, (scratch.w[c] - w_best) / ctx.tau)))
                       : 0.0;
    z += scratch.e[c];
  }
  const double pi = scratch.e[best] / z;
  // The current category is kept unless best's posterior reaches keep_pmin; a pi equal to
  // keep_pmin moves.
  const size_t chosen = ctx.keep_pmin > pi ? cur : best;
  double rate = grid[chosen];
  // With soft_rate, the category stays the hard choice but the rate becomes the posterior mean of
  // the grid rates.
  if (ctx.soft_rate) {
    rate = 0.0;
    for (size_t c = 0; c < ncat; ++c) rate += (scratch.e[c] / z) * grid[c];
  }
  return CatChoice{j, static_cast<uint8_t>(chosen), rate};
}

}  // namespace

Status cat_reassign_columns(const MlTree& tree, const AlnView& aln, CatState& state,
                            const std::vector<uint64_t>& columns, double post_tau, double keep_pmin,
                            double prior_weight, bool soft_rate, tbb::task_arena* pool) {
  const size_t n_cols = aln.n_sites;
  if (state.site_rate.size() != n_cols || state.category.size() != n_cols)
    return err("CAT reassignment received mismatched site buffers");
  const size_t ncat = state.grid.size();
  std::vector<double> rates(ncat);
  // Grid rates are floored at 1e-8 before the per-category site model is built.
  for (size_t c = 0; c < ncat; ++c) rates[c] = std::max(state.grid[c], 1e-8);
  auto sites = JcRateSites::make(tree, aln, aln.n_taxa, rates);
  if (!sites) return sites.take_error();
  const std::vector<uint8_t> before = state.category;
  // tau is floored at 1e-6 so the softmax never divides by zero. keep_pmin and prior_weight are
  // clamped again here, independently of the settings table.
  CatContext ctx{&state, &before, &*sites, std::vector<double>(ncat), n_cols, std::max(post_tau, 1e-6),
                 clamp_f64(keep_pmin, 0.0, 1.0), clamp_f64(prior_weight, 0.0, 8.0), soft_rate};
  // When the stored prior does not have ncat entries, the log prior is uniform. Stored priors are
  // floored at 1e-12 before the log.
  const bool have_prior = state.prior.size() == ncat;
  for (size_t c = 0; c < ncat; ++c)
    ctx.log_prior[c] = have_prior ? std::log(std::max(state.prior[c], 1e-12))
                                  : std::log(1.0 / static_cast<double>(ncat));
  const size_t n = columns.size();
  // Each slot is preset with an empty choice, and each worker overwrites only its own indices.
  std::vector<Result<CatChoice>> choices(n, Result<CatChoice>(CatChoice{}));
  const uint64_t par_min = env_usize_or("QORVEL_ML_COMPAT_CAT_PAR_MIN_SITES", 256);
  // Below QORVEL_ML_COMPAT_CAT_PAR_MIN_SITES columns (default 256), the work is serial and stops
  // at the first error. The parallel path scores every column and then returns the first error in
  // list order.
  if (n < par_min) {
    CatScratch scratch;
    for (size_t i = 0; i < n; ++i) {
      choices[i] = cat_column_posterior(ctx, columns[i], scratch);
      if (!choices[i]) return choices[i].take_error();
    }
  } else {
    parallel_items(pool, n, [&](size_t b, size_t e) {
      CatScratch scratch;
      for (size_t i = b; i < e; ++i) choices[i] = cat_column_posterior(ctx, columns[i], scratch);
    });
    for (auto& ch : choices)
      if (!ch) return ch.take_error();
  }
  // Writes happen only after every decision, so all columns of one update are judged against the
  // same tree and the same categories.
  for (auto& ch : choices) {
    state.category[ch->column] = ch->category;
    state.site_rate[ch->column] = ch->rate;
  }
  return ok_status();
}

// ---------------------------------------------------------------------------
// Edge selection and batches.

std::vector<NniCandidate> round_robin_edges(const std::vector<NniCandidate>& cands, size_t k, uint64_t& cursor) {
  // Takes k evenly spaced candidates starting at cursor mod n, then advances the cursor by n / k.
  // For example, n = 10, k = 3 and cursor = 4 give indices 4, 7 and 0, and the cursor becomes 7.
  // The 128-bit product keeps n i from overflowing. When k ≥ n, every candidate is returned and
  // the cursor is left unchanged.
  const size_t n = cands.size();
  if (k >= n) return cands;
  std::vector<NniCandidate> out;
  if (k == 0) return out;
  out.reserve(k);
  const uint64_t b = cursor % n;
  for (size_t i = 0; i < k; ++i) {
    const unsigned __int128 step = static_cast<unsigned __int128>(n) * i / k;
    out.push_back(cands[(b + static_cast<uint64_t>(step)) % n]);
  }
  cursor = (b + n / k) % n;
  return out;
}

std::vector<NniCandidate> select_compat_edges(const MlTree& tree, const std::vector<NniCandidate>& cands,
                                              size_t budget, uint64_t& cursor, EdgeSelect rule) {
  // A budget of 0 means every candidate. Mixed takes 3/4 of the budget (at least 1) round-robin,
  // then fills the rest with the untaken candidates whose child c has the shortest branch. For
  // example, a budget of 8 gives 6 round-robin edges plus 2 shortest. The taken set is keyed by c,
  // so no child edge appears twice.
  const size_t n = cands.size();
  if (budget == 0 || budget >= n) return cands;
  if (rule == EdgeSelect::Short) return select_nni_edges(tree, cands, budget);
  if (rule == EdgeSelect::RoundRobin) return round_robin_edges(cands, budget, cursor);
  const size_t g = std::max<size_t>(1, 3 * budget / 4);
  std::vector<NniCandidate> out = round_robin_edges(cands, g, cursor);
  std::vector<bool> taken(tree.nodes.size(), false);
  for (const NniCandidate& cd : out) taken[cd.c] = true;
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return total_order_key(tree.nodes[cands[a].c].blen) < total_order_key(tree.nodes[cands[b].c].blen);
  });
  for (size_t i : order) {
    if (out.size() >= budget) break;
    if (taken[cands[i].c]) continue;
    taken[cands[i].c] = true;
    out.push_back(cands[i]);
  }
  return out;
}

// Greedy by descending gain, where the stable sort keeps input order on ties. Any move that shares
// one of its five node ids with a move already picked is skipped, so no two moves in a batch touch
// the same node.
std::vector<CompatMove> pick_compat_batch(std::vector<CompatMove> moves, size_t batch) {
  std::stable_sort(moves.begin(), moves.end(), [](const CompatMove& a, const CompatMove& b) {
    return total_order_key(a.gain) > total_order_key(b.gain);
  });
  std::vector<size_t> taken;
  std::vector<CompatMove> out;
  auto is_taken = [&](size_t v) { return std::find(taken.begin(), taken.end(), v) != taken.end(); };
  for (const CompatMove& mv : moves) {
    if (out.size() >= batch) break;
    const size_t ids[5] = {mv.p, mv.c, mv.s, mv.c_left, mv.c_right};
    if (std::any_of(ids, ids + 5, is_taken)) continue;
    taken.insert(taken.end(), ids, ids + 5);
    out.push_back(mv);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Minimum-evolution score.

namespace {

// Divides by the largest entry; 1, 1, 1, 1 when that is not finite and > 0.
void scale_to_max(double v[4]) {
  // NaN entries never raise m. All-NaN, infinite or non-positive maxima give 1, 1, 1, 1.
  double m = -std::numeric_limits<double>::infinity();
  for (int i = 0; i < 4; ++i)
    if (v[i] > m) m = v[i];
  if (m > 0.0 && m <= std::numeric_limits<double>::max()) {
    for (int i = 0; i < 4; ++i) v[i] /= m;
  } else {
    for (int i = 0; i < 4; ++i) v[i] = 1.0;
  }
}

// A cached partial sent up a branch of length blen at rate r.
void profile_up(const float* p, double blen, double rate, double out[4]) {
  // Each state keeps st.d times its own value plus st.pd times the total of the four, and the
  // result is scaled to a maximum of 1.
  const JcStep st = jc_step(blen, rate);
  const double l0 = p[0], l1 = p[1], l2 = p[2], l3 = p[3];
  const double sum = l0 + l1 + l2 + l3;
  out[0] = st.d * l0 + st.pd * sum;
  out[1] = st.d * l1 + st.pd * sum;
  out[2] = st.d * l2 + st.pd * sum;
  out[3] = st.d * l3 + st.pd * sum;
  scale_to_max(out);
}

double jc_corrected(double sum, size_t k) {
  // The mean per-site mismatch over k sites is capped at kCapP and then JC69-corrected. A mean of
  // 0 gives a distance of exactly 0.
  const double p = clamp_f64(sum / static_cast<double>(k), 0.0, kCapP);
  return p == 0.0 ? 0.0 : -0.75 * std::log(1.0 - (4.0 / 3.0) * p);
}

}  // namespace

// At each sampled site, the three child profiles (sent up their branches) and the scaled up vector
// at p act as the four leaves A, B, C and D. One minus the dot product of two scaled profiles,
// clamped to [0, kCapP], is added to that pair's sum.
std::optional<MeQuartetScore> me_quartet_score(const MlTree& tree, const JcSiteCache& cache,
                                               const std::vector<float>& up, const NniCandidate& cand) {
  const size_t k_sites = cache.sites.size();
  if (k_sites == 0) return std::nullopt;
  const double ta = tree.nodes[cand.c_left].blen, tb = tree.nodes[cand.c_right].blen, tc = tree.nodes[cand.s].blen;
  // Pair sums in the order AB, AC, AD, BC, BD, CD.
  double sums[6] = {0, 0, 0, 0, 0, 0};
  for (size_t k = 0; k < k_sites; ++k) {
    const double r = usable_rate(cache.rates[k]);
    double a[4], b[4], c[4], d[4];
    profile_up(cache.partial(cand.c_left, k), ta, r, a);
    profile_up(cache.partial(cand.c_right, k), tb, r, b);
    profile_up(cache.partial(cand.s, k), tc, r, c);
    // Up vectors are laid out node-major: entry (node k_sites + site) holds four floats.
    const float* u = up.data() + (cand.p * k_sites + k) * 4;
    for (int i = 0; i < 4; ++i) d[i] = u[i];
    scale_to_max(d);
    const double* vs[4] = {a, b, c, d};
    int pair = 0;
    for (int x = 0; x < 4; ++x)
      for (int y = x + 1; y < 4; ++y) {
        const double dot = vs[x][0] * vs[y][0] + vs[x][1] * vs[y][1] + vs[x][2] * vs[y][2] + vs[x][3] * vs[y][3];
        sums[pair++] += clamp_f64(1.0 - dot, 0.0, kCapP);
      }
  }
  double dist[6];
  for (int i = 0; i < 6; ++i) dist[i] = jc_corrected(sums[i], k_sites);
  const double t0 = dist[0] + dist[5];  // (A,B | C,D)
  const double t1 = dist[1] + dist[4];  // (A,C | B,D): moves B
  const double t2 = dist[3] + dist[2];  // (B,C | A,D): moves A
  MeQuartetScore out;
  // For example, t0 = 5, t1 = 3 and t2 = 4 take the second branch: c_right moves with gain 2. A
  // tie between t1 and t2 favours moving c_right. When t0 is the smallest or tied for smallest, no
  // move is proposed.
  if (t0 > t1) {
    if (t1 > t2) {
      out.moved = cand.c_left;
      out.gain = t0 - t2;
    } else {
      out.moved = cand.c_right;
      out.gain = t0 - t1;
    }
  } else if (t0 > t2) {
    out.moved = cand.c_left;
    out.gain = t0 - t2;
  } else {
    return std::nullopt;
  }
  // The gap is the spread between the smallest and second-smallest of the three totals. The SPR
  // stage treats small gaps as ambiguous quartets.
  double ts[3] = {t0, t1, t2};
  std::sort(ts, ts + 3, [](double x, double y) { return total_order_key(x) < total_order_key(y); });
  out.gap = at_least(ts[1] - ts[0], 0.0);
  return out;
}

// ---------------------------------------------------------------------------
// The search.

namespace {

// The cache, up vectors and selected candidates of one scoring pass.
struct ScoringPass {
  // Everything one pass scores against; the tree must not change between begin_pass and the end of
  // scoring.
  JcSiteCache cache;
  std::vector<float> up;
  std::vector<NniCandidate> selected;
};

// Sample, cache, up vectors and edge selection; nothing when the pass finds
// nothing to score.
Result<std::optional<ScoringPass>> begin_pass(const MlTree& tree, const AlnView& aln,
                                              const std::vector<double>* rates, uint64_t k, uint64_t seed,
                                              uint64_t budget, uint64_t& cursor, EdgeSelect rule,
                                              tbb::task_arena* pool) {
  // A non-finite cache log-likelihood or an empty candidate list gives an empty result, which
  // every stage treats as the end of its pass loop.
  auto cache = build_jc_site_cache(tree, aln, sample_columns(aln.n_sites, k, seed), pool, rates);
  if (!cache) return cache.take_error();
  if (!std::isfinite(cache->loglik)) return std::optional<ScoringPass>();
  auto up = ml_up_vectors(tree, *cache, pool);
  if (!up) return up.take_error();
  const std::vector<NniCandidate> cands = nni_candidates(tree.nodes);
  if (cands.empty()) return std::optional<ScoringPass>();
  ScoringPass pass{std::move(*cache), std::move(*up), {}};
  // RoundRobin and Mixed advance the stage's cursor here, so the next pass continues where this
  // one stopped.
  pass.selected = select_compat_edges(tree, cands, budget, cursor, rule);
  return std::optional<ScoringPass>(std::move(pass));
}

// The first n_score selected candidates scored by `test`, in candidate order;
// in parallel when 64 or more candidates were selected.
template <class Test>
auto score_pass(const ScoringPass& pass, size_t n_score, tbb::task_arena* pool, Test&& test)
    -> std::vector<decltype(test(pass.selected[0]))> {
  // The parallel threshold looks at the number selected, not n_score. Each index writes only its
  // own slot of out.
  std::vector<decltype(test(pass.selected[0]))> out(n_score);
  if (pass.selected.size() < 64) {
    for (size_t i = 0; i < n_score; ++i) out[i] = test(pass.selected[i]);
  } else {
    parallel_items(pool, n_score, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) out[i] = test(pass.selected[i]);
    });
  }
  return out;
}

CompatMove make_move(const NniCandidate& cd, size_t moved, double gain) {
  return {cd.p, cd.c, cd.s, cd.c_left, cd.c_right, moved, gain};
}

// Holds the settings and rate-category state of one search over a tree changed in place. rates_
// points into cat_.site_rate, whose size never changes, so the pointer stays valid across
// reassignments. L_ is the full log-likelihood as last measured. A_ counts accepted NNI moves and
// is mixed into later seeds.
class CompatSearch {
 public:
  CompatSearch(MlTree& tree, const AlnView& aln, tbb::task_arena* pool, const CompatEdgeTest* nni_test)
      : tree_(tree), aln_(aln), pool_(pool), nni_test_(nni_test), n_cols_(aln.n_sites) {}

  Status run() {
    // With no columns, the tree is left untouched.
    if (n_cols_ == 0) return ok_status();
    cfg_ = read_compat_settings(aln_.n_taxa, n_cols_);
    // Without categories, rates_ stays null for every cache and likelihood call.
    if (cfg_.cat) {
      cat_ = cat_first_state(aln_, cfg_.ncat, cfg_.min_rate, cfg_.max_rate, cfg_.prior_alpha);
      rates_ = &cat_.site_rate;
    }
    // A cat_update_every of 0 keeps the seeded categories and never reassigns them.
    updates_ = cfg_.cat && cfg_.cat_update_every != 0;
    every_ = std::max<uint64_t>(1, cfg_.cat_update_every);
    scratch_ = JcEvalScratch::for_nodes(tree_.nodes.size(), pool_);
    all_.resize(n_cols_);
    for (size_t j = 0; j < n_cols_; ++j) all_[j] = j;
    const uint64_t S = cfg_.seed;
    if (updates_) QV_TRY(cat_update(S ^ 0xa24baed4963ee407ULL));
    if (cfg_.me_rounds > 0) QV_TRY(me_stage());
    auto ll = full_loglik();
    if (!ll) return ll.take_error();
    L_ = *ll;
    // A non-finite starting likelihood skips both the NNI and SPR stages.
    if (!std::isfinite(L_)) return ok_status();
    QV_TRY(nni_stage());
    if (cfg_.spr_rounds > 0 && std::isfinite(L_)) QV_TRY(spr_stage());
    return ok_status();
  }

 private:
  Status cat_update(uint64_t seed) {
    const std::vector<uint64_t> cols = sample_columns(n_cols_, cfg_.cat_update_sites, seed);
    QV_TRY(cat_reassign_columns(tree_, aln_, cat_, cols, cfg_.post_tau, cfg_.keep_pmin, cfg_.prior_weight,
                                cfg_.soft_rate, pool_));
    // The prior is rebuilt from the new categories, so the next reassignment weights them by the
    // current counts.
    cat_.prior = cat_prior(cfg_.prior_alpha, cat_.category, cfg_.ncat);
    return ok_status();
  }

  // The update at the start of an NNI or SPR round: when updates are on and
  // the stage's counter is 0; the counter then moves on modulo EVERY.
  Status cycled_update(uint64_t& counter, uint64_t seed) {
    // For example, with EVERY = 3, updates run on rounds 0, 3, 6 and so on of the stage. The
    // counter is local to each stage, so every stage starts with an update.
    if (!updates_) return ok_status();
    if (counter == 0) QV_TRY(cat_update(seed));
    counter = (counter + 1) % every_;
    return ok_status();
  }

  Result<double> full_loglik() { return ml_tree_loglik(tree_, aln_, all_, pool_, rates_); }

  Status tune(const std::vector<uint64_t>& cols, const CompatMove& mv, uint64_t passes) {
    if (passes == 0) return ok_status();
    // Only the nodes touched by the NNI are re-optimised, over the pass's sampled columns.
    const std::vector<size_t> nodes = nni_affected_nodes(tree_.nodes, mv.nni());
    return cfg_.local_blen_reuse ? optimize_local_branches_reuse(tree_, aln_, cols, nodes, passes, pool_, scratch_)
                                 : optimize_local_branches(tree_, aln_, cols, nodes, passes, pool_, scratch_);
  }

  // The end of an NNI or SPR round that applied moves: L from the full
  // log-likelihood, or the round's copy back (and false) when that is not
  // finite or fell more than drop_tol below L_start.
  Result<bool> end_round(MlTree& round_copy, double L_start, double drop_tol) {
    auto ll = full_loglik();
    if (!ll) return ll.take_error();
    if (!std::isfinite(*ll) || *ll + drop_tol < L_start) {
      // Categories changed at the start of the round are not rolled back with the tree.
      tree_ = std::move(round_copy);
      L_ = L_start;
      return false;
    }
    L_ = *ll;
    return true;
  }

  Status me_stage();
  Status nni_stage();
  Status spr_stage();
  Result<bool> attempt(const CompatMove& mv, const std::vector<uint64_t>& cols);

  MlTree& tree_;
  const AlnView& aln_;
  tbb::task_arena* pool_;
  const CompatEdgeTest* nni_test_;
  const size_t n_cols_;
  CompatSettings cfg_;
  CatState cat_;
  const std::vector<double>* rates_ = nullptr;
  bool updates_ = false;
  uint64_t every_ = 1;
  JcEvalScratch scratch_;
  std::vector<uint64_t> all_;
  // Each stage keeps its own cursor, so round-robin progress carries over between its passes and
  // rounds.
  uint64_t me_cursor_ = 0, nni_cursor_ = 0, spr_cursor_ = 0;
  uint64_t A_ = 0;
  double L_ = 0.0;
};

Status CompatSearch::me_stage() {
  const uint64_t S = cfg_.seed;
  for (uint64_t r = 0; r < cfg_.me_rounds; ++r) {
    // Unlike cycled_update, this uses r % every_ directly, so round 0 updates again right after
    // the update in run.
    if (updates_ && r % every_ == 0) QV_TRY(cat_update((r << 31) ^ S ^ 0x9e3779b97f4a7c15ULL));
    // The first me_fullscan_rounds rounds use a budget of 0, which means every candidate.
    const uint64_t budget = r < cfg_.me_fullscan_rounds ? 0 : cfg_.me_edge_budget;
    uint64_t m = 0;
    for (uint64_t p = 0; p < cfg_.me_passes_per_round; ++p) {
      const uint64_t seed = m ^ 0x9e3779b97f4a7c15ULL ^ (p << 24) ^ (r << 40) ^ S;
      auto pass = begin_pass(tree_, aln_, rates_, cfg_.me_sites, seed, budget, me_cursor_, cfg_.edge_select, pool_);
      if (!pass) return pass.take_error();
      if (!*pass) break;
      const ScoringPass& ps = **pass;
      const auto scores = score_pass(ps, ps.selected.size(), pool_, [&](const NniCandidate& cd) {
        return me_quartet_score(tree_, ps.cache, ps.up, cd);
      });
      std::vector<CompatMove> passing;
      for (size_t i = 0; i < scores.size(); ++i)
        if (scores[i] && scores[i]->gain >= cfg_.me_delta_min)
          passing.push_back(make_move(ps.selected[i], scores[i]->moved, scores[i]->gain));
      if (passing.empty()) break;
      uint64_t applied = 0;
      // Moves are applied without any likelihood check. A failed nni_swap is skipped and not
      // counted. m counts the round's applied moves.
      for (const CompatMove& mv : pick_compat_batch(std::move(passing), cfg_.me_batch)) {
        if (!nni_swap(tree_.nodes, mv.p, mv.c, mv.moved)) continue;
        QV_TRY(tune(ps.cache.sites, mv, cfg_.me_local_blen_passes));
        ++m;
        ++applied;
      }
      // A pass that applies nothing ends the round. A round with m = 0 ends the stage.
      if (applied == 0) break;
    }
    if (m == 0) break;
  }
  return ok_status();
}

// One move of the NNI stage; true when accepted.
Result<bool> CompatSearch::attempt(const CompatMove& mv, const std::vector<uint64_t>& cols) {
  // L_ is only updated by checked acceptances and end_round, so within a round theta can lag
  // behind the tree.
  const double theta = L_ + cfg_.min_improve;
  // The audit runs on attempts made while A_ + 1 is a multiple of audit_every. For example, with
  // 4, attempts made while A_ is 3, 7 and so on are audited. A_ does not change on rejection, so
  // several attempts in a row can be audited.
  const bool audit = !cfg_.strict_recheck && cfg_.audit_every > 0 && (A_ + 1) % cfg_.audit_every == 0;
  std::optional<MlTree> copy;
  // The tree is copied only when a full-likelihood check will run. Otherwise the move is kept once
  // swapped and tuned.
  if (cfg_.strict_recheck || audit) copy = tree_;
  if (!nni_swap(tree_.nodes, mv.p, mv.c, mv.moved)) return false;
  QV_TRY(tune(cols, mv, cfg_.local_blen_passes));
  if (copy) {
    auto ll = full_loglik();
    if (!ll) return ll.take_error();
    // A strict recheck needs a gain above min_improve. An audit only needs the move to stay within
    // audit_tol of L_.
    const bool keep = std::isfinite(*ll) && (cfg_.strict_recheck ? *ll > theta : *ll + cfg_.audit_tol >= L_);
    if (!keep) {
      tree_ = std::move(*copy);
      return false;
    }
    L_ = *ll;
  }
  return true;
}

Status CompatSearch::nni_stage() {
  const uint64_t S = cfg_.seed;
  uint64_t counter = 0;
  for (uint64_t r = 0; r < cfg_.nni_rounds; ++r) {
    QV_TRY(cycled_update(counter, (r << 33) ^ A_ ^ S ^ 0xd6e8feb86659fd93ULL));
    MlTree round_copy = tree_;
    const double L_start = L_;
    uint64_t a = 0;
    const uint64_t budget = r < cfg_.fullscan_rounds ? 0 : cfg_.edge_budget;
    for (uint64_t p = 0; p < cfg_.passes_per_round; ++p) {
      const uint64_t seed = A_ ^ a ^ (p << 32) ^ (r << 48) ^ S;
      auto pass =
          begin_pass(tree_, aln_, rates_, cfg_.quartet_sites, seed, budget, nni_cursor_, cfg_.edge_select, pool_);
      if (!pass) return pass.take_error();
      if (!*pass) break;
      const ScoringPass& ps = **pass;
      // An injected test replaces the quartet evaluation. Either one yields (moved node, gain).
      const auto scores = score_pass(ps, ps.selected.size(), pool_, [&](const NniCandidate& cd) {
        return nni_test_ ? (*nni_test_)(tree_, ps.cache, ps.up, cd)
                         : evaluate_nni_quartet(tree_, ps.cache, ps.up, cd, cfg_.eps, cfg_.opt_t);
      });
      std::vector<CompatMove> passing;
      for (size_t i = 0; i < scores.size(); ++i)
        if (scores[i] && scores[i]->second >= cfg_.quartet_delta_min)
          passing.push_back(make_move(ps.selected[i], scores[i]->first, scores[i]->second));
      if (passing.empty()) break;
      uint64_t accepted = 0;
      for (const CompatMove& mv : pick_compat_batch(std::move(passing), cfg_.batch)) {
        auto ok = attempt(mv, ps.cache.sites);
        if (!ok) return ok.take_error();
        if (!*ok) continue;
        ++A_;
        ++a;
        ++accepted;
      }
      if (accepted == 0) break;
    }
    // A round that accepted nothing ends the stage without a full-likelihood check.
    if (a == 0) break;
    auto kept = end_round(round_copy, L_start, cfg_.round_drop_tol);
    if (!kept) return kept.take_error();
    // For example, L_start = -1000 with min_improve = 0.1: keeping the round at -999.95 still ends
    // the stage.
    if (!*kept || L_ <= L_start + cfg_.min_improve) break;
  }
  return ok_status();
}

Status CompatSearch::spr_stage() {
  const uint64_t S = cfg_.seed;
  // The NNI count is frozen here so that SPR seeds do not change during the stage.
  const uint64_t A_end = A_;
  uint64_t counter = 0;
  for (uint64_t r = 0; r < cfg_.spr_rounds; ++r) {
    QV_TRY(cycled_update(counter, (r << 29) ^ S ^ A_end ^ 0x94d049bb133111ebULL));
    MlTree round_copy = tree_;
    const double L_start = L_;
    uint64_t m = 0, c = 0;
    const uint64_t budget = r < cfg_.spr_fullscan_rounds ? 0 : cfg_.spr_edge_budget;
    while (true) {
      const uint64_t seed = (c << 28) ^ m ^ (r << 44) ^ S ^ 0xc2b2ae3d27d4eb4fULL;
      auto pass = begin_pass(tree_, aln_, rates_, cfg_.spr_sites, seed, budget, spr_cursor_, cfg_.edge_select, pool_);
      if (!pass) return pass.take_error();
      if (!*pass) break;
      const ScoringPass& ps = **pass;
      const size_t n_sel = ps.selected.size();
      size_t k = n_sel;
      if (cfg_.spr_lowconf_only) {
        // For example, with frac 0.35 and minimum 48: 200 selected gives 70, 100 gives 48, and 30
        // gives 30. Only the first k selected candidates are scored, in selection order.
        const double frac = std::ceil(static_cast<double>(n_sel) * cfg_.spr_lowconf_edge_frac);
        k = static_cast<size_t>(frac);
        k = std::max<size_t>(k, cfg_.spr_lowconf_edge_min);
        k = std::clamp<size_t>(k, 1, n_sel);
      }
      const auto scores = score_pass(ps, k, pool_, [&](const NniCandidate& cd) {
        return me_quartet_score(tree_, ps.cache, ps.up, cd);
      });
      struct Spr {
        CompatMove mv;
        double gap;
      };
      std::vector<Spr> passing;
      for (size_t i = 0; i < k; ++i)
        if (scores[i] && scores[i]->gain >= cfg_.spr_delta_min)
          passing.push_back({make_move(ps.selected[i], scores[i]->moved, scores[i]->gain), scores[i]->gap});
      if (passing.empty()) break;
      auto by_gain = [](const Spr& x, const Spr& y) { return total_order_key(x.mv.gain) > total_order_key(y.mv.gain); };
      std::stable_sort(passing.begin(), passing.end(), by_gain);
      // c counts passes that had passing candidates, whether or not a chain is then chosen.
      ++c;
      std::optional<CompatMove> chosen;
      if (cfg_.spr_lowconf_only) {
        std::vector<double> gaps;
        for (const Spr& x : passing) gaps.push_back(x.gap);
        // Low-confidence mode takes the highest-gain move among those whose gap is at or below the
        // threshold and whose gain clears spr_lowconf_delta_min. Without such a move, it takes the
        // overall best only when fallback is on.
        const double thr = spr_gap_threshold(std::move(gaps), cfg_.spr_lowconf_gap_q, cfg_.spr_lowconf_gap_cap);
        for (const Spr& x : passing)  // already largest gain first
          if (x.gap <= thr && x.mv.gain >= cfg_.spr_lowconf_delta_min) {
            chosen = x.mv;
            break;
          }
        if (!chosen && cfg_.spr_lowconf_fallback) chosen = passing.front().mv;
      } else {
        chosen = passing.front().mv;
      }
      if (chosen) {
        MlTree copy = tree_;
        auto steps = spr_chain(tree_, aln_, ps.cache.sites, rates_, cfg_.spr_delta_min, chosen->p, chosen->c,
                               chosen->moved, cfg_.spr_len, pool_);
        if (!steps) return steps.take_error();
        // A chain that applied no step restores the tree copy. m counts steps across the round's
        // chains.
        if (*steps == 0) tree_ = std::move(copy);
        else m += *steps;
      }
      if (c >= cfg_.spr_chains_per_round) break;
    }
    // A round without any step ends the stage without calling end_round.
    if (m == 0) break;
    auto kept = end_round(round_copy, L_start, cfg_.spr_round_drop_tol);
    if (!kept) return kept.take_error();
    if (!*kept) break;
  }
  return ok_status();
}

}  // namespace

double spr_gap_threshold(std::vector<double> gaps, double gap_q, double gap_cap) {
  // gaps must be non-empty. The value at index round((q - 1) gap_q) of the sorted list is taken,
  // then capped. For example, 5 gaps with gap_q 0.35 give index round(1.4) = 1, the second
  // smallest.
  std::sort(gaps.begin(), gaps.end(), [](double x, double y) { return total_order_key(x) < total_order_key(y); });
  const size_t q = gaps.size();
  const auto at = static_cast<size_t>(std::round(static_cast<double>(q - 1) * gap_q));
  double thr = gaps[std::min(at, q - 1)];
  if (gap_cap > 0.0) thr = std::min(thr, gap_cap);
  // The 1e-12 margin lets gaps that differ from the threshold by less than that still pass the <=
  // test.
  return thr + 1e-12;
}

Result<uint64_t> spr_chain(MlTree& tree, const AlnView& aln, const std::vector<uint64_t>& columns,
                           const std::vector<double>* rates, double delta, size_t p, size_t c, size_t moved,
                           uint64_t limit, tbb::task_arena* pool) {
  // The first NNI is applied without rescoring. After that, each step follows the moved subtree x
  // up one level.
  if (!nni_swap(tree.nodes, p, c, moved)) return uint64_t{0};
  uint64_t steps = 1;
  size_t x = moved;
  if (limit == 1) return steps;
  while (true) {
    const size_t q = *tree.nodes[x].parent;
    if (!tree.nodes[q].parent) return steps;
    const size_t g = *tree.nodes[q].parent;
    const MlNode& gn = tree.nodes[g];
    // t is g's other child, which becomes the sibling of the next candidate edge (g, q).
    const size_t t = *gn.left == q ? *gn.right : *gn.left;
    // The cache and up vectors are rebuilt every step because the previous swap changed the tree.
    auto cache = build_jc_site_cache(tree, aln, columns, pool, rates);
    if (!cache) return cache.take_error();
    if (!std::isfinite(cache->loglik)) return steps;
    auto up = ml_up_vectors(tree, *cache, pool);
    if (!up) return up.take_error();
    const NniCandidate cand{g, q, t, *tree.nodes[q].left, *tree.nodes[q].right};
    const auto score = me_quartet_score(tree, *cache, *up, cand);
    // The chain continues only if the best rearrangement at (g, q) moves x again with a gain of at
    // least delta. It stops at the root, at limit, or on a non-finite likelihood, and returns the
    // number of swaps applied.
    if (!score || score->moved != x || score->gain < delta) return steps;
    if (!nni_swap(tree.nodes, g, q, x)) return steps;
    if (++steps == limit) return steps;
  }
}

Status ml_compat_search(MlTree& tree, const AlnView& aln, tbb::task_arena* pool, const CompatEdgeTest* nni_test) {
  return CompatSearch(tree, aln, pool, nni_test).run();
}

}  // namespace qv
