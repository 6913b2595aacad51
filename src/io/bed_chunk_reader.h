// The PLINK chunk reader: a BedSource (whole-file or windowed map), the
// selected samples, an optional SNP list (from the SNP selectors, narrowed
// once by the site filter) and the QC settings. Chunks are read by index over
// the list or by position over the set, decoding and stepping rows in
// parallel on the process-wide pool, or sequentially through a windowed map.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/bedsource.h"
#include "io/chunk_reader.h"
#include "io/plink_common.h"
#include "math/bed_decode.h"

namespace qv {

struct BedChunkReaderArgs {
  std::string prefix;  // used as given: "{prefix}.fam", ".bim", ".bed"
  ReaderQcArgs qc;
  std::optional<SnpRangeArg> snp_range;
  std::optional<std::vector<uint64_t>> snp_indices;
  ReaderSelectArgs select;  // samples, and the site arguments
  std::optional<uint64_t> mmap_window_mb;
};

struct BedChunkReader {
  BedSource source;
  SampleSelection samples;
  bool whole_rows = true;          // the selection is every sample in file order
  SampleSubsetMap subset;          // the selection's decode map (unless whole_rows)
  std::optional<std::vector<uint64_t>> snp_list;
  uint64_t snp_cursor = 0;         // next entry of snp_list, else next SNP of a whole-file map
                                   // (a windowed map moves the source's own cursor)
  SiteQcThresholds qc;
  std::shared_ptr<ChunkBufferPool> buffers = std::make_shared<ChunkBufferPool>();
  PendingReadFailure pending;  // a row that could not be read after rows were kept

  uint64_t n_snps() const { return snp_list ? snp_list->size() : source.n_snps(); }
  uint64_t n_samples() const { return samples.indices.size(); }
};

// Construction in the order of the reader contract. Errors: the QC argument
// checks (ValueError), "mmap_window_mb does not support
// snp_range/snp_indices/bim_range" (ValueError), then as RuntimeError the
// source's, resolve_sample_selection's, resolve_snp_selection's and the site
// filter's messages.
Result<BedChunkReader> open_bed_chunk_reader(BedChunkReaderArgs args);

// The next chunk of at most chunk_size kept rows through `step`; nullopt when
// no row was kept (the SNPs are exhausted). Errors: "chunk_size must be > 0"
// (ValueError); "windowed mmap mode does not support explicit snp index
// selection" (a windowed reader with a SNP list; no cursor moves); the
// assembler's MemoryError; "failed to remap BED window: {}"; the map's check
// before each batch of rows (BedSource::check_mapped). A prepared step
// is refused on a windowed list reader before the buffers are reserved, a
// plain one after. A failure after rows were kept (a remap, a map check)
// returns those rows and is raised by the next call (PendingReadFailure).
Result<std::optional<ChunkAssembler>> bed_chunk_next(BedChunkReader& reader, uint64_t chunk_size,
                                                     const RowStep& step);

}  // namespace qv
