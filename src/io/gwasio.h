// Loader of GWAS result tables (any tool's output, plain or gzip): the
// chromosome, position and p-value columns picked by caller-given names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stats/common.h"

namespace qv {

struct GwasTriplet {
  // Chromosome of row i is chrom_names[chrom_index[i]]; equal labels share one
  // entry, so the caller can share one text object per label.
  std::vector<std::string> chrom_names;
  std::vector<uint32_t> chrom_index;
  std::vector<double> pos;
  std::vector<double> pval;
  std::string chrom_header, pos_header, p_header;
};

// Errors: "failed to open {}: {}", "failed to read {}: {}", "Cannot detect
// required columns (chrom/pos/pvalue) from header.", "No valid SNP rows after
// filtering (pos/pvalue).".
Result<GwasTriplet> load_gwas_triplet(const std::string& path,
                                      const std::vector<std::string>& chrom_candidates,
                                      const std::vector<std::string>& pos_candidates,
                                      const std::vector<std::string>& p_candidates);

}  // namespace qv
