#!/usr/bin/env bash
# Builds the package the other package tests read (their fixture).
source "$(dirname "$0")/lib.sh"

rm -rf "$DEB_DIR"
out="$TMP/build.log"
if ! bash "$PACKAGE_TOOLS/build-deb.sh" "$PLAYER_BIN" "$PLAYER_VERSION" "$DEB_DIR" >"$out" 2>&1; then
  cat "$out" >&2
  fail "build-deb.sh failed"
  finish
fi
cat "$out"
check "the package file exists" test -f "$DEB"
check "the last line printed is the package's path" test "$(tail -n 1 "$out")" = "$DEB"
check "the package and its debug symbols are all that is left in the output folder" \
  test "$(find "$DEB_DIR" -mindepth 1 -printf '%f\n' | LC_ALL=C sort | tr '\n' ' ')" = "ostrel-player-dbgsym_${PLAYER_VERSION}_amd64.deb $(basename "$DEB") "
finish
