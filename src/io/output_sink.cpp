#include "io/output_sink.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <utility>
#include <libdeflate.h>
#include <stdexcept>
#include <tbb/task_group.h>
#include <zlib.h>

#include "io/textio.h"

namespace qv {

// The gzip member is written as one DEFLATE stream made of runs: each run is
// up to kGzipBlockBytes of input compressed by zlib at level 6 into a raw
// DEFLATE stream that starts from the last kGzipWindowBytes of the input
// before it as a preset dictionary (so that its matches reach back into the
// run before it, as one stream's would) and ends with a sync flush: no
// final block, an empty stored block, a byte boundary, so that the next run
// follows it in the same stream. The stream ends with an empty final block.
// With a pool, each full run is compressed by a task of its own while the
// caller goes on; the runs go to the file in input order, from the calling
// thread only. CRC-32 per run, combined in order.
struct GzipJob {
  std::vector<char> dict;  // the input's last kGzipWindowBytes before the run
  std::vector<char> in;
  GzipRun run;
  PoolTasks tg;
  std::atomic<bool> done{false};
  std::exception_ptr error;
};

struct GzipEncoder {
  tbb::task_arena* pool = nullptr;
  std::vector<char> pending;                  // input of the run being filled
  std::vector<char> window;                   // the last kGzipWindowBytes of input before it
  std::deque<std::unique_ptr<GzipJob>> jobs;  // runs on the pool, in input order
  uLong crc = 0;
  uint32_t isize = 0;  // uncompressed length modulo 2^32
  bool header_out = false;

  ~GzipEncoder() {
    for (auto& j : jobs) enter_arena(*pool, [&] { j->tg.wait(); });
  }
  // Makes the window the last kGzipWindowBytes of input up to the end of
  // the run being filled, before that run is handed on.
  void slide_window() {
    const size_t from_pending = std::min(kGzipWindowBytes, pending.size());
    const size_t from_window = std::min(window.size(), kGzipWindowBytes - from_pending);
    window.erase(window.begin(), window.end() - static_cast<ptrdiff_t>(from_window));
    window.insert(window.end(), pending.end() - static_cast<ptrdiff_t>(from_pending), pending.end());
  }
  GzipRun run;  // the run compressed on the calling thread (no pool)
};

namespace {

// A raw DEFLATE compressor at level 6 with zlib's default memory level (that
// of `gzip -6`), reset for each run.
class RunDeflater {
 public:
  RunDeflater() {
    if (deflateInit2(&z_, kGzipLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  }
  ~RunDeflater() { deflateEnd(&z_); }
  RunDeflater(const RunDeflater&) = delete;
  RunDeflater& operator=(const RunDeflater&) = delete;

  // `in` after the dictionary `dict` (the input before it, at most the
  // window), ended by a sync flush, into `run`.
  void compress(std::span<const char> dict, std::span<const char> in, GzipRun& run) {
    if (deflateReset(&z_) != Z_OK) throw std::runtime_error("Internal error: deflate reset failed");
    if (!dict.empty() && deflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(dict.data()),
                                              static_cast<uInt>(dict.size())) != Z_OK)
      throw std::runtime_error("Internal error: deflate dictionary refused");
    // The bound of a whole stream, plus the sync flush's empty stored block.
    const size_t room = deflateBound(&z_, static_cast<uLong>(in.size())) + 16;
    if (run.capacity < room) {
      run.bytes = std::make_unique_for_overwrite<unsigned char[]>(room);
      run.capacity = room;
    }
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = run.bytes.get();
    z_.avail_out = static_cast<uInt>(run.capacity);
    if (deflate(&z_, Z_SYNC_FLUSH) != Z_OK || z_.avail_in != 0 || z_.avail_out == 0)
      throw std::runtime_error("Internal error: deflate run did not fit its bound");
    run.size = run.capacity - z_.avail_out;
    run.crc = libdeflate_crc32(0, in.data(), in.size());
    run.len = in.size();
  }

 private:
  z_stream z_{};
};

// Compresses one run (any thread).
void compress_run(std::span<const char> dict, std::span<const char> in, GzipRun& run) {
  thread_local RunDeflater d;
  d.compress(dict, in, run);
}

}  // namespace

bool is_gzip_output_path(std::string_view path) { return path.size() >= 3 && path.ends_with(".gz"); }

OutputSink::OutputSink(OutputSink&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      buf_(std::move(o.buf_)),
      used_(std::exchange(o.used_, 0)),
      in_file_(o.in_file_),
      gz_(std::move(o.gz_)),
      failure_(o.failure_) {}

OutputSink& OutputSink::operator=(OutputSink&& o) noexcept {
  if (this != &o) {
    drop();
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    used_ = std::exchange(o.used_, 0);
    in_file_ = o.in_file_;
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
    s.gz_ = std::make_unique<GzipEncoder>();
    s.gz_->crc = crc32_z(0, nullptr, 0);
  }
  return s;
}

Error file_error_to_pyerr(Error e, const std::string& path) {
  if (e.kind == ErrKind::Memory) return e;
  e.kind = ErrKind::IO;
  if (!e.filename.empty()) return e;
  if (e.os_errno != 0)
    e.msg = std::strerror(e.os_errno);
  else
    e.msg = fmt::format("{}: {}", path, e.msg);
  e.filename = path;
  return e;
}

Result<OutputSink> open_output_sink(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err(fmt::format("{}: {}", path, os_error_text(errno)));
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
  if (!gz_) {
    const std::string_view part(buf_.data(), n);
    return keep(write_out({&part, 1}));
  }
  GzipEncoder& g = *gz_;
  for (size_t done = 0; done < n;) {
    const size_t k = std::min(n - done, kGzipBlockBytes - g.pending.size());
    g.pending.insert(g.pending.end(), buf_.data() + done, buf_.data() + done + k);
    done += k;
    if (g.pending.size() == kGzipBlockBytes) QV_TRY(end_run());
  }
  return ok_status();
}

Status OutputSink::end_run() {
  GzipEncoder& g = *gz_;
  if (!g.pool) {
    compress_run(g.window, g.pending, g.run);
    g.slide_window();
    g.pending.clear();
    return keep(write_runs({&g.run, 1}));
  }
  auto job = std::make_unique<GzipJob>();
  job->dict = g.window;
  g.slide_window();
  job->in.reserve(kGzipBlockBytes);
  std::swap(job->in, g.pending);
  GzipJob* j = job.get();
  // Enqueued: the pool's threads take it up while the caller goes on
  // outside the pool.
  j->tg.enqueue_in(*g.pool, [j] {
    try {
      compress_run(j->dict, j->in, j->run);
    } catch (...) {
      j->error = std::current_exception();
    }
    j->done.store(true, std::memory_order_release);
  });
  g.jobs.push_back(std::move(job));
  // At most eight runs per pool thread in flight.
  const size_t in_flight = 8 * static_cast<size_t>(g.pool->max_concurrency());
  return write_finished_runs(g.jobs.size() - std::min(g.jobs.size(), in_flight));
}

Status OutputSink::write_finished_runs(size_t at_least) {
  GzipEncoder& g = *gz_;
  std::vector<GzipRun> runs;
  size_t k = 0;
  for (; k < g.jobs.size(); ++k) {
    GzipJob& j = *g.jobs[k];
    if (!j.done.load(std::memory_order_acquire) && k >= at_least) break;
    // A task that has set `done` may still be returning: its group is waited
    // for before the job (and the group) goes.
    enter_arena(*g.pool, [&] { j.tg.wait(); });
    if (j.error) std::rethrow_exception(j.error);
    runs.push_back(std::move(j.run));
  }
  g.jobs.erase(g.jobs.begin(), g.jobs.begin() + static_cast<ptrdiff_t>(k));
  if (runs.empty()) return ok_status();
  return keep(write_runs(runs));
}

Status OutputSink::write_runs(std::span<const GzipRun> runs) {
  GzipEncoder& g = *gz_;
  std::vector<std::string_view> out;
  out.reserve(runs.size() + 1);
  if (!g.header_out) out.emplace_back(reinterpret_cast<const char*>(kGzipHeader), sizeof kGzipHeader);
  for (const GzipRun& r : runs) {
    g.crc = crc32_combine(g.crc, r.crc, static_cast<z_off_t>(r.len));
    g.isize += static_cast<uint32_t>(r.len);  // wraps modulo 2^32 by design
    out.emplace_back(reinterpret_cast<const char*>(r.bytes.get()), r.size);
  }
  g.header_out = true;
  size_t written = 0;
  Status s = writev_full(fd_, out, &written);
  // The runs written whole count; the header comes first when it goes.
  size_t at = out.size() - runs.size() == 1 ? sizeof kGzipHeader : 0;
  for (const GzipRun& r : runs) {
    at += r.size;
    if (at > written) break;
    in_file_ += r.len;
  }
  return s;
}

Status OutputSink::write_out(std::span<const std::string_view> parts, size_t* written) {
  size_t n = 0;
  Status s = writev_full(fd_, parts, &n);
  in_file_ += n;
  if (written) *written = n;
  return s;
}

Status OutputSink::settle_gzip(bool all) {
  if (failure_.failed()) return failure_.status();
  GzipEncoder& g = *gz_;
  if (all && !g.pending.empty()) QV_TRY(end_run());
  if (g.pool) QV_TRY(write_finished_runs(g.jobs.size()));
  if (all && !g.header_out) QV_TRY(keep(write_runs({})));
  return ok_status();
}

Status OutputSink::settle() {
  if (!gz_ || !gz_->pool) return failure_.status();
  return settle_gzip(false);
}

void OutputSink::set_compression_pool(tbb::task_arena* pool) {
  if (gz_) gz_->pool = pool;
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
  if (Status s = write_out(iov, &written); !s.ok()) {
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
  return settle_gzip(true);
}

Status OutputSink::end_gzip() {
  QV_TRY(settle_gzip(true));
  // The empty final block (fixed codes), then the trailer.
  unsigned char tail[10] = {0x03, 0x00};
  const auto crc = static_cast<uint32_t>(gz_->crc);
  for (int i = 0; i < 4; ++i) {
    tail[2 + i] = static_cast<unsigned char>(crc >> (8 * i));
    tail[6 + i] = static_cast<unsigned char>(gz_->isize >> (8 * i));
  }
  return write_full(fd_, tail, sizeof tail);
}

Status OutputSink::finish() {
  Status first = drain();
  if (first.ok() && gz_) first = keep(end_gzip());
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && first.ok()) first = keep(os_error(errno));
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
