// preprocess_bsa: arguments converted with the interpreter lock held, the
// whole run without it, the result built with it again.
#include "io/atomic_file.h"
#include "py/functions.h"
#include "stats/bsa.h"

namespace qv::py {

// The output prefix is checked first, with the lock held; the numeric limits are passed on
// unchecked. The result is the raw and smoothed output paths plus the per-stage counts list.
Result<BsaTuple> preprocess_bsa(Path input_path, std::string bulk1, std::string bulk2, Path out_prefix,
                                int64_t min_dp, int64_t min_gq, int64_t total_dp_min, int64_t total_dp_max,
                                double ref_allele_freq, int64_t depth_difference, double window_mb,
                                double step_mb, int32_t ed_power) {
  QV_TRY(check_output_prefix(out_prefix, "out_prefix"));
  BsaParams p;
  p.input_path = std::move(input_path);
  p.bulk1 = std::move(bulk1);
  p.bulk2 = std::move(bulk2);
  p.out_prefix = std::move(out_prefix);
  p.min_dp = min_dp;
  p.min_gq = min_gq;
  p.total_dp_min = total_dp_min;
  p.total_dp_max = total_dp_max;
  p.ref_allele_freq = ref_allele_freq;
  p.depth_difference = depth_difference;
  p.window_mb = window_mb;
  p.step_mb = step_mb;
  p.ed_power = ed_power;
  // run_bsa sees only the plain parameter struct, so running it without the lock touches no Python
  // object.
  auto res = nogil([&] { return run_bsa(p); });
  if (!res) return res.take_error();
  return BsaTuple{res->raw_path, res->smooth_path, bsa_stage_list(res->counts)};
}

}  // namespace qv::py
