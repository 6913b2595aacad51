// The stream-writer classes: HmpStreamWriter, VcfStreamWriter,
// PlinkStreamWriter and GwasAssocTsvWriter. Every method keeps the
// interpreter lock for its whole call. A writer dropped while open finishes
// its file; a failure there reaches sys.unraisablehook, unless the writer had
// already failed (and raised that failure) before.
#include "io/atomic_file.h"
#include "io/plink_write.h"
#include "io/stream_writers.h"
#include "py/functions.h"
#include "py/siteinfo.h"

namespace qv::py {

namespace {

// Builds a view over the NumPy buffer without copying it: shape(0) is the site count (m_chunk) and
// shape(1) the sample count, as kChunkDoc states. The strides are passed through unchanged, so a
// transposed or sliced array is read in place. For int8 data an element stride and a byte stride
// are the same number.
GenotypeChunkView chunk_view(const Arr<int8_t, 2>& a) {
  return GenotypeChunkView{a.data(), a.shape(0), a.shape(1), a.stride(0), a.stride(1)};
}

// Finishes a writer still open at destruction and reports a failure that
// nobody has seen yet.
template <class W>
void finish_on_drop(W& w, Status (W::*finish)(), PyObject* (*type)()) {
  // A writer that is no longer open has nothing to finish, so dropping it after close does
  // nothing.
  if (!w.is_open()) return;
  // Read before finishing, because finishing can itself fail. Only a failure that was not already
  // raised to Python is reported, so the same error never surfaces twice.
  const bool raised_before = w.failed();
  Status s = (w.*finish)();
  // A destructor cannot raise, so the error goes to the unraisable hook, with the writer's class
  // object passed as the context.
  if (!s.ok() && !raised_before) write_unraisable(s.error(), type());
}

// ---------------------------------------------------------------------------
// HapMap and VCF.

template <GenotypeTextFormat F>
struct TextWriter {
  GenotypeTextStream w;
  // Takes over a stream that opened successfully. A failed open never reaches this wrapper, so the
  // destructor never tries to close a stream that did not open.
  explicit TextWriter(GenotypeTextStream s) : w(std::move(s)) {}
  // The defaulted move lets text_new return the writer by value inside a Result.
  TextWriter(TextWriter&&) = default;
  ~TextWriter() {
    // For text formats, finishing at drop means close. The class reported on failure follows F:
    // VcfStreamWriter for Vcf, HmpStreamWriter otherwise.
    finish_on_drop(w, &GenotypeTextStream::close,
                   F == GenotypeTextFormat::Vcf ? &VcfStreamWriter_type : &HmpStreamWriter_type);
  }
};

// Opens the stream for F at path with the sample header. An open failure is returned as the error,
// and no Python object is built.
template <GenotypeTextFormat F>
Result<TextWriter<F>> text_new(Path path, std::vector<std::string> sample_ids) {
  auto s = GenotypeTextStream::open(F, path, sample_ids);
  if (!s.ok()) return s.take_error();
  return TextWriter<F>(std::move(s.value()));
}

// The chunk and its site list go to the stream together. Checking that the site count matches the
// chunk's rows is left to GenotypeTextStream::write_chunk.
template <GenotypeTextFormat F>
Status text_write_chunk(TextWriter<F>& t, Arr<int8_t, 2> geno_chunk, std::vector<SiteInfo> sites) {
  return t.w.write_chunk(chunk_view(geno_chunk), sites);
}
template <GenotypeTextFormat F>
Status text_flush(TextWriter<F>& t) { return t.w.flush(); }
template <GenotypeTextFormat F>
Status text_close(TextWriter<F>& t) { return t.w.close(); }
template <GenotypeTextFormat F>
uint64_t text_n_samples(const TextWriter<F>& t) { return t.w.n_samples(); }
template <GenotypeTextFormat F>
uint64_t text_written_snps(const TextWriter<F>& t) { return t.w.written_snps(); }

// Registers one text-format class with the same constructor, methods and getters for both formats.
// Only the docstrings differ, and HapMap passes null for all three.
template <GenotypeTextFormat F>
void text_class(ClassBuilder<TextWriter<F>>& c, const char* chunk_doc, const char* flush_doc,
                const char* close_doc) {
  c.template init<&text_new<F>>("path, sample_ids");
  c.template method<&text_write_chunk<F>>("write_chunk", "geno_chunk, sites", false, chunk_doc);
  c.template method<&text_flush<F>>("flush", "", false, flush_doc);
  c.template method<&text_close<F>>("close", "", false, close_doc);
  c.template getter<&text_n_samples<F>>("n_samples");
  c.template getter<&text_written_snps<F>>("written_snps");
}

// Shared by VcfStreamWriter and PlinkStreamWriter. HmpStreamWriter registers write_chunk without a
// docstring.
constexpr const char* kChunkDoc =
    "write_chunk(geno_chunk, sites)\n\n"
    "geno_chunk: int8 NumPy array of shape (m_chunk, n_samples), SNP-major, -9 = missing\n"
    "sites: list of m_chunk SiteInfo";

// ---------------------------------------------------------------------------
// PLINK.

struct PlinkWriter {
  PlinkStream w;
  explicit PlinkWriter(PlinkStream s) : w(std::move(s)) {}
  PlinkWriter(PlinkWriter&&) = default;
  // PLINK output is completed only here, through PlinkStream::finish: neither flush nor close
  // calls finish.
  ~PlinkWriter() { finish_on_drop(w, &PlinkStream::finish, &PlinkStreamWriter_type); }
};

// The prefix check and the distinct-outputs check run before PlinkStream::create, so a bad prefix
// fails before any stream is created.
Result<PlinkWriter> plink_new(Path prefix, std::vector<std::string> sample_ids,
                              std::optional<std::vector<double>> phenotype) {
  QV_TRY(check_output_prefix(prefix, "prefix"));
  QV_TRY(check_plink_outputs_distinct(prefix));
  auto s = PlinkStream::create(prefix, sample_ids, phenotype);
  if (!s.ok()) return s.take_error();
  return PlinkWriter(std::move(s.value()));
}
Status plink_write_chunk(PlinkWriter& p, Arr<int8_t, 2> geno_chunk, std::vector<SiteInfo> sites) {
  return p.w.write_chunk(chunk_view(geno_chunk), sites);
}
// flush and close both forward to PlinkStream::flush, so the stream stays open after close.
Status plink_flush(PlinkWriter& p) { return p.w.flush(); }
// A method of its own: every registered method needs its own glue function.
Status plink_close(PlinkWriter& p) { return p.w.flush(); }
uint64_t plink_n_samples(const PlinkWriter& p) { return p.w.n_samples(); }
uint64_t plink_written_snps(const PlinkWriter& p) { return p.w.written_snps(); }

// ---------------------------------------------------------------------------
// Association TSV.

struct TsvWriter {
  AssocTsvStream w;
  explicit TsvWriter(AssocTsvStream s) : w(std::move(s)) {}
  TsvWriter(TsvWriter&&) = default;
  // The TSV stream is finished at drop through AssocTsvStream::close, the same call the Python
  // close method makes.
  ~TsvWriter() { finish_on_drop(w, &AssocTsvStream::close, &GwasAssocTsvWriter_type); }
};

// genetic_model is passed through unchecked; AssocTsvStream::create decides which values it
// accepts.
Result<TsvWriter> tsv_new(Path path, std::string genetic_model) {
  auto s = AssocTsvStream::create(path, genetic_model);
  if (!s.ok()) return s.take_error();
  return TsvWriter(std::move(s.value()));
}

Result<uint64_t> tsv_write_chunk(TsvWriter& t, std::vector<SiteInfo> sites, Arr<float, 1> maf,
                                 Arr<double, 2> results) {
  // An empty site list returns 0 before the open check, so an empty write succeeds even on a
  // closed writer.
  if (sites.empty()) return uint64_t{0};
  // Refuses a closed writer before any array is copied.
  if (!t.w.is_open()) return err(ErrKind::Runtime, std::string(kWriterClosedMsg));
  // Only maf must be contiguous; results may have any strides because to_vector copies it.
  QV_TRY(require_contiguous(maf));
  // Copied out (a few values per site): NumPy buffers need not be aligned.
  const std::vector<float> maf_values = maf.to_vector();
  const std::vector<double> values = results.to_vector();
  // The copied results are row-major: the row stride is the column count and the column stride is
  // 1. For a (3, 4) matrix, element (i, j) sits at i*4 + j.
  const StatsMatrixView view{values.data(), results.shape(0), results.shape(1),
                             static_cast<ptrdiff_t>(results.shape(1)), 1};
  return t.w.write_chunk(sites, maf_values, view);
}
Status tsv_flush(TsvWriter& t) { return t.w.flush(); }
Status tsv_close(TsvWriter& t) { return t.w.close(); }
uint64_t tsv_rows_written(const TsvWriter& t) { return t.w.rows_written(); }

}  // namespace

// Registers HmpStreamWriter through text_class with no docstrings.
PyObject* HmpStreamWriter_type() {
  using T = TextWriter<GenotypeTextFormat::HapMap>;
  return class_type<T>("HmpStreamWriter", [](ClassBuilder<T>& c) {
    text_class<GenotypeTextFormat::HapMap>(c, nullptr, nullptr, nullptr);
  });
}

PyObject* VcfStreamWriter_type() {
  using T = TextWriter<GenotypeTextFormat::Vcf>;
  return class_type<T>("VcfStreamWriter", [](ClassBuilder<T>& c) {
    text_class<GenotypeTextFormat::Vcf>(
        c, kChunkDoc,
        "Flush buffered bytes.\nFor gzip output, this flushes encoder buffers but does not finalize gzip trailer.",
        "Close writer. For gzip output, this finalizes the gzip stream (writes trailer).");
  });
}

PyObject* PlinkStreamWriter_type() {
  return class_type<PlinkWriter>("PlinkStreamWriter", [](ClassBuilder<PlinkWriter>& c) {
    // phenotype is optional; None reaches PlinkStream::create as an empty optional.
    c.init<&plink_new>("prefix, sample_ids, phenotype");
    c.method<&plink_write_chunk>("write_chunk", "geno_chunk, sites", false, kChunkDoc);
    c.method<&plink_flush>("flush", "", false, "Flush buffered bytes to disk.");
    // The docstring matches plink_close: only flushing happens here, and the files are completed
    // when the object is destroyed.
    c.method<&plink_close>("close", "", false,
                           "Flush buffered bytes. Closing only flushes: later chunks still append, and the "
                           "file handles are released when the writer object is destroyed.");
    c.getter<&plink_n_samples>("n_samples");
    c.getter<&plink_written_snps>("written_snps");
  });
}

PyObject* GwasAssocTsvWriter_type() {
  return class_type<TsvWriter>("GwasAssocTsvWriter", [](ClassBuilder<TsvWriter>& c) {
    // genetic_model defaults to "add" when the caller omits it.
    c.init<&tsv_new>("path, genetic_model=\"add\"");
    c.method<&tsv_write_chunk>("write_chunk", "sites, maf, results");
    c.method<&tsv_flush>("flush", "");
    c.method<&tsv_close>("close", "");
    c.getter<&tsv_rows_written>("rows_written");
  });
}

}  // namespace qv::py
