#!/usr/bin/env bash
# Set-up, build and checks on a fresh Debian machine.
#   ./dev.sh quickstart   install what is missing, build, run the quick start
#   ./dev.sh test         install what is missing, build, run every test
set -euo pipefail
cd "$(dirname "$0")"

APT_PACKAGES=(build-essential cmake libopenblas-dev libtbb-dev libgtest-dev libeigen3-dev
              libdeflate-dev zlib1g-dev libfmt-dev libicu-dev plink2 plink1.9 bcftools gemma iqtree)
# A name=module entry gives the import name when it differs from the package's.
PIP_PACKAGES=(numpy scipy pytest pytest-xdist=xdist pandas statsmodels scikit-build-core ninja
              bed-reader fastlmm scikit-learn=sklearn)
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
PY="${PYTHON:-python3}"
# pytest in parallel processes, one per CPU this process may run on (nproc
# counts its affinity mask); an idle worker takes queued tests from the others.
PYTEST=("$PY" -m pytest -q -p no:cacheprovider -n "$(nproc)" --dist worksteal)

ensure_deps() {
  local missing=()
  for p in "${APT_PACKAGES[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing Debian packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" = 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
  local pmissing=()
  for entry in "${PIP_PACKAGES[@]}"; do
    local p="${entry%%=*}" mod="${entry#*=}"
    [ "$mod" = "$entry" ] && mod="${p//-/_}"
    "$PY" -c "import importlib.util,sys; sys.exit(importlib.util.find_spec('$mod') is None)" \
      2>/dev/null || pmissing+=("$p")
  done
  if ((${#pmissing[@]})); then
    echo "installing Python packages: ${pmissing[*]}"
    "$PY" -m pip install -q "${pmissing[@]}"
  fi
}

# Builds and installs the module; any further arguments go to pip (the test
# run builds the C++ tests in the same tree, so nothing is compiled twice).
build() {
  "$PY" -m pip install -q --no-build-isolation "$@" .
}

build_with_tests() {
  build -Cbuild-dir=build/ctest -Ccmake.define.QV_BUILD_TESTS=ON -Ccmake.define.QV_BUILD_MODULE=ON
}

# The C++ tests and the binding-test module were built with the installed
# module (build_with_tests).
run_tests() {
  (cd build/ctest && ctest --output-on-failure -j "$(nproc)" --no-tests=error)
  # Run from tests/ so the installed module, not the source tree, is imported.
  (cd tests && QV_BINDTEST_DIR="$PWD/../build/ctest/bindtest" "${PYTEST[@]}" .)
}

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
# The module, the binding-test module and the C++ tests are built in
# build/asan; pytest imports the module from there (it is never installed).
# Any report ends the process that hit it (no recovery), which fails its test
# or the whole run; AddressSanitizer's reports, also those of a test's
# subprocess, are kept under build/asan/reports and checked once more.
run_sanitized_tests() {
  # -O1: a third less compile time than the release build's -O2, and the
  # instrumented code is still fast enough for every test.
  local flags="-O1 -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g1"
  local dir="$PWD/build/asan"
  cmake -S . -B "$dir" -G Ninja -DQV_BUILD_TESTS=ON -DQV_BUILD_MODULE=ON \
        -DPython_EXECUTABLE="$(command -v "$PY")" -DCMAKE_BUILD_TYPE=Sanitize \
        "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" >/dev/null
  cmake --build "$dir"
  rm -rf "$dir/reports" && mkdir -p "$dir/reports"
  # allocator_may_return_null: an allocation that cannot be had is a null
  # pointer (MemoryError), as without the sanitizer. Leak checking is off: the
  # interpreter keeps its own objects alive until exit by design.
  export ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=0:halt_on_error=1:log_path=$dir/reports/asan"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$dir/reports/ubsan"
  local status=0
  (cd "$dir" && ctest --output-on-failure -j "$(nproc)" --no-tests=error) || status=1
  # The interpreter is not instrumented: the sanitizer runtime is preloaded
  # first, with the C++ runtime beside it, so that its interception of
  # exception throwing binds to the real functions at start-up. The pytest
  # workers inherit the preload and the options.
  local cxx="${CXX:-c++}"
  local preload
  preload="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libstdc++.so)"
  (cd tests && LD_PRELOAD="$preload" PYTHONPATH="$dir" QV_SANITIZED=1 QV_BINDTEST_DIR="$dir/bindtest" \
     "${PYTEST[@]}" .) || status=1
  # Warnings (an allocation refused under allocator_may_return_null) are
  # expected; an error report is a failure.
  local reports
  reports="$(grep -l -e 'ERROR: AddressSanitizer' -e 'runtime error:' -e 'SUMMARY: ' \
             "$dir"/reports/* 2>/dev/null || true)"
  if [ -n "$reports" ]; then
    echo "sanitizer reports:" >&2
    cat $reports >&2
    status=1
  fi
  return "$status"
}

case "${1:-}" in
  quickstart) ensure_deps; build; "$PY" examples/quickstart.py "${@:2}" ;;
  test) ensure_deps; build_with_tests; run_tests; run_sanitized_tests ;;
  *) echo "usage: $0 quickstart|test" >&2; exit 2 ;;
esac
