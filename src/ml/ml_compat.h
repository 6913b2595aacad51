// The compatibility search of the maximum-likelihood tree (ml_mode "compat"):
// per-column rate categories re-chosen by a tempered posterior, rounds of
// minimum-evolution NNI, rounds of quartet-tested NNI judged by the full
// log-likelihood, and SPR moves made as chains of NNI steps. Every pass
// works on a stratified sample of the columns and a budget of edges; the
// settings are read from QORVEL_ML_COMPAT_* at every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "ml/ml_nni.h"
#include "ml/ml_tree.h"

namespace qv {

// ---------------------------------------------------------------------------
// Settings.

enum class EdgeSelect { Short, RoundRobin, Mixed };

// Effective values of the search settings (see kCompatSettings in
// ml_compat.cpp for names, defaults and clamps).
struct CompatSettings {
  bool cat = true;
  uint64_t ncat = 20;
  uint64_t cat_update_every = 1;
  uint64_t cat_update_sites = 0;
  double post_tau = 1.0;
  double keep_pmin = 0.55;
  bool soft_rate = false;
  double prior_weight = 0.5;
  double prior_alpha = 0.5;
  double min_rate = 0.05;
  double max_rate = 20.0;
  uint64_t nni_rounds = 2;
  uint64_t me_rounds = 0;
  double min_improve = 0.1;
  uint64_t local_blen_passes = 1;
  bool local_blen_reuse = true;
  bool opt_t = true;
  double eps = 1e-300;
  double quartet_delta_min = 0.01;
  uint64_t quartet_sites = 0;
  uint64_t seed = 0;
  bool strict_recheck = false;
  uint64_t audit_every = 0;
  double audit_tol = 0.05;
  double round_drop_tol = 0.0;
  uint64_t batch = 8;
  uint64_t passes_per_round = 1;
  uint64_t edge_budget = 0;
  uint64_t fullscan_rounds = 0;
  double me_delta_min = 1e-4;
  uint64_t me_batch = 4;
  uint64_t me_passes_per_round = 1;
  uint64_t me_local_blen_passes = 0;
  uint64_t me_edge_budget = 0;
  uint64_t me_fullscan_rounds = 0;
  uint64_t me_sites = 0;
  uint64_t spr_rounds = 0;
  uint64_t spr_len = 2;
  uint64_t spr_chains_per_round = 2;
  double spr_delta_min = 1e-4;
  uint64_t spr_edge_budget = 0;
  uint64_t spr_fullscan_rounds = 0;
  uint64_t spr_sites = 0;
  double spr_round_drop_tol = 0.0;
  bool spr_lowconf_only = true;
  double spr_lowconf_gap_q = 0.35;
  double spr_lowconf_gap_cap = 0.015;
  double spr_lowconf_delta_min = 5e-4;
  bool spr_lowconf_fallback = false;
  double spr_lowconf_edge_frac = 0.35;
  uint64_t spr_lowconf_edge_min = 48;
  EdgeSelect edge_select = EdgeSelect::Short;
};

// Reads every setting once, in table order, for an alignment of n_taxa rows
// and n_cols columns.
CompatSettings read_compat_settings(uint64_t n_taxa, uint64_t n_cols);

// The selection rule of a QORVEL_ML_COMPAT_EDGE_SELECT text (none: unset or
// not UTF-8).
EdgeSelect parse_edge_select(const std::optional<std::string>& raw);

// ---------------------------------------------------------------------------
// Rate categories.

struct CatState {
  std::vector<double> grid;       // ncat rates, increasing, mean 1
  std::vector<uint8_t> category;  // per column
  std::vector<double> site_rate;  // per column: the site rates of the kernels
  std::vector<double> prior;      // per category, sums to 1
};

struct CatChoice {
  uint64_t column = 0;
  uint8_t category = 0;
  double rate = 1.0;
};

// ncat rates geometric from min_rate to max_rate, scaled to mean 1.
std::vector<double> cat_rate_grid(size_t ncat, double min_rate, double max_rate);

// The first categories from the alignment alone: per-column JC69 distance
// of the mismatch fraction, smoothed over quantile groups, scaled to mean 1,
// nearest grid rate; the prior from alpha.
CatState cat_first_state(const AlnView& aln, size_t ncat, double min_rate, double max_rate, double alpha);

// max(alpha, 0) + count of each category, normalised.
std::vector<double> cat_prior(double alpha, const std::vector<uint8_t>& category, size_t ncat);

// Re-chooses the category and rate of every listed column against the
// categories as they were when the call began; nothing changes on error.
// Errors: "CAT reassignment received mismatched site buffers", "CAT
// reassignment site index out of range", those of the likelihood kernels.
// Columns run in parallel from QORVEL_ML_COMPAT_CAT_PAR_MIN_SITES (default
// 256) on `pool`, or the process-wide pool.
Status cat_reassign_columns(const MlTree& tree, const AlnView& aln, CatState& state,
                            const std::vector<uint64_t>& columns, double post_tau, double keep_pmin,
                            double prior_weight, bool soft_rate, tbb::task_arena* pool);

// ---------------------------------------------------------------------------
// Edge selection and batches.

struct CompatMove {
  size_t p = 0, c = 0, s = 0, c_left = 0, c_right = 0;
  size_t moved = 0;
  double gain = 0.0;
  NniMove nni() const { return {p, c, s, moved, gain}; }
};

// k candidates spread evenly from the cursor, which then moves on by n / k;
// all of them (cursor unchanged) when k >= n.
std::vector<NniCandidate> round_robin_edges(const std::vector<NniCandidate>& cands, size_t k, uint64_t& cursor);

// The candidates to score under a budget (0: all, in node-id order).
std::vector<NniCandidate> select_compat_edges(const MlTree& tree, const std::vector<NniCandidate>& cands,
                                              size_t budget, uint64_t& cursor, EdgeSelect rule);

// Largest gains first; a move sharing a node with an earlier one is left out.
std::vector<CompatMove> pick_compat_batch(std::vector<CompatMove> moves, size_t batch);

// ---------------------------------------------------------------------------
// Minimum-evolution score and SPR chains.

struct MeQuartetScore {
  size_t moved = 0;  // c_left or c_right
  double gain = 0.0;  // > 0
  double gap = 0.0;   // second-lowest pairing score minus the lowest
};

// The three pairings of the subtrees around the candidate's edge by the sum
// of two JC69-corrected profile distances; a result when one beats the
// current pairing.
std::optional<MeQuartetScore> me_quartet_score(const MlTree& tree, const JcSiteCache& cache,
                                               const std::vector<float>& up, const NniCandidate& cand);

// An NNI moving `moved` under p, then steps carrying it towards the root
// while the minimum-evolution score keeps choosing it with gain >= delta, at
// most `limit` steps in all. Returns the steps applied.
Result<uint64_t> spr_chain(MlTree& tree, const AlnView& aln, const std::vector<uint64_t>& columns,
                           const std::vector<double>* rates, double delta, size_t p, size_t c, size_t moved,
                           uint64_t limit, tbb::task_arena* pool);

// The low-confidence threshold of the SPR stage over the gaps of the passing
// candidates (not empty): the gap_q quantile of the sorted gaps, capped by
// gap_cap when it is > 0, plus 1e-12.
double spr_gap_threshold(std::vector<double> gaps, double gap_q, double gap_cap);

// ---------------------------------------------------------------------------
// The search: edits the start tree in place.

// The per-edge test of the quartet NNI stage: (child of c to exchange with s,
// gain) or nothing. The search uses evaluate_nni_quartet; tests may replace it.
using CompatEdgeTest = std::function<std::optional<std::pair<size_t, double>>(
    const MlTree&, const JcSiteCache&, const std::vector<float>&, const NniCandidate&)>;

Status ml_compat_search(MlTree& tree, const AlnView& aln, tbb::task_arena* pool,
                        const CompatEdgeTest* nni_test = nullptr);

}  // namespace qv
