#!/usr/bin/env bash
# Installs what is missing, builds and runs the tests of one configuration:
#   model (default): every test;  asan / tsan: every test under the sanitizer;
#   windows: the mingw-w64 build, the kernel image's check and the guarded
#   copies under Wine;  fuzz: each fuzz target's seeds replayed, then a short
#   run with a fixed seed (exploration: scripts/fuzz.sh).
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
    # A test that hangs fails on its own, with its output, instead of
    # holding the whole run until CI's limit (tests with longer work set
    # their own TIMEOUT, which wins).
    ctest --test-dir "build/$config" --output-on-failure -j "$(nproc)" --timeout 600 "$@"
    ;;
  fuzz)
    # Reproducible: every committed seed replayed once, then a bounded run
    # from those seeds with a fixed random seed and a fresh corpus, so the
    # verdict depends on the sources only. Exploration is scripts/fuzz.sh.
    shopt -s nullglob
    for target in build/fuzz/fuzz/fuzz_*; do
      [ -x "$target" ] || continue
      name=$(basename "$target")
      seeds=(fuzz/*/seeds/"$name")
      # Runs, not seconds, bound each run, so the verdict does not depend on the
      # machine's speed; the targets that boot a machine per input get fewer.
      case "$name" in
        fuzz_control|fuzz_device_host) runs=${NODRAL_FUZZ_MACHINE_RUNS:-400} ;;
        *) runs=${NODRAL_FUZZ_RUNS:-20000} ;;
      esac
      log="build/fuzz/$name.log"
      scratch=$(mktemp -d)
      echo "fuzz: $name"
      { [ ${#seeds[@]} -eq 0 ] || "$target" -runs=0 "${seeds[@]}"; } >/dev/null 2>"$log" \
        && "$target" -seed=1 -runs="$runs" -max_len=4096 "$scratch" "${seeds[@]}" >/dev/null 2>>"$log" \
        || { rm -rf "$scratch"; tail -40 "$log"; exit 1; }
      rm -rf "$scratch"
    done
    ;;
  windows) ctest --test-dir build/windows --output-on-failure "$@" ;;
esac
