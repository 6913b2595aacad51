#include "io/assoc_tsv.h"

#include "io/plink_write.h"  // BufferedFile

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <iterator>
#include <stdexcept>
#include <system_error>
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

namespace {
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                             1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17,
                             1e18, 1e19, 1e20, 1e21, 1e22};

// Rounds s (the once-rounded value of an exact product or quotient E) to the
// nearest integer. False when s lies so close to a half that the rounding of
// E itself cannot be told from s; the caller then formats exactly.
bool round_scaled(double s, uint64_t& r) {
  const double fl = std::floor(s);
  const double frac = s - fl;  // exact for s < 2^52
  const double slack = 4.0 * std::ldexp(1.0, std::ilogb(std::max(s, 1.0)) - 52);
  if (std::fabs(frac - 0.5) <= slack) return false;
  r = static_cast<uint64_t>(fl) + (frac > 0.5 ? 1 : 0);
  return true;
}

void append_four_digits(std::string& out, uint64_t f) {
  char d[4] = {static_cast<char>('0' + f / 1000), static_cast<char>('0' + f / 100 % 10),
               static_cast<char>('0' + f / 10 % 10), static_cast<char>('0' + f % 10)};
  out.append(d, 4);
}

void append_uint(std::string& out, uint64_t v) {
  char buf[24];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  out.append(p, static_cast<size_t>(buf + sizeof buf - p));
}

// Fast paths of the forms; false when the value needs the exact route.
bool fast_fixed(std::string& out, double v, int decimals) {
  const double a = std::fabs(v);
  if (!(a < 1e9)) return false;
  const uint64_t scale = decimals == 4 ? 10000 : 1000000;
  uint64_t r;
  if (!round_scaled(a * static_cast<double>(scale), r)) return false;
  if (std::signbit(v)) out += '-';
  append_uint(out, r / scale);
  out += '.';
  uint64_t f = r % scale;
  if (decimals == 6) {
    const char d[2] = {static_cast<char>('0' + f / 100000), static_cast<char>('0' + f / 10000 % 10)};
    out.append(d, 2);
    f %= 10000;
  }
  append_four_digits(out, f);
  return true;
}

bool fast_exp4(std::string& out, double v) {
  const double a = std::fabs(v);
  if (a == 0.0) {
    out += std::signbit(v) ? "-0.0000e0" : "0.0000e0";
    return true;
  }
  int e = static_cast<int>(std::floor(std::log10(a)));
  uint64_t r = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int k = 4 - e;  // a * 10^k should lie in [1e4, 1e5)
    if (k > 22 || k < -22) return false;
    const double s = k >= 0 ? a * kPow10[k] : a / kPow10[-k];
    if (s < 1e4) { --e; continue; }
    if (s >= 1e5) { ++e; continue; }
    if (!round_scaled(s, r)) return false;
    break;
  }
  if (r < 10000 || r > 100000) return false;
  if (r == 100000) {
    r = 10000;
    ++e;
  }
  if (std::signbit(v)) out += '-';
  out += static_cast<char>('0' + r / 10000);
  out += '.';
  append_four_digits(out, r % 10000);
  out += 'e';
  if (e < 0) out += '-';
  append_uint(out, static_cast<uint64_t>(e < 0 ? -e : e));
  return true;
}
}  // namespace

void append_fixed4(std::string& out, double v) {
  if (append_special(out, v)) return;
  if (fast_fixed(out, v, 4)) return;
  // fmt rounds the exact binary value, ties to even, and keeps the sign of
  // negative zero and of negative values that round to zero.
  fmt::format_to(std::back_inserter(out), "{:.4f}", v);
}

void append_fixed6(std::string& out, double v) {
  if (append_special(out, v)) return;
  if (fast_fixed(out, v, 6)) return;
  fmt::format_to(std::back_inserter(out), "{:.6f}", v);
}

void append_exp4(std::string& out, double v) {
  if (append_special(out, v)) return;
  if (fast_exp4(out, v)) return;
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
  if (pos < 0) out += '-';
  append_uint(out, pos < 0 ? 0 - static_cast<uint64_t>(pos) : static_cast<uint64_t>(pos));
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

Status assoc_tsv_writer_thread(const std::string& path, AtomicOutputFile& out, TextChannel& rx,
                               bool with_plrt, size_t buffer_capacity) {
  auto created = AtomicOutputFile::create(path);
  if (!created.ok()) {
    rx.close_receiver();
    return err(fmt::format("create {}: {}", path, created.error().msg));
  }
  out = std::move(created.value());
  // The descriptor stays open: the AtomicOutputFile owns it.
  BufferedFile file = BufferedFile::over(out.fd(), buffer_capacity);
  const auto header = with_plrt ? kAssocHeaderFull : kAssocHeaderNoPlrt;
  Status st = file.write(header.data(), header.size());
  while (st.ok()) {
    auto buf = rx.recv();
    if (!buf) break;
    st = file.write(buf->data(), buf->size());
  }
  if (!st.ok()) {
    rx.close_receiver();
    return err(fmt::format("write {}: {}", path, st.error().msg));
  }
  if (auto s = file.flush(); !s.ok()) return err(fmt::format("flush {}: {}", path, s.error().msg));
  return ok_status();
}

// ---------------------------------------------------------------------------
// Spawning side.

constexpr const char* kPanicked = "writer thread panicked for {}";

AssocTsvWriter::AssocTsvWriter(std::string path, bool with_plrt, size_t buffer_capacity)
    : path_(std::move(path)), channel_(std::make_unique<TextChannel>(kAssocChannelCapacity)) {
  try {
    thread_ = std::thread([this, with_plrt, buffer_capacity, panic = fmt::format(kPanicked, path_)] {
      try {
        writer_result_ = assoc_tsv_writer_thread(path_, file_, *channel_, with_plrt, buffer_capacity);
      } catch (...) {
        writer_result_ = thread_exception_error(panic);
        panicked_ = true;
        channel_->close_receiver();
      }
    });
  } catch (const std::system_error& e) {
    throw ThreadStartError(
        fmt::format("failed to spawn thread: {}", cannot_start_threads_error(1, e.code().value()).msg));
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
  if (panicked_) cause = fmt::format(kPanicked, path_);
  else if (!writer_result_.ok()) cause = writer_result_.error().msg;
  return err(fmt::format("writer queue send failed for {}: sending on a closed channel{}", path_,
                         cause.empty() ? std::string() : fmt::format(" ({})", cause)));
}

Status AssocTsvWriter::finish(Status scan_status) {
  join();
  Status result = scan_status;
  // An abnormal end: "writer thread panicked for {}", as a MemoryError when
  // memory ran out.
  if (panicked_) result = writer_result_;
  else if (scan_status.ok() && !writer_result_.ok()) result = writer_result_;
  if (!result.ok()) {
    file_.discard();
    return result;
  }
  if (auto s = file_.commit(); !s.ok()) return err(fmt::format("flush {}: {}", path_, s.error().msg));
  return result;
}

}  // namespace qv
