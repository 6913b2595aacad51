// A new "QVBIN001" file keeping chosen sample columns of an existing one, in
// the caller's order, with the site sidecar copied and the sample sidecar cut
// to the kept samples.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "stats/common.h"

namespace qv {

// Bit j of every output row is bit sample_indices[j] of the input row
// (repeats allowed; the sample sidecar then repeats the ID). Missing folders
// of the output are made. The file and its sidecars appear together when all
// are written; on failure nothing new appears and an earlier output is kept.
// ValueError (ErrKind::Value): an empty list, an index at or past the file's
// samples, an output file (sidecars included) that is an input file (the BIN
// file or one of its sidecars); RuntimeError otherwise, a sidecar that is not
// a regular file among them. Messages start with "tulvane_subset_bin_samples".
Status subset_bin_samples(const std::string& bin_path, const std::string& out_bin_path,
                          std::span<const uint64_t> sample_indices);

}  // namespace qv
