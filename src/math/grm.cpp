// Relationship matrices that also return each marker row's centre sum and the
// denominator, in single and double precision. One block buffer; decode and
// accumulation alternate (no worker thread), always by syrk.
#include <algorithm>
#include <cmath>
#include <type_traits>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include "stats/parallel.h"

#include "math/bed_decode.h"
#include "math/bedmath.h"
#include "stats/grm.h"

namespace qv {

// Validates the packed arguments and builds a job that keeps a pointer to `input`, so `input` must
// outlive the job and every loop run on it. A positive thread count takes a cached pool; otherwise
// `job.pool` stays empty and the loop uses the global pool.
Result<GrmStatsJob> grm_prepare_stats_job(const GrmPackedArgs& args, GrmPackedInput& input) {
  QV_TRY(grm_validate_packed(args, input));
  GrmStatsJob job;
  job.input = &input;
  job.n_used = input.sample_indices.size();
  if (args.threads > 0) {
    auto pool = cached_thread_pool(args.threads);
    if (!pool) return pool.take_error();
    job.pool = std::move(pool.value());
  }
  job.row_step = grm_packed_row_step(args, input, args.threads);
  job.scratch = grm_env_switch("QV_GRM_PACKED_CBLAS_BETA0");
  // A progress interval of 0 falls back to one report per block of `row_step` rows.
  job.progress_every = args.progress_every == 0 ? job.row_step : args.progress_every;
  return job;
}

namespace {

// Float64 counterpart of the subset-centred decode: nothing is rounded to
// float32. Returns (variance, mean).
std::pair<double, double> decode_subset_centered_f64(const GrmPackedInput& in, size_t i, double h,
                                                     const uint8_t* codes, std::vector<double>& scratch,
                                                     double* out) {
  // The loop below treats every negative decoded value as a missing call, so the -9.0 passed here
  // must stay negative.
  const CodeValueTable64 table = dosage_code_table64(in.row_flip[i], -9.0);
  // Decodes the whole row into `scratch` (`n_samples` long); only the positions in
  // `sample_indices` are then copied to `out`.
  decode_packed_row_f64(in.record.row(i), in.record.n_samples, codes, table, scratch.data());
  const size_t n_used = in.sample_indices.size();
  double called = 0, sum = 0, sumsq = 0;
  for (size_t k = 0; k < n_used; ++k) {
    const double x = scratch[in.sample_indices[k]];
    out[k] = x;
    if (x >= 0) {
      called += 1;
      sum += x;
      sumsq += x * x;
    }
  }
  // Worked example: dosages 0, 1, 2 and one missing with `n_used` = 4 give called 3, sum 3, sumsq
  // 5, so mean 1, p 0.5, f 0.5 and variance (5 - 9/3) / 4 = 0.5. The variance divides by `n_used`,
  // not by the called count.
  double mean, f, variance;
  if (called > 0) {
    mean = sum / called;
    const double p = std::clamp(mean / 2.0, 0.0, 1.0);
    f = std::max(2.0 * p * (1.0 - p), 0.0);
    variance = std::max(std::max(sumsq - sum * sum / called, 0.0) / static_cast<double>(n_used), 0.0);
  } else {
    // With no calls every entry is imputed at 2h below, so the row centres to all zeros.
    mean = 2.0 * h;
    f = 0;
    variance = 0;
  }
  double s = 1.0;
  if (in.method == 2) s = f > 1e-12 ? 1.0 / std::sqrt(f) : 0.0;
  for (size_t k = 0; k < n_used; ++k) {
    // Missing entries take the row mean, so they add nothing after centring.
    const double x = out[k] >= 0 ? out[k] : mean;
    out[k] = (x - mean) * s;
  }
  return {variance, mean};
}

template <class T>
Result<GrmWithStats<T>> stats_loop(const GrmStatsJob& job, ProgressSink& progress) {
  constexpr bool kF32 = std::is_same_v<T, float>;
  const GrmPackedInput& in = *job.input;
  const size_t n = job.n_used;
  const size_t m = in.record.rows;
  // Clamping the step to 1 keeps the loop advancing when `row_step` is 0.
  const size_t step = std::max<size_t>(job.row_step, 1);
  const uint8_t* codes = packed_byte_lut().codes();

  GrmWithStats<T> res;
  res.g.assign(n * n, T(0));
  res.row_centre_sums.assign(m, 0.0);
  // One block buffer of `step` rows is reused for every block; the last block may fill only k <
  // step rows, and the accumulate call is given k.
  std::vector<T> block(step * n, T(0));
  // The float64 scratch product reuses one buffer for every block.
  std::vector<double> scratch;
  if constexpr (!kF32)
    if (job.scratch) scratch.assign(n * n, 0.0);
  // `d` starts at `in.d0`, and only the method 1 subset path adds row variances to it.
  double d = in.d0;
  uint64_t last = 0;
  tbb::task_arena* pool = job.pool.get();

  for (size_t start = 0; start < m; start += step) {
    const size_t end = std::min(start + step, m);
    const size_t k = end - start;
    // Each parallel task writes V[b] and S[b] only for its own b, so the tasks never share a slot.
    std::vector<double> V(k, 0.0), S(k, 0.0);
    auto decode = [&] {
      if (in.full_sample) {
        pool_for(tbb::blocked_range<size_t>(0, k), [&](const tbb::blocked_range<size_t>& r) {
          for (size_t b = r.begin(); b < r.end(); ++b) {
            const size_t i = start + b;
            const float h = std::clamp(in.row_maf[i], 0.0f, 0.5f);
            T* out = block.data() + b * n;
            if constexpr (kF32) {
              CodeValueTable table;
              const float var = grm_full_row_table_f32(in.row_flip[i], in.row_maf[i], in.method, 1e-12f, table);
              decode_packed_row_f32(in.record.row(i), in.record.n_samples, codes, table, out);
              V[b] = var;
            } else {
              const double hd = h;
              // Full-sample rows centre on 2h from the row's `maf`, not on the observed mean. For
              // example, h = 0.1 and no flip give var 0.18; method 2 sets s = 1/sqrt(0.18), and
              // the table becomes {-0.2s, 0, 0.8s, 1.8s}, with code 01 decoding to 0.
              const double var = (1.0 - hd) * 2.0 * hd;
              double s = 1.0;
              if (in.method == 2) s = var > 1e-12 ? 1.0 / std::sqrt(var) : 0.0;
              const double a = in.row_flip[i] ? 2.0 : 0.0, c = in.row_flip[i] ? 0.0 : 2.0;
              const CodeValueTable64 table = {(a - 2.0 * hd) * s, 0.0, (1.0 - 2.0 * hd) * s, (c - 2.0 * hd) * s};
              decode_packed_row_f64(in.record.row(i), in.record.n_samples, codes, table, out);
              V[b] = var;
            }
            // The centre sum is the expected mean 2h times n.
            S[b] = 2.0 * static_cast<double>(h) * static_cast<double>(n);
          }
        });
      } else {
        // Each thread gets its own `n_samples`-long buffer, because the subset decode expands the
        // full row before it picks the indices.
        tbb::enumerable_thread_specific<std::vector<T>> scratch(
            [&] { return std::vector<T>(static_cast<size_t>(in.record.n_samples), T(0)); });
        pool_for(tbb::blocked_range<size_t>(0, k), [&](const tbb::blocked_range<size_t>& r) {
          auto& row_scratch = scratch.local();
          for (size_t b = r.begin(); b < r.end(); ++b) {
            const size_t i = start + b;
            const float h = std::clamp(in.row_maf[i], 0.0f, 0.5f);
            T* out = block.data() + b * n;
            if constexpr (kF32) {
              auto [variance, row_sum] = decode_packed_row_subset_centered_f32(
                  in.record.row(i), in.record.n_samples, in.sample_indices, in.row_flip[i],
                  2.0f * h, 1e-12f, in.method, codes, row_scratch.data(), std::span<float>(out, n));
              V[b] = variance;
              S[b] = row_sum;
            } else {
              auto [variance, mean] = decode_subset_centered_f64(in, i, h, codes, row_scratch, out);
              V[b] = variance;
              S[b] = mean * static_cast<double>(n);
            }
          }
        });
      }
    };
    if (pool) enter_arena(*pool, decode);
    else decode();

    // `start == 0` marks the first block for the kernel; with no job pool the global pool runs it.
    if constexpr (kF32)
      grm_block_syrk_accumulate_f32(res.g.data(), block.data(), k, n, start == 0, job.scratch,
                                    pool ? pool : &global_pool());
    else
      grm_block_syrk_accumulate_f64(res.g.data(), res.g.size(), block.data(), k, n, start == 0, job.scratch,
                                    job.scratch ? scratch.data() : nullptr, pool ? pool : &global_pool());

    if (in.method == 1 && !in.full_sample) {
      for (size_t r = 0; r < k; ++r) d += V[r];
    }
    // Each block's centre sums land at its own row offset, so the loop fills `row_centre_sums` in
    // order.
    std::copy(S.begin(), S.end(), res.row_centre_sums.begin() + static_cast<ptrdiff_t>(start));
    QV_TRY(grm_progress_point(progress, end, m, job.progress_every, last, end == m));
  }

  // A method 1 denominator must be finite and positive; method 2 and others use the marker count m
  // instead.
  if (in.method == 1 && (!std::isfinite(d) || !(d > 0)))
    return err("invalid centered GRM denominator in subset path");
  T inv;
  if constexpr (kF32) {
    const float L = in.method == 1 ? static_cast<float>(d) : static_cast<float>(m);
    // Casting `d` to float can overflow to infinity, which this check rejects.
    if (!std::isfinite(L) || !(L > 0)) return err("invalid GRM scale factor");
    inv = 1.0f / L;
  } else {
    const double L = in.method == 1 ? d : static_cast<double>(m);
    if (!(L > 0)) return err("invalid GRM scale factor");
    inv = 1.0 / L;
  }
  grm_scale_and_mirror(res.g.data(), n, inv);
  // Records the denominator actually applied, as a double even in the float path.
  res.d = in.method == 1 ? d : static_cast<double>(m);
  return res;
}

}  // namespace

// Both exported loops only instantiate `stats_loop` for their element type.
Result<GrmWithStats<float>> grm_packed_stats_loop_f32(const GrmStatsJob& job, ProgressSink& progress) {
  return stats_loop<float>(job, progress);
}

Result<GrmWithStats<double>> grm_packed_stats_loop_f64(const GrmStatsJob& job, ProgressSink& progress) {
  return stats_loop<double>(job, progress);
}

}  // namespace qv
