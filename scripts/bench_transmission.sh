#!/usr/bin/env bash
# Transmission downloading from the program against Transmission downloading
# from libtorrent's stock seeder, in the same run (not part of the tests):
#
#   scripts/bench_transmission.sh [RUNS]      (default 5; needs root)
#
# Builds the release program and the end-to-end cases in
# build/bench-transmission, then runs the Transmission case RUNS times with
# QV_BENCH_TRANSMISSION=1: in two network namespaces of its own joined by a
# veth pair (Transmission refuses peers on 127.x), Transmission 3.00 fetches a
# 48 MiB torrent from the program alone and then from a libtorrent seeder
# alone, plain and encrypted, each copy compared byte for byte. Prints each
# run's times and the program's time over libtorrent's, then the spread.
# Transmission asks each peer for no more blocks than its announced request
# queue and tops them up about once a second, so that queue sets its speed.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
if [ "$(id -u)" -ne 0 ]; then
  echo "bench_transmission.sh: needs root (network namespaces and a veth pair)" >&2
  exit 2
fi
./scripts/install_deps.sh
build=build/bench-transmission
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCHMARKS=OFF > /dev/null
cmake --build "$build" --target QuillmarVuru attach_package sample_program e2e_tests
results=$(mktemp)
trap 'rm -f "$results"' EXIT
for run in $(seq "$runs"); do
  line=$(QV_BENCH_TRANSMISSION=1 tests/e2e/run_isolated.sh "$build/tests/e2e/e2e_tests" \
           --gtest_filter='TransmissionTest.*' 2>&1 | grep '\[ TRANSMISSION \]' || true)
  if [ -z "$line" ]; then
    echo "run $run: the case reported no times (run it under ctest to see why)" >&2
    exit 1
  fi
  # "... from the program P ms plain, PE ms encrypted; from libtorrent L ms plain, LE ms encrypted"
  echo "$line" | sed -E 's/.*from the program ([0-9]+) ms plain, ([0-9]+) ms encrypted; from libtorrent ([0-9]+) ms plain, ([0-9]+) ms encrypted.*/\1 \2 \3 \4/' \
    >> "$results"
  awk -v run="$run" 'END { printf "run %d: from the program %.1f s plain, %.1f s encrypted; from libtorrent %.1f s plain, %.1f s encrypted; ratio %.2fx plain, %.2fx encrypted\n", run, $1/1000, $2/1000, $3/1000, $4/1000, $1/$3, $2/$4 }' "$results"
done
awk '{ p = $1/$3; e = $2/$4
       if (NR == 1 || p < pmin) pmin = p; if (NR == 1 || p > pmax) pmax = p
       if (NR == 1 || e < emin) emin = e; if (NR == 1 || e > emax) emax = e }
     END { printf "%d runs: the program over libtorrent %.2f-%.2fx plain, %.2f-%.2fx encrypted (1.00x: as fast)\n", NR, pmin, pmax, emin, emax }' "$results"
