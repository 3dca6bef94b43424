#!/usr/bin/env bash
# The main job: builds the model configuration and runs the runner, which boots
# the machine (driver stack and simulated device). Arguments go to the runner.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh model >/dev/null
exec build/model/tools/nodral_run "$@"
