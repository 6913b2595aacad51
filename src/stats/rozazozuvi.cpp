/*
 * Computes one EM step for the two factor matrices, P (markers × k) and Q (samples × k), from the
 * code matrix; applies Adam moves toward those targets; and provides the log-likelihood,
 * distances, allele frequencies and centred products built on the same codes. Within an EM step
 * the P targets come from per-marker sums. The Q targets come from per-sample accumulators that
 * are filled by marker-split tasks into per-thread buffers and summed afterwards.
 * adam_optimize_f32 repeats EM targets, then the Adam update, and checks the likelihood every
 * check_every iterations. Every parallel loop runs inside in_pool and goes through pool_for or
 * pool_reduce.
 */
#include "stats/rozazozuvi.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <immintrin.h>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include "stats/parallel.h"
#include <tbb/parallel_reduce.h>

namespace qv::admx {

namespace {

// Constants of the two precisions.
template <class T> struct Bounds;
// h_lo and h_hi keep the expected frequency away from 0 and 1 so that g / h and (2 - g) / (1 - h)
// stay finite. den_min guards the P target denominator, and bias_guard guards the Adam bias
// factor.
template <> struct Bounds<double> {
  static constexpr double h_lo = 1e-12, h_hi = 0.999999999999, den_min = 1e-14, bias_guard = 1e-14;
};
// The float bounds are wider than the double ones, matching float's coarser resolution.
template <> struct Bounds<float> {
  static constexpr float h_lo = 1e-6f, h_hi = 0.999999f, den_min = 1e-8f, bias_guard = 1e-8f;
};

// kTargetLo and kTargetHi bound every EM target and every Adam-updated parameter in this file.
template <class T> constexpr T kTargetLo = static_cast<T>(1e-5);
template <class T> constexpr T kTargetHi = static_cast<T>(0.99999);

// Clamp that leaves NaN as NaN.
template <class T>
inline T clamp_keep_nan(T x, T lo, T hi) {
  if (x < lo) return lo;
  if (x > hi) return hi;
  return x;
}

// h is the dot product of the marker's P row and the sample's Q row, clamped to [h_lo, h_hi]; for
// example p = (0.2, 0.6) and q = (0.5, 0.5) give 0.1 + 0.3 = 0.4.
template <class T>
inline T expected_freq(const T* prow, const T* qrow, size_t k) {
  T h = 0;
  for (size_t c = 0; c < k; ++c) h += prow[c] * qrow[c];
  return clamp_keep_nan(h, Bounds<T>::h_lo, Bounds<T>::h_hi);
}

// P target of one marker from its a and b sums.
template <class T>
inline void finish_p_row(const T* prow, const T* a, const T* b, size_t k, T* out) {
  // den equals a·p + b·(1 − p), so the target p·a / den is a weighted ratio. With a = 3, b = 1 and
  // p = 0.5, den = 2·0.5 + 1 = 2 and the target is 0.75. A near-zero den keeps the current p, and
  // the result is then clamped to the target range.
  for (size_t c = 0; c < k; ++c) {
    const T den = (a[c] - b[c]) * prow[c] + b[c];
    T target = std::fabs(den) < Bounds<T>::den_min ? prow[c] : prow[c] * a[c] / den;
    out[c] = clamp_keep_nan(target, kTargetLo<T>, kTargetHi<T>);
  }
}

// a and b sums of one marker over every sample.
template <class T>
void p_row_sums(const CodeView& g, size_t j, const T* p, const T* q, size_t k, T* a, T* b) {
  // The sums are zeroed here, so callers can reuse one pair of buffers for many markers.
  std::fill(a, a + k, T(0));
  std::fill(b, b + k, T(0));
  const T* prow = p + j * k;
  for (size_t i = 0; i < g.n; ++i) {
    const uint8_t code = g.at(j, i);
    if (code == kMissingCode) continue;
    const T gv = static_cast<T>(code);
    const T* qrow = q + i * k;
    const T h = expected_freq(prow, qrow, k);
    // u weights the called code against h and w weights its complement against 1 − h; a code of 2
    // gives w = 0 and a code of 0 gives u = 0.
    const T u = gv / h;
    const T w = (T(2) - gv) / (T(1) - h);
    for (size_t c = 0; c < k; ++c) {
      a[c] += u * qrow[c];
      b[c] += w * qrow[c];
    }
  }
}

// P pass: one task per marker.
template <class T>
void p_pass(const CodeView& g, const T* p, const T* q, size_t k, T* p_em) {
  // The a and b buffers are allocated once per chunk and reused for each of its markers; each
  // marker writes only its own p_em row, so tasks share no output.
  pool_for(tbb::blocked_range<size_t>(0, g.m), [&](const tbb::blocked_range<size_t>& r) {
    std::vector<T> a(k), b(k);
    for (size_t j = r.begin(); j < r.end(); ++j) {
      p_row_sums(g, j, p, q, k, a.data(), b.data());
      finish_p_row(p + j * k, a.data(), b.data(), k, p_em + j * k);
    }
  });
}

// Q accumulation of markers [j0, j1) for samples [s0, s0 + ns) into cnt (ns)
// and t (ns x k).
template <class T>
void q_accumulate(const CodeView& g, size_t j0, size_t j1, size_t s0, size_t ns, const T* p, const T* q,
                  size_t k, T* cnt, T* t) {
  // The function adds into cnt and t without clearing them, so the caller supplies zeroed buffers.
  // ii indexes the tile-relative cnt and t, while i indexes the codes and Q. Each t entry gains
  // p·o + w = p·u + (1 − p)·w.
  for (size_t j = j0; j < j1; ++j) {
    const T* prow = p + j * k;
    for (size_t ii = 0; ii < ns; ++ii) {
      const size_t i = s0 + ii;
      const uint8_t code = g.at(j, i);
      if (code == kMissingCode) continue;
      const T gv = static_cast<T>(code);
      const T h = expected_freq(prow, q + i * k, k);
      cnt[ii] += T(2);
      const T w = (T(2) - gv) / (T(1) - h);
      const T o = gv / h - w;
      T* trow = t + ii * k;
      for (size_t c = 0; c < k; ++c) trow[c] += prow[c] * o + w;
    }
  }
}

// Sums of per-task accumulators of `len` values, markers split by the pool.
template <class T, class F>
std::vector<T> reduce_accumulators(size_t m, size_t len, F&& add_markers) {
  // Each thread's part is created zeroed on its first local() call, and every chunk that runs on
  // that thread adds into the same vector. The parts are summed after the loop. Which markers fall
  // into which part follows the scheduler.
  tbb::enumerable_thread_specific<std::vector<T>> parts([len] { return std::vector<T>(len, T(0)); });
  pool_for(tbb::blocked_range<size_t>(0, m), [&](const tbb::blocked_range<size_t>& r) {
    add_markers(r.begin(), r.end(), parts.local().data());
  });
  std::vector<T> total(len, T(0));
  for (auto& part : parts)
    for (size_t x = 0; x < len; ++x) total[x] += part[x];
  return total;
}

// Q pass: one task per sample, from cnt (n) and t (n x k).
template <class T>
void q_pass(size_t n, const T* q, const T* cnt, const T* t, size_t k, T* q_em) {
  // The target is q·t / cnt, the count of called codes times two being the divisor; a sample with
  // no calls keeps its clamped q. Each row is then scaled to sum 1: for example, outputs (0.3,
  // 0.5) sum to 0.8 and become (0.375, 0.625).
  pool_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) {
      const T* qrow = q + i * k;
      T* out = q_em + i * k;
      if (cnt[i] > T(0)) {
        const T inv = T(1) / cnt[i];
        for (size_t c = 0; c < k; ++c) out[c] = clamp_keep_nan(qrow[c] * t[i * k + c] * inv, kTargetLo<T>, kTargetHi<T>);
      } else {
        for (size_t c = 0; c < k; ++c) out[c] = clamp_keep_nan(qrow[c], kTargetLo<T>, kTargetHi<T>);
      }
      // −0 is the exact additive identity, so the sum equals its first addend bit for bit; with k
      // = 0 it stays −0 and takes the uniform branch, which writes nothing.
      T s = -T(0);
      for (size_t c = 0; c < k; ++c) s += out[c];
      // The negated test also sends a NaN sum to the uniform 1/k row.
      if (!(std::isfinite(s) && s > T(0))) {
        const T u = T(1) / static_cast<T>(std::max<size_t>(k, 1));
        for (size_t c = 0; c < k; ++c) out[c] = u;
      } else {
        for (size_t c = 0; c < k; ++c) out[c] /= s;
      }
    }
  });
}

// One marker of the fused float32 pass: the P target of marker j and its
// share of the Q accumulators, reading the codes once. KC > 0 fixes the
// number of components at compile time (same operations, unrolled).
template <size_t KC>
void fused_marker_f32_k(const CodeView& g, size_t j, const float* p, const float* q, size_t k_rt, float* cnt,
                        float* t, float* a, float* b, float* p_out) {
  // When KC is nonzero, k_rt is ignored and every loop over components has a compile-time trip
  // count. P and Q rows are still k wide, and t here covers all n samples.
  const size_t k = KC ? KC : k_rt;
  std::fill(a, a + k, 0.0f);
  std::fill(b, b + k, 0.0f);
  const float* prow = p + j * k;
  const uint8_t* grow = g.row(j);
  for (size_t i = 0; i < g.n; ++i) {
    // col_stride is converted to a signed offset, so the codes of marker j need not be contiguous.
    const uint8_t code = grow[static_cast<ptrdiff_t>(i) * g.col_stride];
    if (code == kMissingCode) continue;
    const float gv = static_cast<float>(code);
    const float* qrow = q + i * k;
    float h = 0.0f;
    for (size_t c = 0; c < k; ++c) h += prow[c] * qrow[c];
    h = clamp_keep_nan(h, Bounds<float>::h_lo, Bounds<float>::h_hi);
    const float u = gv / h;
    const float w = (2.0f - gv) / (1.0f - h);
    // These are the same u, w and o as in p_row_sums and q_accumulate, so one read of the codes
    // feeds both the P sums and the Q accumulators.
    const float o = u - w;
    float* trow = t + i * k;
    cnt[i] += 2.0f;
    for (size_t c = 0; c < k; ++c) {
      a[c] += u * qrow[c];
      b[c] += w * qrow[c];
      trow[c] += prow[c] * o + w;
    }
  }
  finish_p_row(prow, a, b, k, p_out);
}

void fused_marker_f32(const CodeView& g, size_t j, const float* p, const float* q, size_t k, float* cnt, float* t,
                      float* a, float* b, float* p_out) {
  // Widths 1 to 6 and 8 get an unrolled instance; any other k, including 7, uses the run-time
  // loop.
  switch (k) {
    case 1: return fused_marker_f32_k<1>(g, j, p, q, k, cnt, t, a, b, p_out);
    case 2: return fused_marker_f32_k<2>(g, j, p, q, k, cnt, t, a, b, p_out);
    case 3: return fused_marker_f32_k<3>(g, j, p, q, k, cnt, t, a, b, p_out);
    case 4: return fused_marker_f32_k<4>(g, j, p, q, k, cnt, t, a, b, p_out);
    case 5: return fused_marker_f32_k<5>(g, j, p, q, k, cnt, t, a, b, p_out);
    case 6: return fused_marker_f32_k<6>(g, j, p, q, k, cnt, t, a, b, p_out);
    case 8: return fused_marker_f32_k<8>(g, j, p, q, k, cnt, t, a, b, p_out);
    default: return fused_marker_f32_k<0>(g, j, p, q, k, cnt, t, a, b, p_out);
  }
}

// The fused float32 pass eight samples at a time (AVX2), for codes stored
// one marker per contiguous row. Q and the sample accumulators are held one
// component per row (qt and tt are k x n), so eight samples load as one
// vector. Every per-sample value is formed with the scalar pass's operations
// in its order; only the marker's a and b sums are added in eight lanes.
constexpr size_t kFusedAvx2MaxK = 16;

// Preconditions: k ≤ kFusedAvx2MaxK for the fixed register arrays, col_stride of 1 so that grow +
// i holds eight consecutive samples, and qt and tt laid out k × n with row stride n. The caller
// checks that the CPU supports AVX2.
__attribute__((target("avx2"))) void fused_marker_f32_avx2(const CodeView& g, size_t j, const float* p,
                                                           const float* qt, size_t k, float* cnt, float* tt,
                                                           float* a, float* b, float* p_out) {
  const size_t n = g.n;
  const float* prow = p + j * k;
  const uint8_t* grow = g.row(j);
  const __m256 zero = _mm256_setzero_ps(), two = _mm256_set1_ps(2.0f), one = _mm256_set1_ps(1.0f);
  const __m256 lo = _mm256_set1_ps(Bounds<float>::h_lo), hi = _mm256_set1_ps(Bounds<float>::h_hi);
  const __m256 missing = _mm256_set1_ps(static_cast<float>(kMissingCode));
  __m256 pv[kFusedAvx2MaxK], av[kFusedAvx2MaxK], bv[kFusedAvx2MaxK], qv[kFusedAvx2MaxK];
  for (size_t c = 0; c < k; ++c) {
    pv[c] = _mm256_set1_ps(prow[c]);
    av[c] = bv[c] = zero;
  }
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Eight code bytes are loaded and widened to int32, then converted to float.
    const __m128i codes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(grow + i));
    const __m256 gv = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(codes));
    // The mask is set in lanes whose code differs from the missing code; it later zeroes u, w and
    // the count increment.
    const __m256 called = _mm256_cmp_ps(gv, missing, _CMP_NEQ_OQ);
    __m256 h = zero;
    for (size_t c = 0; c < k; ++c) {
      qv[c] = _mm256_loadu_ps(qt + c * n + i);
      h = _mm256_add_ps(h, _mm256_mul_ps(pv[c], qv[c]));
    }
    // Ordered comparisons are false for NaN, so, as in clamp_keep_nan, a NaN lane keeps NaN.
    h = _mm256_blendv_ps(h, lo, _mm256_cmp_ps(h, lo, _CMP_LT_OQ));
    h = _mm256_blendv_ps(h, hi, _mm256_cmp_ps(h, hi, _CMP_GT_OQ));
    // Samples without a call add exact zeros.
    const __m256 u = _mm256_and_ps(_mm256_div_ps(gv, h), called);
    const __m256 w = _mm256_and_ps(_mm256_div_ps(_mm256_sub_ps(two, gv), _mm256_sub_ps(one, h)), called);
    const __m256 o = _mm256_sub_ps(u, w);
    // Only called lanes add 2 to their sample's count.
    _mm256_storeu_ps(cnt + i, _mm256_add_ps(_mm256_loadu_ps(cnt + i), _mm256_and_ps(two, called)));
    for (size_t c = 0; c < k; ++c) {
      av[c] = _mm256_add_ps(av[c], _mm256_mul_ps(u, qv[c]));
      bv[c] = _mm256_add_ps(bv[c], _mm256_mul_ps(w, qv[c]));
      float* t = tt + c * n + i;
      _mm256_storeu_ps(t, _mm256_add_ps(_mm256_loadu_ps(t), _mm256_add_ps(_mm256_mul_ps(pv[c], o), w)));
    }
  }
  // Each marker's eight lane sums are folded in a fixed pairwise order, so its a and b do not
  // depend on which thread ran it.
  for (size_t c = 0; c < k; ++c) {
    alignas(32) float la[8], lb[8];
    _mm256_store_ps(la, av[c]);
    _mm256_store_ps(lb, bv[c]);
    a[c] = ((la[0] + la[1]) + (la[2] + la[3])) + ((la[4] + la[5]) + (la[6] + la[7]));
    b[c] = ((lb[0] + lb[1]) + (lb[2] + lb[3])) + ((lb[4] + lb[5]) + (lb[6] + lb[7]));
  }
  // The last n mod 8 samples are handled one at a time and added to the folded a and b, with the k
  // × n indexing of qt and tt.
  for (; i < n; ++i) {
    const uint8_t code = grow[i];
    if (code == kMissingCode) continue;
    const float gv = static_cast<float>(code);
    float h = 0.0f;
    for (size_t c = 0; c < k; ++c) h += prow[c] * qt[c * n + i];
    h = clamp_keep_nan(h, Bounds<float>::h_lo, Bounds<float>::h_hi);
    const float u = gv / h;
    const float w = (2.0f - gv) / (1.0f - h);
    const float o = u - w;
    cnt[i] += 2.0f;
    for (size_t c = 0; c < k; ++c) {
      a[c] += u * qt[c * n + i];
      b[c] += w * qt[c * n + i];
      tt[c * n + i] += prow[c] * o + w;
    }
  }
  finish_p_row(prow, a, b, k, p_out);
}

// Every parallel entry point in this file passes its work through here and returns f's result.
template <class F>
auto in_pool(F&& f) -> decltype(f()) {
  return run_in_global_pool(std::forward<F>(f));
}

}  // namespace

// ---------------------------------------------------------------------------
// EM step.

void em_targets_f64(const CodeView& g, std::span<const double> p, std::span<const double> q, size_t k,
                    std::span<double> p_em, std::span<double> q_em) {
  // Preconditions: p and p_em hold m·k values, and q and q_em hold n·k values. All samples are
  // accumulated at once into one buffer of n + n·k values, which q_pass reads as cnt followed by
  // t.
  in_pool([&] {
    p_pass(g, p.data(), q.data(), k, p_em.data());
    const size_t n = g.n;
    // cnt in [0, n), t in [n, n + n k).
    std::vector<double> acc = reduce_accumulators<double>(g.m, n + n * k, [&](size_t j0, size_t j1, double* part) {
      q_accumulate(g, j0, j1, 0, n, p.data(), q.data(), k, part, part + n);
    });
    q_pass(n, q.data(), acc.data(), acc.data() + n, k, q_em.data());
  });
}

// An empty code matrix returns success with the outputs untouched. k is derived from P: m = 100
// and p.size() = 300 give k = 3, so Q must hold 3n values. On return, cnt and t hold the summed
// accumulators in sample-major n × k order.
Status em_targets_f32(const CodeView& g, std::span<const float> p, std::span<const float> q,
                      std::span<float> p_em, std::span<float> q_em, std::span<float> cnt,
                      std::span<float> t, size_t tile) {
  const size_t m = g.m, n = g.n;
  if (m == 0 || n == 0) return ok_status();
  if (p.size() % m != 0) return err("invalid P shape in EM helper");
  const size_t k = p.size() / m;
  if (q.size() != n * k) return err("invalid Q shape in EM helper");
  if (q_em.size() != n * k || p_em.size() != m * k) return err("invalid EM output buffer size");
  if (cnt.size() != n || t.size() != n * k) return err("invalid EM scratch buffer size");
  // A tile of 0 is treated as 1.
  tile = std::max<size_t>(tile, 1);
  in_pool([&] {
    // The fused path is taken when one tile covers every sample; otherwise the P pass runs first
    // and Q is built tile by tile.
    if (tile >= n) {
      // One fused pass: each task walks its markers once for both sides.
      const size_t workers = std::max<size_t>(current_pool_threads(), 1);
      // Blocks much smaller than m / workers keep the threads busy to the end
      // on a loaded machine; accumulators stay one per thread.
      const size_t rows_per_block = std::clamp<size_t>((m + 8 * workers - 1) / (8 * workers), 1, 256);
      // With m = 10000 and 4 workers, rows_per_block is ⌈10000 / 32⌉ = 313, clamped to 256, so
      // there are ⌈10000 / 256⌉ = 40 blocks.
      const size_t n_blocks = (m + rows_per_block - 1) / rows_per_block;
      // Contiguous code rows take the eight-sample form, on Q held k x n.
      const bool wide = g.col_stride == 1 && k <= kFusedAvx2MaxK && cpu_has_avx2();
      // qt[c·n + i] = q[i·k + c] transposes Q to k × n; it stays empty on the scalar path.
      std::vector<float> qt(wide ? n * k : 0);
      for (size_t i = 0; wide && i < n; ++i)
        for (size_t c = 0; c < k; ++c) qt[c * n + i] = q[i * k + c];
      // Each thread's t uses the kernel's layout: k × n on the wide path and n × k on the scalar
      // one. a and b are per-marker scratch space.
      struct Acc {
        std::vector<float> cnt, t, a, b;
      };
      tbb::enumerable_thread_specific<Acc> parts([&] {
        return Acc{std::vector<float>(n, 0.0f), std::vector<float>(n * k, 0.0f), std::vector<float>(k),
                   std::vector<float>(k)};
      });
      // Grain 1 lets tbb hand out single blocks. The last block ends at m through j_end. Each
      // marker writes its own p_em row, while cnt and t go to the running thread's accumulators.
      pool_for(tbb::blocked_range<size_t>(0, n_blocks, 1), [&](const tbb::blocked_range<size_t>& r) {
        Acc& acc = parts.local();
        for (size_t blk = r.begin(); blk < r.end(); ++blk) {
          const size_t j_end = std::min(m, (blk + 1) * rows_per_block);
          for (size_t j = blk * rows_per_block; j < j_end; ++j) {
            if (wide)
              fused_marker_f32_avx2(g, j, p.data(), qt.data(), k, acc.cnt.data(), acc.t.data(), acc.a.data(),
                                    acc.b.data(), p_em.data() + j * k);
            else
              fused_marker_f32(g, j, p.data(), q.data(), k, acc.cnt.data(), acc.t.data(), acc.a.data(),
                               acc.b.data(), p_em.data() + j * k);
          }
        }
      });
      // On the wide path t is transposed back to n × k while summing, so q_pass sees one layout on
      // both paths.
      std::fill(cnt.begin(), cnt.end(), 0.0f);
      std::fill(t.begin(), t.end(), 0.0f);
      for (auto& part : parts) {
        for (size_t i = 0; i < n; ++i) cnt[i] += part.cnt[i];
        if (wide) {
          for (size_t i = 0; i < n; ++i)
            for (size_t c = 0; c < k; ++c) t[i * k + c] += part.t[c * n + i];
        } else {
          for (size_t x = 0; x < n * k; ++x) t[x] += part.t[x];
        }
      }
    } else {
      // Each tile's accumulator holds ns + ns·k values, so per-thread memory scales with the tile,
      // not with n. The codes are read once by the P pass and once per tile.
      p_pass(g, p.data(), q.data(), k, p_em.data());
      std::fill(cnt.begin(), cnt.end(), 0.0f);
      std::fill(t.begin(), t.end(), 0.0f);
      for (size_t s0 = 0; s0 < n; s0 += tile) {
        // The last tile may be narrower: n = 10 with tile = 4 gives tiles at 0, 4 and 8 of widths
        // 4, 4 and 2.
        const size_t ns = std::min(tile, n - s0);
        std::vector<float> acc = reduce_accumulators<float>(m, ns + ns * k, [&](size_t j0, size_t j1, float* part) {
          q_accumulate(g, j0, j1, s0, ns, p.data(), q.data(), k, part, part + ns);
        });
        // The tile's counts land at sample s0, and its sample-major t block lands at offset s0·k.
        std::copy(acc.begin(), acc.begin() + static_cast<ptrdiff_t>(ns), cnt.begin() + static_cast<ptrdiff_t>(s0));
        std::copy(acc.begin() + static_cast<ptrdiff_t>(ns), acc.end(), t.begin() + static_cast<ptrdiff_t>(s0 * k));
      }
    }
    q_pass(n, q.data(), cnt.data(), t.data(), k, q_em.data());
  });
  return ok_status();
}

// ---------------------------------------------------------------------------
// Adam updates.

template <class T>
T pow_u64(T beta, uint64_t t) {
  // Binary exponentiation gives beta^t: t = 5 (binary 101) multiplies beta by beta^4. base is
  // squared only while bits remain, and t = 0 returns 1.
  T result = T(1);
  T base = beta;
  while (t != 0) {
    if (t & 1u) result *= base;
    t >>= 1;
    if (t != 0) base *= base;
  }
  return result;
}

template <class T>
T adam_bias_factor(T beta_t) {
  // The factor is 1 / (1 − beta^t), for example 1 / 0.1 = 10 for beta = 0.9 at t = 1. It falls
  // back to 1 when 1 − beta^t lies within bias_guard of zero.
  const T d = T(1) - beta_t;
  return std::fabs(d) < Bounds<T>::bias_guard ? T(1) : T(1) / d;
}

template <class T>
void adam_update(std::span<const T> x0, std::span<const T> x1, std::span<const T> m, std::span<const T> v,
                 std::span<T> x_out, std::span<T> m_out, std::span<T> v_out, size_t rows, size_t k,
                 const AdamParams<T>& prm, bool rows_are_simplex) {
  const T one_b1 = T(1) - prm.beta1;
  const T one_b2 = T(1) - prm.beta2;
  in_pool([&] {
    pool_for(tbb::blocked_range<size_t>(0, rows), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t row = r.begin(); row < r.end(); ++row) {
        const size_t base = row * k;
        for (size_t c = 0; c < k; ++c) {
          const size_t x = base + c;
          const T xv = x0[x];
          // The step toward the target, d = target − current, plays the gradient's part in both
          // moments.
          const T d = x1[x] - xv;
          const T mn = one_b1 * d + prm.beta1 * m[x];
          const T vn = (one_b2 * d) * d + prm.beta2 * v[x];
          const T xn = prm.c1 * mn * prm.alpha / (std::sqrt(prm.c2 * vn) + prm.epsilon) + xv;
          // Each element's x0, m and v are read before its outputs are stored, so callers may pass
          // the same buffers as inputs and outputs, as adam_optimize_f32 does.
          m_out[x] = mn;
          v_out[x] = vn;
          x_out[x] = clamp_keep_nan(xn, kTargetLo<T>, kTargetHi<T>);
        }
        // Simplex rows are scaled to sum 1 after clamping, falling back to a uniform 1/k row on a
        // non-finite or non-positive sum.
        if (!rows_are_simplex) continue;
        T s = T(0);
        for (size_t c = 0; c < k; ++c) s += x_out[base + c];
        if (!(std::isfinite(s) && s > T(0))) {
          const T u = T(1) / static_cast<T>(std::max<size_t>(k, 1));
          for (size_t c = 0; c < k; ++c) x_out[base + c] = u;
        } else {
          for (size_t c = 0; c < k; ++c) x_out[base + c] /= s;
        }
      }
    });
  });
}

// These explicit instantiations provide the float and double versions to other translation units.
template float pow_u64<float>(float, uint64_t);
template double pow_u64<double>(double, uint64_t);
template float adam_bias_factor<float>(float);
template double adam_bias_factor<double>(double);
template void adam_update<float>(std::span<const float>, std::span<const float>, std::span<const float>,
                                 std::span<const float>, std::span<float>, std::span<float>, std::span<float>,
                                 size_t, size_t, const AdamParams<float>&, bool);
template void adam_update<double>(std::span<const double>, std::span<const double>, std::span<const double>,
                                  std::span<const double>, std::span<double>, std::span<double>,
                                  std::span<double>, size_t, size_t, const AdamParams<double>&, bool);

// ---------------------------------------------------------------------------
// Likelihood, distances, projections, frequencies.

template <class T>
double log_likelihood(const CodeView& g, std::span<const T> p, std::span<const T> q, size_t k) {
  if (g.m == 0 || g.n == 0) return 0.0;
  return in_pool([&] {
    // Each marker adds log(1 − h)·(2 − g) + log(h)·g in double, with h computed in T and then
    // widened; h = 0.25 and g = 1 give log 0.75 + log 0.25. tbb::parallel_reduce splits and joins
    // by scheduling.
    return pool_reduce(
        tbb::blocked_range<size_t>(0, g.m), 0.0,
        [&](const tbb::blocked_range<size_t>& r, double total) {
          for (size_t j = r.begin(); j < r.end(); ++j) {
            const T* prow = p.data() + j * k;
            double marker = 0.0;
            for (size_t i = 0; i < g.n; ++i) {
              const uint8_t code = g.at(j, i);
              if (code == kMissingCode) continue;
              const double h = static_cast<double>(expected_freq(prow, q.data() + i * k, k));
              const double gv = static_cast<double>(code);
              marker += std::log(1.0 - h) * (2.0 - gv) + std::log(h) * gv;
            }
            total += marker;
          }
          return total;
        },
        [](double a, double b) { return a + b; });
  });
}

template double log_likelihood<float>(const CodeView&, std::span<const float>, std::span<const float>, size_t);
template double log_likelihood<double>(const CodeView&, std::span<const double>, std::span<const double>, size_t);

// Precondition: b has at least a.size() values. The result is the square root of the mean squared
// difference over a.size() entries.
double rmse_f64(std::span<const double> a, std::span<const double> b) {
  if (a.empty()) return 0.0;
  double sum = 0.0;
  for (size_t x = 0; x < a.size(); ++x) {
    const double d = a[x] - b[x];
    sum += d * d;
  }
  return std::sqrt(sum / static_cast<double>(a.size()));
}

float rmse_f32(std::span<const float> a, std::span<const float> b) {
  if (a.empty()) return 0.0f;
  double sum = 0.0;
  for (size_t x = 0; x < a.size(); ++x) {
    // Each difference is taken in float, then squared and summed in double; only the final
    // division and square root are done in float.
    const double d = static_cast<double>(a[x] - b[x]);
    sum += d * d;
  }
  return std::sqrt(static_cast<float>(sum) / static_cast<float>(a.size()));
}

// Each entry adds q1·log(q1 / mid + 1e-10), where mid is the mean of q1 and q2, and the total is
// divided by n_rows. Equal values such as 0.5 and 0.5 add about 0.5e-10.
double kl_divergence(std::span<const double> q1, std::span<const double> q2, size_t n_rows) {
  if (n_rows == 0) return 0.0;
  double sum = 0.0;
  for (size_t x = 0; x < q1.size(); ++x) {
    const double mid = (q2[x] + q1[x]) * 0.5;
    sum += std::log(q1[x] / mid + 1e-10) * q1[x];
  }
  return sum / static_cast<double>(n_rows);
}

void map_p_f32(std::span<float> p) {
  for (float& x : p) x = clamp_keep_nan(x, kTargetLo<float>, kTargetHi<float>);
}

// Clamping keeps every entry at least kTargetLo, so a row sum is positive unless it holds NaN.
void map_q_f32(std::span<float> q, size_t k) {
  if (k == 0) return;
  for (size_t base = 0; base < q.size(); base += k) {
    float s = 0.0f;
    for (size_t c = 0; c < k; ++c) {
      q[base + c] = clamp_keep_nan(q[base + c], kTargetLo<float>, kTargetHi<float>);
      s += q[base + c];
    }
    for (size_t c = 0; c < k; ++c) q[base + c] /= s;
  }
}

// Each call counts two: codes 0, 1 and 2 plus one missing give 3 / 6 = 0.5. A marker with no calls
// gets 0.
std::vector<float> allele_frequency(const CodeView& g) {
  std::vector<float> f(g.m, 0.0f);
  in_pool([&] {
    pool_for(tbb::blocked_range<size_t>(0, g.m), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t j = r.begin(); j < r.end(); ++j) {
        float sum = 0.0f, c = 0.0f;
        for (size_t i = 0; i < g.n; ++i) {
          const uint8_t code = g.at(j, i);
          if (code == kMissingCode) continue;
          sum += static_cast<float>(code);
          c += 2.0f;
        }
        f[j] = c > 0.0f ? sum / c : 0.0f;
      }
    });
  });
  return f;
}

// ---------------------------------------------------------------------------
// Optimiser.

Result<OptimizeResult> adam_optimize_f32(const CodeView& g, std::span<const float> p0,
                                         std::span<const float> q0, size_t k, const OptimizeParams& prm) {
  // b1t and b2t hold beta1^it and beta2^it, updated by one multiplication per iteration. Without
  // tile_cols the tile equals n, which selects the fused EM path.
  const size_t m = g.m, n = g.n;
  std::vector<float> p(p0.begin(), p0.end()), q(q0.begin(), q0.end());
  std::vector<float> best_p = p, best_q = q;
  std::vector<float> m_p(m * k, 0.0f), v_p(m * k, 0.0f), m_q(n * k, 0.0f), v_q(n * k, 0.0f);
  std::vector<float> p_em(m * k, 0.0f), q_em(n * k, 0.0f), cnt(n, 0.0f), t(n * k, 0.0f);
  double best_ll = -std::numeric_limits<double>::infinity();
  float lr_cur = prm.lr;
  float b1t = 1.0f, b2t = 1.0f;
  bool failed_last = false;
  uint64_t it = 0;
  const size_t tile = std::max<uint64_t>(prm.tile_cols.value_or(n), 1);
  const uint64_t every = std::max<uint64_t>(prm.check_every, 1);

  while (it < prm.max_iter) {
    QV_TRY(em_targets_f32(g, p, q, p_em, q_em, cnt, t, tile));
    b1t *= prm.beta1;
    b2t *= prm.beta2;
    AdamParams<float> ap{lr_cur, prm.beta1, prm.beta2, prm.epsilon, adam_bias_factor(b1t), adam_bias_factor(b2t)};
    // P rows stay independent clamped values, while Q rows are renormalised to sum 1; both are
    // updated in place along with their moments.
    adam_update<float>(p, p_em, m_p, v_p, p, m_p, v_p, m, k, ap, false);
    adam_update<float>(q, q_em, m_q, v_q, q, m_q, v_q, n, k, ap, true);
    ++it;
    if (it % every != 0) continue;
    const double ll = log_likelihood<float>(g, p, q, k);
    // Because best_ll starts at −infinity, the first check cannot stop here; a NaN or −infinity
    // likelihood also fails this test.
    if (std::fabs(ll - best_ll) < 0.1) break;
    // An improvement saves a snapshot and clears the flag. Otherwise the rate decays toward
    // min_lr, and two non-improving checks in a row end the loop.
    if (ll > best_ll) {
      best_p = p;
      best_q = q;
      best_ll = ll;
      failed_last = false;
    } else {
      const float decayed = lr_cur * prm.lr_decay;
      lr_cur = std::isnan(decayed) ? prm.min_lr : std::max(decayed, prm.min_lr);
      if (failed_last) break;
      failed_last = true;
    }
  }
  // When no check saved a finite likelihood, for example max_iter = 3 with check_every = 5, the
  // last p and q are returned with their own likelihood.
  if (!std::isfinite(best_ll)) {
    best_ll = log_likelihood<float>(g, p, q, k);
    best_p = p;
    best_q = q;
  }
  return OptimizeResult{std::move(best_p), std::move(best_q), best_ll, it};
}

// ---------------------------------------------------------------------------
// Centred genotype products.

void multiply_a_omega(const CodeView& g, std::span<const float> omega, size_t k, std::span<const float> f,
                      std::span<float> out) {
  // Each out row j (m × k) sums (g − 2f_j) times the Q-shaped omega row of every called sample;
  // missing codes add nothing. Rows are fully overwritten, so out needs no clearing.
  if (k == 0) return;
  in_pool([&] {
    pool_for(tbb::blocked_range<size_t>(0, g.m), [&](const tbb::blocked_range<size_t>& r) {
      std::vector<float> s(k);
      for (size_t j = r.begin(); j < r.end(); ++j) {
        const float two_f = f[j] + f[j];
        std::fill(s.begin(), s.end(), 0.0f);
        for (size_t i = 0; i < g.n; ++i) {
          const uint8_t code = g.at(j, i);
          if (code == kMissingCode) continue;
          const float a = static_cast<float>(code) - two_f;
          const float* orow = omega.data() + i * k;
          for (size_t c = 0; c < k; ++c) s[c] += a * orow[c];
        }
        std::copy(s.begin(), s.end(), out.begin() + static_cast<ptrdiff_t>(j * k));
      }
    });
  });
}

// Each task owns whole sample rows of out (n × k) and walks every marker; omega here is m × k, so
// no reduction is needed.
void multiply_at_omega_by_sample(const CodeView& g, std::span<const float> omega, size_t k,
                                 std::span<const float> f, std::span<float> out) {
  if (k == 0) return;
  in_pool([&] {
    pool_for(tbb::blocked_range<size_t>(0, g.n), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i < r.end(); ++i) {
        float* orow = out.data() + i * k;
        std::fill(orow, orow + k, 0.0f);
        for (size_t j = 0; j < g.m; ++j) {
          const uint8_t code = g.at(j, i);
          if (code == kMissingCode) continue;
          const float a = static_cast<float>(code) - (f[j] + f[j]);
          const float* wrow = omega.data() + j * k;
          for (size_t c = 0; c < k; ++c) orow[c] = wrow[c] * a + orow[c];
        }
      }
    });
  });
}

// This gives the same sums as the per-sample form, but markers are split across per-thread
// accumulators of ns·k values per tile. out is zeroed first, even when k or n is 0. The width
// clamps a tile of 0 to 1 and a tile larger than n to n.
void multiply_at_omega_tiled(const CodeView& g, std::span<const float> omega, size_t k,
                             std::span<const float> f, std::span<float> out, size_t tile) {
  std::fill(out.begin(), out.end(), 0.0f);
  if (k == 0 || g.n == 0) return;
  const size_t width = std::min(g.n, std::max<size_t>(tile, 1));
  in_pool([&] {
    for (size_t s0 = 0; s0 < g.n; s0 += width) {
      const size_t ns = std::min(width, g.n - s0);
      std::vector<float> acc = reduce_accumulators<float>(g.m, ns * k, [&](size_t j0, size_t j1, float* part) {
        for (size_t j = j0; j < j1; ++j) {
          const float two_f = f[j] + f[j];
          const float* wrow = omega.data() + j * k;
          for (size_t ii = 0; ii < ns; ++ii) {
            const uint8_t code = g.at(j, s0 + ii);
            if (code == kMissingCode) continue;
            const float a = static_cast<float>(code) - two_f;
            float* prow = part + ii * k;
            for (size_t c = 0; c < k; ++c) prow[c] += wrow[c] * a;
          }
        }
      });
      // Each tile's sample-major block overwrites its zeroed slice at s0·k.
      std::copy(acc.begin(), acc.end(), out.begin() + static_cast<ptrdiff_t>(s0 * k));
    }
  });
}

}  // namespace qv::admx
