// Files written all or nothing, and the output prefix check.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "io/atomic_file.h"
#include "io/textio.h"
#include "tmpfiles.h"

namespace {

using qvtest::read_file;
using qvtest::TempDir;

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

unsigned mode_of(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Starts a file of `files` at `path` and writes `text` into it.
void put(qv::AtomicOutputSet& files, const std::string& path, std::string_view text) {
  auto f = files.add(path);
  ASSERT_TRUE(f.ok()) << f.error().msg;
  ASSERT_TRUE(qv::write_full((*f)->fd(), text.data(), text.size()).ok());
}

TEST(AtomicOutputSet, FilesAppearTogetherThroughLinksWithTheirModes) {
  TempDir t;
  std::filesystem::create_directory(t.path("out"));
  std::filesystem::create_directory(t.path("elsewhere"));
  t.write("elsewhere/target", "old");
  std::filesystem::create_symlink(t.path("elsewhere/target"), t.path("out/a"));
  t.write("out/b", "old");
  ::chmod(t.path("out/b").c_str(), 0600);
  {
    qv::AtomicOutputSet dropped;
    put(dropped, t.path("out/a"), "never");
    put(dropped, t.path("out/c"), "never");
  }  // not committed: nothing changes, no temporary stays
  EXPECT_EQ(names_in(t.path("out")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_file(t.path("elsewhere/target")), "old");

  qv::AtomicOutputSet files;
  put(files, t.path("out/a"), "A");
  put(files, t.path("out/b"), "B");
  put(files, t.path("out/c"), "C");
  EXPECT_EQ(read_file(t.path("out/b")), "old");  // nothing before the commit
  ASSERT_TRUE(files.commit().ok());
  EXPECT_TRUE(std::filesystem::is_symlink(t.path("out/a")));
  EXPECT_EQ(read_file(t.path("elsewhere/target")), "A");
  EXPECT_EQ(read_file(t.path("out/b")), "B");
  EXPECT_EQ(mode_of(t.path("out/b")), 0600u);
  EXPECT_EQ(read_file(t.path("out/c")), "C");
  EXPECT_EQ(names_in(t.path("out")), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(names_in(t.path("elsewhere")), (std::vector<std::string>{"target"}));
}

TEST(AtomicOutputSet, AFileThatCannotTakeItsPlaceLeavesEveryFileAsItWas) {
  TempDir t;
  t.write("b", "old b");
  qv::AtomicOutputSet files;
  put(files, t.path("a"), "A");
  put(files, t.path("b"), "B");
  // The first destination turns into a folder that holds a file before the
  // commit: its rename fails, and so no file of the set takes its place.
  std::filesystem::create_directory(t.path("a"));
  t.write("a/keep", "");
  auto s = files.commit();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().msg.rfind(t.path("a") + ": ", 0), 0u) << s.error().msg;
  EXPECT_EQ(read_file(t.path("b")), "old b");
  EXPECT_EQ(names_in(t.path("")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(files.commit().ok());  // a set that failed holds nothing more
}

TEST(AtomicOutputSet, AFileThatCannotBeStartedIsTheSystemsText) {
  TempDir t;
  qv::AtomicOutputSet files;
  auto f = files.add(t.path("missing/x"));
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().msg, "No such file or directory (os error 2)");
}

TEST(OutputPrefix, EmptyOrEndingInASeparatorIsRefusedNamingTheArgument) {
  const std::string msg = "argument 'out': output prefix must not be empty or end with a path separator";
  for (const char* p : {"", "/", "dir/", "a/b/"}) {
    auto s = qv::check_output_prefix(p, "out");
    ASSERT_FALSE(s.ok()) << p;
    EXPECT_EQ(s.error().kind, qv::ErrKind::Value);
    EXPECT_EQ(s.error().msg, msg);
  }
  for (const char* p : {"x", "dir/x", "dir/.x", "."}) EXPECT_TRUE(qv::check_output_prefix(p, "out").ok()) << p;
}

}  // namespace
