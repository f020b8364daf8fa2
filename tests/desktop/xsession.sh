#!/usr/bin/env bash
# xsession.sh CMD [ARGS...]
# Runs CMD in a desktop session of its own: a fresh Xvfb (a free display found
# through -displayfd), a private session bus (dbus-run-session), and HOME,
# XDG_RUNTIME_DIR and PARLOX_HOME in a temporary directory. With
# PARLOX_SESSION_WM=openbox a window manager decorates, places and minimises
# the windows, as on every desktop; it manages the screen before CMD starts.
# Executables listed in PARLOX_SESSION_HELPERS (space-separated) are started
# inside the session before CMD and stopped after it (fake tray watcher, fake
# notification server). Exits with CMD's status; 77 (a skip) when Xvfb,
# dbus-run-session or the window manager is missing, unless the run is strict
# (CI or PARLOX_STRICT_TESTS=1), where that fails.
set -euo pipefail

wm=${PARLOX_SESSION_WM:-}
case $wm in "" | openbox) ;; *)
  echo "xsession: unknown window manager $wm" >&2
  exit 1
  ;;
esac

missing=""
for tool in Xvfb dbus-run-session $wm; do
  command -v "$tool" >/dev/null || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  echo "xsession: missing:$missing" >&2
  if [ -n "${CI:-}" ] || [ "${PARLOX_STRICT_TESTS:-0}" = 1 ]; then exit 1; fi
  # Said in the run's list of skips as well (see tests/support/strict.h).
  [ -n "${PARLOX_SKIPPED_LOG:-}" ] && echo "$(basename "$1"): a desktop session needs$missing" >>"$PARLOX_SKIPPED_LOG"
  exit 77
fi

tmp=$(mktemp -d -t parlox-xsession-XXXXXX)
xvfb_pid=""
wm_pid=""
cleanup() {
  for pid in $wm_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

# Waits until the file $1 has something in it, while the server $2 (process $3,
# its log $4) comes up: up to a minute, since on a loaded machine a server
# starts slowly; a server that fails ends the wait at once.
await_server() {
  local ready=$1 name=$2 pid=$3 log=$4
  for _ in $(seq 1 1200); do
    [ -s "$ready" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$log" >&2
  echo "xsession: $name did not start" >&2
  exit 1
}

Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
await_server "$tmp/display" Xvfb "$xvfb_pid" "$tmp/xvfb.log"

mkdir -p "$tmp/home/.parlox" "$tmp/run"
chmod 700 "$tmp/run"
export DISPLAY=":$(head -n1 "$tmp/display")"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" PARLOX_HOME="$tmp/home/.parlox"
export NO_AT_BRIDGE=1 GTK_A11Y=none
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

# The window manager runs its start-up command once it manages the screen
# (its own configuration: the system's, as for a new user).
if [ -n "$wm" ]; then
  openbox --sm-disable --startup "sh -c 'echo ready >$tmp/wm-ready'" >"$tmp/wm.log" 2>&1 &
  wm_pid=$!
  await_server "$tmp/wm-ready" "$wm" "$wm_pid" "$tmp/wm.log"
fi

# Inside the session bus: helpers first, then the command.
exec 3>&-
dbus-run-session -- bash -c '
  pids=()
  for h in ${PARLOX_SESSION_HELPERS:-}; do
    "$h" & pids+=($!)
  done
  status=0
  "$@" || status=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  exit $status
' xsession "$@"
