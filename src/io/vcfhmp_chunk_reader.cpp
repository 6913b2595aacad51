#include "io/vcfhmp_chunk_reader.h"

#include <algorithm>

namespace qv {

namespace {
// The readers' RuntimeError; memory that cannot be had (also in the gzip
// decoder thread) stays a MemoryError.
Error runtime(const Error& e) { return err(e.kind == ErrKind::Memory ? ErrKind::Memory : ErrKind::Runtime, e.msg); }
}  // namespace

Result<LineChunkReader> open_line_chunk_reader(GenotypeSourceKind kind, LineChunkReaderArgs a) {
  auto qc = reader_qc_settings(a.qc);
  if (!qc) return qc.take_error();
  const SiteQcThresholds& q = *qc;
  // The source keeps neutral settings; the reader applies its own.
  LineChunkReader r;
  auto src = open_text_genotype_source(a.path, kind, q.het_threshold);
  if (!src) return runtime(src.error());
  r.source = std::move(*src);
  r.qc = q;
  r.n_columns = r.source->sample_ids().size();
  auto samples = resolve_sample_selection(r.source->sample_ids(), std::move(a.select.sample_ids),
                                         std::move(a.select.sample_indices), {r.source->path()});
  if (!samples) return err(ErrKind::Runtime, samples.error().msg);
  r.samples = std::move(*samples);
  r.whole_rows = is_identity_selection(r.samples.indices, r.n_columns);
  auto filter = build_reader_site_filter(a.select.snp_sites, a.select.bim_range, a.select.chr_keys, a.select.bp_min, a.select.bp_max, a.select.ranges);
  if (!filter) return err(ErrKind::Value, filter.error().msg);
  r.filter = std::move(*filter);
  return r;
}

namespace {
// The end of a call, by `failure` (a line that could not be read or parsed)
// or not. On gzip input, the rows of a member that failed its check are
// withheld and its error is the call's: plain gzip checks a member only at
// its end, after its rows have been decoded (BGZF blocks are checked first).
// A failed line is judged with its member, decoded on to its end if need be:
// in a member that fails its check, or that the file cuts short, the line's
// text came from the broken stream and the member's failure is reported.
Result<std::optional<ChunkAssembler>> end_call(LineChunkReader& r, ChunkAssembler& chunk,
                                               std::optional<Error> failure) {
  if (r.source->is_gzip()) {
    LineReader::GzipCheck c = failure ? r.source->gzip_settle(true) : r.source->gzip_check(false);
    if (c.damaged) {
      const auto good = std::upper_bound(r.row_ends.begin(), r.row_ends.end(), c.checked) - r.row_ends.begin();
      chunk.truncate(static_cast<uint64_t>(good));
    }
    if (c.damaged || (failure && c.failure)) failure = std::move(c.failure);
  }
  if (failure) return r.pending.stop(chunk, runtime(*failure));
  return finished_chunk(chunk);
}
}  // namespace

Result<std::optional<ChunkAssembler>> line_chunk_next(LineChunkReader& r, uint64_t chunk_size) {
  if (chunk_size == 0) return err(ErrKind::Value, "chunk_size must be > 0");
  if (auto e = r.pending.take()) return *std::move(e);
  const uint64_t n = r.samples.indices.size();
  auto chunk = ChunkAssembler::reserve(chunk_size, n, false, r.buffers.get());
  if (!chunk) return chunk.take_error();
  TextGenotypeSource& src = *r.source;
  GenotypeRow& row = r.row;
  const bool any_filter = r.filter.has_criteria();
  const bool gzip = src.is_gzip();
  r.row_ends.clear();
  uint8_t keep = 0;
  while (chunk->room() > 0) {
    auto got = src.read_next(row);
    if (!got) return end_call(r, *chunk, got.error());
    if (!*got) break;
    if (any_filter && !site_filter_accepts(r.filter, row.site)) continue;
    const std::span<float> out = chunk->batch_row(0);
    select_row_samples(row.values, r.samples.indices, r.whole_rows, out);
    keep = qc_filter_site_row(out, row.site, r.qc) ? 1 : 0;
    chunk->commit(1, {&keep, 1}, {&row.site, 1}, {});
    if (gzip && keep) r.row_ends.push_back(src.consumed());
  }
  return end_call(r, *chunk, std::nullopt);
}

}  // namespace qv
