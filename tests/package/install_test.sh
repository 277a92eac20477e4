#!/usr/bin/env bash
# Installs, upgrades, removes and purges the package in scratch roots
# (dpkg --root, maintainer scripts with DPKG_ROOT) and checks that nothing
# outside those roots changes.
source "$(dirname "$0")/lib.sh"
need_deb

# What a scratch install must leave alone on this machine.
host_state() {
  local p
  for p in /var/lib/ostrel-player /usr/lib/ostrel-player /usr/bin/ostrel-player /var/log/dpkg.log \
    /etc/systemd/user/default.target.wants/ostrel-player.service \
    /etc/systemd/system/timers.target.wants/ostrel-guardian.timer; do
    if [ -e "$p" ] || [ -L "$p" ]; then stat -c '%n %a %u:%g %s %Y' "$p"; else echo "$p absent"; fi
  done
  ls -la --time-style=+%s /var/lib/ostrel-player 2>/dev/null || true
  getent group ostrel-player || echo "no group ostrel-player"
}
host_before="$(host_state)"
# The executable as the package holds it (stripped).
dpkg-deb --fsys-tarfile "$DEB" | tar -xOf - ./usr/lib/ostrel-player/ostrel-player >"$TMP/packed"

status_of() {
  dpkg-query --admindir="$1/var/lib/dpkg" -W -f='${Status}' ostrel-player 2>/dev/null || echo "unknown"
}
# Purged: dpkg no longer knows the package, or knows it as not installed.
purged() {
  case "$(status_of "$1")" in
    unknown | "unknown ok not-installed" | "purge ok not-installed") return 0 ;;
    *) return 1 ;;
  esac
}
lacks() { ! grep -q -- "$1" "$2"; }

# check_mode ROOT PATH MODE [OWNER]: the owner (uid:gid) only when root,
# since an unprivileged install cannot give anything away.
check_mode() {
  local root="$1" path="$2" mode="$3" owner="${4:-}"
  if [ ! -e "$root$path" ]; then
    fail "$path exists"
    return
  fi
  check "$path is a folder or file, not a link" test ! -L "$root$path"
  check "$path has mode $mode" test "$(mode_of "$root$path")" = "$mode"
  if [ -n "$owner" ] && is_root; then
    check "$path is owned by $owner" test "$(owner_of "$root$path")" = "$owner"
  fi
}

check_installed_files() {
  local root="$1"
  check "the executable is in place" cmp -s "$TMP/packed" "$root/usr/lib/ostrel-player/ostrel-player"
  check_mode "$root" /usr/lib/ostrel-player/ostrel-player 755 0:0
  check "/usr/bin/ostrel-player is a link" test -L "$root/usr/bin/ostrel-player"
  check "the link leads to the executable" \
    test "$(readlink -f "$root/usr/bin/ostrel-player")" = "$(readlink -f "$root/usr/lib/ostrel-player/ostrel-player")"
  local unit
  for unit in user/ostrel-player.service system/ostrel-guardian.service system/ostrel-guardian.timer; do
    check_mode "$root" "/usr/lib/systemd/$unit" 644 0:0
  done
}

# check_data_folders ROOT GROUP_ID
check_data_folders() {
  local root="$1" gid="$2"
  check_mode "$root" /var/lib/ostrel-player 1775 "0:$gid"
  check_mode "$root" /var/lib/ostrel-player/guardian-work 700 0:0
  check_mode "$root" /var/lib/ostrel-player/staging 2770 "0:$gid"
}

# --- A root without the group: install, reinstall, remove, purge. ---
root="$TMP/plain"
new_scratch_root "$root"
scratch_dpkg "$root" -i "$DEB" >"$TMP/out" 2>&1 || { cat "$TMP/out" >&2; fail "install into $root"; finish; }
check "installed" test "$(status_of "$root")" = "install ok installed"
check_installed_files "$root"
check_data_folders "$root" 0
check "the install says the data folders get no group" grep -q "no group ostrel-player in $root/etc/group" "$TMP/out"

# The units are enabled the Debian way, inside the root: the guardian's
# timer at boot, the player for every user's session.
timer_link=/etc/systemd/system/timers.target.wants/ostrel-guardian.timer
player_link=/etc/systemd/user/default.target.wants/ostrel-player.service
links_to() { test -L "$1" && test "$(readlink "$1")" = "$2"; }
check "the guardian's timer is enabled" links_to "$root$timer_link" /usr/lib/systemd/system/ostrel-guardian.timer
check "the player is enabled for every user" links_to "$root$player_link" /usr/lib/systemd/user/ostrel-player.service
check "the install calls no systemctl outside the root" lacks 'systemctl' "$TMP/out"

# An administrator's "disable" survives an upgrade.
rm "$root$timer_link"
scratch_dpkg "$root" -i "$DEB" >"$TMP/out" 2>&1 || { cat "$TMP/out" >&2; fail "reinstall into $root"; }
check "a disabled timer stays disabled through an upgrade" test ! -e "$root$timer_link" -a ! -L "$root$timer_link"
check "the player stays enabled through an upgrade" links_to "$root$player_link" /usr/lib/systemd/user/ostrel-player.service

# The player's configuration and the guardian's memory survive an upgrade.
echo '{"deviceName":"kept"}' >"$root/var/lib/ostrel-player/config.json"
echo '{"lastAppliedVersion":"9"}' >"$root/var/lib/ostrel-player/guardian-work/guardian-state.json"
scratch_dpkg "$root" -i "$DEB" >"$TMP/out" 2>&1 || { cat "$TMP/out" >&2; fail "reinstall into $root"; }
check "reinstalled" test "$(status_of "$root")" = "install ok installed"
check "reinstall keeps config.json" grep -q kept "$root/var/lib/ostrel-player/config.json"
check "reinstall keeps the guardian's state" test -f "$root/var/lib/ostrel-player/guardian-work/guardian-state.json"
check_data_folders "$root" 0

# Remove: the package's files go, including the build the guardian moved
# aside on its last update; the data stays.
echo "previous build" >"$root/usr/lib/ostrel-player/ostrel-player.old"
scratch_dpkg "$root" -r ostrel-player >"$TMP/out" 2>&1 || { cat "$TMP/out" >&2; fail "remove from $root"; }
for p in /usr/lib/ostrel-player /usr/bin/ostrel-player /usr/lib/systemd/user/ostrel-player.service \
  /usr/lib/systemd/system/ostrel-guardian.service /usr/lib/systemd/system/ostrel-guardian.timer; do
  check "remove deletes $p" test ! -e "$root$p" -a ! -L "$root$p"
done
check "remove leaves no 'not empty' folder behind" lacks 'not empty so not removed' "$TMP/out"
check "remove keeps config.json" grep -q kept "$root/var/lib/ostrel-player/config.json"
check "remove keeps the guardian's work folder" test -d "$root/var/lib/ostrel-player/guardian-work"
check "remove masks the timer until purge" links_to "$root/etc/systemd/system/ostrel-guardian.timer" /dev/null

scratch_dpkg "$root" -P ostrel-player >"$TMP/out" 2>&1 || { cat "$TMP/out" >&2; fail "purge from $root"; }
check "purge deletes the data folder" test ! -e "$root/var/lib/ostrel-player"
for p in "$timer_link" "$player_link" /etc/systemd/system/ostrel-guardian.timer \
  /etc/systemd/user/ostrel-player.service; do
  check "purge leaves no $p" test ! -e "$root$p" -a ! -L "$root$p"
done
check "purged" purged "$root"

# --- A root whose group file has the group: the folders get its id. ---
root="$TMP/grouped"
new_scratch_root "$root"
mkdir -p "$root/etc"
printf 'root:x:0:\nostrel-player:x:4242:kiosk\n' >"$root/etc/group"
scratch_dpkg "$root" -i "$DEB" >"$TMP/out" 2>&1 || { cat "$TMP/out" >&2; fail "install into $root"; }
check_data_folders "$root" 4242
check "no warning about the group" lacks 'no group' "$TMP/out"

# --- Leftovers a group member could have planted before the install. ---
root="$TMP/planted"
new_scratch_root "$root"
mkdir -p "$root/var/lib/ostrel-player" "$TMP/elsewhere"
chmod 0755 "$TMP/elsewhere"
ln -s "$TMP/elsewhere" "$root/var/lib/ostrel-player/staging"
echo "not a folder" >"$root/var/lib/ostrel-player/guardian-work"
scratch_dpkg "$root" -i "$DEB" >"$TMP/out" 2>&1 || { cat "$TMP/out" >&2; fail "install into $root"; }
check_data_folders "$root" 0
check "a staging link's target keeps its mode" test "$(mode_of "$TMP/elsewhere")" = 755

# A guardian-kiosk.json that is a member's link: removed, its target kept.
root="$TMP/kiosklink"
new_scratch_root "$root"
mkdir -p "$root/var/lib/ostrel-player"
echo "victim's bytes" >"$TMP/kiosk-victim"
ln -s "$TMP/kiosk-victim" "$root/var/lib/ostrel-player/guardian-kiosk.json"
scratch_dpkg "$root" -i "$DEB" >"$TMP/out" 2>&1 || { cat "$TMP/out" >&2; fail "install into $root"; }
check "a planted guardian-kiosk.json link is removed" test ! -e "$root/var/lib/ostrel-player/guardian-kiosk.json" \
  -a ! -L "$root/var/lib/ostrel-player/guardian-kiosk.json"
check "its target keeps its bytes" grep -q "victim's bytes" "$TMP/kiosk-victim"
# The administrator's file stays through a reconfigure.
echo '{"kioskUser": "kiosk"}' >"$root/var/lib/ostrel-player/guardian-kiosk.json"
chmod 0644 "$root/var/lib/ostrel-player/guardian-kiosk.json"
scratch_dpkg "$root" -i "$DEB" >"$TMP/out" 2>&1 || { cat "$TMP/out" >&2; fail "reinstall into $root"; }
check "the administrator's guardian-kiosk.json stays" grep -q kioskUser "$root/var/lib/ostrel-player/guardian-kiosk.json"
# Group-writable: anybody in the group could have changed it.
chmod 0664 "$root/var/lib/ostrel-player/guardian-kiosk.json"
scratch_dpkg "$root" -i "$DEB" >"$TMP/out" 2>&1 || { cat "$TMP/out" >&2; fail "reinstall into $root"; }
check "a group-writable guardian-kiosk.json is removed" test ! -e "$root/var/lib/ostrel-player/guardian-kiosk.json"

if is_root; then
  check "a staging link's target keeps its owner" test "$(owner_of "$TMP/elsewhere")" = 0:0
  # A member's own guardian-kiosk.json is removed.
  root="$TMP/kioskforeign"
  new_scratch_root "$root"
  mkdir -p "$root/var/lib/ostrel-player"
  echo '{"kioskUser": "mallory"}' >"$root/var/lib/ostrel-player/guardian-kiosk.json"
  chown 12345:12345 "$root/var/lib/ostrel-player/guardian-kiosk.json"
  scratch_dpkg "$root" -i "$DEB" >"$TMP/out" 2>&1 || { cat "$TMP/out" >&2; fail "install into $root"; }
  check "a member's guardian-kiosk.json is removed" test ! -e "$root/var/lib/ostrel-player/guardian-kiosk.json"
  # The README's install step writes a new file and never through a link.
  ln -s "$TMP/kiosk-victim" "$root/var/lib/ostrel-player/guardian-kiosk.json"
  echo '{"kioskUser": "kiosk"}' |
    install -o root -g root -m 0644 /dev/stdin "$root/var/lib/ostrel-player/guardian-kiosk.json"
  check "the README's step leaves a planted link's target alone" grep -q "victim's bytes" "$TMP/kiosk-victim"
  check "the README's step makes a root-owned regular 0644 file" \
    test ! -L "$root/var/lib/ostrel-player/guardian-kiosk.json" -a \
    "$(stat -c '%a %u' "$root/var/lib/ostrel-player/guardian-kiosk.json")" = "644 0"
  # A work folder someone else made is set aside, never adopted.
  root="$TMP/foreign"
  new_scratch_root "$root"
  mkdir -p "$root/var/lib/ostrel-player/guardian-work"
  echo '{"lastAppliedVersion":"99"}' >"$root/var/lib/ostrel-player/guardian-work/guardian-state.json"
  chown -R 12345:12345 "$root/var/lib/ostrel-player/guardian-work"
  scratch_dpkg "$root" -i "$DEB" >"$TMP/out" 2>&1 || { cat "$TMP/out" >&2; fail "install into $root"; }
  check_data_folders "$root" 0
  check "the foreign work folder's content is not adopted" \
    test ! -e "$root/var/lib/ostrel-player/guardian-work/guardian-state.json"
  aside=("$root"/var/lib/ostrel-player/guardian-work.untrusted.*)
  check "the foreign work folder is set aside" test -f "${aside[0]}/guardian-state.json"
else
  echo "skipped: foreign work folder (needs root to make a folder of another owner)"
fi

check "nothing outside the scratch roots changed" test "$(host_state)" = "$host_before"
finish
