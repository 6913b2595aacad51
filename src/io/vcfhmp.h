// VCF and HapMap genotype sources (plain or gzip) and the HapMap call parser.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/gfcore.h"
#include "io/textio.h"
#include "stats/common.h"

namespace qv {

// Shared state of the two line-based sources.
class TextGenotypeSource : public GenotypeSource {
 public:
  const std::vector<std::string>& sample_ids() const override { return sample_ids_; }
  const SiteQcThresholds& qc() const override { return qc_; }
  bool finished() const { return finished_; }
  const std::string& path() const { return path_; }
  // Number of the last line read (from 1).
  uint64_t line_number() const { return reader_ ? reader_->line_number() : 0; }
  // Number of the header line that names the samples (from 1).
  uint64_t header_line() const { return header_line_; }
  bool is_gzip() const { return reader_ && reader_->is_gzip(); }
  // Bytes handed out so far (LineReader::consumed).
  uint64_t consumed() const { return reader_ ? reader_->consumed() : 0; }
  // LineReader::gzip_check and gzip_settle, their failure as
  // "{path}:{line}: {cause}".
  LineReader::GzipCheck gzip_check(bool any_failure = false);
  LineReader::GzipCheck gzip_settle(bool any_failure = true);
  // For an error `met` while the last line read was in hand: the failure of
  // that line's gzip member when the member fails its check or is cut short
  // (gzip_settle), so that damage is named by its cause, not by the line or
  // record it made. Nothing for interrupts and memory errors.
  std::optional<Error> damage_behind(const Error& met);

  // The next row, one value per sample of the header; false at the end. An
  // error for a failed read and for a record whose number of sample columns
  // is not the header's ("{path}:{line}: expected {n} sample columns, found
  // {k}", k from 1: a short and a long record must never shift the samples
  // of the ones after them); the source stays unfinished, so a later call
  // reads on after that line. A record that holds no calls is no row and no
  // error: a VCF record with fewer than ten columns (none for the samples) or
  // without GT in FORMAT, a HapMap record of eleven columns or fewer.
  virtual Result<bool> read_next(GenotypeRow& row) = 0;
  // Throws SourceReadError where read_next gives an error (or the failure of
  // the gzip member behind it, damage_behind).
  bool next_row(GenotypeRow& row) override;
  // The chromosome text of the record read_next would hand out next, without
  // its calls (a view valid until the next read); false at the end. Errors as
  // read_next, the column count included.
  virtual Result<bool> next_chrom(std::string_view& chrom) = 0;

 protected:
  // The next line (line feed included), nullopt at the end (finished is set);
  // a read failure gives "{path}:{line}: {cause}".
  Result<std::optional<std::string_view>> next_line();
  // The refusal of the last line read when it holds `found` sample columns
  // and the header another number; nothing when they agree.
  std::optional<Error> check_columns(uint64_t found) const {
    if (found == sample_ids_.size()) [[likely]] return std::nullopt;
    return columns_error(found);
  }
  [[gnu::cold, gnu::noinline]] Error columns_error(uint64_t found) const;

  std::string path_;
  std::vector<std::string> sample_ids_;
  std::unique_ptr<LineReader> reader_;
  SiteQcThresholds qc_;
  uint64_t header_line_ = 0;
  bool finished_ = false;
};

// A "##contig=<ID=...>" line of a VCF header: the ID and the line's number.
struct VcfContigLine {
  std::string id;
  uint64_t line = 0;
};
// The ID of a "##contig=<...>" header line; nullopt for any other line and
// for a contig line without an ID.
std::optional<std::string_view> vcf_contig_id(std::string_view line);

class VcfSource final : public TextGenotypeSource {
 public:
  GenotypeSourceKind kind() const override { return GenotypeSourceKind::Vcf; }
  Result<bool> read_next(GenotypeRow& row) override;
  Result<bool> next_chrom(std::string_view& chrom) override;

 private:
  template <class Src>
  friend Result<std::unique_ptr<Src>> start_source(const std::string&, float, float, float, bool, bool);
  friend Result<std::unique_ptr<VcfSource>> open_vcf_source(const std::string&, bool, bool, float,
                                                             float, float, std::vector<VcfContigLine>*);
  // The next data line that carries calls, end trimmed, its nine fixed
  // fields in fields_ and its first sample column at `samples_at`; nullopt at
  // the end.
  Result<std::optional<std::string_view>> next_record(size_t& samples_at);
  std::vector<std::string_view> fields_;
};

class HmpSource final : public TextGenotypeSource {
 public:
  GenotypeSourceKind kind() const override { return GenotypeSourceKind::Hmp; }
  Result<bool> read_next(GenotypeRow& row) override;
  Result<bool> next_chrom(std::string_view& chrom) override;

 private:
  template <class Src>
  friend Result<std::unique_ptr<Src>> start_source(const std::string&, float, float, float, bool, bool);
  friend Result<std::unique_ptr<HmpSource>> open_hmp_source(const std::string&, bool, bool, float,
                                                             float, float);
  // The next data line's columns into tokens_; false at the end.
  Result<bool> next_record();
  std::vector<std::string_view> tokens_, calls_;
};

// Open errors: the opener's I/O text, a failed read as "{path}:{line}:
// {cause}", "{path}: No #CHROM header found in VCF", "{path}:{line}: #CHROM
// header too short", "{path}:{line}: Duplicated sample name '{id}'" (the
// first sample ID the header names twice); a header in a gzip member that
// fails its check is that failure.
// With `contigs`, the header's contig lines are gathered there in file order.
Result<std::unique_ptr<VcfSource>> open_vcf_source(const std::string& path, bool fill_missing,
                                                   bool het_filter, float maf_threshold,
                                                   float max_missing_rate, float het_threshold,
                                                   std::vector<VcfContigLine>* contigs = nullptr);
// Open errors: the opener's I/O text, a failed read as "{path}:{line}:
// {cause}", "{path}: No HapMap header found", "{path}:{line}: Malformed HapMap
// header: expected >=12 columns", the duplicated sample name as for VCF; gzip
// failures as for VCF.
Result<std::unique_ptr<HmpSource>> open_hmp_source(const std::string& path, bool fill_missing,
                                                   bool het_filter, float maf_threshold,
                                                   float max_missing_rate, float het_threshold);

// The VCF (kind Vcf) or HapMap (kind Hmp) source over `path` that hands out
// every row as read, neither filled nor filtered (its reader applies its own
// QC), with het_threshold as its band and, for a VCF, the header's contig
// lines gathered in `contigs`. Errors as the two openers above.
Result<std::unique_ptr<TextGenotypeSource>> open_text_genotype_source(
    const std::string& path, GenotypeSourceKind kind, float het_threshold = 0.02f,
    std::vector<VcfContigLine>* contigs = nullptr);

// The kind of text genotype file a path names, ASCII case ignored: Vcf for
// ".vcf" and ".vcf.gz", Hmp for ".hmp", ".hmp.txt", ".hmp.gz" and
// ".hmp.txt.gz"; nullopt for any other name.
std::optional<GenotypeSourceKind> text_genotype_kind(std::string_view path);

// The kind of the genotype input a path names, by the one rule of every input
// that is told by its name (conversion, merging, preparation with input_kind
// "auto", the streamed SVD); `plink_prefix` is the PLINK prefix the caller
// reads the path as. A VCF or HapMap name (text_genotype_kind) of an existing
// file (not a folder) is that file; else Bed when `plink_prefix`.bed, .bim
// and .fam all exist; else the kind of a VCF or HapMap name all the same (its
// opening names the missing file); else nullopt (the caller's own fallback).
// A path that names both an existing VCF or HapMap file and a PLINK set
// means two inputs, and none is picked: "{path} names both a {VCF|HapMap}
// file and the PLINK set {prefix}.bed/.bim/.fam{hint}".
Result<std::optional<GenotypeSourceKind>> named_genotype_input_kind(const std::string& path,
                                                                    const std::string& plink_prefix,
                                                                    std::string_view hint = {});

// Dosage of a VCF GT text (the first ':' subfield): 0, 1, 2 or -9.
inline float vcf_gt_dosage(std::string_view gt) {
  if (gt.size() != 3) return kMissingDosage;
  const char a = gt[0], s = gt[1], b = gt[2];
  if ((s != '/' && s != '|') || (a != '0' && a != '1') || (b != '0' && b != '1')) return kMissingDosage;
  return static_cast<float>((a - '0') + (b - '0'));
}

// HapMap fields: tab-split after trimming the end when that gives 12 or more
// fields, else split at runs of white space.
void split_hmp_tokens(std::string_view line, std::vector<std::string_view>& out);
// An ordered pair of allele letters, or nullopt for a missing call.
std::optional<std::pair<char, char>> parse_hmp_call(std::string_view token);
// (ref, alt) from the calls themselves.
std::pair<char, char> infer_hmp_alleles(const std::vector<std::string_view>& calls);
// (ref, alt) of a data line from its alleles column, else from its calls.
std::pair<char, char> hmp_line_alleles(std::string_view column, const std::vector<std::string_view>& calls);

}  // namespace qv
