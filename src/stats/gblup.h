// GBLUP with a REML estimate of the variance ratio lambda = var_e / var_g,
// searched over h = log10(lambda) by brent_minimize (math/brent.h). Two fits
// of the same model y = 1 mu + g + e, Var(g) = var_g * G, G the training-
// centred relationship matrix:
//   - on the eigenbasis of the n x n relationship matrix of the training
//     samples (gblup_reml_grm_eigen), each likelihood evaluation O(n);
//   - in marker space (fast_gblup_reml_packed), on the m x m cross-product of
//     the centred training genotypes, when fewer markers than training
//     samples are kept; each evaluation O(rank).
// gblup_reml_run drives a whole call: the relationship matrix, the fit, the
// effects and the predictions. Errors are messages; nothing here touches a
// Python object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stats/common.h"
#include "stats/packed.h"

namespace qv {

// ---------------------------------------------------------------------------
// Eigenbasis fit.

struct GblupEigenRequest {
  std::vector<double> y_train;  // n
  std::vector<double> grm;      // n x n row-major, symmetric, ridge already on the diagonal
  uint64_t n_train = 0;
  double low = -6.0, high = 6.0, tol = 1e-4;
  uint64_t max_iter = 50;
};

struct GblupEigenFit {
  std::vector<double> alpha;  // V^-1 (y - intercept), V = G + lambda I; training order
  std::string eigen_label;
  double intercept = 0, lambda = 0, h2 = 0, ml_loglik = 0, reml_loglik = 0, eigen_seconds = 0;
  double sigma_g2 = 0, sigma_e2 = 0;
};

// Errors: "GBLUP REML requires at least 2 training samples.", the
// decomposition's message, "GBLUP REML optimization failed to produce a valid
// optimum.". Runs on the calling thread (LAPACK may use its own threads).
Result<GblupEigenFit> gblup_reml_grm_eigen(GblupEigenRequest req);

// ---------------------------------------------------------------------------
// Marker-space fit.

struct MarkerSpaceRequest {
  std::vector<uint64_t> train_indices;       // n, each below 4 * bytes_per_snp
  std::vector<double> y_train;               // n
  std::vector<uint64_t> test_indices;
  std::vector<uint64_t> train_pred_indices;
  const uint8_t* packed = nullptr;  // m_kept rows of bytes_per_snp bytes
  const bool* row_flip = nullptr;   // m_kept
  const float* row_maf = nullptr;   // m_kept
  uint64_t m_kept = 0;
  uint64_t n_train = 0;
  uint64_t sample_chunk = 1024;  // >= 1
  uint64_t bytes_per_snp = 0;
  double g_eps = 1e-8, low = -6.0, high = 6.0, tol = 1e-4;
  uint64_t max_iter = 50;
  PoolHandle pool;  // none: the process-wide pool
  bool estimate_only = false;
  bool return_effect = false;
};

struct MarkerSpaceFit {
  std::vector<double> train_pred, test_pred;
  std::string eigen_label;  // "marker_fast:" + decomposition label
  double h2 = 0, lambda = 0, ml_loglik = 0, reml_loglik = 0, eigen_seconds = 0;
  double sigma_g2 = 0, sigma_e2 = 0;
  double intercept = 0;          // NaN when neither predictions nor effects are wanted
  std::vector<double> effects;   // m; empty then
};

// Errors: "GBLUP marker-space FaST requires n>1 and m>0.", the interruption
// text (one signal check per 16 * sample_chunk training samples), the
// decomposition's message, "marker-space FaST eigendecomposition returned
// empty spectrum.", "Numerically singular marker matrix in packed
// marker-space FaST.", "GBLUP marker-space REML optimization failed.".
Result<MarkerSpaceFit> fast_gblup_reml_packed(MarkerSpaceRequest req, ProgressSink& interrupt);

// ---------------------------------------------------------------------------
// A whole call on the kept rows.

struct GblupInput {
  PackedRows rows;                  // the kept rows only, in ascending row order
  const bool* row_flip = nullptr;   // rows.rows
  const float* row_maf = nullptr;   // rows.rows, in [0, 0.5]
  std::vector<uint64_t> train_indices;  // n_train >= 1
  std::vector<double> y_train;
  std::vector<uint64_t> test_indices;
  std::optional<std::vector<uint64_t>> train_pred_local;  // positions into train_indices
  double g_eps = 1e-8, low = -6.0, high = 6.0, tol = 1e-4;
  uint64_t max_iter = 50;
  uint64_t block_rows = 4096;
  uint64_t threads = 0;
  bool force_grm_eig = false;   // QV_GBLUP_PACKED_FORCE_GRM_EIG
  uint64_t sample_chunk = 1024; // QV_GBLUP_FAST_SAMPLE_CHUNK, 0 read as 1
  bool estimate_only = false;
  bool return_effect = false;
  bool return_variance_components = false;  // the components must then hold in y's units
};

struct GblupOutput {
  std::vector<double> train_pred, test_pred;
  double h2 = 0, lambda = 0, ml_loglik = 0, reml_loglik = 0;
  std::string eigen_label;
  double eigen_seconds = 0;
  uint64_t m_kept = 0;
  double sigma_g2 = 0, sigma_e2 = 0;
  std::vector<double> effects;  // empty unless return_effect
};

// The marker-space path when the switch is off and n_train > m_kept, else
// the eigenbasis path (relationship matrix of the training samples, the fit,
// the effects and the predictions by two packed passes). Both variance
// components are always filled; the caller blanks what was not asked for.
// Both fits run on y centred and brought to unit size (gs_unit_phenotype),
// any finite scale; the results are mapped back. ValueErrors: exact_fit_error
// for n_train >= 2 and a constant y ("y_train is fitted exactly by the
// intercept (it is constant, ...): it leaves no variance for GBLUP"), and
// "y_train: at its scale (about 1e{}) the {} lie outside the double range;
// rescale y_train" when a returned
// prediction, effect or (with return_variance_components) component cannot
// be held in y's units.
Result<GblupOutput> gblup_reml_run(GblupInput in, ProgressSink& interrupt);

}  // namespace qv
