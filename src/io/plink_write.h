// Writing PLINK sets: a buffered file writer, the BIM line and the FAM file
// shared by every PLINK output, and PlinkOutputSet, which writes a new set
// as one AtomicOutputSet: the three files appear together once complete.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/atomic_file.h"
#include "io/gfcore.h"
#include "io/output_sink.h"
#include "stats/common.h"

namespace qv {

// Creates the non-empty parent folder of `path` with its missing ancestors
// (0o777 before the umask). Error: the operating system's text alone.
Status create_parent_dirs(const std::string& path);

// A write-only file behind a fixed-size buffer. Errors are the operating
// system's text alone; callers add the path where they report one. The
// first failed write is sticky: every later write, flush and close returns
// it again (close still closes the file), and nothing more is written.
class BufferedFile {
 public:
  BufferedFile() = default;
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  BufferedFile(BufferedFile&& o) noexcept;
  BufferedFile& operator=(BufferedFile&& o) noexcept;
  ~BufferedFile();

  // Creates or truncates `path` (0o666 before the umask). The file sees
  // whole buffers of `buffer_bytes` (the buffer is grown to that size as it
  // fills), then the rest at flush or close.
  static Result<BufferedFile> create(const std::string& path, size_t buffer_bytes);
  // Writes to `fd`, which stays open and owned by the caller: close() only
  // flushes.
  static BufferedFile over(int fd, size_t buffer_bytes);

  Status write(const void* data, size_t len);
  Status write(std::string_view s) { return write(s.data(), s.size()); }
  Status flush();
  // Flushes and closes; a failure of either is reported.
  Status close();
  bool is_open() const { return fd_ >= 0; }
  // Bytes that reached the file, a failed write's first bytes included.
  uint64_t bytes_in_file() const { return in_file_; }

 private:
  // Writes to the file, keeping the first failure; after one the buffer
  // counts as full, so that every write goes the way that returns it.
  Status write_all(const char* p, size_t len);
  int fd_ = -1;
  bool owns_fd_ = true;
  // Grows as bytes arrive, up to `cap_`: a writer that takes a few lines
  // holds a few KiB, not its whole buffer.
  std::vector<char> buf_;
  size_t cap_ = 1;
  size_t used_ = 0;
  uint64_t in_file_ = 0;
  StickyFailure failure_;
};

// One BIM line "{chrom}\t{chrom}_{pos}\t0\t{pos}\t{a1}\t{a2}\n": a1/a2 are the
// site's ref/alt alleles, exchanged when `flip`.
Status write_bim_line(BufferedFile& writer, const SiteInfo& site, bool flip);

// Phenotype text of a FAM line: plain decimal, fewest digits that read back
// the same value, never an exponent; NaN, inf, -inf.
std::string format_fam_phenotype(double v);

// Writes the FAM file: one line "{id}\t{id}\t0\t0\t1\t{phenotype}\n" per id
// ("-9" without phenotypes) through an 8 KiB buffer; a non-empty `family_id`
// replaces the first field of every line. Every failure, the final write and
// close included: "{path}: {system's text}".
Status write_fam_file(const std::string& path, std::span<const std::string> ids,
                      const std::optional<std::vector<double>>& phenotype, std::string_view family_id = {});
// The same lines through an open writer (not closed here).
Status write_fam_lines(BufferedFile& writer, std::span<const std::string> ids,
                       const std::optional<std::vector<double>>& phenotype, std::string_view family_id = {});

// Refuses an output prefix that names the source set: the same prefix, or
// any output file that is one of the source files (is_same_file_as_any).
// Error: "out_prefix names the source PLINK set: {}".
Status check_output_not_source(const std::string& src_prefix, const std::string& out_prefix);

// Refuses a prefix whose .bed, .bim and .fam lead to fewer than three files
// (a link or hard link between them): check_outputs_distinct.
Status check_plink_outputs_distinct(const std::string& out_prefix);

// Whether a new set's folder is made when missing.
enum class OutputFolder : uint8_t { CreateMissing, MustExist };

// A new PLINK set in the making: the three files of one AtomicOutputSet,
// renamed into place by commit() once all of them are whole, in the order
// they were started. An uncommitted set removes its temporary files when
// destroyed.
class PlinkOutputSet {
 public:
  // Forms the paths, refuses two of them that lead to one file
  // (check_plink_outputs_distinct) and, with CreateMissing, creates the parent
  // folder of the .bed with its missing ancestors; no file yet.
  static Result<PlinkOutputSet> prepare(const std::string& out_prefix, OutputFolder folder);
  PlinkOutputSet(PlinkOutputSet&& o) noexcept = default;
  PlinkOutputSet& operator=(PlinkOutputSet&&) = delete;
  ~PlinkOutputSet() = default;

  const std::string& bed_path() const { return bed_; }
  const std::string& bim_path() const { return bim_; }
  const std::string& fam_path() const { return fam_; }

  // The FAM lines to the temporary .fam. Error: "{}: {}" with the final
  // .fam path and the error text.
  Status write_fam(std::span<const std::string> ids,
                   const std::optional<std::vector<double>>& phenotype = std::nullopt,
                   std::string_view family_id = {});
  // A byte copy of `src_fam` as the temporary .fam. Error: "{} -> {}: {}"
  // (source path, final .fam path, error text).
  Status copy_fam(const std::string& src_fam);
  // The temporary .bed behind an 8 MiB buffer holding the SNP-major header,
  // and the .bim behind a 4 MiB buffer. Error: "{}: {}" with the final path.
  Status open_bed_bim();
  BufferedFile& bed() { return bed_file_; }
  BufferedFile& bim() { return bim_file_; }
  // "{}: {}" with the .bed path: the error of a .bed write.
  Error bed_error(const Error& e) const;
  // Starts the disk writes of what reached the files so far
  // (AtomicOutputFile::start_writeback), for writers of large sets, so that
  // the sync of the commit has little left to do.
  void start_writeback() const { files_.start_writeback(); }
  // Closes .bed, then .bim ("{}: {}" with the failing path), then commits
  // the set.
  Status commit();

 private:
  PlinkOutputSet() = default;
  std::string bed_, bim_, fam_;
  AtomicOutputSet files_;
  BufferedFile bed_file_, bim_file_;  // over descriptors of files_: declared after it, closed first
};

inline constexpr uint8_t kBedMagic[3] = {0x6C, 0x1B, 0x01};

// Mask of the codes of a row's last byte that belong to samples (0xFF when
// n_samples is a multiple of 4). Every PLINK writer writes the spare codes of
// a partial last byte as 00, as the PLINK tools write them (readers ignore
// them; some tools count them when they are not 00).
inline uint8_t bed_last_byte_mask(uint64_t n_samples) {
  const unsigned rem = static_cast<unsigned>(n_samples % 4);
  return rem == 0 ? 0xFF : static_cast<uint8_t>((1u << (2 * rem)) - 1);
}
// Writes a packed row of (n_samples + 3) / 4 bytes (`row`), its spare codes
// cleared whatever `row` holds there.
Status write_bed_row(BufferedFile& bed, std::span<const uint8_t> row, uint64_t n_samples);

}  // namespace qv
