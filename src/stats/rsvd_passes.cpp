/*
 * Implements the genotype passes of the randomized SVD on two backends. The stream backend reopens
 * the input through open_genotype_source at every pass and runs for_each_prepared_row, so
 * filtering and preparation are recomputed each time. Every pass must therefore retain the same
 * rows in the same order as the first, because later passes index row_freq by retained position.
 * The packed backend maps a PLINK .bed once and decides its retained rows, flips and frequencies
 * from the packed codes in open_packed_bed_backend. Each of its products then goes to the
 * packed-subset kernels through view(). Environment switches are read at every call.
 */
#include "stats/rsvd_passes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "io/matrixsrc.h"
#include "io/plink_common.h"
#include "io/rowprep.h"
#include "io/vcfhmp.h"
#include "math/bedmath.h"

namespace qv {

namespace {

// Exact comparison: the value comes from env_lowercase_value, so "OFF" matches only after that
// lower-casing.
bool is_false_word(const std::string& s) { return s == "0" || s == "no" || s == "off" || s == "false"; }

bool packed_backend_enabled() {
  // Unset or any other value keeps packed on, and only the four false words turn it off. This is
  // the opposite default of env_flag_not_false.
  const auto v = env_lowercase_value("QORVEL_RSVD_BED_PACKED");
  return !(v && is_false_word(*v));
}

// Neutral thresholds: the sources yield every row, the passes filter.
constexpr float kNeutralMaf = 0.0f, kNeutralMissing = 1.0f, kNeutralHet = 0.02f;

// One stream pass: opens the input and hands every retained row, prepared
// (oriented to its minor allele, missing values filled with the row mean),
// to `on_row(values)`. Returns the number of retained rows and n_source.
template <class F>
Result<StreamShape> for_each_prepared_row(const RsvdStreamConfig& cfg, F&& on_row) {
  // A fresh source on every call, so each pass reads the input from its first row and never
  // depends on where an earlier pass stopped.
  auto opened = open_genotype_source(cfg);
  if (!opened) return opened.take_error();
  GenotypeSource& src = **opened;
  const size_t n_source = src.sample_ids().size();
  if (n_source == 0) return err("no samples found in genotype input");
  GenotypeRow row;
  size_t retained = 0;
  for (;;) {
    auto got = genotype_source_next_row(src, row);
    if (!got) return got.take_error();
    if (!*got) break;
    // Every row must have exactly n_source values, since the passes map sample s of each row onto
    // row s of a sample-space block.
    if (row.values.size() != n_source)
      return err(fmt::format("inconsistent sample count while streaming: expected {}, got {}", n_source,
                             row.values.size()));
    // The negated test also catches NaN: 3.0, -1 and NaN all become kMissingDosage before the
    // filter sees them.
    for (float& x : row.values)
      if (!(x >= 0.0f && x < 3.0f)) x = kMissingDosage;
    // The SNP test runs before QC, so a dropped non-SNP row never takes a retained index.
    if (cfg.snps_only && !is_acgt_snp(row.site.ref_allele, row.site.alt_allele)) continue;
    // The source was opened with neutral thresholds, so cfg.maf and cfg.missing_rate are applied
    // only here, in the same way on every pass.
    if (!qc_filter_site_row(row.values, row.site.ref_allele, row.site.alt_allele, true, false, cfg.maf,
                            cfg.missing_rate, kNeutralHet))
      continue;
    // retained advances only after on_row succeeds, and QV_TRY returns its error at once. The
    // indices on_row sees therefore run 0, 1, 2, ... without gaps.
    QV_TRY(on_row(retained, std::span<const float>(row.values)));
    ++retained;
  }
  // n_source is returned even when no row was retained, so callers can report m == 0 and n
  // separately.
  return StreamShape{retained, n_source};
}

// Frequency of the counted allele of a prepared row: mean of its called
// values over 2.
float prepared_row_freq(std::span<const float> x) {
  // Averages only finite non-negative values. {0, 1, 2, NaN} gives sum 3 over 3 called, so 3 / 6 =
  // 0.5; a row with nothing called gives 0.
  double sum = 0.0;
  uint64_t count = 0;
  for (const float v : x)
    if (std::isfinite(v) && v >= 0.0f) {
      sum += static_cast<double>(v);
      ++count;
    }
  return count == 0 ? 0.0f : static_cast<float>(sum / (2.0 * static_cast<double>(count)));
}

// The same test as prepared_row_freq. The passes skip entries that fail it, so such an entry
// contributes 0 to A.
inline bool usable(float x) { return std::isfinite(x) && x >= 0.0f; }

}  // namespace

PackedSubsetView PackedBedBackend::view() const {
  // Excludes the 3-byte header. open_packed_bed_backend required the file to be exactly header
  // plus payload, so this subtraction cannot wrap.
  const size_t payload_len = map.size() - static_cast<size_t>(payload_offset);
  // sel covers every sample and rows is active_row_idx, so product row j reads BIM row
  // active_row_idx[j] over all n_samples.
  return PackedSubsetView{map.data() + payload_offset, payload_len, active_row_idx.size(),
                          static_cast<size_t>(bytes_per_snp), all_samples, active_row_idx};
}

bool env_flag_not_false(const char* name) {
  // Unlike packed_backend_enabled, an unset variable counts as off here.
  const auto v = env_lowercase_value(name);
  return v && !is_false_word(*v);
}

bool rsvd_stage_log_enabled() {
  return env_flag_not_false("QV_RSVD_RSS_DEBUG") || env_flag_not_false("QV_PCA_RSS_DEBUG");
}

void emit_rsvd_stage_log(std::string_view stage, std::string_view detail) {
  if (!rsvd_stage_log_enabled()) return;
  emit_rss_stage_line("[RSVD-DEBUG] ", stage, detail);
}

std::string format_f32_buffer_size(uint64_t count) {
  // Four bytes per float32; counts above UINT64_MAX / 4 saturate instead of wrapping.
  return format_byte_size(count > UINT64_MAX / 4 ? UINT64_MAX : count * 4);
}

namespace {
// The path without a final .bed/.bim/.fam extension (any case).
std::string plink_prefix_candidate(const std::string& path) {
  // Only a dot inside the last path component counts: "run.v2/data" is returned whole,
  // "x/data.BED" gives "x/data", and "x/data.vcf" is unchanged.
  const size_t slash = path.rfind('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  if (dot != std::string::npos && dot >= name_start) {
    const std::string ext = ascii_lower(std::string_view(path).substr(dot + 1));
    if (ext == "bed" || ext == "bim" || ext == "fam") return path.substr(0, dot);
  }
  return path;
}
}  // namespace

Result<RsvdInput> rsvd_input_of(const std::string& path) {
  RsvdInput in;
  in.prefix = plink_prefix_candidate(path);
  // The kind is judged from both the full path and the prefix; an error here is the refusal of a
  // path that names two inputs.
  auto kind = named_genotype_input_kind(path, in.prefix);
  if (!kind) return kind.take_error();
  in.kind = *kind;
  return in;
}

bool is_acgt_snp(std::string_view a, std::string_view b) { return is_snp_allele(a) && is_snp_allele(b); }

Result<std::unique_ptr<PackedBedBackend>> open_packed_bed_backend(const std::string& prefix,
                                                                  const RsvdStreamConfig& cfg) {
  // The sample count comes from the .fam and the row count from the .bim, so the .bed size can be
  // checked against both before mapping.
  auto ids = read_fam_sample_ids(prefix);
  if (!ids) return ids.take_error();
  const uint64_t n_samples = ids->size();
  if (n_samples == 0) return err("no samples found in PLINK input");
  auto sites = read_bim_sites(prefix + ".bim");
  if (!sites) return sites.take_error();
  auto b = std::make_unique<PackedBedBackend>();
  b->prefix = prefix;
  b->n_samples = n_samples;
  b->n_total_sites = sites->size();
  const std::string bed = prefix + ".bed";
  // Every later failure is prefixed with the .bed path.
  auto named = [&](std::string msg) { return err(fmt::format("{}: {}", bed, msg)); };
  FileHandle fd(::open(bed.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return named(os_error_text(errno));
  if (auto h = check_bed_header(fd.get()); !h) return named(h.error().msg);
  b->bytes_per_snp = bed_bytes_per_snp(n_samples);
  uint64_t payload = 0, expected = 0;
  // The file must be exactly the 3-byte header plus bytes_per_snp per BIM row. With 3 bytes per
  // row and 100 rows it must be 303 bytes; any other size, or an overflowing product, refuses the
  // set.
  if (__builtin_mul_overflow(b->bytes_per_snp, b->n_total_sites, &payload)) return named("BED payload size overflow");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return named(os_error_text(errno));
  if (__builtin_add_overflow(payload, uint64_t{3}, &expected)) return named("BED file size overflow");
  const uint64_t file_len = static_cast<uint64_t>(st.st_size);
  if (file_len != expected)
    return named(fmt::format("BED payload size mismatch: file={}, expected={}", file_len, expected));
  // The mapping takes ownership of the descriptor.
  auto map = MappedFile::map(std::move(fd), bed, file_len);
  if (!map) return named(map.error().msg);
  b->map = std::move(*map);
  if (rsvd_stage_log_enabled())
    emit_rsvd_stage_log("packed_backend/mmap_ready",
                        fmt::format("prefix={} n_samples={} n_total_sites={} bytes_per_snp={} mapped_payload={}",
                                    prefix, n_samples, b->n_total_sites, b->bytes_per_snp,
                                    format_byte_size(payload)));

  const uint8_t* data = b->map.data() + b->payload_offset;
  for (uint64_t j = 0; j < b->n_total_sites; ++j) {
    const SiteInfo& s = (*sites)[j];
    if (cfg.snps_only && !is_acgt_snp(s.ref_allele, s.alt_allele)) continue;
    // Counts the row's 2-bit codes in place, without unpacking a dosage row, then derives the
    // called count and allele sum from those counts.
    const RowCodeCounts c = count_packed_row_codes(data + j * b->bytes_per_snp, n_samples);
    const uint64_t called = row_called(c, n_samples);
    const uint64_t dosage = row_allele_sum(c);
    // The cfg thresholds go to the BED keep/flip decision. keep false drops the row; flip decides
    // which allele the row reads.
    const KeepFlip kf = bed_row_keep_decision(static_cast<int64_t>(n_samples), static_cast<int64_t>(called), dosage,
                                              0, false, cfg.maf, cfg.missing_rate, kNeutralHet);
    if (!kf.keep) continue;
    float freq = 0.0f;
    // Stores the frequency of the allele the row reads after flipping. Dosage 30 over 20 called
    // gives p = 0.75, so a flipped row stores 0.25; a row with nothing called stores 0.
    if (called > 0) {
      const double p = static_cast<double>(dosage) / (2.0 * static_cast<double>(called));
      freq = static_cast<float>(kf.flip ? 1.0 - p : p);
    }
    // The three vectors grow together, so index i in each refers to the same retained row. Because
    // j only increases, active_row_idx stays ascending as PackedSubsetView requires.
    b->active_row_idx.push_back(j);
    b->stats.row_maf.push_back(freq);
    b->stats.row_flip.push_back(kf.flip ? 1 : 0);
  }
  const uint64_t n_active = b->active_row_idx.size();
  if (rsvd_stage_log_enabled())
    emit_rsvd_stage_log("packed_backend/filter_done",
                        fmt::format("prefix={} active_rows={} dropped={} row_freq={} row_flip={}", prefix, n_active,
                                    b->n_total_sites - n_active, format_f32_buffer_size(n_active),
                                    format_byte_size(n_active)));
  // all_samples is the identity selection 0 .. n_samples - 1, which view() passes as sel.
  if (!can_allocate(n_samples, sizeof(size_t)))
    return err(ErrKind::Memory, fmt::format("cannot allocate {} sample positions", n_samples));
  b->all_samples.resize(n_samples);
  std::iota(b->all_samples.begin(), b->all_samples.end(), size_t{0});
  return b;
}

Result<RsvdBackend> open_rsvd_backend(const RsvdStreamConfig& cfg) {
  RsvdBackend backend;
  // An empty RsvdBackend means the stream backend. It is returned when packed is switched off or
  // the input is not a PLINK set.
  if (!packed_backend_enabled()) return backend;
  auto in = rsvd_input_of(cfg.genotype_path);
  if (!in) return in.take_error();
  if (in->kind != GenotypeSourceKind::Bed) return backend;
  auto packed = open_packed_bed_backend(in->prefix, cfg);
  // Once a PLINK set is chosen, a failure to open it packed is returned, with no fallback to
  // streaming.
  if (!packed) return packed.take_error();
  backend.packed = std::move(*packed);
  return backend;
}

Result<std::unique_ptr<GenotypeSource>> open_genotype_source(const RsvdStreamConfig& cfg) {
  const std::string& path = cfg.genotype_path;
  auto in = rsvd_input_of(path);
  if (!in) return in.take_error();
  if (in->kind == GenotypeSourceKind::Bed) {
    // Neutral thresholds make the source yield every row, and for_each_prepared_row applies the
    // cfg filter itself.
    auto src = cfg.mmap_window_mb > 0
                   ? open_bed_source_windowed(in->prefix, false, false, cfg.mmap_window_mb, kNeutralMaf,
                                              kNeutralMissing, kNeutralHet)
                   : open_bed_source(in->prefix, false, false, kNeutralMaf, kNeutralMissing, kNeutralHet);
    if (!src) return src.take_error();
    return std::unique_ptr<GenotypeSource>(std::make_unique<BedSource>(std::move(*src)));
  }
  // Any other named kind is a VCF or HapMap text source; nullopt falls through to a delimited
  // genotype matrix.
  if (const auto kind = in->kind) {
    auto src = open_text_genotype_source(path, *kind, kNeutralHet);
    if (!src) return src.take_error();
    return std::unique_ptr<GenotypeSource>(std::move(*src));
  }
  auto src = open_matrix_source(path, cfg.delimiter);
  if (!src) return src.take_error();
  return std::unique_ptr<GenotypeSource>(std::make_unique<MatrixSource>(std::move(*src)));
}

Result<bool> genotype_source_next_row(GenotypeSource& src, GenotypeRow& row) {
  // A damaged text file or a window that cannot be mapped again ends the
  // pass with its message: it must never pass for a shorter input.
  try {
    return src.next_row(row);
  } catch (const SourceReadError& e) {
    return err(e.what());
  } catch (const SourceInternalFailure& e) {
    return err(e.msg);
  }
}

Result<StreamShape> stream_row_freq_pass(const RsvdStreamConfig& cfg, std::vector<float>& row_freq,
                                         double* varsum) {
  // Appends to row_freq without clearing it, so the caller must pass it empty to get one entry per
  // retained row.
  return for_each_prepared_row(cfg, [&](size_t, std::span<const float> x) -> Status {
    const float f = prepared_row_freq(x);
    row_freq.push_back(f);
    // varsum accumulates onto its existing value: f = 0.25 adds 2 x 0.25 x 0.75 = 0.375.
    if (varsum) {
      const double fd = static_cast<double>(f);
      *varsum += 2.0 * fd * (1.0 - fd);
    }
    return ok_status();
  });
}

Result<std::vector<float>> stream_at_times_omega(const RsvdStreamConfig& cfg, std::span<const float> omega,
                                                 std::span<const float> row_freq, size_t m, size_t n, size_t kp) {
  // Shapes are checked before the pass and again after it, because the reread input must yield the
  // same m rows over n samples as the first pass.
  if (omega.size() != m * kp) return err("omega shape mismatch in streaming A^T*Omega");
  if (row_freq.size() != m) return err("row_freq length mismatch in streaming A^T*Omega");
  auto yv = rsvd_zeros<float>("sample-space block", n, kp);
  if (!yv) return yv.take_error();
  float* y = yv->data();
  auto shape = for_each_prepared_row(cfg, [&](size_t r, std::span<const float> x) -> Status {
    // Stops as soon as the pass yields more rows than row_freq and omega hold, before any
    // out-of-range read.
    if (r >= m) return err("streamed row count exceeded expected m in A^T*Omega");
    // Centring by 2 f: with f = 0.25, a dosage of 2 enters A as 1.5.
    const float c = 2.0f * row_freq[r];
    const float* om = omega.data() + r * kp;
    const size_t cols = std::min(n, x.size());
    // Scatter: row r adds (x[s] - c) times its omega row into row s of Y, so each retained row
    // touches every sample row of Y.
    for (size_t s = 0; s < cols; ++s) {
      if (!usable(x[s])) continue;
      const float v = x[s] - c;
      float* dst = y + s * kp;
      for (size_t j = 0; j < kp; ++j) dst[j] += v * om[j];
    }
    return ok_status();
  });
  if (!shape) return shape.take_error();
  // A pass that ends early leaves shape->m below m. That case, or a different sample count, fails
  // here instead of returning a partial product.
  if (shape->m != m || shape->n != n)
    return err(fmt::format("A^T*Omega pass row mismatch: seen={}, expected={}, n_seen={}, n_expected={}", shape->m,
                           m, shape->n, n));
  return yv;
}

Result<std::vector<float>> stream_a_times_q(const RsvdStreamConfig& cfg, std::span<const float> q,
                                            std::span<const float> row_freq, size_t m, size_t n, size_t kp) {
  if (q.size() != n * kp) return err("omega shape mismatch in streaming A*Omega");
  if (row_freq.size() != m) return err("row_freq length mismatch in streaming A*Omega");
  // B is m x kp, and streamed row r writes only row r of B.
  auto bv = rsvd_zeros<float>("marker-space block", m, kp);
  if (!bv) return bv.take_error();
  float* b = bv->data();
  auto shape = for_each_prepared_row(cfg, [&](size_t r, std::span<const float> x) -> Status {
    if (r >= m) return err("streamed row count exceeded expected m in A*Omega");
    const float c = 2.0f * row_freq[r];
    float* dst = b + r * kp;
    const size_t cols = std::min(n, x.size());
    // Gather: row r of B sums (x[s] - c) times row s of Q over the usable samples.
    for (size_t s = 0; s < cols; ++s) {
      if (!usable(x[s])) continue;
      const float v = x[s] - c;
      const float* qr = q.data() + s * kp;
      for (size_t j = 0; j < kp; ++j) dst[j] += v * qr[j];
    }
    return ok_status();
  });
  if (!shape) return shape.take_error();
  if (shape->m != m || shape->n != n)
    return err(fmt::format("A*Omega pass row mismatch: seen={}, expected={}, n_seen={}, n_expected={}", shape->m, m,
                           shape->n, n));
  return bv;
}

Result<std::vector<float>> packed_a_times_q(const PackedBedBackend& b, std::span<const float> q, size_t kp) {
  if (q.size() != b.n_samples * kp) return err("omega shape mismatch in packed A*Omega");
  // The map is checked before the kernel reads it. NoProgress means no interrupt check runs during
  // the product.
  QV_TRY(b.map.check());
  NoProgress never;
  return packed_subset_a_omega(b.view(), b.stats, q, kp, never);
}

Result<std::vector<float>> packed_at_times_omega(const PackedBedBackend& b, std::span<const float> omega,
                                                 size_t kp, uint64_t tile) {
  // Omega needs one row per retained row (n_active), while A*Q above needs one row per sample.
  if (omega.size() != b.n_active() * kp) return err("omega shape mismatch in packed A^T*Omega");
  QV_TRY(b.map.check());
  NoProgress never;
  return packed_subset_at_omega(b.view(), b.stats, omega, kp, tile, never);
}

}  // namespace qv
