/*
 * Tests read_site_file on three layouts: delimited text with optional headers, the "QVBSITE1"
 * k-mer binary format, and the "QVBSIT02" indexed binary format with a chromosome dictionary.
 * read() turns each result into "chrom:pos:ref:alt;" text or "ERR:" plus the message. The
 * little-endian Bytes builder lets each case lay out exact binary files, including files cut short
 * at each field.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "io/sitetable.h"
#include "tmpfiles.h"

namespace {

using qvtest::TempDir;

// Joins sites as chrom:pos:ref:alt with a trailing ";", so an empty result is "".
std::string sites_text(const std::vector<qv::SiteInfo>& s) {
  std::string out;
  for (const auto& x : s) out += x.chrom + ":" + std::to_string(x.pos) + ":" + x.ref_allele + ":" + x.alt_allele + ";";
  return out;
}

// Result as "sites..." or "ERR:message".
std::string read(const std::string& path) {
  auto r = qv::read_site_file(path);
  return r.ok() ? sites_text(r.value()) : "ERR:" + r.error().msg;
}

// The expected text shows several rules. A #CHROM or chr/bp header picks the columns, and a
// reordered header reorders them. Headerless six-field lines take the fourth field as the
// position. A leading "+" is accepted, but a leading space or a value above INT32_MAX is not.
// Unrecognised headers and "#" comment lines are parsed as data. Blank lines are skipped, and the
// delimiter can be a comma or a semicolon.
TEST(TextSiteTable, HeadersDelimitersAndLayouts) {
  TempDir d;
  struct Case { const char* text; std::string want; };
  const Case cases[] = {
      {"#CHROM\tPOS\tID\tREF\tALT\n1\t100\trs1\tA\tG\n", "1:100:A:G;"},
      {"chr,bp,a0,a1\n1,100,A,G\n\n2,-5,C,T\n", "1:100:A:G;2:-5:C:T;"},
      {"chr,bp,a0,a1\n1, 100,A,G\n", "ERR:invalid position at {}:2 ->  100"},
      {"1 rs1 0 100 A G\n", "ERR:invalid position at {}:1 -> rs1"},
      {"1 0 0 100 A G\n2 1 0 200 C T\n3 x y +300 G A\n", "1:100:A:G;2:200:C:T;3:300:G:A;"},
      {"CHR BP A1 A2\n1 100 A G\n", "ERR:invalid position at {}:1 -> BP"},
      {"1 2147483648 A G\n", "ERR:invalid position at {}:1 -> 2147483648"},
      {"1 +5 A G\n", "1:5:A:G;"},
      {"# sites of chip A\n1 100 A G\n", "ERR:invalid position at {}:1 -> sites"},
      {"a1 a0 pos chr\nG A 100 7\n\nG A 100\n", "ERR:Malformed site line at {}:4: G A 100"},
      {"chr pos ref alt\n1,100,A,G\n2,200,,T\n", "1:100:A:G;2:200::T;"},
      {"CHROM;POS;REF;ALT\n1;100;A;G\n", "1:100:A:G;"},
      {"\n  \n", "ERR:no site rows found in {}"},
      {"1 2 A", "ERR:Malformed site line at {}:1: 1 2 A"},  // 5 bytes: read as text
  };
  int k = 0;
  for (const auto& c : cases) {
    const std::string p = d.write("s" + std::to_string(k++) + ".site.tsv", c.text);
    std::string want = c.want;
    // "{}" in the expected message is replaced by the file's path.
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, p);
    EXPECT_EQ(read(p), want) << c.text;
  }
}

// Little-endian byte builder.
struct Bytes {
  std::string s;
  Bytes& raw(std::string_view v) { s += v; return *this; }
  template <class T>
  Bytes& le(T v) {
    // v is widened to 64 bits before shifting, so each byte of T is written low byte first.
    for (size_t i = 0; i < sizeof(T); ++i) s.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF));
    return *this;
  }
};

TEST(KmerSiteTable, RecordsAndTruncations) {
  TempDir d;
  // The header is the magic, a u64 record count, and a u64 zero.
  auto header = [](uint64_t n) { return Bytes().raw("QVBSITE1").le<uint64_t>(n).le<uint64_t>(0); };
  // ACGTA = codes 0 1 2 3 | 0 -> byte0 0b11100100, byte1 0.
  Bytes two = header(2);
  // Each record is a u16 length followed by 2-bit codes, four per byte, lowest bits first. 0x1B =
  // 00 01 10 11 decodes as T G C A, and 0x03 supplies the fifth base, T. The reader reports each
  // k-mer on chromosome KMER at its 1-based record number, with alt N.
  two.le<uint16_t>(5).le<uint8_t>(0xE4).le<uint8_t>(0x00).le<uint16_t>(5).le<uint8_t>(0x1B).le<uint8_t>(0x03);
  EXPECT_EQ(read(d.write("k2.bsite", two.s)), "KMER:1:N:ACGTA;KMER:2:N:TGCAT;");
  EXPECT_EQ(read(d.write("k0.bsite", header(0).s)), "");

  Bytes zero = header(2);
  zero.le<uint16_t>(0);
  const std::string pz = d.write("kz.bsite", zero.s);
  EXPECT_EQ(read(pz), "ERR:invalid zero-length k-mer at record 1 in " + pz);

  Bytes cut = header(2);
  // The second record declares 9 bases, which needs 3 bytes, but only 1 byte follows.
  cut.le<uint16_t>(5).le<uint8_t>(0xE4).le<uint8_t>(0).le<uint16_t>(9).le<uint8_t>(0);
  const std::string pc = d.write("kc.bsite", cut.s);
  EXPECT_EQ(read(pc), "ERR:binary site payload truncated at record 2 in " + pc + ": failed to fill whole buffer");

  // A declared count far beyond the file must only give the truncation message.
  Bytes huge = header(uint64_t{1} << 60);
  // After one complete record the file ends, so reading record 2's length fails.
  huge.le<uint16_t>(1).le<uint8_t>(0);
  const std::string ph = d.write("kh.bsite", huge.s);
  EXPECT_EQ(read(ph), "ERR:binary site truncated at record 2 in " + ph + ": failed to fill whole buffer");

  // Only 2 of the 16 header bytes follow the magic.
  const std::string ps = d.write("ks.bsite", "QVBSITE1\x01\x00");
  EXPECT_EQ(read(ps), "ERR:failed to read binary site header " + ps + ": failed to fill whole buffer");
}

// "QVBSIT02" with the given records (already encoded) and dictionary.
std::string indexed(uint64_t n, uint32_t c, const std::string& records, const std::string& dict,
                    int64_t d_override = -1, uint16_t version = 1) {
  // The header is 36 bytes: 8 magic + 2 version + 2 + 8 count + 4 chromosome count + 8 dictionary
  // offset + 4. By default the dictionary starts right after the records.
  const uint64_t d = d_override >= 0 ? static_cast<uint64_t>(d_override) : 36 + records.size();
  Bytes b;
  b.raw("QVBSIT02").le<uint16_t>(version).le<uint16_t>(0).le<uint64_t>(n).le<uint32_t>(c).le<uint64_t>(d).le<uint32_t>(0);
  return b.s + records + dict;
}

std::string record(uint32_t code, uint8_t kind, uint32_t pos, uint16_t u, std::string a0, uint16_t v, std::string a1) {
  // Each record has a 13-byte fixed part (code, kind, zero word, position), then each allele as a
  // u16 base count followed by nibble-packed bases, which take ceil(count/2) bytes.
  return Bytes().le<uint32_t>(code).le<uint8_t>(kind).le<uint32_t>(0).le<uint32_t>(pos).le<uint16_t>(u).raw(a0)
             .le<uint16_t>(v).raw(a1).s;
}

// A dictionary entry is a u16 name length followed by the name bytes.
std::string entry(std::string_view name) { return Bytes().le<uint16_t>(static_cast<uint16_t>(name.size())).raw(name).s; }

TEST(IndexedSiteTable, RecordsDictionaryAndEveryError) {
  TempDir d;
  // u = 3: G C N from nibbles 2,1 | 9 ; v = 0 gives N.
  const std::string r1 = record(0, 1, 123, 3, "\x12\x09", 0, "");
  // A position of 0x80000000 is read as signed, giving INT32_MIN. "\x10" holds two bases, A then
  // C.
  const std::string r2 = record(1, 0, 0x80000000u, 1, "\x03", 2, "\x10");
  const std::string r3 = record(1, 7, 5, 0, "", 0, "");
  const std::string dict = entry("7") + entry("chr\xFFX");
  // The 3 pad bytes sit between the records and the dictionary, so the dictionary is found only
  // through the offset in the header. The expected text shows kind 1 adding "_2" to the chromosome
  // name, kind 0 adding "_1", and kind 7 adding nothing. The byte 0xFF in the second name is
  // replaced by U+FFFD.
  const std::string ok = d.write("ok.bsite", indexed(3, 2, r1 + r2 + r3 + "pad", dict, 36 + (r1 + r2 + r3).size() + 3));
  EXPECT_EQ(read(ok), "7_2:123:GCN:N;chr\xEF\xBF\xBDX_1:-2147483648:T:AC;chr\xEF\xBF\xBDX:5:N:N;");
  EXPECT_EQ(read(d.write("empty.bsite", indexed(0, 0, "", ""))), "");

  struct Case { const char* name; std::string bytes; std::string want; };
  const std::string r_code2 = record(2, 0, 1, 0, "", 0, "");
  // The file sizes here are exact. An offset of 35 lies inside the 36-byte header, and 37 lies
  // past the end of a 36-byte file. Truncation cuts of 12, 14, 16 and 18 bytes stop inside the
  // record header, allele 0's length, allele 1's length, or an allele payload. Record and row
  // numbers in the messages are 1-based, while dictionary entries are 0-based.
  const Case cases[] = {
      {"short", std::string("QVBSIT02") + std::string(20, '\0'), "failed to read bsite header {}"},
      {"version", indexed(0, 0, "", "", -1, 2), "unsupported bsite version 2 in {} (expect 1)"},
      {"offset35", indexed(0, 0, "", "", 35), "invalid bsite dictionary offset in {}: 35"},
      {"offsetbig", indexed(0, 0, "", "", 37), "invalid bsite dictionary offset in {}: 37"},
      {"code", indexed(1, 2, r_code2, entry("a") + entry("b")), "bsite chromosome code out of range at row 1 in {}"},
      {"hdr", indexed(2, 1, r3 + r3.substr(0, 12), entry("a")), "bsite truncated at record 2 header in {}"},
      {"a0len", indexed(1, 1, r3.substr(0, 14), entry("a")), "bsite truncated at record 1 allele0 length in {}"},
      {"a0pay", indexed(1, 1, record(0, 0, 1, 3, "\x01", 0, "").substr(0, 16), entry("a")),
       "bsite truncated at record 1 allele0 payload in {}"},
      {"a1len", indexed(1, 1, r3.substr(0, 16), entry("a")), "bsite truncated at record 1 allele1 length in {}"},
      {"a1pay", indexed(1, 1, record(0, 0, 1, 0, "", 4, "\x01\x02").substr(0, 18), entry("a")),
       "bsite truncated at record 1 allele1 payload in {}"},
      {"dictlen", indexed(1, 2, r3, entry("a") + "\x05"), "bsite chromosome dictionary truncated at entry 1 in {}"},
      {"dictname", indexed(1, 1, r3, std::string("\x05\x00" "ab", 4)), "bsite chromosome name truncated at entry 0 in {}"},
      // Declared counts far beyond the file only give truncation messages.
      {"hugeN", indexed(uint64_t{1} << 62, 1, r3, entry("a")), "bsite truncated at record 2 header in {}"},
      {"hugeC", indexed(1, 0xFFFFFFFFu, r3, entry("a")), "bsite chromosome dictionary truncated at entry 1 in {}"},
  };
  for (const auto& c : cases) {
    const std::string p = d.write(std::string(c.name) + ".bsite", c.bytes);
    std::string want = "ERR:" + c.want;
    want.replace(want.find("{}"), 2, p);
    EXPECT_EQ(read(p), want) << c.name;
  }
}

// Nibbles are decoded low first with 0=A 1=C 2=G 3=T, and any other nibble is N. The count limits
// the output, so with 5 the high nibble of 0xF4 is never read.
TEST(IndexedSiteTable, NibbleBases) {
  const uint8_t b[] = {0x10, 0x32, 0xF4};
  EXPECT_EQ(qv::decode_nibble_bases(b, 6), "ACGTNN");
  EXPECT_EQ(qv::decode_nibble_bases(b, 5), "ACGTN");
  EXPECT_EQ(qv::decode_nibble_bases(b, 0), "");
}

}  // namespace
