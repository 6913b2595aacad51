// Linear-model scans over markers held in memory: dense float32 rows, 2-bit
// packed rows into arrays, and packed rows into an association TSV file.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "stats/common.h"
#include "stats/glm.h"

#include "stats/packed.h"

namespace qv {

// What a result row of the array scans holds.
enum class GlmRowKind : uint8_t {
  Coef,   // beta_snp, se_snp, p of every coefficient: q0 + 3 columns
  Full,   // coef, se, p of every coefficient: 3*(q0 + 1) columns
  Assoc,  // beta, se, pwald, plrt of the marker: 4 columns
};
size_t glm_row_width(GlmRowKind kind, size_t q0);
// The covariate columns a result row reports: the caller's (a unit-size scan
// runs on fewer when some add nothing to the span).
inline size_t glm_result_q0(const GlmScan& s) { return s.covariates ? s.covariates->q0 : s.q0; }

// Fills one result row from the marker moments (ws.xg, gg, gy).
void glm_result_row(GlmRowKind kind, const GlmScan& s, double gg, double gy, GlmWorkspace& ws,
                    double* out);

// Dense float32 markers: element (r, i) at g[r*row_stride + i*col_stride].
struct DenseRows {
  const float* g = nullptr;
  size_t m = 0;
  ptrdiff_t row_stride = 0;
  ptrdiff_t col_stride = 1;
};

// The packed record of a scan: the rows, flags and frequencies per row (a
// flag counts as set for any nonzero byte), and the selected samples.
struct GlmPackedRows {
  PackedRows record;
  const uint8_t* row_flip = nullptr;
  const float* row_maf = nullptr;
  const PackedSelection* sel = nullptr;
  // Test position p reads packed row (*row_map)[p] when given (the flags and
  // frequencies stay per position); null: every packed row in order.
  const std::vector<size_t>* row_map = nullptr;
  size_t tested_rows() const { return row_map ? row_map->size() : record.rows; }
};

// Where a scan's block loop runs: on the calling thread (the process-wide
// pool, threads = 0) or on a worker of a private pool while the caller waits.
struct ScanPool {
  Pool pool;
  bool private_pool = false;
  template <class F>
  auto run_loop(F&& f) -> decltype(f()) {
    if (private_pool) return pool.run_on_worker(std::forward<F>(f));
    return pool.run(std::forward<F>(f));
  }
};
Result<ScanPool> scan_pool(size_t threads);

// Block loop of the array scans: rows of each block in parallel, one
// workspace per task; `out` has m rows of glm_row_width(kind) values. With
// `progress_every` > 0 a progress point follows every block whose end is a
// multiple of it or the last one (only when the sink has a callback).
Status glm_dense_scan(const GlmScan& s, const DenseRows& rows, GlmRowKind kind, size_t step,
                      ScanPool& pool, std::span<double> out);
Status glm_packed_scan(const GlmScan& s, const GlmPackedRows& rows, GlmRowKind kind, size_t step,
                       uint64_t progress_every, ScanPool& pool, ProgressSink& progress,
                       std::span<double> out);

// One block of an association TSV scan: tests rows [begin, end) in parallel
// pieces on the current pool and returns their lines in row order. fill(g0,
// lanes, gs) forms the moments of rows g0 .. g0+lanes-1; line(p, result,
// out) appends the line of row p from beta, se, pwald, plrt.
using GlmGroupFill = std::function<void(size_t g0, size_t lanes, GlmGroupScratch& gs)>;
using GlmLineWriter = std::function<void(size_t p, const std::array<double, 4>& r, std::string& out)>;
std::string glm_assoc_block_text(const GlmScan& s, size_t begin, size_t end,
                                 const GlmGroupFill& fill, const GlmLineWriter& line);

// The packed scan to an association TSV file. Row p of the test order uses
// packed row (*rows.row_map)[p] (or p) and entry p of the per-row inputs.
struct PackedTsvScan {
  GlmScan model;
  GlmPackedRows rows;                       // row_flip / row_maf indexed by test position
  const std::vector<std::string>* chrom = nullptr;
  const std::vector<int64_t>* pos = nullptr;
  const std::vector<std::string>* allele0 = nullptr;
  const std::vector<std::string>* allele1 = nullptr;
  std::string out_tsv;
  size_t step = 1;
  uint64_t progress_every = 1;
};

// Starts the writer thread, tests the rows block by block, sends each block's
// lines, reports progress, always joins the writer. Result: the number of
// lines written.
Result<uint64_t> glm_packed_scan_blocks(const PackedTsvScan& scan, ScanPool& pool,
                                        ProgressSink& progress);

}  // namespace qv
