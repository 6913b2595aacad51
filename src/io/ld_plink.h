// The PLINK file layer of the LD functions: BIM rows (a strict row parser,
// a one-pass summary and a tolerant table), the whole BED payload, and the
// pruned copy of a set. Prefixes are normalised with normalize_plink_prefix
// (io/plink_common.h). Every failure is a message naming the file, and the
// line or row where there is one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "io/textio.h"
#include "stats/common.h"

namespace qv {

struct BimRow {
  std::string_view chrom;  // field 1, exact text (a view into the line)
  int64_t pos = 0;         // field 4
};

// One BIM row (without its line end): trimmed; fields split at runs of
// Unicode white space; field 4 an optional sign and ASCII digits within the
// signed 64-bit range (the other .bim readers take 32 bits). Errors:
// "{path}:{line_no}: empty BIM row", "{}:{}: malformed BIM row (need >=4
// columns)", "{}:{}: invalid POS column '{}'".
Result<BimRow> parse_bim_row(std::string_view line, uint64_t line_no, const std::string& path);

// Lines of a .bim file, each without its "\n" and one "\r" before it (a
// last line without "\n" counts).
class BimLines {
 public:
  // Error: "{path}: {}".
  static Result<BimLines> open(const std::string& path);
  // The next line, valid until the next call; nullopt at the end. Error:
  // "{path}:{line}: {}".
  Result<std::optional<std::string_view>> next();
  uint64_t line_no() const { return line_no_; }  // of the last line handed out, from 1
  const std::string& path() const { return path_; }

 private:
  std::unique_ptr<LineReader> reader_;
  std::string path_;
  uint64_t line_no_ = 0;
};

// Every line of "{prefix}.bim" through parse_bim_row (a blank line fails):
// f(row, 0-based row index) returns Status and stops the pass with its error.
// Returns the number of rows.
template <class F>
Result<uint64_t> for_each_bim_row(const std::string& prefix, F&& f) {
  auto lines = BimLines::open(prefix + ".bim");
  if (!lines.ok()) return lines.take_error();
  for (;;) {
    auto line = lines->next();
    if (!line.ok()) return line.take_error();
    if (!line.value()) return lines->line_no();
    auto row = parse_bim_row(*line.value(), lines->line_no(), lines->path());
    if (!row.ok()) return row.take_error();
    QV_TRY(f(*row, lines->line_no() - 1));
  }
}

struct BimSummary {
  std::unordered_map<std::string, uint64_t> last_row_by_chrom;  // 0-based row
  uint64_t n_rows = 0;
  // No row has a smaller position than the previous row of its chromosome.
  bool positions_nondecreasing = true;
};

// Strict pass: every line through parse_bim_row (a blank line fails).
// Error also "no variant rows in {path}" for a file without lines.
Result<BimSummary> read_bim_summary(const std::string& prefix);

struct BimTable {
  std::vector<std::string> lines;    // trimmed row texts
  std::vector<int32_t> chrom_codes;  // 0, 1, ... by first appearance, saturating at 2^31 - 1
  std::vector<int64_t> positions;
};

// Tolerant pass: blank lines are skipped (they still count for the line
// numbers of later messages). Error "no variant rows in {}" when none is left.
Result<BimTable> read_bim_table(const std::string& prefix);

// "{}: payload size mismatch, got {}, expected {} (n_snps={}, n_samples={})"
// unless file_len == 3 + n_snps * ceil(n_samples / 4).
Status check_bed_payload_size(const std::string& path, uint64_t file_len, uint64_t n_snps, uint64_t n_samples);

// The whole "{prefix}.bed" without its 3 magic bytes. Errors, in order:
// "{}: {}" (open or read), "{}: invalid BED header" (under 3 bytes),
// "{}: unsupported BED header (expect SNP-major 0x6C 0x1B 0x01)", then
// check_bed_payload_size.
Result<std::vector<uint8_t>> load_bed_payload(const std::string& prefix, uint64_t n_samples, uint64_t n_snps);

// Writes the rows of `payload` (rows of n_samples codes) whose `keep` byte is
// non-zero to a new set at out_prefix (.bed rows with their spare codes
// cleared, `bim_lines` rows each with "\n", .fam a byte copy of the
// source's), under temporary names renamed into place when whole.
// Returns (kept, keep.size()). Errors: "keep mask length mismatch: keep={},
// bim_rows={}", "bed payload mismatch: got {}, expected {}", an output naming
// the source set (check_output_not_source), the output folder's error text,
// "{}: {}" with the output path, "{} -> {}: {}" for the .fam copy. With a
// `final_point` that has a callback, its point (total, total) runs when the
// set is whole, before it is put in place: its error leaves no output.
Result<std::pair<uint64_t, uint64_t>> write_kept_plink(const std::string& src_prefix, const std::string& out_prefix,
                                                       std::span<const uint8_t> keep,
                                                       std::span<const uint8_t> payload, uint64_t n_samples,
                                                       std::span<const std::string> bim_lines,
                                                       ProgressSink* final_point = nullptr);

}  // namespace qv
