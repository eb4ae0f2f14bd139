#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and starts the host.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELORINE_TESTS=OFF -DVELORINE_BENCH=OFF
cmake --build "$build" -j "$(nproc)"

if [[ -x "$build/src/app/velorine-host" ]]; then
  exec "$build/src/app/velorine-host" "$@"
fi
echo "Built the protocol, pairing and streaming libraries in $build."
echo "The desktop application is not built yet; once it exists this starts it: $build/src/app/velorine-host"
