// Signed feature hashing of packed genotype rows.
//
// Every row that passes a frequency / missingness / variance filter goes to
// one of n_buckets buckets with a sign +1 or -1, both from a seeded hash of
// the row index alone (the same row lands in the same bucket with the same
// sign in every call with equal seed and n_buckets). The feature of a bucket
// for a sample is the signed sum of the sample's (standardised) dosages over
// the bucket's rows. Three products are built on it: the feature matrix, the
// train/test relationship kernels of the centred features and the Z'Z
// statistics with a trait, the last two without ever holding all features.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "math/bed_decode.h"
#include "stats/common.h"
#include "stats/packed.h"

namespace qv {

// The output step of SplitMix64 (arithmetic modulo 2^64).
uint64_t splitmix64_mix(uint64_t v);

struct SignedBucket {
  uint64_t bucket;
  float sign;  // +1 or -1
};
// Bucket and sign of packed row j.
SignedBucket signed_bucket_hash(uint64_t j, uint64_t seed, uint64_t n_buckets);

// The packed record and the filter settings of one hashing call.
struct SignedHashInput {
  PackedRows rows;
  const bool* row_flip = nullptr;
  const float* row_maf = nullptr;
  const float* row_missing = nullptr;  // optional
  float min_maf = 0.0f;
  float max_missing = 1.0f;
  bool standardize = true;
  uint64_t n_buckets = 1;
  uint64_t seed = 20260428;
  uint64_t progress_every = 0;
};

bool signed_hash_row_filter(const SignedHashInput& in, uint64_t j);

struct SignedHashAssignment {
  std::vector<std::vector<uint64_t>> buckets;  // kept rows of each bucket, ascending
  std::vector<float> sign;                     // +-1 for kept rows, 0 otherwise
  uint64_t n_kept = 0;
};
// Error: "No SNPs left after signed hashing filters; relax min_maf/max_missing."
Result<SignedHashAssignment> hash_kept_rows(const SignedHashInput& in);

// Adds the signed values of every row of one bucket to out[0 .. count) for the
// map positions pos0 .. pos0 + count - 1, rows in list order.
void accumulate_bucket_row_f32(const SignedHashInput& in, std::span<const uint64_t> rows,
                               const float* sign, const SampleSubsetMap& map, uint64_t pos0,
                               uint64_t count, float* out);

struct SignedHashFeatures {
  std::vector<float> features;  // n_buckets * n_sel, bucket-major
  float scale = 1.0f;
  uint64_t n_kept = 0;
};
// The feature matrix of the mapped samples, scaled to a mean squared sample
// norm of 1. Progress points (signal check, then callback(done, n_kept))
// between groups of 64 buckets, on the calling thread.
Result<SignedHashFeatures> signed_hash_features_f32(const SignedHashInput& in,
                                                    const SampleSubsetMap& map, Pool& pool,
                                                    ProgressSink& progress);

struct SignedHashZtz {
  std::vector<double> ztz;  // n_buckets * n_buckets, symmetric
  std::vector<double> s1, s2, sy;
  double scale = 1.0;
  uint64_t n_kept = 0;
};
// Z'Z, the column sums, sums of squares and Z'y of the training features,
// built over blocks of sample_block training samples.
Result<SignedHashZtz> signed_hash_ztz_stats_f64(const SignedHashInput& in,
                                                const SampleSubsetMap& train,
                                                std::span<const double> y_train,
                                                uint64_t sample_block, Pool& pool,
                                                ProgressSink& progress);

struct SignedHashKernels {
  std::vector<double> k_train;  // n_train * n_train, row-major, symmetric
  std::vector<double> k_test;   // n_test * n_train, row-major
  uint64_t n_kept = 0;
};
// Relationship kernels of the training-centred features, built over blocks
// of bucket_block buckets.
Result<SignedHashKernels> signed_hash_kernel_blocks_f64(const SignedHashInput& in,
                                                        const SampleSubsetMap& train,
                                                        const SampleSubsetMap& test,
                                                        uint64_t bucket_block, Pool& pool,
                                                        ProgressSink& progress);

}  // namespace qv
