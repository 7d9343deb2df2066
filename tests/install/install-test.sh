#!/usr/bin/env bash
# Installing Orvanta: the staged install validates as a desktop application,
# the Debian package carries the files and run-time dependencies, and the
# staged program starts with its desktop identity and no warnings.
# Usage: install-test.sh BUILD_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/orvanta-install.XXXXXX)
trap 'kill $app 2>/dev/null; rm -rf "$work"' EXIT
pass=0
fail=0
check() { if eval "$2"; then echo "ok - $1"; pass=$((pass + 1)); else echo "not ok - $1"; fail=$((fail + 1)); fi; }

DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >/dev/null
s="$work/stage/usr"
check "the executable is installed" "[[ -x $s/bin/orvanta ]]"
check "desktop entry validates" "desktop-file-validate $s/share/applications/com.orvanta.desktop"
check "metainfo validates" "appstreamcli validate --no-net $s/share/metainfo/com.orvanta.metainfo.xml >/dev/null"
for size in 16 24 32 48 64 128 256 512; do
  f=$s/share/icons/hicolor/${size}x${size}/apps/com.orvanta.png
  check "icon ${size}x${size}" "file $f | grep -q 'PNG image data, $size x $size, 8-bit/color RGBA'"
done
check "scalable icon" "[[ -s $s/share/icons/hicolor/scalable/apps/com.orvanta.svg ]]"
entry=$s/share/applications/com.orvanta.desktop
check "entry: icon, categories, notifications, no tel:/sip: handler" \
  "grep -qx 'Icon=com.orvanta' $entry && grep -qx 'Categories=Network;Telephony;' $entry && grep -qx 'X-GNOME-UsesNotifications=true' $entry && ! grep -q '^MimeType=' $entry"

# The Debian package.
(cd "$work" && cpack -G DEB -B "$work/pkg" --config "$build/CPackConfig.cmake" >/dev/null 2>&1)
deb=$(ls "$work"/pkg/*.deb 2>/dev/null | head -1)
check "cpack builds a .deb" "[[ -f '$deb' ]]"
if [[ -f "$deb" ]]; then
  info=$(dpkg-deb -f "$deb" Package Version Architecture Depends Recommends)
  contents=$(dpkg-deb -c "$deb")
  check "package name and version" "grep -qx 'Package: orvanta' <<<\"\$info\" && grep -qx 'Version: 1.0.0' <<<\"\$info\""
  # Every library the program links is covered by the package's dependencies.
  depends=$(grep '^Depends:' <<<"$info")
  for lib in $(objdump -p "$s/bin/orvanta" | awk '/NEEDED/{print $2}'); do
    pkg=$(dpkg -S "*/$lib" 2>/dev/null | grep -v -- '-dev' | head -1 | cut -d: -f1)
    [[ -n "$pkg" ]] && check "depends on $pkg (for $lib)" "grep -q '\\b$pkg\\b' <<<\"\$depends\""
  done
  for dep in gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice glib-networking; do
    check "depends on $dep" "grep -q '$dep' <<<\"\$depends\""
  done
  for f in ./usr/bin/orvanta ./usr/share/applications/com.orvanta.desktop ./usr/share/metainfo/com.orvanta.metainfo.xml \
           ./usr/share/icons/hicolor/256x256/apps/com.orvanta.png; do
    check "package holds $f" "grep -q ' $f\$' <<<\"\$contents\""
  done
  check "apt can satisfy the package's dependencies" "apt-get install -s -q '$deb' >/dev/null 2>&1"
fi

# The staged program: title, WM_CLASS, and a quiet start.
"$s/bin/orvanta" >"$work/out" 2>"$work/err" &
app=$!
for _ in $(seq 100); do xprop -name Orvanta WM_CLASS >/dev/null 2>&1 && break; sleep 0.1; done
check "window title and WM_CLASS" "xprop -name Orvanta WM_CLASS | grep -q '\"com.orvanta\", \"Com.orvanta\"'"
sleep 2
check "no warnings on standard error" "[[ ! -s $work/err ]] || { cat $work/err; false; }"
kill $app 2>/dev/null
wait $app 2>/dev/null

# Under Wayland (a headless compositor): GTK picks its Wayland backend by itself.
export XDG_RUNTIME_DIR="$work/xdg"
mkdir -m 700 "$XDG_RUNTIME_DIR"
weston --backend=headless-backend.so --socket=orvanta-wl --idle-time=0 >"$work/weston.log" 2>&1 &
weston=$!
for _ in $(seq 50); do [[ -S $XDG_RUNTIME_DIR/orvanta-wl ]] && break; sleep 0.1; done
env -u DISPLAY WAYLAND_DISPLAY=orvanta-wl "$s/bin/orvanta" >/dev/null 2>"$work/wl-err" &
app=$!
sleep 3
check "runs under Wayland" "kill -0 $app"
# A headless compositor has no seat (no keyboard or pointer), which GTK reports; nothing else may appear.
check "no other warnings under Wayland" "! grep -v -e '^\$' -e 'gdk_seat_get_keyboard' '$work/wl-err' || { cat '$work/wl-err'; false; }"
kill $app $weston 2>/dev/null
wait $app $weston 2>/dev/null

echo "$pass passed, $fail failed"
((fail == 0))
