// The packed float32 relationship-matrix builder: validation, the thread
// split, and the block loop in which a worker thread decodes block b+1 while
// the calling thread adds block b into G with BLAS.
#include "stats/grm.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include "stats/parallel.h"

#include "math/bed_decode.h"
#include "math/bedmath.h"

namespace qv {

namespace {
using Clock = std::chrono::steady_clock;
// Elapsed time since t0 on the steady clock, in seconds; it feeds only the decode and accumulate
// totals of the stage-timing line.
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}
}  // namespace

// Checks the packed arguments and fills `in` with views into them (data, row_flip, row_maf are
// pointers, not copies), so the caller's arrays must outlive `in` and any job built on it. The
// checks are in order: n_samples, method 1 or 2, at least one row, packed column count equal to
// bed_bytes_per_snp(n_samples), then one flip and one maf per row.
Status grm_validate_packed(const GrmPackedArgs& args, GrmPackedInput& in) {
  if (args.n_samples == 0) return err("n_samples must be > 0");
  if (args.method != 1 && args.method != 2)
    return err(fmt::format("unsupported method={}; expected 1 (centered) or 2 (standardized)",
                           args.method));
  const size_t m = args.m;
  if (m == 0) return err("packed must contain at least one SNP row");
  const uint64_t bps = bed_bytes_per_snp(args.n_samples);
  if (args.packed_cols != bps)
    return err(fmt::format("packed second dimension mismatch: got {}, expected {} for n_samples={}",
                           args.packed_cols, bps, args.n_samples));
  if (args.row_flip.size() != m)
    return err(fmt::format("row_flip length mismatch: got {}, expected {}", args.row_flip.size(), m));
  if (args.row_maf.size() != m)
    return err(fmt::format("row_maf length mismatch: got {}, expected {}", args.row_maf.size(), m));

  in.record.data = args.packed;
  in.record.rows = m;
  in.record.bytes_per_snp = bps;
  in.record.n_samples = args.n_samples;
  in.row_flip = args.row_flip.data();
  in.row_maf = args.row_maf.data();
  in.method = args.method;
  in.sample_indices.clear();
  if (args.sample_indices) {
    if (!args.sample_indices_contiguous) return not_contiguous_error("sample_indices");
    auto idx = check_indices(*args.sample_indices, args.n_samples, "sample_indices");
    if (!idx) return idx.take_error();
    if (idx->empty()) return err("sample_indices must not be empty");
    in.sample_indices = std::move(idx.value());
    // full_sample holds only for the identity selection 0..n-1 in order; e.g. n = 3 with indices
    // {0, 2, 1} has the full size but fails at j = 1, so it takes the subset path.
    in.full_sample = in.sample_indices.size() == args.n_samples;
    for (size_t j = 0; in.full_sample && j < in.sample_indices.size(); ++j)
      in.full_sample = in.sample_indices[j] == j;
  } else {
    in.sample_indices.resize(static_cast<size_t>(args.n_samples));
    for (size_t j = 0; j < in.sample_indices.size(); ++j) in.sample_indices[j] = j;
    in.full_sample = true;
  }
  in.d0 = 0;
  // Only the full-sample centred GRM gets its denominator here, from the given frequencies; the
  // subset path leaves d0 at 0 and sums decoded variances in the block loop. Example: maf 0.5 and
  // 0.1 give 0.5 + 0.18 = 0.68; a maf of 0 or a non-finite term adds nothing.
  if (in.full_sample && in.method == 1) {
    double d = 0;
    for (size_t i = 0; i < m; ++i) {
      const double p = static_cast<double>(in.row_maf[i]);
      const double v = (p + p) * (1.0 - p);
      if (std::isfinite(v) && v > 0) d += v;
    }
    if (!std::isfinite(d) || !(d > 0)) return err("invalid centered GRM denominator: sum(2p(1-p)) <= 0");
    in.d0 = d;
  }
  return ok_status();
}

// A full sample passes 0 as the subset size; block_cols and the row count are raised to at least 1
// before the row step is chosen.
size_t grm_packed_row_step(const GrmPackedArgs& args, const GrmPackedInput& input, size_t threads) {
  const size_t subset_samples = input.full_sample ? 0 : static_cast<size_t>(input.record.n_samples);
  return grm_packed_block_rows(std::max<size_t>(args.block_cols, 1), std::max<size_t>(input.record.rows, 1),
                               input.sample_indices.size(), subset_samples, threads);
}

// Validation runs first and fills `input`; the job keeps a pointer to `input`, which must outlive
// it.
Result<GrmPackedJob> grm_prepare_packed_job(const GrmPackedArgs& args, GrmPackedInput& input) {
  QV_TRY(grm_validate_packed(args, input));
  GrmPackedJob job;
  job.input = &input;
  job.n_used = input.sample_indices.size();
  const size_t t = resolve_grm_threads(args.threads);
  job.threads_total = t;
  job.overlap = grm_overlap_enabled();
  job.decode_threads = grm_decode_threads(t, job.overlap);
  // With overlap the BLAS side gets the threads left after decoding, never fewer than 1; e.g. 8
  // threads with 2 decode threads give 6, and 2 threads with 2 decode threads give 1.
  job.blas_threads = job.overlap ? std::max<size_t>(1, t > job.decode_threads ? t - job.decode_threads : 0)
                                 : std::max<size_t>(1, t);
  auto pool = cached_thread_pool(job.decode_threads);
  if (!pool) return pool.take_error();
  job.decode_pool = std::move(pool.value());
  // The tiles use every thread: decoding is a small fraction of the BLAS time
  // and its threads are idle most of the step.
  auto blas_pool = cached_thread_pool(t);
  if (!blas_pool) return blas_pool.take_error();
  job.blas_pool = std::move(blas_pool.value());
  job.row_step = grm_packed_row_step(args, input, t);
  job.block_target_mb = grm_packed_block_target_mb();
  job.stage_timing = env_flag_enabled("QV_GRM_PACKED_STAGE_TIMING");
  // A progress_every of 0 means one progress point per block of row_step rows.
  job.progress_every = args.progress_every == 0 ? job.row_step : args.progress_every;
  job.scratch = grm_env_switch("QV_GRM_PACKED_CBLAS_BETA0");
  auto mode = grm_accum_mode_from_env("QV_GRM_PACKED_ACCUM");
  if (!mode) return mode.take_error();
  job.accum = mode.value();
  return job;
}

// ---------------------------------------------------------------------------
// Block decoding.

float grm_full_row_table_f32(bool flip, float maf, unsigned method, float eps, CodeValueTable& table) {
  // Builds the value of each 2-bit code with the maf clamped to [0, 0.5]: code 1 maps to 0, code 0
  // to a, code 2 to 1, code 3 to b, each minus 2h and times s. Method 2 divides by sqrt(2h(1-h)),
  // and a variance at or below eps zeroes the row. Example: no flip, maf 0.25, method 1 gives
  // {-0.5, 0, 0.5, 1.5} and returns 0.375.
  const float h = std::clamp(maf, 0.0f, 0.5f);
  const float var = 2.0f * h * (1.0f - h);
  float s = 1.0f;
  if (method == 2) s = var > eps ? 1.0f / std::sqrt(var) : 0.0f;
  const float a = flip ? 2.0f : 0.0f;
  const float b = flip ? 0.0f : 2.0f;
  const float c = 2.0f * h;
  table[0] = (a - c) * s;
  table[1] = 0.0f;
  table[2] = (1.0f - c) * s;
  table[3] = (b - c) * s;
  return var;
}

// Decodes rows [row_start, row_end) into out_block, row b at offset b*n_used. An empty range
// returns before the size checks. out_varsum is written only on the subset path with method 1.
Status decode_grm_block(const GrmPackedInput& in, float eps, size_t row_start, size_t row_end,
                        std::span<float> out_block, std::span<double> out_varsum,
                        tbb::task_arena* pool) {
  const size_t k = row_end > row_start ? row_end - row_start : 0;
  if (k == 0) return ok_status();
  const size_t n_used = in.sample_indices.size();
  if (out_block.size() < k * n_used) return err("decode_grm_block: out_block too small");
  if (out_varsum.size() < k) return err("decode_grm_block: out_varsum too small");
  const uint8_t* codes = packed_byte_lut().codes();
  const uint64_t n = in.record.n_samples;

  auto body = [&] {
    if (in.full_sample) {
      pool_for(tbb::blocked_range<size_t>(0, k), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t b = r.begin(); b < r.end(); ++b) {
          const size_t i = row_start + b;
          CodeValueTable table;
          grm_full_row_table_f32(in.row_flip[i], in.row_maf[i], in.method, eps, table);
          decode_packed_row_f32(in.record.row(i), n, codes, table,
                                out_block.data() + b * n_used);
        }
      });
    } else {
      // The subset path gives each thread its own n-float scratch row, reused for every row that
      // thread decodes.
      tbb::enumerable_thread_specific<std::vector<float>> scratch(
          [&] { return std::vector<float>(static_cast<size_t>(n), 0.0f); });
      pool_for(tbb::blocked_range<size_t>(0, k), [&](const tbb::blocked_range<size_t>& r) {
        auto& row_scratch = scratch.local();
        for (size_t b = r.begin(); b < r.end(); ++b) {
          const size_t i = row_start + b;
          const float h = std::clamp(in.row_maf[i], 0.0f, 0.5f);
          auto [variance, row_sum] = decode_packed_row_subset_centered_f32(
              in.record.row(i), n, in.sample_indices, in.row_flip[i], 2.0f * h, eps,
              in.method, codes, row_scratch.data(), std::span<float>(out_block.data() + b * n_used, n_used));
          (void)row_sum;
          // Only the centred method uses these variances; the block loop adds them into the
          // denominator.
          if (in.method == 1) out_varsum[b] = variance;
        }
      });
    }
  };
  // With a pool the loop runs inside that arena, so pool_for uses its threads; without one it runs
  // in the calling thread's arena.
  if (pool) enter_arena(*pool, body);
  else body();
  return ok_status();
}

// ---------------------------------------------------------------------------
// Scaling and mirroring.

// In cache-sized tiles.
template <class T>
void grm_scale_and_mirror(T* G, size_t n, T inv) {
  // Reads only the lower triangle (j <= i), scales it by inv and writes each value into both (i,
  // j) and (j, i), so the result is symmetric whatever the upper triangle held. Only 64-wide tiles
  // with j0 <= i0 are visited.
  constexpr size_t kTile = 64;
  for (size_t i0 = 0; i0 < n; i0 += kTile) {
    const size_t i1 = std::min(n, i0 + kTile);
    for (size_t j0 = 0; j0 <= i0; j0 += kTile) {
      const size_t j1 = std::min(n, j0 + kTile);
      for (size_t i = i0; i < i1; ++i) {
        // In a diagonal tile this stops at the diagonal, so each cell is scaled exactly once.
        const size_t jend = std::min(j1, i + 1);
        for (size_t j = j0; j < jend; ++j) {
          const T v = G[i * n + j] * inv;
          G[i * n + j] = v;
          G[j * n + i] = v;
        }
      }
    }
  }
}
template void grm_scale_and_mirror<float>(float*, size_t, float);
template void grm_scale_and_mirror<double>(double*, size_t, double);

// ---------------------------------------------------------------------------
// The block loop.

Result<std::vector<float>> grm_packed_block_loop_f32(GrmPackedJob& job, ProgressSink& progress) {
  const auto t_total = Clock::now();
  const GrmPackedInput& in = *job.input;
  const size_t n = job.n_used;
  const size_t m = in.record.rows;
  const size_t step = std::max<size_t>(job.row_step, 1);
  constexpr float eps = 1e-12f;

  // Two block buffers alternate: block cur is accumulated into G while the next block is decoded
  // into the other, so neither step touches the other's data.
  std::vector<float> G(n * n);
  std::vector<float> buf[2] = {std::vector<float>(step * n, 0.0f), std::vector<float>(step * n, 0.0f)};
  std::vector<double> var[2] = {std::vector<double>(step, 0.0), std::vector<double>(step, 0.0)};
  double d = in.d0;
  double t_decode = 0, t_gemm = 0;
  bool first = true;
  GrmAccumMode mode = job.accum;
  // Overlap needs the switch on, at least two threads, and more rows than one step; with a single
  // block there is nothing to decode in parallel.
  const bool eff_overlap = job.overlap && job.threads_total >= 2 && m > step;
  tbb::task_arena* pool = job.decode_pool.get();
  (void)packed_byte_lut();

  size_t cur = 0;
  size_t start = 0;
  size_t end = std::min(step, m);
  {
    const auto t0 = Clock::now();
    // The first block is decoded before the loop, so each pass accumulates the current block and
    // decodes the next one.
    QV_TRY(decode_grm_block(in, eps, start, end, buf[cur], var[cur], pool));
    t_decode += seconds_since(t0);
  }

  auto accumulate = [&](size_t k) {
    const float* X = buf[cur].data();
    tbb::task_arena* bp = job.blas_pool.get();
    // Auto is resolved on the first block and stored in mode, so every later block uses the same
    // path.
    if (mode == GrmAccumMode::Auto) mode = probe_grm_accum_mode(X, k, n, bp);
    // first is true only for block 0; it is cleared after that block's pass.
    if (mode == GrmAccumMode::Gemm) grm_block_gemm_accumulate_f32(G.data(), X, k, n, first, job.scratch, bp);
    else grm_block_syrk_accumulate_f32(G.data(), X, k, n, first, job.scratch, bp);
  };

  uint64_t last = 0;
  for (;;) {
    const size_t k = end - start;
    const size_t next_end = std::min(end + step, m);
    const size_t other = 1 - cur;
    // The next block is decoded on a worker beside the calling thread's accumulation of buf[cur];
    // the worker's status is checked once run_beside returns.
    if (eff_overlap && end < m) {
      double worker_seconds = 0;
      Status worker_status = run_beside(
          "decode worker thread panicked",
          [&] {
            const auto t0 = Clock::now();
            Status st = decode_grm_block(in, eps, end, next_end, buf[other], var[other], pool);
            worker_seconds = seconds_since(t0);
            return st;
          },
          [&] {
            const auto t0 = Clock::now();
            accumulate(k);
            t_gemm += seconds_since(t0);
          });
      // A decode failure ends the build and discards the partly accumulated G.
      if (!worker_status.ok()) return worker_status.take_error();
      t_decode += worker_seconds;
    } else {
      const auto t0 = Clock::now();
      accumulate(k);
      t_gemm += seconds_since(t0);
      if (end < m) {
        const auto t1 = Clock::now();
        QV_TRY(decode_grm_block(in, eps, end, next_end, buf[other], var[other], pool));
        t_decode += seconds_since(t1);
      }
    }
    // var[cur] still holds the current block's variances because the next block was decoded into
    // var[other].
    if (in.method == 1 && !in.full_sample) {
      for (size_t r = 0; r < k; ++r) d += var[cur][r];
    }
    first = false;
    // end == m marks the last point, which is reported whatever progress_every is.
    QV_TRY(grm_progress_point(progress, end, m, job.progress_every, last, end == m));
    if (end >= m) break;
    cur = other;
    start = end;
    end = next_end;
  }

  float L;
  // The divisor is the summed variance for method 1 (d0 for a full sample, the subset sum
  // otherwise) and the row count for method 2; e.g. 1000 rows under method 2 scale G by 1/1000.
  if (in.method == 1) {
    if (!std::isfinite(d) || !(d > 0)) return err("invalid centered GRM denominator in subset path");
    L = static_cast<float>(d);
  } else {
    L = static_cast<float>(m);
  }
  if (!std::isfinite(L) || !(L > 0)) return err("invalid GRM scale factor");
  grm_scale_and_mirror(G.data(), n, 1.0f / L);

  if (job.stage_timing) {
    const double total = seconds_since(t_total);
    const double busy = t_decode + t_gemm;
    const double other_s = total - busy >= 0 ? total - busy : 0;
    // Busy time above the wall total is time in which decoding and accumulation ran at once;
    // otherwise the remainder is reported as time outside both.
    const double overlap_s = busy - total > 0 ? busy - total : 0;
    auto pct = [&](double v) { return total > 0 ? 100.0 * v / total : 0.0; };
    const std::string line = fmt::format(
        "GRM stage timing: decode={:.3f}s ({:.1f}%), gemm={:.3f}s ({:.1f}%), other={:.3f}s ({:.1f}%), "
        "overlap={:.3f}s ({:.1f}%), total={:.3f}s, row_step={}, block_target_mb={:.1f}, n_samples={}, "
        "full_sample={}, threads_total={}, decode_threads={}, blas_threads={}, overlap={}, accum={}\n",
        t_decode, pct(t_decode), t_gemm, pct(t_gemm), other_s, pct(other_s), overlap_s, pct(overlap_s),
        total, step, job.block_target_mb, n, in.full_sample ? "yes" : "no", job.threads_total,
        job.decode_threads, job.blas_threads, eff_overlap ? "on" : "off", grm_accum_mode_name(mode));
    grm_print_stderr_line(line);
  }
  return G;
}

}  // namespace qv
