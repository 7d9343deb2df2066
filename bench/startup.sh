#!/usr/bin/env bash
# Start-up and idle memory of Orvanta beside the same page in `chromium --app`,
# measured in one run on a private display, inside a private network namespace
# (tests/headless-env.sh).
# Usage: bench/startup.sh [BUILD_DIR] [RUNS]
set -euo pipefail
[[ -n "${BENCH_TRACE:-}" ]] && set -x
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
runs=${2:-7}

source "$here/../tests/headless-env.sh"
orvanta_private_ns "$build" "$runs"
orvanta_headless_env 1024x900x24
# The same page for Chromium, from a local server (module scripts need http).
(cd "$here/../web" && mkdir -p "$work/www" && cp -r . "$work/www" && cp -r "$build/webgen/vendor" "$work/www/")
python3 -m http.server 8765 --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 &
orvanta_pids+=($!)
sleep 1

probe="$build/bench/startup-probe"
o=$("$probe" "$runs" 4000 -- "$build/orvanta" 2>"$work/orvanta.log") || { cat "$work/orvanta.log"; exit 1; }
c=$("$probe" "$runs" 6000 -- chromium --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$work/chromium" --window-size=400,760 \
  --app=http://127.0.0.1:8765/index.html 2>/dev/null)
ot=$(awk '/first_paint_ms/{print $2}' <<<"$o"); om=$(awk '/^pss_kib/{print $2}' <<<"$o")
ct=$(awk '/first_paint_ms/{print $2}' <<<"$c"); cm=$(awk '/^pss_kib/{print $2}' <<<"$c")
oa=$(awk '/pss_anon_kib/{print $2}' <<<"$o"); ca=$(awk '/pss_anon_kib/{print $2}' <<<"$c")
printf 'start-up to first paint: Orvanta %s ms, chromium --app %s ms, ratio %.2f\n' "$ot" "$ct" "$(echo "$ot / $ct" | bc -l)"
printf 'idle memory (PSS, whole tree): Orvanta %s MiB, chromium --app %s MiB, ratio %.2f\n' \
  "$((om / 1024))" "$((cm / 1024))" "$(echo "$om / $cm" | bc -l)"
# The anonymous part does not depend on what else on the machine maps the same
# libraries, so it is the steadier figure on a busy machine.
printf 'idle memory (anonymous PSS): Orvanta %s MiB, chromium --app %s MiB, ratio %.2f\n' \
  "$((oa / 1024))" "$((ca / 1024))" "$(echo "$oa / $ca" | bc -l)"
