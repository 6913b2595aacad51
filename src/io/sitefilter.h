// Selection of sites by chromosome, exact (chromosome, position) pairs and
// position ranges, shared by the chunk readers and the BED filter engine.
//
// Chromosome labels are compared through normalize_chrom_key, so chr1, Chr1
// and 1 name the same chromosome. Every criterion is optional; the present
// ones must all hold, and a filter without any criterion accepts every site.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "io/gfcore.h"
#include "stats/common.h"

namespace qv {

// Trimmed, a leading "chr" (any case) dropped, trimmed again, ASCII upper-cased.
std::string normalize_chrom_key(std::string_view label);

struct ChromRange {
  std::string key;
  int32_t start = 0;
  int32_t end = 0;  // inclusive
};

struct ChromPosHash {
  size_t operator()(const std::pair<std::string, int32_t>& p) const noexcept {
    return std::hash<std::string>{}(p.first) * 1000003u ^ std::hash<int32_t>{}(p.second);
  }
};

struct SiteFilter {
  std::optional<ChromRange> bim_range;
  std::optional<std::vector<ChromRange>> ranges;  // non-empty when present
  std::optional<int32_t> bp_min;
  std::optional<int32_t> bp_max;
  std::optional<std::unordered_set<std::pair<std::string, int32_t>, ChromPosHash>> snp_sites;
  std::optional<std::unordered_set<std::string>> chr_keys;

  bool has_criteria() const {
    return bim_range || ranges || bp_min || bp_max || snp_sites || chr_keys;
  }
  // The matching rule for one chromosome label and position.
  bool matches(std::string_view chrom, int32_t pos) const;
};

using SitePair = std::pair<std::string, int32_t>;
using SiteRangeArg = std::tuple<std::string, int32_t, int32_t>;

// Errors: "bp_min cannot be greater than bp_max", "bim_range start cannot be
// greater than end", "One range has start > end" (checked in that order).
Result<SiteFilter> build_site_filter(const std::optional<std::vector<SitePair>>& snp_sites,
                                     const std::optional<SiteRangeArg>& bim_range,
                                     const std::optional<std::vector<std::string>>& chr_keys,
                                     std::optional<int32_t> bp_min, std::optional<int32_t> bp_max,
                                     const std::optional<std::vector<SiteRangeArg>>& ranges);

// Whether sites[i] passes; false for i past the end.
bool site_filter_matches(const SiteFilter& filter, std::span<const SiteInfo> sites, size_t i);

}  // namespace qv
