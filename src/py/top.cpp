// Multi-trait ranking model: top_fit_model, top_rank_to_target_sample and
// top_rank_to_target_values, and the model dict both ways. The whole call runs
// with the interpreter lock held (no pool, no Ctrl+C); every check, fit and
// ranking message is a ValueError, a mistyped value of the model dict a
// TypeError.
#include <fmt/format.h>

#include "ml/top.h"
#include "py/functions.h"

namespace qv::py {

namespace {

// Keeps the lower layer's message but changes its kind, so failures from the model library surface
// in Python as ValueError.
Error value_error(Error e) {
  e.kind = ErrKind::Value;
  return e;
}
Error value_error(std::string msg) { return err(ErrKind::Value, std::move(msg)); }

// A two-dimensional array copied into a row-major buffer, whatever its strides.
struct RowMajor {
  std::vector<double> values;
  uint64_t rows = 0, cols = 0;
};

// The allocation check comes before the copy, so an oversized array becomes a Memory error with
// the element count instead of a failed allocation.
Result<RowMajor> row_major_copy_2d(const Arr<double, 2>& a) {
  if (!can_allocate(a.size(), sizeof(double)))
    return err(ErrKind::Memory, fmt::format("cannot allocate {} doubles", a.size()));
  return RowMajor{a.to_vector(), a.shape(0), a.shape(1)};
}

// ---------------------------------------------------------------------------
// Model dict reader.

// The value under `key`, borrowed from the dict, or null when absent.
PyObject* lookup(PyObject* dict, const char* key) { return PyDict_GetItemString(dict, key); }

// A value converted as the binding layer converts arguments; its failure is
// the binding layer's error (TypeError, or ValueError for a str without UTF-8
// form), naming the field.
template <class T>
Result<T> convert_field(PyObject* value, std::string_view field) {
  // out starts value-initialised, and it is returned only when conversion succeeds. The ValueError
  // type is kept as Value and every other conversion error becomes Type. The message is prefixed
  // with "top model <field>: ".
  T out{};
  ConvError e{};
  if (!From<T>::conv(value, out, e))
    return err(e.type == PyExc_ValueError ? ErrKind::Value : ErrKind::Type,
               fmt::format("top model {}: {}", field, e.msg));
  return out;
}

template <class T>
Result<T> required_field(PyObject* dict, const char* key, std::string missing_msg, std::string_view field) {
  PyObject* v = lookup(dict, key);
  if (!v) return err(ErrKind::Value, std::move(missing_msg));
  return convert_field<T>(v, field);
}

// Optional text: an absent value, or one py_lenient_string cannot read, yields the fallback, so
// these fields never fail.
std::string lenient_text(PyObject* value, std::string fallback) {
  if (!value) return fallback;
  auto s = py_lenient_string(PyObj::borrow(value));
  return s ? *s : fallback;
}

// Reads one calibration entry; i appears only in error messages, for example "calibrations[2]
// missing slope".
Result<LinearCalibration> read_calibration(PyObject* entry, size_t i) {
  if (!PyDict_Check(entry)) return err(ErrKind::Value, fmt::format("calibrations[{}] must be dict", i));
  LinearCalibration c;
  PyObject* name = lookup(entry, "trait_name");
  // The old key "trait" is read only when "trait_name" is absent, so "trait_name" wins when both
  // exist.
  if (!name) name = lookup(entry, "trait");
  if (!name) return err(ErrKind::Value, fmt::format("calibrations[{}] missing trait_name", i));
  auto trait = convert_field<std::string>(name, fmt::format("calibrations[{}].trait_name", i));
  if (!trait) return trait.take_error();
  c.trait_name = std::move(trait.value());
  PyObject* model = lookup(entry, "selected_gs_model");
  if (!model) model = lookup(entry, "model");
  // The model name falls back from "selected_gs_model" to "model", then to an empty string.
  c.selected_gs_model = lenient_text(model, "");
  // prediction_type defaults to "raw_oof" when absent or unreadable.
  c.prediction_type = lenient_text(lookup(entry, "prediction_type"), "raw_oof");
  // intercept and slope are required and must convert to double; each is checked before either is
  // stored.
  auto intercept = required_field<double>(entry, "intercept", fmt::format("calibrations[{}] missing intercept", i),
                                          fmt::format("calibrations[{}].intercept", i));
  if (!intercept) return intercept.take_error();
  auto slope = required_field<double>(entry, "slope", fmt::format("calibrations[{}] missing slope", i),
                                      fmt::format("calibrations[{}].slope", i));
  if (!slope) return slope.take_error();
  c.intercept = *intercept;
  c.slope = *slope;
  return c;
}

// Rebuilds a model from any dict; keys not read here are ignored.
Result<TopModel> top_model_from_dict(PyObject* d) {
  // Fields are read in a fixed order (trait_names, weights, mode, train_loss, n_train,
  // standardizer, calibrations), and the first failure is the one reported.
  auto trait_names = required_field<std::vector<std::string>>(d, "trait_names", "top model missing 'trait_names'",
                                                              "trait_names");
  if (!trait_names) return trait_names.take_error();
  auto weights = required_field<std::vector<double>>(d, "weights", "top model missing 'weights'", "weights");
  if (!weights) return weights.take_error();

  PyObject* mode_value = lookup(d, "mode");
  // An absent or non-text mode reads as "auto". Only text that parse_top_mode rejects is an error.
  const std::string mode_text = lenient_text(mode_value, "auto");
  auto mode = parse_top_mode(mode_text);
  if (!mode) return err(ErrKind::Value, fmt::format("invalid mode: {}", mode.error().msg));

  double train_loss = 0.0;
  // train_loss and n_train are lenient: an absent or unreadable value becomes 0.0 or 0.
  if (PyObject* v = lookup(d, "train_loss")) train_loss = py_lenient_f64(PyObj::borrow(v)).value_or(0.0);
  uint64_t n_train = 0;
  if (PyObject* v = lookup(d, "n_train")) n_train = py_lenient_usize(PyObj::borrow(v)).value_or(0);

  PyObject* sd = lookup(d, "standardizer");
  if (!sd) return err(ErrKind::Value, "top model missing 'standardizer'");
  // The standardizer must be a dict, and both its "mean" and "std" lists are required.
  if (!PyDict_Check(sd)) return err(ErrKind::Value, "top model field 'standardizer' must be dict");
  Standardizer standardizer;
  auto mean = required_field<std::vector<double>>(sd, "mean", "top model standardizer missing 'mean'",
                                                  "standardizer.mean");
  if (!mean) return mean.take_error();
  auto sdev = required_field<std::vector<double>>(sd, "std", "top model standardizer missing 'std'",
                                                  "standardizer.std");
  if (!sdev) return sdev.take_error();
  standardizer.mean = std::move(mean.value());
  standardizer.std = std::move(sdev.value());

  PyObject* cals = lookup(d, "calibrations");
  if (!cals) return err(ErrKind::Value, "top model missing 'calibrations'");
  if (!PyList_Check(cals)) return err(ErrKind::Value, "top model field 'calibrations' must be list");
  std::vector<LinearCalibration> calibrations;
  // PyList_Size is re-read on every iteration, so a list shortened during the loop ends the loop
  // instead of being read past its end.
  for (Py_ssize_t i = 0; i < PyList_Size(cals); ++i) {
    // A strong reference: a dict subclass's lookups may run Python code that
    // changes the list.
    PyObj entry = PyObj::borrow(PyList_GetItem(cals, i));
    if (!entry) return err(ErrKind::Value, fmt::format("calibrations[{}] must be dict", i));
    auto c = read_calibration(entry.get(), static_cast<size_t>(i));
    if (!c) return c.take_error();
    calibrations.push_back(std::move(c.value()));
  }

  auto model = make_top_model(std::move(trait_names.value()), std::move(weights.value()), std::move(standardizer),
                              std::move(calibrations), n_train, train_loss, *mode);
  // Any consistency failure found by make_top_model reaches Python as ValueError.
  if (!model) return value_error(model.take_error());
  return model;
}

// ---------------------------------------------------------------------------
// Dict writers.

PyObj top_model_to_dict(const TopModel& m, const TopFitReport& r) {
  // Writes every key top_model_from_dict reads, under the primary names trait_name and
  // selected_gs_model, so the result reads back as a model. The top-level "selected_gs_model" and
  // "report" are written but ignored by the reader.
  std::vector<Dict> cals;
  cals.reserve(m.calibrations.size());
  for (const auto& c : m.calibrations) {
    Dict cd;
    cd.set("trait_name", c.trait_name)
        .set("selected_gs_model", c.selected_gs_model)
        .set("prediction_type", c.prediction_type)
        .set("intercept", c.intercept)
        .set("slope", c.slope);
    cals.push_back(std::move(cd));
  }
  Dict sd;
  sd.set("mean", m.standardizer.mean).set("std", m.standardizer.std);
  Dict report;
  // Modes are written as text through top_mode_text, which is the form parse_top_mode reads back.
  report.set("mode", std::string(top_mode_text(r.mode)))
      .set("optimizer", r.optimizer)
      .set("loss", r.loss)
      .set("grad_norm", r.grad_norm)
      .set("iterations", r.iterations)
      .set("converged", r.converged);
  Dict d;
  d.set("trait_names", m.trait_names)
      .set("weights", m.weights)
      .set("selected_gs_model", m.selected_gs_model)
      .set("train_loss", m.train_loss)
      .set("n_train", m.n_train)
      .set("mode", std::string(top_mode_text(m.mode)))
      .set("standardizer", std::move(sd))
      .set("calibrations", std::move(cals))
      .set("report", std::move(report));
  // to_py can return null with a Python exception set; top_fit_model checks for that.
  return to_py(std::move(d));
}

// Takes the records by value so that the sample id and both prediction vectors are moved into the
// dicts, not copied.
std::vector<Dict> record_dicts(std::vector<TopRankRecord> records) {
  std::vector<Dict> out;
  out.reserve(records.size());
  for (auto& r : records) {
    Dict d;
    d.set("sample_id", std::move(r.sample_id))
        .set("distance", r.distance)
        .set("similarity", r.similarity)
        .set("rank", r.rank)
        .set("pred_traits_raw", std::move(r.pred_traits_raw))
        .set("pred_traits_calibrated", std::move(r.pred_traits_calibrated));
    out.push_back(std::move(d));
  }
  return out;
}

// Copies of the two training matrices, checked against the ids and trait
// names; `prefix` is "" for the fit and "training " for the ranking.
struct TrainingMatrices {
  RowMajor y_true, y_pred;
};

Result<TrainingMatrices> training_matrices(const std::vector<std::string>& sample_ids, const char* ids_name,
                                           const std::vector<std::string>& trait_names,
                                           const Arr<double, 2>& y_true_raw, const Arr<double, 2>& y_pred_oof_raw,
                                           const char* prefix) {
  // Both matrices are copied before any check. The shape comparison runs before the id and trait
  // checks. For example, y_true (10,3) against y_pred_oof (10,4) fails with "matrix shape
  // mismatch: y_true=(10,3) vs y_pred_oof=(10,4)", with "training " in front during ranking.
  auto yt = row_major_copy_2d(y_true_raw);
  if (!yt) return yt.take_error();
  auto yp = row_major_copy_2d(y_pred_oof_raw);
  if (!yp) return yp.take_error();
  if (yt->rows != yp->rows || yt->cols != yp->cols)
    return value_error(fmt::format("{}matrix shape mismatch: y_true=({},{}) vs y_pred_oof=({},{})", prefix, yt->rows,
                                   yt->cols, yp->rows, yp->cols));
  // The row count must equal the number of ids; ids_name names the argument in the message.
  if (sample_ids.size() != yt->rows)
    return value_error(fmt::format("{} length mismatch: {} vs matrix rows={}", ids_name, sample_ids.size(), yt->rows));
  if (trait_names.size() != yt->cols)
    return value_error(fmt::format("trait_names length mismatch: {} vs matrix cols={}", trait_names.size(), yt->cols));
  return TrainingMatrices{std::move(yt.value()), std::move(yp.value())};
}

Result<TopData> training_data(std::vector<std::string> sample_ids, std::vector<std::string> trait_names,
                              TrainingMatrices m) {
  // The sizes are captured before the buffers are moved into make_top_data.
  const uint64_t n = m.y_true.rows, k = m.y_true.cols;
  auto data = make_top_data(std::move(sample_ids), std::move(trait_names), std::move(m.y_true.values),
                            std::move(m.y_pred.values), n, k);
  // Data consistency failures from make_top_data become ValueError.
  if (!data) return value_error(data.take_error());
  return data;
}

// The candidates' raw predictions, checked against their ids.
Result<RowMajor> candidate_matrix(const std::vector<std::string>& candidate_ids, const Arr<double, 2>& values) {
  auto cand = row_major_copy_2d(values);
  if (!cand) return cand.take_error();
  if (candidate_ids.size() != cand->rows)
    return value_error(
        fmt::format("candidate_ids length mismatch: {} vs candidate rows={}", candidate_ids.size(), cand->rows));
  return cand;
}

// The result dict of a ranking: the target under `key`, then the records.
template <class Target>
Result<PyObj> ranking_dict(const char* key, Target target, Result<std::vector<TopRankRecord>> records) {
  // A ranking failure becomes ValueError. A failed dict build returns PyErrSet with an empty
  // message, because the Python exception is already set.
  if (!records) return value_error(records.take_error());
  Dict out;
  out.set(key, std::move(target)).set("records", record_dicts(std::move(records.value())));
  PyObj d = to_py(std::move(out));
  if (!d) return err(ErrKind::PyErrSet, "");
  return d;
}

}  // namespace

Result<PyObj> top_fit_model(std::vector<std::string> sample_ids, std::vector<std::string> trait_names,
                            Arr<double, 2> y_true_raw, Arr<double, 2> y_pred_oof_raw,
                            std::optional<std::vector<std::string>> selected_models, std::string mode,
                            uint64_t exact_threshold, uint64_t max_iter, double tol, double l2, double damping,
                            uint64_t max_backtracking, double line_search_shrink, double line_search_c1,
                            uint64_t batch_size, uint64_t epochs, double learning_rate, double beta1, double beta2,
                            double eps, bool normalize_weights, uint64_t seed, std::string calibration_mode) {
  // Matrix and id checks run first, then the selected_models length, then mode parsing. Input
  // errors are therefore reported before any configuration is read.
  auto mats = training_matrices(sample_ids, "sample_ids", trait_names, y_true_raw, y_pred_oof_raw, "");
  if (!mats) return mats.take_error();
  const uint64_t k = mats->y_true.cols;
  // selected_models must name one model per trait (column), for example 3 names for 3 traits.
  if (selected_models && selected_models->size() != k)
    return value_error(fmt::format("selected_models length mismatch: {} vs traits={}", selected_models->size(), k));
  auto data = training_data(std::move(sample_ids), std::move(trait_names), std::move(mats.value()));
  if (!data) return data.take_error();
  auto top_mode = parse_top_mode(mode);
  if (!top_mode) return value_error(top_mode.take_error());

  TopFitConfig cfg;
  cfg.exact_threshold = exact_threshold;
  // Counts are clamped instead of rejected: max_iter and max_backtracking of 0 become 1, epochs of
  // 0 becomes 1, and batch_size of 0 or 1 becomes 2. The other numeric settings go to top_fit
  // unchecked.
  cfg.max_iter = std::max<uint64_t>(max_iter, 1);
  cfg.tol = tol;
  cfg.l2 = l2;
  cfg.damping = damping;
  cfg.max_backtracking = std::max<uint64_t>(max_backtracking, 1);
  cfg.line_search_shrink = line_search_shrink;
  cfg.line_search_c1 = line_search_c1;
  cfg.batch_size = std::max<uint64_t>(batch_size, 2);
  cfg.epochs = std::max<uint64_t>(epochs, 1);
  cfg.learning_rate = learning_rate;
  cfg.beta1 = beta1;
  cfg.beta2 = beta2;
  cfg.eps = eps;
  cfg.normalize_weights = normalize_weights;
  cfg.seed = seed;
  cfg.mode = *top_mode;
  // calibration_mode is parsed only after every other setting, so an invalid mode string is
  // reported first.
  auto cal_mode = parse_calibration_mode(calibration_mode);
  if (!cal_mode) return value_error(cal_mode.take_error());
  cfg.calibration_mode = *cal_mode;

  auto fit = top_fit(*data, cfg);
  if (!fit) return value_error(fit.take_error());
  // The caller's names replace the per-trait model names after fitting, both in each calibration
  // and in the model's own list, so the returned dict carries them in both places.
  if (selected_models)
    for (uint64_t t = 0; t < k; ++t) {
      fit->model.calibrations[t].selected_gs_model = (*selected_models)[t];
      fit->model.selected_gs_model[t] = (*selected_models)[t];
    }
  PyObj d = top_model_to_dict(fit->model, fit->report);
  if (!d) return err(ErrKind::PyErrSet, "");
  return d;
}

Result<PyObj> top_rank_to_target_sample(DictArg model, std::vector<std::string> train_sample_ids,
                                        std::vector<std::string> trait_names, Arr<double, 2> y_true_raw,
                                        Arr<double, 2> y_pred_oof_raw, std::vector<std::string> candidate_ids,
                                        Arr<double, 2> y_candidate_pred_raw, std::string target_sample_id) {
  // The model dict is read first, so a malformed model is reported before any matrix check.
  auto m = top_model_from_dict(model.obj);
  if (!m) return m.take_error();
  auto mats = training_matrices(train_sample_ids, "train_sample_ids", trait_names, y_true_raw, y_pred_oof_raw,
                                "training ");
  if (!mats) return mats.take_error();
  auto data = training_data(std::move(train_sample_ids), std::move(trait_names), std::move(mats.value()));
  if (!data) return data.take_error();
  auto cand = candidate_matrix(candidate_ids, y_candidate_pred_raw);
  if (!cand) return cand.take_error();
  // Candidates must have the same trait columns as the training data, whose count comes from
  // data->k.
  if (cand->cols != data->k)
    return value_error(
        fmt::format("candidate matrix trait count mismatch: {} vs training traits={}", cand->cols, data->k));
  // The candidate buffer is row-major (cand->rows by cand->cols) after candidate_matrix.
  auto records = top_target_row_from_sample(*m, candidate_ids, cand->values, cand->rows, cand->cols, *data,
                                            target_sample_id);
  return ranking_dict("target_sample_id", std::move(target_sample_id), std::move(records));
}

Result<PyObj> top_rank_to_target_values(DictArg model, std::vector<std::string> trait_names,
                                        std::vector<std::string> candidate_ids,
                                        Arr<double, 2> y_candidate_pred_raw, std::vector<double> target_values) {
  auto m = top_model_from_dict(model.obj);
  if (!m) return m.take_error();
  // No training data is needed here. The target is given directly as one value per trait.
  auto cand = candidate_matrix(candidate_ids, y_candidate_pred_raw);
  if (!cand) return cand.take_error();
  // Both trait_names and target_values are checked against the candidate column count, for example
  // 4 columns need 4 names and 4 target values.
  if (trait_names.size() != cand->cols)
    return value_error(
        fmt::format("trait_names length mismatch: {} vs candidate cols={}", trait_names.size(), cand->cols));
  if (target_values.size() != cand->cols)
    return value_error(fmt::format("target_values length mismatch: {} vs traits={}", target_values.size(), cand->cols));
  auto records = top_rank_candidates(*m, candidate_ids, cand->values, cand->rows, cand->cols, target_values);
  return ranking_dict("target_values", std::move(target_values), std::move(records));
}

}  // namespace qv::py
