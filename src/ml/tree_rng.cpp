/*
 * Random draws for the tree code over a ChaCha stream: bounded integers by multiply-shift, reals
 * scaled to a bound, and stratified column picks that key their own generator, so the same n, k
 * and seed give the same columns at every call.
 */
#include "ml/tree_rng.h"

#include "ml/tree_settings.h"

namespace qv {

uint64_t ml_bootstrap_seed() { return env_usize_or("QORVEL_ML_BOOTSTRAP_SEED", kDefaultMlSeed); }

uint64_t TreeRng::uniform_below(uint64_t n) {
  if (n < (uint64_t{1} << 32)) {
    const uint64_t m = static_cast<uint64_t>(next_u32()) * n;
    const uint64_t hi = m >> 32;
    const uint64_t lo = m & 0xFFFFFFFFULL;
    // hi = floor(r * n / 2^32) is final when lo <= 2^32 - n, since the next draw's share (below n)
    // cannot carry into it; for hi = n - 1, lo is at most 2^32 - n, so the result stays below n.
    if (lo <= (uint64_t{1} << 32) - n) return hi;
    const uint64_t h2 = (static_cast<uint64_t>(next_u32()) * n) >> 32;
    return lo + h2 >= (uint64_t{1} << 32) ? hi + 1 : hi;
  }
  const unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * n;
  const uint64_t hi = static_cast<uint64_t>(m >> 64);
  const uint64_t lo = static_cast<uint64_t>(m);
  // lo <= 2^64 - n, written without the overflowing constant.
  if (lo <= ~n + 1) return hi;
  const uint64_t h2 = static_cast<uint64_t>((static_cast<unsigned __int128>(next_u64()) * n) >> 64);
  // lo + h2 >= 2^64, i.e. the sum wraps.
  return lo + h2 < lo ? hi + 1 : hi;
}

double TreeRng::uniform_real_below(double x) {
  const uint64_t v = next_u64();
  const double f = static_cast<double>(v >> 12) / 4503599627370496.0;  // 2^52
  return f * x;
}

std::vector<uint64_t> sample_columns(uint64_t n, uint64_t k, uint64_t seed) {
  std::vector<uint64_t> out;
  if (k >= n) {
    out.resize(n);
    for (uint64_t i = 0; i < n; ++i) out[i] = i;
    return out;
  }
  auto rng = TreeRng::from_seed(seed);
  out.reserve(k);
  for (uint64_t i = 0; i < k; ++i) {
    // i * n / k without overflow (k < n, both below 2^64).
    const auto lo = static_cast<uint64_t>(static_cast<unsigned __int128>(i) * n / k);
    const auto hi = static_cast<uint64_t>(static_cast<unsigned __int128>(i + 1) * n / k);
    out.push_back(hi - lo >= 2 ? lo + rng.uniform_below(hi - lo) : lo);
  }
  return out;
}

}  // namespace qv
