// Python entry points of the BED filters (new PLINK sets from an existing
// one) and of the bit-plane packing of dosage blocks.
#include <fmt/format.h>

#include "io/atomic_file.h"
#include "io/bedfilter.h"
#include "io/bedmmap.h"
#include "io/bedsource.h"
#include "io/plink_common.h"
#include "io/rowprep.h"
#include "io/sitefilter.h"
#include "math/bitplane.h"
#include "py/functions.h"

namespace qv::py {

namespace {
// Both prefixes normalised and non-empty (ValueError otherwise).
Result<std::pair<std::string, std::string>> filter_prefixes(const std::string& src, const std::string& out) {
  // Both prefixes are normalised first; either one being empty afterwards is a ValueError.
  std::string s = normalize_plink_prefix(src);
  std::string o = normalize_plink_prefix(out);
  if (s.empty() || o.empty()) return err(ErrKind::Value, "src_prefix/out_prefix must not be empty");
  // The output prefix is checked only once both prefixes are known to be non-empty.
  QV_TRY(check_output_prefix(o, "out_prefix"));
  return std::pair{std::move(s), std::move(o)};
}

// The checked options of the filters that take a model, in checking order:
// prefixes, maf, missing rate, model, heterozygosity threshold (0.02 when
// not given).
struct ModelFilterOptions {
  std::string src, out;
  // Used when het_threshold is None.
  float het_threshold = 0.02f;
  // Set from the model by het_filter_of_model.
  bool het_filter_on = false;
};

// The first failing check is returned. maf and missing rate are checked with no heterozygosity
// threshold, the model is parsed next, and the heterozygosity threshold is then checked alone with
// the neutral values 0 and 1 standing in for maf and missing rate. Example: het_threshold=None
// gives 0.02, which is checked and returned.
Result<ModelFilterOptions> check_model_filter_options(const std::string& src_prefix, const std::string& out_prefix,
                                                      float maf_threshold, float max_missing_rate,
                                                      const std::optional<std::string>& model,
                                                      std::optional<float> het_threshold) {
  auto prefixes = filter_prefixes(src_prefix, out_prefix);
  if (!prefixes.ok()) return prefixes.take_error();
  QV_TRY(check_filter_thresholds(maf_threshold, max_missing_rate, std::nullopt));
  auto het_on = het_filter_of_model(model);
  if (!het_on.ok()) return het_on.take_error();
  const float het = het_threshold.value_or(0.02f);
  QV_TRY(check_filter_thresholds(0.0f, 1.0f, het));
  return ModelFilterOptions{std::move(prefixes->first), std::move(prefixes->second), het, het_on.value()};
}
}  // namespace

// Checks the options and refuses fill_missing; all remaining work runs without the interpreter
// lock. That work opens the source, resolves the samples by ID, builds the site filter, collects
// candidate rows and runs the engine. Returns (engine's written count, candidate row count,
// selected sample count).
Result<std::tuple<uint64_t, uint64_t, uint64_t>> bed_filter_to_plink_native(
    Path src_prefix, Path out_prefix, float maf_threshold, float max_missing_rate,
    bool fill_missing, std::optional<std::string> model, std::optional<float> het_threshold,
    std::optional<std::vector<std::string>> sample_ids,
    std::optional<std::vector<std::pair<std::string, int32_t>>> snp_sites,
    std::optional<std::tuple<std::string, int32_t, int32_t>> bim_range, std::optional<std::vector<std::string>> chr_keys,
    std::optional<int32_t> bp_min, std::optional<int32_t> bp_max,
    std::optional<std::vector<std::tuple<std::string, int32_t, int32_t>>> ranges) {
  auto opt = check_model_filter_options(src_prefix, out_prefix, maf_threshold, max_missing_rate, model,
                                        het_threshold);
  if (!opt.ok()) return opt.take_error();
  const float het = opt->het_threshold;
  // Checked after the options, so a bad prefix, threshold or model is reported ahead of
  // fill_missing.
  if (fill_missing)
    return err(ErrKind::Value,
               "bed_filter_to_plink_native is a 2-bit native filter engine and does not support fill_missing=true");

  // Everything inside uses only C++ values already converted from the arguments, since no Python
  // object may be touched without the lock.
  return nogil([&]() -> Result<std::tuple<uint64_t, uint64_t, uint64_t>> {
    BedFilterInput in;
    in.src_prefix = opt->src;
    in.out_prefix = opt->out;
    // The source stays open for its sites; the engine reads the .bed itself.
    auto src = open_bed_source(in.src_prefix, false, false, 0.0f, 1.0f, het);
    if (!src.ok()) return src.take_error();
    in.n_src = src->sample_ids().size();
    const std::string fam = in.src_prefix + ".fam";
    // Samples are chosen by ID only, with no index list; the .fam path and takes_indices=false go
    // with the request.
    auto selection = resolve_sample_selection(src->sample_ids(), std::move(sample_ids), std::nullopt,
                                              {fam, /*takes_indices=*/false});
    if (!selection.ok()) return selection.take_error();
    // An empty selection is an error, so the engine always gets at least one sample.
    if (selection->indices.empty()) return err("No samples selected.");
    in.selected_ids = std::move(selection->ids);
    in.selected_indices = std::move(selection->indices);
    in.sites = src->sites();
    auto filter = build_site_filter(snp_sites, bim_range, chr_keys, bp_min, bp_max, ranges);
    if (!filter.ok()) return filter.take_error();
    in.candidate_rows.reserve(in.sites.size());
    // With no site criteria, every row becomes a candidate and matches is never called. Example:
    // no filter arguments and 1000 sites give candidate_rows 0..999.
    const bool all = !filter->has_criteria();
    for (uint64_t i = 0; i < in.sites.size(); ++i)
      if (all || filter->matches(in.sites[i].chrom, in.sites[i].pos)) in.candidate_rows.push_back(i);
    in.maf_threshold = maf_threshold;
    in.max_missing_rate = max_missing_rate;
    in.het_threshold = het;
    in.het_filter_on = opt->het_filter_on;
    auto written = bed_filter_engine(in);
    if (!written.ok()) return written.take_error();
    // The second value counts rows before the engine's QC, not rows written.
    return std::tuple{written.value(), static_cast<uint64_t>(in.candidate_rows.size()),
                      static_cast<uint64_t>(in.selected_ids.size())};
  });
}

// Both prefixes are checked first, then all three thresholds in one check. block_rows and parallel
// go to the engine unchecked, and the engine runs without the lock.
Result<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> bed_mmap_filter_to_plink_native(
    Path src_prefix, Path out_prefix, float maf_threshold, float max_missing_rate, float het_threshold,
    uint64_t block_rows, bool parallel) {
  auto prefixes = filter_prefixes(src_prefix, out_prefix);
  if (!prefixes.ok()) return prefixes.take_error();
  QV_TRY(check_filter_thresholds(maf_threshold, max_missing_rate, het_threshold));
  return nogil([&] {
    return bed_mmap_filter_engine(prefixes->first, prefixes->second, maf_threshold, max_missing_rate,
                                  het_threshold, block_rows, parallel);
  });
}

// Takes the same options and checks as the native filter, but with no sample or site selection and
// no fill_missing; the stream engine runs without the lock.
Result<std::tuple<uint64_t, uint64_t, uint64_t>> bed_filter_stream_to_plink_native(
    Path src_prefix, Path out_prefix, float maf_threshold, float max_missing_rate,
    std::optional<std::string> model, std::optional<float> het_threshold) {
  auto opt = check_model_filter_options(src_prefix, out_prefix, maf_threshold, max_missing_rate, model,
                                        het_threshold);
  if (!opt.ok()) return opt.take_error();
  return nogil([&] {
    return bed_stream_filter_engine(opt->src, opt->out, maf_threshold, max_missing_rate, opt->het_threshold,
                                    opt->het_filter_on);
  });
}

// Packs each dosage row into two bit planes of nb bytes, so the result has shape (2·rows, nb).
// With zero samples, a 0×0 array is returned whatever the row count.
OwnedArray<uint8_t> gfd_packbits_from_dosage_block(Arr<float, 2> block) {
  const size_t rows = block.shape(0);
  const size_t n = block.shape(1);
  if (n == 0) return OwnedArray<uint8_t>::mat({}, 0, 0);
  const size_t nb = bitplane_bytes(n);
  // A strided block is read into a contiguous copy; this local keeps it alive for the packing
  // call.
  std::vector<float> copy;
  const float* data = block.data();
  if (!block.c_contiguous()) {
    copy = block.to_vector();
    data = copy.data();
  }
  // Zero-filled before packing, with room for two planes per input row.
  std::vector<uint8_t> out(2 * rows * nb, 0);
  // Packing runs without the interpreter lock; it reads only `data` and writes only `out`.
  nogil([&] { pack_dosage_block_bitplanes(data, rows, n, out.data()); });
  return OwnedArray<uint8_t>::mat(std::move(out), 2 * rows, nb);
}

}  // namespace qv::py
