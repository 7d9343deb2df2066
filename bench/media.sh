#!/usr/bin/env bash
# Call set-up, mouth-to-ear delay and CPU of Orvanta's media engine beside
# Chromium's WebRTC, measured in one run inside a private network namespace
# (loopback and a veth test address, as the test suites have) on a private
# display. Usage: bench/media.sh [BUILD_DIR]
# ORVANTA_BENCH_CALL_SECONDS sets the length of the CPU window (default 20).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)

source "$here/../tests/headless-env.sh"
orvanta_private_ns "$build"
orvanta_headless_env 1024x900x24

"$build/tests/orvanta-pagetest" --screenshots "$work" "$here/media-call.bench.mjs" 2>&1 |
  grep -v -e '^ALSA lib' -e '^AL lib' -e 'Locale not supported' -e 'Using the fallback' -e '^$'
