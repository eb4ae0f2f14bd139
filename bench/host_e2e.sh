#!/bin/sh
# The host end to end under Xvfb with a phone on loopback, beside ffmpeg on the same screen: frames per
# second received, CPU of the host and of Xvfb, resident memory across visits of the phone, the first frame's
# time and a still screen's cost. Builds the release configuration (README "Benchmarks") when needed and runs
# bench/app/host_e2e_bench as root (it makes a network namespace of its own), e.g.
#   bench/host_e2e.sh                       # the host of this tree, 8 visits
#   bench/host_e2e.sh --host /other/build/src/app/velorine-host --visits 3
set -eu
cd "$(dirname "$0")/.."
build=${VELORINE_BENCH_BUILD:-build/bench}
if [ ! -x "$build/bench/app/host_e2e_bench" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "${JOBS:-4}" --target host_e2e_bench velorine-host
fi
if [ "$(id -u)" -ne 0 ]; then
  exec unshare --map-root-user --net -- "$build/bench/app/host_e2e_bench" "$@"
fi
exec "$build/bench/app/host_e2e_bench" "$@"
