#!/usr/bin/env bash
# Builds the player and runs the whole test suite: the Windows executable and
# its unit tests under Wine, the normal build with every test (unit,
# end-to-end, browser, and the Windows player under Wine against the local
# service), then the unit tests under AddressSanitizer+UndefinedBehaviorSanitizer
# and under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}

step() { echo; echo "=== $* ==="; }

step "setting up"
bash scripts/setup.sh

step "Windows build (its libraries are built from Debian's sources on the first run)"
bash scripts/windows-build.sh --tests

step "Windows unit tests under Wine"
bash scripts/windows-test.sh

step "normal build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_WERROR=ON \
  -DOSTREL_WINDOWS_EXE="$PWD/build-windows/ostrel-player.exe"
cmake --build build -j "$JOBS"

step "all tests"
(cd build && ctest --output-on-failure -j "$JOBS" --timeout 600)

if [ "${SKIP_SANITIZERS:-0}" != 1 ]; then
  for san in address thread; do
    step "unit tests under sanitizer: $san"
    cmake -S . -B "build-$san" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTREL_WERROR=ON \
      -DOSTREL_SANITIZE=$san -DOSTREL_BUILD_BENCH=OFF
    cmake --build "build-$san" -j "$JOBS" --target unit_tests
    (cd "build-$san" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      ctest --output-on-failure -j "$JOBS" -L unit --timeout 600)
  done
fi

echo
echo "all tests passed"
