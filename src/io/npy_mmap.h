// Row access to a 2-D float32 NPY file through a read-only map of the whole
// file: one row or a run of rows copied out per call, after checking that the
// file still holds them. No sidecars, no QC.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "io/mapped_file.h"
#include "stats/common.h"

namespace qv {

struct NpyMmap {
  std::string path;     // as given
  MappedFile map;       // the whole file, named by `path`
  uint64_t n_rows = 0;
  uint64_t n_cols = 0;
  uint64_t data_offset = 0;
  uint64_t row_bytes = 0;  // n_cols * 4
  uint64_t cursor = 0;     // next row of next_rows, at most n_rows
};

// Opens and validates `path`. Errors (RuntimeError): "failed to open {}: {}",
// "failed to mmap {}: {}", then "{path}: {cause}" with the causes of
// read_npy_header (NpyReader::RowReader: the rank given as a count) and "NPY
// row byte size overflow".
Result<NpyMmap> open_npy_mmap(const std::string& path);

// Row `row_index` (< n_rows, checked by the caller). Errors (IndexError): "NPY
// row offset overflow", "NPY row end overflow", "NPY row exceeds mmap length:
// end={}, mmap_len={}"; then check_mapped_range's (RuntimeError).
Result<std::vector<float>> npy_mmap_row(const NpyMmap& r, uint64_t row_index);

// Up to max_rows rows from `start`: (values, k). Errors (RuntimeError):
// "start_row out of range: {} > n_rows={}", "NPY byte offset overflow", "NPY
// row span overflow", "NPY end byte overflow", "NPY slice exceeds mmap length:
// end_byte={}, mmap_len={}", "NPY output size overflow"; MemoryError when the
// values cannot be allocated; check_mapped_range's.
Result<std::pair<std::vector<float>, uint64_t>> npy_row_slice(const NpyMmap& r, uint64_t start, uint64_t max_rows);

}  // namespace qv
