// Bulk segregant analysis: a two-bulk variant table becomes filtered per-site
// statistics (SNP-indices, their difference, ED and the G statistic) and
// sliding-window tracks, written as a per-site table and a window table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "stats/common.h"

namespace qv {

struct BsaParams {
  std::string input_path;
  std::string bulk1, bulk2;
  std::string out_prefix;
  int64_t min_dp = 0, min_gq = 0, total_dp_min = 0, total_dp_max = 0;
  double ref_allele_freq = 0.0;
  int64_t depth_difference = 0;
  double window_mb = 0.0, step_mb = 0.0;
  int32_t ed_power = 4;
};

// Rows removed by each filter stage, in stage order; kept_rows counts sites.
struct BsaStageCounts {
  uint64_t input_rows = 0, columns_available = 0, min_dp_bulk1 = 0, min_dp_bulk2 = 0,
           min_gq_bulk1 = 0, min_gq_bulk2 = 0, total_dp_min = 0, total_dp_max = 0,
           depth_difference = 0, ref_allele_freq = 0, valid_chr = 0, valid_pos = 0, kept_rows = 0;
};

struct BsaOutcome {
  std::string raw_path, smooth_path;
  BsaStageCounts counts;
};

// Reads, filters, computes and writes both tables (each whole or absent).
Result<BsaOutcome> run_bsa(const BsaParams& p);

// (stage, rows remaining after it, rows it removed), thirteen entries.
std::vector<std::tuple<std::string, uint64_t, uint64_t>> bsa_stage_list(const BsaStageCounts& c);

// Exposed for tests.
std::optional<int64_t> parse_int_token(std::string_view text);
std::optional<std::string> bsa_chrom_key(std::string_view text);
// Negative, zero or positive as a sorts before, with or after b.
int compare_chrom_keys(std::string_view a, std::string_view b);
// x^power by binary exponentiation over the bits of |power|.
double bsa_int_power(double x, int32_t power);

}  // namespace qv
