/*
 * Reads VCF and HapMap genotype text line by line into rows of per-sample dosages: 0, 1, 2 or
 * missing. Both openers go through start_source, which attaches a LineReader and the QC
 * thresholds. Then find_header skips to the header line and take_sample_ids fixes the sample IDs,
 * refusing duplicates. After that, read_next and next_chrom each pull the next record that carries
 * calls and check its column count against the header, and next_row turns their errors into
 * exceptions. Read errors are prefixed "{path}:{line}:", and where damage_behind is consulted, a
 * failing gzip member's error replaces the message of the line it produced.
 */
#include "io/vcfhmp.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <unordered_set>

#include <fmt/format.h>

namespace qv {

// ---------------------------------------------------------------------------
// Shared line handling.

bool TextGenotypeSource::next_row(GenotypeRow& row) {
  // The gzip member's failure, when there is one, is thrown instead of the record-level message,
  // so the cause is named rather than its symptom.
  auto r = read_next(row);
  if (!r.ok()) {
    if (auto damage = damage_behind(r.error())) throw SourceReadError(damage->msg);
    throw SourceReadError(r.error().msg);
  }
  return r.value();
}

Result<std::unique_ptr<TextGenotypeSource>> open_text_genotype_source(const std::string& path,
                                                                      GenotypeSourceKind kind,
                                                                      float het_threshold,
                                                                      std::vector<VcfContigLine>* contigs) {
  if (kind == GenotypeSourceKind::Vcf) {
    // fill_missing and het_filter are off, with maf 0 and missing rate 1, so this source neither
    // fills nor drops a site; only het_threshold is forwarded.
    auto src = open_vcf_source(path, false, false, 0.0f, 1.0f, het_threshold, contigs);
    if (!src) return src.take_error();
    return std::unique_ptr<TextGenotypeSource>(std::move(*src));
  }
  auto src = open_hmp_source(path, false, false, 0.0f, 1.0f, het_threshold);
  if (!src) return src.take_error();
  return std::unique_ptr<TextGenotypeSource>(std::move(*src));
}

std::optional<GenotypeSourceKind> text_genotype_kind(std::string_view path) {
  auto ends_with = [&](std::string_view suffix) {
    if (path.size() < suffix.size()) return false;
    const std::string_view tail = path.substr(path.size() - suffix.size());
    for (size_t i = 0; i < tail.size(); ++i) {
      const char c = tail[i];
      // Only ASCII A–Z is lowered, by adding 32; the suffixes are all lower case, so "X.VCF.GZ"
      // matches ".vcf.gz".
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != suffix[i]) return false;
    }
    return true;
  };
  for (std::string_view s : {".vcf", ".vcf.gz"})
    if (ends_with(s)) return GenotypeSourceKind::Vcf;
  for (std::string_view s : {".hmp", ".hmp.txt", ".hmp.gz", ".hmp.txt.gz"})
    if (ends_with(s)) return GenotypeSourceKind::Hmp;
  return std::nullopt;
}

namespace {
constexpr std::string_view kTwoInputsFormat = "{} names both a {} file and the PLINK set {}.bed/.bim/.fam{}";

// `path` exists; `is_folder` tells whether it is a folder (links followed).
bool entry_exists(const std::string& path, bool& is_folder) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  is_folder = S_ISDIR(st.st_mode);
  return true;
}
}  // namespace

Result<std::optional<GenotypeSourceKind>> named_genotype_input_kind(const std::string& path,
                                                                    const std::string& plink_prefix,
                                                                    std::string_view hint) {
  const auto text = text_genotype_kind(path);
  bool folder = false;
  // folder is an out-parameter shared by every entry_exists call; it is read here, before the
  // PLINK checks overwrite it.
  const bool text_file = text && entry_exists(path, folder) && !folder;
  // The && chain stops at the first missing file, so all three files must exist for a set.
  const bool set = entry_exists(plink_prefix + ".bed", folder) && entry_exists(plink_prefix + ".bim", folder) &&
                   entry_exists(plink_prefix + ".fam", folder);
  if (text_file && set)
    return err(ErrKind::Runtime, fmt::format(fmt::runtime(kTwoInputsFormat), path,
                                             *text == GenotypeSourceKind::Vcf ? "VCF" : "HapMap", plink_prefix,
                                             hint));
  // With only a set, Bed wins even over a VCF-looking name. Otherwise the name's kind is returned
  // whether or not the file exists, e.g. a missing "a.vcf" still gives Vcf, so its opening reports
  // the missing file.
  if (set && !text_file) return std::optional<GenotypeSourceKind>(GenotypeSourceKind::Bed);
  return text;
}

namespace {
// A failed read of `path`: "{path}:{line}: {cause}", the line the read was
// reading (a MemoryError stays one).
Error read_error(const std::string& path, const LineReader& reader, const Error& cause) {
  // A memory error keeps its kind; every other cause becomes an IO error naming the file and line.
  return err(cause.kind == ErrKind::Memory ? ErrKind::Memory : ErrKind::IO,
             fmt::format("{}:{}: {}", path, reader.failed_line(), cause.msg));
}
}  // namespace

LineReader::GzipCheck TextGenotypeSource::gzip_check(bool any_failure) {
  LineReader::GzipCheck c = reader_->gzip_check(any_failure);
  // Only the failure text is rewritten; the other fields of the check pass through from the
  // reader.
  if (c.failure) c.failure = read_error(path_, *reader_, *c.failure);
  return c;
}

LineReader::GzipCheck TextGenotypeSource::gzip_settle(bool any_failure) {
  LineReader::GzipCheck c = reader_->gzip_settle(any_failure);
  if (c.failure) c.failure = read_error(path_, *reader_, *c.failure);
  return c;
}

std::optional<Error> TextGenotypeSource::damage_behind(const Error& met) {
  // Interrupts, errors already set in Python and memory errors are returned with no gzip member
  // consulted.
  if (met.kind == ErrKind::Interrupt || met.kind == ErrKind::PyErrSet || met.kind == ErrKind::Memory)
    return std::nullopt;
  // A nullopt here leaves the caller's own error in place.
  return gzip_settle(true).failure;
}

Result<std::optional<std::string_view>> TextGenotypeSource::next_line() {
  auto r = reader_->next_line();
  if (!r.ok()) return read_error(path_, *reader_, r.error());
  // read_next and next_chrom test finished_ first, so after the end they return false without
  // touching the reader again.
  if (!r.value()) finished_ = true;
  return r;
}

namespace {
constexpr std::string_view kRecordColumnsFormat = "{}:{}: expected {} sample columns, found {}";
// After "{path}:{line}: " of the header line.
constexpr std::string_view kDuplicatedSampleFormat = "Duplicated sample name '{}'";
}  // namespace

Error TextGenotypeSource::columns_error(uint64_t found) const {
  // line_number() is the line just read, so the message points at the offending record.
  return err(ErrKind::Runtime,
             fmt::format(fmt::runtime(kRecordColumnsFormat), path_, line_number(), sample_ids_.size(), found));
}

// A new source over `path`, its reader positioned at the start.
template <class Src>
Result<std::unique_ptr<Src>> start_source(const std::string& path, float maf_threshold, float max_missing_rate,
                                          float het_threshold, bool fill_missing, bool het_filter) {
  auto opened = open_text_reader(path);
  if (!opened.ok()) return error_naming_file(path, opened.error());
  std::unique_ptr<Src> src(new Src());
  src->path_ = path;
  src->reader_ = std::move(opened.value());
  // The aggregate takes maf, missing rate, het threshold, fill and het filter in that order, which
  // differs from the parameter order.
  src->qc_ = SiteQcThresholds{maf_threshold, max_missing_rate, het_threshold, fill_missing, het_filter};
  return src;
}

namespace {

// First line of the file that `is_header` accepts. A read failure names the
// file and line (a line that is not UTF-8 in a damaged gzip member: the
// member's failure); the end of the input gives "{path}: {missing}". A header
// from a gzip member known to have failed its check gives that failure.
template <class Pred>
Result<std::string_view> find_header(const std::string& path, LineReader& reader, Pred is_header,
                                     std::string_view missing) {
  for (;;) {
    auto r = reader.next_line();
    if (!r.ok()) return read_error(path, reader, r.error());
    // The input ran out before any line passed is_header.
    if (!r.value()) return err(fmt::format("{}: {}", path, missing));
    if (!is_header(*r.value())) continue;
    // The check runs on the header line once it is found, so a header from a member already known
    // to be damaged is refused with that member's failure instead of being parsed.
    if (const LineReader::GzipCheck c = reader.gzip_check(); c.damaged) return read_error(path, reader, *c.failure);
    return *r.value();
  }
}

// A header line that cannot be read as one: "{path}:{line}: {what}", or the
// failure of the gzip member that made it.
Error header_error(TextGenotypeSource& src, std::string_view what) {
  Error e = err(fmt::format("{}:{}: {}", src.path(), src.line_number(), what));
  if (auto damage = src.damage_behind(e)) return *std::move(damage);
  return e;
}

// The sample IDs of the header just read, or the refusal of the first one
// it names twice: one name must never stand for two columns.
Status take_sample_ids(TextGenotypeSource& src, std::vector<std::string>& ids,
                       std::span<const std::string_view> columns) {
  // The set holds views into the header line for this call only; ids then copies the names into
  // owned strings.
  std::unordered_set<std::string_view> seen;
  seen.reserve(columns.size());
  for (std::string_view id : columns)
    if (!seen.insert(id).second)
      return header_error(src, fmt::format(fmt::runtime(kDuplicatedSampleFormat), id));
  ids.assign(columns.begin(), columns.end());
  return ok_status();
}

bool is_acgt(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

// ---------------------------------------------------------------------------
// VCF.


std::optional<std::string_view> vcf_contig_id(std::string_view line) {
  constexpr std::string_view kStart = "##contig=<";
  if (!line.starts_with(kStart)) return std::nullopt;
  // Trailing white space, then one '>', are dropped; e.g. "##contig=<ID=chr1,length=100>" leaves
  // "ID=chr1,length=100".
  std::string_view rest = trim_end_unicode(line.substr(kStart.size()));
  if (rest.ends_with('>')) rest.remove_suffix(1);
  // key=value pairs split at commas outside double quotes.
  size_t p = 0;
  while (p < rest.size()) {
    const size_t eq = rest.find('=', p);
    // A pair without '=' ends the parse with nothing, even if an ID pair follows it.
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = trim_ws(rest.substr(p, eq - p));
    size_t q = eq + 1, end;
    std::string_view value;
    // A quoted value runs to the next quote, commas inside included, and an unclosed quote takes
    // the rest; the pair then ends at the first comma after the closing quote.
    if (q < rest.size() && rest[q] == '"') {
      end = rest.find('"', q + 1);
      if (end == std::string_view::npos) end = rest.size();
      value = rest.substr(q + 1, end - q - 1);
      end = rest.find(',', end);
    } else {
      end = rest.find(',', q);
      value = trim_ws(rest.substr(q, end == std::string_view::npos ? std::string_view::npos : end - q));
    }
    // The first ID key decides: an empty ID gives nullopt rather than a search for a later one.
    if (key == "ID") return value.empty() ? std::nullopt : std::optional<std::string_view>(value);
    if (end == std::string_view::npos) break;
    p = end + 1;
  }
  return std::nullopt;
}

Result<std::unique_ptr<VcfSource>> open_vcf_source(const std::string& path, bool fill_missing,
                                                   bool het_filter, float maf_threshold,
                                                   float max_missing_rate, float het_threshold,
                                                   std::vector<VcfContigLine>* contigs) {
  auto started = start_source<VcfSource>(path, maf_threshold, max_missing_rate, het_threshold, fill_missing,
                                           het_filter);
  if (!started.ok()) return started.take_error();
  auto& src = started.value();
  const LineReader& reader = *src->reader_;
  auto header = find_header(
      path, *src->reader_,
      [&](std::string_view l) {
        if (contigs)
          if (const auto id = vcf_contig_id(l)) contigs->push_back(VcfContigLine{std::string(*id), reader.line_number()});
        return l.starts_with("#CHROM");
      },
      "No #CHROM header found in VCF");
  if (!header.ok()) return header.take_error();
  std::vector<std::string_view> fields;
  split_exact(trim_end_unicode(header.value()), '\t', fields);
  // Nine fixed columns, CHROM through FORMAT, plus at least one sample; the fields from index 9 on
  // are the sample IDs.
  if (fields.size() <= 9) return header_error(*src, "#CHROM header too short");
  QV_TRY(take_sample_ids(*src, src->sample_ids_, std::span(fields).subspan(9)));
  src->header_line_ = src->line_number();
  return std::move(src);
}

Result<std::optional<std::string_view>> VcfSource::next_record(size_t& samples_at) {
  for (;;) {
    auto r = next_line();
    if (!r.ok()) return r.take_error();
    if (!r.value()) return r;
    std::string_view line = *r.value();
    // Empty lines and '#' lines after the header are skipped.
    if (line.empty() || line[0] == '#') continue;
    line = trim_end_unicode(line);
    if (trim_ws(line).empty()) continue;

    // The nine fixed columns; the sample fields are decoded straight from the
    // rest of the line.
    fields_.clear();
    size_t start = 0;
    // At most nine tab-terminated fields are taken, and start then points at the first sample
    // column. A line of exactly nine columns has no tab after FORMAT, so the loop stops at eight
    // fields and the record is skipped.
    while (fields_.size() < 9) {
      const size_t tab = line.find('\t', start);
      if (tab == std::string_view::npos) break;
      fields_.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    // A record without sample columns (a site-only record cut after INFO or
    // FORMAT) carries no calls: skipped, like one without GT.
    if (fields_.size() < 9) continue;
    const std::string_view format = fields_[8];
    bool has_gt = false;
    // GT must be a whole colon-separated subfield: "GT:DP" and "DP:GT" match, "GTX" does not.
    for (size_t b = 0;;) {
      const size_t c = format.find(':', b);
      const std::string_view sub = format.substr(b, c == std::string_view::npos ? std::string_view::npos : c - b);
      if (sub == "GT") { has_gt = true; break; }
      if (c == std::string_view::npos) break;
      b = c + 1;
    }
    if (!has_gt) continue;
    samples_at = start;
    return std::optional<std::string_view>(line);
  }
}

Result<bool> VcfSource::next_chrom(std::string_view& chrom) {
  if (finished_) return false;
  size_t samples_at = 0;
  auto rec = next_record(samples_at);
  if (!rec.ok()) return rec.take_error();
  if (!rec.value()) return false;
  const std::string_view calls = rec.value()->substr(samples_at);
  // Sample columns are counted as tabs plus one, without decoding any call, e.g. "a\tb\tc" gives
  // 3.
  const auto n_calls = 1 + static_cast<uint64_t>(std::count(calls.begin(), calls.end(), '\t'));
  if (auto e = check_columns(n_calls)) return *std::move(e);
  // fields_[0] views the reader's line and stays valid only until the next read.
  chrom = fields_[0];
  return true;
}

Result<bool> VcfSource::read_next(GenotypeRow& row) {
  if (finished_) return false;
  size_t start = 0;
  auto rec = next_record(start);
  if (!rec.ok()) return rec.take_error();
  if (!rec.value()) return false;
  const std::string_view line = *rec.value();
  row.site.chrom.assign(fields_[0]);
  row.site.pos = parse_site_position(fields_[1]);
  row.site.ref_allele.assign(fields_[3]);
  row.site.alt_allele.assign(fields_[4]);
  // Room for the header's columns; a longer line grows it.
  std::vector<float>& values = row.values;
  // values is reused across rows: sized to the header first, grown while reading, then cut to the
  // count read, so check_columns sees the true number.
  if (values.size() < sample_ids_.size()) values.resize(sample_ids_.size());
  size_t k = 0;
  const char* p = line.data() + start;
  const char* end = line.data() + line.size();
  for (;;) {
    // Growing to 2k+16 keeps an overlong line's growth geometric; the excess is cut at the end.
    if (k == values.size()) values.resize(2 * k + 16);
    // A bare diploid call of 0s and 1s followed by another field ("0/1\t",
    // "1|1\t"): decoded at once. Anything else takes the general path.
    if (end - p > 3 && p[3] == '\t' && (p[1] == '/' || p[1] == '|')) {
      // The subtraction wraps any non-digit to a large unsigned value, so only '0' and '1' pass;
      // e.g. "0|1\t" gives a=0, b=1, dosage 1. The last field has no tab after it, so it always
      // takes the general path.
      const unsigned a = static_cast<unsigned char>(p[0]) - '0', b = static_cast<unsigned char>(p[2]) - '0';
      if (a <= 1 && b <= 1) {
        values[k++] = static_cast<float>(a + b);
        p += 4;
        continue;
      }
    }
    // The GT text runs up to the field's first ':' (or its end).
    const char* f = p;
    while (p < end && *p != '\t' && *p != ':') ++p;
    const char* g = p;
    while (p < end && *p != '\t') ++p;
    // vcf_gt_dosage accepts only three-character 0/1 texts; "1/2", "." or a haploid "1" give the
    // missing dosage.
    values[k++] = vcf_gt_dosage(std::string_view(f, static_cast<size_t>(g - f)));
    if (p >= end) break;
    ++p;
  }
  values.resize(k);
  // The error comes after the whole line is decoded, so k counts every column, the extra ones
  // included.
  if (auto e = check_columns(k)) return *std::move(e);
  return true;
}

// ---------------------------------------------------------------------------
// HapMap.

void split_hmp_tokens(std::string_view line, std::vector<std::string_view>& out) {
  split_exact(trim_end_unicode(line), '\t', out);
  // A tab split wins when it yields twelve or more columns (eleven fixed plus one sample);
  // otherwise the untrimmed line is split again at white space.
  if (out.size() >= 12) return;
  split_unicode_ws(line, out);
}

std::optional<std::pair<char, char>> parse_hmp_call(std::string_view token) {
  // Fast path: two nucleotide letters.
  if (token.size() == 2) {
    const char a = upper(token[0]), b = upper(token[1]);
    if (is_acgt(a) && is_acgt(b)) return std::pair{a, b};
  }
  token = trim_ws(token);
  if (token.empty()) return std::nullopt;
  std::string t(token);
  for (char& c : t) c = upper(c);
  // The missing tokens are compared after upper-casing, so "nn" and "na" are missing too.
  static constexpr std::string_view kMissing[] = {"./.", ".|.", "--", "NN", "NA", "-", ".", "N"};
  for (auto m : kMissing)
    if (t == m) return std::nullopt;
  // A separated call takes the first A/C/G/T letter from each piece, stopping once two pieces gave
  // one; e.g. "A/G" gives (A,G) and "A/-" gives nullopt.
  if (t.find_first_of("/|") != std::string::npos) {
    char found[2];
    int n = 0;
    size_t b = 0;
    while (b <= t.size() && n < 2) {
      size_t e = t.find_first_of("/|", b);
      if (e == std::string::npos) e = t.size();
      for (size_t i = b; i < e; ++i)
        if (is_acgt(t[i])) {
          found[n++] = t[i];
          break;
        }
      b = e + 1;
    }
    if (n < 2) return std::nullopt;
    return std::pair{found[0], found[1]};
  }
  char letters[2];
  int n = 0;
  for (char c : t)
    if ((c >= 'A' && c <= 'Z') && n < 2) letters[n++] = c;
  if (n == 0) return std::nullopt;
  if (n == 2) {
    if (is_acgt(letters[0]) && is_acgt(letters[1])) return std::pair{letters[0], letters[1]};
    return std::nullopt;
  }
  // A lone nucleotide is homozygous, and an IUPAC two-base code gives its heterozygous pair, e.g.
  // 'R' gives (A,G); any other letter is missing.
  switch (letters[0]) {
    case 'A': case 'C': case 'G': case 'T': return std::pair{letters[0], letters[0]};
    case 'K': return std::pair{'G', 'T'};
    case 'M': return std::pair{'A', 'C'};
    case 'R': return std::pair{'A', 'G'};
    case 'S': return std::pair{'G', 'C'};
    case 'W': return std::pair{'A', 'T'};
    case 'Y': return std::pair{'C', 'T'};
    default: return std::nullopt;
  }
}

namespace {
// A made-up second allele: A pairs with C, and every other letter pairs with A.
char other_allele(char ref) { return ref == 'A' ? 'C' : 'A'; }
}  // namespace

std::pair<char, char> infer_hmp_alleles(const std::vector<std::string_view>& calls) {
  char seen[2];
  int n = 0;
  for (auto tok : calls) {
    const auto call = parse_hmp_call(tok);
    if (!call) continue;
    for (char c : {call->first, call->second}) {
      // The first two distinct letters in call order win; e.g. calls "GG" then "GA" give (G,A).
      if (!is_acgt(c) || (n > 0 && seen[0] == c)) continue;
      seen[n++] = c;
      if (n == 2) return {seen[0], seen[1]};
    }
  }
  // With one letter seen, the alt allele is made up; with none, the pair is (A,C).
  if (n == 1) return {seen[0], other_allele(seen[0])};
  return {'A', 'C'};
}

std::pair<char, char> hmp_line_alleles(std::string_view column, const std::vector<std::string_view>& calls) {
  column = trim_ws(column);
  if (column.empty()) return infer_hmp_alleles(calls);
  std::string up(column);
  for (char& c : up) c = upper(c);
  char distinct[2];
  int n = 0;
  size_t b = 0;
  // The column is split at , / ; | and the first nucleotide of each piece is kept while distinct;
  // e.g. "A/G" gives (A,G), while "G/G" leaves one letter and falls through.
  while (b <= up.size() && n < 2) {
    size_t e = up.find_first_of(",/;|", b);
    if (e == std::string::npos) e = up.size();
    for (size_t i = b; i < e; ++i)
      if (is_acgt(up[i])) {
        if (n == 0 || distinct[0] != up[i]) distinct[n++] = up[i];
        break;
      }
    b = e + 1;
  }
  if (n >= 2) return {distinct[0], distinct[1]};
  char letters[3];
  int k = 0;
  // Every capital letter is counted and the first three are stored, so k can exceed 3 while
  // letters holds only three.
  for (char c : up)
    if (c >= 'A' && c <= 'Z') {
      if (k < 3) letters[k] = c;
      ++k;
    }
  if (k == 1 && is_acgt(letters[0])) return {letters[0], other_allele(letters[0])};
  // E.g. "AG" with no separator yields only A above but gives (A,G) here, and "GG" gives (G,A).
  if (k == 2 && is_acgt(letters[0]) && is_acgt(letters[1]))
    return {letters[0], letters[0] == letters[1] ? other_allele(letters[0]) : letters[1]};
  // Anything else, e.g. "A/N" or three letters, falls back to the calls.
  return infer_hmp_alleles(calls);
}

Result<std::unique_ptr<HmpSource>> open_hmp_source(const std::string& path, bool fill_missing,
                                                   bool het_filter, float maf_threshold,
                                                   float max_missing_rate, float het_threshold) {
  auto started = start_source<HmpSource>(path, maf_threshold, max_missing_rate, het_threshold, fill_missing,
                                           het_filter);
  if (!started.ok()) return started.take_error();
  auto& src = started.value();
  auto header = find_header(
      path, *src->reader_,
      [](std::string_view l) {
        l = trim_ws(l);
        // The HapMap header is the first non-blank line not starting with '#'.
        return !l.empty() && l[0] != '#';
      },
      "No HapMap header found");
  if (!header.ok()) return header.take_error();
  std::vector<std::string_view> fields;
  split_hmp_tokens(trim_ws(header.value()), fields);
  // Eleven fixed columns plus at least one sample; the fields from index 11 on are the sample IDs.
  if (fields.size() <= 11)
    return header_error(*src, "Malformed HapMap header: expected >=12 columns");
  QV_TRY(take_sample_ids(*src, src->sample_ids_, std::span(fields).subspan(11)));
  src->header_line_ = src->line_number();
  return std::move(src);
}

Result<bool> HmpSource::next_record() {
  for (;;) {
    auto r = next_line();
    if (!r.ok()) return r.take_error();
    if (!r.value()) return false;
    // The line is trimmed at both ends before it is split.
    const std::string_view line = trim_ws(*r.value());
    if (line.empty() || line[0] == '#') continue;
    split_hmp_tokens(line, tokens_);
    // Its eleven leading columns alone, or fewer: no calls, skipped as a VCF
    // record without sample columns is.
    if (tokens_.size() <= 11) continue;
    // The columns after the eleven fixed ones are the calls, and they must match the header count
    // before tokens_ is used.
    if (auto e = check_columns(tokens_.size() - 11)) return *std::move(e);
    return true;
  }
}

Result<bool> HmpSource::next_chrom(std::string_view& chrom) {
  if (finished_) return false;
  auto r = next_record();
  if (!r.ok() || !r.value()) return r;
  // tokens_[2] views the line just read and stays valid only until the next read.
  chrom = tokens_[2];
  return true;
}

Result<bool> HmpSource::read_next(GenotypeRow& row) {
  if (finished_) return false;
  auto r = next_record();
  if (!r.ok() || !r.value()) return r;
  row.site.chrom.assign(tokens_[2]);
  row.site.pos = parse_site_position(tokens_[3]);
  calls_.assign(tokens_.begin() + 11, tokens_.end());  // one per sample (next_record)
  const auto [ref, alt] = hmp_line_alleles(tokens_[1], calls_);
  row.site.ref_allele.assign(1, ref);
  row.site.alt_allele.assign(1, alt);
  const size_t n = calls_.size();
  // Each value starts missing, so any call that is skipped below stays missing.
  row.values.assign(n, kMissingDosage);
  for (size_t j = 0; j < n; ++j) {
    const auto call = parse_hmp_call(calls_[j]);
    if (!call) continue;
    const auto [a, b] = *call;
    // A call with a letter outside (ref, alt) stays missing; e.g. with ref A and alt G, "AG" gives
    // 1, "GG" gives 2 and "CC" is missing.
    if ((a != ref && a != alt) || (b != ref && b != alt)) continue;
    row.values[j] = static_cast<float>((a == alt) + (b == alt));
  }
  return true;
}

}  // namespace qv
