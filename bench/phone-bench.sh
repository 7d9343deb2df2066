#!/usr/bin/env bash
# Call set-up speed of the softphone through the test PBX: the time from
# `call` to "established" at the caller, and from the callee's answer to the
# first audio at each end, for two Orvanta pages beside two pages of headless
# Chromium running the same phone module, in one run. Prints medians and the
# Orvanta / Chromium ratios. Needs root (a private network and mount namespace
# like the test runs; nothing leaves the machine, nothing global changes).
# Usage: bench/phone-bench.sh [BUILD_DIR] [CALLS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
calls=${2:-7}

source "$here/../tests/headless-env.sh"
orvanta_private_ns "$build" "$calls"
orvanta_headless_env 1280x1024x24

export ORVANTA_BENCH_BUILD="$build" ORVANTA_BENCH_CALLS="$calls" ORVANTA_BENCH_WORK="$work"
# ORVANTA_BENCH_ENGINES (default "orvanta,chromium") picks the engines.
"$build/tests/orvanta-pagetest" --screenshots "$work" "$here/phone-bench.mjs"
