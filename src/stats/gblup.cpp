// GBLUP REML: the eigenbasis fit, the marker-space fit and the driver of a
// whole call (see gblup.h).
#include "stats/gblup.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include "stats/parallel.h"

#include "math/blas.h"
#include "math/brent.h"
#include "io/plink_common.h"
#include "math/eigh.h"
#include "math/linalg.h"
#include "stats/grm.h"
#include "stats/gs_input.h"
#include "stats/packed_products.h"

namespace qv {

namespace {

// Floor applied to each s + lambda so that logs and divisions stay finite when a rounding-negative
// eigenvalue meets a small lambda; also the least A and Q for which a point counts as valid.
constexpr double kFloor = 1e-12;
constexpr double kLn2Pi = 1.8378770664093453;
// Cost handed to Brent for invalid points, far above any finite -REML, so the search moves away
// from them.
constexpr double kInvalidCost = 1e100;

// Splits the nanosecond count into whole seconds and a remainder before converting, e.g.
// 2,500,000,000 ns gives 2 + 0.5.
double seconds_of(std::chrono::steady_clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// The decomposition with its duration on the monotonic clock.
Result<EighResult> timed_eigh(const std::vector<double>& matrix, size_t n, double& seconds) {
  // Only the decomposition call is timed, not the copy of its result.
  const auto t0 = std::chrono::steady_clock::now();
  auto r = symmetric_eigh_default_driver(matrix, n);
  seconds = seconds_of(std::chrono::steady_clock::now() - t0);
  return r;
}

Error size_error(const char* what) { return err(ErrKind::Memory, fmt::format("cannot allocate the {}", what)); }

// a * b elements, or nullopt when the product does not fit.
std::optional<size_t> elements(uint64_t a, uint64_t b) {
  // Besides the product overflowing, a count whose bytes as doubles would not fit size_t is
  // refused; float buffers use the same limit.
  uint64_t n = 0;
  if (__builtin_mul_overflow(a, b, &n) || n > std::numeric_limits<size_t>::max() / sizeof(double))
    return std::nullopt;
  return static_cast<size_t>(n);
}

// ---------------------------------------------------------------------------
// Eigenbasis likelihood.

struct EigenState {
  // s holds the GRM eigenvalues, u1 is U'1 (the intercept column in the eigenbasis), uy is U'
  // times the centred phenotype; n is the sample count as a double.
  std::vector<double> s, u1, uy;
  double n = 0, c_reml = 0, c_ml = 0;
};

// One evaluation at a lambda: beta is the GLS intercept of the centred phenotype, q the weighted
// residual sum, ml and reml the profiled log-likelihoods; valid stays false on any failure.
struct EigenPoint {
  bool valid = false;
  double lambda = 0, beta = 0, q = 0, ml = 0, reml = 0;
};

// NaN or anything below 1e-12 becomes 1e-12, e.g. s = -3 with lambda = 1 gives d = 1e-12 rather
// than -2.
double floored(double v) { return (std::isnan(v) || v < kFloor) ? kFloor : v; }

// The spectral quantities at h; r and d are written when given (n each).
EigenPoint eigen_point(const EigenState& st, double h, double* r_out = nullptr, double* d_out = nullptr) {
  // With d_k = s_k + lambda, L = ln|V|, A = 1'V^-1 1 and B = 1'V^-1 y; beta = B/A, Q = (y - beta
  // 1)'V^-1 (y - beta 1), and the variance scale is profiled out, giving ML with n ln Q and REML
  // with ln A and (n-1) ln Q.
  EigenPoint p;
  const double lambda = std::pow(10.0, h);
  // Rejects h whose power overflows to infinity or underflows to zero.
  if (!std::isfinite(lambda) || !(lambda > 0)) return p;
  const size_t n = st.s.size();
  double L = 0, A = 0, B = 0;
  for (size_t k = 0; k < n; ++k) {
    const double d = floored(st.s[k] + lambda);
    L += std::log(d);
    A += st.u1[k] * st.u1[k] / d;
    B += st.uy[k] * st.u1[k] / d;
  }
  // A at or below the floor would make beta = B/A meaningless, so the point is invalid.
  if (!std::isfinite(A) || !(A > kFloor)) return p;
  const double beta = B / A;
  double Q = 0;
  // The second pass needs beta, so d is recomputed rather than stored; r and d are copied out only
  // when the caller asks, at the final optimum.
  for (size_t k = 0; k < n; ++k) {
    const double d = floored(st.s[k] + lambda);
    const double r = st.uy[k] - beta * st.u1[k];
    Q += r * r / d;
    if (r_out) r_out[k] = r;
    if (d_out) d_out[k] = d;
  }
  // Q at rounding level means the intercept fits y exactly and ln Q would head to minus infinity.
  if (!std::isfinite(Q) || !(Q > kFloor)) return p;
  const double ml = st.c_ml - 0.5 * (L + st.n * std::log(Q));
  const double reml = st.c_reml - 0.5 * (L + std::log(A) + (st.n - 1.0) * std::log(Q));
  if (!std::isfinite(ml) || !std::isfinite(reml)) return p;
  p.valid = true;
  p.lambda = lambda;
  p.beta = beta;
  p.q = Q;
  p.ml = ml;
  p.reml = reml;
  return p;
}

// h2 from the mean eigenvalue: vg = max(mean, 0) * sigma_g2 (a NaN mean
// counts as 0); NaN when vg + sigma_e2 is not finite and positive.
double heritability(double mean_s, double sigma_g2, double sigma_e2) {
  const double vg = (std::isnan(mean_s) ? 0.0 : std::max(mean_s, 0.0)) * sigma_g2;
  const double tot = vg + sigma_e2;
  return (std::isfinite(tot) && tot > 0) ? vg / tot : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

// Centres y, eigendecomposes the GRM, searches log10 lambda for the REML maximum with Brent, then
// maps the weighted residuals back to sample space as alpha.
Result<GblupEigenFit> gblup_reml_grm_eigen(GblupEigenRequest req) {
  const size_t n = static_cast<size_t>(req.n_train);
  // Below two samples the REML degrees of freedom n - 1 would be zero.
  if (n < 2) return err("GBLUP REML requires at least 2 training samples.");
  double ysum = 0;
  for (size_t i = 0; i < n; ++i) ysum += req.y_train[i];
  const double ybar = ysum / static_cast<double>(n);
  std::vector<double> yc(n);
  // Centring makes beta a correction to the mean, so the intercept reported is ybar + beta.
  for (size_t i = 0; i < n; ++i) yc[i] = req.y_train[i] - ybar;

  GblupEigenFit fit;
  auto eig = timed_eigh(req.grm, n, fit.eigen_seconds);
  if (!eig) return eig.take_error();
  // Frees the relationship matrix, received by value, before the eigenvector work so both do not
  // stay resident.
  std::vector<double>().swap(req.grm);
  if (!eig->eigenvectors) return err("eigh internal error: missing eigenvectors");
  const std::vector<double>& U = *eig->eigenvectors;

  EigenState st;
  st.s = std::move(eig->eigenvalues);
  st.u1.assign(n, 0.0);
  st.uy.assign(n, 0.0);
  // U'1 and U'y~, row by row of U so that the matrix is read in order.
  for (size_t i = 0; i < n; ++i) {
    // U is row-major with eigenvector k in column k, so summing row entries over samples gives
    // (U'1)_k and (U'y)_k.
    const double* row = U.data() + i * n;
    const double yi = yc[i];
    for (size_t k = 0; k < n; ++k) {
      st.u1[k] += row[k];
      st.uy[k] += row[k] * yi;
    }
  }
  st.n = static_cast<double>(n);
  const double nm1 = st.n - 1.0;
  // Profile constants, e.g. n = 10: c_reml = 0.5 * 9 * (ln 9 - 1 - ln 2 pi), about -2.88.
  st.c_reml = 0.5 * nm1 * (std::log(nm1) - 1.0 - kLn2Pi);
  st.c_ml = 0.5 * st.n * (std::log(st.n) - 1.0 - kLn2Pi);

  auto cost = [&](double h) {
    const EigenPoint p = eigen_point(st, h);
    return p.valid ? -p.reml : kInvalidCost;
  };
  // Only the argument of the minimum is kept; the point is re-evaluated there to obtain r and d.
  const double h = brent_minimize(cost, req.low, req.high, req.tol, req.max_iter).x;
  std::vector<double> r(n), d(n);
  const EigenPoint p = eigen_point(st, h, r.data(), d.data());
  if (!p.valid) return err("GBLUP REML optimization failed to produce a valid optimum.");

  std::vector<double> w(n);
  // alpha = U diag(1/d) r, i.e. V^-1 times the GLS residual with V = K + lambda I.
  for (size_t k = 0; k < n; ++k) w[k] = r[k] / d[k];
  fit.alpha.assign(n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const double* row = U.data() + i * n;
    double a = 0;
    for (size_t k = 0; k < n; ++k) a += row[k] * w[k];
    fit.alpha[i] = a;
  }
  double ssum = 0;
  for (double v : st.s) ssum += v;
  // REML estimate Q/(n-1) of the genetic scale; the residual variance follows as lambda times it.
  fit.sigma_g2 = p.q / std::max(nm1, 1.0);
  fit.lambda = p.lambda;
  fit.sigma_e2 = p.lambda * fit.sigma_g2;
  // The mean eigenvalue is trace(K)/n, the average genetic variance per sample in units of
  // sigma_g2.
  fit.h2 = heritability(ssum / st.n, fit.sigma_g2, fit.sigma_e2);
  fit.intercept = ybar + p.beta;
  fit.ml_loglik = p.ml;
  fit.reml_loglik = p.reml;
  fit.eigen_label = std::move(eig->backend);
  return fit;
}

// ---------------------------------------------------------------------------
// Marker space.

namespace {

// Dosage of SNP j for global sample i: codes 00, 10, 11 give 0, 1, 2 (2 - x
// on a flipped row); a missing code gives 2 * row_maf on any row.
struct MarkerDecoder {
  // Borrowed pointers into the packed rows; each SNP row is bytes_per_snp bytes and sample i's two
  // bits sit in byte i/4 at bit 2*(i mod 4), e.g. i = 6 reads byte 1 shifted by 4.
  const uint8_t* packed;
  const bool* row_flip;
  const float* row_maf;
  uint64_t bytes_per_snp;

  std::array<double, 4> table(uint64_t j) const {
    const bool f = row_flip[j];
    return {f ? 2.0 : 0.0, 2.0 * static_cast<double>(row_maf[j]), 1.0, f ? 0.0 : 2.0};
  }
  static unsigned code(const uint8_t* row, uint64_t i) { return (row[i >> 2] >> ((2 * i) & 6)) & 3u; }
};

struct MarkerSpectrum {
  // s holds the retained kernel eigenvalues and uy the phenotype in the matching sample-space
  // directions; ss_out is the phenotype's sum of squares outside them and n_out their count.
  std::vector<double> s, uy;
  double ss_out = 0, n_out = 0, n = 0, nm1 = 0, c_reml = 0, c_ml = 0;
};

struct MarkerPoint {
  bool valid = false;
  double reml = 0, ml = 0, q = 0;
};

// Low-rank profile: k directions with variance s_c + lambda and n_out directions with lambda
// alone; the intercept is handled by prior centring, so there is no ln A term and REML uses n - 1.
MarkerPoint marker_reml_objective(const MarkerSpectrum& sp, double h) {
  MarkerPoint p;
  const double lambda = std::pow(10.0, h);
  if (!std::isfinite(lambda) || !(lambda > 0)) return p;
  double L = 0, Q = 0;
  for (size_t c = 0; c < sp.s.size(); ++c) {
    const double d = floored(sp.s[c] + lambda);
    L += std::log(d);
    Q += sp.uy[c] * sp.uy[c] / d;
  }
  if (sp.n_out > 0) {
    L += sp.n_out * std::log(lambda);
    Q += sp.ss_out / std::max(lambda, kFloor);
  }
  // A phenotype without variation around its mean leaves Q at rounding level
  // for every lambda: no likelihood exists, as on the GRM-eigen path.
  if (!std::isfinite(Q) || !(Q > kFloor)) return p;
  p.reml = sp.c_reml - 0.5 * (L + sp.nm1 * std::log(Q));
  p.ml = sp.c_ml - 0.5 * (L + sp.n * std::log(Q));
  p.q = Q;
  p.valid = std::isfinite(p.reml) && std::isfinite(p.ml);
  return p;
}

template <class F>
void run_parallel(const PoolHandle& pool, F&& f) {
  if (pool) run_in_arena(*pool, f);
  else run_in_global_pool(f);
}

// ȳ + (sum_j x_j(i) b_j - dot) / scale for every listed sample.
std::vector<double> fast_predict_samples(const MarkerDecoder& dec, const std::vector<uint64_t>& idx,
                                         const std::vector<double>& b, double ybar, double dot, double scale,
                                         const PoolHandle& pool) {
  // Dosage tables are built once per SNP; samples go in blocks of 16, each writing only its own
  // out[t].
  std::vector<double> out(idx.size());
  const uint64_t m = b.size();
  std::vector<std::array<double, 4>> tables(m);
  for (uint64_t j = 0; j < m; ++j) tables[j] = dec.table(j);
  run_parallel(pool, [&] {
    pool_for(tbb::blocked_range<size_t>(0, idx.size(), 16), [&](const auto& rg) {
      for (size_t t = rg.begin(); t != rg.end(); ++t) {
        const uint64_t i = idx[t];
        double acc = 0;
        for (uint64_t j = 0; j < m; ++j)
          acc += tables[j][MarkerDecoder::code(dec.packed + j * dec.bytes_per_snp, i)] * b[j];
        out[t] = ybar + (acc - dot) / scale;
      }
    });
  });
  return out;
}

}  // namespace

// Streams training samples in chunks to accumulate X'X and the per-SNP sums of x, x^2 and x*y,
// builds the centred, scaled m x m kernel, eigendecomposes it and fits REML over the retained
// spectrum, so the cost grows with m rather than n.
Result<MarkerSpaceFit> fast_gblup_reml_packed(MarkerSpaceRequest req, ProgressSink& interrupt) {
  const uint64_t n = req.n_train, m = req.m_kept;
  if (n < 2 || m == 0) return err("GBLUP marker-space FaST requires n>1 and m>0.");
  const MarkerDecoder dec{req.packed, req.row_flip, req.row_maf, req.bytes_per_snp};
  double ysum = 0;
  for (uint64_t i = 0; i < n; ++i) ysum += req.y_train[i];
  const double ybar = ysum / static_cast<double>(n);
  double syy = 0;
  for (uint64_t i = 0; i < n; ++i) syy += (req.y_train[i] - ybar) * (req.y_train[i] - ybar);

  // The chunk buffer holds at most n_train samples whatever the chunk size.
  const uint64_t chunk = std::max<uint64_t>(std::min(req.sample_chunk, n), 1);
  const auto buf_len = elements(chunk, m);
  const auto mm_len = elements(m, m);
  if (!buf_len) return size_error("marker chunk buffer");
  if (!mm_len) return size_error("marker cross-product");
  std::vector<float> B(*buf_len, 0.0f), M(*mm_len, 0.0f);
  std::vector<double> S1(m, 0.0), S2(m, 0.0), S3(m, 0.0);
  std::vector<double> P1(m, 0.0), P2(m, 0.0), P3(m, 0.0);
  const bool native = sgemm_backend() == SgemmBackend::Native;
  uint64_t since_check = 0;
  for (uint64_t s0 = 0; s0 < n; s0 += chunk) {
    // The last chunk may be shorter; B uses stride rows per SNP, so a short chunk packs into the
    // front of the buffer.
    const uint64_t rows = std::min(s0 + chunk, n) - s0;
    // Each SNP writes its own slice of B and its own partial sums.
    run_parallel(req.pool, [&] {
      pool_for(tbb::blocked_range<uint64_t>(0, m, 8), [&](const auto& rg) {
        for (uint64_t j = rg.begin(); j != rg.end(); ++j) {
          const auto t = dec.table(j);
          const uint8_t* row = dec.packed + j * dec.bytes_per_snp;
          float* out = B.data() + j * rows;
          double a = 0, a2 = 0, ay = 0;
          for (uint64_t i = 0; i < rows; ++i) {
            const double x = t[MarkerDecoder::code(row, req.train_indices[s0 + i])];
            out[i] = static_cast<float>(x);
            a += x;
            a2 += x * x;
            ay += x * req.y_train[s0 + i];
          }
          P1[j] = a;
          P2[j] = a2;
          P3[j] = ay;
        }
      });
    });
    // Partial sums are per chunk and are folded into the totals serially after the parallel pass.
    for (uint64_t j = 0; j < m; ++j) {
      S1[j] += P1[j];
      S2[j] += P2[j];
      S3[j] += P3[j];
    }
    // The first chunk overwrites M; later chunks add onto it (C = B'B + beta C).
    const float beta = s0 == 0 ? 0.0f : 1.0f;
    if (native) {
      for (uint64_t i = 0; i < m; ++i)
        for (uint64_t j = 0; j < m; ++j) {
          float acc = 0;
          for (uint64_t k = 0; k < rows; ++k) acc += B[i * rows + k] * B[j * rows + k];
          M[i * m + j] = acc + beta * M[i * m + j];
        }
    } else {
      blas_sgemm(kBlasTrans, kBlasNoTrans, static_cast<int>(m), static_cast<int>(m), static_cast<int>(rows),
                 B.data(), static_cast<int>(rows), B.data(), static_cast<int>(rows), beta, M.data(),
                 static_cast<int>(m));
    }
    since_check += rows;
    // Interrupts are polled after 16 requested chunk sizes' worth of samples.
    if (since_check >= 16 * req.sample_chunk) {
      since_check = 0;
      QV_TRY(interrupt.check_interrupt());
    }
  }
  std::vector<float>().swap(B);

  const double nd = static_cast<double>(n);
  std::vector<double> mu(m);
  double denom = 0;
  // Population variance of each SNP over the training samples; zero or non-finite variances add
  // nothing to denom, which is trace(X_c'X_c)/n.
  for (uint64_t j = 0; j < m; ++j) {
    mu[j] = S1[j] / nd;
    const double var = S2[j] / nd - mu[j] * mu[j];
    if (std::isfinite(var) && var > 0) denom += var;
  }
  if (!(std::isfinite(denom) && denom > 0)) denom = 1e-12;
  const double scale = std::max(std::sqrt(denom), 1e-12);
  for (uint64_t i = 0; i < m; ++i)
    for (uint64_t j = 0; j < i; ++j) M[j * m + i] = M[i * m + j];
  std::vector<double> K(*mm_len);
  for (uint64_t i = 0; i < m; ++i)
    for (uint64_t j = 0; j < m; ++j)
      K[i * m + j] = (static_cast<double>(M[i * m + j]) - nd * mu[i] * mu[j]) / denom;
  std::vector<float>().swap(M);
  for (uint64_t i = 0; i < m; ++i) K[i * m + i] += req.g_eps;
  // Averaging hands the eigensolver an exactly symmetric matrix after the ridge.
  for (uint64_t i = 0; i < m; ++i)
    for (uint64_t j = 0; j < i; ++j) {
      const double avg = (K[i * m + j] + K[j * m + i]) / 2.0;
      K[i * m + j] = avg;
      K[j * m + i] = avg;
    }
  std::vector<double> wy(m);
  // sum_i (x_ij - mu_j) y_i / scale, since S3 - mu * ysum centres the genotype side.
  for (uint64_t j = 0; j < m; ++j) wy[j] = (S3[j] - mu[j] * ysum) / scale;

  MarkerSpaceFit fit;
  auto eig = timed_eigh(K, m, fit.eigen_seconds);
  if (!eig) return eig.take_error();
  std::vector<double>().swap(K);
  if (eig->eigenvalues.empty()) return err("marker-space FaST eigendecomposition returned empty spectrum.");
  if (!eig->eigenvectors) return err("eigh internal error: missing eigenvectors");
  const std::vector<double>& ev = eig->eigenvalues;
  const std::vector<double>& V = *eig->eigenvectors;
  // Eigenvalues are taken as ascending: those not above m * max(largest, 1) * double epsilon are
  // dropped, e.g. m = 1000 and largest 50 gives about 1.1e-11.
  const double threshold = static_cast<double>(m) * std::max(ev.back(), 1.0) * 2.220446049250313e-16;
  size_t first = 0;
  while (first < ev.size() && !(ev[first] > threshold)) ++first;
  if (first == ev.size()) return err("Numerically singular marker matrix in packed marker-space FaST.");
  const size_t k = ev.size() - first;

  MarkerSpectrum sp;
  sp.s.assign(ev.begin() + static_cast<ptrdiff_t>(first), ev.end());
  std::vector<double> ir(k);
  sp.uy.assign(k, 0.0);
  // With K = X_c'X_c/scale^2, the sample-space eigenvector is (X_c/scale) v_c / sqrt(s_c), so
  // v_c'wy * ir_c equals its product with y.
  for (size_t c = 0; c < k; ++c) ir[c] = 1.0 / std::max(std::sqrt(sp.s[c]), 1e-18);
  for (uint64_t j = 0; j < m; ++j) {
    const double* row = V.data() + j * m + first;
    for (size_t c = 0; c < k; ++c) sp.uy[c] += row[c] * wy[j];
  }
  double ssu = 0;
  for (size_t c = 0; c < k; ++c) {
    sp.uy[c] *= ir[c];
    ssu += sp.uy[c] * sp.uy[c];
  }
  // What the retained directions leave of y's centred sum of squares, clamped at zero against
  // rounding.
  sp.ss_out = std::max(syy - ssu, 0.0);
  if (std::isnan(sp.ss_out)) sp.ss_out = 0;
  // The complement of the retained span within the n - 1 centred dimensions, e.g. n = 500, k = 200
  // gives 299.
  sp.n_out = n >= k + 1 ? static_cast<double>(n - k - 1) : 0.0;
  sp.n = nd;
  sp.nm1 = std::max(nd - 1.0, 1.0);
  sp.c_reml = 0.5 * sp.nm1 * (std::log(sp.nm1) - 1.0 - kLn2Pi);
  sp.c_ml = 0.5 * nd * (std::log(nd) - 1.0 - kLn2Pi);

  auto cost = [&](double h) {
    const MarkerPoint p = marker_reml_objective(sp, h);
    return p.valid ? -p.reml : kInvalidCost;
  };
  const double h = brent_minimize(cost, req.low, req.high, req.tol, req.max_iter).x;
  const MarkerPoint p = marker_reml_objective(sp, h);
  if (!p.valid) return err("GBLUP marker-space REML optimization failed.");
  const double lambda = std::pow(10.0, h);

  // Remains NaN when neither predictions nor effects are requested.
  fit.intercept = std::numeric_limits<double>::quiet_NaN();
  if (!req.estimate_only || req.return_effect) {
    std::vector<double> w(k);
    for (size_t c = 0; c < k; ++c) {
      double den = sp.s[c] + lambda;
      den = std::isnan(den) ? 1e-12 : std::max(den, 1e-12);
      // Shrunk coordinates s_c/(s_c + lambda) times the phenotype coordinate, mapped back to
      // marker space through 1/sqrt(s_c) so that b = V w gives marker effects on X_c/scale.
      w[c] = sp.s[c] * (sp.uy[c] / den) * ir[c];
    }
    std::vector<double> b(m, 0.0);
    double dot = 0;
    for (uint64_t j = 0; j < m; ++j) {
      const double* row = V.data() + j * m + first;
      double acc = 0;
      for (size_t c = 0; c < k; ++c) acc += row[c] * w[c];
      b[j] = acc;
      dot += mu[j] * acc;
    }
    // The prediction ybar + sum (x_j - mu_j) b_j / scale has its constant part folded into the
    // intercept.
    fit.intercept = ybar - dot / scale;
    if (!req.estimate_only) {
      fit.train_pred = fast_predict_samples(dec, req.train_pred_indices, b, ybar, dot, scale, req.pool);
      fit.test_pred = fast_predict_samples(dec, req.test_indices, b, ybar, dot, scale, req.pool);
    }
    const double inv = 1.0 / scale;
    fit.effects.resize(m);
    for (uint64_t j = 0; j < m; ++j) fit.effects[j] = b[j] * inv;
  }
  fit.eigen_label = "marker_fast:" + eig->backend;
  fit.sigma_g2 = p.q / std::max(sp.nm1, 1.0);
  fit.sigma_e2 = lambda * fit.sigma_g2;
  double ssum = 0;
  for (double v : sp.s) ssum += v;
  // Sum of retained eigenvalues over n, the trace of the sample-space kernel divided by n.
  fit.h2 = heritability(ssum / nd, fit.sigma_g2, fit.sigma_e2);
  fit.lambda = lambda;
  fit.ml_loglik = p.ml;
  fit.reml_loglik = p.reml;
  return fit;
}

// ---------------------------------------------------------------------------
// Driver.

namespace {

// The estimates both fits share, by name.
template <class Fit>
void take_estimates(GblupOutput& out, Fit& fit, uint64_t m_kept) {
  // The label is moved out of fit, so fit must not be read for it afterwards.
  out.h2 = fit.h2;
  out.lambda = fit.lambda;
  out.ml_loglik = fit.ml_loglik;
  out.reml_loglik = fit.reml_loglik;
  out.eigen_label = std::move(fit.eigen_label);
  out.eigen_seconds = fit.eigen_seconds;
  out.m_kept = m_kept;
  out.sigma_g2 = fit.sigma_g2;
  out.sigma_e2 = fit.sigma_e2;
}

Result<GblupOutput> marker_space_path(GblupInput& in, ProgressSink& interrupt) {
  MarkerSpaceRequest req;
  // With no thread count the pool handle stays empty and work runs in the global pool.
  if (in.threads > 0) {
    auto pool = cached_thread_pool(static_cast<size_t>(in.threads));
    if (!pool) return pool.take_error();
    req.pool = std::move(pool.value());
  }
  if (in.train_pred_local) {
    req.train_pred_indices.reserve(in.train_pred_local->size());
    // Local training positions map to global sample indices; this must run before train_indices is
    // moved below.
    for (uint64_t l : *in.train_pred_local) req.train_pred_indices.push_back(in.train_indices[l]);
  } else {
    req.train_pred_indices = in.train_indices;
  }
  // Read before the move on the next line empties train_indices.
  req.n_train = in.train_indices.size();
  req.train_indices = std::move(in.train_indices);
  req.y_train = std::move(in.y_train);
  req.test_indices = std::move(in.test_indices);
  req.packed = in.rows.data;
  req.row_flip = in.row_flip;
  req.row_maf = in.row_maf;
  req.m_kept = in.rows.rows;
  req.sample_chunk = std::max<uint64_t>(in.sample_chunk, 1);
  req.bytes_per_snp = in.rows.bytes_per_snp;
  req.g_eps = in.g_eps;
  req.low = in.low;
  req.high = in.high;
  req.tol = in.tol;
  req.max_iter = in.max_iter;
  req.estimate_only = in.estimate_only;
  req.return_effect = in.return_effect;
  auto fit = fast_gblup_reml_packed(std::move(req), interrupt);
  if (!fit) return fit.take_error();
  GblupOutput out;
  out.train_pred = std::move(fit->train_pred);
  out.test_pred = std::move(fit->test_pred);
  take_estimates(out, *fit, in.rows.rows);
  // Effects are copied out only when requested, even though predictions also compute them.
  if (in.return_effect) out.effects = std::move(fit->effects);
  return out;
}

// Narrowing to float32 for the packed product routines.
std::vector<float> to_f32(const std::vector<double>& v) { return {v.begin(), v.end()}; }

Result<GblupOutput> grm_eigen_path(GblupInput& in, ProgressSink& interrupt) {
  const uint64_t m = in.rows.rows;
  const uint64_t n_train = in.train_indices.size();
  const uint64_t block = std::max<uint64_t>(in.block_rows, 1);
  // Checked before the matrix is built: one training sample has no variance.
  if (n_train < 2) return err("GBLUP REML requires at least 2 training samples.");

  // Relationship matrix of the training samples, centred by their means.
  std::vector<int64_t> train64(in.train_indices.begin(), in.train_indices.end());
  GrmPackedArgs args;
  args.packed = in.rows.data;
  args.m = static_cast<size_t>(m);
  args.packed_cols = static_cast<size_t>(in.rows.bytes_per_snp);
  args.n_samples = in.rows.n_samples;
  args.row_flip = std::span<const bool>(in.row_flip, m);
  args.row_maf = std::span<const float>(in.row_maf, m);
  args.sample_indices = std::span<const int64_t>(train64);
  args.method = 1;
  args.block_cols = static_cast<size_t>(block);
  args.threads = static_cast<size_t>(in.threads);
  GrmPackedInput grm_in;
  auto job = grm_prepare_stats_job(args, grm_in);
  if (!job) return job.take_error();
  auto grm = grm_packed_stats_loop_f64(*job, interrupt);
  if (!grm) return grm.take_error();
  if (grm->g.size() != n_train * n_train)
    return err(fmt::format("GRM shape mismatch: got {} values, expected {}", grm->g.size(), n_train * n_train));
  if (grm->row_centre_sums.size() != m)
    return err(fmt::format("row_sum length mismatch: got {}, expected {}", grm->row_centre_sums.size(), m));
  // The GRM's normaliser, which divides effects and predictions below; 1e-12 when it is not finite
  // and positive.
  const double d = (std::isfinite(grm->d) && grm->d > 0) ? grm->d : 1e-12;
  std::vector<double> m_mean(m);
  for (uint64_t j = 0; j < m; ++j) m_mean[j] = grm->row_centre_sums[j] / static_cast<double>(n_train);

  GblupEigenRequest req;
  req.grm = std::move(grm->g);
  if (in.g_eps > 0)
    for (uint64_t i = 0; i < n_train; ++i) req.grm[i * n_train + i] += in.g_eps;
  req.y_train = std::move(in.y_train);
  req.n_train = n_train;
  req.low = in.low;
  req.high = in.high;
  req.tol = in.tol;
  req.max_iter = in.max_iter;
  auto fit = gblup_reml_grm_eigen(std::move(req));
  if (!fit) return fit.take_error();

  // Effects and predictions from m_alpha = X' alpha, one pass over the rows.
  auto pool = Pool::for_threads(static_cast<size_t>(in.threads));
  if (!pool) return pool.take_error();
  PackedRowsView train_view{in.rows, in.row_flip, in.row_maf, in.train_indices,
                            is_identity_selection(in.train_indices, in.rows.n_samples)};
  // One pass over the packed rows gives X'alpha on the raw dosage coding.
  auto m_alpha = packed_malpha_blocks_f64(train_view, to_f32(fit->alpha), PackedCoding::Raw, block, *pool,
                                          interrupt);
  if (!m_alpha) return m_alpha.take_error();
  if (m_alpha->size() != m)
    return err(fmt::format("m_alpha length mismatch: got {}, expected {}", m_alpha->size(), m));
  double alpha_sum = 0, mean_sq = 0, mean_malpha = 0;
  for (double a : fit->alpha) alpha_sum += a;
  for (uint64_t j = 0; j < m; ++j) {
    mean_sq += m_mean[j] * m_mean[j];
    mean_malpha += m_mean[j] * (*m_alpha)[j];
  }

  GblupOutput out;
  if (in.return_effect) {
    const double inv = 1.0 / std::max(d, 1e-12);
    out.effects.resize(m);
    // (X'alpha - mu_j sum alpha) / d, i.e. the centred genotypes times alpha, divided by d.
    for (uint64_t j = 0; j < m; ++j) out.effects[j] = ((*m_alpha)[j] - m_mean[j] * alpha_sum) * inv;
  }
  if (!in.estimate_only) {
    const std::vector<float> ma32 = to_f32(*m_alpha), mm32 = to_f32(m_mean);
    // Expanding sum_j (x_ij - mu_j)(m_alpha_j - mu_j sum alpha)/d leaves this sample-independent
    // term, alpha_sum * sum mu^2 - sum mu m_alpha.
    const double c = mean_sq * alpha_sum - mean_malpha;
    const double q = 1.0 / d;
    auto predict = [&](const std::vector<uint64_t>& idx) -> Result<std::vector<double>> {
      PackedRowsView v{in.rows, in.row_flip, in.row_maf, idx, is_identity_selection(idx, in.rows.n_samples)};
      auto sums = cross_grm_alpha_blocks_f64(v, ma32, mm32, block, *pool, interrupt);
      if (!sums) return sums.take_error();
      auto& [a, b] = sums.value();
      std::vector<double> t(a.size());
      for (size_t i = 0; i < t.size(); ++i) t[i] = ((a[i] - b[i] * alpha_sum) + c) * q + fit->intercept;
      return t;
    };
    // All training samples are predicted, then the requested local positions are picked from that
    // vector.
    auto t = predict(in.train_indices);
    if (!t) return t.take_error();
    if (t->size() != n_train)
      return err(fmt::format("train prediction length mismatch: got {}, expected {}", t->size(), n_train));
    if (in.train_pred_local) {
      out.train_pred.reserve(in.train_pred_local->size());
      for (uint64_t l : *in.train_pred_local) out.train_pred.push_back((*t)[l]);
    } else {
      out.train_pred = std::move(*t);
    }
    if (!in.test_indices.empty()) {
      auto u = predict(in.test_indices);
      if (!u) return u.take_error();
      out.test_pred = std::move(*u);
    }
  }
  take_estimates(out, *fit, m);
  return out;
}

}  // namespace

Result<GblupOutput> gblup_reml_run(GblupInput in, ProgressSink& interrupt) {
  // Both fits run on the phenotype centred and divided by a power of two near
  // its standard deviation (1 within a factor 4 of unit size), so that the
  // floors of the likelihood act the same whatever its units; the components,
  // effects, predictions and likelihoods are mapped back.
  const size_t n = in.y_train.size();
  double ybar = 0;
  int y_exp = 0;
  // Fewer than two samples skip scaling; both paths reject them.
  if (n >= 2) {
    GsUnitPhenotype unit = gs_unit_phenotype(in.y_train);
    // A constant phenotype leaves no variance to split.
    if (unit.constant) return exact_fit_error("y_train", kExactFitIntercept, "GBLUP");
    ybar = unit.mean;
    y_exp = unit.y_exp;
    in.y_train = std::move(unit.y_unit);
  }
  const bool want_components = in.return_variance_components;
  // Marker space is used when training samples outnumber markers, e.g. 5000 samples and 1000
  // markers decompose a 1000 x 1000 matrix instead of 5000 x 5000.
  auto out = !in.force_grm_eig && in.train_indices.size() > in.rows.rows ? marker_space_path(in, interrupt)
                                                                          : grm_eigen_path(in, interrupt);
  if (!out) return out;
  const auto out_of_range = [&](const char* what) { return scale_out_of_range_error("y_train", y_exp, what); };
  for (auto* preds : {&out->train_pred, &out->test_pred})
    for (double& v : *preds) {
      const double unit = v;
      // Undoes centring and scaling; a finite unit value that overflows is an error rather than an
      // infinite prediction.
      v = ybar + std::ldexp(unit, y_exp);
      if (std::isfinite(unit) && !std::isfinite(v)) return out_of_range("predictions");
    }
  for (double& v : out->effects) {
    const double unit = v;
    v = std::ldexp(unit, y_exp);
    if (std::isfinite(unit) && !std::isfinite(v)) return out_of_range("marker effects");
  }
  for (double* v : {&out->sigma_g2, &out->sigma_e2}) {
    const double unit = *v;
    *v = std::ldexp(unit, 2 * y_exp);
    if (want_components && std::isfinite(unit) && unit != 0.0 && !std::isnormal(*v))
      return out_of_range("variance components");
  }
  // For y = c * y_unit with c = 2^y_exp, ML loses n ln c and REML (n - 1) ln c, e.g. y_exp = 3, n
  // = 100 subtracts about 207.9 from ML.
  const double ln_c = static_cast<double>(y_exp) * std::numbers::ln2, nd = static_cast<double>(n);
  out->ml_loglik -= nd * ln_c;
  out->reml_loglik -= (nd - 1.0) * ln_c;
  return out;
}

}  // namespace qv
