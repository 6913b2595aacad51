/*
 * Returns the eigenvectors of the qdim largest eigenvalues of a symmetric matrix, narrowed to
 * float, timing the decomposition.
 */
#include "stats/farmcpu_pca.h"

#include <chrono>

#include "math/eigh.h"

namespace qv {

Result<TopEigvecs> grm_top_eigvecs_f32(std::span<const double> matrix, size_t n, size_t qdim) {
  const auto t0 = std::chrono::steady_clock::now();
  auto eig = symmetric_eigh_default_driver(matrix, n);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!eig) return eig.take_error();
  if (!eig->eigenvectors || eig->eigenvectors->size() < n * n || qdim > n)
    return err(ErrKind::Runtime, "grm_top_eigvecs_f32: eigen-solver returned no eigenvectors");
  const std::vector<double>& v = *eig->eigenvectors;
  TopEigvecs out;
  out.q.assign(n * qdim, 0.0f);
  // Eigenvalues come back ascending, so the wanted vectors are the last qdim columns: n = 5, qdim
  // = 2 gives first = 3 and copies columns 3 and 4.
  const size_t first = n - qdim;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < qdim; ++j) out.q[i * qdim + j] = static_cast<float>(v[i * n + first + j]);
  out.backend = eig->backend;
  out.seconds = seconds;
  return out;
}

}  // namespace qv
