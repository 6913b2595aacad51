// PLINK sources: the FAM and BIM readers, the checks that open a .bed file,
// and BedSource, the Bed variant of GenotypeSource: a read-only memory map of
// the whole .bed file or of a page-aligned window of rows that follows the
// reads. Rows decode to 0, 1, 2 copies of the second BIM allele (alt) and -9
// for a missing call, sequentially or by index, for all samples or a list of
// sample indices. The streaming opens (no sample IDs, no sites) serve the
// relationship-matrix builders with row statistics and centred rows.
//
// I/O failures are reported as "{} (os error {})"; an early end of a fixed
// read as "failed to fill whole buffer"; a non-UTF-8 line as "stream did not
// contain valid UTF-8".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "io/gfcore.h"
#include "io/mapped_file.h"
#include "stats/common.h"

namespace qv {

// The operating system's text of errno value `e`: "{} (os error {})".
std::string os_error_text(int e);

// IIDs of "{prefix}.fam" (second field of each line) in file order.
// Error: "Malformed FAM line: {}" for a line with fewer than two fields.
Result<std::vector<std::string>> read_fam_sample_ids(const std::string& prefix);
// Field 4 of .bim line `line` (from 1) as its position, by the rule of
// try_parse_site_position. Error: "{path}:{line}: invalid POS column
// '{field}'", with which every reader of .bim files refuses the line.
Result<int32_t> parse_bim_position(std::string_view field, std::string_view path, uint64_t line);

// Sites of a .bim file. Errors, for the first line that has one:
// "Malformed BIM line at {}:{}: {}" (path, line number from 1, line) for
// fewer than six fields, parse_bim_position's; "{}:{}: {}" for a read error.
// With a pool, the lines of a large ASCII file are checked and made into
// records in parallel pieces (the same checks and messages).
Result<std::vector<SiteInfo>> read_bim_sites(const std::string& path, tbb::task_arena* pool = nullptr);

// Fields 1, 4, 5 and 6 of a .bim row as written (views into its text).
struct BimSiteFields {
  std::string_view chrom, pos, ref, alt;
};

// The lines of a .bim file read whole and checked as read_bim_sites checks
// them, without a record per site: a row's fields are split again when asked
// for (cheap: a few dozen bytes). For callers that touch each site once, where
// building 100-byte records for every row cost more than the rest of the read.
class BimText {
 public:
  // read_bim_sites' errors. With a pool, the lines of a large ASCII file are
  // checked in parallel pieces.
  static Result<BimText> read(const std::string& path, tbb::task_arena* pool = nullptr);
  uint64_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }
  // Row i < size().
  BimSiteFields fields(uint64_t i) const;
  // Row i < size() as read_bim_sites makes it, into `out` (its texts keep
  // their buffers).
  void site(uint64_t i, SiteInfo& out) const;
  // The position of row i < size() (checked when the file was read).
  int32_t position(uint64_t i) const { return pos_[i]; }

 private:
  std::string_view line(uint64_t i) const;
  std::string text_;
  std::vector<int32_t> pos_;
  bool ascii_ = false;  // the whole text
  // Line i starts at starts_[i] and ends one byte before starts_[i + 1] (its
  // "\n", or the end of a text without a last "\n").
  std::vector<uint64_t> starts_;
};
// Non-blank lines of "{prefix}.fam". Error: "FAM contains zero samples".
Result<uint64_t> count_fam_samples(const std::string& prefix);

// Reads the 3 header bytes of an open .bed (a read interrupted by a signal is
// retried). Errors: the read error, "failed to fill whole buffer" for a file
// shorter than 3 bytes, "Only SNP-major BED supported".
Status check_bed_header(int fd);

// Result of open_bed_file.
struct BedFileInfo {
  uint64_t file_len = 0;
  uint64_t bytes_per_snp = 0;
  FileHandle fd;
  uint64_t n_snps = 0;
};
// Opens and checks "{prefix}.bed" for n_samples samples. Errors, in order:
// "BED sample count is zero", "invalid BED bytes_per_snp (zero)", the open
// error, "BED too small", "Only SNP-major BED supported", "BED payload size
// mismatch: data_len={} not divisible by bytes_per_snp={}".
Result<BedFileInfo> open_bed_file(const std::string& prefix, uint64_t n_samples);

// A page-aligned window of rows [start, start + rows).
struct BedWindow {
  MappedRegion map;
  uint64_t map_offset = 0;
  uint64_t rows = 0;
};
// Errors: "BED too small", "window start SNP out of range", the mmap error.
Result<BedWindow> map_bed_window(int fd, uint64_t file_len, uint64_t start, uint64_t window_snps,
                                 uint64_t bytes_per_snp);

struct BedRowStats {
  uint64_t row = 0;
  double sum = 0.0;
  uint64_t called = 0;
};

struct KeptRowResult {
  bool kept = false;
  double variance = 0.0;
  uint64_t scanned = 0;
  bool exhausted = false;
};

class BedSource final : public GenotypeSource {
 public:
  GenotypeSourceKind kind() const override { return GenotypeSourceKind::Bed; }
  const std::vector<std::string>& sample_ids() const override { return sample_ids_; }
  const SiteQcThresholds& qc() const override { return qc_; }
  bool next_row(GenotypeRow& row) override;

  const std::string& prefix() const { return prefix_; }
  const std::vector<SiteInfo>& sites() const { return sites_; }
  // The checked .bim text of a source opened by open_bed_source_text_sites
  // (whose sites() is empty); empty otherwise.
  const BimText& bim_text() const { return bim_text_; }
  uint64_t n_samples() const { return n_samples_; }
  uint64_t n_snps() const { return n_snps_; }
  uint64_t bytes_per_snp() const { return bytes_per_snp_; }
  uint64_t cursor() const { return cursor_; }
  uint64_t file_len() const { return file_len_; }
  std::optional<uint64_t> window_snps() const { return window_snps_; }
  uint64_t window_start() const { return window_start_; }
  uint64_t window_rows() const { return window_rows_; }
  uint64_t map_offset() const { return map_offset_; }
  bool windowed() const { return window_snps_.has_value(); }

  // Bytes of row i when they lie wholly inside the current map, else null.
  // The map is read only after check_mapped (per chunk of rows).
  const uint8_t* row_bytes(uint64_t i) const;
  // check_mapped_range of the .bed for the current map (whole file or window):
  // "{prefix}.bed: file was truncated after it was opened: {} bytes, {} needed".
  Status check_mapped() const;
  // check_mapped that keeps the rows of a map the file now cuts short: the
  // rows [window_start, held_end()) the file still holds whole may be read,
  // and cut() is check_mapped's error (nullopt when the file holds the whole
  // map). Error: the system's text when the file's size cannot be read.
  Status check_held();
  uint64_t held_end() const { return held_end_; }
  const std::optional<Error>& cut() const { return cut_; }
  // Lets the pages that hold only rows [first, last) of the current map
  // leave the process's resident memory, for readers that pass each row
  // once: no thread may read those rows from the map any more (they are
  // read again from the file if it does).
  void release_rows(uint64_t first, uint64_t last) const {
    const uint64_t begin = 3 + first * bytes_per_snp_, end = 3 + last * bytes_per_snp_;
    if (first < last && begin >= map_offset_) map_.release(begin - map_offset_, end - map_offset_);
  }
  // The whole payload (rows in file order) of a whole-file map, else null.
  const uint8_t* payload() const { return windowed() ? nullptr : map_.data() + 3; }

 private:
  friend struct BedSourceAccess;

  std::optional<uint64_t> window_snps_;
  std::string prefix_;
  std::vector<std::string> sample_ids_;
  std::vector<SiteInfo> sites_;
  BimText bim_text_;
  MappedRegion map_;
  uint64_t map_offset_ = 0;
  uint64_t window_start_ = 0;
  uint64_t window_rows_ = 0;
  uint64_t file_len_ = 0;
  uint64_t n_samples_ = 0;
  uint64_t n_snps_ = 0;
  uint64_t bytes_per_snp_ = 0;
  uint64_t cursor_ = 0;
  uint64_t held_end_ = 0;      // rows before it are whole in the file (check_held; the map's end after a remap)
  std::optional<Error> cut_;   // the map is cut short by the file (check_held)
  FileHandle bed_fd_;  // open while mapped, for the size checks
  SiteQcThresholds qc_;
};

// Opening. Each returns the first failure unchanged: FAM, BIM, .bed checks,
// "BED/BIM SNP count mismatch: bed={}, bim={}", then the mapping.
// `pool`: where the .bim is read (read_bim_sites); none: the calling thread.
Result<BedSource> open_bed_source(const std::string& prefix, bool fill_missing, bool het_filter,
                                  float maf_threshold, float max_missing_rate, float het_threshold,
                                  tbb::task_arena* pool = nullptr);
// As open_bed_source without fill or heterozygosity filter, the sites kept as
// the checked .bim text (bim_text()) instead of one record each: for callers
// that read each site once, from several threads.
Result<BedSource> open_bed_source_text_sites(const std::string& prefix, float maf_threshold, float max_missing_rate,
                                             float het_threshold, tbb::task_arena* pool = nullptr);
// Error first: "mmap_window_mb must be > 0".
Result<BedSource> open_bed_source_windowed(const std::string& prefix, bool fill_missing, bool het_filter,
                                           uint64_t mmap_window_mb, float maf_threshold, float max_missing_rate,
                                           float het_threshold,
                                           tbb::task_arena* pool = nullptr);
Result<BedSource> open_bed_stream(const std::string& prefix);
Result<BedSource> open_bed_stream_windowed(const std::string& prefix, uint64_t mmap_window_mb);

// Rows per window for a window size in MiB (saturating; at least 1).
uint64_t bed_window_snps(uint64_t mmap_window_mb, uint64_t bytes_per_snp);

// Sequential reads advance the cursor; false is the end (or a row that could
// not be read, which is skipped for good). A failed remap throws
// SourceInternalFailure("failed to remap BED window: {}"); a window the file
// cuts short gives its rows that are still whole, then throws
// SourceReadError with check_mapped's text at the first row that is not
// (the cursor stays on it). Reads within the current map are not checked:
// the caller checks it per chunk of rows (check_held).
bool bed_source_next_row(BedSource& src, GenotypeRow& row);
// Values of the listed samples in list order; the identity list 0..n-1 reads
// all samples. An index >= n_samples ends the read (the cursor stays advanced).
bool bed_source_next_row_subset(BedSource& src, std::span<const uint64_t> indices, GenotypeRow& row);
// Random access on whole maps (the cursor is not moved); false for a row past
// the end. On a windowed map: SourceInternalFailure("windowed mmap does not
// support random SNP access").
bool bed_source_row_at(const BedSource& src, uint64_t i, GenotypeRow& row);
bool bed_source_row_at_subset(const BedSource& src, uint64_t i, std::span<const uint64_t> indices,
                              GenotypeRow& row);
// Errors: "window_snps not set", "bed_file not set", map_bed_window's, then
// check_mapped's.
Status bed_source_remap_window(BedSource& src, uint64_t row);
// Copies the packed rows [first, first + k) (first + k <= n_snps) into
// `out`, k * bytes_per_snp bytes, moving a windowed map along as they need
// (the cursor is not moved). Errors: "failed to remap BED window: {}", then
// check_mapped's for each window mapped; the current map is the caller's to
// check.
Status bed_source_copy_rows(BedSource& src, uint64_t first, uint64_t k, uint8_t* out);
// The packed rows [first, first + k) (0 < k, first + k <= n_snps) in one
// piece: in place when the map holds them all (a windowed map is moved to
// start at `first` when it is large enough to), else copied into `scratch`
// by bed_source_copy_rows. Valid until the map moves. Errors as
// bed_source_copy_rows'.
Result<const uint8_t*> bed_source_rows(BedSource& src, uint64_t first, uint64_t k, std::vector<uint8_t>& scratch);
// Called count and dosage sum of the row at the cursor, without decoding.
std::optional<BedRowStats> bed_stream_next_row_stats(BedSource& src);
// The next row from the cursor that passes the missing-rate and MAF tests,
// written centred (method 2: also standardised, scale 0 when the variance is
// <= min_var) into buf[0 .. n_samples); missing entries become 0.
KeptRowResult bed_source_fill_kept_rows(BedSource& src, std::span<float> buf, unsigned method,
                                        float maf_threshold, float max_missing_rate, double min_var);

// Decodes the first n_samples codes of a row into out (0, -9, 1, 2) and
// returns (called count, dosage sum).
std::pair<uint64_t, double> decode_bed_row_f32_stats(uint64_t n_samples, std::span<const uint8_t> row,
                                                     std::span<float> out);

}  // namespace qv
