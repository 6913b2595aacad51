/*
 * Multiplies a standardized genotype matrix, stored as rows of packed 2-bit codes, by vectors, and
 * uses these products to solve an rrBLUP system by preconditioned conjugate gradients. TileDecoder
 * turns packed rows into float tiles. row_pass and the xmul block kernels spread tiles over a
 * pool, keeping per-thread buffers in TileWork and splitting wall time with BlockClock.
 * pcg_x_mul_rows maps marker effects to sample values (Z v), picking a column-chunk, row-chunk or
 * BLAS kernel per block; pcg_xt_mul_rows maps sample values back to markers (Z'u). rrblup_pcg_run
 * first runs a pre-pass for Z'y, the Jacobi diagonal and the trace, then calls pcg_solve with A v
 * = Z'(Z v) + lambda v, and finally derives predictions and summaries. rrblup_units_back rescales
 * the results by a power of two.
 */
#include "stats/gs_native.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include "stats/parallel.h"

#include "io/plink_common.h"
#include "math/bed_decode.h"
#include "math/bedmath.h"
#include "math/blas.h"
#include "math/linalg.h"
#include "math/pcg.h"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed seconds on the monotonic steady clock; every wall-time figure below comes from it.
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Values per decoded tile: 128K floats (512 KiB) stay in a core's L2 cache
// while the tile's product runs.
constexpr uint64_t kTileValues = uint64_t{1} << 17;
// Rows per chunk of the Rows kernel (and per partial vector of Blas).
constexpr uint64_t kRowChunk = 256;
// Sample chunks of the Cols kernel hold at least this many samples.
constexpr uint64_t kColChunk = 8192;

// Saturates at the largest uint64_t instead of wrapping, so a huge block size yields a very late
// interrupt limit rather than a small wrapped one. Example: sat_mul(64, 2^60) gives 2^64 - 1.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// Ceiling division for b > 0 that never forms a + b - 1, so it cannot overflow near the top of the
// range; div_ceil(10, 4) = 2 + 1 = 3.
uint64_t div_ceil(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

// Chooses one of two decode layouts. When the selection is 0, 1, ..., n_sub-1 (or the source is
// marked natural order), each row is decoded as its first n_sub samples; otherwise a subset map is
// built from the sample list. Example: samples {0,1,2} out of 10 decode the first 3, while {0,2}
// need the map. A list longer than n_samples never takes the prefix layout.
TileDecoder::TileDecoder(const StandardizedRowSource& s, uint64_t n_sub_) : codes(s.code_table), n_sub(n_sub_) {
  args.packed = s.packed;
  args.bytes_per_snp = s.bytes_per_snp;
  args.n_samples = s.n_samples;
  args.row_flip = s.row_flip;
  args.row_mean = s.row_mean;
  args.row_inv_sd = s.row_inv_sd;
  args.sample_indices = s.samples.data();
  args.n_selected = n_sub;
  args.row_indices = s.row_index;
  bool prefix = s.natural_order || n_sub <= s.n_samples;
  for (uint64_t i = 0; prefix && !s.natural_order && i < n_sub; ++i) prefix = s.samples[i] == i;
  args.use_all_samples = prefix;
  if (prefix) args.n_samples = n_sub;  // decode the first n_sub samples of each row
  else map = build_sample_subset_map(s.samples);
}

// Whole rows take the AVX2 byte kernel whenever the CPU has it: the decode is
// the whole cost of a product step here, and both paths give the same values.
void TileDecoder::decode(uint64_t first, uint64_t rows, float* out) const {
  // The byte kernel reads whole bytes of four codes from the start of the row, so it needs the
  // prefix layout; below 128 samples, or with a subset map, the generic decoder runs instead.
  const bool whole_avx2 = args.use_all_samples && n_sub >= 128 && cpu_has_avx2();
  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t j = first + r;
    float* o = out + r * n_sub;
    if (whole_avx2) {
      // Per-row table from each 2-bit code to its standardized float, built from the row's flip,
      // mean and inverse SD.
      const CodeValueTable t = standardized_code_table(args.row_flip[j], args.row_mean[j], args.row_inv_sd[j]);
      const uint8_t* row = packed_row(j);
      // The nb whole bytes cover 4*nb samples, and the loop below decodes the last n_sub % 4 one
      // code at a time. Example: n_sub = 130 gives 32 bytes for samples 0..127, then samples 128
      // and 129 singly.
      const uint64_t nb = n_sub / 4;
      decode_packed_bytes_avx2_f32(row, nb, codes, t, o);
      for (uint64_t i = 4 * nb; i < n_sub; ++i) o[i] = t[packed_code(row, i)];
    } else {
      decode_standardized_packed_row_f32(args, map, j, codes, o);
    }
  }
}

namespace {

// Rows per tile so that a tile holds about kTileValues floats, at least 1 row and at most cap
// rows. Example: n_sub = 1000 gives 131 rows (64 with a cap of 64); n_sub = 200000 gives 0, raised
// to 1.
uint64_t tile_rows_for(uint64_t n_sub, uint64_t cap) {
  return std::clamp<uint64_t>(kTileValues / std::max<uint64_t>(n_sub, 1), 1, std::max<uint64_t>(cap, 1));
}

// Per-worker tile buffers and time accumulators of one product.
struct TileWork {
  // One buffer per worker thread, so concurrent tiles never share memory.
  tbb::enumerable_thread_specific<std::vector<float>> buffers;
  // Nanosecond totals that many workers add to at once, hence atomic; BlockClock drains them after
  // each block.
  std::atomic<int64_t> decode_ns{0}, product_ns{0}, extra_ns{0};
  bool timed = false;

  // Grows the calling thread's buffer to at least n floats and never shrinks it. The pointer stays
  // valid until the same thread asks for more, and a second call returns the same memory, so a
  // caller holds one buffer at a time.
  float* buffer(size_t n) {
    auto& b = buffers.local();
    if (b.size() < n) b.resize(n);
    return b.data();
  }
  template <class F>
  void time(std::atomic<int64_t>& acc, F&& f) {
    // With timing off, f runs without any clock reads.
    if (!timed) return f();
    const auto t0 = Clock::now();
    f();
    acc += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
  }
};

// The wall time of a block split between decoding, products and the extra
// step of the pre-pass in the proportion of the workers' own times.
struct BlockClock {
  double decode = 0.0, product = 0.0, extra = 0.0;
  // Takes and zeroes the three counters so each block is charged only its own work, then divides
  // the block's wall time in their proportion. Example: 2 s of wall time with 3e9 ns of decoding
  // and 1e9 ns of product gives 1.5 s decode and 0.5 s product. When nothing was recorded, or the
  // sum is NaN, the block adds nothing.
  void add_block(double wall, TileWork& w) {
    const double d = static_cast<double>(w.decode_ns.exchange(0));
    const double p = static_cast<double>(w.product_ns.exchange(0));
    const double x = static_cast<double>(w.extra_ns.exchange(0));
    const double all = d + p + x;
    if (!(all > 0.0)) return;
    decode += wall * d / all;
    product += wall * p / all;
    extra += wall * x / all;
  }
};

// One product call: the decoder over its source, the workers' buffers and
// the block clock, whose times go to the caller's pair at the end.
struct ProductRun {
  TileDecoder dec;
  TileWork work;
  BlockClock clock;
  PcgTimingPair* timing;
  // Timing is on exactly when the caller passes a pair.
  ProductRun(const StandardizedRowSource& src, uint64_t n_sub, PcgTimingPair* t) : dec(src, n_sub), timing(t) {
    work.timed = t != nullptr;
  }
  // Null when untimed, so callers skip the block split.
  BlockClock* block_clock() { return timing ? &clock : nullptr; }
  // Only decode and product reach the caller's pair. The extra share stays here, because these
  // products never record any.
  void finish() {
    if (!timing) return;
    timing->decode += clock.decode;
    timing->product += clock.product;
  }
};

// Runs f(i) for i < n in parallel on `pool`, serially without one.
template <class F>
void for_each_index(Pool* pool, uint64_t n, F&& f) {
  // Without a pool, or with a single index, f runs inline on the caller's thread in index order.
  if (!pool || n <= 1) {
    for (uint64_t i = 0; i < n; ++i) f(i);
    return;
  }
  pool->run([&] {
    pool_for(uint64_t{0}, n, [&](uint64_t i) { f(i); }, tbb::simple_partitioner());
  });
}

// The same, always parallel: on `pool`, else on the process-wide pool.
template <class F>
void for_each_index_parallel(Pool* pool, uint64_t n, F&& f) {
  // Unlike for_each_index, even n <= 1 goes through a pool here.
  auto body = [&] { pool_for(uint64_t{0}, n, [&](uint64_t i) { f(i); }, tbb::simple_partitioner()); };
  if (pool) pool->run(body);
  else run_in_global_pool(body);
}

// Sequential single-precision dot product in sample order.
float dot_in_order(const float* a, const float* b, uint64_t n) {
  // A single float accumulator in index order, so a row's result depends only on its values and
  // not on how rows were split into tiles or threads.
  float s = 0.0f;
  for (uint64_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// BLAS takes dimensions and strides as int, so sample counts above INT_MAX use the module's own
// loops.
bool blas_fits(uint64_t n_sub) { return n_sub <= static_cast<uint64_t>(INT_MAX); }

// t_j = sum_i Z[i][j] u_i for the rows of one decoded tile.
void tile_xt_product(const float* tile, uint64_t rows, uint64_t n_sub, std::span<const float> u, bool own_loops,
                     float* t) {
  // t needs room for rows values and each entry is written once, so tiles covering different rows
  // can write into one array concurrently.
  if (own_loops || !blas_fits(n_sub)) {
    for (uint64_t r = 0; r < rows; ++r) t[r] = dot_in_order(tile + r * n_sub, u.data(), n_sub);
  } else {
    // Transposed sgemv over the row-major tile (leading dimension n_sub) writes one dot product
    // per row into t.
    blas_sgemv(kBlasTrans, static_cast<int>(rows), static_cast<int>(n_sub), tile, static_cast<int>(n_sub), u,
               {t, rows});
  }
}

// Interruption checks of the block loops: one per 64 blocks of rows.
struct BlockInterrupt {
  ProgressSink& sink;
  uint64_t limit;
  uint64_t rows = 0;
  // The limit counts rows, not blocks: 64 blocks of bsz rows. Example: bsz = 1000 polls after
  // every 64000 rows.
  BlockInterrupt(ProgressSink& s, uint64_t bsz) : sink(s), limit(sat_mul(64, bsz)) {}
  // Adds r rows and polls the sink only once the limit is reached, then resets the count. A false
  // from check_interrupt ends the pass with an interrupted error.
  Status after(uint64_t r) {
    rows += r;
    if (rows < limit) return ok_status();
    rows = 0;
    if (!sink.check_interrupt()) return interrupted_by_user_error();
    return ok_status();
  }
};

// The row-by-row pass of Z'u and the pre-pass: for every tile of the kept
// rows of each block, decode it and hand (first row, rows, tile, own) to f,
// `own` telling whether the block takes the module's own loops (the
// parallel-rows rule) or BLAS; after each block, after_block(s, e).
template <class F, class G>
Status row_pass(const TileDecoder& dec, uint64_t m, uint64_t block_rows, Pool* pool, ProgressSink& interrupt,
                TileWork& work, BlockClock* clock, F&& f, G&& after_block) {
  const uint64_t n_sub = dec.n_sub;
  // Block size is clamped to [1, m]; for m == 0 it becomes 0 and the loop below does not run.
  const uint64_t bsz = std::min<uint64_t>(std::max<uint64_t>(block_rows, 1), m);
  // A tile never crosses a block, because its row count is capped at bsz.
  const uint64_t tile = tile_rows_for(n_sub, bsz);
  const size_t pool_threads = pool ? pool->size() : 0;
  BlockInterrupt check(interrupt, bsz);
  for (uint64_t s = 0; s < m; s += bsz) {
    const uint64_t e = std::min(s + bsz, m);
    const uint64_t r = e - s;
    // The kernel choice is made once per block and passed to every tile of that block.
    const bool own = rowmajor_f32_kernel_is_parallel(r, n_sub, 1, pool_threads);
    const auto t0 = Clock::now();
    // Tiles of a block may run concurrently, so f must write only to positions
    // first..first+rows-1. after_block and the interrupt check run on the calling thread after
    // for_each_index returns.
    for_each_index(pool, div_ceil(r, tile), [&](uint64_t k) {
      const uint64_t first = s + k * tile;
      const uint64_t rows = std::min(tile, e - first);
      // The buffer belongs to this worker and is sized for the tile; f may use it only during the
      // call.
      float* buf = work.buffer(rows * n_sub);
      work.time(work.decode_ns, [&] { dec.decode(first, rows, buf); });
      f(first, rows, buf, own);
    });
    // The block's time is the wall span of its whole parallel loop, split by BlockClock.
    if (clock) clock->add_block(seconds_since(t0), work);
    after_block(s, e);
    QV_TRY(check.after(r));
  }
  return ok_status();
}

// Cols kernel of one block: every row of the block in order into each sample
// chunk of out.
void xmul_block_cols(const TileDecoder& dec, uint64_t s, uint64_t e, std::span<const float> v, Pool* pool,
                     TileWork& work, std::span<float> out) {
  const uint64_t n_sub = dec.n_sub;
  const uint64_t threads = pool ? std::max<uint64_t>(pool->size(), 1) : 1;
  // Chunk width: q splits the samples into about two chunks per thread. Widths up to 8192 are
  // raised to 8192, larger ones are rounded up to a multiple of 256, and no chunk exceeds n_sub.
  // Example on 8 threads: 100000 samples give q = 6250, width 8192 and 13 chunks; 1000000 samples
  // give q = 62500, width 62720 and 16 chunks.
  const uint64_t q = div_ceil(n_sub, 2 * threads);
  const uint64_t w = q <= kColChunk ? kColChunk : div_ceil(q, 256) * 256;
  const uint64_t c = std::min(n_sub, w);
  const auto& a = dec.args;
  // Each task owns one slice [i0, i1) of out and walks rows s..e-1 in order. Every sample's sum
  // therefore has the same order whatever the scheduling, and no two tasks write the same element.
  for_each_index_parallel(pool, div_ceil(n_sub, c), [&](uint64_t k) {
    const uint64_t i0 = k * c, i1 = std::min(n_sub, i0 + c), len = i1 - i0;
    float* buf = work.buffer(len);
    for (uint64_t j = s; j < e; ++j) {
      const uint8_t* row = dec.packed_row(j);
      // The table is rebuilt for every row in every chunk, so chunks decode independently of each
      // other.
      const CodeValueTable t = standardized_code_table(a.row_flip[j], a.row_mean[j], a.row_inv_sd[j]);
      work.time(work.decode_ns, [&] {
        if (a.use_all_samples) {
          // i0 is a multiple of 4: chunks hold 8,192 or a multiple of 256 samples.
          decode_packed_row_f32(row + i0 / 4, len, dec.codes, t, buf);
        } else {
          // Subset path: each selected sample's 2-bit code is looked up at its own packed position
          // through the sample list.
          for (uint64_t i = 0; i < len; ++i) buf[i] = t[packed_code(row, a.sample_indices[i0 + i])];
        }
      });
      const float vj = v[j];
      work.time(work.product_ns, [&] {
        float* o = out.data() + i0;
        // out is updated in place, so it keeps accumulating across the caller's blocks.
        for (uint64_t i = 0; i < len; ++i) o[i] = buf[i] * vj + o[i];
      });
    }
  });
}

// Rows and Blas kernels of one block: a partial vector per chunk of up to 256
// rows (tiles in order within the chunk), the partials merged pairwise, the
// total added into out.
void xmul_block_chunks(const TileDecoder& dec, uint64_t s, uint64_t e, std::span<const float> v, bool blas,
                       Pool* pool, TileWork& work, std::span<float> out) {
  const uint64_t n_sub = dec.n_sub;
  const uint64_t r = e - s;
  // Chunks are 256 rows, or the whole block if it is smaller; callers pass s < e.
  const uint64_t q = std::min<uint64_t>(std::max<uint64_t>(r, 1), kRowChunk);
  const uint64_t n_chunks = div_ceil(r, q);
  const uint64_t tile = tile_rows_for(n_sub, q);
  // One full-length partial vector per chunk, so memory is n_chunks * n_sub floats, with n_chunks
  // = ceil(r / 256) for blocks of 256 rows or more.
  std::vector<std::vector<float>> partial(n_chunks);
  // One task processes a chunk serially, tile by tile in row order, so each partial has a fixed
  // summation order.
  auto body = [&](uint64_t c) {
    std::vector<float>& acc = partial[c];
    acc.assign(n_sub, 0.0f);
    const uint64_t c0 = s + c * q, c1 = std::min(e, c0 + q);
    for (uint64_t first = c0; first < c1; first += tile) {
      const uint64_t rows = std::min(tile, c1 - first);
      float* buf = work.buffer(rows * n_sub);
      work.time(work.decode_ns, [&] { dec.decode(first, rows, buf); });
      work.time(work.product_ns, [&] {
        if (blas && blas_fits(n_sub)) {
          // With 1.0f as beta, each tile's contribution is added into acc rather than overwriting
          // it.
          blas_sgemv_beta(kBlasNoTrans, static_cast<int>(n_sub), static_cast<int>(rows), buf,
                          static_cast<int>(n_sub), v.subspan(first, rows), 1.0f, acc);
        } else {
          for (uint64_t k = 0; k < rows; ++k) {
            const float vj = v[first + k];
            const float* z = buf + k * n_sub;
            for (uint64_t i = 0; i < n_sub; ++i) acc[i] = z[i] * vj + acc[i];
          }
        }
      });
    }
  };
  // Without a pool, Blas stays on the calling thread; Rows always runs on a pool.
  if (blas) for_each_index(pool, n_chunks, body);
  else for_each_index_parallel(pool, n_chunks, body);
  // Pairwise tree merge into partial[0] with a fixed pairing, independent of which threads ran the
  // chunks. Example with 5 chunks: step 1 adds 1 into 0 and 3 into 2, step 2 adds 2 into 0, and
  // step 4 adds 4 into 0.
  for (uint64_t step = 1; step < n_chunks; step *= 2)
    for (uint64_t c = 0; c + step < n_chunks; c += 2 * step)
      for (uint64_t i = 0; i < n_sub; ++i) partial[c][i] += partial[c + step][i];
  // The block total is added to out, which already holds the sums of earlier blocks.
  for (uint64_t i = 0; i < n_sub; ++i) out[i] = partial[0][i] + out[i];
}

}  // namespace

// Maps an already lowercased name, or one of its aliases, to a kernel. No value, or any
// unrecognized name, gives Auto.
XtmulKernel parse_xtmul_kernel(const std::optional<std::string>& lowered) {
  if (!lowered) return XtmulKernel::Auto;
  const std::string& v = *lowered;
  if (v == "rows" || v == "legacy" || v == "row_reduce") return XtmulKernel::Rows;
  if (v == "cols" || v == "columns" || v == "col_chunk") return XtmulKernel::Cols;
  if (v == "blas" || v == "gemm") return XtmulKernel::Blas;
  return XtmulKernel::Auto;
}

XtmulKernel xtmul_kernel() {
  // A function-local static, so the variable is read once per process on the first call; later
  // changes to the environment have no effect.
  static const XtmulKernel k = parse_xtmul_kernel(env_lowercase_value("QV_GS_PCG_XTMUL_KERNEL"));
  return k;
}

Result<std::vector<float>> pcg_x_mul_rows(const StandardizedRowSource& src, std::span<const float> v,
                                          uint64_t block_rows, Pool* pool, ProgressSink& interrupt,
                                          PcgTimingPair* timing) {
  // Uses the kernel chosen by the environment; pcg_x_mul_rows_with lets a caller fix the kernel
  // instead.
  return pcg_x_mul_rows_with(src, v, block_rows, pool, interrupt, timing, xtmul_kernel());
}

Result<std::vector<float>> pcg_x_mul_rows_with(const StandardizedRowSource& src, std::span<const float> v,
                                               uint64_t block_rows, Pool* pool, ProgressSink& interrupt,
                                               PcgTimingPair* timing, XtmulKernel fixed) {
  // out[i] = sum over rows j < v.size() of Z[j][i] * v[j] for the selected samples. Blocks are
  // added into out one after another.
  const uint64_t n_sub = src.samples.size();
  const uint64_t m = v.size();
  std::vector<float> out(n_sub, 0.0f);
  // No samples or no rows give an all-zero (or empty) result without any decoding.
  if (n_sub == 0 || m == 0) return out;
  ProductRun run(src, n_sub, timing);
  const uint64_t bsz = std::min<uint64_t>(std::max<uint64_t>(block_rows, 1), m);
  const uint64_t threads = pool ? pool->size() : 0;
  BlockInterrupt check(interrupt, bsz);
  for (uint64_t s = 0; s < m; s += bsz) {
    const uint64_t e = std::min(s + bsz, m);
    const uint64_t r = e - s;
    XtmulKernel k = fixed;
    // Auto picks per block. BLAS is the default unless the rows kernel is judged parallel for this
    // block. In that case Cols is used for at least 65536 samples with at most 4096 rows;
    // otherwise Rows is used when there are at least two 256-row chunks per thread; otherwise BLAS
    // remains. Example on 8 threads with 10000 samples: 4096 rows make 16 chunks and take Rows,
    // while 2048 rows make 8 chunks and take BLAS.
    if (k == XtmulKernel::Auto) {
      k = XtmulKernel::Blas;
      if (rowmajor_f32_kernel_is_parallel(r, n_sub, 1, threads)) {
        const uint64_t q = std::min<uint64_t>(r, kRowChunk);
        if (n_sub >= 65536 && r <= 4096) k = XtmulKernel::Cols;
        else if (div_ceil(r, q) >= 2 * std::max<uint64_t>(threads, 1)) k = XtmulKernel::Rows;
      }
    }
    const auto t0 = Clock::now();
    if (k == XtmulKernel::Cols) xmul_block_cols(run.dec, s, e, v, pool, run.work, out);
    else xmul_block_chunks(run.dec, s, e, v, k == XtmulKernel::Blas, pool, run.work, out);
    if (BlockClock* c = run.block_clock()) c->add_block(seconds_since(t0), run.work);
    QV_TRY(check.after(r));
  }
  run.finish();
  return out;
}

Result<std::vector<float>> pcg_xt_mul_rows(const StandardizedRowSource& src, std::span<const float> u,
                                           uint64_t block_rows, Pool* pool, ProgressSink& interrupt,
                                           PcgTimingPair* timing) {
  const uint64_t n_sub = src.samples.size();
  // u must hold one value per selected sample; any other length fails before any decoding.
  if (u.size() != n_sub)
    return err(fmt::format("pcg_xt_mul_rows length mismatch: len(u)={} != n_samples_subset={}", u.size(), n_sub));
  // The output covers all n_kept rows, whereas the X product takes its row count from v.
  const uint64_t m = src.n_kept;
  std::vector<float> out(m, 0.0f);
  if (m == 0 || n_sub == 0) return out;
  ProductRun run(src, n_sub, timing);
  QV_TRY(row_pass(
      run.dec, m, block_rows, pool, interrupt, run.work, run.block_clock(),
      [&](uint64_t first, uint64_t rows, const float* tile, bool own) {
        // Each tile writes its rows' results directly into out at first, so no merge step is
        // needed.
        run.work.time(run.work.product_ns, [&] { tile_xt_product(tile, rows, n_sub, u, own, out.data() + first); });
      },
      [](uint64_t, uint64_t) {}));
  run.finish();
  return out;
}

// ---------------------------------------------------------------------------
// Progress step.

namespace {

struct StageShares {
  double total, decode, xmul, xtmul, update, callback;
};

// Splits the wall time since the solve started into stage seconds. Negative stage totals are read
// as 0.
StageShares stage_shares(PcgStageTimes& t, Clock::time_point solve_start) {
  StageShares s;
  // Floored at 1e-12 so that the percentages never divide by zero.
  s.total = std::max(seconds_since(solve_start), 1e-12);
  s.decode = std::max(t.decode_seconds, 0.0);
  s.xmul = std::max(t.xmul_seconds, 0.0);
  s.xtmul = std::max(t.xtmul_seconds, 0.0);
  s.callback = std::max(t.callback_seconds, 0.0);
  // update is the wall time not attributed to decoding, the two products or callbacks, clamped at
  // 0.
  s.update = std::max(s.total - (s.decode + s.xmul + s.xtmul + s.callback), 0.0);
  return s;
}

void write_stage_line(const char* head, uint64_t step, uint64_t max_iter, const StageShares& s) {
  const auto pct = [&](double v) { return 100.0 * v / s.total; };
  const std::string line = fmt::format(
      "{}iter={}/{} decode={:.3f}s ({:.1f}%) xmul={:.3f}s ({:.1f}%) xtmul={:.3f}s ({:.1f}%) "
      "update={:.3f}s ({:.1f}%) callback={:.3f}s ({:.1f}%) total={:.3f}s\n",
      head, step, max_iter, s.decode, pct(s.decode), s.xmul, pct(s.xmul), s.xtmul, pct(s.xtmul), s.update,
      pct(s.update), s.callback, pct(s.callback), s.total);
  // The whole line is written with one fputs call.
  std::fputs(line.c_str(), stderr);
}

}  // namespace

// Progress hook of the solve. It reports to the sink, polls for interruption, and adds its own
// time to the callback stage.
Status pcg_report_progress(PcgProgress& p, uint64_t step, uint64_t max_iter, double rel) {
  const auto t0 = Clock::now();
  uint64_t next;
  // Saturating step of the next report. With progress_every 10 after a report at 20, the next
  // report comes at 30; with progress_every 0, every step reports.
  if (__builtin_add_overflow(p.last_reported, p.progress_every, &next)) next = std::numeric_limits<uint64_t>::max();
  // Step 0 reports only while nothing has been reported yet; a step equal to max_iter always
  // reports.
  const bool report = (step == 0 && p.last_reported == 0) || step == max_iter || step >= next;
  if (report) {
    // last_reported advances even when the sink has no callback, so the spacing stays the same.
    p.last_reported = step;
    if (p.sink && p.sink->has_callback()) QV_TRY(p.sink->point_rel(step, max_iter, rel));
  }
  // The interrupt poll runs on every eighth step (0, 8, 16, ...), whether or not a report was
  // made.
  if (step % 8 == 0 && p.sink && !p.sink->check_interrupt()) return interrupted_by_user_error();
  if (p.timing && p.stage_times) {
    // stage_times is shared with the operator, which adds product times under the same mutex.
    std::lock_guard<std::mutex> lk(p.stage_times->mu);
    // Callback time covers this call up to here, including the sink's callback.
    p.stage_times->callback_seconds += seconds_since(t0);
    // log_every 0 is treated as 1, which logs every step.
    if (step % std::max<uint64_t>(p.log_every, 1) == 0 || step == max_iter)
      write_stage_line("rrBLUP-PCG stage timing ", step, max_iter, stage_shares(*p.stage_times, p.solve_start));
  }
  return ok_status();
}

// ---------------------------------------------------------------------------
// rrBLUP driver.

namespace {

// The source keeps pointers into in and a span over samples, so both must outlive it.
StandardizedRowSource make_source(const RrblupPcgInput& in, std::span<const uint64_t> samples, bool natural) {
  StandardizedRowSource s;
  s.packed = in.packed;
  s.bytes_per_snp = in.bytes_per_snp;
  s.n_samples = in.n_samples;
  s.row_flip = reinterpret_cast<const bool*>(in.row_flip.data());
  s.row_mean = in.row_mean.data();
  s.row_inv_sd = in.row_inv_sd.data();
  s.row_index = in.row_index ? in.row_index->data() : nullptr;
  s.n_kept = in.n_kept;
  s.samples = samples;
  s.natural_order = natural;
  s.code_table = in.code_table;
  return s;
}

// Sample variance (divisor count - 1; 0 below two values), means summed left
// to right.
double sample_variance(const std::vector<double>& x) {
  // Fewer than two values give 0. The mean is computed first, then the squared deviations from it
  // in a second pass.
  if (x.size() < 2) return 0.0;
  double sum = 0.0;
  for (double v : x) sum += v;
  const double mean = sum / static_cast<double>(x.size());
  double ss = 0.0;
  for (double v : x) ss += (v - mean) * (v - mean);
  return ss / static_cast<double>(x.size() - 1);
}

struct PrePass {
  // rhs is Z'y per kept row, inv_diag is the Jacobi preconditioner, and trace is the sum of the
  // double-precision diagonals over all kept rows.
  std::vector<float> rhs, inv_diag;
  double trace = 0.0;
};

// Z'y and the Jacobi diagonal 1 / max((f32)z_j'z_j + lambda, 1e-12) in one
// pass over the training rows; z_j'z_j in double precision, in sample order.
Result<PrePass> rrblup_pre_pass(const RrblupPcgInput& in, const StandardizedRowSource& train, ProgressSink& sink) {
  const auto t_pre = Clock::now();
  PrePass pp;
  pp.rhs.assign(in.n_kept, 0.0f);
  pp.inv_diag.assign(in.n_kept, 0.0f);
  std::vector<double> diag(in.n_kept, 0.0);
  const uint64_t n = in.n_train;
  // Each row is decoded for n_train samples through the training selection.
  const TileDecoder dec(train, n);
  TileWork work;
  work.timed = in.stage_timing;
  BlockClock clock;
  const float lambda = in.lambda;
  QV_TRY(row_pass(
      dec, in.n_kept, in.block_rows, in.pool, sink, work, in.stage_timing ? &clock : nullptr,
      [&](uint64_t first, uint64_t rows, const float* tile, bool own) {
        // Z'y for this tile's rows is written at first, as in pcg_xt_mul_rows.
        work.time(work.product_ns, [&] { tile_xt_product(tile, rows, n, in.y_centered, own, pp.rhs.data() + first); });
        work.time(work.extra_ns, [&] {
          for (uint64_t k = 0; k < rows; ++k) {
            const float* z = tile + k * n;
            double d = 0.0;
            // The squared norm is summed in double, and only its float rounding enters the
            // preconditioner. Example: a norm of 0 with lambda 0 gives 1 / 1e-12 = 1e12 instead of
            // a division by zero.
            for (uint64_t i = 0; i < n; ++i) d += static_cast<double>(z[i]) * static_cast<double>(z[i]);
            diag[first + k] = d;
            pp.inv_diag[first + k] = 1.0f / std::max(static_cast<float>(d) + lambda, 1e-12f);
          }
        });
      },
      [&](uint64_t s, uint64_t e) {
        // The trace is summed per block on the calling thread in block order, so it does not
        // depend on how the tiles were scheduled.
        double block = 0.0;
        for (uint64_t j = s; j < e; ++j) block += diag[j];
        pp.trace += block;
      }));
  if (in.stage_timing) {
    const double total = std::max(seconds_since(t_pre), 1e-12);
    const double decode = std::max(clock.decode, 0.0), rhs = std::max(clock.product, 0.0),
                 dg = std::max(clock.extra, 0.0);
    // Time not attributed to decode, rhs or diag is reported as other.
    const double other = std::max(total - (rhs + decode + dg), 0.0);
    const auto pct = [&](double v) { return 100.0 * v / total; };
    const std::string line = fmt::format(
        "rrBLUP-PCG pre-pass timing decode={:.3f}s ({:.1f}%) rhs={:.3f}s ({:.1f}%) diag={:.3f}s ({:.1f}%) "
        "other={:.3f}s ({:.1f}%) total={:.3f}s\n",
        decode, pct(decode), rhs, pct(rhs), dg, pct(dg), other, pct(other), total);
    std::fputs(line.c_str(), stderr);
  }
  return pp;
}

}  // namespace

Result<RrblupPcgOutput> rrblup_pcg_run(RrblupPcgInput in, ProgressSink& sink) {
  PcgStageTimes times;
  // train points into in, which this function holds by value, so it stays valid for every product
  // below.
  const StandardizedRowSource train = make_source(in, in.train_indices, in.train_is_all);
  auto pre = rrblup_pre_pass(in, train, sink);
  if (!pre) return pre.take_error();
  PrePass& pp = *pre;

  PcgProgress progress;
  progress.progress_every = in.progress_every;
  progress.sink = &sink;
  progress.timing = in.stage_timing;
  progress.stage_times = &times;
  progress.log_every = in.log_every;
  const uint64_t m = in.n_kept;
  // Operator of the solve: u = Z v over the training samples, w = Z'u over the kept rows, then w
  // += lambda v. Each call makes two full passes over the packed rows.
  const PcgApply apply_a = [&](std::span<const float> v) -> Result<std::vector<float>> {
    PcgTimingPair tx, txt;
    PcgTimingPair* px = in.stage_timing ? &tx : nullptr;
    PcgTimingPair* pxt = in.stage_timing ? &txt : nullptr;
    auto u = pcg_x_mul_rows(train, v, in.block_rows, in.pool, sink, px);
    if (!u) return u.take_error();
    auto w = pcg_xt_mul_rows(train, *u, in.block_rows, in.pool, sink, pxt);
    if (!w) return w.take_error();
    std::vector<float>& out = *w;
    const float lambda = in.lambda;
    const size_t len = std::min<size_t>(out.size(), m);
    auto add = [&](size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) out[i] = lambda * v[i] + out[i];
    };
    if (in.pool) {
      in.pool->run([&] {
        // Tasks cover at least 4096 elements each; every element is updated once, so the split
        // does not change the result.
        pool_for(tbb::blocked_range<size_t>(0, len, 4096),
                 [&](const tbb::blocked_range<size_t>& r) { add(r.begin(), r.end()); });
      });
    } else {
      add(0, len);
    }
    // Only successful applies reach the shared totals, and the decode times of both products are
    // pooled.
    if (in.stage_timing) {
      std::lock_guard<std::mutex> lk(times.mu);
      times.decode_seconds += tx.decode + txt.decode;
      times.xmul_seconds += tx.product;
      times.xtmul_seconds += txt.product;
    }
    return std::move(out);
  };
  const PcgProgressFn report = [&](uint64_t step, uint64_t max_iter, double rel) {
    return pcg_report_progress(progress, step, max_iter, rel);
  };
  // The start is set just before the solve, so the stage shares cover the solve and not the
  // pre-pass.
  progress.solve_start = Clock::now();
  // Jacobi preconditioning with the inverse diagonal from the pre-pass.
  auto solved = pcg_solve(pp.rhs, in.max_iter, apply_a, PcgPreconditioner{pp.inv_diag, in.pool}, in.tol, 1e-20,
                          report);
  if (!solved) return solved.take_error();
  if (in.stage_timing) {
    std::lock_guard<std::mutex> lk(times.mu);
    write_stage_line("rrBLUP-PCG stage timing final ", solved->iterations, in.max_iter,
                     stage_shares(times, progress.solve_start));
  }

  RrblupPcgOutput out;
  out.beta = std::move(solved->x);
  out.iterations = solved->iterations;
  out.rel_residual = solved->rel_residual;
  out.converged = solved->converged;

  // Training predictions. Every prediction adds the mean in double precision
  // to the widened product, as the test predictions do: in single precision
  // a mean far from the spread of y (an offset 1e10 times it, 1e6 + 1e-4 z)
  // would swallow Z beta whole, and even an offset 1e4 times it would cost
  // the predictions 1e-3 of that spread.
  std::vector<double> yhat;
  // A full training product is needed when the variance ratio is requested or when every training
  // prediction is wanted; a local subset is then picked from it by position.
  if (!in.train_pred_local || in.compute_trainvar) {
    auto p = pcg_x_mul_rows(train, out.beta, in.block_rows, in.pool, sink, nullptr);
    if (!p) return p.take_error();
    yhat.resize(p->size());
    for (size_t i = 0; i < yhat.size(); ++i) yhat[i] = static_cast<double>((*p)[i]) + in.y_mean;
    if (!in.train_pred_local) {
      out.train_pred = yhat;
    } else {
      out.train_pred.reserve(in.train_pred_local->size());
      // k indexes the training samples, which is also how yhat is indexed.
      for (uint64_t k : *in.train_pred_local) out.train_pred.push_back(yhat[k]);
    }
  } else if (!in.train_pred_local->empty()) {
    // Otherwise only the requested samples are decoded. Positions k are mapped through
    // train_indices to genotype samples, and the natural layout is used when is_identity_selection
    // holds. An empty local list with no variance requested leaves train_pred empty.
    std::vector<uint64_t> cols;
    cols.reserve(in.train_pred_local->size());
    for (uint64_t k : *in.train_pred_local) cols.push_back(in.train_indices[k]);
    const bool natural = is_identity_selection(cols, in.n_samples);
    const StandardizedRowSource local = make_source(in, cols, natural);
    auto p = pcg_x_mul_rows(local, out.beta, in.block_rows, in.pool, sink, nullptr);
    if (!p) return p.take_error();
    out.train_pred.resize(p->size());
    for (size_t i = 0; i < p->size(); ++i) out.train_pred[i] = static_cast<double>((*p)[i]) + in.y_mean;
  }

  // Training variance ratio.
  out.train_var_ratio = std::numeric_limits<double>::quiet_NaN();
  if (in.compute_trainvar) {
    std::vector<double> g(yhat.size()), e;
    // g holds the centred predictions over all training samples; e holds the residuals over the
    // first min(len(y_train), n_train) of them.
    for (size_t i = 0; i < yhat.size(); ++i) g[i] = yhat[i] - in.y_mean;
    const size_t ne = std::min(in.y_train.size(), static_cast<size_t>(in.n_train));
    e.resize(ne);
    for (size_t i = 0; i < ne; ++i) e[i] = in.y_train[i] - yhat[i];
    const double vg = sample_variance(g), ve = sample_variance(e);
    const double den = vg + ve;
    // Example: vg = 3 and ve = 1 give 0.75.
    if (den > 0.0 && std::isfinite(den)) out.train_var_ratio = vg / den;
  }

  // Summaries of the scaled genotypes.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  out.mean_diag = nan;
  // The diagonal averaged per training sample and per scaled marker: trace / (n_train * n_scaled).
  if (in.n_scaled > 0 && in.n_train > 0)
    out.mean_diag = pp.trace / (static_cast<double>(in.n_train) * static_cast<double>(in.n_scaled));
  out.lambda_ratio = nan;
  if (in.n_scaled > 0 && out.mean_diag > 0.0 && std::isfinite(out.mean_diag)) {
    // Example: mean_diag 1, lambda 100 and n_scaled 1000 give 1 / (1 + 0.1), about 0.909.
    const double den = out.mean_diag + static_cast<double>(in.lambda) / static_cast<double>(in.n_scaled);
    if (den > 0.0 && std::isfinite(den)) out.lambda_ratio = out.mean_diag / den;
  }

  // Test predictions.
  if (!in.test_indices.empty()) {
    // test_indices are used directly as the selection, with no mapping through training positions.
    const StandardizedRowSource test = make_source(in, in.test_indices, in.test_is_all);
    auto p = pcg_x_mul_rows(test, out.beta, in.block_rows, in.pool, sink, nullptr);
    if (!p) return p.take_error();
    out.test_pred.resize(p->size());
    for (size_t i = 0; i < p->size(); ++i) out.test_pred[i] = static_cast<double>((*p)[i]) + in.y_mean;
  }
  return out;
}

// Multiplies the predictions and marker effects by 2^y_exp with ldexp, which is exact unless the
// result leaves the range.
Status rrblup_units_back(RrblupPcgOutput& out, int y_exp) {
  const auto out_of_range = [&](const char* what, const char* type) {
    return scale_out_of_range_error("y_train", y_exp, what, type);
  };
  // A prediction beyond the double range once mapped back gives none.
  for (auto* preds : {&out.train_pred, &out.test_pred})
    for (double& v : *preds) {
      v = std::ldexp(v, y_exp);
      if (!std::isfinite(v)) return out_of_range("predictions", "double");
    }
  // For exponent 0 the effects are left unchanged.
  if (y_exp == 0) return ok_status();
  // The largest effect must stay a normal float32; smaller ones may round
  // to zero beside it, as in any single-precision result.
  float largest = 0.0f;
  for (const float b : out.beta) largest = std::max(largest, std::fabs(b));
  const double mapped = std::ldexp(static_cast<double>(largest), y_exp);
  // Example: a largest effect of 1e-30 with y_exp -40 maps to about 9e-43, below the smallest
  // normal float (about 1.2e-38), and fails. An all-zero beta skips the check.
  if (largest > 0.0f && !(mapped >= static_cast<double>(std::numeric_limits<float>::min()) &&
                          mapped <= static_cast<double>(std::numeric_limits<float>::max())))
    return out_of_range("marker effects", "float32");
  // Each effect is scaled in double and rounded to float only afterwards.
  for (float& b : out.beta) b = static_cast<float>(std::ldexp(static_cast<double>(b), y_exp));
  return ok_status();
}

}  // namespace qv
