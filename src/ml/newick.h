// Neighbour-joining tree record and its Newick text: leaf-label quoting and
// the fixed-point number forms every tree writer uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "stats/common.h"

namespace qv {

// One node of a neighbour-joining tree: a leaf with its label, or a join of
// two earlier nodes with the lengths of the branches to them. Leaves are ids
// 0 .. n-1, joins follow in creation order.
struct NjNode {
  bool leaf = true;
  std::string label;
  size_t left = 0;
  size_t right = 0;
  double left_len = 0.0;
  double right_len = 0.0;

  static NjNode make_leaf(std::string label) {
    NjNode n;
    n.label = std::move(label);
    return n;
  }
  static NjNode make_join(size_t left, size_t right, double left_len, double right_len) {
    NjNode n;
    n.leaf = false;
    n.left = left;
    n.right = right;
    n.left_len = left_len;
    n.right_len = right_len;
    return n;
  }
};

// Unchanged when every byte is an ASCII letter or digit, '-', '.' or '_' (the
// empty label too); otherwise each '\'' becomes '_' and the result is quoted.
std::string newick_label(std::string_view label);

// The leaf names of a tree are unique as written: no name of `sample_ids`
// appears twice, and no two names give one label (newick_label writes a '\''
// as '_', so "a'b" is written 'a_b', read as a_b like the name "a_b"). The
// first problem in list order; ok for an empty list. Errors: "sample_ids: '{}'
// names {} samples (positions {}); leaf names must be unique" and
// "sample_ids: '{}' (position {}) and '{}' (position {}) give one leaf label
// {}; leaf names must be unique" (the label as read).
Status check_leaf_names(const std::vector<std::string>& sample_ids);

// Branch lengths: fixed-point, exactly 10 decimals, correctly rounded
// ("{:.10}"). Supports: exactly 3 decimals ("{:.3}").
std::string format_len10(double x);
std::string format_fixed3(double x);
void append_len10(std::string& out, double x);

// The subtree of `root` (no closing ';'). Joins write "(L:len,R:len)".
std::string write_newick(const std::vector<NjNode>& nodes, size_t root);

// Leaves for the sample ids, taken over.
std::vector<NjNode> nj_leaves(std::vector<std::string>& sample_ids);

// A branch length as the joins store it: the value when finite and > 0,
// else 0.0.
inline double clamp_len(double x) { return x > 0.0 && x <= 1.7976931348623157e308 ? x : 0.0; }

}  // namespace qv
