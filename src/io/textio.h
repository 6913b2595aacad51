// Line reading of plain and gzip text files, and the field splitters shared by
// the text readers (genotype files, matrices, site tables, result tables).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stats/common.h"

namespace qv {

// "{description} (os error {n})" for an errno value (defined with the PLINK
// sources).
std::string os_error_text(int errnum);
// An operating-system failure: os_error_text(errnum) as its text, errnum
// kept beside it (Error::os_errno) for a writer that raises it as OSError.
Error os_error(int errnum);

// `e` naming its file: "{path}: {e's text}", e's kind kept.
Error error_naming_file(std::string_view path, const Error& e);

// Opens a file read-only (interrupted calls retried); error: the system's text.
Result<int> open_read_only(const std::string& path);
// Sidecars and other files read whole are regular files: a device such as
// /dev/zero would be read without end, a pipe would block (its status is read
// without opening it), a folder cannot be read. Error: "not a regular file",
// or the system's text when the status cannot be read.
Status require_regular_file(const std::string& path);
// Reads up to n bytes, fewer only at the end of the file.
Result<size_t> read_full(int fd, void* dst, size_t n);
// Exactly n bytes, or "failed to fill whole buffer" / the system's text (IO).
Status read_exact(int fd, void* dst, size_t n);
// Writes all n bytes (interrupted calls retried); error: the system's text.
Status write_full(int fd, const void* src, size_t n);
// Writes every byte of `parts`, in order, with gathered writes. `written`,
// when given, receives the number of bytes written (all of them on success).
Status writev_full(int fd, std::span<const std::string_view> parts, size_t* written = nullptr);

// Text of an early end of file in a fixed-size read, and of a line that is not
// UTF-8.
inline constexpr std::string_view kShortReadMsg = "failed to fill whole buffer";
inline constexpr std::string_view kNotUtf8Msg = "stream did not contain valid UTF-8";
// A gzip file that ends inside a member, and a BGZF file that ends after a
// block with data, without the empty end block its writer puts last.
inline constexpr std::string_view kGzipCutMsg = "gzip stream truncated: unexpected end of file";
inline constexpr std::string_view kBgzfCutMsg = "gzip stream truncated: the BGZF end-of-file block is missing";

// ---------------------------------------------------------------------------
// UTF-8 text helpers.

// Invalid sequences replaced by U+FFFD, one per maximal ill-formed subpart.
std::string utf8_lossy(std::string_view s);

// Byte length of the Unicode white-space character that ends just before
// s[i] (0 when none); unicode_ws_len_at gives the one that starts at s[i].
size_t unicode_ws_len_before(std::string_view s, size_t i);

std::string_view trim_end_unicode(std::string_view s);
// Leading and trailing Unicode white space removed.
std::string_view trim_unicode(std::string_view s);

// Calls emit(field) for every field between runs of separators, where
// sep_len(i) is the byte length of the separator at line[i] (0 for none); no
// empty fields. Stops early when emit returns false; returns the fields seen.
template <class SepLen, class Emit>
size_t for_each_field_between(std::string_view line, SepLen&& sep_len, Emit&& emit) {
  size_t i = 0, seen = 0;
  const size_t n = line.size();
  while (i < n) {
    while (i < n) {
      const size_t k = sep_len(i);
      if (!k) break;
      i += k;
    }
    if (i >= n) break;
    const size_t start = i;
    while (i < n && sep_len(i) == 0) ++i;
    ++seen;
    if (!emit(line.substr(start, i - start))) break;
  }
  return seen;
}

// Lines of an ASCII text ("\n" ends a line; a last line without it counts)
// that each hold at least `min_fields` fields between runs of ASCII white
// space (space, tab, LF, VT, FF, CR): appends the offset of each line's first
// byte to `starts` and returns nullopt; else returns the 0-based index of the
// first line with fewer fields, whose start is not appended. The text is
// classified 64 bytes at a time (SSE2), without a branch per field: splitting
// each line at its separators one byte at a time mispredicted at every field
// and cost about 45 ns per .bim line.
std::optional<uint64_t> scan_ascii_field_lines(std::string_view text, unsigned min_fields,
                                               std::vector<uint64_t>& starts);

// Fields at every occurrence of `delim` (empty fields kept).
void split_exact(std::string_view line, char delim, std::vector<std::string_view>& out);
void split_exact(std::string_view line, std::string_view delim, std::vector<std::string_view>& out);

// The field splitter of text matrices and site tables: no delimiter splits at
// runs of white space, commas and semicolons; a white-space delimiter (tab, LF,
// FF, CR, space; delimiter_is_white_space) at runs of white space; any other
// character at each of its occurrences, keeping empty fields.
// The delimiter is one Unicode character.
inline bool delimiter_is_white_space(char32_t d) {
  return d == '\t' || d == '\n' || d == '\f' || d == '\r' || d == ' ';
}
void split_line_fields(std::string_view line, std::optional<char32_t> delimiter,
                       std::vector<std::string_view>& out);

// UTF-8 bytes of one Unicode character.
std::string utf8_encode(char32_t c);

// Decimal floating-point text (optional sign, digits, fraction, exponent; the
// words for infinity and not-a-number too), rounded to the nearest value of
// the type; nullopt when the whole text is not such a number.
std::optional<double> parse_decimal_f64(std::string_view s);
// The same, rounded once to float, and taking a NaN with a payload as C
// reads one too (nan(0x1), -nan(ind)): a text matrix's NaN of any spelling
// is missing.
std::optional<float> parse_decimal_f32(std::string_view s);

// ---------------------------------------------------------------------------
// Line reader.

// A buffered reader of lines from a file, decoding gzip (any number of
// concatenated members) when asked. Lines are checked to be UTF-8. Errors
// carry the bare cause; callers add the path and line number.
class LineReader {
 public:
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Opens `path` read-only. Error: the operating system's text.
  static Result<std::unique_ptr<LineReader>> open(const std::string& path, bool gzip);

  // Clears `line`, appends the next line (line feed included) and returns its
  // length; 0 at the end of the input.
  Result<size_t> read_line(std::string& line);

  // The next line as a view into the reader's buffer (line feed included when
  // present), valid until the next call; nullopt at the end of the input.
  Result<std::optional<std::string_view>> next_line();

  // Number of lines handed out so far (the current line's number, from 1).
  uint64_t line_number() const { return line_no_; }
  // Number of the line the last failed read names: the line that is not
  // UTF-8; for a gzip member that failed its check, the line where that
  // member begins (its text is not the file's, so its line feeds count for
  // nothing; one with no line, such as a BGZF end block, is named by the
  // line of the byte before it); for a failure settled at a line that could
  // not be read or parsed (gzip_settle: a cut, a failed read), that line;
  // otherwise the one after the last handed out: for a cut stream, the first
  // line that is not whole, or the last whole line when the cut fell at a
  // line end.
  uint64_t failed_line() const { return failed_line_; }
  bool is_gzip() const { return gz_ != nullptr; }
  // Bytes handed out so far: the offset after the last line handed out, in
  // the decoded stream of a gzip file.
  uint64_t consumed() const { return base_ + pos_; }

  // What a gzip file's checks say of the bytes handed out so far. A gzip
  // member is checked (CRC and length) at its end, after the reader has had
  // its bytes; a BGZF block before any of its bytes are handed out.
  struct GzipCheck {
    uint64_t checked = 0;          // every byte before this offset lies in a member that passed its check
    std::optional<Error> failure;  // the member after `checked`, which holds bytes handed out, failed
    bool damaged = false;          // ... its check, not because of a cut or a failed read
  };
  // Waits until the member that holds the last byte handed out has met its
  // check, or until more than kCheckAhead bytes past the last byte handed
  // out are decoded: a member that goes on that far is not judged (its check
  // comes later), however far the decoder has run, so that the answer
  // depends on the file alone. A damaged member failed its check (a wrong
  // CRC or length, data that is not deflate); the other failures, a cut (the
  // file ends inside the member, or between BGZF blocks) and a failed read,
  // are reported only with `any_failure`. failed_line() is then the line
  // where a damaged member begins (for a cut: where the decoded bytes end);
  // after a damaged member every read returns its failure. Plain text:
  // consumed(), no failure.
  GzipCheck gzip_check(bool any_failure = false);
  static constexpr uint64_t kCheckAhead = uint64_t{1} << 20;
  // As gzip_check, for a line that could not be read or parsed (the last one
  // handed out): judges its member in every case, decoding on to its end
  // when its check is still ahead (the text is not kept: a second decoder
  // reads the member from the file; a pipe keeps the decoder's pieces
  // instead, up to kSettleBuffered bytes of them, and a member that goes on
  // past that is not judged). Only a member that passes makes it a damaged
  // line. A cut or a failed read found here (`any_failure`) names that line
  // and, like a damaged member, is returned by every later read: the text
  // after the line is not handed out.
  GzipCheck gzip_settle(bool any_failure = true);
  static constexpr uint64_t kSettleBuffered = uint64_t{256} << 20;

 private:
  struct Gz;
  LineReader() = default;
  Status fill();       // appends decoded bytes at buf_end_; sets eof_ at the end
  Status fill_plain();
  Status fill_gzip();
  Status read_raw(char* dst, size_t cap, size_t& got);

  // The gzip member that starts at compressed offset `in_start` (decoded
  // offset `out_start`) decoded to its end from the file, its text dropped.
  struct MemberVerdict {
    bool passed = false;
    uint64_t end = 0, end_in = 0;  // passed: the decoded and compressed offsets after the member
    std::optional<Error> failure;  // else why not (a failed check, a cut, a failed read)
    bool damaged = false, cut = false;
  };
  MemberVerdict verify_member(uint64_t in_start, uint64_t out_start);
  // Calls visit(text) for the decoded text not yet handed out, in order: the
  // reader's buffer, the pieces it keeps, the decoder's queue (its lock
  // held), until visit returns false.
  template <class Visit>
  void visit_text_ahead(Visit&& visit) const;
  // The line where decoded text ends, `lines_after` line feeds past the
  // bytes handed out and `partial` bytes after them; a cut at a line end
  // names the last whole line.
  uint64_t line_where_text_ends(uint64_t lines_after, bool partial, bool cut) const;
  // The line that holds the byte at decoded offset `at`: a member's first
  // byte (one still ahead, with the decoder's lock held), or one in the
  // reader's buffer.
  uint64_t line_at(uint64_t at) const;
  // The line that names the decoder's damaged member, which begins at
  // decoded offset `start` (its lock held): the line of its first byte, or,
  // when the member holds no line as far as the decoder can tell, the line
  // of the byte before it.
  uint64_t damaged_member_line(uint64_t start) const;
  // next_line's failures: a line that is not UTF-8 (the line handed out),
  // and a fill that failed.
  [[gnu::noinline, gnu::cold]] Error not_utf8();
  [[gnu::noinline, gnu::cold]] Error fill_failed(Error e);
  // A failure kept for every later read (a damaged member, or a failure
  // settled at a damaged line).
  GzipCheck make_sticky(GzipCheck c);
  // What gzip_check and gzip_settle say once a failure is kept.
  GzipCheck sticky_check(bool any_failure) const;
  // The decoder's failure in the member after `checked`, which holds bytes
  // handed out (its lock held); `settling`: met for a line that could not be
  // read or parsed (gzip_settle), not by a read.
  GzipCheck decoder_failure(uint64_t checked, bool settling);

  int fd_ = -1;
  bool seekable_ = false;  // a regular file: a member can be decoded again from it
  std::unique_ptr<Gz> gz_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  uint64_t base_ = 0;  // offset of buf_[0] in the (decoded) stream
  bool eof_ = false;
  uint64_t line_no_ = 0;
  uint64_t failed_line_ = 0;
  bool read_failed_ = false;  // a read met the decoder's failure
  GzipCheck sticky_;  // a failure kept for every later read
  uint64_t sticky_line_ = 0;
  uint64_t settled_ = 0;  // every byte before this offset lies in a member gzip_settle saw pass
  uint64_t settled_in_ = 0;  // ... and the compressed offset where the next member begins
  // The decoded offset where the last plain gzip member begun in the buffer
  // begins, and the line that holds it (a member that fails its check is
  // named by it, after its text has been handed out).
  uint64_t member_start_ = 0, member_line_ = 1;
};

// Plain text, or gzip when the file name's extension is exactly "gz".
Result<std::unique_ptr<LineReader>> open_text_reader(const std::string& path);

// Extension of the final path component: the text after its last '.', absent
// when the component has no '.' or only a leading one.
std::optional<std::string_view> file_extension(std::string_view path);

}  // namespace qv
