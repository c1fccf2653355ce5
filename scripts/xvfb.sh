# Sourced by the scripts: when no display is set, starts a private Xvfb
# (stopped when the calling script exits) and exports DISPLAY.
# ORKAL_XVFB_PID is that server's pid, empty until this shell starts one; a
# script that sets its own EXIT trap calls orkal_xvfb_stop from it.
ORKAL_XVFB_PID=
orkal_xvfb_stop() {
  if [ -n "$ORKAL_XVFB_PID" ]; then
    kill "$ORKAL_XVFB_PID" 2>/dev/null || true
    ORKAL_XVFB_PID=
  fi
}
orkal_xvfb_start() {
  if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then return 0; fi
  local n=$((90 + RANDOM % 400))
  while [ -e "/tmp/.X${n}-lock" ] || [ -e "/tmp/.X11-unix/X${n}" ]; do n=$((n + 1)); done
  # -noreset: without it the server resets whenever its last client leaves and
  # refuses the connections that arrive meanwhile.
  Xvfb ":${n}" -noreset -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  ORKAL_XVFB_PID=$!
  trap orkal_xvfb_stop EXIT
  export DISPLAY=":${n}"
  for _ in $(seq 1 300); do
    xdpyinfo >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "Xvfb did not start on display :${n}" >&2
  return 1
}
