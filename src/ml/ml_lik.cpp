// JC69 likelihood kernels of the ML tree (see ml_tree.h). Compiled without
// floating-point contraction: a parallel run and a serial one, and every
// thread count, give the same bits.
#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
#include "stats/parallel.h"

#include "ml/ml_tree.h"
#include "ml/tree_settings.h"

namespace qv {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Every byte starts as all ones, meaning any state is possible, so 'N', '-', '?' and unknown bytes
// are uninformative. The IUPAC nucleotide codes below narrow that set, and 'U' is read as 'T'.
template <class T>
std::array<std::array<T, 4>, 256> make_tip_table() {
  std::array<std::array<T, 4>, 256> t{};
  for (auto& v : t) v = {1, 1, 1, 1};
  // Each code is written for its uppercase byte and for the lowercase one (c - 'A' + 'a'), so both
  // cases give the same vector.
  auto set = [&](char c, int a, int cc, int g, int tt) {
    const std::array<T, 4> v{static_cast<T>(a), static_cast<T>(cc), static_cast<T>(g), static_cast<T>(tt)};
    t[static_cast<uint8_t>(c)] = v;
    t[static_cast<uint8_t>(c - 'A' + 'a')] = v;
  };
  set('A', 1, 0, 0, 0);
  set('C', 0, 1, 0, 0);
  set('G', 0, 0, 1, 0);
  set('T', 0, 0, 0, 1);
  set('U', 0, 0, 0, 1);
  set('R', 1, 0, 1, 0);
  set('Y', 0, 1, 0, 1);
  set('S', 0, 1, 1, 0);
  set('W', 1, 0, 0, 1);
  set('K', 0, 0, 1, 1);
  set('M', 1, 1, 0, 0);
  set('B', 0, 1, 1, 1);
  set('D', 1, 0, 1, 1);
  set('H', 1, 1, 0, 1);
  set('V', 1, 1, 1, 0);
  return t;
}

// The float table fills the site-cache partials. The double table serves the exact per-site paths
// and a root that is a leaf.
const auto kTipF32 = make_tip_table<float>();
const auto kTipF64 = make_tip_table<double>();

// JC69 transition applied to a child vector: out[s] = P(same)·L[s] + P(diff)·(sum − L[s]), written
// as d·L[s] + pd·sum with d = P(same) − P(diff). The fixed bracketing of the sum keeps results
// bit-identical.
inline void step_up(const JcStep& st, const double* L, double* out) {
  const double sum = ((L[0] + L[1]) + L[2]) + L[3];
  for (int s = 0; s < 4; ++s) out[s] = st.d * L[s] + st.pd * sum;
}

// Product of two stepped child vectors, scaled by its largest entry M. False
// when M is not a finite number > 0 (the site is -inf).
inline bool combine_m(const double* ax, const double* ay, double* out, double& m_out) {
  double m[4];
  double mx = kNegInf;
  for (int s = 0; s < 4; ++s) {
    m[s] = ax[s] * ay[s];
    if (m[s] > mx) mx = m[s];
  }
  // The negated test also rejects NaN, because every comparison with NaN is false. It rejects
  // zero, negative values and infinity too.
  if (!(mx > 0.0 && mx <= std::numeric_limits<double>::max())) return false;
  const double inv = 1.0 / mx;
  for (int s = 0; s < 4; ++s) out[s] = m[s] * inv;
  m_out = mx;
  return true;
}

// Log scales along a path kept as (sum of logs, product of scale factors):
// one logarithm per site instead of one per node. A stepped child vector has
// entries >= about 3.3e-9 (shortest branch), so M >= about 1e-17 and a
// product flushed below 1e-150 never underflows.
struct LogScale {
  // log holds the logs already taken and prod the factors not yet logged, so value() = log +
  // ln(prod).
  double log = 0.0;
  double prod = 1.0;
  void mul(double m) {
    prod *= m;
    // Flushing at 1e-150 keeps prod from underflowing. Any further factor is at least about 1e-17,
    // so prod stays above about 1e-167.
    if (prod < 1e-150) {
      log += std::log(prod);
      prod = 1.0;
    }
  }
  double value() const { return log + std::log(prod); }
  // The scale of a node from its children's, before its own factor.
  static LogScale join(const LogScale& a, const LogScale& b) {
    // The children's logs add directly and their pending products are multiplied through mul,
    // which may flush. The node's own factor is multiplied in by the caller afterwards.
    LogScale s{a.log + b.log, 1.0};
    s.mul(a.prod * b.prod);
    return s;
  }
};

// combine_m with the log of the scale factor.
inline bool combine(const double* ax, const double* ay, double* out, double& ln_m) {
  double mx = 0.0;
  if (!combine_m(ax, ay, out, mx)) return false;
  ln_m = std::log(mx);
  return true;
}

// Root state frequencies are uniform (0.25 each), so the site value is ln(0.25·Σv) plus the log
// scale. A sum that is zero or not finite gives −inf.
inline double root_value(const double* v, double scale) {
  const double s = ((v[0] + v[1]) + v[2]) + v[3];
  if (!(s > 0.0 && s <= std::numeric_limits<double>::max())) return kNegInf;
  return std::log(0.25 * s) + scale;
}

inline void load4(const float* p, double* out) {
  for (int s = 0; s < 4; ++s) out[s] = static_cast<double>(p[s]);
}

// One postorder entry with what the site loops need.
using PlanItem = JcPlanItem;

// The postorder as plan items; leaf errors are found up front (they do not
// depend on the site).
struct Plan {
  std::vector<PlanItem> items;
  std::optional<std::string> leaf_error;
};

// Only the first leaf problem in postorder is kept; a missing sample index is checked before its
// range. Leaves after that error keep a default sample, so callers must test leaf_error before
// using the items.
Plan make_plan(const MlTree& tree, const std::vector<size_t>& post, size_t n_rows, const char* missing_msg,
               const char* range_msg) {
  Plan plan;
  plan.items.reserve(post.size());
  for (size_t v : post) {
    const MlNode& n = tree.nodes[v];
    PlanItem it;
    it.v = v;
    if (n.internal()) {
      it.internal = true;
      it.left = *n.left;
      it.right = *n.right;
    } else if (!plan.leaf_error) {
      if (!n.sample) plan.leaf_error = missing_msg;
      else if (*n.sample >= n_rows) plan.leaf_error = range_msg;
      else it.sample = *n.sample;
    }
    plan.items.push_back(it);
  }
  return plan;
}

// Branch steps at rate 1 of every node, computed once per call when the
// rates of all sites are 1.
std::vector<JcStep> unit_steps(const MlTree& tree) {
  // One step per node id from its own branch length. The entry of the root is built but never
  // read, because steps are only read for children.
  std::vector<JcStep> steps(tree.nodes.size());
  for (size_t v = 0; v < tree.nodes.size(); ++v) steps[v] = jc_step(tree.nodes[v].blen, 1.0);
  return steps;
}

// Runs body(begin, end) over [0, n) in blocks, on `pool` or the process-wide
// pool. Each block writes only its own sites.
template <class F>
void parallel_sites(tbb::task_arena* pool, size_t n, F&& body) {
  // Blocks have a grain of 64 sites.
  auto run = [&] {
    pool_for(tbb::blocked_range<size_t>(0, n, 64),
             [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
  };
  if (pool) run_in_arena(*pool, run);
  else run_in_global_pool(run);
}

// Sum in site order; -inf when any value is not finite.
double ordered_sum(const std::vector<double>& vals, size_t n) {
  // Summing in site order rather than per task is what makes the total independent of the thread
  // count. The first non-finite value stops the sum.
  double sum = 0.0;
  for (size_t k = 0; k < n; ++k) {
    if (!std::isfinite(vals[k])) return kNegInf;
    sum += vals[k];
  }
  return sum;
}

}  // namespace

JcStep jc_step(double blen, double rate) {
  // t = blen·rate is clamped to [1e-8, 10], and a non-finite product becomes 1e-8. Example: t =
  // 0.75 gives e = exp(−1) ≈ 0.368, pd ≈ 0.158, P(same) ≈ 0.526 and d = P(same) − pd, which equals
  // e.
  double t = blen * rate;
  if (!std::isfinite(t)) t = 1e-8;
  else t = std::min(std::max(t, 1e-8), 10.0);
  const double e = std::exp((-4.0 * t) / 3.0);
  JcStep st;
  st.pd = 0.25 - 0.25 * e;
  st.d = (0.75 * e + 0.25) - st.pd;
  return st;
}

const std::array<float, 4>& tip_vector_f32(uint8_t byte) { return kTipF32[byte]; }
const std::array<double, 4>& tip_vector_f64(uint8_t byte) { return kTipF64[byte]; }

// Iterative postorder, so deep trees do not recurse. Each node is emitted after both its children.
// The right child is pushed last and so is handled first, which puts its subtree before the left
// one.
Result<std::vector<size_t>> ml_postorder(const MlTree& tree) {
  if (tree.root >= tree.nodes.size()) return err("ML tree root out of range");
  std::vector<size_t> out;
  out.reserve(tree.nodes.size());
  std::vector<std::pair<size_t, bool>> stack{{tree.root, false}};
  while (!stack.empty()) {
    auto [v, expanded] = stack.back();
    if (expanded) {
      stack.pop_back();
      out.push_back(v);
      continue;
    }
    // The node is marked before its children are pushed. It stays below them on the stack and is
    // emitted when it is reached again.
    stack.back().second = true;
    const MlNode& n = tree.nodes[v];
    if (n.internal()) {
      stack.push_back({*n.left, false});
      stack.push_back({*n.right, false});
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Site cache.

namespace {

// Sites are handled in blocks of this many, node by node inside a block.
constexpr size_t kSiteBlock = 64;

// Steps of `v`'s two children at cache site k.
inline void child_steps(const MlTree& tree, const std::vector<JcStep>* unit, size_t l, size_t r, double rate,
                        JcStep& sl, JcStep& sr) {
  // With a unit-rate table the steps are looked up per node. Otherwise they are recomputed for
  // every site from that site's rate.
  if (unit) {
    sl = (*unit)[l];
    sr = (*unit)[r];
  } else {
    sl = jc_step(tree.nodes[l].blen, rate);
    sr = jc_step(tree.nodes[r].blen, rate);
  }
}

// Cache sites [b, e): partials and scales of every node, and each site's
// value in vals[k].
void jc_cache_sites(const MlTree& tree, const AlnView& aln, const Plan& plan, const std::vector<JcStep>* unit,
                    JcSiteCache& c, size_t b, size_t e, std::vector<double>& vals) {
  // n is the number of cache sites, not alignment columns. Partials are laid out [(node·n + k)·4 +
  // state] and scales [node·n + k], and each scale is a float log.
  const size_t n = c.sites.size();
  const size_t root = tree.root;
  uint8_t bad[kSiteBlock];
  for (size_t kb = b; kb < e; kb += kSiteBlock) {
    const size_t ke = std::min(e, kb + kSiteBlock);
    // bad[j] marks a block site that failed at some node. Its ancestors are skipped and their
    // partials keep the zeros from assign, while vals[k] is already −inf.
    std::fill(bad, bad + (ke - kb), uint8_t{0});
    for (const PlanItem& it : plan.items) {
      float* part = c.partials.data() + it.v * n * 4;
      float* scale = c.scales.data() + it.v * n;
      if (!it.internal) {
        for (size_t k = kb; k < ke; ++k) {
          const auto& tip = kTipF32[aln.at(it.sample, c.sites[k])];
          std::copy(tip.begin(), tip.end(), part + k * 4);
          scale[k] = 0.0f;
          // Only a single-node tree has a leaf as root, and its value is taken straight from the
          // double tip vector with scale 0.
          if (it.v == root) vals[k] = root_value(kTipF64[aln.at(it.sample, c.sites[k])].data(), 0.0);
        }
        continue;
      }
      const float* pl = c.partials.data() + it.left * n * 4;
      const float* pr = c.partials.data() + it.right * n * 4;
      const float* sl = c.scales.data() + it.left * n;
      const float* sr = c.scales.data() + it.right * n;
      for (size_t k = kb; k < ke; ++k) {
        if (bad[k - kb]) continue;
        JcStep stl, str;
        child_steps(tree, unit, it.left, it.right, c.rates[k], stl, str);
        double lx[4], ly[4], ax[4], ay[4], out[4], ln_m;
        load4(pl + k * 4, lx);
        load4(pr + k * 4, ly);
        step_up(stl, lx, ax);
        step_up(str, ly, ay);
        if (!combine(ax, ay, out, ln_m)) {
          bad[k - kb] = 1;
          vals[k] = kNegInf;
          continue;
        }
        // A node's log scale is its own ln M plus both children's scales, so the root's scale is
        // the total over the whole subtree.
        const double sc = ln_m + static_cast<double>(sl[k]) + static_cast<double>(sr[k]);
        for (int st = 0; st < 4; ++st) part[k * 4 + st] = static_cast<float>(out[st]);
        scale[k] = static_cast<float>(sc);
        // The root's value from its unrounded vector and scale.
        if (it.v == root) vals[k] = root_value(out, sc);
      }
    }
  }
}

}  // namespace

// Order of checks: empty tree, postorder, allocation size, then every site against the alignment
// and the rate vector. Rates are indexed by alignment column, not cache position, and pass through
// usable_rate.
Result<JcSiteCache> build_jc_site_cache(const MlTree& tree, const AlnView& aln, std::vector<uint64_t> sites,
                                        tbb::task_arena* pool, const std::vector<double>* rates) {
  const size_t nc = tree.nodes.size();
  if (nc == 0) return err("empty tree in JC site cache");
  auto post = ml_postorder(tree);
  if (!post) return post.take_error();
  JcSiteCache c;
  c.node_count = nc;
  const size_t n = sites.size();
  if (!can_allocate(n, nc * 4, sizeof(float)) || !can_allocate(n, nc, sizeof(float)))
    return err(ErrKind::Memory, "cannot allocate the JC site cache");
  for (uint64_t s : sites) {
    if (s >= aln.n_sites) return err("site index out of range when building JC cache");
    if (rates && s >= rates->size()) return err("site index out of range for CAT-lite site rates");
  }
  try {
    c.partials.assign(n * nc * 4, 0.0f);
    c.scales.assign(n * nc, 0.0f);
    c.rates.resize(n);
  } catch (const std::bad_alloc&) {
    return err(ErrKind::Memory, "cannot allocate the JC site cache");
  }
  c.sites = std::move(sites);
  for (size_t k = 0; k < n; ++k) {
    c.rates[k] = rates ? usable_rate((*rates)[c.sites[k]]) : 1.0;
    // unit_rates is only ever cleared here, when any used rate differs from 1. Per-node unit steps
    // are used only when no site needs its own rate.
    if (c.rates[k] != 1.0) c.unit_rates = false;
  }
  // With no sites, a cache with log-likelihood 0 is returned before the plan is built, so leaf
  // errors are not reported in that case.
  if (n == 0) {
    c.loglik = 0.0;
    return c;
  }
  const Plan plan = make_plan(tree, *post, aln.n_taxa, "ML leaf node missing sample index in JC cache",
                              "ML leaf sample index out of range in JC cache");
  if (plan.leaf_error) return err(*plan.leaf_error);
  std::vector<JcStep> steps;
  if (c.unit_rates) steps = unit_steps(tree);
  const std::vector<JcStep>* unit = c.unit_rates ? &steps : nullptr;
  std::vector<double> vals(n);
  // Below QORVEL_ML_CACHE_PAR_MIN_SITES sites (default 128) the cache is filled on the calling
  // thread.
  const uint64_t par_min = env_usize_or("QORVEL_ML_CACHE_PAR_MIN_SITES", 128);
  auto body = [&](size_t b, size_t e) { jc_cache_sites(tree, aln, plan, unit, c, b, e, vals); };
  if (n < par_min) body(0, n);
  else parallel_sites(pool, n, body);
  c.loglik = ordered_sum(vals, n);
  return c;
}

// ---------------------------------------------------------------------------
// Incremental evaluation.

JcEvalScratch JcEvalScratch::for_nodes(size_t node_count, tbb::task_arena* pool) {
  JcEvalScratch s;
  // Between calls every entry of slot_of is kNoSlot. jc_cache_eval_dirty sets slots for its dirty
  // nodes and resets them before it returns.
  s.slot_of.assign(node_count, kNoSlot);
  s.par_min_sites = env_usize_or("QORVEL_ML_CACHE_PAR_MIN_SITES", 128);
  s.pool = pool;
  return s;
}

namespace {

// A dirty node with its children: where each child's vector comes from.
struct DirtyItem {
  size_t left = 0, right = 0;
  size_t left_slot = kNoSlot, right_slot = kNoSlot;
  JcStep left_step, right_step;  // unit-rate steps
  double left_blen = 0.0, right_blen = 0.0;
};

}  // namespace

// Recomputes only the listed nodes against the cache and returns the new total. Nodes that are not
// listed use their cached partials and scales, so their subtrees must match the cache. Each dirty
// node must come after its dirty children in `dirty`, because a child's block vector must be
// written before its parent reads it.
Result<double> jc_cache_eval_dirty(const MlTree& tree, const JcSiteCache& cache, const std::vector<size_t>& dirty,
                                   JcEvalScratch& scratch) {
  // An empty list costs nothing and returns the cached total unchanged.
  if (dirty.empty()) return cache.loglik;
  const size_t nd = dirty.size();
  auto& slot_of = scratch.slot_of;
  if (slot_of.size() < tree.nodes.size()) slot_of.resize(tree.nodes.size(), kNoSlot);
  scratch.recorded.clear();
  for (size_t i = 0; i < nd; ++i) {
    slot_of[dirty[i]] = i;
    scratch.recorded.push_back(dirty[i]);
  }
  auto reset = [&] {
    for (size_t v : scratch.recorded) slot_of[v] = kNoSlot;
  };
  const size_t n = cache.sites.size();
  std::vector<DirtyItem> items(nd);
  // With no cache sites this loop is skipped, so nothing is checked and the result is the empty
  // sum, 0.
  for (size_t i = 0; i < nd && n > 0; ++i) {
    const MlNode& nd_ = tree.nodes[dirty[i]];
    if (!nd_.internal()) {
      reset();
      // Slots are reset before this early return too, so the scratch stays usable for later calls.
      return err("affected node is not internal in cache eval");
    }
    DirtyItem& it = items[i];
    it.left = *nd_.left;
    it.right = *nd_.right;
    it.left_slot = slot_of[it.left];
    it.right_slot = slot_of[it.right];
    it.left_blen = tree.nodes[it.left].blen;
    it.right_blen = tree.nodes[it.right].blen;
    // Unit-rate steps are taken from the current tree's branch lengths, so changed child lengths
    // count even for nodes that are not dirty.
    it.left_step = jc_step(it.left_blen, 1.0);
    it.right_step = jc_step(it.right_blen, 1.0);
  }
  const size_t root = tree.root;
  // A dirty root is read from the fresh block vectors; otherwise from the cache.
  const size_t root_slot = root < slot_of.size() ? slot_of[root] : kNoSlot;
  // Slots are cleared once the items hold their slot indices, before any site work starts.
  reset();
  const bool unit = cache.unit_rates;
  auto& vals = scratch.site_values;
  if (vals.size() < n) vals.resize(n);

  auto body = [&](size_t b, size_t e) {
    // Per block: the dirty nodes' vectors and scales at each block site
    // (every entry read is written first in the same block).
    thread_local std::vector<double> vec;
    // Thread-local buffers are kept across blocks, tasks and calls. They only grow, to nd·64
    // entries per block.
    thread_local std::vector<LogScale> sc;
    if (vec.size() < nd * kSiteBlock * 4) vec.resize(nd * kSiteBlock * 4);
    if (sc.size() < nd * kSiteBlock) sc.resize(nd * kSiteBlock);
    uint8_t bad[kSiteBlock];
    for (size_t kb = b; kb < e; kb += kSiteBlock) {
      const size_t ke = std::min(e, kb + kSiteBlock);
      std::fill(bad, bad + (ke - kb), uint8_t{0});
      for (size_t i = 0; i < nd; ++i) {
        const DirtyItem& it = items[i];
        const float* pl = cache.partials.data() + it.left * n * 4;
        const float* pr = cache.partials.data() + it.right * n * 4;
        const float* sl = cache.scales.data() + it.left * n;
        const float* sr = cache.scales.data() + it.right * n;
        double* out_v = vec.data() + i * kSiteBlock * 4;
        LogScale* out_s = sc.data() + i * kSiteBlock;
        for (size_t k = kb; k < ke; ++k) {
          const size_t j = k - kb;
          if (bad[j]) continue;
          double lx[4], ly[4], ax[4], ay[4], m;
          LogScale sx, sy;
          if (it.left_slot != kNoSlot) {
            std::copy_n(vec.data() + (it.left_slot * kSiteBlock + j) * 4, 4, lx);
            sx = sc[it.left_slot * kSiteBlock + j];
          } else {
            load4(pl + k * 4, lx);
            // A cached scale is already a log, so it goes in as the log part with a pending
            // product of 1.
            sx.log = static_cast<double>(sl[k]);
          }
          if (it.right_slot != kNoSlot) {
            std::copy_n(vec.data() + (it.right_slot * kSiteBlock + j) * 4, 4, ly);
            sy = sc[it.right_slot * kSiteBlock + j];
          } else {
            load4(pr + k * 4, ly);
            sy.log = static_cast<double>(sr[k]);
          }
          if (unit) {
            step_up(it.left_step, lx, ax);
            step_up(it.right_step, ly, ay);
          } else {
            step_up(jc_step(it.left_blen, cache.rates[k]), lx, ax);
            step_up(jc_step(it.right_blen, cache.rates[k]), ly, ay);
          }
          // A failed combine marks the site bad. Every later dirty node at that site is skipped,
          // and the site scores −inf.
          if (!combine_m(ax, ay, out_v + j * 4, m)) {
            bad[j] = 1;
            continue;
          }
          out_s[j] = LogScale::join(sx, sy);
          out_s[j].mul(m);
        }
      }
      for (size_t k = kb; k < ke; ++k) {
        const size_t j = k - kb;
        if (bad[j]) {
          vals[k] = kNegInf;
          continue;
        }
        if (root_slot != kNoSlot) {
          vals[k] = root_value(vec.data() + (root_slot * kSiteBlock + j) * 4, sc[root_slot * kSiteBlock + j].value());
        } else {
          double rv[4];
          load4(cache.partial(root, k), rv);
          vals[k] = root_value(rv, static_cast<double>(cache.scale(root, k)));
        }
      }
    }
  };
  // Sites run in parallel only when the work pays for the tasks.
  if (n < scratch.par_min_sites || n * nd < 8192) body(0, n);
  else parallel_sites(scratch.pool, n, body);
  return ordered_sum(vals, n);
}

// ---------------------------------------------------------------------------
// Exact log-likelihood.

namespace {

// buf holds four doubles per node id. Postorder guarantees both children are written before their
// parent, so the last item written is the root. Leaves add no scale.
double plan_site_loglik(const std::vector<PlanItem>& items, const AlnView& aln, uint64_t col,
                        const std::vector<JcStep>& steps, std::vector<double>& buf) {
  LogScale log_scale;
  const double* last = nullptr;
  for (const PlanItem& it : items) {
    double* out = buf.data() + it.v * 4;
    if (!it.internal) {
      const auto& tip = kTipF64[aln.at(it.sample, col)];
      std::copy(tip.begin(), tip.end(), out);
      last = out;
      continue;
    }
    double ax[4], ay[4], m;
    step_up(steps[it.left], buf.data() + it.left * 4, ax);
    step_up(steps[it.right], buf.data() + it.right * 4, ay);
    // One failed node makes the whole site −inf at once.
    if (!combine_m(ax, ay, out, m)) return kNegInf;
    log_scale.mul(m);
    last = out;
  }
  return root_value(last, log_scale.value());
}

void rate_steps(const MlTree& tree, double rate, std::vector<JcStep>& steps) {
  steps.resize(tree.nodes.size());
  for (size_t v = 0; v < tree.nodes.size(); ++v) steps[v] = jc_step(tree.nodes[v].blen, rate);
}

double column_rate(const std::vector<double>* rates, uint64_t col) {
  // Without a rate vector, or for a column past its end, the rate is 1.
  return rates && col < rates->size() ? usable_rate((*rates)[col]) : 1.0;
}

}  // namespace

// One rate for every branch. The plan and the steps are rebuilt on every call, and the checks run
// in order: column range, then leaf errors, then an empty postorder gives −inf.
Result<double> ml_site_loglik(const MlTree& tree, const AlnView& aln, const std::vector<size_t>& postorder,
                              size_t n_rows, double rate, size_t n_cols, uint64_t column,
                              std::vector<double>& scratch) {
  if (column >= n_cols) return err("site index out of range in ML likelihood");
  const Plan plan = make_plan(tree, postorder, n_rows, "ML leaf node missing sample index",
                              "ML leaf sample index out of range");
  if (plan.leaf_error) return err(*plan.leaf_error);
  if (scratch.size() < tree.nodes.size() * 4) scratch.resize(tree.nodes.size() * 4);
  std::vector<JcStep> steps;
  rate_steps(tree, rate, steps);
  if (postorder.empty()) return kNegInf;
  return plan_site_loglik(plan.items, aln, column, steps, scratch);
}

// Builds one step table per listed rate up front, so site_loglik needs only the rate's index. That
// index must be below rates.size(). Leaf errors are kept and reported on each site_loglik call,
// not here.
Result<JcRateSites> JcRateSites::make(const MlTree& tree, const AlnView& aln, size_t n_rows,
                                     const std::vector<double>& rates) {
  auto post = ml_postorder(tree);
  if (!post) return post.take_error();
  Plan plan = make_plan(tree, *post, n_rows, "ML leaf node missing sample index", "ML leaf sample index out of range");
  JcRateSites out;
  // The alignment view is kept, so the data it points to must outlive this object.
  out.aln_ = aln;
  out.items_ = std::move(plan.items);
  out.leaf_error_ = std::move(plan.leaf_error);
  out.node_count_ = tree.nodes.size();
  out.steps_.resize(rates.size());
  for (size_t c = 0; c < rates.size(); ++c) rate_steps(tree, rates[c], out.steps_[c]);
  return out;
}

Result<double> JcRateSites::site_loglik(size_t rate_index, uint64_t column, std::vector<double>& scratch) const {
  if (column >= aln_.n_sites) return err("site index out of range in ML likelihood");
  if (leaf_error_) return err(*leaf_error_);
  if (scratch.size() < node_count_ * 4) scratch.resize(node_count_ * 4);
  if (items_.empty()) return kNegInf;
  return plan_site_loglik(items_, aln_, column, steps_[rate_index], scratch);
}

// Below QORVEL_ML_LOGLIK_PAR_MIN_SITES columns (default 16384) the sum runs serially. That path
// validates each column as it goes and returns −inf at the first non-finite site; with no columns
// it returns 0 even when a leaf error exists. The parallel path validates everything first.
Result<double> ml_tree_loglik(const MlTree& tree, const AlnView& aln, const std::vector<uint64_t>& columns,
                              tbb::task_arena* pool, const std::vector<double>* rates) {
  auto post = ml_postorder(tree);
  if (!post) return post.take_error();
  const Plan plan = make_plan(tree, *post, aln.n_taxa, "ML leaf node missing sample index",
                              "ML leaf sample index out of range");
  const size_t n = columns.size();
  const std::vector<JcStep> unit = unit_steps(tree);
  const uint64_t par_min = env_usize_or("QORVEL_ML_LOGLIK_PAR_MIN_SITES", 16384);
  if (n < par_min) {
    std::vector<double> buf(tree.nodes.size() * 4);
    std::vector<JcStep> steps;
    double sum = 0.0;
    for (uint64_t col : columns) {
      if (col >= aln.n_sites) return err("site index out of range in ML likelihood");
      if (plan.leaf_error) return err(*plan.leaf_error);
      const double r = column_rate(rates, col);
      const std::vector<JcStep>* st = &unit;
      if (r != 1.0) {
        rate_steps(tree, r, steps);
        st = &steps;
      }
      const double v = plan_site_loglik(plan.items, aln, col, *st, buf);
      if (!std::isfinite(v)) return kNegInf;
      sum += v;
    }
    return sum;
  }
  for (uint64_t col : columns)
    if (col >= aln.n_sites) return err("site index out of range in ML likelihood");
  if (plan.leaf_error) return err(*plan.leaf_error);
  std::vector<double> vals(n);
  // Each block has its own node buffer and step table. A column whose rate is not 1 rebuilds the
  // steps of every node for that column.
  parallel_sites(pool, n, [&](size_t b, size_t e) {
    std::vector<double> buf(tree.nodes.size() * 4);
    std::vector<JcStep> steps;
    for (size_t k = b; k < e; ++k) {
      const double r = column_rate(rates, columns[k]);
      const std::vector<JcStep>* st = &unit;
      if (r != 1.0) {
        rate_steps(tree, r, steps);
        st = &steps;
      }
      vals[k] = plan_site_loglik(plan.items, aln, columns[k], *st, buf);
    }
  });
  return ordered_sum(vals, n);
}

// ---------------------------------------------------------------------------
// Up vectors.

Result<std::vector<float>> ml_up_vectors(const MlTree& tree, const JcSiteCache& cache, tbb::task_arena* pool) {
  const size_t nc = cache.node_count;
  const size_t n = cache.sites.size();
  // The size check comes before the root check, so an oversized request reports Memory even when
  // the root is out of range.
  if (!can_allocate(n, nc * 4, sizeof(float))) return err(ErrKind::Memory, "cannot allocate the up vectors");
  std::vector<float> up(n * nc * 4, 0.0f);
  if (tree.root >= tree.nodes.size()) return err("ML tree root out of range");
  std::vector<size_t> pre;
  pre.reserve(tree.nodes.size());
  // Preorder: right is pushed before left, so the left subtree comes first. Every parent is
  // visited before its children, as each child's up vector needs its parent's.
  std::vector<size_t> stack{tree.root};
  while (!stack.empty()) {
    const size_t v = stack.back();
    stack.pop_back();
    pre.push_back(v);
    const MlNode& nd = tree.nodes[v];
    if (nd.internal()) {
      stack.push_back(*nd.right);
      stack.push_back(*nd.left);
    }
  }
  const std::vector<JcStep> steps = unit_steps(tree);
  const std::vector<JcStep>* unit = cache.unit_rates ? &steps : nullptr;
  // Up vectors carry no scale. Each is divided by its largest entry, and one whose maximum is zero
  // or not finite becomes all ones.
  auto normalise_store = [](const double* v, float* out) {
    double mx = kNegInf;
    for (int s = 0; s < 4; ++s)
      if (v[s] > mx) mx = v[s];
    if (!(mx > 0.0 && mx <= std::numeric_limits<double>::max())) {
      for (int s = 0; s < 4; ++s) out[s] = 1.0f;
      return;
    }
    for (int s = 0; s < 4; ++s) out[s] = static_cast<float>(v[s] / mx);
  };
  auto body = [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k)
      for (int s = 0; s < 4; ++s) up[(tree.root * n + k) * 4 + s] = 0.25f;
    for (size_t g : pre) {
      const MlNode& nd = tree.nodes[g];
      if (!nd.internal()) continue;
      const size_t x = *nd.left, y = *nd.right;
      for (size_t k = b; k < e; ++k) {
        JcStep stx, sty;
        child_steps(tree, unit, x, y, cache.rates[k], stx, sty);
        double lx[4], ly[4], ug[4], sx[4], sy[4], mx[4], my[4], out[4];
        load4(cache.partial(x, k), lx);
        load4(cache.partial(y, k), ly);
        load4(up.data() + (g * n + k) * 4, ug);
        // For child x, the sibling's partial is stepped along the sibling's branch and multiplied
        // by the parent's up vector. Stepping that along x's branch gives the likelihood of
        // everything outside x's subtree for each state at x.
        step_up(sty, ly, sy);
        step_up(stx, lx, sx);
        for (int s = 0; s < 4; ++s) {
          mx[s] = sy[s] * ug[s];
          my[s] = sx[s] * ug[s];
        }
        step_up(stx, mx, out);
        normalise_store(out, up.data() + (x * n + k) * 4);
        step_up(sty, my, out);
        normalise_store(out, up.data() + (y * n + k) * 4);
      }
    }
  };
  const uint64_t par_min = env_usize_or("QORVEL_ML_UP_PAR_MIN_SITES", 128);
  if (n < par_min) body(0, n);
  else parallel_sites(pool, n, body);
  return up;
}

}  // namespace qv
