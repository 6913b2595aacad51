// Relationship-matrix builders callable from other families' glue (with the
// interpreter lock held): each validates, releases the lock for its loop and
// returns the arrays or the error the caller raises.
#pragma once

#include <optional>
#include <tuple>

#include "binding.h"

namespace qv::py {

Result<OwnedArray<float>> compute_grm_packed_f32(const Arr<uint8_t, 2>& packed, uint64_t n_samples,
                                                 const Arr<bool, 1>& row_flip, const Arr<float, 1>& row_maf,
                                                 const std::optional<Arr<int64_t, 1>>& sample_indices,
                                                 uint64_t method, uint64_t block_cols, uint64_t threads,
                                                 Callback progress_callback, uint64_t progress_every);

Result<std::tuple<OwnedArray<double>, OwnedArray<double>, double>> compute_grm_packed_f64_with_stats(
    const Arr<uint8_t, 2>& packed, uint64_t n_samples, const Arr<bool, 1>& row_flip,
    const Arr<float, 1>& row_maf, const std::optional<Arr<int64_t, 1>>& sample_indices, uint64_t method,
    uint64_t block_cols, uint64_t threads, Callback progress_callback, uint64_t progress_every);

// The streamed builder behind grm_stream_bed_f32 (and its NPY form):
// (G, markers used, n).
Result<std::tuple<OwnedArray<float>, uint64_t, uint64_t>> compute_grm_stream_bed_f32(
    const std::string& prefix, uint64_t method, uint64_t block_cols, uint64_t threads, Callback progress_callback,
    float maf_threshold, float max_missing_rate, uint64_t progress_every, std::optional<uint64_t> mmap_window_mb);

}  // namespace qv::py
