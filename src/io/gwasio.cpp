#include "io/gwasio.h"

#include <charconv>
#include <cstring>
#include <optional>
#include <cmath>
#include <fmt/format.h>
#include <unordered_map>

#include "io/textio.h"

namespace qv {

namespace {

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Plain decimals whose digits fit in 2^53 and whose scale is at most 10^22
// are exactly m * 10^e or m / 10^-e with one correctly rounded operation.
// Anything else (long mantissas, big exponents, words) returns false.
inline bool parse_simple_decimal(const char* p, const char* e, double& out) {
  bool neg = false;
  if (p < e && (*p == '-' || *p == '+')) {
    neg = *p == '-';
    ++p;
  }
  uint64_t m = 0;
  int digits = 0, frac = 0;
  const char* start = p;
  while (p < e && static_cast<unsigned>(*p - '0') < 10) {
    m = m * 10 + static_cast<unsigned>(*p - '0');
    ++p;
    if (m) ++digits;
  }
  const bool int_digits = p != start;
  bool frac_digits = false;
  if (p < e && *p == '.') {
    ++p;
    const char* fs = p;
    while (p < e && static_cast<unsigned>(*p - '0') < 10) {
      m = m * 10 + static_cast<unsigned>(*p - '0');
      ++p;
      ++frac;
      if (m) ++digits;
    }
    frac_digits = p != fs;
  }
  if (!int_digits && !frac_digits) return false;
  if (digits > 15) return false;
  int exp10 = 0;
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    bool eneg = false;
    if (p < e && (*p == '-' || *p == '+')) {
      eneg = *p == '-';
      ++p;
    }
    const char* es = p;
    while (p < e && static_cast<unsigned>(*p - '0') < 10 && exp10 < 10000) {
      exp10 = exp10 * 10 + (*p - '0');
      ++p;
    }
    if (p == es) return false;
    if (eneg) exp10 = -exp10;
  }
  if (p != e) return false;
  exp10 -= frac;
  double v = static_cast<double>(m);
  if (m == 0) {
    v = 0.0;
  } else if (exp10 >= 0 && exp10 <= 22) {
    v *= kPow10[exp10];
    if (exp10 > 0 && v > 9007199254740992.0 * 1e7) return false;  // leave huge values to the full parser
  } else if (exp10 < 0 && exp10 >= -22) {
    v /= kPow10[-exp10];
  } else {
    return false;
  }
  out = neg ? -v : v;
  return true;
}

}  // namespace

std::optional<double> parse_decimal_f64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const char* b = s.data();
  const char* e = b + s.size();
  double v = 0;
  if (parse_simple_decimal(b, e, v)) return v;
  if (*b == '+') {
    ++b;
    if (b == e || *b == '-' || *b == '+') return std::nullopt;
  }
  const auto r = std::from_chars(b, e, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, like any decimal reader.
    if (r.ptr != e) return std::nullopt;
    std::string tmp(s);
    return std::strtod(tmp.c_str(), nullptr);
  }
  if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
  // Only "nan" and "inf"/"infinity" in any case: no "nan(...)" payloads.
  if (std::isnan(v) && s.back() == ')') return std::nullopt;
  return v;
}

namespace {

enum class Delim { Tab, Comma, Space };

Delim line_delimiter(std::string_view line) {
  if (line.find('\t') != std::string_view::npos) return Delim::Tab;
  if (line.find(',') != std::string_view::npos) return Delim::Comma;
  return Delim::Space;
}

// The first `need` fields of the line (fewer when the line has fewer).
void split_fields(std::string_view line, Delim d, size_t need, std::vector<std::string_view>& out) {
  out.clear();
  if (d == Delim::Space) {
    size_t i = 0;
    const size_t n = line.size();
    while (i < n && out.size() < need) {
      while (size_t k = unicode_ws_len_at(line, i)) i += k;
      if (i >= n) break;
      const size_t start = i;
      while (i < n && unicode_ws_len_at(line, i) == 0) ++i;
      out.push_back(line.substr(start, i - start));
    }
    return;
  }
  const char c = d == Delim::Tab ? '\t' : ',';
  const char* p = line.data();
  const char* end = p + line.size();
  const char* f = p;
  // Fields are short: a byte loop beats a library search per field.
  for (; p < end; ++p) {
    if (*p == c) {
      out.emplace_back(f, static_cast<size_t>(p - f));
      if (out.size() == need) return;
      f = p + 1;
    }
  }
  out.emplace_back(f, static_cast<size_t>(end - f));
}

// Line as read, without its trailing CR/LF characters, then trimmed.
std::string_view clean_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Fast path for the common plain-ASCII ends.
  if (!line.empty() && static_cast<unsigned char>(line.front()) > ' ' &&
      static_cast<unsigned char>(line.front()) < 0x80 && static_cast<unsigned char>(line.back()) > ' ' &&
      static_cast<unsigned char>(line.back()) < 0x80)
    return line;
  return trim_ws(line);
}

inline std::string_view trim_field(std::string_view f) {
  if (!f.empty() && static_cast<unsigned char>(f.front()) > ' ' &&
      static_cast<unsigned char>(f.front()) < 0x80 && static_cast<unsigned char>(f.back()) > ' ' &&
      static_cast<unsigned char>(f.back()) < 0x80)
    return f;
  return trim_ws(f);
}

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
  auto opened = LineReader::open(path, gzip);
  if (!opened.ok()) return err(fmt::format("failed to open {}: {}", path, opened.error().msg));
  LineReader& reader = *opened.value();
  auto read_error = [&](const Error& e) { return err(fmt::format("failed to read {}: {}", path, e.msg)); };

  GwasTriplet out;
  std::vector<std::string_view> fields;
  Delim delim = Delim::Space;
  size_t ci = 0, pi = 0, qi = 0;

  // Header search.
  for (;;) {
    auto next = reader.next_line();
    if (!next.ok()) return read_error(next.error());
    if (!next.value()) return err("Cannot detect required columns (chrom/pos/pvalue) from header.");
    const std::string_view line = clean_line(*next.value());
    if (line.empty() || line.starts_with("##")) continue;
    const Delim d = line_delimiter(line);
    split_fields(line, d, SIZE_MAX, fields);
    if (fields.size() < 3) continue;
    std::vector<std::string> names;
    names.reserve(fields.size());
    for (auto& f : fields) {
      f = trim_ws(f);
      names.push_back(normalised_header_name(f));
    }
    const int64_t c = choose_column(names, chrom_candidates);
    const int64_t p = choose_column(names, pos_candidates);
    const int64_t q = choose_column(names, p_candidates);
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
  constexpr size_t kInitialRows = 1u << 20;
  out.chrom_index.reserve(kInitialRows);
  out.pos.reserve(kInitialRows);
  out.pval.reserve(kInitialRows);
  std::unordered_map<std::string, uint32_t> chrom_ids;
  std::string last_chrom;
  uint32_t last_id = UINT32_MAX;
  for (;;) {
    auto next = reader.next_line();
    if (!next.ok()) return read_error(next.error());
    if (!next.value()) break;
    const std::string_view line = clean_line(*next.value());
    if (line.empty() || line.front() == '#') continue;
    split_fields(line, delim, need, fields);
    if (fields.size() < need) continue;
    const std::string_view chrom = trim_field(fields[ci]);
    if (chrom.empty()) continue;
    const auto pos = parse_decimal_f64(trim_field(fields[pi]));
    if (!pos || !std::isfinite(*pos)) continue;
    const auto pv = parse_decimal_f64(trim_field(fields[qi]));
    if (!pv || !std::isfinite(*pv) || !(*pv > 0.0) || *pv > 1.0) continue;
    if (last_id == UINT32_MAX || chrom != last_chrom) {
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
