/*
 * Writes a new BIN file holding chosen sample columns of an existing one, together with its
 * sidecars. The whole input is read into memory, and its header and the indices are checked. The
 * code then makes sure no output (the BIN file or a sidecar) is an input file and that all outputs
 * are distinct. The output image is built in memory, and the ID sidecar, the BIN file and the site
 * sidecar are started in one AtomicOutputSet. All of them appear on a single commit.
 */
#include "tulvane/subset.h"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <vector>

#include "io/atomic_file.h"
#include "io/plink_write.h"
#include "io/textio.h"
#include "tulvane/binfile.h"
#include "tulvane/sidecars.h"

namespace qv {

namespace {

constexpr const char* kName = "tulvane_subset_bin_samples";

void put_le64(uint8_t* p, uint64_t v) {
  // Little-endian: byte i holds bits 8i to 8i+7, so the value 5 is written as 05 followed by seven
  // zero bytes.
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
    // A failure without an OS errno is passed back as is; one with an errno is rewrapped as a
    // Runtime error prefixed with the function name.
    if (read_errno == 0) return image.take_error();
    return runtime(fmt::format("{}: {}", kName, image.error().msg));
  }
  auto layout = check_bin_header(*image, image->size(), kName);
  if (!layout) return runtime(layout.error().msg);
  const uint64_t n_samples = layout->n_samples;
  // Indices are checked against the BIN header's sample count here; the ID sidecar's own count is
  // checked later in subset_bin_id_sidecar.
  for (uint64_t i : sample_indices)
    if (i >= n_samples)
      return err(ErrKind::Value, fmt::format("{}: sample index out of range {} >= {}", kName, i, n_samples));
  // Writing the subset or one of its sidecars over an input file would
  // destroy it while it is read.
  auto files = bin_subset_files(bin_path, out_bin_path);
  if (!files) return runtime(fmt::format("{}: {}", kName, files.error().msg));
  for (const std::string& out : files->outputs) {
    if (!is_same_file_as_any(out, files->inputs)) continue;
    // The message tells whether the colliding output is the BIN file itself or one of its
    // sidecars.
    if (out == out_bin_path)
      return err(ErrKind::Value, fmt::format("{}: out_bin_path is the input file: {}", kName, out_bin_path));
    return err(ErrKind::Value, fmt::format("{}: out_bin_path's sidecar is an input file: {}", kName, out));
  }
  if (Status d = check_outputs_distinct(files->outputs); !d)
    return err(ErrKind::Value, fmt::format("{}: {}", kName, d.error().msg));

  const uint64_t k = sample_indices.size();
  // Rows are packed 8 samples per byte, rounded up: k = 9 gives 2 bytes, and k = 8 gives 1.
  const uint64_t out_row_bytes = k / 8 + (k % 8 != 0 ? 1 : 0);
  uint64_t capacity = 0;
  // The size n_rows * out_row_bytes + header is overflow-checked before allocation, so a huge
  // header count fails as a Runtime error and not inside the allocator.
  if (__builtin_mul_overflow(layout->n_rows, out_row_bytes, &capacity) ||
      __builtin_add_overflow(capacity, kBinHeaderBytes, &capacity))
    return runtime(fmt::format("{}: payload overflow", kName));
  auto out = try_make_vector<uint8_t>(capacity);
  if (!out) return err(ErrKind::Memory, fmt::format("{}: out of memory for {} bytes", kName, capacity));
  uint8_t* o = out->data();
  // The loop below only sets bits, so it relies on the payload bytes starting at zero.
  std::copy_n("QVBIN001", 8, o);
  put_le64(o + 8, layout->n_rows);
  put_le64(o + 16, k);
  put_le64(o + 24, 0);
  // The header check bounds every input row inside the image.
  const uint8_t* in = image->data() + layout->data_offset;
  for (uint64_t r = 0; r < layout->n_rows; ++r) {
    // Input rows are layout->row_bytes apart, which generally differs from the output stride.
    const uint8_t* src = in + r * layout->row_bytes;
    uint8_t* dst = o + kBinHeaderBytes + r * out_row_bytes;
    for (uint64_t j = 0; j < k; ++j) {
      const uint64_t i = sample_indices[j];
      // Sample i is bit (i & 7) of byte (i >> 3). For j = 10 and i = 3, bit 3 of input byte 0 sets
      // bit 2 of output byte 1.
      if ((src[i >> 3] >> (i & 7)) & 1u) dst[j >> 3] |= static_cast<uint8_t>(1u << (j & 7));
    }
  }
  // The input image is released before any output is started, so the input and output images are
  // not both held while writing.
  image = Result<std::vector<uint8_t>>(std::vector<uint8_t>{});

  AtomicOutputSet written;
  // The sample sidecar first: its refusal (an index past its IDs) comes
  // before anything is started. Missing folders of the output are made, as
  // preparation makes them.
  auto found = subset_bin_id_sidecar(written, bin_path, out_bin_path, sample_indices);
  if (!found) return runtime(found.error().msg);
  // This is ordered after the ID sidecar so that sidecar's index refusal still comes before any
  // folder is made.
  if (Status d = create_parent_dirs(out_bin_path); !d)
    return runtime(fmt::format("{}: create {}: {}", kName, std::filesystem::path(out_bin_path).parent_path().string(),
                               d.error().msg));
  auto bin = written.add(out_bin_path);
  if (!bin) return runtime(fmt::format("{}: create {}: {}", kName, out_bin_path, bin.error().msg));
  if (Status w = write_full((*bin)->fd(), out->data(), out->size()); !w)
    return runtime(fmt::format("{}: write {}: {}", kName, out_bin_path, w.error().msg));
  // The output buffer is freed once written, before the site sidecar copy.
  out->clear();
  out->shrink_to_fit();

  if (Status st = copy_bin_site_sidecar(written, bin_path, out_bin_path); !st) return runtime(st.error().msg);
  if (!*found) {
    if (Status st = copy_bin_id_sidecar(written, bin_path, out_bin_path); !st) return runtime(st.error().msg);
  }
  // Until this commit no output is visible; an error return before it leaves earlier files
  // untouched.
  if (Status st = written.commit(); !st) return runtime(fmt::format("{}: {}", kName, st.error().msg));
  return ok_status();
}

}  // namespace qv
