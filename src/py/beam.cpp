// Python entry points of the AND-rule beam search on "QVBIN001" files. They
// keep the interpreter lock for the whole call; large size steps still run on
// the process-wide pool.
#include <fmt/format.h>

#include "py/arrays.h"
#include "py/functions.h"
#include "stats/beam.h"
#include "stats/bitrows.h"
#include "tulvane/scan.h"

namespace qv::py {

namespace {

// A failed load is returned before y is looked at. y may be longer than the file's sample count
// but not shorter; with 100 samples, a y of 120 is accepted and one of 90 is rejected.
Result<BeamPick> run_binary(const char* name, Result<BitRowMatrix> m, const Arr<uint8_t, 1>& y,
                            uint64_t max_pick, uint64_t beam_width) {
  if (!m) return m.take_error();
  if (y.size() < m->n_samples)
    return err(fmt::format("{}: y length={} is smaller than bin n_samples={}", name, y.size(), m->n_samples));
  // yv and m are captured by reference and outlive the pool run, which returns before this
  // function goes on.
  VectorInput<uint8_t> yv(y);
  // Runs the search on the process-wide pool while this thread keeps the interpreter lock.
  auto r = run_in_global_pool([&] {
    return beam_search_and_binary_mcc(yv.view, m->words, m->row_words, m->n_rows, m->n_samples, max_pick,
                                      beam_width);
  });
  if (!r) return r.take_error();
  return BeamPick{std::move(r->picked), r->score};
}

// Unlike run_binary, this applies no length check of y against n_samples here.
Result<BeamPick> run_continuous(Result<BitRowMatrix> m, const Arr<double, 1>& y, uint64_t max_pick,
                                uint64_t beam_width) {
  // A failed file load is returned unchanged before y is read.
  if (!m) return m.take_error();
  VectorInput<double> yv(y);
  auto r = run_in_global_pool([&] {
    return beam_search_and_continuous_abs_corr(yv.view, m->words, m->row_words, m->n_rows, m->n_samples,
                                               max_pick, beam_width);
  });
  if (!r) return r.take_error();
  return BeamPick{std::move(r->picked), r->score};
}

// Positions among the selected rows back to the caller's file rows.
Result<BeamPick> to_file_rows(Result<BeamPick> r, const std::vector<uint64_t>& snp_indices) {
  // A failed search is returned unchanged, with no remapping.
  if (!r) return r;
  // Each pick is a position among the loaded rows. With snp_indices {7, 42, 90}, a pick of 1
  // becomes file row 42. Picks are assumed to lie below snp_indices.size().
  for (auto& p : std::get<0>(*r)) p = snp_indices[p];
  return r;
}

// Fixed tuple order: indices, score, chrom, start, end, n_candidates, n_windows, then the
// per-window tuples.
BeamWindowScan to_scan_tuple(BeamWindowScanResult r) {
  return {std::move(r.indices), r.score, std::move(r.chrom), r.start, r.end, r.n_candidates, r.n_windows,
          window_result_tuples(std::move(r.window_results))};
}

}  // namespace

// Converts windows in their given order, moving each chrom string and index list rather than
// copying them.
std::vector<WindowResultTuple> window_result_tuples(std::vector<WindowScanResult> results) {
  std::vector<WindowResultTuple> out;
  out.reserve(results.size());
  for (auto& w : results)
    out.emplace_back(w.ordinal, std::move(w.chrom), w.start, w.end, w.n_candidates, w.score, std::move(w.indices));
  return out;
}

Result<BeamPick> beam_search_and_binary_mcc_bin(Path bin_path, Arr<uint8_t, 1> y, uint64_t max_pick,
                                                uint64_t beam_width) {
  // The load error, if any, is surfaced through run_binary.
  return run_binary("beam_search_and_binary_mcc_bin", qv::load_bin01_as_u64_words(bin_path), y, max_pick,
                    beam_width);
}

Result<BeamPick> beam_search_and_binary_mcc_bin_indices(Path bin_path, Arr<uint8_t, 1> y,
                                                        std::vector<uint64_t> snp_indices, uint64_t max_pick,
                                                        uint64_t beam_width) {
  // The same list both selects the rows to load and maps picks back, so loaded row i corresponds
  // to snp_indices[i].
  return to_file_rows(run_binary("beam_search_and_binary_mcc_bin_indices",
                                 qv::load_bin01_selected_rows_as_u64_words(bin_path, snp_indices), y, max_pick,
                                 beam_width),
                      snp_indices);
}

Result<BeamPick> beam_search_and_continuous_corr_bin(Path bin_path, Arr<double, 1> y, uint64_t max_pick,
                                                     uint64_t beam_width) {
  return run_continuous(qv::load_bin01_as_u64_words(bin_path), y, max_pick, beam_width);
}

Result<BeamPick> beam_search_and_continuous_corr_bin_indices(Path bin_path, Arr<double, 1> y,
                                                             std::vector<uint64_t> snp_indices, uint64_t max_pick,
                                                             uint64_t beam_width) {
  // Same row mapping as the binary form; the continuous search gets no y length check.
  return to_file_rows(
      run_continuous(qv::load_bin01_selected_rows_as_u64_words(bin_path, snp_indices), y, max_pick, beam_width),
      snp_indices);
}

// The scan opens and reads the file itself inside the pool task, with y held in place or as a copy
// by yv.
Result<BeamWindowScan> beam_scan_windows_binary_mcc_bin(Path bin_path, Arr<uint8_t, 1> y, uint64_t max_pick,
                                                        uint64_t beam_width, uint64_t extension,
                                                        std::optional<uint64_t> step, bool return_window_results) {
  VectorInput<uint8_t> yv(y);
  // step is passed on as given, including when it is absent.
  auto r = run_in_global_pool([&] {
    return beam_scan_windows_binary_mcc(bin_path, yv.view, max_pick, beam_width, extension, step,
                                        return_window_results);
  });
  if (!r) return r.take_error();
  return to_scan_tuple(std::move(*r));
}

Result<BeamWindowScan> beam_scan_windows_continuous_corr_bin(Path bin_path, Arr<double, 1> y, uint64_t max_pick,
                                                             uint64_t beam_width, uint64_t extension,
                                                             std::optional<uint64_t> step,
                                                             bool return_window_results) {
  VectorInput<double> yv(y);
  // return_window_results decides whether per-window tuples are filled in the returned scan.
  auto r = run_in_global_pool([&] {
    return beam_scan_windows_continuous_corr(bin_path, yv.view, max_pick, beam_width, extension, step,
                                             return_window_results);
  });
  if (!r) return r.take_error();
  return to_scan_tuple(std::move(*r));
}

}  // namespace qv::py
