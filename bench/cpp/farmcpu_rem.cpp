// The REM tasks of one bin size (lead order, decoded and factored leads, one
// likelihood grid per lead count n_lead/6, 2 n_lead/6, ..., n_lead) on random
// packed genotypes, timed on the calling thread.
//   bench_farmcpu_rem [n_samples=2000] [n_markers=50000] [n_lead=24] [q=1] [reps=50]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "stats/farmcpu.h"

// Arguments are positional and take their defaults when absent; strtoull and atoi read malformed
// text as 0.
int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
  const size_t m = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50000;
  const uint64_t n_lead = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 24;
  const size_t q = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1;
  const int reps = argc > 5 ? std::atoi(argv[5]) : 50;
  // Four 2-bit genotype codes per byte, rounded up: for example n = 2000 gives 500 bytes per
  // marker.
  const size_t bpr = (n + 3) / 4;
  uint64_t st = 1;
  // A fixed-seed linear congruential generator, so every run times identical inputs; the shift
  // drops its weakest low bits.
  auto next = [&] {
    st = st * 6364136223846793005ULL + 1442695040888963407ULL;
    return st >> 11;
  };
  std::vector<uint8_t> packed(m * bpr);
  for (auto& b : packed) b = static_cast<uint8_t>(next() & 0xEE);  // no missing codes
  std::vector<uint8_t> flip(m, 0);
  std::vector<float> maf(m, 0.3f);
  std::vector<size_t> samples(n);
  std::iota(samples.begin(), samples.end(), size_t{0});
  std::vector<double> y(n), c(n * q), pv(m);
  std::vector<int64_t> gpos(m);
  for (size_t i = 0; i < n; ++i) {
    y[i] = static_cast<double>(next() % 1000) / 100.0;
    // Column 0 of each covariate row is the intercept 1.0; the other columns draw integers from 0
    // to 6.
    for (size_t j = 0; j < q; ++j) c[i * q + j] = j == 0 ? 1.0 : static_cast<double>(next() % 7);
  }
  for (size_t i = 0; i < m; ++i) {
    // P-values fall in [0, 0.999999] in steps of 1e-6; markers are 2000 apart, so the 500000
    // window below covers about 250 markers per bin.
    pv[i] = static_cast<double>(next() % 1000000) * 1e-6;
    gpos[i] = static_cast<int64_t>(i) * 2000;
  }
  const qv::FarmPacked in{packed, bpr, n, flip, maf, nullptr, samples};
  qv::FarmRemShared sh;
  sh.in = &in;
  sh.y = y;
  sh.c = c;
  sh.n = n;
  sh.q = q;
  double order_ms = 0, task_ms = 0, score = 0;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    auto order = qv::farmcpu_bin_lead_order(500000, pv, gpos);
    const auto t1 = std::chrono::steady_clock::now();
    // The lead order is moved in and consumed here, so each repetition rebuilds it through the
    // timed ordering step.
    const auto basis = qv::farmcpu_lead_basis(std::move(order), n_lead, sh);
    // Lead counts n_lead/6, 2·n_lead/6, …, n_lead: for n_lead = 24 that is 4, 8, …, 24, six tasks.
    // The step is at least 1, so for n_lead < 6 the loop runs 0, 1, …, n_lead.
    for (uint64_t c = n_lead / 6; c <= n_lead; c += std::max<uint64_t>(n_lead / 6, 1))
      score += qv::farmcpu_rem_task(*basis, c, sh).first;
    const auto t2 = std::chrono::steady_clock::now();
    // order_ms covers only the lead ordering; task_ms covers the basis and all the grid tasks
    // together.
    order_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    task_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  std::printf("n=%zu m=%zu n_lead=%llu q=%zu: lead order %.3f ms, basis and tasks %.3f ms (score %.6g)\n", n,
              m, static_cast<unsigned long long>(n_lead), q, order_ms / reps, task_ms / reps,
              score / reps);
}
