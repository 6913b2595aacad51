// What every chunk reader shares: the QC settings of its constructor, the
// SNP-list resolver, the readers' site filter, the per-row pipeline and the
// chunk assembler whose value buffer becomes the result array without a copy.
//
// A reader hands out chunks of kept sites: rows of float32 values of the
// selected samples (0, 1, 2 copies of the counted allele; -9 missing unless
// filled) with one SiteInfo per row, the alleles swapped where the QC turned a
// row to count its minor allele.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "io/gfcore.h"
#include "io/rowprep.h"
#include "io/sitefilter.h"
#include "stats/buffer.h"
#include "stats/common.h"

namespace qv {

// ---------------------------------------------------------------------------
// Constructor steps shared by the readers.

// The QC arguments as given (None = not given).
struct ReaderQcArgs {
  std::optional<float> maf_threshold;     // default 0
  std::optional<float> max_missing_rate;  // default 1
  std::optional<bool> fill_missing;       // default true
  std::optional<std::string> model;       // default "add"; only sets het_filter
  std::optional<float> het_threshold;     // default 0.02
};
// The model, then the heterozygosity threshold (checked whatever the model),
// then the defaults; maf_threshold and max_missing_rate have no range, but a
// NaN is refused. Errors (ValueError): "model must be one of: add, dom, rec,
// het", "het_threshold must be within [0, 0.5]" (NaN fails), "{name} must be
// a number, got nan".
Result<SiteQcThresholds> reader_qc_settings(const ReaderQcArgs& args);

// The sample and site arguments every reader takes (nullopt: not given).
struct ReaderSelectArgs {
  std::optional<std::vector<std::string>> sample_ids;
  std::optional<std::vector<uint64_t>> sample_indices;
  std::optional<std::vector<SitePair>> snp_sites;
  std::optional<SiteRangeArg> bim_range;
  std::optional<std::vector<std::string>> chr_keys;
  std::optional<int32_t> bp_min;
  std::optional<int32_t> bp_max;
  std::optional<std::vector<SiteRangeArg>> ranges;
};

using SnpRangeArg = std::pair<uint64_t, uint64_t>;

// The SNP list of snp_range [start, end), snp_indices (caller order),
// bim_range (ascending, exact chromosome text, inclusive bounds) or
// snp_sites (request order; each pair expands to every site with that exact
// chromosome text and position, ascending). nullopt: no selector given (every
// site in file order). Errors: "Provide only one of snp_range, snp_indices,
// bim_range, or snp_sites", "invalid snp_range: ({}, {})", "snp_indices is
// empty", "snp index out of range: {}", "duplicate snp index: {}", "bim_range
// start > end", "snp_sites is empty", "snp site not found: ({}, {})".
Result<std::optional<std::vector<uint64_t>>> resolve_snp_selection(
    std::span<const SiteInfo> sites, const std::optional<SnpRangeArg>& snp_range,
    const std::optional<std::vector<uint64_t>>& snp_indices, const std::optional<SiteRangeArg>& bim_range,
    const std::optional<std::vector<SitePair>>& snp_sites);

// build_site_filter with the readers' rule for lists: a given snp_sites or
// chr_keys list, empty included, is a set of its normalised keys, so an empty
// list rejects every site. Errors: those of build_site_filter.
Result<SiteFilter> build_reader_site_filter(const std::optional<std::vector<SitePair>>& snp_sites,
                                            const std::optional<SiteRangeArg>& bim_range,
                                            const std::optional<std::vector<std::string>>& chr_keys,
                                            std::optional<int32_t> bp_min, std::optional<int32_t> bp_max,
                                            const std::optional<std::vector<SiteRangeArg>>& ranges);

inline bool site_filter_accepts(const SiteFilter& filter, const SiteInfo& site) {
  return filter.matches(site.chrom, site.pos);
}

// ---------------------------------------------------------------------------
// The per-row pipeline.

// Sample selection of a whole decoded row: `out` (one value per selected
// sample) receives row[indices[j]]; false, with `out` untouched, when an
// index is not below row.size(). `whole` (the selection is every sample in
// file order) copies the row as it is and needs row.size() == out.size().
bool select_row_samples(std::span<const float> row, std::span<const uint64_t> indices, bool whole,
                        std::span<float> out);

// The last step of a row: the QC alone (next_chunk) or the prepared form
// (QC, SNP-only test, coding, centring; next_chunk_prepared). Each call is
// independent, so rows may be stepped in parallel.
struct RowStep {
  RowPrepSettings prep;   // prep.qc is the reader's QC
  bool prepared = false;
  // Returns whether the row is kept; `freq` is written for prepared rows.
  bool operator()(std::span<float> values, SiteInfo& site, float& freq) const;
};

// ---------------------------------------------------------------------------
// The chunk assembler.

// The spare value buffer of a reader. The buffer of a chunk array that
// Python has released is given back here and serves the next chunk: its pages
// are mapped already, while a fresh buffer costs the kernel one page clearing
// per page (about a third of a whole-set read, bench/chunk_reader.py). Holds
// at most one buffer, released with the pool (that is, with the reader).
class ChunkBufferPool {
 public:
  // The spare when it holds at least `count` values (and at most twice as
  // many), else a new buffer
  // (throws std::bad_alloc).
  UninitBuffer<float> take(size_t count);
  // Keeps `buf` as the spare unless a spare of at least its size is held.
  void give(UninitBuffer<float> buf);

 private:
  std::mutex mutex_;
  UninitBuffer<float> spare_;
};

// A chunk under construction: room for `capacity` rows of n values reserved
// up front. A batch fills rows [kept, kept + k) of the buffer in place (a
// decoder writes straight into them), the step marks which rows it keeps, and
// commit() moves the kept rows down in batch order. The finished buffer is
// handed to NumPy as the array's memory.
class ChunkAssembler {
 public:
  // Errors (MemoryError): "chunk_size {} too large for {} samples" when the
  // byte count overflows, "cannot allocate a chunk of {} x {} values" when the
  // memory cannot be had.
  // The value buffer comes from `pool` when given.
  static Result<ChunkAssembler> reserve(uint64_t capacity, uint64_t n, bool with_freq,
                                        ChunkBufferPool* pool = nullptr);

  uint64_t n() const { return n_; }
  uint64_t kept() const { return kept_; }
  // Keeps the first k rows (k <= kept()).
  void truncate(uint64_t k);
  uint64_t room() const { return capacity_ - kept_; }
  // Free row r of the current batch (r < room()).
  std::span<float> batch_row(uint64_t r) { return {values_.get() + (kept_ + r) * n_, n_}; }

  // Rows [0, k) of the batch were filled; rows with keep[r] != 0 stay, in
  // order, with sites[r] (moved) and freq[r] (prepared chunks).
  void commit(uint64_t k, std::span<const uint8_t> keep, std::span<SiteInfo> sites, std::span<const float> freq);

  UninitBuffer<float>& values() { return values_; }
  std::vector<SiteInfo>& sites() { return sites_; }
  std::vector<float>& freq() { return freq_; }

 private:
  UninitBuffer<float> values_;
  std::vector<SiteInfo> sites_;
  std::vector<float> freq_;
  uint64_t capacity_ = 0;
  uint64_t n_ = 0;
  uint64_t kept_ = 0;
};

// A failure met part-way through a call of next_chunk (a damaged line, a
// file changed under the reader): the rows kept before it are that call's
// result and the failure waits for the next call, which raises it before
// reading on; a call that has kept no row raises it at once.
class PendingReadFailure {
 public:
  // The waiting failure, handed out once.
  std::optional<Error> take() { return std::exchange(e_, std::nullopt); }
  // The result of a call that `e` stopped with `chunk` assembled so far.
  Result<std::optional<ChunkAssembler>> stop(ChunkAssembler& chunk, Error e);

 private:
  std::optional<Error> e_;
};

// The result of a call that ends with `chunk`: nullopt when it kept no row.
Result<std::optional<ChunkAssembler>> finished_chunk(ChunkAssembler& chunk);

// Per-batch scratch of a chunk loop: the sites, keep marks and frequencies of
// the rows of one batch.
struct BatchScratch {
  std::vector<SiteInfo> sites;
  std::vector<uint8_t> keep;
  std::vector<float> freq;
  void resize(uint64_t k) {
    sites.resize(k);
    keep.assign(k, 0);
    freq.assign(k, 0.0f);
  }
};

// Runs `step` on rows [0, k) of the batch, in parallel on the process-wide
// pool when `parallel`, and commits them.
void step_and_commit(ChunkAssembler& chunk, BatchScratch& batch, uint64_t k, const RowStep& step, bool parallel);

}  // namespace qv
