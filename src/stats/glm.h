// The per-marker least-squares test shared by every linear-model scan, its
// p-values, and the covariate inverse (X'X)^-1 from a QR of X.
//
// A scan regresses y (n samples) on [X g]: X (n x q0) holds the covariates
// shared by all markers, g the marker's dosages. ixx = (X'X)^-1, X'y and y'y
// are computed once; each marker then needs only X'g, g'g and g'y, and a
// bordered-inverse update gives the (q0+1) x (q0+1) inverse of its design.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "stats/common.h"

namespace qv {

// Scratch of one parallel task, reused for every marker the task takes.
struct GlmWorkspace {
  std::vector<double> xg;    // q0: the marker's X'g
  std::vector<double> b;     // q0: ixx * X'g
  std::vector<double> rhs;   // q0+1: [X'y; g'y]
  std::vector<double> coef;  // q0+1: covariates first, marker last
  std::vector<double> m;     // (q0+1)^2: bordered inverse, row-major
  explicit GlmWorkspace(size_t q0)
      : xg(q0), b(q0), rhs(q0 + 1), coef(q0 + 1), m((q0 + 1) * (q0 + 1)) {}
};

struct GlmCovariateMap;

// Read-only constants of one scan.
struct GlmScan {
  std::span<const double> x;    // n x q0, row-major
  std::span<const double> y;    // n
  std::span<const double> ixx;  // q0 x q0, row-major
  std::span<const double> xty;  // q0
  double yty = 0.0;
  uint64_t n = 0;
  size_t q0 = 0;
  // Set by GlmUnitModel::scan (x, y at unit size): the collinearity and
  // perfect-fit tests are relative, a marker's beta and se are multiplied by
  // y_scale, covariate statistics go back to the caller's columns through
  // `covariates`, and a result the mapping takes past the double range sets
  // *out_of_range (when given). Unset: the formulas act on the data as given.
  bool unit = false;
  double y_scale = 1.0;
  const GlmCovariateMap* covariates = nullptr;
  std::atomic<bool>* out_of_range = nullptr;
};

// The way back from a unit-size fit to the caller's covariate columns.
// Caller's column j is column basis_row[j] of W's rows (the kept columns, in
// order), or -1 when the data do not fix its coefficient: it adds nothing to
// the span, or a column that adds nothing is a combination of it. With T the
// kept (prescaled) columns on the basis, T = basis' x / n (upper triangular)
// and W = T^-1, column j's coefficient at unit size is W_row (a + c) and its
// variance sigma2 (wiw_row + inv (W_row b)^2), for the fit's basis
// coefficients c, b = ixx X'g and inv (glm_marker_fit); in the caller's
// units both are multiplied by y_unit 2^exp[j] (y's scale over the column's).
struct GlmCovariateMap {
  size_t q0 = 0;                     // the caller's columns
  size_t rank = 0;                   // kept columns = basis columns
  std::vector<ptrdiff_t> basis_row;  // q0
  std::vector<int> exp;              // q0
  double y_unit = 1.0;               // the residual's power of two
  std::vector<double> w;             // rank x rank, row-major, upper triangular
  std::vector<double> a;             // rank: y's coordinates on the basis, at unit size
  std::vector<double> wiw;           // rank: diag(W ixx W')
};

// The covariate side of a scan at unit size. Each column of x and y are
// first divided by the power of two that brings their largest magnitude
// into [1, 2) (exact; no sum of squares below can leave the double range);
// x then goes to an orthonormal basis of its span times sqrt(n)
// (unit_scale_design: a column that adds nothing is dropped, so the scan's
// df use the rank) and y to its residual off that basis, divided by the power
// of two nearest its root mean square (unit_scale_phenotype), or to zeros
// when that residual is the rounding of an exact fit. The scan runs on x
// (n x rank), y and ixx = I/n: its formulas meet no offset and no unit of
// the caller's. Requires x.size() >= n*q0, y.size() >= n, finite values,
// n > 0.
struct GlmUnitModel {
  std::span<double> x;      // n x rank, row-major, in x_storage
  std::vector<double> x_storage;
  std::vector<double> y;    // n
  std::vector<double> ixx;  // rank x rank: I / n
  std::vector<double> xty;  // rank
  double yty = 0.0;
  double y_scale = 1.0;     // a power of two: y's units over the scan's
  uint64_t n = 0;
  bool exact_fit = false;   // y lies in the covariates' span
  GlmCovariateMap covariates;
  // The scan's constants (views into this model, which must outlive it).
  GlmScan scan(std::atomic<bool>* out_of_range) const;
  // x views x_storage: a move keeps the buffer, a copy would not.
  GlmUnitModel() = default;
  GlmUnitModel(GlmUnitModel&&) = default;
  GlmUnitModel& operator=(GlmUnitModel&&) = default;
  GlmUnitModel(const GlmUnitModel&) = delete;
  GlmUnitModel& operator=(const GlmUnitModel&) = delete;
};
GlmUnitModel glm_unit_model(std::span<const double> x, size_t n, size_t q0,
                            std::span<const double> y);

// The error of a scan whose results, mapped back to the caller's units, pass
// the double range (set in GlmScan::out_of_range).
Status glm_range_status(const GlmScan& s);

// X'y (sums over samples in order) and y'y.
void glm_cross_moments(std::span<const double> x, std::span<const double> y, size_t q0,
                       std::vector<double>& xty, double& yty);

struct GlmFit {
  double inv = 0.0;     // 1/s, or 0 for a marker collinear with the covariates
  int32_t df = 0;       // n - q0 - 1, or n - q0 when collinear
  double sigma2 = 0.0;  // rss / df (when fitted)
  bool fitted = false;  // false when df <= 0
};

// Fit of y on [X g] from the marker moments (ws.xg holds X'g).
GlmFit glm_marker_fit(const GlmScan& s, double gg, double gy, GlmWorkspace& ws);

// m = [[ixx + b b' inv, -b inv], [-b' inv, inv]], (q0+1)^2 row-major.
void glm_bordered_inverse(std::span<const double> ixx, std::span<const double> b, double inv,
                          size_t q0, std::span<double> m);

// beta, se, pwald, plrt of the marker; all NaN when it cannot be tested.
std::array<double, 4> glm_marker_test(const GlmScan& s, double gg, double gy, GlmWorkspace& ws);

// Two-sided Student-t tail I_x(df/2, 1/2) at x = df/(df+t^2), clamped to
// [DBL_MIN, 1]; an infinite t gives DBL_MIN, a NaN t gives NaN.
double student_t_two_sided_p(int32_t df, double t);
// Continued-fraction factor of the regularised incomplete beta (modified
// Lentz, at most 200 terms, tolerance 3e-14).
double incomplete_beta_cf(double a, double b, double x);
// Likelihood-ratio p-value: chi-square(1) tail of n*ln(1 + t^2/df); NaN
// when t^2 is infinite or the statistic is negative or not finite.
double glm_lrt_p(uint64_t n, double t, int32_t df);
// Upper-tail chi-square(1) p-value of x: 1 for x not a finite number above
// 0, else erfc(sqrt(x/2)) clamped to [DBL_MIN, 1] (1 when not finite).
double chi2_df1_p(double x);

// Sample selection of a packed row: the identity (all n_samples in order) or
// per position a byte index and a bit shift of its 2-bit code.
struct PackedSelection {
  bool identity = true;
  std::vector<uint32_t> byte_idx;
  std::vector<uint8_t> shift;
};
PackedSelection packed_selection(std::span<const size_t> samples, uint64_t n_samples);

// Markers are tested in groups of up to kGlmLanes: their values are decoded
// into one interleaved buffer (value of sample i in lane l at i*kGlmLanes + l)
// and their moments are formed in one pass over the samples. Every lane's
// sums still run over the samples in order, so a marker's moments do not
// depend on its group or lane.
inline constexpr size_t kGlmLanes = 4;

// Scratch of one task. The decode buffer is the calling thread's own,
// kept between calls (it is large enough that a fresh allocation per task
// would cost page faults).
struct GlmGroupScratch {
  std::span<double> dec;  // n * kGlmLanes, interleaved
  std::vector<double> xg;  // kGlmLanes * q0, lane after lane
  double gg[kGlmLanes] = {};
  double gy[kGlmLanes] = {};
  GlmGroupScratch(uint64_t n, size_t q0);
};

// Lane `lane` <- a dense float32 row (element i at g[i*stride]), widened.
void decode_dense_lane(const float* g, ptrdiff_t stride, uint64_t n, double* dec, size_t lane);
// Values of the four PLINK codes 00, 01 (missing), 10, 11 of a packed row:
// 0, miss, 1, 2, or 2, miss, 1, 0 when flipped; miss = max(2*maf, 0) either
// way (0 for a NaN maf).
void packed_code_table(bool flip, float maf, double table[4]);
// Lane `lane` <- a packed row through its code table.
void decode_packed_lane(const uint8_t* row, const double table[4], const PackedSelection& sel,
                        uint64_t n, double* dec, size_t lane);
// Lane `lane` <- zeros (unused lanes of a short group).
void clear_lane(uint64_t n, double* dec, size_t lane);

// Decodes `lanes` dense float32 rows (element i of row l at rows[l][i*stride])
// into gs.dec, clears the other lanes and forms the group moments.
void glm_dense_group_moments(const GlmScan& s, const float* const rows[], ptrdiff_t stride,
                             size_t lanes, GlmGroupScratch& gs);

// X'g, g'g and g'y of the group's lanes from gs.dec. AVX2 when the CPU has
// it (QV_GLM_FORCE_SCALAR=1 forces the scalar loop); both give the same bits.
void glm_group_moments(const GlmScan& s, GlmGroupScratch& gs);

// Up to four packed rows tested together; unused lanes point at any valid
// row and have an all-zero table.
struct PackedGroup {
  const uint8_t* rows[kGlmLanes] = {};
  double table[kGlmLanes][4] = {};
};
// Moments of a packed group, decoded on the fly (same bits as decoding the
// rows into gs.dec and calling glm_group_moments).
void glm_packed_group_moments(const GlmScan& s, const PackedGroup& pg, const PackedSelection& sel,
                              GlmGroupScratch& gs);  // "avx2" or "scalar"

inline constexpr const char* kGlmNoColumns = "X has zero columns";

// ixx = (X'X)^-1 from a Householder QR of X (row-major n x q0) without
// forming X'X, on the columns divided by powers of two near their largest
// magnitudes (ixx scaled back). R is inverted by back substitution unless a
// pivot of R is at or below 1e-12 times the largest one (a rank-deficient or
// numerically singular design); then an SVD pseudo-inverse of R dropping
// singular values at or below max(1, s_max)*1e-12 is used. n is judged
// against the design's rank (design_rank): a design with fewer rows than
// columns but more than its rank gets the pseudo-inverse of its span.
Result<std::vector<double>> ixx_from_x_qr(std::span<const double> x, size_t n, size_t q0);

}  // namespace qv
