/*
 * Implements the generator and samplers declared in random.h. These are a ChaCha generator keyed
 * from OS entropy, Box-Muller normals, Marsaglia-Tsang gamma draws, and chi-squared and beta draws
 * built on gamma. ChiSquaredDist and BetaDist hold GammaDist objects built in make, so parameters
 * are checked once and sample only consumes generator words.
 */
#include "math/random.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <numbers>

namespace qv {

namespace {
// A nonzero value is an errno that every entropy read reports instead of reading; it is atomic
// because tests and readers may touch it from different threads.
std::atomic<int> g_entropy_failure{0};
}

void os_entropy_failure_for_tests(int errno_value) { g_entropy_failure.store(errno_value); }

Result<ChaChaRng> chacha_from_os_entropy(int rounds) {
  std::array<uint8_t, 32> key{};
  int rc;
  int e;
  if (const int forced = g_entropy_failure.load(); forced != 0) {
    rc = -1;
    e = forced;
  } else {
    rc = ::getentropy(key.data(), key.size());
    // errno is captured right after the call, before other calls can overwrite it.
    e = errno;
  }
  if (rc != 0) {
    // A failure with no positive errno has no system text to format, so a fixed message is
    // returned.
    if (e <= 0) return err("errno: did not return a positive value");
    return err(fmt::format("{} (os error {})", std::strerror(e), e));
  }
  return ChaChaRng::from_key_bytes(key, rounds);
}

double standard_normal(ChaChaRng& rng) {
  // u1 lies in (0, 1], so log(u1) is finite; u1 = 1 gives a factor of 0.
  const double u1 = uniform01_open0(rng);
  const double u2 = uniform01(rng);
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

Result<GammaDist> GammaDist::make(double shape, double scale) {
  if (!(shape > 0)) return err("shape is not positive in gamma distribution");
  if (!(scale > 0)) return err("scale is not positive in gamma distribution");
  GammaDist g;
  g.scale_ = scale;
  // Shapes below 1 are drawn as Gamma(shape + 1) and then scaled by U^(1/shape). Example: shape
  // 0.5 uses a = 1.5, d = 1.5 - 1/3 ≈ 1.1667 and c = 1/sqrt(10.5) ≈ 0.3086.
  g.boost_ = shape < 1;
  const double a = g.boost_ ? shape + 1 : shape;
  g.d_ = a - 1.0 / 3.0;
  g.c_ = 1.0 / std::sqrt(9.0 * g.d_);
  g.inv_shape_ = 1.0 / shape;
  return g;
}

double GammaDist::sample(ChaChaRng& rng) const {
  double x, v;
  for (;;) {
    x = standard_normal(rng);
    v = 1.0 + c_ * x;
    // A non-positive v would make the cube non-positive and log(v) undefined, so the normal draw
    // is repeated.
    if (v <= 0) continue;
    v = v * v * v;
    const double u = uniform01_open0(rng);
    const double x2 = x * x;
    // A cheap squeeze test that accepts most draws without a logarithm; the next line is the exact
    // acceptance test.
    if (u < 1.0 - 0.0331 * x2 * x2) break;
    if (std::log(u) < 0.5 * x2 + d_ * (1.0 - v + std::log(v))) break;
  }
  double g = d_ * v;
  if (boost_) g *= std::pow(uniform01_open0(rng), inv_shape_);
  return g * scale_;
}

Result<ChiSquaredDist> ChiSquaredDist::make(double k) {
  if (!(k > 0)) return err("degrees-of-freedom k is not positive in chi-squared distribution");
  auto g = GammaDist::make(0.5 * k, 2.0);
  if (!g) return g.take_error();
  return ChiSquaredDist(*g);
}

Result<BetaDist> BetaDist::make(double alpha, double beta) {
  if (!(alpha > 0)) return err("alpha is not positive in beta distribution");
  if (!(beta > 0)) return err("beta is not positive in beta distribution");
  auto ga = GammaDist::make(alpha, 1.0);
  auto gb = GammaDist::make(beta, 1.0);
  if (!ga) return ga.take_error();
  if (!gb) return gb.take_error();
  return BetaDist(alpha, beta, *ga, *gb);
}

double BetaDist::sample(ChaChaRng& rng) const {
  if (a_ < 1 && b_ < 1) {
    // Johnk: X = U^(1/a), Y = V^(1/b), accepted when X + Y <= 1; in
    // logarithms so that tiny powers do not underflow to 0/0.
    for (;;) {
      const double lx = std::log(uniform01_open0(rng)) / a_;
      const double ly = std::log(uniform01_open0(rng)) / b_;
      const double lm = std::max(lx, ly);
      // ls = log(X + Y), with the larger exponent factored out so that exp stays in range; the
      // sample X/(X + Y) is then exp(lx - ls).
      const double ls = lm + std::log(std::exp(lx - lm) + std::exp(ly - lm));
      if (ls <= 0) return std::exp(lx - ls);
    }
  }
  const double x = ga_.sample(rng);
  const double y = gb_.sample(rng);
  return x / (x + y);
}

}  // namespace qv
