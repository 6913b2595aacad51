#include "stats/glm_stream.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include <tbb/parallel_for.h>

#include "io/assoc_tsv.h"
#include "stats/glm_scan.h"

namespace qv {

std::optional<GeneticModel> parse_genetic_model(std::string_view text) {
  const std::string s = ascii_lower(trim_ws(text));
  if (s == "add") return GeneticModel::Add;
  if (s == "dom") return GeneticModel::Dom;
  if (s == "rec") return GeneticModel::Rec;
  if (s == "het") return GeneticModel::Het;
  return std::nullopt;
}

const char* genetic_model_name(GeneticModel model) {
  switch (model) {
    case GeneticModel::Add: return "add";
    case GeneticModel::Dom: return "dom";
    case GeneticModel::Rec: return "rec";
    case GeneticModel::Het: return "het";
  }
  return "add";
}

float genetic_model_code(GeneticModel model, float v) {
  constexpr float kTol = 1e-6f;
  if (std::isnan(v)) return 0.0f;
  const bool is1 = std::fabs(v - 1.0f) <= kTol;
  const bool is2 = std::fabs(v - 2.0f) <= kTol;
  switch (model) {
    case GeneticModel::Add: return v;
    case GeneticModel::Dom: return (is1 || is2) ? 1.0f : 0.0f;
    case GeneticModel::Rec: return is2 ? 1.0f : 0.0f;
    case GeneticModel::Het: return is1 ? 1.0f : 0.0f;
  }
  return v;
}

std::pair<std::string, std::string> genetic_model_labels(GeneticModel model, const std::string& a0,
                                                         const std::string& a1) {
  switch (model) {
    case GeneticModel::Add: return {a0, a1};
    case GeneticModel::Dom: return {a0 + a0, a0 + a1 + "/" + a1 + a1};
    case GeneticModel::Rec: return {a0 + a1 + "/" + a0 + a0, a1 + a1};
    case GeneticModel::Het: return {a0 + a0 + "/" + a1 + a1, a0 + a1};
  }
  return {a0, a1};
}

namespace {
// A single base A, C, G or T after trimming and upper-casing.
bool is_snp_allele(std::string_view allele) {
  const auto t = trim_ws(allele);
  if (t.size() != 1) return false;
  const char c = static_cast<char>(t[0] >= 'a' && t[0] <= 'z' ? t[0] - 'a' + 'A' : t[0]);
  return c == 'A' || c == 'C' || c == 'G' || c == 'T';
}
}  // namespace

std::optional<PreparedMarker> prepare_stream_marker(GenotypeRow&& row, const StreamPrepSettings& s) {
  const bool het_band = s.model != GeneticModel::Add;
  if (!qc_filter_site_row(row.values, row.site.ref_allele, row.site.alt_allele, true, het_band,
                          s.maf_threshold, s.max_missing_rate, s.het_threshold))
    return std::nullopt;
  if (s.snps_only && !(is_snp_allele(row.site.ref_allele) && is_snp_allele(row.site.alt_allele)))
    return std::nullopt;
  double sum = 0.0;
  for (float& v : row.values) {
    v = genetic_model_code(s.model, v);
    sum += static_cast<double>(v);
  }
  const double n = static_cast<double>(row.values.size());
  const float mean = static_cast<float>(sum / n);
  for (float& v : row.values) v -= mean;
  PreparedMarker pm;
  pm.maf = static_cast<float>(s.model == GeneticModel::Add ? sum / n * 0.5 : sum / n);
  pm.values = std::move(row.values);
  pm.site = std::move(row.site);
  return pm;
}

namespace {
// Reads and prepares the markers [first, first + k) of a chunk, in order.
std::vector<PreparedMarker> read_chunk(StreamScan& scan, uint64_t first, uint64_t k) {
  BedSource& src = *scan.source;
  std::vector<PreparedMarker> kept;
  const std::span<const uint64_t> sel(scan.samples);
  auto fetch_at = [&](uint64_t i, GenotypeRow& row) {
    return scan.all_samples ? bed_source_row_at(src, i, row)
                            : bed_source_row_at_subset(src, i, sel, row);
  };
  if (src.windowed()) {
    for (uint64_t r = 0; r < k; ++r) {
      GenotypeRow row;
      const bool got = scan.all_samples ? bed_source_next_row(src, row)
                                        : bed_source_next_row_subset(src, sel, row);
      if (!got) break;
      if (auto pm = prepare_stream_marker(std::move(row), scan.prep)) kept.push_back(std::move(*pm));
    }
  } else if (scan.parallel_read) {
    std::vector<std::optional<PreparedMarker>> slots(k);
    tbb::parallel_for(uint64_t{0}, k, [&](uint64_t r) {
      GenotypeRow row;
      if (fetch_at(first + r, row)) slots[r] = prepare_stream_marker(std::move(row), scan.prep);
    });
    for (auto& s : slots)
      if (s) kept.push_back(std::move(*s));
  } else {
    for (uint64_t r = 0; r < k; ++r) {
      GenotypeRow row;
      if (!fetch_at(first + r, row)) continue;
      if (auto pm = prepare_stream_marker(std::move(row), scan.prep)) kept.push_back(std::move(*pm));
    }
  }
  return kept;
}
}  // namespace

Result<std::pair<uint64_t, uint64_t>> lm_stream_scan(StreamScan& scan, Pool& pool,
                                                     ProgressSink& progress) {
  const GlmScan& s = scan.model;
  const uint64_t m = scan.source->n_snps();
  AssocTsvWriter writer(scan.out_tsv);
  uint64_t written = 0, done = 0;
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
      std::vector<PreparedMarker> kept = read_chunk(scan, cursor, k);
      cursor += k;
      if (kept.empty()) continue;
      const GlmGroupFill fill = [&](size_t g0, size_t lanes, GlmGroupScratch& gs) {
        const float* rows[kGlmLanes];
        for (size_t l = 0; l < lanes; ++l) rows[l] = kept[g0 + l].values.data();
        glm_dense_group_moments(s, rows, 1, lanes, gs);
      };
      const GlmLineWriter line = [&](size_t p, const std::array<double, 4>& v, std::string& out) {
        const PreparedMarker& pm = kept[p];
        const auto labels =
            genetic_model_labels(scan.prep.model, pm.site.ref_allele, pm.site.alt_allele);
        append_assoc_line(out, pm.site.chrom, pm.site.pos, labels.first, labels.second, pm.maf,
                          v[0], v[1], v[2], v[3]);
      };
      QV_TRY(writer.send(glm_assoc_block_text(s, 0, kept.size(), fill, line)));
      written += kept.size();
    }
    if (progress.has_callback()) QV_TRY(progress.point(std::min(done, m), m));
    return ok_status();
  });
  QV_TRY(writer.finish(std::move(st)));
  return std::make_pair(written, done);
}

}  // namespace qv
