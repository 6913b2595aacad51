// Read-only memory map of a PLINK .bed file checked against its .fam and
// .bim, with row-level access and fast scans over the packed rows (word
// checksums, code totals, filter counts). Backs BedMmapReader and the
// memory-mapped BED filter.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "io/gfcore.h"
#include "io/mapped_file.h"
#include "stats/common.h"

namespace qv {

class BedMmap {
 public:
  const std::string& prefix() const { return prefix_; }
  uint64_t n_samples() const { return n_samples_; }
  uint64_t n_snps() const { return n_snps_; }
  uint64_t bytes_per_snp() const { return bytes_per_snp_; }
  uint64_t map_len() const { return map_.size(); }
  const uint8_t* data() const { return map_.data(); }

  // Every read first checks that the .bed still holds its first `end_byte`
  // bytes (check_mapped_range): "{prefix}.bed: file was truncated after it
  // was opened: {} bytes, {} needed".
  Status check_readable(uint64_t end_byte) const { return map_.check(end_byte); }

  friend Result<BedMmap> open_bed_mmap(std::string_view prefix);

 private:
  std::string prefix_;
  MappedFile map_;
  uint64_t n_samples_ = 0;
  uint64_t n_snps_ = 0;
  uint64_t bytes_per_snp_ = 0;
};

// Opens the set of a prefix (normalised; trailing .bed/.bim/.fam cut).
Result<BedMmap> open_bed_mmap(std::string_view prefix);

struct BedRowSpan {
  uint64_t start_byte = 3;
  uint64_t end_byte = 3;  // exclusive
  uint64_t rows = 0;
};

// Rows [start, start + count) clipped at n_snps. Errors: "start_snp out of
// range: {} > n_snps={}" and the overflow/length messages.
Result<BedRowSpan> bed_mmap_row_span(const BedMmap& m, uint64_t start, uint64_t count);
// The same rows as a borrowed byte view of the map and their count.
Result<std::pair<std::span<const uint8_t>, uint64_t>> bed_mmap_rows_view(const BedMmap& m, uint64_t start,
                                                                         uint64_t count);
// One row. Error: "snp_index out of range: {} >= n_snps={}" and overflow texts.
Result<std::span<const uint8_t>> bed_mmap_row(const BedMmap& m, uint64_t index);

// Wrapping sum of the little-endian 64-bit words of a byte run (the last
// 1 to 7 bytes form one zero-padded word).
uint64_t bed_word_checksum(std::span<const uint8_t> bytes);

struct CodeTotals {
  uint64_t missing = 0, het = 0, hom_alt = 0;
};

// Code totals of `rows` consecutive packed rows; in parallel on the
// process-wide pool in chunks of 512 rows when `parallel` and rows >= 128.
CodeTotals count_block_codes(const uint8_t* rows_data, uint64_t rows, uint64_t bytes_per_snp,
                             uint64_t n_samples, bool parallel);

// Number of rows kept by the keep rule (het band on when het_threshold > 0);
// same parallel rule.
uint64_t count_block_kept(const uint8_t* rows_data, uint64_t rows, uint64_t bytes_per_snp,
                          uint64_t n_samples, float maf_threshold, float max_missing_rate,
                          float het_threshold, bool parallel);

// The three threshold checks of the scans and filters, in order, each a
// ValueError: "maf_threshold must be within [0, 0.5]", "max_missing_rate must
// be within [0, 1.0]", "het_threshold must be within [0, 0.5]" (NaN fails).
Status check_filter_thresholds(float maf_threshold, float max_missing_rate,
                               std::optional<float> het_threshold);

// A QC threshold that no range bounds (the readers' maf_threshold and
// max_missing_rate, the loaders', the relationship matrices' before they
// clamp) must still be a number: NaN is a ValueError "{name} must be a
// number, got nan". Infinities and values outside [0, 0.5] or [0, 1] pass
// unchanged to the road's own rule.
Status check_threshold_is_number(float value, std::string_view name);

}  // namespace qv
