// Nucleotide alignments from genotype chunks: one IUPAC letter per sample and
// site (A, C, G, T; N for missing; M R W S Y K for heterozygotes), rows are
// samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "stats/common.h"

namespace qv {

// A float32 chunk (n_sites, n_samples) of alt-allele dosages, read through
// byte strides (any sign).
struct GenoView {
  const char* data = nullptr;
  size_t n_sites = 0;
  size_t n_samples = 0;
  ptrdiff_t site_stride = 0;    // bytes
  ptrdiff_t sample_stride = 0;  // bytes
};

// The byte an allele string stands for: its first byte after leading ASCII
// blanks (space, tab, line feed, form feed, carriage return), 'N' when none.
uint8_t allele_letter(std::string_view allele);

// The (n_samples, n_sites) alignment, C order. Error (ValueError):
// "ref/alt length mismatch: expected {}, got {}/{}", "matrix size overflow in
// conversion"; MemoryError when the buffers cannot be had. Parallel passes
// run on the process-wide pool.
Result<std::vector<uint8_t>> build_alignment_u8(const GenoView& geno, std::span<const uint8_t> ref,
                                                std::span<const uint8_t> alt);

}  // namespace qv
