#include "stats/lmm_packed.h"

#include <chrono>
#include <limits>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include "stats/parallel.h"
#include <tbb/partitioner.h>

#include "io/assoc_tsv.h"

namespace qv {

PackedSampleLayout packed_sample_layout(std::span<const size_t> samples) {
  PackedSampleLayout layout;
  for (size_t j = 0; j < samples.size() && layout.identity; ++j)
    layout.identity = samples[j] == j;
  if (layout.identity) return layout;
  SampleSubsetMap map;
  map.sample_byte_idx.resize(samples.size());
  map.sample_bit_shift.resize(samples.size());
  for (size_t j = 0; j < samples.size(); ++j) {
    map.sample_byte_idx[j] = samples[j] >> 2;
    map.sample_bit_shift[j] = static_cast<uint8_t>((samples[j] * 2) & 6);
  }
  layout.map = std::move(map);
  return layout;
}

void decode_packed_block_centered(const PackedBlockRows& rows, size_t first, size_t count,
                                  size_t n, GeneticModel model, const PackedSampleLayout& layout,
                                  float* out) {
  if (count == 0 || n == 0) return;
  if (!layout.identity && !layout.map)
    throw std::logic_error("sample_byte_idx must exist for non-identity mapping");
  const SampleSubsetMap* map = layout.identity ? nullptr : &*layout.map;
  run_in_global_pool([&] {
    pool_for(size_t{0}, count, [&](size_t t) {
      const size_t k = first + t;
      const size_t r = rows.row_indices ? (*rows.row_indices)[k] : k;
      const uint8_t* row = rows.packed + r * rows.bytes_per_row;
      double fill = 2.0 * static_cast<double>(rows.row_maf[k]);
      if (!(fill > 0.0)) fill = 0.0;
      const bool flip = rows.row_flip[k] != 0;
      // Value of each 2-bit code (00, 01 missing, 10, 11), then its coding.
      const double value[4] = {flip ? 2.0 : 0.0, fill, 1.0, flip ? 0.0 : 2.0};
      double coded[4];
      float coded_f[4];
      for (int c = 0; c < 4; ++c) {
        coded[c] = genetic_model_code_f64(model, value[c]);
        coded_f[c] = static_cast<float>(coded[c]);
      }
      float* o = out + t * n;
      double sum = 0.0;
      if (!map) {
        for (size_t j = 0; j < n; ++j) {
          const unsigned c = (row[j >> 2] >> (2 * (j & 3))) & 3u;
          o[j] = coded_f[c];
          sum += coded[c];
        }
      } else {
        const uint64_t* byte_idx = map->sample_byte_idx.data();
        const uint8_t* shift = map->sample_bit_shift.data();
        for (size_t j = 0; j < n; ++j) {
          const unsigned c = (row[byte_idx[j]] >> shift[j]) & 3u;
          o[j] = coded_f[c];
          sum += coded[c];
        }
      }
      const float mean = static_cast<float>(sum / static_cast<double>(n));
      for (size_t j = 0; j < n; ++j) o[j] -= mean;
    });
  });
}

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct StageTimes {
  double decode = 0.0, proj = 0.0, assoc = 0.0, tsv = 0.0;
};

// What the block pipeline walks: the selected rows, their decoding and the
// rotation, in steps of `step` rows and blocks of `block` rows.
struct PackedWalk {
  const PackedBlockRows* rows;
  size_t m, n;
  GeneticModel model;
  const PackedSampleLayout* layout;
  const float* u_t;
  size_t block, step, rotate_threads;
};

PackedWalk walk_of(const LmmPackedScan& scan) {
  return {&scan.rows, scan.m,      scan.data.n, scan.model,         scan.layout,
          scan.u_t,   scan.block,  scan.step,   scan.rotate_threads};
}

// The two block buffers of a scan, sized for min(block, m) rows.
struct BlockBuffers {
  std::vector<float> decoded, rotated;
};
Result<BlockBuffers> block_buffers(const PackedWalk& w) {
  const size_t rows = std::min(w.block, w.m);
  auto a = lmm_block_buffer(rows, w.n);
  if (!a) return a.take_error();
  auto b = lmm_block_buffer(rows, w.n);
  if (!b) return b.take_error();
  return BlockBuffers{std::move(a.value()), std::move(b.value())};
}

// Fits the r rotated markers of one block into out (r rows of cols values),
// in parallel on the current pool. Each task takes a contiguous run of
// markers in order and starts every search after its first at the optimum of
// the marker before it. `data`: lmm_reml_scan_data of the scan's data.
void fit_block(const LmmPackedScan& scan, const LmmRotatedData& data, const float* rotated, size_t r,
               double* out) {
  const size_t n = scan.data.n;
  const size_t cols = lmm_result_cols(scan.nullml.has_value());
  const double low = scan.search.low, high = scan.search.high;
  // About four runs per thread: long enough warm-start chains, short enough
  // to balance a loaded machine.
  const size_t tasks = std::max<size_t>(1, 4 * current_pool_threads());
  const size_t grain = std::max<size_t>(1, (r + tasks - 1) / tasks);
  pool_for(
      tbb::blocked_range<size_t>(0, r, grain),
      [&](const tbb::blocked_range<size_t>& range) {
        std::vector<double> gv(n);
        std::optional<double> last = scan.start;
        for (size_t i = range.begin(); i < range.end(); ++i) {
          const float* row = rotated + i * n;
          for (size_t j = 0; j < n; ++j) gv[j] = static_cast<double>(row[j]);
          std::optional<double> x0;
          if (last && std::isfinite(*last) && *last >= low && *last <= high) x0 = last;
          else x0 = (low + high) / 2.0;
          last = lmm_reml_marker_fit(data, scan.search, gv, x0, scan.nullml,
                                     out + i * cols);
        }
      },
      tbb::simple_partitioner());
}

// Fixed-lambda tests of the r rotated markers of one block into out (r rows
// of 4), one marker per item on the current pool. The standard error of a
// marker whose residual variance is not finite and > 0 is NaN.
void test_block_fixed(const LmmFixedLambdaNull& null, const float* rotated, size_t r,
                      double* out) {
  const size_t n = null.n;
  pool_for(tbb::blocked_range<size_t>(0, r), [&](const tbb::blocked_range<size_t>& range) {
    LmmFixedLambdaScratch scratch(null.q0);
    for (size_t i = range.begin(); i < range.end(); ++i) {
      const auto row = lmm_fixed_lambda_marker_update(null, rotated + i * n, 1, scratch);
      double* o = out + i * 4;
      std::copy(row.begin(), row.end(), o);
      if (!(std::isfinite(o[1]) && o[1] > 0.0)) o[1] = std::numeric_limits<double>::quiet_NaN();
    }
  });
}

// The block pipeline: for every block, decode, rotate, fit (fit(rotated, r,
// out)) into the block's result rows (out_of(h, r)), then done_block(h, r);
// after every step, step_point(done). Stops at the first error. The loop
// itself runs on the calling thread, which enters the pool for each parallel
// stage: progress points (signal checks included) must run on the thread
// that called in, and a pool without a free slot would run a whole loop on
// one of its workers.
template <class Fit, class OutOf, class DoneBlock, class StepPoint>
Status run_pipeline(const PackedWalk& w, Pool& pool, BlockBuffers& buf, StageTimes& times,
                    const Fit& fit, const OutOf& out_of, const DoneBlock& done_block,
                    const StepPoint& step_point) {
  for (size_t g = 0; g < w.m; g += w.step) {
    const size_t g_end = std::min(w.m, g + std::min(w.step, w.m - g));
    for (size_t h = g; h < g_end; h += w.block) {
      const size_t r = std::min(w.block, g_end - h);
      auto t0 = Clock::now();
      decode_packed_block_centered(*w.rows, h, r, w.n, w.model, *w.layout, buf.decoded.data());
      times.decode += seconds_since(t0);
      t0 = Clock::now();
      pool.run([&] {
        lmm_rotate_marker_block(buf.decoded.data(), r, w.n, w.u_t, buf.rotated.data(),
                                w.rotate_threads);
      });
      times.proj += seconds_since(t0);
      t0 = Clock::now();
      double* block_out = out_of(h, r);
      pool.run([&] { fit(buf.rotated.data(), r, block_out); });
      times.assoc += seconds_since(t0);
      QV_TRY(done_block(h, r));
    }
    QV_TRY(step_point(g_end));
  }
  return ok_status();
}

double pct(double part, double total) { return total > 0.0 ? 100.0 * part / total : 0.0; }

// The stage-timing line on stderr; the tsv stage is shown when with_tsv.
void print_timing(const char* label, const StageTimes& t, bool with_tsv, Clock::time_point start,
                  size_t m, size_t n, size_t threads) {
  const double total = seconds_since(start);
  const double other = std::max(total - t.decode - t.proj - t.assoc - t.tsv, 0.0);
  std::string line = fmt::format("{} timing: decode={:.3f}s ({:.1f}%), proj={:.3f}s ({:.1f}%), "
                                 "assoc={:.3f}s ({:.1f}%), ",
                                 label, t.decode, pct(t.decode, total), t.proj,
                                 pct(t.proj, total), t.assoc, pct(t.assoc, total));
  if (with_tsv) line += fmt::format("tsv={:.3f}s ({:.1f}%), ", t.tsv, pct(t.tsv, total));
  line += fmt::format("other={:.3f}s ({:.1f}%), total={:.3f}s, rows={}, n={}, threads={}\n",
                      other, pct(other, total), total, m, n, threads);
  std::fputs(line.c_str(), stderr);
}

// The TSV side of a scan: a block's result rows (cols values each, plrt the
// fourth when with_plrt) formatted as lines and sent to the writer.
struct TsvSink {
  const LmmTsvOutput& output;
  const float* row_maf;
  size_t cols;
  bool with_plrt;
  AssocTsvWriter& writer;
  StageTimes& times;
  Status send_block(const double* results, size_t h, size_t r) {
    const auto t0 = Clock::now();
    std::string text;
    text.reserve(128 * r);
    for (size_t i = 0; i < r; ++i) {
      const size_t k = h + i;
      const double* v = results + i * cols;
      append_assoc_line(text, (*output.chrom)[k], (*output.pos)[k], (*output.allele0)[k],
                        (*output.allele1)[k], row_maf[k], v[0], v[1], v[2],
                        with_plrt ? std::optional<double>(v[3]) : std::nullopt);
    }
    Status sent = writer.send(std::move(text));
    times.tsv += seconds_since(t0);
    return sent;
  }
};

Result<std::vector<double>> block_results(size_t rows, size_t cols) {
  try {
    return std::vector<double>(rows * cols, 0.0);
  } catch (const std::bad_alloc&) {
    return err(ErrKind::Memory, "cannot allocate the block result buffer");
  }
}

// Signal check after every step, the callback too when given.
Status step_progress(ProgressSink& progress, size_t done, size_t m) {
  return progress.has_callback() ? progress.point(done, m) : progress.check_interrupt();
}

}  // namespace

Status lmm_reml_packed_scan_array(const LmmPackedScan& scan, Pool& pool, ProgressSink& progress,
                                  std::span<double> out) {
  const PackedWalk w = walk_of(scan);
  const LmmUnitScaled unit = lmm_reml_scan_data(scan.data, scan.search);
  const LmmRotatedData& data = unit.data;
  auto buf = block_buffers(w);
  if (!buf) return buf.take_error();
  const size_t cols = lmm_result_cols(scan.nullml.has_value());
  StageTimes times;
  const auto t_start = Clock::now();
  QV_TRY(run_pipeline(
        w, pool, *buf, times,
        [&](const float* rotated, size_t r, double* o) { fit_block(scan, data, rotated, r, o); },
        [&](size_t h, size_t) { return out.data() + h * cols; },
        [](size_t, size_t) { return ok_status(); },
        [&](size_t done) -> Status {
          if (!progress.has_callback()) return ok_status();
          return progress.point(done, scan.m);
        }));
  if (scan.timing)
    print_timing("LMM packed", times, false, t_start, scan.m, scan.data.n, scan.rotate_threads);
  return ok_status();
}

Result<uint64_t> lmm_reml_packed_scan_tsv(const LmmPackedScan& scan, const LmmTsvOutput& output,
                                          Pool& pool, ProgressSink& progress) {
  const PackedWalk w = walk_of(scan);
  const LmmUnitScaled unit = lmm_reml_scan_data(scan.data, scan.search);
  const LmmRotatedData& data = unit.data;
  auto buf = block_buffers(w);
  if (!buf) return buf.take_error();
  const size_t cols = lmm_result_cols(scan.nullml.has_value());
  auto results = block_results(std::min(scan.block, scan.m), cols);
  if (!results) return results.take_error();
  StageTimes times;
  const auto t_start = Clock::now();
  AssocTsvWriter writer(output.out_tsv, scan.nullml.has_value());
  TsvSink sink{output, scan.rows.row_maf, cols, scan.nullml.has_value(), writer, times};
  Status st = run_pipeline(
        w, pool, *buf, times,
        [&](const float* rotated, size_t r, double* o) { fit_block(scan, data, rotated, r, o); },
        [&](size_t, size_t) { return results->data(); },
        [&](size_t h, size_t r) { return sink.send_block(results->data(), h, r); },
        [&](size_t done) { return step_progress(progress, done, scan.m); });
  const auto t_finish = Clock::now();
  QV_TRY(writer.finish(std::move(st)));
  times.tsv += seconds_since(t_finish);
  if (scan.timing)
    print_timing("LMM packed", times, true, t_start, scan.m, scan.data.n, scan.rotate_threads);
  return static_cast<uint64_t>(scan.m);
}

// ---------------------------------------------------------------------------
// Fixed-lambda scans.

size_t fastlmm_block_rows(size_t step, size_t n) {
  const size_t cap = std::max<size_t>(1, size_t{67108864} / (8 * std::max<size_t>(n, 1)));
  return std::max<size_t>(1, std::min(step, cap));
}

namespace {

PackedWalk walk_of(const FastLmmPackedScanJob& job) {
  return {&job.rows, job.m,    job.n,   job.model,         job.layout,
          job.ut,    fastlmm_block_rows(job.step, job.n), job.step, job.rotate_threads};
}

Result<LmmFixedLambdaNull> fastlmm_null_system(const FastLmmPackedScanJob& job) {
  LmmRotatedData d;
  d.s = job.s_eff.first(job.n);
  d.xcov = job.utx;
  d.y = job.uty;
  d.n = job.n;
  d.q0 = job.q;
  auto ns = lmm_fixed_lambda_null_at(d, job.lbd, job.ml0,
                                     {"non-positive s[i] + lbd in packed fastlmm",
                                      "X'WX not SPD in packed fastlmm"});
  if (!ns) return ns.take_error();
  // The system holds the design's rank of columns (a column that adds
  // nothing is left out), and its degrees of freedom count them.
  if (job.n <= ns->q0 + 1) return err("invalid df <= 0 in packed fastlmm");
  return ns;
}

}  // namespace

Status fastlmm_packed_block_scan(const FastLmmPackedScanJob& job, Pool& pool,
                                 ProgressSink& progress, std::span<double> out) {
  const auto t_start = Clock::now();
  auto null = fastlmm_null_system(job);
  if (!null) return null.take_error();
  const PackedWalk w = walk_of(job);
  auto buf = block_buffers(w);
  if (!buf) return buf.take_error();
  StageTimes times;
  QV_TRY(run_pipeline(
        w, pool, *buf, times,
        [&](const float* rotated, size_t r, double* o) { test_block_fixed(*null, rotated, r, o); },
        [&](size_t h, size_t) { return out.data() + h * 4; },
        [](size_t, size_t) { return ok_status(); },
        [&](size_t done) { return step_progress(progress, done, job.m); }));
  if (job.timing)
    print_timing("FaST-LMM packed", times, true, t_start, job.m, job.n, job.rotate_threads);
  return ok_status();
}

Status fastlmm_packed_block_scan_tsv(const FastLmmPackedScanJob& job, const LmmTsvOutput& output,
                                     Pool& pool, ProgressSink& progress) {
  const auto t_start = Clock::now();
  // The writer starts first: the file exists with its header whatever fails.
  AssocTsvWriter writer(output.out_tsv, true);
  StageTimes times;
  const auto scan = [&]() -> Status {
    auto null = fastlmm_null_system(job);
    if (!null) return null.take_error();
    const PackedWalk w = walk_of(job);
    auto buf = block_buffers(w);
    if (!buf) return buf.take_error();
    auto results = block_results(std::min(w.block, job.m), 4);
    if (!results) return results.take_error();
    TsvSink sink{output, job.rows.row_maf, 4, true, writer, times};
    return run_pipeline(
          w, pool, *buf, times,
          [&](const float* rotated, size_t r, double* o) {
            test_block_fixed(*null, rotated, r, o);
          },
          [&](size_t, size_t) { return results->data(); },
          [&](size_t h, size_t r) { return sink.send_block(results->data(), h, r); },
          [&](size_t done) { return step_progress(progress, done, job.m); });
  };
  Status st = scan();
  const auto t_finish = Clock::now();
  QV_TRY(writer.finish(std::move(st)));
  times.tsv += seconds_since(t_finish);
  if (job.timing)
    print_timing("FaST-LMM packed", times, true, t_start, job.m, job.n, job.rotate_threads);
  return ok_status();
}

}  // namespace qv
