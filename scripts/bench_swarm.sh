#!/usr/bin/env bash
# Download speed and CPU against real peers on 127.0.0.1 (not part of the
# tests):
#
#   scripts/bench_swarm.sh SIZE_MB            one libtorrent seeder
#   scripts/bench_swarm.sh SIZE_MB --three    two libtorrent seeders and an aria2 seeder
#   scripts/bench_swarm.sh SIZE_MB --hash     the data check of a complete download vs sha1sum
#
# Builds the release program in build/bench-swarm, makes a random file of SIZE_MB MiB and its
# torrent (1 MiB pieces), starts opentracker, then runs two rounds: one with
# libtorrent's stock seeders, one with the seeders tuned to their full send
# pipeline from the start. Each round starts its seeders and times the
# program under Xvfb (it presses Download Now! as a user would), a libtorrent
# leecher alone and an aria2c leecher alone against them; every download is
# compared with cmp. Each round prints one line per leecher: seconds, MB/s,
# CPU seconds per GiB (and the seeders' CPU per GiB while they served that
# leecher), the seeders' start window for that leecher and the time with the
# window taken out; then the program's ratios to libtorrent, raw and with
# the window taken out, the program's largest resident size, its longest core
# tick and the tick that used the most processor time (from its log: the run
# switches its debug mode on); the stock round also its CPU while it seeds
# the finished download to nobody (the seeders stopped, after 5 s of
# settling, over 30 s).
# As root the whole run happens in a private network namespace with loopback
# only.
#
# The stock seeders run with libtorrent's stock settings, as qBittorrent and
# Deluge users seed: each connection starts with one block in flight until
# the seeder's next one-second tick, which puts a random 0-1 s at about
# 80 MB/s into each leecher's time. Each libtorrent seeder keeps its own
# account of that window for every leecher it serves (scripts/bench_lt_peer.py:
# from the first payload byte it sent to the first look, every 10 ms, that
# finds the leecher's upload rate measured), so the window is taken the same
# way for every leecher, whatever the leecher reports of itself. The time
# with the window taken out replaces the window's seconds by the time its
# bytes take at the rate the leecher had after it. The aria2 seeder of
# --three keeps no account: with three seeders the figure is the libtorrent
# seeders' window only. The tuned round has no window (the seeders start at
# the full pipeline), so there both times agree.
# QV_BENCH_ROUNDS="stock" (or "tuned") runs one round only.
# QV_BENCH_COUNTERS=1 also counts the system calls, context switches and
# page faults of the program's download, of the libtorrent leecher and of
# aria2c (perf stat; the leechers' counts include their start): unlike
# times, they hold on a loaded machine (this virtual machine has no
# instruction counters).
# QV_BENCH_KEEP=DIR keeps, in DIR/stock and DIR/tuned, the program's /proc
# smaps before the click (idle.smaps) and at its largest resident size
# (peak.smaps) and its log; in DIR the last round's terminal output and both
# leechers' progress samples (qv.progress, lt.progress).
# QV_BENCH_PERF=FILE records a perf profile of the program's download in
# each round (FILE.stock, FILE.tuned; QV_BENCH_PERF_ARGS replaces the default
# -F 1999 with perf record options, such as "-F 999 --call-graph dwarf" or
# "-e raw_syscalls:sys_enter").
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

size_mb=${1:?usage: scripts/bench_swarm.sh SIZE_MB [--three|--hash]}
mode=${2:-}

# The peers, Xvfb and xdotool come with the test packages; installed before
# the run moves into a network namespace without a route out.
if [[ -z ${QV_BENCH_IN_NETNS:-} ]]; then ./scripts/install_deps.sh test; fi
if [[ $(id -u) == 0 && -z ${QV_BENCH_IN_NETNS:-} ]]; then
  export QV_BENCH_IN_NETNS=1
  exec unshare -n -- "$0" "$@"
fi
if [[ -n ${QV_BENCH_IN_NETNS:-} ]]; then ip link set lo up; fi

# A build folder of its own: run.sh's (build/release) is another build type
# without the benchmarks, and bench.sh's (build/bench) has no program.
build=${QV_BENCH_BUILD_DIR:-build/bench-swarm}
# QV_BENCH_SKIP_BUILD=1 takes the folder's program as it is (with
# QV_BENCH_BUILD_DIR, a build of another commit for runs that alternate two
# builds).
if [[ ${QV_BENCH_SKIP_BUILD:-} != 1 ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCHMARKS=ON \
    -DQV_BUILD_APP=ON >/dev/null
  cmake --build "$build" --target QuillmarVuru attach_package qv_benchmarks >/dev/null
fi

work=$(mktemp -d /tmp/qv-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # What the program wrote to its terminal, kept with the rest.
  if [[ -n ${QV_BENCH_KEEP:-} && -f $work/qv.log ]]; then cp "$work/qv.log" "$QV_BENCH_KEEP/terminal.log"; fi
  if [[ -n ${QV_BENCH_KEEP:-} ]]; then cp "$work"/*.progress "$QV_BENCH_KEEP/" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
gib=1073741824
bytes=$((size_mb * 1048576))

mkdir -p "$work/data"
head -c "$bytes" /dev/urandom >"$work/data/bench.bin"

# ------------------------------------------------------------------ hash mode
if [[ $mode == --hash ]]; then
  start=$(date +%s.%N)
  sha1sum "$work/data/bench.bin" >/dev/null
  sha1_seconds=$(echo "$(date +%s.%N) - $start" | bc -l)
  line=$(QV_BENCH_HASH_FILE="$work/data/bench.bin" "$build/qv_benchmarks" \
    --benchmark_filter='BM_HashCheckFile' --benchmark_format=csv 2>/dev/null | grep '^"BM_HashCheckFile')
  # name,iterations,real_time,cpu_time,time_unit,bytes_per_second,...
  check_ms=$(echo "$line" | cut -d, -f3)
  check_seconds=$(echo "$check_ms / 1000" | bc -l)
  printf '%-22s %8.3f s %8.0f MB/s\n' "data check" "$check_seconds" "$(echo "$bytes / $check_seconds / 1000000" | bc -l)"
  printf '%-22s %8.3f s %8.0f MB/s\n' "sha1sum" "$sha1_seconds" "$(echo "$bytes / $sha1_seconds / 1000000" | bc -l)"
  exit 0
fi

tracker_port=$(free_port)
announce="http://127.0.0.1:$tracker_port/announce"
mktorrent -l 20 -a "$announce" -o "$work/bench.torrent" "$work/data/bench.bin" >/dev/null
# Debian's opentracker serves whitelisted torrents only; it runs in its
# folder as an unprivileged user.
mkdir -p "$work/tracker"
/usr/bin/python3 -c 'import sys, libtorrent as lt; print(lt.torrent_info(sys.argv[1]).info_hash())' \
  "$work/bench.torrent" >"$work/tracker/whitelist.txt"
echo "access.whitelist /whitelist.txt" >"$work/tracker/opentracker.conf"
chmod 755 "$work" "$work/tracker"
chmod 644 "$work/tracker/whitelist.txt" "$work/tracker/opentracker.conf"
opentracker -f "$work/tracker/opentracker.conf" -i 127.0.0.1 -p "$tracker_port" -P "$tracker_port" \
  -d "$work/tracker" >/dev/null 2>&1 &
pids+=($!)

wait_line() {  # file text seconds
  local end=$((SECONDS + $3))
  until grep -q "$2" "$1" 2>/dev/null; do
    ((SECONDS < end)) || { echo "timed out waiting for '$2' in $1" >&2; exit 1; }
    sleep 0.1
  done
}

seeder_pids=()
start_lt_seeder() {
  local port log
  port=$(free_port)
  log="$work/seed-$port.log"
  /usr/bin/python3 "$root/scripts/bench_lt_peer.py" seed "$work/bench.torrent" "$work/data" "$port" \
    "$work/seed-$port.starts" >"$log" 2>&1 &
  pids+=($!)
  seeder_pids+=($!)
  wait_line "$log" ready 120
}
start_seeders() {
  start_lt_seeder
  if [[ $mode == --three ]]; then
    start_lt_seeder
    aria2c --dir="$work/data" --seed-ratio=0.0 --check-integrity=true --bt-seed-unverified=false \
      --enable-dht=false --bt-enable-lpd=false --enable-peer-exchange=false \
      --listen-port="$(free_port)" --bt-external-ip=127.0.0.1 --summary-interval=0 --quiet=true \
      "$work/bench.torrent" >/dev/null 2>&1 &
    pids+=($!)
    seeder_pids+=($!)
    sleep 3
  fi
  sleep 1  # the seeders' announces reach the tracker
}
stop_seeders() {
  for pid in "${seeder_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${seeder_pids[@]}"; do
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  done
  seeder_pids=()
}

# An untimed libtorrent download after the seeders start: the first leecher
# of a seeder cost it about 40% more CPU than the next ones (measured with
# perf: copies out of its freshly mapped file), so every timed leecher meets
# the seeders warm.
warm_seeders() {
  mkdir -p "$work/warm"
  /usr/bin/python3 "$root/scripts/bench_lt_peer.py" leech "$work/bench.torrent" "$work/warm" "$(free_port)" >/dev/null
  rm -rf "$work/warm"
}

# ------------------------------------------------------- the program under Xvfb
# Xvfb picks a free display itself and writes its number once it accepts
# clients (a display number chosen here could be held by a lock file that a
# killed server left behind).
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || { echo "Xvfb did not start" >&2; exit 1; }
display=:$(head -1 "$work/display")
mkdir -p "$work/package"
cp "$work/bench.torrent" "$work/package/bench.torrent"
cat >"$work/package/defines.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<defines><torrent_file>bench.torrent</torrent_file><title>Bench</title><title_URL>http://127.0.0.1:1/title</title_URL><center_web_url>http://127.0.0.1:1/center</center_web_url></defines>
EOF
"$build/tools/attach_package" --exe "$build/app/QuillmarVuru" --package "$work/package" --out "$work/qv" >/dev/null
# The debug marker beside the program switches its debug mode on: its log
# (QuillmarVuru.log beside it) then notes each new longest core tick.
touch "$work/vrpjualvimdb_hdpxp_{0S0G6T42-7K3H-8P5F-M5T2-7U1N5R5U6L61}.ish"
qv_log="$work/QuillmarVuru.log"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# The seeders' CPU together: a leecher that costs its seeders less per byte
# can be served faster.
seeders_cpu_ticks() {
  local pid sum=0
  for pid in "${seeder_pids[@]}"; do sum=$((sum + $(cpu_ticks "$pid"))); done
  echo "$sum"
}
# The seeders' CPU seconds since a seeders_cpu_ticks reading.
seeders_cpu_since() { echo "($(seeders_cpu_ticks) - $1) / $ticks_per_second" | bc -l; }
# One line per thread: id, name, nanoseconds on a CPU, context switches.
thread_cpu() {
  local t
  for t in /proc/"$1"/task/*; do
    printf '%s %s %s %s\n' "${t##*/}" "$(tr ' ' '_' <"$t/comm")" "$(cut -d' ' -f1 "$t/schedstat")" \
      "$(awk '/ctxt_switches/ {n += $2} END {print n}' "$t/status")"
  done 2>/dev/null | sort
}
# The busiest threads between two thread_cpu snapshots SECONDS apart, by
# name (threads of one name summed), or by name and id with "tid". A thread
# started between the two (a worker started by the download) counts from
# nothing.
busiest_threads() {  # before after seconds [tid]
  join -a 2 -e 0 -o 0,2.2,1.3,1.4,2.2,2.3,2.4 <(echo "$1") <(echo "$2") |
    awk -v seconds="$3" -v by_id="${4:-}" '{ k = by_id ? $2 "#" $1 : $2; used[k] += ($6 - $3) / 1e9 / seconds * 100; wakes[k] += $7 - $4 }
         END { for (n in used) if (used[n] >= 0.01) printf "%s %.2f%% (%d wake-ups/s)\n", n, used[n], wakes[n] / seconds }' |
    sort -k2 -rn | head -4 | paste -sd';' | sed 's/;/, /g'
}
seeders_thread_cpu() {
  local pid
  for pid in "${seeder_pids[@]}"; do thread_cpu "$pid"; done | sort
}
ticks_per_second=$(getconf CLK_TCK)

# The longest tick logged so far (microseconds; 0 when none).
longest_tick_us() { { grep -ao 'longest core tick so far: [0-9]*' "$qv_log" 2>/dev/null || true; } | awk '{v=$NF} END {print v+0}'; }
# The most processor time one tick used so far (microseconds; 0 when none):
# on a loaded machine a long tick is mostly waiting for a processor, this is
# the work.
busiest_tick_us() { { grep -ao 'busiest core tick so far: [0-9]*' "$qv_log" 2>/dev/null || true; } | awk '{v=$NF} END {print v+0}'; }
# A builtin pause: the loop below looks often, and a `sleep` process per
# look would take a processor from the download it times.
exec {pause_fd}<> <(:)
pause() { read -rt "$1" -u "$pause_fd" _ || true; }
# The libtorrent seeders' start windows for the leecher that started at
# FROM (time of day) and took SECONDS: "window_seconds bytes_in_window
# window_end" over every leecher connection the seeders began to serve in
# that time (the first byte of any to the last window's end), or "- 0 0"
# when they served none with a window.
start_window() {  # from seconds
  cat "$work"/seed-*.starts 2>/dev/null |
    awk -v from="$1" -v to="$(echo "$1 + $2" | bc -l)" '
      $2 >= from && $2 <= to { if (!n++ || $2 < first) first = $2; if ($3 > end) end = $3; sent += $4 }
      END { if (n) printf "%.4f %d %.4f\n", end - first, sent, end; else print "- 0 0" }'
}
# "window_seconds seconds_without_it" for a leecher: its time with the
# window's seconds replaced by the time the window's bytes take at the rate
# the leecher had after the window; when most of the data came within the
# window (a small download), the window's seconds are only taken out.
# "- SECONDS" without a window.
without_start_window() {  # from seconds
  local window sent end
  read -r window sent end < <(start_window "$1" "$2")
  if [[ $window == - ]]; then
    echo "- $2"
    return
  fi
  awk -v window="$window" -v sent="$sent" -v end="$end" -v from="$1" -v seconds="$2" -v bytes="$bytes" '
    BEGIN {
      after = from + seconds - end
      if (after <= 0 || 2 * sent > bytes) { printf "%.2f %.4f\n", window, seconds - window; exit }
      printf "%.2f %.4f\n", window, seconds - window + sent / ((bytes - sent) / after)
    }'
}
report_columns() {
  printf '%-14s %10s %13s %15s %16s %15s %23s\n' "" "time" "speed" "CPU s/GiB" "(seeders' CPU)" \
    "seeders' start" "without it: time, speed"
}
report() {  # name seconds cpu seeders_cpu started_at
  local window clear
  read -r window clear < <(without_start_window "$5" "$2")
  printf '%-14s %8.2f s %8.1f MB/s %15.2f %16.2f %13s s %10.2f s %7.1f MB/s\n' "$1" "$2" \
    "$(echo "$bytes / $2 / 1000000" | bc -l)" "$(echo "$3 * $gib / $bytes" | bc -l)" \
    "$(echo "$4 * $gib / $bytes" | bc -l)" "$window" "$clear" "$(echo "$bytes / $clear / 1000000" | bc -l)"
}

# perf stat -x, lines: value,unit,event,...
counter() { awk -F, -v e="$2" '$3 == e {print $1}' "$1" 2>/dev/null; }
per_gib() { echo "${1:-0} * $gib / $bytes / 1000" | bc -l; }

# ------------------------------------------------------------------ one round
# Seeders of the round's kind, the program, libtorrent's leecher and aria2c
# against them, and the round's table.
bench_round() {  # stock|tuned
  round=$1
  if [[ $round == tuned ]]; then
    export QV_BENCH_TUNED_SEEDER=1
    seeder_kind="libtorrent seeders at full pipeline from the start"
  else
    export QV_BENCH_TUNED_SEEDER=0
    seeder_kind="stock libtorrent seeders"
  fi
  keep_dir=${QV_BENCH_KEEP:+$QV_BENCH_KEEP/$round}
  start_seeders
  warm_seeders
  # A fresh user: the download starts from nothing in every round.
  rm -rf "$work/home" "$work/save" "$qv_log"
  mkdir -p "$work/home"
  DISPLAY=$display HOME="$work/home" QUILLMAR_SERVICE_HOST=127.0.0.1 BROWSER=true "$work/qv" >"$work/qv.log" 2>&1 &
  qv_pid=$!
  pids+=($qv_pid)
  # (xdotool fails with BadWindow when a window goes while it walks the tree:
  # it is asked again.)
  until DISPLAY=$display xdotool search --sync --onlyvisible --name 'Bench' >/dev/null 2>&1; do sleep 0.2; done
  sleep 2  # the torrent opens and the button is enabled
  if [[ -n $keep_dir ]]; then mkdir -p "$keep_dir" && cp "/proc/$qv_pid/smaps" "$keep_dir/idle.smaps"; fi
  tick_before_click_us=$(longest_tick_us)
  busy_before_click_us=$(busiest_tick_us)
  cpu_before=$(cpu_ticks "$qv_pid")
  seeders_before=$(seeders_cpu_ticks)
  qv_threads_before=$(thread_cpu "$qv_pid")
  seeders_threads_before=$(seeders_thread_cpu)
  # Download Now! sits at the right of the window's bottom row, left of
  # Install and Cancel: clicked there, as a user does.
  # The window is looked up again until its size reads back: a window of that
  # title found while the program starts may be gone a moment later.
  width=""
  for _ in $(seq 20); do
    window=$(DISPLAY=$display xdotool search --sync --onlyvisible --name 'Bench' 2>/dev/null | head -1) || true
    read -r width height < <(DISPLAY=$display xdotool getwindowgeometry --shell "$window" 2>/dev/null |
      awk -F= '/WIDTH/ {w=$2} /HEIGHT/ {h=$2} END {print w, h}') || true
    [[ -n $width ]] && break
    sleep 0.5
  done
  # The click goes through an xdotool started ahead that reads its commands
  # from a pipe, and the clock starts as the command is handed over: starting
  # xdotool there would put its start-up (10-20 ms) into the program's time,
  # which libtorrent's leecher, timed from inside its process, does not pay.
  exec {click_fd}> >(DISPLAY=$display exec xdotool - >/dev/null 2>&1)
  pause 0.2
  start=$EPOCHREALTIME
  echo "mousemove --window $window $((width * 544 / 1000)) $((height * 940 / 1000)) click 1" >&"$click_fd"
  counters_pid=""
  counted_events=raw_syscalls:sys_enter,context-switches,page-faults
  if [[ ${QV_BENCH_COUNTERS:-} == 1 ]]; then
    perf stat -x, -e "$counted_events" -o "$work/qv.counters" -p "$qv_pid" >/dev/null 2>&1 &
    counters_pid=$!
  fi
  perf_pid=""
  if [[ -n ${QV_BENCH_PERF:-} ]]; then
    perf record ${QV_BENCH_PERF_ARGS:--F 1999} -o "$QV_BENCH_PERF.$round" -p "$qv_pid" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  max_rss_kib=0
  qv_seconds=""
  deadline=$((SECONDS + ${QV_BENCH_TIMEOUT:-900}))
  first_data_seconds=""
  download=""
  # What a process has written so far (/proc's "wchar"), read with builtins
  # only: the program writes each piece once it has it, so this follows its
  # download a piece behind without asking anything of the program or of the
  # seeders' sockets.
  bytes_written() {  # pid
    local key value
    while read -r key value; do
      if [[ $key == wchar: ]]; then
        echo "$value"
        return
      fi
    done <"/proc/$1/io"
  }
  resident_kib() {  # pid
    local key value
    while read -r key value _; do
      if [[ $key == VmRSS: ]]; then
        echo "$value"
        return
      fi
    done <"/proc/$1/status"
  }
  # The download's progress is sampled beside the loop below, which then
  # waits for no process of its own between its looks for the end.
  (
    while :; do
      echo "$EPOCHREALTIME $(bytes_written "$qv_pid")"
      pause 0.05
    done >"$work/qv.samples"
  ) &
  sampler_pid=$!
  looks=0
  while ((SECONDS < deadline)); do
    # The suffix goes once every piece is verified and written: that moment
    # ends the timing. The comparison comes after it, outside the timing (the
    # program writes past the page cache, so reading the file back takes
    # seconds of its own). It is looked for every 5 ms (libtorrent's leecher
    # hears of its own end at once), the rest every 50 ms.
    if [[ -n $download && -f $download ]]; then
      qv_seconds=$(echo "$EPOCHREALTIME - $start" | bc -l)
      break
    fi
    if ((looks++ % 10 != 0)); then
      pause 0.005
      continue
    fi
    # The program saves into the user's download folder (in the fresh home)
    # or, without one, "save" beside itself; the finished file drops its
    # suffix.
    if [[ -z $download ]]; then
      download=$(find "$work/home" "$work/save" -maxdepth 2 -name 'bench.bin*' -print -quit 2>/dev/null || true)
      download=${download%.qm!}
    fi
    rss=$(resident_kib "$qv_pid")
    if ((rss > max_rss_kib)); then
      max_rss_kib=$rss
      if [[ -n $keep_dir ]]; then cp "/proc/$qv_pid/smaps" "$keep_dir/peak.smaps"; fi
    fi
    pause 0.005
  done
  # The samples as "seconds since the click, bytes written since it"; the
  # first data is the first piece written (the settings saved at the click
  # stay far below a piece).
  kill "$sampler_pid" 2>/dev/null || true
  wait "$sampler_pid" 2>/dev/null || true
  awk -v start="$start" 'NF == 2 { if (n++ == 0) base = $2; printf "%.4f %d\n", $1 - start, $2 - base }' \
    "$work/qv.samples" >"$work/qv.progress"
  first_data_seconds=$(awk '$2 > 524288 { print $1; exit }' "$work/qv.progress")
  exec {click_fd}>&-
  qv_cpu=$(echo "($(cpu_ticks "$qv_pid") - $cpu_before) / $ticks_per_second" | bc -l)
  qv_seeders_cpu=$(seeders_cpu_since "$seeders_before")
  if [[ -n $qv_seconds ]]; then
    qv_download_threads=$(busiest_threads "$qv_threads_before" "$(thread_cpu "$qv_pid")" "$qv_seconds")
    seeders_download_threads=$(busiest_threads "$seeders_threads_before" "$(seeders_thread_cpu)" "$qv_seconds" tid)
  fi
  if [[ -n $perf_pid ]]; then kill -INT "$perf_pid" 2>/dev/null || true; wait "$perf_pid" || true; fi
  if [[ -n $counters_pid ]]; then kill -INT "$counters_pid" 2>/dev/null || true; wait "$counters_pid" || true; fi
  # The file drops its suffix inside the tick that ends the download (the
  # files are flushed and the state saved after it): its length is logged when
  # it ends, before the log's line on the finished download.
  if [[ -n $qv_seconds ]]; then
    for _ in $(seq 100); do
      if grep -aq 'The task finish downloading' "$qv_log" 2>/dev/null; then break; fi
      sleep 0.05
    done
  fi
  tick_download_us=$(longest_tick_us)
  # What held that tick longest, as the log names it.
  tick_download_cause=$({ grep -ao 'longest core tick so far: [0-9]* us.*' "$qv_log" 2>/dev/null || true; } | tail -1 |
    sed -n 's/.* us \(.*\)$/\1/p' | tr -d '\r')
  busy_download_us=$(busiest_tick_us)
  busy_download_cause=$({ grep -ao 'busiest core tick so far: [0-9]* us.*' "$qv_log" 2>/dev/null || true; } | tail -1 |
    sed -n 's/.* CPU \(.*\)$/\1/p' | tr -d '\r')
  qv_received=$( (stat -c %b "$download" "$download.qm!" 2>/dev/null || true) | head -1)
  qv_received=$((${qv_received:-0} * 512))
  # The finished download seeds to nobody: the seeders go (the tracker stays),
  # the program settles, then its CPU time over 30 s.
  idle_percent=""
  if [[ -n $qv_seconds && $round == stock ]]; then
    stop_seeders
    sleep 5
    idle_before=$(cpu_ticks "$qv_pid")
    idle_start=$(date +%s.%N)
    threads_before=$(thread_cpu "$qv_pid")
    sleep 30
    idle_threads=$(busiest_threads "$threads_before" "$(thread_cpu "$qv_pid")" 30)
    idle_percent=$(echo "($(cpu_ticks "$qv_pid") - $idle_before) / $ticks_per_second * 100 / ($(date +%s.%N) - $idle_start)" | bc -l)
    idle_load=$(cut -d' ' -f1 /proc/loadavg)
    idle_rss_kib=$(awk '/VmRSS/ {print $2}' "/proc/$qv_pid/status")
  fi
  kill "$qv_pid" 2>/dev/null || true
  # Gone before the next round's copy starts: it holds the download's lock.
  wait "$qv_pid" 2>/dev/null || true
  if [[ -n $keep_dir ]]; then cp "$qv_log" "$keep_dir/" 2>/dev/null || true; fi
  if [[ -n $qv_seconds ]] && ! cmp -s "$download" "$work/data/bench.bin"; then
    echo "QuillmarVuru finished a file that differs from the seeded one" >&2
    exit 1
  fi

  if ((${#seeder_pids[@]} == 0)); then start_seeders && warm_seeders; fi

  # ------------------------------------------------------------- libtorrent alone
  mkdir -p "$work/lt"
  seeders_before=$(seeders_cpu_ticks)
  seeders_threads_before=$(seeders_thread_cpu)
  lt_counting=()
  if [[ ${QV_BENCH_COUNTERS:-} == 1 ]]; then
    lt_counting=(perf stat -x, -e "$counted_events" -o "$work/lt.counters" --)
  fi
  read -r lt_seconds lt_cpu lt_started < <("${lt_counting[@]}" /usr/bin/python3 "$root/scripts/bench_lt_peer.py" leech \
    "$work/bench.torrent" "$work/lt" "$(free_port)" "$work/lt.progress")
  cmp "$work/lt/bench.bin" "$work/data/bench.bin"
  lt_seeders_cpu=$(seeders_cpu_since "$seeders_before")
  lt_seeders_threads=$(busiest_threads "$seeders_threads_before" "$(seeders_thread_cpu)" "$lt_seconds" tid)
  rm -rf "$work/lt"

  # ------------------------------------------------------------------ aria2 alone
  mkdir -p "$work/aria2"
  seeders_before=$(seeders_cpu_ticks)
  aria2_counting=()
  if [[ ${QV_BENCH_COUNTERS:-} == 1 ]]; then
    aria2_counting=(perf stat -x, -e "$counted_events" -o "$work/aria2.counters" --)
  fi
  aria2_started=$EPOCHREALTIME
  timing=$( { /usr/bin/time -f '%e %U %S' "${aria2_counting[@]}" aria2c --dir="$work/aria2" --seed-time=0 --enable-dht=false \
    --bt-enable-lpd=false --enable-peer-exchange=false --listen-port="$(free_port)" --summary-interval=0 \
    --quiet=true --file-allocation=none "$work/bench.torrent" >/dev/null; } 2>&1 | tail -1)
  read -r aria2_seconds aria2_user aria2_system <<<"$timing"
  aria2_cpu=$(echo "$aria2_user + $aria2_system" | bc -l)
  aria2_seeders_cpu=$(seeders_cpu_since "$seeders_before")
  cmp "$work/aria2/bench.bin" "$work/data/bench.bin"
  rm -rf "$work/aria2"
  stop_seeders

  printf '%s\n' "${size_mb} MiB, ${mode:-one seeder}, $seeder_kind, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  report_columns
  if [[ -n $qv_seconds ]]; then
    report "QuillmarVuru" "$qv_seconds" "$qv_cpu" "$qv_seeders_cpu" "$start"
  else
    printf '%-14s did not finish in %d s (%s bytes of the file written, %.2f CPU s)\n' "QuillmarVuru" \
      "${QV_BENCH_TIMEOUT:-900}" "${qv_received:-0}" "$qv_cpu"
  fi
  report "libtorrent" "$lt_seconds" "$lt_cpu" "$lt_seeders_cpu" "$lt_started"
  report "aria2c" "$aria2_seconds" "$aria2_cpu" "$aria2_seeders_cpu" "$aria2_started"
  if [[ -n $qv_seconds ]]; then
    read -r _ qv_clear < <(without_start_window "$start" "$qv_seconds")
    read -r _ lt_clear < <(without_start_window "$lt_started" "$lt_seconds")
    printf 'QuillmarVuru / libtorrent: speed %.2fx, with the seeders'"'"' start taken out %.2fx; CPU per GiB %.2fx; largest resident size %d MiB\n' \
      "$(echo "$lt_seconds / $qv_seconds" | bc -l)" "$(echo "$lt_clear / $qv_clear" | bc -l)" \
      "$(echo "$qv_cpu / $lt_cpu" | bc -l)" $((max_rss_kib / 1024))
    if [[ -n $first_data_seconds ]]; then
      printf 'QuillmarVuru: first data %.2f s after the click, then %.1f MB/s\n' \
        "$first_data_seconds" "$(echo "$bytes / ($qv_seconds - $first_data_seconds) / 1000000" | bc -l)"
    fi
    # A tick is logged only when it beats every earlier one (start-up included)
    # and lasts 10 ms or more.
    if ((tick_download_us > tick_before_click_us)); then
      printf 'QuillmarVuru: longest core tick during the download %d ms %s\n' $((tick_download_us / 1000)) \
        "$tick_download_cause"
    else
      printf 'QuillmarVuru: no core tick during the download beat %d ms (the longest before the click, or the 10 ms floor)\n' \
        $((tick_before_click_us > 10000 ? tick_before_click_us / 1000 : 10))
    fi
    if ((busy_download_us > busy_before_click_us)); then
      printf 'QuillmarVuru: busiest core tick during the download %d ms on the CPU %s\n' $((busy_download_us / 1000)) \
        "$busy_download_cause"
    else
      printf 'QuillmarVuru: no core tick during the download used more than %d ms of CPU\n' \
        $((busy_before_click_us > 10000 ? busy_before_click_us / 1000 : 10))
    fi
    if [[ -n $idle_percent ]]; then
      printf 'QuillmarVuru: CPU while seeding to nobody %.2f%% of one core (load average %s then), resident size then %d MiB\n' \
        "$idle_percent" "$idle_load" $((idle_rss_kib / 1024))
      printf 'QuillmarVuru: busiest threads then: %s\n' "$idle_threads"
    fi
    printf 'QuillmarVuru: busiest threads during the download: %s\n' "$qv_download_threads"
    printf 'Seeders: busiest threads while serving QuillmarVuru: %s\n' "$seeders_download_threads"
    printf 'Seeders: busiest threads while serving libtorrent: %s\n' "$lt_seeders_threads"
  fi
  if [[ -f $work/qv.counters && -f $work/lt.counters ]]; then
    for who in qv lt aria2; do
      [[ -f $work/$who.counters ]] || continue
      name=QuillmarVuru
      [[ $who == lt ]] && name=libtorrent
      [[ $who == aria2 ]] && name=aria2c
      printf '%s per GiB: %.1f k system calls, %.1f k context switches, %.1f k page faults\n' "$name" \
        "$(per_gib "$(counter "$work/$who.counters" raw_syscalls:sys_enter)")" \
        "$(per_gib "$(counter "$work/$who.counters" context-switches)")" \
        "$(per_gib "$(counter "$work/$who.counters" page-faults)")"
    done
  fi
}

for round in ${QV_BENCH_ROUNDS:-stock tuned}; do
  bench_round "$round"
done
