// Switches, thread split and block sizes of the relationship-matrix builders,
// and their shared progress point.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "stats/grm.h"

namespace qv {

namespace {
// Trimmed unsigned decimal with an optional leading '+', 0 included.
std::optional<uint64_t> env_unsigned(const char* name) {
  // An unset variable, an empty or sign-only value, or any non-digit gives nullopt. Values such as
  // "+42" and " 7 " parse.
  auto v = env_get(name);
  if (!v) return std::nullopt;
  std::string_view s = trim_ws(*v);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // The check rejects a value before the multiply would pass 2^64 - 1, so "18446744073709551616"
    // gives nullopt instead of wrapping.
    if (out > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return out;
}
}  // namespace

std::optional<uint64_t> grm_env_count(const char* name) {
  auto v = env_unsigned(name);
  // Zero counts as unset, so callers' value_or defaults also apply to "0".
  if (!v || *v == 0) return std::nullopt;
  return v;
}

namespace {
// A trimmed decimal or exponent number; nullopt when it does not parse whole.
std::optional<double> env_number(const char* name) {
  auto v = env_get(name);
  if (!v) return std::nullopt;
  std::string s(trim_ws(*v));
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod must consume the whole trimmed text, so "64MB" fails. Forms strtod accepts, such as
  // "1e2", "inf" or "nan", parse here and are screened by the callers.
  const double x = std::strtod(s.c_str(), &end);
  if (!end || *end != '\0') return std::nullopt;
  return x;
}

uint64_t mib_to_bytes(double x) {
  // Values at or above 2^64 bytes, and NaN, saturate to the largest uint64. For example, 0.5 gives
  // 524288, while a tiny positive value can floor to 0.
  const double b = std::floor(x * 1048576.0);
  if (!(b < 18446744073709551616.0)) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(b);
}
}  // namespace

std::optional<uint64_t> grm_env_mib_bytes(const char* name) {
  auto x = env_number(name);
  // The negated comparison also rejects NaN.
  if (!x || !std::isfinite(*x) || !(*x > 0)) return std::nullopt;
  return mib_to_bytes(*x);
}

bool grm_env_switch(const char* name) {
  auto v = env_get(name);
  if (!v) return false;
  const std::string s = ascii_lower(trim_ws(*v));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

size_t resolve_grm_threads(size_t threads) {
  return threads > 0 ? threads : usable_cpu_count();
}

bool grm_overlap_enabled() {
  // The variable is read once in a static initialiser, so later changes to it have no effect in
  // this process.
  static const bool on = [] {
    auto v = env_get("QV_GRM_STREAM_OVERLAP");
    if (!v) return true;
    const std::string s = ascii_lower(trim_ws(*v));
    return !(s == "0" || s == "no" || s == "off" || s == "false");
  }();
  return on;
}

size_t grm_decode_threads(size_t t, bool overlap) {
  if (!overlap) return 1;
  // An explicit count, 0 included, is raised to 1 and capped at max(t, 1). Without it, 2 threads
  // give 1, 6 give 2, 12 give 3, and 16 or more give 4.
  if (auto v = env_unsigned("QV_GRM_DECODE_THREADS")) {
    const uint64_t cap = std::max<uint64_t>(t, 1);
    return static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(*v, 1), cap));
  }
  if (t < 4) return 1;
  if (t < 8) return 2;
  if (t < 16) return t / 4;
  return 4;
}

double grm_packed_block_target_mb() {
  auto x = env_number("QV_GRM_PACKED_BLOCK_TARGET_MB");
  // The value is returned unchecked; grm_packed_block_rows falls back to min_rows when it is not
  // finite and positive.
  return x ? *x : 64.0;
}

size_t grm_packed_block_rows(size_t block_cols, size_t m, size_t n_used, size_t subset_samples,
                             size_t t, size_t value_bytes) {
  const size_t min_rows = std::min(block_cols, m);
  if (grm_env_switch("QV_GRM_BLOCK_EXACT")) return min_rows;
  const double budget_mb = grm_packed_block_target_mb();
  if (!std::isfinite(budget_mb) || !(budget_mb > 0)) return min_rows;
  const uint64_t budget = mib_to_bytes(budget_mb);
  if (budget == 0) return min_rows;
  // Four bytes per subset sample per thread are reserved first. When that reaches the budget, each
  // block gets one row.
  unsigned __int128 overhead = static_cast<unsigned __int128>(4) * subset_samples * t;
  if (overhead > std::numeric_limits<uint64_t>::max()) return 1;
  if (overhead >= budget) return 1;
  const unsigned __int128 per_row = static_cast<unsigned __int128>(value_bytes) * std::max<size_t>(n_used, 1);
  // For example, a 64 MiB budget with no subset, n_used 10000 and 4-byte values gives 67108864 /
  // 40000 = 1677 rows. That count is then kept between 1 and min(block_cols, m).
  uint64_t rows = static_cast<uint64_t>((budget - overhead) / per_row);
  rows = std::max<uint64_t>(rows, 1);
  return static_cast<size_t>(std::min<uint64_t>(rows, min_rows));
}

Result<GrmAccumMode> grm_accum_mode_from_env(const char* name) {
  auto v = env_get(name);
  // The named variable wins even when it is set to an empty value, which selects Auto.
  if (!v) v = env_get("QV_GRM_ACCUM");
  if (!v) return GrmAccumMode::Syrk;
  const std::string s = ascii_lower(trim_ws(*v));
  if (s.empty() || s == "auto") return GrmAccumMode::Auto;
  if (s == "syrk") return GrmAccumMode::Syrk;
  if (s == "gemm") return GrmAccumMode::Gemm;
  return err(fmt::format("unsupported accumulation mode='{}', expected one of: auto, syrk, gemm", *v));
}

void grm_print_stderr_line(const std::string& line) {
  // No newline is added, so the caller's line must carry its own; the flush pushes it out at once.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Status grm_progress_point(ProgressSink& progress, uint64_t done, uint64_t total, uint64_t every,
                          uint64_t& last, bool force) {
  // due_at saturates instead of wrapping. With last 100 and every 50, done 120 is skipped, while
  // 150 reports and moves last to 150. With every 0, each call whose done is at least last
  // reports.
  const uint64_t d = std::min(done, total);
  const uint64_t due_at =
      last > std::numeric_limits<uint64_t>::max() - every ? std::numeric_limits<uint64_t>::max()
                                                          : last + every;
  if (!force && d < due_at) return ok_status();
  last = d;
  return progress.point(d, total);
}

}  // namespace qv
