/*
 * Checks the tree-building helpers: environment readers for settings and thread counts, Newick
 * label and length formatting, bit-plane encoding with p and JC69 distances, and the packed
 * lower-triangular distance store with its pair searches. Each settings case sets one variable
 * through a scoped guard. Alignments are views into a caller-owned byte buffer that view_of fills.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ml/distance.h"
#include "ml/lower_tri.h"
#include "ml/newick.h"
#include "ml/tree_settings.h"

namespace {

constexpr const char* kVar = "QORVEL_TREE_SETTINGS_TEST";

// Sets the variable, or unsets it for nullptr; the destructor unsets it so no value leaks into the
// next case.
struct EnvGuard {
  explicit EnvGuard(const char* value) {
    if (value) ::setenv(kVar, value, 1);
    else ::unsetenv(kVar);
  }
  ~EnvGuard() { ::unsetenv(kVar); }
};

// A plus sign, leading zeros, surrounding whitespace and the uint64 maximum are accepted. One past
// the maximum, a minus sign, fractions, inner spaces, hex, underscores and empty text give
// nullopt, and env_usize_or then returns 99.
TEST(TreeSettings, UnsignedReaders) {
  struct Case {
    const char* value;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"+8", 8}, {"00012", 12}, {" \t7\n", 7}, {"0", 0}, {"18446744073709551615", 18446744073709551615ull},
      {"-8", std::nullopt}, {"8.0", std::nullopt}, {"1 2", std::nullopt}, {"0x10", std::nullopt},
      {"18446744073709551616", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"1_000", std::nullopt},
      {"\xff\xfe", std::nullopt}, {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    EnvGuard g(c.value);
    EXPECT_EQ(qv::env_usize_opt(kVar), c.want) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(qv::env_usize_or(kVar, 99), c.want.value_or(99)) << (c.value ? c.value : "(unset)");
  }
}

// Overflow is not rejected, so 1e400 reads as infinity. Comma decimals, a bare dot, missing
// exponent digits, hex floats, NaN payloads and a partial "infinit" fall back to 7.0.
TEST(TreeSettings, FloatReader) {
  struct Case {
    const char* value;
    double want;  // NaN: expect NaN
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"1e-6", 0.000001}, {"  .5  ", 0.5}, {"-INF", -inf}, {"+Infinity", inf}, {"NaN", NAN}, {"5.", 5.0},
      {"-2.5E+2", -250.0}, {"1e400", inf}, {"1,5", 7.0}, {"", 7.0}, {".", 7.0}, {"e5", 7.0}, {"1e", 7.0},
      {"0x1p3", 7.0}, {"nan(1)", 7.0}, {"infinit", 7.0}, {"\xff", 7.0}, {nullptr, 7.0},
  };
  for (const Case& c : cases) {
    EnvGuard g(c.value);
    const double got = qv::env_f64_or(kVar, 7.0);
    if (std::isnan(c.want)) EXPECT_TRUE(std::isnan(got)) << c.value;
    else EXPECT_EQ(got, c.want) << (c.value ? c.value : "(unset)");
  }
}

// Only the yes spellings stay true. Any other readable text, even "2" or empty, reads false, while
// an unset variable or the raw byte value keeps the default.
TEST(TreeSettings, SwitchReader) {
  struct Case {
    const char* value;
    bool want_default_on;
  };
  const Case cases[] = {{"0", false}, {"off", false}, {"", false}, {" YES ", true}, {"1", true}, {"y", true},
                        {"On", true}, {"TRUE", true}, {"2", false}, {"enable", false}, {"no", false},
                        {"\xff", true}, {nullptr, true}};
  for (const Case& c : cases) {
    EnvGuard g(c.value);
    EXPECT_EQ(qv::env_bool_or(kVar, true), c.want_default_on) << (c.value ? c.value : "(unset)");
  }
}

TEST(TreeSettings, ThreadRule) {
  EXPECT_EQ(qv::tree_thread_count(3), 3u);
  EXPECT_GE(qv::tree_thread_count(0), 1u);
  // A count of 1 gives a successful result holding no pool; a count of 2 gives a pool with
  // concurrency 2.
  auto none = qv::make_tree_pool(1);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->get(), nullptr);
  auto two = qv::make_tree_pool(2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ((*two)->max_concurrency(), 2);
}

// Labels with anything but letters, digits, dash, dot and underscore are single-quoted, and an
// inner quote becomes an underscore. Lengths print fixed with ten decimals and no exponent, so
// 1e-11 becomes zero.
TEST(TreeNewick, LabelsAndNumbers) {
  EXPECT_EQ(qv::newick_label("Ab-9._z"), "Ab-9._z");
  EXPECT_EQ(qv::newick_label(""), "");
  EXPECT_EQ(qv::newick_label("S 1"), "'S 1'");
  EXPECT_EQ(qv::newick_label("a'b"), "'a_b'");
  EXPECT_EQ(qv::newick_label("caf\xc3\xa9"), "'caf\xc3\xa9'");
  EXPECT_EQ(qv::format_len10(20.5), "20.5000000000");
  EXPECT_EQ(qv::format_len10(0.0), "0.0000000000");
  EXPECT_EQ(qv::format_len10(1.0 / 3.0), "0.3333333333");
  EXPECT_EQ(qv::format_len10(1e-11), "0.0000000000");
  EXPECT_EQ(qv::format_len10(1e20), "100000000000000000000.0000000000");
  EXPECT_EQ(qv::format_fixed3(0.87654), "0.877");
  EXPECT_EQ(qv::format_fixed3(0.0005), "0.001");  // 0.0005 is above the halfway point in binary
  std::vector<std::string> ids{"a", "b"};
  auto nodes = qv::nj_leaves(ids);
  nodes.push_back(qv::NjNode::make_join(0, 1, 0.1, 1.0 / 3.0));
  EXPECT_EQ(qv::write_newick(nodes, 2), "(a:0.1000000000,b:0.3333333333)");
}

// Rows are copied back to back, so taxon t, site s sits at t * n_sites + s. The view points into
// buf, so reusing buf clears what an earlier view read.
qv::AlnView view_of(const std::vector<std::string>& rows, std::vector<uint8_t>& buf) {
  buf.clear();
  for (const auto& r : rows) buf.insert(buf.end(), r.begin(), r.end());
  qv::AlnView v;
  v.data = buf.data();
  v.n_taxa = rows.size();
  v.n_sites = rows.empty() ? 0 : rows[0].size();
  v.taxon_stride = static_cast<ptrdiff_t>(v.n_sites);
  v.site_stride = 1;
  return v;
}

TEST(TreeDistance, PlanesAndPairs) {
  std::vector<uint8_t> buf;
  // 65 sites need two 64-bit words, which puts site 64 at bit 0 of word 1.
  std::string a(65, 'N'), b(65, 'N');
  a[64] = 'C';
  b[64] = 'c';
  a[0] = 'M';
  b[0] = 'A';
  a[1] = 'a';
  b[1] = 'A';
  a[2] = 'G';
  b[2] = 'T';
  auto v = view_of({a, b}, buf);
  auto planes = qv::build_bit_planes(v, 0, 2, nullptr);
  ASSERT_TRUE(planes.ok());
  EXPECT_EQ(planes->n_words, 2u);
  EXPECT_EQ(planes->taxon(0)[4 + 1], 1u);  // word 1, plane C: bit 0 is site 64
  // N sites are skipped, M facing A is not compared, and case is ignored. Sites 1 and 64 match and
  // site 2 differs, so p = 1/3.
  const auto pd = qv::pair_p_distance(*planes, 0, 1, 0);
  EXPECT_TRUE(pd.valid);
  EXPECT_EQ(pd.overlap, 3u);  // sites 1, 2, 64: M facing A does not count
  EXPECT_DOUBLE_EQ(pd.p, 1.0 / 3.0);
  // A minimum overlap of 4 exceeds the 3 compared sites; the invalid pair's JC69 distance is the
  // fill value 1.0.
  EXPECT_FALSE(qv::pair_p_distance(*planes, 0, 1, 4).valid);
  EXPECT_EQ(qv::jc69_distance(qv::pair_p_distance(*planes, 0, 1, 4)), 1.0);
  const struct {
    double p, d;
  } jc[] = {{0.5, 0.8239592165010822}, {0.1, 0.10732563273050497}, {0.75, 20.507541691512316},
            {1.0, 20.507541691512316}, {0.0, 0.0}};
  // For p = 0.5, d = -0.75 * ln(1 - 4/3 * 0.5) = 0.8239.... Any p of 0.75 or more saturates at one
  // cap, and p = 0 must give +0.0.
  for (const auto& c : jc) {
    const double got = qv::jc69_distance({true, c.p, 10});
    EXPECT_NEAR(got, c.d, 1e-12 * std::max(1.0, c.d)) << c.p;
    EXPECT_FALSE(std::signbit(got));
  }
  // Distance-and-variance rows of an incomparable pair.
  auto n = view_of({"NNNN", "ACGT"}, buf);
  auto np = qv::build_bit_planes(n, 0, 2, nullptr);
  auto [d, var] = qv::jc69_distance_variance_row(*np, 2, 1, qv::VarianceMode::Jc, 0);
  // No site is compared, so both distance and variance take the fill value 1.0.
  EXPECT_EQ(d[1], 1.0);
  EXPECT_EQ(var[1], 1.0);
}

TEST(TreeLowerTri, LayoutErrorsAndSearches) {
  // Either order maps to i * (i - 1) / 2 + j, with i the larger index: 5 * 4 / 2 + 2 = 12.
  EXPECT_EQ(qv::LowerTriStore::index(5, 2), 12u);
  EXPECT_EQ(qv::LowerTriStore::index(2, 5), 12u);
  std::vector<uint8_t> buf;
  auto v = view_of({"ACGTACGTAC", "ACGTACGTAA"}, buf);
  auto s = qv::build_lower_tri_store(v, 2, 1, 3, nullptr);
  ASSERT_TRUE(s.ok());
  // A capacity of 3 holds three pairs. Pair (1, 0) has one mismatch in ten sites, and the pairs
  // with the empty slot 2 stay 0.
  ASSERT_EQ(s->entries.size(), 3u);
  EXPECT_EQ(s->entries[0], qv::jc69_distance({true, 0.1, 10}));
  EXPECT_EQ(s->entries[1], 0.0);
  EXPECT_EQ(s->entries[2], 0.0);
  auto one = qv::build_lower_tri_store(view_of({"A"}, buf), 1, 1, 1, nullptr);
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE(one->entries.empty());
  std::vector<uint8_t> b5;
  auto five = view_of({"A", "C", "G", "T", "A"}, b5);
  auto bad = qv::build_lower_tri_store(five, 5, 1, 4, nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().msg, "invalid lower-tri capacity: cap_nodes=4 < n_taxa=5");
  // 2^31 slots need about 2^61 entries, a byte count that still fits in 64 bits, so the allocation
  // fails. 2^33 slots overflow the size computation itself.
  auto huge = qv::build_lower_tri_store(five, 5, 1, size_t{1} << 31, nullptr);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().kind, qv::ErrKind::Memory);
  auto over = qv::build_lower_tri_store(five, 5, 1, size_t{1} << 33, nullptr);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().msg, "distance matrix size overflow");

  // Three slots with equal Q everywhere: (4, 1), (4, 3), (1, 3) tie, the
  // smaller (first, second) wins.
  qv::LowerTriStore st;
  st.cap_nodes = 5;
  st.entries.assign(10, 1.0);
  std::vector<double> r(5, 2.0);
  const std::vector<size_t> list{4, 1, 3};
  const auto p = qv::lt_best_pair(list, st, r, 3.0);
  EXPECT_EQ(p.first, 1u);
  EXPECT_EQ(p.second, 3u);
  // Each active slot sums 1.0 to each of the two other active slots; inactive slots stay 0.
  const auto rs = qv::lt_row_sums(list, st, 6);
  EXPECT_EQ(rs, (std::vector<double>{0, 2, 0, 2, 2, 0}));
  const auto bp = qv::lt_best_partner(4, list, st, r, 3.0);
  ASSERT_TRUE(bp.j.has_value());
  EXPECT_EQ(*bp.j, 1u);
  // Alone in the list, slot 4 has no partner, so Q stays infinite.
  const auto alone = qv::lt_best_partner_pair(4, {4}, st, r, 1.0);
  EXPECT_EQ(alone.first, 4u);
  EXPECT_TRUE(std::isinf(alone.q));
}

}  // namespace
