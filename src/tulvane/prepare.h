// Preparation of the rule-search input: one genotype input (PLINK set, VCF,
// HapMap, text, NPY or "QVBIN001" matrix) read site by site, cut to the chosen
// samples, filtered and encoded into the bit rows of a "QVBIN001" file with
// its site and sample sidecars.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stats/common.h"

namespace qv {

struct PrepareBinArgs {
  std::string input_path;
  std::string out_bin_path;
  std::string input_kind = "auto";
  std::string mode = "bin";
  uint64_t threads = 0;  // 0: one worker per CPU
  double maf = 0.0;
  double geno = 1.0;
  bool impute = false;
  double het = 0.05;
  std::optional<std::vector<std::string>> sample_ids;
  std::optional<std::vector<uint64_t>> sample_indices;
};

struct PrepareBinCounts {
  uint64_t sites_seen = 0;  // sites the source yields (a record it skips for holding no calls is none)
  uint64_t sites_kept = 0;
  uint64_t rows_written = 0;  // the header's row count
  uint64_t n_samples = 0;
};

// Sites are written in input order for any number of workers. The three
// files appear together once complete; a failure leaves none of them and an
// earlier output as it was. ValueError (ErrKind::Value): maf, geno, het,
// input_kind, mode, an empty selection, an output file (sidecars included)
// that is an input file (sidecars included); RuntimeError otherwise.
Result<PrepareBinCounts> prepare_input_bin(const PrepareBinArgs& args);

}  // namespace qv
