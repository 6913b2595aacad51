#include "stats/rsvd.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include "stats/parallel.h"
#include <tbb/task_group.h>

#include "math/bed_decode.h"
#include "math/bedmath.h"
#include "math/blas.h"
#include "math/chacha.h"
#include "math/eigh.h"
#include "math/random.h"

namespace qv {

namespace {

template <class T>
Result<std::vector<T>> zeros(const char* what, size_t rows, size_t cols) {
  return rsvd_zeros<T>(what, rows, cols);
}

// Marsaglia and Tsang's ziggurat for the standard normal with 256 layers:
// layer boundaries x[0] (the base strip's virtual width) > x[1] = R > ... >
// x[256] = 0, each layer of area V. One 64-bit output per attempt: its low 8
// bits pick the layer, bit 8 the sign, the top 53 bits the abscissa.
struct Ziggurat {
  static constexpr double kR = 3.654152885361009;
  static constexpr double kV = 0.00492867323399;
  double x[257];
  double f[257];
  Ziggurat() {
    auto pdf = [](double t) { return std::exp(-0.5 * t * t); };
    x[0] = kV / pdf(kR);
    x[1] = kR;
    for (int i = 2; i < 256; ++i) x[i] = std::sqrt(-2.0 * std::log(kV / x[i - 1] + pdf(x[i - 1])));
    x[256] = 0.0;
    for (int i = 0; i <= 256; ++i) f[i] = pdf(x[i]);
  }
};

const Ziggurat& ziggurat() {
  static const Ziggurat z;
  return z;
}

double ziggurat_normal(ChaChaRng& rng, const Ziggurat& z) {
  for (;;) {
    const uint64_t u = rng.next_u64();
    const size_t i = u & 0xFF;
    const double sign = ((u >> 8) & 1) ? -1.0 : 1.0;
    const double x = static_cast<double>(u >> 11) * 0x1.0p-53 * z.x[i];
    if (x < z.x[i + 1]) return sign * x;
    if (i == 0) {
      // Tail beyond R.
      for (;;) {
        const double a = -std::log(uniform01_open0(rng)) / Ziggurat::kR;
        const double b = -std::log(uniform01_open0(rng));
        if (b + b >= a * a) return sign * (Ziggurat::kR + a);
      }
    }
    const double y = z.f[i] + uniform01(rng) * (z.f[i + 1] - z.f[i]);
    if (y < std::exp(-0.5 * x * x)) return sign * x;
  }
}

// Singular values at or below this share of the largest are null directions
// of thin_svd: the float32 eigenvectors leave X v about 1e-7 of the largest
// singular value uncertain.
constexpr float kNullSingularRatio = 1e-5f;
// Eigenvalues of a Gram matrix are floored here before their square roots.
constexpr double kGramEigenFloor = 1e-12;

// Total order of doubles as signed integers (NaN of either sign at the ends).
int64_t total_order_key(double d) {
  const auto b = std::bit_cast<int64_t>(d);
  return b < 0 ? b ^ std::numeric_limits<int64_t>::max() : b;
}

// Dosage of a 2-bit code: 00 -> 0, 10 -> 1, 11 -> 2; 01 (missing) -> -1.
constexpr int8_t kCodeDosage[4] = {0, -1, 1, 2};

inline int code_at(const uint8_t* row, size_t s) { return (row[s >> 2] >> ((s & 3) * 2)) & 3; }

// Centred values of the three dosages of row j: A = g' - 2 maf in float32.
struct RowCentres {
  float a[4];
};
inline RowCentres row_centres(const PackedRowStats& st, size_t j) {
  const float c = st.row_maf[j] * 2.0f;
  RowCentres r{};
  for (int code = 0; code < 4; ++code) {
    const int g = kCodeDosage[code];
    if (g < 0) continue;
    const float gf = static_cast<float>(g);
    r.a[code] = st.row_flip[j] ? (2.0f - gf) - c : gf - c;
  }
  return r;
}

Status check_packed_len(const PackedSubsetView& v, const char* msg) {
  if (!v.rows.empty()) {
    if (v.rows.size() != v.m || v.bytes_per_snp == 0 || v.data_len % v.bytes_per_snp != 0 ||
        v.rows.back() >= v.data_len / v.bytes_per_snp)
      return err(msg);
    return ok_status();
  }
  size_t need = 0;
  if (__builtin_mul_overflow(v.m, v.bytes_per_snp, &need) || need != v.data_len) return err(msg);
  return ok_status();
}

// S is 0 .. n_sel - 1 in order: rows are read byte by byte.
bool selects_all_samples(const PackedSubsetView& v) {
  const size_t n = v.sel.size();
  if (n == 0 || v.sel[n - 1] != n - 1) return false;
  for (size_t t = 0; t < n; ++t)
    if (v.sel[t] != t) return false;
  return true;
}

inline const uint8_t* row_ptr(const PackedSubsetView& v, size_t j) {
  return v.data + (v.rows.empty() ? j : v.rows[j]) * v.bytes_per_snp;
}

}  // namespace

Error alloc_error(const char* what, size_t rows, size_t cols) {
  return err(ErrKind::Memory, fmt::format("cannot allocate the {} ({} x {} values)", what, rows, cols));
}

Result<std::vector<float>> gaussian_test_matrix_f32(size_t rows, size_t cols, uint64_t seed) {
  auto out = zeros<float>("test matrix", rows, cols);
  if (!out) return out.take_error();
  auto rng = ChaChaRng::from_u64_seed(seed, 12);
  const Ziggurat& z = ziggurat();
  for (auto& e : *out) e = static_cast<float>(ziggurat_normal(rng, z));
  return out;
}

namespace {

// Singular values (descending, floored at 1e-6) and right singular vectors of
// a matrix X from its float64 Gram matrix X^T X (cols x cols, symmetric).
Result<ThinSvd> gram_singular_pairs(std::span<const double> gram, size_t cols) {
  auto eig = symmetric_eigh_f64_row_major(gram, cols, false, true);
  if (!eig) return eig.take_error();
  const auto& lam = eig->eigenvalues;
  const auto& vec = *eig->eigenvectors;
  std::vector<size_t> order(cols);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return total_order_key(lam[a]) > total_order_key(lam[b]); });
  ThinSvd out;
  out.s.resize(cols);
  out.v.resize(cols * cols);
  for (size_t j = 0; j < cols; ++j) {
    const double l = lam[order[j]];
    const double floored = l > kGramEigenFloor ? l : kGramEigenFloor;
    out.s[j] = std::sqrt(static_cast<float>(floored));
    for (size_t r = 0; r < cols; ++r) out.v[r * cols + j] = static_cast<float>(vec[r * cols + order[j]]);
  }
  return out;
}

// Singular values at or below this bound are null directions: a share of
// the largest, and the floor itself (a matrix of zeros, such as the centred
// genotypes of one sample or of identical ones, is null in every direction).
float null_singular_cut(const std::vector<float>& s) {
  return std::max(std::sqrt(static_cast<float>(kGramEigenFloor)), s[0] * kNullSingularRatio);
}

// Copies the lower triangle of a cols x cols matrix into its upper one.
void mirror_lower(std::vector<double>& w, size_t cols) {
  for (size_t j = 0; j < cols; ++j)
    for (size_t l = j + 1; l < cols; ++l) w[j * cols + l] = w[l * cols + j];
}

}  // namespace

Result<ThinSvd> thin_svd(std::span<const float> values, size_t rows, size_t cols, ProgressSink* interrupt,
                         bool want_u) {
  if (rows == 0 || cols == 0) return err("invalid matrix shape for thin SVD");
  size_t expected = 0;
  if (__builtin_mul_overflow(rows, cols, &expected) || values.size() != expected)
    return err(fmt::format("matrix buffer size mismatch in thin SVD: len={}, expected={}", values.size(),
                           rows * cols));
  auto w = zeros<double>("Gram matrix", cols, cols);
  if (!w) return w.take_error();
  std::vector<double> xd(cols);
  for (size_t i = 0; i < rows; ++i) {
    if (interrupt && i % 1024 == 0) QV_TRY(interrupt->check_interrupt());
    const float* x = values.data() + i * cols;
    for (size_t c = 0; c < cols; ++c) xd[c] = static_cast<double>(x[c]);
    for (size_t j = 0; j < cols; ++j) {
      double* wr = w->data() + j * cols;
      const double xj = xd[j];
      for (size_t l = 0; l <= j; ++l) wr[l] += xd[l] * xj;
    }
  }
  mirror_lower(*w, cols);
  auto pairs = gram_singular_pairs(*w, cols);
  if (!pairs) return pairs.take_error();
  ThinSvd out = std::move(*pairs);
  if (!want_u) return out;
  auto u = zeros<float>("left singular vectors", rows, cols);
  if (!u) return u.take_error();
  // Directions the Gram matrix cannot resolve (the floored singular values of
  // a rank-deficient input, far below the largest) get zero columns: X v / s
  // would turn their rounding noise into basis vectors of large norm.
  const float s_cut = null_singular_cut(out.s);
  for (size_t i = 0; i < rows; ++i) {
    const float* x = values.data() + i * cols;
    for (size_t j = 0; j < cols; ++j) {
      if (!(out.s[j] > s_cut)) continue;
      double acc = 0.0;
      for (size_t l = 0; l < cols; ++l)
        acc += static_cast<double>(out.v[l * cols + j]) * static_cast<double>(x[l]);
      (*u)[i * cols + j] = static_cast<float>(acc * (1.0 / static_cast<double>(out.s[j])));
    }
  }
  out.u = std::move(*u);
  return out;
}

Result<std::vector<float>> basis_times_vectors(std::span<const float> q, std::span<const float> v, size_t rows,
                                               size_t l, size_t k) {
  auto ev = zeros<float>("eigenvectors", rows, k);
  if (!ev) return ev.take_error();
  for (size_t t = 0; t < rows; ++t)
    for (size_t c = 0; c < k; ++c) {
      double acc = 0.0;
      for (size_t i = 0; i < l; ++i) acc += static_cast<double>(v[i * l + c]) * static_cast<double>(q[t * l + i]);
      (*ev)[t * k + c] = static_cast<float>(acc);
    }
  return ev;
}

uint64_t rsvd_tile_size() {
  const auto v = env_u64("QORVEL_ADMX_RSVD_TILE");
  if (!v) return 1024;
  return *v == 0 ? 1 : *v;
}

Result<std::vector<float>> rsvd_sketch_basis(std::vector<float> y, size_t n, size_t kp) {
  auto svd = thin_svd(y, n, kp);
  if (!svd) return svd.take_error();
  return std::move(svd->u);
}

Status rsvd_power_iterations(const RsvdProduct& a_times, const RsvdProduct& at_times, std::vector<float>& q,
                             size_t n, size_t kp, size_t k_eff, uint64_t power, float tol, ProgressSink* interrupt) {
  std::vector<float> prev(kp, 0.0f);
  float alpha = 0.0f;
  for (uint64_t it = 0; it < power; ++it) {
    if (interrupt) QV_TRY(interrupt->check_interrupt());
    auto b = a_times(q);
    if (!b) return b.take_error();
    auto z = at_times(*b);
    if (!z) return z.take_error();
    b->clear();
    b->shrink_to_fit();
    for (size_t i = 0; i < z->size(); ++i) (*z)[i] = (*z)[i] - alpha * q[i];
    auto svd = thin_svd(*z, n, kp);
    if (!svd) return svd.take_error();
    q = std::move(svd->u);
    const std::vector<float>& s = svd->s;
    if (it == 0) {
      for (size_t j = 0; j < kp; ++j) prev[j] = s[j] + alpha;
    } else {
      float maxrel = 0.0f;
      for (size_t j = 0; j < k_eff; ++j) {
        const float e = s[j] + alpha;
        const float rel = std::fabs(e - prev[j]) / std::max(e, 1e-12f);
        prev[j] = e;
        if (rel > maxrel) maxrel = rel;  // a NaN never counts
      }
      if (maxrel < tol) break;
    }
    const float s_min = s[kp - 1];
    if (alpha < s_min) alpha = (alpha + s_min) * 0.5f;
  }
  return ok_status();
}

namespace {

// Eigen-pairs of A^T A / varsum from the singular pairs of A Q: S^2 / varsum
// and the first k_eff columns of Q V (of V itself for an empty q, Q = I).
Result<RsvdSamplePairs> pairs_of_singular(const ThinSvd& svd, std::span<const float> q, size_t n, size_t kp,
                                          size_t k_eff, double varsum) {
  RsvdSamplePairs out;
  out.eigvals.resize(k_eff);
  const float vs = static_cast<float>(varsum);
  for (size_t i = 0; i < k_eff; ++i) out.eigvals[i] = svd.s[i] * svd.s[i] / vs;
  if (q.empty()) {
    auto ev = zeros<float>("eigenvectors", n, k_eff);
    if (!ev) return ev.take_error();
    for (size_t t = 0; t < n; ++t) std::copy_n(svd.v.data() + t * kp, k_eff, ev->data() + t * k_eff);
    out.eigvecs = std::move(*ev);
    return out;
  }
  auto ev = basis_times_vectors(q, svd.v, n, kp, k_eff);
  if (!ev) return ev.take_error();
  out.eigvecs = std::move(*ev);
  return out;
}

}  // namespace

Result<RsvdSamplePairs> rsvd_sample_pairs(std::span<const float> g, size_t m, std::span<const float> q, size_t n,
                                          size_t kp, size_t k_eff, double varsum, ProgressSink* interrupt) {
  auto svd = thin_svd(g, m, kp, interrupt, false);
  if (!svd) return svd.take_error();
  return pairs_of_singular(*svd, q, n, kp, k_eff, varsum);
}

Result<PackedRowStats> packed_subset_row_stats(const PackedSubsetView& v, ProgressSink& interrupt) {
  QV_TRY(check_packed_len(v, "packed buffer length mismatch in packed_subset_row_stats"));
  PackedRowStats st;
  auto maf = try_make_vector<float>(v.m);
  auto flip = try_make_vector<uint8_t>(v.m);
  if (!maf || !flip) return alloc_error("row statistics", v.m, 1);
  st.row_maf = std::move(*maf);
  st.row_flip = std::move(*flip);
  const bool all = selects_all_samples(v);
  double varsum = 0.0;
  for (size_t j = 0; j < v.m; ++j) {
    if (j % 1024 == 0) QV_TRY(interrupt.check_interrupt());
    const uint8_t* row = row_ptr(v, j);
    uint64_t called = 0, dosage = 0;
    if (all) {
      const RowCodeCounts c = count_packed_row_codes(row, v.sel.size());
      called = row_called(c, v.sel.size());
      dosage = row_allele_sum(c);
    } else {
      uint64_t count[4] = {0, 0, 0, 0};
      for (size_t s : v.sel) ++count[code_at(row, s)];
      called = count[0] + count[2] + count[3];
      dosage = count[2] + 2 * count[3];
    }
    if (called == 0) continue;
    const double p = static_cast<double>(dosage) / (2.0 * static_cast<double>(called));
    const bool flipped = p > 0.5;
    const double mafd = flipped ? 1.0 - p : p;
    st.row_flip[j] = flipped ? 1 : 0;
    st.row_maf[j] = static_cast<float>(mafd);
    varsum += 2.0 * mafd * (1.0 - mafd);
  }
  st.varsum = varsum;
  return st;
}

namespace {

// Both products decode a few rows at a time into centred float32 values
// (missing codes give 0) and hand them to SGEMM: on 5000 samples x 200000
// markers this is several times faster than adding one scaled row of X per
// called code (bench/rsvd.py).
constexpr size_t kDecodeRowsAOmega = 16;
constexpr size_t kDecodeRowsAtOmega = 64;

// Centred values of positions [t0, t0 + w) of S in row j, through the
// row's code table; `map` holds those positions when S is not 0 .. n_sel - 1
// or t0 is not on a byte boundary.
void decode_centred(const PackedSubsetView& v, const PackedRowStats& st, size_t j, const SampleSubsetMap* map,
                    size_t t0, size_t w, float* out) {
  const uint8_t* row = row_ptr(v, j);
  const RowCentres rc = row_centres(st, j);
  const CodeValueTable table{rc.a[0], rc.a[1], rc.a[2], rc.a[3]};
  if (map) decode_packed_subset_f32(row, *map, table, out);
  else decode_packed_row_f32(row + t0 / 4, w, packed_byte_lut().codes(), table, out);
}

// The subset map of positions [t0, t0 + w) of S, or none when those
// positions are whole bytes of the rows from t0 on.
std::optional<SampleSubsetMap> positions_map(const PackedSubsetView& v, bool all, size_t t0, size_t w) {
  if (all && t0 % 4 == 0) return std::nullopt;
  return build_sample_subset_map(std::span<const uint64_t>(v.sel.data() + t0, w));
}

Status check_blas_dims(size_t a, size_t b, size_t c, const char* what) {
  constexpr size_t kMax = static_cast<size_t>(std::numeric_limits<int>::max());
  if (a > kMax || b > kMax || c > kMax) return err(fmt::format("{} too large for SGEMM", what));
  return ok_status();
}

}  // namespace

Result<std::vector<float>> packed_subset_a_omega(const PackedSubsetView& v, const PackedRowStats& st,
                                                 std::span<const float> x, size_t l, ProgressSink& interrupt) {
  QV_TRY(check_packed_len(v, "packed buffer length mismatch in packed subset A*Omega"));
  if (st.row_maf.size() != v.m || st.row_flip.size() != v.m)
    return err("row stats length mismatch in packed subset A*Omega");
  if (x.size() != v.sel.size() * l) return err("omega shape mismatch in packed subset A*Omega");
  const size_t n_sel = v.sel.size();
  QV_TRY(check_blas_dims(n_sel, l, kDecodeRowsAOmega, "packed subset A*Omega"));
  auto outv = zeros<float>("marker-space block", v.m, l);
  if (!outv) return outv.take_error();
  if (!can_allocate(kDecodeRowsAOmega, n_sel, sizeof(float))) return alloc_error("decoded rows", kDecodeRowsAOmega, n_sel);
  float* out = outv->data();
  const auto map = positions_map(v, selects_all_samples(v), 0, n_sel);
  tbb::enumerable_thread_specific<std::vector<float>> scratch(
      [&] { return std::vector<float>(kDecodeRowsAOmega * n_sel); });
  const size_t block = std::min<size_t>(v.m, 512);
  for (size_t b0 = 0; b0 < v.m; b0 += block) {
    QV_TRY(interrupt.check_interrupt());
    const size_t b1 = std::min(v.m, b0 + block);
    const size_t chunks = (b1 - b0 + kDecodeRowsAOmega - 1) / kDecodeRowsAOmega;
    run_in_global_pool([&] {
      pool_for(size_t{0}, chunks, [&](size_t c) {
        const size_t j0 = b0 + c * kDecodeRowsAOmega, j1 = std::min(b1, j0 + kDecodeRowsAOmega);
        float* d = scratch.local().data();
        for (size_t j = j0; j < j1; ++j) decode_centred(v, st, j, map ? &*map : nullptr, 0, n_sel, d + (j - j0) * n_sel);
        // Z[j0..j1) (row-major rows x l) = D (rows x n_sel) X (n_sel x l),
        // written column-major as Z^T = X^T D^T.
        blas_sgemm(kBlasNoTrans, kBlasNoTrans, static_cast<int>(l), static_cast<int>(j1 - j0),
                   static_cast<int>(n_sel), x.data(), static_cast<int>(l), d, static_cast<int>(n_sel), 0.0f,
                   out + j0 * l, static_cast<int>(l));
      });
    });
  }
  return outv;
}

Result<std::vector<float>> packed_subset_at_omega(const PackedSubsetView& v, const PackedRowStats& st,
                                                  std::span<const float> x, size_t l, uint64_t tile,
                                                  ProgressSink& interrupt) {
  QV_TRY(check_packed_len(v, "packed buffer length mismatch in packed subset A^T*Omega"));
  if (st.row_maf.size() != v.m || st.row_flip.size() != v.m)
    return err("row stats length mismatch in packed subset A^T*Omega");
  if (x.size() != v.m * l) return err("omega shape mismatch in packed subset A^T*Omega");
  const size_t n_sel = v.sel.size();
  auto outv = zeros<float>("sample-space block", n_sel, l);
  if (!outv) return outv.take_error();
  const size_t w = static_cast<size_t>(std::min<uint64_t>(n_sel, std::max<uint64_t>(tile, 1)));
  QV_TRY(check_blas_dims(w, l, kDecodeRowsAtOmega, "packed subset A^T*Omega"));
  if (!can_allocate(w, l, sizeof(float))) return alloc_error("tile buffer", w, l);
  if (!can_allocate(kDecodeRowsAtOmega, w, sizeof(float))) return alloc_error("decoded rows", kDecodeRowsAtOmega, w);
  const bool all = selects_all_samples(v);
  const size_t chunks = (v.m + kDecodeRowsAtOmega - 1) / kDecodeRowsAtOmega;
  tbb::enumerable_thread_specific<std::vector<float>> decoded(
      [&] { return std::vector<float>(kDecodeRowsAtOmega * w); });
  for (size_t t0 = 0; t0 < n_sel; t0 += w) {
    QV_TRY(interrupt.check_interrupt());
    const size_t wt = std::min(w, n_sel - t0);
    const auto map = positions_map(v, all, t0, wt);
    tbb::enumerable_thread_specific<std::vector<float>> bufs([&] { return std::vector<float>(wt * l, 0.0f); });
    run_in_global_pool([&] {
      pool_for(size_t{0}, chunks, [&](size_t c) {
        const size_t j0 = c * kDecodeRowsAtOmega, j1 = std::min(v.m, j0 + kDecodeRowsAtOmega);
        float* d = decoded.local().data();
        for (size_t j = j0; j < j1; ++j) decode_centred(v, st, j, map ? &*map : nullptr, t0, wt, d + (j - j0) * wt);
        // buf (row-major wt x l) += D^T X[j0..j1), written column-major as
        // buf^T += X^T D with D stored column-major wt x rows.
        blas_sgemm(kBlasNoTrans, kBlasTrans, static_cast<int>(l), static_cast<int>(wt), static_cast<int>(j1 - j0),
                   x.data() + j0 * l, static_cast<int>(l), d, static_cast<int>(wt), 1.0f, bufs.local().data(),
                   static_cast<int>(l));
      });
    });
    float* out = outv->data() + t0 * l;
    for (const auto& b : bufs)
      for (size_t i = 0; i < wt * l; ++i) out[i] += b[i];
  }
  return outv;
}

namespace {

// Selections up to this size are decomposed exactly at the default sketch
// width: there the exact decomposition is the faster one. On a
// four-population panel of 100000 markers, k = 10 and the defaults, it took
// 0.1-0.26 of the sketch's time at 120 samples, 0.94-1.03 at 480 and 1.3-2.4
// at 640, on pools of one, two and four threads alike (bench/rsvd.py paths).
// The sketch, stopped early on the flat bulk after the structure axes, leaves
// those eigenvalues up to about 11 % low at any size (bench/rsvd.py accuracy,
// on two real panels and a generated one); the structure axes are good to 1e-5.
constexpr size_t kExactPathMaxSamples = 480;

// Markers per Ctrl+C check of the Gram matrix.
constexpr size_t kGramBlock = 4096;
// Markers per float32 product of the Gram matrix: its sums of at most this
// many terms are exact to about 1e-6 before they are added in float64.
constexpr size_t kGramRows = 1024;
// Rows of the Gram matrix per pool task.
constexpr size_t kGramPanel = 64;

// A^T A (n_sel x n_sel, both triangles): blocks of rows of A decoded on the
// pool, multiplied in float32 and added in float64. The product of a block is
// cut into panels of Gram rows, one pool task and one single-threaded SGEMM
// each (the part of the panel on or left of the diagonal), so every value is
// summed in the same order whatever the pool, and the BLAS never runs threads
// of its own: on a loaded machine a threaded SYRK took 4-8 times longer than
// on one thread (bench/rsvd.py paths). Memory stays the Gram matrix and one
// block whatever the selection; float32 products take half the time of
// float64 and keep the eigenvalues within about 1e-5 of the float64 ones.
Result<std::vector<double>> packed_subset_gram(const PackedSubsetView& v, const PackedRowStats& st,
                                               ProgressSink& interrupt) {
  const size_t n = v.sel.size();
  const size_t rows = std::min(kGramRows, v.m);
  QV_TRY(check_blas_dims(n, rows, 1, "packed subset Gram matrix"));
  auto outv = zeros<double>("Gram matrix", n, n);
  if (!outv) return outv.take_error();
  auto part = zeros<float>("Gram matrix block", n, n);
  if (!part) return part.take_error();
  if (!can_allocate(rows, n, sizeof(float))) return alloc_error("decoded rows", rows, n);
  const auto map = positions_map(v, selects_all_samples(v), 0, n);
  std::vector<float> f(rows * n);
  const size_t panels = (n + kGramPanel - 1) / kGramPanel;
  const int ni = static_cast<int>(n);
  for (size_t b0 = 0; b0 < v.m; b0 += kGramBlock) {
    QV_TRY(interrupt.check_interrupt());
    const size_t b1 = std::min(v.m, b0 + kGramBlock);
    for (size_t r0 = b0; r0 < b1; r0 += rows) {
      const size_t r1 = std::min(b1, r0 + rows);
      run_in_global_pool([&] {
        pool_for(r0, r1, [&](size_t j) {
          decode_centred(v, st, j, map ? &*map : nullptr, 0, n, f.data() + (j - r0) * n);
        });
        // The decoded rows are the column-major n x rows matrix X; panel
        // [i0, i1) computes X[0, i1) X[i0, i1)^T, column-major, which is the
        // row-major Gram rows i0 .. i1 - 1 up to column i1 - 1.
        pool_for(size_t{0}, panels, [&](size_t p) {
          const size_t i0 = p * kGramPanel, i1 = std::min(n, i0 + kGramPanel);
          blas_sgemm(kBlasNoTrans, kBlasTrans, static_cast<int>(i1), static_cast<int>(i1 - i0),
                     static_cast<int>(r1 - r0), f.data(), ni, f.data() + i0, ni, 0.0f, part->data() + i0 * n, ni);
          for (size_t i = i0; i < i1; ++i) {
            const float* src = part->data() + i * n;
            double* dst = outv->data() + i * n;
            for (size_t j = 0; j <= i; ++j) dst[j] += static_cast<double>(src[j]);
          }
        });
      });
    }
  }
  mirror_lower(*outv, n);
  return outv;
}

// Eigen-pairs of A^T A / varsum from the Gram matrix itself; null directions
// get zero eigenvectors, as from the sketch.
Result<RsvdSamplePairs> exact_sample_pairs(const PackedSubsetView& v, const PackedRowStats& st, size_t k_eff,
                                           ProgressSink& interrupt) {
  const size_t n = v.sel.size();
  auto w = packed_subset_gram(v, st, interrupt);
  if (!w) return w.take_error();
  // One pool task, where the LAPACK drivers run single-threaded: the
  // provider's threads cost far more than they save on a matrix this small
  // (80 x 80 took 100 ms instead of 1 ms on a loaded machine).
  std::optional<Result<ThinSvd>> svd;
  run_in_global_pool([&] {
    PoolTasks tasks;
    tasks.run_and_wait([&] { svd.emplace(gram_singular_pairs(*w, n)); });
  });
  if (!*svd) return svd->take_error();
  ThinSvd& pairs = **svd;
  const float s_cut = null_singular_cut(pairs.s);
  for (size_t j = 0; j < n; ++j)
    if (!(pairs.s[j] > s_cut))
      for (size_t r = 0; r < n; ++r) pairs.v[r * n + j] = 0.0f;
  return pairs_of_singular(pairs, {}, n, n, k_eff, st.varsum);
}

// A sample selected twice has one eigenvector row: the later occurrences
// take the first one's bits (the products give each row its own rounding,
// which differs with where the row falls in the provider's blocks).
PackedRsvdResult packed_result(RsvdSamplePairs pairs, size_t k_eff, PackedRowStats stats,
                               std::span<const size_t> sel) {
  PackedRsvdResult res;
  res.k_eff = k_eff;
  res.eigvals = std::move(pairs.eigvals);
  res.eigvecs = std::move(pairs.eigvecs);
  res.stats = std::move(stats);
  if (res.eigvecs.size() == sel.size() * k_eff && k_eff > 0) {
    std::unordered_map<size_t, size_t> first;
    first.reserve(sel.size());
    for (size_t r = 0; r < sel.size(); ++r) {
      const auto [at, fresh] = first.try_emplace(sel[r], r);
      if (!fresh)
        std::copy_n(res.eigvecs.begin() + static_cast<ptrdiff_t>(at->second * k_eff), k_eff,
                    res.eigvecs.begin() + static_cast<ptrdiff_t>(r * k_eff));
    }
  }
  return res;
}

}  // namespace

size_t exact_path_max_samples(size_t l, uint64_t power) {
  // The sketch's passes grow with its width l and with the iterations it is
  // sure to run (the early stop is tested from the second on); the exact
  // decomposition's cost does not. Up to (2 + 2 min(power, 2)) l samples it
  // needs no more multiply-adds than they do, which matters for wide
  // sketches (k above 70).
  const size_t by_width = (2 + 2 * static_cast<size_t>(std::min<uint64_t>(power, 2))) * l;
  return std::max(kExactPathMaxSamples, by_width);
}

Result<PackedRsvdResult> rsvd_packed_subset_run(const PackedSubsetView& v, uint64_t k, uint64_t seed,
                                                uint64_t power, float tol, uint64_t tile,
                                                ProgressSink& interrupt, RsvdPackedPath path) {
  if (k == 0) return err("k must be > 0");
  if (!(tol > 0.0f) || !std::isfinite(tol)) return err("tol must be positive and finite");
  const size_t n_sel = v.sel.size();
  if (n_sel == 0) return err("sample_idx must not be empty");
  auto stats = packed_subset_row_stats(v, interrupt);
  if (!stats) return stats.take_error();
  const PackedRowStats& st = *stats;
  if (!std::isfinite(st.varsum) || !(st.varsum > 0.0))
    return err("invalid scaling denominator in packed subset RSVD");
  size_t k_eff = static_cast<size_t>(std::min<uint64_t>(k, n_sel));
  const size_t l = std::min({n_sel, v.m, std::max<size_t>(k_eff, 10) + 10});
  // With fewer markers than components the sketch holds only l of them.
  k_eff = std::min(k_eff, l);

  // BLAS calls made from this thread (the Gram matrix, the small
  // decompositions) use no more threads than the pool the products run on.
  BlasThreadCap cap(global_pool_size());
  if (path == RsvdPackedPath::Exact || (path == RsvdPackedPath::Auto && n_sel <= exact_path_max_samples(l, power))) {
    auto pairs = exact_sample_pairs(v, st, k_eff, interrupt);
    if (!pairs) return pairs.take_error();
    return packed_result(std::move(*pairs), k_eff, std::move(*stats), v.sel);
  }
  auto omega = gaussian_test_matrix_f32(v.m, l, seed);
  if (!omega) return omega.take_error();
  auto y = packed_subset_at_omega(v, st, *omega, l, tile, interrupt);
  if (!y) return y.take_error();
  auto basis = rsvd_sketch_basis(std::move(*y), n_sel, l);
  if (!basis) return basis.take_error();
  std::vector<float> q = std::move(*basis);
  const RsvdProduct a_times = [&](std::span<const float> x) { return packed_subset_a_omega(v, st, x, l, interrupt); };
  const RsvdProduct at_times = [&](std::span<const float> x) {
    return packed_subset_at_omega(v, st, x, l, tile, interrupt);
  };
  QV_TRY(rsvd_power_iterations(a_times, at_times, q, n_sel, l, k_eff, power, tol, &interrupt));
  auto z = a_times(q);
  if (!z) return z.take_error();
  auto pairs = rsvd_sample_pairs(*z, v.m, q, n_sel, l, k_eff, st.varsum, &interrupt);
  if (!pairs) return pairs.take_error();
  return packed_result(std::move(*pairs), k_eff, std::move(*stats), v.sel);
}

}  // namespace qv
