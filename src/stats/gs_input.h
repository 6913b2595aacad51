// Genotype input of the genomic-prediction functions (rrBLUP, GBLUP,
// Haseman-Elston): where the packed genotypes come from (a PLINK prefix or a
// packed payload handed in by the caller), the SNP rows kept by `site_keep`,
// the checked training and test samples, and the per-SNP scaling that turns
// a maf into a mean and an inverse standard deviation. Every step returns its
// error as a message; the family raises it as RuntimeError, or as
// KeyboardInterrupt when it contains the interruption text (the default route
// of the binding layer, kernel_error_to_pyerr, is the family's
// gs_error_to_pyerr). Nothing here touches a Python object.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stats/buffer.h"
#include "stats/common.h"

namespace qv {

// The payload arguments of an entry as the binding layer hands them over
// (arrays already flat and row-major; absent when the caller passed None).
struct GsPayloadArgs {
  struct Packed {
    const uint8_t* data = nullptr;  // rows * cols bytes, row-major
    uint64_t rows = 0, cols = 0;
  };
  std::optional<Packed> packed;
  std::optional<std::span<const float>> maf;
  std::optional<std::span<const bool>> row_flip;
  uint64_t packed_n_samples = 0;

  // The packed-payload path is taken when any of them is given.
  bool packed_path() const { return packed || maf || row_flip || packed_n_samples != 0; }
};

enum class GsSource : uint8_t { Plink, Packed };

// The resolved genotype input of one call.
struct GsGenotypeInput {
  GsSource source = GsSource::Plink;
  const uint8_t* packed = nullptr;  // n_rows * bytes_per_snp; the caller's payload or `owned`
  UninitBuffer<uint8_t> owned;      // the payload read from the PLINK set
  uint64_t n_rows = 0;
  uint64_t n_samples = 0;
  uint64_t bytes_per_snp = 0;
  std::vector<float> maf;          // n_rows
  std::vector<uint8_t> row_flip;   // n_rows, 0/1

  const bool* row_flip_ptr() const { return reinterpret_cast<const bool*>(row_flip.data()); }
};

// PLINK path (`prefix` without the payload arguments): the set is read whole
// (a trailing .bed/.bim/.fam is cut), maf from the loader, row_flip computed
// from the rows. Packed path: the caller's payload, maf and row_flip (copied).
// `entry` names the function in the packed-path messages. Errors, in order:
//   "{entry}: packed payload path requires `packed` argument." (then `maf`,
//   `row_flip`), "{entry}: packed payload path requires packed_n_samples > 0.",
//   the loader's error, "No samples found in BED input.",
//   "No SNP rows found in BED input.",
//   "packed second dimension mismatch: got {}, expected {}",
//   "maf length mismatch: got {}, expected {}",
//   "row_flip length mismatch: got {}, expected {}".
// The PLINK path runs its parallel steps on the process-wide pool.
Result<GsGenotypeInput> resolve_gs_genotype_input(const std::string& prefix, const GsPayloadArgs& args,
                                                  std::string_view entry);

// How apply_site_keep treats the kept rows of each entry.
struct SiteKeepMode {
  bool clamp_maf = true;    // store maf clamped to [0, 0.5] (rrBLUP, GBLUP; not HE)
  bool copy_rows = false;   // copy the kept rows into a payload of their own (GBLUP)
};

struct KeptRows {
  std::optional<std::vector<uint64_t>> row_index;  // payload row of each kept row; absent: all rows
  std::optional<UninitBuffer<uint8_t>> packed;     // copy_rows only: n_kept * bytes_per_snp
  uint64_t n_kept = 0;
  std::vector<float> maf;         // n_kept
  std::vector<uint8_t> row_flip;  // n_kept, 0/1

  const bool* row_flip_ptr() const { return reinterpret_cast<const bool*>(row_flip.data()); }
};

// None (or an all-true mask) keeps every row with maf and row_flip as
// resolved. Errors: "site_keep length mismatch: got {}, expected {}",
// "No SNPs remained after applying site_keep mask.".
Result<KeptRows> apply_site_keep(const GsGenotypeInput& in, std::optional<std::span<const bool>> site_keep,
                                 SiteKeepMode mode);

// An int64 index array of the calling convention: its elements and whether
// the caller's array was C-contiguous.
struct GsIndexArg {
  std::span<const int64_t> values;
  bool contiguous = true;
};

struct GsSampleSet {
  std::vector<uint64_t> train_indices;  // n_train >= 1, payload sample positions
  std::vector<double> y_train;          // n_train finite values, as given
  std::vector<uint64_t> test_indices;   // empty without test samples
  std::optional<std::vector<uint64_t>> train_pred_local;  // positions into train_indices
  bool train_is_all = false;  // train_indices is exactly 0 .. n_samples - 1
  bool test_is_all = false;
};

// Errors, in order: the TypeError of a non-contiguous array
// (not_contiguous_error) and the index check of "train_sample_indices",
// "train_sample_indices must not be empty.", "y_train length mismatch: got
// {}, expected {}", "y_train contains non-finite values.", then the
// contiguity and index checks of "test_sample_indices" (bound n_samples) and
// "train_pred_local_indices" (bound n_train).
Result<GsSampleSet> resolve_gs_samples(const GsIndexArg& train, std::span<const double> y_train,
                                       const std::optional<GsIndexArg>& test,
                                       const std::optional<GsIndexArg>& train_pred_local, uint64_t n_samples);

// Per-SNP scaling in single precision: p = maf clamped to [0, 0.5] (NaN stays
// NaN), row_mean = 2p, v = 2p(1 - p) floored at 0 (NaN -> 0), row_inv_sd =
// 1/sqrt(v) when v > eps = (float)max(std_eps, 1e-12), else 0. n_scaled
// counts the rows with row_inv_sd > 0.
struct SnpScaling {
  std::vector<float> row_mean;
  std::vector<float> row_inv_sd;
  uint64_t n_scaled = 0;
};
SnpScaling compute_snp_scaling(std::span<const float> maf, double std_eps);

// The training phenotype centred and brought to unit size, for the fits
// whose constants (floors, the single-precision right-hand side) are
// absolute: y = mean + 2^y_exp * y_unit, 2^y_exp the power of two near the
// standard deviation of y (divisor max(n - 1, 1); 2^0 while it lies within a
// factor 4 of 1, so phenotypes at unit size keep their numbers). Any finite
// scale down to subnormal values is taken: y is first divided by the power
// of two of its largest value, which changes no bit where its sums of
// squares hold. constant: what is left after centring is rounding (at most
// 1e-20 of y'y); y_unit is then zeros and y_exp 0. Requires n >= 1.
struct GsUnitPhenotype {
  std::vector<double> y_unit;
  double mean = 0.0;       // sum from -0.0, left to right, over n
  double mean_unit = 0.0;  // mean / 2^y_exp
  int y_exp = 0;
  bool constant = false;
};
GsUnitPhenotype gs_unit_phenotype(std::span<const double> y);

}  // namespace qv
