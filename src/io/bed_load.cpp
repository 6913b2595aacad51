/*
 * Loads a PLINK .bed file through a whole-file memory map and derives per-row statistics from the
 * packed 2-bit codes. map_loader_bed checks the header and payload length against the sample count
 * read from the .fam, and the SNP count is derived from the file length. load_packed_bed,
 * prepare_packed_bed and scan_packed_bed_stats then walk the rows in parallel with for_each_row,
 * checking the map again before each pass. prepare_packed_bed makes two passes: the first records
 * counts and keep/flip decisions per row, and the second copies only the kept rows, packed
 * together with their statistics. load_bed_u8 instead streams decoded dosage rows from a
 * BedSource, filters each one and stores one byte per sample.
 */
#include "io/bed_load.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

#include <tbb/blocked_range.h>
#include "stats/parallel.h"

#include "io/bedsource.h"
#include "io/plink_common.h"
#include "math/bedmath.h"

namespace qv {

namespace {

// The .bed file of a loader, mapped whole and checked (its map again before
// each pass over the rows).
struct MappedBed {
  // The map covers the whole file, header included, so every row address is offset past the three
  // header bytes.
  MappedFile map;
  uint64_t bytes_per_snp = 0;
  uint64_t n_snps = 0;
  // Row i starts at data + 3 + i * bytes_per_snp; with 25 bytes per SNP, row 2 starts at byte 53
  // of the file.
  const uint8_t* payload() const { return map.data() + 3; }
  const uint8_t* row(uint64_t i) const { return payload() + i * bytes_per_snp; }
};

// Validates in order: open, size, the three-byte minimum, the map, the SNP-major header, then
// payload divisibility. n_snps comes from the file length alone and is never compared with the
// .bim here. Example: a 103-byte file with 25 bytes per SNP holds 4 rows, while a 104-byte file is
// rejected.
Result<MappedBed> map_loader_bed(const std::string& prefix, uint64_t n_samples) {
  const std::string path = prefix + ".bed";
  MappedBed b;
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return err(fmt::format("failed to open {}: {}", path, os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(fmt::format("failed to mmap {}: {}", path, os_error_text(errno)));
  const uint64_t len = static_cast<uint64_t>(st.st_size);
  if (len < 3) return err(fmt::format("{}: BED too small", path));  // nothing to map below the header
  auto m = MappedFile::map(std::move(fd), path, len);
  if (!m) return err(fmt::format("failed to mmap {}: {}", path, m.error().msg));
  b.map = std::move(*m);
  const uint8_t* h = b.map.data();
  if (h[0] != 0x6C || h[1] != 0x1B || h[2] != 0x01) return err(fmt::format("{}: Only SNP-major BED supported", path));
  b.bytes_per_snp = bed_bytes_per_snp(n_samples);
  const uint64_t payload = len - 3;
  // A remainder means a truncated or mis-sized file, or a .fam whose sample count does not match
  // the .bed.
  if (payload % b.bytes_per_snp != 0)
    return err(fmt::format("{}: invalid BED payload length: data_len={}, bytes_per_snp={}", path, payload,
                           b.bytes_per_snp));
  b.n_snps = payload / b.bytes_per_snp;
  ::madvise(const_cast<uint8_t*>(b.map.data()), b.map.size(), MADV_SEQUENTIAL);
  return b;
}

// Refusing an empty .fam keeps every later division by n_samples, and the row size derived from
// it, away from zero.
Result<uint64_t> loader_samples(const std::string& prefix) {
  auto ids = read_fam_sample_ids(prefix);
  if (!ids) return ids.take_error();
  if (ids->empty()) return err("no samples found in PLINK input");
  return static_cast<uint64_t>(ids->size());
}

// Row statistics in float32 arithmetic (load and scan).
struct RowStatsF32 {
  float missing_rate = 0, maf = 0, std = 0, het_rate = 0;
  bool flip = false;
};
// p is row_allele_sum over twice the called count. Example: n=10, missing=2, allele_sum=4 gives
// missing_rate 0.2, called 8, p 0.25, maf 0.25, std sqrt(0.375)≈0.612 and het_rate het/8. A row
// with every sample missing keeps maf, std and het_rate at 0 and flip false.
RowStatsF32 row_stats_f32(const RowCodeCounts& c, uint64_t n) {
  RowStatsF32 s;
  s.missing_rate = static_cast<float>(c.missing) / static_cast<float>(n);
  if (c.missing < n) {
    const float called = static_cast<float>(n - c.missing);
    const float p = static_cast<float>(row_allele_sum(c)) / (called + called);
    s.maf = std::min(p, 1.0f - p);
    s.std = std::sqrt((2.0f * p) * (1.0f - p));
    // Any non-finite std is replaced by 0 so it never reaches the output arrays.
    if (!std::isfinite(s.std)) s.std = 0.0f;
    // flip is set when the counted allele is the majority one, the case where maf is 1 - p rather
    // than p.
    s.flip = p > 0.5f;
    s.het_rate = static_cast<float>(c.het) / called;
  }
  return s;
}

// Rows in parallel on the current pool, in blocks of about 1 MiB.
template <class F>
void for_each_row(uint64_t n_rows, uint64_t bytes_per_snp, F&& f) {
  // About 1 MiB of row bytes per task. With 25 bytes per SNP the grain is 41943 rows, and rows
  // longer than 1 MiB get a grain of 1. The inner max avoids a division by zero.
  const uint64_t grain = std::max<uint64_t>(1, (uint64_t{1} << 20) / std::max<uint64_t>(bytes_per_snp, 1));
  pool_for(tbb::blocked_range<uint64_t>(0, n_rows, grain), [&](const auto& r) {
    for (uint64_t i = r.begin(); i < r.end(); ++i) f(i);
  });
}

std::string mmap_ready_detail(const std::string& prefix, uint64_t n, const MappedBed& b) {
  return fmt::format("prefix={} n_samples={} n_snps={} bytes_per_snp={} payload={}", prefix, n, b.n_snps,
                     b.bytes_per_snp, format_byte_size(b.n_snps * b.bytes_per_snp));
}

// Trims whitespace and compares case-insensitively, so "A" and " t " pass while "AT", "N" and "-"
// do not.
bool is_single_base(std::string_view allele) {
  const std::string a = ascii_lower(trim_ws(allele));
  return a.size() == 1 && (a[0] == 'a' || a[0] == 'c' || a[0] == 'g' || a[0] == 't');
}

}  // namespace

// Every row is kept unfiltered. A single pass computes the float32 statistics and copies the raw
// bytes; each task writes only its own index i of every array, so no locking is needed.
Result<PackedBedData> load_packed_bed(const std::string& prefix) {
  auto n = loader_samples(prefix);
  if (!n) return n.take_error();
  const bool log = gfreader_stage_log_enabled();
  if (log) emit_gfreader_stage_log("load_bed_2bit_packed/read_fam", fmt::format("prefix={} n_samples={}", prefix, *n));
  auto bed = map_loader_bed(prefix, *n);
  if (!bed) return bed.take_error();
  if (log) emit_gfreader_stage_log("load_bed_2bit_packed/mmap_ready", mmap_ready_detail(prefix, *n, *bed));

  PackedBedData d;
  d.n_samples = *n;
  d.n_snps = bed->n_snps;
  d.bytes_per_snp = bed->bytes_per_snp;
  d.missing_rate.assign(d.n_snps, 0.0f);
  d.maf.assign(d.n_snps, 0.0f);
  d.std.assign(d.n_snps, 0.0f);
  d.packed = UninitBuffer<uint8_t>::make(d.n_snps * d.bytes_per_snp);
  // One pass: each task counts its rows and copies them to the payload copy.
  uint8_t* out = d.packed.get();
  // QV_TRY returns the map's error before any row is touched.
  QV_TRY(bed->map.check());
  for_each_row(d.n_snps, d.bytes_per_snp, [&](uint64_t i) {
    const uint8_t* row = bed->row(i);
    const RowStatsF32 s = row_stats_f32(count_packed_row_codes(row, d.n_samples), d.n_samples);
    d.missing_rate[i] = s.missing_rate;
    d.maf[i] = s.maf;
    d.std[i] = s.std;
    std::memcpy(out + i * d.bytes_per_snp, row, d.bytes_per_snp);
  });
  if (log) {
    // The 12 bytes per SNP are the three float32 arrays.
    emit_gfreader_stage_log("load_bed_2bit_packed/row_stats_ready",
                            fmt::format("n_snps={} stats_bytes={} arrays=3xf32", d.n_snps,
                                        format_byte_size(12 * d.n_snps)));
    emit_gfreader_stage_log("load_bed_2bit_packed/packed_copy_done",
                            fmt::format("packed_bytes={} n_snps={} bytes_per_snp={}",
                                        format_byte_size(d.n_snps * d.bytes_per_snp), d.n_snps, d.bytes_per_snp));
  }
  return d;
}

// The first pass records each row's counts and decision, and the second pass copies only the kept
// rows, with statistics taken from the stored counts rather than recounted.
Result<PreparedPackedBed> prepare_packed_bed(const PrepareRequest& req) {
  const std::string& prefix = req.prefix;
  auto n = loader_samples(prefix);
  if (!n) return n.take_error();
  const bool log = gfreader_stage_log_enabled();
  if (log)
    emit_gfreader_stage_log("prepare_bed_2bit_packed/read_fam", fmt::format("prefix={} n_samples={}", prefix, *n));
  auto sites = read_bim_sites(prefix + ".bim");
  if (!sites) return sites.take_error();
  if (sites->empty()) return err("no SNP sites found in PLINK BIM input");
  if (log)
    emit_gfreader_stage_log("prepare_bed_2bit_packed/read_bim",
                            fmt::format("prefix={} n_snps={}", prefix, sites->size()));
  auto bed = map_loader_bed(prefix, *n);
  if (!bed) return bed.take_error();
  // The row count derived from the .bed length must equal the number of .bim sites, because the
  // snps_only test indexes the sites by row.
  if (bed->n_snps != sites->size())
    return err(fmt::format("{}.bed: BED/BIM SNP count mismatch: bed={}, bim={}", prefix, bed->n_snps, sites->size()));
  if (log) emit_gfreader_stage_log("prepare_bed_2bit_packed/mmap_ready", mmap_ready_detail(prefix, *n, *bed));

  const uint64_t ns = *n, m = bed->n_snps, bps = bed->bytes_per_snp;
  // A zero or negative threshold turns the heterozygosity test off entirely.
  const bool het_filter = req.het_threshold > 0.0f;
  // Holds what the second pass needs, so no row is counted twice.
  struct Record {
    uint64_t called = 0, allele_sum = 0;
    bool keep = false, flip = false;
  };
  std::vector<Record> recs(m);
  QV_TRY(bed->map.check());
  for_each_row(m, bps, [&](uint64_t i) {
    const RowCodeCounts c = count_packed_row_codes(bed->row(i), ns);
    Record& r = recs[i];
    r.called = row_called(c, ns);
    r.allele_sum = row_allele_sum(c);
    const KeepFlip kf = bed_row_keep_decision(static_cast<int64_t>(ns), static_cast<int64_t>(r.called), r.allele_sum,
                                              c.het, het_filter, req.maf_threshold, req.max_missing_rate,
                                              req.het_threshold);
    r.keep = kf.keep;
    r.flip = kf.flip;
    // The allele test runs only on rows the thresholds already kept, and requires both alleles to
    // be single A/C/G/T bases.
    if (req.snps_only && r.keep)
      r.keep = is_single_base((*sites)[i].ref_allele) && is_single_base((*sites)[i].alt_allele);
  });
  if (log)
    emit_gfreader_stage_log("prepare_bed_2bit_packed/row_scan_ready",
                            fmt::format("n_snps={} row_scan_bytes={} het_filter={} snps_only={}", m,
                                        format_byte_size(12 * m), het_filter, req.snps_only));

  PreparedPackedBed d;
  d.n_samples = ns;
  d.n_snps = m;
  d.bytes_per_snp = bps;
  d.site_keep.resize(m);
  std::vector<uint64_t> kept_rows;
  kept_rows.reserve(m);
  // Gathered sequentially so kept_rows is in file order: output row k comes from source row
  // kept_rows[k].
  for (uint64_t i = 0; i < m; ++i) {
    d.site_keep[i] = recs[i].keep;
    if (recs[i].keep) kept_rows.push_back(i);
  }
  d.kept = kept_rows.size();
  // With nothing kept, this returns an error instead of an empty result.
  if (d.kept == 0) return err("No SNPs left after packed BED filtering. Please relax thresholds.");
  if (log)
    emit_gfreader_stage_log("prepare_bed_2bit_packed/site_keep_ready",
                            fmt::format("n_snps={} kept_n={} dropped={} keep_ratio={:.6f}", m, d.kept, m - d.kept,
                                        static_cast<double>(d.kept) / static_cast<double>(m)));

  d.missing_rate.resize(d.kept);
  d.maf.resize(d.kept);
  d.std.resize(d.kept);
  d.row_flip.resize(d.kept);
  d.packed = UninitBuffer<uint8_t>::make(d.kept * bps);
  uint8_t* out = d.packed.get();
  QV_TRY(bed->map.check());
  // Tasks write disjoint output slots k, and each copies the source row unchanged; orientation is
  // recorded only in row_flip.
  for_each_row(d.kept, bps, [&](uint64_t k) {
    const uint64_t i = kept_rows[k];
    auto [mr, maf, sd] = row_stats_from_counts(ns, recs[i].called, recs[i].allele_sum);
    d.missing_rate[k] = mr;
    d.maf[k] = maf;
    d.std[k] = sd;
    d.row_flip[k] = recs[i].flip;
    std::memcpy(out + k * bps, bed->row(i), bps);
  });
  if (log)
    emit_gfreader_stage_log(d.kept == m ? "prepare_bed_2bit_packed/full_copy_done"
                                        : "prepare_bed_2bit_packed/subset_copy_done",
                            fmt::format("kept_n={} packed_bytes={} stats_bytes={} row_flip_bytes={}", d.kept,
                                        format_byte_size(d.kept * bps), format_byte_size(12 * d.kept),
                                        format_byte_size(d.kept)));
  return d;
}

// Uses the same float32 arithmetic as load_packed_bed but copies no genotypes, and adds the flip
// flag and heterozygous rate per row.
Result<PackedBedScan> scan_packed_bed_stats(const std::string& prefix) {
  auto n = loader_samples(prefix);
  if (!n) return n.take_error();
  const bool log = gfreader_stage_log_enabled();
  if (log)
    emit_gfreader_stage_log("scan_bed_2bit_packed_stats/read_fam", fmt::format("prefix={} n_samples={}", prefix, *n));
  auto bed = map_loader_bed(prefix, *n);
  if (!bed) return bed.take_error();
  if (log) emit_gfreader_stage_log("scan_bed_2bit_packed_stats/mmap_ready", mmap_ready_detail(prefix, *n, *bed));
  PackedBedScan d;
  d.n_samples = *n;
  d.n_snps = bed->n_snps;
  d.missing_rate.assign(d.n_snps, 0.0f);
  d.maf.assign(d.n_snps, 0.0f);
  d.std.assign(d.n_snps, 0.0f);
  // The 17 bytes per SNP logged below are four float32 arrays plus this one-byte flag.
  d.row_flip.assign(d.n_snps, 0);
  d.het_rate.assign(d.n_snps, 0.0f);
  QV_TRY(bed->map.check());
  for_each_row(d.n_snps, bed->bytes_per_snp, [&](uint64_t i) {
    const RowStatsF32 s = row_stats_f32(count_packed_row_codes(bed->row(i), d.n_samples), d.n_samples);
    d.missing_rate[i] = s.missing_rate;
    d.maf[i] = s.maf;
    d.std[i] = s.std;
    d.row_flip[i] = s.flip;
    d.het_rate[i] = s.het_rate;
  });
  if (log)
    emit_gfreader_stage_log("scan_bed_2bit_packed_stats/row_stats_ready",
                            fmt::format("n_snps={} stats_bytes={} arrays=4xf32+1xbool", d.n_snps,
                                        format_byte_size(17 * d.n_snps)));
  return d;
}

// Non-finite or negative input becomes 3, the missing code. Other values are rounded by adding
// just under one half and truncating, then clamped: 0.3 gives 0, 1.4 gives 1, and 2.7 truncates to
// 3, which is clamped to 2.
uint8_t dosage_to_u8(float v) {
  if (!std::isfinite(v) || v < 0.0f) return 3;
  const float r = std::trunc(v + 0.49999997f);
  return static_cast<uint8_t>(std::clamp(r, 0.0f, 2.0f));
}

Result<DenseU8Matrix> load_bed_u8(const std::string& prefix, float maf_threshold, float max_missing_rate,
                                  bool fill_missing) {
  auto src = open_bed_source(prefix, false, false, 0.0f, 1.0f, 0.02f);
  if (!src) return src.take_error();
  DenseU8Matrix out;
  out.n_samples = src->n_samples();
  // This reservation is an upper bound, since each source row adds at most n_samples bytes.
  out.data.reserve(out.n_samples * std::max<uint64_t>(src->n_snps(), 1));
  GenotypeRow row;
  QV_TRY(src->check_mapped());  // one pass over a whole map
  // Rows rejected by qc_filter_site_row add nothing, so `rows` counts only the kept rows, each
  // holding n_samples consecutive bytes.
  while (bed_source_next_row(*src, row)) {
    if (!qc_filter_site_row(row.values, row.site.ref_allele, row.site.alt_allele, fill_missing, false, maf_threshold,
                            max_missing_rate, 0.02f))
      continue;
    for (const float v : row.values) out.data.push_back(dosage_to_u8(v));
    ++out.rows;
  }
  return out;
}

}  // namespace qv
