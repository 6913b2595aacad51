#include "io/textio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <sys/uio.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zlib.h>
#include <emmintrin.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

namespace qv {

// ---------------------------------------------------------------------------
// UTF-8 and white space.

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) { out.push_back(static_cast<char>(c)); ++i; continue; }
    size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
    size_t k = 1;
    if (len) {
      for (; k < len && i + k < n; ++k) {
        const unsigned cc = p[i + k];
        if (k == 1 ? (cc < lo || cc > hi) : (cc < 0x80 || cc > 0xBF)) break;
      }
    }
    if (len && k == len) {
      out.append(s.substr(i, len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += len ? k : 1;
  }
  return out;
}

size_t unicode_ws_len_before(std::string_view s, size_t i) {
  for (size_t k = 1; k <= 3 && k <= i; ++k)
    if (unicode_ws_len_at(s, i - k) == k) return k;
  return 0;
}

std::string_view trim_end_unicode(std::string_view s) {
  size_t e = s.size();
  while (size_t k = unicode_ws_len_before(s, e)) e -= k;
  return s.substr(0, e);
}

std::string_view trim_unicode(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    const size_t k = unicode_ws_len_at(s, b);
    if (!k) break;
    b += k;
  }
  return trim_end_unicode(s.substr(b));
}

void split_exact(std::string_view line, char delim, std::vector<std::string_view>& out) {
  split_exact(line, std::string_view(&delim, 1), out);
}

std::string utf8_encode(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

void split_exact(std::string_view line, std::string_view delim, std::vector<std::string_view>& out) {
  out.clear();
  size_t start = 0;
  for (;;) {
    const size_t k = line.find(delim, start);
    if (k == std::string_view::npos) {
      out.push_back(line.substr(start));
      return;
    }
    out.push_back(line.substr(start, k - start));
    start = k + delim.size();
  }
}

void split_line_fields(std::string_view line, std::optional<char32_t> delimiter,
                       std::vector<std::string_view>& out) {
  if (delimiter) {
    const char32_t d = *delimiter;
    if (delimiter_is_white_space(d)) {
      split_unicode_ws(line, out);
    } else if (d < 0x80) {
      split_exact(line, static_cast<char>(d), out);
    } else {
      split_exact(line, utf8_encode(d), out);
    }
    return;
  }
  out.clear();
  auto sep_len = [&](size_t i) -> size_t {
    const auto c = static_cast<unsigned char>(line[i]);
    // ASCII without a call: the whole of most matrices.
    if (c < 0x80) return c == ',' || c == ';' || c == ' ' || (c >= 0x09 && c <= 0x0D);
    return unicode_ws_len_at(line, i);
  };
  for_each_field_between(line, sep_len, [&](std::string_view f) {
    out.push_back(f);
    return true;
  });
}

std::optional<std::string_view> file_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

namespace {

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Plain decimals whose digits fit in 2^53 and whose scale is at most 10^22
// are exactly m * 10^e or m / 10^-e with one correctly rounded operation.
// Anything else (long mantissas, big exponents, words) returns false.
inline bool parse_simple_decimal(const char* p, const char* e, double& out) {
  bool neg = false;
  if (p < e && (*p == '-' || *p == '+')) {
    neg = *p == '-';
    ++p;
  }
  uint64_t m = 0;
  int digits = 0, frac = 0;
  const char* start = p;
  while (p < e && static_cast<unsigned>(*p - '0') < 10) {
    m = m * 10 + static_cast<unsigned>(*p - '0');
    ++p;
    if (m) ++digits;
  }
  const bool int_digits = p != start;
  bool frac_digits = false;
  if (p < e && *p == '.') {
    ++p;
    const char* fs = p;
    while (p < e && static_cast<unsigned>(*p - '0') < 10) {
      m = m * 10 + static_cast<unsigned>(*p - '0');
      ++p;
      ++frac;
      if (m) ++digits;
    }
    frac_digits = p != fs;
  }
  if (!int_digits && !frac_digits) return false;
  if (digits > 15) return false;
  int exp10 = 0;
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    bool eneg = false;
    if (p < e && (*p == '-' || *p == '+')) {
      eneg = *p == '-';
      ++p;
    }
    const char* es = p;
    while (p < e && static_cast<unsigned>(*p - '0') < 10 && exp10 < 10000) {
      exp10 = exp10 * 10 + (*p - '0');
      ++p;
    }
    if (p == es) return false;
    if (eneg) exp10 = -exp10;
  }
  if (p != e) return false;
  exp10 -= frac;
  double v = static_cast<double>(m);
  if (m == 0) {
    v = 0.0;
  } else if (exp10 >= 0 && exp10 <= 22) {
    v *= kPow10[exp10];
  } else if (exp10 < 0 && exp10 >= -22) {
    v /= kPow10[-exp10];
  } else {
    return false;
  }
  out = neg ? -v : v;
  return true;
}

// Any other decimal text, through the library parser.
template <class F>
std::optional<F> parse_decimal_full(std::string_view s) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (*b == '+') {
    ++b;
    if (b == e || *b == '-' || *b == '+') return std::nullopt;
  }
  F v = 0;
  const auto r = std::from_chars(b, e, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, like any decimal reader.
    if (r.ptr != e) return std::nullopt;
    std::string tmp(s);
    if constexpr (std::is_same_v<F, float>) return std::strtof(tmp.c_str(), nullptr);
    else return std::strtod(tmp.c_str(), nullptr);
  }
  if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
  // "nan" and "inf"/"infinity" in any case; a "nan(...)" payload only for float.
  if (std::is_same_v<F, double> && std::isnan(v) && s.back() == ')') return std::nullopt;
  return v;
}
}  // namespace

std::optional<float> parse_decimal_f32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return parse_decimal_full<float>(s);
}

std::optional<double> parse_decimal_f64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const char* b = s.data();
  const char* e = b + s.size();
  double v = 0;
  if (parse_simple_decimal(b, e, v)) return v;
  return parse_decimal_full<double>(s);
}

// ---------------------------------------------------------------------------
// Line reader.

namespace {
constexpr size_t kPlainChunk = 256 * 1024;  // plain reads; at least the 8 KiB line buffer
constexpr size_t kGzInput = 128 * 1024;     // compressed input; at least 32 KiB
constexpr size_t kInitialBuffer = 512 * 1024;

// zlib's complaint about a member it cannot inflate.
Error invalid_gzip_data(const z_stream& zs) {
  return err(ErrKind::IO, fmt::format("invalid gzip data: {}", zs.msg ? zs.msg : "corrupt stream"));
}

// A member whose deflate data still wants more at the end of the file was
// either cut short or damaged near its end, so that the decoder went on into
// its trailer (a flipped bit in the last deflate bytes turns the end code
// into other codes as often as not). Only the file's last 8 bytes can tell,
// read as the member's trailer (CRC-32, then the text's length mod 2^32).
// They show damage when:
// - they certify the text: the length is one the member decoded to, and the
//   CRC-32 of that much of its text matches (a cut passes by a 2^-32
//   chance); the text past that length, which the damage made, is read back
//   from the decoder's 32 KiB window;
// - or the decoder stopped inside a block's codes (inflateMark not negative)
//   and the length lies within kTrailerSlack of the text decoded. Damage a
//   little further back changes the text, so no CRC-32 can match, but moves
//   its length little: flips in the last 64 bytes of VCF files moved it by
//   271 bytes at most. A cut there leaves compressed codes as its last
//   bytes, which pass by chance about once in 500,000 files. Elsewhere (in
//   a trailer or a block header, in a stored block) a cut's last bytes are
//   not random: a small member cut by its last byte reads as a length about
//   256 times its text's.
// An empty length is no evidence (an empty BGZF end block cut short ends in
// zeros), nor is a trailer that overlaps the member's header. A damaged end
// is a failed check, named where the member begins; a cut is named where its
// text ends.
constexpr uint32_t kTrailerSlack = 4096;
constexpr std::string_view kDeflateIntoTrailerMsg = "invalid gzip data: the deflate data runs into the trailer";

uint32_t load_le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// `zs`: a gzip member's decoder stopped at the end of the file inside the
// member (its total_out, total_in and adler, the CRC-32 of its text so far,
// count from the member's start); `last8`: the file's last 8 bytes. A cold
// path: it copies the decoder's window.
[[gnu::cold]] bool trailer_shows_damage(z_stream& zs, const unsigned char* last8) {
  constexpr uLong kHeader = 10, kTrailer = 8;
  const uint32_t crc = load_le32(last8), isize = load_le32(last8 + 4);
  if (isize == 0 || zs.total_in < kHeader + kTrailer) return false;
  // Text decoded past the trailer's length, in the length's own arithmetic.
  const uint32_t over = static_cast<uint32_t>(zs.total_out) - isize;
  if (inflateMark(&zs) >= 0 && (over <= kTrailerSlack || over >= 0u - kTrailerSlack)) return true;
  if (over > zs.total_out) return false;
  uLong tail_crc = crc32(0L, Z_NULL, 0);
  if (over > 0) {
    std::vector<unsigned char> window(uInt{1} << 15);
    uInt have = static_cast<uInt>(window.size());
    if (inflateGetDictionary(&zs, window.data(), &have) != Z_OK || have < over) return false;
    tail_crc = crc32(tail_crc, window.data() + (have - over), over);
  }
  // CRC-32(text) = combine(CRC-32(its first isize bytes), CRC-32(the rest), the rest's length).
  return crc32_combine(crc, tail_crc, static_cast<z_off_t>(over)) == zs.adler;
}
}  // namespace

// The gzip decoder. A worker thread inflates the file into chunks ahead of
// the line reader (bounded queue), so decoding and parsing overlap. Members
// that carry a BGZF block size (at most 64 KiB each, as bgzip, bcftools and
// plink2 write them) are decoded whole by libdeflate, which checks the CRC
// and length itself and is about twice as fast as zlib (bench/vcf_chunk_reader.py);
// any other member, and a BGZF block cut short by the end of the file, goes
// through zlib, whose output reaches the reader before the member's check at
// its end: the reader learns from `checked` which decoded bytes have passed it.
// A file of BGZF blocks ends with an empty block; one that ends after a block
// with data was cut between two blocks.
struct LineReader::Gz {
  static constexpr size_t kChunk = 1 << 20;
  static constexpr size_t kQueued = 4;
  // A full queue reaches past any byte handed out by more than the check's
  // look-ahead (a piece is at least kChunk less one BGZF block, unless the
  // stream ends with it).
  static_assert((kQueued - 1) * (kChunk - 65536) > LineReader::kCheckAhead);
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // A BGZF block of 18 header bytes, 2 deflate bytes and its trailer holds no
  // text: one byte of text takes 3 deflate bytes at least. The end block is one.
  static constexpr size_t kEmptyBlock = 28;

  // The text a damaged member holds, as far as the decoder can tell: what
  // zlib decoded of it before its failure, or, for a BGZF block (none of it
  // decoded), whether its size leaves room for any.
  enum class DamagedText { Decoded, Some, None };

  // A piece of decoded text, and the offset in it where the last plain gzip
  // member begun in it begins (kNone for none).
  struct Piece {
    std::vector<char> text;
    size_t member_start = kNone;
  };

  int fd = -1;
  z_stream zs{};
  bool zs_ready = false;
  libdeflate_decompressor* bgzf = nullptr;
  std::vector<unsigned char> in;
  bool in_eof = false;
  unsigned char last8[8] = {};  // the last bytes read, the last one at the end
  bool at_start = true;      // no member begun yet
  bool member_done = false;  // the last member ended; a next one may follow
  bool any_member = false;
  bool damage = false;       // the decoder's error is a failed check
  DamagedText damage_text = DamagedText::Decoded;  // ... in a member holding what text
  bool cut_short = false;    // ... the file ends inside a member or between BGZF blocks
  bool bgzf_open = false;    // the last member was a BGZF block with data: an end block must follow
  uint64_t in_total = 0;     // compressed bytes read so far
  uint64_t member_end_in = 0;  // the compressed offset after the last member that passed its check

  std::mutex m;
  std::condition_variable cv;
  std::deque<Piece> ready;
  std::deque<std::vector<char>> spare;  // at most kQueued emptied pieces for the decoder to fill again
  bool done = false, stop = false;
  std::optional<Error> failure;
  // Decoded bytes put in `ready` so far; the decoded offset up to which every
  // member has passed its check (CRC and length); whether `failure` is a
  // failed check (damaged data) rather than a cut or a failed read.
  uint64_t published = 0;
  uint64_t checked = 0;
  bool damaged = false;
  DamagedText damaged_text = DamagedText::Decoded;
  bool cut = false;
  // The compressed offset where the member after `checked` begins.
  uint64_t checked_in = 0;
  std::thread worker;

  // The reader's side, without the lock: pieces taken from `ready` and kept
  // while a member is settled on a pipe, in order, and their capacity.
  std::deque<Piece> kept;
  uint64_t kept_bytes = 0;

  ~Gz() {
    if (worker.joinable()) {
      {
        std::lock_guard<std::mutex> lk(m);
        stop = true;
      }
      cv.notify_all();
      worker.join();
    }
    if (zs_ready) inflateEnd(&zs);
    if (bgzf) libdeflate_free_decompressor(bgzf);
  }

  // Keeps the last 8 of the bytes read so far.
  void note_read(const unsigned char* p, size_t n) {
    if (n >= sizeof last8) {
      std::memcpy(last8, p + n - sizeof last8, sizeof last8);
    } else if (n > 0) {
      std::memmove(last8, last8 + n, sizeof last8 - n);
      std::memcpy(last8 + sizeof last8 - n, p, n);
    }
  }

  // At least n pending input bytes, contiguous from zs.next_in; false when the
  // input ends first.
  Result<bool> pending_at_least(size_t n) {
    while (zs.avail_in < n) {
      if (in_eof || n > in.size()) return false;
      if (zs.avail_in > 0 && zs.next_in != in.data()) std::memmove(in.data(), zs.next_in, zs.avail_in);
      zs.next_in = in.data();
      auto got = read_full(fd, in.data() + zs.avail_in, in.size() - zs.avail_in);
      if (!got.ok()) return got.take_error();
      if (got.value() == 0) in_eof = true;
      in_total += got.value();
      note_read(in.data() + zs.avail_in, got.value());
      zs.avail_in += static_cast<uInt>(got.value());
    }
    return true;
  }

  enum class Member { Decoded, Full, NotBgzf };
  // The member at zs.next_in as one BGZF block, when it is one and is whole.
  Result<Member> bgzf_member(char* dst, size_t cap, size_t& produced) {
    constexpr size_t kHeader = 18, kTrailer = 8;
    auto have = pending_at_least(kHeader);
    if (!have.ok()) return have.take_error();
    if (!have.value()) return Member::NotBgzf;
    const unsigned char* h = zs.next_in;
    if (!(h[0] == 31 && h[1] == 139 && h[2] == 8 && (h[3] & 4) && h[10] == 6 && h[11] == 0 && h[12] == 'B' &&
          h[13] == 'C' && h[14] == 2 && h[15] == 0))
      return Member::NotBgzf;
    const size_t total = (static_cast<size_t>(h[16]) | static_cast<size_t>(h[17]) << 8) + 1;
    if (total < kHeader + kTrailer) return Member::NotBgzf;
    have = pending_at_least(total);
    if (!have.ok()) return have.take_error();
    // A block cut short by the end of the file: zlib hands out its whole
    // lines before the cut, as for any other member.
    if (!have.value()) return Member::NotBgzf;
    h = zs.next_in;
    const size_t isize = load_le32(h + total - 4);
    if (isize > cap) return Member::NotBgzf;
    if (isize > cap - produced) return Member::Full;
    size_t out = 0;
    // A whole block that does not decode to its length and CRC is damaged:
    // none of it is handed out.
    if (libdeflate_gzip_decompress(bgzf, h, total, dst + produced, cap - produced, &out) != LIBDEFLATE_SUCCESS ||
        out != isize) {
      damage = true;
      damage_text = total > kEmptyBlock ? DamagedText::Some : DamagedText::None;
      return err(ErrKind::IO, "invalid gzip data: damaged BGZF block");
    }
    produced += out;
    zs.next_in += total;
    zs.avail_in -= static_cast<uInt>(total);
    any_member = true;
    member_done = true;
    bgzf_open = isize > 0;
    member_end_in = in_total - zs.avail_in;
    return Member::Decoded;
  }

  // Inflates into dst until it is full or the input ends; `end` is set at the
  // clean end of the last member. `checked_to` is the end in dst of the last
  // member (or BGZF block) that passed its check (kNone for none), and
  // `member_start` where in dst the last member inflated by zlib begins
  // (kNone for none); `damage` is set by an error that is a failed check,
  // not a cut or a failed read.
  Status decode(char* dst, size_t cap, size_t& produced, bool& end, size_t& checked_to, size_t& member_start) {
    produced = 0;
    end = false;
    checked_to = kNone;
    member_start = kNone;
    while (produced < cap) {
      if (zs.avail_in == 0 && !in_eof) {
        auto got = read_full(fd, in.data(), in.size());
        if (!got.ok()) return got.take_error();
        if (got.value() == 0) in_eof = true;
        in_total += got.value();
        note_read(in.data(), got.value());
        zs.next_in = in.data();
        zs.avail_in = static_cast<uInt>(got.value());
      }
      if (member_done && zs.avail_in == 0) {
        if (in_eof) {
          if (bgzf_open) {
            // Every block passed its check; the file stops where a block
            // ended but before the end block: a writer that was stopped, or
            // a copy cut at a block's edge.
            cut_short = true;
            return err(ErrKind::IO, std::string(kBgzfCutMsg));
          }
          end = true;
          return ok_status();
        }
        continue;
      }
      if ((member_done || at_start) && zs.avail_in > 0) {
        at_start = false;
        auto m = bgzf_member(dst, cap, produced);
        if (!m.ok()) return m.take_error();
        if (m.value() == Member::Decoded) {
          checked_to = produced;
          continue;
        }
        if (m.value() == Member::Full) return ok_status();
        inflateReset(&zs);
        member_start = produced;
        member_done = false;
        bgzf_open = false;
      }
      if (zs.avail_in == 0 && in_eof && !any_member)
        return err(ErrKind::IO, "not a gzip stream: unexpected end of file");
      zs.next_out = reinterpret_cast<Bytef*>(dst + produced);
      zs.avail_out = static_cast<uInt>(cap - produced);
      const uInt before = zs.avail_out;
      const int rc = inflate(&zs, Z_NO_FLUSH);
      produced += before - zs.avail_out;
      any_member = true;
      if (rc == Z_BUF_ERROR && zs.avail_in == 0 && in_eof) {
        // Nothing more comes out of the input that is left: the file ends
        // inside the member, or the member's end is damaged.
        if (trailer_shows_damage(zs, last8)) {
          damage = true;
          return err(ErrKind::IO, std::string(kDeflateIntoTrailerMsg));
        }
        cut_short = true;
        return err(ErrKind::IO, std::string(kGzipCutMsg));
      }
      if (rc == Z_STREAM_END) {
        member_done = true;
        member_end_in = in_total - zs.avail_in;
        checked_to = produced;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        damage = rc == Z_DATA_ERROR;
        return invalid_gzip_data(zs);
      }
    }
    return ok_status();
  }

  // The thread body: no exception leaves it; one ends the stream with its
  // error value (memory that cannot be had is a MemoryError).
  void run() noexcept {
    try {
      produce();
    } catch (...) {
      Error e = thread_exception_error("gzip decoder");
      {
        std::lock_guard<std::mutex> lk(m);
        failure = std::move(e);
        done = true;
      }
      cv.notify_all();
    }
  }

  void produce() {
    for (;;) {
      std::vector<char> chunk;
      {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return stop || ready.size() < kQueued; });
        if (stop) return;
        if (!spare.empty()) {
          chunk = std::move(spare.front());
          spare.pop_front();
        }
      }
      chunk.resize(kChunk);
      size_t produced = 0, checked_to = kNone, member_start = kNone;
      bool end = false;
      Status st = decode(chunk.data(), chunk.size(), produced, end, checked_to, member_start);
      chunk.resize(produced);
      {
        std::lock_guard<std::mutex> lk(m);
        if (checked_to != kNone) {
          checked = published + checked_to;
          checked_in = member_end_in;
        }
        published += produced;
        if (produced > 0) ready.push_back(Piece{std::move(chunk), member_start});
        if (!st.ok()) {
          failure = st.take_error();
          damaged = damage;
          damaged_text = damage_text;
          cut = cut_short;
        }
        if (!st.ok() || end) done = true;
      }
      cv.notify_all();
      if (!st.ok() || end) return;
    }
  }
};

LineReader::~LineReader() {
  gz_.reset();  // stops the decoder thread before its descriptor closes
  if (fd_ >= 0) ::close(fd_);
}

Result<int> open_read_only(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(ErrKind::IO, os_error_text(errno));
  return fd;
}

Error os_error(int errnum) {
  Error e = err(os_error_text(errnum));
  e.os_errno = errnum;
  return e;
}

Error error_naming_file(std::string_view path, const Error& e) {
  return err(e.kind, fmt::format("{}: {}", path, e.msg));
}

Status require_regular_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return err(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return err("not a regular file");
  return ok_status();
}

Status write_full(int fd, const void* src, size_t n) {
  const char* p = static_cast<const char*>(src);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, std::min<size_t>(n, size_t{1} << 30));
    if (w < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (w == 0) return err("failed to write whole buffer");
    p += w;
    n -= static_cast<size_t>(w);
  }
  return ok_status();
}

namespace {

// Bit i: byte i of the 64 is ASCII white space (space or 0x09-0x0D); bit i
// of *newlines: byte i is "\n". The bytes must be ASCII (the signed compares).
inline uint64_t ascii_ws_bits64(const char* p, uint64_t* newlines) {
  const __m128i lo = _mm_set1_epi8(0x08), hi = _mm_set1_epi8(0x0E), sp = _mm_set1_epi8(' '),
                nl = _mm_set1_epi8('\n');
  uint64_t ws = 0, lf = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i in_range = _mm_and_si128(_mm_cmpgt_epi8(v, lo), _mm_cmplt_epi8(v, hi));
    const __m128i w = _mm_or_si128(in_range, _mm_cmpeq_epi8(v, sp));
    ws |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(w))) << (16 * k);
    lf |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)))) << (16 * k);
  }
  *newlines = lf;
  return ws;
}

// Bits [from, 64) of a word; from <= 63.
inline uint64_t bits_from(unsigned from) { return ~uint64_t{0} << from; }

__attribute__((always_inline)) inline std::optional<uint64_t> scan_field_lines_impl(
    std::string_view text, unsigned min_fields, std::vector<uint64_t>& starts) {
  uint64_t line = 0;          // index of the current line
  uint64_t line_start = 0;    // its first byte
  uint64_t fields = 0;        // field starts seen in it so far
  uint64_t prev_ws = 1;       // the byte before the block was white space (the text start counts as such)
  const size_t n = text.size();
  for (size_t base = 0; base < n; base += 64) {
    char tail[64];
    const char* p = text.data() + base;
    if (n - base < 64) {  // the last bytes, padded with blanks (no field, no line end)
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, p, n - base);
      p = tail;
    }
    uint64_t nl;
    const uint64_t ws = ascii_ws_bits64(p, &nl);
    const uint64_t field_starts = ~ws & ((ws << 1) | prev_ws);
    prev_ws = ws >> 63;
    unsigned from = 0;  // first bit of the current line in this block
    bool rest = true;   // the block holds bytes after its last line end
    while (nl) {
      const auto at = static_cast<unsigned>(__builtin_ctzll(nl));
      fields += static_cast<uint64_t>(__builtin_popcountll(field_starts & bits_from(from) & ~bits_from(at)));
      if (fields < min_fields) return line;
      starts.push_back(line_start);
      ++line;
      line_start = base + at + 1;
      fields = 0;
      nl &= nl - 1;
      if (at == 63) {
        rest = false;
        break;
      }
      from = at + 1;
    }
    if (rest) fields += static_cast<uint64_t>(__builtin_popcountll(field_starts & bits_from(from)));
  }
  if (line_start < n) {  // a last line without "\n"
    if (fields < min_fields) return line;
    starts.push_back(line_start);
  }
  return std::nullopt;
}

__attribute__((target("popcnt"))) std::optional<uint64_t> scan_field_lines_popcnt(std::string_view text,
                                                                                 unsigned min_fields,
                                                                                 std::vector<uint64_t>& starts) {
  return scan_field_lines_impl(text, min_fields, starts);
}

}  // namespace

std::optional<uint64_t> scan_ascii_field_lines(std::string_view text, unsigned min_fields,
                                               std::vector<uint64_t>& starts) {
  static const bool hw = __builtin_cpu_supports("popcnt");
  return hw ? scan_field_lines_popcnt(text, min_fields, starts) : scan_field_lines_impl(text, min_fields, starts);
}

Status writev_full(int fd, std::span<const std::string_view> parts, size_t* written) {
  constexpr size_t kMaxIov = 1024;  // the kernel's limit per call
  iovec iov[kMaxIov];
  size_t next = 0;  // the first part not wholly written
  size_t off = 0;   // bytes of parts[next] already written
  size_t done = 0;
  if (written) *written = 0;
  for (;;) {
    while (next < parts.size() && parts[next].size() == off) {
      ++next;
      off = 0;
    }
    if (next == parts.size()) return ok_status();
    int n = 0;
    for (size_t k = next; k < parts.size() && n < static_cast<int>(kMaxIov); ++k) {
      const size_t skip = k == next ? off : 0;
      if (parts[k].size() > skip)
        iov[n++] = iovec{const_cast<char*>(parts[k].data() + skip), parts[k].size() - skip};
    }
    const ssize_t w = ::writev(fd, iov, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (w == 0) return err("failed to write whole buffer");
    done += static_cast<size_t>(w);
    if (written) *written = done;
    for (size_t left = static_cast<size_t>(w); left > 0;) {
      const size_t rest = parts[next].size() - off;
      if (left < rest) {
        off += left;
        break;
      }
      left -= rest;
      ++next;
      off = 0;
    }
  }
}

Status read_exact(int fd, void* dst, size_t n) {
  auto r = read_full(fd, dst, n);
  if (!r.ok()) return r.take_error();
  if (r.value() != n) return err(ErrKind::IO, std::string(kShortReadMsg));
  return ok_status();
}

Result<size_t> read_full(int fd, void* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t k = ::read(fd, static_cast<char*>(dst) + got, n - got);
    if (k < 0) {
      if (errno == EINTR) continue;
      return err(ErrKind::IO, os_error_text(errno));
    }
    if (k == 0) break;
    got += static_cast<size_t>(k);
  }
  return got;
}

Result<std::unique_ptr<LineReader>> LineReader::open(const std::string& path, bool gzip) {
  auto opened = open_read_only(path);
  if (!opened.ok()) return opened.take_error();
  const int fd = opened.value();
  std::unique_ptr<LineReader> r(new LineReader());
  r->fd_ = fd;
  struct stat st{};
  r->seekable_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  r->buf_.resize(kInitialBuffer);
  if (gzip) {
    r->gz_ = std::make_unique<Gz>();
    Gz& g = *r->gz_;
    g.fd = fd;
    g.in.resize(kGzInput);
    if (inflateInit2(&g.zs, 15 + 16) != Z_OK) return err(ErrKind::Memory, "gzip decoder initialisation failed");
    g.zs_ready = true;
    g.zs.avail_in = 0;
    g.bgzf = libdeflate_alloc_decompressor();
    if (!g.bgzf) return err(ErrKind::Memory, "gzip decoder initialisation failed");
    try {
      g.worker = std::thread([&g] { g.run(); });
    } catch (const std::system_error& e) {
      return err(fmt::format("cannot start the gzip decoder thread: {}", e.what()));
    }
  }
  return r;
}

Status LineReader::read_raw(char* dst, size_t cap, size_t& got) {
  // One read call per fill keeps plain text streaming.
  for (;;) {
    const ssize_t k = ::read(fd_, dst, cap);
    if (k >= 0) {
      got = static_cast<size_t>(k);
      return ok_status();
    }
    if (errno != EINTR) return err(ErrKind::IO, os_error_text(errno));
  }
}

Status LineReader::fill_plain() {
  size_t got = 0;
  QV_TRY(read_raw(buf_.data() + end_, std::min(buf_.size() - end_, kPlainChunk), got));
  if (got == 0) eof_ = true;
  end_ += got;
  return ok_status();
}

Status LineReader::fill_gzip() {
  Gz& g = *gz_;
  Gz::Piece piece;
  if (!g.kept.empty()) {
    piece = std::move(g.kept.front());
    g.kept.pop_front();
    g.kept_bytes -= piece.text.capacity();
  } else {
    {
      std::unique_lock<std::mutex> lk(g.m);
      g.cv.wait(lk, [&] { return !g.ready.empty() || g.done; });
      if (g.ready.empty()) {
        // Everything decoded has been handed out: a failure stays a failure.
        if (g.failure) return *g.failure;
        eof_ = true;
        return ok_status();
      }
      piece = std::move(g.ready.front());
      g.ready.pop_front();
    }
    g.cv.notify_all();
  }
  const std::vector<char>& chunk = piece.text;
  if (buf_.size() - end_ < chunk.size()) buf_.resize(std::max(buf_.size() * 2, end_ + chunk.size()));
  std::memcpy(buf_.data() + end_, chunk.data(), chunk.size());
  if (piece.member_start != Gz::kNone) {
    // Rare (a plain gzip member begins): the line that holds its first byte.
    const char* text = buf_.data();
    member_start_ = base_ + end_ + piece.member_start;
    member_line_ =
        line_no_ + 1 + static_cast<uint64_t>(std::count(text + pos_, text + end_ + piece.member_start, '\n'));
  }
  end_ += chunk.size();
  {
    std::lock_guard<std::mutex> lk(g.m);
    if (g.spare.size() < Gz::kQueued) g.spare.push_back(std::move(piece.text));
  }
  return ok_status();
}

Status LineReader::fill() {
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  return gz_ ? fill_gzip() : fill_plain();
}

template <class Visit>
void LineReader::visit_text_ahead(Visit&& visit) const {
  if (!visit(std::string_view(buf_.data() + pos_, end_ - pos_))) return;
  if (!gz_) return;
  for (const auto* q : {&gz_->kept, &gz_->ready})
    for (const Gz::Piece& p : *q)
      if (!visit(std::string_view(p.text.data(), p.text.size()))) return;
}

uint64_t LineReader::line_where_text_ends(uint64_t lines_after, bool partial, bool cut) const {
  const uint64_t last_whole = line_no_ + lines_after;
  if (cut && !partial) return std::max<uint64_t>(last_whole, 1);
  return last_whole + 1;
}

uint64_t LineReader::line_at(uint64_t at) const {
  const uint64_t handed = consumed();
  if (at < handed) {
    // Text handed out: a member's first byte, noted when it was taken, or a
    // byte still in the buffer (every line handed out ends with a line feed).
    if (at == member_start_) return member_line_;
    if (at >= base_)
      return line_no_ + 1 -
             static_cast<uint64_t>(std::count(buf_.data() + (at - base_), buf_.data() + pos_, '\n'));
    return line_no_ + 1;
  }
  uint64_t lines = line_no_, off = handed;
  visit_text_ahead([&](std::string_view t) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(t.size(), at - off));
    lines += static_cast<uint64_t>(std::count(t.data(), t.data() + n, '\n'));
    off += n;
    return off < at;
  });
  return lines + 1;
}

uint64_t LineReader::damaged_member_line(uint64_t start) const {
  const uint64_t handed = consumed();
  if (start < handed || start == 0) return line_at(start);
  // A member that begins after the bytes handed out is named by the line of
  // its first byte only when it holds a line: one with no text (a BGZF end
  // block), or whose damage came first (in its header), may begin after the
  // file's last line.
  bool holds_line = gz_->damaged_text == Gz::DamagedText::Some;
  if (gz_->damaged_text == Gz::DamagedText::Decoded) {
    uint64_t off = handed;
    visit_text_ahead([&](std::string_view t) {
      if (off + t.size() > start) {
        const size_t from = start > off ? static_cast<size_t>(start - off) : 0;
        holds_line = std::memchr(t.data() + from, '\n', t.size() - from) != nullptr;
        if (holds_line) return false;
      }
      off += t.size();
      return true;
    });
  }
  if (holds_line) return line_at(start);
  return start == handed ? std::max<uint64_t>(line_no_, 1) : line_at(start - 1);
}

LineReader::GzipCheck LineReader::make_sticky(GzipCheck c) {
  sticky_ = c;
  sticky_line_ = failed_line_;
  return c;
}

LineReader::GzipCheck LineReader::sticky_check(bool any_failure) const {
  if (sticky_.damaged || any_failure) return sticky_;
  return GzipCheck{sticky_.checked, std::nullopt, false};
}

LineReader::GzipCheck LineReader::decoder_failure(uint64_t checked, bool settling) {
  // Called with the decoder's lock held, after it stopped inside the member
  // of the bytes handed out. A member that failed its check is named by the
  // line where it begins; a cut or a failed read met while settling a line,
  // by that line; any other by the line where the decoded bytes end.
  Gz& g = *gz_;
  if (g.damaged) {
    failed_line_ = damaged_member_line(checked);
  } else if (settling) {
    failed_line_ = std::max<uint64_t>(line_no_, 1);
  } else {
    uint64_t lines = 0;
    char last = '\n';
    visit_text_ahead([&](std::string_view t) {
      lines += static_cast<uint64_t>(std::count(t.begin(), t.end(), '\n'));
      if (!t.empty()) last = t.back();
      return true;
    });
    failed_line_ = line_where_text_ends(lines, last != '\n', g.cut);
  }
  GzipCheck stopped{checked, *g.failure, g.damaged};
  if (g.damaged || (settling && g.failure->kind != ErrKind::Memory)) return make_sticky(std::move(stopped));
  return stopped;
}

LineReader::GzipCheck LineReader::gzip_check(bool any_failure) {
  if (!gz_) return GzipCheck{consumed(), std::nullopt, false};
  if (sticky_.failure) return sticky_check(any_failure);
  Gz& g = *gz_;
  const uint64_t handed = consumed();
  const uint64_t horizon = handed + kCheckAhead;
  std::unique_lock<std::mutex> lk(g.m);
  // The decoder's queue holds more than kCheckAhead bytes: it gets there
  // without the reader taking any.
  g.cv.wait(lk, [&] { return g.done || std::max(g.checked, settled_) >= handed || g.published > horizon; });
  const uint64_t checked = std::max(g.checked, settled_);
  // A member that goes on further than that is not judged, even when the
  // decoder has already met its end: how far it has run is a matter of
  // timing, and the answer must not be.
  if (checked >= handed || g.published > horizon || !g.failure || !(g.damaged || any_failure))
    return GzipCheck{checked, std::nullopt, false};
  return decoder_failure(checked, false);
}

LineReader::MemberVerdict LineReader::verify_member(uint64_t in_start, uint64_t out_start) {
  MemberVerdict v;
  std::vector<unsigned char> in(kGzInput);
  std::vector<char> out(kGzInput * 2);
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) {
    v.failure = err(ErrKind::Memory, "gzip decoder initialisation failed");
    return v;
  }
  uint64_t in_at = in_start, out_at = out_start;
  bool eof = false;
  for (;;) {
    if (z.avail_in == 0 && !eof) {
      ssize_t k;
      do {
        k = ::pread(fd_, in.data(), in.size(), static_cast<off_t>(in_at));
      } while (k < 0 && errno == EINTR);
      if (k < 0) {
        v.failure = err(ErrKind::IO, os_error_text(errno));
        break;
      }
      if (k == 0) eof = true;
      in_at += static_cast<uint64_t>(k);
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(k);
    }
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    out_at += out.size() - z.avail_out;
    if (rc == Z_STREAM_END) {
      v.passed = true;
      v.end = out_at;
      v.end_in = in_at - z.avail_in;
      break;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && eof) {
      // As the decoder judges it: a damaged end, or a cut.
      unsigned char last8[8];
      ssize_t k = -1;
      if (in_at >= sizeof last8) do {
          k = ::pread(fd_, last8, sizeof last8, static_cast<off_t>(in_at - sizeof last8));
        } while (k < 0 && errno == EINTR);
      if (k == static_cast<ssize_t>(sizeof last8) && trailer_shows_damage(z, last8)) {
        v.failure = err(ErrKind::IO, std::string(kDeflateIntoTrailerMsg));
        v.damaged = true;
        break;
      }
      v.failure = err(ErrKind::IO, std::string(kGzipCutMsg));
      v.cut = true;
      break;
    }
    if (rc == Z_MEM_ERROR) {
      v.failure = err(ErrKind::Memory, "gzip decoder out of memory");
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      v.damaged = rc == Z_DATA_ERROR;
      v.failure = invalid_gzip_data(z);
      break;
    }
  }
  inflateEnd(&z);
  return v;
}

LineReader::GzipCheck LineReader::gzip_settle(bool any_failure) {
  if (!gz_) return GzipCheck{consumed(), std::nullopt, false};
  if (sticky_.failure) return sticky_check(any_failure);
  Gz& g = *gz_;
  const uint64_t handed = consumed();
  uint64_t in_start = 0, out_start = 0;
  {
    std::unique_lock<std::mutex> lk(g.m);
    for (;;) {
      const uint64_t checked = std::max(g.checked, settled_);
      if (checked >= handed) return GzipCheck{checked, std::nullopt, false};
      if (g.done) {
        // The decoder stopped in the member of the bytes handed out (a clean
        // end would have passed them all).
        if (!g.failure || !(g.damaged || any_failure)) return GzipCheck{checked, std::nullopt, false};
        // When a read has met the failure itself, there is no line to settle.
        return decoder_failure(checked, !read_failed_);
      }
      if (seekable_) {
        in_start = g.checked >= settled_ ? g.checked_in : settled_in_;
        out_start = checked;
        break;
      }
      // A pipe cannot be read again: the decoder's pieces are kept as they
      // are (never copied into one growing buffer) until it meets the
      // member's end, up to a bound.
      if (g.ready.empty()) {
        g.cv.wait(lk);
        continue;
      }
      Gz::Piece& p = g.ready.front();
      if (g.kept_bytes + p.text.capacity() > kSettleBuffered) return GzipCheck{checked, std::nullopt, false};
      g.kept_bytes += p.text.capacity();
      g.kept.push_back(std::move(p));
      g.ready.pop_front();
      g.cv.notify_all();
    }
  }
  // The member is decoded once more from the file, up to its end; the
  // decoder thread goes on with its own copy.
  for (;;) {
    MemberVerdict v = verify_member(in_start, out_start);
    if (v.passed) {
      settled_ = v.end;
      settled_in_ = v.end_in;
      if (v.end >= handed) return GzipCheck{v.end, std::nullopt, false};
      in_start = v.end_in;
      out_start = v.end;
      continue;
    }
    const bool memory = v.failure && v.failure->kind == ErrKind::Memory;
    if (!(v.damaged || (any_failure && v.failure) || memory)) return GzipCheck{out_start, std::nullopt, false};
    // The member holds bytes handed out: the line where it begins is one of them.
    failed_line_ = v.damaged ? line_at(out_start) : std::max<uint64_t>(line_no_, 1);
    GzipCheck c{out_start, std::move(v.failure), v.damaged};
    return memory ? c : make_sticky(std::move(c));
  }
}

Result<std::optional<std::string_view>> LineReader::next_line() {
  if (sticky_.failure) {
    failed_line_ = sticky_line_;
    return *sticky_.failure;
  }
  size_t scan = pos_;
  for (;;) {
    const char* base = buf_.data();
    const void* nl = scan < end_ ? std::memchr(base + scan, '\n', end_ - scan) : nullptr;
    if (nl || (eof_ && pos_ < end_)) {
      const size_t stop = nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) + 1 : end_;
      std::string_view line(base + pos_, stop - pos_);
      pos_ = stop;
      ++line_no_;
      if (!is_valid_utf8(line)) [[unlikely]]
        return not_utf8();
      return std::optional<std::string_view>(line);
    }
    if (eof_) return std::optional<std::string_view>();
    // Keep the partial line contiguous at the front, then read more.
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      base_ += pos_;
      pos_ = 0;
    }
    scan = end_;
    if (Status st = fill(); !st.ok()) [[unlikely]]
      return fill_failed(st.take_error());
  }
}

// The failure paths of next_line, kept out of its loop.
Error LineReader::not_utf8() {
  failed_line_ = line_no_;
  // Text a damaged gzip member made is reported as the member's failure.
  if (gz_)
    if (GzipCheck c = gzip_settle(true); c.failure) return *std::move(c.failure);
  return err(ErrKind::IO, std::string(kNotUtf8Msg));
}

Error LineReader::fill_failed(Error e) {
  // The decoder stopped and its text is all in the buffer.
  read_failed_ = true;
  std::optional<std::lock_guard<std::mutex>> lk;
  if (gz_) lk.emplace(gz_->m);
  if (gz_ && gz_->damaged) failed_line_ = damaged_member_line(std::max(gz_->checked, settled_));
  else failed_line_ = line_where_text_ends(0, end_ > pos_, gz_ && gz_->cut);
  return e;
}

Result<size_t> LineReader::read_line(std::string& line) {
  line.clear();
  auto r = next_line();
  if (!r.ok()) return r.take_error();
  if (!r.value()) return size_t{0};
  line.append(*r.value());
  return line.size();
}

Result<std::unique_ptr<LineReader>> open_text_reader(const std::string& path) {
  const auto ext = file_extension(path);
  return LineReader::open(path, ext && *ext == "gz");
}

}  // namespace qv
