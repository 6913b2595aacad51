#include "ml/newick.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace qv {

std::string newick_label(std::string_view label) {
  bool plain = true;
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(label);
  std::string out;
  out.reserve(label.size() + 2);
  out.push_back('\'');
  for (char c : label) out.push_back(c == '\'' ? '_' : c);
  out.push_back('\'');
  return out;
}

namespace {
template <size_t Digits>
void append_fixed(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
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
  nodes.reserve(sample_ids.size() * 2);
  for (auto& s : sample_ids) nodes.push_back(NjNode::make_leaf(std::move(s)));
  return nodes;
}

}  // namespace qv
