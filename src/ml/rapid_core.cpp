// Rapid-core neighbour joining: distances in a lower-triangular store with a
// slot for every node of the final tree, a short sorted candidate list and a
// heap of newer nodes per row, a global heap of per-row lower bounds of Q,
// and exact cross-checks of the proposed pair whose depth is set by a mode.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <queue>
#include <string>

#include <fmt/format.h>

#include "ml/bound_heap.h"
#include "ml/lower_tri.h"
#include "ml/newick.h"
#include "ml/nj_methods.h"
#include "ml/tree_settings.h"

namespace qv {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Returns the product, or the largest uint64_t when it would overflow, so derived caps never wrap
// to a small number: sat_mul(2^63, 2) gives 2^64 - 1.
inline uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kMaxU64 : r;
}
// Floors at zero. For example, sat_sub(40, 256) is 0, so a window larger than the created list
// starts at its first entry.
inline uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// --- Settings ------------------------------------------------------------------

enum class RapidCoreMode : uint8_t { Fast = 0, Lowmem = 1, Hybrid = 2, Accurate = 3 };

// Each enumerator indexes both kSettings and RapidCoreSettings::v. resolve_settings walks the
// table by position, so the order here must match the table rows. kSettingCount sizes both arrays.
enum Setting : uint8_t {
  kPopMult, kUnrefreshed, kMinRefresh, kBatchRows, kNewWindow, kExtraCap, kStrictSteps, kChainSteps,
  kVerifyEvery, kVerifyHi, kVerifyMid, kVerifyLow, kHiActive, kMidActive, kReplayRows, kReplayEvery,
  kDynamicRecheck, kDynamicMaxBoost, kLowmemGlobalRows, kLowmemLocalEvery, kBootstrapRounds, kBootstrapEvery,
  kRecheckFullscan, kRecheckActive, kRowK, kProfile, kSettingCount
};

// Switch rows are read with env_bool_or and stored as 0 or 1. Usize rows are read as numbers.
enum class Kind : uint8_t { Usize, Switch };
// Applied only to values taken from the environment, never to defaults. ZeroToOne turns 0 into 1,
// and AtLeast8 raises anything below 8 to 8.
enum class Rule : uint8_t { AsSet, ZeroToOne, AtLeast8 };
// Defaults that depend on n: max(floor, floor(n * num / den)).
struct NDefault {
  uint64_t floor, num, den;
};
// A row whose default is kNone and that has no environment value keeps set[k] false.
constexpr uint64_t kNone = kMaxU64;   // no default (optional setting)
// resolve_settings replaces this with max(floor, n * num / den).
constexpr uint64_t kByN = kMaxU64 - 1;  // default from the n rule of the row

struct SettingRow {
  const char* name;
  Kind kind;
  // Indexed by the numeric value of RapidCoreMode.
  std::array<uint64_t, 4> def;  // fast, lowmem, hybrid, accurate
  Rule rule;
  NDefault by_n;
};

// For n = 100 the n rules give HI_ACTIVE max(16, 300/4) = 75, MID_ACTIVE max(8, 100/3) = 33 and
// RECHECK_ACTIVE max(16, 100/2) = 50.
constexpr std::array<SettingRow, kSettingCount> kSettings{{
    {"QORVEL_RAPID_POP_MULT", Kind::Usize, {4, 4, 4, 8}, Rule::ZeroToOne, {}},
    {"QORVEL_RAPID_UNREFRESHED", Kind::Usize, {kNone, kNone, kNone, kNone}, Rule::AsSet, {}},
    {"QORVEL_RAPID_MIN_REFRESH", Kind::Usize, {16, 16, 16, 32}, Rule::ZeroToOne, {}},
    {"QORVEL_RAPID_BATCH_ROWS", Kind::Usize, {8, 12, 16, 24}, Rule::AsSet, {}},
    {"QORVEL_RAPID_NEW_WINDOW", Kind::Usize, {0, 256, 256, 0}, Rule::AsSet, {}},
    {"QORVEL_RAPID_EXTRA_CAP", Kind::Usize, {0, 64, 64, 0}, Rule::AsSet, {}},
    {"QORVEL_RAPID_STRICT_STEPS", Kind::Usize, {2, 6, 8, 8}, Rule::AsSet, {}},
    {"QORVEL_RAPID_CHAIN_STEPS", Kind::Usize, {8, 12, 16, 16}, Rule::AsSet, {}},
    {"QORVEL_RAPID_VERIFY_EVERY", Kind::Usize, {kNone, kNone, kNone, kNone}, Rule::AsSet, {}},
    {"QORVEL_RAPID_VERIFY_HI", Kind::Usize, {0, 0, 32, 16}, Rule::AsSet, {}},
    {"QORVEL_RAPID_VERIFY_MID", Kind::Usize, {0, 0, 64, 64}, Rule::AsSet, {}},
    {"QORVEL_RAPID_VERIFY_LOW", Kind::Usize, {0, 0, 0, 0}, Rule::AsSet, {}},
    {"QORVEL_RAPID_HI_ACTIVE", Kind::Usize, {kByN, kByN, kByN, kByN}, Rule::AsSet, {16, 3, 4}},
    {"QORVEL_RAPID_MID_ACTIVE", Kind::Usize, {kByN, kByN, kByN, kByN}, Rule::AsSet, {8, 1, 3}},
    {"QORVEL_RAPID_HYBRID_REPLAY_ROWS", Kind::Usize, {0, 48, 64, 0}, Rule::AsSet, {}},
    {"QORVEL_RAPID_HYBRID_REPLAY_EVERY", Kind::Usize, {0, 8, 8, 0}, Rule::AsSet, {}},
    {"QORVEL_RAPID_DYNAMIC_RECHECK", Kind::Switch, {0, 1, 1, 0}, Rule::AsSet, {}},
    {"QORVEL_RAPID_DYNAMIC_MAX_BOOST", Kind::Usize, {1, 3, 4, 1}, Rule::ZeroToOne, {}},
    {"QORVEL_RAPID_LOWMEM_GLOBAL_ROWS", Kind::Usize, {0, 4, 4, 0}, Rule::AsSet, {}},
    {"QORVEL_RAPID_LOWMEM_LOCAL_EVERY", Kind::Usize, {0, 2, 4, 0}, Rule::AsSet, {}},
    {"QORVEL_RAPID_ACCURATE_BOOTSTRAP_ROUNDS", Kind::Usize, {0, 0, 0, 96}, Rule::AsSet, {}},
    {"QORVEL_RAPID_ACCURATE_BOOTSTRAP_EVERY", Kind::Usize, {0, 0, 0, 8}, Rule::AsSet, {}},
    {"QORVEL_RAPID_ACCURATE_RECHECK_FULLSCAN", Kind::Switch, {0, 0, 0, 1}, Rule::AsSet, {}},
    {"QORVEL_RAPID_ACCURATE_RECHECK_ACTIVE", Kind::Usize, {kByN, kByN, kByN, kByN}, Rule::AsSet, {16, 1, 2}},
    {"QORVEL_RAPID_CORE_ROW_K", Kind::Usize, {64, 48, 64, 128}, Rule::AtLeast8, {}},
    {"QORVEL_RAPID_CORE_PROFILE", Kind::Switch, {0, 0, 0, 0}, Rule::AsSet, {}},
}};

// Resolved once per call, in the order of the table.
struct RapidCoreSettings {
  // Stays Fast when the variable is absent, not valid UTF-8, or names no known mode.
  RapidCoreMode mode = RapidCoreMode::Fast;
  // Read only by write_profile.
  std::string mode_name = "fast";
  std::array<uint64_t, kSettingCount> v{};
  // True when the value came from the environment or from a default other than kNone. verify_pair
  // tests it for kVerifyEvery, and the join loop tests it for kUnrefreshed.
  std::array<bool, kSettingCount> set{};  // for the optional ones

  uint64_t operator[](Setting s) const { return v[s]; }
  bool on(Setting s) const { return v[s] != 0; }
};

// Reads the mode first, since it picks the default column, then resolves every table row once for
// this n.
RapidCoreSettings resolve_settings(size_t n) {
  RapidCoreSettings st;
  if (auto raw = env_get("QORVEL_RAPID_CORE_MODE"); raw && is_valid_utf8(*raw)) {
    const std::string m = ascii_lower(trim_ws(*raw));
    if (m == "lowmem") st.mode = RapidCoreMode::Lowmem;
    else if (m == "hybrid") st.mode = RapidCoreMode::Hybrid;
    else if (m == "accurate") st.mode = RapidCoreMode::Accurate;
    // Unknown text leaves both mode and name at fast. For example, " Hybrid " becomes mode Hybrid
    // with the name "hybrid".
    if (st.mode != RapidCoreMode::Fast || m == "fast") st.mode_name = m;
  }
  const size_t col = static_cast<size_t>(st.mode);
  for (size_t k = 0; k < kSettingCount; ++k) {
    const SettingRow& row = kSettings[k];
    if (row.kind == Kind::Switch) {
      st.v[k] = env_bool_or(row.name, row.def[col] != 0) ? 1 : 0;
      continue;
    }
    uint64_t def = row.def[col];
    // The n rule uses integer division, e.g. n = 10 for HI_ACTIVE gives max(16, 30/4 = 7) = 16.
    if (def == kByN) def = std::max<uint64_t>(row.by_n.floor, static_cast<uint64_t>(n) * row.by_n.num / row.by_n.den);
    auto given = env_usize_opt(row.name);
    // An environment value wins over the column default and is then adjusted by the row's rule.
    if (given) {
      uint64_t x = *given;
      if (row.rule == Rule::ZeroToOne && x == 0) x = 1;
      if (row.rule == Rule::AtLeast8 && x < 8) x = 8;
      st.v[k] = x;
      st.set[k] = true;
    } else {
      st.v[k] = def;
      // kByN rows have already been resolved to a number here, so they count as set.
      st.set[k] = def != kNone;
    }
  }
  return st;
}

// --- Counters ------------------------------------------------------------------

enum Counter : uint8_t {
  // Only reported, by write_profile. kCounterNames must list the names in this same order.
  row_builds, row_seed_items, refresh_calls, eval_calls, stale_promotions, strict_rechecks, strict_updates,
  strict_batch_rows, chain_eval_steps, chain_mutual, hybrid_replays, hybrid_replay_rows, mode_fullscan,
  heap_pops, inactive_skips, token_skips, seen_skips, lb_breaks, popcap_breaks, fullscan_fallback,
  fullscan_verify, kCounterCount
};
constexpr std::array<const char*, kCounterCount> kCounterNames{
    "row_builds", "row_seed_items", "refresh_calls", "eval_calls", "stale_promotions", "strict_rechecks",
    "strict_updates", "strict_batch_rows", "chain_eval_steps", "chain_mutual", "hybrid_replays",
    "hybrid_replay_rows", "mode_fullscan", "heap_pops", "inactive_skips", "token_skips", "seen_skips",
    "lb_breaks", "popcap_breaks", "fullscan_fallback", "fullscan_verify"};
using RapidCoreCounters = std::array<uint64_t, kCounterCount>;

// --- Candidate rows ----------------------------------------------------------

struct FreshPair {
  // A distance and the node at the other end of it.
  double d;
  size_t id;
};
// Heap order: the smallest distance (total order) on top.
struct FreshAfter {
  // Returns true when a belongs below b, so the standard max-heap functions keep the smallest
  // distance key on top. On equal keys, the smaller id is on top.
  bool operator()(const FreshPair& a, const FreshPair& b) const {
    const int64_t ka = total_order_key(a.d), kb = total_order_key(b.d);
    return ka != kb ? ka > kb : a.id > b.id;
  }
};

// near holds up to row_k nearest active partners, sorted by distance when the row is built. cursor
// skips leading entries already found inactive. fresh is a heap of nodes created later.
// seen_created counts the entries of `created` already considered for fresh.
struct CandidateRow {
  std::vector<size_t> near;
  size_t cursor = 0;
  bool built = false;
  size_t seen_created = 0;
  std::vector<FreshPair> fresh;  // heap under FreshAfter

  // Keeps fresh a valid heap, so front() is the smallest distance.
  void push(FreshPair p) {
    fresh.push_back(p);
    std::push_heap(fresh.begin(), fresh.end(), FreshAfter{});
  }
  // Removes and returns the smallest entry.
  FreshPair pop() {
    std::pop_heap(fresh.begin(), fresh.end(), FreshAfter{});
    FreshPair p = fresh.back();
    fresh.pop_back();
    return p;
  }
};

struct Best {
  size_t first, second;
  double q;
};
// A strictly smaller Q wins. On equal Q, the lexicographically smaller (a, b) wins against (first,
// second), so (3, 7) beats (3, 9).
inline bool beats(size_t a, size_t b, double q, const Best& best) {
  return q < best.q || (q == best.q && (a < best.first || (a == best.first && b < best.second)));
}

// All state of one run. Slots run up to cap = 2n - 1 ids. A heap entry counts only while its token
// equals token[row]. mark[v] == epoch means row v was already evaluated in the current join.
// created lists joined nodes in creation order.
struct RapidCore {
  size_t n = 0, cap = 0;
  LowerTriStore st;
  std::vector<size_t> active;
  std::vector<uint8_t> is_active;
  std::vector<double> r, bound;
  std::vector<uint64_t> token, mark;
  uint64_t epoch = 1;
  std::vector<CandidateRow> rows;
  std::vector<size_t> created;
  std::priority_queue<BoundEntry, std::vector<BoundEntry>, BoundPopsAfter> heap;
  RapidCoreSettings cfg;
  RapidCoreCounters cnt{};
  tbb::task_arena* pool = nullptr;
  // Per join.
  double f = 0.0, r_max = -kInf;
  // Recomputed at the start of every join from the settings and the current boost.
  uint64_t new_window_eff = 0, extra_cap_eff = 0, mult = 1;
  // boost rises after joins whose pair changed under verification and falls otherwise, capped at
  // max_boost.
  uint64_t boost = 0, max_boost = 0;
  // Set by one join's verification to force an exact scan in the next join.
  bool force_full_scan = false;

  size_t m() const { return active.size(); }
  // x must be another in-range active node. The x < cap test guards the is_active index.
  bool live(size_t v, size_t x) const { return x != v && x < cap && is_active[x]; }

  // The first call builds near from every active node with a finite distance. Later calls only
  // feed created nodes not yet seen into fresh.
  void prepare(size_t v) {
    CandidateRow& row = rows[v];
    if (!row.built) {
      // k = max(min(m - 1, row_k), 1). For example, m = 10 with row_k = 64 keeps 9 partners.
      const size_t k = std::max<size_t>(std::min<uint64_t>(m() - 1, cfg[kRowK]), 1);
      std::vector<FreshPair> kept;
      for (size_t x : active) {
        if (x == v) continue;
        const double d = st.get(v, x);
        if (std::isfinite(d)) kept.push_back({d, x});
      }
      auto before = [](const FreshPair& a, const FreshPair& b) {
        const int64_t ka = total_order_key(a.d), kb = total_order_key(b.d);
        return ka != kb ? ka < kb : a.id < b.id;
      };
      if (kept.size() > k) {
        // nth_element keeps the k smallest by (distance key, id), and the sort then orders just
        // those k.
        std::nth_element(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(k), kept.end(), before);
        kept.resize(k);
      }
      std::sort(kept.begin(), kept.end(), before);
      row.near.clear();
      for (const auto& p : kept) row.near.push_back(p.id);
      row.built = true;
      row.cursor = 0;
      row.fresh.clear();
      // With a window W, the next refresh re-offers the last W created nodes. With no window, it
      // offers none. For example, 300 created with W = 256 gives 44.
      row.seen_created = new_window_eff > 0 ? sat_sub(created.size(), new_window_eff) : created.size();
      cnt[row_builds] += 1;
      cnt[row_seed_items] += row.near.size();
      return;
    }
    const size_t L = created.size();
    size_t start = std::min(row.seen_created, L);
    // The window also skips unseen created nodes older than the last W.
    if (new_window_eff > 0) start = std::max<size_t>(start, sat_sub(L, new_window_eff));
    if (start >= L) return;
    for (size_t p = start; p < L; ++p) {
      const size_t c = created[p];
      if (c == v) continue;
      const double d = st.get(v, c);
      if (!std::isfinite(d)) continue;
      row.push({d, c});
    }
    // Popping keeps the extra_cap_eff smallest entries and rebuilds the heap from them. For
    // example, 100 entries with a cap of 64 keep the 64 nearest.
    if (extra_cap_eff > 0 && row.fresh.size() > extra_cap_eff) {
      std::vector<FreshPair> keep;
      keep.reserve(extra_cap_eff);
      for (uint64_t q = 0; q < extra_cap_eff; ++q) keep.push_back(row.pop());
      row.fresh.clear();
      for (const auto& p : keep) row.push(p);
    }
    row.seen_created = L;
  }

  // Takes the smallest distance e of the candidates: the first live near entry (near is in
  // distance order) and the live top of fresh. It returns f*e - r[v] - r_max. Since every active
  // r[x] <= r_max, this is at most Q(v, x) over those candidates. Dead entries are skipped for
  // good, by moving the cursor and popping fresh.
  double row_bound(size_t v) {
    CandidateRow& row = rows[v];
    double e = kInf;
    size_t pos = std::min(row.cursor, row.near.size());
    bool found = false;
    for (; pos < row.near.size(); ++pos) {
      const size_t x = row.near[pos];
      if (live(v, x)) {
        row.cursor = pos;
        const double d = st.get(v, x);
        e = std::isfinite(d) ? d : kInf;
        found = true;
        break;
      }
    }
    if (!found) row.cursor = row.near.size();
    while (!row.fresh.empty()) {
      const FreshPair top = row.fresh.front();
      if (live(v, top.id)) {
        if (std::isnan(e) || top.d < e) e = top.d;
        break;
      }
      row.pop();
    }
    // Example: f = 3, e = 2, r[v] = 10, r_max = 12 gives 6 - 10 - 12 = -16. With no finite
    // candidate the bound is +inf.
    return std::isfinite(e) ? f * e - r[v] - r_max : kInf;
  }

  // Returns the lowest Q over v's candidates and its partner, with ties going to the smaller id.
  // It returns (+inf, v) when lb is not finite or nothing qualifies.
  std::pair<double, size_t> evaluate(size_t v, double lb) {
    if (!std::isfinite(lb)) return {kInf, v};
    CandidateRow& row = rows[v];
    double q = kInf;
    size_t w = v;
    for (size_t pos = row.cursor; pos < row.near.size(); ++pos) {
      const size_t x = row.near[pos];
      if (!live(v, x)) continue;
      const double d = st.get(v, x);
      if (!std::isfinite(d)) continue;
      // near is in distance order, so once even the best possible r (r_max) cannot beat q, no
      // later entry can. Example: f = 3, d = 5, r[v] = 10, r_max = 12 gives -7 >= q = -8.
      if (f * d - r[v] - r_max >= q) break;
      const double qx = f * d - r[v] - r[x];
      if (qx < q || (qx == q && x < w)) {
        q = qx;
        w = x;
      }
    }
    // Live fresh entries are popped in distance order under the same cut. They are parked in aside
    // and pushed back so fresh keeps them; dead ones are dropped.
    std::vector<FreshPair> aside;
    while (!row.fresh.empty()) {
      const FreshPair top = row.fresh.front();
      if (!live(v, top.id)) {
        row.pop();
        continue;
      }
      if (f * top.d - r[v] - r_max >= q) break;
      aside.push_back(row.pop());
      const double d = st.get(v, top.id);
      if (std::isfinite(d)) {
        const double qx = f * d - r[v] - r[top.id];
        if (qx < q || (qx == q && top.id < w)) {
          q = qx;
          w = top.id;
        }
      }
    }
    for (const auto& p : aside) row.push(p);
    return {q, w};
  }

  // Exact partner of x over all active nodes.
  LtPair best_partner(size_t x) const {
    return lt_best_partner_pair(x, active, st, r, static_cast<double>(m()));
  }

  // Rows sorted by (bound in total order, id), adjacent repeats dropped.
  void sort_by_bound(std::vector<size_t>& list) const {
    // Equal ids have equal keys and sort next to each other, so unique removes every repeat.
    std::sort(list.begin(), list.end(), [&](size_t a, size_t b) {
      const int64_t ka = total_order_key(bound[a]), kb = total_order_key(bound[b]);
      return ka != kb ? ka < kb : a < b;
    });
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }

  // Exact partners of the first count rows, run through tree_for_each on the pool. Each index
  // writes only its own slot, so out follows list order.
  std::vector<LtPair> partners_of(const std::vector<size_t>& list, size_t count) const {
    std::vector<LtPair> out(count);
    tree_for_each(pool, count, [&](size_t k) { out[k] = best_partner(list[k]); });
    return out;
  }

  // Exact search over all active pairs. It replaces best outright.
  void full_scan(Best& best) {
    const LtPair p = lt_best_pair(active, st, r, static_cast<double>(m()));
    best = {p.first, p.second, p.q};
  }

  // Picks how hard to check the proposed pair. A scheduled or fallback exact scan ends the check
  // at once. Otherwise strict steps, a batch of rows, best-partner chains and replays may each
  // replace best when beats() says so.
  void verify_pair(Best& best, const std::vector<size_t>& evaluated, uint64_t t, uint64_t boost_now) {
    const size_t mm = m();
    const bool accurate = cfg.mode == RapidCoreMode::Accurate;
    const bool dyn = cfg.on(kDynamicRecheck);
    uint64_t interval;
    // Without VERIFY_EVERY the interval depends on m. For n = 100 in hybrid mode, m >= 75 uses 32,
    // 33 <= m < 75 uses 64, and m < 33 uses 0, which never schedules a scan.
    if (cfg.set[kVerifyEvery]) interval = cfg[kVerifyEvery];
    else if (mm >= cfg[kHiActive]) interval = cfg[kVerifyHi];
    else if (mm < cfg[kMidActive]) interval = cfg[kVerifyLow];
    else interval = cfg[kVerifyMid];
    const bool bootstrap_on = accurate && cfg[kBootstrapEvery] != 0;
    // t counts joins from 0, so interval 32 scans at t = 0, 32, 64, and so on. In accurate mode,
    // 96 rounds every 8 also scan at t = 0, 8, ..., 88.
    const bool scheduled = (interval > 0 && t % interval == 0) ||
                           (bootstrap_on && t < cfg[kBootstrapRounds] && t % cfg[kBootstrapEvery] == 0) ||
                           force_full_scan;
    bool do_full = false;
    if (scheduled) {
      cnt[mode_fullscan] += 1;
      cnt[std::isfinite(best.q) ? fullscan_verify : fullscan_fallback] += 1;
      do_full = true;
    } else if (!std::isfinite(best.q)) {
      cnt[fullscan_fallback] += 1;
      do_full = true;
    }
    if (do_full) {
      full_scan(best);
      if (dyn) boost = boost > 0 ? boost - 1 : 0;
      force_full_scan = false;
      return;
    }
    bool updated = false;
    // Strict steps around the pair.
    if (cfg[kStrictSteps] > 0) {
      cnt[strict_rechecks] += 1;
      // Holds pairs with the smaller id first. A breadth-first walk over best-partner links from
      // both ends runs at most strict_steps exact searches.
      Best local{std::min(best.first, best.second), std::max(best.first, best.second), best.q};
      std::vector<size_t> queue{best.first};
      if (best.second != best.first) queue.push_back(best.second);
      size_t p = 0;
      uint64_t s = 0;
      while (p < queue.size() && s < cfg[kStrictSteps]) {
        const size_t x = queue[p];
        const LtPartner bp = lt_best_partner(x, active, st, r, static_cast<double>(mm));
        ++p;
        ++s;
        if (!bp.j || !std::isfinite(bp.q)) continue;
        const size_t w = *bp.j;
        const size_t a = std::min(x, w), b = std::max(x, w);
        if (bp.q < local.q || (bp.q == local.q && (a < local.first || (a == local.first && b < local.second))))
          local = {a, b, bp.q};
        if (std::find(queue.begin(), queue.end(), w) == queue.end()) queue.push_back(w);
      }
      if (beats(local.first, local.second, local.q, best)) {
        best = local;
        cnt[strict_updates] += 1;
        updated = true;
      }
    }
    // Copies the list and appends either end of the pair that is missing.
    auto with_pair = [&](std::vector<size_t> list) {
      if (std::find(list.begin(), list.end(), best.first) == list.end()) list.push_back(best.first);
      if (std::find(list.begin(), list.end(), best.second) == list.end()) list.push_back(best.second);
      return list;
    };
    // A batch of the rows evaluated in this join.
    if (cfg[kBatchRows] > 0 && !evaluated.empty()) {
      std::vector<size_t> list = with_pair(evaluated);
      sort_by_bound(list);
      // At least 2 rows when possible. For example, batch_rows 16 with 40 listed rows checks the
      // 16 with the lowest bounds.
      const size_t g = std::min<uint64_t>(list.size(), std::max<uint64_t>(cfg[kBatchRows], 2));
      cnt[strict_batch_rows] += g;
      for (const LtPair& c : partners_of(list, g)) {
        if (std::isfinite(c.q) && beats(c.first, c.second, c.q, best)) {
          best = {c.first, c.second, c.q};
          cnt[strict_updates] += 1;
          updated = true;
        }
      }
    }
    // Best-partner chains from both ends.
    if (cfg[kChainSteps] > 0) {
      const size_t ends[2] = {best.first, best.second};
      for (size_t s : ends) {
        cnt[strict_rechecks] += 1;
        Best chain{s, s, kInf};
        uint64_t steps = 0;
        if (mm >= 2 && is_active[s]) {
          // kMaxU64 is never a node id, so the first step cannot look mutual.
          size_t cur = s, prev = kMaxU64;
          while (steps < cfg[kChainSteps]) {
            const LtPartner bp = lt_best_partner(cur, active, st, r, static_cast<double>(mm));
            ++steps;
            if (!bp.j || *bp.j >= cap || *bp.j == cur || !is_active[*bp.j]) break;
            const size_t w = *bp.j;
            const size_t a = std::min(cur, w), b = std::max(cur, w);
            if (bp.q < chain.q || (bp.q == chain.q && (a < chain.first || (a == chain.first && b < chain.second))))
              chain = {a, b, bp.q};
            if (w == prev) {
              cnt[chain_mutual] += 1;
              break;
            }
            prev = cur;
            cur = w;
          }
        }
        cnt[chain_eval_steps] += steps;
        if (std::isfinite(chain.q) && beats(chain.first, chain.second, chain.q, best)) {
          best = chain;
          cnt[strict_updates] += 1;
          updated = true;
        }
      }
    }
    // Replay over more rows (lowmem and hybrid).
    const bool replay_on = (cfg.mode == RapidCoreMode::Lowmem || cfg.mode == RapidCoreMode::Hybrid) &&
                           cfg[kReplayRows] != 0;
    if (replay_on && std::isfinite(best.q)) {
      const uint64_t every = cfg[kReplayEvery];
      // With every > 0, replay runs when the pair changed or on every every-th join. With every ==
      // 0, it runs only when the pair changed.
      const bool run = every > 0 ? (updated || t % every == 0) : updated;
      if (run) {
        std::vector<size_t> list = with_pair(evaluated);
        const uint64_t global = cfg[kLowmemGlobalRows];
        const uint64_t local_every = cfg[kLowmemLocalEvery];
        // Only after a change and on every local_every-th join. Adds up to `global` active rows:
        // finite bounds first in bound order, then rows with non-finite bounds in active order.
        if (global > 0 && updated && (local_every == 0 || t % local_every == 0)) {
          std::vector<size_t> finite;
          for (size_t x : active)
            if (std::isfinite(bound[x])) finite.push_back(x);
          sort_by_bound(finite);
          uint64_t appended = 0;
          for (size_t k = 0; k < finite.size() && appended < global; ++k, ++appended) list.push_back(finite[k]);
          for (size_t x : active) {
            if (appended >= global) break;
            if (!std::isfinite(bound[x])) {
              list.push_back(x);
              ++appended;
            }
          }
        }
        sort_by_bound(list);
        // For example, replay_rows 48 with dynamic boost 2 allows 144 rows.
        const uint64_t limit = std::max<uint64_t>(2, sat_mul(cfg[kReplayRows], dyn ? boost_now + 1 : 1));
        const size_t count = std::min<uint64_t>(list.size(), limit);
        cnt[hybrid_replays] += 1;
        cnt[hybrid_replay_rows] += count;
        std::vector<size_t> rows_active;
        for (size_t k = 0; k < count; ++k)
          if (is_active[list[k]]) rows_active.push_back(list[k]);
        Best top{active[0], active[0], kInf};
        for (const LtPair& c : partners_of(rows_active, rows_active.size())) {
          if (!std::isfinite(c.q)) continue;
          if (c.q < top.q || (c.q == top.q && (c.first < top.first || (c.first == top.first && c.second < top.second))))
            top = {c.first, c.second, c.q};
        }
        if (std::isfinite(top.q) && beats(top.first, top.second, top.q, best)) {
          best = top;
          cnt[strict_updates] += 1;
        }
      }
    }
    // Accurate recheck, then the boost of the next joins.
    bool changed = updated;
    const bool recheck_fullscan = accurate && cfg.on(kRecheckFullscan);
    // In accurate mode, a changed pair with m >= RECHECK_ACTIVE is confirmed by an exact scan.
    // That scan's answer then counts as unchanged for the boost.
    if (updated && recheck_fullscan && std::isfinite(best.q) && mm >= cfg[kRecheckActive]) {
      cnt[fullscan_verify] += 1;
      full_scan(best);
      changed = false;
    }
    // The boost climbs by one per change up to max_boost, and otherwise falls by one to zero.
    if (dyn) boost = changed ? std::min(boost + 1, max_boost) : (boost > 0 ? boost - 1 : 0);
    force_full_scan = changed && accurate && mm >= cfg[kRecheckActive];
  }

  // Callers bump token[v] first, so every older entry of v becomes stale.
  void push_bound(size_t v, double key, uint64_t e) {
    bound[v] = key;
    heap.push({key, v, e, token[v]});
  }
};

// Writes one line to stderr: the main settings, then every counter in enum order.
void write_profile(const RapidCore& rc) {
  const auto& c = rc.cfg;
  std::string s = fmt::format(
      "rapid-core profile: mode={}, row_k={}, pop_mult={}, min_refresh={}, batch_rows={}, new_window={}, "
      "extra_cap={}, strict_steps={}, chain_steps={}",
      c.mode_name, c[kRowK], c[kPopMult], c[kMinRefresh], c[kBatchRows], c[kNewWindow], c[kExtraCap],
      c[kStrictSteps], c[kChainSteps]);
  for (size_t k = 0; k < kCounterCount; ++k) s += fmt::format(", {}={}", kCounterNames[k], rc.cnt[k]);
  s += "\n";
  std::fputs(s.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<std::string> rapid_core_nj(const AlnView& aln, std::vector<std::string> sample_ids, uint64_t min_overlap,
                                  tbb::task_arena* pool) {
  const size_t n = aln.n_taxa;
  // With n = 0, cap = 2n - 1 would wrap.
  if (n == 0) return err(ErrKind::Value, "node count overflow in rapid lower-tri NJ");
  RapidCore rc;
  rc.n = n;
  // n leaves plus n - 1 joins. For example, n = 5 gives 9 slots.
  rc.cap = 2 * n - 1;
  rc.pool = pool;
  auto store = build_lower_tri_store(aln, n, min_overlap, rc.cap, pool);
  if (!store) return store.take_error();
  rc.st = std::move(*store);
  std::vector<NjNode> nodes = nj_leaves(sample_ids);
  const size_t cap = rc.cap;
  rc.active.resize(n);
  for (size_t i = 0; i < n; ++i) rc.active[i] = i;
  rc.is_active.assign(cap, 0);
  std::fill(rc.is_active.begin(), rc.is_active.begin() + static_cast<ptrdiff_t>(n), 1);
  rc.r = lt_row_sums(rc.active, rc.st, cap);
  rc.bound.assign(cap, kInf);
  rc.token.assign(cap, 0);
  rc.mark.assign(cap, 0);
  rc.rows.resize(cap);
  rc.cfg = resolve_settings(n);
  const RapidCoreSettings& cfg = rc.cfg;
  // DYNAMIC_MAX_BOOST is at least 1 after its rule, so this is >= 0. For example, 4 gives a boost
  // cap of 3 and a multiplier up to 4.
  rc.max_boost = cfg[kDynamicMaxBoost] - 1;
  // Each leaf starts with key -inf and epoch 0, so its first pop refreshes its bound.
  for (size_t v = 0; v < n; ++v) {
    rc.token[v] = 1;
    rc.push_bound(v, -kInf, 0);
  }
  uint64_t t = 0;
  std::vector<size_t> evaluated;
  std::vector<BoundEntry> deferred;
  // Each pass sets the per-join values, searches the heap, verifies, then joins one pair, until
  // two nodes remain.
  while (rc.m() > 2) {
    const size_t m = rc.m();
    const uint64_t boost_now = std::min(rc.max_boost, rc.boost);
    rc.mult = cfg.on(kDynamicRecheck) ? boost_now + 1 : 1;
    // The window is at least 2m, but no more than window * mult. For example, window 256 with m =
    // 200: mult 1 gives 256 and mult 2 gives 400.
    rc.new_window_eff = cfg[kNewWindow] == 0 ? 0
                        : std::min(std::max<uint64_t>(cfg[kNewWindow], sat_mul(2, m)), sat_mul(cfg[kNewWindow], rc.mult));
    // For example, cap 64 with row_k 64: mult 1 gives 64 and mult 4 gives 256.
    rc.extra_cap_eff = cfg[kExtraCap] == 0 ? 0
                       : std::min(std::max(cfg[kExtraCap], sat_mul(4, cfg[kRowK])), sat_mul(cfg[kExtraCap], rc.mult));
    // On wraparound all marks are reset, so no old mark can equal the new epoch.
    if (++rc.epoch == 0) {
      std::fill(rc.mark.begin(), rc.mark.end(), 0);
      rc.epoch = 1;
    }
    rc.r_max = -kInf;
    for (size_t x : rc.active)
      if (!std::isnan(rc.r[x]) && rc.r[x] > rc.r_max) rc.r_max = rc.r[x];
    rc.f = static_cast<double>(m) - 2.0;
    // Once the refresh budget is spent, at most min(16 * pop_mult, m) rows are evaluated. For
    // example, pop_mult 4 allows 64.
    const uint64_t popcap = std::min<uint64_t>(sat_mul(16, cfg[kPopMult]), m);
    // Refreshes are allowed while the budget b, which starts at m, stays above floor. For example,
    // m = 100 with min_refresh 16 gives floor 84, so 16 refreshes. With UNREFRESHED u set, the
    // limit is m - min(m, u).
    const uint64_t floor =
        cfg.set[kUnrefreshed] ? std::min<uint64_t>(m, cfg[kUnrefreshed]) : m - std::min<uint64_t>(m, cfg[kMinRefresh]);
    uint64_t b = m;
    Best best{rc.active[0], rc.active[0], kInf};
    evaluated.clear();
    deferred.clear();
    uint64_t evals = 0;
    auto& cnt = rc.cnt;
    while (!rc.heap.empty()) {
      const BoundEntry e = rc.heap.top();
      rc.heap.pop();
      cnt[heap_pops] += 1;
      const size_t v = e.row;
      // Entries of joined-away rows and superseded tokens are dropped.
      if (v >= cap || !rc.is_active[v]) {
        cnt[inactive_skips] += 1;
        continue;
      }
      if (e.token != rc.token[v]) {
        cnt[token_skips] += 1;
        continue;
      }
      // An entry from an earlier join gets a recomputed bound while budget remains, and otherwise
      // keeps its old key. Either way it is re-pushed with this epoch and a new token.
      if (e.epoch != rc.epoch) {
        double key = e.key;
        if (b > floor) {
          cnt[refresh_calls] += 1;
          rc.prepare(v);
          key = rc.row_bound(v);
          b -= 1;
        } else {
          cnt[stale_promotions] += 1;
        }
        rc.token[v] = e.token + 1;
        rc.push_bound(v, key, rc.epoch);
        continue;
      }
      // With the budget spent, a current entry whose bound cannot beat best ends the search. It is
      // kept in deferred so the row returns to the heap.
      if (b <= floor && e.key >= best.q) {
        cnt[lb_breaks] += 1;
        deferred.push_back(e);
        break;
      }
      // The row was already evaluated in this join, so its re-pushed entry is set aside for the
      // next join.
      if (rc.mark[v] == rc.epoch) {
        cnt[seen_skips] += 1;
        deferred.push_back(e);
        continue;
      }
      cnt[eval_calls] += 1;
      rc.prepare(v);
      const double lb = rc.row_bound(v);
      const auto [q, w] = rc.evaluate(v, lb);
      rc.mark[v] = rc.epoch;
      rc.token[v] = e.token + 1;
      rc.push_bound(v, lb, rc.epoch);
      evaluated.push_back(v);
      // best keeps (v, w) in evaluation order, and the join later orders them.
      if (q < best.q || (q == best.q && (v < best.first || (v == best.first && w < best.second)))) best = {v, w, q};
      evals += 1;
      // Stops once the budget is spent, popcap evaluations are reached and a finite pair exists.
      if (!(b > floor || evals < popcap || !std::isfinite(best.q))) {
        cnt[popcap_breaks] += 1;
        break;
      }
    }
    for (const auto& e : deferred) rc.heap.push(e);
    rc.verify_pair(best, evaluated, t, boost_now);
    // Join.
    if (!std::isfinite(best.q)) return err(ErrKind::Value, "failed to build rapid lower-tri NJ tree: no valid pair found");
    if (m <= 2) return err(ErrKind::Value, "failed to build rapid lower-tri NJ tree: invalid denominator");
    const size_t i = std::min(best.first, best.second), j = std::max(best.first, best.second);
    const double dij = rc.st.get(i, j);
    // li = ((r_i - r_j)/(m - 2) + d_ij)/2. For example, r_i = 10, r_j = 6, m = 4, d_ij = 3 gives
    // li = 2.5 and lj = 0.5.
    const double li = ((rc.r[i] - rc.r[j]) / rc.f + dij) * 0.5;
    const double lj = dij - li;
    const size_t u = nodes.size();
    if (u >= cap) return err(ErrKind::Value, "node index overflow in rapid lower-tri NJ");
    for (size_t x : rc.active) {
      if (x == i || x == j) continue;
      // d(u, x) = (d(i, x) + d(j, x) - d_ij)/2 before clamp_len. For example, 5, 4 and 3 give 3.
      rc.st.set(u, x, clamp_len((rc.st.get(i, x) + rc.st.get(j, x) - dij) * 0.5));
    }
    nodes.push_back(NjNode::make_join(i, j, clamp_len(li), clamp_len(lj)));
    // The other active ids keep their order, and u goes last.
    std::erase_if(rc.active, [&](size_t x) { return x == i || x == j; });
    rc.active.push_back(u);
    rc.is_active[i] = rc.is_active[j] = 0;
    rc.is_active[u] = 1;
    double ru = 0.0;
    // Each row sum drops its distances to i and j and adds the one to u. ru collects u's new row.
    for (size_t x : rc.active) {
      if (x == u) continue;
      const double du = rc.st.get(u, x);
      rc.r[x] = rc.r[x] - rc.st.get(i, x) - rc.st.get(j, x) + du;
      ru += du;
    }
    rc.r[u] = ru;
    rc.r[i] = rc.r[j] = 0.0;
    rc.created.push_back(u);
    // A clean row whose seen_created already covers u itself. It is built on first prepare.
    rc.rows[u] = CandidateRow{};
    rc.rows[u].seen_created = rc.created.size();
    rc.mark[u] = 0;
    // The token bumps invalidate every heap entry of i and j. u's first entry comes with token 1
    // and epoch 0, so it is refreshed when popped.
    rc.bound[i] = rc.bound[j] = kInf;
    rc.token[i] += 1;
    rc.token[j] += 1;
    rc.token[u] += 1;
    rc.push_bound(u, -kInf, 0);
    ++t;
  }
  size_t root;
  if (rc.m() == 2) {
    const size_t a = rc.active[0], b = rc.active[1];
    const double dab = rc.st.get(a, b);
    // The last two nodes meet at the root with half the distance each, or 0 when that distance is
    // not finite.
    const double h = std::isfinite(dab) ? std::max(dab, 0.0) * 0.5 : 0.0;
    nodes.push_back(NjNode::make_join(a, b, clamp_len(h), clamp_len(h)));
    root = nodes.size() - 1;
  } else {
    // Reached only when n is 1, so the single leaf is the root.
    root = rc.active[0];
  }
  std::string text = write_newick(nodes, root) + ";";
  // The profile line is printed only when CORE_PROFILE is on, after the text is complete.
  if (cfg.on(kProfile)) write_profile(rc);
  return text;
}

}  // namespace qv
