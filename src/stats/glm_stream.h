// The streamed linear-model scan of a PLINK set to an association TSV file:
// markers are read chunk by chunk straight from the .bed, prepared (per-site
// QC, genetic-model coding, centring), tested in parallel and written by the
// background writer thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/bedsource.h"
#include "io/gfcore.h"
#include "stats/common.h"
#include "stats/genetic_model.h"
#include "stats/glm.h"

namespace qv {

// "add", "dom", "rec", "het" after trimming white space and ASCII
// lower-casing; nullopt for anything else.
std::optional<GeneticModel> parse_genetic_model(std::string_view text);
// add: the value; dom: 1 for 1 or 2; rec: 1 for 2; het: 1 for 1 (each within
// 1e-6), else 0. NaN codes as 0 under every model.
float genetic_model_code(GeneticModel model, float value);
// The allele0/allele1 labels of the classes coded 0 and 1, from the counted
// site's ref (a0) and alt (a1) alleles.
std::pair<std::string, std::string> genetic_model_labels(GeneticModel model, const std::string& a0,
                                                         const std::string& a1);

struct StreamPrepSettings {
  float maf_threshold = 0.0f;
  float max_missing_rate = 1.0f;
  float het_threshold = 0.02f;
  GeneticModel model = GeneticModel::Add;
  bool snps_only = false;
};

// Prepares a marker in place: QC (missing values filled with the row mean;
// the heterozygosity band only for dom, rec and het; the alleles may be
// swapped so that the counted one is the minor one), the SNP-only filter,
// coding, centring. Returns the maf of the output line, or nullopt when the
// marker is dropped.
std::optional<float> prepare_stream_marker(GenotypeRow& row, const StreamPrepSettings& s);

// One streamed scan, set up with the interpreter lock held.
struct StreamScan {
  GlmScan model;
  BedSource* source = nullptr;
  std::vector<uint64_t> samples;  // selected samples in selection order
  bool all_samples = true;        // the selection is every sample in file order
  StreamPrepSettings prep;
  uint64_t chunk_size = 10000;
  uint64_t progress_every = 10000;
  bool parallel_read = false;     // a private pool: prepare whole-file chunks in parallel
  std::string out_tsv;
};

// Result: (lines written, markers scanned).
Result<std::pair<uint64_t, uint64_t>> lm_stream_scan(StreamScan& scan, Pool& pool,
                                                     ProgressSink& progress);

}  // namespace qv
