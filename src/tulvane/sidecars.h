// The sidecars of a sample subset of a "QVBIN001" file: the site sidecar
// copied under the new prefix, and the sample sidecar cut to the kept samples
// (or copied whole). Every file is started in the caller's AtomicOutputSet
// and appears when the caller commits it. A destination that is the source
// file itself is refused before anything is started: "copy {} -> {}:
// destination is the source file"; a sidecar that is not a regular file (a
// device, a pipe, a folder) is refused before it is read: "copy {} -> {}: not
// a regular file", "open {}: not a regular file".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "io/atomic_file.h"
#include "stats/common.h"

namespace qv {

// The files a subset of bin_path written at out_bin_path reads (bin_path and
// the sidecars found beside it) and writes (out_bin_path and the sidecars it
// gets), for the check of every output against every input before anything
// is written. A sidecar found that is not a regular file: "{}: not a regular
// file" (its path).
struct BinSubsetFiles {
  std::vector<std::string> inputs, outputs;
};
Result<BinSubsetFiles> bin_subset_files(const std::string& bin_path, const std::string& out_bin_path);

// The first existing site table of bin_path's prefix (".bsite", ".site", ...,
// ".bin.site", ".bim") copied to out_bin_path's prefix with the same suffix,
// with its permission bits. No table: nothing copied.
Status copy_bin_site_sidecar(AtomicOutputSet& files, const std::string& bin_path, const std::string& out_bin_path);

// The source's sample sidecar (".bin.id", ".id" or ".fam") read and written as
// <out prefix>.bin.id with the IDs at sample_indices, in order, one line per
// entry (a repeated entry or an ID the sidecar repeats gives repeated lines).
// false when the source has none (nothing written). An index past the IDs is
// refused before the file is started; missing folders are made.
Result<bool> subset_bin_id_sidecar(AtomicOutputSet& files, const std::string& bin_path,
                                   const std::string& out_bin_path, std::span<const uint64_t> sample_indices);

// The source's sample sidecar copied whole under the new prefix.
Status copy_bin_id_sidecar(AtomicOutputSet& files, const std::string& bin_path, const std::string& out_bin_path);

}  // namespace qv
