#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (clang, AddressSanitizer, UndefinedBehaviorSanitizer,
# libFuzzer targets), starts the services the tests need and runs every test.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh

build=build/test
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVELORINE_SANITIZE=ON -DVELORINE_FUZZ=ON
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
scripts/with-test-services.sh ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
