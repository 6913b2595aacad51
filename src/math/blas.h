// BLAS and LAPACK entry points of the module. Every dense product and every
// LAPACK driver call goes through this header:
//
//  - column-major wrappers (alpha fixed at 1) that call the provider's CBLAS
//    ("accelerate" back end: the OpenBLAS NumPy has loaded, see
//    math/blas_provider.h) or, when QV_NATIVE_BLAS_BACKEND=native, plain
//    bounds-checked loops;
//  - row-major single-precision products cut into row chunks on a pool;
//  - the symmetric eigen drivers dsyevd_/dsyevr_, dispatched to the provider's
//    LAPACK or to an OpenBLAS opened at run time (Fortran hidden string
//    lengths and the provider's integer width are handled here, never by
//    callers);
//  - the BLAS thread-count queries and settings.
//
// Thread caps: a wrapper called from inside a pool task (the body of a
// parallel loop or any other task of a pool) makes the provider run
// single-threaded for that call, so pool threads and BLAS threads never
// multiply. Calls outside tasks (including code run directly by pool.run on
// the calling thread) use the provider's own threads, bounded by a
// BlasThreadCap in force (the entries with a `threads` argument hold one).
//
// Dimensions and leading dimensions are signed 32-bit, as in CBLAS (a 64-bit
// provider gets them widened; the vector lengths of the level-1 routines and
// the row-major products pass 64-bit sizes to it whole). A
// violated precondition of the native loops (negative dimension, leading
// dimension below the stored rows, vector shorter than needed) throws
// std::logic_error: an internal failure, never an out-of-bounds access.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qv {

class Pool;
struct BlasProvider;

// CBLAS codes.
inline constexpr int kBlasRowMajor = 101;
inline constexpr int kBlasColMajor = 102;
inline constexpr int kBlasNoTrans = 111;
inline constexpr int kBlasTrans = 112;
inline constexpr int kBlasUpper = 121;

// Process-wide SGEMM back end, fixed on first use from QV_NATIVE_BLAS_BACKEND
// (trimmed, lower-cased "native" selects Native; anything else Accelerate).
enum class SgemmBackend : uint8_t { Accelerate, Native };
SgemmBackend sgemm_backend();
const char* sgemm_backend_name(SgemmBackend b);  // "accelerate" | "native"
inline const char* sgemm_backend_name() { return sgemm_backend_name(sgemm_backend()); }
// Test hook: force a back end (nullopt: back to the process's choice).
void sgemm_backend_override_for_tests(std::optional<SgemmBackend> b);

// ---------------------------------------------------------------------------
// Column-major wrappers. Element (r, c) of an operand with leading dimension
// ld is at r + c*ld. beta = 0 overwrites the output without reading it.

// C (m x n) = op(A) (m x k) * op(B) (k x n) + beta C.
void blas_sgemm(int trans_a, int trans_b, int m, int n, int k, const float* a, int lda,
                const float* b, int ldb, float beta, float* c, int ldc);
// C (m x n) = A (m x k) * B^T (B is n x k) + beta C.
void blas_sgemm_nt(int m, int n, int k, const float* a, int lda, const float* b, int ldb,
                   float beta, float* c, int ldc);
// C = op(A) op(B) in double precision (beta 0).
void blas_dgemm(int trans_a, int trans_b, int m, int n, int k, const double* a, int lda,
                const double* b, int ldb, double* c, int ldc);
// Upper triangle of C (n x n) = A A^T + beta C, A is n x k. The strict lower
// triangle of C is left as it was.
void blas_ssyrk(int n, int k, const float* a, int lda, float beta, float* c, int ldc);
void blas_dsyrk(int n, int k, const double* a, int lda, double beta, double* c, int ldc);
// Upper triangle of C (n x n) = A^T A, A is k x n (beta 0): the products of
// the rows of a row-major n x k matrix stored with leading dimension lda.
void blas_ssyrk_trans(int n, int k, const float* a, int lda, float* c, int ldc);
// y = op(A) x; op(A) is m x n (A stored m x n for kBlasNoTrans, n x m for
// kBlasTrans). Needs x.size() >= n and y.size() >= m.
void blas_sgemv(int trans, int m, int n, const float* a, int lda, std::span<const float> x,
                std::span<float> y);
// y = op(A) x + beta y.
void blas_sgemv_beta(int trans, int m, int n, const float* a, int lda, std::span<const float> x,
                     float beta, std::span<float> y);

// Level-1 double-precision routines over contiguous vectors of length n (ok
// for n == 0). One CBLAS call below 2^31 elements; on the Native back end, or
// from 2^31 elements on (CBLAS lengths are 32-bit), plain loops in index
// order: the dot product adds a_i * b_i with separate multiply and add, the
// update is y_i = fma(alpha, x_i, y_i).
double blas_ddot(uint64_t n, const double* a, const double* b);
// y += alpha * x.
void blas_daxpy(uint64_t n, double alpha, const double* x, double* y);

// y = op(A) x in double precision; the same shapes as blas_sgemv.
void blas_dgemv(int trans, int m, int n, const double* a, int lda, std::span<const double> x,
                std::span<double> y);

// ---------------------------------------------------------------------------
// Dense factorisations of column-major double matrices (the provider's LAPACK,
// whatever the SGEMM back end). n >= 0, lda >= max(1, n).

// Lower Cholesky factor of the symmetric matrix in place (lower triangle read
// and written, upper left as it was). False when a pivot is not > 0: zero,
// negative or NaN (the provider's own test lets a NaN pivot through, so the
// finished diagonal is checked too). ok for n == 0.
bool lapack_cholesky_lower(double* a, int n, int lda);
// B (n x nrhs) = A^-1 B from the factor of lapack_cholesky_lower.
void lapack_cholesky_solve(const double* l, int n, int lda, double* b, int nrhs, int ldb);
// A^-1 from the factor of lapack_cholesky_lower, written whole (both
// triangles). False only when a factor diagonal is exactly 0.
bool lapack_cholesky_inverse(double* a, int n, int lda);
// B (n x nrhs) = A^-1 B by LU with partial pivoting; A is overwritten by its
// factors. False (B then unspecified) only when a diagonal element of U is
// exactly 0.
bool lapack_lu_solve(double* a, int n, int lda, double* b, int nrhs, int ldb);

// ---------------------------------------------------------------------------
// Row-major single-precision products (genomic prediction). On the Native back
// end they throw std::logic_error ("Native SGEMM fallback expects column-major
// order"): there is no built-in row-major loop.

enum class RowChunkForm : uint8_t {
  AB,         // C[rows] = A[rows] B; A is M x K (lda K), B K x N, C M x N; beta 0
  AtBAccum,   // C[rows] += A[:, rows]^T B; A is K x M (lda M), B K x N, C M x N
};

// One chunk of output rows [row0, row0 + rows) of the product.
void sgemm_row_chunk(RowChunkForm form, int64_t m, int64_t k, int64_t n, const float* a,
                     const float* b, float* c, int64_t row0, int64_t rows);
// All M output rows, chunks of `chunk_rows` (>= 1; the last may be shorter)
// run in parallel on `pool`, one CBLAS call each (single-threaded BLAS).
void sgemm_row_chunks(RowChunkForm form, int64_t m, int64_t k, int64_t n, const float* a,
                      const float* b, float* c, int64_t chunk_rows, Pool& pool);
// The same product as one row-major call over all rows.
void sgemm_rowmajor(RowChunkForm form, int64_t m, int64_t k, int64_t n, const float* a,
                    const float* b, float* c);

// Whether an m x k by k x n row-major product takes the parallel row-chunk
// path. `pool_threads` is the size of the caller's private pool, 0 when none
// (threads = 0). False without a pool, for n > 64, a pool below 2 threads, or
// m*k*n <= 1048575; otherwise QV_ROWMAJOR_F32_KERNEL decides (read per call).
bool rowmajor_f32_kernel_is_parallel(uint64_t m, uint64_t k, uint64_t n, size_t pool_threads);
// QV_ROWMAJOR_F32_KERNEL alone, for callers that apply their own gates:
// "blas"/"gemm"/"serial" false, "workpool"/"custom"/"parallel" true, anything
// else true exactly on the Native back end.
bool rowmajor_f32_kernel_prefers_parallel();

// ---------------------------------------------------------------------------
// LAPACK symmetric eigen drivers (signed 32-bit integers, column-major).

enum class LapackBackendChoice : uint8_t { Auto = 0, Accelerate = 1, OpenBlas = 2 };
// From QV_NATIVE_EIGH_LAPACK_BACKEND, else QV_NATIVE_LAPACK_BACKEND (read per call).
LapackBackendChoice lapack_backend_choice();

// Run the driver of the provider chosen for this call. Returns nullopt when the
// driver ran (its INFO is in *info), or an error text when no driver ran
// (OpenBLAS requested explicitly and not loadable).
std::optional<std::string> dispatch_dsyevd(char jobz, char uplo, int n, double* a, int lda,
                                           double* w, double* work, int lwork, int* iwork,
                                           int liwork, int* info);
std::optional<std::string> dispatch_dsyevr(char jobz, char range, char uplo, int n, double* a,
                                           int lda, double vl, double vu, int il, int iu,
                                           double abstol, int* m, double* w, double* z, int ldz,
                                           int* isuppz, double* work, int lwork, int* iwork,
                                           int liwork, int* info);
// "openblas_dyn" when the provider rule ends in the run-time OpenBLAS, else the
// SGEMM back-end name.
std::string eigh_backend_name();

// ---------------------------------------------------------------------------
// BLAS threads.

// True inside a pool task, where the wrappers and drivers run single-threaded.
bool blas_single_threaded_here();

// Caps the threads of the BLAS that runs (the provider, and the run-time
// OpenBLAS of the eigen drivers) at `threads` for the life of the object and
// puts the previous count back at its end; 0 caps nothing. The Native back
// end and a provider without a thread-count call leave the provider alone. The count is
// process-wide: while caps of several threads overlap, every BLAS call of the
// process runs with the smallest of them. Calls inside pool tasks stay
// single-threaded whatever the cap. A cap never raises the provider above
// the most threads it has had (it would start more, and not notice one the
// system refuses), except with `may_start` (a call that sets the count) when
// the system is shown to run the new ones.
class BlasThreadCap {
 public:
  explicit BlasThreadCap(uint64_t threads, bool may_start = false);
  ~BlasThreadCap();
  BlasThreadCap(const BlasThreadCap&) = delete;
  BlasThreadCap& operator=(const BlasThreadCap&) = delete;

 private:
  int cap_ = 0;  // 0: none
  const BlasProvider* provider_ = nullptr;  // the provider whose count it set
};

// Threads given to the run-time OpenBLAS: QV_MLM_BLAS_THREADS,
// OPENBLAS_NUM_THREADS, QV_THREADS, VECLIB_MAXIMUM_THREADS (first positive
// unsigned), else the logical CPUs, else 1.
uint64_t openblas_thread_count();
// The provider's thread count; without a thread-count call in the provider,
// VECLIB_MAXIMUM_THREADS. -1 when unknown (Native back end, or neither).
int64_t blas_get_num_threads();
// Writes the ten thread-count variables and sets the provider's count (1 for
// 0; under a BlasThreadCap, the count put back when the caps end; above the
// most threads the provider has had only when the system is shown to run the
// new ones); false on the Native back end.
bool blas_set_num_threads(uint64_t threads);

}  // namespace qv
