#!/usr/bin/env bash
# The demo: the local management service with its sample content, and a
# player paired to it that shows the sample playlist in a Chromium kiosk.
#
# With a display ($DISPLAY set) the kiosk window opens on it. Without one the
# demo starts its own Xvfb and saves a screenshot every 10 seconds under
# build/demo/screenshots/. Ctrl+C stops everything the demo started.
#
# Everything the demo writes stays under build/demo/: the service's data, the
# player's configuration, identity and cache, the logs and the screenshots.
#
# Settings (environment): OSTREL_DEMO_PORT (service port, default 3000),
# OSTREL_BUILD_DIR (build folder, default build), OSTREL_DEMO_SKIP_SETUP=1
# (do not run scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
PORT=${OSTREL_DEMO_PORT:-3000}
BUILD=${OSTREL_BUILD_DIR:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
DEMO="$BUILD/demo"
SHOTS="$DEMO/screenshots"
SERVICE_BIN="$BUILD/tools/service/ostrel-service"
PLAYER_BIN="$BUILD/ostrel-player"

say() { echo "demo: $*"; }

# ---------------------------------------------------------------- setup, build
if [ "${OSTREL_DEMO_SKIP_SETUP:-0}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    bash scripts/setup.sh
  elif command -v sudo >/dev/null 2>&1; then
    sudo bash scripts/setup.sh
  else
    say "not root and no sudo: skipping scripts/setup.sh (packages must already be installed)"
  fi
fi

say "building the player and the service in $BUILD"
cmake -S . -B "$BUILD" -G Ninja
# Only what the demo runs; the tests are built by scripts/test.sh.
cmake --build "$BUILD" --target ostrel-player ostrel-service
[ -x "$SERVICE_BIN" ] || { say "ostrel-service was not built"; exit 1; }
[ -x "$PLAYER_BIN" ] || { say "ostrel-player was not built"; exit 1; }

mkdir -p "$DEMO/service-data" "$DEMO/data" "$DEMO/xdg" "$SHOTS"

# ---------------------------------------------------------------- shutdown
SERVICE_PID="" PLAYER_PID="" XVFB_PID="" SHOT_PID=""
PROFILE="$DEMO/data/OstrelPlayer/cache/chromium"

# Stops one process group that the demo started: politely, then for good.
# (Called from the exit trap, which shellcheck cannot follow.)
# shellcheck disable=SC2317
stop_group() {
  local pid=$1 what=$2
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  say "stopping $what"
  kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.2
  done
  kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
}

# shellcheck disable=SC2317
cleanup() {
  trap - INT TERM EXIT
  if [ -n "$SHOT_PID" ]; then kill "$SHOT_PID" 2>/dev/null || true; fi
  # The player closes its kiosk browser when it is terminated.
  stop_group "$PLAYER_PID" "the player"
  # A browser left behind (the player killed hard) is found by the demo's own
  # profile folder; no other browser on this machine is touched.
  local left
  left=$(pgrep -f -- "--user-data-dir=$PROFILE" || true)
  if [ -n "$left" ]; then
    # shellcheck disable=SC2086
    kill -TERM $left 2>/dev/null || true
  fi
  stop_group "$SERVICE_PID" "the service"
  stop_group "$XVFB_PID" "Xvfb"
  say "stopped"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---------------------------------------------------------------- service
say "starting ostrel-service on port $PORT (log: $DEMO/service.log)"
setsid "$SERVICE_BIN" --auto-approve --port "$PORT" --content "$ROOT/tools/service/content" \
  --data "$DEMO/service-data" >"$DEMO/service.log" 2>&1 &
SERVICE_PID=$!
for _ in $(seq 1 100); do
  if curl -fsS -o /dev/null "http://127.0.0.1:$PORT/admin/status" 2>/dev/null; then break; fi
  if ! kill -0 "$SERVICE_PID" 2>/dev/null; then
    say "the service did not start (is port $PORT taken? set OSTREL_DEMO_PORT):"
    cat "$DEMO/service.log" >&2
    exit 1
  fi
  sleep 0.2
done
curl -fsS -o /dev/null "http://127.0.0.1:$PORT/admin/status" || { say "the service does not answer"; exit 1; }

# ---------------------------------------------------------------- display
HEADLESS=0
if [ -z "${DISPLAY:-}" ]; then
  HEADLESS=1
  command -v Xvfb >/dev/null 2>&1 || { say "no DISPLAY and no Xvfb"; exit 1; }
  for n in $(seq 99 199); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    setsid Xvfb ":$n" -screen 0 1920x1080x24 -br -nolisten tcp >"$DEMO/xvfb.log" 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 1 50); do
      [ -e "/tmp/.X11-unix/X$n" ] && break
      kill -0 "$XVFB_PID" 2>/dev/null || break
      sleep 0.1
    done
    # Ours only when the lock file names our server (another may have won the number).
    if kill -0 "$XVFB_PID" 2>/dev/null && [ "$(tr -d ' ' <"/tmp/.X$n-lock" 2>/dev/null)" = "$XVFB_PID" ]; then
      export DISPLAY=":$n"
      break
    fi
    kill "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=""
  done
  [ -n "$XVFB_PID" ] || { say "could not start Xvfb on any display from :99 to :199"; exit 1; }
  say "no display given: running headless on Xvfb $DISPLAY (1920x1080)"
else
  say "showing the kiosk on display $DISPLAY"
fi

# ---------------------------------------------------------------- player
CONFIG="$DEMO/config.json"
API="http://127.0.0.1:$PORT"
if [ ! -f "$CONFIG" ]; then
  cat >"$CONFIG" <<EOF
{"apiBaseUrl": "$API", "renderer": "chromium", "chromiumPath": "chromium", "playlistIntervalSeconds": 5}
EOF
else
  # Keep the identity and token of the earlier run; only point at this service.
  sed -i "s#\"apiBaseUrl\": *\"[^\"]*\"#\"apiBaseUrl\": \"$API\"#" "$CONFIG"
fi

say "starting the player (log: $DEMO/player.log)"
# ProgramData and XDG_CONFIG_HOME keep the player's data folder and its
# autostart entry inside build/demo.
OSTREL_PLAYER_CONFIG="$CONFIG" ProgramData="$DEMO/data" XDG_CONFIG_HOME="$DEMO/xdg" \
  setsid "$PLAYER_BIN" >"$DEMO/player.log" 2>&1 &
PLAYER_PID=$!

echo
say "admin page: http://127.0.0.1:$PORT/  (devices, pairing, commands, proof of play)"
say "the player pairs by itself (the service approves every code); the sample playlist follows"
[ "$HEADLESS" = 1 ] && say "screenshots every 10 s in $SHOTS/"
say "Ctrl+C stops everything"
echo

# ---------------------------------------------------------------- run
n=0
while kill -0 "$PLAYER_PID" 2>/dev/null; do
  # A background sleep lets Ctrl+C through at once.
  sleep 10 &
  SHOT_PID=$!
  wait "$SHOT_PID" || true
  SHOT_PID=""
  kill -0 "$PLAYER_PID" 2>/dev/null || break
  if [ "$HEADLESS" = 1 ]; then
    n=$((n + 1))
    shot="$SHOTS/screen-$(date +%Y%m%d-%H%M%S).png"
    if import -display "$DISPLAY" -window root "png:$shot" 2>/dev/null; then
      cp -f "$shot" "$SHOTS/latest.png"
      say "screenshot $n saved: $shot"
    else
      say "screenshot $n failed"
    fi
  fi
done
say "the player ended; its last lines:"
tail -n 20 "$DEMO/player.log" >&2 || true
exit 1
