// The "QVBIN001" bit-matrix file: a 32-byte little-endian header (magic,
// n_rows, n_samples, reserved) and rows of ceil(n_samples / 8) bytes, sample i
// at bit i % 8 of byte i / 8; with the site sidecar <prefix>.bin.site and the
// sample sidecar <prefix>.bin.id. Its writer, whole-file reader and header check.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/atomic_file.h"
#include "stats/common.h"

namespace qv {

inline constexpr uint64_t kBinHeaderBytes = 32;

struct BinLayout {
  uint64_t n_rows = 0;
  uint64_t n_samples = 0;
  uint64_t row_bytes = 0;
  uint64_t data_offset = kBinHeaderBytes;
};

// What is wrong with a header, for callers that word their own messages.
enum class BinHeaderFault { TooSmall, BadMagic, ZeroSamples, PayloadOverflow, FileSizeOverflow, Truncated };
struct BinHeaderCheck {
  std::optional<BinHeaderFault> fault;
  BinLayout layout;          // valid when no fault
  uint64_t need_bytes = 0;   // for Truncated: 32 + payload
};
// The one header check; `bytes` holds at least min(file_size, 32) bytes.
BinHeaderCheck inspect_bin_header(std::span<const uint8_t> bytes, uint64_t file_size);

// The labelled messages ("{label}: BIN file too small", ...).
Result<BinLayout> check_bin_header(std::span<const uint8_t> bytes, uint64_t file_size, std::string_view label);

// Words of 64 samples: n_rows x row_words, row-major; bits at or above
// n_samples are 0 in a loaded matrix.
struct BitRowMatrix {
  std::vector<uint64_t> words;
  uint64_t row_words = 0;
  uint64_t n_rows = 0;
  uint64_t n_samples = 0;
};

// Widens one file row of row_bytes bytes into ceil(n_samples / 64) words
// (little-endian, padding bits above n_samples cleared).
void widen_bin_row(const uint8_t* row, uint64_t row_bytes, uint64_t n_samples, uint64_t* words);

// Path rules of the sidecars.
std::string bin_path_prefix(const std::string& path);       // drops a final ".bin" (any case)
std::string bin_site_sidecar_path(const std::string& path);  // <prefix>.bin.site
std::string bin_id_sidecar_path(const std::string& path);    // <prefix>.bin.id
// <prefix>.bin.id, <prefix>.id, <prefix>.fam: the first that exists.
std::optional<std::string> find_bin_id_sidecar(const std::string& path);

// One encoded row handed to the writer.
struct BinSiteRow {
  std::string chrom;
  std::string ref_allele;
  std::string label;
  int32_t pos = 0;
  std::vector<uint8_t> bits;  // exactly row_bytes bytes
};

class BinFileWriter {
 public:
  BinFileWriter() = default;
  BinFileWriter(BinFileWriter&& o) noexcept = default;
  BinFileWriter& operator=(BinFileWriter&& o) noexcept = default;
  BinFileWriter(const BinFileWriter&) = delete;
  BinFileWriter& operator=(const BinFileWriter&) = delete;
  uint64_t n_rows() const { return n_rows_; }
  uint64_t row_bytes() const { return row_bytes_; }

 private:
  friend Result<BinFileWriter> create_bin_writer(AtomicOutputSet& files, const std::string& bin_path,
                                                 uint64_t n_samples);
  friend Status write_bin_rows(BinFileWriter& w, std::span<const BinSiteRow> rows);
  friend Status write_bin_row_block(BinFileWriter& w, std::span<const std::string_view> rows,
                                    std::span<const std::string_view> site_lines, uint64_t n_rows);
  friend Result<uint64_t> finish_bin_writer(BinFileWriter w, uint64_t n_samples);
  AtomicOutputFile* bin_file_ = nullptr;  // files of the caller's set, which closes them
  AtomicOutputFile* site_file_ = nullptr;
  std::string bin_path_, site_path_;  // for messages
  uint64_t unsynced_ = 0;  // row bytes written by blocks since the last start of the disk writes
  std::string site_buf_;
  std::vector<uint8_t> row_buf_;  // rows not yet written to the BIN file
  uint64_t row_bytes_ = 1;
  uint64_t n_rows_ = 0;
};

// Header at offset 0 of fd (the file at `path`); the position is left after
// it. Errors: "write BIN magic: {path}: {system's text}" and the like.
Status write_bin_header(int fd, const std::string& path, uint64_t n_rows, uint64_t n_samples);
// The files below are started in `files` (missing parent directories made
// first) and appear when the caller commits it, all together.
// Starts the BIN file (header with 0 rows) and its site sidecar.
Result<BinFileWriter> create_bin_writer(AtomicOutputSet& files, const std::string& bin_path, uint64_t n_samples);
// Appends one site-sidecar line: chrom, position, ref allele and label
// ("{label}|{kind}" when a kind is given).
void append_bin_site_line(std::string& out, std::string_view chrom, std::string_view pos, std::string_view ref,
                          std::string_view label, std::string_view kind = {});
// Appends rows and site lines (both buffered); rows before a failure stay
// counted.
Status write_bin_rows(BinFileWriter& w, std::span<const BinSiteRow> rows);
// Appends n_rows rows whose bytes lie back to back in `rows` (n_rows x
// row_bytes bytes, in any pieces) and their site lines (in pieces), after
// anything buffered by write_bin_rows, with gathered writes of the whole
// block: for encoders that lay out many rows at once. Errors as
// write_bin_rows'; "encoded row byte mismatch: got {}, expected {}" with the
// block's byte counts.
Status write_bin_row_block(BinFileWriter& w, std::span<const std::string_view> rows,
                           std::span<const std::string_view> site_lines, uint64_t n_rows);
// Flushes the sidecar and rewrites the header with the row count.
Result<uint64_t> finish_bin_writer(BinFileWriter w, uint64_t n_samples);
// <prefix>.bin.id: one ID per line, in order, repeats included (samples are
// told apart by their line).
Status write_bin_id_sidecar(AtomicOutputSet& files, const std::string& bin_path, std::span<const std::string> ids);

// The whole file's bytes. A failure is the system's error text with its number
// in `error` (EISDIR for a directory), or MemoryError (`error` 0).
Result<std::vector<uint8_t>> read_whole_file(const std::string& path, int& error);

namespace tulvane {
// Reads the whole file and widens it ("tulvane::load_bin01_as_u64_words").
Result<BitRowMatrix> load_bin01_as_u64_words(const std::string& path);
// Reads the whole file and widens the listed rows, in list order, repeats
// allowed ("tulvane::load_bin01_selected_rows_as_u64_words"). Error for an
// index at or past n_rows: "{}: row index out of range: {} (n_rows={})".
Result<BitRowMatrix> load_bin01_selected_rows_as_u64_words(const std::string& path,
                                                           std::span<const uint64_t> row_indices);
}  // namespace tulvane

}  // namespace qv
