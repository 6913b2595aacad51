// Data lines of a VCF 4.2 file that carries genotype calls only: the fixed
// columns and the per-sample GT texts, from int8 codes or straight from
// packed PLINK rows. Shared by the VCF stream writer and the VCF output of
// merging and conversion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "io/gfcore.h"

namespace qv {

// Every call is four bytes: a tab and "0/0", "0/1", "1/1" or "./.".
inline constexpr size_t kVcfCallBytes = 4;

// Appends "{chrom}\t{pos}\t{chrom}_{pos}\t{ref}\t{alt}\t.\tPASS\t.\tGT" to `out`
// (the alleles as given, the site's own are not read).
void append_vcf_fixed_columns(std::string& out, const SiteInfo& site, std::string_view ref, std::string_view alt);

// Writes the calls of n codes read `stride` bytes apart (codes 0, 1, 2 give
// "0/0", "0/1", "1/1", every other value "./.") at `out`; returns the end.
// ok for n == 0.
char* put_vcf_calls(char* out, const int8_t* codes, ptrdiff_t stride, size_t n);

// The calls of every packed byte value (four samples, the first in the two
// lowest bits), for one mapping of the 2-bit values 00, 01, 10, 11 to codes.
struct VcfPackedCallTable {
  std::array<std::array<char, 4 * kVcfCallBytes>, 256> calls;
};
VcfPackedCallTable build_vcf_packed_call_table(const std::array<int8_t, 4>& code_of);
// Writes the calls of the first n samples of a packed row (ceil(n/4) bytes)
// at `out`; returns the end. The padding pairs of the last byte are not read.
char* put_vcf_calls_packed(char* out, const uint8_t* row, size_t n, const VcfPackedCallTable& table);

}  // namespace qv
