// Randomized SVD building blocks shared by the streamed and the packed forms:
// the seeded Gaussian test matrix, the thin SVD through a Gram matrix, the
// tile width of sample-space products, and the packed-subset computation that
// reads 2-bit genotype codes directly. Pure kernels: no Python.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "stats/common.h"

namespace qv {

// MemoryError "cannot allocate the {what} ({rows} x {cols} values)".
Error alloc_error(const char* what, size_t rows, size_t cols);
// A zeroed rows x cols buffer, or that MemoryError.
template <class T>
Result<std::vector<T>> rsvd_zeros(const char* what, size_t rows, size_t cols) {
  if (!can_allocate(rows, cols, sizeof(T))) return alloc_error(what, rows, cols);
  auto v = try_make_vector<T>(rows * cols);
  if (!v) return alloc_error(what, rows, cols);
  return std::move(*v);
}

// rows x cols standard normal draws (row-major) from ChaCha12 keyed by `seed`.
// MemoryError when rows x cols cannot be allocated.
Result<std::vector<float>> gaussian_test_matrix_f32(size_t rows, size_t cols, uint64_t seed);

struct ThinSvd {
  std::vector<float> u;  // rows x cols
  std::vector<float> s;  // cols, descending
  std::vector<float> v;  // cols x cols, column j <-> s[j]
};

// Thin SVD of a row-major float32 matrix through the float64 Gram matrix and
// its eigen-decomposition. With `interrupt`, a signal check runs before Gram
// rows 0, 1024, 2048, ... ; want_u = false leaves u empty. Columns of u whose
// singular value is at most 1e-5 of the largest (null directions of a
// rank-deficient input) are zero.
Result<ThinSvd> thin_svd(std::span<const float> values, size_t rows, size_t cols,
                         ProgressSink* interrupt = nullptr, bool want_u = true);

// The first k columns of Q V (rows x k) for a basis Q (rows x l) and the
// right singular vectors V (l x l), each sum in float64.
Result<std::vector<float>> basis_times_vectors(std::span<const float> q, std::span<const float> v, size_t rows,
                                               size_t l, size_t k);

// One product of a randomized SVD of a centred m x n matrix A: A X (m x kp)
// of an n x kp X, or A^T X (n x kp) of an m x kp X.
using RsvdProduct = std::function<Result<std::vector<float>>(std::span<const float>)>;

// Basis of the first sketch Y = A^T Omega (n x kp, taken and released): its
// left singular vectors, null directions as zero columns.
Result<std::vector<float>> rsvd_sketch_basis(std::vector<float> y, size_t n, size_t kp);

// Shifted power iterations on a sample-space basis q (n x kp, orthonormal
// columns or zero columns), at most `power` of them. Each forms
// Z = A^T A Q - alpha Q and takes the left singular vectors of Z as the new
// basis, so the basis stays orthonormal, null directions of a rank-deficient
// sketch (repeated or constant samples) stay zero columns, and S + alpha
// estimates the eigenvalues of A^T A. From the second iteration on, a largest
// relative change of the leading k_eff estimates below tol stops. alpha
// (from 0) moves halfway to the smallest singular value when below it; on an
// orthonormal basis that value is about the smallest Ritz value less alpha,
// so alpha settles near half the smallest Ritz value and the shifted bottom
// of the spectrum never outgrows the leading directions. With `interrupt`, a
// signal check starts every iteration.
Status rsvd_power_iterations(const RsvdProduct& a_times, const RsvdProduct& at_times, std::vector<float>& q,
                             size_t n, size_t kp, size_t k_eff, uint64_t power, float tol,
                             ProgressSink* interrupt = nullptr);

struct RsvdSamplePairs {
  std::vector<float> eigvals;  // k_eff, descending: S^2 / varsum
  std::vector<float> eigvecs;  // n x k_eff: the first k_eff columns of Q V
};
// Sample-space eigen-pairs from G = A Q (m x kp) and the basis Q (n x kp).
Result<RsvdSamplePairs> rsvd_sample_pairs(std::span<const float> g, size_t m, std::span<const float> q, size_t n,
                                          size_t kp, size_t k_eff, double varsum,
                                          ProgressSink* interrupt = nullptr);

// Sample tile width from QORVEL_ADMX_RSVD_TILE, read at every call: 0 gives 1,
// unset or unparsable gives 1024.
uint64_t rsvd_tile_size();

// The packed matrix of a subset: M rows of B bytes read at the positions of
// S. Without `rows`, product row j is data row j and data_len is M x B; with
// `rows` (M ascending indices below data_len / B), product row j is data row
// rows[j].
struct PackedSubsetView {
  const uint8_t* data = nullptr;
  size_t data_len = 0;
  size_t m = 0;
  size_t bytes_per_snp = 0;
  std::span<const size_t> sel;
  std::span<const uint64_t> rows;
};

// Per product row: the minor-allele frequency and whether the row reads 2 - g.
struct PackedRowStats {
  std::vector<float> row_maf;
  std::vector<uint8_t> row_flip;
  double varsum = 0.0;
};

Result<PackedRowStats> packed_subset_row_stats(const PackedSubsetView& v, ProgressSink& interrupt);
// Z = A X (M x l) for X of n_sel x l.
Result<std::vector<float>> packed_subset_a_omega(const PackedSubsetView& v, const PackedRowStats& st,
                                                 std::span<const float> x, size_t l, ProgressSink& interrupt);
// Y = A^T X (n_sel x l) for X of M x l, tiled over the positions of S.
Result<std::vector<float>> packed_subset_at_omega(const PackedSubsetView& v, const PackedRowStats& st,
                                                  std::span<const float> x, size_t l, uint64_t tile,
                                                  ProgressSink& interrupt);

struct PackedRsvdResult {
  std::vector<float> eigvals;  // k_eff
  std::vector<float> eigvecs;  // n_sel x k_eff
  size_t k_eff = 0;
  PackedRowStats stats;
};

// How rsvd_packed_subset_run decomposes: Auto takes the exact decomposition
// of A^T A for selections up to exact_path_max_samples and the sketch
// beyond; the other two force one (benchmarks).
enum class RsvdPackedPath : uint8_t { Auto, Exact, Sketch };

// The largest selection Auto decomposes exactly, for a sketch of width l and
// `power` iterations.
size_t exact_path_max_samples(size_t l, uint64_t power);

// The whole randomized SVD of the centred subset matrix, eigenvalues scaled by
// the variance sum. Runs its products on the process-wide pool, and its BLAS
// with at most as many threads as that pool has.
Result<PackedRsvdResult> rsvd_packed_subset_run(const PackedSubsetView& v, uint64_t k, uint64_t seed,
                                                uint64_t power, float tol, uint64_t tile,
                                                ProgressSink& interrupt,
                                                RsvdPackedPath path = RsvdPackedPath::Auto);

}  // namespace qv
