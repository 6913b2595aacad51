// Python entry points of the packed block products: marker-by-weights
// products under the dosage, additive or dominance coding, and the compact
// cross-GRM prediction. A Ctrl+C noticed at a block check ends the call with
// KeyboardInterrupt "Interrupted by user (Ctrl+C).".
#include <cmath>

#include <fmt/format.h>

#include "io/plink_common.h"
#include "py/functions.h"
#include "py/packed_common.h"
#include "stats/packed_products.h"

namespace qv::py {

namespace {

// The selection of a product: checked indices, identity flag.
struct Selection {
  // The checked sample indices, in the caller's order.
  std::vector<uint64_t> idx;
  // Set when the indices select every sample in order, as judged by is_identity_selection.
  bool all = false;
};

// An empty selection is rejected after the index checks, so the products always have at least one
// sample.
Result<Selection> product_selection(const Arr<int64_t, 1>& sample_indices, uint64_t n_samples) {
  auto raw = contiguous_1d(sample_indices);
  if (!raw) return raw.take_error();
  auto sel = check_indices(*raw, n_samples, "sample_indices");
  if (!sel) return sel.take_error();
  if (sel->empty()) return err("sample_indices must not be empty");
  Selection s;
  s.idx = std::move(*sel);
  s.all = is_identity_selection(s.idx, n_samples);
  return s;
}

// Checks shared by the three products after their own leading checks:
// packed rows, width, row_flip, row_maf.
Status check_product_record(const Arr<uint8_t, 2>& packed, uint64_t n_samples, size_t flip_len,
                            size_t maf_len) {
  // A record with samples but no rows is refused before the width check; with n_samples=0, zero
  // rows pass on to the remaining checks.
  if (n_samples > 0 && packed.shape(0) == 0) return err("packed must contain at least one SNP row");
  QV_TRY(validate_packed_shape(n_samples, packed.shape(1)));
  return validate_packed_row_arrays(packed.shape(0), flip_len, maf_len);
}

// The block products take single-precision inputs, so each double is rounded to float once here
// rather than inside the loop.
std::vector<float> to_f32(const double* p, size_t n) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(p[i]);
  return out;
}

// Runs a block loop: on the calling thread for threads = 0, else on a worker
// of the private pool while the caller waits. The loop's interruption checks
// run on that thread, and the interpreter reports a pending Ctrl+C only to the
// main thread: a call with a private pool runs to its end.
template <class F>
auto run_block_loop(uint64_t threads, Pool& pool, F&& loop) {
  // Both paths release the interpreter lock: with threads=0 the loop runs right here, otherwise it
  // runs on a pool worker while this thread waits.
  return nogil([&] { return threads > 0 ? pool.run_on_worker(loop) : loop(); });
}

// Runs record checks, the selection, the alpha length check, flattening of each argument and
// creation of the pool, then the block loop; the first failing step ends the call with its error.
Result<OwnedArray<double>> malpha_common(const Arr<uint8_t, 2>& packed, uint64_t n_samples,
                                         const Arr<bool, 1>& row_flip, const Arr<float, 1>& row_maf,
                                         const Arr<int64_t, 1>& sample_indices, const Arr<double, 1>& alpha,
                                         PackedCoding coding, uint64_t block_rows, uint64_t threads) {
  QV_TRY(check_product_record(packed, n_samples, row_flip.size(), row_maf.size()));
  auto sel = product_selection(sample_indices, n_samples);
  if (!sel) return sel.take_error();
  // alpha holds one weight per selected sample, so three sample indices need exactly three alpha
  // values, repeats counted.
  if (alpha.size() != sel->idx.size())
    return err(fmt::format("alpha length mismatch: got {}, expected {} (len(sample_indices))", alpha.size(),
                           sel->idx.size()));
  FlatInput<bool> flip(row_flip);
  FlatInput<float> maf(row_maf);
  FlatInput<double> alpha64(alpha);
  PackedInput in(packed, n_samples);
  auto pool = Pool::for_threads(threads);
  if (!pool) return pool.take_error();
  // alpha is narrowed to float32 once, before the loop starts.
  const std::vector<float> alpha32 = to_f32(alpha64.ptr, alpha64.size());
  PackedRowsView v{in.rows, flip.ptr, maf.ptr, sel->idx, sel->all};
  // A progress object with an empty callback, used here only for the Ctrl+C checks at block
  // boundaries.
  PyProgress interrupt(Callback{}, ProgressRoute::MessageInterrupt);
  auto out = run_block_loop(threads, *pool, [&] {
    return packed_malpha_blocks_f64(v, alpha32, coding, block_rows, *pool, interrupt);
  });
  if (!out) return out.take_error();
  return OwnedArray<double>::vec(std::move(out.value()));
}

}  // namespace

// The raw dosage coding.
Result<OwnedArray<double>> packed_malpha_f64(Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip,
                                             Arr<float, 1> row_maf, Arr<int64_t, 1> sample_indices,
                                             Arr<double, 1> alpha, uint64_t block_rows, uint64_t threads) {
  return malpha_common(packed, n_samples, row_flip, row_maf, sample_indices, alpha, PackedCoding::Raw, block_rows,
                       threads);
}

Result<OwnedArray<double>> packed_malpha_mode_f64(Arr<uint8_t, 2> packed, uint64_t n_samples,
                                                  Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
                                                  Arr<int64_t, 1> sample_indices, Arr<double, 1> alpha,
                                                  std::string mode, uint64_t block_rows, uint64_t threads) {
  // The mode is trimmed and ASCII-lowered, so " Additive " is read as "additive"; "a", "add", "d"
  // and "dom" are accepted as well.
  const std::string m = ascii_lower(trim_ws(mode));
  PackedCoding coding;
  if (m == "a" || m == "add" || m == "additive") coding = PackedCoding::Additive;
  else if (m == "d" || m == "dom" || m == "dominance") coding = PackedCoding::Dominance;
  else return err("mode must be one of {'a','additive','d','dominance'}");
  return malpha_common(packed, n_samples, row_flip, row_maf, sample_indices, alpha, coding, block_rows, threads);
}

Result<OwnedArray<double>> cross_grm_times_alpha_packed_f64(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    Arr<int64_t, 1> sample_indices, Arr<double, 1> m_alpha, Arr<double, 1> m_mean, double alpha_sum,
    double mean_sq, double mean_malpha, double m_var_sum, uint64_t block_rows, uint64_t threads) {
  // With zero samples the width check runs first, so its error comes before any scalar check.
  if (n_samples == 0) QV_TRY(validate_packed_shape(n_samples, packed.shape(1)));
  // m_var_sum is used as a divisor below; zero, negative, NaN and infinite values are rejected.
  if (!std::isfinite(m_var_sum) || !(m_var_sum > 0.0))
    return err("m_var_sum must be finite and > 0 for compact cross-GRM prediction");
  if (!std::isfinite(alpha_sum) || !std::isfinite(mean_sq) || !std::isfinite(mean_malpha))
    return err("alpha_sum/mean_sq/mean_malpha must be finite");
  QV_TRY(check_product_record(packed, n_samples, row_flip.size(), row_maf.size()));
  const uint64_t m = packed.shape(0);
  // m_alpha and m_mean need one value per SNP row of `packed`.
  if (m_alpha.size() != m) return err(fmt::format("m_alpha length mismatch: got {}, expected {}", m_alpha.size(), m));
  if (m_mean.size() != m) return err(fmt::format("m_mean length mismatch: got {}, expected {}", m_mean.size(), m));
  auto sel = product_selection(sample_indices, n_samples);
  if (!sel) return sel.take_error();
  FlatInput<bool> flip(row_flip);
  FlatInput<float> maf(row_maf);
  FlatInput<double> ma(m_alpha), mm(m_mean);
  PackedInput in(packed, n_samples);
  auto pool = Pool::for_threads(threads);
  if (!pool) return pool.take_error();
  const std::vector<float> ma32 = to_f32(ma.ptr, m), mm32 = to_f32(mm.ptr, m);
  PackedRowsView v{in.rows, flip.ptr, maf.ptr, sel->idx, sel->all};
  PyProgress interrupt(Callback{}, ProgressRoute::MessageInterrupt);
  auto sums = run_block_loop(threads, *pool, [&] {
    return cross_grm_alpha_blocks_f64(v, ma32, mm32, block_rows, *pool, interrupt);
  });
  if (!sums) return sums.take_error();
  // Two per-sample accumulations, one over m_alpha and one over m_mean.
  auto& [acc_alpha, acc_mean] = sums.value();
  // c is the same constant term for every sample.
  const double c = mean_sq * alpha_sum - mean_malpha;
  const double q = 1.0 / m_var_sum;
  std::vector<double> out(acc_alpha.size());
  // Example: acc_alpha=5, acc_mean=2, alpha_sum=1.5, mean_sq=2, mean_malpha=1, m_var_sum=4 gives
  // c=2 and out=(5-3+2)*0.25=1.
  for (size_t i = 0; i < out.size(); ++i) out[i] = ((acc_alpha[i] - acc_mean[i] * alpha_sum) + c) * q;
  const size_t n_sel = out.size();
  // Returned as a single-column matrix with one row per selected sample.
  return OwnedArray<double>::mat(std::move(out), n_sel, 1);
}

}  // namespace qv::py
