/*
 * Maps a three-letter model name, with ASCII capitals folded to lower case and nothing trimmed, to
 * its GeneticModel value, or nullopt.
 */
#include "stats/genetic_model.h"

#include <string>

namespace qv {

std::optional<GeneticModel> parse_genetic_model_exact(std::string_view text) {
  // Any length other than three fails here, so " add" or "addx" gives nullopt.
  if (text.size() != 3) return std::nullopt;
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (s == "add") return GeneticModel::Add;
  if (s == "dom") return GeneticModel::Dom;
  if (s == "rec") return GeneticModel::Rec;
  if (s == "het") return GeneticModel::Het;
  return std::nullopt;
}

}  // namespace qv
