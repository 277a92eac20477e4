#!/usr/bin/env bash
# Builds the third-party libraries the player links on Windows
# (x86_64-w64-mingw32, posix thread model, static libraries only) from
# Debian 12's own source packages, and installs them into a reusable prefix:
#
#   OpenSSL 3, curl (Schannel TLS), expat, libjpeg-turbo (+ TurboJPEG),
#   {fmt}, GoogleTest/GoogleMock, plus the Boost and nlohmann/json headers
#   copied from the installed Debian -dev packages.
#
# Usage:  PREFIX=$(bash scripts/windows-deps.sh | tail -n1)
#
# Progress goes to stderr; the prefix path is the only line on stdout.
# The prefix is named after a key made of the exact Debian versions used,
# the toolchain versions and this script's own content, so a second run
# with nothing changed prints the existing prefix at once, offline.
#
# The prefix is relocatable: CMake package files use relative paths,
# pkg-config files use ${pcfiledir}, and <prefix>/toolchain.cmake finds
# the prefix from its own location.
#
# Environment:
#   OSTREL_WINDEPS_ROOT    where prefixes live (/var/cache/ostrel-windows-deps)
#   JOBS                   parallel compile jobs (default: nproc)
#   OSTREL_WINDEPS_STRICT  1 = fail rather than fall back to an older Debian
#                          revision when the newest one cannot be downloaded
#   OSTREL_WINDEPS_RETRY   1 = ignore a remembered fallback and try the newest
#                          revisions again
set -euo pipefail
umask 022

readonly TARGET=x86_64-w64-mingw32
readonly CC_TARGET=${TARGET}-gcc-posix
readonly CXX_TARGET=${TARGET}-g++-posix
readonly ROOT=${OSTREL_WINDEPS_ROOT:-/var/cache/ostrel-windows-deps}
readonly JOBS=${JOBS:-$(nproc)}
readonly DEBSRC_FILE=/etc/apt/sources.list.d/ostrel-deb-src.sources
SCRIPT_PATH=$(readlink -f "${BASH_SOURCE[0]}")
readonly SCRIPT_PATH
SCRIPT_SHA=$(sha256sum "$SCRIPT_PATH" | cut -d' ' -f1)
readonly SCRIPT_SHA

# Debian source packages built here, in build order.
readonly SOURCES=(openssl curl expat libjpeg-turbo fmtlib googletest)
# Binary packages whose content ends up in the prefix (copied headers) or
# decides what the compiled code looks like (toolchain); their versions
# are part of the key.
readonly HEADER_PKGS=(libboost1.81-dev nlohmann-json3-dev)
readonly TOOLCHAIN_PKGS=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix
  mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 nasm)
# Everything this script runs; installed when missing.
readonly TOOL_PKGS=(dpkg-dev xz-utils patch mingw-w64 gcc-mingw-w64-x86-64-posix
  g++-mingw-w64-x86-64-posix cmake ninja-build make perl nasm pkgconf
  "${HEADER_PKGS[@]}")

# Compiler settings from the caller's environment are meant for the host and
# would leak into OpenSSL's Configure and CMake's first compiler probe.
unset CC CXX CPP CFLAGS CXXFLAGS CPPFLAGS LDFLAGS LIBS AR RANLIB RC \
  CROSS_COMPILE PKG_CONFIG_PATH PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR

T0=$SECONDS
log() { printf '[%4ds] %s\n' "$((SECONDS - T0))" "$*" >&2; }
die() { log "error: $*"; exit 1; }

STEP_NAME='' STEP_T0=0
TIMINGS=() PHASES=()
step() { STEP_NAME=$1; shift; STEP_T0=$SECONDS; PHASES=(); log "$*"; }
step_done() {
  local took=$((SECONDS - STEP_T0)) detail=
  if [ ${#PHASES[@]} -gt 0 ]; then
    detail=$(IFS=,; printf ' (%s)' "${PHASES[*]}" | sed 's/,/, /g')
  fi
  TIMINGS+=("$(printf '%-16s %5d s%s' "$STEP_NAME" "$took" "$detail")")
  log "  ${STEP_NAME} done in ${took} s${detail}"
}

# Runs a command with its output appended to a log file; on failure shows
# the end of that log, since the build output is otherwise hidden.
run_logged() {
  local logfile=$1; shift
  printf '+ %s\n' "$*" >>"$logfile"
  if ! "$@" >>"$logfile" 2>&1; then
    log "failed: $*"
    log "last lines of $logfile:"
    tail -n 60 "$logfile" >&2
    exit 1
  fi
}

# run_logged, remembering how long the named phase took.
phase() {
  local name=$1 t=$SECONDS; shift
  run_logged "$@"
  PHASES+=("$name $((SECONDS - t)) s")
}

# ---------------------------------------------------------------------------
# Versions and the prefix key
# ---------------------------------------------------------------------------

# Reads Debian versions on stdin, prints them newest first.
sort_versions_desc() {
  local -a out=()
  local v i placed
  while IFS= read -r v; do
    [ -n "$v" ] || continue
    placed=0
    for i in "${!out[@]}"; do
      if dpkg --compare-versions "$v" gt "${out[$i]}"; then
        out=("${out[@]:0:i}" "$v" "${out[@]:i}")
        placed=1
        break
      fi
    done
    [ "$placed" = 1 ] || out+=("$v")
  done
  [ ${#out[@]} -eq 0 ] || printf '%s\n' "${out[@]}"
}

# All versions of a source package the local apt index knows, newest first.
# Purely local: no network.
source_versions() {
  { apt-cache showsrc --only-source "$1" 2>/dev/null || true; } |
    sed -n 's/^Version: *//p' | sort -u | sort_versions_desc
}

# The installed version of a binary package, or else the one apt would
# install (tools are installed with --no-upgrade, so this stays true).
binary_version() {
  local v
  v=$({ dpkg-query -W -f='${db:Status-Status} ${Version}\n' "$1" 2>/dev/null || true; } |
    awk '$1 == "installed" { print $2 }')
  [ -n "$v" ] || v=$({ apt-cache policy "$1" 2>/dev/null || true; } | awk '/Candidate:/ { print $2 }')
  printf '%s\n' "${v:-none}"
}

declare -A NEWEST=() CHOSEN=() FALLBACK_NOTE=()

# Fills NEWEST from the local index; fails if a source package is unknown
# (no deb-src entry or its index not downloaded yet).
resolve_newest() {
  local p v
  for p in "${SOURCES[@]}"; do
    v=$(source_versions "$p" | sed -n 1p)
    [ -n "$v" ] || return 1
    NEWEST[$p]=$v
  done
}

# Key for a set of source versions, given as the name of an associative array.
prefix_key() {
  local -n vers=$1
  local p
  {
    echo "script $SCRIPT_SHA"
    echo "target $TARGET posix static"
    for p in "${SOURCES[@]}"; do echo "source $p ${vers[$p]}"; done
    for p in "${HEADER_PKGS[@]}" "${TOOLCHAIN_PKGS[@]}"; do echo "binary $p $(binary_version "$p")"; done
  } | sha256sum | cut -c1-16 | sed "s/^/${TARGET}-/"
}

is_complete() { [ -f "$1/.complete" ]; }

# Prints the prefix to use for the newest versions if one is already built.
# A remembered fallback (the newest revision could not be downloaded, an
# older one was built instead) is honoured unless OSTREL_WINDEPS_RETRY=1.
existing_prefix() {
  local path=$ROOT/$1
  is_complete "$path" || return 1
  if [ -L "$path" ]; then
    [ "${OSTREL_WINDEPS_RETRY:-0}" != 1 ] || return 1
    log "warning: the newest Debian revisions could not be downloaded when this prefix was built;"
    log "warning: it holds older ones (see versions.txt). OSTREL_WINDEPS_RETRY=1 tries again."
  fi
  readlink -f "$path"
}

finish_with() {
  log "prefix: $1"
  printf '%s\n' "$1"
  exit 0
}

# ---------------------------------------------------------------------------
# apt: deb-src entries and tools
# ---------------------------------------------------------------------------

need_root() {
  [ "$(id -u)" -eq 0 ] || die "$1 needs root (run as root, or let root run this script once)"
}

APT_OPTS=(-q -o DPkg::Lock::Timeout=600)
# apt's own output is long; it goes here and is shown only on failure.
APT_LOG=${TMPDIR:-/tmp}/ostrel-windows-deps-apt.log

# One line per (type, URI, suite) of every enabled apt source, from both the
# one-line and the deb822 formats:
#   type TAB uri TAB suite TAB components TAB signed-by
# Empty fields are "-" (read would merge adjacent tabs); a multi-line
# Signed-By (an embedded key) keeps its line breaks as \037.
list_apt_entries() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '
      { sub(/#.*/, ""); sub(/^[ \t]+/, "") }
      $1 != "deb" && $1 != "deb-src" { next }
      {
        type = $1; line = $0; signed = ""
        sub(/^deb(-src)?[ \t]+/, "", line)
        if (line ~ /^\[/) {
          opts = substr(line, 2, index(line, "]") - 2)
          line = substr(line, index(line, "]") + 1)
          sub(/^[ \t]+/, "", line)
          n = split(opts, o, /[ \t]+/)
          for (i = 1; i <= n; i++) if (o[i] ~ /^signed-by=/) signed = substr(o[i], 11)
        }
        n = split(line, w, /[ \t]+/)
        comps = ""
        for (i = 3; i <= n; i++) comps = comps (comps == "" ? "" : " ") w[i]
        if (w[1] != "" && w[2] != "")
          print type "\t" w[1] "\t" w[2] "\t" (comps == "" ? "-" : comps) "\t" (signed == "" ? "-" : signed)
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$DEBSRC_FILE" ] || continue
    awk '
      function reset() { types = uris = suites = comps = signed = cur = ""; enabled = "yes" }
      function flush(   nt, nu, ns, i, j, k, t, u, s) {
        if (types != "" && tolower(enabled) != "no") {
          nt = split(types, t, /[ \t]+/); nu = split(uris, u, /[ \t]+/); ns = split(suites, s, /[ \t]+/)
          for (i = 1; i <= nt; i++) for (j = 1; j <= nu; j++) for (k = 1; k <= ns; k++)
            if (t[i] != "" && u[j] != "" && s[k] != "")
              print t[i] "\t" u[j] "\t" s[k] "\t" (comps == "" ? "-" : comps) "\t" (signed == "" ? "-" : signed)
        }
        reset()
      }
      function add(field, val) {
        if (field == "types") types = types " " val
        else if (field == "uris") uris = uris " " val
        else if (field == "suites") suites = suites " " val
        else if (field == "components") comps = comps (comps == "" ? "" : " ") val
        else if (field == "enabled") enabled = val
      }
      BEGIN { reset() }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ {
        if (cur == "signed-by") { signed = signed "\037" $0 }
        else { v = $0; gsub(/^[ \t]+|[ \t]+$/, "", v); add(cur, v) }
        next
      }
      {
        i = index($0, ":"); if (!i) next
        cur = tolower(substr($0, 1, i - 1)); v = substr($0, i + 1)
        gsub(/^[ \t]+|[ \t]+$/, "", v)
        if (cur == "signed-by") signed = v; else add(cur, v)
      }
      END { flush() }' "$f"
  done
}

# The Debian archive itself (mirrors and snapshot copies included), as
# opposed to third-party repositories that happen to use the same suite.
is_debian_archive() {
  local re='/debian(-security)?(/[0-9]{8}T[0-9]{6}Z)?$'
  [[ ${1%/} =~ $re ]]
}

# Makes sure apt knows the Debian source packages: adds deb-src entries that
# mirror the machine's Debian deb entries (same URIs, suites, components and
# keyring) unless they exist already, then downloads the Sources indexes if
# they are missing. The existing source files are left untouched.
ensure_deb_src() {
  local codename type uri suite comps signed k
  codename=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || die "cannot tell the Debian release from /etc/os-release"

  declare -A have_src=() groups=() indexed=()
  local -a order=() wanted=()
  local entries
  entries=$(list_apt_entries)
  while IFS=$'\t' read -r type uri suite comps signed; do
    [ "$type" = deb-src ] && have_src["${uri%/} $suite"]=1
  done <<<"$entries"
  while IFS=$'\t' read -r type uri suite comps signed; do
    [ "$type" = deb ] || continue
    case $suite in "$codename" | "$codename-updates" | "$codename-security") ;; *) continue ;; esac
    is_debian_archive "$uri" || continue
    wanted+=("${uri%/} $suite")
    [ -z "${have_src["${uri%/} $suite"]:-}" ] || continue
    have_src["${uri%/} $suite"]=1
    k="${uri%/}"$'\t'"$comps"$'\t'"$signed"
    [ -n "${groups[$k]:-}" ] || order+=("$k")
    groups[$k]="${groups[$k]:+${groups[$k]} }$suite"
  done <<<"$entries"
  [ ${#wanted[@]} -gt 0 ] || die "no Debian ($codename) entries found in apt's sources"

  local changed=0
  if [ ${#order[@]} -gt 0 ]; then
    local tmp
    tmp=$(mktemp)
    {
      echo "# Debian source packages, for apt-get source. Added by the player's"
      echo "# scripts/windows-deps.sh to mirror the deb entries in this directory."
      for k in "${order[@]}"; do
        IFS=$'\t' read -r uri comps signed <<<"$k"
        [ "$comps" != - ] || comps=main
        echo
        echo "Types: deb-src"
        echo "URIs: $uri"
        echo "Suites: ${groups[$k]}"
        echo "Components: $comps"
        [ "$signed" = - ] || printf 'Signed-By: %s\n' "${signed//$'\037'/$'\n'}"
      done
    } >"$tmp"
    if ! cmp -s "$tmp" "$DEBSRC_FILE" 2>/dev/null; then
      need_root "adding deb-src entries"
      log "adding deb-src entries to $DEBSRC_FILE"
      install -m 0644 "$tmp" "$DEBSRC_FILE"
      changed=1
    fi
    rm -f "$tmp"
  fi

  while read -r uri suite; do
    indexed["${uri%/} $suite"]=1
  done < <(apt-get indextargets --format '$(SITE) $(RELEASE)' 'Created-By: Sources' 2>/dev/null)
  for k in "${wanted[@]}"; do
    [ -n "${indexed[$k]:-}" ] || changed=1
  done
  if [ "$changed" = 1 ]; then
    need_root "apt-get update"
    log "apt-get update (fetching the Sources indexes)"
    # A broken third-party repository makes update fail as a whole; that is
    # only fatal here if the Debian source indexes did not arrive.
    if ! apt-get "${APT_OPTS[@]}" update >"$APT_LOG" 2>&1; then
      grep -E '^(E|W):' "$APT_LOG" >&2 || true
      log "warning: apt-get update reported errors (full output in $APT_LOG)"
    fi
  fi
}

ensure_tools() {
  local p missing=()
  for p in "${TOOL_PKGS[@]}"; do
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" = installed ] || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  need_root "installing ${missing[*]}"
  log "installing Debian packages: ${missing[*]}"
  : >"$APT_LOG"
  DEBIAN_FRONTEND=noninteractive run_logged "$APT_LOG" apt-get "${APT_OPTS[@]}" install -y \
    --no-install-recommends --no-upgrade "${missing[@]}"
}

# ---------------------------------------------------------------------------
# Sources
# ---------------------------------------------------------------------------

declare -A SRCDIR=()

# Downloads (apt checks the files against the signed index) and unpacks one
# source package with Debian's patches applied. If the mirror does not have
# the newest revision's files (404), older revisions the index still lists
# are tried, unless OSTREL_WINDEPS_STRICT=1; any other download error stops
# the run, so a network hiccup never pins an older revision.
fetch_source() {
  local pkg=$1 logfile=$WORK/logs/fetch-$1.log v n=0 dir dsc attempt
  local -a versions
  mapfile -t versions < <(source_versions "$pkg")
  for v in "${versions[@]}"; do
    n=$((n + 1))
    dir=$WORK/src/$pkg.$n
    mkdir -p "$dir"
    # apt downloads as the unprivileged _apt user when it can write here.
    ! id _apt >/dev/null 2>&1 || chown _apt "$dir"
    attempt=$dir.log
    printf '+ apt-get source --download-only %s=%s\n' "$pkg" "$v" >"$attempt"
    if (cd "$dir" && apt-get "${APT_OPTS[@]}" source --download-only --only-source "$pkg=$v") >>"$attempt" 2>&1; then
      cat "$attempt" >>"$logfile"
      CHOSEN[$pkg]=$v
      break
    fi
    cat "$attempt" >>"$logfile"
    if ! grep -q '404 *Not Found' "$attempt" || [ "${OSTREL_WINDEPS_STRICT:-0}" = 1 ]; then
      tail -n 20 "$attempt" >&2
      [ "${OSTREL_WINDEPS_STRICT:-0}" != 1 ] || log "OSTREL_WINDEPS_STRICT=1: older revisions are not tried"
      die "could not download $pkg $v"
    fi
    log "warning: the mirror does not have $pkg $v (404, see $logfile); trying the next older revision"
    rm -rf "$dir"
  done
  [ -n "${CHOSEN[$pkg]:-}" ] || { tail -n 20 "$logfile" >&2; die "no revision of $pkg could be downloaded"; }
  [ "${CHOSEN[$pkg]}" = "${NEWEST[$pkg]}" ] ||
    FALLBACK_NOTE[$pkg]="newest listed ${NEWEST[$pkg]} could not be downloaded"

  dsc=$(find "$dir" -maxdepth 1 -name '*.dsc' | sed -n 1p)
  [ -n "$dsc" ] || die "no .dsc for $pkg in $dir"
  # Without debian-keyring the .dsc signature cannot be checked here; apt has
  # already verified every file against the signed Release/Sources chain, and
  # dpkg-source still checks the files against the .dsc checksums.
  run_logged "$logfile" dpkg-source -x "$dsc" "$dir/tree"
  SRCDIR[$pkg]=$dir/tree
}

# ---------------------------------------------------------------------------
# Builds
# ---------------------------------------------------------------------------

# CMake cross-compiling setup. The work-dir copy pins the final prefix; the
# one installed into the prefix finds the prefix from its own location.
write_toolchain() {
  local file=$1 prefix_expr=$2
  cat >"$file" <<EOF
# Cross-compiles for Windows x86_64 with mingw-w64's posix thread model
# (std::thread, std::mutex) against the static libraries in this prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER ${CC_TARGET})
set(CMAKE_CXX_COMPILER ${CXX_TARGET})
set(CMAKE_RC_COMPILER ${TARGET}-windres)
${prefix_expr}
set(CMAKE_FIND_ROOT_PATH "\${_windeps_prefix}" /usr/${TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The build machine's own (Linux) package configurations must not be found.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
}

# CMAKE_INSTALL_LIBDIR is typed: an untyped relative value given with -D is
# turned into <current directory>/lib by projects that declare it as a PATH
# cache entry themselves (libjpeg-turbo does).
cmake_build() {
  local name=$1 srcdir=$2; shift 2
  local build=$WORK/build/$name logfile=$WORK/logs/$name.log
  phase configure "$logfile" cmake -S "$srcdir" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$WORK/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$FINAL" \
    -DCMAKE_INSTALL_LIBDIR:PATH=lib \
    -DBUILD_SHARED_LIBS=OFF \
    "$@"
  phase build "$logfile" cmake --build "$build" -j "$JOBS"
  phase install "$logfile" env DESTDIR="$WORK/stage" cmake --install "$build"
}

build_openssl() {
  local src=${SRCDIR[openssl]} logfile=$WORK/logs/openssl.log
  # The library has the default configuration and key directories compiled
  # in. A Unix path like <prefix>/ssl would mean \var\cache\... on whatever
  # drive the player runs from, a place any local user may create and fill
  # with an openssl.cnf that loads their own DLL. These are the admin-only
  # locations official Windows builds use.
  local -a dirs=(
    "OPENSSLDIR=C:/Program Files/Common Files/SSL"
    "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
    "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules"
  )
  # CC is prefixed with the cross prefix, so this is x86_64-w64-mingw32-gcc-posix.
  phase configure "$logfile" env -C "$src" perl Configure mingw64 \
    --cross-compile-prefix=${TARGET}- CC=gcc-posix \
    --prefix="$FINAL" --libdir=lib \
    no-shared no-tests no-makedepend \
    no-engine no-dso no-legacy no-comp no-srp no-idea no-mdc2 no-rc5 no-seed \
    no-camellia no-aria no-sm2 no-sm3 no-sm4 no-whirlpool no-gost \
    "-ffile-prefix-map=$WORK/="
  grep -q '^CC=$(CROSS_COMPILE)gcc-posix$' "$src/Makefile" &&
    grep -q "^CROSS_COMPILE=${TARGET}-\$" "$src/Makefile" ||
    die "OpenSSL's Makefile does not use ${CC_TARGET}; see $logfile"
  # Only the libraries: no apps, tests, engines or documentation, and none of
  # the algorithms nothing here uses (the player needs TLS, SHA-2, Ed25519,
  # AES and random bytes).
  phase build "$logfile" make -C "$src" -j "$JOBS" build_libs "${dirs[@]}"
  phase install "$logfile" make -C "$src" install_dev DESTDIR="$WORK/stage" "${dirs[@]}"
}

build_curl() {
  # TLS through Windows' own Schannel (system certificate store, no CA file
  # to ship); HTTP and HTTPS only; no optional compression, IDN, SSH, PSL or
  # LDAP libraries, no programs, manual or documentation.
  # The CA bundle and path are set to none: otherwise CMake would detect the
  # build machine's /etc/ssl/certs and compile that path into the library,
  # which on Windows resolves to a location any user can create.
  cmake_build curl "${SRCDIR[curl]}" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_LIBPSL=OFF \
    -DCURL_USE_GSSAPI=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DENABLE_ARES=OFF -DENABLE_UNICODE=ON -DCURL_ENABLE_EXPORT_TARGET=ON \
    -DHTTP_ONLY=ON -DCURL_DISABLE_COOKIES=OFF -DBUILD_LIBCURL_DOCS=OFF -DBUILD_MISC_DOCS=OFF
}

build_expat() {
  local src=${SRCDIR[expat]}
  # Debian's tree keeps the library one level down, upstream's tarball at the top.
  [ -f "$src/CMakeLists.txt" ] || src=$src/expat
  # Debian's security backports test "#if XML_DTD == 1", which holds in
  # Debian's autotools build (config.h defines it as 1) but not with CMake's
  # template, which defines XML_DTD empty; the compile then fails. Give it
  # the value 1, as later upstream releases do.
  sed -i 's/^#cmakedefine XML_DTD$/#cmakedefine XML_DTD 1/' "$src/expat_config.h.cmake"
  cmake_build expat "$src" \
    -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_EXAMPLES=OFF \
    -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_FUZZERS=OFF \
    -DEXPAT_BUILD_PKGCONFIG=ON
}

build_libjpeg_turbo() {
  # SIMD on (nasm): encoding screenshots and thumbnails is several times
  # faster, and REQUIRE_SIMD makes a missing assembler an error instead of a
  # silently slow library.
  cmake_build libjpeg-turbo "${SRCDIR[libjpeg-turbo]}" \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON -DWITH_JAVA=OFF \
    -DWITH_SIMD=ON -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER="$(command -v nasm)"
}

# {fmt} compiled once into a library: header-only, every file that formats
# would compile its whole implementation again.
build_fmtlib() {
  cmake_build fmtlib "${SRCDIR[fmtlib]}" \
    -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_FUZZ=OFF -DFMT_INSTALL=ON
}

build_googletest() {
  cmake_build googletest "${SRCDIR[googletest]}" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF \
    -Dgtest_build_tests=OFF -Dgtest_build_samples=OFF -Dgmock_build_tests=OFF
}

# Boost (Asio, Beast, ...) and nlohmann/json are used header-only; their
# headers are architecture independent, so Debian's installed copies serve
# the Windows build as they are.
install_headers() {
  local stage=$1 logfile=$WORK/logs/headers.log
  local inc=$stage/include
  mkdir -p "$inc" "$stage/share/cmake"
  [ -f /usr/include/boost/version.hpp ] || die "Boost headers missing (/usr/include/boost)"
  [ -f /usr/include/nlohmann/json.hpp ] || die "nlohmann/json headers missing"
  run_logged "$logfile" cp -a /usr/include/boost /usr/include/nlohmann "$inc/"
  # nlohmann_json's package files locate the headers relative to themselves.
  run_logged "$logfile" cp -a /usr/share/cmake/nlohmann_json "$stage/share/cmake/"
}

# pkg-config files get the build-time prefix written in; ${pcfiledir} keeps
# them right wherever the prefix is moved or mounted.
make_pc_files_relocatable() {
  local stage=$1 pc re
  re=$(printf '%s' "$FINAL" | sed 's/[][\.*^$|]/\\&/g')
  for pc in "$stage"/lib/pkgconfig/*.pc; do
    [ -f "$pc" ] || continue
    if grep -q '^prefix=' "$pc"; then
      sed -i -e "s|^prefix=${re}/*\$|prefix=\${pcfiledir}/../..|" \
        -e "/^prefix=/!s|${re}|\${prefix}|g" "$pc"
    else
      # Some (googletest's) name libdir and includedir without a prefix.
      sed -i "s|${re}|\${pcfiledir}/../..|g" "$pc"
    fi
  done
  # Only a static libcurl exists here, and its headers need to know that.
  if [ -f "$stage/lib/pkgconfig/libcurl.pc" ] &&
    ! grep -q '^Cflags:.*CURL_STATICLIB' "$stage/lib/pkgconfig/libcurl.pc"; then
    sed -i 's/^Cflags:\(.*\)$/Cflags:\1 -DCURL_STATICLIB/' "$stage/lib/pkgconfig/libcurl.pc"
  fi
  if grep -rlsF "$FINAL" "$stage/lib/pkgconfig" "$stage/lib/cmake" "$stage/share/cmake" >&2; then
    die "the files above still name the build-time prefix $FINAL"
  fi
  # Every directory a pkg-config file hands out must exist in the prefix.
  local name flags f
  for pc in "$stage"/lib/pkgconfig/*.pc; do
    name=$(basename "$pc" .pc)
    flags=$(PKG_CONFIG_LIBDIR=$stage/lib/pkgconfig pkg-config --cflags --libs --static "$name") ||
      die "pkg-config cannot read $pc"
    for f in $flags; do
      case $f in
        -I* | -L*) [ -d "${f:2}" ] || die "$pc points at ${f:2}, which does not exist" ;;
      esac
    done
  done
}

write_versions() {
  local stage=$1 p
  {
    echo "# Windows ($TARGET, posix threads, static) libraries built from"
    echo "# Debian source packages by scripts/windows-deps.sh, $(date -u +%Y-%m-%dT%H:%M:%SZ)."
    echo "# source <package> <version>  |  headers/toolchain <binary package> <version>"
    for p in "${SOURCES[@]}"; do
      echo "source $p ${CHOSEN[$p]}${FALLBACK_NOTE[$p]:+  # ${FALLBACK_NOTE[$p]}}"
    done
    for p in "${HEADER_PKGS[@]}"; do echo "headers $p $(binary_version "$p")"; done
    for p in "${TOOLCHAIN_PKGS[@]}"; do echo "toolchain $p $(binary_version "$p")"; done
    echo "script-sha256 $SCRIPT_SHA"
  } >"$stage/versions.txt"
}

# ---------------------------------------------------------------------------
# Main
# ---------------------------------------------------------------------------

# Windows tools, manuals and docs some builds install are not needed to link
# the player; package files are made relocatable; a toolchain file for
# consumers, versions.txt and finally the stamp are added.
finish_prefix() {
  local stage=$1
  rm -rf "${stage:?}/bin" "${stage:?}/share/man" "${stage:?}/share/doc" "${stage:?}/ssl"
  make_pc_files_relocatable "$stage"
  write_toolchain "$stage/toolchain.cmake" \
    'get_filename_component(_windeps_prefix "${CMAKE_CURRENT_LIST_DIR}" ABSOLUTE)'
  cat >>"$stage/toolchain.cmake" <<'EOF'
list(APPEND CMAKE_PREFIX_PATH "${_windeps_prefix}")
# Only this prefix's pkg-config files (libturbojpeg.pc, ...), never the
# build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${_windeps_prefix}/lib/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
# Makes FindOpenSSL add the Windows libraries static libcrypto needs
# (ws2_32, crypt32) to OpenSSL::Crypto.
set(OPENSSL_USE_STATIC_LIBS TRUE)
# Everything here is static; link the GCC runtime statically too, so the
# executables need no libstdc++/libgcc/libwinpthread DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
EOF
  write_versions "$stage"
  touch "$stage/.complete"
}

upstream_version() { printf '%s' "${CHOSEN[$1]#*:}" | sed 's/-[^-]*$//'; }

WORK=
cleanup() {
  local rc=$?
  [ -n "$WORK" ] && [ -d "$WORK" ] || return 0
  if [ "$rc" -eq 0 ]; then
    rm -rf "$WORK"
  else
    log "build files and logs kept in $WORK (removed by the next run)"
  fi
}

main() {
  local p pkg t
  trap cleanup EXIT

  # Fast path: everything local, no network, no building.
  if resolve_newest && p=$(existing_prefix "$(prefix_key NEWEST)"); then
    finish_with "$p"
  fi

  step setup "preparing apt (deb-src entries, build tools)"
  ensure_deb_src
  ensure_tools
  resolve_newest || die "apt does not know all of: ${SOURCES[*]} (is the deb-src entry working?)"
  step_done
  WANT_KEY=$(prefix_key NEWEST)

  mkdir -p "$ROOT"
  exec 9>"$ROOT/.lock"
  if ! flock -n 9; then
    log "another run is building in $ROOT; waiting for it"
    flock 9
  fi
  if p=$(existing_prefix "$WANT_KEY"); then
    finish_with "$p"
  fi
  # Holding the lock, nothing else is building: leftovers are from failed runs.
  rm -rf "${ROOT:?}"/.work-*

  WORK=$ROOT/.work-$$
  mkdir -p "$WORK/logs" "$WORK/src" "$WORK/build" "$WORK/stage"
  chmod 0755 "$WORK" "$WORK/src"
  cd "$WORK"
  log "work directory $WORK, $JOBS jobs"

  step fetch "fetching Debian sources: ${SOURCES[*]}"
  for pkg in "${SOURCES[@]}"; do
    fetch_source "$pkg"
    log "  $pkg ${CHOSEN[$pkg]}"
  done
  step_done

  KEY=$(prefix_key CHOSEN)
  FINAL=$ROOT/$KEY
  if [ "$KEY" != "$WANT_KEY" ] && p=$(existing_prefix "$KEY"); then
    # Already built from the same (older) revisions by an earlier run.
    ln -sfn "$KEY" "$ROOT/$WANT_KEY"
    finish_with "$p"
  fi
  STAGE=$WORK/stage$FINAL
  write_toolchain "$WORK/toolchain.cmake" "set(_windeps_prefix \"$FINAL\")"
  # Keep the per-run work path out of the objects (__FILE__ in asserts/logs).
  cat >>"$WORK/toolchain.cmake" <<EOF
set(CMAKE_C_FLAGS_INIT "-ffile-prefix-map=$WORK/=")
set(CMAKE_CXX_FLAGS_INIT "-ffile-prefix-map=$WORK/=")
EOF

  step openssl "building openssl $(upstream_version openssl) for $TARGET (the slow one)"
  build_openssl
  step_done
  step curl "building curl $(upstream_version curl) for $TARGET (Schannel)"
  build_curl
  step_done
  step expat "building expat $(upstream_version expat) for $TARGET"
  build_expat
  step_done
  step libjpeg-turbo "building libjpeg-turbo $(upstream_version libjpeg-turbo) for $TARGET (SIMD, TurboJPEG)"
  build_libjpeg_turbo
  step_done
  step fmtlib "building {fmt} $(upstream_version fmtlib) for $TARGET"
  build_fmtlib
  step_done
  step googletest "building googletest $(upstream_version googletest) for $TARGET (with gmock)"
  build_googletest
  step_done

  step headers "copying Boost and nlohmann/json headers"
  install_headers "$STAGE"
  step_done

  step finish "finishing the prefix"
  finish_prefix "$STAGE"
  # The stamp is in; the rename makes the whole prefix appear at once.
  rm -rf "${FINAL:?}"
  mv -T "$STAGE" "$FINAL"
  if [ "$KEY" != "$WANT_KEY" ]; then
    # Remember the fallback so later runs need neither network nor a rebuild.
    ln -sfn "$KEY" "$ROOT/$WANT_KEY"
    log "warning: older Debian revisions were built for:$(for pkg in "${SOURCES[@]}"; do
      [ -z "${FALLBACK_NOTE[$pkg]:-}" ] || printf ' %s' "$pkg"; done) (see versions.txt)"
  fi
  step_done

  log "timings:"
  for t in "${TIMINGS[@]}"; do log "  $t"; done
  log "$(printf '  %-16s %5d s' total "$((SECONDS - T0))")"
  log "CMake consumers: -DCMAKE_TOOLCHAIN_FILE=$FINAL/toolchain.cmake"
  finish_with "$FINAL"
}

# Sourcing the file only defines the functions.
[[ ${BASH_SOURCE[0]} != "$0" ]] || main "$@"
