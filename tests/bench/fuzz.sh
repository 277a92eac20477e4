#!/usr/bin/env bash
# Fuzzes the parsers that read outside input (tests/fuzz) with libFuzzer, for
# a while per target, and prints per target the executions per second, the
# coverage reached (libFuzzer's cov and ft at the end) and the crashes found.
# Not part of the test suite: the suite replays the seed corpora instead.
#
#   bash tests/bench/fuzz.sh [minutes per target, default 10] [target...]
#
# The targets and the libraries they need are built with clang-16 (clang-14
# cannot compile libstdc++ 12's std::expected) in build-fuzz/, instrumented
# for coverage and checked by AddressSanitizer and UndefinedBehaviorSanitizer. The seed corpus of each
# target is read, never written: what the fuzzer learns goes to a working
# corpus outside the repository, and crashes to its crash folder
# (FUZZ_OUT, default /tmp/ostrel-fuzz). A crash worth keeping is mended, and
# its input copied into tests/fuzz/corpus/<target>/ by hand.
#
# Settings (environment): FUZZ_OUT, JOBS (compile jobs, default 2), FUZZ_MAX_LEN
# (largest input, default 4096 bytes).
set -euo pipefail
cd "$(dirname "$0")/../.."
MINUTES=${1:-10}
shift || true
OUT=${FUZZ_OUT:-/tmp/ostrel-fuzz}
JOBS=${JOBS:-2}
MAX_LEN=${FUZZ_MAX_LEN:-4096}

if ! command -v clang++-16 >/dev/null 2>&1 || ! ls /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "installing clang-16 and its fuzzer runtime"
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get install -y --no-install-recommends clang-16 libclang-rt-16-dev
fi

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DOSTREL_FUZZ=ON -DOSTREL_WERROR=OFF -DOSTREL_UNITY=ON -DOSTREL_BUILD_BENCH=OFF >/dev/null

TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  mapfile -t TARGETS < <(grep -ho '^OSTREL_FUZZ_TARGET([a-z0-9_]*)' tests/fuzz/*_fuzz.cpp | sed 's/.*(\(.*\))/\1/')
fi
nice -n 5 cmake --build build-fuzz -j "$JOBS" --target "${TARGETS[@]/#/fuzz_}"

mkdir -p "$OUT"
RESULTS=()
for t in "${TARGETS[@]}"; do
  work=$OUT/$t
  mkdir -p "$work/corpus" "$work/crashes"
  log=$work/fuzz.log
  echo "=== $t: $MINUTES min (log: $log)"
  # A crash ends a libFuzzer process: in fork mode a fresh one goes on, so
  # a run collects every crash it meets. Leaks are checked too.
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/tests/fuzz/fuzz_$t" "$work/corpus" "tests/fuzz/corpus/$t" \
    -max_total_time=$((MINUTES * 60)) -max_len="$MAX_LEN" -timeout=10 -rss_limit_mb=2048 \
    -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -artifact_prefix="$work/crashes/" >"$log" 2>&1 || true
  # The last status line: "#<runs>: cov: <n> ft: <n> ... time: <s>s ...".
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  execs=$(echo "$last" | grep -oE '^#[0-9]+' | tr -d '#' || true)
  cov=$(echo "$last" | grep -oE 'cov: [0-9]+' | awk '{print $2}' || true)
  ft=$(echo "$last" | grep -oE 'ft: [0-9]+' | awk '{print $2}' || true)
  secs=$(echo "$last" | grep -oE ' time: [0-9]+' | awk '{print $2}' || true)
  rate=$(awk -v n="${execs:-0}" -v s="${secs:-0}" 'BEGIN { printf "%d", (s > 0 ? n / s : 0) }')
  crashes=$(find "$work/crashes" -type f | wc -l)
  RESULTS+=("$(printf '%-26s %10s %8s %8s %8s' "$t" "$rate" "${cov:-?}" "${ft:-?}" "$crashes")")
  if [ "$crashes" -gt 0 ]; then
    echo "  crashes in $work/crashes:"
    find "$work/crashes" -type f | sed 's/^/    /'
  fi
done

echo
printf '%-26s %10s %8s %8s %8s\n' target "exec/s" cov ft crashes
printf '%s\n' "${RESULTS[@]}"
echo "(crash inputs under $OUT/<target>/crashes; reproduce with build-fuzz/tests/fuzz/fuzz_<target> <file>)"
