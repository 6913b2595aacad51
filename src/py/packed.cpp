// Python entry points of the packed-record decoders: row flip flags, decoded
// rows (float32) and decoded rows with their sums (float64).
#include <fmt/format.h>

#include "math/bedmath.h"
#include "py/functions.h"
#include "py/packed_common.h"

namespace qv::py {

// Checks the byte width against n_samples before reading anything, then returns one bool flip flag
// per packed row.
Result<PyObj> bed_packed_row_flip_mask(Arr<uint8_t, 2> packed, uint64_t n_samples) {
  QV_TRY(validate_packed_shape(n_samples, packed.shape(1)));
  PackedInput in(packed, n_samples);
  // The interpreter lock stays held; the rows still run on the pool.
  std::vector<uint8_t> flags = run_in_global_pool([&] { return packed_row_flip_mask(in.rows); });
  // A null array means NumPy has already set a Python error, so PyErrSet with an empty message
  // hands that error on.
  PyObj out = bool_array(std::move(flags));
  if (!out) return err(ErrKind::PyErrSet, "");
  return out;
}

Result<PyObj> bed_packed_decode_rows_f32(Arr<uint8_t, 2> packed, uint64_t n_samples,
                                                     Arr<int64_t, 1> row_indices, Arr<bool, 1> row_flip,
                                                     Arr<float, 1> row_maf,
                                                     std::optional<Arr<int64_t, 1>> sample_indices) {
  QV_TRY(validate_packed_shape(n_samples, packed.shape(1)));
  const uint64_t m = packed.shape(0);
  // `row_flip` and `row_maf` must be contiguous (TypeError otherwise), and their lengths are then
  // checked against the row count m.
  auto flip = contiguous_1d(row_flip);
  if (!flip) return flip.take_error();
  auto maf = contiguous_1d(row_maf);
  if (!maf) return maf.take_error();
  QV_TRY(validate_packed_row_arrays(m, flip->size(), maf->size()));
  auto rows_raw = contiguous_1d(row_indices);
  if (!rows_raw) return rows_raw.take_error();
  // Row indices are checked against the m rows of the record, so the output may hold fewer rows
  // than `packed`.
  auto rows = check_indices(*rows_raw, m, "row_indices");
  if (!rows) return rows.take_error();
  auto sel = packed_sample_indices(sample_indices, n_samples);
  if (!sel) return sel.take_error();
  std::optional<std::vector<uint64_t>> samples = std::move(sel.value());
  PackedInput in(packed, n_samples);
  // Without sample_indices every sample is decoded; for example, 3 selected rows over 1000 samples
  // fill a buffer of 3000 floats.
  const uint64_t n_sel = samples ? samples->size() : n_samples;
  // Every element is written by the decode (in parallel, so the pages of the
  // result are also first touched in parallel).
  auto out = UninitBuffer<float>::make(rows->size() * n_sel);
  // Kept under the interpreter lock, as the other packed flag/row readers.
  run_in_global_pool(
      [&] { packed_decode_rows_f32(in.rows, *rows, flip->data(), maf->data(), samples, out.get()); });
  // The array takes over the buffer and has shape (selected rows, n_sel); null again means a
  // Python error is set.
  PyObj arr = buffer_array(std::move(out), {rows->size(), n_sel});
  if (!arr) return err(ErrKind::PyErrSet, "");
  return arr;
}

// Unlike the float32 decoder, this accepts flip and maf arrays of any layout, requires a non-empty
// sample_indices, decodes every row, and releases the lock on a private pool.
Result<std::tuple<OwnedArray<double>, OwnedArray<double>, OwnedArray<double>>> bed_packed_decode_stats_f64(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    Arr<int64_t, 1> sample_indices, uint64_t threads) {
  QV_TRY(validate_packed_shape(n_samples, packed.shape(1)));
  const uint64_t m = packed.shape(0);
  std::vector<uint8_t> flip_copy;
  std::vector<float> maf_copy;
  const bool* flip = row_flip.data();
  const float* maf = row_maf.data();
  // A non-contiguous bool array is copied byte by byte into uint8 storage and then read through a
  // bool pointer.
  if (!row_flip.c_contiguous()) {
    flip_copy.resize(row_flip.size());
    for (size_t i = 0; i < flip_copy.size(); ++i) flip_copy[i] = row_flip.at(i);
    flip = reinterpret_cast<const bool*>(flip_copy.data());
  }
  if (!row_maf.c_contiguous()) {
    maf_copy = row_maf.to_vector();
    maf = maf_copy.data();
  }
  // Lengths are checked after the copies; the copies follow the arrays' own sizes, so a mismatch
  // is still caught here.
  QV_TRY(validate_packed_row_arrays(m, row_flip.size(), row_maf.size()));
  auto raw = contiguous_1d(sample_indices);
  if (!raw) return raw.take_error();
  auto sel = check_indices(*raw, n_samples, "sample_indices");
  if (!sel) return sel.take_error();
  if (sel->empty()) return err("sample_indices must not be empty");
  PackedInput in(packed, n_samples);
  // The pool is sized by `threads`; failing to create it ends the call with that error.
  auto pool = Pool::for_threads(threads);
  if (!pool) return pool.take_error();
  // The interpreter lock is released for the decode, since the pool work reads only the raw
  // pointers and vectors prepared above.
  DecodedStats s = nogil([&] {
    return pool->run([&] { return packed_decode_stats_run_f64(in.rows, flip, maf, *sel); });
  });
  const uint64_t n_sel = sel->size();
  // decoded is an m by n_sel matrix, for example 4 rows over 2 samples gives 4x2, followed by one
  // sum and one sum of squares per row.
  return std::tuple{OwnedArray<double>::mat(std::move(s.decoded), m, n_sel), OwnedArray<double>::vec(std::move(s.row_sum)),
                    OwnedArray<double>::vec(std::move(s.row_sumsq))};
}

}  // namespace qv::py
