#!/bin/sh
# Runs a command the way the end-to-end tests need it: under its own Xvfb
# server and, when run as root, in a network namespace of its own with only
# the loopback device up, so that nothing the program or its peers send can
# leave the machine.
set -e
if [ "$(id -u)" -eq 0 ] && [ -z "$QV_E2E_ISOLATED" ]; then
    export QV_E2E_ISOLATED=1
    exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
exec xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
