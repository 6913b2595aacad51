/*
 * Prepares the inputs of the genomic-prediction fits in a fixed order: resolve_gs_genotype_input
 * picks the caller's packed payload or loads the PLINK set and checks row width, maf and flip
 * lengths against it. apply_site_keep then narrows the SNP rows, either by index or by copying
 * them into a payload of their own. resolve_gs_samples checks the sample index arrays against the
 * resolved sample count. compute_snp_scaling and gs_unit_phenotype derive the per-SNP and
 * phenotype scalings used by the fits.
 */
#include "stats/gs_input.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "io/bed_load.h"
#include "io/plink_common.h"
#include "math/bedmath.h"
#include "math/linalg.h"
#include "stats/packed.h"

namespace qv {

Result<GsGenotypeInput> resolve_gs_genotype_input(const std::string& prefix, const GsPayloadArgs& args,
                                                  std::string_view entry) {
  GsGenotypeInput in;
  uint64_t cols = 0;
  // Any one payload argument selects this path, and then all four are required, checked in the
  // order of the messages.
  if (args.packed_path()) {
    if (!args.packed) return err(fmt::format("{}: packed payload path requires `packed` argument.", entry));
    if (!args.maf) return err(fmt::format("{}: packed payload path requires `maf` argument.", entry));
    if (!args.row_flip) return err(fmt::format("{}: packed payload path requires `row_flip` argument.", entry));
    if (args.packed_n_samples == 0)
      return err(fmt::format("{}: packed payload path requires packed_n_samples > 0.", entry));
    in.source = GsSource::Packed;
    in.packed = args.packed->data;
    in.n_rows = args.packed->rows;
    in.n_samples = args.packed_n_samples;
    cols = args.packed->cols;
  } else {
    // The loaded buffer moves into `owned` and `packed` points at it, so the input must stay alive
    // while `packed` is read.
    auto r = run_in_global_pool([&] { return load_packed_bed(loader_plink_prefix(prefix)); });
    if (!r) return r.take_error();
    PackedBedData& d = *r;
    if (d.n_samples == 0) return err("No samples found in BED input.");
    in.source = GsSource::Plink;
    in.owned = std::move(d.packed);
    in.packed = in.owned.get();
    in.n_rows = d.n_snps;
    in.n_samples = d.n_samples;
    cols = d.bytes_per_snp;
    in.maf = std::move(d.maf);
  }
  if (in.n_rows == 0) return err("No SNP rows found in BED input.");
  // The width is recomputed from the sample count on both paths, so a payload whose second
  // dimension does not fit the samples is rejected before any row is read.
  in.bytes_per_snp = bed_bytes_per_snp(in.n_samples);
  if (cols != in.bytes_per_snp)
    return err(fmt::format("packed second dimension mismatch: got {}, expected {}", cols, in.bytes_per_snp));
  if (in.source == GsSource::Packed) in.maf.assign(args.maf->begin(), args.maf->end());
  if (in.maf.size() != in.n_rows)
    return err(fmt::format("maf length mismatch: got {}, expected {}", in.maf.size(), in.n_rows));
  if (in.source == GsSource::Packed) {
    in.row_flip.resize(args.row_flip->size());
    // Flags are stored as 0/1 bytes so row_flip_ptr can hand them out as bools.
    for (size_t i = 0; i < in.row_flip.size(); ++i) in.row_flip[i] = (*args.row_flip)[i] ? 1 : 0;
  } else {
    PackedRows rows{in.packed, in.n_rows, in.bytes_per_snp, in.n_samples};
    // The PLINK path has no flags from the caller; they are computed from the packed rows.
    in.row_flip = run_in_global_pool([&] { return packed_row_flip_mask(rows); });
  }
  if (in.row_flip.size() != in.n_rows)
    return err(fmt::format("row_flip length mismatch: got {}, expected {}", in.row_flip.size(), in.n_rows));
  return in;
}

Result<KeptRows> apply_site_keep(const GsGenotypeInput& in, std::optional<std::span<const bool>> site_keep,
                                 SiteKeepMode mode) {
  KeptRows out;
  // Without a mask (or with an all-true one) maf is returned unclamped even under clamp_maf, with
  // neither row_index nor packed set.
  const auto keep_all = [&] {
    out.n_kept = in.n_rows;
    out.maf = in.maf;
    out.row_flip = in.row_flip;
    return std::move(out);
  };
  if (!site_keep) return keep_all();
  if (site_keep->size() != in.n_rows)
    return err(fmt::format("site_keep length mismatch: got {}, expected {}", site_keep->size(), in.n_rows));
  std::vector<uint64_t> kept;
  for (uint64_t r = 0; r < in.n_rows; ++r)
    if ((*site_keep)[r]) kept.push_back(r);
  if (kept.empty()) return err("No SNPs remained after applying site_keep mask.");
  if (kept.size() == in.n_rows) return keep_all();
  out.n_kept = kept.size();
  out.maf.resize(kept.size());
  out.row_flip.resize(kept.size());
  for (size_t k = 0; k < kept.size(); ++k) {
    const float f = in.maf[kept[k]];
    out.maf[k] = mode.clamp_maf ? std::clamp(f, 0.0f, 0.5f) : f;
    out.row_flip[k] = in.row_flip[kept[k]];
  }
  // copy_rows gives kept rows packed contiguously in mask order; otherwise row_index maps each
  // kept position to its payload row.
  if (mode.copy_rows) {
    auto buf = UninitBuffer<uint8_t>::make(kept.size() * in.bytes_per_snp);
    for (size_t k = 0; k < kept.size(); ++k)
      std::memcpy(buf.get() + k * in.bytes_per_snp, in.packed + kept[k] * in.bytes_per_snp, in.bytes_per_snp);
    out.packed = std::move(buf);
  } else {
    out.row_index = std::move(kept);
  }
  return out;
}

namespace {
// Contiguity is checked before the index bounds.
Result<std::vector<uint64_t>> checked_index_arg(const GsIndexArg& a, uint64_t bound, std::string_view name) {
  if (!a.contiguous) return not_contiguous_error(name);
  return check_indices(a.values, bound, name);
}
}  // namespace

Result<GsSampleSet> resolve_gs_samples(const GsIndexArg& train, std::span<const double> y_train,
                                       const std::optional<GsIndexArg>& test,
                                       const std::optional<GsIndexArg>& train_pred_local, uint64_t n_samples) {
  GsSampleSet s;
  auto tr = checked_index_arg(train, n_samples, "train_sample_indices");
  if (!tr) return tr.take_error();
  s.train_indices = std::move(*tr);
  if (s.train_indices.empty()) return err("train_sample_indices must not be empty.");
  const uint64_t n_train = s.train_indices.size();
  if (y_train.size() != n_train)
    return err(fmt::format("y_train length mismatch: got {}, expected {}", y_train.size(), n_train));
  for (double v : y_train)
    if (!std::isfinite(v)) return err("y_train contains non-finite values.");
  s.y_train.assign(y_train.begin(), y_train.end());
  if (test) {
    auto te = checked_index_arg(*test, n_samples, "test_sample_indices");
    if (!te) return te.take_error();
    s.test_indices = std::move(*te);
  }
  if (train_pred_local) {
    // Local prediction indices point into the training set, so their bound is n_train, not
    // n_samples.
    auto lo = checked_index_arg(*train_pred_local, n_train, "train_pred_local_indices");
    if (!lo) return lo.take_error();
    s.train_pred_local = std::move(*lo);
  }
  s.train_is_all = is_identity_selection(s.train_indices, n_samples);
  s.test_is_all = is_identity_selection(s.test_indices, n_samples);
  return s;
}

SnpScaling compute_snp_scaling(std::span<const float> maf, double std_eps) {
  SnpScaling s;
  s.row_mean.resize(maf.size());
  s.row_inv_sd.resize(maf.size());
  // Example: maf 0.3 gives mean 0.6, v = 0.42 and inv_sd ≈ 1.543; maf 0 gives v = 0, inv_sd 0, and
  // the row is not counted in n_scaled.
  const float eps = static_cast<float>(std::max(std_eps, 1e-12));
  for (size_t k = 0; k < maf.size(); ++k) {
    float p = maf[k];
    // A NaN fails both comparisons and passes through unchanged.
    if (p < 0.0f) p = 0.0f;
    if (p > 0.5f) p = 0.5f;
    s.row_mean[k] = 2.0f * p;
    float v = (1.0f - p) * (2.0f * p);
    if (!(v > 0.0f)) v = 0.0f;  // also NaN
    if (v > eps) {
      s.row_inv_sd[k] = 1.0f / std::sqrt(v);
      ++s.n_scaled;
    } else {
      s.row_inv_sd[k] = 0.0f;
    }
  }
  return s;
}

GsUnitPhenotype gs_unit_phenotype(std::span<const double> y) {
  const size_t n = y.size();
  GsUnitPhenotype out;
  // Dividing by the power of two of the largest |y| keeps the squares below from overflowing or
  // underflowing, and as a power-of-two shift it is exact.
  const int e = max_abs_exponent(y);
  std::vector<double> yp(n);
  double sum = -0.0, yy = 0.0;
  for (size_t i = 0; i < n; ++i) {
    yp[i] = std::ldexp(y[i], -e);
    sum += yp[i];
    yy += yp[i] * yp[i];
  }
  const double mean = sum / static_cast<double>(n);
  double ss = 0.0;
  for (double& v : yp) {
    v -= mean;
    ss += v * v;
  }
  out.mean = std::ldexp(mean, e);
  // An all-zero y has yy = 0 and ss = 0, so the test fails and the phenotype counts as constant.
  if (!(ss > kExactFitRounding * yy)) {
    std::fill(yp.begin(), yp.end(), 0.0);
    out.y_unit = std::move(yp);
    out.mean_unit = out.mean;
    out.constant = true;
    return out;
  }
  // The divisor max(n, 2) - 1 gives 1 for n = 1.
  const double sd = std::sqrt(ss / static_cast<double>(std::max<size_t>(n, 2) - 1));
  const double log2_sd = std::log2(sd) + static_cast<double>(e);
  out.y_exp = unit_power_exponent(log2_sd);
  // One shift by e - y_exp undoes the earlier division and applies the unit scaling together.
  for (double& v : yp) v = std::ldexp(v, e - out.y_exp);
  out.y_unit = std::move(yp);
  out.mean_unit = std::ldexp(mean, e - out.y_exp);
  return out;
}

}  // namespace qv
