#include "io/gfcore.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv {

bool try_parse_site_position(std::string_view text, int32_t& out) {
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
    const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(text[i])) - unsigned{'0'};
    if (d > 9) return false;
    v = v * 10 + d;
  }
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
  const double missing_rate = 1.0 - static_cast<double>(called) / static_cast<double>(n);
  if (missing_rate > static_cast<double>(max_missing_rate)) return d;
  if (called == 0) {
    d.keep = !(maf_threshold > 0.0f);
    return d;
  }
  const double c = static_cast<double>(called);
  if (het_filter) {
    const double het_rate = static_cast<double>(het) / c;
    const double t = static_cast<double>(het_threshold);
    if (t > het_rate) return d;
    if (het_rate > 1.0 - t) return d;
  }
  double p = sum / (2.0 * c);
  d.sum = sum;
  if (p > 0.5) {
    d.flip = true;
    d.sum = 2.0 * c - sum;
    p = d.sum / (2.0 * c);
  }
  const double maf = std::isnan(p) ? 1.0 - p : std::min(p, 1.0 - p);
  d.keep = !(static_cast<double>(maf_threshold) > maf);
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
