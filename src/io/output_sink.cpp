#include "io/output_sink.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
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
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>
#include <zlib.h>

#include "io/textio.h"

namespace qv {

// The gzip member is written as one DEFLATE stream made of runs: each run is
// up to kGzipBlockBytes of input compressed on its own by libdeflate at level
// 6, its final-block bit cleared and an empty stored block appended, so that
// it ends on a byte boundary and the next run follows it in the same stream
// (what a zlib sync flush leaves). The stream ends with an empty final block.
// The runs are independent: with a pool, each full run is compressed by a
// task of its own while the caller goes on; the runs go to the file in input
// order, from the calling thread only. CRC-32 per run, combined in order.
struct GzipJob {
  std::vector<char> in;
  GzipRun run;
  tbb::task_group tg;
  std::atomic<bool> done{false};
  std::exception_ptr error;
};

struct GzipEncoder {
  tbb::task_arena* pool = nullptr;
  std::vector<char> pending;                  // input of the run being filled
  std::deque<std::unique_ptr<GzipJob>> jobs;  // runs on the pool, in input order
  uLong crc = 0;
  uint32_t isize = 0;  // uncompressed length modulo 2^32
  bool header_out = false;

  ~GzipEncoder() {
    for (auto& j : jobs) pool->execute([&] { j->tg.wait(); });
  }
};

namespace {

struct LibdeflateFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// The bits of a DEFLATE stream, least significant first. Bits past the end
// read as zero; overrun() tells when they were taken.
class DeflateBits {
 public:
  DeflateBits(const unsigned char* p, size_t n) : p_(p), n_(n) {}
  uint32_t peek(unsigned k) const {  // k <= 16
    return static_cast<uint32_t>(peek_word()) & ((1u << k) - 1);
  }
  // At least the next 56 bits, the next one lowest.
  uint64_t peek_word() const {
    const size_t byte = pos_ / 8;
    uint64_t v = 0;
    if (byte + 8 <= n_) {
      std::memcpy(&v, p_ + byte, 8);
      if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    } else {
      for (size_t i = 0; byte + i < n_; ++i) v |= uint64_t{p_[byte + i]} << (8 * i);
    }
    return v >> (pos_ % 8);
  }
  uint32_t take(unsigned k) {
    const uint32_t v = peek(k);
    pos_ += k;
    return v;
  }
  void skip(size_t k) { pos_ += k; }
  void align() { pos_ = (pos_ + 7) / 8 * 8; }
  size_t pos() const { return pos_; }
  bool overrun() const { return pos_ > 8 * n_; }

 private:
  const unsigned char* p_;
  size_t n_;
  size_t pos_ = 0;
};

constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
                                        7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// A canonical Huffman code of a DEFLATE block, decoded through a table of
// its first kFast bits; longer codes bit by bit.
struct DeflateCode {
  static constexpr unsigned kFast = 10;
  // symbol << 10 | length << 5 | length plus the symbol's extra bits; 0 for
  // a longer code.
  std::array<uint32_t, 1u << kFast> fast{};
  std::array<uint16_t, 16> count{};
  std::array<uint16_t, 320> symbol{};  // in code order

  // False for an over-subscribed set of lengths. `extra(symbol)` gives the
  // number of extra bits that follow the symbol's code.
  template <class Extra>
  bool build(const uint8_t* lengths, unsigned n, Extra extra) {
    count.fill(0);
    fast.fill(0);
    for (unsigned i = 0; i < n; ++i) ++count[lengths[i]];
    count[0] = 0;
    int left = 1;
    for (unsigned len = 1; len <= 15; ++len) {
      left = 2 * left - count[len];
      if (left < 0) return false;
    }
    std::array<uint16_t, 16> offs{};
    for (unsigned len = 1; len < 15; ++len) offs[len + 1] = static_cast<uint16_t>(offs[len] + count[len]);
    for (unsigned i = 0; i < n; ++i)
      if (lengths[i]) symbol[offs[lengths[i]]++] = static_cast<uint16_t>(i);
    unsigned code = 0, k = 0;
    for (unsigned len = 1; len <= 15; ++len, code <<= 1)
      for (unsigned i = 0; i < count[len]; ++i, ++k, ++code) {
        if (len > kFast) continue;
        unsigned rev = 0;  // the code's bits as the stream holds them
        for (unsigned bit = 0; bit < len; ++bit) rev |= ((code >> bit) & 1u) << (len - 1 - bit);
        const uint32_t sym = symbol[k];
        const uint32_t e = sym << 10 | len << 5 | (len + extra(sym));
        for (unsigned f = rev; f < (1u << kFast); f += 1u << len) fast[f] = e;
      }
    return true;
  }
  bool build(const uint8_t* lengths, unsigned n) {
    return build(lengths, n, [](uint32_t) { return 0u; });
  }
  bool build_literals(const uint8_t* lengths, unsigned n) {
    return build(lengths, n, [](uint32_t s) { return s >= 257 && s <= 285 ? unsigned{kLengthExtra[s - 257]} : 0u; });
  }
  bool build_distances(const uint8_t* lengths, unsigned n) {
    return build(lengths, n, [](uint32_t s) { return s < 30 ? unsigned{kDistanceExtra[s]} : 0u; });
  }
  // The next symbol, or -1 for bits that are no code.
  int decode(DeflateBits& b) const {
    if (const uint32_t e = fast[b.peek(kFast)]) {
      b.skip((e >> 5) & 31u);
      return static_cast<int>(e >> 10);
    }
    int code = 0, first = 0, index = 0;
    for (unsigned len = 1; len <= 15; ++len) {
      code |= static_cast<int>(b.take(1));
      const int c = count[len];
      if (code - c < first) return symbol[static_cast<size_t>(index + code - first)];
      index += c;
      first = (first + c) << 1;
      code <<= 1;
    }
    return -1;
  }
};

// Steps over the codes of a Huffman block up to its end-of-block code. A
// symbol whose codes are in the tables is skipped with its extra bits, a
// length with its distance, from one read of the stream.
bool skip_deflate_codes(DeflateBits& b, const DeflateCode& lit, const DeflateCode& dist) {
  constexpr uint64_t kMask = (1u << DeflateCode::kFast) - 1;
  for (;;) {
    if (b.overrun()) return false;
    uint64_t w = b.peek_word();
    int sym;
    if (const uint32_t e = lit.fast[w & kMask]) {
      sym = static_cast<int>(e >> 10);
      if (sym < 256) {
        b.skip(e & 31u);
        continue;
      }
      if (sym == 256) return b.skip(e & 31u), true;
      if (sym > 285) return false;
      w >>= e & 31u;
      if (const uint32_t d = dist.fast[w & kMask]) {
        if ((d >> 10) >= 30) return false;
        b.skip((e & 31u) + (d & 31u));
        continue;
      }
      b.skip(e & 31u);
    } else {
      sym = lit.decode(b);
      if (sym < 256) {
        if (sym < 0) return false;
        continue;
      }
      if (sym == 256) return true;
      sym -= 257;
      if (sym >= 29) return false;
      b.skip(kLengthExtra[sym]);
    }
    const int d = dist.decode(b);
    if (d < 0 || d >= 30) return false;
    b.skip(kDistanceExtra[d]);
  }
}

// Reads the code lengths of a dynamic block: `nlen` literal/length codes,
// then `ndist` distance codes, into `lengths`.
bool read_dynamic_lengths(DeflateBits& b, uint8_t (&lengths)[320], unsigned& nlen, unsigned& ndist) {
  static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  nlen = b.take(5) + 257;
  ndist = b.take(5) + 1;
  const unsigned ncode = b.take(4) + 4;
  if (nlen > 286 || ndist > 30) return false;
  std::fill(std::begin(lengths), std::end(lengths), uint8_t{0});
  for (unsigned i = 0; i < ncode; ++i) lengths[kOrder[i]] = static_cast<uint8_t>(b.take(3));
  DeflateCode lencode;
  if (!lencode.build(lengths, 19)) return false;
  std::fill(std::begin(lengths), std::end(lengths), uint8_t{0});
  for (unsigned i = 0; i < nlen + ndist;) {
    if (b.overrun()) return false;
    const int sym = lencode.decode(b);
    if (sym < 0) return false;
    if (sym < 16) {
      lengths[i++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint8_t len = 0;
    unsigned rep;
    if (sym == 16) {
      if (i == 0) return false;
      len = lengths[i - 1];
      rep = 3 + b.take(2);
    } else if (sym == 17) {
      rep = 3 + b.take(3);
    } else {
      rep = 11 + b.take(7);
    }
    if (i + rep > nlen + ndist) return false;
    while (rep--) lengths[i++] = len;
  }
  return lengths[256] != 0 && !b.overrun();
}

// Reads the code lengths of a dynamic block and builds its two codes.
bool read_dynamic_codes(DeflateBits& b, DeflateCode& lit, DeflateCode& dist) {
  uint8_t lengths[320];
  unsigned nlen = 0, ndist = 0;
  return read_dynamic_lengths(b, lengths, nlen, ndist) && lit.build_literals(lengths, nlen) &&
         dist.build_distances(lengths + nlen, ndist);
}

// The codes of the fixed Huffman blocks.
const std::pair<DeflateCode, DeflateCode>& fixed_deflate_codes() {
  static const std::pair<DeflateCode, DeflateCode> codes = [] {
    std::pair<DeflateCode, DeflateCode> c;
    uint8_t lengths[288];
    for (unsigned i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    c.first.build_literals(lengths, 288);
    std::fill(std::begin(lengths), std::begin(lengths) + 30, uint8_t{5});
    c.second.build_distances(lengths, 30);
    return c;
  }();
  return codes;
}

// Steps over the blocks of a complete raw DEFLATE stream of `n` bytes
// (without writing out what they hold): the bit positions of its final
// block's header and of its end. False when it is no such stream.
bool step_over_blocks(const unsigned char* s, size_t n, size_t& last_header, size_t& end_bit) {
  DeflateBits b(s, n);
  DeflateCode lit, dist;
  for (bool last = false; !last;) {
    last_header = b.pos();
    last = b.take(1) != 0;
    const uint32_t type = b.take(2);
    if (type == 0) {
      b.align();
      const uint32_t len = b.take(16), nlen = b.take(16);
      if (len != (~nlen & 0xFFFFu)) return false;
      b.skip(8 * size_t{len});
    } else if (type == 1) {
      if (!skip_deflate_codes(b, fixed_deflate_codes().first, fixed_deflate_codes().second)) return false;
    } else if (type == 2) {
      if (!read_dynamic_codes(b, lit, dist) || !skip_deflate_codes(b, lit, dist)) return false;
    } else {
      return false;
    }
    if (b.overrun()) return false;
  }
  end_bit = b.pos();
  return (end_bit + 7) / 8 == n;
}

// The end of a stream of `n` bytes that is one dynamic block, libdeflate's
// usual output for a run, found without stepping over its codes: the block
// ends with its end-of-block code, and the bits after it are zero. False
// when the stream is not one such block, or when more than one end in the
// last byte fits that (the blocks are then stepped over).
bool single_block_end(const unsigned char* s, size_t n, size_t& end_bit) {
  if (n == 0 || (s[0] & 7u) != 5u) return false;  // final-block bit set, type 2
  DeflateBits b(s, n);
  b.skip(3);
  uint8_t lengths[320];
  unsigned nlen = 0, ndist = 0;
  if (!read_dynamic_lengths(b, lengths, nlen, ndist)) return false;
  // The end-of-block code: the canonical code of its length.
  unsigned count[16] = {}, next[16] = {};
  for (unsigned i = 0; i < nlen; ++i) ++count[lengths[i]];
  count[0] = 0;
  for (unsigned len = 1, code = 0; len <= 15; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  const unsigned len = lengths[256];
  unsigned eob = next[len];
  for (unsigned i = 0; i < 256; ++i) eob += lengths[i] == len;
  unsigned in_stream = 0;  // its bits in stream order, the first lowest
  for (unsigned i = 0; i < len; ++i) in_stream |= ((eob >> i) & 1u) << (len - 1 - i);
  size_t n_found = 0;
  for (size_t e = 8 * n - 7; e <= 8 * n; ++e) {
    if (e < b.pos() + len) continue;
    if (e < 8 * n && (s[n - 1] >> (e % 8)) != 0) continue;
    DeflateBits at(s, n);
    at.skip(e - len);
    if (at.peek(len) != in_stream) continue;
    end_bit = e;
    ++n_found;
  }
  return n_found == 1;
}

// Turns a complete raw DEFLATE stream of `n` bytes into an open run (see
// GzipEncoder). False when it is no such stream.
bool open_deflate_run(unsigned char* s, size_t n, size_t& size) {
  size_t last_header = 0;  // bit positions of the final block's header
  size_t bit = 0;          // and of the stream's end
  if (!single_block_end(s, n, bit) && !step_over_blocks(s, n, last_header, bit)) return false;
  // Clear the final-block bit and everything after the stream's last bit,
  // then add the empty stored block: three zero header bits, zero padding to
  // a byte boundary, LEN 0 and NLEN 0xFFFF.
  s[last_header / 8] &= static_cast<unsigned char>(~(1u << (last_header % 8)));
  size_t end = (bit + 7) / 8;
  if (bit % 8) s[end - 1] &= static_cast<unsigned char>((1u << (bit % 8)) - 1);
  if (bit % 8 == 0 || bit % 8 > 5) s[end++] = 0;
  for (unsigned char v : {0x00, 0x00, 0xFF, 0xFF}) s[end++] = v;
  size = end;
  return true;
}

// Compresses one run (any thread).
void compress_run(const char* in, size_t len, GzipRun& run) {
  thread_local std::unique_ptr<libdeflate_compressor, LibdeflateFree> c(libdeflate_alloc_compressor(kGzipLevel));
  if (!c) throw std::bad_alloc();
  // Room for the run's end: at most one byte and the stored block's four.
  const size_t room = libdeflate_deflate_compress_bound(c.get(), len) + 8;
  if (run.capacity < room) {
    run.bytes = std::make_unique_for_overwrite<unsigned char[]>(room);
    run.capacity = room;
  }
  const size_t n = libdeflate_deflate_compress(c.get(), in, len, run.bytes.get(), run.capacity);
  if (n == 0 || !open_deflate_run(run.bytes.get(), n, run.size))
    throw std::runtime_error("Internal error: deflate run does not decode");
  run.crc = libdeflate_crc32(0, in, len);
  run.len = len;
}

}  // namespace

void compress_gzip_runs(std::span<const std::string_view> parts, std::vector<GzipRun>& runs) {
  // Where each run starts: the part and the offset in it.
  struct Start {
    size_t part, offset;
  };
  std::vector<Start> starts;
  size_t total = 0;
  for (size_t k = 0, at = 0; k < parts.size(); total += parts[k].size(), ++k)
    for (; at < total + parts[k].size(); at += kGzipBlockBytes) starts.push_back({k, at - total});
  runs.resize(starts.size());
  tbb::parallel_for(size_t{0}, starts.size(), [&](size_t r) {
    thread_local std::vector<char> in;
    in.clear();
    const size_t len = std::min(kGzipBlockBytes, total - r * kGzipBlockBytes);
    for (size_t k = starts[r].part, off = starts[r].offset; in.size() < len; ++k, off = 0) {
      const size_t n = std::min(parts[k].size() - off, len - in.size());
      in.insert(in.end(), parts[k].data() + off, parts[k].data() + off + n);
    }
    compress_run(in.data(), len, runs[r]);
  });
}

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
    s.gz_ = std::make_unique<GzipEncoder>();
    s.gz_->crc = crc32_z(0, nullptr, 0);
  }
  return s;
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
  if (!gz_) return keep(write_full(fd_, buf_.data(), n));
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
    GzipRun run;
    compress_run(g.pending.data(), g.pending.size(), run);
    g.pending.clear();
    return keep(write_runs({&run, 1}));
  }
  auto job = std::make_unique<GzipJob>();
  job->in.reserve(kGzipBlockBytes);
  std::swap(job->in, g.pending);
  GzipJob* j = job.get();
  // Enqueued: the pool's threads take it up while the caller goes on
  // outside the pool.
  g.pool->enqueue(j->tg.defer([j] {
    try {
      compress_run(j->in.data(), j->in.size(), j->run);
    } catch (...) {
      j->error = std::current_exception();
    }
    j->done.store(true, std::memory_order_release);
  }));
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
    g.pool->execute([&] { j.tg.wait(); });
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
  return writev_full(fd_, out);
}

Status OutputSink::settle_gzip(bool all) {
  if (failure_.failed()) return failure_.status();
  GzipEncoder& g = *gz_;
  if (all && !g.pending.empty()) QV_TRY(end_run());
  if (g.pool) QV_TRY(write_finished_runs(g.jobs.size()));
  if (all && !g.header_out) QV_TRY(keep(write_runs({})));
  return ok_status();
}

Status OutputSink::write_compressed(std::span<const GzipRun> runs) {
  if (!gz_) return err("Internal error: compressed runs for a plain output");
  QV_TRY(drain());
  QV_TRY(settle_gzip(true));
  return keep(write_runs(runs));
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
