// LD pruning of a PLINK set into a new set, streamed row by row: each
// chromosome keeps only the open part of its current window; a row is written
// as soon as every row before it is settled. Windows, the pair test and the
// removal rule are those of ld_prune_in_memory (stats/ld.h), so both select
// the same rows.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "io/ld_plink.h"
#include "stats/common.h"
#include "stats/ld.h"

namespace qv {

// Prunes "{src_prefix}" into "{out_prefix}" (both normalised) on the calling
// thread; base-pair windows need positions that never decrease within a
// chromosome. The output set is written under temporary names and renamed
// into place only when whole. Progress: point(0, total) first when a callback
// is given, then a point (a signal check without callback) every
// `progress_every` rows (0: max(step, total / 200)) and at the last row; its
// error ends the prune. Returns (kept, total). Errors, in order: the window
// checks, the .bim summary's, "streaming packed prune requires BIM positions
// to be nondecreasing within each chromosome", the .fam reader's, "empty PLINK
// input (no samples or no SNPs)", an output naming the source set, the output
// folder's, "{}: {}" for the files, "{}: unsupported BED header (expect
// SNP-major 0x6C 0x1B 0x01)", per row "{}:{}: {}", "{}: unexpected EOF at
// variant row {}", parse_bim_row's and "{}: row {}: {}"; at the end "{}:
// payload size mismatch, found extra bytes after {} SNP rows", "{}: contains
// more rows than expected ({})", and the .fam copy's "{} -> {}: {}".
// `known_summary`: read_bim_summary of the source made by the caller, which
// spares a pass over the .bim.
Result<std::pair<uint64_t, uint64_t>> stream_prune_plink(const std::string& src_prefix, const std::string& out_prefix,
                                                         const LdPruneWindow& window, ProgressSink& progress,
                                                         uint64_t progress_every,
                                                         const BimSummary* known_summary = nullptr);

}  // namespace qv
