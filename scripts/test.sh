#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in the normal
# configuration, once under AddressSanitizer and UndefinedBehaviorSanitizer.
# A third configuration runs the suites labelled "threads" under ThreadSanitizer.
#   KELO_TSAN=0         skip the ThreadSanitizer configuration
#   KELO_NO_SANITIZE=1  skip both sanitizer configurations (local quick runs)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh

jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$top/build/.ccache}
export CCACHE_BASEDIR=$top
export CTEST_OUTPUT_ON_FAILURE=1

run_config() {
  local name=$1 label=$2; shift 2
  echo "=== $name"
  cmake -S . -B "build/$name" -G Ninja "$@" >/dev/null
  cmake --build "build/$name" -j"$jobs"
  if [[ -n "$label" ]]; then
    ctest --test-dir "build/$name" -j"$jobs" -L "$label" --timeout 600
  else
    ctest --test-dir "build/$name" -j"$jobs" --timeout 600
  fi
}

run_config release "" -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [[ "${KELO_NO_SANITIZE:-0}" != 1 ]]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_config sanitize "" -DCMAKE_BUILD_TYPE=Debug -DKELO_SANITIZE=ON -DKELO_BENCH=OFF -DKELO_FUZZ=ON
fi
if [[ "${KELO_NO_SANITIZE:-0}" != 1 && "${KELO_TSAN:-1}" != 0 ]]; then
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$top/scripts/tsan.supp \
    run_config tsan threads -DCMAKE_BUILD_TYPE=Debug -DKELO_TSAN=ON -DKELO_BENCH=OFF
fi
echo "=== all tests passed"
