// Kernels over the packed genotype record held in memory (see math/bedmath.h
// for its layout): the common argument checks of the packed entry points, the
// row flip flags, decoded rows and decoded statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "stats/common.h"

namespace qv {

// The common checks of the packed entry points, in their order; entry points
// put their own checks between the steps.
//   1. "n_samples must be > 0"
//   2. "packed second dimension mismatch: got {}, expected {} for n_samples={}"
//   3. "row_flip length mismatch: got {}, expected {}"
//   4. "row_maf length mismatch: got {}, expected {}"
Status validate_packed_shape(uint64_t n_samples, uint64_t packed_cols);                  // steps 1, 2
Status validate_packed_row_arrays(uint64_t m, uint64_t row_flip_len, uint64_t row_maf_len);  // steps 3, 4
Status validate_packed_record(uint64_t n_samples, uint64_t packed_cols, uint64_t m, uint64_t row_flip_len,
                              uint64_t row_maf_len);

// Row-major packed bytes with their shape.
struct PackedRows {
  const uint8_t* data = nullptr;
  uint64_t rows = 0;
  uint64_t bytes_per_snp = 0;
  uint64_t n_samples = 0;
  const uint8_t* row(uint64_t r) const { return data + r * bytes_per_snp; }
};

// True when the called samples of the row carry the second allele at a
// frequency above one half (float64; exactly 0.5 is not a flip).
bool bed_row_flip(const uint8_t* row, uint64_t n_samples, uint64_t bytes_per_snp);
// Flags of every row (0/1), in parallel on the current pool.
std::vector<uint8_t> packed_row_flip_mask(const PackedRows& p);

// Rows `row_indices` over the selected samples (all samples in order when
// `sample_indices` is empty-optional) as float32 dosages, output row i for
// row_indices[i]; a missing code reads max(2 * row_maf[r], 0); flipped rows
// read 2 - g. `out` holds row_indices.size() * n_sel values.
void packed_decode_rows_f32(const PackedRows& p, std::span<const uint64_t> row_indices, const bool* row_flip,
                            const float* row_maf, const std::optional<std::vector<uint64_t>>& sample_indices,
                            float* out);

// Every row over the selected samples as float64 dosages (missing reads
// 2 * row_maf[r], unclamped) with each row's sum and sum of squares.
struct DecodedStats {
  std::vector<double> decoded;  // m * n_sel, row-major
  std::vector<double> row_sum;
  std::vector<double> row_sumsq;
};
DecodedStats packed_decode_stats_run_f64(const PackedRows& p, const bool* row_flip, const float* row_maf,
                                         std::span<const uint64_t> sample_indices);

}  // namespace qv
