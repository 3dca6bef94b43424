#!/usr/bin/env bash
# The main job's audio: speech from the alsa-utils sound files, converted with
# sox to the device's format (24-bit, 96 kHz, stereo), one file per client.
# Without those files the runner falls back to tones it generates itself.
#   scripts/prepare_audio.sh [DIR]   (default build/audio)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/audio}
sounds=/usr/share/sounds/alsa
mkdir -p "$out"

convert() {  # convert OUT IN...
  local target=$1; shift
  [ -s "$target" ] && return 0
  for input in "$@"; do [ -r "$input" ] || { echo "prepare_audio: no $input, using generated tones" >&2; return 0; }; done
  sox "$@" -b 24 -r 96000 -c 2 "$target.tmp.wav" && mv "$target.tmp.wav" "$target"
}

convert "$out/asio.wav" "$sounds/Front_Left.wav" "$sounds/Front_Center.wav" "$sounds/Front_Right.wav"
convert "$out/endpoint.wav" "$sounds/Rear_Left.wav" "$sounds/Rear_Center.wav" "$sounds/Rear_Right.wav"
