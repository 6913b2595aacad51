/*
 * Builds NPY byte images by hand and checks that read_npy_header returns rows, columns and data
 * offset, or the exact error text, following the order in which its checks run. npy_bytes writes
 * the magic, the version, a little-endian header length of 2 bytes (v1) or 4 bytes (later) and the
 * header text with optional padding. dict formats the usual header dictionary, and result_text
 * folds any result into one comparable string. Other tests cover the shape-dimension parser and
 * the writer's 80-byte header, read back by this reader and, when a Python with NumPy runs, by
 * np.load, as well as the UTF-8 error texts.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "io/npy.h"
#include "io/utf8.h"

namespace {

// An NPY file: magic, version, length field, header text, then `data_bytes`.
std::vector<uint8_t> npy_bytes(int major, int minor, const std::string& header, size_t data_bytes,
                               size_t pad_to = 0) {
  std::string h = header;
  // Six magic bytes and two version bytes, then the 2-byte or 4-byte length field.
  const size_t pre = major == 1 ? 10 : 12;
  // Blanks go in before the newline until preamble, header and newline fill a multiple of pad_to:
  // 10 + 59 + 1 = 70 becomes 128 for pad_to 64.
  if (pad_to)
    while ((pre + h.size() + 1) % pad_to) h += ' ';
  h += '\n';
  std::vector<uint8_t> out{0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<uint8_t>(major), static_cast<uint8_t>(minor)};
  const size_t len = h.size();
  // The header length is little-endian; v2 and later add two more bytes.
  out.push_back(len & 0xFF);
  out.push_back((len >> 8) & 0xFF);
  if (major != 1) {
    out.push_back((len >> 16) & 0xFF);
    out.push_back((len >> 24) & 0xFF);
  }
  out.insert(out.end(), h.begin(), h.end());
  // The data is zero-filled; only its length matters to the header reader.
  out.resize(out.size() + data_bytes, 0);
  return out;
}

std::string dict(const std::string& descr, const std::string& shape, const std::string& fortran = "False") {
  // Doubled braces are literal braces for fmt; fortran goes in unquoted, as a Python bool.
  return fmt::format("{{'descr': '{}', 'fortran_order': {}, 'shape': {}, }}", descr, fortran, shape);
}

std::string result_text(const qv::Result<qv::NpyHeader>& r) {
  // Folds a result into "rowsxcols@offset" or its error text, so one comparison covers both
  // outcomes.
  if (!r.ok()) return r.error().msg;
  return fmt::format("{}x{}@{}", r.value().rows, r.value().cols, r.value().data_offset);
}

TEST(NpyHeader, AcceptedFilesAndOffsets) {
  struct Case { std::vector<uint8_t> bytes; std::string want; };
  const std::string d34 = dict("<f4", "(3, 4)");
  // After the 10-byte v1 preamble, the 59-character dictionary and its newline put the data at 70;
  // v2 and v3 preambles are 12 bytes. A 1-D (7,) reads as 7 rows of one column, '|f4' is accepted,
  // blanks and a leading plus inside the shape are tolerated, and a zero-row shape needs no data.
  const Case cases[] = {
      {npy_bytes(1, 0, d34, 48), fmt::format("3x4@{}", 10 + d34.size() + 1)},
      {npy_bytes(1, 0, d34, 48, 64), "3x4@128"},  // data aligned to 64 by another writer
      {npy_bytes(2, 0, d34, 48), fmt::format("3x4@{}", 12 + d34.size() + 1)},
      {npy_bytes(3, 7, d34, 49), fmt::format("3x4@{}", 12 + d34.size() + 1)},  // one byte longer
      {npy_bytes(1, 0, "{\"descr\": \"|f4\", \"shape\": (7,)}", 28), "7x1@42"},
      // The descr's value decides, whatever the blanks around the colon.
      {npy_bytes(1, 0, "{'descr':'<f4','shape':(7,)}", 28), "7x1@39"},
      {npy_bytes(1, 0, dict("<f4", "( 3 , 4 )"), 48), fmt::format("3x4@{}", 11 + dict("<f4", "( 3 , 4 )").size())},
      {npy_bytes(1, 0, dict("<f4", "(+3, 4)"), 48), fmt::format("3x4@{}", 11 + dict("<f4", "(+3, 4)").size())},
      {npy_bytes(1, 0, dict("<f4", "(0, 5)"), 0), fmt::format("0x5@{}", 11 + dict("<f4", "(0, 5)").size())},
  };
  for (const auto& c : cases) EXPECT_EQ(result_text(qv::read_npy_header(c.bytes)), c.want);
}

TEST(NpyHeader, RejectionsInOrder) {
  auto v2_short = npy_bytes(2, 0, "", 0);
  // Ten bytes pass the basic size check but not the 12-byte v2 preamble.
  v2_short.resize(10);
  // 47 of the 48 data bytes that a 3 by 4 float32 array needs.
  auto truncated = npy_bytes(1, 0, dict("<f4", "(3, 4)"), 47);
  auto bad_magic = npy_bytes(1, 0, dict("<f4", "(3, 4)"), 48);
  bad_magic[1] = 'n';
  auto header_past_end = npy_bytes(1, 0, dict("<f4", "(3, 4)"), 0);
  // 30 bytes cannot hold the 70-byte preamble and header.
  header_past_end.resize(30);
  // The header ends in the first two bytes of a three-byte sequence, right after the 59-character
  // dictionary, hence index 59 counted in the header text.
  auto bad_utf8 = npy_bytes(1, 0, dict("<f4", "(1, 1)") + "\xE2\x82", 4);
  // A refused dtype, order or rank says what is read and, where it helps, how to save it so.
  const std::string read = "genotype matrices are read as little-endian float32 ('<f4'), 2-D (1-D as one column), C order";
  const std::string save = "save it with np.save(path, np.ascontiguousarray(a, dtype='<f4'))";
  const std::string fortran = "fortran_order=True NPY is not supported; " + read + "; " + save;
  struct Case { std::vector<uint8_t> bytes; std::string want; };
  // Each case trips one check, and they follow the reader's order: size, magic, version, header
  // extent, UTF-8, dtype, order, shape and then the data length.
  const Case cases[] = {
      {std::vector<uint8_t>(9, 0x93), "NPY file too small"},
      {bad_magic, "invalid NPY magic"},
      {v2_short, "NPY file too small for v2/v3 header"},
      {npy_bytes(4, 0, dict("<f4", "(1, 1)"), 4), "unsupported NPY version: 4.0"},
      {header_past_end, "NPY header exceeds file size"},
      {bad_utf8, "invalid utf-8 sequence of 2 bytes from index 59"},
      {npy_bytes(1, 0, dict(">f4", "(1, 1)"), 4),
       "NPY dtype is not float32: found '>f4' (big-endian float32); " + read + "; " + save},
      {npy_bytes(1, 0, dict("<f8", "(1, 1)"), 8),
       "NPY dtype is not float32: found '<f8' (float64, NumPy's default); " + read + "; " + save},
      {npy_bytes(1, 0, "{\"descr\" :\"<i8\", \"shape\": (1, 1)}", 8),
       "NPY dtype is not float32: found '<i8'; " + read + "; " + save},
      {npy_bytes(1, 0, "{'descr': [('a', '<f4')], 'shape': (1,)}", 4),
       "NPY dtype is not float32: found a structured dtype; " + read + "; " + save},
      {npy_bytes(1, 0, "{'shape': (1, 1)}", 4), "NPY dtype is not float32: the header names no dtype; " + read + "; " + save},
      {npy_bytes(1, 0, dict("<f4", "(2, 2)", "True"), 16), fortran},
      // The key's value decides, whatever the blanks around the colon.
      {npy_bytes(1, 0, "{'descr': '<f4','fortran_order':True,'shape':(2, 2)}", 16), fortran},
      {npy_bytes(1, 0, "{\"descr\": \"<f4\", \"fortran_order\" :\ttrue, \"shape\": [2, 2]}", 16), fortran},
      {npy_bytes(1, 0, "{'descr': '<f4'}", 4), "NPY header missing shape field"},
      {npy_bytes(1, 0, "{'descr': '<f4', 'shape': 3}", 4), "NPY header has malformed shape tuple"},
      {npy_bytes(1, 0, dict("<f4", "()"), 4), "unsupported NPY shape rank: []; " + read},
      {npy_bytes(1, 0, dict("<f4", "(2, 3, 4)"), 96), "unsupported NPY shape rank: [2, 3, 4]; " + read},
      {npy_bytes(1, 0, dict("<f4", "(3, -4)"), 48), "invalid NPY shape dimension: -4"},
      {npy_bytes(1, 0, dict("<f4", "(1.0, 4)"), 48), "invalid NPY shape dimension: 1.0"},
      {npy_bytes(1, 0, dict("<f4", "(12L, 4)"), 48), "invalid NPY shape dimension: 12L"},
      {npy_bytes(1, 0, dict("<f4", "(0x10, 4)"), 48), "invalid NPY shape dimension: 0x10"},
      {npy_bytes(1, 0, dict("<f4", "(4611686018427387904, 1)"), 4), "NPY data size overflow"},
      {npy_bytes(1, 0, dict("<f4", "(4611686018427387903, 1)"), 4), "NPY file size overflow"},
      {truncated, "NPY data truncated"},
  };
  // 2^62 rows of one float32 make 2^64 data bytes, past uint64; one row fewer fits as data but not
  // once the 70 header bytes are added.
  for (const auto& c : cases) EXPECT_EQ(result_text(qv::read_npy_header(c.bytes)), c.want);
  // The row reader's check counts the dimensions instead of listing them, and names itself.
  const std::string row_reader = "NpyMmapReader reads little-endian float32 ('<f4'), 2-D (1-D as one column), C order";
  EXPECT_EQ(result_text(qv::read_npy_header(npy_bytes(1, 0, dict("<f4", "()"), 4), qv::NpyReader::RowReader)),
            "unsupported NPY shape rank: 0; " + row_reader);
  EXPECT_EQ(result_text(qv::read_npy_header(npy_bytes(1, 0, dict("<f4", "(2, 3, 4)"), 96), qv::NpyReader::RowReader)),
            "unsupported NPY shape rank: 3; " + row_reader);
  EXPECT_EQ(result_text(qv::read_npy_header(npy_bytes(1, 0, dict("<f8", "(1, 1)"), 8), qv::NpyReader::RowReader)),
            "NPY dtype is not float32: found '<f8' (float64, NumPy's default); " + row_reader + "; " + save);
  // fortran_order False reads as false even with no blank after the colon.
  EXPECT_FALSE(qv::npy_fortran_order("{'fortran_order':False, 'shape': (2, 2)}"));
}

TEST(NpyHeader, ShapeDimensionParser) {
  // The largest uint64 is accepted with a sign and surrounding blanks; one past it is not.
  EXPECT_EQ(qv::parse_npy_shape_dim(" +18446744073709551615 ").value(), UINT64_MAX);
  for (auto bad : {"18446744073709551616", "+", "-", "-1", "1 2"}) {
    auto r = qv::parse_npy_shape_dim(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // The message quotes the input unchanged.
    EXPECT_EQ(r.error().msg, std::string("invalid NPY shape dimension: ") + bad);
  }
}

TEST(NpyWriter, HeaderBytesAndNumpyReadsTheFile) {
  const std::string h = qv::npy_f32_header(3, 4);
  EXPECT_EQ(h.size(), 80u);  // 59-character dictionary, 10 spaces, newline
  EXPECT_EQ(h.substr(10, 59), "{'descr': '<f4', 'fortran_order': False, 'shape': (3, 4), }");
  // Byte 8 is the low byte of the header length, 80 minus the 10-byte preamble.
  EXPECT_EQ(static_cast<uint8_t>(h[8]), 70);
  for (auto [r, c] : {std::pair<uint64_t, uint64_t>{0, 5}, {1, 1}, {123456789012ULL, 7}})
    EXPECT_EQ(qv::npy_f32_header(r, c).size() % 16, 0u);

  // mkstemp replaces the XXXXXX in place and opens the new file.
  char path[] = "/tmp/qv_npy_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  auto off = qv::write_npy_f32(fd, 3, 4);
  ASSERT_TRUE(off.ok());
  // Data starts right after the 80-byte header.
  EXPECT_EQ(*off, 80u);
  std::vector<float> vals(12);
  // The values run -1, -0.5, ..., 4.5, which is arange(12) * 0.5 - 1 in the NumPy check.
  for (int i = 0; i < 12; ++i) vals[i] = 0.5f * static_cast<float>(i) - 1.0f;
  ASSERT_EQ(write(fd, vals.data(), 48), 48);
  close(fd);
  // Our own reader accepts it; NumPy reads the same values.
  std::vector<uint8_t> bytes(128);
  const int rfd = open(path, O_RDONLY);
  const auto got = read(rfd, bytes.data(), bytes.size());
  close(rfd);
  bytes.resize(static_cast<size_t>(got));
  EXPECT_EQ(result_text(qv::read_npy_header(bytes)), "3x4@80");
  const char* py = std::getenv("PYTHON");
  const std::string cmd = fmt::format(
      "{} -c \"import numpy as np, sys; a = np.load('{}'); "
      "sys.exit(0 if a.dtype == np.float32 and a.shape == (3, 4) and "
      "(a.ravel() == np.arange(12, dtype=np.float32) * 0.5 - 1).all() else 1)\" 2>/dev/null",
      py ? py : "python3", path);
  const int rc = std::system(cmd.c_str());
  // The file is removed before any skip, so the temporary file never outlives the test.
  std::filesystem::remove(path);
  // Exit status 127 is the shell's command-not-found.
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 127) GTEST_SKIP() << "no python";
  EXPECT_EQ(rc, 0);
  // A write failure reports the system's text.
  auto bad = qv::write_npy_f32(-1, 1, 1);
  ASSERT_FALSE(bad.ok());
  // Descriptor -1 fails with EBADF, error 9, and its system text is passed through.
  EXPECT_EQ(bad.error().msg, "Bad file descriptor (os error 9)");
}

TEST(Utf8, DecoderMessages) {
  struct Case { std::string s; const char* want; };
  // Indices and lengths count bytes. Overlong C0 80 and surrogate ED A0 80 fail on their first
  // byte alone. E2 82 before 'y' and F0 9F 98 before 'z' fail after 2 and 3 bytes. A sequence cut
  // off by the end of input is reported as incomplete instead.
  const Case cases[] = {
      {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", nullptr},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xE2\x82y", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xF0\x9F\x98z", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"ok\xF0\x9F", "incomplete utf-8 byte sequence from index 2"},
      {"\xC3", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    auto e = qv::utf8_error_text(c.s);
    // value_or("valid") gives a readable mismatch when no error comes back.
    if (!c.want) EXPECT_FALSE(e.has_value()) << *e;
    else EXPECT_EQ(e.value_or("valid"), c.want);
  }
}

}  // namespace
