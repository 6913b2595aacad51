// The streamed relationship matrix of a PLINK set: markers are read from a
// memory map of the .bed, filtered, standardised into float32 blocks and
// accumulated, with the next block filled on a prefetch thread while the
// current one goes through BLAS.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "io/bedsource.h"
#include "stats/grm.h"

namespace qv {

// The default budget of the two block buffers (QV_GRM_STREAM_BLOCK_TARGET_MB).
// The float32 sums of G are grouped by block, so the block size is part of
// the result's last bits: a smaller default would change every matrix of
// more than one block.
inline constexpr uint64_t kGrmStreamBlockBudgetBytes = uint64_t{1024} << 20;

struct GrmStreamPlan {
  BedSource source;
  uint64_t blas_threads = 1;
  uint64_t n_samples = 0;
  uint64_t block_rows = 1;
  uint64_t n_snps = 0;
  uint64_t threads = 1;
  unsigned method = 1;
  uint64_t progress_every = 1;
  PoolHandle decode_pool;  // none: the process-wide pool
  PoolHandle blas_pool;    // accumulation tiles (all threads)
  uint64_t decode_batch_rows = 64;
  uint64_t decode_threads = 1;
  float maf_threshold = 0.0f;
  float max_missing_rate = 1.0f;
  bool prestat = false;
  bool overlap = true;
  bool par_decode = false;
  bool scratch_accumulate = false;
  bool stage_timing = false;
  GrmAccumMode accum_mode = GrmAccumMode::Syrk;
};

// True unless the trimmed, lower-cased value is "0", "no", "off" or "false"
// (an empty value is true).
bool prestat_switch_on(std::string_view value);

// Steps after opening: thread split, decode mode, block and batch sizes and
// the switches, read from the environment. The source is taken over.
Result<GrmStreamPlan> grm_stream_make_plan(BedSource source, bool windowed, unsigned method,
                                           float maf_threshold, float max_missing_rate, uint64_t block_cols,
                                           uint64_t threads, uint64_t progress_every);

struct GrmStreamResult {
  std::vector<float> g;  // n x n
  uint64_t markers_used = 0;
};
// The engine (lock released; the progress sink takes it for signal checks
// and the callback). The .bed map is checked before each block (error:
// BedSource::check_mapped's).
Result<GrmStreamResult> run_grm_stream(GrmStreamPlan& plan, ProgressSink& progress);

}  // namespace qv
