// Stream writers: genotype chunks appended to HapMap, VCF and PLINK files,
// and association statistics appended to an association TSV, one chunk after
// another, in place. Every writer refuses a text that would break its file's
// columns before anything of it is written. A writer's first failed write is
// sticky: once the refusals of a call have passed, every later write_chunk,
// flush and close returns that IOError again, a close after a failed close
// too, and the counters stop at what the writer took before it. A failed
// write, flush or close names the file it failed on (file_error_to_pyerr);
// a file that cannot be created is "{path}: {text}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/gfcore.h"
#include "io/output_sink.h"
#include "io/plink_write.h"
#include "io/rowprep.h"
#include "stats/common.h"

namespace qv {

// A read-only int8 matrix of genotype codes (copies of the alt allele; any
// value outside 0..2 is missing), read in place through its strides (in
// bytes, possibly negative).
struct GenotypeChunkView {
  const int8_t* data = nullptr;  // element (0, 0)
  size_t rows = 0, cols = 0;
  ptrdiff_t row_stride = 0, col_stride = 1;
  const int8_t* row(size_t i) const { return data + static_cast<ptrdiff_t>(i) * row_stride; }
};

// The HapMap letter of an allele text: its first character, ASCII
// upper-cased, when that is A, C, G or T; "N" otherwise (empty text too).
char hapmap_allele_letter(std::string_view allele);

// Packs one row of n_samples codes (stride in bytes) into ceil(n_samples/4)
// BED bytes at `out`: sample j in byte j/4 at bits 2*(j%4); 0 -> 00, 1 -> 10,
// 2 -> 11, anything else -> 01; the pairs past the last sample are 00.
void pack_bed_row(const int8_t* codes, ptrdiff_t stride, size_t n_samples, uint8_t* out);

// Which texts a file format cannot hold in a column.
enum class ColumnText {
  TabSeparated,    // no tab, line feed or carriage return
  SpaceSeparated,  // not empty, no white space at all
};
// ValueError naming the argument (`sample_ids[2]`) and the value when the
// text cannot be written. ok for an empty span.
Status check_sample_id_texts(std::span<const std::string> ids, ColumnText rule);
// ValueError for an ID given twice, which a VCF or HapMap header cannot hold
// (every reader refuses it): "sample_ids[1], sample_ids[4]: sample ID '{}'
// cannot be written to {output}: it would name {k} samples; give the samples
// distinct IDs to keep them all, …" (refuse_repeated_sample_id).
Status check_sample_ids_unique(std::span<const std::string> ids, std::string_view output);
// The same for the chromosome and both allele texts of every site
// (`sites[4].chrom`, `sites[4].ref_allele`, `sites[4].alt_allele`).
Status check_site_texts(std::span<const SiteInfo> sites, ColumnText rule);
// A VCF position counts from 1 (0 for a telomere); no reader takes a negative
// one, such as the -9 of unplaced markers in a .bim. Error: "site {chrom}:{pos}
// cannot be written to a VCF: its position is negative".
Status check_vcf_position(const SiteInfo& site);

inline constexpr std::string_view kWriterClosedMsg = "writer is closed";

// ---------------------------------------------------------------------------
// HapMap and VCF 4.2 (GT only) through an OutputSink.

enum class GenotypeTextFormat { HapMap, Vcf };

class GenotypeTextStream {
 public:
  // Checks the sample IDs (ValueError "sample_ids is empty", or a text
  // refusal), opens the sink and writes the header. File errors are IOError.
  static Result<GenotypeTextStream> open(GenotypeTextFormat format, const std::string& path,
                                         std::span<const std::string> sample_ids);

  // Checks, in order: closed (RuntimeError), column count, row count against
  // sites (ValueError); zero rows write nothing; then the site texts, then an
  // earlier failure (IOError). A write failure (IOError) stops the chunk;
  // from then on written_snps counts the lines that reached the file whole.
  Status write_chunk(const GenotypeChunkView& chunk, std::span<const SiteInfo> sites);
  // RuntimeError when closed; the sink's flush otherwise.
  Status flush();
  // Finishes the file; the writer is closed afterwards whatever happens. When
  // already closed: ok, or the writer's failure.
  Status close();

  bool is_open() const { return sink_.has_value() && sink_->is_open(); }
  // A write, flush or close has failed (and raised).
  bool failed() const { return failure_.failed(); }
  uint64_t n_samples() const { return n_samples_; }
  // Lines taken whole; after a failure, those that reached the file whole.
  uint64_t written_snps() const { return written_snps_; }

 private:
  // Formats the lines and hands them to the sink; counts the lines it took.
  Status write_lines(const GenotypeChunkView& chunk, std::span<const SiteInfo> sites);
  // Passes `s` through; a failure is kept, and written_snps drops the lines
  // that did not reach the file.
  Status keep(Status s);
  // Forgets the ends of lines that are in the file.
  void drop_lines_in_file();

  GenotypeTextFormat format_ = GenotypeTextFormat::Vcf;
  std::string path_;
  std::optional<OutputSink> sink_;
  uint64_t n_samples_ = 0;
  uint64_t written_snps_ = 0;
  uint64_t taken_bytes_ = 0;  // of the text, header included, the sink took
  // Where the counted lines that may not be in the file yet end in the text
  // (the sink's buffer, gzip runs in the making): a few per KiB held.
  std::deque<uint64_t> line_ends_;
  // The lines of a group of rows, formatted block by block.
  struct TextGroup {
    std::vector<std::string> blocks;
    size_t n_blocks = 0;
    std::vector<size_t> line_ends;  // end of each line in the group's text
  };
  // One group is written while the next is formatted.
  std::array<TextGroup, 2> groups_;
  StickyFailure failure_;
};

// ---------------------------------------------------------------------------
// PLINK set: the .fam at creation, .bim lines and .bed rows per chunk.

inline constexpr size_t kPlinkStreamBedBuffer = size_t{8} << 20;
inline constexpr size_t kPlinkStreamBimBuffer = size_t{4} << 20;

class PlinkStream {
 public:
  // "{prefix}.bed/.bim/.fam" (the prefix as given). ValueError for an empty
  // sample list, a phenotype of another length or a refused sample ID, all
  // before any file exists; IOError when a file cannot be created or written.
  static Result<PlinkStream> create(const std::string& prefix, std::span<const std::string> sample_ids,
                                    const std::optional<std::vector<double>>& phenotype);

  // Checks the column count, the row count against sites, then (from one
  // row on) the site texts and an earlier failure; then every .bim line of
  // the chunk, then every .bed row. IOError stops the chunk; written_snps
  // counts .bed rows only, and after a failure those in the file whole.
  Status write_chunk(const GenotypeChunkView& chunk, std::span<const SiteInfo> sites);
  // Writes the buffered .bed bytes, then the .bim bytes; the first failure.
  Status flush();
  // flush, then closes both files (closed whatever fails); the first failure.
  Status finish();

  bool is_open() const { return bed_.is_open() || bim_.is_open(); }
  bool failed() const { return failure_.failed(); }
  uint64_t n_samples() const { return n_samples_; }
  uint64_t written_snps() const { return written_snps_; }

 private:
  // Passes `s` through; a failure is kept, and written_snps drops the rows
  // that did not reach the .bed.
  Status keep(Status s);

  BufferedFile bed_, bim_;
  std::string bed_path_, bim_path_;
  uint64_t n_samples_ = 0;
  uint64_t written_snps_ = 0;
  std::vector<uint8_t> row_;
  StickyFailure failure_;  // the first of either file: no later chunk or flush touches them
};

// ---------------------------------------------------------------------------
// Association TSV: chunks of per-site statistics.

inline constexpr size_t kAssocStreamBuffer = size_t{64} << 20;

// A read-only float64 matrix read through its strides (in elements).
using StatsMatrixView = StridedMatrixView<double>;

class AssocTsvStream {
 public:
  // Parses the model (ValueError "genetic_model must be one of: add, dom,
  // rec, het") before creating the file, which is never compressed; IOError
  // "create {}: {}". Nothing is written yet.
  static Result<AssocTsvStream> create(const std::string& path, std::string_view genetic_model);

  // Requires non-empty sites on an open writer. Checks the lengths of maf
  // and results, at least 3 result columns, the site texts and the column
  // class of the first non-empty chunk (3, or 4 and more with plrt), writing
  // the header with the first chunk; an earlier failure is raised after
  // these checks. IOError stops the chunk uncounted.
  Result<uint64_t> write_chunk(std::span<const SiteInfo> sites, std::span<const float> maf,
                               const StatsMatrixView& results);
  Status flush();
  // Writes the buffered bytes and closes. When already closed: ok, or the
  // writer's failure.
  Status close();

  bool is_open() const { return file_.is_open(); }
  bool failed() const { return failure_.failed(); }
  uint64_t rows_written() const { return rows_written_; }

 private:
  GeneticModel model_ = GeneticModel::Add;
  std::string path_;
  BufferedFile file_;
  uint64_t rows_written_ = 0;
  std::optional<bool> has_plrt_;
  std::string line_;
  StickyFailure failure_;
};

}  // namespace qv
