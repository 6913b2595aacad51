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

// A pair links when r2 exceeds the threshold by more than a relative 1e-12;
// the earlier row of a linked pair goes only when its MAF is lower than the
// later one's by more than a relative 1e-12.
inline constexpr double kLdLinkFactor = 1.000000000001;
inline constexpr double kLdMafMargin = 0.999999999999;

// A row as the prunes' pair test reads it: its statistics, its missing plane
// (W words) and count of missing calls, and its sparse view (hi and lo planes,
// packed bytes, sums; ld_sparse_missing_above's row), whose missing positions
// are needed only when n_missing <= ld_sparse_missing_limit(W).
struct LdPruneRow {
  const LdRowStats* stats = nullptr;
  const uint64_t* missing = nullptr;
  uint64_t n_missing = 0;
  // Its called samples hold two dosages or more (ld_calls_vary).
  bool varies = false;
  LdSparseMissingRow sparse;
};

// Whether `called` samples with these dosage sums hold two dosages or more
// (called * sumsq == sum^2 exactly when they all hold one).
inline bool ld_calls_vary(uint64_t called, uint64_t sum, uint64_t sumsq) {
  return static_cast<unsigned __int128>(called) * sumsq != static_cast<unsigned __int128>(sum) * sum;
}

// The most missing calls of a pair (both rows together) that the pair test
// takes to the sparse form, for rows of W words.
constexpr uint64_t ld_sparse_missing_limit(uint64_t W) { return std::min<uint64_t>(W + 32, 65536); }

// Whether two rows of a window are linked: r2 over the samples called in both
// above r2_threshold * kLdLinkFactor. Complete pairs by the counted dot kernel
// and ld_r2_from_dot; others by the sparse form while the pair has few
// missing calls, else by ld_r2_pairwise_masked (the same r2 either way).
class LdLinkTest {
 public:
  // `tail_mask`: W words, kept by the caller. `sparse_words`: how far the
  // rows' hi and lo planes may be read (W, or more when zero-padded).
  LdLinkTest(uint64_t n_samples, double r2_threshold, std::span<const uint64_t> tail_mask, uint64_t sparse_words);
  bool operator()(const LdPruneRow& x, const LdPruneRow& y) const {
    if (x.n_missing == 0 && y.n_missing == 0) return complete_linked(x, y);
    // A row whose calls all hold one dosage holds one on any subset of them:
    // over the samples called in both, r2 cannot be formed (this also takes
    // the rows of fewer than 2 calls).
    if (!x.varies || !y.varies) return false;
    if (x.n_missing + y.n_missing <= sparse_limit_)
      return sparse_above_(x.sparse, y.sparse, sparse_words_, link_threshold_);
    return masked_linked(x, y);
  }

 private:
  bool complete_linked(const LdPruneRow& x, const LdPruneRow& y) const;
  bool masked_linked(const LdPruneRow& x, const LdPruneRow& y) const;

  uint64_t n_samples_;
  double link_threshold_;
  std::span<const uint64_t> tail_mask_;
  uint64_t sparse_words_;
  // The most missing calls of a pair for the sparse form: its counts must
  // fit (n_samples <= 2^24), and past ld_sparse_missing_limit the masked
  // kernel is faster.
  uint64_t sparse_limit_;
  LdSparseAboveFn sparse_above_;
};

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
