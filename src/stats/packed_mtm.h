// Sample-by-sample cross-product M'M of packed genotype rows: M holds one row
// per marker and one column per selected sample, the dosage after the row's
// flip with a missing genotype read as 2 * row_maf (flipped rows included).
// Blocks of rows are decoded in parallel and added to the lower triangle with
// rank-k updates; the upper triangle is mirrored at the end. The called
// dosages (0, 1, 2) go through a float32 update, exact for integers, folded
// into the float64 result before its sums could pass 2^24; the missing calls
// add their terms in float64, and rows with mostly missing calls take the
// float64 update whole.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "stats/common.h"
#include "stats/packed.h"

namespace qv {

// Rows per block: min(block_rows, n_rows) (each 0 taken as 1) under the
// QV_GRM_PACKED_BLOCK_TARGET_MB budget, 8 bytes per value of a block row, with
// 4 * reserve_samples * threads bytes set aside (threads 0: the CPU count).
// QV_GRM_BLOCK_EXACT on gives the plain minimum.
size_t packed_mtm_block_rows(uint64_t block_rows, uint64_t n_rows, uint64_t n_sel, uint64_t reserve_samples,
                             uint64_t threads);

// QV_GRM_PACKED_CBLAS_BETA0: on when unset; a set value is on only for
// trimmed, lower-cased "1", "on", "yes", "true".
bool packed_mtm_scratch_enabled();

// Rows of float32 sums between two folds into the float64 result: 4 * 2^22 =
// 2^24, the largest integer up to which float32 holds every integer.
inline constexpr uint64_t kPackedMtmExactRows = uint64_t{1} << 22;

struct PackedMtmJob {
  PackedRows record;                 // m rows, validated
  const bool* row_flip = nullptr;    // m
  const float* row_maf = nullptr;    // m
  std::span<const uint64_t> samples;  // n_sel >= 1 indices below n_samples, repeats allowed
  bool full_sample = false;           // samples is 0 .. n_samples-1
  size_t row_step = 1;                // >= 1
  uint64_t progress_every = 1;        // >= 1
  bool scratch = true;                // float64 update of mostly missing rows through a scratch
  bool stage_timing = false;
  uint64_t threads_shown = 0;  // thread count of the timing line
};

// Rows [start, end) of the job into out (row r - start at (r - start) * n_sel),
// in parallel on `pool`. Error "decode_raw_block_f64: out_block too small".
Status decode_raw_block_f64(const PackedMtmJob& job, uint64_t start, uint64_t end, std::span<double> out,
                            Pool& pool);

// y[i] += a * x[i], i < n, for dosages x of 0, 1 or 2: each product is
// exact, so both paths give identical values. ok for n == 0. Call the AVX2
// kernel only when cpu_has_avx2(); the plain name chooses.
void add_scaled_dosages_f64(double* y, const uint8_t* x, double a, size_t n);
void add_scaled_dosages_f64_scalar(double* y, const uint8_t* x, double a, size_t n);
void add_scaled_dosages_f64_avx2(double* y, const uint8_t* x, double a, size_t n);

// The block loop, the calling thread driving it without the interpreter
// lock: `interrupt` is checked before every block, `points` at every progress
// point (end >= last + progress_every, or the last block). Returns the
// symmetric n_sel x n_sel row-major product; allocation failure is
// ErrKind::Memory.
Result<std::vector<double>> packed_mtm_run(const PackedMtmJob& job, Pool& pool, ProgressSink& points,
                                           ProgressSink& interrupt);

}  // namespace qv
