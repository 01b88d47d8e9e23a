#!/usr/bin/env bash
# Runs one libFuzzer program of a build (<build>/fuzz/<target>) over a
# scratch copy of its corpus folders, so a run never writes into the source
# tree; crashes go to <build>/fuzz/<target>-crash-*.
#   run-fuzzer.sh BUILD TARGET [libFuzzer options]
# KELO_FUZZ_SCRATCH names the scratch folder and keeps it (scripts/fuzz.sh);
# unset, a temporary one is removed afterwards.
set -euo pipefail
build=$1
target=$2
shift 2
fuzzer=$build/fuzz/$target
conf=$fuzzer.conf
if [[ ! -x $fuzzer || ! -f $conf ]]; then
  echo "no fuzz target '$target' in $build/fuzz" >&2
  exit 2
fi
{
  read -r folderLine
  read -r optionLine || true
} < "$conf"
read -ra folders <<< "$folderLine"
read -ra options <<< "${optionLine:-}"

# The run's own temporary folder: what the target writes there goes with
# the run, however it ends (libFuzzer leaves at a crash without the exit
# handlers that remove a target's scratch).
runtmp=$(mktemp -d "${TMPDIR:-/tmp}/kelo-fuzz-run-$target.XXXXXX")
if [[ -n ${KELO_FUZZ_SCRATCH:-} ]]; then
  scratch=$KELO_FUZZ_SCRATCH
  mkdir -p "$scratch"
  trap 'rm -rf "$runtmp"' EXIT
else
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelo-fuzz-$target.XXXXXX")
  trap 'rm -rf "$scratch" "$runtmp"' EXIT
fi
export TMPDIR=$runtmp
# The clang build links the shared sanitizer run time, which the loader
# places after libstdc++; the check of that order would refuse to start.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"

# Seeds of different folders may share a name: each folder's get its own prefix.
n=0
for folder in "${folders[@]}"; do
  n=$((n + 1))
  [[ -d $folder ]] || continue
  for seed in "$folder"/*; do
    [[ -f $seed ]] && cp "$seed" "$scratch/$n-$(basename "$seed")"
  done
done
"$fuzzer" -timeout=20 -rss_limit_mb=4096 "${options[@]}" -artifact_prefix="$build/fuzz/$target-" "$@" "$scratch"
