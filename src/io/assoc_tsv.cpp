#include "io/assoc_tsv.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <iterator>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace qv {

// ---------------------------------------------------------------------------
// Number forms.

namespace {
// NaN and the infinities print the same in both forms.
bool append_special(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}
}  // namespace

void append_fixed4(std::string& out, double v) {
  if (append_special(out, v)) return;
  // fmt rounds the exact binary value, ties to even, and keeps the sign of
  // negative zero and of negative values that round to zero.
  fmt::format_to(std::back_inserter(out), "{:.4f}", v);
}

void append_exp4(std::string& out, double v) {
  if (append_special(out, v)) return;
  char buf[40];
  auto end = fmt::format_to_n(buf, sizeof buf, "{:.4e}", v).out;
  // fmt writes the exponent as e+05 / e-05: drop the plus sign and the
  // leading zeros.
  char* e = buf;
  while (e < end && *e != 'e') ++e;
  out.append(buf, static_cast<size_t>(e + 1 - buf));
  const char* p = e + 1;
  if (*p == '-') out += *p++;
  else if (*p == '+') ++p;
  while (p + 1 < end && *p == '0') ++p;
  out.append(p, static_cast<size_t>(end - p));
}

void append_assoc_line(std::string& out, std::string_view chrom, int64_t pos,
                       std::string_view allele0, std::string_view allele1, float maf,
                       double beta, double se, double pwald, std::optional<double> plrt) {
  out.append(chrom);
  out += '\t';
  fmt::format_to(std::back_inserter(out), "{}", pos);
  out += '\t';
  out.append(allele0);
  out += '\t';
  out.append(allele1);
  out += '\t';
  append_fixed4(out, static_cast<double>(maf));
  out += '\t';
  append_fixed4(out, beta);
  out += '\t';
  append_fixed4(out, se);
  out += '\t';
  append_exp4(out, pwald);
  if (plrt) {
    out += '\t';
    append_exp4(out, *plrt);
  }
  out += '\n';
}

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text (possibly a static string).
  const char* s = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", s, errnum);
}

// ---------------------------------------------------------------------------
// Channel.

bool TextChannel::send(std::string buf) {
  std::unique_lock<std::mutex> lk(mu_);
  can_send_.wait(lk, [&] { return !receiver_open_ || queue_.size() < capacity_; });
  if (!receiver_open_) return false;
  queue_.push_back(std::move(buf));
  can_recv_.notify_one();
  return true;
}

std::optional<std::string> TextChannel::recv() {
  std::unique_lock<std::mutex> lk(mu_);
  can_recv_.wait(lk, [&] { return !sender_open_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  std::string b = std::move(queue_.front());
  queue_.pop_front();
  can_send_.notify_one();
  return b;
}

void TextChannel::close_sender() {
  std::lock_guard<std::mutex> lk(mu_);
  sender_open_ = false;
  can_recv_.notify_all();
}

void TextChannel::close_receiver() {
  std::lock_guard<std::mutex> lk(mu_);
  receiver_open_ = false;
  queue_.clear();
  can_send_.notify_all();
}

// ---------------------------------------------------------------------------
// Writer thread.

namespace {
// write(2) until every byte is out; the errno of a failure.
int write_all(int fd, const char* p, size_t len) {
  while (len > 0) {
    const ssize_t w = ::write(fd, p, len);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    len -= static_cast<size_t>(w);
  }
  return 0;
}

// A fixed-capacity write buffer over a file descriptor.
class BufferedFile {
 public:
  BufferedFile(int fd, size_t capacity) : fd_(fd), capacity_(capacity) { buf_.reserve(capacity); }
  ~BufferedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  size_t free_room() const { return capacity_ - buf_.size(); }
  // errno of a failed write, 0 on success.
  int append(const char* p, size_t len) {
    if (len == 0) return 0;
    if (len < free_room()) {
      buf_.insert(buf_.end(), p, p + len);
      return 0;
    }
    if (int e = write_out()) return e;
    if (len >= capacity_) return write_all(fd_, p, len);
    buf_.insert(buf_.end(), p, p + len);
    return 0;
  }
  int write_out() {
    if (buf_.empty()) return 0;
    const int e = write_all(fd_, buf_.data(), buf_.size());
    buf_.clear();
    return e;
  }

 private:
  int fd_;
  size_t capacity_;
  std::vector<char> buf_;
};
}  // namespace

Status assoc_tsv_writer_thread(const std::string& path, TextChannel& rx, bool with_plrt,
                               size_t buffer_capacity) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int e = errno;
    rx.close_receiver();
    return err(fmt::format("create {}: {}", path, os_error_text(e)));
  }
  BufferedFile file(fd, buffer_capacity);
  const auto header = with_plrt ? kAssocHeaderFull : kAssocHeaderNoPlrt;
  if (int e = file.append(header.data(), header.size())) {
    rx.close_receiver();
    return err(fmt::format("write {}: {}", path, os_error_text(e)));
  }
  while (auto buf = rx.recv()) {
    if (int e = file.append(buf->data(), buf->size())) {
      rx.close_receiver();
      (void)file.write_out();  // a last attempt; its error is not reported
      return err(fmt::format("write {}: {}", path, os_error_text(e)));
    }
  }
  if (int e = file.write_out()) return err(fmt::format("flush {}: {}", path, os_error_text(e)));
  return ok_status();
}

// ---------------------------------------------------------------------------
// Spawning side.

AssocTsvWriter::AssocTsvWriter(std::string path, bool with_plrt, size_t buffer_capacity)
    : path_(std::move(path)), channel_(std::make_unique<TextChannel>(kAssocChannelCapacity)) {
  try {
    thread_ = std::thread([this, with_plrt, buffer_capacity] {
      try {
        writer_result_ = assoc_tsv_writer_thread(path_, *channel_, with_plrt, buffer_capacity);
      } catch (...) {
        panicked_ = true;
        channel_->close_receiver();
      }
    });
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
}

AssocTsvWriter::~AssocTsvWriter() { join(); }

void AssocTsvWriter::join() {
  if (joined_) return;
  joined_ = true;
  channel_->close_sender();
  if (thread_.joinable()) thread_.join();
}

Status AssocTsvWriter::send(std::string buf) {
  if (!joined_ && channel_->send(std::move(buf))) return ok_status();
  // The writer has stopped: it ends right after closing its end, so joining
  // here is short and lets the message carry the writer's own cause.
  join();
  std::string cause;
  if (panicked_) cause = fmt::format("writer thread panicked for {}", path_);
  else if (!writer_result_.ok()) cause = writer_result_.error().msg;
  return err(fmt::format("writer queue send failed for {}: sending on a closed channel{}", path_,
                         cause.empty() ? std::string() : fmt::format(" ({})", cause)));
}

Status AssocTsvWriter::finish(Status scan_status) {
  join();
  if (panicked_) return err(fmt::format("writer thread panicked for {}", path_));
  if (!scan_status.ok()) return scan_status;
  if (!writer_result_.ok()) return writer_result_;
  return scan_status;
}

}  // namespace qv
