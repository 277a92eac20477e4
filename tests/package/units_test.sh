#!/usr/bin/env bash
# systemd-analyze verify on the three unit files as the package installs
# them. Works without a running systemd: the system units are verified in a
# scratch root that holds the installed package and this machine's own
# units; the user manager cannot be pointed at another root, so the user
# unit is verified as a copy whose ExecStart names the installed executable
# in the scratch root. Any line about our units fails the test, since
# verify reports unknown keys and bad values as warnings with exit code 0.
source "$(dirname "$0")/lib.sh"
need_deb
command -v systemd-analyze >/dev/null || { fail "systemd-analyze not found (install systemd)"; finish; }

root="$TMP/root"
new_scratch_root "$root"
scratch_dpkg "$root" -i "$DEB" >"$TMP/out" 2>&1 || { cat "$TMP/out" >&2; fail "install into $root"; finish; }
# The targets and services our units refer to; ours are never overwritten.
for kind in system user; do
  mkdir -p "$root/usr/lib/systemd/$kind"
  cp -an "/usr/lib/systemd/$kind/." "$root/usr/lib/systemd/$kind/"
done
export XDG_RUNTIME_DIR="$TMP/runtime"
mkdir -p "$XDG_RUNTIME_DIR"
chmod 0700 "$XDG_RUNTIME_DIR"

verify_system() {
  (cd / && systemd-analyze verify --man=no --root="$root" "$@") >"$TMP/verify" 2>&1
}
# verify_user UNIT-FILE: the copy lives in a folder of its own, under the
# unit's own name.
verify_user() {
  local dir="$TMP/user-$RANDOM"
  mkdir -p "$dir"
  sed "s|^ExecStart=/usr/lib/ostrel-player/ostrel-player|ExecStart=$root/usr/lib/ostrel-player/ostrel-player|" \
    "$1" >"$dir/ostrel-player.service"
  grep -qx "ExecStart=$root/usr/lib/ostrel-player/ostrel-player" "$dir/ostrel-player.service" ||
    { echo "ExecStart was not rewritten" >"$TMP/verify"; return 1; }
  (cd "$dir" && systemd-analyze verify --man=no --user "$dir/ostrel-player.service") >"$TMP/verify" 2>&1
}
# clean: verify succeeded and said nothing about our units.
clean() {
  local rc=0
  "$@" || rc=$?
  if [ "$rc" -ne 0 ] || grep -q 'ostrel-' "$TMP/verify"; then
    sed 's/^/  verify: /' "$TMP/verify" >&2
    return 1
  fi
}
flagged() { ! clean "$@" 2>/dev/null; }

check "ostrel-guardian.timer and .service verify clean" \
  clean verify_system /usr/lib/systemd/system/ostrel-guardian.timer /usr/lib/systemd/system/ostrel-guardian.service
check "ostrel-player.service verifies clean as a user unit" \
  clean verify_user "$root/usr/lib/systemd/user/ostrel-player.service"

# The same checks catch a broken unit here, so a clean result means
# something on this machine.
sed -i 's/^OnUnitActiveSec=/OnUnitActivSec=/' "$root/usr/lib/systemd/system/ostrel-guardian.timer"
check "a misspelt timer key is caught" flagged verify_system /usr/lib/systemd/system/ostrel-guardian.timer
sed 's/^Restart=always/Restart=sometimes/' "$root/usr/lib/systemd/user/ostrel-player.service" >"$TMP/bad.service"
check "a bad Restart= value is caught" flagged verify_user "$TMP/bad.service"
sed 's|^ExecStart=.*|ExecStart=/nonexistent/ostrel-player|' "$root/usr/lib/systemd/system/ostrel-guardian.service" \
  >"$root/usr/lib/systemd/system/ostrel-guardian.service.tmp"
mv "$root/usr/lib/systemd/system/ostrel-guardian.service.tmp" "$root/usr/lib/systemd/system/ostrel-guardian.service"
check "a missing executable is caught" flagged verify_system /usr/lib/systemd/system/ostrel-guardian.service
finish
