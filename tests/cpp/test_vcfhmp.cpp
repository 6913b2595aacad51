/*
 * Exercises the VCF and HapMap text readers end to end. Fixture files are written to a temporary
 * directory, plain or as one or more gzip members, then opened and drained into flat rows that are
 * compared with expected dosages, where -9 marks a missing call. Errors are checked by exact
 * message, which names the file and usually the 1-based line. A refused record leaves read_next
 * and next_chrom able to continue with the next one, while the generic next_row interface throws
 * instead.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "io/vcfhmp.h"
#include "tmpfiles.h"

namespace {

using qvtest::gzip_member;
using qvtest::TempDir;

// A flat copy of a decoded row, so whole vectors of rows compare with EXPECT_EQ; the printer lets
// gtest show mismatching rows.
struct Row {
  std::string chrom;
  int32_t pos;
  std::string ref, alt;
  std::vector<float> values;
  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
  os << r.chrom << ":" << r.pos << " " << r.ref << ">" << r.alt << " [";
  for (float v : r.values) os << v << " ";
  return os << "]";
}

// Reads until read_next reports end (false) or an error. On error it stores the message when asked
// and returns the rows so far, so calling it again resumes after the failing record. The row
// buffer is reused, so each record's fields are copied out.
std::vector<Row> drain(qv::TextGenotypeSource& src, std::string* error = nullptr) {
  std::vector<Row> out;
  qv::GenotypeRow row;
  for (;;) {
    auto r = src.read_next(row);
    if (!r.ok()) {
      if (error) *error = r.error().msg;
      return out;
    }
    if (!r.value()) return out;
    out.push_back({row.site.chrom, row.site.pos, row.site.ref_allele, row.site.alt_allele, row.values});
  }
}

// The dosage the readers give for a missing or undecodable call.
constexpr float M = -9.0f;

// Traced through kVcfRows: the DP-only record at 300 yields no row, and "3e2" reads as position 0.
// Blank, whitespace-only and comment lines are skipped, and the two short records produce nothing.
// The trailing spaces and carriage return after the X record's last call are stripped, and the
// last line needs no newline.
const std::string kVcf =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=1>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\tS3\n"
    "1\t100\trs1\tA\tG\t.\t.\t.\tGT:DP\t0|1:12\t0/0:3\t1/1:5\n"
    "1\t200\trs2\tC\tT,A\t.\t.\t.\tDP:GT\t0/1:12\t0/2\t./.\n"
    "1\t300\t.\tG\tC\t.\t.\t.\tDP\t3\t4\t5\n"
    "1\t3e2\t.\tG\tC\t.\t.\t.\tGT\t0\t0/0/1\t1|0\n"
    "\n"
    "   \n"
    "#comment\n"
    "1\t400\t.\tA\tT\t.\t.\t.\tGT\t0/0\t1/1\t./.\n"
    "too\tfew\tfields\n"
    "1\t500\t.\tA\tT\t.\t.\t.\tGT\n"
    "X\t-5\t.\tA\tT\t.\t.\t.\tGT\t1|1\t0|0\t0/1  \r\n"
    "2\t600\t.\tA\tT\t.\t.\t.\tGT\t1|1\t0|0\t0/1";

// GT may sit anywhere in FORMAT, and subfields after it are ignored. Allele 2, ./., haploid and
// triploid calls give M.
const std::vector<Row> kVcfRows = {
    {"1", 100, "A", "G", {1, 0, 2}},
    {"1", 200, "C", "T,A", {1, M, M}},
    {"1", 0, "G", "C", {M, M, 1}},
    {"1", 400, "A", "T", {0, 2, M}},
    {"X", -5, "A", "T", {2, 0, 1}},
    {"2", 600, "A", "T", {2, 0, 1}},
};

TEST(VcfSource, PlainGzipAndMultiMemberGzipDecodeTheSameRows) {
  TempDir d;
  // Splitting at byte 301 puts the boundary between the two gzip members inside a record, so the
  // reader must join the members into one text stream before splitting lines.
  const std::string half1 = kVcf.substr(0, 301), half2 = kVcf.substr(301);  // split inside a line
  const std::string paths[] = {d.write("a.vcf", kVcf), d.write("b.vcf.gz", gzip_member(kVcf)),
                               d.write("c.vcf.gz", gzip_member(half1) + gzip_member(half2))};
  for (const auto& p : paths) {
    auto src = qv::open_vcf_source(p, true, false, 0.05f, 0.5f, 0.02f);
    ASSERT_TRUE(src.ok()) << p << ": " << src.error().msg;
    EXPECT_EQ(src.value()->sample_ids(), (std::vector<std::string>{"S1", "S2", "S3"}));
    EXPECT_EQ(src.value()->qc().maf_threshold, 0.05f);
    EXPECT_TRUE(src.value()->qc().fill_missing);
    EXPECT_EQ(drain(*src.value()), kVcfRows) << p;
    // After a clean end, finished() is true and next_row keeps returning false.
    EXPECT_TRUE(src.value()->finished());
    qv::GenotypeRow row;
    EXPECT_FALSE(src.value()->next_row(row));
  }
}

// Only diploid calls of alleles 0 and 1, separated by / or |, become dosages, counting the 1
// alleles; anything else is missing.
TEST(VcfSource, GtTable) {
  struct Case { const char* gt; float want; };
  for (auto c : {Case{"0/0", 0}, Case{"0|0", 0}, Case{"0/1", 1}, Case{"1/0", 1}, Case{"0|1", 1}, Case{"1|0", 1},
                 Case{"1/1", 2}, Case{"1|1", 2}, Case{"0/2", M}, Case{"./.", M}, Case{"0", M}, Case{"0/0/1", M},
                 Case{"", M}, Case{"1\\1", M}})
    EXPECT_EQ(qv::vcf_gt_dosage(c.gt), c.want) << c.gt;
}

// Each {} in an expected message is the file path, and a number after it is the 1-based line where
// the header failed. The bad-gzip case checks only that opening fails. A missing file reports the
// operating system's error number.
TEST(VcfSource, MalformedInputsGiveTheirErrors) {
  TempDir d;
  struct Case { const char* name; std::string bytes; const char* want; };
  const Case cases[] = {
      {"none.vcf", "##only meta\n1\t2\n", "{}: No #CHROM header found in VCF"},
      {"empty.vcf", "", "{}: No #CHROM header found in VCF"},
      {"short.vcf", "##x\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\n", "{}:2: #CHROM header too short"},
      {"dup.vcf", "##x\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\tS3\tS2\tS1\n",
       "{}:2: Duplicated sample name 'S2'"},
      // read as plain text: a header that is not text names the file and line
      {"upper.vcf.GZ", gzip_member(kVcf), "{}:1: stream did not contain valid UTF-8"},
      {"badgz.vcf.gz", "not gzip at all\n", nullptr},
  };
  for (const auto& c : cases) {
    const std::string path = d.write(c.name, c.bytes);
    auto src = qv::open_vcf_source(path, false, false, 0, 1, 0.02f);
    ASSERT_FALSE(src.ok()) << c.name;
    if (c.want) EXPECT_EQ(src.error().msg, fmt::format(fmt::runtime(c.want), path)) << c.name;
  }
  auto missing = qv::open_vcf_source(d.path("nope.vcf"), false, false, 0, 1, 0.02f);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().msg.find("(os error 2)"), std::string::npos);
}

TEST(VcfSource, TruncatedGzipFailsNamingFileAndLine) {
  TempDir d;
  // The header is kept and 5000 records are added, so the compressed stream is long enough for a
  // cut at two thirds to land in record data after opening has succeeded.
  std::string text = kVcf.substr(0, kVcf.find("1\t100"));
  for (int i = 0; i < 5000; ++i) text += "1\t" + std::to_string(i + 1) + "\t.\tA\tG\t.\t.\t.\tGT\t0/1\t1/1\t0/0\n";
  const std::string gz = gzip_member(text);
  const std::string path = d.write("cut.vcf.gz", gz.substr(0, gz.size() * 2 / 3));
  auto src = qv::open_vcf_source(path, false, false, 0, 1, 0.02f);
  ASSERT_TRUE(src.ok());
  std::string error;
  auto rows = drain(*src.value(), &error);
  EXPECT_LT(rows.size(), 5000u);
  // The message starts with the path and a colon and mentions gzip. finished() stays false, so the
  // cut is not taken for an end.
  EXPECT_EQ(error.rfind(path + ":", 0), 0u) << error;
  EXPECT_NE(error.find("gzip"), std::string::npos) << error;
  EXPECT_FALSE(src.value()->finished());
  // Through the generic interface the failure is thrown, never an end.
  auto again = qv::open_vcf_source(path, false, false, 0, 1, 0.02f);
  qv::GenotypeRow row;
  // next_row has no error result, so the same failure surfaces as SourceReadError.
  EXPECT_THROW({ while (again.value()->next_row(row)) {} }, qv::SourceReadError);
}

// Traced through kHmpRows: sample columns start after eleven fixed ones. Calls outside the line's
// two alleles, NN, dashes and dots are missing. The N and empty allele columns take their alleles
// from the calls, S and G/C count one of each allele, and lower case is accepted. The
// space-separated r5 line is read with position x as 0, and short and blank lines are skipped.
const std::string kHmp =
    "rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\tpanelLSID\tQCcode\tS1\tS2\tS3\tS4\tS5\n"
    "r1\tA/G\t1\t100\t+\tNA\tNA\tNA\tNA\tNA\tNA\tAA\tAG\tGG\tNN\tAC\n"
    "# a comment\n"
    "r2\tN\t1\t200\t+\tNA\tNA\tNA\tNA\tNA\tNA\tCC\tCT\tTT\tNN\tN\n"
    "r3\tA\t2\t300\t+\tNA\tNA\tNA\tNA\tNA\tNA\tAA\tAG\t--\t.\tna\n"
    "r4\tC/G\t2\t400\t+\tNA\tNA\tNA\tNA\tNA\tNA\tS\tcc\tGG\tG/C\t./.\n"
    "r5 G/A 3 x + NA NA NA NA NA NA AA AG GG AA --\n"
    "too few tokens here\n"
    "\n"
    "r6\t\t3\t600\t+\tNA\tNA\tNA\tNA\tNA\tNA\tTT\tTG\tGG\tKK\tN";

const std::vector<Row> kHmpRows = {
    {"1", 100, "A", "G", {0, 1, 2, M, M}},
    {"1", 200, "C", "T", {0, 1, 2, M, M}},
    {"2", 300, "A", "C", {0, M, M, M, M}},
    {"2", 400, "C", "G", {1, 0, 2, 1, M}},
    {"3", 0, "G", "A", {2, 1, 0, 2, M}},
    {"3", 600, "T", "G", {0, 1, 2, M, M}},
};

TEST(HmpSource, DecodesAllelesAndCalls) {
  TempDir d;
  const std::string paths[] = {d.write("g.hmp.txt", kHmp), d.write("g.hmp.txt.gz", gzip_member(kHmp))};
  for (const auto& p : paths) {
    auto src = qv::open_hmp_source(p, false, false, 0, 1, 0.02f);
    ASSERT_TRUE(src.ok()) << src.error().msg;
    EXPECT_EQ(src.value()->sample_ids(), (std::vector<std::string>{"S1", "S2", "S3", "S4", "S5"}));
    EXPECT_EQ(drain(*src.value()), kHmpRows) << p;
  }
}

// next_chrom hands out the chromosome of each record read_next would, with
// the same lines skipped; the header's contig lines are kept with their line
// numbers when asked for.
TEST(TextGenotypeSource, NextChromFollowsTheRecordsAndContigLinesAreKept) {
  TempDir d;
  const std::string vcf =
      "##fileformat=VCFv4.2\n##contig=<ID=1>\n##contig=<length=9,ID=X>\n" + kVcf.substr(kVcf.find("#CHROM"));
  const std::string paths[] = {d.write("a.vcf", vcf), d.write("b.vcf.gz", gzip_member(vcf)), d.write("g.hmp", kHmp)};
  for (const auto& p : paths) {
    std::vector<qv::VcfContigLine> contigs;
    const bool is_vcf = p.find(".vcf") != std::string::npos;
    std::unique_ptr<qv::TextGenotypeSource> src;
    if (is_vcf) src = std::move(qv::open_vcf_source(p, false, false, 0, 1, 0.02f, &contigs).value());
    else src = std::move(qv::open_hmp_source(p, false, false, 0, 1, 0.02f).value());
    std::vector<std::string> chroms;
    std::string_view c;
    while (src->next_chrom(c).value()) chroms.emplace_back(c);
    std::vector<std::string> want;
    for (const Row& r : is_vcf ? kVcfRows : kHmpRows) want.push_back(r.chrom);
    EXPECT_EQ(chroms, want) << p;
    if (is_vcf) {
      ASSERT_EQ(contigs.size(), 2u);
      EXPECT_EQ(contigs[0].id, "1");
      EXPECT_EQ(contigs[0].line, 2u);
      EXPECT_EQ(contigs[1].id, "X");
      EXPECT_EQ(contigs[1].line, 3u);
    }
  }
}

// A record with a sample column too few or too many is refused with its file
// and line, through read_next and next_chrom alike, and reading goes on after
// it: its calls must never land on other samples.
TEST(TextGenotypeSource, ARecordWithAnotherColumnCountIsRefusedAndReadingGoesOn) {
  TempDir d;
  const std::string vcf_head = "##x\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\tS3\n";
  auto vcf = [](int pos, const char* calls) { return fmt::format("1\t{}\t.\tA\tG\t.\t.\t.\tGT\t{}\n", pos, calls); };
  // Record 2 has two sample columns and record 4 has four. Record 5's empty middle column still
  // counts as a column and decodes as missing, and its first call carries a subfield after GT.
  const std::string v = vcf_head + vcf(1, "0/1\t1/1\t0/0") + vcf(2, "0/1\t1/1") + vcf(3, "1/1\t0/0\t./.") +
                        vcf(4, "0/0\t0/0\t0/0\t0/1") + vcf(5, "0/1:3\t\t0|0");
  const std::string hmp_head = "rs\tal\tchr\tpos\ta\tb\tc\td\te\tf\tg\tS1\tS2\tS3\n";
  auto hmp = [](int pos, const char* calls) {
    return fmt::format("r\tA/G\t1\t{}\t+\tNA\tNA\tNA\tNA\tNA\tNA\t{}\n", pos, calls);
  };
  const std::string h = hmp_head + hmp(1, "AG\tGG\tAA") + hmp(2, "AG\tGG") + hmp(3, "GG\tAA\tNN") +
                        hmp(4, "AA\tAA\tAA\tAG") + hmp(5, "AG\t\tAA");
  // Only records 1, 3 and 5 give rows; the refused records add nothing.
  const std::vector<std::vector<float>> want = {{1, 2, 0}, {2, 0, M}, {1, M, 0}};
  const std::string paths[] = {d.write("a.vcf", v), d.write("a.vcf.gz", gzip_member(v)), d.write("a.hmp", h),
                               d.write("a.hmp.gz", gzip_member(h))};
  for (const auto& p : paths) {
    const bool is_vcf = p.find(".vcf") != std::string::npos;
    auto open = [&]() -> std::unique_ptr<qv::TextGenotypeSource> {
      if (is_vcf) return std::move(qv::open_vcf_source(p, false, false, 0, 1, 0.02f).value());
      return std::move(qv::open_hmp_source(p, false, false, 0, 1, 0.02f).value());
    };
    // The number of header lines before the first record, so record k is on line head + k.
    const int head = is_vcf ? 2 : 1;
    const std::string errors[] = {fmt::format("{}:{}: expected 3 sample columns, found 2", p, head + 2),
                                  fmt::format("{}:{}: expected 3 sample columns, found 4", p, head + 4)};
    auto src = open();
    std::vector<std::vector<float>> got;
    // Each drain stops at one refused record, and the next drain resumes just after it.
    for (const std::string& want_error : errors) {
      std::string error;
      for (const Row& r : drain(*src, &error)) got.push_back(r.values);
      EXPECT_EQ(error, want_error);
      EXPECT_FALSE(src->finished());
    }
    for (const Row& r : drain(*src)) got.push_back(r.values);
    EXPECT_EQ(got, want) << p;
    auto chroms = open();
    std::string_view c;
    // Records 2 and 4 (k = 1 and 3) fail with errors[0] and errors[1]; the others yield a
    // chromosome, and a sixth call reports the end.
    for (int k = 0; k < 5; ++k) {
      auto r = chroms->next_chrom(c);
      if (k == 1 || k == 3) {
        ASSERT_FALSE(r.ok()) << p;
        EXPECT_EQ(r.error().msg, errors[k / 2]);
      } else {
        EXPECT_TRUE(r.value()) << p;
      }
    }
    EXPECT_FALSE(chroms->next_chrom(c).value());
    // Through the generic interface the refusal is thrown.
    auto thrown = open();
    qv::GenotypeRow row;
    // The first record decodes; the second, with two columns, throws.
    EXPECT_TRUE(thrown->next_row(row));
    EXPECT_THROW(thrown->next_row(row), qv::SourceReadError);
  }
}

// ID may follow other keys. A quoted ID may hold commas and comes back without its quotes, and
// line endings are dropped. An empty or absent ID, a key other than exactly contig, and other meta
// lines give no ID.
TEST(VcfContigId, Table) {
  using O = std::optional<std::string_view>;
  EXPECT_EQ(qv::vcf_contig_id("##contig=<ID=chr1,length=248956422>\n"), O("chr1"));
  EXPECT_EQ(qv::vcf_contig_id("##contig=<length=5,ID=X,assembly=b37>\r\n"), O("X"));
  EXPECT_EQ(qv::vcf_contig_id("##contig=<ID=\"HLA-A*01,01\",length=3>"), O("HLA-A*01,01"));
  EXPECT_EQ(qv::vcf_contig_id("##contig=<ID=MT>"), O("MT"));
  EXPECT_EQ(qv::vcf_contig_id("##contig=<ID=,length=3>"), O());
  EXPECT_EQ(qv::vcf_contig_id("##contig=<length=3>"), O());
  EXPECT_EQ(qv::vcf_contig_id("##contigs=<ID=1>"), O());
  EXPECT_EQ(qv::vcf_contig_id("##INFO=<ID=DP,Number=1>"), O());
}

TEST(HmpSource, DamagedInputIsAnErrorAndReadingGoesOn) {
  TempDir d;
  const std::string header = kHmp.substr(0, kHmp.find('\n') + 1);
  const std::string good = "r1\tA/G\t1\t100\t+\tNA\tNA\tNA\tNA\tNA\tNA\tAA\tAG\tGG\tNN\tAC\n";
  const std::string path = d.write("u.hmp.txt", header + good + "r2\tA/G\t1\t\xFF\n" + good);
  auto src = qv::open_hmp_source(path, false, false, 0, 1, 0.02f);
  ASSERT_TRUE(src.ok());
  std::string error;
  EXPECT_EQ(drain(*src.value(), &error).size(), 1u);
  EXPECT_EQ(error, path + ":3: stream did not contain valid UTF-8");
  EXPECT_FALSE(src.value()->finished());
  EXPECT_EQ(drain(*src.value()).size(), 1u);  // the line after the bad one

  std::string many = header;
  for (int i = 0; i < 4000; ++i) many += good;
  const std::string gz = gzip_member(many);
  // Cutting 9 bytes removes the 8-byte gzip trailer and one byte of compressed data, and the error
  // still names the file.
  const std::string cut = d.write("cut.hmp.gz", gz.substr(0, gz.size() - 9));
  auto trunc = qv::open_hmp_source(cut, false, false, 0, 1, 0.02f);
  ASSERT_TRUE(trunc.ok());
  error.clear();
  drain(*trunc.value(), &error);
  EXPECT_EQ(error.rfind(cut + ":", 0), 0u) << error;
}

TEST(HmpSource, HeaderRules) {
  TempDir d;
  // Blank and # lines before the header are skipped, and a space-separated header is accepted.
  auto blanks = qv::open_hmp_source(
      d.write("b.hmp", "\n# note\nrs alleles chrom pos strand a c p as pl qc S1 S2\n"), false, false, 0, 1, 0);
  ASSERT_TRUE(blanks.ok());
  EXPECT_EQ(blanks.value()->sample_ids(), (std::vector<std::string>{"S1", "S2"}));
  struct Case { const char* name; const char* bytes; const char* want; };
  // Eleven fixed columns plus at least one sample are required. Sample names are case-sensitive,
  // so S1 and s1 are distinct and only the repeated S1 fails.
  const Case cases[] = {
      {"eleven.hmp", "# x\na\tb\tc\td\te\tf\tg\th\ti\tj\tk\n", "{}:2: Malformed HapMap header: expected >=12 columns"},
      {"none.hmp", "# only\n\n  \n", "{}: No HapMap header found"},
      {"dup.hmp", "a b c d e f g h i j k S1 s1 S1\n", "{}:1: Duplicated sample name 'S1'"},
  };
  for (const auto& c : cases) {
    const std::string path = d.write(c.name, c.bytes);
    auto src = qv::open_hmp_source(path, false, false, 0, 1, 0);
    ASSERT_FALSE(src.ok());
    EXPECT_EQ(src.error().msg, fmt::format(fmt::runtime(c.want), path));
  }
}

TEST(HmpSource, CallAndAlleleTables) {
  using P = std::optional<std::pair<char, char>>;
  struct Case { const char* tok; P want; };
  // Two letters, a slash- or pipe-separated pair, a single ambiguity letter and a single letter
  // (homozygous) decode. Each allele is reduced to its first letter, whitespace is trimmed and
  // lower case is raised. Digits, N, na, dash, empty text and X do not decode.
  const Case calls[] = {{"AG", P{{'A', 'G'}}}, {"A/G", P{{'A', 'G'}}}, {"AT/GC", P{{'A', 'G'}}},
                        {"R", P{{'A', 'G'}}},  {"AA", P{{'A', 'A'}}},  {"A", P{{'A', 'A'}}},
                        {" s ", P{{'G', 'C'}}}, {"0/1", P{}},           {"AN", P{}},
                        {"N/A", P{}},          {"na", P{}},            {"-", P{}},
                        {"", P{}},             {"X", P{}},             {"a|t", P{{'A', 'T'}}}};
  for (const auto& c : calls) EXPECT_EQ(qv::parse_hmp_call(c.tok), c.want) << c.tok;

  struct Col { const char* col; std::vector<std::string_view> calls; std::pair<char, char> want; };
  // The column's allele order is kept, and alleles past two are ignored. When the column names one
  // allele, the calls are not consulted and the second allele defaults to C after A, else A. When
  // it names none (N, empty, dash), the alleles come from the calls, skipping NN.
  const Col cols[] = {{"A/G", {}, {'A', 'G'}},        {"G/A", {}, {'G', 'A'}},
                      {"A", {"AG"}, {'A', 'C'}},      {"C", {}, {'C', 'A'}},
                      {"AA", {}, {'A', 'C'}},         {"N", {"CC", "CT"}, {'C', 'T'}},
                      {"", {"NN", "GG"}, {'G', 'A'}}, {"-", {}, {'A', 'C'}},
                      {"a;t", {}, {'A', 'T'}},        {"A/A/G", {}, {'A', 'G'}}};
  for (const auto& c : cols) EXPECT_EQ(qv::hmp_line_alleles(c.col, c.calls), c.want) << c.col;
}

}  // namespace
