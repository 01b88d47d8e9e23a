#!/usr/bin/env bash
# Runs test suites again and again beside a full CPU load, to find tests
# that depend on how fast threads run. A tool for developers before they
# land thread or timer work, not a CI step; it reports failures only.
#   scripts/stress-tests.sh [-c CONFIG] [-n REPEATS] [-L LABEL | -R REGEX] [-j JOBS]
#   -c  release, sanitize (default) or tsan; built first
#   -n  runs of each test, stopping at its first failure (default 5)
#   -L  CTest label of the suites to run (default threads)
#   -R  CTest regular expression of the tests to run, instead of a label
#   -j  tests run at once (default: the number of cores)
# One busy process per core runs beside the tests; the script starts them
# and ends them, by their process ids, also when it fails or is stopped
# (SIGINT, SIGTERM: the load and the tests end at once).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

config=sanitize
repeats=5
label=threads
regex=""
jobs=$(nproc)
while getopts "c:n:L:R:j:h" opt; do
  case $opt in
    c) config=$OPTARG ;;
    n) repeats=$OPTARG ;;
    L) label=$OPTARG ;;
    R) regex=$OPTARG; label="" ;;
    j) jobs=$OPTARG ;;
    *) sed -n '2,12s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done

scripts/test-sshd.sh
source scripts/configs.sh
kelo_config "$config"
kelo_use_ccache "$top"
build=build/$config
cmake -S . -B "$build" -G Ninja "${kelo_cmake_args[@]}" >/dev/null
# The load is not running yet: the build gets the machine.
cmake --build "$build" -j"$jobs"

load_pids=()
ctest_pid=""
# ctest runs in a session of its own, so that its whole process group (the
# tests and what they started) ends with it.
stop_ctest() {
  [[ -n $ctest_pid ]] || return 0
  kill -TERM -- -"$ctest_pid" 2>/dev/null || true
  local waited
  for waited in $(seq 50); do
    kill -0 -- -"$ctest_pid" 2>/dev/null || break
    sleep 0.2
  done
  kill -KILL -- -"$ctest_pid" 2>/dev/null || true
  wait "$ctest_pid" 2>/dev/null || true
  ctest_pid=""
}
stop_load() {
  local pid
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  load_pids=()
}
trap 'stop_ctest; stop_load' EXIT
# bash runs a trap only once the foreground command has ended; ctest runs in
# the background and the script waits for it, so a signal acts at once.
trap 'exit 130' INT TERM
for _ in $(seq "$(nproc)"); do
  bash -c 'while :; do :; done' &
  load_pids+=($!)
done

selection=()
if [[ -n $regex ]]; then selection=(-R "$regex"); else selection=(-L "$label"); fi
echo "=== $config: ${selection[*]}, each test up to $repeats times, beside ${#load_pids[@]} busy processes"
status=0
setsid ctest --test-dir "$build" "${selection[@]}" -j"$jobs" --repeat until-fail:"$repeats" --timeout 600 \
  --output-on-failure --no-tests=error &
ctest_pid=$!
wait "$ctest_pid" || status=$?
ctest_pid=""
stop_load
if [[ $status -eq 0 ]]; then
  echo "=== no failure"
else
  echo "=== failures: see the list above" >&2
fi
exit "$status"
