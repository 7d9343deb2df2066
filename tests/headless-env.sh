# Sourced by the test run and the benchmarks: a private network and mount
# namespace with a headless desktop in it, so that no packet leaves the
# machine and nothing global changes.

# Re-executes the calling script, with the given arguments, inside a new
# network and mount namespace (needs root); returns at once when already there.
orvanta_private_ns() {
  [[ -n "${ORVANTA_IN_NETNS:-}" ]] && return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "$(basename "$0") needs root to make a private network namespace (unshare --net --mount)." >&2
    exit 1
  fi
  export ORVANTA_IN_NETNS=1
  exec unshare --net --mount --propagation private -- "$0" "$@"
}

# Inside the namespace: the network, the service's names, an X display and a
# session bus. Sets $work (a temporary folder) and exports DISPLAY and
# DBUS_SESSION_BUS_ADDRESS; everything goes again when the script exits,
# with the processes listed in the array orvanta_pids.
#   - loopback, plus a veth pair with the test address 192.0.2.1 and a
#     default route through it (WebRTC stacks gather no candidate on loopback
#     alone);
#   - a hosts file where the service's names resolve to loopback, and a
#     resolv.conf naming only loopback, so that other names (AAAA records of
#     the service's names included) fail at once;
#   - Xvfb, and a bus from its own configuration that auto-starts nothing.
orvanta_headless_env() {
  local screen=${1:-1600x1200x24}
  work=$(mktemp -d /tmp/orvanta-run.XXXXXX)
  orvanta_pids=()
  trap orvanta_headless_cleanup EXIT

  ip link set lo up
  ip link add orv0 type veth peer name orv1
  ip addr add 192.0.2.1/24 dev orv0
  ip addr add 192.0.2.2/24 dev orv1
  ip link set orv0 up
  ip link set orv1 up
  ip route add default via 192.0.2.2 dev orv0

  printf '%s\n' "127.0.0.1 localhost" "::1 localhost" \
    "127.0.0.1 api.orvanta.app sip.orvanta.app acme.orvanta.app demo.orvanta.app" >"$work/hosts"
  echo "nameserver 127.0.0.1" >"$work/resolv.conf"
  mount --bind "$work/hosts" /etc/hosts
  mount --bind "$work/resolv.conf" /etc/resolv.conf

  local display=99
  while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
  Xvfb ":$display" -screen 0 "$screen" -nolisten tcp >"$work/xvfb.log" 2>&1 &
  orvanta_pids+=($!)
  export DISPLAY=":$display"
  # No accessibility bus runs here; GTK would wait for one.
  export NO_AT_BRIDGE=1
  # One locale and time zone, so formatted numbers and dates are fixed.
  export LANG=C.UTF-8 LC_ALL= TZ=UTC

  mkdir -p "$work/dbus-services"
  cat >"$work/session.conf" <<CONF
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
  local bus
  bus=$(dbus-daemon --config-file="$work/session.conf" --fork --print-address=1 --print-pid=1)
  export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus")
  orvanta_pids+=("$(sed -n 2p <<<"$bus")")

  for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X${DISPLAY#:} ]] && break; sleep 0.1; done
}

orvanta_headless_cleanup() {
  ((${#orvanta_pids[@]})) && kill "${orvanta_pids[@]}" 2>/dev/null
  umount /etc/hosts /etc/resolv.conf 2>/dev/null
  rm -rf "$work"
  return 0
}
