// Relationship matrices written as NPY v1.0 float32 files, whole or not at
// all (AtomicOutputFile).
#include "stats/grm_npy.h"

#include <cerrno>

#include <fmt/format.h>

#include "io/npy.h"
#include "io/textio.h"

namespace qv {

namespace {
Error create_error(const Error& e) { return err(fmt::format("create npy file failed: {}", e.msg)); }
}  // namespace

Result<std::unique_ptr<NpyFileOutput>> NpyFileOutput::open(const std::string& path) {
  auto file = AtomicOutputFile::create(path);
  if (!file) return create_error(file.error());
  auto out = std::unique_ptr<NpyFileOutput>(new NpyFileOutput());
  out->file_ = std::move(file.value());
  return out;
}

Status NpyFileOutput::write_and_commit(const float* values, uint64_t rows, uint64_t cols) {
  if (!file_.is_open()) return err(fmt::format("create npy file failed: {}", os_error_text(EBADF)));
  auto header = write_npy_f32(file_.fd(), rows, cols);
  if (!header) {
    file_.discard();
    return err(fmt::format("write npy header failed: {}", header.error().msg));
  }
  auto payload = write_full(file_.fd(), values, rows * cols * sizeof(float));
  if (!payload.ok()) {
    file_.discard();
    return err(fmt::format("write npy payload failed: {}", payload.error().msg));
  }
  if (auto s = file_.sync_and_close(); !s.ok()) {
    file_.discard();
    return err(fmt::format("flush npy file failed: {}", s.error().msg));
  }
  if (auto s = file_.rename_into_place(); !s.ok()) {
    file_.discard();
    return create_error(s.error());
  }
  return ok_status();
}

}  // namespace qv
