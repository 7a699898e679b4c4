#!/usr/bin/env bash
# Runs a command with DISPLAY naming a private Xvfb server of its own, which it ends afterwards.
#   with_xvfb.sh COMMAND [ARGS...]
# The server picks a free display number itself (-displayfd), so tests may run side by side.
# Its size can be changed with "xrandr --fb WxH": the one-time "xrandr --output screen --off"
# that makes later size changes clean is done here (it reports an error; that is expected).
set -u
tmp=$(mktemp -d)
trap 'kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; rm -rf "$tmp"' EXIT
# The server and xrandr run without the test's preload libraries.
env -u LD_PRELOAD Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
  3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 200); do
  [ -s "$tmp/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$tmp/display" ]; then
  echo "with_xvfb.sh: Xvfb did not start" >&2
  cat "$tmp/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$tmp/display")"
env -u LD_PRELOAD xrandr --output screen --off >/dev/null 2>&1
"$@"
