// Symmetric eigen-decomposition of dense row-major double matrices through the
// LAPACK drivers dsyevd_ / dsyevr_ (math/blas.h dispatch), with a fallback to
// the other driver and, when QV_EIGH_ALLOW_INHOUSE_FALLBACK is on, to Eigen's
// solver. Pure kernels: no Python, callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stats/common.h"

namespace qv {

struct EighResult {
  std::vector<double> eigenvalues;                 // ascending
  std::optional<std::vector<double>> eigenvectors;  // row-major n x n, column j <-> eigenvalue j
  std::string backend;  // "lapack_dsyevd_<name>", "lapack_dsyevr_<name>", "inhouse" or "empty"
};

// Full operation: first driver (dsyevr_ when dsyevr_first, else dsyevd_) on a
// copy, then the other driver, then the in-house solver when allowed. The
// drivers read the lower triangle of the row-major matrix. `matrix` is not
// modified. Allocation failure: ErrKind::Memory.
Result<EighResult> symmetric_eigh_f64_row_major(std::span<const double> matrix, size_t n,
                                                bool dsyevr_first, bool want_vectors);
// Driver from QV_EIGH_DRIVER (dsyevr_ first only with QV_EIGH_ALLOW_DSYEVR on);
// eigenvectors always computed.
Result<EighResult> symmetric_eigh_default_driver(std::span<const double> matrix, size_t n);
// One driver, no fallback, in the caller's memory (overwritten).
Result<EighResult> symmetric_eigh_f64_row_major_inplace(std::span<double> matrix, size_t n,
                                                        bool dsyevr_first, bool want_vectors);

// One driver on a column-major n x n buffer (destroyed). run_dsyevr requires
// a finite triangle (the one the driver reads) and fails otherwise.
Result<EighResult> run_dsyevd(std::span<double> buffer, size_t n, bool want_vectors);
Result<EighResult> run_dsyevr(std::span<double> buffer, size_t n, bool want_vectors);

// "evr", "syevr", "dsyevr" (trimmed, any case) -> true (dsyevr_ first).
bool parse_eigh_driver(std::string_view text);
// false for "N", "NOVEC", "EIGVALS", "NOVECTORS" (trimmed, any case).
bool parse_jobz(std::string_view text);
// out[j*n + i] = buffer[i*n + j].
std::vector<double> eigenvectors_to_row_major(std::span<const double> buffer, size_t n);

// The seeded benchmark matrix: n x n row-major, filled row by row over the
// lower triangle (j <= i) with (u >> 11) * 2^-53 - 0.5 for successive 64-bit
// draws u of ChaCha12 keyed from `seed`, mirrored to (j, i). MemoryError when
// n*n overflows or cannot be allocated.
Result<std::vector<double>> eigh_debug_matrix(size_t n, uint64_t seed);

// Test hook: when set, a driver's run step reports this INFO instead of
// running (workspace queries still run). Process-wide; tests only.
void eigh_force_run_info_for_tests(std::optional<int> dsyevd_info, std::optional<int> dsyevr_info);

}  // namespace qv
