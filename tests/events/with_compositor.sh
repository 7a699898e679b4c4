#!/usr/bin/env bash
# Runs a command beside a headless Wayland compositor of its own, with no X display.
#   [NORVEK_COMPOSITOR_OUTPUTS=2] with_compositor.sh weston|sway|mutter|kwin COMMAND [ARGS...]
# The command and the compositor run in namespaces of their own (mount, network, PID; root only),
# with an XDG_RUNTIME_DIR of their own; whatever the command leaves running there ends with it.
# The command gets:
#   XDG_RUNTIME_DIR, WAYLAND_DISPLAY  the compositor's socket (DISPLAY is unset)
#   NORVEK_COMPOSITOR                 weston, sway, mutter or kwin
#   NORVEK_COMPOSITOR_START           a script that starts the compositor again on that socket
#                                     (after the command killed it) and waits until it accepts;
#                                     weston takes WIDTHxHEIGHT for its one output, kwin for
#                                     each of its, mutter one WIDTHxHEIGHT for each of its
#                                     virtual monitors
#   NORVEK_COMPOSITOR_PID_FILE        the running compositor's process ID
#   NORVEK_SWAYMSG                    (sway) runs swaymsg against it: $NORVEK_SWAYMSG output ...
#   NORVEK_MUTTER_MONITORS            (mutter, with gdbus and busctl) `state` prints its org.gnome.Mutter.DisplayConfig
#                                     GetCurrentState as busctl's JSON; `apply LOGICAL_MONITORS`
#                                     applies that GVariant text (a(iiduba(ssa{sv}))) for now
#   NORVEK_XWAYLAND_DISPLAY_FILE      (sway, mutter and kwin, where Xwayland is installed and
#                                     started) holds the display name of the compositor's
#                                     Xwayland, and on a second line the authority file a client
#                                     needs, if any
# weston runs with its headless backend, one output of 1024x768; sway (which refuses to run as
# root) as the user nobody, with WLR_BACKENDS=headless and its one output HEADLESS-1; mutter
# headless in a D-Bus session of its own (dbus-run-session) with one virtual monitor, Meta-0 of
# 1024x768, and with NORVEK_COMPOSITOR_OUTPUTS=2 a second, Meta-1 of 1920x1200 (whose scales are
# 1 and 2), and its Xwayland where installed; kwin_wayland likewise, with its virtual backend and
# one output Virtual-0 (two side by side with NORVEK_COMPOSITOR_OUTPUTS=2, Virtual-0 and
# Virtual-1), its Xwayland where installed, and its output management open to every client (a
# copy of the program: the file capability of the installed one may keep it from running here).
# Where the namespaces cannot be made or the compositor is missing or does not start, it runs
# nothing and exits 77 (CTest: skipped) with the reason.
set -u
outputs=${NORVEK_COMPOSITOR_OUTPUTS:-1}
kind=${1:-}
shift
case "$kind" in
  weston | sway | mutter | kwin) ;;
  *) echo "usage: with_compositor.sh weston|sway|mutter|kwin COMMAND [ARGS...]" >&2; exit 2 ;;
esac
case "$outputs" in
  1) monitors="1024x768" ;;
  2) monitors="1024x768 1920x1200" ;;
  *) echo "with_compositor.sh: NORVEK_COMPOSITOR_OUTPUTS is 1 or 2" >&2; exit 2 ;;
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
# A /tmp of their own: beside the machine's lock files, one whose process is in another PID
# namespace looks stale and is taken over (several compositors at once lost their Xwayland that
# way); and sway picks its Xwayland's display number by the lock files /tmp/.X<N>-lock,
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
mkdir -m 755 "$base/xwayland.d"
if [ "$kind" = sway ]; then
  chown nobody:nogroup "$XDG_RUNTIME_DIR"
  as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  # Xwayland, where it is installed, started with sway and taking every client (-ac), so that a
  # test can compare its root window's size.
  if command -v Xwayland >/dev/null; then
    printf 'xwayland force\n' >"$base/sway.conf"
    # sway names the display first: it is kept for the test, where sway's user may write.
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
if [ "$kind" = mutter ] || [ "$kind" = kwin ]; then
  command -v Xwayland >/dev/null && export NORVEK_XWAYLAND_DISPLAY_FILE=$base/xwayland.d/display
fi
if [ "$kind" = mutter ] && command -v gdbus >/dev/null && command -v busctl >/dev/null; then
  cat >"$base/mutter-monitors" <<'MONITORS'
#!/bin/sh
# On the running mutter's session bus (from its environment).
bus=$(tr '\0' '\n' <"/proc/$(cat "$(dirname "$0")/pid")/environ" | sed -n 's/^DBUS_SESSION_BUS_ADDRESS=//p')
config=/org/gnome/Mutter/DisplayConfig
case "$1" in
  state) exec busctl --address="$bus" --json=short call org.gnome.Mutter.DisplayConfig $config \
           org.gnome.Mutter.DisplayConfig GetCurrentState ;;
  apply)
    serial=$(DBUS_SESSION_BUS_ADDRESS=$bus gdbus call --session --dest org.gnome.Mutter.DisplayConfig \
      --object-path $config --method org.gnome.Mutter.DisplayConfig.GetCurrentState |
      sed -n 's/^(uint32 \([0-9]*\),.*/\1/p')
    # Method 1: for now, not stored.
    exec env DBUS_SESSION_BUS_ADDRESS="$bus" gdbus call --session --dest org.gnome.Mutter.DisplayConfig \
      --object-path $config --method org.gnome.Mutter.DisplayConfig.ApplyMonitorsConfig \
      "$serial" 1 "$2" "{}" >/dev/null ;;
  *) echo "usage: mutter-monitors state | apply LOGICAL_MONITORS" >&2; exit 2 ;;
esac
MONITORS
  chmod 755 "$base/mutter-monitors"
  export NORVEK_MUTTER_MONITORS=$base/mutter-monitors
fi
# The compositor runs without the test's preload libraries and sanitizer settings.
cat >"$base/start" <<START
#!/usr/bin/env bash
# Started by a test, this runs without its preload libraries and sanitizer settings.
if [ -n "\${LD_PRELOAD:-}" ]; then exec env -u LD_PRELOAD -u ASAN_OPTIONS -u TSAN_OPTIONS "\$0" "\$@"; fi
exec 2>>"$base/start.log"
size=\${1:-1024x768}
virtual=()
for monitor in \${@:-$monitors}; do virtual+=(--virtual-monitor "\$monitor"); done
socket="$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY"
# A killed compositor's socket file is still there (its lock is free, so the new one would
# replace it): gone first, the file is there again once the new compositor listens.
rm -f "\$socket"
before=\$(cat "$base/pid" 2>/dev/null)
if [ "$kind" = mutter ] || [ "$kind" = kwin ]; then
  if [ "$kind" = mutter ]; then
    command=(mutter --headless --wayland "\${virtual[@]}" --wayland-display "$WAYLAND_DISPLAY")
    command -v Xwayland >/dev/null || command+=(--no-x11)
  else
    [ -x "$base/kwin_wayland" ] || cp "\$(command -v kwin_wayland)" "$base/kwin_wayland"
    command=("$base/kwin_wayland" --virtual --output-count $outputs --socket "$WAYLAND_DISPLAY"
             --width "\${size%x*}" --height "\${size#*x}")
    command -v Xwayland >/dev/null && command+=(--xwayland)
  fi
  # The process ID is the compositor's own: killed, it ends its D-Bus session too.
  # kwin offers its output management only to the programs it knows, unless told not to check.
  KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" dbus-run-session -- sh -c 'echo \$\$ >"$base/pid"; exec "\$@"' sh \\
    "\${command[@]}" >>"$base/compositor.log" 2>&1 &
  # Up to a minute: a loaded machine (two cores, tests beside it) can take seconds to start it.
  for _ in \$(seq 1 1200); do [ -s "$base/pid" ] && [ "\$(cat "$base/pid")" != "\$before" ] && break; sleep 0.05; done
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
for _ in \$(seq 1 1200); do
  if [ -S "\$socket" ] &&
     { [ "$kind" != sway ] || ls "$XDG_RUNTIME_DIR"/sway-ipc.*."\$(cat "$base/pid")".sock >/dev/null 2>&1; }; then
    # mutter's or kwin's Xwayland, started with it: its display and its authority file (kwin's
    # takes every local client).
    if [ -n "\${NORVEK_XWAYLAND_DISPLAY_FILE:-}" ] && [ "$kind" != sway ]; then
      rm -f "\$NORVEK_XWAYLAND_DISPLAY_FILE"
      for _ in \$(seq 1 200); do
        xwayland=\$(pgrep -n -x Xwayland) && [ "\$xwayland" -gt "\$(cat "$base/pid")" ] && break
        xwayland=
        sleep 0.05
      done
      [ -z "\$xwayland" ] || tr '\\0' '\\n' <"/proc/\$xwayland/cmdline" |
        awk '/^:/ { display = \$0 } previous == "-auth" { auth = \$0 } { previous = \$0 }
             END { print display; print auth }' >"\$NORVEK_XWAYLAND_DISPLAY_FILE"
    fi
    exit 0
  fi
  # Ended already: not the one before it, whose process ID may still be in the file.
  pid=\$(cat "$base/pid" 2>/dev/null)
  [ "\$pid" = "\$before" ] || kill -0 "\$pid" 2>/dev/null || break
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
# A mutter or kwin that starts no Xwayland of its own (one that starts it only for a client).
if [ -n "${NORVEK_XWAYLAND_DISPLAY_FILE:-}" ] && [ "$kind" != sway ] && [ ! -s "$NORVEK_XWAYLAND_DISPLAY_FILE" ]; then
  echo "with_compositor.sh: $kind started no Xwayland: its root is not compared" >&2
  unset NORVEK_XWAYLAND_DISPLAY_FILE
fi
"$@"
status=$?
# What went wrong when the command started the compositor again.
[ -s "$base/start.log" ] && { echo "with_compositor.sh: the compositor's starts said:"; cat "$base/start.log"; } >&2
exit $status
