// The chromosome order of a merge: the orders in which the inputs list their
// chromosomes (a VCF's ##contig lines, a .bim, the records themselves),
// joined into one.
//
// A chromosome here is a class of merge_chrom_key: chr1, Chr1 and 1 take one
// place (their records stay different sites and interleave by position),
// while chrX and X are two chromosomes. Each input gives pairs "a before b"
// for the chromosomes of its list in their order of first appearance. Pairs
// that put b before a through a chain of pairs are refused. Where the pairs
// leave a choice, the chromosome with the smaller key comes next, so inputs
// sorted by that key merge in key order.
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
  const OrderPair& pair(uint32_t i) const { return pairs_[i]; }
  bool has_pair(uint32_t from, uint32_t to) const;
  // Adds the pair (from != to). When the pairs already lead from `to` to
  // `from`, nothing is added and that chain is returned (pair indices, in
  // order from `to`); empty when added.
  std::vector<uint32_t> add(OrderPair p);
  // A shortest chain from `from` to `to` of pairs of one input (pair
  // indices in order); empty when there is none.
  std::vector<uint32_t> chain_of_input(uint32_t from, uint32_t to, uint32_t input);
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
// the start (one input at a time, until a chain orders the two), and once
// all are known the merged order is fixed.
//
// An input's ##contig lines count as its order as long as its records follow
// them. Records that leave that order set the input aside for a new run
// (restart_without_contigs) in which only its records give its order; a
// circle of pairs that runs through ##contig lines is refused only once
// their records are read and found to follow them.
class MergeChromOrder {
 public:
  // Calls `on_record(chrom, line)` for each record of text input i from the
  // start, as the walk reads them; an error ends the scan with it.
  using RecordScan = std::function<Status(
      size_t input, const std::function<Status(std::string_view chrom, uint64_t line)>& on_record)>;

  // `paths`: each input's file (a text input) or prefix (PLINK), for the
  // locations "{file}:{line}" of the messages.
  MergeChromOrder(std::vector<std::string> paths, RecordScan scan);

  // Where one reader of an input stands in its records.
  struct Cursor {
    std::string text;            // chromosome text of the record seen last
    uint32_t unit = UINT32_MAX;  // its chromosome
    uint32_t last = UINT32_MAX;  // the latest chromosome to first appear
    std::string last_text;
    int64_t contig_at = -1;      // the latest one's place in the ##contig list
    OrderSource source = OrderSource::Records;
    std::vector<uint8_t> seen;
  };

  // Input i's ##contig lines.
  Status add_contigs(size_t input, std::span<const VcfContigLine> contigs);
  // A PLINK input's sites: its records, known whole.
  Status add_bim(size_t input, std::span<const SiteInfo> sites);
  // The chromosome of input i's next record (`loc` names it for messages).
  template <class Loc>
  Result<uint32_t> on_record(size_t input, Cursor& c, std::string_view chrom, Loc&& loc) {
    if (c.unit != UINT32_MAX && chrom == c.text) return c.unit;
    return new_chrom(input, c, chrom, loc());
  }
  // The walk has read input i to its end.
  void records_done(size_t input);
  // Whether chromosome u comes before v (u != v).
  Result<bool> before(uint32_t u, uint32_t v);
  // The input whose ##contig lines its records do not follow, when a call
  // ended for that reason.
  std::optional<size_t> restart_without_contigs() const { return restart_; }

 private:
  // `verify_only`: check the records against the ##contig lines and add no
  // pair.
  Result<uint32_t> new_chrom(size_t input, Cursor& c, std::string_view chrom, const std::string& loc,
                             bool verify_only = false);
  Status add_pair(OrderPair p);
  // The refusal of a pair that closes a cycle, after the ##contig lines on
  // the cycle are checked against their records.
  Status refuse(const OrderPair& p, const std::vector<uint32_t>& chain);
  Status scan(size_t input, bool verify_only);
  Error restart(size_t input);

  ChromOrderGraph graph_;
  std::vector<std::string> paths_;
  RecordScan scan_;
  std::vector<std::unordered_map<uint32_t, uint32_t>> contig_place_;  // by input: chromosome -> place
  std::vector<bool> has_contigs_, records_known_, verified_;
  std::unordered_map<uint64_t, bool> cache_;
  std::vector<uint32_t> ranks_;  // once fixed
  bool fixed_ = false;
  std::optional<size_t> restart_;
};

}  // namespace qv
