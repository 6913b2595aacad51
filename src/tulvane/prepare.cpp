#include "tulvane/prepare.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <exception>
#include <memory>
#include <semaphore>
#include <variant>

#include "stats/parallel.h"

#include "io/atomic_file.h"
#include "io/bedsource.h"
#include "io/matrixsrc.h"
#include "io/plink_common.h"
#include "io/vcfhmp.h"
#include "math/bedmath.h"
#include "tulvane/binfile.h"
#include "tulvane/encode.h"

namespace qv {

namespace {

enum class BinInputKind : uint8_t { Auto, Bfile, Vcf, Hmp, File };

constexpr size_t kBatchRows = 1024;
constexpr uint64_t kChunkValues = uint64_t{1} << 24;  // decoded values per PLINK chunk
constexpr uint64_t kMaxChunkRows = 4096;

Error value_error(std::string msg) { return err(ErrKind::Value, std::move(msg)); }
Error runtime(std::string msg) { return err(ErrKind::Runtime, std::move(msg)); }

uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t s;
  return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<uint64_t>::max() : s;
}

Result<BinInputKind> parse_input_kind(std::string_view text) {
  const std::string k = ascii_lower(trim_ws(text));
  if (k.empty() || k == "auto") return BinInputKind::Auto;
  if (k == "bfile" || k == "plink" || k == "bed") return BinInputKind::Bfile;
  if (k == "vcf") return BinInputKind::Vcf;
  if (k == "hmp" || k == "hapmap") return BinInputKind::Hmp;
  if (k == "file" || k == "txt" || k == "npy" || k == "bin") return BinInputKind::File;
  return value_error("input_kind must be one of: auto, bfile, vcf, hmp, file");
}

Result<BinEncodeMode> parse_mode(std::string_view text) {
  const std::string m = ascii_lower(trim_ws(text));
  if (m == "bin" || m == "bin02") return BinEncodeMode::Bin;
  if (m == "mbin") return BinEncodeMode::Mbin;
  return value_error("mode must be one of: bin, mbin");
}

using AnySource = std::variant<BedSource, std::unique_ptr<VcfSource>, std::unique_ptr<HmpSource>, MatrixSource>;

// The opened input with the files it reads (for the output check).
struct OpenedInput {
  AnySource source;
  std::vector<std::string> files;
};

// `pool`: for checking a PLINK set's .bim in parallel, or null.
Result<OpenedInput> open_input(BinInputKind kind, const std::string& path, tbb::task_arena* pool) {
  if (kind == BinInputKind::Auto) {
    auto named = named_genotype_input_kind(path, normalize_plink_prefix(path), "; choose one with input_kind");
    if (!named) return runtime(named.error().msg);
    if (!*named) kind = BinInputKind::File;
    else if (**named == GenotypeSourceKind::Bed) kind = BinInputKind::Bfile;
    else kind = **named == GenotypeSourceKind::Vcf ? BinInputKind::Vcf : BinInputKind::Hmp;
  }
  switch (kind) {
    case BinInputKind::Bfile: {
      const std::string prefix = normalize_plink_prefix(path);
      auto s = open_bed_source_text_sites(prefix, 0.0f, 1.0f, 0.02f, pool);
      if (!s) return runtime(s.error().msg);
      return OpenedInput{std::move(*s), {prefix + ".bed", prefix + ".bim", prefix + ".fam"}};
    }
    case BinInputKind::Vcf: {
      auto s = open_vcf_source(path, false, false, 0.0f, 1.0f, 0.02f);
      if (!s) return runtime(s.error().msg);
      return OpenedInput{std::move(*s), {path}};
    }
    case BinInputKind::Hmp: {
      auto s = open_hmp_source(path, false, false, 0.0f, 1.0f, 0.02f);
      if (!s) return runtime(s.error().msg);
      return OpenedInput{std::move(*s), {path}};
    }
    default: {
      auto s = open_matrix_source(path, std::nullopt);
      if (!s) return runtime(s.error().msg);
      std::vector<std::string> files = s->files;
      files.push_back(path);
      return OpenedInput{std::move(*s), std::move(files)};
    }
  }
}

const std::vector<std::string>& source_ids(const AnySource& s) {
  return std::visit(
      [](const auto& src) -> const std::vector<std::string>& {
        if constexpr (requires { src->sample_ids(); }) return src->sample_ids();
        else return src.sample_ids();
      },
      s);
}

// The input's VCF or HapMap source, or null.
const TextGenotypeSource* text_source(const AnySource& s) {
  if (const auto* vcf = std::get_if<std::unique_ptr<VcfSource>>(&s)) return vcf->get();
  if (const auto* hmp = std::get_if<std::unique_ptr<HmpSource>>(&s)) return hmp->get();
  return nullptr;
}

// The file that lists the input's sample IDs (a matrix's sample sidecar).
std::string sample_id_file(const AnySource& s) {
  if (const auto* text = text_source(s)) return text->path();
  if (const auto* bed = std::get_if<BedSource>(&s)) return bed->prefix() + ".fam";
  return std::get<MatrixSource>(s).id_path;
}

// Output side of one call: the writer and the counters.
struct Sink {
  BinFileWriter writer;
  uint64_t sites_seen = 0;
  uint64_t sites_kept = 0;
  uint64_t rows_tracked = 0;

  Status take(Result<EncodedSite>& r) {
    sites_seen = sat_add(sites_seen, 1);
    if (!r) return runtime(r.error().msg);
    if (!*r) return ok_status();
    const auto& rows = **r;
    sites_kept = sat_add(sites_kept, 1);
    rows_tracked = sat_add(rows_tracked, rows.size());
    if (Status st = write_bin_rows(writer, rows); !st) return runtime(st.error().msg);
    return ok_status();
  }
};

// The feature rows and site-sidecar lines of a run of consecutive SNPs, in
// SNP order: the rows back to back in `bits`, the lines in `sites`. Its
// buffers are kept from one chunk to the next, so that a site costs no
// allocation of its own.
struct EncodedRun {
  std::vector<uint8_t> bits;
  std::string sites;
  uint64_t seen = 0;
  uint64_t kept = 0;
  uint64_t rows = 0;
  std::optional<uint64_t> failed;  // the SNP whose bytes could not be read

  void clear() {
    bits.clear();
    sites.clear();
    seen = kept = rows = 0;
    failed.reset();
  }
};

// PLINK rows encoded straight from their 2-bit codes: the per-site QC from
// the code counts, then each output bit from its code. Gives exactly the rows
// of decoding to dosages and encoding those (bench/tulvane_prepare.py: the
// dosage road spent most of its time classifying floats one by one).
class BedCodeEncoder {
 public:
  BedCodeEncoder(const BinEncodeSettings& settings, bool identity, std::span<const uint64_t> indices)
      : s_(settings), identity_(identity), idx_(indices) {
    for (int set = 0; set < 16; ++set)
      for (int b = 0; b < 256; ++b) {
        uint8_t nib = 0;
        for (int k = 0; k < 4; ++k)
          if (set >> ((b >> (2 * k)) & 3) & 1) nib |= static_cast<uint8_t>(1u << k);
        nib_[set][b] = nib;
      }
  }

  // Appends the rows of one SNP that passes the QC, with their site lines, to
  // `out`. `row`: the n_src_samples codes of the SNP (PLINK order: sample j at
  // bits 2 * (j % 4) of byte j / 4).
  void encode(const uint8_t* row, uint64_t n_src_samples, const BimSiteFields& site, EncodedRun& out) const {
    const uint64_t n = identity_ ? n_src_samples : idx_.size();
    std::array<uint64_t, 4> code_n{};  // 00 hom ref, 01 missing, 10 het, 11 hom alt
    if (identity_) {
      code_n = packed_row_counts_by_code(row, n);
    } else {
      for (uint64_t j : idx_) ++code_n[code_at(row, j)];
    }
    const uint64_t called = code_n[0] + code_n[2] + code_n[3];
    const double sum = static_cast<double>(code_n[2] + 2 * code_n[3]);
    const SiteQcDecision d = site_qc_decide(n, called, sum, 0, false, s_.maf, s_.max_missing, s_.het);
    if (!d.keep) return;
    // Class of each code value after the turn and the fill; -1: not called.
    int cls[4] = {d.flip ? 2 : 0, -1, 1, d.flip ? 0 : 2};
    if (s_.impute) {
      const float mean = called == 0 ? 0.0f : static_cast<float>(d.sum / static_cast<double>(called));
      cls[1] = mean < 0.5f ? 0 : (mean < 1.5f ? 1 : 2);
    }
    uint64_t c[3] = {0, 0, 0};
    for (int code = 0; code < 4; ++code)
      if (cls[code] >= 0) c[cls[code]] += code_n[code];
    auto codes_of = [&](auto&& in_class) {
      int set = 0;
      for (int code = 0; code < 4; ++code)
        if (in_class(cls[code])) set |= 1 << code;
      return set;
    };
    // The line start shared by the site's rows: chrom, position, the allele
    // not counted after the turn.
    char pos[16];
    const auto pos_end = std::to_chars(pos, pos + sizeof pos, parse_site_position(site.pos)).ptr;
    const std::string_view alt = d.flip ? site.ref : site.alt;
    const std::string_view ref = d.flip ? site.alt : site.ref;
    auto add_row = [&](int set, std::string_view kind) {
      add_bits(row, n, set, out.bits);
      append_bin_site_line(out.sites, site.chrom, std::string_view(pos, pos_end), ref, alt, kind);
      ++out.rows;
    };
    if (s_.mode == BinEncodeMode::Mbin) {
      ++out.kept;
      add_row(codes_of([](int k) { return k >= 1; }), "DOM");
      add_row(codes_of([](int k) { return k == 2; }), "REC");
      add_row(codes_of([](int k) { return k == 1; }), "HET");
      return;
    }
    const uint64_t called_now = c[0] + c[1] + c[2];
    if (called_now == 0) return;
    if (qc_rate_above(static_cast<double>(c[1]) / static_cast<double>(called_now), s_.het)) return;
    ++out.kept;
    add_row(c[2] <= c[0] ? codes_of([](int k) { return k == 2; }) : codes_of([](int k) { return k != 0; }), "BIN");
  }

 private:
  static int code_at(const uint8_t* row, uint64_t j) { return (row[j >> 2] >> (2 * (j & 3))) & 3; }

  // Appends one row of row_bytes bytes: bit j set when the code of output
  // sample j is in `set` (bit per code value).
  void add_bits(const uint8_t* row, uint64_t n, int set, std::vector<uint8_t>& out) const {
    const size_t at = out.size();
    out.resize(at + s_.row_bytes);  // zeros
    uint8_t* bits = out.data() + at;
    if (identity_) {
      const uint8_t* nib = nib_[set];
      const uint64_t full = n / 8;
      for (uint64_t o = 0; o < full; ++o)
        bits[o] = static_cast<uint8_t>(nib[row[2 * o]] | (nib[row[2 * o + 1]] << 4));
      for (uint64_t j = full * 8; j < n; ++j)
        if (set >> code_at(row, j) & 1) bits[j >> 3] |= static_cast<uint8_t>(1u << (j & 7));
    } else {
      for (uint64_t j = 0; j < n; ++j)
        if (set >> code_at(row, idx_[j]) & 1) bits[j >> 3] |= static_cast<uint8_t>(1u << (j & 7));
    }
  }

  BinEncodeSettings s_;
  bool identity_;
  std::span<const uint64_t> idx_;
  uint8_t nib_[16][256];
};

// SNPs per run: enough for the pool's tasks to outweigh their cost, few
// enough for a 4096-SNP chunk to spread over every worker.
constexpr uint64_t kRunSnps = 64;

// SNPs [c0, c1) into runs[0 ..) of kRunSnps SNPs each; in parallel on the
// current arena when `parallel`.
void encode_bed_chunk(const BedSource& src, const BedCodeEncoder& enc, uint64_t c0, uint64_t c1,
                      std::vector<EncodedRun>& runs, bool parallel) {
  const uint64_t n_runs = (c1 - c0 + kRunSnps - 1) / kRunSnps;
  if (runs.size() < n_runs) runs.resize(n_runs);
  auto run = [&](uint64_t r) {
    EncodedRun& out = runs[r];
    out.clear();
    const uint64_t end = std::min(c1, c0 + (r + 1) * kRunSnps);
    for (uint64_t i = c0 + r * kRunSnps; i < end; ++i) {
      const uint8_t* row = src.row_bytes(i);
      if (!row) {
        out.failed = i;
        return;
      }
      ++out.seen;
      enc.encode(row, src.n_samples(), src.bim_text().fields(i), out);
    }
  };
  if (parallel) pool_for(uint64_t{0}, n_runs, run);
  else
    for (uint64_t r = 0; r < n_runs; ++r) run(r);
}

// Writes the first n_runs runs in order, with one gathered write per file.
Status write_bed_runs(std::span<const EncodedRun> runs, bool identity, Sink& sink) {
  std::vector<std::string_view> bits, lines;
  bits.reserve(runs.size());
  lines.reserve(runs.size());
  uint64_t rows = 0;
  for (const EncodedRun& r : runs) {
    if (r.failed) {
      // The rows before it need not be written: the failure drops the output.
      sink.sites_seen = sat_add(sink.sites_seen, r.seen + 1);
      return runtime(identity ? fmt::format("BED decode failed at row {}", *r.failed)
                              : fmt::format("BED decode with sample selection failed at row {}", *r.failed));
    }
    sink.sites_seen = sat_add(sink.sites_seen, r.seen);
    sink.sites_kept = sat_add(sink.sites_kept, r.kept);
    sink.rows_tracked = sat_add(sink.rows_tracked, r.rows);
    rows += r.rows;
    bits.emplace_back(reinterpret_cast<const char*>(r.bits.data()), r.bits.size());
    lines.emplace_back(r.sites);
  }
  if (Status st = write_bin_row_block(sink.writer, bits, lines, rows); !st) return runtime(st.error().msg);
  return ok_status();
}

uint64_t bed_chunk_rows(uint64_t n_samples) {
  return n_samples > kChunkValues ? 1 : std::min(kChunkValues / n_samples, kMaxChunkRows);
}

Status encode_bed_serial(const BedSource& src, const BedCodeEncoder& enc, bool identity, uint64_t n_samples,
                         Sink& sink) {
  QV_TRY(src.check_mapped());  // one pass over a whole map
  const uint64_t chunk_rows = bed_chunk_rows(n_samples);
  std::vector<EncodedRun> runs;
  for (uint64_t c0 = 0; c0 < src.n_snps(); c0 += chunk_rows) {
    const uint64_t c1 = std::min(src.n_snps(), c0 + chunk_rows);
    encode_bed_chunk(src, enc, c0, c1, runs, false);
    QV_TRY(write_bed_runs(std::span(runs).first((c1 - c0 + kRunSnps - 1) / kRunSnps), identity, sink));
  }
  return ok_status();
}

// PLINK input on the pool: chunks of SNPs encoded in parallel from the map and
// written in index order by the calling thread, which writes chunk k while
// the pool encodes chunk k + 1.
Status encode_bed_on_pool(const BedSource& src, const BedCodeEncoder& enc, bool identity, uint64_t n_samples,
                          tbb::task_arena& pool, Sink& sink) {
  const uint64_t chunk_rows = bed_chunk_rows(n_samples);
  const uint64_t n_snps = src.n_snps();
  auto n_runs = [&](uint64_t c0) { return (std::min(n_snps, c0 + chunk_rows) - c0 + kRunSnps - 1) / kRunSnps; };
  auto encode_chunk = [&](uint64_t c0, std::vector<EncodedRun>& out) {
    encode_bed_chunk(src, enc, c0, std::min(n_snps, c0 + chunk_rows), out, true);
  };
  if (n_snps == 0) return ok_status();
  std::vector<EncodedRun> cur, next;
  QV_TRY(src.check_mapped());  // before each chunk
  run_in_arena(pool, [&] { encode_chunk(0, cur); });
  for (uint64_t c0 = 0; c0 < n_snps; c0 += chunk_rows) {
    const uint64_t c_next = c0 + chunk_rows;
    std::binary_semaphore done{0};
    std::exception_ptr failure;
    const bool ahead = c_next < n_snps;
    if (ahead) QV_TRY(src.check_mapped());
    if (ahead)
      enqueue_in_arena(pool, [&] {
        PoolScope scope;
        try {
          encode_chunk(c_next, next);
        } catch (...) {
          failure = std::current_exception();
        }
        done.release();
      });
    Status written = ok_status();
    {
      // The task uses this frame's locals: waited for also when the write
      // throws.
      struct WaitTask {
        std::binary_semaphore& done;
        bool ahead;
        ~WaitTask() {
          if (ahead) done.acquire();
        }
      } wait_task{done, ahead};
      written = write_bed_runs(std::span(cur).first(n_runs(c0)), identity, sink);
    }
    if (failure) std::rethrow_exception(failure);
    if (!written) return written;
    std::swap(cur, next);
  }
  return ok_status();
}

// VCF, HapMap and matrix rows in batches of kBatchRows.
template <class Next>
Status encode_streamed(Next&& next, const SampleSelection& sel, bool identity, const BinEncodeSettings& settings,
                       tbb::task_arena* pool, Sink& sink) {
  std::vector<GenotypeRow> batch;
  batch.reserve(kBatchRows);
  auto flush = [&]() -> Status {
    auto encoded = encode_bin_batch(std::move(batch), settings, pool);
    batch = {};
    batch.reserve(kBatchRows);
    if (!encoded) return runtime(encoded.error().msg);
    for (auto& site : *encoded) {
      Result<EncodedSite> r = std::move(site);
      QV_TRY(sink.take(r));
    }
    return ok_status();
  };
  for (;;) {
    GenotypeRow row;
    auto got = next(row);
    if (!got) return runtime(got.error().msg);
    if (!*got) break;
    if (!identity) {
      auto cut = slice_row_samples(row.values, sel.indices);
      if (!cut) return runtime(cut.error().msg);
      row.values = std::move(*cut);
    }
    batch.push_back(std::move(row));
    if (batch.size() == kBatchRows) QV_TRY(flush());
  }
  if (!batch.empty()) QV_TRY(flush());
  return ok_status();
}

uint64_t worker_count(uint64_t threads) {
  const uint64_t cpus = usable_cpu_count();
  return std::max<uint64_t>(1, threads > 0 ? std::min(threads, cpus) : cpus);
}

}  // namespace

Result<PrepareBinCounts> prepare_input_bin(const PrepareBinArgs& a) {
  if (!(a.maf >= 0.0 && a.maf <= 0.5)) return value_error("maf must be within [0, 0.5]");
  if (!(a.geno >= 0.0 && a.geno <= 1.0)) return value_error("geno must be within [0, 1]");
  if (!(a.het >= 0.0 && a.het <= 1.0)) return value_error("het must be within [0, 1]");
  auto kind = parse_input_kind(a.input_kind);
  if (!kind) return kind.take_error();
  auto mode = parse_mode(a.mode);
  if (!mode) return mode.take_error();
  const std::string path(trim_ws(a.input_path));
  if (path.empty()) return runtime("input_path must not be empty");

  // The pool is made first, so that a PLINK set's .bim is checked on it too;
  // a pool that cannot be made is reported after the steps before its use.
  const uint64_t workers = worker_count(a.threads);
  std::optional<Result<PoolHandle>> made;
  if (workers >= 2) made.emplace(make_thread_pool(workers));
  tbb::task_arena* early_pool = made && *made ? (*made)->get() : nullptr;

  auto opened = open_input(*kind, path, early_pool);
  if (!opened) return opened.take_error();
  AnySource& source = opened->source;
  const std::string id_file = sample_id_file(source);
  auto selection = resolve_sample_selection(source_ids(source), a.sample_ids, a.sample_indices, {id_file});
  if (!selection) return runtime(selection.error().msg);
  const SampleSelection& sel = *selection;
  if (sel.indices.empty()) return value_error("selected sample set is empty");
  // Writing the output or one of its sidecars over an input file would
  // destroy it while it is read.
  const std::string outputs[] = {a.out_bin_path, bin_site_sidecar_path(a.out_bin_path),
                                 bin_id_sidecar_path(a.out_bin_path)};
  for (const std::string& out : outputs)
    if (is_same_file_as_any(out, opened->files))
      return value_error(fmt::format("out_bin_path must not be a file of the input: {}", out));
  QV_TRY(check_outputs_distinct(outputs));

  AtomicOutputSet written;
  const uint64_t n_samples = sel.indices.size();
  // Every selected sample gets its line, an ID shared with another sample
  // (a .fam repeating an IID under other FIDs) included.
  if (Status st = write_bin_id_sidecar(written, a.out_bin_path, sel.ids); !st) return runtime(st.error().msg);

  const bool identity = is_identity_selection(sel.indices, source_ids(source).size());
  BinEncodeSettings settings;
  settings.mode = *mode;
  settings.row_bytes = std::max<uint64_t>(1, n_samples / 8 + (n_samples % 8 != 0 ? 1 : 0));
  settings.impute = a.impute;
  settings.maf = static_cast<float>(a.maf);
  settings.max_missing = static_cast<float>(a.geno);
  settings.het = static_cast<float>(a.het);
  auto writer = create_bin_writer(written, a.out_bin_path, n_samples);
  if (!writer) return runtime(writer.error().msg);
  Sink sink{std::move(*writer)};

  PoolHandle pool;
  if (made) {
    if (!*made) return runtime(fmt::format("build thread pool: {}", made->error().msg));
    pool = std::move(**made);
  }

  Status encoded = std::visit(
      [&](auto& src) -> Status {
        using S = std::decay_t<decltype(src)>;
        if constexpr (std::is_same_v<S, BedSource>) {
          const BedCodeEncoder enc(settings, identity, sel.indices);
          if (!pool) return encode_bed_serial(src, enc, identity, n_samples, sink);
          return encode_bed_on_pool(src, enc, identity, n_samples, *pool, sink);
        } else if constexpr (std::is_same_v<S, MatrixSource>) {
          size_t i = src.cursor;
          QV_TRY(src.map.check());  // one pass over a whole map
          auto next = [&](GenotypeRow& row) -> Result<bool> {
            if (i >= src.n_rows) return false;
            return matrix_source_row(src, i++, row);
          };
          return encode_streamed(next, sel, identity, settings, pool.get(), sink);
        } else {
          // A read error of a text source names the file and line and ends
          // the call; it never reads as the end of the input. A record a
          // damaged gzip member made is reported as that member's failure.
          auto next = [&](GenotypeRow& row) { return src->read_next(row); };
          Status st = encode_streamed(next, sel, identity, settings, pool.get(), sink);
          if (!st)
            if (auto damage = src->damage_behind(st.error())) return runtime(damage->msg);
          return st;
        }
      },
      source);
  if (!encoded) return encoded.take_error();

  auto header_rows = finish_bin_writer(std::move(sink.writer), n_samples);
  if (!header_rows) return runtime(header_rows.error().msg);
  if (*header_rows != sink.rows_tracked)
    return runtime(fmt::format("internal row count mismatch: header_rows={}, tracked_rows={}", *header_rows,
                               sink.rows_tracked));
  if (Status st = written.commit(); !st) return runtime(st.error().msg);
  return PrepareBinCounts{sink.sites_seen, sink.sites_kept, *header_rows, n_samples};
}

}  // namespace qv
