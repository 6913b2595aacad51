/*
 * Runs the per-marker linear-model tests over many rows and lays out their results as fixed-width
 * numeric rows or as association text lines. Rows are cut into blocks of `step`, and each block is
 * split into groups of kGlmLanes markers spread over the pool's tasks. In each group a fill
 * callback forms the moments, and an emit callback turns each marker's moments into results. Every
 * task owns its GlmWorkspace and GlmGroupScratch, and results land at positions fixed by the row
 * index, so the output does not depend on scheduling. The scan's shared out_of_range flag is read
 * through glm_range_status once the work has run.
 */
#include "stats/glm_scan.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include <tbb/blocked_range.h>
#include "stats/parallel.h"

#include "io/assoc_tsv.h"

namespace qv {

namespace {
// Fill value for every entry that cannot be computed.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Tests rows [r0, r1) group by group on the calling thread: fill(g0, lanes,
// gs) forms the moments of rows g0 .. g0+lanes-1, emit(r, gg, gy, ws)
// receives each row's moments (X'g in ws.xg).
template <class Fill, class Emit>
void run_groups(const GlmScan& s, size_t r0, size_t r1, const Fill& fill, const Emit& emit,
                GlmWorkspace& ws, GlmGroupScratch& gs) {
  const size_t q0 = s.q0;
  for (size_t g0 = r0; g0 < r1; g0 += kGlmLanes) {
    // The last group of a range may be short: with r1 - g0 = 2, only two lanes are filled and
    // emitted.
    const size_t lanes = std::min(kGlmLanes, r1 - g0);
    fill(g0, lanes, gs);
    for (size_t l = 0; l < lanes; ++l) {
      // glm_marker_fit and glm_marker_test read X'g from ws.xg, so lane l's slice of the group's
      // lane-after-lane xg is copied there before emit.
      std::copy(gs.xg.begin() + l * q0, gs.xg.begin() + (l + 1) * q0, ws.xg.begin());
      emit(g0 + l, gs.gg[l], gs.gy[l], ws);
    }
  }
}

// The rows [lo, hi) in parallel on the current pool, whole groups per task,
// one workspace and group scratch per task.
template <class Fill, class Emit>
void parallel_groups(const GlmScan& s, size_t lo, size_t hi, const Fill& fill, const Emit& emit) {
  // Groups are counted from lo, so task ranges map to whole groups: lo = 0 and hi = 10 give 3
  // groups, and task [2, 3) tests rows 8 and 9 once 12 is clamped to hi.
  const size_t groups = (hi - lo + kGlmLanes - 1) / kGlmLanes;
  pool_for(tbb::blocked_range<size_t>(0, groups), [&](const tbb::blocked_range<size_t>& r) {
    // Scratch is per task, not shared, because tasks run concurrently.
    GlmWorkspace ws(s.q0);
    GlmGroupScratch gs(s.n, s.q0);
    run_groups(s, lo + r.begin() * kGlmLanes, std::min(hi, lo + r.end() * kGlmLanes), fill, emit,
               ws, gs);
  });
}

// Group fill of packed rows: test position p reads packed row
// (*rows.row_map)[p] (or p) and the flag and frequency of entry p.
auto packed_fill(const GlmScan& s, const GlmPackedRows& rows) {
  // Captures s and rows by reference, so both must outlive the returned callable.
  return [&s, &rows](size_t g0, size_t lanes, GlmGroupScratch& gs) {
    PackedGroup pg;
    for (size_t l = 0; l < kGlmLanes; ++l) {
      if (l < lanes) {
        const size_t p = g0 + l;
        pg.rows[l] = rows.record.row(rows.row_map ? (*rows.row_map)[p] : p);
        // The flip flag and frequency are indexed by test position p, not by the mapped packed
        // row.
        packed_code_table(rows.row_flip[p] != 0, rows.row_maf[p], pg.table[l]);
      } else {
        // An unused lane reuses lane 0's row with the default all-zero table, so it decodes to
        // zeros, and run_groups never emits its moments.
        pg.rows[l] = pg.rows[0];  // all-zero table
      }
    }
    glm_packed_group_moments(s, pg, *rows.sel, gs);
  };
}

// True at the last row, or whenever done is a multiple of every; every = 0 reports only at the
// end.
bool progress_due(uint64_t done, uint64_t total, uint64_t every) {
  return done >= total || (every > 0 && done % every == 0);
}
}  // namespace

Result<ScanPool> scan_pool(size_t threads) {
  auto p = Pool::for_threads(threads);
  if (!p) return p.take_error();
  return ScanPool{std::move(p.value()), threads > 0};
}

size_t glm_row_width(GlmRowKind kind, size_t q0) {
  switch (kind) {
    // Coef holds the marker's beta and se, then one p-value per covariate with the marker's last;
    // Full holds a beta, se, p triple per covariate and then the marker's; Assoc holds
    // glm_marker_test's four values.
    case GlmRowKind::Coef: return q0 + 3;
    case GlmRowKind::Full: return 3 * (q0 + 1);
    case GlmRowKind::Assoc: return 4;
  }
  // Reached only for a value outside the enum.
  return 0;
}

namespace {
// A unit-size value in the caller's units: times 2^e (y's scale over the
// column's), which only overflow or underflow can round.
double to_caller_units(double v, int e, const GlmScan& s) {
  // y_unit is applied before the power of two: v = 3, y_unit = 0.5 and e = 4 give 24.
  const double c = std::ldexp(v * s.covariates->y_unit, e);
  // Only a finite unit value that becomes infinite raises the flag; NaN or infinite inputs pass
  // unflagged.
  if (std::isfinite(v) && !std::isfinite(c) && s.out_of_range) *s.out_of_range = true;
  return c;
}

// Coef and Full rows of a unit-size scan: the marker from the fit, each
// covariate of the caller's through the covariate map (NaN where the data do
// not fix its coefficient).
void glm_unit_result_row(GlmRowKind kind, const GlmScan& s, double gg, double gy,
                         GlmWorkspace& ws, double* out) {
  const GlmCovariateMap& cm = *s.covariates;
  // s.q0 is the kept basis size and cm.q0 counts the caller's columns, so output widths and
  // indices use the latter and fit vectors the former.
  const size_t r = s.q0, q0 = cm.q0, k = r + 1;
  const GlmFit f = glm_marker_fit(s, gg, gy, ws);
  if (!f.fitted) {
    std::fill(out, out + glm_row_width(kind, q0), kNaN);
    return;
  }
  for (size_t j = 0; j < q0; ++j) {
    const ptrdiff_t row = cm.basis_row[j];
    double beta = kNaN, se = kNaN, p = kNaN;
    if (row >= 0) {
      const double* w = cm.w.data() + static_cast<size_t>(row) * r;
      double coef = 0.0, wb = 0.0;
      // W is upper triangular, so row `row` is zero before its diagonal and the sums start there.
      for (size_t l = static_cast<size_t>(row); l < r; ++l) {
        coef += w[l] * (cm.a[l] + ws.coef[l]);
        wb += w[l] * ws.b[l];
      }
      // With inv = 0 (a collinear marker) the marker term vanishes and only the covariate part of
      // the variance remains.
      const double se_unit = std::sqrt(f.sigma2 * (cm.wiw[static_cast<size_t>(row)] + f.inv * wb * wb));
      p = student_t_two_sided_p(f.df, coef / se_unit);
      // The t statistic is unit-free; beta and se are mapped back only for Full rows, since Coef
      // rows keep only p.
      if (kind == GlmRowKind::Full) {
        beta = to_caller_units(coef, cm.exp[j], s);
        se = to_caller_units(se_unit, cm.exp[j], s);
      }
    }
    if (kind == GlmRowKind::Coef) {
      out[2 + j] = p;
    } else {
      out[3 * j] = beta;
      out[3 * j + 1] = se;
      out[3 * j + 2] = p;
    }
  }
  double beta = kNaN, se = kNaN, p = kNaN;
  // A collinear marker (inv = 0) keeps NaN for its beta, se and p.
  if (f.inv != 0.0) {
    const double se_unit = std::sqrt(f.sigma2 * ws.m[r * k + r]);
    p = student_t_two_sided_p(f.df, ws.coef[r] / se_unit);
    beta = ws.coef[r] * s.y_scale;
    se = se_unit * s.y_scale;
    // Flags only results that the y_scale multiplication pushed past the double range.
    if (std::isfinite(ws.coef[r]) && std::isfinite(se_unit) &&
        !(std::isfinite(beta) && std::isfinite(se)) && s.out_of_range)
      *s.out_of_range = true;
  }
  if (kind == GlmRowKind::Coef) {
    out[0] = beta;
    out[1] = se;
    out[q0 + 2] = p;
  } else {
    out[3 * q0] = beta;
    out[3 * q0 + 1] = se;
    out[3 * q0 + 2] = p;
  }
}
}  // namespace

void glm_result_row(GlmRowKind kind, const GlmScan& s, double gg, double gy, GlmWorkspace& ws,
                    double* out) {
  const size_t q0 = s.q0;
  if (kind == GlmRowKind::Assoc) {
    const auto r = glm_marker_test(s, gg, gy, ws);
    std::copy(r.begin(), r.end(), out);
    return;
  }
  // A scan with a covariate map takes the unit path, which maps covariate statistics back to the
  // caller's columns.
  if (s.covariates) return glm_unit_result_row(kind, s, gg, gy, ws, out);
  const size_t width = glm_row_width(kind, q0);
  const GlmFit f = glm_marker_fit(s, gg, gy, ws);
  if (!f.fitted) {
    std::fill(out, out + width, kNaN);
    return;
  }
  const size_t k = q0 + 1;
  // j = q0 is the marker; each diagonal entry of m scales sigma2 into that coefficient's variance.
  for (size_t j = 0; j <= q0; ++j) {
    const double se = std::sqrt(ws.m[j * k + j] * f.sigma2);
    const double p = student_t_two_sided_p(f.df, ws.coef[j] / se);
    if (kind == GlmRowKind::Coef) {
      out[2 + j] = p;
    } else {
      out[3 * j] = ws.coef[j];
      out[3 * j + 1] = se;
      out[3 * j + 2] = p;
    }
  }
  // For a collinear marker, m's last diagonal is inv = 0, so the marker values the loop wrote are
  // replaced with NaN below; covariates keep theirs.
  const bool collinear = f.inv == 0.0;
  if (kind == GlmRowKind::Coef) {
    if (collinear) {
      // out[q0 + 2] already holds the marker's p from the loop and is overwritten here.
      out[0] = out[1] = out[q0 + 2] = kNaN;
    } else {
      out[0] = ws.coef[q0];
      out[1] = std::sqrt(f.sigma2 * ws.m[q0 * k + q0]);
    }
  } else if (collinear) {
    out[3 * q0] = out[3 * q0 + 1] = out[3 * q0 + 2] = kNaN;
  }
}

Status glm_dense_scan(const GlmScan& s, const DenseRows& rows, GlmRowKind kind, size_t step,
                      ScanPool& pool, std::span<double> out) {
  const size_t width = glm_row_width(kind, glm_result_q0(s));
  // A step of 0 is treated as 1, so the block loop always advances.
  const size_t block = std::max<size_t>(step, 1);
  pool.run_loop([&] {
    // Blocks run one after another; only the groups within a block run in parallel.
    for (size_t done = 0; done < rows.m;) {
      const size_t end = done + std::min(block, rows.m - done);
      parallel_groups(
          s, done, end,
          [&](size_t g0, size_t lanes, GlmGroupScratch& gs) {
            const float* ptrs[kGlmLanes];
            for (size_t l = 0; l < lanes; ++l)
              ptrs[l] = rows.g + static_cast<ptrdiff_t>(g0 + l) * rows.row_stride;
            glm_dense_group_moments(s, ptrs, rows.col_stride, lanes, gs);
          },
          [&](size_t r, double gg, double gy, GlmWorkspace& ws) {
            // Row r's results start at r * width of out, whichever task computes them.
            glm_result_row(kind, s, gg, gy, ws, out.data() + r * width);
          });
      done = end;
    }
  });
  // The range flag is read only after every block has run.
  return glm_range_status(s);
}

Status glm_packed_scan(const GlmScan& s, const GlmPackedRows& rows, GlmRowKind kind, size_t step,
                       uint64_t progress_every, ScanPool& pool, ProgressSink& progress,
                       std::span<double> out) {
  const size_t width = glm_row_width(kind, glm_result_q0(s));
  const size_t block = std::max<size_t>(step, 1);
  const size_t total = rows.tested_rows();
  return pool.run_loop([&]() -> Status {
    for (size_t done = 0; done < total;) {
      const size_t end = done + std::min(block, total - done);
      parallel_groups(
          s, done, end,
          packed_fill(s, rows),
          [&](size_t r, double gg, double gy, GlmWorkspace& ws) {
            glm_result_row(kind, s, gg, gy, ws, out.data() + r * width);
          });
      done = end;
      // Stops before the next block once any result has left the double range.
      QV_TRY(glm_range_status(s));
      if (progress_every > 0 && progress.has_callback() && progress_due(done, total, progress_every))
        QV_TRY(progress.point(done, total));
    }
    return ok_status();
  });
}

std::string glm_assoc_block_text(const GlmScan& s, size_t begin, size_t end,
                                 const GlmGroupFill& fill, const GlmLineWriter& line) {
  // Pieces of whole groups, tested and formatted in parallel, then joined in
  // row order.
  constexpr size_t kPiece = 256;
  // kPiece = 256 is a multiple of kGlmLanes, so every piece except possibly the last holds only
  // whole groups.
  const size_t n_pieces = (end - begin + kPiece - 1) / kPiece;
  std::vector<std::string> pieces(n_pieces);
  pool_for(size_t{0}, n_pieces, [&](size_t k) {
    const size_t p0 = begin + k * kPiece;
    const size_t p1 = std::min(end, p0 + kPiece);
    GlmWorkspace ws(s.q0);
    GlmGroupScratch gs(s.n, s.q0);
    std::string& text = pieces[k];
    // Reserves an estimated 96 bytes per line to limit regrowth.
    text.reserve(96 * (p1 - p0));
    run_groups(s, p0, p1, fill, [&](size_t p, double gg, double gy, GlmWorkspace& w) {
      line(p, glm_marker_test(s, gg, gy, w), text);
    }, ws, gs);
  });
  size_t len = 0;
  for (const auto& piece : pieces) len += piece.size();
  std::string text;
  text.reserve(len);
  // Joining in piece order keeps the lines in row order, whatever order the tasks finished in.
  for (const auto& piece : pieces) text += piece;
  return text;
}

Result<uint64_t> glm_packed_scan_blocks(const PackedTsvScan& scan, ScanPool& pool,
                                        ProgressSink& progress) {
  const GlmPackedRows& rows = scan.rows;
  const GlmScan& s = scan.model;
  const size_t total = rows.tested_rows();
  const size_t block = std::max<size_t>(scan.step, 1);
  AssocTsvWriter writer(scan.out_tsv);
  const GlmGroupFill fill = packed_fill(s, rows);
  const GlmLineWriter line = [&](size_t p, const std::array<double, 4>& v, std::string& out) {
    append_assoc_line(out, (*scan.chrom)[p], (*scan.pos)[p], (*scan.allele0)[p],
                      (*scan.allele1)[p], rows.row_maf[p], v[0], v[1], v[2], v[3]);
  };
  Status st = pool.run_loop([&]() -> Status {
    for (size_t done = 0; done < total;) {
      const size_t n_rows = std::min(block, total - done);
      std::string text = glm_assoc_block_text(s, done, done + n_rows, fill, line);
      // The range check comes before send, so a block holding out-of-range results is not written.
      QV_TRY(glm_range_status(s));
      QV_TRY(writer.send(std::move(text)));
      done += n_rows;
      // Unlike glm_packed_scan, a progress_every of 0 still reports at the last block through
      // progress_due.
      if (progress.has_callback() && progress_due(done, total, scan.progress_every))
        QV_TRY(progress.point(done, total));
    }
    return ok_status();
  });
  // finish is given the loop's status, so the writer is finished even when a block failed, and
  // that error is returned.
  QV_TRY(writer.finish(std::move(st)));
  // The count of tested rows is returned only when every block was written.
  return static_cast<uint64_t>(total);
}

}  // namespace qv
