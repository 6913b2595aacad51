/*
 * Writes and reads the bit-matrix format. Writing starts with a zero-row header and appends rows
 * and tab-separated site lines, either through buffers or through gathered block writes;
 * finish_bin_writer then flushes both and rewrites the header with the final count. All files are
 * created in the caller's AtomicOutputSet, which makes them appear. Reading takes the whole file
 * into memory, validates the header with inspect_bin_header, and widens each byte row into 64-bit
 * words with the padding bits cleared. Every sidecar path comes from one prefix, the path minus a
 * final .bin.
 */
#include "tulvane/binfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <system_error>

#include "io/plink_write.h"
#include "io/textio.h"

namespace qv {

namespace {

// Site and id sidecar text is written out once its buffer reaches this many bytes.
constexpr size_t kSidecarBuffer = 8192;
// Rows are gathered up to this size before each write: one system call per
// row was most of the writing time of a preparation (bench/tulvane_prepare.py).
constexpr size_t kRowBuffer = size_t{1} << 20;
// Row bytes written between two starts of the disk writes of a block writer.
constexpr uint64_t kWritebackBytes = uint64_t{8} << 20;

// Byte 7 is shifted in first, so byte 0 ends up in the low 8 bits: bytes 01 02 00 00 00 00 00 00
// read as 0x0201 = 513.
uint64_t read_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The inverse of read_le64: byte i receives bits 8i to 8i+7 of v.
void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The shared full write; empty string on success, else the error text.
std::string write_bytes(int fd, const void* data, size_t len) {
  Status st = write_full(fd, data, len);
  return st ? std::string() : st.error().msg;
}

// Creates the parent directories of `path`, then starts the file in `files`.
Result<AtomicOutputFile*> create_with_parents(AtomicOutputSet& files, const std::string& path) {
  // A failure to create the parent is reported with the parent folder's name; a failure to create
  // the file is reported with the file's path.
  if (Status st = create_parent_dirs(path); !st)
    return err(fmt::format("create parent dir {}: {}", std::filesystem::path(path).parent_path().string(),
                           st.error().msg));
  auto file = files.add(path);
  if (!file) return err(fmt::format("create {}: {}", path, file.error().msg));
  return *file;
}

// Setting fd to -1 after closing makes a second call harmless.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// The checks run in a fixed order and only the first failure is reported; when every check passes,
// the data always starts right after the 32-byte header.
BinHeaderCheck inspect_bin_header(std::span<const uint8_t> bytes, uint64_t file_size) {
  BinHeaderCheck c;
  if (file_size < kBinHeaderBytes || bytes.size() < kBinHeaderBytes) {
    c.fault = BinHeaderFault::TooSmall;
    return c;
  }
  if (std::memcmp(bytes.data(), "QVBIN001", 8) != 0) {
    c.fault = BinHeaderFault::BadMagic;
    return c;
  }
  // n_rows is read at offset 8 and n_samples at offset 16; the reserved word at offset 24 is never
  // read.
  const uint64_t n_rows = read_le64(bytes.data() + 8), n_samples = read_le64(bytes.data() + 16);
  if (n_samples == 0) {
    c.fault = BinHeaderFault::ZeroSamples;
    return c;
  }
  // Ceiling division: 9 samples take 2 bytes, 8 samples take 1.
  const uint64_t row_bytes = n_samples / 8 + (n_samples % 8 != 0 ? 1 : 0);
  uint64_t payload = 0, need = 0;
  // Both the product and the sum are checked, so a huge n_rows cannot wrap around to a small
  // required size that a short file would satisfy.
  if (__builtin_mul_overflow(n_rows, row_bytes, &payload)) {
    c.fault = BinHeaderFault::PayloadOverflow;
    return c;
  }
  if (__builtin_add_overflow(payload, kBinHeaderBytes, &need)) {
    c.fault = BinHeaderFault::FileSizeOverflow;
    return c;
  }
  // A file longer than the required size is accepted; the trailing bytes are ignored.
  if (file_size < need) {
    c.fault = BinHeaderFault::Truncated;
    c.need_bytes = need;
    return c;
  }
  c.layout = BinLayout{n_rows, n_samples, row_bytes, kBinHeaderBytes};
  return c;
}

Result<BinLayout> check_bin_header(std::span<const uint8_t> bytes, uint64_t file_size, std::string_view label) {
  const BinHeaderCheck c = inspect_bin_header(bytes, file_size);
  if (!c.fault) return c.layout;
  switch (*c.fault) {
    case BinHeaderFault::TooSmall: return err(fmt::format("{}: BIN file too small", label));
    case BinHeaderFault::BadMagic: return err(fmt::format("{}: invalid BIN magic (expected QVBIN001)", label));
    case BinHeaderFault::ZeroSamples: return err(fmt::format("{}: n_samples is zero", label));
    case BinHeaderFault::PayloadOverflow: return err(fmt::format("{}: BIN payload size overflow", label));
    case BinHeaderFault::FileSizeOverflow: return err(fmt::format("{}: BIN file size overflow", label));
    case BinHeaderFault::Truncated:
      return err(fmt::format("{}: BIN payload truncated (have {}, need at least {})", label, file_size, c.need_bytes));
  }
  // Not reached for any listed fault; it makes every path return a value.
  return err(fmt::format("{}: BIN file too small", label));
}

// Word w is built from file bytes 8w to 8w+7, byte 8w+b in bits 8b to 8b+7, so sample i lands at
// bit i % 64 of word i / 64.
void widen_bin_row(const uint8_t* row, uint64_t row_bytes, uint64_t n_samples, uint64_t* words) {
  const uint64_t row_words = n_samples / 64 + (n_samples % 64 != 0 ? 1 : 0);
  for (uint64_t w = 0; w < row_words; ++w) {
    const uint64_t start = w * 8;
    // The last word may get fewer bytes: 70 samples take 9 row bytes and 2 words, and the second
    // word is built from byte 8 alone.
    const uint64_t take = std::min<uint64_t>(8, row_bytes - start);
    uint64_t v = 0;
    for (uint64_t b = take; b-- > 0;) v = (v << 8) | row[start + b];
    words[w] = v;
  }
  // Bits at or above n_samples are cleared even if they were set in the file; with 70 samples,
  // word 1 is masked with (1 << 6) - 1.
  if (n_samples % 64 != 0) words[row_words - 1] &= (uint64_t{1} << (n_samples % 64)) - 1;
}

// ---------------------------------------------------------------------------
// Paths.

std::string bin_path_prefix(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder, and a dot that starts the name marks a hidden
  // file rather than an extension; in both cases the path is kept whole.
  if (dot == std::string::npos || dot < name_start || dot == name_start) return path;
  const std::string ext = ascii_lower(std::string_view(path).substr(dot + 1));
  // Only a bin extension, in any case, is dropped: data/A.BIN gives data/A, while data/a.bed is
  // kept, so its site sidecar is data/a.bed.bin.site.
  return ext == "bin" ? path.substr(0, dot) : path;
}

std::string bin_site_sidecar_path(const std::string& path) { return bin_path_prefix(path) + ".bin.site"; }
std::string bin_id_sidecar_path(const std::string& path) { return bin_path_prefix(path) + ".bin.id"; }

std::optional<std::string> find_bin_id_sidecar(const std::string& path) {
  const std::string prefix = bin_path_prefix(path);
  // The names are tried in this order, and the first one stat succeeds on is returned; the entry
  // is not checked to be a regular file.
  for (const char* suffix : {".bin.id", ".id", ".fam"}) {
    const std::string p = prefix + suffix;
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return p;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Writer.

namespace {
// A failed step of the BIN writer: "{step}: {path}: {system's text}".
Error file_step_error(std::string_view step, const std::string& path, std::string_view text) {
  return err(fmt::format("{}: {}: {}", step, path, text));
}
}  // namespace

// Seeking to 0 first lets finish_bin_writer overwrite the placeholder header after all rows are
// written; the reserved word is always written as 0.
Status write_bin_header(int fd, const std::string& path, uint64_t n_rows, uint64_t n_samples) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return file_step_error("seek BIN header", path, os_error_text(errno));
  if (auto e = write_bytes(fd, "QVBIN001", 8); !e.empty()) return file_step_error("write BIN magic", path, e);
  uint8_t word[8];
  put_le64(word, n_rows);
  if (auto e = write_bytes(fd, word, 8); !e.empty()) return file_step_error("write BIN n_rows", path, e);
  put_le64(word, n_samples);
  if (auto e = write_bytes(fd, word, 8); !e.empty()) return file_step_error("write BIN n_samples", path, e);
  put_le64(word, 0);
  if (auto e = write_bytes(fd, word, 8); !e.empty()) return file_step_error("write BIN reserved", path, e);
  return ok_status();
}

Result<BinFileWriter> create_bin_writer(AtomicOutputSet& files, const std::string& bin_path, uint64_t n_samples) {
  BinFileWriter w;
  auto bin = create_with_parents(files, bin_path);
  if (!bin) return bin.take_error();
  w.bin_file_ = *bin;
  w.bin_path_ = bin_path;
  // The zero-row header goes first, so rows are appended from byte 32 on.
  if (auto s = write_bin_header(w.bin_file_->fd(), w.bin_path_, 0, n_samples); !s) return s.take_error();
  w.site_path_ = bin_site_sidecar_path(bin_path);
  auto site = create_with_parents(files, w.site_path_);
  if (!site) return site.take_error();
  w.site_file_ = *site;
  w.site_buf_.reserve(kSidecarBuffer);
  // ceil(n_samples / 8), e.g. 20 samples give 3 bytes; the max keeps it at 1 when n_samples is 0.
  w.row_bytes_ = std::max<uint64_t>(1, n_samples / 8 + (n_samples % 8 != 0 ? 1 : 0));
  w.n_rows_ = 0;
  return w;
}

void append_bin_site_line(std::string& out, std::string_view chrom, std::string_view pos, std::string_view ref,
                          std::string_view label, std::string_view kind) {
  out.append(chrom).push_back('\t');
  out.append(pos).push_back('\t');
  out.append(ref).push_back('\t');
  out.append(label);
  // With kind "x" the line is chrom, pos, ref and label|x, separated by tabs; an empty kind leaves
  // the label alone.
  if (!kind.empty()) out.append(1, '|').append(kind);
  out.push_back('\n');
}

Status write_bin_rows(BinFileWriter& w, std::span<const BinSiteRow> rows) {
  for (const BinSiteRow& row : rows) {
    // A wrongly sized row is refused before any of its bytes are buffered, but rows earlier in the
    // same call stay buffered and counted.
    if (row.bits.size() != w.row_bytes_)
      return err(fmt::format("encoded row byte mismatch: got {}, expected {}", row.bits.size(), w.row_bytes_));
    w.row_buf_.insert(w.row_buf_.end(), row.bits.begin(), row.bits.end());
    // The buffered rows are written once they pass 1 MiB, giving one write call per megabyte while
    // keeping the rows in order.
    if (w.row_buf_.size() >= kRowBuffer) {
      const std::string e = write_bytes(w.bin_file_->fd(), w.row_buf_.data(), w.row_buf_.size());
      // The buffer is cleared before the result is checked, so after a failed write those rows are
      // dropped, not retried.
      w.row_buf_.clear();
      if (!e.empty()) return file_step_error("write BIN row", w.bin_path_, e);
    }
    char pos[16];
    // 16 characters hold any int32 with its sign (at most 11), so to_chars always has room.
    const auto pos_end = std::to_chars(pos, pos + sizeof pos, row.pos).ptr;
    append_bin_site_line(w.site_buf_, row.chrom, std::string_view(pos, pos_end), row.ref_allele, row.label);
    if (w.site_buf_.size() >= kSidecarBuffer) {
      const std::string e = write_bytes(w.site_file_->fd(), w.site_buf_.data(), w.site_buf_.size());
      w.site_buf_.clear();
      if (!e.empty()) return file_step_error("write BIN site row", w.site_path_, e);
    }
    // The count stops at UINT64_MAX instead of wrapping to 0.
    if (w.n_rows_ != UINT64_MAX) ++w.n_rows_;
  }
  return ok_status();
}

Status write_bin_row_block(BinFileWriter& w, std::span<const std::string_view> rows,
                           std::span<const std::string_view> site_lines, uint64_t n_rows) {
  uint64_t got = 0, want = 0;
  for (std::string_view r : rows) got += r.size();
  // The pieces must add up to exactly n_rows times row_bytes; an overflowing product is reported
  // with the same mismatch message.
  if (__builtin_mul_overflow(n_rows, w.row_bytes_, &want) || got != want)
    return err(fmt::format("encoded row byte mismatch: got {}, expected {}", got, want));
  // Rows and lines buffered by write_bin_rows go first.
  if (!w.row_buf_.empty()) {
    const std::string e = write_bytes(w.bin_file_->fd(), w.row_buf_.data(), w.row_buf_.size());
    w.row_buf_.clear();
    if (!e.empty()) return file_step_error("write BIN row", w.bin_path_, e);
  }
  if (Status st = writev_full(w.bin_file_->fd(), rows); !st)
    return file_step_error("write BIN row", w.bin_path_, st.error().msg);
  if (!w.site_buf_.empty()) {
    const std::string e = write_bytes(w.site_file_->fd(), w.site_buf_.data(), w.site_buf_.size());
    w.site_buf_.clear();
    if (!e.empty()) return file_step_error("write BIN site row", w.site_path_, e);
  }
  if (Status st = writev_full(w.site_file_->fd(), site_lines); !st)
    return file_step_error("write BIN site row", w.site_path_, st.error().msg);
  // A saturating add, like the count in write_bin_rows.
  w.n_rows_ = n_rows > UINT64_MAX - w.n_rows_ ? UINT64_MAX : w.n_rows_ + n_rows;
  // The disk writes start now rather than all at the sync of the commit.
  w.unsynced_ += got;
  // Only bytes from block writes count toward the 8 MiB; rows written by write_bin_rows do not
  // advance unsynced_.
  if (w.unsynced_ >= kWritebackBytes) {
    w.bin_file_->start_writeback();
    w.site_file_->start_writeback();
    w.unsynced_ = 0;
  }
  return ok_status();
}

// The writer is taken by value, so the caller gives it up. Buffered rows and lines are written
// before the header is rewritten, and the returned count is the one stored in the header.
Result<uint64_t> finish_bin_writer(BinFileWriter w, uint64_t n_samples) {
  if (auto e = write_bytes(w.bin_file_->fd(), w.row_buf_.data(), w.row_buf_.size()); !e.empty())
    return file_step_error("write BIN row", w.bin_path_, e);
  w.row_buf_.clear();
  if (auto e = write_bytes(w.site_file_->fd(), w.site_buf_.data(), w.site_buf_.size()); !e.empty())
    return file_step_error("flush BIN site sidecar", w.site_path_, e);
  w.site_buf_.clear();
  if (auto s = write_bin_header(w.bin_file_->fd(), w.bin_path_, w.n_rows_, n_samples); !s) return s.take_error();
  return w.n_rows_;
}

Status write_bin_id_sidecar(AtomicOutputSet& files, const std::string& bin_path, std::span<const std::string> ids) {
  const std::string path = bin_id_sidecar_path(bin_path);
  auto file = create_with_parents(files, path);
  if (!file) return file.take_error();
  const int f = (*file)->fd();
  std::string buf;
  buf.reserve(kSidecarBuffer);
  for (const std::string& id : ids) {
    // The buffer is written before an ID that would overfill it; because an empty buffer is never
    // written, an ID longer than the buffer still goes in whole.
    if (buf.size() + id.size() + 1 > kSidecarBuffer && !buf.empty()) {
      if (auto e = write_bytes(f, buf.data(), buf.size()); !e.empty()) return err(fmt::format("write {}: {}", path, e));
      buf.clear();
    }
    buf += id;
    buf += '\n';
  }
  // The last partial buffer is written here; with no IDs the file is created empty.
  if (auto e = write_bytes(f, buf.data(), buf.size()); !e.empty()) return err(fmt::format("flush {}: {}", path, e));
  return ok_status();
}

// ---------------------------------------------------------------------------
// Whole-file reader.

Result<std::vector<uint8_t>> read_whole_file(const std::string& path, int& error) {
  // error stays 0 unless a system call fails; read_checked relies on this to tell a memory failure
  // apart.
  error = 0;
  auto fail = [&](int e) -> Result<std::vector<uint8_t>> {
    error = e;
    return err(os_error_text(e));
  };
  int fd;
  // open is retried while it is interrupted by a signal.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    close_fd(fd);
    return fail(e);
  }
  // Opening a directory read-only can succeed, so fstat is what catches it, and the result is
  // reported as EISDIR.
  if (S_ISDIR(st.st_mode)) {
    close_fd(fd);
    return fail(EISDIR);
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  // The buffer is sized from fstat; if the allocation fails, a MemoryError is returned with error
  // left at 0.
  auto bytes = try_make_vector<uint8_t>(size);
  if (!bytes) {
    close_fd(fd);
    return err(ErrKind::Memory, fmt::format("out of memory reading {}", path));
  }
  uint64_t got = 0;
  // At most the size from fstat is read, so a file that grew in the meantime yields only its first
  // size bytes.
  while (got < size) {
    const ssize_t k = ::read(fd, bytes->data() + got, size - got);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      const int e = errno;
      close_fd(fd);
      return fail(e);
    }
    if (k == 0) break;  // shrank meanwhile: the header check sees the bytes read
    got += static_cast<uint64_t>(k);
  }
  close_fd(fd);
  bytes->resize(got);
  return std::move(*bytes);
}

namespace tulvane {

namespace {

// The file read whole and its header checked, messages labelled.
Result<std::pair<std::vector<uint8_t>, BinLayout>> read_checked(const std::string& path, std::string_view label) {
  int e = 0;
  auto bytes = read_whole_file(path, e);
  if (!bytes) {
    // An error value of 0 marks the memory failure, which keeps ErrKind::Memory; any other failure
    // names the path.
    if (e == 0) return err(ErrKind::Memory, fmt::format("{}: {}", label, bytes.error().msg));
    return err(fmt::format("{}: failed to read {}: {}", label, path, bytes.error().msg));
  }
  // The size passed is the number of bytes read, not the size on disk, so a file that shrank is
  // judged by what is in memory.
  auto layout = check_bin_header(*bytes, bytes->size(), label);
  if (!layout) return layout.take_error();
  return std::make_pair(std::move(*bytes), *layout);
}

// The same ceiling that widen_bin_row uses: 65 samples take 2 words.
uint64_t words_per_row(uint64_t n_samples) { return n_samples / 64 + (n_samples % 64 != 0 ? 1 : 0); }

// Rows row_of(0 .. n_out) of a read and checked file widened to words; the
// header check bounds every file row inside the bytes read.
template <class RowOf>
Result<BitRowMatrix> widen_rows(const std::vector<uint8_t>& bytes, const BinLayout& layout, uint64_t n_out,
                                RowOf row_of, std::string_view label) {
  BitRowMatrix m;
  m.n_rows = n_out;
  m.n_samples = layout.n_samples;
  m.row_words = words_per_row(m.n_samples);
  uint64_t total = 0;
  // The word count is checked for overflow before anything is allocated.
  if (__builtin_mul_overflow(m.n_rows, m.row_words, &total))
    return err(fmt::format("{}: n_rows * row_words overflow", label));
  auto words = try_make_vector<uint64_t>(total);
  if (!words) return err(ErrKind::Memory, fmt::format("{}: out of memory for {} words", label, total));
  m.words = std::move(*words);
  // row_of(k) must be below layout.n_rows, which each caller guarantees.
  for (uint64_t k = 0; k < n_out; ++k)
    widen_bin_row(bytes.data() + layout.data_offset + row_of(k) * layout.row_bytes, layout.row_bytes, m.n_samples,
                  m.words.data() + k * m.row_words);
  return m;
}

}  // namespace

Result<BitRowMatrix> load_bin01_as_u64_words(const std::string& path) {
  constexpr std::string_view kLabel = "tulvane::load_bin01_as_u64_words";
  auto file = read_checked(path, kLabel);
  if (!file) return file.take_error();
  // The identity mapping widens every row in file order.
  return widen_rows(file->first, file->second, file->second.n_rows, [](uint64_t r) { return r; }, kLabel);
}

Result<BitRowMatrix> load_bin01_selected_rows_as_u64_words(const std::string& path,
                                                           std::span<const uint64_t> row_indices) {
  constexpr std::string_view kLabel = "tulvane::load_bin01_selected_rows_as_u64_words";
  auto file = read_checked(path, kLabel);
  if (!file) return file.take_error();
  const BinLayout& layout = file->second;
  // Every index is checked before the matrix is allocated, so an out-of-range index fails without
  // doing any widening.
  for (uint64_t i : row_indices)
    if (i >= layout.n_rows)
      return err(fmt::format("{}: row index out of range: {} (n_rows={})", kLabel, i, layout.n_rows));
  return widen_rows(file->first, layout, row_indices.size(), [&](uint64_t k) { return row_indices[k]; }, kLabel);
}

}  // namespace tulvane

}  // namespace qv
