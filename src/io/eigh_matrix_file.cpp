/*
 * Loads a non-empty square matrix of finite doubles, stored row-major with its size n. A .npy file
 * name, checked without regard to case, picks the NPY path; any other name is read as text. The
 * NPY path maps the file, accepts only float32 or float64 that is little-endian, native or
 * byte-order-free in C order, and widens float32 to double. The text path reads delimited rows of
 * decimals. Errors of the default kind get the path prefixed, while memory errors pass through as
 * they are.
 */
#include "io/eigh_matrix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <new>
#include <string>

#include "io/mapped_file.h"
#include "io/npy.h"
#include "io/textio.h"

namespace qv {

namespace {

Error square_error(uint64_t rows, uint64_t cols) {
  return err(fmt::format("GRM/kinship matrix must be non-empty square, got ({}, {})", rows, cols));
}

Error alloc_error(uint64_t n) {
  return err(ErrKind::Memory, fmt::format("cannot allocate a {}x{} matrix", n, n));
}

// Sizes are derived with overflow checks: count = n², payload = count × element size, end = header
// start + header length + payload. For example, a 3×3 float32 matrix with a 128-byte preamble and
// header needs a file of at least 164 bytes.
Result<EighMatrix> read_npy(const std::string& path) {
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return err(fmt::format("open NPY failed: {}", os_error_text(errno)));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return err(os_error_text(errno));
  auto f = MappedFile::map(std::move(fd), path, static_cast<uint64_t>(st.st_size));
  if (!f) return f.take_error();
  const uint8_t* bytes = f->data();
  auto pre = read_npy_preamble(f->bytes());
  if (!pre) return pre.take_error();
  const uint64_t size = f->size(), header_start = pre->header_start, header_len = pre->header_len;
  const std::string_view header = pre->header;
  if (npy_fortran_order(header)) return err("fortran_order=True NPY is not supported");
  auto shape = parse_npy_shape(header);
  if (!shape) return shape.take_error();
  auto descr = parse_eigh_npy_descr(header);
  if (!descr) return descr.take_error();
  const auto [rows, cols] = *shape;
  if (rows != cols || rows == 0) return square_error(rows, cols);
  const uint64_t n = rows, elem = static_cast<uint64_t>(*descr);
  uint64_t count, payload, end;
  if (__builtin_mul_overflow(n, n, &count)) return err("matrix element count overflow");
  if (__builtin_mul_overflow(count, elem, &payload)) return err("matrix payload size overflow");
  const uint64_t start = header_start + header_len;
  if (__builtin_add_overflow(start, payload, &end)) return err("matrix payload end overflow");
  if (size < end) return err("NPY data truncated");
  EighMatrix m;
  m.n = static_cast<size_t>(n);
  try {
    m.data.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    return alloc_error(n);
  }
  QV_TRY(f->check(end));
  const uint8_t* p = bytes + start;
  // float64 bytes are copied straight into the doubles.
  if (*descr == NpyFloat::F8) {
    std::memcpy(m.data.data(), p, static_cast<size_t>(payload));
  } else {
    // Each float32 is read through memcpy, which needs no alignment, and then widened to double.
    for (size_t i = 0; i < count; ++i) {
      float v;
      std::memcpy(&v, p + 4 * i, 4);
      m.data[i] = v;
    }
  }
  // Non-finite values are checked after widening, so NaN and infinities are refused for both
  // element types.
  for (double v : m.data)
    if (!std::isfinite(v)) return err("matrix contains non-finite values");
  return m;
}

std::vector<std::string> split_fields(std::string_view line) {
  std::vector<std::string> out;
  // A tab anywhere in the line makes tab the separator; otherwise a comma does; otherwise Unicode
  // whitespace splits the line.
  const char sep = line.find('\t') != std::string_view::npos ? '\t'
                   : line.find(',') != std::string_view::npos ? ','
                                                               : '\0';
  if (sep) {
    size_t b = 0;
    // The `<=` bound reads the field after the last separator, and b = e + 1 then passes the end.
    // Fields empty after trimming are dropped, so "1,,2" gives two fields and "1\t2\t" gives ["1",
    // "2"].
    while (b <= line.size()) {
      size_t e = line.find(sep, b);
      if (e == std::string_view::npos) e = line.size();
      auto f = trim_ws(line.substr(b, e - b));
      if (!f.empty()) out.emplace_back(f);
      b = e + 1;
    }
    return out;
  }
  for (auto f : split_unicode_ws(line)) out.emplace_back(f);
  return out;
}

Result<EighMatrix> read_text(const std::string& path) {
  auto reader = LineReader::open(path, false);
  if (!reader) return err(fmt::format("open text matrix failed: {}", reader.error().msg));
  std::vector<double> values;
  size_t width = 0, rows = 0;
  uint64_t line_no = 0;
  try {
    while (true) {
      auto next = reader.value()->next_line();
      if (!next) return err(fmt::format("read line {} failed: {}", line_no + 1, next.error().msg));
      if (!next.value()) break;
      // line_no counts blank lines too, so error messages give the file's own line numbers.
      ++line_no;
      std::string_view v = *next.value();
      if (v.ends_with('\n')) {
        v.remove_suffix(1);
        if (v.ends_with('\r')) v.remove_suffix(1);
      }
      v = trim_ws(v);
      if (v.empty()) continue;
      const auto fields = split_fields(v);
      if (fields.empty()) continue;
      // The first non-blank row sets the width that every later row must match.
      if (rows == 0) width = fields.size();
      else if (fields.size() != width)
        return err(fmt::format("text matrix row width mismatch at line {}: got {}, expected {}",
                               line_no, fields.size(), width));
      for (const auto& f : fields) {
        const auto x = parse_decimal_f64(f);
        if (!x) return err(fmt::format("invalid float at line {}: {}", line_no, f));
        if (!std::isfinite(*x)) return err(fmt::format("non-finite value at line {}: {}", line_no, f));
        values.push_back(*x);
      }
      ++rows;
    }
  } catch (const std::bad_alloc&) {
    return err(ErrKind::Memory, fmt::format("cannot allocate the text matrix at line {}", line_no));
  }
  if (rows == 0) return err("text matrix is empty");
  // Values are already in row-major order, rows × width of them, so a square check is all that
  // remains.
  if (rows != width) return square_error(rows, width);
  size_t count;
  if (__builtin_mul_overflow(rows, rows, &count)) return err("text matrix size overflow");
  return EighMatrix{std::move(values), rows};
}

}  // namespace

Result<NpyFloat> parse_eigh_npy_descr(std::string_view header) {
  // The key may be in single or double quotes. Whitespace from '\t' to '\r' after the colon is
  // skipped.
  size_t key = header.find("'descr'");
  if (key == std::string_view::npos) key = header.find("\"descr\"");
  if (key == std::string_view::npos) return err("NPY header missing descr field");
  size_t i = header.find(':', key);
  if (i == std::string_view::npos) return err("NPY header has malformed descr field");
  ++i;
  while (i < header.size() && (header[i] == ' ' || (header[i] >= '\t' && header[i] <= '\r'))) ++i;
  if (i >= header.size()) return err("NPY header has empty descr field");
  const char q = header[i];
  if (q != '\'' && q != '"') return err("NPY header has malformed descr quote");
  const size_t close = header.find(q, i + 1);
  if (close == std::string_view::npos) return err("NPY header has unterminated descr field");
  // The value is trimmed and lower-cased before matching, so '<F8' is accepted as float64.
  const std::string d = ascii_lower(trim_ws(header.substr(i + 1, close - i - 1)));
  if (d == "<f4" || d == "|f4" || d == "=f4") return NpyFloat::F4;
  if (d == "<f8" || d == "|f8" || d == "=f8") return NpyFloat::F8;
  // Big-endian float types get their own message; any other type is reported as unsupported.
  if (d.size() >= 3 && (d.starts_with(">f4") || d.starts_with(">f8")))
    return err("big-endian NPY float dtype is not supported");
  return err(fmt::format("NPY dtype is not supported for eigh: {}", d));
}

Result<EighMatrix> read_eigh_matrix_file(std::string_view raw_path) {
  const std::string path(trim_ws(raw_path));
  if (path.empty()) return err("path must not be empty");
  const std::string name = std::filesystem::path(path).filename().string();
  const size_t dot = name.rfind('.');
  // dot > 0 sends a name like ".npy", a bare dotfile, to the text reader.
  const bool npy = dot != std::string::npos && dot > 0 && ascii_lower(name.substr(dot + 1)) == "npy";
  // Errors about the file name it first.
  auto m = npy ? read_npy(path) : read_text(path);
  // Only errors of the default kind get the path prefixed; memory errors keep their own message.
  if (!m && m.error().kind == ErrKind::Default) return err(fmt::format("{}: {}", path, m.error().msg));
  return m;
}

}  // namespace qv
