#!/usr/bin/env bash
# Builds the benchmarks without sanitizers and runs them (not part of the tests).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install_deps.sh
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_APP=OFF
cmake --build "$build" --target qv_benchmarks
exec "$build/qv_benchmarks" "$@"
