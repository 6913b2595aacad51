// A 2-D array argument read in logical row-major order, shared by the glue
// of every family that takes matrices.
#pragma once

#include <span>
#include <vector>

#include "binding.h"

namespace qv::py {

// A 2-D array argument in logical row-major order: borrowed when
// C-contiguous, otherwise copied (Fortran order and strided views included).
template <class T>
struct RowMajor {
  std::vector<T> copy;
  std::span<const T> view;
  size_t rows = 0, cols = 0;
  explicit RowMajor(const Arr<T, 2>& a) : rows(a.shape(0)), cols(a.shape(1)) {
    if (a.c_contiguous()) {
      view = {a.data(), a.size()};
    } else {
      copy = a.to_vector();
      view = copy;
    }
  }
};

}  // namespace qv::py
