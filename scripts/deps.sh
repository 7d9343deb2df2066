#!/usr/bin/env bash
# Installs what building and running Orvanta needs on Debian 12, and with the
# argument "test" also what its test suites need: the system packages (as
# root; otherwise prints the one apt command to run) and the npm packages
# pinned by package-lock.json.
# Usage: scripts/deps.sh [test]
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # build
  cmake ninja-build g++ pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libcurl4-openssl-dev libssl-dev libbrotli-dev
  libdbus-1-dev libx11-dev nlohmann-json3-dev libgtest-dev librsvg2-common ca-certificates
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  # run
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  gstreamer1.0-pulseaudio glib-networking
)
TEST_PACKAGES=(
  xvfb xauth dbus dbus-x11 gnome-keyring python3-dbusmock iproute2 util-linux
  kamailio kamailio-websocket-modules kamailio-tls-modules sip-tester openssl
  chromium imagemagick clang libclang-rt-14-dev pulseaudio pulseaudio-utils
  appstream desktop-file-utils dpkg-dev file bc weston x11-utils binutils
  at-spi2-core python3-pyatspi
)

[[ "${1:-}" == test ]] && PACKAGES+=("${TEST_PACKAGES[@]}")

missing=()
# Node.js and npm may come from elsewhere than Debian; Debian's serve when absent.
command -v node >/dev/null && command -v npm >/dev/null || PACKAGES+=(nodejs npm)
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  else
    echo "Orvanta needs these Debian packages. Run:"
    echo "  sudo apt-get install ${missing[*]}"
    exit 1
  fi
fi

# npm packages, pinned by the lockfile; reinstalled only when it changed.
if [[ ! -f node_modules/.package-lock.json ]] || ! cmp -s package-lock.json node_modules/.orvanta-lock; then
  npm ci --no-audit --no-fund
  cp package-lock.json node_modules/.orvanta-lock
fi
