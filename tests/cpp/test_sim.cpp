/*
 * Tests the simulator. Site positions in a chunk are the low 32 bits of the global SNP index read
 * as a signed int32. Each genotype row can be rebuilt alone from its index and seed. Box-Muller
 * normal draws consume generator words in whole pairs. Oversized requests report a Memory error,
 * either when a generator is built or at its first call.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "io/sim.h"

namespace {

using qv::SimPedigree;

// The cases cross the int32 sign boundary and drop high bits. Index 2^31-1 gives INT32_MAX and the
// next index gives INT32_MIN. 2^32-1 gives -1, then 0 and 1. (5<<32)+7 keeps only the 7.
TEST(Sim, PositionsAreTheIndexLowBitsAsSigned) {
  const std::vector<float> freqs(3, 0.25f);
  const SimPedigree none;
  struct Case {
    uint64_t first;
    std::vector<int32_t> pos;
  } cases[] = {
      {(1ULL << 31) - 1, {INT32_MAX, INT32_MIN, INT32_MIN + 1}},
      {(1ULL << 32) - 1, {-1, 0, 1}},
      {(5ULL << 32) + 7, {7, 8, 9}},
  };
  for (const auto& c : cases) {
    // Columns 0 and 1 are listed in the pedigree's fourth member, so both columns of each row are
    // simulated.
    SimPedigree founders{{}, {}, {}, {0, 1}};
    // Three SNPs (one per frequency) over 2 columns, starting at index c.first, with seed 99.
    // Genotypes are stored row by row, so SNP j occupies entries 2j and 2j+1.
    auto chunk = qv::simulate_chunk(freqs, c.first, 2, founders, false, 99);
    ASSERT_TRUE(chunk.ok());
    ASSERT_EQ(chunk->sites.size(), 3u);
    for (size_t j = 0; j < 3; ++j) {
      EXPECT_EQ(chunk->sites[j].pos, c.pos[j]) << c.first;
      EXPECT_EQ(chunk->sites[j].chrom, "1");
      EXPECT_EQ(chunk->sites[j].ref_allele, "A");
      EXPECT_EQ(chunk->sites[j].alt_allele, "T");
    }
    // Each row depends only on its own index: the same SNP alone gives the same row.
    std::vector<int8_t> row(2, 0);
    // The third SNP has index c.first + 2, so its row must equal entries 4 and 5 of the chunk.
    qv::simulate_snp_genotypes(c.first + 2, 0.25f, 99, founders, false, row);
    EXPECT_EQ(row[0], chunk->genotypes[4]);
    EXPECT_EQ(row[1], chunk->genotypes[5]);
  }
  // Nobody named in the pedigree: the row stays 0.
  auto empty = qv::simulate_chunk(freqs, 0, 4, none, false, 1);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->genotypes, std::vector<int8_t>(12, 0));
}

// Each case checks the count of 32-bit words consumed. A reference stream with the same seed is
// advanced by the expected count, and its next word must match the tested stream's next word.
TEST(Sim, BoxMullerDrawsWholePairs) {
  // n values take 2 * ceil(n / 2) words; sd <= 0 takes none.
  struct Case {
    size_t n;
    float sd;
    int words;
  } cases[] = {{0, 1.0f, 0}, {1, 1.0f, 2}, {2, 1.0f, 2}, {3, 0.5f, 4}, {4, 0.0f, 0}, {4, -0.0f, 0}};
  for (const auto& c : cases) {
    auto rng = qv::sim_stream(5);
    auto ref = qv::sim_stream(5);
    const auto out = qv::normal_f32_box_muller(rng, c.n, c.sd);
    ASSERT_EQ(out.size(), c.n);
    for (int k = 0; k < c.words; ++k) ref.next_u32();
    EXPECT_EQ(rng.next_u32(), ref.next_u32()) << c.n;
  }
}

TEST(Sim, AllocationFailureIsAnError) {
  // The generator is built without error; the oversized allocation only surfaces at the first
  // frequency request.
  auto gen = qv::make_sim_generator(UINT64_MAX, UINT64_MAX / 2, UINT64_MAX, 0.1f, 0.2f, 1, false,
                                    SimPedigree{{}, {}, {}, {0}});
  ASSERT_TRUE(gen.ok());
  auto f = qv::sim_next_frequencies(*gen);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().kind, qv::ErrKind::Memory);
  // The default founder list of an impossible number of columns.
  auto huge = qv::make_sim_generator(1, 1ULL << 62, 1, 0.1f, 0.2f, 1, false, SimPedigree{});
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().kind, qv::ErrKind::Memory);
}

}  // namespace
