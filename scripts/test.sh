#!/usr/bin/env bash
# Builds the player and runs the whole test suite: the Windows executable and
# its unit tests under Wine, the normal build with every test (unit,
# end-to-end, browser, package, and the Windows player under Wine against the
# local service), then the unit tests under AddressSanitizer+UndefinedBehavior-
# Sanitizer and under ThreadSanitizer.
#
# Every build here is made whole, never file by file, so each compiles its
# files in batches (OSTREL_UNITY, cmake/unity.cmake): the heavy headers are
# parsed once per batch. A developer who builds through this command (or
# configures build/ the same way) shares its ccache entries.
#
# Compiling keeps both cores busy while the tests that mostly wait run: the
# Windows build goes beside the normal one, and the sanitizer builds beside the
# tests, at a lower priority so that the tests keep their pace. Every compile
# goes through ccache (/var/cache/ostrel-ccache), so a second run, even from
# another clone, is mostly cache hits. At its end the command prints how long
# each step took.
#
# Settings (environment): JOBS (parallel compile jobs, default: the number of
# cores), SKIP_SANITIZERS=1 (normal build and tests only).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
LOGS=$PWD/build-logs
mkdir -p "$LOGS"
T0=$SECONDS

STEPS=()
declare -A STARTED=() BG_PID=() BG_LOG=()
step_start() { STARTED[$1]=$SECONDS; echo; echo "=== $1 ==="; }
step_end() {
  local took=$((SECONDS - ${STARTED[$1]}))
  STEPS+=("$(awk -v n="$1" -v t="$took" 'BEGIN { printf "%-52s %6.1f", n, t / 60 }')")
}
table() {
  echo
  echo "=== where the time went (minutes; steps marked | ran beside the ones before them) ==="
  printf '%s\n' "${STEPS[@]}"
  awk -v t="$((SECONDS - T0))" 'BEGIN { printf "%-52s %6.1f\n", "total", t / 60 }'
  if command -v ccache >/dev/null 2>&1 && [ -d /var/cache/ostrel-ccache ]; then
    echo "ccache: $(CCACHE_DIR=/var/cache/ostrel-ccache ccache --print-stats 2>/dev/null |
      awk -F'\t' '$1 ~ /^(direct_cache_hit|preprocessed_cache_hit|cache_miss)$/ { v[$1] = $2 }
        END { printf "%d hits, %d misses over the whole cache life", v["direct_cache_hit"] + v["preprocessed_cache_hit"], v["cache_miss"] }')"
  fi
}
# A failed run stops what still compiles beside it, then shows its table.
kill_tree() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do kill_tree "$child"; done
  kill -TERM "$1" 2>/dev/null || true
}
on_exit() {
  local status=$? pid
  if [ "$status" -ne 0 ]; then
    for pid in "${BG_PID[@]}"; do kill_tree "$pid"; done
    table
    echo
    echo "tests FAILED"
  fi
}
trap on_exit EXIT

# A step in the background: its output goes to a log, shown when it fails.
bg_start() {
  local name=$1; shift
  BG_LOG[$name]=$LOGS/$(echo "$name" | tr -c 'a-zA-Z0-9\n' '-').log
  echo "  (beside it: $name, output in ${BG_LOG[$name]})"
  STARTED["| $name"]=$SECONDS
  ( "$@" ) >"${BG_LOG[$name]}" 2>&1 &
  BG_PID[$name]=$!
}
declare -A BG_DONE=()
bg_wait() {
  local name=$1
  [ -z "${BG_DONE[$name]:-}" ] || return 0
  BG_DONE[$name]=1
  if ! wait "${BG_PID[$name]}"; then
    echo "=== $name FAILED; the end of its output: ==="
    tail -n 80 "${BG_LOG[$name]}"
    exit 1
  fi
  step_end "| $name"
}

step_start "setting up"
bash scripts/setup.sh
step_end "setting up"

configure_normal() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_WERROR=ON -DOSTREL_UNITY=ON \
    -DOSTREL_WINDOWS_EXE="$PWD/build-windows/ostrel-player.exe"
}
configure_sanitizer() {
  cmake -S . -B "build-$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTREL_WERROR=ON \
    -DOSTREL_SANITIZE="$1" -DOSTREL_BUILD_BENCH=OFF -DOSTREL_UNITY=ON
}
# The sanitizer builds one after the other; each leaves a mark when done, so
# that its tests can start while the next one compiles.
build_sanitizers() {
  for san in address thread; do
    configure_sanitizer "$san"
    nice -n 10 cmake --build "build-$san" -j "$JOBS" --target unit_tests
    touch "$LOGS/built-$san"
  done
}
wait_for_sanitizer_build() {
  until [ -e "$LOGS/built-$1" ]; do
    if ! kill -0 "${BG_PID[$SAN_JOB]}" 2>/dev/null; then
      bg_wait "$SAN_JOB"
      [ -e "$LOGS/built-$1" ] || { echo "the $1 build ended without finishing"; exit 1; }
      return
    fi
    sleep 2
  done
}
run_sanitizer_tests() {
  (cd "build-$1" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --output-on-failure -j "$JOBS" -L unit --timeout 600)
}

# The Windows libraries (first run only) and the Windows build compile beside
# the normal build: both are long, and the libraries' configure steps leave
# a core idle for minutes.
step_start "normal build"
bg_start "Windows build (libraries built once per machine)" env OSTREL_UNITY=ON nice -n 5 bash scripts/windows-build.sh --tests
configure_normal
cmake --build build -j "$JOBS"
step_end "normal build"
bg_wait "Windows build (libraries built once per machine)"

SANITIZERS=0
SAN_JOB="sanitizer builds (ASan+UBSan, then TSan)"
rm -f "$LOGS"/built-*
if [ "${SKIP_SANITIZERS:-0}" != 1 ]; then
  SANITIZERS=1
  bg_start "$SAN_JOB" build_sanitizers
fi

step_start "Windows unit tests under Wine"
bash scripts/windows-test.sh
step_end "Windows unit tests under Wine"

step_start "all tests"
(cd build && ctest --output-on-failure -j "$JOBS" --timeout 600)
step_end "all tests"

if [ "$SANITIZERS" = 1 ]; then
  for san in address thread; do
    step_start "unit tests under sanitizer: $san"
    wait_for_sanitizer_build "$san"
    run_sanitizer_tests "$san"
    step_end "unit tests under sanitizer: $san"
  done
  bg_wait "$SAN_JOB"
fi

table
echo
echo "all tests passed"
