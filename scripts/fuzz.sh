#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one for a bounded time.
#   scripts/fuzz.sh <target> [seconds]      e.g. scripts/fuzz.sh fuzz_bencode 600
# Crashing inputs land in fuzz/crashes/<target>/; keep them as regression tests:
# the test command replays every target over its seeds and those inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?target name, such as fuzz_bencode}
seconds=${2:-60}
./scripts/install_deps.sh
build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON
cmake --build "$build" --target "$target"
corpus=build/fuzz-corpus/$target
crashes=fuzz/crashes/$target
mkdir -p "$corpus" "$crashes"
seeds=()
[ -d "fuzz/seeds/$target" ] && seeds=("fuzz/seeds/$target")
# The final statistics give the executions; the last status line the coverage.
"$build/$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "${seeds[@]}"
