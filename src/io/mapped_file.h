// Read-only memory maps of files, and the check every read of a map makes.
//
// A file may shrink or be rewritten after it was mapped. Reading a mapped page
// that no longer lies in the file is a fatal signal (SIGBUS), and the lost end
// of a page that still does reads as zeros. So every read of a map first
// checks the range it may touch against the file's current size
// (check_mapped_range, one fstat): once per read call, per chunk of rows or
// per window mapped, never per row inside a kernel. A change made while a
// read is under way can still end in SIGBUS: catching that would take a
// process-wide signal handler beside the interpreter's own and a jump out of
// kernels that read maps in place on pool threads, so none is installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "stats/common.h"

namespace qv {

// Fails unless the file open at `fd` still holds its first `end_byte` bytes.
// Errors (RuntimeError): "{path}: file was truncated after it was opened: {}
// bytes, {} needed" (its current size, end_byte); "{path}: {}" with the
// system's text when its size cannot be read.
Status check_mapped_range(int fd, std::string_view path, uint64_t end_byte);

// check_mapped_range for readers that keep what a cut file still holds: the
// file holds the first `held` of the `end_byte` bytes (all of them when it
// is long enough), and `cut` is check_mapped_range's error when that is
// fewer than end_byte. Error: the system's text as in check_mapped_range.
struct HeldRange {
  uint64_t held = 0;
  std::optional<Error> cut;
};
Result<HeldRange> check_held_range(int fd, std::string_view path, uint64_t end_byte);

// A read-only memory map, released on destruction.
class MappedRegion {
 public:
  MappedRegion() = default;
  MappedRegion(const uint8_t* data, size_t len) : data_(data), len_(len) {}
  MappedRegion(MappedRegion&& o) noexcept : data_(std::exchange(o.data_, nullptr)), len_(std::exchange(o.len_, 0)) {}
  MappedRegion& operator=(MappedRegion&& o) noexcept;
  MappedRegion(const MappedRegion&) = delete;
  MappedRegion& operator=(const MappedRegion&) = delete;
  ~MappedRegion() { reset(); }
  void reset();
  const uint8_t* data() const { return data_; }
  size_t size() const { return len_; }
  // Maps `len` bytes of `fd` from `offset` (a page multiple); error text of mmap.
  static Result<MappedRegion> map(int fd, uint64_t offset, uint64_t len);
  // Lets the whole pages within bytes [begin, end) of the map leave the
  // process's resident memory; read again, they come back from the file.
  // For readers that pass a part of a file once (no other thread may be
  // reading those pages).
  void release(uint64_t begin, uint64_t end) const;

 private:
  const uint8_t* data_ = nullptr;
  size_t len_ = 0;
};

// An open file descriptor, closed on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }
  void reset();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A read-only map of the start of a file, kept open to see its current size.
class MappedFile {
 public:
  MappedFile() = default;
  // Maps the first `len` bytes of `fd`, which it takes over (len 0 maps
  // nothing); `path` names the file in errors. Error: the system's text.
  static Result<MappedFile> map(FileHandle fd, std::string path, uint64_t len);

  const uint8_t* data() const { return map_.data(); }
  size_t size() const { return map_.size(); }
  std::span<const uint8_t> bytes() const { return {map_.data(), map_.size()}; }
  const std::string& path() const { return path_; }
  // check_mapped_range for the first end_byte bytes, or for the whole map.
  Status check(uint64_t end_byte) const { return check_mapped_range(fd_.get(), path_, end_byte); }
  Status check() const { return check(map_.size()); }
  // check_held_range for the whole map.
  Result<HeldRange> check_held() const { return check_held_range(fd_.get(), path_, map_.size()); }

 private:
  std::string path_;
  FileHandle fd_;
  MappedRegion map_;
};

}  // namespace qv
