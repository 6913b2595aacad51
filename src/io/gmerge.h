// Whole-file merging and conversion of genotype sets: the inputs (a VCF, a
// HapMap file or a PLINK prefix read forward site by site without QC), the
// two outputs (a PLINK set or one VCF 4.2 file with GT only, both written
// under temporary names and renamed into place when whole), the conversion
// of one input and the k-way merge of several.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/atomic_file.h"
#include "io/bedsource.h"
#include "io/gfcore.h"
#include "io/merge_order.h"
#include "io/output_sink.h"
#include "io/plink_common.h"
#include "io/plink_write.h"
#include "io/vcf_text.h"
#include "io/vcfhmp.h"
#include "stats/common.h"


namespace qv {

// ---------------------------------------------------------------------------
// Inputs.

// One opened input: a VCF or HapMap source, or a whole-file PLINK source.
struct MergeInput {
  std::string path;
  std::unique_ptr<TextGenotypeSource> text;
  std::optional<BedSource> bed;
  uint64_t next = 0;  // next PLINK site
  std::vector<VcfContigLine> contigs;  // a VCF's ##contig lines

  const std::vector<std::string>& sample_ids() const { return text ? text->sample_ids() : bed->sample_ids(); }
  uint64_t n_samples() const { return sample_ids().size(); }
  // The files the input reads (for the refusal of an output that names one).
  std::vector<std::string> files() const;
  // "{file}:{line}" of the site read last (a PLINK input: its .bim line).
  std::string last_site_location() const;
  // The file that lists the sample IDs: the VCF or HapMap file, or the .fam.
  std::string sample_id_file() const { return text ? path : path + ".fam"; }
  // "{file}:{line}" where the ID of sample i < n_samples() was read: the
  // header line of a VCF or HapMap file, line i + 1 of the .fam (where every
  // line is a sample).
  std::string sample_location(uint64_t i) const;
};
// "{prefix}.bim:{line}" of site i of a PLINK set.
std::string bim_site_location(std::string_view prefix, uint64_t i);

// The path names a VCF by text_genotype_kind (".vcf" or ".vcf.gz", any case).
bool is_vcf_path(std::string_view path);
// A VCF or HapMap file, or the PLINK set of the prefix `path` used unchanged,
// by named_genotype_input_kind. Errors: its refusal of a path that names
// both; "PLINK prefix not found or missing .bed/.bim/.fam: {}" for any other
// name without a set; the source's own open message. With `pool`, a PLINK set's .bim is
// checked on it and kept as text, with no record per site (the same checks
// and messages): for the conversion, whose batches take each site once;
// merge_input_next_site needs the records.
Result<MergeInput> open_merge_input(const std::string& path, tbb::task_arena* pool = nullptr);
// The next site into `row`; false at the end. Errors (RuntimeError): a read
// failure "{path}:{line}: {cause}", or the refusal of a record whose number
// of sample columns differs from the header's (TextGenotypeSource::read_next); for PLINK, the check of the map before
// each batch of rows (BedSource::check_mapped).
Result<bool> merge_input_next_site(MergeInput& in, GenotypeRow& row);
// `e`, met while records of `inputs` were in hand, or the failure of the gzip
// member of an input's last record when that member fails its check or is
// cut short (it is decoded on to its end to tell): damage named by its cause,
// not by the record it made. Interrupts and memory errors stay as they are.
Error blame_damaged_input(std::span<MergeInput> inputs, Error e);
// Row i of a PLINK input over all samples (0, 1, 2 copies of the .bim's
// sixth column, -9 missing). Read-only; safe from many threads.
inline bool decode_plink_input_row(const BedSource& src, uint64_t i, GenotypeRow& row) {
  return bed_source_row_at(src, i, row);
}

// Refuses outputs that name an input file: the same path, or the same device
// and inode. Error: "output {} is the input file {}".
Status check_output_not_input(std::span<const std::string> outputs, std::span<const std::string> inputs);

// ---------------------------------------------------------------------------
// Outputs.

enum class OutputFormat { Vcf, Plink };
inline const char* out_fmt_name(OutputFormat f) { return f == OutputFormat::Vcf ? "vcf" : "plink"; }
// "vcf"; "plink", "bed", "bfile"; "auto" by is_vcf_path(out) (ASCII case
// ignored, no trimming). Error: "out_fmt must be one of: auto, vcf, plink".
Result<OutputFormat> parse_out_fmt(std::string_view out_fmt, std::string_view out);
// The files an output of that format at `out` writes.
std::vector<std::string> output_files(OutputFormat fmt, const std::string& out);

// One site's output bytes: the VCF line, or the BIM line and the BED row.
struct RenderedSite {
  std::string text;
  std::vector<uint8_t> row;
};

struct PlinkOutput {
  PlinkOutputSet set;
  uint64_t n_samples = 0;
  RenderedSite scratch;
};
// The FAM lines "{fid}\t{iid}\t0\t0\t1\t-9" (fid = iid when `family_id` is
// empty). A sample ID that is empty or holds white space is refused before
// any file exists: "{where}: sample ID '{}' cannot be written to a PLINK set:
// it is empty or holds white space". An IID may repeat, as in a .fam of
// family data; readers take such samples by position.
Result<PlinkOutput> open_plink_output(const std::string& prefix, std::span<const std::string> ids,
                                      const SampleIdLocation& where, std::string_view family_id);
// Errors: "Internal error: PLINK row length mismatch", a chromosome or allele
// that holds white space (named), or the I/O error.
Status write_plink_site(PlinkOutput& out, const SiteInfo& site, std::string_view a1, std::string_view a2,
                        std::span<const int8_t> codes);
Status finish_plink_output(PlinkOutput&& out);

// A VCF output under a temporary name beside its final path.
struct VcfOutput {
  VcfOutput() = default;
  VcfOutput(VcfOutput&&) noexcept;
  VcfOutput& operator=(VcfOutput&&) = delete;
  ~VcfOutput();  // an unfinished output removes its temporary file
  AtomicOutputFile file;
  std::optional<OutputSink> sink;
  std::string final_path;
  uint64_t n_samples = 0;
  RenderedSite scratch;
};
// A ".gz" output compresses on `pool` when given (see OutputSink). Refused
// before the file exists: a name holding a tab or line break ("{where}:
// sample ID '{}' cannot be written to a VCF: it holds a tab or line break"), a
// name given twice (refuse_repeated_sample_id).
Result<VcfOutput> open_vcf_output(const std::string& path, std::span<const std::string> names,
                                  const SampleIdLocation& where, tbb::task_arena* pool = nullptr);
// Errors: "Internal error: VCF row length mismatch", a chromosome or allele
// that holds a tab or line break, or the I/O error.
Status write_vcf_site(VcfOutput& out, const SiteInfo& site, std::string_view ref, std::string_view alt,
                      std::span<const int8_t> codes);
Status finish_vcf_output(VcfOutput&& out);

// Either writer behind one interface for the two drivers.
class GenotypeSetWriter {
 public:
  // `pool`: where a gzip VCF output compresses (null: the writing thread).
  // `where`: the input line of each ID, named when the output refuses it, and
  // whether the call selects samples by sample_indices.
  static Result<GenotypeSetWriter> open(OutputFormat fmt, const std::string& out, std::span<const std::string> ids,
                                        const SampleIdLocation& where, std::string_view plink_family_id,
                                        tbb::task_arena* pool = nullptr);
  Status write(const SiteInfo& site, std::string_view ref, std::string_view alt, std::span<const int8_t> codes);
  // The refusal of a site the output cannot hold whatever its calls (a
  // negative position in a VCF), for callers that name the input record
  // before it; write and render refuse it too.
  Status check_site(const SiteInfo& site) const;
  // The same in two steps: render (read-only, any thread; the checks and
  // errors of write) and write_rendered_all (the writing thread, sites in
  // order; a VCF output gathers their lines into few writes).
  Status render(const SiteInfo& site, std::string_view ref, std::string_view alt, std::span<const int8_t> codes,
                RenderedSite& out) const;
  Status write_rendered_all(std::span<const RenderedSite* const> sites);
  // What one kept site of `n_samples` holds until it is written, at most:
  // its rendered bytes and, unless a VCF line is rendered straight from the
  // packed row (`identity`), its codes.
  uint64_t held_bytes_per_site(uint64_t n_samples, bool identity) const;
  // Starts the disk writes of what a VCF output holds so far without waiting
  // (AtomicOutputFile::start_writeback), so that its commit has little left
  // to sync; nothing for a PLINK set. Any thread, also while another writes.
  void start_writeback() const;
  // A VCF output's line straight from a packed row of its samples (render's
  // checks; `row` holds ceil(n_samples/4) bytes). VCF outputs only.
  bool is_vcf() const { return vcf_.has_value(); }
  Status render_vcf_packed(const SiteInfo& site, std::string_view ref, std::string_view alt, const uint8_t* row,
                           const VcfPackedCallTable& calls, RenderedSite& out) const;
  Status finish();

 private:
  std::optional<PlinkOutput> plink_;
  std::optional<VcfOutput> vcf_;
};

// ---------------------------------------------------------------------------
// Conversion.

enum class AlleleTest : uint8_t { Ok, Multiallelic, NonSnp };
// A comma in either text: Multiallelic. Both trimmed and upper-cased in
// place; NonSnp for an empty or "." text, or, with snps_only, a text that is
// not one of A, C, G, T.
AlleleTest normalize_convert_alleles(std::string& ref, std::string& alt, bool snps_only);
// x < 0 -> -9; otherwise x rounded half away from zero into 0..2 (NaN -> 0).
void dosages_to_codes_i8(std::span<const float> values, std::span<int8_t> codes);

struct ConvertSettings {
  float maf = 0.0f, geno = 1.0f, het = 0.02f;
  bool het_filter = false, fill_missing = false, snps_only = true;
  std::vector<uint64_t> selection;  // positions in the input's sample order
  bool identity = true;
};

struct ConvertStats {
  // n_sites_seen: the sites the input yields; a record a VCF or HapMap source
  // skips for holding no calls is no site and counts nowhere, so the sites
  // the QC filter refused are n_sites_seen less the three other site counts.
  uint64_t n_samples = 0, n_sites_seen = 0, n_sites_written = 0;
  uint64_t n_sites_dropped_multiallelic = 0, n_sites_dropped_non_snp = 0;
};

enum class ConvertOutcomeKind : uint8_t { Keep, Multiallelic, NonSnp, Filtered };
struct ConvertSiteOutcome {
  ConvertOutcomeKind kind = ConvertOutcomeKind::Filtered;
  SiteInfo site;  // the alleles after QC
  std::vector<int8_t> codes;  // empty when the line was rendered from the packed row
  RenderedSite rendered;  // Keep with a writer: the output bytes
  Status render_status = ok_status();
};
// One site of a PLINK input into `out` (whose buffers are reused); reads the
// map only (any thread). With a writer, a kept site is also rendered for it.
void convert_bed_site(const BedSource& src, uint64_t i, const ConvertSettings& st, const GenotypeSetWriter* writer,
                      ConvertSiteOutcome& out);

// The rendered sites a parallel conversion holds at once (batches written,
// computed and waiting), whatever the sample count.
inline constexpr uint64_t kConvertHeldBytes = uint64_t{64} << 20;

// Runs `batch` with the interpreter lock released (the binding supplies it).
using UnlockedRunner = std::function<void(const std::function<void()>&)>;

// The whole conversion after the argument checks. `pool` (PLINK inputs only)
// computes batches of sites, the calling thread writes them in order. A PLINK
// map is checked before each batch and after each progress point (error:
// BedSource::check_mapped's).
Result<ConvertStats> convert_genotypes_run(MergeInput& in, GenotypeSetWriter& writer, const ConvertSettings& st,
                                           ProgressSink* progress, uint64_t progress_every,
                                           tbb::task_arena* pool, const UnlockedRunner& unlocked);

// ---------------------------------------------------------------------------
// Merging.

// The bases (snp_base) of a REF and an ALT without a ',' that are single
// A/C/G/T letters and differ; nullopt otherwise.
std::optional<std::pair<char, char>> snp_allele_pair(std::string_view ref, std::string_view alt);

struct MergeStats {
  uint64_t n_samples_total = 0, n_sites_written = 0, n_sites_union_seen = 0;
  uint64_t n_sites_dropped_multiallelic = 0, n_sites_dropped_non_snp = 0;
  uint64_t n_sites_dropped_maf = 0, n_sites_dropped_geno = 0;
  std::vector<uint64_t> sample_counts, per_input_present_sites, per_input_unaligned_sites,
      per_input_absent_sites;
};

// Output sample names of the inputs' IDs, in input order (renamed with the
// "D{k}_" prefix on request and made unique with "__dup{n}": an ID met
// before, in an earlier input or earlier in the same .fam, is renamed).
std::vector<std::string> merge_sample_names(const std::vector<MergeInput>& inputs, bool sample_prefix);
// sample_location of output sample i (inputs' samples in input order).
std::string merge_sample_location(const std::vector<MergeInput>& inputs, uint64_t i);

// Opens the output for the opened inputs (and may refuse them).
using MergeOutputOpener = std::function<Result<GenotypeSetWriter>(const std::vector<MergeInput>&)>;

// The whole merge after the argument checks: opens the inputs in order,
// then the output, and walks the inputs' sites in their common chromosome
// order (MergeChromOrder), positions ascending within a chromosome; the
// output is finished at the end. When the walk has followed ##contig lines
// into an order that the records turn out not to keep, the merge starts
// again from the inputs' opening in the order then fixed; an input that is
// not a regular file is refused instead (second_read_refusal).
Result<MergeStats> merge_genotypes_files(std::span<const std::string> paths, const MergeOutputOpener& open_output,
                                         float maf, float geno);

}  // namespace qv
