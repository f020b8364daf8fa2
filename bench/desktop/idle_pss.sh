#!/usr/bin/env bash
# The desktop program's idle memory (goal: at most 200 MB PSS, WebKit included):
# builds the program, then runs bench/desktop/idle_pss.cpp in a desktop session
# of its own (Xvfb, dbus-run-session, a fresh application directory with a few
# hundred meetings). Usage: bench/desktop/idle_pss.sh [build dir] [--update]
# (--update: after a check and a verified 100 MB download from a local feed).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${PARLOX_BUILD_DIR:-build}
MODE=""
for a in "$@"; do
  if [ "$a" = "--update" ]; then MODE=--update; else BUILD=$a; fi
done
cmake --build "$BUILD" -j "${PARLOX_JOBS:-$(nproc)}" --target desktop_idle_pss >/dev/null
# The session's tray watcher and notification server (fakes that answer like the real ones).
cmake --build "$BUILD" -j "${PARLOX_JOBS:-$(nproc)}" --target fake_desktop_services >/dev/null
PARLOX_SESSION_HELPERS="$(cd "$BUILD" && pwd)/tests/fakes/fake_desktop_services" tests/desktop/xsession.sh "$BUILD/bench/desktop/desktop_idle_pss" $MODE
