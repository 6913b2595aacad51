// Genomic relationship matrices G = Z Z' / d.
//
// Z has one row per marker and one column per selected sample: centred
// dosages (method 1, d = sum of 2p(1-p)) or standardised ones (method 2,
// d = number of markers). Builders decode markers in blocks of float32 rows
// and add each block's X'X into an n x n buffer with BLAS: a symmetric
// rank-k update of the lower triangle (syrk) or a general product (gemm),
// or a one-time timed choice between the two (auto). Packed builders decode
// block b+1 on a worker thread while the calling thread runs BLAS on block b.
//
// Layout of G: row-major n x n; the "lower triangle" is G[i][j], j <= i,
// which is the upper triangle of the same memory read column-major, the one
// BLAS syrk writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stats/common.h"
#include "stats/packed.h"

namespace qv {

// ---------------------------------------------------------------------------
// Accumulation kernels and the timing probe.

enum class GrmAccumMode : uint8_t { Auto = 0, Syrk = 1, Gemm = 2 };
const char* grm_accum_mode_name(GrmAccumMode mode);

// G += X'X over k rows of n values (X row-major k x n). With `first` the
// lower triangle is overwritten (beta 0) instead of added to. syrk writes only
// the lower triangle; gemm writes all of G. With `scratch` the product goes
// through a zeroed n x n scratch and only the lower triangle is copied/added.
// With a pool of two threads or more (and n >= 512) G is cut into tiles, each
// one single-threaded BLAS call, run in parallel on the pool; otherwise one
// BLAS call on the calling thread with the library's own threads.
void grm_block_syrk_accumulate_f32(float* G, const float* X, size_t k, size_t n, bool first,
                                   bool scratch, tbb::task_arena* pool = nullptr);
void grm_block_gemm_accumulate_f32(float* G, const float* X, size_t k, size_t n, bool first,
                                   bool scratch, tbb::task_arena* pool = nullptr);
// Float64 form (lower triangle). beta0 overwrites instead of adding, in both
// the direct and the scratch form. Requires g_len >= n*n. scratch_buf, when
// given, is an n*n buffer reused for the scratch product instead of a fresh
// one per call; with `pool` the scratch is folded into G in parallel there.
void grm_block_syrk_accumulate_f64(double* G, size_t g_len, const double* X, size_t k, size_t n,
                                   bool beta0, bool scratch, double* scratch_buf = nullptr,
                                   tbb::task_arena* pool = nullptr);

// Chooses syrk or gemm for blocks of k rows of n samples: syrk below
// QV_GRM_ACCUM_GEMM_MIN_N samples (default 1024), otherwise the faster of the
// two on a copy of (part of) X, gemm only when at least 10% faster. Choices
// are cached per process by (n, k).
// The kernels are timed on `pool` as the builder will run them.
GrmAccumMode probe_grm_accum_mode(const float* X, size_t k, size_t n, tbb::task_arena* pool = nullptr);
// Best of `repeats` timed runs of one kernel on P (pk rows of pn values).
double time_grm_accum_kernel(const float* P, size_t pn, size_t pk, uint64_t repeats,
                             GrmAccumMode mode, tbb::task_arena* pool = nullptr);
// Number of (n, k) entries in the probe cache (tests).
size_t grm_accum_probe_cache_size();

// ---------------------------------------------------------------------------
// Switches and sizes shared by the builders.

// Unsigned decimal count (trimmed, optional leading '+', digits only, no
// overflow); nullopt when unset, invalid or 0.
std::optional<uint64_t> grm_env_count(const char* name);
// Size in MiB as bytes: a positive finite number x gives floor(x * 2^20)
// (saturating); nullopt otherwise.
std::optional<uint64_t> grm_env_mib_bytes(const char* name);
// On for trimmed, lower-cased "1", "on", "yes", "true".
bool grm_env_switch(const char* name);

// threads, or the logical CPU count (1 when unknown) for 0.
size_t resolve_grm_threads(size_t threads);
// QV_GRM_STREAM_OVERLAP, read once per process: off only for "0", "no",
// "off", "false".
bool grm_overlap_enabled();
// Decode threads for a total of t threads.
size_t grm_decode_threads(size_t t, bool overlap);
// Block rows of the packed builders under the QV_GRM_PACKED_BLOCK_TARGET_MB
// budget (block_cols and m already raised to at least 1): each block row
// holds n_used values of `value_bytes` bytes.
size_t grm_packed_block_rows(size_t block_cols, size_t m, size_t n_used, size_t subset_samples,
                             size_t t, size_t value_bytes = 4);
// QV_GRM_PACKED_BLOCK_TARGET_MB as a number (64.0 when unset or unparseable).
double grm_packed_block_target_mb();
// `name`, else QV_GRM_ACCUM; syrk when both are unset.
Result<GrmAccumMode> grm_accum_mode_from_env(const char* name);

// Writes one diagnostic line to standard error in a single piece.
void grm_print_stderr_line(const std::string& line);

// Progress point of the block loops: due when forced or when done (capped at
// total) reached last + every; takes the interpreter lock for the signal
// check and the callback.
Status grm_progress_point(ProgressSink& progress, uint64_t done, uint64_t total, uint64_t every,
                          uint64_t& last, bool force);

// ---------------------------------------------------------------------------
// The packed record as seen by the builders.

struct GrmPackedInput {
  PackedRows record;                // m rows of bytes_per_snp bytes, row-major
  const bool* row_flip = nullptr;   // m
  const float* row_maf = nullptr;   // m
  std::vector<uint64_t> sample_indices;  // selected samples in output order
  bool full_sample = false;              // selection is 0..n_samples-1
  unsigned method = 1;
  double d0 = 0;  // full-sample centred denominator (method 1), else 0
};

// The checks of the packed builders that need no array layout: n_samples,
// method, rows, columns, vector lengths, the selection and the full-sample
// centred denominator. Fills `in.sample_indices`, `full_sample` and `d0`.
struct GrmPackedArgs;
Status grm_validate_packed(const GrmPackedArgs& args, GrmPackedInput& in);

// Code table of a full-sample row (Z = (x - 2h) * s with h the clamped maf,
// missing -> 0); returns the float32 variance 2h(1-h).
float grm_full_row_table_f32(bool flip, float maf, unsigned method, float eps,
                             std::array<float, 4>& table);

// Parallel decode of packed rows [row_start, row_end) into block rows, with
// the per-row variance of the subset path in out_varsum (method 1).
Status decode_grm_block(const GrmPackedInput& in, float eps, size_t row_start, size_t row_end,
                        std::span<float> out_block, std::span<double> out_varsum,
                        tbb::task_arena* pool);

// Arguments of the packed builders, already converted: `packed` row-major
// (m rows of packed_cols bytes), the vectors contiguous.
struct GrmPackedArgs {
  const uint8_t* packed = nullptr;
  size_t m = 0;
  size_t packed_cols = 0;
  uint64_t n_samples = 0;
  std::span<const bool> row_flip;
  std::span<const float> row_maf;
  std::optional<std::span<const int64_t>> sample_indices;
  bool sample_indices_contiguous = true;
  unsigned method = 1;
  size_t block_cols = 65536;
  size_t threads = 0;
  uint64_t progress_every = 0;
};

struct GrmPackedJob {
  const GrmPackedInput* input = nullptr;
  size_t n_used = 0;
  size_t row_step = 1;
  size_t threads_total = 1;
  size_t decode_threads = 1;
  size_t blas_threads = 1;
  PoolHandle decode_pool;
  PoolHandle blas_pool;  // accumulation tiles (all threads)
  uint64_t progress_every = 1;
  double block_target_mb = 64.0;
  bool overlap = true;
  bool scratch = false;
  bool stage_timing = false;
  GrmAccumMode accum = GrmAccumMode::Syrk;
};

// Rows per block of a packed builder, from the block width, the marker and
// sample counts (subset decodes count all samples) and the thread count.
size_t grm_packed_row_step(const GrmPackedArgs& args, const GrmPackedInput& input, size_t threads);

// Validation and preparation of grm_packed_f32 (every check, switch and the
// decode pool); the job points into `input`, which the call fills.
Result<GrmPackedJob> grm_prepare_packed_job(const GrmPackedArgs& args, GrmPackedInput& input);

// G[i][j] *= inv over the lower triangle, then the upper triangle is
// overwritten by the mirror of the lower one.
template <class T>
void grm_scale_and_mirror(T* G, size_t n, T inv);

// Block loop of the packed float32 builder: n_used^2 values of G.
Result<std::vector<float>> grm_packed_block_loop_f32(GrmPackedJob& job, ProgressSink& progress);

// ---------------------------------------------------------------------------
// Builders with per-row statistics (float32 and float64).

template <class T>
struct GrmWithStats {
  std::vector<T> g;                     // n_used^2, exactly symmetric
  std::vector<double> row_centre_sums;  // m
  double d = 0;
};
struct GrmStatsJob {
  const GrmPackedInput* input = nullptr;
  size_t n_used = 0;
  size_t row_step = 1;
  uint64_t progress_every = 1;
  PoolHandle pool;  // none: process-wide pool
  bool scratch = false;
};
// Validation and preparation of the per-row statistics builders.
Result<GrmStatsJob> grm_prepare_stats_job(const GrmPackedArgs& args, GrmPackedInput& input);
// The block loops (lock released).
Result<GrmWithStats<float>> grm_packed_stats_loop_f32(const GrmStatsJob& job, ProgressSink& progress);
Result<GrmWithStats<double>> grm_packed_stats_loop_f64(const GrmStatsJob& job, ProgressSink& progress);

// ---------------------------------------------------------------------------
// Accumulation benchmark.

enum class GrmSimMode : uint8_t { SerialSgemm = 0, ThreadsatReduce = 1 };

struct GrmSimResult {
  double seconds = 0;
  double gflops = 0;
  double trace = 0;
  double total = 0;
  uint64_t threads = 0;
  std::string mode;
};
struct GrmSimPlan {
  uint64_t n_rows = 0;
  uint64_t n_samples = 0;
  GrmSimMode mode = GrmSimMode::ThreadsatReduce;
  uint64_t batch = 64;
  uint64_t repeats = 1;
  uint64_t seed = 0;
  uint64_t threads = 1;       // T
  PoolHandle pool;            // none: process-wide pool
};
// Checks and set-up (lock held).
Result<GrmSimPlan> grm_sim_bench_plan(uint64_t n_rows, uint64_t n_samples, const std::string& mode,
                                      uint64_t batch_rows, uint64_t threads, uint64_t repeats,
                                      uint64_t seed);
// Simulation and timed repetitions (lock released).
GrmSimResult grm_sim_bench_body(const GrmSimPlan& plan);

}  // namespace qv
