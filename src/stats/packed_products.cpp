#include "stats/packed_products.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <tbb/blocked_range.h>
#include "stats/parallel.h"

namespace qv {

namespace {

// Samples per parallel task: enough work to hide the scheduling, little
// enough to split a block over every thread.
constexpr uint64_t kTaskSamples = 1u << 16;
// The products check for Ctrl+C once per this many blocks.
constexpr uint64_t kBlocksPerCheck = 64;
// The cross products keep at most this many partial sums per block.
constexpr uint64_t kChunksPerBlock = 64;
// A selection of at least one third of the samples is cheaper to treat as a
// whole row (the fast whole-row kernels) than sample by sample.
constexpr uint64_t kWholeRowShare = 3;

bool through_whole_rows(const PackedRowsView& v) {
  return v.all_samples || v.n_sel() * kWholeRowShare >= v.rows.n_samples;
}

bool table_is_finite(const CodeValueTable& t) {
  return std::isfinite(t[0]) && std::isfinite(t[1]) && std::isfinite(t[2]) && std::isfinite(t[3]);
}

inline uint32_t code_at(const uint8_t* row, uint64_t s) {
  return (row[s >> 2] >> ((s * 2) & 6)) & 3u;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

uint64_t grain_rows(uint64_t n_sel) { return std::max<uint64_t>(1, kTaskSamples / std::max<uint64_t>(1, n_sel)); }

using DotFn = float (*)(const uint8_t*, uint64_t, const float*, const float*);
using Add2Fn = void (*)(const uint8_t*, uint64_t, const float*, const float*, float*, float*);

// Lanes of the whole-row dot: 4 accumulators of 8 lanes, 32 samples (8 bytes)
// per step.
constexpr int kLanes = 8;
constexpr int kAccs = 4;
constexpr uint64_t kDotStepBytes = 8;

float reduce_lanes(const float (&acc)[kAccs][kLanes], float tail) {
  float a[kLanes];
  for (int l = 0; l < kLanes; ++l) a[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
  const float s = ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
  return s + tail;
}

float dot_tail(const uint8_t* row, uint64_t from, uint64_t n, const float* table, const float* w) {
  float t = 0.0f;
  for (uint64_t k = from; k < n; ++k) t += table[code_at(row, k)] * w[k];
  return t;
}

}  // namespace

CodeValueTable packed_code_table(PackedCoding coding, bool flip, float maf) {
  const float d00 = flip ? 2.0f : 0.0f;
  const float d11 = flip ? 0.0f : 2.0f;
  if (coding == PackedCoding::Raw) return {d00, 2.0f * maf, 1.0f, d11};
  const float p = std::isnan(maf) ? maf : std::clamp(maf, 0.0f, 1.0f);
  if (coding == PackedCoding::Additive) return {d00, 2.0f * p, 1.0f, d11};
  return {0.0f, 2.0f * p * (1.0f - p), 1.0f, 0.0f};
}

// ---------------------------------------------------------------------------
// Whole-row dot product.

float packed_row_dot_f32_scalar(const uint8_t* row, uint64_t n, const float* table, const float* w) {
  float acc[kAccs][kLanes] = {};
  const uint64_t whole = n >> 2;
  uint64_t i = 0;
  for (; i + kDotStepBytes <= whole; i += kDotStepBytes) {
    for (int u = 0; u < kAccs; ++u) {
      const uint32_t bits = row[i + 2 * u] | (static_cast<uint32_t>(row[i + 2 * u + 1]) << 8);
      const float* wp = w + 4 * i + kLanes * u;
      for (int l = 0; l < kLanes; ++l) acc[u][l] += table[(bits >> (2 * l)) & 3u] * wp[l];
    }
  }
  return reduce_lanes(acc, dot_tail(row, 4 * i, n, table, w));
}

namespace {
// The four table values twice: a permute index reads only its low three bits,
// so the bit above a code (the next sample's low bit) selects the same value
// and the codes need no masking after the shift.
__attribute__((target("avx2"), always_inline)) inline __m256 table_twice_avx2(const float* t) {
  return _mm256_setr_ps(t[0], t[1], t[2], t[3], t[0], t[1], t[2], t[3]);
}
// Per-lane shifts of the samples 0..7 and 8..15 of a 32-bit word.
__attribute__((target("avx2"), always_inline)) inline __m256i lane_shifts_avx2(int half) {
  return half ? _mm256_setr_epi32(16, 18, 20, 22, 24, 26, 28, 30) : _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
}
// table[code] of eight samples of a broadcast 32-bit word.
__attribute__((target("avx2"), always_inline)) inline __m256 lookup8_avx2(__m256 tv, __m256i word, __m256i shifts) {
  return _mm256_permutevar8x32_ps(tv, _mm256_srlv_epi32(word, shifts));
}
}  // namespace

__attribute__((target("avx2"))) float packed_row_dot_f32_avx2(const uint8_t* row, uint64_t n,
                                                              const float* table, const float* w) {
  const __m256 tv = table_twice_avx2(table);
  const __m256i lo = lane_shifts_avx2(0), hi = lane_shifts_avx2(1);
  // Four named accumulators keep the running sums in registers.
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps(), acc2 = _mm256_setzero_ps(),
         acc3 = _mm256_setzero_ps();
  const uint64_t whole = n >> 2;
  uint64_t i = 0;
  for (; i + kDotStepBytes <= whole; i += kDotStepBytes) {
    uint32_t d0, d1;
    std::memcpy(&d0, row + i, 4);
    std::memcpy(&d1, row + i + 4, 4);
    const __m256i w0 = _mm256_set1_epi32(static_cast<int>(d0)), w1 = _mm256_set1_epi32(static_cast<int>(d1));
    const float* wp = w + 4 * i;
    acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(lookup8_avx2(tv, w0, lo), _mm256_loadu_ps(wp)));
    acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(lookup8_avx2(tv, w0, hi), _mm256_loadu_ps(wp + 8)));
    acc2 = _mm256_add_ps(acc2, _mm256_mul_ps(lookup8_avx2(tv, w1, lo), _mm256_loadu_ps(wp + 16)));
    acc3 = _mm256_add_ps(acc3, _mm256_mul_ps(lookup8_avx2(tv, w1, hi), _mm256_loadu_ps(wp + 24)));
  }
  float lanes[kAccs][kLanes];
  _mm256_storeu_ps(lanes[0], acc0);
  _mm256_storeu_ps(lanes[1], acc1);
  _mm256_storeu_ps(lanes[2], acc2);
  _mm256_storeu_ps(lanes[3], acc3);
  return reduce_lanes(lanes, dot_tail(row, 4 * i, n, table, w));
}

float packed_row_dot_f32(const uint8_t* row, uint64_t n, const float* table, const float* w) {
  static const DotFn fn = cpu_has_avx2() ? &packed_row_dot_f32_avx2 : &packed_row_dot_f32_scalar;
  return fn(row, n, table, w);
}

float packed_subset_dot_f32(const uint8_t* row, std::span<const uint64_t> sel, const float* table,
                            const float* w) {
  float acc[kAccs] = {};
  const uint64_t n = sel.size();
  uint64_t k = 0;
  for (; k + kAccs <= n; k += kAccs)
    for (int u = 0; u < kAccs; ++u) acc[u] += table[code_at(row, sel[k + u])] * w[k + u];
  for (; k < n; ++k) acc[0] += table[code_at(row, sel[k])] * w[k];
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

// ---------------------------------------------------------------------------
// Whole-row accumulation into N outputs: y_j[k] += t_j[code k].

namespace {

template <int N>
void add_codes_scalar(const uint8_t* row, uint64_t n, const float* const (&t)[N], float* const (&y)[N]) {
  for (uint64_t k = 0; k < n; ++k) {
    const uint32_t c = code_at(row, k);
    for (int o = 0; o < N; ++o) y[o][k] += t[o][c];
  }
}

template <int N>
__attribute__((target("avx2"))) void add_codes_avx2(const uint8_t* row, uint64_t n, const float* const (&t)[N],
                                                     float* const (&y)[N]) {
  __m256 tv[N];
  for (int o = 0; o < N; ++o) tv[o] = table_twice_avx2(t[o]);
  const __m256i lo = lane_shifts_avx2(0), hi = lane_shifts_avx2(1);
  const uint64_t whole = n >> 2;
  uint64_t i = 0;
  for (; i + 4 <= whole; i += 4) {
    uint32_t d;
    std::memcpy(&d, row + i, 4);
    const __m256i wd = _mm256_set1_epi32(static_cast<int>(d));
    const __m256i ilo = _mm256_srlv_epi32(wd, lo), ihi = _mm256_srlv_epi32(wd, hi);
    for (int o = 0; o < N; ++o) {
      float* p = y[o] + 4 * i;
      _mm256_storeu_ps(p, _mm256_add_ps(_mm256_loadu_ps(p), _mm256_permutevar8x32_ps(tv[o], ilo)));
      _mm256_storeu_ps(p + 8, _mm256_add_ps(_mm256_loadu_ps(p + 8), _mm256_permutevar8x32_ps(tv[o], ihi)));
    }
  }
  for (uint64_t k = 4 * i; k < n; ++k) {
    const uint32_t c = code_at(row, k);
    for (int o = 0; o < N; ++o) y[o][k] += t[o][c];
  }
}

}  // namespace

void packed_row_add_f32_scalar(const uint8_t* row, uint64_t n, const float* t, float* y) {
  add_codes_scalar<1>(row, n, {t}, {y});
}
void packed_row_add_f32_avx2(const uint8_t* row, uint64_t n, const float* t, float* y) {
  add_codes_avx2<1>(row, n, {t}, {y});
}
void packed_row_add2_f32_scalar(const uint8_t* row, uint64_t n, const float* t1, const float* t2, float* y1,
                                float* y2) {
  add_codes_scalar<2>(row, n, {t1, t2}, {y1, y2});
}
void packed_row_add2_f32_avx2(const uint8_t* row, uint64_t n, const float* t1, const float* t2, float* y1,
                              float* y2) {
  add_codes_avx2<2>(row, n, {t1, t2}, {y1, y2});
}

void packed_row_add_f32(const uint8_t* row, uint64_t n, const float* t, float* y) {
  using AddFn = void (*)(const uint8_t*, uint64_t, const float*, float*);
  static const AddFn fn = cpu_has_avx2() ? &packed_row_add_f32_avx2 : &packed_row_add_f32_scalar;
  fn(row, n, t, y);
}

void packed_row_add2_f32(const uint8_t* row, uint64_t n, const float* t1, const float* t2, float* y1,
                         float* y2) {
  static const Add2Fn fn = cpu_has_avx2() ? &packed_row_add2_f32_avx2 : &packed_row_add2_f32_scalar;
  fn(row, n, t1, t2, y1, y2);
}


void packed_subset_add2_f32(const uint8_t* row, std::span<const uint64_t> sel, const float* t1,
                            const float* t2, float* y1, float* y2) {
  for (uint64_t k = 0; k < sel.size(); ++k) {
    const uint32_t c = code_at(row, sel[k]);
    y1[k] += t1[c];
    y2[k] += t2[c];
  }
}

// ---------------------------------------------------------------------------
// Block loops.

namespace {

// Runs body(start, end) for consecutive blocks of `block` rows, checking for
// an interruption once per kBlocksPerCheck full blocks' worth of rows.
template <class Body>
Status for_each_block(uint64_t n_rows, uint64_t block, ProgressSink& interrupt, Body&& body) {
  const uint64_t check_every = std::max<uint64_t>(1, saturating_mul(kBlocksPerCheck, block));
  uint64_t since_check = 0;
  for (uint64_t start = 0; start < n_rows; start += block) {
    const uint64_t end = std::min(n_rows, start + block);
    body(start, end);
    since_check += end - start;
    if (since_check >= check_every) {
      QV_TRY(interrupt.check_interrupt());
      since_check = 0;
    }
  }
  return ok_status();
}

uint64_t effective_block(uint64_t block_rows, uint64_t n_rows) {
  return std::min(std::max<uint64_t>(block_rows, 1), std::max<uint64_t>(n_rows, 1));
}

}  // namespace

Result<std::vector<double>> packed_malpha_blocks_f64(const PackedRowsView& v,
                                                     std::span<const float> alpha,
                                                     PackedCoding coding, uint64_t block_rows,
                                                     Pool& pool, ProgressSink& interrupt) {
  std::vector<double> out(v.rows.rows, 0.0);
  const uint64_t block = effective_block(block_rows, v.rows.rows);
  const uint64_t grain = grain_rows(v.n_sel());
  // A large selection runs through the whole-row kernel with the weights
  // spread over all samples (0 for samples not selected, summed for repeats);
  // a row whose table is not finite keeps the per-sample path, so that a NaN
  // of an unselected sample never reaches the result.
  const bool whole_rows = through_whole_rows(v);
  std::vector<float> spread;
  if (whole_rows && !v.all_samples) {
    spread.assign(v.rows.n_samples, 0.0f);
    for (uint64_t k = 0; k < v.n_sel(); ++k) spread[v.selection[k]] += alpha[k];
  }
  const float* w_all = v.all_samples ? alpha.data() : spread.data();
  auto st = for_each_block(v.rows.rows, block, interrupt, [&](uint64_t start, uint64_t end) {
    pool.run([&] {
      pool_for(tbb::blocked_range<uint64_t>(start, end, grain), [&](const auto& rg) {
        for (uint64_t r = rg.begin(); r != rg.end(); ++r) {
          const auto t = packed_code_table(coding, v.row_flip[r], v.row_maf[r]);
          const bool whole = v.all_samples || (whole_rows && table_is_finite(t));
          const float y = whole ? packed_row_dot_f32(v.rows.row(r), v.rows.n_samples, t.data(), w_all)
                                : packed_subset_dot_f32(v.rows.row(r), v.selection, t.data(), alpha.data());
          out[r] = static_cast<double>(y);
        }
      });
    });
  });
  if (!st.ok()) return st.take_error();
  return out;
}

Result<std::pair<std::vector<double>, std::vector<double>>> cross_grm_alpha_blocks_f64(
    const PackedRowsView& v, std::span<const float> m_alpha, std::span<const float> m_mean,
    uint64_t block_rows, Pool& pool, ProgressSink& interrupt) {
  const uint64_t n_sel = v.n_sel();
  std::vector<double> acc_alpha(n_sel, 0.0), acc_mean(n_sel, 0.0);
  if (v.rows.rows == 0) return std::make_pair(std::move(acc_alpha), std::move(acc_mean));
  const uint64_t block = effective_block(block_rows, v.rows.rows);
  // Each chunk of a block sums its rows in single precision into its own pair
  // of partial vectors; the partials then join the double accumulators in
  // chunk order, so the result does not depend on the thread count.
  // A large selection accumulates over all samples with the whole-row kernel
  // and reads its samples back at the join.
  const bool whole_rows = through_whole_rows(v);
  const uint64_t width = whole_rows ? v.rows.n_samples : n_sel;
  const uint64_t chunk_rows = (block + kChunksPerBlock - 1) / kChunksPerBlock;
  const uint64_t max_chunks = (block + chunk_rows - 1) / chunk_rows;
  std::vector<float> part1(max_chunks * width), part2(max_chunks * width);
  const uint64_t join_grain = std::max<uint64_t>(1024, kTaskSamples / std::max<uint64_t>(1, max_chunks));
  auto st = for_each_block(v.rows.rows, block, interrupt, [&](uint64_t start, uint64_t end) {
    const uint64_t n_chunks = (end - start + chunk_rows - 1) / chunk_rows;
    pool.run([&] {
      pool_for(uint64_t{0}, n_chunks, [&](uint64_t c) {
        float* y1 = part1.data() + c * width;
        float* y2 = part2.data() + c * width;
        std::fill(y1, y1 + width, 0.0f);
        std::fill(y2, y2 + width, 0.0f);
        const uint64_t r1 = std::min(end, start + (c + 1) * chunk_rows);
        for (uint64_t r = start + c * chunk_rows; r < r1; ++r) {
          const auto t = packed_code_table(PackedCoding::Raw, v.row_flip[r], v.row_maf[r]);
          const float wa = m_alpha[r], wm = m_mean[r];
          const float ta[4] = {t[0] * wa, t[1] * wa, t[2] * wa, t[3] * wa};
          const float tm[4] = {t[0] * wm, t[1] * wm, t[2] * wm, t[3] * wm};
          if (whole_rows) packed_row_add2_f32(v.rows.row(r), v.rows.n_samples, ta, tm, y1, y2);
          else packed_subset_add2_f32(v.rows.row(r), v.selection, ta, tm, y1, y2);
        }
      });
      pool_for(tbb::blocked_range<uint64_t>(0, n_sel, join_grain), [&](const auto& rg) {
        for (uint64_t c = 0; c < n_chunks; ++c) {
          const float* y1 = part1.data() + c * width;
          const float* y2 = part2.data() + c * width;
          if (whole_rows && !v.all_samples) {
            for (uint64_t k = rg.begin(); k != rg.end(); ++k) {
              acc_alpha[k] += static_cast<double>(y1[v.selection[k]]);
              acc_mean[k] += static_cast<double>(y2[v.selection[k]]);
            }
          } else {
            for (uint64_t k = rg.begin(); k != rg.end(); ++k) {
              acc_alpha[k] += static_cast<double>(y1[k]);
              acc_mean[k] += static_cast<double>(y2[k]);
            }
          }
        }
      });
    });
  });
  if (!st.ok()) return st.take_error();
  return std::make_pair(std::move(acc_alpha), std::move(acc_mean));
}

}  // namespace qv
