// A heap buffer whose elements are left uninitialised, for large results that
// a kernel fills completely (saves the zeroing pass of std::vector). Large
// buffers are mapped directly and asked for transparent huge pages, so first
// touching them costs a few faults instead of one per 4 KiB page.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <fmt/format.h>
#include <memory>
#include <new>
#include <type_traits>

#include "stats/common.h"

namespace qv {

namespace detail {
inline constexpr size_t kHugeBufferBytes = size_t{8} << 20;

struct BufferRelease {
  size_t mapped_bytes = 0;  // 0: allocated with operator new
  void operator()(void* p) const noexcept {
    if (!p) return;
    if (mapped_bytes)
      ::munmap(p, mapped_bytes);
    else
      ::operator delete(p);
  }
};

[[noreturn]] inline void throw_buffer_error(size_t count, size_t elem_bytes) {
  throw AllocationError(fmt::format("cannot allocate a buffer of {} x {} bytes", count, elem_bytes));
}

inline std::unique_ptr<void, BufferRelease> allocate_buffer(size_t count, size_t elem_bytes) {
  size_t bytes;
  if (__builtin_mul_overflow(count, elem_bytes, &bytes)) throw_buffer_error(count, elem_bytes);
  if (bytes >= kHugeBufferBytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw_buffer_error(count, elem_bytes);
#ifdef MADV_HUGEPAGE
    ::madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return {p, BufferRelease{bytes}};
  }
  try {
    return {::operator new(bytes ? bytes : 1), BufferRelease{0}};
  } catch (const std::bad_alloc&) {
    throw_buffer_error(count, elem_bytes);
  }
}
}  // namespace detail

template <class T>
struct UninitBuffer {
  static_assert(std::is_trivially_copyable_v<T>);
  std::unique_ptr<void, detail::BufferRelease> data;
  size_t size = 0;

  static UninitBuffer make(size_t n) {
    UninitBuffer b;
    b.data = detail::allocate_buffer(n, sizeof(T));
    b.size = n;
    return b;
  }
  T* get() { return static_cast<T*>(data.get()); }
  const T* get() const { return static_cast<const T*>(data.get()); }
};

}  // namespace qv
