#!/usr/bin/env bash
# What the package holds: paths, modes, owners, the link, the unit files the
# guardian and the player rely on, and the control fields.
source "$(dirname "$0")/lib.sh"
need_deb

# "mode owner path[ -> target]" of every entry, without size and date.
dpkg-deb --contents "$DEB" | awk '{ $3 = ""; $4 = ""; $5 = ""; print }' | tr -s ' ' >"$TMP/contents"
cat "$TMP/contents"

expected_files=(
  "-rwxr-xr-x root/root ./usr/lib/ostrel-player/ostrel-player"
  "-rw-r--r-- root/root ./usr/lib/ostrel-player/vision/detect.py"
  "lrwxrwxrwx root/root ./usr/bin/ostrel-player -> ../lib/ostrel-player/ostrel-player"
  "-rw-r--r-- root/root ./usr/lib/systemd/user/ostrel-player.service"
  "-rw-r--r-- root/root ./usr/lib/systemd/system/ostrel-guardian.service"
  "-rw-r--r-- root/root ./usr/lib/systemd/system/ostrel-guardian.timer"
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
check "the executable is the build, byte for byte" \
  cmp -s "$PLAYER_BIN" "$TMP/files/usr/lib/ostrel-player/ostrel-player"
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
exe_kib=$(($(stat -c %s "$PLAYER_BIN") / 1024))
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
