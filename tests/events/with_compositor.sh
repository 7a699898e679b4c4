#!/usr/bin/env bash
# Runs a command beside a headless Wayland compositor of its own, with no X display.
#   with_compositor.sh weston|sway|mutter|kwin COMMAND [ARGS...]
# The command and the compositor run in namespaces of their own (mount, network, PID; root only),
# with an XDG_RUNTIME_DIR of their own; whatever the command leaves running there ends with it.
# The command gets:
#   XDG_RUNTIME_DIR, WAYLAND_DISPLAY  the compositor's socket (DISPLAY is unset)
#   NORVEK_COMPOSITOR                 weston, sway, mutter or kwin
#   NORVEK_COMPOSITOR_START           a script that starts the compositor again on that socket
#                                     (after the command killed it) and waits until it accepts;
#                                     weston, mutter and kwin take WIDTHxHEIGHT for their one
#                                     output
#   NORVEK_COMPOSITOR_PID_FILE        the running compositor's process ID
#   NORVEK_SWAYMSG                    (sway) runs swaymsg against it: $NORVEK_SWAYMSG output ...
#   NORVEK_XWAYLAND_DISPLAY_FILE      (sway, where Xwayland is installed) holds the display name
#                                     of sway's Xwayland, which takes every client
# weston runs with its headless backend, one output of 1024x768; sway (which refuses to run as
# root) as the user nobody, with WLR_BACKENDS=headless and its one output HEADLESS-1; mutter
# headless in a D-Bus session of its own (dbus-run-session) with one virtual monitor of 1024x768;
# kwin_wayland likewise, with its virtual backend (a copy of the program: the file capability of
# the installed one may keep it from running here).
# Where the namespaces cannot be made or the compositor is missing or does not start, it runs
# nothing and exits 77 (CTest: skipped) with the reason.
set -u
kind=${1:-}
shift
case "$kind" in
  weston | sway | mutter | kwin) ;;
  *) echo "usage: with_compositor.sh weston|sway|mutter|kwin COMMAND [ARGS...]" >&2; exit 2 ;;
esac
program_of() { [ "$1" = kwin ] && echo kwin_wayland || echo "$1"; }
for program in "$(program_of "$kind")" $(case $kind in mutter | kwin) echo dbus-run-session ;; esac); do
  if ! command -v "$program" >/dev/null; then
    echo "with_compositor.sh: skipped: $program is not installed" >&2
    exit 77
  fi
done
. "$(dirname "$0")/own_namespaces.sh"
run_in_own_namespaces with_compositor.sh "a compositor of its own" "$0" "$kind" "$@"
unset DISPLAY WAYLAND_SOCKET
# A /tmp of their own: sway picks its Xwayland's display number by the lock files /tmp/.X<N>-lock,
# and a sway that a test kills leaves its lock behind, naming a process ID that the next PID
# namespace has again, so the lock never looks stale; after 33 of them in the machine's /tmp no
# Xwayland could start. (Where the command or the working directory is in /tmp, which a /tmp of
# their own would hide, the machine's stays.) An X socket directory of their own in any case.
in_tmp=0
for path in "$PWD" "$@"; do
  case "${path#*=}" in /tmp | /tmp/*) in_tmp=1 ;; esac
done
if [ $in_tmp = 0 ]; then mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 1; fi
mkdir -p -m 1777 /tmp/.X11-unix
mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix || exit 1
base=$(mktemp -d)
trap 'pid=$(cat "$base/pid" 2>/dev/null) && kill -9 "$pid" 2>/dev/null; rm -rf "$base"' EXIT
chmod 755 "$base"
# sway names its socket itself: the first free wayland-N, which is wayland-1 in a directory of its
# own (and again after a restart: the killed one's lock is free, its socket file is replaced).
export XDG_RUNTIME_DIR=$base/runtime WAYLAND_DISPLAY=norvek-wayland
[ "$kind" = sway ] && WAYLAND_DISPLAY=wayland-1
export NORVEK_COMPOSITOR=$kind NORVEK_COMPOSITOR_START=$base/start
export NORVEK_COMPOSITOR_PID_FILE=$base/pid
mkdir -m 700 "$XDG_RUNTIME_DIR"
as_nobody=()
if [ "$kind" = sway ]; then
  chown nobody:nogroup "$XDG_RUNTIME_DIR"
  as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  # Xwayland, where it is installed, started with sway and taking every client (-ac), so that a
  # test can compare its root window's size.
  if command -v Xwayland >/dev/null; then
    printf 'xwayland force\n' >"$base/sway.conf"
    # sway names the display first: it is kept for the test, where sway's user may write.
    mkdir -m 755 "$base/xwayland.d"
    chown nobody:nogroup "$base/xwayland.d"
    printf '#!/bin/sh\necho "$1" >%s/xwayland.d/display\nexec Xwayland -ac "$@"\n' "$base" >"$base/xwayland"
    chmod 755 "$base/xwayland"
    export NORVEK_XWAYLAND_DISPLAY_FILE=$base/xwayland.d/display
  else
    printf 'xwayland disable\n' >"$base/sway.conf"
  fi
  chmod 644 "$base/sway.conf"
  cat >"$base/swaymsg" <<SWAYMSG
#!/bin/sh
# The running sway's IPC socket (a killed one's may be left beside it).
sock=\$(ls "$XDG_RUNTIME_DIR"/sway-ipc.*."\$(cat "$base/pid")".sock 2>/dev/null | head -n1)
exec ${as_nobody[*]} env SWAYSOCK="\$sock" swaymsg "\$@"
SWAYMSG
  chmod 755 "$base/swaymsg"
  export NORVEK_SWAYMSG=$base/swaymsg
fi
# The compositor runs without the test's preload libraries and sanitizer settings.
cat >"$base/start" <<START
#!/usr/bin/env bash
# Started by a test, this runs without its preload libraries and sanitizer settings.
if [ -n "\${LD_PRELOAD:-}" ]; then exec env -u LD_PRELOAD -u ASAN_OPTIONS -u TSAN_OPTIONS "\$0" "\$@"; fi
exec 2>>"$base/start.log"
size=\${1:-1024x768}
socket="$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY"
# A killed compositor's socket file is still there (its lock is free, so the new one would
# replace it): gone first, the file is there again once the new compositor listens.
rm -f "\$socket"
before=\$(cat "$base/pid" 2>/dev/null)
if [ "$kind" = mutter ] || [ "$kind" = kwin ]; then
  if [ "$kind" = mutter ]; then
    command=(mutter --headless --wayland --no-x11 --virtual-monitor "\$size" --wayland-display "$WAYLAND_DISPLAY")
  else
    [ -x "$base/kwin_wayland" ] || cp "\$(command -v kwin_wayland)" "$base/kwin_wayland"
    command=("$base/kwin_wayland" --virtual --socket "$WAYLAND_DISPLAY" --width "\${size%x*}" --height "\${size#*x}")
  fi
  # The process ID is the compositor's own: killed, it ends its D-Bus session too.
  XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" dbus-run-session -- sh -c 'echo \$\$ >"$base/pid"; exec "\$@"' sh \\
    "\${command[@]}" >>"$base/compositor.log" 2>&1 &
  for _ in \$(seq 1 100); do [ -s "$base/pid" ] && [ "\$(cat "$base/pid")" != "\$before" ] && break; sleep 0.05; done
elif [ "$kind" = weston ]; then
  XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" weston --backend=headless-backend.so \\
    --socket="$WAYLAND_DISPLAY" --idle-time=0 --width="\${size%x*}" --height="\${size#*x}" \\
    >>"$base/compositor.log" 2>&1 &
else
  env -i PATH="$PATH" XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" WLR_BACKENDS=headless \\
    WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman WLR_XWAYLAND="$base/xwayland" \\
    ${as_nobody[*]} sway -c "$base/sway.conf" >>"$base/compositor.log" 2>&1 &
fi
[ "$kind" = mutter ] || [ "$kind" = kwin ] || echo \$! >"$base/pid"
for _ in \$(seq 1 400); do
  if [ -S "\$socket" ] &&
     { [ "$kind" != sway ] || ls "$XDG_RUNTIME_DIR"/sway-ipc.*."\$(cat "$base/pid")".sock >/dev/null 2>&1; }; then
    exit 0
  fi
  kill -0 "\$(cat "$base/pid")" 2>/dev/null || break
  sleep 0.05
done
echo "$kind did not start:" >&2
tail -n 40 "$base/compositor.log" >&2
exit 1
START
chmod 755 "$base/start"
if ! "$base/start"; then
  echo "with_compositor.sh: skipped: $(cat "$base/start.log")" >&2
  exit 77
fi
: >"$base/start.log"
"$@"
status=$?
# What went wrong when the command started the compositor again.
[ -s "$base/start.log" ] && { echo "with_compositor.sh: the compositor's starts said:"; cat "$base/start.log"; } >&2
exit $status
