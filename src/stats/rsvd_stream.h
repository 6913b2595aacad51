// Streamed randomized SVD of a genotype input: a seeded Gaussian range
// finder, shifted power iterations with an early stop on the relative change
// of the eigenvalue estimates, and a last thin SVD. The genotype matrix is
// only seen through the passes of rsvd_passes.h.
#pragma once

#include <cstdint>
#include <vector>

#include "stats/common.h"
#include "stats/rsvd_passes.h"

namespace qv {

struct StreamRsvdResult {
  std::vector<float> eigvals;  // k_eff, descending
  std::vector<float> eigvecs;  // rows x k_eff, row-major
  size_t rows = 0;             // m (SNP space) or n (sample space)
  size_t k_eff = 0;
};

// The argument checks of both forms, in order, before any file is opened:
// "k must be > 0"; "maf must be within [0, 0.5]" and "missing_rate must be
// within [0, 1]" (NaN fails; these two are ValueError); "tol must be positive
// and finite".
Status check_stream_rsvd_args(const RsvdStreamConfig& cfg, uint64_t k, float tol);

// SNP space: eigenvalues of A^T A and the left singular vectors (m x k').
Result<StreamRsvdResult> stream_rsvd(const RsvdStreamConfig& cfg, uint64_t k, uint64_t seed, uint64_t power,
                                     float tol);
// Sample space: eigenvalues of A^T A / varsum and the sample eigenvectors (n x k').
Result<StreamRsvdResult> stream_rsvd_sample(const RsvdStreamConfig& cfg, uint64_t k, uint64_t seed,
                                            uint64_t power, float tol);

// Exponent form with six decimals and a bare exponent: 1.234568e3, 2.500000e-1.
std::string format_exp6(double v);

}  // namespace qv
