/*
 * Checks the 2-bit packed genotype kernels. Code counts from the scalar and AVX2 kernels are
 * checked against a count that decodes every sample, alongside the per-byte lookup tables,
 * homozygote flipping, the row keep decision, row statistics, and the float decoders against their
 * scalar or serial forms. Codes read as 0 and 3 homozygous, 2 heterozygous and 1 missing, four
 * samples to a byte. The interruption-text match and the block row value tables are covered too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "math/bed_decode.h"
#include "math/bedmath.h"
#include "stats/common.h"

namespace {

// Counts by decoding every code, the reference of the kernels.
qv::RowCodeCounts naive_counts(const std::vector<uint8_t>& row, uint64_t n) {
  qv::RowCodeCounts c;
  for (uint64_t j = 0; j < n; ++j) {
    const uint8_t code = qv::packed_code(row.data(), j);
    c.missing += code == 1;
    c.het += code == 2;
    c.hom_alt += code == 3;
  }
  return c;
}

void expect_eq(const qv::RowCodeCounts& a, const qv::RowCodeCounts& b, uint64_t n) {
  EXPECT_EQ(a.missing, b.missing) << n;
  EXPECT_EQ(a.het, b.het) << n;
  EXPECT_EQ(a.hom_alt, b.hom_alt) << n;
}

TEST(PackedCounts, KernelsAgreeWithNaiveCount) {
  std::mt19937_64 gen(7);
  // Sizes include a single sample, counts not divisible by four, and values on and around 256 and
  // 1024.
  for (uint64_t n : {1, 3, 4, 5, 31, 255, 256, 257, 1023, 1024, 1027, 4099, 8192, 20001}) {
    std::vector<uint8_t> row(qv::bed_bytes_per_snp(n));
    // Random bytes also fill the padding bits of the last byte, which the counts must ignore.
    for (auto& b : row) b = static_cast<uint8_t>(gen());
    const auto want = naive_counts(row, n);
    expect_eq(qv::count_packed_row_codes_scalar(row.data(), n), want, n);
    expect_eq(qv::count_packed_row_codes(row.data(), n), want, n);
    // The AVX2 kernels take a count of whole bytes, n / 4, so they run only when n is a multiple
    // of four.
    if (qv::cpu_has_avx2() && n % 4 == 0) {
      expect_eq(qv::count_packed_row_codes_avx2(row.data(), n / 4), want, n);
      expect_eq(qv::count_packed_row_codes_avx2_baseline(row.data(), n / 4), want, n);
    }
  }
}

TEST(PackedCounts, PaddingBitsNeverCount) {
  const std::vector<uint8_t> row{0x00, 0xFD};  // sample 4 = code 01; padding holds 11 11 11
  const auto c = qv::count_packed_row_codes(row.data(), 5);
  EXPECT_EQ(c.missing, 1u);
  EXPECT_EQ(c.het, 0u);
  EXPECT_EQ(c.hom_alt, 0u);
}

TEST(PackedByteLut, Entries) {
  const auto& t = qv::packed_byte_lut();
  // 0xE4 holds codes 0, 1, 2, 3: three are called, their dosages 0, 1 and 2 sum to 3 and their
  // squares to 5. 0xFF is four code-3 samples, giving 8 and 16; 0xAA is four heterozygotes, whose
  // squares sum to 4.
  EXPECT_EQ(t.called(0x00), 4);
  EXPECT_EQ(t.called(0x55), 0);
  EXPECT_EQ(t.code(0xE4, 0), 0);
  EXPECT_EQ(t.code(0xE4, 3), 3);
  EXPECT_EQ(t.called(0xE4), 3);
  EXPECT_EQ(t.dosage_sum(0xE4), 3);
  EXPECT_EQ(t.dosage_sq_sum(0xE4), 5);
  EXPECT_EQ(t.dosage_sum(0xFF), 8);
  EXPECT_EQ(t.dosage_sq_sum(0xFF), 16);
  EXPECT_EQ(t.dosage_sq_sum(0xAA), 4);
  // The first 256 entries give each sample's low code bit and the next 256 its high bit, sample k
  // at bit k; 0xE4 has low bits 0, 1, 0, 1, giving 0b1010.
  std::array<uint8_t, 512> plane{};
  qv::build_packed_plane_lut(plane);
  EXPECT_EQ(plane[0xE4], 0b1010);        // low bits of codes 0,1,2,3
  EXPECT_EQ(plane[256 + 0xE4], 0b1100);  // high bits
}

TEST(PackedFlip, TurnsHomozygotesOnly) {
  // Flipping swaps 00 and 11 in each sample and keeps 01 and 10, so 0x00 becomes 0xFF while 0x55
  // and 0xAA stay as they are.
  EXPECT_EQ(qv::flip_packed_byte(0x1B), 0xD8);
  EXPECT_EQ(qv::flip_packed_byte(0x00), 0xFF);
  EXPECT_EQ(qv::flip_packed_byte(0x55), 0x55);
  EXPECT_EQ(qv::flip_packed_byte(0xAA), 0xAA);
  std::vector<uint8_t> src(37), dst(37), inplace;
  // Bytes i * 73 + 11, kept to eight bits, spread many code patterns over 37 bytes.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 73 + 11);
  inplace = src;
  qv::flip_packed_row_alleles(src, dst);
  qv::flip_packed_row_alleles_in_place(inplace);
  for (size_t i = 0; i < src.size(); ++i) {
    EXPECT_EQ(dst[i], qv::flip_packed_byte(src[i]));
    EXPECT_EQ(inplace[i], dst[i]);
  }
}

TEST(KeepDecision, Table) {
  // Fields: n, called, allele_sum, het and het_filter, then the MAF, missingness and het
  // thresholds, then the expected keep and flip.
  struct Case {
    int64_t n, called;
    uint64_t allele_sum, het;
    bool het_filter;
    float maf, miss, het_t;
    bool keep, flip;
  };
  // Every bound is inclusive. allele_sum 5 of 8 alleles is a frequency of 0.625, above 0.5, so
  // that row flips; the het rate must lie within [t, 1 - t], so 1/4 and 3/4 pass at 0.25 while 1/5
  // and 4/5 fail.
  const Case cases[] = {
      {4, 0, 0, 0, false, 0, 1, 0, true, false},       // all missing, lenient
      {4, 0, 0, 0, false, 0, 0.99f, 0, false, false},  // all missing, strict
      {4, 0, 0, 0, false, 0.01f, 1, 0, false, false},
      {4, 4, 4, 0, false, 0.5f, 1, 0, true, false},  // p exactly 0.5
      {4, 4, 5, 1, false, 0, 1, 0, true, true},
      {4, 4, 4, 1, true, 0, 1, 0.25f, true, false},  // het rate 1/4
      {4, 4, 4, 3, true, 0, 1, 0.25f, true, false},  // 3/4
      {5, 5, 5, 1, true, 0, 1, 0.25f, false, false},  // 1/5
      {5, 5, 5, 4, true, 0, 1, 0.25f, false, false},  // 4/5
      {10, 10, 10, 1, true, 0, 1, 0.1f, true, false},  // 1/10 at the bound 0.1f: kept
      {10, 10, 10, 9, true, 0, 1, 0.1f, true, false},  // 9/10 at 1 - 0.1f: kept
      {20, 19, 19, 0, false, 0, 0.05f, 0, true, false},  // 1/20 missing at 0.05f: kept
      {10, 10, 1, 0, false, 0.05f, 1, 0, true, false},   // MAF 1/20 at 0.05f: kept
      {10, 10, 19, 0, false, 0.05f, 1, 0, true, true},   // MAF 1/20 after the turn
      {10, 10, 2, 2, true, 0.1f, 1, 0.2f, true, false},  // MAF 0.1, het 0.2, both at the bound
      {30, 30, 2, 0, false, 0.05f, 1, 0, false, false},  // MAF 1/30 below 0.05f
      {4, 3, 3, 0, false, 0, 0.25f, 0, true, false},  // missing fraction equal to the threshold
      {4, 2, 2, 0, false, 0, 0.25f, 0, false, false},
  };
  for (const auto& c : cases) {
    auto d = qv::bed_row_keep_decision(c.n, c.called, c.allele_sum, c.het, c.het_filter, c.maf, c.miss, c.het_t);
    EXPECT_EQ(d.keep, c.keep) << c.n << " " << c.called << " " << c.allele_sum << " " << c.het;
    EXPECT_EQ(d.flip, c.flip) << c.n << " " << c.called << " " << c.allele_sum;
  }
}

TEST(RowStats, FromCounts) {
  // For n = 4, called = 3 and allele_sum = 1: missing rate 1/4, MAF 1 / (2 * 3) = 1/6, and sd
  // sqrt(2p(1 - p)), the last two matching the double values rounded to float.
  auto [mr, maf, sd] = qv::row_stats_from_counts(4, 3, 1);
  EXPECT_FLOAT_EQ(mr, 0.25f);
  EXPECT_EQ(maf, static_cast<float>(1.0 / 6.0));
  EXPECT_EQ(sd, static_cast<float>(std::sqrt(2.0 * (1.0 / 6.0) * (5.0 / 6.0))));
  // No called sample gives missing rate 1 and zero MAF and sd; n = 0 gives missing rate 0.
  auto [mr0, maf0, sd0] = qv::row_stats_from_counts(4, 0, 0);
  EXPECT_EQ(mr0, 1.0f);
  EXPECT_EQ(maf0, 0.0f);
  EXPECT_EQ(sd0, 0.0f);
  EXPECT_EQ(std::get<0>(qv::row_stats_from_counts(0, 0, 0)), 0.0f);
}

TEST(Decoders, AvxKernelsMatchScalar) {
  if (!qv::cpu_has_avx2()) GTEST_SKIP();
  std::mt19937_64 gen(3);
  const auto* codes = qv::packed_byte_lut().codes();
  const qv::CodeValueTable t{0.25f, -9.0f, 1.0f, 2.5f};
  for (uint64_t n : {4, 8, 60, 64, 127, 128, 130, 200, 1000, 5003}) {
    std::vector<uint8_t> row(qv::bed_bytes_per_snp(n));
    for (auto& b : row) b = static_cast<uint8_t>(gen());
    // Eight spare floats preset to 7 catch writes beyond the decoded samples.
    std::vector<float> a(n + 8, 7.0f), b(n + 8, 7.0f);
    qv::decode_packed_row_f32_scalar(row.data(), n, codes, t, a.data());
    // The AVX2 decoder takes whole bytes only, so the last n % 4 samples are left out of the
    // comparison.
    qv::decode_packed_bytes_avx2_f32(row.data(), n / 4, codes, t, b.data());
    for (uint64_t j = 0; j < 4 * (n / 4); ++j) ASSERT_EQ(a[j], b[j]) << n << " " << j;
    EXPECT_EQ(b[4 * (n / 4)], 7.0f);  // nothing written past the whole bytes
    std::vector<uint64_t> sel;
    // Every third index, scrambled by 7919 modulo n, gives an unsorted subset.
    for (uint64_t k = 0; k < n; k += 3) sel.push_back((k * 7919) % n);
    auto map = qv::build_sample_subset_map(sel);
    std::vector<float> s1(sel.size()), s2(sel.size());
    qv::decode_packed_indices_f32(row.data(), sel, t, s1.data());
    qv::decode_packed_subset_avx2_f32(row.data(), map, t, s2.data());
    EXPECT_EQ(s1, s2) << n;
  }
}

TEST(Decoders, StandardizedBlock) {
  const std::vector<uint8_t> packed{0xE4, 0x03, 0x1B, 0x00};  // 2 rows of 5 samples
  const bool flip[2] = {false, true};
  const float mean[2] = {1.0f, 0.5f}, inv_sd[2] = {2.0f, 0.0f};
  const uint64_t sel[2] = {4, 1};
  qv::StandardizedBlockArgs a{packed.data(), 2, 5, flip, mean, inv_sd, sel, 2, false, nullptr, 0};
  std::vector<float> out(4, 99.0f);
  ASSERT_TRUE(qv::decode_standardized_packed_block_f32(a, out, qv::packed_byte_lut().codes(), nullptr).ok());
  // Row 0: sample 4 code 3 -> (2-1)*2 = 2; sample 1 code 1 (missing) -> 0.
  // Row 1: inv_sd 0 -> every value 0.
  EXPECT_EQ(out, (std::vector<float>{2.0f, 0.0f, 0.0f, 0.0f}));
  // Two rows by two selected samples need four floats, so three is refused.
  std::vector<float> bad(3);
  auto st = qv::decode_standardized_packed_block_f32(a, bad, qv::packed_byte_lut().codes(), nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().msg, "decode_standardized_packed_block_f32: output length mismatch");
  // With no selected sample the call succeeds whatever the output length.
  a.n_selected = 0;
  EXPECT_TRUE(qv::decode_standardized_packed_block_f32(a, bad, qv::packed_byte_lut().codes(), nullptr).ok());
}

TEST(Decoders, StandardizedBlockOnPoolMatchesSerial) {
  std::mt19937_64 gen(9);
  // 301 samples take 76 bytes per row.
  const uint64_t n = 301, bps = qv::bed_bytes_per_snp(n), m = 64;
  std::vector<uint8_t> packed(m * bps);
  for (auto& b : packed) b = static_cast<uint8_t>(gen());
  std::vector<uint8_t> flip(m);
  std::vector<float> mean(m), inv_sd(m);
  for (uint64_t i = 0; i < m; ++i) {
    flip[i] = gen() & 1;
    mean[i] = static_cast<float>(gen() % 200) / 100.0f;
    inv_sd[i] = static_cast<float>(gen() % 300) / 100.0f;
  }
  std::vector<uint64_t> sel, rows;
  for (uint64_t k = 0; k < 97; ++k) sel.push_back((k * 37) % n);
  for (uint64_t r = 0; r < 40; ++r) rows.push_back((r * 13) % m);
  // With all set, sample k is decoded at position k and sel does not pick the samples, as the
  // reference check below reads sample k.
  for (bool all : {false, true}) {
    qv::StandardizedBlockArgs a{packed.data(), bps, n, reinterpret_cast<const bool*>(flip.data()), mean.data(),
                                inv_sd.data(), sel.data(), all ? n : sel.size(), all, rows.data(), 5};
    // Thirty block rows, each n_selected floats long.
    std::vector<float> serial(30 * a.n_selected), pooled(30 * a.n_selected);
    // A three-thread arena; its output must match the serial run bit for bit.
    tbb::task_arena arena(3);
    ASSERT_TRUE(qv::decode_standardized_packed_block_f32(a, serial, qv::packed_byte_lut().codes(), nullptr).ok());
    ASSERT_TRUE(qv::decode_standardized_packed_block_f32(a, pooled, qv::packed_byte_lut().codes(), &arena).ok());
    EXPECT_EQ(serial, pooled);
    // Row 2 of the block reads packed row rows[7] with the table of position 7.
    const uint8_t* row = packed.data() + rows[7] * bps;
    const float d00 = flip[7] ? 2.0f : 0.0f, d11 = flip[7] ? 0.0f : 2.0f;
    const float vals[4] = {(d00 - mean[7]) * inv_sd[7], 0.0f, (1.0f - mean[7]) * inv_sd[7], (d11 - mean[7]) * inv_sd[7]};
    for (uint64_t k = 0; k < a.n_selected; ++k) {
      const uint64_t s = all ? k : sel[k];
      ASSERT_EQ(serial[2 * a.n_selected + k], vals[qv::packed_code(row, s)]) << k;
    }
  }
}

TEST(Decoders, SubsetCentered) {
  // 4 samples: codes 0, 3, 1, 2 -> dosages 0, 2, missing, 1.
  const std::vector<uint8_t> row{0x9C};
  std::vector<float> scratch(4), out(3);
  const std::vector<uint64_t> sel{0, 1, 2};
  // The called dosages 0 and 2 have mean 1, giving -1 and 1 with the missing sample at 0; the
  // squares sum to 2, which over 3 samples is 2/3, and the sum 3 matches 0 + 2 plus the mean for
  // the missing one.
  auto [var, sum] = qv::decode_packed_row_subset_centered_f32(row.data(), 4, sel, false, 0.0f, 1e-12f, 1,
                                                              qv::packed_byte_lut().codes(), scratch.data(), out);
  EXPECT_EQ(out, (std::vector<float>{-1.0f, 1.0f, 0.0f}));
  EXPECT_EQ(var, static_cast<double>(static_cast<float>(2.0 / 3.0)));  // rounded to float32
  EXPECT_DOUBLE_EQ(sum, 3.0);
  // No called sample: zeros and n_selected * default_mean.
  const std::vector<uint8_t> miss{0x55};
  // 0x55 is all code 1, so no sample is called, and the sum is 3 × 0.5.
  auto [v0, s0] = qv::decode_packed_row_subset_centered_f32(miss.data(), 4, sel, false, 0.5f, 0.0f, 2,
                                                            qv::packed_byte_lut().codes(), scratch.data(), out);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(v0, 0.0);
  EXPECT_DOUBLE_EQ(s0, 1.5);
}

TEST(InterruptionText, SubstringAndCase) {
  // Matching is a case-sensitive substring search.
  EXPECT_TRUE(qv::is_interruption_message("Interrupted by user (Ctrl+C)."));
  EXPECT_TRUE(qv::is_interruption_message("block 3: Interrupted by user (Ctrl+C). stop"));
  EXPECT_FALSE(qv::is_interruption_message("interrupted by user (ctrl+c)."));
  EXPECT_FALSE(qv::is_interruption_message(""));
}

}  // namespace

namespace {
TEST(Decoders, BlockRowTables) {
  // Row 1 of a 2-row record of 4 samples: codes 0, 1, 2, 3.
  const std::vector<uint8_t> packed{0x00, 0xE4};
  const bool flip[2] = {false, true};
  const float maf[2] = {0.0f, 0.7f};
  std::vector<float> out(4);
  // Row 1 is flipped with maf 0.7: code 0 reads 2, the missing code 2 × 0.7 = 1.4, the
  // heterozygote 1 and code 3 reads 0.
  qv::decode_block_row_f32(0, 1, packed.data(), 1, 4, flip, maf, nullptr, qv::BlockDecodeMode::Raw, out.data());
  EXPECT_EQ(out, (std::vector<float>{2.0f, 1.4f, 1.0f, 0.0f}));
  const std::vector<uint64_t> sel{3, 1};
  std::vector<float> two(2);
  // Dominance on samples 3 and 1 of the same row: the flipped code 3 gives 0 and the missing
  // sample gets 2 × 0.7 × 0.3 = 0.42.
  qv::decode_block_row_f32(1, 0, packed.data(), 1, 4, flip, maf, &sel, qv::BlockDecodeMode::Dominance, two.data());
  EXPECT_EQ(two, (std::vector<float>{0.0f, 2.0f * 0.7f * (1.0f - 0.7f)}));
  // Entry 1, the missing code, is 2.0 in this additive table and 0.0 in the dominance table below.
  const auto a = qv::block_code_table(qv::BlockDecodeMode::Additive, false, 1.5f);
  EXPECT_EQ(a[1], 2.0f);
  const auto d = qv::block_code_table(qv::BlockDecodeMode::Dominance, false, -0.5f);
  EXPECT_EQ(d[1], 0.0f);
}
}  // namespace
