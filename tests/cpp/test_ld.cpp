#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "math/bedmath.h"
#include "math/ld.h"
#include "stats/ld.h"

namespace {

using Codes = std::vector<uint8_t>;  // one code per sample

// Packs codes, filling the spare codes of the last byte with random bits.
std::vector<uint8_t> pack(const Codes& c, std::mt19937_64& rng) {
  const size_t n = c.size();
  std::vector<uint8_t> out(qv::bed_bytes_per_snp(n), 0);
  for (size_t j = 0; j < out.size() * 4; ++j) {
    const uint8_t code = j < n ? c[j] : static_cast<uint8_t>(rng() & 3);
    out[j / 4] |= static_cast<uint8_t>(code << (2 * (j % 4)));
  }
  return out;
}

Codes random_codes(std::mt19937_64& rng, size_t n, double p_missing) {
  std::uniform_real_distribution<double> u(0, 1);
  const double f = u(rng);
  Codes c(n);
  for (auto& x : c) {
    const int d = (u(rng) < f) + (u(rng) < f);
    x = u(rng) < p_missing ? 1 : d == 0 ? 0 : d == 1 ? 2 : 3;
  }
  return c;
}

// Pearson r2 over the samples called in both rows, two passes in double.
std::optional<double> pearson_r2(const Codes& x, const Codes& y) {
  static constexpr double kDose[4] = {0, 0, 1, 2};
  double n = 0, mx = 0, my = 0;
  for (size_t j = 0; j < x.size(); ++j)
    if (x[j] != 1 && y[j] != 1) {
      ++n;
      mx += kDose[x[j]];
      my += kDose[y[j]];
    }
  if (n < 2) return std::nullopt;
  mx /= n;
  my /= n;
  double sxy = 0, sxx = 0, syy = 0;
  for (size_t j = 0; j < x.size(); ++j)
    if (x[j] != 1 && y[j] != 1) {
      const double a = kDose[x[j]] - mx, b = kDose[y[j]] - my;
      sxy += a * b;
      sxx += a * a;
      syy += b * b;
    }
  if (sxx <= 1e-12 || syy <= 1e-12) return std::nullopt;
  return sxy * sxy / (sxx * syy);
}

// A set of rows of n samples: random, complete, all missing, constant,
// identical and flipped copies.
std::vector<Codes> row_set(std::mt19937_64& rng, size_t n) {
  std::vector<Codes> rows;
  for (int k = 0; k < 6; ++k) rows.push_back(random_codes(rng, n, k < 3 ? 0.0 : 0.15));
  rows.push_back(Codes(n, 1));
  rows.push_back(Codes(n, 3));
  rows.push_back(rows[0]);
  Codes flipped = rows[1];
  for (auto& c : flipped) c = c == 0 ? 3 : c == 3 ? 0 : c;
  rows.push_back(flipped);
  // Nearly every code 11: the byte counters of the AVX2 blocks near their
  // largest sums.
  for (int k = 0; k < 2; ++k) {
    Codes dense(n, 3);
    for (size_t j = k; j < n; j += 17) dense[j] = 0;
    if (n > 2) dense[n / 2] = 1;
    rows.push_back(dense);
  }
  return rows;
}

struct Matrix {
  size_t n;
  std::vector<Codes> rows;
  std::vector<uint8_t> packed;
  uint64_t bpr;
};

Matrix make_matrix(std::mt19937_64& rng, size_t n) {
  Matrix m{n, row_set(rng, n), {}, qv::bed_bytes_per_snp(n)};
  for (const auto& r : m.rows) {
    auto p = pack(r, rng);
    m.packed.insert(m.packed.end(), p.begin(), p.end());
  }
  return m;
}

// Planes, derived planes and statistics of a matrix (a failed build throws).
struct Prepared {
  qv::LdBitPlanes planes;
  qv::LdTwoCalledPlanes derived;
  std::vector<qv::LdRowStats> stats;
};

Prepared prepare(const Matrix& mx) {
  Prepared p;
  const uint64_t m = mx.rows.size();
  p.planes = qv::build_ld_bit_planes(mx.packed.data(), m, mx.bpr, mx.n).value();
  p.derived = qv::derive_two_called_planes(p.planes).value();
  for (uint64_t r = 0; r < m; ++r) p.stats.push_back(qv::ld_row_stats(mx.packed.data() + r * mx.bpr, mx.bpr, mx.n));
  return p;
}

const size_t kSizes[] = {0, 1, 5, 64, 65, 127, 257, 1000, 5000};

// Runs body(matrix, prepared) on a matrix of each size.
template <class Body>
void for_each_size(uint64_t seed, Body&& body) {
  std::mt19937_64 rng(seed);
  for (size_t n : kSizes) {
    SCOPED_TRACE(testing::Message() << "n=" << n);
    const Matrix mx = make_matrix(rng, n);
    body(mx, prepare(mx));
  }
}

}  // namespace

TEST(LdRowStats, MatchNaiveAndIgnorePadding) {
  std::mt19937_64 rng(7);
  for (size_t n : kSizes) {
    for (const Codes& c : row_set(rng, n)) {
      double called = 0, sum = 0, sumsq = 0;
      for (uint8_t x : c)
        if (x != 1) {
          const double d = x == 0 ? 0 : x == 2 ? 1 : 2;
          ++called;
          sum += d;
          sumsq += d * d;
        }
      const auto p = pack(c, rng);
      const qv::LdRowStats s = qv::ld_row_stats(p.data(), p.size(), n);
      EXPECT_EQ(s.called, called) << n;
      EXPECT_EQ(s.has_missing, called < n || called == 0) << n;
      if (called == 0) {
        EXPECT_EQ(s.mean, 0.0);
        EXPECT_EQ(s.sd, 1e-6);
        EXPECT_EQ(s.maf, 0.0);
        continue;
      }
      const double pf = sum / (2 * called);
      EXPECT_DOUBLE_EQ(s.mean, sum / called);
      EXPECT_DOUBLE_EQ(s.maf, std::min(pf, 1 - pf));
      const double var = std::max(sumsq - sum * sum / called, 0.0) / std::max<double>(double(n) - 1, 1);
      EXPECT_NEAR(s.sd, std::sqrt(std::max(var, 1e-12)), 1e-12) << n;
    }
  }
}

TEST(LdRowStats, ShortRowReadsOnlyItsBytes) {
  // Ten samples in two bytes: the first eight count, the divisor still uses
  // ten; nothing is read past the second byte.
  const std::vector<uint8_t> row = {0xFB, 0xE0};  // codes 3,2,3,3 | 0,0,2,3
  const qv::LdRowStats s = qv::ld_row_stats(row.data(), row.size(), 10);
  EXPECT_EQ(s.called, 8u);
  EXPECT_TRUE(s.has_missing);
  EXPECT_DOUBLE_EQ(s.mean, 10.0 / 8);
  const double var = (4 + 1 + 4 + 4 + 0 + 0 + 1 + 4 - 100.0 / 8) / 9;
  EXPECT_NEAR(s.sd, std::sqrt(var), 1e-15);
}

TEST(LdPlanes, BitsOfEveryPlaneAndClearPadding) {
  for_each_size(11, [](const Matrix& mx, const Prepared& pr) {
    const uint64_t n = mx.n, m = mx.rows.size();
    const auto* planes = &pr.planes;
    const auto* derived = &pr.derived;
    const uint64_t W = qv::ld_words_per_row(n);
    ASSERT_EQ(planes->words_per_row, n == 0 ? 0 : W);
    if (n == 0) {
      EXPECT_EQ(planes->hi.size(), 0u);
      EXPECT_TRUE(planes->tail_mask.empty());
      return;
    }
    for (uint64_t r = 0; r < m; ++r) {
      const auto row = qv::build_ld_row_planes(mx.packed.data() + r * mx.bpr, mx.bpr, n);
      for (uint64_t j = 0; j < 64 * W; ++j) {
        const uint64_t w = j / 64, bit = j % 64;
        const uint8_t c = j < n ? mx.rows[r][j] : 0;
        const bool in = j < n;
        auto get = [&](const uint64_t* p) { return (p[w] >> bit) & 1; };
        EXPECT_EQ(get(planes->hi_row(r)), in && c >= 2 ? 1u : 0u) << n << " " << j;
        EXPECT_EQ(get(planes->lo_row(r)), in && (c == 1 || c == 3) ? 1u : 0u);
        EXPECT_EQ(get(planes->missing_row(r)), in && c == 1 ? 1u : 0u);
        EXPECT_EQ(get(derived->two_row(r, W)), in && c == 3 ? 1u : 0u);
        EXPECT_EQ(get(derived->called_row(r, W)), in && c != 1 ? 1u : 0u);
        EXPECT_EQ(get(row.hi.data()), get(planes->hi_row(r)));
        EXPECT_EQ(get(row.lo.data()), get(planes->lo_row(r)));
        EXPECT_EQ(get(row.missing.data()), get(planes->missing_row(r)));
        EXPECT_EQ(get(row.two.data()), get(derived->two_row(r, W)));
        EXPECT_EQ(get(row.called.data()), get(derived->called_row(r, W)));
        EXPECT_EQ((planes->tail_mask[w] >> bit) & 1, in ? 1u : 0u);
      }
    }
  });
}

// Rows padded to whole blocks of 4 words hold the same bits, zero words past
// W, and derive the same two and called planes.
TEST(LdPlanes, PaddedRowsHoldTheSameBits) {
  for_each_size(11, [](const Matrix& mx, const Prepared& pr) {
    const uint64_t n = mx.n, m = mx.rows.size();
    if (n == 0) return;
    const uint64_t W = qv::ld_words_per_row(n), S = (W + 3) / 4 * 4;
    auto padded = qv::build_ld_bit_planes(mx.packed.data(), m, mx.bpr, n, nullptr, true);
    ASSERT_TRUE(padded);
    ASSERT_EQ(padded->row_stride, S);
    ASSERT_EQ(padded->hi.size(), m * S);
    for (uint64_t r = 0; r < m; ++r)
      for (uint64_t w = 0; w < S; ++w) {
        const bool in = w < W;
        EXPECT_EQ(padded->hi_row(r)[w], in ? pr.planes.hi_row(r)[w] : 0u) << n << " " << r << " " << w;
        EXPECT_EQ(padded->lo_row(r)[w], in ? pr.planes.lo_row(r)[w] : 0u);
        EXPECT_EQ(padded->missing_row(r)[w], in ? pr.planes.missing_row(r)[w] : 0u);
      }
    auto derived = qv::derive_two_called_planes(*padded);
    ASSERT_TRUE(derived);
    ASSERT_EQ(derived->two.size(), m * W);
    for (uint64_t k = 0; k < m * W; ++k) {
      EXPECT_EQ(derived->two[k], pr.derived.two[k]);
      EXPECT_EQ(derived->called[k], pr.derived.called[k]);
    }
  });
}

// The prunes' row planes: the matrix planes' bits, zero words up to the
// stride, and the packed row's own code counts read off them.
TEST(LdPlanes, PruneRowPlanesAndTheirCounts) {
  for_each_size(13, [](const Matrix& mx, const Prepared& pr) {
    const uint64_t n = mx.n, m = mx.rows.size();
    if (n == 0) return;
    const uint64_t W = qv::ld_words_per_row(n), S = W + 5;
    std::vector<uint64_t> hi(S, 7), lo(S, 7), miss(S, 7);
    qv::LdRowPlanes row;
    for (uint64_t r = 0; r < m; ++r) {
      const uint8_t* packed = mx.packed.data() + r * mx.bpr;
      const qv::RowCodeCounts want = qv::count_packed_row_codes(packed, n);
      const qv::RowCodeCounts a = qv::ld_fill_prune_row_planes(packed, mx.bpr, n, S, hi.data(), lo.data(), miss.data());
      const qv::RowCodeCounts b = qv::build_ld_prune_row_planes(packed, mx.bpr, n, S, row);
      for (const qv::RowCodeCounts& got : {a, b}) {
        EXPECT_EQ(got.missing, want.missing) << n << " " << r;
        EXPECT_EQ(got.het, want.het);
        EXPECT_EQ(got.hom_alt, want.hom_alt);
      }
      ASSERT_EQ(row.hi.size(), S);
      ASSERT_EQ(row.missing.size(), S);
      for (uint64_t w = 0; w < S; ++w) {
        const bool in = w < W;
        EXPECT_EQ(hi[w], in ? pr.planes.hi_row(r)[w] : 0u) << n << " " << r << " " << w;
        EXPECT_EQ(lo[w], in ? pr.planes.lo_row(r)[w] : 0u);
        EXPECT_EQ(miss[w], in ? pr.planes.missing_row(r)[w] : 0u);
        EXPECT_EQ(row.hi[w], hi[w]);
        EXPECT_EQ(row.lo[w], lo[w]);
        EXPECT_EQ(row.missing[w], miss[w]);
      }
    }
  });
}

TEST(LdPlanes, UnsizablePlanesAreAMemoryError) {
  const uint8_t byte = 0;
  // m * W overflows 64 bits; then m * W words overflow the address space.
  for (uint64_t m : {uint64_t{1} << 60, uint64_t{1} << 58}) {
    auto p = qv::build_ld_bit_planes(&byte, m, 16, 1024);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().kind, qv::ErrKind::Memory);
  }
}

// Every kernel's r2 against Pearson over the samples called in both rows.
TEST(LdPairKernels, R2MatchesPearson) {
  for_each_size(5, [](const Matrix& mx, const Prepared& pr) {
    const uint64_t n = mx.n, m = mx.rows.size();
    const auto* planes = &pr.planes;
    const auto* derived = &pr.derived;
    const auto& stats = pr.stats;
    const uint64_t W = planes->words_per_row;
    std::vector<float> block(m * m, -1.0f);
    for (uint64_t i = 0; i < m; ++i) qv::ld_r2_block_row(i, m, *planes, *derived, stats, n, block.data() + i * m);

    for (uint64_t i = 0; i < m; ++i) {
      EXPECT_EQ(block[i * m + i], 1.0f);
      for (uint64_t j = i + 1; j < m; ++j) {
        SCOPED_TRACE(testing::Message() << "rows " << i << "," << j);
        const auto want = pearson_r2(mx.rows[i], mx.rows[j]);
        const auto masked = qv::ld_r2_pairwise_masked(planes->hi_row(i), planes->lo_row(i), planes->missing_row(i),
                                                      planes->hi_row(j), planes->lo_row(j), planes->missing_row(j),
                                                      planes->tail_mask);
        const auto pairwise = qv::ld_r2_pairwise(planes->hi_row(i), derived->two_row(i, W), derived->called_row(i, W),
                                                 planes->hi_row(j), derived->two_row(j, W), derived->called_row(j, W), W);
        ASSERT_EQ(masked.has_value(), want.has_value());
        ASSERT_EQ(pairwise.has_value(), want.has_value());
        if (want) {
          EXPECT_NEAR(*masked, *want, 1e-12);
          EXPECT_EQ(*masked, *pairwise);
        }
        const bool complete = !stats[i].has_missing && !stats[j].has_missing;
        if (complete) {
          const double r2 = qv::ld_r2_from_dot(qv::ld_dot_complete(*planes, i, j), stats[i], stats[j], n);
          // A constant row gives r2 at or near 0 through the sd floor.
          EXPECT_NEAR(r2, want.value_or(0.0), 1e-9);
          EXPECT_EQ(block[i * m + j], static_cast<float>(std::min(std::max(r2, 0.0), 1.0)));
        } else {
          EXPECT_NEAR(block[i * m + j], want.value_or(0.0), 1e-6);
        }
      }
    }
  });
}

// The sparse form of the prunes gives ld_r2_pairwise's value to the bit, and
// its threshold test the answer of that value (also within a few ulps of the
// threshold, where the product alone cannot tell), from hi and two planes or
// from hi and lo planes, which also carry the missing calls (code 01): it
// reads two as hi AND lo, so that a missing call adds nothing.
TEST(LdPairKernels, SparseMissingFormEqualsPairwise) {
  for (const bool lo_planes : {false, true})
  for_each_size(11, [lo_planes](const Matrix& mx, const Prepared& pr) {
    const uint64_t m = mx.rows.size(), W = pr.planes.words_per_row;
    std::vector<std::vector<uint32_t>> missing(m);
    std::vector<qv::LdSparseMissingRow> rows(m);
    for (uint64_t r = 0; r < m; ++r) {
      if (W) qv::ld_missing_positions(pr.planes.missing_row(r), W, missing[r]);
      const qv::RowCodeCounts k = qv::count_packed_row_codes(mx.packed.data() + r * mx.bpr, mx.n);
      rows[r] = {pr.planes.hi_row(r), lo_planes ? pr.planes.lo_row(r) : pr.derived.two_row(r, W),
                 mx.packed.data() + r * mx.bpr, missing[r], qv::row_called(k, mx.n), k.het + 2 * k.hom_alt,
                 k.het + 4 * k.hom_alt};
      uint64_t want = 0;
      for (uint8_t c : mx.rows[r]) want += c == 1;
      ASSERT_EQ(missing[r].size(), want);
    }
    for (uint64_t i = 0; i < m; ++i)
      for (uint64_t j = 0; j < m; ++j) {
        SCOPED_TRACE(testing::Message() << "rows " << i << "," << j);
        const auto pairwise =
            qv::ld_r2_pairwise(pr.planes.hi_row(i), pr.derived.two_row(i, W), pr.derived.called_row(i, W),
                               pr.planes.hi_row(j), pr.derived.two_row(j, W), pr.derived.called_row(j, W), W);
        const auto sparse = qv::ld_r2_sparse_missing(rows[i], rows[j], W);
        ASSERT_EQ(sparse.has_value(), pairwise.has_value());
        if (sparse) EXPECT_EQ(*sparse, *pairwise);
        const double r2 = pairwise.value_or(0.5);
        for (double t : {0.2, r2, std::nextafter(r2, 0.0), std::nextafter(r2, 2.0), r2 * (1 - 1e-12),
                         r2 * (1 + 1e-9), r2 * 1e-3})
          EXPECT_EQ(qv::ld_sparse_missing_above(rows[i], rows[j], W, t), pairwise && *pairwise > t) << t;
      }
  });
}

// Rows in every degree of LD with few missing calls, where the bound on r2
// decides most pairs before the corrections: the threshold test still gives
// the exact value's answer, also at thresholds a few ulps from it.
TEST(LdPairKernels, SparseThresholdTestAcrossLinkage) {
  std::mt19937_64 rng(23);
  const size_t n = 427, m = 48;
  Matrix mx{n, {}, {}, qv::bed_bytes_per_snp(n)};
  const Codes base = random_codes(rng, n, 0.0);
  for (size_t r = 0; r < m; ++r) {
    Codes c = base;
    for (auto& x : c) {
      if (rng() % m < r) x = static_cast<uint8_t>(rng() % 4 == 1 ? 0 : rng() % 4);  // drift away from base
      if (rng() % 100 == 0) x = 1;
    }
    mx.rows.push_back(c);
    auto p = pack(c, rng);
    mx.packed.insert(mx.packed.end(), p.begin(), p.end());
  }
  const Prepared pr = prepare(mx);
  const uint64_t W = pr.planes.words_per_row;
  std::vector<std::vector<uint32_t>> missing(m);
  std::vector<qv::LdSparseMissingRow> rows(m);
  for (uint64_t r = 0; r < m; ++r) {
    qv::ld_missing_positions(pr.planes.missing_row(r), W, missing[r]);
    const qv::RowCodeCounts k = qv::count_packed_row_codes(mx.packed.data() + r * mx.bpr, n);
    rows[r] = {pr.planes.hi_row(r), pr.derived.two_row(r, W), mx.packed.data() + r * mx.bpr, missing[r],
               qv::row_called(k, n), k.het + 2 * k.hom_alt, k.het + 4 * k.hom_alt};
  }
  int decided_both_ways = 0;
  for (uint64_t i = 0; i < m; ++i)
    for (uint64_t j = i + 1; j < m; ++j) {
      const auto r2 = qv::ld_r2_pairwise(pr.planes.hi_row(i), pr.derived.two_row(i, W), pr.derived.called_row(i, W),
                                         pr.planes.hi_row(j), pr.derived.two_row(j, W), pr.derived.called_row(j, W), W);
      ASSERT_TRUE(r2.has_value());
      for (double t : {0.05, 0.2, 0.5, 0.8, *r2, std::nextafter(*r2, 0.0), std::nextafter(*r2, 2.0)}) {
        const bool above = qv::ld_sparse_missing_above(rows[i], rows[j], W, t);
        EXPECT_EQ(above, *r2 > t) << i << "," << j << " t=" << t;
        decided_both_ways += above ? 1 : 0;
      }
    }
  EXPECT_GT(decided_both_ways, 1000);  // the rows span linked and unlinked pairs
}

// The prunes' scan of one row against the rows after it: the first linked
// row of a list, skipping null entries, is the one the pair test finds one
// pair at a time, and r2 over the samples called in both (Pearson, in
// double) lies above the threshold there and not at the rows before it.
// The rows drift away from a base row, so that pairs span every degree of
// LD; some are complete, some constant, some with too many missing calls
// for the sparse form.
TEST(LdLinkTest, FirstLinkedRowIsTheFirstLinkedPair) {
  std::mt19937_64 rng(31);
  for (const size_t n : {65, 300, 427, 700, 1000, 2000}) {
    SCOPED_TRACE(testing::Message() << "n=" << n);
    const size_t m = 40;
    Matrix mx{n, {}, {}, qv::bed_bytes_per_snp(n)};
    const Codes base = random_codes(rng, n, 0.0);
    for (size_t r = 0; r < m; ++r) {
      Codes c = base;
      const uint64_t miss_per_mille = r % 7 == 0 ? 0 : r % 11 == 0 ? 300 : 10;
      for (auto& x : c) {
        if (rng() % m < r) x = static_cast<uint8_t>(rng() % 4 == 1 ? 0 : rng() % 4);
        if (rng() % 1000 < miss_per_mille) x = 1;
      }
      if (r == 13) c.assign(n, 2);       // constant, complete
      if (r == 17) for (auto& x : c) x = x == 1 ? 1 : 3;  // constant over its calls
      mx.rows.push_back(c);
      auto p = pack(c, rng);
      mx.packed.insert(mx.packed.end(), p.begin(), p.end());
    }
    auto planes = qv::build_ld_bit_planes(mx.packed.data(), m, mx.bpr, n, nullptr, true);
    ASSERT_TRUE(planes);
    const uint64_t W = planes->words_per_row;
    std::vector<qv::LdRowStats> stats(m);
    std::vector<std::vector<uint32_t>> missing(m);
    std::vector<qv::LdPruneRow> rows(m);
    for (uint64_t r = 0; r < m; ++r) {
      const qv::RowCodeCounts k = qv::count_packed_row_codes(mx.packed.data() + r * mx.bpr, n);
      stats[r] = qv::ld_row_stats_of_counts(k, n, n);
      if (k.missing <= qv::ld_sparse_missing_limit(W)) qv::ld_missing_positions(planes->missing_row(r), W, missing[r]);
      rows[r].stats = &stats[r];
      rows[r].missing = planes->missing_row(r);
      rows[r].n_missing = k.missing;
      rows[r].sparse = {planes->hi_row(r), planes->lo_row(r), mx.packed.data() + r * mx.bpr, missing[r],
                        stats[r].called, k.het + 2 * k.hom_alt, k.het + 4 * k.hom_alt};
      qv::ld_prune_row_finish(rows[r]);
    }
    int found = 0;
    for (const double t : {0.05, 0.2, 0.5, 0.8}) {
      const qv::LdLinkTest linked(n, t, planes->tail_mask, planes->row_stride);
      for (uint64_t i = 0; i + 1 < m; ++i)
        for (const int skip : {0, 3}) {
          std::vector<const qv::LdPruneRow*> ys;
          for (uint64_t j = i + 1; j < m; ++j) ys.push_back(skip && j % skip == 0 ? nullptr : &rows[j]);
          size_t want = ys.size();
          for (size_t k = 0; k < ys.size() && want == ys.size(); ++k)
            if (ys[k] && linked(rows[i], *ys[k])) want = k;
          const size_t got = linked.first_linked(rows[i], ys.data(), ys.size());
          ASSERT_EQ(got, want) << "row " << i << " t=" << t << " skip " << skip;
          for (size_t k = 0; k <= std::min(got, ys.size() - 1); ++k) {
            if (!ys[k]) continue;
            const auto r2 = pearson_r2(mx.rows[i], mx.rows[i + 1 + k]);
            const double v = r2.value_or(0.0);
            if (std::abs(v - t) < 1e-9) continue;  // too close to tell apart from the rounding
            EXPECT_EQ(v > t, k == got) << "rows " << i << "," << i + 1 + k << " t=" << t;
          }
          found += got < ys.size();
        }
    }
    EXPECT_GT(found, 10);  // the lists hold linked rows
  }
}

TEST(LdPairKernels, IdenticalRowsAndFlips) {
  std::mt19937_64 rng(3);
  const size_t n = 300;
  const Matrix mx = make_matrix(rng, n);
  const Prepared pr = prepare(mx);
  const auto* planes = &pr.planes;
  const auto& st = pr.stats;
  // Row 8 copies row 0; row 9 flips row 1 (r2 and maf unchanged).
  EXPECT_NEAR(qv::ld_r2_from_dot(qv::ld_dot_complete(*planes, 0, 8), st[0], st[8], n), 1.0, 1e-12);
  EXPECT_NEAR(qv::ld_r2_from_dot(qv::ld_dot_complete(*planes, 1, 9), st[1], st[9], n), 1.0, 1e-12);
  EXPECT_DOUBLE_EQ(st[1].maf, st[9].maf);
  // Two complete constant rows: exactly 0.
  const qv::LdRowStats c = st[7];
  EXPECT_EQ(qv::ld_r2_from_dot(qv::ld_dot_complete(*planes, 7, 7), c, c, n), 0.0);
}

TEST(LdDotKernels, AvxBlocksMatchScalarCount) {
  if (!qv::cpu_has_avx2()) GTEST_SKIP();
  std::mt19937_64 rng(9);
  for (uint64_t count : {0, 3, 4, 5, 27, 28, 29, 100, 513}) {
    std::vector<uint64_t> a(count), b(count), c(count), d(count);
    for (uint64_t w = 0; w < count; ++w) {
      a[w] = rng();
      b[w] = w % 3 ? rng() : ~uint64_t{0};
      c[w] = w % 5 ? rng() : ~uint64_t{0};
      d[w] = rng();
    }
    const qv::LdBlockSum s = qv::ld_dot_avx2_blocks(a.data(), b.data(), c.data(), d.data(), count);
    EXPECT_EQ(s.done, count < 4 ? 0 : count / 4 * 4);
    EXPECT_EQ(s.sum, qv::ld_dot_words_scalar(a.data(), b.data(), c.data(), d.data(), s.done)) << count;
  }
}

TEST(LdDotKernels, CountersOfEveryCall) {
  auto& c = qv::prune_kernel_counters();
  const uint64_t t0 = c.total, a0 = c.avx2, s0 = c.scalar;
  // W = 0 is a scalar call even on an AVX2 machine.
  qv::LdBitPlanes empty;
  EXPECT_EQ(qv::ld_dot_complete(empty, 0, 0), 0.0);
  EXPECT_EQ(qv::ld_dot_complete_rows(nullptr, nullptr, nullptr, nullptr, {}), 0.0);
  EXPECT_EQ(c.total - t0, 2u);
  EXPECT_EQ(c.scalar - s0, 2u);
  const uint64_t words[2] = {~uint64_t{0}, ~uint64_t{0}};
  const uint64_t tail[2] = {~uint64_t{0}, 1};
  // hi = lo = all ones: d = 2 everywhere, 65 samples -> dot = 4 * 65.
  EXPECT_EQ(qv::ld_dot_complete_rows(words, words, words, words, tail), 4.0 * 65);
  EXPECT_EQ(c.total - t0, 3u);
  EXPECT_EQ((c.avx2 - a0) + (c.scalar - s0), 3u);
  EXPECT_EQ(c.avx2 - a0, qv::ld_dot_uses_avx2() ? 1u : 0u);
  // The pairwise kernels are not counted.
  (void)qv::ld_r2_pairwise(words, words, words, words, words, words, 2);
  EXPECT_EQ(c.total - t0, 3u);
}

TEST(LdCenteredRow, DosageMinusCalledMean) {
  std::mt19937_64 rng(4);
  for (size_t n : {1, 5, 130}) {
    Codes c = random_codes(rng, n, 0.2);
    const auto p = pack(c, rng);
    double s = 0, k = 0;
    for (uint8_t x : c)
      if (x != 1) s += x == 0 ? 0 : x == 2 ? 1 : 2, ++k;
    const float mu = static_cast<float>(k ? s / k : 0.0);
    std::vector<float> out(n, -7.0f);
    qv::ld_centered_row_f32(0, p.data(), p.size(), n, out.data());
    for (size_t j = 0; j < n; ++j) {
      const float want = c[j] == 1 ? 0.0f : (c[j] == 0 ? 0.0f : c[j] == 2 ? 1.0f : 2.0f) - mu;
      EXPECT_EQ(out[j], want) << n << " " << j;
    }
  }
}

TEST(LdPrune, ArgumentChecksInOrder) {
  const std::vector<uint8_t> packed(4, 0);
  const qv::LdPruneWindow ok{std::nullopt, 3, 1, 0.2};
  const qv::LdPruneWindow nan_w{std::nullopt, 3, 1, std::nan("")};
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  struct Case {
    size_t packed_len;
    uint64_t m, bpr, n;
    size_t chrom_len, pos_len;
    qv::LdPruneWindow w;
    const char* msg;
  };
  const Case cases[] = {
      {4, 2, 2, 0, 0, 0, nan_w, "n_samples must be > 0"},
      {4, 2, 3, 5, 2, 2, ok, "packed second dimension mismatch: got 3, expected 2 for n_samples=5"},
      {3, 2, 2, 5, 1, 1, ok, "packed payload length mismatch: got 3, expected 4"},
      {4, max, uint64_t{1} << 62, max, 0, 0, ok, "packed payload length mismatch: got 4, expected 18446744073709551615"},
      {4, 2, 2, 5, 3, 0, nan_w, "chrom_codes length mismatch: got 3, expected 2"},
      {4, 2, 2, 5, 2, 1, nan_w, "positions length mismatch: got 1, expected 2"},
      {4, 2, 2, 5, 2, 2, nan_w, "r2_threshold must be finite and in (0, 1]"},
      {4, 2, 2, 5, 2, 2, {std::nullopt, 0, 0, 0.2}, "step_variants must be > 0"},
      {4, 2, 2, 5, 2, 2, {std::nullopt, std::nullopt, 1, 0.2}, "provide one of window_bp or window_variants"},
      {4, 2, 2, 5, 2, 2, {0, 0, 1, 0.2}, "window_bp must be > 0"},
      {4, 2, 2, 5, 2, 2, {7, 0, 1, 0.2}, "window_variants must be > 0"},
  };
  for (const Case& c : cases) {
    const std::vector<int32_t> chrom(c.chrom_len, 0);
    const std::vector<int64_t> pos(c.pos_len, 0);
    auto r = qv::ld_prune_in_memory(std::span(packed).first(c.packed_len), c.m, c.bpr, c.n, chrom, pos, c.w, 0);
    ASSERT_FALSE(r.ok()) << c.msg;
    EXPECT_EQ(r.error().msg, c.msg);
  }
  // No row: an empty mask before any other check.
  auto empty = qv::ld_prune_in_memory({}, 0, 99, 5, {}, {}, nan_w, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}
