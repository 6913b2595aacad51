// Accumulation of decoded blocks into G, and the timed choice between the
// symmetric rank-k update and the general product.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "math/blas.h"
#include "stats/grm.h"

namespace qv {

const char* grm_accum_mode_name(GrmAccumMode mode) {
  switch (mode) {
    case GrmAccumMode::Auto: return "auto";
    case GrmAccumMode::Syrk: return "syrk";
    case GrmAccumMode::Gemm: return "gemm";
  }
  return "syrk";
}

namespace {

int i32(size_t v) { return static_cast<int>(v); }

// Lower triangle of the row-major scratch S into G: assigned on the first
// block, added afterwards.
template <class T>
void fold_lower(T* G, const T* S, size_t n, bool assign) {
  for (size_t i = 0; i < n; ++i) {
    T* g = G + i * n;
    const T* s = S + i * n;
    if (assign) {
      std::copy(s, s + i + 1, g);
    } else {
      for (size_t j = 0; j <= i; ++j) g[j] += s[j];
    }
  }
}

void syrk_f32(float* C, const float* X, size_t k, size_t n, float beta) {
  // Column-major, X is n x k with leading dimension n: C += X X' on the
  // column-major upper triangle, the row-major lower one.
  blas_ssyrk(i32(n), i32(k), X, i32(n), beta, C, i32(n));
}

void gemm_f32(float* C, const float* X, size_t k, size_t n, float beta) {
  blas_sgemm(kBlasNoTrans, kBlasTrans, i32(n), i32(n), i32(k), X, i32(n), X, i32(n), beta, C,
             i32(n));
}

}  // namespace

void grm_block_syrk_accumulate_f32(float* G, const float* X, size_t k, size_t n, bool first,
                                   bool scratch) {
  if (n == 0) return;
  if (!scratch) {
    syrk_f32(G, X, k, n, first ? 0.0f : 1.0f);
    return;
  }
  std::vector<float> S(n * n, 0.0f);
  syrk_f32(S.data(), X, k, n, 0.0f);
  fold_lower(G, S.data(), n, first);
}

void grm_block_gemm_accumulate_f32(float* G, const float* X, size_t k, size_t n, bool first,
                                   bool scratch) {
  if (n == 0) return;
  if (!scratch) {
    gemm_f32(G, X, k, n, first ? 0.0f : 1.0f);
    return;
  }
  std::vector<float> S(n * n, 0.0f);
  gemm_f32(S.data(), X, k, n, 0.0f);
  fold_lower(G, S.data(), n, first);
}

void grm_block_syrk_accumulate_f64(double* G, size_t g_len, const double* X, size_t k, size_t n,
                                   bool beta0, bool scratch) {
  if (n == 0 || g_len < n * n) return;
  if (!scratch) {
    blas_dsyrk(i32(n), i32(k), X, i32(n), beta0 ? 0.0 : 1.0, G, i32(n));
    return;
  }
  // The scratch product follows beta0 like the direct form: the first block
  // overwrites the triangle, later ones add to it.
  std::vector<double> S(n * n, 0.0);
  blas_dsyrk(i32(n), i32(k), X, i32(n), 0.0, S.data(), i32(n));
  fold_lower(G, S.data(), n, beta0);
}

// ---------------------------------------------------------------------------
// Timing probe.

namespace {
std::mutex g_probe_mutex;
std::map<std::pair<size_t, size_t>, GrmAccumMode>& probe_cache() {
  static std::map<std::pair<size_t, size_t>, GrmAccumMode> cache;
  return cache;
}
}  // namespace

size_t grm_accum_probe_cache_size() {
  std::lock_guard<std::mutex> lk(g_probe_mutex);
  return probe_cache().size();
}

double time_grm_accum_kernel(const float* P, size_t pn, size_t pk, uint64_t repeats,
                             GrmAccumMode mode) {
  std::vector<float> C(pn * pn, 0.0f);
  double best = std::numeric_limits<double>::infinity();
  for (uint64_t r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    if (mode == GrmAccumMode::Gemm) gemm_f32(C.data(), P, pk, pn, 0.0f);
    else syrk_f32(C.data(), P, pk, pn, 0.0f);
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, dt);
  }
  return best;
}

GrmAccumMode probe_grm_accum_mode(const float* X, size_t k, size_t n) {
  if (k == 0 || n == 0) return GrmAccumMode::Syrk;
  const uint64_t min_n = grm_env_count("QV_GRM_ACCUM_GEMM_MIN_N").value_or(1024);
  if (n < min_n) return GrmAccumMode::Syrk;
  const auto key = std::make_pair(n, k);
  {
    std::lock_guard<std::mutex> lk(g_probe_mutex);
    auto it = probe_cache().find(key);
    if (it != probe_cache().end()) return it->second;
  }
  size_t pn = n, pk = k;
  if (auto v = grm_env_count("QV_GRM_ACCUM_PROBE_N"); v && *v <= n) pn = static_cast<size_t>(*v);
  if (auto v = grm_env_count("QV_GRM_ACCUM_PROBE_K"); v && *v <= k) pk = static_cast<size_t>(*v);
  std::vector<float> P(pk * pn, 0.0f);
  for (size_t r = 0; r < pk; ++r) std::copy(X + r * n, X + r * n + pn, P.data() + r * pn);
  const uint64_t repeats = grm_env_count("QV_GRM_ACCUM_PROBE_REPEATS").value_or(2);
  const double t_syrk = time_grm_accum_kernel(P.data(), pn, pk, repeats, GrmAccumMode::Syrk);
  const double t_gemm = time_grm_accum_kernel(P.data(), pn, pk, repeats, GrmAccumMode::Gemm);
  const GrmAccumMode choice =
      (t_gemm > 0 && t_gemm < 0.9 * t_syrk) ? GrmAccumMode::Gemm : GrmAccumMode::Syrk;
  std::lock_guard<std::mutex> lk(g_probe_mutex);
  probe_cache()[key] = choice;
  return choice;
}

}  // namespace qv
