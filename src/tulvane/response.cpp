/*
 * Reads the response-kind text into a flag (true means continuous) and turns a binary y into one
 * 0/1 byte per value, stopping at the first bad value and reporting its index.
 */
#include "tulvane/response.h"

#include <cmath>
#include <string>

#include <fmt/format.h>

namespace qv {

std::string binary_y_range_message(size_t i, double v) {
  // fmt's "{}" is the shortest round-trip form: 2 prints as 2, 0.5 as 0.5.
  return fmt::format("binary response requires y in {{0,1}}; got y[{}]={}", i, v);
}

Result<bool> parse_response_kind(std::string_view text) {
  const std::string t = ascii_lower(trim_ws(text));
  if (t == "b" || t == "bin" || t == "binary") return false;
  if (t == "c" || t == "cont" || t == "continuous") return true;
  return err(std::string(kResponseKindMsg));
}

Result<std::vector<uint8_t>> binary_y_to_flags(std::span<const double> y) {
  auto flags = try_make_vector<uint8_t>(y.size());
  if (!flags) return err(ErrKind::Memory, fmt::format("cannot allocate {} flags of binary y", y.size()));
  for (size_t i = 0; i < y.size(); ++i) {
    const double v = y[i];
    if (!std::isfinite(v)) return err(fmt::format("binary y contains non-finite value at index {}", i));
    // -0.0 compares equal to 0.0, so it becomes flag 0. NaN and infinities were already rejected
    // above, so only finite values reach these comparisons.
    if (v == 0.0) {
      (*flags)[i] = 0;
    } else if (v == 1.0) {
      (*flags)[i] = 1;
    } else {
      return err(binary_y_range_message(i, v));
    }
  }
  return std::move(*flags);
}

}  // namespace qv
