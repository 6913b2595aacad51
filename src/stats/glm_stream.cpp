#include "stats/glm_stream.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include <tbb/blocked_range.h>
#include "stats/parallel.h"

#include "io/assoc_tsv.h"
#include "math/bedmath.h"
#include "stats/glm_scan.h"

namespace qv {

namespace {
// A marker prepared from its code counts: every sample's prepared value
// depends only on its 2-bit code, so the marker is tested straight from its
// packed bytes through a four-entry table. The values,
// the maf and the decisions equal those of prepare_stream_marker on the
// decoded row (the QC through the same keep/flip rule on the same counts).
struct CodedMarker {
  uint64_t index = 0;
  const uint8_t* row = nullptr;  // its packed bytes
  bool swapped = false;  // the QC exchanged the alleles
  float maf = 0.0f;
  double table[4] = {};  // prepared value of codes 00, 01, 10, 11
};

bool prepare_coded_marker(const uint8_t* row, const SiteInfo& site, const StreamScan& scan,
                          const PackedSelection& sel, CodedMarker& out) {
  const uint64_t n = scan.model.n;
  std::array<uint64_t, 4> cnt{};  // selected samples per code
  if (sel.identity) {
    cnt = packed_row_counts_by_code(row, n);
  } else {
    for (uint64_t i = 0; i < n; ++i) ++cnt[(row[sel.byte_idx[i]] >> sel.shift[i]) & 3];
  }
  const uint64_t called = n - cnt[1];
  const uint64_t allele_sum = cnt[2] + 2 * cnt[3];
  const RowPrepSettings& ps = scan.prep;
  const KeepFlip kf = bed_row_keep_decision(static_cast<int64_t>(n), static_cast<int64_t>(called),
                                            allele_sum, cnt[2], ps.qc.het_filter, ps.qc.maf_threshold,
                                            ps.qc.max_missing_rate, ps.qc.het_threshold);
  if (!kf.keep) return false;
  if (ps.snps_only && !(is_snp_allele(site.ref_allele) && is_snp_allele(site.alt_allele)))
    return false;
  // Values after the QC: called codes count the minor allele, missing ones
  // hold the mean of the called values (all zero without a called value).
  float value[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  if (called > 0) {
    const double c = static_cast<double>(called);
    const double sum = kf.flip ? 2.0 * c - static_cast<double>(allele_sum)
                               : static_cast<double>(allele_sum);
    value[0] = kf.flip ? 2.0f : 0.0f;
    value[1] = static_cast<float>(sum / c);
    value[2] = 1.0f;
    value[3] = kf.flip ? 0.0f : 2.0f;
  }
  float coded[4];
  for (int k = 0; k < 4; ++k) coded[k] = genetic_model_code(ps.coding, value[k]);
  // The sum of the coded values in sample order. With every nonzero value at
  // least 2^-8 (see coded_sum) it is exact, so it equals the count-weighted
  // sum; otherwise the values are added in sample order.
  bool exact = n < (uint64_t{1} << 21);
  for (int k = 0; k < 4; ++k) exact = exact && (coded[k] == 0.0f || std::fabs(coded[k]) >= 0x1p-8f);
  double sum = 0.0;
  if (exact) {
    for (int k = 0; k < 4; ++k) sum += static_cast<double>(cnt[k]) * static_cast<double>(coded[k]);
  } else {
    for (uint64_t i = 0; i < n; ++i) {
      const unsigned code = sel.identity ? (row[i >> 2] >> ((i & 3) * 2)) & 3
                                         : (row[sel.byte_idx[i]] >> sel.shift[i]) & 3;
      sum += static_cast<double>(coded[code]);
    }
  }
  const double nd = static_cast<double>(n);
  const float mean = static_cast<float>(sum / nd);
  for (int k = 0; k < 4; ++k) out.table[k] = static_cast<double>(coded[k] - mean);
  out.maf = static_cast<float>(ps.coding == GeneticModel::Add ? sum / nd * 0.5 : sum / nd);
  out.swapped = called > 0 && kf.flip;
  return true;
}

// Prepares the markers [first, first + k), in order; marker first + r has
// its packed bytes at rows + r * bytes_per_snp.
void prepare_coded_chunk(const StreamScan& scan, const PackedSelection& sel, uint64_t first, uint64_t k,
                         const uint8_t* rows, std::vector<CodedMarker>& kept) {
  const BedSource& src = *scan.source;
  const uint64_t bps = src.bytes_per_snp();
  std::vector<CodedMarker> slots(k);
  std::vector<uint8_t> keep(k, 0);
  auto one = [&](uint64_t r) {
    const uint64_t i = first + r;
    slots[r].index = i;
    slots[r].row = rows + r * bps;
    keep[r] = prepare_coded_marker(slots[r].row, src.sites()[i], scan, sel, slots[r]);
  };
  if (scan.parallel_read) pool_for(uint64_t{0}, k, one);
  else
    for (uint64_t r = 0; r < k; ++r) one(r);
  kept.clear();
  for (uint64_t r = 0; r < k; ++r)
    if (keep[r]) kept.push_back(slots[r]);
}
}  // namespace

Result<std::pair<uint64_t, uint64_t>> lm_stream_scan(StreamScan& scan, Pool& pool,
                                                     ProgressSink& progress) {
  const GlmScan& s = scan.model;
  const uint64_t m = scan.source->n_snps();
  AssocTsvWriter writer(scan.out_tsv);
  uint64_t written = 0, done = 0;
  BedSource& src = *scan.source;
  // A chunk's packed rows are read in place from a whole map, and from a
  // window that holds them (moved along to the chunk's start); a window
  // smaller than a chunk is read through into a copy.
  std::vector<uint8_t> window_rows;
  const PackedSelection sel = packed_selection(scan.samples, src.n_samples());
  std::vector<CodedMarker> coded_kept;
  const auto line_of = [&](const SiteInfo& site, bool swapped, float maf,
                           const std::array<double, 4>& v, std::string& out) {
    const std::string& a0 = swapped ? site.alt_allele : site.ref_allele;
    const std::string& a1 = swapped ? site.ref_allele : site.alt_allele;
    const auto labels = genetic_model_labels(scan.prep.coding, a0, a1);
    append_assoc_line(out, site.chrom, site.pos, labels.first, labels.second, maf, v[0], v[1],
                      v[2], v[3]);
  };
  Status st = pool.run([&]() -> Status {
    uint64_t cursor = 0;
    uint64_t mark = scan.progress_every;
    while (cursor < m) {
      const uint64_t k = std::min(scan.chunk_size, m - cursor);
      done = done + k < done ? UINT64_MAX : done + k;
      if (progress.has_callback() && done >= mark) {
        while (mark <= done) {
          const uint64_t next = mark + scan.progress_every;
          mark = next < mark ? UINT64_MAX : next;
          if (mark == UINT64_MAX) break;
        }
        QV_TRY(progress.point(std::min(done, m), m));
      }
      QV_TRY(src.check_mapped());  // once a chunk, after the progress callback
      auto rows = bed_source_rows(src, cursor, k, window_rows);
      if (!rows) return rows.take_error();
      prepare_coded_chunk(scan, sel, cursor, k, *rows, coded_kept);
      cursor += k;
      if (coded_kept.empty()) continue;
      const GlmGroupFill fill = [&](size_t g0, size_t lanes, GlmGroupScratch& gs) {
        PackedGroup pg;
        for (size_t l = 0; l < kGlmLanes; ++l) {
          const CodedMarker& cm = coded_kept[g0 + std::min(l, lanes - 1)];
          pg.rows[l] = cm.row;
          if (l < lanes) std::copy(cm.table, cm.table + 4, pg.table[l]);
        }
        glm_packed_group_moments(s, pg, sel, gs);
      };
      const GlmLineWriter line = [&](size_t p, const std::array<double, 4>& v, std::string& out) {
        const CodedMarker& cm = coded_kept[p];
        line_of(src.sites()[cm.index], cm.swapped, cm.maf, v, out);
      };
      std::string text = glm_assoc_block_text(s, 0, coded_kept.size(), fill, line);
      QV_TRY(glm_range_status(s));
      QV_TRY(writer.send(std::move(text)));
      written += coded_kept.size();
      // A window holds no more than the chunk being tested: the rows behind
      // it are let go as the scan passes them.
      if (src.windowed()) src.release_rows(0, cursor);
    }
    if (progress.has_callback()) QV_TRY(progress.point(std::min(done, m), m));
    return ok_status();
  });
  QV_TRY(writer.finish(std::move(st)));
  return std::make_pair(written, done);
}

}  // namespace qv
