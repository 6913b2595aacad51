/*
 * Parses site positions and makes the per-site QC decision. site_qc_decide works from counts alone
 * and runs its tests in a fixed order: missing rate, heterozygosity band, allele turn, then MAF.
 * qc_filter_site_row counts a float row, asks site_qc_decide for the verdict, then turns and
 * mean-fills the row in place.
 */
#include "io/gfcore.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv {

bool try_parse_site_position(std::string_view text, int32_t& out) {
  // Any refused text leaves out at 0, which is the value parse_site_position returns.
  out = 0;
  size_t i = 0;
  const bool neg = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) i = 1;
  if (i == text.size()) return false;
  // Ten digits hold the whole range without overflow of the 64-bit sum;
  // leading zeros beyond them change nothing.
  while (text.size() - i > 10 && text[i] == '0') ++i;
  if (text.size() - i > 10) return false;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    // Characters below '0' wrap to large unsigned values, so the single d > 9 test refuses every
    // non-digit.
    const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(text[i])) - unsigned{'0'};
    if (d > 9) return false;
    v = v * 10 + d;
  }
  // The negative side allows one more, so "-2147483648" parses but "2147483648" is refused.
  if (v > (neg ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1)) return false;
  out = static_cast<int32_t>(neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v));
  return true;
}

int32_t parse_site_position(std::string_view text) {
  int32_t v;
  return try_parse_site_position(text, v) ? v : 0;
}

SiteQcDecision site_qc_decide(uint64_t n, uint64_t called, double sum, uint64_t het, bool het_filter,
                              float maf_threshold, float max_missing_rate, float het_threshold) {
  SiteQcDecision d;
  const double nd = static_cast<double>(n);
  // Needs n > 0 (n == 0 makes a NaN rate that compares false). Example: 1 missing of 20 is 0.05,
  // kept at threshold 0.05.
  if (qc_rate_above(static_cast<double>(n - called) / nd, max_missing_rate)) {
    d.drop = SiteQcDrop::Missing;
    return d;
  }
  // This early return also avoids dividing by zero below.
  if (called == 0) {
    d.keep = !(maf_threshold > 0.0f);
    if (!d.keep) d.drop = SiteQcDrop::Maf;
    return d;
  }
  const double c = static_cast<double>(called);
  // Both ends of the band from counts: a het rate above 1 - t is a homozygous
  // rate below t.
  if (het_filter && (qc_rate_below(static_cast<double>(het) / c, het_threshold) ||
                     qc_rate_below(static_cast<double>(called - std::min(het, called)) / c, het_threshold))) {
    d.drop = SiteQcDrop::Het;
    return d;
  }
  // Example: called 10, sum 14 gives p = 0.7, so the row turns, sum becomes 6 and the MAF is 0.3.
  d.flip = sum / (2.0 * c) > 0.5;
  d.sum = d.flip ? 2.0 * c - sum : sum;
  // The minor-allele frequency: the frequency after the turn (NaN keeps).
  d.keep = !qc_rate_below(d.sum / (2.0 * c), maf_threshold);
  if (!d.keep) d.drop = SiteQcDrop::Maf;
  return d;
}

bool qc_filter_site_row(std::span<float> values, std::string& ref_allele, std::string& alt_allele,
                        bool fill_missing, bool het_filter, float maf_threshold,
                        float max_missing_rate, float het_threshold) {
  const size_t n = values.size();
  if (n == 0) return false;

  uint64_t called = 0, het = 0;
  double sum = 0.0;
  for (const float x : values) {
    if (!(x >= 0.0f)) continue;  // negative or NaN: missing
    ++called;
    sum += static_cast<double>(x);
    if (het_filter && std::fabs(x - 1.0f) < 1e-6f) ++het;
  }
  const SiteQcDecision d =
      site_qc_decide(n, called, sum, het, het_filter, maf_threshold, max_missing_rate, het_threshold);
  // The turn is applied even when the MAF test rejected the row.
  if (d.flip) {
    for (float& x : values)
      if (x >= 0.0f) x = 2.0f - x;
    std::swap(ref_allele, alt_allele);
  }
  if (!d.keep || !fill_missing) return d.keep;
  if (called == 0) {
    std::fill(values.begin(), values.end(), 0.0f);
    return true;
  }
  const float mean = static_cast<float>(d.sum / static_cast<double>(called));
  for (float& x : values)
    if (x < 0.0f) x = mean;
  return true;
}

}  // namespace qv
