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

TEST(OutputPrefix, EmptyOrEndingInASeparatorOrADotFolderIsRefusedNamingTheArgument) {
  const std::string msg = "argument 'out': output prefix must not be empty or end with a path separator";
  for (const char* p : {"", "/", "dir/", "a/b/", ".", "..", "dir/.", "dir/..", "/.."}) {
    auto s = qv::check_output_prefix(p, "out");
    ASSERT_FALSE(s.ok()) << p;
    EXPECT_EQ(s.error().kind, qv::ErrKind::Value);
    EXPECT_EQ(s.error().msg, msg);
  }
  for (const char* p : {"x", "dir/x", "dir/.x", "...", "dir/..x", "./x"})
    EXPECT_TRUE(qv::check_output_prefix(p, "out").ok()) << p;
}

// Outputs of one call that lead to one file: the same text, a link or a hard
// link between them, or two spellings of one name not made yet.
TEST(OutputSet, TwoOutputsThatAreOneFileAreRefusedNamingBoth) {
  TempDir d;
  const std::string a = d.write("a", "A"), b = d.path("b"), c = d.path("c");
  ASSERT_EQ(::symlink(a.c_str(), b.c_str()), 0);
  ASSERT_EQ(::link(a.c_str(), c.c_str()), 0);
  std::filesystem::create_directory(d.path("sub"));
  struct Case { std::string x, y; bool same; };
  const Case cases[] = {
      {a, a, true}, {a, b, true}, {b, c, true}, {d.path("new"), d.path("sub/../new"), true},
      {a, d.path("new"), false}, {d.path("new"), d.path("sub/new"), false}, {d.path("new"), d.path("new2"), false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(qv::names_same_file(k.x, k.y), k.same) << k.x << " " << k.y;
    const std::string pair[] = {d.path("other"), k.x, k.y};
    auto s = qv::check_outputs_distinct(pair);
    ASSERT_EQ(s.ok(), !k.same) << k.x << " " << k.y;
    if (k.same) {
      EXPECT_EQ(s.error().kind, qv::ErrKind::Value);
      EXPECT_EQ(s.error().msg, "outputs " + k.x + " and " + k.y + " are the same file");
    }
  }
  // The set form refuses a second member that is a file it already holds,
  // and the first member stays a temporary file only.
  qv::AtomicOutputSet files;
  put(files, b, "new");
  auto again = files.add(c);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().msg, "outputs " + b + " and " + c + " are the same file");
  files.discard();
  EXPECT_EQ(read_file(a), "A");
}

}  // namespace
