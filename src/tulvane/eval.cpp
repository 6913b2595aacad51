/*
 * Scores one AND-rule over chosen rows of a bit file. It checks the response kind and y, loads
 * only the listed rows as 64-bit words, ANDs them into one sample mask, and scores that mask by
 * absolute correlation or MCC, with the covered count and one byte per sample.
 */
#include "tulvane/eval.h"

#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "math/bitwise.h"
#include "stats/score.h"
#include "tulvane/binfile.h"
#include "tulvane/response.h"

namespace qv {

Result<RuleEvaluation> eval_rule_bin(const std::string& bin_path, std::span<const double> y,
                                     std::span<const uint64_t> snp_indices, std::string_view response) {
  auto continuous = parse_response_kind(response);
  if (!continuous) return err(ErrKind::Value, continuous.error().msg);
  if (snp_indices.empty()) return RuleEvaluation{-std::numeric_limits<double>::infinity(), 0, {}};
  std::vector<uint8_t> flags;
  // All of y is checked, entries past n_samples included, before the file is opened, so a bad y is
  // reported ahead of any file error.
  if (*continuous) {
    for (size_t i = 0; i < y.size(); ++i)
      if (!std::isfinite(y[i]))
        return err(ErrKind::Value, fmt::format("continuous y contains non-finite value at index {}", i));
  } else {
    auto f = binary_y_to_flags(y);
    if (!f) return err(ErrKind::Value, f.error().msg);
    flags = std::move(*f);
  }
  auto m = tulvane::load_bin01_selected_rows_as_u64_words(bin_path, snp_indices);
  if (!m) {
    Error e = m.take_error();
    // Untyped loader errors become runtime errors; typed ones pass through.
    if (e.kind == ErrKind::Default) e.kind = ErrKind::Runtime;
    return e;
  }
  const uint64_t n = m->n_samples;
  if (y.size() < n)
    return err(ErrKind::Value,
               fmt::format("tulvane_eval_rule_bin: y length={} smaller than n_samples={}", y.size(), n));
  const uint64_t w = m->row_words;
  std::vector<uint64_t> mask(m->words.begin(), m->words.begin() + static_cast<ptrdiff_t>(w));
  for (uint64_t r = 1; r < m->n_rows; ++r)
    for (uint64_t k = 0; k < w; ++k) mask[k] &= m->words[r * w + k];
  // Rows were loaded with their padding cleared, so the AND keeps it clear.
  RuleEvaluation out;
  out.score = *continuous ? std::abs(score_cont_corr_packed(y, mask, n)) : score_binary_mcc_packed(flags, mask, n);
  out.covered = popcount(mask);
  out.mask.resize(n);
  // Sample i reads bit i % 64 of word i / 64: sample 70 is bit 6 of word 1.
  for (uint64_t i = 0; i < n; ++i) out.mask[i] = static_cast<uint8_t>((mask[i / 64] >> (i % 64)) & 1u);
  return out;
}

}  // namespace qv
