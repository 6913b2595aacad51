// The `response` argument of the rule-search functions and the 0/1 flags of
// a binary y.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stats/common.h"

namespace qv {

inline constexpr std::string_view kResponseKindMsg = "response must be 'binary' or 'continuous'";

// "binary response requires y in {0,1}; got y[{i}]={v}" with v in its
// shortest round-trip form (2 prints as 2, 0.5 as 0.5).
std::string binary_y_range_message(size_t i, double v);

// "b"/"bin"/"binary" -> false, "c"/"cont"/"continuous" -> true, after trimming
// and ASCII lower-casing; anything else (the empty text too) is kResponseKindMsg.
Result<bool> parse_response_kind(std::string_view text);

// One byte per element of y, 0 or 1 (-0 counts as 0). The first non-finite
// value or value outside {0, 1} ends the conversion with its index.
Result<std::vector<uint8_t>> binary_y_to_flags(std::span<const double> y);

}  // namespace qv
