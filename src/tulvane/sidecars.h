// The sidecars of a sample subset of a "QVBIN001" file: the site sidecar
// copied under the new prefix, and the sample sidecar cut to the kept samples
// (or copied whole). Copies are written whole under a temporary name and
// renamed into place; a destination that is the source file itself is refused
// before anything is opened for writing: "copy {} -> {}: destination is the
// source file".
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "stats/common.h"

namespace qv {

// The first existing site table of bin_path's prefix (".bsite", ".site", ...,
// ".bin.site", ".bim") copied to out_bin_path's prefix with the same suffix,
// with its permission bits. No table: nothing copied.
Status copy_bin_site_sidecar(const std::string& bin_path, const std::string& out_bin_path);

// The source's sample sidecar (".bin.id", ".id" or ".fam") read and written as
// <out prefix>.bin.id with the IDs at sample_indices, in order. false when the
// source has none (nothing written).
Result<bool> subset_bin_id_sidecar(const std::string& bin_path, const std::string& out_bin_path,
                                   std::span<const uint64_t> sample_indices);

// The source's sample sidecar copied whole under the new prefix.
Status copy_bin_id_sidecar(const std::string& bin_path, const std::string& out_bin_path);

}  // namespace qv
