// Simulated genotypes and additive traits: reproducible int8 dosage chunks
// for families (sire, dam, children) and unrelated founders, normal marker
// effects and the y += G'b accumulation. Every float32 rounding is part of
// the output: this source is compiled without contraction or fast-math.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "io/gfcore.h"
#include "math/chacha.h"
#include "stats/common.h"

namespace qv {

// The random stream of the simulation: ChaCha12 keyed by eight PCG32 outputs
// of `seed`, 64-bit block counter, zero nonce.
inline ChaChaRng sim_stream(uint64_t seed) { return ChaChaRng::from_u64_seed(seed, 12); }

// The next word w as the float32 (w >> 8) * 2^-24, in [0, 1 - 2^-24].
inline float next_uniform_f32(ChaChaRng& rng) {
  return static_cast<float>(rng.next_u32() >> 8) * 0x1p-24f;
}

// Pedigree columns, every index below nidv. child_groups[k][i] is the child
// of family i in group k.
struct SimPedigree {
  std::vector<uint64_t> sire_idx;
  std::vector<uint64_t> dam_idx;
  std::vector<std::vector<uint64_t>> child_groups;
  std::vector<uint64_t> unrelated_idx;
};

// The state of one genotype generator.
struct SimGenerator {
  ChaChaRng main;  // one word per SNP: its allele frequency
  uint64_t nsnp = 0;
  uint64_t nidv = 0;
  uint64_t chunk_size = 0;
  uint64_t generated = 0;
  uint64_t snp_key = 0;
  SimPedigree pedigree;
  float maf_low = 0.0f;
  float maf_high = 0.0f;
  bool homo = false;
};

// Validates the arguments (messages in check order, ValueError) and keys the
// main stream. An empty `unrelated_idx` becomes the columns from
// n_fam * (n_groups + 2) to nidv - 1.
Result<SimGenerator> make_sim_generator(uint64_t nsnp, uint64_t nidv, uint64_t chunk_size, float maf_low,
                                        float maf_high, uint64_t seed, bool homo, SimPedigree pedigree);

// The frequencies of the next chunk's rows (none when all SNPs are done),
// drawn from the main stream, one word each. Does not advance `generated`.
// Error (MemoryError), before any draw, when the chunk cannot be allocated.
Result<std::vector<float>> sim_next_frequencies(SimGenerator& gen);

// Seed of the per-SNP stream of the SNP with global index `snp`.
uint64_t snp_stream_seed(uint64_t snp, uint64_t snp_key);

// Fills `row` (nidv bytes, zero on entry) with the genotypes of SNP `snp` at
// frequency p.
void simulate_snp_genotypes(uint64_t snp, float p, uint64_t snp_key, const SimPedigree& pedigree, bool homo,
                            std::span<int8_t> row);

struct SimChunk {
  std::vector<int8_t> genotypes;  // rows x nidv, row-major
  std::vector<SiteInfo> sites;    // one per row
};

// The chunk of SNPs first_snp .. first_snp + freqs.size() - 1, rows in
// parallel on the process-wide pool. Error (MemoryError) when the buffer
// cannot be had.
Result<SimChunk> simulate_chunk(std::span<const float> freqs, uint64_t first_snp, uint64_t nidv,
                                const SimPedigree& pedigree, bool homo, uint64_t snp_key);

// n normal values with standard deviation sd by float32 Box-Muller, pairs
// never crossing calls; n zeros and no draws when sd <= 0 or n == 0.
std::vector<float> normal_f32_box_muller(ChaChaRng& rng, size_t n, float sd);

// y[i] += sum_j g[j * n + i] * beta[j] for i < n = y.size(), j ascending,
// product and sum each rounded to float32; individuals in parallel on the
// process-wide pool. Requires g.size() == beta.size() * y.size().
void accumulate_trait_i8_f32(std::span<float> y, std::span<const int8_t> g, std::span<const float> beta);

// beta_sd must be finite and >= 0. Error (ValueError): "beta_sd must be finite and >= 0".
Status check_beta_sd(float beta_sd);

}  // namespace qv
