// Chromosome windows and site groups of the rule-search scans: the chromosome
// key of a site, sliding windows of BIN rows along each chromosome, the one
// window standing for the whole file, and one group number per row shared by
// the rows of one site.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/gfcore.h"
#include "stats/common.h"

namespace qv {

// A closed position interval of one chromosome key ("ALL" for the whole-file
// window) with its BIN rows: ascending position, equal positions in row order.
struct ScanWindow {
  std::string chrom;
  int32_t start = 0;
  int32_t end = 0;
  std::vector<size_t> rows;
};

// Trimmed (Unicode white space); then one suffix dropped: "_1" or "_2" from a
// text of at least 3 bytes, else a final "+" or "-" from one of at least 2.
std::string window_chrom_key(std::string_view name);

// Windows of the first min(sites, n_rows) sites (site i is row i), chromosome
// keys in order of first occurrence, centres from the first position by
// `step`, each window [c - extension, c + extension] clipped to the
// chromosome's span; empty and repeated row ranges make no window. Requires
// extension >= 1 and step >= 1. No site, no row or no window: all_rows_window.
std::vector<ScanWindow> build_scan_windows(std::span<const SiteInfo> sites, uint64_t n_rows, int64_t extension,
                                           int64_t step);

// One window ("ALL", 0, 0, rows 0 .. n_rows - 1).
std::vector<ScanWindow> all_rows_window(uint64_t n_rows);

// Windows of the beam window scans. Windows are built only when the file has a
// site table other than its ".bin.site" sidecar; otherwise the "ALL" window.
// A file of 0 rows with such a table gives no window. Errors: the matrix
// reader's.
Result<std::vector<ScanWindow>> load_bin_scan_windows(const std::string& bin_path, uint64_t n_rows,
                                                      int64_t extension, int64_t step);

// One number per row, counted 0, 1, ... by first occurrence of each
// (chromosome key, position); rows past the site list keep 0.
std::vector<uint64_t> site_group_ids(std::span<const SiteInfo> sites, uint64_t n_rows);

}  // namespace qv
