#include "io/gmerge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include "stats/parallel.h"
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <unordered_map>
#include <unordered_set>

#include "io/rowprep.h"
#include "io/stream_writers.h"
#include "math/bedmath.h"

namespace qv {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool has_white_space(std::string_view s) {
  for (char c : s)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Inputs.

bool is_vcf_path(std::string_view path) { return text_genotype_kind(path) == GenotypeSourceKind::Vcf; }

std::vector<std::string> MergeInput::files() const {
  if (text) return {path};
  return {path + ".bed", path + ".bim", path + ".fam"};
}

std::string MergeInput::sample_location(uint64_t i) const {
  if (text) return fmt::format("{}:{}", path, text->header_line());
  return fmt::format("{}.fam:{}", path, i + 1);
}

std::string bim_site_location(std::string_view prefix, uint64_t i) { return fmt::format("{}.bim:{}", prefix, i + 1); }

std::string MergeInput::last_site_location() const {
  if (text) return fmt::format("{}:{}", path, text->line_number());
  return bim_site_location(path, next == 0 ? 0 : next - 1);
}

Result<MergeInput> open_merge_input(const std::string& path, tbb::task_arena* pool) {
  MergeInput in;
  in.path = path;
  auto kind = named_genotype_input_kind(path, path);
  if (!kind.ok()) return kind.take_error();
  if (!kind.value()) return err(fmt::format("PLINK prefix not found or missing .bed/.bim/.fam: {}", path));
  if (*kind.value() != GenotypeSourceKind::Bed) {
    auto src = open_text_genotype_source(path, *kind.value(), 0.02f, &in.contigs);
    if (!src.ok()) return src.take_error();
    in.text = std::move(src.value());
    return in;
  }
  auto src = pool ? open_bed_source_text_sites(path, 0.0f, 1.0f, 0.02f, pool)
                  : open_bed_source(path, false, false, 0.0f, 1.0f, 0.02f);
  if (!src.ok()) return src.take_error();
  in.bed.emplace(std::move(src.value()));
  return in;
}

namespace {
// PLINK rows read between two checks of the mapped .bed: at most 4096, and
// at most 2^24 codes.
uint64_t plink_batch_rows(uint64_t n_samples) {
  constexpr uint64_t kMaxCodes = 16777216;
  return n_samples <= kMaxCodes ? std::min<uint64_t>(kMaxCodes / std::max<uint64_t>(n_samples, 1), 4096) : 1;
}
}  // namespace

Result<bool> merge_input_next_site(MergeInput& in, GenotypeRow& row) {
  if (in.bed) {
    if (in.next >= in.bed->n_snps()) return false;
    if (in.next % plink_batch_rows(in.n_samples()) == 0) QV_TRY(in.bed->check_mapped());
    if (!decode_plink_input_row(*in.bed, in.next, row)) return err(fmt::format("{}.bed: row {} cannot be read", in.path, in.next));
    ++in.next;
    return true;
  }
  auto r = in.text->read_next(row);
  if (r.ok()) return r.value();
  // A record in a gzip member that fails its check, or that the file cuts
  // short, came from the broken stream: the member's failure is the cause to
  // report.
  if (auto damage = in.text->damage_behind(r.error())) return *std::move(damage);
  return r.take_error();
}

Error blame_damaged_input(std::span<MergeInput> inputs, Error e) {
  for (MergeInput& in : inputs)
    if (in.text)
      if (auto damage = in.text->damage_behind(e)) return *std::move(damage);
  return e;
}

Status check_output_not_input(std::span<const std::string> outputs, std::span<const std::string> inputs) {
  for (const std::string& o : outputs) {
    struct stat os {};
    const bool o_exists = ::stat(o.c_str(), &os) == 0;
    for (const std::string& i : inputs) {
      bool same = o == i;
      if (!same && o_exists) {
        struct stat is {};
        same = ::stat(i.c_str(), &is) == 0 && is.st_dev == os.st_dev && is.st_ino == os.st_ino;
      }
      if (same) return err(fmt::format("output {} is the input file {}", o, i));
    }
  }
  return ok_status();
}

// ---------------------------------------------------------------------------
// Outputs.

Result<OutputFormat> parse_out_fmt(std::string_view out_fmt, std::string_view out) {
  std::string f(out_fmt);
  for (char& c : f) c = ascii_lower(c);
  if (f == "vcf") return OutputFormat::Vcf;
  if (f == "bed" || f == "plink" || f == "bfile") return OutputFormat::Plink;
  if (f == "auto") return is_vcf_path(out) ? OutputFormat::Vcf : OutputFormat::Plink;
  return err(ErrKind::Value, "out_fmt must be one of: auto, vcf, plink");
}

std::vector<std::string> output_files(OutputFormat fmt, const std::string& out) {
  if (fmt == OutputFormat::Vcf) return {out};
  return {out + ".bed", out + ".bim", out + ".fam"};
}

Result<PlinkOutput> open_plink_output(const std::string& prefix, std::span<const std::string> ids,
                                      const SampleIdLocation& where, std::string_view family_id) {
  for (uint64_t i = 0; i < ids.size(); ++i)
    if (ids[i].empty() || has_white_space(ids[i]))
      return err(fmt::format("{}: sample ID '{}' cannot be written to a PLINK set: it is empty or holds white space",
                             where.at(i), ids[i]));
  auto set = PlinkOutputSet::prepare(prefix, OutputFolder::MustExist);
  if (!set.ok()) return set.take_error();
  PlinkOutput out{std::move(set.value()), ids.size(), {}};
  QV_TRY(out.set.write_fam(ids, std::nullopt, family_id));
  QV_TRY(out.set.open_bed_bim());
  return out;
}

Status render_plink_site(uint64_t n_samples, const SiteInfo& site, std::string_view a1, std::string_view a2,
                         std::span<const int8_t> codes, RenderedSite& out) {
  if (codes.size() != n_samples) return err("Internal error: PLINK row length mismatch");
  for (std::string_view t : {std::string_view(site.chrom), a1, a2})
    if (t.empty() || has_white_space(t))
      return err(fmt::format("site {}:{} cannot be written to a PLINK set: chromosome or allele '{}' is empty or "
                             "holds white space",
                             site.chrom, site.pos, t));
  out.text.clear();
  fmt::format_to(std::back_inserter(out.text), "{}\t{}_{}\t0\t{}\t{}\t{}\n", site.chrom, site.chrom, site.pos,
                 site.pos, a1, a2);
  out.row.resize((n_samples + 3) / 4);
  if (!out.row.empty()) pack_bed_row(codes.data(), 1, codes.size(), out.row.data());
  return ok_status();
}

Status write_plink_rendered(PlinkOutput& out, const RenderedSite& r) {
  if (auto s = out.set.bim().write(r.text); !s.ok()) return err(fmt::format("{}: {}", out.set.bim_path(), s.error().msg));
  if (r.row.empty()) return ok_status();
  if (auto s = out.set.bed().write(r.row.data(), r.row.size()); !s.ok()) return out.set.bed_error(s.error());
  return ok_status();
}

Status write_plink_site(PlinkOutput& out, const SiteInfo& site, std::string_view a1, std::string_view a2,
                        std::span<const int8_t> codes) {
  QV_TRY(render_plink_site(out.n_samples, site, a1, a2, codes, out.scratch));
  return write_plink_rendered(out, out.scratch);
}

Status finish_plink_output(PlinkOutput&& out) { return out.set.commit(); }

namespace {

constexpr std::string_view kMergeVcfHeader =
    "##fileformat=VCFv4.2\n"
    "##source=Qorvel-merge\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";

}  // namespace

VcfOutput::VcfOutput(VcfOutput&& o) noexcept
    : file(std::move(o.file)), sink(std::move(o.sink)), final_path(std::move(o.final_path)),
      n_samples(o.n_samples), scratch(std::move(o.scratch)) {
  o.sink.reset();
}

VcfOutput::~VcfOutput() {
  sink.reset();  // before the file discards its temporary name
}

Result<VcfOutput> open_vcf_output(const std::string& path, std::span<const std::string> names,
                                  const SampleIdLocation& where, tbb::task_arena* pool) {
  for (uint64_t i = 0; i < names.size(); ++i)
    if (names[i].find_first_of("\t\n\r") != std::string::npos)
      return err(fmt::format("{}: sample ID '{}' cannot be written to a VCF: it holds a tab or line break",
                             where.at(i), names[i]));
  QV_TRY(refuse_repeated_sample_id(names, "a VCF", where));
  VcfOutput out;
  out.final_path = path;
  // The sink writes through its own descriptor of the file being made (the
  // encoding chosen by the final path); commit syncs and renames it.
  auto file = AtomicOutputFile::create(path);
  if (!file.ok()) return err(fmt::format("{}: {}", path, file.error().msg));
  out.file = std::move(file.value());
  const int fd = ::fcntl(out.file.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return err(fmt::format("{}: {}", path, os_error_text(errno)));
  auto sink = open_output_sink_on(fd, is_gzip_output_path(path));
  if (!sink.ok()) return err(fmt::format("{}: {}", path, sink.error().msg));
  out.sink.emplace(std::move(sink.value()));
  out.sink->set_compression_pool(pool);
  out.n_samples = names.size();
  std::string header(kMergeVcfHeader);
  for (const std::string& n : names) {
    header += '\t';
    header += n;
  }
  header += '\n';
  if (auto s = out.sink->write(header); !s.ok()) return err(fmt::format("{}: {}", path, s.error().msg));
  return out;
}

Status check_vcf_site(const SiteInfo& site, std::string_view ref, std::string_view alt) {
  QV_TRY(check_vcf_position(site));
  for (std::string_view t : {std::string_view(site.chrom), ref, alt})
    if (t.find_first_of("\t\n\r") != std::string_view::npos)
      return err(fmt::format("site {}:{} cannot be written to a VCF: '{}' holds a tab or line break", site.chrom,
                             site.pos, t));
  return ok_status();
}

namespace {
// Makes `text` a line of the site's fixed columns followed by room for the
// calls of `n_samples` and the line feed, and returns where the calls go.
// The text keeps its length from the line before where it can (the rendered
// sites are reused batch after batch), so that the room is not cleared
// first only to be written over.
char* start_vcf_line(std::string& text, const SiteInfo& site, std::string_view ref, std::string_view alt,
                     uint64_t n_samples) {
  thread_local std::string fixed;
  fixed.clear();
  append_vcf_fixed_columns(fixed, site, ref, alt);
  const size_t need = fixed.size() + kVcfCallBytes * n_samples + 1;
  if (text.capacity() < need) {
    // A fresh text with room for longer fixed columns: growing the old one
    // would double its capacity, and the rendered sites held at once with it.
    std::string room;
    room.reserve(need + 64);
    text.swap(room);
  }
  text.resize(need);
  std::memcpy(text.data(), fixed.data(), fixed.size());
  return text.data() + fixed.size();
}
}  // namespace

Status render_vcf_site(uint64_t n_samples, const SiteInfo& site, std::string_view ref, std::string_view alt,
                       std::span<const int8_t> codes, RenderedSite& out) {
  QV_TRY(check_vcf_site(site, ref, alt));
  if (codes.size() != n_samples) return err("Internal error: VCF row length mismatch");
  *put_vcf_calls(start_vcf_line(out.text, site, ref, alt, n_samples), codes.data(), 1, codes.size()) = '\n';
  return ok_status();
}

Status render_vcf_site_packed(uint64_t n_samples, const SiteInfo& site, std::string_view ref, std::string_view alt,
                              const uint8_t* row, const VcfPackedCallTable& calls, RenderedSite& out) {
  QV_TRY(check_vcf_site(site, ref, alt));
  *put_vcf_calls_packed(start_vcf_line(out.text, site, ref, alt, n_samples), row, n_samples, calls) = '\n';
  return ok_status();
}

Status write_vcf_rendered(VcfOutput& out, const RenderedSite& r) {
  if (auto s = out.sink->write(r.text); !s.ok()) return err(fmt::format("{}: {}", out.final_path, s.error().msg));
  return ok_status();
}

Status write_vcf_site(VcfOutput& out, const SiteInfo& site, std::string_view ref, std::string_view alt,
                      std::span<const int8_t> codes) {
  QV_TRY(render_vcf_site(out.n_samples, site, ref, alt, codes, out.scratch));
  return write_vcf_rendered(out, out.scratch);
}

Status finish_vcf_output(VcfOutput&& out) {
  OutputSink sink = std::move(*out.sink);
  out.sink.reset();
  if (auto s = output_sink_finish(std::move(sink)); !s.ok())
    return err(fmt::format("{}: {}", out.final_path, s.error().msg));
  if (auto s = out.file.commit(); !s.ok()) return err(fmt::format("{}: {}", out.final_path, s.error().msg));
  return ok_status();
}

Result<GenotypeSetWriter> GenotypeSetWriter::open(OutputFormat fmt, const std::string& out,
                                                  std::span<const std::string> ids, const SampleIdLocation& where,
                                                  std::string_view plink_family_id, tbb::task_arena* pool) {
  GenotypeSetWriter w;
  if (fmt == OutputFormat::Plink) {
    auto p = open_plink_output(out, ids, where, plink_family_id);
    if (!p.ok()) return p.take_error();
    w.plink_.emplace(std::move(p.value()));
  } else {
    auto v = open_vcf_output(out, ids, where, pool);
    if (!v.ok()) return v.take_error();
    w.vcf_.emplace(std::move(v.value()));
  }
  return w;
}

Status GenotypeSetWriter::write(const SiteInfo& site, std::string_view ref, std::string_view alt,
                                std::span<const int8_t> codes) {
  if (plink_) return write_plink_site(*plink_, site, ref, alt, codes);
  return write_vcf_site(*vcf_, site, ref, alt, codes);
}

Status GenotypeSetWriter::check_site(const SiteInfo& site) const {
  if (vcf_) return check_vcf_position(site);
  return ok_status();
}

Status GenotypeSetWriter::render(const SiteInfo& site, std::string_view ref, std::string_view alt,
                                 std::span<const int8_t> codes, RenderedSite& out) const {
  if (plink_) return render_plink_site(plink_->n_samples, site, ref, alt, codes, out);
  return render_vcf_site(vcf_->n_samples, site, ref, alt, codes, out);
}

Status GenotypeSetWriter::render_vcf_packed(const SiteInfo& site, std::string_view ref, std::string_view alt,
                                            const uint8_t* row, const VcfPackedCallTable& calls,
                                            RenderedSite& out) const {
  return render_vcf_site_packed(vcf_->n_samples, site, ref, alt, row, calls, out);
}

Status GenotypeSetWriter::write_rendered_all(std::span<const RenderedSite* const> sites) {
  if (plink_) {
    for (const RenderedSite* r : sites) QV_TRY(write_plink_rendered(*plink_, *r));
    return ok_status();
  }
  std::vector<std::string_view> lines;
  lines.reserve(sites.size());
  for (const RenderedSite* r : sites) lines.emplace_back(r->text);
  if (auto s = vcf_->sink->write_gathered(lines); !s.ok())
    return err(fmt::format("{}: {}", vcf_->final_path, s.error().msg));
  return ok_status();
}

uint64_t GenotypeSetWriter::held_bytes_per_site(uint64_t n_samples, bool identity) const {
  constexpr uint64_t kFixed = 256;  // records, the fixed columns, the .bim line
  if (vcf_) return kFixed + kVcfCallBytes * n_samples + (identity ? 0 : n_samples);
  return kFixed + (n_samples + 3) / 4 + n_samples;
}

void GenotypeSetWriter::start_writeback() const {
  if (vcf_) vcf_->file.start_writeback();
}

Status GenotypeSetWriter::finish() {
  if (plink_) return finish_plink_output(std::move(*plink_));
  return finish_vcf_output(std::move(*vcf_));
}

// ---------------------------------------------------------------------------
// Conversion.

AlleleTest normalize_convert_alleles(std::string& ref, std::string& alt, bool snps_only) {
  if (ref.find(',') != std::string::npos || alt.find(',') != std::string::npos) return AlleleTest::Multiallelic;
  for (std::string* s : {&ref, &alt}) {
    const std::string_view t = trim_ws(*s);
    if (t.size() != s->size()) *s = std::string(t);
    for (char& c : *s) c = ascii_upper(c);
  }
  if (ref.empty() || alt.empty() || ref == "." || alt == ".") return AlleleTest::NonSnp;
  if (snps_only && (!snp_base(ref) || !snp_base(alt))) return AlleleTest::NonSnp;
  return AlleleTest::Ok;
}

void dosages_to_codes_i8(std::span<const float> values, std::span<int8_t> codes) {
  for (size_t j = 0; j < values.size(); ++j) {
    const float x = values[j];
    if (x < 0.0f) {
      codes[j] = -9;
    } else if (std::isnan(x)) {
      codes[j] = 0;
    } else {
      const float r = std::round(x);  // half away from zero
      codes[j] = static_cast<int8_t>(r > 2.0f ? 2 : r);
    }
  }
}

namespace {

// The calls of a packed row kept by the conversion: 00 and 11 as 0 and 2
// (exchanged when the alleles were), 10 as 1, 01 as the missing code (-9,
// or an imputed 0, 1 or 2). Built once.
const VcfPackedCallTable& convert_call_table(bool flip, int8_t missing) {
  static const std::array<VcfPackedCallTable, 8> tables = [] {
    std::array<VcfPackedCallTable, 8> t;
    for (int f = 0; f < 2; ++f)
      for (int m = 0; m < 4; ++m)
        t[4 * f + m] = build_vcf_packed_call_table(
            {static_cast<int8_t>(f ? 2 : 0), static_cast<int8_t>(m == 3 ? -9 : m), 1, static_cast<int8_t>(f ? 0 : 2)});
    return t;
  }();
  return tables[4 * (flip ? 1 : 0) + (missing >= 0 && missing <= 2 ? missing : 3)];
}

// The selected samples' values of a decoded row.
Status gather_selected(const std::vector<float>& row, const ConvertSettings& st, std::vector<float>& out) {
  out.resize(st.selection.size());
  for (size_t k = 0; k < st.selection.size(); ++k) {
    if (st.selection[k] >= row.size()) return err("sample index out of range while converting row");
    out[k] = row[st.selection[k]];
  }
  return ok_status();
}

}  // namespace

void convert_bed_site(const BedSource& src, uint64_t i, const ConvertSettings& st, const GenotypeSetWriter* writer,
                      ConvertSiteOutcome& o) {
  if (src.sites().empty())  // opened with the .bim as text
    src.bim_text().site(i, o.site);
  else
    o.site = src.sites()[i];
  o.render_status = ok_status();
  switch (normalize_convert_alleles(o.site.ref_allele, o.site.alt_allele, st.snps_only)) {
    case AlleleTest::Multiallelic: o.kind = ConvertOutcomeKind::Multiallelic; return;
    case AlleleTest::NonSnp: o.kind = ConvertOutcomeKind::NonSnp; return;
    case AlleleTest::Ok: break;
  }
  // The selected samples' 2-bit codes straight from the mapped row (all
  // missing for a row the map does not hold), with their counts; the QC
  // decision is taken from the counts exactly as the per-row filter takes it.
  // A VCF of every sample in file order is written straight from the row.
  const uint8_t* bytes = src.row_bytes(i);
  const uint64_t n_in = src.n_samples(), n_sel = st.selection.size();
  const bool packed = st.identity && bytes && writer && writer->is_vcf();
  std::array<uint64_t, 4> count{};
  if (packed) {
    count = packed_row_counts_by_code(bytes, n_sel);
    o.codes.clear();
  } else {
    o.codes.resize(n_sel);
    for (uint64_t k = 0; k < n_sel; ++k) {
      const uint64_t p = st.identity ? k : st.selection[k];
      const uint8_t c = (bytes && p < n_in) ? static_cast<uint8_t>((bytes[p / 4] >> (2 * (p % 4))) & 3) : 1;
      o.codes[k] = static_cast<int8_t>(c);
      ++count[c];
    }
  }
  const uint64_t called = n_sel - count[1];
  const double sum = static_cast<double>(count[2]) + 2.0 * static_cast<double>(count[3]);
  const SiteQcDecision d = site_qc_decide(n_sel, called, sum, st.het_filter ? count[2] : 0, st.het_filter, st.maf,
                                          st.geno, st.het);
  if (n_sel == 0 || !d.keep) {
    o.kind = ConvertOutcomeKind::Filtered;
    return;
  }
  if (d.flip) std::swap(o.site.ref_allele, o.site.alt_allele);
  int8_t missing = -9;
  if (st.fill_missing) {
    const float mean = called ? static_cast<float>(d.sum / static_cast<double>(called)) : 0.0f;
    dosages_to_codes_i8(std::span<const float>(&mean, 1), std::span<int8_t>(&missing, 1));
  }
  const std::array<int8_t, 4> code_of = {static_cast<int8_t>(d.flip ? 2 : 0), missing, 1,
                                         static_cast<int8_t>(d.flip ? 0 : 2)};
  if (!packed)
    for (int8_t& c : o.codes) c = code_of[static_cast<uint8_t>(c)];
  o.kind = ConvertOutcomeKind::Keep;
  if (!writer) return;
  if (auto s = writer->check_site(o.site); !s) {
    o.render_status = err(fmt::format("{}: {}", bim_site_location(src.prefix(), i), s.error().msg));
    return;
  }
  if (packed)
    o.render_status = writer->render_vcf_packed(o.site, o.site.ref_allele, o.site.alt_allele, bytes,
                                                convert_call_table(d.flip, missing), o.rendered);
  else
    o.render_status = writer->render(o.site, o.site.ref_allele, o.site.alt_allele, o.codes, o.rendered);
}

namespace {

// Progress at exact multiples of `every`, then once more at the end.
struct ConvertProgress {
  ProgressSink* sink;
  uint64_t every, total, last = 0;
  bool on() const { return sink && sink->has_callback() && every > 0; }
  Status step(uint64_t seen) {
    if (on() && seen - last >= every) {
      last = seen;
      return sink->point(seen, total);
    }
    return ok_status();
  }
};

}  // namespace

Result<ConvertStats> convert_genotypes_run(MergeInput& in, GenotypeSetWriter& writer, const ConvertSettings& st,
                                           ProgressSink* progress, uint64_t progress_every,
                                           tbb::task_arena* pool, const UnlockedRunner& unlocked) {
  ConvertStats stats;
  stats.n_samples = st.selection.size();
  ConvertProgress prog{progress, progress_every, in.bed ? in.bed->n_snps() : 0};

  // Kept sites are written a batch at a time, in site order.
  std::vector<const RenderedSite*> kept;
  auto write_kept = [&]() -> Status {
    QV_TRY(writer.write_rendered_all(kept));
    kept.clear();
    return ok_status();
  };
  auto account = [&](ConvertSiteOutcome& o) -> Status {
    ++stats.n_sites_seen;
    QV_TRY(prog.step(stats.n_sites_seen));
    switch (o.kind) {
      case ConvertOutcomeKind::Keep:
        QV_TRY(o.render_status);
        kept.push_back(&o.rendered);
        ++stats.n_sites_written;
        break;
      case ConvertOutcomeKind::Multiallelic: ++stats.n_sites_dropped_multiallelic; break;
      case ConvertOutcomeKind::NonSnp: ++stats.n_sites_dropped_non_snp; break;
      case ConvertOutcomeKind::Filtered: break;
    }
    return ok_status();
  };
  // The map is checked before each batch of PLINK rows and after every
  // progress point (the callback may have changed the file).
  const uint64_t batch = plink_batch_rows(st.selection.size());
  if (in.bed && !pool) {
    // PLINK rows on the calling thread, straight from the map.
    ConvertSiteOutcome o;
    uint64_t check_at = 0;
    for (uint64_t i = 0; i < in.bed->n_snps(); ++i) {
      if (i == check_at) {
        QV_TRY(in.bed->check_mapped());
        in.bed->release_rows(0, i);
        check_at = i + batch;
        writer.start_writeback();
      }
      convert_bed_site(*in.bed, i, st, &writer, o);
      const uint64_t reported = prog.last;
      QV_TRY(account(o));
      if (prog.last != reported) check_at = i + 1;
      QV_TRY(write_kept());
    }
  } else if (in.bed) {
    const BedSource& src = *in.bed;
    // The pool computes batches ahead of the calling thread, which counts
    // and writes them in order (the writing is serial and as long as the
    // computing on genome-scale sets). With a progress callback one batch
    // is computed ahead, and a batch is counted, with its progress points,
    // before the next one starts (the callback may change the file). Without
    // one, three half batches are computed ahead, so that the writing does
    // not wait for a batch the pool was slow to finish. The batches held
    // (written, computing or waiting) keep their rendered sites, so their
    // rows are bounded by kConvertHeldBytes in all, whatever the sample
    // count. Each batch task first starts the disk writes of what was
    // written so far, off the writing thread. A gzip output compresses its
    // runs on the same pool (see OutputSink).
    const size_t ahead = prog.on() ? 1 : 3;
    const uint64_t site_bytes = writer.held_bytes_per_site(st.selection.size(), st.identity);
    const uint64_t held_rows = std::max<uint64_t>(1, kConvertHeldBytes / (ahead + 1) / site_bytes);
    const uint64_t rows = std::min(held_rows, prog.on() ? batch : std::max<uint64_t>(1, batch / 2));
    const uint64_t n_batches = (src.n_snps() + rows - 1) / rows;
    struct Batch {
      std::vector<ConvertSiteOutcome> out;  // outcomes keep their buffers from batch to batch
      PoolTasks tg;
      bool running = false;
      std::optional<Error> failure;  // what the batch's task threw, as a value
    };
    std::vector<std::unique_ptr<Batch>> ring(ahead + 1);
    for (auto& b : ring) b = std::make_unique<Batch>();
    auto slot = [&](uint64_t k) -> Batch& { return *ring[k % ring.size()]; };
    // One batch's sites converted, on the pool.
    auto fill_batch = [&](Batch& b, uint64_t start, uint64_t n) {
      writer.start_writeback();
      pool_for(uint64_t{0}, n, [&](uint64_t k) { convert_bed_site(src, start + k, st, &writer, b.out[k]); });
    };
    uint64_t launched = 0;
    auto launch = [&]() -> Status {
      QV_TRY(src.check_mapped());
      Batch& b = slot(launched);
      const uint64_t start = launched * rows, n = std::min(rows, src.n_snps() - start);
      b.out.resize(n);
      b.failure.reset();
      enter_arena(*pool, [&, start, n] {
        b.tg.run([&, start, n] {
          PoolScope scope;
          // Nothing may leave the task: the batch is also waited for on the
          // way out of an error, where a throw would end the process.
          try {
            fill_batch(b, start, n);
          } catch (...) {
            b.failure = thread_exception_error("convert batch");
          }
        });
      });
      b.running = true;
      ++launched;
      return ok_status();
    };
    auto wait = [&](Batch& b, bool drop_gil) {
      if (!b.running) return;
      b.running = false;
      if (drop_gil)
        unlocked([&] { enter_arena(*pool, [&] { b.tg.wait(); }); });
      else
        enter_arena(*pool, [&] { b.tg.wait(); });
    };
    // Never leave with a batch still being filled.
    struct Join {
      std::function<void()> f;
      ~Join() { f(); }
    } join{[&] {
      for (auto& b : ring) wait(*b, false);
    }};
    if (n_batches > 0) QV_TRY(launch());
    for (uint64_t k = 0; k < n_batches; ++k) {
      Batch& b = slot(k);
      wait(b, true);
      if (b.failure) return *b.failure;
      for (ConvertSiteOutcome& o : b.out) QV_TRY(account(o));
      while (launched < n_batches && launched <= k + ahead) QV_TRY(launch());
      QV_TRY(write_kept());
      src.release_rows(0, k * rows + b.out.size());  // read by no batch after it
    }
  } else {
    GenotypeRow row;
    std::vector<float> gathered;
    std::vector<int8_t> codes(st.selection.size());
    // A record that cannot be written may be one a damaged gzip member made:
    // its failure comes first.
    auto blamed = [&](Error e) { return blame_damaged_input({&in, 1}, std::move(e)); };
    for (;;) {
      auto next = merge_input_next_site(in, row);
      if (!next.ok()) return next.take_error();
      if (!next.value()) break;
      ++stats.n_sites_seen;
      QV_TRY(prog.step(stats.n_sites_seen));
      switch (normalize_convert_alleles(row.site.ref_allele, row.site.alt_allele, st.snps_only)) {
        case AlleleTest::Multiallelic: ++stats.n_sites_dropped_multiallelic; continue;
        case AlleleTest::NonSnp: ++stats.n_sites_dropped_non_snp; continue;
        case AlleleTest::Ok: break;
      }
      std::vector<float>* values = &row.values;
      if (!st.identity) {
        QV_TRY(gather_selected(row.values, st, gathered));
        values = &gathered;
      }
      if (!qc_filter_site_row(*values, row.site.ref_allele, row.site.alt_allele, st.fill_missing, st.het_filter,
                              st.maf, st.geno, st.het))
        continue;
      codes.resize(values->size());
      dosages_to_codes_i8(*values, codes);
      if (auto s = writer.check_site(row.site); !s)
        return blamed(err(fmt::format("{}: {}", in.last_site_location(), s.error().msg)));
      if (Status s = writer.write(row.site, row.site.ref_allele, row.site.alt_allele, codes); !s)
        return blamed(s.take_error());
      ++stats.n_sites_written;
    }
  }
  if (prog.on()) QV_TRY(progress->point(stats.n_sites_seen, prog.total));
  QV_TRY(writer.finish());
  return stats;
}

// ---------------------------------------------------------------------------
// Merging.

std::optional<std::pair<char, char>> snp_allele_pair(std::string_view ref, std::string_view alt) {
  if (ref.find(',') != std::string_view::npos || alt.find(',') != std::string_view::npos) return std::nullopt;
  const char r = snp_base(ref), a = snp_base(alt);
  if (!r || !a || r == a) return std::nullopt;
  return std::pair{r, a};
}

std::vector<std::string> merge_sample_names(const std::vector<MergeInput>& inputs, bool sample_prefix) {
  auto has_prefix_form = [](const std::string& id) {
    if (id.size() < 3 || id[0] != 'D') return false;
    size_t i = 1;
    while (i < id.size() && id[i] >= '0' && id[i] <= '9') ++i;
    return i > 1 && i < id.size() && id[i] == '_';
  };
  std::unordered_set<std::string> used;
  std::vector<std::string> names;
  for (size_t k = 0; k < inputs.size(); ++k) {
    for (const std::string& id : inputs[k].sample_ids()) {
      std::string cand = (!sample_prefix || has_prefix_form(id)) ? id : fmt::format("D{}_{}", k + 1, id);
      std::string name = cand;
      for (uint64_t n = 2; used.count(name); ++n) name = fmt::format("{}__dup{}", cand, n);
      used.insert(name);
      names.push_back(std::move(name));
    }
  }
  return names;
}

std::string merge_sample_location(const std::vector<MergeInput>& inputs, uint64_t i) {
  for (const MergeInput& in : inputs) {
    if (i < in.n_samples()) return in.sample_location(i);
    i -= in.n_samples();
  }
  return {};
}

namespace {

enum class Alignment : uint8_t { Same, Swapped, Complement, ComplementSwapped, Unaligned };

char complement(char c) {
  switch (c) {
    case 'A': return 'T';
    case 'T': return 'A';
    case 'C': return 'G';
    case 'G': return 'C';
    default: return c;
  }
}

Alignment align(const std::optional<std::pair<char, char>>& own, char R, char A) {
  if (!own) return Alignment::Unaligned;
  const auto [r, a] = *own;
  if (r == R && a == A) return Alignment::Same;
  if (r == A && a == R) return Alignment::Swapped;
  if (complement(r) == R && complement(a) == A) return Alignment::Complement;
  if (complement(r) == A && complement(a) == R) return Alignment::ComplementSwapped;
  return Alignment::Unaligned;
}

bool is_swapped(Alignment a) { return a == Alignment::Swapped || a == Alignment::ComplementSwapped; }

int8_t merge_code(double v) {
  if (v < 0) return -9;
  if (std::fabs(v) < 1e-6) return 0;
  if (std::fabs(v - 1) < 1e-6) return 1;
  if (std::fabs(v - 2) < 1e-6) return 2;
  return -9;
}

// How many of a row's values are exactly 0, 1, 2 and the missing mark;
// counted without branches (genotypes come in no predictable order), four
// values at a time.
struct DosageCounts {
  uint64_t n0 = 0, n1 = 0, n2 = 0, missing = 0;
  // Values of a row of `size` that are none of the four.
  uint64_t others(size_t size) const { return size - n0 - n1 - n2 - missing; }
};

#ifdef __SSE2__
uint64_t lane_total(__m128i v) {
  alignas(16) uint32_t t[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(t), v);
  return uint64_t{t[0]} + t[1] + t[2] + t[3];
}
#endif

DosageCounts count_dosages(std::span<const float> values) {
  DosageCounts n;
  size_t j = 0;
#ifdef __SSE2__
  const __m128 v0 = _mm_setzero_ps(), v1 = _mm_set1_ps(1.0f), v2 = _mm_set1_ps(2.0f),
               vm = _mm_set1_ps(kMissingDosage);
  while (values.size() - j >= 4) {
    // 32-bit lane counters, folded into the totals before they could wrap.
    const size_t steps = std::min<size_t>((values.size() - j) / 4, size_t{1} << 28);
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, am = a0;
    for (size_t k = 0; k < steps; ++k, j += 4) {
      const __m128 f = _mm_loadu_ps(values.data() + j);
      a0 = _mm_sub_epi32(a0, _mm_castps_si128(_mm_cmpeq_ps(f, v0)));
      a1 = _mm_sub_epi32(a1, _mm_castps_si128(_mm_cmpeq_ps(f, v1)));
      a2 = _mm_sub_epi32(a2, _mm_castps_si128(_mm_cmpeq_ps(f, v2)));
      am = _mm_sub_epi32(am, _mm_castps_si128(_mm_cmpeq_ps(f, vm)));
    }
    n.n0 += lane_total(a0);
    n.n1 += lane_total(a1);
    n.n2 += lane_total(a2);
    n.missing += lane_total(am);
  }
#endif
  for (; j < values.size(); ++j) {
    const float f = values[j];
    n.n0 += f == 0.0f;
    n.n1 += f == 1.0f;
    n.n2 += f == 2.0f;
    n.missing += f == kMissingDosage;
  }
  return n;
}

// The codes of a row whose values are all 0, 1, 2 or the missing mark: c0,
// c1, c2 or -9, picked without branches, sixteen values at a time.
void pick_codes(std::span<const float> values, int8_t c0, int8_t c1, int8_t c2, int8_t* dst) {
  size_t j = 0;
#ifdef __SSE2__
  const __m128 v0 = _mm_setzero_ps(), v1 = _mm_set1_ps(1.0f), v2 = _mm_set1_ps(2.0f),
               vm = _mm_set1_ps(kMissingDosage);
  const __m128i k0 = _mm_set1_epi32(c0), k1 = _mm_set1_epi32(c1), k2 = _mm_set1_epi32(c2),
                km = _mm_set1_epi32(-9);
  // Inlined by force: as a call per four values the loop runs at half speed.
  auto four = [&](size_t at) __attribute__((always_inline)) {
    const __m128 f = _mm_loadu_ps(values.data() + at);
    __m128i c = _mm_and_si128(_mm_castps_si128(_mm_cmpeq_ps(f, v0)), k0);
    c = _mm_or_si128(c, _mm_and_si128(_mm_castps_si128(_mm_cmpeq_ps(f, v1)), k1));
    c = _mm_or_si128(c, _mm_and_si128(_mm_castps_si128(_mm_cmpeq_ps(f, v2)), k2));
    return _mm_or_si128(c, _mm_and_si128(_mm_castps_si128(_mm_cmpeq_ps(f, vm)), km));
  };
  for (; values.size() - j >= 16; j += 16) {
    const __m128i lo = _mm_packs_epi32(four(j), four(j + 4));
    const __m128i hi = _mm_packs_epi32(four(j + 8), four(j + 12));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j), _mm_packs_epi16(lo, hi));
  }
#endif
  for (; j < values.size(); ++j) {
    const float f = values[j];
    dst[j] = static_cast<int8_t>((f == 0.0f) * c0 + (f == 1.0f) * c1 + (f == 2.0f) * c2 - 9 * (f == kMissingDosage));
  }
}

struct SiteKey {
  std::string chrom;
  int32_t pos;
  bool operator==(const SiteKey&) const = default;
};
struct SiteKeyHash {
  size_t operator()(const SiteKey& k) const {
    return std::hash<std::string>()(k.chrom) * 31 + std::hash<int32_t>()(k.pos);
  }
};

// Every file of the input is a regular file, which a second open reads
// again from the start (a pipe or a terminal would give what is left of it,
// or wait for a writer).
bool is_regular_input(const MergeInput& in) {
  for (const std::string& f : in.files()) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  return true;
}

// Reads the chromosome column of input i again from the start, as
// merge_input_next_site reads its records.
Status scan_input_chroms(const MergeInput& in,
                         const std::function<Status(std::string_view chrom, uint64_t line)>& on_record) {
  if (!in.text) return ok_status();  // a PLINK set's sites are known from the start
  // Opened as the kind it was opened as, whatever its name would say now.
  MergeInput again;
  again.path = in.path;
  auto opened = open_text_genotype_source(in.path, in.text->kind());
  if (!opened.ok()) return opened.take_error();
  again.text = std::move(opened.value());
  TextGenotypeSource& text = *again.text;
  for (;;) {
    std::string_view chrom;
    auto r = text.next_chrom(chrom);
    if (!r.ok()) return blame_damaged_input({&again, 1}, r.take_error());
    if (!r.value()) return ok_status();
    if (Status s = on_record(chrom, text.line_number()); !s) return blame_damaged_input({&again, 1}, s.take_error());
  }
}

// The k-way walk over opened inputs into an opened writer (finished at the
// end).
Result<MergeStats> merge_walk(std::vector<MergeInput>& inputs, GenotypeSetWriter& writer, float maf, float geno,
                              MergeChromOrder& order) {
  const size_t k_in = inputs.size();
  MergeStats st;
  for (const MergeInput& in : inputs) {
    st.sample_counts.push_back(in.n_samples());
    st.n_samples_total += in.n_samples();
  }
  st.per_input_present_sites.assign(k_in, 0);
  st.per_input_unaligned_sites.assign(k_in, 0);
  st.per_input_absent_sites.assign(k_in, 0);

  std::vector<GenotypeRow> heads(k_in);
  std::vector<bool> present(k_in, false);
  std::vector<uint32_t> units(k_in, 0);  // the heads' chromosomes
  std::vector<MergeChromOrder::Cursor> cursors(k_in);
  auto advance = [&](size_t i) -> Status {
    auto r = merge_input_next_site(inputs[i], heads[i]);
    if (!r.ok()) return r.take_error();
    present[i] = r.value();
    if (!present[i]) {
      order.records_done(i);
      return ok_status();
    }
    auto u = order.on_record(i, cursors[i], heads[i].site.chrom, [&] { return inputs[i].last_site_location(); });
    if (!u.ok()) return u.take_error();
    units[i] = u.value();
    return ok_status();
  };
  for (size_t i = 0; i < k_in; ++i) QV_TRY(advance(i));

  // Every site the walk has stepped on: whether it was written, and which
  // inputs had a record there (one bit per input, `words` words of `member_bits`
  // from `first_word`). A site's records must all come up in one step.
  struct Stepped {
    size_t first_word;
    bool written;
  };
  std::unordered_map<SiteKey, Stepped, SiteKeyHash> stepped;
  std::vector<uint64_t> member_bits;
  const size_t words = (k_in + 63) / 64;
  std::vector<int8_t> codes;
  codes.reserve(st.n_samples_total);
  std::vector<size_t> members;
  std::vector<Alignment> aligned(k_in, Alignment::Unaligned);
  std::vector<std::optional<std::pair<char, char>>> pairs(k_in);
  std::vector<DosageCounts> counts(k_in);  // per aligned member

  for (;;) {
    size_t best = k_in;
    for (size_t i = 0; i < k_in; ++i) {
      if (!present[i]) continue;
      if (best == k_in) {
        best = i;
        continue;
      }
      if (units[i] == units[best]) {
        if (heads[i].site.pos < heads[best].site.pos) best = i;
        continue;
      }
      auto first = order.before(units[i], units[best]);
      if (!first.ok()) return first.take_error();
      if (first.value()) best = i;
    }
    if (best == k_in) break;
    ++st.n_sites_union_seen;
    const SiteInfo best_site = heads[best].site;

    members.clear();
    for (size_t i = 0; i < k_in; ++i)
      if (present[i] && heads[i].site.pos == best_site.pos && heads[i].site.chrom == best_site.chrom)
        members.push_back(i);
    auto advance_members = [&]() -> Status {
      for (size_t i : members) QV_TRY(advance(i));
      return ok_status();
    };
    // A site stepped on again: another record of an input that had one there
    // is a duplicate (skipped below when the first was written); a record of
    // an input that had none means the inputs are not in one order, and its
    // calls, or the ones written before, would be lost.
    auto [at, fresh] = stepped.try_emplace(SiteKey{best_site.chrom, best_site.pos}, Stepped{member_bits.size(), false});
    Stepped& seen = at->second;
    if (fresh) {
      member_bits.resize(member_bits.size() + words, 0);
      for (size_t i : members) member_bits[seen.first_word + i / 64] |= uint64_t{1} << (i % 64);
    } else {
      for (size_t i : members)
        if (((member_bits[seen.first_word + i / 64] >> (i % 64)) & 1) == 0)
          return err(fmt::format("{}: site {}:{} comes after the merge has passed it: the inputs list their sites in "
                                 "different orders (sort every input by chromosome and position)",
                                 inputs[i].last_site_location(), best_site.chrom, best_site.pos));
    }

    // The reference pair: the first member with a SNP pair; members before it
    // are counted as dropped.
    std::optional<std::pair<char, char>> ref_pair;
    for (size_t i : members) {
      pairs[i] = snp_allele_pair(heads[i].site.ref_allele, heads[i].site.alt_allele);
      if (!ref_pair && pairs[i]) ref_pair = pairs[i];
    }
    for (size_t i : members) {
      if (ref_pair && pairs[i] == ref_pair) break;
      const SiteInfo& s = heads[i].site;
      if (s.ref_allele.find(',') != std::string::npos || s.alt_allele.find(',') != std::string::npos)
        ++st.n_sites_dropped_multiallelic;
      else
        ++st.n_sites_dropped_non_snp;
    }
    if (!ref_pair) {
      QV_TRY(advance_members());
      continue;
    }
    const auto [R, A] = *ref_pair;

    // Orientation over the aligned members' calls.
    double sum = 0.0;
    uint64_t count = 0;
    for (size_t i : members) {
      aligned[i] = align(pairs[i], R, A);
      if (aligned[i] == Alignment::Unaligned) continue;
      const bool sw = is_swapped(aligned[i]);
      // Whole counts of the usual values 0, 1, 2 (exact in double), any other
      // called value added on its own.
      const std::vector<float>& vals = heads[i].values;
      const DosageCounts n = count_dosages(vals);
      counts[i] = n;
      if (n.others(vals.size()) > 0)
        for (const float v : vals)
          if (v != 0.0f && v != 1.0f && v != 2.0f && v >= 0) {
            sum += sw ? 2.0 - v : v;
            ++count;
          }
      count += n.n0 + n.n1 + n.n2;
      sum += static_cast<double>(n.n1 + 2 * (sw ? n.n0 : n.n2));
    }
    const bool flip = count > 0 && sum / (2.0 * static_cast<double>(count)) > 0.5;

    // Called count and allele sum of the merged row, gathered member by member.
    uint64_t called = 0, csum = 0;
    codes.clear();
    size_t m = 0;
    for (size_t i = 0; i < k_in; ++i) {
      const bool member = m < members.size() && members[m] == i;
      if (!member) {
        ++st.per_input_absent_sites[i];
        codes.insert(codes.end(), inputs[i].n_samples(), int8_t{-9});
        continue;
      }
      ++m;
      ++st.per_input_present_sites[i];
      if (aligned[i] == Alignment::Unaligned) {
        ++st.per_input_unaligned_sites[i];
        codes.insert(codes.end(), inputs[i].n_samples(), int8_t{-9});
        continue;
      }
      const bool sw = is_swapped(aligned[i]);
      auto code_of = [&](float f) {
        double v = f;
        if (v >= 0 && sw) v = 2.0 - v;
        if (flip && v >= 0) v = 2.0 - v;
        return merge_code(v);
      };
      // The decoded values are almost always exactly 0, 1, 2 or -9.
      const int8_t c0 = code_of(0.0f), c1 = code_of(1.0f), c2 = code_of(2.0f);
      const size_t at = codes.size();
      codes.resize(at + heads[i].values.size());
      int8_t* dst = codes.data() + at;
      const DosageCounts& n = counts[i];
      if (n.others(heads[i].values.size()) == 0) {
        // Every value is one of the four: the code is picked without branches,
        // and c0, c1, c2 are all called.
        pick_codes(heads[i].values, c0, c1, c2, dst);
        called += n.n0 + n.n1 + n.n2;
        csum += n.n0 * static_cast<uint64_t>(c0) + n.n1 * static_cast<uint64_t>(c1) +
                n.n2 * static_cast<uint64_t>(c2);
      } else {
        for (const float f : heads[i].values) {
          const int8_t c =
              f == 0.0f ? c0 : f == 1.0f ? c1 : f == 2.0f ? c2 : f == kMissingDosage ? int8_t{-9} : code_of(f);
          *dst++ = c;
          if (c >= 0 && c <= 2) {
            ++called;
            csum += static_cast<uint64_t>(c);
          }
        }
      }
    }
    // The merged row's missing rate and MAF, by the rule of every reader (a
    // row of no sample counts as all missing).
    const SiteQcDrop drop = site_qc_decide(std::max<size_t>(codes.size(), 1), called, static_cast<double>(csum), 0,
                                           false, maf, geno, 0.0f).drop;
    if (drop != SiteQcDrop::None) {
      ++(drop == SiteQcDrop::Missing ? st.n_sites_dropped_geno : st.n_sites_dropped_maf);
      QV_TRY(advance_members());
      continue;
    }
    if (!seen.written) {
      if (auto s = writer.check_site(best_site); !s)
        return err(fmt::format("{}: {}", inputs[best].last_site_location(), s.error().msg));
      const char ref = flip ? A : R, alt = flip ? R : A;
      QV_TRY(writer.write(best_site, std::string_view(&ref, 1), std::string_view(&alt, 1), codes));
      seen.written = true;
      ++st.n_sites_written;
    }
    QV_TRY(advance_members());
  }
  QV_TRY(writer.finish());
  return st;
}

}  // namespace

Result<MergeStats> merge_genotypes_files(std::span<const std::string> paths, const MergeOutputOpener& open_output,
                                         float maf, float geno) {
  const std::vector<std::string> names(paths.begin(), paths.end());
  // Set when a run had to start over: the order it fixed.
  std::optional<std::vector<std::string>> fixed_order;
  for (;;) {
    std::vector<MergeInput> inputs;
    inputs.reserve(paths.size());
    for (const std::string& p : paths) {
      auto in = open_merge_input(p);
      if (!in.ok()) return in.take_error();
      inputs.push_back(std::move(in.value()));
    }
    std::vector<bool> regular;
    for (const MergeInput& in : inputs) regular.push_back(is_regular_input(in));
    auto writer = open_output(inputs);
    if (!writer.ok()) return writer.take_error();
    std::optional<MergeChromOrder> order;
    if (fixed_order)
      order.emplace(names, *fixed_order);
    else
      order.emplace(names, regular,
                    [&](size_t i, const auto& on_record) { return scan_input_chroms(inputs[i], on_record); });
    auto run = [&]() -> Result<MergeStats> {
      for (size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].bed) QV_TRY(order->add_bim(i, inputs[i].bed->sites()));
        else order->add_contigs(i, inputs[i].contigs);
      }
      order->start();
      return merge_walk(inputs, writer.value(), maf, geno, *order);
    };
    auto stats = run();
    // Records a damaged gzip member made may be what refused the merge: that
    // member's failure is the error. (A walk that starts over with the order
    // it fixed meets such a member again.)
    if (!stats.ok() && !order->restart_order()) return blame_damaged_input(inputs, stats.take_error());
    if (stats.ok()) return stats;
    // The unfinished output is dropped with its writer; every input is read
    // again from the start, which one that is not a regular file cannot be.
    for (size_t i = 0; i < inputs.size(); ++i)
      if (!regular[i])
        return second_read_refusal(paths[i], stats.error().msg);
    fixed_order = *order->restart_order();
  }
}

}  // namespace qv
