#!/bin/sh
# Serves the sample download on 127.0.0.1 beside the program, so that its
# Download Now! completes: opentracker on the port the sample's torrent
# announces to (its whitelist holding the sample's info hash) and aria2
# seeding the sample's data on a port of its own, both in the background.
#   sample_seed.sh start <sample folder> <run folder>
#   sample_seed.sh stop <run folder>
# start returns once the tracker knows the seeder (or says why not); the
# process ids are kept in the run folder for stop.
set -eu

# True while the process runs: one that ended but was not yet collected by
# its parent (the system's first process, once start returned) counts as
# ended.
running() {
  [ -r "/proc/$1/stat" ] && [ "$(sed 's/.*) \(.\).*/\1/' "/proc/$1/stat" 2>/dev/null)" != Z ]
}

stop() {
  run=$1
  for name in aria2 opentracker; do
    [ -f "$run/$name.pid" ] || continue
    pid=$(cat "$run/$name.pid")
    kill "$pid" 2>/dev/null || true
    tries=0
    while running "$pid" && [ "$tries" -lt 50 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$run/$name.pid"
  done
}

# The tracker's answer to a "stopped" announce of the sample (which never
# lists the asker as a peer); empty while it does not answer.
ask_tracker() {
  curl -s --max-time 1 "http://127.0.0.1:$1/announce?info_hash=$2&peer_id=samplesampleprobe123&port=1&event=stopped" \
    2>/dev/null || true
}

start() {
  sample=$1
  run=$2
  torrent=$sample/package/sample.torrent
  info=$(aria2c -S "$torrent")
  hash=$(printf '%s\n' "$info" | sed -n 's/^Info Hash: \([0-9a-f]\{40\}\)$/\1/p')
  port=$(printf '%s\n' "$info" | sed -n 's|^ *http://127\.0\.0\.1:\([0-9]*\)/announce$|\1|p' | head -n 1)
  if [ -z "$hash" ] || [ -z "$port" ]; then
    echo "sample_seed.sh: $torrent names no tracker on 127.0.0.1" >&2
    return 1
  fi
  # opentracker changes its root to its folder and drops to "nobody", who
  # must read the whitelist there; named relative to the folder, the
  # whitelist is found whether or not the root could be changed.
  mkdir -p "$run/tracker"
  chmod 755 "$run" "$run/tracker"
  printf '%s\n' "$hash" > "$run/tracker/whitelist.txt"
  printf 'access.whitelist whitelist.txt\n' > "$run/tracker/opentracker.conf"
  chmod 644 "$run/tracker/whitelist.txt" "$run/tracker/opentracker.conf"
  (cd "$run/tracker" && exec opentracker -f "$run/tracker/opentracker.conf" -i 127.0.0.1 -p "$port" -P "$port" \
    -d "$run/tracker") \
    > "$run/opentracker.log" 2>&1 &
  echo $! > "$run/opentracker.pid"
  aria2c --no-conf=true --quiet=true --interface=127.0.0.1 --listen-port=49152-65535 --enable-dht=false \
    --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false --file-allocation=none \
    --seed-ratio=0.0 --check-integrity=true --bt-seed-unverified=true -d "$sample/data" "$torrent" \
    > "$run/aria2.log" 2>&1 &
  echo $! > "$run/aria2.pid"
  encoded=$(printf '%s' "$hash" | sed 's/../%&/g')
  tries=0
  # Ready once the tracker counts the seeder as complete.
  until ask_tracker "$port" "$encoded" | grep -q '8:completei[1-9]'; do
    tries=$((tries + 1))
    if [ "$tries" -ge 200 ]; then
      echo "sample_seed.sh: the sample's tracker on 127.0.0.1:$port or its seeder did not start" \
           "(is the port in use?); see $run" >&2
      return 1
    fi
    sleep 0.1
  done
}

case ${1:-} in
  start) start "$2" "$3" ;;
  stop) stop "$2" ;;
  *) echo "usage: sample_seed.sh start <sample folder> <run folder> | stop <run folder>" >&2; exit 2 ;;
esac
