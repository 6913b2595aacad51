#include "stats/ld.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <unordered_map>

#include <tbb/blocked_range.h>
#include "stats/parallel.h"

#include "math/bed_decode.h"
#include "math/bedmath.h"
#include "stats/buffer.h"

namespace qv {

// ---------------------------------------------------------------------------
// r2 block rows.

void ld_r2_block_row(uint64_t i, uint64_t k, const LdBitPlanes& planes, const LdTwoCalledPlanes& derived,
                     std::span<const LdRowStats> stats, uint64_t n_samples, float* out_row) {
  out_row[i] = 1.0f;
  const uint64_t W = planes.words_per_row;
  for (uint64_t j = i + 1; j < k; ++j) {
    double r2;
    if (!stats[i].has_missing && !stats[j].has_missing) {
      r2 = ld_r2_from_dot(ld_dot_complete(planes, i, j), stats[i], stats[j], n_samples);
    } else {
      const auto v = ld_r2_pairwise(planes.hi_row(i), derived.two_row(i, W), derived.called_row(i, W),
                                    planes.hi_row(j), derived.two_row(j, W), derived.called_row(j, W), W);
      r2 = v ? *v : std::numeric_limits<double>::quiet_NaN();
    }
    out_row[j] = std::isfinite(r2) ? static_cast<float>(std::min(std::max(r2, 0.0), 1.0)) : 0.0f;
  }
}

void ld_centered_row_f32(uint64_t r, const uint8_t* packed, uint64_t bytes_per_row, uint64_t n_samples,
                         float* out_row) {
  const PackedByteLut& lut = packed_byte_lut();
  const uint8_t* row = packed + r * bytes_per_row;
  const float mu = static_cast<float>(ld_row_stats(row, bytes_per_row, n_samples).mean);
  const CodeValueTable table{0.0f - mu, 0.0f, 1.0f - mu, 2.0f - mu};
  decode_packed_row_f32(row, n_samples, lut.codes(), table, out_row);
}

// ---------------------------------------------------------------------------
// Pair test.

LdLinkTest::LdLinkTest(uint64_t n_samples, double r2_threshold, std::span<const uint64_t> tail_mask,
                       uint64_t sparse_words)
    : n_samples_(n_samples), link_threshold_(r2_threshold * kLdLinkFactor), tail_mask_(tail_mask),
      sparse_words_(sparse_words),
      sparse_limit_(n_samples <= (uint64_t{1} << 24) ? ld_sparse_missing_limit(tail_mask.size()) : 0),
      sparse_above_(ld_sparse_missing_above_fn(sparse_words)) {}

bool LdLinkTest::complete_linked(const LdPruneRow& x, const LdPruneRow& y) const {
  const double r2 = ld_r2_from_dot(ld_dot_complete_rows(x.sparse.hi, x.sparse.lo, y.sparse.hi, y.sparse.lo, tail_mask_),
                                   *x.stats, *y.stats, n_samples_);
  return std::isfinite(r2) && r2 > link_threshold_;
}

// The sparse form (ld_sparse_missing_above) gives the same answer while its
// corrections (two table reads per missing call of either row) cost less than
// masking every word: it breaks even at about 45, 60 and 135 missing calls in
// the pair for 427, 2000 and 5000 samples (bench/cpp/ld_kernels.cpp, 0.5% to
// 6% missing).
bool LdLinkTest::masked_linked(const LdPruneRow& x, const LdPruneRow& y) const {
  const auto v = ld_r2_pairwise_masked(x.sparse.hi, x.sparse.lo, x.missing, y.sparse.hi, y.sparse.lo, y.missing,
                                       tail_mask_);
  return v && std::isfinite(*v) && *v > link_threshold_;
}

// ---------------------------------------------------------------------------
// Prune.

namespace {

struct PruneContext {
  std::span<const int64_t> positions;
  LdPruneWindow window;
  std::span<const LdRowStats> stats;
  std::span<const LdPruneRow> rows;
  const LdLinkTest* linked;
};

int64_t sat_add_i64(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max()
                                                     : std::numeric_limits<int64_t>::min();
  return r;
}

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

// The `removed` bytes of one chromosome's rows `g` (ascending row order).
std::vector<uint8_t> prune_chrom_group(std::span<const uint64_t> g, const PruneContext& ctx) {
  const uint64_t L = g.size();
  if (L == 0) return {};
  if (L == 1) return {0};
  const uint64_t step = std::max<uint64_t>(ctx.window.step_variants, 1);
  const uint64_t wv = ctx.window.window_variants.value_or(1);
  auto pos = [&](uint64_t u) { return ctx.positions[g[u]]; };
  bool sorted = true;
  for (uint64_t u = 0; u + 1 < L && sorted; ++u) sorted = pos(u + 1) >= pos(u);

  std::vector<uint8_t> removed(L, 0);
  std::vector<uint64_t> checked_upto(L);
  for (uint64_t u = 0; u < L; ++u) checked_upto[u] = u + 1;
  uint64_t s = 0, prev_end = 1;
  for (;;) {
    uint64_t e;
    if (!ctx.window.window_bp) {
      e = std::min(sat_add_u64(s, wv), L);
    } else if (sorted) {
      const int64_t limit = sat_add_i64(pos(s), *ctx.window.window_bp);
      e = std::max(prev_end, s + 1);
      while (e < L && pos(e) <= limit) ++e;
      prev_end = e;
    } else {
      e = s + 1;
      while (e < L && sat_sub_i64(pos(e), pos(s)) <= *ctx.window.window_bp) ++e;
    }
    if (e > s + 1) {
      bool changed;
      do {
        changed = false;
        for (uint64_t i = s; i + 1 < e; ++i) {
          if (removed[i]) continue;
          const uint64_t j0 = checked_upto[i];
          if (j0 >= e) {
            checked_upto[i] = e;
            continue;
          }
          bool linked = false;
          for (uint64_t j = j0; j < e; ++j) {
            if (removed[j]) continue;
            if (!(*ctx.linked)(ctx.rows[g[i]], ctx.rows[g[j]])) continue;
            if (ctx.stats[g[j]].maf * kLdMafMargin <= ctx.stats[g[i]].maf) {
              removed[j] = 1;
              uint64_t next = j + 1;
              while (next < e && removed[next]) ++next;
              checked_upto[i] = next;
            } else {
              removed[i] = 1;
            }
            changed = linked = true;
            break;
          }
          if (!linked) checked_upto[i] = e;
        }
      } while (changed);
    }
    const uint64_t s_next = sat_add_u64(s, step);
    if (e >= L || s_next >= L) break;
    s = s_next;
  }
  return removed;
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
  if (__builtin_mul_overflow(m, bytes_per_row, &expected_len)) expected_len = std::numeric_limits<uint64_t>::max();
  if (packed.size() != expected_len)
    return err(fmt::format("packed payload length mismatch: got {}, expected {}", packed.size(), expected_len));
  QV_TRY(check_ld_prune_length("chrom_codes", chrom_codes.size(), m));
  QV_TRY(check_ld_prune_length("positions", positions.size(), m));
  QV_TRY(check_ld_prune_window(window));
  auto pool = Pool::for_threads(threads);
  if (!pool) return err("RuntimeError: " + pool.error().msg);

  return pool->run([&]() -> Result<std::vector<uint8_t>> {
    // Left unset until the passes below fill every field: zeroing them on
    // this thread costs as much as those passes at one thread.
    auto stats_buf = UninitBuffer<LdRowStats>::make(m);
    auto rows_buf = UninitBuffer<LdPruneRow>::make(m);
    const std::span<LdRowStats> stats(stats_buf.get(), m);
    const std::span<LdPruneRow> rows(rows_buf.get(), m);
    pool_for(tbb::blocked_range<uint64_t>(0, m), [&](const tbb::blocked_range<uint64_t>& r) {
      for (uint64_t i = r.begin(); i != r.end(); ++i) {
        const uint8_t* row = packed.data() + i * bytes_per_row;
        const RowCodeCounts k = count_packed_row_codes(row, n_samples);
        stats[i] = ld_row_stats_of_counts(k, n_samples, n_samples);
        LdSparseMissingRow& v = rows[i].sparse;
        v.packed = row;
        v.called = stats[i].called;
        v.sum = k.het + 2 * k.hom_alt;
        v.sumsq = k.het + 4 * k.hom_alt;
      }
    });

    std::unordered_map<int32_t, size_t> group_of;
    std::vector<std::vector<uint64_t>> groups;
    for (uint64_t r = 0; r < m; ++r) {
      auto [it, fresh] = group_of.try_emplace(chrom_codes[r], groups.size());
      if (fresh) groups.emplace_back();
      groups[it->second].push_back(r);
    }
    // Largest groups first, so that a short one does not hold up the end.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto& a, const auto& b) { return a.size() > b.size(); });

    auto planes = build_ld_bit_planes(packed.data(), m, bytes_per_row, n_samples, nullptr, true);
    if (!planes) return planes.take_error();

    // The missing positions of the rows that the sparse pair test may read:
    // only rows of at most ld_sparse_missing_limit(W) missing calls, so at
    // most 4 (W + 32) bytes per row.
    const uint64_t W = planes->words_per_row;
    const uint64_t limit = ld_sparse_missing_limit(W);
    std::vector<uint64_t> missing_start(m + 1, 0);
    for (uint64_t i = 0; i < m; ++i) {
      const uint64_t k = n_samples - stats[i].called;
      missing_start[i + 1] = missing_start[i] + (k <= limit ? k : 0);
    }
    std::vector<uint32_t> missing_at(missing_start[m]);
    pool_for(tbb::blocked_range<uint64_t>(0, m), [&](const tbb::blocked_range<uint64_t>& r) {
      for (uint64_t i = r.begin(); i != r.end(); ++i) {
        uint32_t* at = missing_at.data() + missing_start[i];
        const uint64_t k = missing_start[i + 1] - missing_start[i];
        if (k) ld_missing_positions(planes->missing_row(i), W, at);
        LdPruneRow& row = rows[i];
        row.stats = &stats[i];
        row.missing = planes->missing_row(i);
        row.n_missing = n_samples - stats[i].called;
        row.varies = ld_calls_vary(row.sparse.called, row.sparse.sum, row.sparse.sumsq);
        row.sparse.hi = planes->hi_row(i);
        row.sparse.lo = planes->lo_row(i);
        row.sparse.missing = {at, k};
      }
    });

    const LdLinkTest linked(n_samples, window.r2_threshold, planes->tail_mask, planes->row_stride);
    const PruneContext ctx{positions, window, stats, rows, &linked};
    std::vector<std::vector<uint8_t>> removed(groups.size());
    pool_for(tbb::blocked_range<size_t>(0, groups.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t k = r.begin(); k != r.end(); ++k) removed[k] = prune_chrom_group(groups[k], ctx);
    }, tbb::simple_partitioner());

    std::vector<uint8_t> keep(m, 1);
    for (size_t k = 0; k < groups.size(); ++k)
      for (size_t u = 0; u < groups[k].size(); ++u)
        if (removed[k][u]) keep[groups[k][u]] = 0;
    return keep;
  });
}

}  // namespace qv
