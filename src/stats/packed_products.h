// Products of the decoded genotype matrix of a packed record with vectors,
// computed block by block without ever holding the decoded matrix:
//   packed_malpha_blocks_f64    out[r] = sum_k x(r, s_k) * alpha[k]
//   cross_grm_alpha_blocks_f64  A[k] = sum_r x(r, s_k) * m_alpha[r],
//                               B[k] = sum_r x(r, s_k) * m_mean[r]
//
// Every sample value goes through the row's four-entry code table (codes 00,
// 01 = missing, 10, 11), so flipping, imputation and the genotype coding cost
// nothing per sample. Decoding and the single-precision product are fused per
// row: a row's values meet the weights while its bytes are in cache, and only
// the packed bytes stream from memory. Whole rows (all samples in order, or a
// selection of at least a third of them read through the whole row) take an
// AVX2 kernel when the CPU has it; its scalar twin gives identical bits.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "math/bed_decode.h"
#include "stats/common.h"
#include "stats/packed.h"

namespace qv {

// The rows of a validated packed record and the selected samples.
struct PackedRowsView {
  PackedRows rows;
  const bool* row_flip = nullptr;   // rows.rows entries
  const float* row_maf = nullptr;   // rows.rows entries
  std::span<const uint64_t> selection;  // n_sel >= 1 indices below n_samples
  bool all_samples = false;             // selection is 0, 1, ..., n_samples - 1

  uint64_t n_sel() const { return selection.size(); }
};

// Genotype coding of a row's code table.
enum class PackedCoding : uint8_t {
  Raw,        // [f?2:0, 2m, 1, f?0:2], m = row_maf unclamped
  Additive,   // as Raw with m clamped to [0, 1] (NaN stays NaN)
  Dominance,  // [0, 2p(1-p), 1, 0], p clamped as above; flip ignored
};
CodeValueTable packed_code_table(PackedCoding coding, bool flip, float maf);

// Fused row kernels. `n` samples of a whole row / the selected samples of a
// row; `table` indexed by code. The whole-row dot keeps 32 running lanes
// (4 x 8) and reduces them in a fixed order, the same in both variants.
float packed_row_dot_f32(const uint8_t* row, uint64_t n, const float* table, const float* w);
float packed_row_dot_f32_scalar(const uint8_t* row, uint64_t n, const float* table, const float* w);
float packed_row_dot_f32_avx2(const uint8_t* row, uint64_t n, const float* table, const float* w);
float packed_subset_dot_f32(const uint8_t* row, std::span<const uint64_t> sel, const float* table,
                            const float* w);
// y[k] += t[code k] for the first n samples of a row.
void packed_row_add_f32(const uint8_t* row, uint64_t n, const float* t, float* y);
void packed_row_add_f32_scalar(const uint8_t* row, uint64_t n, const float* t, float* y);
void packed_row_add_f32_avx2(const uint8_t* row, uint64_t n, const float* t, float* y);
// y1[k] += t1[code k], y2[k] += t2[code k].
void packed_row_add2_f32(const uint8_t* row, uint64_t n, const float* t1, const float* t2, float* y1,
                         float* y2);
void packed_row_add2_f32_scalar(const uint8_t* row, uint64_t n, const float* t1, const float* t2,
                                float* y1, float* y2);
void packed_row_add2_f32_avx2(const uint8_t* row, uint64_t n, const float* t1, const float* t2,
                              float* y1, float* y2);
void packed_subset_add2_f32(const uint8_t* row, std::span<const uint64_t> sel, const float* t1,
                            const float* t2, float* y1, float* y2);

// out[r] for every row, or "Interrupted by user (Ctrl+C)." when `interrupt`
// reports a pending interruption at a check (one per 64 * block_rows rows).
// The rows of a block run in parallel on `pool`.
Result<std::vector<double>> packed_malpha_blocks_f64(const PackedRowsView& v,
                                                     std::span<const float> alpha,
                                                     PackedCoding coding, uint64_t block_rows,
                                                     Pool& pool, ProgressSink& interrupt);

// (A, B) over all rows, same blocks and checks.
Result<std::pair<std::vector<double>, std::vector<double>>> cross_grm_alpha_blocks_f64(
    const PackedRowsView& v, std::span<const float> m_alpha, std::span<const float> m_mean,
    uint64_t block_rows, Pool& pool, ProgressSink& interrupt);

}  // namespace qv
