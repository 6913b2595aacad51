// Glue helpers shared by the entry points that take the packed genotype
// record: reading `packed` in row order and handing bool buffers to NumPy;
// and the finiteness check of the phenotypes and covariates of every scan,
// null fit and prediction.
#pragma once

#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "binding.h"
#include "stats/buffer.h"
#include "stats/packed.h"

namespace qv::py {

// `packed` in row order: read in place when C-contiguous, otherwise copied
// into row-major storage (Fortran order included).
struct PackedInput {
  std::vector<uint8_t> copy;
  PackedRows rows;
  PackedInput(const Arr<uint8_t, 2>& packed, uint64_t n_samples) {
    rows.rows = packed.shape(0);
    rows.bytes_per_snp = packed.shape(1);
    rows.n_samples = n_samples;
    if (packed.c_contiguous()) {
      rows.data = packed.data();
    } else {
      copy = packed.to_vector();
      rows.data = copy.data();
    }
  }
};

// A 1-D contiguous view of an array argument, or the TypeError of the
// calling convention.
template <class T>
Result<std::span<const T>> contiguous_1d(const Arr<T, 1>& a) {
  QV_TRY(require_contiguous(a));
  return std::span<const T>(a.data(), a.size());
}

// The optional `sample_indices` of the packed entries: nullopt for None,
// else the checked indices (repeats allowed). Errors: the TypeError of a
// non-contiguous array, the index checks, "sample_indices must not be empty".
inline Result<std::optional<std::vector<uint64_t>>> packed_sample_indices(
    const std::optional<Arr<int64_t, 1>>& sample_indices, uint64_t n_samples) {
  if (!sample_indices) return std::optional<std::vector<uint64_t>>();
  auto raw = contiguous_1d(*sample_indices);
  if (!raw) return raw.take_error();
  auto sel = check_indices(*raw, n_samples, "sample_indices");
  if (!sel) return sel.take_error();
  if (sel->empty()) return err("sample_indices must not be empty");
  return std::optional<std::vector<uint64_t>>(std::move(*sel));
}

// Without `sample_indices` the selection is every sample in order: the
// phenotype (`y_name`) must have one value per sample. Error:
// "len({y_name})={} must equal n_samples={} when sample_indices is not
// provided" (a selection that was not given is not what is wrong).
inline Status check_all_samples_selected(size_t n, uint64_t n_samples, std::string_view y_name) {
  if (n == n_samples) return ok_status();
  return err(fmt::format("len({})={} must equal n_samples={} when sample_indices is not provided",
                         y_name, n, n_samples));
}

// What a checked array holds, for the hint of the message.
enum class FiniteRole { Phenotype, Covariates };

// A NaN or an infinity among the phenotypes or covariates turns every test or
// fit into NaN (or a sentinel likelihood) that would be reported as success,
// so the entries refuse them before anything is computed or created. Error:
// ValueError "{name} has {count} non-finite value(s)", followed, when the entry
// selects its samples through the argument `selection`, by "; select the
// phenotyped samples with {selection}" (covariates: "; select the samples whose
// covariates are known with {selection}").
inline Status check_finite_values(std::span<const double> values, std::string_view name, FiniteRole role,
                                  std::string_view selection = {}) {
  size_t bad = 0;
  for (const double v : values) bad += !std::isfinite(v);
  if (bad == 0) return ok_status();
  std::string msg = fmt::format("{} has {} non-finite value{}", name, bad, bad == 1 ? "" : "s");
  if (!selection.empty()) {
    msg += role == FiniteRole::Phenotype ? "; select the phenotyped samples with "
                                         : "; select the samples whose covariates are known with ";
    msg += selection;
  }
  return err(ErrKind::Value, std::move(msg));
}
// The same over an array argument of any layout.
template <int N>
Status check_finite_values(const Arr<double, N>& a, std::string_view name, FiniteRole role,
                           std::string_view selection = {}) {
  if (a.c_contiguous()) return check_finite_values(std::span<const double>(a.data(), a.size()), name, role, selection);
  const std::vector<double> copy = a.to_vector();
  return check_finite_values(std::span<const double>(copy), name, role, selection);
}

// A bool NumPy array taking over a buffer of 0/1 bytes.
inline PyObj bool_array(std::vector<uint8_t> v, std::vector<size_t> shape) {
  if (v.capacity() == 0) v.reserve(1);  // a real address even for an empty array
  auto* holder = new std::vector<uint8_t>(std::move(v));
  PyObject* cap = PyCapsule_New(holder, nullptr, [](PyObject* c) {
    delete static_cast<std::vector<uint8_t>*>(PyCapsule_GetPointer(c, nullptr));
  });
  if (!cap) {
    delete holder;
    return PyObj();
  }
  return PyObj::steal(make_array_from_buffer(NPY_BOOL, 1, holder->data(), shape, cap));
}
// A NumPy array taking over an uninitialised-then-filled buffer; `npy_type`
// defaults to T's type (pass NPY_BOOL for a buffer of 0/1 bytes).
template <class T>
PyObj buffer_array(UninitBuffer<T> buf, std::vector<size_t> shape, int npy_type = npy_type_of<T>()) {
  using Holder = UninitBuffer<T>;
  auto* holder = new Holder(std::move(buf));
  PyObject* cap = PyCapsule_New(holder, nullptr, [](PyObject* c) {
    delete static_cast<Holder*>(PyCapsule_GetPointer(c, nullptr));
  });
  if (!cap) {
    delete holder;
    return PyObj();
  }
  return PyObj::steal(make_array_from_buffer(npy_type, sizeof(T), holder->get(), shape, cap));
}

inline PyObj bool_array(std::vector<uint8_t> v) {
  const size_t n = v.size();
  return bool_array(std::move(v), {n});
}

}  // namespace qv::py

namespace qv::py {

// A 1-D array argument read as flat memory: in place when contiguous,
// otherwise copied in element order (bool copied byte by byte).
template <class T>
struct FlatInput {
  using Stored = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;
  std::vector<Stored> copy;
  const T* ptr = nullptr;
  size_t n = 0;
  explicit FlatInput(const Arr<T, 1>& a) : n(a.size()) {
    if (a.c_contiguous()) {
      ptr = a.data();
    } else {
      copy.resize(n);
      for (size_t i = 0; i < n; ++i) copy[i] = static_cast<Stored>(a.at(i));
      ptr = reinterpret_cast<const T*>(copy.data());
    }
  }
  size_t size() const { return n; }
};

}  // namespace qv::py
