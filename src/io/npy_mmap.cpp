/*
 * Maps an NPY file whole, validates its header as the row reader would, and keeps the shape and
 * data offset, so that each row read turns a row number into a byte range, checks it for overflow
 * and against the map, confirms the file still holds those bytes, and copies the floats out as
 * they lie.
 */
#include "io/npy_mmap.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <new>

#include "io/npy.h"
#include "io/textio.h"

namespace qv {

Result<NpyMmap> open_npy_mmap(const std::string& path) {
  NpyMmap r;
  r.path = path;
  {
    auto fd = open_read_only(path);
    if (!fd) return err(ErrKind::Runtime, fmt::format("failed to open {}: {}", path, fd.error().msg));
    FileHandle file(*fd);
    struct stat st{};
    if (::fstat(file.get(), &st) != 0)
      return err(ErrKind::Runtime, fmt::format("failed to mmap {}: {}", path, os_error_text(errno)));
    // An empty file maps nothing; it is simply too small.
    auto m = MappedFile::map(std::move(file), path, static_cast<uint64_t>(st.st_size));
    if (!m) return err(ErrKind::Runtime, fmt::format("failed to mmap {}: {}", path, m.error().msg));
    r.map = std::move(*m);
  }
  auto h = read_npy_header({r.map.data(), r.map.size()}, NpyReader::RowReader);
  if (!h) return err(ErrKind::Runtime, fmt::format("{}: {}", path, h.error().msg));
  // This bound keeps cols * 4 within 64 bits: (2^62 - 1) * 4 = 2^64 - 4.
  if (h->cols > (uint64_t{1} << 62) - 1)
    return err(ErrKind::Runtime, fmt::format("{}: NPY row byte size overflow", path));
  r.n_rows = h->rows;
  r.n_cols = h->cols;
  r.data_offset = h->data_offset;
  r.row_bytes = h->cols * 4;
  return r;
}

Result<std::vector<float>> npy_mmap_row(const NpyMmap& r, uint64_t row_index) {
  uint64_t start = 0, end = 0;
  // The row starts at row_index * row_bytes + data_offset. With a 128-byte header and 3 columns
  // (12 bytes a row), row 2 spans bytes 152 to 164.
  if (__builtin_mul_overflow(row_index, r.row_bytes, &start) || __builtin_add_overflow(start, r.data_offset, &start))
    return err(ErrKind::Index, "NPY row offset overflow");
  if (__builtin_add_overflow(start, r.row_bytes, &end)) return err(ErrKind::Index, "NPY row end overflow");
  if (end > r.map.size())
    return err(ErrKind::Index, fmt::format("NPY row exceeds mmap length: end={}, mmap_len={}", end, r.map.size()));
  // The map's size alone does not prove the bytes are still there, so the range up to `end` is
  // checked before any copy.
  QV_TRY(r.map.check(end));
  std::vector<float> out;
  try {
    out.resize(static_cast<size_t>(r.n_cols));
  } catch (const std::bad_alloc&) {
    return err(ErrKind::Memory, fmt::format("cannot allocate a row of {} values", r.n_cols));
  }
  // With zero columns nothing is copied. The bytes are taken as they are, which gives the right
  // floats on a little-endian host.
  if (r.n_cols) std::memcpy(out.data(), r.map.data() + start, static_cast<size_t>(r.row_bytes));  // little-endian host
  return out;
}

Result<std::pair<std::vector<float>, uint64_t>> npy_row_slice(const NpyMmap& r, uint64_t start, uint64_t max_rows) {
  if (start > r.n_rows) return err(ErrKind::Runtime, fmt::format("start_row out of range: {} > n_rows={}", start, r.n_rows));
  // A start equal to n_rows is no error; it yields no rows, as does max_rows of zero.
  if (max_rows == 0 || start == r.n_rows) return std::pair{std::vector<float>(), uint64_t{0}};
  uint64_t begin = 0, stop = 0, span = 0, end = 0, count = 0;
  if (__builtin_mul_overflow(start, r.row_bytes, &begin) || __builtin_add_overflow(begin, r.data_offset, &begin))
    return err(ErrKind::Runtime, "NPY byte offset overflow");
  // The end row saturates instead of wrapping, then is clamped to n_rows. With n_rows 10, start 8
  // and max_rows 5, k is 2.
  if (__builtin_add_overflow(start, max_rows, &stop)) stop = UINT64_MAX;
  if (stop > r.n_rows) stop = r.n_rows;
  const uint64_t k = stop - start;
  if (__builtin_mul_overflow(k, r.row_bytes, &span)) return err(ErrKind::Runtime, "NPY row span overflow");
  if (__builtin_add_overflow(begin, span, &end)) return err(ErrKind::Runtime, "NPY end byte overflow");
  if (end > r.map.size())
    return err(ErrKind::Runtime,
               fmt::format("NPY slice exceeds mmap length: end_byte={}, mmap_len={}", end, r.map.size()));
  if (__builtin_mul_overflow(k, r.n_cols, &count)) return err(ErrKind::Runtime, "NPY output size overflow");
  QV_TRY(r.map.check(end));
  std::vector<float> out;
  try {
    out.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    return err(ErrKind::Memory, fmt::format("cannot allocate {} x {} values", k, r.n_cols));
  }
  // The span is zero when n_cols is zero, and then nothing is copied.
  if (span) std::memcpy(out.data(), r.map.data() + begin, static_cast<size_t>(span));  // little-endian host
  return std::pair{std::move(out), k};
}

}  // namespace qv
