#!/usr/bin/env bash
# The program as a process: no display, closing the window, two starts.
# Usage: process-test.sh ORVANTA XCLOSE
set -uo pipefail
app=$1
xclose=$2
fail=0
pass=0
check() { if eval "$2"; then echo "ok - $1"; pass=$((pass + 1)); else echo "not ok - $1"; fail=$((fail + 1)); fi; }

# Without a display it stops at once with the toolkit's message.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 10 "$app" 2>&1); rc=$?
check "no display: non-zero status" "[[ $rc -ne 0 && $rc -ne 124 ]]"
check "no display: the message" "[[ \"\$out\" == 'Failed to initialize gtk backend!' ]]"

# Arguments are ignored; two starts give two independent windows.
"$app" --help --version >/dev/null 2>&1 & a=$!
"$app" >/dev/null 2>&1 & b=$!
for _ in $(seq 100); do [[ $("$xclose" Orvanta --count) == 2 ]] && break; sleep 0.1; done
check "two starts: two windows" "[[ \$(\"$xclose\" Orvanta --count) == 2 ]]"

# Closing the windows ends each process with status 0.
kill -0 $b && "$xclose" Orvanta >/dev/null
wait $a; ra=$?
wait $b; rb=$?
check "window closed: exit status 0" "[[ $ra -eq 0 && $rb -eq 0 ]]"
check "nothing left running" "! kill -0 $a 2>/dev/null && ! kill -0 $b 2>/dev/null"

echo "$pass passed, $fail failed"
((fail == 0))
