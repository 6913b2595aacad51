/*
 * Builds an ordered list of OpenBLAS file paths and opens the first one the loader accepts, for
 * the LAPACK eigen drivers. Candidates come from images the dynamic loader already holds, two
 * environment variables, the package's own library folders and, for the explicit OpenBlas choice,
 * a conda prefix and system names. CandidateList keeps only the first occurrence of a path, so the
 * order of the add calls is the priority order. openblas_runtime resolves once per process, so
 * later changes to the environment or loaded images do not change its answer.
 */
#include "math/blas_runtime.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "stats/common.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

#if defined(__x86_64__)
// The multiarch directory for this architecture, tried before the bare names only under the
// OpenBlas choice; other architectures fall back to /usr/lib.
constexpr const char* kMultiarchLibDir = "/usr/lib/x86_64-linux-gnu";
#elif defined(__aarch64__)
constexpr const char* kMultiarchLibDir = "/usr/lib/aarch64-linux-gnu";
#else
constexpr const char* kMultiarchLibDir = "/usr/lib";
#endif

// Only ASCII letters are folded, so name matching is case-insensitive for ASCII only.
std::string file_name_lower(const std::string& path) {
  return ascii_lower(fs::path(path).filename().string());
}

bool is_directory(const std::string& p) {
  // The error_code overload makes a missing path or a permission failure read as false instead of
  // throwing.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_regular_file(const std::string& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Path prefix by whole components.
bool path_within(const fs::path& file, const fs::path& dir) {
  // Both paths are normalised lexically (symlinks are not resolved), then compared component by
  // component: /a/b.libs/libomp.so is within /a/b.libs but not within /a/b, because "b.libs" and
  // "b" are different components.
  auto f = file.lexically_normal(), d = dir.lexically_normal();
  auto fi = f.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++fi) {
    // A normalised "/a/b/" ends in an empty element; stopping there makes it match like "/a/b".
    if (di->empty() && std::next(di) == d.end()) break;  // trailing separator
    if (fi == f.end() || *fi != *di) return false;
  }
  return true;
}

// Package library folders: ".libs" beside the module, the module directory,
// and "qorvel.libs" in its parent (the layouts of Linux wheels).
std::vector<std::string> package_library_folders(const std::string& module_dir) {
  std::vector<std::string> out{(fs::path(module_dir) / ".libs").string(), module_dir};
  const fs::path parent = fs::path(module_dir).parent_path();
  // The parent of "/" is "/" itself, so the check keeps the root from adding a folder beside
  // itself.
  if (!parent.empty() && parent != fs::path(module_dir)) out.push_back((parent / "qorvel.libs").string());
  return out;
}

// QV_OPENBLAS_LIB_PATH / OPENBLAS_LIB_PATH: a directory to scan, or a file.
void add_env_path(CandidateList& out, const char* var) {
  // A value that is not valid UTF-8 or is only whitespace is ignored. A directory is scanned like
  // a package folder; anything else is added as written, existing or not, and dlopen decides
  // later.
  auto v = env_get(var);
  if (!v || !is_valid_utf8(*v)) return;
  const std::string t(trim_ws(*v));
  if (t.empty()) return;
  if (is_directory(t)) scan_openblas_dir(out, t);
  else out.add(t);
}

}  // namespace

// Every image the loader holds, each path once, in the loader's order.
std::vector<std::string> loaded_images() {
  std::vector<std::string> out;
  // The callback returns 0 so iteration continues over every image; the main program's entry has
  // an empty name and is skipped, and a repeated path keeps its first position.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto& v = *static_cast<std::vector<std::string>*>(data);
        if (info->dlpi_name && info->dlpi_name[0]) {
          std::string p(info->dlpi_name);
          if (std::find(v.begin(), v.end(), p) == v.end()) v.push_back(std::move(p));
        }
        return 0;
      },
      &out);
  return out;
}

void CandidateList::add(const std::string& path) {
  if (path.empty() || std::find(paths_.begin(), paths_.end(), path) != paths_.end()) return;
  paths_.push_back(path);
}

bool is_shared_object_name(const std::string& name) {
  if (name.ends_with(".so")) return true;
  const size_t p = name.rfind(".so.");
  // Nothing after ".so." is no version: "libopenblas.so." is false, "libopenblas.so.0.3" true,
  // "libfoo.so.x" false.
  if (p == std::string::npos || p + 4 >= name.size()) return false;
  return std::all_of(name.begin() + static_cast<ptrdiff_t>(p + 4), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

void scan_openblas_dir(CandidateList& out, const std::string& dir) {
  if (!is_directory(dir)) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::string> preferred, rest;
  // Entries go to the output only after the loop, so an iteration error drops everything found in
  // this directory.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string path = it->path().string();
    const std::string raw_name = it->path().filename().string();
    // is_regular_file follows symlinks, so a link to an OpenBLAS file counts.
    if (!is_regular_file(path) || !is_valid_utf8(raw_name)) continue;
    const std::string name = ascii_lower(raw_name);
    if (!name.starts_with("libopenblas") || !is_shared_object_name(name)) continue;
    (name == "libopenblas.so" || name == "libopenblas.so.0" ? preferred : rest).push_back(path);
  }
  // Sorting by full path makes the order independent of directory iteration order.
  std::sort(preferred.begin(), preferred.end());
  std::sort(rest.begin(), rest.end());
  for (auto& p : preferred) out.add(p);
  for (auto& p : rest) out.add(p);
}

std::vector<std::string> loaded_openblas_images() {
  std::vector<std::string> out;
  for (auto& p : loaded_images()) {
    const std::string name = file_name_lower(p);
    // Any file name containing "openblas" qualifies, broader than the "libopenblas" prefix a
    // directory scan requires.
    if (name.find("openblas") != std::string::npos && is_shared_object_name(name)) out.push_back(p);
  }
  return out;
}

std::optional<std::string> module_directory() {
  // dladdr on this function's own address yields the image holding this code; a relative name is
  // made absolute against the current directory, or kept as is on failure.
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&module_directory), &info) || !info.dli_fname ||
      !info.dli_fname[0])
    return std::nullopt;
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(info.dli_fname), ec);
  if (ec) p = fs::path(info.dli_fname);
  return p.parent_path().string();
}

bool package_openmp_loaded() {
  auto dir = module_directory();
  if (!dir) return false;
  std::vector<std::string> folders;
  for (auto& f : package_library_folders(*dir))
    if (is_directory(f) && std::find(folders.begin(), folders.end(), f) == folders.end())
      folders.push_back(f);
  if (folders.empty()) return false;
  for (auto& img : loaded_images()) {
    const std::string name = file_name_lower(img);
    if (!name.starts_with("libomp") && !name.starts_with("libgomp") && !name.starts_with("libiomp"))
      continue;
    // A loaded OpenMP runtime counts only when its path lies inside one of the existing package
    // folders.
    for (auto& f : folders)
      if (path_within(fs::path(img), fs::path(f))) return true;
  }
  return false;
}

CandidateList openblas_candidates(LapackBackendChoice c) {
  CandidateList out;
  // Under Auto an already loaded OpenBLAS comes first, ahead of the environment paths; under
  // OpenBlas the environment paths come first.
  if (c == LapackBackendChoice::Auto)
    for (auto& p : loaded_openblas_images()) out.add(p);
  add_env_path(out, "QV_OPENBLAS_LIB_PATH");
  add_env_path(out, "OPENBLAS_LIB_PATH");
  if (c == LapackBackendChoice::OpenBlas)
    for (auto& p : loaded_openblas_images()) out.add(p);
  if (auto dir = module_directory())
    for (auto& f : package_library_folders(*dir)) scan_openblas_dir(out, f);
  // Only the explicit OpenBlas choice reaches the conda and system locations; Auto finds nothing
  // without a loaded, environment or package copy.
  if (c == LapackBackendChoice::OpenBlas) {
    if (auto prefix = env_get("CONDA_PREFIX")) {
      for (const char* name : {"libopenblas.so", "libopenblas.so.0", "libopenblasp-r0.3.32.so"}) {
        const std::string p = (fs::path(*prefix) / "lib" / name).string();
        std::error_code ec;
        if (fs::exists(p, ec)) out.add(p);
      }
    }
    out.add(std::string(kMultiarchLibDir) + "/libopenblas.so.0");
    out.add(std::string(kMultiarchLibDir) + "/libopenblas.so");
    // Bare names are resolved through the loader's search path, after the full multiarch paths.
    out.add("libopenblas.so.0");
    out.add("libopenblas.so");
  }
  return out;
}

std::optional<OpenBlasRuntime> open_openblas_runtime(const CandidateList& candidates) {
  for (const auto& path : candidates.paths()) {
    // A path with an embedded NUL would be cut short by c_str, so it is skipped.
    if (path.find('\0') != std::string::npos) continue;
    // RTLD_NOW resolves every symbol at open, so a library with missing dependencies fails here;
    // RTLD_LOCAL keeps its symbols out of the global namespace.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) continue;
    OpenBlasRuntime rt;
    rt.handle = h;
    rt.path = path;
    rt.dsyevd = reinterpret_cast<DsyevdFn>(dlsym(h, "dsyevd_"));
    rt.dsyevr = reinterpret_cast<DsyevrFn>(dlsym(h, "dsyevr_"));
    // Only the first library that opens is checked: when it lacks either driver the search ends
    // with nothing instead of trying the next candidate.
    if (!rt.dsyevd || !rt.dsyevr) {
      dlclose(h);
      return std::nullopt;
    }
    rt.set_num_threads = reinterpret_cast<SetThreadsFn>(dlsym(h, "openblas_set_num_threads"));
    if (!rt.set_num_threads)
      rt.set_num_threads_ref = reinterpret_cast<SetThreadsRefFn>(dlsym(h, "openblas_set_num_threads_"));
    return rt;
  }
  return std::nullopt;
}

const std::optional<OpenBlasRuntime>& openblas_runtime() {
  // The backend choice is read once, by the first caller; the static's initialisation runs once
  // even with concurrent first callers.
  static const std::optional<OpenBlasRuntime> rt =
      open_openblas_runtime(openblas_candidates(lapack_backend_choice()));
  return rt;
}

}  // namespace qv
