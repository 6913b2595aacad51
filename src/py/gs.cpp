// Python entry points of genomic prediction: rrBLUP by preconditioned
// conjugate gradients and GBLUP with REML. Checks and set-up with the
// interpreter lock held, then the kernel (rrblup_pcg_run, gblup_reml_run)
// without it.
#include <cmath>
#include <limits>

#include "math/bedmath.h"
#include "py/functions.h"
#include "py/gs_common.h"
#include "stats/gblup.h"
#include "stats/grm.h"
#include "stats/gs_native.h"

namespace qv::py {

RrblupTuple rrblup_pcg_bed(std::string prefix, Arr<int64_t, 1> train_sample_indices, Arr<double, 1> y_train,
                           std::optional<Arr<int64_t, 1>> test_sample_indices,
                           std::optional<Arr<int64_t, 1>> train_pred_local_indices,
                           std::optional<Arr<bool, 1>> site_keep, double lambda_value, double tol,
                           uint64_t max_iter, uint64_t block_rows, double std_eps, uint64_t threads,
                           Callback progress_callback, uint64_t progress_every, bool compute_trainvar,
                           std::optional<Arr<uint8_t, 2>> packed, uint64_t packed_n_samples,
                           std::optional<Arr<float, 1>> maf, std::optional<Arr<bool, 1>> row_flip,
                           uint64_t blas_threads) {
  (void)blas_threads;  // accepted for compatibility; no effect
  // All numeric arguments are checked before any file or array is read.
  if (max_iter == 0) return err("max_iter must be > 0");
  if (!(std::isfinite(tol) && tol > 0.0)) return err("tol must be finite and > 0");
  if (!(std::isfinite(std_eps) && std_eps > 0.0)) return err("std_eps must be finite and > 0");
  // A lambda_value of 0 passes here and is raised to 1e-8 below.
  if (!(std::isfinite(lambda_value) && lambda_value >= 0.0)) return err("lambda_value must be finite and >= 0");

  // Bundles the optional pre-packed arrays, so that resolving rows and samples can use them
  // alongside prefix.
  GsPayloadInput payload(packed, packed_n_samples, maf, row_flip);
  auto input = resolve_gs_rows_and_samples(prefix, payload, "rrblup_pcg_bed", site_keep, SiteKeepMode{true, false},
                                           train_sample_indices, y_train, test_sample_indices,
                                           train_pred_local_indices);
  if (!input) return input.take_error();
  const GsGenotypeInput& geno = input->geno;
  KeptRows& kept = input->kept;
  GsSampleSet& samples = input->samples;
  // The Result holds a Pool whose address is handed to the kernel, so pool must outlive the run.
  auto pool = Pool::for_threads(threads);
  if (!pool) return pool.take_error();

  RrblupPcgInput in;
  in.code_table = packed_byte_lut().codes();
  in.train_is_all = samples.train_is_all;
  in.test_is_all = samples.test_is_all;
  // progress_every is at least 1, so 0 acts as 1.
  in.progress_every = std::max<uint64_t>(progress_every, 1);
  in.stage_timing = env_flag_enabled("QV_GS_PCG_STAGE_TIMING");
  // Defaults to 100 when the variable is unset.
  in.log_every = grm_env_count("QV_GS_PCG_STAGE_LOG_EVERY").value_or(100);
  // Per-row mean and inverse SD come from the kept MAFs, with std_eps passed along; n_scaled
  // counts the rows that were scaled.
  SnpScaling scaling = compute_snp_scaling(kept.maf, std_eps);
  const uint64_t n_scaled = scaling.n_scaled;
  const uint64_t n_train = samples.train_indices.size();
  // The solve runs on y centred and brought to unit size, so that the
  // single-precision right-hand side neither overflows nor underflows: the
  // run's mean, phenotypes, predictions and effects are in units of
  // 2^y_exp (2^0 for phenotypes at unit size), mapped back below.
  GsUnitPhenotype unit = gs_unit_phenotype(samples.y_train);
  // A phenotype without spread beyond the rounding of its values leaves the
  // ridge nothing to fit but that rounding: refused, as by every family.
  if (unit.constant && n_train >= 2) return exact_fit_error("y_train", kExactFitIntercept, "rrBLUP");
  const int y_exp = unit.y_exp;
  in.y_mean = unit.mean_unit;
  in.y_centered.resize(n_train);
  for (size_t i = 0; i < n_train; ++i) in.y_centered[i] = static_cast<float>(unit.y_unit[i]);
  if (y_exp != 0)
    for (double& v : samples.y_train) v = std::ldexp(v, -y_exp);
  // Floors: lambda at least 1e-8 and tol at least 1e-12.
  in.lambda = static_cast<float>(std::max(lambda_value, 1e-8));
  in.tol = std::max(tol, 1e-12);
  // Clamped to [1, max(n_kept, 1)]: block_rows = 0 gives 1, and block_rows = 4096 with 500 kept
  // rows gives 500.
  in.block_rows = std::min(std::max<uint64_t>(block_rows, 1), std::max<uint64_t>(kept.n_kept, 1));
  in.row_mean = std::move(scaling.row_mean);
  in.row_inv_sd = std::move(scaling.row_inv_sd);
  in.n_scaled = n_scaled;
  // The sample and row vectors are moved into the input, and samples and kept are not read again.
  in.train_indices = std::move(samples.train_indices);
  in.y_train = std::move(samples.y_train);
  in.test_indices = std::move(samples.test_indices);
  in.train_pred_local = std::move(samples.train_pred_local);
  in.packed = geno.packed;
  in.row_flip = std::move(kept.row_flip);
  in.row_index = std::move(kept.row_index);
  in.n_kept = kept.n_kept;
  in.n_train = n_train;
  in.bytes_per_snp = geno.bytes_per_snp;
  in.n_samples = geno.n_samples;
  // threads = 0 runs the call on the process-wide pool.
  in.pool = &*pool;
  in.max_iter = max_iter;
  in.compute_trainvar = compute_trainvar;

  PyProgress progress(progress_callback, ProgressRoute::MessageInterrupt);
  // The input is moved into the kernel, which runs without the interpreter lock.
  auto run = nogil([&] { return rrblup_pcg_run(std::move(in), progress); });
  if (!run) return run.take_error();
  RrblupPcgOutput& o = *run;
  // Maps the mean, predictions and effects back from units of 2^y_exp; a failure there is
  // returned.
  QV_TRY(rrblup_units_back(o, y_exp));
  const size_t k = o.train_pred.size(), n_test = o.test_pred.size();
  // Predictions come back as column matrices, k by 1 for training and n_test by 1 for test.
  return std::tuple{OwnedArray<double>::mat(std::move(o.train_pred), k, 1),
                    OwnedArray<double>::mat(std::move(o.test_pred), n_test, 1),
                    o.train_var_ratio,
                    o.converged,
                    o.iterations,
                    o.rel_residual,
                    n_scaled,
                    o.lambda_ratio,
                    o.mean_diag,
                    OwnedArray<float>::vec(std::move(o.beta))};
}

GblupTuple gblup_reml_packed_bed(std::string prefix, Arr<int64_t, 1> train_sample_indices, Arr<double, 1> y_train,
                                 std::optional<Arr<int64_t, 1>> test_sample_indices,
                                 std::optional<Arr<int64_t, 1>> train_pred_local_indices,
                                 std::optional<Arr<bool, 1>> site_keep, double g_eps, double low, double high,
                                 uint64_t max_iter, double tol, uint64_t block_rows, uint64_t threads,
                                 bool return_variance_components, bool estimate_only, bool return_effect) {
  if (!(std::isfinite(g_eps) && g_eps >= 0.0)) return err("g_eps must be finite and >= 0");
  if (!(std::isfinite(low) && std::isfinite(high) && low < high)) return err("low/high must be finite and low < high");
  if (max_iter == 0) return err("max_iter must be > 0");
  if (!(std::isfinite(tol) && tol > 0.0)) return err("tol must be finite and > 0");

  // No pre-packed arrays are passed, so only the genotypes found from prefix are used.
  GsPayloadInput payload(std::nullopt, 0, std::nullopt, std::nullopt);
  auto input = resolve_gs_rows_and_samples(prefix, payload, "gblup_reml_packed_bed", site_keep, SiteKeepMode{true, true},
                                           train_sample_indices, y_train, test_sample_indices,
                                           train_pred_local_indices);
  if (!input) return input.take_error();
  const GsGenotypeInput& geno = input->geno;
  KeptRows& kept = input->kept;
  GsSampleSet& samples = input->samples;

  GblupInput in;
  // If the kept rows were repacked, kept.packed holds them; otherwise rows point into geno.packed.
  // Either buffer lives in input through the run.
  in.rows = PackedRows{kept.packed ? kept.packed->get() : geno.packed, kept.n_kept, geno.bytes_per_snp,
                       geno.n_samples};
  in.row_flip = kept.row_flip_ptr();
  // A raw pointer into kept.maf, which is not moved, so it stays valid through the lock-free run.
  in.row_maf = kept.maf.data();
  in.train_indices = std::move(samples.train_indices);
  in.y_train = std::move(samples.y_train);
  in.test_indices = std::move(samples.test_indices);
  in.train_pred_local = std::move(samples.train_pred_local);
  in.g_eps = g_eps;
  in.low = low;
  in.high = high;
  in.tol = tol;
  in.max_iter = max_iter;
  in.block_rows = block_rows;
  in.threads = threads;
  in.force_grm_eig = env_flag_enabled("QV_GBLUP_PACKED_FORCE_GRM_EIG");
  // Defaults to 1024 when the variable is unset.
  in.sample_chunk = env_u64("QV_GBLUP_FAST_SAMPLE_CHUNK").value_or(1024);
  in.estimate_only = estimate_only;
  in.return_effect = return_effect;
  in.return_variance_components = return_variance_components;

  // No callback is given, so only an interruption can stop the run.
  PyProgress interrupt(Callback{}, ProgressRoute::MessageInterrupt);
  auto run = nogil([&] { return gblup_reml_run(std::move(in), interrupt); });
  if (!run) return run.take_error();
  GblupOutput& o = *run;
  // The variance components come back as NaN when they were not requested.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const size_t k = o.train_pred.size(), n_test = o.test_pred.size();
  return std::tuple{OwnedArray<double>::mat(std::move(o.train_pred), k, 1),
                    OwnedArray<double>::mat(std::move(o.test_pred), n_test, 1),
                    o.h2,
                    o.lambda,
                    o.ml_loglik,
                    o.reml_loglik,
                    std::move(o.eigen_label),
                    o.eigen_seconds,
                    o.m_kept,
                    return_variance_components ? o.sigma_g2 : nan,
                    return_variance_components ? o.sigma_e2 : nan,
                    OwnedArray<double>::vec(std::move(o.effects))};
}

}  // namespace qv::py
