// Python entry points of the dense 0/1 feature scores. They keep the
// interpreter lock for the whole call; the forest's trees run on the
// process-wide pool meanwhile.
#include "ml/engine.h"
#include "py/functions.h"

namespace qv::py {

namespace {

// Builds the engine request from views over the caller's arrays, carrying their data pointers,
// shapes and strides rather than copies, so the request must be used while `x` and `y` are alive;
// both callers pass it straight into the engine.
MlScoreRequest make_request(const Arr<int8_t, 2>& x, const Arr<double, 1>& y, const std::string& response,
                            const std::string& method, uint64_t n_estimators, uint64_t max_depth,
                            uint64_t min_samples_leaf, bool bootstrap, uint64_t seed, double feature_subsample) {
  MlScoreRequest req;
  // Passing both strides lets a non-contiguous or transposed array be described as it is laid out;
  // shape(0) is the row count and shape(1) the column count.
  req.x = Int8MatrixView{x.data(), x.shape(0), x.shape(1), x.stride(0), x.stride(1)};
  req.y = F64VectorView{y.data(), y.size(), y.stride(0)};
  req.response = response;
  req.method = method;
  req.forest.n_estimators = n_estimators;
  req.forest.max_depth = max_depth;
  req.forest.min_samples_leaf = min_samples_leaf;
  req.forest.bootstrap = bootstrap;
  req.forest.seed = seed;
  req.forest.feature_subsample = feature_subsample;
  return req;
}

}  // namespace

Result<std::vector<double>> tulvane_ml_feature_scores(Arr<int8_t, 2> x, Arr<double, 1> y, std::string response,
                                                      std::string method, uint64_t n_estimators, uint64_t max_depth,
                                                      uint64_t min_samples_leaf, bool bootstrap, uint64_t seed,
                                                      double feature_subsample) {
  // Scores come back as they are; engine errors pass through unchanged.
  return ml_feature_scores(make_request(x, y, response, method, n_estimators, max_depth, min_samples_leaf,
                                        bootstrap, seed, feature_subsample));
}

Result<MlTopK> tulvane_ml_select_topk(Arr<int8_t, 2> x, Arr<double, 1> y, uint64_t topk, std::string response,
                                      std::string method, uint64_t n_estimators, uint64_t max_depth,
                                      uint64_t min_samples_leaf, bool bootstrap, uint64_t seed,
                                      double feature_subsample) {
  // `topk` is passed next to the request rather than inside it, so both entry points build the
  // same request.
  auto r = ml_select_topk(make_request(x, y, response, method, n_estimators, max_depth, min_samples_leaf,
                                       bootstrap, seed, feature_subsample),
                          topk);
  if (!r) return r.take_error();
  // The selected indices are converted element by element into a uint64_t vector; the second part
  // of the pair is moved into the result without conversion.
  std::vector<uint64_t> idx(r->first.begin(), r->first.end());
  return MlTopK{std::move(idx), std::move(r->second)};
}

}  // namespace qv::py
