// BedMmapReader: raw row-level access to a PLINK set through a read-only
// memory map, with a cursor for sequential reading and fast scans. Every
// method keeps the interpreter lock for its whole call; parallel counting
// runs on the process-wide pool, whose workers only read the map.
#include <algorithm>
#include <fmt/format.h>

#include "stats/parallel.h"

#include "io/bedmmap.h"
#include "math/bedmath.h"
#include "py/functions.h"

namespace qv::py {

namespace {

// A read-only map plus the cursor used by next_rows_packed and the block scans; seek keeps the
// cursor within [0, n_snps].
struct Reader {
  BedMmap map;
  uint64_t cursor = 0;
};

// A row that cannot be had is an IndexError, unless the file itself failed.
Error index_error(Error e) {
  if (e.kind == ErrKind::Default) e.kind = ErrKind::Index;
  return e;
}

// Open errors are returned unchanged, and the cursor starts at the first row.
Result<Reader> reader_open(Path prefix) {
  auto m = open_bed_mmap(prefix);
  if (!m.ok()) return m.take_error();
  return Reader{std::move(m.value()), 0};
}

std::string reader_prefix(const Reader& r) { return r.map.prefix(); }
uint64_t reader_n_samples(const Reader& r) { return r.map.n_samples(); }
uint64_t reader_n_snps(const Reader& r) { return r.map.n_snps(); }
uint64_t reader_bytes_per_snp(const Reader& r) { return r.map.bytes_per_snp(); }
uint64_t reader_cursor(const Reader& r) { return r.cursor; }

Status reader_seek(Reader& r, uint64_t snp_index) {
  // A value equal to n_snps is allowed; it puts the cursor at the end.
  if (snp_index > r.map.n_snps())
    return err(ErrKind::Index, fmt::format("snp_index out of range: {} > n_snps={}", snp_index, r.map.n_snps()));
  r.cursor = snp_index;
  return ok_status();
}

void reader_reset(Reader& r) { r.cursor = 0; }

// The rows are copied out of the map into an owned matrix, so the Python array does not point into
// the mapping. The row count comes from the view, not from max_rows.
Result<OwnedArray<uint8_t>> copy_rows(const Reader& r, uint64_t start, uint64_t max_rows) {
  auto v = bed_mmap_rows_view(r.map, start, max_rows);
  if (!v.ok()) return v.take_error();
  const auto [bytes, rows] = v.value();
  return OwnedArray<uint8_t>::mat(std::vector<uint8_t>(bytes.begin(), bytes.end()), rows, r.map.bytes_per_snp());
}

Result<OwnedArray<uint8_t>> reader_next_rows_packed(Reader& r, uint64_t max_rows) {
  auto a = copy_rows(r, r.cursor, max_rows);
  // The cursor moves by the rows actually returned, and only on success.
  if (a.ok()) r.cursor += a->shape[0];
  return a;
}

Result<OwnedArray<uint8_t>> reader_read_rows_packed(const Reader& r, uint64_t start_snp, uint64_t max_rows) {
  // Random access: the cursor is neither read nor moved.
  return copy_rows(r, start_snp, max_rows);
}

Result<OwnedArray<uint8_t>> reader_get_row_packed(const Reader& r, uint64_t snp_index) {
  auto row = bed_mmap_row(r.map, snp_index);
  // Any failure to get the row is raised as an IndexError unless its kind was already set.
  if (!row.ok()) return index_error(row.take_error());
  return OwnedArray<uint8_t>::vec(std::vector<uint8_t>(row->begin(), row->end()));
}

// The block loop of the scans: `block(bytes, rows)` gives the block's value,
// added into `total` by `add`. Returns (total, rows, blocks); the cursor moves
// only when every block succeeded.
template <class V, class Block, class Add>
Result<std::tuple<V, uint64_t, uint64_t>> scan_blocks(Reader& r, uint64_t max_rows, uint64_t block_rows,
                                                      Block&& block, Add&& add) {
  // A block size of 0 is treated as 1, so the loop always advances.
  if (block_rows == 0) block_rows = 1;
  const uint64_t left = r.map.n_snps() - r.cursor;
  // max_rows 0 means everything from the cursor to the end. Example: n_snps 10000, cursor 2000,
  // max_rows 0 and block_rows 3000 give total 8000, read in blocks of 3000, 3000 and 2000, so
  // blocks=3.
  const uint64_t total = max_rows == 0 ? left : std::min(max_rows, left);
  V acc{};
  uint64_t done = 0, blocks = 0;
  while (done < total) {
    const uint64_t requested = std::min(total - done, block_rows);
    auto view = bed_mmap_rows_view(r.map, r.cursor + done, requested);
    if (!view.ok()) return view.take_error();
    const auto [bytes, rows] = view.value();
    // A short view is an error rather than a partial result, so the returned totals always cover
    // exactly `done` rows.
    if (rows != requested)
      return err(fmt::format("BED scan rows mismatch: got_rows={}, expected={}", rows, requested));
    acc = add(acc, block(bytes, rows));
    done += requested;
    ++blocks;
  }
  uint64_t c;
  // The cursor is set by a saturating add, and only after the loop, so a failing block leaves it
  // where it was.
  r.cursor = __builtin_add_overflow(r.cursor, done, &c) ? UINT64_MAX : c;
  return std::tuple{acc, done, blocks};
}

// An addition that saturates at UINT64_MAX instead of wrapping.
uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Field-wise saturating sum of two code totals.
CodeTotals add_totals(CodeTotals a, const CodeTotals& b) {
  return {sat_add(a.missing, b.missing), sat_add(a.het, b.het), sat_add(a.hom_alt, b.hom_alt)};
}

// Returns (checksum, rows, blocks). Block checksums are summed with plain unsigned addition, which
// wraps modulo 2^64 rather than saturating.
Result<std::tuple<uint64_t, uint64_t, uint64_t>> reader_scan_rows_checksum(Reader& r, uint64_t max_rows,
                                                                           uint64_t block_rows) {
  return scan_blocks<uint64_t>(
      r, max_rows, block_rows, [](std::span<const uint8_t> bytes, uint64_t) { return bed_word_checksum(bytes); },
      [](uint64_t a, uint64_t b) { return a + b; });
}

// Each index is fetched separately, so duplicates count every time; any bad index is an
// IndexError, and no partial sum is returned. The cursor is untouched, and an empty list gives 0.
Result<uint64_t> reader_random_rows_checksum(const Reader& r, std::vector<uint64_t> snp_indices) {
  uint64_t sum = 0;
  for (const uint64_t i : snp_indices) {
    auto row = bed_mmap_row(r.map, i);
    if (!row.ok()) return index_error(row.take_error());
    sum += bed_word_checksum(row.value());
  }
  return sum;
}

// Returns the missing, heterozygous and homozygous-alternate totals over the scanned rows,
// followed by the rows and blocks counts from scan_blocks.
Result<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t>> reader_scan_rows_qc_counts(
    Reader& r, uint64_t max_rows, uint64_t block_rows, bool parallel) {
  const uint64_t bps = r.map.bytes_per_snp(), n = r.map.n_samples();
  auto s = scan_blocks<CodeTotals>(
      r, max_rows, block_rows,
      [&](std::span<const uint8_t> bytes, uint64_t rows) {
        return count_block_codes(bytes.data(), rows, bps, n, parallel);
      },
      add_totals);
  if (!s.ok()) return s.take_error();
  const auto& [t, rows, blocks] = s.value();
  return std::tuple{t.missing, t.het, t.hom_alt, rows, blocks};
}

Result<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> reader_random_rows_qc_counts(
    const Reader& r, std::vector<uint64_t> snp_indices, bool parallel) {
  const uint64_t n_snps = r.map.n_snps(), bps = r.map.bytes_per_snp(), n = r.map.n_samples();
  // Every index is range-checked before any counting, so no partial totals are computed for a bad
  // list.
  for (const uint64_t i : snp_indices)
    if (i >= n_snps) return err(ErrKind::Index, fmt::format("snp_index out of range: {} >= n_snps={}", i, n_snps));
  if (!snp_indices.empty())
    QV_TRY(r.map.check_readable(3 + (*std::max_element(snp_indices.begin(), snp_indices.end()) + 1) * bps));
  // Row k starts snp_indices[k]·bps bytes past the 3-byte header.
  const uint8_t* payload = r.map.data() + 3;
  auto count_range = [&](size_t lo, size_t hi) {
    CodeTotals t{};
    for (size_t k = lo; k < hi; ++k) {
      const RowCodeCounts c = count_packed_row_codes(payload + snp_indices[k] * bps, n);
      t = add_totals(t, CodeTotals{c.missing, c.het, c.hom_alt});
    }
    return t;
  };
  CodeTotals t{};
  const size_t len = snp_indices.size();
  // Parallel only for 256 or more indices, in chunks of 512. Example: len 1300 gives 3 chunks,
  // [0,512), [512,1024) and [1024,1300). Each worker writes only its own slot in parts, and the
  // slots are summed afterwards on this thread.
  if (parallel && len >= 256) {
    const size_t chunks = (len + 511) / 512;
    std::vector<CodeTotals> parts(chunks);
    run_in_global_pool([&] {
      pool_for(size_t{0}, chunks, [&](size_t c) { parts[c] = count_range(c * 512, std::min(len, (c + 1) * 512)); });
    });
    for (const auto& p : parts) t = add_totals(t, p);
  } else {
    t = count_range(0, len);
  }
  // The last value is the number of indices given, duplicates included.
  return std::tuple{t.missing, t.het, t.hom_alt, static_cast<uint64_t>(len)};
}

Result<std::tuple<uint64_t, uint64_t, uint64_t>> reader_scan_rows_filter_counts(
    Reader& r, float maf_threshold, float max_missing_rate, float het_threshold, uint64_t max_rows,
    uint64_t block_rows, bool parallel) {
  // The thresholds are checked before any row is read or the cursor moves.
  QV_TRY(check_filter_thresholds(maf_threshold, max_missing_rate, het_threshold));
  const uint64_t bps = r.map.bytes_per_snp(), n = r.map.n_samples();
  // Returns (kept rows, rows scanned, blocks), with per-block kept counts summed saturating.
  return scan_blocks<uint64_t>(
      r, max_rows, block_rows,
      [&](std::span<const uint8_t> bytes, uint64_t rows) {
        return count_block_kept(bytes.data(), rows, bps, n, maf_threshold, max_missing_rate, het_threshold, parallel);
      },
      sat_add);
}

}  // namespace

PyObject* BedMmapReader_type() {
  return class_type<Reader>("BedMmapReader", [](ClassBuilder<Reader>& c) {
    c.init<&reader_open>("prefix", true);
    c.getter<&reader_prefix>("prefix");
    c.getter<&reader_n_samples>("n_samples");
    c.getter<&reader_n_snps>("n_snps");
    c.getter<&reader_bytes_per_snp>("bytes_per_snp");
    c.getter<&reader_cursor>("cursor");
    c.method<&reader_seek>("seek", "snp_index");
    c.method<&reader_reset>("reset", "");
    c.method<&reader_next_rows_packed>("next_rows_packed", "max_rows", true);
    c.method<&reader_read_rows_packed>("read_rows_packed", "start_snp, max_rows", true);
    c.method<&reader_get_row_packed>("get_row_packed", "snp_index");
    // The defaults match scan_blocks: max_rows=0 scans to the end.
    c.method<&reader_scan_rows_checksum>("scan_rows_checksum", "max_rows=0, block_rows=8192", true);
    c.method<&reader_random_rows_checksum>("random_rows_checksum", "snp_indices");
    c.method<&reader_scan_rows_qc_counts>("scan_rows_qc_counts", "max_rows=0, block_rows=8192, parallel=True", true);
    c.method<&reader_random_rows_qc_counts>("random_rows_qc_counts", "snp_indices, parallel=True");
    c.method<&reader_scan_rows_filter_counts>(
        "scan_rows_filter_counts",
        "maf_threshold=0.0, max_missing_rate=1.0, het_threshold=0.0, max_rows=0, block_rows=8192, parallel=True",
        true);
  });
}

}  // namespace qv::py
