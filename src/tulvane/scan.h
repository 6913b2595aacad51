// Scans of a "QVBIN001" file by parts: the beam window scans that report the
// best window, and the group-exclusion window and region-group scans that
// report one result per part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stats/common.h"

namespace qv {

// The result of one scanned window; indices are BIN rows of the whole file.
struct WindowScanResult {
  std::string chrom;
  uint64_t ordinal = 0;  // 1-based position in the window list
  uint64_t n_candidates = 0;
  double score = 0.0;
  int32_t start = 0;
  int32_t end = 0;
  std::vector<uint64_t> indices;
};

// The best window of a beam window scan; window_results only when asked for.
struct BeamWindowScanResult {
  std::vector<uint64_t> indices;
  double score = 0.0;
  std::string chrom;
  int32_t start = 0;
  int32_t end = 0;
  uint64_t n_candidates = 0;
  uint64_t n_windows = 0;
  std::vector<WindowScanResult> window_results;
};

// Which message form a gather failure takes: the beam window scans'
// ("gather_rows_by_indices: row index out of range: {} (n_rows={})") or the
// group scans' ("tulvane::gather_rows_by_indices: row index out of range: {} >= {}").
enum class GatherLabel : uint8_t { BeamScan, GroupScan };

// A new row-major matrix of the listed rows, in list order. The source row
// count is words.size() / row_words.
Result<std::vector<uint64_t>> gather_rows_by_indices(std::span<const uint64_t> words, uint64_t row_words,
                                                     std::span<const size_t> rows,
                                                     GatherLabel label = GatherLabel::BeamScan);

// The beam window scans (MCC against a 0/1 y, |r| against a float y; only
// y[0 .. n_samples) is used). step nullopt: max(1, extension / 2). Every
// message is the one the Python function raises as RuntimeError.
Result<BeamWindowScanResult> beam_scan_windows_binary_mcc(const std::string& bin_path, std::span<const uint8_t> y,
                                                          uint64_t max_pick, uint64_t beam_width, uint64_t extension,
                                                          std::optional<uint64_t> step, bool return_window_results);
Result<BeamWindowScanResult> beam_scan_windows_continuous_corr(const std::string& bin_path, std::span<const double> y,
                                                               uint64_t max_pick, uint64_t beam_width,
                                                               uint64_t extension, std::optional<uint64_t> step,
                                                               bool return_window_results);

// One region of a group: bounds in either order, both inclusive.
struct GroupRegion {
  std::string chrom;
  int32_t start = 0;
  int32_t end = 0;
};

struct GroupScanResult {
  uint64_t group_index = 0;
  uint64_t n_candidates = 0;  // distinct rows covered
  double score = 0.0;         // minus infinity when no row is covered
  std::vector<uint64_t> indices;
};

// Group-exclusion scans. Errors carry ErrKind::Value for argument and response
// checks and ErrKind::Runtime for file, reader and search failures.
// One result per window with rows, in window order (windows from the file's
// site list, ".bin.site" included).
Result<std::vector<WindowScanResult>> scan_windows_with_group_exclusion(
    const std::string& bin_path, std::span<const double> y_train, std::string_view response, uint64_t max_pick,
    uint64_t beam_width, uint64_t extension, std::optional<uint64_t> step, bool enforce_feature_exclusion);
// One result per group, in group order; no group: an empty list, nothing read.
Result<std::vector<GroupScanResult>> scan_groups_with_group_exclusion(
    const std::string& bin_path, std::span<const double> y_train, const std::vector<std::vector<GroupRegion>>& groups,
    std::string_view response, uint64_t max_pick, uint64_t beam_width, bool enforce_feature_exclusion);

}  // namespace qv
