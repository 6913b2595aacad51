// The random stream of the tree functions: ChaCha with 12 rounds keyed from a
// 64-bit seed, the seed setting of the likelihood code and the stratified
// column samples drawn from it.
#pragma once

#include <cstdint>
#include <vector>

#include "math/chacha.h"

namespace qv {

// QORVEL_ML_BOOTSTRAP_SEED (unsigned decimal), 20260321 when unset or
// malformed. Read afresh at every call.
inline constexpr uint64_t kDefaultMlSeed = 20260321ULL;
uint64_t ml_bootstrap_seed();

class TreeRng {
 public:
  static TreeRng from_seed(uint64_t seed) { return TreeRng(ChaChaRng::from_u64_seed(seed, 12)); }

  uint32_t next_u32() { return rng_.next_u32(); }
  // Two consecutive words, the first the low half (also across blocks).
  uint64_t next_u64() { return rng_.next_u64(); }

  // Integer in [0, n); requires n >= 1. Multiply-shift with one extra draw
  // for the rare low products (no rejection loop).
  uint64_t uniform_below(uint64_t n);
  // Float in [0, x) from the top 52 bits of a 64-bit draw; requires x finite
  // and positive.
  double uniform_real_below(double x);

 private:
  explicit TreeRng(ChaChaRng rng) : rng_(rng) {}
  ChaChaRng rng_;
};

// One column from each of k equal strata of 0..n-1 (every column when
// k >= n), increasing; ok for n == 0.
std::vector<uint64_t> sample_columns(uint64_t n, uint64_t k, uint64_t seed);

}  // namespace qv
