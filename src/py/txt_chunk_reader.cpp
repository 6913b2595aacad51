// TxtChunkReader: chunks of a text, NPY or "QVBIN001" genotype matrix, in
// matrix order or in the order of a SNP selection. Every method keeps the
// interpreter lock for its whole call.
#include "io/txt_chunk_reader.h"
#include "py/chunk_reader.h"
#include "py/functions.h"

namespace qv::py {

namespace {

Result<TxtChunkReader> reader_new(Path path, std::optional<std::string> delimiter,
                                  std::optional<std::pair<uint64_t, uint64_t>> snp_range,
                                  std::optional<std::vector<uint64_t>> snp_indices,
                                  std::optional<SiteRangeArg> bim_range,
                                  std::optional<std::vector<SitePair>> snp_sites,
                                  std::optional<std::vector<std::string>> sample_ids,
                                  std::optional<std::vector<uint64_t>> sample_indices,
                                  std::optional<float> maf_threshold, std::optional<float> max_missing_rate,
                                  std::optional<bool> fill_missing, std::optional<std::string> model,
                                  std::optional<float> het_threshold, std::optional<std::vector<std::string>> chr_keys,
                                  std::optional<int32_t> bp_min, std::optional<int32_t> bp_max,
                                  std::optional<std::vector<SiteRangeArg>> ranges) {
  TxtChunkReaderArgs a;
  a.path = std::move(path);
  a.delimiter = std::move(delimiter);
  a.snp_range = snp_range;
  a.snp_indices = std::move(snp_indices);
  // The braced list is positional, so it follows the field order of ReaderSelectArgs (samples,
  // then sites, then chromosome and base-pair bounds), not this function's parameter order.
  // Swapping two entries of the same type, such as bp_min and bp_max or sample_ids and chr_keys,
  // still compiles.
  a.select = ReaderSelectArgs{std::move(sample_ids), std::move(sample_indices), std::move(snp_sites),
                              std::move(bim_range), std::move(chr_keys), bp_min, bp_max, std::move(ranges)};
  // The same positional rule holds for the QC settings, where maf_threshold, max_missing_rate and
  // het_threshold share a type.
  a.qc = ReaderQcArgs{maf_threshold, max_missing_rate, fill_missing, std::move(model), het_threshold};
  // Nothing is checked or defaulted here, so validation belongs to open_txt_chunk_reader, and its
  // Result, value or error, is returned as it stands.
  return open_txt_chunk_reader(std::move(a));
}

uint64_t reader_n_snps(const TxtChunkReader& r) { return r.n_snps(); }
uint64_t reader_n_samples(const TxtChunkReader& r) { return r.n_samples(); }
// Returns a fresh copy of the sample id list on every property read.
std::vector<std::string> reader_sample_ids(const TxtChunkReader& r) { return r.samples.ids; }

Result<PyObj> reader_next_chunk(TxtChunkReader& r, uint64_t chunk_size) {
  // Each call advances the reader by one txt_chunk_next and converts the outcome with
  // chunk_result, which is handed the reader's own buffers.
  return chunk_result(txt_chunk_next(r, chunk_size), false, r.buffers);
}

}  // namespace

PyObject* TxtChunkReader_type() {
  return class_type<TxtChunkReader>("TxtChunkReader", [](ClassBuilder<TxtChunkReader>& c) {
    // The signature text names reader_new's parameters in the same order with None defaults, so
    // keep the two in step when adding an argument.
    c.init<&reader_new>(
        "path, delimiter=None, snp_range=None, snp_indices=None, bim_range=None, snp_sites=None, "
        "sample_ids=None, sample_indices=None, maf_threshold=None, max_missing_rate=None, fill_missing=None, "
        "model=None, het_threshold=None, chr_keys=None, bp_min=None, bp_max=None, ranges=None",
        true);
    c.getter<&reader_n_snps>("n_snps");
    c.getter<&reader_n_samples>("n_samples");
    c.getter<&reader_sample_ids>("sample_ids");
    c.method<&reader_next_chunk>("next_chunk", "chunk_size", true);
  });
}

}  // namespace qv::py
