/*
 * Builds the row windows and site groups of the rule-search scans. Sites are grouped by chromosome
 * key in order of first occurrence and stable-sorted by position within each key. A centre then
 * slides from the first position by `step`, and each window takes the rows whose positions fall
 * within extension of the centre, clipped to the key's span. Two row cursors only move forward,
 * because both window bounds never decrease. When there is no site table, no row or no window, the
 * result falls back to a single "ALL" window of every row.
 */
#include "tulvane/windows.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_map>
#include <utility>

#include "io/matrixsrc.h"
#include "tulvane/binfile.h"

namespace qv {

namespace {

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // On overflow the result clamps to the int64 limit in the direction b pushes.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}
int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// Sites of one chromosome key as (position, row), in file order until sorted.
struct KeySites {
  std::string key;
  std::vector<std::pair<int32_t, size_t>> sites;
};

std::vector<KeySites> sites_by_key(std::span<const SiteInfo> sites, uint64_t n_rows) {
  std::vector<KeySites> out;
  // Maps a key to its slot in `out`, which keeps keys in order of first occurrence.
  std::unordered_map<std::string, size_t> slot;
  const uint64_t m = std::min<uint64_t>(sites.size(), n_rows);
  for (uint64_t i = 0; i < m; ++i) {
    std::string k = window_chrom_key(sites[i].chrom);
    auto [it, fresh] = slot.try_emplace(k, out.size());
    if (fresh) out.push_back(KeySites{std::move(k), {}});
    out[it->second].sites.emplace_back(sites[i].pos, static_cast<size_t>(i));
  }
  return out;
}

// The windows of one chromosome whose (position, row) pairs are sorted.
void windows_of_key(const KeySites& ks, int64_t extension, int64_t step, std::vector<ScanWindow>& out) {
  const auto& s = ks.sites;
  const size_t m = s.size();
  if (m == 0) return;
  const int64_t first = s.front().first, last = s.back().first;
  size_t lo_i = 0, hi_i = 0;
  bool have_prev = false;
  size_t prev_lo = 0, prev_hi = 0;
  int64_t c = first;
  for (;;) {
    const int64_t lo = std::max(sat_sub(c, extension), first);
    const int64_t hi = std::min(sat_add(c, extension), last);
    while (lo_i < m && s[lo_i].first < lo) ++lo_i;
    // This keeps the upper scan from starting below the window's first row.
    hi_i = std::max(hi_i, lo_i);
    while (hi_i < m && s[hi_i].first <= hi) ++hi_i;
    // Positions 10, 20, 30 with extension 5 and step 5 give [10,15], [10,20], [15,25], [20,30] and
    // [25,30]. With step 1, centre 11 gives [10,16], which holds the same rows as [10,15] and so
    // makes no window.
    if (lo_i < hi_i && !(have_prev && prev_lo == lo_i && prev_hi == hi_i)) {
      ScanWindow w;
      w.chrom = ks.key;
      w.start = static_cast<int32_t>(lo);  // within [first, last]
      w.end = static_cast<int32_t>(hi);
      w.rows.reserve(hi_i - lo_i);
      for (size_t t = lo_i; t < hi_i; ++t) w.rows.push_back(s[t].second);
      out.push_back(std::move(w));
      have_prev = true;
      prev_lo = lo_i;
      prev_hi = hi_i;
    }
    // The loop ends only after a centre at or past the last position, so the final window reaches
    // the last site.
    if (c >= last) break;
    c = sat_add(c, step);
    // A centre beyond the int32 range ends the scan without a window for it.
    if (c > std::numeric_limits<int32_t>::max()) break;
  }
}

// The same probe order as the site sidecars but without ".bim"; the first existing name decides.
constexpr std::string_view kWindowSiteSuffixes[] = {".bsite",     ".site",      ".site.tsv",
                                                    ".site.txt",  ".site.csv",  ".sites.tsv",
                                                    ".sites.txt", ".sites.csv", ".bin.site"};

}  // namespace

std::string window_chrom_key(std::string_view name) {
  std::string_view t = trim_ws(name);
  // "chr1_2" gives "chr1" and "1+" gives "1", while "_1" (2 bytes) and "+" (1 byte) are kept as
  // they are.
  if (t.size() >= 3 && (t.ends_with("_1") || t.ends_with("_2"))) {
    t.remove_suffix(2);
  } else if (t.size() >= 2 && (t.back() == '+' || t.back() == '-')) {
    t.remove_suffix(1);
  }
  return std::string(t);
}

std::vector<ScanWindow> all_rows_window(uint64_t n_rows) {
  ScanWindow w;
  w.chrom = "ALL";
  w.rows.resize(n_rows);
  for (uint64_t i = 0; i < n_rows; ++i) w.rows[i] = static_cast<size_t>(i);
  std::vector<ScanWindow> out;
  out.push_back(std::move(w));
  return out;
}

std::vector<ScanWindow> build_scan_windows(std::span<const SiteInfo> sites, uint64_t n_rows, int64_t extension,
                                           int64_t step) {
  // With n_rows = 0 this gives one "ALL" window with no rows.
  if (sites.empty() || n_rows == 0) return all_rows_window(n_rows);
  std::vector<KeySites> keys = sites_by_key(sites, n_rows);
  std::vector<ScanWindow> out;
  for (auto& ks : keys) {
    // The sort is stable, and sites were appended in row order, so equal positions stay in row
    // order.
    std::stable_sort(ks.sites.begin(), ks.sites.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    windows_of_key(ks, extension, step, out);
  }
  if (out.empty()) return all_rows_window(n_rows);
  return out;
}

Result<std::vector<ScanWindow>> load_bin_scan_windows(const std::string& bin_path, uint64_t n_rows,
                                                      int64_t extension, int64_t step) {
  const std::string prefix = bin_path_prefix(bin_path);
  std::optional<std::string> found;
  for (auto suffix : kWindowSiteSuffixes) {
    std::string c = prefix + std::string(suffix);
    if (path_exists(c)) {
      found = std::move(c);
      break;
    }
  }
  // A ".bin.site" sidecar, matched case-insensitively, only counts when no earlier suffix exists,
  // and it leads to the "ALL" window.
  if (!found || ascii_lower(*found).ends_with(".bin.site")) return all_rows_window(n_rows);
  auto src = open_matrix_source(bin_path, std::nullopt);
  if (!src) return src.take_error();
  // The reader is opened before the zero-row check, so its errors are still reported for an empty
  // file.
  if (n_rows == 0) return std::vector<ScanWindow>{};
  const std::vector<SiteInfo> sites = std::move(src->sites);
  if (sites.empty()) return all_rows_window(n_rows);
  return build_scan_windows(sites, n_rows, extension, step);
}

std::vector<uint64_t> site_group_ids(std::span<const SiteInfo> sites, uint64_t n_rows) {
  struct KeyHash {
    size_t operator()(const std::pair<std::string, int32_t>& k) const {
      return std::hash<std::string>{}(k.first) * 1000003u ^ std::hash<int32_t>{}(k.second);
    }
  };
  std::vector<uint64_t> ids(n_rows, 0);
  std::unordered_map<std::pair<std::string, int32_t>, uint64_t, KeyHash> group;
  const uint64_t m = std::min<uint64_t>(sites.size(), n_rows);
  for (uint64_t i = 0; i < m; ++i) {
    // group.size() is read before the insertion, so a new key gets the current count. Sites
    // (chr1,100), (chr1+,100) and (chr2,100) get 0, 0 and 1.
    auto [it, fresh] = group.try_emplace({window_chrom_key(sites[i].chrom), sites[i].pos}, group.size());
    ids[i] = it->second;
  }
  return ids;
}

}  // namespace qv
