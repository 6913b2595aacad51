// Relationship matrices written as NPY v1.0 float32 files. The file is
// written under a temporary name in the destination folder and renamed into
// place once complete, so an existing file is replaced only by a whole one.
#include "stats/grm_npy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "io/npy.h"
#include "io/textio.h"

namespace qv {

namespace {

std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Error create_error(int errnum) { return err(fmt::format("create npy file failed: {}", os_error_text(errnum))); }

}  // namespace

NpyFileOutput::~NpyFileOutput() { discard(); }

void NpyFileOutput::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_path_.empty()) ::unlink(tmp_path_.c_str());
  tmp_path_.clear();
}

Result<std::unique_ptr<NpyFileOutput>> NpyFileOutput::open(const std::string& path) {
  if (path.empty()) return create_error(ENOENT);
  auto out = std::unique_ptr<NpyFileOutput>(new NpyFileOutput());
  out->path_ = path;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return create_error(EISDIR);
    if (!S_ISREG(st.st_mode)) {
      // A device or a pipe is written in place: it cannot be replaced.
      const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0) return create_error(errno);
      out->fd_ = fd;
      return out;
    }
    // A link is followed: the file it names is the one replaced.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      out->path_ = real;
      std::free(real);
    }
    out->mode_ = st.st_mode & 07777;
  }
  const std::string folder = folder_of(out->path_);
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::string tmp = fmt::format("{}/.{}.{}.{}.{:08x}.tmp", folder, base_of(out->path_), ::getpid(),
                                        counter.fetch_add(1), rd());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      out->fd_ = fd;
      out->tmp_path_ = tmp;
      // A replaced file keeps its permission bits.
      if (out->mode_) (void)::fchmod(fd, *out->mode_);
      return out;
    }
    if (errno != EEXIST) return create_error(errno);
  }
  return create_error(EEXIST);
}

Status NpyFileOutput::write_and_commit(const float* values, uint64_t rows, uint64_t cols) {
  if (fd_ < 0) return create_error(EBADF);
  auto header = write_npy_f32(fd_, rows, cols);
  if (!header) {
    discard();
    return err(fmt::format("write npy header failed: {}", header.error().msg));
  }
  auto payload = write_full(fd_, values, rows * cols * sizeof(float));
  if (!payload.ok()) {
    discard();
    return err(fmt::format("write npy payload failed: {}", payload.error().msg));
  }
  const bool in_place = tmp_path_.empty();
  if ((!in_place && ::fsync(fd_) != 0) || ::close(fd_) != 0) {
    const int e = errno;
    fd_ = -1;
    discard();
    return err(fmt::format("flush npy file failed: {}", os_error_text(e)));
  }
  fd_ = -1;
  if (in_place) return ok_status();
  if (::rename(tmp_path_.c_str(), path_.c_str()) != 0) {
    const int e = errno;
    discard();
    return create_error(e);
  }
  tmp_path_.clear();
  return ok_status();
}

}  // namespace qv
