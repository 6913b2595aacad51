/*
 * Solves A x = b by preconditioned conjugate gradients on float vectors, with inner products
 * summed in double. pcg_solve runs the loop. Each step calls apply_a on the search direction p and
 * takes alpha = r'z / p'Ap. It updates x and r through for_ranges and checks the residual against
 * tol. It then reapplies the diagonal preconditioner and updates p with beta = r'z_new / r'z. Dot
 * products go through pcg_dot_f64: a plain loop below kParallelEntries, otherwise a deterministic
 * reduce on the global pool over pieces of at most kReducePiece entries.
 */
#include "math/pcg.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include "stats/parallel.h"
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>

namespace qv {

namespace {

// Vectors below this run as plain loops; from here on the process-wide pool
// takes the reductions and the updates.
constexpr size_t kParallelEntries = 16384;
// Pieces of a parallel sum: halves down to at most this many entries.
constexpr size_t kReducePiece = 4096;

// Each factor is widened to double before multiplying, so every product of two floats is exact and
// only the additions round.
double dot_seq(const float* a, const float* b, size_t lo, size_t hi) {
  double s = 0.0;
  for (size_t i = lo; i < hi; ++i) s += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return s;
}

// x_i = p_i * alpha + x_i and r_i = r_i - Ap_i * alpha over [lo, hi).
void update_xr(float* x, float* r, const float* p, const float* ap, float alpha, size_t lo, size_t hi) {
  // Each index depends only on its own entries, which is what lets for_ranges hand disjoint [lo,
  // hi) pieces to different tasks.
  for (size_t i = lo; i < hi; ++i) {
    x[i] = p[i] * alpha + x[i];
    r[i] = r[i] - ap[i] * alpha;
  }
}

void update_p(float* p, const float* z, float beta, size_t lo, size_t hi) {
  for (size_t i = lo; i < hi; ++i) p[i] = p[i] * beta + z[i];
}

// Calls f once on [0, n) for small n; otherwise it cuts [0, n) into blocked_range pieces of at
// most kReducePiece entries on the global pool, so f must touch only its own [lo, hi).
template <class F>
void for_ranges(size_t n, F&& f) {
  if (n < kParallelEntries) {
    f(size_t{0}, n);
    return;
  }
  run_in_global_pool([&] {
    pool_for(tbb::blocked_range<size_t>(0, n, kReducePiece),
             [&](const tbb::blocked_range<size_t>& r) { f(r.begin(), r.end()); });
  });
}

void apply_precond(const PcgPreconditioner& pc, std::span<const float> r, std::span<float> z) {
  // n is the shortest of the three spans, so the pool path never reads or writes past any of them.
  const size_t n = std::min({pc.inv_diag.size(), r.size(), z.size()});
  const float* d = pc.inv_diag.data();
  // With a pool given, the product runs in pieces on that pool whatever n is; the kParallelEntries
  // threshold is not applied here.
  if (pc.pool) {
    pc.pool->run([&] {
      pool_for(tbb::blocked_range<size_t>(0, n, kReducePiece), [&](const tbb::blocked_range<size_t>& rg) {
        for (size_t i = rg.begin(); i < rg.end(); ++i) z[i] = d[i] * r[i];
      });
    });
  } else {
    for (size_t i = 0; i < r.size(); ++i) z[i] = d[i] * r[i];
  }
}

}  // namespace

double pcg_dot_f64(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  // Short vectors are summed left to right in one loop; longer ones are summed per piece and then
  // combined, so the two paths may round differently.
  if (n < kParallelEntries) return dot_seq(a.data(), b.data(), 0, n);
  return run_in_global_pool([&] {
    // A fixed grain with simple_partitioner splits at the same places every run, and the
    // deterministic reduce combines piece sums in a fixed order, so the thread count does not
    // change the result. Example: n = 20000 halves to 10000, 5000, then 2500 ≤ 4096, giving 8
    // pieces of 2500.
    return pool_deterministic_reduce(
        tbb::blocked_range<size_t>(0, n, kReducePiece), 0.0,
        [&](const tbb::blocked_range<size_t>& r, double acc) {
          return acc + dot_seq(a.data(), b.data(), r.begin(), r.end());
        },
        [](double x, double y) { return x + y; }, tbb::simple_partitioner());
  });
}

Result<PcgResult> pcg_solve(std::span<const float> b, uint64_t max_iter, const PcgApply& apply_a,
                            const PcgPreconditioner& precond, double tol, double curvature_floor,
                            const PcgProgressFn& progress) {
  const size_t n = b.size();
  PcgResult res;
  // An empty system counts as solved, with an empty x and no call to progress.
  if (n == 0) {
    res.converged = true;
    return res;
  }
  res.x.assign(n, 0.0f);
  // With no steps allowed, the zero start is returned unconverged without looking at b.
  if (max_iter == 0) return res;

  const double bb = pcg_dot_f64(b, b);
  // An infinite or NaN sum of squares means b has a non-finite entry or its squares overflowed
  // double.
  if (!std::isfinite(std::sqrt(bb))) return err("PCG invalid RHS norm.");
  // With x = 0 the starting residual is b itself.
  std::vector<float> r(b.begin(), b.end());
  std::vector<float> z(n);
  apply_precond(precond, r, z);
  std::vector<float> p(z);
  double rz = pcg_dot_f64(r, z);
  double rr = pcg_dot_f64(r, r);
  // The 1e-12 floor keeps the division finite for b = 0: then rr = 0, rel = 0, and the solve
  // converges at step 0.
  const double bnorm = std::max(std::sqrt(bb), 1e-12);
  // A NaN relative residual stays NaN: it stops the solve unconverged below.
  double rel = std::sqrt(rr) / bnorm;
  QV_TRY(progress(0, max_iter, rel));
  tol = std::max(tol, 0.0);  // NaN -> 0
  if (std::isnan(rel)) {
    res.rel_residual = rel;
    return res;
  }
  if (std::isfinite(rel) && rel <= tol) {
    res.rel_residual = rel;
    res.converged = true;
    return res;
  }
  // The floor is at least 1e-30, and a NaN floor becomes 1e-30; it bounds both p'Ap and r'z from
  // below.
  const double floor = std::isnan(curvature_floor) ? 1e-30 : std::max(curvature_floor, 1e-30);

  std::vector<float>& x = res.x;
  // On entry to step k, x, r, z, p and rz hold the state after k - 1 steps; the loop leaves only
  // through returns.
  for (uint64_t k = 1;; ++k) {
    auto ap_r = apply_a(p);
    if (!ap_r) return ap_r.take_error();
    const std::vector<float>& ap = *ap_r;
    if (ap.size() != n)
      return err(fmt::format("PCG apply_a length mismatch: got {}, expected {}", ap.size(), n));
    const double pap = pcg_dot_f64(p, ap);
    // Stopping here happens before x changes, so iterations counts only completed steps and rel is
    // the previous residual.
    if (pap <= floor || !std::isfinite(pap)) {
      res.iterations = k - 1;
      res.rel_residual = rel;
      return res;
    }
    const float alpha = static_cast<float>(rz / pap);
    for_ranges(n, [&](size_t lo, size_t hi) { update_xr(x.data(), r.data(), p.data(), ap.data(), alpha, lo, hi); });
    rr = pcg_dot_f64(r, r);
    rel = std::sqrt(rr) / bnorm;
    res.iterations = k;
    res.rel_residual = rel;
    QV_TRY(progress(k, max_iter, rel));
    if (std::isfinite(rel) && rel <= tol) {
      res.converged = true;
      return res;
    }
    // A NaN residual ends the solve unconverged, with x and rel already from step k.
    if (std::isnan(rel)) return res;
    apply_precond(precond, r, z);
    const double rz_new = pcg_dot_f64(r, z);
    if (rz_new <= floor || !std::isfinite(rz_new)) return res;
    // The first rz is never checked against the floor, so it is raised to the floor (NaN becomes
    // the floor) before dividing.
    const double rz_den = std::isnan(rz) ? floor : std::max(rz, floor);
    const float beta = static_cast<float>(rz_new / rz_den);
    for_ranges(n, [&](size_t lo, size_t hi) { update_p(p.data(), z.data(), beta, lo, hi); });
    rz = rz_new;
    // The step limit is tested last so step k's update is kept; max_iter = 1 runs exactly one
    // update.
    if (k == max_iter) return res;
  }
}

}  // namespace qv
