/*
 * Implements the size checks and the owning wrappers for read-only file maps. check_held_range
 * runs fstat on the open descriptor and clamps the wanted end to the current size, and
 * check_mapped_range turns a short file into its error. MappedRegion and FileHandle each own one
 * resource, free it in reset, and hand it over on move, leaving the source empty.
 */
#include "io/mapped_file.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "io/textio.h"

namespace qv {

Result<HeldRange> check_held_range(int fd, std::string_view path, uint64_t end_byte) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0)
    return err(ErrKind::Runtime, fmt::format("{}: {}", path, os_error_text(fd < 0 ? EBADF : errno)));
  const auto size = static_cast<uint64_t>(st.st_size);
  // The held count never exceeds end_byte: size 100 with end_byte 150 gives held 100 and a cut
  // error.
  HeldRange h{std::min(size, end_byte), std::nullopt};
  if (size < end_byte)
    h.cut = err(ErrKind::Runtime, fmt::format("{}: file was truncated after it was opened: {} bytes, {} needed",
                                              path, size, end_byte));
  return h;
}

Status check_mapped_range(int fd, std::string_view path, uint64_t end_byte) {
  auto h = check_held_range(fd, path, end_byte);
  if (!h) return h.take_error();
  if (h->cut) return *std::move(h->cut);
  return ok_status();
}

MappedRegion& MappedRegion::operator=(MappedRegion&& o) noexcept {
  if (this != &o) {
    // This object's own map is unmapped before it takes the other's, so nothing leaks.
    reset();
    data_ = std::exchange(o.data_, nullptr);
    len_ = std::exchange(o.len_, 0);
  }
  return *this;
}

void MappedRegion::reset() {
  if (data_) ::munmap(const_cast<uint8_t*>(data_), len_);
  data_ = nullptr;
  len_ = 0;
}

void MappedRegion::release(uint64_t begin, uint64_t end) const {
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t base = reinterpret_cast<uintptr_t>(data_);  // page-aligned
  // Only whole pages are released: with 4096-byte pages, begin 1 and end 9000 give first 4096 and
  // last 8192, one page.
  const uint64_t first = (base + begin + page - 1) / page * page;
  const uint64_t last = (base + std::min<uint64_t>(end, len_)) / page * page;
  if (data_ && first < last)
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);  // a hint: failure is harmless
}

Result<MappedRegion> MappedRegion::map(int fd, uint64_t offset, uint64_t len) {
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(offset));
  if (p == MAP_FAILED) return err(os_error_text(errno));
  return MappedRegion(static_cast<const uint8_t*>(p), len);
}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void FileHandle::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<MappedFile> MappedFile::map(FileHandle fd, std::string path, uint64_t len) {
  MappedFile f;
  // mmap refuses a zero length, so len 0 leaves the region empty instead of failing.
  if (len > 0) {
    auto m = MappedRegion::map(fd.get(), 0, len);
    if (!m) return m.take_error();
    f.map_ = std::move(*m);
  }
  f.path_ = std::move(path);
  // The handle is taken only after a successful map, so on failure the argument's destructor
  // closes the descriptor.
  f.fd_ = std::move(fd);
  return f;
}

}  // namespace qv
