/*
 * Implements popcount, AND-popcount, AND, OR and masked NOT over arrays of uint64 words. Each
 * public kernel first checks lengths. It then picks a back end that is decided once per process:
 * environment overrides come first, then the CPU test, then, for the reduce choice, a timed
 * autotune on pseudo-random data; the mutate choice follows the reduce choice by default. The
 * kernel hands slices of the array to reduce_chunks or for_chunks. These split arrays of
 * kBitwiseChunkWords words or more across the pool when it has at least two threads, and each
 * slice runs a single-threaded scalar or AVX2 kernel.
 */
#include "math/bitwise.h"

#include <immintrin.h>

#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <tbb/blocked_range.h>
#include "stats/parallel.h"
#include <tbb/parallel_reduce.h>

#include "math/avx2_util.h"
#include "stats/common.h"

namespace qv {

// Any value other than avx2 prints as "scalar".
const char* bitwise_backend_name(BitwiseBackend b) {
  return b == BitwiseBackend::avx2 ? "avx2" : "scalar";
}

// ---------------------------------------------------------------------------
// Scalar reference kernels.

uint64_t popcount_scalar(std::span<const uint64_t> w) {
  // Four independent sums let consecutive word popcounts proceed without waiting on a single
  // accumulator. The tail loop adds the last 0–3 words to s0. For example, 7 words give one
  // four-word pass and then three tail words.
  uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  size_t i = 0;
  for (; i + 4 <= w.size(); i += 4) {
    s0 += __builtin_popcountll(w[i]);
    s1 += __builtin_popcountll(w[i + 1]);
    s2 += __builtin_popcountll(w[i + 2]);
    s3 += __builtin_popcountll(w[i + 3]);
  }
  for (; i < w.size(); ++i) s0 += __builtin_popcountll(w[i]);
  return s0 + s1 + s2 + s3;
}

// Reads b only at indices below a.size(), so b must be at least as long as a; and_popcount checks
// that the lengths are equal before any chunk reaches here.
uint64_t and_popcount_scalar(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  size_t i = 0;
  for (; i + 4 <= a.size(); i += 4) {
    s0 += __builtin_popcountll(a[i] & b[i]);
    s1 += __builtin_popcountll(a[i + 1] & b[i + 1]);
    s2 += __builtin_popcountll(a[i + 2] & b[i + 2]);
    s3 += __builtin_popcountll(a[i + 3] & b[i + 3]);
  }
  for (; i < a.size(); ++i) s0 += __builtin_popcountll(a[i] & b[i]);
  return s0 + s1 + s2 + s3;
}

// Indexes s by d's length, so s must be at least as long as d; the public wrappers reject unequal
// lengths before calling this.
void bitand_scalar(std::span<uint64_t> d, std::span<const uint64_t> s) {
  for (size_t i = 0; i < d.size(); ++i) d[i] &= s[i];
}
void bitor_scalar(std::span<uint64_t> d, std::span<const uint64_t> s) {
  for (size_t i = 0; i < d.size(); ++i) d[i] |= s[i];
}
void bitnot_scalar(std::span<uint64_t> d) {
  for (auto& x : d) x = ~x;
}

// ---------------------------------------------------------------------------
// AVX2 kernels, compiled for AVX2 only here and entered after the CPU test.

namespace {
// _mm256_sad_epu8 against zero adds the eight bytes of each 64-bit lane. This turns the byte-wise
// result of popcnt_bytes_avx2 into one count per lane, which can then be accumulated with 64-bit
// adds.
__attribute__((target("avx2"))) inline __m256i popcnt_epi64_avx2(__m256i v) {
  return _mm256_sad_epu8(popcnt_bytes_avx2(v), _mm256_setzero_si256());
}


// Unaligned load of the four words starting at p; every caller keeps p + 4 within its span.
__attribute__((target("avx2"))) inline __m256i load4(const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
}  // namespace

__attribute__((target("avx2"))) uint64_t popcount_avx2(std::span<const uint64_t> w) {
  const size_t n = w.size();
  // Fewer than four words cannot fill a vector, so the scalar kernel does all the work.
  if (n < 4) return popcount_scalar(w);
  __m256i acc = _mm256_setzero_si256();
  size_t i = 0;
  // Handles eight words (two vectors) per step, then one more vector if at least four words
  // remain, and the scalar kernel takes the last 0–3. For example, n = 15 gives one eight-word
  // step, one four-word step (i becomes 12), and three scalar words.
  for (; i + 8 <= n; i += 8) {
    acc = _mm256_add_epi64(acc, popcnt_epi64_avx2(load4(w.data() + i)));
    acc = _mm256_add_epi64(acc, popcnt_epi64_avx2(load4(w.data() + i + 4)));
  }
  if (i + 4 <= n) {
    acc = _mm256_add_epi64(acc, popcnt_epi64_avx2(load4(w.data() + i)));
    i += 4;
  }
  // hsum_epi64_avx2 adds the four lane totals, and the scalar call covers the words past i.
  return hsum_epi64_avx2(acc) + popcount_scalar(w.subspan(i));
}

// Has no small-size shortcut. When n < 4 the vector loop never runs, acc stays zero, and the
// scalar call over subspan(0) computes the whole result.
__attribute__((target("avx2"))) uint64_t and_popcount_avx2(std::span<const uint64_t> a,
                                                           std::span<const uint64_t> b) {
  const size_t n = a.size();
  __m256i acc = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 4 <= n; i += 4)
    acc = _mm256_add_epi64(acc, popcnt_epi64_avx2(_mm256_and_si256(load4(a.data() + i), load4(b.data() + i))));
  return hsum_epi64_avx2(acc) + and_popcount_scalar(a.subspan(i), b.subspan(i));
}

namespace {
// Applies op lane-wise to d and s and stores the result in d. It handles 16 words (four vectors)
// per outer step, then single vectors. The last 0–3 words go one at a time: each word is broadcast
// into a vector and lane 0 of op's result is taken, so op only needs a vector form.
template <class Op>
__attribute__((target("avx2"))) inline void binary_avx2(uint64_t* d, const uint64_t* s, size_t n, Op op) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (size_t k = 0; k < 16; k += 4) {
      __m256i x = load4(d + i + k);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i + k), op(x, load4(s + i + k)));
    }
  }
  for (; i + 4 <= n; i += 4)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), op(load4(d + i), load4(s + i)));
  for (; i < n; ++i) {
    __m256i x = _mm256_set1_epi64x(static_cast<long long>(d[i]));
    __m256i y = _mm256_set1_epi64x(static_cast<long long>(s[i]));
    d[i] = static_cast<uint64_t>(_mm256_extract_epi64(op(x, y), 0));
  }
}
}  // namespace

__attribute__((target("avx2"))) void bitand_avx2(std::span<uint64_t> d, std::span<const uint64_t> s) {
  binary_avx2(d.data(), s.data(), d.size(),
              [](__m256i a, __m256i b) __attribute__((target("avx2"))) { return _mm256_and_si256(a, b); });
}
__attribute__((target("avx2"))) void bitor_avx2(std::span<uint64_t> d, std::span<const uint64_t> s) {
  binary_avx2(d.data(), s.data(), d.size(),
              [](__m256i a, __m256i b) __attribute__((target("avx2"))) { return _mm256_or_si256(a, b); });
}
__attribute__((target("avx2"))) void bitnot_avx2(std::span<uint64_t> d) {
  // XOR with all-ones is the vector NOT. It uses the same 16-word, 4-word and single-word stepping
  // as binary_avx2.
  const __m256i ones = _mm256_set1_epi64x(-1);
  uint64_t* p = d.data();
  const size_t n = d.size();
  size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (size_t k = 0; k < 16; k += 4)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i + k), _mm256_xor_si256(load4(p + i + k), ones));
  for (; i + 4 <= n; i += 4)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i), _mm256_xor_si256(load4(p + i), ones));
  for (; i < n; ++i) p[i] = ~p[i];
}

// ---------------------------------------------------------------------------
// Settings.

bool parse_u64_plus(const std::string& s, uint64_t& out) {
  // Accepts at most one leading '+' followed by one or more digits; an empty string or a lone "+"
  // fails. out is written only on success. For example, "+42" gives 42, while "-1" and "4 2" fail.
  size_t i = 0;
  if (!s.empty() && s[0] == '+') i = 1;
  if (i >= s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // v * 10 + d fits in 64 bits exactly when v <= (UINT64_MAX - d) / 10, so an overflowing number
    // is rejected instead of wrapping.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

uint64_t bitwise_autotune_iters() {
  // Read once per process. An unset, unparsable or zero value falls back to 6 timed repeats per
  // trial.
  static const uint64_t v = [] {
    uint64_t x;
    auto s = env_get("QORVEL_BITWISE_AUTOTUNE_ITERS");
    return (s && parse_u64_plus(*s, x) && x > 0) ? x : uint64_t{6};
  }();
  return v;
}

uint64_t bitwise_autotune_words() {
  // Autotune array length in words. Values below 1024, or unparsable ones, fall back to 65536.
  static const uint64_t v = [] {
    uint64_t x;
    auto s = env_get("QORVEL_BITWISE_AUTOTUNE_WORDS");
    return (s && parse_u64_plus(*s, x) && x >= 1024) ? x : uint64_t{65536};
  }();
  return v;
}

namespace {
// Switches whose get() results steer the back-end choices below.
const EnvSwitch kForceScalar{"QORVEL_BITWISE_FORCE_SCALAR"};
const EnvSwitch kForceSimdReduce{"QORVEL_BITWISE_FORCE_SIMD_REDUCE"};
const EnvSwitch kForceSimdMutate{"QORVEL_BITWISE_FORCE_SIMD_MUTATE"};
const EnvSwitch kBackendDebug{"QORVEL_BITWISE_BACKEND_DEBUG"};

// The autotune runs unless env_flag_disabled reports QORVEL_BITWISE_AUTOTUNE as disabled; the
// answer is cached for the process.
bool autotune_enabled() {
  static const bool on = !env_flag_disabled("QORVEL_BITWISE_AUTOTUNE");
  return on;
}

// Cached CPU feature test. Every dispatcher re-checks it alongside the chosen back end before
// entering AVX2 code.
bool bitwise_cpu_avx2() {
  static const bool has = cpu_has_avx2();
  return has;
}

// Runs body(lo, hi) over [0, n) in 16384-word chunks on the caller's pool when
// it is worth it, else once over the whole range.
template <class Body>
void for_chunks(size_t n, Body&& body) {
  // Parallel only when the array fills at least one chunk and the current pool has two or more
  // threads; otherwise body runs once over [0, n). For example, 40000 words give ceil(40000/16384)
  // = 3 chunks: [0,16384), [16384,32768) and [32768,40000).
  if (n >= kBitwiseChunkWords && current_pool_threads() >= 2) {
    auto run = [&] {
      const size_t n_chunks = (n + kBitwiseChunkWords - 1) / kBitwiseChunkWords;
      pool_for(tbb::blocked_range<size_t>(0, n_chunks, 1), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t c = r.begin(); c != r.end(); ++c) {
          const size_t lo = c * kBitwiseChunkWords;
          body(lo, std::min(n, lo + kBitwiseChunkWords));
        }
      });
    };
    // A caller already on a pool worker runs the loop there directly; any other caller hands it to
    // the global pool through run_in_global_pool.
    if (in_pool_worker()) run();
    else run_in_global_pool(run);
  } else {
    body(0, n);
  }
}

// Same split as for_chunks, but sums body's results. Each range adds its chunks onto the partial
// that pool_reduce passes in, and partials are joined by addition, so the total does not depend on
// how chunks are grouped.
template <class Body>
uint64_t reduce_chunks(size_t n, Body&& body) {
  if (n >= kBitwiseChunkWords && current_pool_threads() >= 2) {
    auto run = [&] {
      const size_t n_chunks = (n + kBitwiseChunkWords - 1) / kBitwiseChunkWords;
      return pool_reduce(
          tbb::blocked_range<size_t>(0, n_chunks, 1), uint64_t{0},
          [&](const tbb::blocked_range<size_t>& r, uint64_t acc) {
            for (size_t c = r.begin(); c != r.end(); ++c) {
              const size_t lo = c * kBitwiseChunkWords;
              acc += body(lo, std::min(n, lo + kBitwiseChunkWords));
            }
            return acc;
          },
          [](uint64_t a, uint64_t b) { return a + b; });
    };
    if (in_pool_worker()) return run();
    return run_in_global_pool(run);
  }
  return body(0, n);
}

uint64_t and_popcount_with(BitwiseBackend b, std::span<const uint64_t> x, std::span<const uint64_t> y) {
  // Lets the autotune time a specific back end through the same chunked, possibly parallel path
  // that production calls use.
  const bool simd = b == BitwiseBackend::avx2 && bitwise_cpu_avx2();
  return reduce_chunks(x.size(), [&](size_t lo, size_t hi) {
    auto xs = x.subspan(lo, hi - lo);
    auto ys = y.subspan(lo, hi - lo);
    return simd ? and_popcount_avx2(xs, ys) : and_popcount_scalar(xs, ys);
  });
}

// Returns the trial with the smallest wall time over R repeats of and_popcount on two W-word
// arrays. An empty candidate list gives scalar. With the autotune off, the first candidate is
// returned without timing. Trials are scalar first (when include_scalar), then the candidates in
// order; a tie keeps the earlier trial.
BitwiseBackend bitwise_autotune(const std::vector<BitwiseBackend>& candidates, bool include_scalar) {
  if (candidates.empty()) return BitwiseBackend::scalar;
  if (!autotune_enabled()) return candidates.front();
  const uint64_t W = bitwise_autotune_words();
  const uint64_t R = bitwise_autotune_iters();
  // Fills W words from a shift-xor-multiply sequence with a fixed seed, so every trial works on
  // identical inputs.
  auto fill = [W](uint64_t seed) {
    std::vector<uint64_t> v(W);
    uint64_t s = seed;
    for (auto& w : v) {
      s ^= s << 7;
      s ^= s >> 9;
      s *= 0xd1342543de82ef95ULL;
      w = s;
    }
    return v;
  };
  const auto a = fill(0x8c032fc1e5f6a2e5ULL);
  const auto b = fill(0x91dab210f82f3f34ULL);
  std::vector<BitwiseBackend> trials;
  if (include_scalar) trials.push_back(BitwiseBackend::scalar);
  trials.insert(trials.end(), candidates.begin(), candidates.end());
  BitwiseBackend best = trials.front();
  double best_time = 0;
  for (size_t t = 0; t < trials.size(); ++t) {
    // One untimed warm-up call, then R timed calls. Their results are XOR-folded into a volatile
    // so the calls cannot be dropped as unused.
    volatile uint64_t sink = and_popcount_with(trials[t], a, b);
    uint64_t fold = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t r = 0; r < R; ++r) fold ^= and_popcount_with(trials[t], a, b);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sink = fold;
    (void)sink;
    // The first trial seeds best_time; later ones replace it only when strictly faster.
    if (t == 0 || secs < best_time) {
      best = trials[t];
      best_time = secs;
    }
  }
  return best;
}

void debug_line(const char* which, BitwiseBackend b) {
  // Prints the chosen back end to stderr only when the debug switch is on.
  if (kBackendDebug.get()) std::fprintf(stderr, "[bitwise] %s=%s\n", which, bitwise_backend_name(b));
}
}  // namespace

// Decided once. The force-scalar switch or a CPU without AVX2 gives scalar. Otherwise a "simd"
// request, or the force-simd switch, autotunes AVX2 alone, which always returns avx2 because it is
// the only trial. "avx2" and "scalar" are taken as given. With no request, scalar is timed against
// AVX2.
BitwiseBackend bitwise_reduce_backend() {
  static const BitwiseBackend b = [] {
    BitwiseBackend r;
    if (kForceScalar.get()) {
      r = BitwiseBackend::scalar;
    } else if (!bitwise_cpu_avx2()) {
      r = BitwiseBackend::scalar;
    } else {
      const std::vector<BitwiseBackend> cands{BitwiseBackend::avx2};
      const auto req = env_lowercase_value("QORVEL_BITWISE_REDUCE_BACKEND");
      if (req == "simd") r = bitwise_autotune(cands, false);
      else if (req == "avx2") r = BitwiseBackend::avx2;
      else if (req == "scalar") r = BitwiseBackend::scalar;
      else if (kForceSimdReduce.get()) r = bitwise_autotune(cands, false);
      else r = bitwise_autotune(cands, true);
    }
    debug_line("reduce_backend", r);
    return r;
  }();
  return b;
}

// Mutating kernels are never timed. "simd", "avx2" or the force switch pick AVX2, and "scalar"
// picks scalar. Anything else follows the reduce choice, so the first mutate call can run the
// reduce autotune.
BitwiseBackend bitwise_mutate_backend() {
  static const BitwiseBackend b = [] {
    BitwiseBackend r;
    if (kForceScalar.get() || !bitwise_cpu_avx2()) {
      r = BitwiseBackend::scalar;
    } else {
      const auto req = env_lowercase_value("QORVEL_BITWISE_MUTATE_BACKEND");
      if (req == "simd" || req == "avx2") r = BitwiseBackend::avx2;
      else if (req == "scalar") r = BitwiseBackend::scalar;
      else if (kForceSimdMutate.get()) r = BitwiseBackend::avx2;
      else r = bitwise_reduce_backend();
    }
    debug_line("mutate_backend", r);
    return r;
  }();
  return b;
}

// ---------------------------------------------------------------------------
// Dispatching kernels.

uint64_t popcount(std::span<const uint64_t> words) {
  // Empty input returns before a back end is chosen, so it never starts the autotune.
  if (words.empty()) return 0;
  const bool simd = bitwise_reduce_backend() == BitwiseBackend::avx2 && bitwise_cpu_avx2();
  return reduce_chunks(words.size(), [&](size_t lo, size_t hi) {
    auto w = words.subspan(lo, hi - lo);
    return simd ? popcount_avx2(w) : popcount_scalar(w);
  });
}

uint64_t and_popcount(std::span<const uint64_t> lhs, std::span<const uint64_t> rhs) {
  // The length check comes before the empty shortcut, so an empty span paired with a non-empty one
  // still throws.
  if (lhs.size() != rhs.size())
    throw std::logic_error(
        fmt::format("and_popcount: length mismatch (lhs={}, rhs={})", lhs.size(), rhs.size()));
  if (lhs.empty()) return 0;
  return and_popcount_with(bitwise_reduce_backend(), lhs, rhs);
}

namespace {
// Shared by AND and OR. It picks the kernel once per call and applies it to matching slices of dst
// and src. Slices never overlap, so chunks can run on different threads.
template <class Scalar, class Simd>
void mutate_binary(std::span<uint64_t> dst, std::span<const uint64_t> src, Scalar scalar, Simd simd_fn) {
  if (dst.empty()) return;
  const bool simd = bitwise_mutate_backend() == BitwiseBackend::avx2 && bitwise_cpu_avx2();
  for_chunks(dst.size(), [&](size_t lo, size_t hi) {
    auto d = dst.subspan(lo, hi - lo);
    auto s = src.subspan(lo, hi - lo);
    if (simd) simd_fn(d, s);
    else scalar(d, s);
  });
}
}  // namespace

void bitand_assign(std::span<uint64_t> dst, std::span<const uint64_t> rhs) {
  if (dst.size() != rhs.size())
    throw std::logic_error(
        fmt::format("bitand_assign: length mismatch (dst={}, rhs={})", dst.size(), rhs.size()));
  mutate_binary(dst, rhs, bitand_scalar, bitand_avx2);
}

void bitor_into(std::span<uint64_t> dst, std::span<const uint64_t> src) {
  if (dst.size() != src.size())
    throw std::logic_error(
        fmt::format("bitor_into: length mismatch (dst={}, src={})", dst.size(), src.size()));
  mutate_binary(dst, src, bitor_scalar, bitor_avx2);
}

// Inverts the first n_valid_bits bits, clears the unused high bits of the last valid word, and
// zeroes every word after it. For example, with 3 words and n_valid_bits = 70: need = 2, words 0–1
// are inverted, word 1 keeps only its low 6 bits, and word 2 becomes 0.
void bitnot_masked(std::span<uint64_t> words, uint64_t n_valid_bits) {
  const size_t w = words.size();
  // Ceiling division: the number of words holding any valid bit.
  const uint64_t need = n_valid_bits / 64 + (n_valid_bits % 64 != 0);
  if (need > w)
    throw std::logic_error(
        fmt::format("bitnot_masked: n_valid_bits={} requires {} words, got {}", n_valid_bits, need, w));
  if (w == 0) return;
  // With no valid bits, the result is all zeros across every word.
  if (n_valid_bits == 0) {
    std::fill(words.begin(), words.end(), 0);
    return;
  }
  const size_t v = static_cast<size_t>(need);
  const bool simd = bitwise_mutate_backend() == BitwiseBackend::avx2 && bitwise_cpu_avx2();
  for_chunks(v, [&](size_t lo, size_t hi) {
    auto d = words.subspan(lo, hi - lo);
    if (simd) bitnot_avx2(d);
    else bitnot_scalar(d);
  });
  // Masks only a partially used last word; when n_valid_bits % 64 is 0 the whole word is valid and
  // a shift by 64 would not be defined.
  if (n_valid_bits % 64) words[v - 1] &= (uint64_t{1} << (n_valid_bits % 64)) - 1;
  const size_t rest = w - v;
  if (rest == 0) return;
  auto tail = words.subspan(v);
  // Words past the valid range are zeroed, in chunks when the tail is large.
  for_chunks(rest, [&](size_t lo, size_t hi) { std::fill(tail.begin() + lo, tail.begin() + hi, 0); });
}

}  // namespace qv
