// The chromosome order of a merge: the orders in which the inputs list their
// chromosomes (the records themselves, a .bim, a VCF's ##contig lines),
// joined into one.
//
// A chromosome here is a class of merge_chrom_key: chr1, Chr1 and 1 take one
// place (their records stay different sites and interleave by position),
// while chrX and X are two chromosomes. The records of each input (a PLINK
// set's .bim is its records) give pairs "a before b" for its chromosomes in
// their order of first appearance, and every one of those pairs is kept: a
// pair that closes a circle of record pairs is refused. A VCF's ##contig
// lines only choose among the orders the records leave: the lists are taken
// in input order, each whole or not at all, and a list is taken when it
// agrees with the records of every input and with the lists taken before it.
// Where the pairs still leave a choice, the chromosome with the smaller key
// comes next, so inputs sorted by that key merge in key order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "io/gfcore.h"
#include "io/vcfhmp.h"
#include "stats/common.h"

namespace qv {

struct MergeChromKey {
  bool is_text = false;
  int32_t number = 0;
  std::string text;
  auto operator<=>(const MergeChromKey&) const = default;
};
// Trimmed; leading "chr" repeats, then "Chr" repeats, removed; a signed
// 32-bit number gives a numeric key, anything else the trimmed text.
MergeChromKey merge_chrom_key(std::string_view chrom);

enum class OrderSource : uint8_t { Contig, Records, Bim };

// "from comes before to", as one input lists it.
struct OrderPair {
  uint32_t from = 0, to = 0;
  uint32_t input = 0;
  OrderSource source = OrderSource::Records;
  std::string loc;  // "{file}:{line}" of the line that lists `to`
  std::string from_text, to_text;  // the two labels as that input writes them
  bool is_record() const { return source != OrderSource::Contig; }
};

// Chromosomes and the pairs between them, kept free of cycles. One
// topological order is kept up to date as pairs arrive (Pearce and Kelly's
// dynamic order), so that a pair which agrees with it costs no search.
class ChromOrderGraph {
 public:
  uint32_t size() const { return static_cast<uint32_t>(keys_.size()); }
  // The chromosome of a label, added when new.
  uint32_t intern(std::string_view chrom);
  std::optional<uint32_t> find(std::string_view chrom) const;
  const MergeChromKey& key(uint32_t u) const { return keys_[u]; }
  // The label the chromosome was first met under.
  const std::string& label(uint32_t u) const { return labels_[u]; }
  const OrderPair& pair(uint32_t i) const { return pairs_[i]; }
  size_t n_pairs() const { return pairs_.size(); }
  // A pair from -> to is held (with `record`: a record pair).
  bool has_pair(uint32_t from, uint32_t to, bool record = false) const;
  // Adds the pair (from != to). When the pairs already lead from `to` to
  // `from`, nothing is added and that chain is returned (pair indices, in
  // order from `to`); empty when added.
  std::vector<uint32_t> add(OrderPair p);
  // Drops the pairs added after the first n (the kept order stays one that
  // the pairs left agree with).
  void truncate(size_t n);
  // Drops every pair; the chromosomes stay.
  void clear_pairs() { truncate(0); }
  // A shortest chain of record pairs from `from` to `to`, of input `input`
  // alone or of any input (kAnyInput); pair indices in order, empty when
  // there is none.
  static constexpr uint32_t kAnyInput = UINT32_MAX;
  std::vector<uint32_t> record_chain(uint32_t from, uint32_t to, uint32_t input = kAnyInput);
  // true: a chain of pairs leads from u to v; false: from v to u; nullopt:
  // neither (u != v).
  std::optional<bool> chained_before(uint32_t u, uint32_t v);
  // The place of every chromosome in the merged order: the topological order
  // that, whenever several chromosomes could come next, takes the one with
  // the smallest key.
  std::vector<uint32_t> ranks() const;

 private:
  // Appends to `found` the units reachable from `from` through places below
  // `bound` (forward) or above it (backward), marked with `mark` and with
  // the pair that reached each in via_; stops at `target` (forward) and
  // returns whether it was reached.
  bool search(uint32_t from, uint32_t bound, bool forward, uint32_t target, uint32_t mark,
              std::vector<uint32_t>& found);

  std::map<MergeChromKey, uint32_t> ids_;
  std::vector<MergeChromKey> keys_;
  std::vector<std::string> labels_;
  std::vector<OrderPair> pairs_;
  std::vector<std::vector<uint32_t>> out_, in_;  // pair indices by unit
  std::vector<uint32_t> place_;                  // unit -> place in the kept order
  std::vector<uint32_t> marks_, via_;            // search scratch
  uint32_t epoch_ = 0;
};

// The order of one merge over its inputs, learnt as far as the walk needs
// it. Inputs whose records are not known yet (VCF, HapMap) add their pairs as
// the walk reads them; when two chromosomes are compared that no chain of
// known pairs orders, the records of those inputs are read once more, from
// the start (one input at a time, regular files first, until a chain orders
// the two), and once all are known the merged order is fixed.
//
// Until then the ##contig lists are taken as far as the records known so
// far allow, and the walk follows them. Records that disagree with a list
// taken make the lists be chosen again; when an answer the walk was given
// no longer follows from the pairs, the records of every input are read
// whole (a second read of those not read to their end), the order is fixed,
// and a call ends with restart_order() set when an answer given disagrees
// with it: the merge must start over in that order. An input that is not a
// regular file is never read twice: a second read it would need is refused,
// naming it.
class MergeChromOrder {
 public:
  // Calls `on_record(chrom, line)` for each record of text input i from the
  // start, as the walk reads them; an error ends the scan with it.
  using RecordScan = std::function<Status(
      size_t input, const std::function<Status(std::string_view chrom, uint64_t line)>& on_record)>;

  // `paths`: each input's file (a text input) or prefix (PLINK), for the
  // locations "{file}:{line}" of the messages. `rereadable[i]`: input i is
  // a regular file, which may be read again.
  MergeChromOrder(std::vector<std::string> paths, std::vector<bool> rereadable, RecordScan scan);
  // A merge started over in the order an earlier run fixed (its
  // restart_order()): nothing is read again to learn it.
  MergeChromOrder(std::vector<std::string> paths, std::span<const std::string> fixed_order);

  // Where one reader of an input stands in its records.
  struct Cursor {
    std::string text;            // chromosome text of the record seen last
    uint32_t unit = UINT32_MAX;  // its chromosome
    uint32_t last = UINT32_MAX;  // the latest chromosome to first appear
    std::string last_text;
    OrderSource source = OrderSource::Records;
    std::vector<uint8_t> seen;
  };

  // Input i's ##contig lines (kept for start()).
  void add_contigs(size_t input, std::span<const VcfContigLine> contigs);
  // A PLINK input's sites: its records, known whole. Refuses a circle of
  // record pairs.
  Status add_bim(size_t input, std::span<const SiteInfo> sites);
  // After the add_ calls, before the walk: the ##contig lists taken.
  void start();
  // The chromosome of input i's next record (`loc` names it for messages).
  template <class Loc>
  Result<uint32_t> on_record(size_t input, Cursor& c, std::string_view chrom, Loc&& loc) {
    if (c.unit != UINT32_MAX && chrom == c.text) return c.unit;
    auto u = new_chrom(input, c, chrom, loc());
    if (u.ok() && dirty_)
      if (auto s = resolve(); !s.ok()) return s.take_error();
    return u;
  }
  // The walk has read input i to its end.
  void records_done(size_t input) { records_known_[input] = true; }
  // Whether chromosome u comes before v (u != v).
  Result<bool> before(uint32_t u, uint32_t v);
  // The fixed order (labels, first to last), when a call ended because the
  // merge must start over in it.
  const std::optional<std::vector<std::string>>& restart_order() const { return restart_; }

 private:
  Result<uint32_t> new_chrom(size_t input, Cursor& c, std::string_view chrom, const std::string& loc,
                             bool walk = true);
  // A record pair: kept, or refused when it closes a circle of record pairs;
  // one that closes a circle through ##contig pairs marks the lists to be
  // chosen again (dirty_).
  Status add_record(OrderPair p, bool walk);
  Status refuse(const OrderPair& p, const std::vector<uint32_t>& chain);
  // The pairs again from the records known (a circle of them refused), then
  // the ##contig lists that agree with them, in input order.
  Status rebuild();
  void add_contig_lists();
  // After records that disagree with a list taken: the lists chosen again;
  // when an answer given no longer follows, settle().
  Status resolve();
  // Every input's records read whole, the order fixed, the answers given
  // checked against it.
  Status settle();
  Status scan(size_t input);
  void fix();
  Error refuse_second_read(size_t input, const std::string& why) const;

  ChromOrderGraph graph_;
  std::vector<std::string> paths_;
  std::vector<bool> rereadable_;
  RecordScan scan_;
  std::vector<std::vector<OrderPair>> records_, contigs_;  // by input
  std::vector<bool> records_known_, scanned_;
  std::unordered_map<uint64_t, bool> answers_;  // (u << 32 | v) -> u first, each answer given
  std::vector<uint32_t> ranks_;                 // once fixed
  bool fixed_ = false, collecting_ = false, dirty_ = false;
  std::optional<std::vector<std::string>> restart_;
};

// The refusal of an input that is not a regular file when the merge needs
// to read it again; `why` ("to ...") says what for.
Error second_read_refusal(std::string_view path, std::string_view why);

}  // namespace qv
