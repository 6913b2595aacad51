// Linkage-disequilibrium arithmetic on 2-bit packed rows: per-row statistics,
// bit planes, and r2 of a pair of rows from popcounts of ANDed planes.
//
// Rows are the packed genotype record's (math/bedmath.h), read as stored:
// codes 00, 10, 11 give dosage d = 0, 1, 2; 01 is missing. No flip flag is
// taken: r2 and the MAF do not change when d becomes 2 - d. Codes at sample
// positions at or beyond n_samples are ignored by every operation here.
//
// Planes: sample j is bit j%64 of word j/64; a row has W = ceil(n/64) words.
//   hi       code 10 or 11          lo      code 01 or 11
//   missing  code 01                two     code 11 (hi AND lo)
//   called   not missing, j < n
// So d = hi + two and d^2 = hi + 3*two on every called sample, and in a
// complete row lo equals two. Bits at or beyond n_samples are clear in every
// plane. The tail mask is W all-ones words, its last word keeping only the low
// n%64 bits when n%64 != 0.
//
// The dot kernels have a scalar reference and an AVX2 form that returns the
// same integer count; the form is chosen per call (ld_dot_uses_avx2) and every
// call is counted (PruneKernelCounters). The pairwise kernels take the same
// choice between a scalar word loop and AVX2 blocks (the same six integer
// counts, so the same bits) but are not counted; statistics and plane
// builders have one form.
//
// Measured (bench/cpp/ld_kernels.cpp, 5000 samples, 1% missing, thread CPU
// time): the AVX2 blocks take about 160-190 ns per pair with missing calls
// against 280-410 ns for the scalar loop, and about 85 ns per complete pair
// against 110-160 ns.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "math/bedmath.h"
#include "stats/buffer.h"
#include "stats/common.h"

namespace qv {

// ---------------------------------------------------------------------------
// Row statistics.

struct LdRowStats {
  double mean = 0.0;  // sum / called; 0 when nothing is called
  // sqrt(max(var, 1e-12)), var = max(sumsq - sum^2/called, 0) / max(n - 1, 1)
  // (the divisor counts every sample); 1e-6 when nothing is called.
  double sd = 1e-6;
  double maf = 0.0;   // min(p, 1 - p), p = sum / (2 called); 0 when nothing is called
  uint64_t called = 0;
  bool has_missing = true;  // called < n_samples (true when nothing is called)
};

// Statistics of one row of `n_bytes` bytes: the codes of its first n_samples
// samples that lie in those bytes (codes counted as in bedmath's
// count_packed_row_codes). Ok for n_samples == 0 (nothing called).
LdRowStats ld_row_stats(const uint8_t* row, size_t n_bytes, uint64_t n_samples);
// The same from the code counts of the row's first n_read samples (n_read:
// n_samples when its bytes hold them all), for callers that keep the counts.
LdRowStats ld_row_stats_of_counts(const RowCodeCounts& k, uint64_t n_read, uint64_t n_samples);

// ---------------------------------------------------------------------------
// Bit planes.

// Words per row: ceil(n_samples / 64), 0 for no sample.
constexpr uint64_t ld_words_per_row(uint64_t n_samples) { return n_samples / 64 + (n_samples % 64 != 0); }
// Last word of the tail mask (all ones when n_samples % 64 == 0).
constexpr uint64_t ld_last_word_mask(uint64_t n_samples) {
  return n_samples % 64 == 0 ? ~uint64_t{0} : (uint64_t{1} << (n_samples % 64)) - 1;
}
// The tail mask of n samples: W words, all ones but the last (empty for no
// sample).
std::vector<uint64_t> ld_tail_mask(uint64_t n_samples);
// W rounded up to whole blocks of 4 words (the row stride of padded planes).
constexpr uint64_t ld_padded_words(uint64_t W) { return (W + 3) / 4 * 4; }

// Words of a matrix's planes, left uninitialised until their builder writes
// every one of them (large buffers are mapped directly and first touched by
// the parallel builders).
class LdWords {
 public:
  LdWords() = default;
  // Error (kind Memory) when n words cannot be allocated.
  static Result<LdWords> make(uint64_t n);
  uint64_t* data() { return buf_.get(); }
  const uint64_t* data() const { return buf_.get(); }
  uint64_t size() const { return buf_.size; }
  uint64_t& operator[](uint64_t i) { return data()[i]; }
  uint64_t operator[](uint64_t i) const { return data()[i]; }

 private:
  UninitBuffer<uint64_t> buf_;
};

// Planes of all m rows of a matrix, row r at words r*S .. r*S+W-1, where the
// row stride S is W or W rounded up to a multiple of 4 (the words past W
// zero).
struct LdBitPlanes {
  uint64_t words_per_row = 0;
  uint64_t row_stride = 0;
  LdWords hi, lo, missing;
  std::vector<uint64_t> tail_mask;  // W words
  const uint64_t* hi_row(uint64_t r) const { return hi.data() + r * row_stride; }
  const uint64_t* lo_row(uint64_t r) const { return lo.data() + r * row_stride; }
  const uint64_t* missing_row(uint64_t r) const { return missing.data() + r * row_stride; }
};

// A row's code counts from its planes of W words (bits at or beyond
// n_samples clear): missing = popcount(missing), hom_alt = popcount(hi AND
// lo), het = popcount(hi) - hom_alt; the counts of count_packed_row_codes.
RowCodeCounts ld_plane_code_counts(const uint64_t* hi, const uint64_t* lo, const uint64_t* missing, uint64_t words);

// Planes of one row (a streamed row).
struct LdRowPlanes {
  std::vector<uint64_t> hi, lo, missing, two, called;  // W words each
};

// The two derived planes of a whole matrix, m*W words each.
struct LdTwoCalledPlanes {
  LdWords two, called;
  const uint64_t* two_row(uint64_t r, uint64_t w) const { return two.data() + r * w; }
  const uint64_t* called_row(uint64_t r, uint64_t w) const { return called.data() + r * w; }
};

// Planes of m rows of `bytes_per_row` bytes each (packed holds m*bytes_per_row
// bytes; bytes_per_row <= 16*W is the caller's, as bed_bytes_per_snp gives).
// One task per row in `pool`, or in the current pool when null (the
// process-wide pool outside every pool). Empty planes for m == 0 or
// n_samples == 0. Error (kind Memory) when the planes cannot be sized or
// allocated. `pad_rows`: rows padded with zero words to whole blocks of 4
// words (kernels that read whole blocks need no word-by-word tail).
Result<LdBitPlanes> build_ld_bit_planes(const uint8_t* packed, uint64_t m, uint64_t bytes_per_row,
                                        uint64_t n_samples, Pool* pool = nullptr, bool pad_rows = false);

// Planes of one row of `n_bytes` bytes (at most ceil(n/4) are read).
LdRowPlanes build_ld_row_planes(const uint8_t* row, size_t n_bytes, uint64_t n_samples);
// The same into `planes`, reusing its storage (every word is written).
void build_ld_row_planes_into(const uint8_t* row, size_t n_bytes, uint64_t n_samples, LdRowPlanes& planes);

// The planes of one row that the prunes' pair test reads: hi, lo and
// missing, W words each then zero words up to `stride` (>= W). Returns the
// row's code counts (ld_plane_code_counts).
RowCodeCounts ld_fill_prune_row_planes(const uint8_t* row, size_t n_bytes, uint64_t n_samples, uint64_t stride,
                                       uint64_t* hi, uint64_t* lo, uint64_t* missing);
// The same into `planes`, each plane max(W, padded_words) words; two and
// called left empty.
RowCodeCounts build_ld_prune_row_planes(const uint8_t* row, size_t n_bytes, uint64_t n_samples,
                                        uint64_t padded_words, LdRowPlanes& planes);

// two = hi AND lo, called = NOT missing (last word masked), one task per row
// in the current pool. Error (kind Memory) when they cannot be allocated.
Result<LdTwoCalledPlanes> derive_two_called_planes(const LdBitPlanes& planes);

// ---------------------------------------------------------------------------
// Kernel choice and counters.

// Process-wide counters of dot-kernel calls since load or the last reset.
struct PruneKernelCounters {
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> avx2{0};
  std::atomic<uint64_t> scalar{0};
};
PruneKernelCounters& prune_kernel_counters();

// QORVEL_PRUNE_FORCE_SCALAR, read once per process on first use.
bool prune_force_scalar();
// The CPU's AVX2 support, the LD code's own once-read copy.
bool ld_avx2_available();
// The form a dot-kernel call takes: AVX2 when the CPU has it and the scalar
// form is not forced (the switch is read only on an AVX2 machine).
bool ld_dot_uses_avx2();
// "x86_64+scalar(forced)", "x86_64+avx2" or "x86_64+scalar".
const char* ld_kernel_name();

// ---------------------------------------------------------------------------
// Pair kernels. All plane arguments of one call hold W words.

// Sum over samples of dx*dy for two complete rows i and j of `planes`:
// popcounts of hx&hy, lx&hy, hx&ly, lx&ly, the last word of row j masked by
// the tail mask. Counted; 0.0 (a scalar call) when W == 0.
double ld_dot_complete(const LdBitPlanes& planes, uint64_t i, uint64_t j);
// The same for two rows given by their planes; `tail_mask` holds W words.
double ld_dot_complete_rows(const uint64_t* hx, const uint64_t* lx, const uint64_t* hy, const uint64_t* ly,
                            std::span<const uint64_t> tail_mask);
// AVX2 blocks of 4 words: sum of popcount(A&C) + popcount(B&C) + popcount(A&D)
// + popcount(B&D) over words [0, done), done the largest multiple of 4 <= count
// ((0, 0) for count < 4). Call only when the CPU has AVX2.
struct LdBlockSum {
  uint64_t sum = 0;
  uint64_t done = 0;
};
LdBlockSum ld_dot_avx2_blocks(const uint64_t* a, const uint64_t* b, const uint64_t* c, const uint64_t* d,
                              uint64_t count);
// The scalar reference of the same sum over all `count` words (tests).
uint64_t ld_dot_words_scalar(const uint64_t* a, const uint64_t* b, const uint64_t* c, const uint64_t* d,
                             uint64_t count);

// r2 over the samples called in both rows from hi/two/called planes (called
// carries the tail mask); nullopt when W == 0, fewer than 2 samples are called
// in both, the denominator is not positive and finite, or the numerator is not
// finite. Not clamped.
std::optional<double> ld_r2_pairwise(const uint64_t* hx, const uint64_t* tx, const uint64_t* cx,
                                     const uint64_t* hy, const uint64_t* ty, const uint64_t* cy, uint64_t words);
// A row as ld_r2_sparse_missing reads it: its hi and lo planes (or hi and
// two: the kernel reads two as hi AND lo) over the words of the call, W or
// more (words past W must be 0, so that a caller may pad the planes to whole
// blocks of 4), its packed bytes (codes of samples 0 .. n-1), the sample
// positions of its missing calls (below n_samples, any order), and over its
// called samples the count, the dosage sum and the sum of squared dosages
// (hi + two and hi + 3 two per sample).
struct LdSparseMissingRow {
  const uint64_t* hi = nullptr;
  const uint64_t* lo = nullptr;
  const uint8_t* packed = nullptr;
  std::span<const uint32_t> missing;
  uint64_t called = 0;
  uint64_t sum = 0;
  uint64_t sumsq = 0;
};
// The six counts of ld_r2_pairwise, so its r2 to the bit, for rows with few
// missing calls: the cross sum over the whole planes (a missing call has
// neither hi nor two set, so it adds nothing), every other count from the
// row's totals less its calls at the partner's missing positions. Costs one
// complete-row dot plus two table reads per missing call, against the
// masking of every word in the pairwise kernel: at 427 samples, 1% missing,
// about 18 ns per pair against 33, at 5000 samples 138 against 154
// (bench/cpp/ld_kernels.cpp "sparse" and "pairwise"); the pairwise kernel
// wins once the pair has more missing calls than about W + 40.
// Each row may have at most 2^16 missing calls. nullopt as ld_r2_pairwise
// (W == 0, fewer than 2 samples called in both, ...).
std::optional<double> ld_r2_sparse_missing(const LdSparseMissingRow& x, const LdSparseMissingRow& y,
                                           uint64_t words);
// Whether ld_r2_sparse_missing(x, y, words) is a number above `threshold`
// (the same answer), mostly without its division. Every count must be below
// 2^25 (n_samples <= 2^24).
bool ld_sparse_missing_above(const LdSparseMissingRow& x, const LdSparseMissingRow& y, uint64_t words,
                             double threshold);
// The form ld_sparse_missing_above takes for `words`, chosen once (the same
// switch and CPU tests), for callers that test many pairs of one length.
using LdSparseAboveFn = bool (*)(const LdSparseMissingRow&, const LdSparseMissingRow&, uint64_t, double);
LdSparseAboveFn ld_sparse_missing_above_fn(uint64_t words);
// Appends the positions of the missing calls (code 01) among the first
// n_samples samples of the missing plane `missing` (W words, bits at or
// beyond n_samples clear), ascending.
void ld_missing_positions(const uint64_t* missing, uint64_t words, std::vector<uint32_t>& out);
// The same into out[0 ..), which holds one entry per set bit; returns the end.
uint32_t* ld_missing_positions(const uint64_t* missing, uint64_t words, uint32_t* out);

// The same from hi/lo/missing planes and the tail mask (W words).
std::optional<double> ld_r2_pairwise_masked(const uint64_t* hx, const uint64_t* lx, const uint64_t* mx,
                                            const uint64_t* hy, const uint64_t* ly, const uint64_t* my,
                                            std::span<const uint64_t> tail_mask);

// r2 of a complete pair from its dot and the rows' statistics:
// ((dot - mean_y * n * mean_x) / (max(n-1, 1) * sd_x * sd_y))^2, 0 when that
// denominator is not positive.
double ld_r2_from_dot(double dot, const LdRowStats& x, const LdRowStats& y, uint64_t n_samples);

// ---------------------------------------------------------------------------
// Pair test of the prunes.

// A pair links when r2 exceeds the threshold by more than a relative 1e-12;
// the earlier row of a linked pair goes only when its MAF is lower than the
// later one's by more than a relative 1e-12.
inline constexpr double kLdLinkFactor = 1.000000000001;
inline constexpr double kLdMafMargin = 0.999999999999;

// A row as the prunes' pair test reads it: its statistics, its missing plane
// (W words) and count of missing calls, and its sparse view (hi and lo planes,
// packed bytes, sums; ld_sparse_missing_above's row), whose missing positions
// are needed only when n_missing <= ld_sparse_missing_limit(W).
// ld_prune_row_finish sets the rest from those.
struct LdPruneRow {
  const LdRowStats* stats = nullptr;
  const uint64_t* missing = nullptr;
  uint64_t n_missing = 0;
  // Its called samples hold two dosages or more (ld_calls_vary).
  bool varies = false;
  LdSparseMissingRow sparse;
  // What the sparse test's bound takes from the row alone: called * sumsq -
  // sum^2, the most that dropping one called sample takes from it, and the
  // largest dosage the bound assumes a dropped sample held (2 when sumsq >
  // sum, else 1).
  int64_t var_term = 0;
  int64_t drop_loss = 0;
  int64_t top_dosage = 1;
};

// Whether `called` samples with these dosage sums hold two dosages or more
// (called * sumsq == sum^2 exactly when they all hold one).
inline bool ld_calls_vary(uint64_t called, uint64_t sum, uint64_t sumsq) {
  return static_cast<unsigned __int128>(called) * sumsq != static_cast<unsigned __int128>(sum) * sum;
}

// Sets `varies` and the bound's terms of a row from its sparse view's
// called count and sums.
void ld_prune_row_finish(LdPruneRow& row);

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
  // The first k < count whose ys[k] is not null and is linked to x, count
  // when none: the same answers as the pairs one by one, the rows' planes
  // read by one loop.
  size_t first_linked(const LdPruneRow& x, const LdPruneRow* const* ys, size_t count) const;

 private:
  bool complete_linked(const LdPruneRow& x, const LdPruneRow& y) const;
  // A complete pair's answer from its dot.
  bool dot_linked(double dot, const LdPruneRow& x, const LdPruneRow& y) const;
  bool masked_linked(const LdPruneRow& x, const LdPruneRow& y) const;
  size_t first_linked_avx2(const LdPruneRow& x, const LdPruneRow* const* ys, size_t count) const;

  uint64_t n_samples_;
  double link_threshold_;
  std::span<const uint64_t> tail_mask_;
  uint64_t sparse_words_;
  // The most missing calls of a pair for the sparse form: its counts must
  // fit (n_samples <= 2^24), and past ld_sparse_missing_limit the masked
  // kernel is faster.
  uint64_t sparse_limit_;
  LdSparseAboveFn sparse_above_;
  // first_linked's loop: the sparse form is the AVX2 one.
  bool batch_avx2_;
};

}  // namespace qv
