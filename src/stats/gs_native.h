// rrBLUP by preconditioned conjugate gradients over packed genotypes, and the
// two products through which it sees the standardised genotype matrix Z
// (one row per selected sample, one column per kept SNP):
//   pcg_x_mul_rows   Z v   (one value per selected sample)
//   pcg_xt_mul_rows  Z'u   (one value per kept SNP)
// Z is never stored: each product walks the kept SNPs in blocks of
// `block_rows` rows, and each block in tiles of a few rows that are decoded
// into a worker's own buffer and multiplied while they are in cache (a tile
// holds about 128K values), so a product costs little more than one decoding
// pass over the packed rows. The values of Z are those of the block decoder
// (standardized_code_table): a row whose inv_sd is 0 is all zeros.
//
// Block kernels of Z v (XtmulKernel, QV_GS_PCG_XTMUL_KERNEL, read once per
// process): Blas (single-threaded sgemv per tile into a partial vector per
// chunk of 256 rows, the chunks merged pairwise), Rows (the same chunks with
// plain row-after-row loops), Cols (sample chunks of at least 8,192, every
// row of the block in order into its chunk of the result). Z'u and the
// rrBLUP pre-pass use a single-threaded sgemv per tile, or a sequential
// single-precision sum per row when the row-major kernel switch asks for the
// module's own loops. Results of the kernels agree up to single-precision
// rounding.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "math/bed_decode.h"
#include "stats/common.h"

namespace qv {

struct StandardizedRowSource {
  const uint8_t* packed = nullptr;   // all packed rows, bytes_per_snp bytes each
  uint64_t bytes_per_snp = 0;
  uint64_t n_samples = 0;
  const bool* row_flip = nullptr;    // per kept SNP
  const float* row_mean = nullptr;   // per kept SNP (2p)
  const float* row_inv_sd = nullptr; // per kept SNP, 0 for a SNP without variance
  const uint64_t* row_index = nullptr;  // packed row of kept SNP j; null: row j
  uint64_t n_kept = 0;
  std::span<const uint64_t> samples;  // packed column of each selected sample
  bool natural_order = false;         // samples is exactly 0 .. n_samples - 1
  const uint8_t* code_table = nullptr;  // the code section of PackedByteLut
};

// The block decoder's arguments over a source. A selection that is the first
// n_sub samples in order (natural order included) decodes whole rows.
struct TileDecoder {
  StandardizedBlockArgs args;
  SampleSubsetMap map;
  const uint8_t* codes = nullptr;
  uint64_t n_sub = 0;

  TileDecoder(const StandardizedRowSource& s, uint64_t n_sub_);
  // Rows first .. first + rows - 1 into out (rows * n_sub values), serially.
  void decode(uint64_t first, uint64_t rows, float* out) const;
  const uint8_t* packed_row(uint64_t j) const {
    return args.packed + (args.row_indices ? args.row_indices[j] : j) * args.bytes_per_snp;
  }
};

enum class XtmulKernel : uint8_t { Rows = 0, Cols = 1, Blas = 2, Auto = 3 };
// "rows"/"legacy"/"row_reduce" Rows, "cols"/"columns"/"col_chunk" Cols,
// "blas"/"gemm" Blas, anything else (or unset, or not UTF-8) Auto.
XtmulKernel parse_xtmul_kernel(const std::optional<std::string>& lowered);
// QV_GS_PCG_XTMUL_KERNEL, read on the first call of the process.
XtmulKernel xtmul_kernel();

// Decode and product seconds of one product, added at its successful end.
struct PcgTimingPair {
  double decode = 0.0;
  double product = 0.0;
};

// Z v with m = len(v) kept SNPs (the source's per-SNP arrays hold at least m
// entries). `pool` null: no pool (tiles on the calling thread; Auto is Blas,
// Rows and Cols run on the process-wide pool). A Ctrl+C seen by `interrupt`
// (checked after every 64 * block_rows rows) ends it with "Interrupted by
// user (Ctrl+C).".
Result<std::vector<float>> pcg_x_mul_rows(const StandardizedRowSource& src, std::span<const float> v,
                                          uint64_t block_rows, Pool* pool, ProgressSink& interrupt,
                                          PcgTimingPair* timing);
// The same with the block kernel given (Auto applies the per-block choice).
Result<std::vector<float>> pcg_x_mul_rows_with(const StandardizedRowSource& src, std::span<const float> v,
                                               uint64_t block_rows, Pool* pool, ProgressSink& interrupt,
                                               PcgTimingPair* timing, XtmulKernel kernel);
// Z'u over the source's n_kept SNPs. Error first of all:
// "pcg_xt_mul_rows length mismatch: len(u)={} != n_samples_subset={}".
Result<std::vector<float>> pcg_xt_mul_rows(const StandardizedRowSource& src, std::span<const float> u,
                                           uint64_t block_rows, Pool* pool, ProgressSink& interrupt,
                                           PcgTimingPair* timing);

// Timing accumulators of one rrBLUP call, shared by the operator and the
// progress step.
struct PcgStageTimes {
  std::mutex mu;
  double decode_seconds = 0.0;
  double xmul_seconds = 0.0;
  double xtmul_seconds = 0.0;
  double callback_seconds = 0.0;
};

// The context of pcg_report_progress.
struct PcgProgress {
  uint64_t last_reported = 0;
  uint64_t progress_every = 1;
  ProgressSink* sink = nullptr;  // has_callback(): a Python callback was given
  bool timing = false;
  PcgStageTimes* stage_times = nullptr;
  uint64_t log_every = 100;
  std::chrono::steady_clock::time_point solve_start;
};

// The solver's progress step: the callback (step, max_iter, rel) at reported
// steps (0, every progress_every steps, max_iter), a Ctrl+C check at every
// multiple of 8, and the "rrBLUP-PCG stage timing " line when timing is on.
Status pcg_report_progress(PcgProgress& progress, uint64_t step, uint64_t max_iter, double rel);

struct RrblupPcgInput {
  std::vector<float> row_mean;       // n_kept
  std::vector<float> row_inv_sd;     // n_kept
  std::vector<uint64_t> train_indices;
  std::vector<float> y_centered;     // n_train
  std::vector<double> y_train;       // n_train, as given
  std::vector<uint64_t> test_indices;
  const uint8_t* packed = nullptr;   // the whole payload (borrowed)
  std::vector<uint8_t> row_flip;     // n_kept, 0/1
  std::optional<std::vector<uint64_t>> row_index;
  std::optional<std::vector<uint64_t>> train_pred_local;
  uint64_t n_kept = 0;               // >= 1
  uint64_t block_rows = 1;           // 1 .. n_kept
  uint64_t n_train = 0;              // >= 1
  uint64_t bytes_per_snp = 0;
  uint64_t n_samples = 0;
  const uint8_t* code_table = nullptr;
  Pool* pool = nullptr;
  uint64_t max_iter = 1;
  double tol = 1e-4;
  uint64_t progress_every = 1;
  uint64_t log_every = 100;
  double y_mean = 0.0;
  uint64_t n_scaled = 0;
  float lambda = 1e4f;
  bool train_is_all = false;
  bool stage_timing = false;
  bool compute_trainvar = false;
  bool test_is_all = false;
};

struct RrblupPcgOutput {
  std::vector<double> train_pred;
  std::vector<double> test_pred;
  double train_var_ratio = 0.0;
  uint64_t iterations = 0;
  double rel_residual = 0.0;
  double lambda_ratio = 0.0;
  double mean_diag = 0.0;
  bool converged = false;
  std::vector<float> beta;
};

// Pre-pass (Z'y and the Jacobi diagonal in one pass), the solve of
// (Z'Z + lambda I) beta = Z'y, and the predictions Z beta + y_mean. Runs
// without the interpreter lock; `progress` carries the callback and the
// Ctrl+C checks. Errors: the decoder's, the solver's, the products', and
// "Interrupted by user (Ctrl+C).".
Result<RrblupPcgOutput> rrblup_pcg_run(RrblupPcgInput in, ProgressSink& progress);

// The run's predictions and effects, computed in units of 2^y_exp (y_mean,
// y_centered and y_train divided by it), back in y's units. ValueError
// "y_train: at its scale (about 1e{}) the {} lie outside the {} range;
// rescale y_train" when a prediction cannot be held in a double or the largest
// effect in a float32 (normal range).
Status rrblup_units_back(RrblupPcgOutput& out, int y_exp);

}  // namespace qv
