// Python entry points of FarmCPU: the REM and SUPER steps on dense or packed
// genotypes, the whole run to TSV files, and the result-table writer.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "io/atomic_file.h"
#include "math/bedmath.h"
#include "py/functions.h"
#include "py/packed_common.h"
#include "stats/farmcpu.h"
#include "stats/farmcpu_run.h"

namespace qv::py {

namespace {

Status check_outputs(const std::string& out_tsv, const std::optional<std::string>& pseudo_tsv) {
  QV_TRY(check_path_arg(out_tsv, "out_tsv"));
  if (!pseudo_tsv) return ok_status();
  QV_TRY(check_path_arg(*pseudo_tsv, "pseudo_tsv"));
  if (names_same_file(out_tsv, *pseudo_tsv))
    return err(fmt::format("pseudo_tsv must not name the same file as out_tsv: {}", *pseudo_tsv));
  return ok_status();
}

// Element (r, c) of a 2-D array by logical index, whatever its layout.
template <class T>
T element_at(const Arr<T, 2>& a, size_t r, size_t c) {
  // Strides are byte counts per axis, so the same arithmetic reads the right element of a C-order,
  // Fortran-order or sliced array; the strides come from the underlying NumPy object, hence the
  // cast of a.obj().
  const npy_intp* st = PyArray_STRIDES(reinterpret_cast<PyArrayObject*>(a.obj()));
  // Offsets are computed as ptrdiff_t because a stride may be negative, as in a reversed view; for
  // example, a C-order float32 array with 5 columns has strides (20, 4), so element (2, 3) sits
  // 2*20 + 3*4 = 52 bytes in.
  const char* p = reinterpret_cast<const char*>(a.data()) + static_cast<ptrdiff_t>(r) * st[0] +
                  static_cast<ptrdiff_t>(c) * st[1];
  T v;
  // The value is copied out with memcpy rather than dereferenced, so the computed address is never
  // assumed to be aligned for T.
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Rows of a dense float32 genotype matrix (markers x samples) gathered into
// a sample-major float64 block, column j for rows[j].
std::vector<double> gather_dense(const Arr<float, 2>& g, std::span<const size_t> rows) {
  // n is the column count because g holds markers in rows and samples in columns; k is the number
  // of picked rows and becomes the block's width.
  const size_t n = g.shape(1), k = rows.size();
  std::vector<double> out(n * k);
  for (size_t j = 0; j < k; ++j)
    for (size_t i = 0; i < n; ++i) out[i * k + j] = static_cast<double>(element_at(g, rows[j], i));
  return out;
}

// Gives a flat row-major copy in which element (r, c) sits at r * shape(1) + c, the indexing used
// when the design is built and when the REM score reads x.
std::vector<double> row_major(const Arr<double, 2>& a) {
  return a.to_vector();  // logical row order whatever the layout
}

// Without sample_indices every sample 0..n_samples-1 is listed, so the vector is sized by
// n_samples; with them, the list is whatever check_indices accepts against n_samples, kept in the
// given order.
Result<std::vector<size_t>> sample_list(const std::optional<Arr<int64_t, 1>>& sample_indices,
                                        uint64_t n_samples) {
  if (!sample_indices) {
    std::vector<size_t> all(static_cast<size_t>(n_samples));
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    return all;
  }
  // span() reads the raw buffer, so a strided index array is refused here rather than misread.
  QV_TRY(require_contiguous(*sample_indices));
  return check_indices(sample_indices->span(), n_samples, "sample_indices");
}

// The selected samples must be the phenotype's samples, one for one
// (without sample_indices, every sample).
Status check_sample_count(const std::optional<Arr<int64_t, 1>>& sample_indices, uint64_t n_selected,
                          size_t n) {
  // With no selection the count being checked is n_samples itself, and the error wording comes
  // from check_all_samples_selected; with a selection, its length must equal len(y) exactly, so
  // 100 indices against 99 phenotype values fail.
  if (!sample_indices) return check_all_samples_selected(n, n_selected, "y");
  if (n_selected != n)
    return err(fmt::format("sample_indices length mismatch: got {}, expected len(y)={}", n_selected, n));
  return ok_status();
}

std::span<const uint8_t> flag_bytes(const Arr<bool, 1>& a) {
  // The span reads the boolean elements in place as bytes, one per element, with no copy, so it is
  // valid only while the array lives.
  return {reinterpret_cast<const uint8_t*>(a.data()), a.size()};
}

Status check_packed_cols(const Arr<uint8_t, 2>& packed, uint64_t n_samples) {
  // Every packed row must be exactly bed_bytes_per_snp(n_samples) bytes wide; otherwise the
  // bytes_per_row that farm_packed derives from n_samples would not match the array's real row
  // width.
  const uint64_t expected = bed_bytes_per_snp(n_samples);
  if (packed.shape(1) != expected)
    return err(fmt::format("packed second dimension mismatch: got {}, expected {}", packed.shape(1),
                           expected));
  return ok_status();
}

// The packed rows of an entry point, every row selected in order.
FarmPacked farm_packed(const PackedInput& pin, uint64_t n_samples, const Arr<bool, 1>& row_flip,
                       const Arr<float, 1>& row_maf, std::span<const size_t> samples) {
  // The result only points at the caller's packed bytes, flags, frequencies and sample list, so it
  // must not outlive any of them; row_map is not set here, and the whole run sets it itself.
  FarmPacked in;
  // One span covers all packed rows, which is rows times bytes per row.
  in.packed = {pin.rows.data, pin.rows.rows * pin.rows.bytes_per_snp};
  // This is recomputed from n_samples, and it equals the span's real row width only because every
  // caller runs check_packed_cols first.
  in.bytes_per_row = bed_bytes_per_snp(n_samples);
  in.n_samples = n_samples;
  in.row_flip = flag_bytes(row_flip);
  in.row_maf = row_maf.span();
  in.samples = samples;
  return in;
}

// Widens the chosen row numbers to uint64_t for the tuple handed back to Python.
std::vector<uint64_t> as_u64(const std::vector<size_t>& v) { return {v.begin(), v.end()}; }

// The REM score takes the sample count from y.size(), x as an n-by-q row-major design and g as an
// n-by-leads.size() sample-major block; the delta grid and svd_eps pass straight to
// farmcpu_ll_score. A kernel error is returned unchanged; on success the score is paired with the
// leads it used.
Result<FarmcpuRemResult> rem_score(const std::vector<size_t>& leads, std::span<const double> y,
                                   const std::vector<double>& x, size_t q,
                                   const std::vector<double>& g, double start, double end,
                                   double step, double svd_eps) {
  auto score = farmcpu_ll_score(y, x, y.size(), q, g, leads.size(), start, end, step, svd_eps);
  if (!score) return score.take_error();
  return FarmcpuRemResult{*score, as_u64(leads)};
}

}  // namespace

// ---------------------------------------------------------------------------
// REM.

Result<FarmcpuRemResult> farmcpu_rem_dense(int64_t sz, uint64_t n_lead, Arr<double, 1> pvalue,
                                           Arr<int64_t, 1> pos, Arr<float, 2> g, Arr<double, 1> y,
                                           Arr<double, 2> x, double delta_exp_start,
                                           double delta_exp_end, double delta_step,
                                           double svd_eps) {
  // sz is the bin size given to farmcpu_bin_leads, so zero and negative values are refused before
  // any binning.
  if (sz <= 0) return err("sz must be > 0");
  QV_TRY(require_contiguous(pvalue));
  QV_TRY(require_contiguous(pos));
  // pvalue and pos describe the same markers, one entry each, for the lead binning.
  if (pvalue.size() != pos.size()) return err("pvalue and pos length mismatch in farmcpu_rem_dense");
  // g holds markers in rows and samples in columns, so n is its column count, and each of its rows
  // needs one p-value.
  const size_t n = g.shape(1);
  if (g.shape(0) != pvalue.size())
    return err(fmt::format("g row count mismatch: g m={}, pvalue len={}", g.shape(0), pvalue.size()));
  QV_TRY(require_contiguous(y));
  if (y.size() != n) return err(fmt::format("y length mismatch: got {}, expected n={}", y.size(), n));
  // The design must have one row per phenotype value.
  if (x.shape(0) != n) return err("X.n_rows must equal len(y)");
  QV_TRY(check_finite_values(y, "y", FiniteRole::Phenotype));
  QV_TRY(check_finite_values(x, "x", FiniteRole::Covariates));
  // The leads are row numbers of g chosen from the p-values and positions; only these rows are
  // gathered and scored.
  const std::vector<size_t> leads = farmcpu_bin_leads(sz, n_lead, pvalue.span(), pos.span());
  // The covariates are flattened before the lock is released.
  const std::vector<double> xr = row_major(x);
  const size_t q = x.shape(1);
  // Gathering the lead rows and scoring them run inside nogil, and any kernel error comes back
  // through the returned Result.
  return nogil([&]() -> Result<FarmcpuRemResult> {
    const std::vector<double> gl = gather_dense(g, leads);
    return rem_score(leads, y.span(), xr, q, gl, delta_exp_start, delta_exp_end, delta_step,
                     svd_eps);
  });
}

Result<FarmcpuRemResult> farmcpu_rem_packed(int64_t sz, uint64_t n_lead, Arr<double, 1> pvalue,
                                            Arr<int64_t, 1> pos, Arr<uint8_t, 2> packed,
                                            uint64_t n_samples, Arr<bool, 1> row_flip,
                                            Arr<float, 1> row_maf, Arr<double, 1> y,
                                            Arr<double, 2> x,
                                            std::optional<Arr<int64_t, 1>> sample_indices,
                                            double delta_exp_start, double delta_exp_end,
                                            double delta_step, double svd_eps) {
  if (sz <= 0) return err("sz must be > 0");
  QV_TRY(require_contiguous(pvalue));
  QV_TRY(require_contiguous(pos));
  if (pvalue.size() != pos.size())
    return err("pvalue and pos length mismatch in farmcpu_rem_packed");
  // The width is checked first, so the row count and the decoder's row stride below come from a
  // well-formed array.
  QV_TRY(check_packed_cols(packed, n_samples));
  const size_t m = packed.shape(0);
  // One p-value per packed row, because the lead numbers from farmcpu_bin_leads index packed rows
  // directly.
  if (m != pvalue.size())
    return err(fmt::format("packed row count mismatch: packed m={}, pvalue len={}", m, pvalue.size()));
  QV_TRY(require_contiguous(row_flip));
  QV_TRY(require_contiguous(row_maf));
  // Here the flip flags and allele frequencies are per packed row, since the decoder looks them up
  // for each lead row it decodes.
  if (row_flip.size() != m || row_maf.size() != m)
    return err("row_flip/row_maf length mismatch with packed rows");
  QV_TRY(require_contiguous(y));
  // The design rows are compared with len(y), not n_samples, because y and x describe only the
  // selected samples.
  if (x.shape(0) != y.size()) return err("X.n_rows must equal len(y)");
  auto samples = sample_list(sample_indices, n_samples);
  if (!samples) return samples.take_error();
  // Each selected sample needs exactly one phenotype value, so y and the decoded columns line up.
  QV_TRY(check_sample_count(sample_indices, samples->size(), y.size()));
  QV_TRY(check_finite_values(y, "y", FiniteRole::Phenotype, "sample_indices"));
  QV_TRY(check_finite_values(x, "x", FiniteRole::Covariates, "sample_indices"));
  const std::vector<size_t> leads = farmcpu_bin_leads(sz, n_lead, pvalue.span(), pos.span());
  // The PackedInput is built while the lock is still held; the nogil section reaches it only
  // through farm_packed.
  const PackedInput pin(packed, n_samples);
  const std::vector<double> xr = row_major(x);
  const size_t q = x.shape(1);
  return nogil([&]() -> Result<FarmcpuRemResult> {
    const FarmPacked in = farm_packed(pin, n_samples, row_flip, row_maf, *samples);
    // Only the lead rows are decoded, limited to the selected samples, into the sample-major block
    // rem_score expects; a decode failure ends the call with that error.
    auto g = decode_packed_rows_dense(in, leads);
    if (!g) return g.take_error();
    return rem_score(leads, y.span(), xr, q, *g, delta_exp_start, delta_exp_end, delta_step,
                     svd_eps);
  });
}

// ---------------------------------------------------------------------------
// SUPER.

Result<PyObj> farmcpu_super_dense(Arr<int64_t, 1> row_indices, Arr<double, 1> pvalue,
                                  Arr<float, 2> g, double thr) {
  QV_TRY(require_contiguous(row_indices));
  QV_TRY(require_contiguous(pvalue));
  if (row_indices.size() != pvalue.size())
    return err("row_indices and pvalue length mismatch in farmcpu_super_dense");
  // Each index must fall inside g's rows; the checked list sets the gathered block's column order,
  // and pvalue is paired with it by position.
  auto rows = check_indices(row_indices.span(), g.shape(0), "row_indices");
  if (!rows) return rows.take_error();
  const size_t n = g.shape(1);
  // Neither gathering nor pruning returns an error here, so nogil hands back the plain flag
  // vector.
  std::vector<uint8_t> keep = nogil([&] {
    const std::vector<double> block = gather_dense(g, *rows);
    // The pruning gets the n-by-k block, the p-values in the same order and thr, and yields one
    // byte per requested row.
    return farmcpu_super_prune(block, n, rows->size(), pvalue.span(), thr);
  });
  // Turns the byte flags into a NumPy boolean array with one entry per row_indices element.
  return bool_array(std::move(keep));
}

Result<PyObj> farmcpu_super_packed(Arr<int64_t, 1> row_indices, Arr<double, 1> pvalue,
                                   Arr<uint8_t, 2> packed, uint64_t n_samples,
                                   Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
                                   std::optional<Arr<int64_t, 1>> sample_indices, double thr) {
  QV_TRY(require_contiguous(row_indices));
  QV_TRY(require_contiguous(pvalue));
  if (row_indices.size() != pvalue.size())
    return err("row_indices and pvalue length mismatch in farmcpu_super_packed");
  QV_TRY(check_packed_cols(packed, n_samples));
  const size_t m = packed.shape(0);
  QV_TRY(require_contiguous(row_flip));
  QV_TRY(require_contiguous(row_maf));
  // Unlike in the whole run, the flags and frequencies are indexed by packed row, so their length
  // is compared with m, the packed row count.
  if (row_flip.size() != m || row_maf.size() != m)
    return err("row_flip/row_maf length mismatch with packed rows");
  // The indices are checked against packed rows, because they name rows of the packed matrix
  // rather than positions in a subset.
  auto rows = check_indices(row_indices.span(), m, "row_indices");
  if (!rows) return rows.take_error();
  // There is no phenotype here, so the sample list only sets which samples are decoded, and its
  // length is not matched against anything.
  auto samples = sample_list(sample_indices, n_samples);
  if (!samples) return samples.take_error();
  const PackedInput pin(packed, n_samples);
  // The lambda returns a Result because decoding can fail, and it carries that error out past the
  // lock release.
  auto keep = nogil([&]() -> Result<std::vector<uint8_t>> {
    const FarmPacked in = farm_packed(pin, n_samples, row_flip, row_maf, *samples);
    auto g = decode_packed_rows_dense(in, *rows);
    if (!g) return g.take_error();
    // The block's height is the selected-sample count, not n_samples, since decoding keeps only
    // the selected samples.
    return farmcpu_super_prune(*g, samples->size(), rows->size(), pvalue.span(), thr);
  });
  if (!keep) return keep.take_error();
  return bool_array(std::move(keep.value()));
}

// ---------------------------------------------------------------------------
// The whole run.

Result<FarmcpuCounts> farmcpu_packed_scan_to_tsv(
    Arr<double, 1> y, Arr<double, 2> x_cov, const std::vector<std::string>& chrom,
    const std::vector<int64_t>& pos, const std::vector<std::string>& allele0,
    const std::vector<std::string>& allele1, Arr<uint8_t, 2> packed, uint64_t n_samples,
    Arr<bool, 1> row_flip, Arr<float, 1> row_maf, const std::string& out_tsv,
    std::optional<Arr<int64_t, 1>> sample_indices, std::optional<Arr<int64_t, 1>> row_indices,
    double threshold, uint64_t max_iter, std::optional<uint64_t> qtn_bound, uint64_t nbin,
    std::vector<double> szbin, uint64_t threads, Callback progress_callback,
    std::optional<std::string> pseudo_tsv, bool check_only) {
  // Zero samples is refused before any sample count or packed width is derived from it.
  if (n_samples == 0) return err("n_samples must be > 0");
  // The threshold is later divided by the marker count to give the per-marker cutoff, so only
  // finite positive values are accepted.
  if (!(std::isfinite(threshold) && threshold > 0.0))
    return err("threshold must be finite and > 0");
  QV_TRY(require_contiguous(y));
  const size_t n = y.size();
  // An empty phenotype is refused before the design or the sample checks use n.
  if (n == 0) return err("empty phenotype vector");
  if (x_cov.shape(0) != n)
    return err(fmt::format("x_cov rows mismatch: got {}, expected n={}", x_cov.shape(0), n));
  // Without sample_indices the selection is every sample: its length is known
  // before the list is built, so a wrong n_samples never sizes a buffer.
  if (!sample_indices) QV_TRY(check_sample_count(sample_indices, n_samples, n));
  auto samples = sample_list(sample_indices, n_samples);
  if (!samples) return samples.take_error();
  // This repeats the check for the sample_indices case, where the count is known only after
  // check_indices has built the list; without sample_indices it repeats the earlier check.
  QV_TRY(check_sample_count(sample_indices, samples->size(), n));
  QV_TRY(check_finite_values(y, "y", FiniteRole::Phenotype, "sample_indices"));
  QV_TRY(check_finite_values(x_cov, "x_cov", FiniteRole::Covariates, "sample_indices"));
  QV_TRY(check_packed_cols(packed, n_samples));
  const size_t packed_rows = packed.shape(0);
  std::optional<std::vector<size_t>> row_map;
  // With row_indices only those packed rows are scanned, in the given order; each one is checked
  // against the packed row count.
  if (row_indices) {
    QV_TRY(require_contiguous(*row_indices));
    auto r = check_indices(row_indices->span(), packed_rows, "row_indices");
    if (!r) return r.take_error();
    row_map = std::move(r.value());
  }
  // m is the number of markers scanned and written: the row_indices length, or every packed row.
  const size_t m = row_map ? row_map->size() : packed_rows;
  if (m == 0) return err("empty packed marker matrix");
  // Chromosome, position and alleles are one per scanned marker, in row_indices order when that is
  // given.
  if (chrom.size() != m || pos.size() != m || allele0.size() != m || allele1.size() != m)
    return err(fmt::format("metadata length mismatch: m={}, chrom={}, pos={}, allele0={}, allele1={}",
                           m, chrom.size(), pos.size(), allele0.size(), allele1.size()));
  QV_TRY(require_contiguous(row_flip));
  QV_TRY(require_contiguous(row_maf));
  // Here the flags and frequencies are also one per scanned marker (m), not one per packed row.
  if (row_flip.size() != m || row_maf.size() != m)
    return err(fmt::format("row metadata length mismatch: row_flip={}, row_maf={}, m={}",
                           row_flip.size(), row_maf.size(), m));
  // Both output paths are checked before any computation, so a bad path fails before the scan
  // spends time.
  QV_TRY(check_outputs(out_tsv, pseudo_tsv));
  auto bin_sizes = farmcpu_bin_sizes(szbin);
  const uint64_t b = farmcpu_qtn_bound(qtn_bound, n);
  // The QTN bound b, nbin and the number of bin sizes are checked together before the scan is set
  // up.
  QV_TRY(farmcpu_check_rem_tasks(b, nbin, bin_sizes.size()));
  const std::vector<double> cov = row_major(x_cov);

  FarmcpuRun run;
  run.y = y.span();
  const size_t c = x_cov.shape(1);
  // The design is an intercept column plus the c covariate columns.
  run.p = 1 + c;
  run.x.resize(n * run.p);
  // Each design row is [1, covariates of that sample]; with c = 2, p = 3, and row r sets x[3r] = 1
  // and copies cov[2r] and cov[2r+1] into x[3r+1] and x[3r+2].
  for (size_t r = 0; r < n; ++r) {
    run.x[r * run.p] = 1.0;
    std::copy_n(cov.data() + r * c, c, run.x.data() + r * run.p + 1);
  }
  // The driver's check pass: a y the design fits exactly is refused before
  // any job writes (the scan finds it again on its way in).
  if (check_only) {
    // A phenotype that the intercept and covariates fit exactly is refused before any output is
    // written.
    if (farmcpu_unit_fit(run.x, n, run.p, run.y).exact_fit)
      return exact_fit_error("y", kExactFitInterceptAndXcov, "the marker tests");
    // In the check pass nothing is written and all three counts are zero.
    return FarmcpuCounts{};
  }
  const PackedInput pin(packed, n_samples);
  // run.in points into pin, samples, row_flip and row_maf, all of which live in this call until
  // after the scan has finished.
  run.in = farm_packed(pin, n_samples, row_flip, row_maf, *samples);
  // Points at the local row list, or is null when every packed row is scanned in order.
  run.in.row_map = row_map ? &*row_map : nullptr;
  run.m = m;
  // Each marker is judged against threshold divided by the marker count; for example, 0.05 over
  // 10000 markers gives 5e-6.
  run.cutoff = threshold / static_cast<double>(m);
  // A max_iter of zero still runs one iteration.
  run.iter_limit = max_iter == 0 ? 1 : max_iter;
  run.bin_sizes = std::move(bin_sizes);
  run.lead_counts = farmcpu_lead_counts(b, nbin);
  run.gpos = farmcpu_global_positions(chrom, pos);
  // The metadata is held by pointer to the caller's vectors, so they must outlive the scan; they
  // do, because the scan finishes inside this call.
  run.chrom = &chrom;
  run.pos = &pos;
  run.allele0 = &allele0;
  run.allele1 = &allele1;
  run.out_tsv = out_tsv;
  run.pseudo_tsv = std::move(pseudo_tsv);
  // The worker pool is sized from threads, and a failure to create it returns before the scan
  // starts.
  auto pool = scan_pool(threads);
  if (!pool) return pool.take_error();
  PyProgress prog(progress_callback, ProgressRoute::Exception);
  // The scan runs without the interpreter lock; only its success lets the counts below be
  // reported.
  QV_TRY(nogil([&] { return farmcpu_scan_to_tsv(run, *pool, prog); }));
  // k is the number of QTNs the scan kept, and it is reported both as the pseudo-QTN row count and
  // as the QTN count.
  const uint64_t k = run.qtns.size();
  return FarmcpuCounts{m, k, k};
}

Result<FarmcpuCounts> farmcpu_packed_to_tsv(
    Arr<double, 1> y, Arr<double, 2> x_cov, std::vector<std::string> chrom,
    std::vector<int64_t> pos, std::vector<std::string> allele0, std::vector<std::string> allele1,
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    Path out_tsv, std::optional<Arr<int64_t, 1>> sample_indices,
    std::optional<Arr<int64_t, 1>> row_indices, double threshold, uint64_t max_iter,
    std::optional<uint64_t> qtn_bound, uint64_t nbin, Elided<std::vector<double>> szbin,
    uint64_t threads, Callback progress_callback, std::optional<Path> pseudo_tsv) {
  // When szbin is omitted, the bin sizes become 5e5, 5e6 and 5e7; a list that is given is passed
  // on as it is.
  std::vector<double> sizes = szbin.value ? std::move(*szbin.value)
                                          : std::vector<double>{500000.0, 5000000.0, 50000000.0};
  // check_only keeps its default of false, so this entry point always runs the full scan.
  return farmcpu_packed_scan_to_tsv(y, x_cov, chrom, pos, allele0, allele1, packed, n_samples,
                                    row_flip, row_maf,
                                    out_tsv, sample_indices, row_indices, threshold, max_iter,
                                    qtn_bound, nbin, std::move(sizes), threads, progress_callback,
                                    std::move(pseudo_tsv));
}

// ---------------------------------------------------------------------------
// Result tables.

Result<std::tuple<uint64_t, uint64_t>> farmcpu_write_assoc_tsv(
    std::vector<std::string> chrom, std::vector<int64_t> pos, std::vector<std::string> allele0,
    std::vector<std::string> allele1, Arr<float, 1> maf, Arr<double, 1> beta, Arr<double, 1> se,
    Arr<double, 1> pwald, uint64_t n_obs, uint64_t df, Path out_tsv,
    std::optional<Arr<int64_t, 1>> qtn_idx, std::optional<Path> pseudo_tsv) {
  // The marker count is taken from chrom, and every other column must have the same length.
  const size_t m = chrom.size();
  if (pos.size() != m || allele0.size() != m || allele1.size() != m)
    return err(fmt::format(
        "FarmCPU metadata length mismatch: chrom={}, pos={}, allele0={}, allele1={}", m,
        pos.size(), allele0.size(), allele1.size()));
  QV_TRY(require_contiguous(maf));
  QV_TRY(require_contiguous(beta));
  QV_TRY(require_contiguous(se));
  QV_TRY(require_contiguous(pwald));
  if (maf.size() != m || beta.size() != m || se.size() != m || pwald.size() != m)
    return err(fmt::format("FarmCPU vector length mismatch: m={}, maf={}, beta={}, se={}, pwald={}",
                           m, maf.size(), beta.size(), se.size(), pwald.size()));
  // Both paths are checked before the first write, so a clash with pseudo_tsv is caught before
  // out_tsv is touched.
  QV_TRY(check_outputs(out_tsv, pseudo_tsv));
  // The table holds pointers and spans into this call's arguments, so it is used only within this
  // call.
  FarmcpuTable t;
  t.chrom = &chrom;
  t.pos = &pos;
  t.allele0 = &allele0;
  t.allele1 = &allele1;
  t.maf = maf.span();
  t.beta = beta.span();
  t.se = se.span();
  t.pwald = pwald.span();
  t.n_obs = n_obs;
  t.df = df;
  // A null row list writes every row to out_tsv; 4 << 20 (4,194,304) and the label are passed
  // through with it.
  QV_TRY(farmcpu_write_table(out_tsv, t, nullptr, size_t{4} << 20, "write row"));
  // The pseudo table is written only when both qtn_idx and pseudo_tsv are given; otherwise the
  // result is (m, 0).
  if (!qtn_idx || !pseudo_tsv) return std::make_tuple(uint64_t{m}, uint64_t{0});
  QV_TRY(require_contiguous(*qtn_idx));
  std::vector<uint8_t> seen(m, 0);
  std::vector<size_t> kept;
  for (const int64_t v : qtn_idx->span()) {
    // Negative and out-of-range indices are skipped without an error.
    if (v < 0 || static_cast<uint64_t>(v) >= m) continue;
    const auto i = static_cast<size_t>(v);
    // Repeats are kept once, in first-seen order; with m = 5, [3, -1, 3, 7, 0] keeps [3, 0].
    if (seen[i]) continue;
    seen[i] = 1;
    kept.push_back(i);
  }
  // When no index survives, pseudo_tsv is not written at all and the second count is 0.
  if (kept.empty()) return std::make_tuple(uint64_t{m}, uint64_t{0});
  // Only the kept rows are written; 512 << 10 is 524,288.
  QV_TRY(farmcpu_write_table(*pseudo_tsv, t, &kept, size_t{512} << 10, "write qtn row"));
  return std::make_tuple(uint64_t{m}, uint64_t{kept.size()});
}

}  // namespace qv::py
