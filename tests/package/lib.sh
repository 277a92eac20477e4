# Shared by the package tests (sourced, bash). CTest passes:
#   PACKAGE_TOOLS  the folder of build-deb.sh
#   PLAYER_BIN     the player executable (built with an update key)
#   OSTREL_UPDATE_PUBLIC_KEY  that key
#   PLAYER_VERSION its version
#   DEB_DIR        where the package_build test leaves the package
set -euo pipefail

: "${PACKAGE_TOOLS:?}" "${PLAYER_BIN:?}" "${PLAYER_VERSION:?}" "${DEB_DIR:?}"
DEB="$DEB_DIR/ostrel-player_${PLAYER_VERSION}_amd64.deb"
# dpkg looks for ldconfig and start-stop-daemon on the search path.
export PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

failures=0
# check DESCRIPTION COMMAND...: runs the command, records a failure.
check() {
  local what="$1"
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAIL: $what" >&2
    failures=$((failures + 1))
  fi
}
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}

is_root() { [ "$(id -u)" = 0 ]; }

# A temporary folder for this test, removed on exit.
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT

need_deb() {
  [ -f "$DEB" ] || { echo "FAIL: $DEB is missing (the package_build test makes it)" >&2; exit 1; }
}

# An empty root with a dpkg database of its own.
new_scratch_root() {
  mkdir -p "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates" "$1/var/log"
  touch "$1/var/lib/dpkg/status"
}

# dpkg on a scratch root: maintainer scripts run outside a chroot with
# DPKG_ROOT set, the log stays inside the root, and the root has none of the
# package's dependencies.
scratch_dpkg() {
  local root="$1"
  shift
  local flags=(--root="$root" --log="$root/var/log/dpkg.log" --force-script-chrootless --force-depends)
  is_root || flags+=(--force-not-root)
  HOME="$TMP" dpkg "${flags[@]}" "$@"
}

# "mode owner:group" of a path, owners by number.
mode_of() { stat -c '%a' "$1"; }
owner_of() { stat -c '%u:%g' "$1"; }
