// AND-rule beam search over 0/1 feature rows (64 samples per word, row r at
// words[r * row_words ..]): the conjunction of at most max_pick rows whose AND
// best explains y, by MCC (binary y) or by |Pearson r| (continuous y).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "stats/common.h"
#include "stats/score.h"

namespace qv {

struct BeamSearchResult {
  std::vector<uint64_t> picked;  // ascending row indices
  std::vector<uint64_t> mask;    // AND of the picked rows, ceil(n_samples / 64) words
  double score = 0.0;
};

// y: n_samples bytes 0/1 (more are ignored). Switches QORVEL_BEAM_FORCE_SCALAR,
// QORVEL_BEAM_DISABLE_BNB and QORVEL_BEAM_FORCE_BNB are read once per process.
Result<BeamSearchResult> beam_search_and_binary_mcc(std::span<const uint8_t> y, std::span<const uint64_t> words,
                                                    uint64_t row_words, uint64_t n_rows, uint64_t n_samples,
                                                    uint64_t max_pick, uint64_t beam_width);
// y: n_samples finite values (more are ignored).
Result<BeamSearchResult> beam_search_and_continuous_abs_corr(std::span<const double> y,
                                                             std::span<const uint64_t> words, uint64_t row_words,
                                                             uint64_t n_rows, uint64_t n_samples,
                                                             uint64_t max_pick, uint64_t beam_width);
// The same search on a trait its caller has checked (n_samples finite values)
// and prepared once (continuous_trait of y over n_samples), as the scans of
// many parts of one matrix do; only the layout and size checks run here.
Result<BeamSearchResult> beam_search_and_continuous_abs_corr(const ContinuousTrait& trait,
                                                             std::span<const uint64_t> words, uint64_t row_words,
                                                             uint64_t n_rows, uint64_t n_samples,
                                                             uint64_t max_pick, uint64_t beam_width);

// mask &= row over n samples (bits at or above n cleared); returns (ones, hits)
// where hits counts bits also set in y_bits. All hold >= ceil(n / 64) words.
// The AVX2 kernel serves n >= 1024 when simd_allowed and the CPU has it.
std::pair<uint64_t, uint64_t> and_assign_counts(std::span<uint64_t> mask, std::span<const uint64_t> row,
                                                std::span<const uint64_t> y_bits, uint64_t n, bool simd_allowed);

}  // namespace qv
