// A heap buffer whose elements are left uninitialised, for large results that
// a kernel fills completely (saves the zeroing pass of std::vector).
#pragma once

#include <cstddef>
#include <memory>

namespace qv {

template <class T>
struct UninitBuffer {
  std::unique_ptr<T[]> data;
  size_t size = 0;

  static UninitBuffer make(size_t n) {
    UninitBuffer b;
    b.data.reset(new T[n ? n : 1]);  // default-initialised: no zero fill
    b.size = n;
    return b;
  }
  T* get() { return data.get(); }
  const T* get() const { return data.get(); }
};

}  // namespace qv
