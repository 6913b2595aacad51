// Python entry points of the relationship-matrix builders.
#include "py/grm.h"

#include "py/functions.h"
#include <algorithm>
#include <cmath>

#include "io/atomic_file.h"
#include "io/bedmmap.h"
#include "io/plink_common.h"
#include "math/blas.h"
#include "py/packed_common.h"
#include "stats/grm.h"
#include "stats/grm_npy.h"
#include "stats/grm_stream.h"

namespace qv::py {

namespace {

// The packed record's arrays in the layout the kernels read: `packed` in
// row order and the per-row vectors contiguous (copied when they are not).
struct PackedRecordArgs {
  // Built first in the initializer list, so args.packed can point at its rows in the constructor
  // body.
  PackedInput packed_rows;
  // These own copies of non-contiguous per-row inputs. The spans in args point into them, so args
  // is valid only while this object lives.
  std::unique_ptr<bool[]> flip_copy;
  std::vector<float> maf_copy;
  GrmPackedArgs args;

  PackedRecordArgs(const Arr<uint8_t, 2>& packed, uint64_t n_samples, const Arr<bool, 1>& row_flip,
                   const Arr<float, 1>& row_maf, const std::optional<Arr<int64_t, 1>>& sample_indices,
                   uint64_t method, uint64_t block_cols, uint64_t threads, uint64_t progress_every)
      : packed_rows(packed, n_samples) {
    args.packed = packed_rows.rows.data;
    args.m = packed.shape(0);
    args.packed_cols = packed.shape(1);
    args.n_samples = n_samples;
    // Any method other than 1 or 2 becomes 0. Callers refuse such methods first whenever n_samples
    // > 0.
    args.method = (method == 1 || method == 2) ? static_cast<unsigned>(method) : 0;
    if (row_flip.c_contiguous()) {
      // A contiguous array is viewed in place with no copy.
      args.row_flip = std::span<const bool>(row_flip.data(), row_flip.size());
    } else {
      flip_copy.reset(new bool[row_flip.size()]);
      // Copies element by element through at(i), which follows the array's strides.
      for (size_t i = 0; i < row_flip.size(); ++i) flip_copy[i] = row_flip.at(i);
      args.row_flip = std::span<const bool>(flip_copy.get(), row_flip.size());
    }
    if (row_maf.c_contiguous()) {
      args.row_maf = row_maf.span();
    } else {
      // maf_copy owns the values, and args.row_maf views that vector.
      maf_copy = row_maf.to_vector();
      args.row_maf = maf_copy;
    }
    if (sample_indices) {
      // The span is taken from data() with the element count, and the flag travels with it so the
      // job knows the array's layout.
      args.sample_indices_contiguous = sample_indices->c_contiguous();
      args.sample_indices = std::span<const int64_t>(sample_indices->data(), sample_indices->size());
    }
    args.block_cols = static_cast<size_t>(block_cols);
    args.threads = static_cast<size_t>(threads);
    // block_cols and threads are narrowed to size_t for the kernel.
    args.progress_every = progress_every;
  }
};

// Checked before the record is converted, so the message shows the caller's
// value whatever its size (n_samples = 0 is reported first).
Error method_error(uint64_t method) {
  // Uses err's default kind, and echoes the caller's value, for example "unsupported method=3".
  return err(fmt::format("unsupported method={}; expected 1 (centered) or 2 (standardized)", method));
}

}  // namespace

Result<OwnedArray<float>> compute_grm_packed_f32(const Arr<uint8_t, 2>& packed, uint64_t n_samples,
                                                 const Arr<bool, 1>& row_flip, const Arr<float, 1>& row_maf,
                                                 const std::optional<Arr<int64_t, 1>>& sample_indices,
                                                 uint64_t method, uint64_t block_cols, uint64_t threads,
                                                 Callback progress_callback, uint64_t progress_every) {
  // The method is checked only when there are samples. With n_samples = 0 and method = 3 the call
  // goes on, with method stored as 0.
  if (n_samples > 0 && method != 1 && method != 2) return method_error(method);
  PackedRecordArgs rec(packed, n_samples, row_flip, row_maf, sample_indices, method, block_cols, threads,
                       progress_every);
  GrmPackedInput input;
  // The job is prepared with the lock held and fills input, which must outlive the job's use in
  // the loop.
  auto job = grm_prepare_packed_job(rec.args, input);
  if (!job) return job.take_error();
  // Progress goes through the callback along the MessageInterrupt route while the loop runs.
  PyProgress prog(progress_callback, ProgressRoute::MessageInterrupt);
  // Held for the rest of the call, so it is in force around the lock-free loop.
  BlasThreadCap cap(threads);
  // The block loop runs without the interpreter lock.
  auto g = nogil([&] { return grm_packed_block_loop_f32(job.value(), prog); });
  if (!g) return g.take_error();
  const size_t n = job->n_used;
  // n_used is the number of samples after selection, so G is n_used by n_used.
  return OwnedArray<float>::mat(std::move(g.value()), n, n);
}

namespace {
// Shared by the f32 and f64 stats builders: T is the element type of G, and Loop is the kernel
// that returns g, row_centre_sums and d.
template <class T, class Loop>
Result<std::tuple<OwnedArray<T>, OwnedArray<double>, double>> run_stats(
    const Arr<uint8_t, 2>& packed, uint64_t n_samples, const Arr<bool, 1>& row_flip,
    const Arr<float, 1>& row_maf, const std::optional<Arr<int64_t, 1>>& sample_indices, uint64_t method,
    uint64_t block_cols, uint64_t threads, Callback progress_callback, uint64_t progress_every, Loop loop) {
  // Runs the same method check and record set-up as the plain builder, but prepares a stats job.
  if (n_samples > 0 && method != 1 && method != 2) return method_error(method);
  PackedRecordArgs rec(packed, n_samples, row_flip, row_maf, sample_indices, method, block_cols, threads,
                       progress_every);
  GrmPackedInput input;
  auto job = grm_prepare_stats_job(rec.args, input);
  if (!job) return job.take_error();
  PyProgress prog(progress_callback, ProgressRoute::MessageInterrupt);
  BlasThreadCap cap(threads);
  auto r = nogil([&] { return loop(job.value(), prog); });
  if (!r) return r.take_error();
  const size_t n = job->n_used;
  auto& res = r.value();
  // Returns G as an n by n matrix, the row centre sums as a vector of doubles, and d as a scalar.
  return std::make_tuple(OwnedArray<T>::mat(std::move(res.g), n, n),
                         OwnedArray<double>::vec(std::move(res.row_centre_sums)), res.d);
}
}  // namespace

Result<std::tuple<OwnedArray<double>, OwnedArray<double>, double>> compute_grm_packed_f64_with_stats(
    const Arr<uint8_t, 2>& packed, uint64_t n_samples, const Arr<bool, 1>& row_flip,
    const Arr<float, 1>& row_maf, const std::optional<Arr<int64_t, 1>>& sample_indices, uint64_t method,
    uint64_t block_cols, uint64_t threads, Callback progress_callback, uint64_t progress_every) {
  // Uses the f64 stats kernel, so G comes back in double precision.
  return run_stats<double>(packed, n_samples, row_flip, row_maf, sample_indices, method, block_cols, threads,
                           progress_callback, progress_every, grm_packed_stats_loop_f64);
}

// ---------------------------------------------------------------------------
// Python functions.

Result<OwnedArray<float>> grm_packed_f32(Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip,
                                         Arr<float, 1> row_maf, std::optional<Arr<int64_t, 1>> sample_indices,
                                         uint64_t method, uint64_t block_cols, uint64_t threads,
                                         Callback progress_callback, uint64_t progress_every) {
  // The Python-facing function takes its arrays by value and hands them on as references.
  return compute_grm_packed_f32(packed, n_samples, row_flip, row_maf, sample_indices, method, block_cols,
                                threads, progress_callback, progress_every);
}

Result<std::tuple<OwnedArray<float>, OwnedArray<double>, double>> grm_packed_f32_with_stats(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    std::optional<Arr<int64_t, 1>> sample_indices, uint64_t method, uint64_t block_cols, uint64_t threads,
    Callback progress_callback, uint64_t progress_every) {
  return run_stats<float>(packed, n_samples, row_flip, row_maf, sample_indices, method, block_cols, threads,
                          progress_callback, progress_every, grm_packed_stats_loop_f32);
}

Result<std::tuple<OwnedArray<double>, OwnedArray<double>, double>> grm_packed_f64_with_stats(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    std::optional<Arr<int64_t, 1>> sample_indices, uint64_t method, uint64_t block_cols, uint64_t threads,
    Callback progress_callback, uint64_t progress_every) {
  return compute_grm_packed_f64_with_stats(packed, n_samples, row_flip, row_maf, sample_indices, method,
                                           block_cols, threads, progress_callback, progress_every);
}

Result<std::tuple<double, double, double, double, uint64_t, std::string>> grm_sim_bench_f32(
    uint64_t n_rows, uint64_t n_samples, std::string mode, uint64_t batch_rows, uint64_t threads,
    uint64_t repeats, uint64_t seed) {
  // The plan checks the arguments with the lock held; an error is returned before any work starts.
  auto plan = grm_sim_bench_plan(n_rows, n_samples, mode, batch_rows, threads, repeats, seed);
  if (!plan) return plan.take_error();
  BlasThreadCap cap(threads);
  // The benchmark body runs without the lock, and its result is used as it comes.
  GrmSimResult r = nogil([&] { return grm_sim_bench_body(plan.value()); });
  // Tuple order: seconds, gflops, trace, total, threads, mode.
  return std::make_tuple(r.seconds, r.gflops, r.trace, r.total, r.threads, r.mode);
}

// ---------------------------------------------------------------------------
// Relationship matrices of PLINK sets.

namespace {

// Out-of-range thresholds are clamped to [0, hi]; a NaN one is refused first
// (check_grm_thresholds).
float clamp_threshold(float v, float hi) { return std::clamp(v, 0.0f, hi); }

// NaN must be refused before clamping, because std::clamp passes NaN through: no comparison with
// it is true.
Status check_grm_thresholds(float maf_threshold, float max_missing_rate) {
  QV_TRY(check_threshold_is_number(maf_threshold, "maf_threshold"));
  return check_threshold_is_number(max_missing_rate, "max_missing_rate");
}

using GrmBedResult = std::tuple<OwnedArray<float>, uint64_t, uint64_t>;

// Packs the set (frequency and missing-rate filter applied there) and runs the
// packed builder on the record.
Result<GrmBedResult> packed_bed_grm(const std::string& prefix, uint64_t method, float maf_threshold,
                                    float max_missing_rate, uint64_t block_cols, uint64_t threads,
                                    Callback progress_callback, uint64_t progress_every) {
  // Returns eight parts. Filtering by frequency and missing rate happens here, so the packed
  // builder gets no sample selection.
  auto prep = prepare_bed_2bit_packed_impl(prefix, false, maf_threshold, max_missing_rate, 0.0f, threads);
  if (!prep) return prep.take_error();
  auto& [packed, missing, maf, std_dev, flip, keep, n, m] = prep.value();
  // MAF becomes a NumPy array so it can be viewed as an Arr like the others. maf_obj keeps it
  // alive while the view is used.
  PyObj maf_obj = to_py(std::move(maf));
  if (!maf_obj) return err(ErrKind::PyErrSet, "");
  // The views borrow arrays owned by prep, which lives until the function returns.
  const Arr<uint8_t, 2> packed_view(reinterpret_cast<PyArrayObject*>(packed.get()));
  const Arr<float, 1> maf_view(reinterpret_cast<PyArrayObject*>(maf_obj.get()));
  const Arr<bool, 1> flip_view(reinterpret_cast<PyArrayObject*>(flip.get()));
  const uint64_t rows = packed_view.shape(0);
  // An empty set is refused here rather than building a 0-marker matrix.
  if (rows == 0) return err("No SNPs remained after packed BED filtering; GRM is empty.");
  // Each packed row needs one MAF and one flip entry; for example, 500 rows with 499 MAF values
  // are refused.
  if (maf_view.size() != rows || flip_view.size() != rows)
    return err(fmt::format("packed BED metadata length mismatch: packed_rows={}, maf={}, row_flip={}", rows,
                           maf_view.size(), flip_view.size()));
  // An unchecked method reaches the method check in compute_grm_packed_f32, which applies when n >
  // 0.
  auto g = compute_grm_packed_f32(packed_view, n, flip_view, maf_view, std::nullopt, method, block_cols, threads,
                                  progress_callback, progress_every);
  if (!g) return g.take_error();
  // Returns the number of rows as markers used, followed by the sample count.
  return GrmBedResult{std::move(g.value()), rows, n};
}

}  // namespace

Result<std::tuple<OwnedArray<float>, uint64_t, uint64_t>> compute_grm_stream_bed_f32(
    const std::string& prefix, uint64_t method, uint64_t block_cols, uint64_t threads, Callback progress_callback,
    float maf_threshold, float max_missing_rate, uint64_t progress_every, std::optional<uint64_t> mmap_window_mb) {
  // Unlike the packed builders, the method is checked here whatever the sample count.
  if (method != 1 && method != 2) return method_error(method);
  QV_TRY(check_grm_thresholds(maf_threshold, max_missing_rate));
  // When this variable is set and no mmap window is given, the call goes to the packed path; a
  // window always keeps it streaming.
  const bool two_stage = grm_env_switch("QV_GRM_STREAM_TWO_STAGE");
  // Out-of-range values are clamped: 0.7 becomes 0.5 and -0.1 becomes 0; NaN was refused above.
  maf_threshold = clamp_threshold(maf_threshold, 0.5f);
  max_missing_rate = clamp_threshold(max_missing_rate, 1.0f);
  if (two_stage && !mmap_window_mb)
    return packed_bed_grm(prefix, method, maf_threshold, max_missing_rate, block_cols, threads, progress_callback,
                          progress_every);
  // With a window size the BED is mapped window by window; without one, one stream covers the
  // whole file.
  auto src = mmap_window_mb ? open_bed_stream_windowed(prefix, *mmap_window_mb) : open_bed_stream(prefix);
  if (!src) return src.take_error();
  // The plan takes ownership of the source, and is told whether the source is windowed.
  auto plan = grm_stream_make_plan(std::move(src.value()), mmap_window_mb.has_value(), static_cast<unsigned>(method),
                                   maf_threshold, max_missing_rate, block_cols, threads, progress_every);
  if (!plan) return plan.take_error();
  PyProgress prog(progress_callback, ProgressRoute::MessageInterrupt);
  BlasThreadCap cap(threads);
  auto r = nogil([&] { return run_grm_stream(plan.value(), prog); });
  if (!r) return r.take_error();
  // G is square over all samples in the set, n_samples by n_samples.
  const uint64_t n = plan->n_samples;
  return GrmBedResult{OwnedArray<float>::mat(std::move(r->g), n, n), r->markers_used, n};
}

Result<std::tuple<OwnedArray<float>, uint64_t, uint64_t>> grm_stream_bed_f32(
    Path prefix, uint64_t method, float maf_threshold, float max_missing_rate, uint64_t block_cols,
    uint64_t threads, Callback progress_callback, uint64_t progress_every, std::optional<uint64_t> mmap_window_mb) {
  return compute_grm_stream_bed_f32(prefix, method, block_cols, threads, progress_callback, maf_threshold,
                                    max_missing_rate, progress_every, mmap_window_mb);
}

Result<std::tuple<uint64_t, uint64_t>> grm_stream_bed_f32_to_npy(
    Path prefix, Path out_npy_path, uint64_t method, float maf_threshold, float max_missing_rate,
    uint64_t block_cols, uint64_t threads, Callback progress_callback, uint64_t progress_every,
    std::optional<uint64_t> mmap_window_mb) {
  if (method != 1 && method != 2) return method_error(method);
  QV_TRY(check_grm_thresholds(maf_threshold, max_missing_rate));
  // Writing the matrix over one of the set's own files would destroy the
  // input while it is read.
  const std::string pfx = loader_plink_prefix(prefix);
  const std::string set_files[] = {prefix + ".bed", prefix + ".bim", prefix + ".fam",
                                   pfx + ".bed", pfx + ".bim", pfx + ".fam"};
  if (is_same_file_as_any(out_npy_path, set_files))
    return err(ErrKind::Value,
               fmt::format("out_npy_path must not be a file of the input PLINK set: {}", out_npy_path.str()));
  // The output folder must take the file before the matrix is computed.
  auto out = NpyFileOutput::open(out_npy_path);
  // The output is opened before the long computation, so a folder that cannot take the file fails
  // at once.
  if (!out) return out.take_error();
  auto r = compute_grm_stream_bed_f32(prefix, method, block_cols, threads, progress_callback, maf_threshold,
                                      max_missing_rate, progress_every, mmap_window_mb);
  if (!r) return r.take_error();
  auto& [g, used, n] = r.value();
  // The matrix must hold exactly n*n floats; for n = 1000 that is 1,000,000 values.
  if (g.data.size() != n * n)
    return err(fmt::format("write_npy_f32_matrix: data length mismatch, got {}, expected {}", g.data.size(), n * n));
  // Writes the n by n matrix and commits the file; a failed write or commit is returned as the
  // error.
  QV_TRY(out.value()->write_and_commit(g.data.data(), n, n));
  // The matrix itself is not returned, only the markers used and the sample count.
  return std::tuple<uint64_t, uint64_t>{used, n};
}

Result<std::tuple<OwnedArray<float>, uint64_t, uint64_t>> grm_packed_bed_f32(
    Path prefix, uint64_t method, float maf_threshold, float max_missing_rate, uint64_t block_cols,
    uint64_t threads, Callback progress_callback, uint64_t progress_every) {
  // The thresholds are tested for NaN before clamping, as in the streamed builder. The method is
  // checked later in compute_grm_packed_f32.
  QV_TRY(check_grm_thresholds(maf_threshold, max_missing_rate));
  return packed_bed_grm(prefix, method, clamp_threshold(maf_threshold, 0.5f), clamp_threshold(max_missing_rate, 1.0f),
                        block_cols, threads, progress_callback, progress_every);
}

}  // namespace qv::py
