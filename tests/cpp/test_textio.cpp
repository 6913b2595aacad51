#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <libdeflate.h>
#include <sys/stat.h>
#include <thread>

#include "io/textio.h"
#include "tmpfiles.h"

namespace {

using qvtest::gzip_member;
using qvtest::TempDir;

// Every line of the file, or the first error's text as the last entry
// prefixed with "ERR:".
std::vector<std::string> read_all(const std::string& path, bool gzip_by_name = true) {
  auto opened = gzip_by_name ? qv::open_text_reader(path) : qv::LineReader::open(path, false);
  if (!opened.ok()) return {"OPENERR:" + opened.error().msg};
  std::vector<std::string> out;
  std::string line;
  for (;;) {
    auto r = opened.value()->read_line(line);
    if (!r.ok()) {
      out.push_back("ERR:" + r.error().msg);
      return out;
    }
    if (r.value() == 0) return out;
    EXPECT_EQ(r.value(), line.size());
    out.push_back(line);
  }
}

TEST(LineReader, PlainLinesKeepTheirEndingsAndTheLastMayLackOne) {
  TempDir d;
  auto p = d.write("a.txt", "a\nb\r\n\nc");
  EXPECT_EQ(read_all(p), (std::vector<std::string>{"a\n", "b\r\n", "\n", "c"}));
  EXPECT_EQ(read_all(d.write("e.txt", "")), std::vector<std::string>{});
}

TEST(LineReader, GzipMembersAreOneStreamAndLongLinesGrowTheBuffer) {
  TempDir d;
  const std::string long_line(3 * 1024 * 1024 + 17, 'x');
  const std::string bytes = gzip_member("x\ny") + gzip_member("z\n" + long_line + "\n") + gzip_member("") +
                            gzip_member("tail");
  auto p = d.write("data.vcf.gz", bytes);
  EXPECT_EQ(read_all(p), (std::vector<std::string>{"x\n", "yz\n", long_line + "\n", "tail"}));
  {
    // Dropping a reader while its decoder is ahead of it stops cleanly.
    std::string many;
    for (int i = 0; i < 200000; ++i) many += "row " + std::to_string(i) + "\n";
    auto r = qv::open_text_reader(d.write("many.txt.gz", gzip_member(many)));
    ASSERT_TRUE(r.ok());
    std::string line;
    ASSERT_TRUE(r.value()->read_line(line).ok());
    EXPECT_EQ(line, "row 0\n");
  }
  // Only the lower-case extension selects gzip: the same bytes as text fail.
  auto upper = d.write("data.vcf.GZ", bytes);
  auto lines = read_all(upper);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "ERR:stream did not contain valid UTF-8");
}

TEST(LineReader, DamagedGzipIsAnErrorNeverAnEarlyEnd) {
  TempDir d;
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i * 7919) + "\n";
  const std::string good = gzip_member(text);
  struct Case { const char* name; std::string bytes; };
  std::string corrupt = good;
  corrupt[corrupt.size() / 2] ^= 0x5A;
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 6] ^= 0x01;
  const Case cases[] = {
      {"cut in the middle", good.substr(0, good.size() / 2)},
      {"cut before the trailer", good.substr(0, good.size() - 4)},
      {"corrupt data", corrupt},
      {"bad checksum", bad_crc},
      {"garbage after a member", good + "not gzip"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    auto lines = read_all(d.write("t.txt.gz", c.bytes));
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back().rfind("ERR:", 0), 0u) << c.name << ": " << lines.back();
  }
  EXPECT_EQ(read_all(d.write("ok.txt.gz", good)).size(), 20000u);
}

// One BGZF block: a gzip member whose extra field "BC" holds its size - 1.
std::string bgzf_block(std::string_view text) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::string body(libdeflate_deflate_compress_bound(c, text.size()), '\0');
  body.resize(libdeflate_deflate_compress(c, text.data(), text.size(), body.data(), body.size()));
  libdeflate_free_compressor(c);
  const size_t total = 18 + body.size() + 8;
  std::string out = {'\x1f', '\x8b', '\x08', '\x04', 0, 0, 0, 0, 0, '\xff', 6, 0, 'B', 'C', 2, 0,
                     static_cast<char>((total - 1) & 0xFF), static_cast<char>((total - 1) >> 8)};
  out += body;
  const uint32_t crc = libdeflate_crc32(0, text.data(), text.size());
  const uint32_t isize = static_cast<uint32_t>(text.size());
  for (const uint32_t v : {crc, isize})
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
  return out;
}

TEST(LineReader, BgzfBlocksAndPlainMembersMix) {
  TempDir d;
  std::string text, bytes;
  std::vector<std::string> want;
  for (int b = 0; b < 40; ++b) {
    std::string block;
    for (int i = 0; i < 500; ++i) block += "b" + std::to_string(b) + " l" + std::to_string(i * 31) + "\n";
    // Lines run across blocks; a plain zlib member sits among the blocks.
    bytes += b == 17 ? gzip_member(block) : bgzf_block(block);
    text += block;
  }
  bytes += bgzf_block("");  // the empty end-of-file block
  for (size_t a = 0, e; a < text.size(); a = e + 1) want.push_back(text.substr(a, (e = text.find('\n', a)) - a + 1));
  EXPECT_EQ(read_all(d.write("b.txt.gz", bytes)), want);

  // A damaged block is an error before any of its lines is handed out; a
  // block cut short gives its whole lines before the cut, as any cut member.
  const std::string first = bgzf_block("one\ntwo\n"), next = bgzf_block("three\nfour\nfi");
  std::string flipped = first + next;
  flipped[first.size() + 20] ^= 0x40;
  auto lines = read_all(d.write("f.txt.gz", flipped));
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n", "ERR:invalid gzip data: damaged BGZF block"}));
  lines = read_all(d.write("c.txt.gz", first + next.substr(0, next.size() - 3)));
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n", "three\n", "four\n",
                                             "ERR:gzip stream truncated: unexpected end of file"}));
}

// Lines read one by one, and what gzip_check says after each.
TEST(LineReader, GzipCheckNamesTheMemberOfTheLinesHandedOut) {
  TempDir d;
  std::string bad = gzip_member("b1\nb2\n");
  bad[bad.size() - 8] ^= 0x01;  // the CRC
  auto opened = qv::open_text_reader(d.write("two.txt.gz", gzip_member("a1\na2\n") + bad));
  ASSERT_TRUE(opened.ok());
  qv::LineReader& r = *opened.value();
  std::string line;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(r.read_line(line).ok());
  auto c = r.gzip_check();
  EXPECT_FALSE(c.failure);
  EXPECT_EQ(c.checked, 6u);
  ASSERT_TRUE(r.read_line(line).ok());  // b1: its member failed its check
  c = r.gzip_check();
  ASSERT_TRUE(c.failure && c.damaged);
  EXPECT_EQ(c.failure->msg, "invalid gzip data: incorrect data check");
  EXPECT_EQ(c.checked, 6u);
  EXPECT_EQ(r.failed_line(), 3u);  // where the member begins, not where its text ends
  auto next = r.read_line(line);    // b2 is never handed out
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().msg, "invalid gzip data: incorrect data check");

  // A member whose bytes end exactly where the decoder's output piece does
  // (1 MiB): after its last line the check still waits for the trailer.
  std::string text;
  for (int i = 0; text.size() < (1u << 20) - 64; ++i) text += "row " + std::to_string(i) + "\n";
  text += std::string((1u << 20) - text.size() - 1, 'x') + "\n";
  ASSERT_EQ(text.size(), 1u << 20);
  std::string one = gzip_member(text);
  one[one.size() - 7] ^= 0x10;
  opened = qv::open_text_reader(d.write("mib.txt.gz", one));
  ASSERT_TRUE(opened.ok());
  qv::LineReader& m = *opened.value();
  uint64_t bytes = 0;
  while (bytes < text.size()) {
    auto got = m.read_line(line);
    ASSERT_TRUE(got.ok() && got.value() > 0);
    bytes += got.value();
  }
  c = m.gzip_check();
  ASSERT_TRUE(c.failure && c.damaged);
  EXPECT_EQ(c.checked, 0u);

  // A cut is no failed check: reported only when asked for any failure.
  const std::string good = gzip_member("c1\nc2\nc3\n");
  opened = qv::open_text_reader(d.write("cut.txt.gz", good.substr(0, good.size() - 4)));
  ASSERT_TRUE(opened.ok());
  qv::LineReader& cut = *opened.value();
  ASSERT_TRUE(cut.read_line(line).ok());
  EXPECT_FALSE(cut.gzip_check().failure);
  c = cut.gzip_check(true);
  ASSERT_TRUE(c.failure);
  EXPECT_FALSE(c.damaged);
  EXPECT_EQ(c.failure->msg, "gzip stream truncated: unexpected end of file");
  EXPECT_EQ(cut.failed_line(), 3u);  // the cut fell after line 3, which is whole
  for (const char* want : {"c2\n", "c3\n"}) {  // the lines before the cut still come
    ASSERT_TRUE(cut.read_line(line).ok());
    EXPECT_EQ(line, want);
  }
  EXPECT_FALSE(cut.read_line(line).ok());
}

// A BGZF file ends with an empty block; without it the file was cut between
// two blocks: the whole lines come back, then the cut, named at the first
// line that is not whole or, for a cut at a line end, at the last whole one.
TEST(LineReader, BgzfWithoutItsEndBlockWasCut) {
  TempDir d;
  struct Case { const char* name; std::string bytes; std::vector<std::string> lines; uint64_t line; };
  const std::string a = bgzf_block("h\nr1\n"), b = bgzf_block("r2\nr"), c = bgzf_block("3\n"), end = bgzf_block("");
  const Case cases[] = {
      {"at a line end", a, {"h\n", "r1\n"}, 2},
      {"inside a line", a + b, {"h\n", "r1\n", "r2\n"}, 4},
      {"before the end block", a + b + c, {"h\n", "r1\n", "r2\n", "r3\n"}, 4},
  };
  for (const Case& k : cases) {
    auto opened = qv::open_text_reader(d.write("cut.txt.gz", k.bytes));
    ASSERT_TRUE(opened.ok());
    qv::LineReader& r = *opened.value();
    std::vector<std::string> got;
    std::string line;
    for (;;) {
      auto n = r.read_line(line);
      if (!n.ok()) {
        EXPECT_EQ(n.error().msg, "gzip stream truncated: the BGZF end-of-file block is missing") << k.name;
        break;
      }
      ASSERT_GT(n.value(), 0u) << k.name << ": read as a whole file";
      got.push_back(line);
    }
    EXPECT_EQ(got, k.lines) << k.name;
    EXPECT_EQ(r.failed_line(), k.line) << k.name;
    EXPECT_FALSE(r.read_line(line).ok()) << k.name;  // and it stays cut
  }
  EXPECT_EQ(read_all(d.write("whole.txt.gz", a + b + c + end)),
            (std::vector<std::string>{"h\n", "r1\n", "r2\n", "r3\n"}));
  EXPECT_EQ(read_all(d.write("empty.txt.gz", end)), std::vector<std::string>{});
}

// `bytes` written to a new FIFO at `path` by a thread of its own, until the
// reader has them all or closes its end.
class FifoWriter {
 public:
  FifoWriter(const std::string& path, std::string bytes) : bytes_(std::move(bytes)) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    thread_ = std::thread([path, this] {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      size_t off = 0;
      while (off < bytes_.size()) {
        const ssize_t w = ::write(fd, bytes_.data() + off, bytes_.size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      ::close(fd);
    });
  }
  ~FifoWriter() { thread_.join(); }

 private:
  std::string bytes_;
  std::thread thread_;
};

// A reader of `bytes` under `name` in `d`: a file, or a FIFO that `writer`
// feeds (declared before the reader, so that the reader closes first).
std::unique_ptr<qv::LineReader> open_bytes(const TempDir& d, const std::string& name, const std::string& bytes,
                                           bool fifo, std::optional<FifoWriter>& writer) {
  if (fifo) writer.emplace(d.path(name), bytes);
  else d.write(name, bytes);
  auto opened = qv::open_text_reader(d.path(name));
  return opened.ok() ? std::move(opened.value()) : nullptr;
}

// gzip_settle judges the member of the lines handed out even when its end
// lies far beyond them, from the file or, for a pipe, from text it keeps;
// the text of a member that passes is still read in full afterwards.
TEST(LineReader, SettleDecodesOnToTheMemberEnd) {
  TempDir d;
  std::string lead = "a1\na2\n", text;
  uint64_t n_lines = 0;
  for (; text.size() < (12u << 20); ++n_lines) text += "row " + std::to_string(n_lines * 7919) + "\tsome more text\n";
  const std::string good = gzip_member(text);
  std::string bad = good;
  bad[bad.size() - 8] ^= 0x01;  // the CRC
  struct Case { const char* name; bool fifo; bool damaged; };
  for (const Case k : {Case{"file, damaged", false, true}, Case{"file, whole", false, false},
                       Case{"pipe, damaged", true, true}, Case{"pipe, whole", true, false}}) {
    std::optional<FifoWriter> writer;
    auto opened = open_bytes(d, std::string("s") + (k.fifo ? "p" : "f") + (k.damaged ? "d" : "w") + ".txt.gz",
                             gzip_member(lead) + (k.damaged ? bad : good), k.fifo, writer);
    ASSERT_TRUE(opened) << k.name;
    qv::LineReader& r = *opened;
    std::string line;
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(r.read_line(line).ok()) << k.name;
    // The member goes on for megabytes: gzip_check does not judge it.
    auto c = r.gzip_check(true);
    EXPECT_FALSE(c.failure) << k.name;
    EXPECT_EQ(c.checked, lead.size()) << k.name;
    c = r.gzip_settle(false);
    if (k.damaged) {
      ASSERT_TRUE(c.failure && c.damaged) << k.name;
      EXPECT_EQ(c.failure->msg, "invalid gzip data: incorrect data check");
      EXPECT_EQ(c.checked, lead.size());
      EXPECT_EQ(r.failed_line(), 3u) << k.name;  // the member's first line
      auto next = r.read_line(line);
      ASSERT_FALSE(next.ok()) << k.name;
      EXPECT_EQ(next.error().msg, "invalid gzip data: incorrect data check");
      EXPECT_TRUE(r.gzip_check().damaged);
    } else {
      EXPECT_FALSE(c.failure) << k.name;
      EXPECT_EQ(c.checked, lead.size() + text.size()) << k.name;
      uint64_t rest = 0;
      for (;;) {
        auto got = r.read_line(line);
        ASSERT_TRUE(got.ok()) << k.name;
        if (got.value() == 0) break;
        ++rest;
      }
      EXPECT_EQ(rest, n_lines - 10) << k.name;
    }
    opened.reset();
  }
}

// A line that cannot be parsed in a member the file cuts short: the cut is
// the answer, named at that line, and no line after it is handed out, whether
// the decoder has met the cut already (a small file: its one piece comes
// with the cut), the member is decoded
// again from the file, or a pipe's text is kept until the cut.
TEST(LineReader, ACutMetAtADamagedLineStaysAtThatLine) {
  TempDir d;
  std::string big;
  for (int i = 0; big.size() < (6u << 20); ++i) big += "row " + std::to_string(i * 7919) + "\tmore text\n";
  struct Case { const char* name; std::string text; bool fifo; };
  for (const Case& k : {Case{"small file", "h1\nh2\nbad\nr1\nr2\nr3\n", false},
                        Case{"large file", "h1\nh2\nbad\n" + big, false},
                        Case{"large pipe", "h1\nh2\nbad\n" + big, true}}) {
    const std::string whole = gzip_member(k.text);
    std::optional<FifoWriter> writer;
    auto opened = open_bytes(d, std::string(k.fifo ? "p" : "f") + std::to_string(k.text.size()) + ".txt.gz",
                             whole.substr(0, whole.size() - 12),  // the end of the deflate data and the trailer
                             k.fifo, writer);
    ASSERT_TRUE(opened) << k.name;
    qv::LineReader& r = *opened;
    std::string line;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.read_line(line).ok()) << k.name;
    ASSERT_EQ(line, "bad\n");
    auto c = r.gzip_settle(true);
    ASSERT_TRUE(c.failure) << k.name;
    EXPECT_FALSE(c.damaged) << k.name;
    EXPECT_EQ(c.failure->msg, "gzip stream truncated: unexpected end of file") << k.name;
    EXPECT_EQ(r.failed_line(), 3u) << k.name;
    for (int i = 0; i < 2; ++i) {
      auto next = r.read_line(line);
      ASSERT_FALSE(next.ok()) << k.name;
      EXPECT_EQ(next.error().msg, "gzip stream truncated: unexpected end of file") << k.name;
      EXPECT_EQ(r.failed_line(), 3u) << k.name;
    }
    EXPECT_FALSE(r.gzip_check().failure) << k.name;  // a cut is no failed check
    opened.reset();
  }
}

// A member that fails its check is named by the line where it begins, read to
// its end or not: the line feeds of its text count for nothing.
TEST(LineReader, AFailedMemberIsNamedByItsFirstLine) {
  TempDir d;
  std::string more;
  for (int i = 0; i < 3000; ++i) more += "x" + std::to_string(i) + "\n\n\n";
  std::string bad = gzip_member("b1\nb2\n" + more);
  bad[bad.size() - 8] ^= 0x01;  // the CRC
  for (const std::string& lead : {std::string(), std::string("a1\na2\n"), std::string("a1\na")}) {
    const std::string bytes = (lead.empty() ? "" : gzip_member(lead)) + bad;
    const uint64_t want = 1 + static_cast<uint64_t>(std::count(lead.begin(), lead.end(), '\n'));
    auto lines = read_all(d.write("m.txt.gz", bytes));
    ASSERT_EQ(lines.back(), "ERR:invalid gzip data: incorrect data check");
    auto opened = qv::open_text_reader(d.path("m.txt.gz"));
    ASSERT_TRUE(opened.ok());
    qv::LineReader& r = *opened.value();
    std::string line;
    for (;;) {
      auto got = r.read_line(line);
      if (!got.ok()) break;
      ASSERT_GT(got.value(), 0u);
    }
    EXPECT_EQ(r.failed_line(), want) << lead;
    EXPECT_FALSE(r.read_line(line).ok());
    EXPECT_EQ(r.failed_line(), want) << lead;
  }
}

TEST(LineReader, InvalidUtf8IsAnErrorAtItsLine) {
  TempDir d;
  auto opened = qv::open_text_reader(d.write("u.txt", "ok \xC3\xA9\nbad \xFF\nnext\n"));
  ASSERT_TRUE(opened.ok());
  auto& r = *opened.value();
  std::string line;
  ASSERT_TRUE(r.read_line(line).ok());
  EXPECT_EQ(line, "ok \xC3\xA9\n");
  auto bad = r.read_line(line);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().msg, "stream did not contain valid UTF-8");
  EXPECT_EQ(r.line_number(), 2u);
}

TEST(LineReader, OpenFailureIsTheSystemText) {
  TempDir d;
  auto r = qv::open_text_reader(d.path("missing.txt"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, "No such file or directory (os error 2)");
}

TEST(SplitLineFields, TableOfDelimiters) {
  struct Case { std::string line; std::optional<char> delim; std::vector<std::string> want; };
  const Case cases[] = {
      {"a,,b", ',', {"a", "", "b"}},
      {"a,,b", std::nullopt, {"a", "b"}},
      {"a\t\tb", '\t', {"a", "b"}},
      {" a ; b,c\t d ", std::nullopt, {"a", "b", "c", "d"}},
      {"a,b ,", ',', {"a", "b ", ""}},
      {"a\xE3\x80\x80" "b", ' ', {"a", "b"}},  // ideographic space is white space
      {"a\vb", '\v', {"a", "b"}},             // vertical tab splits exactly
      {"a\v\vb", '\v', {"a", "", "b"}},
      {"a|b", '|', {"a", "b"}},
      {"", ',', {""}},
      {"  ", std::nullopt, {}},
  };
  std::vector<std::string_view> out;
  for (const auto& c : cases) {
    qv::split_line_fields(c.line, c.delim, out);
    std::vector<std::string> got(out.begin(), out.end());
    EXPECT_EQ(got, c.want) << "line '" << c.line << "'";
  }
}

TEST(TextHelpers, ExtensionsAndLossyUtf8) {
  struct Case { const char* path; std::optional<std::string> ext; };
  const Case cases[] = {{"a/b.vcf.gz", "gz"}, {".gz", std::nullopt}, {"dir/.gz", std::nullopt},
                        {"x.GZ", "GZ"},        {"noext", std::nullopt}, {"a.b/c", std::nullopt},
                        {"..gz", "gz"},        {"a/b.txt/", "txt"}};
  for (const auto& c : cases) {
    auto e = qv::file_extension(c.path);
    EXPECT_EQ(e ? std::optional<std::string>(std::string(*e)) : std::nullopt, c.ext) << c.path;
  }
  EXPECT_EQ(qv::utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(qv::utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // one replacement per broken sequence
  EXPECT_EQ(qv::utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
}

}  // namespace

// The block scan of field counts against a line-by-line split, on random
// texts whose lines and fields cross the 64-byte blocks at every offset.
TEST(ScanAsciiFieldLines, MatchesALineByLineSplit) {
  std::mt19937 rng(17);
  const std::string blanks[] = {" ", "\t", "  ", "\v", "\f", "\r", " \t "};
  for (int trial = 0; trial < 400; ++trial) {
    std::string text;
    const int lines = static_cast<int>(rng() % 12);
    for (int l = 0; l < lines; ++l) {
      const int fields = static_cast<int>(rng() % 9);
      if (rng() % 3 == 0) text += blanks[rng() % 7];
      for (int f = 0; f < fields; ++f) {
        if (f) text += blanks[rng() % 7];
        text += std::string(1 + rng() % (rng() % 5 == 0 ? 90 : 6), static_cast<char>('a' + rng() % 26));
      }
      if (rng() % 3 == 0) text += blanks[rng() % 7];
      if (l + 1 < lines || rng() % 2) text += rng() % 4 == 0 ? "\r\n" : "\n";
    }
    const unsigned min_fields = 1 + rng() % 6;
    // The reference: each line ("\n" ends one; a last one without it counts).
    std::vector<uint64_t> want;
    std::optional<uint64_t> want_bad;
    for (size_t pos = 0, line = 0; pos < text.size(); ++line) {
      const size_t nl = std::min(text.find('\n', pos), text.size());
      std::string_view f[8];
      if (qv::split_ascii_ws_prefix(std::string_view(text).substr(pos, nl - pos), f) < min_fields) {
        want_bad = line;
        break;
      }
      want.push_back(pos);
      pos = nl + 1;
    }
    std::vector<uint64_t> got;
    const auto bad = qv::scan_ascii_field_lines(text, min_fields, got);
    SCOPED_TRACE(testing::Message() << "trial " << trial << " min " << min_fields);
    EXPECT_EQ(bad, want_bad);
    EXPECT_EQ(got, want);
  }
}
