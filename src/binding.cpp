/*
 * Glue between the C++ kernels and CPython. It converts Python arguments into C++ values with a
 * ConvError for each refusal, and turns Error values and C++ exceptions into Python exceptions. It
 * binds positional and keyword arguments against a signature parsed once at registration, and
 * records each writable array range so that overlapping writes from concurrent calls are refused.
 * It reports progress to Python callbacks and parks native threads that would touch the lock once
 * finalisation has begun. Shared state: t_stored, which ~PyProgress fills and raise_error empties
 * on the same thread; the atomics watched by the atexit hook; and the mutex-guarded write-hold
 * registry, which is reset in forked children.
 */
#include "binding.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <new>
#include <stdexcept>

namespace qv::py {

// Falls back to "object" when the name lookup or its UTF-8 form fails.
std::string type_name(PyObject* o) {
  PyObject* n = PyType_GetName(Py_TYPE(o));
  if (!n) { PyErr_Clear(); return "object"; }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(n, &len);
  std::string out = s ? std::string(s, static_cast<size_t>(len)) : "object";
  Py_DECREF(n);
  return out;
}

namespace {
// Never leaves an exception pending: null gives "", and a failed str() or encoding gives
// "<unprintable>" after clearing the error, so callers can keep building messages.
std::string str_of(PyObject* o) {
  if (!o) return "";
  PyObject* s = PyObject_Str(o);
  if (!s) { PyErr_Clear(); return "<unprintable>"; }
  Py_ssize_t len = 0;
  const char* c = PyUnicode_AsUTF8AndSize(s, &len);
  std::string out = c ? std::string(c, static_cast<size_t>(len)) : "<unprintable>";
  if (!c) PyErr_Clear();
  Py_DECREF(s);
  return out;
}

std::string qualname_of(PyObject* type) {
  PyObject* n = PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type));
  if (!n) { PyErr_Clear(); return "Exception"; }
  std::string out = str_of(n);
  Py_DECREF(n);
  return out;
}

// Exception of the exception route, handed over by ~PyProgress on the calling
// thread and restored there by raise_error, with the lock held.
thread_local struct Stored {
  // Strong references moved in by ~PyProgress; PyErr_Restore steals all three, so
  // restore_stored_exception zeroes them instead of releasing them.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
} t_stored;
}  // namespace

// Consumes the pending exception and keeps only str(value); with nothing pending, the value is
// null and the text is "".
std::string pyerr_take_message() {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  std::string msg = str_of(v);
  Py_XDECREF(t);
  Py_XDECREF(v);
  Py_XDECREF(tb);
  return msg;
}

// Created on first call and kept for the process. It derives from BaseException, so a plain
// "except Exception" in user code does not catch it.
PyObject* internal_error_type() {
  static PyObject* t = PyErr_NewException("qorvel.InternalError", PyExc_BaseException, nullptr);
  return t;
}

// Borrowed references to the built-in types. Runtime and any kind not listed become RuntimeError.
PyObject* exc_type(ErrKind kind) {
  switch (kind) {
    case ErrKind::Value: return PyExc_ValueError;
    case ErrKind::Type: return PyExc_TypeError;
    case ErrKind::IO: return PyExc_OSError;
    case ErrKind::Index: return PyExc_IndexError;
    case ErrKind::Overflow: return PyExc_OverflowError;
    case ErrKind::Memory: return PyExc_MemoryError;
    case ErrKind::Interrupt: return PyExc_KeyboardInterrupt;
    default: return PyExc_RuntimeError;
  }
}

// Default-kind errors whose text is the interruption message reach Python as KeyboardInterrupt.
PyObject* kernel_error_to_pyerr(const std::string& msg) {
  return is_interruption_message(msg) ? PyExc_KeyboardInterrupt : PyExc_RuntimeError;
}

// The length is passed explicitly, so the message need not be NUL-terminated; if the str cannot be
// made, its own creation error stays pending instead.
static void set_error(PyObject* type, const std::string& msg) {
  PyObject* s = PyUnicode_FromStringAndSize(msg.data(), static_cast<Py_ssize_t>(msg.size()));
  if (!s) return;
  PyErr_SetObject(type, s);
  Py_DECREF(s);
}

void restore_stored_exception() {
  if (t_stored.type) {
    PyErr_Restore(t_stored.type, t_stored.value, t_stored.tb);
    t_stored = {};
  }
}

// OSError(errno, description, filename): the subclass of the errno, and the
// message "[Errno {n}] {description}: '{filename}'".
static void set_os_error(const Error& e) {
  // Decoded with the filesystem encoding, so names that are not valid UTF-8 keep their bytes.
  PyObject* name = PyUnicode_DecodeFSDefaultAndSize(e.filename.data(), static_cast<Py_ssize_t>(e.filename.size()));
  if (!name) return;
  // Calling OSError with an errno returns the matching subclass, for example FileNotFoundError for
  // ENOENT.
  PyObject* exc = PyObject_CallFunction(PyExc_OSError, "is#O", e.os_errno, e.msg.data(),
                                        static_cast<Py_ssize_t>(e.msg.size()), name);
  Py_DECREF(name);
  if (!exc) return;
  // Raised under the instance's own type, so "except FileNotFoundError" matches.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
}

// Order of cases: an IO error carrying both errno and filename becomes a full OSError; PyErrSet
// restores the exception handed over by ~PyProgress; Default becomes RuntimeError or
// KeyboardInterrupt; every other kind goes through exc_type. An IO error missing errno or filename
// gets a plain OSError carrying only the message.
void raise_error(const Error& e, bool plain_runtime) {
  if (e.kind == ErrKind::IO && e.os_errno != 0 && !e.filename.empty()) {
    set_os_error(e);
    return;
  }
  if (e.kind == ErrKind::PyErrSet) {
    restore_stored_exception();
    // Guarantees that an exception is set even when nothing was stored and nothing is pending, so
    // a null return to Python never comes without one.
    if (!PyErr_Occurred()) set_error(PyExc_RuntimeError, e.msg.empty() ? "unknown error" : e.msg);
    return;
  }
  if (e.kind == ErrKind::Default) {
    set_error(plain_runtime ? PyExc_RuntimeError : kernel_error_to_pyerr(e.msg), e.msg);
    return;
  }
  set_error(exc_type(e.kind), e.msg);
}

Error shape_error_to_runtime_error(int code) {
  static constexpr const char* kNames[] = {"IncompatibleShape", "IncompatibleLayout", "RangeLimited",
                                           "OutOfBounds", "Unsupported", "Overflow"};
  static constexpr const char* kDesc[] = {"incompatible shapes", "incompatible memory layout",
                                          "the shape does not fit in type limits",
                                          "out of bounds indexing", "unsupported operation",
                                          "arithmetic overflow"};
  // Codes 1–6 index the tables; any other code falls to entry 4, "Unsupported". For example, code
  // 3 gives "ShapeError/RangeLimited: the shape does not fit in type limits".
  const int i = (code >= 1 && code <= 6) ? code - 1 : 4;
  return err(ErrKind::Runtime, fmt::format("ShapeError/{}: {}", kNames[i], kDesc[i]));
}

void throw_array_copy_error(const char* name, size_t count, size_t elem_bytes) {
  size_t bytes = 0;
  // If count × elem_bytes overflows size_t, the text shows both factors instead of a wrapped
  // product: for example "4611686018427387904 x 8".
  const std::string size = __builtin_mul_overflow(count, elem_bytes, &bytes)
                               ? fmt::format("{} x {}", count, elem_bytes)
                               : fmt::format("{}", bytes);
  if (name) throw AllocationError(fmt::format("argument '{}': cannot allocate {} bytes for a copy of the array", name, size));
  throw AllocationError(fmt::format("cannot allocate {} bytes for a copy of an array", size));
}

// Must be called from inside a catch block, since it rethrows the active exception. It returns
// nullptr for the C-API return value. std::length_error is caught before std::exception, so it
// becomes MemoryError and not InternalError.
PyObject* handle_cpp_exception() {
  try {
    throw;
  } catch (const AllocationError& ex) {
    PyErr_SetString(PyExc_MemoryError, ex.what());
  } catch (const std::bad_alloc&) {
    // Code that throws without saying what it wanted: still not a bare
    // MemoryError.
    PyErr_SetString(PyExc_MemoryError, "cannot allocate memory for the call's buffers");
  } catch (const ThreadStartError& ex) {
    PyErr_SetString(PyExc_RuntimeError, ex.what());
  } catch (const std::length_error& ex) {
    // A container asked for more elements than it can ever hold: memory that
    // cannot be had, not a broken invariant.
    PyErr_SetString(PyExc_MemoryError, ex.what());
  } catch (const std::exception& ex) {
    PyErr_SetString(internal_error_type(), ex.what());
  } QV_PASS_THREAD_EXIT catch (...) {
    PyErr_SetString(internal_error_type(), "internal error");
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Conversions.

bool convert_bool(PyObject* o, bool& out, ConvError& e) {
  // Python bools match by identity with Py_True.
  if (PyBool_Check(o)) { out = (o == Py_True); return true; }
  // NumPy bool scalars: through their truth value.
  const std::string tn = type_name(o);
  // The name is only a cheap filter; the __module__ check confirms the type is NumPy's, so a user
  // class named "bool" is still refused.
  if (tn == "bool" || tn == "bool_") {
    PyObject* mod = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__module__");
    const bool is_numpy = mod && str_of(mod) == "numpy";
    Py_XDECREF(mod);
    if (!mod) PyErr_Clear();
    if (is_numpy) {
      int t = PyObject_IsTrue(o);
      if (t < 0) { e = {PyExc_TypeError, pyerr_take_message()}; return false; }
      out = t != 0;
      return true;
    }
  }
  e = {PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyBool'", tn)};
  return false;
}

// The pending exception of a failed numeric conversion (a user's __index__ or
// __float__ may raise anything): its text, under the built-in type it derives
// from, since ConvError keeps the type by plain pointer.
static ConvError take_conversion_error() {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyObject* type = PyExc_TypeError;
  // The first match in this order wins. Any other exception, such as a RuntimeError raised by a
  // user's __index__, is reported as TypeError with its text.
  for (PyObject* base : {PyExc_OverflowError, PyExc_ValueError, PyExc_TypeError})
    if (t && PyErr_GivenExceptionMatches(t, base)) { type = base; break; }
  ConvError e{type, str_of(v)};
  Py_XDECREF(t);
  Py_XDECREF(v);
  Py_XDECREF(tb);
  return e;
}

static bool index_of(PyObject* o, PyObj& out, ConvError& e) {
  // Accepts int and anything with __index__; a float such as 3.0 is refused with TypeError.
  PyObject* i = PyNumber_Index(o);
  if (!i) {
    e = take_conversion_error();
    return false;
  }
  out = PyObj::steal(i);
  return true;
}

bool convert_i64(PyObject* o, int64_t& out, ConvError& e) {
  PyObj i;
  if (!index_of(o, i, e)) return false;
  long long v = PyLong_AsLongLong(i.get());
  // -1 is a valid result, so only PyErr_Occurred separates it from failure; for example 2**63
  // gives OverflowError.
  if (v == -1 && PyErr_Occurred()) {
    e = {PyExc_OverflowError, pyerr_take_message()};
    return false;
  }
  out = v;
  return true;
}

bool convert_u64(PyObject* o, uint64_t& out, ConvError& e) {
  PyObj i;
  if (!index_of(o, i, e)) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
  // Negative ints fail here too: -1 is reported as OverflowError, not TypeError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    e = {PyExc_OverflowError, pyerr_take_message()};
    return false;
  }
  out = v;
  return true;
}

bool convert_f64(PyObject* o, double& out, ConvError& e) {
  // Accepts floats, ints and objects with __float__ or __index__; -1.0 is a valid value, hence the
  // PyErr_Occurred check.
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    e = take_conversion_error();
    return false;
  }
  out = v;
  return true;
}

bool convert_str(PyObject* o, std::string& out, ConvError& e) {
  if (!PyUnicode_Check(o)) {
    e = {PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyString'", type_name(o))};
    return false;
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (!s) {
    // A str holding a lone surrogate has no UTF-8 form: a bad value, raised
    // as ValueError with the codec's text (a UnicodeEncodeError cannot be
    // made from a message alone).
    e = {PyExc_ValueError, pyerr_take_message()};
    return false;
  }
  // The length comes from the API, so embedded NULs are kept; convert_path is the one that refuses
  // them.
  out.assign(s, static_cast<size_t>(len));
  return true;
}

static constexpr const char* kEmbeddedNul = "embedded null byte";

bool convert_path(PyObject* o, std::string& out, ConvError& e) {
  if (!convert_str(o, out, e)) return false;
  // A C-level path ends at its first NUL and would name a different file, so such text is refused
  // as ValueError.
  if (out.find('\0') != std::string::npos) {
    e = {PyExc_ValueError, kEmbeddedNul};
    return false;
  }
  return true;
}

// The same NUL rule for text already converted, returned as a Status that names the argument.
Status check_path_arg(std::string_view text, const char* name) {
  if (text.find('\0') == std::string_view::npos) return ok_status();
  return err(ErrKind::Value, fmt::format("argument '{}': {}", name, kEmbeddedNul));
}

// Every failure becomes nullopt with the error cleared: for example a str, or an object without
// __float__.
std::optional<double> py_lenient_f64(PyObj value) {
  const double v = PyFloat_AsDouble(value.get());
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

// Negatives, values above 2**64-1, and floats (which have no __index__) all become nullopt.
std::optional<uint64_t> py_lenient_usize(PyObj value) {
  PyObj i = PyObj::steal(PyNumber_Index(value.get()));
  if (!i) {
    PyErr_Clear();
    return std::nullopt;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<uint64_t>(v);
}

// Non-str values and strs without a UTF-8 form (lone surrogates) become nullopt.
std::optional<std::string> py_lenient_string(PyObj value) {
  if (!PyUnicode_Check(value.get())) return std::nullopt;
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(value.get(), &len);
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(s, static_cast<size_t>(len));
}

namespace {
// For example 1 → "1 dimension", 0 → "0 dimensions", 2 → "2 dimensions".
std::string dimensions(int ndim) { return fmt::format("{} dimension{}", ndim, ndim == 1 ? "" : "s"); }
}  // namespace

// Only an array of exactly ndim dimensions and an equivalent dtype passes; out is the argument
// itself, borrowed, with no new reference taken.
bool convert_array(PyObject* o, int npy_type, int ndim, PyArrayObject*& out, ConvError& e) {
  PyArray_Descr* want = PyArray_DescrFromType(npy_type);
  if (PyArray_Check(o)) {
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    if (PyArray_NDIM(a) == ndim && PyArray_EquivTypes(PyArray_DESCR(a), want)) {
      Py_XDECREF(reinterpret_cast<PyObject*>(want));
      out = a;
      return true;
    }
  }
  // Nothing is cast: the message names the element type and dimensions
  // wanted, and what was given (NumPy's names, "float32", ">f8", "<U3").
  const std::string type = str_of(reinterpret_cast<PyObject*>(want));
  // The article follows the first letter of NumPy's name: "an int64", "an object", "a float32". A
  // full message reads "expected a float64 ndarray of 2 dimensions, got int32 with 1 dimension".
  const bool vowel = !type.empty() && (type[0] == 'i' || type[0] == 'o');  // "an int64", "a uint8"
  const std::string wanted = fmt::format("expected {} {} ndarray of {}", vowel ? "an" : "a", type, dimensions(ndim));
  Py_XDECREF(reinterpret_cast<PyObject*>(want));
  if (PyArray_Check(o)) {
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    e = {PyExc_TypeError, fmt::format("{}, got {} with {}", wanted,
                                      str_of(reinterpret_cast<PyObject*>(PyArray_DESCR(a))),
                                      dimensions(PyArray_NDIM(a)))};
  } else {
    e = {PyExc_TypeError, fmt::format("{}, got a '{}' object", wanted, type_name(o))};
  }
  return false;
}

bool align_array(PyArrayObject* a, bool writable, PyObj& copy, ConvError& e) {
  // Aligned arrays pass untouched. Writable ones are refused, because writes into a copy would
  // never reach the caller's array. Read-only ones get a C-order copy held in `copy`, which the
  // caller must then read instead of `a`.
  if (PyArray_ISALIGNED(a)) return true;
  if (writable) {
    e = {PyExc_TypeError, "array is not aligned to its element size (pass an aligned copy)"};
    return false;
  }
  PyObject* c = PyArray_NewCopy(a, NPY_CORDER);
  if (!c) {
    e = {PyExc_MemoryError, pyerr_take_message()};
    return false;
  }
  copy = PyObj::steal(c);
  return true;
}

bool convert_sequence(PyObject* o, std::vector<PyObj>& items, ConvError& e) {
  // A str is a sequence but is refused, so that "abc" is not taken as three one-letter items.
  if (PyUnicode_Check(o)) {
    e = {PyExc_TypeError, "Can't extract `str` to `Vec`"};
    return false;
  }
  if (!PySequence_Check(o)) {
    e = {PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'Sequence'", type_name(o))};
    return false;
  }
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    e = {PyExc_TypeError, pyerr_take_message()};
    return false;
  }
  items.clear();
  items.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* it = PySequence_GetItem(o, i);
    if (!it) {
      e = {PyExc_TypeError, pyerr_take_message()};
      return false;
    }
    // Each item is a new reference owned by `items`. On a failure partway, the items collected so
    // far stay in the vector.
    items.push_back(PyObj::steal(it));
  }
  return true;
}

bool convert_tuple_items(PyObject* o, size_t n, std::vector<PyObj>& items, ConvError& e) {
  // PyTuple_Check also admits tuple subclasses. The items are borrowed, so the tuple must outlive
  // `items`.
  if (!PyTuple_Check(o)) {
    e = {PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyTuple'", type_name(o))};
    return false;
  }
  const auto len = static_cast<size_t>(PyTuple_Size(o));
  if (len != n) {
    e = {PyExc_TypeError, fmt::format("expected tuple of length {}, but got tuple of length {}", n, len)};
    return false;
  }
  items.clear();
  for (size_t i = 0; i < n; ++i) items.push_back(PyObj::borrow(PyTuple_GetItem(o, static_cast<Py_ssize_t>(i))));
  return true;
}

// Wraps `data` as a C-contiguous array without copying. The reference to `owner` is consumed on
// every path: it becomes the array's base, which keeps the buffer alive, or it is released on
// failure (PyArray_SetBaseObject steals it even when it fails).
PyObject* make_array_from_buffer(int npy_type, size_t elem_size, void* data,
                                 std::vector<size_t> const& shape, PyObject* owner) {
  std::vector<npy_intp> dims(shape.begin(), shape.end());
  PyObject* arr = PyArray_New(&PyArray_Type, static_cast<int>(dims.size()), dims.data(), npy_type,
                              nullptr, data, static_cast<int>(elem_size), NPY_ARRAY_CARRAY, nullptr);
  if (!arr) {
    Py_DECREF(owner);
    return nullptr;
  }
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), owner) < 0) {
    Py_DECREF(arr);
    return nullptr;
  }
  return arr;
}

PyObject* ToPy<Dict>::conv(Dict d) {
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (auto& [k, v] : d.items) {
    // A null value or a failed insertion discards the whole dict and returns null.
    if (!v || PyDict_SetItemString(dict, k.c_str(), v.get()) < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

// ---------------------------------------------------------------------------
// The end of the interpreter.

namespace {
// Set by the exit hook, on the thread that finalises the interpreter. Python
// runs exit hooks before it starts ending the other threads.
std::atomic<bool> g_ending{false};
// The finalising thread keeps working after the hook, so must_park exempts it. It is stored before
// g_ending, so any thread that sees g_ending set also sees this id.
std::atomic<std::thread::id> g_finalising_thread{};
// Threads between their look at g_ending and the lock in their hands.
std::atomic<int> g_taking_lock{0};

bool must_park() {
  return g_ending.load() && g_finalising_thread.load() != std::this_thread::get_id();
}

// Counts the caller as taking the lock for its life; parks it when the end
// has begun. Seen together with the hook's store (both sequentially
// consistent), either the thread sees the end and never asks Python, or the
// hook sees the thread and lets it through first.
struct TakingLock {
  TakingLock() {
    // The thread counts itself before looking at g_ending. If it must park, it uncounts itself
    // first, so the hook's wait loop is not held up by a thread that will never take the lock.
    g_taking_lock.fetch_add(1);
    if (must_park()) {
      g_taking_lock.fetch_sub(1);
      park_thread();
    }
  }
  ~TakingLock() { g_taking_lock.fetch_sub(1); }
};

PyObject* interpreter_ending(PyObject*, PyObject*) {
  g_finalising_thread.store(std::this_thread::get_id());
  g_ending.store(true);
  // Threads already on their way to the lock get it (and give it back)
  // before the end goes on; none starts after this.
  while (g_taking_lock.load() > 0) {
    Py_BEGIN_ALLOW_THREADS
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}

// A no-argument C function, registered with atexit by watch_interpreter_end.
PyMethodDef g_ending_def = {"_qorvel_interpreter_ending", interpreter_ending, METH_NOARGS, nullptr};
}  // namespace

void park_thread() {
  // pause() returns after each signal handler, so the loop keeps the thread stopped for good. It
  // never returns or unwinds, so no destructor of the thread's frames runs.
  for (;;) ::pause();
}

namespace {
// Locks the calling thread gave up in nogil and has not taken back yet.
thread_local int t_released = 0;
}  // namespace

PyThreadState* release_lock() {
  // The count lets ensure_lock tell a thread inside nogil apart from one that still holds the
  // lock; each call must be matched by take_lock_back on the same thread.
  ++t_released;
  return PyEval_SaveThread();
}

void take_lock_back(PyThreadState* ts) {
  // The TakingLock spans the restore, so the exit hook waits for this thread, and the count drops
  // only once the lock is held again.
  TakingLock taking;
  try {
    PyEval_RestoreThread(ts);
  } QV_PARK_ON_THREAD_EXIT
  --t_released;
}

PyGILState_STATE ensure_lock() {
  // A Python thread outside nogil holds the lock already (a function that
  // keeps it for its whole call): Ensure only counts, and the thread must not
  // park with the lock in its hands.
  if (t_released == 0 && PyGILState_GetThisThreadState() != nullptr) return PyGILState_Ensure();
  // Threads without a Python state, or inside nogil, are counted and may park instead of entering
  // a finalising interpreter.
  TakingLock taking;
  try {
    return PyGILState_Ensure();
  } QV_PARK_ON_THREAD_EXIT
  park_thread();  // not reached
}

int watch_interpreter_end() {
  // A plain static: a repeat call returns 0 at once, and a failure leaves it unset so a later call
  // retries. -1 is returned with the import or call error still pending.
  static bool registered = false;
  if (registered) return 0;
  PyObject* hook = PyCFunction_New(&g_ending_def, nullptr);
  if (!hook) return -1;
  PyObject* atexit = PyImport_ImportModule("atexit");
  PyObject* r = atexit ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
  Py_XDECREF(atexit);
  Py_DECREF(hook);
  if (!r) return -1;
  Py_DECREF(r);
  registered = true;
  return 0;
}

// ---------------------------------------------------------------------------
// Progress.

PyProgress::~PyProgress() {
  // Only the Exception route ever fills exc_type_; otherwise nothing is handed on.
  if (!exc_type_) return;
  // An earlier exception on this thread that was never raised is dropped, so the latest progress
  // exception is the one raise_error restores.
  Py_XDECREF(t_stored.type);
  Py_XDECREF(t_stored.value);
  Py_XDECREF(t_stored.tb);
  // Ownership moves from this object to the thread-local; restore_stored_exception later hands it
  // to PyErr_Restore.
  t_stored = {exc_type_, exc_value_, exc_tb_};
}

namespace {
// "{type}: {str(value)}" of an exception ended at a progress point.
std::string progress_exception_text(PyObject* type, PyObject* value) {
  // Fallback for a null value or a failing str(); the result reads, for example, "ValueError: bad
  // input".
  std::string text = "<exception str() failed>";
  if (PyObject* s = value ? PyObject_Str(value) : nullptr) {
    Py_ssize_t len = 0;
    if (const char* c = PyUnicode_AsUTF8AndSize(s, &len)) text.assign(c, static_cast<size_t>(len));
    else PyErr_Clear();
    Py_DECREF(s);
  } else {
    PyErr_Clear();
  }
  return fmt::format("{}: {}", qualname_of(type), text);
}

// The message of an exception ended at a progress point in a message route:
// a KeyboardInterrupt (Ctrl+C seen by the signal check, or raised inside the
// callback) is the interruption message, so that it reaches Python as
// KeyboardInterrupt and never as a RuntimeError carrying its type name.
Error progress_exception_error(PyObject* type, PyObject* value) {
  // Subclasses of KeyboardInterrupt also map to the interruption error.
  if (type && PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt)) return interrupted_by_user_error();
  return err(progress_exception_text(type, value));
}
}  // namespace

namespace {
// f() with the interpreter lock taken through ensure_lock; a thread that the
// interpreter's end would unwind inside f is parked there instead.
template <class F>
Status under_lock(F&& f) {
  // ensure_lock may park the thread instead of returning, in which case f never runs.
  PyGILState_STATE g = ensure_lock();
  Status result = ok_status();
  try {
    result = f();
  } QV_PARK_ON_THREAD_EXIT
  PyGILState_Release(g);
  return result;
}
}  // namespace

Status PyProgress::run(bool call, uint64_t done, uint64_t total) {
  // The lock is taken on every call, even without a callback, because signals are checked here
  // too.
  return under_lock([&] { return run_locked(call, done, total); });
}

Status PyProgress::run_locked(bool call, uint64_t done, uint64_t total) {
  Status result = ok_status();
  bool from_signal = false;
  bool failed = false;
  // Pending signals come first: a Ctrl+C handler's KeyboardInterrupt ends the point before any
  // callback is made.
  if (PyErr_CheckSignals() < 0) {
    failed = true;
    from_signal = true;
  } else if (call && cb_.given()) {
    PyObject* r = PyObject_CallFunction(cb_.obj, "KK", static_cast<unsigned long long>(done),
                                        static_cast<unsigned long long>(total));
    if (r) Py_DECREF(r);
    else failed = true;
  }
  if (failed) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    // Normalising turns the fetched triple into a real exception instance, which later raising and
    // the type checks rely on.
    PyErr_NormalizeException(&t, &v, &tb);
    if (route_ == ProgressRoute::Exception) {
      // Keep the first exception for the calling thread to raise unchanged.
      if (!exc_type_) {
        exc_type_ = t;
        exc_value_ = v;
        exc_tb_ = tb;
      } else {
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
      }
      result = err(ErrKind::PyErrSet, "exception at progress point");
    } else {
      // In the MessageInterrupt route, a signal always becomes the interruption error, whatever
      // the handler raised; otherwise the type and text are turned into a message.
      if (from_signal && route_ == ProgressRoute::MessageInterrupt) {
        result = interrupted_by_user_error();
      } else {
        result = progress_exception_error(t, v);
      }
      Py_XDECREF(t);
      Py_XDECREF(v);
      Py_XDECREF(tb);
    }
  }
  return result;
}

Status PyProgress::point_rel(uint64_t done, uint64_t total, double rel) {
  return under_lock([&] { return point_rel_locked(done, total, rel); });
}

Status PyProgress::point_rel_locked(uint64_t done, uint64_t total, double rel) {
  Status result = ok_status();
  bool failed = PyErr_CheckSignals() < 0;
  if (!failed && cb_.given()) {
    const auto d = static_cast<unsigned long long>(done), t = static_cast<unsigned long long>(total);
    PyObject* r = PyObject_CallFunction(cb_.obj, "KKd", d, t, rel);
    // Any TypeError from the three-argument call leads to the retry with (done, total); if the
    // retry fails, its exception is the one reported.
    if (!r && PyErr_ExceptionMatches(PyExc_TypeError)) {
      // A callback that takes (done, total) only; the retry's error counts.
      PyErr_Clear();
      r = PyObject_CallFunction(cb_.obj, "KK", d, t);
    }
    if (r) Py_DECREF(r);
    else failed = true;
  }
  // This path has no Exception route: every failure becomes a message Error.
  if (failed) {
    PyObject *et, *ev, *etb;
    PyErr_Fetch(&et, &ev, &etb);
    PyErr_NormalizeException(&et, &ev, &etb);
    result = progress_exception_error(et, ev);
    Py_XDECREF(et);
    Py_XDECREF(ev);
    Py_XDECREF(etb);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Signatures and argument binding.

namespace {
// Splits at commas outside quotes and brackets: "a, b=(1, 2), c='x,y'" gives ["a", "b=(1, 2)",
// "c='x,y'"]. A trailing empty part is dropped.
std::vector<std::string> split_signature(std::string_view sig) {
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  int depth = 0;
  for (char c : sig) {
    if (quote) {
      cur += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    if (c == '(' || c == '[') ++depth;
    if (c == ')' || c == ']') --depth;
    if (c == ',' && depth == 0) {
      out.emplace_back(trim_ws(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  auto last = std::string(trim_ws(cur));
  if (!last.empty()) out.push_back(last);
  return out;
}

// Default values are Python literals; evaluated once at registration.
PyObj eval_literal(const std::string& text) {
  // Evaluated with fresh globals holding only the builtins, so None, True, 1e-3 or (1, 2) work but
  // module names do not. A failure throws at registration instead of at call time.
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", builtins);
  PyObject* code = Py_CompileString(text.c_str(), "<default>", Py_eval_input);
  PyObject* v = code ? PyEval_EvalCode(code, globals, globals) : nullptr;
  Py_XDECREF(code);
  Py_DECREF(globals);
  if (!v) {
    PyErr_Clear();
    throw std::logic_error("bad default literal: " + text);
  }
  return PyObj::steal(v);
}

std::string join_missing(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // ["a"] gives "'a'", ["a", "b"] gives "'a' and 'b'", and ["a", "b", "c"] gives "'a', 'b', and
    // 'c'".
    if (i > 0) out += (names.size() == 2) ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}
}  // namespace

// Parts without '=' count as required, wherever they stand. The doc starts with "name(a,
// b=1)\n--\n\n", the form CPython reads as the text signature. A parameter count that differs from
// arity throws.
void init_spec(FunctionSpec& spec, const char* name, const char* sig, size_t arity,
               const char* doc_text) {
  spec.name = name;
  spec.full_name = std::string(name) + "()";
  spec.params.clear();
  spec.n_required = 0;
  for (auto& part : split_signature(sig)) {
    ParamSpec p;
    auto eq = part.find('=');
    if (eq == std::string::npos) {
      p.name = part;
      ++spec.n_required;
    } else {
      p.name = std::string(trim_ws(std::string_view(part).substr(0, eq)));
      p.default_text = std::string(trim_ws(std::string_view(part).substr(eq + 1)));
      // "name=...=value": the signature shows "..." for the default value.
      std::string value_text = p.default_text;
      // For example "seed=...=None" shows "seed=..." in the signature while the default is None.
      if (value_text.starts_with("...=")) {
        value_text = std::string(trim_ws(std::string_view(value_text).substr(4)));
        p.default_text = "...";
      }
      // Released into the spec, which keeps the reference for the process; bind_arguments lends it
      // out as a borrowed slot.
      p.default_value = eval_literal(value_text).release();
    }
    spec.params.push_back(std::move(p));
  }
  if (spec.params.size() != arity)
    throw std::logic_error(fmt::format("{}: signature has {} parameters, function takes {}", name,
                                       spec.params.size(), arity));
  std::string s = std::string(name) + "(";
  for (size_t i = 0; i < spec.params.size(); ++i) {
    if (i) s += ", ";
    s += spec.params[i].name;
    if (spec.params[i].has_default()) s += "=" + spec.params[i].default_text;
  }
  spec.doc = s + ")\n--\n\n";
  if (doc_text) spec.doc += doc_text;
}

// slots must have one entry per parameter and be all null on entry, since a non-null slot means
// "already given". Positionals fill first, then keywords by name (found after args[nargs]), then
// defaults. Every slot is borrowed. For example, f(a, b=2) called with (1, a=3) reports multiple
// values for 'a'.
bool bind_arguments(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::vector<PyObject*>& slots) {
  const size_t n_params = spec.params.size();
  const size_t n_pos = static_cast<size_t>(nargs);
  if (n_pos > n_params) {
    const char* verb = n_pos == 1 ? "was" : "were";
    if (spec.n_required == n_params)
      PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given",
                   spec.full_name.c_str(), n_params, n_pos, verb);
    else
      PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zu %s given",
                   spec.full_name.c_str(), spec.n_required, n_params, n_pos, verb);
    return false;
  }
  for (size_t i = 0; i < n_pos; ++i) slots[i] = args[i];
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GetItem(kwnames, k);
      Py_ssize_t len = 0;
      const char* kname = PyUnicode_AsUTF8AndSize(key, &len);
      size_t idx = n_params;
      if (kname) {
        std::string_view kv(kname, static_cast<size_t>(len));
        for (size_t i = 0; i < n_params; ++i)
          if (spec.params[i].name == kv) { idx = i; break; }
      } else {
        // A key with no UTF-8 form matches no parameter and falls to the unexpected-keyword error,
        // which prints it through %U.
        PyErr_Clear();  // no parameter is named by a str without UTF-8 form
      }
      if (idx == n_params) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
                     spec.full_name.c_str(), key);
        return false;
      }
      if (slots[idx]) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                     spec.full_name.c_str(), kname);
        return false;
      }
      slots[idx] = args[nargs + k];
    }
  }
  std::vector<std::string> missing;
  for (size_t i = 0; i < n_params; ++i) {
    if (slots[i]) continue;
    if (spec.params[i].has_default()) slots[i] = spec.params[i].default_value;
    else missing.push_back(spec.params[i].name);
  }
  if (!missing.empty()) {
    // For example "f() missing 2 required positional arguments: 'x' and 'y'".
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", spec.full_name.c_str(),
                 missing.size(), missing.size() == 1 ? "argument" : "arguments",
                 join_missing(missing).c_str());
    return false;
  }
  return true;
}

namespace {
// Byte extent [lo, hi) of an array's elements; empty for an empty array.
std::pair<const char*, const char*> array_extent(PyArrayObject* a) {
  const char* base = static_cast<const char*>(PyArray_DATA(a));
  const char* lo = base;
  const char* hi = base + PyArray_ITEMSIZE(a);
  if (PyArray_SIZE(a) == 0) hi = lo;
  for (int d = 0; d < PyArray_NDIM(a) && hi > lo; ++d) {
    const npy_intp ext = (PyArray_DIMS(a)[d] - 1) * PyArray_STRIDES(a)[d];
    if (ext < 0) lo += ext; else hi += ext;
  }
  return {lo, hi};
}

constexpr const char* kHeldByAnotherCall = "array is already borrowed for writing by another call";

std::mutex& write_holds_mutex() {
  static std::mutex m;
  return m;
}
using HeldRanges = std::vector<std::pair<const char*, const char*>>;

// A forked child runs only the thread that forked: the holds of calls still
// running in the parent's other threads belong to no call of the child, and
// would refuse every write into those arrays for the child's whole life. The
// lock is taken across the fork (no hold is half made in the copy) and the
// child starts with none.
void write_holds_before_fork() { write_holds_mutex().lock(); }
void write_holds_after_fork_in_parent() { write_holds_mutex().unlock(); }
void write_holds_after_fork_in_child();

// Every range held by a running call; a few entries at most.
HeldRanges& write_holds_registry() {
  // Built on first use, which also installs the fork handlers before any hold exists. It is never
  // destroyed, so it stays usable during exit.
  static auto* r = [] {
    (void)::pthread_atfork(write_holds_before_fork, write_holds_after_fork_in_parent,
                           write_holds_after_fork_in_child);
    return new HeldRanges();
  }();
  return *r;
}

void write_holds_after_fork_in_child() {
  // The prepare handler locked the mutex before the fork, so the child inherits it locked and
  // releases it after clearing the parent's holds.
  write_holds_registry().clear();
  write_holds_mutex().unlock();
}
}  // namespace

// Ranges are half-open: [100,180) and [160,200) clash, while [100,160) and [160,200) do not. Empty
// arrays always pass and are never recorded. Any overlapping range in the registry refuses the
// hold, including one recorded by this same object.
bool WriteHolds::hold(PyArrayObject* a) {
  const auto [lo, hi] = array_extent(a);
  if (lo >= hi) return true;
  std::lock_guard<std::mutex> lock(write_holds_mutex());
  auto& reg = write_holds_registry();
  for (const auto& [l, h] : reg)
    if (lo < h && l < hi) return false;
  // Reserving first means the push into held_ cannot throw after the registry has changed, which
  // would leave an entry that no destructor removes.
  held_.reserve(held_.size() + 1);
  reg.emplace_back(lo, hi);
  held_.emplace_back(lo, hi);
  return true;
}

WriteHolds::~WriteHolds() {
  if (held_.empty()) return;
  std::lock_guard<std::mutex> lock(write_holds_mutex());
  auto& reg = write_holds_registry();
  // Removes one equal registry entry per range this object holds; overlap refusal keeps equal
  // ranges from two holders apart.
  for (const auto& r : held_) {
    auto it = std::find(reg.begin(), reg.end(), r);
    if (it != reg.end()) reg.erase(it);
  }
}

// The Status form, for arrays held outside check_array_borrows.
Status hold_for_writing(WriteHolds& holds, PyObject* array, const char* name) {
  if (holds.hold(reinterpret_cast<PyArrayObject*>(array))) return ok_status();
  return err(ErrKind::Value, fmt::format("argument '{}': {}", name, kHeldByAnotherCall));
}

// Skips None and non-array slots, and refuses a read-only array for a mutable parameter. Two
// read-only arguments may overlap; any overlap involving a mutable one is refused, naming the
// mutable argument (the first one when both are). Ranges held before a later failure stay in
// `holds` until it is destroyed.
bool check_array_borrows(const FunctionSpec& spec, const std::vector<PyObject*>& slots,
                         const std::vector<bool>& is_mut, const std::vector<bool>& is_array,
                         WriteHolds& holds) {
  struct Range { size_t param; const char* lo; const char* hi; bool mut; };
  std::vector<Range> ranges;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!is_array[i] || slots[i] == Py_None || !PyArray_Check(slots[i])) continue;
    auto* a = reinterpret_cast<PyArrayObject*>(slots[i]);
    if (is_mut[i] && !PyArray_ISWRITEABLE(a)) {
      PyErr_Format(PyExc_ValueError, "argument '%s': array is not writeable", spec.params[i].name.c_str());
      return false;
    }
    const auto [lo, hi] = array_extent(a);
    ranges.push_back({i, lo, hi, is_mut[i]});
  }
  for (size_t x = 0; x < ranges.size(); ++x)
    for (size_t y = x + 1; y < ranges.size(); ++y) {
      const auto& a = ranges[x];
      const auto& b = ranges[y];
      if (!(a.mut || b.mut) || a.lo >= a.hi || b.lo >= b.hi) continue;
      if (a.lo < b.hi && b.lo < a.hi) {
        const size_t p = a.mut ? a.param : b.param;
        PyErr_Format(PyExc_ValueError, "argument '%s': array is already borrowed by another argument",
                     spec.params[p].name.c_str());
        return false;
      }
    }
  for (const auto& r : ranges)
    if (r.mut && !holds.hold(reinterpret_cast<PyArrayObject*>(slots[r.param]))) {
      PyErr_Format(PyExc_ValueError, "argument '%s': %s", spec.params[r.param].name.c_str(), kHeldByAnotherCall);
      return false;
    }
  return true;
}

}  // namespace qv::py

// ---------------------------------------------------------------------------
// Classes.

namespace qv::py {

// The flag is 0 when free, a count of shared borrows when positive, and -1 when held exclusively.
// For example, with flag 2 an exclusive request fails with "Already borrowed".
bool acquire_borrow(int& flag, bool exclusive) {
  if (exclusive) {
    if (flag != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return false;
    }
    flag = -1;
  } else {
    if (flag < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return false;
    }
    ++flag;
  }
  return true;
}

static void raise_already_initialised(PyObject* self) {
  PyErr_Format(PyExc_RuntimeError, "%s is already initialised", type_name(self).c_str());
}

// An object that is already initialised cannot be initialised again; otherwise the init takes the
// exclusive borrow.
bool begin_init(PyObject* self, bool initialised, int& borrow) {
  if (initialised) {
    raise_already_initialised(self);
    return false;
  }
  return acquire_borrow(borrow, true);
}

bool require_initialised(PyObject* self, bool initialised) {
  if (!initialised) PyErr_Format(PyExc_RuntimeError, "%s is not initialised", type_name(self).c_str());
  return initialised;
}

// A tp_init that always raises.
int refuse_reinit(PyObject* self, PyObject*, PyObject*) {
  raise_already_initialised(self);
  return -1;
}

// Recasts a tuple-and-dict call into vectorcall layout: positionals, then keyword values in dict
// order, with kwnames holding the keys in that same order. Everything in flat is borrowed; each
// key gets its own reference, which PyTuple_SetItem steals. An empty dict leaves kwnames
// untouched.
bool flatten_call_args(PyObject* args, PyObject* kwds, std::vector<PyObject*>& flat, PyObj& kwnames) {
  const Py_ssize_t n = PyTuple_Size(args);
  if (n < 0) return false;
  flat.clear();
  for (Py_ssize_t i = 0; i < n; ++i) flat.push_back(PyTuple_GetItem(args, i));
  if (!kwds || PyDict_Size(kwds) == 0) return true;
  kwnames = PyObj::steal(PyTuple_New(PyDict_Size(kwds)));
  if (!kwnames) return false;
  Py_ssize_t pos = 0, k = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwds, &pos, &key, &value)) {
    Py_INCREF(key);
    PyTuple_SetItem(kwnames.get(), k++, key);
    flat.push_back(value);
  }
  return true;
}

void init_method_spec(FunctionSpec& spec, const char* cls, const char* name, const char* sig, size_t arity,
                      const char* doc_text) {
  init_spec(spec, name, sig, arity, doc_text);
  spec.full_name = fmt::format("{}.{}()", cls, name);
  const std::string open = std::string(name) + "(";
  const std::string rest = spec.doc.substr(open.size());
  // Adds CPython's "$self" marker: "bar(x)" becomes "bar($self, x)", and "bar()" becomes
  // "bar($self)".
  spec.doc = open + (rest.starts_with(")") ? "$self" : "$self, ") + rest;
}

void write_unraisable(const Error& e, PyObject* context) {
  PyObject *type, *value, *tb;
  // Any pending exception is put aside, e is raised only to be reported through the unraisable
  // hook, and the earlier state is put back unchanged.
  PyErr_Fetch(&type, &value, &tb);
  raise_error(e, false);
  PyErr_WriteUnraisable(context);
  PyErr_Restore(type, value, tb);
}

PyObject* build_class_type(const char* name, const std::string& doc, size_t basicsize, destructor dealloc,
                           newfunc tp_new, initproc tp_init, PyMethodDef* methods, PyGetSetDef* getset) {
  // The type keeps pointing at its name: keep the text for the process.
  const auto* full_name = new std::string(std::string("qorvel.") + name);
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  if (tp_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(tp_new)});
  slots.push_back({Py_tp_init, reinterpret_cast<void*>(tp_init)});
  if (!doc.empty()) slots.push_back({Py_tp_doc, const_cast<char*>(doc.c_str())});  // copied by the type
  slots.push_back({Py_tp_methods, methods});
  slots.push_back({Py_tp_getset, getset});
  slots.push_back({0, nullptr});
  PyType_Spec spec{};
  spec.name = full_name->c_str();
  spec.basicsize = static_cast<int>(basicsize);
  spec.itemsize = 0;
  // Without tp_new the type cannot be instantiated from Python. Heap types are immutable, so
  // Python code cannot reassign their attributes. The slot vector only needs to live through
  // PyType_FromSpec.
  spec.flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
               (tp_new ? 0 : Py_TPFLAGS_DISALLOW_INSTANTIATION);
  spec.slots = slots.data();
  return PyType_FromSpec(&spec);
}

}  // namespace qv::py
