#!/usr/bin/env bash
# Runs a Windows program under wine for the Windows tests (CTest's emulator in build-windows):
# quiet, without the .NET and HTML engines, and only in the scratch prefix named by WINEPREFIX,
# never the user's own ~/.wine. scripts/test-windows.sh sets one up.
set -euo pipefail
if [ -z "${WINEPREFIX:-}" ]; then
  echo "wine-run.sh: set WINEPREFIX to a scratch folder (scripts/test-windows.sh does)" >&2
  exit 2
fi
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
exec "${QV_WINE:-/usr/lib/wine/wine64}" "$@"
