/*
 * Symmetric eigendecomposition of a row-major double matrix through the LAPACK drivers dsyevd and
 * dsyevr, with an Eigen solver as an opt-in fallback. symmetric_eigh_f64_row_major copies the
 * input into aligned scratch, runs the preferred driver, and on a failure other than memory
 * retries the other driver on a fresh copy, since a driver overwrites its buffer. Each driver run
 * queries its workspace, allocates the reported sizes and calls again; test hooks can replace the
 * second call's INFO. Eigenvectors come back column-major and are transposed to row-major.
 */
#include "math/eigh.h"

#include <sys/mman.h>

#include <Eigen/Dense>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <new>
#include <numeric>
#include <stdexcept>

#include "math/blas.h"
#include "math/chacha.h"

namespace qv {

namespace {

// INT64_MIN lies outside int, so any int INFO can be forced, including 0, which skips the run and
// reports success.
constexpr int64_t kNoForcedInfo = INT64_MIN;
std::atomic<int64_t> g_forced_dsyevd{kNoForcedInfo};
std::atomic<int64_t> g_forced_dsyevr{kNoForcedInfo};

std::optional<int> forced_info(const std::atomic<int64_t>& cell) {
  // Relaxed order is enough: the cell is a lone value with no other data published alongside it.
  const int64_t v = cell.load(std::memory_order_relaxed);
  if (v == kNoForcedInfo) return std::nullopt;
  return static_cast<int>(v);
}

Error alloc_error(size_t count, size_t elem) {
  return err(ErrKind::Memory, fmt::format("eigh: cannot allocate {} elements of {} bytes", count, elem));
}

// A buffer the size of the decomposition; MemoryError when it cannot be had.
template <class T>
Result<std::vector<T>> alloc_buffer(size_t count) {
  if (auto v = try_make_vector<T>(count)) return std::move(*v);
  // Reported as a Memory error, which the callers pass on at once instead of trying another
  // driver.
  return alloc_error(count, sizeof(T));
}

// Scratch for the drivers (matrix copies, LAPACK workspace): not zeroed,
// cache-line aligned, and for large buffers 2 MiB aligned and marked for
// transparent huge pages (as NumPy does for its large arrays); the drivers
// sweep these buffers many times and run measurably faster with fewer TLB
// misses.
struct FreeAligned {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Scratch = std::unique_ptr<T[], FreeAligned>;

template <class T>
Result<Scratch<T>> alloc_scratch(size_t count) {
  constexpr size_t kHuge = size_t{2} << 20;
  size_t bytes = 0;
  // A count of 0 is taken as 1 so aligned_alloc never sees size 0; the SIZE_MAX - kHuge bound
  // keeps the round-up below from overflowing.
  if (!__builtin_mul_overflow(std::max<size_t>(count, 1), sizeof(T), &bytes) &&
      bytes <= SIZE_MAX - kHuge) {
    const size_t align = bytes >= 2 * kHuge ? kHuge : 64;
    // aligned_alloc wants a size that is a multiple of the alignment: 5,000,000 bytes is at least
    // 4 MiB, so it aligns to 2 MiB and rounds to 6,291,456; 8,000 bytes aligns to 64 and stays
    // 8,000.
    const size_t rounded = (bytes + align - 1) / align * align;
    if (void* p = std::aligned_alloc(align, rounded)) {
      // madvise is advice only; its result is ignored and the buffer is used either way.
      if (align == kHuge) madvise(p, rounded, MADV_HUGEPAGE);
      return Scratch<T>(static_cast<T*>(p));
    }
  }
  return alloc_error(count, sizeof(T));
}

bool mul_overflows(size_t a, size_t b, size_t& out) { return __builtin_mul_overflow(a, b, &out); }

// Optimal workspace of a query, as LAPACK's signed 32-bit count (>= 1).
int workspace_size(double w) {
  // The query reports its size as a double: NaN, negative or zero gives 1, a value at or above
  // INT_MAX is clamped, and others truncate (1234.9 gives 1234).
  if (std::isnan(w)) return 1;
  if (w >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (w <= static_cast<double>(INT_MIN)) return 1;
  return std::max(1, static_cast<int>(w));
}

// Order, leading dimension, JOBZ and the eigenvalue array of a driver call.
struct DriverArgs {
  int n = 0, lda = 1;
  char jobz = 'V';
  std::vector<double> w;
};

Result<DriverArgs> driver_args(size_t n, bool want_vectors) {
  // The drivers take 32-bit int orders, so a larger n is refused before anything is allocated.
  if (n > static_cast<size_t>(INT_MAX))
    return err(fmt::format("eigh: n={} exceeds the 32-bit LAPACK limit", n));
  auto w = alloc_buffer<double>(n);
  if (!w) return w.take_error();
  DriverArgs a;
  a.n = static_cast<int>(n);
  // LAPACK requires lda >= max(1, n).
  a.lda = std::max(1, a.n);
  a.jobz = want_vectors ? 'V' : 'N';
  a.w = std::move(*w);
  return a;
}

const char* driver_name(bool dsyevr) { return dsyevr ? "dsyevr" : "dsyevd"; }

Result<EighResult> run_driver(bool dsyevr, std::span<double> buffer, size_t n, bool want_vectors) {
  return dsyevr ? run_dsyevr(buffer, n, want_vectors) : run_dsyevd(buffer, n, want_vectors);
}

Result<EighResult> inhouse_eigh(std::span<const double> matrix, size_t n, bool want_vectors) {
  try {
    const auto nn = static_cast<Eigen::Index>(n);
    // Same element at every (row, column); the solver reads the lower
    // triangle, as the LAPACK drivers do.
    Eigen::MatrixXd a(nn, nn);
    for (Eigen::Index i = 0; i < nn; ++i)
      for (Eigen::Index j = 0; j < nn; ++j) a(i, j) = matrix[static_cast<size_t>(i) * n + static_cast<size_t>(j)];
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(
        a, want_vectors ? Eigen::ComputeEigenvectors : Eigen::EigenvaluesOnly);
    if (es.info() != Eigen::Success) return err("inhouse eigen solver did not converge");
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    const auto& ev = es.eigenvalues();
    // Ascending order as LAPACK returns it; equal eigenvalues keep the solver's order.
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      return ev(static_cast<Eigen::Index>(x)) < ev(static_cast<Eigen::Index>(y));
    });
    EighResult r;
    r.backend = "inhouse";
    r.eigenvalues.resize(n);
    for (size_t k = 0; k < n; ++k) r.eigenvalues[k] = ev(static_cast<Eigen::Index>(order[k]));
    if (want_vectors) {
      std::vector<double> v(n * n);
      const auto& vec = es.eigenvectors();
      for (size_t k = 0; k < n; ++k)
        for (size_t i = 0; i < n; ++i)
          v[i * n + k] = vec(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(order[k]));
      r.eigenvectors = std::move(v);
    }
    return r;
  } catch (const std::bad_alloc&) {
    // Catches allocation failures of the Eigen matrices and the vectors built here.
    return err(ErrKind::Memory, fmt::format("eigh: cannot allocate the {}x{} in-house solver", n, n));
  }
}

}  // namespace

void eigh_force_run_info_for_tests(std::optional<int> dsyevd_info, std::optional<int> dsyevr_info) {
  // Passing nullopt restores normal driver runs.
  g_forced_dsyevd.store(dsyevd_info ? *dsyevd_info : kNoForcedInfo);
  g_forced_dsyevr.store(dsyevr_info ? *dsyevr_info : kNoForcedInfo);
}

bool parse_eigh_driver(std::string_view text) {
  // Trimmed and case-insensitive; any other text means dsyevd.
  const std::string t = ascii_lower(trim_ws(text));
  return t == "evr" || t == "syevr" || t == "dsyevr";
}

bool parse_jobz(std::string_view text) {
  std::string t(trim_ws(text));
  for (auto& c : t)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Only the four no-vector spellings turn vectors off, so any other text, even empty, asks for
  // vectors: " novec " gives false.
  return !(t == "N" || t == "NOVEC" || t == "EIGVALS" || t == "NOVECTORS");
}

std::vector<double> eigenvectors_to_row_major(std::span<const double> buffer, size_t n) {
  std::vector<double> out(n * n);
  constexpr size_t kBlock = 64;
  // Transposes in 64 by 64 tiles so reads and writes each stay within a small working set; element
  // (row j, column i) of the column-major input sits at i*n + j. n == 0 gives an empty vector.
  for (size_t i0 = 0; i0 < n; i0 += kBlock) {
    const size_t i1 = std::min(n, i0 + kBlock);
    for (size_t j0 = 0; j0 < n; j0 += kBlock) {
      const size_t j1 = std::min(n, j0 + kBlock);
      for (size_t i = i0; i < i1; ++i)
        for (size_t j = j0; j < j1; ++j) out[j * n + i] = buffer[i * n + j];
    }
  }
  return out;
}

namespace {

// Workspace query, then the run with the optimal workspace. `call(work,
// lwork, iwork, liwork, info)` dispatches the driver; `forced` replaces the
// run by a reported INFO (tests).
template <class Call>
Status query_and_run(const char* name, std::optional<int> forced, Call&& call) {
  double work_query = 0;
  int iwork_query = 0, info = 0;
  // lwork and liwork of -1 ask LAPACK for sizes only; the call returns true when no dispatch is
  // available.
  if (call(&work_query, -1, &iwork_query, -1, &info))
    return err(fmt::format("{} workspace query dispatch unavailable", name));
  if (info != 0) return err(fmt::format("{} workspace query failed: info={}", name, info));
  const int lwork = workspace_size(work_query), liwork = std::max(1, iwork_query);
  auto work = alloc_scratch<double>(static_cast<size_t>(lwork));
  if (!work) return work.take_error();
  auto iwork = alloc_scratch<int>(static_cast<size_t>(liwork));
  if (!iwork) return iwork.take_error();
  // Reset so the query's INFO cannot be mistaken for the run's.
  info = 0;
  if (forced) info = *forced;
  else if (call(work->get(), lwork, iwork->get(), liwork, &info))
    return err(fmt::format("{} run dispatch unavailable", name));
  if (info != 0) return err(fmt::format("{} run failed: info={}", name, info));
  return ok_status();
}

// len must be n*n (without overflow); nn receives n*n.
Status check_shape(const char* who, size_t len, size_t n, size_t& nn) {
  // nn is set before the comparison, so the message reports the expected length.
  if (mul_overflows(n, n, nn) || len != nn)
    return err(fmt::format("{}: shape mismatch, len={} expected={}", who, len, nn));
  return ok_status();
}

EighResult empty_result(bool want_vectors) {
  EighResult r;
  // A caller that asked for vectors gets an empty set rather than none.
  if (want_vectors) r.eigenvectors = std::vector<double>();
  r.backend = "empty";
  return r;
}

// The result of a driver run: W, eigenvectors from the column-major `vectors`.
Result<EighResult> driver_result(const char* name, std::vector<double> w,
                                 std::span<const double> vectors, size_t n, bool want_vectors) {
  EighResult r;
  r.eigenvalues = std::move(w);
  if (want_vectors) {
    try {
      r.eigenvectors = eigenvectors_to_row_major(vectors, n);
    } catch (const std::bad_alloc&) {
      return err(ErrKind::Memory, fmt::format("eigh: cannot allocate the {}x{} eigenvectors", n, n));
    }
  }
  r.backend = fmt::format("lapack_{}_{}", name, eigh_backend_name());
  return r;
}

}  // namespace

// With JOBZ 'V' dsyevd overwrites the buffer with the eigenvectors, which is why the buffer itself
// is the vectors source below; 'U' on a row-major buffer is its row-major lower triangle.
Result<EighResult> run_dsyevd(std::span<double> buffer, size_t n, bool want_vectors) {
  auto args = driver_args(n, want_vectors);
  if (!args) return args.take_error();
  const int nn = args->n, lda = args->lda;
  const char jobz = args->jobz;
  auto& w = args->w;
  QV_TRY(query_and_run("dsyevd", forced_info(g_forced_dsyevd),
                       [&](double* work, int lwork, int* iwork, int liwork, int* info) {
                         return dispatch_dsyevd(jobz, 'U', nn, buffer.data(), lda, w.data(), work,
                                                lwork, iwork, liwork, info);
                       }));
  return driver_result("dsyevd", std::move(w), buffer, n, want_vectors);
}

Result<EighResult> run_dsyevr(std::span<double> buffer, size_t n, bool want_vectors) {
  // dsyevr_ does not return on a NaN or an infinity in the triangle it reads
  // (the row-major lower one): such a matrix is refused before the call.
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j <= i; ++j)
      if (!std::isfinite(buffer[i * n + j]))
        return err(fmt::format("dsyevr refuses a non-finite matrix element at row {}, column {}", i, j));
  auto args = driver_args(n, want_vectors);
  if (!args) return args.take_error();
  const int nn = args->n, lda = args->lda;
  const char jobz = args->jobz;
  auto& w = args->w;
  // Without vectors Z is never written, so one element and ldz 1 suffice; ISUPPZ needs 2n entries.
  auto z = alloc_scratch<double>(want_vectors ? n * n : 1);
  if (!z) return z.take_error();
  const int ldz = want_vectors ? lda : 1;
  auto isuppz = alloc_buffer<int>(std::max<size_t>(2 * n, 1));
  if (!isuppz) return isuppz.take_error();
  int m = 0;
  QV_TRY(query_and_run("dsyevr", forced_info(g_forced_dsyevr),
                       [&](double* work, int lwork, int* iwork, int liwork, int* info) {
                         // Reset on each call so the query's M does not count as the run's.
                         m = 0;
                         // RANGE 'A' asks for all eigenvalues, so VL, VU, IL and IU are ignored;
                         // ABSTOL 0 lets LAPACK choose its default tolerance.
                         return dispatch_dsyevr(jobz, 'A', 'U', nn, buffer.data(), lda, 0.0, 0.0, 0,
                                                0, 0.0, &m, w.data(), z->get(), ldz,
                                                isuppz->data(), work, lwork, iwork, liwork, info);
                       }));
  // Any M other than n is treated as a failure.
  if (m != nn)
    return err(fmt::format("dsyevr returned m={}, expected n={}", m, n));
  const std::span<const double> vectors(z->get(), want_vectors ? n * n : 0);
  return driver_result("dsyevr", std::move(w), vectors, n, want_vectors);
}

Result<std::vector<double>> eigh_debug_matrix(size_t n, uint64_t seed) {
  size_t nn = 0;
  if (mul_overflows(n, n, nn))
    return err(ErrKind::Memory, fmt::format("cannot allocate a {}x{} matrix", n, n));
  auto m = alloc_buffer<double>(nn);
  if (!m) return m.take_error();
  auto rng = ChaChaRng::from_u64_seed(seed, 12);
  auto& a = *m;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j <= i; ++j) {
      // The top 53 bits scaled by 2^-53 are uniform in [0, 1), shifted to [-0.5, 0.5); each value
      // is written to both triangles, and the same seed gives the same matrix.
      const double x = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53 - 0.5;
      a[i * n + j] = x;
      a[j * n + i] = x;
    }
  return m;
}

Result<EighResult> symmetric_eigh_f64_row_major(std::span<const double> matrix, size_t n,
                                                bool dsyevr_first, bool want_vectors) {
  size_t nn = 0;
  QV_TRY(check_shape("symmetric_eigh_f64_row_major", matrix.size(), n, nn));
  if (n == 0) return empty_result(want_vectors);
  std::string kept[2];
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Attempt 0 runs the preferred driver, attempt 1 the other: with dsyevr_first false, attempt 0
    // gives evr = (true == false) = false, dsyevd, and attempt 1 gives dsyevr.
    const bool evr = (attempt == 0) == dsyevr_first;
    // A fresh copy per attempt, because the failed driver has overwritten the previous one.
    auto buf = alloc_scratch<double>(nn);
    if (!buf) return buf.take_error();
    std::copy(matrix.begin(), matrix.end(), buf->get());
    auto r = run_driver(evr, std::span<double>(buf->get(), nn), n, want_vectors);
    if (r) return r;
    if (r.error().kind == ErrKind::Memory) return r.take_error();
    kept[attempt] = fmt::format("{}: {}", driver_name(evr), r.error().msg);
  }
  // Both drivers failed; the Eigen solver runs on the caller's original matrix only when this flag
  // is enabled, otherwise both messages are reported.
  if (env_flag_enabled("QV_EIGH_ALLOW_INHOUSE_FALLBACK")) return inhouse_eigh(matrix, n, want_vectors);
  return err(fmt::format("LAPACK eigh failed (driver={}, jobz={}): {}; {}", driver_name(dsyevr_first),
                         want_vectors ? "V" : "N", kept[0], kept[1]));
}

Result<EighResult> symmetric_eigh_default_driver(std::span<const double> matrix, size_t n) {
  auto text = env_get("QV_EIGH_DRIVER");
  // A value that is not valid UTF-8 is ignored; dsyevr goes first only when it is named and
  // QV_EIGH_ALLOW_DSYEVR is enabled, and vectors are always requested.
  const std::string driver = (text && is_valid_utf8(*text)) ? *text : "dsyevd";
  const bool evr_first = parse_eigh_driver(driver) && env_flag_enabled("QV_EIGH_ALLOW_DSYEVR");
  return symmetric_eigh_f64_row_major(matrix, n, evr_first, true);
}

Result<EighResult> symmetric_eigh_f64_row_major_inplace(std::span<double> matrix, size_t n,
                                                        bool dsyevr_first, bool want_vectors) {
  size_t nn = 0;
  QV_TRY(check_shape("symmetric_eigh_f64_row_major_inplace", matrix.size(), n, nn));
  if (n == 0) return empty_result(want_vectors);
  // No copy, no second driver and no fallback: the caller's matrix is overwritten, and a Memory
  // error passes through with its kind unchanged.
  auto r = run_driver(dsyevr_first, matrix, n, want_vectors);
  if (!r && r.error().kind != ErrKind::Memory)
    return err(fmt::format("inplace LAPACK eigh failed (driver={}, jobz={}): {}",
                           driver_name(dsyevr_first), want_vectors ? "V" : "N", r.error().msg));
  return r;
}

}  // namespace qv
