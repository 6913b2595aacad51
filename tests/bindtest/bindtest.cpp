// A test-only extension module that drives the binding layer through every
// parameter kind, both error routes and progress points. Built with the C++
// tests, never installed.
#define QV_NUMPY_IMPORT
#include "binding.h"
#include "math/random.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace qv::py {

std::tuple<bool, int64_t, uint64_t, int64_t, uint64_t, double, double, std::string, std::string,
           std::vector<int64_t>, std::vector<std::string>, std::optional<int64_t>, int64_t>
kinds(bool b, int8_t i8, uint32_t u32, int64_t i64, uint64_t u64, float f32, double f64,
      std::string s, Path p, std::vector<int64_t> l, std::vector<std::string> ls,
      std::optional<int64_t> o, std::optional<Arr<float, 2>> a) {
  return {b, i8, u32, i64, u64, f32, f64, s, p.str(), l, ls, o,
          a ? static_cast<int64_t>(a->shape(0) * 1000 + a->shape(1)) : -1};
}

// Runs n steps with the lock released, a progress point after each; route 0
// exception, 1 message/interrupt, 2 message/text. With threads > 0 the loop
// runs inside a private pool worker.
Result<uint64_t> progress(uint64_t n, int route, Callback progress_callback, uint64_t sleep_ms,
                          size_t threads) {
  PyProgress prog(progress_callback, static_cast<ProgressRoute>(route));
  auto loop = [&]() -> Result<uint64_t> {
    for (uint64_t i = 0; i < n; ++i) {
      if (sleep_ms) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
      QV_TRY(prog.point(i + 1, n));
    }
    return n;
  };
  return nogil([&]() -> Result<uint64_t> {
    if (threads == 0) return loop();
    auto pool = Pool::for_threads(threads);
    if (!pool) return pool.take_error();
    return pool->run_on_worker(loop);
  });
}

Status fail(std::string msg, int kind) { return Error{static_cast<ErrKind>(kind), msg}; }
Status fail_plain(std::string msg) { return err(msg); }
Status invariant() { throw std::logic_error("index 7 out of range for length 3"); }
Status shape_error(int code) { return shape_error_to_runtime_error(code); }
Result<OwnedArray<double>> owned(size_t rows, size_t cols) {
  std::vector<double> v(rows * cols);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i);
  return OwnedArray<double>::mat(std::move(v), rows, cols);
}
Result<Dict> dict() {
  Dict d;
  d.set("n", int64_t{3}).set("name", std::string("x"));
  return d;
}
std::string noargs() { return "ok"; }
Status scale_inplace(ArrMut<double, 1> x, Arr<double, 1> by) {
  auto v = by.to_vector();
  for (size_t i = 0; i < x.size() && i < v.size(); ++i) x.data()[i] *= v[i];
  return ok_status();
}

// Adds 1 to every element of x, calling `during` (no arguments) while x is
// held for writing: a second writer started from the callback finds it held.
Result<PyObj> add_one_calling(ArrMut<double, 1> x, Any during) {
  PyObj r = PyObj::steal(PyObject_CallNoArgs(during.obj));
  if (!r) return err(ErrKind::PyErrSet, "callback failed");
  for (size_t i = 0; i < x.size(); ++i) x.data()[static_cast<ptrdiff_t>(i) * x.stride(0)] += 1.0;
  return r;
}

// `count` draws of one distribution from a seeded ChaCha12 generator:
// "normal", "uniform", "gamma" (shape a, scale b), "chisq" (k = a), "beta".
Result<OwnedArray<double>> draws(std::string kind, double a, double b, uint64_t seed, uint64_t count) {
  auto rng = ChaChaRng::from_u64_seed(seed, 12);
  std::vector<double> out(count);
  if (kind == "normal" || kind == "uniform") {
    for (auto& v : out) v = kind == "normal" ? standard_normal(rng) : uniform01(rng);
  } else if (kind == "gamma") {
    auto d = GammaDist::make(a, b);
    if (!d) return d.take_error();
    for (auto& v : out) v = d->sample(rng);
  } else if (kind == "chisq") {
    auto d = ChiSquaredDist::make(a);
    if (!d) return d.take_error();
    for (auto& v : out) v = d->sample(rng);
  } else if (kind == "beta") {
    auto d = BetaDist::make(a, b);
    if (!d) return d.take_error();
    for (auto& v : out) v = d->sample(rng);
  } else {
    return err("unknown distribution " + kind);
  }
  return OwnedArray<double>::vec(std::move(out));
}

}  // namespace qv::py

namespace {
PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "qorvel_bindtest", "", 0, nullptr,
                     nullptr, nullptr, nullptr, nullptr};
}

extern "C" PyMODINIT_FUNC PyInit_qorvel_bindtest(void) {
  if (PyArray_ImportNumPyAPI() < 0) return nullptr;
  static std::vector<qv::py::FunctionEntry>* entries = nullptr;
  try {
    if (!entries)
      entries = new std::vector<qv::py::FunctionEntry>{
          QV_FN(kinds, "b, i8, u32, i64, u64, f32, f64, s, p, l, ls, o=None, a=None"),
          QV_FN(progress, "n, route, progress_callback=None, sleep_ms=0, threads=0"),
          QV_FN(fail, "msg, kind"),
          QV_FN_PLAIN(fail_plain, "msg"),
          QV_FN(invariant, ""),
          QV_FN(shape_error, "code"),
          QV_FN(owned, "rows, cols"),
          QV_FN(dict, ""),
          QV_FN(noargs, ""),
          QV_FN(scale_inplace, "x, by"),
          QV_FN(add_one_calling, "x, during"),
          QV_FN(draws, "kind, a, b, seed, count"),
      };
  } catch (...) {
    return qv::py::handle_cpp_exception();
  }
  PyObject* m = PyModule_Create2(&g_def, 3);
  if (!m) return nullptr;
  for (auto& e : *entries) {
    PyObject* f = PyCFunction_NewEx(&e.def, m, nullptr);
    if (!f || PyModule_AddObject(m, e.name, f) < 0) {
      Py_XDECREF(f);
      Py_DECREF(m);
      return nullptr;
    }
  }
  return m;
}
