// The FarmCPU iteration driver: fixed-effect scans with the current
// pseudo-QTNs as covariates, REM selection of new candidates, SUPER pruning,
// until the QTN set settles; then the final scan into an association TSV
// (and the pseudo-QTN lines into a second table). Also the run settings
// derived from the caller's arguments, and the result-table writer used when
// the caller already holds per-marker results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stats/common.h"
#include "stats/farmcpu.h"
#include "stats/glm_scan.h"

namespace qv {

// ---------------------------------------------------------------------------
// Run settings.

// rank(chrom) * 1e12 + pos, saturating; ranks number the distinct names in
// byte order ("1" < "10" < "2").
std::vector<int64_t> farmcpu_global_positions(const std::vector<std::string>& chrom,
                                              std::span<const int64_t> pos);
// qtn_bound when given, else floor(sqrt(n / log10(n))) (1 for n < 3); 0 -> 1.
uint64_t farmcpu_qtn_bound(std::optional<uint64_t> qtn_bound, size_t n);
// step = b / max(nbin, 1) (0 -> 1); step, 2 step, ... <= b.
std::vector<uint64_t> farmcpu_lead_counts(uint64_t b, uint64_t nbin);
// The REM tasks of an iteration (every bin size with every lead count) must
// be few enough to be held; checked before the lead counts are made. Error
// (ValueError): "qtn_bound {} and nbin {} give too many REM tasks: {} lead
// counts x {} bin sizes".
Status farmcpu_check_rem_tasks(uint64_t b, uint64_t nbin, size_t n_sizes);
// The finite positive sizes rounded half away from zero, at least 1; the
// default list when none remains.
std::vector<int64_t> farmcpu_bin_sizes(std::span<const double> szbin);

// ---------------------------------------------------------------------------
// Driver.

// One run: inputs borrowed from the caller, the QTN list left holding the
// final pseudo-QTNs (selected-row indices, ascending).
struct FarmcpuRun {
  std::span<const double> y;         // n
  std::vector<double> x;             // base design [1, x_cov], n x p
  // The run works on the base design and y brought to unit size
  // (farmcpu_unit_fit, which farmcpu_scan_to_tsv applies: the design's
  // orthogonal basis without the columns that add nothing, so p becomes its
  // rank, and y's residual over 2^y_exp); the tables map beta and se back.
  std::vector<double> y_unit;
  int y_exp = 0;
  size_t p = 0;
  size_t p_cols = 0;                 // the base design's columns (1 + those of x_cov)
  FarmPacked in;                     // selected rows, samples (n entries)
  size_t m = 0;                      // selected rows
  double cutoff = 0.0;               // threshold / m
  uint64_t iter_limit = 1;
  std::vector<int64_t> bin_sizes;
  std::vector<uint64_t> lead_counts;
  std::vector<int64_t> gpos;
  const std::vector<std::string>* chrom = nullptr;
  const std::vector<int64_t>* pos = nullptr;
  const std::vector<std::string>* allele0 = nullptr;
  const std::vector<std::string>* allele1 = nullptr;
  std::string out_tsv;
  std::optional<std::string> pseudo_tsv;
  std::vector<size_t> qtns;
};

// Runs the iterations and the final scan. Progress: one point (t, limit)
// per iteration, only when the sink has a callback (no signal check
// otherwise). Both writers are joined on every way out. ValueErrors, before
// any file is made: exact_fit_error for a y that the base design fits
// exactly ("y is fitted exactly by the intercept and x_cov ...: it leaves no
// variance for the marker tests"), and "y: at its scale (about 1e{}) the
// marker effects lie outside the double range; rescale y" when a final beta
// or se cannot be held in y's units.
Status farmcpu_scan_to_tsv(FarmcpuRun& run, ScanPool& pool, ProgressSink& progress);

// ---------------------------------------------------------------------------
// Result tables from per-marker values the caller holds.

struct FarmcpuTable {
  const std::vector<std::string>* chrom = nullptr;
  const std::vector<int64_t>* pos = nullptr;
  const std::vector<std::string>* allele0 = nullptr;
  const std::vector<std::string>* allele1 = nullptr;
  std::span<const float> maf;
  std::span<const double> beta, se, pwald;
  uint64_t n_obs = 0;
  uint64_t df = 0;
};
// The association line of row i (plrt from beta, se, df and n_obs).
void farmcpu_table_line(const FarmcpuTable& t, size_t i, std::string& out);
// Writes the header and the lines of `rows` (every row when null) to path
// through a buffer of buffer_bytes: the header and lines are buffered, so a
// failed write is reported at the line that filled the buffer. Errors:
// "create {}: {}", "{row_error} {} to {}: {}" (row_error "write row" or
// "write qtn row", with the row index), "flush {}: {}". The file is written
// under a temporary name and put in place when whole (AtomicOutputFile): a
// failure leaves any earlier file at `path` as it was.
Status farmcpu_write_table(const std::string& path, const FarmcpuTable& t,
                           const std::vector<size_t>* rows, size_t buffer_bytes,
                           const char* row_error);

}  // namespace qv
