/*
 * Loads a bit-row binary file into a matrix of 64-bit words. The file is opened and mapped
 * read-only, its header checked to give a layout, a buffer of n_rows * ceil(n_samples / 64) words
 * allocated, the map checked again, and then each chosen file row widened into its matrix row. The
 * full loader and the selected-row loader share these steps and differ only in which file row goes
 * to which matrix row. check_row_words validates a caller's word matrix before a search reads it.
 */
#include "stats/bitrows.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "io/mapped_file.h"
#include "io/textio.h"

namespace qv {

namespace {

// A read-only map of a whole file (an empty file maps nothing), checked again
// before its rows are copied.
Result<MappedFile> map_bin(const std::string& path, std::string_view label) {
  int fd;
  // open is retried while a signal interrupts it (EINTR), so a signal arriving during open does
  // not fail the load.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(fmt::format("{}: failed to open {}: {}", label, path, os_error_text(errno)));
  FileHandle file(fd);
  struct stat st;
  int e = 0;
  if (::fstat(fd, &st) != 0) e = errno;
  else if (S_ISDIR(st.st_mode)) e = EISDIR;
  if (e != 0) return err(fmt::format("{}: failed to mmap {}: {}", label, path, os_error_text(e)));
  auto m = MappedFile::map(std::move(file), path, static_cast<uint64_t>(st.st_size));
  if (!m) return err(fmt::format("{}: failed to mmap {}: {}", label, path, m.error().msg));
  return m;
}

Result<BitRowMatrix> alloc_matrix(const BinLayout& layout, uint64_t n_rows, std::string_view label) {
  BitRowMatrix m;
  m.n_rows = n_rows;
  m.n_samples = layout.n_samples;
  // Rounds up to whole words: n_samples 100 gives 1 + 1 = 2 words, and the second word holds the
  // last 36 samples.
  m.row_words = layout.n_samples / 64 + (layout.n_samples % 64 != 0 ? 1 : 0);
  uint64_t total = 0;
  // The word count is checked for overflow before anything is allocated, so a huge header cannot
  // wrap to a small buffer.
  if (__builtin_mul_overflow(n_rows, m.row_words, &total))
    return err(fmt::format("{}: n_rows * row_words overflow", label));
  auto words = try_make_vector<uint64_t>(total);
  // An allocation failure is reported with the Memory kind, unlike the plain errors of the other
  // steps.
  if (!words) return err(ErrKind::Memory, fmt::format("{}: out of memory for {} words", label, total));
  m.words = std::move(*words);
  return m;
}

// File row i into matrix row j; the header check bounds every offset.
void copy_row(std::span<const uint8_t> file, const BinLayout& layout, uint64_t i, uint64_t j, BitRowMatrix& m) {
  widen_bin_row(file.data() + layout.data_offset + i * layout.row_bytes, layout.row_bytes, m.n_samples,
                m.words.data() + j * m.row_words);
}

}  // namespace

Result<BitRowMatrix> load_bin01_as_u64_words(const std::string& path) {
  constexpr std::string_view kLabel = "load_bin01_as_u64_words";
  auto map = map_bin(path, kLabel);
  if (!map) return map.take_error();
  const auto bytes = map->bytes();
  auto layout = check_bin_header(bytes, bytes.size(), kLabel);
  if (!layout) return layout.take_error();
  auto m = alloc_matrix(*layout, layout->n_rows, kLabel);
  if (!m) return m.take_error();
  QV_TRY(map->check());
  for (uint64_t r = 0; r < layout->n_rows; ++r) copy_row(bytes, *layout, r, r, *m);
  return m;
}

Result<BitRowMatrix> load_bin01_selected_rows_as_u64_words(const std::string& path,
                                                           std::span<const uint64_t> row_indices) {
  constexpr std::string_view kLabel = "load_bin01_selected_rows_as_u64_words";
  if (row_indices.empty()) return err(fmt::format("{}: row_indices is empty", kLabel));
  auto map = map_bin(path, kLabel);
  if (!map) return map.take_error();
  const auto bytes = map->bytes();
  auto layout = check_bin_header(bytes, bytes.size(), kLabel);
  if (!layout) return layout.take_error();
  auto m = alloc_matrix(*layout, row_indices.size(), kLabel);
  if (!m) return m.take_error();
  QV_TRY(map->check());
  for (uint64_t j = 0; j < row_indices.size(); ++j) {
    const uint64_t i = row_indices[j];
    // Each index is checked just before its row is copied, so one bad index fails the whole load
    // and the rows already copied are discarded.
    if (i >= layout->n_rows)
      return err(fmt::format("{}: row index out of range: {} (n_rows={})", kLabel, i, layout->n_rows));
    copy_row(bytes, *layout, i, j, *m);
  }
  return m;
}

Result<uint64_t> check_row_words(uint64_t bits_len, uint64_t row_words, uint64_t n_rows, uint64_t n_samples,
                                 std::string_view label) {
  if (n_rows == 0) return err(fmt::format("{}: n_rows must be > 0", label));
  if (row_words == 0) return err(fmt::format("{}: row_words must be > 0", label));
  if (n_samples == 0) return err(fmt::format("{}: n_samples must be > 0", label));
  // The returned count is what a search reads per row; row_words may be larger, as a stride, but
  // never smaller.
  const uint64_t required = n_samples / 64 + (n_samples % 64 != 0 ? 1 : 0);
  if (row_words < required)
    return err(fmt::format("{}: row_words={} is smaller than required {} for n_samples={}", label, row_words,
                           required, n_samples));
  uint64_t total = 0;
  if (__builtin_mul_overflow(n_rows, row_words, &total))
    return err(fmt::format("{}: n_rows * row_words overflow", label));
  // The buffer must cover every row at the given stride: 3 rows of 2 words need at least 6 words.
  if (bits_len < total)
    return err(fmt::format("{}: bits length={} smaller than n_rows*row_words={}", label, bits_len, total));
  return required;
}

}  // namespace qv
