#include "io/output_sink.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <zlib.h>

#include "io/textio.h"

namespace qv {

// A raw DEFLATE stream (the member header and trailer are written by hand)
// with its 32 KiB compressed-output buffer. Kept behind a pointer: zlib's
// state points back at its z_stream, which therefore must not move.
struct GzipEncoder {
  z_stream z{};
  std::vector<unsigned char> out;
  size_t out_used = 0;
  uLong crc = 0;
  uint32_t isize = 0;  // uncompressed length modulo 2^32
  bool header_out = false;
  bool ended = false;
  bool live = false;  // deflateInit2 succeeded

  ~GzipEncoder() {
    if (live) deflateEnd(&z);
  }
};

namespace {

Status write_out(int fd, GzipEncoder& g) {
  const size_t n = std::exchange(g.out_used, 0);
  return write_full(fd, g.out.data(), n);
}

// Puts the header into the output buffer before the first compressed byte.
void put_header(GzipEncoder& g) {
  if (g.header_out) return;
  std::memcpy(g.out.data() + g.out_used, kGzipHeader, sizeof kGzipHeader);
  g.out_used += sizeof kGzipHeader;
  g.header_out = true;
}

// Runs deflate over `len` input bytes with `flush_mode`, writing the output
// buffer to the file whenever it fills. For Z_SYNC_FLUSH and Z_FINISH it
// loops until the encoder has nothing left to give.
Status deflate_into(int fd, GzipEncoder& g, const char* data, size_t len, int flush_mode) {
  put_header(g);
  if (len > 0) {
    g.crc = crc32_z(g.crc, reinterpret_cast<const Bytef*>(data), len);
    g.isize += static_cast<uint32_t>(len);  // wraps modulo 2^32 by design
  }
  g.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  g.z.avail_in = static_cast<uInt>(len);  // len <= the 8 KiB input buffer
  for (;;) {
    if (g.out_used == g.out.size()) QV_TRY(write_out(fd, g));
    g.z.next_out = g.out.data() + g.out_used;
    g.z.avail_out = static_cast<uInt>(g.out.size() - g.out_used);
    const int rc = deflate(&g.z, flush_mode);
    g.out_used = g.out.size() - g.z.avail_out;
    if (rc == Z_STREAM_ERROR) return err("deflate stream error");
    if (flush_mode == Z_FINISH) {
      if (rc == Z_STREAM_END) break;
      continue;
    }
    // Done when the input is consumed and the output buffer was not filled
    // up (a full buffer may hide more pending output).
    if (g.z.avail_in == 0 && g.z.avail_out != 0) break;
  }
  return ok_status();
}

}  // namespace

bool is_gzip_output_path(std::string_view path) { return path.size() >= 3 && path.ends_with(".gz"); }

OutputSink::OutputSink(OutputSink&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      buf_(std::move(o.buf_)),
      used_(std::exchange(o.used_, 0)),
      gz_(std::move(o.gz_)),
      failure_(o.failure_) {}

OutputSink& OutputSink::operator=(OutputSink&& o) noexcept {
  if (this != &o) {
    drop();
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    used_ = std::exchange(o.used_, 0);
    gz_ = std::move(o.gz_);
    failure_ = o.failure_;
  }
  return *this;
}

OutputSink::~OutputSink() { drop(); }

void OutputSink::drop() noexcept {
  if (fd_ < 0) return;
  (void)finish();
}

Result<OutputSink> open_output_sink_on(int fd, bool gzip) {
  OutputSink s;
  s.fd_ = fd;  // closed by the sink from here on, whatever fails
  s.buf_.resize(kOutputSinkBufferBytes);
  if (gzip) {
    auto g = std::make_unique<GzipEncoder>();
    g->out.resize(kGzipOutBufferBytes);
    g->crc = crc32_z(0, nullptr, 0);
    // Raw DEFLATE (negative window bits), 32 KiB window, default memory level.
    if (deflateInit2(&g->z, kGzipLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
    g->live = true;
    s.gz_ = std::move(g);
  }
  return s;
}

Result<OutputSink> open_output_sink(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err(os_error_text(errno));
  return open_output_sink_on(fd, is_gzip_output_path(path));
}

Status OutputSink::keep(Status s) {
  if (!s.ok()) used_ = buf_.size();
  return failure_.keep(std::move(s));
}

Status OutputSink::drain() {
  if (failure_.failed()) return failure_.status();
  const size_t n = std::exchange(used_, 0);
  if (n == 0) return ok_status();
  if (!gz_) return keep(write_full(fd_, buf_.data(), n));
  return keep(deflate_into(fd_, *gz_, buf_.data(), n, Z_NO_FLUSH));
}

Status OutputSink::write_gathered(std::span<const std::string_view> parts, size_t* taken) {
  size_t total = 0;
  for (std::string_view p : parts) total += p.size();
  if (taken) *taken = 0;
  if (failure_.failed()) return failure_.status();
  const size_t cap = buf_.size();
  if (gz_ || used_ + total <= cap) {
    // Through the buffer, a part at a time.
    size_t before = 0;
    for (std::string_view p : parts) {
      size_t copied = 0;
      Status s = p.size() <= cap - used_ ? write(p) : write_slow(p.data(), p.size(), &copied);
      if (!s.ok()) {
        if (taken) *taken = before + copied;
        return s;
      }
      before += p.size();
      if (taken) *taken = before;
    }
    return ok_status();
  }
  // The buffered bytes and the runs up to the last whole buffer go out in
  // one gathered write; 1 to `cap` bytes stay behind, as the buffer keeps
  // its last bytes until more come.
  const size_t stream = used_ + total;
  const size_t out = (stream - 1) / cap * cap;
  std::vector<std::string_view> iov;
  iov.reserve(parts.size() + 1);
  iov.emplace_back(buf_.data(), used_);
  size_t left = out - used_;
  size_t k = 0, cut = 0;  // the first part not wholly written, and its bytes written
  for (; k < parts.size() && left > 0; ++k) {
    const size_t n = std::min(left, parts[k].size());
    iov.emplace_back(parts[k].data(), n);
    left -= n;
    if (n < parts[k].size()) {
      cut = n;
      break;
    }
  }
  size_t written = 0;
  if (Status s = writev_full(fd_, iov, &written); !s.ok()) {
    // Written a buffer at a time, the one being handed on at the failure
    // had been filled.
    if (taken) *taken = std::min(stream, (written / cap + 1) * cap) - used_;
    return keep(std::move(s));
  }
  used_ = 0;
  for (; k < parts.size(); ++k, cut = 0) {
    std::memcpy(buf_.data() + used_, parts[k].data() + cut, parts[k].size() - cut);
    used_ += parts[k].size() - cut;
  }
  if (taken) *taken = total;
  return ok_status();
}

Status OutputSink::write_slow(const char* p, size_t len, size_t* copied) {
  if (copied) *copied = 0;
  if (failure_.failed()) return failure_.status();
  if (!gz_ && len >= buf_.size()) {
    // A plain write of a buffer or more goes out in whole buffers at once.
    const std::string_view part(p, len);
    return write_gathered(std::span<const std::string_view>(&part, 1), copied);
  }
  while (len > 0) {
    if (used_ == buf_.size()) QV_TRY(drain());
    const size_t k = std::min(len, buf_.size() - used_);
    std::memcpy(buf_.data() + used_, p, k);
    used_ += k;
    p += k;
    len -= k;
    if (copied) *copied += k;
  }
  return ok_status();
}

Status OutputSink::flush() {
  QV_TRY(drain());
  if (!gz_) return ok_status();
  QV_TRY(keep(deflate_into(fd_, *gz_, nullptr, 0, Z_SYNC_FLUSH)));
  return keep(write_out(fd_, *gz_));
}

Status OutputSink::end_gzip() {
  GzipEncoder& g = *gz_;
  QV_TRY(deflate_into(fd_, g, nullptr, 0, Z_FINISH));
  unsigned char trailer[8];
  const auto crc = static_cast<uint32_t>(g.crc);
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
    trailer[4 + i] = static_cast<unsigned char>(g.isize >> (8 * i));
  }
  QV_TRY(write_out(fd_, g));
  return write_full(fd_, trailer, sizeof trailer);
}

Status OutputSink::finish() {
  Status first = drain();
  if (first.ok() && gz_) first = keep(end_gzip());
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && first.ok()) first = keep(err(os_error_text(errno)));
  gz_.reset();
  return first;
}

Status output_sink_flush(OutputSink& sink) { return sink.flush(); }

Status output_sink_finish(OutputSink&& sink) {
  OutputSink s = std::move(sink);
  if (!s.is_open()) return ok_status();
  return s.finish();
}

}  // namespace qv
