// Score of one given AND-rule of a "QVBIN001" file against a response, with
// the samples it covers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stats/common.h"

namespace qv {

struct RuleEvaluation {
  double score = 0.0;          // |r| (continuous) or MCC (binary, signed)
  uint64_t covered = 0;        // samples where every listed row is 1
  std::vector<uint8_t> mask;   // n_samples bytes, 0 or 1
};

// Rows in any order, repeats allowed. An empty rule is (-inf, 0, no bytes)
// without looking at y or the file. ValueError (ErrKind::Value): the response
// text, y's values, y shorter than the file's samples; RuntimeError: reading
// and checking the file, a row index at or past n_rows.
Result<RuleEvaluation> eval_rule_bin(const std::string& bin_path, std::span<const double> y,
                                     std::span<const uint64_t> snp_indices, std::string_view response);

}  // namespace qv
