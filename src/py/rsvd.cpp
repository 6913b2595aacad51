// Python entry points of the randomized SVDs. rsvd_packed_subset runs
// without the interpreter lock and a Ctrl+C noticed at one of its checks ends
// it with KeyboardInterrupt; the two streamed forms keep the lock throughout.
#include <cmath>

#include <fmt/format.h>

#include "io/plink_common.h"
#include "py/functions.h"
#include "py/packed_common.h"
#include "stats/rsvd.h"
#include "stats/rsvd_stream.h"

namespace qv::py {

// Runs the randomized SVD over packed genotype rows restricted to a sample subset. It returns the
// eigenvalues, an eigenvector matrix with one row per selected sample, the per-row MAF and a
// boolean per-row flip array. All argument checks come before the interpreter lock is released.
Result<std::tuple<OwnedArray<float>, OwnedArray<float>, OwnedArray<float>, PyObj>> rsvd_packed_subset(
    Arr<uint8_t, 2> packed, uint64_t n_samples, uint64_t k, std::optional<Arr<int64_t, 1>> sample_indices,
    uint64_t seed, uint64_t power, double tol) {
  if (k == 0) return err("k must be > 0");
  if (n_samples == 0) return err("n_samples must be > 0");
  const float tol32 = static_cast<float>(tol);
  // The test runs on the float32 value that the run will use, so a double that rounds to zero or
  // overflows to infinity is refused as well. The negated comparison also rejects NaN.
  if (!(tol32 > 0.0f) || !std::isfinite(tol32)) return err("tol must be positive and finite");
  // Bytes per packed row hold four samples each, rounded up: n_samples=10 gives 2 + 1 = 3.
  const uint64_t expected_b = n_samples / 4 + (n_samples % 4 != 0);
  if (packed.shape(1) != expected_b)
    return err(fmt::format("packed second dimension mismatch: got {}, expected {}", packed.shape(1), expected_b));
  // A row count of zero is refused here, after the width check, so a width mismatch is reported
  // first.
  if (packed.shape(0) == 0) return err("packed matrix has zero SNP rows");
  std::vector<size_t> sel;
  if (sample_indices) {
    const auto& a = *sample_indices;
    QV_TRY(require_contiguous(a));
    auto checked = check_indices(std::span<const int64_t>(a.data(), a.size()), n_samples, "sample_indices");
    if (!checked) return checked.take_error();
    // An empty selection is refused after the index check, with its own message.
    if (checked->empty()) return err("sample_indices must not be empty");
    sel = std::move(*checked);
  } else {
    // Without indices every sample is selected in order. The allocation is checked first, so a
    // huge n_samples becomes a MemoryError instead of a failure inside resize.
    if (!can_allocate(n_samples, sizeof(size_t)))
      return err(ErrKind::Memory, fmt::format("cannot allocate {} sample positions", n_samples));
    sel.resize(n_samples);
    for (size_t i = 0; i < sel.size(); ++i) sel[i] = i;
  }
  // Any non-C layout (Fortran order included) is read in its logical order.
  PackedInput in(packed, n_samples);
  // The view borrows in.rows.data, so `in` must outlive the run below. The total byte count is
  // rows times bytes per row.
  PackedSubsetView v{in.rows.data, packed.shape(0) * packed.shape(1), packed.shape(0), packed.shape(1), sel};
  const uint64_t tile = rsvd_tile_size();
  // With an empty callback this object only notices interruption during the run.
  PyProgress interrupt(Callback{}, ProgressRoute::MessageInterrupt);
  // The lambda captures by reference; every local it reads lives until nogil returns.
  auto res = nogil([&] { return rsvd_packed_subset_run(v, k, seed, power, tol32, tile, interrupt); });
  if (!res) {
    // An interruption that comes back as a message is given the Interrupt kind. Any other error is
    // passed through unchanged.
    if (is_interruption_message(res.error().msg)) return err(ErrKind::Interrupt, res.error().msg);
    return res.take_error();
  }
  const size_t n_sel = sel.size();
  // The eigenvector shape uses k_eff as reported by the run, not the requested k.
  return std::tuple{OwnedArray<float>::vec(std::move(res->eigvals)),
                    OwnedArray<float>::mat(std::move(res->eigvecs), n_sel, res->k_eff),
                    OwnedArray<float>::vec(std::move(res->stats.row_maf)), bool_array(std::move(res->stats.row_flip))};
}

namespace {

using StreamPair = std::tuple<OwnedArray<float>, OwnedArray<float>>;

// Shared body of the two streamed entries. It builds the config, validates it, runs the given
// stream function and wraps the result. final_stage labels the optional stage log line.
template <class Run>
Result<StreamPair> stream_entry(Run run, Path genotype_path, uint64_t k, uint64_t seed, uint64_t power, float tol,
                                bool snps_only, float maf, float missing_rate, std::optional<std::string> delimiter,
                                uint64_t mmap_window_mb, const char* final_stage) {
  const RsvdStreamConfig cfg{genotype_path.str(), std::move(delimiter), mmap_window_mb, maf, missing_rate, snps_only};
  // A threshold out of its range (NaN included) is a ValueError, as on every
  // road that filters sites; the other argument checks are RuntimeError.
  QV_TRY(check_stream_rsvd_args(cfg, k, tol));
  // run is called directly, not through nogil, so the interpreter lock stays held.
  auto res = run(cfg, k, seed, power, tol);
  if (!res) {
    // Every failure of the run is a RuntimeError (readers' file errors
    // included), only memory that cannot be had stays MemoryError.
    Error e = res.take_error();
    // For example, a reader's file error of any non-Memory kind leaves here with the Default kind.
    if (e.kind != ErrKind::Memory) e.kind = ErrKind::Default;
    return e;
  }
  // rows comes from the result, not from the config.
  const size_t rows = res->rows, k_eff = res->k_eff;
  StreamPair out{OwnedArray<float>::vec(std::move(res->eigvals)),
                 OwnedArray<float>::mat(std::move(res->eigvecs), rows, k_eff)};
  // The log line reports k_eff floats for eigvals and rows*k_eff floats for eigvecs; that product
  // is formed in 64 bits.
  if (rsvd_stage_log_enabled())
    emit_rsvd_stage_log(final_stage, fmt::format("eigvals={} eigvecs_shape=({}, {}) eigvecs={}",
                                                 format_f32_buffer_size(k_eff), rows, k_eff,
                                                 format_f32_buffer_size(static_cast<uint64_t>(rows) * k_eff)));
  return out;
}

}  // namespace

Result<StreamPair> admx_rsvd_stream(Path genotype_path, uint64_t k, uint64_t seed, uint64_t power, float tol,
                                    bool snps_only, float maf, float missing_rate,
                                    std::optional<std::string> delimiter, uint64_t mmap_window_mb) {
  // Streams the file through stream_rsvd and logs under "stream/final_ready".
  return stream_entry(stream_rsvd, std::move(genotype_path), k, seed, power, tol, snps_only, maf, missing_rate,
                      std::move(delimiter), mmap_window_mb, "stream/final_ready");
}

Result<StreamPair> admx_rsvd_stream_sample(Path genotype_path, uint64_t k, uint64_t seed, uint64_t power, float tol,
                                           bool snps_only, float maf, float missing_rate,
                                           std::optional<std::string> delimiter, uint64_t mmap_window_mb) {
  // Same path as admx_rsvd_stream, but the run is stream_rsvd_sample.
  return stream_entry(stream_rsvd_sample, std::move(genotype_path), k, seed, power, tol, snps_only, maf,
                      missing_rate, std::move(delimiter), mmap_window_mb, "stream_sample/final_ready");
}

}  // namespace qv::py
