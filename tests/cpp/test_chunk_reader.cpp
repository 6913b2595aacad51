/*
 * Tests the chunked PLINK reader against a row-by-row decode. A random fileset is written, then
 * read in chunks both with a whole-file map and with a 1 MB window. The result must equal decoding
 * each row alone with the reader's sample indices and passing it through the same RowStep. Other
 * tests cover sample selection on a decoded row and chunk reservations too large to allocate.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "io/bed_chunk_reader.h"
#include "math/bedmath.h"
#include "tmpfiles.h"

namespace {

// A PLINK set of m random rows (a quarter of the codes missing, some rows
// all missing) over n samples; padding codes are random.
std::string write_random_set(const qvtest::TempDir& dir, uint64_t m, uint64_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string fam, bim, bed = "\x6c\x1b\x01";
  for (uint64_t j = 0; j < n; ++j) fam += "f" + std::to_string(j) + " s" + std::to_string(j) + " 0 0 0 -9\n";
  for (uint64_t i = 0; i < m; ++i) {
    // Chromosome cycles through 1 to 3, and position is 10·i.
    bim += std::to_string(1 + i % 3) + "\trs" + std::to_string(i) + "\t0\t" + std::to_string(10 * i) + "\tA\tC\n";
    // bias | 2 is 2 or 3, so each row leans toward one of those two codes.
    const unsigned bias = g() % 4;
    std::string row(qv::bed_bytes_per_snp(n), '\0');
    // The row is filled with random bytes first, so the padding bits after the last sample in the
    // last byte are random and must be ignored by the reader.
    for (auto& c : row) c = static_cast<char>(g());
    for (uint64_t j = 0; j < n; ++j) {
      uint8_t code = static_cast<uint8_t>(g() % 4 == 0 ? 1 : (g() % 2 ? bias | 2 : g() % 4));
      // Rows with i % 17 == 5 (5, 22, 39, 56 and 73 of 90) get code 1 for every sample.
      if (i % 17 == 5) code = 1;
      uint8_t& b = reinterpret_cast<uint8_t&>(row[j / 4]);
      // Sample j lives in byte j / 4 at bits 2·(j % 4). Those two bits are cleared, then the code
      // is OR-ed in; for example, j = 6 uses byte 1, bits 4–5.
      b = static_cast<uint8_t>((b & ~(3u << (2 * (j % 4)))) | (code << (2 * (j % 4))));
    }
    bed += row;
  }
  dir.write("set.fam", fam);
  dir.write("set.bim", bim);
  dir.write("set.bed", bed);
  return dir.path("set");
}

struct Read {
  std::vector<float> values;
  std::vector<qv::SiteInfo> sites;
  std::vector<float> freq;
};

Read read_all(qv::BedChunkReader& r, uint64_t chunk_size, const qv::RowStep& step) {
  Read out;
  for (;;) {
    // Reading stops on an error, after EXPECT has recorded it, or on an ok result holding no
    // chunk, which marks the end.
    auto c = qv::bed_chunk_next(r, chunk_size, step);
    EXPECT_TRUE(c.ok());
    if (!c.ok() || !*c) break;
    qv::ChunkAssembler& a = **c;
    // Each chunk holds kept() rows of n floats, appended in order; sites and frequencies are
    // appended alongside.
    out.values.insert(out.values.end(), a.values().get(), a.values().get() + a.kept() * a.n());
    out.sites.insert(out.sites.end(), a.sites().begin(), a.sites().end());
    out.freq.insert(out.freq.end(), a.freq().begin(), a.freq().end());
  }
  return out;
}

// Every row of a whole-file reader decoded on its own and passed through
// the row step.
void reference(const qv::BedChunkReader& r, const qv::RowStep& step, Read& out) {
  // Each row is decoded alone with the reader's sample indices, then passed through the step.
  qv::GenotypeRow row;
  for (uint64_t i = 0; i < r.source.n_snps(); ++i) {
    ASSERT_TRUE(qv::bed_source_row_at_subset(r.source, i, r.samples.indices, row)) << i;
    float f = 0.0f;
    // The step returns false to drop a row and writes the frequency into f. Frequencies are kept
    // only when the step is prepared, matching what the chunked path records.
    if (!step(row.values, row.site, f)) continue;
    out.values.insert(out.values.end(), row.values.begin(), row.values.end());
    out.sites.push_back(row.site);
    if (step.prepared) out.freq.push_back(f);
  }
}

TEST(BedChunkReader, ModesEqualTheRowByRowPipeline) {
  qvtest::TempDir dir;
  const std::string prefix = write_random_set(dir, 90, 41, 3);
  struct Case {
    qv::ReaderQcArgs qc;
    std::optional<std::vector<uint64_t>> samples;
    bool prepared;
    qv::GeneticModel coding;
  };
  // The cases vary QC arguments, a reordered sample subset, whether the step is prepared, and the
  // coding model. Each one is read both unwindowed and windowed.
  const std::vector<Case> cases = {
      {{}, std::nullopt, false, qv::GeneticModel::Add},
      {{0.1f, 0.3f, false, std::string("het"), 0.1f}, std::vector<uint64_t>{7, 3, 40, 0, 22}, false,
       qv::GeneticModel::Add},
      {{0.0f, 1.0f, false, std::nullopt, std::nullopt}, std::vector<uint64_t>{40, 1, 2, 9}, true,
       qv::GeneticModel::Add},
      {{0.05f, 0.5f, true, std::string("dom"), std::nullopt}, std::nullopt, true, qv::GeneticModel::Rec},
  };
  for (const auto& c : cases) {
    qv::BedChunkReaderArgs a;
    a.prefix = prefix;
    a.qc = c.qc;
    a.select.sample_indices = c.samples;
    auto whole = qv::open_bed_chunk_reader(a);
    ASSERT_TRUE(whole.ok()) << whole.error().msg;
    qv::RowStep step;
    // The step is built from the whole-file reader's QC settings, so the reference and the chunked
    // reads filter alike.
    step.prep = qv::RowPrepSettings{whole->qc, c.coding, false};
    step.prepared = c.prepared;
    Read want;
    reference(*whole, step, want);
    for (const bool windowed : {false, true}) {
      if (windowed) a.mmap_window_mb = 1;
      auto r = qv::open_bed_chunk_reader(a);
      ASSERT_TRUE(r.ok()) << r.error().msg;
      // A chunk size of 13 does not divide the 90 rows, so chunks of different lengths are
      // exercised. Values and frequencies must match exactly, not within a tolerance.
      const Read got = read_all(*r, 13, step);
      EXPECT_EQ(got.values, want.values);
      EXPECT_EQ(got.freq, want.freq);
      ASSERT_EQ(got.sites.size(), want.sites.size());
      for (size_t k = 0; k < got.sites.size(); ++k) {
        EXPECT_EQ(got.sites[k].pos, want.sites[k].pos);
        EXPECT_EQ(got.sites[k].alt_allele, want.sites[k].alt_allele);
      }
    }
  }
}

TEST(ChunkReaderPipeline, SampleSelectionOfWholeRows) {
  const std::vector<float> row{0, 1, 2, -9};
  std::vector<float> out(3, 7.0f);
  // Selected entries are copied in index order: out[i] = row[idx[i]], giving {-9, 0, 2}.
  EXPECT_TRUE(qv::select_row_samples(row, std::vector<uint64_t>{3, 0, 2}, false, out));
  EXPECT_EQ(out, (std::vector<float>{-9, 0, 2}));
  // A row too short for the selection is refused and leaves out untouched.
  EXPECT_FALSE(qv::select_row_samples(std::vector<float>{5, 5}, std::vector<uint64_t>{1, 0, 2}, false, out));
  EXPECT_EQ(out, (std::vector<float>{-9, 0, 2}));
  std::vector<float> all(4);
  // With the whole-row flag and no indices, the full row is copied. The row must be exactly as
  // long as out, so a 2-element row into 4 slots is refused.
  EXPECT_TRUE(qv::select_row_samples(row, {}, true, all));
  EXPECT_EQ(all, row);
  EXPECT_FALSE(qv::select_row_samples(std::vector<float>{1, 2}, {}, true, all));
}

TEST(ChunkAssembler, OversizedChunksAreMemoryErrors) {
  // Sizes whose byte count cannot be reserved come back as a Memory error value instead of
  // throwing.
  auto over = qv::ChunkAssembler::reserve(UINT64_MAX / 2, 3, false);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, qv::ErrKind::Memory);
  auto huge = qv::ChunkAssembler::reserve(uint64_t{1} << 44, 1000, true);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().kind, qv::ErrKind::Memory);
}

}  // namespace
