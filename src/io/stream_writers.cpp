/*
 * Writes genotype chunks to HapMap or VCF text, to PLINK .bed/.bim/.fam files, and association
 * results to TSV, each through a stream object. Every write_chunk validates the shape and column
 * text before writing anything. A file failure is recorded in failure_, so a later write or flush
 * returns it again. GenotypeTextStream formats lines in parallel and tracks their end offsets, so
 * that after a failure written_snps_ counts only lines that reached the file; PlinkStream derives
 * the same count from the size of the .bed. open or create must succeed before any write, and
 * close or finish ends the stream.
 */
#include "io/stream_writers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include "stats/parallel.h"
#include <tbb/task_group.h>

#include "io/assoc_tsv.h"
#include "io/plink_common.h"
#include "io/vcf_text.h"

namespace qv {

namespace {

// BED bits of a code: 0 -> 00, 1 -> 10, 2 -> 11, anything else -> 01.
constexpr std::array<uint8_t, 256> kBedBits = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 1;
  t[0] = 0;
  t[1] = 2;
  t[2] = 3;
  return t;
}();

// The cast to uint8_t sends negative codes to entries 128-255, all of which hold 01.
uint8_t bed_bits(int8_t code) { return kBedBits[static_cast<uint8_t>(code)]; }

// The value as a quoted literal with its control characters escaped.
std::string quoted(std::string_view v) {
  // Example: a tab inside the text becomes backslash-t, and byte 0x01 becomes \x01, all inside
  // single quotes.
  std::string out = "'";
  for (char c : v) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  out += "'";
  return out;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

template <class Name>
Status check_column_text(std::string_view v, ColumnText rule, Name&& name) {
  // Tab-separated columns may hold spaces but no tab, LF or CR. The other rule forbids every ASCII
  // white-space character and also the empty text.
  if (rule == ColumnText::TabSeparated) {
    if (v.find_first_of("\t\n\r") == std::string_view::npos) return ok_status();
    return err(ErrKind::Value, fmt::format("{} must not contain a tab, line feed or carriage return: {}", name(),
                                           quoted(v)));
  }
  bool ok = !v.empty();
  for (char c : v) ok = ok && !is_ascii_space(c);
  if (ok) return ok_status();
  return err(ErrKind::Value, fmt::format("{} must be a non-empty text without white space: {}", name(), quoted(v)));
}

Status shape_checks(uint64_t n_samples, const GenotypeChunkView& chunk, size_t n_sites) {
  // Both checks come first in every write_chunk, so a mismatched chunk writes nothing.
  if (chunk.cols != n_samples)
    return err(ErrKind::Value, fmt::format("n_samples mismatch: writer expects {}, got {}", n_samples, chunk.cols));
  if (chunk.rows != n_sites)
    return err(ErrKind::Value, fmt::format("sites length mismatch: sites={}, m_chunk={}", n_sites, chunk.rows));
  return ok_status();
}

Status io(Status s) {
  if (s.ok()) return s;
  return io_error_to_pyerr(s.take_error());
}

// A failed write, flush or close of the file at `path` (file_error_to_pyerr).
Status on_file(Status s, const std::string& path) {
  if (s.ok()) return s;
  return file_error_to_pyerr(s.take_error(), path);
}

}  // namespace

char hapmap_allele_letter(std::string_view allele) {
  // Example: "gt" gives G. An empty allele, or one that starts with any other letter, gives N.
  if (allele.empty()) return 'N';
  char c = allele[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return (c == 'A' || c == 'C' || c == 'G' || c == 'T') ? c : 'N';
}

void pack_bed_row(const int8_t* codes, ptrdiff_t stride, size_t n_samples, uint8_t* out) {
  // Four samples go in each byte, with sample 4k+j in bits 2j. Example: 6 samples fill one full
  // byte, plus a second byte with 2 used pairs and its top 4 bits set to 00.
  const size_t full = n_samples / 4;
  for (size_t k = 0; k < full; ++k) {
    // The stride lets the codes be read from a column of a column-major chunk as well as from a
    // contiguous row.
    const int8_t* c = codes + static_cast<ptrdiff_t>(4 * k) * stride;
    out[k] = static_cast<uint8_t>(bed_bits(c[0]) | bed_bits(c[stride]) << 2 | bed_bits(c[2 * stride]) << 4 |
                                  bed_bits(c[3 * stride]) << 6);
  }
  const size_t rem = n_samples % 4;
  if (rem == 0) return;
  uint8_t v = 0;  // spare pairs 00
  for (size_t j = 0; j < rem; ++j)
    v = static_cast<uint8_t>(v | bed_bits(codes[static_cast<ptrdiff_t>(4 * full + j) * stride]) << (2 * j));
  out[full] = v;
}

Status check_sample_id_texts(std::span<const std::string> ids, ColumnText rule) {
  for (size_t i = 0; i < ids.size(); ++i)
    QV_TRY(check_column_text(ids[i], rule, [&] { return fmt::format("sample_ids[{}]", i); }));
  return ok_status();
}

Status check_sample_ids_unique(std::span<const std::string> ids, std::string_view output) {
  const SampleIdLocation where{[](uint64_t i) { return fmt::format("sample_ids[{}]", i); }};
  // The refusal's message is kept, and its kind is recast as ValueError.
  if (Status s = refuse_repeated_sample_id(ids, output, where); !s) return err(ErrKind::Value, s.error().msg);
  return ok_status();
}

Status check_site_texts(std::span<const SiteInfo> sites, ColumnText rule) {
  for (size_t i = 0; i < sites.size(); ++i) {
    const SiteInfo& s = sites[i];
    QV_TRY(check_column_text(s.chrom, rule, [&] { return fmt::format("sites[{}].chrom", i); }));
    QV_TRY(check_column_text(s.ref_allele, rule, [&] { return fmt::format("sites[{}].ref_allele", i); }));
    QV_TRY(check_column_text(s.alt_allele, rule, [&] { return fmt::format("sites[{}].alt_allele", i); }));
  }
  return ok_status();
}

Status check_vcf_position(const SiteInfo& site) {
  // Position 0 passes. Only negative positions are refused.
  if (site.pos >= 0) return ok_status();
  return err(fmt::format("site {}:{} cannot be written to a VCF: its position is negative", site.chrom, site.pos));
}

// ---------------------------------------------------------------------------
// HapMap and VCF.

namespace {

constexpr std::string_view kHapMapHeader =
    "rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\tpanelLSID\tQCcode";
constexpr std::string_view kVcfHeader =
    "##fileformat=VCFv4.2\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";

// The lines of a chunk are formatted in blocks of about kTextBlockBytes on
// the process-wide pool, in groups of about kTextGroupBytes: the pool
// formats the next group while the calling thread hands the current one to
// the sink in one gathered write, so a chunk costs two groups of memory
// whatever its size. A chunk of one block is formatted on the calling
// thread. (bench/stream_writers.py: a 630 MB VCF from 427 samples is written
// 4x faster than line by line into the sink's buffer.)
constexpr size_t kTextBlockBytes = size_t{256} << 10;
constexpr size_t kTextGroupBytes = size_t{4} << 20;

void append_hapmap_line(std::string& out, const GenotypeChunkView& chunk, size_t i, const SiteInfo& s) {
  const char a = hapmap_allele_letter(s.ref_allele);
  char b = hapmap_allele_letter(s.alt_allele);
  // HapMap needs two different letters. When ref and alt map to the same letter, alt becomes C if
  // that letter is A and A otherwise; for example, N/N becomes N/A.
  if (b == a) b = a == 'A' ? 'C' : 'A';
  fmt::format_to(std::back_inserter(out), "{}_{}\t{}/{}\t{}\t{}\t+\t.\t.\t.\t.\t.\t.", s.chrom, s.pos, a, b, s.chrom,
                 s.pos);
  // Each call is three bytes, a tab and two letters: code 0 gives aa, 1 gives ab, 2 gives bb and
  // anything else gives NN.
  const std::array<char, 3> calls[4] = {{'\t', a, a}, {'\t', a, b}, {'\t', b, b}, {'\t', 'N', 'N'}};
  const size_t start = out.size();
  // The line is sized once and filled in place: three bytes per sample plus the newline.
  out.resize(start + 3 * chunk.cols + 1);
  char* p = out.data() + start;
  const int8_t* row = chunk.row(i);
  for (size_t j = 0; j < chunk.cols; ++j) {
    const int8_t c = row[static_cast<ptrdiff_t>(j) * chunk.col_stride];
    std::memcpy(p + 3 * j, calls[(c >= 0 && c <= 2) ? c : 3].data(), 3);
  }
  p[3 * chunk.cols] = '\n';
}

void append_vcf_line(std::string& out, const GenotypeChunkView& chunk, size_t i, const SiteInfo& s) {
  append_vcf_fixed_columns(out, s, s.ref_allele, s.alt_allele);
  const size_t start = out.size();
  out.resize(start + kVcfCallBytes * chunk.cols + 1);
  char* end = put_vcf_calls(out.data() + start, chunk.row(i), chunk.col_stride, chunk.cols);
  *end = '\n';
}

}  // namespace

Result<GenotypeTextStream> GenotypeTextStream::open(GenotypeTextFormat format, const std::string& path,
                                                    std::span<const std::string> sample_ids) {
  // Sample ids must be non-empty, free of tab, LF and CR, and unique, all before the file is
  // created.
  if (sample_ids.empty()) return err(ErrKind::Value, "sample_ids is empty");
  QV_TRY(check_sample_id_texts(sample_ids, ColumnText::TabSeparated));
  QV_TRY(check_sample_ids_unique(sample_ids, format == GenotypeTextFormat::HapMap ? "a HapMap file" : "a VCF"));
  auto sink = open_output_sink(path);
  if (!sink.ok()) return io_error_to_pyerr(sink.take_error());
  GenotypeTextStream w;
  w.format_ = format;
  w.path_ = path;
  w.sink_.emplace(std::move(sink.value()));
  w.sink_->set_compression_pool(&global_pool());
  w.n_samples_ = sample_ids.size();
  OutputSink& out = *w.sink_;
  const std::string_view header = format == GenotypeTextFormat::HapMap ? kHapMapHeader : kVcfHeader;
  QV_TRY(on_file(out.write(header), path));
  // taken_bytes_ counts the header, then each tab and id, and finally the newline, making it the
  // file offset where the first data line starts. The entries of line_ends_ are absolute offsets
  // built on it.
  w.taken_bytes_ = header.size() + 1;
  for (const auto& id : sample_ids) {
    QV_TRY(on_file(out.write("\t", 1), path));
    QV_TRY(on_file(out.write(id), path));
    w.taken_bytes_ += 1 + id.size();
  }
  QV_TRY(on_file(out.write("\n", 1), path));
  return w;
}

Status GenotypeTextStream::write_lines(const GenotypeChunkView& chunk, std::span<const SiteInfo> sites) {
  const size_t call_bytes = format_ == GenotypeTextFormat::HapMap ? 3 : kVcfCallBytes;
  // Example: HapMap with 1000 samples gives line_bytes 3064, block_rows 262144/3064 = 85, and
  // group_rows (4194304/3064 = 1368)/85 = 16 blocks, that is 1360 rows.
  const size_t line_bytes = 64 + call_bytes * chunk.cols;  // about; the fixed columns vary
  const size_t block_rows = std::max<size_t>(1, kTextBlockBytes / line_bytes);
  const size_t group_rows = std::max<size_t>(1, kTextGroupBytes / line_bytes / block_rows) * block_rows;
  const size_t n_groups = (chunk.rows + group_rows - 1) / group_rows;
  auto format_group = [&](size_t g, TextGroup& group) {
    // The last group can be shorter than group_rows.
    const size_t g0 = g * group_rows, rows = std::min(group_rows, chunk.rows - g0);
    group.n_blocks = (rows + block_rows - 1) / block_rows;
    // Blocks are grown but never shrunk, and clear keeps a string's capacity, so the block buffers
    // are reused across groups and chunks.
    if (group.blocks.size() < group.n_blocks) group.blocks.resize(group.n_blocks);
    group.line_ends.resize(rows);
    auto format_block = [&](size_t b) {
      std::string& text = group.blocks[b];
      text.clear();
      const size_t r1 = std::min(rows, (b + 1) * block_rows);
      for (size_t r = b * block_rows; r < r1; ++r) {
        const size_t i = g0 + r;
        if (format_ == GenotypeTextFormat::HapMap)
          append_hapmap_line(text, chunk, i, sites[i]);
        else
          append_vcf_line(text, chunk, i, sites[i]);
        // Each value starts as the end of line r within its own block. The loop below adds the
        // lengths of the earlier blocks.
        group.line_ends[r] = text.size();
      }
    };
    if (group.n_blocks == 1) {
      format_block(0);
    } else {
      pool_for(size_t{0}, group.n_blocks, format_block);
    }
    // Line ends in the group's text, the blocks laid end to end.
    size_t offset = 0;
    for (size_t b = 0; b < group.n_blocks; ++b) {
      const size_t r1 = std::min(rows, (b + 1) * block_rows);
      for (size_t r = b * block_rows; r < r1; ++r) group.line_ends[r] += offset;
      offset += group.blocks[b].size();
    }
  };
  // A single block is formatted on the calling thread. Otherwise group 0 is formatted on the pool
  // before the write loop starts.
  if (n_groups == 1 && chunk.rows <= block_rows) {
    format_group(0, groups_[0]);
  } else {
    run_in_global_pool([&] { format_group(0, groups_[0]); });
  }
  // next runs the formatting of group g+1 while group g is written. The two groups_ buffers
  // alternate, so group g+1 reuses the buffer of group g-1, which has already been written.
  PoolTasks next;
  bool formatting = false;
  // Never leave with the next group still being formatted.
  auto join = [&] {
    if (formatting) run_in_global_pool([&] { next.wait(); });
    formatting = false;
  };
  std::vector<std::string_view> parts;
  for (size_t g = 0; g < n_groups; ++g) {
    // Waits for group g, which was started on the previous pass, before starting group g+1. At
    // most one formatting task is alive at any time.
    if (g > 0) join();
    if (g + 1 < n_groups) {
      TextGroup& later = groups_[(g + 1) % 2];
      // g is captured by value. The references stay valid because every exit from the loop passes
      // through join.
      enter_arena(global_pool(), [&, g] {
        next.run([&, g] {
          PoolScope scope;
          format_group(g + 1, later);
        });
      });
      formatting = true;
    }
    const TextGroup& group = groups_[g % 2];
    parts.clear();
    for (size_t b = 0; b < group.n_blocks; ++b) parts.emplace_back(group.blocks[b]);
    size_t taken = 0;
    Status s = sink_->write_gathered(parts, &taken);
    // The lines the sink took whole count, also when it failed part-way.
    const size_t n_taken =
        std::upper_bound(group.line_ends.begin(), group.line_ends.end(), taken) - group.line_ends.begin();
    written_snps_ += n_taken;
    // Taken lines are kept by their end offset in the whole file until the sink reports those
    // bytes as in the file.
    for (size_t r = 0; r < n_taken; ++r) line_ends_.push_back(taken_bytes_ + group.line_ends[r]);
    taken_bytes_ += taken;
    drop_lines_in_file();
    if (!s.ok()) {
      join();
      return s;
    }
  }
  // Nothing of the chunk is compressed after the call returns.
  Status s = sink_->settle();
  drop_lines_in_file();
  return s;
}

void GenotypeTextStream::drop_lines_in_file() {
  const uint64_t in_file = sink_->bytes_in_file();
  while (!line_ends_.empty() && line_ends_.front() <= in_file) line_ends_.pop_front();
}

// On failure, lines the sink took that never reached the file are subtracted from written_snps_,
// so it counts only lines in the file.
Status GenotypeTextStream::keep(Status s) {
  if (s.ok()) return s;
  s = on_file(std::move(s), path_);
  (void)failure_.keep(s);
  if (sink_) drop_lines_in_file();
  written_snps_ -= line_ends_.size();
  line_ends_.clear();
  return io(std::move(s));
}

Status GenotypeTextStream::write_chunk(const GenotypeChunkView& chunk, std::span<const SiteInfo> sites) {
  if (!is_open()) return err(ErrKind::Runtime, std::string(kWriterClosedMsg));
  QV_TRY(shape_checks(n_samples_, chunk, sites.size()));
  if (chunk.rows == 0) return ok_status();
  QV_TRY(check_site_texts(sites, ColumnText::TabSeparated));
  // VCF refuses a negative position, and the message names the site's index.
  if (format_ == GenotypeTextFormat::Vcf)
    for (size_t i = 0; i < sites.size(); ++i)
      if (auto s = check_vcf_position(sites[i]); !s)
        return err(ErrKind::Value, fmt::format("sites[{}]: {}", i, s.error().msg));
  // A stream that failed before refuses every later chunk with that same failure.
  QV_TRY(io(failure_.status()));
  return keep(write_lines(chunk, sites));
}

Status GenotypeTextStream::flush() {
  if (!is_open()) return err(ErrKind::Runtime, std::string(kWriterClosedMsg));
  QV_TRY(keep(output_sink_flush(*sink_)));
  drop_lines_in_file();
  return ok_status();
}

Status GenotypeTextStream::close() {
  // A closed stream returns the stored failure, if any, each time it is closed again.
  if (!is_open()) {
    sink_.reset();
    return io(failure_.status());
  }
  // Every line goes out before the file is finished, so that a failure
  // counts what reached it.
  Status s = keep(output_sink_flush(*sink_));
  // sink_ is emptied before finishing, so the stream counts as closed whatever finish returns. A
  // flush failure takes precedence over the finish result.
  std::optional<OutputSink> sink = std::exchange(sink_, std::nullopt);
  Status finished = output_sink_finish(std::move(*sink));
  if (!s.ok()) return s;
  return failure_.keep(on_file(std::move(finished), path_));
}

// ---------------------------------------------------------------------------
// PLINK.

Result<PlinkStream> PlinkStream::create(const std::string& prefix, std::span<const std::string> sample_ids,
                                        const std::optional<std::vector<double>>& phenotype) {
  if (sample_ids.empty()) return err(ErrKind::Value, "sample_ids is empty");
  if (phenotype && phenotype->size() != sample_ids.size())
    return err(ErrKind::Value, fmt::format("phenotype length mismatch: phenotype={}, n_samples={}",
                                           phenotype->size(), sample_ids.size()));
  QV_TRY(check_sample_id_texts(sample_ids, ColumnText::SpaceSeparated));
  // The .fam is written in full before the .bed and .bim are created.
  QV_TRY(io(write_fam_file(prefix + ".fam", sample_ids, phenotype)));  // names the .fam
  PlinkStream w;
  w.bed_path_ = prefix + ".bed";
  w.bim_path_ = prefix + ".bim";
  auto bed = BufferedFile::create(w.bed_path_, kPlinkStreamBedBuffer);
  if (!bed.ok()) return err(ErrKind::IO, fmt::format("{}: {}", w.bed_path_, bed.error().msg));
  w.bed_ = std::move(bed.value());
  QV_TRY(on_file(w.bed_.write(kBedMagic, sizeof kBedMagic), w.bed_path_));
  auto bim = BufferedFile::create(w.bim_path_, kPlinkStreamBimBuffer);
  if (!bim.ok()) return err(ErrKind::IO, fmt::format("{}: {}", w.bim_path_, bim.error().msg));
  w.bim_ = std::move(bim.value());
  w.n_samples_ = sample_ids.size();
  return w;
}

Status PlinkStream::write_chunk(const GenotypeChunkView& chunk, std::span<const SiteInfo> sites) {
  QV_TRY(shape_checks(n_samples_, chunk, sites.size()));
  if (chunk.rows == 0) return ok_status();
  QV_TRY(check_site_texts(sites, ColumnText::SpaceSeparated));
  QV_TRY(io(failure_.status()));
  // All .bim lines of the chunk are written before any .bed row, so after a failure the .bim can
  // list more sites than the .bed holds rows.
  for (const SiteInfo& s : sites) QV_TRY(keep(on_file(write_bim_line(bim_, s, false), bim_path_)));
  // Each row takes ceil(cols/4) bytes; for example, 10 samples take 3.
  row_.resize((chunk.cols + 3) / 4);
  for (size_t i = 0; i < chunk.rows; ++i) {
    pack_bed_row(chunk.row(i), chunk.col_stride, chunk.cols, row_.data());
    QV_TRY(keep(on_file(bed_.write(row_.data(), row_.size()), bed_path_)));
    ++written_snps_;
  }
  return ok_status();
}

Status PlinkStream::keep(Status s) {
  if (s.ok()) return s;
  (void)failure_.keep(s);
  const uint64_t bed_bytes = bed_.bytes_in_file();
  // The rows in the file are the bytes past the magic divided by ceil(n_samples/4), and a partial
  // row is not counted. written_snps_ can only be lowered to that number, never raised.
  const uint64_t rows = bed_bytes < sizeof kBedMagic ? 0 : (bed_bytes - sizeof kBedMagic) / ((n_samples_ + 3) / 4);
  written_snps_ = std::min(written_snps_, rows);
  return io(std::move(s));
}

Status PlinkStream::flush() {
  QV_TRY(io(failure_.status()));
  QV_TRY(keep(on_file(bed_.flush(), bed_path_)));
  return keep(on_file(bim_.flush(), bim_path_));
}

Status PlinkStream::finish() {
  Status bed = on_file(bed_.close(), bed_path_);
  Status bim = on_file(bim_.close(), bim_path_);
  if (failure_.failed()) return io(failure_.status());
  return keep(!bed.ok() ? std::move(bed) : std::move(bim));
}

// ---------------------------------------------------------------------------
// Association TSV.

Result<AssocTsvStream> AssocTsvStream::create(const std::string& path, std::string_view genetic_model) {
  const auto model = parse_genetic_model(genetic_model);
  if (!model) return err(ErrKind::Value, "genetic_model must be one of: add, dom, rec, het");
  auto f = BufferedFile::create(path, kAssocStreamBuffer);
  if (!f.ok()) return err(ErrKind::IO, fmt::format("create {}: {}", path, f.error().msg));
  AssocTsvStream w;
  w.model_ = *model;
  w.path_ = path;
  w.file_ = std::move(f.value());
  return w;
}

Result<uint64_t> AssocTsvStream::write_chunk(std::span<const SiteInfo> sites, std::span<const float> maf,
                                             const StatsMatrixView& results) {
  const size_t m = sites.size();
  if (!is_open()) return err(ErrKind::Runtime, std::string(kWriterClosedMsg));
  if (maf.size() != m)
    return err(ErrKind::Value, fmt::format("maf length mismatch: maf={}, sites={}", maf.size(), m));
  if (results.rows != m)
    return err(ErrKind::Value, fmt::format("results row mismatch: results={}, sites={}", results.rows, m));
  if (results.cols < 3)
    return err(ErrKind::Value, fmt::format("results must have at least 3 columns, got {}", results.cols));
  QV_TRY(check_site_texts(sites, ColumnText::TabSeparated));
  // Three columns select the short header. Any more columns select the full header and a fourth
  // value per row. The choice made on the first chunk binds every later chunk.
  const bool with_plrt = results.cols != 3;
  if (has_plrt_) {
    if (with_plrt != *has_plrt_) return err(ErrKind::Value, "inconsistent results columns across chunks");
  }
  QV_TRY(io(failure_.status()));
  if (!has_plrt_) {
    has_plrt_ = with_plrt;
    // The header is written with the first chunk, and only after every check has passed.
    QV_TRY(failure_.keep(on_file(file_.write(with_plrt ? kAssocHeaderFull : kAssocHeaderNoPlrt), path_)));
  }
  for (size_t i = 0; i < m; ++i) {
    const SiteInfo& s = sites[i];
    const auto [a0, a1] = genetic_model_labels(model_, s.ref_allele, s.alt_allele);
    line_.clear();
    append_assoc_line(line_, s.chrom, s.pos, a0, a1, maf[i], results.at(i, 0), results.at(i, 1), results.at(i, 2),
                      with_plrt ? std::optional<double>(results.at(i, 3)) : std::nullopt);
    QV_TRY(failure_.keep(on_file(file_.write(line_), path_)));
  }
  const uint64_t room = std::numeric_limits<uint64_t>::max() - rows_written_;
  // rows_written_ stops at the largest uint64_t instead of wrapping.
  rows_written_ += std::min<uint64_t>(m, room);
  return uint64_t{m};
}

Status AssocTsvStream::flush() {
  if (!is_open()) return err(ErrKind::Runtime, std::string(kWriterClosedMsg));
  return failure_.keep(on_file(file_.flush(), path_));
}

Status AssocTsvStream::close() {
  // file_ is moved out, so a second close finds it closed and returns the stored failure.
  BufferedFile f = std::move(file_);
  if (!f.is_open()) return io(failure_.status());
  return failure_.keep(on_file(f.close(), path_));
}

}  // namespace qv
