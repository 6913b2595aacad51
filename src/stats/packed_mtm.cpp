#include "stats/packed_mtm.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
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
    tbb::parallel_for(start, end, [&](uint64_t r) {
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

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

Result<std::vector<double>> zeroed(size_t a, size_t b) {
  size_t n = 0;
  if (__builtin_mul_overflow(a, b, &n) || n > std::vector<double>().max_size())
    return err(ErrKind::Memory, "packed_mtm_f64: buffer size overflow");
  try {
    return std::vector<double>(n, 0.0);
  } catch (const std::bad_alloc&) {
    return err(ErrKind::Memory, fmt::format("packed_mtm_f64: cannot allocate {} float64 values", n));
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

}  // namespace

Result<std::vector<double>> packed_mtm_run(const PackedMtmJob& job, Pool& pool, ProgressSink& points,
                                           ProgressSink& interrupt) {
  const auto t_total = Clock::now();
  const size_t n = job.samples.size();
  const uint64_t m = job.record.rows;
  auto acc = zeroed(n, n);
  if (!acc) return acc.take_error();
  auto block = zeroed(std::min<uint64_t>(job.row_step, m), n);
  if (!block) return block.take_error();
  std::vector<double>& G = acc.value();
  // One scratch for every block (the beta-0 product overwrites what it holds).
  std::vector<double> scratch;
  if (job.scratch) {
    auto s = zeroed(n, n);
    if (!s) return s.take_error();
    scratch = std::move(s.value());
  }
  double t_decode = 0, t_gemm = 0;
  uint64_t last = 0;
  for (uint64_t start = 0, end = 0; start < m; start = end) {
    QV_TRY(interrupt.check_interrupt());
    end = std::min<uint64_t>(start + std::min<uint64_t>(job.row_step, m - start), m);
    const size_t k = end - start;
    auto t0 = Clock::now();
    QV_TRY(decode_raw_block_f64(job, start, end, block.value(), pool));
    t_decode += seconds_since(t0);
    t0 = Clock::now();
    grm_block_syrk_accumulate_f64(G.data(), G.size(), block->data(), k, n, start == 0, job.scratch,
                                  job.scratch ? scratch.data() : nullptr, &pool.arena());
    t_gemm += seconds_since(t0);
    QV_TRY(grm_progress_point(points, end, m, job.progress_every, last, end == m));
  }
  pool.run([&] {
    tbb::parallel_for(size_t{0}, n, [&](size_t i) {
      for (size_t j = 0; j < i; ++j) G[j * n + i] = G[i * n + j];
    });
  });
  if (job.stage_timing) print_stage_timing(job, t_decode, t_gemm, seconds_since(t_total));
  return std::move(G);
}

}  // namespace qv
