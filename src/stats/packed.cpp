/*
 * Checks the shape of a packed genotype record, decides per row whether the second allele is the
 * majority among called samples, and decodes rows into float32 or float64 dosages. The decoders
 * run rows in parallel through pool_for, and each row writes only its own slice of the output, so
 * tasks share nothing but read-only inputs: the byte lookup table and, when samples are chosen, a
 * subset map built before the loop.
 */
#include "stats/packed.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include <tbb/blocked_range.h>
#include "stats/parallel.h"

#include "math/bed_decode.h"
#include "math/bedmath.h"

namespace qv {

Status validate_packed_shape(uint64_t n_samples, uint64_t packed_cols) {
  if (n_samples == 0) return err("n_samples must be > 0");
  const uint64_t expected = bed_bytes_per_snp(n_samples);
  if (packed_cols != expected)
    return err(fmt::format("packed second dimension mismatch: got {}, expected {} for n_samples={}", packed_cols,
                           expected, n_samples));
  return ok_status();
}

Status validate_packed_row_arrays(uint64_t m, uint64_t row_flip_len, uint64_t row_maf_len) {
  if (row_flip_len != m) return err(fmt::format("row_flip length mismatch: got {}, expected {}", row_flip_len, m));
  if (row_maf_len != m) return err(fmt::format("row_maf length mismatch: got {}, expected {}", row_maf_len, m));
  return ok_status();
}

Status validate_packed_record(uint64_t n_samples, uint64_t packed_cols, uint64_t m, uint64_t row_flip_len,
                              uint64_t row_maf_len) {
  // QV_TRY returns the shape error first, so failures come in the order the header lists.
  QV_TRY(validate_packed_shape(n_samples, packed_cols));
  return validate_packed_row_arrays(m, row_flip_len, row_maf_len);
}

bool bed_row_flip(const uint8_t* row, uint64_t n_samples, uint64_t bytes_per_snp) {
  const PackedByteLut& lut = packed_byte_lut();
  // Each byte holds four samples. For example, n_samples = 10 gives 2 whole bytes, with 2 samples
  // left in byte 2. The min keeps a row shorter than n_samples suggests from being read past
  // bytes_per_snp.
  const uint64_t whole = std::min<uint64_t>(n_samples >> 2, bytes_per_snp);
  uint64_t called = 0, sum = 0;
  for (uint64_t b = 0; b < whole; ++b) {
    called += lut.called(row[b]);
    sum += lut.dosage_sum(row[b]);
  }
  const unsigned r = static_cast<unsigned>(n_samples & 3);
  // Only the first r codes of the last byte belong to samples, so that byte is read code by code
  // rather than through the whole-byte counts.
  if (r && (n_samples >> 2) < bytes_per_snp) {
    const uint8_t byte = row[n_samples >> 2];
    for (unsigned k = 0; k < r; ++k) {
      const uint8_t c = lut.code(byte, k);
      if (c != kBedCodeMissing) ++called;
      if (c == kBedCodeHet) sum += 1;
      if (c == kBedCodeHomAlt) sum += 2;
    }
  }
  // For example, called = 4 and sum = 5 gives 5/8 = 0.625, a flip; sum = 4 gives exactly 0.5, no
  // flip. A row with no called sample is never flipped.
  return called > 0 && static_cast<double>(sum) / (2.0 * static_cast<double>(called)) > 0.5;
}

std::vector<uint8_t> packed_row_flip_mask(const PackedRows& p) {
  std::vector<uint8_t> out(p.rows, 0);
  pool_for(tbb::blocked_range<uint64_t>(0, p.rows, 256), [&](const auto& r) {
    for (uint64_t i = r.begin(); i < r.end(); ++i) out[i] = bed_row_flip(p.row(i), p.n_samples, p.bytes_per_snp);
  });
  return out;
}

void packed_decode_rows_f32(const PackedRows& p, std::span<const uint64_t> row_indices, const bool* row_flip,
                            const float* row_maf, const std::optional<std::vector<uint64_t>>& sample_indices,
                            float* out) {
  const uint8_t* codes = packed_byte_lut().codes();
  SampleSubsetMap map;
  // The map is built once, outside the parallel loop, and is only read by the tasks.
  if (sample_indices) map = build_sample_subset_map(*sample_indices);
  const uint64_t n_sel = sample_indices ? sample_indices->size() : p.n_samples;
  pool_for(tbb::blocked_range<size_t>(0, row_indices.size(), 1), [&](const auto& rr) {
    for (size_t i = rr.begin(); i < rr.end(); ++i) {
      const uint64_t r = row_indices[i];
      float missing = 2.0f * row_maf[r];
      if (!(missing > 0.0f)) missing = 0.0f;  // negative and NaN frequencies impute 0
      const CodeValueTable t = dosage_code_table(row_flip[r], missing);
      // Output row i sits at i * n_sel whatever r is, so repeated or unsorted row indices each get
      // their own row.
      float* o = out + i * n_sel;
      if (sample_indices)
        decode_packed_subset_f32(p.row(r), map, t, o);
      else
        decode_packed_row_f32(p.row(r), p.n_samples, codes, t, o);
    }
  });
}

DecodedStats packed_decode_stats_run_f64(const PackedRows& p, const bool* row_flip, const float* row_maf,
                                         std::span<const uint64_t> sample_indices) {
  const uint64_t n_sel = sample_indices.size();
  DecodedStats s;
  s.decoded.resize(p.rows * n_sel);
  s.row_sum.resize(p.rows);
  s.row_sumsq.resize(p.rows);
  pool_for(tbb::blocked_range<uint64_t>(0, p.rows, 1), [&](const auto& rr) {
    for (uint64_t r = rr.begin(); r < rr.end(); ++r) {
      const double missing = 2.0 * static_cast<double>(row_maf[r]);
      auto [sum, sumsq] =
          decode_row_with_stats_f64(p.row(r), sample_indices, row_flip[r], missing, s.decoded.data() + r * n_sel);
      s.row_sum[r] = sum;
      s.row_sumsq[r] = sumsq;
    }
  });
  return s;
}

}  // namespace qv
