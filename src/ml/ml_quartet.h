// Likelihoods of the three quartet topologies around an internal edge from
// cached partial and up vectors, without touching the rest of the tree.
#pragma once

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "ml/ml_nni.h"

namespace qv {

using Vec4 = std::array<double, 4>;

// A (below a), B (below b), C (below s): partials sent up their own branch;
// D: the up vector of p. Each normalised per site to a largest value of 1.
struct QuartetVectors {
  std::vector<Vec4> a, b, c, d;
};

QuartetVectors build_quartet_vectors(const MlTree& tree, const JcSiteCache& cache, const std::vector<float>& up,
                                     size_t a, size_t b, size_t s, size_t p);

// Topology 0 = (A, B | C, D), 1 = (A, C | B, D), 2 = (A, D | B, C).
double quartet_site_likelihood(const Vec4& x, const Vec4& y, const Vec4& z, const Vec4& w, double t, double r);

// Rate of cache site k: rates[k] when present, finite and > 0, else 1.
inline double quartet_rate(const std::vector<double>& rates, size_t k) {
  return k < rates.size() ? usable_rate(rates[k]) : 1.0;
}

// The four vectors of topology `topo` at site k.
void quartet_topology(const QuartetVectors& q, int topo, size_t k, const Vec4*& x, const Vec4*& y,
                      const Vec4*& z, const Vec4*& w);

// Sum over the sites of ln(max(L, eps)) (NaN counts as eps); 0 for no sites.
double quartet_loglik(const QuartetVectors& q, int topo, double t, double eps, const std::vector<double>& rates);

// Grid of 14 lengths, then two refinement passes around the best.
double optimize_quartet_center(const QuartetVectors& q, int topo, double t0, double eps,
                               const std::vector<double>& rates);

// (child of c to exchange with s, positive gain), or nothing.
std::optional<std::pair<size_t, double>> evaluate_nni_quartet(const MlTree& tree, const JcSiteCache& cache,
                                                              const std::vector<float>& up,
                                                              const NniCandidate& cand, double eps, bool opt_t);

}  // namespace qv
