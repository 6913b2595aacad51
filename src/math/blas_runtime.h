// Finding and opening OpenBLAS at run time (dlopen), and what the dynamic
// loader already holds. Used by the LAPACK dispatch of math/blas.cpp; exposed
// for tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "math/blas.h"

namespace qv {

// Ordered candidate paths; adding an empty or already present path does nothing.
class CandidateList {
 public:
  void add(const std::string& path);
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;
};

// Fortran LAPACK entry points with gfortran's hidden string lengths.
using DsyevdFn = void (*)(const char*, const char*, const int*, double*, const int*, double*,
                          double*, const int*, int*, const int*, int*, size_t, size_t);
using DsyevrFn = void (*)(const char*, const char*, const char*, const int*, double*, const int*,
                          const double*, const double*, const int*, const int*, const double*,
                          int*, double*, double*, const int*, int*, double*, const int*, int*,
                          const int*, int*, size_t, size_t, size_t);
using SetThreadsFn = void (*)(int);
using SetThreadsRefFn = void (*)(const int*);  // Fortran-style setter

struct OpenBlasRuntime {
  void* handle = nullptr;
  DsyevdFn dsyevd = nullptr;
  DsyevrFn dsyevr = nullptr;
  // Thread-count setter (optional): openblas_set_num_threads, else the
  // by-reference openblas_set_num_threads_.
  SetThreadsFn set_num_threads = nullptr;
  SetThreadsRefFn set_num_threads_ref = nullptr;
  std::string path;
};

// True for a shared-object file name: "*.so" or "*.so.<version>".
bool is_shared_object_name(const std::string& lower_name);
// Adds the OpenBLAS files of `dir` (preferred libopenblas.so / libopenblas.so.0
// first, then the other libopenblas*.so*, each group sorted by path).
void scan_openblas_dir(CandidateList& out, const std::string& dir);
// Every image the loader holds, each path once, in the loader's order.
std::vector<std::string> loaded_images();
// Paths of loaded images whose file name holds "openblas", in loader order.
std::vector<std::string> loaded_openblas_images();
// Directory of this library's image, when the loader knows it.
std::optional<std::string> module_directory();
// An OpenMP runtime (libomp/libgomp/libiomp) loaded from the package folders.
bool package_openmp_loaded();
// The candidate list of the first load for choice `c` (Auto or OpenBlas).
CandidateList openblas_candidates(LapackBackendChoice c);
// Opens the first candidate that opens; absent when none opens or the first
// lacks dsyevd_ or dsyevr_.
std::optional<OpenBlasRuntime> open_openblas_runtime(const CandidateList& candidates);
// The process's runtime, opened once by the first caller.
const std::optional<OpenBlasRuntime>& openblas_runtime();

}  // namespace qv
