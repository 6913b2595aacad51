/*
 * Checks the PLINK writers. It covers the text of .fam phenotypes, the exact tab-separated .fam
 * and .bim lines, how BufferedFile reports and keeps write failures on a full device, the
 * all-or-nothing commit of PlinkOutputSet, and the 2-bit dosage codes packed into .bed bytes,
 * including agreement of the AVX2 encoder with the scalar one. /dev/full serves as a target whose
 * every write fails with no space left.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "io/plink_write.h"
#include "tmpfiles.h"

namespace {

// Names one folder per process id under the system temp path, so parallel test processes do not
// collide. create_directories also succeeds when the folder already exists, and each test that
// calls this removes the folder with remove_all when it ends.
std::string temp_dir() {
  auto d = std::filesystem::temp_directory_path() / ("qv_plink_write_" + std::to_string(::getpid()));
  std::filesystem::create_directories(d);
  return d.string();
}

TEST(PlinkWrite, FamPhenotypeText) {
  // Phenotypes print as plain positional decimals and never in exponent form: 1e-7 becomes
  // 0.0000001 and 1e20 spells out all 21 digits. Whole values such as -9 get no decimal point, and
  // non-finite values print as NaN, inf and -inf.
  EXPECT_EQ(qv::format_fam_phenotype(-9.0), "-9");
  EXPECT_EQ(qv::format_fam_phenotype(1.5), "1.5");
  EXPECT_EQ(qv::format_fam_phenotype(1e-7), "0.0000001");
  EXPECT_EQ(qv::format_fam_phenotype(-2.5e-5), "-0.000025");
  EXPECT_EQ(qv::format_fam_phenotype(1e20), "100000000000000000000");
  EXPECT_EQ(qv::format_fam_phenotype(1.25e17), "125000000000000000");
  EXPECT_EQ(qv::format_fam_phenotype(0.1), "0.1");
  EXPECT_EQ(qv::format_fam_phenotype(std::nan("")), "NaN");
  EXPECT_EQ(qv::format_fam_phenotype(-INFINITY), "-inf");
  EXPECT_EQ(qv::format_fam_phenotype(INFINITY), "inf");
}

TEST(PlinkWrite, FamAndBimLines) {
  const std::string d = temp_dir();
  const std::vector<std::string> ids = {"S1", "S2"};
  ASSERT_TRUE(qv::write_fam_file(d + "/a.fam", ids, std::nullopt).ok());
  // Without phenotypes each line repeats the ID as family and individual ID, with parents 0, sex 1
  // and phenotype -9, tab-separated and ending in a newline.
  EXPECT_EQ(qvtest::read_file(d + "/a.fam"), "S1\tS1\t0\t0\t1\t-9\nS2\tS2\t0\t0\t1\t-9\n");
  ASSERT_TRUE(qv::write_fam_file(d + "/b.fam", ids, std::vector<double>{1.5, 1e-7}).ok());
  EXPECT_EQ(qvtest::read_file(d + "/b.fam"), "S1\tS1\t0\t0\t1\t1.5\nS2\tS2\t0\t0\t1\t0.0000001\n");

  // Each .bim line written below is 22 bytes, more than the 16 passed here.
  auto bim = qv::BufferedFile::create(d + "/a.bim", 16);
  ASSERT_TRUE(bim.ok());
  const qv::SiteInfo site{"1", 12345, "A", "G"};
  // The variant ID is chrom_pos and the genetic distance is 0. The boolean swaps the allele
  // columns: false writes A then G, true writes G then A.
  ASSERT_TRUE(qv::write_bim_line(*bim, site, false).ok());
  ASSERT_TRUE(qv::write_bim_line(*bim, site, true).ok());
  ASSERT_TRUE(bim->close().ok());
  EXPECT_EQ(qvtest::read_file(d + "/a.bim"), "1\t1_12345\t0\t12345\tA\tG\n1\t1_12345\t0\t12345\tG\tA\n");
  std::filesystem::remove_all(d);
}

TEST(PlinkWrite, FailedFinalWriteIsReported) {
  // Everything fits in the buffer, so only the write at close fails.
  const std::vector<std::string> ids = {"S1"};
  // /dev/full fails every write with ENOSPC, which is error 28 on Linux, and the message carries
  // that code as "(os error 28)".
  auto s = qv::write_fam_file("/dev/full", ids, std::nullopt);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().msg.find("(os error 28)"), std::string::npos) << s.error().msg;
}

// After a failed flush or a failed direct write, every later write, flush
// and close fails the same way, even once the disk has room again, and
// nothing more reaches the file (not the bytes that were buffered, nor any
// written later).
TEST(PlinkWrite, BufferedFileFirstFailureIsSticky) {
  // Skip on systems where /dev/full is absent or cannot be opened for writing.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  qvtest::TempDir dir;
  const std::string big(64, 'b');
  // Each pass opens a fresh descriptor and triggers the first failure one of two ways: flushing
  // the five buffered bytes of "magic", or writing 64 bytes, which is more than the 16 given to
  // over.
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct write" : "flush");
    const int fd = qvtest::open_dev_full();
    qv::BufferedFile f = qv::BufferedFile::over(fd, 16);
    ASSERT_TRUE(f.write("magic").ok());
    const qv::Status first = direct ? f.write(big) : f.flush();
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().msg, qvtest::kEnospcText);
    const std::string path = dir.path(direct ? "direct" : "flush");
    qvtest::give_room(fd, path);
    // A braced list evaluates its elements left to right, so the four calls run in order with
    // close last, and every status is kept for the check.
    for (const qv::Status& s : {f.write("x"), f.write(big), f.flush(), f.close()}) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().msg, qvtest::kEnospcText);
    }
    // An empty file shows that, after room came back, neither the buffered "magic" nor any later
    // byte was written.
    EXPECT_EQ(qvtest::read_file(path), "");
    ::close(fd);
  }
}

TEST(PlinkWrite, OutputSetAppearsOnlyOnCommit) {
  const std::string d = temp_dir();
  {
    // CreateMissing makes the absent "sub" folder, and the three files do not appear under their
    // final names before commit.
    auto set = qv::PlinkOutputSet::prepare(d + "/sub/x", qv::OutputFolder::CreateMissing);
    ASSERT_TRUE(set.ok());
    ASSERT_TRUE(set->write_fam(std::vector<std::string>{"a"}).ok());
    ASSERT_TRUE(set->open_bed_bim().ok());
    EXPECT_FALSE(std::filesystem::exists(d + "/sub/x.fam"));
  }  // dropped without commit: nothing stays
  // Leaving the scope without commit removes everything the set wrote, while the folder itself
  // stays.
  EXPECT_TRUE(std::filesystem::is_empty(d + "/sub"));
  auto set = qv::PlinkOutputSet::prepare(d + "/sub/x", qv::OutputFolder::CreateMissing);
  ASSERT_TRUE(set->write_fam(std::vector<std::string>{"a"}).ok());
  ASSERT_TRUE(set->open_bed_bim().ok());
  ASSERT_TRUE(set->commit().ok());
  // With no rows written, the .bed holds only its three header bytes and the .bim is empty.
  EXPECT_EQ(qvtest::read_file(d + "/sub/x.bed"), std::string("\x6c\x1b\x01", 3));
  EXPECT_EQ(qvtest::read_file(d + "/sub/x.bim"), "");
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(d + "/sub")) files += e.is_regular_file();
  // After commit exactly .bed, .bim and .fam are present and no other file is left in the folder.
  EXPECT_EQ(files, 3u);
  std::filesystem::remove_all(d);
}

}  // namespace

#include "io/bedfilter.h"

namespace {

TEST(StreamEncoding, DosageCodes) {
  const float nan = std::nanf("");
  // The cases show the rule. A finite value below 0.5 gives code 0, a value in [0.5, 1.5) gives 2,
  // and a finite 1.5 or above gives 3. A negative, NaN or infinite value gives 1. -0.0 compares
  // equal to 0, so it maps to 0, not to 1.
  const std::vector<std::pair<float, uint8_t>> cases = {
      {0.0f, 0}, {-0.0f, 0}, {0.49f, 0}, {0.5f, 2}, {1.0f, 2}, {1.49f, 2}, {1.5f, 3}, {2.0f, 3}, {7.0f, 3},
      {-0.3f, 1}, {-9.0f, 1}, {nan, 1}, {INFINITY, 1}, {-INFINITY, 1}};
  for (auto [v, code] : cases) EXPECT_EQ(qv::dosage_to_bed_code(v), code) << v;
  // Five samples need two bytes, since each byte holds four 2-bit codes.
  std::vector<uint8_t> out(2);
  const std::vector<float> row = {0, 1, 2, -9, 2};
  qv::encode_dosage_row(row, out);
  EXPECT_EQ(out[0], 0x78);  // codes 00 10 11 01 from the low bits up
  EXPECT_EQ(out[1], 0x03);  // 11, then spare codes 00
}

}  // namespace

namespace {

TEST(StreamEncoding, Avx2MatchesScalar) {
  if (!qv::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
  const float pool[] = {0.0f, 1.0f, 2.0f, -9.0f, std::nanf(""), 0.49f, 0.5f, 1.49f, 1.5f, 7.0f, -0.3f,
                        -0.0f, INFINITY, -INFINITY, 2.5f};
  // A fixed linear congruential generator draws from pool, so every run tests the same rows,
  // including NaN, both infinities and each rounding boundary.
  uint32_t state = 12345;
  // Lengths on both sides of 8, the float count of one 256-bit register, and lengths not divisible
  // by 4 exercise the leftover tail and a partly filled last byte.
  for (size_t n : {1u, 4u, 7u, 8u, 9u, 31u, 64u, 1001u}) {
    std::vector<float> row(n);
    for (float& v : row) {
      state = state * 1664525u + 1013904223u;
      v = pool[(state >> 16) % (sizeof(pool) / sizeof(pool[0]))];
    }
    // The two outputs start with different fill bytes, so they can only match if both encoders
    // overwrite every byte, including the spare bits of the last one.
    std::vector<uint8_t> a((n + 3) / 4, 0xEE), b((n + 3) / 4, 0x11);
    qv::encode_dosage_row_scalar(row, a);
    qv::encode_dosage_row_avx2(row, b);
    EXPECT_EQ(a, b) << n;
  }
}

}  // namespace
