/*
 * Opens a PLINK set as a read-only memory map and gives checked access to its packed rows.
 * open_bed_mmap reads the FAM ids and BIM sites first, then maps the .bed and requires the
 * SNP-major header and a payload that divides into exactly as many rows as the BIM has. Each row
 * accessor computes its byte range with overflow checks and calls check_readable on the range end
 * before returning a view borrowed from the map. The block scans count codes or kept rows one
 * packed row at a time and join the per-row results with saturating addition, split into chunks on
 * the global pool when allowed.
 */
#include "io/bedmmap.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stats/parallel.h"
#include <tbb/parallel_reduce.h>

#include "io/plink_write.h"
#include "io/bedsource.h"
#include "io/plink_common.h"
#include "math/bedmath.h"

namespace qv {

Result<BedMmap> open_bed_mmap(std::string_view prefix_in) {
  BedMmap m;
  m.prefix_ = normalize_plink_prefix(prefix_in);
  if (m.prefix_.empty()) return err("prefix must not be empty");
  auto ids = read_fam_sample_ids(m.prefix_);
  if (!ids.ok()) return ids.take_error();
  if (ids->empty()) return err("no samples found in PLINK FAM input");
  m.n_samples_ = ids->size();
  auto sites = read_bim_sites(m.prefix_ + ".bim");
  if (!sites.ok()) return sites.take_error();
  m.n_snps_ = sites->size();

  const std::string bed = m.prefix_ + ".bed";
  FileHandle fd(::open(bed.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return err(fmt::format("failed to open {}: {}", bed, os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(fmt::format("failed to mmap {}: {}", bed, os_error_text(errno)));
  const uint64_t len = static_cast<uint64_t>(st.st_size);
  auto map = MappedFile::map(std::move(fd), bed, len);
  if (!map) return err(fmt::format("failed to mmap {}: {}", bed, map.error().msg));
  m.map_ = std::move(*map);
  // The sequential-access hint is only advice, so its result is ignored; it is skipped for an
  // empty file.
  if (len > 0) (void)::madvise(const_cast<uint8_t*>(m.map_.data()), len, MADV_SEQUENTIAL);

  if (len < 3) return err(fmt::format("{}: file too small for BED header", bed));
  const uint8_t* data = m.map_.data();
  if (data[0] != 0x6C || data[1] != 0x1B || data[2] != 0x01)
    return err(fmt::format("{}: only SNP-major BED (0x6C 0x1B 0x01) is supported", bed));
  // Example: if bytes_per_snp is 3 and the payload is 9 bytes, the file holds 3 rows; a 10-byte
  // payload is rejected here.
  m.bytes_per_snp_ = bed_bytes_per_snp(m.n_samples_);
  const uint64_t payload = len - 3;
  if (payload % m.bytes_per_snp_ != 0)
    return err(fmt::format("{}: invalid BED payload length {}, bytes_per_snp={}", bed, payload,
                           m.bytes_per_snp_));
  const uint64_t rows = payload / m.bytes_per_snp_;
  if (rows != m.n_snps_)
    return err(fmt::format("{}: BED/BIM SNP count mismatch: bed={}, bim={}", bed, rows, m.n_snps_));
  return m;
}

// Example with n_snps 10 and bytes_per_snp 5: start 8 and count 5 give end_row 10, rows 2,
// start_byte 43 and end_byte 53; start 10 gives an empty span, start 11 an error.
Result<BedRowSpan> bed_mmap_row_span(const BedMmap& m, uint64_t start, uint64_t count) {
  const uint64_t n = m.n_snps();
  const uint64_t bps = m.bytes_per_snp();
  if (start > n) return err(fmt::format("start_snp out of range: {} > n_snps={}", start, n));
  if (count == 0 || start == n) return BedRowSpan{};
  uint64_t offset, off3;
  if (__builtin_mul_overflow(start, bps, &offset) || __builtin_add_overflow(offset, 3, &off3))
    return err("BED byte offset overflow");
  uint64_t end_row;
  // An overflowing start + count is treated as "to the end" and then clipped to n_snps.
  if (__builtin_add_overflow(start, count, &end_row)) end_row = UINT64_MAX;
  end_row = std::min(end_row, n);
  const uint64_t rows = end_row - start;
  uint64_t span, end_byte;
  if (__builtin_mul_overflow(rows, bps, &span)) return err("BED row span overflow");
  if (__builtin_add_overflow(span, off3, &end_byte)) return err("BED end byte overflow");
  if (end_byte > m.map_len())
    return err(fmt::format("BED slice exceeds mmap length: end_byte={}, mmap_len={}", end_byte, m.map_len()));
  // This catches a file shortened after it was mapped, before any caller touches the bytes.
  QV_TRY(m.check_readable(end_byte));
  return BedRowSpan{off3, end_byte, rows};
}

Result<std::pair<std::span<const uint8_t>, uint64_t>> bed_mmap_rows_view(const BedMmap& m, uint64_t start,
                                                                         uint64_t count) {
  auto s = bed_mmap_row_span(m, start, count);
  if (!s.ok()) return s.take_error();
  // An empty request still gets a view anchored just after the header, so its data pointer lies
  // inside the map.
  if (s->rows == 0) return std::pair{std::span<const uint8_t>(m.data() + 3, size_t{0}), uint64_t{0}};
  return std::pair{std::span<const uint8_t>(m.data() + s->start_byte, s->end_byte - s->start_byte), s->rows};
}

Result<std::span<const uint8_t>> bed_mmap_row(const BedMmap& m, uint64_t index) {
  if (index >= m.n_snps())
    return err(fmt::format("snp_index out of range: {} >= n_snps={}", index, m.n_snps()));
  uint64_t off, start, end;
  if (__builtin_mul_overflow(index, m.bytes_per_snp(), &off) || __builtin_add_overflow(off, 3, &start))
    return err("BED row offset overflow");
  if (__builtin_add_overflow(start, m.bytes_per_snp(), &end)) return err("BED row end overflow");
  if (end > m.map_len())
    return err(fmt::format("BED row exceeds mmap length: end={}, mmap_len={}", end, m.map_len()));
  QV_TRY(m.check_readable(end));
  return std::span<const uint8_t>(m.data() + start, m.bytes_per_snp());
}

// Example: 10 bytes give one full word plus a second word built from bytes 8 and 9 with six zero
// high bytes.
uint64_t bed_word_checksum(std::span<const uint8_t> bytes) {
  uint64_t sum = 0;
  const size_t full = bytes.size() / 8;
  for (size_t i = 0; i < full; ++i) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + 8 * i, 8);
    sum += w;  // little-endian host
  }
  const size_t rem = bytes.size() % 8;
  if (rem) {
    uint64_t w = 0;
    for (size_t k = 0; k < rem; ++k) w |= static_cast<uint64_t>(bytes[8 * full + k]) << (8 * k);
    sum += w;
  }
  return sum;
}

namespace {
// Clamps at UINT64_MAX instead of wrapping, so huge totals stay ordered.
inline uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

CodeTotals add_totals(CodeTotals a, const CodeTotals& b) {
  a.missing = sat_add(a.missing, b.missing);
  a.het = sat_add(a.het, b.het);
  a.hom_alt = sat_add(a.hom_alt, b.hom_alt);
  return a;
}

// Below this many rows the serial loop is used, whatever `parallel` says.
constexpr uint64_t kParallelMinRows = 128;
// Rows per pool task; each task writes only its own slot in `parts`.
constexpr uint64_t kChunkRows = 512;

// Sums `per_row(i)` over rows [0, rows), in chunks on the pool when asked.
template <class V, class RowFn, class Add>
V reduce_rows(uint64_t rows, bool parallel, V zero, RowFn&& per_row, Add&& add) {
  auto serial = [&](uint64_t lo, uint64_t hi) {
    V acc = zero;
    for (uint64_t i = lo; i < hi; ++i) acc = add(acc, per_row(i));
    return acc;
  };
  if (!parallel || rows < kParallelMinRows) return serial(0, rows);
  // Example: 1300 rows give 3 chunks, [0,512), [512,1024) and [1024,1300), whose results are then
  // added in chunk order.
  const uint64_t chunks = (rows + kChunkRows - 1) / kChunkRows;
  std::vector<V> parts(chunks, zero);
  run_in_global_pool([&] {
    pool_for(uint64_t{0}, chunks, [&](uint64_t c) {
      parts[c] = serial(c * kChunkRows, std::min(rows, (c + 1) * kChunkRows));
    });
  });
  V total = zero;
  for (const V& p : parts) total = add(total, p);
  return total;
}
}  // namespace

// Sums missing, het and hom_alt counts over all rows, each total saturating rather than wrapping.
CodeTotals count_block_codes(const uint8_t* rows_data, uint64_t rows, uint64_t bps, uint64_t n_samples,
                             bool parallel) {
  return reduce_rows(
      rows, parallel, CodeTotals{},
      [&](uint64_t i) {
        const RowCodeCounts c = count_packed_row_codes(rows_data + i * bps, n_samples);
        return CodeTotals{c.missing, c.het, c.hom_alt};
      },
      add_totals);
}

uint64_t count_block_kept(const uint8_t* rows_data, uint64_t rows, uint64_t bps, uint64_t n_samples,
                          float maf_threshold, float max_missing_rate, float het_threshold, bool parallel) {
  // A zero het_threshold switches the het band off instead of being tested.
  const bool het_filter = het_threshold > 0.0f;
  return reduce_rows(
      rows, parallel, uint64_t{0},
      [&](uint64_t i) -> uint64_t {
        const RowCodeCounts c = count_packed_row_codes(rows_data + i * bps, n_samples);
        // Only the keep decision is counted; whether the row would be turned is not used here.
        const KeepFlip d = bed_row_keep_decision(static_cast<int64_t>(n_samples),
                                                 static_cast<int64_t>(row_called(c, n_samples)),
                                                 row_allele_sum(c), c.het, het_filter, maf_threshold,
                                                 max_missing_rate, het_threshold);
        return d.keep ? 1 : 0;
      },
      sat_add);
}

// The negated range tests also reject NaN, since every comparison with NaN is false.
Status check_filter_thresholds(float maf_threshold, float max_missing_rate, std::optional<float> het_threshold) {
  if (!(maf_threshold >= 0.0f && maf_threshold <= 0.5f))
    return err(ErrKind::Value, "maf_threshold must be within [0, 0.5]");
  if (!(max_missing_rate >= 0.0f && max_missing_rate <= 1.0f))
    return err(ErrKind::Value, "max_missing_rate must be within [0, 1.0]");
  if (het_threshold && !(*het_threshold >= 0.0f && *het_threshold <= 0.5f))
    return err(ErrKind::Value, "het_threshold must be within [0, 0.5]");
  return ok_status();
}

// Only NaN is rejected here; range checks belong to the caller.
Status check_threshold_is_number(float value, std::string_view name) {
  if (std::isnan(value)) return err(ErrKind::Value, fmt::format("{} must be a number, got {}", name, value));
  return ok_status();
}

}  // namespace qv
