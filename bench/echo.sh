#!/usr/bin/env bash
# Echo cancellation of a call on a real sound server (its own PulseAudio, a
# loopback from the speaker into the microphone), measured inside a private
# network namespace on a private display. Usage: bench/echo.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)

source "$here/../tests/headless-env.sh"
orvanta_private_ns "$build"
orvanta_headless_env 1024x900x24

"$build/tests/orvanta-pagetest" --screenshots "$work" "$here/echo.bench.mjs" 2>&1 |
  grep -v -e '^ALSA lib' -e '^AL lib' -e 'Locale not supported' -e 'Using the fallback' -e '^$' -e 'libnice-WARNING' -e 'GLib-GObject-WARNING'
