// Python entry points of the packed 0/1 feature scores. They keep the
// interpreter lock for the whole call; the batch rows still run on the pool.
#include <fmt/format.h>

#include <limits>

#include "py/arrays.h"
#include "py/functions.h"
#include "stats/common.h"
#include "stats/score.h"

namespace qv::py {

namespace {

// Returned for an empty sample set, and used to prefill the batch outputs so that rows never
// scored read NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Scores one packed bit vector against the first n entries of y, where n defaults to y's length.
// The binary flag asks for the 0/1 check on y, which is compiled only for uint8_t targets.
template <class T, class F>
Result<double> single_score(const char* name, const Arr<T, 1>& y, const Arr<uint64_t, 1>& bits,
                            std::optional<uint64_t> n_samples, bool binary, F&& score) {
  const uint64_t n = n_samples.value_or(y.size());
  if (auto m = qv::check_score_lengths(name, y.size(), n, bits.size()); !m.empty()) return err(m);
  // With n == 0 the scorer is never called; this comes after the length check, so mismatched
  // lengths still fail.
  if (n == 0) return kNaN;
  VectorInput<T> yc(y);
  if constexpr (std::is_same_v<T, uint8_t>) {
    if (binary) {
      if (auto m = qv::check_binary_y(name, yc.view, n); !m.empty()) return err(m);
    }
  }
  VectorInput<uint64_t> bc(bits);
  return score(yc.view, bc.view, n);
}

// Scores each row of bits against y and returns two per-row arrays. Unlike the single form, a
// uint8_t y is always checked as 0/1 once n > 0.
template <class T, class F>
Result<ScorePair> batch_scores(const char* name, const Arr<T, 1>& y, const Arr<uint64_t, 2>& bits,
                               std::optional<uint64_t> n_samples, F&& score) {
  const uint64_t n = n_samples.value_or(y.size());
  if (y.size() < n) return err(fmt::format("{}: n_samples={} exceeds y length={}", name, n, y.size()));
  VectorInput<T> yc(y);
  if constexpr (std::is_same_v<T, uint8_t>) {
    if (n > 0) {
      if (auto m = qv::check_binary_y(name, yc.view, n); !m.empty()) return err(m);
    }
  }
  const uint64_t n_rows = bits.shape(0), row_words = bits.shape(1);
  // Words per row needed for n bits, at least one: n=130 gives 2 + 1 = 3, and n=0 gives 1.
  const uint64_t required = std::max<uint64_t>(1, n / 64 + (n % 64 != 0 ? 1 : 0));
  if (row_words < required)
    return err(fmt::format("{}: bits row_words={} is smaller than required {} for n_samples={}", name,
                           row_words, required, n));
  // Room for n_rows*2 doubles is checked before the two output vectors are made.
  if (!qv::can_allocate(n_rows, 2, sizeof(double))) return err(ErrKind::Memory, "out of memory");
  std::vector<double> a(n_rows, kNaN), b(n_rows, kNaN);
  // When there are no rows or no samples the scorer is skipped and every output stays NaN.
  if (n_rows > 0 && n > 0) {
    RowMajorInput<uint64_t> bc(bits);
    // bc and yc are read by the pool's workers, so both must live until run_in_global_pool
    // returns.
    run_in_global_pool([&] { score(yc.view, bc.view, n_rows, row_words, n, a, b); });
  }
  return ScorePair{OwnedArray<double>::vec(std::move(a)), OwnedArray<double>::vec(std::move(b))};
}

}  // namespace

Result<double> score_binary_ba(Arr<uint8_t, 1> y, Arr<uint64_t, 1> bits, std::optional<uint64_t> n_samples) {
  // The binary scorers pass true so that y is checked as 0/1 before scoring.
  return single_score("score_binary_ba", y, bits, n_samples, true, qv::score_binary_ba_packed);
}

Result<double> score_binary_mcc(Arr<uint8_t, 1> y, Arr<uint64_t, 1> bits, std::optional<uint64_t> n_samples) {
  return single_score("score_binary_mcc", y, bits, n_samples, true, qv::score_binary_mcc_packed);
}

Result<double> score_cont_mean_diff(Arr<double, 1> y, Arr<uint64_t, 1> bits, std::optional<uint64_t> n_samples) {
  return single_score("score_cont_mean_diff", y, bits, n_samples, false, qv::score_cont_mean_diff_packed);
}

Result<double> score_cont_corr(Arr<double, 1> y, Arr<uint64_t, 1> bits, std::optional<uint64_t> n_samples) {
  return single_score("score_cont_corr", y, bits, n_samples, false, qv::score_cont_corr_packed);
}

Result<ScorePair> score_binary_ba_mcc_batch(Arr<uint8_t, 1> y, Arr<uint64_t, 2> bits,
                                            std::optional<uint64_t> n_samples) {
  return batch_scores("score_binary_ba_mcc_batch", y, bits, n_samples, qv::score_binary_ba_mcc_batch_packed);
}

Result<ScorePair> score_cont_mean_diff_corr_batch(Arr<double, 1> y, Arr<uint64_t, 2> bits,
                                                  std::optional<uint64_t> n_samples) {
  return batch_scores("score_cont_mean_diff_corr_batch", y, bits, n_samples,
                      qv::score_cont_mean_diff_corr_batch_packed);
}

}  // namespace qv::py
