// Genotype rows and sources, and the per-site QC filter shared by every
// reader and streamed scan.
//
// Every genotype input (PLINK set, VCF, HapMap, text/NPY/bit matrix) opens as
// a GenotypeSource that hands out one decoded site at a time: a GenotypeRow of
// float32 dosages (copies of the site's alt allele; -9 marks a missing call)
// with its SiteInfo. Sources never apply QC themselves: each owner passes every
// row through qc_filter_site_row with the thresholds it holds.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// One site. Dosages count copies of `alt_allele`.
struct SiteInfo {
  std::string chrom;       // exactly as the input spells it
  int32_t pos = 0;         // VCF, HapMap: 0 when the text is not a signed 32-bit integer
  std::string ref_allele;  // not counted
  std::string alt_allele;  // counted
};

// Position text: an optional single '+' or '-' followed by ASCII digits only,
// within the signed 32-bit range. Anything else (empty text, a lone sign,
// blanks, a decimal point, overflow) gives 0. The one position rule of every
// reader: the VCF and HapMap lines take 0, the .bim readers refuse the line
// (parse_bim_position) and the site tables report it.
int32_t parse_site_position(std::string_view text);
// The same rule, reporting whether the text was a valid position.
bool try_parse_site_position(std::string_view text, int32_t& out);

// The missing mark of decoded rows.
inline constexpr float kMissingDosage = -9.0f;

// One decoded site: one value per sample in the source's sample order (or per
// chosen sample, in the order of the index list, for subset reads).
struct GenotypeRow {
  std::vector<float> values;
  SiteInfo site;
};

// QC settings of a read. Sources record them for their owner; no source
// applies them.
struct SiteQcThresholds {
  float maf_threshold = 0.0f;     // smallest minor-allele frequency kept
  float max_missing_rate = 1.0f;  // largest fraction of missing values kept
  float het_threshold = 0.02f;    // heterozygosity band [t, 1 - t]
  bool fill_missing = false;      // missing values of a kept row -> row mean
  bool het_filter = false;        // apply the heterozygosity band at all
};

// The one comparison of a site's rate with a QC threshold, on every road that
// filters sites. Thresholds are single precision, so a rate is compared in
// single precision too: rounded to the nearest float first. A rate equal to
// the threshold as the caller wrote it (1 missing of 20 against 0.05, a MAF of
// exactly 0.1) is then at the bound, and a site at the bound is kept; widening
// the threshold to double instead would put 0.05 at 0.0500000007 and drop a
// MAF of 1/20. A NaN rate or threshold compares false.
inline bool qc_rate_above(double rate, float threshold) { return static_cast<float>(rate) > threshold; }
inline bool qc_rate_below(double rate, float threshold) { return static_cast<float>(rate) < threshold; }

// The per-site QC filter. Returns true to keep the site. Values below 0 and
// NaN are missing. In order: reject an empty row; reject when the missing rate
// is above max_missing_rate; a row without a called value is kept exactly when
// `maf_threshold > 0` does not hold (filled with 0 under fill_missing); with
// het_filter, reject a heterozygosity rate outside [het_threshold,
// 1 - het_threshold]; when the alt frequency p > 0.5 every called value x
// becomes 2 - x and the alleles are exchanged; reject when maf is below the
// threshold; under fill_missing every value below 0 becomes the (turned) row
// mean. Counts and sums are double precision; every rate meets its threshold
// through qc_rate_above/qc_rate_below (bounds kept). A row rejected before
// the turn is left unchanged.
bool qc_filter_site_row(std::span<float> values, std::string& ref_allele, std::string& alt_allele,
                        bool fill_missing, bool het_filter, float maf_threshold,
                        float max_missing_rate, float het_threshold);

// Which test rejected a site (None for a kept one).
enum class SiteQcDrop : uint8_t { None, Missing, Het, Maf };

// The decision of qc_filter_site_row from a row's counts (n > 0 values,
// `called` <= n of them called, their dosage sum, `het` heterozygous ones when
// het_filter is on): keep; flip when the row is turned to count the other
// allele (also for a row then rejected by the MAF test); `sum` the called
// sum after the turn; `drop` the test that rejected it. Every reader, filter,
// loader, scan, converter and merger takes its keep/flip rule from here.
struct SiteQcDecision {
  bool keep = false;
  bool flip = false;
  double sum = 0.0;
  SiteQcDrop drop = SiteQcDrop::None;
};
SiteQcDecision site_qc_decide(uint64_t n, uint64_t called, double sum, uint64_t het, bool het_filter,
                              float maf_threshold, float max_missing_rate, float het_threshold);

// Convenience form for a caller that holds a SiteQcThresholds.
inline bool qc_filter_site_row(std::span<float> values, SiteInfo& site, const SiteQcThresholds& qc) {
  return qc_filter_site_row(values, site.ref_allele, site.alt_allele, qc.fill_missing, qc.het_filter,
                            qc.maf_threshold, qc.max_missing_rate, qc.het_threshold);
}

enum class GenotypeSourceKind : uint8_t { Bed, Vcf, Hmp, Matrix };

// An open genotype input, read forward by one thread at a time. Each variant
// owns its file, map or reader and releases it when destroyed. There is no
// rewind: reading again from the start means opening again.
class GenotypeSource {
 public:
  virtual ~GenotypeSource() = default;
  virtual GenotypeSourceKind kind() const = 0;
  // Sample IDs in file order.
  virtual const std::vector<std::string>& sample_ids() const = 0;
  // The thresholds the source was opened with (for its owner; not applied).
  virtual const SiteQcThresholds& qc() const = 0;
  // The next site in file order into `row` (its buffers are reused). Returns
  // false at the end; after the last site every read returns false. A variant
  // may end a single read early and let the next read go on (see its reader).
  virtual bool next_row(GenotypeRow& row) = 0;
};

// A failed read in the middle of a genotype input: an I/O error, text that is
// not UTF-8, damaged or truncated gzip data ("{path}:{line}: {cause}"), a
// mapped file that shrank ("{path}: file was truncated after it was opened:
// ..."). GenotypeSource::next_row throws it: a damaged file must never look
// like a complete one.
struct SourceReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Thrown for the internal failures of a source (a failed remap of a windowed
// map, a random read on a windowed map). The Python boundary turns it into
// the internal-error exception.
struct SourceInternalFailure : std::exception {
  explicit SourceInternalFailure(std::string m) : msg(std::move(m)) {}
  const char* what() const noexcept override { return msg.c_str(); }
  std::string msg;
};

}  // namespace qv
