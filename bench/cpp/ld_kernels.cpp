// Times the LD pair kernels on random rows (1% missing calls, or the given
// rate in per mille) and prints
// "kernel ns_per_pair checksum" lines (thread CPU time); a single-thread view of what the prune
// spends per pair (bench/ld_prune.py times the whole call).
// With "prune" it times ld_prune_in_memory on one thread over `pairs` rows of
// one chromosome (window 50, step 5, threshold 0.2) instead.
//   usage: bench_ld_kernels [n_samples] [pairs] [masked|pairwise|sparse|dot|prune|all] [missing_per_mille]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "math/bedmath.h"
#include "math/ld.h"
#include "stats/ld.h"

// CPU time of the calling thread: the machine is shared, wall time is not.
double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5000;
  const uint64_t pairs = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000000;
  const uint64_t m = 64;
  const uint64_t missing_per_mille = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 10;
  const uint64_t bpr = qv::bed_bytes_per_snp(n);
  std::mt19937_64 rng(1);
  std::vector<uint8_t> packed(m * bpr);
  for (uint64_t r = 0; r < m; ++r)
    for (uint64_t j = 0; j < n; ++j) {
      uint8_t c = static_cast<uint8_t>(rng() % 3);
      c = c == 0 ? 0 : c + 1;
      if (rng() % 1000 < missing_per_mille) c = 1;
      if (r >= m / 2 && c == 1) c = 0;  // the second half is complete
      packed[r * bpr + j / 4] |= static_cast<uint8_t>(c << (2 * (j % 4)));
    }
  auto planes = qv::build_ld_bit_planes(packed.data(), m, bpr, n);
  if (!planes.ok()) return 1;
  const auto& p = *planes;
  std::vector<qv::LdRowStats> st;
  for (uint64_t r = 0; r < m; ++r) st.push_back(qv::ld_row_stats(packed.data() + r * bpr, bpr, n));

  const std::string only = argc > 3 ? argv[3] : "";
  if (only == "prune") {
    const uint64_t rows = pairs;
    std::vector<uint8_t> big(rows * bpr);
    for (uint64_t r = 0; r < rows; ++r) std::copy_n(packed.data() + (r % m) * bpr, bpr, big.data() + r * bpr);
    for (uint64_t r = 0; r < rows; ++r) big[r * bpr + (r * 13) % bpr] ^= static_cast<uint8_t>(r);  // rows differ
    const std::vector<int32_t> chrom(rows, 1);
    std::vector<int64_t> pos(rows);
    for (uint64_t r = 0; r < rows; ++r) pos[r] = static_cast<int64_t>(r);
    const double t0 = thread_seconds();
    auto keep = qv::ld_prune_in_memory(big, rows, bpr, n, chrom, pos, {std::nullopt, 50, 5, 0.2}, 1);
    const double s = thread_seconds() - t0;
    if (!keep.ok()) return 1;
    uint64_t kept = 0;
    for (uint8_t k : *keep) kept += k;
    std::printf("prune %llu rows: %.3f s (calling thread), kept %llu\n", (unsigned long long)rows, s,
                (unsigned long long)kept);
    return 0;
  }
  std::vector<uint64_t> order(2048);  // the pairs, away from the timed loop
  for (uint64_t k = 0; k < 1024; ++k) {
    order[2 * k] = k % (m / 2);
    order[2 * k + 1] = (k * 7 + 1) % (m / 2);
  }
  auto time = [&](const char* name, auto&& f) {
    if (!only.empty() && only != "all" && std::string(name).rfind(only, 0) != 0) return;
    double sum = 0;
    const double t0 = thread_seconds();
    for (uint64_t k = 0; k < pairs; ++k) sum += f(order[2 * (k & 1023)], order[2 * (k & 1023) + 1]);
    const double s = thread_seconds() - t0;
    std::printf("%-24s %8.1f ns/pair  %.6g\n", name, 1e9 * s / double(pairs), sum);
  };
  time("masked", [&](uint64_t a, uint64_t b) {
    auto v = qv::ld_r2_pairwise_masked(p.hi_row(a), p.lo_row(a), p.missing_row(a), p.hi_row(b), p.lo_row(b),
                                       p.missing_row(b), p.tail_mask);
    return v ? *v : 0.0;
  });
  // The streamed prune's forms for rows with missing calls (same r2).
  auto two_called = qv::derive_two_called_planes(p);
  if (!two_called.ok()) return 1;
  const uint64_t W = p.words_per_row;
  time("pairwise", [&](uint64_t a, uint64_t b) {
    auto v = qv::ld_r2_pairwise(p.hi_row(a), two_called->two_row(a, W), two_called->called_row(a, W), p.hi_row(b),
                                two_called->two_row(b, W), two_called->called_row(b, W), W);
    return v ? *v : 0.0;
  });
  std::vector<std::vector<uint32_t>> missing(m);
  std::vector<qv::LdSparseMissingRow> sparse(m);
  for (uint64_t r = 0; r < m; ++r) {
    qv::ld_missing_positions(p.missing_row(r), W, missing[r]);
    const qv::RowCodeCounts k = qv::count_packed_row_codes(packed.data() + r * bpr, n);
    sparse[r] = {p.hi_row(r), two_called->two_row(r, W), packed.data() + r * bpr, missing[r],
                 qv::row_called(k, n), k.het + 2 * k.hom_alt, k.het + 4 * k.hom_alt};
  }
  time("sparse", [&](uint64_t a, uint64_t b) {
    auto v = qv::ld_r2_sparse_missing(sparse[a], sparse[b], W);
    return v ? *v : 0.0;
  });
  time(qv::ld_dot_uses_avx2() ? "dot (avx2)" : "dot (scalar)", [&](uint64_t a, uint64_t b) {
    a += m / 2;
    b += m / 2;
    return qv::ld_r2_from_dot(qv::ld_dot_complete(p, a, b), st[a], st[b], n);
  });
  return 0;
}
