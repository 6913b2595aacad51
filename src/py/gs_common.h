// Glue shared by the genomic-prediction entry points (rrblup_pcg_bed,
// gblup_reml_packed_bed, he_pcg_bed): their array arguments handed to the
// input steps of stats/gs_input.h. Errors of these entries go through the
// default route of the binding layer (kernel_error_to_pyerr): a text holding
// "Interrupted by user (Ctrl+C)." is KeyboardInterrupt, any other
// RuntimeError, the text unchanged; that route is the family's
// gs_error_to_pyerr.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "binding.h"
#include "py/packed_common.h"
#include "stats/gs_input.h"

namespace qv::py {

// The payload arguments read flat (copies of the arrays that are not
// C-contiguous), kept alive for the call.
struct GsPayloadInput {
  std::optional<PackedInput> packed;
  std::optional<FlatInput<float>> maf;
  std::optional<FlatInput<bool>> row_flip;
  GsPayloadArgs args;

  GsPayloadInput(const std::optional<Arr<uint8_t, 2>>& packed_arr, uint64_t packed_n_samples,
                 const std::optional<Arr<float, 1>>& maf_arr, const std::optional<Arr<bool, 1>>& flip_arr) {
    args.packed_n_samples = packed_n_samples;
    if (packed_arr) {
      packed.emplace(*packed_arr, packed_n_samples);
      args.packed = GsPayloadArgs::Packed{packed->rows.data, packed->rows.rows, packed->rows.bytes_per_snp};
    }
    if (maf_arr) {
      maf.emplace(*maf_arr);
      args.maf = std::span<const float>(maf->ptr, maf->size());
    }
    if (flip_arr) {
      row_flip.emplace(*flip_arr);
      args.row_flip = std::span<const bool>(row_flip->ptr, row_flip->size());
    }
  }
};

// resolve_gs_genotype_input with the interpreter lock released while the
// PLINK set is read. A prefix with a NUL byte is refused on the PLINK path
// (ValueError "argument 'prefix': embedded null byte").
inline Result<GsGenotypeInput> resolve_gs_genotype_input_glue(const std::string& prefix,
                                                              const GsPayloadInput& payload,
                                                              std::string_view entry) {
  if (!payload.args.packed_path()) QV_TRY(check_path_arg(prefix, "prefix"));
  return nogil([&] { return resolve_gs_genotype_input(prefix, payload.args, entry); });
}

// apply_site_keep over the `site_keep` argument (read flat).
inline Result<KeptRows> apply_site_keep_glue(const GsGenotypeInput& geno, const std::optional<Arr<bool, 1>>& site_keep,
                                             SiteKeepMode mode) {
  if (!site_keep) return apply_site_keep(geno, std::nullopt, mode);
  FlatInput<bool> keep(*site_keep);
  return apply_site_keep(geno, std::span<const bool>(keep.ptr, keep.size()), mode);
}

inline GsIndexArg gs_index_arg(const Arr<int64_t, 1>& a) {
  if (!a.c_contiguous()) return GsIndexArg{{}, false};
  return GsIndexArg{std::span<const int64_t>(a.data(), a.size()), true};
}
inline std::optional<GsIndexArg> gs_index_arg(const std::optional<Arr<int64_t, 1>>& a) {
  if (!a) return std::nullopt;
  return gs_index_arg(*a);
}

// The input steps every prediction entry runs in this order: the genotype
// input, the rows kept by `site_keep` (read flat) and the checked samples.
struct GsResolvedInput {
  GsGenotypeInput geno;
  KeptRows kept;
  GsSampleSet samples;
};
inline Result<GsResolvedInput> resolve_gs_rows_and_samples(
    const std::string& prefix, const GsPayloadInput& payload, std::string_view entry,
    const std::optional<Arr<bool, 1>>& site_keep, SiteKeepMode mode, const Arr<int64_t, 1>& train_sample_indices,
    const Arr<double, 1>& y_train, const std::optional<Arr<int64_t, 1>>& test_sample_indices,
    const std::optional<Arr<int64_t, 1>>& train_pred_local_indices) {
  auto geno = resolve_gs_genotype_input_glue(prefix, payload, entry);
  if (!geno) return geno.take_error();
  std::optional<FlatInput<bool>> keep_in;
  std::optional<std::span<const bool>> keep;
  if (site_keep) {
    keep_in.emplace(*site_keep);
    keep = std::span<const bool>(keep_in->ptr, keep_in->size());
  }
  auto kept = apply_site_keep(*geno, keep, mode);
  if (!kept) return kept.take_error();
  FlatInput<double> y_in(y_train);
  auto samples = resolve_gs_samples(gs_index_arg(train_sample_indices), {y_in.ptr, y_in.size()},
                                    gs_index_arg(test_sample_indices), gs_index_arg(train_pred_local_indices),
                                    geno->n_samples);
  if (!samples) return samples.take_error();
  return GsResolvedInput{std::move(*geno), std::move(*kept), std::move(*samples)};
}

}  // namespace qv::py
