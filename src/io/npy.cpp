#include "io/npy.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <vector>

#include "io/textio.h"  // os_error_text, write_full
#include "io/utf8.h"
#include "math/bitwise.h"

namespace qv {

namespace {
constexpr uint8_t kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
}

Result<uint64_t> parse_npy_shape_dim(std::string_view piece) {
  const std::string tok(trim_ws(piece));
  uint64_t v = 0;
  if (!parse_u64_plus(tok, v)) return err(fmt::format("invalid NPY shape dimension: {}", tok));
  return v;
}

namespace {

// The dimensions of the shape tuple, any number of them.
Result<std::vector<uint64_t>> parse_npy_shape_dims(std::string_view header) {
  size_t key = header.find("'shape'");
  if (key == std::string_view::npos) key = header.find("\"shape\"");
  if (key == std::string_view::npos) return err("NPY header missing shape field");
  const size_t open = header.find('(', key);
  const size_t close = open == std::string_view::npos ? open : header.find(')', open + 1);
  if (open == std::string_view::npos || close == std::string_view::npos)
    return err("NPY header has malformed shape tuple");
  std::vector<uint64_t> dims;
  std::string_view tuple = header.substr(open + 1, close - open - 1);
  while (true) {
    const size_t comma = tuple.find(',');
    const std::string_view piece = tuple.substr(0, comma);
    if (!trim_ws(piece).empty()) {
      auto d = parse_npy_shape_dim(piece);
      if (!d) return d.take_error();
      dims.push_back(*d);
    }
    if (comma == std::string_view::npos) break;
    tuple.remove_prefix(comma + 1);
  }
  return dims;
}

// (rows, cols) of two dimensions, (n, 1) of one; nothing of another rank.
std::optional<std::pair<uint64_t, uint64_t>> npy_matrix_shape(const std::vector<uint64_t>& dims) {
  if (dims.size() == 2) return std::pair{dims[0], dims[1]};
  if (dims.size() == 1) return std::pair{dims[0], uint64_t{1}};
  return std::nullopt;
}

std::string rank_refusal(const std::vector<uint64_t>& dims, NpyRankText rank_text) {
  if (rank_text == NpyRankText::Count) return fmt::format("unsupported NPY shape rank: {}", dims.size());
  return fmt::format("unsupported NPY shape rank: [{}]", fmt::join(dims, ", "));
}

}  // namespace

Result<std::pair<uint64_t, uint64_t>> parse_npy_shape(std::string_view header, NpyRankText rank_text) {
  auto dims = parse_npy_shape_dims(header);
  if (!dims) return dims.take_error();
  if (auto shape = npy_matrix_shape(*dims)) return *shape;
  return err(rank_refusal(*dims, rank_text));
}

Result<NpyPreamble> read_npy_preamble(std::span<const uint8_t> file) {
  const uint64_t size = file.size();
  if (size <= 9) return err("NPY file too small");
  if (std::memcmp(file.data(), kMagic, 6) != 0) return err("invalid NPY magic");
  const unsigned major = file[6], minor = file[7];
  NpyPreamble p;
  if (major == 1) {
    p.header_len = static_cast<uint64_t>(file[8]) | (static_cast<uint64_t>(file[9]) << 8);
    p.header_start = 10;
  } else if (major == 2 || major == 3) {
    if (size < 12) return err("NPY file too small for v2/v3 header");
    p.header_len = static_cast<uint64_t>(file[8]) | (static_cast<uint64_t>(file[9]) << 8) |
                   (static_cast<uint64_t>(file[10]) << 16) | (static_cast<uint64_t>(file[11]) << 24);
    p.header_start = 12;
  } else {
    return err(fmt::format("unsupported NPY version: {}.{}", major, minor));
  }
  if (size < p.header_start + p.header_len) return err("NPY header exceeds file size");
  p.header = std::string_view(reinterpret_cast<const char*>(file.data() + p.header_start), p.header_len);
  if (auto e = utf8_error_text(p.header)) return err(*e);
  return p;
}

namespace {

// The text after the colon of each occurrence of the key `name` (quoted
// either way, any blanks around the colon), to the end of the header, until
// `take` returns true for one; false when none does.
template <class Take>
bool find_npy_key(std::string_view header, std::string_view name, Take take) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (const char q : {'\'', '"'}) {
    const std::string key = std::string(1, q) + std::string(name) + q;
    for (size_t at = header.find(key); at != std::string_view::npos; at = header.find(key, at + 1)) {
      size_t i = at + key.size();
      while (i < header.size() && blank(header[i])) ++i;
      if (i >= header.size() || header[i] != ':') continue;
      ++i;
      while (i < header.size() && blank(header[i])) ++i;
      if (take(header.substr(i))) return true;
    }
  }
  return false;
}

// What the float32 readers take, told after a refused dtype, order or rank.
constexpr std::string_view kNpyF32Layout = "little-endian float32 ('<f4'), 2-D (1-D as one column), C order";
// How to save a NumPy array `a` so: any dtype, byte order and memory order.
constexpr std::string_view kNpyF32Save = "save it with np.save(path, np.ascontiguousarray(a, dtype='<f4'))";

std::string_view reads_as(NpyReader reader) {
  return reader == NpyReader::RowReader ? "NpyMmapReader reads" : "genotype matrices are read as";
}

// "NPY dtype is not float32" with the dtype the header names: the string of
// its descr (in words for the likeliest ones), a structured dtype, or none.
Error dtype_error(std::string_view header, NpyReader reader) {
  std::string found = "the header names no dtype";
  find_npy_key(header, "descr", [&](std::string_view v) {
    if (v.starts_with('[')) {
      found = "found a structured dtype";
      return true;
    }
    if (v.empty() || (v[0] != '\'' && v[0] != '"')) return false;
    const size_t close = v.find(v[0], 1);
    if (close == std::string_view::npos) return false;
    const std::string_view d = v.substr(1, close - 1);
    found = fmt::format("found '{}'", d);
    if (d == "<f8") found += " (float64, NumPy's default)";
    if (d == ">f4") found += " (big-endian float32)";
    return true;
  });
  return err(fmt::format("NPY dtype is not float32: {}; {} {}; {}", found, reads_as(reader), kNpyF32Layout,
                         kNpyF32Save));
}

}  // namespace

bool npy_fortran_order(std::string_view header) {
  return find_npy_key(header, "fortran_order",
                      [](std::string_view v) { return v.starts_with("True") || v.starts_with("true"); });
}

Result<NpyHeader> read_npy_header(std::span<const uint8_t> file, NpyReader reader) {
  auto pre = read_npy_preamble(file);
  if (!pre) return pre.take_error();
  const uint64_t size = file.size(), header_start = pre->header_start, header_len = pre->header_len;
  const std::string_view header = pre->header;
  // The descr's value decides (either quotes, any blanks around the colon),
  // as it does for fortran_order.
  const bool f32 = find_npy_key(header, "descr", [](std::string_view v) {
    return v.size() >= 5 && (v[0] == '\'' || v[0] == '"') && (v[1] == '<' || v[1] == '|') &&
           v.substr(2, 2) == "f4" && v[4] == v[0];
  });
  if (!f32) return dtype_error(header, reader);
  if (npy_fortran_order(header))
    return err(fmt::format("fortran_order=True NPY is not supported; {} {}; {}", reads_as(reader), kNpyF32Layout,
                           kNpyF32Save));

  auto dims = parse_npy_shape_dims(header);
  if (!dims) return dims.take_error();
  const auto shape = npy_matrix_shape(*dims);
  if (!shape) {
    const NpyRankText rank_text = reader == NpyReader::RowReader ? NpyRankText::Count : NpyRankText::Dims;
    return err(fmt::format("{}; {} {}", rank_refusal(*dims, rank_text), reads_as(reader), kNpyF32Layout));
  }
  NpyHeader h;
  h.rows = shape->first;
  h.cols = shape->second;
  uint64_t count = 0, bytes = 0, end = 0;
  if (__builtin_mul_overflow(h.rows, h.cols, &count) || count > (uint64_t{1} << 62) - 1)
    return err("NPY data size overflow");
  h.data_offset = header_start + header_len;
  if (__builtin_mul_overflow(count, uint64_t{4}, &bytes) ||
      __builtin_add_overflow(h.data_offset, bytes, &end))
    return err("NPY file size overflow");
  if (size < end) return err("NPY data truncated");
  return h;
}

namespace {

// The v1.0 header of a rows x cols float32 C-order matrix, its dictionary
// (and the comment holding `note`, when there is one) padded with blanks to
// at least `min_bytes` in all (the data at a multiple of 16 either way).
std::string f32_header(uint64_t rows, uint64_t cols, size_t min_bytes, std::string_view note = {}) {
  std::string dict =
      fmt::format("{{'descr': '<f4', 'fortran_order': False, 'shape': ({}, {}), }}", rows, cols);
  if (!note.empty()) fmt::format_to(std::back_inserter(dict), " # {}", note);
  dict.append((21 - dict.size() % 16) % 16, ' ');  // (5 - len) mod 16: data at a multiple of 16
  if (10 + dict.size() + 1 < min_bytes) dict.append((min_bytes - 11 - dict.size() + 15) / 16 * 16, ' ');
  dict.push_back('\n');
  const size_t len = dict.size();
  std::string bytes(reinterpret_cast<const char*>(kMagic), 6);
  bytes.push_back('\x01');
  bytes.push_back('\x00');
  bytes.push_back(static_cast<char>(len & 0xFF));
  bytes.push_back(static_cast<char>((len >> 8) & 0xFF));
  return bytes + dict;
}

}  // namespace

std::string npy_f32_header(uint64_t rows, uint64_t cols) { return f32_header(rows, cols, 0); }

std::string npy_f32_header_for_any_rows(uint64_t rows, uint64_t cols, std::string_view note) {
  return f32_header(rows, cols, f32_header(UINT64_MAX, cols, 0, note).size(), note);
}

std::optional<std::string_view> npy_header_note(std::string_view header) {
  const size_t close = header.rfind('}');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = header.substr(close + 1);
  const size_t hash = rest.find("# ");
  if (hash == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(hash + 2);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\n')) rest.remove_suffix(1);
  return rest;
}

Result<uint64_t> write_npy_f32(int fd, uint64_t rows, uint64_t cols) {
  const std::string bytes = npy_f32_header(rows, cols);
  if (bytes.size() - 10 - 1 >= 65535) return err("NPY header too large for v1.0");
  QV_TRY(write_full(fd, bytes.data(), bytes.size()));
  return static_cast<uint64_t>(bytes.size());
}

}  // namespace qv
