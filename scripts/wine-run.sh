#!/usr/bin/env bash
# Runs a Windows console program under Wine, headless: no display, no Wine
# debug output, the prefix from WINEPREFIX (default build/wineprefix), made on
# first use. Exits with the program's status.
set -euo pipefail

program=$1
shift
export WINEPREFIX=${WINEPREFIX:-$(cd "$(dirname "$0")/.." && pwd)/build/wineprefix}
export WINEDEBUG=-all
# No Mono or Gecko installers and no graphics driver: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml=;winex11.drv,winewayland.drv="
unset DISPLAY WAYLAND_DISPLAY

wine=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
[ -x "$wine" ] || { echo "wine-run: no wine (scripts/setup.sh installs it)" >&2; exit 1; }

# The server outlives the program by a few seconds; keep it off this script's
# output so that a caller reading that output (ctest) does not wait for it.
mkdir -p "$WINEPREFIX"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot -i </dev/null >/dev/null 2>&1 || true
fi
wineserver -p3 </dev/null >/dev/null 2>&1 || true
status=0
"$wine" "$program" "$@" </dev/null || status=$?
exit $status
