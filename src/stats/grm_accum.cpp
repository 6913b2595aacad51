// Accumulation of decoded blocks into G, and the timed choice between the
// symmetric rank-k update and the general product.
#include <algorithm>
#include <chrono>
#include "stats/parallel.h"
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
  blas_sgemm(kBlasNoTrans, kBlasTrans, i32(n), i32(n), i32(k), X, i32(n), X, i32(n), beta, C, i32(n));
}

// Tile edge of the pooled kernels: the largest that still gives every thread
// several tiles of the lower triangle, at least 128.
size_t tile_edge(size_t n, size_t threads) {
  for (size_t t : {512, 384, 256, 192}) {
    const size_t nb = (n + t - 1) / t;
    if (nb * (nb + 1) / 2 >= 4 * threads) return t;
  }
  return 128;
}

bool use_tiles(size_t n, tbb::task_arena* pool) {
  return pool != nullptr && pool->max_concurrency() >= 2 && n >= 512;
}

// C = lower triangle of X'X (+ beta C), cut into square tiles computed in
// parallel on the pool, one single-threaded BLAS call each: syrk on the
// diagonal tiles, a general product below them. Work stealing keeps every
// thread busy however the machine is shared.
void syrk_tiled_f32(float* C, const float* X, size_t k, size_t n, float beta, tbb::task_arena& pool) {
  const size_t t = tile_edge(n, static_cast<size_t>(pool.max_concurrency()));
  const size_t nb = (n + t - 1) / t;
  const size_t tiles = nb * (nb + 1) / 2;
  enter_arena(pool, [&] {
    pool_for(size_t{0}, tiles, [&](size_t idx) {
      // idx -> (bi, bj) with bj <= bi, row by row of tiles.
      size_t bi = static_cast<size_t>((std::sqrt(8.0 * static_cast<double>(idx) + 1.0) - 1.0) / 2.0);
      while (bi * (bi + 1) / 2 > idx) --bi;
      while ((bi + 1) * (bi + 2) / 2 <= idx) ++bi;
      const size_t bj = idx - bi * (bi + 1) / 2;
      const size_t i0 = bi * t, j0 = bj * t;
      const size_t hi = std::min(t, n - i0), hj = std::min(t, n - j0);
      float* tile = C + i0 * n + j0;
      if (bi == bj) {
        blas_ssyrk(i32(hi), i32(k), X + i0, i32(n), beta, tile, i32(n));
      } else {
        // Column-major view of the row-major tile: hj x hi, element (j, i) = G[i0 + i][j0 + j].
        blas_sgemm(kBlasNoTrans, kBlasTrans, i32(hj), i32(hi), i32(k), X + j0, i32(n), X + i0, i32(n), beta,
                   tile, i32(n));
      }
    });
  });
}

// C = X'X (+ beta C) in full, by row panels computed in parallel.
void gemm_tiled_f32(float* C, const float* X, size_t k, size_t n, float beta, tbb::task_arena& pool) {
  const size_t t = tile_edge(n, static_cast<size_t>(pool.max_concurrency())) / 2;
  const size_t panels = (n + t - 1) / t;
  enter_arena(pool, [&] {
    pool_for(size_t{0}, panels, [&](size_t p) {
      const size_t i0 = p * t, h = std::min(t, n - i0);
      blas_sgemm(kBlasNoTrans, kBlasTrans, i32(n), i32(h), i32(k), X, i32(n), X + i0, i32(n), beta, C + i0 * n,
                 i32(n));
    });
  });
}

void syrk_any(float* C, const float* X, size_t k, size_t n, float beta, tbb::task_arena* pool) {
  if (use_tiles(n, pool)) syrk_tiled_f32(C, X, k, n, beta, *pool);
  else syrk_f32(C, X, k, n, beta);
}

void gemm_any(float* C, const float* X, size_t k, size_t n, float beta, tbb::task_arena* pool) {
  if (use_tiles(n, pool)) gemm_tiled_f32(C, X, k, n, beta, *pool);
  else gemm_f32(C, X, k, n, beta);
}

}  // namespace

namespace {
// Direct: the kernel writes G (beta 0 on the first block). Scratch: the kernel
// writes a zeroed n x n buffer whose lower triangle is then assigned or added.
template <class Kernel>
void accumulate_f32(float* G, const float* X, size_t k, size_t n, bool first, bool scratch, Kernel kernel) {
  if (n == 0) return;
  if (!scratch) {
    kernel(G, first ? 0.0f : 1.0f);
    return;
  }
  std::vector<float> S(n * n, 0.0f);
  kernel(S.data(), 0.0f);
  fold_lower(G, S.data(), n, first);
}
}  // namespace

void grm_block_syrk_accumulate_f32(float* G, const float* X, size_t k, size_t n, bool first, bool scratch,
                                   tbb::task_arena* pool) {
  accumulate_f32(G, X, k, n, first, scratch, [&](float* C, float beta) { syrk_any(C, X, k, n, beta, pool); });
}

void grm_block_gemm_accumulate_f32(float* G, const float* X, size_t k, size_t n, bool first, bool scratch,
                                   tbb::task_arena* pool) {
  accumulate_f32(G, X, k, n, first, scratch, [&](float* C, float beta) { gemm_any(C, X, k, n, beta, pool); });
}

void grm_block_syrk_accumulate_f64(double* G, size_t g_len, const double* X, size_t k, size_t n,
                                   bool beta0, bool scratch, double* scratch_buf, tbb::task_arena* pool) {
  if (n == 0 || g_len < n * n) return;
  if (!scratch) {
    blas_dsyrk(i32(n), i32(k), X, i32(n), beta0 ? 0.0 : 1.0, G, i32(n));
    return;
  }
  // The scratch product follows beta0 like the direct form: the first block
  // overwrites the triangle, later ones add to it. A caller's scratch is
  // reused as is: the beta-0 product writes every value the fold reads.
  std::vector<double> own;
  double* S = scratch_buf;
  if (!S) {
    own.assign(n * n, 0.0);
    S = own.data();
  }
  blas_dsyrk(i32(n), i32(k), X, i32(n), 0.0, S, i32(n));
  if (!pool) {
    fold_lower(G, S, n, beta0);
    return;
  }
  // Rows in parallel, each row's values added in the same order as above.
  enter_arena(*pool, [&] {
    pool_for(tbb::blocked_range<size_t>(0, n, 64), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i < r.end(); ++i) {
        double* g = G + i * n;
        const double* s = S + i * n;
        if (beta0) std::copy(s, s + i + 1, g);
        else
          for (size_t j = 0; j <= i; ++j) g[j] += s[j];
      }
    });
  });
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
                             GrmAccumMode mode, tbb::task_arena* pool) {
  std::vector<float> C(pn * pn, 0.0f);
  double best = std::numeric_limits<double>::infinity();
  for (uint64_t r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    if (mode == GrmAccumMode::Gemm) gemm_any(C.data(), P, pk, pn, 0.0f, pool);
    else syrk_any(C.data(), P, pk, pn, 0.0f, pool);
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, dt);
  }
  return best;
}

GrmAccumMode probe_grm_accum_mode(const float* X, size_t k, size_t n, tbb::task_arena* pool) {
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
  const double t_syrk = time_grm_accum_kernel(P.data(), pn, pk, repeats, GrmAccumMode::Syrk, pool);
  const double t_gemm = time_grm_accum_kernel(P.data(), pn, pk, repeats, GrmAccumMode::Gemm, pool);
  const GrmAccumMode choice =
      (t_gemm > 0 && t_gemm < 0.9 * t_syrk) ? GrmAccumMode::Gemm : GrmAccumMode::Syrk;
  std::lock_guard<std::mutex> lk(g_probe_mutex);
  probe_cache()[key] = choice;
  return choice;
}

}  // namespace qv
