// The 2-bit packed genotype record and the small machinery every reader of
// packed rows shares: the byte table, code counting (scalar and AVX2), the
// keep/flip rule of the loaders and filters, the allele flip of a row and the
// decode switches.
//
// Packed record (passed between Python and the kernels as separate arrays):
//   packed      uint8 (m, bytes_per_snp), SNP-major, C order; sample j of a
//               row in byte j/4 at bits 2*(j%4); padding bits of a partial
//               last byte are kept as the file holds them and never decoded
//   n_samples   > 0
//   row_flip    bool (m): the second allele is the more frequent one
//   row_maf     float32 (m)
//   sample_indices  optional int64: the samples a kernel works on
// Codes: 00 -> 0 copies of the second allele, 01 missing, 10 -> 1, 11 -> 2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>

namespace qv {

inline constexpr uint8_t kBedCodeHomRef = 0;
inline constexpr uint8_t kBedCodeMissing = 1;
inline constexpr uint8_t kBedCodeHet = 2;
inline constexpr uint8_t kBedCodeHomAlt = 3;

// ceil(n_samples / 4) without the wrap-around of (n + 3) / 4.
constexpr uint64_t bed_bytes_per_snp(uint64_t n_samples) {
  return n_samples / 4 + (n_samples % 4 != 0 ? 1 : 0);
}

// Code of sample j in a packed row.
inline uint8_t packed_code(const uint8_t* row, uint64_t j) {
  return static_cast<uint8_t>((row[j >> 2] >> ((j & 3) * 2)) & 3);
}

// The process-wide 1792-byte table, built once on first use:
//   [0, 1024)     code of sample k of byte value b at 4*b + k
//   [1024, 1280)  called count of b (codes other than 01)
//   [1280, 1536)  dosage sum of b (00, 01 -> 0; 10 -> 1; 11 -> 2)
//   [1536, 1792)  sum of squared dosages of b
struct PackedByteLut {
  std::array<uint8_t, 1792> bytes{};
  const uint8_t* codes() const { return bytes.data(); }
  uint8_t code(uint8_t b, unsigned k) const { return bytes[4u * b + k]; }
  uint8_t called(uint8_t b) const { return bytes[1024u + b]; }
  uint8_t dosage_sum(uint8_t b) const { return bytes[1280u + b]; }
  uint8_t dosage_sq_sum(uint8_t b) const { return bytes[1536u + b]; }
};
PackedByteLut build_packed_byte_lut();
const PackedByteLut& packed_byte_lut();

// Bit-plane nibbles of every byte value (filter engine): [0, 256) the low bits
// of the four codes, [256, 512) the high bits.
void build_packed_plane_lut(std::span<uint8_t, 512> dst);

// Code counts of one row (saturating at 2^64 - 1).
struct RowCodeCounts {
  uint64_t missing = 0;  // 01
  uint64_t het = 0;      // 10
  uint64_t hom_alt = 0;  // 11
};

// Counts of the first n samples of a row (at least ceil(n/4) bytes). Padding
// codes never count. AVX2 from 256 samples when the CPU has it, the kernel
// chosen by QORVEL_BED_AVX2_MODE; otherwise the scalar rule.
RowCodeCounts count_packed_row_codes(const uint8_t* row, uint64_t n);
// The same as counts indexed by code: 00, 01 (missing), 10, 11.
inline std::array<uint64_t, 4> packed_row_counts_by_code(const uint8_t* row, uint64_t n) {
  const RowCodeCounts c = count_packed_row_codes(row, n);
  return {n - c.missing - c.het - c.hom_alt, c.missing, c.het, c.hom_alt};
}
// The scalar rule alone (tests).
RowCodeCounts count_packed_row_codes_scalar(const uint8_t* row, uint64_t n);
// Whole bytes, four codes each, no masking. Call only when cpu_has_avx2().
RowCodeCounts count_packed_row_codes_avx2(const uint8_t* bytes, size_t len);
RowCodeCounts count_packed_row_codes_avx2_baseline(const uint8_t* bytes, size_t len);

// called = n - missing (floored at 0); allele_sum = het + 2 * hom_alt.
uint64_t row_called(const RowCodeCounts& c, uint64_t n);
uint64_t row_allele_sum(const RowCodeCounts& c);

// The keep/flip rule of every BED filter and loader from a row's code counts:
// site_qc_decide (a rate at its threshold passes); flip only for a kept row.
// n > 0.
struct KeepFlip {
  bool keep = false;
  bool flip = false;
};
KeepFlip bed_row_keep_decision(int64_t n, int64_t called, uint64_t allele_sum, uint64_t het,
                               bool het_filter, float maf_threshold, float max_missing_rate,
                               float het_threshold);

// Row statistics of the double-precision producers: (missing_rate, maf, std)
// from n, called and allele_sum.
std::tuple<float, float, float> row_stats_from_counts(uint64_t n, uint64_t called, uint64_t allele_sum);

// Turns every code of equal bits (00 <-> 11); 01 and 10 stay. dst.size() >= src.size().
void flip_packed_row_alleles(std::span<const uint8_t> src, std::span<uint8_t> dst);
void flip_packed_row_alleles_in_place(std::span<uint8_t> buf);
inline uint8_t flip_packed_byte(uint8_t x) {
  return static_cast<uint8_t>(x ^ (3 * ((~x ^ (x >> 1)) & 0x55)));
}

// Switches, each read once per process on first use.
bool bed_avx2_full_kernel();       // QORVEL_BED_AVX2_MODE not "0"/"base"/"baseline"
bool bed_decode_simd_enabled();    // QV_BED_DECODE_SIMD: "1"/"on"/"yes"/"true" (default off)
bool bed_subset_simd_enabled();    // QV_BED_SUBSET_SIMD: not "0"/"no"/"off"/"false" (default on)

}  // namespace qv
