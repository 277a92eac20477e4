#!/usr/bin/env bash
# Runs the Windows unit test programs of build-windows under Wine, in a Wine
# prefix of their own inside the build folder. Console programs need no X
# display, so Wine runs headless.
set -euo pipefail
cd "$(dirname "$0")/.."

WINE=/usr/lib/wine/wine64
if [ ! -x "$WINE" ]; then
  echo "windows-test: installing wine64"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends wine64 >/dev/null
fi

export WINEPREFIX="$PWD/build-windows/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "windows-test: creating the Wine prefix $WINEPREFIX"
  "$WINE" wineboot --init >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w || true
fi

echo "windows-test: unit tests under Wine"
(cd build-windows && ctest --output-on-failure -j "${JOBS:-$(nproc)}" -L unit --timeout 900)
