#!/usr/bin/env bash
# Debian's own package checker on the package and its debug symbols: no
# error and no warning. Informational notes are printed, not failed.
source "$(dirname "$0")/lib.sh"
need_deb
command -v lintian >/dev/null || { fail "lintian not found (install lintian)"; finish; }
dbgsym="$DEB_DIR/ostrel-player-dbgsym_${PLAYER_VERSION}_amd64.deb"

# lintian warns about root only on its standard error, which is kept apart.
lintian --display-info "$DEB" "$dbgsym" >"$TMP/tags" 2>"$TMP/stderr" || true
cat "$TMP/tags"
check "lintian ran (it printed no error of its own)" test -z "$(grep -v 'not recommended' "$TMP/stderr")"
check "no error and no warning" test -z "$(grep -E '^[EW]: ' "$TMP/tags")"

# The same run catches what it must: a package with a fault is flagged.
mkdir -p "$TMP/bad"
dpkg-deb --raw-extract "$DEB" "$TMP/bad/root"
rm "$TMP/bad/root/usr/share/doc/ostrel-player/copyright"
dpkg-deb --build --root-owner-group "$TMP/bad/root" "$TMP/bad/ostrel-player.deb" >/dev/null
lintian "$TMP/bad/ostrel-player.deb" >"$TMP/bad-tags" 2>/dev/null || true
check "a package without its copyright file is flagged" grep -q '^E: ostrel-player: no-copyright-file' "$TMP/bad-tags"
finish
