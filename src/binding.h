// The Python binding layer.
//
// A Python function is a glue function `R f(T1 a, T2 b, ...)` plus one row in
// the registration table of module.cpp: `QV_FN(name, "a, b=None, threads=0")`.
// The layer parses the fast-call arguments, converts each parameter by its C++
// type (with the exact TypeError/OverflowError texts of the calling
// convention), fills defaults from the signature text, builds the doc string,
// and converts the glue's return value (or its Error) to Python. Glue
// functions run with the interpreter lock held; they release it around the
// kernel call with `nogil(...)` and report progress through `PyProgress`.
// Classes are declared the same way (see "Classes" below) and registered by
// a row `QV_CLASS(Name)` of the class table.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifndef QV_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#define PY_ARRAY_UNIQUE_SYMBOL qorvel_ARRAY_API
#include <numpy/arrayobject.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "stats/common.h"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace qv::py {

// ---------------------------------------------------------------------------
// Owned references.

class PyObj {
 public:
  PyObj() = default;
  static PyObj steal(PyObject* o) { PyObj r; r.p_ = o; return r; }
  static PyObj borrow(PyObject* o) { Py_XINCREF(o); return steal(o); }
  PyObj(const PyObj& o) : p_(o.p_) { Py_XINCREF(p_); }
  PyObj(PyObj&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyObj& operator=(PyObj o) noexcept { std::swap(p_, o.p_); return *this; }
  ~PyObj() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// A conversion failure: exception type and message (without the "argument"
// prefix, which the caller adds).
struct ConvError {
  PyObject* type;
  std::string msg;
};

std::string type_name(PyObject* o);      // e.g. "list"
std::string pyerr_take_message();        // fetch the pending exception's text
PyObject* exc_type(ErrKind kind);        // ErrKind -> Python exception type
PyObject* internal_error_type();         // BaseException subclass for invariant failures

// Error raised from a glue function. `plain_runtime` keeps RuntimeError for
// the Default kind; otherwise kernel_error_to_pyerr decides.
void raise_error(const Error& e, bool plain_runtime);
// KeyboardInterrupt when `msg` contains the interruption text, else
// RuntimeError; the whole message is the exception's argument.
PyObject* kernel_error_to_pyerr(const std::string& msg);
// "ShapeError/{}: {}" with the kind's name and description (codes 1..6).
Error shape_error_to_runtime_error(int code);

// ---------------------------------------------------------------------------
// NumPy arrays.

template <class T> constexpr int npy_type_of();
template <> constexpr int npy_type_of<bool>() { return NPY_BOOL; }
template <> constexpr int npy_type_of<int8_t>() { return NPY_INT8; }
template <> constexpr int npy_type_of<uint8_t>() { return NPY_UINT8; }
template <> constexpr int npy_type_of<int16_t>() { return NPY_INT16; }
template <> constexpr int npy_type_of<uint16_t>() { return NPY_UINT16; }
template <> constexpr int npy_type_of<int32_t>() { return NPY_INT32; }
template <> constexpr int npy_type_of<uint32_t>() { return NPY_UINT32; }
template <> constexpr int npy_type_of<int64_t>() { return NPY_INT64; }
template <> constexpr int npy_type_of<uint64_t>() { return NPY_UINT64; }
template <> constexpr int npy_type_of<float>() { return NPY_FLOAT32; }
template <> constexpr int npy_type_of<double>() { return NPY_FLOAT64; }

// A borrowed NumPy array of element type T and exactly N dimensions. The
// argument tuple keeps the array alive for the call. `Mut` arrays are
// checked writeable and not aliased by another array argument. Elements are
// always aligned to their type: a read-only argument that is not (a view at an
// odd byte offset) is read through an aligned C-order copy, which the object
// owns; a written one is refused (TypeError "array is not aligned ...").
template <class T, int N, bool Mut = false>
class NdArray {
 public:
  using value_type = T;
  static constexpr int ndim = N;
  static constexpr bool is_mut = Mut;
  using elem_ptr = std::conditional_t<Mut, T*, const T*>;

  NdArray() = default;
  explicit NdArray(PyArrayObject* a) : a_(a) {}
  // Reads through `copy` (a new reference to an aligned copy of the argument).
  explicit NdArray(PyObj copy) : a_(reinterpret_cast<PyArrayObject*>(copy.get())), owner_(std::move(copy)) {}

  PyObject* obj() const { return reinterpret_cast<PyObject*>(a_); }
  elem_ptr data() const { return static_cast<elem_ptr>(PyArray_DATA(a_)); }
  size_t shape(int i) const { return static_cast<size_t>(PyArray_DIMS(a_)[i]); }
  // Stride of dimension i in elements (may be negative or zero).
  ptrdiff_t stride(int i) const { return PyArray_STRIDES(a_)[i] / static_cast<ptrdiff_t>(sizeof(T)); }
  size_t size() const { return static_cast<size_t>(PyArray_SIZE(a_)); }
  bool c_contiguous() const { return PyArray_IS_C_CONTIGUOUS(a_); }
  bool f_contiguous() const { return PyArray_IS_F_CONTIGUOUS(a_); }
  // Contiguous view; requires c_contiguous().
  std::span<std::remove_pointer_t<elem_ptr>> span() const { return {data(), size()}; }
  // Element (i) of a 1-D array through its strides.
  T at(size_t i) const {
    static_assert(N == 1);
    return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(PyArray_DATA(a_)) +
                                       static_cast<ptrdiff_t>(i) * PyArray_STRIDES(a_)[0]);
  }
  // Elements in C order, copied through the strides. A copy that cannot be
  // had throws AllocationError naming the argument and the bytes.
  std::vector<T> to_vector() const;
  // The parameter name of an argument, for messages (set at conversion).
  void set_name(const char* name) { name_ = name; }
  const char* name() const { return name_ ? name_ : "?"; }

 private:
  PyArrayObject* a_ = nullptr;
  PyObj owner_;  // the aligned copy, when the argument itself is not aligned
  const char* name_ = nullptr;
};

// "argument '{}': cannot allocate {} bytes for a copy of the array" (or "...
// of an array" without a name), thrown as AllocationError.
[[noreturn]] void throw_array_copy_error(const char* name, size_t count, size_t elem_bytes);

template <class T, int N> using Arr = NdArray<T, N, false>;
template <class T, int N> using ArrMut = NdArray<T, N, true>;

// The layout check of an array argument read as flat memory: TypeError
// "argument '{}': The given array is not contiguous" (not_contiguous_error,
// with the parameter's name) unless it is C-contiguous. None passes.
template <class T, int N, bool M>
Status require_contiguous(const NdArray<T, N, M>& a) {
  if (a.c_contiguous()) return ok_status();
  return not_contiguous_error(a.name());
}
template <class T, int N, bool M>
Status require_contiguous(const std::optional<NdArray<T, N, M>>& a) {
  return a ? require_contiguous(*a) : ok_status();
}

template <class T, int N, bool M>
std::vector<T> NdArray<T, N, M>::to_vector() const {
  if (!can_allocate(size(), sizeof(T))) throw_array_copy_error(name_, size(), sizeof(T));
  std::vector<T> out(size());
  if (out.empty()) return out;
  if (c_contiguous()) {
    std::memcpy(out.data(), PyArray_DATA(a_), out.size() * sizeof(T));
    return out;
  }
  const npy_intp* dims = PyArray_DIMS(a_);
  const npy_intp* strides = PyArray_STRIDES(a_);
  std::vector<npy_intp> idx(N, 0);
  const char* base = reinterpret_cast<const char*>(PyArray_DATA(a_));
  for (size_t k = 0; k < out.size(); ++k) {
    ptrdiff_t off = 0;
    for (int d = 0; d < N; ++d) off += idx[d] * strides[d];
    std::memcpy(&out[k], base + off, sizeof(T));
    for (int d = N - 1; d >= 0; --d) {
      if (++idx[d] < dims[d]) break;
      idx[d] = 0;
    }
  }
  return out;
}

// A result array: owned C-contiguous buffer plus shape, handed to NumPy
// without a copy.
template <class T>
struct OwnedArray {
  std::vector<T> data;
  std::vector<size_t> shape;
  OwnedArray() = default;
  OwnedArray(std::vector<T> d, std::vector<size_t> s) : data(std::move(d)), shape(std::move(s)) {}
  static OwnedArray vec(std::vector<T> d) { size_t n = d.size(); return {std::move(d), {n}}; }
  static OwnedArray mat(std::vector<T> d, size_t rows, size_t cols) { return {std::move(d), {rows, cols}}; }
};

PyObject* make_array_from_buffer(int npy_type, size_t elem_size, void* data,
                                 std::vector<size_t> const& shape, PyObject* owner);

// ---------------------------------------------------------------------------
// Other parameter kinds.

// A progress callback: any object, checked only when called. None is no
// callback.
struct Callback {
  PyObject* obj = nullptr;
  bool given() const { return obj && obj != Py_None; }
};

// A filesystem path parameter: a str, converted as std::string is, but
// refused with ValueError "embedded null byte" when it holds a NUL character
// (the system would silently use the shorter name). Declare every parameter
// that names a file, folder or file prefix with this type.
struct Path : std::string {
  using std::string::string;
  const std::string& str() const { return *this; }
};

// ValueError "argument '{}': embedded null byte" (the name) when `text` holds
// a NUL: the conversion's refusal, for path texts a glue function checks
// itself (one it uses only in some cases, or one read from a dict).
Status check_path_arg(std::string_view text, const char* name);

// Any Python object, borrowed for the call.
struct Any {
  PyObject* obj = nullptr;
};

// A dict parameter (a subclass is accepted), borrowed for the call. Any other
// type is refused while the arguments are converted, in parameter order.
struct DictArg {
  PyObject* obj = nullptr;
};

// A parameter whose default is too long to show: its signature reads
// `name=...` and the Ellipsis stands for "not given" (value empty); the glue
// supplies the real default. Any other value converts as T.
template <class T>
struct Elided {
  std::optional<T> value;
};

// ---------------------------------------------------------------------------
// Argument conversion.

template <class T, class = void>
struct From;

bool convert_bool(PyObject* o, bool& out, ConvError& e);
bool convert_i64(PyObject* o, int64_t& out, ConvError& e);
bool convert_u64(PyObject* o, uint64_t& out, ConvError& e);
bool convert_f64(PyObject* o, double& out, ConvError& e);
bool convert_str(PyObject* o, std::string& out, ConvError& e);
bool convert_path(PyObject* o, std::string& out, ConvError& e);
bool convert_array(PyObject* o, int npy_type, int ndim, PyArrayObject*& out, ConvError& e);
// An aligned array for an argument `a` whose elements are not: a new C-order
// copy for a read-only argument (null when `a` is aligned), or an error for
// one that is written in place.
bool align_array(PyArrayObject* a, bool writable, PyObj& copy, ConvError& e);
// Sequence protocol: fills `items` with new references. str is refused.
bool convert_sequence(PyObject* o, std::vector<PyObj>& items, ConvError& e);

// Lenient readers of a looked-up value (option entries of job dicts): each
// takes the value, releases it, and gives nothing when it does not convert,
// leaving no exception set. f64: the interpreter's float conversion; usize:
// its integer conversion (an int or an object with __index__) within
// 0 .. 2^64-1; string: the UTF-8 text of a str.
std::optional<double> py_lenient_f64(PyObj value);
std::optional<uint64_t> py_lenient_usize(PyObj value);
std::optional<std::string> py_lenient_string(PyObj value);

template <>
struct From<bool> {
  static bool conv(PyObject* o, bool& out, ConvError& e) { return convert_bool(o, out, e); }
};

template <class T>
struct From<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static bool conv(PyObject* o, T& out, ConvError& e) {
    if constexpr (std::is_signed_v<T>) {
      int64_t v;
      if (!convert_i64(o, v, e)) return false;
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        e = {PyExc_OverflowError, "out of range integral type conversion attempted"};
        return false;
      }
      out = static_cast<T>(v);
    } else {
      if constexpr (sizeof(T) == 8) {
        uint64_t v;
        if (!convert_u64(o, v, e)) return false;
        out = static_cast<T>(v);
      } else {
        // Narrow unsigned types go through a signed 64-bit read first.
        int64_t v;
        if (!convert_i64(o, v, e)) return false;
        if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max()) {
          e = {PyExc_OverflowError, "out of range integral type conversion attempted"};
          return false;
        }
        out = static_cast<T>(v);
      }
    }
    return true;
  }
};

template <class T>
struct From<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static bool conv(PyObject* o, T& out, ConvError& e) {
    double v;
    if (!convert_f64(o, v, e)) return false;
    out = static_cast<T>(v);
    return true;
  }
};

template <>
struct From<std::string> {
  static bool conv(PyObject* o, std::string& out, ConvError& e) { return convert_str(o, out, e); }
};

template <>
struct From<Path> {
  static bool conv(PyObject* o, Path& out, ConvError& e) { return convert_path(o, out, e); }
};

template <>
struct From<Callback> {
  static bool conv(PyObject* o, Callback& out, ConvError&) { out.obj = o; return true; }
};

template <>
struct From<Any> {
  static bool conv(PyObject* o, Any& out, ConvError&) { out.obj = o; return true; }
};

template <>
struct From<DictArg> {
  static bool conv(PyObject* o, DictArg& out, ConvError& e) {
    if (!PyDict_Check(o)) {
      e = {PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyDict'", type_name(o))};
      return false;
    }
    out.obj = o;
    return true;
  }
};

template <class T>
struct From<Elided<T>> {
  static bool conv(PyObject* o, Elided<T>& out, ConvError& e) {
    if (o == Py_Ellipsis) {
      out.value.reset();
      return true;
    }
    T v{};
    if (!From<T>::conv(o, v, e)) return false;
    out.value = std::move(v);
    return true;
  }
};

template <class T, int N, bool M>
struct From<NdArray<T, N, M>> {
  static bool conv(PyObject* o, NdArray<T, N, M>& out, ConvError& e) {
    PyArrayObject* a;
    if (!convert_array(o, npy_type_of<T>(), N, a, e)) return false;
    PyObj copy;
    if (!align_array(a, M, copy, e)) return false;
    out = copy ? NdArray<T, N, M>(std::move(copy)) : NdArray<T, N, M>(a);
    return true;
  }
};

template <class T>
struct From<std::optional<T>> {
  static bool conv(PyObject* o, std::optional<T>& out, ConvError& e) {
    if (o == Py_None) { out.reset(); return true; }
    T v{};
    if (!From<T>::conv(o, v, e)) return false;
    out = std::move(v);
    return true;
  }
};

template <class T>
struct From<std::vector<T>> {
  static bool conv(PyObject* o, std::vector<T>& out, ConvError& e) {
    std::vector<PyObj> items;
    if (!convert_sequence(o, items, e)) return false;
    out.clear();
    out.reserve(items.size());
    for (auto& it : items) {
      T v{};
      if (!From<T>::conv(it.get(), v, e)) return false;
      out.push_back(std::move(v));
    }
    return true;
  }
};

// A Python tuple of exactly n items (new references). Errors (TypeError):
// "'{}' object cannot be converted to 'PyTuple'", "expected tuple of length
// {}, but got tuple of length {}".
bool convert_tuple_items(PyObject* o, size_t n, std::vector<PyObj>& items, ConvError& e);

template <class... Ts>
struct From<std::tuple<Ts...>> {
  static bool conv(PyObject* o, std::tuple<Ts...>& out, ConvError& e) {
    std::vector<PyObj> items;
    if (!convert_tuple_items(o, sizeof...(Ts), items, e)) return false;
    return [&]<size_t... I>(std::index_sequence<I...>) {
      return (From<Ts>::conv(items[I].get(), std::get<I>(out), e) && ...);
    }(std::index_sequence_for<Ts...>{});
  }
};

template <class A, class B>
struct From<std::pair<A, B>> {
  static bool conv(PyObject* o, std::pair<A, B>& out, ConvError& e) {
    std::tuple<A, B> t;
    if (!From<std::tuple<A, B>>::conv(o, t, e)) return false;
    out = {std::move(std::get<0>(t)), std::move(std::get<1>(t))};
    return true;
  }
};

// ---------------------------------------------------------------------------
// Result conversion.

template <class T, class = void>
struct ToPy;

template <>
struct ToPy<std::monostate> {
  static PyObject* conv(const std::monostate&) { Py_RETURN_NONE; }
};
template <>
struct ToPy<bool> {
  static PyObject* conv(bool v) { return PyBool_FromLong(v); }
};
template <class T>
struct ToPy<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static PyObject* conv(T v) {
    if constexpr (std::is_signed_v<T>) return PyLong_FromLongLong(v);
    else return PyLong_FromUnsignedLongLong(v);
  }
};
template <class T>
struct ToPy<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static PyObject* conv(T v) { return PyFloat_FromDouble(static_cast<double>(v)); }
};
template <>
struct ToPy<std::string> {
  static PyObject* conv(const std::string& s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  }
};
template <>
struct ToPy<PyObj> {
  static PyObject* conv(PyObj o) {
    if (!o) Py_RETURN_NONE;
    return o.release();
  }
};
template <class T>
struct ToPy<std::optional<T>> {
  static PyObject* conv(std::optional<T> v) {
    if (!v) Py_RETURN_NONE;
    return ToPy<T>::conv(std::move(*v));
  }
};
template <class T>
struct ToPy<std::vector<T>> {
  static PyObject* conv(std::vector<T> v) {
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(v.size()));
    if (!l) return nullptr;
    for (size_t i = 0; i < v.size(); ++i) {
      PyObject* x = ToPy<T>::conv(std::move(v[i]));
      if (!x) { Py_DECREF(l); return nullptr; }
      PyList_SetItem(l, static_cast<Py_ssize_t>(i), x);
    }
    return l;
  }
};
template <class... Ts>
struct ToPy<std::tuple<Ts...>> {
  static PyObject* conv(std::tuple<Ts...> t) {
    PyObject* tup = PyTuple_New(sizeof...(Ts));
    if (!tup) return nullptr;
    bool ok = true;
    size_t i = 0;
    std::apply([&](auto&... xs) {
      ((ok = ok && [&] {
         PyObject* x = ToPy<std::decay_t<decltype(xs)>>::conv(std::move(xs));
         if (!x) return false;
         PyTuple_SetItem(tup, static_cast<Py_ssize_t>(i++), x);
         return true;
       }()), ...);
    }, t);
    if (!ok) { Py_DECREF(tup); return nullptr; }
    return tup;
  }
};
template <class A, class B>
struct ToPy<std::pair<A, B>> {
  static PyObject* conv(std::pair<A, B> p) {
    return ToPy<std::tuple<A, B>>::conv(std::tuple<A, B>(std::move(p.first), std::move(p.second)));
  }
};
template <class T>
struct ToPy<OwnedArray<T>> {
  static PyObject* conv(OwnedArray<T> a) {
    auto* holder = new std::vector<T>(std::move(a.data));
    PyObject* cap = PyCapsule_New(holder, nullptr, [](PyObject* c) {
      delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(c, nullptr));
    });
    if (!cap) { delete holder; return nullptr; }
    return make_array_from_buffer(npy_type_of<T>(), sizeof(T), holder->data(), a.shape, cap);
  }
};

// A dict with string keys, values already converted.
struct Dict {
  std::vector<std::pair<std::string, PyObj>> items;
  template <class T>
  Dict& set(std::string key, T value) {
    items.emplace_back(std::move(key), PyObj::steal(ToPy<T>::conv(std::move(value))));
    return *this;
  }
};
template <>
struct ToPy<Dict> {
  static PyObject* conv(Dict d);
};

template <class T>
PyObj to_py(T v) { return PyObj::steal(ToPy<T>::conv(std::move(v))); }

// ---------------------------------------------------------------------------
// Interpreter lock and progress.

// The end of the interpreter. While the main thread finalises it, Python
// ends any other thread that asks for the lock (or runs Python code) with
// pthread_exit, whose unwind the module's frames cannot take: a noexcept
// frame ends the process, a catch-all swallows it, and the frames below a
// progress point (pools, writer threads) cannot be undone. So the module
// takes the lock only through take_lock_back and ensure_lock, and runs the
// Python code of a progress point under them: a thread that Python would end
// there is parked instead, for the little that is left of the process, with
// nothing undone. An exit hook registered with the module (watch_interpreter_end)
// tells the module that the end has begun, before Python tells its threads:
// from then on no thread but the finalising one takes the lock again.

// PyEval_SaveThread(), counted for ensure_lock.
PyThreadState* release_lock();
// PyEval_RestoreThread(ts) for the state release_lock returned, or never
// returns (above).
void take_lock_back(PyThreadState* ts);
// PyGILState_Ensure(), or never returns (above).
PyGILState_STATE ensure_lock();
// Never returns: what a thread does instead of being ended by the
// interpreter's end.
[[noreturn]] void park_thread();
// Registers the exit hook. Requires the lock; -1 with an exception set on
// failure.
int watch_interpreter_end();

// Catch clauses for the unwind of a thread the interpreter ends (see above):
// let it pass (a frame that only the binding layer's own cleanups follow),
// or park the thread where it stands.
#if defined(__GLIBCXX__)
#define QV_PASS_THREAD_EXIT \
  catch (abi::__forced_unwind&) { throw; }
#define QV_PARK_ON_THREAD_EXIT \
  catch (abi::__forced_unwind&) { ::qv::py::park_thread(); }
#else
#define QV_PASS_THREAD_EXIT
#define QV_PARK_ON_THREAD_EXIT
#endif

// Runs f with the interpreter lock released; returns what f returns. The lock
// is taken back in the ordinary flow, after f returned or threw, never in a
// destructor.
template <class F>
auto nogil(F&& f) -> decltype(f()) {
  using R = decltype(f());
  static_assert(!std::is_reference_v<R>, "nogil returns values");
  PyThreadState* ts = release_lock();
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    try {
      f();
    } QV_PASS_THREAD_EXIT catch (...) {
      failure = std::current_exception();
    }
    take_lock_back(ts);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> out;
    try {
      out.emplace(f());
    } QV_PASS_THREAD_EXIT catch (...) {
      failure = std::current_exception();
    }
    take_lock_back(ts);
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
}

// How a family reports a callback exception or Ctrl+C at a progress point.
// In both message routes a KeyboardInterrupt (from the signal check or the
// callback) is "Interrupted by user (Ctrl+C).", raised as KeyboardInterrupt.
enum class ProgressRoute {
  Exception,         // raise the exception unchanged
  MessageInterrupt,  // callback -> "{}: {}"; any signal handler's exception -> the interruption
  MessageText,       // callback and other signal handlers' exceptions -> "{}: {}"
};

// Python progress sink. Create it with the lock held (in the glue function);
// point() may then be called from the driving thread with the lock released.
// In the exception route the exception is kept here (whichever thread drove
// the loop) and handed to the calling thread when the sink is destroyed, so
// that an Error of kind PyErrSet returned by the glue raises it unchanged.
class PyProgress final : public ProgressSink {
 public:
  PyProgress(Callback cb, ProgressRoute route) : cb_(cb), route_(route) {}
  PyProgress(const PyProgress&) = delete;
  PyProgress& operator=(const PyProgress&) = delete;
  ~PyProgress() override;  // lock held
  bool has_callback() const override { return cb_.given(); }
  Status point(uint64_t done, uint64_t total) override { return run(true, done, total); }
  Status check_interrupt() override { return run(false, 0, 0); }
  Status point_rel(uint64_t done, uint64_t total, double rel) override;

 private:
  Status run(bool call, uint64_t done, uint64_t total);
  Status run_locked(bool call, uint64_t done, uint64_t total);
  Status point_rel_locked(uint64_t done, uint64_t total, double rel);
  Callback cb_;
  ProgressRoute route_;
  PyObject* exc_type_ = nullptr;
  PyObject* exc_value_ = nullptr;
  PyObject* exc_tb_ = nullptr;
};

// ---------------------------------------------------------------------------
// Function definition.

struct ParamSpec {
  std::string name;
  std::string default_text;  // empty when required
  // Kept for the life of the process and never released: the specs are
  // static, and a release from a static destructor would run after the
  // interpreter has finalised (a float default then crashes at exit).
  PyObject* default_value = nullptr;
  bool has_default() const { return !default_text.empty(); }
};

struct FunctionSpec {
  const char* name = nullptr;
  std::string full_name;   // "name()"
  std::string doc;         // text signature + "\n--\n\n"
  std::vector<ParamSpec> params;
  size_t n_required = 0;
  bool plain_runtime = false;
};

// Parses "a, b=None, c=10" into params; builds the doc string (the text
// signature, where a default written "...=value" shows as "..."; then
// `doc_text` when given).
void init_spec(FunctionSpec& spec, const char* name, const char* sig, size_t arity,
               const char* doc_text = nullptr);

// Fast-call argument binding: fills `slots` (borrowed) or raises TypeError.
bool bind_arguments(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::vector<PyObject*>& slots);

// The byte ranges of arrays that running calls write, process-wide. A call
// holds each array it writes for its whole run; an array whose bytes overlap
// a range another call holds is refused (two views of one buffer count when
// their extents overlap). Holds are taken and let go with the interpreter
// lock held, under the registry's own mutex; they are let go when the object
// ends, on every exit path of the call.
class WriteHolds {
 public:
  WriteHolds() = default;
  WriteHolds(const WriteHolds&) = delete;
  WriteHolds& operator=(const WriteHolds&) = delete;
  ~WriteHolds();
  // Holds the elements of `a`; false (nothing held) when another call holds
  // bytes of them. An empty array holds nothing.
  bool hold(PyArrayObject* a);

 private:
  std::vector<std::pair<const char*, const char*>> held_;
};

// ValueError "argument '{}': array is already borrowed for writing by another
// call", for a glue function that writes an array it takes read-only.
Status hold_for_writing(WriteHolds& holds, PyObject* array, const char* name);

// Aliasing and writeable checks of the array arguments; the written ones are
// then held in `holds`.
bool check_array_borrows(const FunctionSpec& spec, const std::vector<PyObject*>& slots,
                         const std::vector<bool>& is_mut, const std::vector<bool>& is_array,
                         WriteHolds& holds);

// Stored exception of the exception route (see PyProgress).
void restore_stored_exception();

// Translate a C++ exception escaping a glue function.
PyObject* handle_cpp_exception();

template <class R>
struct ReturnOf { using type = R; };

template <class T> struct is_ndarray : std::false_type {};
template <class T, int N, bool M> struct is_ndarray<NdArray<T, N, M>> : std::true_type {};
template <class T> struct is_ndarray<std::optional<T>> : is_ndarray<T> {};
template <class T> struct is_mut_ndarray : std::false_type {};
template <class T, int N> struct is_mut_ndarray<NdArray<T, N, true>> : std::true_type {};
template <class T> struct is_mut_ndarray<std::optional<T>> : is_mut_ndarray<T> {};

template <class T> struct is_result : std::false_type {};
template <class T> struct is_result<Result<T>> : std::true_type {};

// Array arguments learn their parameter name (the specs live for the process).
template <class T>
void name_argument(T&, const char*) {}
template <class T, int N, bool M>
void name_argument(NdArray<T, N, M>& a, const char* name) { a.set_name(name); }
template <class T, int N, bool M>
void name_argument(std::optional<NdArray<T, N, M>>& a, const char* name) {
  if (a) a->set_name(name);
}

// Converts the bound argument slots into the parameter values (with the
// array borrow checks); false with a Python exception set on failure.
template <class... Args, size_t... I>
bool convert_slots(const FunctionSpec& spec, const std::vector<PyObject*>& slots,
                   std::tuple<std::decay_t<Args>...>& vals, WriteHolds& holds, std::index_sequence<I...>) {
  ConvError e{};
  size_t failed = sizeof...(Args);
  bool ok = true;
  ((ok = ok && ((From<std::decay_t<Args>>::conv(slots[I], std::get<I>(vals), e) &&
                 (name_argument(std::get<I>(vals), spec.params[I].name.c_str()), true)) ||
                (failed = I, false))),
   ...);
  if (!ok) {
    PyErr_Format(e.type, "argument '%s': %s", spec.params[failed].name.c_str(), e.msg.c_str());
    return false;
  }
  if constexpr ((is_ndarray<std::decay_t<Args>>::value || ...)) {
    static const std::vector<bool> is_mut{is_mut_ndarray<std::decay_t<Args>>::value...};
    static const std::vector<bool> is_arr{is_ndarray<std::decay_t<Args>>::value...};
    if (!check_array_borrows(spec, slots, is_mut, is_arr, holds)) return false;
  }
  return true;
}

// Calls `call(args...)` with the converted values and turns its result (or
// its Error) into the Python return value.
template <class R, class... Args, class Call>
PyObject* invoke_converted(const FunctionSpec& spec, const std::vector<PyObject*>& slots, Call&& call) {
  std::tuple<std::decay_t<Args>...> vals;
  WriteHolds holds;
  if (!convert_slots<Args...>(spec, slots, vals, holds, std::index_sequence_for<Args...>{})) return nullptr;
  if constexpr (std::is_void_v<R>) {
    std::apply([&](auto&... a) { call(std::move(a)...); }, vals);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  } else {
    R r = std::apply([&](auto&... a) -> R { return call(std::move(a)...); }, vals);
    if constexpr (is_result<R>::value) {
      if (!r.ok()) {
        raise_error(r.error(), spec.plain_runtime);
        return nullptr;
      }
      using V = std::decay_t<decltype(r.value())>;
      return ToPy<V>::conv(std::move(r.value()));
    } else {
      return ToPy<R>::conv(std::move(r));
    }
  }
}

template <auto F>
struct Fn;

template <class R, class... Args, R (*F)(Args...)>
struct Fn<F> {
  static inline FunctionSpec spec;

  static PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
      std::vector<PyObject*> slots(sizeof...(Args), nullptr);
      if (!bind_arguments(spec, args, nargs, kwnames, slots)) return nullptr;
      return invoke_converted<R, Args...>(spec, slots, F);
    } QV_PASS_THREAD_EXIT catch (...) {
      return handle_cpp_exception();
    }
  }

  static PyObject* call_noargs(PyObject*, PyObject*) {
    try {
      return invoke_converted<R>(spec, {}, F);
    } QV_PASS_THREAD_EXIT catch (...) {
      return handle_cpp_exception();
    }
  }
};

// A row of the registration table.
struct FunctionEntry {
  const char* name;
  PyMethodDef def;
};

template <auto F>
FunctionEntry def_fn(const char* name, const char* sig, bool plain_runtime = false,
                     const char* doc_text = nullptr) {
  using W = Fn<F>;
  constexpr size_t arity = [] {
    return []<class R, class... A>(R (*)(A...)) { return sizeof...(A); }(F);
  }();
  init_spec(W::spec, name, sig, arity, doc_text);
  W::spec.plain_runtime = plain_runtime;
  PyMethodDef d{};
  d.ml_name = name;
  d.ml_doc = W::spec.doc.c_str();
  if constexpr (arity == 0) {
    d.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&W::call_noargs));
    d.ml_flags = METH_NOARGS;
  } else {
    d.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&W::call));
    d.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  }
  return FunctionEntry{name, d};
}

// ---------------------------------------------------------------------------
// Classes.
//
// A Python class wraps one C++ value T. Its glue file declares it by a
// function that returns the type object, built from a PyType_Spec on first
// use and kept for the life of the process (a failed build is tried again on
// the next use):
//
//   PyObject* BedMmapReader_type() {
//     return class_type<Reader>("BedMmapReader", [](ClassBuilder<Reader>& c) {
//       c.init<&reader_open>("prefix");
//       c.method<&reader_seek>("seek", "snp_index");
//       c.getter<&reader_prefix>("prefix");
//     });
//   }
//
// Glue functions: constructor `R make(Args...)` with R = T or Result<T>;
// method `R f(T& self, Args...)` (borrows the object exclusively) or
// `R f(const T& self, Args...)` (shared borrow); getter `R get(const T&)`.
// Parameters and results convert exactly as for module functions, with the
// same messages. A call that finds the object borrowed in a conflicting way
// (a method that released the lock and re-entered) raises RuntimeError
// "Already borrowed" or "Already mutably borrowed".

template <class T>
struct ClassObject {
  PyObject_HEAD
  T* value;
  int borrow;  // 0 free, > 0 shared borrows, -1 exclusive
};

// Takes a borrow of `flag` or raises RuntimeError; release with the guard.
bool acquire_borrow(int& flag, bool exclusive);
// An object is made empty by __new__ and given its value once, by __init__.
// begin_init raises RuntimeError "{Class} is already initialised" for an
// object that has its value, else takes the exclusive borrow (release with a
// BorrowGuard); require_initialised raises RuntimeError "{Class} is not
// initialised" for one that has none.
bool begin_init(PyObject* self, bool initialised, int& borrow);
bool require_initialised(PyObject* self, bool initialised);
// __init__ of a class without a constructor: its objects come from the
// module's functions only, initialised.
int refuse_reinit(PyObject* self, PyObject* args, PyObject* kwds);
struct BorrowGuard {
  int* flag;
  bool exclusive;
  ~BorrowGuard() {
    if (exclusive) *flag = 0;
    else --*flag;
  }
};

// tp_new arguments as a fast-call vector: positional items then keyword
// values, with the keyword names in `kwnames` (borrowed references).
bool flatten_call_args(PyObject* args, PyObject* kwds, std::vector<PyObject*>& flat, PyObj& kwnames);
// Method specs: "Class.name()" in messages, "name($self, ...)" as doc.
void init_method_spec(FunctionSpec& spec, const char* cls, const char* name, const char* sig, size_t arity,
                      const char* doc_text = nullptr);
// Builds the type; null with an exception set on failure. Without tp_new the
// class cannot be instantiated from Python.
PyObject* build_class_type(const char* name, const std::string& doc, size_t basicsize, destructor dealloc,
                           newfunc tp_new, initproc tp_init, PyMethodDef* methods, PyGetSetDef* getset);

// __new__: an empty object, without a value until __init__ gives it one (the
// arguments are __init__'s to check).
template <class T>
PyObject* class_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (!self) return nullptr;
  auto* o = reinterpret_cast<ClassObject<T>*>(self);
  o->borrow = 0;
  o->value = nullptr;
  return self;
}

// A new instance of a class type holding `value` (also for functions that
// return class instances).
template <class T>
PyObject* new_class_object(PyObject* type, T value) {
  PyObject* self = class_new<T>(reinterpret_cast<PyTypeObject*>(type), nullptr, nullptr);
  if (!self) return nullptr;
  auto* o = reinterpret_cast<ClassObject<T>*>(self);
  try {
    o->value = new T(std::move(value));
  } QV_PASS_THREAD_EXIT catch (...) {
    Py_DECREF(self);
    return handle_cpp_exception();
  }
  return self;
}

template <class T>
void class_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<ClassObject<T>*>(self);
  delete o->value;
  o->value = nullptr;
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

template <class T, auto F>
struct InitFn;
template <class T, class R, class... Args, R (*F)(Args...)>
struct InitFn<T, F> {
  static inline FunctionSpec spec;
  static int tp_init(PyObject* self, PyObject* args, PyObject* kwds) {
    try {
      auto* o = reinterpret_cast<ClassObject<T>*>(self);
      if (!begin_init(self, o->value != nullptr, o->borrow)) return -1;
      BorrowGuard guard{&o->borrow, true};
      std::vector<PyObject*> flat;
      PyObj kwnames;
      if (!flatten_call_args(args, kwds, flat, kwnames)) return -1;
      std::vector<PyObject*> slots(sizeof...(Args), nullptr);
      if (!bind_arguments(spec, flat.data(), PyTuple_Size(args), kwnames.get(), slots)) return -1;
      std::tuple<std::decay_t<Args>...> vals;
      WriteHolds holds;
      if (!convert_slots<Args...>(spec, slots, vals, holds, std::index_sequence_for<Args...>{})) return -1;
      R r = std::apply([](auto&... a) -> R { return F(std::move(a)...); }, vals);
      if constexpr (is_result<R>::value) {
        if (!r.ok()) {
          raise_error(r.error(), spec.plain_runtime);
          return -1;
        }
        o->value = new T(std::move(r.value()));
      } else {
        o->value = new T(std::move(r));
      }
      return 0;
    } QV_PASS_THREAD_EXIT catch (...) {
      handle_cpp_exception();
      return -1;
    }
  }
};

template <class T, auto F>
struct MethodFn;
template <class T, class R, class Self, class... Args, R (*F)(Self, Args...)>
struct MethodFn<T, F> {
  static_assert(std::is_same_v<std::remove_cvref_t<Self>, T>, "method's first parameter must be T& or const T&");
  static constexpr bool exclusive = !std::is_const_v<std::remove_reference_t<Self>>;
  static inline FunctionSpec spec;
  static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
      auto* o = reinterpret_cast<ClassObject<T>*>(self);
      std::vector<PyObject*> slots(sizeof...(Args), nullptr);
      if (!bind_arguments(spec, args, nargs, kwnames, slots)) return nullptr;
      if (!acquire_borrow(o->borrow, exclusive)) return nullptr;
      BorrowGuard guard{&o->borrow, exclusive};
      if (!require_initialised(self, o->value != nullptr)) return nullptr;
      return invoke_converted<R, Args...>(spec, slots, [o](auto&&... a) -> R {
        return F(*o->value, std::forward<decltype(a)>(a)...);
      });
    } QV_PASS_THREAD_EXIT catch (...) {
      return handle_cpp_exception();
    }
  }
};

template <class T, auto G>
struct GetterFn;
template <class T, class R, class Self, R (*G)(Self)>
struct GetterFn<T, G> {
  static PyObject* get(PyObject* self, void*) {
    try {
      auto* o = reinterpret_cast<ClassObject<T>*>(self);
      if (!acquire_borrow(o->borrow, false)) return nullptr;
      BorrowGuard guard{&o->borrow, false};
      if (!require_initialised(self, o->value != nullptr)) return nullptr;
      R r = G(*o->value);
      if constexpr (is_result<R>::value) {
        if (!r.ok()) {
          raise_error(r.error(), false);
          return nullptr;
        }
        return ToPy<std::decay_t<decltype(r.value())>>::conv(std::move(r.value()));
      } else {
        return ToPy<R>::conv(std::move(r));
      }
    } QV_PASS_THREAD_EXIT catch (...) {
      return handle_cpp_exception();
    }
  }
};

template <class T>
class ClassBuilder {
 public:
  explicit ClassBuilder(const char* name) : name_(name) {}

  template <auto F>
  ClassBuilder& init(const char* sig, bool plain_runtime = false) {
    using W = InitFn<T, F>;
    constexpr size_t arity = [] { return []<class R, class... A>(R (*)(A...)) { return sizeof...(A); }(F); }();
    init_spec(W::spec, name_, sig, arity);
    W::spec.plain_runtime = plain_runtime;
    doc_ = W::spec.doc;
    tp_new_ = &class_new<T>;
    tp_init_ = &W::tp_init;
    return *this;
  }

  // `doc_text`, when given, follows the text signature in the doc string.
  template <auto F>
  ClassBuilder& method(const char* name, const char* sig, bool plain_runtime = false,
                       const char* doc_text = nullptr) {
    using W = MethodFn<T, F>;
    constexpr size_t arity = [] {
      return []<class R, class S, class... A>(R (*)(S, A...)) { return sizeof...(A); }(F);
    }();
    init_method_spec(W::spec, name_, name, sig, arity, doc_text);
    W::spec.plain_runtime = plain_runtime;
    PyMethodDef d{};
    d.ml_name = name;
    d.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&W::call));
    d.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    d.ml_doc = W::spec.doc.c_str();
    methods_.push_back(d);
    return *this;
  }

  template <auto G>
  ClassBuilder& getter(const char* name) {
    PyGetSetDef g{};
    g.name = name;
    g.get = &GetterFn<T, G>::get;
    getset_.push_back(g);
    return *this;
  }

  // The tables end in their sentinels from here on (the type keeps pointers).
  PyObject* build() {
    if (!sealed_) {
      methods_.push_back(PyMethodDef{});
      getset_.push_back(PyGetSetDef{});
      sealed_ = true;
    }
    return build_class_type(name_, doc_, sizeof(ClassObject<T>), &class_dealloc<T>, tp_new_, tp_init_,
                            methods_.data(), getset_.data());
  }

 private:
  const char* name_;
  std::string doc_;
  newfunc tp_new_ = nullptr;
  initproc tp_init_ = &refuse_reinit;
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> getset_;
  bool sealed_ = false;
};

// Reports `e` through sys.unraisablehook with `context` as its object, as
// Python's own files report a close that fails in a destructor; an exception
// pending on entry is kept. Requires the interpreter lock.
void write_unraisable(const Error& e, PyObject* context);

// The type object of the class wrapping T, declared by `setup` on first use.
template <class T, class Setup>
PyObject* class_type(const char* name, Setup&& setup) {
  static PyObject* type = nullptr;
  static ClassBuilder<T>* builder = nullptr;  // method tables must outlive the type
  if (type) return type;
  if (!builder) {
    auto* b = new ClassBuilder<T>(name);
    setup(*b);
    builder = b;
  }
  type = builder->build();
  return type;
}

}  // namespace qv::py

// One registration row: Python name, glue function qv::py::name, signature.
#define QV_FN(name, sig) ::qv::py::def_fn<&::qv::py::name>(#name, sig)
// The same for a family whose messages always become RuntimeError.
#define QV_FN_PLAIN(name, sig) ::qv::py::def_fn<&::qv::py::name>(#name, sig, true)
// One row of the class table: Python name and its type-object function
// qv::py::name_type.
#define QV_CLASS(name) {#name, &::qv::py::name##_type}

// A row whose doc string carries a description after the text signature.
#define QV_FN_DOC(name, sig, doc) ::qv::py::def_fn<&::qv::py::name>(#name, sig, false, doc)
