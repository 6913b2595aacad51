// Bounded one-dimensional minimisation by Brent's method (parabolic steps
// safeguarded by golden-section steps), shared by the variance-ratio searches
// over log10 lambda.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

namespace qv {

struct BrentResult {
  double x = 0.0;
  double fx = 0.0;
};

// Minimises cost over [min(low, high), max(low, high)] by parabolic steps
// safeguarded by golden-section steps, from x0 when given (callers keep it
// inside the interval), else from the midpoint. The relative tolerance is
// max(|tol|, 1e-12) (NaN gives 1e-12); max_iter == 0 returns the starting
// point after one evaluation; cost is evaluated at most 1 + max_iter times.
// Returns the best point evaluated.
template <class Cost>
BrentResult brent_minimize(const Cost& cost, double low, double high, double tol,
                           uint64_t max_iter, std::optional<double> x0 = std::nullopt) {
  constexpr double kGolden = 0.381966;
  constexpr double kEps = 2.220446049250313e-16;
  double a = std::min(low, high);
  double b = std::max(low, high);
  double x = x0 ? *x0 : (a + b) / 2.0;
  double w = x, v = x;
  double fx = cost(x);
  double fw = fx, fv = fx;
  double d = 0.0, e = 0.0;
  const double tol_rel = std::isnan(tol) ? 1e-12 : std::max(std::fabs(tol), 1e-12);
  for (uint64_t it = 0; it < max_iter; ++it) {
    const double xm = (a + b) / 2.0;
    const double tol1 = tol_rel * std::fabs(x) + kEps;
    const double tol2 = 2.0 * tol1;
    if (std::fabs(x - xm) <= tol2 - (b - a) / 2.0) break;
    bool golden = true;
    if (std::fabs(e) > tol1) {
      const double r = (x - w) * (fx - fv);
      const double q = (x - v) * (fx - fw);
      const double q2 = 2.0 * (q - r);
      if (std::fabs(q2) > kEps) {
        double num = (x - v) * q - (x - w) * r;
        if (q2 > 0.0) num = -num;
        const double step = num / std::fabs(q2);
        const double u = x + step;
        if (u - a >= tol2 && b - u >= tol2 && std::fabs(step) < std::fabs(e) / 2.0) {
          d = step;
          golden = false;
        }
      }
    }
    if (golden) {
      e = (x < xm ? b : a) - x;
      d = kGolden * e;
    }
    const double u = std::fabs(d) >= tol1 ? x + d : (d >= 0.0 ? x + tol1 : x - tol1);
    const double fu = cost(u);
    if (fu <= fx) {
      if (u >= x) a = x; else b = x;
      v = w; fv = fw;
      w = x; fw = fx;
      x = u; fx = fu;
    } else {
      if (u < x) a = u; else b = u;
      if (fu <= fw || w == x) {
        v = w; fv = fw;
        w = u; fw = fu;
      } else if (fu <= fv || v == x || v == w) {
        v = u; fv = fu;
      }
    }
  }
  return {x, fx};
}

}  // namespace qv
