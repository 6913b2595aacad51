/*
 * Decides the order in which chromosomes from several inputs are merged. merge_chrom_key folds the
 * spellings of a chromosome into one key, and ChromOrderGraph keeps one unit per key plus the
 * "comes before" pairs between units. The graph keeps place_ a topological order as each pair
 * arrives, and it refuses a pair that would close a cycle by returning the chain that pair
 * contradicts. MergeChromOrder feeds it pairs from each input's ##contig lines and from its
 * records (the first appearance of each chromosome, from a .bim or a scan), and records override
 * contig lines. before() answers lazily, scanning inputs until a chain decides, and it fixes a
 * rank per unit once every input is known; earlier answers are remembered and rechecked on every
 * rebuild.
 */
#include "io/merge_order.h"

#include <algorithm>
#include <fmt/format.h>
#include <queue>

namespace qv {

// A numeric name, after any leading "chr" or "Chr" is stripped, keys on its number, so "chr7",
// "Chr7" and " 7" share one key. Any other name keys on its trimmed text, with INT32_MAX as its
// number.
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
  // Keys are interned, not labels: the first spelling met becomes the label, and later spellings
  // map to the same id. Ids are dense (0 to size()-1), and every per-unit vector grows in step
  // with them.
  auto [it, fresh] = ids_.try_emplace(merge_chrom_key(chrom), size());
  if (fresh) {
    keys_.push_back(it->first);
    labels_.emplace_back(chrom);
    out_.emplace_back();
    in_.emplace_back();
    // A new unit has no pairs, so putting it last keeps place_ a topological order.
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

// With `record` set, only pairs that came from records count. The cost is linear in the number of
// pairs leaving `from`.
bool ChromOrderGraph::has_pair(uint32_t from, uint32_t to, bool record) const {
  for (uint32_t q : out_[from])
    if (pairs_[q].to == to && (!record || pairs_[q].is_record())) return true;
  return false;
}

void ChromOrderGraph::truncate(size_t n) {
  // Pairs leave in the reverse of their arrival, so each is the last of its
  // two lists.
  while (pairs_.size() > n) {
    // Places are not restored, since removing pairs cannot break an order that already respected
    // them.
    const OrderPair& p = pairs_.back();
    out_[p.from].pop_back();
    in_[p.to].pop_back();
    pairs_.pop_back();
  }
}

// Every unit visited (`from` included) is appended to `found`, and via_ holds the pair that
// reached it. Returns true as soon as a forward step reaches `target`, with via_[target] set to
// the pair that reached it.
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
      // The target is tested before its mark and the bound, because its place equals the bound and
      // it would otherwise be skipped.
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

// Adds the pair unless it would close a cycle, and returns empty on success. Otherwise it returns
// the indices of the existing chain from `to` to `from`, in order, and leaves the graph unchanged.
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
      // Walks via_ back from x to y, one pair per step.
      for (uint32_t z = x; z != y; z = pairs_[chain.back()].from) chain.push_back(via_[z]);
      std::reverse(chain.begin(), chain.end());
      return chain;
    }
    search(x, place_[y], false, UINT32_MAX, epoch_ + 1, bwd);
    auto by_place = [&](uint32_t a, uint32_t b) { return place_[a] < place_[b]; };
    std::sort(fwd.begin(), fwd.end(), by_place);
    std::sort(bwd.begin(), bwd.end(), by_place);
    // The places of both sets are pooled and handed out in order, units reaching x first, and each
    // set keeps its relative order. E.g. places y=1, a=2, x=3 with pair y→a, adding x→y: fwd={y,a}
    // and bwd={x}, so x gets 1, y 2 and a 3.
    std::vector<uint32_t> moved(bwd);
    moved.insert(moved.end(), fwd.begin(), fwd.end());
    std::vector<uint32_t> places;
    places.reserve(moved.size());
    for (uint32_t w : moved) places.push_back(place_[w]);
    std::sort(places.begin(), places.end());
    for (size_t i = 0; i < moved.size(); ++i) place_[moved[i]] = places[i];
  }
  // The new pair is the last in pairs_, out_[x] and in_[y]; truncate depends on that.
  const auto q = static_cast<uint32_t>(pairs_.size());
  out_[x].push_back(q);
  in_[y].push_back(q);
  pairs_.push_back(std::move(p));
  return {};
}

// Breadth first over record pairs only, limited to one input unless `input` is kAnyInput, and not
// bounded by place. Returns the shortest such chain from `from` to `to`, or empty.
std::vector<uint32_t> ChromOrderGraph::record_chain(uint32_t from, uint32_t to, uint32_t input) {
  epoch_ += 2;
  std::vector<uint32_t> queue{from};
  marks_[from] = epoch_;
  for (size_t k = 0; k < queue.size(); ++k) {
    const uint32_t w = queue[k];
    for (uint32_t q : out_[w]) {
      const OrderPair& p = pairs_[q];
      const uint32_t z = p.to;
      if (!p.is_record() || (input != kAnyInput && p.input != input) || marks_[z] == epoch_) continue;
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

// Only the unit with the lower place can reach the other, so one bounded search decides. The
// result is true when u reaches v, false when v reaches u, and none when no chain links them.
std::optional<bool> ChromOrderGraph::chained_before(uint32_t u, uint32_t v) {
  const bool u_first = place_[u] < place_[v];
  const uint32_t a = u_first ? u : v, b = u_first ? v : u;
  epoch_ += 2;
  std::vector<uint32_t> found;
  if (search(a, place_[b], true, b, epoch_, found)) return u_first;
  return std::nullopt;
}

// Kahn's algorithm: among the units whose predecessors all have ranks, the one whose key compares
// least goes next, so units that no chain orders fall back to key order. add never lets the pairs
// form a cycle, so every unit gets a rank.
std::vector<uint32_t> ChromOrderGraph::ranks() const {
  std::vector<uint32_t> indegree(size(), 0), rank(size(), 0);
  for (const OrderPair& p : pairs_) ++indegree[p.to];
  // later(a, b) holds when a's key is greater, and priority_queue puts the greatest by its
  // comparator on top, which is the least key.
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

// u sits in the high 32 bits and v in the low, so (u, v) and (v, u) are distinct keys; resolve and
// settle unpack them the same way.
uint64_t answer_key(uint32_t u, uint32_t v) { return uint64_t{u} << 32 | v; }
}  // namespace

MergeChromOrder::MergeChromOrder(std::vector<std::string> paths, std::vector<bool> rereadable, RecordScan scan)
    : paths_(std::move(paths)),
      rereadable_(std::move(rereadable)),
      scan_(std::move(scan)),
      records_(paths_.size()),
      contigs_(paths_.size()),
      records_known_(paths_.size(), false),
      scanned_(paths_.size(), false) {}

// Every input counts as read and scanned, so before() answers from ranks_, and new_chrom and
// add_record only check against it.
MergeChromOrder::MergeChromOrder(std::vector<std::string> paths, std::span<const std::string> fixed_order)
    : paths_(std::move(paths)),
      rereadable_(paths_.size(), true),
      records_(paths_.size()),
      contigs_(paths_.size()),
      records_known_(paths_.size(), true),
      scanned_(paths_.size(), true) {
  // The labels name distinct chromosomes, so the ids follow the order.
  for (const std::string& label : fixed_order) ranks_.push_back(graph_.intern(label));
  fixed_ = true;
}

// Pairs consecutive distinct contigs, skipping repeats: contigs 1, 2, 1, 3 give 1→2 and 2→3. The
// pairs wait in contigs_ until start or rebuild adds them, and a fixed order ignores them.
void MergeChromOrder::add_contigs(size_t input, std::span<const VcfContigLine> contigs) {
  if (fixed_) return;
  std::vector<OrderPair>& list = contigs_[input];
  std::vector<uint8_t> listed;
  uint32_t last = kNone;
  std::string_view last_text;
  for (const VcfContigLine& cl : contigs) {
    const uint32_t u = graph_.intern(cl.id);
    // listed grows to the graph's size whenever intern has added a unit beyond it.
    if (u >= listed.size()) listed.resize(graph_.size(), 0);
    if (listed[u]) continue;
    listed[u] = 1;
    if (last != kNone)
      list.push_back(OrderPair{last, u, static_cast<uint32_t>(input), OrderSource::Contig,
                               fmt::format("{}:{}", paths_[input], cl.line), std::string(last_text), cl.id});
    last = u;
    last_text = cl.id;
  }
}

// Site locations count from 1, like .bim lines. When this returns an error, the input stays
// unknown.
Status MergeChromOrder::add_bim(size_t input, std::span<const SiteInfo> sites) {
  Cursor c;
  c.source = OrderSource::Bim;
  for (size_t i = 0; i < sites.size(); ++i) {
    const std::string& chrom = sites[i].chrom;
    // A run of one chromosome yields nothing after its first site.
    if (c.unit != kNone && chrom == c.text) continue;
    auto r = new_chrom(input, c, chrom, fmt::format("{}.bim:{}", paths_[input], i + 1), false);
    if (!r.ok()) return r.take_error();
  }
  records_known_[input] = true;
  scanned_[input] = true;
  return ok_status();
}

void MergeChromOrder::start() {
  if (!fixed_) add_contig_lists();
}

// Makes `chrom` the cursor's current chromosome and returns its unit. Only the first time the
// input meets a chromosome is a pair recorded, from the previous newly met one, so 1, 2, 1, 3
// records 1→2 and 2→3.
Result<uint32_t> MergeChromOrder::new_chrom(size_t input, Cursor& c, std::string_view chrom, const std::string& loc,
                                            bool walk) {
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
  // seen is indexed by unit and grows to the graph's size.
  if (u >= c.seen.size()) c.seen.resize(std::max<size_t>(u + 1, graph_.size()), 0);
  if (c.seen[u]) return u;
  c.seen[u] = 1;
  if (c.last != kNone)
    QV_TRY(add_record(OrderPair{c.last, u, static_cast<uint32_t>(input), c.source, loc, c.last_text,
                                std::string(chrom)},
                      walk));
  c.last = u;
  c.last_text.assign(chrom);
  return u;
}

// With a fixed order, the pair is only checked against ranks_. While collecting_, pairs are only
// stored for rebuild to add; otherwise each is stored and added at once.
Status MergeChromOrder::add_record(OrderPair p, bool walk) {
  if (fixed_) {
    if (ranks_[p.from] < ranks_[p.to]) return ok_status();
    return err(fmt::format("{}: chromosome {} follows {} only since the file was read before: the file changed "
                           "during the merge",
                           p.loc, p.to_text, p.from_text));
  }
  if (collecting_) {
    records_[p.input].push_back(std::move(p));
    return ok_status();
  }
  const bool held = graph_.has_pair(p.from, p.to, true);
  // The walk reads again what a scan of the input found.
  if (walk && scanned_[p.input] && held) return ok_status();
  // records_ keeps the pair even when the graph holds it already or refuses it; rebuild replays
  // all of them.
  records_[p.input].push_back(p);
  if (held) return ok_status();
  const std::vector<uint32_t> chain = graph_.add(p);
  if (chain.empty()) return ok_status();
  // Records against records cannot be merged; records against ##contig
  // lines only undo a choice.
  if (std::vector<uint32_t> own = graph_.record_chain(p.to, p.from); !own.empty()) return refuse(p, own);
  // The pair conflicted only with ##contig pairs, so the graph stays without it for now; before()
  // calls resolve after its next scan.
  dirty_ = true;
  return ok_status();
}

// Consecutive steps from one input become one clause, spanning the first step's from_text to the
// last step's to_text at the last step's location. E.g. "a.vcf:9 lists chromosome 2 after 1, but
// b.vcf:40 lists 1 after 2: the inputs ...".
Status MergeChromOrder::refuse(const OrderPair& p, const std::vector<uint32_t>& chain) {
  // One input's own records, where one puts `to` before `from`, name the
  // disagreement best; otherwise the shortest chain, a step per input.
  std::vector<uint32_t> steps = chain;
  for (uint32_t j = 0; j < paths_.size(); ++j)
    if (auto own = graph_.record_chain(p.to, p.from, j); !own.empty()) {
      steps = std::move(own);
      break;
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

// The records of all inputs are replayed before any ##contig list, so records always win over
// contig lines. Two records that disagree refuse the merge.
Status MergeChromOrder::rebuild() {
  graph_.clear_pairs();
  for (const std::vector<OrderPair>& list : records_)
    for (const OrderPair& p : list) {
      if (graph_.has_pair(p.from, p.to, true)) continue;
      if (const std::vector<uint32_t> chain = graph_.add(p); !chain.empty()) return refuse(p, chain);
    }
  add_contig_lists();
  return ok_status();
}

// Each input's contig list is applied whole or not at all: at its first pair that would close a
// cycle, the pairs it added so far are removed. Lists of earlier inputs take precedence.
void MergeChromOrder::add_contig_lists() {
  for (const std::vector<OrderPair>& list : contigs_) {
    const size_t mark = graph_.n_pairs();
    for (const OrderPair& p : list) {
      if (graph_.has_pair(p.from, p.to)) continue;
      if (!graph_.add(p).empty()) {
        graph_.truncate(mark);
        break;
      }
    }
  }
}

// Earlier answers came from the old graph, so each one is checked again. If a chain now decides it
// the other way, or no longer decides it, settle reads everything.
Status MergeChromOrder::resolve() {
  dirty_ = false;
  QV_TRY(rebuild());
  for (const auto& [key, first] : answers_)
    if (graph_.chained_before(static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key)) !=
        std::optional<bool>(first))
      return settle();
  return ok_status();
}

// Reads every input not yet known, rebuilds from all the records and fixes ranks. If an earlier
// answer disagrees with the ranks, restart_ receives the labels in rank order, and an error asks
// the caller to start over.
Status MergeChromOrder::settle() {
  for (size_t j = 0; j < paths_.size(); ++j)
    if (!records_known_[j] && !rereadable_[j])
      return refuse_second_read(j, "to learn the order of the chromosomes, since the inputs' ##contig lines "
                                   "disagree with their records");
  // While collecting, scans only store pairs, and the graph is rebuilt once from all of them.
  collecting_ = true;
  for (size_t j = 0; j < paths_.size(); ++j) {
    if (records_known_[j]) continue;
    // Records the input yielded before this scan are dropped, so records_ holds the scan's pairs
    // once.
    records_[j].clear();
    if (Status s = scan(j); !s.ok()) {
      collecting_ = false;
      return s;
    }
    records_known_[j] = true;
    scanned_[j] = true;
  }
  collecting_ = false;
  QV_TRY(rebuild());
  fix();
  for (const auto& [key, first] : answers_) {
    const uint32_t u = static_cast<uint32_t>(key >> 32), v = static_cast<uint32_t>(key);
    if ((ranks_[u] < ranks_[v]) == first) continue;
    std::vector<std::string> order(graph_.size());
    for (uint32_t w = 0; w < graph_.size(); ++w) order[ranks_[w]] = graph_.label(w);
    restart_ = std::move(order);
    const uint32_t a = first ? u : v, b = first ? v : u;
    return err(fmt::format("to start over in the order of the records: the ##contig lines it followed put "
                           "chromosome {} before {}",
                           graph_.label(a), graph_.label(b)));
  }
  return ok_status();
}

// The cursor lives for one scan, so each scan starts with no chromosome seen.
Status MergeChromOrder::scan(size_t input) {
  Cursor c;
  return scan_(input, [&](std::string_view chrom, uint64_t line) -> Status {
    if (c.unit != kNone && chrom == c.text) return ok_status();
    auto r = new_chrom(input, c, chrom, fmt::format("{}:{}", paths_[input], line), false);
    if (!r.ok()) return r.take_error();
    return ok_status();
  });
}

void MergeChromOrder::fix() {
  ranks_ = graph_.ranks();
  fixed_ = true;
}

Error second_read_refusal(std::string_view path, std::string_view why) {
  return err(fmt::format("{}: the merge needs to read this input a second time {}, but it is not a regular file "
                         "and can be read only once: save it to a file and merge that",
                         path, why));
}

Error MergeChromOrder::refuse_second_read(size_t input, const std::string& why) const {
  return second_read_refusal(paths_[input], why);
}

// Each ordered pair is decided once and remembered in answers_.
Result<bool> MergeChromOrder::before(uint32_t u, uint32_t v) {
  if (fixed_) return ranks_[u] < ranks_[v];
  const uint64_t key = answer_key(u, v);
  if (const auto it = answers_.find(key); it != answers_.end()) return it->second;
  // The inputs whose records are not known yet are read, one at a time in
  // input order (those that are regular files first), until a chain of
  // pairs orders u and v; when none does, the order is fixed (a chain
  // decides as the fixed order would).
  for (;;) {
    if (const auto known = graph_.chained_before(u, v)) {
      answers_.emplace(key, *known);
      return *known;
    }
    size_t j = paths_.size();
    // Pass 0 takes the first unknown input that can be read again; pass 1 takes any unknown input.
    for (int pass = 0; pass < 2 && j == paths_.size(); ++pass)
      for (size_t i = 0; i < paths_.size(); ++i)
        if (!records_known_[i] && (pass == 1 || rereadable_[i])) {
          j = i;
          break;
        }
    if (j == paths_.size()) break;
    // This is reached only once every input that can be read again is already known.
    if (!rereadable_[j])
      return refuse_second_read(
          j, fmt::format("to learn whether chromosome {} or {} comes first", graph_.label(u), graph_.label(v)));
    records_[j].clear();
    QV_TRY(scan(j));
    records_known_[j] = true;
    scanned_[j] = true;
    // The scan's records displaced contig pairs. resolve may settle and fix the order, after which
    // ranks_ answers.
    if (dirty_) QV_TRY(resolve());
    if (fixed_) return ranks_[u] < ranks_[v];
  }
  // No input is left and no chain decides, so the ranks break the tie by key.
  fix();
  return ranks_[u] < ranks_[v];
}

}  // namespace qv
