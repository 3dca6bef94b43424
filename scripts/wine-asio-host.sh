#!/usr/bin/env bash
# The ASIO host program under Wine, where there is no device: the driver is
# installed from its INF by Wine's setup API (which copies Nodral25Asio.dll to
# the system folder and writes the registry entries, as Windows does), the
# host finds it through the ASIO driver list, loads it, creates it through its
# class factory and calls init, which must fail with the driver's own text.
#   wine-asio-host.sh HOST.exe Nodral25Asio.inf  (the DLL beside the INF)
set -euo pipefail
host=$1
inf=$2
run="$(cd "$(dirname "$0")" && pwd)/wine-run.sh"
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

"$run" rundll32 setupapi.dll,InstallHinfSection DefaultInstall 128 "$(windows_path "$inf")" || true
"$run" reg query 'HKLM\SOFTWARE\ASIO\Nodral' /v CLSID | tr -d '\r' | grep -q '{E574AA69-9173-4FFF-A848-0D07B53F00B6}' \
  || { echo "the INF did not write the ASIO driver list entry" >&2; exit 1; }

status=0
output=$("$run" "$host" --init-only 2>&1 | tr -d '\r') || status=$?
echo "$output"
expect() {
  grep -qiF -- "$1" <<<"$output" || { echo "FAIL: expected \"$1\" in the host's output" >&2; exit 1; }
}
expect 'module C:\windows\system32\Nodral25Asio.dll'
expect 'class {E574AA69-9173-4FFF-A848-0D07B53F00B6}'
expect 'init failed: NodralOpen ASIO failed: Could not open HW driver: no hardware!?'
[ "$status" -eq 1 ] || { echo "FAIL: exit status $status, expected 1" >&2; exit 1; }
echo "no-device init under Wine: ok"
