/*
 * Tests the BLAS wrapper layer from several sides. The native fallback loops must agree with the
 * loaded provider on every gemm, syrk and gemv wrapper, and row-major chunked products must match
 * a naive product. Other tests cover how thread counts and caps act on the provider, and how an
 * OpenBLAS library is found and chosen at run time. BackendScope forces one back end for a scope,
 * so compare_backends runs the same call twice on copies of one starting buffer and compares the
 * results element by element. Environment variables are set before each case and unset afterwards,
 * because the functions under test read them when called. The provider tests compile small shared
 * libraries with the system C compiler and load them with dlopen.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <tbb/parallel_for.h>

#include "math/blas.h"
#include "math/blas_provider.h"
#include "math/blas_runtime.h"
#include "stats/common.h"

namespace {

using qv::SgemmBackend;
// Fill value for output that a call must overwrite without reading. A back end that reads it
// yields NaN where the other yields a number, and expect_close reports that mismatch.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Runs f once on each back end and restores the process's choice.
struct BackendScope {
  explicit BackendScope(SgemmBackend b) { qv::sgemm_backend_override_for_tests(b); }
  // Passing nullopt clears the override. The destructor also runs when an ASSERT returns early
  // from a test, so a failed case does not leave a forced back end for later tests.
  ~BackendScope() { qv::sgemm_backend_override_for_tests(std::nullopt); }
};

template <class T>
std::vector<T> random_vec(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(d(g));
  return v;
}

template <class T>
void expect_close(const std::vector<T>& a, const std::vector<T>& b, double tol, const std::string& what) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) || std::isnan(b[i])) {
      EXPECT_EQ(std::isnan(a[i]), std::isnan(b[i])) << what << " at " << i;
    } else {
      EXPECT_NEAR(a[i], b[i], tol) << what << " at " << i;
    }
  }
}

// Same wrapper call on both back ends, output buffers starting equal.
template <class T, class F>
void compare_backends(std::vector<T> c0, F call, double tol, const std::string& what) {
  // Both copies start from c0, so entries a call must not touch (padding rows, the lower triangle
  // for syrk, y's spare element) are compared too.
  auto native = c0, provider = c0;
  {
    BackendScope s(SgemmBackend::Native);
    call(native);
  }
  {
    BackendScope s(SgemmBackend::Accelerate);
    call(provider);
  }
  expect_close(native, provider, tol, what);
}

TEST(BlasWrappers, NativeAgreesWithProviderOnEveryWrapper) {
  // 111 and 112 are the transpose codes, with 111 meaning A is stored untransposed (see the row
  // count below). pad adds rows to each leading dimension. The table covers k = 0, where C is only
  // scaled by beta, m = 0, where nothing is written, and a larger padded 33 x 17 x 65 shape.
  struct Case { int ta, tb, m, n, k, pad; float beta; };
  const Case cases[] = {
      {111, 111, 7, 5, 9, 0, 0.0f}, {112, 111, 6, 4, 3, 2, 0.0f}, {111, 112, 5, 8, 4, 1, 1.5f},
      {112, 112, 9, 3, 6, 3, -0.5f}, {111, 111, 4, 3, 0, 1, 2.0f}, {111, 111, 4, 3, 0, 0, 0.0f},
      {111, 111, 0, 3, 5, 0, 0.0f},  {111, 111, 33, 17, 65, 5, 0.0f},
  };
  for (const auto& cs : cases) {
    const std::string what = fmt::format("ta={} tb={} m={} n={} k={} beta={}", cs.ta, cs.tb, cs.m,
                                         cs.n, cs.k, cs.beta);
    // Stored shape of A: m x k for 111, otherwise k x m. For example, case {112, 111, 6, 4, 3, pad
    // 2} gives ar = 3, ac = 6, lda = 5.
    const int ar = cs.ta == 111 ? cs.m : cs.k, ac = cs.ta == 111 ? cs.k : cs.m;
    const int br = cs.tb == 111 ? cs.k : cs.n, bc = cs.tb == 111 ? cs.n : cs.k;
    // max(1, ...) keeps each leading dimension at least 1 when m or k is 0. Padding rows lie
    // between columns and must be skipped by both back ends.
    const int lda = std::max(1, ar + cs.pad), ldb = std::max(1, br + cs.pad), ldc = std::max(1, cs.m + cs.pad);
    // max(ac, 1) keeps every buffer at least one column long, so the pointers passed refer to real
    // storage even for zero-sized dimensions.
    auto a = random_vec<float>(static_cast<size_t>(lda) * std::max(ac, 1), 1);
    auto b = random_vec<float>(static_cast<size_t>(ldb) * std::max(bc, 1), 2);
    // beta = 0 must not read C: start from NaN there.
    std::vector<float> c0 = cs.beta == 0.0f ? std::vector<float>(static_cast<size_t>(ldc) * std::max(cs.n, 1), kNaN)
                                            : random_vec<float>(static_cast<size_t>(ldc) * std::max(cs.n, 1), 3);
    compare_backends(c0, [&](std::vector<float>& c) {
      qv::blas_sgemm(cs.ta, cs.tb, cs.m, cs.n, cs.k, a.data(), lda, b.data(), ldb, cs.beta, c.data(), ldc);
    }, 1e-5, "sgemm " + what);
    // blas_sgemm_nt takes no transpose codes, so it is compared only on the cases whose sgemm form
    // matches it, untransposed A with transposed B.
    if (cs.ta == 111 && cs.tb == 112) {
      compare_backends(c0, [&](std::vector<float>& c) {
        qv::blas_sgemm_nt(cs.m, cs.n, cs.k, a.data(), lda, b.data(), ldb, cs.beta, c.data(), ldc);
      }, 1e-5, "sgemm_nt " + what);
    }
    // The double copies hold exactly the float values. dgemm takes no beta, so its C always starts
    // as NaN and every in-range element must be written; the tolerance is tighter at 1e-12.
    std::vector<double> ad(a.begin(), a.end()), bd(b.begin(), b.end());
    std::vector<double> cd(static_cast<size_t>(ldc) * std::max(cs.n, 1), std::nan(""));
    compare_backends(cd, [&](std::vector<double>& c) {
      qv::blas_dgemm(cs.ta, cs.tb, cs.m, cs.n, cs.k, ad.data(), lda, bd.data(), ldb, c.data(), ldc);
    }, 1e-12, "dgemm " + what);
    // syrk reads A as an untransposed n x k block, so only ta == 111 cases qualify, with n taken
    // from m. m = 0 is left out.
    if (cs.ta == 111 && cs.m > 0) {
      // syrk on the n = m square: only the upper triangle is written.
      const int n = cs.m;
      std::vector<float> c1 = cs.beta == 0.0f ? std::vector<float>(static_cast<size_t>(ldc) * n, kNaN)
                                              : random_vec<float>(static_cast<size_t>(ldc) * n, 6);
      compare_backends(c1, [&](std::vector<float>& c) {
        qv::blas_ssyrk(n, cs.k, a.data(), lda, cs.beta, c.data(), ldc);
      }, 1e-5, "ssyrk " + what);
      // dsyrk's C starts at a constant 0.25 rather than random values when beta is non-zero.
      std::vector<double> c2(static_cast<size_t>(ldc) * n, cs.beta == 0.0f ? std::nan("") : 0.25);
      compare_backends(c2, [&](std::vector<double>& c) {
        qv::blas_dsyrk(n, cs.k, ad.data(), lda, cs.beta, c.data(), ldc);
      }, 1e-12, "dsyrk " + what);
    }
    // Matrix-vector: op(A) is m x k here.
    const int gm = cs.m, gn = cs.k;
    // x has two spare entries and y one. Comparing the whole y checks that both back ends treat
    // the element past m alike.
    auto x = random_vec<float>(static_cast<size_t>(gn) + 2, 4);
    std::vector<float> y0 = cs.beta == 0.0f ? std::vector<float>(gm + 1, kNaN) : random_vec<float>(gm + 1, 5);
    // gemv has no B, so it runs only on the tb == 111 cases, which avoids repeating a shape.
    if (cs.tb == 111) {
      compare_backends(y0, [&](std::vector<float>& y) {
        qv::blas_sgemv_beta(cs.ta, gm, gn, a.data(), lda, x, cs.beta, y);
      }, 1e-5, "sgemv_beta " + what);
      compare_backends(y0, [&](std::vector<float>& y) {
        qv::blas_sgemv(cs.ta, gm, gn, a.data(), lda, x, y);
      }, 1e-5, "sgemv " + what);
    }
  }
}

TEST(BlasWrappers, NativeLoopsFollowTheColumnMajorExamples) {
  BackendScope s(SgemmBackend::Native);
  const std::vector<float> a{1, 3, 2, 4}, eye{1, 0, 0, 1};
  std::vector<float> c(4, kNaN);
  qv::blas_sgemm(111, 111, 2, 2, 2, a.data(), 2, eye.data(), 2, 0.0f, c.data(), 2);
  EXPECT_EQ(c, (std::vector<float>{1, 3, 2, 4}));
  qv::blas_sgemm(112, 111, 2, 2, 2, a.data(), 2, eye.data(), 2, 0.0f, c.data(), 2);
  EXPECT_EQ(c, (std::vector<float>{1, 2, 3, 4}));
  // k = 0: C scaled by beta; NaN survives a non-zero beta.
  std::vector<float> d{1, kNaN, 3, 4};
  // With k = 0 only beta scales C: 1·2 = 2, 4·2 = 8, and NaN·2 stays NaN.
  qv::blas_sgemm(111, 111, 2, 2, 0, a.data(), 2, eye.data(), 2, 2.0f, d.data(), 2);
  EXPECT_EQ(d[0], 2.0f);
  EXPECT_TRUE(std::isnan(d[1]));
  EXPECT_EQ(d[3], 8.0f);
  // syrk leaves the strict lower triangle alone.
  std::vector<float> e{-7, -7, -7, -7};
  // A·Aᵀ = [[5, 11], [11, 25]]. Only the upper triangle (5, 11, 25 in column-major slots 0, 2, 3)
  // is written, and slot 1 keeps -7 even though beta is 0.
  qv::blas_ssyrk(2, 2, a.data(), 2, 0.0f, e.data(), 2);
  EXPECT_EQ(e, (std::vector<float>{5, -7, 11, 25}));
}

TEST(BlasWrappers, NativeOutOfExtentIsAnInternalFailure) {
  BackendScope s(SgemmBackend::Native);
  std::vector<float> a(16, 1), b(16, 1), c(16, 0), x(4, 1), y(4, 0);
  // lda = 3 is below m = 4 here, and the next line has ldc = 3 below m. The native loops throw
  // logic_error instead of indexing past the extent.
  EXPECT_THROW(qv::blas_sgemm(111, 111, 4, 2, 2, a.data(), 3, b.data(), 2, 0.0f, c.data(), 4), std::logic_error);
  EXPECT_THROW(qv::blas_sgemm(111, 111, 4, 2, 2, a.data(), 4, b.data(), 2, 0.0f, c.data(), 3), std::logic_error);
  EXPECT_THROW(qv::blas_sgemm(111, 111, -1, 2, 2, a.data(), 4, b.data(), 2, 0.0f, c.data(), 4), std::logic_error);
  // With no transpose, x needs n = 5 entries but holds 4. On the next line y needs m = 5 but holds
  // 4.
  EXPECT_THROW(qv::blas_sgemv(111, 4, 5, a.data(), 4, x, y), std::logic_error);  // x too short
  EXPECT_THROW(qv::blas_sgemv(111, 5, 2, a.data(), 5, x, y), std::logic_error);  // y too short
  // ssyrk with n = 3 needs lda of at least 3; 2 is refused.
  EXPECT_THROW(qv::blas_ssyrk(3, 2, a.data(), 2, 0.0f, c.data(), 3), std::logic_error);
}

TEST(RowMajor, ChunksMatchOneCallAndANaiveProduct) {
  const int64_t m = 53, k = 37, n = 5;
  auto a = random_vec<float>(m * k, 7), b = random_vec<float>(k * n, 8);
  auto pool = qv::Pool::for_threads(4);
  ASSERT_TRUE(pool.ok());
  // AB computes C = A·B with A stored m x k row-major. AtBAccum reads A as k x m (index p·m + i)
  // and adds Aᵀ·B onto C, so it starts from init.
  for (auto form : {qv::RowChunkForm::AB, qv::RowChunkForm::AtBAccum}) {
    std::vector<float> init = random_vec<float>(m * n, 9);
    std::vector<float> expect(m * n), chunked = init, single = init;
    for (int64_t i = 0; i < m; ++i)
      for (int64_t j = 0; j < n; ++j) {
        // The reference accumulates in double, so the 1e-4 tolerance covers only float rounding in
        // the two code paths.
        double s = form == qv::RowChunkForm::AB ? 0.0 : init[i * n + j];
        for (int64_t p = 0; p < k; ++p)
          s += static_cast<double>(form == qv::RowChunkForm::AB ? a[i * k + p] : a[p * m + i]) * b[p * n + j];
        expect[i * n + j] = static_cast<float>(s);
      }
    qv::sgemm_row_chunks(form, m, k, n, a.data(), b.data(), chunked.data(), 7, pool.value());
    qv::sgemm_rowmajor(form, m, k, n, a.data(), b.data(), single.data());
    expect_close(chunked, expect, 1e-4, "chunks");
    expect_close(single, expect, 1e-4, "one call");
  }
  // The row-major one-call path is refused under the native back end. The check matches the text
  // of e.what() rather than the exception type alone.
  BackendScope s(SgemmBackend::Native);
  std::vector<float> c(m * n);
  try {
    qv::sgemm_rowmajor(qv::RowChunkForm::AB, m, k, n, a.data(), b.data(), c.data());
    FAIL() << "expected an internal failure";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("Native SGEMM fallback expects column-major order"), std::string::npos);
  }
}

TEST(RowMajor, PoolTasksRunTheProviderSingleThreadedAndRestoreIt) {
  const qv::BlasProvider& p = qv::blas_provider();
  ASSERT_TRUE(p.get_threads && p.set_threads);
  // The current count is saved and put back at the end, so later tests see the process's own
  // setting.
  const int before = p.get_threads();
  p.set_threads(3);
  auto pool = qv::Pool::for_threads(4);
  ASSERT_TRUE(pool.ok());
  std::vector<float> a(64 * 64, 1.0f), b(64 * 64, 1.0f);
  std::vector<std::vector<float>> out(16, std::vector<float>(64 * 64));
  EXPECT_FALSE(qv::blas_single_threaded_here());
  std::atomic<int> capped{0};
  pool.value().run([&] {
    tbb::parallel_for(0, 16, [&](int i) {
      // Counts how many of the 16 iterations found BLAS capped to one thread; every pool task must
      // see the cap.
      capped += qv::blas_single_threaded_here();
      qv::blas_sgemm(111, 111, 64, 64, 64, a.data(), 64, b.data(), 64, 0.0f, out[i].data(), 64);
    });
  });
  // A product of 64 x 64 all-ones matrices has 64 in every entry, so index 100 checks that each
  // task's product completed.
  for (auto& o : out) EXPECT_EQ(o[100], 64.0f);
  EXPECT_EQ(capped.load(), 16);
  // The driving thread stays attached to the arena but is not in a task.
  EXPECT_FALSE(qv::blas_single_threaded_here());
  // The provider's count is back to 3 after the pool work, so the per-task cap was undone.
  EXPECT_EQ(p.get_threads(), 3);
  p.set_threads(before);
}

// A null value unsets the variable, so a case can test the variable's absence.
void set_or_unset(const char* name, const char* value) {
  if (value) qv::env_set(name, value);
  else ::unsetenv(name);
}

TEST(RowMajor, ParallelChoiceGatesAndSwitch) {
  // Per the table, pool sizes 0 and 1 and n = 65 give false even with a switch set. A trimmed,
  // mixed-case value is still accepted. With no switch, the answer follows the back end: Native
  // true, Accelerate false.
  struct Case { uint64_t m, k, n; size_t pool; const char* sw; SgemmBackend be; bool expect; };
  // The UINT64_MAX rows check that the work count does not wrap: under "workpool" the huge product
  // still counts as large.
  const Case cases[] = {
      {1024, 1024, 2, 0, "custom", SgemmBackend::Accelerate, false},
      {1024, 1024, 65, 4, "custom", SgemmBackend::Accelerate, false},
      {1024, 1024, 2, 1, "custom", SgemmBackend::Accelerate, false},
      {1024, 1024, 2, 4, "custom", SgemmBackend::Accelerate, true},
      {1024, 1024, 2, 4, " Parallel ", SgemmBackend::Accelerate, true},
      {1024, 1024, 2, 4, "serial", SgemmBackend::Native, false},
      {1024, 1024, 2, 4, nullptr, SgemmBackend::Accelerate, false},
      {1024, 1024, 2, 4, nullptr, SgemmBackend::Native, true},
      {1024, 512, 2, 4, "workpool", SgemmBackend::Accelerate, true},   // 1048576 products
      {1024, 512, 1, 4, "workpool", SgemmBackend::Accelerate, false},  // 524288
      {UINT64_MAX, UINT64_MAX, 2, 4, "gemm", SgemmBackend::Accelerate, false},
      {UINT64_MAX, UINT64_MAX, 2, 4, "workpool", SgemmBackend::Accelerate, true},
  };
  for (const auto& c : cases) {
    BackendScope s(c.be);
    // The variable changes between cases and the expected answer changes with it, so the function
    // reads it on each call.
    set_or_unset("QV_ROWMAJOR_F32_KERNEL", c.sw);
    EXPECT_EQ(qv::rowmajor_f32_kernel_is_parallel(c.m, c.k, c.n, c.pool), c.expect)
        << c.m << " " << c.k << " " << c.n << " pool=" << c.pool << " sw=" << (c.sw ? c.sw : "unset");
  }
  ::unsetenv("QV_ROWMAJOR_F32_KERNEL");
}

TEST(BlasThreads, OpenBlasCountAndVecLibReading) {
  // All four variables are cleared first, so settings left by earlier tests or the shell cannot
  // decide the count.
  for (const char* v : {"QV_MLM_BLAS_THREADS", "OPENBLAS_NUM_THREADS", "QV_THREADS", "VECLIB_MAXIMUM_THREADS"})
    ::unsetenv(v);
  // The "0" here is not taken; the count comes from OPENBLAS_NUM_THREADS, whose surrounding blanks
  // and plus sign are accepted, giving 8.
  qv::env_set("QV_MLM_BLAS_THREADS", "0");
  qv::env_set("OPENBLAS_NUM_THREADS", " +8 ");
  EXPECT_EQ(qv::openblas_thread_count(), 8u);
  // The unparsable "eight" is skipped, and with QV_THREADS unset the count comes from
  // VECLIB_MAXIMUM_THREADS, giving 5.
  qv::env_set("OPENBLAS_NUM_THREADS", "eight");
  qv::env_set("VECLIB_MAXIMUM_THREADS", "5");
  EXPECT_EQ(qv::openblas_thread_count(), 5u);
  BackendScope s(SgemmBackend::Accelerate);
  // The provider reports its own count, whatever the variable says.
  const auto& p = qv::blas_provider();
  ASSERT_TRUE(p.get_threads && p.set_threads);
  for (const char* v : {"5", " +7 ", "0", "4 cores", static_cast<const char*>(nullptr)}) {
    set_or_unset("VECLIB_MAXIMUM_THREADS", v);
    EXPECT_EQ(qv::blas_get_num_threads(), p.get_threads()) << (v ? v : "unset");
  }
  ::unsetenv("QV_MLM_BLAS_THREADS");
  ::unsetenv("OPENBLAS_NUM_THREADS");
  // With none of the variables set, the count is still at least 1.
  EXPECT_GE(qv::openblas_thread_count(), 1u);
}

TEST(BlasThreads, CapsNestAndPutTheCountBack) {
  BackendScope s(SgemmBackend::Accelerate);
  const auto& p = qv::blas_provider();
  ASSERT_TRUE(p.get_threads && p.set_threads);
  p.set_threads(3);
  {
    qv::BlasThreadCap outer(2);
    EXPECT_EQ(p.get_threads(), 2);
    {
      // A cap of 0 changes nothing: the count stays at the inner cap's 1.
      qv::BlasThreadCap inner(1), none(0);
      EXPECT_EQ(p.get_threads(), 1);
      // While caps are active, a set only records the new count, which the provider still reports
      // as 1.
      qv::blas_set_num_threads(4);  // put in force when the caps end
      EXPECT_EQ(p.get_threads(), 1);
    }
    // Ending the inner caps restores the outer cap's 2, not the count set inside.
    EXPECT_EQ(p.get_threads(), 2);
  }
  // After the last cap ends, the recorded 4 takes effect instead of the 3 in force before the
  // caps.
  EXPECT_EQ(p.get_threads(), 4);
  EXPECT_EQ(qv::blas_get_num_threads(), 4);
}

// --------------------------------------------------------------------------
// Run-time OpenBLAS discovery.

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/qv_blas_XXXXXX";
    // mkdtemp replaces the XXXXXX in the writable array with a unique name and creates the
    // directory; the destructor removes it with its contents.
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  void touch(const std::string& name) const { std::ofstream(path / name) << "x"; }
};

TEST(OpenBlasDiscovery, DirectoryScanOrderAndNames) {
  TempDir d;
  // Only regular files whose names start with "libopenblas" (in any case) and are shared objects
  // are taken. openblas.so, the .a archive and the directory named like a library are not.
  for (auto n : {"libopenblas_z.so", "libopenblas.so.0", "libopenblas.so", "libOpenBLAS.so",
                 "libopenblas64_.so", "openblas.so", "libopenblas.a", "libopenblasp-r0.3.21.so"})
    d.touch(n);
  std::filesystem::create_directory(d.path / "libopenblas_dir.so");
  qv::CandidateList c;
  c.add("first");
  qv::scan_openblas_dir(c, d.path.string());
  qv::scan_openblas_dir(c, d.path.string());  // duplicates are ignored
  qv::scan_openblas_dir(c, (d.path / "missing").string());
  // Existing entries stay first and new paths follow in byte order. 'O' sorts before 'o', and '.'
  // before '6', '_' and 'p'. Scanning the same directory twice adds nothing, and a missing
  // directory adds nothing without failing.
  std::vector<std::string> want{"first"};
  for (auto n : {"libOpenBLAS.so", "libopenblas.so", "libopenblas.so.0", "libopenblas64_.so",
                 "libopenblas_z.so", "libopenblasp-r0.3.21.so"})
    want.push_back((d.path / n).string());
  EXPECT_EQ(c.paths(), want);
}

TEST(OpenBlasDiscovery, FirstOpenedLibraryDecides) {
  const std::string real = "/usr/lib/x86_64-linux-gnu/openblas-pthread/libopenblas.so.0";
  if (!std::filesystem::exists(real)) GTEST_SKIP() << "no Debian OpenBLAS";
  qv::CandidateList ok;
  ok.add("/nonexistent/libopenblas.so.0");
  // The length constructor keeps the embedded NUL byte, so this candidate cannot name a real file
  // and is passed over.
  ok.add(std::string("bad\0path", 8));
  ok.add(real);
  auto rt = qv::open_openblas_runtime(ok);
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ(rt->path, real);
  EXPECT_TRUE(rt->set_num_threads != nullptr);
  // A library that opens but has no dsyevd_ ends the search.
  qv::CandidateList lacks;
  lacks.add("libm.so.6");
  lacks.add(real);
  // An empty candidate list gives no runtime.
  EXPECT_FALSE(qv::open_openblas_runtime(lacks).has_value());
  EXPECT_FALSE(qv::open_openblas_runtime(qv::CandidateList{}).has_value());
}

TEST(OpenBlasDiscovery, LoadedImagesAndChoice) {
  // Without NumPy the provider is the system OpenBLAS, opened by name.
  EXPECT_EQ(qv::blas_provider().source, qv::BlasProviderSource::SystemOpened);
  // Each name found among the loaded images contains "openblas".
  auto imgs = qv::loaded_openblas_images();
  ASSERT_FALSE(imgs.empty());
  for (auto& p : imgs) EXPECT_NE(p.find("openblas"), std::string::npos);
  // Names ending in .so or .so plus a number count as shared objects; a .a archive and a .so.bak
  // suffix do not.
  EXPECT_TRUE(qv::is_shared_object_name("libopenblas.so.0"));
  EXPECT_TRUE(qv::is_shared_object_name("libscipy_openblas64_-32a4b2a6.so"));
  EXPECT_FALSE(qv::is_shared_object_name("libopenblas.a"));
  EXPECT_FALSE(qv::is_shared_object_name("libopenblas.so.bak"));
  struct Case { const char* eigh; const char* lapack; qv::LapackBackendChoice want; };
  using C = qv::LapackBackendChoice;
  // The eigh variable takes precedence: set to blanks, it gives Auto even though the general
  // variable names OpenBLAS. Values are trimmed and compared without case, "VecLib" also means
  // Accelerate, and an unknown spelling gives Auto.
  const Case cases[] = {
      {" ", "openblas", C::Auto}, {nullptr, "openblas", C::OpenBlas}, {"VecLib", nullptr, C::Accelerate},
      {" ACCELERATE ", nullptr, C::Accelerate}, {"open-blas", nullptr, C::Auto}, {nullptr, nullptr, C::Auto},
  };
  for (const auto& c : cases) {
    set_or_unset("QV_NATIVE_EIGH_LAPACK_BACKEND", c.eigh);
    set_or_unset("QV_NATIVE_LAPACK_BACKEND", c.lapack);
    EXPECT_EQ(qv::lapack_backend_choice(), c.want) << (c.eigh ? c.eigh : "-") << "/" << (c.lapack ? c.lapack : "-");
  }
  ::unsetenv("QV_NATIVE_EIGH_LAPACK_BACKEND");
  ::unsetenv("QV_NATIVE_LAPACK_BACKEND");
}

// --------------------------------------------------------------------------
// Which library answers: NumPy's ILP64 build among the loaded images, then a
// plain-named OpenBLAS among them, then the system library by name.

const char* const kProviderSymbols[] = {"cblas_sgemm", "cblas_dgemm", "cblas_ssyrk", "cblas_dsyrk",
                                        "cblas_daxpy", "cblas_dgemv", "dpotrf_", "dpotrs_",
                                        "dpotri_", "dgetrf_", "dgetrs_", "dsyevd_", "dsyevr_"};

// A stand-in library: every provider symbol under one naming, a ddot that
// answers `marker`, optionally one symbol left out.
std::string build_stand_in(const TempDir& d, const std::string& name, bool scipy, double marker,
                           const char* leave_out = nullptr) {
  // The NumPy-style naming wraps each base name, e.g. cblas_ddot becomes scipy_cblas_ddot64_.
  auto sym = [&](const std::string& base) { return scipy ? "scipy_" + base + "64_" : base; };
  std::string src = "#include <stdint.h>\n";
  for (const char* base : kProviderSymbols)
    if (!leave_out || std::string(base) != leave_out) src += "void " + sym(base) + "(void) {}\n";
  // ddot returns the marker so a test can tell which library answered. Its integer parameters are
  // int64_t under the 64-bit naming, and the doubled braces are fmt's escape for literal braces.
  src += fmt::format("double {}({} n, const double* a, {} ia, const double* b, {} ib) {{ return {}; }}\n",
                     sym("cblas_ddot"), scipy ? "int64_t" : "int", scipy ? "int64_t" : "int",
                     scipy ? "int64_t" : "int", marker);
  const auto c = d.path / (name + ".c");
  std::ofstream(c) << src;
  const auto so = d.path / name;
  const std::string cmd = fmt::format("cc -shared -fPIC -o '{}' '{}' 2>&1", so.string(), c.string());
  // EXPECT rather than ASSERT lets the helper still return the path; a failed build then shows up
  // at the dlopen ASSERT in the test.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return so.string();
}

TEST(BlasProvider, LoadedNumpyBuildThenPlainLoadedThenSystem) {
  TempDir d;
  const std::string scipy = build_stand_in(d, "libscipy_openblas64_-test.so", true, 64.0);
  const std::string plain = build_stand_in(d, "libopenblas_plain.so", false, 32.0);
  const std::string lacking = build_stand_in(d, "libopenblas_lacking.so", false, 1.0, "dsyevr_");
  const std::string unloaded = build_stand_in(d, "libopenblas_unloaded.so", false, 2.0);
  std::vector<void*> handles;
  // Three of the four libraries are loaded; the "unloaded" one exists on disk but is never opened.
  for (const auto& p : {scipy, plain, lacking}) handles.push_back(dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL));
  for (void* h : handles) ASSERT_NE(h, nullptr) << dlerror();
  const double x[2] = {1, 2};

  // NumPy's naming wins wherever it sits among the loaded images.
  auto p = qv::resolve_blas_provider({plain, "/usr/lib/libc.so.6", scipy}, "libopenblas.so.0");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->source, qv::BlasProviderSource::NumpyLoaded);
  EXPECT_EQ(p->path, scipy);
  EXPECT_TRUE(p->ilp64);
  EXPECT_EQ(p->fns64.ddot(2, x, 1, x, 1), 64.0);

  // Then the first plain-named library with every function; one that lacks a
  // function, or an image that is not loaded, is passed over.
  p = qv::resolve_blas_provider({lacking, unloaded, plain}, "libopenblas.so.0");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->source, qv::BlasProviderSource::PlainLoaded);
  EXPECT_EQ(p->path, plain);
  EXPECT_FALSE(p->ilp64);
  EXPECT_EQ(p->fns32.ddot(2, x, 1, x, 1), 32.0);

  // Then the system library by name; a name that does not open gives nothing.
  p = qv::resolve_blas_provider({lacking, unloaded}, "libopenblas.so.0");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->source, qv::BlasProviderSource::SystemOpened);
  EXPECT_EQ(p->fns32.ddot(2, x, 1, x, 1), 5.0);
  // A name that does not open gives nothing, and so does an empty list with an empty name.
  EXPECT_FALSE(qv::resolve_blas_provider({unloaded}, "libno_such_blas.so.9").has_value());
  EXPECT_FALSE(qv::resolve_blas_provider({}, "").has_value());
  for (void* h : handles) dlclose(h);
}

}  // namespace
