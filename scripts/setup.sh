#!/usr/bin/env bash
# Installs every Debian package the build, tests, benchmarks and fuzzers need.
# Idempotent: does nothing (and no apt-get update) when all are present.
set -euo pipefail

packages=(
  cmake ninja-build ccache g++ make pkg-config sox alsa-utils gnuplot-nox libsndfile1-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  mingw-w64 g++-mingw-w64-x86-64
  wine wine64 python3
  # The settings program: JUCE 7 (its modules pull in the X11, freetype and
  # image libraries they build against), and for its tests a virtual X
  # server and the Xlib binding of the test's small system tray.
  juce-modules-source juce-tools libxcursor-dev xvfb python3-xlib openbox xdotool x11-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
