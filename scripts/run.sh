#!/usr/bin/env bash
# The main job: builds the model configuration, prepares the audio files and
# runs `nodral run`: a device host with the simulated device, the ASIO host
# program and the audio engine playing and recording at the same time, a
# buffer-size change halfway; report on the terminal, as JSON and as a picture.
# Without arguments: 10 s of virtual time, build/run-report.json and .png.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh model >/dev/null
scripts/prepare_audio.sh build/audio
if [ $# -eq 0 ]; then
  set -- run --seconds 10 --json build/run-report.json
fi
exec build/model/tools/nodral "$@"
