/*
 * Reads a PLINK variant set's .bim text and .bed bytes, and writes a filtered copy of the set.
 * BimLines hands out lines without their end. parse_bim_row checks them strictly, so a blank line
 * fails, while read_bim_table skips blanks and goes through parse_bim_fields. Both take field 1 as
 * a chromosome view and field 4 as a 64-bit position. read_bim_summary records each chromosome's
 * last row and whether its positions ever decrease. load_bed_payload checks the magic bytes and
 * the exact payload size before allocating, and write_kept_plink copies the kept rows into a
 * staged output set committed only at the end.
 */
#include "io/ld_plink.h"

#include <charconv>
#include <fmt/format.h>
#include <limits>
#include <sys/stat.h>

#include "io/bedsource.h"
#include "io/plink_write.h"
#include "math/bedmath.h"

namespace qv {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Optional sign, then one or more ASCII digits, within the signed 64-bit range:
// the LD layer keeps positions as 64-bit values and copies the row text into
// the pruned set, so it takes the wider range that the 32-bit readers refuse.
std::optional<int64_t> parse_pos_field(std::string_view s) {
  size_t i = 0;
  // A lone sign has no digits and is rejected; "-0" gives 0.
  const bool neg = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) i = 1;
  if (i == s.size()) return std::nullopt;
  uint64_t v = 0;  // the magnitude
  if (s.size() - i <= 18) {  // fits without a test: 10^18 - 1 < 2^63
    for (; i < s.size(); ++i) {
      // Bytes below '0' wrap around in the unsigned subtraction to huge values, so one d > 9 test
      // rejects every non-digit.
      const auto d = static_cast<unsigned>(static_cast<unsigned char>(s[i])) - unsigned{'0'};
      if (d > 9) return std::nullopt;
      v = v * 10 + d;
    }
    return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  }
  // Nineteen or more digits: each step checks for unsigned overflow, so leading zeros still pass
  // as long as the value fits.
  for (; i < s.size(); ++i) {
    if (!is_ascii_digit(s[i])) return std::nullopt;
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<uint64_t>(s[i] - '0'), &v))
      return std::nullopt;
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // A negative magnitude may be one above INT64_MAX: "-9223372036854775808" gives v = 2^63, and 0
  // - v casts to INT64_MIN.
  if (v > kMax + (neg ? 1 : 0)) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Fields 1 and 4 of a trimmed, non-empty row.
Result<BimRow> parse_bim_fields(std::string_view trimmed, uint64_t line_no, const std::string& path) {
  // One buffer per thread, reused across calls; the returned chrom views point into `trimmed`, not
  // into this vector.
  thread_local std::vector<std::string_view> fields;
  if (is_ascii_text(trimmed)) {
    // The usual row: only the first four fields are looked at.
    std::string_view a[4];
    // ASCII rows stop splitting after four fields, so later columns are never scanned.
    const size_t got = split_ascii_ws_prefix(trimmed, a);
    fields.assign(a, a + got);
  } else {
    split_unicode_ws(trimmed, fields);
  }
  // Non-ASCII rows are split in full, and only the first four fields are read.
  if (fields.size() < 4) return err(fmt::format("{}:{}: malformed BIM row (need >=4 columns)", path, line_no));
  const auto pos = parse_pos_field(fields[3]);
  if (!pos) return err(fmt::format("{}:{}: invalid POS column '{}'", path, line_no, fields[3]));
  return BimRow{fields[0], *pos};
}

}  // namespace

Result<BimRow> parse_bim_row(std::string_view line, uint64_t line_no, const std::string& path) {
  if (is_ascii_text(line)) {
    // The usual row, split without trimming it first: the splitter passes
    // leading white space, and a row of white space alone has no field.
    std::string_view f[4];
    // A row of white space alone gives got == 0, which is reported as empty rather than as
    // malformed.
    const size_t got = split_ascii_ws_prefix(line, f);
    if (got == 0) return err(fmt::format("{}:{}: empty BIM row", path, line_no));
    if (got < 4) return err(fmt::format("{}:{}: malformed BIM row (need >=4 columns)", path, line_no));
    const auto pos = parse_pos_field(f[3]);
    if (!pos) return err(fmt::format("{}:{}: invalid POS column '{}'", path, line_no, f[3]));
    return BimRow{f[0], *pos};
  }
  // Non-ASCII rows are trimmed of Unicode white space first; the strict blank-row error applies
  // here too.
  const std::string_view t = trim_unicode(line);
  if (t.empty()) return err(fmt::format("{}:{}: empty BIM row", path, line_no));
  return parse_bim_fields(t, line_no, path);
}

Result<BimLines> BimLines::open(const std::string& path) {
  auto r = LineReader::open(path, false);
  if (!r.ok()) return err(fmt::format("{}: {}", path, r.error().msg));
  BimLines b;
  b.reader_ = std::move(r.value());
  b.path_ = path;
  return b;
}

Result<std::optional<std::string_view>> BimLines::next() {
  auto line = reader_->next_line();
  // line_no_ has not advanced yet, so + 1 names the line that failed.
  if (!line.ok()) return err(fmt::format("{}:{}: {}", path_, line_no_ + 1, line.error().msg));
  if (!line.value()) return std::optional<std::string_view>{};
  ++line_no_;
  std::string_view s = *line.value();
  // A "\r" is removed only when it comes right before the "\n"; a lone trailing "\r" on a last
  // line without "\n" stays.
  if (!s.empty() && s.back() == '\n') {
    s.remove_suffix(1);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  }
  return std::optional<std::string_view>{s};
}

Result<BimSummary> read_bim_summary(const std::string& prefix) {
  struct ChromState {
    uint64_t last_row;
    int64_t last_pos;
  };
  // Keyed by chromosome text, this holds each chromosome's last row and position, even when rows
  // of different chromosomes interleave.
  std::unordered_map<std::string, ChromState> chroms;
  BimSummary out;
  // Rows of one chromosome mostly follow each other: the entry of the row
  // before is looked up again only when the text changes.
  ChromState* last = nullptr;
  std::string last_chrom;
  auto rows = for_each_bim_row(prefix, [&](const BimRow& row, uint64_t r) {
    if (last && row.chrom == last_chrom) {
      // Positions are compared only within a chromosome: chr1 100, chr2 5, chr1 50 clears the flag
      // at the third row.
      if (row.pos < last->last_pos) out.positions_nondecreasing = false;
      *last = {r, row.pos};
      return ok_status();
    }
    auto [it, fresh] = chroms.try_emplace(std::string(row.chrom), ChromState{r, row.pos});
    if (!fresh) {
      if (row.pos < it->second.last_pos) out.positions_nondecreasing = false;
      it->second = {r, row.pos};
    }
    last = &it->second;
    last_chrom.assign(row.chrom);
    return ok_status();
  });
  if (!rows.ok()) return rows.take_error();
  out.n_rows = rows.value();
  // for_each_bim_row fails on blank lines, so a zero count means a file with no lines at all.
  if (out.n_rows == 0) return err(fmt::format("no variant rows in {}.bim", prefix));
  out.last_row_by_chrom.reserve(chroms.size());
  for (auto& [chrom, st] : chroms) out.last_row_by_chrom.emplace(chrom, st.last_row);
  return out;
}

Result<BimTable> read_bim_table(const std::string& prefix) {
  auto lines = BimLines::open(prefix + ".bim");
  if (!lines.ok()) return lines.take_error();
  std::unordered_map<std::string, int32_t> codes;
  int32_t next_code = 0;
  BimTable out;
  for (;;) {
    auto line = lines->next();
    if (!line.ok()) return line.take_error();
    if (!line.value()) break;
    // Blank lines are skipped here, but BimLines still counts them, so later error messages keep
    // file line numbers.
    const std::string_view t = trim_unicode(*line.value());
    if (t.empty()) continue;
    auto row = parse_bim_fields(t, lines->line_no(), lines->path());
    if (!row.ok()) return row.take_error();
    auto [it, fresh] = codes.try_emplace(std::string(row->chrom), next_code);
    // Once next_code reaches INT32_MAX, every later new label shares that code.
    if (fresh && next_code < std::numeric_limits<int32_t>::max()) ++next_code;
    // The trimmed row text is kept as it stands for write_kept_plink's .bim output.
    out.lines.emplace_back(t);
    out.chrom_codes.push_back(it->second);
    out.positions.push_back(row->pos);
  }
  if (out.lines.empty()) return err(fmt::format("no variant rows in {}", lines->path()));
  return out;
}

Status check_bed_payload_size(const std::string& path, uint64_t file_len, uint64_t n_snps, uint64_t n_samples) {
  uint64_t expected;
  // An overflowing product becomes UINT64_MAX, which the test below always rejects.
  if (__builtin_mul_overflow(n_snps, bed_bytes_per_snp(n_samples), &expected))
    expected = std::numeric_limits<uint64_t>::max();
  if (file_len < 3 || file_len - 3 != expected || expected == std::numeric_limits<uint64_t>::max())
    return err(fmt::format("{}: payload size mismatch, got {}, expected {} (n_snps={}, n_samples={})", path,
                           file_len < 3 ? 0 : file_len - 3, expected, n_snps, n_samples));
  return ok_status();
}

Result<std::vector<uint8_t>> load_bed_payload(const std::string& prefix, uint64_t n_samples, uint64_t n_snps) {
  const std::string path = prefix + ".bed";
  auto fd = open_read_only(path);
  if (!fd.ok()) return err(fmt::format("{}: {}", path, fd.error().msg));
  FileHandle guard(fd.value());
  struct stat st {};
  if (::fstat(fd.value(), &st) != 0) return err(fmt::format("{}: {}", path, os_error_text(errno)));
  const uint64_t len = static_cast<uint64_t>(st.st_size);
  uint8_t magic[3];
  // Files shorter than the magic are rejected before any read, so read_exact never runs past the
  // end of the file.
  if (len < 3) return err(fmt::format("{}: invalid BED header", path));
  if (auto s = read_exact(fd.value(), magic, 3); !s.ok()) return err(fmt::format("{}: {}", path, s.error().msg));
  if (magic[0] != kBedMagic[0] || magic[1] != kBedMagic[1] || magic[2] != kBedMagic[2])
    return err(fmt::format("{}: unsupported BED header (expect SNP-major 0x6C 0x1B 0x01)", path));
  // The size is checked before allocating, so a wrong-sized file never causes a large allocation.
  QV_TRY(check_bed_payload_size(path, len, n_snps, n_samples));
  std::vector<uint8_t> payload;
  try {
    payload.resize(len - 3);
  } catch (const std::bad_alloc&) {
    // An allocation failure becomes an ErrKind::Memory error rather than an exception.
    return err(ErrKind::Memory, fmt::format("{}: cannot allocate {} bytes for the BED payload", path, len - 3));
  }
  // The descriptor is already past the 3 magic bytes, so this reads exactly the payload.
  if (auto s = read_exact(fd.value(), payload.data(), payload.size()); !s.ok())
    return err(fmt::format("{}: {}", path, s.error().msg));
  return payload;
}

Result<std::pair<uint64_t, uint64_t>> write_kept_plink(const std::string& src_prefix, const std::string& out_prefix,
                                                       std::span<const uint8_t> keep,
                                                       std::span<const uint8_t> payload, uint64_t n_samples,
                                                       std::span<const std::string> bim_lines,
                                                       ProgressSink* final_point) {
  if (keep.size() != bim_lines.size())
    return err(fmt::format("keep mask length mismatch: keep={}, bim_rows={}", keep.size(), bim_lines.size()));
  const uint64_t bytes_per_snp = bed_bytes_per_snp(n_samples);
  uint64_t expected;
  // Same overflow sentinel as check_bed_payload_size: an overflow can never equal the payload
  // size.
  if (__builtin_mul_overflow(uint64_t{keep.size()}, bytes_per_snp, &expected))
    expected = std::numeric_limits<uint64_t>::max();
  if (payload.size() != expected)
    return err(fmt::format("bed payload mismatch: got {}, expected {}", payload.size(), expected));
  // Every input check and the source/output name check come before the output set is prepared, so
  // a bad call leaves nothing on disk.
  QV_TRY(check_output_not_source(src_prefix, out_prefix));
  auto out = PlinkOutputSet::prepare(out_prefix, OutputFolder::CreateMissing);
  if (!out.ok()) return out.take_error();
  QV_TRY(out->open_bed_bim());
  uint64_t kept = 0;
  for (size_t r = 0; r < keep.size(); ++r) {
    if (!keep[r]) continue;
    // Because payload.size() equals keep.size() * bytes_per_snp, r * bytes_per_snp cannot overflow
    // and each subspan stays in bounds.
    if (auto s = write_bed_row(out->bed(), payload.subspan(r * bytes_per_snp, bytes_per_snp), n_samples); !s.ok())
      return out->bed_error(s.error());
    Status s = out->bim().write(bim_lines[r]);
    if (s.ok()) s = out->bim().write("\n");
    if (!s.ok()) return err(fmt::format("{}: {}", out->bim_path(), s.error().msg));
    ++kept;
  }
  if (auto s = out->bed().flush(); !s.ok()) return out->bed_error(s.error());
  if (auto s = out->bim().flush(); !s.ok()) return err(fmt::format("{}: {}", out->bim_path(), s.error().msg));
  QV_TRY(out->copy_fam(src_prefix + ".fam"));
  // The progress point runs after both files are flushed and the .fam is copied, but before
  // commit, so its error leaves no output.
  if (final_point && final_point->has_callback()) QV_TRY(final_point->point(keep.size(), keep.size()));
  QV_TRY(out->commit());
  // Returns the kept count and the total row count.
  return std::pair{kept, uint64_t{keep.size()}};
}

}  // namespace qv
