#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on Debian 12.
# Safe to run again: apt and npm skip what is already present.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: run as root (it installs Debian packages)" >&2
  exit 1
fi

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates openssl
  libcurl4-openssl-dev libboost1.81-dev libssl-dev nlohmann-json3-dev
  libexpat1-dev libturbojpeg0-dev libfmt-dev libqrencode-dev zbar-tools
  libgtest-dev libgmock-dev libbenchmark-dev libx11-dev libxcb1-dev libxtst-dev
  g++-mingw-w64-x86-64 wine64 nsis
  chromium xvfb x11-utils x11-xserver-utils xdotool imagemagick ffmpeg procps psmisc curl
  pulseaudio pulseaudio-utils python3-opencv
  python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  dpkg-dev systemd shellcheck ccache lld lintian
  libsdbus-c++-dev dbus-daemon
)

# Node.js may come from elsewhere (with its own npm); Debian's npm would clash with it.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
else
  echo "setup: Debian packages already installed"
fi

# hls.js (embedded into the player) and playwright-core (browser tests).
if [ ! -f node_modules/hls.js/dist/hls.min.js ] || [ ! -d node_modules/playwright-core ]; then
  echo "setup: installing npm packages"
  npm ci --no-audit --no-fund || npm install --no-audit --no-fund
else
  echo "setup: npm packages already installed"
fi
echo "setup: done"
