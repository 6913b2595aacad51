/*
 * Maps method names to engines and sends each engine to the forest importances or to a
 * single-feature statistic. ml_feature_scores chains the whole request: response kind, method,
 * binarised x, copied y, validation, then scores. ml_select_topk ranks those scores and returns
 * the chosen indices with their values. Each step returns its error at once, so later steps never
 * see input that failed an earlier step.
 */
#include "ml/engine.h"

#include <string>

#include <fmt/format.h>

#include "ml/univariate.h"
#include "tulvane/response.h"

namespace qv {

Result<MlEngine> parse_ml_engine(std::string_view text) {
  const std::string t = ascii_lower(trim_ws(text));
  // Text that is empty or blank after trimming means Auto.
  if (t.empty() || t == "auto") return MlEngine::Auto;
  if (t == "et" || t == "extratrees" || t == "extra_trees") return MlEngine::Et;
  if (t == "rf" || t == "randomforest" || t == "random_forest") return MlEngine::Rf;
  if (t == "gbdt" || t == "gradientboosting" || t == "gradient_boosting") return MlEngine::Gbdt;
  if (t == "corr" || t == "pearson") return MlEngine::Corr;
  if (t == "mcc") return MlEngine::Mcc;
  if (t == "meandiff" || t == "mean_diff" || t == "mean-diff") return MlEngine::MeanDiff;
  if (t == "fisher" || t == "fisherscore" || t == "fisher_score") return MlEngine::Fisher;
  if (t == "lgbm" || t == "lightgbm") return MlEngine::Lightgbm;
  // The message echoes the text as passed, untrimmed and with its original case.
  return err(fmt::format(
      "unsupported ML engine: {}. supported: auto, et, rf, gbdt, corr, mcc, mean_diff, fisher, lightgbm", text));
}

Result<std::vector<double>> compute_feature_scores(const FeatureRows& rows, size_t n_features,
                                                   std::span<const double> y, size_t n_samples, ResponseKind kind,
                                                   MlEngine engine, const ForestParams& settings) {
  switch (engine) {
    case MlEngine::Auto:
    case MlEngine::Et:
    case MlEngine::Rf:
    // All four names reach the same fit_extra_trees_importance call. Only the response kind
    // changes how that forest measures impurity.
    case MlEngine::Gbdt: {
      // One importance vector per piece of trees and per tree being grown:
      // ask for a few per worker before the pool starts.
      if (!can_allocate(n_features, sizeof(double) * (4 * global_pool_size() + 4)))
        return err(ErrKind::Memory, fmt::format("cannot allocate the importances of {} features", n_features));
      return fit_extra_trees_importance(rows, n_features, y, n_samples, kind == ResponseKind::Continuous,
                                        settings);
    }
    case MlEngine::Corr:
      return univariate_corr(rows, y);
    case MlEngine::Mcc:
      return univariate_mcc(rows, y);
    case MlEngine::MeanDiff:
      return univariate_mean_diff(rows, y);
    case MlEngine::Fisher:
      // Fisher alone takes the response kind, while the other statistics get only the rows and y.
      return univariate_fisher(rows, y, kind);
    case MlEngine::Lightgbm:
      // Lightgbm leaves the switch and returns the error below.
      break;
  }
  return err(
      "lightgbm engine is not yet implemented in Native. please use: et/rf/gbdt/corr/mcc/mean_diff/fisher");
}

Result<std::vector<double>> ml_feature_scores(const MlScoreRequest& req) {
  // The response kind is parsed first, so a bad response is reported even when the method is also
  // bad.
  auto continuous = parse_response_kind(req.response);
  if (!continuous) return continuous.take_error();
  const ResponseKind kind = response_kind_from_continuous(*continuous);
  auto engine = parse_ml_engine(req.method);
  if (!engine) return engine.take_error();
  auto features = binarize_feature_matrix(req.x);
  if (!features) return features.take_error();
  auto y = collect_response_values(req.y);
  if (!y) return y.take_error();
  // y->size() is passed as both the length and the span's size, so the length check compares y
  // only with n_samples.
  auto shape = validate_feature_inputs(features->rows, features->n_features, *y, y->size(), kind);
  if (!shape) return shape.take_error();
  return compute_feature_scores(features->rows, shape->n_features, *y, shape->n_samples, kind, *engine,
                                req.forest);
}

Result<std::pair<std::vector<size_t>, std::vector<double>>> ml_select_topk(const MlScoreRequest& req,
                                                                          size_t topk) {
  auto scores = ml_feature_scores(req);
  if (!scores) return scores.take_error();
  std::vector<size_t> idx = select_topk_indices(*scores, topk);
  std::vector<double> picked;
  picked.reserve(idx.size());
  // picked[i] is the score of idx[i], in the same highest-first order.
  for (size_t i : idx) picked.push_back((*scores)[i]);
  return std::make_pair(std::move(idx), std::move(picked));
}

}  // namespace qv
