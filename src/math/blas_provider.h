// The library behind the "accelerate" back end, resolved at first use so that
// a process has one BLAS and one set of BLAS threads:
//   1. the OpenBLAS NumPy has loaded (its names carry the "scipy_" prefix and
//      "64_" suffix and take 64-bit integers);
//   2. an OpenBLAS already loaded with the plain names (32-bit integers);
//   3. the system's libopenblas.so.0, opened by name (a process without NumPy,
//      such as the C++ tests, or a NumPy built otherwise).
// The module links no BLAS itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// The C entry points, with I the provider's integer (int or int64_t). CBLAS
// codes are C enums, passed as int either way. Fortran routines take one
// hidden length per character argument.
template <class I>
struct BlasFns {
  using Int = I;
  void (*sgemm)(int, int, int, I, I, I, float, const float*, I, const float*, I, float, float*, I);
  void (*dgemm)(int, int, int, I, I, I, double, const double*, I, const double*, I, double, double*, I);
  void (*ssyrk)(int, int, int, I, I, float, const float*, I, float, float*, I);
  void (*dsyrk)(int, int, int, I, I, double, const double*, I, double, double*, I);
  double (*ddot)(I, const double*, I, const double*, I);
  void (*daxpy)(I, double, const double*, I, double*, I);
  void (*dgemv)(int, int, I, I, double, const double*, I, const double*, I, double, double*, I);
  void (*dpotrf)(const char*, const I*, double*, const I*, I*, size_t);
  void (*dpotrs)(const char*, const I*, const I*, const double*, const I*, double*, const I*, I*, size_t);
  void (*dpotri)(const char*, const I*, double*, const I*, I*, size_t);
  void (*dgetrf)(const I*, const I*, double*, const I*, I*, I*);
  void (*dgetrs)(const char*, const I*, const I*, const double*, const I*, const I*, double*, const I*,
                 I*, size_t);
  void (*dsyevd)(const char*, const char*, const I*, double*, const I*, double*, double*, const I*, I*,
                 const I*, I*, size_t, size_t);
  void (*dsyevr)(const char*, const char*, const char*, const I*, double*, const I*, const double*,
                 const double*, const I*, const I*, const double*, I*, double*, double*, const I*, I*,
                 double*, const I*, I*, const I*, I*, size_t, size_t, size_t);
};

enum class BlasProviderSource : uint8_t { NumpyLoaded, PlainLoaded, SystemOpened };

struct BlasProvider {
  BlasProviderSource source = BlasProviderSource::SystemOpened;
  std::string path;  // the image the functions come from
  bool ilp64 = false;
  BlasFns<int> fns32{};
  BlasFns<int64_t> fns64{};
  // The library's thread count (process-wide). Its
  // openblas_set_num_threads_local is not used: in the builds at hand it changes
  // the count every thread sees, NumPy's calls included.
  void (*set_threads)(int) = nullptr;
  int (*get_threads)() = nullptr;
};

// The resolution rule over the given loaded image paths (loader order), then
// `system_name` opened by name. Absent when no step yields a library with
// every function.
std::optional<BlasProvider> resolve_blas_provider(const std::vector<std::string>& loaded_images,
                                                  const std::string& system_name);

// The process's provider, resolved once by the first caller. Throws
// std::runtime_error when there is none (no OpenBLAS anywhere).
const BlasProvider& blas_provider();

// "numpy", "loaded" or "system", and the image path: for the platform notes.
const char* blas_provider_source_name(BlasProviderSource s);

}  // namespace qv
