#!/usr/bin/env bash
# Configures and builds one configuration into build/<name>.
#   model (default), asan (ASan+UBSan), tsan, fuzz (clang, libFuzzer), windows (mingw-w64)
set -euo pipefail
cd "$(dirname "$0")/.."

config=${1:-model}
jobs=${NODRAL_JOBS:-$(nproc)}
args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
case "$config" in
  model) ;;
  # The settings program is left out of the sanitizer builds: JUCE and the
  # X server's libraries are not ours to instrument.
  asan) args+=(-DNODRAL_ASAN=ON -DNODRAL_BENCH=OFF -DNODRAL_PANEL=OFF) ;;
  tsan) args+=(-DNODRAL_TSAN=ON -DNODRAL_BENCH=OFF -DNODRAL_PANEL=OFF) ;;
  fuzz) args+=(-DNODRAL_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  windows) args+=(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake) ;;
  *) echo "unknown configuration: $config" >&2; exit 2 ;;
esac

[ -f "build/$config/build.ninja" ] || cmake -S . -B "build/$config" "${args[@]}" >/dev/null
cmake --build "build/$config" -j "$jobs"
