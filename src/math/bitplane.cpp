/*
 * Packs rows of float dosages into two bit planes of one bit per sample, plane 1 then plane 2,
 * with sample 8b + k at bit k of byte b. Missing dosages get the bit pair of the row's most
 * frequent class, so the planes hold no separate missing code. Block packing runs rows in parallel
 * in the global pool, each row writing its own 2 * nb bytes.
 */
#include "math/bitplane.h"

#include <cmath>

#include "stats/parallel.h"

#include "stats/common.h"

namespace qv {

namespace {
// 0, 1, 2, or 3 for missing.
inline unsigned dosage_class(float x) {
  // Non-finite or negative values are missing; the others are split into classes at 0.5 and 1.5.
  if (!std::isfinite(x) || x < 0.0f) return 3;
  if (x < 0.5f) return 0;
  if (x < 1.5f) return 1;
  return 2;
}
}  // namespace

void pack_dosage_row_bitplanes(std::span<const float> row, std::span<uint8_t> out) {
  const size_t n = row.size();
  const size_t nb = bitplane_bytes(n);
  size_t counts[4] = {0, 0, 0, 0};
  for (const float x : row) ++counts[dosage_class(x)];
  unsigned fill = 2;
  // Ties favour class 0, then 1. Example: {0, 2, 2, NaN} counts [1, 0, 2, 1] and fills with 2.
  if (counts[0] >= counts[1] && counts[0] >= counts[2]) fill = 0;
  else if (counts[1] >= counts[2]) fill = 1;
  // Bits of each class in (plane 1, plane 2).
  const uint8_t hi_bit[4] = {0, 1, 1, static_cast<uint8_t>(fill != 0)};
  // Classes 0, 1, 2 map to pairs (0,1), (1,1), (1,0); the missing entry copies the fill class's
  // pair. For {0, 2, 2, NaN} the plane 1 byte is 0b1110 and the plane 2 byte 0b0001.
  const uint8_t lo_bit[4] = {1, 1, 0, static_cast<uint8_t>(fill != 2)};
  uint8_t* p1 = out.data();
  uint8_t* p2 = out.data() + nb;
  for (size_t b = 0; b < nb; ++b) {
    const size_t base = 8 * b;
    // The last byte takes fewer than 8 samples when n is not a multiple of 8; its unused bits stay
    // 0.
    const size_t lim = std::min<size_t>(8, n - base);
    uint8_t a = 0, c = 0;
    for (size_t k = 0; k < lim; ++k) {
      const unsigned cls = dosage_class(row[base + k]);
      a |= static_cast<uint8_t>(hi_bit[cls] << k);
      c |= static_cast<uint8_t>(lo_bit[cls] << k);
    }
    p1[b] = a;
    p2[b] = c;
  }
}

void pack_dosage_block_bitplanes(const float* block, size_t rows, size_t n_samples, uint8_t* out) {
  const size_t nb = bitplane_bytes(n_samples);
  // Returns with nothing written when either size is 0.
  if (rows == 0 || n_samples == 0) return;
  run_in_global_pool([&] {
    pool_for(tbb::blocked_range<size_t>(0, rows), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i)
        pack_dosage_row_bitplanes({block + i * n_samples, n_samples}, {out + 2 * i * nb, 2 * nb});
    });
  });
}

}  // namespace qv
