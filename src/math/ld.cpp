#include "math/ld.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include <tbb/blocked_range.h>
#include "stats/parallel.h"

#include "math/avx2_util.h"

namespace qv {

// ---------------------------------------------------------------------------
// Row statistics.

LdRowStats ld_row_stats(const uint8_t* row, size_t n_bytes, uint64_t n_samples) {
  // The samples whose codes lie in the given bytes.
  const uint64_t n_read = n_bytes > n_samples / 4 ? n_samples : 4 * static_cast<uint64_t>(n_bytes);
  return ld_row_stats_of_counts(count_packed_row_codes(row, n_read), n_read, n_samples);
}

LdRowStats ld_row_stats_of_counts(const RowCodeCounts& k, uint64_t n_read, uint64_t n_samples) {
  const uint64_t called = row_called(k, n_read);
  const uint64_t sum = k.het + 2 * k.hom_alt;
  const uint64_t sumsq = k.het + 4 * k.hom_alt;
  LdRowStats s;
  s.called = called;
  if (called == 0) return s;
  const double c = static_cast<double>(called);
  const double sm = static_cast<double>(sum);
  s.mean = sm / c;
  const double p = sm / (2.0 * c);
  s.maf = (1.0 - p < p) ? 1.0 - p : p;
  const double divisor = static_cast<double>(n_samples > 1 ? n_samples - 1 : 1);
  const double var = std::max(static_cast<double>(sumsq) - sm * sm / c, 0.0) / divisor;
  s.sd = std::sqrt(std::max(var, 1e-12));
  s.has_missing = called < n_samples;
  return s;
}

// ---------------------------------------------------------------------------
// Planes.

Result<LdWords> LdWords::make(uint64_t n) {
  if (n > SIZE_MAX / sizeof(uint64_t)) return err(ErrKind::Memory, "LD bit planes are too large to allocate");
  LdWords w;
  try {
    w.buf_ = UninitBuffer<uint64_t>::make(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    return err(ErrKind::Memory, "LD bit planes are too large to allocate");
  }
  return w;
}

namespace {

// The even bits of x packed into its low 32 bits.
inline uint64_t even_bits(uint64_t x) {
  x &= 0x5555555555555555ULL;
  x = (x | (x >> 1)) & 0x3333333333333333ULL;
  x = (x | (x >> 2)) & 0x0F0F0F0F0F0F0F0FULL;
  x = (x | (x >> 4)) & 0x00FF00FF00FF00FFULL;
  x = (x | (x >> 8)) & 0x0000FFFF0000FFFFULL;
  return (x | (x >> 16)) & 0x00000000FFFFFFFFULL;
}

// Word w of a row's hi, lo and missing planes from its bytes 16 w .. 16 w +
// 15 (those at or past n_bytes read as code 00). Sixteen bytes make a word:
// the high code bits are their odd bits, the low ones their even bits: a few
// shifts and masks per 16 bytes instead of three table lookups per byte.
inline void fill_plane_word(const uint8_t* row, uint64_t n_bytes, uint64_t w, uint64_t* hi, uint64_t* lo,
                            uint64_t* miss) {
  const uint64_t b0 = w * 16;
  uint64_t x[2] = {0, 0};
  if (b0 + 16 <= n_bytes) std::memcpy(x, row + b0, 16);
  else if (b0 < n_bytes) std::memcpy(x, row + b0, n_bytes - b0);
  const uint64_t l = even_bits(x[0]) | (even_bits(x[1]) << 32);
  const uint64_t h = even_bits(x[0] >> 1) | (even_bits(x[1] >> 1) << 32);
  hi[w] = h;
  lo[w] = l;
  miss[w] = l & ~h;
}

// even_bits of each 64-bit lane, the two results of each 128-bit half packed
// into its low 64 bits (the first lane's in the low 32).
__attribute__((target("avx2"), always_inline)) inline __m256i even_bits_avx2(__m256i x) {
  x = _mm256_and_si256(x, _mm256_set1_epi64x(0x5555555555555555LL));
  x = _mm256_and_si256(_mm256_or_si256(x, _mm256_srli_epi64(x, 1)), _mm256_set1_epi64x(0x3333333333333333LL));
  x = _mm256_and_si256(_mm256_or_si256(x, _mm256_srli_epi64(x, 2)), _mm256_set1_epi64x(0x0F0F0F0F0F0F0F0FLL));
  x = _mm256_and_si256(_mm256_or_si256(x, _mm256_srli_epi64(x, 4)), _mm256_set1_epi64x(0x00FF00FF00FF00FFLL));
  x = _mm256_and_si256(_mm256_or_si256(x, _mm256_srli_epi64(x, 8)), _mm256_set1_epi64x(0x0000FFFF0000FFFFLL));
  x = _mm256_or_si256(x, _mm256_srli_epi64(x, 16));
  return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 0, 2, 0));
}

// fill_plane_word over the words [0, W): two words per 32 bytes with AVX2
// while whole, the rest one at a time (the same bits).
__attribute__((target("avx2"))) void fill_plane_words_avx2(const uint8_t* row, uint64_t n_bytes, uint64_t words,
                                                           uint64_t* hi, uint64_t* lo, uint64_t* miss) {
  uint64_t w = 0;
  for (; w + 2 <= words && (w + 2) * 16 <= n_bytes; w += 2) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + w * 16));
    const __m256i l = even_bits_avx2(x), h = even_bits_avx2(_mm256_srli_epi64(x, 1));
    const __m256i m = _mm256_andnot_si256(h, l);
    hi[w] = static_cast<uint64_t>(_mm256_extract_epi64(h, 0));
    hi[w + 1] = static_cast<uint64_t>(_mm256_extract_epi64(h, 2));
    lo[w] = static_cast<uint64_t>(_mm256_extract_epi64(l, 0));
    lo[w + 1] = static_cast<uint64_t>(_mm256_extract_epi64(l, 2));
    miss[w] = static_cast<uint64_t>(_mm256_extract_epi64(m, 0));
    miss[w + 1] = static_cast<uint64_t>(_mm256_extract_epi64(m, 2));
  }
  for (; w < words; ++w) fill_plane_word(row, n_bytes, w, hi, lo, miss);
}

// Fills W words of each of hi, lo and missing from one packed row of n_bytes
// bytes (every word written; bytes past the row read as code 00), the last
// word ANDed with `last_mask`. `avx2`: ld_dot_uses_avx2(), asked once by the
// caller (the same bits either way).
void fill_row_planes(const uint8_t* row, uint64_t n_bytes, uint64_t words, uint64_t last_mask, uint64_t* hi,
                     uint64_t* lo, uint64_t* miss, bool avx2) {
  if (avx2) {
    fill_plane_words_avx2(row, n_bytes, words, hi, lo, miss);
  } else {
    for (uint64_t w = 0; w < words; ++w) fill_plane_word(row, n_bytes, w, hi, lo, miss);
  }
  if (words) {
    hi[words - 1] &= last_mask;
    lo[words - 1] &= last_mask;
    miss[words - 1] &= last_mask;
  }
}

// Runs body over [0, n) as parallel tasks in `pool`, else in the current pool
// (the process-wide pool for a thread outside every pool).
template <class Body>
void for_rows(uint64_t n, Pool* pool, Body&& body) {
  auto run = [&] {
    pool_for(tbb::blocked_range<uint64_t>(0, n), [&](const tbb::blocked_range<uint64_t>& r) {
      for (uint64_t i = r.begin(); i != r.end(); ++i) body(i);
    });
  };
  if (pool) pool->run(run);
  else if (in_pool_worker()) run();
  else run_in_global_pool(run);
}

Result<uint64_t> checked_words(uint64_t m, uint64_t words) {
  uint64_t n;
  if (__builtin_mul_overflow(m, words, &n)) return err(ErrKind::Memory, "LD bit planes are too large to allocate");
  return n;
}

}  // namespace

std::vector<uint64_t> ld_tail_mask(uint64_t n_samples) {
  std::vector<uint64_t> mask(ld_words_per_row(n_samples), ~uint64_t{0});
  if (!mask.empty()) mask.back() = ld_last_word_mask(n_samples);
  return mask;
}

Result<LdBitPlanes> build_ld_bit_planes(const uint8_t* packed, uint64_t m, uint64_t bytes_per_row,
                                        uint64_t n_samples, Pool* pool, bool pad_rows) {
  LdBitPlanes p;
  if (m == 0 || n_samples == 0) return p;
  const uint64_t W = ld_words_per_row(n_samples);
  const uint64_t S = pad_rows ? ld_padded_words(W) : W;
  auto total = checked_words(m, S);
  if (!total) return total.take_error();
  auto hi = LdWords::make(*total);
  if (!hi) return hi.take_error();
  auto lo = LdWords::make(*total);
  if (!lo) return lo.take_error();
  auto miss = LdWords::make(*total);
  if (!miss) return miss.take_error();
  p.words_per_row = W;
  p.row_stride = S;
  p.hi = std::move(*hi);
  p.lo = std::move(*lo);
  p.missing = std::move(*miss);
  p.tail_mask = ld_tail_mask(n_samples);
  const uint64_t last = p.tail_mask[W - 1];
  const bool avx2 = ld_dot_uses_avx2();
  for_rows(m, pool, [&](uint64_t r) {
    const uint64_t off = r * S;
    fill_row_planes(packed + r * bytes_per_row, bytes_per_row, W, last, p.hi.data() + off, p.lo.data() + off,
                    p.missing.data() + off, avx2);
    for (uint64_t w = off + W; w < off + S; ++w) p.hi[w] = p.lo[w] = p.missing[w] = 0;
  });
  return p;
}

LdRowPlanes build_ld_row_planes(const uint8_t* row, size_t n_bytes, uint64_t n_samples) {
  LdRowPlanes p;
  build_ld_row_planes_into(row, n_bytes, n_samples, p);
  return p;
}

void build_ld_row_planes_into(const uint8_t* row, size_t n_bytes, uint64_t n_samples, LdRowPlanes& p) {
  const uint64_t W = ld_words_per_row(n_samples);
  const uint64_t last = ld_last_word_mask(n_samples);
  p.hi.resize(W);
  p.lo.resize(W);
  p.missing.resize(W);
  fill_row_planes(row, n_bytes, W, last, p.hi.data(), p.lo.data(), p.missing.data(), ld_dot_uses_avx2());
  p.two.resize(W);
  p.called.resize(W);
  for (uint64_t w = 0; w < W; ++w) {
    p.two[w] = p.hi[w] & p.lo[w];
    p.called[w] = ~p.missing[w];
  }
  if (W) p.called[W - 1] &= last;
}

RowCodeCounts ld_fill_prune_row_planes(const uint8_t* row, size_t n_bytes, uint64_t n_samples, uint64_t stride,
                                       uint64_t* hi, uint64_t* lo, uint64_t* missing) {
  const uint64_t W = ld_words_per_row(n_samples);
  fill_row_planes(row, n_bytes, W, ld_last_word_mask(n_samples), hi, lo, missing, ld_dot_uses_avx2());
  for (uint64_t w = W; w < stride; ++w) hi[w] = lo[w] = missing[w] = 0;
  return ld_plane_code_counts(hi, lo, missing, W);
}

RowCodeCounts build_ld_prune_row_planes(const uint8_t* row, size_t n_bytes, uint64_t n_samples,
                                        uint64_t padded_words, LdRowPlanes& p) {
  const uint64_t S = std::max(ld_words_per_row(n_samples), padded_words);
  p.hi.resize(S);
  p.lo.resize(S);
  p.missing.resize(S);
  p.two.clear();
  p.called.clear();
  return ld_fill_prune_row_planes(row, n_bytes, n_samples, S, p.hi.data(), p.lo.data(), p.missing.data());
}

Result<LdTwoCalledPlanes> derive_two_called_planes(const LdBitPlanes& planes) {
  LdTwoCalledPlanes out;
  const uint64_t W = planes.words_per_row;
  const uint64_t total = W ? planes.hi.size() / planes.row_stride * W : 0;
  auto two = LdWords::make(total);
  if (!two) return two.take_error();
  auto called = LdWords::make(total);
  if (!called) return called.take_error();
  out.two = std::move(*two);
  out.called = std::move(*called);
  if (W == 0) return out;
  const uint64_t last = planes.tail_mask[W - 1];
  for_rows(total / W, nullptr, [&](uint64_t r) {
    const uint64_t off = r * W, in = r * planes.row_stride;
    for (uint64_t w = 0; w < W; ++w) {
      out.two[off + w] = planes.hi[in + w] & planes.lo[in + w];
      out.called[off + w] = ~planes.missing[in + w];
    }
    out.called[off + W - 1] &= last;
  });
  return out;
}

// ---------------------------------------------------------------------------
// Kernel choice and counters.

PruneKernelCounters& prune_kernel_counters() {
  static PruneKernelCounters c;
  return c;
}

namespace {
const EnvSwitch kPruneForceScalar{"QORVEL_PRUNE_FORCE_SCALAR"};
}  // namespace

bool prune_force_scalar() { return kPruneForceScalar.get(); }

bool ld_avx2_available() {
  static const bool has = cpu_has_avx2();
  return has;
}

bool ld_dot_uses_avx2() { return ld_avx2_available() && !prune_force_scalar(); }

const char* ld_kernel_name() {
  const bool forced = prune_force_scalar();
  const bool avx2 = ld_avx2_available();
  if (forced) return "x86_64+scalar(forced)";
  return avx2 ? "x86_64+avx2" : "x86_64+scalar";
}

// ---------------------------------------------------------------------------
// Dot kernels.
//
// The word loops are written once (always inlined) and instantiated in a
// plain function and in one compiled for the popcnt instruction, which every
// AVX2 processor has; the counts are the same integers either way.

namespace {

__attribute__((always_inline)) inline uint64_t dot_word(uint64_t hx, uint64_t lx, uint64_t hy, uint64_t ly) {
  return static_cast<uint64_t>(__builtin_popcountll(hx & hy)) + static_cast<uint64_t>(__builtin_popcountll(lx & hy)) +
         static_cast<uint64_t>(__builtin_popcountll(hx & ly)) + static_cast<uint64_t>(__builtin_popcountll(lx & ly));
}

// Words [k, W-1) four at a time, then one at a time, then word W-1 with the
// partner's planes masked.
__attribute__((always_inline)) inline uint64_t dot_continue(const uint64_t* hx, const uint64_t* lx, const uint64_t* hy,
                                                            const uint64_t* ly, uint64_t k, uint64_t W,
                                                            uint64_t tail_last) {
  uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  const uint64_t end = W - 1;
  for (; k + 4 <= end; k += 4) {
    s0 += dot_word(hx[k], lx[k], hy[k], ly[k]);
    s1 += dot_word(hx[k + 1], lx[k + 1], hy[k + 1], ly[k + 1]);
    s2 += dot_word(hx[k + 2], lx[k + 2], hy[k + 2], ly[k + 2]);
    s3 += dot_word(hx[k + 3], lx[k + 3], hy[k + 3], ly[k + 3]);
  }
  for (; k < end; ++k) s0 += dot_word(hx[k], lx[k], hy[k], ly[k]);
  s0 += dot_word(hx[end], lx[end], hy[end] & tail_last, ly[end] & tail_last);
  return s0 + s1 + s2 + s3;
}

bool cpu_has_popcnt() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") != 0;
  }();
  return has;
}

__attribute__((always_inline)) inline RowCodeCounts plane_code_counts(const uint64_t* hi, const uint64_t* lo,
                                                                       const uint64_t* missing, uint64_t W) {
  uint64_t h = 0, t = 0, m = 0;
  for (uint64_t w = 0; w < W; ++w) {
    h += static_cast<uint64_t>(__builtin_popcountll(hi[w]));
    t += static_cast<uint64_t>(__builtin_popcountll(hi[w] & lo[w]));
    m += static_cast<uint64_t>(__builtin_popcountll(missing[w]));
  }
  return {m, h - t, t};
}
RowCodeCounts plane_code_counts_plain(const uint64_t* hi, const uint64_t* lo, const uint64_t* missing, uint64_t W) {
  return plane_code_counts(hi, lo, missing, W);
}
__attribute__((target("popcnt"))) RowCodeCounts plane_code_counts_popcnt(const uint64_t* hi, const uint64_t* lo,
                                                                         const uint64_t* missing, uint64_t W) {
  return plane_code_counts(hi, lo, missing, W);
}

uint64_t dot_rows_plain(const uint64_t* hx, const uint64_t* lx, const uint64_t* hy, const uint64_t* ly, uint64_t W,
                        uint64_t tail_last) {
  return dot_continue(hx, lx, hy, ly, 0, W, tail_last);
}
__attribute__((target("popcnt"))) uint64_t dot_rows_popcnt(const uint64_t* hx, const uint64_t* lx,
                                                           const uint64_t* hy, const uint64_t* ly, uint64_t W,
                                                           uint64_t tail_last) {
  return dot_continue(hx, lx, hy, ly, 0, W, tail_last);
}

// The scalar form: no vector instruction.
uint64_t dot_rows_scalar(const uint64_t* hx, const uint64_t* lx, const uint64_t* hy, const uint64_t* ly, uint64_t W,
                         uint64_t tail_last) {
  return cpu_has_popcnt() ? dot_rows_popcnt(hx, lx, hy, ly, W, tail_last) : dot_rows_plain(hx, lx, hy, ly, W, tail_last);
}

__attribute__((target("avx2,popcnt"))) uint64_t dot_rows_avx2(const uint64_t* hx, const uint64_t* lx,
                                                              const uint64_t* hy, const uint64_t* ly, uint64_t W,
                                                              uint64_t tail_last) {
  const LdBlockSum b = ld_dot_avx2_blocks(hx, lx, hy, ly, W - 1);
  return b.sum + dot_continue(hx, lx, hy, ly, b.done, W, tail_last);
}

// Counted dot of two complete rows of W > 0 words.
double dot_counted(const uint64_t* hx, const uint64_t* lx, const uint64_t* hy, const uint64_t* ly, uint64_t W,
                   uint64_t tail_last) {
  auto& c = prune_kernel_counters();
  c.total.fetch_add(1);
  if (W == 0) {
    c.scalar.fetch_add(1);
    return 0.0;
  }
  uint64_t s;
  if (ld_dot_uses_avx2()) {
    s = dot_rows_avx2(hx, lx, hy, ly, W, tail_last);
    c.avx2.fetch_add(1);
  } else {
    s = dot_rows_scalar(hx, lx, hy, ly, W, tail_last);
    c.scalar.fetch_add(1);
  }
  return static_cast<double>(s);
}

}  // namespace

RowCodeCounts ld_plane_code_counts(const uint64_t* hi, const uint64_t* lo, const uint64_t* missing, uint64_t words) {
  return cpu_has_popcnt() ? plane_code_counts_popcnt(hi, lo, missing, words)
                          : plane_code_counts_plain(hi, lo, missing, words);
}

__attribute__((target("avx2"))) LdBlockSum ld_dot_avx2_blocks(const uint64_t* a, const uint64_t* b,
                                                             const uint64_t* c, const uint64_t* d, uint64_t count) {
  if (count < 4) return {};
  const uint64_t blocks = count / 4;
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc = zero;
  uint64_t k = 0;
  // A byte of one block adds at most 4 * 8 = 32, so 7 blocks fit a byte.
  while (k < blocks) {
    const uint64_t run = std::min<uint64_t>(7, blocks - k);
    __m256i bytes = zero;
    for (uint64_t r = 0; r < run; ++r, ++k) {
      const uint64_t w = 4 * k;
      const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + w));
      const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + w));
      const __m256i vc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + w));
      const __m256i vd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + w));
      bytes = _mm256_add_epi8(bytes, popcnt_bytes_avx2(_mm256_and_si256(va, vc)));
      bytes = _mm256_add_epi8(bytes, popcnt_bytes_avx2(_mm256_and_si256(vb, vc)));
      bytes = _mm256_add_epi8(bytes, popcnt_bytes_avx2(_mm256_and_si256(va, vd)));
      bytes = _mm256_add_epi8(bytes, popcnt_bytes_avx2(_mm256_and_si256(vb, vd)));
    }
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(bytes, zero));
  }
  return {hsum_epi64_avx2(acc), 4 * blocks};
}

uint64_t ld_dot_words_scalar(const uint64_t* a, const uint64_t* b, const uint64_t* c, const uint64_t* d,
                             uint64_t count) {
  uint64_t s = 0;
  for (uint64_t w = 0; w < count; ++w) s += dot_word(a[w], b[w], c[w], d[w]);
  return s;
}

double ld_dot_complete(const LdBitPlanes& planes, uint64_t i, uint64_t j) {
  const uint64_t W = planes.words_per_row;
  if (W == 0) return dot_counted(nullptr, nullptr, nullptr, nullptr, 0, 0);
  return dot_counted(planes.hi_row(i), planes.lo_row(i), planes.hi_row(j), planes.lo_row(j), W,
                     planes.tail_mask[W - 1]);
}

double ld_dot_complete_rows(const uint64_t* hx, const uint64_t* lx, const uint64_t* hy, const uint64_t* ly,
                            std::span<const uint64_t> tail_mask) {
  const uint64_t W = tail_mask.size();
  return dot_counted(hx, lx, hy, ly, W, W ? tail_mask[W - 1] : 0);
}

// ---------------------------------------------------------------------------
// Pairwise kernels.

namespace {

struct PairCounts {
  uint64_t n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
};

__attribute__((always_inline)) inline uint64_t pc(uint64_t x) {
  return static_cast<uint64_t>(__builtin_popcountll(x));
}

__attribute__((always_inline)) inline void add_word(PairCounts& s, uint64_t cc, uint64_t hx, uint64_t tx, uint64_t hy,
                                                    uint64_t ty) {
  const uint64_t hxc = hx & cc, txc = tx & cc;
  const uint64_t phx = pc(hxc), ptx = pc(txc), phy = pc(hy & cc), pty = pc(ty & cc);
  s.n += pc(cc);
  s.sx += phx + ptx;
  s.sy += phy + pty;
  s.sxx += phx + 3 * ptx;
  s.syy += phy + 3 * pty;
  s.sxy += pc(hxc & hy) + pc(hxc & ty) + pc(txc & hy) + pc(txc & ty);
}

// Counts from hi/two/called planes.
__attribute__((always_inline)) inline PairCounts counts_called(const uint64_t* hx, const uint64_t* tx,
                                                               const uint64_t* cx, const uint64_t* hy,
                                                               const uint64_t* ty, const uint64_t* cy, uint64_t W) {
  PairCounts s;
  for (uint64_t w = 0; w < W; ++w) {
    const uint64_t cc = cx[w] & cy[w];
    if (cc == 0) continue;
    add_word(s, cc, hx[w], tx[w], hy[w], ty[w]);
  }
  return s;
}

// Counts from hi/lo/missing planes and the tail mask.
__attribute__((always_inline)) inline PairCounts counts_masked(const uint64_t* hx, const uint64_t* lx,
                                                               const uint64_t* mx, const uint64_t* hy,
                                                               const uint64_t* ly, const uint64_t* my,
                                                               const uint64_t* tail, uint64_t W) {
  PairCounts s;
  if (W == 0) return s;
  for (uint64_t w = 0; w + 1 < W; ++w) {
    const uint64_t u = mx[w] | my[w];
    if (u == ~uint64_t{0}) continue;
    add_word(s, ~u, hx[w], hx[w] & lx[w], hy[w], hy[w] & ly[w]);
  }
  const uint64_t w = W - 1;
  const uint64_t cc = tail[w] & ~mx[w] & ~my[w];
  if (cc) add_word(s, cc, hx[w], hx[w] & lx[w], hy[w], hy[w] & ly[w]);
  return s;
}

PairCounts counts_called_plain(const uint64_t* hx, const uint64_t* tx, const uint64_t* cx, const uint64_t* hy,
                               const uint64_t* ty, const uint64_t* cy, uint64_t W) {
  return counts_called(hx, tx, cx, hy, ty, cy, W);
}
__attribute__((target("popcnt"))) PairCounts counts_called_popcnt(const uint64_t* hx, const uint64_t* tx,
                                                                  const uint64_t* cx, const uint64_t* hy,
                                                                  const uint64_t* ty, const uint64_t* cy, uint64_t W) {
  return counts_called(hx, tx, cx, hy, ty, cy, W);
}
PairCounts counts_masked_plain(const uint64_t* hx, const uint64_t* lx, const uint64_t* mx, const uint64_t* hy,
                               const uint64_t* ly, const uint64_t* my, const uint64_t* tail, uint64_t W) {
  return counts_masked(hx, lx, mx, hy, ly, my, tail, W);
}
__attribute__((target("popcnt"))) PairCounts counts_masked_popcnt(const uint64_t* hx, const uint64_t* lx,
                                                                  const uint64_t* mx, const uint64_t* hy,
                                                                  const uint64_t* ly, const uint64_t* my,
                                                                  const uint64_t* tail, uint64_t W) {
  return counts_masked(hx, lx, mx, hy, ly, my, tail, W);
}

// AVX2 blocks of 4 words of either pairwise kernel: the six counts over words
// [0, 4 * floor(count / 4)), the same integers as the word loop (a word in
// which no sample is called in both rows adds 0 either way). `Masked` reads
// hi/lo/missing planes, otherwise hi/two/called.
__attribute__((target("avx2"))) inline __m256i load4(const uint64_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Per byte, popcount(hx&hy) + popcount(tx&hy) + popcount(hx&ty) +
// popcount(tx&ty) for t a subset of h in both rows: with b = hx&ty and c = tx&hy, b&c = tx&ty, so the sum is
// popcount(hx&hy) + popcount(b|c) + 2 popcount(tx&ty). At most 32 per byte.
__attribute__((target("avx2"))) inline __m256i cross_count_bytes(__m256i hx, __m256i tx, __m256i hy, __m256i ty) {
  const __m256i both = popcnt_bytes_avx2(_mm256_and_si256(tx, ty));
  const __m256i one = _mm256_or_si256(_mm256_and_si256(hx, ty), _mm256_and_si256(tx, hy));
  return _mm256_add_epi8(_mm256_add_epi8(popcnt_bytes_avx2(_mm256_and_si256(hx, hy)), popcnt_bytes_avx2(one)),
                         _mm256_add_epi8(both, both));
}
template <bool Masked>
__attribute__((target("avx2"))) inline PairCounts pair_blocks_avx2(const uint64_t* hx, const uint64_t* bx,
                                                                   const uint64_t* cx, const uint64_t* hy,
                                                                   const uint64_t* by, const uint64_t* cy,
                                                                   uint64_t count, uint64_t& done) {
  PairCounts s;
  const uint64_t blocks = count / 4;
  done = 4 * blocks;
  if (blocks == 0) return s;
  const __m256i zero = _mm256_setzero_si256();
  __m256i an = zero, ax = zero, atx = zero, ay = zero, aty = zero, axy = zero;
  uint64_t k = 0;
  // One block adds at most 8 to a byte of a single count and 32 to a byte
  // of the cross count: 7 blocks fit a byte.
  while (k < blocks) {
    const uint64_t run = std::min<uint64_t>(7, blocks - k);
    __m256i bn = zero, bx_ = zero, btx = zero, by_ = zero, bty = zero, bxy = zero;
    for (uint64_t r = 0; r < run; ++r, ++k) {
      const uint64_t w = 4 * k;
      __m256i hxc, txc, hyc, tyc, ncount;
      if constexpr (Masked) {
        const __m256i u = _mm256_or_si256(load4(cx + w), load4(cy + w));
        hxc = _mm256_andnot_si256(u, load4(hx + w));
        txc = _mm256_and_si256(hxc, load4(bx + w));
        hyc = _mm256_andnot_si256(u, load4(hy + w));
        tyc = _mm256_and_si256(hyc, load4(by + w));
        ncount = popcnt_bytes_avx2(u);  // samples missing in either row
      } else {
        const __m256i cc = _mm256_and_si256(load4(cx + w), load4(cy + w));
        hxc = _mm256_and_si256(cc, load4(hx + w));
        txc = _mm256_and_si256(cc, load4(bx + w));
        hyc = _mm256_and_si256(cc, load4(hy + w));
        tyc = _mm256_and_si256(cc, load4(by + w));
        ncount = popcnt_bytes_avx2(cc);
      }
      bn = _mm256_add_epi8(bn, ncount);
      bx_ = _mm256_add_epi8(bx_, popcnt_bytes_avx2(hxc));
      btx = _mm256_add_epi8(btx, popcnt_bytes_avx2(txc));
      by_ = _mm256_add_epi8(by_, popcnt_bytes_avx2(hyc));
      bty = _mm256_add_epi8(bty, popcnt_bytes_avx2(tyc));
      bxy = _mm256_add_epi8(bxy, cross_count_bytes(hxc, txc, hyc, tyc));
    }
    an = _mm256_add_epi64(an, _mm256_sad_epu8(zero, bn));
    ax = _mm256_add_epi64(ax, _mm256_sad_epu8(zero, bx_));
    atx = _mm256_add_epi64(atx, _mm256_sad_epu8(zero, btx));
    ay = _mm256_add_epi64(ay, _mm256_sad_epu8(zero, by_));
    aty = _mm256_add_epi64(aty, _mm256_sad_epu8(zero, bty));
    axy = _mm256_add_epi64(axy, _mm256_sad_epu8(zero, bxy));
  }
  const uint64_t n = hsum_epi64_avx2(an);
  s.n = Masked ? 256 * blocks - n : n;
  const uint64_t px = hsum_epi64_avx2(ax), ptx = hsum_epi64_avx2(atx);
  const uint64_t py = hsum_epi64_avx2(ay), pty = hsum_epi64_avx2(aty);
  s.sx = px + ptx;
  s.sxx = px + 3 * ptx;
  s.sy = py + pty;
  s.syy = py + 3 * pty;
  s.sxy = hsum_epi64_avx2(axy);
  return s;
}

void add_counts(PairCounts& a, const PairCounts& b) {
  a.n += b.n;
  a.sx += b.sx;
  a.sy += b.sy;
  a.sxx += b.sxx;
  a.syy += b.syy;
  a.sxy += b.sxy;
}

__attribute__((target("avx2,popcnt"))) PairCounts counts_called_avx2(const uint64_t* hx, const uint64_t* tx,
                                                                     const uint64_t* cx, const uint64_t* hy,
                                                                     const uint64_t* ty, const uint64_t* cy,
                                                                     uint64_t W) {
  uint64_t k;
  PairCounts s = pair_blocks_avx2<false>(hx, tx, cx, hy, ty, cy, W, k);
  add_counts(s, counts_called(hx + k, tx + k, cx + k, hy + k, ty + k, cy + k, W - k));
  return s;
}

__attribute__((target("avx2,popcnt"))) PairCounts counts_masked_avx2(const uint64_t* hx, const uint64_t* lx,
                                                                     const uint64_t* mx, const uint64_t* hy,
                                                                     const uint64_t* ly, const uint64_t* my,
                                                                     const uint64_t* tail, uint64_t W) {
  uint64_t k;
  PairCounts s = pair_blocks_avx2<true>(hx, lx, mx, hy, ly, my, W - 1, k);
  add_counts(s, counts_masked(hx + k, lx + k, mx + k, hy + k, ly + k, my + k, tail + k, W - k));
  return s;
}

__attribute__((always_inline)) inline std::optional<double> r2_of_counts(const PairCounts& s) {
  if (s.n < 2) return std::nullopt;
  const double n = static_cast<double>(s.n);
  const double sx = static_cast<double>(s.sx), sy = static_cast<double>(s.sy);
  const double num = n * static_cast<double>(s.sxy) - sx * sy;
  const double den = (n * static_cast<double>(s.sxx) - sx * sx) * (n * static_cast<double>(s.syy) - sy * sy);
  if (!(den > 0.0) || !std::isfinite(den) || !std::isfinite(num)) return std::nullopt;
  return num * num / den;
}

}  // namespace

std::optional<double> ld_r2_pairwise(const uint64_t* hx, const uint64_t* tx, const uint64_t* cx, const uint64_t* hy,
                                     const uint64_t* ty, const uint64_t* cy, uint64_t words) {
  if (words == 0) return std::nullopt;
  if (ld_dot_uses_avx2()) return r2_of_counts(counts_called_avx2(hx, tx, cx, hy, ty, cy, words));
  return r2_of_counts(cpu_has_popcnt() ? counts_called_popcnt(hx, tx, cx, hy, ty, cy, words)
                                       : counts_called_plain(hx, tx, cx, hy, ty, cy, words));
}

namespace {

// What a sample adds to a row's counts, by packed byte b and position k in
// it (entry 4 b + k): 1 when called, its dosage at bit 20 and the square at
// bit 40, so that one 64-bit sum keeps all three for up to 2^16 samples.
struct CallTable {
  uint64_t add[1024];
  constexpr CallTable() : add() {
    constexpr uint64_t kDosage[4] = {0, 0, 1, 2};  // code 01, missing, reads as 0
    for (unsigned b = 0; b < 256; ++b)
      for (unsigned k = 0; k < 4; ++k) {
        const unsigned c = (b >> (2 * k)) & 3;
        const uint64_t d = kDosage[c];
        add[4 * b + k] = (c != 1 ? 1 : 0) | d << 20 | d * d << 40;
      }
  }
};
constexpr CallTable kCallTable;

// Takes from x's counts its calls at y's missing positions (at most 2^16).
__attribute__((always_inline)) inline void drop_calls_at(const LdSparseMissingRow& x,
                                                          std::span<const uint32_t> at, uint64_t& n,
                                                          uint64_t& sum, uint64_t& sumsq) {
  uint64_t acc = 0;
  for (uint32_t j : at) acc += kCallTable.add[4u * x.packed[j >> 2] + (j & 3)];
  constexpr uint64_t kField = (uint64_t{1} << 20) - 1;
  n -= acc & kField;
  sum -= (acc >> 20) & kField;
  sumsq -= acc >> 40;
}

// Sum over samples of dx*dy from hi/lo planes, with two = hi & lo (a missing
// call has neither hi nor two set): popcount(hx&hy) + popcount(tx&hy) +
// popcount(hx&ty) + popcount(tx&ty), as popcount(hx&hy) + popcount(hx&ty |
// tx&hy) + 2 popcount(tx&ty) (the AND of the middle two terms is tx&ty).
// A two plane in place of lo gives the same sum (two & hi is two).
__attribute__((always_inline)) inline uint64_t cross_words(const uint64_t* hx, const uint64_t* lx,
                                                           const uint64_t* hy, const uint64_t* ly, uint64_t k,
                                                           uint64_t W) {
  uint64_t s = 0, d = 0;
  for (; k < W; ++k) {
    const uint64_t tx = hx[k] & lx[k], ty = hy[k] & ly[k];
    s += pc(hx[k] & hy[k]) + pc((hx[k] & ty) | (tx & hy[k]));
    d += pc(tx & ty);
  }
  return s + 2 * d;
}

__attribute__((always_inline)) inline PairCounts sparse_counts(const LdSparseMissingRow& x,
                                                               const LdSparseMissingRow& y, uint64_t sxy) {
  PairCounts s;
  s.sxy = sxy;
  s.n = x.called;
  s.sx = x.sum;
  s.sxx = x.sumsq;
  drop_calls_at(x, y.missing, s.n, s.sx, s.sxx);
  uint64_t n_y = y.called;  // the same samples counted from y's side
  s.sy = y.sum;
  s.syy = y.sumsq;
  drop_calls_at(y, x.missing, n_y, s.sy, s.syy);
  return s;
}

// Whether r2_of_counts(s) is a number above `threshold`. Every count is
// below 2^25, so the products below are exact in 64-bit integers and in
// doubles: num and den are r2_of_counts' own, and r2 is its num * num / den.
// The division is made only when num^2 lies within a relative 2^-30 of
// threshold * den; elsewhere the product tells (its rounding and that of the
// division are far below the margin).
__attribute__((always_inline)) inline bool counts_above(const PairCounts& s, double threshold) {
  if (s.n < 2) return false;
  const auto n = static_cast<int64_t>(s.n), sx = static_cast<int64_t>(s.sx), sy = static_cast<int64_t>(s.sy);
  const auto num = static_cast<double>(n * static_cast<int64_t>(s.sxy) - sx * sy);
  const double den = static_cast<double>(n * static_cast<int64_t>(s.sxx) - sx * sx) *
                     static_cast<double>(n * static_cast<int64_t>(s.syy) - sy * sy);
  if (!(den > 0.0)) return false;
  const double nn = num * num, bar = threshold * den;
  if (nn < bar * (1.0 - 0x1p-30)) return false;
  if (nn > bar * (1.0 + 0x1p-30)) return true;
  return nn / den > threshold;
}

std::optional<double> sparse_r2_plain(const LdSparseMissingRow& x, const LdSparseMissingRow& y, uint64_t W) {
  return r2_of_counts(sparse_counts(x, y, cross_words(x.hi, x.lo, y.hi, y.lo, 0, W)));
}
__attribute__((target("popcnt"))) std::optional<double> sparse_r2_popcnt(const LdSparseMissingRow& x,
                                                                         const LdSparseMissingRow& y, uint64_t W) {
  return r2_of_counts(sparse_counts(x, y, cross_words(x.hi, x.lo, y.hi, y.lo, 0, W)));
}
// cross_words over the blocks of 4 words in [0, W), the bytes of each block
// summed into 64-bit lanes at once (a byte adds at most 8 + 8 + 2 * 8), then
// the remaining words one at a time.
__attribute__((target("avx2,popcnt"), always_inline)) inline uint64_t cross_sum_avx2(const uint64_t* hx,
                                                                                     const uint64_t* lx,
                                                                                     const uint64_t* hy,
                                                                                     const uint64_t* ly, uint64_t W) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc = zero;
  uint64_t k = 0;
  for (; k + 4 <= W; k += 4) {
    const __m256i vhx = load4(hx + k), vhy = load4(hy + k);
    const __m256i vtx = _mm256_and_si256(vhx, load4(lx + k)), vty = _mm256_and_si256(vhy, load4(ly + k));
    const __m256i both = popcnt_bytes_avx2(_mm256_and_si256(vtx, vty));
    const __m256i one = _mm256_or_si256(_mm256_and_si256(vhx, vty), _mm256_and_si256(vtx, vhy));
    const __m256i bytes = _mm256_add_epi8(_mm256_add_epi8(popcnt_bytes_avx2(_mm256_and_si256(vhx, vhy)),
                                                          popcnt_bytes_avx2(one)),
                                          _mm256_add_epi8(both, both));
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(bytes, zero));
  }
  const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  const auto sum = static_cast<uint64_t>(_mm_cvtsi128_si64(half)) + static_cast<uint64_t>(_mm_extract_epi64(half, 1));
  return sum + cross_words(hx, lx, hy, ly, k, W);
}

__attribute__((target("avx2,popcnt"))) std::optional<double> sparse_r2_avx2(const LdSparseMissingRow& x,
                                                                            const LdSparseMissingRow& y,
                                                                            uint64_t W) {
  return r2_of_counts(sparse_counts(x, y, cross_sum_avx2(x.hi, x.lo, y.hi, y.lo, W)));
}
// The most that dropping one of a row's A called samples takes from its
// variance term A Q - S^2 (the sum of (d_i - d_j)^2 over pairs of them): the
// pairs of the dropped sample, A d^2 - 2 d S + Q for its dosage d, largest at
// d = 0 or at the row's largest dosage (2 when Q > S, else 1 when S > 0).
__attribute__((always_inline)) inline int64_t drop_loss(int64_t A, int64_t S, int64_t Q) {
  const int64_t dmax = Q > S ? 2 : S > 0 ? 1 : 0;
  return std::max(Q, A * dmax * dmax - 2 * dmax * S + Q);
}

// False when the pair's r2 is surely at most `threshold`, from the rows'
// totals and the cross sum alone, before the corrections at the missing
// calls: with A and B the rows' called counts, Lx and Ly their missing calls
// and Dx, Dy their largest dosages, the samples called in both number n in
// [A - Ly, A], the sums lose at most Dx Ly (x) and Dy Lx (y), so num = n sxy
// - sx sy lies in [(A - Ly) sxy - Sx Sy, A sxy - (Sx - Dx Ly)(Sy - Dy Lx)];
// the variance terms lose at most Ly drop_loss (x) and Lx drop_loss (y) (the
// pairs among dropped samples counted twice). Then r2 = num^2 / den is at
// most max(num_lo^2, num_hi^2) / (Vx_lo Vy_lo). The integer terms are exact
// (counts below 2^25); the bound in doubles is compared with a margin far
// above its rounding.
// may_exceed's terms of one row alone (LdPruneRow keeps them).
struct BoundTerms {
  int64_t var_term, drop_loss, top_dosage;
};
__attribute__((always_inline)) inline BoundTerms bound_terms(int64_t A, int64_t S, int64_t Q) {
  return {A * Q - S * S, drop_loss(A, S, Q), Q > S ? 2 : 1};
}

__attribute__((always_inline)) inline bool may_exceed(const LdSparseMissingRow& x, const BoundTerms& tx,
                                                      const LdSparseMissingRow& y, const BoundTerms& ty,
                                                      uint64_t sxy, double threshold) {
  const auto A = static_cast<int64_t>(x.called);
  const auto Lx = static_cast<int64_t>(x.missing.size()), Ly = static_cast<int64_t>(y.missing.size());
  const auto Sx = static_cast<int64_t>(x.sum), Sy = static_cast<int64_t>(y.sum);
  const auto c = static_cast<int64_t>(sxy);
  const int64_t vx = tx.var_term - Ly * tx.drop_loss;
  const int64_t vy = ty.var_term - Lx * ty.drop_loss;
  if (vx <= 0 || vy <= 0) return true;  // no bound: the exact test decides
  const int64_t num_hi =
      A * c - std::max<int64_t>(Sx - tx.top_dosage * Ly, 0) * std::max<int64_t>(Sy - ty.top_dosage * Lx, 0);
  const int64_t num_lo = std::max<int64_t>(A - Ly, 0) * c - Sx * Sy;
  const double hi = static_cast<double>(std::max(num_hi, -num_lo));  // the largest |num|
  return hi * hi >= threshold * (static_cast<double>(vx) * static_cast<double>(vy)) * (1.0 - 1e-9);
}

__attribute__((always_inline)) inline bool may_exceed(const LdSparseMissingRow& x, const LdSparseMissingRow& y,
                                                      uint64_t sxy, double threshold) {
  const BoundTerms tx = bound_terms(static_cast<int64_t>(x.called), static_cast<int64_t>(x.sum),
                                    static_cast<int64_t>(x.sumsq));
  const BoundTerms ty = bound_terms(static_cast<int64_t>(y.called), static_cast<int64_t>(y.sum),
                                    static_cast<int64_t>(y.sumsq));
  return may_exceed(x, tx, y, ty, sxy, threshold);
}

__attribute__((always_inline)) inline bool sparse_above(const LdSparseMissingRow& x, const LdSparseMissingRow& y,
                                                        uint64_t sxy, double t) {
  return may_exceed(x, y, sxy, t) && counts_above(sparse_counts(x, y, sxy), t);
}

bool sparse_above_plain(const LdSparseMissingRow& x, const LdSparseMissingRow& y, uint64_t W, double t) {
  return sparse_above(x, y, cross_words(x.hi, x.lo, y.hi, y.lo, 0, W), t);
}
__attribute__((target("popcnt"))) bool sparse_above_popcnt(const LdSparseMissingRow& x, const LdSparseMissingRow& y,
                                                           uint64_t W, double t) {
  return sparse_above(x, y, cross_words(x.hi, x.lo, y.hi, y.lo, 0, W), t);
}
__attribute__((target("avx2,popcnt"))) bool sparse_above_avx2(const LdSparseMissingRow& x,
                                                              const LdSparseMissingRow& y, uint64_t W, double t) {
  return sparse_above(x, y, cross_sum_avx2(x.hi, x.lo, y.hi, y.lo, W), t);
}

// Rows of fewer words go by popcnt even on AVX2: the blocks' set-up and sums
// cost more than they save there (bench/cpp/ld_kernels.cpp "sparse").
constexpr uint64_t kSparseAvx2Words = 4;

}  // namespace

std::optional<double> ld_r2_sparse_missing(const LdSparseMissingRow& x, const LdSparseMissingRow& y,
                                           uint64_t words) {
  if (words == 0) return std::nullopt;
  if (words >= kSparseAvx2Words && ld_dot_uses_avx2()) return sparse_r2_avx2(x, y, words);
  return cpu_has_popcnt() ? sparse_r2_popcnt(x, y, words) : sparse_r2_plain(x, y, words);
}

LdSparseAboveFn ld_sparse_missing_above_fn(uint64_t words) {
  if (words == 0) return [](const LdSparseMissingRow&, const LdSparseMissingRow&, uint64_t, double) { return false; };
  if (words >= kSparseAvx2Words && ld_dot_uses_avx2()) return sparse_above_avx2;
  return cpu_has_popcnt() ? sparse_above_popcnt : sparse_above_plain;
}

bool ld_sparse_missing_above(const LdSparseMissingRow& x, const LdSparseMissingRow& y, uint64_t words,
                             double threshold) {
  return ld_sparse_missing_above_fn(words)(x, y, words, threshold);
}

// ---------------------------------------------------------------------------
// Pair test of the prunes.

LdLinkTest::LdLinkTest(uint64_t n_samples, double r2_threshold, std::span<const uint64_t> tail_mask,
                       uint64_t sparse_words)
    : n_samples_(n_samples), link_threshold_(r2_threshold * kLdLinkFactor), tail_mask_(tail_mask),
      sparse_words_(sparse_words),
      sparse_limit_(n_samples <= (uint64_t{1} << 24) ? ld_sparse_missing_limit(tail_mask.size()) : 0),
      sparse_above_(ld_sparse_missing_above_fn(sparse_words)),
      batch_avx2_(sparse_words >= kSparseAvx2Words && ld_dot_uses_avx2()) {}

bool LdLinkTest::complete_linked(const LdPruneRow& x, const LdPruneRow& y) const {
  return dot_linked(ld_dot_complete_rows(x.sparse.hi, x.sparse.lo, y.sparse.hi, y.sparse.lo, tail_mask_), x, y);
}

bool LdLinkTest::dot_linked(double dot, const LdPruneRow& x, const LdPruneRow& y) const {
  const double r2 = ld_r2_from_dot(dot, *x.stats, *y.stats, n_samples_);
  return std::isfinite(r2) && r2 > link_threshold_;
}

// The sparse form (ld_sparse_missing_above) gives the same answer while its
// corrections (two table reads per missing call of either row) cost less than
// masking every word: it breaks even at about 45, 60 and 135 missing calls in
// the pair for 427, 2000 and 5000 samples (bench/cpp/ld_kernels.cpp, 0.5% to
// 6% missing).
bool LdLinkTest::masked_linked(const LdPruneRow& x, const LdPruneRow& y) const {
  const auto v = ld_r2_pairwise_masked(x.sparse.hi, x.sparse.lo, x.missing, y.sparse.hi, y.sparse.lo, y.missing,
                                       tail_mask_);
  return v && std::isfinite(*v) && *v > link_threshold_;
}

void ld_prune_row_finish(LdPruneRow& row) {
  const LdSparseMissingRow& v = row.sparse;
  row.varies = ld_calls_vary(v.called, v.sum, v.sumsq);
  // The sparse test runs only for rows of at most 2^24 samples; past that
  // the terms could overflow and are not read.
  if (v.called > (uint64_t{1} << 24)) {
    row.var_term = row.drop_loss = 0;
    row.top_dosage = 1;
    return;
  }
  const BoundTerms t = bound_terms(static_cast<int64_t>(v.called), static_cast<int64_t>(v.sum),
                                   static_cast<int64_t>(v.sumsq));
  row.var_term = t.var_term;
  row.drop_loss = t.drop_loss;
  row.top_dosage = t.top_dosage;
}

size_t LdLinkTest::first_linked(const LdPruneRow& x, const LdPruneRow* const* ys, size_t count) const {
  // Only complete pairs can link a row whose calls hold one dosage.
  if (x.n_missing > 0 && !x.varies) return count;
  if (batch_avx2_) return first_linked_avx2(x, ys, count);
  for (size_t k = 0; k < count; ++k)
    if (ys[k] && (*this)(x, *ys[k])) return k;
  return count;
}

// operator() pair by pair, the sparse form's steps inlined and the rows'
// bound terms read from them.
__attribute__((target("avx2,popcnt"))) size_t LdLinkTest::first_linked_avx2(const LdPruneRow& x,
                                                                            const LdPruneRow* const* ys,
                                                                            size_t count) const {
  const BoundTerms tx{x.var_term, x.drop_loss, x.top_dosage};
  const double t = link_threshold_;
  const uint64_t W = tail_mask_.size();
  // The complete pairs' dot calls, counted once at the end: the shared
  // counters cost more than the dot when the pool's threads all add to them.
  struct Count {
    uint64_t dots = 0;
    ~Count() {
      if (!dots) return;
      auto& c = prune_kernel_counters();
      c.total.fetch_add(dots);
      c.avx2.fetch_add(dots);
    }
  } count_dots;
  for (size_t k = 0; k < count; ++k) {
    const LdPruneRow* y = ys[k];
    if (!y) continue;
    if (x.n_missing == 0 && y->n_missing == 0) {
      ++count_dots.dots;
      const double dot = static_cast<double>(dot_rows_avx2(x.sparse.hi, x.sparse.lo, y->sparse.hi, y->sparse.lo, W,
                                                           tail_mask_[W - 1]));
      if (dot_linked(dot, x, *y)) return k;
      continue;
    }
    if (!x.varies || !y->varies) continue;
    if (x.n_missing + y->n_missing > sparse_limit_) {
      if (masked_linked(x, *y)) return k;
      continue;
    }
    const uint64_t c = cross_sum_avx2(x.sparse.hi, x.sparse.lo, y->sparse.hi, y->sparse.lo, sparse_words_);
    if (may_exceed(x.sparse, tx, y->sparse, {y->var_term, y->drop_loss, y->top_dosage}, c, t) &&
        counts_above(sparse_counts(x.sparse, y->sparse, c), t))
      return k;
  }
  return count;
}

uint32_t* ld_missing_positions(const uint64_t* missing, uint64_t words, uint32_t* out) {
  for (uint64_t w = 0; w < words; ++w)
    for (uint64_t m = missing[w]; m; m &= m - 1)
      *out++ = static_cast<uint32_t>(64 * w + static_cast<uint64_t>(__builtin_ctzll(m)));
  return out;
}

void ld_missing_positions(const uint64_t* missing, uint64_t words, std::vector<uint32_t>& out) {
  uint64_t bits = 0;
  for (uint64_t w = 0; w < words; ++w) bits += static_cast<uint64_t>(__builtin_popcountll(missing[w]));
  const size_t at = out.size();
  out.resize(at + bits);
  ld_missing_positions(missing, words, out.data() + at);
}

std::optional<double> ld_r2_pairwise_masked(const uint64_t* hx, const uint64_t* lx, const uint64_t* mx,
                                            const uint64_t* hy, const uint64_t* ly, const uint64_t* my,
                                            std::span<const uint64_t> tail_mask) {
  const uint64_t W = tail_mask.size();
  if (W == 0) return std::nullopt;
  if (ld_dot_uses_avx2()) return r2_of_counts(counts_masked_avx2(hx, lx, mx, hy, ly, my, tail_mask.data(), W));
  return r2_of_counts(cpu_has_popcnt() ? counts_masked_popcnt(hx, lx, mx, hy, ly, my, tail_mask.data(), W)
                                       : counts_masked_plain(hx, lx, mx, hy, ly, my, tail_mask.data(), W));
}

double ld_r2_from_dot(double dot, const LdRowStats& x, const LdRowStats& y, uint64_t n_samples) {
  const double n = static_cast<double>(n_samples);
  const double den = (std::max(n - 1.0, 1.0) * x.sd) * y.sd;
  if (!(den > 0.0)) return 0.0;
  const double r = (dot - y.mean * (n * x.mean)) / den;
  return r * r;
}

}  // namespace qv
