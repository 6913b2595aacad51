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
#include "io/rowprep.h"
#include "stats/common.h"
#include "stats/glm.h"

namespace qv {

// One streamed scan, set up with the interpreter lock held.
struct StreamScan {
  GlmScan model;
  BedSource* source = nullptr;
  std::vector<uint64_t> samples;  // selected samples in selection order
  RowPrepSettings prep;           // QC with fill, band unless add; coding = the model
  uint64_t chunk_size = 10000;
  uint64_t progress_every = 10000;
  bool parallel_read = false;     // a private pool: prepare chunks in parallel
  std::string out_tsv;
};

// Result: (lines written, markers scanned). The .bed map is checked before
// each chunk, after its progress point (error: BedSource::check_mapped's).
Result<std::pair<uint64_t, uint64_t>> lm_stream_scan(StreamScan& scan, Pool& pool,
                                                     ProgressSink& progress);

}  // namespace qv
