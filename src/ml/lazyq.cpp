// Lazy-Q neighbour joining: one cached best partner per slot, refreshed only
// when it is joined away or beaten by the new node, and a short hill climb
// towards mutual best partners before each join. The new node takes over the
// slot of the first joined node, so the store needs only n slots.
#include <cmath>
#include <limits>
#include <optional>

#include "ml/lower_tri.h"
#include "ml/newick.h"
#include "ml/nj_methods.h"
#include "ml/tree_settings.h"

namespace qv {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr size_t kNone = std::numeric_limits<size_t>::max();

// State of one lazy-Q run. Slot i holds leaf i at first and, after a join, the new node.
// node_of_slot maps a slot to its index in the node list, or kNone once the slot has left. active
// lists the live slots in no fixed order, and pos_in_active is its inverse. r[x] is the sum of x's
// distances to the other live slots. partner and partner_q cache each slot's best partner and that
// partner's Q.
struct LazyQ {
  size_t n;
  LowerTriStore st;
  std::vector<size_t> node_of_slot;
  std::vector<uint8_t> active_flag;
  std::vector<size_t> pos_in_active;
  std::vector<size_t> active;
  std::vector<double> r;
  std::vector<size_t> partner;
  std::vector<double> partner_q;

  // Q(x, y) = d(x, y)(m - 2) - r_x - r_y with m live slots, the same formula that lt_best_pair and
  // lt_best_partner use.
  double f() const { return static_cast<double>(active.size()) - 2.0; }
  double q(size_t x, size_t y) const { return st.get(x, y) * f() - r[x] - r[y]; }
  // A cached partner counts only if it is a real slot other than x that is still live. A slot that
  // was joined away fails the active_flag test.
  bool live(size_t x, size_t p) const { return p != kNone && p < n && p != x && active_flag[p]; }

  // Whole-row search of slot e over the active list: smallest Q, ties to the
  // smaller slot; (kNone, +inf) without a partner.
  std::pair<size_t, double> search(size_t e) const {
    const LtPartner p = lt_best_partner(e, active, st, r, static_cast<double>(active.size()));
    return {p.j ? *p.j : kNone, p.q};
  }
  void cache_search(size_t e) {
    auto [p, v] = search(e);
    partner[e] = p;
    partner_q[e] = v;
  }
};

}  // namespace

Result<std::string> lazy_q_nj(const AlnView& aln, std::vector<std::string> sample_ids, uint64_t min_overlap,
                              tbb::task_arena* pool) {
  const size_t n = aln.n_taxa;
  auto store = build_lower_tri_store(aln, n, min_overlap, n, pool);
  if (!store) return store.take_error();
  LazyQ s;
  s.n = n;
  s.st = std::move(*store);
  std::vector<NjNode> nodes = nj_leaves(sample_ids);
  s.node_of_slot.resize(n);
  s.active_flag.assign(n, 1);
  s.pos_in_active.resize(n);
  s.active.resize(n);
  for (size_t i = 0; i < n; ++i) s.node_of_slot[i] = s.active[i] = s.pos_in_active[i] = i;
  s.r = lt_row_sums(s.active, s.st, n);
  // A refine_every of 0 turns off the periodic exact pair search. hill_steps is raised to 1, so
  // the climb always makes at least one search.
  const uint64_t refine_every = env_usize_or("QORVEL_LT_LAZYQ_REFINE_EVERY", 0);
  const uint64_t hill_steps = std::max<uint64_t>(env_usize_or("QORVEL_LT_LAZYQ_HILL_STEPS", 64), 1);
  s.partner.assign(n, kNone);
  s.partner_q.assign(n, kInf);
  // Each initial search only reads the shared store and r, and writes only its own slot's cache
  // entries.
  tree_for_each(pool, n, [&](size_t p) { s.cache_search(s.active[p]); });

  uint64_t t = 0;
  while (s.active.size() > 2) {
    const size_t m = s.active.size();
    // Cached minimum.
    size_t bf = s.active[0], bs = s.active[1];
    double bq = kInf;
    for (size_t e : s.active) {
      size_t p = s.partner[e];
      double v;
      if (s.live(e, p)) {
        v = s.q(e, p);
      } else {
        std::tie(p, v) = s.search(e);
        s.partner[e] = p;
      }
      s.partner_q[e] = v;
      if (s.live(e, p)) {
        const size_t a = std::min(e, p), b = std::max(e, p);
        if (v < bq || (v == bq && (a < bf || (a == bf && b < bs)))) {
          bf = a;
          bs = b;
          bq = v;
        }
      }
    }
    // Hill climb towards mutual best partners.
    size_t Y = bf, Z = bs;
    uint64_t moves = 0;
    while (true) {
      s.cache_search(Y);
      const size_t b = s.partner[Y];
      if (b != Z) {
        Z = b;
        if (++moves == hill_steps) break;
        continue;
      }
      if (Z == kNone) break;
      s.cache_search(Z);
      const size_t c = s.partner[Z];
      if (c == Y) break;
      Y = c;
      if (++moves == hill_steps) break;
      if (Y == kNone) break;
    }
    size_t i, j;
    // A climb that does not end on two distinct live slots falls back to the exact pairwise
    // search.
    if (Y != kNone && Z != kNone && Y != Z && s.active_flag[Y] && s.active_flag[Z]) {
      i = std::min(Y, Z);
      j = std::max(Y, Z);
    } else {
      const LtPair p = lt_best_pair(s.active, s.st, s.r, static_cast<double>(m));
      i = p.first;
      j = p.second;
    }
    // On every refine_every-th join, starting with the first (t = 0), the exact pair replaces
    // whatever the climb chose.
    if (refine_every > 0 && t % refine_every == 0) {
      const LtPair p = lt_best_pair(s.active, s.st, s.r, static_cast<double>(m));
      i = p.first;
      j = p.second;
    }
    // Join: slot i becomes the new node, slot j leaves.
    const double f = static_cast<double>(m) - 2.0;
    if (m <= 2) return err(ErrKind::Value, "failed to build NJ tree: invalid denominator");
    const double dij = s.st.get(i, j);
    // li = (d_ij + (r_i - r_j) / (m - 2)) / 2 and lj = d_ij - li. For example, d = 4, r_i = 10,
    // r_j = 6 and m = 4 give li = 3 and lj = 1, each clamped before it is stored.
    const double li = ((s.r[i] - s.r[j]) / f + dij) * 0.5;
    const double lj = dij - li;
    nodes.push_back(NjNode::make_join(s.node_of_slot[i], s.node_of_slot[j], clamp_len(li), clamp_len(lj)));
    s.node_of_slot[i] = nodes.size() - 1;
    s.node_of_slot[j] = kNone;
    // Slot i's row is overwritten with (d_ix + d_jx - d_ij) / 2. Each other r_x loses both old
    // terms and gains the new one, and r_i is rebuilt from the new row. This keeps r exact over
    // the live slots without summing everything again.
    double total = 0.0;
    for (size_t x : s.active) {
      if (x == i || x == j) continue;
      const double old_ix = s.st.get(i, x), djx = s.st.get(j, x);
      const double nv = clamp_len((old_ix + djx - dij) * 0.5);
      s.st.set(i, x, nv);
      s.r[x] = s.r[x] - old_ix - djx + nv;
      total = total + nv;
    }
    s.r[i] = total;
    s.r[j] = 0.0;
    s.active_flag[j] = 0;
    // j is swap-removed: the last live slot moves into j's position, so the order of active
    // changes but the removal costs O(1).
    const size_t pj = s.pos_in_active[j];
    const size_t last = s.active.back();
    s.active[pj] = last;
    s.pos_in_active[last] = pj;
    s.active.pop_back();
    s.pos_in_active[j] = kNone;
    // Slot i gets a fresh search. Every other slot keeps its cached partner unless the new node
    // gives a smaller Q (ties go to the smaller slot), and its partner_q is refreshed to the
    // current value. Slots whose partner died are searched again.
    if (s.active.size() >= 2) {
      s.cache_search(i);
      for (size_t x : s.active) {
        if (x == i) continue;
        const size_t p = s.partner[x];
        if (s.live(x, p)) {
          const double q_old = s.q(x, p), q_new = s.q(x, i);
          if (q_new < q_old || (q_new == q_old && i < p)) {
            s.partner[x] = i;
            s.partner_q[x] = q_new;
          } else {
            s.partner_q[x] = q_old;
          }
        } else {
          s.cache_search(x);
        }
      }
    }
    ++t;
  }
  // The last two slots are joined at the root, with half their distance on each side (0 when that
  // distance is not finite). A single remaining slot is itself the root.
  size_t root;
  if (s.active.size() == 2) {
    const size_t a = s.active[0], b = s.active[1];
    const double dab = s.st.get(a, b);
    const double h = std::isfinite(dab) ? std::max(dab, 0.0) * 0.5 : 0.0;
    nodes.push_back(NjNode::make_join(s.node_of_slot[a], s.node_of_slot[b], clamp_len(h), clamp_len(h)));
    root = nodes.size() - 1;
  } else {
    root = s.node_of_slot[s.active[0]];
  }
  return write_newick(nodes, root) + ";";
}

}  // namespace qv
