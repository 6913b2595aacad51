/*
 * Tests the compatibility maximum-likelihood search and its parts. These are the settings read
 * from QORVEL_ML_COMPAT_ environment variables, with defaults that depend on the alignment and
 * with clamps, then the CAT rate grid, its first estimate, prior and column reassignment, edge
 * selection and batches of moves that share no node, the minimum-evolution quartet score, SPR
 * chains and their gap threshold, and the whole search. Helpers build alignments column by column
 * and compare trees either field by field or by unrooted splits. Injected per-edge tests drive the
 * search's accept, audit and rollback paths on fixed proposals. Search tests first unset every
 * QORVEL_ML_ variable, so settings from the surrounding environment cannot change their outcome.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "ml/ml_compat.h"
#include "ml/ml_nni.h"
#include "ml/ml_search.h"
#include "ml/ml_tree.h"
#include "ml/tree_settings.h"
#include "ml_fixtures.h"

namespace qv {
namespace {

using namespace mltest;

// JC69 distance of a mismatch fraction, clamped as the first estimate is.
double jc_dist(double p) { return -0.75 * std::log(1.0 - (4.0 / 3.0) * p); }
// The JC distance just below a mismatch fraction of 3/4, where the log argument would reach zero.
// Tests use it as the capped distance between profiles that differ at every site, about 20.507.
const double kCapDist = jc_dist(0.749999999999);

// The taxon count is the length of the first column, so cols must be non-empty and all columns
// must be that long. random_aln only sizes the buffer, and every byte is then overwritten in
// taxon-major order, with taxon t and column j at t * n_sites + j.
Aln aln_from_columns(const std::vector<std::string>& cols) {
  const size_t n_taxa = cols[0].size(), n_sites = cols.size();
  Aln a = random_aln(n_taxa, n_sites, 1);
  for (size_t j = 0; j < n_sites; ++j)
    for (size_t t = 0; t < n_taxa; ++t) a.bytes[t * n_sites + j] = static_cast<uint8_t>(cols[j][t]);
  return a;
}

// Comparing these lists checks the topology under a fixed node numbering while ignoring branch
// lengths.
std::vector<std::optional<size_t>> parents(const MlTree& t) {
  std::vector<std::optional<size_t>> out;
  for (const MlNode& v : t.nodes) out.push_back(v.parent);
  return out;
}

// The unrooted topology: each internal branch as the leaf set on the side
// without leaf 0.
std::set<uint64_t> splits(const MlTree& t) {
  // below[v] is the bitmask of leaf samples under v, so every sample index must be below 64 for
  // the shift.
  std::vector<uint64_t> below(t.nodes.size(), 0);
  // Post-order visits both children before their parent, so each union reads finished masks.
  const std::vector<size_t> post = ml_postorder(t).value();
  for (size_t v : post) {
    const MlNode& n = t.nodes[v];
    below[v] = n.internal() ? below[*n.left] | below[*n.right] : uint64_t{1} << *n.sample;
  }
  std::set<uint64_t> out;
  const uint64_t all = below[t.root];
  for (size_t v = 0; v < t.nodes.size(); ++v) {
    // The root has no branch above it, and leaf branches are trivial splits.
    if (!t.nodes[v].parent || !t.nodes[v].internal()) continue;
    // Taking the side without leaf 0 makes the split independent of rooting. With five leaves, the
    // mask {1,2} is kept as it is, and {0,3,4} becomes {1,2}.
    const uint64_t side = below[v] & 1 ? all & ~below[v] : below[v];
    // Splits with a single leaf on either side say nothing about topology and are dropped.
    if (std::popcount(side) > 1 && std::popcount(all & ~side) > 1) out.insert(side);
  }
  return out;
}

// Branch lengths are compared with !=, so this demands bit-identical results. That is how serial
// and pooled runs, and untouched trees, are checked. Names and samples are not compared.
bool same_tree(const MlTree& a, const MlTree& b) {
  if (a.root != b.root || a.nodes.size() != b.nodes.size()) return false;
  for (size_t v = 0; v < a.nodes.size(); ++v) {
    const MlNode &x = a.nodes[v], &y = b.nodes[v];
    if (x.parent != y.parent || x.left != y.left || x.right != y.right || x.blen != y.blen) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Settings.

TEST(MlCompatSettings, DefaultsDependOnTheAlignment) {
  // The first argument is the taxon count and the second the column count. The round and
  // edge-budget defaults follow the taxon count: the budget stays 0 up to 512 taxa and is 512
  // above that.
  EXPECT_EQ(read_compat_settings(100, 1000).nni_rounds, 14u);
  EXPECT_EQ(read_compat_settings(3, 1000).nni_rounds, 4u);
  EXPECT_EQ(read_compat_settings(2, 1000).nni_rounds, 2u);
  EXPECT_EQ(read_compat_settings(512, 1000).edge_budget, 0u);
  const CompatSettings big = read_compat_settings(513, 5000);
  EXPECT_EQ(big.edge_budget, 512u);
  EXPECT_EQ(big.me_edge_budget, 512u);
  EXPECT_EQ(big.spr_edge_budget, 512u);
  EXPECT_EQ(big.quartet_sites, 2048u);
  EXPECT_EQ(big.cat_update_sites, 2048u);
  EXPECT_EQ(big.me_sites, 768u);
  EXPECT_EQ(big.spr_sites, 512u);
  // With 300 columns, every per-stage site sample equals the column count, which is below each
  // stage's own cap.
  const CompatSettings mid = read_compat_settings(50, 300);
  EXPECT_EQ(mid.quartet_sites, 300u);
  EXPECT_EQ(mid.cat_update_sites, 300u);
  EXPECT_EQ(mid.me_sites, 300u);
  EXPECT_EQ(mid.spr_sites, 300u);
  EXPECT_EQ(read_compat_settings(50, 20).quartet_sites, 20u);
  EXPECT_EQ(read_compat_settings(50, 5000).cat_update_sites, 2048u);
  // 4096 columns keep all 4096 for the CAT update, while 5000 fall back to 2048.
  EXPECT_EQ(read_compat_settings(50, 4096).cat_update_sites, 4096u);
  const CompatSettings d = read_compat_settings(50, 1000);
  EXPECT_TRUE(d.cat);
  EXPECT_EQ(d.ncat, 20u);
  EXPECT_EQ(d.me_rounds, 0u);
  EXPECT_EQ(d.spr_rounds, 0u);
  EXPECT_EQ(d.seed, 20260321u);
  EXPECT_EQ(d.spr_lowconf_delta_min, 0.0005);
  EXPECT_EQ(d.edge_select, EdgeSelect::Short);
}

TEST(MlCompatSettings, ClampsAndDependentDefaults) {
  {
    // Each value set here is either taken as given or clamped. Quartet sites 5 rises to 32, one
    // category to two, zero NNI rounds to one, and a NaN max rate becomes min rate + 1e-6. The gap
    // quantile 7 drops to 1, eps 0 becomes 1e-300, a negative min-improve becomes 0, and an ME
    // batch of 0 becomes 1. The SPR budget, left unset, follows EDGE_BUDGET.
    ScopedEnv a("QORVEL_ML_COMPAT_EDGE_BUDGET", "7"), b("QORVEL_ML_COMPAT_ME_EDGE_BUDGET", "3"),
        c("QORVEL_ML_COMPAT_QUARTET_SITES", "5"), e("QORVEL_ML_COMPAT_CAT_NCAT", "1"),
        f("QORVEL_ML_COMPAT_NNI_ROUNDS", "0"), g("QORVEL_ML_COMPAT_SPR_DELTA_MIN", "0.001"),
        h("QORVEL_ML_COMPAT_CAT_MAX_RATE", "nan"), i("QORVEL_ML_COMPAT_CAT_MIN_RATE", "2"),
        j("QORVEL_ML_COMPAT_SPR_LOWCONF_GAP_Q", "7"), k("QORVEL_ML_COMPAT_EPS", "0"),
        l("QORVEL_ML_COMPAT_MIN_IMPROVE", "-3"), m("QORVEL_ML_COMPAT_ME_BATCH", "0");
    const CompatSettings s = read_compat_settings(1000, 1000);
    EXPECT_EQ(s.edge_budget, 7u);
    EXPECT_EQ(s.me_edge_budget, 3u);
    EXPECT_EQ(s.spr_edge_budget, 7u);
    EXPECT_EQ(s.quartet_sites, 32u);
    EXPECT_EQ(s.ncat, 2u);
    EXPECT_EQ(s.nni_rounds, 1u);
    EXPECT_EQ(s.spr_lowconf_delta_min, 0.004);
    EXPECT_EQ(s.min_rate, 2.0);
    EXPECT_EQ(s.max_rate, 2.0 + 1e-6);
    EXPECT_EQ(s.spr_lowconf_gap_q, 1.0);
    EXPECT_EQ(s.eps, 1e-300);
    EXPECT_EQ(s.min_improve, 0.0);
    EXPECT_EQ(s.me_batch, 1u);
  }
  {
    // The category count is capped at 255, so it fits the uint8_t category index. The max rate is
    // capped at 1e6, and with strict recheck on, BATCH is held at 1 despite the request for 5.
    ScopedEnv a("QORVEL_ML_COMPAT_CAT_NCAT", "1000"), b("QORVEL_ML_COMPAT_CAT_MAX_RATE", "1e9"),
        c("QORVEL_ML_COMPAT_STRICT_RECHECK", "yes"), d("QORVEL_ML_COMPAT_BATCH", "5");
    const CompatSettings s = read_compat_settings(10, 100);
    EXPECT_EQ(s.ncat, 255u);
    EXPECT_EQ(s.max_rate, 1e6);
    EXPECT_EQ(s.batch, 1u);
  }
  {  // Without categories the rate bounds are not read.
    ScopedEnv a("QORVEL_ML_COMPAT_CAT", "0"), b("QORVEL_ML_COMPAT_CAT_MIN_RATE", "3");
    const CompatSettings s = read_compat_settings(10, 100);
    EXPECT_FALSE(s.cat);
    EXPECT_EQ(s.min_rate, 0.05);
  }
}

// Matching ignores case and surrounding spaces. Unset input falls back to Short, while an empty
// string or an unrecognised word such as "longest" gives Mixed.
TEST(MlCompatSettings, EdgeSelectionRule) {
  const struct {
    std::optional<std::string> raw;
    EdgeSelect rule;
  } cases[] = {
      {std::nullopt, EdgeSelect::Short}, {"\xff", EdgeSelect::Short},       {"short", EdgeSelect::Short},
      {" BLEN ", EdgeSelect::Short},     {"Shortest", EdgeSelect::Short},   {" Window ", EdgeSelect::RoundRobin},
      {"rr", EdgeSelect::RoundRobin},    {"SWEEP", EdgeSelect::RoundRobin}, {"roundrobin", EdgeSelect::RoundRobin},
      {"longest", EdgeSelect::Mixed},    {"", EdgeSelect::Mixed},
  };
  // The streamed text labels a failing case with its raw input.
  for (const auto& c : cases) EXPECT_EQ(parse_edge_select(c.raw), c.rule) << (c.raw ? *c.raw : "(unset)");
}

// ---------------------------------------------------------------------------
// Rate categories.

TEST(MlCompatCat, GridIsGeometricWithMeanOne) {
  // The grid runs from lo to hi in equal ratios and is then rescaled to mean 1. The end-to-end
  // ratio stays 20 / 0.05 = 400, and each step is 400^(1/19).
  const std::vector<double> g = cat_rate_grid(20, 0.05, 20.0);
  ASSERT_EQ(g.size(), 20u);
  double sum = 0.0;
  for (double x : g) sum += x;
  EXPECT_NEAR(sum / 20.0, 1.0, 1e-12);
  EXPECT_NEAR(g[19] / g[0], 400.0, 1e-9);
  for (size_t c = 1; c < 20; ++c) EXPECT_NEAR(g[c] / g[c - 1], std::pow(400.0, 1.0 / 19.0), 1e-12);
}

TEST(MlCompatCat, FirstEstimateAndPrior) {
  // Columns: constant; all four bases equal (capped: 20.507 before the clamp
  // to 20); one counted byte; A/T half and half in mixed case with U; C/G 3:1.
  const Aln a = aln_from_columns({"AAAA", "ACGT", "ANR-", "aUuA", "CCCG"});
  const double lo = 0.05, hi = 20.0;
  const CatState st = cat_first_state(a.view, 20, lo, hi, 0.5);
  // Five groups of one column: no smoothing, then scaled to mean 1.
  std::vector<double> v = {lo, hi, lo, jc_dist(0.5), jc_dist(0.25)};
  double mean = 0.0;
  for (double x : v) mean += x / 5.0;
  EXPECT_NEAR(jc_dist(0.749999999999), 20.507, 1e-3);
  // Each column's expected category is the grid entry nearest in log scale to its value over the
  // mean. Because the comparison is strict, a tie keeps the lower index.
  for (size_t j = 0; j < 5; ++j) {
    size_t best = 0;
    for (size_t c = 1; c < 20; ++c)
      if (std::fabs(std::log(v[j] / mean) - std::log(st.grid[c])) <
          std::fabs(std::log(v[j] / mean) - std::log(st.grid[best])))
        best = c;
    EXPECT_EQ(st.category[j], best) << j;
    EXPECT_EQ(st.site_rate[j], st.grid[best]);
  }
  EXPECT_EQ(st.category[0], st.category[2]);
  EXPECT_GT(st.category[1], st.category[3]);

  // 40 columns in 20 groups: the two columns of each group share their mean.
  std::vector<std::string> cols;
  // Column j replaces its first j % 29 taxa with a cycle of C, G, T, so more replacements mean a
  // larger distance. Columns j and j + 29 for j < 11 are identical.
  for (int j = 0; j < 40; ++j) {
    std::string c(40, 'A');
    for (int t = 0; t < j % 29; ++t) c[t] = "CGT"[t % 3];
    cols.push_back(c);
  }
  const CatState st40 = cat_first_state(aln_from_columns(cols).view, 20, lo, hi, 0.5);
  std::vector<size_t> order(40);
  for (size_t j = 0; j < 40; ++j) order[j] = j;
  // Sorting by j % 29 ranks columns by distance, and consecutive pairs in that order form the 20
  // groups. These are (0,29) through (10,39), then (11,12) through (27,28).
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return x % 29 < y % 29; });
  for (size_t g = 0; g < 20; ++g) EXPECT_EQ(st40.category[order[2 * g]], st40.category[order[2 * g + 1]]) << g;

  // Counts per category plus the weight, normalised. Categories {0,0,2,7} with 7 folded into the
  // last give counts 2, 0, 2, hence 2.5, 0.5 and 2.5 out of 5.5.
  const std::vector<double> p = cat_prior(0.5, {0, 0, 2, 7}, 3);
  EXPECT_NEAR(p[0], 2.5 / 5.5, 1e-15);
  EXPECT_NEAR(p[1], 0.5 / 5.5, 1e-15);
  EXPECT_NEAR(p[2], 2.5 / 5.5, 1e-15);  // 7 counts in the last category
  // With a zero or negative weight, an empty category gets no probability.
  EXPECT_EQ(cat_prior(0.0, {0, 2}, 3)[1], 0.0);
  EXPECT_EQ(cat_prior(-1.0, {0, 2}, 3)[1], 0.0);
}

// The choice of one column from ml_site_loglik at every grid rate.
CatChoice expected_choice(const MlTree& tree, const AlnView& aln, const CatState& st, uint64_t j, double tau,
                          double keep_pmin, double prior_weight, bool soft) {
  // A reference version of the reassignment rule, used to check cat_reassign_columns one column at
  // a time.
  const size_t ncat = st.grid.size();
  const auto post = ml_postorder(tree).value();
  std::vector<double> scratch, w(ncat), e(ncat);
  size_t best = 0;
  for (size_t c = 0; c < ncat; ++c) {
    // The rate is floored at 1e-8 so that a zero grid entry still gives a finite likelihood.
    const double l =
        ml_site_loglik(tree, aln, post, aln.n_taxa, std::max(st.grid[c], 1e-8), aln.n_sites, j, scratch).value();
    // The prior is floored at 1e-12 so that its log stays finite for empty categories.
    w[c] = l + prior_weight * std::log(std::max(st.prior[c], 1e-12));
    if (w[c] > w[best]) best = c;
  }
  double z = 0.0;
  // Tempered weights are taken relative to the best, with the exponent floored at -60 so that no
  // term underflows to zero.
  for (size_t c = 0; c < ncat; ++c) z += e[c] = std::exp(std::max(-60.0, (w[c] - w[best]) / tau));
  // The old category is kept when the best category's posterior is below keep_pmin. With keep 1.0
  // and more than one category this always keeps it, because z exceeds e[best]. With keep 0.0 it
  // never does.
  const size_t chosen = keep_pmin > e[best] / z ? st.category[j] : best;
  double rate = st.grid[chosen];
  // In soft mode the rate is the posterior mean over the grid, while the category is still the
  // chosen one.
  if (soft) {
    rate = 0.0;
    for (size_t c = 0; c < ncat; ++c) rate += e[c] / z * st.grid[c];
  }
  return {j, static_cast<uint8_t>(chosen), rate};
}

TEST(MlCompatCat, ReassignmentFollowsTheTemperedPosterior) {
  const MlTree tree = five_leaf_tree();
  const Aln a = simulate_on_tree(tree, 60, 3, 4.0);
  const CatState start = cat_first_state(a.view, 6, 0.05, 20.0, 0.5);
  std::vector<uint64_t> cols;
  // Only even columns are passed in, so odd columns must come back untouched.
  for (uint64_t j = 0; j < 60; j += 2) cols.push_back(j);
  const struct {
    double tau, keep, weight;
    bool soft;
  } cases[] = {{1.0, 0.55, 0.5, false}, {1.0, 0.0, 0.5, false}, {1.0, 1.0, 0.5, false},
               {3.0, 0.55, 2.0, true},  {0.2, 0.3, 0.0, false}};
  for (const auto& c : cases) {
    CatState st = start;
    ASSERT_TRUE(cat_reassign_columns(tree, a.view, st, cols, c.tau, c.keep, c.weight, c.soft, nullptr).ok());
    size_t moved = 0;
    for (uint64_t j = 0; j < 60; ++j) {
      if (j % 2) {
        EXPECT_EQ(st.category[j], start.category[j]);
        EXPECT_EQ(st.site_rate[j], start.site_rate[j]);
        continue;
      }
      const CatChoice want = expected_choice(tree, a.view, start, j, c.tau, c.keep, c.weight, c.soft);
      EXPECT_EQ(st.category[j], want.category) << j;
      EXPECT_NEAR(st.site_rate[j], want.rate, 1e-12 * want.rate) << j;
      moved += st.category[j] != start.category[j];
    }
    // These two checks follow from the keep rule in expected_choice.
    if (c.keep == 1.0) EXPECT_EQ(moved, 0u);
    if (c.keep == 0.0) EXPECT_GT(moved, 0u);
  }
  // Parallel and serial updates give the same state.
  CatState serial = start, parallel = start;
  ASSERT_TRUE(cat_reassign_columns(tree, a.view, serial, cols, 1.0, 0.2, 0.5, true, nullptr).ok());
  {
    // A minimum of one site sends the 30 listed columns down the parallel path.
    ScopedEnv e("QORVEL_ML_COMPAT_CAT_PAR_MIN_SITES", "1");
    ASSERT_TRUE(cat_reassign_columns(tree, a.view, parallel, cols, 1.0, 0.2, 0.5, true, nullptr).ok());
  }
  EXPECT_EQ(serial.category, parallel.category);
  EXPECT_EQ(serial.site_rate, parallel.site_rate);
}

TEST(MlCompatCat, ReassignmentErrorsLeaveTheStateAlone) {
  const MlTree tree = five_leaf_tree();
  const Aln a = simulate_on_tree(tree, 20, 4);
  const CatState start = cat_first_state(a.view, 4, 0.05, 20.0, 0.5);
  // Both the parallel path ("1") and the serial path ("1000") must reject the bad index 20 of a
  // 20-site alignment before writing anything.
  for (const char* par : {"1", "1000"}) {
    ScopedEnv e("QORVEL_ML_COMPAT_CAT_PAR_MIN_SITES", par);
    CatState st = start;
    auto r = cat_reassign_columns(tree, a.view, st, {0, 1, 20}, 1.0, 0.0, 0.5, false, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg, "CAT reassignment site index out of range");
    EXPECT_EQ(st.category, start.category);
    EXPECT_EQ(st.site_rate, start.site_rate);
  }
  CatState st = start;
  // A category buffer one shorter than site_rate must be refused.
  st.category.pop_back();
  auto r = cat_reassign_columns(tree, a.view, st, {0}, 1.0, 0.0, 0.5, false, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, "CAT reassignment received mismatched site buffers");
  MlTree bad = tree;
  // Sample 99 is outside the five taxa, and the leaf check reports it.
  bad.nodes[3].sample = 99;
  st = start;
  r = cat_reassign_columns(bad, a.view, st, {0}, 1.0, 0.0, 0.5, false, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, "ML leaf sample index out of range");
}

// ---------------------------------------------------------------------------
// Edge selection and batches.

std::vector<NniCandidate> numbered_candidates(size_t n) {
  // Field c equals i, so a selection reads back as candidate indexes. The other fields are offset
  // so they stay distinct.
  std::vector<NniCandidate> out;
  for (size_t i = 0; i < n; ++i) out.push_back({100 + i, i, 200 + i, 300 + i, 400 + i});
  return out;
}

std::vector<size_t> cs(const std::vector<NniCandidate>& v) {
  std::vector<size_t> out;
  for (const auto& c : v) out.push_back(c.c);
  return out;
}

TEST(MlCompatEdges, RoundRobinAndMixedSelection) {
  const auto cands = numbered_candidates(10);
  uint64_t cursor = 0;
  // The expected picks match cursor + i * count / budget rounded down, modulo the count: 10 / 3
  // gives 0, 3.33 and 6.67, so 0, 3 and 6. The cursor then advances by the integer stride of 3.
  EXPECT_EQ(cs(round_robin_edges(cands, 3, cursor)), (std::vector<size_t>{0, 3, 6}));
  EXPECT_EQ(cursor, 3u);
  EXPECT_EQ(cs(round_robin_edges(cands, 3, cursor)), (std::vector<size_t>{3, 6, 9}));
  EXPECT_EQ(cursor, 6u);
  // A budget that covers every candidate returns them all and leaves the cursor alone.
  EXPECT_EQ(cs(round_robin_edges(cands, 10, cursor)).size(), 10u);
  EXPECT_EQ(cursor, 6u);
  cursor = 27;  // taken modulo the count
  // With 27 mod 10 = 7 and a stride of 2.5, the picks are 7, 9.5, 12 and 14.5, which become 7, 9,
  // 2 and 4. The cursor moves by 10 / 4 = 2, to 9.
  EXPECT_EQ(cs(round_robin_edges(cands, 4, cursor)), (std::vector<size_t>{7, 9, 2, 4}));
  EXPECT_EQ(cursor, 9u);

  MlTree tree;
  tree.nodes.resize(10);
  const double lens[10] = {0.5, 0.1, 0.9, 0.1, 0.3, 0.05, 0.7, 0.2, 0.4, 0.6};
  for (size_t i = 0; i < 10; ++i) tree.nodes[i].blen = lens[i];
  cursor = 0;
  // A budget of 0, or one at least the count, selects everything and does not move the cursor.
  EXPECT_EQ(cs(select_compat_edges(tree, cands, 0, cursor, EdgeSelect::Mixed)).size(), 10u);
  EXPECT_EQ(cs(select_compat_edges(tree, cands, 12, cursor, EdgeSelect::RoundRobin)).size(), 10u);
  EXPECT_EQ(cursor, 0u);
  // Short takes the edges whose child branches are shortest: 5 (0.05), then 1 and 3 (0.1 each), in
  // index order on the tie.
  EXPECT_EQ(cs(select_compat_edges(tree, cands, 3, cursor, EdgeSelect::Short)), (std::vector<size_t>{5, 1, 3}));
  EXPECT_EQ(cursor, 0u);
  // Mixed, budget 4: three from the sweep (0, 3, 6), then the shortest not taken.
  EXPECT_EQ(cs(select_compat_edges(tree, cands, 4, cursor, EdgeSelect::Mixed)), (std::vector<size_t>{0, 3, 6, 5}));
  EXPECT_EQ(cursor, 3u);
  // Budget 1: the single candidate comes from the sweep.
  EXPECT_EQ(cs(select_compat_edges(tree, cands, 1, cursor, EdgeSelect::Mixed)), (std::vector<size_t>{3}));
  EXPECT_EQ(cursor, 3u);  // (3 + 10 / 1) mod 10
  cursor = 1;
  // The sweep gives 1, 3, 6 and 8. The shortest edge not yet taken is 5 (0.05), and after skipping
  // 1 and 3 the next is 7 (0.2).
  EXPECT_EQ(cs(select_compat_edges(tree, cands, 6, cursor, EdgeSelect::Mixed)),
            (std::vector<size_t>{1, 3, 6, 8, 5, 7}));
}

TEST(MlCompatEdges, BatchesShareNoNode) {
  auto mv = [](size_t p, size_t c, size_t s, size_t l, size_t r, double gain) {
    return CompatMove{p, c, s, l, r, l, gain};
  };
  const std::vector<CompatMove> moves = {
      mv(10, 11, 1, 2, 3, 0.5),  mv(11, 12, 4, 5, 6, 0.9),  // share 11: the larger gain wins
      mv(20, 21, 7, 8, 9, 0.9),                              // equal gain: kept after the first
      mv(30, 31, 13, 14, 15, 0.2), mv(40, 41, 16, 17, 9, 0.3),
  };
  // Moves are taken by decreasing gain, and equal gains keep their input order. Any move sharing a
  // node with one already taken is skipped: 41 loses to 21 on node 9, so 31 (gain 0.2) fills the
  // third place.
  const auto b = pick_compat_batch(moves, 8);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].c, 12u);
  EXPECT_EQ(b[1].c, 21u);
  EXPECT_EQ(b[2].c, 31u);
  const auto two = pick_compat_batch(moves, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].c, 21u);
}

// ---------------------------------------------------------------------------
// Minimum-evolution score.

// A hand-made cache on the five-leaf tree around the edge 6-5 (A = 0, B = 1,
// C = 2, D = outside 6): per site the state of each of A, B, C, D as a
// one-hot vector (-1: all ones). Branches of A, B, C are 1e-8 long.
struct MeFixture {
  MlTree tree = five_leaf_tree();
  JcSiteCache cache;
  std::vector<float> up;
  NniCandidate cand{6, 5, 2, 0, 1};
  // The partials are node-major, with node v and site k at (v * n + k) * 4. Leaves 0, 1 and 2 get
  // one-hot partials, D comes in through node 6's up vector, every scale is 0 and every rate is 1.
  explicit MeFixture(const std::vector<std::array<int, 4>>& sites) {
    for (size_t v : {0, 1, 2}) tree.nodes[v].blen = 1e-8;
    const size_t n = sites.size(), nc = tree.nodes.size();
    cache.node_count = nc;
    cache.sites.resize(n);
    cache.rates.assign(n, 1.0);
    cache.partials.assign(n * nc * 4, 0.0f);
    cache.scales.assign(n * nc, 0.0f);
    up.assign(n * nc * 4, 0.0f);
    auto put = [](float* v, int s) {
      // A negative state fills all four entries with 1, which matches any base.
      for (int i = 0; i < 4; ++i) v[i] = s < 0 || s == i ? 1.0f : 0.0f;
    };
    for (size_t k = 0; k < n; ++k) {
      put(cache.partials.data() + (0 * n + k) * 4, sites[k][0]);
      put(cache.partials.data() + (1 * n + k) * 4, sites[k][1]);
      put(cache.partials.data() + (2 * n + k) * 4, sites[k][2]);
      put(up.data() + (6 * n + k) * 4, sites[k][3]);
    }
  }
  // cand holds p = 6, c = 5, then 2, 0 and 1. c_left is A and c_right is B.
  std::optional<MeQuartetScore> score() const { return me_quartet_score(tree, cache, up, cand); }
};

TEST(MlCompatMe, ScoreWinnersGainsAndGaps) {
  // (A,C | B,D) everywhere: moving B (c_right) gives the pairing of score 0.
  auto s = MeFixture({{0, 1, 0, 1}, {2, 3, 2, 3}}).score();
  ASSERT_TRUE(s);
  // moved holds 0 for c_left and 1 for c_right. gain is the current score minus the best
  // alternative, and gap is the other alternative minus the best.
  EXPECT_EQ(s->moved, 1u);
  EXPECT_NEAR(s->gain, 2 * kCapDist, 1e-6);
  EXPECT_NEAR(s->gap, 2 * kCapDist, 1e-6);  // T0 = T2 = 2 cap, T1 = 0
  // (A,D | B,C): moving A (c_left).
  s = MeFixture({{0, 1, 1, 0}}).score();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->moved, 0u);
  // The current pairing is best: nothing.
  EXPECT_FALSE(MeFixture({{0, 0, 1, 1}, {2, 2, 3, 3}}).score());
  // Equal alternatives, both better than the current pairing: c_right, gap 0.
  s = MeFixture({{0, 1, 0, 1}, {0, 1, 1, 0}}).score();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->moved, 1u);
  EXPECT_NEAR(s->gain, 2 * kCapDist - 2 * jc_dist(0.749999999999 / 2), 1e-6);
  EXPECT_EQ(s->gap, 0.0);
  // A tie of the current pairing with the best alternative: nothing.
  EXPECT_FALSE(MeFixture({{0, 1, 0, 1}, {0, 0, 1, 1}, {0, 1, 1, 0}}).score());
  // An all-ones profile (a leaf holding N) is at distance 0 from everything:
  // A all ones and B with C: moving A puts B and C together.
  // Here T0 = d(C,D) = cap = T1 = d(B,D) and T2 = 0.
  s = MeFixture({{-1, 0, 0, 1}, {-1, 2, 2, 3}}).score();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->moved, 0u);
  EXPECT_NEAR(s->gain, kCapDist, 1e-6);
  EXPECT_NEAR(s->gap, kCapDist, 1e-6);
  // No sites: nothing.
  EXPECT_FALSE(MeFixture({}).score());
}

// ---------------------------------------------------------------------------
// SPR chains.

// Leaf 0 moved under node 6 (in the place of 2) and then, when the data put
// it next to 3 and 4, under the root.
TEST(MlCompatSpr, ChainStopRules) {
  const MlTree start = five_leaf_tree();
  // Leaf 0 evolves with 3 and 4; 1 and 2 together.
  MlTree truth = start;
  // nni_swap takes the parent, the child and the node to exchange, and it fails when they do not
  // fit the tree.
  ASSERT_TRUE(nni_swap(truth.nodes, 6, 5, 0).ok());  // 5 = (2, 1), 6 = (5, 0)
  ASSERT_TRUE(nni_swap(truth.nodes, 8, 6, 0).ok());  // 6 = (5, 7), 8 = (6, 0)
  for (MlNode& v : truth.nodes)
    if (v.parent) v.blen = 0.15;
  const Aln a = simulate_on_tree(truth, 3000, 11);
  const std::vector<uint64_t> cols = iota_cols(3000);
  // Each call starts from the edge 6-5 with leaf 0 to move and returns the number of steps taken.
  // limit bounds the steps and delta is the gain a later step needs.
  auto chain = [&](uint64_t limit, double delta, MlTree& t) {
    return spr_chain(t, a.view, cols, nullptr, delta, 6, 5, 0, limit, nullptr).value();
  };
  MlTree t = start;
  EXPECT_EQ(chain(1, 1e-4, t), 1u);
  EXPECT_EQ(t.nodes[0].parent, 6u);
  t = start;
  EXPECT_EQ(chain(2, 1e-4, t), 2u);
  EXPECT_EQ(t.nodes[0].parent, 8u);
  // At a child of the root the chain ends, whatever the limit.
  t = start;
  EXPECT_EQ(chain(5, 1e-4, t), 2u);
  EXPECT_EQ(parents(t), parents(truth));
  // A step below the threshold is not taken.
  t = start;
  // The first swap is made whatever the delta, and only the next step is held to it, so a huge
  // delta still gives one step.
  EXPECT_EQ(chain(5, 1e9, t), 1u);
  // A refused first swap: nothing changes.
  t = start;
  // 5 is a child of 6, not of 7, so the first swap is refused, the chain takes no steps and the
  // tree is left as it was.
  EXPECT_EQ(spr_chain(t, a.view, cols, nullptr, 1e-4, 7, 5, 0, 3, nullptr).value(), 0u);
  EXPECT_TRUE(same_tree(t, start));

  // When 0 belongs with 3 and 4, the best pairing of the next step moves
  // q's other child (the clade of 1 and 2), and the chain stops after one.
  MlTree near = start, other = start;
  ASSERT_TRUE(nni_swap(near.nodes, 6, 5, 0).ok());
  ASSERT_TRUE(nni_swap(other.nodes, 6, 5, 0).ok());
  ASSERT_TRUE(nni_swap(other.nodes, 8, 6, 5).ok());  // 6 = (7, 0), 8 = (6, 5)
  // In `other`, 0 sits beside 7 and the clade of 1 and 2 is moved up under 8.
  const Aln b = simulate_on_tree(other, 3000, 12, 2.0);
  t = start;
  EXPECT_EQ(spr_chain(t, b.view, cols, nullptr, 1e-4, 6, 5, 0, 5, nullptr).value(), 1u);
  EXPECT_EQ(parents(t), parents(near));
}

TEST(MlCompatSpr, LowConfidenceThreshold) {
  std::vector<double> gaps = {0.009, 0.002, 0.010, 0.004, 0.001, 0.007, 0.003, 0.008, 0.006, 0.005};
  // The result is the sorted gap at index round((n - 1) * q), lowered to the cap when a positive
  // cap is smaller, plus 1e-12. A cap of 0 means no cap.
  EXPECT_EQ(spr_gap_threshold(gaps, 0.35, 0.0), 0.004 + 1e-12);  // index round(9 * 0.35) = 3
  EXPECT_EQ(spr_gap_threshold(gaps, 0.35, 0.015), 0.004 + 1e-12);
  EXPECT_EQ(spr_gap_threshold(gaps, 0.35, 0.0025), 0.0025 + 1e-12);
  EXPECT_EQ(spr_gap_threshold(gaps, 1.0, 0.0), 0.010 + 1e-12);
  EXPECT_EQ(spr_gap_threshold(gaps, 0.0, 0.0), 0.001 + 1e-12);
  EXPECT_EQ(spr_gap_threshold(gaps, 0.5, 0.0), 0.006 + 1e-12);  // round(4.5) = 5, half away from zero
  // With one gap of 0.3, the cap of 0.015 is smaller and wins.
  EXPECT_EQ(spr_gap_threshold({0.3}, 0.35, 0.015), 0.015 + 1e-12);
}

// ---------------------------------------------------------------------------
// The search and its stages.

// The five-leaf tree with its branches `factor` times as long.
MlTree scaled_five_leaf_tree(double factor) {
  MlTree t = five_leaf_tree();
  for (MlNode& v : t.nodes) v.blen *= factor;
  return t;
}

// The log-likelihood over every column, computed serially, is used to compare trees across runs.
double full_loglik(const MlTree& t, const AlnView& aln) {
  return ml_tree_loglik(t, aln, iota_cols(aln.n_sites), nullptr).value();
}

struct ClearCompatEnv {
  // Names are collected before anything is unset, because unsetenv changes environ while the loop
  // walks it.
  ClearCompatEnv() {
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      if (kv.rfind("QORVEL_ML_", 0) == 0) names.push_back(kv.substr(0, kv.find('=')));
    }
    for (const auto& n : names) unsetenv(n.c_str());
  }
  std::vector<std::string> names;
};

// A per-edge test that proposes, at the edge 6-5 only, to move `leaf` when it
// is a child of 5, with the given gain.
CompatEdgeTest propose(size_t leaf, double gain) {
  // The cache and up vectors are ignored. leaf and gain are captured by value, so the returned
  // test outlives this call.
  return [=](const MlTree&, const JcSiteCache&, const std::vector<float>&,
             const NniCandidate& cd) -> std::optional<std::pair<size_t, double>> {
    if (cd.p == 6 && cd.c == 5 && (cd.c_left == leaf || cd.c_right == leaf)) return std::make_pair(leaf, gain);
    return std::nullopt;
  };
}

TEST(MlCompatSearch, QuartetRoundsAcceptAuditRecheckAndRollBack) {
  ClearCompatEnv clear;
  // With CAT off, only the quartet rounds and their checks act on the proposals.
  ScopedEnv no_cat("QORVEL_ML_COMPAT_CAT", "0");
  const MlTree truth = scaled_five_leaf_tree(2.0);
  const Aln a = simulate_on_tree(truth, 800, 21);
  MlTree bad = truth;  // 0 and 2 exchanged
  ASSERT_TRUE(nni_swap(bad.nodes, 6, 5, 0).ok());
  // `worse` moves leaf 0 in the true tree, giving `bad`. `better` moves leaf 2 in `bad`, giving
  // back the truth.
  const CompatEdgeTest worse = propose(0, 1.0), better = propose(2, 1.0);
  auto run = [&](const MlTree& start, const CompatEdgeTest& test) {
    MlTree t = start;
    EXPECT_TRUE(ml_compat_search(t, a.view, nullptr, &test).ok());
    return t;
  };
  // A move accepted on the test alone is undone with its round.
  EXPECT_TRUE(same_tree(run(truth, worse), truth));
  {
    ScopedEnv tol("QORVEL_ML_COMPAT_ROUND_DROP_TOL", "1e9");
    const MlTree t = run(truth, worse);
    EXPECT_EQ(parents(t), parents(bad));
    // An audit after every round reverts the move even with the round tolerance set to 1e9. An
    // audit tolerance of 1e9 then lets it through again.
    ScopedEnv audit("QORVEL_ML_COMPAT_AUDIT_EVERY", "1");
    EXPECT_TRUE(same_tree(run(truth, worse), truth));  // the audit rejects it
    ScopedEnv audit_tol("QORVEL_ML_COMPAT_AUDIT_TOL", "1e9");
    EXPECT_EQ(parents(run(truth, worse)), parents(bad));
  }
  {
    // A strict recheck tests each move on its own likelihood. It refuses the harmful one and takes
    // the helpful one.
    ScopedEnv strict("QORVEL_ML_COMPAT_STRICT_RECHECK", "1");
    EXPECT_TRUE(same_tree(run(truth, worse), truth));
    const MlTree t = run(bad, better);
    EXPECT_EQ(parents(t), parents(truth));
    EXPECT_GT(full_loglik(t, a.view), full_loglik(bad, a.view) + 0.1);
    // A required improvement of 1e9 refuses even the helpful move.
    ScopedEnv improve("QORVEL_ML_COMPAT_MIN_IMPROVE", "1e9");
    EXPECT_TRUE(same_tree(run(bad, better), bad));
  }
  // A gain below QUARTET_DELTA_MIN (0.01) is not a move.
  EXPECT_TRUE(same_tree(run(bad, propose(2, 0.005)), bad));
  {
    ScopedEnv delta("QORVEL_ML_COMPAT_QUARTET_DELTA_MIN", "0.001");
    EXPECT_EQ(parents(run(bad, propose(2, 0.005))), parents(truth));
  }
  // NNI_ROUNDS=0 still runs one round.
  {
    // The round count is clamped up to one, so the helpful move is still made.
    ScopedEnv rounds("QORVEL_ML_COMPAT_NNI_ROUNDS", "0");
    EXPECT_EQ(parents(run(bad, better)), parents(truth));
  }
}

TEST(MlCompatSearch, MinimumEvolutionAndSprStages) {
  ClearCompatEnv clear;
  const MlTree truth = scaled_five_leaf_tree(2.0);
  const Aln a = simulate_on_tree(truth, 1500, 31);
  MlTree bad = truth;
  ASSERT_TRUE(nni_swap(bad.nodes, 6, 5, 0).ok());
  // A test that proposes nothing, so no quartet move can happen and any change comes from the ME
  // or SPR stage.
  const CompatEdgeTest none = [](const MlTree&, const JcSiteCache&, const std::vector<float>&,
                                 const NniCandidate&) -> std::optional<std::pair<size_t, double>> {
    return std::nullopt;
  };
  auto run = [&](const MlTree& start) {
    MlTree t = start;
    EXPECT_TRUE(ml_compat_search(t, a.view, nullptr, &none).ok());
    return t;
  };
  // ME_ROUNDS and SPR_ROUNDS both default to 0, as the settings test shows.
  EXPECT_TRUE(same_tree(run(bad), bad));  // no ME or SPR stage by default
  {
    ScopedEnv me("QORVEL_ML_COMPAT_ME_ROUNDS", "3");
    // Splits are compared because these stages may renumber or reroot nodes while keeping the
    // unrooted topology.
    EXPECT_EQ(splits(run(bad)), splits(truth));
    EXPECT_EQ(splits(run(truth)), splits(truth));  // already optimal
  }
  for (const char* lowconf : {"0", "1"}) {
    ScopedEnv spr("QORVEL_ML_COMPAT_SPR_ROUNDS", "3"), only("QORVEL_ML_COMPAT_SPR_LOWCONF_ONLY", lowconf),
        fb("QORVEL_ML_COMPAT_SPR_LOWCONF_FALLBACK", "1"), chains("QORVEL_ML_COMPAT_SPR_CHAINS_PER_ROUND", "0");
    EXPECT_EQ(splits(run(bad)), splits(truth)) << lowconf;
    EXPECT_EQ(splits(run(truth)), splits(truth)) << lowconf;
  }
  {  // Low-confidence only, without fallback: the clear edge is left alone.
    // A gap cap of 1e-9 lowers the threshold so far that the wrong edge does not count as
    // low-confidence, and without fallback no chain starts.
    ScopedEnv spr("QORVEL_ML_COMPAT_SPR_ROUNDS", "2"), gap("QORVEL_ML_COMPAT_SPR_LOWCONF_GAP_CAP", "1e-9");
    EXPECT_TRUE(same_tree(run(bad), bad));
  }
}

// Joins of 256 or more active nodes scan their rows in the pool: the same
// start tree as the serial scan, ties of Q included (300 rows that repeat 15
// sequences).
TEST(MlStartTree, PooledJoinsEqualTheSerialOnes) {
  const size_t n = 300, m = 40;
  Aln a = random_aln(n, m, 9);
  // Rows 15 to 299 copy row t % 15, so many pairs are identical and the Q values tie. The pooled
  // scan must break those ties exactly as the serial one does.
  for (size_t t = 15; t < n; ++t) std::copy_n(a.bytes.begin() + (t % 15) * m, m, a.bytes.begin() + t * m);
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back("s" + std::to_string(i));
  auto pool = make_tree_pool(4).value();
  // Both distance variants passed as the last argument are checked.
  for (bool jc : {false, true}) {
    const MlTree serial = ml_nj_start_tree(a.view, ids, n, 1, nullptr, jc).value();
    const MlTree pooled = ml_nj_start_tree(a.view, ids, n, 1, pool.get(), jc).value();
    EXPECT_TRUE(same_tree(serial, pooled)) << jc;
  }
}

TEST(MlCompatSearch, WholeSearchOnASimulatedAlignment) {
  ClearCompatEnv clear;
  // A random 24-taxon tree, its alignment, the neighbour-joining start.
  std::mt19937 gen(5);
  MlTree truth;
  const size_t n = 24;
  truth.nodes.resize(2 * n - 1);
  std::vector<size_t> open;
  for (size_t i = 0; i < n; ++i) {
    truth.nodes[i].sample = i;
    truth.nodes[i].name = "t" + std::to_string(i);
    open.push_back(i);
  }
  // The tree is built by joining two random open nodes under each new internal node. The 23
  // internal nodes take indexes 24 to 46, so the last one, 2n - 2, is the root. Branch lengths run
  // from 0.02 to 0.119.
  for (size_t u = n; u < 2 * n - 1; ++u) {
    const size_t x = open[gen() % open.size()];
    open.erase(std::find(open.begin(), open.end(), x));
    const size_t y = open[gen() % open.size()];
    open.erase(std::find(open.begin(), open.end(), y));
    truth.nodes[u].left = x;
    truth.nodes[u].right = y;
    truth.nodes[x].parent = truth.nodes[y].parent = u;
    truth.nodes[x].blen = 0.02 + 0.1 * (gen() % 100) / 100.0;
    truth.nodes[y].blen = 0.02 + 0.1 * (gen() % 100) / 100.0;
    open.push_back(u);
  }
  truth.root = 2 * n - 2;
  const Aln a = simulate_on_tree(truth, 400, 7);
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back("t" + std::to_string(i));
  const MlTree start = ml_nj_start_tree(a.view, ids, n, 1, nullptr, true).value();
  const double ll0 = full_loglik(start, a.view);
  auto pool = make_tree_pool(4).value();
  // Setting the three parallel minimums to 8 sends the 400 columns through the pooled paths. The
  // run must match the serial one exactly and improve on the neighbour-joining start, both with
  // CAT on and with CAT off.
  for (const char* cat : {"1", "0"}) {
    ScopedEnv c("QORVEL_ML_COMPAT_CAT", cat), me("QORVEL_ML_COMPAT_ME_ROUNDS", "2"),
        spr("QORVEL_ML_COMPAT_SPR_ROUNDS", "2"), par("QORVEL_ML_COMPAT_CAT_PAR_MIN_SITES", "8"),
        up("QORVEL_ML_UP_PAR_MIN_SITES", "8"), cache("QORVEL_ML_CACHE_PAR_MIN_SITES", "8");
    MlTree serial = start, parallel = start;
    ASSERT_TRUE(ml_compat_search(serial, a.view, nullptr).ok());
    ASSERT_TRUE(ml_compat_search(parallel, a.view, pool.get()).ok());
    EXPECT_TRUE(same_tree(serial, parallel)) << cat;
    EXPECT_GT(full_loglik(serial, a.view), ll0) << cat;
  }
  // No columns: nothing changes, whatever the settings.
  ScopedEnv me("QORVEL_ML_COMPAT_ME_ROUNDS", "2");
  // Zero columns, with ME_ROUNDS still set to 2, must leave the start tree unchanged.
  Aln empty = random_aln(n, 0, 1);
  MlTree t = start;
  ASSERT_TRUE(ml_compat_search(t, empty.view, nullptr).ok());
  EXPECT_TRUE(same_tree(t, start));
}

}  // namespace
}  // namespace qv
