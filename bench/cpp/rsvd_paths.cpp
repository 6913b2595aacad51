// The two computations of rsvd_packed_subset side by side: the exact
// decomposition of A^T A and the sketch (k = 10, power 5, tol 0.1, the
// defaults), over selection sizes and sizes of the process-wide pool, on a
// structured panel: four populations drifted from one ancestral frequency
// (Balding-Nichols, Fst 0.05), a fifth of the samples admixed, 1 % missing.
// Per line: selection size, pool threads, median seconds of each path, their
// ratio, and the sketch's largest and mean relative eigenvalue error against
// the exact values.
//   bench_rsvd_paths [n_markers=50000] [reps=3] [threads=1,2,4] [sizes=80,120,...]
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "stats/common.h"
#include "stats/rsvd.h"

namespace {

std::vector<size_t> parse_list(const char* text) {
  std::vector<size_t> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::strtoull(item.c_str(), nullptr, 10));
  return out;
}

// m rows of 2-bit codes for n samples.
std::vector<uint8_t> structured_panel(size_t m, size_t n) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  constexpr size_t kPops = 4;
  constexpr double kFst = 0.05;
  std::vector<std::array<double, kPops>> q(n);
  for (auto& w : q) {
    w.fill(0.0);
    if (unif(rng) < 0.2) {
      double s = 0;
      for (auto& x : w) s += (x = -std::log(unif(rng)));
      for (auto& x : w) x /= s;
    } else {
      w[static_cast<size_t>(unif(rng) * kPops) % kPops] = 1.0;
    }
  }
  const size_t bpr = (n + 3) / 4;
  std::vector<uint8_t> packed(m * bpr, 0);
  std::array<double, kPops> f{};
  for (size_t j = 0; j < m; ++j) {
    const double p = 0.05 + 0.9 * unif(rng);
    const double a = p * (1 - kFst) / kFst, b = (1 - p) * (1 - kFst) / kFst;
    for (auto& x : f) {
      std::gamma_distribution<double> ga(a, 1.0), gb(b, 1.0);
      const double u = ga(rng), v = gb(rng);
      x = u / (u + v);
    }
    uint8_t* row = packed.data() + j * bpr;
    for (size_t s = 0; s < n; ++s) {
      double h = 0;
      for (size_t k = 0; k < kPops; ++k) h += q[s][k] * f[k];
      const int g = (unif(rng) < h) + (unif(rng) < h);
      const int code = unif(rng) < 0.01 ? 1 : (g == 0 ? 0 : g == 1 ? 2 : 3);
      row[s / 4] |= static_cast<uint8_t>(code << (2 * (s % 4)));
    }
  }
  return packed;
}

template <class F>
double median_seconds(int reps, F&& f) {
  std::vector<double> t;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t m = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50000;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
  const auto threads = parse_list(argc > 3 ? argv[3] : "1,2,4");
  const auto sizes = parse_list(argc > 4 ? argv[4] : "80,120,160,240,320,480,640,960");
  const size_t n = *std::max_element(sizes.begin(), sizes.end());
  const auto packed = structured_panel(m, n);
  const size_t bpr = (n + 3) / 4;
  std::printf("%zu markers, k=10, power=5, tol=0.1, medians of %d\n", m, reps);
  std::printf("n_sel threads exact_s sketch_s exact/sketch err_max err_mean\n");
  qv::NoProgress quiet;
  for (size_t t : threads) {
    if (auto sized = qv::set_global_pool_size(t); !sized.ok()) {
      std::fprintf(stderr, "%s\n", sized.error().msg.c_str());
      return 1;
    }
    for (size_t n_sel : sizes) {
      std::vector<size_t> sel(n_sel);
      for (size_t i = 0; i < n_sel; ++i) sel[i] = i;
      qv::PackedSubsetView v{packed.data(), packed.size(), m, bpr, sel, {}};
      qv::Result<qv::PackedRsvdResult> exact = qv::err("not run"), sketch = qv::err("not run");
      auto run = [&](qv::RsvdPackedPath path, qv::Result<qv::PackedRsvdResult>& out) {
        out = qv::rsvd_packed_subset_run(v, 10, 42, 5, 0.1f, 1024, quiet, path);
        if (!out) {
          std::fprintf(stderr, "%s\n", out.error().msg.c_str());
          std::exit(1);
        }
      };
      const double te = median_seconds(reps, [&] { run(qv::RsvdPackedPath::Exact, exact); });
      const double ts = median_seconds(reps, [&] { run(qv::RsvdPackedPath::Sketch, sketch); });
      double emax = 0, esum = 0;
      const auto& ev = exact->eigvals;
      for (size_t c = 0; c < ev.size(); ++c) {
        const double e = std::fabs(static_cast<double>(sketch->eigvals[c]) - ev[c]) / ev[c];
        emax = std::max(emax, e);
        esum += e;
      }
      std::printf("%zu %zu %.4f %.4f %.2f %.4f %.4f\n", n_sel, t, te, ts, te / ts, emax, esum / ev.size());
      std::fflush(stdout);
    }
  }
  return 0;
}
