// Glue functions of every Python function, one header for the registration
// table. Each family's glue lives in src/py/<family>.cpp and calls its kernel.
#pragma once

#include "binding.h"

namespace qv::py {

// Bit-word kernels (py/bitwise.cpp).
uint64_t popcount(Arr<uint64_t, 1> words);
Result<uint64_t> and_popcount(Arr<uint64_t, 1> lhs, Arr<uint64_t, 1> rhs);
Status bitand_assign(ArrMut<uint64_t, 1> dst, Arr<uint64_t, 1> rhs);
Status bitor_into(ArrMut<uint64_t, 1> dst, Arr<uint64_t, 1> src);
Status bitnot_masked(ArrMut<uint64_t, 1> words, uint64_t n_valid_bits);

// Packed-record decoders (py/packed.cpp).
Result<PyObj> bed_packed_row_flip_mask(Arr<uint8_t, 2> packed, uint64_t n_samples);
Result<OwnedArray<float>> bed_packed_decode_rows_f32(Arr<uint8_t, 2> packed, uint64_t n_samples,
                                                     Arr<int64_t, 1> row_indices, Arr<bool, 1> row_flip,
                                                     Arr<float, 1> row_maf,
                                                     std::optional<Arr<int64_t, 1>> sample_indices);
Result<std::tuple<OwnedArray<double>, OwnedArray<double>, OwnedArray<double>>> bed_packed_decode_stats_f64(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    Arr<int64_t, 1> sample_indices, uint64_t threads);

}  // namespace qv::py
