#include "io/bed_chunk_reader.h"

#include <algorithm>
#include <fmt/format.h>

#include "stats/parallel.h"

#include "math/bedmath.h"

namespace qv {

namespace {
constexpr const char* kWindowedListMsg = "windowed mmap mode does not support explicit snp index selection";

// Batches of the sequential mode below this many rows are stepped on the
// calling thread: dispatching to the pool costs more than it saves.
constexpr uint64_t kParallelBatchRows = 64;

Error runtime(Error e) {
  if (e.kind == ErrKind::Default) e.kind = ErrKind::Runtime;
  return e;
}
}  // namespace

Result<BedChunkReader> open_bed_chunk_reader(BedChunkReaderArgs a) {
  auto qc = reader_qc_settings(a.qc);
  if (!qc) return qc.take_error();
  if (a.mmap_window_mb && (a.snp_range || a.snp_indices || a.select.bim_range))
    return err(ErrKind::Value, "mmap_window_mb does not support snp_range/snp_indices/bim_range");
  const SiteQcThresholds& q = *qc;
  // The .bim is read on the process-wide pool, where the rows are decoded,
  // when the pool is there already (opening a reader does not fix its size).
  tbb::task_arena* pool = global_pool_if_built();
  auto src = a.mmap_window_mb ? open_bed_source_windowed(a.prefix, q.fill_missing, q.het_filter, *a.mmap_window_mb,
                                                         q.maf_threshold, q.max_missing_rate, q.het_threshold, pool)
                              : open_bed_source(a.prefix, q.fill_missing, q.het_filter, q.maf_threshold,
                                                q.max_missing_rate, q.het_threshold, pool);
  if (!src) return runtime(src.take_error());
  BedChunkReader r;
  r.source = std::move(*src);
  r.qc = q;
  const std::string fam = r.source.prefix() + ".fam";
  auto samples = resolve_sample_selection(r.source.sample_ids(), std::move(a.select.sample_ids),
                                         std::move(a.select.sample_indices), {fam});
  if (!samples) return runtime(samples.take_error());
  r.samples = std::move(*samples);
  r.whole_rows = is_identity_selection(r.samples.indices, r.source.n_samples());
  if (!r.whole_rows) r.subset = build_sample_subset_map(r.samples.indices);

  const std::span<const SiteInfo> sites = r.source.sites();
  auto list = resolve_snp_selection(sites, a.snp_range, a.snp_indices, a.select.bim_range, a.select.snp_sites);
  if (!list) return runtime(list.take_error());
  r.snp_list = std::move(*list);
  auto filter = build_reader_site_filter(std::nullopt, std::nullopt, a.select.chr_keys, a.select.bp_min, a.select.bp_max, a.select.ranges);
  if (!filter) return runtime(filter.take_error());
  if (filter->has_criteria()) {
    std::vector<uint64_t> kept;
    if (r.snp_list) {
      for (const uint64_t i : *r.snp_list)
        if (site_filter_accepts(*filter, sites[i])) kept.push_back(i);
    } else {
      for (uint64_t i = 0; i < sites.size(); ++i)
        if (site_filter_accepts(*filter, sites[i])) kept.push_back(i);
    }
    r.snp_list = std::move(kept);
  }
  return r;
}

namespace {
const CodeValueTable kDosages = dosage_code_table(false, kMissingDosage);

// Decodes SNP i of a whole-file map over the selected samples into `out`.
void decode_into(const BedChunkReader& r, uint64_t i, std::span<float> out) {
  const uint8_t* bytes = r.source.row_bytes(i);
  if (r.whole_rows)
    decode_packed_row_f32(bytes, r.source.n_samples(), packed_byte_lut().codes(), kDosages, out.data());
  else
    decode_packed_subset_f32(bytes, r.subset, kDosages, out.data());
}

// The plain step of SNP i straight from its packed bytes: the QC decision
// from the code counts of the selected samples, then one decode through the
// row's final table (turned, missing values filled). The values and the
// alleles equal those of decoding and then qc_filter_site_row; a dropped row
// is not decoded at all.
bool decode_and_filter(const BedChunkReader& r, uint64_t i, std::span<float> out, SiteInfo& site) {
  const uint8_t* bytes = r.source.row_bytes(i);
  const uint64_t n = r.n_samples();
  uint64_t missing = 0, het = 0, hom_alt = 0;
  if (r.whole_rows) {
    const RowCodeCounts c = count_packed_row_codes(bytes, n);
    missing = c.missing;
    het = c.het;
    hom_alt = c.hom_alt;
  } else {
    uint64_t cnt[4] = {0, 0, 0, 0};
    for (size_t j = 0; j < r.subset.size(); ++j)
      ++cnt[(bytes[r.subset.sample_byte_idx[j]] >> r.subset.sample_bit_shift[j]) & 3];
    missing = cnt[kBedCodeMissing];
    het = cnt[kBedCodeHet];
    hom_alt = cnt[kBedCodeHomAlt];
  }
  const uint64_t called = n - missing;
  const SiteQcThresholds& q = r.qc;
  const SiteQcDecision d = site_qc_decide(n, called, static_cast<double>(het + 2 * hom_alt), het, q.het_filter,
                                          q.maf_threshold, q.max_missing_rate, q.het_threshold);
  if (!d.keep) return false;
  if (d.flip) std::swap(site.ref_allele, site.alt_allele);
  float fill = kMissingDosage;
  if (q.fill_missing) fill = called ? static_cast<float>(d.sum / static_cast<double>(called)) : 0.0f;
  const CodeValueTable table = dosage_code_table(d.flip, fill);
  if (r.whole_rows)
    decode_packed_row_f32(bytes, n, packed_byte_lut().codes(), table, out.data());
  else
    decode_packed_subset_f32(bytes, r.subset, table, out.data());
  return true;
}

// One batch of the parallel modes: the SNPs snp_of(0 .. k-1), decoded straight
// into the chunk's free rows and stepped in the same task.
template <class SnpOf>
void parallel_batch(const BedChunkReader& r, ChunkAssembler& chunk, BatchScratch& batch, uint64_t k,
                    const RowStep& step, SnpOf&& snp_of) {
  batch.resize(k);
  const std::vector<SiteInfo>& sites = r.source.sites();
  run_in_global_pool([&] {
    pool_for(uint64_t{0}, k, [&](uint64_t t) {
      const uint64_t i = snp_of(t);
      const std::span<float> out = chunk.batch_row(t);
      batch.sites[t] = sites[i];
      if (!step.prepared) {
        batch.keep[t] = decode_and_filter(r, i, out, batch.sites[t]);
        return;
      }
      decode_into(r, i, out);
      batch.keep[t] = step(out, batch.sites[t], batch.freq[t]);
    });
  });
  chunk.commit(k, batch.keep, batch.sites, step.prepared ? std::span<const float>(batch.freq) : std::span<const float>());
}

// Reads on through the window. A row that cannot be read ends the call with
// its error after the rows read before it have been stepped and committed.
Status sequential_batches(BedChunkReader& r, ChunkAssembler& chunk, BatchScratch& batch, const RowStep& step) {
  GenotypeRow row;
  while (chunk.room() > 0) {
    const uint64_t want = chunk.room();
    batch.resize(std::min<uint64_t>(want, r.source.n_snps() - std::min(r.source.cursor(), r.source.n_snps())));
    uint64_t got = 0;
    std::optional<Error> failed;
    try {
      while (got < batch.sites.size()) {
        const bool ok = r.whole_rows ? bed_source_next_row(r.source, row)
                                     : bed_source_next_row_subset(r.source, r.samples.indices, row);
        if (!ok) break;
        std::copy(row.values.begin(), row.values.end(), chunk.batch_row(got).begin());
        batch.sites[got] = std::move(row.site);
        ++got;
      }
    } catch (const SourceInternalFailure& e) {
      failed = err(ErrKind::Runtime, e.msg);
    } catch (const SourceReadError& e) {
      failed = err(ErrKind::Runtime, e.what());
    }
    if (got > 0) step_and_commit(chunk, batch, got, step, got >= kParallelBatchRows);
    if (failed) return *std::move(failed);
    if (got == 0) break;
  }
  return ok_status();
}
}  // namespace

Result<std::optional<ChunkAssembler>> bed_chunk_next(BedChunkReader& r, uint64_t chunk_size, const RowStep& step) {
  if (chunk_size == 0) return err(ErrKind::Value, "chunk_size must be > 0");
  if (auto e = r.pending.take()) return *std::move(e);
  const uint64_t n = r.n_samples();
  if (n == 0) return std::optional<ChunkAssembler>{};
  const bool refused = r.snp_list && r.source.windowed();
  if (refused && step.prepared) return err(ErrKind::Runtime, kWindowedListMsg);
  auto chunk = ChunkAssembler::reserve(chunk_size, n, step.prepared, r.buffers.get());
  if (!chunk) return chunk.take_error();
  if (refused) return err(ErrKind::Runtime, kWindowedListMsg);

  BatchScratch batch;
  // The map is checked before each batch; the rows the file still holds
  // whole are read, and the first one it does not hold ends the call with
  // the check's error, keeping the rows before it.
  auto stop = [&](Status s) { return r.pending.stop(*chunk, s.take_error()); };
  BedSource& src = r.source;
  if (r.snp_list) {
    const std::vector<uint64_t>& list = *r.snp_list;
    while (chunk->room() > 0 && r.snp_cursor < list.size()) {
      if (auto s = src.check_held(); !s.ok()) return stop(std::move(s));
      const uint64_t first = r.snp_cursor;
      uint64_t k = std::min<uint64_t>(list.size() - first, chunk->room());
      if (src.cut()) {
        const auto held = [&](uint64_t i) { return i < src.held_end(); };
        k = static_cast<uint64_t>(std::find_if_not(list.begin() + first, list.begin() + first + k, held) -
                                  (list.begin() + first));
        if (k == 0) return stop(*src.cut());
      }
      r.snp_cursor = first + k;
      parallel_batch(r, *chunk, batch, k, step, [&](uint64_t t) { return list[first + t]; });
    }
  } else if (!src.windowed()) {
    const uint64_t m = src.n_snps();
    while (chunk->room() > 0 && r.snp_cursor < m) {
      if (auto s = src.check_held(); !s.ok()) return stop(std::move(s));
      const uint64_t first = r.snp_cursor;
      uint64_t k = std::min<uint64_t>(m - first, chunk->room());
      if (src.cut()) {
        k = std::min(k, src.held_end() - std::min(first, src.held_end()));
        if (k == 0) return stop(*src.cut());
      }
      r.snp_cursor = first + k;
      parallel_batch(r, *chunk, batch, k, step, [&](uint64_t t) { return first + t; });
    }
  } else {
    // The current window; every remap checks its own.
    if (auto s = src.check_held(); !s.ok()) return stop(std::move(s));
    if (auto s = sequential_batches(r, *chunk, batch, step); !s.ok()) return stop(std::move(s));
  }
  return finished_chunk(*chunk);
}

}  // namespace qv
