#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in the normal
# configuration, once under AddressSanitizer and UndefinedBehaviorSanitizer.
# A third configuration runs the suites labelled "threads" under ThreadSanitizer.
#   KELO_TSAN=0         skip the ThreadSanitizer configuration
#   KELO_NO_SANITIZE=1  skip both sanitizer configurations (local quick runs)
#   KELO_DROP_BUILDS=1  remove a configuration's build tree once its tests
#                       passed, so the disk holds one tree at a time (CI: the
#                       three trees take about 37 GB, the sanitizer one 20 GB)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh
scripts/test-sshd.sh

source scripts/configs.sh
jobs=$(nproc)
kelo_use_ccache "$top"
export CTEST_OUTPUT_ON_FAILURE=1

run_config() {
  local name=$1
  echo "=== $name"
  (
    kelo_config "$name"
    cmake -S . -B "build/$name" -G Ninja "${kelo_cmake_args[@]}" >/dev/null
    cmake --build "build/$name" -j"$jobs"
    ctest --test-dir "build/$name" -j"$jobs" ${kelo_label:+-L "$kelo_label"} --timeout 600
  )
  if [[ "${KELO_DROP_BUILDS:-0}" == 1 ]]; then
    rm -rf "build/$name"
  fi
}

# A full disk fails tests at random places; say how much room there was.
df -h "$top" /tmp | sed 's/^/disk: /'

run_config release
if [[ "${KELO_NO_SANITIZE:-0}" != 1 ]]; then
  run_config sanitize
fi
if [[ "${KELO_NO_SANITIZE:-0}" != 1 && "${KELO_TSAN:-1}" != 0 ]]; then
  run_config tsan
fi
echo "=== all tests passed"
