// Writing whole files safely: a one-shot output is written under a temporary
// name in its destination folder and renamed into place only when complete,
// and an output that names one of the call's inputs is refused before
// anything is opened. Every writer of a whole file goes through these two.
#pragma once

#include <span>
#include <string>
#include <optional>
#include <sys/types.h>

#include "stats/common.h"

namespace qv {

// True when `out` names an existing file that is also one of `inputs` (the
// same device and inode: the same file through any path, link or hard
// link). A missing output or input is none of them.
bool is_same_file_as_any(const std::string& out, std::span<const std::string> inputs);

// A whole-file output in the making. create() makes a new empty file under a
// temporary name beside `path` (so a folder that cannot take the file fails
// before any work is done); the caller writes through fd(); commit() syncs,
// closes and renames it onto `path`. A failure, or destroying the object
// before the commit, removes the temporary file and leaves any existing file
// at `path` as it was. A link at `path` is followed (the file it names is
// replaced, keeping its permission bits); a device or a pipe cannot be
// replaced and is written in place. Errors are the system's text alone
// (os_error_text); callers add the path or their own wording.
class AtomicOutputFile {
 public:
  static Result<AtomicOutputFile> create(const std::string& path);
  AtomicOutputFile() = default;
  AtomicOutputFile(AtomicOutputFile&& o) noexcept;
  AtomicOutputFile& operator=(AtomicOutputFile&& o) noexcept;
  AtomicOutputFile(const AtomicOutputFile&) = delete;
  AtomicOutputFile& operator=(const AtomicOutputFile&) = delete;
  ~AtomicOutputFile() { discard(); }

  // Open descriptor of the file being written; -1 once closed.
  int fd() const { return fd_; }
  // The path the file takes on commit (a link resolved).
  const std::string& final_path() const { return path_; }
  bool in_place() const { return tmp_path_.empty(); }
  bool is_open() const { return fd_ >= 0; }

  // Starts the disk writes of the data written so far without waiting for
  // them (not for in-place outputs), so that the sync of a large file at its
  // commit has little left to do. Nothing is reported: the sync at the
  // commit reports any failure.
  void start_writeback() const;
  // Flushes the data to disk (not for in-place outputs) and closes the file.
  Status sync_and_close();
  // Renames the closed file onto its final path (after sync_and_close).
  Status rename_into_place();
  // Both; a failure discards the file.
  Status commit();
  // Closes and removes the temporary file, if any; idempotent.
  void discard();

 private:
  std::string path_;
  std::string tmp_path_;  // empty when writing in place (devices, pipes)
  int fd_ = -1;
};

}  // namespace qv
