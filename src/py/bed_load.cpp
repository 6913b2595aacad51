// Python entry points of the PLINK loaders: the packed record with its row
// statistics, the statistics alone, and dense uint8 matrices.
#include <cmath>

#include "io/bed_load.h"
#include "io/bedmmap.h"
#include "io/plink_common.h"
#include "py/functions.h"
#include "py/packed_common.h"

namespace qv::py {

// The load runs without the interpreter lock on the process-wide pool. Afterwards the packed bytes
// become an (n_snps, bytes_per_snp) array and the three per-row statistics become float vectors,
// followed by n_samples.
Result<std::tuple<PyObj, OwnedArray<float>, OwnedArray<float>, OwnedArray<float>, uint64_t>>
load_bed_2bit_packed_impl(const std::string& prefix) {
  auto r = nogil([&] { return run_in_global_pool([&] { return load_packed_bed(prefix); }); });
  if (!r) return r.take_error();
  PackedBedData& d = *r;
  PyObj packed = buffer_array(std::move(d.packed), {d.n_snps, d.bytes_per_snp});
  // A null array means a Python exception is already set, so the error carries no message of its
  // own.
  if (!packed) return err(ErrKind::PyErrSet, "");
  return std::tuple{std::move(packed), OwnedArray<float>::vec(std::move(d.missing_rate)),
                    OwnedArray<float>::vec(std::move(d.maf)), OwnedArray<float>::vec(std::move(d.std)), d.n_samples};
}

// The prefix is normalised by loader_plink_prefix before the load sees it.
Result<std::tuple<PyObj, OwnedArray<float>, OwnedArray<float>, OwnedArray<float>, uint64_t>> load_bed_2bit_packed(
    Path prefix) {
  return load_bed_2bit_packed_impl(loader_plink_prefix(prefix));
}

// The thresholds are checked first, then a pool with `threads` workers is made (its failure is
// returned), and the preparation runs on that pool without the interpreter lock. The packed array
// has d.kept rows, while the flip and keep flags become bool arrays and the tuple ends with
// n_samples and the source n_snps.
Result<std::tuple<PyObj, OwnedArray<float>, OwnedArray<float>, OwnedArray<float>, PyObj, PyObj, uint64_t, uint64_t>>
prepare_bed_2bit_packed_impl(const std::string& prefix, bool snps_only, float maf_threshold, float max_missing_rate,
                             float het_threshold, uint64_t threads) {
  // Threshold errors come before a pool is made or any file is read.
  QV_TRY(check_filter_thresholds(maf_threshold, max_missing_rate, het_threshold));
  PrepareRequest req{prefix, het_threshold, maf_threshold, max_missing_rate, snps_only};
  auto pool = Pool::for_threads(threads);
  if (!pool) return pool.take_error();
  auto r = nogil([&] { return pool.value().run([&] { return prepare_packed_bed(req); }); });
  if (!r) return r.take_error();
  PreparedPackedBed& d = *r;
  PyObj packed = buffer_array(std::move(d.packed), {d.kept, d.bytes_per_snp});
  PyObj flip = bool_array(std::move(d.row_flip));
  PyObj keep = bool_array(std::move(d.site_keep));
  // If any of the three conversions failed, a Python exception is already set.
  if (!packed || !flip || !keep) return err(ErrKind::PyErrSet, "");
  return std::tuple{std::move(packed), OwnedArray<float>::vec(std::move(d.missing_rate)),
                    OwnedArray<float>::vec(std::move(d.maf)), OwnedArray<float>::vec(std::move(d.std)),
                    std::move(flip), std::move(keep), d.n_samples, d.n_snps};
}

// The impl takes snps_only second, ahead of the thresholds, so the arguments are reordered here.
Result<std::tuple<PyObj, OwnedArray<float>, OwnedArray<float>, OwnedArray<float>, PyObj, PyObj, uint64_t, uint64_t>>
prepare_bed_2bit_packed(Path prefix, float maf_threshold, float max_missing_rate, float het_threshold,
                        bool snps_only) {
  // The threshold checks come before the prefix is used.
  return prepare_bed_2bit_packed_impl(loader_plink_prefix(prefix), snps_only, maf_threshold, max_missing_rate,
                                      het_threshold);
}

// Scans every row's statistics without loading the packed bytes: the prefix is normalised, and the
// scan runs without the lock on the process-wide pool. The result is (missing_rate, maf, std,
// row_flip as bool array, het_rate, n_samples).
Result<std::tuple<OwnedArray<float>, OwnedArray<float>, OwnedArray<float>, PyObj, OwnedArray<float>, uint64_t>>
scan_bed_2bit_packed_stats(Path prefix) {
  const std::string p = loader_plink_prefix(prefix);
  auto r = nogil([&] { return run_in_global_pool([&] { return scan_packed_bed_stats(p); }); });
  if (!r) return r.take_error();
  PackedBedScan& d = *r;
  const size_t m = d.n_snps;
  // All five per-row vectors must have exactly n_snps entries, so the arrays handed to Python line
  // up row by row; any mismatch is reported as an internal error before anything is converted.
  if (d.missing_rate.size() != m || d.maf.size() != m || d.std.size() != m || d.row_flip.size() != m ||
      d.het_rate.size() != m)
    return err("internal error: stats rows mismatch after BED scan");
  PyObj flip = bool_array(std::move(d.row_flip));
  if (!flip) return err(ErrKind::PyErrSet, "");
  return std::tuple{OwnedArray<float>::vec(std::move(d.missing_rate)), OwnedArray<float>::vec(std::move(d.maf)),
                    OwnedArray<float>::vec(std::move(d.std)), std::move(flip),
                    OwnedArray<float>::vec(std::move(d.het_rate)), d.n_samples};
}

Result<OwnedArray<uint8_t>> load_bed_u8_matrix(Path prefix, std::optional<float> maf_threshold,
                                               std::optional<float> max_missing_rate,
                                               std::optional<bool> fill_missing) {
  // Runs on the calling thread with the interpreter lock held. The two
  // thresholds have no range; a NaN is refused before the set is opened.
  const float maf = maf_threshold.value_or(0.0f), missing = max_missing_rate.value_or(1.0f);
  QV_TRY(check_threshold_is_number(maf, "maf_threshold"));
  QV_TRY(check_threshold_is_number(missing, "max_missing_rate"));
  auto r = load_bed_u8(loader_plink_prefix(prefix), maf, missing, fill_missing.value_or(false));
  if (!r) return r.take_error();
  // The matrix takes its shape (rows, n_samples) from what load_bed_u8 reports, and the loaded
  // bytes are moved into it.
  return OwnedArray<uint8_t>::mat(std::move(r->data), r->rows, r->n_samples);
}

}  // namespace qv::py
