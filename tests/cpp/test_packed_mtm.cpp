/*
 * Checks the packed genotype product code: how many rows fit in a decode block under a memory
 * budget, the blocked product over a sample subset against sums taken straight from the 2-bit
 * codes, and the AVX2 dosage kernel against its scalar version. The block-size test sets and
 * clears environment variables, through EnvGuard, so that no setting reaches later tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "stats/common.h"
#include "stats/packed_mtm.h"

namespace {

// Sets an environment variable for one scope, replacing any value it had, and unsets it on exit
// rather than restoring the earlier value.
struct EnvGuard {
  const char* name;
  explicit EnvGuard(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  ~EnvGuard() { unsetenv(name); }
};

// The block budget counts 8 bytes per float64 value: 64 MiB holds
// 8388608 / n_sel rows of all samples.
TEST(PackedMtm, BlockRowsCountEightBytesPerValue) {
  // Clears both overrides so the first checks see the default 64 MiB budget.
  unsetenv("QV_GRM_PACKED_BLOCK_TARGET_MB");
  unsetenv("QV_GRM_BLOCK_EXACT");
  // 8388608 / 10000 samples = 838.86 rows, floored to 838, which is below the 100000 rows on
  // offer.
  EXPECT_EQ(qv::packed_mtm_block_rows(100000, 1000000, 10000, 0, 4), 838u);
  // 8388608 / 2000 = 4194 rows would fit, so the count is capped at the 2048 rows that exist.
  EXPECT_EQ(qv::packed_mtm_block_rows(2048, 30000, 2000, 0, 4), 2048u);
  // Zero rows or zero samples still give one row, never zero.
  EXPECT_EQ(qv::packed_mtm_block_rows(0, 5, 10, 0, 1), 1u);
  EXPECT_EQ(qv::packed_mtm_block_rows(10, 0, 10, 0, 1), 1u);
  // A subset reserves 4 bytes per sample and thread.
  EXPECT_EQ(qv::packed_mtm_block_rows(100000, 1000000, 1000, 1000000, 2), (67108864u - 8000000u) / 8000u);
  {
    EnvGuard g("QV_GRM_PACKED_BLOCK_TARGET_MB", "inf");
    // An infinite target lifts the budget, so one block takes all 100000 rows.
    EXPECT_EQ(qv::packed_mtm_block_rows(100000, 1000000, 10000, 0, 4), 100000u);
  }
  {
    // A 1 MiB target with 1<<20 samples on one thread reserves 4 MiB, more than the whole budget,
    // so the one-row floor is what is left.
    EnvGuard g("QV_GRM_PACKED_BLOCK_TARGET_MB", "1");
    EXPECT_EQ(qv::packed_mtm_block_rows(100000, 1000000, 1000, 1u << 20, 1), 1u);  // reserve >= budget
  }
}

// Direct sums against the blocked loop, for a subset with repeats and a
// partial last block; a too small block buffer is refused.
TEST(PackedMtm, RunMatchesDirectSums) {
  std::mt19937_64 gen(7);
  const uint64_t n_samples = 11, m = 9, bps = 3;
  std::vector<uint8_t> packed(m * bps);
  // Random bytes, so every 2-bit code turns up in the rows.
  for (auto& b : packed) b = static_cast<uint8_t>(gen());
  bool flip[9];
  float maf[9];
  for (uint64_t r = 0; r < m; ++r) {
    flip[r] = (gen() & 1) != 0;
    maf[r] = static_cast<float>((gen() % 50) / 100.0);
  }
  // Sample 3 repeats and the order is shuffled, so the output index i need not match the sample
  // number.
  const std::vector<uint64_t> samples = {3, 0, 10, 3, 7};
  qv::PackedMtmJob job;
  job.record = qv::PackedRows{packed.data(), m, bps, n_samples};
  job.row_flip = flip;
  job.row_maf = maf;
  job.samples = samples;
  // Four rows per step over 9 rows gives blocks of 4, 4 and a partial 1.
  job.row_step = 4;
  job.progress_every = 4;
  auto pool = qv::Pool::for_threads(2);
  ASSERT_TRUE(pool);
  qv::NoProgress none;
  // Both scratch settings must reproduce the same direct sums.
  for (bool scratch : {false, true}) {
    job.scratch = scratch;
    auto g = qv::packed_mtm_run(job, *pool, none, none);
    ASSERT_TRUE(g);
    const size_t n = samples.size();
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) {
        double want = 0;
        for (uint64_t r = 0; r < m; ++r) {
          auto dose = [&](uint64_t s) {
            // Sample s sits in byte s/4 at bit 2*(s%4); for s = 10 that is byte 2, shifted right
            // by 4.
            const unsigned c = (packed[r * bps + s / 4] >> (2 * (s % 4))) & 3u;
            // Code 1 becomes twice the row's maf and is not flipped.
            if (c == 1) return 2.0 * static_cast<double>(maf[r]);
            const double g0 = c == 0 ? 0.0 : c == 2 ? 1.0 : 2.0;
            return flip[r] ? 2.0 - g0 : g0;
          };
          want += dose(samples[i]) * dose(samples[j]);
        }
        // The tolerance grows with the sum, so large entries get a relative bound.
        EXPECT_NEAR((*g)[i * n + j], want, 1e-12 * (1 + want)) << i << "," << j;
      }
  }
  // Room for 3 rows of 5 samples while the call below asks for 4 rows.
  std::vector<double> small(3 * samples.size());
  auto st = qv::decode_raw_block_f64(job, 0, 4, small, *pool);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "decode_raw_block_f64: out_block too small");
}

// The AVX2 kernel gives the scalar reference's values bit for bit, over every
// tail length and at an offset start.
TEST(PackedMtm, ScaledDosagesAvx2MatchesScalar) {
  // Skips rather than fails on CPUs without AVX2, where the kernel cannot run.
  if (!qv::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // Lengths 0 to 39 cover the empty case and every short tail after the vector steps.
  for (size_t n = 0; n < 40; ++n) {
    // One extra leading slot: the kernels start one element in, so the start is offset and slot 0
    // must stay untouched.
    std::vector<uint8_t> x(n + 1);
    for (auto& v : x) v = static_cast<uint8_t>(gen() % 3);
    std::vector<double> y(n + 1);
    for (auto& v : y) v = unit(gen) * 1e3;
    const double a = unit(gen) / 3.0;
    std::vector<double> want = y, got = y;
    qv::add_scaled_dosages_f64_scalar(want.data() + 1, x.data() + 1, a, n);
    qv::add_scaled_dosages_f64_avx2(got.data() + 1, x.data() + 1, a, n);
    for (size_t i = 0; i <= n; ++i) {
      EXPECT_EQ(got[i], want[i]) << n << "," << i;
      // Also pins the scalar result itself to y + a*x, with y[0] unchanged.
      EXPECT_EQ(want[i], i == 0 ? y[0] : y[i] + a * x[i]) << n << "," << i;
    }
  }
}

}  // namespace
