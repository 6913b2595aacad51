#include "stats/glm.h"

#include "math/linalg.h"

#include <Eigen/Dense>
#include <immintrin.h>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace qv {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A residual sum of squares at most this share of y'y (at unit size) is the
// rounding of y'y - coef'rhs, a few 1e-16: the fit is perfect.
constexpr double kGlmRssRounding = 1e-12;

// Per column of x (n x q, row-major) the binary exponent of its largest
// magnitude, which that magnitude divided by 2^e brings into [1, 2): one
// below max_abs_exponent's (a column of zeros is scaled by 2, still zeros).
std::vector<int> column_exponents(std::span<const double> x, size_t n, size_t q) {
  std::vector<int> e = column_max_abs_exponents(x, n, q);
  for (int& v : e) --v;
  return e;
}

// Scalar group moments: lane after lane, each sum over the samples in order.
// Small q0 keeps the accumulators in registers.
template <int Q>
void group_moments_scalar(const double* x, const double* y, size_t n, size_t q0,
                          const double* dec, double* xg, double* gg_out, double* gy_out) {
  for (size_t l = 0; l < kGlmLanes; ++l) {
    double gg = 0.0, gy = 0.0;
    double* out = xg + l * q0;
    if constexpr (Q >= 0) {
      std::array<double, Q> acc{};
      for (size_t i = 0; i < n; ++i) {
        const double v = dec[i * kGlmLanes + l];
        const double* xi = x + i * Q;
#pragma GCC unroll 16
        for (int j = 0; j < Q; ++j) acc[j] += xi[j] * v;
        gg += v * v;
        gy += v * y[i];
      }
      for (int j = 0; j < Q; ++j) out[j] = acc[j];
    } else {
      std::fill(out, out + q0, 0.0);
      for (size_t i = 0; i < n; ++i) {
        const double v = dec[i * kGlmLanes + l];
        const double* xi = x + i * q0;
        for (size_t j = 0; j < q0; ++j) out[j] += xi[j] * v;
        gg += v * v;
        gy += v * y[i];
      }
    }
    gg_out[l] = gg;
    gy_out[l] = gy;
  }
}

// AVX2 accumulators of a group: one lane per marker, separate multiply and
// add (no fused multiply-add) so that every lane rounds exactly as the scalar
// loop does.
template <int Q>
struct Avx2Moments {
  __m256d acc[Q > 0 ? Q : 1];
  __m256d gg, gy;
  __attribute__((target("avx2"), always_inline)) inline void init() {
#pragma GCC unroll 16
    for (int j = 0; j < Q; ++j) acc[j] = _mm256_setzero_pd();
    gg = _mm256_setzero_pd();
    gy = _mm256_setzero_pd();
  }
  // Sample with covariate row xi, phenotype *yi and lane values v.
  __attribute__((target("avx2"), always_inline)) inline void add(const double* xi,
                                                                  const double* yi, __m256d v) {
#pragma GCC unroll 16
    for (int j = 0; j < Q; ++j)
      acc[j] = _mm256_add_pd(acc[j], _mm256_mul_pd(_mm256_broadcast_sd(xi + j), v));
    gg = _mm256_add_pd(gg, _mm256_mul_pd(v, v));
    gy = _mm256_add_pd(gy, _mm256_mul_pd(v, _mm256_broadcast_sd(yi)));
  }
  __attribute__((target("avx2"), always_inline)) inline void store(double* xg, double* gg_out,
                                                                    double* gy_out) {
    alignas(32) double lanes[4];
    for (int j = 0; j < Q; ++j) {
      _mm256_store_pd(lanes, acc[j]);
      for (size_t l = 0; l < 4; ++l) xg[l * Q + j] = lanes[l];
    }
    _mm256_storeu_pd(gg_out, gg);
    _mm256_storeu_pd(gy_out, gy);
  }
};

template <int Q>
__attribute__((target("avx2"))) void group_moments_avx2(const double* x, const double* y,
                                                         size_t n, const double* dec, double* xg,
                                                         double* gg_out, double* gy_out) {
  static_assert(kGlmLanes == 4);
  Avx2Moments<Q> a;
  a.init();
  for (size_t i = 0; i < n; ++i) a.add(x + i * Q, y + i, _mm256_loadu_pd(dec + i * 4));
  a.store(xg, gg_out, gy_out);
}

// Moments of a group for any q0: the columns in tiles of up to kTile held in
// registers, one pass over the samples per tile (the decoded lanes stay in
// cache between passes); g'g and g'y ride along with the first tile. Each
// sum runs over the samples in order, as in the scalar loop, so the bits are
// the same. Measured against the scalar loop it replaces at q0 = 21 (1,940
// samples, one thread): about 3.5 times faster.
constexpr int kTile = 8;

template <int W>
__attribute__((target("avx2"))) void group_moments_tile_avx2(const double* x, const double* y,
                                                              size_t n, size_t q0, size_t j0,
                                                              const double* dec, double* xg,
                                                              double* gg_out, double* gy_out) {
  __m256d acc[W];
#pragma GCC unroll 8
  for (int j = 0; j < W; ++j) acc[j] = _mm256_setzero_pd();
  __m256d gg = _mm256_setzero_pd(), gy = _mm256_setzero_pd();
  const bool first = j0 == 0;
  for (size_t i = 0; i < n; ++i) {
    const __m256d v = _mm256_loadu_pd(dec + i * 4);
    const double* xi = x + i * q0 + j0;
#pragma GCC unroll 8
    for (int j = 0; j < W; ++j)
      acc[j] = _mm256_add_pd(acc[j], _mm256_mul_pd(_mm256_broadcast_sd(xi + j), v));
    if (first) {
      gg = _mm256_add_pd(gg, _mm256_mul_pd(v, v));
      gy = _mm256_add_pd(gy, _mm256_mul_pd(v, _mm256_broadcast_sd(y + i)));
    }
  }
  alignas(32) double lanes[4];
  for (int j = 0; j < W; ++j) {
    _mm256_store_pd(lanes, acc[j]);
    for (size_t l = 0; l < 4; ++l) xg[l * q0 + j0 + static_cast<size_t>(j)] = lanes[l];
  }
  if (first) {
    _mm256_storeu_pd(gg_out, gg);
    _mm256_storeu_pd(gy_out, gy);
  }
}

__attribute__((target("avx2"))) void group_moments_any_avx2(const double* x, const double* y,
                                                             size_t n, size_t q0, const double* dec,
                                                             double* xg, double* gg_out,
                                                             double* gy_out) {
  static_assert(kGlmLanes == 4 && kTile == 8);
  for (size_t j0 = 0; j0 < q0; j0 += kTile) {
    const size_t w = std::min<size_t>(kTile, q0 - j0);
    switch (w) {
      case 1: group_moments_tile_avx2<1>(x, y, n, q0, j0, dec, xg, gg_out, gy_out); break;
      case 2: group_moments_tile_avx2<2>(x, y, n, q0, j0, dec, xg, gg_out, gy_out); break;
      case 3: group_moments_tile_avx2<3>(x, y, n, q0, j0, dec, xg, gg_out, gy_out); break;
      case 4: group_moments_tile_avx2<4>(x, y, n, q0, j0, dec, xg, gg_out, gy_out); break;
      case 5: group_moments_tile_avx2<5>(x, y, n, q0, j0, dec, xg, gg_out, gy_out); break;
      case 6: group_moments_tile_avx2<6>(x, y, n, q0, j0, dec, xg, gg_out, gy_out); break;
      case 7: group_moments_tile_avx2<7>(x, y, n, q0, j0, dec, xg, gg_out, gy_out); break;
      default: group_moments_tile_avx2<8>(x, y, n, q0, j0, dec, xg, gg_out, gy_out); break;
    }
  }
}

// The 2-bit codes of the four rows at one sample, gathered into one byte
// (lane l at bits 2l): `u` holds the rows' bytes at bits 8l, `shift` the
// sample's position in its byte. The multiply moves the four codes next to
// each other; no carry reaches bit 24.
inline uint32_t group_code_index(uint32_t u, unsigned shift) {
  const uint32_t c = (u >> shift) & 0x03030303u;
  return (c * ((1u << 24) | (1u << 18) | (1u << 12) | (1u << 6))) >> 24;
}

// Packed group moments straight from the rows: per sample the four codes
// index a table of 256 lane vectors built from the rows' value tables.
template <int Q>
__attribute__((target("avx2"))) void packed_group_moments_avx2(
    const double* x, const double* y, size_t n, const uint8_t* const rows[4], const double* lut,
    const PackedSelection& sel, double* xg, double* gg_out, double* gy_out) {
  Avx2Moments<Q> a;
  a.init();
  const uint8_t *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
  if (sel.identity) {
    const size_t whole = n >> 2;
    for (size_t b = 0; b < whole; ++b) {
      const uint32_t u = uint32_t{r0[b]} | (uint32_t{r1[b]} << 8) | (uint32_t{r2[b]} << 16) |
                         (uint32_t{r3[b]} << 24);
      // One sample at a time keeps the accumulators in registers.
#pragma GCC unroll 1
      for (unsigned k = 0; k < 4; ++k) {
        const size_t i = b * 4 + k;
        a.add(x + i * Q, y + i, _mm256_load_pd(lut + 4 * group_code_index(u, 2 * k)));
      }
    }
    for (size_t i = whole * 4; i < n; ++i) {
      const size_t b = i >> 2;
      const uint32_t u = uint32_t{r0[b]} | (uint32_t{r1[b]} << 8) | (uint32_t{r2[b]} << 16) |
                         (uint32_t{r3[b]} << 24);
      a.add(x + i * Q, y + i,
            _mm256_loadu_pd(lut + 4 * group_code_index(u, static_cast<unsigned>((i & 3) * 2))));
    }
  } else {
    const uint32_t* bi = sel.byte_idx.data();
    const uint8_t* sh = sel.shift.data();
    for (size_t i = 0; i < n; ++i) {
      const uint32_t b = bi[i];
      const uint32_t u = uint32_t{r0[b]} | (uint32_t{r1[b]} << 8) | (uint32_t{r2[b]} << 16) |
                         (uint32_t{r3[b]} << 24);
      a.add(x + i * Q, y + i, _mm256_loadu_pd(lut + 4 * group_code_index(u, sh[i])));
    }
  }
  a.store(xg, gg_out, gy_out);
}

const EnvSwitch kGlmForceScalar{"QV_GLM_FORCE_SCALAR"};

bool glm_use_avx2() {
  static const bool use = cpu_has_avx2() && !kGlmForceScalar.get();
  return use;
}

template <int Q>
void group_moments(const GlmScan& s, GlmGroupScratch& gs) {
  const size_t n = static_cast<size_t>(s.n);
  if (glm_use_avx2() && Q >= 0) {
    constexpr int QQ = Q >= 0 ? Q : 0;
    group_moments_avx2<QQ>(s.x.data(), s.y.data(), n, gs.dec.data(), gs.xg.data(), gs.gg, gs.gy);
  } else if (glm_use_avx2()) {
    group_moments_any_avx2(s.x.data(), s.y.data(), n, s.q0, gs.dec.data(), gs.xg.data(), gs.gg,
                           gs.gy);
  } else {
    group_moments_scalar<Q>(s.x.data(), s.y.data(), n, s.q0, gs.dec.data(), gs.xg.data(), gs.gg,
                            gs.gy);
  }
}
template <int Q>
void packed_group_moments(const GlmScan& s, const PackedGroup& pg, const PackedSelection& sel,
                          GlmGroupScratch& gs) {
  if (glm_use_avx2() && Q >= 0) {
    constexpr int QQ = Q >= 0 ? Q : 0;
    alignas(32) double lut[256 * 4];
    for (unsigned idx = 0; idx < 256; ++idx)
      for (size_t l = 0; l < 4; ++l) lut[idx * 4 + l] = pg.table[l][(idx >> (2 * l)) & 3];
    packed_group_moments_avx2<QQ>(s.x.data(), s.y.data(), static_cast<size_t>(s.n), pg.rows, lut,
                                  sel, gs.xg.data(), gs.gg, gs.gy);
  } else {
    for (size_t l = 0; l < kGlmLanes; ++l)
      decode_packed_lane(pg.rows[l], pg.table[l], sel, s.n, gs.dec.data(), l);
    group_moments<Q>(s, gs);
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
  // At unit size the marker is judged by the share of its sum of squares
  // outside the covariates' span (what is left of a constant beside an
  // intercept is rounding of g'g, which grows with n and g's units); an all-
  // zero marker has none. A NaN share is no verdict: it propagates.
  const bool collinear = s.unit ? sc <= kMarkerSpanShare * gg : sc < 1e-8;
  if (collinear) {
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
  // y'y - coef'rhs keeps rounding of y'y where the fit is perfect: at unit
  // size what is within that rounding is no residual.
  if (s.unit && rss <= kGlmRssRounding * s.yty) rss = 0.0;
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
  const double pwald = student_t_two_sided_p(f.df, t), plrt = glm_lrt_p(s.n, t, f.df);
  if (!s.unit) return {beta, se, pwald, plrt};
  const double b = beta * s.y_scale, e = se * s.y_scale;
  if (!(std::isfinite(b) && std::isfinite(e)) && s.out_of_range) *s.out_of_range = true;
  return {b, e, pwald, plrt};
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
  if (x == 0.0) return DBL_MIN;  // p = 0, raised to the floor below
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
  return chi2_df1_p(stat);
}

double chi2_df1_p(double x) {
  if (!(std::isfinite(x) && x > 0.0)) return 1.0;
  const double p = std::erfc(std::sqrt(x * 0.5));
  if (!std::isfinite(p) || p > 1.0) return 1.0;
  return std::max(p, DBL_MIN);
}

void glm_group_moments(const GlmScan& s, GlmGroupScratch& gs) {
  switch (s.q0) {
    case 0: return group_moments<0>(s, gs);
    case 1: return group_moments<1>(s, gs);
    case 2: return group_moments<2>(s, gs);
    case 3: return group_moments<3>(s, gs);
    case 4: return group_moments<4>(s, gs);
    case 5: return group_moments<5>(s, gs);
    case 6: return group_moments<6>(s, gs);
    case 7: return group_moments<7>(s, gs);
    case 8: return group_moments<8>(s, gs);
    default: return group_moments<-1>(s, gs);
  }
}

GlmGroupScratch::GlmGroupScratch(uint64_t n, size_t q0) : xg(kGlmLanes * q0) {
  thread_local std::vector<double> buffer;
  const size_t len = static_cast<size_t>(n) * kGlmLanes;
  if (buffer.size() < len) buffer.resize(len);
  dec = std::span<double>(buffer.data(), len);
}

void glm_packed_group_moments(const GlmScan& s, const PackedGroup& pg, const PackedSelection& sel,
                              GlmGroupScratch& gs) {
  switch (s.q0) {
    case 0: return packed_group_moments<0>(s, pg, sel, gs);
    case 1: return packed_group_moments<1>(s, pg, sel, gs);
    case 2: return packed_group_moments<2>(s, pg, sel, gs);
    case 3: return packed_group_moments<3>(s, pg, sel, gs);
    case 4: return packed_group_moments<4>(s, pg, sel, gs);
    case 5: return packed_group_moments<5>(s, pg, sel, gs);
    case 6: return packed_group_moments<6>(s, pg, sel, gs);
    case 7: return packed_group_moments<7>(s, pg, sel, gs);
    case 8: return packed_group_moments<8>(s, pg, sel, gs);
    default: return packed_group_moments<-1>(s, pg, sel, gs);
  }
}

void decode_dense_lane(const float* g, ptrdiff_t stride, uint64_t n, double* dec, size_t lane) {
  double* d = dec + lane;
  if (stride == 1) {
    for (uint64_t i = 0; i < n; ++i) d[i * kGlmLanes] = static_cast<double>(g[i]);
  } else {
    for (uint64_t i = 0; i < n; ++i)
      d[i * kGlmLanes] = static_cast<double>(g[static_cast<ptrdiff_t>(i) * stride]);
  }
}

namespace {
// Four contiguous float32 rows into the interleaved buffer: 4x4 blocks are
// transposed in registers and widened, one store per sample. Widening is
// exact, so this equals four decode_dense_lane calls.
__attribute__((target("avx2"))) void interleave_four_rows_avx2(const float* const rows[],
                                                                uint64_t n, double* dec) {
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128 r0 = _mm_loadu_ps(rows[0] + i), r1 = _mm_loadu_ps(rows[1] + i);
    __m128 r2 = _mm_loadu_ps(rows[2] + i), r3 = _mm_loadu_ps(rows[3] + i);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm256_storeu_pd(dec + i * 4, _mm256_cvtps_pd(r0));
    _mm256_storeu_pd(dec + i * 4 + 4, _mm256_cvtps_pd(r1));
    _mm256_storeu_pd(dec + i * 4 + 8, _mm256_cvtps_pd(r2));
    _mm256_storeu_pd(dec + i * 4 + 12, _mm256_cvtps_pd(r3));
  }
  for (; i < n; ++i)
    for (size_t l = 0; l < 4; ++l) dec[i * 4 + l] = static_cast<double>(rows[l][i]);
}
}  // namespace

void glm_dense_group_moments(const GlmScan& s, const float* const rows[], ptrdiff_t stride,
                             size_t lanes, GlmGroupScratch& gs) {
  if (lanes == kGlmLanes && stride == 1 && glm_use_avx2()) {
    interleave_four_rows_avx2(rows, s.n, gs.dec.data());
    glm_group_moments(s, gs);
    return;
  }
  for (size_t l = 0; l < kGlmLanes; ++l) {
    if (l < lanes) decode_dense_lane(rows[l], stride, s.n, gs.dec.data(), l);
    else clear_lane(s.n, gs.dec.data(), l);
  }
  glm_group_moments(s, gs);
}

void clear_lane(uint64_t n, double* dec, size_t lane) {
  for (uint64_t i = 0; i < n; ++i) dec[i * kGlmLanes + lane] = 0.0;
}

PackedSelection packed_selection(std::span<const size_t> samples, uint64_t n_samples) {
  PackedSelection sel;
  sel.identity = samples.size() == n_samples;
  for (size_t i = 0; sel.identity && i < samples.size(); ++i) sel.identity = samples[i] == i;
  if (!sel.identity) {
    sel.byte_idx.resize(samples.size());
    sel.shift.resize(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
      sel.byte_idx[i] = static_cast<uint32_t>(samples[i] >> 2);
      sel.shift[i] = static_cast<uint8_t>((samples[i] & 3) * 2);
    }
  }
  return sel;
}

void packed_code_table(bool flip, float maf, double table[4]) {
  const double two_f = 2.0 * static_cast<double>(maf);
  const double miss = two_f > 0.0 ? two_f : 0.0;
  table[0] = flip ? 2.0 : 0.0;
  table[1] = miss;
  table[2] = 1.0;
  table[3] = flip ? 0.0 : 2.0;
}

void decode_packed_lane(const uint8_t* row, const double table[4], const PackedSelection& sel,
                        uint64_t n, double* dec, size_t lane) {
  double* d = dec + lane;
  if (sel.identity) {
    // A whole byte (four samples) at a time, then the tail of the last byte.
    const uint64_t whole = n >> 2;
    for (uint64_t b = 0; b < whole; ++b) {
      const unsigned byte = row[b];
      double* o = d + b * 4 * kGlmLanes;
      o[0] = table[byte & 3];
      o[kGlmLanes] = table[(byte >> 2) & 3];
      o[2 * kGlmLanes] = table[(byte >> 4) & 3];
      o[3 * kGlmLanes] = table[byte >> 6];
    }
    for (uint64_t i = whole * 4; i < n; ++i)
      d[i * kGlmLanes] = table[(row[i >> 2] >> ((i & 3) * 2)) & 3];
  } else {
    const uint32_t* bi = sel.byte_idx.data();
    const uint8_t* sh = sel.shift.data();
    for (uint64_t i = 0; i < n; ++i) d[i * kGlmLanes] = table[(row[bi[i]] >> sh[i]) & 3];
  }
}

// ---------------------------------------------------------------------------
// Covariate inverse.

Result<std::vector<double>> ixx_from_x_qr(std::span<const double> x, size_t n, size_t q0) {
  if (q0 == 0) return err(kGlmNoColumns);
  if (x.size() != n * q0) return err("X shape mismatch");
  // n against the design's rank, not its column count: (X'X)^+ of a design
  // with columns that add nothing is that of its span (the SVD route below).
  if (n <= q0)
    if (const auto rank = design_rank(x, n, q0, DesignValues::Exact); rank && n <= *rank)
      return err(fmt::format("n too small for LM design: n={}, q0={}", n, *rank) +
                 design_rank_note("x", q0, *rank));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < q0; ++j)
      if (!std::isfinite(x[i * q0 + j]))
        return err(fmt::format("X has a non-finite value at row {}, column {}: {}", i, j,
                               x[i * q0 + j]));
  // Each column divided by a power of two near its largest magnitude: exact,
  // and the pivot and singular-value cuts below then judge the columns' span,
  // not their units (a column in units 1e16 times smaller than another's is
  // no zero pivot). ixx is scaled back at the end.
  const std::vector<int> col_exp = column_exponents(x, n, q0);
  using Mat = Eigen::MatrixXd;
  // Fewer rows than columns (a design of lower rank): zero rows leave X'X as
  // it is and give R its q0 x q0 shape.
  Mat a = Mat::Zero(static_cast<Eigen::Index>(std::max(n, q0)), static_cast<Eigen::Index>(q0));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < q0; ++j)
      a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) =
          std::ldexp(x[i * q0 + j], -col_exp[j]);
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
      const double v = std::ldexp(z.row(i).dot(z.row(j)),
                                  -col_exp[static_cast<size_t>(i)] - col_exp[static_cast<size_t>(j)]);
      out[static_cast<size_t>(i) * q0 + static_cast<size_t>(j)] = v;
      out[static_cast<size_t>(j) * q0 + static_cast<size_t>(i)] = v;
    }
  return out;
}

// ---------------------------------------------------------------------------
// The covariate side at unit size.

namespace {
// A kept column takes part in a dropped column's combination when its share
// of that column's norm is above this: the dropped column then fixes only
// the sum of their effects. Unrelated columns show rounding there (a few
// 1e-16 times the kept design's condition number).
constexpr double kAliasShare = 1e-8;

// 2^e when a double holds it, else 0 (scale_by then takes ldexp).
double power_of_two_factor(int e) { return e >= -1022 && e <= 1023 ? std::ldexp(1.0, e) : 0.0; }

// v 2^e: a product where the factor exists (exact but for a subnormal
// result, as ldexp), ldexp where it does not (subnormal data).
inline double scale_by(double v, double factor, int e) {
  return factor != 0.0 ? v * factor : std::ldexp(v, e);
}

// A span of `count` doubles inside `storage` that starts on a 64-byte
// boundary: the scan reads a sample's row of covariates (four doubles when
// there are four) from one cache line, as it does from a NumPy array; rows
// across two lines cost the moments loop about 5 % (bench/lm_scan.py).
std::span<double> aligned_rows(size_t count, std::vector<double>& storage) {
  constexpr size_t kPad = 64 / sizeof(double);
  storage.assign(count + kPad, 0.0);
  const auto addr = reinterpret_cast<uintptr_t>(storage.data());
  const size_t skip = ((64 - addr % 64) % 64) / sizeof(double);
  return std::span<double>(storage.data() + skip, count);
}

}  // namespace

GlmUnitModel glm_unit_model(std::span<const double> x, size_t n, size_t q0,
                            std::span<const double> y) {
  using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const auto ni = static_cast<Eigen::Index>(n), qi = static_cast<Eigen::Index>(q0);
  GlmUnitModel u;
  u.n = n;
  GlmCovariateMap& cm = u.covariates;
  cm.q0 = q0;
  const std::vector<int> col_exp = column_exponents(x, n, q0);
  const int y_exp = max_abs_exponent(y.first(n)) - 1;
  std::vector<double> col_factor(q0);
  for (size_t j = 0; j < q0; ++j) col_factor[j] = power_of_two_factor(-col_exp[j]);
  const double y_factor = power_of_two_factor(-y_exp);
  std::vector<double> xs(n * q0), ys(n);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < q0; ++j) xs[i * q0 + j] = scale_by(x[i * q0 + j], col_factor[j], -col_exp[j]);
    ys[i] = scale_by(y[i], y_factor, -y_exp);
  }
  const double nd = static_cast<double>(n);
  const Eigen::Map<const RowMat> xs_m(xs.data(), ni, qi);
  const Eigen::Map<const Eigen::VectorXd> ys_v(ys.data(), ni);
  const UnitScaledDesign design = unit_scale_design_basis(xs, n, q0, nd, DesignValues::Exact);
  const std::vector<size_t>& kept = design.kept;
  u.x = aligned_rows(design.x.size(), u.x_storage);
  std::copy(design.x.begin(), design.x.end(), u.x.begin());
  const size_t r = kept.size();
  const auto ri = static_cast<Eigen::Index>(r);
  cm.rank = r;
  const Eigen::Map<const RowMat> basis(u.x.data(), ni, ri);
  // y's residual off the basis at unit size, and the shared test of an exact
  // fit (a residual that is the rounding of y's own values).
  UnitScaledPhenotype pheno = unit_scale_phenotype(design, ys);
  u.y = std::move(pheno.y);
  u.exact_fit = pheno.exact_fit;
  u.ixx.assign(r * r, 0.0);
  for (size_t k = 0; k < r; ++k) u.ixx[k * r + k] = 1.0 / nd;
  glm_cross_moments(u.x, u.y, r, u.xty, u.yty);
  cm.y_unit = pheno.scale;
  u.y_scale = std::ldexp(pheno.scale, y_exp);

  // t = basis' xs / n (r x q0): the columns' coordinates on the basis; a =
  // basis' ys / n, y's, in the units of the scan's y.
  const RowMat t = basis.transpose() * xs_m / nd;
  const Eigen::VectorXd a = basis.transpose() * ys_v / nd / pheno.scale;
  cm.a.assign(a.data(), a.data() + r);
  // W = T^-1 for the kept columns' T (upper triangular: the basis was built
  // from them in order), by back substitution.
  cm.w.assign(r * r, 0.0);
  const auto tk = [&](size_t k, size_t l) { return t(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(kept[l])); };
  for (size_t c = 0; c < r; ++c)
    for (size_t k = c + 1; k-- > 0;) {
      double v = k == c ? 1.0 : 0.0;
      for (size_t l = k + 1; l <= c; ++l) v -= tk(k, l) * cm.w[l * r + c];
      cm.w[k * r + c] = v / tk(k, k);
    }
  cm.wiw.assign(r, 0.0);
  for (size_t k = 0; k < r; ++k)
    for (size_t l = 0; l < r; ++l) cm.wiw[k] += cm.w[k * r + l] * cm.w[k * r + l] * u.ixx[l * r + l];
  cm.basis_row.assign(q0, -1);
  for (size_t k = 0; k < r; ++k) cm.basis_row[kept[k]] = static_cast<ptrdiff_t>(k);
  // A dropped column is a combination of kept ones (coefficients W t_d):
  // those that take part in it are no more fixed than it is.
  const Eigen::RowVectorXd norms = xs_m.colwise().norm();
  for (size_t d = 0; d < q0; ++d) {
    if (std::find(kept.begin(), kept.end(), d) != kept.end()) continue;
    const double norm_d = norms(static_cast<Eigen::Index>(d));
    for (size_t k = 0; k < r; ++k) {
      double c = 0.0;
      for (size_t l = k; l < r; ++l) c += cm.w[k * r + l] * t(static_cast<Eigen::Index>(l), static_cast<Eigen::Index>(d));
      if (std::fabs(c) * norms(static_cast<Eigen::Index>(kept[k])) > kAliasShare * norm_d)
        cm.basis_row[kept[k]] = -1;
    }
  }
  cm.exp.resize(q0);
  for (size_t j = 0; j < q0; ++j) cm.exp[j] = y_exp - col_exp[j];
  return u;
}

GlmScan GlmUnitModel::scan(std::atomic<bool>* out_of_range) const {
  GlmScan s;
  s.x = x;
  s.y = y;
  s.ixx = ixx;
  s.xty = xty;
  s.yty = yty;
  s.n = n;
  s.q0 = covariates.rank;
  s.unit = true;
  s.y_scale = y_scale;
  s.covariates = &covariates;
  s.out_of_range = out_of_range;
  return s;
}

Status glm_range_status(const GlmScan& s) {
  if (s.out_of_range && s.out_of_range->load())
    return err(ErrKind::Value,
               "y: an effect in the units of y and x lies beyond the double range; rescale y");
  return ok_status();
}

}  // namespace qv
