/*
 * Turns a reader's arguments into checked QC thresholds, an optional SNP index list and a site
 * filter, then builds chunks of kept rows in one reserved float buffer. A chunk is reserved first,
 * with its buffer recycled through ChunkBufferPool when one is given. A decoder then fills
 * batch_row(r) for each row of a batch, step_and_commit runs RowStep on each row and commit packs
 * the kept rows down. Each batch must be committed before the next is filled, because batch_row
 * counts its offset from kept_. A call ends through finished_chunk, or through
 * PendingReadFailure::stop when a read fails.
 */
#include "io/chunk_reader.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <new>
#include <unordered_map>

#include "stats/parallel.h"

#include "io/bedmmap.h"

namespace qv {

// The model is checked first, so an unknown model is reported before any threshold error. The
// heterozygosity threshold, 0.02 by default, is checked even when the model ignores it.
Result<SiteQcThresholds> reader_qc_settings(const ReaderQcArgs& args) {
  auto het_filter = het_filter_of_model(args.model);
  if (!het_filter) return het_filter.take_error();
  const float het = args.het_threshold.value_or(0.02f);
  QV_TRY(check_filter_thresholds(0.0f, 1.0f, het));
  SiteQcThresholds qc;
  qc.maf_threshold = args.maf_threshold.value_or(0.0f);
  qc.max_missing_rate = args.max_missing_rate.value_or(1.0f);
  QV_TRY(check_threshold_is_number(qc.maf_threshold, "maf_threshold"));
  QV_TRY(check_threshold_is_number(qc.max_missing_rate, "max_missing_rate"));
  qc.het_threshold = het;
  qc.fill_missing = args.fill_missing.value_or(true);
  qc.het_filter = *het_filter;
  return qc;
}

Result<std::optional<std::vector<uint64_t>>> resolve_snp_selection(
    std::span<const SiteInfo> sites, const std::optional<SnpRangeArg>& snp_range,
    const std::optional<std::vector<uint64_t>>& snp_indices, const std::optional<SiteRangeArg>& bim_range,
    const std::optional<std::vector<SitePair>>& snp_sites) {
  // With no selector given, the chain below falls through to the nullopt branch, which means every
  // site in file order.
  const int given = int{snp_range.has_value()} + int{snp_indices.has_value()} + int{bim_range.has_value()} +
                    int{snp_sites.has_value()};
  if (given > 1) return err("Provide only one of snp_range, snp_indices, bim_range, or snp_sites");
  const uint64_t n = sites.size();
  std::vector<uint64_t> list;
  if (snp_range) {
    const auto [start, end] = *snp_range;
    // An equal start and end is refused, so the range can never be empty. For example, (3, 6) with
    // n = 10 yields [3, 4, 5].
    if (!(start < end && end <= n)) return err(fmt::format("invalid snp_range: ({}, {})", start, end));
    list.resize(end - start);
    for (uint64_t i = 0; i < list.size(); ++i) list[i] = start + i;
  } else if (snp_indices) {
    if (snp_indices->empty()) return err("snp_indices is empty");
    // One byte per file site, used to spot a repeated index while keeping the caller's order.
    std::vector<uint8_t> seen(n, 0);
    list.reserve(snp_indices->size());
    for (const uint64_t i : *snp_indices) {
      if (i >= n) return err(fmt::format("snp index out of range: {}", i));
      if (seen[i]) return err(fmt::format("duplicate snp index: {}", i));
      seen[i] = 1;
      list.push_back(i);
    }
  } else if (bim_range) {
    const auto& [chrom, start, end] = *bim_range;
    // The chromosome is compared as exact text with no normalising, and both bounds are inclusive.
    // A range that matches no site returns an empty list rather than an error.
    if (end < start) return err("bim_range start > end");
    for (uint64_t i = 0; i < n; ++i)
      if (sites[i].chrom == chrom && start <= sites[i].pos && sites[i].pos <= end) list.push_back(i);
  } else if (snp_sites) {
    if (snp_sites->empty()) return err("snp_sites is empty");
    // Each (chrom, pos) pair maps to every file index with that pair, in ascending order. A pair
    // requested twice therefore appends its indices twice.
    std::unordered_map<SitePair, std::vector<uint64_t>, ChromPosHash> where;
    where.reserve(sites.size());
    for (uint64_t i = 0; i < n; ++i) where[SitePair{sites[i].chrom, sites[i].pos}].push_back(i);
    for (const auto& pair : *snp_sites) {
      const auto it = where.find(pair);
      if (it == where.end()) return err(fmt::format("snp site not found: ({}, {})", pair.first, pair.second));
      list.insert(list.end(), it->second.begin(), it->second.end());
    }
  } else {
    // An empty optional (no selector) differs from an empty list (a selector that matched
    // nothing).
    return std::optional<std::vector<uint64_t>>{};
  }
  return std::optional<std::vector<uint64_t>>(std::move(list));
}

Result<SiteFilter> build_reader_site_filter(const std::optional<std::vector<SitePair>>& snp_sites,
                                            const std::optional<SiteRangeArg>& bim_range,
                                            const std::optional<std::vector<std::string>>& chr_keys,
                                            std::optional<int32_t> bp_min, std::optional<int32_t> bp_max,
                                            const std::optional<std::vector<SiteRangeArg>>& ranges) {
  // The lists in build_site_filter's result are replaced by sets of normalised keys. emplace()
  // makes a given but empty list a present, empty set, so that filter rejects every site.
  auto f = build_site_filter(snp_sites, bim_range, chr_keys, bp_min, bp_max, ranges);
  if (!f) return f;
  if (snp_sites) {
    f->snp_sites.emplace();
    for (const auto& [chrom, pos] : *snp_sites) f->snp_sites->emplace(normalize_chrom_key(chrom), pos);
  }
  if (chr_keys) {
    f->chr_keys.emplace();
    for (const auto& label : *chr_keys) f->chr_keys->insert(normalize_chrom_key(label));
  }
  return f;
}

bool select_row_samples(std::span<const float> row, std::span<const uint64_t> indices, bool whole,
                        std::span<float> out) {
  if (whole) {
    if (row.size() != out.size()) return false;
    std::copy(row.begin(), row.end(), out.begin());
    return true;
  }
  // Every index is checked before any write, so `out` is untouched on failure. `out` must hold at
  // least indices.size() values.
  if (std::any_of(indices.begin(), indices.end(), [&](uint64_t j) { return j >= row.size(); })) return false;
  for (size_t j = 0; j < indices.size(); ++j) out[j] = row[indices[j]];
  return true;
}

bool RowStep::operator()(std::span<float> values, SiteInfo& site, float& freq) const {
  // Unprepared rows run the QC alone and leave `freq` unwritten. In prepared rows, an empty
  // optional from prepare_coded_row means the row is rejected.
  if (!prepared) return qc_filter_site_row(values, site, prep.qc);
  const auto f = prepare_coded_row(values, site, prep);
  if (!f) return false;
  freq = *f;
  return true;
}

// The lock covers only the spare check, so a fresh allocation happens outside it. For example, a
// spare of 1000 serves a count of 600 (1000 / 2 = 500 <= 600) but not a count of 400.
UninitBuffer<float> ChunkBufferPool::take(size_t count) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Not a much larger spare: the small array would keep it all mapped.
    if (spare_.data && spare_.size >= count && spare_.size / 2 <= count) return std::move(spare_);
  }
  return UninitBuffer<float>::make(count);
}

void ChunkBufferPool::give(UninitBuffer<float> buf) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A buffer no larger than the held spare is dropped here; at equal sizes the old spare stays.
  if (!spare_.data || spare_.size < buf.size) spare_ = std::move(buf);
}

Result<ChunkAssembler> ChunkAssembler::reserve(uint64_t capacity, uint64_t n, bool with_freq,
                                               ChunkBufferPool* pool) {
  uint64_t count, bytes;
  // The rows × samples × 4 byte count is built in checked steps and capped at PTRDIFF_MAX. This
  // makes the size_t casts below lossless and the byte offsets in batch_row fit.
  if (__builtin_mul_overflow(capacity, n, &count) || __builtin_mul_overflow(count, uint64_t{sizeof(float)}, &bytes) ||
      bytes > static_cast<uint64_t>(PTRDIFF_MAX))
    return err(ErrKind::Memory, fmt::format("chunk_size {} too large for {} samples", capacity, n));
  ChunkAssembler c;
  try {
    c.values_ = pool ? pool->take(static_cast<size_t>(count)) : UninitBuffer<float>::make(static_cast<size_t>(count));
    // Reserving `capacity` entries up front lets commit push a site and a frequency for each kept
    // row without reallocating.
    c.sites_.reserve(static_cast<size_t>(capacity));
    if (with_freq) c.freq_.reserve(static_cast<size_t>(capacity));
  } catch (const std::bad_alloc&) {
    return err(ErrKind::Memory, fmt::format("cannot allocate a chunk of {} x {} values", capacity, n));
  } catch (const std::length_error&) {
    return err(ErrKind::Memory, fmt::format("cannot allocate a chunk of {} x {} values", capacity, n));
  }
  c.capacity_ = capacity;
  c.n_ = n;
  return c;
}

void ChunkAssembler::commit(uint64_t k, std::span<const uint8_t> keep, std::span<SiteInfo> sites,
                            std::span<const float> freq) {
  // Row r of the batch sits at base + r, and each kept row moves down to slot kept_. For example,
  // with base = 5 and keep = [1, 0, 1], row 0 stays at 5, row 2 moves from 7 to 6, and kept_ ends
  // at 7.
  const uint64_t base = kept_;
  for (uint64_t r = 0; r < k; ++r) {
    if (!keep[r]) continue;
    // When n_ is 0, rows have no values, so only the sites and frequencies are recorded.
    if (kept_ != base + r && n_ > 0)
      std::memmove(values_.get() + kept_ * n_, values_.get() + (base + r) * n_, n_ * sizeof(float));
    sites_.push_back(std::move(sites[r]));
    if (!freq.empty()) freq_.push_back(freq[r]);
    ++kept_;
  }
}

void ChunkAssembler::truncate(uint64_t k) {
  // Values past k stay in the buffer as free rows for the next batch.
  if (k >= kept_) return;
  kept_ = k;
  sites_.resize(static_cast<size_t>(k));
  if (!freq_.empty()) freq_.resize(static_cast<size_t>(k));
}

Result<std::optional<ChunkAssembler>> finished_chunk(ChunkAssembler& chunk) {
  // A chunk with no kept row gives an empty result rather than a zero-row array. Otherwise the
  // chunk is moved out, leaving the caller's object moved-from.
  if (chunk.kept() == 0) return std::optional<ChunkAssembler>{};
  return std::optional<ChunkAssembler>(std::move(chunk));
}

Result<std::optional<ChunkAssembler>> PendingReadFailure::stop(ChunkAssembler& chunk, Error e) {
  // With no kept row the error is returned now and nothing is stored. Otherwise the rows kept so
  // far are returned and the error waits in e_ for take().
  if (chunk.kept() == 0) return e;
  e_ = std::move(e);
  return std::optional<ChunkAssembler>(std::move(chunk));
}

void step_and_commit(ChunkAssembler& chunk, BatchScratch& batch, uint64_t k, const RowStep& step, bool parallel) {
  // Each row writes only its own keep, sites and freq entries, so the parallel loop needs no lock.
  // `batch` must already be sized to at least k.
  auto one = [&](uint64_t r) { batch.keep[r] = step(chunk.batch_row(r), batch.sites[r], batch.freq[r]); };
  if (parallel) {
    run_in_global_pool([&] { pool_for(uint64_t{0}, k, one); });
  } else {
    for (uint64_t r = 0; r < k; ++r) one(r);
  }
  // commit runs once all steps are done. Frequencies are passed only for prepared steps, so
  // unprepared chunks collect none.
  chunk.commit(k, batch.keep, batch.sites, step.prepared ? std::span<const float>(batch.freq) : std::span<const float>());
}

}  // namespace qv
