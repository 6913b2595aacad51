// Genetic-model coding and the preparation of one decoded site for a
// per-marker association model: per-site QC, the SNP-only test, coding,
// centring and the row's frequency. Shared by the streamed linear-model scan
// and the prepared chunks of the readers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "io/gfcore.h"
#include "stats/common.h"

namespace qv {

// How a site's dosage is coded.
enum class GeneticModel : uint8_t { Add, Dom, Rec, Het };

// The allele0/allele1 labels of the classes coded 0 and 1, from the counted
// site's ref (a0) and alt (a1) alleles.
std::pair<std::string, std::string> genetic_model_labels(GeneticModel model, const std::string& a0,
                                                         const std::string& a1);

// "add", "dom", "rec", "het" after trimming white space and ASCII
// lower-casing; nullopt for anything else.
std::optional<GeneticModel> parse_genetic_model(std::string_view text);
// The reader and filter form of a `model` argument: ASCII lower-cased without
// trimming; None is add. Result: whether the heterozygosity band is on (the
// model is not add). Error (ValueError): "model must be one of: add, dom,
// rec, het".
Result<bool> het_filter_of_model(const std::optional<std::string>& model);

// add: the value; dom: 1 for 1 or 2; rec: 1 for 2; het: 1 for 1 (each within
// 1e-6 in single precision), else 0. NaN codes as 0 under every model.
float genetic_model_code(GeneticModel model, float value);

// The base of a single-base allele: A, C, G or T after trimming white space
// and upper-casing (" a" gives 'A'); 0 for any other text. The one allele test
// of every road that keeps SNPs only.
char snp_base(std::string_view allele);
inline bool is_snp_allele(std::string_view allele) { return snp_base(allele) != 0; }

struct RowPrepSettings {
  SiteQcThresholds qc;                  // the QC of the row (fill and band included)
  GeneticModel coding = GeneticModel::Add;
  bool snps_only = false;               // keep only single-base ref and alt alleles
};

// Prepares a decoded row in place. In order: qc_filter_site_row with s.qc
// (the alleles may be swapped so that the counted one is the minor one);
// with snps_only, both alleles must pass is_snp_allele; every value is coded;
// mean = (sum of the coded values in double) / n over all n values; each
// value becomes value - float(mean). Under add without fill_missing the
// values still missing add nothing: the mean is that of the called values
// and a missing value is centred to 0. Result: the row's frequency (mean / 2
// for add, the mean for the other codings) as float, or nullopt when the row
// is dropped.
std::optional<float> prepare_coded_row(std::span<float> values, SiteInfo& site, const RowPrepSettings& s);

}  // namespace qv
