/*
 * Turns bit-packed 0/1 features into scores against a response. For a binary y, a feature's
 * set-bit count and its overlap with the packed y give the confusion counts, and balanced accuracy
 * and MCC follow from those counts. For a continuous y, continuous_trait rescales y once, and
 * cont_mean_diff_and_corr sums the rescaled values under the set bits. The single-feature scorers
 * rebuild the packed y or the trait on each call. The batch scorers build it once and share it
 * read-only across every row, running the rows in order or on the current pool.
 */
#include "stats/score.h"

#include "stats/parallel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "math/bitwise.h"
#include "math/linalg.h"
#include "stats/common.h"

namespace qv {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

uint64_t low_bits_mask(uint64_t n_bits) {  // requires 0 < n_bits < 64
  return (uint64_t{1} << n_bits) - 1;
}

// Subtraction that stops at 0, so inconsistent counts (tp above ones or above positives) give 0
// instead of wrapping to a huge unsigned value.
uint64_t sub0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Ceiling of n / 64, the words needed for n bits: 65 bits need 2 words, 64 bits need 1, and 0 bits
// need 0.
uint64_t words_for(uint64_t n) { return n / 64 + (n % 64 != 0 ? 1 : 0); }

// Rows in parallel only when the pool can help and there is enough of them.
template <class F>
void for_each_row(uint64_t n_rows, F&& f) {
  // Each row writes only its own output slots, so rows need no locking. Below 64 rows, or with one
  // pool thread, the rows run in order on the caller's thread.
  if (n_rows >= 64 && current_pool_threads() >= 2) {
    pool_for(uint64_t{0}, n_rows, [&](uint64_t r) { f(r); });
  } else {
    for (uint64_t r = 0; r < n_rows; ++r) f(r);
  }
}

}  // namespace

std::pair<uint64_t, uint64_t> packed_feature_counts(std::span<const uint64_t> bits,
                                                    std::span<const uint64_t> y_bits, uint64_t n) {
  // Whole words go through the bulk popcount helpers, and only a trailing partial word is masked,
  // so bits at or above n never count. With n=100 there is one full word, then the second word
  // masked to its low 36 bits.
  const uint64_t full = n / 64;
  uint64_t ones = 0, tp = 0;
  if (full > 0) {
    ones = popcount(bits.first(full));
    tp = and_popcount(bits.first(full), y_bits.first(full));
  }
  if (n % 64 != 0) {
    const uint64_t m = low_bits_mask(n % 64);
    const uint64_t b = bits[full] & m;
    ones += static_cast<uint64_t>(std::popcount(b));
    tp += static_cast<uint64_t>(std::popcount(b & y_bits[full] & m));
  }
  return {ones, tp};
}

PackedBinaryY pack_binary_y(std::span<const uint8_t> y, uint64_t n) {
  PackedBinaryY out;
  // At least one word, so the vector is nonempty even when n is 0.
  out.words.assign(std::max<uint64_t>(1, words_for(n)), 0);
  // Entries past y's size stay 0, and any nonzero byte counts as a positive, so values above 1 are
  // only rejected by check_binary_y.
  const uint64_t m = std::min<uint64_t>(n, y.size());
  for (uint64_t i = 0; i < m; ++i) {
    if (y[i] != 0) {
      out.words[i / 64] |= uint64_t{1} << (i % 64);
      ++out.positives;
    }
  }
  return out;
}

double balanced_accuracy_from_counts(uint64_t ones, uint64_t tp, uint64_t positives, uint64_t n) {
  // Derives the confusion counts: fp = ones - tp, fn = P - tp, tn = n - tp - fp - fn. For example,
  // n=10, ones=4, tp=3 and P=5 give fp=1, fn=2 and tn=4, so sens=3/5, spec=4/5 and BA=0.7.
  const uint64_t fp = sub0(ones, tp), fn = sub0(positives, tp);
  const uint64_t tn = sub0(sub0(sub0(n, tp), fp), fn);
  const uint64_t pos = tp + fn, neg = tn + fp;
  const double sens = pos > 0 ? static_cast<double>(tp) / static_cast<double>(pos) : 0.0;
  const double spec = neg > 0 ? static_cast<double>(tn) / static_cast<double>(neg) : 0.0;
  // With only one class present, the score falls back to the one rate that is defined. With
  // neither class it is NaN.
  if (pos > 0 && neg > 0) return (sens + spec) * 0.5;
  if (pos > 0) return sens;
  if (neg > 0) return spec;
  return kNaN;
}

double mcc_from_counts(uint64_t ones, uint64_t tp, uint64_t positives, uint64_t n) {
  const uint64_t fp = sub0(ones, tp), fn = sub0(positives, tp);
  const uint64_t tn = sub0(sub0(sub0(n, tp), fp), fn);
  const double dtp = static_cast<double>(tp), dfp = static_cast<double>(fp);
  const double dfn = static_cast<double>(fn), dtn = static_cast<double>(tn);
  // The product of the four margins is formed in double. An empty margin makes d 0, and the
  // negated test also sends a NaN d to the MCC value 0.
  const double d = (dtp + dfp) * (dtp + dfn) * (dtn + dfp) * (dtn + dfn);
  if (!(d > 0.0)) return 0.0;
  return (dtp * dtn - dfp * dfn) / std::sqrt(d);
}

double ContinuousTrait::unit_variance() const {
  if (unit.empty()) return 0.0;
  // Computes E[u^2] - E[u]^2 with divisor n, and the clamp absorbs a slightly negative result from
  // cancellation.
  const double dn = static_cast<double>(unit.size()), m = sum / dn;
  return std::max(sum_sq / dn - m * m, 0.0);  // sum is rounding about 0
}

ContinuousTrait continuous_trait(std::span<const double> y, uint64_t n) {
  ContinuousTrait t;
  // y.first(n) requires y.size() >= n, which the public scorers test before calling.
  const std::span<const double> v = y.first(n);
  if (n == 0) {
    t.constant = true;
    return t;
  }
  const std::vector<double> ones(n, 1.0);
  // With a column of ones as the design, unit_scale_phenotype removes y's mean and picks the
  // power-of-two scale. Its exact-fit flag then marks the trait as constant.
  UnitScaledPhenotype p = unit_scale_phenotype(unit_scale_design(ones, n, 1, static_cast<double>(n)), v);
  if (!p.finite) {
    // Non-finite input keeps the raw values with scale 1, so a NaN or an infinity reaches sum and
    // sum_sq and from there every score.
    t.unit.assign(v.begin(), v.end());
    t.finite = false;
  } else {
    t.unit = std::move(p.y);
    t.scale = p.scale;
    t.constant = p.exact_fit;
  }
  for (const double u : t.unit) {
    t.sum += u;
    t.sum_sq += u * u;
  }
  return t;
}

std::pair<double, double> cont_mean_diff_and_corr(const ContinuousTrait& trait, std::span<const uint64_t> bits,
                                                  uint64_t n) {
  const std::span<const double> y = trait.unit;
  const uint64_t used = words_for(n);
  uint64_t n_set = 0;
  double s1 = 0.0;
  for (uint64_t w = 0; w < used; ++w) {
    uint64_t word = bits[w];
    // Only the last used word is masked, so bits at or above n are never read as samples.
    if (w + 1 == used && n % 64 != 0) word &= low_bits_mask(n % 64);
    n_set += static_cast<uint64_t>(std::popcount(word));
    // Visits only the set bits: countr_zero gives the sample's offset in the word, and word &=
    // word - 1 clears that bit.
    while (word != 0) {
      s1 += y[w * 64 + static_cast<uint64_t>(std::countr_zero(word))];
      word &= word - 1;
    }
  }
  const double dn = static_cast<double>(n), dset = static_cast<double>(n_set);
  const double md =
      (n_set > 0 && n_set < n) ? (s1 / dset - (trait.sum - s1) / (dn - dset)) * trait.scale : kNaN;
  // vy and vx are n^2 times the population variances of y and of the 0/1 feature, so the ratio
  // below is Pearson's r without dividing by n. For n=4 with 2 set bits, vx = 8 - 4 = 4.
  const double vy = dn * trait.sum_sq - trait.sum * trait.sum;
  const double vx = dn * dset - dset * dset;
  double r = 0.0;
  // A constant trait or feature leaves vy or vx at 0, and a non-finite y leaves them NaN; in
  // either case r stays 0.
  if (vy > 0.0 && vx > 0.0) {
    r = (dn * s1 - trait.sum * dset) / (std::sqrt(vx) * std::sqrt(vy));
    if (r < -1.0) r = -1.0;  // comparisons keep a NaN as it is
    if (r > 1.0) r = 1.0;
  }
  return {md, r};
}

namespace {
bool lengths_ok(uint64_t y_len, uint64_t bits_len, uint64_t n) {
  // n must be nonzero, y must cover n entries, and bits must hold ceil(n/64) words.
  return n != 0 && y_len >= n && bits_len >= words_for(n);
}
}  // namespace

double score_binary_mcc_packed(std::span<const uint8_t> y, std::span<const uint64_t> bits, uint64_t n) {
  if (!lengths_ok(y.size(), bits.size(), n)) return kNaN;
  const PackedBinaryY py = pack_binary_y(y, n);
  const auto [ones, tp] = packed_feature_counts(bits, py.words, n);
  return mcc_from_counts(ones, tp, py.positives, n);
}

double score_binary_ba_packed(std::span<const uint8_t> y, std::span<const uint64_t> bits, uint64_t n) {
  if (!lengths_ok(y.size(), bits.size(), n)) return kNaN;
  const PackedBinaryY py = pack_binary_y(y, n);
  const auto [ones, tp] = packed_feature_counts(bits, py.words, n);
  return balanced_accuracy_from_counts(ones, tp, py.positives, n);
}

double score_cont_corr_packed(std::span<const double> y, std::span<const uint64_t> bits, uint64_t n) {
  if (!lengths_ok(y.size(), bits.size(), n)) return kNaN;
  return cont_mean_diff_and_corr(continuous_trait(y, n), bits, n).second;
}

double score_cont_mean_diff_packed(std::span<const double> y, std::span<const uint64_t> bits, uint64_t n) {
  if (!lengths_ok(y.size(), bits.size(), n)) return kNaN;
  return cont_mean_diff_and_corr(continuous_trait(y, n), bits, n).first;
}

namespace {
bool batch_ok(uint64_t y_len, uint64_t words_len, uint64_t n_rows, uint64_t row_words, uint64_t n,
              size_t out_a, size_t out_b) {
  const uint64_t required = std::max<uint64_t>(1, words_for(n));
  uint64_t total = 0;
  // row_words may exceed the words a row uses. The product n_rows * row_words is overflow-checked,
  // so a wrapped product cannot pass the words-length test.
  return n != 0 && y_len >= n && row_words >= required && out_a >= n_rows && out_b >= n_rows &&
         !__builtin_mul_overflow(n_rows, row_words, &total) && words_len >= total;
}
}  // namespace

void score_binary_ba_mcc_batch_packed(std::span<const uint8_t> y, std::span<const uint64_t> words,
                                      uint64_t n_rows, uint64_t row_words, uint64_t n,
                                      std::span<double> out_ba, std::span<double> out_mcc) {
  if (!batch_ok(y.size(), words.size(), n_rows, row_words, n, out_ba.size(), out_mcc.size())) {
    // When a check fails, every slot of both outputs becomes NaN, including slots beyond n_rows.
    std::fill(out_ba.begin(), out_ba.end(), kNaN);
    std::fill(out_mcc.begin(), out_mcc.end(), kNaN);
    return;
  }
  const PackedBinaryY py = pack_binary_y(y, n);
  const uint64_t used = words_for(n);
  for_each_row(n_rows, [&](uint64_t r) {
    // Each row is viewed as only its first ceil(n/64) words, so padding words past them are never
    // read.
    const auto [ones, tp] = packed_feature_counts(words.subspan(r * row_words, used), py.words, n);
    out_ba[r] = balanced_accuracy_from_counts(ones, tp, py.positives, n);
    out_mcc[r] = mcc_from_counts(ones, tp, py.positives, n);
  });
}

void score_cont_mean_diff_corr_batch_packed(std::span<const double> y, std::span<const uint64_t> words,
                                            uint64_t n_rows, uint64_t row_words, uint64_t n,
                                            std::span<double> out_md, std::span<double> out_corr) {
  if (!batch_ok(y.size(), words.size(), n_rows, row_words, n, out_md.size(), out_corr.size())) {
    std::fill(out_md.begin(), out_md.end(), kNaN);
    std::fill(out_corr.begin(), out_corr.end(), kNaN);
    return;
  }
  // The trait is built once and read concurrently by every row.
  const ContinuousTrait trait = continuous_trait(y, n);
  const uint64_t used = words_for(n);
  for_each_row(n_rows, [&](uint64_t r) {
    const auto [md, corr] = cont_mean_diff_and_corr(trait, words.subspan(r * row_words, used), n);
    out_md[r] = md;
    out_corr[r] = corr;
  });
}

std::string check_score_lengths(const char* label, uint64_t y_len, uint64_t n, uint64_t bits_len) {
  if (y_len < n) return fmt::format("{}: n_samples={} exceeds y length={}", label, n, y_len);
  // 64 * bits_len, saturating: a capacity past 64 bits holds any n.
  const uint64_t capacity = bits_len > UINT64_MAX / 64 ? UINT64_MAX : 64 * bits_len;
  if (capacity < n)
    return fmt::format("{}: n_samples={} exceeds bit capacity={} ({} words)", label, n, capacity, bits_len);
  return {};
}

std::string check_binary_y(const char* label, std::span<const uint8_t> y, uint64_t n) {
  // Reports the first entry of y[0..n) above 1. This requires y.size() >= n, which
  // check_score_lengths tests.
  for (uint64_t i = 0; i < n; ++i) {
    if (y[i] > 1) return fmt::format("{}: y must be binary 0/1; found y[{}]={}", label, i, y[i]);
  }
  return {};
}

}  // namespace qv
