/*
 * Turns one genotype row of dosages into the bit rows of a site. After the shared site QC, it
 * builds either three rows (dominant, recessive and heterozygote bits) or one row marking the
 * minor homozygote side, each labelled with the alternate allele and its kind. The batch form runs
 * that encoder serially or on a task arena and reports in input order. The BED job decodes one
 * PLINK row (all samples or a subset) before encoding it, and the slicer picks sample values by
 * index.
 */
#include "tulvane/encode.h"

#include "stats/parallel.h"

#include <cmath>
#include <fmt/format.h>

namespace qv {

namespace {

// Class of a called value by its dosage rounded half away from zero.
int dosage_class(float x) {
  // Rounding first makes 0.49 class 0, 0.5 through 1.49 class 1, and 1.5 or any larger dosage (3.0
  // too) class 2.
  const float r = std::round(x);
  return r <= 0.0f ? 0 : (r < 2.0f ? 1 : 2);
}
// NaN, infinities and negative values count as missing; -0.0 counts as called.
bool is_called(float x) { return std::isfinite(x) && !(x < 0.0f); }

// Bits go least significant first within a byte: sample 10 sets bit 2 of byte 1.
void set_bit(std::vector<uint8_t>& bits, size_t i) { bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7)); }

BinSiteRow site_row(const SiteInfo& site, const char* kind, std::vector<uint8_t> bits) {
  return BinSiteRow{site.chrom, site.ref_allele, fmt::format("{}|{}", site.alt_allele, kind), site.pos,
                    std::move(bits)};
}

}  // namespace

Result<std::optional<std::vector<BinSiteRow>>> encode_bin_site_rows(GenotypeRow row,
                                                                    const BinEncodeSettings& settings) {
  uint64_t capacity = 0;
  // When row_bytes * 8 overflows, no size check is made.
  if (!__builtin_mul_overflow(settings.row_bytes, uint64_t{8}, &capacity) && row.values.size() > capacity)
    return err(fmt::format("genotype row has {} values, more than the {} bits of a {}-byte BIN row",
                           row.values.size(), capacity, settings.row_bytes));
  SiteInfo& site = row.site;
  std::span<float> v(row.values);
  // The filter gets a writable view, so the counts and bits below read v as the filter leaves it;
  // a rejected site yields an empty optional, not an error.
  if (!qc_filter_site_row(v, site.ref_allele, site.alt_allele, settings.impute, false, settings.maf,
                          settings.max_missing, settings.het))
    return std::optional<std::vector<BinSiteRow>>{};

  uint64_t called = 0, c[3] = {0, 0, 0};
  for (float x : v)
    if (is_called(x)) {
      ++called;
      ++c[dosage_class(x)];
    }

  std::vector<BinSiteRow> out;
  // Mbin keeps every passing site, even with no called sample; missing samples set no bit in any
  // of the three rows.
  if (settings.mode == BinEncodeMode::Mbin) {
    std::vector<uint8_t> dom(settings.row_bytes, 0), rec(settings.row_bytes, 0), het(settings.row_bytes, 0);
    for (size_t i = 0; i < v.size(); ++i) {
      if (!is_called(v[i])) continue;
      const int k = dosage_class(v[i]);
      if (k >= 1) set_bit(dom, i);
      if (k == 1) set_bit(het, i);
      if (k == 2) set_bit(rec, i);
    }
    out.reserve(3);
    out.push_back(site_row(site, "DOM", std::move(dom)));
    out.push_back(site_row(site, "REC", std::move(rec)));
    out.push_back(site_row(site, "HET", std::move(het)));
    return std::optional<std::vector<BinSiteRow>>(std::move(out));
  }

  // Bin mode drops a site with no called sample, then tests the heterozygote rate over called
  // samples: 3 hets of 10 called gives 0.3 against settings.het.
  if (called == 0) return std::optional<std::vector<BinSiteRow>>{};
  if (qc_rate_above(static_cast<double>(c[1]) / static_cast<double>(called), settings.het))
    return std::optional<std::vector<BinSiteRow>>{};
  std::vector<uint8_t> bits(settings.row_bytes, 0);
  // With c[2] <= c[0], only called dosage-2 samples are marked; a tie such as 4 and 4 takes this
  // branch.
  if (c[2] <= c[0]) {
    for (size_t i = 0; i < v.size(); ++i)
      if (is_called(v[i]) && dosage_class(v[i]) == 2) set_bit(bits, i);
  } else {
    // More minor homozygotes than major ones (fractional dosages): mark every
    // sample that is not a called major homozygote, missing ones included.
    for (size_t i = 0; i < v.size(); ++i)
      if (!(is_called(v[i]) && dosage_class(v[i]) == 0)) set_bit(bits, i);
  }
  out.push_back(site_row(site, "BIN", std::move(bits)));
  return std::optional<std::vector<BinSiteRow>>(std::move(out));
}

Result<std::vector<EncodedSite>> encode_bin_batch(std::vector<GenotypeRow> rows, const BinEncodeSettings& settings,
                                                  tbb::task_arena* pool) {
  std::vector<std::optional<Result<EncodedSite>>> res(rows.size());
  // Each index fills only its own slot and moves only its own row, so tasks share no element; rows
  // is left moved-from.
  auto one = [&](size_t i) { res[i].emplace(encode_bin_site_rows(std::move(rows[i]), settings)); };
  if (pool == nullptr) {
    for (size_t i = 0; i < rows.size(); ++i) one(i);
  } else {
    run_in_arena(*pool, [&] { pool_for(size_t{0}, rows.size(), one); });
  }
  std::vector<EncodedSite> out;
  out.reserve(rows.size());
  // Scanning slots in index order makes the first failing row by input position the error,
  // whatever order the tasks ran in.
  for (auto& r : res) {
    if (!r->ok()) return r->take_error();
    out.push_back(std::move(r->value()));
  }
  return out;
}

Result<EncodedSite> encode_bed_row_at(uint64_t i, const BedEncodeJob& job) {
  GenotypeRow row;
  if (job.all_samples) {
    if (!bed_source_row_at(*job.source, i, row)) return err(fmt::format("BED decode failed at row {}", i));
  } else if (!bed_source_row_at_subset(*job.source, i, job.sample_indices, row)) {
    return err(fmt::format("BED decode with sample selection failed at row {}", i));
  }
  return encode_bin_site_rows(std::move(row), job.settings);
}

Result<std::vector<float>> slice_row_samples(std::span<const float> values, std::span<const uint64_t> indices) {
  std::vector<float> out;
  out.reserve(indices.size());
  // Indices may repeat or come in any order and the output follows them; an empty index list gives
  // an empty row.
  for (uint64_t k : indices) {
    if (k >= values.size())
      return err(fmt::format("sample index out of range while slicing row: {} >= {}", k, values.size()));
    out.push_back(values[k]);
  }
  return out;
}

}  // namespace qv
