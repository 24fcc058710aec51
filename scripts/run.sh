#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install_deps.sh run
build=${QV_RUN_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCHMARKS=OFF
cmake --build "$build"
# Named in the hint run_sample.sh gives when there is no display.
QV_RUN_COMMAND=./scripts/run.sh exec "$build/app/run_sample.sh" "$@"
