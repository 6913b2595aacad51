// The byte destination of a text output: a file behind an 8 KiB buffer,
// written plainly or as one gzip member, chosen by the path. Stream writers
// write in place; nothing is renamed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stats/common.h"

namespace qv {

inline constexpr size_t kOutputSinkBufferBytes = 8192;
inline constexpr int kGzipLevel = 6;
// Input compressed into one run of the gzip member's stream, and the input
// before a run that its matches may reach (DEFLATE's whole window).
inline constexpr size_t kGzipBlockBytes = size_t{64} << 10;
inline constexpr size_t kGzipWindowBytes = size_t{32} << 10;
// The member header: method 8, no flags, modification time 0, extra flags 0,
// operating system 255.
inline constexpr unsigned char kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};

// True when the path's last three bytes are exactly ".gz" (".GZ" is plain).
bool is_gzip_output_path(std::string_view path);

struct GzipEncoder;

// One compressed run of a gzip member's DEFLATE stream (see output_sink.cpp).
struct GzipRun {
  std::unique_ptr<unsigned char[]> bytes;  // not zeroed: only `size` bytes hold data
  size_t size = 0, capacity = 0;
  uint32_t crc = 0;
  size_t len = 0;  // input bytes
};

// The first failure of a writer, kept: every later operation returns it
// again instead of writing on after bytes were lost.
class StickyFailure {
 public:
  bool failed() const { return e_.has_value(); }
  // ok, or a copy of the first failure.
  Status status() const {
    if (e_) return *e_;
    return ok_status();
  }
  // Passes `s` through, keeping it when it is the first failure.
  Status keep(Status s) {
    if (!s.ok() && !e_) e_ = s.error();
    return s;
  }

 private:
  std::optional<Error> e_;
};

// One open output file. Errors are the I/O error's text ("{} (os error {})"
// for the operating system's own); callers add the context they report.
// The first failed write is sticky: the buffered bytes are not written again
// and every later write, flush and finish returns that failure (finish still
// closes the file).
// A sink destroyed while open writes its buffered bytes and, for gzip, ends
// the stream and writes the trailer; errors there are dropped, so owners
// that must report them call output_sink_finish first.
class OutputSink {
 public:
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;
  OutputSink(OutputSink&& o) noexcept;
  OutputSink& operator=(OutputSink&& o) noexcept;
  ~OutputSink();

  bool is_gzip() const { return gz_ != nullptr; }
  // Gzip: compresses on `pool` (null, the default: on the calling thread).
  // A full run is compressed while the caller goes on (at most eight runs
  // per pool thread at a time); the finished runs are written in order by
  // later writes, by settle, flush and finish.
  void set_compression_pool(tbb::task_arena* pool);
  // Gzip with a pool: waits for the runs on the pool and writes them (the
  // run being filled stays). Otherwise nothing. Error: the sink's failure.
  Status settle();
  bool is_open() const { return fd_ >= 0; }
  // Bytes of the text that reached the file: plain, those written (a failed
  // write's first bytes included); gzip, the input of the runs whose
  // compressed bytes were written whole.
  uint64_t bytes_in_file() const { return in_file_; }

  // Appends bytes: all of them are taken or an error is returned. After a
  // failure the buffer counts as full, so that every write of one byte or
  // more takes the slow path, which returns the failure.
  Status write(const void* data, size_t len) {
    if (len <= buf_.size() - used_) {
      std::memcpy(buf_.data() + used_, data, len);
      used_ += len;
      return ok_status();
    }
    return write_slow(static_cast<const char*>(data), len);
  }
  Status write(std::string_view s) { return write(s.data(), s.size()); }
  // Appends several byte runs in order, with the file seeing what writing
  // them through the buffer shows: it receives whole buffers only, and the
  // buffer keeps the rest (1 to 8 KiB). On a plain file the whole buffers go
  // out in one gathered write, straight from the runs. `taken`, when given,
  // receives the number of the runs' bytes the sink took: all of them, or on
  // a failure those before it plus the rest of the buffer being handed on
  // when it failed (what byte-by-byte writing would have taken).
  Status write_gathered(std::span<const std::string_view> parts, size_t* taken = nullptr);

  // Direct assembly in the buffer: the free part of it, at least `min_bytes`
  // long (the buffer is handed on first when needed; min_bytes must not
  // exceed the buffer size), then commit() of the bytes filled in.
  Result<std::span<char>> free_space(size_t min_bytes) {
    if (buf_.size() - used_ < min_bytes) QV_TRY(drain());
    return std::span<char>(buf_.data() + used_, buf_.size() - used_);
  }
  void commit(size_t n) { used_ += n; }

 private:
  friend Result<OutputSink> open_output_sink_on(int fd, bool gzip);
  friend Status output_sink_flush(OutputSink& sink);
  friend Status output_sink_finish(OutputSink&& sink);

  OutputSink() = default;
  // `copied`, when given, counts the bytes taken into the buffer (on a
  // failure: those before the buffer that could not be handed on).
  Status write_slow(const char* p, size_t len, size_t* copied = nullptr);
  // Hands the buffered bytes to the file (plain) or the encoder (gzip).
  Status drain();
  Status flush();
  // Writes the buffered bytes, ends a gzip stream (skipped when that write
  // failed) and closes the file in every case; the first failure.
  Status finish();
  Status end_gzip();
  // Gzip: compresses the full run being filled (on the calling thread, or
  // as a task on the pool) and writes what is finished.
  Status end_run();
  // Gzip with a pool: writes the finished runs in order, waiting for the
  // first `at_least` of them.
  Status write_finished_runs(size_t at_least);
  // Gzip: the member header if not out yet, then the runs (not sticky).
  Status write_runs(std::span<const GzipRun> runs);
  // Gzip: waits for every run on the pool and writes them; with `all` the
  // run being filled is ended first and the header goes out in any case.
  Status settle_gzip(bool all);
  void drop() noexcept;  // finish with its errors ignored
  // Keeps the first failure and stops the buffer from taking more bytes.
  Status keep(Status s);

  // Plain: writes to the file, counting what reached it.
  Status write_out(std::span<const std::string_view> parts, size_t* written = nullptr);

  int fd_ = -1;
  std::vector<char> buf_;
  size_t used_ = 0;
  uint64_t in_file_ = 0;
  std::unique_ptr<GzipEncoder> gz_;
  StickyFailure failure_;
};

// Creates or truncates `path` (0o666 before the umask; no folder is made);
// gzip when is_gzip_output_path. Error: "{path}: {the I/O error's text}".
Result<OutputSink> open_output_sink(const std::string& path);
// A sink on an open descriptor, which it owns and closes from then on.
Result<OutputSink> open_output_sink_on(int fd, bool gzip);
// Plain: writes the buffered bytes to the file. Gzip: feeds them to the
// encoder, writes the header if not out yet, makes a DEFLATE sync flush and
// writes every compressed byte, so that what was written so far decodes from
// the file; the trailer is not written.
Status output_sink_flush(OutputSink& sink);
// Writes the buffered bytes, ends the gzip stream (final block, then the
// CRC-32 and length trailer) and closes the file, which is closed whatever
// fails; the first failure is returned. The sink is left closed.
Status output_sink_finish(OutputSink&& sink);

// The error that writers raise for a file failure: IOError with the I/O
// error's text as its only argument (a file already named stays named).
inline Error io_error_to_pyerr(Error e) {
  e.kind = ErrKind::IO;
  return e;
}
// A failed write, flush or close of the writer's file `path`: an
// operating-system failure (os_error) is raised as OSError with
// its errno, the system's description and `path` as its filename
// ("[Errno 28] No space left on device: '{path}'"); any other failure as
// IOError "{path}: {text}" (filename set, errno 0). An error that names its
// file already is kept.
Error file_error_to_pyerr(Error e, const std::string& path);

}  // namespace qv
