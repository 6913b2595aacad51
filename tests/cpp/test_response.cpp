// The response-kind parser and the flags of a binary y.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tulvane/response.h"

namespace {

TEST(ResponseKind, TrimsAndLowerCasesThenComparesTheWholeText) {
  struct Case { const char* text; int want; };  // 0 binary, 1 continuous, -1 refused
  // Matching is on the whole trimmed, lower-cased text: "bi" is refused even though "binary"
  // starts with it, and so is "cont.". Empty and all-space text fail the same way.
  const Case cases[] = {{" Binary\t", 0}, {"BIN", 0}, {"b", 0}, {"Cont", 1}, {"c", 1},
                        {"continuous", 1}, {"cont.", -1}, {"bi", -1}, {"", -1}, {"  ", -1}};
  for (const auto& c : cases) {
    auto r = qv::parse_response_kind(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().msg, "response must be 'binary' or 'continuous'");
    } else {
      ASSERT_TRUE(r.ok()) << c.text;
      // The parsed value is true for continuous and false for binary.
      EXPECT_EQ(*r, c.want == 1) << c.text;
    }
  }
}

TEST(ResponseKind, BinaryYFlagsAndTheFirstOffendingElement) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // -0.0 compares equal to 0, so it is accepted and becomes flag 0.
  auto ok = qv::binary_y_to_flags(std::vector<double>{0, 1, 1, -0.0});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<uint8_t>{0, 1, 1, 0}));
  // An empty y is accepted.
  EXPECT_TRUE(qv::binary_y_to_flags({}).ok());

  struct Case { std::vector<double> y; const char* msg; };
  // Only the first offending element is reported. In {0, nan, 2} the NaN at index 1 produces the
  // non-finite message before the 2 at index 2 is reached, while a finite value outside {0,1} gets
  // the other message.
  const Case cases[] = {
      {{0, 1, 2}, "binary response requires y in {0,1}; got y[2]=2"},
      {{0.5}, "binary response requires y in {0,1}; got y[0]=0.5"},
      {{0, nan, 2}, "binary y contains non-finite value at index 1"},
      {{1, -INFINITY}, "binary y contains non-finite value at index 1"},
  };
  for (const auto& c : cases) {
    auto r = qv::binary_y_to_flags(c.y);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg, c.msg);
  }
}

}  // namespace
