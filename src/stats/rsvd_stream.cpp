/*
 * Runs the whole randomized SVD of the centred matrix A, either in marker space (eigenvalues S^2
 * of A Q, m x k_eff vectors) or in sample space (pairs from rsvd_sample_pairs scaled by varsum).
 * The order is fixed: check arguments, open the backend, then obtain row frequencies. Packed rows
 * take them from the filter; streamed rows take one extra pass. Next come a seeded Gaussian Omega,
 * Y = A^T Omega, its basis, power iterations, G = A Q and a final decomposition. RsvdPasses sends
 * each product to the stream or packed form, so every step after the frequencies is the same for
 * both backends.
 */
#include "stats/rsvd_stream.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "io/plink_common.h"
#include "stats/rsvd.h"

namespace qv {

namespace {

// The two products of one call, on the backend it opened.
struct RsvdPasses {
  // Holds references and a span into run's locals, so it must not outlive that call. Stream passes
  // reread cfg's input on every product.
  const RsvdStreamConfig& cfg;
  const RsvdBackend& backend;
  std::span<const float> row_freq;
  size_t m = 0, n = 0, kp = 0;
  // Overwritten by rsvd_tile_size in run; only the packed A^T product uses it.
  uint64_t tile = 1024;

  Result<std::vector<float>> at_times(std::span<const float> x) const {
    if (backend.is_packed()) return packed_at_times_omega(*backend.packed, x, kp, tile);
    return stream_at_times_omega(cfg, x, row_freq, m, n, kp);
  }
  Result<std::vector<float>> a_times(std::span<const float> q) const {
    if (backend.is_packed()) return packed_a_times_q(*backend.packed, q, kp);
    return stream_a_times_q(cfg, q, row_freq, m, n, kp);
  }
};

// For example "y_shape=(100, 20) y=" followed by the size of 100 x 20 float32 values.
std::string shape_detail(const char* name, size_t rows, size_t cols) {
  return fmt::format("{0}_shape=({1}, {2}) {0}={3}", name, rows, cols,
                     format_f32_buffer_size(static_cast<uint64_t>(rows) * cols));
}

Result<StreamRsvdResult> run(const RsvdStreamConfig& cfg, uint64_t k, uint64_t seed, uint64_t power, float tol,
                             bool sample_space) {
  // Arguments are checked before any input is opened.
  QV_TRY(check_stream_rsvd_args(cfg, k, tol));
  const char* stage = sample_space ? "stream_sample" : "stream";
  auto log = [&](const char* step, const std::string& detail) {
    emit_rsvd_stage_log(fmt::format("{}/{}", stage, step), detail);
  };
  const bool logging = rsvd_stage_log_enabled();

  // A failure to open a PLINK set packed ends the call here.
  auto opened = open_rsvd_backend(cfg);
  if (!opened) return opened.take_error();
  const RsvdBackend& backend = *opened;
  const uint64_t tile = rsvd_tile_size();

  std::vector<float> row_freq;
  double varsum = 0.0;
  size_t m = 0, n = 0;
  if (backend.is_packed()) {
    const PackedBedBackend& b = *backend.packed;
    // Copies the filter's minor-allele frequencies, which play the same role as the stream pass's
    // row_freq.
    row_freq = b.stats.row_maf;
    m = b.n_active();
    n = b.n_samples;
    if (sample_space)
      for (const float f : row_freq) {
        const double fd = static_cast<double>(f);
        varsum += 2.0 * fd * (1.0 - fd);
      }
  } else {
    // Only the sample-space form needs varsum, so the marker-space form passes no accumulator.
    auto shape = stream_row_freq_pass(cfg, row_freq, sample_space ? &varsum : nullptr);
    if (!shape) return shape.take_error();
    m = shape->m;
    n = shape->n;
  }
  if (m == 0) return err("no SNPs passed filtering in streaming RSVD");
  if (n == 0) return err("no samples available for streaming RSVD");
  // A set where every row has f = 0 gives varsum 0 and is refused, since eigenvalues are divided
  // by it.
  if (sample_space && !(std::isfinite(varsum) && varsum > 0.0))
    return err("invalid scaling denominator in streaming RSVD (varsum <= 0)");
  // Caps k at the rank bound: sample space with k = 10, n = 5, m = 1000 gives k_eff = 5; marker
  // space caps only by m.
  const size_t k_eff = static_cast<size_t>(std::min<uint64_t>(k, sample_space ? std::min(n, m) : m));
  // Oversampling to k_eff + 10, at least 20, never above m. k_eff = 5 gives 20, k_eff = 50 gives
  // 60, and m = 12 gives 12. Because k_eff <= m, kp >= k_eff always holds, which the first-k_eff
  // column copies below rely on.
  const size_t kp = std::min(m, std::max<size_t>(k_eff + 10, 20));

  if (logging) {
    std::string tail;
    if (backend.is_packed())
      tail = fmt::format(" total_sites={} active_row_idx={}", backend.packed->n_total_sites,
                         format_byte_size(static_cast<uint64_t>(m) * 8));
    const std::string mode = backend.is_packed() ? "packed_mmap" : "stream";
    const std::string rf = format_f32_buffer_size(m);
    log("backend_ready",
        sample_space ? fmt::format("mode={} n_samples={} n_snps={} kp={} row_freq={} varsum={}{}", mode, n, m, kp, rf,
                                   format_exp6(varsum), tail)
                     : fmt::format("mode={} n_samples={} n_snps={} kp={} row_freq={}{}", mode, n, m, kp, rf, tail));
  }

  const RsvdPasses passes{cfg, backend, row_freq, m, n, kp, tile};
  // Omega is m x kp and depends only on seed, so equal seeds give equal sketches.
  auto omega = gaussian_test_matrix_f32(m, kp, seed);
  if (!omega) return omega.take_error();
  if (logging)
    log("omega_ready", fmt::format("omega_shape=({}, {}) omega={}", m, kp,
                                   format_f32_buffer_size(static_cast<uint64_t>(m) * kp)));
  auto y = passes.at_times(*omega);
  if (!y) return y.take_error();
  if (logging) log("y_ready", shape_detail("y", n, kp));
  // Y is moved in and released by rsvd_sketch_basis; q is n x kp.
  auto basis = rsvd_sketch_basis(std::move(*y), n, kp);
  if (!basis) return basis.take_error();
  std::vector<float> q = std::move(*basis);
  if (logging) log("q_ready", shape_detail("q", n, kp));

  const RsvdProduct a_times = [&](std::span<const float> x) { return passes.a_times(x); };
  const RsvdProduct at_times = [&](std::span<const float> x) { return passes.at_times(x); };
  // No interrupt sink is passed, so these iterations run without signal checks.
  QV_TRY(rsvd_power_iterations(a_times, at_times, q, n, kp, k_eff, power, tol));

  // G = A Q is m x kp, from one more pass.
  auto g = passes.a_times(q);
  if (!g) return g.take_error();
  StreamRsvdResult out;
  out.k_eff = k_eff;
  out.eigvals.resize(k_eff);
  if (!sample_space) {
    auto svd = thin_svd(*g, m, kp);
    if (!svd) return svd.take_error();
    // The squared singular values of A Q estimate the leading eigenvalues of A A^T, unscaled in
    // this form.
    for (size_t i = 0; i < k_eff; ++i) out.eigvals[i] = svd->s[i] * svd->s[i];
    auto ev = rsvd_zeros<float>("eigenvectors", m, k_eff);
    if (!ev) return ev.take_error();
    // Takes the first k_eff of the kp columns of each row of u.
    for (size_t r = 0; r < m; ++r)
      std::copy_n(svd->u.data() + r * kp, k_eff, ev->data() + r * k_eff);
    out.eigvecs = std::move(*ev);
    out.rows = m;
  } else {
    if (logging) log("g_small_ready", shape_detail("g_small", m, kp));
    auto pairs = rsvd_sample_pairs(*g, m, q, n, kp, k_eff, varsum);
    if (!pairs) return pairs.take_error();
    out.eigvals = std::move(pairs->eigvals);
    out.eigvecs = std::move(pairs->eigvecs);
    // rows tells the caller whether eigvecs has one row per marker (m) or per sample (n).
    out.rows = n;
  }
  return out;
}

}  // namespace

// Drops the sign and leading zeros of the exponent: 1234.5 gives "1.234500e3", 1e-5 gives
// "1.000000e-5". Strings without 'e' (inf, nan) pass through unchanged.
std::string format_exp6(double v) {
  std::string s = fmt::format("{:.6e}", v);
  const size_t e = s.find('e');
  if (e == std::string::npos) return s;
  const long exp = std::strtol(s.c_str() + e + 1, nullptr, 10);
  return fmt::format("{}e{}", std::string_view(s).substr(0, e), exp);
}

Status check_stream_rsvd_args(const RsvdStreamConfig& cfg, uint64_t k, float tol) {
  if (k == 0) return err("k must be > 0");
  // The negated range tests also refuse NaN.
  if (!(cfg.maf >= 0.0f && cfg.maf <= 0.5f)) return err(ErrKind::Value, "maf must be within [0, 0.5]");
  if (!(cfg.missing_rate >= 0.0f && cfg.missing_rate <= 1.0f))
    return err(ErrKind::Value, "missing_rate must be within [0, 1]");
  // NaN fails the first test and infinity the second.
  if (!(tol > 0.0f) || !std::isfinite(tol)) return err("tol must be positive and finite");
  return ok_status();
}

Result<StreamRsvdResult> stream_rsvd(const RsvdStreamConfig& cfg, uint64_t k, uint64_t seed, uint64_t power,
                                     float tol) {
  return run(cfg, k, seed, power, tol, false);
}

Result<StreamRsvdResult> stream_rsvd_sample(const RsvdStreamConfig& cfg, uint64_t k, uint64_t seed,
                                            uint64_t power, float tol) {
  return run(cfg, k, seed, power, tol, true);
}

}  // namespace qv
