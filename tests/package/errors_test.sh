#!/usr/bin/env bash
# build-deb.sh refuses bad input with a message that names the problem, and
# writes no package.
source "$(dirname "$0")/lib.sh"

plain="$TMP/plain-file"
echo "not a program" >"$plain"
foreign="$TMP/foreign-program"
cp /bin/true "$foreign"

# name | expected message | arguments (tab-separated)
cases=(
  "missing executable|player executable not found: $TMP/nope|$TMP/nope	$PLAYER_VERSION"
  "folder as executable|player executable is not a regular file|$TMP	$PLAYER_VERSION"
  "file that is not executable|player executable is not executable|$plain	$PLAYER_VERSION"
  "version with an underscore|is not a Debian version|$PLAYER_BIN	1.2_3"
  "version with an epoch|is not a Debian version|$PLAYER_BIN	1:$PLAYER_VERSION"
  "empty version|is not a Debian version|$PLAYER_BIN	"
  "program without an embedded version|carries no embedded player version|$foreign	$PLAYER_VERSION"
  "version other than the built-in one|differs from the version built into|$PLAYER_BIN	${PLAYER_VERSION}.1"
)

for c in "${cases[@]}"; do
  IFS='|' read -r name want args <<<"$c"
  IFS=$'\t' read -r exe version <<<"$args"
  outdir="$TMP/out-${name// /-}"
  rc=0
  bash "$PACKAGE_TOOLS/build-deb.sh" "$exe" "$version" "$outdir" >"$TMP/stdout" 2>"$TMP/stderr" || rc=$?
  if [ "$rc" -eq 0 ]; then
    fail "$name: build-deb.sh succeeded"
    continue
  fi
  check "$name: says '$want'" grep -qF -- "$want" "$TMP/stderr"
  check "$name: writes no package" test -z "$(find "$outdir" -name '*.deb' 2>/dev/null)"
done

# Without the update key the player was built with, no package: unset,
# malformed, or one the executable does not pin.
other_key="$(printf 'ab%.0s' $(seq 32))"
key_cases=(
  "no update key|no update key: set OSTREL_UPDATE_PUBLIC_KEY|"
  "malformed update key|OSTREL_UPDATE_PUBLIC_KEY must be 64 hexadecimal digits|${OSTREL_UPDATE_PUBLIC_KEY}0"
  "another update key|was not built with the update key in OSTREL_UPDATE_PUBLIC_KEY|$other_key"
)
for c in "${key_cases[@]}"; do
  IFS='|' read -r name want key <<<"$c"
  outdir="$TMP/out-${name// /-}"
  rc=0
  OSTREL_UPDATE_PUBLIC_KEY="$key" bash "$PACKAGE_TOOLS/build-deb.sh" "$PLAYER_BIN" "$PLAYER_VERSION" "$outdir" \
    >"$TMP/stdout" 2>"$TMP/stderr" || rc=$?
  check "$name: refused" test "$rc" -ne 0
  check "$name: says '$want'" grep -qF -- "$want" "$TMP/stderr"
  check "$name: writes no package" test -z "$(find "$outdir" -name '*.deb' 2>/dev/null)"
done

rc=0
bash "$PACKAGE_TOOLS/build-deb.sh" "$PLAYER_BIN" "$PLAYER_VERSION" >/dev/null 2>"$TMP/stderr" || rc=$?
check "two arguments: usage, exit code 2" test "$rc" -eq 2
check "two arguments: prints the usage" grep -q "usage: .*<player-executable> <version> <output-dir>" "$TMP/stderr"
finish
