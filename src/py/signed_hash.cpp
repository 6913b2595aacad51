// Python entry points of signed feature hashing: the feature matrix, the
// train/test kernels and the Z'Z statistics. Progress points check signals
// with or without a callback; a pending exception (Ctrl+C included) or one
// raised by the callback ends the call as RuntimeError "{type}: {text}".
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "math/blas.h"
#include "py/functions.h"
#include "py/packed_common.h"
#include "stats/signed_hash.h"

namespace qv::py {

namespace {

// Owned inputs of one hashing call; `in` points into them.
struct HashCall {
  // Holds the packed rows; in.rows is copied from its rows.
  PackedInput packed;
  FlatInput<bool> flip;
  FlatInput<float> maf;
  // Own copy of row_missing, made only when one is given, so in.row_missing has storage that lasts
  // for the call.
  std::vector<float> missing;
  // Filled by fill_hash_input after construction. Its pointers refer into the members above, so
  // this HashCall must outlive every hashing run that reads `in`.
  SignedHashInput in;
  // Only packed, flip and maf are built here; missing and in stay empty until fill_hash_input
  // runs.
  HashCall(const Arr<uint8_t, 2>& p, uint64_t n_samples, const Arr<bool, 1>& row_flip, const Arr<float, 1>& row_maf)
      : packed(p, n_samples), flip(row_flip), maf(row_maf) {}
};

// Checks up to row_missing, in the order every hashing function shares.
Status check_hash_args(const Arr<uint8_t, 2>& packed, uint64_t n_samples, const Arr<bool, 1>& row_flip,
                       const Arr<float, 1>& row_maf, uint64_t n_buckets,
                       const std::optional<Arr<float, 1>>& row_missing, double min_maf, double max_missing) {
  // With n_samples == 0 the shape check runs before the bucket check, so its error comes first.
  // For other values it runs after the thresholds, below.
  if (n_samples == 0) QV_TRY(validate_packed_shape(n_samples, packed.shape(1)));
  if (n_buckets == 0) return err("n_buckets must be > 0");
  // The two thresholds are ValueError, as on every road that filters sites.
  const float mm = static_cast<float>(min_maf);
  // The comparison is made on the float32 value that is stored in the input; NaN and infinities
  // fail isfinite.
  if (!std::isfinite(mm) || mm < 0.0f || mm > 0.5f)
    return err(ErrKind::Value, "min_maf must be finite and in [0, 0.5]");
  const float mx = static_cast<float>(max_missing);
  if (!std::isfinite(mx) || mx < 0.0f || mx > 1.0f)
    return err(ErrKind::Value, "max_missing must be finite and in [0, 1]");
  QV_TRY(validate_packed_shape(n_samples, packed.shape(1)));
  const uint64_t m = packed.shape(0);
  // m is the SNP row count; flip and maf must each hold one entry per row.
  QV_TRY(validate_packed_row_arrays(m, row_flip.size(), row_maf.size()));
  if (row_missing && row_missing->size() != m)
    return err(fmt::format("row_missing length mismatch: got {}, expected {}", row_missing->size(), m));
  return ok_status();
}

// Takes the index array as a contiguous 1-D span, then checks every index against n_samples; error
// messages carry `name`.
Result<std::vector<uint64_t>> index_selection(const Arr<int64_t, 1>& a, uint64_t n_samples, const char* name) {
  auto raw = contiguous_1d(a);
  if (!raw) return raw.take_error();
  return check_indices(*raw, n_samples, name);
}

// Copies the settings into c.in and points it at c's own buffers. It must run after HashCall is
// built and before any hashing call.
void fill_hash_input(HashCall& c, const std::optional<Arr<float, 1>>& row_missing, uint64_t n_buckets, uint64_t seed,
                     double min_maf, double max_missing, bool standardize, uint64_t progress_every) {
  if (row_missing) c.missing = row_missing->to_vector();
  c.in.rows = c.packed.rows;
  c.in.row_flip = c.flip.ptr;
  c.in.row_maf = c.maf.ptr;
  // Null when row_missing is absent, since c.missing is then left empty.
  c.in.row_missing = row_missing ? c.missing.data() : nullptr;
  c.in.min_maf = static_cast<float>(min_maf);
  c.in.max_missing = static_cast<float>(max_missing);
  c.in.standardize = standardize;
  c.in.n_buckets = n_buckets;
  c.in.seed = seed;
  c.in.progress_every = progress_every;
}

}  // namespace

// Builds the hashed feature matrix, with n_buckets rows and one column per selected sample, plus
// the scale and the number of kept rows.
Result<std::tuple<OwnedArray<float>, double, uint64_t>> bed_packed_signed_hash_f32(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf, uint64_t n_buckets,
    uint64_t seed, std::optional<Arr<int64_t, 1>> sample_indices, std::optional<Arr<float, 1>> row_missing,
    double min_maf, double max_missing, bool standardize, uint64_t threads, Callback progress_callback,
    uint64_t progress_every) {
  QV_TRY(check_hash_args(packed, n_samples, row_flip, row_maf, n_buckets, row_missing, min_maf, max_missing));
  std::vector<uint64_t> sel;
  if (sample_indices) {
    auto s = index_selection(*sample_indices, n_samples, "sample_indices");
    if (!s) return s.take_error();
    sel = std::move(s.value());
    if (sel.empty()) return err("sample_indices must not be empty");
  } else {
    // Without indices all samples are used in order.
    sel.resize(n_samples);
    for (uint64_t k = 0; k < n_samples; ++k) sel[k] = k;
  }
  // Guards n_buckets * sel.size(), the output element count. n_buckets is nonzero here because
  // check_hash_args refused zero. For example, 2^40 buckets times 2^25 samples exceeds 2^64.
  if (sel.size() > std::numeric_limits<uint64_t>::max() / n_buckets) return err("hashed output size overflow");
  HashCall c(packed, n_samples, row_flip, row_maf);
  fill_hash_input(c, row_missing, n_buckets, seed, min_maf, max_missing, standardize, progress_every);
  const SampleSubsetMap map = build_sample_subset_map(sel);
  // A pool that cannot be made ends the call before any hashing.
  auto pool = Pool::for_threads(threads);
  if (!pool) return pool.take_error();
  PyProgress prog(progress_callback, ProgressRoute::MessageText);
  // The cap lasts until the function returns, so it covers the whole unlocked run.
  BlasThreadCap cap(threads);
  // The lock is released only around the core call; c, map and the pool are captured by reference.
  auto r = nogil([&] { return signed_hash_features_f32(c.in, map, *pool, prog); });
  if (!r) return r.take_error();
  auto& f = r.value();
  return std::tuple{OwnedArray<float>::mat(std::move(f.features), n_buckets, sel.size()), static_cast<double>(f.scale),
                    f.n_kept};
}

// Builds the train kernel (n_train by n_train) and the test kernel (n_test by n_train) from hashed
// features. With no test indices the test kernel has zero rows.
Result<std::tuple<OwnedArray<double>, OwnedArray<double>, uint64_t>> bed_packed_signed_hash_kernels_f64(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf, uint64_t n_buckets,
    Arr<int64_t, 1> train_sample_indices, std::optional<Arr<int64_t, 1>> test_sample_indices, uint64_t seed,
    std::optional<Arr<float, 1>> row_missing, double min_maf, double max_missing, bool standardize, uint64_t threads,
    uint64_t bucket_block, Callback progress_callback, uint64_t progress_every) {
  QV_TRY(check_hash_args(packed, n_samples, row_flip, row_maf, n_buckets, row_missing, min_maf, max_missing));
  auto train = index_selection(train_sample_indices, n_samples, "train_sample_indices");
  if (!train) return train.take_error();
  // Only the training set must be non-empty; an empty test selection is accepted.
  if (train->empty()) return err("train_sample_indices must not be empty");
  std::vector<uint64_t> test;
  if (test_sample_indices) {
    auto t = index_selection(*test_sample_indices, n_samples, "test_sample_indices");
    if (!t) return t.take_error();
    test = std::move(t.value());
  }
  HashCall c(packed, n_samples, row_flip, row_maf);
  fill_hash_input(c, row_missing, n_buckets, seed, min_maf, max_missing, standardize, progress_every);
  const SampleSubsetMap train_map = build_sample_subset_map(*train);
  // An empty test selection still gets a map, built from the empty vector.
  const SampleSubsetMap test_map = build_sample_subset_map(test);
  auto pool = Pool::for_threads(threads);
  if (!pool) return pool.take_error();
  PyProgress prog(progress_callback, ProgressRoute::MessageText);
  BlasThreadCap cap(threads);
  auto r = nogil([&] { return signed_hash_kernel_blocks_f64(c.in, train_map, test_map, bucket_block, *pool, prog); });
  if (!r) return r.take_error();
  auto& k = r.value();
  const size_t n_train = train->size(), n_test = test.size();
  return std::tuple{OwnedArray<double>::mat(std::move(k.k_train), n_train, n_train),
                    OwnedArray<double>::mat(std::move(k.k_test), n_test, n_train), k.n_kept};
}

// Returns Z'Z as an n_buckets by n_buckets matrix, the vectors s1, s2 and sy, the scale and the
// kept-row count, computed over the training samples.
Result<std::tuple<OwnedArray<double>, OwnedArray<double>, OwnedArray<double>, OwnedArray<double>, double, uint64_t>>
bed_packed_signed_hash_ztz_stats_f64(Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip,
                                     Arr<float, 1> row_maf, uint64_t n_buckets, Arr<int64_t, 1> train_sample_indices,
                                     Arr<double, 1> y_train, uint64_t seed, std::optional<Arr<float, 1>> row_missing,
                                     double min_maf, double max_missing, bool standardize, uint64_t threads,
                                     uint64_t sample_block, Callback progress_callback, uint64_t progress_every) {
  QV_TRY(check_hash_args(packed, n_samples, row_flip, row_maf, n_buckets, row_missing, min_maf, max_missing));
  auto train = index_selection(train_sample_indices, n_samples, "train_sample_indices");
  if (!train) return train.take_error();
  if (train->empty()) return err("train_sample_indices must not be empty");
  // One phenotype per training index, in the same order.
  if (y_train.size() != train->size())
    return err(fmt::format("y_train length mismatch: got {}, expected {}", y_train.size(), train->size()));
  // Non-finite phenotypes are refused before any hashing starts.
  QV_TRY(check_finite_values(y_train, "y_train", FiniteRole::Phenotype, "train_sample_indices"));
  HashCall c(packed, n_samples, row_flip, row_maf);
  fill_hash_input(c, row_missing, n_buckets, seed, min_maf, max_missing, standardize, progress_every);
  // Wrapped while the lock is held; its pointer is then read inside the unlocked run.
  FlatInput<double> y(y_train);
  const SampleSubsetMap train_map = build_sample_subset_map(*train);
  auto pool = Pool::for_threads(threads);
  if (!pool) return pool.take_error();
  PyProgress prog(progress_callback, ProgressRoute::MessageText);
  BlasThreadCap cap(threads);
  auto r = nogil([&] {
    return signed_hash_ztz_stats_f64(c.in, train_map, std::span<const double>(y.ptr, y.size()), sample_block, *pool,
                                     prog);
  });
  if (!r) return r.take_error();
  auto& z = r.value();
  return std::tuple{OwnedArray<double>::mat(std::move(z.ztz), n_buckets, n_buckets), OwnedArray<double>::vec(std::move(z.s1)),
                    OwnedArray<double>::vec(std::move(z.s2)), OwnedArray<double>::vec(std::move(z.sy)), z.scale,
                    z.n_kept};
}

}  // namespace qv::py
