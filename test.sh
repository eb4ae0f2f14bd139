#!/usr/bin/env bash
# Installs what is missing and runs every test twice over:
#  1. build/test: clang with AddressSanitizer and UndefinedBehaviorSanitizer, the libFuzzer targets, every test;
#  2. build/tsan: clang with ThreadSanitizer, the tests of the modules that own queues and threads (base,
#     protocol, server, streaming, transfer, workspace (the window arranger's queue), platform: the display
#     capture and the sound capture have threads of their own) and the end-to-end tests, where they all run
#     on their real threads together, and nothing else, so that it stays quick on a small CI machine.
# Both runs happen inside the services the tests need. Arguments go to both ctest runs (-R, -L ...).
# The time each part took is printed at the end; the script fails if any run failed. A test that fails is run
# once more on its own; one that passes then is named at the end as unsteady, so it gets mended, but does not
# fail the run: the integration tests drive real X servers and daemons, which a loaded machine can starve.
set -euo pipefail
cd "$(dirname "$0")"

timings=()
failed=0
rm -f build/{test,tsan}/Testing/Temporary/LastTestsFailed.log build/{test,tsan}/unsteady-tests.log
# Runs a command and records how long it took; a failing command stops the script unless it is a test run.
timed() {
  local label=$1 kind=$2
  shift 2
  local start=$SECONDS status=0
  "$@" || status=$?
  local mark=""
  ((status == 0)) || mark="  FAILED ($status)"
  timings+=("$(printf '  %-26s %5ds%s' "$label" $((SECONDS - start)) "$mark")")
  if ((status != 0)); then
    failed=1
    if [[ $kind == build ]]; then
      report
      exit "$status"
    fi
  fi
}
report() {
  echo
  echo "Time per part:"
  printf '%s\n' "${timings[@]}"
  # The failures are named again here, at the end, where a log cut to its tail still shows them.
  local dir
  for dir in build/test build/tsan; do
    if [[ -s $dir/unsteady-tests.log ]]; then
      echo "Failed, then passed when run again on their own, in $dir (unsteady: mend them):"
      sed 's/^/  /' "$dir/unsteady-tests.log"
    fi
    if [[ -s $dir/Testing/Temporary/LastTestsFailed.log ]]; then
      echo "Failed in $dir:"
      sed 's/^/  /' "$dir/Testing/Temporary/LastTestsFailed.log"
    fi
  done
}

# Runs the tests of one build directory inside the test services; the failed ones once more, one at a time.
run_tests() {
  local dir=$1
  shift
  local failures=$dir/Testing/Temporary/LastTestsFailed.log unsteady=$dir/unsteady-tests.log
  scripts/with-test-services.sh ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" && return 0
  [[ -s $failures ]] || return 1
  cp "$failures" "$unsteady"
  echo "Running the failed tests again, one at a time:"
  sed 's/^/  /' "$failures"
  if scripts/with-test-services.sh ctest --test-dir "$dir" --output-on-failure --rerun-failed -j 1; then
    # ctest leaves the first run's list behind when the second passes.
    rm -f "$failures"
    return 0
  fi
  # What failed twice is a failure, not unsteadiness; ctest has written those to the failures list.
  grep -v -x -F -f "$failures" "$unsteady" > "$unsteady.new" || true
  mv "$unsteady.new" "$unsteady"
  return 1
}

jobs=$(nproc)
common=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)

timed "install dependencies" build scripts/install-deps.sh --tests

timed "ASan/UBSan configure" build cmake -S . -B build/test "${common[@]}" -DVELORINE_SANITIZE=ON -DVELORINE_FUZZ=ON
timed "ASan/UBSan build" build cmake --build build/test -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
timed "ASan/UBSan tests" test run_tests build/test "$@"

timed "TSan configure" build cmake -S . -B build/tsan "${common[@]}" -DVELORINE_TSAN=ON \
  -DVELORINE_BENCH=OFF -DVELORINE_TEST_MODULES="base;protocol;server;streaming;transfer;workspace;platform;e2e"
timed "TSan build" build cmake --build build/tsan -j "$jobs" --target velorine_tests
# A race is a failure of the test it happened in. The suppressions cover third-party libraries only.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}
timed "TSan tests" test run_tests build/tsan "$@"

report
exit "$failed"
