/*
 * Pins the packed-row float kernels and the signed bucket hash. Each AVX2 dot and add kernel must
 * give exactly the bits of its scalar version for row lengths on and around its step and tail
 * boundaries, and the hash must reproduce fixed buckets and signs for its first rows.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "stats/common.h"
#include "stats/packed_products.h"
#include "stats/signed_hash.h"

namespace {

// The AVX2 row kernels give the same bits as their scalar twins, for row
// lengths around every step and tail boundary.
TEST(PackedProductKernels, Avx2MatchesScalarBitForBit) {
  if (!qv::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
  std::mt19937_64 gen(42);
  std::uniform_int_distribution<int> byte(0, 255);
  std::normal_distribution<float> normal;
  // Two different code tables, so add2 writes distinct values into its two outputs.
  const float table[4] = {0.0f, 0.37f, 1.0f, 2.0f};
  const float t2[4] = {-1.5f, 0.25f, 3.0f, -0.125f};
  for (uint64_t n : {1u, 3u, 4u, 7u, 8u, 31u, 32u, 33u, 63u, 64u, 65u, 127u, 128u, 130u, 200u, 1001u, 4099u}) {
    // Four 2-bit codes per byte, rounded up: n = 7 takes 2 bytes and the last code slot goes
    // unused.
    std::vector<uint8_t> row((n + 3) / 4);
    for (auto& b : row) b = static_cast<uint8_t>(byte(gen));
    std::vector<float> w(n);
    for (auto& x : w) x = normal(gen);
    const float a = qv::packed_row_dot_f32_scalar(row.data(), n, table, w.data());
    const float b = qv::packed_row_dot_f32_avx2(row.data(), n, table, w.data());
    // memcmp compares raw bits, so even a sign-of-zero difference fails, which == would let
    // through.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "n=" << n;
    std::vector<float> y1(n), y2(n);
    for (uint64_t k = 0; k < n; ++k) y1[k] = y2[k] = normal(gen);
    auto z1 = y1, z2 = y2;
    qv::packed_row_add2_f32_scalar(row.data(), n, table, t2, y1.data(), y2.data());
    qv::packed_row_add2_f32_avx2(row.data(), n, table, t2, z1.data(), z2.data());
    EXPECT_EQ(y1, z1) << "n=" << n;
    EXPECT_EQ(y2, z2) << "n=" << n;
    // Reuses the outputs of add2, so any earlier mismatch would carry into this check too.
    qv::packed_row_add_f32_scalar(row.data(), n, t2, y1.data());
    qv::packed_row_add_f32_avx2(row.data(), n, t2, z1.data());
    EXPECT_EQ(y1, z1) << "n=" << n;
  }
}

TEST(SignedHash, SplitMixAndFirstRows) {
  // Fixed expected outputs, so any change to the mixing shows up here.
  EXPECT_EQ(qv::splitmix64_mix(20260428), 0x33166D0B9324C99EULL);
  const uint64_t b64[] = {30, 27, 28, 47, 45, 60};
  const uint64_t b1000[] = {670, 451, 692, 823, 773, 556};
  const float signs[] = {1, -1, -1, -1, -1, 1};
  for (uint64_t j = 0; j < 6; ++j) {
    // The same seed with two bucket counts; the sign is checked only for 64 buckets.
    EXPECT_EQ(qv::signed_bucket_hash(j, 20260428, 64).bucket, b64[j]);
    EXPECT_EQ(qv::signed_bucket_hash(j, 20260428, 1000).bucket, b1000[j]);
    EXPECT_EQ(qv::signed_bucket_hash(j, 20260428, 64).sign, signs[j]);
  }
}

}  // namespace
