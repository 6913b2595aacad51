/*
 * Reads a site table into SiteInfo rows from one of three formats. read_site_file reads the first
 * 8 bytes and sends the file to the indexed binary reader, the streamed k-mer reader or the
 * delimited text reader; a file shorter than 8 bytes, or with any other leading bytes, is read as
 * text. The text reader infers its delimiter and column layout from the file's lines. The binary
 * readers check every length against the bytes left before reading, and reserve no more than the
 * file can hold, so a corrupt count ends in a message rather than a huge allocation.
 */
#include "io/sitetable.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "io/textio.h"

namespace qv {

namespace {

constexpr std::string_view kMagicIndexed = "QVBSIT02";
constexpr std::string_view kMagicKmer = "QVBSITE1";
// The magics written as lists of byte values, used only in error messages.
constexpr std::string_view kMagicIndexedList = "[81, 86, 66, 83, 73, 84, 48, 50]";
constexpr std::string_view kMagicKmerList = "[81, 86, 66, 83, 73, 84, 69, 49]";
// The 2-bit and 4-bit base codes 0-3 index this table.
constexpr char kBases[4] = {'A', 'C', 'G', 'T'};

// A read-only descriptor, closed on scope exit.
struct Fd {
  // -1 means no descriptor is owned. The destructor closes only non-negative values.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

template <class T>
T load_le(const uint8_t* p) {
  T v;
  // memcpy avoids unaligned reads from a byte buffer.
  std::memcpy(&v, p, sizeof v);
  return v;  // little-endian host
}

// ---------------------------------------------------------------------------
// Text tables.

bool header_name_in(std::string_view field, std::initializer_list<std::string_view> names) {
  // The field is trimmed and lower-cased before comparison, so the candidate names must be given
  // in lower case.
  const std::string f = ascii_lower(trim_ws(field));
  for (auto n : names)
    if (f == n) return true;
  return false;
}

Result<std::vector<SiteInfo>> read_text_sites(const std::string& path) {
  auto opened = LineReader::open(path, false);
  if (!opened.ok()) return error_naming_file(path, opened.error());
  LineReader& reader = *opened.value();
  std::vector<SiteInfo> sites;
  // Stays unset until a line decides it. A line with a tab picks tab, a line with commas and no
  // tab picks comma, and a line with neither leaves it unset so a later line decides.
  std::optional<char> delim;
  bool first = true;
  // Default layout: chromosome, position, a0 and a1 in the first four columns. It is used when the
  // first line is not a recognised header.
  size_t cc = 0, pc = 1, a0c = 2, a1c = 3;
  std::vector<std::string_view> fields;
  for (;;) {
    auto r = reader.next_line();
    if (!r.ok()) return err(ErrKind::IO, fmt::format("{}:{}: {}", path, reader.line_number(), r.error().msg));
    if (!r.value()) break;
    const uint64_t ln = reader.line_number();
    const std::string_view line = trim_ws(*r.value());
    if (line.empty()) continue;
    if (!delim) {
      const bool comma = line.find(',') != std::string_view::npos;
      const bool tab = line.find('\t') != std::string_view::npos;
      if (comma && !tab) delim = ',';
      else if (tab) delim = '\t';
    }
    split_line_fields(line, delim, fields);
    if (fields.empty()) continue;
    // Only the first non-empty line may be a header, and only when all four column names are found
    // in it. Otherwise that line is parsed as data.
    if (first) {
      first = false;
      auto find = [&](std::initializer_list<std::string_view> names) -> std::optional<size_t> {
        for (size_t i = 0; i < fields.size(); ++i)
          if (header_name_in(fields[i], names)) return i;
        return std::nullopt;
      };
      const auto c = find({"chr", "chrom", "#chrom", "chromosome"});
      const auto p = find({"pos", "bp", "ps", "position"});
      const auto a0 = find({"a0", "ref", "allele0", "allele_0", "ref_allele"});
      const auto a1 = find({"a1", "alt", "allele1", "allele_1", "alt_allele"});
      if (c && p && a0 && a1) {
        cc = *c, pc = *p, a0c = *a0, a1c = *a1;
        continue;
      }
    }
    // Under the default layout, a row of at least six fields whose second field is a single +, -,
    // 0 or 1, and whose fourth field parses as a position, switches the layout to position, a0 and
    // a1 in columns 3, 4 and 5. Example: 1, +, x, 1200, A, G gives position 1200, a0 A and a1 G.
    // Once pc becomes 3, this test no longer applies.
    if (pc == 1 && a0c == 2 && a1c == 3 && fields.size() >= 6 && fields[1].size() == 1 &&
        std::string_view("+-01").find(fields[1][0]) != std::string_view::npos) {
      int32_t ignored;
      if (try_parse_site_position(fields[3], ignored)) pc = 3, a0c = 4, a1c = 5;
    }
    // The row must reach past the largest chosen column, so a short row fails instead of reading
    // past its fields.
    if (fields.size() <= std::max({cc, pc, a0c, a1c}))
      return err(fmt::format("Malformed site line at {}:{}: {}", path, ln, line));
    int32_t pos;
    if (!try_parse_site_position(fields[pc], pos))
      return err(fmt::format("invalid position at {}:{} -> {}", path, ln, fields[pc]));
    sites.push_back(SiteInfo{std::string(fields[cc]), pos, std::string(fields[a0c]), std::string(fields[a1c])});
  }
  // A file whose only line is a header also fails here.
  if (sites.empty()) return err(fmt::format("no site rows found in {}", path));
  return sites;
}

// ---------------------------------------------------------------------------
// "QVBSITE1".

Result<std::vector<SiteInfo>> read_kmer_sites(const std::string& path) {
  auto fd_r = open_read_only(path);
  if (!fd_r.ok()) return error_naming_file(path, fd_r.error());
  Fd fd{fd_r.value()};
  uint8_t header[24];
  if (auto st = read_exact(fd.fd, header, 24); !st.ok())
    return err(fmt::format("failed to read binary site header {}: {}", path, st.error().msg));
  if (std::memcmp(header, kMagicKmer.data(), 8) != 0)
    return err(fmt::format("invalid binary site magic in {} (expect {})", path, kMagicKmerList));
  // n comes from the file. Records are read until n have been taken or a read runs short; bytes
  // after the n-th record are never read.
  const uint64_t n = load_le<uint64_t>(header + 8);
  // Each record takes at least 3 bytes: never reserve beyond what the file holds.
  struct stat st{};
  // A failed fstat counts as size 0, which only shrinks the reservation to nothing.
  const uint64_t file_size = ::fstat(fd.fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  std::vector<SiteInfo> sites;
  sites.reserve(static_cast<size_t>(std::min<uint64_t>(n, file_size > 24 ? (file_size - 24) / 3 : 0)));

  // Buffered reading of the records.
  std::vector<uint8_t> buf(64 * 1024);
  size_t bpos = 0, bend = 0;
  // Copies k bytes through the 64 KiB buffer, refilling it as needed. A zero-byte refill before k
  // bytes are copied is reported as a short read.
  auto take = [&](uint8_t* dst, size_t k) -> Status {
    while (k > 0) {
      if (bpos == bend) {
        auto r = read_full(fd.fd, buf.data(), buf.size());
        if (!r.ok()) return r.take_error();
        if (r.value() == 0) return err(ErrKind::IO, std::string(kShortReadMsg));
        bpos = 0;
        bend = r.value();
      }
      const size_t m = std::min(k, bend - bpos);
      std::memcpy(dst, buf.data() + bpos, m);
      dst += m;
      bpos += m;
      k -= m;
    }
    return ok_status();
  };
  std::vector<uint8_t> payload;
  for (uint64_t r = 1; r <= n; ++r) {
    uint8_t kb[2];
    if (auto s = take(kb, 2); !s.ok())
      return err(fmt::format("binary site truncated at record {} in {}: {}", r, path, s.error().msg));
    const size_t k = load_le<uint16_t>(kb);
    if (k == 0) return err(fmt::format("invalid zero-length k-mer at record {} in {}", r, path));
    // k bases at 2 bits each take ceil(k/4) bytes; for example, k = 5 takes 2 bytes.
    payload.resize((k + 3) / 4);
    if (auto s = take(payload.data(), payload.size()); !s.ok())
      return err(fmt::format("binary site payload truncated at record {} in {}: {}", r, path, s.error().msg));
    std::string bases(k, 'A');
    // Base i sits in byte i/4 at bits 2*(i%4), lowest pair first.
    for (size_t i = 0; i < k; ++i) bases[i] = kBases[(payload[i / 4] >> (2 * (i % 4))) & 3];
    // The position is the 1-based record number, clamped to INT32_MAX.
    const int32_t pos = static_cast<int32_t>(std::min<uint64_t>(r, INT32_MAX));
    sites.push_back(SiteInfo{"KMER", pos, "N", std::move(bases)});
  }
  return sites;
}

// ---------------------------------------------------------------------------
// "QVBSIT02".

Result<std::vector<SiteInfo>> read_indexed_sites(const std::string& path) {
  auto fd_r = open_read_only(path);
  if (!fd_r.ok()) return error_naming_file(path, fd_r.error());
  Fd fd{fd_r.value()};
  std::vector<uint8_t> data;
  {
    struct stat st{};
    if (::fstat(fd.fd, &st) != 0) return err(ErrKind::IO, os_error_text(errno));
    // The whole file is read into memory. A short read shrinks the buffer to what arrived, and
    // every size check below uses that size.
    data.resize(static_cast<size_t>(st.st_size));
    auto r = read_full(fd.fd, data.data(), data.size());
    if (!r.ok()) return r.take_error();
    data.resize(r.value());
  }
  const size_t size = data.size();
  const uint8_t* b = data.data();
  // Header layout: magic at 0, version at 8, record count at 12, dictionary entry count at 20 and
  // dictionary offset at 24. Bytes 10-11 and 32-35 are not read.
  if (size < 36) return err(fmt::format("failed to read bsite header {}", path));
  if (std::memcmp(b, kMagicIndexed.data(), 8) != 0)
    return err(fmt::format("invalid bsite magic in {} (expect {})", path, kMagicIndexedList));
  const uint16_t version = load_le<uint16_t>(b + 8);
  if (version != 1) return err(fmt::format("unsupported bsite version {} in {} (expect {})", version, path, 1));
  const uint64_t n = load_le<uint64_t>(b + 12);
  const uint32_t c = load_le<uint32_t>(b + 20);
  const uint64_t d = load_le<uint64_t>(b + 24);
  // Records lie between byte 36 and d, and the chromosome dictionary runs from d to the end of the
  // file.
  if (d < 36 || d > size) return err(fmt::format("invalid bsite dictionary offset in {}: {}", path, d));

  struct Rec {
    uint32_t code;
    uint8_t kind;
    int32_t pos;
    std::string a0, a1;
  };
  // A record takes at least 17 bytes: never reserve beyond what the file holds.
  std::vector<Rec> recs;
  // A record needs 13 header bytes and two 2-byte lengths, 17 bytes in all, which bounds the
  // reservation by the size of the record area.
  recs.reserve(static_cast<size_t>(std::min<uint64_t>(n, (d - 36) / 17)));
  size_t off = 36;
  for (uint64_t r = 1; r <= n; ++r) {
    // The check is written as d - off against the bytes needed, which cannot wrap because off
    // never passes d.
    if (d - off < 13) return err(fmt::format("bsite truncated at record {} header in {}", r, path));
    Rec rec;
    rec.code = load_le<uint32_t>(b + off);
    rec.kind = b[off + 4];
    // Bytes 5-8 of the record header are skipped. The position is the 4-byte value at offset 9,
    // reinterpreted as signed.
    rec.pos = static_cast<int32_t>(load_le<uint32_t>(b + off + 9));
    off += 13;
    for (int which = 0; which < 2; ++which) {
      const char* name = which == 0 ? "allele0" : "allele1";
      if (d - off < 2) return err(fmt::format("bsite truncated at record {} {} length in {}", r, name, path));
      const size_t u = load_le<uint16_t>(b + off);
      off += 2;
      // u bases at 4 bits each take ceil(u/2) bytes. u = 0 stores no payload and yields the allele
      // N.
      const size_t nbytes = (u + 1) / 2;
      if (d - off < nbytes)
        return err(fmt::format("bsite truncated at record {} {} payload in {}", r, name, path));
      std::string allele = u == 0 ? std::string("N") : decode_nibble_bases({b + off, nbytes}, u);
      off += nbytes;
      (which == 0 ? rec.a0 : rec.a1) = std::move(allele);
    }
    recs.push_back(std::move(rec));
  }

  std::vector<std::string> dict;
  // Each entry needs at least its 2-byte length, which bounds the reservation by the bytes after
  // d.
  dict.reserve(static_cast<size_t>(std::min<uint64_t>(c, (size - d) / 2)));
  off = static_cast<size_t>(d);
  for (uint32_t e = 0; e < c; ++e) {
    if (size - off < 2) return err(fmt::format("bsite chromosome dictionary truncated at entry {} in {}", e, path));
    const size_t len = load_le<uint16_t>(b + off);
    off += 2;
    if (size - off < len) return err(fmt::format("bsite chromosome name truncated at entry {} in {}", e, path));
    dict.push_back(utf8_lossy(std::string_view(reinterpret_cast<const char*>(b + off), len)));
    off += len;
  }

  std::vector<SiteInfo> sites;
  sites.reserve(recs.size());
  for (size_t j = 0; j < recs.size(); ++j) {
    Rec& rec = recs[j];
    // Codes are checked only after both passes, so a record may name any dictionary entry. An
    // out-of-range code fails with a 1-based row number.
    if (rec.code >= c) return err(fmt::format("bsite chromosome code out of range at row {} in {}", j + 1, path));
    std::string chrom = dict[rec.code];
    // Kinds 0 and 1 append _1 and _2 to the chromosome name. Any other kind keeps the name as it
    // is.
    if (rec.kind == 0) chrom += "_1";
    else if (rec.kind == 1) chrom += "_2";
    sites.push_back(SiteInfo{std::move(chrom), rec.pos, std::move(rec.a0), std::move(rec.a1)});
  }
  return sites;
}

}  // namespace

std::string decode_nibble_bases(std::span<const uint8_t> bytes, size_t count) {
  std::string out(count, 'N');
  for (size_t i = 0; i < count; ++i) {
    // Example: byte 0x31 with count 2 gives code 1 and then code 3, that is "CT".
    const unsigned code = (bytes[i / 2] >> (i % 2 ? 4 : 0)) & 0xF;
    if (code < 4) out[i] = kBases[code];
  }
  return out;
}

Result<std::vector<SiteInfo>> read_site_file(const std::string& path) {
  std::array<uint8_t, 8> magic{};
  {
    if (Status r = require_regular_file(path); !r) return error_naming_file(path, r.error());
    auto fd_r = open_read_only(path);
    if (!fd_r.ok()) return error_naming_file(path, fd_r.error());
    Fd fd{fd_r.value()};
    auto got = read_full(fd.fd, magic.data(), magic.size());
    // A file too short to hold a magic, or a failed read, falls back to the text reader, which
    // then reports its own error.
    if (!got.ok() || got.value() != magic.size()) return read_text_sites(path);
  }
  const std::string_view m(reinterpret_cast<const char*>(magic.data()), magic.size());
  if (m == kMagicIndexed) return read_indexed_sites(path);
  if (m == kMagicKmer) return read_kmer_sites(path);
  return read_text_sites(path);
}

}  // namespace qv
