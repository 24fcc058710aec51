#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test; then builds the tests that
# start threads with ThreadSanitizer and runs them too.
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
# The tests whose cases start threads, built once more under
# ThreadSanitizer (QV_TSAN: the libraries and those test binaries only, see
# CMakeLists.txt) and run: a data race fails its suite (exit code 66).
tsan_build=${QV_TSAN_BUILD_DIR:-build/tsan}
cmake -S . -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_TSAN=ON -DQV_UNITY_BUILD=ON
cmake --build "$tsan_build"
# die_after_fork=0: a test that starts a real program forks the threaded
# test process; the child only execs the program (under the sanitizer a
# thread started in such a child otherwise ends it).
TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1:die_after_fork=0:suppressions=$PWD/tests/tsan_suppressions.txt} \
  ctest --test-dir "$tsan_build" --output-on-failure -j"$(nproc)" --timeout 600 || status=$?
if [ "$status" -ne 0 ] && [ -n "$short_of_space" ]; then echo "$short_of_space" >&2; fi
exit "$status"
