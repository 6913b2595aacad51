// Python entry points of the mixed-model scans on rotated data. Arguments are
// checked in each function's fixed order with the interpreter lock held; the
// searches and scans run without it.
#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include <tbb/task_arena.h>

#include "math/bedmath.h"
#include "math/blas.h"
#include "math/linalg.h"
#include "py/functions.h"
#include "py/arrays.h"
#include "py/packed_common.h"
#include "stats/fastlmm_lowrank.h"
#include "stats/genetic_model.h"
#include "stats/lmm_packed.h"
#include "stats/lmm_scan.h"

namespace qv::py {

namespace {

// The rotated model arrays of every function: s, U'X, U'y, with the first
// checks of the chunk scans in their order.
struct Rotated {
  // The row-major view that data.xcov points into, so a Rotated must stay alive while data is
  // used.
  RowMajorInput<double> xcov;
  // At first this holds spans over the caller's arrays; after to_unit it holds the unit-scale
  // copy.
  LmmRotatedData data;
  // Holds the unit-scale data that data points at after to_unit.
  LmmUnitScaled unit;
  explicit Rotated(const Arr<double, 2>& x) : xcov(x) {}
  // data moved to unit scale (held here), or the phenotype refused when
  // effects in its units would leave the double range.
  Status to_unit() {
    // On success, data takes unit.data, so every later reader sees the scaled arrays. On failure,
    // data still holds the original spans.
    auto u = lmm_unit_scale_checked(data, "y_rot");
    if (!u) return u.take_error();
    unit = std::move(u.value());
    data = unit.data;
    return ok_status();
  }
};

// The checks run in a fixed order: contiguity of s and y_rot, the row count of xcov, the length of
// s, finite y_rot, then finite xcov. The first failure is returned.
Status check_rotated(const Arr<double, 1>& s, const Arr<double, 2>& xcov,
                     const Arr<double, 1>& y_rot) {
  QV_TRY(require_contiguous(s));
  QV_TRY(require_contiguous(y_rot));
  if (xcov.shape(0) != y_rot.size()) return err("Xcov.n_rows must equal len(y_rot)");
  if (s.size() != y_rot.size()) return err("len(S) must equal len(y_rot)");
  QV_TRY(check_finite_values(y_rot, "y_rot", FiniteRole::Phenotype));
  return check_finite_values(xcov, "xcov", FiniteRole::Covariates);
}

// Borrows s and y_rot without copying; q0 is the column count of xcov.
void fill_rotated(Rotated& r, const Arr<double, 1>& s, const Arr<double, 1>& y_rot) {
  r.data.s = s.span();
  r.data.y = y_rot.span();
  r.data.xcov = r.xcov.view;
  r.data.n = y_rot.size();
  r.data.q0 = r.xcov.cols;
}

// Marker rows read through their strides; a stride that is not a whole
// number of elements falls back to a row-major copy.
struct MarkerInput {
  // Filled only on the fallback path, and rows.g then points into it, so it must outlive rows.
  std::vector<float> copy;
  LmmMarkerRows rows;
  // PyArray_STRIDES gives byte strides. When both are multiples of sizeof(float), the rows are
  // read in place through g.stride. For example, a transposed view with byte strides 4 and 4n is
  // read as is, while a byte stride of 6 forces a row-major copy.
  explicit MarkerInput(const Arr<float, 2>& g) {
    rows.m = g.shape(0);
    const npy_intp* st = PyArray_STRIDES(reinterpret_cast<PyArrayObject*>(g.obj()));
    constexpr auto elem = static_cast<npy_intp>(sizeof(float));
    if (g.c_contiguous() || (st[0] % elem == 0 && st[1] % elem == 0)) {
      rows.g = g.data();
      rows.row_stride = g.c_contiguous() ? static_cast<ptrdiff_t>(g.shape(1)) : g.stride(0);
      rows.col_stride = g.c_contiguous() ? 1 : g.stride(1);
    } else {
      copy = g.to_vector();
      rows.g = copy.data();
      rows.row_stride = static_cast<ptrdiff_t>(g.shape(1));
      rows.col_stride = 1;
    }
  }
};

// n against the rank of the rotated covariates U'X, the dimension the fit
// counts (lmm_unit_scale leaves out a column that adds nothing to the span
// of the others): "n must be > p_cov+1". Only a design of at least n - 1
// columns can fail, so only then is its rank found; one with a value that
// is not finite is refused by its own check.
Status check_n_rotated(const Arr<double, 2>& xcov, size_t n) {
  // Quick path: n=5 with q0=3 passes because 5 > 4. With n=4 and q0=3 the rank is found: rank 3
  // fails (4 > 4 is false) and rank 2 passes (4 > 3).
  const size_t q0 = xcov.shape(1);
  if (n > q0 + 1) return ok_status();
  const std::vector<double> xv = xcov.to_vector();
  const auto rank = design_rank(xv, n, q0, DesignValues::Rotated);
  // When design_rank gives no value, this check passes and the finite-value check decides.
  if (!rank || n > *rank + 1) return ok_status();
  return err(std::string("n must be > p_cov+1") + design_rank_note("xcov", q0, *rank));
}

// A private pool of `threads` workers for one call (REML chunk scans).
Result<PoolHandle> private_pool(size_t threads) {
  // threads == 0 gives an empty handle, so run_in falls back to the global pool.
  if (threads == 0) return PoolHandle();
  return make_thread_pool(threads);
}

template <class F>
void run_in(const PoolHandle& arena, F&& f) {
  if (arena) run_in_arena(*arena, std::forward<F>(f));
  else run_in_global_pool(std::forward<F>(f));
}

Status check_u_t(const Arr<float, 2>& u_t, size_t n, const char* msg) {
  // u_t must be n x n. The int bound below then also bounds every product dimension.
  if (u_t.shape(0) != n || u_t.shape(1) != n) return err(msg);
  // The single-precision products take 32-bit dimensions.
  if (n > static_cast<size_t>(std::numeric_limits<int>::max()))
    return err(fmt::format("n={} exceeds the largest matrix dimension {}", n,
                           std::numeric_limits<int>::max()));
  return ok_status();
}

// threads == 0 means the size of the global pool.
size_t rotation_threads(size_t threads) { return threads > 0 ? threads : global_pool_size(); }

// Zero-filled result rows, or MemoryError.
Result<std::vector<double>> result_rows(size_t m, size_t cols) {
  // cols must be nonzero, because it is a divisor here. With cols=3, m may be at most SIZE_MAX/8/3
  // before the product m*cols*8 would wrap.
  if (m > std::numeric_limits<size_t>::max() / sizeof(double) / cols)
    return err(ErrKind::Memory, fmt::format("result of {} x {} values does not fit in memory", m, cols));
  try {
    return std::vector<double>(m * cols, 0.0);
  } catch (const std::bad_alloc&) {
    return err(ErrKind::Memory, fmt::format("cannot allocate a result of {} x {} values", m, cols));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Null fits.

Result<std::tuple<double, double, double>> lmm_reml_null_f32(Arr<double, 1> s, Arr<double, 2> xcov,
                                                            Arr<double, 1> y_rot, double low,
                                                            double high, uint64_t max_iter,
                                                            double tol) {
  // Checks the arrays, then the bounds, then moves to unit scale. The REML null search runs
  // without the lock, and (lbd, ml0, reml0) is returned.
  QV_TRY(check_rotated(s, xcov, y_rot));
  if (low >= high) return err("low must be < high");
  Rotated r(xcov);
  fill_rotated(r, s, y_rot);
  QV_TRY(r.to_unit());
  // The search runs over [low, high] with tol and max_iter as given.
  const LmmNullFit fit = nogil([&] { return lmm_reml_null_fit(r.data, low, high, tol, max_iter); });
  return std::make_tuple(fit.lbd, fit.ml0, fit.reml0);
}

Result<double> ml_loglike_null_f32(Arr<double, 1> s, Arr<double, 2> xcov, Arr<double, 1> y_rot,
                                   double log10_lbd) {
  QV_TRY(check_rotated(s, xcov, y_rot));
  Rotated r(xcov);
  fill_rotated(r, s, y_rot);
  QV_TRY(r.to_unit());
  // Evaluated with the lock held; nullopt is passed as the third argument.
  return lmm_ml_loglike_rotated(r.data, log10_lbd, std::nullopt);
}

// ---------------------------------------------------------------------------
// Chunk scans.

Result<OwnedArray<double>> lmm_reml_chunk_f32(Arr<double, 1> s, Arr<double, 2> xcov,
                                              Arr<double, 1> y_rot, double low, double high,
                                              Arr<float, 2> g_rot_chunk, uint64_t max_iter,
                                              double tol, uint64_t threads,
                                              std::optional<double> nullml) {
  QV_TRY(check_rotated(s, xcov, y_rot));
  if (g_rot_chunk.shape(1) != s.size()) return err("g_rot_chunk must be (m_chunk, n)");
  if (low >= high) return err("low must be < high");
  // The private pool is made before the unit-scale step, so a pool error is reported ahead of
  // phenotype errors.
  auto arena = private_pool(threads);
  if (!arena) return arena.take_error();
  Rotated r(xcov);
  fill_rotated(r, s, y_rot);
  QV_TRY(r.to_unit());
  MarkerInput g(g_rot_chunk);
  // The column count depends only on whether nullml is given. Each of the m marker rows fills one
  // result row.
  const size_t cols = lmm_result_cols(nullml.has_value());
  auto out = result_rows(g.rows.m, cols);
  if (!out) return out.take_error();
  const LmmSearch search{low, high, tol, max_iter};
  // The scan runs in the private pool when threads > 0, and in the global pool otherwise.
  nogil([&] { run_in(*arena, [&] { lmm_reml_chunk_scan(r.data, search, g.rows, nullml, *out); }); });
  return OwnedArray<double>::mat(std::move(out.value()), g.rows.m, cols);
}

namespace {
// The fixed-lambda scans after their shape checks: n against q0, the null
// system at log10_lbd, the pool.
struct FixedLambdaSide {
  // Holds the unit-scale rotated data that the null system is built from.
  Rotated r;
  // The null system at the caller's fixed lambda, read by every marker row.
  LmmFixedLambdaNull null;
  Pool pool;
  explicit FixedLambdaSide(const Arr<double, 2>& xcov) : r(xcov) {}
  // The steps run in order: the rank check on the unscaled xcov, then lambda = 10^log10_lbd, which
  // must be finite and nonzero. log10_lbd=2 gives 100, 400 gives infinity and -400 underflows to
  // 0, and the last two are refused. Then come C-order xcov, unit scale, the null system and the
  // pool.
  Status prepare(const Arr<double, 1>& s, const Arr<double, 2>& xcov, const Arr<double, 1>& y_rot,
                 double log10_lbd, std::optional<double> nullml, uint64_t threads) {
    fill_rotated(r, s, y_rot);
    QV_TRY(check_n_rotated(xcov, r.data.n));
    const double lambda = std::pow(10.0, log10_lbd);
    if (!std::isfinite(lambda) || lambda == 0.0) return err("invalid log10_lbd");
    if (!xcov.c_contiguous()) return err("xcov must be contiguous (C-order)");
    QV_TRY(r.to_unit());
    auto ns = lmm_fixed_lambda_null_system(r.data, log10_lbd, nullml);
    if (!ns) return ns.take_error();
    null = std::move(ns.value());
    auto p = Pool::for_threads(threads);
    if (!p) return p.take_error();
    pool = std::move(p.value());
    return ok_status();
  }
};
}  // namespace

Result<OwnedArray<double>> lmm_assoc_chunk_f32(Arr<double, 1> s, Arr<double, 2> xcov,
                                               Arr<double, 1> y_rot, double log10_lbd,
                                               Arr<float, 2> g_rot_chunk, uint64_t threads,
                                               std::optional<double> nullml) {
  // The marker chunk is checked against n only after the rotated arrays pass their own checks.
  QV_TRY(check_rotated(s, xcov, y_rot));
  if (g_rot_chunk.shape(1) != s.size()) return err("g_rot_chunk must be (m, n)");
  FixedLambdaSide side(xcov);
  QV_TRY(side.prepare(s, xcov, y_rot, log10_lbd, nullml, threads));
  MarkerInput g(g_rot_chunk);
  const size_t cols = lmm_result_cols(nullml.has_value());
  auto out = result_rows(g.rows.m, cols);
  if (!out) return out.take_error();
  // The fixed-lambda chunk scan runs in the pool made by prepare, without the lock.
  nogil([&] { side.pool.run([&] { lmm_fixed_lambda_chunk_scan(side.null, g.rows, *out); }); });
  return OwnedArray<double>::mat(std::move(out.value()), g.rows.m, cols);
}

// ---------------------------------------------------------------------------
// Rotation and scans of raw rows.

Result<std::tuple<OwnedArray<double>, OwnedArray<double>>> lmm_rotate_x_y_with_ut_f64(
    Arr<float, 2> u_t, Arr<double, 2> x, Arr<double, 1> y, uint64_t threads) {
  // Checks run in order: contiguous y, nonempty y, x rows equal to len(y), an n x n u_t, then
  // finite y and finite x.
  QV_TRY(require_contiguous(y));
  const size_t n = y.size();
  if (n == 0) return err("y must not be empty");
  if (x.shape(0) != n)
    return err(fmt::format("x rows must equal len(y): rows={}, len(y)={}", x.shape(0), n));
  if (u_t.shape(0) != n || u_t.shape(1) != n)
    return err("u_t must be shape (n, n) and row-major U^T");
  QV_TRY(check_finite_values(y, "y", FiniteRole::Phenotype));
  QV_TRY(check_finite_values(x, "x", FiniteRole::Covariates));
  auto pool = Pool::for_threads(threads);
  if (!pool) return pool.take_error();
  RowMajorInput<float> ut(u_t);
  RowMajorInput<double> xr(x);
  const size_t q = xr.cols;
  // The max with 1 keeps result_rows from dividing by zero. The resize then gives the true n*q, so
  // an x with no columns returns an n x 0 matrix.
  auto x_rot = result_rows(n, std::max<size_t>(q, 1));
  if (!x_rot) return x_rot.take_error();
  x_rot->resize(n * q);
  std::vector<double> y_rot(n);
  // Both rotations run in the pool with the interpreter lock held.
  pool->run([&] {
    lmm_rotate_design_by_ut(ut.view, n, xr.view, q, *x_rot);
    lmm_rotate_phenotype_by_ut(ut.view, n, y.span(), y_rot);
  });
  return std::make_tuple(OwnedArray<double>::mat(std::move(x_rot.value()), n, q),
                         OwnedArray<double>::mat(std::move(y_rot), n, 1));
}

Result<OwnedArray<double>> lmm_reml_chunk_from_snp_f32(
    Arr<double, 1> s, Arr<double, 2> xcov, Arr<double, 1> y_rot, double low, double high,
    Arr<float, 2> snp_chunk, Arr<float, 2> u_t, uint64_t max_iter, double tol, uint64_t threads,
    std::optional<double> nullml, uint64_t rotate_block_rows) {
  // The BLAS cap is taken first and holds through the lock-free scan.
  BlasThreadCap cap(threads);
  QV_TRY(check_rotated(s, xcov, y_rot));
  const size_t n = s.size();
  if (snp_chunk.shape(1) != n) return err("snp_chunk must be (m_chunk, n)");
  // n here is len(s), which check_rotated has already tied to len(y_rot).
  QV_TRY(check_u_t(u_t, n, "u_t must be (n, n) and row-major U^T"));
  if (low >= high) return err("low must be < high");
  auto arena = private_pool(threads);
  if (!arena) return arena.take_error();
  Rotated r(xcov);
  fill_rotated(r, s, y_rot);
  QV_TRY(r.to_unit());
  RowMajorInput<float> snp(snp_chunk), ut(u_t);
  const size_t m = snp.rows, cols = lmm_result_cols(nullml.has_value());
  auto out = result_rows(m, cols);
  if (!out) return out.take_error();
  const LmmSearch search{low, high, tol, max_iter};
  Status st = ok_status();
  nogil([&] {
    run_in(*arena, [&] {
      // The scan's status is stored in st and checked after the lock is back, because the nogil
      // lambda returns nothing.
      st = lmm_reml_chunk_scan_from_snp(r.data, search, snp.view.data(), m, ut.view.data(), rotate_block_rows,
                                        rotation_threads(threads), nullml, *out);
    });
  });
  // A failed scan discards the partly filled result.
  QV_TRY(std::move(st));
  return OwnedArray<double>::mat(std::move(out.value()), m, cols);
}

Result<OwnedArray<double>> lmm_assoc_chunk_from_snp_f32(
    Arr<double, 1> s, Arr<double, 2> xcov, Arr<double, 1> y_rot, double log10_lbd,
    Arr<float, 2> snp_chunk, Arr<float, 2> u_t, uint64_t threads, std::optional<double> nullml,
    uint64_t rotate_block_rows) {
  BlasThreadCap cap(threads);
  QV_TRY(check_rotated(s, xcov, y_rot));
  const size_t n = s.size();
  if (snp_chunk.shape(1) != n) return err("snp_chunk must be (m, n)");
  QV_TRY(check_u_t(u_t, n, "u_t must be (n, n) and row-major U^T"));
  FixedLambdaSide side(xcov);
  QV_TRY(side.prepare(s, xcov, y_rot, log10_lbd, nullml, threads));
  RowMajorInput<float> snp(snp_chunk), ut(u_t);
  const size_t m = snp.rows, cols = lmm_result_cols(nullml.has_value());
  auto out = result_rows(m, cols);
  if (!out) return out.take_error();
  // The pool's run forwards the scan's status, which becomes the call's error once the lock is
  // held again.
  Status st = nogil([&] {
    return side.pool.run([&] {
      return lmm_fixed_lambda_chunk_scan_from_snp(side.null, snp.view.data(), m, ut.view.data(),
                                                  rotate_block_rows, rotation_threads(threads),
                                                  *out);
    });
  });
  QV_TRY(std::move(st));
  return OwnedArray<double>::mat(std::move(out.value()), m, cols);
}

// ---------------------------------------------------------------------------
// Packed scans.

namespace {

// The model's packed samples: sample_indices checked against n_samples, or
// 0..n-1 when absent (then n must equal n_samples; y_name names the vector
// whose length is n).
Result<std::vector<size_t>> model_samples(const std::optional<Arr<int64_t, 1>>& sample_indices,
                                          size_t n, uint64_t n_samples, const char* y_name) {
  // With indices given, their count must be n and each must lie in [0, n_samples). Without them, n
  // must equal n_samples and the samples are 0..n-1; n=3 gives {0, 1, 2}.
  if (sample_indices) {
    const auto& si = *sample_indices;
    QV_TRY(require_contiguous(si));
    if (si.size() != n)
      return err(fmt::format("sample_indices length mismatch: got {}, expected {}", si.size(), n));
    return check_indices(si.span(), n_samples, "sample_indices");
  }
  QV_TRY(check_all_samples_selected(n, n_samples, y_name));
  std::vector<size_t> samples(n);
  for (size_t j = 0; j < n; ++j) samples[j] = j;
  return samples;
}

// The selected packed rows: row_flip and row_maf contiguous, then
// row_indices (contiguous, in range). Fills rows_sel; returns m.
Result<size_t> select_packed_rows(const Arr<uint8_t, 2>& packed, const Arr<bool, 1>& row_flip,
                                  const Arr<float, 1>& row_maf,
                                  const std::optional<Arr<int64_t, 1>>& row_indices,
                                  std::vector<size_t>& rows_sel) {
  // row_flip and row_maf must be contiguous even without row_indices. In that case rows_sel is
  // left empty and every packed row counts.
  QV_TRY(require_contiguous(row_flip));
  QV_TRY(require_contiguous(row_maf));
  if (!row_indices) return static_cast<size_t>(packed.shape(0));
  QV_TRY(require_contiguous(*row_indices));
  auto idx = check_indices(row_indices->span(), packed.shape(0), "row_indices");
  if (!idx) return idx.take_error();
  rows_sel = std::move(idx.value());
  return rows_sel.size();
}

// Everything a packed scan borrows or owns once validated.
struct PackedPlan {
  // The views and vectors below are pointed into by scan. The plan is held in a unique_ptr so
  // those addresses stay fixed after it is returned.
  RowMajorInput<uint8_t> packed;
  RowMajorInput<float> u_t;
  std::vector<size_t> row_indices;
  std::vector<size_t> samples;
  // scan.layout points here.
  PackedSampleLayout layout;
  LmmUnitScaled unit;  // the rotated data at unit scale, read by the scan
  LmmPackedScan scan;
  PackedPlan(const Arr<uint8_t, 2>& p, const Arr<float, 2>& u) : packed(p), u_t(u) {}
};

// Borrowed pointers to the caller's arguments. They are read only while plan_packed_scan runs; the
// plan keeps its own views.
struct PackedArgs {
  const Arr<uint8_t, 2>* packed;
  uint64_t n_samples;
  const Arr<bool, 1>* row_flip;
  const Arr<float, 1>* row_maf;
  const Arr<double, 1>* s;
  const Arr<double, 2>* xcov;
  const Arr<double, 1>* y_rot;
  const Arr<float, 2>* u_t;
  const std::optional<Arr<int64_t, 1>>* sample_indices;
  const std::optional<Arr<int64_t, 1>>* row_indices;
  double low, high;
  uint64_t max_iter;
  double tol;
  uint64_t threads;
  const std::string* model;
  uint64_t progress_every;
  std::optional<double> nullml;
  std::optional<double> init_log10_lbd;
  uint64_t rotate_block_rows;
  // TSV form only: the four metadata lists.
  const std::vector<std::string>* chrom = nullptr;
  const std::vector<int64_t>* pos = nullptr;
  const std::vector<std::string>* allele0 = nullptr;
  const std::vector<std::string>* allele1 = nullptr;
  // Only the checks: the plan comes back empty.
  bool check_only = false;
};

// The validation of the packed scans, in their fixed order; fills the plan.
Result<std::unique_ptr<PackedPlan>> plan_packed_scan(const PackedArgs& a) {
  if (a.n_samples == 0) return err("n_samples must be > 0");
  if (!(a.low < a.high)) return err("low must be < high");
  if (!(std::isfinite(a.tol) && a.tol > 0.0)) return err("tol must be positive and finite");
  const auto model = parse_genetic_model_exact(*a.model);
  if (!model) return err(kGeneticModelError);
  // A finite start is clamped into [low, high]: with low=-5, high=5 and init=7 the start is 5. NaN
  // or infinity leaves no start.
  std::optional<double> start;
  if (a.init_log10_lbd && std::isfinite(*a.init_log10_lbd))
    start = std::min(a.high, std::max(a.low, *a.init_log10_lbd));
  const uint64_t bytes = bed_bytes_per_snp(a.n_samples);
  if (a.packed->shape(1) != bytes)
    return err(fmt::format("packed second dimension mismatch: got {}, expected {}",
                           a.packed->shape(1), bytes));
  std::vector<size_t> rows_sel;
  auto selected = select_packed_rows(*a.packed, *a.row_flip, *a.row_maf, *a.row_indices, rows_sel);
  if (!selected) return selected.take_error();
  const size_t m = *selected;
  // The lengths count selected rows: with 10 row_indices, row_flip and row_maf need 10 entries
  // each, whatever the packed row count.
  if (a.row_flip->size() != m || a.row_maf->size() != m)
    return err("row_flip/row_maf length mismatch with packed rows");
  if (a.chrom && (a.chrom->size() != m || a.pos->size() != m || a.allele0->size() != m ||
                  a.allele1->size() != m))
    return err(fmt::format(
        "TSV metadata length mismatch: rows={}, chrom={}, pos={}, allele0={}, allele1={}", m,
        a.chrom->size(), a.pos->size(), a.allele0->size(), a.allele1->size()));
  QV_TRY(require_contiguous(*a.y_rot));
  const size_t n = a.y_rot->size();
  if (n == 0) return err("y_rot must not be empty");
  QV_TRY(require_contiguous(*a.s));
  if (a.s->size() != n) return err("len(S) must equal len(y_rot)");
  auto sel = model_samples(*a.sample_indices, n, a.n_samples, "y_rot");
  if (!sel) return sel.take_error();
  std::vector<size_t> samples = std::move(sel.value());
  // The layout is built from the sample list before the remaining shape checks.
  PackedSampleLayout layout = packed_sample_layout(samples);
  if (a.xcov->shape(0) != n) return err("xcov.n_rows must equal len(y_rot)");
  QV_TRY(check_n_rotated(*a.xcov, n));
  QV_TRY(check_u_t(*a.u_t, n, "u_t must be (n, n) and row-major U^T"));
  // The extra argument names sample_indices in the message of a non-finite value.
  QV_TRY(check_finite_values(*a.y_rot, "y_rot", FiniteRole::Phenotype, "sample_indices"));
  QV_TRY(check_finite_values(*a.xcov, "xcov", FiniteRole::Covariates, "sample_indices"));
  // The rotated data at unit scale (the scan keeps only that form): a
  // phenotype the covariates fit exactly, or one out of range, is refused
  // before the driver's first scan too.
  LmmUnitScaled unit;
  {
    const RowMajorInput<double> xcov(*a.xcov);
    LmmRotatedData data;
    data.s = a.s->span();
    data.y = a.y_rot->span();
    data.xcov = xcov.view;
    data.n = n;
    data.q0 = xcov.cols;
    auto u = lmm_unit_scale_checked(data, "y_rot");
    if (!u) return u.take_error();
    unit = std::move(u.value());
  }
  // A check-only call stops after every validation, unit scale included, and returns a null plan.
  if (a.check_only) return std::unique_ptr<PackedPlan>{};

  auto plan = std::make_unique<PackedPlan>(*a.packed, *a.u_t);
  plan->row_indices = std::move(rows_sel);
  plan->samples = std::move(samples);
  plan->layout = std::move(layout);
  LmmPackedScan& sc = plan->scan;
  sc.rows.packed = plan->packed.view.data();
  sc.rows.bytes_per_row = bytes;
  // A null pointer tells the scan to read every packed row in order.
  sc.rows.row_indices = *a.row_indices ? &plan->row_indices : nullptr;
  // The bool array is read as bytes, one byte per NumPy bool.
  sc.rows.row_flip = reinterpret_cast<const uint8_t*>(a.row_flip->data());
  sc.rows.row_maf = a.row_maf->data();
  sc.m = m;
  sc.model = *model;
  sc.layout = &plan->layout;
  plan->unit = std::move(unit);
  sc.data = plan->unit.data;
  sc.u_t = plan->u_t.view.data();
  sc.search = LmmSearch{a.low, a.high, a.tol, a.max_iter};
  sc.start = start;
  sc.nullml = a.nullml;
  // block is at least 1. step defaults to block, so rotate_block_rows=0 with progress_every=0
  // gives block 1 and step 1.
  sc.block = std::max<uint64_t>(a.rotate_block_rows, 1);
  sc.step = a.progress_every > 0 ? a.progress_every : sc.block;
  sc.rotate_threads = rotation_threads(a.threads);
  return plan;
}

}  // namespace

Result<OwnedArray<double>> lmm_reml_assoc_packed_f32(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    Arr<double, 1> s, Arr<double, 2> xcov, Arr<double, 1> y_rot, Arr<float, 2> u_t,
    std::optional<Arr<int64_t, 1>> sample_indices, std::optional<Arr<int64_t, 1>> row_indices,
    double low, double high, uint64_t max_iter, double tol, uint64_t threads, std::string model,
    Callback progress_callback, uint64_t progress_every, std::optional<double> nullml,
    std::optional<double> init_log10_lbd, uint64_t rotate_block_rows) {
  BlasThreadCap cap(threads);
  // The positional initializer must follow the field order of PackedArgs. The TSV fields keep
  // their null defaults, which marks the array form.
  PackedArgs a{&packed,  n_samples,       &row_flip,     &row_maf,  &s,     &xcov,
               &y_rot,   &u_t,            &sample_indices, &row_indices, low, high,
               max_iter, tol,             threads,       &model,    progress_every,
               nullml,   init_log10_lbd,  rotate_block_rows};
  auto plan = plan_packed_scan(a);
  if (!plan) return plan.take_error();
  const LmmPackedScan& sc = (*plan)->scan;
  const size_t cols = lmm_result_cols(nullml.has_value());
  auto out = result_rows(sc.m, cols);
  if (!out) return out.take_error();
  auto pool = Pool::for_threads(threads);
  if (!pool) return pool.take_error();
  (*plan)->scan.timing = env_flag_enabled("QV_LMM_PACKED_STAGE_TIMING");
  PyProgress prog(progress_callback, ProgressRoute::Exception);
  // The status of the array scan comes back through QV_TRY once the lock is held again.
  QV_TRY(nogil([&] { return lmm_reml_packed_scan_array(sc, *pool, prog, *out); }));
  return OwnedArray<double>::mat(std::move(out.value()), sc.m, cols);
}

// Shared by the TSV entry point and the check-only pass. With check_only, every check runs and 0
// is returned before a pool is made or a file is written.
Result<uint64_t> lmm_reml_packed_scan_to_tsv(
    const Arr<uint8_t, 2>& packed, uint64_t n_samples, const Arr<bool, 1>& row_flip,
    const Arr<float, 1>& row_maf, const Arr<double, 1>& s, const Arr<double, 2>& xcov,
    const Arr<double, 1>& y_rot, const Arr<float, 2>& u_t, const std::vector<std::string>& chrom,
    const std::vector<int64_t>& pos, const std::vector<std::string>& allele0,
    const std::vector<std::string>& allele1, const std::string& out_tsv,
    const std::optional<Arr<int64_t, 1>>& sample_indices,
    const std::optional<Arr<int64_t, 1>>& row_indices, double low, double high,
    uint64_t max_iter, double tol, uint64_t threads, const std::string& model,
    Callback progress_callback, uint64_t progress_every, std::optional<double> nullml,
    std::optional<double> init_log10_lbd, uint64_t rotate_block_rows, bool check_only) {
  BlasThreadCap cap(threads);
  PackedArgs a{&packed,  n_samples,       &row_flip,     &row_maf,  &s,     &xcov,
               &y_rot,   &u_t,            &sample_indices, &row_indices, low, high,
               max_iter, tol,             threads,       &model,    progress_every,
               nullml,   init_log10_lbd,  rotate_block_rows};
  a.chrom = &chrom;
  a.pos = &pos;
  a.allele0 = &allele0;
  a.allele1 = &allele1;
  a.check_only = check_only;
  auto plan = plan_packed_scan(a);
  if (!plan) return plan.take_error();
  if (check_only) return uint64_t{0};
  auto pool = Pool::for_threads(threads);
  if (!pool) return pool.take_error();
  (*plan)->scan.timing = env_flag_enabled("QV_LMM_PACKED_STAGE_TIMING");
  LmmTsvOutput output{&chrom, &pos, &allele0, &allele1, out_tsv};
  PyProgress prog(progress_callback, ProgressRoute::Exception);
  // The scan writes the TSV without the lock, and its count is returned.
  return nogil([&] { return lmm_reml_packed_scan_tsv((*plan)->scan, output, *pool, prog); });
}

Result<uint64_t> lmm_reml_assoc_packed_f32_to_tsv(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    Arr<double, 1> s, Arr<double, 2> xcov, Arr<double, 1> y_rot, Arr<float, 2> u_t,
    std::vector<std::string> chrom, std::vector<int64_t> pos, std::vector<std::string> allele0,
    std::vector<std::string> allele1, Path out_tsv,
    std::optional<Arr<int64_t, 1>> sample_indices, std::optional<Arr<int64_t, 1>> row_indices,
    double low, double high, uint64_t max_iter, double tol, uint64_t threads, std::string model,
    Callback progress_callback, uint64_t progress_every, std::optional<double> nullml,
    std::optional<double> init_log10_lbd, uint64_t rotate_block_rows) {
  // Forwards every argument unchanged and passes no check_only, leaving it at its declared
  // default.
  return lmm_reml_packed_scan_to_tsv(packed, n_samples, row_flip, row_maf, s, xcov, y_rot, u_t,
                                     chrom, pos, allele0, allele1, out_tsv, sample_indices,
                                     row_indices, low, high, max_iter, tol, threads, model,
                                     progress_callback, progress_every, nullml, init_log10_lbd,
                                     rotate_block_rows);
}

// ---------------------------------------------------------------------------
// Packed fixed-lambda scans.

namespace {

// Everything a packed fixed-lambda scan owns or borrows once prepared.
struct FastLmmPlan {
  // The vectors below are spanned by job, and the plan lives behind a unique_ptr so those spans
  // stay valid.
  RowMajorInput<uint8_t> packed;
  std::vector<size_t> row_indices;
  PackedSampleLayout layout;
  // s_eff is s + tau; utx and uty are the rotated design and phenotype; ut is the n x n rotation.
  std::vector<double> s_eff, utx, uty;
  std::vector<float> ut;
  Pool pool;
  LmmNullFit fit;
  FastLmmPackedScanJob job;
  explicit FastLmmPlan(const Arr<uint8_t, 2>& p) : packed(p) {}
};

struct FastLmmArgs {
  const Arr<uint8_t, 2>* packed;
  uint64_t n_samples;
  const Arr<bool, 1>* row_flip;
  const Arr<float, 1>* row_maf;
  const Arr<float, 2>* u;
  const Arr<float, 1>* s;
  const Arr<double, 1>* y;
  const std::optional<Arr<double, 2>>* x;
  const std::optional<Arr<int64_t, 1>>* sample_indices;
  const std::optional<Arr<int64_t, 1>>* row_indices;
  double low, high;
  uint64_t max_iter;
  double tol, tau;
  uint64_t threads;
  const std::string* model;
  uint64_t progress_every;
  // When given, these replace the lambda search and the ML log-likelihood.
  std::optional<double> fixed_lbd, fixed_ml0;
  // TSV form only: the four metadata lists.
  const std::vector<std::string>* chrom = nullptr;
  const std::vector<int64_t>* pos = nullptr;
  const std::vector<std::string>* allele0 = nullptr;
  const std::vector<std::string>* allele1 = nullptr;
  // Only the checks: the plan comes back empty.
  bool check_only = false;
};

// The null fit on the rotated data: a REML search over log10 lambda, or the
// caller's lambda; ml0 from the caller when given.
Result<LmmNullFit> fastlmm_null_fit(const LmmRotatedData& d, const FastLmmArgs& a) {
  LmmNullFit fit;
  // Without fixed_ml0, ml0 is the ML log-likelihood at x; a given fixed_ml0 must be finite.
  const auto ml0_of = [&](double x) -> Result<double> {
    if (!a.fixed_ml0) return lmm_ml_loglike_rotated(d, x, std::nullopt);
    if (!std::isfinite(*a.fixed_ml0)) return err("fixed_ml0 must be finite when provided");
    return *a.fixed_ml0;
  };
  if (!a.fixed_lbd) {
    // Brent minimizes the REML cost over log10 lambda in [low, high]. reml0 is the negated
    // minimum, and best.x=0.5 gives lbd near 3.162.
    const BrentResult best = brent_minimize(
        [&](double x) { return lmm_null_reml_cost(d, x); }, a.low, a.high, a.tol, a.max_iter);
    fit.lbd = std::pow(10.0, best.x);
    auto ml0 = ml0_of(best.x);
    if (!ml0) return ml0.take_error();
    fit.ml0 = *ml0;
    fit.reml0 = -best.fx;
  } else {
    // A fixed lambda must be finite and positive. fixed_lbd=100 is evaluated at x=2.
    if (!(std::isfinite(*a.fixed_lbd) && *a.fixed_lbd > 0.0))
      return err("fixed_lbd must be finite and > 0 when provided");
    fit.lbd = *a.fixed_lbd;
    const double x = std::log10(fit.lbd);
    auto ml0 = ml0_of(x);
    if (!ml0) return ml0.take_error();
    fit.ml0 = *ml0;
    fit.reml0 = lmm_reml_loglike_rotated(d, x, std::nullopt);
  }
  // 10^x from the search can overflow to infinity or reach 0 when the bounds are extreme
  // (high=400, say), so the result is checked again.
  if (std::isnan(fit.lbd) || fit.lbd == 0.0 || fit.lbd == std::numeric_limits<double>::infinity())
    return err("invalid fixed lambda in packed fastlmm");
  return fit;
}

// n against the rank of the design [1 | x] (the rotation by U' keeps it,
// and the fit counts it): only a design of at least n - 1 columns can fail,
// so only then is its rank found; one with a value that is not finite is
// refused by its own check. p in the messages is that rank, intercept
// included.
Status check_fastlmm_n(const std::optional<Arr<double, 2>>& x, size_t n, size_t q) {
  if (n > q + 1) return ok_status();
  // The design is n x q with column 0 all ones and x in the remaining columns. With n=3, q=2 and a
  // constant x the rank is 1 and the check passes; a varying x has rank 2 and fails with the p+1
  // message.
  std::vector<double> design(n * q, 1.0);
  if (x) {
    const std::vector<double> xv = x->to_vector();
    for (size_t i = 0; i < n; ++i)
      for (size_t c = 0; c + 1 < q; ++c) design[i * q + 1 + c] = xv[i * (q - 1) + c];
  }
  const auto rank = design_rank(design, n, q, DesignValues::Exact);
  if (!rank) return ok_status();
  const std::string note = design_rank_note("[1 | x]", q, *rank);
  // n <= rank fails the null model itself; n == rank + 1 fails only the marker tests.
  if (n <= *rank)
    return err(fmt::format("n must be > p for null model: n={}, p={}", n, *rank) + note);
  if (n <= *rank + 1)
    return err(fmt::format("n must be > p+1 for SNP tests: n={}, p={}", n, *rank) + note);
  return ok_status();
}

// Validation in its fixed order, preparation (design with intercept, U' over
// the selected samples, rotation) and the null fit.
Result<std::unique_ptr<FastLmmPlan>> plan_fastlmm_scan(const FastLmmArgs& a) {
  // The bounds matter only when lambda is searched.
  if (!a.fixed_lbd && a.low >= a.high) return err("low must be < high");
  if (!(std::isfinite(a.tol) && a.tol > 0.0)) return err("tol must be positive and finite");
  if (!std::isfinite(a.tau) || a.tau < 0.0) return err("tau must be finite and >= 0");
  if (a.n_samples == 0) return err("n_samples must be > 0");
  const auto model = parse_genetic_model_exact(*a.model);
  if (!model) return err(kGeneticModelError);
  const uint64_t bytes = bed_bytes_per_snp(a.n_samples);
  if (a.packed->shape(1) != bytes)
    return err(fmt::format("packed second dimension mismatch: got {}, expected {}",
                           a.packed->shape(1), bytes));
  std::vector<size_t> rows_sel;
  auto selected = select_packed_rows(*a.packed, *a.row_flip, *a.row_maf, *a.row_indices, rows_sel);
  if (!selected) return selected.take_error();
  const size_t m = *selected;
  if (a.row_flip->size() != m)
    return err(fmt::format("row_flip length mismatch: got {}, expected {}", a.row_flip->size(), m));
  if (a.row_maf->size() != m)
    return err(fmt::format("row_maf length mismatch: got {}, expected {}", a.row_maf->size(), m));
  if (a.chrom && (a.chrom->size() != m || a.pos->size() != m || a.allele0->size() != m ||
                  a.allele1->size() != m))
    return err(fmt::format(
        "TSV metadata length mismatch: rows={}, chrom={}, pos={}, allele0={}, allele1={}", m,
        a.chrom->size(), a.pos->size(), a.allele0->size(), a.allele1->size()));
  QV_TRY(require_contiguous(*a.y));
  const size_t n = a.y->size();
  if (n == 0) return err("y must not be empty");
  auto sel = model_samples(*a.sample_indices, n, a.n_samples, "y");
  if (!sel) return sel.take_error();
  std::vector<size_t> samples = std::move(sel.value());
  PackedSampleLayout layout = packed_sample_layout(samples);
  const Arr<float, 2>& u = *a.u;
  // u has one row per packed sample (n_samples), not one per model sample.
  if (u.shape(0) != a.n_samples)
    return err(fmt::format("u row count mismatch: got {}, expected {}", u.shape(0), a.n_samples));
  const size_t k = u.shape(1);
  if (k == 0) return err("u must have at least 1 component");
  QV_TRY(require_contiguous(*a.s));
  if (a.s->size() != k)
    return err(fmt::format("s length mismatch: got {}, expected {}", a.s->size(), k));
  // Only the first n of the k components are used (see the rotation and d.s below), so k must be
  // at least n.
  if (k < n)
    return err(fmt::format(
        "u must provide full-rank eigenvectors for packed fixed-lambda scan: got k={}, expected "
        ">= n={}",
        k, n));
  auto plan = std::make_unique<FastLmmPlan>(*a.packed);
  FastLmmPlan& pl = *plan;
  pl.s_eff.resize(k);
  const float* sv = a.s->data();
  for (size_t i = 0; i < k; ++i) {
    // s_eff[i] = s[i] + tau. With s[i] near the float maximum the sum is still finite in double,
    // and a non-finite s is refused here.
    pl.s_eff[i] = static_cast<double>(sv[i]) + a.tau;
    if (!std::isfinite(pl.s_eff[i])) return err("invalid s/tau produced non-finite values");
  }
  size_t p = 0;
  if (*a.x) {
    if ((*a.x)->shape(0) != n)
      return err(fmt::format("x row count mismatch: got {}, expected {}", (*a.x)->shape(0), n));
    p = (*a.x)->shape(1);
  }
  // The intercept adds one column to the p covariate columns.
  const size_t q = p + 1;
  QV_TRY(check_fastlmm_n(*a.x, n, q));
  QV_TRY(check_finite_values(*a.y, "y", FiniteRole::Phenotype, "sample_indices"));
  if (*a.x) QV_TRY(check_finite_values(**a.x, "x", FiniteRole::Covariates, "sample_indices"));
  if (!u.c_contiguous()) return err("u must be contiguous (C-order)");
  if (*a.x && !(*a.x)->c_contiguous()) return err("x must be contiguous (C-order)");
  // Sizes: n x q and n x n are bounded by the caller's arrays (k >= n, and
  // x has n rows of p columns), so the products do not overflow.
  std::vector<double> design;
  // The allocations are grouped so that any failure becomes MemoryError.
  try {
    design.assign(n * q, 1.0);
    pl.ut.resize(n * n);
    pl.utx.resize(n * q);
    pl.uty.resize(n);
  } catch (const std::bad_alloc&) {
    return err(ErrKind::Memory, fmt::format("cannot allocate the rotation of {} samples", n));
  }
  if (*a.x) {
    const double* xv = (*a.x)->data();
    for (size_t i = 0; i < n; ++i)
      for (size_t c = 0; c < p; ++c) design[i * q + 1 + c] = xv[i * p + c];
  }
  const float* uv = u.data();
  // ut[r][j] = U[samples[j]][r] for r < n. With samples={4, 7}, row 0 of ut is (U[4][0], U[7][0])
  // and row 1 is (U[4][1], U[7][1]).
  for (size_t j = 0; j < n; ++j) {
    const float* urow = uv + samples[j] * k;
    for (size_t r = 0; r < n; ++r) pl.ut[r * n + j] = urow[r];
  }
  auto pool = Pool::for_threads(a.threads);
  if (!pool) return pool.take_error();
  pl.pool = std::move(pool.value());
  // The rotation runs in the plan's pool with the lock held, before the check-only exit.
  pl.pool.run([&] {
    lmm_rotate_design_by_ut(pl.ut, n, design, q, pl.utx);
    lmm_rotate_phenotype_by_ut(pl.ut, n, a.y->span(), pl.uty);
  });
  LmmRotatedData d;
  // Only the first n eigenvalues are paired with the n rotated rows.
  d.s = std::span<const double>(pl.s_eff).first(n);
  d.xcov = pl.utx;
  d.y = pl.uty;
  d.n = n;
  d.q0 = q;
  // The rotated phenotype's own checks (an exact fit by the covariates, a
  // scale out of range) belong to the driver's check pass too.
  auto unit = lmm_unit_scale_checked(d, "y");
  if (!unit) return unit.take_error();
  if (a.check_only) return std::unique_ptr<FastLmmPlan>{};
  // The null fit runs only on a full call, after the check-only exit.
  auto fit = fastlmm_null_fit(unit->data, a);
  if (!fit) return fit.take_error();
  pl.fit = *fit;
  pl.row_indices = std::move(rows_sel);
  pl.layout = std::move(layout);
  FastLmmPackedScanJob& job = pl.job;
  job.rows.packed = pl.packed.view.data();
  job.rows.bytes_per_row = bytes;
  // Null means every packed row is read in order.
  job.rows.row_indices = *a.row_indices ? &pl.row_indices : nullptr;
  job.rows.row_flip = reinterpret_cast<const uint8_t*>(a.row_flip->data());
  job.rows.row_maf = a.row_maf->data();
  job.m = m;
  job.n = n;
  job.q = q;
  job.model = *model;
  job.layout = &pl.layout;
  job.s_eff = pl.s_eff;
  job.uty = pl.uty;
  job.utx = pl.utx;
  job.ut = pl.ut.data();
  job.lbd = pl.fit.lbd;
  job.ml0 = pl.fit.ml0;
  // With no progress_every the whole scan is one step of m rows, at least 1.
  job.step = a.progress_every > 0 ? a.progress_every : std::max<size_t>(m, 1);
  job.rotate_threads = rotation_threads(a.threads);
  job.timing = env_flag_enabled("QV_FASTLMM_PACKED_STAGE_TIMING");
  return plan;
}

}  // namespace

Result<std::tuple<LmmNullFit, OwnedArray<double>>> fastlmm_packed_scan(
    const Arr<uint8_t, 2>& packed, uint64_t n_samples, const Arr<bool, 1>& row_flip,
    const Arr<float, 1>& row_maf, const Arr<float, 2>& u, const Arr<float, 1>& s,
    const Arr<double, 1>& y, const std::optional<Arr<double, 2>>& x,
    const std::optional<Arr<int64_t, 1>>& sample_indices,
    const std::optional<Arr<int64_t, 1>>& row_indices, double low, double high,
    uint64_t max_iter, double tol, double tau, uint64_t threads, const std::string& model,
    Callback progress_callback, uint64_t progress_every, std::optional<double> fixed_lbd,
    std::optional<double> fixed_ml0) {
  // The BLAS cap covers the plan, including its rotation, and the scan.
  BlasThreadCap cap(threads);
  FastLmmArgs a{&packed, n_samples, &row_flip,    &row_maf, &u,       &s,
                &y,      &x,        &sample_indices, &row_indices, low, high,
                max_iter, tol,      tau,          threads,  &model,   progress_every,
                fixed_lbd, fixed_ml0};
  auto plan = plan_fastlmm_scan(a);
  if (!plan) return plan.take_error();
  FastLmmPlan& pl = **plan;
  // This scan always fills four columns per marker, whether or not a null ML is given.
  auto out = result_rows(pl.job.m, 4);
  if (!out) return out.take_error();
  PyProgress prog(progress_callback, ProgressRoute::Exception);
  QV_TRY(nogil([&] { return fastlmm_packed_block_scan(pl.job, pl.pool, prog, *out); }));
  // The null fit is returned with the m x 4 result.
  return std::make_tuple(pl.fit, OwnedArray<double>::mat(std::move(out.value()), pl.job.m, 4));
}

Result<LmmNullFit> fastlmm_packed_scan_to_tsv(
    const Arr<uint8_t, 2>& packed, uint64_t n_samples, const Arr<bool, 1>& row_flip,
    const Arr<float, 1>& row_maf, const Arr<float, 2>& u, const Arr<float, 1>& s,
    const Arr<double, 1>& y, const std::optional<Arr<double, 2>>& x,
    const std::optional<Arr<int64_t, 1>>& sample_indices, double low, double high,
    uint64_t max_iter, double tol, double tau, uint64_t threads, const std::string& model,
    const std::vector<std::string>& chrom, const std::vector<int64_t>& pos,
    const std::vector<std::string>& allele0, const std::vector<std::string>& allele1,
    const std::string& out_tsv, Callback progress_callback, uint64_t progress_every,
    std::optional<double> fixed_lbd, std::optional<double> fixed_ml0,
    const std::optional<Arr<int64_t, 1>>& row_indices, bool check_only) {
  // In this signature row_indices comes last, but it fills the same slot of FastLmmArgs.
  BlasThreadCap cap(threads);
  FastLmmArgs a{&packed, n_samples, &row_flip,    &row_maf, &u,       &s,
                &y,      &x,        &sample_indices, &row_indices, low, high,
                max_iter, tol,      tau,          threads,  &model,   progress_every,
                fixed_lbd, fixed_ml0};
  a.chrom = &chrom;
  a.pos = &pos;
  a.allele0 = &allele0;
  a.allele1 = &allele1;
  a.check_only = check_only;
  auto plan = plan_fastlmm_scan(a);
  if (!plan) return plan.take_error();
  // A check-only call returns a default LmmNullFit and writes no file.
  if (check_only) return LmmNullFit{};
  FastLmmPlan& pl = **plan;
  LmmTsvOutput output{&chrom, &pos, &allele0, &allele1, out_tsv};
  PyProgress prog(progress_callback, ProgressRoute::Exception);
  QV_TRY(nogil([&] { return fastlmm_packed_block_scan_tsv(pl.job, output, pl.pool, prog); }));
  return pl.fit;
}

Result<std::tuple<double, double, double, OwnedArray<double>>> fastlmm_assoc_packed_f32(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    Arr<float, 2> u, Arr<float, 1> s, Arr<double, 1> y, std::optional<Arr<double, 2>> x,
    std::optional<Arr<int64_t, 1>> sample_indices, std::optional<Arr<int64_t, 1>> row_indices,
    Elided<double> low, double high, uint64_t max_iter, double tol, double tau, uint64_t threads,
    std::string model, Callback progress_callback, uint64_t progress_every,
    std::optional<double> fixed_lbd, std::optional<double> fixed_ml0) {
  // An elided low becomes -5.0; high has no default.
  auto r = fastlmm_packed_scan(packed, n_samples, row_flip, row_maf, u, s, y, x, sample_indices,
                               row_indices, low.value.value_or(-5.0), high, max_iter, tol, tau,
                               threads, model, progress_callback, progress_every, fixed_lbd,
                               fixed_ml0);
  if (!r) return r.take_error();
  auto& [fit, out] = *r;
  return std::make_tuple(fit.lbd, fit.ml0, fit.reml0, std::move(out));
}

Result<std::tuple<double, double, double>> fastlmm_assoc_packed_f32_to_tsv(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    Arr<float, 2> u, Arr<float, 1> s, Arr<double, 1> y, std::optional<Arr<double, 2>> x,
    std::optional<Arr<int64_t, 1>> sample_indices, double low, double high, uint64_t max_iter,
    double tol, double tau, uint64_t threads, std::string model, std::vector<std::string> chrom,
    std::vector<int64_t> pos, std::vector<std::string> allele0, std::vector<std::string> allele1,
    Path out_tsv, Callback progress_callback, uint64_t progress_every,
    std::optional<double> fixed_lbd, std::optional<double> fixed_ml0,
    std::optional<Arr<int64_t, 1>> row_indices) {
  // row_indices moves to the last position, and check_only is not passed.
  auto fit = fastlmm_packed_scan_to_tsv(packed, n_samples, row_flip, row_maf, u, s, y, x,
                                        sample_indices, low, high, max_iter, tol, tau, threads,
                                        model, chrom, pos, allele0, allele1, out_tsv,
                                        progress_callback, progress_every, fixed_lbd, fixed_ml0,
                                        row_indices);
  if (!fit) return fit.take_error();
  return std::make_tuple(fit->lbd, fit->ml0, fit->reml0);
}

// ---------------------------------------------------------------------------
// Low-rank model: null fit and marker chunks on projections onto U1 and its
// complement.

namespace {

// The five model arrays as row-major data and the low-rank record over them.
struct LowRank {
  // The row-major views that d spans over, so d is valid only while this object lives.
  VectorInput<double> s, u1ty, u2ty;
  RowMajorInput<double> u1tx, u2tx;
  FastLmmLowRankData d;
  LowRank(const Arr<double, 1>& s_, const Arr<double, 2>& u1tx_, const Arr<double, 2>& u2tx_,
          const Arr<double, 1>& u1ty_, const Arr<double, 1>& u2ty_)
      : s(s_), u1ty(u1ty_), u2ty(u2ty_), u1tx(u1tx_), u2tx(u2tx_) {
    d.s = s.view;
    d.u1tx = u1tx.view;
    d.u2tx = u2tx.view;
    d.u1ty = u1ty.view;
    d.u2ty = u2ty.view;
    // k is len(s), n is len(u2ty) and p is the column count of u1tx.
    d.k = s.view.size();
    d.n = u2ty.view.size();
    d.p = u1tx.cols;
  }
};

// The shape checks shared by the null fit and the REML chunk.
Status check_lowrank_shapes(const LowRank& lr) {
  const FastLmmLowRankData& d = lr.d;
  // The checks run in order: nonempty s, then u1tx rows and u1ty length against k, at least one
  // column, matching column counts, and u2tx rows against n.
  if (d.k == 0) return err("empty s");
  if (lr.u1tx.rows != d.k) return err("u1tx rows must equal len(s)");
  if (lr.u1ty.view.size() != d.k) return err("u1ty len must equal len(s)");
  if (d.p == 0) return err("u1tx must have at least 1 column");
  if (lr.u2tx.cols != d.p) return err("u1tx and u2tx must have same column count");
  if (lr.u2tx.rows != d.n) return err("u2tx rows must equal len(u2ty)");
  return ok_status();
}

// The four projections of the phenotype and the covariates, finite.
Status check_finite_projections(const LowRank& lr) {
  QV_TRY(check_finite_values(lr.u1ty.view, "u1ty", FiniteRole::Phenotype));
  QV_TRY(check_finite_values(lr.u2ty.view, "u2ty", FiniteRole::Phenotype));
  QV_TRY(check_finite_values(lr.u1tx.view, "u1tx", FiniteRole::Covariates));
  return check_finite_values(lr.u2tx.view, "u2tx", FiniteRole::Covariates);
}

// The phenotype of the low-rank functions, as their messages name it.
constexpr const char* kLowRankPhenotype = "the phenotype (u1ty, u2ty)";

// n against the rank of the stacked projections [U1'X; (I - U1U1')X], whose
// cross-product is X'X (fastlmm_lowrank_unit_scale keeps that many columns):
// `msg` when n <= rank + extra. Only a design of at least n - extra columns
// can fail, so only then is its rank found; one with a value that is not
// finite is refused by check_finite_projections.
Status check_lowrank_n(const Arr<double, 2>& u1tx, const Arr<double, 2>& u2tx, size_t n,
                       size_t extra, const char* msg) {
  const size_t p = u1tx.shape(1);
  if (n > p + extra) return ok_status();
  std::vector<double> x = u1tx.to_vector();
  const std::vector<double> x2 = u2tx.to_vector();
  x.insert(x.end(), x2.begin(), x2.end());
  // u1tx (k x p) is stacked over u2tx (n x p). With k=2, n=3, p=2 and extra=1, the quick test 3 >
  // 3 fails, so the rank of the 5 x 2 stack decides.
  const auto rank = design_rank(x, u1tx.shape(0) + u2tx.shape(0), p, DesignValues::Rotated);
  if (!rank || n > *rank + extra) return ok_status();
  return err(std::string(msg) + design_rank_note("[u1tx; u2tx]", p, *rank));
}

// The projections moved to unit scale, or the phenotype refused: fitted
// exactly by the covariates, or with effects in its units out of range.
Status lowrank_to_unit(LowRank& lr) {
  fastlmm_lowrank_unit_scale(lr.d);
  // An exact fit is refused before the scale range is tested.
  if (lr.d.exact_fit) return exact_fit_error(kLowRankPhenotype, kExactFitCovariates, "the mixed model");
  return unit_scale_in_range(lr.d.y_scale, 1, kLowRankPhenotype);
}

// The count n - k enters ln|V|: more kept components than samples is refused.
Status check_rank(size_t k, size_t n) {
  // k=50 with n=40 is refused.
  if (k > n) return err(fmt::format("k must not exceed n: k={}, n={}", k, n));
  return ok_status();
}

Status check_model(const std::string& model, GeneticModel& out) {
  const auto m = parse_genetic_model_exact(model);
  if (!m) return err(kGeneticModelError);
  out = *m;
  return ok_status();
}

}  // namespace

Result<std::tuple<double, double, double>> fastlmm_reml_null_f32(
    Arr<double, 1> s, Arr<double, 2> u1tx, Arr<double, 2> u2tx, Arr<double, 1> u1ty,
    Arr<double, 1> u2ty, double low, double high, uint64_t max_iter, double tol,
    std::string model) {
  // The order is bounds, model string, shapes, k against n, rank with extra 0 ("n must be > p"),
  // finite projections, then unit scale.
  if (low >= high) return err("low must be < high");
  GeneticModel gm;
  QV_TRY(check_model(model, gm));
  LowRank lr(s, u1tx, u2tx, u1ty, u2ty);
  QV_TRY(check_lowrank_shapes(lr));
  QV_TRY(check_rank(lr.d.k, lr.d.n));
  QV_TRY(check_lowrank_n(u1tx, u2tx, lr.d.n, 0, "n must be > p"));
  QV_TRY(check_finite_projections(lr));
  QV_TRY(lowrank_to_unit(lr));
  // The low-rank null search runs without the lock.
  const LmmNullFit fit =
      nogil([&] { return fastlmm_lowrank_null_fit(lr.d, LmmSearch{low, high, tol, max_iter}); });
  return std::make_tuple(fit.lbd, fit.ml0, fit.reml0);
}

Result<OwnedArray<double>> fastlmm_reml_chunk_f32(
    Arr<double, 1> s, Arr<double, 2> u1tx, Arr<double, 2> u2tx, Arr<double, 1> u1ty,
    Arr<double, 1> u2ty, Arr<float, 2> snp_chunk, Arr<float, 2> u1t, double low, double high,
    uint64_t max_iter, double tol, uint64_t threads, std::optional<double> nullml,
    std::string model) {
  if (low >= high) return err("low must be < high");
  GeneticModel gm;
  QV_TRY(check_model(model, gm));
  LowRank lr(s, u1tx, u2tx, u1ty, u2ty);
  QV_TRY(check_lowrank_shapes(lr));
  const size_t k = lr.d.k, n = lr.d.n;
  // u1t must be k x n, matching the lengths of s and u2ty.
  if (u1t.shape(0) != k || u1t.shape(1) != n)
    return err("u1t must have shape (k, n) where k=len(s), n=len(u2ty)");
  if (snp_chunk.shape(1) != n) return err("snp_chunk must have shape (m, n) where n=len(u2ty)");
  QV_TRY(check_rank(k, n));
  // The marker tests need one more degree of freedom than the null fit, hence extra 1.
  QV_TRY(check_lowrank_n(u1tx, u2tx, n, 1, "n must be > p+1"));
  QV_TRY(check_finite_projections(lr));
  // The views are taken before unit scale; only the model arrays in lr.d are rescaled.
  RowMajorInput<float> snp(snp_chunk), ut(u1t);
  QV_TRY(lowrank_to_unit(lr));
  const size_t m = snp.rows, cols = lmm_result_cols(nullml.has_value());
  auto out = result_rows(m, cols);
  if (!out) return out.take_error();
  // Here the private pool is made after the result rows, so a memory error is reported before a
  // pool error.
  auto arena = private_pool(threads);
  if (!arena) return arena.take_error();
  const LmmSearch search{low, high, tol, max_iter};
  nogil([&] {
    run_in(*arena, [&] {
      fastlmm_reml_chunk_scan(lr.d, snp.view.data(), m, ut.view.data(), gm, search, nullml, *out);
    });
  });
  return OwnedArray<double>::mat(std::move(out.value()), m, cols);
}

Result<OwnedArray<double>> fastlmm_assoc_chunk_f32(
    Arr<double, 1> s, Arr<double, 2> u1tx, Arr<double, 2> u2tx, Arr<double, 1> u1ty,
    Arr<double, 1> u2ty, double log10_lbd, Arr<float, 2> u1tsnp_chunk,
    Arr<float, 2> u2tsnp_chunk, uint64_t threads, std::optional<double> nullml) {
  QV_TRY(require_contiguous(s));
  QV_TRY(require_contiguous(u1ty));
  QV_TRY(require_contiguous(u2ty));
  // This function runs its own shape checks in place of check_lowrank_shapes, and it tests n
  // against u2tx rows.
  const size_t k = s.size(), n = u2ty.size(), p = u1tx.shape(1);
  if (k == 0) return err("empty s");
  if (u1tx.shape(0) != k) return err("u1tx rows must equal len(s)");
  if (u1ty.size() != k) return err("u1ty len must equal len(s)");
  if (u2tx.shape(1) != p) return err("u1tx/u2tx must have same column count");
  if (n != u2tx.shape(0)) return err("u2ty len must equal u2tx rows");
  if (u1tsnp_chunk.shape(1) != k) return err("u1tsnp_chunk must be (m, k)");
  if (u2tsnp_chunk.shape(1) != n) return err("u2tsnp_chunk must be (m, n)");
  if (u1tsnp_chunk.shape(0) != u2tsnp_chunk.shape(0))
    return err("u1tsnp_chunk and u2tsnp_chunk must have same row count");
  QV_TRY(check_rank(k, n));
  QV_TRY(check_lowrank_n(u1tx, u2tx, n, 1, "n must be > p+1"));
  // C order is required for the covariate projections and both marker chunks, since their data
  // pointers are read directly.
  if (!u1tx.c_contiguous()) return err("u1tx must be contiguous (C-order)");
  if (!u2tx.c_contiguous()) return err("u2tx must be contiguous (C-order)");
  if (!u1tsnp_chunk.c_contiguous()) return err("u1tsnp_chunk must be contiguous (C-order)");
  if (!u2tsnp_chunk.c_contiguous()) return err("u2tsnp_chunk must be contiguous (C-order)");
  LowRank lr(s, u1tx, u2tx, u1ty, u2ty);
  QV_TRY(check_finite_projections(lr));
  QV_TRY(lowrank_to_unit(lr));
  // The fixed-lambda terms are built once from the unit-scale data and shared by every marker row.
  auto terms = fastlmm_fixed_lambda_terms(lr.d, log10_lbd, nullml);
  if (!terms) return terms.take_error();
  const size_t m = u1tsnp_chunk.shape(0), cols = lmm_result_cols(nullml.has_value());
  auto out = result_rows(m, cols);
  if (!out) return out.take_error();
  auto pool = Pool::for_threads(threads);
  if (!pool) return pool.take_error();
  // The chunk scan runs in the pool without the lock, reading the two marker chunks row by row.
  nogil([&] {
    pool->run([&] {
      fastlmm_assoc_chunk_scan(lr.d, *terms, u1tsnp_chunk.data(), u2tsnp_chunk.data(), m, *out);
    });
  });
  return OwnedArray<double>::mat(std::move(out.value()), m, cols);
}

}  // namespace qv::py
