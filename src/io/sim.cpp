/*
 * Simulates genotype chunks for a pedigree and accumulates a trait from them. make_sim_generator
 * checks the parameters and fills in the unrelated columns. sim_next_frequencies draws one chunk's
 * allele frequencies from the generator's main stream, and simulate_chunk fills an m x nidv int8
 * chunk, one row per SNP, in parallel. Each SNP's genotypes come from a stream seeded by the SNP
 * index and snp_key, so a row depends on its index, frequency, pedigree and snp_key, not on
 * chunking or thread scheduling. normal_f32_box_muller draws normal values and
 * accumulate_trait_i8_f32 adds genotype times weight into a trait vector.
 */
#include "io/sim.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include <tbb/blocked_range.h>
#include "stats/parallel.h"

namespace qv {

namespace {

constexpr const char* kMafBoundsMsg = "maf bounds must satisfy 0 < maf_low < maf_high <= 0.5";
constexpr const char* kBetaSdMsg = "beta_sd must be finite and >= 0";

Error value_error(std::string msg) { return err(ErrKind::Value, std::move(msg)); }

Error chunk_alloc_error(uint64_t m, uint64_t nidv) {
  return err(ErrKind::Memory, fmt::format("cannot allocate a chunk of {} x {} genotypes", m, nidv));
}

// The first entry of `idx` at or above nidv, formatted with `what`.
Status check_columns(const std::vector<uint64_t>& idx, uint64_t nidv, const char* what) {
  for (const uint64_t c : idx)
    if (c >= nidv) return value_error(fmt::format("{} index out of range: {} >= {}", what, c, nidv));
  return ok_status();
}

}  // namespace

Status check_beta_sd(float beta_sd) {
  if (!std::isfinite(beta_sd) || beta_sd < 0.0f) return value_error(kBetaSdMsg);
  return ok_status();
}

Result<SimGenerator> make_sim_generator(uint64_t nsnp, uint64_t nidv, uint64_t chunk_size, float maf_low,
                                        float maf_high, uint64_t seed, bool homo, SimPedigree pedigree) {
  if (nsnp == 0 || nidv == 0) return value_error("nsnp and nidv must be > 0");
  if (chunk_size == 0) return value_error("chunk_size must be > 0");
  // Written so that a NaN bound fails.
  if (!(maf_low > 0.0f && maf_low < maf_high && maf_high <= 0.5f)) return value_error(kMafBoundsMsg);
  // Families pair sires and dams by position, and every child group holds one child per family.
  if (pedigree.sire_idx.size() != pedigree.dam_idx.size())
    return value_error("sire_idx and dam_idx length mismatch");
  const uint64_t n_fam = pedigree.sire_idx.size();
  QV_TRY(check_columns(pedigree.sire_idx, nidv, "sire"));
  QV_TRY(check_columns(pedigree.dam_idx, nidv, "dam"));
  for (size_t k = 0; k < pedigree.child_groups.size(); ++k) {
    const auto& group = pedigree.child_groups[k];
    if (group.size() != n_fam)
      return value_error(
          fmt::format("child_groups[{}] length mismatch: got {}, expected {}", k, group.size(), n_fam));
    QV_TRY(check_columns(group, nidv, "child"));
  }
  if (!pedigree.unrelated_idx.empty()) {
    QV_TRY(check_columns(pedigree.unrelated_idx, nidv, "unrelated"));
  } else {
    // Families are taken to fill the first columns: two parents and one
    // child per group each. n_fam and n_groups are list lengths, so the
    // product cannot overflow in practice; saturate anyway.
    const uint64_t n_groups = pedigree.child_groups.size();
    // Example: 10 families and 2 child groups use columns 0..39, so with nidv 100 the unrelated
    // columns are 40..99; when first >= nidv there are none.
    uint64_t first = 0;
    if (__builtin_mul_overflow(n_fam, n_groups + 2, &first)) first = UINT64_MAX;
    if (first < nidv) {
      if (!can_allocate(nidv - first, sizeof(uint64_t)))
        return err(ErrKind::Memory, fmt::format("cannot allocate {} unrelated columns", nidv - first));
      pedigree.unrelated_idx.reserve(nidv - first);
      for (uint64_t c = first; c < nidv; ++c) pedigree.unrelated_idx.push_back(c);
    }
  }
  SimGenerator g{sim_stream(seed)};
  g.nsnp = nsnp;
  g.nidv = nidv;
  g.chunk_size = chunk_size;
  g.generated = 0;
  // snp_key is derived from the seed and seeds every per-SNP stream; main is the stream
  // sim_next_frequencies draws from.
  g.snp_key = seed ^ 0xA5A55A5AD3C1BA7EULL;
  g.pedigree = std::move(pedigree);
  g.maf_low = maf_low;
  g.maf_high = maf_high;
  g.homo = homo;
  return g;
}

Result<std::vector<float>> sim_next_frequencies(SimGenerator& gen) {
  // Once nsnp rows are generated, an empty vector marks the end; generated is not advanced by this
  // function.
  if (gen.generated >= gen.nsnp) return std::vector<float>{};
  const uint64_t m = std::min(gen.nsnp - gen.generated, gen.chunk_size);
  // The whole m x nidv chunk is checked before drawing, so a chunk too large fails before the main
  // stream advances.
  if (!can_allocate(m, gen.nidv, sizeof(int8_t)) || !can_allocate(m, sizeof(float)))
    return chunk_alloc_error(m, gen.nidv);
  const float range = gen.maf_high - gen.maf_low;
  std::vector<float> freqs(m);
  for (auto& p : freqs) {
    const float prod = next_uniform_f32(gen.main) * range;
    p = prod + gen.maf_low;
  }
  return freqs;
}

uint64_t snp_stream_seed(uint64_t snp, uint64_t snp_key) {
  // Mixes the index with the key through multiply and xor-shift steps; the result depends only on
  // snp and snp_key, so any SNP's stream can be rebuilt on its own.
  uint64_t z = (0x9E3779B97F4A7C15ULL * snp) ^ snp_key;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

void simulate_snp_genotypes(uint64_t snp, float p, uint64_t snp_key, const SimPedigree& pedigree, bool homo,
                            std::span<int8_t> row) {
  ChaChaRng rng = sim_stream(snp_stream_seed(snp, snp_key));
  const float q = 1.0f - p;
  // Founders follow Hardy-Weinberg proportions, t0 = q^2 and t1 = q^2 + 2pq. Example p = 0.2: t0 =
  // 0.64 and t1 = 0.96, so a draw of 0.7 gives 1 and 0.97 gives 2; value 2 has probability p^2.
  const float t0 = q * q;
  const float two_p = p + p;
  const float het = two_p * q;
  const float t1 = het + t0;
  auto founder = [&](float u) -> int8_t {
    if (homo) return u < p ? 2 : 0;
    return u < t0 ? 0 : (u < t1 ? 1 : 2);
  };
  const size_t n_fam = pedigree.sire_idx.size();
  // Draws come in a fixed order (sire, dam, each group's child per family, then the unrelated
  // columns); changing the order changes every genotype for a given seed. Columns named by no
  // index are not written.
  for (size_t i = 0; i < n_fam; ++i) {
    const int8_t gs = founder(next_uniform_f32(rng));
    const int8_t gd = founder(next_uniform_f32(rng));
    row[pedigree.sire_idx[i]] = gs;
    row[pedigree.dam_idx[i]] = gd;
    const float fs = gs, fd = gd;
    for (const auto& group : pedigree.child_groups) {
      int8_t child;
      if (homo) {
        // A homozygous child copies one parent's genotype, each with probability 1/2.
        child = next_uniform_f32(rng) < 0.5f ? gs : gd;
      } else {
        const float u1 = next_uniform_f32(rng);
        const float u2 = next_uniform_f32(rng);
        // Each parent passes the counted allele with probability g/2: fs > 2*u1 never holds for 0,
        // holds about half the time for 1, and holds for 2 whenever u1 < 1.
        child = static_cast<int8_t>((fs > u1 + u1 ? 1 : 0) + (fd > u2 + u2 ? 1 : 0));
      }
      row[group[i]] = child;
    }
  }
  for (const uint64_t c : pedigree.unrelated_idx) row[c] = founder(next_uniform_f32(rng));
}

Result<SimChunk> simulate_chunk(std::span<const float> freqs, uint64_t first_snp, uint64_t nidv,
                                const SimPedigree& pedigree, bool homo, uint64_t snp_key) {
  const size_t m = freqs.size();
  if (!can_allocate(m, nidv, sizeof(int8_t)))
    return chunk_alloc_error(m, nidv);
  auto buf = try_make_vector<int8_t>(m * nidv);
  if (!buf) return chunk_alloc_error(m, nidv);
  SimChunk chunk{std::move(*buf), {}};
  int8_t* base = chunk.genotypes.data();
  // Each task writes only its own row from its own stream, so the rows need no locking and match a
  // serial run.
  run_in_global_pool([&] {
    pool_for(size_t{0}, m, [&](size_t j) {
      simulate_snp_genotypes(first_snp + j, freqs[j], snp_key, pedigree, homo,
                             std::span<int8_t>(base + j * nidv, nidv));
    });
  });
  chunk.sites.reserve(m);
  for (size_t j = 0; j < m; ++j) {
    // The position is the index's low 32 bits read as signed.
    const auto pos = static_cast<int32_t>(static_cast<uint32_t>(first_snp + j));
    chunk.sites.push_back(SiteInfo{"1", pos, "A", "T"});
  }
  return chunk;
}

std::vector<float> normal_f32_box_muller(ChaChaRng& rng, size_t n, float sd) {
  std::vector<float> out(n, 0.0f);
  // A zero, negative or NaN sd gives all zeros without drawing from rng.
  if (!(sd > 0.0f) || n == 0) return out;
  constexpr float kMinNormal = 0x1p-126f;
  constexpr float kBelowOne = 0.9999999f;  // 0x3F7FFFFE
  constexpr float kTwoPi = 6.2831855f;     // 0x40C90FDB
  // One pair: the radius and the angle of two fresh draws.
  auto pair = [&](float& r, float& theta) {
    const float u1 = next_uniform_f32(rng);
    const float u2 = next_uniform_f32(rng);
    // The clamp keeps the log finite and -2 log(c) positive, so the radius is finite.
    const float c = std::min(std::max(u1, kMinNormal), kBelowOne);
    const float l = -2.0f * std::log(c);
    r = std::sqrt(l) * sd;
    theta = u2 * kTwoPi;
  };
  size_t i = 0;
  for (; i + 1 < n; i += 2) {
    float r, theta;
    pair(r, theta);
    out[i] = r * std::cos(theta);
    out[i + 1] = r * std::sin(theta);
  }
  // An odd n draws one more pair and drops its sine, so n values use 2 * ceil(n / 2) draws.
  if (i < n) {
    float r, theta;
    pair(r, theta);
    out[i] = r * std::cos(theta);
  }
  return out;
}

namespace {

// Individuals per task of the accumulation: the sums of one block stay in L1
// while the rows stream past.
constexpr size_t kTraitBlock = 512;

// Sums for individuals [i0, i0 + width) of a row-major m x n chunk, width
// <= kTraitBlock. A full block has a compile-time width, so its loop over
// individuals vectorises (products and sums stay separate roundings).
template <bool Full>
void accumulate_block(float* y, const int8_t* g, const float* beta, size_t m, size_t n, size_t i0, size_t width) {
  const size_t w = Full ? kTraitBlock : width;
  float s[kTraitBlock];
  // The block's sums start at zero and are added to y at the end, so y's earlier contents are kept
  // and each y[i] gains its products in SNP order.
  for (size_t i = 0; i < w; ++i) s[i] = 0.0f;
  for (size_t j = 0; j < m; ++j) {
    const int8_t* row = g + j * n + i0;
    const float b = beta[j];
    for (size_t i = 0; i < w; ++i) {
      const float prod = static_cast<float>(row[i]) * b;
      s[i] = s[i] + prod;
    }
  }
  for (size_t i = 0; i < w; ++i) y[i0 + i] = s[i] + y[i0 + i];
}

}  // namespace

void accumulate_trait_i8_f32(std::span<float> y, std::span<const int8_t> g, std::span<const float> beta) {
  // g must hold m x n values, row j being SNP j across all n individuals.
  const size_t n = y.size(), m = beta.size();
  if (n == 0) return;
  // Example: n = 1100 gives 3 blocks of widths 512, 512 and 76, and only the last takes the
  // variable-width path. Blocks cover disjoint individuals, so tasks write disjoint parts of y and
  // the sums do not depend on scheduling.
  const size_t blocks = (n + kTraitBlock - 1) / kTraitBlock;
  run_in_global_pool([&] {
    pool_for(size_t{0}, blocks, [&](size_t b) {
      const size_t i0 = b * kTraitBlock;
      const size_t width = std::min(kTraitBlock, n - i0);
      if (width == kTraitBlock)
        accumulate_block<true>(y.data(), g.data(), beta.data(), m, n, i0, width);
      else
        accumulate_block<false>(y.data(), g.data(), beta.data(), m, n, i0, width);
    });
  });
}

}  // namespace qv
