#!/usr/bin/env bash
# Runs a command with the desktop's accessibility bus on the session bus and
# the toolkit's accessibility bridge switched on, as on a desktop where a
# screen reader runs. The bus goes with the command.
# Usage: with-a11y-bus.sh COMMAND [ARGS...]
set -euo pipefail
unset NO_AT_BRIDGE
setsid /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
launcher=$!
trap 'kill -- -"$launcher" 2>/dev/null || true' EXIT
# The launcher announces the bus by taking its name on the session bus.
for _ in $(seq 200); do
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1 && break
  kill -0 "$launcher" 2>/dev/null || { echo "the accessibility bus did not start" >&2; exit 1; }
  sleep 0.05
done
# Screen reader on: the bus tells toolkits and web views that one listens.
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set \
  string:org.a11y.Status string:ScreenReaderEnabled variant:boolean:true >/dev/null
"$@"
