// Python entry points of the average-information REML fits. Both run on the
// calling thread with the interpreter lock held.
#include <fmt/format.h>

#include "math/aireml.h"
#include "py/arrays.h"
#include "py/functions.h"
#include "py/packed_common.h"
#include "stats/aireml_multi.h"

namespace qv::py {

// Checks the inputs in this order: s and y_rot contiguity, xcov rows against len(y_rot), len(S)
// against len(y_rot), then finite y_rot and xcov values. Only after all of these pass is the
// spectral fit run, with n taken from len(S).
Result<AiRemlNullTuple> ai_reml_null_f64(Arr<double, 1> s, Arr<double, 2> xcov, Arr<double, 1> y_rot,
                                         uint64_t max_iter, double tol, double min_var) {
  auto sv = contiguous_1d(s);
  if (!sv) return sv.take_error();
  auto yv = contiguous_1d(y_rot);
  if (!yv) return yv.take_error();
  if (xcov.shape(0) != y_rot.size()) return err("Xcov.n_rows must equal len(y_rot)");
  if (s.size() != y_rot.size()) return err("len(S) must equal len(y_rot)");
  QV_TRY(check_finite_values(*yv, "y_rot", FiniteRole::Phenotype));
  QV_TRY(check_finite_values(xcov, "xcov", FiniteRole::Covariates));
  // Holds xcov in row-major order, or a copy of it, which must stay alive while the fit reads
  // x.view.
  RowMajorInput<double> x(xcov);
  auto fit = ai_reml_null_from_spectral(*sv, x.view, *yv, s.size(), x.cols, max_iter, tol, min_var,
                                        "y_rot");
  if (!fit) return fit.take_error();
  const auto& f = fit.value();
  // Unpacks the fit into the Python tuple as lbd, ml, reml, vg, ve, n_iter, converged.
  return AiRemlNullTuple{f.lbd, f.ml, f.reml, f.vg, f.ve, f.n_iter, f.converged};
}

// The kernel stack is passed by pointer and strides, not copied. Only y and xcov are made
// contiguous before ai_reml_multi.
Result<AiRemlMultiTuple> ai_reml_multi_f64(Arr<double, 3> k_stack, Arr<double, 2> xcov, Arr<double, 1> y,
                                           uint64_t max_iter, double tol, double min_var,
                                           uint64_t trace_probes, uint64_t trace_seed) {
  AiRemlMultiArgs a;
  auto& ks = a.k_stack;
  // A char base pointer lets each byte stride below be added directly. Kernel k, row i, column j
  // sits at base + k*stride[0] + i*stride[1] + j*stride[2].
  ks.base = reinterpret_cast<const char*>(k_stack.data());
  ks.q = k_stack.shape(0);
  ks.rows = k_stack.shape(1);
  ks.cols = k_stack.shape(2);
  // Byte strides as NumPy holds them (a view need not step in whole elements).
  const npy_intp* strides = PyArray_STRIDES(reinterpret_cast<PyArrayObject*>(k_stack.obj()));
  // Kept signed because NumPy strides may be negative for reversed views.
  for (int d = 0; d < 3; ++d) ks.stride[d] = static_cast<ptrdiff_t>(strides[d]);
  // The checks that come before y's layout in the message order.
  if (ks.cols != ks.rows) return err("k_stack must be (q, n, n)");
  if (ks.q == 0) return err("k_stack requires at least one kernel");
  auto yv = contiguous_1d(y);
  if (!yv) return yv.take_error();
  QV_TRY(check_finite_values(*yv, "y", FiniteRole::Phenotype));
  QV_TRY(check_finite_values(xcov, "xcov", FiniteRole::Covariates));
  RowMajorInput<double> x(xcov);
  // This view may point into x's private copy; x outlives the ai_reml_multi call below.
  a.xcov = x.view;
  a.x_rows = x.rows;
  a.x_cols = x.cols;
  a.y = *yv;
  a.max_iter = max_iter;
  a.tol = tol;
  a.min_var = min_var;
  a.trace_probes = trace_probes;
  a.trace_seed = trace_seed;
  auto fit = ai_reml_multi(a);
  if (!fit) return fit.take_error();
  auto& f = fit.value();
  // theta is moved into a new owned array rather than copied element by element.
  return AiRemlMultiTuple{OwnedArray<double>::vec(std::move(f.theta)), f.ml, f.reml, f.n_iter, f.converged};
}

}  // namespace qv::py
