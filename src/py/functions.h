// Glue functions of every Python function, one header for the registration
// table. Each family's glue lives in src/py/<family>.cpp and calls its kernel.
#pragma once

#include "binding.h"

namespace qv::py {

// Bit-word kernels (py/bitwise.cpp).
uint64_t popcount(Arr<uint64_t, 1> words);
Result<uint64_t> and_popcount(Arr<uint64_t, 1> lhs, Arr<uint64_t, 1> rhs);
Status bitand_assign(ArrMut<uint64_t, 1> dst, Arr<uint64_t, 1> rhs);
Status bitor_into(ArrMut<uint64_t, 1> dst, Arr<uint64_t, 1> src);
Status bitnot_masked(ArrMut<uint64_t, 1> words, uint64_t n_valid_bits);

// GWAS result tables (py/gwasio.cpp).
Result<PyObj> load_gwas_triplet_fast(std::string path, std::vector<std::string> chrom_candidates,
                                     std::vector<std::string> pos_candidates,
                                     std::vector<std::string> p_candidates);

}  // namespace qv::py
