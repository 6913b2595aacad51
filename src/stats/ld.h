// Per-row tasks of the LD drivers over a block of packed rows, and the
// in-memory prune with MAF priority (math/ld.h holds the pair arithmetic).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "math/ld.h"
#include "stats/common.h"

namespace qv {

// ---------------------------------------------------------------------------
// r2 block rows.

// Row i of the k x k r2 matrix of a block (`out_row` holds k floats; entries
// j <= i other than the diagonal are left as they are): 1.0 on the diagonal;
// for j > i, r2 from ld_dot_complete and ld_r2_from_dot when both rows are
// complete, else from ld_r2_pairwise over the samples called in both (none
// reads NaN); a non-finite value is stored as 0, any other clamped to [0, 1].
void ld_r2_block_row(uint64_t i, uint64_t k, const LdBitPlanes& planes, const LdTwoCalledPlanes& derived,
                     std::span<const LdRowStats> stats, uint64_t n_samples, float* out_row);

// Row r of the centred f32 matrix of a block: n_samples values, dosage minus
// the row's called mean (rounded to f32), missing samples 0, no scaling.
// `packed` holds the block's rows of bytes_per_row bytes.
void ld_centered_row_f32(uint64_t r, const uint8_t* packed, uint64_t bytes_per_row, uint64_t n_samples,
                         float* out_row);

// ---------------------------------------------------------------------------
// In-memory prune.

struct LdPruneWindow {
  std::optional<int64_t> window_bp;         // used when given
  std::optional<uint64_t> window_variants;  // else this many rows per window
  uint64_t step_variants = 1;
  double r2_threshold = 0.2;
};

// Argument checks of the prune, each one a fixed message:
//   "r2_threshold must be finite and in (0, 1]", "step_variants must be > 0",
//   "provide one of window_bp or window_variants", "window_bp must be > 0",
//   "window_variants must be > 0" (in this order).
Status check_ld_prune_window(const LdPruneWindow& w);
// "{name} length mismatch: got {}, expected {}".
Status check_ld_prune_length(const char* name, uint64_t got, uint64_t m);

// Keep mask (1 kept, 0 removed) of m rows of `packed` (m * bytes_per_row
// bytes, row-major) grouped by chrom_codes: inside each chromosome a window
// slides along the rows; of every pair whose r2 exceeds r2_threshold the
// lower-MAF row is removed. One task per chromosome on the pool of `threads`
// (0: the process-wide pool). Repeats every argument check itself:
//   "n_samples must be > 0"; m == 0 gives an empty mask;
//   "packed second dimension mismatch: got {}, expected {} for n_samples={}";
//   "packed payload length mismatch: got {}, expected {}";
//   the lengths of chrom_codes and positions; check_ld_prune_window;
//   "RuntimeError: workpool pool: {}" when the pool cannot be built.
// Error (kind Memory) when the bit planes cannot be allocated.
Result<std::vector<uint8_t>> ld_prune_in_memory(std::span<const uint8_t> packed, uint64_t m, uint64_t bytes_per_row,
                                                uint64_t n_samples, std::span<const int32_t> chrom_codes,
                                                std::span<const int64_t> positions, const LdPruneWindow& window,
                                                uint64_t threads);

}  // namespace qv
