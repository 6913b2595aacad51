// Mixed-model scans of the 2-bit packed genotype record: blocks of selected
// rows are decoded over the model's samples (flip, missing fill, genetic
// model coding, centring), rotated by U' in single precision, and each marker
// is fitted by its own REML search, warm-started at the optimum of the marker
// before it in the same parallel task. Results go to an array or, as lines of
// an association TSV file, to the background writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stats/common.h"
#include "stats/genetic_model.h"
#include "stats/lmm_scan.h"

namespace qv {

// Where each model sample's 2-bit code sits in a packed row, for a sample
// list that is not 0, 1, ..., n - 1: byte list[j] >> 2, shift (list[j]*2) & 6.
struct SampleSubsetMap {
  std::vector<uint64_t> sample_byte_idx;
  std::vector<uint8_t> sample_bit_shift;
};

// The identity flag (list[j] == j for every j: the first n packed samples in
// order) and, when it is off, the map.
struct PackedSampleLayout {
  bool identity = true;
  std::optional<SampleSubsetMap> map;
};
PackedSampleLayout packed_sample_layout(std::span<const size_t> samples);

// The selected packed rows of a scan. Position k reads packed row
// row_indices[k] (or k when there is no list) and row_flip[k], row_maf[k].
struct PackedBlockRows {
  const uint8_t* packed = nullptr;
  uint64_t bytes_per_row = 0;
  const std::vector<size_t>* row_indices = nullptr;
  const uint8_t* row_flip = nullptr;  // nonzero: the row counts the other allele
  const float* row_maf = nullptr;
};

// Decodes selected positions first .. first+count-1 into out (count x n
// float32, row-major): codes 00/10/11 give 0/1/2 (2/1/0 when flipped), a
// missing code gives max(2*row_maf, 0) (NaN gives 0; never flipped); the
// value is coded by `model`, then the row is centred on its float32 mean.
// Rows in parallel on the process-wide pool. ok for count == 0 or n == 0.
// A non-identity layout without its map is an internal error (throws).
void decode_packed_block_centered(const PackedBlockRows& rows, size_t first, size_t count,
                                  size_t n, GeneticModel model, const PackedSampleLayout& layout,
                                  float* out);

// One validated packed scan.
struct LmmPackedScan {
  PackedBlockRows rows;
  size_t m = 0;  // selected rows
  GeneticModel model = GeneticModel::Add;
  const PackedSampleLayout* layout = nullptr;
  LmmRotatedData data;               // n = model samples
  const float* u_t = nullptr;        // n x n row-major
  LmmSearch search;
  std::optional<double> start;       // clamped into [low, high]
  std::optional<double> nullml;
  size_t block = 256;                // rows decoded and rotated together (>= 1)
  size_t step = 256;                 // rows per progress point (>= 1)
  size_t rotate_threads = 1;         // thread count of the rotation chunk rule
  bool timing = false;               // one stage-timing line on stderr at the end
};

// Metadata and destination of the TSV form (one entry per selected row).
struct LmmTsvOutput {
  const std::vector<std::string>* chrom = nullptr;
  const std::vector<int64_t>* pos = nullptr;
  const std::vector<std::string>* allele0 = nullptr;
  const std::vector<std::string>* allele1 = nullptr;
  std::string out_tsv;
};

// Array form: out has m rows of lmm_result_cols(nullml) values. Progress
// points (signal check, then the callback) after every step, only when the
// sink has a callback. Errors: MemoryError for the block buffers, the sink's.
Status lmm_reml_packed_scan_array(const LmmPackedScan& scan, Pool& pool, ProgressSink& progress,
                                  std::span<double> out);

// TSV form: writes the header (with plrt exactly when nullml is given) and
// one line per selected row through the writer thread; a signal check after
// every step, the callback too when given. The writer is joined on every way
// out. Result: the number of lines (m).
Result<uint64_t> lmm_reml_packed_scan_tsv(const LmmPackedScan& scan, const LmmTsvOutput& output,
                                          Pool& pool, ProgressSink& progress);

// One fixed-lambda scan of packed markers against a fitted null model: the
// rotated phenotype and design, the eigenvalues (first n used) and U' over
// the model's samples, lambda and the null ML.
struct FastLmmPackedScanJob {
  PackedBlockRows rows;
  size_t m = 0;  // selected rows
  size_t n = 0;  // model samples
  size_t q = 0;  // design columns, intercept included
  GeneticModel model = GeneticModel::Add;
  const PackedSampleLayout* layout = nullptr;
  std::span<const double> s_eff;  // >= n entries
  std::span<const double> uty;    // n
  std::span<const double> utx;    // n x q row-major
  const float* ut = nullptr;      // n x n row-major
  double lbd = 1.0;
  double ml0 = 0.0;
  size_t step = 1;                // rows per progress point (>= 1)
  size_t rotate_threads = 1;      // thread count of the rotation chunk rule
  bool timing = false;            // one stage-timing line on stderr at the end
};

// Rows decoded and rotated together: at most `step`, and the two float32
// block buffers within 64 MiB.
size_t fastlmm_block_rows(size_t step, size_t n);

// Array form: out has m rows of beta, se, pwald, plrt. The null system is
// built first ("non-positive s[i] + lbd in packed fastlmm", "X'WX not SPD in
// packed fastlmm", "invalid df <= 0 in packed fastlmm"); a signal check after
// every step, the callback too when given.
Status fastlmm_packed_block_scan(const FastLmmPackedScanJob& job, Pool& pool,
                                 ProgressSink& progress, std::span<double> out);
// TSV form: the writer starts before anything else (header with plrt), then
// as above with one line per selected row; the writer is joined on every way
// out.
Status fastlmm_packed_block_scan_tsv(const FastLmmPackedScanJob& job, const LmmTsvOutput& output,
                                     Pool& pool, ProgressSink& progress);

}  // namespace qv
