// The matrix chunk reader: a text, NPY or "QVBIN001" matrix (MatrixSource),
// read in matrix order or in the order of a resolved row list. Every row read
// is tested by the site filter, reduced to the selected samples and passed
// through the QC, or, in pass-through mode (no MAF or missing-rate threshold,
// additive model), only has its missing values filled.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/chunk_reader.h"
#include "io/matrixsrc.h"
#include "io/plink_common.h"

namespace qv {

struct TxtChunkReaderArgs {
  std::string path;  // matrix file or prefix
  std::optional<std::string> delimiter;
  std::optional<SnpRangeArg> snp_range;
  std::optional<std::vector<uint64_t>> snp_indices;
  ReaderSelectArgs select;  // samples, and the site arguments
  ReaderQcArgs qc;
};

struct TxtChunkReader {
  MatrixSource source;     // its cursor is the next row without a row list
  SampleSelection samples;
  bool whole_rows = true;  // the selection is every sample in file order
  std::optional<std::vector<uint64_t>> row_list;
  uint64_t list_pos = 0;
  SiteFilter filter;       // chr_keys, bp_min, bp_max, ranges only
  SiteQcThresholds qc;
  bool passthrough = false;  // maf <= 0, missing rate >= 1, model add
  GenotypeRow row;           // reused row buffer
  std::shared_ptr<ChunkBufferPool> buffers = std::make_shared<ChunkBufferPool>();
  PendingReadFailure pending;  // a row that could not be read after rows were kept

  uint64_t n_snps() const { return row_list ? row_list->size() : source.n_rows; }
  uint64_t n_samples() const { return samples.indices.size(); }
};

// Construction in the order of the reader contract. Errors: the QC argument
// checks (ValueError); as RuntimeError open_matrix_source's,
// resolve_sample_selection's (an ID the sample sidecar repeats is refused
// naming the sidecar) and resolve_snp_selection's messages; the site
// filter's (ValueError).
Result<TxtChunkReader> open_txt_chunk_reader(TxtChunkReaderArgs args);

// Pass-through fill: every value below 0 becomes the mean of the values that
// are 0 or more (summed in double), or 0 when there is none.
void fill_missing_with_called_mean(std::span<float> values);

// The next chunk of at most chunk_size kept rows; nullopt once the rows are
// exhausted (or no sample is selected). Errors: "chunk_size must be > 0"
// (ValueError); the assembler's MemoryError; the map's check
// (matrix_source_held_rows); a value of a user's NPY that is no dosage
// (matrix_source_row's message); "{path}: cannot read matrix row {}"
// (RuntimeError) for a row outside the map. Each ends the call at the row it
// meets: the rows kept before it are returned and the next call raises the
// error (at once when no row was kept). A file cut under the reader thus
// gives every row it still holds whole up to the first wanted row it does
// not, and then fails on every call, as does a row holding a value that is
// no dosage; after a row outside the map the call after the error goes on
// with the following row.
Result<std::optional<ChunkAssembler>> txt_chunk_next(TxtChunkReader& reader, uint64_t chunk_size);

}  // namespace qv
