// Association TSV files: the exact number forms of their columns, the line
// builders, and the background writer thread behind every scan that writes
// one. A scan formats each block's lines into one text buffer and hands it to
// the writer through a bounded channel; the writer creates the file, writes
// the header, appends the buffers in arrival order and flushes at the end.
// The file is whole or absent: it is written under a temporary name and takes
// its final name only when the scan and the writer have both succeeded.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "io/atomic_file.h"
#include "stats/common.h"

namespace qv {

// ---------------------------------------------------------------------------
// Number forms.

// Fixed notation with four decimals, correctly rounded from the exact binary
// value (ties to even), never an exponent, "-" also for negative zero; NaN
// prints "NaN", the infinities "inf" and "-inf".
void append_fixed4(std::string& out, double v);
// The same with six decimals.
void append_fixed6(std::string& out, double v);
// One digit, ".", four digits, "e", the decimal exponent without "+" and
// without leading zeros (1.2346e-5, 1.0000e0); NaN, inf, -inf as above.
void append_exp4(std::string& out, double v);

inline constexpr std::string_view kAssocHeaderFull =
    "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald\tplrt\n";
inline constexpr std::string_view kAssocHeaderNoPlrt =
    "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald\n";

// One data line: chrom, pos, allele0, allele1 as text, maf/beta/se fixed,
// pwald (and plrt when given) in exponent form, ended by "\n".
void append_assoc_line(std::string& out, std::string_view chrom, int64_t pos,
                       std::string_view allele0, std::string_view allele1, float maf,
                       double beta, double se, double pwald, std::optional<double> plrt);

// ---------------------------------------------------------------------------
// Bounded channel of text buffers, one sender and one receiver.

class TextChannel {
 public:
  explicit TextChannel(size_t capacity) : capacity_(capacity) {}
  // Waits while the queue is full. False when the receiver is gone.
  bool send(std::string buf);
  // Waits for a buffer; nullopt once the sender is gone and the queue empty.
  std::optional<std::string> recv();
  void close_sender();
  void close_receiver();

 private:
  std::mutex mu_;
  std::condition_variable can_send_, can_recv_;
  std::deque<std::string> queue_;
  size_t capacity_;
  bool sender_open_ = true;
  bool receiver_open_ = true;
};

inline constexpr size_t kAssocChannelCapacity = 4;
inline constexpr size_t kAssocWriterBufferMain = size_t{64} << 20;
inline constexpr size_t kAssocWriterBufferSmall = size_t{16} << 20;

// Body of the writer thread: creates `file` for `path` (AtomicOutputFile:
// mode 0666 before the umask, not yet renamed into place), writes the header
// and every received buffer through a buffered writer of `buffer_capacity`
// bytes, flushes when the channel closes. The caller commits or discards the
// file. Errors: "create {}: {}", "write {}: {}", "flush {}: {}". On an error
// the receiving end is closed at once so that later sends fail.
Status assoc_tsv_writer_thread(const std::string& path, AtomicOutputFile& file, TextChannel& rx,
                               bool with_plrt, size_t buffer_capacity);

// The scan's side: owns the channel and the writer thread. The thread is
// always joined, by finish() or, on any other way out, by the destructor, so
// no writer outlives the scan that started it.
class AssocTsvWriter {
 public:
  // Starts the writer thread. A thread that cannot be started throws
  // ThreadStartError "failed to spawn thread: cannot start 1 threads: {}"
  // (a RuntimeError at the binding layer).
  AssocTsvWriter(std::string path, bool with_plrt = true,
                 size_t buffer_capacity = kAssocWriterBufferMain);
  ~AssocTsvWriter();
  AssocTsvWriter(const AssocTsvWriter&) = delete;
  AssocTsvWriter& operator=(const AssocTsvWriter&) = delete;

  // Hands one block's text to the writer (waits while four are queued). When
  // the writer has already stopped: "writer queue send failed for {}:
  // sending on a closed channel ({the writer's own message})".
  Status send(std::string buf);

  // Drops the sender, joins the writer and combines: a writer that ended
  // abnormally gives "writer thread panicked for {}", else the scan's own
  // error, else the writer's error, else the scan's result. Only when all
  // succeeded is the file synced and renamed into place ("flush {}: {}" on
  // failure); otherwise it is removed and an earlier file stays as it was.
  // A writer destroyed without finish() removes its file too.
  Status finish(Status scan_status);

  const std::string& path() const { return path_; }

 private:
  void join();

  std::string path_;
  AtomicOutputFile file_;  // written by the writer thread until it is joined
  std::unique_ptr<TextChannel> channel_;
  std::thread thread_;
  Status writer_result_ = ok_status();
  bool panicked_ = false;
  bool joined_ = false;
};

}  // namespace qv
