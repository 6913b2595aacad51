// Python entry points of the linear-model scans. Arguments are checked and
// prepared with the interpreter lock held; the scans run without it.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <fmt/format.h>

#include "py/arrays.h"
#include "py/functions.h"
#include "py/packed_common.h"
#include "math/linalg.h"
#include "stats/glm.h"
#include "stats/glm_scan.h"
#include "stats/glm_stream.h"
#include "io/atomic_file.h"
#include "io/bedmmap.h"
#include "io/plink_common.h"


namespace qv::py {

namespace {

// Each entry checks its arguments in a fixed order (contiguity, shapes, sample or row selection, n
// against the design's rank, finiteness, exact fit) and only then builds a Model, whose GlmScan is
// what the dense, packed, TSV and BED-stream kernels consume. Model holds the unit-size fit
// together with an atomic out_of_range flag whose address it passes to the scan. The packed paths
// share PackedScanInput, which holds the chosen samples and the PackedSelection that the
// GlmPackedRows it builds points into. The matrix entries return an m-by-width array sized by
// glm_row_width; the writing entries return the counts their kernels report.
template <class T>
using RowMajor = RowMajorInput<T>;

// The covariate side of a scan, at unit size (glm_unit_model): X's span
// and y's part outside it, whatever their units or offsets. A given `ixx` is
// checked for its shape only: the fit is taken from X itself, so an inverse
// computed in the caller's units (or by another route) gives the same answer.
struct Model {
  GlmUnitModel unit;
  // Its address goes to the scan. Because Model holds a std::atomic, it can be neither copied nor
  // moved, so that address stays fixed for the Model's lifetime.
  std::atomic<bool> out_of_range{false};
  // Declared after unit and out_of_range, so both are already built when scan is initialised from
  // them.
  GlmScan scan;
  Model(const Arr<double, 1>& y, const Arr<double, 2>& xa)
      : unit(unit_model(y, RowMajor<double>(xa))), scan(unit.scan(&out_of_range)) {}
  // Reads x through a row-major view, so glm_unit_model gets n rows of x.cols values whatever
  // numpy layout the caller passed.
  static GlmUnitModel unit_model(const Arr<double, 1>& y, const RowMajor<double>& x) {
    return glm_unit_model(x.view, y.size(), x.cols, y.span());
  }
  // A y the covariates fit exactly leaves no marker anything to explain:
  // refused before any row is computed or any file made, rather than
  // answered with a table of NaN.
  Status check_fit() const {
    if (unit.exact_fit) return exact_fit_error("y", kExactFitCovariates, "the linear model");
    return ok_status();
  }
};

// In this file, ixx is only shape-checked here and its values are never read; the scans take their
// fit from X.
Status check_ixx_shape(const Arr<double, 2>& ixx, size_t q0) {
  if (ixx.shape(0) != q0 || ixx.shape(1) != q0) return err("ixx must be (q0,q0)");
  return ok_status();
}

// The TSV scans: an `ixx` of the right shape, or without one, a design that
// has columns to invert.
Status check_given_ixx(const std::optional<Arr<double, 2>>& given, size_t q0) {
  // A supplied ixx of shape (0,0) passes when q0 is 0. Only a call that has no ixx and no
  // covariate columns is refused.
  if (given) return check_ixx_shape(*given, q0);
  if (q0 == 0) return err(kGlmNoColumns);
  return ok_status();
}

// The phenotype and the covariates of a scan, finite (`selection` names the
// entry's sample selection argument, if any).
Status check_finite_model(const Arr<double, 1>& y, const Arr<double, 2>& x, std::string_view selection) {
  // y is checked before x, so when both hold non-finite values the error names y.
  QV_TRY(check_finite_values(y, "y", FiniteRole::Phenotype, selection));
  return check_finite_values(x, "x", FiniteRole::Covariates, selection);
}

// n against the design's rank, the dimension the fit counts (glm_unit_model
// leaves out a column that adds nothing to the span of the others). Only a
// design of at least n - 1 columns can fail, so only then is its rank found;
// one with a value that is not finite is refused by check_finite_model next.
Status check_n(const Arr<double, 2>& x, size_t n) {
  const size_t q0 = x.shape(1);
  // For example, with n=5 and q0=3 the test 5 > 4 passes without computing any rank.
  if (n > q0 + 1) return ok_status();
  const std::vector<double> xv = x.to_vector();
  const auto rank = design_rank(xv, n, q0, DesignValues::Exact);
  // With n=4 and q0=3, a rank of 3 fails (4 > 4 is false) but a rank of 2 passes. When no rank is
  // found, the call passes here and check_finite_model decides instead.
  if (!rank || n > *rank + 1) return ok_status();
  // The q0 shown in the message is the rank, not x's column count.
  return err(fmt::format("n too small: require n > q0+1, got n={}, q0={}", n, *rank) +
             design_rank_note("x", q0, *rank));
}


// ---------------------------------------------------------------------------
// Dense scans.

Result<OwnedArray<double>> dense_scan(Arr<double, 1> y, Arr<double, 2> x, Arr<double, 2> ixx,
                                      Arr<float, 2> g, size_t step, size_t threads,
                                      GlmRowKind kind) {
  QV_TRY(require_contiguous(y));
  const size_t n = y.size();
  if (x.shape(0) != n) return err("X.n_rows must equal len(y)");
  const size_t q0 = x.shape(1);
  QV_TRY(check_ixx_shape(ixx, q0));
  if (g.shape(1) != n) return err("G must be shape (m, n) for float32 fast path");
  // check_n runs before check_finite_model, so a design that is both too small and non-finite is
  // reported as too small only if design_rank still finds a rank.
  QV_TRY(check_n(x, n));
  QV_TRY(check_finite_model(y, x, {}));
  // Built only after every check has passed, so a refused call does no fitting.
  Model model(y, x);
  QV_TRY(model.check_fit());
  const size_t m = g.shape(0);
  // g is read in place through its strides (never copied).
  DenseRows rows;
  // Stays empty unless the strides force a copy. While it is filled, rows.g points into it, so it
  // must live until the scan returns.
  std::vector<float> g_copy;
  rows.m = m;
  rows.g = g.data();
  rows.row_stride = g.stride(0);
  rows.col_stride = g.stride(1);
  const auto elem = static_cast<ptrdiff_t>(sizeof(float));
  // A byte stride that is not a multiple of sizeof(float) cannot be walked element-wise. For
  // example, a stride of 6 bytes leaves 6 % 4 = 2.
  if ((PyArray_STRIDES(reinterpret_cast<PyArrayObject*>(g.obj()))[0] % elem) != 0 ||
      (PyArray_STRIDES(reinterpret_cast<PyArrayObject*>(g.obj()))[1] % elem) != 0) {
    // Unaligned strides cannot be walked element-wise: take a row-major copy.
    g_copy = g.to_vector();
    rows.g = g_copy.data();
    // The copy is an m-by-n row-major block, so the next row starts n floats further on.
    rows.row_stride = static_cast<ptrdiff_t>(n);
    rows.col_stride = 1;
  }
  // Coef and Full rows differ in width, and out is sized m times that width.
  const size_t width = glm_row_width(kind, q0);
  std::vector<double> out(m * width, 0.0);
  auto pool = scan_pool(threads);
  if (!pool) return pool.take_error();
  // The lambda captures by reference, so model, rows, g_copy and out all stay on this frame while
  // the lock is released.
  QV_TRY(nogil([&] { return glm_dense_scan(model.scan, rows, kind, step, *pool, out); }));
  return OwnedArray<double>::mat(std::move(out), m, width);
}

// ---------------------------------------------------------------------------
// Packed record checks shared by the packed scans.

struct PackedScanInput {
  // Its cols value is the byte count of one record row, and rows is the number of markers m.
  RowMajor<uint8_t> packed;
  // Indices into the record's n_samples columns. They must be final before sel is built from them.
  std::vector<size_t> samples;
  PackedSelection sel;
  explicit PackedScanInput(const Arr<uint8_t, 2>& p) : packed(p) {}
  // The result points into packed, row_flip, row_maf and this object's sel, so all of them must
  // outlive every use of the returned rows.
  GlmPackedRows rows(uint64_t n_samples, const Arr<bool, 1>& row_flip,
                     const Arr<float, 1>& row_maf) const {
    GlmPackedRows r;
    r.record.data = packed.view.data();
    r.record.rows = packed.rows;
    r.record.bytes_per_snp = packed.cols;
    r.record.n_samples = n_samples;
    // The bool array is read as one byte per row.
    r.row_flip = reinterpret_cast<const uint8_t*>(row_flip.data());
    r.row_maf = row_maf.data();
    r.sel = &sel;
    return r;
  }
};

// The first checks of every packed scan, in their order.
Status check_packed_shape(const Arr<uint8_t, 2>& packed, uint64_t n_samples);
Status check_packed_record(const Arr<double, 1>& y, const Arr<uint8_t, 2>& packed,
                           uint64_t n_samples, const Arr<bool, 1>& row_flip,
                           const Arr<float, 1>& row_maf) {
  // Refused first, since an n_samples of 0 would make the expected byte width 0 in
  // check_packed_shape.
  if (n_samples == 0) return err("n_samples must be > 0");
  QV_TRY(require_contiguous(y));
  QV_TRY(check_packed_shape(packed, n_samples));
  QV_TRY(require_contiguous(row_flip));
  QV_TRY(require_contiguous(row_maf));
  return ok_status();
}

Status check_row_lengths(const Arr<bool, 1>& row_flip, const Arr<float, 1>& row_maf, size_t rows) {
  if (row_flip.size() != rows)
    return err(fmt::format("row_flip length mismatch: got {}, expected {}", row_flip.size(), rows));
  if (row_maf.size() != rows)
    return err(fmt::format("row_maf length mismatch: got {}, expected {}", row_maf.size(), rows));
  return ok_status();
}

Status check_packed_shape(const Arr<uint8_t, 2>& packed, uint64_t n_samples) {
  // The ceiling of n_samples/4. For example, n_samples=10 gives 2 + 1 = 3 bytes per row.
  const uint64_t expected = n_samples / 4 + (n_samples % 4 != 0);
  if (packed.shape(1) != expected)
    return err(fmt::format("packed second dimension mismatch: got {}, expected {} for n_samples={}",
                           packed.shape(1), expected, n_samples));
  return ok_status();
}

Status select_samples(const std::optional<Arr<int64_t, 1>>& sample_indices, uint64_t n_samples,
                      size_t n, PackedScanInput& in) {
  if (sample_indices) {
    QV_TRY(require_contiguous(*sample_indices));
    // Each explicit index is checked against n_samples. The checked list, not the raw array,
    // becomes the selection.
    auto idx = check_indices(sample_indices->span(), n_samples, "sample_indices");
    if (!idx) return idx.take_error();
    in.samples = std::move(idx.value());
  } else {
    // With no indices, y must cover every sample, and the selection is the identity
    // 0..n_samples-1.
    QV_TRY(check_all_samples_selected(n, n_samples, "y"));
    in.samples.resize(n_samples);
    for (size_t i = 0; i < n_samples; ++i) in.samples[i] = i;
  }
  // Holds for both branches. For example, five sample_indices with a y of length 4 are refused.
  if (in.samples.size() != n)
    return err(fmt::format("sample_indices length mismatch: got {}, expected len(y)={}",
                           in.samples.size(), n));
  // Built only once samples is final, because it is computed from that list.
  in.sel = packed_selection(in.samples, n_samples);
  return ok_status();
}

Result<OwnedArray<double>> packed_scan(Arr<double, 1> y, Arr<double, 2> x, Arr<double, 2> ixx,
                                       Arr<uint8_t, 2> packed, uint64_t n_samples,
                                       Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
                                       std::optional<Arr<int64_t, 1>> sample_indices, size_t step,
                                       size_t threads, Callback cb, uint64_t progress_every,
                                       GlmRowKind kind) {
  QV_TRY(check_packed_record(y, packed, n_samples, row_flip, row_maf));
  const size_t m = packed.shape(0);
  // Without sample indices, row_flip and row_maf hold one entry per packed row, m in all.
  QV_TRY(check_row_lengths(row_flip, row_maf, m));
  const size_t n = y.size();
  PackedScanInput in(packed);
  QV_TRY(select_samples(sample_indices, n_samples, n, in));
  if (x.shape(0) != n) return err("X.n_rows must equal len(y)");
  const size_t q0 = x.shape(1);
  QV_TRY(check_ixx_shape(ixx, q0));
  // Sample selection is checked before the design, so a wrong sample count is reported ahead of
  // any problem with x.
  QV_TRY(check_n(x, n));
  QV_TRY(check_finite_model(y, x, "sample_indices"));
  Model model(y, x);
  QV_TRY(model.check_fit());
  const GlmPackedRows rows = in.rows(n_samples, row_flip, row_maf);
  const size_t width = glm_row_width(kind, q0);
  std::vector<double> out(m * width, 0.0);
  auto pool = scan_pool(threads);
  if (!pool) return pool.take_error();
  // Progress is reported only for Assoc rows, every progress_every rows if that is set, otherwise
  // every step rows (a step of 0 counts as 1). Other kinds get 0.
  const uint64_t every = kind == GlmRowKind::Assoc
                             ? (progress_every ? progress_every : std::max<uint64_t>(step, 1))
                             : 0;
  PyProgress prog(cb, ProgressRoute::Exception);
  Status st = nogil([&] {
    return glm_packed_scan(model.scan, rows, kind, step, every, *pool, prog, out);
  });
  // An error raised inside the scan, including one from the progress callback, is returned in
  // place of the array.
  if (!st) return st.take_error();
  return OwnedArray<double>::mat(std::move(out), m, width);
}

}  // namespace

Result<OwnedArray<double>> glmf32(Arr<double, 1> y, Arr<double, 2> x, Arr<double, 2> ixx,
                                  Arr<float, 2> g, size_t step, size_t threads) {
  return dense_scan(y, x, ixx, g, step, threads, GlmRowKind::Coef);
}

Result<OwnedArray<double>> glmf32_full(Arr<double, 1> y, Arr<double, 2> x, Arr<double, 2> ixx,
                                       Arr<float, 2> g, size_t step, size_t threads) {
  return dense_scan(y, x, ixx, g, step, threads, GlmRowKind::Full);
}

// y is used only for its contiguity and its length. The result is a q0-by-q0 matrix computed from
// the QR of X.
Result<OwnedArray<double>> glm_ixx_from_x_qr(Arr<double, 1> y, Arr<double, 2> x) {
  QV_TRY(require_contiguous(y));
  if (x.shape(0) != y.size())
    return err(fmt::format("x rows must equal len(y): rows={}, len(y)={}", x.shape(0), y.size()));
  RowMajor<double> xr(x);
  auto ixx = ixx_from_x_qr(xr.view, y.size(), xr.cols);
  if (!ixx) return ixx.take_error();
  return OwnedArray<double>::mat(std::move(ixx.value()), xr.cols, xr.cols);
}

Result<OwnedArray<double>> glmf32_packed(Arr<double, 1> y, Arr<double, 2> x, Arr<double, 2> ixx,
                                         Arr<uint8_t, 2> packed, uint64_t n_samples,
                                         Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
                                         std::optional<Arr<int64_t, 1>> sample_indices,
                                         size_t step, size_t threads) {
  // There is no callback and progress_every is 0. Coef rows set every to 0 in packed_scan in any
  // case.
  return packed_scan(y, x, ixx, packed, n_samples, row_flip, row_maf, sample_indices, step,
                     threads, Callback{}, 0, GlmRowKind::Coef);
}

Result<OwnedArray<double>> glmf32_packed_assoc(
    Arr<double, 1> y, Arr<double, 2> x, Arr<double, 2> ixx, Arr<uint8_t, 2> packed,
    uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    std::optional<Arr<int64_t, 1>> sample_indices, size_t step, size_t threads,
    Callback progress_callback, uint64_t progress_every) {
  return packed_scan(y, x, ixx, packed, n_samples, row_flip, row_maf, sample_indices, step,
                     threads, progress_callback, progress_every, GlmRowKind::Assoc);
}

Result<uint64_t> glm_packed_scan_to_tsv(
    Arr<double, 1> y, Arr<double, 2> x, std::optional<Arr<double, 2>> ixx, Arr<uint8_t, 2> packed,
    uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    const std::vector<std::string>& chrom, const std::vector<int64_t>& pos,
    const std::vector<std::string>& allele0, const std::vector<std::string>& allele1,
    const std::string& out_tsv, std::optional<Arr<int64_t, 1>> sample_indices,
    std::optional<Arr<int64_t, 1>> row_indices, uint64_t step, uint64_t threads,
    Callback progress_callback, uint64_t progress_every, bool check_only) {
  QV_TRY(check_packed_record(y, packed, n_samples, row_flip, row_maf));
  const size_t m = packed.shape(0);
  std::vector<size_t> rows_sel;
  // Row indices are checked against the m packed rows. Without them, every packed row is scanned
  // in order.
  if (row_indices) {
    QV_TRY(require_contiguous(*row_indices));
    auto idx = check_indices(row_indices->span(), m, "row_indices");
    if (!idx) return idx.take_error();
    rows_sel = std::move(idx.value());
  }
  const size_t n_sel = row_indices ? rows_sel.size() : m;
  // With a row selection, row_flip, row_maf and the four metadata vectors are indexed by selected
  // row, so each must have n_sel entries, not m.
  QV_TRY(check_row_lengths(row_flip, row_maf, n_sel));
  if (chrom.size() != n_sel || pos.size() != n_sel || allele0.size() != n_sel ||
      allele1.size() != n_sel)
    return err(fmt::format(
        "TSV metadata length mismatch: rows={}, chrom={}, pos={}, allele0={}, allele1={}", n_sel,
        chrom.size(), pos.size(), allele0.size(), allele1.size()));
  const size_t n = y.size();
  PackedScanInput in(packed);
  QV_TRY(select_samples(sample_indices, n_samples, n, in));
  if (x.shape(0) != n) return err("X.n_rows must equal len(y)");
  const size_t q0 = x.shape(1);
  QV_TRY(check_n(x, n));
  QV_TRY(check_finite_model(y, x, "sample_indices"));
  Model model(y, x);
  QV_TRY(model.check_fit());
  // Checked after the fit, so an exact fit is reported ahead of a wrong ixx shape.
  QV_TRY(check_given_ixx(ixx, q0));
  // With check_only, every argument check has run but no pool is made, no file is opened and
  // nothing is scanned.
  if (check_only) return uint64_t{0};
  auto pool = scan_pool(threads);
  if (!pool) return pool.take_error();

  PackedTsvScan scan;
  scan.model = model.scan;
  scan.rows = in.rows(n_samples, row_flip, row_maf);
  // A null map means the output rows are the packed rows in their own order.
  scan.rows.row_map = row_indices ? &rows_sel : nullptr;
  scan.chrom = &chrom;
  scan.pos = &pos;
  scan.allele0 = &allele0;
  scan.allele1 = &allele1;
  scan.out_tsv = out_tsv;
  // A step of 0 is raised to 1. The progress interval falls back to that step.
  scan.step = std::max<uint64_t>(step, 1);
  scan.progress_every = progress_every ? progress_every : scan.step;
  PyProgress prog(progress_callback, ProgressRoute::Exception);
  return nogil([&] { return glm_packed_scan_blocks(scan, *pool, prog); });
}

Result<uint64_t> glmf32_packed_assoc_to_tsv(
    Arr<double, 1> y, Arr<double, 2> x, std::optional<Arr<double, 2>> ixx, Arr<uint8_t, 2> packed,
    uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    std::vector<std::string> chrom, std::vector<int64_t> pos, std::vector<std::string> allele0,
    std::vector<std::string> allele1, Path out_tsv,
    std::optional<Arr<int64_t, 1>> sample_indices, std::optional<Arr<int64_t, 1>> row_indices,
    uint64_t step, uint64_t threads, Callback progress_callback, uint64_t progress_every) {
  return glm_packed_scan_to_tsv(y, x, ixx, packed, n_samples, row_flip, row_maf, chrom, pos,
                                allele0, allele1, out_tsv, sample_indices, row_indices, step,
                                threads, progress_callback, progress_every);
}

Result<std::tuple<uint64_t, uint64_t>> lm_stream_bed_to_tsv(
    Path prefix, Arr<double, 1> y, Arr<double, 2> x, std::optional<Arr<double, 2>> ixx,
    Path out_tsv, std::optional<std::vector<std::string>> sample_ids, float maf_threshold,
    float max_missing_rate, std::string genetic_model, float het_threshold, bool snps_only,
    uint64_t chunk_size, uint64_t threads, Callback progress_callback, uint64_t progress_every,
    std::optional<uint64_t> mmap_window_mb) {
  // The scalar arguments are checked first, before any array is read or the PLINK set is opened.
  if (chunk_size == 0) return err(ErrKind::Value, "chunk_size must be > 0");
  QV_TRY(check_filter_thresholds(maf_threshold, max_missing_rate, het_threshold));
  const auto model = parse_genetic_model(genetic_model);
  if (!model) return err(ErrKind::Value, "genetic_model must be one of: add, dom, rec, het");
  if (mmap_window_mb && *mmap_window_mb == 0)
    return err(ErrKind::Value, "mmap_window_mb must be > 0");
  QV_TRY(require_contiguous(y));
  const size_t n = y.size();
  if (x.shape(0) != n) return err("X.n_rows must equal len(y)");
  const size_t q0 = x.shape(1);
  QV_TRY(check_n(x, n));
  QV_TRY(check_finite_model(y, x, "sample_ids"));
  Model design(y, x);
  QV_TRY(design.check_fit());
  QV_TRY(check_given_ixx(ixx, q0));

  const std::string pfx = normalize_plink_prefix(prefix);
  // When mmap_window_mb is given, the set is opened windowed with that size. Otherwise it is
  // opened as a whole.
  auto opened = mmap_window_mb
                    ? open_bed_source_windowed(pfx, false, false, *mmap_window_mb, 0.0f, 1.0f, 0.02f)
                    : open_bed_source(pfx, false, false, 0.0f, 1.0f, 0.02f);
  if (!opened) return opened.take_error();
  BedSource source = std::move(opened.value());
  // Writing the result over one of the set's own files would destroy the
  // input while it is read.
  const std::string set_files[] = {pfx + ".bed", pfx + ".bim", pfx + ".fam"};
  // Compared as files rather than as strings, so a different spelling of the same path is also
  // refused.
  if (is_same_file_as_any(out_tsv, set_files))
    return err(ErrKind::Value,
               fmt::format("out_tsv must not be a file of the input PLINK set: {}", out_tsv));
  // Sample IDs are resolved against the set's own sample list. The selected count must then equal
  // len(y), because y's rows follow the selection order.
  auto selection = resolve_sample_selection(source.sample_ids(), std::move(sample_ids), std::nullopt,
                                            {set_files[2], /*takes_indices=*/false});
  if (!selection) return selection.take_error();
  if (selection->indices.size() != n)
    return err(fmt::format("sample_ids length mismatch: selected n={} but len(y)={}",
                           selection->indices.size(), n));
  auto pool = Pool::for_threads(threads);
  if (!pool) return pool.take_error();

  StreamScan scan;
  scan.model = design.scan;
  scan.source = &source;
  scan.samples = std::move(selection->indices);
  // The last threshold flag is true for every genetic model except add.
  scan.prep.qc = SiteQcThresholds{maf_threshold, max_missing_rate, het_threshold, true,
                                  *model != GeneticModel::Add};
  scan.prep.coding = *model;
  scan.prep.snps_only = snps_only;
  scan.chunk_size = chunk_size;
  // Progress defaults to once per chunk.
  scan.progress_every = progress_every ? progress_every : chunk_size;
  // Parallel reading is turned on only for a nonzero thread count.
  scan.parallel_read = threads > 0;
  scan.out_tsv = out_tsv;
  PyProgress prog(progress_callback, ProgressRoute::Exception);
  auto r = nogil([&] { return lm_stream_scan(scan, *pool, prog); });
  if (!r) return r.take_error();
  // The two counts from the stream scan are returned to Python as a tuple.
  return std::make_tuple(r->first, r->second);
}

}  // namespace qv::py
