// How a marker's genotype enters a model: the shared enumeration and the
// coding used by the mixed-model packed decoders.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

// Stored codes: add 0, dom 1, rec 2, het 3.
enum class GeneticModel : uint8_t { Add = 0, Dom = 1, Rec = 2, Het = 3 };

inline constexpr const char* kGeneticModelError = "model must be one of: add, dom, rec, het";

// Exact form of the mixed-model scans: ASCII capitals folded, nothing
// trimmed; "add", "dom", "rec", "het" only. nullopt for anything else.
std::optional<GeneticModel> parse_genetic_model_exact(std::string_view text);

// Coding of one value before centring: add keeps g (NaN included); dom is 1
// for g > 0; rec is 1 for |g - 2| < 1e-6; het is 1 for |g - 1| < 1e-6;
// otherwise 0 (a NaN codes as 0 under dom, rec, het).
inline double genetic_model_code_f64(GeneticModel model, double g) {
  switch (model) {
    case GeneticModel::Add: return g;
    case GeneticModel::Dom: return g > 0.0 ? 1.0 : 0.0;
    case GeneticModel::Rec: return std::fabs(g - 2.0) < 1e-6 ? 1.0 : 0.0;
    case GeneticModel::Het: return std::fabs(g - 1.0) < 1e-6 ? 1.0 : 0.0;
  }
  return g;
}

}  // namespace qv
