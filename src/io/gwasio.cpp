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
      while (size_t k = ws_len(line, i)) i += k;
      if (i >= n) break;
      const size_t start = i;
      while (i < n && ws_len(line, i) == 0) ++i;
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
