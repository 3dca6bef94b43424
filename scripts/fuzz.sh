#!/usr/bin/env bash
# Exploratory fuzzing, not part of CI: runs each fuzz target (or the ones
# named) with a random seed for the given time, keeping a growing corpus in
# build/fuzz/corpus/<target>. A crash leaves its input in
# build/fuzz/finds/<target>/; once the fault is mended, copy the input into
# fuzz/<component>/seeds/<target>/ so that CI replays it for good.
#   scripts/fuzz.sh [--seconds N] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=300
if [ "${1:-}" = --seconds ]; then seconds=$2; shift 2; fi
scripts/setup.sh
scripts/build.sh fuzz
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

shopt -s nullglob
targets=("$@")
[ ${#targets[@]} -gt 0 ] || for t in build/fuzz/fuzz/fuzz_*; do targets+=("$(basename "$t")"); done
status=0
for name in "${targets[@]}"; do
  target=build/fuzz/fuzz/$name
  [ -x "$target" ] || { echo "fuzz: no target $name" >&2; exit 2; }
  corpus=build/fuzz/corpus/$name finds=build/fuzz/finds/$name
  mkdir -p "$corpus" "$finds"
  seeds=(fuzz/*/seeds/"$name")
  echo "fuzz: $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -max_len=4096 -artifact_prefix="$finds/" "$corpus" "${seeds[@]}" \
    2>"build/fuzz/$name.explore.log" || { status=1; tail -40 "build/fuzz/$name.explore.log"; echo "fuzz: find kept in $finds/"; }
done
exit $status
