#!/usr/bin/env bash
# What the package holds: paths, modes, owners, the link, the unit files the
# guardian and the player rely on, the control fields, the stripped
# executable with its debug symbols beside it, and the manual page.
source "$(dirname "$0")/lib.sh"
need_deb

# "mode owner path[ -> target]" of every entry, without size and date.
dpkg-deb --contents "$DEB" | awk '{ $3 = ""; $4 = ""; $5 = ""; print }' | tr -s ' ' >"$TMP/contents"
cat "$TMP/contents"

expected_files=(
  "-rwxr-xr-x root/root ./usr/lib/ostrel-player/ostrel-player"
  "-rwxr-xr-x root/root ./usr/lib/ostrel-player/vision/detect.py"
  "lrwxrwxrwx root/root ./usr/bin/ostrel-player -> ../lib/ostrel-player/ostrel-player"
  "-rw-r--r-- root/root ./usr/lib/systemd/user/ostrel-player.service"
  "-rw-r--r-- root/root ./usr/lib/systemd/system/ostrel-guardian.service"
  "-rw-r--r-- root/root ./usr/lib/systemd/system/ostrel-guardian.timer"
  "-rw-r--r-- root/root ./usr/share/doc/ostrel-player/copyright"
  "-rw-r--r-- root/root ./usr/share/doc/ostrel-player/changelog.gz"
  "-rw-r--r-- root/root ./usr/share/man/man1/ostrel-player.1.gz"
)
for entry in "${expected_files[@]}"; do
  check "holds: $entry" grep -qxF -- "$entry" "$TMP/contents"
done
check "nothing but these files and their folders" \
  test "$(grep -vc '^d' "$TMP/contents")" -eq "${#expected_files[@]}"
check "every folder is drwxr-xr-x root/root" \
  test -z "$(grep '^d' "$TMP/contents" | grep -v '^drwxr-xr-x root/root ')"

# The link, resolved the way the installed system resolves it.
target="$(grep ' ./usr/bin/ostrel-player -> ' "$TMP/contents" | sed 's/.* -> //')"
check "/usr/bin/ostrel-player resolves to /usr/lib/ostrel-player/ostrel-player" \
  test "$(realpath -m "/usr/bin/$target")" = /usr/lib/ostrel-player/ostrel-player

mkdir -p "$TMP/files"
dpkg-deb --extract "$DEB" "$TMP/files"
packed="$TMP/files/usr/lib/ostrel-player/ostrel-player"
build_id() { LC_ALL=C readelf -n "$1" | awk '/Build ID:/ { print $3; exit }'; }
sections() { LC_ALL=C readelf -S -W "$1" | awk '$1 == "[" { print $3 } $1 ~ /^\[/ && $1 != "[" { print $2 }'; }
id="$(build_id "$PLAYER_BIN")"
check "the build has a build id" test -n "$id"
check "the executable is the build's (same build id)" test "$(build_id "$packed")" = "$id"
check "the executable is stripped (no symbol table, no debug information)" \
  test -z "$(sections "$packed" | grep -E '^(\.symtab|\.debug_)')"
check "the stripped executable still runs and knows its version" \
  test "$("$packed" --version 2>&1 | head -n 1)" = "$("$PLAYER_BIN" --version 2>&1 | head -n 1)"
# The debug symbols: a file named by the build id, with the symbols and the
# line tables a backtrace needs, which the executable links to.
dbgsym="$DEB_DIR/ostrel-player-dbgsym_${PLAYER_VERSION}_amd64.deb"
mkdir -p "$TMP/dbg"
dpkg-deb --extract "$dbgsym" "$TMP/dbg"
debug="$TMP/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
check "the dbgsym package holds the debug file by build id" test -f "$debug"
check "the debug file has the symbol table and line tables" \
  test "$(sections "$debug" | grep -cxE '\.symtab|\.debug_line')" -eq 2
check "the executable links to its debug file" \
  test "$(LC_ALL=C readelf -p .gnu_debuglink "$packed" 2>/dev/null | grep -o "${id:2}\.debug")" = "${id:2}.debug"
check "dbgsym depends on this very version" \
  test "$(dpkg-deb --field "$dbgsym" Depends)" = "ostrel-player (= $PLAYER_VERSION)"
check "dbgsym names the build id" test "$(dpkg-deb --field "$dbgsym" Build-Ids)" = "$id"

# The manual page: it renders without a warning and names every option the
# player itself lists.
man_page="$TMP/files/usr/share/man/man1/ostrel-player.1.gz"
LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$man_page" \
  >/dev/null 2>"$TMP/man-warnings" || echo "man failed" >>"$TMP/man-warnings"
check "the manual page renders without a warning" test ! -s "$TMP/man-warnings"
cat "$TMP/man-warnings" >&2
zcat "$man_page" >"$TMP/man-source"
options="$("$PLAYER_BIN" -h 2>&1 | sed -n 's/^  -\([a-z][a-z-]*\).*/\1/p')"
check "the player lists its options" test -n "$options"
for option in $options; do
  check "the manual page describes --$option" grep -qF -- "\\-\\-${option//-/\\-}" "$TMP/man-source"
done
check "the manual page has the version" grep -qF "ostrel-player $PLAYER_VERSION" "$TMP/man-source"
check "the changelog's first entry is this version" \
  test "$(zcat "$TMP/files/usr/share/doc/ostrel-player/changelog.gz" | head -n 1 | cut -d' ' -f2)" = "($PLAYER_VERSION)"
check "the sample detector is the tree's, byte for byte" \
  cmp -s "$(dirname "$0")/../../vision/detect.py" "$TMP/files/usr/lib/ostrel-player/vision/detect.py"

# The unit lines others depend on: the guardian stops and starts the player
# by this unit name and looks for its enable link under default.target.wants;
# the player looks for the timer.
user_unit="$TMP/files/usr/lib/systemd/user/ostrel-player.service"
guardian_unit="$TMP/files/usr/lib/systemd/system/ostrel-guardian.service"
timer="$TMP/files/usr/lib/systemd/system/ostrel-guardian.timer"
unit_lines=(
  "$user_unit|ExecStart=/usr/lib/ostrel-player/ostrel-player"
  "$user_unit|Restart=always"
  "$user_unit|RestartSec=60"
  "$user_unit|WantedBy=default.target"
  "$guardian_unit|Type=oneshot"
  "$guardian_unit|ExecStart=/usr/lib/ostrel-player/ostrel-player --guardian"
  "$timer|OnBootSec=2min"
  "$timer|OnUnitActiveSec=5min"
  "$timer|WantedBy=timers.target"
)
for row in "${unit_lines[@]}"; do
  IFS='|' read -r file line <<<"$row"
  check "$(basename "$file"): $line" grep -qxF -- "$line" "$file"
done
runs_as_root() { ! grep -q '^User=' "$1" || grep -qx 'User=root' "$1"; }
check "the guardian runs as root" runs_as_root "$guardian_unit"

# Maintainer scripts: POSIX sh, stopping at the first error, executable.
dpkg-deb --ctrl-tarfile "$DEB" | tar -tvf - | tr -s ' ' >"$TMP/control-archive"
for script in postinst prerm postrm; do
  check "$script is -rwxr-xr-x root/root" grep -q "^-rwxr-xr-x root/root .* \./$script\$" "$TMP/control-archive"
  dpkg-deb --ctrl-tarfile "$DEB" | tar -xOf - "./$script" >"$TMP/$script"
  check "$script starts with #!/bin/sh" test "$(head -n 1 "$TMP/$script")" = "#!/bin/sh"
  check "$script sets -e" grep -qx "set -e" "$TMP/$script"
  check "$script parses as sh" sh -n "$TMP/$script"
done

field() { dpkg-deb --field "$DEB" "$1"; }
check "Package: ostrel-player" test "$(field Package)" = ostrel-player
check "Version: $PLAYER_VERSION" test "$(field Version)" = "$PLAYER_VERSION"
check "Architecture: amd64" test "$(field Architecture)" = amd64
matches() { [[ $1 =~ $2 ]]; }
check "Maintainer is a name and an address" matches "$(field Maintainer)" '^[^<]+ <[^@>]+@[^>]+>$'
check "Description has a summary and a body" test "$(field Description | wc -l)" -ge 2
exe_kib=$(($(stat -c %s "$packed") / 1024))
check "Installed-Size covers the executable" test "$(field Installed-Size)" -ge "$exe_kib"

# Depends, one alternative group per line, versions dropped.
field Depends | tr ',' '\n' | sed -e 's/([^)]*)//g' -e 's/^ *//' -e 's/ *$//' | tr -s ' ' >"$TMP/depends"
cat "$TMP/depends"
check "Depends: chromium | chromium-browser" grep -qxF "chromium | chromium-browser" "$TMP/depends"
check "Depends: ffmpeg" grep -qxF "ffmpeg" "$TMP/depends"
check "Depends: python3-opencv" grep -qxF "python3-opencv" "$TMP/depends"
check "dpkg-deb accepts the control file" dpkg-deb --info "$DEB" control

# Every library the executable loads comes from a package it depends on.
package_of() {
  local path="$1" alt
  case "$path" in
    /usr/*) alt="${path#/usr}" ;;
    *) alt="/usr$path" ;;
  esac
  for p in "$path" "$alt" "$(readlink -f "$path")"; do
    dpkg -S "$p" 2>/dev/null | head -n 1 | cut -d: -f1 && return 0
  done
  return 1
}
# Every package name, alternatives apart.
tr '|' '\n' <"$TMP/depends" | sed -e 's/^ *//' -e 's/ *$//' >"$TMP/depends-names"
needed=$(readelf -d "$PLAYER_BIN" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
check "the executable needs libraries" test -n "$needed"
for lib in $needed; do
  path=$(ldd "$PLAYER_BIN" | awk -v l="$lib" '$1 == l { print $3 }')
  pkg=$(package_of "$path" || true)
  if [ -z "$pkg" ]; then
    fail "$lib ($path) belongs to no Debian package"
    continue
  fi
  check "$lib comes from $pkg, which Depends names" grep -qxF -- "$pkg" "$TMP/depends-names"
done
finish
