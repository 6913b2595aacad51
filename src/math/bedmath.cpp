/*
 * Counts the 2-bit codes of packed rows, builds the shared byte and bit-plane tables, turns row
 * counts into keep/flip decisions and statistics, flips alleles and reads the decode switches from
 * the environment. Counting splits a row into whole bytes and a partial last byte. Whole bytes go
 * either to the scalar word loop or to the AVX2 chain, where the 256-byte kernel hands its
 * remainder to the 128/32-byte baseline, which hands its own remainder to the scalar loop. The
 * partial byte is masked so padding codes never count, and summed counts saturate rather than
 * wrap.
 */
#include "math/bedmath.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "io/gfcore.h"
#include "math/avx2_util.h"
#include "stats/common.h"

namespace qv {

namespace {

// Saturates at the uint64 maximum instead of wrapping, so a summed count never comes out smaller
// than one of its parts.
inline uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

inline uint64_t floor_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

inline RowCodeCounts add_counts(RowCodeCounts a, const RowCodeCounts& b) {
  a.missing = sat_add(a.missing, b.missing);
  a.het = sat_add(a.het, b.het);
  a.hom_alt = sat_add(a.hom_alt, b.hom_alt);
  return a;
}

// Counts of one 64-bit word of four-code groups (or a masked byte).
__attribute__((always_inline)) inline void count_word(uint64_t d, uint64_t mask, RowCodeCounts& c) {
  // lo holds the low bit of each code and hi its high bit at the same even position, so 01 is lo
  // set and hi clear, 10 the reverse and 11 both; code 00 is never counted here and is derived as
  // n minus the other three.
  const uint64_t lo = d & mask;
  const uint64_t hi = (d >> 1) & mask;
  c.missing += static_cast<uint64_t>(__builtin_popcountll(lo & ~hi));
  c.het += static_cast<uint64_t>(__builtin_popcountll(hi & ~lo));
  c.hom_alt += static_cast<uint64_t>(__builtin_popcountll(lo & hi));
}

constexpr uint64_t kLowBits = 0x5555555555555555ULL;

// Whole bytes by the scalar rule: little-endian words, then single bytes.
__attribute__((always_inline)) inline RowCodeCounts count_whole_bytes_impl(const uint8_t* p, size_t len) {
  RowCodeCounts c;
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t d;
    std::memcpy(&d, p + i, 8);
    count_word(d, kLowBits, c);
  }
  // Remaining bytes one at a time with the 0x55 mask, which covers the four codes of one byte.
  for (; i < len; ++i) count_word(p[i], 0x55, c);
  return c;
}
// The same with the popcount instruction (the generic build counts bits by a
// library call).
__attribute__((target("popcnt"))) RowCodeCounts count_whole_bytes_popcnt(const uint8_t* p, size_t len) {
  return count_whole_bytes_impl(p, len);
}
RowCodeCounts count_whole_bytes_scalar(const uint8_t* p, size_t len) {
  // Probed once per process; a static local is initialised once even with concurrent callers.
  static const bool hw = __builtin_cpu_supports("popcnt");
  return hw ? count_whole_bytes_popcnt(p, len) : count_whole_bytes_impl(p, len);
}

// Partial last byte: only its low 2r bits count.
void count_partial_byte(uint8_t b, unsigned r, RowCodeCounts& c) {
  // Clears every bit above the first r codes, e.g. r = 2 keeps bits 0-3; the mask 0x15 then covers
  // the low bits of codes 0 to 2, enough since r is at most 3.
  const uint8_t kept = static_cast<uint8_t>(b & ~(0xFFu << (2 * r)));
  count_word(kept, 0x15, c);
}

// --- AVX2 ------------------------------------------------------------------

struct PlaneAcc {
  __m256i lo, hi, both;  // 64-bit lanes
};

// Adds the byte-wise popcounts of lo, hi and lo&hi of `k` vectors at p into
// the 64-bit accumulators. k <= 8 keeps the byte sums below 256.
__attribute__((target("avx2"))) inline void accumulate_vectors(const uint8_t* p, int k, PlaneAcc& acc,
                                                               const uint8_t* prefetch_end) {
  const __m256i m55 = _mm256_set1_epi8(0x55);
  __m256i slo = _mm256_setzero_si256(), shi = slo, sboth = slo;
  for (int v = 0; v < k; ++v) {
    const uint8_t* q = p + 32 * v;
    // Prefetches 1024 bytes ahead only while that address stays inside the row.
    if (prefetch_end && q + 1024 < prefetch_end) _mm_prefetch(reinterpret_cast<const char*>(q + 1024), _MM_HINT_T0);
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i lo = _mm256_and_si256(x, m55);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 1), m55);
    const __m256i both = _mm256_and_si256(lo, hi);
    // Each byte of lo or hi has at most four set bits, so eight vectors add at most 32 per byte
    // and the 8-bit sums cannot overflow.
    slo = _mm256_add_epi8(slo, popcnt_bytes_avx2(lo));
    shi = _mm256_add_epi8(shi, popcnt_bytes_avx2(hi));
    sboth = _mm256_add_epi8(sboth, popcnt_bytes_avx2(both));
  }
  const __m256i z = _mm256_setzero_si256();
  // sad against zero adds each group of eight byte sums into one 64-bit lane, moving the small
  // per-call totals into the wide accumulators.
  acc.lo = _mm256_add_epi64(acc.lo, _mm256_sad_epu8(slo, z));
  acc.hi = _mm256_add_epi64(acc.hi, _mm256_sad_epu8(shi, z));
  acc.both = _mm256_add_epi64(acc.both, _mm256_sad_epu8(sboth, z));
}

__attribute__((target("avx2"))) RowCodeCounts plane_totals(const PlaneAcc& acc) {
  const uint64_t plo = hsum_epi64_avx2(acc.lo), phi = hsum_epi64_avx2(acc.hi), pboth = hsum_epi64_avx2(acc.both);
  // The lo plane counts 01 and 11 codes and the hi plane 10 and 11, so removing the both-bits
  // count leaves missing and het.
  return RowCodeCounts{floor_sub(plo, pboth), floor_sub(phi, pboth), pboth};
}

}  // namespace

__attribute__((target("avx2"))) RowCodeCounts count_packed_row_codes_avx2_baseline(const uint8_t* p, size_t len) {
  PlaneAcc acc{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  size_t i = 0;
  if (len >= 128)
    for (; i + 128 <= len; i += 128) accumulate_vectors(p + i, 4, acc, nullptr);
  for (; i + 32 <= len; i += 32) accumulate_vectors(p + i, 1, acc, nullptr);
  const RowCodeCounts vec = plane_totals(acc);
  const RowCodeCounts rest = count_whole_bytes_scalar(p + i, len - i);
  return add_counts(vec, rest);
}

__attribute__((target("avx2"))) RowCodeCounts count_packed_row_codes_avx2(const uint8_t* p, size_t len) {
  PlaneAcc acc{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  size_t i = 0;
  // Written as len - i so the bound cannot overflow; the tail under 256 bytes goes to the baseline
  // kernel.
  for (; len - i >= 256; i += 256) accumulate_vectors(p + i, 8, acc, p + len);
  const RowCodeCounts main = plane_totals(acc);
  return add_counts(main, count_packed_row_codes_avx2_baseline(p + i, len - i));
}

RowCodeCounts count_packed_row_codes_scalar(const uint8_t* row, uint64_t n) {
  const uint64_t nb = n / 4;
  const unsigned r = static_cast<unsigned>(n % 4);
  RowCodeCounts c = count_whole_bytes_scalar(row, nb);
  if (r) count_partial_byte(row[nb], r, c);
  return c;
}

RowCodeCounts count_packed_row_codes(const uint8_t* row, uint64_t n) {
  // Rows under 256 samples stay scalar. E.g. n = 1001 gives 250 whole bytes for the AVX2 kernel
  // and r = 1 code in byte 250, counted separately.
  if (n < 256 || !cpu_has_avx2()) return count_packed_row_codes_scalar(row, n);
  const uint64_t nb = n / 4;
  const unsigned r = static_cast<unsigned>(n % 4);
  RowCodeCounts c = bed_avx2_full_kernel() ? count_packed_row_codes_avx2(row, nb)
                                           : count_packed_row_codes_avx2_baseline(row, nb);
  if (r) {
    RowCodeCounts tail;
    count_partial_byte(row[nb], r, tail);
    c = add_counts(c, tail);
  }
  return c;
}

uint64_t row_called(const RowCodeCounts& c, uint64_t n) { return floor_sub(n, c.missing); }
// het + 2 * hom_alt with both additions saturating.
uint64_t row_allele_sum(const RowCodeCounts& c) { return sat_add(c.het, sat_add(c.hom_alt, c.hom_alt)); }

// --- Tables ------------------------------------------------------------------

PackedByteLut build_packed_byte_lut() {
  PackedByteLut t;
  static constexpr uint8_t kDose[4] = {0, 0, 1, 2};
  // Example: b = 0xE4 holds codes 00, 01, 10, 11 from bit 0 upward, giving called 3, sum 3 and
  // squared sum 5; the largest values, 8 and 16 for 0xFF, fit in a byte.
  for (unsigned b = 0; b < 256; ++b) {
    unsigned called = 0, sum = 0, sq = 0;
    for (unsigned k = 0; k < 4; ++k) {
      const unsigned c = (b >> (2 * k)) & 3;
      t.bytes[4 * b + k] = static_cast<uint8_t>(c);
      called += c != kBedCodeMissing;
      sum += kDose[c];
      sq += kDose[c] * kDose[c];
    }
    t.bytes[1024 + b] = static_cast<uint8_t>(called);
    t.bytes[1280 + b] = static_cast<uint8_t>(sum);
    t.bytes[1536 + b] = static_cast<uint8_t>(sq);
  }
  return t;
}

const PackedByteLut& packed_byte_lut() {
  // Built once on first call; later calls return the same table.
  static const PackedByteLut t = build_packed_byte_lut();
  return t;
}

void build_packed_plane_lut(std::span<uint8_t, 512> dst) {
  for (unsigned b = 0; b < 256; ++b) {
    // The first half gathers bits 0, 2, 4, 6 into nibble bits 0 to 3, the second bits 1, 3, 5, 7;
    // for b = 0xE4 that is 10 and 12.
    dst[b] = static_cast<uint8_t>((b & 1) | ((b >> 1) & 2) | ((b >> 2) & 4) | ((b >> 3) & 8));
    dst[256 + b] = static_cast<uint8_t>(((b >> 1) & 1) | ((b >> 2) & 2) | ((b >> 3) & 4) | ((b >> 4) & 8));
  }
}

// --- Keep/flip and statistics ---------------------------------------------------

KeepFlip bed_row_keep_decision(int64_t n, int64_t called, uint64_t allele_sum, uint64_t het,
                               bool het_filter, float maf_threshold, float max_missing_rate,
                               float het_threshold) {
  // Called is clamped into [0, n] before the unsigned conversion so a negative or oversized value
  // cannot wrap.
  const SiteQcDecision d =
      site_qc_decide(static_cast<uint64_t>(n), static_cast<uint64_t>(std::clamp<int64_t>(called, 0, n)),
                     static_cast<double>(allele_sum), het, het_filter, maf_threshold, max_missing_rate, het_threshold);
  // Flip is reported only for a kept row.
  return {d.keep, d.keep && d.flip};
}

std::tuple<float, float, float> row_stats_from_counts(uint64_t n, uint64_t called, uint64_t allele_sum) {
  const float missing_rate =
      n == 0 ? 0.0f : static_cast<float>(floor_sub(n, called)) / static_cast<float>(n);
  if (called == 0) return {missing_rate, 0.0f, 0.0f};
  // p is the frequency of the second allele among called genotypes: allele_sum 30 over 20 called
  // gives p = 0.75, maf 0.25 and sd = sqrt(0.375), about 0.612.
  const double p = static_cast<double>(allele_sum) / (2.0 * static_cast<double>(called));
  const float maf = static_cast<float>(std::isnan(p) ? 1.0 - p : std::min(p, 1.0 - p));
  float sd = static_cast<float>(std::sqrt(2.0 * p * (1.0 - p)));
  // An allele_sum above 2 * called makes 2p(1-p) negative and its square root NaN, which this
  // turns into 0.
  if (!std::isfinite(sd)) sd = 0.0f;
  return {missing_rate, maf, sd};
}

// --- Flip ----------------------------------------------------------------------

void flip_packed_row_alleles(std::span<const uint8_t> src, std::span<uint8_t> dst) {
  size_t i = 0;
  for (; i + 8 <= src.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, src.data() + i, 8);
    // ~x ^ (x >> 1) at each even bit is 1 exactly when the code's two bits are equal; multiplying
    // by 3 copies that bit to both bits of the code, so 00 and 11 are inverted and 01, 10
    // untouched. Each 8-byte word is read fully before it is written, so src and dst may be the
    // same buffer.
    x ^= 3 * ((~x ^ (x >> 1)) & kLowBits);
    std::memcpy(dst.data() + i, &x, 8);
  }
  // Leftover bytes, fewer than 8, use the byte form of the same rule.
  for (; i < src.size(); ++i) dst[i] = flip_packed_byte(src[i]);
}

void flip_packed_row_alleles_in_place(std::span<uint8_t> buf) {
  flip_packed_row_alleles(buf, buf);
}

// --- Switches ------------------------------------------------------------------

namespace {
std::string switch_value(const char* name) {
  // An unset variable reads as the empty string, which gives each switch its default.
  auto v = env_lowercase_value(name);
  return v ? *v : std::string();
}
}  // namespace

bool bed_avx2_full_kernel() {
  static const bool full = [] {
    const std::string v = switch_value("QORVEL_BED_AVX2_MODE");
    // Default on: only "0", "base" or "baseline" select the baseline kernel.
    return !(v == "0" || v == "base" || v == "baseline");
  }();
  return full;
}

bool bed_decode_simd_enabled() {
  static const bool on = [] {
    const std::string v = switch_value("QV_BED_DECODE_SIMD");
    // Default off: only an explicit yes-like value enables the whole-row decode SIMD path.
    return v == "1" || v == "on" || v == "yes" || v == "true";
  }();
  return on;
}

bool bed_subset_simd_enabled() {
  static const bool on = [] {
    const std::string v = switch_value("QV_BED_SUBSET_SIMD");
    // Default on: only an explicit off-like value disables the subset SIMD path.
    return !(v == "0" || v == "no" || v == "off" || v == "false");
  }();
  return on;
}

}  // namespace qv
