#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install_deps.sh
build=${QV_TEST_BUILD_DIR:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_UNITY_BUILD=ON
cmake --build "$build"
# CTest starts the cases it knows to be long first, from the times of its
# last run in this folder; a fresh build folder gets the long cases' times of
# an earlier run, so that a two-core run does not end with the longest cases
# one after another while a slot stands idle.
costs="$build/Testing/Temporary/CTestCostData.txt"
if [ ! -f "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  cp tests/ctest_cost_data.txt "$costs"
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# At their peak the tests hold about 4.5 GiB at once in the temp folder (a
# 2 GiB download beside its seeder's copy, with others running). With less
# free they fail on "No space left on device" far from the cause, so the
# shortage is told before the run and again after a failed one.
temp_folder=${TMPDIR:-/tmp}
need_mib=6144
# A folder df cannot read counts as none free; it must not end the script
# (pipefail) before the tests tell what is wrong with it.
free_mib=$(df --output=avail -BM "$temp_folder" 2>/dev/null | tail -1 | tr -dc 0-9 || true)
free_mib=${free_mib:-0}
short_of_space=""
if [ "$free_mib" -lt "$need_mib" ]; then
  short_of_space="The tests need about $need_mib MiB free in $temp_folder; $free_mib MiB are free."
  echo "$short_of_space" >&2
fi
# The 4 GiB read test alone takes about a minute, several on a busy machine.
status=0
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600 || status=$?
if [ "$status" -ne 0 ] && [ -n "$short_of_space" ]; then echo "$short_of_space" >&2; fi
exit "$status"
