/*
 * Checks the association writer's text forms of numbers and its file writer. The fixed four- and
 * six-decimal forms and the four-digit exponent form are compared with a hand table and, on
 * hundreds of thousands of drawn values, with snprintf output reshaped to the writer's exponent
 * style. append_assoc_line is checked on whole lines. AssocTsvWriter is checked for its header,
 * ordered buffered output, truncation of old content, and the error text it returns when the file
 * cannot be created, written or flushed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

#include "io/assoc_tsv.h"
#include "tmpfiles.h"

namespace {

// One number form as text.
template <void (*Append)(std::string&, double)>
std::string form(double v) {
  std::string s;
  Append(s, v);
  return s;
}
std::string fixed4(double v) { return form<qv::append_fixed4>(v); }
std::string fixed6(double v) { return form<qv::append_fixed6>(v); }
std::string exp4(double v) { return form<qv::append_exp4>(v); }

// Independent reference through the C library's exact conversions.
std::string ref_fixed(double v, int decimals) {
  char b[512];
  // %.*f gives the exactly rounded fixed text; 512 bytes hold the 309 integer digits of values
  // near 1e308 plus sign, point and six decimals.
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}
std::string ref_fixed4(double v) { return ref_fixed(v, 4); }
std::string ref_fixed6(double v) { return ref_fixed(v, 6); }
// Reshapes C's exponent into the writer's: 314.159 prints as "3.1416e+02", splits into "3.1416e"
// and "+02", loses the plus sign and the leading zero, and yields "3.1416e2"; 4e-5 goes from
// "4.0000e-05" to "4.0000e-5".
std::string ref_exp4(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.4e", v);
  std::string s(b);
  const auto e = s.find('e');
  std::string mant = s.substr(0, e + 1);
  std::string ex = s.substr(e + 1);
  std::string sign;
  if (ex[0] == '-') sign = "-";
  ex = ex.substr(1);
  while (ex.size() > 1 && ex[0] == '0') ex.erase(0, 1);
  return mant + sign + ex;
}

TEST(AssocNumberForms, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A null fixed text skips the fixed check for that row; 1e300 is checked after the loop against
  // snprintf instead, since its fixed text runs to 301 integer digits.
  struct Case { double v; const char* fixed; const char* exp; };
  const Case cases[] = {
      {0.25, "0.2500", "2.5000e-1"},
      {12.3456789, "12.3457", "1.2346e1"},
      {-0.0, "-0.0000", "-0.0000e0"},
      {0.0, "0.0000", "0.0000e0"},
      {-0.00004, "-0.0000", "-4.0000e-5"},
      {0.000012345678, "0.0000", "1.2346e-5"},
      {0.5, "0.5000", "5.0000e-1"},
      {1.0, "1.0000", "1.0000e0"},
      {314.159, "314.1590", "3.1416e2"},
      {1e6, "1000000.0000", "1.0000e6"},
      {0.03125, "0.0312", "3.1250e-2"},  // a tie at the fourth decimal: to even
      {0.09375, "0.0938", "9.3750e-2"},
      {2.2250738585072014e-308, "0.0000", "2.2251e-308"},
      {9.99995, "10.0000", "1.0000e1"},  // carries into a new digit
      {99999.5, "99999.5000", "1.0000e5"},
      {1e300, nullptr, "1.0000e300"},
      {nan, "NaN", "NaN"},
      {-nan, "NaN", "NaN"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    if (c.fixed) EXPECT_EQ(fixed4(c.v), c.fixed) << c.v;
    EXPECT_EQ(exp4(c.v), c.exp) << c.v;
  }
  EXPECT_EQ(fixed4(1e300), ref_fixed4(1e300));
  EXPECT_EQ(fixed4(1e300).find('e'), std::string::npos);
}

TEST(AssocNumberForms, MatchExactConversionOnManyValues) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Divided by 8 these exponents scale case 0 by 2^-41 to 2^41; divided by 10 they scale case 1 by
  // 10^-33 to 10^33.
  std::uniform_int_distribution<int> expo(-330, 330);
  size_t checked = 0;
  for (int k = 0; k < 400000; ++k) {
    double v;
    switch (k % 4) {
      case 0: v = std::ldexp(unit(rng) + 0.5, expo(rng) / 8); break;       // near 1
      case 1: v = (unit(rng) - 0.5) * std::pow(10.0, expo(rng) / 10.0); break;
      // Multiples of 1/65536 are exact in binary, so some fall exactly halfway at the fourth or
      // sixth decimal, as 0.03125 = 2048/65536 does.
      case 2: v = std::floor(unit(rng) * 1e6) / 65536.0; break;               // dyadic ties
      default: v = std::round(unit(rng) * 2e5) / 2e4 + (k % 3 - 1) * 5e-5; break;  // half-way texts
    }
    if (!std::isfinite(v)) continue;
    ASSERT_EQ(exp4(v), ref_exp4(v)) << std::hexfloat << v;
    // The fixed forms are compared only below 1e20, where the reference text stays short.
    if (std::fabs(v) < 1e20) ASSERT_EQ(fixed4(v), ref_fixed4(v)) << std::hexfloat << v;
    if (std::fabs(v) < 1e20) ASSERT_EQ(fixed6(v), ref_fixed6(v)) << std::hexfloat << v;
    // the same texts one scale down, so the sixth decimal sits on a tie
    if (std::fabs(v) < 1e20) ASSERT_EQ(fixed6(v / 100), ref_fixed6(v / 100)) << std::hexfloat << v;
    ++checked;
  }
  // Every power of ten and its neighbours.
  for (int e = -320; e <= 308; ++e) {
    const double p = std::pow(10.0, e);
    // Beside each power of ten come its two nearest doubles and values just on either side of
    // where four-digit rounding carries into a new leading digit.
    for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, 1e308), 9.99995 * p, 9.99994999 * p}) {
      if (!std::isfinite(v) || v == 0.0) continue;
      ASSERT_EQ(exp4(v), ref_exp4(v)) << std::hexfloat << v;
      if (v < 1e20) ASSERT_EQ(fixed4(v), ref_fixed4(v)) << std::hexfloat << v;
      if (v < 1e20) ASSERT_EQ(fixed6(-v), ref_fixed6(-v)) << std::hexfloat << v;
    }
  }
  // checked counts only finite draws; at least 300000 of the 400000 must have been compared.
  EXPECT_GT(checked, 300000u);
}

// The float maf and the three doubles after the alleles print in fixed form, the next value in
// exponent form, and the last as NaN; given nullopt, the last field is left out together with its
// tab.
TEST(AssocNumberForms, Line) {
  std::string s;
  qv::append_assoc_line(s, "1", -5, "A", "G", 0.25f, -0.00004, 1.5, 0.0000123456,
                        std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(s, "1\t-5\tA\tG\t0.2500\t-0.0000\t1.5000\t1.2346e-5\tNaN\n");
  s.clear();
  // The integer arguments print as 1.0000, 2.0000 and 1.0000e0.
  qv::append_assoc_line(s, "X", 7, "AG/GG", "AA", 0.1f, 1, 2, 1, std::nullopt);
  // The float maf prints from its own single-precision value.
  EXPECT_EQ(s, "X\t7\tAG/GG\tAA\t0.1000\t1.0000\t2.0000\t1.0000e0\n");
}

// The process id keeps parallel test processes that share one temp folder from using the same
// files.
std::string temp_path(const char* name) {
  return ::testing::TempDir() + "qv_assoc_" + std::to_string(::getpid()) + "_" + name;
}

TEST(AssocWriter, HeaderOnlyAndTruncation) {
  const auto path = temp_path("a.tsv");
  {
    // Content longer than the header, so a leftover tail would show if the writer did not truncate
    // the file.
    std::ofstream f(path);
    f << "old content that is longer than the header line ........................\n";
  }
  qv::AssocTsvWriter w(path);
  auto st = w.finish(qv::ok_status());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(qvtest::read_file(path), std::string(qv::kAssocHeaderFull));
  EXPECT_EQ(qv::kAssocHeaderFull.size(), 49u);
  EXPECT_EQ(qv::kAssocHeaderNoPlrt.size(), 44u);
  std::remove(path.c_str());
}

TEST(AssocWriter, BuffersInOrderSmallCapacityAndNoPlrtHeader) {
  const auto path = temp_path("b.tsv");
  {
    // A 16-byte writer buffer forces write-outs and straight writes.
    qv::AssocTsvWriter w(path, false, 16);
    std::string expect(qv::kAssocHeaderNoPlrt);
    for (int i = 0; i < 50; ++i) {
      // Every seventh send is empty and the rest are i * 3 letters plus a newline: i = 10 sends
      // thirty 'k's, more than the 16-byte buffer holds, while i = 1 sends "bbb\n", which fits.
      std::string b = std::string(static_cast<size_t>(i % 7 == 0 ? 0 : i * 3), 'a' + i % 26) + "\n";
      if (i % 7 == 0) b.clear();
      expect += b;
      ASSERT_TRUE(w.send(b).ok());
    }
    ASSERT_TRUE(w.finish(qv::ok_status()).ok());
    EXPECT_EQ(qvtest::read_file(path), expect);
  }
  std::remove(path.c_str());
}

TEST(AssocWriter, CreateFailureIsReportedAtJoinOrSend) {
  const std::string path = "/nonexistent-dir-qv/x.tsv";
  {
    qv::AssocTsvWriter w(path);
    auto st = w.finish(qv::ok_status());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().msg, "create " + path + ": No such file or directory (os error 2)");
  }
  {
    qv::AssocTsvWriter w(path);
    auto st = w.send("x\n");
    // The writer may still be starting: sends succeed until it has failed.
    for (int i = 0; i < 100 && st.ok(); ++i) st = w.send("x\n");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().msg, "writer queue send failed for " + path +
                                  ": sending on a closed channel (create " + path +
                                  ": No such file or directory (os error 2))");
    // The scan's own error wins over the writer's.
    auto fin = w.finish(st);
    EXPECT_EQ(fin.error().msg, st.error().msg);
  }
}

TEST(AssocWriter, FullDiskCarriesTheWritersCause) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // A 64-byte buffer with 100-byte sends makes the writer reach the device early, so a send fails
  // within the loop and its message nests the write error.
  qv::AssocTsvWriter w("/dev/full", true, 64);
  qv::Status st = qv::ok_status();
  for (int i = 0; i < 1000 && st.ok(); ++i) st = w.send(std::string(100, 'x'));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().msg.find("sending on a closed channel"), std::string::npos);
  EXPECT_NE(st.error().msg.find("write /dev/full: No space left on device (os error 28)"),
            std::string::npos)
      << st.error().msg;
}

TEST(AssocWriter, FlushFailureWhenEverythingFitsTheBuffer) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // With the default buffer the four-byte line is not written before finish, so the failure
  // surfaces as the flush error rather than a send error.
  qv::AssocTsvWriter w("/dev/full");
  ASSERT_TRUE(w.send("a\tb\n").ok());
  auto st = w.finish(qv::ok_status());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().msg, "flush /dev/full: No space left on device (os error 28)");
}

}  // namespace
