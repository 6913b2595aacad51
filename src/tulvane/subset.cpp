#include "tulvane/subset.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <vector>

#include "io/atomic_file.h"
#include "io/textio.h"
#include "tulvane/bin_output.h"
#include "tulvane/binfile.h"
#include "tulvane/sidecars.h"

namespace qv {

namespace {

constexpr const char* kName = "tulvane_subset_bin_samples";

void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

Error runtime(std::string msg) { return err(ErrKind::Runtime, std::move(msg)); }

}  // namespace

Status subset_bin_samples(const std::string& bin_path, const std::string& out_bin_path,
                          std::span<const uint64_t> sample_indices) {
  if (sample_indices.empty()) return err(ErrKind::Value, fmt::format("{}: sample_indices is empty", kName));
  int read_errno = 0;
  auto image = read_whole_file(bin_path, read_errno);
  if (!image) {
    if (read_errno == 0) return image.take_error();
    return runtime(fmt::format("{}: {}", kName, image.error().msg));
  }
  auto layout = check_bin_header(*image, image->size(), kName);
  if (!layout) return runtime(layout.error().msg);
  const uint64_t n_samples = layout->n_samples;
  for (uint64_t i : sample_indices)
    if (i >= n_samples)
      return err(ErrKind::Value, fmt::format("{}: sample index out of range {} >= {}", kName, i, n_samples));
  // Writing the subset over its own input would destroy it while it is read.
  const std::string inputs[] = {bin_path};
  if (is_same_file_as_any(out_bin_path, inputs))
    return err(ErrKind::Value, fmt::format("{}: out_bin_path is the input file: {}", kName, out_bin_path));

  const uint64_t k = sample_indices.size();
  const uint64_t out_row_bytes = k / 8 + (k % 8 != 0 ? 1 : 0);
  uint64_t capacity = 0;
  if (__builtin_mul_overflow(layout->n_rows, out_row_bytes, &capacity) ||
      __builtin_add_overflow(capacity, kBinHeaderBytes, &capacity))
    return runtime(fmt::format("{}: payload overflow", kName));
  auto out = try_make_vector<uint8_t>(capacity);
  if (!out) return err(ErrKind::Memory, fmt::format("{}: out of memory for {} bytes", kName, capacity));
  uint8_t* o = out->data();
  std::copy_n("QVBIN001", 8, o);
  put_le64(o + 8, layout->n_rows);
  put_le64(o + 16, k);
  put_le64(o + 24, 0);
  // The header check bounds every input row inside the image.
  const uint8_t* in = image->data() + layout->data_offset;
  for (uint64_t r = 0; r < layout->n_rows; ++r) {
    const uint8_t* src = in + r * layout->row_bytes;
    uint8_t* dst = o + kBinHeaderBytes + r * out_row_bytes;
    for (uint64_t j = 0; j < k; ++j) {
      const uint64_t i = sample_indices[j];
      if ((src[i >> 3] >> (i & 7)) & 1u) dst[j >> 3] |= static_cast<uint8_t>(1u << (j & 7));
    }
  }
  image = Result<std::vector<uint8_t>>(std::vector<uint8_t>{});

  auto stage = BinOutputStage::create(out_bin_path, false);
  if (!stage) return runtime(fmt::format("{}: create {}: {}", kName, out_bin_path, stage.error().msg));
  const std::string& staged = stage->staged_bin_path();
  int fd;
  do {
    fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return runtime(fmt::format("{}: create {}: {}", kName, out_bin_path, os_error_text(errno)));
  Status w = write_full(fd, out->data(), out->size());
  if (::close(fd) != 0 && w) w = err(os_error_text(errno));
  if (!w) return runtime(fmt::format("{}: write {}: {}", kName, out_bin_path, w.error().msg));
  out->clear();
  out->shrink_to_fit();

  if (Status st = copy_bin_site_sidecar(bin_path, staged); !st) return runtime(stage->unstage(st.error().msg));
  auto found = subset_bin_id_sidecar(bin_path, staged, sample_indices);
  if (!found) return runtime(stage->unstage(found.error().msg));
  if (!*found) {
    if (Status st = copy_bin_id_sidecar(bin_path, staged); !st) return runtime(stage->unstage(st.error().msg));
  }
  if (Status st = stage->commit(); !st) return runtime(fmt::format("{}: {}", kName, st.error().msg));
  return ok_status();
}

}  // namespace qv
