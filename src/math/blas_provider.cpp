/*
 * Finds the library that every BLAS and LAPACK call of the module goes through. Images already
 * mapped into the process whose file name mentions OpenBLAS are tried first, with NumPy's ILP64
 * "scipy_" names on all of them before plain names. Only then is the system library opened by
 * name. A candidate is accepted only when all fourteen CBLAS and LAPACK symbols bind, while the
 * thread-count calls may stay null. blas_provider resolves once per process.
 */
#include "math/blas_provider.h"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>

#include "math/blas_runtime.h"
#include "stats/common.h"

namespace qv {

namespace {

// Looks `base` up under the naming of one provider kind: "scipy_" + base +
// "64_" for NumPy's ILP64 build (Fortran names keep their own underscore:
// dpotrf_ becomes scipy_dpotrf_64_), the plain name otherwise.
std::string symbol_name(const std::string& base, bool scipy) {
  if (!scipy) return base;
  return "scipy_" + base + "64_";
}

template <class F>
bool bind(void* h, F& slot, const std::string& base, bool scipy) {
  // The slot is written even when the lookup fails, so a missing symbol leaves it null.
  slot = reinterpret_cast<F>(dlsym(h, symbol_name(base, scipy).c_str()));
  return slot != nullptr;
}

template <class I>
bool bind_all(void* h, BlasFns<I>& f, bool scipy) {
  // The && chain stops at the first missing symbol, so later slots are never looked up for that
  // candidate.
  return bind(h, f.sgemm, "cblas_sgemm", scipy) && bind(h, f.dgemm, "cblas_dgemm", scipy) &&
         bind(h, f.ssyrk, "cblas_ssyrk", scipy) && bind(h, f.dsyrk, "cblas_dsyrk", scipy) &&
         bind(h, f.ddot, "cblas_ddot", scipy) && bind(h, f.daxpy, "cblas_daxpy", scipy) &&
         bind(h, f.dgemv, "cblas_dgemv", scipy) && bind(h, f.dpotrf, "dpotrf_", scipy) &&
         bind(h, f.dpotrs, "dpotrs_", scipy) && bind(h, f.dpotri, "dpotri_", scipy) &&
         bind(h, f.dgetrf, "dgetrf_", scipy) && bind(h, f.dgetrs, "dgetrs_", scipy) &&
         bind(h, f.dsyevd, "dsyevd_", scipy) && bind(h, f.dsyevr, "dsyevr_", scipy);
}

void bind_threads(void* h, BlasProvider& p, bool scipy) {
  // Either pointer may end up null, and that does not reject the provider.
  p.set_threads = reinterpret_cast<void (*)(int)>(
      dlsym(h, scipy ? "scipy_openblas_set_num_threads64_" : "openblas_set_num_threads"));
  p.get_threads = reinterpret_cast<int (*)()>(
      dlsym(h, scipy ? "scipy_openblas_get_num_threads64_" : "openblas_get_num_threads"));
}

// A provider from handle `h` under one naming, or nothing (the handle is then
// released).
std::optional<BlasProvider> try_bind(void* h, const std::string& path, bool scipy,
                                     BlasProviderSource source) {
  if (!h) return std::nullopt;
  BlasProvider p;
  p.source = source;
  p.path = path;
  p.ilp64 = scipy;
  // ilp64 records which table is filled: fns64 for scipy names, fns32 for plain names.
  const bool ok = scipy ? bind_all(h, p.fns64, true) : bind_all(h, p.fns32, false);
  if (!ok) {
    // For an RTLD_NOLOAD handle this only drops the reference just taken, and the image stays
    // mapped.
    dlclose(h);
    return std::nullopt;
  }
  bind_threads(h, p, scipy);
  return p;
}

bool names_openblas(const std::string& path) {
  const size_t slash = path.rfind('/');
  // Only the base name is tested, case-insensitively. For example, "/x/libOpenBLAS.so.0" becomes
  // "libopenblas.so.0" before the check.
  const std::string name = ascii_lower(slash == std::string::npos ? path : path.substr(slash + 1));
  return name.find("openblas") != std::string::npos && is_shared_object_name(name);
}

}  // namespace

std::optional<BlasProvider> resolve_blas_provider(const std::vector<std::string>& loaded_images,
                                                  const std::string& system_name) {
  // RTLD_NOLOAD: take a reference to an image already mapped, never map another.
  for (bool scipy : {true, false}) {
    for (const auto& path : loaded_images) {
      // A path with an embedded NUL is skipped, because c_str() would cut it short and name
      // another file.
      if (!names_openblas(path) || path.find('\0') != std::string::npos) continue;
      void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
      if (auto p = try_bind(h, path, scipy,
                            scipy ? BlasProviderSource::NumpyLoaded : BlasProviderSource::PlainLoaded))
        return p;
    }
  }
  if (system_name.empty() || system_name.find('\0') != std::string::npos) return std::nullopt;
  void* h = dlopen(system_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (auto p = try_bind(h, system_name, false, BlasProviderSource::SystemOpened)) return p;
  return std::nullopt;
}

const BlasProvider& blas_provider() {
  static std::once_flag once;
  static std::optional<BlasProvider> provider;
  // A failed resolution is cached as well, so every later call throws without trying again.
  std::call_once(once, [] { provider = resolve_blas_provider(loaded_images(), "libopenblas.so.0"); });
  if (!provider)
    throw std::runtime_error(
        "no BLAS library: neither NumPy's OpenBLAS nor libopenblas.so.0 could be loaded");
  return *provider;
}

const char* blas_provider_source_name(BlasProviderSource s) {
  switch (s) {
    case BlasProviderSource::NumpyLoaded:
      return "numpy";
    case BlasProviderSource::PlainLoaded:
      return "loaded";
    case BlasProviderSource::SystemOpened:
      return "system";
  }
  // Reached only for a value outside the enumerators.
  return "system";
}

}  // namespace qv
