// Scores of 0/1 features packed one bit per sample against a response:
// balanced accuracy and MCC for a binary y, mean difference and Pearson r for
// a continuous y. Sample i is bit (i % 64) of word i / 64; a feature is read
// over n samples and every bit at or above n is ignored.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qv {

// (ones, TP) of a feature over n samples; bits and y_bits hold >= ceil(n/64) words.
std::pair<uint64_t, uint64_t> packed_feature_counts(std::span<const uint64_t> bits,
                                                    std::span<const uint64_t> y_bits, uint64_t n);

struct PackedBinaryY {
  std::vector<uint64_t> words;  // max(1, ceil(n/64)) words
  uint64_t positives = 0;       // P
};
// Bit i set when y[i] != 0, for i < min(n, y.size()).
PackedBinaryY pack_binary_y(std::span<const uint8_t> y, uint64_t n);

// Scores from the confusion counts; the subtractions stop at 0.
double balanced_accuracy_from_counts(uint64_t ones, uint64_t tp, uint64_t positives, uint64_t n);
double mcc_from_counts(uint64_t ones, uint64_t tp, uint64_t positives, uint64_t n);

// A continuous trait as every score of it takes it: y[0..n) less its mean
// (two passes) and divided by `scale`, an exact power of two near its spread
// (unit_scale_phenotype on an intercept), so that the scores' sums are sums
// of values near unit size about 0 whatever y's units and offset: y -> a y + b
// changes a correlation or a ranking by rounding only, and a score in y's
// units is its unit value times `scale` (exact). constant: what is left after
// the mean is rounding of y's values (at most kExactFitRounding of y'y, the
// exact-fit rule of every family); `unit` is then zeros and every score takes
// the value it has for a constant y. finite: false when y[0..n) holds NaN or
// an infinity; `unit` is then y as it is (scale 1), so that those values go
// through the sums. Requires y.size() >= n.
struct ContinuousTrait {
  std::vector<double> unit;  // n values
  double scale = 1.0;
  double sum = 0.0;     // sum of unit, in index order
  double sum_sq = 0.0;  // sum of unit^2, in index order
  bool constant = false;
  bool finite = true;
  // Population variance of `unit` (divisor n); 0 for a constant trait.
  double unit_variance() const;
};
ContinuousTrait continuous_trait(std::span<const double> y, uint64_t n);

// (mean_diff, r) of the feature against the trait over its n samples (n > 0):
// mean_diff in y's units, r clamped to [-1, 1] and 0 when the trait or the
// feature is constant (or the trait not finite).
std::pair<double, double> cont_mean_diff_and_corr(const ContinuousTrait& trait, std::span<const uint64_t> bits,
                                                  uint64_t n);

// NaN when n is 0, y.size() < n or 64 * bits.size() < n; never fail otherwise.
double score_binary_mcc_packed(std::span<const uint8_t> y, std::span<const uint64_t> bits, uint64_t n);
double score_binary_ba_packed(std::span<const uint8_t> y, std::span<const uint64_t> bits, uint64_t n);
double score_cont_corr_packed(std::span<const double> y, std::span<const uint64_t> bits, uint64_t n);
double score_cont_mean_diff_packed(std::span<const double> y, std::span<const uint64_t> bits, uint64_t n);

// Every row of a row-major word matrix (row r at words[r * row_words ..]); the
// two outputs hold n_rows values each. Every output is NaN when a length check
// fails. Rows run on the current pool when n_rows >= 64 and it has >= 2 threads.
void score_binary_ba_mcc_batch_packed(std::span<const uint8_t> y, std::span<const uint64_t> words,
                                      uint64_t n_rows, uint64_t row_words, uint64_t n,
                                      std::span<double> out_ba, std::span<double> out_mcc);
void score_cont_mean_diff_corr_batch_packed(std::span<const double> y, std::span<const uint64_t> words,
                                            uint64_t n_rows, uint64_t row_words, uint64_t n,
                                            std::span<double> out_md, std::span<double> out_corr);

// Checks of the Python functions, in their order; label fills the first "{}".
// An empty string means the check passed.
std::string check_score_lengths(const char* label, uint64_t y_len, uint64_t n, uint64_t bits_len);
std::string check_binary_y(const char* label, std::span<const uint8_t> y, uint64_t n);

}  // namespace qv
