// An alignment argument (taxa x sites, uint8, any strides) as the tree
// kernels' view.
#pragma once

#include "binding.h"
#include "ml/distance.h"

namespace qv::py {

inline AlnView alignment_view(const Arr<uint8_t, 2>& aln) {
  AlnView v;
  v.data = aln.data();
  v.n_taxa = aln.shape(0);
  v.n_sites = aln.shape(1);
  v.taxon_stride = aln.stride(0);
  v.site_stride = aln.stride(1);
  return v;
}

}  // namespace qv::py
