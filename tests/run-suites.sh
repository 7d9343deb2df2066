#!/usr/bin/env bash
# Runs every test suite headless, inside a private network and mount namespace
# so that no packet leaves the machine and nothing global changes:
#   - loopback up, plus a veth pair with a test address and a default route
#     through it (WebRTC stacks gather no candidate on loopback alone);
#   - a test hosts file bind-mounted over /etc/hosts (the service's names
#     resolve to loopback), and a resolv.conf naming only loopback, so other
#     names fail at once;
#   - Xvfb and a private D-Bus session bus, started and stopped here.
# Usage: tests/run-suites.sh BUILD_DIR [ctest arguments...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build dir}" && pwd)
shift

if [[ -z "${ORVANTA_IN_NETNS:-}" ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "The test suites need root to make a private network namespace (unshare --net --mount)." >&2
    exit 1
  fi
  export ORVANTA_IN_NETNS=1
  exec unshare --net --mount --propagation private -- "$0" "$build" "$@"
fi

ip link set lo up
ip link add orv0 type veth peer name orv1
ip addr add 192.0.2.1/24 dev orv0
ip addr add 192.0.2.2/24 dev orv1
ip link set orv0 up
ip link set orv1 up
ip route add default via 192.0.2.2 dev orv0

work=$(mktemp -d /tmp/orvanta-test.XXXXXX)
cat > "$work/hosts" <<HOSTS
127.0.0.1 localhost
::1 localhost
127.0.0.1 api.orvanta.app sip.orvanta.app acme.orvanta.app demo.orvanta.app
HOSTS
mount --bind "$work/hosts" /etc/hosts
# Names the hosts file does not know (AAAA records of the service's names
# included) fail at once instead of waiting for a name server out of reach.
echo "nameserver 127.0.0.1" > "$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf

# A private X display.
display=99
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1600x1200x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
export DISPLAY=":$display"
# No accessibility bus runs here; GTK would wait for one.
export NO_AT_BRIDGE=1
# One locale and time zone for every run, so formatted numbers and dates are fixed.
export LANG=C.UTF-8 LC_ALL= TZ=UTC

# A private session bus from its own configuration: it auto-starts nothing.
mkdir -p "$work/dbus-services"
cat > "$work/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$work/dbus-services</servicedir>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
eval "$(dbus-daemon --config-file="$work/session.conf" --fork --print-address=1 --print-pid=1 |
  { read -r addr; read -r pid; echo "export DBUS_SESSION_BUS_ADDRESS='$addr'; dbus_pid=$pid"; })"
export ORVANTA_TEST_WORK="$work"
unset XDG_RUNTIME_DIR_UNUSED

cleanup() {
  kill "$dbus_pid" "$xvfb" 2>/dev/null || true
  umount /etc/hosts /etc/resolv.conf 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$display ]] && break; sleep 0.1; done

cd "$build"
ctest --output-on-failure "$@"
