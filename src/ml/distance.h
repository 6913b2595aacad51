// Distances between the rows (taxa) of a nucleotide alignment: four bit
// planes per taxon (A, C, G, T), the p-distance over the sites both taxa
// call, its Jukes-Cantor correction and the matrix and row builders of the
// tree methods. Only A, C, G and T (either case) count; every other byte,
// the heterozygote codes included, is missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <tbb/task_arena.h>

#include "stats/common.h"

namespace qv {

// A read-only uint8 alignment (n_taxa, n_sites) read through byte strides.
struct AlnView {
  const uint8_t* data = nullptr;
  size_t n_taxa = 0;
  size_t n_sites = 0;
  ptrdiff_t taxon_stride = 0;  // bytes between rows
  ptrdiff_t site_stride = 1;   // bytes between columns
  uint8_t at(size_t t, size_t s) const {
    return data[static_cast<ptrdiff_t>(t) * taxon_stride + static_cast<ptrdiff_t>(s) * site_stride];
  }
};

// Planes of taxa [first, first + n_taxa): per taxon and word, the four words
// A, C, G, T side by side. Bits past n_sites are zero.
struct BitPlanes {
  size_t n_taxa = 0;
  size_t n_words = 0;  // ceil(n_sites / 64)
  std::vector<uint64_t> words;
  const uint64_t* taxon(size_t t) const { return words.data() + t * n_words * 4; }
};

// Planes of taxa first .. first + count - 1 (one task item per taxon with a
// pool). Error (MemoryError) when the planes cannot be allocated.
Result<BitPlanes> build_bit_planes(const AlnView& aln, size_t first, size_t count, tbb::task_arena* pool);

struct PairDist {
  bool valid = false;
  double p = 0.0;
  uint64_t overlap = 0;
};

// Taxa a and b of `planes`; valid when overlap >= max(min_overlap, 1).
PairDist pair_p_distance(const BitPlanes& planes, size_t a, size_t b, uint64_t min_overlap);
// JC69 distance: 1.0 for an invalid pair, at most about 20.5075.
double jc69_distance(const PairDist& pd);

// Variance models of the distance-and-variance rows.
enum class VarianceMode : uint8_t { Binom = 0, Dist = 1, Jc = 2 };

// Upper row i (length n_taxa; entries j > i set, the rest 0.0).
std::vector<double> jc69_upper_row(const BitPlanes& planes, size_t n_taxa, uint64_t min_overlap, size_t i);
std::vector<double> p_distance_upper_row(const BitPlanes& planes, size_t n_taxa, uint64_t min_overlap,
                                         size_t i);
// Lower-triangle row i: d(i, 0) .. d(i, i-1).
std::vector<double> jc69_lower_row(const BitPlanes& planes, uint64_t min_overlap, size_t i);
// Upper rows of JC69 distances and of their variances.
std::pair<std::vector<double>, std::vector<double>> jc69_distance_variance_row(
    const BitPlanes& planes, size_t n_taxa, uint64_t min_overlap, VarianceMode mode, size_t i);

// A square matrix as one row vector per node (tree methods grow it).
using DistRows = std::vector<std::vector<double>>;

// n x n rows with every row's capacity reserved for `row_capacity` entries
// (>= n), all 0.0. Error (MemoryError) when that cannot be allocated.
Result<DistRows> alloc_dist_rows(size_t n, size_t row_capacity, size_t n_rows_capacity);

// Full symmetric matrices of the n taxa of `aln` (diagonal 0.0), rows in
// parallel with a pool; every row reserves `row_capacity` entries.
Result<DistRows> jc69_distance_matrix(const AlnView& aln, uint64_t min_overlap, tbb::task_arena* pool,
                                      size_t row_capacity = 0);
Result<DistRows> p_distance_matrix(const AlnView& aln, uint64_t min_overlap, tbb::task_arena* pool,
                                   size_t row_capacity = 0);

}  // namespace qv
