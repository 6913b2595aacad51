/*
 * Runs the beam search for AND rules over the bit rows of a bin file, one window or region group
 * at a time. The two window scans share beam_scan_windows. It loads the words and windows, runs
 * the given search core on each non-empty window, maps the picks back to file rows and keeps only
 * the best window. The group-exclusion scans work differently: they parse the response and check
 * all of y, load the words and sites through load_scan_input, and take a continuous trait once
 * n_samples is known. They then hand each window's or region group's rows to search_rows and
 * return one result per window or group. Rows are read in place when they are every row in file
 * order; otherwise gather_rows_by_indices copies them.
 */
#include "tulvane/scan.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <unordered_map>
#include <utility>

#include "io/matrixsrc.h"
#include "stats/beam.h"
#include "stats/bitrows.h"
#include "tulvane/binfile.h"
#include "tulvane/group_beam.h"
#include "tulvane/response.h"
#include "tulvane/windows.h"

namespace qv {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// NaN scores rank as minus infinity, so a NaN-scoring window never outranks a real score.
double rank_key(double s) { return std::isnan(s) ? kNegInf : s; }

// Clamps to INT64_MAX instead of wrapping, so an extension of 2^63 or more reaches the window
// builders as a huge positive span, not a negative one.
int64_t to_i64_sat(uint64_t v) {
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                        : static_cast<int64_t>(v);
}

// True only for the identity list 0..n_rows-1. For example, {0,1,2} with n_rows 3 is true, while
// {0,2,1} or {0,1} is false.
bool is_all_rows(const std::vector<size_t>& rows, uint64_t n_rows) {
  if (rows.size() != n_rows) return false;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i] != i) return false;
  return true;
}

// The words of a part of the matrix: the loaded words themselves when the
// part is every row in file order, else a gathered copy.
struct PartWords {
  std::vector<uint64_t> copy;
  std::span<const uint64_t> view;
};
// In the all-rows case the view borrows m.words, so m must outlive the returned view.
Result<PartWords> part_words(const BitRowMatrix& m, const std::vector<size_t>& rows, GatherLabel label) {
  PartWords p;
  if (is_all_rows(rows, m.n_rows)) {
    p.view = m.words;
    return p;
  }
  auto g = gather_rows_by_indices(m.words, m.row_words, rows, label);
  if (!g) return g.take_error();
  p.copy = std::move(*g);
  p.view = p.copy;
  return p;
}

// Whether a window's (score s, n rows) beats the best so far (b, m rows).
bool window_wins(double s, size_t n, double b, size_t m) {
  const double ks = rank_key(s), kb = rank_key(b);
  // For near-equal keys, a slightly higher key or fewer picked rows wins. For example, s=0.5 with
  // 2 rows beats b=0.5 with 3 rows. Equal keys with equal counts keep the earlier window.
  if (std::fabs(ks - kb) <= 1e-12) return m == 0 || ks > kb || n < m;
  // For clearly different keys only a higher key wins, unless the best so far has no rows, in
  // which case any window wins.
  return m == 0 || ks > kb;
}

template <class Core>
Result<BeamWindowScanResult> beam_scan_windows(const char* name, const std::string& bin_path, uint64_t y_len,
                                               const std::span<const double>* finite_y, uint64_t max_pick,
                                               uint64_t beam_width, uint64_t extension, std::optional<uint64_t> step,
                                               bool return_window_results, bool binary_length_text, Core&& core) {
  if (extension == 0) return err(fmt::format("{}: extension must be > 0", name));
  // The default step is half the extension, at least 1. Extension 5 gives step 2, and extension 1
  // gives step 1; an explicit step of 0 is rejected below.
  const uint64_t stp = step ? *step : std::max<uint64_t>(1, extension / 2);
  if (stp == 0) return err(fmt::format("{}: step must be > 0", name));
  auto m = load_bin01_as_u64_words(bin_path);
  if (!m) return m.take_error();
  // y may be longer than n_samples; only its first n_samples values are used. binary_length_text
  // only chooses the wording of this message.
  if (y_len < m->n_samples) {
    if (binary_length_text)
      return err(fmt::format("{}: y length={} is smaller than bin n_samples={}", name, y_len, m->n_samples));
    return err(fmt::format("{}: y length={} smaller than n_samples={}", name, y_len, m->n_samples));
  }
  // Only the continuous scan passes finite_y, and the check covers just the first n_samples
  // values.
  if (finite_y) {
    for (uint64_t i = 0; i < m->n_samples; ++i)
      if (!std::isfinite((*finite_y)[i]))
        return err(fmt::format("{}: y must be finite for continuous mode; found y[{}]={}", name, i,
                               value_text((*finite_y)[i])));
  }
  auto windows = load_bin_scan_windows(bin_path, m->n_rows, to_i64_sat(extension), to_i64_sat(stp));
  if (!windows) return err(fmt::format("{}: {}", name, windows.error().msg));
  if (windows->empty()) return err(fmt::format("{}: no windows available", name));

  BeamWindowScanResult best;
  best.score = kNegInf;
  best.chrom = "ALL";
  for (size_t k = 0; k < windows->size(); ++k) {
    const ScanWindow& w = (*windows)[k];
    // Empty windows are skipped and not counted in n_windows. k still advances, so the window
    // number k + 1 keeps its place in the full list.
    if (w.rows.empty()) continue;
    ++best.n_windows;
    auto part = part_words(*m, w.rows, GatherLabel::BeamScan);
    if (!part) return err(fmt::format("{}: {}", name, part.error().msg));
    // The core sees only this window's rows, so its picked indices are positions within w.rows and
    // are mapped back to file rows below.
    Result<BeamSearchResult> r = core(part->view, m->row_words, w.rows.size(), m->n_samples, max_pick, beam_width);
    if (!r) return err(fmt::format("{}: {}", name, r.error().msg));
    std::vector<uint64_t> mapped;
    mapped.reserve(r->picked.size());
    for (uint64_t i : r->picked) mapped.push_back(w.rows[i]);
    if (window_wins(r->score, mapped.size(), best.score, best.indices.size())) {
      best.indices = mapped;
      best.score = r->score;
      best.chrom = w.chrom;
      best.start = w.start;
      best.end = w.end;
      best.n_candidates = w.rows.size();
    }
    // mapped is moved only after the comparison above has copied it into best, so both uses hold
    // the same rows.
    if (return_window_results)
      best.window_results.push_back(
          WindowScanResult{w.chrom, k + 1, w.rows.size(), r->score, w.start, w.end, std::move(mapped)});
  }
  // Reached when every window was empty or no window's search picked any row.
  if (best.indices.empty()) return err(fmt::format("{}: no valid window/candidate found", name));
  return best;
}

// The response of the group-exclusion scans: parsed kind, all of y checked;
// a continuous y's trait is taken once the file gives n_samples.
struct ScanResponse {
  bool continuous = true;
  std::vector<uint8_t> flags;
  ContinuousTrait trait;
};
// Unlike the window scans, this checks all of y, not just the first n_samples values. A binary y
// becomes flags here, while a continuous trait waits until the file gives n_samples.
Result<ScanResponse> prepare_scan_response(bool continuous, std::span<const double> y) {
  ScanResponse r;
  r.continuous = continuous;
  if (r.continuous) {
    for (size_t i = 0; i < y.size(); ++i)
      if (!std::isfinite(y[i])) return err(ErrKind::Value, fmt::format("continuous y contains non-finite value at index {}", i));
  } else {
    auto f = binary_y_to_flags(y);
    if (!f) return err(ErrKind::Value, f.error().msg);
    r.flags = std::move(*f);
  }
  return r;
}

// File, reader and search failures are RuntimeError (memory stays MemoryError).
Error runtime(Error e) {
  // Only errors of the default kind are relabelled, so Memory and Value errors keep their kind.
  if (e.kind == ErrKind::Default) e.kind = ErrKind::Runtime;
  return e;
}

// The file's words and its site list, with the length check of `name`.
struct ScanInput {
  BitRowMatrix m;
  std::vector<SiteInfo> sites;
};
Result<ScanInput> load_scan_input(const char* name, const std::string& bin_path, uint64_t y_len) {
  auto m = tulvane::load_bin01_as_u64_words(bin_path);
  if (!m) return runtime(m.take_error());
  if (y_len < m->n_samples)
    return err(ErrKind::Value,
               fmt::format("{}: y length={} smaller than n_samples={}", name, y_len, m->n_samples));
  // The file is opened again as a matrix source only for its site list; the words come from the
  // loader above.
  auto src = open_matrix_source(bin_path, std::nullopt);
  if (!src) return runtime(src.take_error());
  return ScanInput{std::move(*m), std::move(src->sites)};
}

// Runs the group-exclusion search on the listed rows of the file.
Result<BeamSearchResult> search_rows(const ScanInput& in, const ScanResponse& resp,
                                     const std::vector<size_t>& rows, const std::vector<uint64_t>& group_ids,
                                     bool exclusion, uint64_t max_pick, uint64_t beam_width) {
  auto part = part_words(in.m, rows, GatherLabel::GroupScan);
  if (!part) return runtime(part.take_error());
  std::vector<uint64_t> part_groups;
  if (exclusion) {
    part_groups.reserve(rows.size());
    // Group ids are collected per listed row so they line up with the gathered part. Without
    // exclusion, groups stay unset and the search receives none.
    for (size_t r : rows) part_groups.push_back(group_ids[r]);
  }
  std::optional<std::span<const uint8_t>> flags;
  if (!resp.continuous) flags = std::span<const uint8_t>(resp.flags);
  std::optional<std::span<const uint64_t>> groups;
  if (exclusion) groups = std::span<const uint64_t>(part_groups);
  auto r = beam_search_and_with_group_exclusion(part->view, in.m.row_words, rows.size(), in.m.n_samples,
                                                resp.continuous ? &resp.trait : nullptr, flags, max_pick,
                                                beam_width, groups);
  if (!r) return runtime(r.take_error());
  // The search returns picks relative to rows; they are rewritten in place to file row numbers.
  for (auto& p : r->picked) p = rows[p];
  return r;
}

}  // namespace

// Copies each listed row's row_words words, in the given order, into one contiguous buffer; a
// duplicate index is copied twice. A trailing partial row in words counts as no row. For example,
// row_words 2 with rows {3,0} copies words 6-7 and then 0-1. The label only changes the message
// prefix and the out-of-range wording.
Result<std::vector<uint64_t>> gather_rows_by_indices(std::span<const uint64_t> words, uint64_t row_words,
                                                     std::span<const size_t> rows, GatherLabel label) {
  const char* l = label == GatherLabel::BeamScan ? "gather_rows_by_indices" : "tulvane::gather_rows_by_indices";
  if (row_words == 0) return err(fmt::format("{}: row_words must be > 0", l));
  const uint64_t src_rows = words.size() / row_words;
  uint64_t total = 0;
  // The product rows.size() * row_words is checked for overflow before anything is allocated.
  if (__builtin_mul_overflow(static_cast<uint64_t>(rows.size()), row_words, &total))
    return err(fmt::format("{}: output size overflow", l));
  auto out = try_make_vector<uint64_t>(total);
  if (!out) return err(ErrKind::Memory, fmt::format("{}: cannot allocate {} words", l, total));
  for (size_t t = 0; t < rows.size(); ++t) {
    const uint64_t g = rows[t];
    if (g >= src_rows) {
      if (label == GatherLabel::BeamScan)
        return err(fmt::format("{}: row index out of range: {} (n_rows={})", l, g, src_rows));
      return err(fmt::format("{}: row index out of range: {} >= {}", l, g, src_rows));
    }
    // g < src_rows and t < rows.size() bound both offsets by the checked sizes.
    std::copy_n(words.begin() + static_cast<ptrdiff_t>(g * row_words), row_words,
                out->begin() + static_cast<ptrdiff_t>(t * row_words));
  }
  return std::move(*out);
}

Result<BeamWindowScanResult> beam_scan_windows_binary_mcc(const std::string& bin_path, std::span<const uint8_t> y,
                                                          uint64_t max_pick, uint64_t beam_width, uint64_t extension,
                                                          std::optional<uint64_t> step, bool return_window_results) {
  // A binary y is already 0/1 bytes, so no finiteness check is passed, and the longer length
  // message is selected.
  return beam_scan_windows(
      "beam_scan_windows_binary_mcc_bin", bin_path, y.size(), nullptr, max_pick, beam_width, extension, step,
      return_window_results, true,
      [&](std::span<const uint64_t> words, uint64_t row_words, uint64_t n_rows, uint64_t n_samples, uint64_t mp,
          uint64_t bw) { return beam_search_and_binary_mcc(y, words, row_words, n_rows, n_samples, mp, bw); });
}

Result<BeamWindowScanResult> beam_scan_windows_continuous_corr(const std::string& bin_path, std::span<const double> y,
                                                               uint64_t max_pick, uint64_t beam_width,
                                                               uint64_t extension, std::optional<uint64_t> step,
                                                               bool return_window_results) {
  // trait lives in this one lambda, so it is taken on the first window and reused for the rest.
  // n_samples is the same for every window of the file.
  return beam_scan_windows(
      "beam_scan_windows_continuous_corr_bin", bin_path, y.size(), &y, max_pick, beam_width, extension, step,
      return_window_results, false,
      [&, trait = std::optional<ContinuousTrait>()](std::span<const uint64_t> words, uint64_t row_words,
                                                    uint64_t n_rows, uint64_t n_samples, uint64_t mp,
                                                    uint64_t bw) mutable {
        // y was checked before the first window; its trait is taken once.
        if (!trait) trait = continuous_trait(y, n_samples);
        return beam_search_and_continuous_abs_corr(*trait, words, row_words, n_rows, n_samples, mp, bw);
      });
}

// Returns one result per non-empty window in window order, each numbered k + 1 from the full
// window list.
Result<std::vector<WindowScanResult>> scan_windows_with_group_exclusion(
    const std::string& bin_path, std::span<const double> y_train, std::string_view response, uint64_t max_pick,
    uint64_t beam_width, uint64_t extension, std::optional<uint64_t> step, bool enforce_feature_exclusion) {
  constexpr const char* kName = "tulvane_scan_windows_bin";
  auto kind = parse_response_kind(response);
  if (!kind) return err(ErrKind::Value, kind.error().msg);
  if (extension == 0) return err(ErrKind::Value, fmt::format("{}: extension must be > 0", kName));
  // Uses the same default step as the window scans. The argument checks run before y is examined
  // or the file is read.
  const uint64_t stp = step ? *step : std::max<uint64_t>(1, extension / 2);
  if (stp == 0) return err(ErrKind::Value, fmt::format("{}: step must be > 0", kName));
  auto resp = prepare_scan_response(*kind, y_train);
  if (!resp) return resp.take_error();
  auto in = load_scan_input(kName, bin_path, y_train.size());
  if (!in) return in.take_error();
  // The trait needs n_samples, so it can only be taken once the file is loaded.
  if (resp->continuous) resp->trait = continuous_trait(y_train, in->m.n_samples);
  const uint64_t n_rows = in->m.n_rows;
  const std::vector<ScanWindow> windows =
      build_scan_windows(in->sites, n_rows, to_i64_sat(extension), to_i64_sat(stp));
  std::vector<uint64_t> group_ids;
  if (enforce_feature_exclusion) group_ids = site_group_ids(in->sites, n_rows);
  // The sites are released once the windows and group ids, the only users of the site list here,
  // have been built.
  in->sites = {};

  std::vector<WindowScanResult> out;
  for (size_t k = 0; k < windows.size(); ++k) {
    const ScanWindow& w = windows[k];
    if (w.rows.empty()) continue;
    auto r = search_rows(*in, *resp, w.rows, group_ids, enforce_feature_exclusion, max_pick, beam_width);
    if (!r) return r.take_error();
    out.push_back(WindowScanResult{w.chrom, k + 1, w.rows.size(), r->score, w.start, w.end, std::move(r->picked)});
  }
  return out;
}

Result<std::vector<GroupScanResult>> scan_groups_with_group_exclusion(
    const std::string& bin_path, std::span<const double> y_train, const std::vector<std::vector<GroupRegion>>& groups,
    std::string_view response, uint64_t max_pick, uint64_t beam_width, bool enforce_feature_exclusion) {
  constexpr const char* kName = "tulvane_scan_groups_bin";
  // An empty group list returns at once, without parsing the response or reading the file.
  if (groups.empty()) return std::vector<GroupScanResult>{};
  auto kind = parse_response_kind(response);
  if (!kind) return err(ErrKind::Value, kind.error().msg);
  auto resp = prepare_scan_response(*kind, y_train);
  if (!resp) return resp.take_error();
  auto in = load_scan_input(kName, bin_path, y_train.size());
  if (!in) return in.take_error();
  if (resp->continuous) resp->trait = continuous_trait(y_train, in->m.n_samples);
  const uint64_t n_rows = in->m.n_rows;

  // (position, row) per chromosome key, sorted by position then row.
  std::unordered_map<std::string, std::vector<std::pair<int32_t, size_t>>> by_key;
  // When the site list and row count differ, only sites that have a row are indexed.
  const uint64_t m = std::min<uint64_t>(in->sites.size(), n_rows);
  for (uint64_t i = 0; i < m; ++i)
    by_key[window_chrom_key(in->sites[i].chrom)].emplace_back(in->sites[i].pos, static_cast<size_t>(i));
  // Sorting by (position, row) lets lower_bound below find the first site of a region.
  for (auto& [key, pairs] : by_key) std::sort(pairs.begin(), pairs.end());
  std::vector<uint64_t> group_ids;
  if (enforce_feature_exclusion) group_ids = site_group_ids(in->sites, n_rows);
  in->sites = {};

  std::vector<GroupScanResult> out;
  out.reserve(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    std::vector<size_t> rows;
    for (const GroupRegion& region : groups[g]) {
      auto it = by_key.find(window_chrom_key(region.chrom));
      if (it == by_key.end()) continue;
      // Region ends may come in either order and both are inclusive; start 200 with end 100 takes
      // positions 100 to 200.
      const int32_t lo = std::min(region.start, region.end), hi = std::max(region.start, region.end);
      const auto& pairs = it->second;
      // {lo, 0} sorts no later than any pair at position lo, so the scan begins at the first site
      // at or after lo.
      auto p = std::lower_bound(pairs.begin(), pairs.end(), std::pair<int32_t, size_t>{lo, 0});
      for (; p != pairs.end() && p->first <= hi; ++p) rows.push_back(p->second);
    }
    // A group that matches no site gets 0 candidates, score minus infinity and no picks, rather
    // than an error.
    if (rows.empty()) {
      out.push_back(GroupScanResult{g, 0, kNegInf, {}});
      continue;
    }
    std::sort(rows.begin(), rows.end());
    // Overlapping regions can list a row more than once. Sorting and then removing duplicates
    // leaves each row once, in file order.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    auto r = search_rows(*in, *resp, rows, group_ids, enforce_feature_exclusion, max_pick, beam_width);
    if (!r) return r.take_error();
    out.push_back(GroupScanResult{g, rows.size(), r->score, std::move(r->picked)});
  }
  return out;
}

}  // namespace qv
