// Python entry points of the LD functions: the r2 block and the prune of a
// PLINK set, the in-memory prune, and the LD kernel counters.
#include <fmt/format.h>

#include "io/bedsource.h"
#include "io/ld_plink.h"
#include "io/plink_common.h"
#include "io/plink_write.h"
#include "math/bedmath.h"
#include "math/blas.h"
#include "math/ld.h"
#include "py/functions.h"
#include "py/packed_common.h"
#include "stats/ld.h"
#include "stats/ld_block.h"
#include "stats/ld_prune_plink.h"

namespace qv::py {

// Prunes a packed m x bytes_per_snp matrix held in memory. It checks n_samples, the window, the
// column width and the lengths of chrom_codes and positions, then runs ld_prune_in_memory without
// the lock. The keep mask is returned as a bool array.
Result<PyObj> bed_packed_ld_prune_maf_priority(Arr<uint8_t, 2> packed, uint64_t n_samples,
                                               Arr<int32_t, 1> chrom_codes, Arr<int64_t, 1> positions,
                                               std::optional<int64_t> window_bp,
                                               std::optional<uint64_t> window_variants, uint64_t step_variants,
                                               double r2_threshold, uint64_t threads) {
  if (n_samples == 0) return err("n_samples must be > 0");
  const LdPruneWindow window{window_bp, window_variants, step_variants, r2_threshold};
  // The window check runs before any array shape is looked at, so a bad window is reported first.
  QV_TRY(check_ld_prune_window(window));
  const uint64_t m = packed.shape(0);
  const uint64_t expected = bed_bytes_per_snp(n_samples);
  // The second dimension must equal bed_bytes_per_snp(n_samples), because the kernel reads exactly
  // m * expected bytes from in.rows.data.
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
  // A null result from bool_array means a Python error is already set.
  PyObj out = bool_array(std::move(*keep));
  if (!out) return err(ErrKind::PyErrSet, "");
  return out;
}

// Reports the prune kernel counters. With reset, the three counters are zeroed before they are
// read. Each counter is loaded on its own. share is avx2/total, or 0 when nothing was counted:
// total=200 and avx2=150 give 0.75. The third field of the tuple is always false and the seventh
// is always 0.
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

// Computes r2 among selected .bim rows. Base-pair ranges come from the three parallel lists, and
// optional (chrom, pos) pairs narrow the choice. select_bim_rows picks the rows, and the selected
// .bed rows are read and turned into a k x k float matrix without the lock. The row keys and
// positions are returned alongside.
Result<std::tuple<OwnedArray<float>, std::vector<std::string>, std::vector<int64_t>>> bed_ldblock_r2_native(
    Path bfile, std::vector<std::string> chrom_ranges, std::vector<int64_t> start_bp, std::vector<int64_t> end_bp,
    std::optional<std::vector<std::string>> selected_chrom, std::optional<std::vector<int64_t>> selected_pos,
    uint64_t threads) {
  const std::string prefix = normalize_plink_prefix(bfile.str());
  if (prefix.empty()) return err("bfile must not be empty");
  auto ranges = build_ld_range_map(chrom_ranges, start_bp, end_bp);
  if (!ranges.ok()) return ranges.take_error();
  // The two selection lists must be given together or not at all. The next check then requires
  // equal lengths.
  if (selected_chrom.has_value() != selected_pos.has_value())
    return err("selected_chrom and selected_pos must be provided together");
  std::optional<LdSelectedPairs> pairs;
  if (selected_chrom) {
    if (selected_chrom->size() != selected_pos->size())
      return err(fmt::format("selected_chrom/selected_pos length mismatch: {} vs {}", selected_chrom->size(),
                             selected_pos->size()));
    pairs.emplace();
    for (size_t i = 0; i < selected_chrom->size(); ++i)
      pairs->emplace(ld_chrom_key((*selected_chrom)[i]), (*selected_pos)[i]);
  }
  auto sel = select_bim_rows(prefix, *ranges, pairs);
  if (!sel.ok()) return sel.take_error();
  const uint64_t k = sel->rows.size();
  // An empty selection returns a 0x0 matrix before the .fam is read, so a set with no samples is
  // not reported in that case.
  if (k == 0) return std::tuple{OwnedArray<float>::mat({}, 0, 0), std::vector<std::string>{}, std::vector<int64_t>{}};
  auto ids = read_fam_sample_ids(prefix);
  if (!ids.ok()) return ids.take_error();
  const uint64_t n = ids->size();
  if (n == 0) return err("empty PLINK input (no samples in .fam)");
  // The BLAS thread cap lasts to the end of the call, which covers the lock-free read and the r2
  // computation.
  BlasThreadCap cap(threads);
  auto r2 = nogil([&]() -> Result<std::vector<float>> {
    auto block = read_selected_bed_rows(prefix, n, sel->n_bim_rows, sel->rows);
    if (!block.ok()) return block.take_error();
    return ld_r2_block(*block, k, bed_bytes_per_snp(n), n, threads);
  });
  if (!r2.ok()) return r2.take_error();
  return std::tuple{OwnedArray<float>::mat(std::move(*r2), k, k), std::move(sel->keys), std::move(sel->positions)};
}

namespace {

// The whole set in memory, pruned by ld_prune_in_memory and written by
// write_kept_plink: for .bim files with blank lines, and base-pair windows
// over positions that decrease within a chromosome.
Result<std::tuple<uint64_t, uint64_t>> prune_plink_whole_load(const std::string& src, const std::string& out,
                                                              const LdPruneWindow& window, uint64_t threads,
                                                              Callback progress_callback) {
  auto table = read_bim_table(src);
  if (!table.ok()) return table.take_error();
  auto ids = read_fam_sample_ids(src);
  if (!ids.ok()) return ids.take_error();
  const uint64_t n = ids->size();
  const uint64_t m = table->lines.size();
  // Both counts must be positive, because load_bed_payload and the row width are derived from
  // them.
  if (n == 0 || m == 0) return err("empty PLINK input (no samples or no SNPs)");
  auto payload = load_bed_payload(src, n, m);
  if (!payload.ok()) return payload.take_error();
  const uint64_t bps = bed_bytes_per_snp(n);
  auto keep = nogil([&] {
    return ld_prune_in_memory(*payload, m, bps, n, table->chrom_codes, table->positions, window, threads);
  });
  if (!keep.ok()) return keep.take_error();
  // The one progress point comes before the set is put in place, so that a
  // stopped call leaves no output.
  PyProgress progress(progress_callback, ProgressRoute::Exception);
  // written carries the two counts returned to Python unchanged.
  auto written = write_kept_plink(src, out, *keep, *payload, n, table->lines, &progress);
  if (!written.ok()) return written.take_error();
  return std::tuple{written->first, written->second};
}

}  // namespace

// Writes a pruned copy of a PLINK set. It normalizes and checks both prefixes, checks the window,
// and refuses an output that is the source. It then either streams the set or loads it whole, and
// returns the writer's two counts.
Result<std::tuple<uint64_t, uint64_t>> bed_prune_to_plink_native(Path src_prefix, Path out_prefix,
                                                                 std::optional<int64_t> window_bp,
                                                                 std::optional<uint64_t> window_variants,
                                                                 uint64_t step_variants, double r2_threshold,
                                                                 uint64_t threads, Callback progress_callback,
                                                                 uint64_t progress_every) {
  const std::string src = normalize_plink_prefix(src_prefix.str());
  const std::string out = normalize_plink_prefix(out_prefix.str());
  if (src.empty() || out.empty()) return err("src_prefix/out_prefix must not be empty");
  QV_TRY(check_output_prefix(out, "out_prefix"));
  const LdPruneWindow window{window_bp, window_variants, step_variants, r2_threshold};
  QV_TRY(check_ld_prune_window(window));
  QV_TRY(check_output_not_source(src, out));
  auto summary = read_bim_summary(src);
  // The set is streamed when the .bim summary reads and either no base-pair window is set or
  // positions never decrease. With window_bp set and a decreasing position, or with an unreadable
  // summary, the whole set is loaded. With only window_variants, the set streams even over
  // decreasing positions.
  const bool stream = summary.ok() && (!window_bp || summary->positions_nondecreasing);
  if (!stream) return prune_plink_whole_load(src, out, window, threads, progress_callback);
  // Streaming reports progress as message text every progress_every. The whole-load path uses one
  // exception-routed progress point.
  PyProgress progress(progress_callback, ProgressRoute::MessageText);
  // The summary already read is handed to the streamer by pointer. It is valid here because stream
  // requires summary.ok().
  auto r = nogil([&] { return stream_prune_plink(src, out, window, progress, progress_every, &*summary); });
  if (!r.ok()) return r.take_error();
  return std::tuple{r->first, r->second};
}

}  // namespace qv::py
