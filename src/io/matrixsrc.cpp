#include "io/matrixsrc.h"

#include "tulvane/binfile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/atomic_file.h"
#include "io/npy.h"
#include "io/plink_write.h"  // BufferedFile
#include "io/sitetable.h"
#include "io/textio.h"

namespace qv {

namespace {

// ---------------------------------------------------------------------------
// Files.

std::pair<std::string_view, std::string_view> split_dir_name(std::string_view p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), p};
  return {p.substr(0, slash + 1), p.substr(slash + 1)};
}

}  // namespace

bool path_exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

namespace {

bool is_regular_file(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<timespec> modified_time(const std::string& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The first existing base + suffix, bases in order, each with every suffix.
std::optional<std::string> probe(std::initializer_list<std::string_view> bases,
                                 std::span<const std::string_view> suffixes) {
  for (auto b : bases)
    for (auto s : suffixes) {
      std::string c = std::string(b) + std::string(s);
      if (path_exists(c)) return c;
    }
  return std::nullopt;
}

constexpr std::string_view kTextSuffixes[] = {".txt", ".tsv", ".csv"};
constexpr std::string_view kIdSuffixes[] = {".bin.id", ".id", ".fam"};
constexpr std::string_view kBinSuffixes[] = {".bin"};
constexpr std::string_view kBimSuffixes[] = {".bim"};
constexpr std::string_view kSiteSuffixes[] = {
    ".bsite", ".bin.site", ".site", ".site.tsv", ".site.txt", ".site.csv", ".sites.tsv", ".sites.txt", ".sites.csv"};

Result<FileHandle> open_readonly(const std::string& path) {
  auto fd = open_read_only(path);
  if (!fd.ok()) return error_naming_file(path, fd.error());
  return FileHandle(fd.value());
}

// A read-only map of the whole file (an empty file gives an empty map).
Result<MappedFile> map_whole_file(const std::string& path) {
  auto fd = open_readonly(path);
  if (!fd.ok()) return fd.take_error();
  struct stat st{};
  if (::fstat(fd.value().get(), &st) != 0) return err(ErrKind::IO, os_error_text(errno));
  return MappedFile::map(std::move(fd.value()), utf8_lossy(path), static_cast<uint64_t>(st.st_size));
}

// A failure to write the file at `path`, naming it: "{path}: {text}".
Status io_status(Status s, const std::string& path) {
  if (s.ok()) return s;
  return err(ErrKind::IO, fmt::format("{}: {}", path, s.error().msg));
}

// Paths compared component by component ("a//b" and "a/./b" equal "a/b").
std::vector<std::string_view> path_components(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p[0] == '/') out.push_back("/");
  size_t i = 0;
  while (i < p.size()) {
    const size_t j = std::min(p.find('/', i), p.size());
    const std::string_view c = p.substr(i, j - i);
    if (!c.empty() && !(c == "." && !out.empty())) out.push_back(c);
    i = j + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Sample IDs.

// Every ID of the sidecar, in order: an ID may repeat (a .fam of family data
// repeats an IID under other FIDs), and each line stays a sample of its own.
Result<std::vector<std::string>> read_sample_ids(const std::string& path) {
  Status regular = require_regular_file(path);
  auto opened = regular ? LineReader::open(path, false) : Result<std::unique_ptr<LineReader>>(regular.take_error());
  if (!opened.ok()) return error_naming_file(path, opened.error());
  LineReader& reader = *opened.value();
  const auto ext = file_extension(path);
  const bool fam = ext && ascii_lower(*ext) == "fam";
  std::vector<std::string> ids;
  std::vector<std::string_view> fields;
  for (;;) {
    auto r = reader.next_line();
    if (!r.ok()) return err(fmt::format("{}:{}: {}", path, reader.line_number(), r.error().msg));
    if (!r.value()) break;
    const uint64_t ln = reader.line_number();
    const std::string_view line = trim_ws(*r.value());
    if (line.empty()) continue;
    std::string_view id;
    if (fam) {
      split_unicode_ws(line, fields);
      if (fields.size() < 2)
        return err(fmt::format("{}:{}: expected PLINK FAM line with >=2 columns (FID IID ...)", path, ln));
      id = fields[1];
    } else {
      split_line_fields(line, std::nullopt, fields);
      if (fields.size() != 1) return err(fmt::format("{}:{}: expected 1 sample ID per line", path, ln));
      id = fields[0];
    }
    ids.emplace_back(id);
  }
  if (ids.empty()) return err(fmt::format("no sample IDs found in {}", path));
  return ids;
}

// ---------------------------------------------------------------------------
// Resolution.

enum class InputKind { Text, Npy, Bin, PlainFile, Prefix };

std::string path_extension_lower(const std::string& p) {
  const auto [dir, name] = split_dir_name(p);
  if (name.empty() || name == "..") return {};
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return {};
  return ascii_lower(ext);
}

std::string without_extension(const std::string& p) {
  const auto [dir, name] = split_dir_name(p);
  return std::string(dir) + std::string(name.substr(0, name.rfind('.')));
}

bool name_has_tilde(const std::string& p) { return split_dir_name(p).second.starts_with("~"); }

Result<MatrixInputPaths> resolve_inputs(const std::string& p) {
  const std::string ext = path_extension_lower(p);
  InputKind kind;
  if (ext == "txt" || ext == "tsv" || ext == "csv") kind = InputKind::Text;
  else if (ext == "npy") kind = InputKind::Npy;
  else if (ext == "bin") kind = InputKind::Bin;
  else kind = is_regular_file(p) ? InputKind::PlainFile : InputKind::Prefix;

  MatrixInputPaths out;
  const bool by_ext = kind == InputKind::Text || kind == InputKind::Npy || kind == InputKind::Bin;
  const std::string r = by_ext ? without_extension(p) : p;
  const std::string s = strip_tilde_prefix(r);
  const std::string t = tilde_sibling_path(s);
  out.prefix = s;
  out.npy_path = t + ".npy";
  out.cache_bim_path = t + ".bim";
  std::optional<std::string> id;
  switch (kind) {
    case InputKind::Text:
      if (!path_exists(p)) return err(fmt::format("text matrix file not found: {}", p));
      out.text_path = p;
      id = probe({s, t}, kIdSuffixes);
      out.site_path = probe({s}, kSiteSuffixes);
      out.bim_path = probe({s, t}, kBimSuffixes);
      break;
    case InputKind::Npy:
      if (!path_exists(p)) return err(fmt::format("NPY file not found: {}", p));
      out.npy_path = p;
      // A text matrix beside it makes this file its cache only when the file
      // is one of the module's own "~" caches: a user's NPY is read as given
      // and never removed or rewritten.
      if (name_has_tilde(p)) out.text_path = probe({s, r}, kTextSuffixes);
      id = probe({s, r}, kIdSuffixes);
      out.site_path = probe({s, r}, kSiteSuffixes);
      out.bim_path = probe({s, r}, kBimSuffixes);
      break;
    case InputKind::Bin:
      if (!path_exists(p)) return err(fmt::format("BIN file not found: {}", p));
      out.text_path = probe({s, r}, kTextSuffixes);
      out.bin_path = p;
      id = probe({s, r}, kIdSuffixes);
      out.site_path = probe({s, r}, kSiteSuffixes);
      out.bim_path = probe({s, r}, kBimSuffixes);
      break;
    case InputKind::PlainFile:
      out.text_path = p;
      id = probe({s, t}, kIdSuffixes);
      out.site_path = probe({s, t}, kSiteSuffixes);
      out.bim_path = probe({s, t}, kBimSuffixes);
      break;
    case InputKind::Prefix:
      out.text_path = probe({s, p}, kTextSuffixes);
      out.bin_path = probe({s, p, t}, kBinSuffixes);
      id = probe({s, p, t}, kIdSuffixes);
      out.site_path = probe({s, p, t}, kSiteSuffixes);
      out.bim_path = probe({s, p, t}, kBimSuffixes);
      if (!path_exists(out.npy_path) && !out.text_path && !out.bin_path)
        return err(fmt::format("text matrix not found: {}", p));
      break;
  }
  out.id_path = id ? *id : s + ".id";
  return out;
}

// The folder that takes the caches of text matrices whose own folder takes
// no new file: QV_TXT_CACHE_DIR when set (made with its missing ancestors,
// mode 0o777 before the umask, when missing), else a folder of this user's
// own in the system's temporary folder ($TMPDIR, else /tmp), made private on
// first use and refused when another user could write it. Errors name the
// folder: "QV_TXT_CACHE_DIR {}: {}" (not a folder, no write access, a link
// loop, a folder that cannot be made).
Result<std::string> text_cache_folder() {
  if (auto d = env_get("QV_TXT_CACHE_DIR"); d && !trim_ws(*d).empty()) {
    auto refused = [&](std::string_view why) {
      return err(ErrKind::IO, fmt::format("QV_TXT_CACHE_DIR {}: {}", *d, why));
    };
    struct stat st{};
    if (::stat(d->c_str(), &st) != 0) {
      if (errno != ENOENT) return refused(os_error_text(errno));
      // The parent of "{d}/." is the folder itself.
      if (auto made = create_parent_dirs(*d + "/."); !made.ok()) return refused(made.error().msg);
      if (::stat(d->c_str(), &st) != 0) return refused(os_error_text(errno));
    }
    if (!S_ISDIR(st.st_mode)) return refused(os_error_text(ENOTDIR));
    if (::access(d->c_str(), W_OK | X_OK) != 0) return refused(os_error_text(errno));
    return *d;
  }
  std::string tmp = env_get("TMPDIR").value_or("");
  if (trim_ws(tmp).empty()) tmp = "/tmp";
  const std::string dir = fmt::format("{}/qorvel-txt-cache-{}", tmp, ::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return err(ErrKind::IO, fmt::format("{}: {}", dir, os_error_text(errno)));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return err(ErrKind::IO, fmt::format("{}: {}", dir, os_error_text(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return err(ErrKind::IO, fmt::format("text matrix cache folder {} is not a folder of this user's own", dir));
  return dir;
}

// A text matrix whose folder takes no new file (read-only storage, no write
// permission) keeps its cache in text_cache_folder(), named by the matrix's
// name and a hash of its real path, device and inode: two inputs never share
// a cache, and a replaced input gets a new one.
Status place_text_cache(MatrixInputPaths& paths) {
  const auto [dir, name] = split_dir_name(paths.npy_path);
  const std::string folder = dir.empty() ? std::string(".") : std::string(dir);
  if (::access(folder.c_str(), W_OK | X_OK) == 0) return ok_status();
  auto cache = text_cache_folder();
  if (!cache.ok()) return cache.take_error();
  const std::string& text = *paths.text_path;
  struct stat st{};
  if (::stat(text.c_str(), &st) != 0) return err(ErrKind::IO, fmt::format("{}: {}", text, os_error_text(errno)));
  std::string key;
  if (char* real = ::realpath(text.c_str(), nullptr)) {
    key = real;
    std::free(real);
  } else {
    key = text;
  }
  key += fmt::format("\n{}:{}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
  for (unsigned char c : key) h = (h ^ c) * 0x100000001b3ULL;
  const std::string stem = fmt::format("{}/{}.{:016x}", cache.value(), name.substr(0, name.size() - 4), h);
  paths.npy_path = stem + ".npy";  // "~{name}" of "~{name}.npy", then the hash
  paths.cache_bim_path = stem + ".bim";
  return ok_status();
}

// How a read splits a text matrix's lines, as the cache it builds records it:
// all white-space delimiters split alike.
std::string split_description(std::optional<char32_t> delimiter) {
  if (!delimiter) return "text split: white space, commas, semicolons";
  if (delimiter_is_white_space(*delimiter)) return "text split: white space";
  return fmt::format("text split: U+{:04X}", static_cast<uint32_t>(*delimiter));
}

// Removes a stale text cache (only the module's own "~" files): one older
// than an input, with a warning. Another process may remove it first, or
// have the file open: the removal takes only the name, and a read that
// finds the cache gone converts the text again.
Status refresh_stale_cache(const MatrixInputPaths& paths) {
  std::vector<std::string> inputs = {*paths.text_path, paths.id_path};
  if (paths.site_path) inputs.push_back(*paths.site_path);
  if (paths.bim_path && path_components(*paths.bim_path) != path_components(paths.cache_bim_path))
    inputs.push_back(*paths.bim_path);
  std::vector<std::string> caches;
  for (const auto* c : {&paths.npy_path, &paths.cache_bim_path})
    if (path_exists(*c)) caches.push_back(*c);
  if (caches.empty()) return ok_status();
  std::optional<timespec> newest_input, oldest_cache;
  for (const auto& i : inputs)
    if (auto m = modified_time(i); m && (!newest_input || earlier(*newest_input, *m))) newest_input = m;
  for (const auto& c : caches)
    if (auto m = modified_time(c); m && (!oldest_cache || earlier(*m, *oldest_cache))) oldest_cache = m;
  if (!newest_input || !oldest_cache || !earlier(*oldest_cache, *newest_input)) return ok_status();
  std::fputs(fmt::format("warning: detected stale TXT cache for {} (cache older than genotype files); "
                         "removing and rebuilding.\n",
                         paths.prefix)
                 .c_str(),
             stderr);
  for (const auto* c : {&paths.npy_path, &paths.cache_bim_path}) {
    if (!name_has_tilde(*c)) continue;  // never a user's file
    if (::unlink(c->c_str()) != 0 && errno != ENOENT)
      return err(fmt::format("failed to remove stale cache file {}: {}", *c, os_error_text(errno)));
  }
  return ok_status();
}

struct Shape {
  uint64_t rows = 0, cols = 0, offset = 0;
};

// A user's NPY header refused names the file.
Result<Shape> matrix_shape(std::span<const uint8_t> bytes, bool is_bin, const std::string& path) {
  if (is_bin) {
    auto b = probe_bin_matrix(bytes);
    if (!b.ok()) return b.take_error();
    return Shape{b->rows, b->samples, b->data_offset};
  }
  auto h = read_npy_header(bytes);
  if (!h.ok()) return err(fmt::format("{}: {}", utf8_lossy(path), h.error().msg));
  return Shape{h->rows, h->cols, h->data_offset};
}

}  // namespace

// ---------------------------------------------------------------------------
// Path helpers.

std::string strip_tilde_prefix(const std::string& path) {
  const auto [dir, name] = split_dir_name(path);
  if (!name.starts_with("~")) return path;
  return std::string(dir) + std::string(name.substr(1));
}

std::string tilde_sibling_path(const std::string& path) {
  const auto [dir, name] = split_dir_name(path);
  if (name.starts_with("~")) return path;
  const std::string_view shown = is_valid_utf8(name) && name != ".." && name != "." ? name : std::string_view();
  return std::string(dir) + "~" + std::string(shown);
}

std::optional<std::string> find_text_matrix(const std::string& base) { return probe({base}, kTextSuffixes); }
std::optional<std::string> find_bin_matrix(const std::string& base) { return probe({base}, kBinSuffixes); }
std::optional<std::string> find_sample_id_sidecar(const std::string& base) { return probe({base}, kIdSuffixes); }
std::optional<std::string> find_site_sidecar(const std::string& base) { return probe({base}, kSiteSuffixes); }
std::optional<std::string> find_bim_sidecar(const std::string& base) { return probe({base}, kBimSuffixes); }

namespace {
// The text as exactly one Unicode character.
std::optional<char32_t> single_character(std::string_view t) {
  if (t.empty()) return std::nullopt;
  const auto c0 = static_cast<unsigned char>(t[0]);
  const size_t len = c0 < 0x80 ? 1 : (c0 >> 5) == 0x6 ? 2 : (c0 >> 4) == 0xE ? 3 : (c0 >> 3) == 0x1E ? 4 : 0;
  if (len != t.size() || !is_valid_utf8(t)) return std::nullopt;
  char32_t cp = len == 1 ? c0 : c0 & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(t[i]) & 0x3F);
  return cp;
}
}  // namespace

Result<std::optional<char32_t>> parse_matrix_delimiter(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::optional<char32_t>();
  // A tab or a blank given as itself is that delimiter (trimming would leave
  // nothing, the default split at commas and semicolons too).
  if (auto c = single_character(*text)) return std::optional<char32_t>(*c);
  const std::string_view t = trim_ws(*text);
  if (t.empty()) return std::optional<char32_t>(U'\t');  // white space only: split at white space
  if (t == "\\t") return std::optional<char32_t>(U'\t');
  if (auto c = single_character(t)) return std::optional<char32_t>(*c);
  return err(fmt::format("delimiter must be a single character or \"\\\\t\", got: {}", t));
}

namespace {
constexpr std::string_view kCheckedNote = "; dosages checked";
}  // namespace

std::string text_cache_note(std::optional<char32_t> delimiter) {
  return split_description(delimiter) + std::string(kCheckedNote);
}

bool note_says_dosages_checked(std::string_view note) { return note.ends_with(kCheckedNote); }

std::string text_cache_path_for_split(const std::string& npy_path, std::optional<char32_t> delimiter) {
  if (!delimiter) return npy_path;
  std::string_view stem = npy_path;
  if (stem.size() >= 4 && ascii_lower(stem.substr(stem.size() - 4)) == ".npy") stem.remove_suffix(4);
  const std::string tag = delimiter_is_white_space(*delimiter)
                              ? std::string("ws")
                              : fmt::format("U+{:04X}", static_cast<uint32_t>(*delimiter));
  return fmt::format("{}.split-{}.npy", stem, tag);
}

// ---------------------------------------------------------------------------
// BIN probe, rows.

Result<BinShape> probe_bin_matrix(std::span<const uint8_t> file) {
  const BinHeaderCheck c = inspect_bin_header(file, file.size());
  if (!c.fault) return BinShape{c.layout.n_rows, c.layout.n_samples, c.layout.data_offset};
  switch (*c.fault) {
    case BinHeaderFault::TooSmall: return err("BIN file too small");
    case BinHeaderFault::BadMagic: return err("invalid BIN magic");
    case BinHeaderFault::ZeroSamples: return err("BIN n_samples is zero");
    case BinHeaderFault::PayloadOverflow: return err("BIN data size overflow");
    case BinHeaderFault::FileSizeOverflow: return err("BIN file size overflow");
    case BinHeaderFault::Truncated: return err("BIN payload truncated");
  }
  return err("BIN file too small");
}

Result<bool> matrix_source_row(const MatrixSource& src, size_t i, GenotypeRow& row) {
  if (i >= src.n_rows) return false;
  size_t start = 0, end = 0;
  if (__builtin_mul_overflow(i, src.row_bytes, &start) || __builtin_add_overflow(start, src.data_offset, &start) ||
      __builtin_add_overflow(start, src.row_bytes, &end) || end > src.map.size())
    return false;
  const uint8_t* p = src.map.data() + start;
  row.values.resize(src.n_samples);
  if (src.is_bin) {
    for (size_t j = 0; j < src.n_samples; ++j) row.values[j] = static_cast<float>((p[j >> 3] >> (j & 7)) & 1);
  } else if (!src.check_values) {
    std::memcpy(row.values.data(), p, src.n_samples * sizeof(float));  // little-endian host
  } else if (!copy_dosage_row_f32(p, src.n_samples, kMissingDosage, row.values.data())) {
    const size_t k = static_cast<size_t>(std::find_if(row.values.begin(), row.values.end(), is_no_dosage) -
                                         row.values.begin());
    return err(fmt::format("{}: row {}: value {} of sample {} (column {}) is no dosage: {}", src.matrix_path, i,
                           row.values[k], src.ids[k], k, kNoDosageTail));
  }
  row.site = src.sites[i];
  return true;
}

Result<HeldMatrixRows> matrix_source_held_rows(const MatrixSource& src) {
  auto h = src.map.check_held();
  if (!h) return h.take_error();
  if (!h->cut) return HeldMatrixRows{src.n_rows, std::nullopt};
  // Row i is whole when its last byte, data_offset + (i + 1) * row_bytes - 1, is.
  uint64_t whole = src.n_rows;
  if (src.row_bytes) whole = h->held < src.data_offset ? 0 : (h->held - src.data_offset) / src.row_bytes;
  return HeldMatrixRows{static_cast<size_t>(std::min<uint64_t>(whole, src.n_rows)), std::move(h->cut)};
}

bool MatrixSource::next_row(GenotypeRow& row) {
  if (cursor >= n_rows) return false;
  auto got = matrix_source_row(*this, cursor, row);
  if (!got) throw SourceReadError(got.error().msg);
  ++cursor;
  return *got;
}

// ---------------------------------------------------------------------------
// Text conversion.

namespace {

// Opens, checks and maps the text cache at `npy_path` in one go: nothing when
// it does not exist (another process may just have removed it), is older
// than the text, or was not written for this read (its header is no NPY
// header or lacks `note`). Error: one that exists but cannot be opened or
// mapped, named.
Result<std::optional<TextMatrixCache>> reuse_text_cache(const std::string& text_path, const std::string& npy_path,
                                                        std::string_view note) {
  int fd;
  do {
    fd = ::open(npy_path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<TextMatrixCache>();
    return err(ErrKind::IO, fmt::format("{}: {}", npy_path, os_error_text(errno)));
  }
  FileHandle handle(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return err(ErrKind::IO, fmt::format("{}: {}", npy_path, os_error_text(errno)));
  const auto text_time = modified_time(text_path);
  if (!S_ISREG(st.st_mode) || !text_time || earlier(st.st_mtim, *text_time)) return std::optional<TextMatrixCache>();
  auto m = MappedFile::map(std::move(handle), utf8_lossy(npy_path), static_cast<uint64_t>(st.st_size));
  if (!m.ok()) return err(ErrKind::IO, fmt::format("{}: {}", npy_path, m.error().msg));
  auto h = read_npy_header(m->bytes());
  if (!h.ok()) return std::optional<TextMatrixCache>();
  auto pre = read_npy_preamble(m->bytes());
  if (!pre.ok() || npy_header_note(pre->header) != note) return std::optional<TextMatrixCache>();
  return std::optional<TextMatrixCache>(TextMatrixCache{std::move(m.value()), h->rows, h->cols, h->data_offset});
}

// NA, NAN, NULL (any case), - and . (a letter's bit 0x20 set is its lower case).
bool is_missing_text(std::string_view v) {
  if (v.size() == 1) return v[0] == '-' || v[0] == '.';
  if (v.size() < 2 || v.size() > 4 || (v[0] | 0x20) != 'n') return false;
  auto is = [&](std::string_view lower) {
    if (v.size() != lower.size()) return false;
    for (size_t i = 0; i < v.size(); ++i)
      if ((v[i] | 0x20) != lower[i]) return false;
    return true;
  };
  return is("na") || is("nan") || is("null");
}

}  // namespace

Result<TextMatrixCache> convert_text_matrix_to_npy_cache(const std::string& text_path, const std::string& npy_path,
                                                        std::optional<char32_t> delimiter,
                                                        std::span<const std::string> sample_ids) {
  const std::string note = text_cache_note(delimiter);
  auto reused = reuse_text_cache(text_path, npy_path, note);
  if (!reused.ok()) return reused.take_error();
  if (*reused) return std::move(**reused);

  const uint64_t n_samples = sample_ids.size();
  auto opened = LineReader::open(text_path, false);
  if (!opened.ok()) return error_naming_file(text_path, opened.error());
  LineReader& reader = *opened.value();
  // One pass: the header has room for any row count and is written again
  // once the rows are counted.
  auto created = AtomicOutputFile::create(npy_path);
  if (!created.ok()) return err(ErrKind::IO, fmt::format("{}: {}", npy_path, created.error().msg));
  AtomicOutputFile& npy = created.value();
  BufferedFile out = BufferedFile::over(npy.fd(), size_t{1} << 20);
  const std::string room = npy_f32_header_for_any_rows(0, n_samples, note);
  QV_TRY(out.write(room));
  std::vector<std::string_view> fields;
  std::vector<float> values;
  uint64_t rows = 0;
  // A value that is no dosage is refused, never passed on as a dosage.
  auto no_dosage = [&](uint64_t ln, std::string_view v, size_t k) {
    return err(fmt::format("{}:{}: value '{}' of sample {} (column {}) is no dosage: {}", text_path, ln, v,
                           sample_ids[k], k + 1, kNoDosageTail));
  };
  // A field that is empty or no number, shown as split.
  auto invalid_float = [&](uint64_t ln, size_t k, std::string_view what) {
    return err(fmt::format("invalid float at {}:{} -> {}: value of sample {} (column {}) is {}", text_path, ln,
                           fields[k], sample_ids[k], k + 1, what));
  };
  for (;;) {
    auto r = reader.next_line();
    if (!r.ok()) return err(fmt::format("{}:{}: {}", text_path, reader.line_number(), r.error().msg));
    if (!r.value()) break;
    const uint64_t ln = reader.line_number();
    const std::string_view line = trim_ws(*r.value());
    if (line.empty()) continue;
    split_line_fields(line, delimiter, fields);
    if (fields.empty()) continue;
    if (fields.size() != n_samples)
      return err(fmt::format("column count mismatch at {}:{}: expected {}, got {}", text_path, ln, n_samples,
                             fields.size()));
    values.clear();
    for (size_t k = 0; k < fields.size(); ++k) {
      // A field that begins and ends with a printable ASCII byte has no white
      // space around it (the usual case: the splits at white space leave none).
      const std::string_view f = fields[k];
      const auto printable = [](char c) { return c > ' ' && c < 0x7F; };
      const std::string_view v = !f.empty() && printable(f.front()) && printable(f.back()) ? f : trim_ws(f);
      if (v.empty()) return invalid_float(ln, k, "empty");
      float x;
      if (v.size() == 1 && v[0] >= '0' && v[0] <= '9') {
        x = static_cast<float>(v[0] - '0');  // the usual field, without the number parser
        if (x > kMaxMatrixDosage) return no_dosage(ln, v, k);
      } else if (is_missing_text(v)) {
        x = kMissingDosage;
      } else if (auto d = parse_decimal_f32(v)) {
        x = std::isnan(*d) ? kMissingDosage : *d;
        if (is_no_dosage(x)) return no_dosage(ln, v, k);
      } else {
        return invalid_float(ln, k, "no number");
      }
      values.push_back(x);
    }
    QV_TRY(io_status(out.write(values.data(), values.size() * sizeof(float)), npy_path));  // little-endian host
    ++rows;
  }
  QV_TRY(io_status(out.flush(), npy_path));
  if (rows == 0) return err(fmt::format("no numeric matrix rows found in {}", text_path));
  const std::string header = npy_f32_header_for_any_rows(rows, n_samples, note);
  if (::lseek(npy.fd(), 0, SEEK_SET) < 0) return err(ErrKind::IO, fmt::format("{}: {}", npy_path, os_error_text(errno)));
  QV_TRY(io_status(write_full(npy.fd(), header.data(), header.size()), npy_path));
  // The file this read wrote is the one it maps, whatever another process
  // renames onto the name after it.
  auto fd = npy.open_read_only();
  if (!fd.ok()) return err(ErrKind::IO, fmt::format("{}: {}", npy_path, fd.error().msg));
  FileHandle handle(fd.value());
  QV_TRY(io_status(npy.commit(), npy_path));
  const uint64_t size = header.size() + rows * n_samples * sizeof(float);
  auto m = MappedFile::map(std::move(handle), utf8_lossy(npy_path), size);
  if (!m.ok()) return err(ErrKind::IO, fmt::format("{}: {}", npy_path, m.error().msg));
  auto h = read_npy_header(m->bytes());
  if (!h.ok()) return err(fmt::format("{}: {}", npy_path, h.error().msg));
  return TextMatrixCache{std::move(m.value()), h->rows, h->cols, h->data_offset};
}

// ---------------------------------------------------------------------------
// Sites.

Status write_bim_cache(const std::string& path, const std::vector<SiteInfo>& sites) {
  auto created = AtomicOutputFile::create(path);
  if (!created.ok()) return err(ErrKind::IO, fmt::format("{}: {}", path, created.error().msg));
  AtomicOutputFile& file = created.value();
  BufferedFile out = BufferedFile::over(file.fd(), 64 * 1024);
  std::string line;
  for (const auto& s : sites) {
    line.clear();
    fmt::format_to(std::back_inserter(line), "{}\t{}_{}\t0\t{}\t{}\t{}\n", s.chrom, s.chrom, s.pos, s.pos,
                   s.ref_allele, s.alt_allele);
    QV_TRY(io_status(out.write(line), path));
  }
  QV_TRY(io_status(out.flush(), path));
  return io_status(file.commit(), path);
}

Result<std::vector<SiteInfo>> load_matrix_sites(const MatrixInputPaths& paths, uint64_t n_rows) {
  // Sites read from `path`; `what` names the source in the count message.
  auto from_file = [&](const std::string& path, const char* what, bool is_site_table,
                       bool rewrite_cache) -> Result<std::vector<SiteInfo>> {
    auto s = is_site_table ? read_site_file(path) : read_bim_sites(path);
    if (!s.ok()) return s.take_error();
    if (s->size() != n_rows)
      return err(fmt::format("{} row count mismatch: {} has {} rows, expected {}", what, path, s->size(), n_rows));
    if (rewrite_cache) QV_TRY(write_bim_cache(paths.cache_bim_path, s.value()));
    return s;
  };
  // The cached .bim may be removed by another process's stale check between
  // finding and reading it, and written again by a third: a read of it that
  // fails while it is missing counts it as absent (nothing), one that fails
  // while it is there again is repeated (a few times, then its error stands).
  auto read_cache_bim = [&](const std::string& path, const char* what,
                            bool rewrite) -> std::optional<Result<std::vector<SiteInfo>>> {
    const bool is_cache = path_components(path) == path_components(paths.cache_bim_path);
    for (int attempt = 0;; ++attempt) {
      auto s = from_file(path, what, false, rewrite);
      if (s.ok() || !is_cache) return s;
      if (!path_exists(path)) return std::nullopt;
      if (attempt == 3) return s;
    }
  };
  if (paths.site_path) return from_file(*paths.site_path, "site", true, true);
  if (paths.bim_path)
    if (auto s = read_cache_bim(*paths.bim_path, "bim", true)) return std::move(*s);
  if (path_exists(paths.cache_bim_path))
    if (auto s = read_cache_bim(paths.cache_bim_path, "cached bim", false)) return std::move(*s);
  std::vector<SiteInfo> sites;
  sites.reserve(static_cast<size_t>(n_rows));
  for (uint64_t i = 0; i < n_rows; ++i)
    sites.push_back(SiteInfo{"N", static_cast<int32_t>(std::min<uint64_t>(i + 1, INT32_MAX)), "N", "N"});
  QV_TRY(write_bim_cache(paths.cache_bim_path, sites));
  return sites;
}

// ---------------------------------------------------------------------------
// Opening.

Result<MatrixSource> open_matrix_source(const std::string& path, const std::optional<std::string>& delimiter) {
  auto resolved = resolve_inputs(path);
  if (!resolved.ok()) return resolved.take_error();
  MatrixInputPaths& paths = resolved.value();
  auto delim = parse_matrix_delimiter(delimiter);
  if (!delim.ok()) return delim.take_error();
  auto ids = read_sample_ids(paths.id_path);
  if (!ids.ok()) return ids.take_error();
  const uint64_t n_ids = ids->size();

  MappedFile map;
  uint64_t rows = 0, cols = 0, offset = 0;
  const bool is_bin = paths.bin_path.has_value();
  bool check_values = false;
  if (paths.text_path && !is_bin) {
    QV_TRY(place_text_cache(paths));
    paths.npy_path = text_cache_path_for_split(paths.npy_path, delim.value());
    QV_TRY(refresh_stale_cache(paths));
    // A cached .bim found as the site source may just have been removed.
    if (paths.bim_path && path_components(*paths.bim_path) == path_components(paths.cache_bim_path) &&
        !path_exists(*paths.bim_path))
      paths.bim_path.reset();
    auto cache = convert_text_matrix_to_npy_cache(*paths.text_path, paths.npy_path, delim.value(), ids.value());
    if (!cache.ok()) return cache.take_error();
    map = std::move(cache->map);
    rows = cache->rows;
    cols = cache->cols;
    offset = cache->data_offset;
  } else {
    const std::string& mapped = is_bin ? *paths.bin_path : paths.npy_path;
    auto m = map_whole_file(mapped);
    if (!m.ok()) return m.take_error();
    auto shape = matrix_shape(m->bytes(), is_bin, mapped);
    if (!shape.ok()) return shape.take_error();
    // A user's NPY has its values checked as its rows are read; the text
    // cache read as an NPY of its own says in its note that they were.
    if (!is_bin) {
      auto pre = read_npy_preamble(m->bytes());
      const auto note = pre.ok() ? npy_header_note(pre->header) : std::nullopt;
      check_values = !note || !note_says_dosages_checked(*note);
    }
    map = std::move(m.value());
    rows = shape->rows;
    cols = shape->cols;
    offset = shape->offset;
  }
  const std::string& matrix_path = is_bin ? *paths.bin_path : paths.npy_path;
  if (cols != n_ids) return err(fmt::format("sample ID count mismatch: ids={}, matrix columns={}", n_ids, cols));

  auto sites = load_matrix_sites(paths, rows);
  if (!sites.ok()) return sites.take_error();

  size_t row_bytes;
  if (is_bin) {
    row_bytes = static_cast<size_t>(n_ids / 8 + (n_ids % 8 != 0));
  } else {
    if (n_ids >= (uint64_t{1} << 62)) return err("row byte size overflow");
    row_bytes = static_cast<size_t>(n_ids * 4);
  }

  MatrixSource src;
  src.prefix = utf8_lossy(paths.prefix);
  src.matrix_path = utf8_lossy(matrix_path);
  src.id_path = paths.id_path;
  src.files = {matrix_path, paths.id_path, paths.cache_bim_path};
  for (const auto* p : {&paths.text_path, &paths.site_path, &paths.bim_path})
    if (*p) src.files.push_back(**p);
  src.ids = std::move(ids.value());
  src.sites = std::move(sites.value());
  src.map = std::move(map);
  src.data_offset = static_cast<size_t>(offset);
  src.n_samples = static_cast<size_t>(n_ids);
  src.n_rows = static_cast<size_t>(rows);
  src.row_bytes = row_bytes;
  src.cursor = 0;
  src.is_bin = is_bin;
  src.check_values = check_values;
  return src;
}

}  // namespace qv
