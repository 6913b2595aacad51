// Python entry point of rrBLUP by preconditioned conjugate gradients: checks
// and set-up with the interpreter lock held, then rrblup_pcg_run without it.
#include <cmath>
#include <limits>

#include "math/bedmath.h"
#include "py/functions.h"
#include "py/gs_common.h"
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
  if (max_iter == 0) return err("max_iter must be > 0");
  if (!(std::isfinite(tol) && tol > 0.0)) return err("tol must be finite and > 0");
  if (!(std::isfinite(std_eps) && std_eps > 0.0)) return err("std_eps must be finite and > 0");
  if (!(std::isfinite(lambda_value) && lambda_value >= 0.0)) return err("lambda_value must be finite and >= 0");

  GsPayloadInput payload(packed, packed_n_samples, maf, row_flip);
  auto geno = resolve_gs_genotype_input_glue(prefix, payload, "rrblup_pcg_bed");
  if (!geno) return geno.take_error();
  auto kept = apply_site_keep_glue(*geno, site_keep, SiteKeepMode{true, false});
  if (!kept) return kept.take_error();
  FlatInput<double> y_in(y_train);
  auto samples = resolve_gs_samples(gs_index_arg(train_sample_indices), {y_in.ptr, y_in.size()},
                                    gs_index_arg(test_sample_indices), gs_index_arg(train_pred_local_indices),
                                    geno->n_samples);
  if (!samples) return samples.take_error();
  auto pool = Pool::for_threads(threads);
  if (!pool) return pool.take_error();

  RrblupPcgInput in;
  in.code_table = packed_byte_lut().codes();
  in.train_is_all = samples->train_is_all;
  in.test_is_all = samples->test_is_all;
  in.progress_every = std::max<uint64_t>(progress_every, 1);
  in.stage_timing = env_flag_enabled("QV_GS_PCG_STAGE_TIMING");
  in.log_every = grm_env_count("QV_GS_PCG_STAGE_LOG_EVERY").value_or(100);
  SnpScaling scaling = compute_snp_scaling(kept->maf, std_eps);
  const uint64_t n_scaled = scaling.n_scaled;
  const uint64_t n_train = samples->train_indices.size();
  double sum = -0.0;
  for (double v : samples->y_train) sum += v;
  in.y_mean = sum / static_cast<double>(n_train);
  in.y_centered.resize(n_train);
  for (size_t i = 0; i < n_train; ++i) in.y_centered[i] = static_cast<float>(samples->y_train[i] - in.y_mean);
  in.lambda = static_cast<float>(std::max(lambda_value, 1e-8));
  in.tol = std::max(tol, 1e-12);
  in.block_rows = std::min(std::max<uint64_t>(block_rows, 1), std::max<uint64_t>(kept->n_kept, 1));
  in.row_mean = std::move(scaling.row_mean);
  in.row_inv_sd = std::move(scaling.row_inv_sd);
  in.n_scaled = n_scaled;
  in.train_indices = std::move(samples->train_indices);
  in.y_train = std::move(samples->y_train);
  in.test_indices = std::move(samples->test_indices);
  in.train_pred_local = std::move(samples->train_pred_local);
  in.packed = geno->packed;
  in.row_flip = std::move(kept->row_flip);
  in.row_index = std::move(kept->row_index);
  in.n_kept = kept->n_kept;
  in.n_train = n_train;
  in.bytes_per_snp = geno->bytes_per_snp;
  in.n_samples = geno->n_samples;
  // threads = 0 runs the call on the process-wide pool.
  in.pool = &*pool;
  in.max_iter = max_iter;
  in.compute_trainvar = compute_trainvar;

  PyProgress progress(progress_callback, ProgressRoute::MessageInterrupt);
  auto run = nogil([&] { return rrblup_pcg_run(std::move(in), progress); });
  if (!run) return run.take_error();
  RrblupPcgOutput& o = *run;
  const size_t k = o.train_pred.size(), n_test = o.test_pred.size(), m = o.beta.size();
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

}  // namespace qv::py
