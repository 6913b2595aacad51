// Python entry points of the admixture model and of the randomized-SVD
// products on in-memory codes. They keep the interpreter lock for the whole
// call; the kernels run their parallel parts on the process-wide pool. Every
// check is a RuntimeError.
#include <climits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "py/functions.h"
#include "stats/rozazozuvi.h"

namespace qv::py {

namespace {

// The kernels get G's data pointer with both shapes and both strides, so G may have any layout and
// is never copied at this layer.
admx::CodeView code_view(const Arr<uint8_t, 2>& g) {
  return {g.data(), g.shape(0), g.shape(1), g.stride(0), g.stride(1)};
}

// Formats an array's dimensions for error messages. For example, a 3×4 array gives "[3, 4]".
template <class T, int N, bool M>
std::string shape_text(const NdArray<T, N, M>& a) {
  std::vector<size_t> dims;
  for (int d = 0; d < N; ++d) dims.push_back(a.shape(d));
  return fmt::format("[{}]", fmt::join(dims, ", "));
}

// Matrices that the kernels read as flat row-major buffers: C order unless
// they hold no element.
template <class T, int N, bool M>
bool flat_rows(const NdArray<T, N, M>& a) {
  // An empty array passes whatever its strides report, because the kernels read no element from
  // it.
  return a.size() == 0 || a.c_contiguous();
}

// Outputs of the products: any contiguous buffer, written in row-major order.
template <class T, int N, bool M>
bool contiguous_buffer(const NdArray<T, N, M>& a) {
  return a.c_contiguous() || a.f_contiguous();
}

// A flat view of `size()` elements starting at `data()`. It covers the whole array only after a
// layout check has accepted it as contiguous, or when it is empty.
template <class T, int N, bool M>
std::span<const T> cspan(const NdArray<T, N, M>& a) {
  return {a.data(), a.size()};
}

// Read-only matrices any layout: the elements in C order.
template <class T>
std::vector<T> c_order(const Arr<T, 2>& a) {
  // `to_vector` returns a fresh vector, so strided or Fortran-ordered inputs are accepted at the
  // cost of one copy per call.
  return a.to_vector();
}

// G is m×n, so P must be m×K and Q must be n×K with the same K. For example, G (100,20), P (100,3)
// and Q (20,3) pass, but Q (20,4) fails on the K comparison. The two names only label the message.
Status check_model_shapes(const Arr<uint8_t, 2>& g, size_t p_rows, size_t p_cols, size_t q_rows, size_t q_cols,
                          const char* p_name, const char* q_name) {
  if (p_rows != g.shape(0) || q_rows != g.shape(1) || p_cols != q_cols)
    return err(fmt::format("shape mismatch: G=({},{}), {}=({},{}), {}=({},{})", g.shape(0), g.shape(1), p_name,
                           p_rows, p_cols, q_name, q_rows, q_cols));
  return ok_status();
}

const char* const kNoColumns = "K must be at least 1: P and Q have no columns";

// Checks shared by the three EM forms; outputs are checked by the in-place forms.
template <class T, bool M>
Status check_em_inputs(const Arr<uint8_t, 2>& g, const Arr<T, 2>& p, const Arr<T, 2>& q,
                       const NdArray<T, 2, M>* p_em, const NdArray<T, 2, M>* q_em) {
  // Checks run in this order: model shapes, output shapes, input layouts, output layouts, then K.
  // A call with K=0 and a mismatched shape therefore reports the mismatch, not kNoColumns.
  QV_TRY(check_model_shapes(g, p.shape(0), p.shape(1), q.shape(0), q.shape(1), "P", "Q"));
  const size_t m = g.shape(0), n = g.shape(1), k = p.shape(1);
  // Only `p_em` is tested for null before `q_em` is dereferenced, so callers pass either both
  // outputs or neither.
  if (p_em && (p_em->shape(0) != m || p_em->shape(1) != k || q_em->shape(0) != n || q_em->shape(1) != k))
    return err(fmt::format("output shape mismatch: p_em={}, q_em={}, expected ({},{}) and ({},{})",
                           shape_text(*p_em), shape_text(*q_em), m, k, n, k));
  if (!flat_rows(p)) return err("P not contiguous");
  if (!flat_rows(q)) return err("Q not contiguous");
  // A Fortran-ordered output would receive its values transposed: C order only.
  if (p_em && !p_em->c_contiguous()) return err("p_em is not contiguous");
  if (q_em && !q_em->c_contiguous()) return err("q_em is not contiguous");
  if (k == 0) return err(kNoColumns);
  return ok_status();
}

// A writable flat view. Callers use it only after a check that the array is C-contiguous.
template <class T>
std::span<T> mspan(const ArrMut<T, 2>& a) {
  return {a.data(), a.size()};
}

// ---------------------------------------------------------------------------
// Adam updates.

struct AdamNames {
  // These are the argument names of one parameter family, used only to build error messages. `fn`
  // is the allocating entry point's name.
  const char* fn;   // admx_adam_update_p
  const char* x0;   // p0
  const char* x1;   // p1
  const char* m;    // m_p
  const char* v;    // v_p
};
// The P names go with simplex=false and the Q names with simplex=true at every call below.
constexpr AdamNames kAdamP{"admx_adam_update_p", "p0", "p1", "m_p", "v_p"};
constexpr AdamNames kAdamQ{"admx_adam_update_q", "q0", "q1", "m_q", "v_q"};

template <class T>
Result<std::tuple<OwnedArray<T>, OwnedArray<T>, OwnedArray<T>>> adam_new(
    const AdamNames& nm, bool simplex, const Arr<T, 2>& x0, const Arr<T, 2>& x1, const Arr<T, 2>& m,
    const Arr<T, 2>& v, T alpha, T beta1, T beta2, T epsilon, uint64_t t) {
  // x0, x1, m and v must all share one shape. The layout checks are skipped when the matrices are
  // empty, but K=0 is still rejected afterwards. Zero rows with K≥1 is allowed and yields three
  // empty rows×K results.
  const size_t rows = x0.shape(0), k = x0.shape(1);
  auto same = [&](const Arr<T, 2>& a) { return a.shape(0) == rows && a.shape(1) == k; };
  if (!same(x1) || !same(m) || !same(v))
    return err(fmt::format("shape mismatch in {} ({}/{}/{}/{})", nm.fn, nm.x0, nm.x1, nm.m, nm.v));
  if (rows > 0 && k > 0) {
    if (!x0.c_contiguous()) return err(fmt::format("{} not contiguous", nm.x0));
    if (!x1.c_contiguous()) return err(fmt::format("{} not contiguous", nm.x1));
    if (!m.c_contiguous()) return err(fmt::format("{} not contiguous", nm.m));
    if (!v.c_contiguous()) return err(fmt::format("{} not contiguous", nm.v));
  }
  if (k == 0) return err(fmt::format("{}: the matrices have no columns", nm.fn));
  // The kernel writes into three freshly allocated rows×K buffers. These become the returned
  // matrices without another copy, and the inputs stay untouched.
  std::vector<T> xo(rows * k), mo(rows * k), vo(rows * k);
  // Both bias factors are computed once per call from beta raised to the integer step count t. The
  // kernel therefore receives only the finished factors and never sees t.
  admx::AdamParams<T> prm{alpha, beta1, beta2, epsilon, admx::adam_bias_factor(admx::pow_u64(beta1, t)),
                          admx::adam_bias_factor(admx::pow_u64(beta2, t))};
  admx::adam_update<T>(cspan(x0), cspan(x1), cspan(m), cspan(v), xo, mo, vo, rows, k, prm, simplex);
  return std::tuple{OwnedArray<T>::mat(std::move(xo), rows, k), OwnedArray<T>::mat(std::move(mo), rows, k),
                    OwnedArray<T>::mat(std::move(vo), rows, k)};
}

template <class T>
Status adam_inplace(const AdamNames& nm, const char* fn_name, bool simplex, const ArrMut<T, 2>& x0,
                    const Arr<T, 2>& x1, const ArrMut<T, 2>& m, const ArrMut<T, 2>& v, T alpha, T beta1,
                    T beta2, T epsilon, uint64_t t) {
  // x1 is only read, so it may be empty with any layout. It is checked before the shapes, so a
  // non-contiguous x1 of the wrong shape reports the layout problem.
  if (!flat_rows(x1)) return err(fmt::format("{} not contiguous", nm.x1));
  const size_t rows = x0.shape(0), k = x0.shape(1);
  auto same = [&](const ArrMut<T, 2>& a) { return a.shape(0) == rows && a.shape(1) == k; };
  // This message names `fn_name`, the in-place entry point, rather than `nm.fn`, so the error
  // points at the function actually called.
  if (!same(m) || !same(v))
    return err(fmt::format("shape mismatch in {}: {}={}, {}={}, {}={}", fn_name, nm.x0, shape_text(x0), nm.m,
                           shape_text(m), nm.v, shape_text(v)));
  if (x1.shape(0) != rows || x1.shape(1) != k)
    return err(fmt::format("shape mismatch: {}={}, expected [{},{}]", nm.x1, shape_text(x1), rows, k));
  // Written row-major through the flat buffer: a Fortran-ordered array would
  // hold its values transposed, so C order only.
  if (!x0.c_contiguous()) return err(fmt::format("{} is not contiguous", nm.x0));
  if (!m.c_contiguous()) return err(fmt::format("{} is not contiguous", nm.m));
  if (!v.c_contiguous()) return err(fmt::format("{} is not contiguous", nm.v));
  // K=0 is rejected last, after all layout checks have passed.
  if (k == 0) return err(fmt::format("{}: the matrices have no columns", fn_name));
  admx::AdamParams<T> prm{alpha, beta1, beta2, epsilon, admx::adam_bias_factor(admx::pow_u64(beta1, t)),
                          admx::adam_bias_factor(admx::pow_u64(beta2, t))};
  // x0, m and v are passed both as read spans and as write spans over the same memory. Their old
  // contents are replaced by the updated values, and nothing new is allocated.
  admx::adam_update<T>(cspan(x0), cspan(x1), cspan(m), cspan(v), mspan(x0), mspan(m), mspan(v), rows, k, prm,
                       simplex);
  return ok_status();
}

template <class T>
Result<double> loglik(const Arr<uint8_t, 2>& g, const Arr<T, 2>& p, const Arr<T, 2>& q) {
  // P and Q are copied in C order, so any layout is accepted. G is read through its strides. The
  // result is a double even for float matrices.
  QV_TRY(check_model_shapes(g, p.shape(0), p.shape(1), q.shape(0), q.shape(1), "P", "Q"));
  const std::vector<T> pv = c_order(p), qv = c_order(q);
  return admx::log_likelihood<T>(code_view(g), pv, qv, p.shape(1));
}

template <class T>
bool same_shape(const Arr<T, 2>& a, const Arr<T, 2>& b) {
  return a.shape(0) == b.shape(0) && a.shape(1) == b.shape(1);
}

// Checks of the in-place products, in their order.
Status check_product_buffers(const ArrMut<float, 2>& out, const char* out_name, const Arr<float, 2>& omega,
                             const Arr<float, 1>& f) {
  if (!contiguous_buffer(out)) return err(fmt::format("{} not contiguous", out_name));
  if (!flat_rows(omega)) return err("omega not contiguous");
  // An f of length 0 or 1 needs no stride check. A longer f must have unit stride, or `cspan`
  // would not cover its elements.
  if (f.size() > 1 && f.stride(0) != 1) return err("f not contiguous");
  return ok_status();
}

Status check_f_length(const Arr<uint8_t, 2>& g, const Arr<float, 1>& f) {
  // f holds one value per row of G.
  if (f.size() != g.shape(0)) return err(fmt::format("shape mismatch: f length={} expected {}", f.size(), g.shape(0)));
  return ok_status();
}

Status check_out_length(const ArrMut<float, 2>& out, size_t expected) {
  // Only the total element count is compared, not the shape. For example, with m=5 and K=2, an out
  // of shape 10×1 or 2×5 passes as well as 5×2.
  if (out.size() != expected)
    return err(fmt::format("shape mismatch: out length={} expected {}", out.size(), expected));
  return ok_status();
}

// A omega into `out` after the length checks of f, omega and out.
Status a_omega_into(const Arr<uint8_t, 2>& g, const Arr<float, 2>& omega, const Arr<float, 1>& f,
                    const ArrMut<float, 2>& out) {
  // K comes from omega's second dimension, and omega's total size must equal n·K. When K≥1 this
  // forces omega to have n rows. When K=0 any row count passes and out must be empty.
  const size_t m = g.shape(0), n = g.shape(1), k = omega.shape(1);
  QV_TRY(check_f_length(g, f));
  if (omega.size() != n * k)
    return err(fmt::format("shape mismatch: omega length={} expected {}", omega.size(), n * k));
  QV_TRY(check_out_length(out, m * k));
  admx::multiply_a_omega(code_view(g), cspan(omega), k, cspan(f), mspan(out));
  return ok_status();
}

// When tile_cols is absent the width defaults to 1024 columns. A given value, including 0, is
// passed through unchanged, unlike the EM form, which raises it to at least 1.
size_t tile_width(std::optional<uint64_t> tile_cols) { return static_cast<size_t>(tile_cols.value_or(1024)); }

}  // namespace

// ---------------------------------------------------------------------------
// EM step.

Result<std::tuple<OwnedArray<double>, OwnedArray<double>>> admx_em_step(Arr<uint8_t, 2> g, Arr<double, 2> p,
                                                                          Arr<double, 2> q) {
  // There are no outputs to check in this form, so null pointers are passed for them.
  QV_TRY((check_em_inputs<double, false>(g, p, q, nullptr, nullptr)));
  const size_t m = g.shape(0), n = g.shape(1), k = p.shape(1);
  std::vector<double> p_em(m * k), q_em(n * k);
  // The kernel fills fresh m×K and n×K buffers, which are returned as P_em and Q_em.
  admx::em_targets_f64(code_view(g), cspan(p), cspan(q), k, p_em, q_em);
  return std::tuple{OwnedArray<double>::mat(std::move(p_em), m, k), OwnedArray<double>::mat(std::move(q_em), n, k)};
}

Status admx_em_step_inplace(Arr<uint8_t, 2> g, Arr<double, 2> p, Arr<double, 2> q, ArrMut<double, 2> p_em,
                            ArrMut<double, 2> q_em) {
  QV_TRY((check_em_inputs<double, true>(g, p, q, &p_em, &q_em)));
  // Results go straight into the caller's checked C-order buffers with no allocation.
  admx::em_targets_f64(code_view(g), cspan(p), cspan(q), p.shape(1), mspan(p_em), mspan(q_em));
  return ok_status();
}

Status admx_em_step_inplace_f32(Arr<uint8_t, 2> g, Arr<float, 2> p, Arr<float, 2> q, ArrMut<float, 2> p_em,
                                ArrMut<float, 2> q_em, std::optional<uint64_t> tile_cols) {
  QV_TRY((check_em_inputs<float, true>(g, p, q, &p_em, &q_em)));
  const size_t n = g.shape(1), k = p.shape(1);
  // The count buffer (n entries) and the n×K scratch buffer are zeroed and allocated anew on each
  // call. Their contents are not returned.
  std::vector<float> cnt(n, 0.0f), t(n * k, 0.0f);
  // When tile_cols is absent all n columns form one tile. A value of 0 is raised to 1. For
  // example, with n=20, None gives 20 and 0 gives 1.
  const size_t tile = std::max<size_t>(static_cast<size_t>(tile_cols.value_or(n)), 1);
  // The kernel's own status is returned as is, so its failures reach Python unchanged.
  return admx::em_targets_f32(code_view(g), cspan(p), cspan(q), mspan(p_em), mspan(q_em), cnt, t, tile);
}

// ---------------------------------------------------------------------------
// Adam updates.

Result<AdamTuple> admx_adam_update_p(Arr<double, 2> p0, Arr<double, 2> p1, Arr<double, 2> m_p, Arr<double, 2> v_p,
                                     double alpha, double beta1, double beta2, double epsilon, uint64_t t) {
  // P updates pass simplex=false and Q updates pass true. Everything else about the two forms is
  // identical.
  return adam_new<double>(kAdamP, false, p0, p1, m_p, v_p, alpha, beta1, beta2, epsilon, t);
}

Result<AdamTuple> admx_adam_update_q(Arr<double, 2> q0, Arr<double, 2> q1, Arr<double, 2> m_q, Arr<double, 2> v_q,
                                     double alpha, double beta1, double beta2, double epsilon, uint64_t t) {
  return adam_new<double>(kAdamQ, true, q0, q1, m_q, v_q, alpha, beta1, beta2, epsilon, t);
}

Status admx_adam_update_p_inplace(ArrMut<double, 2> p0, Arr<double, 2> p1, ArrMut<double, 2> m_p,
                                  ArrMut<double, 2> v_p, double alpha, double beta1, double beta2, double epsilon,
                                  uint64_t t) {
  // The in-place forms pass their own name for messages but reuse the shared argument names in
  // kAdamP/kAdamQ.
  return adam_inplace<double>(kAdamP, "admx_adam_update_p_inplace", false, p0, p1, m_p, v_p, alpha, beta1, beta2,
                              epsilon, t);
}

Status admx_adam_update_q_inplace(ArrMut<double, 2> q0, Arr<double, 2> q1, ArrMut<double, 2> m_q,
                                  ArrMut<double, 2> v_q, double alpha, double beta1, double beta2, double epsilon,
                                  uint64_t t) {
  return adam_inplace<double>(kAdamQ, "admx_adam_update_q_inplace", true, q0, q1, m_q, v_q, alpha, beta1, beta2,
                              epsilon, t);
}

Status admx_adam_update_p_inplace_f32(ArrMut<float, 2> p0, Arr<float, 2> p1, ArrMut<float, 2> m_p,
                                      ArrMut<float, 2> v_p, float alpha, float beta1, float beta2, float epsilon,
                                      uint64_t t) {
  return adam_inplace<float>(kAdamP, "admx_adam_update_p_inplace_f32", false, p0, p1, m_p, v_p, alpha, beta1,
                             beta2, epsilon, t);
}

Status admx_adam_update_q_inplace_f32(ArrMut<float, 2> q0, Arr<float, 2> q1, ArrMut<float, 2> m_q,
                                      ArrMut<float, 2> v_q, float alpha, float beta1, float beta2, float epsilon,
                                      uint64_t t) {
  return adam_inplace<float>(kAdamQ, "admx_adam_update_q_inplace_f32", true, q0, q1, m_q, v_q, alpha, beta1,
                             beta2, epsilon, t);
}

// ---------------------------------------------------------------------------
// Likelihood, distances, projections, frequencies, pool size.

Result<double> admx_loglikelihood(Arr<uint8_t, 2> g, Arr<double, 2> p, Arr<double, 2> q) {
  return loglik<double>(g, p, q);
}

Result<double> admx_loglikelihood_f32(Arr<uint8_t, 2> g, Arr<float, 2> p, Arr<float, 2> q) {
  return loglik<float>(g, p, q);
}

Result<double> admx_rmse_f32(Arr<float, 2> q1, Arr<float, 2> q2) {
  if (!same_shape(q1, q2)) return err("shape mismatch in admx_rmse_f32");
  // The float kernel's result is widened to double for the return value.
  return static_cast<double>(admx::rmse_f32(c_order(q1), c_order(q2)));
}

Result<double> admx_rmse_f64(Arr<double, 2> q1, Arr<double, 2> q2) {
  if (!same_shape(q1, q2)) return err("shape mismatch in admx_rmse_f64");
  return admx::rmse_f64(c_order(q1), c_order(q2));
}

Result<double> admx_kl_divergence(Arr<double, 2> q1, Arr<double, 2> q2) {
  if (!same_shape(q1, q2)) return err("shape mismatch in admx_kl_divergence");
  // The row count is passed separately, so the kernel splits the flat C-order copies into rows of
  // `size / rows` values.
  return admx::kl_divergence(c_order(q1), c_order(q2), q1.shape(0));
}

OwnedArray<float> admx_map_p_f32(Arr<float, 2> p) {
  // The kernel maps a C-order copy, leaving the caller's array unchanged. The result keeps P's
  // shape.
  std::vector<float> out = c_order(p);
  admx::map_p_f32(out);
  return OwnedArray<float>::mat(std::move(out), p.shape(0), p.shape(1));
}

OwnedArray<float> admx_map_q_f32(Arr<float, 2> q) {
  std::vector<float> out = c_order(q);
  // Q's column count is passed so the kernel can treat the flat copy row by row.
  admx::map_q_f32(out, q.shape(1));
  return OwnedArray<float>::mat(std::move(out), q.shape(0), q.shape(1));
}

OwnedArray<float> admx_allele_frequency(Arr<uint8_t, 2> g) {
  // The kernel's vector becomes a 1-D array with one entry per row of G.
  return OwnedArray<float>::vec(admx::allele_frequency(code_view(g)));
}

Status admx_set_threads(uint64_t threads) {
  if (threads == 0) return err("admx_set_threads expects a positive thread count");
  // The limit is checked before the narrowing cast, so a count above INT_MAX fails with a message
  // instead of wrapping.
  if (threads > static_cast<uint64_t>(INT_MAX))
    return err(fmt::format("admx_set_threads: cannot make a pool of {} threads", threads));
  // A pool that exists already (made by any parallel work) is replaced.
  if (auto sized = set_global_pool_size(static_cast<size_t>(threads)); !sized.ok())
    return err(fmt::format("admx_set_threads: cannot make a pool of {} threads: {}", threads, sized.error().msg));
  (void)global_pool();
  return ok_status();
}

// ---------------------------------------------------------------------------
// Optimiser.

Result<std::tuple<OwnedArray<float>, OwnedArray<float>, double, uint64_t>> admx_adam_optimize_f32(
    Arr<uint8_t, 2> g, Arr<float, 2> p0, Arr<float, 2> q0, float lr, float beta1, float beta2, float epsilon,
    uint64_t max_iter, uint64_t check_every, float lr_decay, float min_lr, std::optional<uint64_t> tile_cols) {
  // Unlike the EM forms, every empty dimension is rejected here, not just K=0. P0 and Q0 must be
  // C-contiguous even though they are only read.
  QV_TRY(check_model_shapes(g, p0.shape(0), p0.shape(1), q0.shape(0), q0.shape(1), "P0", "Q0"));
  const size_t m = g.shape(0), n = g.shape(1), k = p0.shape(1);
  if (m == 0 || n == 0 || k == 0) return err("invalid empty input matrix for ADAM optimization");
  if (!p0.c_contiguous()) return err("P0 not contiguous");
  if (!q0.c_contiguous()) return err("Q0 not contiguous");
  admx::OptimizeParams prm{lr, beta1, beta2, epsilon, max_iter, check_every, lr_decay, min_lr, tile_cols};
  auto r = admx::adam_optimize_f32(code_view(g), cspan(p0), cspan(q0), k, prm);
  // An optimizer failure is forwarded with its own message. On success the final P (m×K), Q (n×K),
  // log-likelihood and iteration count are returned.
  if (!r) return r.take_error();
  return std::tuple{OwnedArray<float>::mat(std::move(r->p), m, k), OwnedArray<float>::mat(std::move(r->q), n, k),
                    r->loglik, r->iterations};
}

// ---------------------------------------------------------------------------
// Randomized-SVD products on codes in memory.

Result<OwnedArray<float>> admx_multiply_a_omega(Arr<uint8_t, 2> g, Arr<float, 2> omega, Arr<float, 1> f) {
  // This allocating form copies omega in C order and f into a vector, so any layout or stride is
  // accepted. Omega's row count is checked against n before f's length is checked against m.
  const size_t m = g.shape(0), n = g.shape(1), k = omega.shape(1);
  if (omega.shape(0) != n)
    return err(fmt::format("shape mismatch: G is ({},{}), omega is ({},{}), expected omega rows == G cols", m, n,
                           omega.shape(0), k));
  QV_TRY(check_f_length(g, f));
  const std::vector<float> w = c_order(omega), fv = f.to_vector();
  std::vector<float> out(m * k);
  admx::multiply_a_omega(code_view(g), w, k, fv, out);
  return OwnedArray<float>::mat(std::move(out), m, k);
}

// Omega must have one row per row of G, and the result is n×K. This form calls
// `multiply_at_omega_by_sample`, while the in-place form uses the tiled kernel.
Result<OwnedArray<float>> admx_multiply_at_omega(Arr<uint8_t, 2> g, Arr<float, 2> omega, Arr<float, 1> f) {
  const size_t m = g.shape(0), n = g.shape(1), k = omega.shape(1);
  if (omega.shape(0) != m)
    return err(fmt::format("shape mismatch: G is ({},{}), omega is ({},{}), expected omega rows == G rows", m, n,
                           omega.shape(0), k));
  QV_TRY(check_f_length(g, f));
  const std::vector<float> w = c_order(omega), fv = f.to_vector();
  std::vector<float> out(n * k);
  admx::multiply_at_omega_by_sample(code_view(g), w, k, fv, out);
  return OwnedArray<float>::mat(std::move(out), n, k);
}

Status admx_multiply_a_omega_inplace(Arr<uint8_t, 2> g, Arr<float, 2> omega, Arr<float, 1> f,
                                     ArrMut<float, 2> out) {
  // All layout checks run before any length check, so a non-contiguous output is reported even if
  // its size is also wrong.
  QV_TRY(check_product_buffers(out, "output", omega, f));
  return a_omega_into(g, omega, f, out);
}

Status admx_multiply_at_omega_inplace(Arr<uint8_t, 2> g, Arr<float, 2> omega, Arr<float, 1> f, ArrMut<float, 2> out,
                                      std::optional<uint64_t> tile_cols) {
  // Omega's row count is compared by shape here, whereas the in-place A·omega path compares
  // omega's total size.
  const size_t m = g.shape(0), n = g.shape(1), k = omega.shape(1);
  if (omega.shape(0) != m)
    return err(fmt::format("shape mismatch: G rows={}, omega rows={}", m, omega.shape(0)));
  QV_TRY(check_product_buffers(out, "output", omega, f));
  QV_TRY(check_f_length(g, f));
  QV_TRY(check_out_length(out, n * k));
  admx::multiply_at_omega_tiled(code_view(g), cspan(omega), k, cspan(f), mspan(out), tile_width(tile_cols));
  return ok_status();
}

Status admx_rsvd_power_step_inplace(Arr<uint8_t, 2> g, Arr<float, 2> omega, Arr<float, 1> f,
                                    ArrMut<float, 2> y_out, ArrMut<float, 2> g_small_out,
                                    std::optional<uint64_t> tile_cols) {
  // This computes A·omega into g_small_out (m×K), then Aᵀ times that result into y_out (n×K).
  // Layouts of both outputs, omega and f are checked before any kernel runs.
  if (!contiguous_buffer(g_small_out)) return err("g_small_out not contiguous");
  QV_TRY(check_product_buffers(y_out, "y_out", omega, f));
  // The length checks of f, omega and g_small_out happen inside `a_omega_into`, which also
  // performs the first product.
  QV_TRY(a_omega_into(g, omega, f, g_small_out));
  // g_small_out is written before y_out's size is checked.
  const size_t n = g.shape(1), k = omega.shape(1);
  QV_TRY(check_out_length(y_out, n * k));
  // g_small_out is read back as the m×K omega of the transposed product. A Fortran-ordered
  // g_small_out still gives the right input, because it was written and is now read in the same
  // row-major flat order.
  admx::multiply_at_omega_tiled(code_view(g), std::span<const float>(g_small_out.data(), g_small_out.size()), k,
                                cspan(f), mspan(y_out), tile_width(tile_cols));
  return ok_status();
}

}  // namespace qv::py
