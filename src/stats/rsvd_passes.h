// Genotype passes of the streamed randomized SVD: the two backends that hold
// a genotype input (stream: reopen and read row by row at every pass;
// packed-mmap: a PLINK .bed mapped once, rows filtered once), the row filter
// and centring, the passes A^T*Omega and A*Q, and the "[RSVD-DEBUG] " stage
// log. Pure kernels: no Python.
//
// A (m x n) is the centred matrix of the retained rows: the dosage of the
// row's minor allele minus 2 row_freq, 0 where the genotype is missing. Rows
// are not scaled.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/bedsource.h"
#include "io/gfcore.h"
#include "stats/common.h"
#include "stats/rsvd.h"

namespace qv {

struct RsvdStreamConfig {
  std::string genotype_path;
  std::optional<std::string> delimiter;  // text matrices only
  uint64_t mmap_window_mb = 0;            // > 0: stream passes map a .bed in windows
  float maf = 0.0f;                       // smallest retained minor-allele frequency
  float missing_rate = 1.0f;              // largest retained missing rate
  bool snps_only = false;                 // retain only A/C/G/T single-letter pairs
};

// A PLINK .bed mapped whole, with the rows that passed the filter.
struct PackedBedBackend {
  std::string prefix;
  std::vector<uint64_t> active_row_idx;  // BIM index of each retained row, ascending
  PackedRowStats stats;                  // row_maf = row_freq, row_flip (p > 0.5)
  MappedFile map;                        // the whole .bed file, checked before each pass
  uint64_t payload_offset = 3;
  uint64_t bytes_per_snp = 0;
  uint64_t n_samples = 0;
  uint64_t n_total_sites = 0;
  std::vector<size_t> all_samples;       // 0 .. n_samples - 1
  size_t n_active() const { return active_row_idx.size(); }
  // The retained rows as a packed view over every sample.
  PackedSubsetView view() const;
};

// Stream (no packed) or PackedMmap.
struct RsvdBackend {
  std::unique_ptr<PackedBedBackend> packed;
  bool is_packed() const { return packed != nullptr; }
};

// QORVEL_RSVD_BED_PACKED (read at every call; off only for "0", "no", "off",
// "false") and a PLINK prefix choose the packed backend; its failure is the
// call's failure.
Result<RsvdBackend> open_rsvd_backend(const RsvdStreamConfig& cfg);
// Filters the rows of a PLINK set while it maps the .bed.
Result<std::unique_ptr<PackedBedBackend>> open_packed_bed_backend(const std::string& prefix,
                                                                  const RsvdStreamConfig& cfg);

// The input a genotype path names: named_genotype_input_kind with the path
// less a final .bed/.bim/.fam extension (any case) as the PLINK prefix (a
// PLINK set, a VCF or HapMap file, or nullopt for a genotype matrix), or its
// refusal of a path that names two inputs.
struct RsvdInput {
  std::optional<GenotypeSourceKind> kind;
  std::string prefix;  // the PLINK prefix the path is read as
};
Result<RsvdInput> rsvd_input_of(const std::string& path);
// Both alleles, trimmed and upper-cased, are one of A, C, G, T.
bool is_acgt_snp(std::string_view a, std::string_view b);

// The input opened for one stream pass with neutral thresholds: PLINK
// (windowed when mmap_window_mb > 0), VCF, HapMap or genotype matrix.
Result<std::unique_ptr<GenotypeSource>> open_genotype_source(const RsvdStreamConfig& cfg);
// The next row; false at the end; a read failure of the input is an error.
Result<bool> genotype_source_next_row(GenotypeSource& src, GenotypeRow& row);

struct StreamShape {
  size_t m = 0;  // retained rows
  size_t n = 0;  // samples of the input
};
// First pass: row_freq of every retained row; with `varsum`, adds
// 2 f (1 - f) of each row to it.
Result<StreamShape> stream_row_freq_pass(const RsvdStreamConfig& cfg, std::vector<float>& row_freq,
                                         double* varsum = nullptr);
// Y (n x kp) = A^T Omega for Omega of m x kp.
Result<std::vector<float>> stream_at_times_omega(const RsvdStreamConfig& cfg, std::span<const float> omega,
                                                 std::span<const float> row_freq, size_t m, size_t n, size_t kp);
// B (m x kp) = A Q for Q of n x kp.
Result<std::vector<float>> stream_a_times_q(const RsvdStreamConfig& cfg, std::span<const float> q,
                                            std::span<const float> row_freq, size_t m, size_t n, size_t kp);
// The same two products on the packed backend's pool; each checks the map
// first (check_mapped_range).
Result<std::vector<float>> packed_at_times_omega(const PackedBedBackend& b, std::span<const float> omega,
                                                 size_t kp, uint64_t tile);
Result<std::vector<float>> packed_a_times_q(const PackedBedBackend& b, std::span<const float> q, size_t kp);

// True when the variable is set to a non-blank value other than "0", "no",
// "off", "false" (trimmed, ASCII lower-cased); read at every call.
bool env_flag_not_false(const char* name);
// "[RSVD-DEBUG] {stage} rss={peak} rss_kind=peak {detail}" on standard error
// when QV_RSVD_RSS_DEBUG or QV_PCA_RSS_DEBUG is on (read at every call).
bool rsvd_stage_log_enabled();
void emit_rsvd_stage_log(std::string_view stage, std::string_view detail);
// format_byte_size of 4 x count.
std::string format_f32_buffer_size(uint64_t count);

}  // namespace qv
