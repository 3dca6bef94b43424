#!/usr/bin/env bash
# The main job: builds the model configuration and runs the runner, which boots
# the machine (driver stack and simulated device), streams and reports.
# Without arguments: 10 s of virtual time, JSON report in build/run-report.json.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh model >/dev/null
if [ $# -eq 0 ]; then
  set -- run --seconds 10 --json build/run-report.json
fi
exec build/model/tools/nodral "$@"
