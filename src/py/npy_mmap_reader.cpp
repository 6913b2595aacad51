// NpyMmapReader: rows of a 2-D float32 NPY file copied out of a read-only
// map. Every method keeps the interpreter lock for its whole call.
#include <fmt/format.h>

#include "io/npy_mmap.h"
#include "py/chunk_reader.h"
#include "py/functions.h"

namespace qv::py {

namespace {

// The constructor opens the map; an open failure becomes the construction error, and the cursor
// starts as the opened map sets it.
Result<NpyMmap> reader_new(Path path) {
  return open_npy_mmap(path);
}

std::string reader_path(const NpyMmap& r) { return r.path; }
uint64_t reader_n_rows(const NpyMmap& r) { return r.n_rows; }
uint64_t reader_n_cols(const NpyMmap& r) { return r.n_cols; }
uint64_t reader_cursor(const NpyMmap& r) { return r.cursor; }

// seek accepts `n_rows` itself as a position past the last row: with n_rows=10, values 0 to 10 are
// taken and 11 is an Index error.
Status reader_seek(NpyMmap& r, uint64_t row_index) {
  if (row_index > r.n_rows)
    return err(ErrKind::Index, fmt::format("row_index out of range: {} > n_rows={}", row_index, r.n_rows));
  r.cursor = row_index;
  return ok_status();
}

void reader_reset(NpyMmap& r) { r.cursor = 0; }

// get_row is stricter than seek (row_index < n_rows) and never moves the cursor; the row is copied
// into an array owned by the result.
Result<OwnedArray<float>> reader_get_row(const NpyMmap& r, uint64_t row_index) {
  if (row_index >= r.n_rows)
    return err(ErrKind::Index, fmt::format("row_index out of range: {} >= n_rows={}", row_index, r.n_rows));
  auto row = npy_mmap_row(r, row_index);
  if (!row) return row.take_error();
  return OwnedArray<float>::vec(std::move(*row));
}

// read_rows leaves the cursor alone; the result has s->second rows of n_cols floats, where
// s->second is the row count the slice reports.
Result<OwnedArray<float>> reader_read_rows(const NpyMmap& r, uint64_t start_row, uint64_t max_rows) {
  auto s = npy_row_slice(r, start_row, max_rows);
  if (!s) return s.take_error();
  return OwnedArray<float>::mat(std::move(s->first), static_cast<size_t>(s->second), static_cast<size_t>(r.n_cols));
}

// The cursor advances only on success, and by the rows actually returned (shape[0]) rather than by
// max_rows; a failed read leaves it where it was.
Result<OwnedArray<float>> reader_next_rows(NpyMmap& r, uint64_t max_rows) {
  auto a = reader_read_rows(r, r.cursor, max_rows);
  if (a) r.cursor += a->shape[0];
  return a;
}

}  // namespace

// The NpyMmap value is the instance state of the Python class, and each method or getter is a free
// function above receiving it by reference.
PyObject* NpyMmapReader_type() {
  return class_type<NpyMmap>("NpyMmapReader", [](ClassBuilder<NpyMmap>& c) {
    c.init<&reader_new>("path", true);
    c.method<&reader_seek>("seek", "row_index", true);
    c.method<&reader_reset>("reset", "", true);
    c.method<&reader_get_row>("get_row", "row_index", true);
    c.method<&reader_next_rows>("next_rows", "max_rows", true);
    c.method<&reader_read_rows>("read_rows", "start_row, max_rows", true);
    c.getter<&reader_path>("path");
    c.getter<&reader_n_rows>("n_rows");
    c.getter<&reader_n_cols>("n_cols");
    c.getter<&reader_cursor>("cursor");
  });
}

}  // namespace qv::py
