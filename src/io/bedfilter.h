// BED filters: new PLINK sets written from an existing one, keeping chosen
// samples and sites and the rows that pass a MAF / missing-rate /
// heterozygosity filter. Rows whose counted allele is the more frequent one
// are turned (00 <-> 11) with their BIM allele columns exchanged.
//
// Every filter writes the new set under temporary names and renames the
// files into place only when all three are complete, and refuses an output
// prefix that names the source set.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "io/gfcore.h"
#include "stats/common.h"

namespace qv {

// What the packed filter engine works on (built by its caller from the
// opened source and the resolved selections).
struct BedFilterInput {
  std::string src_prefix;
  std::string out_prefix;
  std::vector<std::string> selected_ids;     // selection order
  std::span<const SiteInfo> sites;           // every BIM row of the source
  std::vector<uint64_t> candidate_rows;      // increasing indices into sites
  std::vector<uint64_t> selected_indices;    // one per selected id, into the FAM order
  uint64_t n_src = 0;                        // samples of the source
  float maf_threshold = 0.0f;
  float max_missing_rate = 1.0f;
  float het_threshold = 0.02f;
  bool het_filter_on = false;
};

// The packed engine: reads the source .bed sequentially, decides each
// candidate row from its code counts over the selected samples and writes
// the kept rows. Returns the number of rows written.
Result<uint64_t> bed_filter_engine(const BedFilterInput& in);

// The memory-mapped filter over every sample and site: (rows written, rows
// scanned, samples, blocks).
Result<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> bed_mmap_filter_engine(
    const std::string& src_prefix, const std::string& out_prefix, float maf_threshold,
    float max_missing_rate, float het_threshold, uint64_t block_rows, bool parallel);

// The streamed filter: decoded rows through the per-site QC, re-encoded.
// (rows written, rows scanned, samples).
Result<std::tuple<uint64_t, uint64_t, uint64_t>> bed_stream_filter_engine(
    const std::string& src_prefix, const std::string& out_prefix, float maf_threshold,
    float max_missing_rate, float het_threshold, bool het_filter_on);

// Dosage to 2-bit code: a finite value >= 0 rounded half away from zero and
// clamped to [0, 2] gives 00, 10, 11; anything else 01.
uint8_t dosage_to_bed_code(float v);
// n dosages into ceil(n/4) bytes; spare codes of a partial last byte are 01.
// AVX2 when the processor has it (chosen once), else the scalar rule; the two
// forms write the same bytes.
void encode_dosage_row(std::span<const float> values, std::span<uint8_t> out);
void encode_dosage_row_scalar(std::span<const float> values, std::span<uint8_t> out);
void encode_dosage_row_avx2(std::span<const float> values, std::span<uint8_t> out);

}  // namespace qv
