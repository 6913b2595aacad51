// Python entry points of the Bayesian marker regressions. Every check and
// chain failure is a ValueError; arguments are checked with the interpreter
// lock held and the chain runs without it.
#include <fmt/format.h>

#include "math/blas.h"
#include "py/arrays.h"
#include "py/functions.h"
#include "py/packed_common.h"
#include "stats/bayes.h"
#include "stats/packed.h"

namespace qv::py {

namespace {

// Retags errors of the default kind as Value errors so Python raises ValueError. Errors that
// already carry a specific kind keep it.
Error value_error(Error e) {
  if (e.kind == ErrKind::Default) e.kind = ErrKind::Value;
  return e;
}
// Success passes through unchanged; only a failure is retagged.
Status value_error_status(Status s) {
  if (s) return s;
  return value_error(s.take_error());
}

// y, then x (or the intercept column) checked against len(y).
struct Phenotypes {
  FlatInput<double> y;
  std::optional<RowMajorInput<double>> x;
  // Holds n ones when no X is given, so x_span is never empty and q() is 1.
  std::vector<double> intercept;
  explicit Phenotypes(const Arr<double, 1>& ya) : y(ya) {}
  // Must run after y is set, since X rows are matched against len(y). Passing no X builds the
  // intercept column instead of leaving x empty.
  Status take_x(const std::optional<Arr<double, 2>>& xa) {
    const size_t n = y.size();
    if (xa) {
      if (xa->shape(0) != n) return err(ErrKind::Value, "X rows must match len(y)");
      x.emplace(*xa);
    } else {
      intercept.assign(n, 1.0);
    }
    return ok_status();
  }
  // After take_x; `selection` names the entry's sample selection argument.
  Status check_finite(std::string_view selection) const {
    QV_TRY(check_finite_values(y_span(), "y", FiniteRole::Phenotype, selection));
    // The built intercept column of ones needs no finiteness check.
    if (!x) return ok_status();
    return check_finite_values(x->view, "x", FiniteRole::Covariates, selection);
  }
  // After check_finite.
  Status check_fit(BayesMethod method) const {
    // Runs after check_finite; bayes_check_phenotype failures are turned into ValueError.
    return value_error_status(
        bayes_check_phenotype(method, y_span(), x_span(), y.size(), q(), x.has_value()));
  }
  std::span<const double> y_span() const { return {y.ptr, y.size()}; }
  // Spans point into this object or the caller's arrays, so they are valid only while this
  // Phenotypes lives.
  std::span<const double> x_span() const { return x ? x->view : std::span<const double>(intercept); }
  uint64_t q() const { return x ? x->cols : 1; }
};

BayesChainSettings settings_of(uint64_t n_iter, uint64_t burnin, uint64_t thin, std::optional<uint64_t> seed) {
  return BayesChainSettings{n_iter, burnin, thin, seed};
}

// Checks arguments first, then M columns against len(y), X, finiteness and phenotype fit, all with
// the lock held. Only the chain itself runs without the lock.
Result<BayesPosterior> run_dense(BayesMethod method, const Arr<double, 1>& ya, const Arr<double, 2>& ma,
                                 const std::optional<Arr<double, 2>>& xa, const BayesChainSettings& settings,
                                 const BayesPriorInputs& priors, std::optional<double> min_abs_beta) {
  if (auto s = bayes_check_arguments(method, settings, priors, min_abs_beta); !s) return value_error(s.take_error());
  Phenotypes ph(ya);
  const size_t n = ph.y.size();
  // M is markers by samples, so its column count must equal len(y); its row count gives the number
  // of markers.
  if (ma.shape(1) != n) return err(ErrKind::Value, "M cols must match len(y)");
  RowMajorInput<double> m(ma);
  QV_TRY(ph.take_x(xa));
  QV_TRY(ph.check_finite({}));
  QV_TRY(ph.check_fit(method));
  BayesDenseInputs in{ph.y_span(), m.view, ph.x_span(), n, m.rows, ph.q()};
  // The lambda reads spans into ph, m and the caller's arrays. All of these outlive the unlocked
  // chain because nogil returns only after it ends.
  auto r = nogil([&] { return bayes_sample_dense(method, in, settings, priors); });
  if (!r) return value_error(r.take_error());
  return r;
}

// Holds references to the entry point's parameters, so it is valid only for the duration of that
// call.
struct PackedArgs {
  const Arr<double, 1>& y;
  const Arr<uint8_t, 2>& packed;
  uint64_t n_samples;
  const Arr<bool, 1>& row_flip;
  const Arr<float, 1>& row_maf;
  const Arr<float, 1>& row_mean;
  const Arr<float, 1>& row_inv_sd;
  const std::optional<Arr<int64_t, 1>>& sample_indices;
  const std::optional<Arr<double, 2>>& x;
  uint64_t threads;
};

Result<BayesPosterior> run_packed(BayesMethod method, const PackedArgs& a, const BayesChainSettings& settings,
                                  const BayesPriorInputs& priors, std::optional<double> min_abs_beta) {
  if (auto s = bayes_check_arguments(method, settings, priors, min_abs_beta); !s) return value_error(s.take_error());
  // Checks that the packed byte width fits n_samples before any per-row vector is read.
  if (auto s = validate_packed_shape(a.n_samples, a.packed.shape(1)); !s) return value_error(s.take_error());
  const size_t m = a.packed.shape(0);
  FlatInput<bool> row_flip(a.row_flip);
  FlatInput<float> row_maf(a.row_maf), row_mean(a.row_mean), row_inv_sd(a.row_inv_sd);
  // All four per-row vectors need one entry per packed row; for example, 500 rows need four
  // length-500 vectors.
  if (row_flip.size() != m || row_maf.size() != m || row_mean.size() != m || row_inv_sd.size() != m)
    return err(ErrKind::Value, "row_flip/row_maf/row_mean/row_inv_sd length must match packed rows");
  Phenotypes ph(a.y);
  const size_t n = ph.y.size();
  std::vector<size_t> samples;
  if (a.sample_indices) {
    // This error and the later QV_TRY errors keep their own kind rather than being retagged as
    // ValueError.
    QV_TRY(require_contiguous(*a.sample_indices));
    // Each index is checked against n_samples and returned as a size_t list.
    auto checked = check_indices(a.sample_indices->span(), a.n_samples, "sample_indices");
    if (!checked) return value_error(checked.take_error());
    samples = std::move(checked.value());
    // Needs one selected sample per phenotype value. For example, len(y)=80 needs exactly 80
    // indices.
    if (samples.size() != n)
      return err(ErrKind::Value,
                 fmt::format("sample_indices length mismatch: got {}, expected len(y)={}", samples.size(), n));
  } else {
    // Every sample in order: y must hold one value per sample.
    if (auto s = check_all_samples_selected(n, a.n_samples, "y"); !s) return value_error(s.take_error());
    // Identity selection: for n=3, samples becomes 0, 1, 2.
    samples.resize(n);
    for (size_t i = 0; i < n; ++i) samples[i] = i;
  }
  // X is taken after sample selection, so its rows are matched against len(y), not against
  // n_samples.
  QV_TRY(ph.take_x(a.x));
  QV_TRY(ph.check_finite("sample_indices"));
  QV_TRY(ph.check_fit(method));
  PackedInput packed(a.packed, a.n_samples);
  PoolHandle pool;
  // With threads of 0, no cached pool is fetched and the handle stays default-constructed.
  if (a.threads > 0) {
    auto p = cached_thread_pool(a.threads);
    if (!p) return p.take_error();
    pool = std::move(p.value());
  }
  BayesPackedInputs in;
  in.y = ph.y_span();
  // Covers exactly m rows of bytes_per_snp bytes each, starting at the packed rows' data.
  in.packed = {packed.rows.data, m * packed.rows.bytes_per_snp};
  in.bytes_per_snp = packed.rows.bytes_per_snp;
  in.n_samples = a.n_samples;
  in.row_flip = {row_flip.ptr, m};
  in.row_maf = {row_maf.ptr, m};
  in.row_mean = {row_mean.ptr, m};
  in.row_inv_sd = {row_inv_sd.ptr, m};
  // Viewed as uint64_t elements; samples is a local that lives until bayes_sample_packed returns.
  in.sample_indices = {reinterpret_cast<const uint64_t*>(samples.data()), samples.size()};
  in.x = ph.x_span();
  in.n = n;
  in.m = m;
  in.q = ph.q();
  // Lives until return, so it spans the whole unlocked chain.
  BlasThreadCap cap(a.threads);
  auto r = nogil([&] { return bayes_sample_packed(method, in, settings, priors, pool.get()); });
  if (!r) return value_error(r.take_error());
  return r;
}

BayesATuple tuple_a(BayesPosterior p) {
  return {OwnedArray<double>::vec(std::move(p.beta_mean)), OwnedArray<double>::vec(std::move(p.b_mean)),
          OwnedArray<double>::vec(std::move(p.var_b_mean)), p.var_e_mean, p.h2_mean, p.h2_var};
}
BayesBTuple tuple_b(BayesPosterior p) {
  return {OwnedArray<double>::vec(std::move(p.beta_mean)), OwnedArray<double>::vec(std::move(p.b_mean)),
          OwnedArray<double>::vec(std::move(p.var_b_mean)), p.var_e_mean, p.h2_mean, p.h2_var, p.pi_mean,
          p.n_in_mean};
}
// Cpi reports one marker variance, so only element 0 is kept; at() throws if the vector is empty.
BayesCpiTuple tuple_cpi(BayesPosterior p) {
  return {OwnedArray<double>::vec(std::move(p.beta_mean)), OwnedArray<double>::vec(std::move(p.b_mean)),
          p.var_b_mean.at(0), p.var_e_mean, p.h2_mean, p.h2_var, p.pi_mean, p.n_in_mean};
}

// Passes a failed result through unchanged; otherwise hands the posterior to f to build the tuple.
template <class T, class F>
Result<T> map_result(Result<BayesPosterior> r, F&& f) {
  if (!r) return r.take_error();
  return f(std::move(r.value()));
}

}  // namespace

Result<BayesATuple> bayesa(Arr<double, 1> y, Arr<double, 2> m, std::optional<Arr<double, 2>> x, uint64_t n_iter,
                           uint64_t burnin, uint64_t thin, double r2, double df0_b, double shape0,
                           std::optional<double> rate0, std::optional<double> s0_b, double df0_e,
                           std::optional<double> s0_e, double min_abs_beta, std::optional<uint64_t> seed) {
  // bayesa takes no prob_in or counts, so those prior slots get the fixed values 0.5 and 10.0.
  BayesPriorInputs pr{r2, df0_b, shape0, rate0, s0_b, 0.5, 10.0, df0_e, s0_e};
  return map_result<BayesATuple>(
      run_dense(BayesMethod::A, y, m, x, settings_of(n_iter, burnin, thin, seed), pr, min_abs_beta), tuple_a);
}

Result<BayesBTuple> bayesb(Arr<double, 1> y, Arr<double, 2> m, std::optional<Arr<double, 2>> x, uint64_t n_iter,
                           uint64_t burnin, uint64_t thin, double r2, double df0_b, double shape0,
                           std::optional<double> rate0, std::optional<double> s0_b, double prob_in, double counts,
                           double df0_e, std::optional<double> s0_e, std::optional<uint64_t> seed) {
  BayesPriorInputs pr{r2, df0_b, shape0, rate0, s0_b, prob_in, counts, df0_e, s0_e};
  // BayesB passes no min_abs_beta, and neither does Cpi below.
  return map_result<BayesBTuple>(
      run_dense(BayesMethod::B, y, m, x, settings_of(n_iter, burnin, thin, seed), pr, std::nullopt), tuple_b);
}

Result<BayesCpiTuple> bayescpi(Arr<double, 1> y, Arr<double, 2> m, std::optional<Arr<double, 2>> x,
                               uint64_t n_iter, uint64_t burnin, uint64_t thin, double r2, double df0_b,
                               std::optional<double> s0_b, double prob_in, double counts, double df0_e,
                               std::optional<double> s0_e, std::optional<uint64_t> seed) {
  // bayescpi takes no shape0 or rate0, so those slots are fixed at 1.1 and nullopt.
  BayesPriorInputs pr{r2, df0_b, 1.1, std::nullopt, s0_b, prob_in, counts, df0_e, s0_e};
  return map_result<BayesCpiTuple>(
      run_dense(BayesMethod::Cpi, y, m, x, settings_of(n_iter, burnin, thin, seed), pr, std::nullopt), tuple_cpi);
}

Result<BayesATuple> bayesa_packed(Arr<double, 1> y, Arr<uint8_t, 2> packed, uint64_t n_samples,
                                  Arr<bool, 1> row_flip, Arr<float, 1> row_maf, Arr<float, 1> row_mean,
                                  Arr<float, 1> row_inv_sd, std::optional<Arr<int64_t, 1>> sample_indices,
                                  std::optional<Arr<double, 2>> x, uint64_t n_iter, uint64_t burnin, uint64_t thin,
                                  double r2, double df0_b, double shape0, std::optional<double> rate0,
                                  std::optional<double> s0_b, double df0_e, std::optional<double> s0_e,
                                  double min_abs_beta, uint64_t threads, std::optional<uint64_t> seed) {
  BayesPriorInputs pr{r2, df0_b, shape0, rate0, s0_b, 0.5, 10.0, df0_e, s0_e};
  // Binds references to this function's by-value parameters, which stay alive through run_packed.
  PackedArgs a{y, packed, n_samples, row_flip, row_maf, row_mean, row_inv_sd, sample_indices, x, threads};
  return map_result<BayesATuple>(
      run_packed(BayesMethod::A, a, settings_of(n_iter, burnin, thin, seed), pr, min_abs_beta), tuple_a);
}

Result<BayesBTuple> bayesb_packed(Arr<double, 1> y, Arr<uint8_t, 2> packed, uint64_t n_samples,
                                  Arr<bool, 1> row_flip, Arr<float, 1> row_maf, Arr<float, 1> row_mean,
                                  Arr<float, 1> row_inv_sd, std::optional<Arr<int64_t, 1>> sample_indices,
                                  std::optional<Arr<double, 2>> x, uint64_t n_iter, uint64_t burnin, uint64_t thin,
                                  double r2, double df0_b, double shape0, std::optional<double> rate0,
                                  std::optional<double> s0_b, double prob_in, double counts, double df0_e,
                                  std::optional<double> s0_e, uint64_t threads, std::optional<uint64_t> seed) {
  BayesPriorInputs pr{r2, df0_b, shape0, rate0, s0_b, prob_in, counts, df0_e, s0_e};
  PackedArgs a{y, packed, n_samples, row_flip, row_maf, row_mean, row_inv_sd, sample_indices, x, threads};
  return map_result<BayesBTuple>(
      run_packed(BayesMethod::B, a, settings_of(n_iter, burnin, thin, seed), pr, std::nullopt), tuple_b);
}

Result<BayesCpiTuple> bayescpi_packed(Arr<double, 1> y, Arr<uint8_t, 2> packed, uint64_t n_samples,
                                      Arr<bool, 1> row_flip, Arr<float, 1> row_maf, Arr<float, 1> row_mean,
                                      Arr<float, 1> row_inv_sd, std::optional<Arr<int64_t, 1>> sample_indices,
                                      std::optional<Arr<double, 2>> x, uint64_t n_iter, uint64_t burnin,
                                      uint64_t thin, double r2, double df0_b, std::optional<double> s0_b,
                                      double prob_in, double counts, double df0_e, std::optional<double> s0_e,
                                      uint64_t threads, std::optional<uint64_t> seed) {
  BayesPriorInputs pr{r2, df0_b, 1.1, std::nullopt, s0_b, prob_in, counts, df0_e, s0_e};
  // threads=0 runs without a cached pool, as in run_packed.
  PackedArgs a{y, packed, n_samples, row_flip, row_maf, row_mean, row_inv_sd, sample_indices, x, threads};
  return map_result<BayesCpiTuple>(
      run_packed(BayesMethod::Cpi, a, settings_of(n_iter, burnin, thin, seed), pr, std::nullopt), tuple_cpi);
}

}  // namespace qv::py
