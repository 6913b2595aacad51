#!/usr/bin/env bash
# Set-up, build and checks on a fresh Debian machine.
#   ./dev.sh quickstart   install what is missing, build, run the quick start
#   ./dev.sh test         install what is missing, build, run every test
set -euo pipefail
cd "$(dirname "$0")"

APT_PACKAGES=(build-essential cmake libopenblas-dev libtbb-dev libgtest-dev libeigen3-dev
              libdeflate-dev zlib1g-dev libfmt-dev plink2 plink1.9 bcftools gemma)
PIP_PACKAGES=(numpy scipy pytest pandas statsmodels scikit-build-core ninja bed-reader fastlmm)
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
PY="${PYTHON:-python3}"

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
  for p in "${PIP_PACKAGES[@]}"; do
    local mod="${p//-/_}"
    "$PY" -c "import importlib.util,sys; sys.exit(importlib.util.find_spec('$mod') is None)" \
      2>/dev/null || pmissing+=("$p")
  done
  if ((${#pmissing[@]})); then
    echo "installing Python packages: ${pmissing[*]}"
    "$PY" -m pip install -q "${pmissing[@]}"
  fi
}

build() {
  "$PY" -m pip install -q --no-build-isolation .
}

run_tests() {
  cmake -S . -B build/ctest -G Ninja -DQV_BUILD_TESTS=ON -DQV_BUILD_MODULE=OFF \
        -DPython_EXECUTABLE="$(command -v "$PY")" \
        -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/ctest
  (cd build/ctest && ctest --output-on-failure -j "$(nproc)" --no-tests=error)
  # Run from tests/ so the installed module, not the source tree, is imported.
  (cd tests && QV_BINDTEST_DIR="$PWD/../build/ctest" "$PY" -m pytest -q -p no:cacheprovider .)
}

case "${1:-}" in
  quickstart) ensure_deps; build; "$PY" examples/quickstart.py "${@:2}" ;;
  test) ensure_deps; build; run_tests ;;
  *) echo "usage: $0 quickstart|test" >&2; exit 2 ;;
esac
