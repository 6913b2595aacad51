// Small trees, alignments and helpers shared by the ML tree tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ml/ml_tree.h"

namespace qv {
namespace mltest {

// Sets an environment variable for one scope.
struct ScopedEnv {
  // Keeps its own copy of the name, so the destructor can unset the variable even when the
  // caller's string is gone.
  std::string name;
  ScopedEnv(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  // Removes the variable outright rather than restoring any earlier value.
  ~ScopedEnv() { unsetenv(name.c_str()); }
};

// Leaves 0..4; 5 = (0, 1), 6 = (5, 2), 7 = (3, 4), root 8 = (6, 7).
inline MlTree five_leaf_tree() {
  MlTree t;
  t.nodes.resize(9);
  // Each row is {parent, left child, right child}; node 8 never appears as a child, so it keeps no
  // parent and serves as the root.
  const size_t kids[4][3] = {{5, 0, 1}, {6, 5, 2}, {7, 3, 4}, {8, 6, 7}};
  for (const auto& k : kids) {
    t.nodes[k[0]].left = k[1];
    t.nodes[k[0]].right = k[2];
    t.nodes[k[1]].parent = k[0];
    t.nodes[k[2]].parent = k[0];
  }
  // Lengths for nodes 0 to 7; the root's blen stays at its default, and simulate_on_tree never
  // reads it because it skips the root.
  const double lens[8] = {0.05, 0.12, 0.3, 0.02, 0.4, 0.07, 0.09, 0.15};
  for (size_t v = 0; v < 8; ++v) t.nodes[v].blen = lens[v];
  for (size_t i = 0; i < 5; ++i) {
    t.nodes[i].sample = i;
    t.nodes[i].name = "s" + std::to_string(i);
  }
  t.root = 8;
  return t;
}

struct Aln {
  std::vector<uint8_t> bytes;
  AlnView view;
};

// Bytes are taxon-major: taxon i, site j sits at i * n_sites + j. With the default letters each of
// A, C, G and T is drawn with probability 3/20.
inline Aln random_aln(size_t n_taxa, size_t n_sites, unsigned seed, const char* letters = "ACGTACGTACGTNRYacgt-") {
  Aln a;
  std::mt19937 gen(seed);
  const size_t nl = std::char_traits<char>::length(letters);
  a.bytes.resize(n_taxa * n_sites);
  for (auto& b : a.bytes) b = static_cast<uint8_t>(letters[gen() % nl]);
  a.view.data = a.bytes.data();
  a.view.n_taxa = n_taxa;
  a.view.n_sites = n_sites;
  a.view.taxon_stride = static_cast<ptrdiff_t>(n_sites);
  a.view.site_stride = 1;
  return a;
}

// Records a non-fatal failure carrying the error text and hands back a default T, so the test goes
// on.
template <class T>
T val(Result<T> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().msg);
  return r.ok() ? std::move(r).value() : T{};
}

inline std::vector<uint64_t> iota_cols(size_t n) {
  std::vector<uint64_t> c(n);
  for (size_t i = 0; i < n; ++i) c[i] = i;
  return c;
}

// Columns evolved down `tree` under JC69 (a branch redraws the state
// uniformly with probability 1 - exp(-4t/3)) (branch lengths times `scale`):
// one row per leaf sample, letters ACGT.
inline Aln simulate_on_tree(const MlTree& tree, size_t n_sites, unsigned seed, double scale = 1.0) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  size_t n_leaves = 0;
  // The row count is the highest sample number plus one; any row with no leaf keeps its random
  // letters from random_aln.
  for (const MlNode& v : tree.nodes)
    if (v.sample) n_leaves = std::max(n_leaves, *v.sample + 1);
  Aln a = random_aln(n_leaves, n_sites, seed);
  std::vector<int> state(tree.nodes.size());
  std::vector<size_t> stack;
  for (size_t j = 0; j < n_sites; ++j) {
    state[tree.root] = static_cast<int>(gen() % 4);
    // Depth-first, with a node's state set before its children are pushed, so every popped node
    // can read its parent's state.
    stack.assign(1, tree.root);
    while (!stack.empty()) {
      const size_t v = stack.back();
      stack.pop_back();
      const MlNode& n = tree.nodes[v];
      if (v != tree.root) {
        const double t = n.blen * scale;
        const int ps = state[*n.parent];
        // For t = 0.3 the redraw chance is 1 - exp(-0.4) ≈ 0.33; a redraw can land on the same
        // state, so the state actually changes with about three quarters of that chance.
        state[v] = u(gen) < 1.0 - std::exp(-4.0 * t / 3.0) ? static_cast<int>(gen() % 4) : ps;
      }
      if (n.internal()) {
        stack.push_back(*n.left);
        stack.push_back(*n.right);
      } else {
        a.bytes[*n.sample * n_sites + j] = static_cast<uint8_t>("ACGT"[state[v]]);
      }
    }
  }
  return a;
}

}  // namespace mltest
}  // namespace qv
