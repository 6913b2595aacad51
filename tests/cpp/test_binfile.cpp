// The bit-matrix writer, its sidecars and both loaders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "io/matrixsrc.h"
#include "stats/bitrows.h"
#include "tmpfiles.h"
#include "tulvane/binfile.h"

namespace {

using qvtest::TempDir;

TEST(BinFile, WriterRoundTripThroughBothLoadersAndMatrixSource) {
  TempDir t;
  // The missing "out" directory is created. The .BIN suffix is accepted in upper case, and the
  // sidecars below still use lower-case ".bin.site" and ".bin.id".
  const std::string path = t.path("out/x.BIN");  // parent created, suffix in any case
  qv::AtomicOutputSet files;
  auto w = qv::create_bin_writer(files, path, 9);
  ASSERT_TRUE(w.ok()) << w.error().msg;
  // row_bytes 2: sample 8 is bit 0 of the second byte
  std::vector<qv::BinSiteRow> rows = {{"2", "A", "G|BIN", -5, {0b10000001, 0x01}},
                                      {"3", "C", "T|DOM", 7, {0xff, 0xff}}};
  // With 9 samples each row is ceil(9/8) = 2 bytes. In the first row, 0b10000001 sets samples 0
  // and 7, and 0x01 sets sample 8.
  ASSERT_TRUE(qv::write_bin_rows(*w, rows).ok());
  // a row of the wrong length is refused and nothing of it is written
  std::vector<qv::BinSiteRow> bad = {{"1", "A", "C|BIN", 1, {1, 2, 3}}};
  // The 3-byte row is refused; n is still 2 afterwards, so nothing of it was written.
  auto s = qv::write_bin_rows(*w, bad);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().msg, "encoded row byte mismatch: got 3, expected 2");
  auto n = qv::finish_bin_writer(std::move(*w), 9);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2u);
  const std::vector<std::string> ids = {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"};
  ASSERT_TRUE(qv::write_bin_id_sidecar(files, path, ids).ok());
  // the three files appear together on the commit
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_TRUE(files.commit().ok());

  // The file is a 32-byte header followed by 2 rows of 2 bytes.
  const std::string bytes = qvtest::read_file(path);
  ASSERT_EQ(bytes.size(), 32u + 4u);
  EXPECT_EQ(bytes.substr(0, 8), "QVBIN001");
  // Byte 8 starts the little-endian row count and byte 16 the sample count.
  EXPECT_EQ(static_cast<uint8_t>(bytes[8]), 2);
  EXPECT_EQ(static_cast<uint8_t>(bytes[16]), 9);
  EXPECT_EQ(qvtest::read_file(t.path("out/x.bin.site")), "2\t-5\tA\tG|BIN\n3\t7\tC\tT|DOM\n");
  EXPECT_EQ(qvtest::read_file(t.path("out/x.bin.id")), "s1\ns2\ns3\ns4\ns5\ns6\ns7\ns8\ns9\n");

  auto whole = qv::tulvane::load_bin01_as_u64_words(path);
  auto mapped = qv::load_bin01_as_u64_words(path);
  ASSERT_TRUE(whole.ok() && mapped.ok());
  // Row 0 sets bits 0, 7 and 8 (0x181), and row 1 sets bits 0..8 (0x1ff); the padding bits of the
  // second byte do not reach the word.
  const std::vector<uint64_t> expect = {0x181, 0x1ff};  // bits 9..63 cleared
  EXPECT_EQ(whole->words, expect);
  EXPECT_EQ(mapped->words, expect);
  EXPECT_EQ(mapped->row_words, 1u);
  // Selected rows may repeat and come back in the requested order.
  const uint64_t pick[] = {1, 0, 1};
  auto sel = qv::load_bin01_selected_rows_as_u64_words(path, pick);
  ASSERT_TRUE(sel.ok());
  EXPECT_EQ(sel->words, (std::vector<uint64_t>{0x1ff, 0x181, 0x1ff}));

  auto src = qv::open_matrix_source(path, std::nullopt);
  ASSERT_TRUE(src.ok()) << src.error().msg;
  qv::GenotypeRow row;
  auto got = qv::matrix_source_row(*src, 0, row);
  ASSERT_TRUE(got.ok() && got.value());
  // Row 0 read as values is 1 for samples 0, 7 and 8 and 0 elsewhere.
  EXPECT_EQ(row.values, (std::vector<float>{1, 0, 0, 0, 0, 0, 0, 1, 1}));
}

// A block of rows laid out by the caller follows the rows written one by one,
// in order; a block whose bytes are not n_rows rows is refused whole.
TEST(BinFile, RowBlocksFollowBufferedRows) {
  TempDir t;
  const std::string path = t.path("b.bin");
  qv::AtomicOutputSet files;
  auto w = qv::create_bin_writer(files, path, 9);
  ASSERT_TRUE(w.ok()) << w.error().msg;
  std::vector<qv::BinSiteRow> rows = {{"1", "A", "G|BIN", 3, {0x01, 0x00}}};
  ASSERT_TRUE(qv::write_bin_rows(*w, rows).ok());
  // Two rows of 2 bytes each would need 4 bytes; bits holds 3 + 1 bytes, while short_bits holds
  // only 3.
  const std::string_view bits[] = {std::string_view("\x02\x01\x04", 3), std::string_view("\x00", 1)};
  const std::string_view lines[] = {"2\t5\tC\tT|DOM\n", "2\t5\tC\tT|REC\n"};
  const std::string_view short_bits[] = {std::string_view("\x02\x01\x04", 3)};
  // The short block is refused whole, so its lines do not reach the site sidecar.
  auto s = qv::write_bin_row_block(*w, short_bits, lines, 2);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().msg, "encoded row byte mismatch: got 3, expected 4");
  ASSERT_TRUE(qv::write_bin_row_block(*w, bits, lines, 2).ok());
  ASSERT_TRUE(qv::write_bin_rows(*w, rows).ok());
  auto n = qv::finish_bin_writer(std::move(*w), 9);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4u);
  ASSERT_TRUE(files.commit().ok());
  const std::string bytes = qvtest::read_file(path);
  // The rows appear in write order: the buffered row, the two block rows, then the buffered row
  // again.
  EXPECT_EQ(bytes.substr(32), std::string("\x01\x00\x02\x01\x04\x00\x01\x00", 8));
  EXPECT_EQ(static_cast<uint8_t>(bytes[8]), 4);
  EXPECT_EQ(qvtest::read_file(t.path("b.bin.site")),
            "1\t3\tA\tG|BIN\n2\t5\tC\tT|DOM\n2\t5\tC\tT|REC\n1\t3\tA\tG|BIN\n");
}

TEST(BinFile, HeaderChecksAndWideRows) {
  // Builds the 32-byte header: the magic, then the row count, sample count and reserved field,
  // each as 8 little-endian bytes.
  auto header = [](uint64_t rows, uint64_t samples, uint64_t reserved) {
    std::string h = "QVBIN001";
    for (uint64_t v : {rows, samples, reserved})
      for (int i = 0; i < 8; ++i) h.push_back(static_cast<char>(v >> (8 * i)));
    return h;
  };
  auto check = [](const std::string& b, uint64_t size) {
    auto r = qv::check_bin_header({reinterpret_cast<const uint8_t*>(b.data()), b.size()}, size, "L");
    return r.ok() ? std::string("ok") : r.error().msg;
  };
  const std::string h = header(3, 10, 9);  // reserved not examined
  // 10 samples take 2 bytes per row, so 3 rows need 32 + 6 = 38 bytes; a larger file is accepted.
  EXPECT_EQ(check(h, 37), "L: BIN payload truncated (have 37, need at least 38)");
  EXPECT_EQ(check(h, 38), "ok");
  EXPECT_EQ(check(h, 50), "ok");
  EXPECT_EQ(check(h.substr(0, 31), 31), "L: BIN file too small");
  EXPECT_EQ(check("QVBIN00X" + h.substr(8), 38), "L: invalid BIN magic (expected QVBIN001)");
  EXPECT_EQ(check(header(3, 0, 0), 100), "L: n_samples is zero");
  // 64 samples take 8 bytes per row, and UINT64_MAX rows times 8 bytes overflows the payload size.
  EXPECT_EQ(check(header(UINT64_MAX, 64, 0), 100), "L: BIN payload size overflow");
  // 8 samples take 1 byte per row, so the payload fits, but adding the 32-byte header overflows
  // the file size.
  EXPECT_EQ(check(header(UINT64_MAX, 8, 0), 100), "L: BIN file size overflow");
  EXPECT_EQ(check(header(0, 1, 0), 32), "ok");

  // n_samples 70: the second word keeps bits 64..69 only
  TempDir t;
  // 70 samples take ceil(70/8) = 9 bytes per row and two 64-bit words.
  std::string body(9, '\xff');
  const std::string p = t.write("w.bin", header(1, 70, 0) + body);
  auto m = qv::load_bin01_as_u64_words(p);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->words, (std::vector<uint64_t>{UINT64_MAX, 0x3f}));
  EXPECT_EQ(qv::tulvane::load_bin01_as_u64_words(p)->words, m->words);
  auto e = qv::tulvane::load_bin01_as_u64_words(t.write("e.bin", ""));
  EXPECT_EQ(e.error().msg, "tulvane::load_bin01_as_u64_words: BIN file too small");
}

TEST(BinFile, PathsAndSidecarSearch) {
  // Only a final ".bin" is removed, in any case. The ".gz" path and a bare ".bin" file name stay
  // unchanged.
  EXPECT_EQ(qv::bin_path_prefix("run/x.BIN"), "run/x");
  EXPECT_EQ(qv::bin_path_prefix("x.dat"), "x.dat");
  EXPECT_EQ(qv::bin_path_prefix("x.bin.gz"), "x.bin.gz");
  EXPECT_EQ(qv::bin_path_prefix("d.bin/.bin"), "d.bin/.bin");
  // A path without ".bin" gets the whole ".bin.site" suffix appended.
  EXPECT_EQ(qv::bin_site_sidecar_path("x.dat"), "x.dat.bin.site");
  TempDir t;
  const std::string bin = t.path("x.bin");
  EXPECT_FALSE(qv::find_bin_id_sidecar(bin).has_value());
  t.write("x.fam", "f f 0 0 0 -9\n");
  // With no .bin.id present, the search falls back to the .fam beside the file.
  EXPECT_EQ(qv::find_bin_id_sidecar(bin), t.path("x.fam"));
  t.write("x.bin.id", "a\n");
  // Once x.bin.id exists it is chosen over x.fam.
  EXPECT_EQ(qv::find_bin_id_sidecar(bin), t.path("x.bin.id"));
}

TEST(BinFile, CheckRowWords) {
  auto msg = [](uint64_t len, uint64_t rw, uint64_t rows, uint64_t n) {
    auto r = qv::check_row_words(len, rw, rows, n, "L");
    return r.ok() ? std::to_string(*r) : r.error().msg;
  };
  // The checks run in this order: zero rows, zero words per row, zero samples, too few words for
  // the samples, then short data.
  EXPECT_EQ(msg(10, 1, 0, 5), "L: n_rows must be > 0");
  EXPECT_EQ(msg(10, 0, 1, 5), "L: row_words must be > 0");
  EXPECT_EQ(msg(10, 1, 1, 0), "L: n_samples must be > 0");
  // 65 samples need ceil(65/64) = 2 words per row.
  EXPECT_EQ(msg(10, 1, 1, 65), "L: row_words=1 is smaller than required 2 for n_samples=65");
  EXPECT_EQ(msg(5, 2, 3, 65), "L: bits length=5 smaller than n_rows*row_words=6");
  EXPECT_EQ(msg(UINT64_MAX, UINT64_MAX, 2, 65), "L: n_rows * row_words overflow");
  // Success returns the required word count, 2, not the given stride of 3; the 9 words cover 3
  // rows of 3.
  EXPECT_EQ(msg(9, 3, 3, 65), "2");
}

}  // namespace
