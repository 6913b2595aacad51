// Genotype sites as bit rows of a "QVBIN001" file: the per-site encoder (one
// "BIN" row, or the three "DOM", "REC", "HET" rows), its batch form on a pool,
// the per-row job of the random-access PLINK path, and the selection of sample
// values from a decoded row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tbb/task_arena.h>

#include "io/bedsource.h"
#include "io/gfcore.h"
#include "stats/common.h"
#include "tulvane/binfile.h"

namespace qv {

enum class BinEncodeMode : uint8_t { Bin, Mbin };

// Settings of every encoded site. row_bytes = ceil(selected samples / 8);
// max_missing is the largest tolerated missing rate, het the largest tolerated
// heterozygote rate (Bin mode only).
struct BinEncodeSettings {
  BinEncodeMode mode = BinEncodeMode::Bin;
  uint64_t row_bytes = 0;
  bool impute = false;
  float maf = 0.0f;
  float max_missing = 1.0f;
  float het = 1.0f;
};

// The rows of one site after the shared QC (heterozygosity band off), or
// nullopt when the site is skipped. Bin: one row, label "{alt}|BIN"; Mbin:
// DOM, REC, HET in this order. A row of more than 8 x row_bytes values is
// refused: "genotype row has {} values, more than the {} bits of a {}-byte
// BIN row" (values, 8 x row_bytes, row_bytes).
Result<std::optional<std::vector<BinSiteRow>>> encode_bin_site_rows(GenotypeRow row,
                                                                    const BinEncodeSettings& settings);

// One entry per input row, in input order. Without a pool the rows are
// encoded on the calling thread; with one, in parallel on it. The first
// refused row (in input order) is the error.
using EncodedSite = std::optional<std::vector<BinSiteRow>>;
Result<std::vector<EncodedSite>> encode_bin_batch(std::vector<GenotypeRow> rows, const BinEncodeSettings& settings,
                                                  tbb::task_arena* pool);

// The job of the random-access PLINK path: a whole-file BED source, the
// selected samples (ignored when all_samples) and the settings.
struct BedEncodeJob {
  bool all_samples = true;
  const BedSource* source = nullptr;
  std::span<const uint64_t> sample_indices;
  BinEncodeSettings settings;
};
// Decodes row i and encodes it. Errors: "BED decode failed at row {}", "BED
// decode with sample selection failed at row {}", or the encoder's.
Result<EncodedSite> encode_bed_row_at(uint64_t i, const BedEncodeJob& job);

// values[k] for each k of indices, in order. Error: "sample index out of range
// while slicing row: {} >= {}".
Result<std::vector<float>> slice_row_samples(std::span<const float> values, std::span<const uint64_t> indices);

}  // namespace qv
