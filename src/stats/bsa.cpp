/*
 * Runs a bulk segregant analysis over a tab-separated variant table. The header locates CHROM, POS
 * and the DP, AD and GQ columns of two bulks. Each data row then passes through depth, quality,
 * allele-frequency, chromosome and position filters, and every reject is counted under the first
 * stage it fails. Kept sites are grouped by a normalized chromosome key, chromosomes are ranked
 * with numeric keys first, and sites are sorted by position. Raw per-site rows and
 * tricube-weighted window rows are formatted per chromosome in parallel, written in rank order to
 * two files kept under temporary names, and committed together at the end.
 */
#include "stats/bsa.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include "stats/parallel.h"
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "io/assoc_tsv.h"
#include "io/atomic_file.h"
#include "io/textio.h"

namespace qv {

namespace {

// 2^63 as a double; it bounds saturating conversions and the window-count limit.
constexpr double kTwo63 = 9223372036854775808.0;

// Truncated toward zero and saturated to the signed 64-bit range.
int64_t saturate_i64(double x) {
  if (x >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (x <= -kTwo63) return std::numeric_limits<int64_t>::min();
  // Truncation toward zero: 2.9 gives 2 and -2.9 gives -2.
  return static_cast<int64_t>(x);
}

// Full Unicode upper-casing in the root locale; ASCII text takes the short way.
std::string upper_case(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) ascii &= c < 0x80;
  if (ascii) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
  }
  UErrorCode st = U_ZERO_ERROR;
  int32_t n16 = 0;
  const auto len = static_cast<int32_t>(s.size());
  // The first call only measures the UTF-16 length. It leaves an overflow status behind, which is
  // why the status is reset before the real conversion.
  u_strFromUTF8(nullptr, 0, &n16, s.data(), len, &st);
  st = U_ZERO_ERROR;
  std::u16string src(static_cast<size_t>(n16), u'\0');
  u_strFromUTF8(src.data(), n16, nullptr, s.data(), len, &st);
  // Full mappings grow a string at most threefold.
  std::u16string up(src.size() * 3 + 4, u'\0');
  st = U_ZERO_ERROR;
  // The empty locale string selects the root locale, so no language-specific casing rules apply.
  const int32_t nu = u_strToUpper(up.data(), static_cast<int32_t>(up.size()), src.data(), n16, "", &st);
  up.resize(static_cast<size_t>(nu));
  st = U_ZERO_ERROR;
  int32_t n8 = 0;
  u_strToUTF8(nullptr, 0, &n8, up.data(), nu, &st);
  std::string out(static_cast<size_t>(n8), '\0');
  st = U_ZERO_ERROR;
  u_strToUTF8(out.data(), n8, nullptr, up.data(), nu, &st);
  return out;
}

std::string_view strip_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

struct Site {
  double pos, si1, si2, delta, ed, g;
};

struct Chromosome {
  std::string key;
  std::optional<double> numeric;  // the key read as a number, when it is one
  std::vector<Site> sites;
};

int compare_keys(const Chromosome& a, const Chromosome& b) {
  // Numeric keys sort by value before every non-numeric key, and non-numeric keys sort by byte
  // order. For example "2" < "10" < "X".
  if (a.numeric && b.numeric) return *a.numeric < *b.numeric ? -1 : (*a.numeric > *b.numeric ? 1 : 0);
  if (a.numeric) return -1;
  if (b.numeric) return 1;
  const int c = a.key.compare(b.key);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// term = O ln(O / E) of one cell of the 2 x 2 table.
double g_term(double count, double expected) {
  // Both values are clamped to 1e-10, so an empty cell adds about zero instead of NaN or negative
  // infinity.
  const double o = std::max(count, 1e-10);
  const double e = std::max(expected, 1e-10);
  return o * std::log(o / e);
}

double g_statistic(int64_t alt1, int64_t alt2, int64_t dp1, int64_t dp2) {
  // Reference counts are depth minus alt, floored at zero. They are computed in 128 bits so the
  // subtraction cannot overflow.
  const __int128 r1 = std::max<__int128>(static_cast<__int128>(dp1) - alt1, 0);
  const __int128 r2 = std::max<__int128>(static_cast<__int128>(dp2) - alt2, 0);
  const double ref1 = static_cast<double>(r1), ref2 = static_cast<double>(r2);
  const double a1 = static_cast<double>(alt1), a2 = static_cast<double>(alt2);
  const double b1 = a1 + ref1, b2 = a2 + ref2, r = ref1 + ref2, a = a1 + a2;
  // Each expected count is its row total times its column total over the grand total. The 1e-10
  // keeps an all-zero table from dividing by zero. For alt 5 of 10 in both bulks, every expected
  // count is 5 and G = 0.
  const double d = (((a1 + ref1) + ref2) + a2) + 1e-10;
  double s = g_term(ref1, b1 * r / d) + 0.0;
  s += g_term(a1, b1 * a / d);
  s += g_term(ref2, r * b2 / d);
  s += g_term(a2, a * b2 / d);
  return 2.0 * s;
}

// Prefix sums that stay exact in the presence of infinite or NaN values:
// finite values are summed, the others counted, so a window after an
// infinite value still gets the mean of its own values.
struct PrefixSums {
  std::vector<double> sum;
  std::vector<uint32_t> pinf, ninf, nan;
  bool any_special = false;

  explicit PrefixSums(const std::vector<double>& v) : sum(v.size() + 1, 0.0) {
    // The counter arrays are built only when some value is not finite, so all-finite input pays
    // only for sum.
    for (size_t i = 0; i < v.size(); ++i) any_special |= !std::isfinite(v[i]);
    if (any_special) {
      pinf.assign(v.size() + 1, 0);
      ninf.assign(v.size() + 1, 0);
      nan.assign(v.size() + 1, 0);
    }
    for (size_t i = 0; i < v.size(); ++i) {
      const double x = v[i];
      const bool fin = std::isfinite(x);
      sum[i + 1] = sum[i] + (fin ? x : 0.0);
      if (any_special) {
        pinf[i + 1] = pinf[i] + (x == std::numeric_limits<double>::infinity());
        ninf[i + 1] = ninf[i] + (x == -std::numeric_limits<double>::infinity());
        nan[i + 1] = nan[i] + std::isnan(x);
      }
    }
  }

  // Mean over [lo, hi), and the caller ensures hi > lo. Any NaN, or both signs of infinity, gives
  // NaN; a single sign of infinity gives that infinity; otherwise the finite sum is divided by the
  // count.
  double mean(size_t lo, size_t hi) const {
    const double count = static_cast<double>(hi - lo);
    if (any_special) {
      const uint32_t p = pinf[hi] - pinf[lo], m = ninf[hi] - ninf[lo], q = nan[hi] - nan[lo];
      if (q || (p && m)) return std::numeric_limits<double>::quiet_NaN();
      if (p) return std::numeric_limits<double>::infinity();
      if (m) return -std::numeric_limits<double>::infinity();
    }
    return (sum[hi] - sum[lo]) / count;
  }
};

struct WindowParams {
  double window, half, step;
  uint64_t min_sites;
  int32_t ed_power;
};

// The shortest smooth row: a one-byte key, two positions with 4 decimals and
// five values with 6, tab-separated, and its line end.
constexpr size_t kMinSmoothRowBytes = 1 + 2 * 7 + 5 * 9 + 1;

// Centres first + step, first + 2 step, ... below last: about
// (last - first) / step of them; none when the span is shorter than the
// window or the step is not a number.
double window_centre_count(const Chromosome& chr, const WindowParams& w) {
  // With first 0, last 10e6 and step 1e6 the result is ceil(10) - 1 = 9, matching the loop's
  // centres 1e6 through 9e6. A NaN step makes n NaN, and the result is 0.
  const double first = chr.sites.front().pos, last = chr.sites.back().pos;
  if (w.window > last - first) return 0.0;
  const double n = std::ceil((last - first) / w.step) - 1.0;
  return n > 0.0 ? n : 0.0;
}

// Every centre may give a row, and the rows of all chromosomes are held until
// they are written: a window count whose rows could not be held is refused
// before any window is computed.
Status check_window_count(const std::vector<Chromosome>& chroms, const WindowParams& w) {
  double total = 0.0;
  for (const Chromosome& c : chroms)
    if (!c.sites.empty()) total += window_centre_count(c, w);
  // The 2^63 bound keeps the cast to size_t in range. Each centre is then costed at the shortest
  // possible row size.
  if (total < kTwo63 && can_allocate(static_cast<size_t>(total), kMinSmoothRowBytes)) return ok_status();
  return err(ErrKind::Value, fmt::format("step_mb too small: {:.0f} windows", total));
}

void append_row(std::string& out, const std::string& key, double coord, double pos, double a, double b,
                double c, double d, double e) {
  out += key;
  out += '\t';
  append_fixed4(out, coord);
  out += '\t';
  append_fixed4(out, pos);
  for (double v : {a, b, c, d, e}) {
    out += '\t';
    append_fixed6(out, v);
  }
  out += '\n';
}

// The window rows of one chromosome, or the message of a centre that does
// not advance.
Status smooth_chromosome_windows(const Chromosome& chr, double offset, const WindowParams& w,
                                 std::string& out) {
  const auto& s = chr.sites;
  const size_t n = s.size();
  const double first = s[0].pos, last = s[n - 1].pos;
  // This is the same early exit as window_centre_count, so the counted centres and the computed
  // ones agree.
  if (w.window > last - first) return ok_status();
  std::vector<double> pos(n), v1(n), v2(n), vd(n), ve(n);
  for (size_t i = 0; i < n; ++i) {
    pos[i] = s[i].pos;
    v1[i] = s[i].si1;
    v2[i] = s[i].si2;
    vd[i] = s[i].delta;
    // ED is raised to ed_power before averaging, so the mean column holds the mean of the powers.
    ve[i] = bsa_int_power(s[i].ed, w.ed_power);
  }
  const PrefixSums p1(v1), p2(v2), pd(vd), pe(ve);
  double c = first + w.step;
  while (c < last) {
    // First index with pos >= c - half, and with pos > c + half (n for none,
    // also when a bound is NaN).
    const double from = c - w.half, to = c + w.half;
    // The binary searches rely on pos being ascending, which run_bsa ensures by sorting each
    // chromosome's sites first. The window spans [c - half, c + half].
    const size_t lo = static_cast<size_t>(
        std::partition_point(pos.begin(), pos.end(), [&](double x) { return !(x >= from); }) - pos.begin());
    const size_t hi = static_cast<size_t>(
        std::partition_point(pos.begin(), pos.end(), [&](double x) { return !(x > to); }) - pos.begin());
    const uint64_t count = hi > lo ? hi - lo : 0;
    if (count >= w.min_sites && count > 0) {
      double sum_w = 0.0, sum_wg = 0.0;
      for (size_t i = lo; i < hi; ++i) {
        // Tricube weight (1 - u^3)^3 with u the distance over half. A site half/2 away has u =
        // 0.5, t = 0.875 and weight of about 0.67. A site at the edge weighs 0.
        const double u = std::fabs(pos[i] - c) / w.half;
        if (u > 1.0) continue;
        const double t = 1.0 - u * u * u;
        const double wt = t * t * t;
        sum_w += wt;
        sum_wg += wt * s[i].g;
      }
      // When every site sits exactly on a window edge, the weights sum to zero and Gprime is NaN.
      const double gp = sum_w > 0.0 ? sum_wg / sum_w : std::numeric_limits<double>::quiet_NaN();
      append_row(out, chr.key, c + offset, c, p1.mean(lo, hi), p2.mean(lo, hi), pd.mean(lo, hi),
                 pe.mean(lo, hi), gp);
    }
    const double next = c + w.step;
    // Once step is below the spacing of doubles near c, c + step equals c and the loop would never
    // end, so it stops with this error instead.
    if (next == c) return err(fmt::format("step_mb too small: window centre {} does not advance", c));
    c = next;
  }
  return ok_status();
}

// Error: "{what}: {path}: {system's text}".
Status write_text(AtomicOutputFile* f, const std::string& path, const std::string& text, std::string_view what) {
  auto st = write_full(f->fd(), text.data(), text.size());
  if (!st) return err(fmt::format("{}: {}: {}", what, path, st.error().msg));
  return ok_status();
}

}  // namespace

std::optional<int64_t> parse_int_token(std::string_view text) {
  const std::string_view t = trim_ws(text);
  if (t.empty()) return std::nullopt;
  {
    // The fast path accepts an optional sign followed only by digits. Anything else, including a
    // lone sign, falls through to the decimal parse.
    size_t i = 0;
    bool neg = false;
    if (t[0] == '+' || t[0] == '-') {
      neg = t[0] == '-';
      i = 1;
    }
    if (i < t.size()) {
      bool digits = true;
      unsigned __int128 v = 0;
      for (size_t j = i; j < t.size() && digits; ++j) {
        if (t[j] < '0' || t[j] > '9') digits = false;
        else if (v <= (static_cast<unsigned __int128>(1) << 64)) v = v * 10 + static_cast<unsigned>(t[j] - '0');
      }
      if (digits) {
        const unsigned __int128 lim = static_cast<unsigned __int128>(1) << 63;
        // Negative values reach 2^63 so that INT64_MIN parses. The negation in 128 bits maps it
        // exactly.
        if (neg && v <= lim) return static_cast<int64_t>(-static_cast<__int128>(v));
        if (!neg && v < lim) return static_cast<int64_t>(v);
      }
    }
  }
  const auto d = parse_decimal_f64(t);
  // Text beyond the integer range lands here. "9223372036854775808" gives 2^63, which is not above
  // the bound, and it saturates to INT64_MAX.
  if (!d || !std::isfinite(*d) || std::fabs(*d) > kTwo63) return std::nullopt;
  return saturate_i64(*d);
}

std::optional<std::string> bsa_chrom_key(std::string_view text) {
  // Normalization upper-cases, trims, drops a leading CHR and trims again. Empty, NA, NAN and NULL
  // give no key. Numeric text becomes its truncated integer, so "chr01" and "Chr1.0" both give
  // "1".
  std::string up = upper_case(trim_ws(text));
  std::string_view t = up;
  if (t.substr(0, 3) == "CHR") t.remove_prefix(3);
  t = trim_ws(t);
  if (t.empty() || t == "NA" || t == "NAN" || t == "NULL") return std::nullopt;
  if (const auto d = parse_decimal_f64(t)) {
    if (std::isnan(*d)) return std::string("0");
    return fmt::format("{}", saturate_i64(*d));
  }
  return std::string(t);
}

int compare_chrom_keys(std::string_view a, std::string_view b) {
  // Both keys are parsed as numbers exactly as run_bsa parses chromosome keys, so this order
  // matches the output order.
  Chromosome x{std::string(a), parse_decimal_f64(a), {}}, y{std::string(b), parse_decimal_f64(b), {}};
  return compare_keys(x, y);
}

double bsa_int_power(double x, int32_t power) {
  if (power == 0) return 1.0;
  // Negating as unsigned keeps INT32_MIN valid. Squaring then runs over the bits: for x = 2 and
  // power 5, result goes 2, then 2 * 16 = 32.
  uint32_t e = power < 0 ? 0u - static_cast<uint32_t>(power) : static_cast<uint32_t>(power);
  double base = x;
  double result = (e & 1u) ? x : 1.0;
  e >>= 1;
  while (e) {
    base *= base;
    if (e & 1u) result *= base;
    e >>= 1;
  }
  return power < 0 ? 1.0 / result : result;
}

std::vector<std::tuple<std::string, uint64_t, uint64_t>> bsa_stage_list(const BsaStageCounts& c) {
  std::vector<std::tuple<std::string, uint64_t, uint64_t>> out;
  out.emplace_back("input_rows", c.input_rows, 0);
  uint64_t remaining = c.input_rows;
  const std::pair<const char*, uint64_t> stages[] = {
      {"columns_available", c.columns_available}, {"min_dp_bulk1", c.min_dp_bulk1},
      {"min_dp_bulk2", c.min_dp_bulk2},           {"min_gq_bulk1", c.min_gq_bulk1},
      {"min_gq_bulk2", c.min_gq_bulk2},           {"total_dp_min", c.total_dp_min},
      {"total_dp_max", c.total_dp_max},           {"depth_difference", c.depth_difference},
      {"ref_allele_freq", c.ref_allele_freq},     {"valid_chr", c.valid_chr},
      {"valid_pos", c.valid_pos}};
  for (const auto& [name, n] : stages) {
    // Each stage reports the rows left after it and the rows it removed. The removal is clamped to
    // what remains, so: input 100 with 3 short rows gives (97, 3).
    const uint64_t removed = std::min(n, remaining);
    remaining -= removed;
    out.emplace_back(name, remaining, removed);
  }
  out.emplace_back("kept_rows", c.kept_rows, 0);
  return out;
}

Result<BsaOutcome> run_bsa(const BsaParams& p) {
  if (p.window_mb <= 0 || p.step_mb <= 0) return err("window_mb and step_mb must be positive");
  BsaOutcome res;
  res.raw_path = p.out_prefix + "_raw.tsv";
  res.smooth_path = p.out_prefix + "_smooth.tsv";
  const std::string inputs[] = {p.input_path};
  // Neither output may be the input file, and the two outputs must differ from each other, before
  // anything is opened.
  for (const std::string* out : {&res.raw_path, &res.smooth_path})
    if (is_same_file_as_any(*out, inputs))
      return err(fmt::format("output {} is the input file {}", *out, p.input_path));
  const std::string outputs[] = {res.raw_path, res.smooth_path};
  QV_TRY(check_outputs_distinct(outputs));

  auto opened = open_text_reader(p.input_path);
  if (!opened) return err(fmt::format("failed to open input {}: {}", p.input_path, opened.error().msg));
  LineReader& reader = **opened;

  // Header.
  auto first = reader.next_line();
  if (!first) return err(fmt::format("failed to read header: {}: {}", p.input_path, first.error().msg));
  if (!*first) return err("input file is empty");
  std::unordered_map<std::string, size_t> header;
  {
    std::vector<std::string_view> names;
    split_exact(strip_line_end(**first), '\t', names);
    for (size_t i = 0; i < names.size(); ++i) header[std::string(names[i])] = i;
  }
  size_t col[8];
  {
    const std::string wanted[8] = {"CHROM",         "POS",           p.bulk1 + ".DP", p.bulk1 + ".AD",
                                   p.bulk1 + ".GQ", p.bulk2 + ".DP", p.bulk2 + ".AD", p.bulk2 + ".GQ"};
    for (int i = 0; i < 8; ++i) {
      auto it = header.find(wanted[i]);
      if (it == header.end()) {
        // A header a damaged gzip member made is reported as that damage.
        if (LineReader::GzipCheck c = reader.gzip_settle(true); c.failure)
          return err(fmt::format("failed to read header: {}:{}: {}", p.input_path, reader.failed_line(), c.failure->msg));
        return err(fmt::format("missing column: {}", wanted[i]));
      }
      col[i] = it->second;
    }
  }
  // The widest needed column index: a row with fewer fields cannot supply every value and is
  // counted under columns_available.
  const size_t max_index = *std::max_element(col, col + 8);
  enum { kChrom, kPos, kDp1, kAd1, kGq1, kDp2, kAd2, kGq2 };

  BsaStageCounts& cnt = res.counts;
  std::vector<Chromosome> chroms;
  std::unordered_map<std::string, size_t> by_key;
  // The key depends on the label text alone: remember the last label seen.
  std::string last_label;
  // Empty when the remembered label has no key, so following rows with that label count as
  // valid_chr without being parsed again.
  std::optional<size_t> last_chrom;
  bool have_last = false;

  // A site is dropped when both bulks' SNP indices are below r, or both are above 1 - r.
  const double r = p.ref_allele_freq, one_minus_r = 1.0 - r;
  std::vector<std::string_view> f;
  // The alt count is the last comma-separated value of the AD field, so "12,7" gives 7. An empty
  // or unparsable value gives 0.
  auto alt_of = [](std::string_view field) -> int64_t {
    const std::string_view t = trim_ws(field);
    if (t.empty()) return 0;
    const size_t comma = t.rfind(',');
    const std::string_view piece = comma == std::string_view::npos ? t : t.substr(comma + 1);
    return parse_int_token(piece).value_or(0);
  };

  for (;;) {
    auto next = reader.next_line();
    if (!next)
      return err(fmt::format("failed to read input line: {}:{}: {}", p.input_path, reader.failed_line(),
                             next.error().msg));
    if (!*next) break;
    const std::string_view raw = **next;
    // Blank lines are skipped before counting, so they never appear in input_rows.
    if (trim_ws(raw).empty()) continue;
    ++cnt.input_rows;
    split_exact(strip_line_end(raw), '\t', f);
    if (f.size() < max_index + 1) {
      ++cnt.columns_available;
      continue;
    }
    // Unparsable depths and qualities read as 0, so they fail the minimum filters whenever those
    // minimums are positive.
    const int64_t dp1 = parse_int_token(f[col[kDp1]]).value_or(0);
    const int64_t dp2 = parse_int_token(f[col[kDp2]]).value_or(0);
    const int64_t gq1 = parse_int_token(f[col[kGq1]]).value_or(0);
    const int64_t gq2 = parse_int_token(f[col[kGq2]]).value_or(0);
    // Sums and differences of two 64-bit depths are exact in 128 bits.
    const __int128 total = static_cast<__int128>(dp1) + dp2;
    __int128 diff = static_cast<__int128>(dp1) - dp2;
    if (diff < 0) diff = -diff;
    // The filters run in the same order as bsa_stage_list, and each reject is charged only to the
    // first stage it fails.
    if (dp1 < p.min_dp) { ++cnt.min_dp_bulk1; continue; }
    if (dp2 < p.min_dp) { ++cnt.min_dp_bulk2; continue; }
    if (gq1 < p.min_gq) { ++cnt.min_gq_bulk1; continue; }
    if (gq2 < p.min_gq) { ++cnt.min_gq_bulk2; continue; }
    if (total < p.total_dp_min) { ++cnt.total_dp_min; continue; }
    if (total > p.total_dp_max) { ++cnt.total_dp_max; continue; }
    if (diff > p.depth_difference) { ++cnt.depth_difference; continue; }
    const int64_t alt1 = alt_of(f[col[kAd1]]);
    const int64_t alt2 = alt_of(f[col[kAd2]]);
    // Guards the divisions below against zero or negative depth.
    if (dp1 <= 0 || dp2 <= 0) continue;
    const double si1 = static_cast<double>(alt1) / static_cast<double>(dp1);
    const double si2 = static_cast<double>(alt2) / static_cast<double>(dp2);
    if ((si1 < r && si2 < r) || (si1 > one_minus_r && si2 > one_minus_r)) {
      ++cnt.ref_allele_freq;
      continue;
    }
    const std::string_view label = f[col[kChrom]];
    if (!have_last || label != last_label) {
      last_label.assign(label);
      have_last = true;
      last_chrom.reset();
      if (auto key = bsa_chrom_key(label)) {
        // A new key gets the next index in chroms. Labels that normalize alike, such as "chr1" and
        // "1", share one chromosome.
        auto [it, fresh] = by_key.try_emplace(*key, chroms.size());
        if (fresh) chroms.push_back(Chromosome{*key, parse_decimal_f64(*key), {}});
        last_chrom = it->second;
      }
    }
    if (!last_chrom) { ++cnt.valid_chr; continue; }
    const auto pos = parse_decimal_f64(trim_ws(f[col[kPos]]));
    if (!pos || !std::isfinite(*pos)) { ++cnt.valid_pos; continue; }
    const double delta = si2 - si1;
    chroms[*last_chrom].sites.push_back(
        Site{*pos, si1, si2, delta, std::sqrt((delta + delta) * delta), g_statistic(alt1, alt2, dp1, dp2)});
    ++cnt.kept_rows;
  }

  // A chromosome is made by its first kept site: a label whose every row had an
  // unusable position leaves none behind.
  std::erase_if(chroms, [](const Chromosome& c) { return c.sites.empty(); });

  // Chromosome layout.
  std::vector<size_t> order(chroms.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return compare_keys(chroms[a], chroms[b]) < 0; });
  // Each chromosome's sites are sorted by position in parallel; the window search needs ascending
  // positions. The stable sort keeps input order among equal positions.
  run_in_global_pool([&] {
    pool_for(size_t{0}, chroms.size(), [&](size_t i) {
      std::stable_sort(chroms[i].sites.begin(), chroms[i].sites.end(),
                       [](const Site& a, const Site& b) { return a.pos < b.pos; });
    });
  });
  double total_last = 0.0;
  for (size_t k : order) total_last += chroms[k].sites.back().pos;
  // The gap is 2% of the summed last positions, floored. For chromosomes ending at 100 and 200 the
  // gap is 6, and the offsets by rank are 0 and 106.
  const double gap = std::floor(0.02 * total_last);
  std::vector<double> offset(order.size() + 1, 0.0);
  for (size_t k = 0; k < order.size(); ++k) offset[k + 1] = (offset[k] + chroms[order[k]].sites.back().pos) + gap;

  WindowParams w;
  w.window = p.window_mb * 1e6;
  w.half = 0.5 * w.window;
  w.step = p.step_mb * 1e6;
  {
    // Minimum sites per window is one per 10,000 bases of window, truncated, and never fewer than
    // 5: 1 Mb gives 100, and 0.01 Mb gives 5.
    const double m = w.window * 0.0001;
    const uint64_t t = !(m > 0) ? 0
                       : m >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max()
                                                      : static_cast<uint64_t>(m);
    w.min_sites = std::max<uint64_t>(5, t);
  }
  w.ed_power = p.ed_power;
  // Oversized window counts are refused before any output file is created.
  QV_TRY(check_window_count(chroms, w));

  // Output phase: both tables under temporary names until both are whole.
  AtomicOutputSet tables;
  auto raw = tables.add(res.raw_path);
  if (!raw) return err(fmt::format("failed to create {}: {}", res.raw_path, raw.error().msg));
  auto smooth = tables.add(res.smooth_path);
  if (!smooth) return err(fmt::format("failed to create {}: {}", res.smooth_path, smooth.error().msg));
  const std::string delta_label = fmt::format("Delta.SNPindex({}-{})", p.bulk2, p.bulk1);
  QV_TRY(write_text(raw.value(), res.raw_path,
                    fmt::format("chr\tpos\tpos_raw\t{}.SNPindex\t{}.SNPindex\t{}\tED\tG\n", p.bulk1, p.bulk2,
                                delta_label),
                    "failed to write raw header"));
  QV_TRY(write_text(smooth.value(), res.smooth_path,
                    fmt::format("chr\tpos\tpos_raw\t{}.SNPindex\t{}.SNPindex\t{}\tED_power\tGprime\n", p.bulk1,
                                p.bulk2, delta_label),
                    "failed to write smooth header"));


  // Rows are formatted per chromosome in parallel and written in rank order.
  const size_t nc = order.size();
  // Each chromosome's string first holds its raw rows. After writing, it is emptied and reused for
  // its window rows.
  std::vector<std::string> texts(nc);
  run_in_global_pool([&] {
    pool_for(size_t{0}, nc, [&](size_t k) {
      const Chromosome& c = chroms[order[k]];
      std::string& out = texts[k];
      for (const Site& s : c.sites)
        append_row(out, c.key, s.pos + offset[k], s.pos, s.si1, s.si2, s.delta, s.ed, s.g);
    });
  });
  for (auto& t : texts) {
    QV_TRY(write_text(raw.value(), res.raw_path, t, "failed to write raw data"));
    // Swapping with an empty string releases the buffer, so raw text and window text are never
    // held at the same time.
    std::string().swap(t);
  }
  // The failure of the lowest-ranked chromosome is returned. Earlier chromosomes' rows are already
  // written, but nothing is committed.
  std::vector<std::optional<Error>> failures(nc);
  run_in_global_pool([&] {
    pool_for(size_t{0}, nc, [&](size_t k) {
      auto st = smooth_chromosome_windows(chroms[order[k]], offset[k], w, texts[k]);
      if (!st) failures[k] = st.take_error();
    });
  });
  for (size_t k = 0; k < nc; ++k) {
    if (failures[k]) return *failures[k];
    QV_TRY(write_text(smooth.value(), res.smooth_path, texts[k], "failed to write smooth data"));
  }
  // Both files are synced and closed before the commit, and either failure returns before the
  // commit happens.
  if (auto st = (*raw)->sync_and_close(); !st)
    return err(fmt::format("failed to flush raw writer: {}: {}", res.raw_path, st.error().msg));
  if (auto st = (*smooth)->sync_and_close(); !st)
    return err(fmt::format("failed to flush smooth writer: {}: {}", res.smooth_path, st.error().msg));
  QV_TRY(tables.commit());
  return res;
}

}  // namespace qv
