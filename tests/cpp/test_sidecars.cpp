// Sidecars of a sample subset of a bit-matrix file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "tmpfiles.h"
#include "tulvane/sidecars.h"

namespace {

using qvtest::read_file;
using qvtest::TempDir;

bool exists(const std::string& p) { return std::filesystem::exists(p); }

// Each operation in a set of its own, committed when it succeeds.
template <class Op>
auto committed(Op op) {
  qv::AtomicOutputSet files;
  auto r = op(files);
  if (r.ok()) EXPECT_TRUE(files.commit().ok());
  return r;
}
qv::Status copy_site(const std::string& bin, const std::string& out) {
  return committed([&](qv::AtomicOutputSet& f) { return qv::copy_bin_site_sidecar(f, bin, out); });
}
qv::Status copy_ids(const std::string& bin, const std::string& out) {
  return committed([&](qv::AtomicOutputSet& f) { return qv::copy_bin_id_sidecar(f, bin, out); });
}
qv::Result<bool> subset_ids(const std::string& bin, const std::string& out, std::vector<uint64_t> idx) {
  return committed([&](qv::AtomicOutputSet& f) { return qv::subset_bin_id_sidecar(f, bin, out, idx); });
}

TEST(Sidecars, SiteSidecarFirstCandidateUnderTheNewPrefix) {
  TempDir t;
  t.write("x.site", "1\t5\tA\tC\n");
  t.write("x.bin.site", "1\t5\tA\tC|BIN\n");
  ::chmod(t.path("x.site").c_str(), 0640);
  std::filesystem::create_directory(t.path("b"));
  t.write("b/y.site", "old\n");
  ASSERT_TRUE(copy_site(t.path("x.bin"), t.path("b/y.BIN")).ok());
  EXPECT_EQ(read_file(t.path("b/y.site")), "1\t5\tA\tC\n");
  EXPECT_FALSE(exists(t.path("b/y.bin.site")));
  struct stat st{};
  ASSERT_EQ(::stat(t.path("b/y.site").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // the .bim is the last candidate; a path without ".bin" keeps its name as prefix
  TempDir u;
  u.write("a.dat.bim", "1 r 0 5 A C\n");
  ASSERT_TRUE(copy_site(u.path("a.dat"), u.path("z")).ok());
  EXPECT_EQ(read_file(u.path("z.bim")), "1 r 0 5 A C\n");
  // none: nothing copied, no failure
  ASSERT_TRUE(copy_site(u.path("q.bin"), u.path("w.bin")).ok());
  EXPECT_FALSE(exists(u.path("w.site")));
}

TEST(Sidecars, SubsetOfFamAndIdSidecars) {
  TempDir t;
  t.write("x.fam", "F1 S1 0 0 0 -9\n\n  F2\tS2 0 0 0 -9\n");
  // a missing folder is made; a repeated index repeats its line
  auto r = subset_ids(t.path("x.bin"), t.path("out/y.bin"), std::vector<uint64_t>{1, 0, 1});
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_TRUE(*r);
  EXPECT_EQ(read_file(t.path("out/y.bin.id")), "S2\nS1\nS2\n");
  EXPECT_FALSE(exists(t.path("out/y.fam")));
  auto range = subset_ids(t.path("x.bin"), t.path("out/z.bin"), std::vector<uint64_t>{0, 2});
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(range.error().msg, "sample index out of range while subsetting IDs: 2 >= 2");
  EXPECT_FALSE(exists(t.path("out/z.bin.id")));  // nothing half-written stays

  // .bin.id comes before .id and .fam; the first field of an id line; an ID
  // the sidecar gives two samples is written for each of them
  t.write("x.bin.id", "S7 extra text\nS8\nS7\n");
  auto b = subset_ids(t.path("x.bin"), t.path("y.bin"), std::vector<uint64_t>{1, 2, 0, 2});
  ASSERT_TRUE(b.ok()) << b.error().msg;
  EXPECT_EQ(read_file(t.path("y.bin.id")), "S8\nS7\nS7\nS7\n");
}

TEST(Sidecars, MalformedFamRowAndNoSidecar) {
  TempDir t;
  t.write("x.fam", "F1 S1\n\nlonely\n");
  auto bad = subset_ids(t.path("x.bin"), t.path("y.bin"), std::vector<uint64_t>{0});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().msg, t.path("x.fam") + ":3 malformed FAM row (need >=2 columns)");
  TempDir u;
  auto none = subset_ids(u.path("x.bin"), u.path("y.bin"), std::vector<uint64_t>{0});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_FALSE(exists(u.path("y.bin.id")));
  ASSERT_TRUE(copy_ids(u.path("x.bin"), u.path("y.bin")).ok());
  EXPECT_FALSE(exists(u.path("y.fam")));
  // a .fam copied whole as the .fam of the new prefix
  ASSERT_TRUE(copy_ids(t.path("x.bin"), t.path("y.bin")).ok());
  EXPECT_EQ(read_file(t.path("y.fam")), "F1 S1\n\nlonely\n");
}

TEST(Sidecars, DestinationThatIsTheSourceIsRefusedUntouched) {
  TempDir t;
  t.write("x.site", "1\t5\tA\tC\n");
  t.write("x.bin.id", "S1\nS2\n");
  std::filesystem::create_hard_link(t.path("x.site"), t.path("h.site"));
  // the same prefix in another case of ".bin", and a hard link under the new prefix
  auto a = copy_site(t.path("x.bin"), t.path("x.BIN"));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().msg, "copy " + t.path("x.site") + " -> " + t.path("x.site") + ": destination is the source file");
  auto b = copy_site(t.path("x.bin"), t.path("h.bin"));
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().msg.find("destination is the source file"), std::string::npos);
  auto c = copy_ids(t.path("x.bin"), t.path("x.bin"));
  ASSERT_FALSE(c.ok());
  auto d = subset_ids(t.path("x.bin"), t.path("x.bin"), std::vector<uint64_t>{0});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().msg,
            "copy " + t.path("x.bin.id") + " -> " + t.path("x.bin.id") + ": destination is the source file");
  EXPECT_EQ(read_file(t.path("x.site")), "1\t5\tA\tC\n");
  EXPECT_EQ(read_file(t.path("x.bin.id")), "S1\nS2\n");
}

}  // namespace
