// Two bit planes per site from a block of dosages, eight samples per byte
// (sample i at bit i % 8 of byte i / 8, the layout of the "QVBIN001" matrix).
//
// Plane 1 marks dosage classes 1 and 2, plane 2 classes 0 and 1. Classes are
// the values rounded half away from zero (x < 0.5 -> 0, < 1.5 -> 1, else 2);
// NaN, infinities and negative values are missing and take the row's most
// frequent class (ties to the lower class).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qv {

inline size_t bitplane_bytes(size_t n_samples) { return n_samples / 8 + (n_samples % 8 != 0); }

// `out` holds 2 * bitplane_bytes(row.size()) zeroed bytes: plane 1, then plane 2.
void pack_dosage_row_bitplanes(std::span<const float> row, std::span<uint8_t> out);

// Row-major block (rows x n_samples) into a zeroed (2 * rows) x B buffer, rows
// in parallel on the process-wide pool.
void pack_dosage_block_bitplanes(const float* block, size_t rows, size_t n_samples, uint8_t* out);

}  // namespace qv
