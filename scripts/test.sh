#!/usr/bin/env bash
# Installs what is missing, builds and runs the tests of one configuration:
#   model (default): every test;  asan / tsan: every test under the sanitizer;
#   windows: the mingw-w64 build, the kernel image's check and the guarded
#   copies under Wine;  fuzz: each fuzz target for a short run.
# Extra arguments go to ctest (for example -L drv).
set -euo pipefail
cd "$(dirname "$0")/.."

config=${1:-model}
[ $# -gt 0 ] && shift
scripts/setup.sh
scripts/build.sh "$config"

# The fuzz targets run under the same sanitizer options as the tests: a
# report of undefined behaviour fails the run instead of scrolling past.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

case "$config" in
  model|asan|tsan)
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}
    ctest --test-dir "build/$config" --output-on-failure -j "$(nproc)" "$@"
    ;;
  fuzz)
    shopt -s nullglob
    for target in build/fuzz/fuzz/fuzz_*; do
      [ -x "$target" ] || continue
      corpus="build/fuzz/corpus/$(basename "$target")"
      mkdir -p "$corpus"
      # Starting inputs kept with the target's sources, read but never written.
      seeds=(fuzz/*/seeds/"$(basename "$target")")
      echo "fuzz: $target"
      "$target" -runs="${NODRAL_FUZZ_RUNS:-20000}" -max_total_time="${NODRAL_FUZZ_SECONDS:-60}" -max_len=4096 "$corpus" "${seeds[@]}" >/dev/null 2>"build/fuzz/$(basename "$target").log" \
        || { tail -40 "build/fuzz/$(basename "$target").log"; exit 1; }
    done
    ;;
  windows) ctest --test-dir build/windows --output-on-failure "$@" ;;
esac
