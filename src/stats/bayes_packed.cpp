// The packed samplers: decoding of standardised rows, the pre-decoding
// decision and the row-block road.
#include <algorithm>
#include <cstring>

#include "math/bed_decode.h"
#include "math/bedmath.h"
#include "stats/bayes.h"
#include "stats/bayes_chain.h"
#include "stats/buffer.h"

namespace qv {

namespace {

// Cap on n × m cells for the pre-decoded dense road, checked together with the byte limit.
// 80,000,000 cells at 8 bytes each is 640 MiB, which is below the 768 MiB default.
constexpr uint64_t kPredecodeMaxCells = 80'000'000;
constexpr uint64_t kPredecodeDefaultMb = 768;

// The environment flag is read once, on first use. The static keeps that answer for the rest of
// the process.
bool predecode_enabled() {
  static const bool on = !env_flag_disabled("QV_BAYES_PACKED_PREDECODE");
  return on;
}

// Converts the MiB setting to bytes. An unset or zero setting falls back to 768 MiB (805,306,368
// bytes). A setting large enough to overflow saturates to UINT64_MAX, so only the cell cap then
// applies.
uint64_t predecode_limit_bytes() {
  static const uint64_t limit = [] {
    auto mb = env_u64("QV_BAYES_PACKED_PREDECODE_MAX_MB");
    const uint64_t v = (mb && *mb > 0) ? *mb : kPredecodeDefaultMb;
    uint64_t bytes;
    return __builtin_mul_overflow(v, uint64_t{1} << 20, &bytes) ? UINT64_MAX : bytes;
  }();
  return limit;
}

// Sizes that overflow throw AllocationError instead of returning a Status. The callers use this
// for buffer sizes that must exist before any decoding starts.
uint64_t mul_or_throw(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw AllocationError(fmt::format("size {} x {} does not fit in memory", a, b));
  return r;
}

// Rows of the packed record as the decoder reads them.
struct PackedRowsView {
  const BayesPackedInputs& in;
  bool natural_order;
  tbb::task_arena* pool;
  std::vector<float> scratch;  // one block of f32 values, grown as needed

  // natural_order holds only when sample_indices is exactly 0, 1, ..., n_samples-1. The decoder
  // can then read every sample in place instead of gathering them.
  PackedRowsView(const BayesPackedInputs& inputs, tbb::task_arena* p) : in(inputs), pool(p) {
    natural_order = in.sample_indices.size() == in.n_samples;
    for (uint64_t i = 0; natural_order && i < in.sample_indices.size(); ++i)
      natural_order = in.sample_indices[i] == i;
  }

  // Rows [start, end) into dst ((end - start) * n values), through the
  // single-precision scratch.
  Status decode(uint64_t start, uint64_t end, double* dst) {
    // The scratch grows to the largest block asked for and never shrinks. Each call overwrites the
    // whole block it returns, so nothing from an earlier block leaks into dst.
    const uint64_t n = in.n;
    const uint64_t need = mul_or_throw(end - start, n);
    if (scratch.size() < need) scratch.resize(need, 0.0f);
    StandardizedBlockArgs args;
    args.packed = in.packed.data();
    args.bytes_per_snp = in.bytes_per_snp;
    args.n_samples = in.n_samples;
    args.row_flip = in.row_flip.data();
    args.row_mean = in.row_mean.data();
    args.row_inv_sd = in.row_inv_sd.data();
    args.sample_indices = in.sample_indices.data();
    args.n_selected = n;
    args.use_all_samples = natural_order;
    args.row_offset = start;
    QV_TRY(decode_standardized_packed_block_f32(args, std::span<float>(scratch.data(), need),
                                                packed_byte_lut().codes(), pool));
    // The decoder yields single precision; each value is widened exactly into the double
    // destination.
    for (uint64_t k = 0; k < need; ++k) dst[k] = static_cast<double>(scratch[k]);
    return ok_status();
  }
};

// Checks of the packed samplers, in their order.
Status check_packed_inputs(BayesMethod method, const BayesPackedInputs& in, const BayesPriorInputs& pr) {
  // The chain's own checks run first, so their errors take precedence over the layout checks
  // below.
  QV_TRY(bayes_detail::check_chain_inputs(method, in.n, pr));
  if (in.y.size() != in.n) return err("y length mismatch with sample_indices");
  uint64_t qn;
  // An overflowing q × n is reported as the same dimension error as a size mismatch.
  if (__builtin_mul_overflow(in.q, in.n, &qn) || in.x.size() != qn) return err("X has incompatible dimensions");
  if (in.row_inv_sd.size() != in.m || in.row_mean.size() != in.m || in.row_flip.size() != in.m ||
      in.row_maf.size() != in.m)
    return err("row metadata length mismatch with packed rows");
  return ok_status();
}

}  // namespace

// Aims for blocks of about 32 MiB of doubles (33,554,432 / (8n) rows), clamped to [8, 2048]; for
// example, n = 10,000 gives 419 rows. A positive environment value overrides this, and the result
// never exceeds m. The value m = 0 gives 1.
uint64_t bayes_packed_row_block(uint64_t n, uint64_t m) {
  if (m == 0) return 1;
  uint64_t rows = n == 0 ? 2048 : std::clamp<uint64_t>(33'554'432 / (8 * n), 8, 2048);
  if (auto v = env_u64("QV_BAYES_PACKED_ROW_BLOCK"); v && *v > 0) rows = *v;
  return std::min(rows, m);
}

// Overflow in n × m or in the byte count saturates to UINT64_MAX, so such sizes always fail the
// test. Zero cells never pre-decode.
bool bayes_predecode_fits(uint64_t n, uint64_t m) {
  if (!predecode_enabled()) return false;
  uint64_t cells;
  if (__builtin_mul_overflow(n, m, &cells)) cells = UINT64_MAX;
  if (cells == 0) return false;
  uint64_t bytes;
  if (__builtin_mul_overflow(cells, uint64_t{8}, &bytes)) bytes = UINT64_MAX;
  const uint64_t limit = predecode_limit_bytes();
  return cells <= kPredecodeMaxCells && bytes <= limit;
}

// Checks the inputs, then takes one of two roads. Data that fit are decoded once into a dense
// matrix and passed to the dense sampler. Otherwise rows are decoded again in every iteration.
Result<BayesPosterior> bayes_sample_packed(BayesMethod method, const BayesPackedInputs& in,
                                           const BayesChainSettings& settings,
                                           const BayesPriorInputs& priors, tbb::task_arena* pool) {
  using namespace bayes_detail;
  QV_TRY(check_packed_inputs(method, in, priors));
  const uint64_t n = in.n, m = in.m;
  PackedRowsView rows(in, pool);
  const uint64_t block = bayes_packed_row_block(n, m);

  if (bayes_predecode_fits(n, m)) {
    // Block by block straight into the f64 matrix: 8 bytes per cell plus
    // one block of f32 scratch.
    const uint64_t cells = n * m;
    auto matrix = UninitBuffer<double>::make(cells);
    for (uint64_t r0 = 0; r0 < m; r0 += block)
      QV_TRY(rows.decode(r0, std::min(r0 + block, m), matrix.get() + r0 * n));
    // Frees the f32 scratch before the dense run, so only the matrix stays resident.
    rows.scratch = {};
    BayesDenseInputs dense{in.y, std::span<const double>(matrix.get(), cells), in.x, n, m, in.q};
    return bayes_sample_dense(method, dense, settings, priors);
  }

  // Row-block road: units and moments are fixed before the chain runs. The moments come from one
  // full decoding pass over all m rows.
  auto rng = bayes_make_rng(settings.seed);
  if (!rng) return rng.take_error();
  auto units = chain_units(method, in.y, in.x, n, in.q);
  if (!units) return units.take_error();
  std::vector<double> buffer(mul_or_throw(block, n), 0.0);
  // Decoded rows are single-precision values: their sums of squares and
  // effect variances never leave the double range, so they stay as they are.
  MarkerMoments moments(m, 0);
  for (uint64_t r0 = 0; r0 < m; r0 += block) {
    const uint64_t r1 = std::min(r0 + block, m);
    QV_TRY(rows.decode(r0, r1, buffer.data()));
    (void)moments.add_rows(buffer.data(), r0, r1, n);
  }
  // The chain runs as packed, with the row-block fixed-effect step. Every sweep decodes each block
  // into the one shared buffer, so on_rows must finish with a block before the next decode. The
  // first error from either call ends the sweep.
  return run_in_units(method, true, *units, m, std::move(moments), priors, settings, *rng, true,
                      [&](auto&& on_rows) -> Status {
                        for (uint64_t r0 = 0; r0 < m; r0 += block) {
                          const uint64_t r1 = std::min(r0 + block, m);
                          QV_TRY(rows.decode(r0, r1, buffer.data()));
                          QV_TRY(on_rows(r0, r1, buffer.data()));
                        }
                        return ok_status();
                      });
}

}  // namespace qv
