#!/bin/sh
# Runs a command on a display of its own: a private Xvfb server on a display
# number that no other server holds, so any number of window tests can start
# at the same time. The command's exit status is passed on; the server ends
# with it.
#
# The number is chosen here, one server at a time (flock), from those with
# neither a lock file nor a socket in /tmp/.X11-unix, and not left to the
# server's own search (-displayfd alone): a server searching in another
# network namespace (the end-to-end tests run in one) cannot see the abstract
# sockets of the others, takes a number already in use and replaces that
# server's socket file, and then programs started in a network namespace of
# their own (which reach the server only through that file) cannot open the
# display.
set -u
work=$(mktemp -d "${TMPDIR:-/tmp}/qv-xvfb.XXXXXX")
exec 4>/tmp/qv-xvfb-start.lock
flock 4
number=100
while [ -e "/tmp/.X$number-lock" ] || [ -e "/tmp/.X11-unix/X$number" ]; do
  number=$((number + 1))
done
Xvfb ":$number" -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" 4>&- 2>"$work/log" &
server=$!
# Xvfb misses a TERM that lands just before it starts waiting for clients
# (it then waits for good, and the test hangs until its time-out): the TERM is
# sent again every half second while the server lives, and after 5 s a KILL.
server_alive() {
  state=$(cut -d' ' -f3 "/proc/$server/stat" 2>/dev/null) && [ "$state" != Z ]
}
cleanup() {
  kill "$server" 2>/dev/null
  waited=0
  while server_alive && [ "$waited" -lt 50 ]; do
    sleep 0.1
    waited=$((waited + 1))
    if [ $((waited % 5)) -eq 0 ]; then kill "$server" 2>/dev/null; fi
  done
  kill -9 "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
tries=0
while [ ! -s "$work/display" ]; do
  if ! kill -0 "$server" 2>/dev/null || [ "$tries" -ge 300 ]; then
    echo "xvfb_run.sh: Xvfb did not start on :$number" >&2
    cat "$work/log" >&2
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.05
done
flock -u 4
exec 4>&-
DISPLAY=":$(head -n 1 "$work/display")"
export DISPLAY
"$@"
