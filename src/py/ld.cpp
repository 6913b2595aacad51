// Python entry points of the in-memory LD prune and the LD kernel counters.
#include <fmt/format.h>

#include "math/bedmath.h"
#include "math/ld.h"
#include "py/functions.h"
#include "py/packed_common.h"
#include "stats/ld.h"

namespace qv::py {

Result<PyObj> bed_packed_ld_prune_maf_priority(Arr<uint8_t, 2> packed, uint64_t n_samples,
                                               Arr<int32_t, 1> chrom_codes, Arr<int64_t, 1> positions,
                                               std::optional<int64_t> window_bp,
                                               std::optional<uint64_t> window_variants, uint64_t step_variants,
                                               double r2_threshold, uint64_t threads) {
  if (n_samples == 0) return err("n_samples must be > 0");
  const LdPruneWindow window{window_bp, window_variants, step_variants, r2_threshold};
  QV_TRY(check_ld_prune_window(window));
  const uint64_t m = packed.shape(0);
  const uint64_t expected = bed_bytes_per_snp(n_samples);
  if (packed.shape(1) != expected)
    return err(fmt::format("packed second dimension mismatch: got {}, expected {} for n_samples={}", packed.shape(1),
                           expected, n_samples));
  QV_TRY(check_ld_prune_length("chrom_codes", chrom_codes.size(), m));
  QV_TRY(check_ld_prune_length("positions", positions.size(), m));
  PackedInput in(packed, n_samples);
  FlatInput<int32_t> chrom(chrom_codes);
  FlatInput<int64_t> pos(positions);
  auto keep = nogil([&] {
    return ld_prune_in_memory({in.rows.data, m * expected}, m, expected, n_samples, {chrom.ptr, chrom.n},
                              {pos.ptr, pos.n}, window, threads);
  });
  if (!keep) return keep.take_error();
  PyObj out = bool_array(std::move(*keep));
  if (!out) return err(ErrKind::PyErrSet, "");
  return out;
}

PruneStatsTuple packed_prune_kernel_stats(bool reset) {
  auto& c = prune_kernel_counters();
  if (reset) {
    c.total.store(0);
    c.avx2.store(0);
    c.scalar.store(0);
  }
  const uint64_t total = c.total.load();
  const uint64_t avx2 = c.avx2.load();
  const uint64_t scalar = c.scalar.load();
  const bool forced = prune_force_scalar();
  const bool has_avx2 = ld_avx2_available();
  const double share = total > 0 ? static_cast<double>(avx2) / static_cast<double>(total) : 0.0;
  return {ld_kernel_name(), has_avx2, false, forced, total, avx2, uint64_t{0}, scalar, share};
}

}  // namespace qv::py
