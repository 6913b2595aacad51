/*
 * Searches for a set of bit rows whose AND best separates the samples. The score is the MCC
 * against a binary y, or the absolute correlation with a continuous trait. Depth 1 seeds the beam
 * with single rows; each later depth extends every kept entry by each row of higher index, ANDing
 * the masks. A bounded TopK keeps the beam_width best entries per depth, and large steps expand
 * parents in parallel into local beams that are merged afterwards. The MCC search can prune with
 * an optimistic bound and rebuilds the picked rows from per-depth parent links; the continuous
 * search carries its pick lists directly.
 */
#include "stats/beam.h"

#include <immintrin.h>
#include "stats/parallel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "math/avx2_util.h"
#include "math/bitwise.h"
#include "stats/bitrows.h"
#include "stats/score.h"

namespace qv {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Maps NaN to -inf so NaN scores rank last and the comparators stay a strict order.
double rank_key(double s) { return std::isnan(s) ? kNegInf : s; }

struct BeamSwitches {
  bool force_scalar, disable_bnb;
};
// Both switches are read once per process and cached.
const BeamSwitches& beam_switches() {
  static const BeamSwitches s{env_flag_enabled("QORVEL_BEAM_FORCE_SCALAR"),
                              env_flag_enabled("QORVEL_BEAM_DISABLE_BNB")};
  return s;
}
bool force_bnb() {  // read only when QORVEL_BEAM_DISABLE_BNB is off
  static const bool on = env_flag_enabled("QORVEL_BEAM_FORCE_BNB");
  return on;
}

// A step expands in parallel when the pool can help and the step is large.
bool expand_in_parallel(uint64_t beam_size, uint64_t n_rows) {
  // The work is beam_size × n_rows, and an overflowing product counts as large. For example, a
  // beam of 50 over 2,000 rows gives 100,000, which goes parallel when the pool has two or more
  // threads.
  uint64_t work = 0;
  const bool large = __builtin_mul_overflow(beam_size, n_rows, &work) || work >= 100000;
  return beam_size >= 2 && large && current_pool_threads() >= 2;
}

// Bounded set of the `capacity` best entries: a heap whose top ranks last.
template <class E, class Before>
class TopK {
 public:
  // The heap uses Before as its less-than, so front() is the kept entry that ranks last. That
  // makes front() the one to compare against and to evict.
  TopK(uint64_t capacity, uint64_t reserve) : cap_(capacity) { items_.reserve(reserve); }
  // Whether an entry ranking like `e` would be kept (the full-beam test).
  bool would_take(const E& e) const { return items_.size() < cap_ || (cap_ > 0 && Before{}(e, items_.front())); }
  // Inserts; `fill` writes the entry's mask into a reused buffer.
  template <class Fill>
  bool insert(E e, Fill&& fill) {
    // A capacity of 0 keeps nothing, matching would_take.
    if (cap_ == 0) return false;
    if (items_.size() < cap_) {
      fill(e);
      items_.push_back(std::move(e));
      std::push_heap(items_.begin(), items_.end(), Before{});
      return true;
    }
    // When the beam is full, a newcomer must rank strictly before the current worst, so a tie
    // keeps the entry already held.
    if (!Before{}(e, items_.front())) return false;
    std::pop_heap(items_.begin(), items_.end(), Before{});
    // The evicted entry's mask buffer is swapped in, so fill can assign into storage that is
    // already sized.
    e.mask.swap(items_.back().mask);  // reuse the dropped entry's storage
    fill(e);
    items_.back() = std::move(e);
    std::push_heap(items_.begin(), items_.end(), Before{});
    return true;
  }
  bool full() const { return items_.size() >= cap_; }
  const E& worst() const { return items_.front(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // Returns the entries best first and leaves items_ moved from; the TopK is not used again
  // afterwards.
  std::vector<E> take_sorted() {
    std::sort(items_.begin(), items_.end(), Before{});
    return std::move(items_);
  }
  // Exposes the entries in heap order, unsorted; callers only re-insert them elsewhere.
  std::vector<E>& items() { return items_; }

 private:
  uint64_t cap_;
  std::vector<E> items_;
};

// ---------------------------------------------------------------------------
// AND-and-count kernels.

std::pair<uint64_t, uint64_t> and_counts_scalar(uint64_t* m, const uint64_t* r, const uint64_t* y, uint64_t full) {
  // ANDs r into m in place over `full` 64-bit words. It counts the surviving ones and those also
  // set in y, unrolled by four words.
  uint64_t ones = 0, hits = 0;
  uint64_t w = 0;
  for (; w + 4 <= full; w += 4) {
    const uint64_t a0 = m[w] & r[w], a1 = m[w + 1] & r[w + 1], a2 = m[w + 2] & r[w + 2], a3 = m[w + 3] & r[w + 3];
    m[w] = a0; m[w + 1] = a1; m[w + 2] = a2; m[w + 3] = a3;
    ones += static_cast<uint64_t>(std::popcount(a0) + std::popcount(a1) + std::popcount(a2) + std::popcount(a3));
    hits += static_cast<uint64_t>(std::popcount(a0 & y[w]) + std::popcount(a1 & y[w + 1]) +
                                  std::popcount(a2 & y[w + 2]) + std::popcount(a3 & y[w + 3]));
  }
  for (; w < full; ++w) {
    const uint64_t a = m[w] & r[w];
    m[w] = a;
    ones += static_cast<uint64_t>(std::popcount(a));
    hits += static_cast<uint64_t>(std::popcount(a & y[w]));
  }
  return {ones, hits};
}

__attribute__((target("avx2"))) std::pair<uint64_t, uint64_t> and_counts_avx2(uint64_t* m, const uint64_t* r,
                                                                              const uint64_t* y, uint64_t full) {
  // Each 256-bit step handles four words. Byte popcounts summed against zero with SAD give 64-bit
  // lane sums, and the words left over go through the scalar kernel.
  const uint64_t blocks = full / 4;
  __m256i ones_acc = _mm256_setzero_si256(), hits_acc = _mm256_setzero_si256();
  const __m256i zero = _mm256_setzero_si256();
  for (uint64_t b = 0; b < blocks; ++b) {
    const __m256i mv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 4 * b));
    const __m256i rv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + 4 * b));
    const __m256i yv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + 4 * b));
    const __m256i a = _mm256_and_si256(mv, rv);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(m + 4 * b), a);
    ones_acc = _mm256_add_epi64(ones_acc, _mm256_sad_epu8(popcnt_bytes_avx2(a), zero));
    hits_acc = _mm256_add_epi64(hits_acc, _mm256_sad_epu8(popcnt_bytes_avx2(_mm256_and_si256(a, yv)), zero));
  }
  auto rest = and_counts_scalar(m + 4 * blocks, r + 4 * blocks, y + 4 * blocks, full - 4 * blocks);
  return {hsum_epi64_avx2(ones_acc) + rest.first, hsum_epi64_avx2(hits_acc) + rest.second};
}

// ---------------------------------------------------------------------------
// MCC search.

struct MccEntry {
  // Indexes the previous depth's sorted beam, which is the same order history records.
  // Backtracking follows these links.
  int64_t parent = -1;  // position in the previous sorted beam; -1 for a single row
  uint64_t last = 0;
  uint64_t depth = 0;
  uint64_t tp = 0;
  double score = 0.0;
  std::vector<uint64_t> mask;
};

struct MccBefore {
  // Higher score ranks first, then the shallower entry, then seeds (parent -1), then the lower
  // parent position, then the lower last row. Entries of one depth never share both parent and
  // last, so the order is total and does not depend on the order of insertion.
  bool operator()(const MccEntry& a, const MccEntry& b) const {
    const double sa = rank_key(a.score), sb = rank_key(b.score);
    if (sa != sb) return sa > sb;
    if (a.depth != b.depth) return a.depth < b.depth;
    if (a.parent != b.parent) {
      if (a.parent < 0) return true;
      if (b.parent < 0) return false;
      return a.parent < b.parent;
    }
    return a.last < b.last;
  }
};

using MccBeam = TopK<MccEntry, MccBefore>;

// Optimistic MCC of any extension of an entry with tp true positives.
double mcc_bound(uint64_t tp, uint64_t positives, uint64_t negatives) {
  // The bound is the MCC of a mask keeping these tp positives and no negatives: TP = tp, FP = 0,
  // FN = positives - tp, TN = negatives. For example, 40 positives, 60 negatives and tp = 10 give
  // x = 2,160,000 and a bound of 600 / 1469.7 ≈ 0.408.
  const uint64_t fn = positives > tp ? positives - tp : 0;
  const double x = static_cast<double>(positives) * static_cast<double>(tp) * static_cast<double>(negatives) *
                   (static_cast<double>(negatives) + static_cast<double>(fn));
  // When tp is 0 or a class is empty, x is 0 and the bound is 0.
  if (!(x > 0.0)) return 0.0;
  return rank_key(static_cast<double>(tp) * static_cast<double>(negatives) / std::sqrt(x));
}

}  // namespace

std::pair<uint64_t, uint64_t> and_assign_counts(std::span<uint64_t> mask, std::span<const uint64_t> row,
                                                std::span<const uint64_t> y_bits, uint64_t n, bool simd_allowed) {
  // The spans must hold at least ceil(n/64) words. The AVX2 kernel runs only when SIMD is allowed,
  // n ≥ 1024 and the CPU supports it.
  const uint64_t full = n / 64;
  std::pair<uint64_t, uint64_t> c{0, 0};
  if (full > 0) {
    c = simd_allowed && n >= 1024 && cpu_has_avx2() ? and_counts_avx2(mask.data(), row.data(), y_bits.data(), full)
                                                    : and_counts_scalar(mask.data(), row.data(), y_bits.data(), full);
  }
  if (n % 64 != 0) {
    // The tail word is masked to its n % 64 valid bits, so bits past n are cleared in the mask and
    // never counted.
    const uint64_t m = mask[full] & row[full] & ((uint64_t{1} << (n % 64)) - 1);
    mask[full] = m;
    c.first += static_cast<uint64_t>(std::popcount(m));
    c.second += static_cast<uint64_t>(std::popcount(m & y_bits[full]));
  }
  return c;
}

Result<BeamSearchResult> beam_search_and_binary_mcc(std::span<const uint8_t> y, std::span<const uint64_t> words,
                                                    uint64_t row_words, uint64_t n_rows, uint64_t n_samples,
                                                    uint64_t max_pick, uint64_t beam_width) {
  constexpr std::string_view kLabel = "beam_search_and_binary_mcc";
  const BeamSwitches& sw = beam_switches();
  const bool simd_allowed = !sw.force_scalar;
  if (y.size() < n_samples)
    return err(fmt::format("{}: y length={} smaller than n_samples={}", kLabel, y.size(), n_samples));
  for (uint64_t i = 0; i < n_samples; ++i)
    if (y[i] > 1) return err(fmt::format("{}: y must be binary 0/1; found y[{}]={}", kLabel, i, y[i]));
  auto wr = check_row_words(words.size(), row_words, n_rows, n_samples, kLabel);
  if (!wr) return wr.take_error();
  const uint64_t W = *wr;
  if (max_pick == 0) return err(fmt::format("{}: max_pick must be > 0", kLabel));
  if (beam_width == 0) return err(fmt::format("{}: beam_width must be > 0", kLabel));
  const uint64_t max_depth = std::min(n_rows, max_pick);

  // Pruning is decided by sampling 128 rows spaced n_rows/128 apart. If their density of ones is
  // at most 8%, pruning is on; for example, 1,000 rows give step 7 and rows 0, 7, ..., 889. The
  // force switch turns pruning on, and the disable switch overrides both.
  bool bnb = false;
  if (!sw.disable_bnb) {
    if (force_bnb()) {
      bnb = true;
    } else if (n_rows >= 128 && max_depth >= 2) {
      const uint64_t step = n_rows / 128;
      uint64_t total = 0;
      for (uint64_t k = 0; k < 128; ++k) total += popcount(words.subspan(k * step * row_words, W));
      const double denom = 128.0 * static_cast<double>(n_samples);
      bnb = denom > 0 && static_cast<double>(total) / denom <= 0.08;
    }
  }

  const PackedBinaryY py = pack_binary_y(y, n_samples);
  const uint64_t positives = py.positives, negatives = n_samples - positives;
  auto row_at = [&](uint64_t r) { return words.subspan(r * row_words, W); };

  // Seeds.
  const uint64_t seed_cap = std::min(n_rows, beam_width);
  // Seed masks copy the row and clear the bits past n_samples in the last word, keeping that
  // invariant for every later AND.
  MccBeam seeds(seed_cap, seed_cap);
  for (uint64_t i = 0; i < n_rows; ++i) {
    MccEntry e;
    e.last = i;
    e.depth = 1;
    auto [ones, tp] = packed_feature_counts(row_at(i), py.words, n_samples);
    e.tp = tp;
    e.score = mcc_from_counts(ones, tp, positives, n_samples);
    if (!seeds.would_take(e)) continue;
    seeds.insert(std::move(e), [&](MccEntry& x) {
      x.mask.assign(row_at(i).begin(), row_at(i).end());
      if (n_samples % 64 != 0) x.mask[W - 1] &= (uint64_t{1} << (n_samples % 64)) - 1;
    });
  }
  if (seeds.empty()) return err(fmt::format("{}: no candidates", kLabel));
  std::vector<MccEntry> beam = seeds.take_sorted();
  // Each depth stores the (parent, last) pairs of its sorted beam. A parent value therefore
  // indexes the previous depth's record.
  std::vector<std::vector<std::pair<int64_t, uint64_t>>> history;
  auto record = [&](const std::vector<MccEntry>& b) {
    std::vector<std::pair<int64_t, uint64_t>> h;
    h.reserve(b.size());
    for (const auto& e : b) h.emplace_back(e.parent, e.last);
    history.push_back(std::move(h));
  };
  record(beam);
  // The best entry is replaced only on a strictly higher rank_key, so a tie keeps the shallower
  // set.
  std::vector<uint64_t> best_mask = beam[0].mask;
  double best_score = beam[0].score;
  uint64_t best_depth = 1;

  const uint64_t reserve = std::min(n_rows, beam_width);
  for (uint64_t d = 2; d <= max_depth; ++d) {
    // Children at the last depth are never extended, so they skip the child bound test below.
    const bool more = d < max_depth;
    const double best_cmp = rank_key(best_score);
    MccBeam next(beam_width, reserve);
    // Children of parent j into `out`; threshold tests only when `seq`.
    auto expand = [&](uint64_t j, MccBeam& out, bool seq, std::vector<uint64_t>& scratch) {
      const MccEntry& p = beam[j];
      if (bnb) {
        const double b = mcc_bound(p.tp, positives, negatives);
        // Once the best so far reaches the parent's bound, no descendant can beat it. The test
        // against the beam's current worst runs only sequentially, where `out` is the shared next
        // beam.
        if (best_cmp >= b) return;
        if (seq && out.full() && b < rank_key(out.worst().score)) return;
      }
      for (uint64_t k = p.last + 1; k < n_rows; ++k) {
        std::copy(p.mask.begin(), p.mask.end(), scratch.begin());
        auto [ones, tp] = and_assign_counts(scratch, row_at(k), py.words, n_samples, simd_allowed);
        MccEntry e;
        e.parent = static_cast<int64_t>(j);
        e.last = k;
        e.depth = d;
        e.tp = tp;
        e.score = mcc_from_counts(ones, tp, positives, n_samples);
        if (bnb && more) {
          const double b = mcc_bound(tp, positives, negatives);
          if (best_cmp >= b) continue;
          if (seq && out.full() && b < rank_key(out.worst().score)) continue;
        }
        if (!out.would_take(e)) continue;
        out.insert(std::move(e), [&](MccEntry& x) { x.mask.assign(scratch.begin(), scratch.end()); });
      }
    };
    if (expand_in_parallel(beam.size(), n_rows)) {
      std::vector<std::vector<MccEntry>> local(beam.size());
      // Each parent fills its own TopK, and the results are merged into `next` in parent order.
      // next's strict-improvement eviction then yields the same beam as the sequential road.
      pool_for(size_t{0}, beam.size(), [&](size_t j) {
        MccBeam out(beam_width, reserve);
        std::vector<uint64_t> scratch(W);
        expand(j, out, false, scratch);
        local[j] = std::move(out.items());
      });
      for (auto& list : local)
        for (auto& e : list) {
          if (!next.would_take(e)) continue;
          // The mask is moved out before the entry itself is moved. Its contents are then copied
          // into whatever storage insert reuses.
          std::vector<uint64_t> m = std::move(e.mask);
          next.insert(std::move(e), [&](MccEntry& x) { x.mask.assign(m.begin(), m.end()); });
        }
    } else {
      std::vector<uint64_t> scratch(W);
      for (uint64_t j = 0; j < beam.size(); ++j) expand(j, next, true, scratch);
    }
    // No surviving children means no deeper entry exists, so the search ends early.
    if (next.empty()) break;
    beam = next.take_sorted();
    record(beam);
    if (rank_key(beam[0].score) > best_cmp) {
      best_mask = beam[0].mask;
      best_score = beam[0].score;
      best_depth = d;
    }
  }

  BeamSearchResult res;
  int64_t pos = 0;
  // Walks back from position 0 of the best depth. For example, at depth 3, history[2][0] gives
  // (p2, last3), history[1][p2] gives (p1, last2), and history[0][p1] gives (-1, last1). The picks
  // are then reversed into ascending depth order.
  for (uint64_t d = best_depth; d >= 1; --d) {
    const auto& [parent, last] = history[d - 1][static_cast<size_t>(pos)];
    res.picked.push_back(last);
    pos = parent;
  }
  std::reverse(res.picked.begin(), res.picked.end());
  res.mask = std::move(best_mask);
  res.score = best_score;
  return res;
}

// ---------------------------------------------------------------------------
// Continuous search.

namespace {

struct CorrEntry {
  std::vector<uint64_t> picked;
  std::vector<uint64_t> mask;
  double score = 0.0;
  uint64_t last = 0;
};

struct CorrBefore {
  bool operator()(const CorrEntry& a, const CorrEntry& b) const {
    const double sa = rank_key(a.score), sb = rank_key(b.score);
    if (sa != sb) return sa > sb;
    if (a.picked.size() != b.picked.size()) return a.picked.size() < b.picked.size();
    // Ties on score prefer fewer picks, then the lexicographically smaller pick list.
    return a.picked < b.picked;
  }
};

using CorrBeam = TopK<CorrEntry, CorrBefore>;

}  // namespace

Result<BeamSearchResult> beam_search_and_continuous_abs_corr(std::span<const double> y,
                                                             std::span<const uint64_t> words, uint64_t row_words,
                                                             uint64_t n_rows, uint64_t n_samples,
                                                             uint64_t max_pick, uint64_t beam_width) {
  constexpr std::string_view kLabel = "beam_search_and_continuous_abs_corr";
  // Rejects short or non-finite y before building the trait, which the overload below takes as
  // given.
  if (y.size() < n_samples)
    return err(fmt::format("{}: y length={} smaller than n_samples={}", kLabel, y.size(), n_samples));
  for (uint64_t i = 0; i < n_samples; ++i)
    if (!std::isfinite(y[i]))
      return err(fmt::format("{}: y must be finite for continuous mode; found y[{}]={}", kLabel, i, value_text(y[i])));
  return beam_search_and_continuous_abs_corr(continuous_trait(y, n_samples), words, row_words, n_rows, n_samples,
                                             max_pick, beam_width);
}

// Same search as the MCC one but with no pruning. Entries carry their full pick lists, so no
// history is kept.
Result<BeamSearchResult> beam_search_and_continuous_abs_corr(const ContinuousTrait& trait,
                                                             std::span<const uint64_t> words, uint64_t row_words,
                                                             uint64_t n_rows, uint64_t n_samples,
                                                             uint64_t max_pick, uint64_t beam_width) {
  constexpr std::string_view kLayoutLabel = "beam_search_and_with_score";
  auto wr = check_row_words(words.size(), row_words, n_rows, n_samples, kLayoutLabel);
  if (!wr) return wr.take_error();
  const uint64_t W = *wr;
  if (max_pick == 0) return err(fmt::format("{}: max_pick must be > 0", kLayoutLabel));
  if (beam_width == 0) return err(fmt::format("{}: beam_width must be > 0", kLayoutLabel));
  const uint64_t max_depth = std::min(n_rows, max_pick);
  auto abs_corr = [&](std::span<const uint64_t> mask) {
    return std::fabs(cont_mean_diff_and_corr(trait, mask, n_samples).second);
  };
  auto row_at = [&](uint64_t r) { return words.subspan(r * row_words, W); };

  const uint64_t seed_cap = std::min(n_rows, beam_width);
  CorrBeam seeds(seed_cap, seed_cap);
  for (uint64_t i = 0; i < n_rows; ++i) {
    CorrEntry e;
    e.picked = {i};
    e.last = i;
    e.score = abs_corr(row_at(i));
    if (!seeds.would_take(e)) continue;
    seeds.insert(std::move(e), [&](CorrEntry& x) {
      x.mask.assign(row_at(i).begin(), row_at(i).end());
      if (n_samples % 64 != 0) x.mask[W - 1] &= (uint64_t{1} << (n_samples % 64)) - 1;
    });
  }
  if (seeds.empty()) return err(fmt::format("{}: no candidates", kLayoutLabel));
  std::vector<CorrEntry> beam = seeds.take_sorted();
  CorrEntry best = beam[0];

  const uint64_t reserve = std::min(n_rows, beam_width);
  for (uint64_t d = 2; d <= max_depth; ++d) {
    CorrBeam next(beam_width, reserve);
    auto expand = [&](uint64_t j, CorrBeam& out, std::vector<uint64_t>& scratch) {
      const CorrEntry& p = beam[j];
      // Starting at last + 1 keeps picks strictly increasing, so each row combination is scored at
      // most once per depth.
      for (uint64_t k = p.last + 1; k < n_rows; ++k) {
        std::copy(p.mask.begin(), p.mask.end(), scratch.begin());
        bitand_assign(scratch, row_at(k));
        CorrEntry e;
        e.score = abs_corr(scratch);
        e.picked.reserve(p.picked.size() + 1);
        e.picked = p.picked;
        e.picked.push_back(k);
        e.last = k;
        if (!out.would_take(e)) continue;
        out.insert(std::move(e), [&](CorrEntry& x) { x.mask.assign(scratch.begin(), scratch.end()); });
      }
    };
    if (expand_in_parallel(beam.size(), n_rows)) {
      std::vector<std::vector<CorrEntry>> local(beam.size());
      pool_for(size_t{0}, beam.size(), [&](size_t j) {
        CorrBeam out(beam_width, reserve);
        std::vector<uint64_t> scratch(W);
        expand(j, out, scratch);
        local[j] = std::move(out.items());
      });
      for (auto& list : local)
        for (auto& e : list) {
          if (!next.would_take(e)) continue;
          std::vector<uint64_t> m = std::move(e.mask);
          next.insert(std::move(e), [&](CorrEntry& x) { x.mask.assign(m.begin(), m.end()); });
        }
    } else {
      std::vector<uint64_t> scratch(W);
      for (uint64_t j = 0; j < beam.size(); ++j) expand(j, next, scratch);
    }
    if (next.empty()) break;
    beam = next.take_sorted();
    // The best entry changes only when the new top ranks strictly before it, so a deeper set with
    // an equal score does not replace a shallower one.
    if (CorrBefore{}(beam[0], best)) best = beam[0];
  }
  return BeamSearchResult{std::move(best.picked), std::move(best.mask), best.score};
}

}  // namespace qv
