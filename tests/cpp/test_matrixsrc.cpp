/*
 * Drives open_matrix_source over text, NPY and BIN genotype matrices, and probe_bin_matrix over
 * BIN headers. A text matrix is turned into a "~"-prefixed NPY cache and a "~"-prefixed .bim of
 * sites. The cache is reused while it is newer than its inputs and rebuilt with one warning on
 * stderr when it is not. Sample IDs come from .id or .fam sidecars and sites from a .site.tsv
 * table, a .bim or placeholders; each malformed input must give its exact message and leave no
 * temporary file. Concurrent opens, an NPY file the user supplies (read but never rewritten), and
 * the scalar and AVX2 dosage row copies are checked as well.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "io/matrixsrc.h"
#include "io/npy.h"
#include "tmpfiles.h"

namespace {

using qvtest::TempDir;
namespace fs = std::filesystem;

// Moves a file's modification time by `seconds` from now.
void set_mtime(const std::string& p, int seconds) {
  // Both entries, access time and modification time, are set to now plus seconds.
  timespec ts[2];
  clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec += seconds;
  ts[1] = ts[0];
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

ino_t inode(const std::string& p) {
  struct stat st{};
  // Yields 0 when stat fails, so a missing file never matches a real inode.
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// An NPY file laid out the way numpy.save writes it (v1.0, header padded to
// 64 bytes), built here without the module's writer.
std::string numpy_style_npy(size_t rows, size_t cols, const std::vector<float>& v) {
  // A little-endian float32, row-major header dictionary in numpy's own text form.
  std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                     std::to_string(cols) + "), }";
  // The 10 bytes are the 6-byte magic, the 2-byte version and the 2-byte length, and the 1 is the
  // closing newline. For shape (3, 2) the dictionary has 59 characters, so total = 70, the padding
  // is 58 spaces and the header ends at byte 128.
  size_t total = 10 + dict.size() + 1;
  dict += std::string((64 - total % 64) % 64, ' ') + "\n";
  std::string out = "\x93NUMPY\x01";
  out.push_back('\0');
  // The header length is written as a little-endian 16-bit value.
  out.push_back(static_cast<char>(dict.size() & 0xFF));
  out.push_back(static_cast<char>(dict.size() >> 8));
  out += dict;
  // Copies the floats as host bytes, which matches "<f4" on a little-endian host.
  out.append(reinterpret_cast<const char*>(v.data()), v.size() * 4);
  return out;
}

// Reads rows with next_row until it returns false, keeping only the values.
std::vector<std::vector<float>> all_rows(qv::MatrixSource& src) {
  std::vector<std::vector<float>> out;
  qv::GenotypeRow row;
  while (src.next_row(row)) out.push_back(row.values);
  return out;
}

std::string open_error(const std::string& path, std::optional<std::string> delim = std::nullopt) {
  auto r = qv::open_matrix_source(path, delim);
  // Success is returned as the string "OK" so that it can sit in the same tables as error
  // messages.
  return r.ok() ? "OK" : r.error().msg;
}

// The missing value that NA, nan, Null, "-" and "." all become in the expected rows.
constexpr float M = -9.0f;

TEST(MatrixSource, TextMatrixBuildsTildeCacheWithPlaceholderSites) {
  TempDir d;
  // The blank line is skipped, commas, semicolons, tabs and runs of spaces all separate values,
  // and 1e0 is read as 1.
  d.write("geno.txt", "0 1 2\n\n1e0,NA ; nan\n  Null\t-\t.  \n");
  // The blank line is skipped and "S3;" is read as S3.
  d.write("geno.id", "S1\n\nS2\nS3;\n");
  auto src = qv::open_matrix_source(d.path("geno.txt"), std::nullopt);
  ASSERT_TRUE(src.ok()) << src.error().msg;
  EXPECT_EQ(src->sample_ids(), (std::vector<std::string>{"S1", "S2", "S3"}));
  EXPECT_EQ(src->prefix, d.path("geno"));
  EXPECT_EQ(src->matrix_path, d.path("~geno.npy"));
  EXPECT_EQ(all_rows(src.value()), (std::vector<std::vector<float>>{{0, 1, 2}, {1, M, M}, {M, M, M}}));
  // Placeholder sites: chromosome N, ID N_k and position k, where k counts rows from 1.
  EXPECT_EQ(qvtest::read_file(d.path("~geno.bim")), "N\tN_1\t0\t1\tN\tN\nN\tN_2\t0\t2\tN\tN\nN\tN_3\t0\t3\tN\tN\n");
  const std::string npy = qvtest::read_file(d.path("~geno.npy"));
  auto hdr = qv::read_npy_header({reinterpret_cast<const uint8_t*>(npy.data()), npy.size()});
  ASSERT_TRUE(hdr.ok());
  EXPECT_EQ(hdr->rows, 3u);
  EXPECT_EQ(hdr->cols, 3u);
  qv::GenotypeRow row;
  // Random access by 0-based row index: index 1 is the second row, at position 2.
  auto got = qv::matrix_source_row(src.value(), 1, row);
  ASSERT_TRUE(got.ok() && got.value());
  EXPECT_EQ(row.site.chrom, "N");
  EXPECT_EQ(row.site.pos, 2);
  // An index past the last row is not an error; it returns false.
  got = qv::matrix_source_row(src.value(), 3, row);
  EXPECT_TRUE(got.ok() && !got.value());
  // No leftover file from building the cache may have "tmp" in its name.
  for (const auto& e : fs::directory_iterator(d.path("")))
    EXPECT_EQ(e.path().filename().string().find("tmp"), std::string::npos) << e.path();

  // ~geno.txt, the prefix and the ~prefix resolve the same sidecars and cache.
  d.write("~geno.txt", qvtest::read_file(d.path("geno.txt")));
  for (const char* name : {"~geno.txt", "geno", "~geno"}) {
    auto again = qv::open_matrix_source(d.path(name), std::nullopt);
    ASSERT_TRUE(again.ok()) << name << ": " << again.error().msg;
    EXPECT_EQ(again->prefix, d.path("geno")) << name;
    EXPECT_EQ(again->n_rows, 3u) << name;
  }
}

TEST(MatrixSource, SampleIdSidecars) {
  TempDir d;
  d.write("a.txt", "1 2\n");
  // With no a.id present, the "~"-prefixed sidecar supplies the IDs.
  d.write("~a.id", "X\nY\n");  // only the cache-prefixed sidecar exists
  auto a = qv::open_matrix_source(d.path("a.txt"), std::nullopt);
  ASSERT_TRUE(a.ok()) << a.error().msg;
  EXPECT_EQ(a->sample_ids(), (std::vector<std::string>{"X", "Y"}));

  d.write("b.txt", "1\n");
  // With no sidecar at all, the error names b.id and carries the operating system's message.
  EXPECT_EQ(open_error(d.path("b.txt")), d.path("b.id") + ": No such file or directory (os error 2)");

  d.write("f.txt", "1\n");
  // The .fam's second column, the IID, becomes the sample ID.
  d.write("f.fam", "F1 S1 0 0 1 -9\n");
  auto f = qv::open_matrix_source(d.path("f.txt"), std::nullopt);
  ASSERT_TRUE(f.ok()) << f.error().msg;
  EXPECT_EQ(f->sample_ids(), std::vector<std::string>{"S1"});

  // A repeated ID (an IID a .fam gives under two FIDs) stays a sample of its
  // own: every line is read, in order.
  for (const auto& [name, text] : {std::pair{"r1.id", "S1\nS2\nS1\n"},
                                   std::pair{"r2.fam", "F1 S1 0 0 1 -9\nF1 S2 0 0 1 -9\nF2 S1 0 0 2 -9\n"}}) {
    // The stem is the first two characters of the name, r1 or r2.
    const std::string stem = std::string(name).substr(0, 2);
    d.write(stem + ".txt", "1 0 2\n");
    const std::string side = d.write(name, text);
    auto r = qv::open_matrix_source(d.path(stem + ".txt"), std::nullopt);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().msg;
    EXPECT_EQ(r->sample_ids(), (std::vector<std::string>{"S1", "S2", "S1"})) << name;
    // id_path records which sidecar file the IDs were read from.
    EXPECT_EQ(r->id_path, side) << name;
  }

  struct Case { const char* sidecar; const char* text; std::string want; };
  const Case cases[] = {
      {"c1.fam", "F1 S1 0 0 1 -9\n\nF2\n", "{}:3: expected PLINK FAM line with >=2 columns (FID IID ...)"},
      {"c2.id", "S1 S2\n", "{}:1: expected 1 sample ID per line"},
      {"c3.id", "S1,S2\n", "{}:1: expected 1 sample ID per line"},
      {"c5.id", "\n  \n", "no sample IDs found in {}"},
  };
  for (const auto& c : cases) {
    const std::string stem = std::string(c.sidecar).substr(0, 2);
    d.write(stem + ".txt", "1\n");
    const std::string side = d.write(c.sidecar, c.text);
    std::string want = c.want;
    // "{}" in the message stands for the sidecar's path.
    want.replace(want.find("{}"), 2, side);
    EXPECT_EQ(open_error(d.path(stem + ".txt")), want) << c.sidecar;
  }
}

TEST(MatrixSource, DelimitersAndTextErrors) {
  TempDir d;
  d.write("g.id", "A\nB\n");
  d.write("g.txt", "1\t2\n");
  struct Case { std::optional<std::string> delim; std::string want; };
  const Case cases[] = {
      {std::string("\t"), "OK"},  // a real tab: split at white space
      {std::string("\\t"), "OK"},
      {std::string(" , "), "column count mismatch at {}:1: expected 2, got 1"},
      {std::string("ab"), "delimiter must be a single character or \"\\\\t\", got: ab"},
  };
  for (const auto& c : cases) {
    std::string want = c.want;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, d.path("g.txt"));
    // Removes the cache left by an earlier passing case so that the text is parsed again.
    fs::remove(d.path("~g.npy"));
    EXPECT_EQ(open_error(d.path("g.txt"), c.delim), want) << *c.delim;
  }
  d.write("c.id", "A\nB\nC\n");
  struct Text { const char* text; std::optional<std::string> delim; std::string want; };
  const Text texts[] = {
      {"1, ,2\n", ",", "invalid float at {}:1 ->  : value of sample B (column 2) is empty"},
      {"1,,2\n", ",", "invalid float at {}:1 -> : value of sample B (column 2) is empty"},
      {"1 2 x3\n", std::nullopt, "invalid float at {}:1 -> x3: value of sample C (column 3) is no number"},
      {"iid1 iid2 iid3\n", std::nullopt, "invalid float at {}:1 -> iid1: value of sample A (column 1) is no number"},
      {"1 2 0\n\n1 2\n", std::nullopt, "column count mismatch at {}:3: expected 3, got 2"},
      {"\n \n\t\n", std::nullopt, "no numeric matrix rows found in {}"},
      {"1\xC2\xA7" "2\xC2\xA7" "0\n", "\xC2\xA7", "OK"},  // a one-character non-ASCII delimiter
      {"1,2,0\n", "\t", "column count mismatch at {}:1: expected 3, got 1"},  // white space only
      {"1,2,0\n", "  ", "column count mismatch at {}:1: expected 3, got 1"},
      {"1\v2\v0\n", "\v", "OK"},  // a vertical tab splits at itself only
      {"1 2\v0\n", "\v", "column count mismatch at {}:1: expected 3, got 2"},
  };
  for (const auto& t : texts) {
    // Each text is parsed afresh, without a cache from the previous case.
    fs::remove(d.path("~c.npy"));
    d.write("c.txt", t.text);
    std::string want = t.want;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, d.path("c.txt"));
    EXPECT_EQ(open_error(d.path("c.txt"), t.delim), want) << t.text;
  }
  // Failed conversions leave no temporary file behind.
  for (const auto& e : fs::directory_iterator(d.path("")))
    EXPECT_EQ(e.path().filename().string().find("tmp"), std::string::npos) << e.path();
}

TEST(MatrixSource, CacheIsReusedAndRebuiltWhenStale) {
  TempDir d;
  d.write("g.txt", "0 1\n2 1\n");
  d.write("g.id", "A\nB\n");
  // Backdating both inputs by 100 seconds makes the cache written now the newest file.
  set_mtime(d.path("g.txt"), -100);
  set_mtime(d.path("g.id"), -100);
  ASSERT_TRUE(qv::open_matrix_source(d.path("g.txt"), std::nullopt).ok());
  // The cache's inode tells a reused cache from a rebuilt one.
  const ino_t first = inode(d.path("~g.npy"));

  testing::internal::CaptureStderr();
  // The second open must print nothing and keep the same cache file.
  ASSERT_TRUE(qv::open_matrix_source(d.path("g.txt"), std::nullopt).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(inode(d.path("~g.npy")), first);  // reused

  // A sidecar newer than the cache: one warning, then a rebuilt cache.
  d.write("g.txt", "2 2\n0 0\n1 1\n");
  set_mtime(d.path("g.txt"), -100);
  set_mtime(d.path("g.id"), 100);
  testing::internal::CaptureStderr();
  auto src = qv::open_matrix_source(d.path("g.txt"), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: detected stale TXT cache for " + d.path("g") +
                " (cache older than genotype files); removing and rebuilding.\n");
  ASSERT_TRUE(src.ok()) << src.error().msg;
  EXPECT_EQ(all_rows(src.value()), (std::vector<std::vector<float>>{{2, 2}, {0, 0}, {1, 1}}));
  EXPECT_EQ(src->sites.size(), 3u);
  // The cache and its .bim are moved to 200 seconds ahead, past g.id at 100, so the next open
  // reuses them silently.
  set_mtime(d.path("~g.npy"), 200);
  set_mtime(d.path("~g.bim"), 200);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(qv::open_matrix_source(d.path("g.txt"), std::nullopt).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(MatrixSource, UserNpyIsReadAsGivenAndNeverRemoved) {
  TempDir d;
  const std::vector<float> v = {0.5f, 1.0f, 2.0f, -9.0f, 0.25f, 1.5f};
  const std::string npy = numpy_style_npy(3, 2, v);
  d.write("x.npy", npy);
  // x.npy is not a cache, so the newer text matrix beside it neither replaces it nor draws a
  // warning.
  d.write("x.txt", "2 2\n");  // an unrelated text matrix, newer than x.npy
  d.write("x.id", "A\nB\n");
  set_mtime(d.path("x.npy"), -100);
  testing::internal::CaptureStderr();
  auto src = qv::open_matrix_source(d.path("x.npy"), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(src.ok()) << src.error().msg;
  EXPECT_EQ(all_rows(src.value()), (std::vector<std::vector<float>>{{0.5f, 1}, {2, -9}, {0.25f, 1.5f}}));
  // The user's file is unchanged byte for byte and is itself the matrix path.
  EXPECT_EQ(qvtest::read_file(d.path("x.npy")), npy);
  EXPECT_EQ(src->matrix_path, d.path("x.npy"));

  // The module's own cache ~x.npy is rebuilt from x.txt when older.
  d.write("~x.npy", npy);
  set_mtime(d.path("~x.npy"), -100);
  testing::internal::CaptureStderr();
  auto cache = qv::open_matrix_source(d.path("~x.npy"), std::nullopt);
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(cache.ok()) << cache.error().msg;
  EXPECT_EQ(all_rows(cache.value()), (std::vector<std::vector<float>>{{2, 2}}));

  d.write("y.npy", npy);
  d.write("y.id", "A\nB\nC\n");
  // Three IDs against two matrix columns.
  EXPECT_EQ(open_error(d.path("y.npy")), "sample ID count mismatch: ids=3, matrix columns=2");
  // The message for a missing file depends on its extension; a name without one is looked for as a
  // text matrix.
  EXPECT_EQ(open_error(d.path("z.npy")), "NPY file not found: " + d.path("z.npy"));
  EXPECT_EQ(open_error(d.path("z.txt")), "text matrix file not found: " + d.path("z.txt"));
  EXPECT_EQ(open_error(d.path("z.bin")), "BIN file not found: " + d.path("z.bin"));
  EXPECT_EQ(open_error(d.path("nothing")), "text matrix not found: " + d.path("nothing"));
}

std::string bin_file(uint64_t rows, uint64_t samples, const std::string& payload, const char* magic = "QVBIN001") {
  // A 32-byte header of an 8-byte magic, the row and sample counts as 64-bit host-order integers,
  // and 8 zero bytes, followed by the payload.
  std::string b(magic, 8);
  b.append(reinterpret_cast<const char*>(&rows), 8);
  b.append(reinterpret_cast<const char*>(&samples), 8);
  b.append(8, '\0');
  return b + payload;
}

TEST(MatrixSource, BinMatricesAndTheirProbe) {
  TempDir d;
  // 9 samples: two bytes per row; bit 0 of the second byte is the ninth sample.
  d.write("m.bin", bin_file(2, 9, std::string("\x05\x01\xFE\xFE", 4)));
  d.write("m.bin.id", "s1\ns2\ns3\ns4\ns5\ns6\ns7\ns8\ns9\n");
  // This text matrix would fail to parse, so the BIN file, not it, must be the one read.
  d.write("m.txt", "ignored\n");
  auto src = qv::open_matrix_source(d.path("m.bin"), std::nullopt);
  ASSERT_TRUE(src.ok()) << src.error().msg;
  EXPECT_TRUE(src->is_bin);
  EXPECT_EQ(all_rows(src.value()),
            (std::vector<std::vector<float>>{{1, 0, 1, 0, 0, 0, 0, 0, 1}, {0, 1, 1, 1, 1, 1, 1, 1, 0}}));
  auto prefix = qv::open_matrix_source(d.path("m"), std::nullopt);  // a BIN file wins over text
  ASSERT_TRUE(prefix.ok()) << prefix.error().msg;
  EXPECT_TRUE(prefix->is_bin);

  struct Case { std::string bytes; const char* want; };
  const Case cases[] = {
      {bin_file(1, 16, "\x01"), "BIN payload truncated"},
      {bin_file(1, 0, "\x01"), "BIN n_samples is zero"},
      {bin_file(0, 3, "", "QVBIN002"), "invalid BIN magic"},
      {std::string("QVBIN001", 8), "BIN file too small"},
      {"", "BIN file too small"},
      {bin_file(uint64_t{1} << 62, 64, ""), "BIN data size overflow"},
      {bin_file((uint64_t{1} << 61) - 1, 64, ""), "BIN file size overflow"},
  };
  for (const auto& c : cases) {
    auto r = qv::probe_bin_matrix({reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg, c.want);
  }
  auto zero = qv::probe_bin_matrix(
      {reinterpret_cast<const uint8_t*>(bin_file(0, 3, "").data()), 32});  // zero rows are fine
  EXPECT_TRUE(zero.ok());
}

TEST(MatrixSource, SitesFromTablesBimFilesAndTheCache) {
  TempDir d;
  std::string ten;
  // Ten rows of two samples each.
  for (int i = 0; i < 10; ++i) ten += "0 1\n";
  d.write("g.txt", ten);
  d.write("g.id", "A\nB\n");
  std::string nine = "chr pos ref alt\n";
  for (int i = 0; i < 9; ++i) nine += "1 " + std::to_string(i + 1) + " A G\n";
  // A header line plus 9 site rows, one short of the 10 matrix rows.
  const std::string site = d.write("g.site.tsv", nine);
  EXPECT_EQ(open_error(d.path("g.txt")), "site row count mismatch: " + site + " has 9 rows, expected 10");
  d.write("g.site.tsv", nine + "2 77 C T\n");
  auto src = qv::open_matrix_source(d.path("g.txt"), std::nullopt);
  ASSERT_TRUE(src.ok()) << src.error().msg;
  EXPECT_EQ(src->sites[9].chrom, "2");
  EXPECT_EQ(src->sites[9].pos, 77);
  EXPECT_EQ(src->sites[9].alt_allele, "T");
  // The cache's .bim is written from the site table, with chrom_pos as the variant ID.
  EXPECT_NE(qvtest::read_file(d.path("~g.bim")).find("2\t2_77\t0\t77\tC\tT\n"), std::string::npos);

  // A PLINK .bim beside an NPY input; a wrong-length cached .bim is reported
  // and left as it was.
  const std::vector<float> v(4, 1.0f);
  d.write("n.npy", numpy_style_npy(2, 2, v));
  d.write("n.id", "A\nB\n");
  // A PLINK .bim beside the NPY supplies its two sites.
  d.write("n.bim", "3\trs1\t0\t10\tA\tC\n3\trs2\t0\t20\tG\tT\n");
  auto n = qv::open_matrix_source(d.path("n.npy"), std::nullopt);
  ASSERT_TRUE(n.ok()) << n.error().msg;
  EXPECT_EQ(n->sites[1].pos, 20);
  EXPECT_EQ(n->sites[1].ref_allele, "G");
  fs::remove(d.path("n.bim"));
  const std::string bad_cache = "1\tx\t0\t1\tA\tC\n";
  // With n.bim removed, the "~"-prefixed .bim is read as cached sites, and it has one row too few.
  d.write("~n.bim", bad_cache);
  EXPECT_EQ(open_error(d.path("n.npy")),
            "cached bim row count mismatch: " + d.path("~n.bim") + " has 1 rows, expected 2");
  // The bad cached .bim is reported but neither removed nor rewritten.
  EXPECT_EQ(qvtest::read_file(d.path("~n.bim")), bad_cache);
}

TEST(MatrixSource, ConcurrentOpensOfOneTextMatrixAgree) {
  TempDir d;
  std::string text, ids;
  std::vector<float> want;
  for (int r = 0; r < 400; ++r) {
    for (int c = 0; c < 60; ++c) {
      // Values are multiples of 0.5 in [0, 2], exact in a float, so the text round trip must
      // reproduce them bit for bit.
      const float x = static_cast<float>((r * 7 + c * 3) % 5) * 0.5f;
      text += (c ? " " : "") + std::to_string(x);
      want.push_back(x);
    }
    text += "\n";
  }
  for (int c = 0; c < 60; ++c) ids += "s" + std::to_string(c) + "\n";
  d.write("p.txt", text);
  d.write("p.id", ids);
  std::vector<std::string> errors(8);
  for (int round = 0; round < 4; ++round) {
    fs::remove(d.path("~p.npy"));  // every round starts without a cache: all threads race to build it
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        auto src = qv::open_matrix_source(d.path("p.txt"), std::nullopt);
        if (!src.ok()) { errors[t] = src.error().msg; return; }
        std::vector<float> got;
        qv::GenotypeRow row;
        while (src->next_row(row)) got.insert(got.end(), row.values.begin(), row.values.end());
        if (got != want) errors[t] = "values differ";
      });
    for (auto& th : threads) th.join();
  }
  // errors carries over between rounds, so a failure in any round stays visible.
  for (const auto& e : errors) EXPECT_EQ(e, "");
  for (const auto& e : fs::directory_iterator(d.path("")))
    EXPECT_EQ(e.path().filename().string().find("tmp"), std::string::npos) << e.path();
}

}  // namespace

// The copy with the dosage range check: both forms copy every value (NaN as
// the missing value given) and agree with the value-by-value rule, for every
// row length around the AVX2 block (16) and a value of each kind at each
// place, from an unaligned source.
TEST(DosageRow, ScalarAndAvx2CopyAndCheckAlike) {
  // Each odd value is one that can fail the check or a NaN; the check is failed by infinities and
  // anything above 2.0.
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  const float odd[] = {nan, -nan, inf, -inf, std::nextafter(2.0f, 3.0f), 3.0f, 1e30f};
  // Values that pass: the upper bound 2.0, signed zeros and large negatives, since no lower bound
  // is checked.
  const float fine[] = {2.0f, 0.0f, -0.0f, -9.0f, -std::numeric_limits<float>::max(), 1.5f};
  // Lengths from 0 to 40 cover rows shorter than, equal to and longer than one or two 16-float
  // blocks, with the odd value at each position in turn.
  for (size_t n = 0; n <= 40; ++n)
    for (size_t at = 0; at <= n; ++at)  // at == n: no odd value
      for (size_t v = 0; v < std::size(odd); ++v) {
        std::vector<float> row(n);
        // Rotating by v lets each passing value appear at each position across the odd kinds.
        for (size_t k = 0; k < n; ++k) row[k] = fine[(k + v) % std::size(fine)];
        if (at < n) row[at] = odd[v];
        std::vector<float> want = row;
        bool fits = true;
        for (float& x : want) {
          // NaN becomes the missing value and then passes, so NaN alone never fails a row.
          if (std::isnan(x)) x = -9.0f;
          fits = fits && !std::isinf(x) && x <= 2.0f;
        }
        // One spare byte so that the source starts at offset 1, off any float alignment.
        std::vector<uint8_t> bytes(n * sizeof(float) + 1);
        if (n) std::memcpy(bytes.data() + 1, row.data(), n * sizeof(float));
        using Copy = bool (*)(const uint8_t*, size_t, float, float*);
        std::vector<Copy> forms = {qv::copy_dosage_row_f32_scalar, qv::copy_dosage_row_f32};
        // The AVX2 form is called directly only on a CPU that has AVX2.
        if (qv::cpu_has_avx2()) forms.push_back(qv::copy_dosage_row_f32_avx2);
        for (const Copy copy : forms) {
          // The slot after the last value must keep its 7.0, so no copy writes past n.
          std::vector<float> out(n + 1, 7.0f);
          EXPECT_EQ(copy(bytes.data() + 1, n, -9.0f, out.data()), fits) << n << " " << at << " " << v;
          // memcmp compares bits, so -0.0 must keep its sign and every NaN must become exactly -9.
          if (n) EXPECT_EQ(std::memcmp(out.data(), want.data(), n * sizeof(float)), 0) << n << " " << at << " " << v;
          EXPECT_EQ(out[n], 7.0f);
        }
      }
}
