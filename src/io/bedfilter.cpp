/*
 * Writes a filtered PLINK set from a source set by three routes. bed_filter_engine reads chosen
 * candidate rows through a file descriptor in blocks, reading the next block on a helper thread
 * while the current one is processed. It rebuilds each row for the selected samples, decides keep
 * and flip on the pool, then writes the kept rows and their .bim lines in order.
 * bed_mmap_filter_engine scans every row of a mapped file in blocks, keeping all samples.
 * bed_stream_filter_engine filters decoded dosage rows from a BedSource and re-encodes them as
 * 2-bit codes, using AVX2 when the CPU has it. Each route writes the .fam first and commits only
 * after the last row.
 */
#include "io/bedfilter.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <immintrin.h>
#include <limits>
#include <fmt/format.h>
#include <future>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

#include "stats/parallel.h"

#include "io/bedmmap.h"
#include "io/bedsource.h"
#include "io/plink_common.h"
#include "io/plink_write.h"
#include "io/textio.h"
#include "math/bedmath.h"

namespace qv {

namespace {

// Forward-only reader of chosen rows of a .bed file.
class RowReader {
 public:
  // The descriptor is not owned, and the path is held by reference, so both must outlive the
  // reader.
  RowReader(int fd, const std::string& path, uint64_t bps) : fd_(fd), path_(path), bps_(bps) {}

  // Rows idx[0..k) (increasing) into buf, k * bps bytes; runs of consecutive
  // rows are read in one call.
  Status read_rows(std::span<const uint64_t> idx, uint8_t* buf) {
    // idx must be strictly increasing and must follow the rows of any earlier call. Example:
    // {4,5,6,10} is read as three rows in one call at row 4, then one row after skipping 3 rows.
    size_t i = 0;
    while (i < idx.size()) {
      QV_TRY(position_before(idx[i]));
      size_t j = i + 1;
      while (j < idx.size() && idx[j] == idx[j - 1] + 1) ++j;
      if (auto s = read_exact(fd_, buf + i * bps_, (j - i) * bps_); !s.ok())
        return err(fmt::format("{}: {}", path_, s.error().msg));
      // The file position now sits just after row prev_, which is what position_before uses for
      // the relative skip.
      prev_ = idx[j - 1];
      started_ = true;
      i = j;
    }
    return ok_status();
  }

 private:
  // The first call seeks to the absolute offset 3 + index * bps. Later calls skip forward from the
  // end of prev_: with prev_=6 and index=10 the skip is 3 * bps, and a consecutive row needs no
  // seek. Both paths reject offsets that overflow or exceed the off_t range.
  Status position_before(uint64_t index) {
    if (!started_) {
      uint64_t off, abs;
      if (__builtin_mul_overflow(index, bps_, &off) || __builtin_add_overflow(off, 3, &abs) ||
          abs > static_cast<uint64_t>(INT64_MAX))
        return err("BED row offset overflow");
      if (::lseek(fd_, static_cast<off_t>(abs), SEEK_SET) < 0)
        return err(fmt::format("{}: {}", path_, os_error_text(errno)));
      return ok_status();
    }
    if (index == prev_ + 1) return ok_status();
    uint64_t skip;
    if (__builtin_mul_overflow(index - prev_ - 1, bps_, &skip) || skip > static_cast<uint64_t>(INT64_MAX))
      return err("BED seek offset overflow");
    if (::lseek(fd_, static_cast<off_t>(skip), SEEK_CUR) < 0)
      return err(fmt::format("{}: {}", path_, os_error_text(errno)));
    return ok_status();
  }

  int fd_;
  const std::string& path_;
  uint64_t bps_;
  bool started_ = false;
  uint64_t prev_ = 0;
};

// Prefix means the selection is the identity for its length, so the output row is the start of the
// source row. OrderedSubset means an increasing selection, handled by run collapse. Reordered
// covers any other order, gathered code by code.
enum class Strategy { Prefix, OrderedSubset, Reordered };

// Builds the output row of an ordered subset from its sample runs: runs of
// up to 32 codes moved with 64-bit shifts. Returns the number of words stored.
size_t collapse_packed_row_subset(const uint8_t* row, uint64_t src_bps, std::span<const SampleRun> runs,
                                  uint8_t* out, uint64_t out_bps) {
  // Reads the 64-bit little-endian word at byte_off, filling with zero bytes past the end of the
  // source row, so the last group can be read without going beyond src_bps.
  auto load = [&](uint64_t byte_off) {
    uint64_t w = 0;
    if (byte_off + 8 <= src_bps) {
      std::memcpy(&w, row + byte_off, 8);
    } else {
      for (uint64_t k = 0; byte_off + k < src_bps && k < 8; ++k)
        w |= static_cast<uint64_t>(row[byte_off + k]) << (8 * k);
    }
    return w;
  };
  size_t words = 0;
  // Each stored word fills the next 8 output bytes, cut short at out_bps for the last one.
  auto store = [&](uint64_t w) {
    const uint64_t at = 8 * static_cast<uint64_t>(words);
    const uint64_t n = std::min<uint64_t>(8, out_bps > at ? out_bps - at : 0);
    for (uint64_t k = 0; k < n; ++k) out[at + k] = static_cast<uint8_t>(w >> (8 * k));
    ++words;
  };
  uint64_t acc = 0;
  unsigned filled = 0;  // codes in acc
  for (const SampleRun& r : runs) {
    // Each source word holds 32 codes. The run's first code is shifted to bit 0, and the mask
    // keeps only its length codes; a run of 32 needs no mask and has no room for one.
    uint64_t codes = load(8 * static_cast<uint64_t>(r.group)) >> (2 * r.first);
    if (r.length < 32) codes &= (uint64_t{1} << (2 * r.length)) - 1;
    acc |= codes << (2 * filled);
    const unsigned total = filled + r.length;
    // When acc reaches 32 codes it is stored, and the codes of the run that did not fit start the
    // next word. Example: filled=30 and length=5, so two codes complete the word and spill=3; acc
    // becomes codes >> 4, the run's last three codes, and filled becomes 3.
    if (total >= 32) {
      store(acc);
      const unsigned spill = total - 32;
      acc = spill > 0 ? codes >> (2 * (r.length - spill)) : 0;
      filled = spill;
    } else {
      filled = total;
    }
  }
  if (filled > 0) store(acc);
  // The caller compares this count with ceil(out_bps / 8) to detect a run list that does not cover
  // exactly the selected samples.
  return words;
}

// Refuses an output naming the source, then writes the .fam (every sample)
// and opens the .bed and .bim of the new set.
Result<PlinkOutputSet> begin_output_set(const std::string& src_prefix, const std::string& out_prefix,
                                        std::span<const std::string> ids) {
  // This order means no output file is created when the output prefix is refused.
  QV_TRY(check_output_not_source(src_prefix, out_prefix));
  auto out = PlinkOutputSet::prepare(out_prefix, OutputFolder::CreateMissing);
  if (!out.ok()) return out.take_error();
  QV_TRY(out->write_fam(ids));
  QV_TRY(out->open_bed_bim());
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Packed engine.

Result<uint64_t> bed_filter_engine(const BedFilterInput& in) {
  const uint64_t n_sel = in.selected_ids.size();
  // Empty selections are refused, and ids and indices must pair one-to-one because ids go to the
  // .fam while indices pick the codes.
  if (n_sel == 0 || in.selected_indices.empty()) return err("No samples selected.");
  if (in.selected_ids.size() != in.selected_indices.size()) return err("sample id/index size mismatch");
  if (in.n_src == 0) return err("source contains no samples");

  const std::string src_bed = in.src_prefix + ".bed";
  QV_TRY(check_output_not_source(in.src_prefix, in.out_prefix));
  auto out_r = PlinkOutputSet::prepare(in.out_prefix, OutputFolder::CreateMissing);
  if (!out_r.ok()) return out_r.take_error();
  PlinkOutputSet& out = out_r.value();
  QV_TRY(out.write_fam(in.selected_ids));

  const int fd = ::open(src_bed.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(fmt::format("{}: {}", src_bed, os_error_text(errno)));
  FileHandle fd_guard(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  uint8_t header[3];
  if (auto s = read_exact(fd, header, 3); !s.ok()) return err(fmt::format("{}: {}", src_bed, s.error().msg));
  if (header[0] != kBedMagic[0] || header[1] != kBedMagic[1] || header[2] != kBedMagic[2])
    return err(fmt::format("{}: unsupported BED header (expect SNP-major 0x6C 0x1B 0x01)", src_bed));

  const uint64_t n_sites = in.sites.size();
  const uint64_t src_bps = bed_bytes_per_snp(in.n_src);
  uint64_t expected;
  // An overflowing product becomes UINT64_MAX, which the size test below always rejects.
  if (__builtin_mul_overflow(n_sites, src_bps, &expected)) expected = UINT64_MAX;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(fmt::format("{}: {}", src_bed, os_error_text(errno)));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < 3) return err(fmt::format("{}: invalid BED header", src_bed));
  // The payload must be exactly n_sites rows of src_bps bytes, so each candidate row index maps to
  // a full row in the file.
  if (expected == UINT64_MAX || size - 3 != expected)
    return err(fmt::format("{}: payload size mismatch, got {}, expected {} (n_snps={}, n_samples={})", src_bed,
                           size - 3, expected, n_sites, in.n_src));

  // The .bed and .bim are opened only after the header and size checks, although the .fam has
  // already been written.
  QV_TRY(out.open_bed_bim());

  for (const uint64_t r : in.candidate_rows)
    if (r >= n_sites) return err("selected SNP index out of range");
  // RowReader only moves forward, so candidates must be in range and strictly increasing before
  // any block is read.
  if (has_non_increasing_pair(in.candidate_rows)) return err("selected SNP indices must be strictly increasing");
  for (const uint64_t s : in.selected_indices)
    if (s >= in.n_src) return err("sample index out of range");

  const std::span<const uint64_t> sel = in.selected_indices;
  Strategy strategy = Strategy::Reordered;
  if (is_identity_selection(sel, n_sel)) strategy = Strategy::Prefix;
  else if (!has_non_increasing_pair(sel)) strategy = Strategy::OrderedSubset;

  const uint64_t out_bps = bed_bytes_per_snp(n_sel);

  std::vector<SampleRun> runs;
  // The selection is turned into a bitmap of 64 samples per word, from which build_sample_run_list
  // forms the runs that the collapse copies. A strictly increasing selection has no duplicates, so
  // the bitmap loses nothing.
  if (strategy == Strategy::OrderedSubset) {
    std::vector<uint64_t> words((in.n_src + 63) / 64, 0);
    for (const uint64_t s : sel) words[s / 64] |= uint64_t{1} << (s % 64);
    runs = build_sample_run_list(words);
  }

  // About 8 MiB of source rows per block, clamped to between 64 and 4096 rows: 25 bytes per row
  // gives 4096, and 250000 bytes per row gives 64.
  const uint64_t per_block =
      std::min<uint64_t>(std::max<uint64_t>(8388608 / std::max<uint64_t>(src_bps, 1), 64), 4096);
  const std::span<const uint64_t> cand = in.candidate_rows;
  RowReader reader(fd, src_bed, src_bps);
  // Two source buffers: the next block is read on a helper thread while
  // the current one is decided and written.
  std::vector<uint8_t> bufs[2];
  // Reads up to per_block candidate rows starting at candidate position `start` into buf, resizing
  // it to exactly those rows.
  auto read_block = [&](uint64_t start, std::vector<uint8_t>& buf) -> Status {
    const uint64_t k = std::min<uint64_t>(per_block, cand.size() - start);
    buf.resize(k * src_bps);
    return reader.read_rows(cand.subspan(start, k), buf.data());
  };
  // The first block is read synchronously. Each later block is read ahead into the other buffer.
  if (!cand.empty()) QV_TRY(read_block(0, bufs[0]));
  size_t cur = 0;
  std::vector<uint8_t> out_buf;  // collapsed/gathered rows (subset strategies)
  std::vector<uint8_t> keep, flip;
  std::vector<uint8_t> row_out(out_bps);
  // 1 + the words stored by a collapse that went wrong; 0 while none did.
  std::atomic<size_t> bad_words{0};
  uint64_t written = 0;

  for (uint64_t b0 = 0; b0 < cand.size(); b0 += per_block) {
    const uint64_t k = std::min<uint64_t>(per_block, cand.size() - b0);
    const auto idx = cand.subspan(b0, k);
    std::vector<uint8_t>& src_buf = bufs[cur];
    std::future<Status> next;
    // The read-ahead goes into bufs[cur ^ 1] only when candidates remain. Each read finishes (get
    // or the Join wait) before the next one starts, so RowReader is never used by two threads at
    // once.
    if (b0 + k < cand.size()) {
      auto read_next = [&, start = b0 + k, nb = cur ^ 1] { return read_block(start, bufs[nb]); };
      try {
        next = std::async(std::launch::async, read_next);
      } catch (const std::system_error&) {
        // No thread to read ahead on: the next block is read when it is due.
        next = std::async(std::launch::deferred, read_next);
      }
    }
    // Joins the read-ahead on every way out of this block.
    struct Join {
      std::future<Status>& f;
      ~Join() { if (f.valid()) f.wait(); }
    } join{next};
    keep.assign(k, 0);
    flip.assign(k, 0);
    // out_buf is zeroed for each block because the Reordered path ORs codes into it.
    if (strategy != Strategy::Prefix) out_buf.assign(k * out_bps, 0);

    // Counts are taken on the row as rebuilt for the selected samples, so the statistics cover
    // only those samples. For Prefix, counting the first n_sel codes of the source row gives the
    // same result.
    auto decide = [&](uint64_t i) {
      const uint8_t* src = src_buf.data() + i * src_bps;
      const uint8_t* counted = src;
      if (strategy == Strategy::OrderedSubset) {
        uint8_t* o = out_buf.data() + i * out_bps;
        const size_t words = collapse_packed_row_subset(src, src_bps, runs, o, out_bps);
        if (words != (out_bps + 7) / 8) bad_words.store(words + 1, std::memory_order_relaxed);
        counted = o;
      } else if (strategy == Strategy::Reordered) {
        uint8_t* o = out_buf.data() + i * out_bps;
        // The code of sample sel[j] goes to output position j, four codes per byte: j=5 lands in
        // byte 1, bits 2 and 3.
        for (uint64_t j = 0; j < n_sel; ++j)
          o[j >> 2] |= static_cast<uint8_t>(packed_code(src, sel[j]) << ((j & 3) * 2));
        counted = o;
      }
      const RowCodeCounts c = count_packed_row_codes(counted, n_sel);
      const KeepFlip d = bed_row_keep_decision(
          static_cast<int64_t>(n_sel), static_cast<int64_t>(row_called(c, n_sel)), row_allele_sum(c),
          in.het_filter_on ? c.het : 0, in.het_filter_on, in.maf_threshold, in.max_missing_rate, in.het_threshold);
      keep[i] = d.keep;
      flip[i] = d.flip;
    };
    run_in_global_pool([&] {
      pool_for(uint64_t{0}, k, [&](uint64_t i) { decide(i); });
    });
    // Checked after the whole block so that the parallel tasks only record a mismatch; the stored
    // value is the word count plus one.
    if (const size_t bad = bad_words.load(); bad != 0)
      return err(fmt::format("subset collapse output words mismatch: got {}, expected {}", bad - 1,
                             (out_bps + 7) / 8));

    // Writing is sequential and in candidate order, so the .bim lines and .bed rows stay aligned.
    // For Prefix, the first out_bps bytes of the source row hold exactly the selected codes.
    for (uint64_t i = 0; i < k; ++i) {
      if (!keep[i]) continue;
      QV_TRY(write_bim_line(out.bim(), in.sites[idx[i]], flip[i]));
      const uint8_t* src = strategy == Strategy::Prefix ? src_buf.data() + i * src_bps : out_buf.data() + i * out_bps;
      if (flip[i]) {
        flip_packed_row_alleles({src, out_bps}, row_out);
        src = row_out.data();
      }
      if (Status s = write_bed_row(out.bed(), {src, out_bps}, n_sel); !s.ok()) return out.bed_error(s.error());
      ++written;
    }
    // A failed read-ahead is reported only after this block's kept rows are written, and the
    // buffer swap makes the prefetched block current.
    if (next.valid()) QV_TRY(next.get());
    cur ^= 1;
  }
  QV_TRY(out.commit());
  return written;
}

// ---------------------------------------------------------------------------
// Memory-mapped filter.

Result<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> bed_mmap_filter_engine(
    const std::string& src_prefix, const std::string& out_prefix, float maf_threshold, float max_missing_rate,
    float het_threshold, uint64_t block_rows, bool parallel) {
  // Keeps every sample. The .bed row count is checked against the .bim and the sample count
  // against the .fam before any output is opened. The result holds written rows, scanned rows,
  // samples and blocks.
  auto mr = open_bed_mmap(src_prefix);
  if (!mr.ok()) return mr.take_error();
  const BedMmap& m = mr.value();
  const uint64_t n = m.n_samples(), n_snps = m.n_snps(), bps = m.bytes_per_snp();
  auto sites = read_bim_sites(m.prefix() + ".bim");
  if (!sites.ok()) return sites.take_error();
  if (sites->size() != n_snps)
    return err(fmt::format("{}.bed: BED/BIM SNP count mismatch: bed={}, bim={}", m.prefix(), n_snps, sites->size()));
  auto ids = read_fam_sample_ids(m.prefix());
  if (!ids.ok()) return ids.take_error();
  if (ids->size() != n) return err(fmt::format("BED/FAM sample count mismatch: bed={}, fam={}", n, ids->size()));

  auto out_r = begin_output_set(m.prefix(), out_prefix, ids.value());
  if (!out_r.ok()) return out_r.take_error();
  PlinkOutputSet& out = out_r.value();

  const bool het_filter = het_threshold > 0.0f;
  // A block size of 0 is raised to 1 so the loop always advances.
  if (block_rows == 0) block_rows = 1;
  const bool pretouch = env_flag_on("QORVEL_BED_MMAP_PRETOUCH");
  std::vector<uint8_t> decisions;  // bit 0 keep, bit 1 flip
  std::vector<uint8_t> row_buf(bps);
  uint64_t written = 0, blocks = 0;

  for (uint64_t o = 0; o < n_snps; o += block_rows) {
    const uint64_t v = std::min(block_rows, n_snps - o);
    auto view = bed_mmap_rows_view(m, o, v);
    if (!view.ok()) return view.take_error();
    const auto [bytes, rows] = view.value();
    if (rows != v) return err(fmt::format("BED scan rows mismatch: got_rows={}, expected={}", rows, v));
    // Reads one byte per 4096 bytes of the view before the parallel pass, so page faults happen on
    // this thread rather than inside the workers.
    if (parallel && pretouch) {
      uint8_t acc = 0;
      for (size_t p = 0; p < bytes.size(); p += 4096) acc ^= bytes[p];
      asm volatile("" : : "r"(acc));  // keep the reads
    }
    decisions.assign(v, 0);
    auto decide_range = [&](uint64_t lo, uint64_t hi) {
      for (uint64_t i = lo; i < hi; ++i) {
        const RowCodeCounts c = count_packed_row_codes(bytes.data() + i * bps, n);
        const KeepFlip d = bed_row_keep_decision(static_cast<int64_t>(n), static_cast<int64_t>(row_called(c, n)),
                                                 row_allele_sum(c), c.het, het_filter, maf_threshold,
                                                 max_missing_rate, het_threshold);
        decisions[i] = static_cast<uint8_t>((d.keep ? 1 : 0) | (d.flip ? 2 : 0));
      }
    };
    // Blocks of 128 rows or more are split into 512-row chunks on the pool, and each chunk writes
    // only its own decisions entries: v=1000 gives chunks 0–512 and 512–1000.
    if (parallel && v >= 128) {
      const uint64_t chunks = (v + 511) / 512;
      run_in_global_pool([&] {
        pool_for(uint64_t{0}, chunks,
                 [&](uint64_t c) { decide_range(c * 512, std::min(v, (c + 1) * 512)); });
      });
    } else {
      decide_range(0, v);
    }
    // Rows are written in order after all decisions are made; a flipped row is copied into row_buf
    // and remapped before it is written.
    for (uint64_t i = 0; i < v; ++i) {
      if (!(decisions[i] & 1)) continue;
      const bool fl = decisions[i] & 2;
      QV_TRY(write_bim_line(out.bim(), (*sites)[o + i], fl));
      const uint8_t* row = bytes.data() + i * bps;
      if (fl) {
        flip_packed_row_alleles({row, bps}, row_buf);
        row = row_buf.data();
      }
      if (Status s = write_bed_row(out.bed(), {row, bps}, n); !s.ok()) return out.bed_error(s.error());
      ++written;
    }
    ++blocks;
  }
  QV_TRY(out.commit());
  return std::tuple{written, n_snps, n, blocks};
}

// ---------------------------------------------------------------------------
// Streamed filter.

uint8_t dosage_to_bed_code(float v) {
  // Rounding half away from zero, then clamping to [0, 2], in threshold form;
  // without branches (rows mix the classes at random).
  const unsigned ok = (v >= 0.0f) & (v <= std::numeric_limits<float>::max());  // not NaN, inf, < 0
  // cls counts the thresholds reached, and (cls != 0) turns the classes 0, 1 and 2 into codes 0, 2
  // and 3. Example: v=1.2 gives cls 1 and code 2. NaN, infinity and negative values fail the ok
  // test and become kBedCodeMissing.
  const unsigned cls = static_cast<unsigned>(v >= 0.5f) + static_cast<unsigned>(v >= 1.5f);
  const unsigned code = cls + (cls != 0);  // 0, 1, 2 -> 00, 10, 11
  return static_cast<uint8_t>(ok ? code : kBedCodeMissing);
}

namespace {
// Bit i of a byte moved to bit 2i of a 16-bit word.
constexpr auto kSpread8 = [] {
  // Example: b=0b101 spreads to 0x11, with bits 0 and 2 moved to bits 0 and 4.
  std::array<uint16_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned i = 0; i < 8; ++i) t[b] |= static_cast<uint16_t>(((b >> i) & 1u) << (2 * i));
  return t;
}();

// Bytes from `first_byte` on by the scalar rule; spare codes of a partial
// last byte are 00.
void encode_dosage_tail(std::span<const float> values, std::span<uint8_t> out, size_t first_byte) {
  // out must hold at least ceil(n / 4) bytes. Example: n=10 fills bytes 0 and 1 whole, and byte 2
  // holds codes 8 and 9 in its low four bits.
  const size_t n = values.size();
  const size_t whole = n / 4;
  for (size_t b = first_byte; b < whole; ++b) {
    const float* v = values.data() + 4 * b;
    out[b] = static_cast<uint8_t>(dosage_to_bed_code(v[0]) | (dosage_to_bed_code(v[1]) << 2) |
                                  (dosage_to_bed_code(v[2]) << 4) | (dosage_to_bed_code(v[3]) << 6));
  }
  if (n % 4) {
    uint8_t byte = 0;
    for (size_t k = 0; k < n % 4; ++k)
      byte = static_cast<uint8_t>(byte | (dosage_to_bed_code(values[4 * whole + k]) << (2 * k)));
    out[whole] = byte;
  }
}
}  // namespace

// Whole bytes of 8 dosages at once, then the scalar rule for the rest.
__attribute__((target("avx2"))) void encode_dosage_row_avx2(std::span<const float> values, std::span<uint8_t> out) {
  // Each iteration encodes 8 dosages into 2 output bytes, so an odd last whole byte and any
  // partial byte are left to the scalar tail.
  const float* v = values.data();
  const size_t whole = values.size() / 4;
  const __m256 zero = _mm256_setzero_ps(), half = _mm256_set1_ps(0.5f), three_halves = _mm256_set1_ps(1.5f);
  const __m256 fmax = _mm256_set1_ps(std::numeric_limits<float>::max());
  const __m256 all = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  size_t b = 0;
  // Code bit 0: missing, or at least 1.5; code bit 1: called and at least 0.5.
  for (; b + 2 <= whole; b += 2) {
    const __m256 x = _mm256_loadu_ps(v + 4 * b);
    // Ordered comparisons are false for NaN, and infinity fails the upper bound, so ok marks
    // exactly the lanes the scalar rule treats as called.
    const __m256 ok = _mm256_and_ps(_mm256_cmp_ps(x, zero, _CMP_GE_OQ), _mm256_cmp_ps(x, fmax, _CMP_LE_OQ));
    const __m256 hi = _mm256_and_ps(ok, _mm256_cmp_ps(x, half, _CMP_GE_OQ));
    const __m256 lo = _mm256_or_ps(_mm256_andnot_ps(ok, all), _mm256_cmp_ps(x, three_halves, _CMP_GE_OQ));
    const auto mh = static_cast<unsigned>(_mm256_movemask_ps(hi));
    const auto ml = static_cast<unsigned>(_mm256_movemask_ps(lo));
    // Lane k holds the dosage of sample 4b + k. Spreading ml into the even bits and mh into the
    // odd bits forms each 2-bit code: a single lane 0 at 1.0 gives mh=1, ml=0 and out[b]=0x02.
    const uint32_t word = static_cast<uint32_t>(kSpread8[ml] | (kSpread8[mh] << 1));
    out[b] = static_cast<uint8_t>(word);
    out[b + 1] = static_cast<uint8_t>(word >> 8);
  }
  encode_dosage_tail(values, out, b);
}

void encode_dosage_row_scalar(std::span<const float> values, std::span<uint8_t> out) {
  encode_dosage_tail(values, out, 0);
}

void encode_dosage_row(std::span<const float> values, std::span<uint8_t> out) {
  // The CPU test runs once and is cached in the static for the life of the process.
  static const bool avx2 = cpu_has_avx2();
  if (avx2) encode_dosage_row_avx2(values, out);
  else encode_dosage_row_scalar(values, out);
}

// Keeps every sample and writes each kept row re-encoded from its decoded dosages with no flip.
// The returned tuple holds kept rows, scanned rows and samples.
Result<std::tuple<uint64_t, uint64_t, uint64_t>> bed_stream_filter_engine(
    const std::string& src_prefix, const std::string& out_prefix, float maf_threshold, float max_missing_rate,
    float het_threshold, bool het_filter_on) {
  auto src_r = open_bed_source(src_prefix, false, false, 0.0f, 1.0f, het_threshold);
  if (!src_r.ok()) return src_r.take_error();
  BedSource& src = src_r.value();
  const uint64_t n = src.sample_ids().size();
  if (n == 0) return err("source contains no samples");

  auto out_r = begin_output_set(src_prefix, out_prefix, src.sample_ids());
  if (!out_r.ok()) return out_r.take_error();
  PlinkOutputSet& out = out_r.value();

  std::vector<uint8_t> row_buf(bed_bytes_per_snp(n));
  GenotypeRow row;
  uint64_t kept = 0, scanned = 0;
  QV_TRY(src.check_mapped());  // one pass over a whole map
  // The same row_buf is reused for every row, and each kept row's .bim line is written before its
  // .bed bytes.
  while (bed_source_next_row(src, row)) {
    ++scanned;
    if (!qc_filter_site_row(row.values, row.site.ref_allele, row.site.alt_allele, false, het_filter_on,
                            maf_threshold, max_missing_rate, het_threshold))
      continue;
    QV_TRY(write_bim_line(out.bim(), row.site, false));
    encode_dosage_row(row.values, row_buf);
    if (auto s = out.bed().write(row_buf.data(), row_buf.size()); !s.ok()) return out.bed_error(s.error());
    ++kept;
  }
  QV_TRY(out.commit());
  return std::tuple{kept, scanned, n};
}

}  // namespace qv
