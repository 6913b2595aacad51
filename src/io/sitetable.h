// Site tables of matrix inputs: delimited text, the streamed k-mer table
// "QVBSITE1" and the indexed table "QVBSIT02".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "io/gfcore.h"
#include "stats/common.h"

namespace qv {

// The sites of a site table in file order; the format is chosen by the first 8
// bytes of the file. Every failure is a message; no partial list is returned.
Result<std::vector<SiteInfo>> read_site_file(const std::string& path);

// `count` bases from 4-bit codes (base i in byte i/2, low half first; 0-3 give
// A, C, G, T, anything else N). Requires bytes.size() >= ceil(count/2).
std::string decode_nibble_bases(std::span<const uint8_t> bytes, size_t count);

}  // namespace qv
