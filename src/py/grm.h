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

}  // namespace qv::py
