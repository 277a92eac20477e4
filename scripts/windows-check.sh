#!/usr/bin/env bash
# Compiles the Windows-only sources with mingw-w64 so they never rot.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DOSTREL_WERROR=ON \
  -DOSTREL_BUILD_TESTS=OFF
cmake --build build-windows -j "${JOBS:-$(nproc)}"
echo "windows compile check: ok"
