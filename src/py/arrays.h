// Array arguments read as flat row-major memory by the glue functions.
#pragma once

#include <span>
#include <vector>

#include "binding.h"

namespace qv::py {

// A 2-D array argument in row-major order: in place when C-contiguous,
// otherwise copied rows outer, columns inner (Fortran order and strided
// views included).
template <class T>
struct RowMajorInput {
  std::vector<T> copy;
  std::span<const T> view;
  size_t rows = 0, cols = 0;
  explicit RowMajorInput(const Arr<T, 2>& a) : rows(a.shape(0)), cols(a.shape(1)) {
    if (a.c_contiguous()) {
      view = {a.data(), a.size()};
    } else {
      copy = a.to_vector();
      view = copy;
    }
  }
};

// A 1-D array argument as contiguous memory: in place when contiguous,
// otherwise copied in element order.
template <class T>
struct VectorInput {
  std::vector<T> copy;
  std::span<const T> view;
  explicit VectorInput(const Arr<T, 1>& a) {
    if (a.c_contiguous()) {
      view = {a.data(), a.size()};
    } else {
      copy = a.to_vector();
      view = copy;
    }
  }
};

}  // namespace qv::py
