// Timing of the n x n cross-product of a simulated marker matrix: serial
// row batches through one BLAS call each, or row tiles of the result computed
// in parallel on a pool.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include "stats/parallel.h"

#include "math/blas.h"
#include "stats/grm.h"

namespace qv {

// Checks run in this order: positive sizes, the mode name, memory for both matrices, then the int
// limit. The first failure returns its error before any pool is taken.
Result<GrmSimPlan> grm_sim_bench_plan(uint64_t n_rows, uint64_t n_samples, const std::string& mode,
                                      uint64_t batch_rows, uint64_t threads, uint64_t repeats,
                                      uint64_t seed) {
  if (n_rows == 0 || n_samples == 0) return err("n_rows and n_samples must both be > 0");
  GrmSimPlan plan;
  // Mode names are matched after trimming and lower-casing, so " Serial " selects SerialSgemm. The
  // error message quotes the name as given.
  const std::string name = ascii_lower(trim_ws(mode));
  if (name == "serial_sgemm" || name == "serial") plan.mode = GrmSimMode::SerialSgemm;
  else if (name == "threadsat_reduce" || name == "threadsat" || name == "reduce") plan.mode = GrmSimMode::ThreadsatReduce;
  else
    return err(fmt::format("unsupported mode='{}', expected one of: serial_sgemm, threadsat_reduce", mode));
  // QV_GRM_SIM_BATCH_TARGET_MB wins over QV_GRM_SIM_L3_HALF_MB. Either must be a positive finite
  // number of MiB, otherwise the 512 MiB default stays.
  uint64_t budget = 512ull * 1024 * 1024;
  if (auto b = grm_env_mib_bytes("QV_GRM_SIM_BATCH_TARGET_MB")) budget = *b;
  else if (auto b2 = grm_env_mib_bytes("QV_GRM_SIM_L3_HALF_MB")) budget = *b2;
  // Each float32 value takes four bytes, and the 128-bit product cannot wrap. A row too large for
  // 64 bits gives budget_rows 0, which leaves batch_rows and 64 to decide.
  const unsigned __int128 row_bytes = static_cast<unsigned __int128>(4) * n_samples;
  const uint64_t budget_rows =
      row_bytes > std::numeric_limits<uint64_t>::max() ? 0 : budget / static_cast<uint64_t>(row_bytes);
  // The matrices must be had whole, and the BLAS calls take 32-bit sizes.
  if (!can_allocate(n_rows, n_samples, sizeof(float)) || !can_allocate(n_samples, n_samples, sizeof(float)))
    return err(ErrKind::Memory, fmt::format("cannot allocate the {}x{} genotype and {}x{} relationship matrices",
                                            n_rows, n_samples, n_samples, n_samples));
  constexpr uint64_t kMaxDim = std::numeric_limits<int>::max();
  if (n_rows > kMaxDim || n_samples > kMaxDim)
    return err(fmt::format("n_rows and n_samples must be at most {}", kMaxDim));
  plan.n_rows = n_rows;
  plan.n_samples = n_samples;
  // The batch is the largest of the requested rows, the budget's rows and 64, capped at n_rows.
  // For example, n_samples 100000 gives 400000-byte rows, so 512 MiB holds 1342 rows. With
  // batch_rows 64 and n_rows 500000 the batch is 1342.
  plan.batch = std::min<uint64_t>(n_rows, std::max<uint64_t>({batch_rows, budget_rows, 64}));
  plan.repeats = std::max<uint64_t>(repeats, 1);
  plan.seed = seed;
  if (threads > 0) {
    // With a thread count the plan keeps a cached pool and reports that pool's max_concurrency.
    // With 0 it runs on the process-wide pool and reports the usable CPU count.
    auto pool = cached_thread_pool(static_cast<size_t>(threads));
    if (!pool) return pool.take_error();
    plan.pool = std::move(pool.value());
    plan.threads = static_cast<uint64_t>(plan.pool->max_concurrency());
  } else {
    plan.threads = usable_cpu_count();
  }
  return plan;
}

namespace {

void simulate(std::vector<float>& X, uint64_t n_rows, uint64_t n_samples, uint64_t seed) {
  // Each value depends only on the seed, row and column, so the matrix is the same whatever the
  // thread count or scheduling.
  pool_for(uint64_t{0}, n_rows, [&](uint64_t r) {
    float* row = X.data() + r * n_samples;
    for (uint64_t j = 0; j < n_samples; ++j) {
      uint64_t z = seed ^ (r * 0x9E3779B97F4A7C15ull) ^ (j * 0xBF58476D1CE4E5B9ull);
      z ^= z >> 30;
      z *= 0xBF58476D1CE4E5B9ull;
      z ^= z >> 27;
      z *= 0x94D049BB133111EBull;
      z ^= z >> 31;
      // The top 53 bits of z times 2^-53 give a uniform u in [0, 1), which is then mapped to [-1,
      // 1).
      const double u = static_cast<double>(z >> 11) * 0x1.0p-53;
      row[j] = static_cast<float>(2.0 * u - 1.0);
    }
    // Each row is then centred to mean zero, with the sum taken in float32.
    float sum = 0.0f;
    for (uint64_t j = 0; j < n_samples; ++j) sum += row[j];
    const float mean = sum / static_cast<float>(n_samples);
    for (uint64_t j = 0; j < n_samples; ++j) row[j] -= mean;
  });
}

// The narrowing stays in range because the plan limits n_rows and n_samples to the int range, and
// batches never exceed n_rows.
int i32(uint64_t v) { return static_cast<int>(v); }

}  // namespace

GrmSimResult grm_sim_bench_body(const GrmSimPlan& plan) {
  const uint64_t R = plan.n_rows, n = plan.n_samples;
  std::vector<float> X(R * n, 0.0f);
  std::vector<float> S(n * n, 0.0f);
  // Runs f inside the plan's pool, or inside the process-wide one when the plan has none, so the
  // parallel loops in f use that arena's threads.
  auto in_pool = [&](auto&& f) {
    if (plan.pool) enter_arena(*plan.pool, f);
    else enter_arena(global_pool(), f);
  };
  in_pool([&] { simulate(X, R, n, plan.seed); });

  uint64_t tile = 0;
  // An explicit QV_GRM_SIM_TILE_COLS is capped at n. grm_env_count never returns 0, so the piece
  // count below never divides by zero.
  if (auto v = grm_env_count("QV_GRM_SIM_TILE_COLS")) tile = std::min<uint64_t>(*v, n);
  else {
    // The default tile gives about two pieces per thread, between 64 and 1024 rows and at most n.
    // For example, n 10000 with 8 threads gives ceil(10000 / 16) = 625, which makes 16 pieces.
    const uint64_t T2 = 2 * std::max<uint64_t>(plan.threads, 1);
    tile = std::min<uint64_t>({1024, n, std::max<uint64_t>(64, (n + T2 - 1) / T2)});
  }

  GrmSimResult res;
  double best = std::numeric_limits<double>::infinity();
  for (uint64_t rep = 0; rep < plan.repeats; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    if (plan.mode == GrmSimMode::SerialSgemm) {
      // Beta 0 on the first batch overwrites S, so every repetition recomputes the full product
      // instead of adding to the previous one.
      for (uint64_t s = 0; s < R; s += plan.batch) {
        const uint64_t b = std::min(plan.batch, R - s);
        blas_sgemm(kBlasNoTrans, kBlasTrans, i32(n), i32(n), i32(b), X.data() + s * n, i32(n),
                   X.data() + s * n, i32(n), s == 0 ? 0.0f : 1.0f, S.data(), i32(n));
      }
    } else {
      // Each piece writes its own rows of S over all R rows in one call, so the pieces need no
      // reduction or locking. The last piece holds the remaining n - i*tile rows.
      const uint64_t pieces = (n + tile - 1) / tile;
      in_pool([&] {
        pool_for(uint64_t{0}, pieces, [&](uint64_t i) {
          const uint64_t h = std::min(tile, n - i * tile);
          // Rows i*tile .. i*tile+h-1 of S, each over all samples and all rows.
          blas_sgemm(kBlasNoTrans, kBlasTrans, i32(n), i32(h), i32(R), X.data(), i32(n),
                     X.data() + i * tile, i32(n), 0.0f, S.data() + i * tile * n, i32(n));
        });
      });
    }
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Trace and total are read from S after the fastest repetition, outside the timed span.
    if (dt < best) {
      double tr = 0, tot = 0;
      for (uint64_t i = 0; i < n; ++i) tr += static_cast<double>(S[i * n + i]);
      for (float v : S) tot += static_cast<double>(v);
      res.trace = tr;
      res.total = tot;
    }
    best = std::min(best, dt);
  }
  res.seconds = best;
  // A full n x n product of R rows costs 2 R n^2 flops. For example, R = n = 1000 in 0.5 s gives 4
  // GFLOP/s.
  res.gflops = std::isfinite(best) && best > 0
                   ? 2.0 * static_cast<double>(R) * static_cast<double>(n) * static_cast<double>(n) / best / 1e9
                   : 0.0;
  res.threads = plan.threads;
  res.mode = plan.mode == GrmSimMode::SerialSgemm ? "serial_sgemm" : "threadsat_reduce";
  return res;
}

}  // namespace qv
