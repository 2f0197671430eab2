# Sourced by the test scripts that need a private X server.
#
# start_xvfb WORKDIR [SCREEN]: starts Xvfb on a display number it picks itself,
# waits until it accepts clients, and sets XVFB_PID and DISPLAY. On failure it
# shows Xvfb's log and returns 1. The caller stops it (kill "$XVFB_PID").
start_xvfb() {
  local work="$1" screen="${2:-1280x1024x24}"
  # -noreset: otherwise the server resets whenever its last client leaves, and
  # a client connecting meanwhile fails.
  Xvfb -displayfd 3 -noreset -screen 0 "$screen" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  XVFB_PID=$!
  for _ in $(seq 300); do
    grep -q '^[0-9]' "$work/display" 2>/dev/null && break
    kill -0 "$XVFB_PID" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q '^[0-9]' "$work/display" 2>/dev/null; then
    echo "Xvfb did not start:"
    cat "$work/xvfb.log"
    return 1
  fi
  export DISPLAY=":$(head -n1 "$work/display")"
}
