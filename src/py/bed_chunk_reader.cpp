// BedChunkReader: QC-filtered chunks of a PLINK set, plain or prepared for a
// per-marker model. Every method keeps the interpreter lock for its whole
// call; rows are decoded on the process-wide pool, whose workers touch no
// Python object.
#include "io/bed_chunk_reader.h"
#include "py/chunk_reader.h"
#include "py/functions.h"

namespace qv::py {

namespace {

using RangeArg = std::tuple<std::string, int32_t, int32_t>;

// Only packs the keyword arguments into BedChunkReaderArgs; open_bed_chunk_reader does all
// checking and opening, and its error is returned as is. Options left unset go on as empty
// optionals rather than being given defaults here.
Result<BedChunkReader> reader_new(Path prefix, std::optional<float> maf_threshold,
                                  std::optional<float> max_missing_rate, std::optional<bool> fill_missing,
                                  std::optional<std::pair<uint64_t, uint64_t>> snp_range,
                                  std::optional<std::vector<uint64_t>> snp_indices, std::optional<RangeArg> bim_range,
                                  std::optional<std::vector<std::pair<std::string, int32_t>>> snp_sites,
                                  std::optional<std::vector<std::string>> sample_ids,
                                  std::optional<std::vector<uint64_t>> sample_indices,
                                  std::optional<uint64_t> mmap_window_mb, std::optional<std::vector<std::string>> chr_keys,
                                  std::optional<int32_t> bp_min, std::optional<int32_t> bp_max,
                                  std::optional<std::vector<RangeArg>> ranges, std::optional<std::string> model,
                                  std::optional<float> het_threshold) {
  BedChunkReaderArgs a;
  a.prefix = std::move(prefix);
  // The model and its heterozygosity threshold travel with the QC thresholds, since the reader
  // keeps them together as r.qc for every later chunk.
  a.qc = ReaderQcArgs{maf_threshold, max_missing_rate, fill_missing, std::move(model), het_threshold};
  a.snp_range = snp_range;
  a.snp_indices = std::move(snp_indices);
  // Sample selection and every kind of site selection are grouped in one struct; snp_range and
  // snp_indices are kept apart at the top level of the arguments.
  a.select = ReaderSelectArgs{std::move(sample_ids), std::move(sample_indices), std::move(snp_sites),
                              std::move(bim_range), std::move(chr_keys), bp_min, bp_max, std::move(ranges)};
  a.mmap_window_mb = mmap_window_mb;
  return open_bed_chunk_reader(std::move(a));
}

uint64_t reader_n_snps(const BedChunkReader& r) { return r.n_snps(); }
uint64_t reader_n_samples(const BedChunkReader& r) { return r.n_samples(); }
std::vector<std::string> reader_sample_ids(const BedChunkReader& r) { return r.samples.ids; }

// Only the reader's QC settings are put into the step, so rows are filtered but not coded or
// centred. With prepared=false the result is (values, sites) with no frequency vector. chunk_size
// is passed on as given.
Result<PyObj> reader_next_chunk(BedChunkReader& r, uint64_t chunk_size) {
  RowStep step;
  step.prep.qc = r.qc;
  return chunk_result(bed_chunk_next(r, chunk_size, step), false, r.buffers);
}

Result<PyObj> reader_next_chunk_prepared(BedChunkReader& r, uint64_t chunk_size, std::optional<std::string> coding,
                                         bool snps_only) {
  // Refused before the coding is parsed, so a zero size is reported even when the coding is also
  // bad.
  if (chunk_size == 0) return err(ErrKind::Value, "chunk_size must be > 0");
  // An omitted coding (None) is parsed as "add"; any string parse_genetic_model rejects gives a
  // ValueError naming the four accepted codings.
  const auto parsed = parse_genetic_model(coding.value_or("add"));
  if (!parsed) return err(ErrKind::Value, "coding must be one of: add, dom, rec, het");
  RowStep step;
  // The prepared step takes the reader's stored QC together with this call's coding and snps_only,
  // so coding may differ from one call to the next.
  step.prep = RowPrepSettings{r.qc, *parsed, snps_only};
  step.prepared = true;
  // prepared=true makes chunk_result add the per-row frequency vector as a third tuple element.
  return chunk_result(bed_chunk_next(r, chunk_size, step), true, r.buffers);
}

constexpr const char* kPreparedDoc =
    "The next chunk of kept SNPs prepared for a per-marker model: each row is QC-filtered as by\n"
    "next_chunk, coded (add, dom, rec or het; None is add), optionally limited to single-base\n"
    "A/C/G/T alleles (snps_only), and centred on its mean.\n\n"
    "Returns None when the SNPs are exhausted, else (geno_centered, sites, maf):\n"
    "  geno_centered: (m, n_samples) float32, the centred coded values\n"
    "  sites: list of m SiteInfo (alleles swapped where a row was turned to its minor allele)\n"
    "  maf: (m,) float32, the mean additive dosage divided by 2 for add, the mean coded value\n"
    "       for dom, rec and het";

}  // namespace

PyObject* BedChunkReader_type() {
  return class_type<BedChunkReader>("BedChunkReader", [](ClassBuilder<BedChunkReader>& c) {
    // The signature string lists the parameters in the same order as reader_new's arguments.
    c.init<&reader_new>(
        "prefix, maf_threshold=None, max_missing_rate=None, fill_missing=None, snp_range=None, "
        "snp_indices=None, bim_range=None, snp_sites=None, sample_ids=None, sample_indices=None, "
        "mmap_window_mb=None, chr_keys=None, bp_min=None, bp_max=None, ranges=None, model=None, "
        "het_threshold=None",
        true);
    c.getter<&reader_n_snps>("n_snps");
    c.getter<&reader_n_samples>("n_samples");
    c.getter<&reader_sample_ids>("sample_ids");
    c.method<&reader_next_chunk>("next_chunk", "chunk_size", true);
    c.method<&reader_next_chunk_prepared>("next_chunk_prepared", "chunk_size, coding=None, snps_only=False", true,
                                          kPreparedDoc);
  });
}

}  // namespace qv::py
