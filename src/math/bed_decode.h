// Row decoders of the 2-bit packed record. Every decoder maps each sample's
// code through a four-entry CodeValueTable chosen per row (entry 0 for code 00,
// 1 for 01 = missing, 2 for 10, 3 for 11), so flipping, imputation, centring
// and scaling cost nothing per sample. Scalar and AVX2 paths write identical
// values. The decoders do not check their preconditions; callers validate
// their inputs first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "stats/common.h"

namespace qv {

using CodeValueTable = std::array<float, 4>;
using CodeValueTable64 = std::array<double, 4>;

// The dosage table of a row: [d00, missing, 1, d11] with d00 = 2, d11 = 0 for
// a flipped row and d00 = 0, d11 = 2 otherwise. The missing value is not flipped.
inline CodeValueTable dosage_code_table(bool flip, float missing) {
  return flip ? CodeValueTable{2.0f, missing, 1.0f, 0.0f} : CodeValueTable{0.0f, missing, 1.0f, 2.0f};
}
inline CodeValueTable64 dosage_code_table64(bool flip, double missing) {
  return flip ? CodeValueTable64{2.0, missing, 1.0, 0.0} : CodeValueTable64{0.0, missing, 1.0, 2.0};
}

// Byte index (s >> 2) and bit shift ((s * 2) & 6) of every selected sample, in
// selection order.
struct SampleSubsetMap {
  std::vector<uint64_t> sample_byte_idx;
  std::vector<uint8_t> sample_bit_shift;
  size_t size() const { return sample_byte_idx.size(); }
};
SampleSubsetMap build_sample_subset_map(std::span<const uint64_t> sample_indices);

// Whole row: out[j] = table[code of sample j], j < n_samples. `codes` is the
// code section of PackedByteLut (packed_byte_lut().codes()) or an equal
// table. AVX2 for the whole bytes when n_samples >= 128, QV_BED_DECODE_SIMD is
// on and the CPU has AVX2; the partial last byte is decoded code by code.
void decode_packed_row_f32(const uint8_t* row, uint64_t n_samples, const uint8_t* codes,
                           const CodeValueTable& table, float* out);
void decode_packed_row_f32_scalar(const uint8_t* row, uint64_t n_samples, const uint8_t* codes,
                                  const CodeValueTable& table, float* out);
void decode_packed_row_f64(const uint8_t* row, uint64_t n_samples, const uint8_t* codes,
                           const CodeValueTable64& table, double* out);

// AVX2 kernels (call only when cpu_has_avx2()). The whole-byte kernel decodes
// samples 0 .. 4*n_bytes-1; the subset kernel the selected samples in order.
void decode_packed_bytes_avx2_f32(const uint8_t* row, size_t n_bytes, const uint8_t* codes,
                                  const CodeValueTable& table, float* out);
void decode_packed_subset_avx2_f32(const uint8_t* row, const SampleSubsetMap& map,
                                   const CodeValueTable& table, float* out);

// Selected samples through their map: the AVX2 subset kernel when at least 32
// are selected, QV_BED_SUBSET_SIMD is on and the CPU has AVX2, else scalar.
void decode_packed_subset_f32(const uint8_t* row, const SampleSubsetMap& map,
                              const CodeValueTable& table, float* out);
// Selected samples by index, one code read per sample (scalar).
void decode_packed_indices_f32(const uint8_t* row, std::span<const uint64_t> sample_indices,
                               const CodeValueTable& table, float* out);
void decode_packed_indices_f64(const uint8_t* row, std::span<const uint64_t> sample_indices,
                               const CodeValueTable64& table, double* out);

// Whole row decoded into row_scratch (n_samples values) with [d00, -9, 1, d11],
// the selected samples gathered into out (n_selected values), missing ones set
// to the selection's called mean, then centred and, for method 2, scaled by
// 1/sqrt(2p(1-p)) (0 when that is <= scale_floor). Returns (variance of the
// imputed selection, n_selected * mean).
std::pair<double, double> decode_packed_row_subset_centered_f32(
    const uint8_t* row, uint64_t n_samples, std::span<const uint64_t> sample_indices, bool flip,
    float default_mean, float scale_floor, unsigned method, const uint8_t* codes, float* row_scratch,
    std::span<float> out);

// The table of a standardised row: [(d00-mean)*inv_sd, 0, (1-mean)*inv_sd,
// (d11-mean)*inv_sd]; all zeros when inv_sd is 0, whatever mean holds.
CodeValueTable standardized_code_table(bool flip, float mean, float inv_sd);

// Block of standardised rows, SNP-major: out holds len(out)/n_selected rows of
// n_selected values. Row i decodes packed row row_indices[row_offset + i] (or
// row_offset + i) through [(d00-mean)*inv_sd, 0, (1-mean)*inv_sd,
// (d11-mean)*inv_sd] of position row_offset + i. With a pool the rows are
// decoded in parallel inside it, else serially.
// Error: "decode_standardized_packed_block_f32: output length mismatch".
struct StandardizedBlockArgs {
  const uint8_t* packed = nullptr;
  uint64_t bytes_per_snp = 0;
  uint64_t n_samples = 0;
  const bool* row_flip = nullptr;
  const float* row_mean = nullptr;
  const float* row_inv_sd = nullptr;
  const uint64_t* sample_indices = nullptr;
  uint64_t n_selected = 0;
  bool use_all_samples = false;
  const uint64_t* row_indices = nullptr;  // optional
  uint64_t row_offset = 0;
};
Status decode_standardized_packed_block_f32(const StandardizedBlockArgs& args, std::span<float> out,
                                            const uint8_t* codes, tbb::task_arena* pool);
// The per-row step (row i of the block, out_row of n_selected values); `map`
// is the selection's map (unused with use_all_samples).
void decode_standardized_packed_row_f32(const StandardizedBlockArgs& args, const SampleSubsetMap& map,
                                        uint64_t i, const uint8_t* codes, float* out_row);

// Row decoder of the block products: row `first + k` of the record into
// `out` (n_sel values) in selection order, through the row's table:
//   Raw       [flip ? 2 : 0, 2 * maf, 1, flip ? 0 : 2]
//   Additive  the same with maf clamped to [0, 1]
//   Dominance [0, 2p(1 - p), 1, 0] with p = maf clamped to [0, 1]
// `sample_indices` null means all samples in order (through
// decode_packed_row_f32); otherwise one code read per selected sample.
enum class BlockDecodeMode : uint8_t { Raw, Additive, Dominance };
CodeValueTable block_code_table(BlockDecodeMode mode, bool flip, float maf);
void decode_block_row_f32(uint64_t first, uint64_t k, const uint8_t* packed, uint64_t bytes_per_snp,
                          uint64_t n_samples, const bool* row_flip, const float* row_maf,
                          const std::vector<uint64_t>* sample_indices, BlockDecodeMode mode, float* out);

// Raw dosages of the selected samples in selection order in double precision
// (missing -> `missing`, flipped rows read 2 - g); returns (sum, sum of squares)
// accumulated in selection order.
std::pair<double, double> decode_row_with_stats_f64(const uint8_t* row, std::span<const uint64_t> sample_indices,
                                                    bool flip, double missing, double* out);

}  // namespace qv
