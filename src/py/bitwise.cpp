// Python entry points of the bit-word kernels. They keep the interpreter lock
// for the whole call; long arrays still run in parallel on the pool.
#include <fmt/format.h>

#include "math/bitwise.h"
#include "py/functions.h"

namespace qv::py {

namespace {
// Read-only inputs may be strided: read them into a contiguous copy then.
struct Words {
  std::vector<uint64_t> copy;
  std::span<const uint64_t> view;
  explicit Words(const Arr<uint64_t, 1>& a) {
    if (a.c_contiguous()) {
      view = a.span();
    } else {
      copy = a.to_vector();
      view = copy;
    }
  }
};
}  // namespace

uint64_t popcount(Arr<uint64_t, 1> words) { return qv::popcount(Words(words).view); }

Result<uint64_t> and_popcount(Arr<uint64_t, 1> lhs, Arr<uint64_t, 1> rhs) {
  if (lhs.size() != rhs.size())
    return err(fmt::format("and_popcount: length mismatch (lhs={}, rhs={})", lhs.size(), rhs.size()));
  return qv::and_popcount(Words(lhs).view, Words(rhs).view);
}

Status bitand_assign(ArrMut<uint64_t, 1> dst, Arr<uint64_t, 1> rhs) {
  if (!dst.c_contiguous()) return err("bitand_assign: dst must be contiguous");
  if (dst.size() != rhs.size())
    return err(fmt::format("bitand_assign: length mismatch (dst={}, rhs={})", dst.size(), rhs.size()));
  qv::bitand_assign(dst.span(), Words(rhs).view);
  return ok_status();
}

Status bitor_into(ArrMut<uint64_t, 1> dst, Arr<uint64_t, 1> src) {
  if (!dst.c_contiguous()) return err("bitor_into: dst must be contiguous");
  if (dst.size() != src.size())
    return err(fmt::format("bitor_into: length mismatch (dst={}, src={})", dst.size(), src.size()));
  qv::bitor_into(dst.span(), Words(src).view);
  return ok_status();
}

Status bitnot_masked(ArrMut<uint64_t, 1> words, uint64_t n_valid_bits) {
  if (!words.c_contiguous()) return err("bitnot_masked: words must be contiguous");
  const uint64_t capacity = 64 * static_cast<uint64_t>(words.size());
  if (n_valid_bits > capacity)
    return err(fmt::format("bitnot_masked: n_valid_bits={} exceeds capacity {} bits", n_valid_bits, capacity));
  qv::bitnot_masked(words.span(), n_valid_bits);
  return ok_status();
}

}  // namespace qv::py
