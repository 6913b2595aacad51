// Draws from standard distributions over the ChaCha generator, and generator
// keys from operating-system entropy. A distribution is built once from its
// parameters (building checks them) and then sampled; every draw consumes
// generator words in a fixed pattern, so a seeded generator repeats its draws.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "math/chacha.h"
#include "stats/common.h"

namespace qv {

// A generator keyed by 32 bytes of operating-system entropy (getentropy).
// Error: the system's text "{strerror} (os error {errno})", or "errno: did
// not return a positive value" when errno is not positive.
Result<ChaChaRng> chacha_from_os_entropy(int rounds);
// Test hook: make the entropy read fail with this errno (0: read normally).
void os_entropy_failure_for_tests(int errno_value);

// Uniform in [0, 1): the top 53 bits of one 64-bit output.
inline double uniform01(ChaChaRng& rng) {
  return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
}
// Uniform in (0, 1].
inline double uniform01_open0(ChaChaRng& rng) {
  return static_cast<double>((rng.next_u64() >> 11) + 1) * 0x1.0p-53;
}

// Uniform integer in [0, bound), bound >= 1: Lemire's multiply-and-reject on
// 64-bit outputs (no modulo bias; usually one output per draw).
inline uint64_t uniform_below(ChaChaRng& rng, uint64_t bound) {
  unsigned __int128 m = static_cast<unsigned __int128>(rng.next_u64()) * bound;
  auto low = static_cast<uint64_t>(m);
  if (low < bound) {
    const uint64_t threshold = (0 - bound) % bound;  // 2^64 mod bound
    while (low < threshold) {
      m = static_cast<unsigned __int128>(rng.next_u64()) * bound;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

// Moves `count` (<= pool.size()) entries of `pool`, drawn uniformly without
// replacement, to its front in the order drawn (a partial Fisher-Yates
// shuffle). The pool need not be reset between draws: from any arrangement
// the front is a uniform ordered sample.
inline void draw_distinct_to_front(ChaChaRng& rng, std::span<uint64_t> pool, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const size_t j = i + static_cast<size_t>(uniform_below(rng, pool.size() - i));
    std::swap(pool[i], pool[j]);
  }
}

// N(0, 1) by the Box-Muller transform: two 64-bit outputs per draw.
double standard_normal(ChaChaRng& rng);

// Gamma with a shape and a scale (Marsaglia-Tsang; shapes below 1 through
// shape + 1 and a uniform power).
class GammaDist {
 public:
  // Errors: "shape is not positive in gamma distribution", "scale is not
  // positive in gamma distribution" (NaN included).
  static Result<GammaDist> make(double shape, double scale);
  double sample(ChaChaRng& rng) const;

 private:
  GammaDist() = default;
  double scale_ = 1, d_ = 0, c_ = 0, inv_shape_ = 0;
  bool boost_ = false;  // shape < 1: draw Gamma(shape + 1), times U^(1/shape)
};

// Chi-square with k (real) degrees of freedom: Gamma(k/2, scale 2).
class ChiSquaredDist {
 public:
  // Error: "degrees-of-freedom k is not positive in chi-squared distribution".
  static Result<ChiSquaredDist> make(double k);
  double sample(ChaChaRng& rng) const { return gamma_.sample(rng); }

 private:
  explicit ChiSquaredDist(GammaDist g) : gamma_(g) {}
  GammaDist gamma_;
};

// Beta(alpha, beta): X/(X + Y) of two Gamma draws, or Johnk's method in
// logarithms when both parameters are below 1.
class BetaDist {
 public:
  // Errors: "alpha is not positive in beta distribution", "beta is not
  // positive in beta distribution".
  static Result<BetaDist> make(double alpha, double beta);
  double sample(ChaChaRng& rng) const;

 private:
  BetaDist(double a, double b, GammaDist ga, GammaDist gb) : a_(a), b_(b), ga_(ga), gb_(gb) {}
  double a_, b_;
  GammaDist ga_, gb_;
};

}  // namespace qv
