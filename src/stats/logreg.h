// Exhaustive best conjunction of plain and negated 0/1 features: every
// conjunction of at most L literals X_j / !X_j is scored by fitting one mean
// (or probability) to the samples it selects and one to the others; the
// lowest negative log-likelihood or mean squared error wins, ties going to
// fewer literals, then to the one scored first. Scores tie within 1e-12 of
// the mean weight (log-likelihoods) or of the trait's variance (a continuous
// y's mean squared error; 1e-12 for a 0/1 y), so that neither y's units and
// offset nor the weights' scale change the conjunction found.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "stats/common.h"

namespace qv {

enum class ConjunctionResponse : uint8_t { Binary, Continuous };
enum class ConjunctionScore : uint8_t { LogLik, Mse };

struct ConjunctionLiteral {
  uint64_t index = 0;  // 0-based feature column
  bool negated = false;
};

struct ConjunctionFit {
  std::vector<ConjunctionLiteral> literals;  // increasing index order
  std::vector<uint8_t> mask;                 // n bytes, 1 where every literal holds
  double score = 0.0;
};

// Text already lower-cased by the caller; "invalid response: ..." /
// "invalid score: ..." otherwise.
Result<ConjunctionResponse> parse_conjunction_response(std::string_view lowered);
Result<ConjunctionScore> parse_conjunction_score(std::string_view lowered);

// x: n rows of p bytes (0/1), y: n values, weights: n non-negative finite
// values or none (all 1). max_literals 0 or above p means p. The score is in
// the caller's units; a continuous y whose mean squared error those units
// cannot hold (y near 2^+-512 and beyond) is refused. Every failure is a
// message (the call's RuntimeError). Runs 3^min(p, L) nodes: small p only.
Result<ConjunctionFit> fit_best_and_not(std::span<const std::vector<uint8_t>> x, std::span<const double> y,
                                        ConjunctionResponse response, ConjunctionScore score,
                                        uint64_t max_literals, bool allow_empty,
                                        std::optional<std::span<const double>> weights);

// "X1 & !X4"; the empty conjunction is "1".
std::string conjunction_expression(std::span<const ConjunctionLiteral> literals);

}  // namespace qv
