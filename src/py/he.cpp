// Python entry point of Haseman-Elston regression: checks and set-up with
// the interpreter lock held, then he_regression_run without it.
#include <cmath>
#include <new>

#include "py/arrays.h"
#include "py/functions.h"
#include "py/gs_common.h"
#include "stats/he.h"

namespace qv::py {

// Checks the scalars, resolves genotypes from prefix or from the in-memory payload, and applies
// site_keep. It then picks the training samples with their y values and builds the covariate rows
// in training order. he_regression_run runs without the lock and its output becomes a 12-field
// tuple.
HeTuple he_pcg_bed(std::string prefix, Arr<int64_t, 1> train_sample_indices, Arr<double, 1> y_train,
                   std::optional<Arr<bool, 1>> site_keep, uint64_t trace_samples, uint64_t trace_probe_batch,
                   double tol, uint64_t max_iter, uint64_t block_rows, double std_eps, bool use_train_maf,
                   bool exact_trace_debug, uint64_t exact_trace_max_n, uint64_t threads, uint64_t seed,
                   std::optional<Arr<uint8_t, 2>> packed, uint64_t packed_n_samples,
                   std::optional<Arr<float, 1>> maf, std::optional<Arr<bool, 1>> row_flip,
                   std::optional<Arr<double, 2>> x_cov, uint64_t blas_threads) {
  (void)blas_threads;  // accepted for compatibility; no effect
  // Scalar checks first: no file is opened when one fails.
  if (trace_samples == 0) return err("trace_samples must be > 0");
  if (trace_probe_batch == 0) return err("trace_probe_batch must be > 0");
  if (max_iter == 0) return err("max_iter must be > 0");
  if (!(std::isfinite(tol) && tol > 0.0)) return err("tol must be finite and > 0");
  if (!(std::isfinite(std_eps) && std_eps > 0.0)) return err("std_eps must be finite and > 0");

  // The four payload arguments travel together. The resolve call gets them with the prefix and the
  // function's name.
  GsPayloadInput payload(packed, packed_n_samples, maf, row_flip);
  auto geno = resolve_gs_genotype_input_glue(prefix, payload, "he_pcg_bed");
  if (!geno) return geno.take_error();
  // The maf of the kept rows reaches the computation unclamped.
  auto kept = apply_site_keep_glue(*geno, site_keep, SiteKeepMode{false, false});
  if (!kept) return kept.take_error();
  FlatInput<double> y_in(y_train);
  auto samples = resolve_gs_samples(gs_index_arg(train_sample_indices), {y_in.ptr, y_in.size()}, std::nullopt,
                                    std::nullopt, geno->n_samples);
  if (!samples) return samples.take_error();
  const uint64_t n_train = samples->train_indices.size();

  HeRunInput in;
  // x_cov may have one row per sample or one row per training sample. For example, with
  // n_samples=1000, n_train=800 and 3 columns, a 1000x3 matrix has row train_indices[i] copied to
  // row i, an 800x3 matrix is copied whole, and 900 rows are refused. When n_samples equals
  // n_train, the gathering branch wins.
  if (x_cov) {
    RowMajorInput<double> xc(*x_cov);
    if (xc.cols == 0) return err("x_cov must have at least one column");
    uint64_t len;
    // The size check comes before rows is allocated, so an n_train x cols product past 64 bits
    // returns MemoryError instead of a wrapped length.
    if (__builtin_mul_overflow(n_train, static_cast<uint64_t>(xc.cols), &len))
      return err(ErrKind::Memory, fmt::format("x_cov: {} x {} values do not fit in memory", n_train, xc.cols));
    std::vector<double> rows(len);
    if (xc.rows == geno->n_samples) {
      // One row per sample: the training rows in training order.
      for (uint64_t i = 0; i < n_train; ++i) {
        const double* src = xc.view.data() + samples->train_indices[i] * xc.cols;
        std::copy(src, src + xc.cols, rows.data() + i * xc.cols);
      }
    } else if (xc.rows == n_train) {
      std::copy(xc.view.begin(), xc.view.end(), rows.begin());
    } else {
      return err(fmt::format("x_cov rows mismatch: got {}, expected either n_samples={} or n_train={}", xc.rows,
                             geno->n_samples, n_train));
    }
    in.x_cov = std::move(rows);
    in.p_cov = xc.cols;
  }
  // With threads == 0 no pool is made and in.pool stays null.
  std::optional<Pool> pool;
  if (threads > 0) {
    auto p = Pool::for_threads(threads);
    if (!p) return p.take_error();
    pool.emplace(std::move(*p));
  }

  in.packed = geno->packed;
  // packed_len covers every resolved row (n_rows x bytes_per_snp). row_index names the kept rows
  // within them.
  in.packed_len = geno->n_rows * geno->bytes_per_snp;
  in.bytes_per_snp = geno->bytes_per_snp;
  in.n_samples = geno->n_samples;
  const uint64_t n_kept = kept->n_kept;
  in.row_flip = std::move(kept->row_flip);
  in.row_maf = std::move(kept->maf);
  in.row_index = std::move(kept->row_index);
  in.sample_idx = std::move(samples->train_indices);
  in.y_train = std::move(samples->y_train);
  in.trace_samples = trace_samples;
  in.trace_probe_batch = trace_probe_batch;
  in.block_rows = block_rows;
  in.use_train_maf = use_train_maf;
  in.exact_trace_debug = exact_trace_debug;
  in.max_iter = max_iter;
  in.exact_trace_max_n = exact_trace_max_n;
  in.seed = seed;
  in.pool = pool ? &*pool : nullptr;
  in.std_eps = std_eps;
  in.tol = tol;

  // in is moved into the run, so it must not be read after this point. The lambda captures by
  // reference while the lock is released.
  auto run = nogil([&] { return he_regression_run(std::move(in)); });
  if (!run) return run.take_error();
  const HeRunOutput& o = *run;
  // m_used is capped at the number of kept rows before it is returned.
  return std::tuple{o.sigma_g2,       o.sigma_e2,  o.h2, o.converged, o.n_iter, o.rel_residual,
                    std::min(o.m_used, n_kept), o.trace_pkp2_raw, o.ypkpy, o.ypy, o.var_ratio, o.trace_pkp2};
}

}  // namespace qv::py
