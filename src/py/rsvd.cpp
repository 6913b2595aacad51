// Python entry point of the randomized SVD of packed genotypes. The
// computation runs without the interpreter lock; a Ctrl+C noticed at one of
// its checks ends the call with KeyboardInterrupt.
#include <cmath>

#include <fmt/format.h>

#include "io/plink_common.h"
#include "py/functions.h"
#include "py/packed_common.h"
#include "stats/rsvd.h"

namespace qv::py {

Result<std::tuple<OwnedArray<float>, OwnedArray<float>, OwnedArray<float>, PyObj>> rsvd_packed_subset(
    Arr<uint8_t, 2> packed, uint64_t n_samples, uint64_t k, std::optional<Arr<int64_t, 1>> sample_indices,
    uint64_t seed, uint64_t power, double tol) {
  if (k == 0) return err("k must be > 0");
  if (n_samples == 0) return err("n_samples must be > 0");
  const float tol32 = static_cast<float>(tol);
  if (!(tol32 > 0.0f) || !std::isfinite(tol32)) return err("tol must be positive and finite");
  const uint64_t expected_b = n_samples / 4 + (n_samples % 4 != 0);
  if (packed.shape(1) != expected_b)
    return err(fmt::format("packed second dimension mismatch: got {}, expected {}", packed.shape(1), expected_b));
  if (packed.shape(0) == 0) return err("packed matrix has zero SNP rows");
  std::vector<size_t> sel;
  if (sample_indices) {
    const auto& a = *sample_indices;
    if (!a.c_contiguous() && !a.f_contiguous()) return err(ErrKind::Type, "The given array is not contiguous");
    auto checked = check_indices(std::span<const int64_t>(a.data(), a.size()), n_samples, "sample_indices");
    if (!checked) return checked.take_error();
    if (checked->empty()) return err("sample_indices must not be empty");
    sel = std::move(*checked);
  } else {
    if (!can_allocate(n_samples, sizeof(size_t)))
      return err(ErrKind::Memory, fmt::format("cannot allocate {} sample positions", n_samples));
    sel.resize(n_samples);
    for (size_t i = 0; i < sel.size(); ++i) sel[i] = i;
  }
  // Any non-C layout (Fortran order included) is read in its logical order.
  PackedInput in(packed, n_samples);
  PackedSubsetView v{in.rows.data, packed.shape(0) * packed.shape(1), packed.shape(0), packed.shape(1), sel};
  const uint64_t tile = rsvd_tile_size();
  PyProgress interrupt(Callback{}, ProgressRoute::MessageInterrupt);
  auto res = nogil([&] { return rsvd_packed_subset_run(v, k, seed, power, tol32, tile, interrupt); });
  if (!res) {
    if (is_interruption_message(res.error().msg)) return err(ErrKind::Interrupt, res.error().msg);
    return res.take_error();
  }
  const size_t n_sel = sel.size();
  return std::tuple{OwnedArray<float>::vec(std::move(res->eigvals)),
                    OwnedArray<float>::mat(std::move(res->eigvecs), n_sel, res->k_eff),
                    OwnedArray<float>::vec(std::move(res->stats.row_maf)), bool_array(std::move(res->stats.row_flip))};
}

}  // namespace qv::py
