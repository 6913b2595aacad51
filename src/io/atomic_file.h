// Writing whole files safely: a one-shot output is written under a temporary
// name in its destination folder and renamed into place only when complete
// (AtomicOutputFile; several files written all or nothing: AtomicOutputSet),
// and an output that names one of the call's inputs is refused before
// anything is opened. Every writer of a whole file goes through these.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <optional>
#include <unordered_map>
#include <vector>
#include <sys/types.h>

#include "stats/common.h"

namespace qv {

// True when `out` names an existing file that is also one of `inputs` (the
// same device and inode: the same file through any path, link or hard
// link). A missing output or input is none of them.
bool is_same_file_as_any(const std::string& out, std::span<const std::string> inputs);

// True when two output paths lead to one file: the same text, the same
// device and inode (links, hard links), or, for files not made yet, the same
// name in the same resolved folder ("d/x" and "d/sub/../x").
bool names_same_file(const std::string& a, const std::string& b);
// The identity names_same_file compares: two paths lead to one file exactly
// when their keys are equal (one stat, and a realpath for a file not made
// yet), so that many outputs are checked against each other through a hash
// map, in linear time.
std::string output_file_key(const std::string& path);
// ValueError "outputs {} and {} are the same file" (the two paths as given).
Error same_outputs_error(const std::string& a, const std::string& b);

// Refuses outputs of one call two of which lead to one file
// (names_same_file), before anything is opened: one would overwrite the
// other. ValueError "outputs {} and {} are the same file" (the two paths as
// given; the first output that repeats an earlier one, and the earliest).
Status check_outputs_distinct(std::span<const std::string> outputs);

// Refuses an output prefix that names no file of its own: an empty one, one
// ending in a path separator, or one whose last component is "." or ".."
// (its outputs would be hidden files such as "dir/.bed"). ValueError "argument '{arg}': output prefix must not be empty
// or end with a path separator".
Status check_output_prefix(std::string_view prefix, std::string_view arg);

// Whether AtomicOutputFile::create could make a file for each output of a
// call, judged without making one (nothing is created and an existing file
// is not opened, so a run that checks its outputs before long work leaves
// none behind), together with the output's output_file_key from the same
// look at the path; each folder is judged once, so many outputs in a few
// folders cost one status lookup each. Refused: a missing folder, a folder
// at the path, a folder that the process may not write in or search, a
// device or pipe at the path that it may not write. The verdict's error is
// the system's text alone, as create() gives it. It holds for the moment of
// the check: the folder may change before the file is made, and a file
// system may still refuse what the permission bits allow.
class OutputProbe {
 public:
  struct Look {
    std::string key;   // output_file_key(path)
    Status creatable = ok_status();  // or the system's text
  };
  Look look(const std::string& path);

 private:
  Status folder_writable(const std::string& folder);
  std::unordered_map<std::string, Status> folders_;
};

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
  // A new read-only descriptor of the file being written (its temporary
  // name; the final path when writing in place), for a writer that maps what
  // it wrote rather than opening the final path again, which another process
  // may replace once this file is renamed there. Error: the system's text.
  Result<int> open_read_only() const;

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

// Several files written all or nothing (a PLINK set, a BIN file with its
// sidecars, the two BSA tables), each an AtomicOutputFile. commit() syncs and
// closes every file first and, only when all of them are whole, renames them
// into place in the order they were added. A failure before the renames, or
// dropping the set before its commit, removes every temporary file and leaves
// the files at the final paths as they were. (All files of a set lie in one
// folder, so after the syncs a rename fails only when the folder itself
// changed; the files renamed before such a failure stay in place.)
class AtomicOutputSet {
 public:
  AtomicOutputSet() = default;
  AtomicOutputSet(AtomicOutputSet&&) noexcept = default;
  AtomicOutputSet& operator=(AtomicOutputSet&&) noexcept = default;

  // Starts the file at `path` (AtomicOutputFile::create); the pointer stays
  // valid as long as the set. Error: the system's text alone, or the
  // message of check_outputs_distinct when `path` leads to a file the set
  // already holds (writers check their whole set first; this is the net).
  Result<AtomicOutputFile*> add(const std::string& path);
  // AtomicOutputFile::start_writeback of every file.
  void start_writeback() const;
  // Error: "{}: {}" with the path given to add() and the system's text.
  Status commit();
  // Closes and removes every temporary file; idempotent.
  void discard();

 private:
  struct Entry {
    std::string path;
    AtomicOutputFile file;
  };
  std::vector<std::unique_ptr<Entry>> files_;  // heap entries: add() hands out stable pointers
};

}  // namespace qv
