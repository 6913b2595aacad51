// Python entry points of the BLAS/LAPACK back end and of the symmetric
// eigen-decomposition. They keep the interpreter lock for the whole call.
#include <chrono>
#include <fmt/format.h>

#include "io/eigh_matrix_file.h"
#include "math/blas.h"
#include "math/eigh.h"
#include "py/functions.h"

namespace qv::py {

std::string native_sgemm_backend() { return sgemm_backend_name(); }

std::string native_eigh_lapack_backend() { return eigh_backend_name(); }

// Returns the back end's own report of whether the count was set.
bool native_blas_set_num_threads(uint64_t threads) { return blas_set_num_threads(threads); }

int64_t native_blas_get_num_threads() { return blas_get_num_threads(); }

namespace {

// What a decomposition call reports besides its result.
struct EighRun {
  // The decomposition result itself; to_tuple moves its vectors out.
  EighResult result;
  std::string sgemm;
  // BLAS thread counts before, inside and after the cap; -1 until read.
  int64_t before = -1, during = -1, after = -1;
  bool is_lapack = false;
  // Wall time covering cap setup, the decomposition and the cap's release.
  double seconds = 0;
};

// The common course: the BLAS threads capped for the call, timed
// decomposition, the count put back, LAPACK label required on request.
template <class Decompose>
Result<EighRun> run_eigh(const char* fname, uint64_t threads, bool require_lapack, Decompose&& fn) {
  // Order matters: the before count is read ahead of the cap, and the during count and the
  // decomposition happen while the cap is in scope. The after count and the timing are read once
  // the cap has restored the count. Even a failed decomposition leaves the thread count put back
  // before its error is returned.
  EighRun run;
  run.sgemm = sgemm_backend_name();
  run.before = blas_get_num_threads();
  const auto t0 = std::chrono::steady_clock::now();
  // The Result must be built inside the cap's scope but examined after it, hence the optional.
  std::optional<Result<EighResult>> r;
  {
    BlasThreadCap cap(threads, /*may_start=*/true);
    run.during = blas_get_num_threads();
    r.emplace(fn());
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run.after = blas_get_num_threads();
  if (!*r) return r->take_error();
  run.result = std::move(r->value());
  // A backend label starting with "lapack_" marks a LAPACK run; with require_lapack, any other
  // label is an error even though the decomposition succeeded.
  run.is_lapack = run.result.backend.starts_with("lapack_");
  if (require_lapack && !run.is_lapack)
    return err(fmt::format("{} expected LAPACK backend, got {}", fname, run.result.backend));
  return run;
}

EighTuple to_tuple(EighRun run, size_t n) {
  std::optional<OwnedArray<double>> vectors;
  // Eigenvectors become an n×n matrix only when the result has them; otherwise that slot is None.
  if (run.result.eigenvectors) vectors = OwnedArray<double>::mat(std::move(*run.result.eigenvectors), n, n);
  return {OwnedArray<double>::vec(std::move(run.result.eigenvalues)), std::move(vectors),
          std::move(run.sgemm), std::move(run.result.backend), static_cast<uint64_t>(n),
          run.before, run.during, run.after, run.is_lapack, run.seconds};
}

Error shape_error(const char* fname, size_t rows, size_t cols) {
  return err(fmt::format("{} expects a non-empty square matrix; got shape=({}, {})", fname, rows, cols));
}

bool f_contiguous(const Arr<double, 2>& a) {
  return PyArray_IS_F_CONTIGUOUS(reinterpret_cast<PyArrayObject*>(a.obj()));
}

}  // namespace

Result<EighTuple> native_eigh_from_array_f64(Arr<double, 2> a, uint64_t threads,
                                             std::optional<std::string> driver, std::string jobz,
                                             bool require_lapack) {
  static constexpr const char* kName = "native_eigh_from_array_f64";
  const size_t rows = a.shape(0), cols = a.shape(1);
  // Empty and non-square matrices are refused before driver or jobz is parsed.
  if (rows != cols || rows == 0) return shape_error(kName, rows, cols);
  const bool evr_first = parse_eigh_driver(driver.value_or("auto"));
  const bool want = parse_jobz(jobz);
  // C order is the matrix; Fortran order is its transpose, the same matrix
  // for the symmetric input meant here. Other layouts are copied in C order.
  std::vector<double> copy;
  std::span<const double> m;
  if (a.c_contiguous() || f_contiguous(a)) {
    m = std::span<const double>(a.data(), a.size());
  } else {
    try {
      copy = a.to_vector();
    } catch (const std::bad_alloc&) {
      // A failed copy is reported as a MemoryError naming the matrix size.
      return err(ErrKind::Memory, fmt::format("cannot allocate a {}x{} matrix", rows, rows));
    }
    m = copy;
  }
  auto run = run_eigh(kName, threads, require_lapack,
                      [&] { return symmetric_eigh_f64_row_major(m, rows, evr_first, want); });
  if (!run) return run.take_error();
  return to_tuple(std::move(run.value()), rows);
}

// Takes the array as a plain borrow and checks writeability itself, so a
// read-only array gets this family's RuntimeError.
Result<EighTuple> native_eigh_from_array_f64_inplace(Arr<double, 2> a, uint64_t threads,
                                                     std::optional<std::string> driver,
                                                     std::string jobz, bool require_lapack) {
  static constexpr const char* kName = "native_eigh_from_array_f64_inplace";
  const size_t rows = a.shape(0), cols = a.shape(1);
  if (rows != cols || rows == 0) return shape_error(kName, rows, cols);
  auto* arr = reinterpret_cast<PyArrayObject*>(a.obj());
  // Writeable and C- or Fortran-contiguous are both required, since the data is used in place with
  // no copy to fall back on.
  if (!PyArray_ISWRITEABLE(arr) || !(PyArray_IS_C_CONTIGUOUS(arr) || PyArray_IS_F_CONTIGUOUS(arr)))
    return err("native_eigh_from_array_f64_inplace expects writable contiguous float64 matrix");
  WriteHolds holds;
  QV_TRY(hold_for_writing(holds, a.obj(), "a"));
  const bool evr_first = parse_eigh_driver(driver.value_or("auto"));
  const bool want = parse_jobz(jobz);
  std::span<double> m(static_cast<double*>(PyArray_DATA(arr)), a.size());
  auto run = run_eigh(kName, threads, require_lapack, [&] {
    return symmetric_eigh_f64_row_major_inplace(m, rows, evr_first, want);
  });
  if (!run) return run.take_error();
  return to_tuple(std::move(run.value()), rows);
}

Result<EighTuple> native_eigh_from_matrix_file_f64(Path path, uint64_t threads,
                                                   std::optional<std::string> driver,
                                                   std::string jobz, bool require_lapack) {
  // The matrix size comes from the file, so no shape check is made here.
  auto mat = read_eigh_matrix_file(path);
  if (!mat) return mat.take_error();
  const bool evr_first = parse_eigh_driver(driver.value_or("auto"));
  const bool want = parse_jobz(jobz);
  const size_t n = mat->n;
  auto run = run_eigh("native_eigh_from_matrix_file_f64", threads, require_lapack, [&] {
    return symmetric_eigh_f64_row_major(mat->data, n, evr_first, want);
  });
  if (!run) return run.take_error();
  return to_tuple(std::move(run.value()), n);
}

Result<EighDebugTuple> native_eigh_debug_f64(uint64_t n, uint64_t threads, uint64_t seed,
                                             std::optional<std::string> driver, std::string jobz,
                                             bool require_lapack) {
  // n=0 is refused before the synthetic matrix is built.
  if (n == 0) return err("n must be > 0");
  const bool evr_first = parse_eigh_driver(driver.value_or("auto"));
  const bool want = parse_jobz(jobz);
  // The test matrix comes from eigh_debug_matrix with the given seed; its error is returned as is.
  auto mat = eigh_debug_matrix(static_cast<size_t>(n), seed);
  if (!mat) return mat.take_error();
  auto run = run_eigh("native_eigh_debug_f64", threads, require_lapack, [&] {
    return symmetric_eigh_f64_row_major(*mat, static_cast<size_t>(n), evr_first, want);
  });
  if (!run) return run.take_error();
  auto& r = run.value();
  const auto& ev = r.result.eigenvalues;
  // Only summary values are returned: the jobz label "V" or "N" from the parsed flag, and the
  // first and last eigenvalues rather than the full result.
  return EighDebugTuple{std::move(r.sgemm), std::move(r.result.backend), want ? "V" : "N", n,
                        r.before, r.during, r.after, r.is_lapack, r.seconds, ev.front(), ev.back()};
}

}  // namespace qv::py
