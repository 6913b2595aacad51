// NPY output of a float32 relationship matrix.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <string>

#include "io/atomic_file.h"
#include "stats/common.h"

namespace qv {

// A matrix file in the making. open() creates a temporary file beside `path`
// (so a folder that cannot take the file fails before any work is done);
// write_and_commit() writes the NPY v1.0 header and the row-major float32
// values, syncs them and renames the file onto `path`. A failure, or
// destroying the object before the commit, removes the temporary file and
// leaves any existing file at `path` as it was. Messages: "create npy file
// failed: {}", "write npy header failed: {}", "write npy payload failed: {}",
// "flush npy file failed: {}", each "{}" filled with "{path}: {system's
// error text}". Links, devices
// and pipes as AtomicOutputFile treats them.
class NpyFileOutput {
 public:
  static Result<std::unique_ptr<NpyFileOutput>> open(const std::string& path);
  ~NpyFileOutput() = default;
  NpyFileOutput(const NpyFileOutput&) = delete;
  NpyFileOutput& operator=(const NpyFileOutput&) = delete;
  Status write_and_commit(const float* values, uint64_t rows, uint64_t cols);

 private:
  NpyFileOutput() = default;
  AtomicOutputFile file_;
  std::string path_;  // as the caller gave it, for messages
};

}  // namespace qv
