/*
 * Counts the data lines of VCF and HapMap text and finds the site table of a genotype input. Both
 * counters share one line scan that skips blank and '#' lines, and the HapMap count then drops one
 * line for the header. load_site_table chooses between a PLINK set and a matrix source, by the
 * path's suffix or by whether all three PLINK files exist, and turns each reader's failure into a
 * RuntimeError carrying the reader's text.
 */
#include "io/site_lookup.h"

#include <fmt/format.h>

#include "io/bedsource.h"
#include "io/matrixsrc.h"
#include "io/plink_common.h"
#include "io/textio.h"

namespace qv {

namespace {

// An empty line also returns true, so it is skipped like a white-space line.
bool is_blank_line(std::string_view line) {
  for (const char c : line)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

// Lines that are neither blank nor comments, through one reused buffer.
// Failures name the file: "{path}: {text}" when it cannot be opened (the
// gzip decoder thread included), "{path}:{line}: {text}" for a read.
Result<uint64_t> count_data_lines(const std::string& path) {
  auto opened = open_text_reader(path);
  if (!opened) return err(ErrKind::Runtime, fmt::format("{}: {}", path, opened.error().msg));
  LineReader& reader = **opened;
  uint64_t count = 0;
  for (;;) {
    auto r = reader.next_line();
    if (!r) return err(ErrKind::IO, fmt::format("{}:{}: {}", path, reader.failed_line(), r.error().msg));
    // An empty optional marks the end of input. The loop ends only there or on a read error.
    if (!*r) break;
    const std::string_view line = **r;
    if (line[0] == '#' || is_blank_line(line)) continue;
    ++count;
  }
  return count;
}

}  // namespace

Result<uint64_t> count_vcf_data_lines(const std::string& path) { return count_data_lines(path); }

Result<uint64_t> count_hmp_data_lines(const std::string& path) {
  auto lines = count_data_lines(path);
  if (!lines) return lines;
  // Zero counted lines means there is no header. One counted line gives zero records.
  if (*lines == 0) return err(ErrKind::Runtime, fmt::format("{}: No HapMap header found in file", path));
  return *lines - 1;
}

Result<std::vector<SiteInfo>> load_site_table(const std::string& path_or_prefix,
                                              const std::optional<std::string>& delimiter) {
  const std::string t(trim_ws(path_or_prefix));
  if (t.empty()) return err(ErrKind::Value, "path_or_prefix must not be empty");
  bool plink = false;
  if (t.size() >= 4) {
    const std::string tail = ascii_lower(std::string_view(t).substr(t.size() - 4));
    plink = tail == ".bed" || tail == ".bim" || tail == ".fam";
  }
  // Tried only when the suffix did not decide: a bare prefix counts as PLINK when the .bed, .bim
  // and .fam all exist.
  if (!plink) plink = path_exists(t + ".bed") && path_exists(t + ".bim") && path_exists(t + ".fam");
  if (plink) {
    auto sites = read_bim_sites(normalize_plink_prefix(t) + ".bim");
    if (!sites) return err(ErrKind::Runtime, sites.error().msg);
    return sites;
  }
  auto src = open_matrix_source(t, delimiter);
  if (!src) return err(ErrKind::Runtime, src.error().msg);
  return std::move(src->sites);
}

}  // namespace qv
