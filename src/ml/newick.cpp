/*
 * Turns neighbour-joining nodes into Newick text and checks that sample ids stay distinct once
 * written as leaf labels. newick_label keeps plain ASCII labels as they are and quotes the rest,
 * so check_leaf_names keys each id by its written form to find collisions. write_newick walks the
 * node array from a root with an explicit stack and writes each branch length through
 * append_len10. nj_leaves makes the first n nodes, with ids equal to the positions in the sample
 * list.
 */
#include "ml/newick.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace qv {

namespace {
bool plain_label(std::string_view label) {
  for (char c : label) {
    // Tested byte by byte, so any non-ASCII byte, such as part of a UTF-8 character, makes the
    // label need quotes.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A label's text between the quotes, when it needs them.
std::string quoted_text(std::string_view label) {
  std::string out(label);
  for (char& c : out)
    if (c == '\'') c = '_';
  return out;
}

constexpr const char* kLeafNamesUnique = "leaf names must be unique";

// "positions 1 and 4", "positions 0, 2 and 5"; the first five, then "…".
std::string position_list(const std::vector<std::string>& ids, std::string_view name) {
  std::vector<size_t> at;
  // Stops once six matches are found, since a sixth only shows that there are more than five. The
  // only caller passes a name that occurs at least twice, so at.back() below always has an entry.
  for (size_t i = 0; i < ids.size() && at.size() <= 5; ++i)
    if (ids[i] == name) at.push_back(i);
  std::string out = "positions ";
  if (at.size() > 5) {
    for (size_t k = 0; k < 5; ++k) fmt::format_to(std::back_inserter(out), "{}, ", at[k]);
    return out + "…";
  }
  // For matches {1, 4}: k = 0 writes "1 " (k + 2 is not below 2), then "and 4" follows.
  for (size_t k = 0; k + 1 < at.size(); ++k) out += fmt::format("{}{}", at[k], k + 2 < at.size() ? ", " : " ");
  return out + fmt::format("and {}", at.back());
}
}  // namespace

std::string newick_label(std::string_view label) {
  if (plain_label(label)) return std::string(label);
  return "'" + quoted_text(label) + "'";
}

Status check_leaf_names(const std::vector<std::string>& sample_ids) {
  // One entry per label as a reader takes it: a plain name is its own label;
  // the text of a quoted one is kept aside (a deque leaves it in place).
  std::unordered_map<std::string_view, size_t> by_label;
  std::deque<std::string> quoted;
  by_label.reserve(sample_ids.size());
  for (size_t i = 0; i < sample_ids.size(); ++i) {
    const std::string& name = sample_ids[i];
    std::string_view label = name;
    // Map keys point into sample_ids for plain names and into the deque for quoted ones, so both
    // must outlive the map.
    if (!plain_label(name)) label = quoted.emplace_back(quoted_text(name));
    const auto [it, fresh] = by_label.emplace(label, i);
    if (fresh) continue;
    const std::string& first = sample_ids[it->second];
    // The same original name means a plain repeat, reported with its total count; different names
    // mean two ids that collapse to one written label.
    if (first == name) {
      const size_t count = static_cast<size_t>(std::count(sample_ids.begin(), sample_ids.end(), name));
      return err(ErrKind::Value, fmt::format("sample_ids: '{}' names {} samples ({}); {}", name, count,
                                             position_list(sample_ids, name), kLeafNamesUnique));
    }
    return err(ErrKind::Value,
               fmt::format("sample_ids: '{}' (position {}) and '{}' (position {}) give one leaf label {}; {}", first,
                           it->second, name, i, label, kLeafNamesUnique));
  }
  return ok_status();
}

namespace {
template <size_t Digits>
void append_fixed(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  // Digits selects between only two forms: 10 gives ten decimals and any other value gives three.
  // NaN is spelled "NaN" here and is not left to fmt.
  if (Digits == 10)
    fmt::format_to(std::back_inserter(out), "{:.10f}", x);
  else
    fmt::format_to(std::back_inserter(out), "{:.3f}", x);
}
}  // namespace

void append_len10(std::string& out, double x) { append_fixed<10>(out, x); }

std::string format_len10(double x) {
  std::string s;
  append_fixed<10>(s, x);
  return s;
}

std::string format_fixed3(double x) {
  std::string s;
  append_fixed<3>(s, x);
  return s;
}

// A join of leaves "a" and "b" with lengths 0.5 and 0.25 gives "(a:0.5000000000,b:0.2500000000)".
// Each join frame is visited three times, once per stage.
std::string write_newick(const std::vector<NjNode>& nodes, size_t root) {
  // Iterative form of the recursive writer (left subtree, right subtree, then
  // the join), so that deep trees cannot exhaust the stack.
  std::string out;
  struct Frame {
    size_t id;
    int stage;  // 0: open, 1: after left, 2: after right
  };
  std::vector<Frame> stack{{root, 0}};
  while (!stack.empty()) {
    // f is used only before the push_back calls below, and its stage is set first, because a push
    // can reallocate the stack and leave f dangling.
    Frame& f = stack.back();
    const NjNode& n = nodes[f.id];
    if (n.leaf) {
      out += newick_label(n.label);
      stack.pop_back();
      continue;
    }
    if (f.stage == 0) {
      out.push_back('(');
      f.stage = 1;
      stack.push_back({n.left, 0});
    } else if (f.stage == 1) {
      out.push_back(':');
      append_len10(out, n.left_len);
      out.push_back(',');
      f.stage = 2;
      stack.push_back({n.right, 0});
    } else {
      out.push_back(':');
      append_len10(out, n.right_len);
      out.push_back(')');
      stack.pop_back();
    }
  }
  return out;
}

std::vector<NjNode> nj_leaves(std::vector<std::string>& sample_ids) {
  std::vector<NjNode> nodes;
  // Room for n leaves plus the n - 1 joins a binary tree on them adds. The strings are moved out,
  // so the caller's ids are left moved-from.
  nodes.reserve(sample_ids.size() * 2);
  for (auto& s : sample_ids) nodes.push_back(NjNode::make_leaf(std::move(s)));
  return nodes;
}

}  // namespace qv
