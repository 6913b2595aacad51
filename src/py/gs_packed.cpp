// Python entry points of the packed M'M product and of FarmCPU's
// principal-component covariates: checks with the interpreter lock held,
// the block loop or the eigen-decomposition without it. Errors take the
// family's route: a text holding "Interrupted by user (Ctrl+C)." is
// KeyboardInterrupt, any other RuntimeError.
#include <fmt/format.h>

#include "io/plink_common.h"
#include "math/blas.h"
#include "py/functions.h"
#include "py/grm.h"
#include "py/packed_common.h"
#include "stats/farmcpu_pca.h"
#include "stats/packed_mtm.h"

namespace qv::py {

Result<OwnedArray<double>> packed_mtm_f64(Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip,
                                          Arr<float, 1> row_maf, std::optional<Arr<int64_t, 1>> sample_indices,
                                          uint64_t block_rows, uint64_t threads, Callback progress_callback,
                                          uint64_t progress_every) {
  if (n_samples == 0) return err("n_samples must be > 0");
  const uint64_t m = packed.shape(0);
  if (m == 0) return err("packed must contain at least one SNP row");
  QV_TRY(validate_packed_shape(n_samples, packed.shape(1)));
  FlatInput<bool> flip(row_flip);
  FlatInput<float> maf(row_maf);
  QV_TRY(validate_packed_row_arrays(m, flip.size(), maf.size()));

  auto sel = packed_sample_indices(sample_indices, n_samples);
  if (!sel) return sel.take_error();
  std::vector<uint64_t> samples;
  if (sel->has_value()) {
    samples = std::move(**sel);
  } else {
    samples.resize(n_samples);
    for (uint64_t i = 0; i < n_samples; ++i) samples[i] = i;
  }
  PackedInput in(packed, n_samples);
  auto pool = Pool::for_threads(threads);
  if (!pool) return pool.take_error();

  PackedMtmJob job;
  job.record = in.rows;
  job.row_flip = flip.ptr;
  job.row_maf = maf.ptr;
  job.samples = samples;
  job.full_sample = is_identity_selection(samples, n_samples);
  job.row_step = packed_mtm_block_rows(block_rows, m, samples.size(), job.full_sample ? 0 : n_samples, threads);
  job.scratch = packed_mtm_scratch_enabled();
  job.stage_timing = env_flag_enabled("QV_MLM_PACKED_MTM_STAGE_TIMING");
  job.progress_every = progress_every == 0 ? job.row_step : progress_every;
  job.threads_shown = threads > 0 ? threads : global_pool_size();

  // With a callback, a Ctrl+C or a callback exception at a progress point is
  // "{type}: {text}"; the checks between blocks give the interruption text.
  PyProgress points(progress_callback, progress_callback.given() ? ProgressRoute::MessageText
                                                                 : ProgressRoute::MessageInterrupt);
  PyProgress interrupt(Callback{}, ProgressRoute::MessageInterrupt);
  auto acc = nogil([&] { return packed_mtm_run(job, *pool, points, interrupt); });
  if (!acc) return acc.take_error();
  const size_t n = samples.size();
  return OwnedArray<double>::mat(std::move(acc.value()), n, n);
}

Result<std::tuple<OwnedArray<float>, OwnedArray<float>, std::string, double>> farmcpu_q_packed_grm_pca_f32(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf, uint64_t qdim,
    std::optional<Arr<int64_t, 1>> sample_indices, uint64_t method, uint64_t block_cols, uint64_t threads,
    Callback progress_callback, uint64_t progress_every) {
  auto grm = compute_grm_packed_f32(packed, n_samples, row_flip, row_maf, sample_indices, method, block_cols,
                                    threads, progress_callback, progress_every);
  if (!grm) return grm.take_error();
  const auto& shape = grm->shape;
  const size_t r = shape.size() == 2 ? shape[0] : 0, c = shape.size() == 2 ? shape[1] : 0;
  if (shape.size() != 2 || r != c)
    return err(fmt::format("farmcpu_q_packed_grm_pca_f32 internal GRM is not square: ({}, {})", r, c));
  if (qdim > 0 && qdim >= r) return err(fmt::format("qdim out of range: got {}, valid=[0..{}]", qdim, r - 1));
  // Widened with the lock held, as the relationship matrix is handed back.
  std::vector<double> g64(grm->data.begin(), grm->data.end());
  if (qdim == 0)
    return std::make_tuple(std::move(grm.value()), OwnedArray<float>::mat({}, r, 0), std::string("none"), 0.0);
  BlasThreadCap cap(threads);
  auto top = nogil([&] { return grm_top_eigvecs_f32(g64, r, qdim); });
  if (!top) return top.take_error();
  return std::make_tuple(std::move(grm.value()), OwnedArray<float>::mat(std::move(top->q), r, qdim),
                         std::move(top->backend), top->seconds);
}

}  // namespace qv::py
