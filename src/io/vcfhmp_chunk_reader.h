// The VCF and HapMap chunk readers: one forward pass over a line-based
// genotype file. Every data line is tested by the site filter, reduced to the
// selected samples and passed through the reader's QC; kept rows fill the
// chunk in file order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/chunk_reader.h"
#include "io/plink_common.h"
#include "io/vcfhmp.h"

namespace qv {

struct LineChunkReaderArgs {
  std::string path;  // plain, or gzip when its extension is "gz"
  ReaderQcArgs qc;
  ReaderSelectArgs select;  // samples, and the site arguments
};

struct LineChunkReader {
  std::unique_ptr<TextGenotypeSource> source;
  uint64_t n_columns = 0;   // sample columns of the header
  SampleSelection samples;
  bool whole_rows = true;   // the selection is every sample in file order
  SiteFilter filter;        // built from all six site arguments
  SiteQcThresholds qc;
  GenotypeRow row;          // reused line buffer
  std::shared_ptr<ChunkBufferPool> buffers = std::make_shared<ChunkBufferPool>();
  PendingReadFailure pending;  // a damaged line met after rows were kept
  std::vector<uint64_t> row_ends;  // gzip: the stream offset after each row kept in the call
};

// `kind` is Vcf or Hmp. Construction in the order of the reader contract.
// Errors: the QC argument checks (ValueError); as RuntimeError the source's
// open messages and resolve_sample_selection's; the site filter's (ValueError).
Result<LineChunkReader> open_line_chunk_reader(GenotypeSourceKind kind, LineChunkReaderArgs args);

// The next chunk of at most chunk_size kept rows; nullopt once the file is
// exhausted. Errors: "chunk_size must be > 0" (ValueError); the assembler's
// MemoryError; as RuntimeError "{path}:{line}: {cause}" for a read error,
// text that is not UTF-8 or damaged gzip data, and "{path}:{line}: expected {}
// sample columns, found {}" for a data line whose sample column count
// differs from the header's. Such a line ends the call: the rows kept
// before it are returned, the next call raises the error (at once when no
// row was kept), and the call after that reads on after the failing line (a
// damaged gzip stream fails again). A gzip member that is known at the end
// of the call to have failed its check, or that fails it where such a line
// was met (the member is decoded on to its end to tell), gives none of its
// rows: its error replaces the line's, and only the rows of the members
// before it are returned.
Result<std::optional<ChunkAssembler>> line_chunk_next(LineChunkReader& reader, uint64_t chunk_size);

}  // namespace qv
