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
  asan) args+=(-DNODRAL_ASAN=ON -DNODRAL_BENCH=OFF) ;;
  tsan) args+=(-DNODRAL_TSAN=ON -DNODRAL_BENCH=OFF) ;;
  fuzz) args+=(-DNODRAL_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  windows) args+=(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake) ;;
  *) echo "unknown configuration: $config" >&2; exit 2 ;;
esac

[ -f "build/$config/build.ninja" ] || cmake -S . -B "build/$config" "${args[@]}" >/dev/null
cmake --build "build/$config" -j "$jobs"
