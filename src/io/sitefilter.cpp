/*
 * Builds a SiteFilter from optional caller arguments and tests sites against it. Every chromosome
 * label, whether in the arguments or in a tested site, goes through normalize_chrom_key, so keys
 * compare equal regardless of a chr prefix, case and surrounding space. build_site_filter
 * validates the ranges before storing them and turns empty lists into absent criteria. matches
 * then requires every present criterion, and treats the ranges as an any-of test.
 */
#include "io/sitefilter.h"

namespace qv {

std::string normalize_chrom_key(std::string_view label) {
  std::string_view s = trim_ws(label);
  // Example: " Chr 7x" trims to "Chr 7x", loses "Chr" to become " 7x", trims to "7x" and ends as
  // "7X". A label of "chr" alone gives an empty key.
  if (s.size() >= 3 && ascii_lower(s.substr(0, 3)) == "chr") s = trim_ws(s.substr(3));
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

Result<SiteFilter> build_site_filter(const std::optional<std::vector<SitePair>>& snp_sites,
                                     const std::optional<SiteRangeArg>& bim_range,
                                     const std::optional<std::vector<std::string>>& chr_keys,
                                     std::optional<int32_t> bp_min, std::optional<int32_t> bp_max,
                                     const std::optional<std::vector<SiteRangeArg>>& ranges) {
  SiteFilter f;
  if (bp_min && bp_max && *bp_max < *bp_min) return err("bp_min cannot be greater than bp_max");
  // An empty list leaves snp_sites absent. A present but empty set would reject every site, since
  // contains would always fail.
  if (snp_sites && !snp_sites->empty()) {
    f.snp_sites.emplace();
    for (const auto& [chrom, pos] : *snp_sites) f.snp_sites->emplace(normalize_chrom_key(chrom), pos);
  }
  if (bim_range) {
    const auto& [chrom, start, end] = *bim_range;
    if (end < start) return err("bim_range start cannot be greater than end");
    f.bim_range = ChromRange{normalize_chrom_key(chrom), start, end};
  }
  if (chr_keys) {
    std::unordered_set<std::string> keys;
    for (const auto& label : *chr_keys) {
      std::string k = normalize_chrom_key(label);
      // Labels that normalize to empty are dropped. If all of them do, chr_keys stays absent and
      // every chromosome is accepted.
      if (!k.empty()) keys.insert(std::move(k));
    }
    if (!keys.empty()) f.chr_keys = std::move(keys);
  }
  if (ranges && !ranges->empty()) {
    std::vector<ChromRange> out;
    out.reserve(ranges->size());
    for (const auto& [chrom, start, end] : *ranges) {
      if (end < start) return err("One range has start > end");
      out.push_back(ChromRange{normalize_chrom_key(chrom), start, end});
    }
    f.ranges = std::move(out);
  }
  // Each bound is stored even when given alone. Only the pair was cross-checked above.
  f.bp_min = bp_min;
  f.bp_max = bp_max;
  return f;
}

bool SiteFilter::matches(std::string_view chrom, int32_t pos) const {
  const std::string key = normalize_chrom_key(chrom);
  if (snp_sites && !snp_sites->contains(SitePair{key, pos})) return false;
  if (bim_range && !(key == bim_range->key && bim_range->start <= pos && pos <= bim_range->end))
    return false;
  if (chr_keys && !chr_keys->contains(key)) return false;
  if (bp_min && pos < *bp_min) return false;
  if (bp_max && pos > *bp_max) return false;
  // ranges is the only any-of criterion: the site passes if it lies in at least one inclusive
  // range on its chromosome. It is tested after all the must-hold criteria.
  if (ranges) {
    for (const auto& r : *ranges)
      if (key == r.key && r.start <= pos && pos <= r.end) return true;
    return false;
  }
  return true;
}

bool site_filter_matches(const SiteFilter& filter, std::span<const SiteInfo> sites, size_t i) {
  if (i >= sites.size()) return false;
  return filter.matches(sites[i].chrom, sites[i].pos);
}

}  // namespace qv
