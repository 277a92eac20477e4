#!/usr/bin/env bash
# Builds build-windows/ostrel-player.exe: the whole player for Windows x64,
# cross-compiled with mingw-w64 and linked statically against libraries
# built from Debian's sources (scripts/windows-deps.sh, cached after the
# first run). With --tests it also builds the Windows unit test programs.
# A release passes its version and pinned update key through the environment;
# a version makes it a release build, which refuses to be made without a key:
#
#   bash scripts/windows-build.sh [--tests]
#   OSTREL_UNITY=ON bash scripts/windows-build.sh --tests   (batched compiles, as the test command builds it)
#   OSTREL_VERSION=1.2.0 OSTREL_UPDATE_PUBLIC_KEY=<64 hex digits> bash scripts/windows-build.sh
set -euo pipefail
cd "$(dirname "$0")/.."

TESTS=OFF
for a in "$@"; do
  case "$a" in
    --tests) TESTS=ON ;;
    *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
  esac
done

echo "windows-build: preparing the Windows libraries (built once per machine, then reused)"
PREFIX=$(bash scripts/windows-deps.sh | tail -n1)
echo "windows-build: libraries in $PREFIX"

# The embedded HLS player comes from npm.
if [ ! -f node_modules/hls.js/dist/hls.min.js ]; then
  echo "windows-build: installing npm packages"
  npm ci --no-audit --no-fund || npm install --no-audit --no-fund
fi

RELEASE_ARGS=()
if [ -n "${OSTREL_VERSION:-}" ]; then RELEASE_ARGS+=(-DOSTREL_VERSION="$OSTREL_VERSION" -DOSTREL_RELEASE=ON); fi
if [ -n "${OSTREL_UPDATE_PUBLIC_KEY:-}" ]; then RELEASE_ARGS+=(-DOSTREL_UPDATE_PUBLIC_KEY="$OSTREL_UPDATE_PUBLIC_KEY"); fi

echo "windows-build: configuring build-windows (tests: $TESTS)"
cmake -S . -B build-windows -G Ninja "${RELEASE_ARGS[@]}" \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release \
  -DOSTREL_WINDEPS="$PREFIX" \
  -DOSTREL_WERROR=ON \
  -DOSTREL_BUILD_TESTS=$TESTS \
  -DOSTREL_BUILD_BENCH=OFF \
  -DOSTREL_UNITY="${OSTREL_UNITY:-OFF}" \
  -DCMAKE_CROSSCOMPILING_EMULATOR=/usr/lib/wine/wine64 >/dev/null
echo "windows-build: compiling"
cmake --build build-windows -j "${JOBS:-$(nproc)}"
echo "windows-build: built build-windows/ostrel-player.exe"
