/*
 * Turns rows of 2-bit packed genotype codes into float or double values. Each packed byte picks
 * four codes from a `codes` table, and a four-entry value table maps each code to its output. The
 * value table is built per row from flip, mean and inverse SD, or from a decode mode and maf.
 * Whole rows go through scalar or AVX2 byte paths, chosen at run time by size, switches and a CPU
 * test. Selected samples go through a precomputed byte-and-shift map or `packed_code`. Block
 * decoding runs rows in parallel inside a task arena when one is given.
 */
#include "math/bed_decode.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <tbb/blocked_range.h>
#include "stats/parallel.h"

#include "math/bedmath.h"

namespace qv {

// For each selected sample, stores the byte that holds it and its bit shift within that byte;
// sample index 13 gives byte 3 and shift 26 & 6 = 2.
SampleSubsetMap build_sample_subset_map(std::span<const uint64_t> sample_indices) {
  SampleSubsetMap m;
  m.sample_byte_idx.resize(sample_indices.size());
  m.sample_bit_shift.resize(sample_indices.size());
  for (size_t k = 0; k < sample_indices.size(); ++k) {
    m.sample_byte_idx[k] = sample_indices[k] >> 2;
    m.sample_bit_shift[k] = static_cast<uint8_t>((sample_indices[k] * 2) & 6);
  }
  return m;
}

namespace {
// Starts at `first_byte`, so a caller that has already written the whole bytes only needs the
// partial last byte. With n_samples = 10: nb = 2, r = 2, and samples 8 and 9 come from row[2].
template <class T, class Table>
inline void decode_row_scalar(const uint8_t* row, uint64_t n_samples, const uint8_t* codes,
                              const Table& table, T* out, uint64_t first_byte) {
  const uint64_t nb = n_samples >> 2;
  for (uint64_t b = first_byte; b < nb; ++b) {
    const uint8_t* c = codes + 4u * row[b];
    T* o = out + 4 * b;
    o[0] = table[c[0]];
    o[1] = table[c[1]];
    o[2] = table[c[2]];
    o[3] = table[c[3]];
  }
  const unsigned r = static_cast<unsigned>(n_samples & 3);
  if (r) {
    const uint8_t* c = codes + 4u * row[nb];
    for (unsigned k = 0; k < r; ++k) out[4 * nb + k] = table[c[k]];
  }
}

// Loads the four codes of each byte and widens them into eight 32-bit lanes, used as permute
// indices.
__attribute__((target("avx2"))) inline __m256i codes_of_two_bytes(const uint8_t* codes, uint8_t b0, uint8_t b1) {
  uint32_t c0, c1;
  std::memcpy(&c0, codes + 4u * b0, 4);
  std::memcpy(&c1, codes + 4u * b1, 4);
  const uint64_t both = static_cast<uint64_t>(c0) | (static_cast<uint64_t>(c1) << 32);
  return _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(both)));
}

// Repeats the table in both 128-bit halves, so a code of 0 to 3 selects table[code] in either
// half.
__attribute__((target("avx2"))) inline __m256 table_vector(const CodeValueTable& t) {
  return _mm256_setr_ps(t[0], t[1], t[2], t[3], t[0], t[1], t[2], t[3]);
}
}  // namespace

void decode_packed_row_f32_scalar(const uint8_t* row, uint64_t n_samples, const uint8_t* codes,
                                  const CodeValueTable& table, float* out) {
  // Whole bytes two samples at a time: a 16-entry table of value pairs per
  // nibble (the same bits as four single lookups), then the partial byte.
  uint32_t bits[4];
  std::memcpy(bits, table.data(), sizeof bits);
  uint64_t pair[16];
  // Each entry is two floats' bits: the low two bits of v pick the first and the high two bits
  // pick the second. Nibble 9 gives table[1] then table[2].
  for (unsigned v = 0; v < 16; ++v) pair[v] = bits[v & 3] | (static_cast<uint64_t>(bits[v >> 2]) << 32);
  const uint64_t nb = n_samples >> 2;
  // Each byte fills four outputs: its low nibble fills the first two samples and its high nibble
  // the next two.
  for (uint64_t b = 0; b < nb; ++b) {
    const uint8_t x = row[b];
    std::memcpy(out + 4 * b, &pair[x & 15], 8);
    std::memcpy(out + 4 * b + 2, &pair[x >> 4], 8);
  }
  // Passes nb as `first_byte`, so only the leftover samples of a partial byte go through `codes`.
  decode_row_scalar(row, n_samples, codes, table, out, nb);
}

void decode_packed_row_f64(const uint8_t* row, uint64_t n_samples, const uint8_t* codes,
                           const CodeValueTable64& table, double* out) {
  decode_row_scalar(row, n_samples, codes, table, out, 0);
}

// `out` must hold 4 * n_bytes floats. Each inner store writes eight floats for two bytes, so one
// outer pass covers 16 bytes, or 64 samples.
__attribute__((target("avx2"))) void decode_packed_bytes_avx2_f32(const uint8_t* row, size_t n_bytes,
                                                                  const uint8_t* codes,
                                                                  const CodeValueTable& table, float* out) {
  const __m256 tv = table_vector(table);
  size_t b = 0;
  for (; b + 16 <= n_bytes; b += 16) {
    for (size_t k = 0; k < 16; k += 2) {
      const __m256i idx = codes_of_two_bytes(codes, row[b + k], row[b + k + 1]);
      _mm256_storeu_ps(out + 4 * (b + k), _mm256_permutevar8x32_ps(tv, idx));
    }
  }
  // Tail of fewer than 16 bytes: pairs of bytes as groups of eight, then the
  // four samples of an odd last byte one by one.
  for (; b + 2 <= n_bytes; b += 2) {
    const __m256i idx = codes_of_two_bytes(codes, row[b], row[b + 1]);
    _mm256_storeu_ps(out + 4 * b, _mm256_permutevar8x32_ps(tv, idx));
  }
  if (b < n_bytes) {
    const uint8_t* c = codes + 4u * row[b];
    for (unsigned k = 0; k < 4; ++k) out[4 * b + k] = table[c[k]];
  }
}

// Gathers eight selected samples' codes into an aligned array with scalar loads, then maps all
// eight to values with a single permute. `& 7` keeps the shift inside a byte.
__attribute__((target("avx2"))) void decode_packed_subset_avx2_f32(const uint8_t* row, const SampleSubsetMap& map,
                                                                   const CodeValueTable& table, float* out) {
  const __m256 tv = table_vector(table);
  const size_t n = map.size();
  const uint64_t* bi = map.sample_byte_idx.data();
  const uint8_t* sh = map.sample_bit_shift.data();
  size_t k = 0;
  alignas(32) int32_t c[8];
  for (; k + 8 <= n; k += 8) {
    for (int l = 0; l < 8; ++l) c[l] = (row[bi[k + l]] >> (sh[k + l] & 7)) & 3;
    const __m256i idx = _mm256_load_si256(reinterpret_cast<const __m256i*>(c));
    _mm256_storeu_ps(out + k, _mm256_permutevar8x32_ps(tv, idx));
  }
  for (; k < n; ++k) out[k] = table[(row[bi[k]] >> (sh[k] & 7)) & 3];
}

void decode_packed_row_f32(const uint8_t* row, uint64_t n_samples, const uint8_t* codes,
                           const CodeValueTable& table, float* out) {
  // The AVX2 path is taken only for at least 128 samples (32 whole bytes), and only when both the
  // switch and the CPU test pass.
  if (n_samples >= 128 && bed_decode_simd_enabled() && cpu_has_avx2()) {
    const uint64_t nb = n_samples >> 2;
    decode_packed_bytes_avx2_f32(row, nb, codes, table, out);
    // The whole bytes were written above.
    decode_row_scalar(row, n_samples, codes, table, out, nb);  // partial byte only
    return;
  }
  decode_packed_row_f32_scalar(row, n_samples, codes, table, out);
}

void decode_packed_subset_f32(const uint8_t* row, const SampleSubsetMap& map, const CodeValueTable& table,
                              float* out) {
  // Smaller subsets, or a failed switch or CPU test, take the scalar loop below.
  if (map.size() >= 32 && bed_subset_simd_enabled() && cpu_has_avx2()) {
    decode_packed_subset_avx2_f32(row, map, table, out);
    return;
  }
  const size_t n = map.size();
  for (size_t k = 0; k < n; ++k)
    out[k] = table[(row[map.sample_byte_idx[k]] >> (map.sample_bit_shift[k] & 7)) & 3];
}

void decode_packed_indices_f32(const uint8_t* row, std::span<const uint64_t> sample_indices,
                               const CodeValueTable& table, float* out) {
  for (size_t k = 0; k < sample_indices.size(); ++k) out[k] = table[packed_code(row, sample_indices[k])];
}

void decode_packed_indices_f64(const uint8_t* row, std::span<const uint64_t> sample_indices,
                               const CodeValueTable64& table, double* out) {
  for (size_t k = 0; k < sample_indices.size(); ++k) out[k] = table[packed_code(row, sample_indices[k])];
}

// `row_scratch` must hold n_samples floats. Uncalled codes decode to -9 and are told apart by
// being negative. Example: selected values 0, 2 and one uncalled give mean 1, variance (4 - 4/2) /
// 3 = 0.667 (divided by n_sel, not by the called count), and outputs -1, 1, 0.
std::pair<double, double> decode_packed_row_subset_centered_f32(
    const uint8_t* row, uint64_t n_samples, std::span<const uint64_t> sample_indices, bool flip,
    float default_mean, float scale_floor, unsigned method, const uint8_t* codes, float* row_scratch,
    std::span<float> out) {
  decode_packed_row_f32(row, n_samples, codes, dosage_code_table(flip, -9.0f), row_scratch);
  const size_t n_sel = sample_indices.size();
  uint64_t called = 0;
  double sum = 0.0, sumsq = 0.0;
  for (size_t k = 0; k < n_sel; ++k) {
    const float v = row_scratch[sample_indices[k]];
    out[k] = v;
    if (v >= 0.0f) {
      ++called;
      sum += v;
      sumsq += static_cast<double>(v) * v;
    }
  }
  // With no called sample, every entry becomes `default_mean`, so the centered row is all zeros
  // and f stays 0.
  float mean = default_mean, f = 0.0f, variance = 0.0f;
  if (called > 0) {
    const double c = static_cast<double>(called);
    const double m = sum / c;
    const double p = std::clamp(m / 2.0, 0.0, 1.0);
    mean = static_cast<float>(m);
    f = static_cast<float>(std::max(2.0 * p * (1.0 - p), 0.0));
    variance = static_cast<float>(
        std::max(std::max(sumsq - sum * sum / c, 0.0) / static_cast<double>(n_sel), 0.0));
  }
  float scale = 1.0f;
  // Method 2 divides by sqrt(2p(1-p)). At or below `scale_floor`, scale is 0 and the whole row
  // becomes zero.
  if (method == 2) scale = f > scale_floor ? 1.0f / std::sqrt(f) : 0.0f;
  for (float& x : out) {
    if (x < 0.0f) x = mean;
    x = (x - mean) * scale;
  }
  return {static_cast<double>(variance), static_cast<double>(n_sel) * static_cast<double>(mean)};
}

CodeValueTable standardized_code_table(bool flip, float mean, float inv_sd) {
  // A row without variance contributes nothing, whatever its mean holds (a
  // NaN or infinite mean times 0 would otherwise fill the row with NaN).
  if (inv_sd == 0.0f) return CodeValueTable{0.0f, 0.0f, 0.0f, 0.0f};
  // Flip swaps the values of codes 0 and 3. Code 2 always stands for 1, and code 1 is given 0
  // after standardizing.
  const float d00 = flip ? 2.0f : 0.0f;
  const float d11 = flip ? 0.0f : 2.0f;
  return CodeValueTable{(d00 - mean) * inv_sd, 0.0f, (1.0f - mean) * inv_sd, (d11 - mean) * inv_sd};
}

void decode_standardized_packed_row_f32(const StandardizedBlockArgs& a, const SampleSubsetMap& map,
                                        uint64_t i, const uint8_t* codes, float* out_row) {
  const uint64_t pos = a.row_offset + i;
  // `pos` indexes the per-row flip, mean and SD arrays. `row_indices`, when present, maps it to a
  // different packed row.
  const uint64_t b = a.row_indices ? a.row_indices[pos] : pos;
  const uint8_t* row = a.packed + b * a.bytes_per_snp;
  const CodeValueTable table = standardized_code_table(a.row_flip[pos], a.row_mean[pos], a.row_inv_sd[pos]);
  if (a.use_all_samples)
    decode_packed_row_f32(row, a.n_samples, codes, table, out_row);
  else
    decode_packed_subset_f32(row, map, table, out_row);
}

Status decode_standardized_packed_block_f32(const StandardizedBlockArgs& a, std::span<float> out,
                                            const uint8_t* codes, tbb::task_arena* pool) {
  // With no selected samples there is nothing to write. Otherwise `out` must hold a whole number
  // of rows.
  if (a.n_selected == 0) return ok_status();
  if (out.size() % a.n_selected != 0) return err("decode_standardized_packed_block_f32: output length mismatch");
  if (out.empty()) return ok_status();
  SampleSubsetMap map;
  if (!a.use_all_samples) map = build_sample_subset_map({a.sample_indices, a.n_selected});
  const uint64_t rows = out.size() / a.n_selected;
  // Each row writes only its own slice of `out`, and `map` is only read inside the loop.
  if (pool) {
    enter_arena(*pool, [&] {
      pool_for(uint64_t{0}, rows, [&](uint64_t i) {
        decode_standardized_packed_row_f32(a, map, i, codes, out.data() + i * a.n_selected);
      });
    });
  } else {
    for (uint64_t i = 0; i < rows; ++i)
      decode_standardized_packed_row_f32(a, map, i, codes, out.data() + i * a.n_selected);
  }
  return ok_status();
}

// Raw and Additive differ only in clamping maf to [0, 1] before passing 2 * maf to
// `dosage_code_table`. Dominance ignores flip: maf 0.1 gives codes 0 and 3 the value 0, code 1 the
// value 0.18 and code 2 the value 1.
CodeValueTable block_code_table(BlockDecodeMode mode, bool flip, float maf) {
  switch (mode) {
    case BlockDecodeMode::Raw:
      return dosage_code_table(flip, 2.0f * maf);
    case BlockDecodeMode::Additive:
      return dosage_code_table(flip, 2.0f * std::clamp(maf, 0.0f, 1.0f));
    case BlockDecodeMode::Dominance: {
      const float p = std::clamp(maf, 0.0f, 1.0f);
      return CodeValueTable{0.0f, 2.0f * p * (1.0f - p), 1.0f, 0.0f};
    }
  }
  // Reached only for a mode value outside the three cases above, which is then treated as Raw.
  return dosage_code_table(flip, 2.0f * maf);
}

// Row r = first + k. Without a sample list, all n_samples are decoded through the shared byte LUT;
// with one, each listed index is looked up by `packed_code`.
void decode_block_row_f32(uint64_t first, uint64_t k, const uint8_t* packed, uint64_t bytes_per_snp,
                          uint64_t n_samples, const bool* row_flip, const float* row_maf,
                          const std::vector<uint64_t>* sample_indices, BlockDecodeMode mode, float* out) {
  const uint64_t r = first + k;
  const uint8_t* row = packed + r * bytes_per_snp;
  const CodeValueTable t = block_code_table(mode, row_flip[r], row_maf[r]);
  if (!sample_indices)
    decode_packed_row_f32(row, n_samples, packed_byte_lut().codes(), t, out);
  else
    decode_packed_indices_f32(row, *sample_indices, t, out);
}

// The sums take every selected value, including `missing` wherever it was filled in.
std::pair<double, double> decode_row_with_stats_f64(const uint8_t* row, std::span<const uint64_t> sample_indices,
                                                    bool flip, double missing, double* out) {
  const CodeValueTable64 t = dosage_code_table64(flip, missing);
  double sum = 0.0, sumsq = 0.0;
  for (size_t k = 0; k < sample_indices.size(); ++k) {
    const double v = t[packed_code(row, sample_indices[k])];
    out[k] = v;
    sum += v;
    sumsq += v * v;
  }
  return {sum, sumsq};
}

}  // namespace qv
