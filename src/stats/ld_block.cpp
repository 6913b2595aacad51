/*
 * Selects variant rows from PLINK .bim/.bed files by chromosome range and computes the full k x k
 * r2 matrix of a block of packed rows. build_ld_range_map normalises chromosome names with
 * ld_chrom_key, and select_bim_rows uses that map to pick row indices. read_selected_bed_rows then
 * loads those rows into one contiguous buffer, which the r2 kernels take as `packed`. ld_r2_block
 * allocates the output and tries the BLAS kernel (centred rows, one symmetric rank-k product)
 * before the bitwise-plane kernel, unless an environment variable forces the bitwise kernel. Both
 * kernels write a symmetric matrix with ones on the diagonal.
 */
#include "stats/ld_block.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <tbb/blocked_range.h>
#include "stats/parallel.h"

#include "io/bedsource.h"
#include "io/ld_plink.h"
#include "io/plink_write.h"
#include "math/bedmath.h"
#include "math/blas.h"
#include "math/ld.h"
#include "stats/buffer.h"
#include "stats/ld.h"

namespace qv {

std::string ld_chrom_key(std::string_view chrom) {
  // For example " chr1 " and "Chr1" both give "1"; a name that is only chr gives an empty key.
  std::string_view t = trim_ws(chrom);
  if (t.size() >= 3 && (t[0] == 'c' || t[0] == 'C') && (t[1] == 'h' || t[1] == 'H') && (t[2] == 'r' || t[2] == 'R'))
    t.remove_prefix(3);
  return std::string(t);
}

Result<LdRangeMap> build_ld_range_map(std::span<const std::string> chrom_ranges, std::span<const int64_t> start_bp,
                                      std::span<const int64_t> end_bp) {
  if (chrom_ranges.size() != start_bp.size() || chrom_ranges.size() != end_bp.size())
    return err(fmt::format("bimrange length mismatch: chrom_ranges={}, start_bp={}, end_bp={}", chrom_ranges.size(),
                           start_bp.size(), end_bp.size()));
  if (chrom_ranges.empty()) return err("bimrange list must not be empty");
  LdRangeMap map;
  for (size_t c = 0; c < chrom_ranges.size(); ++c) {
    const int64_t s = start_bp[c], e = end_bp[c];
    if (s < 0 || e < 0) return err(fmt::format("bimrange[{}] start/end must be >= 0, got ({}, {})", c, s, e));
    // Reversed bounds are swapped, so (500, 100) is stored as [100, 500]. One chromosome key may
    // hold several ranges.
    map[ld_chrom_key(chrom_ranges[c])].emplace_back(std::min(s, e), std::max(s, e));
  }
  return map;
}

Result<LdBimSelection> select_bim_rows(const std::string& prefix, const LdRangeMap& ranges,
                                       const std::optional<LdSelectedPairs>& selected) {
  LdBimSelection out;
  auto rows = for_each_bim_row(prefix, [&](const BimRow& row, uint64_t r) {
    const int64_t pos = row.pos;
    std::string key = ld_chrom_key(row.chrom);
    const auto it = ranges.find(key);
    if (it == ranges.end()) return ok_status();
    // Ranges are closed: a position equal to start or end counts as inside.
    const bool in_range = std::any_of(it->second.begin(), it->second.end(),
                                      [&](const auto& lh) { return lh.first <= pos && pos <= lh.second; });
    // With a selected-pair set, a row must also match a (key, position) entry in it; without the
    // set, every in-range row is kept.
    if (!in_range || (selected && !selected->count({key, pos}))) return ok_status();
    out.rows.push_back(r);
    out.keys.push_back(std::move(key));
    out.positions.push_back(pos);
    return ok_status();
  });
  if (!rows.ok()) return rows.take_error();
  out.n_bim_rows = rows.value();
  // This error is only for a .bim with no rows; rows that exist but are not selected give an empty
  // selection.
  if (out.n_bim_rows == 0) return err(fmt::format("no variant rows in {}.bim", prefix));
  return out;
}

Result<std::vector<uint8_t>> read_selected_bed_rows(const std::string& prefix, uint64_t n_samples,
                                                    uint64_t n_bim_rows, std::span<const uint64_t> rows) {
  // With no rows requested, the result is an empty block and the file is not opened.
  if (rows.empty()) return std::vector<uint8_t>{};
  const std::string path = prefix + ".bed";
  auto fd = open_read_only(path);
  if (!fd.ok()) return err(fmt::format("{}: {}", path, fd.error().msg));
  FileHandle guard(fd.value());
  uint8_t magic[3];
  if (auto s = read_exact(fd.value(), magic, 3); !s.ok()) return err(fmt::format("{}: {}", path, s.error().msg));
  if (magic[0] != kBedMagic[0] || magic[1] != kBedMagic[1] || magic[2] != kBedMagic[2])
    return err(fmt::format("{}: unsupported BED header (expect SNP-major 0x6C 0x1B 0x01)", path));
  // A .fam or .bim of another set would otherwise give r2 of misaligned rows.
  struct stat st {};
  if (::fstat(fd.value(), &st) != 0) return err(fmt::format("{}: {}", path, os_error_text(errno)));
  // n_bim_rows and n_samples fix the expected payload size, and a mismatch is rejected before any
  // row is read.
  QV_TRY(check_bed_payload_size(path, static_cast<uint64_t>(st.st_size), n_bim_rows, n_samples));

  const uint64_t bps = bed_bytes_per_snp(n_samples);
  std::vector<uint8_t> block;
  try {
    block.resize(rows.size() * bps);  // at most the file's payload, which exists
  } catch (const std::bad_alloc&) {
    return err(ErrKind::Memory, fmt::format("{}: cannot allocate {} rows of {} bytes", path, rows.size(), bps));
  }
  // Runs of consecutive rows in one read each.
  size_t i = 0;
  while (i < rows.size()) {
    // A run grows while indices step by one. For example, rows 4, 5, 6, 9 are read with two
    // preads: rows 4 to 6, then row 9.
    size_t j = i + 1;
    while (j < rows.size() && rows[j] == rows[j - 1] + 1) ++j;
    uint8_t* dst = block.data() + i * bps;
    const uint64_t len = (j - i) * bps;
    // Skips the 3-byte header; row r starts r * bps bytes into the payload.
    uint64_t off = 3 + rows[i] * bps;
    uint64_t got = 0;
    while (got < len) {
      const ssize_t n = ::pread(fd.value(), dst + got, len - got, static_cast<off_t>(off + got));
      // Interrupted reads are retried; a zero return means the file ended early.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The error names the 1-based index of the row where the read stopped.
        const uint64_t row = rows[i] + got / bps + 1;
        return err(fmt::format("{}: row {}: {}", path, row, n < 0 ? os_error_text(errno) : std::string(kShortReadMsg)));
      }
      got += static_cast<uint64_t>(n);
    }
    i = j;
  }
  return block;
}

namespace {

Status check_block_length(std::span<const uint8_t> packed, uint64_t k, uint64_t bytes_per_row) {
  uint64_t expected;
  if (__builtin_mul_overflow(k, bytes_per_row, &expected)) expected = std::numeric_limits<uint64_t>::max();
  if (packed.size() != expected)
    return err(fmt::format("packed row length mismatch: got {}, expected {}", packed.size(), expected));
  return ok_status();
}

Result<Pool> ld_pool(uint64_t threads) {
  auto pool = Pool::for_threads(threads);
  if (!pool.ok()) return err("RuntimeError: " + pool.error().msg);
  return pool;
}

}  // namespace

Status ld_r2_block_blas(std::span<const uint8_t> packed, uint64_t k, uint64_t bytes_per_row, uint64_t n_samples,
                        uint64_t threads, std::span<float> out) {
  // k == 0 writes nothing, and k == 1 writes only the diagonal 1, both before any length check.
  if (k == 0) return ok_status();
  if (k == 1) {
    out[0] = 1.0f;
    return ok_status();
  }
  QV_TRY(check_block_length(packed, k, bytes_per_row));
  if (n_samples == 0) return err("n_samples must be > 0");
  // BLAS takes int dimensions, so a larger k or n_samples is rejected instead of truncated.
  if (k > static_cast<uint64_t>(INT_MAX) || n_samples > static_cast<uint64_t>(INT_MAX))
    return err(fmt::format("k={} and n_samples={} must fit a 32-bit BLAS index", k, n_samples));
  // Here threads == 0 means all usable CPUs; ld_r2_block_bitwise passes 0 on to the pool
  // unchanged.
  const uint64_t t = threads > 0 ? threads : usable_cpu_count();
  auto pool = ld_pool(t);
  if (!pool.ok()) return pool.take_error();
  (void)packed_byte_lut();

  uint64_t z_len;
  // An overflowing k * n_samples, or a size past SIZE_MAX bytes, is reported as a memory error.
  if (__builtin_mul_overflow(k, n_samples, &z_len) || z_len > SIZE_MAX / sizeof(float))
    return err(ErrKind::Memory, fmt::format("centred matrix of {} x {} floats is too large", k, n_samples));
  UninitBuffer<float> z;
  try {
    z = UninitBuffer<float>::make(z_len);
  } catch (const std::bad_alloc&) {
    return err(ErrKind::Memory, fmt::format("cannot allocate the centred matrix of {} x {} floats", k, n_samples));
  }
  float* Z = z.get();
  // Each row i is decoded into its own stretch of Z, so rows run in parallel without sharing any
  // output.
  pool->run([&] {
    pool_for(tbb::blocked_range<uint64_t>(0, k), [&](const tbb::blocked_range<uint64_t>& r) {
      for (uint64_t i = r.begin(); i != r.end(); ++i)
        ld_centered_row_f32(i, packed.data(), bytes_per_row, n_samples, Z + i * n_samples);
    });
  });

  // Row-major Z (k x n) is column-major n x k: C = Z Z^T fills, in row-major
  // terms, C[i*k + j] for j <= i, written straight into `out`.
  const int ki = static_cast<int>(k), ni = static_cast<int>(n_samples);
  float* C = out.data();
  // Missing entries are 0, so C[i][j] is the dot product of centred rows i and j over samples
  // called in both, and C[i][i] is row i's sum of squares.
  blas_ssyrk_trans(ki, ni, Z, ni, C, ki);
  // Z is freed before the r2 pass to lower peak memory.
  z = UninitBuffer<float>();

  std::vector<float> d(k);
  // The diagonal is floored at 0 against rounding and saved, because row i's diagonal is
  // overwritten with 1 while other rows still need it.
  for (uint64_t i = 0; i < k; ++i) d[i] = std::max(C[i * k + i], 0.0f);
  // Row i reads and rewrites only its own entries j < i; the upper triangle
  // is then mirrored tile by tile. Rows and tiles run in parallel.
  pool->run([&] {
    pool_for(tbb::blocked_range<uint64_t>(0, k, 16), [&](const tbb::blocked_range<uint64_t>& r) {
      for (uint64_t i = r.begin(); i != r.end(); ++i) {
        float* row = C + i * k;
        for (uint64_t j = 0; j < i; ++j) {
          // r2 = C_ij^2 / (d_i d_j). For example, C_ij = 3, d_i = 4 and d_j = 9 give s = 6 and r2
          // = 0.25. A near-zero s, as from a row with no variance, gives 0.
          const float s = std::sqrt(d[j] * d[i]);
          float v = 0.0f;
          if (s > 1e-20f) {
            const float q = row[j] / s;
            v = q * q;
          }
          if (!std::isfinite(v)) v = 0.0f;
          row[j] = std::min(v, 1.0f);
        }
        row[i] = 1.0f;
      }
    });
    // Mirroring starts only after the first pool_for returns, so every lower entry is final. Task
    // tj writes only rows j of its own tile column, so no two tasks write the same entry.
    constexpr uint64_t kTile = 64;
    const uint64_t tiles = (k + kTile - 1) / kTile;
    pool_for(uint64_t{0}, tiles, [&](uint64_t tj) {
      // Tiles (ti, tj) with ti >= tj: upper entries C[j][i] = C[i][j], i > j.
      const uint64_t j0 = tj * kTile, j1 = std::min(k, j0 + kTile);
      for (uint64_t i0 = j0; i0 < k; i0 += kTile) {
        const uint64_t i1 = std::min(k, i0 + kTile);
        for (uint64_t j = j0; j < j1; ++j)
          for (uint64_t i = std::max(i0, j + 1); i < i1; ++i) C[j * k + i] = C[i * k + j];
      }
    });
  });
  return ok_status();
}

Status ld_r2_block_bitwise(std::span<const uint8_t> packed, uint64_t k, uint64_t bytes_per_row, uint64_t n_samples,
                           uint64_t threads, std::span<float> out) {
  if (k == 1) {
    out[0] = 1.0f;
    return ok_status();
  }
  if (k == 0) return ok_status();
  QV_TRY(check_block_length(packed, k, bytes_per_row));
  auto pool = ld_pool(threads);
  if (!pool.ok()) return pool.take_error();
  (void)packed_byte_lut();
  return pool->run([&]() -> Status {
    // Per-row statistics, which ld_r2_block_row reads on its complete-row path.
    std::vector<LdRowStats> stats(k);
    pool_for(tbb::blocked_range<uint64_t>(0, k), [&](const tbb::blocked_range<uint64_t>& r) {
      for (uint64_t i = r.begin(); i != r.end(); ++i)
        stats[i] = ld_row_stats(packed.data() + i * bytes_per_row, bytes_per_row, n_samples);
    });
    auto planes = build_ld_bit_planes(packed.data(), k, bytes_per_row, n_samples, nullptr);
    // Plane-building errors are returned unchanged from inside the pool run.
    if (!planes) return planes.take_error();
    auto derived = derive_two_called_planes(*planes);
    if (!derived) return derived.take_error();
    // Row i costs k - i pairs: small grains keep the threads even.
    pool_for(tbb::blocked_range<uint64_t>(0, k, 1), [&](const tbb::blocked_range<uint64_t>& r) {
      for (uint64_t i = r.begin(); i != r.end(); ++i)
        ld_r2_block_row(i, k, *planes, *derived, stats, n_samples, out.data() + i * k);
    });
    // ld_r2_block_row fills the upper triangle; this serial pass copies it into the lower one.
    for (uint64_t i = 1; i < k; ++i)
      for (uint64_t j = 0; j < i; ++j) out[i * k + j] = out[j * k + i];
    return ok_status();
  });
}

Result<std::vector<float>> ld_r2_block(std::span<const uint8_t> packed, uint64_t k, uint64_t bytes_per_row,
                                       uint64_t n_samples, uint64_t threads) {
  uint64_t cells;
  // An overflowing k * k, or a size past SIZE_MAX bytes, is reported as a memory error.
  if (__builtin_mul_overflow(k, k, &cells) || cells > SIZE_MAX / sizeof(float))
    return err(ErrKind::Memory, fmt::format("r2 matrix of {} x {} is too large", k, k));
  std::vector<float> out;
  try {
    out.resize(cells);
  } catch (const std::bad_alloc&) {
    return err(ErrKind::Memory, fmt::format("cannot allocate the r2 matrix of {} x {}", k, k));
  }
  const auto kernel = env_lowercase_value("QV_LD_R2_KERNEL");
  // A value of packed or bitwise forces the bitwise kernel, with no BLAS attempt and no fallback.
  if (kernel && (*kernel == "packed" || *kernel == "bitwise")) {
    QV_TRY(ld_r2_block_bitwise(packed, k, bytes_per_row, n_samples, threads, out));
    return out;
  }
  auto blas = ld_r2_block_blas(packed, k, bytes_per_row, n_samples, threads, out);
  if (blas.ok()) return out;
  // After a BLAS failure (size limit, memory or pool), the bitwise kernel writes every entry of
  // out, so no partial BLAS output remains.
  auto bitwise = ld_r2_block_bitwise(packed, k, bytes_per_row, n_samples, threads, out);
  if (bitwise.ok()) return out;
  // The combined error has kind Memory only when the bitwise kernel's error does.
  const ErrKind kind = bitwise.error().kind == ErrKind::Memory ? ErrKind::Memory : ErrKind::Default;
  return err(kind, fmt::format("LD BLAS path failed: {}; bitwise fallback failed: {}", blas.error().msg,
                               bitwise.error().msg));
}

}  // namespace qv
