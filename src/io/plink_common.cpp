/*
 * Picks which source samples a call selects, by position or by ID, and refuses IDs that would name
 * more than one sample in a source or in an output. It also derives PLINK prefixes from paths,
 * turns a sample bit mask into runs within 32-sample groups, formats byte sizes and writes a
 * peak-RSS stage line to standard error when environment flags ask for it. ID lookup builds one
 * position map in which a repeated ID is marked rather than dropped, so only requests for such an
 * ID fail. The functions share no state, and the flags are read again on each call.
 */
#include "io/plink_common.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <unordered_map>
#include <unordered_set>

namespace qv {

namespace {

// Positions are below the list size, so this all-ones value never matches a real position.
constexpr uint64_t kSharedId = ~uint64_t{0};  // a position map entry of an ID several samples have

// Rescans the whole list to count the ID's copies, which costs time only on the refusal path.
[[gnu::cold, gnu::noinline]] Error shared_id_error(std::span<const std::string> source_ids, std::string_view id,
                                                  const SampleIdOrigin& origin) {
  const auto count = static_cast<uint64_t>(std::count(source_ids.begin(), source_ids.end(), id));
  return err(fmt::format("sample id '{}' names {} samples of {}: {}", id, count, origin.file,
                         origin.takes_indices ? "select one by its position in sample_indices"
                                              : "an ID selects a sample only when no other sample has it; "
                                                "write the samples first with convert_genotypes(sample_indices=…)"));
}

}  // namespace

Result<SampleSelection> resolve_sample_selection(std::vector<std::string> source_ids,
                                                 std::optional<std::vector<std::string>> sample_ids,
                                                 std::optional<std::vector<uint64_t>> sample_indices,
                                                 const SampleIdOrigin& origin) {
  // Giving both lists is refused before either one is checked.
  if (sample_ids && sample_indices) return err("Provide only one of sample_ids or sample_indices");
  SampleSelection sel;
  const uint64_t n = source_ids.size();
  if (!sample_ids && !sample_indices) {
    sel.indices.resize(n);
    for (uint64_t i = 0; i < n; ++i) sel.indices[i] = i;
    sel.ids = std::move(source_ids);
    return sel;
  }
  if (sample_indices) {
    if (sample_indices->empty()) return err("sample_indices is empty");
    // Marks each position as it is met, so [2, 0, 2] fails on the second 2 with "duplicate sample
    // index: 2".
    std::vector<uint8_t> seen(n, 0);
    for (const uint64_t v : *sample_indices) {
      if (v >= n) return err(fmt::format("sample index out of range: {}", v));
      if (seen[v]) return err(fmt::format("duplicate sample index: {}", v));
      seen[v] = 1;
    }
    sel.indices = std::move(*sample_indices);
    sel.ids.reserve(sel.indices.size());
    for (const uint64_t v : sel.indices) sel.ids.push_back(source_ids[v]);
    return sel;
  }
  if (sample_ids->empty()) return err("sample_ids is empty");
  // Keys view the strings of source_ids, which this branch never moves, so the views stay valid.
  std::unordered_map<std::string_view, uint64_t> pos;
  pos.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const auto [it, fresh] = pos.try_emplace(source_ids[i], i);
    // The first copy stores its position and later copies overwrite it, so {a, b, a} maps a to
    // kSharedId and b to 1.
    if (!fresh) it->second = kSharedId;
  }
  std::vector<uint8_t> taken(n, 0);
  sel.indices.reserve(sample_ids->size());
  for (const std::string& id : *sample_ids) {
    auto it = pos.find(id);
    if (it == pos.end()) return err(fmt::format("sample id not found: {}", id));
    // The shared-ID check comes before the duplicate check, so a shared ID asked for twice is
    // reported as shared.
    if (it->second == kSharedId) return shared_id_error(source_ids, id, origin);
    if (taken[it->second]) return err(fmt::format("duplicate sample id: {}", id));
    taken[it->second] = 1;
    sel.indices.push_back(it->second);
  }
  // Each requested ID equals the source's ID at its index byte for byte, so the request itself can
  // serve as the ID list.
  sel.ids = std::move(*sample_ids);
  return sel;
}

Status refuse_repeated_sample_id(std::span<const std::string> ids, std::string_view output,
                                 const SampleIdLocation& where) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(ids.size());
  for (const std::string& id : ids) {
    // Only the first ID met again triggers a rescan, and that ID has at least two places.
    if (seen.insert(id).second) continue;
    std::string places;
    uint64_t count = 0;
    for (uint64_t i = 0; i < ids.size(); ++i) {
      if (ids[i] != id) continue;
      // Five copies at places p0, p4, p7, p9 and p12 give "p0, p4, p7, …" with a count of 5.
      if (count < 3) places += fmt::format("{}{}", count ? ", " : "", where.at(i));
      else if (count == 3) places += ", …";
      ++count;
    }
    return err(fmt::format("{}: sample ID '{}' cannot be written to {}: it would name {} samples; {}{}", places, id,
                           output, count,
                           where.takes_indices ? "select one of them by its position in sample_indices, or " : "",
                           "give the samples distinct IDs to keep them all, for example FID_IID in the .fam"));
  }
  return ok_status();
}

bool is_identity_selection(std::span<const uint64_t> indices, uint64_t n) {
  if (indices.size() != n) return false;
  for (uint64_t i = 0; i < n; ++i)
    if (indices[i] != i) return false;
  return true;
}

std::string loader_plink_prefix(std::string_view path) {
  if (path.size() >= 4) {
    // Only the last four bytes are lowered and only one suffix is cut, so "a.bed.BIM" gives
    // "a.bed".
    const std::string tail = ascii_lower(path.substr(path.size() - 4));
    if (tail == ".bed" || tail == ".bim" || tail == ".fam") path.remove_suffix(4);
  }
  return std::string(path);
}

std::string normalize_plink_prefix(std::string_view path) { return loader_plink_prefix(trim_ws(path)); }

std::vector<SampleRun> build_sample_run_list(std::span<const uint64_t> mask) {
  std::vector<SampleRun> runs;
  for (size_t w = 0; w < mask.size(); ++w) {
    for (uint32_t half = 0; half < 2; ++half) {
      // Each 64-bit word holds two groups, its low half first, so word w gives groups 2w and 2w+1.
      uint32_t bits = static_cast<uint32_t>(mask[w] >> (32 * half));
      const uint32_t group = static_cast<uint32_t>(2 * w + half);
      while (bits) {
        const unsigned first = static_cast<unsigned>(__builtin_ctz(bits));
        const uint32_t shifted = bits >> first;
        // The run length is the count of trailing ones; all ones needs its own case because
        // ~shifted would be 0 and ctz(0) is undefined. For bits 0b01110110 the first run is (1,
        // 2), then (4, 3).
        const unsigned len = shifted == 0xFFFFFFFFu ? 32u : static_cast<unsigned>(__builtin_ctz(~shifted));
        runs.push_back({group, static_cast<uint8_t>(first), static_cast<uint8_t>(len)});
        // A length of 32 occurs only when first is 0, and 1u << 32 would be undefined.
        const uint32_t clear = len == 32 ? 0xFFFFFFFFu : (((1u << len) - 1u) << first);
        bits &= ~clear;
      }
    }
  }
  return runs;
}

bool has_non_increasing_pair(std::span<const uint64_t> values) {
  for (size_t i = 1; i < values.size(); ++i)
    if (values[i - 1] >= values[i]) return true;
  return false;
}

std::string format_byte_size(uint64_t v) {
  const double d = static_cast<double>(v);
  if (v < 1024) return fmt::format("{} B", v);
  // The thresholds are 2^10, 2^20 and 2^30; for example, 1536 gives "1.5 KiB".
  if (v < 1048576) return fmt::format("{:.1f} KiB", d / 1024.0);
  if (v < 1073741824) return fmt::format("{:.1f} MiB", d / 1048576.0);
  return fmt::format("{:.2f} GiB", d / 1073741824.0);
}

bool env_flag_on(const char* name) {
  auto v = env_get(name);
  // An unset variable or one that is not UTF-8 counts as off.
  if (!v || !is_valid_utf8(*v)) return false;
  const std::string s = ascii_lower(trim_ws(*v));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

bool gfreader_stage_log_enabled() {
  return env_flag_on("QV_GFREADER_RSS_DEBUG") || env_flag_on("QV_PACKED_IO_DEBUG") ||
         env_flag_on("QV_GS_DEBUG_STAGE");
}

void emit_rss_stage_line(std::string_view tag, std::string_view stage, std::string_view detail) {
  struct rusage ru {};
  std::string line;
  if (getrusage(RUSAGE_SELF, &ru) != 0) {
    line = fmt::format("{}{} rss=NA rss_kind=unavailable {}\n", tag, stage, detail);
  } else {
    // Linux reports the peak resident size in KiB.
    const uint64_t peak = static_cast<uint64_t>(ru.ru_maxrss) * 1024u;
    line = fmt::format("{}{} rss={} rss_kind=peak {}\n", tag, stage, format_byte_size(peak), detail);
  }
  // Writes straight to descriptor 2 and ignores the result, so logging never fails the caller.
  [[maybe_unused]] auto w = ::write(STDERR_FILENO, line.data(), line.size());
  std::fflush(stderr);
}

void emit_gfreader_stage_log(std::string_view stage, std::string_view detail) {
  if (!gfreader_stage_log_enabled()) return;
  emit_rss_stage_line("[GFREADER-DEBUG] ", stage, detail);
}

}  // namespace qv
