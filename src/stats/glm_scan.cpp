#include "stats/glm_scan.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "io/assoc_tsv.h"

namespace qv {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs body(row_begin, row_end, workspace) over the rows [lo, hi) in
// parallel on the current pool, one workspace per task.
template <class Body>
void parallel_rows(size_t lo, size_t hi, size_t q0, Body body) {
  tbb::parallel_for(tbb::blocked_range<size_t>(lo, hi), [&](const tbb::blocked_range<size_t>& r) {
    GlmWorkspace ws(q0);
    body(r.begin(), r.end(), ws);
  });
}

bool progress_due(uint64_t done, uint64_t total, uint64_t every) {
  return done >= total || (every > 0 && done % every == 0);
}
}  // namespace

size_t glm_row_width(GlmRowKind kind, size_t q0) {
  switch (kind) {
    case GlmRowKind::Coef: return q0 + 3;
    case GlmRowKind::Full: return 3 * (q0 + 1);
    case GlmRowKind::Assoc: return 4;
  }
  return 0;
}

void glm_result_row(GlmRowKind kind, const GlmScan& s, double gg, double gy, GlmWorkspace& ws,
                    double* out) {
  const size_t q0 = s.q0;
  if (kind == GlmRowKind::Assoc) {
    const auto r = glm_marker_test(s, gg, gy, ws);
    std::copy(r.begin(), r.end(), out);
    return;
  }
  const size_t width = glm_row_width(kind, q0);
  const GlmFit f = glm_marker_fit(s, gg, gy, ws);
  if (!f.fitted) {
    std::fill(out, out + width, kNaN);
    return;
  }
  const size_t k = q0 + 1;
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
  const bool collinear = f.inv == 0.0;
  if (kind == GlmRowKind::Coef) {
    if (collinear) {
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
                      Pool& pool, std::span<double> out) {
  const size_t width = glm_row_width(kind, s.q0);
  const size_t block = std::max<size_t>(step, 1);
  pool.run([&] {
    for (size_t done = 0; done < rows.m;) {
      const size_t end = done + std::min(block, rows.m - done);
      parallel_rows(done, end, s.q0, [&](size_t r0, size_t r1, GlmWorkspace& ws) {
        for (size_t r = r0; r < r1; ++r) {
          double gg, gy;
          dense_marker_moments(s, rows.g + static_cast<ptrdiff_t>(r) * rows.row_stride,
                               rows.col_stride, ws, gg, gy);
          glm_result_row(kind, s, gg, gy, ws, out.data() + r * width);
        }
      });
      done = end;
    }
  });
  return ok_status();
}

Status glm_packed_scan(const GlmScan& s, const PackedRows& rows, GlmRowKind kind, size_t step,
                       uint64_t progress_every, Pool& pool, ProgressSink& progress,
                       std::span<double> out) {
  const size_t width = glm_row_width(kind, s.q0);
  const size_t block = std::max<size_t>(step, 1);
  return pool.run([&]() -> Status {
    for (size_t done = 0; done < rows.m;) {
      const size_t end = done + std::min(block, rows.m - done);
      parallel_rows(done, end, s.q0, [&](size_t r0, size_t r1, GlmWorkspace& ws) {
        for (size_t r = r0; r < r1; ++r) {
          double gg, gy;
          packed_marker_moments(rows.packed + r * rows.bytes_per_row, rows.n_samples,
                                rows.row_flip[r] != 0, rows.row_maf[r], *rows.sel, s, ws, gg, gy);
          glm_result_row(kind, s, gg, gy, ws, out.data() + r * width);
        }
      });
      done = end;
      if (progress_every > 0 && progress.has_callback() &&
          progress_due(done, rows.m, progress_every))
        QV_TRY(progress.point(done, rows.m));
    }
    return ok_status();
  });
}

Result<uint64_t> glm_packed_scan_blocks(const PackedTsvScan& scan, Pool& pool,
                                        ProgressSink& progress) {
  const PackedRows& rows = scan.rows;
  const GlmScan& s = scan.model;
  const size_t total = scan.row_indices ? scan.row_indices->size() : rows.m;
  const size_t block = std::max<size_t>(scan.step, 1);
  AssocTsvWriter writer(scan.out_tsv);
  std::vector<double> res(block * 4);
  Status st = pool.run([&]() -> Status {
    for (size_t done = 0; done < total;) {
      const size_t n_rows = std::min(block, total - done);
      parallel_rows(done, done + n_rows, s.q0, [&](size_t p0, size_t p1, GlmWorkspace& ws) {
        for (size_t p = p0; p < p1; ++p) {
          const size_t r = scan.row_indices ? (*scan.row_indices)[p] : p;
          double gg, gy;
          packed_marker_moments(rows.packed + r * rows.bytes_per_row, rows.n_samples,
                                rows.row_flip[p] != 0, rows.row_maf[p], *rows.sel, s, ws, gg, gy);
          const auto t = glm_marker_test(s, gg, gy, ws);
          std::copy(t.begin(), t.end(), res.data() + 4 * (p - done));
        }
      });
      std::string text;
      text.reserve(96 * n_rows);
      for (size_t k = 0; k < n_rows; ++k) {
        const size_t p = done + k;
        const double* v = res.data() + 4 * k;
        append_assoc_line(text, (*scan.chrom)[p], (*scan.pos)[p], (*scan.allele0)[p],
                          (*scan.allele1)[p], rows.row_maf[p], v[0], v[1], v[2], v[3]);
      }
      QV_TRY(writer.send(std::move(text)));
      done += n_rows;
      if (progress.has_callback() && progress_due(done, total, scan.progress_every))
        QV_TRY(progress.point(done, total));
    }
    return ok_status();
  });
  QV_TRY(writer.finish(std::move(st)));
  return static_cast<uint64_t>(total);
}

}  // namespace qv
