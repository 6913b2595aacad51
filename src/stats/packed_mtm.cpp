#include "stats/packed_mtm.h"

#include <immintrin.h>
#include <tbb/blocked_range.h>
#include "stats/parallel.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "math/bed_decode.h"
#include "math/bedmath.h"
#include "stats/grm.h"

namespace qv {

size_t packed_mtm_block_rows(uint64_t block_rows, uint64_t n_rows, uint64_t n_sel, uint64_t reserve_samples,
                             uint64_t threads) {
  return grm_packed_block_rows(std::max<uint64_t>(block_rows, 1), std::max<uint64_t>(n_rows, 1), n_sel,
                               reserve_samples, resolve_grm_threads(threads), sizeof(double));
}

bool packed_mtm_scratch_enabled() {
  const char* name = "QV_GRM_PACKED_CBLAS_BETA0";
  return !env_get(name) || grm_env_switch(name);
}

Status decode_raw_block_f64(const PackedMtmJob& job, uint64_t start, uint64_t end, std::span<double> out,
                            Pool& pool) {
  const size_t n_sel = job.samples.size();
  if (end < start || (end - start) > out.size() / std::max<size_t>(n_sel, 1))
    return err("decode_raw_block_f64: out_block too small");
  const uint8_t* codes = packed_byte_lut().codes();
  pool.run([&] {
    pool_for(start, end, [&](uint64_t r) {
      const CodeValueTable64 table =
          dosage_code_table64(job.row_flip[r], 2.0 * static_cast<double>(job.row_maf[r]));
      double* dst = out.data() + (r - start) * n_sel;
      if (job.full_sample)
        decode_packed_row_f64(job.record.row(r), job.record.n_samples, codes, table, dst);
      else
        decode_packed_indices_f64(job.record.row(r), job.samples, table, dst);
    });
  });
  return ok_status();
}

void add_scaled_dosages_f64_scalar(double* y, const uint8_t* x, double a, size_t n) {
  for (size_t i = 0; i < n; ++i) y[i] += a * static_cast<double>(x[i]);
}

__attribute__((target("avx2"))) void add_scaled_dosages_f64_avx2(double* y, const uint8_t* x, double a, size_t n) {
  const __m256d av = _mm256_set1_pd(a);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i w = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + i)));
    const __m256d lo = _mm256_cvtepi32_pd(_mm256_castsi256_si128(w));
    const __m256d hi = _mm256_cvtepi32_pd(_mm256_extracti128_si256(w, 1));
    _mm256_storeu_pd(y + i, _mm256_add_pd(_mm256_loadu_pd(y + i), _mm256_mul_pd(av, lo)));
    _mm256_storeu_pd(y + i + 4, _mm256_add_pd(_mm256_loadu_pd(y + i + 4), _mm256_mul_pd(av, hi)));
  }
  add_scaled_dosages_f64_scalar(y + i, x + i, a, n - i);
}

void add_scaled_dosages_f64(double* y, const uint8_t* x, double a, size_t n) {
  if (cpu_has_avx2()) add_scaled_dosages_f64_avx2(y, x, a, n);
  else add_scaled_dosages_f64_scalar(y, x, a, n);
}

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

Result<size_t> buffer_size(size_t a, size_t b, size_t value_size) {
  size_t n = 0;
  if (__builtin_mul_overflow(a, b, &n) || n > PTRDIFF_MAX / value_size)
    return err(ErrKind::Memory, "packed_mtm_f64: buffer size overflow");
  return n;
}

Result<std::vector<double>> zeroed(size_t a, size_t b) {
  auto n = buffer_size(a, b, sizeof(double));
  if (!n) return n.take_error();
  try {
    return std::vector<double>(*n, 0.0);
  } catch (const std::bad_alloc&) {
    return err(ErrKind::Memory, fmt::format("packed_mtm_f64: cannot allocate {} float64 values", *n));
  }
}

// A buffer whose every value is written before it is read.
template <class T>
Result<std::unique_ptr<T[]>> unfilled(size_t a, size_t b) {
  auto n = buffer_size(a, b, sizeof(T));
  if (!n) return n.take_error();
  try {
    return std::make_unique_for_overwrite<T[]>(*n);
  } catch (const std::bad_alloc&) {
    return err(ErrKind::Memory, fmt::format("packed_mtm_f64: cannot allocate {} bytes", *n * sizeof(T)));
  }
}

void print_stage_timing(const PackedMtmJob& job, double decode, double gemm, double total) {
  const double other = std::max(0.0, total - decode - gemm);
  auto pct = [&](double s) { return total > 0 ? s * 100.0 / total : 0.0; };
  grm_print_stderr_line(fmt::format(
      "Packed MTM stage timing: decode={:.3f}s ({:.1f}%), gemm={:.3f}s ({:.1f}%), other={:.3f}s ({:.1f}%), "
      "total={:.3f}s, row_step={}, n_samples={}, full_sample={}, threads={}\n",
      decode, pct(decode), gemm, pct(gemm), other, pct(other), total, job.row_step, job.samples.size(),
      job.full_sample ? "yes" : "no", job.threads_shown));
}

// A row goes the float64 way when more than one in 16 of its selected calls
// is missing: its missing-call terms would cost more than its share of the
// float64 product.
bool mostly_missing(size_t missing, size_t n) { return missing * 16 > n; }

// The called dosages of row r (0, 1 or 2 after the flip; 0 for a missing
// call) into dst, and the positions of its missing calls, ascending, into
// `missing`; a row with missing calls is copied to `bytes` too, the compact
// form its missing-call terms read.
void decode_called_row(const PackedMtmJob& job, const SampleSubsetMap& map, uint64_t r, const uint8_t* codes,
                       float* dst, uint8_t* bytes, std::vector<uint32_t>& missing) {
  const CodeValueTable table = dosage_code_table(job.row_flip[r], -1.0f);
  if (job.full_sample)
    decode_packed_row_f32(job.record.row(r), job.record.n_samples, codes, table, dst);
  else
    decode_packed_subset_f32(job.record.row(r), map, table, dst);
  missing.clear();
  const size_t n = job.samples.size();
  uint32_t sign = 0;
  for (size_t j = 0; j < n; ++j) sign |= std::bit_cast<uint32_t>(dst[j]);
  if ((sign & 0x80000000u) == 0) return;
  for (size_t j = 0; j < n; ++j) {
    if (dst[j] < 0.0f) {
      dst[j] = 0.0f;
      missing.push_back(static_cast<uint32_t>(j));
    }
  }
  for (size_t j = 0; j < n; ++j) bytes[j] = static_cast<uint8_t>(dst[j]);
}

// The terms of the missing calls of the float32 rows of a block. With M = C +
// E (C the called dosages, E = 2 * maf at the missing calls and 0 elsewhere),
// M'M = C'C + E'C + C'E + E'E. Row j of G receives row j of E'C in full (its
// diagonal entry is 0: C is 0 where E is not) and the lower part of row j of
// E'E. The upper triangle of G then holds only (E'C)(j, i) for j < i, which
// the last pass adds to (i, j) as (C'E)(i, j).
void add_missing_terms(const PackedMtmJob& job, uint64_t start, size_t k, const uint8_t* bytes,
                       const std::vector<std::vector<uint32_t>>& missing, double* G, Pool& pool) {
  const size_t n = job.samples.size();
  size_t total = 0;
  for (size_t i = 0; i < k; ++i) total += missing[i].size();
  if (total == 0) return;
  // Block rows with a missing call at each position j, in row order.
  std::vector<size_t> first(n + 1, 0);
  for (size_t i = 0; i < k; ++i)
    for (uint32_t j : missing[i]) ++first[j + 1];
  for (size_t j = 0; j < n; ++j) first[j + 1] += first[j];
  std::vector<uint32_t> rows(total);
  {
    std::vector<size_t> next(first.begin(), first.end() - 1);
    for (size_t i = 0; i < k; ++i)
      for (uint32_t j : missing[i]) rows[next[j]++] = static_cast<uint32_t>(i);
  }
  pool.run([&] {
    pool_for(tbb::blocked_range<size_t>(0, n, 16), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t j = range.begin(); j < range.end(); ++j) {
        double* g = G + j * n;
        for (size_t e = first[j]; e < first[j + 1]; ++e) {
          const size_t i = rows[e];
          const double a = 2.0 * static_cast<double>(job.row_maf[start + i]);
          add_scaled_dosages_f64(g, bytes + i * n, a, n);
          for (uint32_t j2 : missing[i]) {
            if (j2 > j) break;
            g[j2] += a * a;
          }
        }
      }
    });
  });
}

// Lower triangle of the float32 sums into G.
void fold_exact(double* G, const float* S, size_t n, Pool& pool) {
  pool.run([&] {
    pool_for(tbb::blocked_range<size_t>(0, n, 64), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t i = range.begin(); i < range.end(); ++i)
        for (size_t j = 0; j <= i; ++j) G[i * n + j] += static_cast<double>(S[i * n + j]);
    });
  });
}

// Entry (i, j) below the diagonal gains entry (j, i), the transposed
// missing-call terms kept above it, and the sum goes to both; in tiles, a row
// of tiles per task.
void combine_and_mirror(double* G, size_t n, Pool& pool) {
  constexpr size_t kTile = 64;
  pool.run([&] {
    pool_for(size_t{0}, (n + kTile - 1) / kTile, [&](size_t bi) {
      const size_t i0 = bi * kTile, i1 = std::min(n, i0 + kTile);
      for (size_t j0 = 0; j0 <= i0; j0 += kTile) {
        const size_t j1 = std::min(n, j0 + kTile);
        for (size_t i = i0; i < i1; ++i)
          for (size_t j = j0; j < std::min(j1, i); ++j)
            G[i * n + j] = G[j * n + i] = G[i * n + j] + G[j * n + i];
      }
    });
  });
}

}  // namespace

Result<std::vector<double>> packed_mtm_run(const PackedMtmJob& job, Pool& pool, ProgressSink& points,
                                           ProgressSink& interrupt) {
  const auto t_total = Clock::now();
  const size_t n = job.samples.size();
  const uint64_t m = job.record.rows;
  const size_t rows_cap = std::min<uint64_t>(job.row_step, m);
  auto acc = zeroed(n, n);
  if (!acc) return acc.take_error();
  auto called_buf = unfilled<float>(rows_cap, n);
  if (!called_buf) return called_buf.take_error();
  auto exact_buf = unfilled<float>(n, n);
  if (!exact_buf) return exact_buf.take_error();
  auto bytes_buf = unfilled<uint8_t>(rows_cap, n);
  if (!bytes_buf) return bytes_buf.take_error();
  float* called = called_buf->get();  // the block's called dosages
  uint8_t* bytes = bytes_buf->get();  // the same, for rows with missing calls
  float* exact = exact_buf->get();    // float32 sums, lower triangle
  std::vector<double>& G = acc.value();
  const SampleSubsetMap map = job.full_sample ? SampleSubsetMap{} : build_sample_subset_map(job.samples);
  const uint8_t* codes = packed_byte_lut().codes();
  std::vector<std::vector<uint32_t>> missing(rows_cap);
  // Rows with mostly missing calls, gathered in float64 over blocks until
  // rows_cap of them wait, and the scratch of their product; both made when
  // the first such row comes.
  std::vector<size_t> dense_rows;
  std::vector<double> dense, scratch;
  size_t dense_held = 0;
  auto add_dense = [&] {
    grm_block_syrk_accumulate_f64(G.data(), G.size(), dense.data(), dense_held, n, false, job.scratch,
                                  job.scratch ? scratch.data() : nullptr, &pool.arena());
    dense_held = 0;
  };
  uint64_t exact_rows = 0;  // rows summed in `exact` since its last fold
  double t_decode = 0, t_gemm = 0;
  uint64_t last = 0;
  for (uint64_t start = 0, end = 0; start < m; start = end) {
    QV_TRY(interrupt.check_interrupt());
    end = std::min<uint64_t>(start + std::min<uint64_t>(job.row_step, m - start), m);
    const size_t k = end - start;
    auto t0 = Clock::now();
    pool.run([&] {
      pool_for(start, end, [&](uint64_t r) {
        decode_called_row(job, map, r, codes, called + (r - start) * n, bytes + (r - start) * n,
                          missing[r - start]);
      });
    });
    dense_rows.clear();
    for (size_t i = 0; i < k; ++i)
      if (mostly_missing(missing[i].size(), n)) dense_rows.push_back(i);
    if (!dense_rows.empty()) {
      if (dense.empty()) {
        auto d = zeroed(rows_cap, n);
        if (!d) return d.take_error();
        dense = std::move(d.value());
        if (job.scratch) {
          auto s = zeroed(n, n);
          if (!s) return s.take_error();
          scratch = std::move(s.value());
        }
      }
      if (dense_held + dense_rows.size() > rows_cap) {
        const auto t1 = Clock::now();
        add_dense();
        t_gemm += seconds_since(t1);
      }
      // The whole row moves to the float64 rows and leaves zeros behind.
      pool.run([&] {
        pool_for(size_t{0}, dense_rows.size(), [&](size_t h) {
          const size_t i = dense_rows[h];
          float* c = called + i * n;
          double* d = dense.data() + (dense_held + h) * n;
          for (size_t j = 0; j < n; ++j) d[j] = c[j];
          const double a = 2.0 * static_cast<double>(job.row_maf[start + i]);
          for (uint32_t j : missing[i]) d[j] = a;
          std::fill(c, c + n, 0.0f);
          missing[i].clear();
        });
      });
      dense_held += dense_rows.size();
    }
    t_decode += seconds_since(t0);
    t0 = Clock::now();
    // Called dosages are 0, 1 or 2: float32 sums of their products over at
    // most kPackedMtmExactRows rows stay integers of at most 2^24, which
    // float32 holds exactly whatever the order of the additions.
    for (size_t off = 0; off < k;) {
      if (exact_rows == kPackedMtmExactRows) {
        fold_exact(G.data(), exact, n, pool);
        exact_rows = 0;
      }
      const size_t c = std::min<uint64_t>(k - off, kPackedMtmExactRows - exact_rows);
      grm_block_syrk_accumulate_f32(exact, called + off * n, c, n, exact_rows == 0, false,
                                    &pool.arena());
      exact_rows += c;
      off += c;
    }
    add_missing_terms(job, start, k, bytes, missing, G.data(), pool);
    t_gemm += seconds_since(t0);
    QV_TRY(grm_progress_point(points, end, m, job.progress_every, last, end == m));
  }
  auto t0 = Clock::now();
  if (exact_rows > 0) fold_exact(G.data(), exact, n, pool);
  if (dense_held > 0) add_dense();
  t_gemm += seconds_since(t0);
  combine_and_mirror(G.data(), n, pool);
  if (job.stage_timing) print_stage_timing(job, t_decode, t_gemm, seconds_since(t_total));
  return std::move(G);
}

}  // namespace qv
