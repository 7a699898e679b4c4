#!/usr/bin/env bash
# Runs a command with DISPLAY naming a private Xvfb server of its own, which it ends afterwards.
#   with_xvfb.sh [--private] COMMAND [ARGS...]
# The server picks a free display number itself (-displayfd), so tests may run side by side.
# Its size can be changed with "xrandr --fb WxH": the one-time "xrandr --output screen --off"
# that makes later size changes clean is done here (it reports an error; that is expected).
# NORVEK_XVFB_PID is the server's process ID, for a command that ends the server itself.
#
# --private: the command and the server run in namespaces of their own (mount, network, PID;
# root only), with the display ":1" and its socket directory private to them, so the command can
# end the server and start another one on the same display without meeting other tests' servers.
# Whatever the command leaves running there ends with it. Where this process may not make those
# namespaces (no CAP_SYS_ADMIN, as in a container), it runs nothing and exits 77 (CTest: skipped).
set -u
if [ "${1:-}" = --private ]; then
  shift
  . "$(dirname "$0")/own_namespaces.sh"
  run_in_own_namespaces with_xvfb.sh "a display of its own" "$0" --private "$@"
  export NORVEK_XVFB_NAMESPACE=1
  mkdir -p -m 1777 /tmp/.X11-unix
  mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix || exit 1
  # The server has xkbcomp write its keymap as /var/lib/xkb/server-<display>.xkm and deletes it
  # once loaded; every private server is ":1", so without a folder of their own two starting
  # side by side take each other's file ("XKB: Failed to compile keymap").
  if [ -d /var/lib/xkb ]; then mount -t tmpfs -o mode=755 tmpfs /var/lib/xkb || exit 1; fi
  # No lock file: /tmp is still the machine's, and the display is this namespace's alone.
  server_args=(:1 -nolock)
else
  server_args=()
fi
tmp=$(mktemp -d)
trap 'kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; rm -rf "$tmp"' EXIT
# The server and xrandr run without the test's preload libraries.
env -u LD_PRELOAD Xvfb "${server_args[@]}" -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp \
  -noreset 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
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
export NORVEK_XVFB_PID=$xvfb_pid
env -u LD_PRELOAD xrandr --output screen --off >/dev/null 2>&1
"$@"
