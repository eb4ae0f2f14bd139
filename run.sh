#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and starts the host on the user's X display.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh

build=build/release
# Configured once: afterwards Ninja runs CMake again by itself when a CMakeLists.txt changed, so an up-to-date
# build starts at once.
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELORINE_TESTS=OFF -DVELORINE_BENCH=OFF
fi
cmake --build "$build" -j "$(nproc)" --target velorine-host

if [[ -z "${DISPLAY:-}" ]]; then
  echo "run.sh: built $build/src/app/velorine-host; DISPLAY is not set, so run this from an X11 desktop session to start it." >&2
  exit 1
fi
exec "$build/src/app/velorine-host" "$@"
