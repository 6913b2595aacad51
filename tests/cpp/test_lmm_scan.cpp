/*
 * Checks the linear mixed model scan from its smallest pieces up to a whole run. The Brent
 * minimiser's stopping rules, the p-value edge cases, the rotation chunk widths, the genetic model
 * parser and coding, and the decoding of 2-bit packed genotypes are each pinned to exact values.
 * The likelihood and effect-size routines must give identical bits with the scalar path forced on
 * or off through a global switch, which is reset afterwards. A final end-to-end run on a 13-sample
 * model requires four routes to give the same numbers: raw marker rows, rows rotated by an
 * identity matrix, the packed-array scan and the TSV writer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <limits>
#include <vector>

#include "io/assoc_tsv.h"
#include "stats/genetic_model.h"
#include "stats/lmm_packed.h"
#include "stats/lmm_scan.h"
#include "tmpfiles.h"

namespace {

using qv::GeneticModel;

TEST(LmmBrent, SearchRules) {
  // An exact quadratic: the first accepted parabolic step lands on the vertex.
  int evals = 0;
  // Its minimum is 0.5 at x = 1.234; every call bumps the captured evals counter, so the number of
  // evaluations can be checked.
  auto quad = [&](double x) { ++evals; return 3.0 * (x - 1.234) * (x - 1.234) + 0.5; };
  auto r = qv::brent_minimize(quad, -5.0, 5.0, 1e-8, 100);
  EXPECT_NEAR(r.x, 1.234, 1e-9);
  // Exact equality means the returned fx is the value of one real evaluation at r.x, not an
  // interpolated estimate.
  EXPECT_DOUBLE_EQ(r.fx, quad(r.x));
  // max_iter 0: the midpoint (or the start point), one evaluation.
  evals = 0;
  // The bounds are given high before low and the midpoint (4 + -2) / 2 = 1.0 still comes back,
  // from a single evaluation.
  r = qv::brent_minimize(quad, 4.0, -2.0, 1e-2, 0);
  EXPECT_EQ(r.x, 1.0);
  EXPECT_EQ(evals, 1);
  // The sixth argument is a start point; with no iterations it is returned unchanged instead of
  // the midpoint.
  r = qv::brent_minimize(quad, -2.0, 4.0, 1e-2, 0, 3.5);
  EXPECT_EQ(r.x, 3.5);
  // At most 1 + max_iter evaluations, the best point evaluated returned.
  evals = 0;
  auto bumpy = [&](double x) { ++evals; return std::sin(3 * x) + 0.1 * x * x; };
  // The function has several local dips and the tolerance is tiny, so the iteration cap of 7, not
  // convergence, ends the search.
  r = qv::brent_minimize(bumpy, -3.0, 3.0, 1e-12, 7);
  EXPECT_LE(evals, 8);
  // A NaN tolerance counts as 1e-12: converges like a tiny tolerance.
  auto a = qv::brent_minimize(quad, -5.0, 5.0, std::nan(""), 200);
  auto b = qv::brent_minimize(quad, -5.0, 5.0, 1e-12, 200);
  // Exact equality, not a near match: the NaN tolerance must take exactly the path of 1e-12.
  EXPECT_EQ(a.x, b.x);
}

TEST(LmmLikelihoods, Avx2AndScalarLoopsGiveTheSameBits) {
  for (size_t n : {5u, 13u, 38u}) {
    for (size_t q0 : {0u, 1u, 2u, 3u, 5u}) {
      // Keeps n above q0 + 2, so for n = 5 only q0 of 0, 1 and 2 run (q0 = 3 gives 5 >= 5 and is
      // skipped).
      if (q0 + 2 >= n) continue;
      std::vector<double> s(n), x(n * q0), y(n), g(n);
      for (size_t i = 0; i < n; ++i) {
        s[i] = 0.05 + std::fabs(std::sin(1.3 * static_cast<double>(i)));
        // x is row-major n by q0 and its first column is all ones.
        for (size_t j = 0; j < q0; ++j) x[i * q0 + j] = j == 0 ? 1.0 : std::cos(static_cast<double>(i * (j + 2)));
        y[i] = std::sin(0.7 * static_cast<double>(i)) + 0.1 * static_cast<double>(i % 4);
        g[i] = static_cast<double>((i * 7) % 3) - 0.9;
      }
      const qv::LmmRotatedData d{s, x, y, n, q0};
      for (double xl : {-2.0, 0.3, 1.7}) {
        double v[2][5];
        for (int forced = 0; forced < 2; ++forced) {
          // v[0] holds the results of the default path and v[1] those with the scalar loops
          // forced.
          qv::lmm_force_scalar_for_tests(forced == 1);
          v[forced][0] = qv::lmm_reml_loglike_rotated(d, xl, std::span<const double>(g));
          v[forced][1] = qv::lmm_reml_loglike_rotated(d, xl, std::nullopt);
          v[forced][2] = qv::lmm_ml_loglike_rotated(d, xl, std::span<const double>(g));
          const auto bs = qv::lmm_beta_se_at_lambda(d, xl, g);
          v[forced][3] = bs[0];
          v[forced][4] = bs[1];
        }
        // Clears the global switch so that later tests run on the default path.
        qv::lmm_force_scalar_for_tests(false);
        for (int k = 0; k < 5; ++k) EXPECT_EQ(v[0][k], v[1][k]) << n << " " << q0 << " " << xl << " " << k;
        // The REML log-likelihood at these points must stay above -1e8.
        EXPECT_GT(v[0][0], -1e8);
      }
    }
  }
}

TEST(LmmPValues, WaldAndLrtRules) {
  // A zero standard error gives p = 1, and so does a NaN effect on the next line.
  EXPECT_EQ(qv::lmm_wald_pvalue(1.0, 0.0), 1.0);
  EXPECT_EQ(qv::lmm_wald_pvalue(std::nan(""), 1.0), 1.0);
  // A z of 1e600 underflows; the p-value stops at the smallest normal double instead of reaching
  // 0.
  EXPECT_EQ(qv::lmm_wald_pvalue(1e300, 1e-300), 2.2250738585072014e-308);
  // Two-sided: z = -1.96 gives about 0.05, whatever its sign.
  EXPECT_NEAR(qv::lmm_wald_pvalue(-1.96, 1.0), 0.04999579029644087, 1e-15);
  // A fitted log-likelihood below the null one, however far below, gives p = 1.
  EXPECT_EQ(qv::lmm_lrt_pvalue(-10.0, -5.0), 1.0);
  EXPECT_EQ(qv::lmm_lrt_pvalue(-1e8, -5.0), 1.0);
  EXPECT_EQ(qv::lmm_lrt_pvalue(std::numeric_limits<double>::infinity(), 0.0), 1.0);
  // The statistic is 2 * (l1 - l0) = 3.8414588..., the 95% point of a chi-square with one degree
  // of freedom, so p = 0.05.
  EXPECT_NEAR(qv::lmm_lrt_pvalue(-5.0 + 3.841458820694124 / 2, -5.0), 0.05, 1e-12);
  EXPECT_EQ(qv::lmm_lrt_pvalue(1e6, 0.0), 2.2250738585072014e-308);
}

TEST(LmmRotation, ChunkRule) {
  struct Case { size_t r, t, w; };
  // Each case is rows, threads and the expected chunk width: zero rows still give 1, one thread
  // takes all 40 rows, and 1000 rows on 2 threads give 128.
  const Case cases[] = {{0, 4, 1}, {1, 4, 1}, {40, 4, 16}, {40, 1, 40}, {32, 8, 32},
                        {256, 8, 16}, {256, 2, 64}, {1000, 2, 128}, {33, 2, 16}};
  for (const auto& c : cases) EXPECT_EQ(qv::lmm_rotate_chunk_rows(c.r, c.t), c.w) << c.r << " " << c.t;
}

TEST(GeneticModelCoding, ParserAndRule) {
  // Matching ignores letter case, as "DoM" shows.
  EXPECT_EQ(qv::parse_genetic_model_exact("ADD"), GeneticModel::Add);
  EXPECT_EQ(qv::parse_genetic_model_exact("DoM"), GeneticModel::Dom);
  // Leading or trailing spaces, longer words, prefixes, an empty string and non-ASCII text are all
  // refused.
  for (const char* bad : {" add", "add ", "additive", "a", "", "h\xc3\xa9t"})
    EXPECT_FALSE(qv::parse_genetic_model_exact(bad).has_value()) << bad;
  const double nan = std::nan("");
  // Dominant coding turns any positive dosage such as 0.6 into 1, and zero or NaN into 0.
  EXPECT_EQ(qv::genetic_model_code_f64(GeneticModel::Dom, 0.6), 1.0);
  EXPECT_EQ(qv::genetic_model_code_f64(GeneticModel::Dom, 0.0), 0.0);
  EXPECT_EQ(qv::genetic_model_code_f64(GeneticModel::Dom, nan), 0.0);
  // Recessive coding takes 1.9999995 as 2 but not 1.999998, so the tolerance lies between 5e-7 and
  // 2e-6.
  EXPECT_EQ(qv::genetic_model_code_f64(GeneticModel::Rec, 1.9999995), 1.0);
  EXPECT_EQ(qv::genetic_model_code_f64(GeneticModel::Rec, 1.999998), 0.0);
  // Heterozygous coding gives 1 only at a dosage of 1, not at 0.6.
  EXPECT_EQ(qv::genetic_model_code_f64(GeneticModel::Het, 0.6), 0.0);
  EXPECT_EQ(qv::genetic_model_code_f64(GeneticModel::Het, 1.0), 1.0);
  // Additive coding passes NaN through instead of mapping it to a number.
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
  // No row-selection list is given here, unlike the end-to-end test.
  qv::PackedBlockRows rows{packed.data(), 2, nullptr, flip, maf};
  // Only the first five of the six samples, in order, so the layout is the identity.
  const std::vector<size_t> ident = {0, 1, 2, 3, 4};
  const auto id_layout = qv::packed_sample_layout(ident);
  ASSERT_TRUE(id_layout.identity);
  std::vector<float> a(10), b(10);
  // Decodes rows 0 to 1 for 5 samples into a row-major 2 by 5 float block.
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
  // A count of 1 decodes row 0 only, into the first five floats of b.
  qv::decode_packed_block_centered(rows, 0, 1, 5, GeneticModel::Dom, map_layout, b.data());
  // Flipped values 2, 2, 0, 0, 1; dom coding 1, 1, 0, 0, 1; mean 0.6.
  const float want1[5] = {1 - 0.6f, 1 - 0.6f, -0.6f, -0.6f, 1 - 0.6f};
  for (int j = 0; j < 5; ++j) EXPECT_FLOAT_EQ(b[j], want1[j]);
}

TEST(LmmBlockBuffer, SizesThatCannotBeHadAreMemoryErrors) {
  // 3 rows of 5 give 15 floats.
  auto ok = qv::lmm_block_buffer(3, 5);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 15u);
  // rows times 4 runs past the range of size_t for both values, so the call must report a Memory
  // error instead of allocating.
  for (size_t rows : {std::numeric_limits<size_t>::max() / 2, size_t{1} << 62}) {
    auto r = qv::lmm_block_buffer(rows, 4);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, qv::ErrKind::Memory);
  }
}

// Equal vectors, where NaN equals NaN (rows of untested markers).
static bool equal_or_both_nan(const std::vector<double>& u, const std::vector<double>& v) {
  // The four-iterator form of std::equal also returns false when the lengths differ.
  return std::equal(u.begin(), u.end(), v.begin(), v.end(),
                    [](double p, double q) { return p == q || (std::isnan(p) && std::isnan(q)); });
}

// The whole road on a small model: raw rows through the identity rotation
// equal the rotated-chunk scans, and the packed array and TSV scans agree.
TEST(LmmScans, SmallModelEndToEnd) {
  // 13 samples, an intercept plus one covariate, and 6 markers.
  const size_t n = 13, q0 = 2, m = 6;
  std::vector<double> s(n), x(n * q0), y(n);
  for (size_t i = 0; i < n; ++i) {
    s[i] = 0.1 + 0.3 * static_cast<double>(i % 5);
    x[i * q0] = 1.0;
    x[i * q0 + 1] = std::sin(static_cast<double>(i));
    y[i] = std::cos(1.7 * static_cast<double>(i)) + 0.2 * static_cast<double>(i % 3);
  }
  const qv::LmmRotatedData d{s, x, y, n, q0};
  // A Brent search over log10 lambda in [-3, 3] with tolerance 1e-3 and at most 50 steps, the same
  // settings as search below.
  const auto null = qv::lmm_reml_null_fit(d, -3.0, 3.0, 1e-3, 50);
  EXPECT_GT(null.reml0, -1e8);
  std::vector<float> snp(m * n), eye(n * n, 0.0f);
  for (size_t j = 0; j < m; ++j)
    for (size_t i = 0; i < n; ++i) snp[j * n + i] = static_cast<float>((i * (j + 3)) % 3) - 1.0f;
  // With the identity as the rotation matrix, the rotated-chunk scan sees the raw rows unchanged,
  // so its results must equal the direct scan's bit for bit.
  for (size_t i = 0; i < n; ++i) eye[i * n + i] = 1.0f;
  const qv::LmmSearch search{-3.0, 3.0, 1e-3, 50};
  // Four numbers per marker: beta, se, the Wald p-value and the LRT p-value, in the order of the
  // TSV columns checked below.
  std::vector<double> a(m * 4), b(m * 4);
  // Successive markers are n floats apart.
  qv::lmm_reml_chunk_scan(d, search, qv::LmmMarkerRows{snp.data(), m, static_cast<ptrdiff_t>(n), 1},
                          null.ml0, a);
  ASSERT_TRUE(qv::lmm_reml_chunk_scan_from_snp(d, search, snp.data(), m, eye.data(), 4, 2,
                                               null.ml0, b).ok());
  EXPECT_TRUE(equal_or_both_nan(a, b));
  // The null system at a fixed log10 lambda of 0.2.
  auto fixed = qv::lmm_fixed_lambda_null_system(d, 0.2, null.ml0);
  ASSERT_TRUE(fixed.ok());
  qv::lmm_fixed_lambda_chunk_scan(*fixed, qv::LmmMarkerRows{snp.data(), m, static_cast<ptrdiff_t>(n), 1}, a);
  ASSERT_TRUE(qv::lmm_fixed_lambda_chunk_scan_from_snp(*fixed, snp.data(), m, eye.data(), 0, 3, b).ok());
  EXPECT_TRUE(equal_or_both_nan(a, b));
  // A log10 lambda of 400 is refused with this message.
  EXPECT_EQ(qv::lmm_fixed_lambda_null_system(d, 400.0, std::nullopt).error().msg, "invalid log10_lbd");

  // Packed rows of 13 samples (4 bytes each), a shuffled sample list with a
  // repeat, selected rows with a repeat.
  std::vector<uint8_t> packed(4 * 4);
  for (size_t k = 0; k < packed.size(); ++k) packed[k] = static_cast<uint8_t>(k * 37 + 11);
  // Thirteen entries in which sample 12 comes first, sample 3 appears twice and sample 11 is left
  // out.
  const std::vector<size_t> samples = {12, 0, 3, 3, 7, 1, 2, 4, 5, 6, 8, 9, 10};
  const auto layout = qv::packed_sample_layout(samples);
  // Packed row 0 is selected twice, at positions 1 and 2.
  const std::vector<size_t> row_sel = {3, 0, 0, 2};
  const uint8_t flip[4] = {0, 1, 0, 1};
  const float maf[4] = {0.2f, 0.4f, 0.4f, 0.1f};
  qv::LmmPackedScan scan;
  scan.rows = qv::PackedBlockRows{packed.data(), 4, &row_sel, flip, maf};
  scan.m = row_sel.size();
  scan.model = GeneticModel::Het;
  scan.layout = &layout;
  scan.data = d;
  scan.u_t = eye.data();
  scan.search = search;
  // The search starts at 0.5.
  scan.start = 0.5;
  scan.nullml = null.ml0;
  // With 4 markers and a block of 3, the second block holds a single marker.
  scan.block = 3;
  scan.step = 2;
  scan.rotate_threads = 2;
  qv::NoProgress progress;
  auto pool = qv::Pool::for_threads(1);
  ASSERT_TRUE(pool.ok());
  std::vector<double> arr(scan.m * 4);
  ASSERT_TRUE(qv::lmm_reml_packed_scan_array(scan, *pool, progress, arr).ok());
  qvtest::TempDir dir;
  const std::vector<std::string> chrom(4, "1"), a0(4, "A"), a1(4, "G");
  const std::vector<int64_t> pos = {1, 2, 3, 4};
  qv::LmmTsvOutput out{&chrom, &pos, &a0, &a1, dir.path("o.tsv")};
  // Returns the number of marker rows written, one per selected row.
  auto written = qv::lmm_reml_packed_scan_tsv(scan, out, *pool, progress);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, 4u);
  std::ifstream f(dir.path("o.tsv"));
  std::string line;
  std::getline(f, line);
  EXPECT_EQ(line, "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald\tplrt");
  for (size_t k = 0; k < 4; ++k) {
    ASSERT_TRUE(std::getline(f, line));
    std::string expect;
    // The expected line goes through the same formatter with the array scan's numbers, so the file
    // must agree with the array exactly.
    qv::append_assoc_line(expect, "1", pos[k], "A", "G", maf[k], arr[k * 4], arr[k * 4 + 1],
                          arr[k * 4 + 2], arr[k * 4 + 3]);
    EXPECT_EQ(line + "\n", expect);
  }
  // Rows 1 and 2 are the same packed row with the same flag and fill.
  for (size_t c = 0; c < 4; ++c) EXPECT_EQ(arr[4 + c], arr[8 + c]);
}

}  // namespace
