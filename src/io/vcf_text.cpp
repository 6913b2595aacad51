/*
 * Builds the text of VCF data lines: the fixed columns of a site, then one four-byte GT call per
 * sample written into a caller's buffer. Calls come either from int8 codes through a 256-entry
 * table, or from packed two-bit rows through a table that holds all four calls of each byte value,
 * 16 bytes at a time. The put functions return the end of what they wrote, so consecutive segments
 * chain. The caller sizes the buffer at kVcfCallBytes per sample.
 */
#include "io/vcf_text.h"

#include <cstring>
#include <fmt/format.h>

namespace qv {

namespace {

using Call = std::array<char, kVcfCallBytes>;

constexpr Call call_of(int8_t code) {
  switch (code) {
    case 0: return {'\t', '0', '/', '0'};
    case 1: return {'\t', '0', '/', '1'};
    case 2: return {'\t', '1', '/', '1'};
    default: return {'\t', '.', '/', '.'};
  }
}

// The table is indexed by the code's byte read as unsigned, so code -1 is entry 255 and gives
// "./.", and no int8 value needs a range check.
constexpr std::array<Call, 256> kCalls = [] {
  std::array<Call, 256> t{};
  for (int v = 0; v < 256; ++v) t[v] = call_of(static_cast<int8_t>(v));
  return t;
}();

void append(std::string& out, std::string_view s) { out.append(s.data(), s.size()); }

}  // namespace

void append_vcf_fixed_columns(std::string& out, const SiteInfo& site, std::string_view ref, std::string_view alt) {
  const fmt::format_int pos(site.pos);
  const std::string_view p(pos.data(), pos.size());
  append(out, site.chrom);
  out += '\t';
  append(out, p);
  out += '\t';
  append(out, site.chrom);
  out += '_';
  append(out, p);
  out += '\t';
  append(out, ref);
  out += '\t';
  append(out, alt);
  append(out, "\t.\tPASS\t.\tGT");
}

char* put_vcf_calls(char* out, const int8_t* codes, ptrdiff_t stride, size_t n) {
  if (stride == 1) {
    for (size_t j = 0; j < n; ++j)
      std::memcpy(out + kVcfCallBytes * j, kCalls[static_cast<uint8_t>(codes[j])].data(), kVcfCallBytes);
  } else {
    for (size_t j = 0; j < n; ++j) {
      const int8_t c = codes[static_cast<ptrdiff_t>(j) * stride];
      std::memcpy(out + kVcfCallBytes * j, kCalls[static_cast<uint8_t>(c)].data(), kVcfCallBytes);
    }
  }
  return out + kVcfCallBytes * n;
}

VcfPackedCallTable build_vcf_packed_call_table(const std::array<int8_t, 4>& code_of) {
  VcfPackedCallTable t;
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned k = 0; k < 4; ++k) {
      // Sample k of byte b sits in bits 2k and 2k+1; e.g. b = 0x1B (binary 00 01 10 11) gives pair
      // 11 for k=0 and pair 00 for k=3, each mapped through code_of.
      const Call c = call_of(code_of[(b >> (2 * k)) & 3]);
      std::memcpy(t.calls[b].data() + kVcfCallBytes * k, c.data(), kVcfCallBytes);
    }
  return t;
}

char* put_vcf_calls_packed(char* out, const uint8_t* row, size_t n, const VcfPackedCallTable& table) {
  const size_t full = n / 4;
  for (size_t k = 0; k < full; ++k) std::memcpy(out + 16 * k, table.calls[row[k]].data(), 16);
  out += 16 * full;
  const size_t rem = n % 4;
  if (rem) {
    // Only rem calls of the last byte are copied, so the padding samples' text never reaches out.
    std::memcpy(out, table.calls[row[full]].data(), kVcfCallBytes * rem);
    out += kVcfCallBytes * rem;
  }
  return out;
}

}  // namespace qv
