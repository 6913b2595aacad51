// VcfChunkReader and HmpChunkReader: QC-filtered chunks of a VCF or HapMap
// file, in file order, one pass. Every method keeps the interpreter lock for
// its whole call.
#include "io/vcfhmp_chunk_reader.h"
#include "py/chunk_reader.h"
#include "py/functions.h"

namespace qv::py {

namespace {

// The two classes differ only in their source; the tag picks it.
template <GenotypeSourceKind Kind>
struct LineReaderOf : LineChunkReader {
  // Moves the opened LineChunkReader into the tagged type. The tag adds no state and only makes
  // each Kind a distinct C++ type, so each one gets its own Python class.
  LineReaderOf(LineChunkReader&& r) : LineChunkReader(std::move(r)) {}
};

// Unlike the text reader, this constructor takes no delimiter, SNP range or SNP index arguments.
template <GenotypeSourceKind Kind>
Result<LineReaderOf<Kind>> reader_new(Path path, std::optional<float> maf_threshold,
                                      std::optional<float> max_missing_rate, std::optional<bool> fill_missing,
                                      std::optional<std::vector<std::string>> sample_ids,
                                      std::optional<std::vector<uint64_t>> sample_indices,
                                      std::optional<std::string> model, std::optional<float> het_threshold,
                                      std::optional<std::vector<SitePair>> snp_sites,
                                      std::optional<SiteRangeArg> bim_range,
                                      std::optional<std::vector<std::string>> chr_keys, std::optional<int32_t> bp_min,
                                      std::optional<int32_t> bp_max, std::optional<std::vector<SiteRangeArg>> ranges) {
  LineChunkReaderArgs a;
  a.path = std::move(path);
  a.qc = ReaderQcArgs{maf_threshold, max_missing_rate, fill_missing, std::move(model), het_threshold};
  // The braced list is positional, so its entries follow the field order of ReaderSelectArgs, as
  // in the text reader, rather than the parameter order. Entries of the same type can be swapped
  // without a compile error.
  a.select = ReaderSelectArgs{std::move(sample_ids), std::move(sample_indices), std::move(snp_sites),
                              std::move(bim_range), std::move(chr_keys), bp_min, bp_max, std::move(ranges)};
  // Kind is the only input that differs between the two classes. An error is passed on unchanged,
  // and a success is moved into the wrapper so the result type matches.
  auto r = open_line_chunk_reader(Kind, std::move(a));
  if (!r) return r.take_error();
  return LineReaderOf<Kind>(std::move(*r));
}

template <GenotypeSourceKind Kind>
std::vector<std::string> reader_sample_ids(const LineReaderOf<Kind>& r) {
  return r.samples.ids;
}

template <GenotypeSourceKind Kind>
Result<PyObj> reader_next_chunk(LineReaderOf<Kind>& r, uint64_t chunk_size) {
  return chunk_result(line_chunk_next(r, chunk_size), false, r.buffers);
}

// One signature serves both classes. It lists reader_new's parameters in that function's order,
// which differs from TxtChunkReader's order (maf_threshold comes second here).
constexpr const char* kSignature =
    "path, maf_threshold=None, max_missing_rate=None, fill_missing=None, sample_ids=None, "
    "sample_indices=None, model=None, het_threshold=None, snp_sites=None, bim_range=None, chr_keys=None, "
    "bp_min=None, bp_max=None, ranges=None";

template <GenotypeSourceKind Kind>
PyObject* line_reader_type(const char* name) {
  using R = LineReaderOf<Kind>;
  return class_type<R>(name, [](ClassBuilder<R>& c) {
    // ClassBuilder<R> depends on Kind, so its member templates need the template keyword to parse.
    c.template init<&reader_new<Kind>>(kSignature, true);
    c.template getter<&reader_sample_ids<Kind>>("sample_ids");
    c.template method<&reader_next_chunk<Kind>>("next_chunk", "chunk_size", true);
  });
}

}  // namespace

PyObject* VcfChunkReader_type() { return line_reader_type<GenotypeSourceKind::Vcf>("VcfChunkReader"); }
PyObject* HmpChunkReader_type() { return line_reader_type<GenotypeSourceKind::Hmp>("HmpChunkReader"); }

}  // namespace qv::py
