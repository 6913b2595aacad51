// Runtime services shared by every kernel: results that carry an error
// message, the work-stealing pools, environment switches, the AVX2 test and
// index validation. Nothing here touches a Python object.
#pragma once

#include <atomic>
#include <exception>
#include <semaphore>
#include <type_traits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

namespace qv {

// ---------------------------------------------------------------------------
// Errors travel as values. A kernel returns Result<T>; the binding layer turns
// the message into an exception. `kind` lets a kernel ask for a Python
// exception type other than the family's default (ValueError for argument
// checks, IOError for file errors of writers, ...).
enum class ErrKind : uint8_t {
  Default,   // the family's route decides (RuntimeError or kernel_error_to_pyerr)
  Runtime,
  Value,
  Type,
  IO,
  Index,
  Overflow,
  Memory,
  Interrupt,  // KeyboardInterrupt
  PyErrSet,   // exception route: a Python exception is already pending/stored
};

struct Error {
  ErrKind kind = ErrKind::Default;
  std::string msg;
  // The file a failure of kind IO was met on, when known. With os_errno
  // (not 0) msg is the system's description of that errno, and the error is
  // raised as OSError(errno, msg, filename).
  int os_errno = 0;
  std::string filename;
};

inline Error err(std::string msg) {
  Error e;
  e.msg = std::move(msg);
  return e;
}
inline Error err(ErrKind kind, std::string msg) {
  Error e;
  e.kind = kind;
  e.msg = std::move(msg);
  return e;
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }
  Error&& take_error() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Result of an operation with no value.
using Status = Result<std::monostate>;
inline Status ok_status() { return Status(std::monostate{}); }

// Propagate an error from an expression returning Result/Status.
#define QV_TRY(expr)                                  \
  do {                                                \
    auto&& qv_try_r_ = (expr);                        \
    if (!qv_try_r_.ok()) return qv_try_r_.take_error(); \
  } while (0)

// The fixed interruption text; any message containing it is an interruption.
inline constexpr std::string_view kInterruptedMsg = "Interrupted by user (Ctrl+C).";
inline bool is_interruption_message(std::string_view msg) {
  return msg.find(kInterruptedMsg) != std::string_view::npos;
}
inline Error interrupted_by_user_error() { return err(std::string(kInterruptedMsg)); }

// A read-only matrix of T read through its strides (in elements, any sign).
template <class T>
struct StridedMatrixView {
  const T* data = nullptr;
  size_t rows = 0, cols = 0;
  ptrdiff_t row_stride = 0, col_stride = 1;
  T at(size_t i, size_t j) const {
    return data[static_cast<ptrdiff_t>(i) * row_stride + static_cast<ptrdiff_t>(j) * col_stride];
  }
};

// Element-wise check of int64 indices against `bound`; ok for an empty span.
// Errors: "{}[{}] must be >= 0, got {}" and "{}[{}] out of range: {} >= {}".
Result<std::vector<size_t>> check_indices(std::span<const int64_t> values, uint64_t bound,
                                          std::string_view name);

// TypeError "argument '{}': The given array is not contiguous" naming the
// array parameter: the refusal of an array that is read as flat memory. The
// binding layer's require_contiguous raises it for an argument; a kernel that
// meets the layout later in its own checks names the parameter itself.
Error not_contiguous_error(std::string_view name);

// ---------------------------------------------------------------------------
// Memory.

// Whether `count` elements of `elem_bytes` bytes can be had now: the product
// does not overflow and the allocator hands out that many bytes (taken back at
// once; untouched pages cost nothing). Asked before a large buffer is made so
// that memory that cannot be had is an error value (MemoryError) everywhere,
// also under an instrumented allocator whose operator new ends the process
// instead of throwing std::bad_alloc.
bool can_allocate(size_t count, size_t elem_bytes);
// The same for rows x cols elements (the product checked too).
bool can_allocate(size_t rows, size_t cols, size_t elem_bytes);

// An allocation that cannot be had, thrown where a buffer is made in code
// that does not return Result: its text names the buffer and its size, and
// the binding layer raises it as MemoryError with that text.
class AllocationError : public std::bad_alloc {
 public:
  explicit AllocationError(std::string msg) : msg_(std::move(msg)) {}
  const char* what() const noexcept override { return msg_.c_str(); }

 private:
  std::string msg_;
};

// A thread the system would not start, thrown where a thread is started in
// code that does not return Result: the binding layer raises it as
// RuntimeError with its text (it names the count, as
// cannot_start_threads_error does).
class ThreadStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "cannot start {n} threads: {the system's text for errnum}": the message of
// every thread the system refuses.
Error cannot_start_threads_error(size_t n, int errnum);

// Whether the system runs n more threads at once now: each is started, all
// are kept alive together, then released.
bool system_runs_threads(size_t n);

// A value-initialised vector of `count` elements, or nullopt when the memory
// cannot be had.
template <class T>
std::optional<std::vector<T>> try_make_vector(size_t count) {
  if (!can_allocate(count, sizeof(T))) return std::nullopt;
  try {
    return std::vector<T>(count);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Environment switches.

// Raw read of an environment variable, serialised with the module's own
// writes of thread-count variables (see env_set). nullopt when unset.
std::optional<std::string> env_get(const char* name);
// setenv under the same lock as env_get.
void env_set(const char* name, const std::string& value);

// True for "1", "y", "on", "yes", "true" after trimming and ASCII lower-casing.
bool env_flag_enabled(const char* name);
// Trimmed, ASCII lower-cased value; nullopt when unset or blank.
std::optional<std::string> env_lowercase_value(const char* name);
// True for "0", "n", "no", "off", "false" after trimming and ASCII
// lower-casing: the test of switches that are on unless switched off.
bool env_flag_disabled(const char* name);
// Trimmed unsigned decimal (one optional leading '+', digits only, at most
// 2^64 - 1); nullopt when unset or unparsable.
std::optional<uint64_t> env_u64(const char* name);

// A switch read once per process on first fetch, then cached.
class EnvSwitch {
 public:
  explicit constexpr EnvSwitch(const char* name) : name_(name) {}
  bool get() const;

 private:
  const char* name_;
  mutable std::atomic<int8_t> state_{-1};
};

std::string ascii_lower(std::string_view s);
std::string_view trim_ws(std::string_view s);
// Byte length of the Unicode white-space character at s[p] (UTF-8), or 0.
size_t unicode_ws_len_at(std::string_view s, size_t p);
// Fields of a line split at runs of Unicode white space (no empty fields).
std::vector<std::string_view> split_unicode_ws(std::string_view line);
// The same into `out` (cleared first), reusing its storage across lines.
void split_unicode_ws(std::string_view line, std::vector<std::string_view>& out);
bool is_valid_utf8(std::string_view s);
// Every byte below 0x80.
bool is_ascii_text(std::string_view s);
// The first N fields of an ASCII line split at runs of white space (the
// fields split_unicode_ws gives for such a line) into `out`; returns how many
// were found (at most N).
namespace detail {
// ASCII white space (space, \t, \n, \v, \f, \r) by byte.
struct AsciiWsTable {
  bool ws[256] = {};
  constexpr AsciiWsTable() {
    ws[' '] = true;
    for (int c = 0x09; c <= 0x0D; ++c) ws[c] = true;
  }
};
inline constexpr AsciiWsTable kAsciiWs;
}  // namespace detail

template <size_t N>
size_t split_ascii_ws_prefix(std::string_view line, std::string_view (&out)[N]) {
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  const auto* const end = p + line.size();
  size_t k = 0;
  while (k < N) {
    while (p != end && detail::kAsciiWs.ws[*p]) ++p;
    if (p == end) break;
    const auto* start = p;
    while (p != end && !detail::kAsciiWs.ws[*p]) ++p;
    out[k++] = std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
  }
  return k;
}
// A value in messages: "NaN", else the shortest text that reads back the same
// double ("inf", "-inf", "0.5", "1e+300").
std::string value_text(double v);

// ---------------------------------------------------------------------------
// CPU features.

// Processor reports AVX2 and the OS saves the YMM state. Cached per process.
bool cpu_has_avx2();

// ---------------------------------------------------------------------------
// Thread pools.
//
// threads == 0 runs on the process-wide pool (WORKPOOL_NUM_THREADS when set
// and positive, else the logical CPUs); threads == n > 0 on the calling
// thread's cached pool of n threads.

using PoolHandle = std::shared_ptr<tbb::task_arena>;

// After fork(). A child has only the thread that forked; the pools' workers
// are gone, and the thread library's state came along as it was at that
// instant, locks a worker held included. A child made after this process
// started pool threads (and that child's own children) therefore never
// enters the thread library: every parallel step, task and pool of the
// module runs on the calling thread there, and pools made before the fork
// are left alone, never entered or destroyed. Set in the child, before the
// child runs any code of its own.
//
// The same holds for the rest of the process once the system refused one of
// the pool library's own workers while the module was starting them (see
// PoolUse): the library's state is damaged from then on (it counts a worker
// that never ran as running, and the arena that asked for it waits for ever
// at its next change of demand).
namespace pool_state {
inline std::atomic<bool> started{false};
inline std::atomic<bool> lost_to_fork{false};
inline std::atomic<bool> lost_to_refusal{false};
// Open PoolUse scopes on this thread.
inline thread_local int use_depth = 0;
}  // namespace pool_state

inline bool pools_lost() noexcept {
  return pool_state::lost_to_fork.load(std::memory_order_relaxed) ||
         pool_state::lost_to_refusal.load(std::memory_order_relaxed);
}
// Records that pool threads may exist from now on (any use of the library).
inline void note_pools_started() noexcept {
  if (!pool_state::started.load(std::memory_order_relaxed))
    pool_state::started.store(true, std::memory_order_relaxed);
}

// The module's use of the pools for the life of the scope: an arena
// entered, a parallel step, a task handed to a pool (which holds a use of
// its own until it ends, see hold). Every entry into the pool library goes
// through one.
//
// The library starts its worker threads itself when work first needs them,
// on whichever thread asks: a worker waking others (where a thread the
// system refuses ends the process) or a caller (where the error leaves the
// library damaged). So the module starts them itself (start_pool_workers)
// and keeps the library's limit on workers at the number it has seen
// running, so that no demand ever needs a thread the library has not
// started. New workers are started only while no use is open: a thread
// outside every pool that opens one meanwhile waits until the start ends.
// Uses opened inside an open one or inside a pool task count as that one.
class PoolUse {
 public:
  PoolUse() {
    if (pools_lost()) {
      serial_ = true;
      return;
    }
    if (pool_state::use_depth == 0) {
      counted_ = begin();
      if (pools_lost()) {  // the first start of workers met a refusal
        if (counted_) end();
        counted_ = false;
        serial_ = true;
        return;
      }
    }
    ++pool_state::use_depth;
    note_pools_started();
  }
  ~PoolUse() {
    if (serial_) return;
    --pool_state::use_depth;
    if (counted_) end();
  }
  PoolUse(const PoolUse&) = delete;
  PoolUse& operator=(const PoolUse&) = delete;

  // The pools are lost (see pool_state): run the work on the calling thread.
  bool serial() const { return serial_; }
  // A use beyond the scope, for a task handed to a pool while this one is
  // open; the task's end calls release.
  static void hold() noexcept;
  static void release() noexcept;

 private:
  static bool begin();
  static void end() noexcept;
  bool serial_ = false;
  bool counted_ = false;
};

// Hands f to a pool through `submit` (which takes the task's body) with a
// use held for it until it ends: the body runs f once, then releases the
// use; a hand-off that throws releases it at once.
template <class Submit, class F>
void submit_held(Submit&& submit, F&& f) {
  PoolUse::hold();
  try {
    submit([g = std::forward<F>(f)]() {
      struct Release {
        ~Release() { PoolUse::release(); }
      } release;
      g();
    });
  } catch (...) {
    PoolUse::release();
    throw;
  }
}

// The logical CPUs the calling thread may run on (its affinity mask, which
// taskset, cpusets and batch schedulers narrow), as nproc counts them; the
// machine's count when the mask cannot be read. At least 1. Every "all
// logical CPUs" default uses this.
size_t usable_cpu_count();

// The process-wide pool, built on first use. While the system cannot start
// its threads (a process at its thread or pids limit), the caller-only pool
// stands in for it, and the next use tries again.
tbb::task_arena& global_pool();
// A pool of the calling thread alone: entered, it runs every parallel step
// on the caller and needs no thread of the library; work enqueued on it runs
// at once on the calling thread (enqueue_in_arena, PoolTasks::enqueue_in).
tbb::task_arena& caller_only_pool();
// The process-wide pool if some work has built it already; null otherwise
// (work that may go either way leaves the pool's size to a later caller).
tbb::task_arena* global_pool_if_built();

// No exception leaves a thread the module starts: its body catches every one
// and hands the joining side this error value instead (call it inside the
// catch block). Memory that could not be had (std::bad_alloc,
// std::length_error) gives MemoryError "{what}: cannot allocate memory"; any
// other exception gives `what` alone (the thread's "ended abnormally" text).
// With too little memory left for the text: MemoryError "out of memory".
Error thread_exception_error(std::string_view what) noexcept;

// Runs `side` on a thread of its own while the calling thread runs `main`,
// and joins it on every way out of `main` (an exception of `main` still
// leaves after the join). Returns what `side` returned, or
// thread_exception_error(what) when it threw. When no thread can be started,
// `side` runs on the calling thread after `main`.
template <class Side, class Main>
Status run_beside(std::string_view what, Side&& side, Main&& main) {
  Status side_status = ok_status();
  auto guarded = [&]() noexcept {
    try {
      side_status = side();
    } catch (...) {
      side_status = thread_exception_error(what);
    }
  };
  std::thread worker;
  try {
    worker = std::thread(guarded);
  } catch (...) {
  }
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{worker};
  const bool started = worker.joinable();
  main();
  if (started) worker.join();
  else guarded();
  return side_status;
}

// Marks the calling thread as running inside one of the module's pools for
// the life of the scope (see in_pool_worker).
class PoolScope {
 public:
  PoolScope();
  ~PoolScope();
  PoolScope(const PoolScope&) = delete;
  PoolScope& operator=(const PoolScope&) = delete;
};

// arena.execute(f); with the pools lost, f on the calling thread.
template <class F>
auto enter_arena(tbb::task_arena& arena, F&& f) -> decltype(f()) {
  PoolUse use;
  if (use.serial()) return f();
  return arena.execute(std::forward<F>(f));
}

// arena.enqueue(f): f runs on one of the arena's threads while the caller
// goes on. With the pools lost, or on the caller-only pool, f runs at once
// on the calling thread.
template <class F>
void enqueue_in_arena(tbb::task_arena& arena, F&& f) {
  PoolUse use;
  if (use.serial()) {
    f();
    return;
  }
  if (&arena == &caller_only_pool()) {
    arena.execute([&] { f(); });
    return;
  }
  submit_held([&](auto&& task) { arena.enqueue(std::move(task)); }, std::forward<F>(f));
}

// Runs f inside `arena`, the calling thread joining it.
template <class F>
auto run_in_arena(tbb::task_arena& arena, F&& f) -> decltype(f()) {
  return enter_arena(arena, [&]() -> decltype(f()) {
    PoolScope scope;
    return f();
  });
}

// A tbb::task_group that becomes nothing once the pools are lost: run() then
// runs f at once on the calling thread, and wait() has nothing to wait for
// (the tasks of a group made before a fork are gone with the parent's
// threads).
class PoolTasks {
 public:
  PoolTasks() = default;
  ~PoolTasks() {
    // A group the parent still had tasks in would wait for them for ever.
    if (!pools_lost()) delete group_;
  }
  PoolTasks(const PoolTasks&) = delete;
  PoolTasks& operator=(const PoolTasks&) = delete;

  template <class F>
  void run(F&& f) {
    PoolUse use;
    if (use.serial()) {
      f();
      return;
    }
    submit_held([&](auto&& task) { group().run(std::move(task)); }, std::forward<F>(f));
  }
  template <class F>
  void run_and_wait(F&& f) {
    PoolUse use;
    if (use.serial()) {
      f();
      return;
    }
    group().run_and_wait(std::forward<F>(f));
  }
  // f as a task of this group on `arena`'s threads, the caller going on
  // (on the caller-only pool: f at once, on the calling thread).
  template <class F>
  void enqueue_in(tbb::task_arena& arena, F&& f) {
    PoolUse use;
    if (use.serial()) {
      f();
      return;
    }
    if (&arena == &caller_only_pool()) {
      arena.execute([&] { f(); });
      return;
    }
    submit_held([&](auto&& task) { arena.enqueue(group().defer(std::move(task))); }, std::forward<F>(f));
  }
  void wait() {
    if (!group_) return;
    PoolUse use;
    if (!use.serial()) group_->wait();
  }

 private:
  tbb::task_group& group() {
    if (!group_) group_ = new tbb::task_group;
    return *group_;
  }
  tbb::task_group* group_ = nullptr;
};

// Runs f inside the process-wide pool.
template <class F>
auto run_in_global_pool(F&& f) -> decltype(f()) {
  return run_in_arena(global_pool(), std::forward<F>(f));
}
// Size of the process-wide pool.
size_t global_pool_size();
// Sizes the process-wide pool to n (>= 1) threads: before first use it fixes
// the size it will be built with; afterwards a pool of n threads replaces it
// for every later use. A parallel step already running (another thread's
// call) finishes on the pool it started on. Error when the system cannot run
// n threads at once (the message of make_thread_pool's check).
Status set_global_pool_size(size_t n);

// Calling thread's cached pool of `threads` (>= 1) workers, made by
// make_thread_pool on first use (a failure is not cached).
// Error: "workpool pool: {}".
Result<PoolHandle> cached_thread_pool(size_t threads);

// A new pool of exactly `threads` workers (families that make a private pool
// per call use this too). Its workers are started first (see PoolUse), so a
// pool that cannot have them is an error, never an abort or a hang. Asked
// for from inside a pool, or while other work keeps the pools busy, it takes
// the workers already running (the caller-only pool when none run). Once the
// pools are lost, a pool that is never entered. Error (RuntimeError):
// "workpool pool: {}" naming the thread count.
Result<PoolHandle> make_thread_pool(size_t threads);

// A chosen pool for one call; runs work inside it so nested parallel steps
// use the same pool.
class Pool {
 public:
  // threads == 0: the process-wide pool.
  static Result<Pool> for_threads(size_t threads);
  // Runs f inside the pool; the calling thread joins the pool for it.
  template <class F>
  auto run(F&& f) -> decltype(f()) {
    return run_in_arena(arena(), std::forward<F>(f));
  }
  // Runs f on one of the pool's own worker threads while the caller blocks
  // outside the pool (families whose whole loop runs in a private pool).
  template <class F>
  auto run_on_worker(F&& f) -> decltype(f()) {
    using R = decltype(f());
    std::binary_semaphore done{0};
    std::exception_ptr ex;
    std::optional<std::conditional_t<std::is_void_v<R>, int, R>> out;
    if (pools_lost()) return run(std::forward<F>(f));
    enqueue_in_arena(arena(), [&] {
      PoolScope scope;
      try {
        if constexpr (std::is_void_v<R>) { f(); out.emplace(0); }
        else out.emplace(f());
      } catch (...) {
        ex = std::current_exception();
      }
      done.release();
    });
    done.acquire();
    if (ex) std::rethrow_exception(ex);
    if constexpr (!std::is_void_v<R>) return std::move(*out);
  }
  tbb::task_arena& arena() { return handle_ ? *handle_ : global_pool(); }
  size_t size() { return pools_lost() ? 1 : static_cast<size_t>(arena().max_concurrency()); }

 private:
  PoolHandle handle_;
};

// Number of threads of the pool the caller currently runs in (the process-wide
// pool for a thread outside any pool).
size_t current_pool_threads();

// True inside one of the module's pools: in a task, or in a functor run by
// run_in_arena. TBB's own thread index cannot tell this: asking for it
// attaches the thread to TBB's implicit arena for good.
bool in_pool_worker();

}  // namespace qv

namespace qv {

// Progress points of long loops. The binding layer implements it over a Python
// callback; kernels only see this interface. point() is called by the thread
// that drives the loop, between blocks; an error ends the operation.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // True when a Python callback was given (families that report only then).
  virtual bool has_callback() const = 0;
  // Signal check, then the callback when given.
  virtual Status point(uint64_t done, uint64_t total) = 0;
  // Signal check only.
  virtual Status check_interrupt() = 0;
  // Signal check, then the callback as (done, total, rel); when that call
  // raises TypeError the callback is called again as (done, total). A
  // failure of the check or of the call that counts is "{type}: {text}".
  virtual Status point_rel(uint64_t done, uint64_t total, double rel) { return point(done, total); }
};

// A sink that never stops the loop (C++ tests, benchmarks).
class NoProgress final : public ProgressSink {
 public:
  bool has_callback() const override { return false; }
  Status point(uint64_t, uint64_t) override { return ok_status(); }
  Status check_interrupt() override { return ok_status(); }
};

}  // namespace qv
