// Dense 0/1 feature scores: the method names, the dispatch to the forest or
// a single-feature statistic, and the whole scoring road of the Python
// functions (response, method, x, y, checks, forest settings, scores).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ml/common.h"
#include "ml/extra_trees.h"

namespace qv {

enum class MlEngine : uint8_t { Auto, Et, Rf, Gbdt, Corr, Mcc, MeanDiff, Fisher, Lightgbm };

// Trimmed (Unicode white space) and ASCII lower-cased; an empty text is Auto.
// Error: "unsupported ML engine: {}. supported: ..." with the text as passed.
Result<MlEngine> parse_ml_engine(std::string_view text);

// Auto, Et, Rf and Gbdt: the forest; Corr, Mcc, MeanDiff, Fisher: the
// single-feature statistics; Lightgbm: the not-implemented message. The rows
// and y must have passed validate_feature_inputs.
Result<std::vector<double>> compute_feature_scores(const FeatureRows& rows, size_t n_features,
                                                   std::span<const double> y, size_t n_samples, ResponseKind kind,
                                                   MlEngine engine, const ForestParams& settings);

// The arguments of the two Python functions, converted.
struct MlScoreRequest {
  Int8MatrixView x;
  F64VectorView y;
  std::string_view response;
  std::string_view method;
  ForestParams forest;  // as passed; normalised where used
};

// Response kind, method, x, y, the checks, then the scores in row order.
Result<std::vector<double>> ml_feature_scores(const MlScoreRequest& req);
// ml_feature_scores, then the best topk indices with their scores.
Result<std::pair<std::vector<size_t>, std::vector<double>>> ml_select_topk(const MlScoreRequest& req, size_t topk);

}  // namespace qv
