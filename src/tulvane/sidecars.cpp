/*
 * Lists, copies and cuts the sidecar files that travel with a sample subset of a BIN file.
 * bin_subset_files names every input and output up front so the caller can check for collisions
 * before writing. The copy and subset functions then start their outputs in the caller's
 * AtomicOutputSet, where nothing appears until the caller commits. A site sidecar is found by
 * probing a fixed suffix list beside the BIN prefix. Its destination keeps whatever its name adds
 * to the source stem, placed under the output prefix. Sample IDs are read in fixed chunks and
 * split into lines by hand.
 */
#include "tulvane/sidecars.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <string_view>
#include <vector>

#include "io/atomic_file.h"
#include "io/matrixsrc.h"
#include "io/plink_write.h"
#include "io/textio.h"
#include "tulvane/binfile.h"

namespace qv {

namespace {

// Chunk size for reading an ID sidecar, also used as the buffer of the written ID file.
constexpr size_t kSidecarBuffer = 8192;

// Probed in this order and the first existing file wins, so a ".bsite" shadows a ".bim" beside the
// same prefix.
constexpr std::string_view kSiteSidecarSuffixes[] = {".bsite",      ".site",       ".site.tsv", ".site.txt",
                                                     ".site.csv",   ".sites.tsv",  ".sites.txt", ".sites.csv",
                                                     ".bin.site",   ".bim"};

// The text after the last '/', or the whole path when it has none; a path ending in '/' gives an
// empty name.
std::string_view last_component(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Refuses a destination that is the source file itself (any path to it).
Status refuse_self_copy(const std::string& src, const std::string& dst) {
  // is_same_file_as_any takes a list of inputs, so the one source is wrapped in an array.
  const std::string inputs[] = {src};
  if (is_same_file_as_any(dst, inputs))
    return err(fmt::format("copy {} -> {}: destination is the source file", src, dst));
  return ok_status();
}

// The whole file with its permission bits, started in `files` as dst.
Status copy_whole_file(AtomicOutputSet& files, const std::string& src, const std::string& dst) {
  // Checked before files.add, so a self-copy is refused before any output is started.
  QV_TRY(refuse_self_copy(src, dst));
  auto fail = [&](std::string text) { return err(fmt::format("copy {} -> {}: {}", src, dst, text)); };
  if (Status r = require_regular_file(src); !r) return fail(r.error().msg);
  auto in_fd = open_read_only(src);
  if (!in_fd) return fail(in_fd.error().msg);
  FileHandle in(*in_fd);
  struct stat st{};
  // The mode is taken from the open descriptor, so it belongs to the file actually read even if
  // the path changes meanwhile.
  if (::fstat(in.get(), &st) != 0) return fail(os_error_text(errno));
  auto out = files.add(dst);
  if (!out) return fail(out.error().msg);
  const int out_fd = (*out)->fd();
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = read_full(in.get(), buf.data(), buf.size());
    if (!n) return fail(n.error().msg);
    if (*n == 0) break;
    if (auto w = write_full(out_fd, buf.data(), *n); !w) return fail(w.error().msg);
    // A chunk shorter than the buffer ends the copy without another read. When the size is an
    // exact multiple of the buffer, the zero-byte read above ends it instead.
    if (*n < buf.size()) break;
  }
  // Only the permission, setuid, setgid and sticky bits (07777) are applied; the file-type bits of
  // st_mode are masked off.
  if (::fchmod(out_fd, st.st_mode & 07777) != 0) return fail(os_error_text(errno));
  return ok_status();
}

// The first existing site table beside bin_path.
std::optional<std::string> find_site_sidecar_of(const std::string& bin_path) {
  const std::string src_prefix = bin_path_prefix(bin_path);
  for (auto suffix : kSiteSidecarSuffixes) {
    std::string c = src_prefix + std::string(suffix);
    // Only existence is tested here; bin_subset_files separately refuses a sidecar that is not a
    // regular file.
    if (path_exists(c)) return c;
  }
  return std::nullopt;
}

// Where `sidecar` goes under the new prefix; none when its name does not
// extend the source stem.
Result<std::optional<std::string>> sidecar_destination(const std::string& sidecar, const std::string& bin_path,
                                                       const std::string& out_bin_path, const char* bad_name_msg) {
  const std::string_view name = last_component(sidecar);
  // The name is checked as UTF-8 before any comparison, so a non-UTF-8 name fails with
  // bad_name_msg rather than being skipped.
  if (!is_valid_utf8(name)) return err(bad_name_msg);
  const std::string src_prefix = bin_path_prefix(bin_path);
  const std::string_view stem = last_component(src_prefix);
  if (stem.empty() || !is_valid_utf8(stem)) return err("invalid src prefix");
  // With stem "x", a sidecar "x.bsite" maps to the output prefix plus ".bsite". A sidecar named
  // exactly "x" or "y.bsite" gets no destination, so copy_sidecar_to_prefix leaves it uncopied.
  if (!(name.starts_with(stem) && name.size() > stem.size())) return std::optional<std::string>();
  return std::optional<std::string>(bin_path_prefix(out_bin_path) + std::string(name.substr(stem.size())));
}

// Copies `sidecar` under the new prefix when its name extends the source stem.
Status copy_sidecar_to_prefix(AtomicOutputSet& files, const std::string& sidecar, const std::string& bin_path,
                              const std::string& out_bin_path, const char* bad_name_msg) {
  auto dst = sidecar_destination(sidecar, bin_path, out_bin_path, bad_name_msg);
  if (!dst) return dst.take_error();
  // The outer result carries a failure, while an empty inner value means "not copied" and is
  // success.
  if (!*dst) return ok_status();
  return copy_whole_file(files, sidecar, **dst);
}

// The sample IDs of a sidecar: the second field of a .fam line, else the
// first field; blank lines skipped (and counted).
Result<std::vector<std::string>> read_sidecar_ids(const std::string& path) {
  if (Status r = require_regular_file(path); !r) return err(fmt::format("open {}: {}", path, r.error().msg));
  auto fd = open_read_only(path);
  if (!fd) return err(fmt::format("open {}: {}", path, fd.error().msg));
  FileHandle in(*fd);
  const std::string_view name = last_component(path);
  const size_t dot = name.rfind('.');
  // The extension is matched case-insensitively, and dot > 0 keeps a file named just ".fam" from
  // counting as FAM.
  const bool fam = dot != std::string_view::npos && dot > 0 && ascii_lower(name.substr(dot + 1)) == "fam";
  std::vector<std::string> ids;
  std::vector<std::string_view> fields;
  std::string pending;
  uint64_t line_no = 0;
  auto take_line = [&](std::string_view line) -> Status {
    // Blank lines are counted too, so line numbers in messages match the file's own lines.
    ++line_no;
    const std::string_view t = trim_ws(line);
    if (t.empty()) return ok_status();
    split_unicode_ws(t, fields);
    if (fam) {
      if (fields.size() < 2)
        return err(fmt::format("{}:{} malformed FAM row (need >=2 columns)", path, line_no));
      // The field views point into `pending`, which is cleared after each line, so each ID is
      // copied into its own string here.
      ids.emplace_back(fields[1]);
    } else {
      ids.emplace_back(fields[0]);
    }
    return ok_status();
  };
  std::vector<char> buf(kSidecarBuffer);
  for (;;) {
    auto n = read_full(in.get(), buf.data(), buf.size());
    // line_no + 1 is the line being read when the failure hits.
    if (!n) return err(fmt::format("read {}:{}: {}", path, line_no + 1, n.error().msg));
    std::string_view chunk(buf.data(), *n);
    size_t nl;
    while ((nl = chunk.find('\n')) != std::string_view::npos) {
      // A line split across two chunks builds up in `pending` until its newline arrives.
      pending.append(chunk.substr(0, nl));
      QV_TRY(take_line(pending));
      pending.clear();
      chunk.remove_prefix(nl + 1);
    }
    pending.append(chunk);
    if (*n < buf.size()) break;
  }
  // A last line without a trailing newline is still taken.
  if (!pending.empty()) QV_TRY(take_line(pending));
  return ids;
}

}  // namespace

Result<BinSubsetFiles> bin_subset_files(const std::string& bin_path, const std::string& out_bin_path) {
  BinSubsetFiles f{{bin_path}, {out_bin_path}};
  auto take_input = [&](const std::string& sidecar) -> Status {
    // Each sidecar is checked as a regular file here, so a device, pipe or folder is refused
    // before anything is read or written.
    if (Status r = require_regular_file(sidecar); !r) return err(fmt::format("{}: {}", sidecar, r.error().msg));
    f.inputs.push_back(sidecar);
    return ok_status();
  };
  if (auto site = find_site_sidecar_of(bin_path)) {
    QV_TRY(take_input(*site));
    auto dst = sidecar_destination(*site, bin_path, out_bin_path, "invalid sidecar filename");
    if (!dst) return dst.take_error();
    // A site sidecar whose name does not extend the stem adds no output, matching
    // copy_bin_site_sidecar, which then copies nothing.
    if (*dst) f.outputs.push_back(**dst);
  }
  // A sample sidecar found is cut into <out prefix>.bin.id; with none, the
  // copy of copy_bin_id_sidecar finds none either.
  if (auto ids = find_bin_id_sidecar(bin_path)) {
    QV_TRY(take_input(*ids));
    f.outputs.push_back(bin_id_sidecar_path(out_bin_path));
  }
  return f;
}

Status copy_bin_site_sidecar(AtomicOutputSet& files, const std::string& bin_path, const std::string& out_bin_path) {
  auto site = find_site_sidecar_of(bin_path);
  if (!site) return ok_status();
  return copy_sidecar_to_prefix(files, *site, bin_path, out_bin_path, "invalid sidecar filename");
}

Status copy_bin_id_sidecar(AtomicOutputSet& files, const std::string& bin_path, const std::string& out_bin_path) {
  auto sidecar = find_bin_id_sidecar(bin_path);
  if (!sidecar) return ok_status();
  return copy_sidecar_to_prefix(files, *sidecar, bin_path, out_bin_path, "invalid id-sidecar filename");
}

Result<bool> subset_bin_id_sidecar(AtomicOutputSet& files, const std::string& bin_path,
                                   const std::string& out_bin_path, std::span<const uint64_t> sample_indices) {
  auto sidecar = find_bin_id_sidecar(bin_path);
  if (!sidecar) return false;
  const std::string out_path = bin_id_sidecar_path(out_bin_path);
  // This catches an output prefix whose ".bin.id" is the very sidecar being read, before that
  // sidecar is read.
  QV_TRY(refuse_self_copy(*sidecar, out_path));
  auto ids = read_sidecar_ids(*sidecar);
  if (!ids) return ids.take_error();
  // Every index is checked against the sidecar's own ID count before the output is started, so a
  // refusal leaves nothing behind.
  for (uint64_t k : sample_indices)
    if (k >= ids->size())
      return err(fmt::format("sample index out of range while subsetting IDs: {} >= {}", k, ids->size()));
  if (auto st = create_parent_dirs(out_path); !st) {
    // With no '/' in the path, rfind gives npos and the whole path is reported.
    const std::string parent = std::string(out_path.substr(0, out_path.rfind('/')));
    return err(fmt::format("create {}: {}", parent, st.error().msg));
  }
  auto out = files.add(out_path);
  if (!out) return err(fmt::format("create {}: {}", out_path, out.error().msg));
  BufferedFile w = BufferedFile::over((*out)->fd(), kSidecarBuffer);
  // One line per index, in order: a repeated index repeats its line.
  for (uint64_t k : sample_indices) {
    Status st = w.write((*ids)[k]);
    if (st) st = w.write("\n");
    if (!st) return err(fmt::format("write {}: {}", out_path, st.error().msg));
  }
  // Without this flush, IDs still held in the buffer would be missing from the file when the set
  // is committed.
  if (auto st = w.flush(); !st) return err(fmt::format("flush {}: {}", out_path, st.error().msg));
  return true;
}

}  // namespace qv
