// Relationship matrices written as NPY v1.0 float32 files, whole or not at
// all (AtomicOutputFile).
#include "stats/grm_npy.h"

#include <cerrno>

#include <fmt/format.h>

#include "io/npy.h"
#include "io/textio.h"

namespace qv {

namespace {
// Each message's "{}" holds the path and the system's text.
Error file_error(const char* step, const std::string& path, const Error& e) {
  return err(fmt::format("{} failed: {}: {}", step, path, e.msg));
}
}  // namespace

Result<std::unique_ptr<NpyFileOutput>> NpyFileOutput::open(const std::string& path) {
  // The file is created through AtomicOutputFile, so nothing appears at path until the rename in
  // write_and_commit.
  auto file = AtomicOutputFile::create(path);
  if (!file) return file_error("create npy file", path, file.error());
  auto out = std::unique_ptr<NpyFileOutput>(new NpyFileOutput());
  out->file_ = std::move(file.value());
  out->path_ = path;
  return out;
}

// The steps run in order: header, a payload of rows*cols float32 values, sync and close, then
// rename. Any failure discards the file and returns that step's error. values must hold rows*cols
// floats.
Status NpyFileOutput::write_and_commit(const float* values, uint64_t rows, uint64_t cols) {
  const std::string& path = path_;
  // A file that is not open reports the system text for EBADF.
  if (!file_.is_open()) return file_error("create npy file", path, err(os_error_text(EBADF)));
  auto header = write_npy_f32(file_.fd(), rows, cols);
  if (!header) {
    file_.discard();
    return file_error("write npy header", path, header.error());
  }
  auto payload = write_full(file_.fd(), values, rows * cols * sizeof(float));
  if (!payload.ok()) {
    file_.discard();
    return file_error("write npy payload", path, payload.error());
  }
  if (auto s = file_.sync_and_close(); !s.ok()) {
    file_.discard();
    return file_error("flush npy file", path, s.error());
  }
  if (auto s = file_.rename_into_place(); !s.ok()) {
    file_.discard();
    return file_error("create npy file", path, s.error());
  }
  return ok_status();
}

}  // namespace qv
