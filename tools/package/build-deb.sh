#!/usr/bin/env bash
# Builds the Debian package of the player:
#   OSTREL_UPDATE_PUBLIC_KEY=<64 hex digits> build-deb.sh <player-executable> <version> <output-dir>
# writes <output-dir>/ostrel-player_<version>_amd64.deb and, beside it, the
# debug symbols ostrel-player-dbgsym_<version>_amd64.deb; prints the first
# one's path last.
#
# The executable must have been built with that update key pinned: a
# packaged player without one could never install a signed update, so no
# package is made of it.
#
# The executable is packed stripped, as Debian packs its own: its debug
# information goes into the -dbgsym package, found by the build id (gdb and
# debuginfod look there): the symbol table and the line tables, enough for a
# crash report's backtrace with files and lines. A build with split DWARF
# (RelWithDebInfo here) keeps the types and variables in the .dwo files of
# its build folder, which stay there.
# The run-time libraries in Depends come from the executable itself through
# dpkg-shlibdeps, so they follow whatever the build links.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PACKAGE=ostrel-player
ARCH=amd64
MAINTAINER="${OSTREL_DEB_MAINTAINER:-Ostrel Player maintainers <maintainers@ostrel-player.invalid>}"
# What the player starts or needs besides its libraries: the kiosk browser,
# ffmpeg for screenshots and media, groupadd for the package's own group,
# xrandr for the screen's size, Python and OpenCV for the sample people
# counter.
EXTRA_DEPENDS="chromium | chromium-browser, ffmpeg, passwd, x11-xserver-utils, python3, python3-opencv"
# The sample people-counting detector, installed in "vision" beside the
# executable, where the player looks for it.
DETECTOR="$here/../../vision/detect.py"

say() { echo "build-deb: $*"; }
die() { echo "build-deb: error: $*" >&2; exit 1; }

if [ $# -ne 3 ]; then
  echo "usage: $0 <player-executable> <version> <output-dir>" >&2
  exit 2
fi
exe="$1"
version="$2"
outdir="$3"

[ -e "$exe" ] || die "player executable not found: $exe"
[ -f "$exe" ] || die "player executable is not a regular file: $exe"
[ -x "$exe" ] || die "player executable is not executable: $exe"
[ -f "$DETECTOR" ] || die "sample detector not found: $DETECTOR"
# A Debian version without epoch: it also names the file.
[[ "$version" =~ ^[0-9][A-Za-z0-9.+~-]*$ ]] ||
  die "version '$version' is not a Debian version (a digit, then letters, digits and . + ~ -)"
for tool in dpkg-deb dpkg-shlibdeps objcopy strip readelf gzip; do
  command -v "$tool" >/dev/null 2>&1 || die "$tool not found (install dpkg-dev and binutils)"
done

# The guardian refuses builds not newer than the running one by the version
# inside the executable, so the package must not claim another one.
embedded="$(LC_ALL=C grep -a -o -m 1 'OSTLVER::[A-Za-z0-9._+-]*::OSTLEND' "$exe" | head -n 1 || true)"
embedded="${embedded#OSTLVER::}"
embedded="${embedded%::OSTLEND}"
[ -n "$embedded" ] || die "$exe carries no embedded player version; is it an Ostrel Player build?"
[ "$embedded" = "$version" ] ||
  die "version '$version' differs from the version built into $exe ('$embedded')"

# The update key the executable pins; its 64 hexadecimal digits are in the
# executable as text.
key="${OSTREL_UPDATE_PUBLIC_KEY:-}"
[ -n "$key" ] ||
  die "no update key: set OSTREL_UPDATE_PUBLIC_KEY to the public key the player was built with (a package without one would never install an update)"
[[ "$key" =~ ^[0-9A-Fa-f]{64}$ ]] || die "OSTREL_UPDATE_PUBLIC_KEY must be 64 hexadecimal digits"
LC_ALL=C grep -a -q -i -F -e "$key" "$exe" ||
  die "$exe was not built with the update key in OSTREL_UPDATE_PUBLIC_KEY (configure with -DOSTREL_UPDATE_PUBLIC_KEY=<it>)"

mkdir -p "$outdir"
outdir="$(cd "$outdir" && pwd)"
deb="$outdir/${PACKAGE}_${version}_${ARCH}.deb"
dbgsym_deb="$outdir/${PACKAGE}-dbgsym_${version}_${ARCH}.deb"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# dpkg-shlibdeps expects a source tree: debian/control and the package's
# files under debian/<package>.
root="$work/debian/$PACKAGE"
umask 022

say "packing $exe (version $version)"
install -d -m 0755 "$root/usr/lib/$PACKAGE" "$root/usr/bin" \
  "$root/usr/lib/systemd/user" "$root/usr/lib/systemd/system" "$root/DEBIAN" \
  "$root/usr/share/doc/$PACKAGE" "$root/usr/share/man/man1"
install -m 0755 "$exe" "$root/usr/lib/$PACKAGE/$PACKAGE"
install -d -m 0755 "$root/usr/lib/$PACKAGE/vision"
install -m 0755 "$DETECTOR" "$root/usr/lib/$PACKAGE/vision/detect.py"
ln -s "../lib/$PACKAGE/$PACKAGE" "$root/usr/bin/$PACKAGE"
install -m 0644 "$here/ostrel-player.service" "$root/usr/lib/systemd/user/"
install -m 0644 "$here/ostrel-guardian.service" "$here/ostrel-guardian.timer" "$root/usr/lib/systemd/system/"
for script in postinst prerm postrm; do
  install -m 0755 "$here/$script" "$root/DEBIAN/$script"
done

# The dates in the changelog and the manual page are the executable's, so
# packing the same build twice gives the same files.
stamp="$(stat -c %Y "$exe")"
changelog_date="$(LC_ALL=C date -u -R -d "@$stamp")"
man_date="$(LC_ALL=C date -u +%Y-%m-%d -d "@$stamp")"
# Text for the right side of a sed substitution delimited by |.
sed_text() { printf '%s' "$1" | sed -e 's/[\\&|]/\\&/g'; }
install -m 0644 "$here/copyright" "$root/usr/share/doc/$PACKAGE/copyright"
sed -e "s|@VERSION@|$version|g" -e "s|@MAINTAINER@|$(sed_text "$MAINTAINER")|" \
  -e "s|@DATE@|$changelog_date|" "$here/changelog.in" | gzip -9n >"$root/usr/share/doc/$PACKAGE/changelog.gz"
sed -e "s|@VERSION@|$version|g" -e "s|@DATE@|$man_date|" "$here/ostrel-player.1.in" |
  gzip -9n >"$root/usr/share/man/man1/$PACKAGE.1.gz"
chmod 0644 "$root/usr/share/doc/$PACKAGE/changelog.gz" "$root/usr/share/man/man1/$PACKAGE.1.gz"

say "moving the debug information into ${PACKAGE}-dbgsym"
packed="$root/usr/lib/$PACKAGE/$PACKAGE"
build_id="$(LC_ALL=C readelf -n "$exe" | awk '/Build ID:/ { print $3; exit }')"
[[ "$build_id" =~ ^[0-9a-f]{4,}$ ]] || die "$exe has no build id (link with --build-id)"
dbgroot="$work/debian/$PACKAGE-dbgsym"
dbgdir="$dbgroot/usr/lib/debug/.build-id/${build_id:0:2}"
dbgfile="$dbgdir/${build_id:2}.debug"
install -d -m 0755 "$dbgdir" "$dbgroot/DEBIAN" "$dbgroot/usr/share/doc"
objcopy --only-keep-debug --compress-debug-sections "$exe" "$dbgfile"
chmod 0644 "$dbgdir"/*
strip --remove-section=.comment --remove-section=.note "$packed"
objcopy --add-gnu-debuglink="$dbgfile" "$packed"
ln -s "$PACKAGE" "$dbgroot/usr/share/doc/$PACKAGE-dbgsym"

say "finding the run-time libraries with dpkg-shlibdeps"
printf 'Source: %s\n\nPackage: %s\nArchitecture: %s\n' "$PACKAGE" "$PACKAGE" "$ARCH" >"$work/debian/control"
shlibs="$(cd "$work" && dpkg-shlibdeps -O "debian/$PACKAGE/usr/lib/$PACKAGE/$PACKAGE")" ||
  die "dpkg-shlibdeps failed on $exe"
shlibs="${shlibs#shlibs:Depends=}"
[ -n "$shlibs" ] || die "dpkg-shlibdeps found no libraries for $exe"
depends="$EXTRA_DEPENDS, $shlibs"
say "Depends: $depends"

installed_size="$(du -sk --exclude=DEBIAN "$root" | cut -f1)"
sed -e "s|@VERSION@|$version|" -e "s|@MAINTAINER@|$(sed_text "$MAINTAINER")|" \
  -e "s|@INSTALLED_SIZE@|$installed_size|" -e "s|@DEPENDS@|$(sed_text "$depends")|" \
  "$here/control.in" >"$root/DEBIAN/control"
chmod 0644 "$root/DEBIAN/control"

# The checksums dpkg --verify compares the installed files with.
md5sums() {
  (cd "$1" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 -r md5sum) \
    >"$1/DEBIAN/md5sums"
  chmod 0644 "$1/DEBIAN/md5sums"
}
md5sums "$root"
md5sums "$dbgroot"

dbg_size="$(du -sk --exclude=DEBIAN "$dbgroot" | cut -f1)"
cat >"$dbgroot/DEBIAN/control" <<CONTROL
Package: $PACKAGE-dbgsym
Source: $PACKAGE
Version: $version
Auto-Built-Package: debug-symbols
Architecture: $ARCH
Maintainer: $MAINTAINER
Installed-Size: $dbg_size
Depends: $PACKAGE (= $version)
Section: debug
Priority: optional
Description: debug symbols for $PACKAGE
Build-Ids: $build_id
CONTROL
chmod 0644 "$dbgroot/DEBIAN/control"

say "building $deb"
dpkg-deb --build --root-owner-group "$root" "$deb"
say "building $dbgsym_deb"
dpkg-deb --build --root-owner-group "$dbgroot" "$dbgsym_deb"
echo "$deb"
