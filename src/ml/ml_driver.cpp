/*
 * Validates a tree request, builds the maximum-likelihood tree on a thread pool and returns it as
 * Newick text ending in ';'. run makes the checks in a fixed order, each failing with an error
 * message. In "compat" mode it may first swap the alignment for a copy in which ambiguity codes
 * are 'N'. It then picks the support method and writes supports into the text only when
 * bootstrap_niter > 0. ml_newick_from_alignment is the entry point and gives every error without
 * an explicit kind the Value kind.
 */
#include "ml/ml_driver.h"

#include <fmt/format.h>

#include "ml/ml_search.h"
#include "ml/newick.h"
#include "ml/ml_support.h"
#include "ml/tree_settings.h"

namespace qv {

namespace {

// Only errors left at the Default kind are relabelled, so Memory errors raised below keep their
// kind.
Error value_error(Error e) {
  if (e.kind == ErrKind::Default) e.kind = ErrKind::Value;
  return e;
}

Result<std::string> run(MlRequest& req) {
  const AlnView& in = req.aln;
  const size_t n = in.n_taxa;
  // Checks run in this order, so a request with one sample and zero sites reports only the sample
  // count.
  if (n < 2) return err("need at least 2 samples to build a tree");
  if (in.n_sites == 0) return err("alignment has zero sites");
  if (req.sample_ids.size() != n)
    return err(fmt::format("sample_ids length mismatch: got {}, expected {}", req.sample_ids.size(), n));
  // Checked before the size comparison, so max_taxa == 0 never reads as "exceeds max_taxa=0".
  if (req.max_taxa == 0) return err("max_taxa must be > 0");
  if (n > req.max_taxa)
    return err(fmt::format("n_samples={} exceeds max_taxa={}; ML v1 uses NJ init (O(N^3))", n, req.max_taxa));
  QV_TRY(check_leaf_names(req.sample_ids));
  const std::string mode = ascii_lower(req.ml_mode);
  if (mode != "exact" && mode != "approx" && mode != "compat")
    return err(fmt::format("invalid ml_mode='{}' (expected 'exact', 'approx', or 'compat')", req.ml_mode));
  AlnView aln = in;
  std::vector<uint8_t> recoded;
  // Recoding is on by default in compat mode and can be turned off with
  // QORVEL_ML_COMPAT_STRICT_AMBIG. The other modes always use the input as given.
  if (mode == "compat" && env_bool_or("QORVEL_ML_COMPAT_STRICT_AMBIG", true)) {
    if (!can_allocate(n, in.n_sites, 1)) return err(ErrKind::Memory, "cannot allocate the recoded alignment");
    recoded = strict_ambiguity_recode(in);
    // From here on aln points into `recoded`, row-major with stride n_sites. The vector must stay
    // alive until run returns, which holds because both are locals of run.
    aln.data = recoded.data();
    aln.taxon_stride = static_cast<ptrdiff_t>(in.n_sites);
    aln.site_stride = 1;
  }
  const std::string support = ascii_lower(req.support_mode);
  // "local" passes this check. Because only "bootstrap" is tested below, it goes to
  // shlike_supports together with "shlike".
  if (support != "bootstrap" && support != "shlike" && support != "local")
    return err(fmt::format("invalid support_mode='{}' (expected 'bootstrap' or 'shlike')", req.support_mode));
  auto pool = make_tree_pool(tree_thread_count(req.threads));
  if (!pool) return pool.take_error();
  tbb::task_arena* arena = pool->get();
  // A min_overlap of 0 is raised to 1 before the search and the bootstrap use it.
  const uint64_t min_overlap = std::max<uint64_t>(req.min_overlap, 1);
  auto tree = ml_search_tree(aln, req.sample_ids, n, min_overlap, arena, mode);
  if (!tree) return tree.take_error();
  SupportVec supports;
  // With bootstrap_niter == 0 no supports are computed and the text is written without them,
  // whatever support_mode says.
  if (req.bootstrap_niter > 0) {
    auto s = support == "bootstrap"
                 ? bootstrap_supports(*tree, aln, req.sample_ids, n, min_overlap, arena, mode, req.bootstrap_niter)
                 : shlike_supports(*tree, aln, arena, req.bootstrap_niter);
    if (!s) return s.take_error();
    supports = std::move(*s);
  }
  auto text = write_ml_newick(tree->nodes, tree->root, req.bootstrap_niter > 0 ? &supports : nullptr);
  if (!text) return text.take_error();
  *text += ';';
  return std::move(*text);
}

}  // namespace

// Bytes are compared as they are, so lowercase bases stay lowercase and every other byte (gaps,
// IUPAC codes, digits) becomes 'N'. The output is indexed t * n_sites + s whatever strides the
// input view uses.
std::vector<uint8_t> strict_ambiguity_recode(const AlnView& aln) {
  std::vector<uint8_t> out(aln.n_taxa * aln.n_sites);
  for (size_t t = 0; t < aln.n_taxa; ++t)
    for (size_t s = 0; s < aln.n_sites; ++s) {
      const uint8_t b = aln.at(t, s);
      const bool keep = b == 'A' || b == 'C' || b == 'G' || b == 'T' || b == 'U' || b == 'a' || b == 'c' ||
                        b == 'g' || b == 't' || b == 'u';
      out[t * aln.n_sites + s] = keep ? b : static_cast<uint8_t>('N');
    }
  return out;
}

Result<std::string> ml_newick_from_alignment(MlRequest req) {
  auto r = run(req);
  if (!r) return value_error(r.take_error());
  return r;
}

}  // namespace qv
