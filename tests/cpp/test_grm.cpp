/*
 * Tests the kernels that add X'X for a k x n row-major block into the lower triangle of an n x n
 * matrix, in f64 and f32, with and without a scratch copy and on a thread pool, against a
 * double-precision reference. Another test covers the probe that picks syrk or gemm by size, times
 * the two, and caches the choice. The rest cover the environment settings for block rows, decode
 * threads and accumulation mode. These tests set and unset process-wide environment variables, so
 * each one clears the variables it reads before and after use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "stats/grm.h"

namespace {

// Row-major k x n block of random values.
template <class T>
std::vector<T> random_block(size_t k, size_t n, unsigned seed) {
  // A fixed seed makes every block reproducible, so a failing case repeats exactly.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<T> x(k * n);
  for (auto& v : x) v = static_cast<T>(u(gen));
  return x;
}

// (X'X)[i][j] in double precision.
template <class T>
double cross(const std::vector<T>& x, size_t k, size_t n, size_t i, size_t j) {
  // The sum is taken in double whatever T is, so the f32 kernels are measured against a more
  // precise value; column i of row r lies at r*n+i.
  double s = 0;
  for (size_t r = 0; r < k; ++r) s += static_cast<double>(x[r * n + i]) * static_cast<double>(x[r * n + j]);
  return s;
}

// beta0 true must replace whatever the lower triangle held, and beta0 false must add to it, on
// both the direct and the scratch path.
TEST(GrmAccum, F64ScratchHonoursBeta0) {
  const size_t k = 7, n = 9;
  const auto x = random_block<double>(k, n, 1);
  for (bool scratch : {false, true}) {
    // A non-zero G: the first block must overwrite the lower triangle.
    std::vector<double> g(n * n, 123.0);
    // The f64 kernel also takes the buffer length, unlike the f32 kernels below.
    qv::grm_block_syrk_accumulate_f64(g.data(), g.size(), x.data(), k, n, /*beta0=*/true, scratch);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j <= i; ++j) EXPECT_NEAR(g[i * n + j], cross(x, k, n, i, j), 1e-12) << scratch;
    // Later blocks add.
    qv::grm_block_syrk_accumulate_f64(g.data(), g.size(), x.data(), k, n, /*beta0=*/false, scratch);
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j <= i; ++j) EXPECT_NEAR(g[i * n + j], 2 * cross(x, k, n, i, j), 1e-12);
      for (size_t j = i + 1; j < n; ++j) EXPECT_EQ(g[i * n + j], 123.0) << "upper triangle untouched";
    }
  }
}

// syrk leaves the upper triangle as it was, while gemm without scratch writes the full product, so
// its upper triangle also equals X'X; the tolerance is relaxed to 1e-5 for float sums.
TEST(GrmAccum, F32KernelsWriteTheirTriangles) {
  const size_t k = 5, n = 6;
  const auto x = random_block<float>(k, n, 2);
  for (bool scratch : {false, true}) {
    std::vector<float> gs(n * n, 7.0f), gg(n * n, 7.0f);
    qv::grm_block_syrk_accumulate_f32(gs.data(), x.data(), k, n, true, scratch);
    qv::grm_block_gemm_accumulate_f32(gg.data(), x.data(), k, n, true, scratch);
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j <= i; ++j) {
        EXPECT_NEAR(gs[i * n + j], cross(x, k, n, i, j), 1e-5);
        EXPECT_NEAR(gg[i * n + j], cross(x, k, n, i, j), 1e-5);
      }
      for (size_t j = i + 1; j < n; ++j) {
        EXPECT_EQ(gs[i * n + j], 7.0f);
        // gemm fills the upper triangle unless the scratch copy keeps it.
        if (scratch) EXPECT_EQ(gg[i * n + j], 7.0f);
        else EXPECT_NEAR(gg[i * n + j], cross(x, k, n, i, j), 1e-5);
      }
    }
  }
}

TEST(GrmAccum, TiledKernelsOnAPool) {
  const size_t k = 33, n = 701;  // ragged last tiles
  const auto x = random_block<float>(k, n, 5);
  auto pool = qv::cached_thread_pool(4);
  ASSERT_TRUE(pool.ok());
  std::vector<float> gs(n * n, 7.0f), gg(n * n, 7.0f);
  // The first pass overwrites and the second adds, so every checked entry must end at twice the
  // cross product.
  for (bool first : {true, false}) {
    qv::grm_block_syrk_accumulate_f32(gs.data(), x.data(), k, n, first, false, pool->get());
    qv::grm_block_gemm_accumulate_f32(gg.data(), x.data(), k, n, first, false, pool->get());
  }
  // A stride of 7 rows and 3 columns keeps the double-precision reference cheap at n=701 while
  // still sampling both triangles.
  for (size_t i = 0; i < n; i += 7) {
    for (size_t j = 0; j < n; j += 3) {
      const double want = 2 * cross(x, k, n, i, j);
      EXPECT_NEAR(gg[i * n + j], want, 1e-4) << i << "," << j;
      if (j <= i) EXPECT_NEAR(gs[i * n + j], want, 1e-4) << i << "," << j;
      else EXPECT_EQ(gs[i * n + j], 7.0f) << "upper triangle untouched";
    }
  }
}

// With the threshold unset, n=1023 is below the default minimum of 1024, so Syrk is chosen without
// any timing. At n=1024 one timed probe runs and its result is cached, so a repeat call with the
// same block returns the same mode without growing the cache. A minimum of 0 falls back to the
// default, so 1023 is again Syrk with no probe.
TEST(GrmAccum, ProbeThresholdAndCache) {
  unsetenv("QV_GRM_ACCUM_GEMM_MIN_N");
  const size_t k = 3;
  const auto small = random_block<float>(k, 1023, 3);
  // Cache sizes are compared relative to this starting value, because earlier tests in the same
  // process may already have filled the cache.
  const size_t before = qv::grm_accum_probe_cache_size();
  EXPECT_EQ(qv::probe_grm_accum_mode(small.data(), k, 1023), qv::GrmAccumMode::Syrk);
  EXPECT_EQ(qv::grm_accum_probe_cache_size(), before) << "below the threshold: no timing";

  setenv("QV_GRM_ACCUM_PROBE_N", "100000", 1);  // larger than n: n is used
  const auto big = random_block<float>(k, 1024, 4);
  const auto first = qv::probe_grm_accum_mode(big.data(), k, 1024);
  EXPECT_EQ(qv::grm_accum_probe_cache_size(), before + 1);
  EXPECT_EQ(qv::probe_grm_accum_mode(big.data(), k, 1024), first);
  EXPECT_EQ(qv::grm_accum_probe_cache_size(), before + 1) << "second call is a cache hit";

  setenv("QV_GRM_ACCUM_GEMM_MIN_N", "0", 1);  // 0 means the default 1024
  EXPECT_EQ(qv::probe_grm_accum_mode(small.data(), k, 1023), qv::GrmAccumMode::Syrk);
  EXPECT_EQ(qv::grm_accum_probe_cache_size(), before + 1);
  unsetenv("QV_GRM_ACCUM_GEMM_MIN_N");
  unsetenv("QV_GRM_ACCUM_PROBE_N");
}

// The row count is the target bytes divided by 4*n_used, capped by the requested rows. For
// example, 67108864 / 4000 = 16777.2 gives 16777, and a request of 100 stays 100. The fourth
// argument times 4 bytes per thread is reserved first; here it is 0.
TEST(GrmEnv, BlockRowsAndDecodeThreads) {
  unsetenv("QV_GRM_BLOCK_EXACT");
  unsetenv("QV_GRM_PACKED_BLOCK_TARGET_MB");
  // 64 MiB of float32 rows of n_used samples.
  EXPECT_EQ(qv::grm_packed_block_rows(65536, 1000000, 1000, 0, 8), 16777u);
  EXPECT_EQ(qv::grm_packed_block_rows(100, 1000000, 1000, 0, 8), 100u);
  // The flag is trimmed and read case-insensitively, and when set the requested rows are returned
  // unchanged.
  setenv("QV_GRM_BLOCK_EXACT", " Yes ", 1);
  EXPECT_EQ(qv::grm_packed_block_rows(65536, 1000000, 1000, 0, 8), 65536u);
  unsetenv("QV_GRM_BLOCK_EXACT");
  // A zero or negative target turns the cap off.
  for (const char* off : {"0", "-3"}) {
    setenv("QV_GRM_PACKED_BLOCK_TARGET_MB", off, 1);
    EXPECT_EQ(qv::grm_packed_block_rows(65536, 1000000, 1000, 0, 8), 65536u) << off;
  }
  // A target that does not parse falls back to the default of 64 MB.
  setenv("QV_GRM_PACKED_BLOCK_TARGET_MB", "lots", 1);
  EXPECT_EQ(qv::grm_packed_block_target_mb(), 64.0);
  // A subset reserves one float32 row of all samples per thread.
  setenv("QV_GRM_PACKED_BLOCK_TARGET_MB", "1", 1);
  // Reserving 4*65536*4 bytes uses the whole 1 MiB, and the result is still at least one row.
  EXPECT_EQ(qv::grm_packed_block_rows(65536, 1000, 10, 65536, 4), 1u);  // 4*65536*4 >= 1 MiB
  // 4 threads * 1000 * 4 bytes = 16000 are reserved, and the remaining bytes are divided by 10 * 4
  // = 40 bytes per row.
  EXPECT_EQ(qv::grm_packed_block_rows(65536, 100000, 10, 1000, 4), (1048576u - 16000u) / 40u);
  unsetenv("QV_GRM_PACKED_BLOCK_TARGET_MB");

  unsetenv("QV_GRM_DECODE_THREADS");
  // Without the flag decoding uses one thread. With it, the count grows with the available threads
  // (3→1, 4→2, 12→3) and stops at 4 (64→4).
  EXPECT_EQ(qv::grm_decode_threads(8, false), 1u);
  EXPECT_EQ(qv::grm_decode_threads(3, true), 1u);
  EXPECT_EQ(qv::grm_decode_threads(4, true), 2u);
  EXPECT_EQ(qv::grm_decode_threads(12, true), 3u);
  EXPECT_EQ(qv::grm_decode_threads(64, true), 4u);
  // An override of 0 gives 1, " +99 " is trimmed, parsed and clamped to the 8 available threads,
  // and "-2" gives 2.
  setenv("QV_GRM_DECODE_THREADS", "0", 1);
  EXPECT_EQ(qv::grm_decode_threads(8, true), 1u);
  setenv("QV_GRM_DECODE_THREADS", " +99 ", 1);
  EXPECT_EQ(qv::grm_decode_threads(8, true), 8u);
  setenv("QV_GRM_DECODE_THREADS", "-2", 1);
  EXPECT_EQ(qv::grm_decode_threads(8, true), 2u);
  unsetenv("QV_GRM_DECODE_THREADS");
}

// The specific variable overrides QV_GRM_ACCUM, which overrides the default Syrk. Values are
// trimmed and case-insensitive. An empty specific value means Auto rather than falling back to the
// general gemm. The error for an unknown value quotes it untrimmed.
TEST(GrmEnv, AccumModeFromEnv) {
  unsetenv("QV_GRM_ACCUM");
  unsetenv("QV_GRM_PACKED_ACCUM");
  EXPECT_EQ(qv::grm_accum_mode_from_env("QV_GRM_PACKED_ACCUM").value(), qv::GrmAccumMode::Syrk);
  setenv("QV_GRM_ACCUM", "gemm", 1);
  EXPECT_EQ(qv::grm_accum_mode_from_env("QV_GRM_PACKED_ACCUM").value(), qv::GrmAccumMode::Gemm);
  setenv("QV_GRM_PACKED_ACCUM", "  GEMM ", 1);
  EXPECT_EQ(qv::grm_accum_mode_from_env("QV_GRM_PACKED_ACCUM").value(), qv::GrmAccumMode::Gemm);
  setenv("QV_GRM_PACKED_ACCUM", "", 1);
  EXPECT_EQ(qv::grm_accum_mode_from_env("QV_GRM_PACKED_ACCUM").value(), qv::GrmAccumMode::Auto);
  setenv("QV_GRM_PACKED_ACCUM", " Fast ", 1);
  auto bad = qv::grm_accum_mode_from_env("QV_GRM_PACKED_ACCUM");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().msg, "unsupported accumulation mode=' Fast ', expected one of: auto, syrk, gemm");
  unsetenv("QV_GRM_ACCUM");
  unsetenv("QV_GRM_PACKED_ACCUM");
}

}  // namespace
