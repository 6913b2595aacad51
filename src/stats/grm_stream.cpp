// Streamed relationship matrix of a PLINK set: plan and block engine.
#include "stats/grm_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include "stats/parallel.h"

namespace qv {

namespace {
using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}
// Multiplies in 128 bits and clamps at the largest uint64_t instead of wrapping, so a divisor such
// as 8 * n that overflows stays huge and the block budget falls to its floor of one row rather
// than to a large count.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return p > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(p);
}
// Adds with a clamp at the largest uint64_t instead of wrapping; the marker counters of the engine
// grow through it.
uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
}  // namespace

// Spaces around the value and letter case are ignored, so " OFF " switches off; an empty value or
// any unlisted word, such as "2", switches on.
bool prestat_switch_on(std::string_view value) {
  const std::string s = ascii_lower(trim_ws(value));
  if (s.empty()) return true;
  return !(s == "0" || s == "no" || s == "off" || s == "false");
}

// Fails only on a BED with no SNPs, on a thread pool that cannot be created or on a bad
// QV_GRM_STREAM_ACCUM value. A windowed source always gets serial decode with one decode thread
// and no pre-stat pass.
Result<GrmStreamPlan> grm_stream_make_plan(BedSource source, bool windowed, unsigned method,
                                           float maf_threshold, float max_missing_rate, uint64_t block_cols,
                                           uint64_t threads, uint64_t progress_every) {
  const uint64_t m = source.n_snps();
  const uint64_t n = source.n_samples();
  if (m == 0) return err("BED SNP count is zero.");
  GrmStreamPlan plan{std::move(source)};
  plan.n_samples = n;
  plan.n_snps = m;
  plan.method = method;
  plan.maf_threshold = maf_threshold;
  plan.max_missing_rate = max_missing_rate;
  plan.threads = resolve_grm_threads(static_cast<size_t>(threads));
  plan.overlap = grm_overlap_enabled();
  plan.decode_threads = windowed ? 1 : grm_decode_threads(static_cast<size_t>(plan.threads), plan.overlap);

  // QV_GRM_STREAM_PAR_DECODE takes on/off words; "auto", an unset variable or any other word turns
  // parallel decode on from a sample count (default 2048) upward, so n = 1000 decodes serially
  // under the default.
  bool par = false;
  if (!windowed) {
    auto v = env_get("QV_GRM_STREAM_PAR_DECODE");
    const std::string s = v ? ascii_lower(trim_ws(*v)) : std::string("auto");
    const uint64_t min_samples = grm_env_count("QV_GRM_STREAM_PAR_DECODE_MIN_SAMPLES").value_or(2048);
    if (s == "1" || s == "on" || s == "yes" || s == "true") par = true;
    else if (s == "0" || s == "no" || s == "off" || s == "false") par = false;
    else par = n >= min_samples;
  }
  plan.par_decode = par;
  // With overlap, decode and accumulation run at once and split the threads: threads 8 and
  // decode_threads 3 give 5 BLAS threads, and decode_threads of 8 or more still leave 1. Without
  // overlap, BLAS gets all threads.
  if (par) {
    plan.blas_threads = plan.overlap ? std::max<uint64_t>(1, plan.threads > plan.decode_threads
                                                                 ? plan.threads - plan.decode_threads : 0)
                                     : std::max<uint64_t>(1, plan.threads);
    // A dedicated pool only pays for two or more decode threads; otherwise parallel_rows falls
    // back to the process-wide pool.
    if (plan.decode_threads >= 2) {
      auto pool = cached_thread_pool(static_cast<size_t>(plan.decode_threads));
      if (!pool) return pool.take_error();
      plan.decode_pool = std::move(pool.value());
    }
  } else {
    // Serial decode with overlap keeps one thread for the prefetch fill, and threads 1 still gives
    // one BLAS thread through the max.
    plan.blas_threads = plan.overlap ? std::max<uint64_t>(1, plan.threads - 1) : plan.threads;
    plan.decode_threads = 1;
  }

  // The accumulation pool is sized to every thread, not to blas_threads.
  auto blas_pool = cached_thread_pool(static_cast<size_t>(plan.threads));
  if (!blas_pool) return blas_pool.take_error();
  plan.blas_pool = std::move(blas_pool.value());

  // A block_cols of 0 counts as 1. Block rows come from the first that applies: the exact switch
  // (block_cols), an explicit row count, or the byte budget below; every branch is capped at m.
  const uint64_t b = std::max<uint64_t>(1, block_cols);
  uint64_t block_rows;
  if (grm_env_switch("QV_GRM_STREAM_BLOCK_EXACT")) {
    block_rows = std::min(m, b);
  } else if (auto rows = grm_env_count("QV_GRM_STREAM_BLOCK_ROWS")) {
    block_rows = std::min(m, *rows);
  } else {
    block_rows = std::min(m, b);
    // Each block row costs 8 bytes per sample, 4 for each of the two float32 buffers. The default
    // 1 GiB with n = 10000 gives 1073741824 / 80000 = 13421 rows, then capped by block_cols, the
    // row maximum (default 65536) and m. A budget of 0 leaves only block_cols and m.
    const uint64_t budget = grm_env_mib_bytes("QV_GRM_STREAM_BLOCK_TARGET_MB").value_or(kGrmStreamBlockBudgetBytes);
    if (budget > 0) {
      const uint64_t rows_budget = std::max<uint64_t>(1, budget / std::max<uint64_t>(1, sat_mul(8, n)));
      const uint64_t max_rows = grm_env_count("QV_GRM_STREAM_BLOCK_MAX_ROWS").value_or(65536);
      block_rows = std::min(m, std::max<uint64_t>(1, std::min({block_rows, rows_budget, max_rows})));
    }
  }
  plan.block_rows = block_rows;
  // An explicit batch size is clipped to the block. Otherwise a 32 MiB budget at 4 bytes per
  // sample is used: n = 10000 gives 33554432 / 40000 = 838 rows, kept within 64 to 4096 and at
  // most block_rows.
  if (auto rows = grm_env_count("QV_GRM_STREAM_DECODE_BATCH_ROWS")) {
    plan.decode_batch_rows = std::min(*rows, block_rows);
  } else {
    const uint64_t budget = grm_env_mib_bytes("QV_GRM_STREAM_DECODE_BATCH_MB").value_or(33554432ull);
    const uint64_t batch = budget / std::max<uint64_t>(1, sat_mul(4, n));
    plan.decode_batch_rows = std::min<uint64_t>({4096, block_rows, std::max<uint64_t>(64, batch)});
  }
  // A progress interval of 0 means one report per block.
  plan.progress_every = progress_every == 0 ? block_rows : progress_every;
  plan.scratch_accumulate = grm_env_switch("QV_GRM_PACKED_CBLAS_BETA0");
  auto mode = grm_accum_mode_from_env("QV_GRM_STREAM_ACCUM");
  if (!mode) return mode.take_error();
  plan.accum_mode = mode.value();
  auto pre = env_get("QV_GRM_STREAM_PRESTAT_CORE");
  // The pre-stat pass runs only when the variable is set, reads as on and the source is not
  // windowed.
  plan.prestat = pre && prestat_switch_on(*pre) && !windowed;
  plan.stage_timing = env_flag_enabled("QV_GRM_STREAM_STAGE_TIMING");
  return plan;
}

// ---------------------------------------------------------------------------
// The engine.

namespace {

// How one marker enters G, from its called count and dosage sum.
struct MarkerRule {
  // A rejected marker keeps the defaults and is skipped by every caller.
  bool keep = false;
  bool flip = false;
  // mean is the dosage mean (twice the allele frequency) and scale stays 1 except under method 2,
  // where it becomes 1/sd; var is 2u(1-u), summed into the method-1 denominator.
  float mean = 0.0f;
  float scale = 1.0f;
  double var = 0.0;
};

// Keeps only what site_qc_decide keeps. A kept marker with no calls gets mean 0 and no variance,
// so its row is all zeros. The mean comes from the decision's sum, matching the flipped dosage
// standardise_row subtracts it from. Example: called 100 and a sum of 60 give u = 0.3, mean 0.6,
// var 0.42 and, under method 2, scale 1/sqrt(0.42) ≈ 1.543.
MarkerRule keep_rule(uint64_t n, uint64_t called, double sum, unsigned method, float maf_threshold,
                     float max_missing_rate) {
  MarkerRule r;
  const SiteQcDecision d = site_qc_decide(n, called, sum, 0, false, maf_threshold, max_missing_rate, 0.0f);
  if (!d.keep) return r;
  r.keep = true;
  if (called == 0) {
    r.scale = method == 2 ? 0.0f : 1.0f;
    return r;
  }
  const double c = static_cast<double>(called);
  r.flip = d.flip;
  const double u = d.sum / (2.0 * c);
  r.mean = static_cast<float>(d.sum / c);
  r.var = std::max(0.0, 2.0 * u * (1.0 - u));
  if (method == 2) r.scale = r.var > 1e-12 ? static_cast<float>(1.0 / std::sqrt(r.var)) : 0.0f;
  return r;
}

// Decoded 0/1/2 (missing below 0) into the marker's standardised row.
void standardise_row(std::span<float> vals, const MarkerRule& r) {
  // A missing call becomes 0, the centred value of the mean. Example with mean 0.6 and scale 1: a
  // dosage of 2 becomes 1.4, or -0.6 when flipped (2 - 2 - 0.6).
  for (float& x : vals) {
    if (x < 0.0f) x = 0.0f;
    else x = r.flip ? (2.0f - x - r.mean) * r.scale : (x - r.mean) * r.scale;
  }
}

// Filled once by the pre-stat pass: keep_index lists the kept markers in file order, rows holds
// their rules at the same positions, and denominator sums their variances under method 1. The
// fills then hand the kept markers out in order.
struct PrestatCache {
  std::vector<uint64_t> keep_index;
  std::vector<MarkerRule> rows;
  double denominator = 0;
  size_t next = 0;        // next keep position
  uint64_t scanned = 0;   // one past the last marker handed out
};

// One fill's result: k standardised rows written, the markers consumed (kept or not), their
// variance sum under method 1 outside pre-stat, whether the markers are used up, and the time
// taken.
struct BlockFill {
  uint64_t k = 0;
  uint64_t scanned = 0;
  double sum = 0;
  bool exhausted = false;
  double seconds = 0;
};

// Tracks how far decoding has reached between fills: the pre-stat cache, or cursor with batch_keep
// and batch_var as per-batch scratch in parallel decode.
struct Engine {
  GrmStreamPlan& plan;
  uint64_t n;
  uint64_t m;
  std::optional<PrestatCache> cache;
  uint64_t cursor = 0;  // parallel batch mode
  std::vector<uint8_t> batch_keep;
  std::vector<double> batch_var;

  template <class F>
  void parallel_rows(uint64_t count, F&& f) {
    // Runs f for each index in [0, count) inside the decode pool's arena, or the process-wide
    // pool's when the plan has none.
    auto body = [&] { pool_for(uint64_t{0}, count, f); };
    if (plan.decode_pool) enter_arena(*plan.decode_pool, body);
    else enter_arena(global_pool(), body);
  }

  // The next block, read after the map's check (the progress callback may
  // have changed the file since the last block).
  Result<BlockFill> fill(float* dest) {
    QV_TRY(plan.source.check_mapped());
    try {
      return fill_rows(dest);
    } catch (const SourceReadError& e) {  // a window the file no longer holds
      return err(ErrKind::Runtime, e.what());
    }
  }

  // Three modes: pre-stat (rows named by the cache), parallel batch decode with compaction, or
  // serial decode through bed_source_fill_kept_rows. Each writes its kept rows from dest onward, n
  // floats per row, at most block_rows rows.
  Result<BlockFill> fill_rows(float* dest) {
    const uint64_t bps = plan.source.bytes_per_snp();
    BlockFill f;
    if (plan.prestat) {
      if (!cache) return err("missing pre-stat cache");
      PrestatCache& c = *cache;
      const size_t kept = c.rows.size();
      // Every kept marker has been handed out: the markers after the last kept one are reported as
      // scanned, so the scanned total reaches m.
      if (c.next >= kept) {
        f.scanned = m - c.scanned;
        f.exhausted = true;
        c.scanned = m;
        return f;
      }
      const uint64_t k = std::min<uint64_t>(plan.block_rows, kept - c.next);
      auto row_task = [&](uint64_t r) {
        const uint64_t idx = c.keep_index[c.next + r];
        const uint8_t* bytes = plan.source.row_bytes(idx);
        if (!bytes) throw std::out_of_range("pre-stat keep index out of BED range");
        std::span<float> vals(dest + r * n, n);
        decode_bed_row_f32_stats(n, {bytes, bps}, vals);
        standardise_row(vals, c.rows[c.next + r]);
      };
      if (plan.par_decode) parallel_rows(k, row_task);
      else for (uint64_t r = 0; r < k; ++r) row_task(r);
      c.next += k;
      // scanned moves to one past the last kept marker handed out, or to m once the cache ends.
      // Example: keep_index [3, 7, 12] with two-row blocks gives 8 after the first fill and m
      // after the second.
      const uint64_t now = c.next == kept ? m : c.keep_index[c.next - 1] + 1;
      f.k = k;
      f.scanned = now - c.scanned;
      c.scanned = now;
      f.exhausted = c.next == kept;
      return f;
    }
    if (plan.par_decode) {
      uint64_t filled = 0;
      const uint64_t batch_rows = std::max<uint64_t>(plan.decode_batch_rows, 1);
      batch_keep.resize(batch_rows);
      batch_var.resize(batch_rows);
      // Rejected markers leave gaps, so batches continue until the block is full or every marker
      // is read. Each batch fits in the block's unused rows because it is capped at block_rows -
      // filled.
      while (filled < plan.block_rows && cursor < m) {
        const uint64_t batch = std::min({batch_rows, m - cursor, plan.block_rows - filled});
        std::fill(batch_keep.begin(), batch_keep.begin() + static_cast<ptrdiff_t>(batch), 0);
        std::fill(batch_var.begin(), batch_var.begin() + static_cast<ptrdiff_t>(batch), 0.0);
        const uint64_t start = cursor;
        parallel_rows(batch, [&](uint64_t off) {
          std::span<float> vals(dest + (filled + off) * n, n);
          auto [called, sum] = decode_bed_row_f32_stats(n, {plan.source.row_bytes(start + off), bps}, vals);
          const MarkerRule r = keep_rule(n, called, sum, plan.method, plan.maf_threshold, plan.max_missing_rate);
          if (!r.keep) return;
          standardise_row(vals, r);
          batch_keep[off] = 1;
          if (plan.method == 1) batch_var[off] = r.var;
        });
        // Compaction: walk the batch in order, moving kept rows down.
        uint64_t out = filled;
        // out never passes src_row, so moving a row down can only overwrite a rejected row or one
        // already placed. Example: flags 1, 0, 1 from row 0 leave row 0 in place and copy row 2 to
        // row 1, ending at out = 2.
        for (uint64_t off = 0; off < batch; ++off) {
          if (!batch_keep[off]) continue;
          const uint64_t src_row = filled + off;
          if (src_row != out) std::copy(dest + src_row * n, dest + (src_row + 1) * n, dest + out * n);
          if (plan.method == 1) f.sum += batch_var[off];
          ++out;
        }
        filled = out;
        cursor = std::min(m, cursor + batch);
        f.scanned = sat_add(f.scanned, batch);
      }
      f.k = filled;
      // The loop stops early only at the last marker, so a short block marks the end. A block that
      // fills exactly as the markers run out is not marked; the next fill returns k = 0 and
      // exhausted.
      f.exhausted = filled < plan.block_rows;
      return f;
    }
    // Each call writes at most one kept row and reports the markers it passed. A call that keeps
    // nothing ends the block and marks the markers used up.
    for (uint64_t r = 0; r < plan.block_rows; ++r) {
      const KeptRowResult res = bed_source_fill_kept_rows(plan.source, std::span<float>(dest + r * n, n),
                                                          plan.method, plan.maf_threshold, plan.max_missing_rate,
                                                          1e-12);
      f.scanned = sat_add(f.scanned, res.scanned);
      if (res.kept) {
        ++f.k;
        if (plan.method == 1) f.sum += res.variance;
      }
      if (!res.kept) {
        f.exhausted = true;
        break;
      }
    }
    return f;
  }
};

}  // namespace

Result<GrmStreamResult> run_grm_stream(GrmStreamPlan& plan, ProgressSink& progress) {
  const auto t_total = Clock::now();
  Engine eng{plan, plan.n_samples, plan.n_snps};
  const uint64_t n = plan.n_samples, m = plan.n_snps;
  const uint64_t rows = plan.block_rows;
  // G is zero-initialised, n * n floats. first tells the accumulation whether it handles the first
  // block.
  std::vector<float> G(n * n);
  bool first = true;
  GrmAccumMode mode = plan.accum_mode;
  uint64_t used = 0, scanned = 0, last = 0;
  double denom = 0, t_decode = 0, t_blas = 0;
  // Overlap needs two threads and more than one block; with a single block there is nothing to
  // prefetch.
  const bool eff_overlap = plan.overlap && plan.threads >= 2 && rows < m;
  // Block buffers, not cleared (a fill writes every row it hands on): the
  // second one only when the next block is filled during an accumulation.
  std::unique_ptr<float[]> buf[2];
  for (int b = 0; b < (eff_overlap ? 2 : 1); ++b) buf[b] = std::make_unique_for_overwrite<float[]>(rows * n);
  // In pre-stat mode the scan takes the first (m - 1) / 2 progress units and the blocks the rest:
  // m = 1001 gives 500.
  const uint64_t share = plan.prestat && m >= 1 ? (m - 1) / 2 : 0;
  uint64_t kept_total = 0;

  // Progress stays below m until the final report. Pre-stat example with m = 1001, share 500, 200
  // kept and 100 used: 500 + 100 * 500 / 200 = 750. Otherwise scanned * (m - 1) / m, so m = 1000
  // fully scanned gives 999.
  auto progress_value = [&]() -> uint64_t {
    if (plan.prestat) {
      const uint64_t u = m == 0 ? 0 : m - 1;
      const unsigned __int128 part = static_cast<unsigned __int128>(std::min(kept_total, used)) * (u - share);
      return share + static_cast<uint64_t>(part / std::max<uint64_t>(1, kept_total));
    }
    if (m < 2) return 0;
    return static_cast<uint64_t>(static_cast<unsigned __int128>(std::min(m, scanned)) * (m - 1) / m);
  };

  if (plan.prestat) {
    const auto t0 = Clock::now();
    PrestatCache c;
    uint64_t read = 0;
    // A whole map (never windowed): checked first and after each progress point.
    QV_TRY(plan.source.check_mapped());
    // Reads every marker's called count and sum in file order, checking for an interrupt every
    // 16384 markers.
    while (auto st = bed_stream_next_row_stats(plan.source)) {
      ++read;
      if (read % 16384 == 0) QV_TRY(progress.check_interrupt());
      const uint64_t done =
          share == 0 ? 0 : static_cast<uint64_t>(static_cast<unsigned __int128>(std::min(read, m)) * share / m);
      const uint64_t reported = last;
      QV_TRY(grm_progress_point(progress, done, m, plan.progress_every, last, false));
      // The map is checked again only after a progress point was reported, since the callback may
      // have changed the file.
      if (last != reported) QV_TRY(plan.source.check_mapped());
      const MarkerRule r = keep_rule(n, st->called, st->sum, plan.method, plan.maf_threshold, plan.max_missing_rate);
      if (!r.keep) continue;
      c.keep_index.push_back(st->row);
      c.rows.push_back(r);
      if (plan.method == 1) c.denominator += r.var;
    }
    QV_TRY(grm_progress_point(progress, share, m, plan.progress_every, last, true));
    // Stops before any block is read, with its own message for the pre-stat pass.
    if (c.rows.empty()) return err("No SNPs remained after pre-stat filtering; GRM is empty.");
    kept_total = c.rows.size();
    denom = plan.method == 1 ? c.denominator : 0.0;
    eng.cache = std::move(c);
    t_decode += seconds_since(t0);
  }

  auto fill_timed = [&](float* dest) -> Result<BlockFill> {
    const auto t0 = Clock::now();
    auto f = eng.fill(dest);
    if (f) f->seconds = seconds_since(t0);
    return f;
  };
  // Auto is resolved by probing on the first block; mode is captured by reference, so later blocks
  // keep the probed choice, and the timing line reports it.
  auto accumulate = [&](const float* X, uint64_t k) {
    tbb::task_arena* bp = plan.blas_pool.get();
    if (mode == GrmAccumMode::Auto) mode = probe_grm_accum_mode(X, k, n, bp);
    if (mode == GrmAccumMode::Gemm) grm_block_gemm_accumulate_f32(G.data(), X, k, n, first, plan.scratch_accumulate, bp);
    else grm_block_syrk_accumulate_f32(G.data(), X, k, n, first, plan.scratch_accumulate, bp);
  };

  // The markers before `scanned` have been read by every fill that needs
  // them (the next block's fill, with overlap, has ended as well): their
  // mapped pages are let go, so that a whole map held in memory grows by a
  // block at a time, not by the file.
  auto release_scanned = [&] { plan.source.release_rows(0, std::min(scanned, m)); };

  // The first block is filled before the loop so each pass can start the next fill beside the
  // current accumulation.
  int cur = 0;
  auto cur_fill = fill_timed(buf[cur].get());
  if (!cur_fill) return cur_fill.take_error();
  t_decode += cur_fill->seconds;
  BlockFill fill = cur_fill.value();

  for (;;) {
    QV_TRY(progress.check_interrupt());
    if (fill.k > 0) {
      BlockFill next;
      // With overlap the buffers alternate, so the worker never writes the rows being accumulated;
      // without overlap the next fill reuses the same buffer after accumulation has finished.
      const int other = eff_overlap ? 1 - cur : cur;
      // The last block, or no overlap: accumulate first, then fill the next block if markers
      // remain.
      if (fill.exhausted || !eff_overlap) {
        const auto t0 = Clock::now();
        accumulate(buf[cur].get(), fill.k);
        t_blas += seconds_since(t0);
        if (!fill.exhausted) {
          auto nf = fill_timed(buf[other].get());
          if (!nf) return nf.take_error();
          t_decode += nf->seconds;
          next = nf.value();
        }
      } else {
        // The next fill runs on a worker while this thread accumulates. Both have ended when
        // run_beside returns, and a fill error comes back through worker_status.
        std::optional<Result<BlockFill>> worker_result;
        Status worker_status = run_beside(
            "stream decode worker thread panicked",
            [&]() -> Status {
              worker_result.emplace(fill_timed(buf[other].get()));
              if (!worker_result->ok()) return worker_result->take_error();
              return ok_status();
            },
            [&] {
              const auto t0 = Clock::now();
              accumulate(buf[cur].get(), fill.k);
              t_blas += seconds_since(t0);
            });
        if (!worker_status.ok()) return worker_status.take_error();
        // worker_status is ok here, so the worker's fill succeeded and worker_result holds its
        // block.
        next = worker_result->value();
        t_decode += next.seconds;
      }
      scanned = sat_add(scanned, fill.scanned);
      release_scanned();
      first = false;
      used = sat_add(used, fill.k);
      // Under pre-stat the denominator was already summed over every kept marker.
      if (plan.method == 1 && !plan.prestat) denom += fill.sum;
      QV_TRY(grm_progress_point(progress, progress_value(), m, plan.progress_every, last, fill.exhausted));
      if (fill.exhausted) break;
      cur = other;
      fill = next;
    } else {
      scanned = sat_add(scanned, fill.scanned);
      release_scanned();
      QV_TRY(grm_progress_point(progress, progress_value(), m, plan.progress_every, last, fill.exhausted));
      if (fill.exhausted) break;
      auto nf = fill_timed(buf[cur].get());
      if (!nf) return nf.take_error();
      t_decode += nf->seconds;
      fill = nf.value();
    }
  }

  if (used == 0) return err("No SNPs remained after filtering; GRM is empty.");
  float d;
  // Method 1 divides by the sum of 2p(1-p) over the used markers, for example 0.42 + 0.5 + 0.32 =
  // 1.24; other methods divide by the count of used markers.
  if (plan.method == 1) {
    if (!std::isfinite(denom) || !(denom > 0)) return err("invalid centered GRM denominator: sum(2p(1-p)) <= 0");
    d = static_cast<float>(denom);
  } else {
    d = static_cast<float>(used);
  }
  if (!std::isfinite(d) || !(d > 0)) return err("invalid GRM scale factor");
  // Scales by 1/d and mirrors the accumulated half of G.
  grm_scale_and_mirror(G.data(), static_cast<size_t>(n), 1.0f / d);

  if (plan.stage_timing) {
    const double total = seconds_since(t_total);
    // Time spent neither decoding nor accumulating, floored at 0 because overlapped decode and
    // accumulation are both counted.
    const double other_s = std::max(0.0, total - t_decode - t_blas);
    auto pct = [&](double v) { return total > 0 ? 100.0 * v / total : 0.0; };
    const std::string line = fmt::format(
        "GRM stream timing: decode={:.3f}s ({:.1f}%), gemm={:.3f}s ({:.1f}%), other={:.3f}s ({:.1f}%), "
        "total={:.3f}s, row_step={}, decode_batch_rows={}, n_samples={}, eff_m={}, threads_total={}, "
        "decode_threads={}, blas_threads={}, overlap={}, par_decode={}, accum={}, prestat_core={}\n",
        t_decode, pct(t_decode), t_blas, pct(t_blas), other_s, pct(other_s), total, rows, plan.decode_batch_rows,
        n, used, plan.threads, plan.decode_threads, plan.blas_threads, eff_overlap ? "on" : "off",
        plan.par_decode ? "on" : "off", grm_accum_mode_name(mode), plan.prestat ? "on" : "off");
    grm_print_stderr_line(line);
  }
  // The final report reaches m only after scaling.
  QV_TRY(grm_progress_point(progress, m, m, plan.progress_every, last, true));
  return GrmStreamResult{std::move(G), used};
}

}  // namespace qv
