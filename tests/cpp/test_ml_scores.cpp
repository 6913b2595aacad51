// Pieces of the dense 0/1 feature scores that Python cannot reach directly:
// the ranking of non-finite scores, the tree sum, the row-length check, the
// candidate count rule and the Unicode trimming of method names.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "math/random.h"
#include "ml/common.h"
#include "ml/engine.h"
#include "ml/extra_trees.h"

namespace {

// Quiet NaN and infinity feed the non-finite cases of the ranking and candidate-count tests below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Scores rank highest first, every NaN or infinite score after all finite ones, and equal scores
// keep ascending index order. In {0.3, NaN, 0.9, 0.3}, index 2 leads, then 0 and 3. NaN's index 1
// appears only when k exceeds the three finite entries, and a k past the length returns every
// index.
TEST(MlTopK, NonFiniteScoresRankLastAndTiesKeepIndexOrder) {
  const std::vector<double> s{0.3, kNaN, 0.9, 0.3};
  EXPECT_EQ(qv::select_topk_indices(s, 3), (std::vector<size_t>{2, 0, 3}));
  EXPECT_EQ(qv::select_topk_indices(s, 10), (std::vector<size_t>{2, 0, 3, 1}));
  EXPECT_TRUE(qv::select_topk_indices(s, 0).empty());
  EXPECT_TRUE(qv::select_topk_indices({}, 4).empty());
  // Even +infinity ranks after a finite 1.0.
  EXPECT_EQ(qv::select_topk_indices(std::vector<double>{kInf, 1.0}, 2), (std::vector<size_t>{1, 0}));
  // Only -1.0 is finite; the three non-finite scores then follow in index order whatever their
  // sign.
  EXPECT_EQ(qv::select_topk_indices(std::vector<double>{-kInf, kNaN, kInf, -1.0}, 4),
            (std::vector<size_t>{3, 0, 1, 2}));
}

TEST(MlTreeSum, EveryTreeOnceWhateverTheSplit) {
  // Tree t puts t + 1 into entry t % 3: the total is exact in any grouping.
  for (size_t n_trees : {size_t{0}, size_t{1}, size_t{7}, size_t{200}, size_t{1000}}) {
    // Atomic so the count stays exact should the sum call the callback from several threads.
    std::atomic<size_t> calls{0};
    auto sum = qv::sum_tree_importances(n_trees, 3, [&](size_t t) {
      ++calls;
      std::vector<double> v(3, 0.0);
      v[t % 3] = static_cast<double>(t + 1);
      return v;
    });
    std::vector<double> want(3, 0.0);
    // For 7 trees the entries are 1+4+7 = 12, 2+5 = 7 and 3+6 = 9; small integer sums are exact in
    // double, so exact equality holds in any summation order.
    for (size_t t = 0; t < n_trees; ++t) want[t % 3] += static_cast<double>(t + 1);
    EXPECT_EQ(sum, want) << n_trees;
    EXPECT_EQ(calls.load(), n_trees);
  }
  // With zero entries per tree the result is empty, even though five trees are asked for.
  EXPECT_TRUE(qv::sum_tree_importances(5, 0, [](size_t) { return std::vector<double>{}; }).empty());
}

TEST(MlInputs, RowLengthAndOrderOfChecks) {
  using qv::ResponseKind;
  const std::vector<double> y{0, 1, 1};
  qv::FeatureRows rows{{0, 1, 1}, {1, 0}, {1, 1, 1}};
  // Row 1 has two values against three samples; the message names the row and both lengths.
  auto r = qv::validate_feature_inputs(rows, 3, y, 3, ResponseKind::Binary);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, "x row 1 length (2) != n_samples (3)");
  // An empty row list is refused before any sample-count check.
  EXPECT_EQ(qv::validate_feature_inputs({}, 0, y, 3, ResponseKind::Binary).error().msg,
            "x must contain at least one SNP row");
  EXPECT_EQ(qv::validate_feature_inputs({{}}, 1, y, 3, ResponseKind::Binary).error().msg,
            "x must contain at least one sample");
  rows[1] = {1, 0, 0};
  // Once every row has the right length, -0.0 passes as a binary label.
  auto ok = qv::validate_feature_inputs(rows, 3, std::vector<double>{-0.0, 1, 1}, 3, ResponseKind::Binary);
  ASSERT_TRUE(ok.ok());
  // n_features counts the rows and n_samples their length.
  EXPECT_EQ(ok->n_features, 3u);
  EXPECT_EQ(ok->n_samples, 3u);
}

TEST(MlForest, CandidateCountRule) {
  struct Case { double c; size_t n_features, want; };
  // Fractions below 1 take that share of the features with a floor of one: 0.5 of 10 gives 5, and
  // 0.01 or 0.05 give 1. 0, NaN, negatives and infinity fall back to the rounded square root: 3
  // for 10 features, 71 for 5000 from 70.7. From 1 up, 1.0 gives 1 and both 2.5 and 2.6 give 3,
  // capped at n_features (50 of 10 gives 10).
  const Case cases[] = {{0.5, 10, 5},  {0.0, 10, 3},  {1.0, 10, 1},  {2.6, 10, 3},   {50, 10, 10},
                        {kNaN, 10, 3}, {-2, 10, 3},   {kInf, 10, 3}, {0.01, 10, 1},  {0.05, 10, 1},
                        {2.5, 10, 3},  {0.0, 1, 1},   {7, 1, 1},     {0.0, 5000, 71}, {1e300, 4, 4}};
  for (const auto& c : cases) EXPECT_EQ(qv::forest_mtry(c.c, c.n_features), c.want) << c.c << " " << c.n_features;
}

TEST(MlForest, ParamsNormalisation) {
  qv::ForestParams p;
  p.n_estimators = 0;
  p.max_depth = 0;
  p.min_samples_leaf = 0;
  // Zero counts are raised to 1, and min_samples_split comes out as twice min_samples_leaf here (1
  // gives 2, 7 gives 14), saturating at the largest uint64 instead of wrapping.
  auto n = p.normalized();
  EXPECT_EQ(n.n_estimators, 1u);
  EXPECT_EQ(n.max_depth, 1u);
  EXPECT_EQ(n.min_samples_leaf, 1u);
  EXPECT_EQ(n.min_samples_split, 2u);
  p.min_samples_leaf = 7;
  EXPECT_EQ(p.normalized().min_samples_split, 14u);
  p.min_samples_leaf = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(p.normalized().min_samples_split, std::numeric_limits<uint64_t>::max());
}

TEST(MlForest, NoFeatureOrNoSample) {
  qv::ForestParams p;
  EXPECT_TRUE(qv::fit_extra_trees_importance({}, 0, {}, 0, true, p).empty());
  qv::FeatureRows rows{{}, {}};
  // Two features with no samples give one zero importance per feature rather than an empty result.
  EXPECT_EQ(qv::fit_extra_trees_importance(rows, 2, {}, 0, true, p), (std::vector<double>{0.0, 0.0}));
}

TEST(MlEngineNames, UnicodeBlanksAreTrimmedAndTheMessageKeepsTheText) {
  // A no-break space and an em space are trimmed like ASCII blanks; "Pearson" maps to the
  // correlation engine, and "MEAN-DIFF" matches mean_diff despite its case and hyphen.
  auto r = qv::parse_ml_engine("\u00a0Pearson\u2003");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, qv::MlEngine::Corr);
  EXPECT_EQ(qv::parse_ml_engine("MEAN-DIFF").value(), qv::MlEngine::MeanDiff);
  auto bad = qv::parse_ml_engine(" xgb\t");
  ASSERT_FALSE(bad.ok());
  // The message quotes the untrimmed input, leading blank and tab included.
  EXPECT_EQ(bad.error().msg,
            "unsupported ML engine:  xgb\t. supported: auto, et, rf, gbdt, corr, mcc, mean_diff, fisher, lightgbm");
}

TEST(MlRandom, BoundedDrawsStayInRangeAndCoverIt) {
  auto rng = qv::ChaChaRng::from_u64_seed(3, 12);
  std::vector<int> seen(7, 0);
  for (int i = 0; i < 7000; ++i) {
    const uint64_t v = qv::uniform_below(rng, 7);
    ASSERT_LT(v, 7u);
    ++seen[v];
  }
  // About 1000 hits per value are expected from 7000 draws, so 800 only catches a value that is
  // badly under-drawn.
  for (int c : seen) EXPECT_GT(c, 800);
  EXPECT_EQ(qv::uniform_below(rng, 1), 0u);
  // Just above 2^63, nearly half of all raw 64-bit words are at or above the bound, yet every draw
  // must still land below it.
  const uint64_t big = (uint64_t{1} << 63) + 5;
  for (int i = 0; i < 100; ++i) ASSERT_LT(qv::uniform_below(rng, big), big);
}

}  // namespace
