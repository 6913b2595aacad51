// Python entry points of the rule-search module on "QVBIN001" files:
// preparing and subsetting files, evaluating one rule, and the window and
// group scans with site exclusion. Each keeps the interpreter lock for the
// whole call; argument and response checks raise ValueError, file and search
// failures RuntimeError.
#include "py/functions.h"
#include "tulvane/eval.h"
#include "tulvane/prepare.h"
#include "tulvane/scan.h"
#include "tulvane/subset.h"

namespace qv::py {

namespace {

// Takes ownership of the new bytes object. The result is null when PyBytes_FromStringAndSize
// fails, and the caller checks for that.
PyObj bytes_of(const std::vector<uint8_t>& v) {
  return PyObj::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size())));
}

}  // namespace

Result<RuleEvalTuple> tulvane_eval_rule_bin(Path bin_path, Arr<double, 1> y, std::vector<uint64_t> snp_indices,
                                            std::string response) {
  // The response vector is copied into a contiguous vector whatever the array's strides.
  const std::vector<double> yv = y.to_vector();
  auto r = eval_rule_bin(bin_path, yv, snp_indices, response);
  if (!r) return r.take_error();
  PyObj mask = bytes_of(r->mask);
  // A failed bytes allocation is reported as a Memory error after the rule was already evaluated.
  if (!mask) return err(ErrKind::Memory, "out of memory");
  return RuleEvalTuple{r->score, r->covered, std::move(mask)};
}

Result<PrepareTuple> tulvane_prepare_input_bin(Path input_path, Path out_bin_path, std::string input_kind,
                                               std::string mode, uint64_t threads, double maf, double geno,
                                               bool impute, double het,
                                               std::optional<std::vector<std::string>> sample_ids,
                                               std::optional<std::vector<uint64_t>> sample_indices) {
  // Every argument is moved into one PrepareBinArgs. Options such as sample_ids and sample_indices
  // stay optional and are resolved by prepare_input_bin.
  PrepareBinArgs a;
  a.input_path = std::move(input_path);
  a.out_bin_path = std::move(out_bin_path);
  a.input_kind = std::move(input_kind);
  a.mode = std::move(mode);
  a.threads = threads;
  a.maf = maf;
  a.geno = geno;
  a.impute = impute;
  a.het = het;
  a.sample_ids = std::move(sample_ids);
  a.sample_indices = std::move(sample_indices);
  auto r = prepare_input_bin(a);
  if (!r) return r.take_error();
  // Returns the four counts from prepare_input_bin in this order: sites seen, sites kept, rows
  // written, samples.
  return PrepareTuple{r->sites_seen, r->sites_kept, r->rows_written, r->n_samples};
}

Status tulvane_subset_bin_samples(Path bin_path, Path out_bin_path, std::vector<uint64_t> sample_indices) {
  return subset_bin_samples(bin_path, out_bin_path, sample_indices);
}

Result<std::vector<GroupScanTuple>> tulvane_scan_groups_bin(Path bin_path, Arr<double, 1> y_train,
                                                            std::vector<std::vector<RegionTuple>> groups,
                                                            std::string response, uint64_t max_pick,
                                                            uint64_t beam_width, bool enforce_feature_exclusion) {
  // Region tuples become GroupRegion values with group order and region order kept, so regions[g]
  // corresponds to groups[g].
  std::vector<std::vector<GroupRegion>> regions(groups.size());
  for (size_t g = 0; g < groups.size(); ++g)
    for (auto& [chrom, start, end] : groups[g]) regions[g].push_back(GroupRegion{std::move(chrom), start, end});
  const std::vector<double> y = y_train.to_vector();
  auto r = scan_groups_with_group_exclusion(bin_path, y, regions, response, max_pick, beam_width,
                                            enforce_feature_exclusion);
  if (!r) return r.take_error();
  std::vector<GroupScanTuple> out;
  out.reserve(r->size());
  // Each group result becomes a tuple (group_index, n_candidates, score, indices), and its index
  // list is moved, not copied.
  for (auto& g : *r) out.emplace_back(g.group_index, g.n_candidates, g.score, std::move(g.indices));
  return out;
}

Result<std::vector<WindowResultTuple>> tulvane_scan_windows_bin(Path bin_path, Arr<double, 1> y_train,
                                                              std::string response, uint64_t max_pick,
                                                              uint64_t beam_width, uint64_t extension,
                                                              std::optional<uint64_t> step,
                                                              bool enforce_feature_exclusion) {
  const std::vector<double> y = y_train.to_vector();
  // step stays optional; when it is None, scan_windows_with_group_exclusion chooses the step.
  auto r = scan_windows_with_group_exclusion(bin_path, y, response, max_pick, beam_width, extension, step,
                                             enforce_feature_exclusion);
  if (!r) return r.take_error();
  // The window results are moved into window_result_tuples for conversion to Python tuples.
  return window_result_tuples(std::move(*r));
}

}  // namespace qv::py
