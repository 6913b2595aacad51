// A look at a genotype file before reading it: the data-line counts of VCF
// and HapMap files (lines, not checked records) and the site table of a PLINK
// set or a genotype matrix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/gfcore.h"
#include "stats/common.h"

namespace qv {

// Lines that are not blank (white space only) and whose first byte is not
// '#'. Errors: "{path}: {opener's text}" (RuntimeError); "{path}:{line}: {cause}"
// for a read, UTF-8 or gzip failure (IOError).
Result<uint64_t> count_vcf_data_lines(const std::string& path);

// As count_vcf_data_lines, less the header: the first counted line.
// Error: also "{path}: No HapMap header found in file" (RuntimeError).
Result<uint64_t> count_hmp_data_lines(const std::string& path);

// The sites of a PLINK set (the .bim of normalize_plink_prefix(t) when t ends
// in .bed, .bim or .fam in any case, or when t.bed, t.bim and t.fam all
// exist) or else of the genotype matrix open_matrix_source(t, delimiter) opens,
// t being the trimmed text. Errors: "path_or_prefix must not be empty"
// (ValueError); read_bim_sites' and open_matrix_source's messages
// (RuntimeError).
Result<std::vector<SiteInfo>> load_site_table(const std::string& path_or_prefix,
                                              const std::optional<std::string>& delimiter);

}  // namespace qv
