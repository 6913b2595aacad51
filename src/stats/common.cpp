#include "stats/common.h"

#include "math/bitwise.h"

#include <cpuid.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <thread>

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task.h>

namespace qv {

Result<std::vector<size_t>> check_indices(std::span<const int64_t> values, uint64_t bound,
                                          std::string_view name) {
  std::vector<size_t> out;
  out.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const int64_t v = values[i];
    if (v < 0) return err(fmt::format("{}[{}] must be >= 0, got {}", name, i, v));
    if (static_cast<uint64_t>(v) >= bound)
      return err(fmt::format("{}[{}] out of range: {} >= {}", name, i, v, bound));
    out.push_back(static_cast<size_t>(v));
  }
  return out;
}

Error not_contiguous_error(std::string_view name) {
  return err(ErrKind::Type, fmt::format("argument '{}': The given array is not contiguous", name));
}

// --------------------------------------------------------------------------
// Memory.

bool can_allocate(size_t count, size_t elem_bytes) {
  size_t bytes;
  if (__builtin_mul_overflow(count, elem_bytes, &bytes)) return false;
  if (bytes > static_cast<size_t>(PTRDIFF_MAX)) return false;
  void* p = std::malloc(bytes);
  if (!p) return false;
  std::free(p);
  return true;
}

bool can_allocate(size_t rows, size_t cols, size_t elem_bytes) {
  size_t count;
  return !__builtin_mul_overflow(rows, cols, &count) && can_allocate(count, elem_bytes);
}

// --------------------------------------------------------------------------
// Environment.

namespace {
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

// Valid UTF-8 check: a value that is not valid Unicode counts as unset.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Unicode white space as a trim predicate, over UTF-8 text. Returns the byte
// length of the white-space character at `p`, or 0.
size_t ws_len_at(std::string_view s, size_t p) {
  const auto c = static_cast<unsigned char>(s[p]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0x80) return 0;  // other ASCII
  auto tail = s.substr(p);
  static constexpr std::string_view kMulti[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto m : kMulti)
    if (tail.starts_with(m)) return m.size();
  return 0;
}
}  // namespace

size_t unicode_ws_len_at(std::string_view s, size_t p) { return ws_len_at(s, p); }

std::string value_text(double v) { return std::isnan(v) ? std::string("NaN") : fmt::format("{}", v); }

bool is_valid_utf8(std::string_view s) { return valid_utf8(s); }

bool is_ascii_text(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t acc = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    acc |= w;
  }
  for (; n > 0; ++p, --n) acc |= static_cast<unsigned char>(*p);
  return (acc & 0x8080808080808080ull) == 0;
}

std::vector<std::string_view> split_unicode_ws(std::string_view line) {
  std::vector<std::string_view> out;
  split_unicode_ws(line, out);
  return out;
}

void split_unicode_ws(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0, start = 0;
  bool in_field = false;
  while (i < line.size()) {
    const auto c = static_cast<unsigned char>(line[i]);
    const size_t l = c < 0x80 ? (c == ' ' || (c >= 0x09 && c <= 0x0D)) : ws_len_at(line, i);
    if (l) {
      if (in_field) out.push_back(line.substr(start, i - start));
      in_field = false;
      i += l;
    } else {
      if (!in_field) start = i;
      in_field = true;
      ++i;
    }
  }
  if (in_field) out.push_back(line.substr(start));
}

std::string_view trim_ws(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t l = ws_len_at(s, b);
    if (!l) break;
    b += l;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last UTF-8 character.
    size_t p = e - 1;
    while (p > b && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
    size_t l = ws_len_at(s, p);
    if (!l || p + l != e) break;
    e = p;
  }
  return s.substr(b, e - b);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> env_get(const char* name) {
  std::lock_guard<std::mutex> lk(env_mutex());
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void env_set(const char* name, const std::string& value) {
  std::lock_guard<std::mutex> lk(env_mutex());
  ::setenv(name, value.c_str(), 1);
}

bool env_flag_enabled(const char* name) {
  auto v = env_get(name);
  if (!v || !valid_utf8(*v)) return false;
  const std::string s = ascii_lower(trim_ws(*v));
  return s == "1" || s == "y" || s == "on" || s == "yes" || s == "true";
}

bool env_flag_disabled(const char* name) {
  auto v = env_get(name);
  if (!v) return false;
  const std::string s = ascii_lower(trim_ws(*v));
  return s == "0" || s == "n" || s == "no" || s == "off" || s == "false";
}

std::optional<uint64_t> env_u64(const char* name) {
  auto v = env_get(name);
  uint64_t x;
  if (!v || !parse_u64_plus(std::string(trim_ws(*v)), x)) return std::nullopt;
  return x;
}

std::optional<std::string> env_lowercase_value(const char* name) {
  auto v = env_get(name);
  if (!v || !valid_utf8(*v)) return std::nullopt;
  auto t = trim_ws(*v);
  if (t.empty()) return std::nullopt;
  return ascii_lower(t);
}

bool EnvSwitch::get() const {
  int8_t s = state_.load(std::memory_order_acquire);
  if (s < 0) {
    // Concurrent first fetches all read the same environment value; the
    // first store wins and every reader returns the stored value.
    int8_t fresh = env_flag_enabled(name_) ? 1 : 0;
    int8_t expected = -1;
    state_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel);
    s = state_.load(std::memory_order_acquire);
  }
  return s == 1;
}

// --------------------------------------------------------------------------
// CPU features.

bool cpu_has_avx2() {
  static const bool has = [] {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool osxsave = (c & (1u << 27)) != 0;
    const bool avx = (c & (1u << 28)) != 0;
    if (!osxsave || !avx) return false;
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 0x6) != 0x6) return false;  // XMM and YMM state saved by the OS
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & (1u << 5)) != 0;
  }();
  return has;
}

// --------------------------------------------------------------------------
// Pools.

Error cannot_start_threads_error(size_t n, int errnum) {
  return err(ErrKind::Runtime, fmt::format("cannot start {} threads: {}", n, std::strerror(errnum)));
}

namespace {
// Stack size of the pool library's worker threads on 64-bit systems.
constexpr size_t kWorkerStackBytes = size_t{4} << 20;

// Most threads the system lets this process run: the kernel's thread limit,
// the user's process limit, and what the pool library can count.
size_t system_thread_limit() {
  size_t limit = static_cast<size_t>(INT_MAX) - 1;
  if (FILE* f = std::fopen("/proc/sys/kernel/threads-max", "r")) {
    unsigned long long v = 0;
    if (std::fscanf(f, "%llu", &v) == 1 && v > 0) limit = std::min<size_t>(limit, v);
    std::fclose(f);
  }
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NPROC, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    limit = std::min<size_t>(limit, static_cast<size_t>(rl.rlim_cur));
  return limit;
}

// Shows that the system runs `n` more threads of the workers' stack size
// besides the `running` workers of a pool of `named` threads: starts them,
// keeps them alive together, then releases them. A system that cannot is
// reported, naming the pool's count, before the pool library is asked for
// a thread. Error: the reason alone.
Status probe_threads(size_t n, size_t named, size_t running) {
  const size_t limit = system_thread_limit();
  if (named > limit)
    return err(fmt::format("cannot start {} threads: the system allows at most {}", named, limit));
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  } gate;
  pthread_attr_t attr;
  if (int e = ::pthread_attr_init(&attr)) return cannot_start_threads_error(named, e);
  (void)::pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  std::vector<pthread_t> started;
  int failure = 0;
  try {
    started.reserve(n);
  } catch (const std::bad_alloc&) {
    failure = ENOMEM;
  }
  auto wait_open = [](void* arg) -> void* {
    auto* g = static_cast<Gate*>(arg);
    std::unique_lock<std::mutex> lk(g->m);
    g->cv.wait(lk, [g] { return g->open; });
    return nullptr;
  };
  for (size_t i = 0; i < n && failure == 0; ++i) {
    pthread_t t;
    failure = ::pthread_create(&t, &attr, wait_open, &gate);
    if (failure == 0) started.push_back(t);
  }
  ::pthread_attr_destroy(&attr);
  {
    std::lock_guard<std::mutex> lk(gate.m);
    gate.open = true;
  }
  gate.cv.notify_all();
  for (pthread_t t : started) ::pthread_join(t, nullptr);
  if (failure != 0)
    return err(fmt::format("cannot start {} threads: thread {} failed to start: {}", named,
                           running + started.size() + 1, std::strerror(failure)));
  return ok_status();
}

}  // namespace

bool system_runs_threads(size_t n) { return probe_threads(n, n, 0).ok(); }

namespace {
// --------------------------------------------------------------------------
// Starting the pool library's workers (see PoolUse).
//
// Left to itself the library starts a worker when the demand of its arenas
// first exceeds the workers it has: on the thread that raised the demand
// (a caller, or a worker waking two more, where a refused start ends the
// process), and a refused start leaves a worker counted as running that
// never runs and an arena that waits for ever at its next change of demand.
// The library never wants more workers than its limit (max_allowed_parallelism
// less one), and keeps the workers it started. So the module holds that
// limit at the number of workers it has seen running, and raises it one
// worker at a time, from the thread that needs a bigger pool, while no other
// work of the module is on the pools: each new worker is asked for by an
// arena of one slot while all the workers before it are held busy in arenas
// like it, so that the library starts exactly that one thread, on this
// thread, where a refusal arrives as an exception. The system is first shown
// to run the new threads (probe_threads), so a refusal there is rare: only
// when the limit is reached in between. After one, the library is not
// entered again (pool_state::lost_to_refusal).

// The library's control of its limit, ended through the library's own call
// rather than its destructor: a raise takes effect when the previous limit
// ends, and may then start a thread (for work of another library, or an
// arena whose demand outlived its work), whose refusal must arrive here as
// an exception, which a destructor cannot pass on.
struct LimitControl {
  alignas(tbb::global_control) unsigned char bytes[sizeof(tbb::global_control)];
  tbb::global_control& get() { return *std::launder(reinterpret_cast<tbb::global_control*>(bytes)); }
};

std::mutex g_start_mutex;                       // one start of workers at a time
std::atomic<size_t> g_workers{0};               // workers seen running at once
std::atomic<bool> g_limit_set{false};           // the limit below is in force
LimitControl* g_limit = nullptr;                // guarded by g_start_mutex; kept to the end
size_t g_library_max_workers = SIZE_MAX;        // the library's own cap, once met

// Open uses of the pools (PoolUse) and the gate that new ones wait at while
// workers are being started.
std::atomic<size_t> g_uses{0};
std::atomic<bool> g_gate_closed{false};
std::mutex g_gate_mutex;
std::condition_variable g_gate_cv;

// How long a start of workers waits for the other uses of the pools to end
// before it gives up (a helper thread of a running call may be waiting at
// the gate for its caller's use to end), and for a started worker to take up
// the arena that asked for it.
constexpr auto kUsesEndWait = std::chrono::seconds(1);
constexpr auto kWorkerArrivalWait = std::chrono::seconds(10);

bool in_pool_task() { return tbb::task::current_context() != nullptr; }

// The library's limit on workers set to n (the stricter of two limits holds:
// a raise takes effect when the previous one ends). Raised by one at a time,
// it lets the library start at most one thread, on this thread. Throws the
// library's error for a thread the system refused.
void set_worker_limit(size_t n) {
  auto next = std::make_unique<LimitControl>();
  new (next->bytes) tbb::global_control(tbb::global_control::max_allowed_parallelism, n + 1);
  std::unique_ptr<LimitControl> previous(g_limit);
  g_limit = next.release();
  g_limit_set.store(true, std::memory_order_release);
  if (previous) tbb::detail::r1::destroy(previous->get());
}

// The same where the limit only falls or is set the first time, which starts
// no thread; a refusal all the same loses the pools.
void lower_worker_limit(size_t n) noexcept {
  try {
    set_worker_limit(n);
  } catch (...) {
    pool_state::lost_to_refusal.store(true, std::memory_order_relaxed);
  }
}

// The library's limit in force, in workers.
size_t worker_limit_in_force() {
  const size_t p = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return p > 0 ? p - 1 : 0;
}

// Closes the gate and waits until no use of the pools is open. False (the
// gate open again) when uses stay open.
bool close_gate() {
  g_gate_closed.store(true, std::memory_order_seq_cst);
  std::unique_lock<std::mutex> lk(g_gate_mutex);
  if (g_gate_cv.wait_for(lk, kUsesEndWait, [] { return g_uses.load(std::memory_order_seq_cst) == 0; }))
    return true;
  g_gate_closed.store(false, std::memory_order_seq_cst);
  lk.unlock();
  g_gate_cv.notify_all();
  return false;
}

void open_gate() {
  {
    std::lock_guard<std::mutex> lk(g_gate_mutex);
    g_gate_closed.store(false, std::memory_order_seq_cst);
  }
  g_gate_cv.notify_all();
}

// The text of the library's error for a refused start, without its prefix.
std::string refusal_reason(const char* what) {
  std::string_view w(what);
  constexpr std::string_view prefix = "pthread_create has failed: ";
  if (w.starts_with(prefix)) w.remove_prefix(prefix.size());
  return std::string(w);
}

// Starts workers, one at a time, until `target` run at once (or the
// library's cap). Gate closed, no use open, g_start_mutex held. Returns the
// workers now seen running at once; error when the system refused one (the
// pools are lost then).
Result<size_t> start_workers_one_by_one(size_t have, size_t target, size_t named) {
  struct Hold {
    std::mutex m;
    std::condition_variable cv;
    size_t arrived = 0;
    bool open = false;
  };
  auto hold = std::make_shared<Hold>();
  std::vector<std::unique_ptr<tbb::task_arena>> arenas;
  size_t running = 0;
  std::string refused;
  try {
    const size_t limit = g_limit_set.load(std::memory_order_relaxed) ? have : 0;
    for (size_t i = 0; i < target; ++i) {
      if (i >= limit) {
        set_worker_limit(i + 1);
        if (worker_limit_in_force() < i + 1) {
          g_library_max_workers = i;
          break;
        }
      }
      arenas.push_back(std::make_unique<tbb::task_arena>(1, 0));
      arenas.back()->initialize();
      arenas.back()->enqueue([hold] {
        std::unique_lock<std::mutex> lk(hold->m);
        ++hold->arrived;
        hold->cv.notify_all();
        hold->cv.wait(lk, [&] { return hold->open; });
      });
      std::unique_lock<std::mutex> lk(hold->m);
      if (!hold->cv.wait_for(lk, kWorkerArrivalWait, [&] { return hold->arrived == i + 1; })) break;
      running = i + 1;
    }
  } catch (const std::exception& e) {
    refused = refusal_reason(e.what());
    if (refused.empty()) refused = "the pool library could not start a thread";
  }
  {
    std::lock_guard<std::mutex> lk(hold->m);
    hold->open = true;
  }
  hold->cv.notify_all();
  if (!refused.empty()) {
    // The library is damaged: never entered again, nothing of it destroyed.
    pool_state::lost_to_refusal.store(true, std::memory_order_relaxed);
    for (auto& a : arenas) (void)a.release();
    return err(ErrKind::Runtime, fmt::format("cannot start {} threads: {}", named, refused));
  }
  const size_t now = std::max(have, running);
  // A worker that did not come (or the library's cap): the limit back at
  // what was seen running. A lower limit never makes the library start one.
  if (now < target && worker_limit_in_force() > now) lower_worker_limit(now);
  g_workers.store(now, std::memory_order_release);
  return now;
}

// At least `need` workers running, when possible now. True: they run; false:
// not now (asked from inside the pools, or other uses of the pools stayed
// open, or the library's cap): the caller uses the workers already running.
// Error (the pools untouched, or lost when the library itself met the
// refusal): "cannot start {need} threads: …". `named` is the pool's count
// for messages.
Result<bool> start_pool_workers(size_t need, size_t named) {
  if (g_limit_set.load(std::memory_order_acquire) && need <= g_workers.load(std::memory_order_acquire))
    return true;
  if (pools_lost() || pool_state::use_depth > 0 || in_pool_worker()) return false;
  // Before the lock: a child forked while it is held has lost the pools and
  // never takes it.
  note_pools_started();
  std::lock_guard<std::mutex> lk(g_start_mutex);
  if (pools_lost()) return false;
  const size_t have = g_workers.load(std::memory_order_relaxed);
  const bool limit_set = g_limit_set.load(std::memory_order_relaxed);
  if (limit_set && need <= have) return true;
  // Keeps the library's state for the life of the process (no arena of the
  // module left would end it, and with it the workers).
  caller_only_pool().initialize();
  // As many as the library would use by itself for a pool of all CPUs, so
  // that pools up to that size never start any more.
  size_t target = need == 0 ? 0 : std::max(need, static_cast<size_t>(std::max(1, tbb::info::default_concurrency())));
  target = std::min(target, std::max(g_library_max_workers, have));
  need = std::min(need, target);
  Status probe = target > have ? probe_threads(target - have, named, have) : ok_status();
  if (!probe.ok() && target > std::max(need, have)) {
    // Not all the default ones: at least those this pool needs.
    target = std::max(need, have);
    probe = target > have ? probe_threads(target - have, named, have) : ok_status();
  }
  if (!probe.ok() || target <= have) {
    if (!limit_set) lower_worker_limit(have);
    if (!probe.ok()) return probe.take_error();
    return need <= have;
  }
  if (!close_gate()) {
    if (!limit_set) lower_worker_limit(have);
    return false;
  }
  Result<size_t> started = start_workers_one_by_one(have, target, named);
  open_gate();
  if (!started) return started.take_error();
  return started.value() >= need;
}

// The workers the library can use without starting any.
size_t workers_running() { return g_workers.load(std::memory_order_acquire); }
}  // namespace

bool PoolUse::begin() {
  if (in_pool_task()) return false;  // a pool task: its work belongs to the use that started it
  if (!g_limit_set.load(std::memory_order_acquire)) {
    // The library's first use in the process, outside any pool: the workers
    // of its own default arena first.
    const int cpus = std::max(1, tbb::info::default_concurrency());
    (void)start_pool_workers(static_cast<size_t>(cpus - 1), static_cast<size_t>(cpus));
  }
  for (;;) {
    g_uses.fetch_add(1, std::memory_order_seq_cst);
    if (!g_gate_closed.load(std::memory_order_seq_cst)) return true;
    end();
    std::unique_lock<std::mutex> lk(g_gate_mutex);
    g_gate_cv.wait(lk, [] { return !g_gate_closed.load(std::memory_order_seq_cst); });
  }
}

void PoolUse::end() noexcept {
  if (g_uses.fetch_sub(1, std::memory_order_seq_cst) == 1 && g_gate_closed.load(std::memory_order_seq_cst)) {
    std::lock_guard<std::mutex> lk(g_gate_mutex);
    g_gate_cv.notify_all();
  }
}

void PoolUse::hold() noexcept { g_uses.fetch_add(1, std::memory_order_seq_cst); }
void PoolUse::release() noexcept { end(); }

size_t usable_cpu_count() {
  // The kernel refuses (EINVAL) a set smaller than its own CPU mask: grow
  // the set until it fits.
  for (int n_cpus = 1024; n_cpus <= (1 << 22); n_cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(n_cpus);
    if (!set) break;
    const size_t bytes = CPU_ALLOC_SIZE(n_cpus);
    CPU_ZERO_S(bytes, set);
    const int rc = ::sched_getaffinity(0, bytes, set);
    const int saved = errno;
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) {
      if (count > 0) return static_cast<size_t>(count);
      break;
    }
    if (saved != EINVAL) break;
  }
  const unsigned hc = std::thread::hardware_concurrency();
  return hc ? hc : 1;
}

namespace {
std::mutex g_pool_mutex;
size_t g_pool_size = 0;  // 0 until fixed
std::atomic<tbb::task_arena*> g_pool{nullptr};

size_t default_pool_size() {
  if (auto v = env_get("WORKPOOL_NUM_THREADS")) {
    auto t = trim_ws(*v);
    char* end = nullptr;
    std::string s(t);
    unsigned long long n = std::strtoull(s.c_str(), &end, 10);
    if (!s.empty() && end && *end == '\0' && s[0] != '-' && n > 0) {
      // The process-wide pool cannot report an error: a size the system
      // cannot run falls back to the logical CPUs.
      if (probe_threads(static_cast<size_t>(n), static_cast<size_t>(n), 0).ok()) return static_cast<size_t>(n);
    }
  }
  return usable_cpu_count();
}
}  // namespace

namespace {
// Pools replaced by a resize. They are kept for the life of the process: a
// call running in another thread may still be inside one, and a stream
// writer keeps the pool it compresses on. At most one per size, since a
// resize back to a size seen before takes that pool again.
std::vector<std::unique_ptr<tbb::task_arena>> g_retired_pools;  // guarded by g_pool_mutex
}  // namespace

namespace {
// A child made by fork() has only the thread that forked: the pool's workers,
// and a caller that was inside the pool in another thread, are gone, and
// their arena slots stay taken for ever. The child builds a pool of its own
// on first use (the old one is left alone, never entered again). The lock is
// held across the fork so that no pool is half built in the child.
void pool_before_fork() { g_pool_mutex.lock(); }
void pool_after_fork_in_parent() { g_pool_mutex.unlock(); }
void pool_after_fork_in_child() {
  if (pool_state::started.load(std::memory_order_relaxed))
    pool_state::lost_to_fork.store(true, std::memory_order_relaxed);
  g_pool.store(nullptr, std::memory_order_relaxed);
  // Pools retired in the parent are of no use here either: a resize must not
  // take one back. They are left, not destroyed (their workers are gone).
  for (auto& a : g_retired_pools) (void)a.release();
  g_retired_pools.clear();
  g_pool_mutex.unlock();
}
// Registered when the module loads, before any pool can start.
[[maybe_unused]] const int g_fork_handlers =
    ::pthread_atfork(pool_before_fork, pool_after_fork_in_parent, pool_after_fork_in_child);


// Pools the module made: destroyed as usual, except in a forked child, where
// destroying one would wait for the parent's workers.
PoolHandle own_pool(tbb::task_arena* arena) {
  return PoolHandle(arena, [](tbb::task_arena* a) {
    if (!pools_lost()) delete a;
  });
}
}  // namespace

tbb::task_arena& caller_only_pool() {
  // One slot, kept for the calling thread: the library asks for no worker.
  // After a fork it is never entered (enter_arena runs f on the caller).
  static tbb::task_arena* serial = new tbb::task_arena(1, 1);
  return *serial;
}

tbb::task_arena& global_pool() {
  tbb::task_arena* p = g_pool.load(std::memory_order_acquire);
  if (p) return *p;
  if (pools_lost()) return caller_only_pool();
  size_t size;
  {
    std::lock_guard<std::mutex> lk(g_pool_mutex);
    if ((p = g_pool.load(std::memory_order_relaxed))) return *p;
    if (g_pool_size == 0) g_pool_size = default_pool_size();
    size = g_pool_size;
  }
  // Its workers running first (a start waits for the other uses of the pools
  // to end, so not under the lock). While the system starts none, the work
  // stays on the caller for now; a later use tries again.
  auto started = start_pool_workers(size - 1, size);
  if (!started || (!started.value() && size > 1 && workers_running() == 0) || pools_lost())
    return caller_only_pool();
  std::lock_guard<std::mutex> lk(g_pool_mutex);
  p = g_pool.load(std::memory_order_relaxed);
  if (!p) {
    // One of the n slots is kept for the calling thread: every use of this
    // pool enters it with execute(), and a caller that found all slots taken
    // by workers would hand its whole loop to a worker, where signal checks
    // and progress callbacks do not run on the caller's thread.
    p = new tbb::task_arena(static_cast<int>(g_pool_size), 1);
    p->initialize();
    g_pool.store(p, std::memory_order_release);
  }
  return *p;
}

tbb::task_arena* global_pool_if_built() { return g_pool.load(std::memory_order_acquire); }

size_t global_pool_size() {
  std::lock_guard<std::mutex> lk(g_pool_mutex);
  if (g_pool_size == 0) g_pool_size = default_pool_size();
  return g_pool_size;
}

Status set_global_pool_size(size_t n) {
  if (n == 0) return err("a pool needs at least one thread");
  QV_TRY(probe_threads(n, n, 0));
  {
    std::lock_guard<std::mutex> lk(g_pool_mutex);
    if (!g_pool.load(std::memory_order_relaxed)) {
      g_pool_size = n;
      return ok_status();
    }
    if (g_pool_size == n) return ok_status();
  }
  if (!pools_lost()) {
    auto started = start_pool_workers(n - 1, n);
    if (!started) return started.take_error();
  }
  std::lock_guard<std::mutex> lk(g_pool_mutex);
  tbb::task_arena* cur = g_pool.load(std::memory_order_relaxed);
  if (g_pool_size == n) return ok_status();
  std::unique_ptr<tbb::task_arena> next;
  auto same = std::find_if(g_retired_pools.begin(), g_retired_pools.end(),
                           [&](const auto& a) { return static_cast<size_t>(a->max_concurrency()) == n; });
  if (same != g_retired_pools.end()) {
    next = std::move(*same);
    g_retired_pools.erase(same);
  } else {
    next = std::make_unique<tbb::task_arena>(static_cast<int>(n), 1);
    if (!pools_lost()) next->initialize();
  }
  g_retired_pools.emplace_back(cur);
  g_pool_size = n;
  g_pool.store(next.release(), std::memory_order_release);
  return ok_status();
}

Error thread_exception_error(std::string_view what) noexcept {
  bool memory = false;
  try {
    throw;
  } catch (const std::bad_alloc&) {
    memory = true;
  } catch (const std::length_error&) {
    memory = true;
  } catch (...) {
  }
  try {
    if (!memory) return err(ErrKind::Runtime, std::string(what));
    return err(ErrKind::Memory, fmt::format("{}: cannot allocate memory", what));
  } catch (...) {
    // Too little memory left even for the message: a short text kept
    // inside the string object itself.
    return err(ErrKind::Memory, "out of memory");
  }
}

Result<PoolHandle> make_thread_pool(size_t threads) {
  if (threads == 0) return err(ErrKind::Runtime, "workpool pool: a pool needs at least one thread");
  if (const size_t limit = system_thread_limit(); threads > limit)
    return err(ErrKind::Runtime,
               fmt::format("workpool pool: cannot start {} threads: the system allows at most {}", threads, limit));
  // Never entered once the pools are lost.
  if (pools_lost()) return own_pool(new tbb::task_arena(static_cast<int>(threads), 0));
  auto started = start_pool_workers(threads, threads);
  if (!started) return err(ErrKind::Runtime, fmt::format("workpool pool: {}", started.error().msg));
  // Not now, and none running: the work stays on the caller.
  if (pools_lost() || (!started.value() && workers_running() == 0))
    return PoolHandle(&caller_only_pool(), [](tbb::task_arena*) {});
  try {
    PoolHandle arena = own_pool(new tbb::task_arena(static_cast<int>(threads), 0));
    arena->initialize();
    return arena;
  } catch (const std::exception& e) {
    return err(ErrKind::Runtime, fmt::format("workpool pool: {}", e.what()));
  }
}

Result<PoolHandle> cached_thread_pool(size_t threads) {
  thread_local std::map<size_t, PoolHandle> cache;
  auto it = cache.find(threads);
  if (it != cache.end()) return it->second;
  auto made = make_thread_pool(threads);
  if (!made) return made.take_error();
  // The caller-only stand-in is not kept: a later call tries again.
  if (made.value().get() != &caller_only_pool()) cache.emplace(threads, made.value());
  return made;
}

Result<Pool> Pool::for_threads(size_t threads) {
  Pool p;
  if (threads > 0) {
    auto h = cached_thread_pool(threads);
    if (!h) return h.take_error();
    p.handle_ = std::move(h.value());
  }
  return p;
}

namespace {
thread_local int t_pool_depth = 0;
}

PoolScope::PoolScope() { ++t_pool_depth; }
PoolScope::~PoolScope() { --t_pool_depth; }

bool in_pool_worker() { return t_pool_depth > 0 || tbb::task::current_context() != nullptr; }

size_t current_pool_threads() {
  if (pools_lost()) return 1;
  if (!in_pool_worker()) return global_pool_size();
  return static_cast<size_t>(tbb::this_task_arena::max_concurrency());
}

}  // namespace qv
