// Small services shared by the PLINK readers, loaders and filters: sample
// selection, PLINK prefixes, the sample run list and strict-order test of the
// filter engine, byte sizes, and the optional loader stage log.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stats/common.h"

namespace qv {

// Samples chosen from a source's sample list, in request order.
struct SampleSelection {
  std::vector<uint64_t> indices;  // positions in the source's sample list
  std::vector<std::string> ids;   // ids[i] is the source's id at indices[i]
};

// Where a source's sample IDs come from, for the refusal of an ID that names
// more than one of its samples (a .fam may repeat an IID under other FIDs).
struct SampleIdOrigin {
  std::string_view file;      // the file that lists the IDs, such as "{prefix}.fam"
  bool takes_indices = true;  // the call can also select by sample_indices
};

// Neither list: every sample in order. Errors: "Provide only one of
// sample_ids or sample_indices", "sample_indices is empty", "sample index out
// of range: {}", "duplicate sample index: {}", "sample_ids is empty", "sample
// id not found: {}", "duplicate sample id: {}", and for an ID the source
// lists more than once (only a position tells which sample it means) "sample
// id '{}' names {} samples of {file}: " followed by "select one by its
// position in sample_indices" or, for a call without sample_indices, "an ID
// selects a sample only when no other sample has it; write the samples first
// with convert_genotypes(sample_indices=…)" (the one way such a call reaches
// such a sample). Ids compare byte for byte. Indices may reach every sample,
// those that share an ID included.
Result<SampleSelection> resolve_sample_selection(std::vector<std::string> source_ids,
                                                 std::optional<std::vector<std::string>> sample_ids,
                                                 std::optional<std::vector<uint64_t>> sample_indices,
                                                 const SampleIdOrigin& origin);

// Where the sample IDs of an output come from, for the refusal of an ID the
// output cannot hold.
struct SampleIdLocation {
  // "{file}:{line}" where the ID of output sample i was read, or the argument
  // that gave it ("sample_ids[{i}]").
  std::function<std::string(uint64_t)> at;
  bool takes_indices = false;  // the call can select samples by sample_indices
};

// For the formats whose header names each sample once (VCF, HapMap: their
// readers refuse a name given twice): an ID that `ids` (the output's sample
// names, in column order) holds more than once is refused. Error (kind
// Default) for the first ID met again: "{at(i)}, {at(j)}: sample ID '{id}'
// cannot be written to {output}: it would name {k} samples; " naming its
// first three places (then ", …"), then the ways out: "select one of them by
// its position in sample_indices, or " when the call takes them, and "give
// the samples distinct IDs to keep them all, for example FID_IID in the
// .fam". One hash set over the IDs; the places are counted only on refusal.
Status refuse_repeated_sample_id(std::span<const std::string> ids, std::string_view output,
                                 const SampleIdLocation& where);

// True when `indices` is exactly 0, 1, ..., n-1.
bool is_identity_selection(std::span<const uint64_t> indices, uint64_t n);

// Trimmed of white space, then one trailing ".bed", ".bim" or ".fam" (any
// ASCII case) removed. May be empty.
std::string normalize_plink_prefix(std::string_view path);
// The Python loaders' rule: the suffix cut alone, no trimming.
std::string loader_plink_prefix(std::string_view path);

// One run of consecutive selected samples inside a group of 32 source samples.
struct SampleRun {
  uint32_t group;   // samples 32*group .. 32*group + 31
  uint8_t first;    // 0..31
  uint8_t length;   // 1..32
};
// Runs of a sample bit mask (bit j of word j/64), in increasing sample order,
// maximal within each group.
std::vector<SampleRun> build_sample_run_list(std::span<const uint64_t> mask);

// True when some adjacent pair has values[i] >= values[i+1].
bool has_non_increasing_pair(std::span<const uint64_t> values);

// "{} B", "{:.1} KiB", "{:.1} MiB" or "{:.2} GiB".
std::string format_byte_size(uint64_t bytes);

// On for "1", "on", "yes", "true" (trimmed, ASCII lower-cased); read per call.
bool env_flag_on(const char* name);
// QV_GFREADER_RSS_DEBUG, QV_PACKED_IO_DEBUG or QV_GS_DEBUG_STAGE is on.
bool gfreader_stage_log_enabled();
// "[GFREADER-DEBUG] {stage} rss={peak} rss_kind=peak {detail}" on standard
// error when the log is on; never fails.
void emit_gfreader_stage_log(std::string_view stage, std::string_view detail);
// "{tag}{stage} rss={peak} rss_kind=peak {detail}" (or "rss=NA
// rss_kind=unavailable" without resource usage) on standard error, flushed.
void emit_rss_stage_line(std::string_view tag, std::string_view stage, std::string_view detail);

}  // namespace qv
