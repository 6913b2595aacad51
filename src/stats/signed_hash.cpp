/*
 * Builds signed-hash features from packed 2-bit genotype rows. Each kept SNP row gets a bucket and
 * a ±1 sign from hashing its index with the seed, and a bucket's value for a sample is the signed
 * sum of its rows' coded genotypes. hash_kept_rows filters and assigns the rows once per call. The
 * three drivers then fill buckets on the pool through accumulate_bucket_row_f32: one stores the
 * bucket matrix, one accumulates per-bucket sums and the bucket Gram matrix over sample blocks,
 * and one accumulates train and train-by-test kernels over bucket blocks. Progress is reported
 * between pool runs, and a failing progress point ends the call with its error.
 */
#include "stats/signed_hash.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include "stats/parallel.h"

#include "math/blas.h"
#include "stats/packed_products.h"

namespace qv {

namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kSignSalt = 0x517CC1B727220A95ULL;
// Buckets per group of the feature matrix: progress and Ctrl+C are checked
// between groups, never inside parallel work.
constexpr uint64_t kBucketGroup = 64;
// Lower bound on a row's genotype variance: standardization divides by its square root, and the
// filter drops rows at or below it.
constexpr float kVarianceFloor = 1e-12f;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Returns UINT64_MAX instead of wrapping, so a huge progress step cannot make the next due point
  // wrap below done.
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// r must lie in 1..63, since a shift by 64 is undefined.
inline uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Signed value of each code of row j (x(code) * sign).
CodeValueTable signed_row_table(const SignedHashInput& in, uint64_t j, float sign) {
  // Codes 0 and 3 take the two homozygous values, swapped by row_flip. Code 2 takes 1, and code 1
  // takes the row mean 2p, so code 1 contributes 0 after centering.
  const float p = std::clamp(in.row_maf[j], 0.0f, 0.5f);
  const float t = 2.0f * p;
  const bool f = in.row_flip[j];
  const float g[4] = {f ? 2.0f : 0.0f, t, 1.0f, f ? 0.0f : 2.0f};
  CodeValueTable out;
  if (in.standardize) {
    // Computes (g - 2p) / sqrt(2p(1-p)) with the variance floored. For p=0.25, t=0.5 and
    // u=sqrt(0.375)≈0.612, so code 2 gives 0.5/0.612≈0.816 before the sign is applied.
    const float u = std::sqrt(std::max((1.0f - p) * t, kVarianceFloor));
    for (int c = 0; c < 4; ++c) out[c] = ((g[c] - t) / u) * sign;
  } else {
    for (int c = 0; c < 4; ++c) out[c] = g[c] * sign;
  }
  return out;
}

// True when map positions pos0 .. pos0 + count - 1 are the consecutive
// samples 4*byte0, 4*byte0 + 1, ... (the whole selection or an aligned run of it).
bool consecutive_samples(const SampleSubsetMap& map, uint64_t pos0, uint64_t count, uint64_t& byte0) {
  // The run must start at shift 0 and advance 2 bits per position, four samples per byte. If pos0
  // maps to byte 3, positions 0..5 must be bytes 3,3,3,3,4,4 with shifts 0,2,4,6,0,2.
  if (count == 0 || map.sample_bit_shift[pos0] != 0) return false;
  byte0 = map.sample_byte_idx[pos0];
  for (uint64_t l = 0; l < count; ++l)
    if (map.sample_byte_idx[pos0 + l] != byte0 + (l >> 2) || map.sample_bit_shift[pos0 + l] != ((l & 3) << 1))
      return false;
  return true;
}

// Columns of the products per pool task. The products run as single-threaded
// BLAS calls on the pool's own threads, so that no BLAS worker threads are
// left spinning against the hashing of the next block.
constexpr uint64_t kProductCols = 64;

// Upper triangle, column-major, of the n x n Gram matrix C += V'V of n vectors
// of length k (the diagonal blocks are computed whole). Vector i is column i
// of a column-major k x n matrix (`vectors_in_columns`), else row i of a
// column-major n x k matrix.
void gram_upper_add(Pool& pool, uint64_t n, uint64_t k, const float* a, uint64_t lda, bool vectors_in_columns,
                    float* c) {
  // Each task owns up to 64 columns c0..c1 of C and computes rows 0..c1-1 of them. That makes the
  // diagonal block full and skips everything below row c1. beta is 1, so C accumulates across
  // calls.
  const uint64_t chunks = (n + kProductCols - 1) / kProductCols;
  pool.run([&] {
    pool_for(uint64_t{0}, chunks, [&](uint64_t ch) {
      const uint64_t c0 = ch * kProductCols, c1 = std::min(n, c0 + kProductCols);
      // Dimensions and leading dimensions are cast to int for BLAS, so each must fit in int.
      const int m = static_cast<int>(c1), w = static_cast<int>(c1 - c0), kk = static_cast<int>(k);
      const int ld = static_cast<int>(lda), ldc = static_cast<int>(n);
      if (vectors_in_columns)
        blas_sgemm(kBlasTrans, kBlasNoTrans, m, w, kk, a, ld, a + c0 * lda, ld, 1.0f, c + c0 * n, ldc);
      else
        blas_sgemm(kBlasNoTrans, kBlasTrans, m, w, kk, a, ld, a + c0, ld, 1.0f, c + c0 * n, ldc);
    });
  });
}

// C (m x n, column-major) += A B' with A column-major m x k and B column-major
// n x k, in column blocks on the pool.
void cross_add(Pool& pool, uint64_t m, uint64_t n, uint64_t k, const float* a, const float* b, float* c) {
  // Chunk ch takes rows c0..c1 of B (column-major with leading dimension n, hence b + c0) and adds
  // into columns c0..c1 of C, so tasks write disjoint columns.
  const uint64_t chunks = (n + kProductCols - 1) / kProductCols;
  pool.run([&] {
    pool_for(uint64_t{0}, chunks, [&](uint64_t ch) {
      const uint64_t c0 = ch * kProductCols, c1 = std::min(n, c0 + kProductCols);
      blas_sgemm(kBlasNoTrans, kBlasTrans, static_cast<int>(m), static_cast<int>(c1 - c0), static_cast<int>(k), a,
                 static_cast<int>(m), b + c0, static_cast<int>(n), 1.0f, c + c0 * m, static_cast<int>(m));
    });
  });
}

// The Gram products fill column-major (j, k) for j <= k, that is the lower
// triangle of the row-major matrix: copy it onto the upper one (the average
// of a pair is then that one value), tile by tile.
void mirror_from_lower(float* a, uint64_t n) {
  constexpr uint64_t kTile = 64;
  // In each tile on or right of the diagonal, element (r, c) with c > r is copied from (c, r), and
  // diagonal elements stay as they are.
  for (uint64_t r0 = 0; r0 < n; r0 += kTile)
    for (uint64_t c0 = r0; c0 < n; c0 += kTile) {
      const uint64_t r1 = std::min(n, r0 + kTile), c1 = std::min(n, c0 + kTile);
      for (uint64_t r = r0; r < r1; ++r)
        for (uint64_t c = std::max(c0, r + 1); c < c1; ++c) a[r * n + c] = a[c * n + r];
    }
}

bool progress_due(uint64_t done, uint64_t total, uint64_t last, uint64_t every) {
  // A report is due on the last item, or once done has moved at least every past the last report,
  // so several groups may pass between reports.
  return done == total || done >= saturating_add(last, every);
}

uint64_t rows_in(const SignedHashAssignment& a, uint64_t b0, uint64_t b1) {
  uint64_t n = 0;
  // Counts the kept rows in buckets b0..b1-1, which is the progress unit of the bucket-wise
  // drivers.
  for (uint64_t b = b0; b < b1; ++b) n += a.buckets[b].size();
  return n;
}

}  // namespace

uint64_t splitmix64_mix(uint64_t v) {
  uint64_t z = v + kGolden;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

SignedBucket signed_bucket_hash(uint64_t j, uint64_t seed, uint64_t n_buckets) {
  // The bucket comes from mixing x ^ seed, and the sign from mixing the rotated x with a salted
  // seed, so the two draw on different inputs. n_buckets must be nonzero for the modulo.
  const uint64_t x = j * kGolden;
  const uint64_t bucket = splitmix64_mix(x ^ seed) % n_buckets;
  const uint64_t h = splitmix64_mix(rotl64(x, 17) ^ (seed + kSignSalt));
  return {bucket, (h & 1) ? -1.0f : 1.0f};
}

bool signed_hash_row_filter(const SignedHashInput& in, uint64_t j) {
  const float p = in.row_maf[j];
  // The negated comparisons make NaN fail each test. A row passes only if its maf lies in
  // [min_maf, 0.5], its missing rate (when given) is at most max_missing, and, when standardizing,
  // 2p(1-p) exceeds the floor.
  if (!std::isfinite(p) || !(p <= 0.5f) || !(p >= in.min_maf)) return false;
  if (in.row_missing) {
    const float q = in.row_missing[j];
    if (!std::isfinite(q) || !(q <= in.max_missing)) return false;
  }
  if (in.standardize) {
    const float v = (p + p) * (1.0f - p);
    if (!std::isfinite(v) || !(v > kVarianceFloor)) return false;
  }
  return true;
}

static Error bucket_memory_error(uint64_t rows, uint64_t cols) {
  return err(ErrKind::Memory, fmt::format("cannot allocate a {}x{} bucket matrix", rows, cols));
}

Result<SignedHashAssignment> hash_kept_rows(const SignedHashInput& in) {
  // The bucket vector is size-checked before it is sized. Filtered rows keep sign 0 and sit in no
  // bucket.
  if (!can_allocate(in.n_buckets, sizeof(std::vector<uint64_t>)))
    return err(ErrKind::Memory, fmt::format("cannot allocate {} hash buckets", in.n_buckets));
  SignedHashAssignment a;
  a.buckets.resize(in.n_buckets);
  a.sign.assign(in.rows.rows, 0.0f);
  for (uint64_t j = 0; j < in.rows.rows; ++j) {
    if (!signed_hash_row_filter(in, j)) continue;
    const SignedBucket h = signed_bucket_hash(j, in.seed, in.n_buckets);
    a.buckets[h.bucket].push_back(j);
    a.sign[j] = h.sign;
    ++a.n_kept;
  }
  // Returns an error rather than an empty assignment, so each driver goes on with at least one
  // kept row.
  if (a.n_kept == 0) return err("No SNPs left after signed hashing filters; relax min_maf/max_missing.");
  return a;
}

void accumulate_bucket_row_f32(const SignedHashInput& in, std::span<const uint64_t> rows,
                               const float* sign, const SampleSubsetMap& map, uint64_t pos0,
                               uint64_t count, float* out) {
  const uint64_t* bidx = map.sample_byte_idx.data() + pos0;
  const uint8_t* sh = map.sample_bit_shift.data() + pos0;
  uint64_t byte0 = 0;
  // A consecutive run lets the whole-row kernel read packed bytes from byte0. Otherwise each
  // position looks up its own byte and shift in the map.
  if (consecutive_samples(map, pos0, count, byte0)) {
    // The run is samples 4*byte0, 4*byte0 + 1, ...: whole-row kernel, same sums.
    for (uint64_t j : rows) {
      const auto t = signed_row_table(in, j, sign[j]);
      packed_row_add_f32(in.rows.row(j) + byte0, count, t.data(), out);
    }
    return;
  }
  for (uint64_t j : rows) {
    const auto t = signed_row_table(in, j, sign[j]);
    const uint8_t* row = in.rows.row(j);
    // Sample l's byte, shifted by its bit shift and masked to 0..3, indexes the signed table. The
    // function adds into out, which each caller zeroes first.
    for (uint64_t l = 0; l < count; ++l) out[l] += t[(row[bidx[l]] >> sh[l]) & 3u];
  }
}

// ---------------------------------------------------------------------------

Result<SignedHashFeatures> signed_hash_features_f32(const SignedHashInput& in,
                                                    const SampleSubsetMap& map, Pool& pool,
                                                    ProgressSink& progress) {
  auto assigned = hash_kept_rows(in);
  if (!assigned) return assigned.take_error();
  const SignedHashAssignment& a = assigned.value();
  const uint64_t B = in.n_buckets, n_sel = map.size();
  // The B x n_sel float matrix is checked before it is assigned. It is bucket-major, with bucket b
  // at b*n_sel.
  if (!can_allocate(B, n_sel, sizeof(float))) return bucket_memory_error(B, n_sel);
  SignedHashFeatures r;
  r.n_kept = a.n_kept;
  r.features.assign(B * n_sel, 0.0f);
  // The default step gives about 200 reports over the kept rows, and at least one row per step.
  // For example, 10,000 kept rows report every 50.
  const uint64_t every = in.progress_every ? in.progress_every : std::max<uint64_t>(a.n_kept / 200, 1);
  uint64_t done = 0, last = 0;
  for (uint64_t g0 = 0; g0 < B; g0 += kBucketGroup) {
    const uint64_t g1 = std::min(B, g0 + kBucketGroup);
    pool.run([&] {
      // Each bucket writes only its own row of features, so buckets run in parallel without
      // sharing.
      pool_for(g0, g1, [&](uint64_t b) {
        accumulate_bucket_row_f32(in, a.buckets[b], a.sign.data(), map, 0, n_sel,
                                  r.features.data() + b * n_sel);
      });
    });
    done += rows_in(a, g0, g1);
    if (progress_due(done, a.n_kept, last, every)) {
      QV_TRY(progress.point(done, a.n_kept));
      last = done;
    }
  }
  double s = 0.0;
  // s is the squared Frobenius norm in double, and scale = sqrt(s / n_sel) is the RMS per-sample
  // bucket norm. Dividing by it gives a mean squared sample norm of 1. A zero or non-finite scale
  // leaves the features and r.scale untouched.
  for (uint64_t k = 0; k < n_sel; ++k)
    for (uint64_t b = 0; b < B; ++b) {
      const double x = static_cast<double>(r.features[b * n_sel + k]);
      s += x * x;
    }
  const float scale = static_cast<float>(std::sqrt(s / static_cast<double>(n_sel)));
  if (std::isfinite(scale) && scale > 0.0f) {
    const float inv = 1.0f / scale;
    for (float& x : r.features) x *= inv;
    r.scale = scale;
  }
  return r;
}

Result<SignedHashZtz> signed_hash_ztz_stats_f64(const SignedHashInput& in,
                                                const SampleSubsetMap& train,
                                                std::span<const double> y_train,
                                                uint64_t sample_block, Pool& pool,
                                                ProgressSink& progress) {
  auto assigned = hash_kept_rows(in);
  if (!assigned) return assigned.take_error();
  const SignedHashAssignment& a = assigned.value();
  const uint64_t B = in.n_buckets, n_train = train.size();
  if (!can_allocate(B, B, sizeof(float))) return bucket_memory_error(B, B);
  // Also checks the z block of B x min(max(sample_block, 1), n_train) floats.
  if (!can_allocate(B, std::min(std::max<uint64_t>(sample_block, 1), n_train), sizeof(float)))
    return bucket_memory_error(B, std::min(std::max<uint64_t>(sample_block, 1), n_train));
  std::vector<float> zz(B * B, 0.0f);
  SignedHashZtz r;
  r.n_kept = a.n_kept;
  r.s1.assign(B, 0.0);
  r.s2.assign(B, 0.0);
  r.sy.assign(B, 0.0);
  const uint64_t sb = std::max<uint64_t>(sample_block, 1);
  // Progress counts samples here, and the default step is one sample block.
  const uint64_t every = in.progress_every ? in.progress_every : sb;
  const uint64_t block_cap = std::min(sb, n_train);
  // z holds one sample block bucket-major with stride L (the current block length), which is also
  // a column-major L x B matrix for the Gram step.
  std::vector<float> z(B * block_cap);
  uint64_t last = 0;
  for (uint64_t i0 = 0; i0 < n_train; i0 += sb) {
    const uint64_t i1 = std::min(n_train, i0 + sb);
    const uint64_t L = i1 - i0;
    // Only the first B*L entries are used, since the last block may be shorter.
    std::fill(z.begin(), z.begin() + B * L, 0.0f);
    pool.run([&] {
      pool_for(uint64_t{0}, B, [&](uint64_t b) {
        float* zb = z.data() + b * L;
        accumulate_bucket_row_f32(in, a.buckets[b], a.sign.data(), train, i0, L, zb);
        // Per-bucket block sums of z, z^2 and z*y in double. Each task adds only to its own bucket
        // b, so s1, s2 and sy need no locking.
        double s1 = 0.0, s2 = 0.0, sy = 0.0;
        for (uint64_t l = 0; l < L; ++l) {
          const double v = static_cast<double>(zb[l]);
          s1 += v;
          s2 += v * v;
          sy += v * y_train[i0 + l];
        }
        r.s1[b] += s1;
        r.s2[b] += s2;
        r.sy[b] += sy;
      });
    });
    // zz += Z'Z with Z read as column-major L x B: its upper triangle.
    gram_upper_add(pool, B, L, z.data(), L, true, zz.data());
    if (progress_due(i1, n_train, last, every)) {
      QV_TRY(progress.point(i1, n_train));
      last = i1;
    }
  }
  double total = 0.0;
  for (uint64_t b = 0; b < B; ++b) total += r.s2[b];
  // ms is the mean squared bucket norm per train sample, and c = 1/sqrt(ms) brings it to 1. For
  // total=400 and n_train=100, ms=4 and scale=2: s1 and sy are halved, while s2 and ztz are
  // quartered. With no train samples ms is NaN, and scale falls back to 1.
  const double ms = total / static_cast<double>(n_train);
  double scale = std::sqrt(ms);
  if (ms == 0.0 || !std::isfinite(scale)) scale = 1.0;
  const double c = 1.0 / scale;
  for (uint64_t b = 0; b < B; ++b) {
    r.s1[b] *= c;
    r.s2[b] *= c * c;
    r.sy[b] *= c;
  }
  // zz is scaled in float by c^2, and then its computed triangle is copied onto the other half.
  const float c2 = static_cast<float>(c * c);
  for (float& x : zz) x *= c2;
  mirror_from_lower(zz.data(), B);
  r.ztz.assign(zz.begin(), zz.end());
  r.scale = scale;
  return r;
}

Result<SignedHashKernels> signed_hash_kernel_blocks_f64(const SignedHashInput& in,
                                                        const SampleSubsetMap& train,
                                                        const SampleSubsetMap& test,
                                                        uint64_t bucket_block, Pool& pool,
                                                        ProgressSink& progress) {
  auto assigned = hash_kept_rows(in);
  if (!assigned) return assigned.take_error();
  const SignedHashAssignment& a = assigned.value();
  const uint64_t B = in.n_buckets, n_train = train.size(), n_test = test.size();
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The element counts of k_train (n_train x n_train) and k_test (n_test x n_train) must fit in
  // uint64_t before can_allocate is asked.
  if (n_train != 0 && n_train > kMax / n_train) return err("train_grm allocation overflow");
  if (n_train != 0 && n_test > kMax / n_train) return err("test_train_grm allocation overflow");
  if (!can_allocate(n_train, n_train, sizeof(float)) || !can_allocate(n_test, n_train, sizeof(float)))
    return err(ErrKind::Memory, fmt::format("cannot allocate the {}x{} and {}x{} kernel matrices", n_train,
                                            n_train, n_test, n_train));
  std::vector<float> k_train(n_train * n_train, 0.0f);
  std::vector<float> k_test(n_test * n_train, 0.0f);
  const uint64_t bb = std::max<uint64_t>(bucket_block, 1);
  const uint64_t every = in.progress_every ? in.progress_every : std::max<uint64_t>(a.n_kept / 200, 1);
  uint64_t done = 0, last = 0;
  // d sums the train variance of every bucket, and it becomes the single divisor of both kernels.
  double d = 0.0;
  const float n_train_f = static_cast<float>(n_train);
  for (uint64_t b0 = 0; b0 < B; b0 += bb) {
    const uint64_t b1 = std::min(B, b0 + bb);
    const uint64_t c = b1 - b0;
    // Keeps c * n_train and c * n_test from wrapping before the block buffers are sized.
    if (n_train != 0 && c > kMax / n_train) return err("train block allocation overflow");
    if (n_test > 0 && c > kMax / n_test) return err("test block allocation overflow");
    std::vector<float> z_train(c * n_train, 0.0f), z_test(c * n_test, 0.0f), var(c, 0.0f);
    pool.run([&] {
      pool_for(uint64_t{0}, c, [&](uint64_t row) {
        const auto& rows = a.buckets[b0 + row];
        float* zt = z_train.data() + row * n_train;
        accumulate_bucket_row_f32(in, rows, a.sign.data(), train, 0, n_train, zt);
        float s = -0.0f;
        for (uint64_t i = 0; i < n_train; ++i) s += zt[i];
        // Each bucket is centered on its train mean, and test values use that same train mean, so
        // both kernels share one centering.
        const float mu = s / n_train_f;
        float q = -0.0f;
        for (uint64_t i = 0; i < n_train; ++i) {
          zt[i] -= mu;
          q += zt[i] * zt[i];
        }
        // Population variance of the centered bucket, with divisor n_train.
        var[row] = q / n_train_f;
        if (n_test > 0) {
          float* zs = z_test.data() + row * n_test;
          accumulate_bucket_row_f32(in, rows, a.sign.data(), test, 0, n_test, zs);
          for (uint64_t t = 0; t < n_test; ++t) zs[t] -= mu;
        }
      });
    });
    double block_var = -0.0;
    for (uint64_t row = 0; row < c; ++row) block_var += static_cast<double>(var[row]);
    // Z_train read as column-major n_train x c: k_train += Z Z' (upper
    // triangle in column-major order, mirrored below); k_test, read as the
    // column-major n_train x n_test matrix, += Z_train Z_test'.
    gram_upper_add(pool, n_train, c, z_train.data(), n_train, false, k_train.data());
    if (n_test > 0) cross_add(pool, n_train, n_test, c, z_train.data(), z_test.data(), k_test.data());
    done += rows_in(a, b0, b1);
    if (progress_due(done, a.n_kept, last, every)) {
      QV_TRY(progress.point(done, a.n_kept));
      last = done;
    }
    // Block variances are summed in double, bucket by bucket in order, then added to d block by
    // block.
    d += block_var;
  }
  // The negated test also rejects NaN. A zero d, which arises when every bucket is constant over
  // the train samples, is an error.
  if (!(d > 0.0) || !std::isfinite(d)) return err("Invalid hashed GBLUP denominator (sum(var)<=0).");
  // K = Zc Zc' / d for both kernels. Only k_train is mirrored, because k_test is computed as a
  // full product.
  const float g = static_cast<float>(1.0 / d);
  for (float& x : k_train) x *= g;
  for (float& x : k_test) x *= g;
  mirror_from_lower(k_train.data(), n_train);
  SignedHashKernels r;
  r.k_train.assign(k_train.begin(), k_train.end());
  r.k_test.assign(k_test.begin(), k_test.end());
  r.n_kept = a.n_kept;
  return r;
}

}  // namespace qv
