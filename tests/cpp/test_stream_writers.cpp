#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "io/output_sink.h"
#include "io/stream_writers.h"
#include "io/textio.h"
#include "tmpfiles.h"

namespace {

// Inflates a gzip stream as far as it goes; `complete` tells whether the
// member ended (trailer checked by zlib).
std::string gunzip(const std::string& data, bool& complete) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out;
  std::vector<char> buf(1 << 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - zs.avail_out);
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) break;
  }
  complete = rc == Z_STREAM_END;
  inflateEnd(&zs);
  return out;
}

// Text written in pieces of many sizes: single bytes, pieces below and above
// the 8 KiB input buffer, and pieces larger than the 32 KiB output buffer.
std::vector<std::string> pieces() {
  std::mt19937 gen(5);
  std::vector<std::string> out;
  for (size_t len : {1, 3, 8191, 8192, 8193, 40000, 1, 70000, 17}) {
    std::string s(len, ' ');
    for (auto& c : s) c = "ACGT\t/.0\n"[gen() % 9];
    out.push_back(std::move(s));
  }
  return out;
}

TEST(OutputSink, GzipMatchesPlainAndDecodesAfterFlush) {
  qvtest::TempDir dir;
  std::string all;
  for (const auto& p : pieces()) all += p;
  for (const char* name : {"a.txt", "a.txt.gz", "a.txt.GZ"}) {
    const std::string path = dir.path(name);
    auto sink = qv::open_output_sink(path);
    ASSERT_TRUE(sink.ok());
    const bool gz = std::string_view(name).ends_with(".gz");
    EXPECT_EQ(sink->is_gzip(), gz);
    std::string so_far;
    for (const auto& p : pieces()) {
      ASSERT_TRUE(sink->write(p).ok());
      so_far += p;
      ASSERT_TRUE(qv::output_sink_flush(*sink).ok());
      const std::string raw = qvtest::read_file(path);
      bool complete = true;
      EXPECT_EQ(gz ? gunzip(raw, complete) : raw, so_far);
      EXPECT_FALSE(gz && complete);  // no trailer before finish
    }
    ASSERT_TRUE(qv::output_sink_finish(std::move(sink.value())).ok());
    const std::string raw = qvtest::read_file(path);
    if (!gz) {
      EXPECT_EQ(raw, all);
      continue;
    }
    EXPECT_EQ(raw.substr(0, 10), std::string(reinterpret_cast<const char*>(qv::kGzipHeader), 10));
    bool complete = false;
    EXPECT_EQ(gunzip(raw, complete), all);
    EXPECT_TRUE(complete);
  }
}

TEST(OutputSink, DroppedGzipSinkIsComplete) {
  qvtest::TempDir dir;
  const std::string path = dir.path("d.gz");
  {
    auto sink = qv::open_output_sink(path);
    ASSERT_TRUE(sink.ok());
    ASSERT_TRUE(sink->write("hello\n").ok());
  }
  bool complete = false;
  EXPECT_EQ(gunzip(qvtest::read_file(path), complete), "hello\n");
  EXPECT_TRUE(complete);
}

// Gathered writes after buffered bytes: a short run (kept in the buffer)
// and a run of more parts than one gathered write takes, empty parts among
// them; the file holds every byte in order, plain or gzip.
TEST(OutputSink, GatheredWritesKeepTheOrder) {
  qvtest::TempDir dir;
  std::mt19937 gen(11);
  std::vector<std::string> parts;
  for (int k = 0; k < 3000; ++k) {
    std::string s(gen() % 3 == 0 ? 0 : gen() % 900, ' ');
    for (auto& c : s) c = "ACGT\t/.0\n"[gen() % 9];
    parts.push_back(std::move(s));
  }
  for (const char* name : {"g.txt", "g.txt.gz"}) {
    const std::string path = dir.path(name);
    auto sink = qv::open_output_sink(path);
    ASSERT_TRUE(sink.ok());
    std::string all = "head\n";
    ASSERT_TRUE(sink->write(all).ok());
    const std::vector<std::string_view> few{parts[0], parts[1], parts[2]};
    ASSERT_TRUE(sink->write_gathered(few).ok());
    for (auto v : few) all += v;
    const std::vector<std::string_view> many(parts.begin(), parts.end());
    ASSERT_TRUE(sink->write_gathered(many).ok());
    for (auto v : many) all += v;
    ASSERT_TRUE(sink->write("tail\n").ok());
    all += "tail\n";
    ASSERT_TRUE(qv::output_sink_finish(std::move(sink.value())).ok());
    bool complete = true;
    const std::string raw = qvtest::read_file(path);
    EXPECT_EQ(std::string_view(name).ends_with(".gz") ? gunzip(raw, complete) : raw, all) << name;
  }
}

// Runs compressed on a pool or on the writing thread join one stream, each
// starting from the text before it: VCF-like text, random bytes (stored
// blocks), text whose letters change within a run, a few bytes, parts that
// straddle run boundaries, and runs cut short by flushes (so that the text
// before a run spans several runs). The member decodes whole, and repeated
// text far apart in the input but within the window of the text before it
// is found across run boundaries: the file is within 3 % of zlib's own
// level-6 stream of the whole text.
TEST(OutputSink, RunsStartFromTheTextBeforeThem) {
  qvtest::TempDir dir;
  std::mt19937 gen(17);
  auto text = [&](size_t len, const char* letters, size_t n_letters) {
    std::string s(len, ' ');
    for (auto& c : s) c = letters[gen() % n_letters];
    return s;
  };
  std::vector<std::string> parts;
  for (int k = 0; k < 40; ++k) parts.push_back(text(1 + gen() % 9000, "0/1\t.\n", 6));
  parts.push_back(text(200000, "\x00\x01\x7f\x80\xfe\xff", 6) + std::string(70000, 'x'));
  for (auto& c : parts.back()) c = static_cast<char>(gen());
  for (int k = 0; k < 6; ++k) parts.push_back(text(30000, "AC", 2) + text(40000, "0123456789/\t\n", 13));
  parts.push_back("0/0\t");
  parts.push_back(std::string(qv::kGzipBlockBytes - 3, '1'));
  for (int k = 0; k < 200; ++k) parts.push_back(text(gen() % 2000, "0/1\t.\n", 6));
  // Lines of random calls, each a copy of one of the eight before it with
  // a few calls changed: little to find within a line, much in the lines
  // before it.
  std::vector<std::string> lines{text(3000, "0123", 4)};
  for (int k = 1; k < 1500; ++k) {
    std::string l = lines[lines.size() - 1 - gen() % std::min<size_t>(8, lines.size())];
    for (int c = 0; c < 10; ++c) l[gen() % l.size()] = "0123"[gen() % 4];
    lines.push_back(l);
  }
  std::string similar;
  for (auto& l : lines) similar += l + "\n";

  tbb::task_arena pool(3);
  for (tbb::task_arena* on : {static_cast<tbb::task_arena*>(nullptr), &pool}) {
    SCOPED_TRACE(on ? "pool" : "writing thread");
    const std::string path = dir.path("c.txt.gz");
    auto sink = qv::open_output_sink(path);
    ASSERT_TRUE(sink.ok());
    sink->set_compression_pool(on);
    std::string all = "##header\n";
    ASSERT_TRUE(sink->write(all).ok());
    for (size_t k = 0; k < parts.size(); ++k) {
      ASSERT_TRUE(sink->write(parts[k]).ok());
      all += parts[k];
      if (k % 37 == 5) ASSERT_TRUE(qv::output_sink_flush(*sink).ok());
    }
    for (size_t at = 0; at < similar.size(); at += 20000) {
      const std::string_view piece = std::string_view(similar).substr(at, 20000);
      ASSERT_TRUE(sink->write(piece).ok());
      ASSERT_TRUE(qv::output_sink_flush(*sink).ok());  // runs of 20000 bytes
    }
    all += similar;
    ASSERT_TRUE(qv::output_sink_finish(std::move(sink.value())).ok());
    const std::string raw = qvtest::read_file(path);
    bool complete = false;
    EXPECT_EQ(gunzip(raw, complete), all);
    EXPECT_TRUE(complete);

    // The similar lines alone: this sink against one zlib stream.
    const std::string path2 = dir.path("s.txt.gz");
    auto sink2 = qv::open_output_sink(path2);
    ASSERT_TRUE(sink2.ok());
    sink2->set_compression_pool(on);
    ASSERT_TRUE(sink2->write(similar).ok());
    ASSERT_TRUE(qv::output_sink_finish(std::move(sink2.value())).ok());
    uLongf whole = compressBound(static_cast<uLong>(similar.size()));
    std::vector<Bytef> one(whole);
    ASSERT_EQ(compress2(one.data(), &whole, reinterpret_cast<const Bytef*>(similar.data()),
                        static_cast<uLong>(similar.size()), 6), Z_OK);
    EXPECT_LE(static_cast<double>(qvtest::read_file(path2).size()), 1.03 * static_cast<double>(whole));
  }
}

// After its first failed write a sink fails every later write, gathered
// write, buffer request, flush and finish the same way, even once the disk
// has room again, and nothing more reaches the file: plain and gzip,
// whichever way the failure came.
TEST(OutputSink, FirstFailureIsSticky) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  qvtest::TempDir dir;
  const auto status_of = [](qv::Result<std::span<char>> r) -> qv::Status {
    if (r.ok()) return qv::ok_status();
    return r.take_error();
  };
  std::mt19937 gen(3);
  std::string noise(100000, ' ');
  for (auto& c : noise) c = static_cast<char>(gen());  // gzip output fills its buffer too
  const std::vector<std::string_view> halves{std::string_view(noise).substr(0, 50000),
                                             std::string_view(noise).substr(50000)};
  using Trigger = std::function<qv::Status(qv::OutputSink&)>;
  const std::pair<const char*, Trigger> triggers[] = {
      {"flush", [](qv::OutputSink& s) {
         EXPECT_TRUE(s.write("head\n").ok());
         return qv::output_sink_flush(s);
       }},
      {"write", [&](qv::OutputSink& s) { return s.write(noise); }},
      {"gathered", [&](qv::OutputSink& s) { return s.write_gathered(halves); }},
      {"free_space", [&](qv::OutputSink& s) -> qv::Status {
         for (size_t done = 0; done < noise.size();) {
           auto space = s.free_space(64);
           if (!space.ok()) return space.take_error();
           const size_t k = std::min(space->size(), noise.size() - done);
           std::memcpy(space->data(), noise.data() + done, k);
           s.commit(k);
           done += k;
         }
         return qv::ok_status();
       }},
  };
  for (bool gz : {false, true}) {
    for (const auto& [name, trigger] : triggers) {
      SCOPED_TRACE(std::string(name) + (gz ? " gzip" : " plain"));
      const int fd = qvtest::open_dev_full();
      auto sink = qv::open_output_sink_on(fd, gz);
      ASSERT_TRUE(sink.ok());
      const qv::Status first = trigger(*sink);
      ASSERT_FALSE(first.ok());
      EXPECT_EQ(first.error().msg, qvtest::kEnospcText);
      const std::string path = dir.path(std::string(name) + (gz ? ".gz" : ""));
      qvtest::give_room(fd, path);
      const qv::Status later[] = {sink->write("x"), sink->write(noise), sink->write_gathered(halves),
                                  status_of(sink->free_space(16)), qv::output_sink_flush(*sink),
                                  qv::output_sink_finish(std::move(*sink))};
      for (size_t k = 0; k < std::size(later); ++k) {
        ASSERT_FALSE(later[k].ok()) << k;
        EXPECT_EQ(later[k].error().msg, qvtest::kEnospcText) << k;
      }
      EXPECT_EQ(qvtest::read_file(path), "");
    }
  }
}

// A writer's failure names its file: an operating-system failure carries its
// errno and the system's description apart (OSError(errno, text, path)), any
// other failure names the file in its text, and a MemoryError stays one.
TEST(OutputSink, FileErrorsNameTheirFile) {
  const qv::Error enospc = qv::os_error(ENOSPC);
  EXPECT_EQ(enospc.msg, qv::os_error_text(ENOSPC));
  EXPECT_EQ(enospc.os_errno, ENOSPC);
  const qv::Error named = qv::file_error_to_pyerr(qv::os_error(EFBIG), "/o/x.vcf");
  EXPECT_EQ(named.kind, qv::ErrKind::IO);
  EXPECT_EQ(named.os_errno, EFBIG);
  EXPECT_EQ(named.msg, std::strerror(EFBIG));
  EXPECT_EQ(named.filename, "/o/x.vcf");
  // Kept as it is when passed on again.
  const qv::Error again = qv::file_error_to_pyerr(named, "/o/other");
  EXPECT_EQ(again.filename, "/o/x.vcf");
  EXPECT_EQ(again.msg, named.msg);
  const qv::Error plain = qv::file_error_to_pyerr(qv::err("failed to write whole buffer"), "/o/x.vcf");
  EXPECT_EQ(plain.kind, qv::ErrKind::IO);
  EXPECT_EQ(plain.os_errno, 0);
  EXPECT_EQ(plain.msg, "/o/x.vcf: failed to write whole buffer");
  EXPECT_EQ(qv::file_error_to_pyerr(plain, "/o/x.vcf").msg, plain.msg);
  const qv::Error memory = qv::file_error_to_pyerr(qv::err(qv::ErrKind::Memory, "no room"), "/o/x.vcf");
  EXPECT_EQ(memory.kind, qv::ErrKind::Memory);
  EXPECT_EQ(memory.msg, "no room");
}

TEST(BedRowPacker, StridesAndPadding) {
  // Codes 0, 1, 2, -9, 2 read backwards from a reversed buffer.
  const int8_t rev[] = {2, -9, 2, 1, 0};
  uint8_t out[2] = {0xFF, 0xFF};
  qv::pack_bed_row(rev + 4, -1, 5, out);
  EXPECT_EQ(out[0], 0x78);
  EXPECT_EQ(out[1], 0x03);  // spare codes 00
  const int8_t odd[] = {3, 0, 127, 0, -128, 0, 1, 0};
  qv::pack_bed_row(odd, 2, 4, out);
  EXPECT_EQ(out[0], 0x95);  // 01 01 01 10 from sample 3 down to sample 0
}

TEST(HapMapLetter, FirstCharacterOnly) {
  EXPECT_EQ(qv::hapmap_allele_letter("TTA"), 'T');
  EXPECT_EQ(qv::hapmap_allele_letter("c"), 'C');
  EXPECT_EQ(qv::hapmap_allele_letter("-"), 'N');
  EXPECT_EQ(qv::hapmap_allele_letter(""), 'N');
  EXPECT_EQ(qv::hapmap_allele_letter("n"), 'N');
}

// The writers' kernels on strided views (reversed columns, every other row),
// so that the sanitizer runs cover their reads of the chunk.
TEST(StreamWriters, StridedChunksUnderEveryWriter) {
  qvtest::TempDir dir;
  // Rows 0 and 2 of a 3 x 4 buffer, columns read backwards from the last.
  const int8_t buf[12] = {2, 1, 0, 0, 9, 9, 9, 9, -9, 3, 1, 2};
  const qv::GenotypeChunkView view{buf + 3, 2, 4, 8, -1};
  const std::vector<qv::SiteInfo> sites = {{"1", 10, "A", "G"}, {"2", -5, "c", "c"}};
  const std::vector<std::string> ids = {"a", "b", "c", "d"};

  // A VCF holds no negative position: the second site at 0 there.
  const std::vector<qv::SiteInfo> vcf_sites = {sites[0], {"2", 0, "c", "c"}};
  auto vcf = qv::GenotypeTextStream::open(qv::GenotypeTextFormat::Vcf, dir.path("x.vcf.gz"), ids);
  ASSERT_TRUE(vcf.ok());
  ASSERT_TRUE(vcf->write_chunk(view, vcf_sites).ok());
  ASSERT_TRUE(vcf->close().ok());
  bool complete = false;
  const std::string text = gunzip(qvtest::read_file(dir.path("x.vcf.gz")), complete);
  EXPECT_TRUE(complete);
  EXPECT_TRUE(text.ends_with("1\t10\t1_10\tA\tG\t.\tPASS\t.\tGT\t0/0\t0/0\t0/1\t1/1\n"
                             "2\t0\t2_0\tc\tc\t.\tPASS\t.\tGT\t1/1\t0/1\t./.\t./.\n"));

  auto hmp = qv::GenotypeTextStream::open(qv::GenotypeTextFormat::HapMap, dir.path("x.hmp"), ids);
  ASSERT_TRUE(hmp.ok());
  ASSERT_TRUE(hmp->write_chunk(view, sites).ok());
  ASSERT_TRUE(hmp->close().ok());
  EXPECT_TRUE(qvtest::read_file(dir.path("x.hmp")).ends_with("\tAA\tCA\tNN\tNN\n"));

  auto bed = qv::PlinkStream::create(dir.path("p"), ids, std::nullopt);
  ASSERT_TRUE(bed.ok());
  ASSERT_TRUE(bed->write_chunk(view, sites).ok());
  ASSERT_TRUE(bed->finish().ok());
  // Row 0: 0 0 1 2 -> 00 00 10 11; row 1: 2 1 -9 3 -> 11 10 01 01.
  EXPECT_EQ(qvtest::read_file(dir.path("p.bed")), std::string("\x6c\x1b\x01\xe0\x5b", 5));

  auto tsv = qv::AssocTsvStream::create(dir.path("a.tsv"), "rec");
  ASSERT_TRUE(tsv.ok());
  const double res[2][4] = {{0.5, 0.25, 1e-3, 9.0}, {1.0, 2.0, 0.5, 9.0}};
  const qv::StatsMatrixView stats{&res[1][0], 2, 3, -4, 1};  // rows reversed, plrt column left out
  const float maf[2] = {0.1f, 0.2f};
  auto n = tsv->write_chunk(sites, maf, stats);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 2u);
  ASSERT_TRUE(tsv->close().ok());
  EXPECT_EQ(qvtest::read_file(dir.path("a.tsv")),
            "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald\n"
            "1\t10\tAG/AA\tGG\t0.1000\t1.0000\t2.0000\t5.0000e-1\n"
            "2\t-5\tcc/cc\tcc\t0.2000\t0.5000\t0.2500\t1.0000e-3\n");
}

}  // namespace
