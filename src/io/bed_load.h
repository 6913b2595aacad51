// Loading PLINK sets into the packed genotype record (or its per-row
// statistics alone), and into dense uint8 genotype matrices. The packed rows
// are returned byte for byte as the file stores them (padding bits included);
// the allele orientation travels separately as row_flip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stats/buffer.h"
#include "stats/common.h"

namespace qv {

// Every row of the .bed, unfiltered, with float32 statistics.
struct PackedBedData {
  UninitBuffer<uint8_t> packed;  // n_snps * bytes_per_snp
  std::vector<float> missing_rate, maf, std;
  uint64_t n_samples = 0, n_snps = 0, bytes_per_snp = 0;
};
// Errors: the FAM reader's, "no samples found in PLINK input", "failed to open
// {}: {}", "failed to mmap {}: {}", "BED too small", "Only SNP-major BED
// supported", "invalid BED payload length: data_len={}, bytes_per_snp={}",
// then the map's check before each pass over the rows (check_mapped_range).
Result<PackedBedData> load_packed_bed(const std::string& prefix);

struct PrepareRequest {
  std::string prefix;
  float het_threshold = 0.0f;  // > 0 turns the heterozygosity band on
  float maf_threshold = 0.0f;
  float max_missing_rate = 1.0f;
  bool snps_only = false;  // keep only rows whose two alleles are single A/C/G/T
};
// The rows that pass the filter, in file order, with their statistics
// (double precision rounded to float32) and flip flags.
struct PreparedPackedBed {
  UninitBuffer<uint8_t> packed;  // kept * bytes_per_snp
  std::vector<float> missing_rate, maf, std;
  std::vector<uint8_t> row_flip;   // kept
  std::vector<uint8_t> site_keep;  // n_snps
  uint64_t n_samples = 0, n_snps = 0, bytes_per_snp = 0, kept = 0;
};
// Further errors: the BIM reader's, "no SNP sites found in PLINK BIM input",
// "BED/BIM SNP count mismatch: bed={}, bim={}", "No SNPs left after packed BED
// filtering. Please relax thresholds.".
Result<PreparedPackedBed> prepare_packed_bed(const PrepareRequest& req);

// Statistics of every row without copying the genotypes (float32 arithmetic).
struct PackedBedScan {
  std::vector<float> missing_rate, maf, std;
  std::vector<uint8_t> row_flip;
  std::vector<float> het_rate;
  uint64_t n_samples = 0, n_snps = 0;
};
Result<PackedBedScan> scan_packed_bed_stats(const std::string& prefix);

// Dense genotypes: one row per site kept by qc_filter_site_row (maf,
// max_missing_rate, fill_missing; no het filter), n_samples bytes each:
// 0, 1, 2 copies of the counted (minor) allele, 3 for missing. Errors: those
// of open_bed_source.
struct DenseU8Matrix {
  std::vector<uint8_t> data;
  uint64_t rows = 0, n_samples = 0;
};
Result<DenseU8Matrix> load_bed_u8(const std::string& prefix, float maf_threshold, float max_missing_rate,
                                  bool fill_missing);
// The byte code of one filtered dosage.
uint8_t dosage_to_u8(float v);

}  // namespace qv
