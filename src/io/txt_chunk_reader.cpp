#include "io/txt_chunk_reader.h"

#include <fmt/format.h>

namespace qv {

Result<TxtChunkReader> open_txt_chunk_reader(TxtChunkReaderArgs a) {
  auto qc = reader_qc_settings(a.qc);
  if (!qc) return qc.take_error();
  auto src = open_matrix_source(a.path, a.delimiter);
  if (!src) return err(ErrKind::Runtime, src.error().msg);
  TxtChunkReader r;
  r.source = std::move(*src);
  r.qc = *qc;
  auto samples = resolve_sample_selection(r.source.ids, std::move(a.select.sample_ids),
                                         std::move(a.select.sample_indices), {r.source.id_path});
  if (!samples) return err(ErrKind::Runtime, samples.error().msg);
  r.samples = std::move(*samples);
  r.whole_rows = is_identity_selection(r.samples.indices, r.source.n_samples);
  auto list = resolve_snp_selection(r.source.sites, a.snp_range, a.snp_indices, a.select.bim_range, a.select.snp_sites);
  if (!list) return err(ErrKind::Runtime, list.error().msg);
  r.row_list = std::move(*list);
  auto filter = build_reader_site_filter(std::nullopt, std::nullopt, a.select.chr_keys, a.select.bp_min, a.select.bp_max, a.select.ranges);
  if (!filter) return err(ErrKind::Value, filter.error().msg);
  r.filter = std::move(*filter);
  r.passthrough = r.qc.maf_threshold <= 0.0f && r.qc.max_missing_rate >= 1.0f && !r.qc.het_filter;
  return r;
}

void fill_missing_with_called_mean(std::span<float> values) {
  double sum = 0.0;
  uint64_t called = 0;
  for (const float v : values)
    if (v >= 0.0f) {
      sum += static_cast<double>(v);
      ++called;
    }
  const float mean = called ? static_cast<float>(sum / static_cast<double>(called)) : 0.0f;
  for (float& v : values)
    if (v < 0.0f) v = mean;
}

Result<std::optional<ChunkAssembler>> txt_chunk_next(TxtChunkReader& r, uint64_t chunk_size) {
  if (chunk_size == 0) return err(ErrKind::Value, "chunk_size must be > 0");
  if (auto e = r.pending.take()) return *std::move(e);
  const uint64_t n = r.n_samples();
  if (n == 0) return std::optional<ChunkAssembler>{};
  auto chunk = ChunkAssembler::reserve(chunk_size, n, false, r.buffers.get());
  if (!chunk) return chunk.take_error();
  MatrixSource& src = r.source;
  // The map is checked once per call. The rows the file still holds whole
  // are read, in the reader's order; the first row it does not hold ends the
  // call with the check's error, keeping the rows before it. The cursor (or
  // list position) stays on that row, so every later call meets it again.
  auto held = matrix_source_held_rows(src);
  if (!held) return held.take_error();
  GenotypeRow& row = r.row;
  const bool any_filter = r.filter.has_criteria();
  uint8_t keep = 0;
  while (chunk->room() > 0) {
    uint64_t i;
    if (r.row_list) {
      if (r.list_pos >= r.row_list->size()) break;
      i = (*r.row_list)[r.list_pos];
    } else {
      if (src.cursor >= src.n_rows) break;
      i = src.cursor;
    }
    // A row the filter drops is not read, so a cut that only it meets is no
    // error (as for a .bed, whose filter narrows the list in advance).
    const bool wanted = !any_filter || site_filter_accepts(r.filter, src.sites[i]);
    if (wanted && held->cut && i >= held->rows) return r.pending.stop(*chunk, *std::move(held->cut));
    // A value that is no dosage ends the call on its row, which the reader
    // stays on (as on a cut), so every later call meets it again.
    auto got = wanted ? matrix_source_row(src, static_cast<size_t>(i), row) : Result<bool>(false);
    if (!got) return r.pending.stop(*chunk, err(ErrKind::Runtime, got.error().msg));
    if (r.row_list)
      ++r.list_pos;
    else
      ++src.cursor;
    if (!wanted) continue;
    if (!*got)
      return r.pending.stop(*chunk,
                            err(ErrKind::Runtime, fmt::format("{}: cannot read matrix row {}", src.matrix_path, i)));
    const std::span<float> out = chunk->batch_row(0);
    select_row_samples(row.values, r.samples.indices, r.whole_rows, out);
    if (r.passthrough) {
      if (r.qc.fill_missing) fill_missing_with_called_mean(out);
      keep = 1;
    } else {
      keep = qc_filter_site_row(out, row.site, r.qc) ? 1 : 0;
    }
    chunk->commit(1, {&keep, 1}, {&row.site, 1}, {});
  }
  return finished_chunk(*chunk);
}

}  // namespace qv
