#!/usr/bin/env bash
# Call set-up, mouth-to-ear delay and CPU of Orvanta's media engine beside
# Chromium's WebRTC, measured in one run inside a private network namespace
# (loopback and a veth test address, as the test suites have) on a private
# display. Usage: bench/media.sh [BUILD_DIR]
# ORVANTA_BENCH_CALL_SECONDS sets the length of the CPU window (default 20).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)

if [[ -z "${ORVANTA_BENCH_NS:-}" ]]; then
  export ORVANTA_BENCH_NS=1
  exec unshare --net --mount --propagation private -- "$0" "$build"
fi
ip link set lo up
ip link add orv0 type veth peer name orv1
ip addr add 192.0.2.1/24 dev orv0
ip addr add 192.0.2.2/24 dev orv1
ip link set orv0 up
ip link set orv1 up
ip route add default via 192.0.2.2 dev orv0

work=$(mktemp -d /tmp/orvanta-bench.XXXXXX)
display=130
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1024x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
cat > "$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=$work</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
CONF
bus_pid=$(dbus-daemon --config-file="$work/bus.conf" --fork --print-pid=1 --print-address=3 3>"$work/addr")
export DBUS_SESSION_BUS_ADDRESS=$(cat "$work/addr")
trap 'kill $xvfb $bus_pid 2>/dev/null; rm -rf "$work"' EXIT
export DISPLAY=":$display" NO_AT_BRIDGE=1
for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$display ]] && break; sleep 0.1; done

"$build/tests/orvanta-pagetest" --screenshots "$work" "$here/media-call.bench.mjs" 2>&1 |
  grep -v -e '^ALSA lib' -e '^AL lib' -e 'Locale not supported' -e 'Using the fallback' -e '^$'
