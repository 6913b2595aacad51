// Square matrices for the eigen-decomposition, read from an NPY file (float32
// or float64, C order, memory-mapped) or from a text file (tab, comma or
// whitespace separated rows).
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "stats/common.h"

namespace qv {

struct EighMatrix {
  std::vector<double> data;  // n x n, row-major
  size_t n = 0;
};

// Trimmed path; NPY when the last component's extension is "npy" (any case),
// text otherwise. Non-finite values and non-square shapes are refused.
Result<EighMatrix> read_eigh_matrix_file(std::string_view path);

enum class NpyFloat : uint8_t { F4 = 4, F8 = 8 };
// 'descr' of a header: "<f4"/"|f4"/"=f4" or the f8 forms (trimmed, lower-cased).
Result<NpyFloat> parse_eigh_npy_descr(std::string_view header);

}  // namespace qv
