// Maximum-likelihood trees. The call keeps the interpreter lock throughout;
// every failure is ValueError (MemoryError for memory that cannot be had).
#include "ml/ml_driver.h"
#include "py/alignment_view.h"
#include "py/functions.h"

namespace qv::py {

Result<std::string> ml_newick_from_alignment_u8(Arr<uint8_t, 2> aln, std::vector<std::string> sample_ids,
                                                uint64_t min_overlap, uint64_t max_taxa, uint64_t threads,
                                                std::string ml_mode, uint64_t bootstrap_niter,
                                                std::string support_mode) {
  MlRequest req;
  req.aln = alignment_view(aln);
  req.sample_ids = std::move(sample_ids);
  req.min_overlap = min_overlap;
  req.max_taxa = max_taxa;
  req.threads = threads;
  req.ml_mode = std::move(ml_mode);
  req.bootstrap_niter = bootstrap_niter;
  req.support_mode = std::move(support_mode);
  return ml_newick_from_alignment(std::move(req));
}

}  // namespace qv::py
