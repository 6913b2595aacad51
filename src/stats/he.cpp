/*
 * Fits genetic and residual variance components to a phenotype from packed genotypes by a method
 * of moments. he_regression_run checks the input, builds each SNP's mean and inverse standard
 * deviation, and builds an orthogonal covariate basis whose projection P removes the intercept and
 * covariates. It then applies K = Z Z' / m_used, block by block, to the projected phenotype and to
 * batches of ±1 probe vectors, which estimates Tr(PKP) and Tr((PKP)^2). Finally it solves the 2 x
 * 2 moment system, with a non-negative fallback. One projection workspace and one GRM workspace
 * are reused by every projection and product of a run, and stage times are kept apart for the
 * phenotype and trace passes.
 */
#include "stats/he.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include "stats/parallel.h"

#include "math/bedmath.h"
#include "math/blas.h"
#include "math/linalg.h"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs f(lo, hi) over [0, n) in chunks of `grain`, in parallel on `pool`,
// serially without one.
template <class F>
void for_chunks(Pool* pool, uint64_t n, uint64_t grain, F&& f) {
  // With no pool, or when n fits in one grain, f runs once on the calling thread over the whole
  // range (n = 64, grain 64: one call f(0, 64)). An empty range makes no call at all.
  if (!pool || n <= grain) {
    if (n > 0) f(uint64_t{0}, n);
    return;
  }
  // The parallel loop runs inside pool->run, so its chunks are spread over that pool's workers;
  // each chunk is handed to f as a half-open [begin, end).
  pool->run([&] {
    pool_for(tbb::blocked_range<uint64_t>(0, n, grain),
             [&](const tbb::blocked_range<uint64_t>& r) { f(r.begin(), r.end()); });
  });
}

// A size product; one that overflows cannot be allocated (MemoryError).
uint64_t checked_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  // __builtin_mul_overflow reports a product that wraps past 2^64, such as 2^33 x 2^32, so the
  // size is never silently truncated.
  if (__builtin_mul_overflow(a, b, &r)) throw AllocationError(fmt::format("size {} x {} does not fit in memory", a, b));
  return r;
}

int blas_dim(uint64_t v) {
  // BLAS takes int dimensions; a size above INT_MAX throws std::logic_error here instead of
  // returning an error Result.
  if (v > static_cast<uint64_t>(INT_MAX)) throw std::logic_error(fmt::format("HE product dimension {} out of range", v));
  return static_cast<int>(v);
}

}  // namespace

// ---------------------------------------------------------------------------
// Scaling.

Result<RowStandardization> build_row_standardization_stats(std::span<const uint8_t> packed, uint64_t bytes_per_snp,
                                                           std::span<const bool> row_flip, float eps,
                                                           std::span<const float> row_maf,
                                                           std::span<const uint64_t> sample_idx,
                                                           const std::vector<uint64_t>* row_index,
                                                           bool use_train_maf, Pool* pool) {
  // m is taken from row_flip; row_maf, and row_index when given, must match it.
  const uint64_t m = row_flip.size();
  if (m != row_maf.size()) return err("build_row_standardization_stats: length mismatch");
  // A zero bytes_per_snp is rejected before it is used as a divisor just below.
  if (bytes_per_snp == 0 || packed.size() % bytes_per_snp != 0)
    return err("build_row_standardization_stats: packed length mismatch");
  const uint64_t payload_rows = packed.size() / bytes_per_snp;
  if (row_index) {
    if (row_index->size() != m) return err("build_row_standardization_stats: row index length mismatch");
    // Every kept SNP's payload row must exist, so the row pointers built later never leave the
    // payload.
    for (uint64_t r : *row_index)
      if (r >= payload_rows) return err("build_row_standardization_stats: row index out of bounds");
  } else if (m != payload_rows) {
    return err("build_row_standardization_stats: packed length mismatch");
  }
  for (float v : row_maf)
    if (!std::isfinite(v)) return err("row_maf contains non-finite values");
  // Each byte packs four samples, so sample s lives in byte s / 4; with bytes_per_snp = 3 only
  // samples 0 .. 11 fit, and s = 12 is rejected.
  for (uint64_t s : sample_idx)
    if (s / 4 >= bytes_per_snp) return err("build_row_standardization_stats: packed length mismatch");

  // Distinct training samples are counted a byte at a time: the slots of the
  // samples left out read as missing (01) and the byte table gives the called
  // count and dosage sum of the rest. Repeated samples count once per repeat,
  // so they take the per-sample loop.
  std::vector<uint8_t> slot_mask;
  // Only the bytes that hold at least one training sample are listed, so the byte-table path reads
  // nothing else.
  std::vector<uint64_t> mask_bytes;
  if (use_train_maf) {
    slot_mask.assign(bytes_per_snp, 0);
    bool distinct = true;
    for (uint64_t s : sample_idx) {
      // Sample s owns the two bits at slot s & 3 of byte s >> 2; for s = 6 that is byte 1, mask
      // 0x30.
      const uint8_t bits = static_cast<uint8_t>(3u << ((s & 3) * 2));
      // A slot already set means the same sample occurs twice in sample_idx.
      if (slot_mask[s >> 2] & bits) distinct = false;
      slot_mask[s >> 2] |= bits;
    }
    if (distinct)
      for (uint64_t b = 0; b < bytes_per_snp; ++b)
        if (slot_mask[b]) mask_bytes.push_back(b);
    // An empty slot_mask tells the row loop below to use the per-sample path, which counts every
    // repeat.
    if (!distinct) slot_mask.clear();
  }
  const PackedByteLut& lut = packed_byte_lut();

  RowStandardization out;
  out.row_mean.assign(m, 0.0f);
  out.row_inv_sd.assign(m, 0.0f);
  std::vector<uint8_t> used(m, 0);
  // Rows are split into chunks of 64. Each j writes only row_mean[j], row_inv_sd[j] and used[j],
  // so chunks share no output entries.
  for_chunks(pool, m, 64, [&](uint64_t lo, uint64_t hi) {
    for (uint64_t j = lo; j < hi; ++j) {
      const float c = std::clamp(row_maf[j], 0.0f, 1.0f);
      // A flipped row whose clamped row_maf is above 0.5 starts from its complement: c = 0.7 gives
      // p = 0.3, while an unflipped 0.7 stays 0.7.
      float p = (c > 0.5f && row_flip[j]) ? 1.0f - c : c;
      p = std::clamp(p, 0.0f, 1.0f);
      if (use_train_maf) {
        const uint8_t* row = packed.data() + (row_index ? (*row_index)[j] : j) * bytes_per_snp;
        uint64_t called = 0, sum = 0;
        if (!slot_mask.empty()) {
          for (uint64_t b : mask_bytes) {
            const uint8_t mk = slot_mask[b];
            // Training slots keep their two bits and every other slot is forced to 01. With mk =
            // 0x0C and a row byte 0xFF the table sees 0x5D: slot 1 keeps 11 and the other three
            // read as missing.
            const uint8_t v = static_cast<uint8_t>((row[b] & mk) | (0x55u & ~mk));
            called += lut.called(v);
            sum += lut.dosage_sum(v);
          }
        } else {
          // The fallback path, used for repeated samples, counts each occurrence of a sample.
          for (uint64_t s : sample_idx) {
            const unsigned code = (row[s >> 2] >> ((s & 3) * 2)) & 3u;
            if (code == 1) continue;  // missing
            ++called;
            sum += code == 0 ? 0 : code - 1;  // 10 -> 1, 11 -> 2
          }
        }
        // When no training sample is called (or sample_idx is empty), p keeps the value derived
        // from row_maf.
        if (called > 0) {
          float s = static_cast<float>(sum);
          // A flipped row counts the other allele: 10 called with a dosage sum of 4 gives 20 - 4 =
          // 16, so p = 0.8.
          if (row_flip[j]) s = std::max(2.0f * static_cast<float>(called) - s, 0.0f);
          p = s / (2.0f * static_cast<float>(called));
        }
      }
      p = std::min(p, 1.0f);
      out.row_mean[j] = 2.0f * p;
      // The variance is 2p(1 - p). For p = 0.25 it is 0.375 and inv_sd is about 1.633. At p = 0 or
      // 1 it is 0, never above eps, so inv_sd stays 0 and the row is neither used nor counted.
      const float var = std::max(2.0f * p * (1.0f - p), 0.0f);
      if (var > eps) {
        out.row_inv_sd[j] = 1.0f / std::sqrt(var);
        used[j] = 1;
      }
    }
  });
  // m_used counts the rows with a nonzero inv_sd. It later divides K, so rows without variance do
  // not dilute it.
  for (uint8_t u : used) out.m_used += u;
  return out;
}

// ---------------------------------------------------------------------------
// Projection.

Result<HeCovariateProjection> he_covariate_projection(uint64_t n, const std::vector<double>* x_cov,
                                                      uint64_t p_cov) {
  if (x_cov) {
    if (p_cov == 0) return err("x_cov provided but p_cov == 0");
    uint64_t expected;
    // A wrapped n * p_cov is saturated to UINT64_MAX, so no real vector length can match a wrapped
    // value by accident.
    if (__builtin_mul_overflow(n, p_cov, &expected)) expected = UINT64_MAX;
    if (x_cov->size() != expected)
      return err(fmt::format("x_cov length mismatch: got {}, expected {}", x_cov->size(), expected));
    for (double v : *x_cov)
      if (!std::isfinite(v)) return err("x_cov contains non-finite values");
  } else if (p_cov > 0) {
    return err("p_cov > 0 but x_cov is None");
  }
  const uint64_t q_all = p_cov + 1;
  // [1 | x_cov], each covariate divided by the power of two of its largest
  // value (the span is the same, and its sums of squares hold in a double).
  std::vector<double> d(checked_mul(n, q_all));
  // Scaling a column only multiplies it by a constant, so the span of [1 | x_cov] does not change.
  const std::vector<int> col_exp = p_cov > 0 ? column_max_abs_exponents(*x_cov, n, p_cov) : std::vector<int>{};
  for (uint64_t i = 0; i < n; ++i) {
    d[i * q_all] = 1.0;
    for (uint64_t k = 0; k < p_cov; ++k) d[i * q_all + k + 1] = std::ldexp((*x_cov)[i * p_cov + k], -col_exp[k]);
  }
  UnitScaledDesign basis =
      unit_scale_design_basis(d, n, q_all, static_cast<double>(n), DesignValues::Exact);
  // q, not q_all, sizes every projection from here on, and the error below treats it as the
  // design's rank.
  const uint64_t q = basis.q;
  // At least one residual degree of freedom must remain. With n = 5, an intercept and four
  // independent covariates, q = 5 and the run fails here.
  if (q >= n) return err(fmt::format("HE projection requires n > rank(X): n={}, p(with intercept)={}", n, q));

  HeCovariateProjection proj;
  proj.n = n;
  proj.q = q;
  proj.design = std::move(basis.x);
  return proj;
}

namespace {
// beta = D'v / n with t = D'v already in ws.t (D'D = n I).
void solve_coefficients(const HeCovariateProjection& proj, HeProjectionWorkspace& ws) {
  // Because D'D = n I, the least-squares coefficients need no linear solve: each is t[k] / n.
  ws.beta.resize(proj.q);
  const double nd = static_cast<double>(proj.n);
  for (uint64_t k = 0; k < proj.q; ++k) ws.beta[k] = ws.t[k] / nd;
}
}  // namespace

// v becomes P v = v - D beta, with beta = D'v / n. The workspace's t and beta are resized on each
// pass, so one workspace serves every call.
Status project_vec_f64_in_place(const HeCovariateProjection& proj, std::span<double> v, HeProjectionWorkspace& ws) {
  const uint64_t n = proj.n, q = proj.q;
  if (v.size() != n)
    return err(fmt::format("project_vec_f64_in_place length mismatch: got {}, expected {}", v.size(), n));
  // Two passes: the second takes out what rounding left inside the span.
  for (int pass = 0; pass < 2; ++pass) {
    ws.t.assign(q, 0.0);
    for (uint64_t i = 0; i < n; ++i)
      for (uint64_t k = 0; k < q; ++k) ws.t[k] += proj.design[i * q + k] * v[i];
    solve_coefficients(proj, ws);
    for (uint64_t i = 0; i < n; ++i) {
      double fit = 0.0;
      for (uint64_t k = 0; k < q; ++k) fit += proj.design[i * q + k] * ws.beta[k];
      v[i] -= fit;
    }
  }
  return ok_status();
}

// z is n x cols, row-major. Each column l is read with stride cols and projected once: sums are
// taken in double and the fit is subtracted in float.
Status project_mat_f32_in_place(const HeCovariateProjection& proj, std::span<float> z, uint64_t cols,
                                HeProjectionWorkspace& ws) {
  const uint64_t n = proj.n, q = proj.q;
  uint64_t expected;
  if (__builtin_mul_overflow(n, cols, &expected)) expected = UINT64_MAX;
  if (z.size() != expected)
    return err(fmt::format("project_mat_f32_in_place length mismatch: got {}, expected {}", z.size(), expected));
  for (uint64_t l = 0; l < cols; ++l) {
    ws.t.assign(q, 0.0);
    for (uint64_t i = 0; i < n; ++i) {
      const double zi = z[i * cols + l];
      for (uint64_t k = 0; k < q; ++k) ws.t[k] += proj.design[i * q + k] * zi;
    }
    solve_coefficients(proj, ws);
    for (uint64_t i = 0; i < n; ++i) {
      double fit = 0.0;
      for (uint64_t k = 0; k < q; ++k) fit += proj.design[i * q + k] * ws.beta[k];
      z[i * cols + l] -= static_cast<float>(fit);
    }
  }
  return ok_status();
}

// ---------------------------------------------------------------------------
// K times a block.

namespace {

// U (rows x c) = S (rows x n) z (n x c), all row-major.
void he_xmul(uint64_t rows, uint64_t n, uint64_t c, const float* s, const float* z, float* u, Pool* pool) {
  const bool parallel = pool && rowmajor_f32_kernel_is_parallel(rows, n, c, pool->size());
  // Back ends other than the built-in one take the row-major forms directly; the parallel form
  // splits the rows of U into chunks of 64.
  if (sgemm_backend() != SgemmBackend::Native) {
    if (parallel) sgemm_row_chunks(RowChunkForm::AB, rows, n, c, s, z, u, 64, *pool);
    else sgemm_rowmajor(RowChunkForm::AB, rows, n, c, s, z, u);
    return;
  }
  // The built-in back end has only column-major loops: U' = z' S', with the
  // row-major buffers read as their transposes.
  const int ci = blas_dim(c), ni = blas_dim(n);
  // Read column-major, row-major z is z' (c x n, leading dimension c) and the rows r0 .. r1 of S
  // form S' (n x chunk, leading dimension n). Their product is the matching rows of U stored
  // row-major. beta 0 overwrites those rows, and chunks write disjoint rows.
  auto chunk = [&](uint64_t r0, uint64_t r1) {
    blas_sgemm(kBlasNoTrans, kBlasNoTrans, ci, blas_dim(r1 - r0), ni, z, ci, s + r0 * n, ni, 0.0f, u + r0 * c, ci);
  };
  if (parallel) for_chunks(pool, rows, 64, chunk);
  else chunk(0, rows);
}

// W (n x c) += S' (S is rows x n) U (rows x c), all row-major.
void he_xtmul(uint64_t rows, uint64_t n, uint64_t c, const float* s, const float* u, float* w, Pool* pool) {
  // The parallel test is sized on n output rows here, since W has one row per sample.
  const bool parallel = pool && rowmajor_f32_kernel_is_parallel(n, rows, c, pool->size());
  if (sgemm_backend() != SgemmBackend::Native) {
    if (parallel) sgemm_row_chunks(RowChunkForm::AtBAccum, n, rows, c, s, u, w, 256, *pool);
    else sgemm_row_chunk(RowChunkForm::AtBAccum, n, rows, c, s, u, w, 0, n);
    return;
  }
  // W' += U' S, the samples of a chunk being columns of S read as n x rows.
  const int ci = blas_dim(c), ni = blas_dim(n), ri = blas_dim(rows);
  // U read column-major is U' (c x rows). B at s + i0 with leading dimension n, transposed, is the
  // columns i0 .. i1 of S. Each chunk therefore adds U' S[:, i0:i1] into its own rows of W. beta 1
  // accumulates across SNP blocks.
  auto chunk = [&](uint64_t i0, uint64_t i1) {
    blas_sgemm(kBlasNoTrans, kBlasTrans, ci, blas_dim(i1 - i0), ri, u, ci, s + i0, ni, 1.0f, w + i0 * c, ci);
  };
  if (parallel) for_chunks(pool, n, 256, chunk);
  else chunk(0, n);
}

}  // namespace

// Computes W = S'S z / m_used without storing S. For each block of SNP rows it decodes S_block
// (rows x n), forms U = S_block z, then adds S_block' U into W. Peak memory is one decoded block
// and one product block.
Status apply_grm_to_mat_f32_with_workspace(const HeGenotypeOperator& op, std::span<const float> z, uint64_t cols,
                                           GrmApplyWorkspace& ws, HeStageTimes* times, std::span<float> w) {
  const uint64_t n = op.src.samples.size(), m = op.src.n_kept;
  uint64_t expected;
  if (__builtin_mul_overflow(n, cols, &expected)) expected = UINT64_MAX;
  if (z.size() != expected)
    return err(fmt::format("apply_grm_to_mat_f32_with_workspace RHS length mismatch: got {}, expected {}", z.size(),
                           expected));
  if (w.size() != z.size())
    return err(fmt::format("apply_grm_to_mat_f32_with_workspace out length mismatch: got {}, expected {}", w.size(),
                           z.size()));
  // W is zeroed first because he_xtmul only adds into it.
  std::fill(w.begin(), w.end(), 0.0f);
  // block_rows 0 is treated as 1 and is capped at m: block_rows 1000 with m = 300 gives a single
  // block of 300 rows.
  const uint64_t per_block = std::min(std::max<uint64_t>(op.block_rows, 1), m);
  if (per_block > 0) {
    const uint64_t dec = checked_mul(per_block, n), prod = checked_mul(per_block, cols);
    // The workspace buffers only grow, so repeated calls with the same shape allocate nothing.
    if (ws.decode.size() < dec) ws.decode.resize(dec, 0.0f);
    if (ws.product.size() < prod) ws.product.resize(prod, 0.0f);
  }
  const TileDecoder decoder(op.src, n);
  HeStageTimes local;
  for (uint64_t r0 = 0; r0 < m; r0 += per_block) {
    const uint64_t rows = std::min(per_block, m - r0);
    auto t0 = Clock::now();
    // Decoding runs in chunks of 8 rows. Each chunk fills its own rows of ws.decode, at offset lo
    // * n.
    for_chunks(op.pool, rows, 8, [&](uint64_t lo, uint64_t hi) {
      decoder.decode(r0 + lo, hi - lo, ws.decode.data() + lo * n);
    });
    auto t1 = Clock::now();
    he_xmul(rows, n, cols, ws.decode.data(), z.data(), ws.product.data(), op.pool);
    auto t2 = Clock::now();
    he_xtmul(rows, n, cols, ws.decode.data(), ws.product.data(), w.data(), op.pool);
    auto t3 = Clock::now();
    local.decode += std::chrono::duration<double>(t1 - t0).count();
    local.xmul += std::chrono::duration<double>(t2 - t1).count();
    local.xtmul += std::chrono::duration<double>(t3 - t2).count();
  }
  // The max with 1 keeps the scale finite when m_used is 0.
  const float scale = 1.0f / std::max(op.m_used, 1.0f);
  for (float& v : w) v *= scale;
  // Caller times are added only after every block has finished, so a failed call leaves them
  // untouched.
  if (times) {
    times->decode += local.decode;
    times->xmul += local.xmul;
    times->xtmul += local.xtmul;
  }
  return ok_status();
}

Result<std::vector<float>> apply_grm_to_vec_f32_with_workspace(const HeGenotypeOperator& op,
                                                               std::span<const float> v, GrmApplyWorkspace& ws,
                                                               HeStageTimes* times) {
  const uint64_t n = op.src.samples.size();
  if (v.size() != n)
    return err(fmt::format("apply_grm_to_vec_f32_with_workspace length mismatch: len(vec_in)={} != n_samples_subset={}",
                           v.size(), n));
  std::vector<float> out(n, 0.0f);
  // The vector is applied as an n x 1 matrix through the same blocked path.
  QV_TRY(apply_grm_to_mat_f32_with_workspace(op, v, 1, ws, times, out));
  return out;
}

// ---------------------------------------------------------------------------
// 2 x 2 system.

Result<He2x2Solution> he_solve_2x2(double a, double b, double c, double d, double e) {
  for (double v : {a, b, c, d, e})
    if (!std::isfinite(v)) return err("HE 2x2 solve received non-finite inputs");
  // fma rounds a*c - b*b once, which limits cancellation when det is small.
  const double det = std::fma(a, c, -(b * b));
  const double scale = std::max(2.0 * std::fabs(b) + std::fabs(c) + std::fabs(a), 1.0);
  // The floor is scale^2 times double machine epsilon. For a = 4, b = 2, c = 1: det = 0 and floor
  // = 81 * 2.2e-16, so the system is reported singular.
  const double floor = scale * scale * 2.220446049250313e-16;
  if (!std::isfinite(det) || floor >= std::fabs(det))
    return err(fmt::format("HE 2x2 solve is singular/ill-conditioned: det={}, floor={}", det, floor));
  He2x2Solution s;
  s.x_g = std::fma(d, c, -(b * e)) / det;
  s.x_e = std::fma(a, e, -(b * d)) / det;
  if (!std::isfinite(s.x_g) || !std::isfinite(s.x_e)) return err("HE 2x2 solve produced non-finite outputs");
  return s;
}

// Picks the non-negative pair with the smallest squared residual of the two equations. Candidates
// are the unconstrained solution (support 0), g = 0 with the least-squares s (support 1), s = 0
// with the least-squares g (support 2), and the origin (support 3).
HeNonnegFit he_nonneg_fit_2x2(double a, double b, double c, double d, double e, double x_g, double x_e) {
  auto resid = [&](double g, double s) {
    const double r1 = a * g + b * s - d, r2 = b * g + c * s - e;
    return r1 * r1 + r2 * r2;
  };
  bool have = false;
  double best_r = 0.0, best_g = 0.0, best_e = 0.0;
  uint8_t best_support = 3;
  auto offer = [&](double g, double s, uint8_t support) {
    const double r = resid(g, s);
    if (!std::isfinite(r)) return;
    // The strict comparison keeps the earlier candidate on a tie, so the unconstrained pair wins
    // ties.
    if (!have || r < best_r) {
      have = true;
      best_r = r;
      best_g = g;
      best_e = s;
      best_support = support;
    }
  };
  if (std::isfinite(x_g) && std::isfinite(x_e) && x_g >= 0.0 && x_e >= 0.0) offer(x_g, x_e, 0);
  const double den_e = c * c + b * b;
  if (std::isfinite(den_e) && den_e > 0.0) {
    // This minimises (b s - d)^2 + (c s - e)^2. With a = 2, b = 1, c = 3, d = -4, e = 5, x_g is
    // negative and is not offered, s = 1.1 gives a residual of 28.9, and g is floored to 0 with a
    // residual of 41, so (0, 1.1) with support 1 is returned.
    double s = (c * e + b * d) / den_e;
    if (!(s > 0.0)) s = 0.0;  // floored at 0, NaN gives 0
    offer(0.0, s, 1);
  }
  const double den_g = a * a + b * b;
  if (std::isfinite(den_g) && den_g > 0.0) {
    double g = (b * e + a * d) / den_g;
    if (!(g > 0.0)) g = 0.0;
    offer(g, 0.0, 2);
  }
  HeNonnegFit out;
  const double r0 = e * e + d * d;
  // The origin, with residual d^2 + e^2, replaces the best candidate only when strictly smaller,
  // or when no candidate had a finite residual.
  if (!have || (std::isfinite(r0) && r0 < best_r)) {
    out.x_g = 0.0;
    out.x_e = 0.0;
    out.clipped = true;
    out.support = 3;
    return out;
  }
  out.x_g = best_g;
  out.x_e = best_e;
  out.support = best_support;
  const double ag = std::fabs(x_g), ae = std::fabs(x_e);
  const double larger = std::isnan(ag) ? ae : std::max(ag, ae);
  const double tol = std::max(larger, 1.0) * 1e-10;
  // clipped is false only when the unconstrained pair itself was kept.
  out.clipped = best_support != 0 || !(std::fabs(best_g - x_g) <= tol) || !(std::fabs(best_e - x_e) <= tol);
  return out;
}

// ---------------------------------------------------------------------------
// Driver.

namespace {
constexpr uint64_t kSamplesPerBlock = 512;  // one ChaCha block: 8 words of 64 bits
}  // namespace

// Sample s takes its sign from bit s % 64 of word (s % 512) / 64 of block s / 512. The sign is
// therefore fixed by seed, probe and the packed column s, whatever the other selected samples or
// their order.
HeProbeSigns::HeProbeSigns(uint64_t seed, std::span<const uint64_t> samples)
    : rng_(ChaChaRng::from_u64_seed(seed, 12)), samples_(samples) {
  // Sorting and deduplicating the blocks means each block a selection touches is generated once
  // per probe.
  for (const uint64_t s : samples) blocks_.push_back(s / kSamplesPerBlock);
  std::sort(blocks_.begin(), blocks_.end());
  blocks_.erase(std::unique(blocks_.begin(), blocks_.end()), blocks_.end());
  word_.reserve(samples.size());
  for (const uint64_t s : samples) {
    const auto at = std::lower_bound(blocks_.begin(), blocks_.end(), s / kSamplesPerBlock) - blocks_.begin();
    // For s = 1000 this is block 1, word 7, bit 40.
    word_.push_back(static_cast<size_t>(at) * 8 + (s % kSamplesPerBlock) / 64);
  }
  words_.resize(blocks_.size() * 8);
}

// Writes one ±1 value per selected sample at out[i * stride], -1 for a set bit. out must hold at
// least (n - 1) * stride + 1 values.
void HeProbeSigns::fill(uint64_t probe, std::span<float> out, uint64_t stride) {
  for (size_t b = 0; b < blocks_.size(); ++b) {
    // Each needed block is regenerated for this probe, so probes can be filled in any order.
    rng_.seek(probe, blocks_[b]);
    for (size_t w = 0; w < 8; ++w) words_[b * 8 + w] = rng_.next_u64();
  }
  for (size_t i = 0; i < samples_.size(); ++i)
    out[i * stride] = (words_[word_[i]] >> (samples_[i] % 64)) & 1u ? -1.0f : 1.0f;
}

namespace {

// The phenotype and trace passes keep separate product times, so the trace line can subtract only
// the trace's own products.
struct HeTiming {
  bool on = false;
  uint64_t log_every = 8;
  Clock::time_point start;
  double train_maf = 0.0;
  HeStageTimes pheno, trace;
};

void he_log_stage_timing(const char* stage, uint64_t batch, uint64_t batches, double train_maf, double decode,
                         double xmul, double xtmul, double trace, double total) {
  // Time not covered by any named stage is reported as other, floored at 0 against clock rounding.
  // The denominator guard keeps the percentages finite at a total of 0.
  const double other = std::max(total - train_maf - decode - xmul - xtmul - trace, 0.0);
  const double denom = std::max(total, 1e-12);
  const auto pct = [&](double v) { return 100.0 * v / denom; };
  const std::string line = fmt::format(
      "HE stage timing {} batch={}/{} train_maf={:.3f}s ({:.1f}%) decode={:.3f}s ({:.1f}%) xmul={:.3f}s ({:.1f}%) "
      "xtmul={:.3f}s ({:.1f}%) trace={:.3f}s ({:.1f}%) other={:.3f}s ({:.1f}%) total={:.3f}s\n",
      stage, batch, batches, train_maf, pct(train_maf), decode, pct(decode), xmul, pct(xmul), xtmul, pct(xtmul),
      trace, pct(trace), other, pct(other), total);
  std::fputs(line.c_str(), stderr);
}

void log_trace_line(const HeTiming& t, const char* stage, uint64_t batch, uint64_t batches,
                    Clock::time_point trace_start) {
  const double trace_elapsed = seconds_since(trace_start);
  // The trace figure is the trace pass's wall time minus its decode and products: probe filling,
  // projections and dot products.
  const double trace = std::max(trace_elapsed - t.trace.decode - t.trace.xmul - t.trace.xtmul, 0.0);
  he_log_stage_timing(stage, batch, batches, t.train_maf, t.pheno.decode + t.trace.decode,
                      t.pheno.xmul + t.trace.xmul, t.pheno.xtmul + t.trace.xtmul, trace, seconds_since(t.start));
}

Status validate(const HeRunInput& in) {
  const uint64_t m = in.row_flip.size();
  if (in.n_samples == 0) return err("n_samples must be > 0");
  if (m == 0) return err("SNP row count must be > 0");
  if (in.row_maf.size() != m)
    return err(fmt::format("row_maf length mismatch: got {}, expected {}", in.row_maf.size(), m));
  if (in.bytes_per_snp == 0 || in.packed_len % in.bytes_per_snp != 0) return err("packed payload size mismatch");
  const uint64_t payload_rows = in.packed_len / in.bytes_per_snp;
  if (in.row_index) {
    if (in.row_index->size() != m)
      return err(fmt::format("packed row index length mismatch: got {}, expected {}", in.row_index->size(), m));
    for (uint64_t r : *in.row_index)
      if (r >= payload_rows) return err("packed row index out of bounds");
  } else if (m != payload_rows) {
    uint64_t expected;
    // The expected size saturates like the products above, only to word the message.
    if (__builtin_mul_overflow(m, in.bytes_per_snp, &expected)) expected = UINT64_MAX;
    return err(fmt::format("packed payload size mismatch: got {}, expected {}", in.packed_len, expected));
  }
  if (in.sample_idx.empty()) return err("sample_idx must not be empty");
  // The sample positions themselves were checked against n_samples by the entry.
  if (in.y_train.size() != in.sample_idx.size())
    return err(fmt::format("y length mismatch: got {}, expected {}", in.y_train.size(), in.sample_idx.size()));
  for (double v : in.y_train)
    if (!std::isfinite(v)) return err("y contains non-finite values");
  if (in.p_cov > 0 && !in.x_cov) return err("p_cov > 0 but x_cov is None");
  if (in.x_cov && in.p_cov == 0) return err("x_cov provided but p_cov == 0");
  if (in.trace_samples == 0) return err("trace_samples must be > 0");
  if (in.trace_probe_batch == 0) return err("trace_probe_batch must be > 0");
  if (!(std::isfinite(in.std_eps) && in.std_eps > 0.0)) return err("std_eps must be finite and > 0");
  if (in.max_iter == 0) return err("max_iter must be > 0");
  if (!(std::isfinite(in.tol) && in.tol > 0.0)) return err("tol must be finite and > 0");
  return ok_status();
}

}  // namespace

Result<HeRunOutput> he_regression_run(HeRunInput in) {
  HeTiming timing;
  timing.on = env_flag_enabled("QV_GS_HE_STAGE_TIMING");
  if (auto every = env_u64("QV_GS_HE_STAGE_LOG_EVERY"); every && *every > 0) timing.log_every = *every;
  timing.start = Clock::now();

  QV_TRY(validate(in));
  const uint64_t m = in.row_flip.size(), n = in.sample_idx.size();
  const std::span<const bool> flips(reinterpret_cast<const bool*>(in.row_flip.data()), m);

  // Scaling.
  const float eps = static_cast<float>(std::max(in.std_eps, 1e-12));
  auto t_maf = Clock::now();
  auto scaled = build_row_standardization_stats(std::span<const uint8_t>(in.packed, in.packed_len), in.bytes_per_snp,
                                                flips, eps, in.row_maf, in.sample_idx,
                                                in.row_index ? &*in.row_index : nullptr, in.use_train_maf, in.pool);
  if (!scaled) return scaled.take_error();
  timing.train_maf = seconds_since(t_maf);
  if (timing.on)
    he_log_stage_timing("stage=train_maf", 0, 0, timing.train_maf, 0.0, 0.0, 0.0, 0.0, seconds_since(timing.start));
  // Every row at or below eps would leave K empty.
  if (scaled->m_used == 0) return err("No effective SNPs after std_eps filtering");

  // The flag is set only when sample_idx is exactly 0 .. n_samples - 1, which lets the decoder
  // take whole rows.
  bool train_is_all = n == in.n_samples;
  for (uint64_t i = 0; train_is_all && i < n; ++i) train_is_all = in.sample_idx[i] == i;

  auto proj = he_covariate_projection(n, in.x_cov ? &*in.x_cov : nullptr, in.p_cov);
  if (!proj) return proj.take_error();
  HeProjectionWorkspace pws;
  GrmApplyWorkspace gws;

  HeGenotypeOperator op;
  op.src.packed = in.packed;
  op.src.bytes_per_snp = in.bytes_per_snp;
  op.src.n_samples = in.n_samples;
  op.src.row_flip = flips.data();
  op.src.row_mean = scaled->row_mean.data();
  op.src.row_inv_sd = scaled->row_inv_sd.data();
  op.src.row_index = in.row_index ? in.row_index->data() : nullptr;
  op.src.n_kept = m;
  op.src.samples = in.sample_idx;
  op.src.natural_order = train_is_all;
  op.src.code_table = packed_byte_lut().codes();
  op.m_used = static_cast<float>(scaled->m_used);
  op.block_rows = in.block_rows;
  op.pool = in.pool;

  // Phenotype pass, at unit size: y is divided by the power of two of its
  // largest value (exact), projected, and what is left divided by the power
  // of two near its root mean square (1 within a factor 4 of unit size), so
  // that the single-precision products neither overflow nor underflow and
  // the 2 x 2 system's constants act the same in any units. The components
  // and moments are mapped back (times 4^y_exp) at the end.
  const int e = max_abs_exponent(in.y_train);
  std::vector<double> y(n);
  double yy = 0.0;
  for (uint64_t i = 0; i < n; ++i) {
    y[i] = std::ldexp(in.y_train[i], -e);
    yy += y[i] * y[i];
  }
  QV_TRY(project_vec_f64_in_place(*proj, y, pws));
  double rr = 0.0;
  for (uint64_t i = 0; i < n; ++i) rr += y[i] * y[i];
  // A phenotype that the intercept and covariates explain leaves only the
  // rounding of the projection: it has no variance to split.
  if (!(rr > kExactFitRounding * yy))
    return exact_fit_error("y_train", kExactFitInterceptAndXcov, "HE regression");
  // This is log2 of the projected y's root mean square in y's own units; e adds back the first
  // scaling.
  const double log2_rms = std::log2(std::sqrt(rr / static_cast<double>(n))) + static_cast<double>(e);
  const int y_exp = unit_power_exponent(log2_rms);
  if (e != y_exp)
    for (double& v : y) v = std::ldexp(v, e - y_exp);
  std::vector<float> py(n);
  for (uint64_t i = 0; i < n; ++i) py[i] = static_cast<float>(y[i]);
  auto kpy = apply_grm_to_vec_f32_with_workspace(op, py, gws, timing.on ? &timing.pheno : nullptr);
  if (!kpy) return kpy.take_error();
  HeRunOutput out;
  out.m_used = scaled->m_used;
  out.ypy = 0.0;
  out.ypkpy = 0.0;
  // py is already P y, so these are y'Py and y'PKPy: K is applied to the projected phenotype
  // without a second projection.
  for (uint64_t i = 0; i < n; ++i) {
    out.ypy += static_cast<double>(py[i]) * static_cast<double>(py[i]);
    out.ypkpy += static_cast<double>(py[i]) * static_cast<double>((*kpy)[i]);
  }

  // Trace stage.
  out.exact_trace = in.exact_trace_debug && n <= std::max<uint64_t>(in.exact_trace_max_n, 1);
  const uint64_t count = out.exact_trace ? n : in.trace_samples;
  const uint64_t bsz = in.trace_probe_batch;
  // Ceiling division: count 100 with batch 32 gives 4 batches, the last with 4 columns.
  const uint64_t batches = count / bsz + (count % bsz != 0);
  // Z and W hold n x min(B, count) values: columns beyond the vector count
  // would stay zero and add nothing.
  const uint64_t width = std::min(bsz, count);
  const uint64_t block_len = checked_mul(n, width);
  std::vector<float> zb(block_len, 0.0f), wb(block_len, 0.0f);
  HeProbeSigns probes(in.seed, in.sample_idx);
  const auto trace_start = Clock::now();
  double s1 = 0.0, s2 = 0.0;
  for (uint64_t b = 0; b < batches; ++b) {
    const uint64_t s = b * bsz, cols = std::min(bsz, count - s);
    // Columns from cols to width in the last batch stay zero and are skipped by the sums.
    std::fill(zb.begin(), zb.end(), 0.0f);
    if (out.exact_trace) {
      // Column l of batch b is the unit vector of sample s + l.
      for (uint64_t l = 0; l < cols; ++l) zb[(s + l) * width + l] = 1.0f;
    } else {
      // The span starts at column l and is read with stride width, so the probe fills one column
      // of the row-major block.
      for (uint64_t l = 0; l < cols; ++l) probes.fill(s + l, std::span<float>(zb.data() + l, block_len - l), width);
    }
    // zb becomes P z and wb becomes PKP z. d1 = z'PKPz and d2 = z'(PKP)^2 z then estimate the two
    // traces, since ±1 probes give E[z'Az] = Tr(A).
    QV_TRY(project_mat_f32_in_place(*proj, zb, width, pws));
    QV_TRY(apply_grm_to_mat_f32_with_workspace(op, zb, width, gws, timing.on ? &timing.trace : nullptr, wb));
    QV_TRY(project_mat_f32_in_place(*proj, wb, width, pws));
    for (uint64_t l = 0; l < cols; ++l) {
      double d1 = 0.0, d2 = 0.0;
      for (uint64_t i = 0; i < n; ++i) {
        const double wv = wb[i * width + l];
        d1 += wv * static_cast<double>(zb[i * width + l]);
        d2 += wv * wv;
      }
      // In exact mode the diagonal entry (PKP)_ii is read directly.
      s1 += out.exact_trace ? static_cast<double>(wb[(s + l) * width + l]) : d1;
      s2 += d2;
    }
    if (timing.on && ((b + 1) % timing.log_every == 0 || b + 1 == batches))
      log_trace_line(timing, "stage=trace", b + 1, batches, trace_start);
  }
  if (out.exact_trace) {
    out.trace_pkp = s1;
    out.trace_pkp2_raw = s2;
  } else {
    out.trace_pkp = s1 / static_cast<double>(in.trace_samples);
    out.trace_pkp2_raw = s2 / static_cast<double>(in.trace_samples);
  }
  if (!(std::isfinite(out.trace_pkp) && out.trace_pkp > 0.0))
    return err(fmt::format("estimated Tr(PKP) is invalid: {}. Try increasing trace_samples.", out.trace_pkp));
  if (!(std::isfinite(out.trace_pkp2_raw) && out.trace_pkp2_raw > 0.0))
    return err(fmt::format("estimated Tr((PKP)^2) is invalid: {}. Try increasing trace_samples.", out.trace_pkp2_raw));

  // df_resid is n - q, the trace of P, floored at 1.
  out.df_resid = std::max(static_cast<double>(n) - static_cast<double>(proj->q), 1.0);
  // Cauchy–Schwarz gives Tr(A^2) >= Tr(A)^2 / rank with rank at most df_resid. With Tr(PKP) = 50
  // and df = 100 the bound is about 25.0001: a raw value of 24 is raised, while 23 fails the 5%
  // limit below.
  const double bound = 1e-6 * out.df_resid + out.trace_pkp * out.trace_pkp / out.df_resid;
  out.trace_pkp2 = std::max(bound, out.trace_pkp2_raw);
  if (out.trace_pkp2 > 1.05 * out.trace_pkp2_raw)
    return err(fmt::format(
        "Tr((PKP)^2) stochastic estimate violates PSD bound too much: raw={}, adjusted={}. Increase trace_samples.",
        out.trace_pkp2_raw, out.trace_pkp2));

  // Solves [Tr((PKP)^2) Tr(PKP); Tr(PKP) df][sigma_g2; sigma_e2] = [y'PKPy; y'Py].
  auto direct = he_solve_2x2(out.trace_pkp2, out.trace_pkp, out.df_resid, out.ypkpy, out.ypy);
  if (!direct) return direct.take_error();
  const HeNonnegFit fit =
      he_nonneg_fit_2x2(out.trace_pkp2, out.trace_pkp, out.df_resid, out.ypkpy, out.ypy, direct->x_g, direct->x_e);
  out.sigma_g2 = fit.x_g;
  out.sigma_e2 = fit.x_e;
  out.nn_clipped = fit.clipped;
  out.nn_support = fit.support;

  // The equations are refitted with the possibly clipped components. The relative residual divides
  // by the right-hand side's norm, floored at 1e-20.
  const double f1 = std::fma(out.trace_pkp2, out.sigma_g2, out.trace_pkp * out.sigma_e2);
  const double f2 = std::fma(out.trace_pkp, out.sigma_g2, out.df_resid * out.sigma_e2);
  out.rel_residual = std::sqrt((f1 - out.ypkpy) * (f1 - out.ypkpy) + (f2 - out.ypy) * (f2 - out.ypy)) /
                     std::max(std::sqrt(out.ypkpy * out.ypkpy + out.ypy * out.ypy), 1e-20);
  out.converged = std::isfinite(out.rel_residual) && out.rel_residual <= std::max(in.tol, 1e-12);
  const double total = out.sigma_g2 + out.sigma_e2;
  // h2 is NaN when both components are clipped to 0. var_ratio is infinite when sigma_g2 is 0.
  out.h2 = std::isfinite(total) && total > 0.0 ? out.sigma_g2 / total : std::numeric_limits<double>::quiet_NaN();
  out.var_ratio = std::isfinite(out.sigma_g2) && out.sigma_g2 > 0.0 ? out.sigma_e2 / out.sigma_g2
                                                                     : std::numeric_limits<double>::infinity();
  // The system is solved directly, so the iteration count is always 1.
  out.n_iter = 1;
  // Back to y's units: h2, var_ratio, rel_residual and converged are ratios.
  for (double* v : {&out.sigma_g2, &out.sigma_e2, &out.ypkpy, &out.ypy}) {
    const double unit = *v;
    *v = std::ldexp(unit, 2 * y_exp);
    if (unit != 0.0 && !std::isnormal(*v)) return scale_out_of_range_error("y_train", y_exp, "variance components");
  }
  // The final line covers the whole run, trace batches included.
  if (timing.on) log_trace_line(timing, "final", batches, batches, trace_start);
  return out;
}

}  // namespace qv
