#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "stats/genetic_model.h"
#include "stats/lmm_packed.h"
#include "stats/lmm_scan.h"

namespace {

using qv::GeneticModel;

TEST(LmmBrent, SearchRules) {
  // An exact quadratic: the first accepted parabolic step lands on the vertex.
  int evals = 0;
  auto quad = [&](double x) { ++evals; return 3.0 * (x - 1.234) * (x - 1.234) + 0.5; };
  auto r = qv::brent_minimize(quad, -5.0, 5.0, 1e-8, 100);
  EXPECT_NEAR(r.x, 1.234, 1e-9);
  EXPECT_DOUBLE_EQ(r.fx, quad(r.x));
  // max_iter 0: the midpoint (or the start point), one evaluation.
  evals = 0;
  r = qv::brent_minimize(quad, 4.0, -2.0, 1e-2, 0);
  EXPECT_EQ(r.x, 1.0);
  EXPECT_EQ(evals, 1);
  r = qv::brent_minimize(quad, -2.0, 4.0, 1e-2, 0, 3.5);
  EXPECT_EQ(r.x, 3.5);
  // At most 1 + max_iter evaluations, the best point evaluated returned.
  evals = 0;
  auto bumpy = [&](double x) { ++evals; return std::sin(3 * x) + 0.1 * x * x; };
  r = qv::brent_minimize(bumpy, -3.0, 3.0, 1e-12, 7);
  EXPECT_LE(evals, 8);
  // A NaN tolerance counts as 1e-12: converges like a tiny tolerance.
  auto a = qv::brent_minimize(quad, -5.0, 5.0, std::nan(""), 200);
  auto b = qv::brent_minimize(quad, -5.0, 5.0, 1e-12, 200);
  EXPECT_EQ(a.x, b.x);
}

TEST(LmmPValues, WaldAndLrtRules) {
  EXPECT_EQ(qv::lmm_wald_pvalue(1.0, 0.0), 1.0);
  EXPECT_EQ(qv::lmm_wald_pvalue(std::nan(""), 1.0), 1.0);
  EXPECT_EQ(qv::lmm_wald_pvalue(1e300, 1e-300), 2.2250738585072014e-308);
  EXPECT_NEAR(qv::lmm_wald_pvalue(-1.96, 1.0), 0.04999579029644087, 1e-15);
  EXPECT_EQ(qv::lmm_lrt_pvalue(-10.0, -5.0), 1.0);
  EXPECT_EQ(qv::lmm_lrt_pvalue(-1e8, -5.0), 1.0);
  EXPECT_EQ(qv::lmm_lrt_pvalue(std::numeric_limits<double>::infinity(), 0.0), 1.0);
  EXPECT_NEAR(qv::lmm_lrt_pvalue(-5.0 + 3.841458820694124 / 2, -5.0), 0.05, 1e-12);
  EXPECT_EQ(qv::lmm_lrt_pvalue(1e6, 0.0), 2.2250738585072014e-308);
}

TEST(LmmRotation, ChunkRule) {
  struct Case { size_t r, t, w; };
  const Case cases[] = {{0, 4, 1}, {1, 4, 1}, {40, 4, 16}, {40, 1, 40}, {32, 8, 32},
                        {256, 8, 16}, {256, 2, 64}, {1000, 2, 128}, {33, 2, 16}};
  for (const auto& c : cases) EXPECT_EQ(qv::lmm_rotate_chunk_rows(c.r, c.t), c.w) << c.r << " " << c.t;
}

TEST(GeneticModelCoding, ParserAndRule) {
  EXPECT_EQ(qv::parse_genetic_model_exact("ADD"), GeneticModel::Add);
  EXPECT_EQ(qv::parse_genetic_model_exact("DoM"), GeneticModel::Dom);
  for (const char* bad : {" add", "add ", "additive", "a", "", "h\xc3\xa9t"})
    EXPECT_FALSE(qv::parse_genetic_model_exact(bad).has_value()) << bad;
  const double nan = std::nan("");
  EXPECT_EQ(qv::genetic_model_code_f64(GeneticModel::Dom, 0.6), 1.0);
  EXPECT_EQ(qv::genetic_model_code_f64(GeneticModel::Dom, 0.0), 0.0);
  EXPECT_EQ(qv::genetic_model_code_f64(GeneticModel::Dom, nan), 0.0);
  EXPECT_EQ(qv::genetic_model_code_f64(GeneticModel::Rec, 1.9999995), 1.0);
  EXPECT_EQ(qv::genetic_model_code_f64(GeneticModel::Rec, 1.999998), 0.0);
  EXPECT_EQ(qv::genetic_model_code_f64(GeneticModel::Het, 0.6), 0.0);
  EXPECT_EQ(qv::genetic_model_code_f64(GeneticModel::Het, 1.0), 1.0);
  EXPECT_TRUE(std::isnan(qv::genetic_model_code_f64(GeneticModel::Add, nan)));
}

TEST(PackedBlockDecode, MapEqualsIdentityAndFillRules) {
  // Two rows of 6 samples: codes 0,1(missing),2,3,0,2 and 3,3,3,3,3,1.
  const uint8_t codes[2][6] = {{0, 1, 2, 3, 0, 2}, {3, 3, 3, 3, 3, 1}};
  std::vector<uint8_t> packed(4, 0);
  for (int r = 0; r < 2; ++r)
    for (int j = 0; j < 6; ++j) packed[r * 2 + j / 4] |= static_cast<uint8_t>(codes[r][j] << (2 * (j % 4)));
  const uint8_t flip[2] = {1, 1};
  const float maf[2] = {0.25f, 0.0f};
  qv::PackedBlockRows rows{packed.data(), 2, nullptr, flip, maf};
  const std::vector<size_t> ident = {0, 1, 2, 3, 4};
  const auto id_layout = qv::packed_sample_layout(ident);
  ASSERT_TRUE(id_layout.identity);
  std::vector<float> a(10), b(10);
  qv::decode_packed_block_centered(rows, 0, 2, 5, GeneticModel::Add, id_layout, a.data());
  // Flipped row 0: 2, fill 0.5 (not flipped), 1, 0, 2 -> mean 1.1.
  const float m0 = static_cast<float>(5.5 / 5);
  const float want0[5] = {2 - m0, 0.5f - m0, 1 - m0, 0 - m0, 2 - m0};
  for (int j = 0; j < 5; ++j) EXPECT_EQ(a[j], want0[j]);
  // Row 1 is constant (all 0 after the flip): centred to exact zeros.
  for (int j = 5; j < 10; ++j) EXPECT_EQ(a[j], 0.0f);
  // The same samples through the map (a list that is not the identity).
  const std::vector<size_t> shuffled = {4, 0, 3, 3, 2};
  const auto map_layout = qv::packed_sample_layout(shuffled);
  ASSERT_FALSE(map_layout.identity);
  qv::decode_packed_block_centered(rows, 0, 1, 5, GeneticModel::Dom, map_layout, b.data());
  // Flipped values 2, 2, 0, 0, 1; dom coding 1, 1, 0, 0, 1; mean 0.6.
  const float want1[5] = {1 - 0.6f, 1 - 0.6f, -0.6f, -0.6f, 1 - 0.6f};
  for (int j = 0; j < 5; ++j) EXPECT_FLOAT_EQ(b[j], want1[j]);
}

TEST(LmmBlockBuffer, SizesThatCannotBeHadAreMemoryErrors) {
  auto ok = qv::lmm_block_buffer(3, 5);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 15u);
  for (size_t rows : {std::numeric_limits<size_t>::max() / 2, size_t{1} << 62}) {
    auto r = qv::lmm_block_buffer(rows, 4);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, qv::ErrKind::Memory);
  }
}

}  // namespace
