#!/usr/bin/env bash
# Runs one libFuzzer target for as long as asked, over a copy of its corpus
# in a scratch folder that is kept (what it found stays there).
#   scripts/fuzz.sh TARGET SECONDS [BUILD]      BUILD defaults to build/sanitize
# The targets are built by the sanitizer configuration (build/sanitize/fuzz/);
# `ls build/sanitize/fuzz/*.conf` lists them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [[ $# -lt 2 || ! $2 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 TARGET SECONDS [BUILD]" >&2
  exit 2
fi
target=$1
seconds=$2
build=$(cd "${3:-$top/build/sanitize}" && pwd)
source "$top/scripts/configs.sh"
kelo_config sanitize >/dev/null
export KELO_FUZZ_SCRATCH=${KELO_FUZZ_SCRATCH:-$(mktemp -d "${TMPDIR:-/tmp}/kelo-fuzz-$target.XXXXXX")}
echo "corpus copy: $KELO_FUZZ_SCRATCH"
exec "$top/testsupport/fuzz/run-fuzzer.sh" "$build" "$target" -max_total_time="$seconds" -print_final_stats=1
