#!/usr/bin/env bash
# Runs a Windows program under Wine against a private X server (Xvfb, no
# window manager: Wine stacks and places its windows itself). The Wine prefix
# lives in the given folder and is made only when missing, so the slow first
# start happens once per build folder. Exits 77 (skipped) when wine, Xvfb or
# the program (not built without mingw-w64) is missing.
#
# usage: with_wine.sh PREFIX_DIR PROGRAM.exe [arguments...]
#        with_wine.sh PREFIX_DIR --host DEPLOY_DIR PROGRAM [arguments...]
# The second form runs a Linux test program that starts the Windows build
# itself: LOCALSERVICE_TEST_LAUNCHER names Wine, the Qt DLLs and plugins come
# from DEPLOY_DIR, and Wine's server stays up between the program's starts.
set -uo pipefail

prefix="$1"; shift
host=""
if [ "${1:-}" = "--host" ]; then
  host="$2"; shift 2
  [ -f "$host/localservice.exe" ] || { echo "SKIP: no Windows build in $host (scripts/windows-build.sh)"; exit 77; }
fi
program="$1"; shift

wine=""
for candidate in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$candidate" >/dev/null; then wine="$(command -v "$candidate")"; break; fi
done
wineserver=""
for candidate in wineserver /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver; do
  if command -v "$candidate" >/dev/null; then wineserver="$(command -v "$candidate")"; break; fi
done
if [ -z "$wine" ] || [ -z "$wineserver" ]; then
  echo "SKIP: wine is not installed (see WINDOWS_TEST_PACKAGES in scripts/common.sh)"; exit 77
fi
if ! command -v Xvfb >/dev/null; then
  echo "SKIP: Xvfb is not installed (see X11_TEST_PACKAGES in scripts/common.sh)"; exit 77
fi
if [ ! -f "$program" ]; then
  echo "SKIP: $program was not built (x86_64-w64-mingw32-g++ missing when CMake ran?)"; exit 77
fi

export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No Mono or Gecko: the prefix is made without asking to download them.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

work="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  # Wine's server outlives its last program for a few seconds; end it now.
  timeout 30 "$wineserver" -k 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=../../scripts/xvfb.sh
source "$(dirname "$0")/../../scripts/xvfb.sh"
start_xvfb "$work" || exit 1
xvfb_pid="$XVFB_PID"

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  echo "making the Wine prefix $WINEPREFIX"
  if ! timeout 300 "$wine" wineboot -i >"$work/wineboot.log" 2>&1; then
    echo "wineboot failed:"; cat "$work/wineboot.log"; rm -rf "$WINEPREFIX"; exit 1
  fi
  timeout 60 "$wineserver" -w
fi

if [ -n "$host" ]; then
  windows_path() { printf 'Z:%s' "${1//\//\\}"; }
  export LOCALSERVICE_TEST_LAUNCHER="$wine"
  # The Qt and MinGW DLLs. (Wine passes no QT_ variable on to Windows
  # programs: the tests copy Qt's plugins beside the executable instead.)
  export WINEPATH; WINEPATH="$(windows_path "$host")"
  # One server for all the program's starts of the service.
  "$wineserver" -p
  timeout 1500 "$program" "$@"
  exit $?
fi

timeout 240 "$wine" "$program" "$@"
