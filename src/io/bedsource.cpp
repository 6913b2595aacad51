/*
 * Reads PLINK FAM and BIM text and opens the .bed, producing BedSource objects that either map the
 * whole file or keep a moving window of rows mapped, and decode rows to float dosages. Text files
 * are read whole; BIM lines are split into six fields, with an ASCII fast path that can scan and
 * parse positions in parallel pieces on a given arena. open_with_sites is the single opening path:
 * FAM ids, then BIM sites (as records or as a BimText), then the .bed header and size checks, the
 * SNP count match, and finally BedSourceAccess::make, which sets up the map. Sequential reads go
 * through BedSourceAccess::advance, which moves the window and records a truncation cut; random
 * access refuses windowed sources. bed_source_fill_kept_rows combines decoding, site QC and
 * centring or scaling of one kept row.
 */
#include "io/bedsource.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <limits>

#include <tbb/blocked_range.h>
#include "stats/parallel.h"
#include <tbb/task_arena.h>

#include "math/bed_decode.h"
#include "io/plink_common.h"
#include "io/textio.h"
#include "math/bedmath.h"

namespace qv {

// Produces "<strerror text> (os error N)"; the number is kept so messages stay exact across
// locales.
std::string os_error_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// ---------------------------------------------------------------------------
// Files.

namespace {

// The whole file. A read failure after a successful open sets *read_failed
// and leaves what was read in *partial (for a line number).
Result<std::string> read_whole_file(const std::string& path, bool* read_failed = nullptr,
                                    std::string* partial = nullptr) {
  // The path is checked before it is opened.
  QV_TRY(require_regular_file(path));
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return err(os_error_text(errno));
  // Read straight into the text, sized to the file (grown if it grows).
  std::string data;
  struct stat st {};
  // The buffer is pre-sized to the file length; if fstat fails or reports 0, it starts empty and
  // grows in the loop.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) data.resize(static_cast<size_t>(st.st_size));
  size_t used = 0;
  for (;;) {
    // Growth doubles with a 64 KiB floor: an empty buffer becomes 65536 bytes, then 131072, and so
    // on.
    if (used == data.size()) data.resize(std::max<size_t>(2 * data.size(), 1 << 16));
    const ssize_t r = ::read(fd.get(), data.data() + used, data.size() - used);
    if (r < 0) {
      // An interrupted read is retried and does not count as a failure.
      if (errno == EINTR) continue;
      const int e = errno;
      // Unfilled capacity is dropped so that `partial` holds only the bytes really read.
      data.resize(used);
      if (read_failed) *read_failed = true;
      if (partial) *partial = std::move(data);
      return err(os_error_text(e));
    }
    if (r == 0) break;
    used += static_cast<size_t>(r);
  }
  // Cuts the pre-sized or doubled buffer back to the bytes actually read.
  data.resize(used);
  return data;
}

// Calls f(line, line_number) for every line ("\n" ends a line; a "\r" before
// it is dropped). Stops at the first error f returns.
template <class F>
Status for_each_line(std::string_view text, F&& f) {
  // Line numbers are 1-based.
  uint64_t ln = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A last line without "\n" is still delivered, but a final "\n" adds no empty line: "a\nb"
    // gives two lines, and "a\n" gives one.
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // The "\r" is removed only when a "\n" follows, so a final unterminated line keeps its "\r".
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    QV_TRY(f(line, ++ln));
  }
  return ok_status();
}

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace

// The second whitespace field is the sample id, so a blank line counts as malformed here, unlike
// in count_fam_samples.
Result<std::vector<std::string>> read_fam_sample_ids(const std::string& prefix) {
  const std::string path = prefix + ".fam";
  auto text = read_whole_file(path);
  if (!text) return err(fmt::format("{}: {}", path, text.error().msg));
  std::vector<std::string> ids;
  std::vector<std::string_view> f;
  QV_TRY(for_each_line(*text, [&](std::string_view line, uint64_t ln) -> Status {
    if (!is_valid_utf8(line)) return err(fmt::format("{}:{}: {}", path, ln, kNotUtf8));
    split_unicode_ws(line, f);
    if (f.size() < 2) return err(fmt::format("{}:{}: Malformed FAM line: {}", path, ln, line));
    // The field vector `f` is reused for every line; each id is copied out as its own string.
    ids.emplace_back(f[1]);
    return ok_status();
  }));
  return ids;
}

namespace {

// The six leading fields of a .bim line, as read_bim_sites splits it: an
// ASCII line (the usual case) is split here, stopping at the sixth field; any
// other line goes through the full UTF-8 check and split. `ascii` tells that
// the caller has checked the line (or the whole text) already. Errors name the
// path and line number.
Status split_bim_line(std::string_view line, uint64_t ln, const std::string& path, bool ascii,
                      std::string_view (&out)[6]) {
  // Fast path: splitting stops at the sixth field, so later fields are never scanned.
  if (ascii || is_ascii_text(line)) {
    if (split_ascii_ws_prefix(line, out) < 6)
      return err(fmt::format("Malformed BIM line at {}:{}: {}", path, ln, line));
    return ok_status();
  }
  if (!is_valid_utf8(line)) return err(fmt::format("{}:{}: {}", path, ln, kNotUtf8));
  // The vector is per thread and reused, because BimText::fields may run on pool threads.
  thread_local std::vector<std::string_view> f;
  split_unicode_ws(line, f);
  if (f.size() < 6) return err(fmt::format("Malformed BIM line at {}:{}: {}", path, ln, line));
  // Fields beyond the sixth are ignored.
  std::copy_n(f.begin(), 6, out);
  return ok_status();
}

// scan_ascii_field_lines over pieces of about kScanPiece bytes that start at
// line starts, in parallel on `pool` (serially without one); the line starts
// in `starts`, the index of the first short line overall when there is one
// (then `starts` holds the lines before it).
constexpr size_t kScanPiece = size_t{1} << 20;

std::optional<uint64_t> scan_ascii_field_lines_in_pieces(std::string_view t, unsigned min_fields,
                                                         std::vector<uint64_t>& starts, tbb::task_arena* pool) {
  // Each piece ends at the first line end at or past kScanPiece bytes from its start, so no line
  // is split across pieces.
  std::vector<size_t> cut{0};  // piece boundaries, each just after a "\n"
  while (cut.back() < t.size()) {
    const size_t at = cut.back() + kScanPiece;
    const size_t nl = at >= t.size() ? std::string_view::npos : t.find('\n', at);
    cut.push_back(nl == std::string_view::npos ? t.size() : nl + 1);
  }
  const size_t pieces = cut.size() - 1;
  // One piece, or no pool: a single serial scan, with room reserved for one start per newline plus
  // two.
  if (pieces <= 1 || !pool) {
    starts.reserve(static_cast<size_t>(std::count(t.begin(), t.end(), '\n')) + 2);
    return scan_ascii_field_lines(t, min_fields, starts);
  }
  std::vector<std::vector<uint64_t>> part(pieces);
  std::vector<std::optional<uint64_t>> bad(pieces);
  run_in_arena(*pool, [&] {
    pool_for(size_t{0}, pieces, [&](size_t k) {
      // Each piece is scanned on its own, with offsets relative to the start of that piece.
      bad[k] = scan_ascii_field_lines(t.substr(cut[k], cut[k + 1] - cut[k]), min_fields, part[k]);
    });
  });
  size_t total = 0;
  for (const auto& p : part) total += p.size();
  starts.reserve(total + 1);
  for (size_t k = 0; k < pieces; ++k) {
    const uint64_t before = starts.size();
    // Piece-relative starts are shifted to text offsets by adding the piece's starting byte.
    for (uint64_t at : part[k]) starts.push_back(cut[k] + at);
    // The global index is the number of starts already collected from earlier pieces plus the
    // piece's local index; later pieces are not appended.
    if (bad[k]) return before + *bad[k];
  }
  return std::nullopt;
}

// The text of a .bim file read whole ("{}:{}: {}" with the line where a read
// failed).
Result<std::string> read_bim_file(const std::string& path) {
  bool read_failed = false;
  std::string partial;
  auto text = read_whole_file(path, &read_failed, &partial);
  if (!text && read_failed) {
    const auto line = static_cast<uint64_t>(std::count(partial.begin(), partial.end(), '\n')) + 1;
    return err(fmt::format("{}:{}: {}", path, line, text.error().msg));
  }
  // Other failures, such as an open error, are worded by error_naming_file.
  if (!text) return error_naming_file(path, text.error());
  return text;
}

// Splits every line of a .bim text (for_each_line's line rule) and reads its
// position, then calls f(fields, position, offset of the line). `ascii`: the
// whole text is ASCII (one check of the text spares the per-line one).
template <class F>
Status for_each_bim_line(std::string_view text, bool ascii, const std::string& path, F&& f) {
  std::string_view fields[6];
  uint64_t ln = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    QV_TRY(split_bim_line(line, ++ln, path, ascii, fields));
    // The position is the fourth field, and line numbers are 1-based as in for_each_line.
    auto p = parse_bim_position(fields[3], path, ln);
    if (!p) return p.take_error();
    // The offset passed on is the byte where the line starts.
    f(fields, *p, pos);
    // For a last line without "\n", this goes past the text size and ends the loop.
    pos = end + 1;
  }
  return ok_status();
}

// Positions of the lines [first, last) of an ASCII .bim text, line i
// starting at starts[i] and holding at least six fields, into pos; the index
// of the first line whose field 4 is not a position, if any.
std::optional<uint64_t> ascii_bim_positions(std::string_view t, std::span<const uint64_t> starts, uint64_t first,
                                            uint64_t last, int32_t* pos) {
  // Only the first four fields are needed for the position.
  std::string_view f[4];
  for (uint64_t i = first; i < last; ++i) {
    // The slice runs up to the next line start, so it includes that line's "\n".
    const uint64_t end = i + 1 < starts.size() ? starts[i + 1] : t.size();
    split_ascii_ws_prefix(t.substr(starts[i], end - starts[i]), f);
    // Each call writes only pos[first..last), so pieces running in parallel never write the same
    // entries.
    if (!try_parse_site_position(f[3], pos[i])) return i;
  }
  return std::nullopt;
}

// The positions of every line of an ASCII .bim text whose lines start at
// `starts` (each with at least six fields), in parallel pieces on `pool`
// when given. Error: parse_bim_position's for the first bad line.
Status read_ascii_bim_positions(std::string_view t, std::span<const uint64_t> starts, const std::string& path,
                                std::vector<int32_t>& pos, tbb::task_arena* pool) {
  const uint64_t n = starts.size();
  pos.resize(n);
  // Example: 200000 lines give 4 pieces of up to 65536 lines.
  constexpr uint64_t kPiece = uint64_t{1} << 16;  // lines
  const uint64_t pieces = (n + kPiece - 1) / kPiece;
  std::optional<uint64_t> bad;
  if (pieces <= 1 || !pool) {
    bad = ascii_bim_positions(t, starts, 0, n, pos.data());
  } else {
    std::vector<std::optional<uint64_t>> part(pieces);
    run_in_arena(*pool, [&] {
      pool_for(uint64_t{0}, pieces, [&](uint64_t k) {
        part[k] = ascii_bim_positions(t, starts, k * kPiece, std::min(n, (k + 1) * kPiece), pos.data());
      });
    });
    // Pieces are checked in order and each reports its first bad line, so the first hit is the
    // earliest bad line overall.
    for (const auto& b : part)
      if (b) {
        bad = b;
        break;
      }
  }
  if (!bad) return ok_status();
  const uint64_t i = *bad;
  std::string_view f[4];
  // The bad line is split again so that parse_bim_position produces its usual message with the
  // 1-based line number i + 1.
  split_ascii_ws_prefix(t.substr(starts[i], (i + 1 < n ? starts[i + 1] : t.size()) - starts[i]), f);
  auto p = parse_bim_position(f[3], path, i + 1);
  return p.take_error();
}

}  // namespace

Result<int32_t> parse_bim_position(std::string_view field, std::string_view path, uint64_t line) {
  int32_t v;
  if (try_parse_site_position(field, v)) return v;
  return err(fmt::format("{}:{}: invalid POS column '{}'", path, line, field));
}

// Keeps the whole text plus, for every line, its start offset and parsed position; each line is
// split again when needed.
Result<BimText> BimText::read(const std::string& path, tbb::task_arena* pool) {
  auto text = read_bim_file(path);
  if (!text) return text.take_error();
  BimText b;
  b.text_ = std::move(*text);
  const std::string_view t = b.text_;
  b.ascii_ = is_ascii_text(t);
  // Records the start offset and position of each line.
  auto per_line = [&](const std::string_view(&)[6], int32_t p, size_t at) {
    b.starts_.push_back(at);
    b.pos_.push_back(p);
  };
  if (b.ascii_) {
    // The usual file: every line's fields counted at once, in pieces that
    // start at line starts (on the pool when given), then the positions read.
    // A short line is found again by the line-by-line split, which words its
    // message (and reports a bad position on a line before it first).
    if (scan_ascii_field_lines_in_pieces(t, 6, b.starts_, pool)) {
      b.starts_.clear();
      QV_TRY(for_each_bim_line(t, true, path, per_line));
    } else {
      QV_TRY(read_ascii_bim_positions(t, b.starts_, path, b.pos_, pool));
    }
  } else {
    // Room is reserved for one entry per newline, one for an unterminated last line, and one for
    // the end sentinel added below.
    const size_t lines = static_cast<size_t>(std::count(t.begin(), t.end(), '\n')) + 2;
    b.starts_.reserve(lines);
    b.pos_.reserve(lines);
    QV_TRY(for_each_bim_line(t, false, path, per_line));
  }
  b.starts_.push_back(t.empty() || t.back() == '\n' ? t.size() : t.size() + 1);
  return b;
}

std::string_view BimText::line(uint64_t i) const {
  // Works only for i below the line count, because starts_[i + 1] must exist (the sentinel covers
  // the last line).
  const uint64_t a = starts_[i], e = starts_[i + 1] - 1;  // e: the "\n", or the end of the text
  std::string_view s(text_.data() + a, e - a);
  // As in for_each_line, a "\r" is dropped only before a real "\n".
  if (e < text_.size() && !s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

BimSiteFields BimText::fields(uint64_t i) const {
  // No path is needed because this split cannot fail on a line that was already accepted.
  static const std::string kNoPath;
  std::string_view f[6];
  // Every line passed this split when the file was read.
  (void)split_bim_line(line(i), i + 1, kNoPath, ascii_, f);
  // Keeps fields 0, 3, 4 and 5; the name and genetic-distance columns are skipped.
  return BimSiteFields{f[0], f[3], f[4], f[5]};
}

// Uses the position parsed at read time instead of parsing the field again.
void BimText::site(uint64_t i, SiteInfo& out) const {
  const BimSiteFields f = fields(i);
  out.chrom.assign(f.chrom);
  out.pos = pos_[i];
  out.ref_allele.assign(f.ref);
  out.alt_allele.assign(f.alt);
}

Result<std::vector<SiteInfo>> read_bim_sites(const std::string& path, tbb::task_arena* pool) {
  // With a pool, the text is read once and the records are filled in parallel, in ranges with a
  // grain size of 4096 lines, each writing its own slot.
  if (pool) {
    auto text = BimText::read(path, pool);
    if (!text) return text.take_error();
    std::vector<SiteInfo> sites(text->size());
    enter_arena(*pool, [&] {
      pool_for(tbb::blocked_range<uint64_t>(0, sites.size(), 4096), [&](const tbb::blocked_range<uint64_t>& r) {
        for (uint64_t i = r.begin(); i < r.end(); ++i) text->site(i, sites[i]);
      });
    });
    return sites;
  }
  auto text = read_bim_file(path);
  if (!text) return text.take_error();
  std::vector<SiteInfo> sites;
  // Room is reserved for one record per newline plus an unterminated last line.
  sites.reserve(static_cast<size_t>(std::count(text->begin(), text->end(), '\n')) + 1);
  QV_TRY(for_each_bim_line(*text, is_ascii_text(*text), path, [&](const std::string_view(&f)[6], int32_t p, size_t) {
    // Field 4 becomes ref_allele and field 5 alt_allele.
    sites.push_back(SiteInfo{std::string(f[0]), p, std::string(f[4]), std::string(f[5])});
  }));
  return sites;
}

// Counts non-blank lines and skips whitespace-only ones; the count stops at the uint64 maximum,
// and an empty result is an error.
Result<uint64_t> count_fam_samples(const std::string& prefix) {
  const std::string path = prefix + ".fam";
  auto text = read_whole_file(path);
  if (!text) return err(fmt::format("{}: {}", path, text.error().msg));
  uint64_t n = 0;
  QV_TRY(for_each_line(*text, [&](std::string_view line, uint64_t ln) -> Status {
    if (!is_valid_utf8(line)) return err(fmt::format("{}:{}: {}", path, ln, kNotUtf8));
    if (!trim_ws(line).empty() && n != std::numeric_limits<uint64_t>::max()) ++n;
    return ok_status();
  }));
  if (n == 0) return err(fmt::format("{}: FAM contains zero samples", path));
  return n;
}

// pread reads from offset 0 whatever the descriptor's position, retrying short and interrupted
// reads; end of file before 3 bytes is an error.
Status check_bed_header(int fd) {
  uint8_t magic[3];
  size_t got = 0;
  while (got < 3) {
    const ssize_t r = ::pread(fd, magic + got, 3 - got, static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    if (r == 0) return err("failed to fill whole buffer");
    got += static_cast<size_t>(r);
  }
  if (magic[0] != 0x6C || magic[1] != 0x1B || magic[2] != 0x01) return err("Only SNP-major BED supported");
  return ok_status();
}

namespace {
// A file of 2 bytes or fewer is rejected before the header read; the row count is the payload
// length divided by the row width.
Result<BedFileInfo> open_bed_file_unnamed(const std::string& prefix, uint64_t n_samples) {
  BedFileInfo info;
  info.bytes_per_snp = bed_bytes_per_snp(n_samples);
  if (info.bytes_per_snp == 0) return err("invalid BED bytes_per_snp (zero)");
  const std::string path = prefix + ".bed";
  info.fd = FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!info.fd) return err(os_error_text(errno));
  struct stat st {};
  if (::fstat(info.fd.get(), &st) != 0) return err(os_error_text(errno));
  info.file_len = static_cast<uint64_t>(st.st_size);
  if (info.file_len <= 2) return err("BED too small");
  QV_TRY(check_bed_header(info.fd.get()));
  const uint64_t data_len = info.file_len - 3;
  if (data_len % info.bytes_per_snp != 0)
    return err(fmt::format("BED payload size mismatch: data_len={} not divisible by bytes_per_snp={}", data_len,
                           info.bytes_per_snp));
  info.n_snps = data_len / info.bytes_per_snp;
  return info;
}
}  // namespace

// A sample count of zero is rejected before any file is touched; other errors are prefixed with
// the .bed path.
Result<BedFileInfo> open_bed_file(const std::string& prefix, uint64_t n_samples) {
  if (n_samples == 0) return err("BED sample count is zero");
  auto r = open_bed_file_unnamed(prefix, n_samples);
  if (!r) return err(fmt::format("{}.bed: {}", prefix, r.error().msg));
  return r;
}

// Maps whole rows starting at `start`, beginning at the page boundary below the first byte.
// Example with a page of 4096 and bytes_per_snp 250: start 100 gives first byte 25003, in_page
// 427, map_offset 24576 and map length 427 + 250 * rows, capped at the file end.
Result<BedWindow> map_bed_window(int fd, uint64_t file_len, uint64_t start, uint64_t window_snps,
                                 uint64_t bytes_per_snp) {
  if (file_len <= 2) return err("BED too small");
  const uint64_t total = (file_len - 3) / bytes_per_snp;
  if (start >= total) return err("window start SNP out of range");
  long ps = ::sysconf(_SC_PAGESIZE);
  // If the system page size cannot be read, 4096 is used.
  const uint64_t page = ps < 1 ? 4096 : static_cast<uint64_t>(ps);
  const uint64_t first = start * bytes_per_snp + 3;
  const uint64_t in_page = first % page;
  BedWindow w;
  w.map_offset = first - in_page;
  w.rows = std::min(window_snps, total - start);
  const uint64_t map_len = std::min(file_len - w.map_offset, in_page + bytes_per_snp * w.rows);
  auto m = MappedRegion::map(fd, w.map_offset, map_len);
  if (!m) return m.take_error();
  w.map = std::move(*m);
  return w;
}

// Example: 1 MB with bytes_per_snp 3000 gives 349 rows. The byte count saturates on overflow, and
// the result is never below 1.
uint64_t bed_window_snps(uint64_t mmap_window_mb, uint64_t bytes_per_snp) {
  uint64_t bytes;
  if (__builtin_mul_overflow(mmap_window_mb, uint64_t{1048576}, &bytes)) bytes = std::numeric_limits<uint64_t>::max();
  const uint64_t w = bytes / bytes_per_snp;
  return w == 0 ? 1 : w;
}

// ---------------------------------------------------------------------------
// Sources.

struct BedSourceAccess {
  // The sample count is left at 0 here and set afterwards by open_with_sites. A windowed source
  // maps its first window from row 0; otherwise the whole file is mapped as one window.
  static Result<BedSource> make(const std::string& prefix, std::vector<std::string> ids, std::vector<SiteInfo> sites,
                                BedFileInfo info, std::optional<uint64_t> window_mb, SiteQcThresholds qc) {
    BedSource s;
    s.prefix_ = prefix;
    s.sample_ids_ = std::move(ids);
    s.sites_ = std::move(sites);
    s.file_len_ = info.file_len;
    s.n_samples_ = 0;
    s.bytes_per_snp_ = info.bytes_per_snp;
    s.n_snps_ = info.n_snps;
    s.qc_ = qc;
    if (window_mb) {
      s.window_snps_ = bed_window_snps(*window_mb, info.bytes_per_snp);
      auto w = map_bed_window(info.fd.get(), info.file_len, 0, *s.window_snps_, info.bytes_per_snp);
      if (!w) return w.take_error();
      s.map_ = std::move(w->map);
      s.map_offset_ = w->map_offset;
      s.window_start_ = 0;
      s.window_rows_ = w->rows;
    } else {
      auto m = MappedRegion::map(info.fd.get(), 0, info.file_len);
      if (!m) return m.take_error();
      s.map_ = std::move(*m);
      s.window_rows_ = info.n_snps;
    }
    // The mapped rows count as held until check_held finds a cut.
    s.held_end_ = s.window_rows_;
    s.bed_fd_ = std::move(info.fd);  // kept open for the size checks
    return s;
  }

  static void set_samples(BedSource& s, uint64_t n) { s.n_samples_ = n; }
  static void set_bim_text(BedSource& s, BimText text) { s.bim_text_ = std::move(text); }

  // Replaces the map with a window starting at `row` and clears any earlier cut; the caller then
  // checks the new map.
  static Status remap(BedSource& s, uint64_t row) {
    if (!s.window_snps_) return err("window_snps not set");
    if (!s.bed_fd_) return err("bed_file not set");
    auto w = map_bed_window(s.bed_fd_.get(), s.file_len_, row, *s.window_snps_, s.bytes_per_snp_);
    if (!w) return w.take_error();
    s.map_ = std::move(w->map);  // the old map is released only now
    s.map_offset_ = w->map_offset;
    s.window_start_ = row;
    s.window_rows_ = w->rows;
    s.held_end_ = row + w->rows;
    s.cut_.reset();
    return ok_status();
  }

  // The sequential read: the row at the cursor, or null at the end or for a
  // row outside the map (which is then skipped for good).
  static const uint8_t* advance(BedSource& s, uint64_t& i) {
    // `i` is set even when null is returned, so callers see which row was reached.
    i = s.cursor_;
    if (i >= s.n_snps_) return nullptr;
    if (s.window_snps_) {
      // A row outside the current window moves the window to start at it, and check_held then
      // records any truncation.
      if (i < s.window_start_ || i - s.window_start_ >= s.window_rows_) {
        Status st = remap(s, i);
        if (!st.ok()) throw SourceInternalFailure(fmt::format("failed to remap BED window: {}", st.error().msg));
        if (Status c = s.check_held(); !c.ok()) throw SourceReadError(c.take_error().msg);
      }
      // The rows of a window the file cuts short are read up to the cut.
      if (i >= s.held_end_ && s.cut_) throw SourceReadError(s.cut_->msg);
    }
    // The cursor moves on before the final test, so a row that cannot be returned is not tried
    // again.
    s.cursor_ = i + 1;
    // A row that lies outside the window, even after the move, returns null here; an unwindowed
    // source relies on row_bytes to return null.
    if (s.window_snps_ && (i < s.window_start_ || i - s.window_start_ >= s.window_rows_)) return nullptr;
    return s.row_bytes(i);
  }

  // Only sources opened with site records have entries here; with text sites, this vector stays
  // empty.
  static const SiteInfo& site(const BedSource& s, uint64_t i) {
    if (i >= s.sites_.size()) throw SourceInternalFailure(fmt::format("BED source has no site for row {}", i));
    return s.sites_[i];
  }
};

namespace {

// Indexed by the 2-bit code: 00 gives 0, 01 is missing, 10 gives 1 and 11 gives 2.
const CodeValueTable kBedValues{0.0f, kMissingDosage, 1.0f, 2.0f};

// The sites as records (read_bim_sites), or with `text_sites` as the checked
// .bim text (BimText); the same checks and messages either way.
Result<BedSource> open_with_sites(const std::string& prefix, std::optional<uint64_t> window_mb, SiteQcThresholds qc,
                                  bool text_sites = false, tbb::task_arena* pool = nullptr) {
  // The order of checks is fixed: FAM, then BIM, then .bed, so a bad FAM is reported first.
  auto ids = read_fam_sample_ids(prefix);
  if (!ids) return ids.take_error();
  std::vector<SiteInfo> sites;
  BimText text;
  if (text_sites) {
    auto t = BimText::read(prefix + ".bim", pool);
    if (!t) return t.take_error();
    text = std::move(*t);
  } else {
    auto s = read_bim_sites(prefix + ".bim", pool);
    if (!s) return s.take_error();
    sites = std::move(*s);
  }
  // The BIM row count comes from whichever form was read.
  const uint64_t n_bim = text_sites ? text.size() : sites.size();
  auto info = open_bed_file(prefix, ids->size());
  if (!info) return info.take_error();
  if (info->n_snps != n_bim)
    return err(fmt::format("{}.bed: BED/BIM SNP count mismatch: bed={}, bim={}", prefix, info->n_snps, n_bim));
  const uint64_t n = ids->size();
  auto src = BedSourceAccess::make(prefix, std::move(*ids), std::move(sites), std::move(*info), window_mb, qc);
  if (src) {
    // These are set only when make succeeds; the BimText is empty when records were read.
    BedSourceAccess::set_samples(*src, n);
    BedSourceAccess::set_bim_text(*src, std::move(text));
  }
  return src;
}

// The streamed readers open the set exactly as the loaders do (FAM ids, BIM
// sites, the .bed checks and the count match): one opening path for all.
Result<BedSource> open_stream(const std::string& prefix, std::optional<uint64_t> window_mb) {
  // Streamed readers carry default QC thresholds.
  return open_with_sites(prefix, window_mb, SiteQcThresholds{});
}

// Decodes all n samples through the byte lookup table into `values` and copies the site record.
void decode_all(const BedSource& s, const uint8_t* row, uint64_t i, GenotypeRow& out) {
  out.values.resize(s.n_samples());
  decode_packed_row_f32(row, s.n_samples(), packed_byte_lut().codes(), kBedValues, out.values.data());
  out.site = BedSourceAccess::site(s, i);
}

// Every index must be below the sample count.
bool indices_in_range(const BedSource& s, std::span<const uint64_t> indices) {
  return std::all_of(indices.begin(), indices.end(), [&](uint64_t v) { return v < s.n_samples(); });
}

void decode_subset(const BedSource& s, const uint8_t* row, uint64_t i, std::span<const uint64_t> indices,
                   GenotypeRow& out) {
  out.values.resize(indices.size());
  decode_packed_indices_f32(row, indices, kBedValues, out.values.data());
  out.site = BedSourceAccess::site(s, i);
}

}  // namespace

// Example with map_offset 24576 and bytes_per_snp 250: row 100 starts at byte 25003, which is 427
// into the map. A row that begins before the map, or does not fit entirely inside it, gives null.
const uint8_t* BedSource::row_bytes(uint64_t i) const {
  if (i >= n_snps_) return nullptr;
  const uint64_t off = 3 + i * bytes_per_snp_;
  if (off < map_offset_) return nullptr;
  const uint64_t rel = off - map_offset_;
  // Testing rel > size first keeps the subtraction from wrapping.
  if (rel > map_.size() || map_.size() - rel < bytes_per_snp_) return nullptr;
  return map_.data() + rel;
}

bool BedSource::next_row(GenotypeRow& row) { return bed_source_next_row(*this, row); }

// Unlike check_held, any shortening of the mapped range is an error here.
Status BedSource::check_mapped() const {
  return check_mapped_range(bed_fd_.get(), prefix_ + ".bed", map_offset_ + map_.size());
}

// Resets the held range to the whole window, then narrows it if the file is now shorter than the
// map.
Status BedSource::check_held() {
  const uint64_t map_end = window_start_ + window_rows_;
  held_end_ = map_end;
  cut_.reset();
  auto h = check_held_range(bed_fd_.get(), prefix_ + ".bed", map_offset_ + map_.size());
  if (!h) return h.take_error();
  if (!h->cut) return ok_status();
  // Row i is whole when its last byte, 3 + (i + 1) * bytes_per_snp - 1, is.
  const uint64_t whole_rows = h->held < 3 ? 0 : (h->held - 3) / bytes_per_snp_;
  // The clamp keeps held_end_ inside the current window.
  held_end_ = std::clamp(whole_rows, window_start_, map_end);
  cut_ = std::move(h->cut);
  return ok_status();
}

Result<BedSource> open_bed_source(const std::string& prefix, bool fill_missing, bool het_filter, float maf_threshold,
                                  float max_missing_rate, float het_threshold, tbb::task_arena* pool) {
  return open_with_sites(prefix, std::nullopt,
                         SiteQcThresholds{maf_threshold, max_missing_rate, het_threshold, fill_missing, het_filter},
                         false, pool);
}

Result<BedSource> open_bed_source_text_sites(const std::string& prefix, float maf_threshold, float max_missing_rate,
                                             float het_threshold, tbb::task_arena* pool) {
  return open_with_sites(prefix, std::nullopt,
                         SiteQcThresholds{maf_threshold, max_missing_rate, het_threshold, false, false}, true, pool);
}

Result<BedSource> open_bed_source_windowed(const std::string& prefix, bool fill_missing, bool het_filter,
                                           uint64_t mmap_window_mb, float maf_threshold, float max_missing_rate,
                                           float het_threshold, tbb::task_arena* pool) {
  // A zero window size is rejected before any file is opened.
  if (mmap_window_mb == 0) return err("mmap_window_mb must be > 0");
  return open_with_sites(prefix, mmap_window_mb,
                         SiteQcThresholds{maf_threshold, max_missing_rate, het_threshold, fill_missing, het_filter},
                         false, pool);
}

Result<BedSource> open_bed_stream(const std::string& prefix) { return open_stream(prefix, std::nullopt); }

// The same zero-window check as above, made before the set is opened.
Result<BedSource> open_bed_stream_windowed(const std::string& prefix, uint64_t mmap_window_mb) {
  if (mmap_window_mb == 0) return err("mmap_window_mb must be > 0");
  return open_stream(prefix, mmap_window_mb);
}

// Remaps to start at `row`, then requires the whole new map to be present in the file.
Status bed_source_remap_window(BedSource& src, uint64_t row) {
  QV_TRY(BedSourceAccess::remap(src, row));
  return src.check_mapped();
}

namespace {
// Moves a windowed map to start at row i, with the sequential read's errors.
Status move_window(BedSource& src, uint64_t i) {
  // Wraps the remap error with the same prefix that advance uses.
  if (Status st = BedSourceAccess::remap(src, i); !st.ok())
    return err(fmt::format("failed to remap BED window: {}", st.error().msg));
  return src.check_mapped();
}
}  // namespace

// Returns a pointer into the map when the first and last rows of the run are both fully mapped.
// Otherwise, when the window is large enough, it moves the window to `first` and retries, and only
// then copies the rows into `scratch`.
Result<const uint8_t*> bed_source_rows(BedSource& src, uint64_t first, uint64_t k, std::vector<uint8_t>& scratch) {
  auto held = [&] { return src.row_bytes(first) && src.row_bytes(first + k - 1); };
  if (!held() && src.windowed() && *src.window_snps() >= k) QV_TRY(move_window(src, first));
  if (held()) return src.row_bytes(first);
  // The returned pointer stays valid only until the caller changes `scratch` or the window moves.
  scratch.resize(k * src.bytes_per_snp());
  QV_TRY(bed_source_copy_rows(src, first, k, scratch.data()));
  return static_cast<const uint8_t*>(scratch.data());
}

Status bed_source_copy_rows(BedSource& src, uint64_t first, uint64_t k, uint8_t* out) {
  const uint64_t bps = src.bytes_per_snp();
  // Copies one window's worth at a time. Example: with a 1000-row window at row 0, first 900 and k
  // 300 copy rows 900 to 999, then remap at 1000 and copy rows 1000 to 1199.
  for (uint64_t i = first; i < first + k;) {
    if (src.windowed() && (i < src.window_start() || i - src.window_start() >= src.window_rows()))
      QV_TRY(move_window(src, i));
    const uint64_t end = src.windowed() ? std::min(first + k, src.window_start() + src.window_rows()) : first + k;
    const uint8_t* bytes = src.row_bytes(i);
    // Without a window, row_bytes is null only for a row outside the map.
    if (!bytes || end <= i) return err(fmt::format("{}.bed: row {} is not mapped", src.prefix(), i));
    std::memcpy(out + (i - first) * bps, bytes, (end - i) * bps);
    i = end;
  }
  return ok_status();
}

// Reads the row at the cursor and decodes all samples; returns false at the end or for an unmapped
// row.
bool bed_source_next_row(BedSource& src, GenotypeRow& row) {
  uint64_t i;
  const uint8_t* bytes = BedSourceAccess::advance(src, i);
  if (!bytes) return false;
  decode_all(src, bytes, i, row);
  return true;
}

bool bed_source_next_row_subset(BedSource& src, std::span<const uint64_t> indices, GenotypeRow& row) {
  // Only the identity order 0..n-1 is read as "all samples"; any other list,
  // a permutation of all samples included, keeps its own order.
  if (is_identity_selection(indices, src.n_samples())) return bed_source_next_row(src, row);
  uint64_t i;
  const uint8_t* bytes = BedSourceAccess::advance(src, i);
  // An out-of-range index returns false after the cursor has already moved, so that row is
  // consumed.
  if (!bytes || !indices_in_range(src, indices)) return false;
  decode_subset(src, bytes, i, indices, row);
  return true;
}

// Random access reads by index and never moves the cursor; windowed sources throw instead.
bool bed_source_row_at(const BedSource& src, uint64_t i, GenotypeRow& row) {
  if (i >= src.n_snps()) return false;
  if (src.windowed()) throw SourceInternalFailure("windowed mmap does not support random SNP access");
  const uint8_t* bytes = src.row_bytes(i);
  if (!bytes) return false;
  decode_all(src, bytes, i, row);
  return true;
}

bool bed_source_row_at_subset(const BedSource& src, uint64_t i, std::span<const uint64_t> indices,
                              GenotypeRow& row) {
  if (is_identity_selection(indices, src.n_samples())) return bed_source_row_at(src, i, row);
  if (i >= src.n_snps()) return false;
  if (src.windowed()) throw SourceInternalFailure("windowed mmap does not support random SNP access");
  const uint8_t* bytes = src.row_bytes(i);
  if (!bytes || !indices_in_range(src, indices)) return false;
  decode_subset(src, bytes, i, indices, row);
  return true;
}

// Returns the row index, the allele-dosage sum and the called count, without decoding to floats.
std::optional<BedRowStats> bed_stream_next_row_stats(BedSource& src) {
  uint64_t i;
  const uint8_t* bytes = BedSourceAccess::advance(src, i);
  if (!bytes) return std::nullopt;
  const RowCodeCounts c = count_packed_row_codes(bytes, src.n_samples());
  return BedRowStats{i, static_cast<double>(row_allele_sum(c)), row_called(c, src.n_samples())};
}

// Whole bytes are decoded four codes at a time, with called and dosage sums read from the table.
// The leftover samples are decoded code by code; example: 10 samples give 2 whole bytes plus codes
// 0 and 1 of byte 2. Output slots past the bytes that `row` holds are left untouched.
std::pair<uint64_t, double> decode_bed_row_f32_stats(uint64_t n_samples, std::span<const uint8_t> row,
                                                     std::span<float> out) {
  if (out.size() < n_samples) throw SourceInternalFailure("decode_bed_row_f32_stats: output shorter than n_samples");
  const PackedByteLut& lut = packed_byte_lut();
  const uint64_t whole = std::min<uint64_t>(n_samples / 4, row.size());
  uint64_t called = 0, sum = 0;
  for (uint64_t j = 0; j < whole; ++j) {
    const uint8_t b = row[j];
    const uint8_t* c = lut.codes() + 4u * b;
    float* o = out.data() + 4 * j;
    o[0] = kBedValues[c[0]];
    o[1] = kBedValues[c[1]];
    o[2] = kBedValues[c[2]];
    o[3] = kBedValues[c[3]];
    called += lut.called(b);
    sum += lut.dosage_sum(b);
  }
  const unsigned r = static_cast<unsigned>(n_samples % 4);
  if (r && n_samples / 4 < row.size()) {
    const uint8_t b = row[n_samples / 4];
    for (unsigned k = 0; k < r; ++k) {
      const uint8_t c = lut.code(b, k);
      out[4 * (n_samples / 4) + k] = kBedValues[c];
      if (c != kBedCodeMissing) {
        ++called;
        sum += c == kBedCodeHomAlt ? 2 : (c == kBedCodeHet ? 1 : 0);
      }
    }
  }
  return {called, static_cast<double>(sum)};
}

// Advances until one row passes QC and writes it into buf[0..n); `exhausted` is set when the
// stream ends, or at once, with no row read, when buf is shorter than n.
KeptRowResult bed_source_fill_kept_rows(BedSource& src, std::span<float> buf, unsigned method, float maf_threshold,
                                        float max_missing_rate, double min_var) {
  // The tests use the sample count n, never the buffer length: entries past n
  // belong to the caller.
  const uint64_t n = src.n_samples();
  KeptRowResult res;
  if (buf.size() < n) {
    res.exhausted = true;
    return res;
  }
  const std::span<float> vals = buf.first(n);
  for (;;) {
    uint64_t i;
    const uint8_t* bytes = BedSourceAccess::advance(src, i);
    if (!bytes) {
      res.exhausted = true;
      return res;
    }
    auto [called, s] = decode_bed_row_f32_stats(n, {bytes, src.bytes_per_snp()}, vals);
    // The count stops at its maximum instead of wrapping.
    if (res.scanned != std::numeric_limits<uint64_t>::max()) ++res.scanned;
    // The het test is off here: both the het count and the het threshold are zero.
    const SiteQcDecision d = site_qc_decide(n, called, s, 0, false, maf_threshold, max_missing_rate, 0.0f);
    if (!d.keep) continue;
    // A kept row with no calls becomes all zeros with variance 0.
    if (called == 0) {
      std::fill(vals.begin(), vals.end(), 0.0f);
      res.kept = true;
      res.variance = 0.0;
      return res;
    }
    const double c = static_cast<double>(called);
    const bool turn = d.flip;
    // Example: 100 called and d.sum 30 give u 0.15, mean 0.3 and variance 2 * 0.15 * 0.85 = 0.255;
    // the values come from d.sum as returned by the decision.
    const double u = d.sum / (2.0 * c);
    const float mean = static_cast<float>(d.sum / c);
    const double variance = std::max(0.0, 2.0 * u * (1.0 - u));
    float scale = 1.0f;
    // Method 2 divides by the standard deviation, or zeroes the row when variance is not above
    // min_var; any other method only centres.
    if (method == 2) scale = variance > min_var ? static_cast<float>(1.0 / std::sqrt(variance)) : 0.0f;
    for (float& x : vals) {
      // Missing values, which are negative, become 0, the centred mean. Turned rows use 2 - x, so
      // with mean 0.3 and scale 1, x = 2 gives 1.7 unturned and -0.3 turned.
      if (x < 0.0f)
        x = 0.0f;
      else
        x = turn ? (2.0f - x - mean) * scale : (x - mean) * scale;
    }
    res.kept = true;
    res.variance = variance;
    return res;
  }
}

}  // namespace qv
