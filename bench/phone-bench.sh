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

if [[ -z "${ORVANTA_PHONE_BENCH_NS:-}" ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "phone-bench.sh needs root for its private namespace" >&2; exit 1; }
  export ORVANTA_PHONE_BENCH_NS=1
  exec unshare --net --mount --propagation private -- "$0" "$build" "$calls"
fi

ip link set lo up
# WebRTC gathers no candidate on loopback alone: a test address with a route.
ip link add orvb0 type veth peer name orvb1
ip addr add 192.0.2.1/24 dev orvb0
ip addr add 192.0.2.2/24 dev orvb1
ip link set orvb0 up
ip link set orvb1 up
ip route add default via 192.0.2.2 dev orvb0

work=$(mktemp -d /tmp/orvanta-phone-bench.XXXXXX)
printf '127.0.0.1 localhost\n::1 localhost\n127.0.0.1 sip.orvanta.app\n' >"$work/hosts"
echo "nameserver 127.0.0.1" >"$work/resolv.conf"
mount --bind "$work/hosts" /etc/hosts
mount --bind "$work/resolv.conf" /etc/resolv.conf

display=130
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=$work</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
CONF
bus_pid=$(dbus-daemon --config-file="$work/bus.conf" --fork --print-pid=1 --print-address=3 3>"$work/addr")
export DBUS_SESSION_BUS_ADDRESS=$(cat "$work/addr")
trap 'kill $xvfb $bus_pid 2>/dev/null; umount /etc/hosts /etc/resolv.conf 2>/dev/null; rm -rf "$work"' EXIT
export DISPLAY=":$display" NO_AT_BRIDGE=1
for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$display ]] && break; sleep 0.1; done

# The bench drives Chromium over its DevTools WebSocket.
export NODE_OPTIONS="--experimental-websocket --no-warnings"
export ORVANTA_BENCH_BUILD="$build" ORVANTA_BENCH_CALLS="$calls" ORVANTA_BENCH_WORK="$work"
# ORVANTA_BENCH_ENGINES (default "orvanta,chromium") picks the engines.
"$build/tests/orvanta-pagetest" --screenshots "$work" "$here/phone-bench.mjs"
