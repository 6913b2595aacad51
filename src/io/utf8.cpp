/*
 * Checks text as UTF-8 one character at a time and stops at the first bad one, describing it as an
 * invalid sequence or an incomplete one.
 */
#include "io/utf8.h"

#include <cstdint>
#include <fmt/format.h>

namespace qv {

std::optional<std::string> utf8_error_text(std::string_view s) {
  const size_t len = s.size();
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  // A continuation byte has the form 10xxxxxx.
  auto cont = [&](uint8_t b) { return (b & 0xC0) == 0x80; };
  while (i < len) {
    const size_t start = i;
    const uint8_t first = byte(i);
    if (first < 0x80) {
      ++i;
      continue;
    }
    auto invalid = [&](size_t n) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", n, start);
    };
    auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", start); };
    int width = 0;
    // 0xC0, 0xC1 and bytes above 0xF4 never start a character, so they are rejected alone, e.g.
    // "\xC0\x80" gives "invalid utf-8 sequence of 1 bytes from index 0".
    if (first >= 0xC2 && first <= 0xDF) width = 2;
    else if (first >= 0xE0 && first <= 0xEF) width = 3;
    else if (first >= 0xF0 && first <= 0xF4) width = 4;
    if (width == 0) return invalid(1);
    // Text that ends after a valid prefix is incomplete, not invalid.
    if (++i >= len) return incomplete();
    const uint8_t second = byte(i);
    if (width == 2) {
      if (!cont(second)) return invalid(1);
    } else if (width == 3) {
      // The narrowed second-byte ranges refuse overlong forms (after E0) and surrogates (after
      // ED).
      const bool ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                      (first >= 0xE1 && first <= 0xEC && cont(second)) ||
                      (first == 0xED && second >= 0x80 && second <= 0x9F) ||
                      (first >= 0xEE && cont(second));
      if (!ok) return invalid(1);
      if (++i >= len) return incomplete();
      // The reported length counts the bytes accepted before the bad one: "\xE2\x82A" is an
      // invalid sequence of 2 bytes from index 0.
      if (!cont(byte(i))) return invalid(2);
    } else {
      // After F0 the second byte refuses overlong forms; after F4 it keeps code points at or below
      // U+10FFFF.
      const bool ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                      (first >= 0xF1 && first <= 0xF3 && cont(second)) ||
                      (first == 0xF4 && second >= 0x80 && second <= 0x8F);
      if (!ok) return invalid(1);
      if (++i >= len) return incomplete();
      if (!cont(byte(i))) return invalid(2);
      if (++i >= len) return incomplete();
      if (!cont(byte(i))) return invalid(3);
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace qv
