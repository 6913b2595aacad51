// Principal-component covariates of FarmCPU: the leading eigenvectors of a
// relationship matrix.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "stats/common.h"

namespace qv {

struct TopEigvecs {
  std::vector<float> q;  // n x qdim row-major: column j <-> eigenvalue n - qdim + j (ascending order)
  std::string backend;   // label of the eigen-solver
  double seconds = 0;    // time of the decomposition
};

// Eigenvectors of the qdim largest eigenvalues of the symmetric n x n
// row-major `matrix` (lower triangle read), narrowed to float32, the last
// column the leading one. Requires 1 <= qdim < n. Signs are the solver's.
Result<TopEigvecs> grm_top_eigvecs_f32(std::span<const double> matrix, size_t n, size_t qdim);

}  // namespace qv
