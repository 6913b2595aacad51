/*
 * Wraps column-major BLAS and LAPACK calls behind two back ends. Native runs plain loops with its
 * own argument checks. Accelerate forwards to a loaded provider through its 32- or 64-bit integer
 * function table. Every provider call is wrapped in PoolBlasCap, so a call made inside a pool task
 * runs the provider single-threaded. BlasThreadCap keeps the process-wide provider thread count at
 * the smallest cap in force and restores a saved count when the last cap ends. Eigen solvers are
 * routed per call to either a run-time OpenBLAS or the provider's LAPACK. Row-major products split
 * rows into chunks on a given pool and require the provider back end.
 */
#include "math/blas.h"

#include <pthread.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <tbb/blocked_range.h>
#include "stats/parallel.h"
#include <tbb/task.h>

#include "math/bitwise.h"
#include "math/blas_provider.h"
#include "math/blas_runtime.h"
#include "stats/common.h"

namespace qv {

// ---------------------------------------------------------------------------
// Back end.

namespace {
// -1 means no override; any other value is an SgemmBackend that sgemm_backend returns before
// consulting the cached environment choice.
std::atomic<int> g_backend_override{-1};
}

void sgemm_backend_override_for_tests(std::optional<SgemmBackend> b) {
  g_backend_override.store(b ? static_cast<int>(*b) : -1);
}

// A test override wins on every call. Otherwise the environment is read once, and any value but
// "native" (unset included) gives Accelerate.
SgemmBackend sgemm_backend() {
  const int forced = g_backend_override.load(std::memory_order_relaxed);
  if (forced >= 0) return static_cast<SgemmBackend>(forced);
  static const SgemmBackend b = [] {
    auto v = env_lowercase_value("QV_NATIVE_BLAS_BACKEND");
    return (v && *v == "native") ? SgemmBackend::Native : SgemmBackend::Accelerate;
  }();
  return b;
}

const char* sgemm_backend_name(SgemmBackend b) {
  return b == SgemmBackend::Native ? "native" : "accelerate";
}

// A thread that has run TBB work stays attached to an arena afterwards, so
// the arena slot index cannot tell a pool task from the driving thread; the
// task context can.
bool blas_single_threaded_here() { return tbb::task::current_context() != nullptr; }

namespace {

// ---------------------------------------------------------------------------
// Caps of the provider's thread count. The count is process-wide (NumPy's
// calls see it too), so the caps in force are kept together: the provider
// runs with the smallest of them, the count from before the first cap is put
// back when the last one ends, and a count set meanwhile by
// blas_set_num_threads is the one put back.

struct CapState {
  // Guards caps and saved. The atfork handlers also hold it across fork.
  std::mutex m;
  // A multiset, so equal caps from different holders each count; begin() is the smallest cap in
  // force.
  std::multiset<int> caps;
  // Count to restore when caps becomes empty. It is taken from the provider when the first cap of
  // a run starts, or replaced by blas_set_num_threads while caps are held.
  int saved = 0;
};
CapState& cap_state() {
  static CapState s;
  return s;
}

// A child made by fork() has only the thread that forked: the caps of the
// parent's other threads are gone with them, and the lock may have been
// held by one of them. Held across the fork; the child starts with no cap
// (the next cap records the count it finds).
void caps_before_fork() { cap_state().m.lock(); }
void caps_after_fork_in_parent() { cap_state().m.unlock(); }
// The child keeps the lock taken in the parent's pre-fork handler; it drops every inherited cap,
// then releases the lock.
void caps_after_fork_in_child() {
  CapState& st = cap_state();
  st.caps.clear();
  st.m.unlock();
}
// Registered during static initialisation; the result is kept only so the call is made.
[[maybe_unused]] const int g_caps_fork_handlers =
    ::pthread_atfork(caps_before_fork, caps_after_fork_in_parent, caps_after_fork_in_child);

// The most threads the provider has been seen with: the count it started
// with when it was loaded, and any count set through the module's setter.
// Raised above the threads it has, it starts new ones without checking that
// they started, and its next parallel call waits for ever for one the system
// refused; so the caps of the module's calls never raise it past this.
std::atomic<int> g_provider_seen{0};

// Raises g_provider_seen to n when n is larger, retrying while another thread changes it; it never
// lowers the value.
void note_provider_count(int n) {
  int seen = g_provider_seen.load(std::memory_order_relaxed);
  while (n > seen && !g_provider_seen.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}

// A cap's count for the provider: at most what it has been seen with, unless
// `may_start` and the system runs the threads it would start (a limit met
// after that check is the library's to notice, and it does not).
int within_seen(int want, bool may_start = false) {
  // For example, with seen 8 and want 16: without may_start the result is 8. With may_start and
  // system_runs_threads(8) true, 16 is recorded and returned. A seen of 0 means no count has been
  // observed, so any want passes.
  const int seen = g_provider_seen.load(std::memory_order_relaxed);
  if (seen <= 0 || want <= seen) return want;
  if (may_start && system_runs_threads(static_cast<size_t>(want - seen))) {
    note_provider_count(want);
    return want;
  }
  return seen;
}

// The provider when its thread count can be read and set. Its count at the
// first look is the one it was loaded with (see g_provider_seen).
const BlasProvider* threads_provider() {
  // Only the Accelerate back end has a provider to size. If blas_provider throws, or either thread
  // hook is missing, the result is nullptr, and caps then only do bookkeeping.
  if (sgemm_backend() != SgemmBackend::Accelerate) return nullptr;
  try {
    const BlasProvider& p = blas_provider();
    if (!p.get_threads || !p.set_threads) return nullptr;
    // The comma expression records the provider's first observed count exactly once, on the first
    // successful look.
    static const bool seen = (note_provider_count(p.get_threads()), true);
    (void)seen;
    return &p;
  } catch (const std::exception&) {
    return nullptr;
  }
}

void apply_count(const BlasProvider& p, int want) {
  // Counts of 0 or below are ignored, and the setter is skipped when the provider already runs the
  // wanted count.
  if (want > 0 && p.get_threads() != want) p.set_threads(want);
}


// The smallest cap in force, 0 when none.
int cap_in_force() {
  CapState& st = cap_state();
  std::lock_guard<std::mutex> lk(st.m);
  return st.caps.empty() ? 0 : *st.caps.begin();
}

// Depth of pool-task caps on this thread: nested wrappers cap once.
thread_local int t_cap_depth = 0;

// One pool task's BLAS call runs single-threaded.
class PoolBlasCap {
 public:
  // Only the outermost wrapper on a thread, and only when a TBB task context is current, asks for
  // a cap of 1. Otherwise it asks for 0, which BlasThreadCap ignores. The depth counter rises in
  // every case so the destructor's decrement balances it.
  PoolBlasCap() : cap_(t_cap_depth++ == 0 && blas_single_threaded_here() ? 1 : 0) {}
  ~PoolBlasCap() { --t_cap_depth; }
  PoolBlasCap(const PoolBlasCap&) = delete;
  PoolBlasCap& operator=(const PoolBlasCap&) = delete;

 private:
  BlasThreadCap cap_;
};

// ---------------------------------------------------------------------------
// Checks of the native loops.

[[noreturn]] void blas_fail(const char* who, const std::string& what) {
  // Every native check reports through logic_error with the wrapper's name as prefix.
  throw std::logic_error(fmt::format("{}: {}", who, what));
}

// Only the two known codes pass; any other code throws, so the function never falls off its end.
bool is_trans(const char* who, int code) {
  if (code == kBlasNoTrans) return false;
  if (code == kBlasTrans) return true;
  blas_fail(who, fmt::format("invalid transposition code {}", code));
}

void check_dims(const char* who, int m, int n, int k) {
  if (m < 0 || n < 0 || k < 0) blas_fail(who, fmt::format("negative dimension m={} n={} k={}", m, n, k));
}

// A stored rows x cols operand with leading dimension ld: every index
// r + c*ld (r < rows, c < cols) lies inside its extent ld*cols.
void check_operand(const char* who, const char* name, int rows, int cols, int ld) {
  // An operand with no rows or no columns is never read, so its leading dimension is not checked.
  if (rows > 0 && cols > 0 && ld < rows)
    blas_fail(who, fmt::format("{}: leading dimension {} below {} rows", name, ld, rows));
}

void check_vector(const char* who, const char* name, size_t len, int need) {
  // need comes from an already checked, non-negative dimension, so the cast to size_t cannot wrap.
  if (len < static_cast<size_t>(need))
    blas_fail(who, fmt::format("{}: length {} below {}", name, len, need));
}

// C[j + i*ldc] for i < n, j < m (j <= i when upper): s + beta*C, or s when
// beta is 0 (C is then not read). opa(j, p) * opb(p, i) summed over p < k.
template <class T, class OpA, class OpB>
void native_product(int m, int n, int k, OpA opa, OpB opb, T beta, T* c, int ldc, bool upper) {
  // When upper is set, column i is written only in rows 0..i; for example, n = 3 writes 1, 2 and 3
  // entries in columns 0, 1 and 2. A beta of 0 overwrites C without reading it, so NaN or
  // uninitialised contents do not carry into the result.
  for (int i = 0; i < n; ++i) {
    const int rows = upper ? std::min(m, i + 1) : m;
    T* col = c + static_cast<ptrdiff_t>(i) * ldc;
    for (int j = 0; j < rows; ++j) {
      T s = 0;
      for (int p = 0; p < k; ++p) s += opa(j, p) * opb(p, i);
      col[j] = (beta == T(0)) ? s : s + col[j] * beta;
    }
  }
}

template <class T>
void native_gemm(const char* who, int ta, int tb, int m, int n, int k, const T* a, int lda,
                 const T* b, int ldb, T beta, T* c, int ldc) {
  // Transposition codes are checked first, then dimensions. An empty C returns before the operand
  // checks. With k = 0, A and B are not checked and each entry becomes beta*C (or 0 when beta is
  // 0).
  const bool tra = is_trans(who, ta), trb = is_trans(who, tb);
  check_dims(who, m, n, k);
  if (m == 0 || n == 0) return;
  check_operand(who, "C", m, n, ldc);
  if (k > 0) {
    check_operand(who, "A", tra ? k : m, tra ? m : k, lda);
    check_operand(who, "B", trb ? n : k, trb ? k : n, ldb);
  }
  // op(A)(j, p) reads stored element (p, j) when transposed and (j, p) otherwise, column-major
  // with leading dimension lda; opb does the same for B.
  auto opa = [=](int j, int p) {
    return tra ? a[p + static_cast<ptrdiff_t>(j) * lda] : a[j + static_cast<ptrdiff_t>(p) * lda];
  };
  auto opb = [=](int p, int i) {
    return trb ? b[i + static_cast<ptrdiff_t>(p) * ldb] : b[p + static_cast<ptrdiff_t>(i) * ldb];
  };
  native_product<T>(m, n, k, opa, opb, beta, c, ldc, false);
}

// Upper triangle of A A^T (A n x k), or of A^T A (A k x n) when `trans`.
template <class T>
void native_syrk(const char* who, bool trans, int n, int k, const T* a, int lda, T beta, T* c, int ldc) {
  // n appears as both m and n, so C is n x n and only its upper triangle is written.
  check_dims(who, n, n, k);
  if (n == 0) return;
  check_operand(who, "C", n, n, ldc);
  if (k > 0) check_operand(who, "A", trans ? k : n, trans ? n : k, lda);
  auto at = [=](int row, int p) {
    return trans ? a[p + static_cast<ptrdiff_t>(row) * lda] : a[row + static_cast<ptrdiff_t>(p) * lda];
  };
  // Reusing at as the second operand makes opb(p, i) = op(A)(i, p), so the product is op(A) times
  // its own transpose.
  auto opb = [=](int p, int i) { return at(i, p); };
  native_product<T>(n, n, k, at, opb, beta, c, ldc, true);
}

void native_sgemv(const char* who, int trans, int m, int n, const float* a, int lda,
                  std::span<const float> x, float beta, std::span<float> y) {
  // y's length is checked even for m = 0. x and A are checked only after that early return, and A
  // only when n > 0.
  const bool tr = is_trans(who, trans);
  check_dims(who, m, n, 0);
  check_vector(who, "y", y.size(), m);
  if (m == 0) return;
  check_vector(who, "x", x.size(), n);
  // The stored operand is m x n for NoTrans and n x m for Trans.
  if (n > 0) check_operand(who, "A", tr ? n : m, tr ? m : n, lda);
  for (int i = 0; i < m; ++i) {
    float s = 0;
    for (int j = 0; j < n; ++j) {
      const float aij = tr ? a[j + static_cast<ptrdiff_t>(i) * lda] : a[i + static_cast<ptrdiff_t>(j) * lda];
      s += aij * x[j];
    }
    // A beta of 0 skips reading y, as in native_product.
    y[i] = (beta == 0.0f) ? s : s + y[i] * beta;
  }
}


// ---------------------------------------------------------------------------
// Calls into the provider: dimensions travel as 64-bit integers and are
// narrowed only for a 32-bit provider (the wrappers' own int arguments always
// fit).

template <class F>
decltype(auto) with_provider(F&& f) {
  // Passes the 64-bit or 32-bit function table, chosen by p.ilp64, to the generic f, so one lambda
  // body serves both integer widths.
  const BlasProvider& p = blas_provider();
  return p.ilp64 ? f(p.fns64) : f(p.fns32);
}

// Whether a vector length goes to the provider in one call.
bool provider_takes_length(uint64_t n) {
  // Lengths up to INT_MAX fit any provider; larger ones fit only a 64-bit-integer provider. For
  // example, n = 3,000,000,000 goes to the provider only when ilp64 is set.
  if (n <= static_cast<uint64_t>(INT_MAX)) return true;
  return n <= static_cast<uint64_t>(INT64_MAX) && blas_provider().ilp64;
}

// The integer type of whichever function table with_provider passed in.
#define QV_INT_OF(fns) typename std::decay_t<decltype(fns)>::Int

void p_sgemm(int order, int ta, int tb, int64_t m, int64_t n, int64_t k, const float* a, int64_t lda,
             const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  with_provider([&](const auto& f) {
    using I = QV_INT_OF(f);
    // alpha is always 1; callers scale only through beta.
    f.sgemm(order, ta, tb, I(m), I(n), I(k), 1.0f, a, I(lda), b, I(ldb), beta, c, I(ldc));
  });
}

void p_syrk(int trans, int64_t n, int64_t k, const float* a, int64_t lda, float beta, float* c,
            int64_t ldc) {
  with_provider([&](const auto& f) {
    using I = QV_INT_OF(f);
    f.ssyrk(kBlasColMajor, kBlasUpper, trans, I(n), I(k), 1.0f, a, I(lda), beta, c, I(ldc));
  });
}

void p_syrk(int trans, int64_t n, int64_t k, const double* a, int64_t lda, double beta, double* c,
            int64_t ldc) {
  with_provider([&](const auto& f) {
    using I = QV_INT_OF(f);
    f.dsyrk(kBlasColMajor, kBlasUpper, trans, I(n), I(k), 1.0, a, I(lda), beta, c, I(ldc));
  });
}

// Fortran drivers return INFO.
int p_dpotrf(char uplo, int n, double* a, int lda) {
  // Fortran-style call: every argument by address, a trailing hidden length of 1 for the uplo
  // character, and INFO returned as an int.
  return with_provider([&](const auto& f) {
    using I = QV_INT_OF(f);
    const I nn = n, ll = lda;
    I info = 0;
    f.dpotrf(&uplo, &nn, a, &ll, &info, 1);
    return static_cast<int>(info);
  });
}

int p_dpotrs(char uplo, int n, int nrhs, const double* a, int lda, double* b, int ldb) {
  return with_provider([&](const auto& f) {
    using I = QV_INT_OF(f);
    const I nn = n, rr = nrhs, la = lda, lb = ldb;
    I info = 0;
    f.dpotrs(&uplo, &nn, &rr, a, &la, b, &lb, &info, 1);
    return static_cast<int>(info);
  });
}

int p_dpotri(char uplo, int n, double* a, int lda) {
  return with_provider([&](const auto& f) {
    using I = QV_INT_OF(f);
    const I nn = n, ll = lda;
    I info = 0;
    f.dpotri(&uplo, &nn, a, &ll, &info, 1);
    return static_cast<int>(info);
  });
}

// LU factors then the solve; -1 when the pivots cannot be allocated. INFO of
// the factorisation, else of the solve.
int p_lu_solve(int n, double* a, int lda, double* b, int nrhs, int ldb) {
  // Factors with dgetrf, then solves with dgetrs using the same pivots. A nonzero INFO from the
  // factorisation, or nrhs <= 0, returns before the solve. The pivot array uses the provider's
  // integer type.
  return with_provider([&](const auto& f) {
    using I = QV_INT_OF(f);
    std::vector<I> ipiv(static_cast<size_t>(n));
    const I nn = n, la = lda, rr = nrhs, lb = ldb;
    I info = 0;
    f.dgetrf(&nn, &nn, a, &la, ipiv.data(), &info);
    if (info != 0 || nrhs <= 0) return static_cast<int>(info);
    const char trans = 'N';
    f.dgetrs(&trans, &nn, &rr, a, &la, ipiv.data(), b, &lb, &info, 1);
    return static_cast<int>(info);
  });
}

// Integer arrays handed to a 64-bit provider: widened copies written back.
template <class I>
struct IntArray {
  int* user;
  size_t len;
  std::vector<I> wide;
  // A null pointer gives len 0, so nothing is copied or written back. With a 32-bit provider the
  // caller's array is passed through untouched. Otherwise a widened copy is made here and narrowed
  // back into the caller's array in the destructor, which runs when the IntArray leaves scope
  // after the provider call.
  IntArray(int* p, size_t n) : user(p), len(p ? n : 0) {
    if constexpr (!std::is_same_v<I, int>) {
      wide.resize(len);
      for (size_t i = 0; i < len; ++i) wide[i] = user[i];
    }
  }
  I* data() {
    if constexpr (std::is_same_v<I, int>) return user;
    else return len ? wide.data() : nullptr;
  }
  ~IntArray() {
    if constexpr (!std::is_same_v<I, int>)
      for (size_t i = 0; i < len; ++i) user[i] = static_cast<int>(wide[i]);
  }
};

// Treats x and y as the single columns of n x 1 and m x 1 matrices.
void accelerate_sgemv(int trans, int m, int n, const float* a, int lda, std::span<const float> x,
                      float beta, std::span<float> y) {
  // One column-major product with a single right-hand column.
  PoolBlasCap cap;
  // Leading dimensions come from the span sizes clamped to [1, INT_MAX], so even an empty span
  // gives a legal value of 1.
  const int ldx = std::max<int>(1, static_cast<int>(std::min<size_t>(x.size(), INT_MAX)));
  const int ldy = std::max<int>(1, static_cast<int>(std::min<size_t>(y.size(), INT_MAX)));
  p_sgemm(kBlasColMajor, trans, kBlasNoTrans, m, 1, n, a, lda, x.data(), ldx, beta, y.data(), ldy);
}

}  // namespace

// ---------------------------------------------------------------------------
// Column-major wrappers.

void blas_sgemm(int ta, int tb, int m, int n, int k, const float* a, int lda, const float* b,
                int ldb, float beta, float* c, int ldc) {
  // Native runs the checked loops. The provider path calls sgemm with alpha 1 inside a pool cap
  // that lasts for the call.
  if (sgemm_backend() == SgemmBackend::Native)
    return native_gemm<float>("blas_sgemm", ta, tb, m, n, k, a, lda, b, ldb, beta, c, ldc);
  PoolBlasCap cap;
  p_sgemm(kBlasColMajor, ta, tb, m, n, k, a, lda, b, ldb, beta, c, ldc);
}

void blas_sgemm_nt(int m, int n, int k, const float* a, int lda, const float* b, int ldb,
                   float beta, float* c, int ldc) {
  if (sgemm_backend() == SgemmBackend::Native)
    return native_gemm<float>("blas_sgemm_nt", kBlasNoTrans, kBlasTrans, m, n, k, a, lda, b, ldb,
                              beta, c, ldc);
  PoolBlasCap cap;
  p_sgemm(kBlasColMajor, kBlasNoTrans, kBlasTrans, m, n, k, a, lda, b, ldb, beta, c, ldc);
}

void blas_dgemm(int ta, int tb, int m, int n, int k, const double* a, int lda, const double* b,
                int ldb, double* c, int ldc) {
  // beta is fixed at 0, so C is overwritten on both paths.
  if (sgemm_backend() == SgemmBackend::Native)
    return native_gemm<double>("blas_dgemm", ta, tb, m, n, k, a, lda, b, ldb, 0.0, c, ldc);
  PoolBlasCap cap;
  with_provider([&](const auto& f) {
    using I = typename std::decay_t<decltype(f)>::Int;
    f.dgemm(kBlasColMajor, ta, tb, I(m), I(n), I(k), 1.0, a, I(lda), b, I(ldb), 0.0, c, I(ldc));
  });
}

double blas_ddot(uint64_t n, const double* a, const double* b) {
  // The loop is used under Native, or when no provider entry point takes n; for n = 0 it returns 0
  // without touching either array.
  if (sgemm_backend() == SgemmBackend::Native || !provider_takes_length(n)) {
    double s = 0;
    for (uint64_t i = 0; i < n; ++i) {
      const double t = a[i] * b[i];
      s += t;
    }
    return s;
  }
  // Zero length returns before a provider is loaded or a cap is taken.
  if (n == 0) return 0;
  PoolBlasCap cap;
  return with_provider([&](const auto& f) {
    using I = typename std::decay_t<decltype(f)>::Int;
    return f.ddot(I(n), a, 1, b, 1);
  });
}

void blas_daxpy(uint64_t n, double alpha, const double* x, double* y) {
  if (sgemm_backend() == SgemmBackend::Native || !provider_takes_length(n)) {
    // std::fma computes alpha*x + y with a single rounding.
    for (uint64_t i = 0; i < n; ++i) y[i] = std::fma(alpha, x[i], y[i]);
    return;
  }
  if (n == 0) return;
  PoolBlasCap cap;
  with_provider([&](const auto& f) {
    using I = typename std::decay_t<decltype(f)>::Int;
    f.daxpy(I(n), alpha, x, 1, y, 1);
  });
}

void blas_ssyrk(int n, int k, const float* a, int lda, float beta, float* c, int ldc) {
  if (sgemm_backend() == SgemmBackend::Native)
    return native_syrk<float>("blas_ssyrk", false, n, k, a, lda, beta, c, ldc);
  PoolBlasCap cap;
  p_syrk(kBlasNoTrans, n, k, a, lda, beta, c, ldc);
}

void blas_ssyrk_trans(int n, int k, const float* a, int lda, float* c, int ldc) {
  // The transposed form always uses beta 0, so C's upper triangle is overwritten.
  if (sgemm_backend() == SgemmBackend::Native)
    return native_syrk<float>("blas_ssyrk_trans", true, n, k, a, lda, 0.0f, c, ldc);
  PoolBlasCap cap;
  p_syrk(kBlasTrans, n, k, a, lda, 0.0f, c, ldc);
}

void blas_dsyrk(int n, int k, const double* a, int lda, double beta, double* c, int ldc) {
  if (sgemm_backend() == SgemmBackend::Native)
    return native_syrk<double>("blas_dsyrk", false, n, k, a, lda, beta, c, ldc);
  PoolBlasCap cap;
  p_syrk(kBlasNoTrans, n, k, a, lda, beta, c, ldc);
}

void blas_sgemv(int trans, int m, int n, const float* a, int lda, std::span<const float> x,
                std::span<float> y) {
  // beta 0: y is overwritten.
  blas_sgemv_beta(trans, m, n, a, lda, x, 0.0f, y);
}

void blas_sgemv_beta(int trans, int m, int n, const float* a, int lda, std::span<const float> x,
                     float beta, std::span<float> y) {
  if (sgemm_backend() == SgemmBackend::Native)
    return native_sgemv("blas_sgemv", trans, m, n, a, lda, x, beta, y);
  accelerate_sgemv(trans, m, n, a, lda, x, beta, y);
}

void blas_dgemv(int trans, int m, int n, const double* a, int lda, std::span<const double> x,
                std::span<double> y) {
  // Unlike the float wrappers, the checks here run for both back ends before dispatch.
  const bool tr = is_trans("blas_dgemv", trans);
  check_dims("blas_dgemv", m, n, 0);
  check_vector("blas_dgemv", "y", y.size(), m);
  if (m == 0) return;
  check_vector("blas_dgemv", "x", x.size(), n);
  if (n > 0) check_operand("blas_dgemv", "A", tr ? n : m, tr ? m : n, lda);
  if (sgemm_backend() == SgemmBackend::Native) {
    auto opa = [=](int i, int j) {
      return tr ? a[j + static_cast<ptrdiff_t>(i) * lda] : a[i + static_cast<ptrdiff_t>(j) * lda];
    };
    auto opx = [&](int j, int) { return x[static_cast<size_t>(j)]; };
    // The vector becomes a k x 1 operand because opx ignores its column index. There is only one
    // output column, so ldc only needs to be positive.
    return native_product<double>(m, 1, n, opa, opx, 0.0, y.data(), std::max(1, m), false);
  }
  // The stored operand is m x n for NoTrans and n x m for Trans.
  const int rows = tr ? n : m, cols = tr ? m : n;
  // With n = 0 the product is empty, so the first m entries of y are zeroed without calling the
  // provider.
  if (n == 0) {
    std::fill(y.begin(), y.begin() + m, 0.0);
    return;
  }
  PoolBlasCap cap;
  with_provider([&](const auto& f) {
    using I = typename std::decay_t<decltype(f)>::Int;
    f.dgemv(kBlasColMajor, trans, I(rows), I(cols), 1.0, a, I(lda), x.data(), 1, 0.0, y.data(), 1);
  });
}

// ---------------------------------------------------------------------------
// Dense factorisations.

bool lapack_cholesky_lower(double* a, int n, int lda) {
  // An empty matrix counts as factored. The cap covers only the provider call.
  if (n <= 0) return true;
  const char uplo = 'L';
  int info = 0;
  {
    PoolBlasCap cap;
    info = p_dpotrf(uplo, n, a, lda);
  }
  if (info != 0) return false;
  // After dpotrf succeeds, every diagonal entry must be strictly positive; a NaN also fails
  // because the comparison is false.
  for (int j = 0; j < n; ++j)
    if (!(a[j + static_cast<ptrdiff_t>(j) * lda] > 0.0)) return false;
  return true;
}

void lapack_cholesky_solve(const double* l, int n, int lda, double* b, int nrhs, int ldb) {
  if (n <= 0 || nrhs <= 0) return;
  const char uplo = 'L';
  int info = 0;
  PoolBlasCap cap;
  info = p_dpotrs(uplo, n, nrhs, l, lda, b, ldb);
  // A negative INFO names an invalid argument and throws; positive INFO is not examined.
  if (info < 0) throw std::logic_error(fmt::format("dpotrs_: argument {} invalid", -info));
}

bool lapack_cholesky_inverse(double* a, int n, int lda) {
  if (n <= 0) return true;
  const char uplo = 'L';
  int info = 0;
  {
    PoolBlasCap cap;
    info = p_dpotri(uplo, n, a, lda);
  }
  // dpotri leaves the inverse in the lower triangle; the loop copies each a(i, j) with i > j to
  // a(j, i), making the whole matrix symmetric.
  if (info != 0) return false;
  for (int j = 0; j < n; ++j)
    for (int i = j + 1; i < n; ++i)
      a[j + static_cast<ptrdiff_t>(i) * lda] = a[i + static_cast<ptrdiff_t>(j) * lda];
  return true;
}

bool lapack_lu_solve(double* a, int n, int lda, double* b, int nrhs, int ldb) {
  if (n <= 0) return true;
  PoolBlasCap cap;
  // true only when both steps report INFO 0.
  return p_lu_solve(n, a, lda, b, nrhs, ldb) == 0;
}

// ---------------------------------------------------------------------------
// Row-major products.

namespace {
// The provider's integer limit for a row-major operand dimension.
int64_t to_blas_int(int64_t v, const char* what) {
  // Rejects negative values and values beyond the provider's integer type.
  const int64_t limit = blas_provider().ilp64 ? INT64_MAX : INT_MAX;
  if (v < 0 || v > limit) throw std::logic_error(fmt::format("sgemm_row_chunks: {} {} out of range", what, v));
  return v;
}

void require_rowmajor_backend() {
  // Row-major calls go only to the provider; the native loops are column-major only.
  if (sgemm_backend() == SgemmBackend::Native)
    throw std::logic_error("Native SGEMM fallback expects column-major order");
}
}  // namespace

void sgemm_row_chunk(RowChunkForm form, int64_t m, int64_t k, int64_t n, const float* a,
                     const float* b, float* c, int64_t row0, int64_t rows) {
  require_rowmajor_backend();
  // The chunk must lie within [0, m).
  if (row0 < 0 || rows < 0 || row0 + rows > m)
    throw std::logic_error(fmt::format("sgemm_row_chunks: rows [{}, {}) outside {}", row0, row0 + rows, m));
  const int64_t r = to_blas_int(rows, "rows"), kk = to_blas_int(k, "k"), nn = to_blas_int(n, "n");
  const int64_t mm = to_blas_int(m, "m");
  // Zero rows or zero columns leave C untouched.
  if (r == 0 || nn == 0) return;
  PoolBlasCap cap;
  // AB form: rows [row0, row0+rows) of row-major A (m x k) times B (k x n) overwrite the same rows
  // of C; for example, row0 = 10 starts at a + 10*k and c + 10*n. The other form reads A as a
  // stored k x m matrix, transposed, starting at column row0 with leading dimension m, and adds
  // the product into C (beta 1) instead of overwriting it.
  if (form == RowChunkForm::AB) {
    p_sgemm(kBlasRowMajor, kBlasNoTrans, kBlasNoTrans, r, nn, kk, a + row0 * k,
            std::max<int64_t>(1, kk), b, std::max<int64_t>(1, nn), 0.0f, c + row0 * n, std::max<int64_t>(1, nn));
  } else {
    p_sgemm(kBlasRowMajor, kBlasTrans, kBlasNoTrans, r, nn, kk, a + row0, std::max<int64_t>(1, mm), b,
            std::max<int64_t>(1, nn), 1.0f, c + row0 * n, std::max<int64_t>(1, nn));
  }
}

void sgemm_row_chunks(RowChunkForm form, int64_t m, int64_t k, int64_t n, const float* a,
                      const float* b, float* c, int64_t chunk_rows, Pool& pool) {
  require_rowmajor_backend();
  if (chunk_rows < 1) throw std::logic_error("sgemm_row_chunks: chunk_rows must be >= 1");
  if (m <= 0) return;
  // Ceiling division; for example, m = 10 with chunk_rows = 4 gives 3 chunks covering rows 0–3,
  // 4–7 and 8–9.
  const int64_t chunks = (m + chunk_rows - 1) / chunk_rows;
  // Each chunk writes only its own rows of C, so chunks can run concurrently on the pool.
  pool.run([&] {
    pool_for(tbb::blocked_range<int64_t>(0, chunks, 1), [&](const tbb::blocked_range<int64_t>& rg) {
      for (int64_t ci = rg.begin(); ci < rg.end(); ++ci) {
        const int64_t row0 = ci * chunk_rows;
        sgemm_row_chunk(form, m, k, n, a, b, c, row0, std::min(chunk_rows, m - row0));
      }
    });
  });
}

void sgemm_rowmajor(RowChunkForm form, int64_t m, int64_t k, int64_t n, const float* a,
                    const float* b, float* c) {
  // The whole matrix as a single chunk on the calling thread.
  sgemm_row_chunk(form, m, k, n, a, b, c, 0, m);
}

bool rowmajor_f32_kernel_prefers_parallel() {
  // Recognised environment values force serial or parallel; anything else falls through to the
  // back-end default, which prefers parallel only under Native.
  auto v = env_lowercase_value("QV_ROWMAJOR_F32_KERNEL");
  if (v) {
    if (*v == "blas" || *v == "gemm" || *v == "serial") return false;
    if (*v == "workpool" || *v == "custom" || *v == "parallel") return true;
  }
  return sgemm_backend() == SgemmBackend::Native;
}

bool rowmajor_f32_kernel_is_parallel(uint64_t m, uint64_t k, uint64_t n, size_t pool_threads) {
  // Requires at least two pool threads and n <= 64. The products saturate at UINT64_MAX instead of
  // wrapping. Work of m*k*n <= 1048575 stays serial; for example, m = 4096, k = 256, n = 1 gives
  // 1048576 and goes on to the preference check.
  if (pool_threads == 0 || n > 64 || pool_threads < 2) return false;
  uint64_t mk, mkn;
  if (__builtin_mul_overflow(m, k, &mk)) mk = UINT64_MAX;
  if (__builtin_mul_overflow(mk, n, &mkn)) mkn = UINT64_MAX;
  if (mkn <= 1048575) return false;
  return rowmajor_f32_kernel_prefers_parallel();
}

// ---------------------------------------------------------------------------
// LAPACK dispatch.

LapackBackendChoice lapack_backend_choice() {
  // The eigh-specific variable wins; if it is unset or not valid UTF-8, the general one is read.
  // The value is trimmed and lowercased, and unknown values mean Auto.
  auto raw = env_get("QV_NATIVE_EIGH_LAPACK_BACKEND");
  if (!raw || !is_valid_utf8(*raw)) raw = env_get("QV_NATIVE_LAPACK_BACKEND");
  if (!raw || !is_valid_utf8(*raw)) return LapackBackendChoice::Auto;
  const std::string v = ascii_lower(trim_ws(*raw));
  if (v == "accelerate" || v == "veclib") return LapackBackendChoice::Accelerate;
  if (v == "openblas") return LapackBackendChoice::OpenBlas;
  return LapackBackendChoice::Auto;
}

namespace {
enum class Provider : uint8_t { Linked, Dyn, Unavailable };

// Auto picks the linked provider when no OpenBLAS image is loaded and package_openmp_loaded
// reports true; otherwise it uses the run-time OpenBLAS if there is one. An explicit OpenBLAS
// request without a runtime gives Unavailable.
Provider eigh_provider() {
  switch (lapack_backend_choice()) {
    case LapackBackendChoice::Accelerate:
      return Provider::Linked;
    case LapackBackendChoice::Auto:
      if (loaded_openblas_images().empty() && package_openmp_loaded()) return Provider::Linked;
      return openblas_runtime() ? Provider::Dyn : Provider::Linked;
    case LapackBackendChoice::OpenBlas:
      return openblas_runtime() ? Provider::Dyn : Provider::Unavailable;
  }
  return Provider::Linked;
}

void set_dyn_threads(const OpenBlasRuntime& rt) {
  if (!rt.set_num_threads && !rt.set_num_threads_ref) return;
  const int cap = cap_in_force();
  // Inside a task context the count is 1. Otherwise it is the smallest cap in force, or
  // openblas_thread_count clamped to INT_MAX when there is no cap. The by-value setter is used
  // when present, else the by-reference one.
  const int n = blas_single_threaded_here()
                    ? 1
                    : cap > 0 ? cap : static_cast<int>(std::min<uint64_t>(openblas_thread_count(), INT_MAX));
  if (rt.set_num_threads) rt.set_num_threads(n);
  else rt.set_num_threads_ref(&n);
}

constexpr const char* kOpenBlasMissing = "OpenBLAS runtime requested but not available";
}  // namespace

namespace {
// Runs `dyn(runtime)` on the run-time OpenBLAS or `linked()` on the provider's
// LAPACK, as the provider rule decides for this call.
template <class Dyn, class Linked>
std::optional<std::string> dispatch(Dyn&& dyn, Linked&& linked) {
  // Returns an error message only for Unavailable. The run-time path sizes OpenBLAS itself and
  // skips PoolBlasCap; the linked path runs under the pool cap.
  switch (eigh_provider()) {
    case Provider::Unavailable:
      return std::string(kOpenBlasMissing);
    case Provider::Dyn: {
      const auto& rt = *openblas_runtime();
      set_dyn_threads(rt);
      dyn(rt);
      return std::nullopt;
    }
    case Provider::Linked:
      break;
  }
  PoolBlasCap cap;
  linked();
  return std::nullopt;
}
}  // namespace

std::optional<std::string> dispatch_dsyevd(char jobz, char uplo, int n, double* a, int lda,
                                           double* w, double* work, int lwork, int* iwork,
                                           int liwork, int* info) {
  return dispatch(
      [&](const OpenBlasRuntime& rt) {
        // Direct call with the caller's int arguments, plus hidden lengths of 1 for the character
        // arguments.
        rt.dsyevd(&jobz, &uplo, &n, a, &lda, w, work, &lwork, iwork, &liwork, info, 1, 1);
      },
      [&] {
        with_provider([&](const auto& f) {
          using I = typename std::decay_t<decltype(f)>::Int;
          const I nn = n, la = lda, lw = lwork, liw = liwork;
          // Widened for a 64-bit provider and always at least one element long, so a workspace
          // query with liwork = -1 still gets one slot whose result is written back.
          IntArray<I> iw(iwork, static_cast<size_t>(std::max(liwork, 1)));
          I inf = 0;
          f.dsyevd(&jobz, &uplo, &nn, a, &la, w, work, &lw, iw.data(), &liw, &inf, 1, 1);
          *info = static_cast<int>(inf);
        });
      });
}

std::optional<std::string> dispatch_dsyevr(char jobz, char range, char uplo, int n, double* a,
                                           int lda, double vl, double vu, int il, int iu,
                                           double abstol, int* m, double* w, double* z, int ldz,
                                           int* isuppz, double* work, int lwork, int* iwork,
                                           int liwork, int* info) {
  return dispatch(
      [&](const OpenBlasRuntime& rt) {
        rt.dsyevr(&jobz, &range, &uplo, &n, a, &lda, &vl, &vu, &il, &iu, &abstol, m, w, z, &ldz,
                  isuppz, work, &lwork, iwork, &liwork, info, 1, 1, 1);
      },
      [&] {
        with_provider([&](const auto& f) {
          using I = typename std::decay_t<decltype(f)>::Int;
          const I nn = n, la = lda, ii = il, iu2 = iu, lz = ldz, lw = lwork, liw = liwork;
          IntArray<I> iw(iwork, static_cast<size_t>(std::max(liwork, 1)));
          // Sized at 2*max(n, 1) entries for the same widening and write-back.
          IntArray<I> sup(isuppz, 2 * static_cast<size_t>(std::max(n, 1)));
          I mm = 0, inf = 0;
          f.dsyevr(&jobz, &range, &uplo, &nn, a, &la, &vl, &vu, &ii, &iu2, &abstol, &mm, w, z, &lz,
                   sup.data(), work, &lw, iw.data(), &liw, &inf, 1, 1, 1);
          *m = static_cast<int>(mm);
          *info = static_cast<int>(inf);
        });
      });
}

std::string eigh_backend_name() {
  // Reports the run-time OpenBLAS only when the current rule would choose it; otherwise the sgemm
  // back end's name.
  return eigh_provider() == Provider::Dyn ? "openblas_dyn" : sgemm_backend_name();
}

// ---------------------------------------------------------------------------
// Threads.

BlasThreadCap::BlasThreadCap(uint64_t threads, bool may_start) {
  // A request for 0 threads makes an inert cap: cap_ stays 0, nothing is inserted, and the
  // destructor does nothing.
  if (threads == 0) return;
  cap_ = static_cast<int>(std::min<uint64_t>(threads, INT_MAX));
  provider_ = threads_provider();
  CapState& st = cap_state();
  std::lock_guard<std::mutex> lk(st.m);
  // The first cap of a run records the provider's current count as the one to restore.
  if (st.caps.empty() && provider_) {
    st.saved = provider_->get_threads();
    note_provider_count(st.saved);
  }
  st.caps.insert(cap_);
  // The provider runs at the smallest cap. It may go above the seen count only when this cap asked
  // for may_start and is itself the smallest. For example, caps {4, 8} give 4, and adding 2 gives
  // 2.
  if (provider_) apply_count(*provider_, within_seen(*st.caps.begin(), may_start && *st.caps.begin() == cap_));
}

BlasThreadCap::~BlasThreadCap() {
  if (cap_ == 0) return;
  CapState& st = cap_state();
  std::lock_guard<std::mutex> lk(st.m);
  // A cap taken before a fork is not in a child's set.
  if (auto it = st.caps.find(cap_); it != st.caps.end()) st.caps.erase(it);
  else return;
  // When the last cap leaves, the saved count is applied unclamped; otherwise the smallest
  // remaining cap is applied, clamped to the seen count.
  if (provider_) apply_count(*provider_, st.caps.empty() ? st.saved : within_seen(*st.caps.begin()));
}

uint64_t openblas_thread_count() {
  for (const char* name : {"QV_MLM_BLAS_THREADS", "OPENBLAS_NUM_THREADS", "QV_THREADS",
                           "VECLIB_MAXIMUM_THREADS"}) {
    // The first listed variable with a positive value wins; if none has one, the usable CPU count
    // is used.
    if (auto x = env_u64(name); x && *x > 0) return *x;
  }
  return usable_cpu_count();
}

namespace {
// Signed decimal (optional sign, digits only, no overflow).
bool parse_i64_signed(std::string_view s, int64_t& out) {
  // Accepts one optional sign and one or more digits. A negative magnitude may reach INT64_MAX +
  // 1, so "-9223372036854775808" parses; unsigned 0 - mag then converts to INT64_MIN.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t mag = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    const uint64_t d = static_cast<uint64_t>(ch - '0');
    if (mag > (UINT64_MAX - d) / 10) return false;
    mag = mag * 10 + d;
  }
  if (neg) {
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    out = static_cast<int64_t>(0 - mag);
  } else {
    if (mag > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(mag);
  }
  return true;
}
}  // namespace

int64_t blas_get_num_threads() {
  // Returns -1 when the count cannot be known: under Native, or with no provider hooks, no
  // BLASGetThreading result of 1, and no positive VECLIB_MAXIMUM_THREADS.
  if (sgemm_backend() != SgemmBackend::Accelerate) return -1;
  if (const BlasProvider* p = threads_provider()) return p->get_threads();
  using GetThreading = int (*)();
  // Symbol looked up across the loaded images; only a return of 1 is used.
  if (auto fn = reinterpret_cast<GetThreading>(dlsym(RTLD_DEFAULT, "BLASGetThreading")))
    if (fn() == 1) return 1;
  auto v = env_get("VECLIB_MAXIMUM_THREADS");
  int64_t x;
  if (!v || !is_valid_utf8(*v) || !parse_i64_signed(trim_ws(*v), x) || x <= 0) return -1;
  return x;
}

bool blas_set_num_threads(uint64_t threads) {
  // 0 is treated as 1. Every listed variable is set before the back-end check, so the environment
  // changes even under Native, where the function then returns false.
  const std::string text = std::to_string(threads == 0 ? 1 : threads);
  for (const char* name : {"OMP_NUM_THREADS", "OMP_MAX_THREADS", "OPENBLAS_NUM_THREADS",
                           "OPENBLAS_MAX_THREADS", "MKL_NUM_THREADS", "MKL_MAX_THREADS",
                           "BLIS_NUM_THREADS", "NUMEXPR_NUM_THREADS", "VECLIB_MAXIMUM_THREADS",
                           "QV_MLM_BLAS_THREADS"})
    env_set(name, text);
  if (sgemm_backend() != SgemmBackend::Accelerate) return false;
  if (const BlasProvider* p = threads_provider()) {
    // Clamped to INT_MAX and to the seen count unless the system runs the extra threads. While
    // caps are held, the count is stored as saved instead of applied, so the caps keep limiting
    // and the new count takes effect when the last one ends.
    const int n = within_seen(static_cast<int>(std::min<uint64_t>(threads == 0 ? 1 : threads, INT_MAX)), true);
    CapState& st = cap_state();
    std::lock_guard<std::mutex> lk(st.m);
    if (st.caps.empty()) apply_count(*p, n);
    else st.saved = n;  // put in force when the caps end
  }
  using SetThreading = int (*)(int);
  auto fn = reinterpret_cast<SetThreading>(dlsym(RTLD_DEFAULT, "BLASSetThreading"));
  if (!fn) return true;
  // Passes 1 for threads <= 1 and 0 otherwise; success is a zero return. Without the symbol the
  // function returns true.
  return fn(threads <= 1 ? 1 : 0) == 0;
}

}  // namespace qv
