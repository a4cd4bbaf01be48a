#!/usr/bin/env bash
# Builds and runs the whole suite three times: a plain build, AddressSanitizer with
# UndefinedBehaviorSanitizer, and ThreadSanitizer for the threaded parts.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)

run_suite() {  # build-dir sanitizer [ctest args...]
  local dir=$1 sanitizer=$2
  shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRANE_SANITIZER="$sanitizer" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" "$@"
}

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_suite build-test ""
run_suite build-asan address
run_suite build-tsan thread -L 'module|addon|host'
