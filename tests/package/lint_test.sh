#!/usr/bin/env bash
# ShellCheck on the packaging scripts: the maintainer scripts as POSIX sh
# (dpkg runs them with /bin/sh, which is dash), the rest as bash.
source "$(dirname "$0")/lib.sh"
command -v shellcheck >/dev/null || { fail "shellcheck not found (install shellcheck)"; finish; }

for script in postinst prerm postrm; do
  check "$script is clean POSIX sh" shellcheck --shell=sh "$PACKAGE_TOOLS/$script"
done
check "build-deb.sh is clean bash" shellcheck --shell=bash "$PACKAGE_TOOLS/build-deb.sh"
here="$(cd "$(dirname "$0")" && pwd)"
check "the package tests are clean bash" shellcheck --shell=bash -x -P "$here" "$here"/*.sh
finish
