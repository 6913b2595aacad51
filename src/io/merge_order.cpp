#include "io/merge_order.h"

#include <algorithm>
#include <fmt/format.h>
#include <queue>

namespace qv {

MergeChromKey merge_chrom_key(std::string_view chrom) {
  const std::string_view trimmed = trim_ws(chrom);
  std::string_view rest = trimmed;
  while (rest.starts_with("chr")) rest.remove_prefix(3);
  while (rest.starts_with("Chr")) rest.remove_prefix(3);
  int32_t v = 0;
  if (!rest.empty() && try_parse_site_position(rest, v)) return MergeChromKey{false, v, {}};
  return MergeChromKey{true, INT32_MAX, std::string(trimmed)};
}

// ---------------------------------------------------------------------------
// The graph.

uint32_t ChromOrderGraph::intern(std::string_view chrom) {
  auto [it, fresh] = ids_.try_emplace(merge_chrom_key(chrom), size());
  if (fresh) {
    keys_.push_back(it->first);
    out_.emplace_back();
    in_.emplace_back();
    place_.push_back(static_cast<uint32_t>(place_.size()));  // last in the kept order
    marks_.push_back(0);
    via_.push_back(0);
  }
  return it->second;
}

std::optional<uint32_t> ChromOrderGraph::find(std::string_view chrom) const {
  const auto it = ids_.find(merge_chrom_key(chrom));
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

bool ChromOrderGraph::has_pair(uint32_t from, uint32_t to) const {
  for (uint32_t q : out_[from])
    if (pairs_[q].to == to) return true;
  return false;
}

bool ChromOrderGraph::search(uint32_t from, uint32_t bound, bool forward, uint32_t target, uint32_t mark,
                             std::vector<uint32_t>& found) {
  // Breadth first (`found` is the queue), so that a chain found is a
  // shortest one.
  marks_[from] = mark;
  const size_t start = found.size();
  found.push_back(from);
  for (size_t k = start; k < found.size(); ++k) {
    const uint32_t w = found[k];
    for (uint32_t q : forward ? out_[w] : in_[w]) {
      const uint32_t z = forward ? pairs_[q].to : pairs_[q].from;
      if (forward && z == target) {
        via_[z] = q;
        return true;
      }
      if (marks_[z] == mark) continue;
      // In the kept order every chain runs to higher places, so a chain to
      // the bound stays between it and the start.
      if (forward ? place_[z] < bound : place_[z] > bound) {
        marks_[z] = mark;
        via_[z] = q;
        found.push_back(z);
      }
    }
  }
  return false;
}

std::vector<uint32_t> ChromOrderGraph::add(OrderPair p) {
  const uint32_t x = p.from, y = p.to;
  if (place_[x] > place_[y]) {
    // The kept order has y first: the units reachable from y up to x's place
    // and those reaching x down to y's place swap their places, unless y
    // reaches x.
    epoch_ += 2;
    std::vector<uint32_t> fwd, bwd;
    if (search(y, place_[x], true, x, epoch_, fwd)) {
      std::vector<uint32_t> chain;
      for (uint32_t z = x; z != y; z = pairs_[chain.back()].from) chain.push_back(via_[z]);
      std::reverse(chain.begin(), chain.end());
      return chain;
    }
    search(x, place_[y], false, UINT32_MAX, epoch_ + 1, bwd);
    auto by_place = [&](uint32_t a, uint32_t b) { return place_[a] < place_[b]; };
    std::sort(fwd.begin(), fwd.end(), by_place);
    std::sort(bwd.begin(), bwd.end(), by_place);
    std::vector<uint32_t> moved(bwd);
    moved.insert(moved.end(), fwd.begin(), fwd.end());
    std::vector<uint32_t> places;
    places.reserve(moved.size());
    for (uint32_t w : moved) places.push_back(place_[w]);
    std::sort(places.begin(), places.end());
    for (size_t i = 0; i < moved.size(); ++i) place_[moved[i]] = places[i];
  }
  const auto q = static_cast<uint32_t>(pairs_.size());
  out_[x].push_back(q);
  in_[y].push_back(q);
  pairs_.push_back(std::move(p));
  return {};
}

std::vector<uint32_t> ChromOrderGraph::chain_of_input(uint32_t from, uint32_t to, uint32_t input) {
  epoch_ += 2;
  std::vector<uint32_t> queue{from};
  marks_[from] = epoch_;
  for (size_t k = 0; k < queue.size(); ++k) {
    const uint32_t w = queue[k];
    for (uint32_t q : out_[w]) {
      const uint32_t z = pairs_[q].to;
      if (pairs_[q].input != input || marks_[z] == epoch_) continue;
      marks_[z] = epoch_;
      via_[z] = q;
      if (z == to) {
        std::vector<uint32_t> chain;
        for (uint32_t x = to; x != from; x = pairs_[chain.back()].from) chain.push_back(via_[x]);
        std::reverse(chain.begin(), chain.end());
        return chain;
      }
      queue.push_back(z);
    }
  }
  return {};
}

std::optional<bool> ChromOrderGraph::chained_before(uint32_t u, uint32_t v) {
  const bool u_first = place_[u] < place_[v];
  const uint32_t a = u_first ? u : v, b = u_first ? v : u;
  epoch_ += 2;
  std::vector<uint32_t> found;
  if (search(a, place_[b], true, b, epoch_, found)) return u_first;
  return std::nullopt;
}

std::vector<uint32_t> ChromOrderGraph::ranks() const {
  std::vector<uint32_t> indegree(size(), 0), rank(size(), 0);
  for (const OrderPair& p : pairs_) ++indegree[p.to];
  auto later = [&](uint32_t a, uint32_t b) { return keys_[b] < keys_[a]; };
  std::priority_queue<uint32_t, std::vector<uint32_t>, decltype(later)> ready(later);
  for (uint32_t u = 0; u < size(); ++u)
    if (indegree[u] == 0) ready.push(u);
  uint32_t next = 0;
  while (!ready.empty()) {
    const uint32_t u = ready.top();
    ready.pop();
    rank[u] = next++;
    for (uint32_t q : out_[u])
      if (--indegree[pairs_[q].to] == 0) ready.push(pairs_[q].to);
  }
  return rank;
}

// ---------------------------------------------------------------------------
// The order of one merge.

namespace {
constexpr uint32_t kNone = UINT32_MAX;
}  // namespace

MergeChromOrder::MergeChromOrder(std::vector<std::string> paths, RecordScan scan)
    : paths_(std::move(paths)),
      scan_(std::move(scan)),
      contig_place_(paths_.size()),
      has_contigs_(paths_.size(), false),
      records_known_(paths_.size(), false),
      verified_(paths_.size(), true) {}

Error MergeChromOrder::restart(size_t input) {
  restart_ = input;
  return err(fmt::format("{}: its records do not follow the order of its ##contig lines", paths_[input]));
}

Status MergeChromOrder::add_contigs(size_t input, std::span<const VcfContigLine> contigs) {
  has_contigs_[input] = !contigs.empty();
  verified_[input] = contigs.empty();
  auto& places = contig_place_[input];
  uint32_t last = kNone;
  std::string_view last_text;
  for (const VcfContigLine& cl : contigs) {
    const uint32_t u = graph_.intern(cl.id);
    if (!places.try_emplace(u, static_cast<uint32_t>(places.size())).second) continue;
    if (last != kNone)
      QV_TRY(add_pair(OrderPair{last, u, static_cast<uint32_t>(input), OrderSource::Contig,
                                fmt::format("{}:{}", paths_[input], cl.line), std::string(last_text), cl.id}));
    last = u;
    last_text = cl.id;
  }
  return ok_status();
}

Status MergeChromOrder::add_bim(size_t input, std::span<const SiteInfo> sites) {
  Cursor c;
  c.source = OrderSource::Bim;
  for (size_t i = 0; i < sites.size(); ++i) {
    const std::string& chrom = sites[i].chrom;
    if (c.unit != kNone && chrom == c.text) continue;
    auto r = new_chrom(input, c, chrom, fmt::format("{}.bim:{}", paths_[input], i + 1));
    if (!r.ok()) return r.take_error();
  }
  records_known_[input] = true;
  return ok_status();
}

Result<uint32_t> MergeChromOrder::new_chrom(size_t input, Cursor& c, std::string_view chrom, const std::string& loc,
                                            bool verify_only) {
  c.text.assign(chrom);
  uint32_t u;
  if (fixed_) {
    // Every input has been read whole: a chromosome not met then means the
    // file changed since.
    const auto found = graph_.find(chrom);
    if (!found)
      return err(fmt::format("{}: chromosome {} was not in the file when it was read before: the file changed "
                             "during the merge",
                             loc, chrom));
    u = *found;
  } else {
    u = graph_.intern(chrom);
  }
  c.unit = u;
  if (u >= c.seen.size()) c.seen.resize(std::max<size_t>(u + 1, graph_.size()), 0);
  if (c.seen[u]) return u;
  c.seen[u] = 1;
  if (has_contigs_[input]) {
    const auto it = contig_place_[input].find(u);
    if (it != contig_place_[input].end()) {
      if (static_cast<int64_t>(it->second) < c.contig_at) return restart(input);
      c.contig_at = it->second;
    }
  }
  if (!verify_only && c.last != kNone)
    QV_TRY(add_pair(OrderPair{c.last, u, static_cast<uint32_t>(input), c.source, loc, c.last_text,
                              std::string(chrom)}));
  c.last = u;
  c.last_text.assign(chrom);
  return u;
}

Status MergeChromOrder::add_pair(OrderPair p) {
  if (graph_.has_pair(p.from, p.to)) return ok_status();
  if (fixed_)
    return err(fmt::format("{}: chromosome {} follows {} only since the file was read before: the file changed "
                           "during the merge",
                           p.loc, p.to_text, p.from_text));
  const std::vector<uint32_t> chain = graph_.add(p);
  if (chain.empty()) return ok_status();
  return refuse(p, chain);
}

Status MergeChromOrder::refuse(const OrderPair& p, const std::vector<uint32_t>& chain) {
  // One input's own list, where one puts `to` before `from`, names the
  // disagreement best; otherwise the shortest chain, a step per input.
  std::vector<uint32_t> steps = chain;
  for (uint32_t j = 0; j < paths_.size(); ++j)
    if (auto own = graph_.chain_of_input(p.to, p.from, j); !own.empty()) {
      steps = std::move(own);
      break;
    }
  // ##contig lines on the circle count only when their records follow them.
  std::vector<size_t> check;
  auto note = [&](const OrderPair& q) {
    if (q.source == OrderSource::Contig && !verified_[q.input] &&
        std::find(check.begin(), check.end(), q.input) == check.end())
      check.push_back(q.input);
  };
  note(p);
  for (uint32_t q : chain) note(graph_.pair(q));
  for (uint32_t q : steps) note(graph_.pair(q));
  for (size_t j : check) {
    QV_TRY(scan(j, true));
    verified_[j] = true;
  }
  std::string msg = fmt::format("{} lists chromosome {} after {}, but ", p.loc, p.to_text, p.from_text);
  for (size_t k = 0; k < steps.size();) {
    const OrderPair& first = graph_.pair(steps[k]);
    size_t e = k + 1;
    while (e < steps.size() && graph_.pair(steps[e]).input == first.input) ++e;
    const OrderPair& last = graph_.pair(steps[e - 1]);
    fmt::format_to(std::back_inserter(msg), "{}{} lists {} after {}", k ? ", " : "", last.loc, last.to_text,
                   first.from_text);
    k = e;
  }
  msg += ": the inputs list their chromosomes in different orders";
  return err(std::move(msg));
}

Status MergeChromOrder::scan(size_t input, bool verify_only) {
  Cursor c;
  return scan_(input, [&](std::string_view chrom, uint64_t line) -> Status {
    if (c.unit != kNone && chrom == c.text) return ok_status();
    auto r = new_chrom(input, c, chrom, fmt::format("{}:{}", paths_[input], line), verify_only);
    if (!r.ok()) return r.take_error();
    return ok_status();
  });
}

void MergeChromOrder::records_done(size_t input) {
  records_known_[input] = true;
  verified_[input] = true;
}

Result<bool> MergeChromOrder::before(uint32_t u, uint32_t v) {
  if (fixed_) return ranks_[u] < ranks_[v];
  const uint64_t key = uint64_t{u} << 32 | v;
  if (const auto it = cache_.find(key); it != cache_.end()) return it->second;
  // The inputs whose records are not known yet are read, one at a time in
  // input order, until a chain of pairs orders u and v; when none does, the
  // order is fixed (a chain decides as the fixed order would).
  for (size_t j = 0;; ++j) {
    if (const auto known = graph_.chained_before(u, v)) {
      cache_.emplace(key, *known);
      return *known;
    }
    while (j < records_known_.size() && records_known_[j]) ++j;
    if (j == records_known_.size()) break;
    QV_TRY(scan(j, false));
    records_known_[j] = true;
    verified_[j] = true;
  }
  ranks_ = graph_.ranks();
  fixed_ = true;
  return ranks_[u] < ranks_[v];
}

}  // namespace qv
