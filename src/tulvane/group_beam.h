// AND-rule beam search that never joins two rows of one group (the rows that
// encode one site), with its argument check and its beam order. Without group
// ids it is the plain MCC or |r| search.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "stats/beam.h"
#include "stats/common.h"
#include "stats/score.h"

namespace qv {

inline constexpr const char* kGroupBeamLabel = "tulvane::beam_search_and_with_group_exclusion";

// One state: picked rows ascending, their AND over ceil(n_samples / 64) words.
struct GroupBeamState {
  std::vector<uint64_t> picked;
  std::vector<uint64_t> mask;
  double score = 0.0;
  uint64_t last = 0;
};

// The words per row a search reads, ceil(n_samples / 64), once the layout and
// the search sizes hold; messages are labelled kGroupBeamLabel.
Result<uint64_t> check_group_exclusion_args(uint64_t words_len, uint64_t row_words, uint64_t n_rows,
                                            uint64_t n_samples, uint64_t max_pick, uint64_t beam_width,
                                            uint64_t group_ids_len);

// Stable order: score descending (NaN as minus infinity), fewer rows, the
// smaller picked list; then cut to beam_width states.
std::vector<GroupBeamState> sort_and_truncate_beam(std::vector<GroupBeamState> states, uint64_t beam_width);

// continuous: |Pearson r| against y (y.size() >= n_samples); binary: MCC
// against y_flags (one byte per sample, non-zero positive; absent: "binary y
// is not prepared"). Without group_ids the plain cores decide; with them the
// search runs on the calling thread and skips every row whose group id is
// already in the state.
Result<BeamSearchResult> beam_search_and_with_group_exclusion(std::span<const uint64_t> words, uint64_t row_words,
                                                              uint64_t n_rows, uint64_t n_samples, bool continuous,
                                                              std::span<const double> y,
                                                              std::optional<std::span<const uint8_t>> y_flags,
                                                              uint64_t max_pick, uint64_t beam_width,
                                                              std::optional<std::span<const uint64_t>> group_ids);
// The same search on a continuous trait prepared once by the caller
// (continuous_trait of y over n_samples; its values checked finite), as the
// scans of many parts of one file do: trait set for a continuous response,
// nullptr for a binary one.
Result<BeamSearchResult> beam_search_and_with_group_exclusion(std::span<const uint64_t> words, uint64_t row_words,
                                                              uint64_t n_rows, uint64_t n_samples,
                                                              const ContinuousTrait* trait,
                                                              std::optional<std::span<const uint8_t>> y_flags,
                                                              uint64_t max_pick, uint64_t beam_width,
                                                              std::optional<std::span<const uint64_t>> group_ids);

}  // namespace qv
