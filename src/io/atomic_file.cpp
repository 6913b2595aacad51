/*
 * Implements the output checks and the write-then-rename files declared in its header. An output's
 * identity is a string key: "i" with device and inode for an existing file, "n" with the resolved
 * folder and name for a file not made yet, or "t" with the raw path when the folder cannot be
 * resolved. names_same_file, check_outputs_distinct and OutputProbe all compare these keys.
 * AtomicOutputFile::create opens a uniquely named temporary beside the final path, or an existing
 * device or pipe in place; after writing, sync_and_close must precede rename_into_place, and
 * discard runs on failure or destruction. AtomicOutputSet syncs every file before renaming any.
 */
#include "io/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "io/textio.h"

namespace qv {

bool is_same_file_as_any(const std::string& out, std::span<const std::string> inputs) {
  struct stat so;
  // A missing output has no inode to share, so it matches no input.
  if (::stat(out.c_str(), &so) != 0) return false;
  for (const auto& in : inputs) {
    struct stat si;
    if (::stat(in.c_str(), &si) == 0 && si.st_dev == so.st_dev && si.st_ino == so.st_ino)
      return true;
  }
  return false;
}

namespace {

// The "i" prefix keeps these keys apart from "n" and "t" keys, so an existing file never equals
// the key of a path not made yet.
std::string file_key(const struct stat& st) {
  return fmt::format("i{}:{}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

// A path not made yet: the key of its name in its resolved folder (that
// folder in `real_dir`; when it cannot be resolved, real_dir stays empty and
// `why` holds the reason).
std::string new_file_key(const std::string& path, std::string& real_dir, int& why) {
  const std::filesystem::path fp(path);
  // "out.tsv" has no parent and resolves "."; "d/sub/../x" resolves its folder to the real path of
  // d, giving the same key as "d/x".
  const std::string dir = fp.has_parent_path() ? fp.parent_path().string() : ".";
  char* real = ::realpath(dir.c_str(), nullptr);
  if (!real) {
    why = errno;
    // With no resolved folder, two such paths match only when their text is equal.
    return "t" + path;
  }
  real_dir = real;
  std::free(real);
  return fmt::format("n{}/{}", real_dir, fp.filename().string());
}

std::string folder_of(const std::string& path);

}  // namespace

std::string output_file_key(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return file_key(st);
  std::string real_dir;
  int why = 0;
  return new_file_key(path, real_dir, why);
}

Status OutputProbe::folder_writable(const std::string& folder) {
  // The verdict is cached per folder string, so faccessat runs only on the first look at a folder;
  // AT_EACCESS checks the effective IDs.
  auto [at, fresh] = folders_.try_emplace(folder, ok_status());
  // create() makes its temporary file in the folder: it must be one the
  // process may write in and search.
  if (fresh && ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    at->second = err(os_error_text(errno));
  return at->second;
}

OutputProbe::Look OutputProbe::look(const std::string& path) {
  Look out;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    out.key = file_key(st);
    if (S_ISDIR(st.st_mode)) {
      out.creatable = err(os_error_text(EISDIR));
    } else if (!S_ISREG(st.st_mode)) {
      // Written in place (a device or a pipe), not opened here: a pipe's
      // open would wait for its reader.
      if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        out.creatable = err(os_error_text(errno));
    } else {
      // A link is followed: the file it names is replaced, in its folder.
      char* real = ::realpath(path.c_str(), nullptr);
      // When realpath fails, the folder of the path as given is judged.
      out.creatable = folder_writable(folder_of(real ? std::string(real) : path));
      std::free(real);
    }
    return out;
  }
  const int stat_errno = errno;
  std::string real_dir;
  int why = 0;
  out.key = new_file_key(path, real_dir, why);
  // A stat error other than ENOENT is reported as is; an empty path gets the stat error text, as
  // create reports ENOENT for it.
  if (stat_errno != ENOENT || path.empty()) out.creatable = err(os_error_text(stat_errno));
  else if (real_dir.empty()) out.creatable = err(os_error_text(why));  // no such folder, ...
  else out.creatable = folder_writable(real_dir);
  return out;
}

bool names_same_file(const std::string& a, const std::string& b) {
  return a == b || output_file_key(a) == output_file_key(b);
}

Error same_outputs_error(const std::string& a, const std::string& b) {
  return err(ErrKind::Value, fmt::format("outputs {} and {} are the same file", a, b));
}

Status check_outputs_distinct(std::span<const std::string> outputs) {
  std::unordered_map<std::string, size_t> first;
  first.reserve(outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    // emplace keeps the first index, so a repeat is reported against the earliest output with that
    // key.
    auto [at, fresh] = first.emplace(output_file_key(outputs[i]), i);
    if (!fresh) return same_outputs_error(outputs[at->second], outputs[i]);
  }
  return ok_status();
}

Status check_output_prefix(std::string_view prefix, std::string_view arg) {
  const auto slash = prefix.find_last_of('/');
  // "out/run" gives "run" and passes; "out/" gives "" and "out/.." gives "..", both refused.
  const std::string_view last = slash == std::string_view::npos ? prefix : prefix.substr(slash + 1);
  // "." and ".." name a folder as "dir/" does.
  if (last.empty() || last == "." || last == "..")
    return err(ErrKind::Value,
               fmt::format("argument '{}': output prefix must not be empty or end with a path separator", arg));
  return ok_status();
}

namespace {
std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  // "x" gives ".", "/x" gives "/", "a/b/x" gives "a/b".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

AtomicOutputFile::AtomicOutputFile(AtomicOutputFile&& o) noexcept
    : path_(std::move(o.path_)), tmp_path_(std::exchange(o.tmp_path_, {})), fd_(std::exchange(o.fd_, -1)) {}

AtomicOutputFile& AtomicOutputFile::operator=(AtomicOutputFile&& o) noexcept {
  if (this != &o) {
    // This object's own temporary file is removed before it takes over the other's, so it is not
    // left behind.
    discard();
    path_ = std::move(o.path_);
    tmp_path_ = std::exchange(o.tmp_path_, {});
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Result<AtomicOutputFile> AtomicOutputFile::create(const std::string& path) {
  if (path.empty()) return err(os_error_text(ENOENT));
  AtomicOutputFile out;
  out.path_ = path;
  std::optional<mode_t> mode;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return err(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) {
      // No O_CREAT and tmp_path_ stays empty, so in_place() is true and commit only closes.
      const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0) return err(os_error_text(errno));
      out.fd_ = fd;
      return out;
    }
    // The temporary goes in the folder of the resolved target, so the rename replaces the linked
    // file rather than the link; if realpath fails the given path is kept.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      out.path_ = real;
      std::free(real);
    }
    // The existing file's permission bits are reapplied with fchmod after the 0666 open, which the
    // umask narrows; an fchmod failure is ignored.
    mode = st.st_mode & 07777;
  }
  const std::string folder = folder_of(out.path_);
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  // The name joins pid, a process-wide counter and a random value; O_EXCL never reuses an existing
  // file, and after 64 EEXIST collisions create reports EEXIST.
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string tmp = fmt::format("{}/.{}.{}.{}.{:08x}.tmp", folder, base_of(out.path_), ::getpid(),
                                  counter.fetch_add(1), rd());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      out.fd_ = fd;
      out.tmp_path_ = std::move(tmp);
      if (mode) (void)::fchmod(fd, *mode);
      return out;
    }
    if (errno != EEXIST) return err(os_error_text(errno));
  }
  return err(os_error_text(EEXIST));
}

void AtomicOutputFile::start_writeback() const {
  // Offset 0 with length 0 covers the file to its end; the result is ignored.
  if (fd_ >= 0 && !in_place()) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

Result<int> AtomicOutputFile::open_read_only() const {
  const std::string& p = in_place() ? path_ : tmp_path_;
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(os_error_text(errno));
  return fd;
}

Status AtomicOutputFile::sync_and_close() {
  if (fd_ < 0) return ok_status();
  // fd_ is cleared first, so a later discard never closes the descriptor twice.
  const int fd = std::exchange(fd_, -1);
  int e = 0;
  if (!in_place() && ::fsync(fd) != 0) e = errno;
  // An fsync error is reported ahead of a close error.
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) return err(os_error_text(e));
  return ok_status();
}

Status AtomicOutputFile::rename_into_place() {
  if (in_place()) return ok_status();
  if (::rename(tmp_path_.c_str(), path_.c_str()) != 0) return err(os_error_text(errno));
  // With tmp_path_ cleared, discard no longer unlinks anything and in_place() turns true.
  tmp_path_.clear();
  return ok_status();
}

Status AtomicOutputFile::commit() {
  Status s = sync_and_close();
  if (s.ok()) s = rename_into_place();
  // A failed sync or rename removes the temporary file.
  if (!s.ok()) discard();
  return s;
}

void AtomicOutputFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_path_.empty()) ::unlink(tmp_path_.c_str());
  tmp_path_.clear();
}

Result<AtomicOutputFile*> AtomicOutputSet::add(const std::string& path) {
  // Each new path is compared with every earlier entry, a linear scan per add.
  for (const auto& e : files_)
    if (names_same_file(e->path, path)) return same_outputs_error(e->path, path);
  auto file = AtomicOutputFile::create(path);
  if (!file.ok()) return file.take_error();
  files_.push_back(std::make_unique<Entry>(Entry{path, std::move(file.value())}));
  return &files_.back()->file;
}

Status AtomicOutputSet::commit() {
  // The message is built before discard clears the entries that e refers to.
  auto fail = [&](const Entry& e, const Error& cause) {
    Error failure = err(fmt::format("{}: {}", e.path, cause.msg));
    discard();
    return failure;
  };
  // Every file is synced and closed before any rename, so a sync failure leaves all final paths
  // untouched.
  for (auto& e : files_)
    if (Status s = e->file.sync_and_close(); !s.ok()) return fail(*e, s.error());
  for (auto& e : files_)
    if (Status s = e->file.rename_into_place(); !s.ok()) return fail(*e, s.error());
  // The entries are closed and renamed by now, so their destructors remove nothing.
  files_.clear();
  return ok_status();
}

void AtomicOutputSet::start_writeback() const {
  for (const auto& e : files_) e->file.start_writeback();
}

void AtomicOutputSet::discard() {
  for (auto& e : files_) e->file.discard();
  files_.clear();
}

}  // namespace qv
