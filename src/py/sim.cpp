// Genotype and trait simulation: SimChunkGenerator, SimEngine,
// SimTraitAccumulator and sim_trait_accumulate_i8_f32. Frequencies and
// effects are drawn with the interpreter lock held; genotypes and the trait
// sums are computed with it released, on the process-wide pool.
#include <fmt/format.h>

#include "io/sim.h"
#include "py/functions.h"
#include "py/siteinfo.h"

namespace qv::py {

namespace {

constexpr const char* kYContiguousMsg = "y must be contiguous float32 1D";
constexpr const char* kYLengthFmt = "y length mismatch: got {}, expected {}";
constexpr const char* kBetaLengthFmt = "beta length mismatch: got {}, expected {}";

// Gives the Value kind, which the rest of the module treats as ValueError.
Error value_error(std::string msg) { return err(ErrKind::Value, std::move(msg)); }

// The trait vector: contiguous, one value per individual.
Status check_trait_y(const ArrMut<float, 1>& y, size_t n) {
  // y is written in place through its data pointer, so it must be contiguous; a copy would leave
  // the caller's array unchanged.
  if (!y.c_contiguous()) return value_error(kYContiguousMsg);
  // For example, a y of length 9 with nidv=10 gives "y length mismatch: got 9, expected 10".
  if (y.shape(0) != n) return value_error(fmt::format(fmt::runtime(kYLengthFmt), y.shape(0), n));
  return ok_status();
}

// The elements of a genotype chunk in C order: the array's own memory when
// it is laid out so, else a copy in logical order.
struct ChunkBytes {
  // Filled only for a non-C-contiguous chunk, and bytes then points into it. Moving the vector
  // keeps its heap buffer, so returning a ChunkBytes by value leaves bytes valid.
  std::vector<int8_t> copy;
  std::span<const int8_t> bytes;
};
ChunkBytes chunk_bytes(const Arr<int8_t, 2>& g) {
  ChunkBytes c;
  if (g.c_contiguous()) {
    c.bytes = g.span();
  } else {
    c.copy = g.to_vector();
    c.bytes = c.copy;
  }
  return c;
}

// Any argument left out becomes an empty list.
SimPedigree pedigree_of(Elided<std::vector<uint64_t>> sire_idx, Elided<std::vector<uint64_t>> dam_idx,
                        Elided<std::vector<std::vector<uint64_t>>> child_groups,
                        Elided<std::vector<uint64_t>> unrelated_idx) {
  return SimPedigree{std::move(sire_idx.value).value_or(std::vector<uint64_t>{}),
                     std::move(dam_idx.value).value_or(std::vector<uint64_t>{}),
                     std::move(child_groups.value).value_or(std::vector<std::vector<uint64_t>>{}),
                     std::move(unrelated_idx.value).value_or(std::vector<uint64_t>{})};
}

// The trait half of a SimEngine's chunk: the effects of its rows and the
// vector they are added into.
struct TraitStep {
  // The stream that draws this chunk's effects; each chunk advances it.
  ChaChaRng* beta_rng;
  float beta_sd;
  // The trait vector, with gen.nidv entries, which gains G'b in place.
  float* y;
};

// The next chunk of `gen` as the tuple (genotypes, sites), or None when all
// SNPs are done; with a trait step, y also gains the chunk's G'b. A failed
// call leaves the streams and the count as they were.
Result<PyObj> emit_chunk(SimGenerator& gen, const TraitStep* trait) {
  // Once all SNPs are emitted this returns None and leaves all state untouched.
  if (gen.generated >= gen.nsnp) return PyObj::borrow(Py_None);
  // A snapshot of the main stream, so a failed simulation can be undone.
  const ChaChaRng main_before = gen.main;
  auto freqs = sim_next_frequencies(gen);
  if (!freqs) return freqs.take_error();
  const size_t m = freqs->size();
  std::vector<float> beta;
  std::optional<ChaChaRng> beta_before;
  if (trait) {
    beta_before = *trait->beta_rng;
    // m effects, one per SNP of the chunk, are drawn while the lock is held and before simulation.
    beta = normal_f32_box_muller(*trait->beta_rng, m, trait->beta_sd);
  }
  auto chunk = nogil([&] {
    auto c = simulate_chunk(*freqs, gen.generated, gen.nidv, gen.pedigree, gen.homo, gen.snp_key);
    // y changes only when simulation succeeded, so a failed chunk leaves it as it was.
    if (c && trait)
      accumulate_trait_i8_f32(std::span<float>(trait->y, gen.nidv), c->genotypes, beta);
    return c;
  });
  if (!chunk) {
    // Both streams are restored and generated is unchanged, so a retry redraws the same
    // frequencies and effects.
    gen.main = main_before;
    if (trait) *trait->beta_rng = *beta_before;
    return chunk.take_error();
  }
  // generated advances by the chunk's m SNPs before the Python objects are built.
  gen.generated += m;
  PyObj values = to_py(OwnedArray<int8_t>::mat(std::move(chunk->genotypes), m, gen.nidv));
  // The PyErrSet kind with an empty message means a Python exception is already pending.
  if (!values) return err(ErrKind::PyErrSet, "");
  PyObj sites = site_info_list(std::move(chunk->sites));
  if (!sites) return err(ErrKind::PyErrSet, "");
  // PyTuple_Pack takes its own references to both items, so values and sites may release theirs.
  PyObj out = PyObj::steal(PyTuple_Pack(2, values.get(), sites.get()));
  if (!out) return err(ErrKind::PyErrSet, "");
  return out;
}

// ---------------------------------------------------------------------------
// SimChunkGenerator

Result<SimGenerator> generator_new(uint64_t nsnp, uint64_t nidv, uint64_t chunk_size, float maf_low, float maf_high,
                                   uint64_t seed, bool homo, Elided<std::vector<uint64_t>> sire_idx,
                                   Elided<std::vector<uint64_t>> dam_idx,
                                   Elided<std::vector<std::vector<uint64_t>>> child_groups,
                                   Elided<std::vector<uint64_t>> unrelated_idx) {
  return make_sim_generator(nsnp, nidv, chunk_size, maf_low, maf_high, seed, homo,
                            pedigree_of(std::move(sire_idx), std::move(dam_idx), std::move(child_groups),
                                        std::move(unrelated_idx)));
}

// With no trait step, no effects are drawn and no trait vector is touched.
Result<PyObj> generator_next_chunk(SimGenerator& g) { return emit_chunk(g, nullptr); }
uint64_t generator_n_snps(const SimGenerator& g) { return g.nsnp; }
uint64_t generator_n_samples(const SimGenerator& g) { return g.nidv; }
uint64_t generator_generated(const SimGenerator& g) { return g.generated; }

// ---------------------------------------------------------------------------
// SimEngine

struct Engine {
  SimGenerator gen;
  // Effects come from their own stream, so drawing them never advances gen.main.
  ChaChaRng beta_rng;
  float beta_sd;
};

Result<Engine> engine_new(uint64_t nsnp, uint64_t nidv, uint64_t chunk_size, float maf_low, float maf_high,
                          uint64_t seed, bool homo, Elided<std::vector<uint64_t>> sire_idx,
                          Elided<std::vector<uint64_t>> dam_idx,
                          Elided<std::vector<std::vector<uint64_t>>> child_groups,
                          Elided<std::vector<uint64_t>> unrelated_idx, uint64_t beta_seed, float beta_sd) {
  auto gen = generator_new(nsnp, nidv, chunk_size, maf_low, maf_high, seed, homo, std::move(sire_idx),
                           std::move(dam_idx), std::move(child_groups), std::move(unrelated_idx));
  if (!gen) return gen.take_error();
  // beta_sd is checked after the generator is built, so generator errors are reported first.
  QV_TRY(check_beta_sd(beta_sd));
  return Engine{std::move(gen.value()), sim_stream(beta_seed), beta_sd};
}

Result<PyObj> engine_next_chunk(Engine& e, ArrMut<float, 1> y) {
  // When the generator is exhausted this returns None before y is checked, so any y is accepted.
  if (e.gen.generated >= e.gen.nsnp) return PyObj::borrow(Py_None);
  QV_TRY(check_trait_y(y, e.gen.nidv));
  // trait borrows y's data only for this call, after y passed the contiguity and length checks.
  const TraitStep trait{&e.beta_rng, e.beta_sd, y.data()};
  return emit_chunk(e.gen, &trait);
}

Status engine_set_beta_sd(Engine& e, float beta_sd) {
  QV_TRY(check_beta_sd(beta_sd));
  e.beta_sd = beta_sd;
  return ok_status();
}
// Restarts only the effect stream; genotype generation goes on from where it was.
void engine_reset_beta_seed(Engine& e, uint64_t seed) { e.beta_rng = sim_stream(seed); }
uint64_t engine_n_snps(const Engine& e) { return e.gen.nsnp; }
uint64_t engine_n_samples(const Engine& e) { return e.gen.nidv; }
uint64_t engine_generated(const Engine& e) { return e.gen.generated; }

// ---------------------------------------------------------------------------
// SimTraitAccumulator

struct Accumulator {
  ChaChaRng rng;
  float beta_sd;
};

Result<Accumulator> accumulator_new(uint64_t seed, float beta_sd) {
  QV_TRY(check_beta_sd(beta_sd));
  return Accumulator{sim_stream(seed), beta_sd};
}

Status accumulator_accumulate_chunk(Accumulator& a, ArrMut<float, 1> y, Arr<int8_t, 2> g) {
  const size_t m = g.shape(0), n = g.shape(1);
  QV_TRY(check_trait_y(y, n));
  // With beta_sd zero or NaN nothing is drawn, so the stream does not advance and y is unchanged.
  if (n == 0 || m == 0 || !(a.beta_sd > 0.0f)) return ok_status();
  const ChunkBytes bytes = chunk_bytes(g);  // before drawing: a copy that cannot be had draws nothing
  // Each call draws m effects, and later calls continue the same stream.
  const std::vector<float> beta = normal_f32_box_muller(a.rng, m, a.beta_sd);
  nogil([&] { accumulate_trait_i8_f32(y.span(), bytes.bytes, beta); });
  return ok_status();
}

Status accumulator_set_beta_sd(Accumulator& a, float beta_sd) {
  QV_TRY(check_beta_sd(beta_sd));
  a.beta_sd = beta_sd;
  return ok_status();
}
void accumulator_reset_seed(Accumulator& a, uint64_t seed) { a.rng = sim_stream(seed); }
double accumulator_beta_sd(const Accumulator& a) { return a.beta_sd; }

}  // namespace

// Adds G'beta to y with effects given by the caller, so no random numbers are drawn. beta must
// hold one value per row of g.
Status sim_trait_accumulate_i8_f32(ArrMut<float, 1> y, Arr<int8_t, 2> g, Arr<float, 1> beta) {
  const size_t m = g.shape(0), n = g.shape(1);
  QV_TRY(check_trait_y(y, n));
  if (n == 0 || m == 0) return ok_status();
  // beta is checked only when g has rows and columns; with an empty chunk any beta passes.
  if (beta.shape(0) != m) return value_error(fmt::format(fmt::runtime(kBetaLengthFmt), beta.shape(0), m));
  std::vector<float> beta_copy;
  std::span<const float> b;
  // A strided beta is copied into logical order, and a contiguous one is borrowed.
  if (beta.c_contiguous()) {
    b = beta.span();
  } else {
    beta_copy = beta.to_vector();
    b = beta_copy;
  }
  const ChunkBytes bytes = chunk_bytes(g);
  nogil([&] { accumulate_trait_i8_f32(y.span(), bytes.bytes, b); });
  return ok_status();
}

PyObject* SimChunkGenerator_type() {
  return class_type<SimGenerator>("SimChunkGenerator", [](ClassBuilder<SimGenerator>& c) {
    // The string lists the Python parameters and their defaults.
    c.init<&generator_new>(
        "nsnp, nidv, chunk_size=50000, maf_low=0.02, maf_high=0.45, seed=1, homo=False, sire_idx=..., "
        "dam_idx=..., child_groups=..., unrelated_idx=...");
    c.method<&generator_next_chunk>("next_chunk", "");
    c.getter<&generator_n_snps>("n_snps");
    c.getter<&generator_n_samples>("n_samples");
    c.getter<&generator_generated>("generated_snps");
  });
}

PyObject* SimEngine_type() {
  return class_type<Engine>("SimEngine", [](ClassBuilder<Engine>& c) {
    c.init<&engine_new>(
        "nsnp, nidv, chunk_size=50000, maf_low=0.02, maf_high=0.45, seed=1, homo=False, sire_idx=..., "
        "dam_idx=..., child_groups=..., unrelated_idx=..., beta_seed=1, beta_sd=0.0");
    c.method<&engine_next_chunk>("next_chunk", "y");
    c.method<&engine_set_beta_sd>("set_beta_sd", "beta_sd");
    c.method<&engine_reset_beta_seed>("reset_beta_seed", "seed");
    c.getter<&engine_n_snps>("n_snps");
    c.getter<&engine_n_samples>("n_samples");
    c.getter<&engine_generated>("generated_snps");
  });
}

PyObject* SimTraitAccumulator_type() {
  return class_type<Accumulator>("SimTraitAccumulator", [](ClassBuilder<Accumulator>& c) {
    c.init<&accumulator_new>("seed=1, beta_sd=0.0");
    c.method<&accumulator_accumulate_chunk>("accumulate_chunk", "y, g");
    c.method<&accumulator_set_beta_sd>("set_beta_sd", "beta_sd");
    c.method<&accumulator_reset_seed>("reset_seed", "seed");
    c.getter<&accumulator_beta_sd>("beta_sd");
  });
}

}  // namespace qv::py
