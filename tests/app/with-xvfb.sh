#!/usr/bin/env bash
# Runs a command on a private virtual X display. Xvfb picks the display number
# itself (-displayfd), so parallel runs never race for the same one.
set -euo pipefail

work="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 200); do
  if grep -q . "$work/display" 2>/dev/null; then break; fi
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "Xvfb did not start:" >&2
    cat "$work/xvfb.log" >&2
    exit 1
  fi
  sleep 0.05
done
if ! grep -q . "$work/display"; then
  echo "Xvfb did not report a display" >&2
  exit 1
fi

export DISPLAY=":$(head -n1 "$work/display")"
# No session bus or settings daemon here: keep GTK's settings in memory and
# leave the accessibility bridge off, so nothing complains on stderr.
export GSETTINGS_BACKEND=memory
export NO_AT_BRIDGE=1
set +e
"$@"
status=$?
set -e
exit "$status"
