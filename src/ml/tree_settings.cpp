/*
 * Environment readers for the tree settings: each trims a set, valid UTF-8 variable, parses it by
 * a strict grammar and falls back to the caller's default when the variable is unset or the text
 * fails; the thread-count and pool rules of the tree drivers sit beside them.
 */
#include "ml/tree_settings.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

namespace qv {

namespace {

// The trimmed value of a set, valid UTF-8 variable.
std::optional<std::string> env_trimmed(const char* name) {
  auto v = env_get(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return std::string(trim_ws(*v));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parse_tree_f64(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  // The sign is taken before the inf/nan words too, so "-inf" works, while "-nan" yields the same
  // quiet NaN as "nan".
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  const std::string low = ascii_lower(body);
  if (low == "inf" || low == "infinity") {
    const double inf = std::numeric_limits<double>::infinity();
    return neg ? -inf : inf;
  }
  if (low == "nan") return std::numeric_limits<double>::quiet_NaN();
  // Mantissa: digits with an optional point, at least one digit on one side.
  size_t p = 0, digits = 0;
  while (p < body.size() && is_digit(body[p])) ++p, ++digits;
  if (p < body.size() && body[p] == '.') {
    ++p;
    while (p < body.size() && is_digit(body[p])) ++p, ++digits;
  }
  // Rejects the empty text, a lone "." and "e5"; "1." and ".5" pass.
  if (digits == 0) return std::nullopt;
  if (p < body.size() && (body[p] == 'e' || body[p] == 'E')) {
    ++p;
    if (p < body.size() && (body[p] == '+' || body[p] == '-')) ++p;
    size_t exp_digits = 0;
    while (p < body.size() && is_digit(body[p])) ++p, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Trailing text, inner white space or hex forms make the whole value invalid, never a prefix
  // that is read.
  if (p != body.size()) return std::nullopt;
  // strtod takes the validated text (C locale decimal point: the module never
  // changes the locale); it gives infinity or zero outside the range.
  std::string text = neg ? "-" + std::string(body) : std::string(body);
  return std::strtod(text.c_str(), nullptr);
}

std::optional<uint64_t> parse_tree_usize(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    // Either overflow rejects the text: "18446744073709551616" gives nothing, not a wrapped value.
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

double env_f64_or(const char* name, double def) {
  auto t = env_trimmed(name);
  if (!t) return def;
  return parse_tree_f64(*t).value_or(def);
}

bool env_bool_or(const char* name, bool def) {
  auto t = env_trimmed(name);
  if (!t) return def;
  const std::string s = ascii_lower(*t);
  // A set value outside these words, even one that trims to empty, is false and does not fall back
  // to def.
  return s == "1" || s == "y" || s == "on" || s == "yes" || s == "true";
}

uint64_t env_usize_or(const char* name, uint64_t def) { return env_usize_opt(name).value_or(def); }

std::optional<uint64_t> env_usize_opt(const char* name) {
  auto t = env_trimmed(name);
  if (!t) return std::nullopt;
  return parse_tree_usize(*t);
}

size_t tree_thread_count(uint64_t threads) {
  return threads > 0 ? static_cast<size_t>(threads) : usable_cpu_count();
}

Result<PoolHandle> make_tree_pool(size_t count) {
  // A count of 0 or 1 gives an empty handle and creates no threads.
  if (count < 2) return PoolHandle{};
  auto pool = make_thread_pool(count);
  if (!pool) return err(ErrKind::Value, "failed to create thread pool: " + pool.error().msg);
  return std::move(pool).value();
}

}  // namespace qv
