// Pieces shared by the bounded pair searches: the IEEE total order of f64
// keys and the bound-queue entry with its pop order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace qv {

// Key of the IEEE total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline int64_t total_order_key(double x) {
  const int64_t b = std::bit_cast<int64_t>(x);
  return b ^ static_cast<int64_t>(static_cast<uint64_t>(b >> 63) >> 1);
}

// A row's lower bound of Q as queued: live while `token` equals the row's.
struct BoundEntry {
  double key;
  size_t row;
  uint64_t epoch;
  uint64_t token;
};

// std::priority_queue order: entries pop in increasing key (total order);
// among equal keys the larger row, then epoch, then token first.
struct BoundPopsAfter {
  bool operator()(const BoundEntry& a, const BoundEntry& b) const {
    const int64_t ka = total_order_key(a.key), kb = total_order_key(b.key);
    if (ka != kb) return ka > kb;
    if (a.row != b.row) return a.row < b.row;
    if (a.epoch != b.epoch) return a.epoch < b.epoch;
    return a.token < b.token;
  }
};

}  // namespace qv
