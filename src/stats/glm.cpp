#include "stats/glm.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace qv {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The moment loop: xg[j] += X[i][j]*v, gg += v*v, gy += v*y[i] over the
// samples in order, with v = value(i). Small q0 keeps the accumulators in
// registers; each sum still runs over the samples in order.
template <int Q, class Value>
void accumulate_moments(const double* x, const double* y, size_t n, size_t q0, Value value,
                        double* xg, double& gg_out, double& gy_out) {
  double gg = 0.0, gy = 0.0;
  if constexpr (Q >= 0) {
    std::array<double, Q> acc{};
    for (size_t i = 0; i < n; ++i) {
      const double v = value(i);
      const double* xi = x + i * Q;
      for (int j = 0; j < Q; ++j) acc[j] += xi[j] * v;
      gg += v * v;
      gy += v * y[i];
    }
    for (int j = 0; j < Q; ++j) xg[j] = acc[j];
  } else {
    std::fill(xg, xg + q0, 0.0);
    for (size_t i = 0; i < n; ++i) {
      const double v = value(i);
      const double* xi = x + i * q0;
      for (size_t j = 0; j < q0; ++j) xg[j] += xi[j] * v;
      gg += v * v;
      gy += v * y[i];
    }
  }
  gg_out = gg;
  gy_out = gy;
}

template <class Value>
void moments(const GlmScan& s, Value value, GlmWorkspace& ws, double& gg, double& gy) {
  const double* x = s.x.data();
  const double* y = s.y.data();
  const size_t n = static_cast<size_t>(s.n);
  double* xg = ws.xg.data();
  switch (s.q0) {
    case 0: return accumulate_moments<0>(x, y, n, 0, value, xg, gg, gy);
    case 1: return accumulate_moments<1>(x, y, n, 1, value, xg, gg, gy);
    case 2: return accumulate_moments<2>(x, y, n, 2, value, xg, gg, gy);
    case 3: return accumulate_moments<3>(x, y, n, 3, value, xg, gg, gy);
    case 4: return accumulate_moments<4>(x, y, n, 4, value, xg, gg, gy);
    case 5: return accumulate_moments<5>(x, y, n, 5, value, xg, gg, gy);
    case 6: return accumulate_moments<6>(x, y, n, 6, value, xg, gg, gy);
    case 7: return accumulate_moments<7>(x, y, n, 7, value, xg, gg, gy);
    case 8: return accumulate_moments<8>(x, y, n, 8, value, xg, gg, gy);
    default: return accumulate_moments<-1>(x, y, n, s.q0, value, xg, gg, gy);
  }
}
}  // namespace

void glm_cross_moments(std::span<const double> x, std::span<const double> y, size_t q0,
                       std::vector<double>& xty, double& yty) {
  xty.assign(q0, 0.0);
  yty = 0.0;
  for (size_t i = 0; i < y.size(); ++i) {
    const double yi = y[i];
    for (size_t j = 0; j < q0; ++j) xty[j] += x[i * q0 + j] * yi;
    yty += yi * yi;
  }
}

void glm_bordered_inverse(std::span<const double> ixx, std::span<const double> b, double inv,
                          size_t q0, std::span<double> m) {
  const size_t k = q0 + 1;
  for (size_t i = 0; i < q0; ++i)
    for (size_t j = 0; j < q0; ++j) m[i * k + j] = b[i] * b[j] * inv + ixx[i * q0 + j];
  m[q0 * k + q0] = inv;
  for (size_t i = 0; i < q0; ++i) {
    const double v = -b[i] * inv;
    m[q0 * k + i] = v;
    m[i * k + q0] = v;
  }
}

GlmFit glm_marker_fit(const GlmScan& s, double gg, double gy, GlmWorkspace& ws) {
  const size_t q0 = s.q0;
  const double* ixx = s.ixx.data();
  for (size_t i = 0; i < q0; ++i) {
    double acc = 0.0;
    for (size_t j = 0; j < q0; ++j) acc += ixx[j * q0 + i] * ws.xg[j];
    ws.b[i] = acc;
  }
  double sc = gg;
  for (size_t i = 0; i < q0; ++i) sc -= ws.b[i] * ws.xg[i];
  GlmFit f;
  const int32_t n32 = static_cast<int32_t>(static_cast<uint32_t>(s.n));
  const int32_t q32 = static_cast<int32_t>(static_cast<uint32_t>(q0));
  if (sc < 1e-8) {
    f.inv = 0.0;
    f.df = n32 - q32;
  } else {
    f.inv = 1.0 / sc;
    f.df = n32 - q32 - 1;
  }
  if (f.df <= 0) return f;
  glm_bordered_inverse(s.ixx, ws.b, f.inv, q0, ws.m);
  for (size_t j = 0; j < q0; ++j) ws.rhs[j] = s.xty[j];
  ws.rhs[q0] = gy;
  const size_t k = q0 + 1;
  for (size_t i = 0; i < k; ++i) {
    double acc = 0.0;
    for (size_t j = 0; j < k; ++j) acc += ws.m[i * k + j] * ws.rhs[j];
    ws.coef[i] = acc;
  }
  double rss = s.yty;
  for (size_t i = 0; i < k; ++i) rss -= ws.coef[i] * ws.rhs[i];
  f.sigma2 = rss / static_cast<double>(f.df);
  f.fitted = true;
  return f;
}

std::array<double, 4> glm_marker_test(const GlmScan& s, double gg, double gy, GlmWorkspace& ws) {
  constexpr std::array<double, 4> kNone{kNaN, kNaN, kNaN, kNaN};
  const GlmFit f = glm_marker_fit(s, gg, gy, ws);
  if (!f.fitted) return kNone;
  const size_t q0 = s.q0;
  const double beta = ws.coef[q0];
  if (f.inv == 0.0 || !std::isfinite(beta)) return kNone;
  const double var = f.sigma2 * ws.m[q0 * (q0 + 1) + q0];
  const double se = std::sqrt(var);
  if (var == 0.0 || !std::isfinite(se)) return kNone;
  const double t = beta / se;
  return {beta, se, student_t_two_sided_p(f.df, t), glm_lrt_p(s.n, t, f.df)};
}

double incomplete_beta_cf(double a, double b, double x) {
  constexpr double kFpMin = 1e-300;
  constexpr double kEps = 3e-14;
  const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
  double c = 1.0;
  double d = 1.0 - qab * x / qap;
  if (std::fabs(d) < kFpMin) d = kFpMin;
  d = 1.0 / d;
  double h = d;
  for (int k = 1; k <= 200; ++k) {
    const double kd = k;
    const double k2 = 2.0 * kd;
    double aa = kd * (b - kd) * x / ((qam + k2) * (a + k2));
    d = 1.0 + aa * d;
    if (std::fabs(d) < kFpMin) d = kFpMin;
    d = 1.0 / d;
    c = 1.0 + aa / c;
    if (std::fabs(c) < kFpMin) c = kFpMin;
    h *= d * c;
    aa = -(a + kd) * (qab + kd) * x / ((a + k2) * (qap + k2));
    d = 1.0 + aa * d;
    if (std::fabs(d) < kFpMin) d = kFpMin;
    d = 1.0 / d;
    c = 1.0 + aa / c;
    if (std::fabs(c) < kFpMin) c = kFpMin;
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1.0) < kEps) break;
  }
  return h;
}

double student_t_two_sided_p(int32_t df, double t) {
  if (std::isinf(t)) return DBL_MIN;
  if (std::isnan(t)) return kNaN;
  const double dfd = static_cast<double>(df);
  const double x = dfd / (t * t + dfd);
  if (std::isnan(x) || x < 0.0 || x > 1.0) return 1.0;
  if (x == 0.0) return 0.0;
  if (x == 1.0) return 1.0;
  const double a = dfd / 2.0, b = 0.5;
  const double lbeta = std::lgamma(a) + std::lgamma(0.5) - std::lgamma(a + 0.5);
  const double front = std::exp(a * std::log(x) + b * std::log(1.0 - x) - lbeta);
  double p;
  if (x < (a + 1.0) / (a + b + 2.0)) p = front * incomplete_beta_cf(a, b, x) / a;
  else p = 1.0 - front * incomplete_beta_cf(b, a, 1.0 - x) / b;
  if (!std::isfinite(p)) return 1.0;
  return std::min(1.0, std::max(DBL_MIN, p));
}

double glm_lrt_p(uint64_t n, double t, int32_t df) {
  const double t2 = t * t;
  if (!std::isfinite(t2)) return kNaN;
  const double stat = static_cast<double>(n) * std::log(1.0 + t2 / static_cast<double>(df));
  if (std::isnan(stat) || std::isinf(stat) || stat < 0.0) return kNaN;
  double p = std::erfc(std::sqrt(stat * 0.5));
  if (!std::isfinite(p)) p = 1.0;
  return std::min(1.0, std::max(DBL_MIN, p));
}

void dense_marker_moments(const GlmScan& s, const float* g, ptrdiff_t stride, GlmWorkspace& ws,
                          double& gg, double& gy) {
  if (stride == 1) {
    moments(s, [g](size_t i) { return static_cast<double>(g[i]); }, ws, gg, gy);
  } else {
    moments(s, [g, stride](size_t i) { return static_cast<double>(g[static_cast<ptrdiff_t>(i) * stride]); },
            ws, gg, gy);
  }
}

PackedSelection packed_selection(std::span<const size_t> samples, uint64_t n_samples) {
  PackedSelection sel;
  sel.identity = samples.size() == n_samples;
  for (size_t i = 0; sel.identity && i < samples.size(); ++i) sel.identity = samples[i] == i;
  if (!sel.identity) {
    sel.byte_idx.resize(samples.size());
    sel.slot.resize(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
      sel.byte_idx[i] = static_cast<uint32_t>(samples[i] >> 2);
      sel.slot[i] = static_cast<uint8_t>((samples[i] & 3) * 2);
    }
  }
  return sel;
}

void packed_marker_moments(const uint8_t* row, uint64_t n_samples, bool flip, float maf,
                           const PackedSelection& sel, const GlmScan& s, GlmWorkspace& ws,
                           double& gg, double& gy) {
  const double two_f = 2.0 * static_cast<double>(maf);
  const double miss = two_f > 0.0 ? two_f : 0.0;
  const double table[4] = {flip ? 2.0 : 0.0, miss, 1.0, flip ? 0.0 : 2.0};
  if (sel.identity) {
    (void)n_samples;
    moments(s, [row, &table](size_t i) { return table[(row[i >> 2] >> ((i & 3) * 2)) & 3]; }, ws,
            gg, gy);
  } else {
    const uint32_t* bi = sel.byte_idx.data();
    const uint8_t* sh = sel.slot.data();
    moments(s, [row, bi, sh, &table](size_t i) { return table[(row[bi[i]] >> sh[i]) & 3]; }, ws,
            gg, gy);
  }
}

// ---------------------------------------------------------------------------
// Covariate inverse.

Result<std::vector<double>> ixx_from_x_qr(std::span<const double> x, size_t n, size_t q0) {
  if (q0 == 0) return err("X has zero columns");
  if (x.size() != n * q0) return err("X shape mismatch");
  if (n <= q0) return err(fmt::format("n too small for LM design: n={}, q0={}", n, q0));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < q0; ++j)
      if (!std::isfinite(x[i * q0 + j]))
        return err(fmt::format("X has a non-finite value at row {}, column {}: {}", i, j,
                               x[i * q0 + j]));
  using Mat = Eigen::MatrixXd;
  Mat a(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(q0));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < q0; ++j) a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = x[i * q0 + j];
  Eigen::HouseholderQR<Mat> qr(a);
  const auto q = static_cast<Eigen::Index>(q0);
  Mat r = qr.matrixQR().topRows(q).triangularView<Eigen::Upper>();
  if (r.rows() != q || r.cols() != q)
    return err(fmt::format("unexpected R shape from QR: got {}x{}, expected {}x{}", r.rows(),
                           r.cols(), q0, q0));
  // A pivot that is zero, or negligible beside the largest one (a duplicated
  // column leaves about 1e-16 of it), means a singular design.
  double pivot_max = 0.0;
  for (Eigen::Index i = 0; i < q; ++i) pivot_max = std::max(pivot_max, std::fabs(r(i, i)));
  bool singular = false;
  for (Eigen::Index i = 0; i < q; ++i)
    if (!(std::fabs(r(i, i)) > 1e-12 * pivot_max)) singular = true;
  Mat z;
  if (!singular) {
    z = r.triangularView<Eigen::Upper>().solve(Mat::Identity(q, q));
  } else {
    Eigen::JacobiSVD<Mat> svd(r, Eigen::ComputeFullU | Eigen::ComputeFullV);
    if (svd.matrixU().rows() != q) return err("SVD failed to produce U");
    if (svd.matrixV().rows() != q) return err("SVD failed to produce V^T");
    const auto& s = svd.singularValues();
    double s_max = 0.0;
    for (Eigen::Index i = 0; i < s.size(); ++i) s_max = std::max(s_max, s(i));
    const double cut = 1e-12 * std::max(s_max, 1.0);
    Eigen::VectorXd rec(s.size());
    for (Eigen::Index i = 0; i < s.size(); ++i)
      rec(i) = (std::isfinite(s(i)) && s(i) > cut) ? 1.0 / s(i) : 0.0;
    z = svd.matrixV() * rec.asDiagonal() * svd.matrixU().transpose();
  }
  // ixx = Z Z', one dot product per pair so that it is exactly symmetric.
  std::vector<double> out(q0 * q0);
  for (Eigen::Index i = 0; i < q; ++i)
    for (Eigen::Index j = i; j < q; ++j) {
      const double v = z.row(i).dot(z.row(j));
      out[static_cast<size_t>(i) * q0 + static_cast<size_t>(j)] = v;
      out[static_cast<size_t>(j) * q0 + static_cast<size_t>(i)] = v;
    }
  return out;
}

}  // namespace qv
