#include "io/rowprep.h"

#include <cmath>
#include <immintrin.h>

namespace qv {

std::pair<std::string, std::string> genetic_model_labels(GeneticModel model, const std::string& a0,
                                                         const std::string& a1) {
  switch (model) {
    case GeneticModel::Add: return {a0, a1};
    case GeneticModel::Dom: return {a0 + a0, a0 + a1 + "/" + a1 + a1};
    case GeneticModel::Rec: return {a0 + a1 + "/" + a0 + a0, a1 + a1};
    case GeneticModel::Het: return {a0 + a0 + "/" + a1 + a1, a0 + a1};
  }
  return {a0, a1};
}

std::optional<GeneticModel> parse_genetic_model(std::string_view text) {
  const std::string s = ascii_lower(trim_ws(text));
  if (s == "add") return GeneticModel::Add;
  if (s == "dom") return GeneticModel::Dom;
  if (s == "rec") return GeneticModel::Rec;
  if (s == "het") return GeneticModel::Het;
  return std::nullopt;
}

Result<bool> het_filter_of_model(const std::optional<std::string>& model) {
  if (!model) return false;
  const std::string m = ascii_lower(*model);
  if (m != "add" && m != "dom" && m != "rec" && m != "het")
    return err(ErrKind::Value, "model must be one of: add, dom, rec, het");
  return m != "add";
}

float genetic_model_code(GeneticModel model, float v) {
  constexpr float kTol = 1e-6f;
  if (std::isnan(v)) return 0.0f;
  const bool is1 = std::fabs(v - 1.0f) <= kTol;
  const bool is2 = std::fabs(v - 2.0f) <= kTol;
  switch (model) {
    case GeneticModel::Add: return v;
    case GeneticModel::Dom: return (is1 || is2) ? 1.0f : 0.0f;
    case GeneticModel::Rec: return is2 ? 1.0f : 0.0f;
    case GeneticModel::Het: return is1 ? 1.0f : 0.0f;
  }
  return v;
}

char snp_base(std::string_view allele) {
  const auto t = trim_ws(allele);
  if (t.size() != 1) return 0;
  const char c = static_cast<char>(t[0] >= 'a' && t[0] <= 'z' ? t[0] - 'a' + 'A' : t[0]);
  return (c == 'A' || c == 'C' || c == 'G' || c == 'T') ? c : 0;
}

namespace {
// Sum of the coded values widened to float64, as if added one after the
// other in sample order. When every nonzero value is at least 2^-8 in
// magnitude (a multiple of 2^-31 as float32) and n < 2^21, every partial sum
// is exact in float64, so any order gives the same bits and four
// accumulators may run side by side; otherwise the values are added in order.
// (SSE2 is part of every x86-64 CPU.)
double coded_sum(const float* v, size_t n) {
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 floor = _mm_set1_ps(0x1p-8f), zero = _mm_setzero_ps();
  __m128 bad = _mm_setzero_ps();
  __m128d acc0 = _mm_setzero_pd(), acc1 = _mm_setzero_pd();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 x = _mm_loadu_ps(v + i);
    const __m128 a = _mm_and_ps(x, abs_mask);
    bad = _mm_or_ps(bad, _mm_and_ps(_mm_cmpneq_ps(a, zero), _mm_cmplt_ps(a, floor)));
    acc0 = _mm_add_pd(acc0, _mm_cvtps_pd(x));
    acc1 = _mm_add_pd(acc1, _mm_cvtps_pd(_mm_movehl_ps(x, x)));
  }
  bool exact = n < (size_t{1} << 21) && _mm_movemask_ps(bad) == 0;
  for (size_t k = i; k < n && exact; ++k) exact = v[k] == 0.0f || std::fabs(v[k]) >= 0x1p-8f;
  double total = 0.0;
  if (exact) {
    double lanes[4];
    _mm_storeu_pd(lanes, acc0);
    _mm_storeu_pd(lanes + 2, acc1);
    total = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; i < n; ++i) total += static_cast<double>(v[i]);
  } else {
    for (size_t k = 0; k < n; ++k) total += static_cast<double>(v[k]);
  }
  return total;
}

// NaN -> 0 (the additive coding), four values at a time.
void zero_nans(float* v, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 x = _mm_loadu_ps(v + i);
    _mm_storeu_ps(v + i, _mm_and_ps(x, _mm_cmpord_ps(x, x)));
  }
  for (; i < n; ++i)
    if (std::isnan(v[i])) v[i] = 0.0f;
}

void subtract(float* v, size_t n, float mean) {
  const __m128 m = _mm_set1_ps(mean);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(v + i, _mm_sub_ps(_mm_loadu_ps(v + i), m));
  for (; i < n; ++i) v[i] -= mean;
}

// Additive values with missing ones left in place (negative or NaN): the mean
// of the called values, missing values centred to 0.
float centre_called_only(float* v, size_t n) {
  double sum = 0.0;
  uint64_t called = 0;
  for (size_t i = 0; i < n; ++i)
    if (v[i] >= 0.0f) {
      sum += static_cast<double>(v[i]);
      ++called;
    }
  const double mean = called ? sum / static_cast<double>(called) : 0.0;
  const float m = static_cast<float>(mean);
  for (size_t i = 0; i < n; ++i) v[i] = v[i] >= 0.0f ? v[i] - m : 0.0f;
  return static_cast<float>(mean * 0.5);
}
}  // namespace

std::optional<float> prepare_coded_row(std::span<float> values, SiteInfo& site, const RowPrepSettings& s) {
  if (!qc_filter_site_row(values, site, s.qc)) return std::nullopt;
  if (s.snps_only && !(is_snp_allele(site.ref_allele) && is_snp_allele(site.alt_allele))) return std::nullopt;
  float* v = values.data();
  const size_t n = values.size();
  // Coding, one loop per model (genetic_model_code, unrolled by model).
  constexpr float kTol = 1e-6f;
  switch (s.coding) {
    case GeneticModel::Add:
      if (!s.qc.fill_missing) return centre_called_only(v, n);
      zero_nans(v, n);
      break;
    case GeneticModel::Dom:
      for (size_t i = 0; i < n; ++i)
        v[i] = (std::fabs(v[i] - 1.0f) <= kTol || std::fabs(v[i] - 2.0f) <= kTol) ? 1.0f : 0.0f;
      break;
    case GeneticModel::Rec:
      for (size_t i = 0; i < n; ++i) v[i] = std::fabs(v[i] - 2.0f) <= kTol ? 1.0f : 0.0f;
      break;
    case GeneticModel::Het:
      for (size_t i = 0; i < n; ++i) v[i] = std::fabs(v[i] - 1.0f) <= kTol ? 1.0f : 0.0f;
      break;
  }
  const double sum = coded_sum(v, n);
  const double nd = static_cast<double>(n);
  const float mean = static_cast<float>(sum / nd);
  subtract(v, n, mean);
  return static_cast<float>(s.coding == GeneticModel::Add ? sum / nd * 0.5 : sum / nd);
}

}  // namespace qv
