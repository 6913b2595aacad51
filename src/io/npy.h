// NPY float32 matrix files: header validation of a file held in memory, the
// header writer, and the shape-dimension parser shared by every NPY reader.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "stats/common.h"

namespace qv {

struct NpyHeader {
  uint64_t rows = 0;
  uint64_t cols = 0;
  uint64_t data_offset = 0;  // header start + header length
};

// Magic, version (1, 2 or 3) and header text of an NPY file's bytes, checked
// in that order: "NPY file too small", "invalid NPY magic", "NPY file too
// small for v2/v3 header", "unsupported NPY version: {}.{}", "NPY header
// exceeds file size", then the UTF-8 error of the header text.
struct NpyPreamble {
  uint64_t header_start = 0;
  uint64_t header_len = 0;
  std::string_view header;  // points into the file bytes
};
Result<NpyPreamble> read_npy_preamble(std::span<const uint8_t> file);
// The value of the header's fortran_order key (quoted either way, any blanks
// around the colon) is True (or true, the JSON form).
bool npy_fortran_order(std::string_view header);

// How a refused shape rank is reported: the dimensions themselves
// ("unsupported NPY shape rank: [2, 3, 4]") or their count ("...: 3").
enum class NpyRankText : uint8_t { Dims, Count };

// Who reads a float32 NPY file, for the refusals of another dtype, Fortran
// order or rank, which say what that reader takes: the genotype matrices
// (rank as its dimensions) or NpyMmapReader (rank as a count).
enum class NpyReader : uint8_t { GenotypeMatrix, RowReader };

// Validates a little-endian float32, C-order, 1-D or 2-D NPY file (versions
// 1-3) given as its whole bytes (usually a memory map). 1-D shape (n,) reads
// as n rows of 1 column. The data must fit in the file; extra bytes are ignored.
// Errors are causes (the caller names the file): read_npy_preamble's, then
// the descr that is not '<f4' or '|f4', the Fortran order, the shape
// (parse_npy_shape's), "NPY data size overflow", "NPY file size overflow",
// "NPY data truncated". A refused dtype, Fortran order or rank goes on with
// what was found and what `reader` takes, e.g. "NPY dtype is not float32: found '<f8'
// (float64, NumPy's default); genotype matrices are read as little-endian
// float32 ('<f4'), 2-D (1-D as one column), C order; save it with
// np.save(path, np.ascontiguousarray(a, dtype='<f4'))".
Result<NpyHeader> read_npy_header(std::span<const uint8_t> file, NpyReader reader = NpyReader::GenotypeMatrix);

// One piece of a shape tuple: trimmed; an optional '+' then ASCII digits,
// unsigned 64-bit. Error "invalid NPY shape dimension: {}" (trimmed token).
// Callers skip pieces that are empty after trimming.
Result<uint64_t> parse_npy_shape_dim(std::string_view piece);

// The shape tuple of a header: the key 'shape' (else "shape"), the text between
// the next "(" and the ")" after it, pieces through parse_npy_shape_dim. Two
// dimensions give (rows, cols), one dimension n gives (n, 1); other ranks fail
// with "unsupported NPY shape rank: {}" in the form `rank_text` asks.
Result<std::pair<uint64_t, uint64_t>> parse_npy_shape(std::string_view header,
                                                      NpyRankText rank_text = NpyRankText::Dims);

// The whole v1.0 header (magic, version, length, padded dictionary) of a
// rows x cols float32 C-order matrix; the data starts at a multiple of 16.
std::string npy_f32_header(uint64_t rows, uint64_t cols);
// The same header padded with blanks to its length for the largest row
// count: written before the rows are counted, then again over itself once
// they are. A `note` (one line of text without "(" or ")") follows the
// dictionary as a comment, "# {note}", which the dictionary's readers skip
// (this module's, and Python's literal reading that NumPy does).
std::string npy_f32_header_for_any_rows(uint64_t rows, uint64_t cols, std::string_view note = {});
// The note of a header written that way (without "# " and the padding), or
// nothing when the text after the dictionary holds no comment.
std::optional<std::string_view> npy_header_note(std::string_view header);
// Writes that header to `fd` (EINTR retried); returns the data offset. The
// caller writes rows*cols little-endian floats right after it. Errors: "NPY
// header too large for v1.0" or the OS error text.
Result<uint64_t> write_npy_f32(int fd, uint64_t rows, uint64_t cols);

}  // namespace qv
