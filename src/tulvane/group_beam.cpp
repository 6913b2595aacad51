/*
 * Runs an AND-rule beam search over packed sample rows and never combines two rows with the same
 * group id. Depth one scores every row. Each later depth extends each surviving state with
 * higher-numbered rows, scores the AND masks with a scorer prepared once for the response, and
 * keeps the best beam_width states under ranks_before, while the best state of any depth is
 * tracked. Without group ids, both entry points hand the work to the plain continuous or binary
 * beam searches.
 */
#include "tulvane/group_beam.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "stats/score.h"

namespace qv {

namespace {

// NaN maps to minus infinity, so it sorts last and ties with a real -inf score.
double rank_key(double s) { return std::isnan(s) ? -std::numeric_limits<double>::infinity() : s; }

// The beam order: score descending (NaN last), fewer rows, smaller list.
bool ranks_before(const GroupBeamState& a, const GroupBeamState& b) {
  const double ka = rank_key(a.score), kb = rank_key(b.score);
  if (ka != kb) return ka > kb;
  // Ties on score prefer fewer picked rows, then the lexicographically smaller row list, e.g.
  // {1,4} before {2,3}.
  if (a.picked.size() != b.picked.size()) return a.picked.size() < b.picked.size();
  return std::lexicographical_compare(a.picked.begin(), a.picked.end(), b.picked.begin(), b.picked.end());
}

// Scores a mask of mask_words words against the response, prepared once.
class MaskScorer {
 public:
  // For a binary response the flags are packed once here; a continuous one keeps only the pointer,
  // so the trait must outlive the scorer.
  MaskScorer(const ContinuousTrait* trait, std::span<const uint8_t> flags, uint64_t n) : trait_(trait), n_(n) {
    if (!trait) packed_ = pack_binary_y(flags, n);
  }
  double operator()(std::span<const uint64_t> mask) const {
    // The absolute value lets a mask tracking y negatively score as high as one tracking it
    // positively.
    if (trait_) return std::fabs(cont_mean_diff_and_corr(*trait_, mask, n_).second);
    const auto [ones, tp] = packed_feature_counts(mask, packed_.words, n_);
    return mcc_from_counts(ones, tp, packed_.positives, n_);
  }

 private:
  const ContinuousTrait* trait_;
  uint64_t n_;
  PackedBinaryY packed_;
};

}  // namespace

Result<uint64_t> check_group_exclusion_args(uint64_t words_len, uint64_t row_words, uint64_t n_rows,
                                            uint64_t n_samples, uint64_t max_pick, uint64_t beam_width,
                                            uint64_t group_ids_len) {
  const char* l = kGroupBeamLabel;
  if (n_rows == 0) return err(fmt::format("{}: n_rows must be > 0", l));
  if (row_words == 0) return err(fmt::format("{}: row_words must be > 0", l));
  if (n_samples == 0) return err(fmt::format("{}: n_samples must be > 0", l));
  if (max_pick == 0) return err(fmt::format("{}: max_pick must be > 0", l));
  if (beam_width == 0) return err(fmt::format("{}: beam_width must be > 0", l));
  if (group_ids_len != n_rows)
    return err(fmt::format("{}: group_ids length mismatch: {} vs n_rows={}", l, group_ids_len, n_rows));
  // Words needed for n_samples bits, rounded up: 130 samples need 3. A larger row_words only adds
  // words the search never reads.
  const uint64_t required = n_samples / 64 + (n_samples % 64 != 0 ? 1 : 0);
  if (row_words < required)
    return err(fmt::format("{}: row_words={} smaller than required {}", l, row_words, required));
  uint64_t total = 0;
  // Overflow of the product is reported instead of comparing words_len with a wrapped total.
  if (__builtin_mul_overflow(n_rows, row_words, &total)) return err(fmt::format("{}: n_rows*row_words overflow", l));
  if (words_len < total) return err(fmt::format("{}: bits length={} smaller than required {}", l, words_len, total));
  return required;
}

std::vector<GroupBeamState> sort_and_truncate_beam(std::vector<GroupBeamState> states, uint64_t beam_width) {
  // Stable, so states equal under ranks_before keep their input order.
  std::stable_sort(states.begin(), states.end(), ranks_before);
  if (states.size() > beam_width) {
    states.resize(beam_width);
    states.shrink_to_fit();
  }
  return states;
}

Result<BeamSearchResult> beam_search_and_with_group_exclusion(std::span<const uint64_t> words, uint64_t row_words,
                                                              uint64_t n_rows, uint64_t n_samples, bool continuous,
                                                              std::span<const double> y,
                                                              std::optional<std::span<const uint8_t>> y_flags,
                                                              uint64_t max_pick, uint64_t beam_width,
                                                              std::optional<std::span<const uint64_t>> group_ids) {
  if (!continuous && !y_flags) return err("binary y is not prepared");
  // Only the group-free continuous case uses y directly; every other case goes through the trait
  // overload.
  if (continuous && !group_ids)
    return beam_search_and_continuous_abs_corr(y, words, row_words, n_rows, n_samples, max_pick, beam_width);
  // A y shorter than n_samples keeps its length for the length check.
  ContinuousTrait trait;
  // For a binary response the trait stays default and a null pointer is passed below.
  if (continuous) trait = continuous_trait(y, std::min<uint64_t>(y.size(), n_samples));
  return beam_search_and_with_group_exclusion(words, row_words, n_rows, n_samples, continuous ? &trait : nullptr,
                                              y_flags, max_pick, beam_width, group_ids);
}

Result<BeamSearchResult> beam_search_and_with_group_exclusion(std::span<const uint64_t> words, uint64_t row_words,
                                                              uint64_t n_rows, uint64_t n_samples,
                                                              const ContinuousTrait* trait,
                                                              std::optional<std::span<const uint8_t>> y_flags,
                                                              uint64_t max_pick, uint64_t beam_width,
                                                              std::optional<std::span<const uint64_t>> group_ids) {
  if (!trait && !y_flags) return err("binary y is not prepared");
  if (!group_ids) {
    if (trait)
      return beam_search_and_continuous_abs_corr(*trait, words, row_words, n_rows, n_samples, max_pick, beam_width);
    return beam_search_and_binary_mcc(*y_flags, words, row_words, n_rows, n_samples, max_pick, beam_width);
  }
  auto req = check_group_exclusion_args(words.size(), row_words, n_rows, n_samples, max_pick, beam_width,
                                        group_ids->size());
  if (!req) return req.take_error();
  const uint64_t mask_words = *req;
  // The response must cover every sample read (the scans check it first).
  const uint64_t y_len = trait ? trait->unit.size() : y_flags->size();
  if (y_len < n_samples)
    return err(fmt::format("{}: y length={} smaller than n_samples={}", kGroupBeamLabel, y_len, n_samples));

  const std::span<const uint64_t> gid = *group_ids;
  const uint64_t tail_bits = n_samples % 64;
  // Keeps only the real samples' bits in the last word: 130 samples give tail_bits 2 and mask
  // 0b11, and a multiple of 64 keeps the whole word.
  const uint64_t tail_mask = tail_bits == 0 ? ~uint64_t{0} : (uint64_t{1} << tail_bits) - 1;
  const MaskScorer score(trait, trait ? std::span<const uint8_t>{} : *y_flags, n_samples);
  // Rows lie row_words apart, but only their first mask_words words are read.
  auto row = [&](uint64_t r) { return words.subspan(r * row_words, mask_words); };
  // Each row appears at most once, so depth cannot exceed n_rows, and the beam is never wider than
  // n_rows.
  const uint64_t depth_limit = std::min(max_pick, n_rows);
  const uint64_t keep = std::min(beam_width, n_rows);

  // Size 1: every row.
  std::vector<GroupBeamState> beam;
  beam.reserve(n_rows);
  for (uint64_t r = 0; r < n_rows; ++r) {
    GroupBeamState s;
    s.picked = {r};
    auto src = row(r);
    s.mask.assign(src.begin(), src.end());
    // Clearing padding bits keeps them from counting as covered samples in any score.
    s.mask.back() &= tail_mask;
    s.score = score(s.mask);
    s.last = r;
    beam.push_back(std::move(s));
  }
  beam = sort_and_truncate_beam(std::move(beam), keep);
  if (beam.empty()) return err(fmt::format("{}: no candidates", kGroupBeamLabel));
  // best starts as the top single row, so a result exists even when no deeper state does.
  GroupBeamState best = beam.front();

  std::vector<uint64_t> child(mask_words);
  for (uint64_t d = 2; d <= depth_limit; ++d) {
    // Candidates carry their parent's position in place of a mask until the
    // cut; masks are rebuilt for the survivors only.
    std::vector<GroupBeamState> next;
    for (size_t p = 0; p < beam.size(); ++p) {
      const GroupBeamState& s = beam[p];
      // Only rows above the state's last pick are tried, which keeps picked ascending and produces
      // each row set once.
      for (uint64_t j = s.last + 1; j < n_rows; ++j) {
        // A row sharing a group id with any picked row is skipped, so two rows of one site never
        // join.
        const bool clash =
            std::any_of(s.picked.begin(), s.picked.end(), [&](uint64_t q) { return gid[q] == gid[j]; });
        if (clash) continue;
        auto rj = row(j);
        // child is one reused scratch buffer: this mask is built only for scoring and is not kept.
        for (uint64_t w = 0; w < mask_words; ++w) child[w] = s.mask[w] & rj[w];
        child.back() &= tail_mask;
        GroupBeamState c;
        c.picked.reserve(s.picked.size() + 1);
        c.picked = s.picked;
        c.picked.push_back(j);
        c.score = score(child);
        c.last = j;
        c.mask.assign(1, p);  // parent position, replaced below
        next.push_back(std::move(c));
      }
    }
    // Stops early when no state can be extended, e.g. every remaining row clashes or all states
    // end at the last row.
    if (next.empty()) break;
    next = sort_and_truncate_beam(std::move(next), keep);
    for (auto& c : next) {
      // beam still holds the previous depth here, so the stored position finds the parent whose
      // mask is ANDed with the new row.
      const GroupBeamState& parent = beam[c.mask[0]];
      auto rj = row(c.last);
      c.mask.resize(mask_words);
      for (uint64_t w = 0; w < mask_words; ++w) c.mask[w] = parent.mask[w] & rj[w];
      c.mask.back() &= tail_mask;
    }
    beam = std::move(next);
    // A deeper state replaces best only when it ranks strictly before it; at an equal score the
    // shallower best stays, since fewer rows rank first.
    if (ranks_before(beam.front(), best)) best = beam.front();
  }
  return BeamSearchResult{std::move(best.picked), std::move(best.mask), best.score};
}

}  // namespace qv
