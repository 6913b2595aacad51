// Bit rows of a "QVBIN001" file mapped and widened to 64-bit words for the
// beam search: every row, or the listed rows in the listed order; and the
// check of a word matrix handed to a search core.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tulvane/binfile.h"

namespace qv {

// Label "load_bin01_as_u64_words". A file of 0 rows gives an empty matrix.
Result<BitRowMatrix> load_bin01_as_u64_words(const std::string& path);
// Label "load_bin01_selected_rows_as_u64_words"; an empty list fails before
// the file is opened. Rows may repeat.
Result<BitRowMatrix> load_bin01_selected_rows_as_u64_words(const std::string& path,
                                                           std::span<const uint64_t> row_indices);

// ceil(n_samples / 64), the words per row a search reads, once the layout holds.
Result<uint64_t> check_row_words(uint64_t bits_len, uint64_t row_words, uint64_t n_rows, uint64_t n_samples,
                                 std::string_view label);

}  // namespace qv
