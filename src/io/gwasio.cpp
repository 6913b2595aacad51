/*
 * Reads a delimited text table, gzip-decoded when the path ends in .gz, and pulls out three
 * columns whose header names the caller lists. The header is the first line that is not blank or
 * "##"-prefixed, has at least three fields and has a match for every role. That line fixes the
 * delimiter and column indices for every later row. Each data row is split only as far as the
 * rightmost needed column, and rows with an empty chromosome, a non-finite position or a p-value
 * outside (0, 1] are dropped. Chromosome labels are interned into chrom_names, with a one-entry
 * cache for runs of equal labels.
 */
#include "io/gwasio.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <cmath>
#include <fmt/format.h>
#include <unordered_map>

#include "io/textio.h"

namespace qv {

namespace {

enum class Delim { Tab, Comma, Space };

// A tab beats a comma and a comma beats white space, so "chr\tpos\tp,val" is tab-delimited and its
// "p,val" stays one field.
Delim line_delimiter(std::string_view line) {
  if (line.find('\t') != std::string_view::npos) return Delim::Tab;
  if (line.find(',') != std::string_view::npos) return Delim::Comma;
  return Delim::Space;
}

// Fields of a line: `emit(index, field)` for each field in order until it
// returns false; returns the number of fields seen.
template <class Emit>
size_t for_each_field(std::string_view line, Delim d, Emit&& emit) {
  // k counts fields on both paths; the white-space path reuses the shared splitter and only adds
  // the index to each callback.
  size_t k = 0;
  if (d == Delim::Space)
    return for_each_field_between(line, [&](size_t i) { return unicode_ws_len_at(line, i); },
                                  [&](std::string_view f) { return emit(k++, f); });
  const char c = d == Delim::Tab ? '\t' : ',';
  const char* base = line.data();
  const size_t n = line.size();
  size_t f = 0;
  // Eight bytes at a time: the exact per-byte "equals c" mask of each word.
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  // c is copied into all eight bytes, so the XOR below leaves a zero byte exactly where w holds c.
  const uint64_t pattern = 0x0101010101010101ULL * static_cast<uint8_t>(c);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, base + i, 8);
    const uint64_t x = w ^ pattern;
    // Per byte, (x & 0x7F) + 0x7F sets bit 7 when the low seven bits are non-zero, and OR x sets
    // it when bit 7 itself is set; inverting leaves 0x80 only in zero bytes. No carry crosses
    // bytes, since each sum stays below 0x100.
    uint64_t hits = ~(((x & kLow7) + kLow7) | x | kLow7);
    while (hits) {
      // ctz >> 3 turns the lowest remaining hit bit into its byte offset, and hits &= hits - 1
      // clears it, so fields come out in line order.
      const size_t at = i + static_cast<size_t>(__builtin_ctzll(hits) >> 3);
      if (!emit(k++, std::string_view(base + f, at - f))) return k;
      f = at + 1;
      hits &= hits - 1;
    }
  }
  // Handles the last fewer-than-eight bytes, or the whole line when it is shorter than eight.
  for (; i < n; ++i) {
    if (base[i] == c) {
      if (!emit(k++, std::string_view(base + f, i - f))) return k;
      f = i + 1;
    }
  }
  // The last field is always emitted, so "a,b" gives 2 fields, "a," gives "a" and "", and an empty
  // line gives one empty field.
  emit(k++, std::string_view(base + f, n - f));
  return k;
}

// Line as read, without its trailing CR/LF characters, then trimmed.
std::string_view clean_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Fast path for the common plain-ASCII ends.
  if (!line.empty() && static_cast<unsigned char>(line.front()) > ' ' &&
      static_cast<unsigned char>(line.front()) < 0x80 && static_cast<unsigned char>(line.back()) > ' ' &&
      static_cast<unsigned char>(line.back()) < 0x80)
    return line;
  // Reached when either end is white space or a non-ASCII byte.
  return trim_ws(line);
}

inline std::string_view trim_field(std::string_view f) {
  if (!f.empty() && static_cast<unsigned char>(f.front()) > ' ' &&
      static_cast<unsigned char>(f.front()) < 0x80 && static_cast<unsigned char>(f.back()) > ' ' &&
      static_cast<unsigned char>(f.back()) < 0x80)
    return f;
  return trim_ws(f);
}

// Double quotes go before single ones, so "\"'Pos'\"" becomes "pos", but "'\"x\"'" keeps its inner
// double quotes.
std::string normalised_header_name(std::string_view f) {
  while (!f.empty() && f.front() == '"') f.remove_prefix(1);
  while (!f.empty() && f.back() == '"') f.remove_suffix(1);
  while (!f.empty() && f.front() == '\'') f.remove_prefix(1);
  while (!f.empty() && f.back() == '\'') f.remove_suffix(1);
  while (f.starts_with("\xEF\xBB\xBF")) f.remove_prefix(3);
  return ascii_lower(f);
}

// Index of the field chosen for one role, or -1.
int64_t choose_column(const std::vector<std::string>& names, const std::vector<std::string>& candidates) {
  // Candidate order wins over column order: names {"pos","chr","bp"} with candidates {"BP","POS"}
  // give 2.
  for (const auto& c : candidates) {
    const std::string lc = ascii_lower(c);
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == lc) return static_cast<int64_t>(i);
  }
  return -1;
}

}  // namespace

Result<GwasTriplet> load_gwas_triplet(const std::string& path,
                                      const std::vector<std::string>& chrom_candidates,
                                      const std::vector<std::string>& pos_candidates,
                                      const std::vector<std::string>& p_candidates) {
  const auto ext = file_extension(path);
  const bool gzip = ext && ascii_lower(*ext) == "gz";
  // Compression is decided by the extension alone, not by the file's bytes.
  auto opened = LineReader::open(path, gzip);
  if (!opened.ok()) return err(fmt::format("failed to open {}: {}", path, opened.error().msg));
  LineReader& reader = *opened.value();
  auto read_error = [&](const Error& e) {
    return err(fmt::format("failed to read {}:{}: {}", path, reader.failed_line(), e.msg));
  };

  GwasTriplet out;
  std::vector<std::string_view> fields;
  Delim delim = Delim::Space;
  // These stay 0 only until the header loop breaks, which sets them; every other exit from that
  // loop returns.
  size_t ci = 0, pi = 0, qi = 0;

  // Header search.
  for (;;) {
    auto next = reader.next_line();
    if (!next.ok()) return read_error(next.error());
    if (!next.value()) return err("Cannot detect required columns (chrom/pos/pvalue) from header.");
    const std::string_view line = clean_line(*next.value());
    // Only "##" lines are skipped here, so a line like "#CHROM ..." can still be the header if a
    // candidate matches "#chrom".
    if (line.empty() || line.starts_with("##")) continue;
    const Delim d = line_delimiter(line);
    fields.clear();
    for_each_field(line, d, [&](size_t, std::string_view f) {
      fields.push_back(f);
      return true;
    });
    if (fields.size() < 3) continue;
    std::vector<std::string> names;
    names.reserve(fields.size());
    for (auto& f : fields) {
      // Assigning back trims the stored header texts, but they keep any quotes that are stripped
      // only for matching.
      f = trim_ws(f);
      names.push_back(normalised_header_name(f));
    }
    const int64_t c = choose_column(names, chrom_candidates);
    const int64_t p = choose_column(names, pos_candidates);
    const int64_t q = choose_column(names, p_candidates);
    // A line without all three roles is skipped as preamble; if no line qualifies, the search ends
    // with the error at end of file.
    if (c < 0 || p < 0 || q < 0) continue;
    delim = d;
    ci = static_cast<size_t>(c);
    pi = static_cast<size_t>(p);
    qi = static_cast<size_t>(q);
    out.chrom_header = std::string(fields[ci]);
    out.pos_header = std::string(fields[pi]);
    out.p_header = std::string(fields[qi]);
    break;
  }

  // Data rows.
  const size_t need = std::max({ci, pi, qi}) + 1;
  // Each of the three column vectors gets room for 2^20 rows up front.
  constexpr size_t kInitialRows = 1u << 20;
  out.chrom_index.reserve(kInitialRows);
  out.pos.reserve(kInitialRows);
  out.pval.reserve(kInitialRows);
  std::unordered_map<std::string, uint32_t> chrom_ids;
  std::string last_chrom;
  // UINT32_MAX marks that no row has been accepted yet, so the first row always takes the map
  // path.
  uint32_t last_id = UINT32_MAX;
  for (;;) {
    auto next = reader.next_line();
    if (!next.ok()) return read_error(next.error());
    if (!next.value()) break;
    const std::string_view line = clean_line(*next.value());
    // Past the header, a line starting with any '#' is skipped.
    if (line.empty() || line.front() == '#') continue;
    std::string_view fc, fp, fq;
    // The callback stops after field need - 1. With ci=0, pi=1, qi=8, need is 9; a row of five
    // fields gives seen = 5 and is dropped.
    const size_t seen = for_each_field(line, delim, [&](size_t k, std::string_view f) {
      if (k == ci) fc = f;
      if (k == pi) fp = f;
      if (k == qi) fq = f;
      return k + 1 < need;
    });
    if (seen < need) continue;
    const std::string_view chrom = trim_field(fc);
    if (chrom.empty()) continue;
    const auto pos = parse_decimal_f64(trim_field(fp));
    if (!pos || !std::isfinite(*pos)) continue;
    const auto pv = parse_decimal_f64(trim_field(fq));
    // !(*pv > 0.0) rejects zero, negatives and NaN; exactly 1.0 is kept.
    if (!pv || !std::isfinite(*pv) || !(*pv > 0.0) || *pv > 1.0) continue;
    if (last_id == UINT32_MAX || chrom != last_chrom) {
      // A new label gets the next index, equal to the current count of names.
      auto [it, fresh] = chrom_ids.try_emplace(std::string(chrom), static_cast<uint32_t>(out.chrom_names.size()));
      if (fresh) out.chrom_names.emplace_back(chrom);
      last_id = it->second;
      last_chrom.assign(chrom);
    }
    out.chrom_index.push_back(last_id);
    out.pos.push_back(*pos);
    out.pval.push_back(*pv);
  }
  if (out.pos.empty()) return err("No valid SNP rows after filtering (pos/pvalue).");
  return out;
}

}  // namespace qv
