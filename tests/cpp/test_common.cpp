/*
 * Tests shared runtime helpers: index checks, environment switches, thread pools, CPU affinity,
 * the serial fallback used after a fork, side threads, unsigned number parsing and the bit
 * kernels. Pools are cached per calling thread and size, so several tests run their bodies on a
 * fresh std::thread to get pools and affinity masks of their own. The fork test sets
 * pool_state::lost_to_fork by hand and clears it before its checks, since the flag is process-wide
 * state that later tests would otherwise inherit. The AVX2 comparison is skipped on CPUs without
 * that instruction set.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "math/bitwise.h"
#include "stats/common.h"
#include "stats/parallel.h"

#include <tbb/info.h>

namespace {

TEST(CheckIndices, FirstBadElementDecides) {
  struct Case { std::vector<int64_t> v; uint64_t bound; const char* name; const char* msg; };
  // The first failing element alone decides the message: in {-4, 99} only -4 is reported. Empty
  // input and repeated indices pass, and success returns one value per input element.
  const Case cases[] = {
      {{}, 0, "x", nullptr},
      {{2, 2}, 3, "x", nullptr},
      {{3, -1}, 10, "row_indices", "row_indices[1] must be >= 0, got -1"},
      {{0, 5}, 5, "sample_indices", "sample_indices[1] out of range: 5 >= 5"},
      {{-4, 99}, 5, "s", "s[0] must be >= 0, got -4"},
  };
  for (const auto& c : cases) {
    auto r = qv::check_indices(c.v, c.bound, c.name);
    if (c.msg) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().msg, c.msg);
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value().size(), c.v.size());
    }
  }
}

TEST(EnvSwitches, FlagValues) {
  struct Case { const char* value; bool on; };
  // Accepted words are trimmed and compared without case, including a trailing newline. "2", "t",
  // "truthy" and the empty string count as off.
  const Case cases[] = {{" on", true},   {"ON", true},     {"Yes", true},  {"TRUE\n", true},
                        {"y", true},     {"1", true},      {"2", false},   {"truthy", false},
                        {"enabled", false}, {"", false},   {"t", false},   {"yes please", false},
                        {"\xC2\xA0yes\xE3\x80\x80", true}, {"\xff", false}};
  for (const auto& c : cases) {
    setenv("QV_TEST_FLAG", c.value, 1);
    EXPECT_EQ(qv::env_flag_enabled("QV_TEST_FLAG"), c.on) << "value: [" << c.value << "]";
  }
  unsetenv("QV_TEST_FLAG");
  EXPECT_FALSE(qv::env_flag_enabled("QV_TEST_FLAG"));
}

TEST(EnvSwitches, LowercaseValue) {
  setenv("QV_TEST_LC", "  AVX2 ", 1);
  // The value is trimmed and lowercased. A blank value and an unset variable both give nullopt.
  EXPECT_EQ(qv::env_lowercase_value("QV_TEST_LC"), "avx2");
  setenv("QV_TEST_LC", "   ", 1);
  EXPECT_FALSE(qv::env_lowercase_value("QV_TEST_LC").has_value());
  unsetenv("QV_TEST_LC");
  EXPECT_FALSE(qv::env_lowercase_value("QV_TEST_LC").has_value());
}

TEST(EnvSwitches, SwitchIsReadOnce) {
  // The switch keeps its first reading, so unsetting the variable afterwards does not change
  // get().
  static const qv::EnvSwitch sw{"QV_TEST_ONCE"};
  setenv("QV_TEST_ONCE", "1", 1);
  EXPECT_TRUE(sw.get());
  unsetenv("QV_TEST_ONCE");
  EXPECT_TRUE(sw.get());
}

TEST(Pools, CachedPerThreadAndSize) {
  auto a = qv::cached_thread_pool(4);
  auto b = qv::cached_thread_pool(4);
  auto c = qv::cached_thread_pool(8);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a.value().get(), b.value().get());
  EXPECT_NE(a.value().get(), c.value().get());
  EXPECT_EQ(a.value()->max_concurrency(), 4);
  tbb::task_arena* other = nullptr;
  std::thread t([&] { other = qv::cached_thread_pool(4).value().get(); });
  t.join();
  EXPECT_NE(other, a.value().get());
  // Work runs inside the chosen pool.
  auto p = qv::Pool::for_threads(3);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value().run([] { return qv::current_pool_threads(); }), 3u);
}

TEST(Pools, ResizingReplacesTheProcessWidePool) {
  // Resizing replaces the process-wide pool, but the earlier arena stays usable. Going back to
  // size 3 returns that same arena object, and a size of 0 is refused.
  ASSERT_TRUE(qv::set_global_pool_size(3).ok());
  tbb::task_arena& first = qv::global_pool();
  EXPECT_EQ(first.max_concurrency(), 3);
  ASSERT_TRUE(qv::set_global_pool_size(2).ok());
  EXPECT_EQ(qv::global_pool().max_concurrency(), 2);
  EXPECT_EQ(qv::global_pool_size(), 2u);
  int ran = 0;
  first.execute([&] { ran = 1; });  // a pointer held from before still works
  EXPECT_EQ(ran, 1);
  ASSERT_TRUE(qv::set_global_pool_size(3).ok());
  EXPECT_EQ(&qv::global_pool(), &first);
  EXPECT_FALSE(qv::set_global_pool_size(0).ok());
}

TEST(Pools, UsableCpusFollowTheAffinityMask) {
  // On a thread of its own: the mask set here stays with that thread.
  std::thread t([] {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &all)) cpus.push_back(c);
    EXPECT_EQ(qv::usable_cpu_count(), cpus.size());
    for (size_t keep : {size_t{1}, size_t{2}}) {
      // Stops early on machines with fewer usable CPUs than the count to keep.
      if (keep > cpus.size()) break;
      cpu_set_t some;
      CPU_ZERO(&some);
      for (size_t i = 0; i < keep; ++i) CPU_SET(cpus[i], &some);
      ASSERT_EQ(::sched_setaffinity(0, sizeof(some), &some), 0);
      EXPECT_EQ(qv::usable_cpu_count(), keep);
    }
  });
  t.join();
}

TEST(Pools, InsideTellsOurPoolsFromTbbsImplicitArena) {
  std::thread t([] {
    // On a fresh thread outside any pool, the thread count falls back to the global pool's size.
    EXPECT_FALSE(qv::in_pool_worker());
    EXPECT_EQ(qv::current_pool_threads(), qv::global_pool_size());
    (void)tbb::this_task_arena::max_concurrency();  // attaches to TBB's implicit arena
    // Being attached to TBB's implicit arena does not count as being inside one of these pools.
    EXPECT_FALSE(qv::in_pool_worker());
    auto p = qv::Pool::for_threads(2);
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(p.value().run([] { return qv::in_pool_worker(); }));
    // run_on_worker executes on a worker of the 2-thread pool. Afterwards the calling thread is
    // again outside any pool.
    EXPECT_EQ(p.value().run_on_worker([] { return qv::current_pool_threads(); }), 2u);
    EXPECT_FALSE(qv::in_pool_worker());
    EXPECT_EQ(qv::current_pool_threads(), qv::global_pool_size());
  });
  t.join();
}

// In a child forked after the pools started, every loop runs on the calling
// thread: each index once, simple_partitioner pieces no larger than the
// grain, and the deterministic reductions with tbb's own cuts and joins (the
// same bits as on the pool). Set by hand here; the Python suite forks.
namespace {
struct SumBody {
  const std::vector<double>* v;
  double sum = 0.0;
  SumBody(const std::vector<double>* values) : v(values) {}
  // The splitting constructor shares the data pointer but starts its sum at 0; join adds a split
  // body's sum back.
  SumBody(SumBody& o, tbb::split) : v(o.v) {}
  void operator()(const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) sum += (*v)[i];
  }
  void join(const SumBody& o) { sum += o.sum; }
};

struct Sums {
  double lambda_form, body_form;
};

Sums deterministic_sums(const std::vector<double>& v) {
  // A grain of 7 with simple_partitioner splits the range down to pieces of at most 7 elements.
  // Both reduction forms then run inside the global pool.
  const tbb::blocked_range<size_t> range(0, v.size(), 7);
  Sums s{};
  qv::run_in_arena(qv::global_pool(), [&] {
    s.lambda_form = qv::pool_deterministic_reduce(
        range, 0.0,
        [&](const tbb::blocked_range<size_t>& r, double acc) {
          for (size_t i = r.begin(); i < r.end(); ++i) acc += v[i];
          return acc;
        },
        std::plus<double>(), tbb::simple_partitioner());
    SumBody body(&v);
    qv::pool_deterministic_reduce(range, body, tbb::simple_partitioner());
    s.body_form = body.sum;
  });
  return s;
}
}  // namespace

TEST(Pools, AfterAForkLoopsRunOnTheCallerWithTheSameCuts) {
  std::vector<double> v(1000);
  // The exponents range widely, so the rounded sum depends on the order of additions. Equal bits
  // therefore show that the same cuts and joins were used.
  for (size_t i = 0; i < v.size(); ++i) v[i] = std::ldexp(1.0 + 0.37 * static_cast<double>(i % 11), (i * 7) % 60 - 30);
  ASSERT_TRUE(qv::set_global_pool_size(4).ok());
  const Sums pooled = deterministic_sums(v);

  // Set by hand so the current process behaves like a forked child; cleared again below before the
  // checks.
  qv::pool_state::lost_to_fork.store(true);
  const Sums serial = deterministic_sums(v);
  EXPECT_EQ(serial.lambda_form, pooled.lambda_form);
  EXPECT_EQ(serial.body_form, pooled.body_form);
  EXPECT_EQ(pooled.lambda_form, pooled.body_form);

  const auto caller = std::this_thread::get_id();
  std::vector<int> seen(100, 0);
  size_t largest = 0;
  bool elsewhere = false;
  auto p = qv::Pool::for_threads(3);
  ASSERT_TRUE(p.ok());
  // After the fork flag, a pool asked for 3 threads reports size 1.
  EXPECT_EQ(p.value().size(), 1u);
  p.value().run([&] {
    // Each index is incremented once by each of the two loops, so every entry of seen must end at
    // 2.
    qv::pool_for(size_t{0}, seen.size(), [&](size_t i) { ++seen[i]; });
    qv::pool_for(tbb::blocked_range<size_t>(0, seen.size(), 8), [&](const tbb::blocked_range<size_t>& r) {
      largest = std::max(largest, r.size());
      for (size_t i = r.begin(); i < r.end(); ++i) ++seen[i];
      elsewhere |= std::this_thread::get_id() != caller;
    }, tbb::simple_partitioner());
  });
  EXPECT_EQ(p.value().run_on_worker([&] { return std::this_thread::get_id(); }), caller);
  qv::PoolTasks tasks;
  bool ran = false;
  // enqueue_in runs the task right away on the caller, so ran is already true before wait().
  tasks.enqueue_in(qv::global_pool(), [&] { ran = std::this_thread::get_id() == caller; });
  EXPECT_TRUE(ran);
  tasks.wait();
  qv::pool_state::lost_to_fork.store(false);

  EXPECT_EQ(seen, std::vector<int>(100, 2));
  EXPECT_LE(largest, 8u);
  EXPECT_FALSE(elsewhere);
}

// Pools larger than any before start their workers while other threads run
// work on the pools (the start waits for that work, or leaves the new pool
// the workers already running), also from inside a pool: every loop ends
// with its sum, nothing waits for ever.
TEST(Pools, LargerPoolsMadeWhileOtherThreadsRunWork) {
  // Pools of cpus + 1 to cpus + 3 threads are larger than any made before, so each one starts new
  // workers.
  const size_t cpus = static_cast<size_t>(tbb::info::default_concurrency());
  std::vector<double> v(20000);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i % 97);
  const double want = std::accumulate(v.begin(), v.end(), 0.0);
  auto sum_in = [&](qv::Pool& p) {
    return p.run([&] {
      return qv::pool_deterministic_reduce(
          tbb::blocked_range<size_t>(0, v.size(), 256), 0.0,
          [&](const tbb::blocked_range<size_t>& r, double acc) {
            for (size_t i = r.begin(); i < r.end(); ++i) acc += v[i];
            return acc;
          },
          std::plus<double>(), tbb::simple_partitioner());
    });
  };
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> busy;
  for (size_t threads : {size_t{0}, size_t{2}}) {
    // Two background threads keep summing and running tasks on their own pools until stop is set.
    // Any wrong sum or missing task increments wrong.
    busy.emplace_back([&, threads] {
      auto p = qv::Pool::for_threads(threads);
      if (!p.ok()) {
        ++wrong;
        return;
      }
      while (!stop.load()) {
        if (sum_in(p.value()) != want) ++wrong;
        qv::PoolTasks tasks;
        std::atomic<int> ran{0};
        qv::enter_arena(p.value().arena(), [&] {
          for (int k = 0; k < 4; ++k) tasks.run([&] { ++ran; });
          tasks.wait();
        });
        if (ran.load() != 4) ++wrong;
      }
    });
  }
  for (size_t extra = 1; extra <= 3; ++extra) {
    auto p = qv::Pool::for_threads(cpus + extra);
    ASSERT_TRUE(p.ok()) << p.error().msg;
    EXPECT_EQ(p.value().size(), cpus + extra);
    EXPECT_EQ(sum_in(p.value()), want);
    EXPECT_EQ(p.value().run_on_worker([&] { return sum_in(p.value()); }), want);
    // From inside a pool: made with the workers already running.
    auto inner = p.value().run([&] { return qv::make_thread_pool(cpus + 10 + extra); });
    ASSERT_TRUE(inner.ok()) << inner.error().msg;
    qv::Pool q = qv::Pool::for_threads(0).value();
    EXPECT_EQ(qv::enter_arena(*inner.value(), [&] { return sum_in(q); }), want);
  }
  stop.store(true);
  for (auto& t : busy) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A thread body that throws: the error comes back to the joining side as a
// value (memory as MemoryError), never std::terminate; an exception of the
// caller's own work still leaves, after the join.
TEST(Threads, AnExceptionOfTheSideThreadComesBackAsItsErrorValue) {
  using qv::ErrKind;
  struct Case {
    std::function<qv::Status()> side;
    bool ok;
    ErrKind kind;
    const char* msg;
  };
  const Case cases[] = {
      {[] { return qv::ok_status(); }, true, ErrKind::Default, ""},
      {[]() -> qv::Status { return qv::err(ErrKind::IO, "read failed"); }, false, ErrKind::IO, "read failed"},
      {[]() -> qv::Status { throw std::bad_alloc(); }, false, ErrKind::Memory, "worker: cannot allocate memory"},
      {[]() -> qv::Status { throw std::length_error("vector"); }, false, ErrKind::Memory,
       "worker: cannot allocate memory"},
      {[]() -> qv::Status { throw std::runtime_error("broken"); }, false, ErrKind::Runtime, "worker"},
      {[]() -> qv::Status { throw 7; }, false, ErrKind::Runtime, "worker"},
  };
  for (const Case& c : cases) {
    bool main_ran = false;
    // The main body always runs on the caller. A thrown bad_alloc or length_error becomes a Memory
    // error with the fixed text; any other exception, including a non-std value, becomes Runtime
    // with only the name.
    qv::Status st = qv::run_beside("worker", c.side, [&] { main_ran = true; });
    EXPECT_TRUE(main_ran);
    ASSERT_EQ(st.ok(), c.ok) << c.msg;
    if (!c.ok) {
      EXPECT_EQ(st.error().kind, c.kind) << c.msg;
      EXPECT_EQ(st.error().msg, c.msg);
    }
  }
  std::atomic<bool> side_done{false};
  // The side thread sleeps 20 ms, then throws bad_alloc. The main body's runtime_error is what
  // leaves run_beside, and only after the join.
  EXPECT_THROW(qv::run_beside(
                   "worker",
                   [&]() -> qv::Status {
                     std::this_thread::sleep_for(std::chrono::milliseconds(20));
                     side_done = true;
                     throw std::bad_alloc();
                   },
                   [] { throw std::runtime_error("main failed"); }),
               std::runtime_error);
  EXPECT_TRUE(side_done);  // joined before the exception left
}

TEST(Bitwise, AutotuneNumberParsing) {
  struct Case { const char* s; bool ok; uint64_t v; };
  // A leading plus is allowed, but leading blanks, a minus sign, an empty string, a bare plus and
  // trailing characters are refused. UINT64_MAX parses, while one more is refused.
  const Case cases[] = {{"+2048", true, 2048}, {"2048", true, 2048}, {" 2048", false, 0},
                        {"-5", false, 0},       {"", false, 0},       {"+", false, 0},
                        {"18446744073709551615", true, UINT64_MAX},
                        {"18446744073709551616", false, 0}, {"12a", false, 0}};
  for (const auto& c : cases) {
    uint64_t v = 0;
    EXPECT_EQ(qv::parse_u64_plus(c.s, v), c.ok) << c.s;
    if (c.ok) EXPECT_EQ(v, c.v) << c.s;
  }
}

TEST(Bitwise, ScalarAndAvx2Agree) {
  if (!qv::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
  std::vector<uint64_t> a(1037), b(1037);
  // Seed of the xorshift steps that fill a and b.
  uint64_t s = 0x9e3779b97f4a7c15ULL;
  for (size_t i = 0; i < a.size(); ++i) {
    s ^= s << 13; s ^= s >> 7; s ^= s << 17; a[i] = s;
    s ^= s << 13; s ^= s >> 7; s ^= s << 17; b[i] = s;
  }
  // Lengths just below, at and above multiples of 4, 8 and 16, plus 0, exercise the vector tails.
  for (size_t n : {0u, 1u, 3u, 4u, 7u, 8u, 15u, 16u, 17u, 1037u}) {
    std::span<const uint64_t> x(a.data(), n), y(b.data(), n);
    EXPECT_EQ(qv::popcount_scalar(x), qv::popcount_avx2(x)) << n;
    EXPECT_EQ(qv::and_popcount_scalar(x, y), qv::and_popcount_avx2(x, y)) << n;
    std::vector<uint64_t> d1(a.begin(), a.begin() + n), d2 = d1;
    // Each kernel pair works on its own copy and the copies must match after every step, so and,
    // or and not are compared in sequence.
    qv::bitand_scalar(d1, y); qv::bitand_avx2(d2, y); EXPECT_EQ(d1, d2);
    qv::bitor_scalar(d1, y);  qv::bitor_avx2(d2, y);  EXPECT_EQ(d1, d2);
    qv::bitnot_scalar(d1);    qv::bitnot_avx2(d2);    EXPECT_EQ(d1, d2);
  }
}

TEST(Bitwise, KernelPreconditionsThrow) {
  std::vector<uint64_t> a(3), b(4);
  // Inputs of different lengths are refused. bitnot_masked with 193 bits exceeds the 3 words' 192
  // bits.
  EXPECT_THROW(qv::and_popcount(a, b), std::logic_error);
  EXPECT_THROW(qv::bitnot_masked(a, 193), std::logic_error);
}

}  // namespace
