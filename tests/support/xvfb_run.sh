#!/bin/sh
# Runs a command on a display of its own: a private Xvfb server that chooses a
# free display number itself (-displayfd), so any number of window tests can
# start at the same time without racing for a number. The command's exit
# status is passed on; the server ends with it.
set -u
work=$(mktemp -d "${TMPDIR:-/tmp}/qv-xvfb.XXXXXX")
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/log" &
server=$!
cleanup() {
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
tries=0
while [ ! -s "$work/display" ]; do
  if ! kill -0 "$server" 2>/dev/null || [ "$tries" -ge 300 ]; then
    echo "xvfb_run.sh: Xvfb did not start" >&2
    cat "$work/log" >&2
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.05
done
DISPLAY=":$(head -n 1 "$work/display")"
export DISPLAY
"$@"
