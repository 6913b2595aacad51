#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "io/merge_order.h"

namespace {

using qv::ChromOrderGraph;
using qv::OrderPair;

// Reachability by brute force over the pairs added so far.
struct Closure {
  explicit Closure(size_t n) : reach(n, std::vector<bool>(n, false)) {
    for (size_t i = 0; i < n; ++i) reach[i][i] = true;
  }
  void add(uint32_t a, uint32_t b) {
    for (size_t i = 0; i < reach.size(); ++i)
      if (reach[i][a])
        for (size_t j = 0; j < reach.size(); ++j)
          if (reach[b][j]) reach[i][j] = true;
  }
  std::vector<std::vector<bool>> reach;
};

// Random pairs over a few chromosomes: each is added or refused exactly when
// brute force says a chain leads the other way, a refusal returns a real
// chain, chained_before answers as brute force does, and the final ranks are
// the topological order that takes the smallest key whenever it may.
TEST(ChromOrderGraph, RandomPairsAgainstBruteForce) {
  std::mt19937 gen(7);
  for (int round = 0; round < 40; ++round) {
    const uint32_t n = 3 + gen() % 10;
    ChromOrderGraph g;
    std::vector<std::string> labels;
    for (uint32_t i = 0; i < n; ++i) {
      // Numbers, text labels and a chr-prefixed alias mixed, interned in a
      // shuffled order so that ids and keys differ.
      labels.push_back(i % 3 == 0 ? "chr" + std::to_string(i) : i % 3 == 1 ? std::to_string(i)
                                                                            : "U" + std::to_string(i));
    }
    std::shuffle(labels.begin(), labels.end(), gen);
    for (const std::string& l : labels) g.intern(l);
    ASSERT_EQ(g.size(), n);
    Closure c(n);
    std::vector<std::pair<uint32_t, uint32_t>> kept;
    for (int k = 0; k < 30; ++k) {
      const uint32_t a = gen() % n, b = gen() % n;
      if (a == b || g.has_pair(a, b)) continue;
      const std::vector<uint32_t> chain = g.add(OrderPair{a, b, 0, qv::OrderSource::Records, "f:1", "a", "b"});
      if (c.reach[b][a]) {
        ASSERT_FALSE(chain.empty());
        for (const auto& path : {chain, g.record_chain(b, a, 0)}) {
          uint32_t at = b;
          for (uint32_t q : path) {
            ASSERT_EQ(g.pair(q).from, at);
            at = g.pair(q).to;
          }
          EXPECT_EQ(at, a);
        }
        EXPECT_TRUE(g.record_chain(b, a, 1).empty());  // no pair of input 1
      } else {
        ASSERT_TRUE(chain.empty());
        c.add(a, b);
        kept.emplace_back(a, b);
      }
      for (uint32_t u = 0; u < n; ++u)
        for (uint32_t v = 0; v < n; ++v) {
          if (u == v) continue;
          const auto known = g.chained_before(u, v);
          if (c.reach[u][v]) EXPECT_EQ(known, std::optional<bool>(true));
          else if (c.reach[v][u]) EXPECT_EQ(known, std::optional<bool>(false));
          else EXPECT_EQ(known, std::nullopt);
        }
    }
    const std::vector<uint32_t> rank = g.ranks();
    std::vector<uint32_t> at_rank(n);
    for (uint32_t u = 0; u < n; ++u) at_rank[rank[u]] = u;
    for (auto [a, b] : kept) EXPECT_LT(rank[a], rank[b]);
    // Each chromosome is the smallest key among those whose predecessors
    // all came before it.
    for (uint32_t r = 0; r < n; ++r)
      for (uint32_t u = 0; u < n; ++u) {
        if (rank[u] <= r) continue;
        bool ready = true;
        for (auto [a, b] : kept)
          if (b == u && rank[a] >= r) ready = false;
        if (ready) EXPECT_LT(g.key(at_rank[r]), g.key(u)) << "rank " << r;
      }
  }
}

// Pairs dropped again from the end (a ##contig list that did not fit):
// chained_before answers as brute force over the pairs left, and pairs added
// afterwards are checked against those alone.
TEST(ChromOrderGraph, TruncateKeepsTheOrderOfThePairsLeft) {
  std::mt19937 gen(11);
  for (int round = 0; round < 40; ++round) {
    const uint32_t n = 3 + gen() % 8;
    ChromOrderGraph g;
    for (uint32_t i = 0; i < n; ++i) g.intern(std::to_string(i));
    std::vector<std::pair<uint32_t, uint32_t>> kept;
    auto add_random = [&](int count) {
      for (int k = 0; k < count; ++k) {
        const uint32_t a = gen() % n, b = gen() % n;
        if (a == b || g.has_pair(a, b)) continue;
        if (g.add(OrderPair{a, b, 0, qv::OrderSource::Contig, "f:1", "a", "b"}).empty()) kept.emplace_back(a, b);
      }
    };
    add_random(12);
    const size_t mark = g.n_pairs();
    const size_t kept_mark = kept.size();
    add_random(12);
    g.truncate(mark);
    kept.resize(kept_mark);
    add_random(12);
    ASSERT_EQ(g.n_pairs(), kept.size());
    Closure c(n);
    for (auto [a, b] : kept) c.add(a, b);
    for (uint32_t u = 0; u < n; ++u)
      for (uint32_t v = 0; v < n; ++v) {
        if (u == v) continue;
        if (c.reach[u][v]) EXPECT_EQ(g.chained_before(u, v), std::optional<bool>(true));
        else if (c.reach[v][u]) EXPECT_EQ(g.chained_before(u, v), std::optional<bool>(false));
        else EXPECT_EQ(g.chained_before(u, v), std::nullopt);
      }
    // ##contig pairs make no chain of records.
    for (auto [a, b] : kept) EXPECT_TRUE(g.record_chain(a, b).empty());
  }
}

TEST(ChromOrderGraph, ChrAliasesShareOnePlace) {
  ChromOrderGraph g;
  EXPECT_EQ(g.intern("chr1"), g.intern("1"));
  EXPECT_EQ(g.intern("Chr1"), g.intern(" 1 "));
  EXPECT_NE(g.intern("chrX"), g.intern("X"));
  EXPECT_EQ(g.find("chrchr1"), std::optional<uint32_t>(g.intern("1")));
  EXPECT_EQ(g.find("MT"), std::nullopt);
}

}  // namespace
