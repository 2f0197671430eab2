#!/usr/bin/env bash
# Runs a command against a private X server (Xvfb) with a window manager
# (openbox), both stopped again afterwards. Exits 77 (skipped) when either
# program is not installed.
set -uo pipefail

for program in Xvfb openbox xprop; do
  if ! command -v "$program" >/dev/null; then
    echo "SKIP: $program is not installed (see X11_TEST_PACKAGES in scripts/common.sh)"
    exit 77
  fi
done

work="$(mktemp -d)"
xvfb_pid=""
wm_pid=""
cleanup() {
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null && wait "$wm_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=../../scripts/xvfb.sh
source "$(dirname "$0")/../../scripts/xvfb.sh"
start_xvfb "$work" || exit 1
xvfb_pid="$XVFB_PID"

HOME="$work" openbox --sm-disable >"$work/openbox.log" 2>&1 &
wm_pid=$!
# The window manager is ready once it has announced itself on the root window.
for _ in $(seq 300); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  kill -0 "$wm_pid" 2>/dev/null || break
  sleep 0.1
done
if ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
  echo "openbox did not start:"; cat "$work/openbox.log"; exit 1
fi

# Tests may pause the window manager (SIGSTOP) to see requests pile up.
export X11_TEST_WM_PID="$wm_pid"
QT_QPA_PLATFORM=xcb "$@"
