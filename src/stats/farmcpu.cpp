#include "stats/farmcpu.h"

#include <Eigen/Dense>
#include <algorithm>
#include <bit>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <memory>
#include <numbers>
#include <numeric>
#include <optional>

#include "math/bedmath.h"
#include "math/linalg.h"
#include "stats/glm.h"

namespace qv {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Mat = Eigen::MatrixXd;
using Vec = Eigen::VectorXd;

// a * b as a size, or MemoryError when it does not fit.
Result<size_t> size_product(size_t a, size_t b, const char* what) {
  size_t r = 0;
  if (__builtin_mul_overflow(a, b, &r))
    return err(ErrKind::Memory, fmt::format("{} size overflows: {} x {}", what, a, b));
  return r;
}

// Values of the codes 00, 01, 10, 11 of a row for the dense decoder: the
// missing code reads 2 * maf as it is (the scan kernel clamps it at 0).
void dense_code_table(bool flip, float maf, double table[4]) {
  table[0] = flip ? 2.0 : 0.0;
  table[1] = 2.0 * static_cast<double>(maf);
  table[2] = 1.0;
  table[3] = flip ? 0.0 : 2.0;
}

// Lower Cholesky factor of the row-major q x q matrix a, in place. False at
// the first pivot that is not above 0 (NaN included).
bool cholesky_strict(std::vector<double>& a, size_t q) {
  for (size_t i = 0; i < q; ++i) {
    for (size_t j = 0; j <= i; ++j) {
      double s = a[i * q + j];
      for (size_t l = 0; l < j; ++l) s -= a[i * q + l] * a[j * q + l];
      if (i == j) {
        if (!(s > 0.0)) return false;
        a[i * q + i] = std::sqrt(s);
      } else {
        a[i * q + j] = s / a[j * q + j];
      }
    }
  }
  return true;
}

// Solves a x = b by LU with partial pivoting (a and b are overwritten).
// False only on a pivot that is exactly zero.
bool lu_solve_in_place(std::vector<double>& a, size_t q, std::vector<double>& b,
                       std::vector<double>& x) {
  for (size_t k = 0; k < q; ++k) {
    size_t piv = k;
    double best = std::fabs(a[k * q + k]);
    for (size_t i = k + 1; i < q; ++i) {
      const double v = std::fabs(a[i * q + k]);
      if (v > best) {
        best = v;
        piv = i;
      }
    }
    if (a[piv * q + k] == 0.0) return false;
    if (piv != k) {
      for (size_t j = 0; j < q; ++j) std::swap(a[k * q + j], a[piv * q + j]);
      std::swap(b[k], b[piv]);
    }
    const double d = a[k * q + k];
    for (size_t i = k + 1; i < q; ++i) {
      const double f = a[i * q + k] / d;
      if (f == 0.0) continue;
      for (size_t j = k; j < q; ++j) a[i * q + j] -= f * a[k * q + j];
      b[i] -= f * b[k];
    }
  }
  x.assign(q, 0.0);
  for (size_t i = q; i-- > 0;) {
    double s = b[i];
    for (size_t j = i + 1; j < q; ++j) s -= a[i * q + j] * x[j];
    x[i] = s / a[i * q + i];
  }
  return true;
}

// Euclidean quotient for a positive divisor.
int64_t div_euclid(int64_t a, int64_t d) {
  int64_t q = a / d;
  if (a % d < 0) --q;
  return q;
}
}  // namespace

// ---------------------------------------------------------------------------
// Packed rows, design and Gram inverse.

Result<std::vector<double>> decode_packed_rows_dense(const FarmPacked& in,
                                                     std::span<const size_t> rows) {
  if (in.bytes_per_row == 0) return err("invalid bytes_per_snp=0 in packed decode");
  if (in.packed.size() % in.bytes_per_row != 0)
    return err("packed length is not divisible by bytes_per_snp in packed decode");
  const size_t n_packed = in.packed.size() / in.bytes_per_row;
  const size_t k = rows.size();
  const size_t ns = in.samples.size();
  auto len = size_product(ns, k, "decoded block");
  if (!len) return len.take_error();
  std::vector<double> out(*len);
  for (size_t j = 0; j < k; ++j) {
    const size_t p = rows[j];
    if (p >= in.row_flip.size() || p >= in.row_maf.size())
      return err(fmt::format(
          "row metadata index out of bounds in packed decode: idx={}, row_flip={}, row_maf={}", p,
          in.row_flip.size(), in.row_maf.size()));
    size_t r = p;
    if (in.row_map) {
      if (p >= in.row_map->size())
        return err(fmt::format(
            "packed row lookup index out of bounds in packed decode: idx={}, lookup_len={}", p,
            in.row_map->size()));
      r = (*in.row_map)[p];
    }
    if (r >= n_packed)
      return err(fmt::format("packed row index out of bounds in packed decode: idx={}, packed_rows={}",
                             r, n_packed));
    double table[4];
    dense_code_table(in.row_flip[p] != 0, in.row_maf[p], table);
    const uint8_t* row = in.packed.data() + r * in.bytes_per_row;
    for (size_t s = 0; s < ns; ++s) out[s * k + j] = table[packed_code(row, in.samples[s])];
  }
  return out;
}

Result<std::vector<double>> farmcpu_covariate_design(std::span<const double> x, size_t n,
                                                     size_t k0, std::span<const size_t> qtn_rows,
                                                     const FarmPacked& in) {
  auto base = size_product(n, k0, "base design");
  if (!base || x.size() != *base) return err("base X shape mismatch");
  const size_t t = qtn_rows.size();
  const size_t q = k0 + t;
  auto len = size_product(n, q, "covariate design");
  if (!len) return len.take_error();
  std::vector<double> c(*len);
  for (size_t i = 0; i < n; ++i) std::copy_n(x.data() + i * k0, k0, c.data() + i * q);
  if (t > 0) {
    auto g = decode_packed_rows_dense(in, qtn_rows);
    if (!g) return g.take_error();
    for (size_t i = 0; i < n; ++i) std::copy_n(g->data() + i * t, t, c.data() + i * q + k0);
  }
  return c;
}

FarmUnitFit farmcpu_unit_fit(std::span<const double> x, size_t n, size_t q, std::span<const double> y) {
  UnitScaledDesign design = unit_scale_design_basis(x, n, q, static_cast<double>(n), DesignValues::Exact);
  UnitScaledPhenotype pheno = unit_scale_phenotype(design, y);
  FarmUnitFit out;
  out.q = design.q;
  out.x = std::move(design.x);
  out.y = std::move(pheno.y);
  out.exact_fit = pheno.exact_fit;
  out.y_exp = out.exact_fit ? 0 : std::ilogb(pheno.scale);
  return out;
}

Result<std::vector<double>> farmcpu_gram_pinv(std::span<const double> g, size_t q) {
  if (q == 0) return std::vector<double>{};
  const auto qi = static_cast<Eigen::Index>(q);
  Mat a = Eigen::Map<const RowMat>(g.data(), qi, qi);
  Eigen::JacobiSVD<Mat> svd(a, Eigen::ComputeFullU | Eigen::ComputeFullV);
  if (svd.matrixU().rows() != qi) return err("SVD failed to produce U for X'X pseudo-inverse");
  if (svd.matrixV().rows() != qi) return err("SVD failed to produce V^T for X'X pseudo-inverse");
  const Vec& s = svd.singularValues();
  double s_max = 0.0;
  for (Eigen::Index i = 0; i < s.size(); ++i)
    if (!std::isnan(s(i))) s_max = std::max(s_max, s(i));
  const double cut = std::max(s_max, 1.0) * 1e-12;
  Vec inv(s.size());
  for (Eigen::Index i = 0; i < s.size(); ++i)
    inv(i) = (std::isfinite(s(i)) && s(i) > cut) ? 1.0 / s(i) : 0.0;
  const Mat p = svd.matrixV() * inv.asDiagonal() * svd.matrixU().transpose();
  std::vector<double> out(q * q);
  for (size_t i = 0; i < q; ++i)
    for (size_t j = 0; j < q; ++j)
      out[i * q + j] = p(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
  return out;
}

// ---------------------------------------------------------------------------
// Marker scan.

Result<std::vector<double>> farmcpu_lm_core(std::span<const double> y, std::span<const double> c,
                                            std::span<const double> ixx, const FarmPacked& in,
                                            ScanPool& pool, size_t design_cols) {
  const size_t n = y.size();
  if (n == 0) return err("empty y");
  if (in.samples.size() != n) return err("sample_idx length mismatch");
  if (in.n_samples == 0) return err("n_samples must be > 0");
  const uint64_t bpr = bed_bytes_per_snp(in.n_samples);
  if (bpr == 0) return err("invalid packed shape");
  if (in.packed.size() % bpr != 0) return err("packed length is not divisible by bytes_per_snp");
  const size_t n_packed = in.packed.size() / bpr;
  const size_t m = in.row_map ? in.row_map->size() : n_packed;
  if (in.row_flip.size() != m || in.row_maf.size() != m)
    return err("row_flip/row_maf length mismatch");
  const size_t q = c.size() / n;
  if (c.size() != q * n) return err("X shape mismatch");
  if (ixx.size() != q * q) return err("ixx shape mismatch");
  if (n <= q + 1)
    return err(fmt::format("n too small for LM core: require n > q+1, got n={}, q={}", n, q) +
               design_rank_note("[1 | x_cov | pseudo-QTNs]", design_cols, q));

  const PackedSelection sel = packed_selection(in.samples, in.n_samples);
  std::vector<double> xty;
  GlmScan s;
  glm_cross_moments(c, y, q, xty, s.yty);
  s.x = c;
  s.y = y;
  s.ixx = ixx;
  s.xty = xty;
  s.n = n;
  s.q0 = q;
  GlmPackedRows rows;
  rows.record.data = in.packed.data();
  rows.record.rows = n_packed;
  rows.record.bytes_per_snp = bpr;
  rows.record.n_samples = in.n_samples;
  rows.row_flip = in.row_flip.data();
  rows.row_maf = in.row_maf.data();
  rows.sel = &sel;
  rows.row_map = in.row_map;
  const size_t width = glm_row_width(GlmRowKind::Coef, q);
  auto len = size_product(m, width, "scan result");
  if (!len) return len.take_error();
  std::vector<double> out(*len, kNaN);
  NoProgress quiet;
  QV_TRY(glm_packed_scan(s, rows, GlmRowKind::Coef, std::max<size_t>(m, 1), 0, pool, quiet, out));
  return out;
}

double farmcpu_plrt(double beta, double se, double df, double n_obs, bool nan_on_infinite_t2) {
  if (!(df > 0.0) || n_obs == 0.0) return kNaN;
  if (!std::isfinite(beta) || !std::isfinite(se) || !(se > 0.0)) return kNaN;
  const double r = beta / se;
  const double t2 = r * r;
  if (nan_on_infinite_t2 && t2 == kInf) return kNaN;
  return chi2_df1_p(std::log(t2 / df + 1.0) * n_obs);
}

// ---------------------------------------------------------------------------
// REM: lead markers and their likelihood.

int64_t total_order_key(double v) {
  const auto k = std::bit_cast<int64_t>(v);
  return k ^ static_cast<int64_t>(static_cast<uint64_t>(k >> 63) >> 1);
}

std::vector<size_t> farmcpu_bin_lead_order(int64_t sz, std::span<const double> pvalue,
                                           std::span<const int64_t> pos) {
  // The lead of a bin is its marker with the smallest (p-value key, index).
  // Markers of one bin usually sit next to each other, so one pass keeps the
  // best of every run of equal bins; sorting the run bests by (bin, key,
  // index) then leaves each bin's lead first among its runs. This equals
  // sorting all markers stably by (bin, key) and is linear in the markers.
  struct Best {
    int64_t bin, key;
    size_t idx;
  };
  const size_t m = pvalue.size();
  std::vector<Best> runs;
  for (size_t i = 0; i < m; ++i) {
    const Best b{div_euclid(pos[i], sz), total_order_key(pvalue[i]), i};
    if (!runs.empty() && runs.back().bin == b.bin) {
      if (b.key < runs.back().key) runs.back() = b;
    } else {
      runs.push_back(b);
    }
  }
  std::sort(runs.begin(), runs.end(), [](const Best& a, const Best& b) {
    if (a.bin != b.bin) return a.bin < b.bin;
    if (a.key != b.key) return a.key < b.key;
    return a.idx < b.idx;
  });
  std::vector<Best> leads;
  for (size_t r = 0; r < runs.size(); ++r)
    if (r == 0 || runs[r].bin != runs[r - 1].bin) leads.push_back(runs[r]);
  // Most significant first; equal p-values keep the bin order.
  std::stable_sort(leads.begin(), leads.end(),
                   [](const Best& a, const Best& b) { return a.key < b.key; });
  std::vector<size_t> order(leads.size());
  for (size_t r = 0; r < leads.size(); ++r) order[r] = leads[r].idx;
  return order;
}

std::vector<size_t> farmcpu_take_leads(std::span<const size_t> order, uint64_t n_lead) {
  const size_t k = static_cast<size_t>(std::min<uint64_t>(n_lead, order.size()));
  std::vector<size_t> leads(order.begin(), order.begin() + static_cast<ptrdiff_t>(k));
  std::sort(leads.begin(), leads.end());
  return leads;
}

std::vector<size_t> farmcpu_bin_leads(int64_t sz, uint64_t n_lead, std::span<const double> pvalue,
                                      std::span<const int64_t> pos) {
  if (n_lead == 0 || pvalue.empty()) return {};
  return farmcpu_take_leads(farmcpu_bin_lead_order(sz, pvalue, pos), n_lead);
}

namespace {
// A column of the n x k block g (row-major) without spread: its sample
// variance is not a finite number above 0.
bool column_without_spread(std::span<const double> g, size_t n, size_t k, size_t j) {
  double mean = 0.0;
  for (size_t i = 0; i < n; ++i) mean += g[i * k + j];
  mean /= static_cast<double>(n);
  double ss = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double d = g[i * k + j] - mean;
    ss += d * d;
  }
  const double var = ss / static_cast<double>(n - 1);
  return !(std::isfinite(var) && var > 0.0);
}

// What the likelihood grid needs of the leads: the kept eigenvalues d of
// GG', the projections [A a] = U1'[X y] on their vectors, and what remains
// of [X y] beside them, [Xr yr] (up to a rotation, which leaves Xr'Xr, Xr'yr
// and every residual norm unchanged).
struct LlSpectrum {
  Vec d;
  Mat proj;  // mk x (q + 1)
  Mat rest;  // n x (q + 1)
};

// The kept components (singular value above svd_eps) of vectors `ur` acting
// on the first ur.rows() rows of `rest`, which they are taken out of.
void take_components(const Mat& ur, const Vec& s, double svd_eps, LlSpectrum& sp) {
  std::vector<Eigen::Index> kept;
  for (Eigen::Index i = 0; i < s.size(); ++i)
    if (s(i) > svd_eps) kept.push_back(i);
  const auto mi = static_cast<Eigen::Index>(kept.size());
  Mat uk(ur.rows(), mi);
  sp.d.resize(mi);
  for (Eigen::Index c = 0; c < mi; ++c) {
    const Eigen::Index col = kept[static_cast<size_t>(c)];
    uk.col(c) = ur.col(col);
    sp.d(c) = s(col) * s(col);
  }
  const Eigen::Index rows = ur.rows();
  sp.proj = uk.transpose() * sp.rest.topRows(rows);
  sp.rest.topRows(rows) -= uk * sp.proj;
}

// From a Householder QR of the leads G = QR (the first k reflectors and the
// k x k block R): R = Ur S V' gives U = Q Ur, so everything is formed in
// the basis Q as Q'[X y] and U (n x k) is never built.
Status spectrum_from_qr(const Eigen::HouseholderQR<Mat>& qr, Eigen::Index k, const Mat& xy,
                        double svd_eps, LlSpectrum& sp) {
  const Mat r = qr.matrixQR().topLeftCorner(k, k).triangularView<Eigen::Upper>();
  const Eigen::JacobiSVD<Mat> svd(r, Eigen::ComputeFullU);
  if (svd.matrixU().rows() != k) return err("SVD failed to produce U in ll score");
  sp.rest = qr.householderQ().setLength(k).adjoint() * xy;
  take_components(svd.matrixU(), svd.singularValues(), svd_eps, sp);
  return ok_status();
}

// The grid's bounds and its number of points. A NaN bound makes an empty
// grid (the scorer's own error); an infinite bound, or more points than could
// be held as one double each, is refused: such a grid would not end.
Status check_ll_grid(double start, double end, double step) {
  if (std::isinf(start))
    return err(ErrKind::Value, fmt::format("delta_exp_start must be finite, got {}", start));
  if (std::isinf(end)) return err(ErrKind::Value, fmt::format("delta_exp_end must be finite, got {}", end));
  const double points = std::floor((end - start) / step) + 1.0;
  if (!(points > 0.0)) return ok_status();
  if (points < 9223372036854775808.0 && can_allocate(static_cast<size_t>(points), sizeof(double)))
    return ok_status();
  return err(ErrKind::Value,
             fmt::format("delta_exp_start {} to delta_exp_end {} by delta_step {} gives too many grid points: {:.0f}",
                         start, end, step, points));
}

// -2 x the best log-likelihood of the grid.
Result<double> ll_grid(const LlSpectrum& sp, size_t n, size_t q, double delta_exp_start,
                       double delta_exp_end, double delta_step) {
  const auto ni = static_cast<Eigen::Index>(n);
  const auto qi = static_cast<Eigen::Index>(q);
  const Eigen::Index mk = sp.proj.rows();
  const Vec& d = sp.d;
  const Mat a_mat = sp.proj.leftCols(qi);  // mk x q
  const Vec a_vec = sp.proj.col(qi);       // mk
  const auto xr = sp.rest.leftCols(qi);
  const auto yr = sp.rest.col(qi);
  const Mat p_mat = xr.transpose() * xr;
  const Vec p_vec = xr.transpose() * yr;
  Vec resid(ni);

  constexpr double kLn2Pi = 1.8378770664093453;
  const double nd = static_cast<double>(n);
  double best = -kInf;
  std::vector<double> mm(q * q), rr(q), fac(q * q), beta(q), lu_b(q);
  for (double xv = delta_exp_start; xv <= delta_exp_end + 1e-12;) {
    const double delta = std::exp(xv);
    const double next = xv + delta_step;
    if (std::isfinite(delta) && delta > 0.0) {
      std::fill(mm.begin(), mm.end(), 0.0);
      std::fill(rr.begin(), rr.end(), 0.0);
      double ldet = 0.0;
      for (Eigen::Index i = 0; i < mk; ++i) {
        const double w = d(i) + delta;
        if (!(std::isfinite(w) && w > 0.0)) continue;
        ldet += std::log(w);
        for (size_t j = 0; j < q; ++j) {
          const double t = a_mat(i, static_cast<Eigen::Index>(j)) / w;
          rr[j] += a_vec(i) * t;
          for (size_t l = 0; l < q; ++l) mm[l * q + j] += a_mat(i, static_cast<Eigen::Index>(l)) * t;
        }
      }
      for (size_t l = 0; l < q; ++l) {
        for (size_t j = 0; j < q; ++j)
          mm[l * q + j] += p_mat(static_cast<Eigen::Index>(l), static_cast<Eigen::Index>(j)) / delta;
        rr[l] += p_vec(static_cast<Eigen::Index>(l)) / delta;
      }
      bool solved = false;
      for (const double ridge : {0.0, 1e-10, 1e-8, 1e-6}) {
        fac = mm;
        if (ridge > 0.0)
          for (size_t l = 0; l < q; ++l) fac[l * q + l] += ridge;
        if (cholesky_strict(fac, q)) {
          cholesky_solve(fac, q, rr, beta);
          solved = true;
          break;
        }
      }
      if (!solved) {
        fac = mm;
        lu_b = rr;
        solved = lu_solve_in_place(fac, q, lu_b, beta);
      }
      if (solved) {
        const Eigen::Map<const Vec> bv(beta.data(), qi);
        double s1 = 0.0;
        for (Eigen::Index i = 0; i < mk; ++i) {
          const double e = a_vec(i) - a_mat.row(i).dot(bv);
          s1 += e * e / (d(i) + delta);
        }
        resid.noalias() = yr - xr * bv;
        const double s2 = resid.squaredNorm();
        const double t = s1 + s2 / delta;
        if (std::isfinite(t) && t > 0.0) {
          const double ll = -0.5 * (nd * kLn2Pi + ldet + (nd - static_cast<double>(mk)) * std::log(delta)) -
                            0.5 * (nd + nd * std::log(t / nd));
          if (ll > best) best = ll;
        }
      }
    }
    // A step too small to move x would repeat the same point for ever.
    if (!(next > xv)) break;
    xv = next;
  }
  if (!std::isfinite(best)) return err("failed to evaluate valid LL in farmcpu ll scorer");
  return -2.0 * best;
}

// [X y] as one n x (q + 1) matrix.
Mat design_and_phenotype(std::span<const double> y, std::span<const double> x, size_t n, size_t q) {
  const auto ni = static_cast<Eigen::Index>(n);
  const auto qi = static_cast<Eigen::Index>(q);
  Mat xy(ni, qi + 1);
  xy.leftCols(qi) = Eigen::Map<const RowMat>(x.data(), ni, qi);
  xy.col(qi) = Eigen::Map<const Vec>(y.data(), ni);
  return xy;
}
}  // namespace

Result<double> farmcpu_ll_score(std::span<const double> y, std::span<const double> x, size_t n,
                                size_t q, std::span<const double> g, size_t k,
                                double delta_exp_start, double delta_exp_end, double delta_step,
                                double svd_eps) {
  if (n == 0 || q == 0) return err("invalid shape in ll score: empty y/X");
  if (y.size() != n) return err("invalid y length in ll score");
  auto xlen = size_product(n, q, "design");
  if (!xlen || x.size() != *xlen) return err("invalid X length in ll score");
  auto glen = size_product(n, k, "lead block");
  if (!glen || g.size() != *glen) return err("invalid snp_pool length in ll score");
  if (!(std::isfinite(delta_step) && delta_step > 0.0))
    return err("delta_step must be positive and finite");
  QV_TRY(check_ll_grid(delta_exp_start, delta_exp_end, delta_step));

  // A lead without spread (or a single sample) leaves no usable kinship: the
  // grid collapses to one point far on the residual side.
  if (k > 0) {
    bool collapse = n < 2;
    for (size_t j = 0; j < k && !collapse; ++j) collapse = column_without_spread(g, n, k, j);
    if (collapse) delta_exp_start = delta_exp_end = 100.0;
  }
  const auto ni = static_cast<Eigen::Index>(n);
  const auto ki = static_cast<Eigen::Index>(k);
  // The profiled ML depends on X only through its span and on y only up to
  // its part inside it and its units: the grid runs on their unit-size
  // forms (X of full rank), so that the ridges of X'H^-1X act the same in
  // any units, and the score is mapped back (y = 2^e y_unit adds 2 n e ln 2).
  const FarmUnitFit unit = farmcpu_unit_fit(x, n, q, y);
  if (unit.exact_fit) return exact_fit_error("y", kExactFitCovariates, "the likelihood");
  LlSpectrum sp;
  const Mat xy = design_and_phenotype(unit.y, unit.x, n, unit.q);
  sp.proj.resize(0, xy.cols());
  sp.rest = xy;
  if (k > 0 && k <= n) {
    // QR then the SVD of R: three times faster than a one-sided Jacobi SVD
    // of the tall G for 2000 x 24 (bench/cpp/farmcpu_rem.cpp).
    const Eigen::HouseholderQR<Mat> qr(Mat(Eigen::Map<const RowMat>(g.data(), ni, ki)));
    QV_TRY(spectrum_from_qr(qr, ki, xy, svd_eps, sp));
  } else if (k > n) {
    const Eigen::JacobiSVD<Mat> svd(Mat(Eigen::Map<const RowMat>(g.data(), ni, ki)),
                                    Eigen::ComputeThinU);
    if (svd.matrixU().rows() != ni) return err("SVD failed to produce U in ll score");
    take_components(svd.matrixU(), svd.singularValues(), svd_eps, sp);
  }
  auto score = ll_grid(sp, n, unit.q, delta_exp_start, delta_exp_end, delta_step);
  if (!score) return score;
  return *score + 2.0 * static_cast<double>(n) * static_cast<double>(unit.y_exp) * std::numbers::ln2;
}

// The leads of one bin size in order of significance, decoded and factored
// once for every lead count: the first c columns of G = QR are factored by
// the first c reflectors and the leading c x c block of R, and the kinship
// GG' does not depend on the order of the columns.
struct FarmLeadBasis {
  std::vector<size_t> order;
  size_t k = 0;                      // leads decoded: min(largest count, order size)
  std::vector<uint8_t> no_spread;    // per decoded column
  std::optional<Eigen::HouseholderQR<Mat>> qr;
};

std::shared_ptr<const FarmLeadBasis> farmcpu_lead_basis(std::vector<size_t> order,
                                                        uint64_t max_count,
                                                        const FarmRemShared& sh) {
  auto b = std::make_shared<FarmLeadBasis>();
  b->order = std::move(order);
  b->k = static_cast<size_t>(std::min<uint64_t>(max_count, b->order.size()));
  if (b->k == 0 || b->k > sh.n) return b;  // nothing to share: the task path decides
  auto g = decode_packed_rows_dense(*sh.in, std::span<const size_t>(b->order).first(b->k));
  if (!g) return b;
  b->no_spread.resize(b->k);
  for (size_t j = 0; j < b->k; ++j)
    b->no_spread[j] = sh.n < 2 || column_without_spread(*g, sh.n, b->k, j);
  b->qr.emplace(Mat(Eigen::Map<const RowMat>(g->data(), static_cast<Eigen::Index>(sh.n),
                                             static_cast<Eigen::Index>(b->k))));
  return b;
}

std::pair<double, std::vector<size_t>> farmcpu_rem_task(const FarmLeadBasis& basis,
                                                         uint64_t n_lead,
                                                         const FarmRemShared& sh) {
  std::vector<size_t> leads = farmcpu_take_leads(basis.order, n_lead);
  const size_t c = leads.size();
  if (c > 0 && basis.qr && c <= basis.k) {
    double lo = -5.0, hi = 5.0;
    for (size_t j = 0; j < c; ++j)
      if (basis.no_spread[j]) lo = hi = 100.0;
    LlSpectrum sp;
    const Mat xy = design_and_phenotype(sh.y, sh.c, sh.n, sh.q);
    if (!spectrum_from_qr(*basis.qr, static_cast<Eigen::Index>(c), xy, 1e-8, sp).ok())
      return {kInf, std::move(leads)};
    auto score = ll_grid(sp, sh.n, sh.q, lo, hi, 0.1);
    return {score ? *score : kInf, std::move(leads)};
  }
  auto g = decode_packed_rows_dense(*sh.in, leads);
  if (!g) return {kInf, std::move(leads)};
  auto score = farmcpu_ll_score(sh.y, sh.c, sh.n, sh.q, *g, c, -5.0, 5.0, 0.1, 1e-8);
  return {score ? *score : kInf, std::move(leads)};
}

// ---------------------------------------------------------------------------
// SUPER pruning.

std::vector<uint8_t> farmcpu_super_prune(std::span<const double> g, size_t n, size_t l,
                                         std::span<const double> pvalue, double thr) {
  std::vector<uint8_t> keep(l, 1);
  if (l == 0 || n == 0) return keep;
  std::vector<double> centred(n * l);  // candidate-major
  std::vector<double> sd(l);
  const double n1 = static_cast<double>(n - 1);
  for (size_t j = 0; j < l; ++j) {
    double mean = 0.0;
    for (size_t i = 0; i < n; ++i) mean += g[i * l + j];
    mean /= static_cast<double>(n);
    double ss = 0.0;
    double* cj = centred.data() + j * n;
    for (size_t i = 0; i < n; ++i) {
      cj[i] = n > 1 ? g[i * l + j] - mean : 0.0;
      ss += cj[i] * cj[i];
    }
    sd[j] = n > 1 ? std::sqrt(ss / n1) : 0.0;
  }
  for (size_t k = 0; k + 1 < l; ++k) {
    if (!keep[k]) continue;
    const double* ck = centred.data() + k * n;
    for (size_t j = k + 1; j < l; ++j) {
      if (!keep[j]) continue;
      const double w = sd[k] * n1 * sd[j];
      double r = kNaN;
      if (std::isfinite(w) && w > 0.0) {
        const double* cj = centred.data() + j * n;
        double cross = 0.0;
        for (size_t i = 0; i < n; ++i) cross += ck[i] * cj[i];
        r = cross / w;
      }
      if (!(r >= thr || r <= -thr)) continue;
      if (pvalue[k] >= pvalue[j]) {
        keep[k] = 0;  // k goes on and may still drop a later partner
      } else {
        keep[j] = 0;
        break;
      }
    }
  }
  return keep;
}

}  // namespace qv
