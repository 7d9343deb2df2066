#!/usr/bin/env bash
# Runs every test suite headless with ctest, inside a private network and
# mount namespace with its own display and session bus (tests/headless-env.sh).
# Usage: tests/run-suites.sh BUILD_DIR [ctest arguments...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/headless-env.sh"
orvanta_private_ns "$@"

build=$(cd "${1:?build dir}" && pwd)
shift
orvanta_headless_env

cd "$build"
# A suite without a time limit of its own fails after 15 minutes rather than
# holding up the run.
ctest --output-on-failure --timeout 900 "$@"
