// Python entry points of the multi-trait driver: jobs of several models run
// over one packed matrix, the trait/model plans, and the LM-versus-LMM null
// decision.
#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <string_view>
#include <unordered_map>

#include "io/atomic_file.h"
#include "py/functions.h"
#include "py/packed_common.h"
#include "stats/lm_null_lrt.h"

namespace qv::py {

namespace {

// Python's str.isspace() set.
bool is_unicode_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
         c == 0x202f || c == 0x205f || c == 0x3000;
}

// Code point starting at s[i] of valid UTF-8 and its byte length.
uint32_t utf8_at(std::string_view s, size_t i, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) { len = 1; return b; }
  len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
  if (i + len > s.size()) { len = 1; return b; }
  uint32_t c = b & (0x7fu >> len);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3fu);
  return c;
}

// Text with leading and trailing Unicode white space removed.
std::string trim_unicode_space(std::string_view s) {
  size_t begin = 0, len = 0;
  while (begin < s.size() && is_unicode_space(utf8_at(s, begin, len))) begin += len;
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    if (!is_unicode_space(utf8_at(s, start, len))) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

// Trimmed, ASCII letters lower-cased: the form model names are compared in.
std::string normalize_model_name(std::string_view s) {
  std::string out = trim_unicode_space(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The schedule's model list: names normalised, empty ones dropped, order and
// duplicates kept.
std::vector<std::string> normalize_model_names(const std::vector<std::string>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) {
    std::string n = normalize_model_name(m);
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

const char* route_of(const std::string& model, bool use_packed_fastlmm) {
  if (model == "lm") return "lm_packed";
  if (model == "lmm") return "lmm_packed";
  if (model == "fastlmm") return use_packed_fastlmm ? "fastlmm_packed" : "fastlmm_stream";
  if (model == "farmcpu") return "farmcpu";
  return "unknown";
}

Error pyerr_set() { return err(ErrKind::PyErrSet, ""); }

// One dict per (trait, model) pair, traits outside.
Result<PyObj> build_plan(const std::vector<std::string>& plan_models,
                         const std::vector<std::string>& traits, bool with_route,
                         bool use_packed_fastlmm) {
  PyObj list = PyObj::steal(PyList_New(0));
  if (!list) return pyerr_set();
  const size_t c = plan_models.size();
  for (size_t t = 0; t < traits.size(); ++t) {
    const std::string trait = trim_unicode_space(traits[t]);
    for (size_t j = 0; j < c; ++j) {
      const std::string& model = plan_models[j];
      Dict d;
      d.set("model", model);
      if (with_route) d.set("route", std::string(route_of(model, use_packed_fastlmm)));
      d.set("trait", trait)
          .set("trait_idx", static_cast<uint64_t>(t))
          .set("model_idx", static_cast<uint64_t>(j))
          .set("emit_trait_header", j == 0)
          .set("emit_blank_after", j + 1 == c && t + 1 < traits.size())
          .set("is_farmcpu", model == "farmcpu");
      PyObj item = PyObj::steal(ToPy<Dict>::conv(std::move(d)));
      if (!item || PyList_Append(list.get(), item.get()) < 0) return pyerr_set();
    }
  }
  return list;
}

// ---------------------------------------------------------------------------
// Job dict reading.

constexpr const char* kMissingKey = "gwas_packed_unified_to_tsv job missing required key '{}'";

// The value under `key` (empty when absent); an error of the lookup itself
// propagates.
Result<PyObj> job_lookup(PyObject* job, const char* key) {
  PyObj k = PyObj::steal(PyUnicode_FromString(key));
  if (!k) return pyerr_set();
  PyObject* v = PyDict_GetItemWithError(job, k.get());
  if (!v) {
    if (PyErr_Occurred()) return pyerr_set();
    return PyObj{};
  }
  return PyObj::borrow(v);
}

Result<PyObj> job_required_key(PyObject* job, const char* key) {
  auto v = job_lookup(job, key);
  if (!v) return v;
  if (!*v) return err(ErrKind::Value, fmt::format(kMissingKey, key));
  return v;
}

// The binding layer's conversion of a job's value, its error naming the
// job and the key: "jobs[{i}]['{key}']: {}". An array takes the key as its
// name for the later checks (`key` is a literal, alive for the process).
template <class T>
Result<T> convert_strict(PyObject* o, uint64_t index, const char* key) {
  T out{};
  ConvError e{};
  if (!From<T>::conv(o, out, e)) {
    PyErr_SetString(e.type, fmt::format("jobs[{}]['{}']: {}", index, key, e.msg).c_str());
    return pyerr_set();
  }
  name_argument(out, key);
  return out;
}

// Reads the entries of one job. Every value looked up stays referenced until
// the reader ends, so a callback that edits the dict cannot free an array a
// scan is reading.
class JobReader {
 public:
  JobReader(PyObject* job, uint64_t index) : job_(job), index_(index) {}

  uint64_t index() const { return index_; }

  template <class T>
  Result<T> required(const char* key) {
    asked_.emplace_back(key);
    auto v = job_required_key(job_, key);
    if (!v) return v.take_error();
    keep_.push_back(*v);
    return convert_strict<T>(v->get(), index_, key);
  }

  // Missing and None are absent.
  template <class T>
  Result<std::optional<T>> optional(const char* key) {
    asked_.emplace_back(key);
    auto v = job_lookup(job_, key);
    if (!v) return v.take_error();
    if (!*v) return std::optional<T>{};
    keep_.push_back(*v);
    return convert_strict<std::optional<T>>(v->get(), index_, key);
  }

  Result<Callback> callback(const char* key) {
    asked_.emplace_back(key);
    auto v = job_lookup(job_, key);
    if (!v) return v.take_error();
    if (!*v) return Callback{};
    keep_.push_back(*v);
    return Callback{v->get()};
  }

  // A lenient option: absent, None or a value that does not convert give
  // nothing.
  template <class Read>
  auto lenient(const char* key, Read read) -> Result<decltype(read(PyObj{}))> {
    asked_.emplace_back(key);
    auto v = job_lookup(job_, key);
    if (!v) return v.take_error();
    if (!*v || v->get() == Py_None) return decltype(read(PyObj{})){};
    return read(std::move(*v));
  }

  Result<double> f64(const char* key, double def) {
    auto r = lenient(key, py_lenient_f64);
    if (!r) return r.take_error();
    return r->value_or(def);
  }
  Result<uint64_t> usize(const char* key, uint64_t def) {
    auto r = lenient(key, py_lenient_usize);
    if (!r) return r.take_error();
    return r->value_or(def);
  }

  // After the route's keys are read, before its scan: ValueError naming the
  // first key of the job that no reader asked for, so that a misspelt option
  // is not left at its default without a word. The entries of a dispatch
  // plan (which a job made from a plan entry carries) are let through
  // unread.
  Status refuse_unknown_keys(std::string_view model) const {
    static constexpr std::string_view kPlanKeys[] = {"route",           "trait_idx",        "model_idx",
                                                     "emit_trait_header", "emit_blank_after", "is_farmcpu"};
    PyObject *key = nullptr, *value = nullptr;
    for (Py_ssize_t pos = 0; PyDict_Next(job_, &pos, &key, &value);) {
      if (PyUnicode_Check(key)) {
        Py_ssize_t len = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &len);
        if (!text) {
          PyErr_Clear();
        } else {
          const std::string_view k(text, static_cast<size_t>(len));
          if (std::find(asked_.begin(), asked_.end(), k) != asked_.end() ||
              std::find(std::begin(kPlanKeys), std::end(kPlanKeys), k) != std::end(kPlanKeys))
            continue;
        }
      }
      PyObj shown = PyObj::steal(PyObject_Repr(key));
      if (!shown) return pyerr_set();
      Py_ssize_t len = 0;
      const char* text = PyUnicode_AsUTF8AndSize(shown.get(), &len);
      if (!text) return pyerr_set();
      return err(ErrKind::Value, fmt::format("jobs[{}] has unknown key {} for model '{}'", index_,
                                             std::string_view(text, static_cast<size_t>(len)), model));
    }
    return ok_status();
  }

 private:
  PyObject* job_;
  uint64_t index_;
  std::vector<std::string_view> asked_;
  std::vector<PyObj> keep_;
};

// Bin sizes: any sequence of numbers; a str or an item that is no number
// gives nothing.
std::optional<std::vector<double>> lenient_f64_list(PyObj value) {
  std::vector<PyObj> items;
  ConvError e{};
  if (!convert_sequence(value.get(), items, e)) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<double> out;
  out.reserve(items.size());
  for (auto& it : items) {
    auto v = py_lenient_f64(std::move(it));
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

Status send_event(const Callback& cb, const char* event, uint64_t position, uint64_t n_jobs,
                  const std::string& model, const std::string& trait) {
  if (!cb.given()) return ok_status();
  PyObj args = PyObj::steal(Py_BuildValue("(sKKs#s#ii)", event,
                                          static_cast<unsigned long long>(position),
                                          static_cast<unsigned long long>(n_jobs), model.data(),
                                          static_cast<Py_ssize_t>(model.size()), trait.data(),
                                          static_cast<Py_ssize_t>(trait.size()), 0, 0));
  if (!args) return pyerr_set();
  PyObj r = PyObj::steal(PyObject_CallObject(cb.obj, args.get()));
  if (!r) return pyerr_set();
  return ok_status();
}

// The output paths of the jobs (`out_tsv`, `pseudo_tsv`, the text as given)
// that cannot be created, with the reason: every string path of every job
// is judged before any job runs (check_job_outputs_distinct), and only the
// refused ones are kept, so that the common case costs no lookup.
using OutputRefusals = std::unordered_map<std::string, Error>;

// The inputs shared by every job of one call.
struct SharedInputs {
  const Arr<uint8_t, 2>& packed;
  uint64_t n_samples;
  const Arr<bool, 1>& row_flip;
  const Arr<float, 1>& row_maf;
  const std::vector<std::string>& chrom;
  const std::vector<int64_t>& pos;
  const std::vector<std::string>& allele0;
  const std::vector<std::string>& allele1;
  const std::optional<Arr<int64_t, 1>>& row_indices;
  uint64_t threads;
  const OutputRefusals& refused_outputs;
};

// An error of a job's scan. Met by the checks that run before the first
// scan (no result yet), it names the job: "jobs[{i}]: " and the scan's
// message (an exception Python already holds is left as it is); met by the
// scan itself, it is the scan's own.
Error scan_error(const JobReader& job, const Dict* result, Error e) {
  if (result || e.kind == ErrKind::PyErrSet) return e;
  e.msg = fmt::format("jobs[{}]: {}", job.index(), e.msg);
  return e;
}

// Before the first scan: each output of a job must be one its scan can
// create (OutputProbe: nothing is made or opened), so that a missing folder
// is not met after the jobs before it have run. RuntimeError "jobs[{i}]:
// create {path}: {reason}", the message the scan would give with the job
// named.
Status check_job_output(const JobReader& job, const SharedInputs& in, const std::string& path) {
  const auto at = in.refused_outputs.find(path);
  if (at == in.refused_outputs.end()) return ok_status();
  return err(ErrKind::Runtime, fmt::format("jobs[{}]: create {}: {}", job.index(), path, at->second.msg));
}

// Reads one job value into `var` or returns its error.
#define QV_READ(var, ...)            \
  auto var##_r = (__VA_ARGS__);      \
  if (!var##_r) return var##_r.take_error(); \
  auto var = std::move(*var##_r)

Status run_lm(JobReader& job, const SharedInputs& in, const std::string& out_tsv, uint64_t step,
              uint64_t progress_every, Dict* result) {
  QV_READ(y, job.required<Arr<double, 1>>("y"));
  QV_READ(x, job.required<Arr<double, 2>>("x"));
  QV_READ(ixx, job.optional<Arr<double, 2>>("ixx"));
  QV_READ(sample_indices, job.optional<Arr<int64_t, 1>>("sample_indices"));
  QV_READ(scan_cb, job.callback("scan_progress_callback"));
  QV_TRY(job.refuse_unknown_keys("lm"));
  auto rows = glm_packed_scan_to_tsv(y, x, ixx, in.packed, in.n_samples, in.row_flip, in.row_maf,
                                     in.chrom, in.pos, in.allele0, in.allele1, out_tsv,
                                     sample_indices, in.row_indices, step, in.threads, scan_cb,
                                     progress_every, !result);
  if (!rows) return scan_error(job, result, rows.take_error());
  if (!result) return check_job_output(job, in, out_tsv);
  result->set("written_rows", *rows);
  return ok_status();
}

// The entries that follow the arrays of both mixed-model jobs.
struct SearchOptions {
  std::optional<Arr<int64_t, 1>> sample_indices;
  Callback scan_cb;
  double low, high;
  uint64_t max_iter;
  double tol;
};

Result<SearchOptions> read_search_options(JobReader& job) {
  QV_READ(sample_indices, job.optional<Arr<int64_t, 1>>("sample_indices"));
  QV_READ(scan_cb, job.callback("scan_progress_callback"));
  QV_READ(low, job.f64("low", -5.0));
  QV_READ(high, job.f64("high", 5.0));
  QV_READ(max_iter, job.usize("max_iter", 50));
  QV_READ(tol, job.f64("tol", 0.01));
  return SearchOptions{std::move(sample_indices), scan_cb, low, high, max_iter, tol};
}

Status run_lmm(JobReader& job, const SharedInputs& in, const std::string& out_tsv,
               uint64_t progress_every, Dict* result) {
  QV_READ(s, job.required<Arr<double, 1>>("s"));
  QV_READ(xcov, job.required<Arr<double, 2>>("xcov"));
  QV_READ(y_rot, job.required<Arr<double, 1>>("y_rot"));
  QV_READ(u_t, job.required<Arr<float, 2>>("u_t"));
  QV_READ(o, read_search_options(job));
  QV_READ(model, job.lenient("genetic_model", py_lenient_string));
  QV_READ(nullml, job.lenient("nullml", py_lenient_f64));
  QV_READ(init_log10_lbd, job.lenient("init_log10_lbd", py_lenient_f64));
  QV_READ(rotate_block_rows, job.usize("rotate_block_rows", 256));
  QV_TRY(job.refuse_unknown_keys("lmm"));
  auto rows = lmm_reml_packed_scan_to_tsv(
      in.packed, in.n_samples, in.row_flip, in.row_maf, s, xcov, y_rot, u_t, in.chrom, in.pos,
      in.allele0, in.allele1, out_tsv, o.sample_indices, in.row_indices, o.low, o.high,
      o.max_iter, o.tol, in.threads, model.value_or("add"), o.scan_cb, progress_every, nullml,
      init_log10_lbd, rotate_block_rows, !result);
  if (!rows) return scan_error(job, result, rows.take_error());
  if (!result) return check_job_output(job, in, out_tsv);
  result->set("written_rows", *rows);
  return ok_status();
}

Status run_fastlmm(JobReader& job, const SharedInputs& in, const std::string& out_tsv,
                   uint64_t progress_every, Dict* result) {
  QV_READ(y, job.required<Arr<double, 1>>("y"));
  QV_READ(u, job.required<Arr<float, 2>>("u"));
  QV_READ(s, job.required<Arr<float, 1>>("s"));
  QV_READ(x, job.optional<Arr<double, 2>>("x"));
  QV_READ(o, read_search_options(job));
  QV_READ(tau, job.f64("tau", 0.0));
  QV_READ(model, job.lenient("genetic_model", py_lenient_string));
  QV_READ(fixed_lbd, job.lenient("fixed_lbd", py_lenient_f64));
  QV_READ(fixed_ml0, job.lenient("fixed_ml0", py_lenient_f64));
  QV_TRY(job.refuse_unknown_keys("fastlmm"));
  auto fit = fastlmm_packed_scan_to_tsv(
      in.packed, in.n_samples, in.row_flip, in.row_maf, u, s, y, x, o.sample_indices, o.low,
      o.high, o.max_iter, o.tol, tau, in.threads, model.value_or("add"), in.chrom, in.pos,
      in.allele0, in.allele1, out_tsv, o.scan_cb, progress_every, fixed_lbd, fixed_ml0,
      in.row_indices, !result);
  if (!fit) return scan_error(job, result, fit.take_error());
  if (!result) return check_job_output(job, in, out_tsv);
  result->set("lbd", fit->lbd).set("ml0", fit->ml0).set("reml0", fit->reml0);
  return ok_status();
}

Status run_farmcpu(JobReader& job, const SharedInputs& in, const std::string& out_tsv,
                   Dict* result) {
  QV_READ(y, job.required<Arr<double, 1>>("y"));
  QV_READ(x_cov, job.required<Arr<double, 2>>("x_cov"));
  QV_READ(sample_indices, job.optional<Arr<int64_t, 1>>("sample_indices"));
  QV_READ(scan_cb, job.callback("scan_progress_callback"));
  QV_READ(threshold, job.f64("threshold", 0.05));
  QV_READ(max_iter, job.usize("max_iter", 30));
  QV_READ(qtn_bound, job.lenient("qtn_bound", py_lenient_usize));
  QV_READ(nbin, job.usize("nbin", 5));
  QV_READ(szbin, job.lenient("szbin", lenient_f64_list));
  QV_READ(pseudo_tsv, job.lenient("pseudo_tsv", py_lenient_string));
  QV_TRY(job.refuse_unknown_keys("farmcpu"));
  std::vector<double> sizes = szbin ? std::move(*szbin)
                                    : std::vector<double>{500000.0, 5000000.0, 50000000.0};
  auto counts = farmcpu_packed_scan_to_tsv(
      y, x_cov, in.chrom, in.pos, in.allele0, in.allele1, in.packed, in.n_samples, in.row_flip,
      in.row_maf, out_tsv, sample_indices, in.row_indices, threshold, max_iter, qtn_bound, nbin,
      std::move(sizes), in.threads, scan_cb, pseudo_tsv, !result);
  if (!counts) return scan_error(job, result, counts.take_error());
  if (!result) {
    QV_TRY(check_job_output(job, in, out_tsv));
    return pseudo_tsv ? check_job_output(job, in, *pseudo_tsv) : ok_status();
  }
  const auto [written_rows, pseudo_rows, qtn_count] = *counts;
  result->set("qtn_count", qtn_count).set("pseudo_rows", pseudo_rows).set("written_rows", written_rows);
  return ok_status();
}

// Refuses two jobs whose output files lead to one file (the later job would
// overwrite the earlier one's table), before any job runs. Only string paths
// of dict jobs are compared; every other value is left to the job's own
// reading. A job's own out_tsv and pseudo_tsv are checked by its FarmCPU run.
// One key per path and a hash map: linear in the number of jobs. The same
// look at each path tells whether it can be created (the paths that cannot
// go to `refused`, reported with the job's other checks), each folder
// judged once.
Status check_job_outputs_distinct(PyObject* jobs, OutputRefusals& refused) {
  OutputProbe probe;
  struct First {
    Py_ssize_t job;
    std::string path;
  };
  std::unordered_map<std::string, First> seen;
  for (Py_ssize_t i = 0; i < PyList_Size(jobs); ++i) {
    PyObject* job = PyList_GetItem(jobs, i);
    if (!PyDict_Check(job)) continue;
    for (const char* key : {"out_tsv", "pseudo_tsv"}) {
      auto v = job_lookup(job, key);
      if (!v) return v.take_error();
      if (!*v || !PyUnicode_Check(v->get())) continue;
      Py_ssize_t len = 0;
      const char* text = PyUnicode_AsUTF8AndSize(v->get(), &len);
      if (!text) {
        PyErr_Clear();
        continue;
      }
      std::string path(text, static_cast<size_t>(len));
      OutputProbe::Look look = probe.look(path);
      if (!look.creatable) refused.try_emplace(path, look.creatable.error());
      auto [at, fresh] = seen.try_emplace(std::move(look.key), First{i, path});
      if (!fresh && at->second.job != i) return same_outputs_error(at->second.path, path);
    }
  }
  return ok_status();
}

// The keys every job has, in their reading order.
struct JobHead {
  std::string model;
  std::string trait;
  Path out_tsv;
  uint64_t step = 1;
  uint64_t progress_every = 0;
};

Result<JobHead> read_job_head(JobReader& job, uint64_t step, uint64_t progress_every) {
  JobHead h;
  QV_READ(model_text, job.required<std::string>("model"));
  h.model = normalize_model_name(model_text);
  QV_READ(trait_opt, job.lenient("trait", py_lenient_string));
  h.trait = trait_opt.value_or("");
  QV_READ(out_tsv, job.required<Path>("out_tsv"));
  h.out_tsv = std::move(out_tsv);
  QV_READ(job_step, job.usize("step", step));
  h.step = job_step == 0 ? 1 : job_step;
  QV_READ(job_every, job.usize("progress_every", progress_every));
  h.progress_every = job_every;
  return h;
}

// Reads the route's keys of job i and checks them with its scan's checks;
// given a result, runs the scan.
Status run_route(JobReader& job, const JobHead& h, const SharedInputs& in, uint64_t i, Dict* result) {
  if (h.model == "lm") return run_lm(job, in, h.out_tsv, h.step, h.progress_every, result);
  if (h.model == "lmm") return run_lmm(job, in, h.out_tsv, h.progress_every, result);
  if (h.model == "fastlmm") return run_fastlmm(job, in, h.out_tsv, h.progress_every, result);
  if (h.model == "farmcpu") return run_farmcpu(job, in, h.out_tsv, result);
  return err(ErrKind::Value, fmt::format("jobs[{}] has unsupported model '{}'; expected one of: lm, lmm, "
                                         "fastlmm, farmcpu",
                                         i, h.model));
}

}  // namespace

Result<PyObj> gwas_packed_unified_to_tsv(
    Any jobs, Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip,
    Arr<float, 1> row_maf, std::vector<std::string> chrom, std::vector<int64_t> pos,
    std::vector<std::string> allele0, std::vector<std::string> allele1, uint64_t step,
    uint64_t threads, Callback progress_callback, uint64_t progress_every,
    std::optional<Arr<int64_t, 1>> row_indices) {
  if (n_samples == 0) return err(ErrKind::Runtime, "n_samples must be > 0");
  if (!PyList_Check(jobs.obj)) return err(ErrKind::Value, "jobs must be a list of dict task objects");
  OutputRefusals refused_outputs;
  QV_TRY(check_job_outputs_distinct(jobs.obj, refused_outputs));
  const SharedInputs in{packed, n_samples, row_flip, row_maf, chrom, pos,
                        allele0, allele1, row_indices, threads, refused_outputs};
  const auto n_jobs = static_cast<uint64_t>(PyList_Size(jobs.obj));
  // The pool every scan runs on, started before the jobs are checked (a
  // check may rotate a phenotype on it): threads the system will not start
  // are the call's error, not one job's.
  std::optional<Pool> pool;
  if (n_jobs > 0) {
    auto started = Pool::for_threads(threads);
    if (!started) return started.take_error();
    pool.emplace(std::move(started.value()));
  }
  // Every job is read and checked before the first scan (its keys, its
  // arrays and options against the shared inputs by its scan's own checks,
  // and its outputs): a bad job anywhere in the list ends the call before
  // any file is written, with a message that names it.
  for (uint64_t i = 0; i < n_jobs; ++i) {
    PyObject* item = PyList_GetItem(jobs.obj, static_cast<Py_ssize_t>(i));
    if (!PyDict_Check(item)) return err(ErrKind::Value, fmt::format("jobs[{}] must be a dict task object", i));
    JobReader job(item, i);
    QV_READ(head, read_job_head(job, step, progress_every));
    QV_TRY(run_route(job, head, in, i, nullptr));
  }
  PyObj results = PyObj::steal(PyList_New(0));
  if (!results) return pyerr_set();
  for (uint64_t i = 0; i < n_jobs && static_cast<Py_ssize_t>(i) < PyList_Size(jobs.obj); ++i) {
    PyObj item = PyObj::borrow(PyList_GetItem(jobs.obj, static_cast<Py_ssize_t>(i)));
    if (!PyDict_Check(item.get()))
      return err(ErrKind::Value, fmt::format("jobs[{}] must be a dict task object", i));
    JobReader job(item.get(), i);
    QV_READ(head, read_job_head(job, step, progress_every));
    if (auto st = send_event(progress_callback, "start", i, n_jobs, head.model, head.trait); !st)
      return st.take_error();
    Dict result;
    result.set("model", head.model).set("trait", head.trait).set("out_tsv", std::string(head.out_tsv));
    QV_TRY(run_route(job, head, in, i, &result));
    PyObj dict = PyObj::steal(ToPy<Dict>::conv(std::move(result)));
    if (!dict) return pyerr_set();
    if (auto ev = send_event(progress_callback, "done", i + 1, n_jobs, head.model, head.trait); !ev)
      return ev.take_error();
    if (PyList_Append(results.get(), dict.get()) < 0) return pyerr_set();
  }
  return results;
}

Result<PyObj> gwas_trait_model_schedule(std::vector<std::string> models,
                                        std::vector<std::string> traits, bool include_farmcpu) {
  if (traits.empty()) return build_plan({}, traits, false, true);
  std::vector<std::string> plan_models = normalize_model_names(models);
  if (include_farmcpu) plan_models.emplace_back("farmcpu");
  return build_plan(plan_models, traits, false, true);
}

Result<PyObj> gwas_trait_model_dispatch_v2(std::vector<std::string> models,
                                           std::vector<std::string> traits, bool include_farmcpu,
                                           bool use_packed_fastlmm) {
  std::vector<std::string> plan_models;
  for (const auto& m : models) {
    std::string n = normalize_model_name(m);
    if (n == "lm" || n == "lmm" || n == "fastlmm") plan_models.push_back(std::move(n));
  }
  if (include_farmcpu) plan_models.emplace_back("farmcpu");
  return build_plan(plan_models, traits, true, use_packed_fastlmm);
}

Result<std::tuple<bool, double, double, double>> gwas_lmm_lm_null_lrt_decision(
    Arr<double, 1> y, Arr<double, 2> x_cov, double lmm_ml0, double alpha, bool boundary_mixture) {
  if (auto st = lm_null_lrt_check_options(lmm_ml0, alpha); !st) return st.error();
  QV_TRY(require_contiguous(y));
  const size_t n = y.shape(0);
  if (x_cov.shape(0) != n) return err(ErrKind::Runtime, "x_cov rows must equal len(y)");
  QV_TRY(check_finite_values(y.span(), "y", FiniteRole::Phenotype));
  QV_TRY(check_finite_values(x_cov, "x_cov", FiniteRole::Covariates));
  const size_t p_cov = x_cov.shape(1);
  const std::vector<double> x = x_cov.to_vector();
  auto r = lm_null_lrt_decision(y.span(), x, n, p_cov, lmm_ml0, alpha, boundary_mixture);
  if (!r) return r.take_error();
  return std::tuple{r->prefer_lm, r->stat, r->p, r->lm_ml0};
}

}  // namespace qv::py
