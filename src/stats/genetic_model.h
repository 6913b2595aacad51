// The genetic-model parser and coding of the mixed-model packed scans, over
// the shared enumeration (io/rowprep.h; stored codes add 0, dom 1, rec 2,
// het 3).
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "io/rowprep.h"

namespace qv {

inline constexpr const char* kGeneticModelError = "model must be one of: add, dom, rec, het";

// Exact form of the mixed-model scans: ASCII capitals folded, nothing
// trimmed; "add", "dom", "rec", "het" only. nullopt for anything else.
std::optional<GeneticModel> parse_genetic_model_exact(std::string_view text);

// Coding of one value before centring: add keeps g (NaN included); dom is 1
// for g > 0; rec is 1 for |g - 2| < 1e-6; het is 1 for |g - 1| < 1e-6;
// otherwise 0 (a NaN codes as 0 under dom, rec, het). Arithmetic in T (the
// low-rank scans code raw float32 rows in single precision).
template <class T>
inline T lmm_genetic_model_code(GeneticModel model, T g) {
  switch (model) {
    case GeneticModel::Add: return g;
    case GeneticModel::Dom: return g > T(0) ? T(1) : T(0);
    case GeneticModel::Rec: return std::fabs(g - T(2)) < T(1e-6) ? T(1) : T(0);
    case GeneticModel::Het: return std::fabs(g - T(1)) < T(1e-6) ? T(1) : T(0);
  }
  return g;
}
inline double genetic_model_code_f64(GeneticModel model, double g) {
  return lmm_genetic_model_code<double>(model, g);
}

}  // namespace qv
