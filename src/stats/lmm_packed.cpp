#include "stats/lmm_packed.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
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
    tbb::parallel_for(size_t{0}, count, [&](size_t t) {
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

// The two block buffers of a scan, sized for min(block, m) rows.
struct BlockBuffers {
  std::vector<float> decoded, rotated;
};
Result<BlockBuffers> block_buffers(const LmmPackedScan& scan) {
  const size_t rows = std::min(scan.block, scan.m);
  auto a = lmm_block_buffer(rows, scan.data.n);
  if (!a) return a.take_error();
  auto b = lmm_block_buffer(rows, scan.data.n);
  if (!b) return b.take_error();
  return BlockBuffers{std::move(a.value()), std::move(b.value())};
}

// Fits the r rotated markers of one block into out (r rows of cols values),
// in parallel on the current pool. Each task takes a contiguous run of
// markers in order and starts every search after its first at the optimum of
// the marker before it.
void fit_block(const LmmPackedScan& scan, const float* rotated, size_t r, double* out) {
  const size_t n = scan.data.n;
  const size_t cols = lmm_result_cols(scan.nullml.has_value());
  const double low = scan.search.low, high = scan.search.high;
  // About four runs per thread: long enough warm-start chains, short enough
  // to balance a loaded machine.
  const size_t tasks = std::max<size_t>(1, 4 * current_pool_threads());
  const size_t grain = std::max<size_t>(1, (r + tasks - 1) / tasks);
  tbb::parallel_for(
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
          last = lmm_reml_marker_fit(scan.data, scan.search, gv, x0, scan.nullml,
                                     out + i * cols);
        }
      },
      tbb::simple_partitioner());
}

// The block pipeline: for every block, decode, rotate, fit into the block's
// result rows (out_of(h, r)), then done_block(h, r); after every step,
// step_point(done). Stops at the first error. The loop itself runs on the
// calling thread, which enters the pool for each parallel stage: progress
// points (signal checks included) must run on the thread that called in,
// and a pool without a free slot would run a whole loop on one of its
// workers.
template <class OutOf, class DoneBlock, class StepPoint>
Status run_pipeline(const LmmPackedScan& scan, Pool& pool, BlockBuffers& buf, StageTimes& times,
                    const OutOf& out_of, const DoneBlock& done_block, const StepPoint& step_point) {
  const size_t n = scan.data.n;
  for (size_t g = 0; g < scan.m; g += scan.step) {
    const size_t g_end = std::min(scan.m, g + std::min(scan.step, scan.m - g));
    for (size_t h = g; h < g_end; h += scan.block) {
      const size_t r = std::min(scan.block, g_end - h);
      auto t0 = Clock::now();
      decode_packed_block_centered(scan.rows, h, r, n, scan.model, *scan.layout,
                                   buf.decoded.data());
      times.decode += seconds_since(t0);
      t0 = Clock::now();
      pool.run([&] {
        lmm_rotate_marker_block(buf.decoded.data(), r, n, scan.u_t, buf.rotated.data(),
                                scan.rotate_threads);
      });
      times.proj += seconds_since(t0);
      t0 = Clock::now();
      double* block_out = out_of(h, r);
      pool.run([&] { fit_block(scan, buf.rotated.data(), r, block_out); });
      times.assoc += seconds_since(t0);
      QV_TRY(done_block(h, r));
    }
    QV_TRY(step_point(g_end));
  }
  return ok_status();
}

double pct(double part, double total) { return total > 0.0 ? 100.0 * part / total : 0.0; }

}  // namespace

Status lmm_reml_packed_scan_array(const LmmPackedScan& scan, Pool& pool, ProgressSink& progress,
                                  std::span<double> out) {
  auto buf = block_buffers(scan);
  if (!buf) return buf.take_error();
  const size_t cols = lmm_result_cols(scan.nullml.has_value());
  StageTimes times;
  const auto t_start = Clock::now();
  QV_TRY(run_pipeline(
        scan, pool, *buf, times, [&](size_t h, size_t) { return out.data() + h * cols; },
        [](size_t, size_t) { return ok_status(); },
        [&](size_t done) -> Status {
          if (!progress.has_callback()) return ok_status();
          return progress.point(done, scan.m);
        }));
  if (scan.timing) {
    const double total = seconds_since(t_start);
    const double other = std::max(total - times.decode - times.proj - times.assoc, 0.0);
    std::fputs(fmt::format("LMM packed timing: decode={:.3f}s ({:.1f}%), proj={:.3f}s ({:.1f}%), "
                           "assoc={:.3f}s ({:.1f}%), other={:.3f}s ({:.1f}%), total={:.3f}s, "
                           "rows={}, n={}, threads={}\n",
                           times.decode, pct(times.decode, total), times.proj,
                           pct(times.proj, total), times.assoc, pct(times.assoc, total), other,
                           pct(other, total), total, scan.m, scan.data.n, scan.rotate_threads)
                   .c_str(),
               stderr);
  }
  return ok_status();
}

Result<uint64_t> lmm_reml_packed_scan_tsv(const LmmPackedScan& scan, const LmmTsvOutput& output,
                                          Pool& pool, ProgressSink& progress) {
  auto buf = block_buffers(scan);
  if (!buf) return buf.take_error();
  const size_t cols = lmm_result_cols(scan.nullml.has_value());
  std::vector<double> results;
  try {
    results.assign(std::min(scan.block, scan.m) * cols, 0.0);
  } catch (const std::bad_alloc&) {
    return err(ErrKind::Memory, "cannot allocate the block result buffer");
  }
  StageTimes times;
  const auto t_start = Clock::now();
  AssocTsvWriter writer(output.out_tsv, scan.nullml.has_value());
  Status st = run_pipeline(
        scan, pool, *buf, times, [&](size_t, size_t) { return results.data(); },
        [&](size_t h, size_t r) -> Status {
          const auto t0 = Clock::now();
          std::string text;
          text.reserve(128 * r);
          for (size_t i = 0; i < r; ++i) {
            const size_t k = h + i;
            const double* v = results.data() + i * cols;
            append_assoc_line(text, (*output.chrom)[k], (*output.pos)[k], (*output.allele0)[k],
                              (*output.allele1)[k], scan.rows.row_maf[k], v[0], v[1], v[2],
                              scan.nullml ? std::optional<double>(v[3]) : std::nullopt);
          }
          Status sent = writer.send(std::move(text));
          times.tsv += seconds_since(t0);
          return sent;
        },
        [&](size_t done) -> Status {
          return progress.has_callback() ? progress.point(done, scan.m)
                                         : progress.check_interrupt();
        });
  const auto t_finish = Clock::now();
  QV_TRY(writer.finish(std::move(st)));
  times.tsv += seconds_since(t_finish);
  if (scan.timing) {
    const double total = seconds_since(t_start);
    const double other =
        std::max(total - times.decode - times.proj - times.assoc - times.tsv, 0.0);
    std::fputs(fmt::format("LMM packed timing: decode={:.3f}s ({:.1f}%), proj={:.3f}s ({:.1f}%), "
                           "assoc={:.3f}s ({:.1f}%), tsv={:.3f}s ({:.1f}%), other={:.3f}s ({:.1f}%), "
                           "total={:.3f}s, rows={}, n={}, threads={}\n",
                           times.decode, pct(times.decode, total), times.proj,
                           pct(times.proj, total), times.assoc, pct(times.assoc, total),
                           times.tsv, pct(times.tsv, total), other, pct(other, total), total,
                           scan.m, scan.data.n, scan.rotate_threads)
                   .c_str(),
               stderr);
  }
  return static_cast<uint64_t>(scan.m);
}

}  // namespace qv
