/*
 * Computes r2 rows of a packed-genotype block, and prunes rows in LD while keeping the higher-MAF
 * row of each linked pair. ld_r2_block_row and ld_centered_row_f32 are per-row tasks that the
 * block kernels in ld_block.cpp run in parallel, each writing only its own output row.
 * ld_prune_in_memory groups rows by chromosome code and runs prune_chrom_group for each group on a
 * pool. Each group builds its bit planes in a thread-local GroupRows, slides its window over its
 * rows, and clears keep bytes of its own rows only, so the shared mask needs no lock.
 */
#include "stats/ld.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <unordered_map>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include "stats/parallel.h"

#include "math/bed_decode.h"
#include "math/bedmath.h"
#include "stats/buffer.h"

namespace qv {

// ---------------------------------------------------------------------------
// r2 block rows.

void ld_r2_block_row(uint64_t i, uint64_t k, const LdBitPlanes& planes, const LdTwoCalledPlanes& derived,
                     std::span<const LdRowStats> stats, uint64_t n_samples, float* out_row) {
  // Only the diagonal and the entries j > i are written here; the caller mirrors them into the
  // lower triangle, as ld_r2_block_bitwise does.
  out_row[i] = 1.0f;
  const uint64_t W = planes.words_per_row;
  for (uint64_t j = i + 1; j < k; ++j) {
    double r2;
    // When both rows are fully called, the dot-product path uses the precomputed row statistics;
    // otherwise the pairwise path uses only the samples called in both rows, read from the derived
    // two/called planes.
    if (!stats[i].has_missing && !stats[j].has_missing) {
      r2 = ld_r2_from_dot(ld_dot_complete(planes, i, j), stats[i], stats[j], n_samples);
    } else {
      const auto v = ld_r2_pairwise(planes.hi_row(i), derived.two_row(i, W), derived.called_row(i, W),
                                    planes.hi_row(j), derived.two_row(j, W), derived.called_row(j, W), W);
      // An empty result, meaning no sample is called in both rows, becomes NaN, which the next
      // line stores as 0.
      r2 = v ? *v : std::numeric_limits<double>::quiet_NaN();
    }
    // Rounding can push r2 slightly outside [0, 1], so it is clamped before it is narrowed to
    // float.
    out_row[j] = std::isfinite(r2) ? static_cast<float>(std::min(std::max(r2, 0.0), 1.0)) : 0.0f;
  }
}

void ld_centered_row_f32(uint64_t r, const uint8_t* packed, uint64_t bytes_per_row, uint64_t n_samples,
                         float* out_row) {
  const PackedByteLut& lut = packed_byte_lut();
  const uint8_t* row = packed + r * bytes_per_row;
  // The mean is taken over called samples only, so missing calls do not pull it toward zero.
  const float mu = static_cast<float>(ld_row_stats(row, bytes_per_row, n_samples).mean);
  // The table is indexed by the 2-bit BED code. The missing code's entry is 0, so a missing sample
  // adds nothing to any dot product of centred rows.
  const CodeValueTable table{0.0f - mu, 0.0f, 1.0f - mu, 2.0f - mu};
  decode_packed_row_f32(row, n_samples, lut.codes(), table, out_row);
}

// ---------------------------------------------------------------------------
// Prune.

namespace {

// Read-only inputs shared by every group task; linked points at the single pair test that
// ld_prune_in_memory builds.
struct PruneContext {
  std::span<const uint8_t> packed;
  uint64_t bytes_per_row;
  uint64_t n_samples;
  std::span<const int64_t> positions;
  LdPruneWindow window;
  const LdLinkTest* linked;
  uint64_t stride;  // words per plane row: W rounded up to whole blocks of 4
};

// One group's rows as the pair test reads them, kept by a pool thread from
// group to group (so that their pages are touched once).
struct GroupRows {
  std::vector<uint64_t> hi, lo, missing;
  // Prefix sum over rows: the positions of row u are missing_at[missing_start[u]] up to
  // missing_at[missing_start[u+1]].
  std::vector<uint64_t> missing_start;
  std::vector<uint32_t> missing_at;
  std::vector<LdRowStats> stats;
  std::vector<LdPruneRow> rows;
  // live[u] points into rows, or is null once row u has been removed. checked_upto[u] is the first
  // row after u not yet tested against u, and it carries over from window to window.
  std::vector<const LdPruneRow*> live;
  std::vector<uint64_t> checked_upto;

  // Planes, statistics, missing positions and views of the rows g.
  void build(std::span<const uint64_t> g, const PruneContext& ctx) {
    // Buffers are resized rather than rebuilt, so a thread that reuses this GroupRows for a
    // smaller group keeps its capacity. Row u's planes start at word u * S.
    const uint64_t L = g.size(), S = ctx.stride, n = ctx.n_samples;
    hi.resize(L * S);
    lo.resize(L * S);
    missing.resize(L * S);
    stats.resize(L);
    rows.resize(L);
    missing_start.assign(L + 1, 0);
    // The missing positions of the rows that the sparse pair test may read:
    // only rows of at most ld_sparse_missing_limit(W) missing calls, so at
    // most 4 (W + 32) bytes per row.
    const uint64_t limit = ld_sparse_missing_limit(ld_words_per_row(n));
    for (uint64_t u = 0; u < L; ++u) {
      const uint8_t* row = ctx.packed.data() + g[u] * ctx.bytes_per_row;
      const RowCodeCounts k = ld_fill_prune_row_planes(row, ctx.bytes_per_row, n, S, &hi[u * S], &lo[u * S],
                                                       &missing[u * S]);
      stats[u] = ld_row_stats_of_counts(k, n, n);
      LdPruneRow& r = rows[u];
      r.stats = &stats[u];
      r.missing = &missing[u * S];
      r.n_missing = k.missing;
      // The pair test gets the called count plus het + 2 hom_alt (the dosage sum) and het + 4
      // hom_alt (the sum of squared dosages). The missing span is filled in below.
      r.sparse = {&hi[u * S], &lo[u * S], row, {}, stats[u].called, k.het + 2 * k.hom_alt, k.het + 4 * k.hom_alt};
      ld_prune_row_finish(r);
      // A row with more than limit missing calls gets no positions, so the sparse test is never
      // handed a longer list.
      missing_start[u + 1] = missing_start[u] + (k.missing <= limit ? k.missing : 0);
    }
    // Sized only after all counts are known, so the spans set below never move.
    missing_at.resize(missing_start[L]);
    for (uint64_t u = 0; u < L; ++u) {
      const uint64_t n_at = missing_start[u + 1] - missing_start[u];
      if (!n_at) continue;
      uint32_t* at = missing_at.data() + missing_start[u];
      ld_missing_positions(&missing[u * S], S, at);
      rows[u].sparse.missing = {at, n_at};
    }
  }
};

// Saturates toward the bound on b's side, so pos + window_bp near INT64_MAX still compares
// correctly.
int64_t sat_add_i64(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max()
                                                     : std::numeric_limits<int64_t>::min();
  return r;
}

// Distance between unsorted positions; for example INT64_MAX - (-1) gives INT64_MAX instead of
// wrapping negative.
int64_t sat_sub_i64(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::max()
                                                     : std::numeric_limits<int64_t>::min();
  return r;
}

uint64_t sat_add_u64(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// Clears keep[r] for the rows r of one chromosome's rows `g` (ascending row
// order) that the prune removes.
void prune_chrom_group(std::span<const uint64_t> g, const PruneContext& ctx, GroupRows& rows,
                       std::vector<uint8_t>& keep) {
  const uint64_t L = g.size();
  // Fewer than two rows form no pair, so every keep byte stays 1.
  if (L < 2) return;
  rows.build(g, ctx);
  const uint64_t step = std::max<uint64_t>(ctx.window.step_variants, 1);
  const uint64_t wv = ctx.window.window_variants.value_or(1);
  auto pos = [&](uint64_t u) { return ctx.positions[g[u]]; };
  // Only ascending positions let the bp window end move forward without rescanning.
  bool sorted = true;
  for (uint64_t u = 0; u + 1 < L && sorted; ++u) sorted = pos(u + 1) >= pos(u);

  // The group's rows as the pair test reads them, null once removed.
  std::vector<const LdPruneRow*>& live = rows.live;
  live.resize(L);
  for (uint64_t u = 0; u < L; ++u) live[u] = &rows.rows[u];
  std::vector<uint64_t>& checked_upto = rows.checked_upto;
  checked_upto.resize(L);
  for (uint64_t u = 0; u < L; ++u) checked_upto[u] = u + 1;
  uint64_t s = 0, prev_end = 1;
  for (;;) {
    uint64_t e;
    if (!ctx.window.window_bp) {
      // Count window [s, s + wv). With wv = 3, L = 5 and step 1, the windows are [0,3), [1,4) and
      // [2,5), and then the loop stops.
      e = std::min(sat_add_u64(s, wv), L);
    } else if (sorted) {
      const int64_t limit = sat_add_i64(pos(s), *ctx.window.window_bp);
      // The scan resumes at the previous end, because rows before it lie within pos(s) + window_bp
      // for the earlier s and pos(s) has not decreased.
      e = std::max(prev_end, s + 1);
      while (e < L && pos(e) <= limit) ++e;
      prev_end = e;
    } else {
      // Unsorted positions: the window is the run of rows after s up to the first one farther than
      // window_bp.
      e = s + 1;
      while (e < L && sat_sub_i64(pos(e), pos(s)) <= *ctx.window.window_bp) ++e;
    }
    if (e > s + 1) {
      bool changed;
      // A pass removes at most one partner per row i, so passes repeat until one removes nothing:
      // row i still has rows after j left to test.
      do {
        changed = false;
        for (uint64_t i = s; i + 1 < e; ++i) {
          if (!live[i]) continue;
          const uint64_t j0 = checked_upto[i];
          if (j0 >= e) {
            checked_upto[i] = e;
            continue;
          }
          // An offset equal to e - j0, so that j == e, means no linked row was found in [j0, e).
          const uint64_t j = j0 + ctx.linked->first_linked(*live[i], live.data() + j0, e - j0);
          if (j == e) {
            checked_upto[i] = e;
            continue;
          }
          // The lower-MAF row goes. j is removed when its MAF times kLdMafMargin is at most i's
          // MAF; otherwise i is removed and its remaining pairs are dropped.
          if (rows.stats[j].maf * kLdMafMargin <= rows.stats[i].maf) {
            live[j] = nullptr;
            uint64_t next = j + 1;
            while (next < e && !live[next]) ++next;
            checked_upto[i] = next;
          } else {
            live[i] = nullptr;
          }
          changed = true;
        }
      } while (changed);
    }
    const uint64_t s_next = sat_add_u64(s, step);
    // Stop once the window reaches the last row or the next start would fall past it.
    if (e >= L || s_next >= L) break;
    s = s_next;
  }
  for (uint64_t u = 0; u < L; ++u)
    if (!live[u]) keep[g[u]] = 0;
}

}  // namespace

Status check_ld_prune_window(const LdPruneWindow& w) {
  const double t = w.r2_threshold;
  if (!std::isfinite(t) || !(t > 0.0) || t > 1.0) return err("r2_threshold must be finite and in (0, 1]");
  if (w.step_variants == 0) return err("step_variants must be > 0");
  if (!w.window_bp && !w.window_variants) return err("provide one of window_bp or window_variants");
  if (w.window_bp && *w.window_bp < 1) return err("window_bp must be > 0");
  if (w.window_variants && *w.window_variants == 0) return err("window_variants must be > 0");
  return ok_status();
}

Status check_ld_prune_length(const char* name, uint64_t got, uint64_t m) {
  if (got != m) return err(fmt::format("{} length mismatch: got {}, expected {}", name, got, m));
  return ok_status();
}

Result<std::vector<uint8_t>> ld_prune_in_memory(std::span<const uint8_t> packed, uint64_t m, uint64_t bytes_per_row,
                                                uint64_t n_samples, std::span<const int32_t> chrom_codes,
                                                std::span<const int64_t> positions, const LdPruneWindow& window,
                                                uint64_t threads) {
  if (n_samples == 0) return err("n_samples must be > 0");
  if (m == 0) return std::vector<uint8_t>{};
  const uint64_t expected_bpr = bed_bytes_per_snp(n_samples);
  if (bytes_per_row != expected_bpr)
    return err(fmt::format("packed second dimension mismatch: got {}, expected {} for n_samples={}", bytes_per_row,
                           expected_bpr, n_samples));
  uint64_t expected_len;
  // An overflowing product saturates, so the size check reports a mismatch instead of comparing
  // with a wrapped value.
  if (__builtin_mul_overflow(m, bytes_per_row, &expected_len)) expected_len = std::numeric_limits<uint64_t>::max();
  if (packed.size() != expected_len)
    return err(fmt::format("packed payload length mismatch: got {}, expected {}", packed.size(), expected_len));
  QV_TRY(check_ld_prune_length("chrom_codes", chrom_codes.size(), m));
  QV_TRY(check_ld_prune_length("positions", positions.size(), m));
  QV_TRY(check_ld_prune_window(window));
  auto pool = Pool::for_threads(threads);
  if (!pool) return err("RuntimeError: " + pool.error().msg);

  return pool->run([&]() -> Result<std::vector<uint8_t>> {
    // Groups are numbered by first appearance of a code, and each holds its row indices in
    // ascending order, as prune_chrom_group requires.
    std::unordered_map<int32_t, size_t> group_of;
    std::vector<std::vector<uint64_t>> groups;
    // Rows of one chromosome mostly follow each other: the code is looked
    // up again only when it changes.
    size_t group = 0;
    for (uint64_t r = 0; r < m; ++r) {
      if (r == 0 || chrom_codes[r] != chrom_codes[r - 1]) {
        auto [it, fresh] = group_of.try_emplace(chrom_codes[r], groups.size());
        if (fresh) groups.emplace_back();
        group = it->second;
      }
      groups[group].push_back(r);
    }
    // Largest groups first, so that a short one does not hold up the end.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto& a, const auto& b) { return a.size() > b.size(); });

    // The link test and every group's planes share one tail mask and one stride, so all planes use
    // the same word layout.
    const std::vector<uint64_t> tail_mask = ld_tail_mask(n_samples);
    const uint64_t stride = ld_padded_words(tail_mask.size());
    const LdLinkTest linked(n_samples, window.r2_threshold, tail_mask, stride);
    const PruneContext ctx{packed, bytes_per_row, n_samples, positions, window, &linked, stride};
    tbb::enumerable_thread_specific<GroupRows> scratch;
    // Each group clears the bytes of its own rows.
    std::vector<uint8_t> keep(m, 1);
    // A bad_alloc in any group sets this flag. Tasks then skip their remaining groups, and the
    // call returns a Memory error.
    std::atomic<bool> out_of_memory{false};
    // Grain 1 with simple_partitioner makes one task per group, so the largest groups, sorted
    // first, start at once.
    pool_for(tbb::blocked_range<size_t>(0, groups.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t k = r.begin(); k != r.end() && !out_of_memory.load(); ++k) {
        try {
          prune_chrom_group(groups[k], ctx, scratch.local(), keep);
        } catch (const std::bad_alloc&) {
          out_of_memory.store(true);
        }
      }
    }, tbb::simple_partitioner());
    if (out_of_memory.load()) return err(ErrKind::Memory, "LD bit planes are too large to allocate");
    return keep;
  });
}

}  // namespace qv
