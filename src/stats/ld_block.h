// The r2 block of a PLINK set: the variants chosen by chromosome ranges (and
// optionally a list of (chromosome, position) pairs), read into one packed
// block, and their k x k r2 matrix by the BLAS path (centred dosages, missing
// calls at the row mean, one rank-k update in single precision) or the
// bit-plane path (pairwise-complete samples). QV_LD_R2_KERNEL = "packed" or
// "bitwise" (read per call) runs the bit-plane path alone; otherwise it is
// the quiet fallback of a failed BLAS path.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "stats/common.h"

namespace qv {

// Trimmed, then a leading "chr" in any letter case cut; nothing else changes
// (X and x stay apart).
std::string ld_chrom_key(std::string_view chrom);

// Chromosome key -> (lo, hi) ranges in the order given, lo <= hi.
using LdRangeMap = std::unordered_map<std::string, std::vector<std::pair<int64_t, int64_t>>>;
using LdSelectedPairs = std::set<std::pair<std::string, int64_t>>;

// Errors, in order: "bimrange length mismatch: chrom_ranges={}, start_bp={},
// end_bp={}", "bimrange list must not be empty", "bimrange[{}] start/end must
// be >= 0, got ({}, {})". A start above its end is swapped.
Result<LdRangeMap> build_ld_range_map(std::span<const std::string> chrom_ranges, std::span<const int64_t> start_bp,
                                      std::span<const int64_t> end_bp);

struct LdBimSelection {
  std::vector<uint64_t> rows;  // ascending 0-based .bim rows
  std::vector<std::string> keys;
  std::vector<int64_t> positions;
  uint64_t n_bim_rows = 0;
};

// One pass over "{prefix}.bim" (parse_bim_row on every line): a row is chosen
// when a range of its key holds its position (both ends inclusive) and, with
// `selected`, (key, position) is one of the pairs.
Result<LdBimSelection> select_bim_rows(const std::string& prefix, const LdRangeMap& ranges,
                                       const std::optional<LdSelectedPairs>& selected);

// The chosen rows of "{prefix}.bed" (ascending `rows`), k * ceil(n/4) bytes.
// The file must hold exactly n_bim_rows rows. Errors: "{}: {}",
// "{}: unsupported BED header (expect SNP-major 0x6C 0x1B 0x01)", the payload
// size message of check_bed_payload_size, "{}: row {}: {}".
Result<std::vector<uint8_t>> read_selected_bed_rows(const std::string& prefix, uint64_t n_samples,
                                                    uint64_t n_bim_rows, std::span<const uint64_t> rows);

// k x k r2 (row-major, symmetric, diagonal 1, values in [0, 1]) of the k rows
// of `packed` (k * bytes_per_row bytes). Error (kind Memory) when the result
// cannot be allocated; "LD BLAS path failed: {}; bitwise fallback failed: {}"
// when both paths fail.
Result<std::vector<float>> ld_r2_block(std::span<const uint8_t> packed, uint64_t k, uint64_t bytes_per_row,
                                       uint64_t n_samples, uint64_t threads);
// The two paths, writing `out` (k * k floats). The BLAS path runs on the
// calling thread's cached pool of `threads` (the logical CPUs for 0); it
// fails for k or n_samples beyond a 32-bit BLAS index, or when Z cannot be
// allocated. The bit-plane path runs on the pool of `threads`.
Status ld_r2_block_blas(std::span<const uint8_t> packed, uint64_t k, uint64_t bytes_per_row, uint64_t n_samples,
                        uint64_t threads, std::span<float> out);
Status ld_r2_block_bitwise(std::span<const uint8_t> packed, uint64_t k, uint64_t bytes_per_row, uint64_t n_samples,
                           uint64_t threads, std::span<float> out);

}  // namespace qv
